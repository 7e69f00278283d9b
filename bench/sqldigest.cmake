bm_bench(sqldigest core_digest)
