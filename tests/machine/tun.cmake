# TUN/TAP devices from a test program (tests/user/net/tun.c).
vorix_user_program(NAME net-tun SOURCES ${VORIX_USER_SRC}/net/tun.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-tun INIT net-tun LINES "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME net-tun IMAGE vorix ARCHIVE net-tun MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]])
