# 802.1Q VLAN devices on lo and on a veth pair: Debian's ip creates, shows
# and deletes them and tcpdump sees their tags on the real device; our program sends and
# receives frames through packet sockets and drives the VLAN ioctl.
vorix_user_program(NAME net-vlan SOURCES ${VORIX_USER_SRC}/net/vlan.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-vlan PACKAGES tcpdump iproute2 PROGRAMS /usr/bin/tcpdump /bin/ip
  LINES "file /bin/vlan-test ${VORIX_USER_SRC}/net/vlan.sh 0755"
        "file /bin/vlan ${VORIX_USER_DIR}/net-vlan 0755")
vorix_machine_test(NAME net-vlan IMAGE vorix ARCHIVE debian-vlan MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vlan: done$]] [[^vlan: no-address ok$]] [[^vlan: detail ok$]] [[^vlan: link-of ok$]] [[^vlan: config ok$]]
         [[^vlan: tagged-pcp ok$]] [[^vlan: tagged-pcp0 ok$]] [[^vlan: untagged ok$]] [[^vlan: proc-counts ok$]]
         [[^vlan: reorder-off-shown ok$]] [[^vlan: tagged-on-vlan ok$]]
         [[^vlan: id-4095 ok$]] [[^vlan: id-0x1000 ok$]] [[^vlan: duplicate ok$]] [[^vlan: mtu-above ok$]]
         [[^vlan: no-link ok$]] [[^vlan: mtu-range ok$]] [[^vlan: real-mtu-lowers ok$]] [[^vlan: real-down ok$]]
         [[^vlan: renamed ok$]] [[^vlan: deleted ok$]]
         [[^vlan: veth-tagged ok$]] [[^vlan: veth-untagged ok$]] [[^vlan: veth-unknown-id-dropped ok$]] [[^vlan: real-dev-deleted ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vlan: .* FAILED]] [[^vt: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]]
         [[^WARNING: at]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/vlan-test\r]])
# Test real devices in the kernel: the real-device check, a driver that
# tags in hardware, and the real device's events reaching its VLAN devices
# up to its unregistration, and the link dump (tests/kernel/net_vlan_ktest.cc).
vorix_machine_test(NAME net-vlan-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=vlan_real_device_checks_and_hw_tagging,vlan_follows_real_device_events,vlan_link_dump_attributes"
  EXPECT [[^ktest: vlan_real_device_checks_and_hw_tagging ok$]] [[^ktest: vlan_follows_real_device_events ok$]]
         [[^ktest: vlan_link_dump_attributes ok$]] [[^ktest: 3 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]] [[^WARNING: at]])
