bm_bench(status bm_mongo_metrics_status)
target_compile_definitions(bench_status PRIVATE BM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
