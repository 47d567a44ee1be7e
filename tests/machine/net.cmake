# Local sockets from user space (tests/user/net).
vorix_user_program(NAME net-unix SOURCES ${VORIX_USER_SRC}/net/unix.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-unix INIT net-unix)
vorix_machine_test(NAME net-unix IMAGE vorix ARCHIVE net-unix MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^unix: ]] [[Attempt to release alive]])
# The same on four processors, where the peers really run at once.
vorix_machine_test(NAME net-unix-smp IMAGE vorix ARCHIVE net-unix MACHINES q35 ACCELS tcg SMP 4
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^unix: ]] [[Attempt to release alive]])

# A peek of passed files passes through the collector's lock, and a
# collection through the state lock of a listener in flight: each held on
# one processor holds back the other side on the other
# (tests/kernel/net_unix_gc_peek_ktest.cc).
vorix_machine_test(NAME net-unix-gc-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=net_unix_peek_of_passed_files_waits_for_the_collector,net_unix_collection_waits_for_a_connect_to_a_listener_in_flight"
  EXPECT [[^ktest: net_unix_peek_of_passed_files_waits_for_the_collector ok$]]
         [[^ktest: net_unix_collection_waits_for_a_connect_to_a_listener_in_flight ok$]]
         [[^ktest: 2 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]] [[Oops]])

# Busybox's syslogd, logger, netstat and sysctl over local sockets.
vorix_test_archive(NAME net-busybox BUSYBOX SCRIPTS ${VORIX_USER_SRC}/net/busybox.sh=/init)
vorix_machine_test(NAME net-busybox IMAGE vorix ARCHIVE net-busybox ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^net: syslogd bound /dev/log$]] [[^net: logger reached syslogd$]]
         [[^net: netstat lists /dev/log$]] [[^net: sysctl max_dgram_qlen$]] [[^net: sysctl somaxconn$]]
         [[^net: done$]]
  REJECT [[^unix: ]])

# The generic sock's memory charging, receive queueing and backlog, paged
# send buffers and the protocol registry's in-use slots.
vorix_machine_test(NAME net-sock-core-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sock_memory_charges_pages_against_the_thresholds,sock_receive_queueing_charges_and_diverts,sock_send_buffers_carry_their_pages,sock_last_stamp_reports_the_last_receive,proto_registry_shares_the_last_inuse_slot"
  EXPECT [[^ktest: 5 passed, 0 failed]] REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]])

# Sockets bound to a device by name: lo and a TUN device, the empty name,
# refusals, and the binding honoured by the receive lookups
# (tests/user/net/bindtodev.c).
vorix_user_program(NAME net-bindtodev SOURCES ${VORIX_USER_SRC}/net/bindtodev.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-bindtodev INIT net-bindtodev LINES "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME net-bindtodev IMAGE vorix ARCHIVE net-bindtodev MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]])
