# IPv4 core from user space: ICMP echo over loopback with busybox ping,
# settings that refuse values out of range, the snmp file's constants.
vorix_test_archive(NAME ipv4-ping-lo BUSYBOX SCRIPTS ${VORIX_USER_SRC}/ipv4/ping_lo.sh=/init)
vorix_machine_test(NAME ipv4-ping-lo IMAGE vorix ARCHIVE ipv4-ping-lo ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ipv4: ping lo ok$]] [[^ipv4: three replies$]] [[^ipv4: snmp InMsgs moved$]]
         [[^ipv4: raw sockets released$]] [[^ipv4: sysctl ip_local_port_range refuses '40000 30000'$]]
         [[^ipv4: sysctl ip_local_port_range refuses '0 100'$]] [[^ipv4: sysctl tcp_retries1 refuses '256'$]]
         [[^ipv4: snmp forwarding 2$]] [[^ipv4: snmp maxconn -1$]] [[^ipv4: done$]]
  REJECT [[FAILED]] [[is not available]] [[Attempt to release]] [[^WARNING: at]])
# Raw sockets, their options, sends and binds, malformed headers and a
# fragment storm on lo; AF_INET creation and listen
# (tests/user/ipv4/raw.c).
vorix_user_program(NAME ipv4-raw SOURCES ${VORIX_USER_SRC}/ipv4/raw.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ipv4-raw BUSYBOX SCRIPTS ${VORIX_USER_SRC}/ipv4/raw.sh=/init
  PROGRAMS ipv4-raw)
vorix_machine_test(NAME ipv4-raw IMAGE vorix ARCHIVE ipv4-raw MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Attempt to release]] [[^WARNING: at]] [[BUG]])
# The protocol switch: new entries after the permanent ones, and the
# entries it refuses (tests/kernel/net_inet_protosw_ktest.cc).
vorix_machine_test(NAME ipv4-protosw-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_inet_protosw_keeps_permanent_entries_first"
  EXPECT [[^ktest: net_inet_protosw_keeps_permanent_entries_first ok$]]
         [[Attempt to override permanent protocol 17\.$]] [[Ignoring attempt to register invalid socket type 11\.$]]
         [[Attempt to unregister permanent protocol 17\.$]]
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]])
# Namespaces over veth with Debian's ip and busybox ping: ARP, forwarding with the
# TTL decremented, fragmentation and reassembly (tests/user/ipv4/netns.sh).
vorix_debian_archive(NAME debian-ipv4 PACKAGES iproute2 PROGRAMS /bin/ip
  LINES "file /bin/ipv4-netns ${VORIX_USER_SRC}/ipv4/netns.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/ipv4-raw ${VORIX_USER_DIR}/ipv4-raw 0755")
vorix_machine_test(NAME ipv4-netns IMAGE vorix ARCHIVE debian-ipv4 MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ipv4: ping-peer ok$]] [[^ipv4: arp-entry ok$]] [[^ipv4: arp-entry-peer ok$]]
         [[^ipv4: arp-request-stale ok$]] [[^ipv4: arp-reply-reachable ok$]] [[^ipv4: arp-broadcast-reply-stale ok$]]
         [[^ipv4: arp-probe-answered ok$]] [[^ipv4: arp-ignore-never ok$]] [[^ipv4: arp-delete-none ok$]]
         [[^ipv4: neigh-sysctls ok$]] [[^ipv4: arp-stale ok$]] [[^ipv4: arp-refreshed ok$]]
         [[^ipv4: no-forwarding ok$]] [[^ipv4: forwarded ok$]] [[^ipv4: ttl-decremented ok$]]
         [[^ipv4: forw-counted ok$]] [[^ipv4: ttl-expired ok$]] [[^ipv4: no-error-about-error ok$]]
         [[^ipv4: icmp-rate-limited ok$]] [[^ipv4: fragmented ok$]] [[^ipv4: reassembled ok$]]
         [[^ipv4: no-queues-left ok$]] [[^ipv4: rt-cache-listing ok$]] [[^ipv4: rt-cache-hh ok$]]
         [[^ipv4: route-listing ok$]] [[^ipv4: route-lines-padded ok$]] [[^ipv4: route-listing-emptied ok$]] [[^ipv4: done$]]
  REJECT [[^ipv4: .* FAILED]] [[is not available]] [[unregister_netdevice: waiting]] [[^WARNING: at]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/ipv4-netns\r]])
# The congestion-control sysctls, CUBIC's parameters and the SYN cookie
# switch from busybox's shell (tests/user/ipv4/tcp_cong.sh).
vorix_test_archive(NAME ipv4-tcp-cong BUSYBOX SCRIPTS ${VORIX_USER_SRC}/ipv4/tcp_cong.sh=/init)
vorix_machine_test(NAME ipv4-tcp-cong IMAGE vorix ARCHIVE ipv4-tcp-cong ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} thash_entries=16384"
  EXPECT [[TCP reno registered]] [[TCP cubic registered]]
         [[TCP: Hash tables configured \(established 16384 bind [0-9]+\)]] [[^tcpcc: thash-limits ok$]]
         [[^tcpcc: mem-limits ok$]]
         [[^tcpcc: start-default ok$]] [[^tcpcc: start-available ok$]] [[^tcpcc: start-allowed ok$]]
         [[^tcpcc: set-default ok$]] [[^tcpcc: unknown-default ok$]] [[^tcpcc: allowed-write ok$]]
         [[^tcpcc: allowed-unknown ok$]] [[^tcpcc: available-read-only ok$]] [[^tcpcc: back-to-cubic ok$]]
         [[^tcpcc: syncookies ok$]] [[^tcpcc: max-ssthresh ok$]] [[^tcpcc: cubic-params ok$]] [[^tcpcc: done$]]
  REJECT [[FAILED]] [[^WARNING: at]])
# The offload road through the device layer: a TCP flow aggregated on
# receive, offloaded TCP and UDP packets cut for a device that cannot
# (tests/kernel/net_ipv4_offload_ktest.cc).
vorix_machine_test(NAME ipv4-offload-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=ipv4_offload_aggregates_a_tcp_flow_on_receive,ipv4_offload_segments_tcp_for_a_device_that_cannot,ipv4_offload_fragments_udp_for_a_device_that_cannot"
  EXPECT [[^ktest: ipv4_offload_fragments_udp_for_a_device_that_cannot ok$]]
         [[^ktest: ipv4_offload_aggregates_a_tcp_flow_on_receive ok$]]
         [[^ktest: ipv4_offload_segments_tcp_for_a_device_that_cannot ok$]]
         [[^ktest: [0-9] passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[caps=]])
# ARP frames through the ARP hooks and ICMP errors tied to the quoted
# datagram's connection, autoconfiguration's handlers and shared frames
# a rerouted packet skipping POSTROUTING, a fragment's connection references
# and settled transport checksum, how fragments split and keep options,
# the route reference of a looped multicast copy, the dying connections
# of a namespace going away
# (tests/kernel/net_ipv4_hooks_ktest.cc), how unreachable codes convert
# to socket errors; a socket
# routed again takes its device's caps (net_inet_route_caps_ktest.cc).
vorix_machine_test(NAME ipv4-hooks-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=ipv4_arp_frames_pass_the_arp_hooks,ipv4_icmp_errors_carry_the_quoted_connection,inet_rebuilt_route_sets_the_device_caps,ipv4_autoconfig_leaves_a_shared_frame_alone,ipv4_unreachable_codes_convert_as_sockets_expect,ipv4_rerouted_packets_skip_postrouting,ipv4_fragment_metadata_holds_its_own_connection_references,ipv4_fragments_carry_a_settled_transport_checksum,ipv4_fragments_split_at_eights_and_keep_only_copied_options,ipv4_multicast_loop_copy_holds_one_route_reference,conntrack_namespace_exit_releases_the_dying_list"
  EXPECT [[^ktest: ipv4_arp_frames_pass_the_arp_hooks ok$]]
         [[^ktest: ipv4_unreachable_codes_convert_as_sockets_expect ok$]]
         [[^ktest: ipv4_icmp_errors_carry_the_quoted_connection ok$]]
         [[^ktest: inet_rebuilt_route_sets_the_device_caps ok$]]
         [[^ktest: ipv4_autoconfig_leaves_a_shared_frame_alone ok$]]
         [[^ktest: ipv4_rerouted_packets_skip_postrouting ok$]]
         [[^ktest: ipv4_fragment_metadata_holds_its_own_connection_references ok$]]
         [[^ktest: ipv4_fragments_carry_a_settled_transport_checksum ok$]]
         [[^ktest: ipv4_fragments_split_at_eights_and_keep_only_copied_options ok$]]
         [[^ktest: ipv4_multicast_loop_copy_holds_one_route_reference ok$]]
         [[^ktest: conntrack_namespace_exit_releases_the_dying_list ok$]]
         [[^ktest: 11 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[caps=]])
# Debian's ping over loopback and across a veth pair
# (tests/user/ipv4/debian_ping.sh).
vorix_debian_archive(NAME debian-ping PACKAGES iproute2 iputils-ping PROGRAMS /bin/ip /bin/ping
  LINES "file /bin/ipv4-debian-ping ${VORIX_USER_SRC}/ipv4/debian_ping.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644")
vorix_machine_test(NAME ipv4-debian-ping IMAGE vorix ARCHIVE debian-ping MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ipv4: debian-ping-lo ok$]] [[^ipv4: debian-ping-peer ok$]] [[^ipv4: debian-ping-dev ok$]]
         [[^ipv4: debian-ping-other-dev ok$]] [[^ipv4: done$]]
  REJECT [[^ipv4: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/ipv4-debian-ping\r]])
