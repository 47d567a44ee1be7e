# TCP over loopback from user space: the main road, resets, options,
# retransmission against a silent peer, malformed segments and a thousand
# short connections (tests/user/net/tcp.c).
vorix_user_program(NAME net-tcp SOURCES ${VORIX_USER_SRC}/net/tcp.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-tcp BUSYBOX SCRIPTS ${VORIX_USER_SRC}/net/tcp.sh=/init PROGRAMS net-tcp nf-iptctl)
vorix_machine_test(NAME net-tcp IMAGE vorix ARCHIVE net-tcp MACHINES q35 ACCELS tcg MEMORY 192M
  TIMEOUT 400 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: listen-backlog-counted ok$]] [[^vt: listen-proc-inode ok$]]
  [[^vt: netns-port-range ok$]] [[^vt: time-wait-timer-ticks ok$]]
  REJECT [[^vt: .* FAILED]] [[Attempt to release]] [[^WARNING: at]] [[BUG]] [[rbuf bug]] [[recvmsg bug]])
# The same, then waiting out time-wait: no socket is left behind.
vorix_test_archive(NAME net-tcp-tw BUSYBOX SCRIPTS ${VORIX_USER_SRC}/net/tcp_tw.sh=/init PROGRAMS net-tcp nf-iptctl)
vorix_machine_test(NAME net-tcp-tw IMAGE vorix ARCHIVE net-tcp-tw MACHINES q35 ACCELS tcg MEMORY 192M
  TIMEOUT 500 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: time-wait-ends ok$]]
  REJECT [[^vt: .* FAILED]] [[Attempt to release]] [[^WARNING: at]] [[BUG]] [[rbuf bug]] [[recvmsg bug]])
# Real programs over a veth pair between namespaces (tests/user/net/tcp_veth.sh).
vorix_debian_archive(NAME debian-tcp PACKAGES iproute2 curl iperf3 socat
  PROGRAMS /bin/ip /usr/bin/curl /usr/bin/iperf3 /usr/bin/socat
  LINES "file /bin/tcp-veth ${VORIX_USER_SRC}/net/tcp_veth.sh 0755"
        "file /bin/tcp_xfer ${VORIX_USER_DIR}/net-tcp-xfer 0755"
        "file /bin/tcp-iperf3 ${VORIX_USER_SRC}/net/iperf3.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644")
vorix_machine_test(NAME net-tcp-veth IMAGE vorix ARCHIVE debian-tcp MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 500 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^tcpveth: done$]] [[^tcpveth: ping ok$]] [[^tcpveth: curl-fetch ok$]] [[^tcpveth: wget-fetch ok$]]
         [[^tcpveth: nc-c2s ok$]] [[^tcpveth: socat-copy ok$]] [[^tcpveth: big-xfer ok$]] [[^tcpveth: iperf3-runs ok$]]
         [[^tcpveth: iperf3-no-retrans ok$]] [[^tcpveth: tcp-retrans-zero ok$]]
         [[^tcpveth: iperf3-lo-runs ok$]] [[^tcpveth: iperf3-lo-no-retrans ok$]] [[^tcpveth: keepalive-ends ok$]]
         [[^tcpveth: iperf3-udp-runs ok$]] [[^tcpveth: iperf3-udp-no-loss ok$]] [[^tcpveth: iperf3-udp-counters ok$]]
  REJECT [[^tcpveth: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/tcp-veth\r]])
# Debian's iperf3 server serving test after test, and four parallel
# streams at two processors run again and again (tests/user/net/iperf3.sh).
vorix_machine_test(NAME net-tcp-iperf3 IMAGE vorix ARCHIVE debian-tcp MACHINES q35 ACCELS tcg SMP 2
  MEMORY 256M TIMEOUT 500 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^iperf3: veth-parallel-runs ok$]] [[^iperf3: lo-parallel-runs ok$]] [[^iperf3: server-stays ok$]]
         [[^iperf3: done$]]
  REJECT [[^iperf3: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]] [[rbuf bug]] [[recvmsg bug]]
         [[sk_stream_kill_queues]] [[Attempt to release]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/tcp-iperf3\r]])
# Urgent data over loopback: out of band, inline, the mark and SIGURG
# (tests/user/net/tcp_oob.c).
vorix_user_program(NAME net-tcp-oob SOURCES ${VORIX_USER_SRC}/net/tcp_oob.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-tcp-oob BUSYBOX SCRIPTS ${VORIX_USER_SRC}/net/tcp_oob.sh=/init PROGRAMS net-tcp-oob)
vorix_machine_test(NAME net-tcp-oob IMAGE vorix ARCHIVE net-tcp-oob MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^WARNING: at]] [[BUG]])
# Cutting an acknowledged head off a paged send buffer; the linear room of a
# new one, and the send buffer cut when none can be had.
vorix_machine_test(NAME net-tcp-trim-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_tcp_trim_head,net_tcp_stream_alloc_skb_room,net_tcp_stream_alloc_failure_moderates_the_send_buffer"
  EXPECT [[^ktest: net_tcp_trim_head ok$]] [[^ktest: net_tcp_stream_alloc_skb_room ok$]]
         [[^ktest: net_tcp_stream_alloc_failure_moderates_the_send_buffer ok$]] REJECT [[ktest: .* FAILED]])
# The segment built from a queued buffer: options of a SYN and of an
# established connection, the offered window, the urgent pointer, ECN, the
# window restart after idle and the RTT stamp a congestion module asks for.
set(tcp_xmit_ktests net_tcp_transmit_syn_options net_tcp_transmit_sack_blocks net_tcp_transmit_window
  net_tcp_transmit_urgent_pointer net_tcp_transmit_ecn net_tcp_transmit_restart_after_idle net_tcp_transmit_rtt_stamp)
list(JOIN tcp_xmit_ktests "," tcp_xmit_list)
set(tcp_xmit_expect)
foreach(t ${tcp_xmit_ktests})
  list(APPEND tcp_xmit_expect "^ktest: ${t} ok$")
endforeach()
vorix_machine_test(NAME net-tcp-transmit-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=${tcp_xmit_list}" EXPECT ${tcp_xmit_expect} REJECT [[ktest: .* FAILED]])
# A segment no socket takes goes to the diverter chain before any reset; a
# segment or datagram that carries a socket goes to it. A SYN the security
# module refuses is dropped. An active open routes with the socket's keys, and
# a transparent listener's cookie child from the foreign address.
vorix_machine_test(NAME net-tcp-diverter-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_tcp_no_socket_asks_the_diverters,net_tcp_segment_keeps_the_socket_a_hook_chose,net_udp_datagram_keeps_the_socket_a_hook_chose,net_tcp_conn_request_security_refusal,net_tcp_connect_routes_with_the_socket_keys,net_tcp_connect_dontroute_skips_gateways,net_tcp_connect_failure_drops_the_route,net_tcp_cookie_child_of_a_transparent_listener"
  EXPECT [[^ktest: net_tcp_no_socket_asks_the_diverters ok$]] [[^ktest: net_tcp_segment_keeps_the_socket_a_hook_chose ok$]]
         [[^ktest: net_udp_datagram_keeps_the_socket_a_hook_chose ok$]] [[^ktest: net_tcp_conn_request_security_refusal ok$]]
         [[^ktest: net_tcp_connect_routes_with_the_socket_keys ok$]] [[^ktest: net_tcp_connect_dontroute_skips_gateways ok$]]
         [[^ktest: net_tcp_connect_failure_drops_the_route ok$]]
         [[^ktest: net_tcp_cookie_child_of_a_transparent_listener ok$]]
  REJECT [[ktest: .* FAILED]])
# The security module sees a passive open's route, clone and graft, and the
# flows of routes looked up again (TCP transmit, UDP header rebuild, source
# re-selection and send).
vorix_machine_test(NAME net-security-label-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_tcp_accept_passes_the_security_hooks,net_udp_routes_label_their_flows"
  EXPECT [[^ktest: net_tcp_accept_passes_the_security_hooks ok$]] [[^ktest: net_udp_routes_label_their_flows ok$]]
  REJECT [[ktest: .* FAILED]])
# When a buffer of several segments waits for the window to open.
# An unknown send-timer event is reported (debug level, hence loglevel=8).
# The timers give an idle socket's pages held ahead back.
# F-RTO lets new data past Nagle for one round only.
# An MTU probe trims the paged buffer it takes a front of in place.
# A window probe sending a data+FIN buffer whole counts its segment.
# A resend of a buffer already in flight is reported within the network message limit.
# Window probes back off to TCP_RTO_MAX at most and no less, whatever the doubling count.
# A transparent socket's resets and ACKs leave from its foreign address.
# A reader's prequeue wakes it once and is processed when it outgrows the receive buffer.
vorix_machine_test(NAME net-tcp-tso-defer-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} loglevel=8 ktest=net_tcp_tso_defer,net_csk_unknown_timer_event,net_tcp_timewait_window,net_ip_queue_xmit_route_caps,net_tcp_retransmits_timed_out,net_tcp_delack_locked,net_tcp_write_timeout_route_advice,net_tcp_timewait_old_reset,net_tcp_request_old_reset,net_tcp_retransmit_refusals,net_tcp_retrans_collapse,net_tcp_retransmit_recounts,net_tcp_retransmit_bare_fin,net_tcp_forward_retransmit,net_tcp_mtu_probe_trims_paged_data,net_tcp_window_probe_counts_the_segment,net_tcp_resend_in_flight_reported_within_the_limit,net_tcp_probe_backoff_saturates,net_tcp_out_of_resources,net_tcp_sync_mss_half_window,net_tcp_cleanup_rbuf_pushed,net_tcp_timers_give_back_memory,net_tcp_frto_nagle_one_round,net_tcp_transparent_replies,net_tcp_prequeue_wakes_then_flushes"
  EXPECT [[^ktest: net_tcp_tso_defer ok$]] [[^ktest: net_csk_unknown_timer_event ok$]]
  [[^ktest: net_tcp_timewait_window ok$]] [[^ktest: net_ip_queue_xmit_route_caps ok$]] [[^ktest: net_tcp_retransmits_timed_out ok$]]
  [[^ktest: net_tcp_delack_locked ok$]] [[^ktest: net_tcp_write_timeout_route_advice ok$]] [[^ktest: net_tcp_timewait_old_reset ok$]]
  [[^ktest: net_tcp_request_old_reset ok$]] [[^ktest: net_tcp_retransmit_refusals ok$]] [[^ktest: net_tcp_retrans_collapse ok$]] [[^ktest: net_tcp_retransmit_recounts ok$]] [[^ktest: net_tcp_retransmit_bare_fin ok$]] [[^ktest: net_tcp_forward_retransmit ok$]] [[^ktest: net_tcp_mtu_probe_trims_paged_data ok$]] [[^ktest: net_tcp_window_probe_counts_the_segment ok$]] [[^ktest: net_tcp_resend_in_flight_reported_within_the_limit ok$]] [[^ktest: net_tcp_probe_backoff_saturates ok$]]
  [[^ktest: net_tcp_out_of_resources ok$]] [[^ktest: net_tcp_sync_mss_half_window ok$]]
  [[^ktest: net_tcp_cleanup_rbuf_pushed ok$]] [[^ktest: net_tcp_timers_give_back_memory ok$]] [[^ktest: net_tcp_frto_nagle_one_round ok$]]
  [[^ktest: net_tcp_transparent_replies ok$]] [[^ktest: net_tcp_prequeue_wakes_then_flushes ok$]]
  [[^inet_csk BUG: unknown timer value$]] REJECT [[ktest: .* FAILED]])
# Debian's python3 serving with http.server in one namespace and Debian's
# curl fetching from another (tests/user/net/tcp_http.sh): the interpreter
# and its whole library run on the system.
vorix_debian_archive(NAME debian-tcp-http
  PACKAGES iproute2 curl python3.11-minimal libpython3.11-minimal libpython3.11-stdlib
  PROGRAMS /bin/ip /usr/bin/curl /usr/bin/python3.11
  FILES /usr/lib/python3.11
  LINES "slink /usr/bin/python3 python3.11"
        "file /bin/tcp-http ${VORIX_USER_SRC}/net/tcp_http.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644")
vorix_machine_test(NAME net-tcp-http IMAGE vorix ARCHIVE debian-tcp-http MACHINES q35 ACCELS tcg
  MEMORY 512M TIMEOUT 600 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^tcphttp: python-runs ok$]] [[^tcphttp: python-listens ok$]] [[^tcphttp: curl-status ok$]]
         [[^tcphttp: curl-sha256 ok$]] [[^tcphttp: curl-404 ok$]] [[^tcphttp: server-logged ok$]] [[^tcphttp: done$]]
  REJECT [[^tcphttp: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/tcp-http\r]])
# The segments that answer a SYN-ACK against an open request, the search
# for one, the listener timer that stops with the last one, the pruner's
# keep, retry and drop of expired requests, the protocol module a
# time-wait sock holds, and what a child takes from its listener.
vorix_machine_test(NAME net-tcp-openreq-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_tcp_request_ignores_the_old_syn,net_tcp_last_request_stops_the_listener_timer,net_tcp_search_req_matches_family_and_addresses,net_tcp_prune_requests,net_tcp_timewait_holds_the_protocol_module,net_tcp_child_is_born_locked,net_tcp_child_takes_the_listener_options"
  EXPECT [[^ktest: net_tcp_request_ignores_the_old_syn ok$]] [[^ktest: net_tcp_prune_requests ok$]]
         [[^ktest: net_tcp_search_req_matches_family_and_addresses ok$]]
         [[^ktest: net_tcp_last_request_stops_the_listener_timer ok$]]
         [[^ktest: net_tcp_timewait_holds_the_protocol_module ok$]] [[^ktest: net_tcp_child_is_born_locked ok$]]
         [[^ktest: net_tcp_child_takes_the_listener_options ok$]]
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]])
# Owners of a port a bind conflicts with, a bind to port 0 that meets a
# withdrawn port, and the reuse mode a bind leaves on a port.
vorix_machine_test(NAME net-inet-bind-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_inet_bind_conflict_skips_ipv6_only_owners,net_inet_bind_any_searches_again_past_a_taken_port,net_inet_bind_ends_the_reuse_of_a_port"
  EXPECT [[^ktest: net_inet_bind_conflict_skips_ipv6_only_owners ok$]]
         [[^ktest: net_inet_bind_any_searches_again_past_a_taken_port ok$]]
         [[^ktest: net_inet_bind_ends_the_reuse_of_a_port ok$]]
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]])
# The death row of time-wait socks: calendar and slow wheel, the kill quota
# of a wheel pass and the work that takes the rest, and the purge of a
# dying namespace's.
vorix_machine_test(NAME net-tcp-deathrow-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_tcp_deathrow_slow_wheel,net_tcp_deathrow_calendar,net_tcp_timewait_purge_takes_a_dying_namespace"
  EXPECT [[^ktest: net_tcp_deathrow_slow_wheel ok$]] [[^ktest: net_tcp_deathrow_calendar ok$]]
         [[^ktest: net_tcp_timewait_purge_takes_a_dying_namespace ok$]]
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]])
