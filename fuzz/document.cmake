bm_fuzz(document DEPS mongoclient)
