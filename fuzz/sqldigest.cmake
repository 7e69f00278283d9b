bm_fuzz(sqldigest DEPS core_digest)
