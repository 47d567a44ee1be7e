# Bridges from user space: ioctls, records, sysfs and the family-7 link
# messages, with the internal Ethernet device as a port
# (tests/user/net/bridge.c).
vorix_user_program(NAME net-bridge SOURCES ${VORIX_USER_SRC}/net/bridge.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-bridge INIT net-bridge)
vorix_machine_test(NAME net-bridge IMAGE vorix ARCHIVE net-bridge MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
