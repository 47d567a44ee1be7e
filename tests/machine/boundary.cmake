# The user/kernel boundary against a hostile unprivileged program
# (tests/user/boundary): kernel pointers, strings at the end of user space,
# entry flags, bad return addresses, call numbers, segment bases, syslog's
# rules and every privileged or invalid instruction.
vorix_user_program(NAME boundary-hostile SOURCES ${VORIX_USER_SRC}/boundary/hostile.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME boundary-hostile INIT boundary-hostile)
vorix_machine_test(NAME boundary-user IMAGE vorix ARCHIVE boundary-hostile MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]] [[general protection fault:]] [[Unable to handle kernel]])

# Shared memory and sockets against an unprivileged program
# (tests/user/boundary/ipcnet.c): SHM_INFO over a huge-page segment, a
# set-uid echo into an inherited routing socket, descriptors in flight
# beyond the file limit; and, as root, packet rings of overflowing sizes.
vorix_user_program(NAME boundary-ipcnet SOURCES ${VORIX_USER_SRC}/boundary/ipcnet.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_user_program(NAME boundary-nlecho SOURCES ${VORIX_USER_SRC}/boundary/nlecho.c)
vorix_test_archive(NAME boundary-ipcnet INIT boundary-ipcnet PROGRAMS boundary-nlecho
  LINES "file /bin/nlecho-root ${VORIX_USER_DIR}/boundary-nlecho 4755")
vorix_machine_test(NAME boundary-ipcnet IMAGE vorix ARCHIVE boundary-ipcnet MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 180 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]] [[WARNING:]] [[BUG:]] [[general protection fault:]] [[Unable to handle kernel]])
