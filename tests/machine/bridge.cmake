# Bridges from user space: ioctls, records, sysfs and the family-7 link
# messages, with the internal Ethernet device as a port
# (tests/user/net/bridge.c).
vorix_user_program(NAME net-bridge SOURCES ${VORIX_USER_SRC}/net/bridge.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-bridge INIT net-bridge)
vorix_machine_test(NAME net-bridge IMAGE vorix ARCHIVE net-bridge MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Debian's brctl, ip, bridge and tcpdump: forwarding between three
# namespaces, ageing, the spanning tree over a loop of two bridges, a port
# removed under traffic (tests/user/net/bridge.sh).
vorix_user_program(NAME net-bridge-frames SOURCES ${VORIX_USER_SRC}/net/bridge_frames.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_user_program(NAME net-bridge-recv SOURCES ${VORIX_USER_SRC}/net/bridge_recv.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-bridge PACKAGES bridge-utils tcpdump iproute2
  PROGRAMS /usr/bin/tcpdump /bin/ip /sbin/brctl /sbin/bridge
  LINES "file /bin/bridge-test ${VORIX_USER_SRC}/net/bridge.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/bridge_frames ${VORIX_USER_DIR}/net-bridge-frames 0755"
        "file /bin/bridge-conf ${VORIX_USER_DIR}/net-bridge 0755"
        "file /bin/bridge_recv ${VORIX_USER_DIR}/net-bridge-recv 0755")
vorix_machine_test(NAME net-bridge-debian IMAGE vorix ARCHIVE debian-bridge MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 400 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^bridge: done$]] [[^bridge: addbr ok$]] [[^bridge: ports ok$]] [[^bridge: forwarding ok$]]
         [[^bridge: bridge-link ok$]] [[^bridge: mtu ok$]] [[^bridge: flooded ok$]]
         [[^bridge: forwarded-known ok$]] [[^bridge: not-back ok$]] [[^bridge: broadcast ok$]]
         [[^bridge: stp-group-forwarded ok$]] [[^bridge: link-local-kept ok$]]
         [[^bridge: bad-source-dropped ok$]] [[^bridge: hairpin ok$]] [[^bridge: link-local-local ok$]] [[^bridge: pause-dropped ok$]]
         [[^bridge: local-not-forwarded ok$]] [[^bridge: mtu-follows ok$]]
         [[^bridge: learned ok$]] [[^bridge: local-entries ok$]] [[^bridge: showstp ok$]]
         [[^bridge: aged ok$]] [[^bridge: locals-stay ok$]] [[^bridge: refuse-loopback ok$]]
         [[^bridge: refuse-bridge ok$]] [[^bridge: refuse-itself ok$]] [[^bridge: refuse-other-bridge ok$]]
         [[^bridge: refuse-delete-up ok$]] [[^bridge: conf ok$]] [[^bridge: port-removed ok$]]
         [[^bridge: bridge-gone ok$]] [[^bridge: stp-kernel ok$]] [[^bridge: stp-converged ok$]]
         [[^bridge: stp-root ok$]] [[^bridge: stp-blocked-showstp ok$]] [[^bridge: stp-no-storm ok$]]
         [[^bridge: stp-reconverged ok$]] [[^bridge: stp-neighbour-lost ok$]] [[^bridge: nothing-left ok$]]
  REJECT [[^bridge: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[^vt: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/bridge-test\r]])

# A namespace's end deleting its bridge, a bridge with a port staying in
# its namespace, ports' default path costs, and sysfs writes restarted
# while RTNL is busy (tests/kernel/net_bridge_ktest.cc).
vorix_machine_test(NAME net-bridge-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=bridge_deleted_with_its_namespace,bridge_with_a_port_stays_in_its_namespace,bridge_port_cost_from_speed_or_name,bridge_writes_restart_while_rtnl_is_busy"
  EXPECT [[^ktest: bridge_deleted_with_its_namespace ok$]] [[^ktest: bridge_with_a_port_stays_in_its_namespace ok$]]
         [[^ktest: bridge_port_cost_from_speed_or_name ok$]] [[^ktest: bridge_writes_restart_while_rtnl_is_busy ok$]]
         [[^ktest: 4 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]] [[^WARNING: at]])
