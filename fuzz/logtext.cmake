bm_fuzz(logtext DEPS log)
