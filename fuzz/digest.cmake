bm_fuzz(digest DEPS proto_mongo)
