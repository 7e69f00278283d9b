# The explain code is part of the agent's library; only its two files are
# built here, so that the fuzz build does not compile the whole agent.
bm_fuzz(explain
  SOURCES ${CMAKE_SOURCE_DIR}/src/bm-mongo-metrics/explain.cc ${CMAKE_SOURCE_DIR}/src/bm-mongo-metrics/jsontext.cc
  DEPS kit log mongoclient core_stats_sketch_set core_telemetry)
find_package(nlohmann_json REQUIRED)
target_link_libraries(explain_fuzz PRIVATE nlohmann_json::nlohmann_json)
