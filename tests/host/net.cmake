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
  KERNEL net/llc/llc_core.cc net/802/p8022.cc net/802/psnap.cc net/802/stp.cc net/core/dualstack.cc net/core/skbuff.cc
         net/core/skbuff_walk.cc net/core/skbuff_segment.cc lib/checksum.cc)
vorix_host_test(liin_test TESTS liin_test.cc
  KERNEL drivers/net/liin.cc net/core/dualstack.cc net/ethernet/eth.cc net/core/skbuff.cc)
vorix_host_test(neigh_sysctl_test TESTS neigh_sysctl_test.cc KERNEL net/core/neighbour_sysctl.cc)
vorix_host_test(netlink_hash_test TESTS netlink_hash_test.cc)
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
vorix_host_test(vlan_frame_test TESTS vlan_frame_test.cc
  KERNEL net/8021q/vlan_frame.cc net/8021q/vlan_core.cc net/8021q/vlan_dev.cc net/8021q/vlan_netlink.cc
         lib/nlattr.cc net/ethernet/eth.cc net/core/skbuff.cc net/core/skbuff_walk.cc lib/checksum.cc lib/find_bit.cc)
# PHYs on a fake MDIO bus, over the device model and a sysfs stand-in.
vorix_host_test(phy_test TESTS phy_test.cc fake_sysfs.cc
  KERNEL drivers/net/phy/phy.cc drivers/net/phy/phy_device.cc drivers/net/phy/mdio_bus.cc
         lib/kobject.cc lib/kobject_uevent.cc lib/kref.cc
         drivers/base/core.cc drivers/base/bus.cc drivers/base/dd.cc drivers/base/class.cc
         drivers/base/devres.cc drivers/base/power.cc lib/klist.cc lib/rwsem.cc kernel/notifier.cc kernel/locking/spinlock.cc)
# The wireless-extensions core over a test driver's handler table.
vorix_host_test(wext_test TESTS wext_test.cc
  KERNEL net/wireless/wext_core.cc net/wireless/wext_spy.cc net/wireless/wext_stats.cc net/core/skbuff.cc lib/nlattr.cc)
vorix_host_test(ipv4_frag_test TESTS ipv4_frag_test.cc
  KERNEL net/ipv4/ip_fragment.cc net/ipv4/inet_fragment.cc net/core/skbuff.cc)
vorix_host_test(ipv4_peer_test TESTS ipv4_peer_test.cc KERNEL net/ipv4/inetpeer.cc)
vorix_host_test(ipv4_input_test TESTS ipv4_input_test.cc
  KERNEL net/ipv4/ip_input.cc net/ipv4/ip_forward.cc net/ipv4/ip_options.cc net/ipv4/protocol.cc net/ipv4/icmp_xrlim.cc
         net/core/skbuff.cc lib/checksum.cc)
# IPv4 routing: addresses, the FIB and the route cache over host devices.
set(IPV4_ROUTE_K net/ipv4/devinet.cc net/ipv4/devinet_sysctl.cc net/ipv4/fib_frontend.cc net/ipv4/fib_hash.cc
    net/ipv4/fib_rules.cc net/ipv4/fib_semantics.cc net/ipv4/route.cc net/ipv4/route_netlink.cc net/ipv4/route_redirect.cc
    net/core/fib_rules.cc net/core/skbuff.cc lib/nlattr.cc)
vorix_host_test(ipv4_addr_test TESTS ipv4_addr_test.cc ipv4_route_env.cc KERNEL ${IPV4_ROUTE_K})
vorix_host_test(ipv4_fib_test TESTS ipv4_fib_test.cc ipv4_route_env.cc KERNEL ${IPV4_ROUTE_K})
vorix_host_test(ipv4_route_cache_test TESTS ipv4_route_cache_test.cc ipv4_route_env.cc KERNEL ${IPV4_ROUTE_K})
vorix_host_test(ipv4_ioctl_test TESTS ipv4_ioctl_test.cc ipv4_route_env.cc KERNEL ${IPV4_ROUTE_K})
# IGMP over the same host devices, with timers that fire on demand.
vorix_host_test(igmp_test TESTS igmp_test.cc ipv4_route_env.cc KERNEL ${IPV4_ROUTE_K} net/ipv4/igmp.cc lib/checksum.cc)
# The boot options and the BOOTP/DHCP request and answers of boot-time configuration.
vorix_host_test(ipconfig_test TESTS ipconfig_test.cc KERNEL net/ipv4/ipconfig.cc)
vorix_host_test(bridge_test TESTS bridge_test.cc
  KERNEL net/bridge/br_fdb.cc net/bridge/br_stp.cc net/bridge/br_stp_if.cc net/bridge/br_stp_timer.cc
         net/bridge/br_stp_bpdu.cc net/bridge/br_input.cc net/bridge/br_forward.cc net/core/skbuff.cc)
# Device feature rules and a master's features from its slaves.
vorix_host_test(dev_features_test TESTS dev_features_test.cc KERNEL net/core/dev_features.cc)
# UDP's port tables, lookup and receive checks over stand-ins for the IP layer.
vorix_host_test(udp_test TESTS udp_test.cc KERNEL net/ipv4/udp.cc net/ipv4/udplite.cc net/core/skbuff.cc net/core/skbuff_walk.cc lib/checksum.cc)
# Netfilter: the hook core and the IPv4 rule tables.
vorix_host_test(netfilter_test TESTS netfilter_test.cc
  KERNEL net/netfilter/core.cc net/netfilter/nf_queue.cc net/netfilter/nf_sockopt.cc
         net/netfilter/x_tables.cc net/netfilter/xt_tcpudp.cc net/ipv4/netfilter/ip_tables.cc
         net/ipv4/netfilter/ipt_REJECT.cc net/core/skbuff.cc)
# TCP congestion control: the registry, Reno and CUBIC.
vorix_host_test(tcp_cong_test TESTS tcp_cong_test.cc
  KERNEL net/ipv4/tcp_cong.cc net/ipv4/tcp_cubic.cc lib/string.cc lib/vsprintf.cc)
# SYN cookies: encoding, validity, the MSS table and the listener's side.
vorix_host_test(syncookies_test TESTS syncookies_test.cc KERNEL net/ipv4/syncookies.cc lib/sha1.cc)
# TCP segmentation offload, receive aggregation and checksums.
vorix_host_test(tcp_offload_test TESTS tcp_offload_test.cc
  KERNEL net/ipv4/tcp_offload.cc net/ipv4/af_inet_offload.cc net/core/skbuff.cc net/core/skbuff_walk.cc
         net/core/skbuff_segment.cc lib/checksum.cc)
# The SACK scoreboard over tables of blocks.
vorix_host_test(tcp_sack_test TESTS tcp_sack_test.cc
  KERNEL net/ipv4/tcp_sack.cc net/core/skbuff.cc net/core/skbuff_walk.cc net/core/skbuff_segment.cc lib/checksum.cc
         lib/string.cc lib/vsprintf.cc)
# TCP's receive side: sequence arithmetic, options, the state machine, RTO.
vorix_host_test(tcp_input_test TESTS tcp_input_test.cc
  KERNEL net/ipv4/tcp_input.cc net/ipv4/tcp_sack.cc net/ipv4/tcp_cong.cc net/core/skbuff.cc net/core/skbuff_walk.cc
         net/core/skbuff_segment.cc lib/checksum.cc lib/string.cc lib/vsprintf.cc)
# Connection tracking: the tuple hash and the TCP, UDP and ICMP trackers over host packets.
vorix_host_test(conntrack_test TESTS conntrack_test.cc
  KERNEL net/netfilter/nf_conntrack_tuple.cc net/netfilter/nf_conntrack_proto_tcp.cc
         net/netfilter/nf_conntrack_proto_udp.cc net/ipv4/netfilter/nf_conntrack_proto_icmp.cc net/core/skbuff.cc)
# Address translation: port and identifier choice over crowded ranges.
vorix_host_test(nat_test TESTS nat_test.cc KERNEL net/ipv4/netfilter/nf_nat_proto.cc)
# NAT payload rewriting and TCP sequence correction.
vorix_host_test(nat_helper_test TESTS nat_helper_test.cc
  KERNEL net/ipv4/netfilter/nf_nat_helper.cc net/core/skbuff.cc lib/checksum.cc)
# Expectations and connection helpers over host entries.
vorix_host_test(ct_expect_test TESTS ct_expect_test.cc
  KERNEL net/netfilter/nf_conntrack_expect.cc net/netfilter/nf_conntrack_helper.cc
         net/netfilter/nf_conntrack_extend.cc)
# The IPv6 address classes and extension-header walk beside the inet tables.
vorix_host_test(inet_ipv6_test TESTS inet_ipv6_test.cc
  KERNEL net/ipv4/inet_hashtables_ipv6.cc net/core/utils.cc net/core/skbuff.cc lib/checksum.cc)
# The inet connection tables and the local port chosen for a connect.
vorix_host_test(inet_hashtables_test TESTS inet_hashtables_test.cc KERNEL net/ipv4/inet_hashtables.cc
  net/ipv4/inet6_hashtables.cc)
