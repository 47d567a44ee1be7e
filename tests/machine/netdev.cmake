# Network devices from user space (tests/user/net/netdev.c).
vorix_user_program(NAME net-netdev SOURCES ${VORIX_USER_SRC}/net/netdev.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-netdev INIT net-netdev)
vorix_machine_test(NAME net-netdev IMAGE vorix ARCHIVE net-netdev MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
