bm_bench(digest proto_mongo proto_utils_u64lru core_ident mongoclient)
pkg_check_modules(BSON REQUIRED IMPORTED_TARGET libbson-1.0)
target_link_libraries(bench_digest PRIVATE PkgConfig::BSON)
