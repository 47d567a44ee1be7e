# Splice, tee, vmsplice and sendfile from user space (tests/user/splice),
# after the in-kernel case of pages whose reading failed
# (tests/kernel/splice_ktest.cc).
vorix_user_program(NAME splice SOURCES ${VORIX_USER_SRC}/splice/splice.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME splice INIT splice LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/zero 0666 c 1 5")
vorix_machine_test(NAME splice IMAGE vorix-test ARCHIVE splice MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=4096 ktest=splice_failed_page_read_ends_the_drain"
  EXPECT [[^ktest: splice_failed_page_read_ends_the_drain ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]])
