bm_fuzz(faultfile DEPS afd_tracker)
