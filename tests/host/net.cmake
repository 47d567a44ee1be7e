# Socket buffers, socket filters, request-socket queues and the checksumming
# copies between user and kernel memory.
vorix_host_test(skbuff_test TESTS skbuff_test.cc KERNEL net/core/skbuff.cc)
vorix_host_test(filter_test TESTS filter_test.cc KERNEL net/core/filter.cc net/core/skbuff.cc)
vorix_host_test(request_sock_test TESTS request_sock_test.cc KERNEL net/core/request_sock.cc)
vorix_host_test(csum_copy_test TESTS csum_copy_test.cc KERNEL arch/x86/lib/csum-wrappers_64.cc lib/checksum.cc)
vorix_host_test(iovec_test TESTS iovec_test.cc KERNEL net/core/iovec.cc arch/x86/lib/csum-wrappers_64.cc lib/checksum.cc)
vorix_host_test(qdisc_test TESTS qdisc_test.cc
  KERNEL net/sched/sch_generic.cc net/sched/sch_watchdog.cc net/sched/sch_fifo.cc net/sched/sch_mq.cc net/sched/sch_table.cc
         net/core/gen_estimator.cc net/core/gen_stats.cc net/core/skbuff.cc lib/nlattr.cc lib/rbtree.cc)
vorix_host_test(tc_test TESTS tc_test.cc
  KERNEL net/core/gen_estimator.cc net/core/gen_stats.cc net/sched/sch_table.cc net/sched/cls_core.cc
         net/sched/cls_cgroup.cc net/core/skbuff.cc lib/nlattr.cc lib/rbtree.cc)
vorix_host_test(neighbour_test TESTS neighbour_test.cc
  KERNEL net/core/neighbour.cc net/core/skbuff.cc lib/random32.cc)
vorix_host_test(dst_test TESTS dst_test.cc KERNEL net/core/dst.cc net/core/skbuff.cc)
vorix_host_test(fib_rules_test TESTS fib_rules_test.cc KERNEL net/core/fib_rules.cc net/core/skbuff.cc lib/nlattr.cc)
vorix_host_test(net_utils_test TESTS net_utils_test.cc KERNEL net/core/utils.cc lib/checksum.cc)
vorix_host_test(llc_test TESTS llc_test.cc
  KERNEL net/llc/llc_core.cc net/802/p8022.cc net/802/psnap.cc net/802/stp.cc net/core/dualstack.cc net/core/skbuff.cc)
vorix_host_test(liin_test TESTS liin_test.cc
  KERNEL drivers/net/liin.cc net/core/dualstack.cc net/ethernet/eth.cc net/core/skbuff.cc)
vorix_host_test(neigh_sysctl_test TESTS neigh_sysctl_test.cc KERNEL net/core/neighbour_sysctl.cc)
vorix_host_test(skb_walk_test TESTS skb_walk_test.cc
  KERNEL net/core/skbuff.cc net/core/skbuff_walk.cc net/core/skbuff_segment.cc lib/checksum.cc)
vorix_host_test(netdev_path_test TESTS netdev_path_test.cc
  KERNEL net/core/dev_rx.cc net/core/dev_tx.cc net/core/skbuff.cc net/core/skbuff_walk.cc net/core/skbuff_segment.cc
         net/sched/sch_table.cc lib/nlattr.cc net/8021q/vlan_core.cc
         lib/checksum.cc)
vorix_host_test(dev_addr_test TESTS dev_addr_test.cc KERNEL net/core/dev_addr_lists.cc)
vorix_host_test(dev_watchdog_test TESTS dev_watchdog_test.cc KERNEL net/sched/sch_watchdog.cc)
vorix_host_test(skb_sock_test TESTS skb_sock_test.cc
  KERNEL net/core/skbuff.cc net/core/skbuff_sock.cc net/core/skbuff_errqueue.cc)
vorix_host_test(eth_test TESTS eth_test.cc KERNEL net/ethernet/eth.cc net/core/skbuff.cc)
vorix_host_test(bridge_test TESTS bridge_test.cc
  KERNEL net/bridge/br_fdb.cc net/bridge/br_stp.cc net/bridge/br_stp_if.cc net/bridge/br_stp_timer.cc
         net/bridge/br_stp_bpdu.cc net/core/skbuff.cc)
