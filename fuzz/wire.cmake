bm_fuzz(wire DEPS proto_mongo_wire log)
