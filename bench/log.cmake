bm_bench(log log)
