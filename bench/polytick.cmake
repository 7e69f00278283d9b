bm_bench(polytick core_polytick)
