find_package(nlohmann_json REQUIRED)
bm_fuzz(replies DEPS bm_mongo_metrics_lib nlohmann_json::nlohmann_json)
target_compile_definitions(replies_seeds PRIVATE
  BM_REPLY_DIRS="${CMAKE_SOURCE_DIR}/tests/support/mongo_server/replies:${CMAKE_SOURCE_DIR}/tests/support/mongo_server/synthetic")
