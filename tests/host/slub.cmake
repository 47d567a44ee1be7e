# The object allocator over a fake page source.
vorix_host_test(slub_test
  TESTS slub_test.cc slub_debug_test.cc slub_pages.cc slub_frames.cc
  KERNEL mm/slub.cc mm/slub_kmalloc.cc mm/slub_debug.cc mm/util.cc lib/cmdline.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
