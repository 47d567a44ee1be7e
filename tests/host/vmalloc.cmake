# The vmalloc window's range bookkeeping: the area tree, lazy purging and
# the congruent per-CPU areas.
vorix_host_test(vmalloc_test
  TESTS vmalloc_test.cc
  KERNEL mm/vmalloc_area.cc lib/rbtree.cc)
