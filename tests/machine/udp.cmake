# UDP and UDP-Lite sockets over loopback: ports, echo, corking, ICMP errors,
# control messages, coverage, malformed datagrams (tests/user/udp/udp.c).
vorix_user_program(NAME udp-sockets SOURCES ${VORIX_USER_SRC}/udp/udp.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME udp-sockets BUSYBOX SCRIPTS ${VORIX_USER_SRC}/udp/lo.sh=/init PROGRAMS udp-sockets)
vorix_machine_test(NAME udp-sockets IMAGE vorix ARCHIVE udp-sockets MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Attempt to release]] [[^WARNING: at]] [[BUG]] [[Oops]])
# Between two namespaces over veth with Debian's socat and iperf3 as the
# peers (tests/user/udp/netns.sh).
vorix_debian_archive(NAME debian-udp PACKAGES socat iproute2 iperf3 PROGRAMS /usr/bin/socat /bin/ip /usr/bin/iperf3
  LINES "file /bin/udp-netns ${VORIX_USER_SRC}/udp/netns.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/udp-test ${VORIX_USER_DIR}/udp-sockets 0755")
vorix_machine_test(NAME udp-netns IMAGE vorix ARCHIVE debian-udp MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 400 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^udp: echo ok$]] [[^udp: many-clients ok$]] [[^udp: counters ok$]] [[^udp: listing ok$]]
         [[^udp: refused-across ok$]] [[^udp: iperf3-udp-runs ok$]] [[^udp: iperf3-udp-no-loss ok$]]
         [[^udp: iperf3-udp-counters ok$]] [[^udp: iperf3-udp-flood-runs ok$]] [[^udp: iperf3-udp-loss-counted ok$]]
         [[^udp: iperf3-udp-flood-counters ok$]] [[^udp: done$]]
  REJECT [[^udp: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/udp-netns\r]])
# Corked datagrams on the gathering loopback device: page fragments through
# the send page, buffers cut at the MTU (tests/kernel/net_udp_cork_ktest.cc).
vorix_machine_test(NAME udp-cork-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_udp_cork_fills_pages_on_a_gathering_device"
  EXPECT [[^ktest: net_udp_cork_fills_pages_on_a_gathering_device ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]] [[Oops]])
# A datagram connect and disconnect wait for the sock's owner
# (tests/kernel/net_dgram_connect_ktest.cc).
vorix_machine_test(NAME udp-connect-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_dgram_connect_waits_for_the_owner"
  EXPECT [[^ktest: net_dgram_connect_waits_for_the_owner ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]] [[Oops]])
# A datagram read does not wait for the sock's owner: its refund takes
# slock, as the receive path's charge does (tests/kernel/net_udp_refund_ktest.cc).
vorix_machine_test(NAME udp-refund-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_udp_read_refunds_without_the_owner"
  EXPECT [[^ktest: net_udp_read_refunds_without_the_owner ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]] [[Oops]])
# A connected send reads its cached route under sk_dst_lock, which a
# connect, a disconnect or another send replace it under; held on one
# processor, the lock holds back a send on the other
# (tests/kernel/net_udp_route_lock_ktest.cc).
vorix_machine_test(NAME udp-route-lock-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_udp_send_reads_the_route_under_its_lock"
  EXPECT [[^ktest: net_udp_send_reads_the_route_under_its_lock ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]] [[Oops]])
