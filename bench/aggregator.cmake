bm_bench(aggregator core_aggregator core_telemetry)
find_package(nlohmann_json REQUIRED)
target_link_libraries(bench_aggregator PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(bench_aggregator PRIVATE BM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
