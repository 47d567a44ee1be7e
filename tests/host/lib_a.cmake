# Strings, option parsing, bitmaps, lists and trees of the kernel library.
vorix_host_test(string_test TESTS string_test.cc)
vorix_host_test(text_test TESTS text_test.cc
  KERNEL lib/cmdline.cc lib/parser.cc lib/hexdump.cc lib/string_helpers.cc lib/argv_split.cc
         lib/bcd.cc lib/int_sqrt.cc)
vorix_host_test(bitmap_test TESTS bitmap_test.cc
  KERNEL lib/bitmap.cc lib/find_bit.cc lib/hweight.cc lib/cpumask.cc)
vorix_host_test(rbtree_test TESTS rbtree_test.cc KERNEL lib/rbtree.cc)
vorix_host_test(prio_tree_test TESTS prio_tree_test.cc KERNEL lib/prio_tree.cc)
vorix_host_test(sort_test TESTS sort_test.cc KERNEL lib/sort.cc lib/prio_heap.cc lib/plist.cc)
vorix_host_test(klist_test TESTS klist_test.cc KERNEL lib/klist.cc)
vorix_host_test(ref_owner_test TESTS ref_owner_test.cc)
vorix_host_test(single_threaded_test TESTS single_threaded_test.cc KERNEL lib/is_single_threaded.cc)
