# Netlink sockets and the uevent broadcast from user space (tests/user/net).
vorix_user_program(NAME net-netlink SOURCES ${VORIX_USER_SRC}/net/netlink.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-netlink INIT net-netlink)
vorix_machine_test(NAME net-netlink IMAGE vorix ARCHIVE net-netlink MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Freeing alive netlink socket]])

# Debian's ip over routing netlink: listing, changing and watching links.
vorix_debian_archive(NAME debian-iproute PACKAGES iproute2 PROGRAMS /bin/ip /usr/sbin/genl /sbin/tc
  LINES "file /bin/iproute-test ${VORIX_USER_SRC}/net/iproute.sh 0755")
vorix_machine_test(NAME net-iproute IMAGE vorix ARCHIVE debian-iproute MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^iproute: done$]] [[^iproute: link-list ok$]] [[^iproute: link-up ok$]] [[^iproute: monitor ok$]]
         [[^iproute: genl-list ok$]] [[^iproute: tc-add ok$]] [[^iproute: link-add-unknown ok$]]
         [[^iproute: link-del-nokind ok$]]
  REJECT [[^iproute: .* FAILED]] [[RTNL: assertion failed]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/iproute-test\r]])
