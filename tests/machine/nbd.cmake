# The network block device against a server of the test's own over a Unix
# stream socket: the wire records, replies out of order, a server error,
# broken replies and a server that hangs up (tests/user/nbd/nbd.c).
vorix_user_program(NAME nbd SOURCES ${VORIX_USER_SRC}/nbd/nbd.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME nbd INIT nbd LINES "nod /dev/nbd0 0600 b 43 0")
vorix_machine_test(NAME nbd IMAGE vorix ARCHIVE nbd MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^nbd0: Wrong magic \(0x12345678\)$]]
         [[^nbd0: Unexpected reply \(]] [[^nbd0: Other side returned error \(5\)$]] [[^nbd0: queue cleared$]]
  REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|Oops]])
