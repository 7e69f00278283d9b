bm_fuzz(render DEPS proto_mongo_wire log)
target_include_directories(render_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tests)
