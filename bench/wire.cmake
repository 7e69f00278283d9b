bm_bench(wire proto_pcap_pkt proto_mongo_wire mongoclient log)
# Frames and messages are built with the tests' builders.
target_include_directories(bench_wire PRIVATE ${CMAKE_SOURCE_DIR}/tests)
