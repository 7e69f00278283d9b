bm_bench(size bm_mongo_metrics_size)
