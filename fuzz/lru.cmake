bm_fuzz(lru DEPS proto_utils_u64lru)
