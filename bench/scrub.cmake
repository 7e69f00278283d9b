bm_bench(scrub core_telemetry)
