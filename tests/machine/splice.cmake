# Splice, tee, vmsplice and sendfile from user space (tests/user/splice).
vorix_user_program(NAME splice SOURCES ${VORIX_USER_SRC}/splice/splice.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME splice INIT splice LINES "nod /dev/ram0 0600 b 1 0")
vorix_machine_test(NAME splice IMAGE vorix ARCHIVE splice MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=4096" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
