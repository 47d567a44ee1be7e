# Socket buffers, socket filters, request-socket queues and the checksumming
# copies between user and kernel memory.
vorix_host_test(skbuff_test TESTS skbuff_test.cc KERNEL net/core/skbuff.cc)
vorix_host_test(filter_test TESTS filter_test.cc KERNEL net/core/filter.cc net/core/skbuff.cc)
vorix_host_test(request_sock_test TESTS request_sock_test.cc KERNEL net/core/request_sock.cc)
vorix_host_test(csum_copy_test TESTS csum_copy_test.cc KERNEL arch/x86/lib/csum-wrappers_64.cc lib/checksum.cc)
vorix_host_test(iovec_test TESTS iovec_test.cc KERNEL net/core/iovec.cc arch/x86/lib/csum-wrappers_64.cc lib/checksum.cc)
vorix_host_test(qdisc_test TESTS qdisc_test.cc
  KERNEL net/sched/sch_generic.cc net/sched/sch_fifo.cc net/core/skbuff.cc lib/nlattr.cc)
vorix_host_test(skb_walk_test TESTS skb_walk_test.cc
  KERNEL net/core/skbuff.cc net/core/skbuff_walk.cc net/core/skbuff_segment.cc lib/checksum.cc)
vorix_host_test(netdev_path_test TESTS netdev_path_test.cc
  KERNEL net/core/dev_rx.cc net/core/dev_tx.cc net/core/skbuff.cc net/core/skbuff_walk.cc net/core/skbuff_segment.cc
         lib/checksum.cc)
vorix_host_test(dev_addr_test TESTS dev_addr_test.cc KERNEL net/core/dev_addr_lists.cc)
