bm_bench(wire proto_pcap_pkt)
# Frames are built with the tests' frame builder.
target_include_directories(bench_wire PRIVATE ${CMAKE_SOURCE_DIR}/tests)
