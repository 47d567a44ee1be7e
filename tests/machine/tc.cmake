# Traffic control: refused requests with their errors (a test program),
# Debian's tc over disciplines, classes, filters and statistics, and ip
# over neighbours and rules.
vorix_user_program(NAME net-tcmsg SOURCES ${VORIX_USER_SRC}/net/tcmsg.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-tcmsg INIT net-tcmsg)
vorix_machine_test(NAME net-tcmsg IMAGE vorix ARCHIVE net-tcmsg MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

vorix_debian_archive(NAME debian-tc PACKAGES iproute2 PROGRAMS /bin/ip /sbin/tc
  LINES "file /bin/tc-test ${VORIX_USER_SRC}/net/tc.sh 0755"
        "file /bin/sendframes ${VORIX_USER_DIR}/net-sendframes 0755")
vorix_machine_test(NAME net-tc IMAGE vorix ARCHIVE debian-tc MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^tc: done$]] [[^tc: stats ok$]] [[^tc: mq-single-queue ok$]] [[^tc: stab ok$]]
         [[^tc: stab-sent ok$]] [[^tc: stab-change ok$]] [[^tc: pfifo-default ok$]] [[^tc: blackhole ok$]]
  REJECT [[^tc: .* FAILED]] [[RTNL: assertion failed]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/tc-test\r]])

# Debian's ip over the neighbour and rule messages.
vorix_debian_archive(NAME debian-neigh PACKAGES iproute2 PROGRAMS /bin/ip
  LINES "file /bin/neigh-test ${VORIX_USER_SRC}/net/neigh.sh 0755")
vorix_machine_test(NAME net-neigh IMAGE vorix ARCHIVE debian-neigh MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^neigh: done$]] [[^neigh: neigh-show ok$]] [[^neigh: neigh-add-nofamily ok$]]
         [[^neigh: arp-lines ok$]] [[^neigh: arp-pieces ok$]] [[^neigh: arp-entry ok$]]
         [[^neigh: arp-proxy-last ok$]] [[^neigh: arp-gone ok$]] [[^neigh: arp-cache-slab ok$]]
         [[^neigh: neigh-add-excl ok$]] [[^neigh: neigh-del-failed ok$]] [[^neigh: ntable-set-dev ok$]]
         [[^neigh: neigh-dev-dir ok$]] [[^neigh: neigh-dump-resume ok$]] [[^neigh: ntable-dump-resume ok$]]
  REJECT [[^neigh: .* FAILED]] [[RTNL: assertion failed]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/neigh-test\r]])
