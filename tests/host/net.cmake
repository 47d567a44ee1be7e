# Socket buffers, socket filters and request-socket queues.
vorix_host_test(skbuff_test TESTS skbuff_test.cc KERNEL net/core/skbuff.cc)
vorix_host_test(filter_test TESTS filter_test.cc KERNEL net/core/filter.cc net/core/skbuff.cc)
vorix_host_test(request_sock_test TESTS request_sock_test.cc KERNEL net/core/request_sock.cc)
