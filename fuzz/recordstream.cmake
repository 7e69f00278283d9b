bm_fuzz(recordstream DEPS common)
