bm_bench(chan kit)
