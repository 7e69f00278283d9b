bm_bench(afd afd_detector)
