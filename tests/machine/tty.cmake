# The memory devices from a user program (tests/user/tty): null, zero, full,
# the log writer, the empty minors, and the raw-memory devices refused to an
# unprivileged task (their nodes are 0666 here so that the capability check,
# not the mode, is what refuses).
vorix_user_program(NAME tty-memdev SOURCES ${VORIX_USER_SRC}/tty/memdev.c)
vorix_test_archive(NAME tty-memdev INIT tty-memdev
  LINES "nod /dev/zero 0666 c 1 5" "nod /dev/full 0666 c 1 7" "nod /dev/mem 0666 c 1 1"
        "nod /dev/kmem 0666 c 1 2" "nod /dev/port 0666 c 1 4" "nod /dev/kmsg 0600 c 1 11"
        "nod /dev/mem6 0600 c 1 6" "nod /dev/mem12 0600 c 1 12" "nod /dev/random 0666 c 1 8")
if(VORIX_USER_TESTS)
  vorix_machine_test(NAME tty-memdev IMAGE vorix ARCHIVE tty-memdev MACHINES q35 ACCELS tcg MEMORY 128M
    TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[hello]]
    REJECT [[^vt: .* FAILED]])
endif()
