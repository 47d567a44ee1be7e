# TUN/TAP devices from a test program (tests/user/net/tun.c).
vorix_user_program(NAME net-tun SOURCES ${VORIX_USER_SRC}/net/tun.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-tun INIT net-tun LINES "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME net-tun IMAGE vorix ARCHIVE net-tun MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]])
# The settings of one TUN file changed from two processors at once
# (tests/user/net/tun_flags_smp.c).
vorix_user_program(NAME net-tun-flags SOURCES ${VORIX_USER_SRC}/net/tun_flags_smp.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-tun-flags INIT net-tun-flags LINES "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME net-tun-flags-smp IMAGE vorix ARCHIVE net-tun-flags MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^WARNING: at]])
# The lossy wire: a relay between two TAP devices that drops, duplicates,
# delays and reorders frames by a seeded schedule, between two namespaces,
# proven with ping (tests/user/net/lossy.sh, tests/user/net/lossy_relay.c).
vorix_user_program(NAME net-lossy-relay SOURCES ${VORIX_USER_SRC}/net/lossy_relay.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-lossy PACKAGES iproute2 PROGRAMS /bin/ip
  LINES "file /bin/lossy-test ${VORIX_USER_SRC}/net/lossy.sh 0755"
        "file /bin/lossy_lib.sh ${VORIX_USER_SRC}/net/lossy_lib.sh 0644"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/lossy_relay ${VORIX_USER_DIR}/net-lossy-relay 0755"
        "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME net-lossy-relay IMAGE vorix ARCHIVE debian-lossy MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^lossy: clean-ping ok$]] [[^lossy: clean-counts ok$]] [[^lossy: lossy-ping ok$]]
         [[^lossy: lossy-dropped ok$]] [[^lossy: lossy-duplicated ok$]] [[^lossy: lossy-delayed-reordered ok$]]
         [[^lossy: lossy-accounted ok$]] [[^lossy: same-seed-same-counts ok$]]
         [[^lossy: other-seed-other-counts ok$]] [[^lossy: done$]]
  REJECT [[^lossy: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/lossy-test\r]])
# TCP transfers through the lossy wire under CUBIC and Reno, with the
# retransmission and SACK counters (tests/user/net/lossy_tcp.sh).
vorix_user_program(NAME net-tcp-xfer SOURCES ${VORIX_USER_SRC}/net/tcp_xfer.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_user_program(NAME net-synflood SOURCES ${VORIX_USER_SRC}/net/synflood.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-lossy-tcp PACKAGES iproute2 PROGRAMS /bin/ip
  LINES "file /bin/lossy-tcp-test ${VORIX_USER_SRC}/net/lossy_tcp.sh 0755"
        "file /bin/lossy_lib.sh ${VORIX_USER_SRC}/net/lossy_lib.sh 0644"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/lossy_relay ${VORIX_USER_DIR}/net-lossy-relay 0755"
        "file /bin/tcp_xfer ${VORIX_USER_DIR}/net-tcp-xfer 0755"
        "file /bin/synflood ${VORIX_USER_DIR}/net-synflood 0755"
        "file /bin/syncookies-test ${VORIX_USER_SRC}/net/syncookies.sh 0755"
        "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
set(VORIX_LOSSY_TCP_EXPECT [[^lossy-tcp: clean-transfer ok$]] [[^lossy-tcp: clean-no-retransmissions ok$]]
  [[^lossy-tcp: default-cubic ok$]] [[^lossy-tcp: transfer-nosack ok$]] [[^lossy-tcp: reno-recovery-nosack ok$]]
  [[^lossy-tcp: no-sack-recovery-nosack ok$]] [[^lossy-tcp: done$]])
foreach(rate 10 50)
  foreach(how cubic reno sysctl-reno)
    foreach(what transfer algorithm retransmitted recovery-counted sack-counted sack-recovery fast-retransmitted wire-dropped)
      list(APPEND VORIX_LOSSY_TCP_EXPECT "^lossy-tcp: ${what}-${how}.${rate} ok$")
    endforeach()
  endforeach()
endforeach()
vorix_machine_test(NAME net-lossy-tcp IMAGE vorix ARCHIVE debian-lossy-tcp MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 900 CMDLINE "${VORIX_EARLY}" EXPECT ${VORIX_LOSSY_TCP_EXPECT}
  REJECT [[^lossy-tcp: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[rbuf bug]] [[recvmsg bug]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/lossy-tcp-test\r]])
# A SYN flood across the wire: the listener keeps answering with cookies
# when they are on (tests/user/net/syncookies.sh).
vorix_machine_test(NAME net-syncookies IMAGE vorix ARCHIVE debian-lossy-tcp MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^syncookies: listener-listed ok$]] [[^syncookies: open-requests-listed ok$]]
         [[^syncookies: open-requests-after-listener ok$]] [[^syncookies: proc-lines-149 ok$]]
         [[^syncookies: off-no-cookies ok$]] [[^syncookies: max-syn-backlog-from-table ok$]]
         [[^syncookies: max-syn-backlog-drops ok$]] [[^syncookies: on-accepted ok$]] [[^syncookies: cookies-sent ok$]]
         [[^syncookies: cookies-received ok$]] [[^syncookies: cookie-counted-once ok$]]
         [[^syncookies: flood-warned-once ok$]] [[^syncookies: done$]]
  REJECT [[^syncookies: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/syncookies-test\r]])
# The same interfaces through a real peer: Debian's ip adds, lists and
# deletes them (tests/user/net/tuntap_ip.sh).
vorix_debian_archive(NAME debian-tuntap PACKAGES iproute2 PROGRAMS /bin/ip
  LINES "file /bin/tuntap-test ${VORIX_USER_SRC}/net/tuntap_ip.sh 0755"
        "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME net-tuntap-ip IMAGE vorix ARCHIVE debian-tuntap MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^tuntap: add ok$]] [[^tuntap: owner ok$]] [[^tuntap: group ok$]] [[^tuntap: flags ok$]]
         [[^tuntap: add-tun ok$]] [[^tuntap: show-tap ok$]] [[^tuntap: show-tun ok$]] [[^tuntap: show-user ok$]]
         [[^tuntap: add-again-refused ok$]] [[^tuntap: up ok$]] [[^tuntap: del ok$]] [[^tuntap: del-tun ok$]]
         [[^tuntap: show-empty ok$]] [[^tuntap: done$]]
  REJECT [[^tuntap: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/tuntap-test\r]])
# The throttle events as a listener sees them (tests/kernel/net_tun_throttle_ktest.cc).
vorix_machine_test(NAME net-tun-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=tun_throttle_events"
  EXPECT [[^ktest: tun_throttle_events ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]])
