# Netlink sockets and the uevent broadcast from user space (tests/user/net).
vorix_user_program(NAME net-netlink SOURCES ${VORIX_USER_SRC}/net/netlink.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-netlink INIT net-netlink)
vorix_machine_test(NAME net-netlink IMAGE vorix ARCHIVE net-netlink MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Freeing alive netlink socket]])
