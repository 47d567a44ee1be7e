# Netlink sockets and the uevent broadcast from user space (tests/user/net).
vorix_user_program(NAME net-netlink SOURCES ${VORIX_USER_SRC}/net/netlink.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-netlink INIT net-netlink)
vorix_machine_test(NAME net-netlink IMAGE vorix ARCHIVE net-netlink MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Freeing alive netlink socket]])
# The same on two processors, where two option stores can meet.
vorix_machine_test(NAME net-netlink-smp2 IMAGE vorix ARCHIVE net-netlink MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: opt.race ok$]]
  REJECT [[^vt: .* FAILED]] [[Freeing alive netlink socket]])

# Debian's ip over routing netlink: listing, changing and watching links.
vorix_debian_archive(NAME debian-iproute PACKAGES iproute2 PROGRAMS /bin/ip /usr/sbin/genl /sbin/tc
  LINES "file /bin/iproute-test ${VORIX_USER_SRC}/net/iproute.sh 0755")
vorix_machine_test(NAME net-iproute IMAGE vorix ARCHIVE debian-iproute MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^iproute: done$]] [[^iproute: link-list ok$]] [[^iproute: link-up ok$]] [[^iproute: monitor ok$]]
         [[^iproute: genl-list ok$]] [[^iproute: tc-add ok$]] [[^iproute: link-add-unknown ok$]]
         [[^iproute: link-del-nokind ok$]] [[^iproute: link-add-template ok$]] [[^iproute: link-rename-qlen ok$]]
         [[^iproute: link-del-kind ok$]]
  REJECT [[^iproute: .* FAILED]] [[RTNL: assertion failed]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/iproute-test\r]])

# Debian's ip over IPv4 addresses, routes, rules and route queries; asuser
# runs it as an ordinary user.
vorix_user_program(NAME net-asuser SOURCES ${VORIX_USER_SRC}/net/asuser.c)
vorix_debian_archive(NAME debian-iproute4 PACKAGES iproute2 PROGRAMS /bin/ip
  LINES "file /bin/iproute4-test ${VORIX_USER_SRC}/net/iproute4.sh 0755"
        "file /bin/asuser ${VORIX_USER_DIR}/net-asuser 0755")
add_dependencies(vorix-archive-debian-iproute4 vorix-user-net-asuser)
vorix_machine_test(NAME net-iproute4 IMAGE vorix ARCHIVE debian-iproute4 MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ip4: done$]] [[^ip4: lo-addr ok$]] [[^ip4: addr-secondary ok$]] [[^ip4: route-get-rule ok$]]
         [[^ip4: addr-flush ok$]] [[^ip4: eperm-addr ok$]] [[^ip4: conf-default ok$]] [[^ip4: route-get-norule ok$]]
         [[^ip4: link-add-mode ok$]] [[^ip4: rt-cache-lines ok$]] [[^ip4: rt-cache-stat ok$]]
         [[^ip4: route-file-kinds ok$]] [[^ip4: route-file-lines ok$]]
  REJECT [[^ip4: .* FAILED]] [[RTNL: assertion failed]] [[Freeing alive]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/iproute4-test\r]])
