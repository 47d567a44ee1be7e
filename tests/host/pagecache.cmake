# The page cache's arithmetic (dirty limits and rate limits, readahead
# windows, reclaim scan fractions, OOM badness and ranking) and the LRU
# lists with their page vectors over a simulated node.
vorix_host_test(pagecache_calc_test TESTS pagecache_calc_test.cc)
vorix_host_test(lru_test
  TESTS lru_test.cc mm_sim.cc
  KERNEL mm/swap.cc mm/page_alloc.cc mm/page_free.cc mm/watermark.cc mm/page_isolation.cc
         mm/zone_init.cc mm/vmstat.cc lib/sort.cc lib/int_sqrt.cc lib/cmdline.cc)
vorix_host_test(mapping_flags_test TESTS mapping_flags_test.cc)
