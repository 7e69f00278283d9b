bm_fuzz(wireconn DEPS proto_mongo_wire log)
target_include_directories(wireconn_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tests)
