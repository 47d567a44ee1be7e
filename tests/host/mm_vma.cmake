# The regions of an address space over a fake space without page tables:
# mmap, munmap, brk, mprotect and mremap with an invariant check.
vorix_host_test(mmap_regions_test TESTS mmap_regions_test.cc
  KERNEL mm/mmap.cc mm/mprotect.cc mm/mremap.cc mm/prio_tree.cc lib/rbtree.cc lib/prio_tree.cc)
# The rss peak raised by concurrent droppers of one address space.
vorix_host_test(mm_peak_test TESTS mm_peak_test.cc)
