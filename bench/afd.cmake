bm_bench(afd afd afd_detector)
