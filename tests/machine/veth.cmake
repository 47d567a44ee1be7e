# Virtual Ethernet pairs with Debian's ip and tcpdump between two network
# namespaces (tests/user/net/veth.sh).
vorix_user_program(NAME net-veth-frames SOURCES ${VORIX_USER_SRC}/net/veth_frames.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-veth PACKAGES tcpdump iproute2 PROGRAMS /usr/bin/tcpdump /bin/ip
  LINES "file /bin/veth-test ${VORIX_USER_SRC}/net/veth.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/veth_frames ${VORIX_USER_DIR}/net-veth-frames 0755")
vorix_machine_test(NAME net-veth IMAGE vorix ARCHIVE debian-veth MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^veth: done$]] [[^veth: default-names ok$]] [[^veth: default-no-carrier ok$]] [[^veth: dormant-mode ok$]]
         [[^veth: del-removes-both ok$]] [[^veth: created ok$]] [[^veth: one-up-no-carrier ok$]]
         [[^veth: moved ok$]] [[^veth: carrier-on ok$]]
         [[^veth: b-to-a ok$]] [[^veth: a-to-b ok$]] [[^veth: counters ok$]] [[^veth: ip-stats ok$]]
         [[^veth: carrier-follows ok$]] [[^veth: carrier-back ok$]]
         [[^veth: peer-addr-short ok$]] [[^veth: peer-addr-group ok$]] [[^veth: peer-mtu ok$]]
         [[^veth: peer-name-taken ok$]] [[^veth: nothing-left ok$]] [[^veth: peer-attrs ok$]]
         [[^veth: peer-netns ok$]] [[^veth: peer-netns-del ok$]] [[^veth: move-to-gone ok$]] [[^veth: del-peer ok$]] [[^veth: netns-exit ok$]]
  REJECT [[^veth: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/veth-test\r]])
# The open notifier, a frame sent while the peer is down, a short peer
# attribute, the checksum state handed to the receiver and its drops, a bridge port without carrier refusing a forwarding state
# from netlink (tests/kernel/net_veth_ktest.cc).
vorix_machine_test(NAME net-veth-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=veth_notifier_and_drops,veth_bridge_port_state_needs_carrier,veth_checksum_state_and_receive_drop"
  EXPECT [[^ktest: veth_notifier_and_drops ok$]] [[^ktest: veth_bridge_port_state_needs_carrier ok$]]
         [[^ktest: veth_checksum_state_and_receive_drop ok$]] [[^ktest: 3 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]] [[^WARNING: at]])
