# Multicast membership between namespaces over veth pairs and a bridge, with
# Debian's ip, brctl and tcpdump as witnesses (tests/user/ipv4/mcast.sh and
# mcast.c): members get the group's datagrams and a non-member nothing,
# include and exclude filters, the listings, the reports on the wire,
# queries of each version, malformed IGMP dropped and counted.
vorix_user_program(NAME ipv4-mcast SOURCES ${VORIX_USER_SRC}/ipv4/mcast.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-mcast PACKAGES bridge-utils tcpdump iproute2 socat
  PROGRAMS /usr/bin/tcpdump /bin/ip /sbin/brctl /usr/bin/socat
  LINES "file /bin/mcast-test ${VORIX_USER_SRC}/ipv4/mcast.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/mcast ${VORIX_USER_DIR}/ipv4-mcast 0755")
vorix_machine_test(NAME ipv4-mcast IMAGE vorix ARCHIVE debian-mcast MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 400 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^mcast: opts ok$]] [[^mcast: bridge-forwarding ok$]] [[^mcast: joined-listed ok$]] [[^mcast: not-joined-unlisted ok$]]
         [[^mcast: all-hosts-listed ok$]] [[^mcast: member-r1-got ok$]] [[^mcast: member-r2-got ok$]]
         [[^mcast: non-member-nothing ok$]] [[^mcast: left-unlisted ok$]] [[^mcast: report-join ok$]]
         [[^mcast: report-leave ok$]] [[^mcast: report-v3-destination ok$]] [[^mcast: report-router-alert ok$]]
         [[^mcast: filters-listed ok$]] [[^mcast: include-wanted ok$]] [[^mcast: include-others-dropped ok$]] [[^mcast: plain-member-beside-filter ok$]]
         [[^mcast: exclude-others ok$]] [[^mcast: exclude-blocked-dropped ok$]]
         [[^mcast: report-include-source ok$]] [[^mcast: report-exclude-source ok$]]
         [[^mcast: v3-query-answered ok$]] [[^mcast: malformed-counted ok$]] [[^mcast: ten-byte-ignored ok$]]
         [[^mcast: v2-fallback ok$]] [[^mcast: v2-report ok$]] [[^mcast: v2-timer-reporter ok$]] [[^mcast: v2-leave ok$]]
         [[^mcast: v1-fallback ok$]] [[^mcast: v1-report ok$]] [[^mcast: v1-no-leave ok$]]
         [[^mcast: udp-members ok$]] [[^mcast: udp-non-member ok$]] [[^mcast: udp-plain-beside-include ok$]]
         [[^mcast: udp-include-wanted ok$]] [[^mcast: udp-include-others-dropped ok$]] [[^mcast: filters-released ok$]] [[^mcast: done$]]
  REJECT [[^mcast: .* FAILED]] [[^vt: .* FAILED]] [[optmem leakage]] [[unregister_netdevice: waiting]]
         [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/mcast-test\r]])

# Boot-time IP configuration from the command line: "ip=" names the host
# and, with no network card at start-up, reports the named device missing
# (tests/user/ipv4/ipconfig.sh).
vorix_test_archive(NAME ipv4-ipconfig BUSYBOX SCRIPTS ${VORIX_USER_SRC}/ipv4/ipconfig.sh=/init)
vorix_machine_test(NAME ipv4-ipconfig IMAGE vorix ARCHIVE ipv4-ipconfig ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ip=10.0.0.5::10.0.0.1:255.255.255.0:box.example:eth0:off"
  EXPECT [[IP-Config: Device `eth0' not found\.]] [[^ipconfig: host box$]] [[^ipconfig: domain example$]]
         [[^ipconfig: pnp manual$]] [[^ipconfig: no address set$]] [[^ipconfig: done$]]
  REJECT [[FAILED]] [[^WARNING: at]] [[BUG]])
