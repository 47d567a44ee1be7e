# Socket buffers and socket filters.
vorix_host_test(skbuff_test TESTS skbuff_test.cc KERNEL net/core/skbuff.cc)
vorix_host_test(filter_test TESTS filter_test.cc KERNEL net/core/filter.cc net/core/skbuff.cc)
