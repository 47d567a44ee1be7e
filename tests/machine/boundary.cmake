# The user/kernel boundary against a hostile unprivileged program
# (tests/user/boundary): kernel pointers, strings at the end of user space,
# entry flags, bad return addresses, call numbers, segment bases, syslog's
# rules and every privileged or invalid instruction.
vorix_user_program(NAME boundary-hostile SOURCES ${VORIX_USER_SRC}/boundary/hostile.c
  ${VORIX_USER_SRC}/boundary/ia32_numbers.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME boundary-hostile INIT boundary-hostile)
# The first faults of the children, which have no handlers, are logged; the
# breakpoint's without the mapping, as it is handled with preemption off.
vorix_machine_test(NAME boundary-user IMAGE vorix ARCHIVE boundary-hostile MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    [[^[^ ]+\[[0-9]+\] trap int3 ip:[0-9a-f]+ sp:[0-9a-f]+ error:0$]]
    [[^[^ ]+\[[0-9]+\] trap invalid opcode ip:[0-9a-f]+ sp:[0-9a-f]+ error:0 in [^ ]+\[[0-9a-f]+\+[0-9a-f]+\]$]]
    [[^[^ ]+\[[0-9]+\] general protection ip:[0-9a-f]+ sp:[0-9a-f]+ error:0 in [^ ]+\[[0-9a-f]+\+[0-9a-f]+\]$]]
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

# Programs that gain privilege at exec, against an unprivileged tracer,
# sharer and core dumps (tests/user/boundary/privexec.c): the program is
# also installed set-uid root, beside a root-only file and the directories
# the dumps are tried in.
vorix_user_program(NAME boundary-privexec SOURCES ${VORIX_USER_SRC}/boundary/privexec.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME boundary-privexec INIT boundary-privexec
  LINES "file /bin/privexec-suid ${VORIX_USER_DIR}/boundary-privexec 04755"
        "file /etc/privexec-secret ${VORIX_USER_DIR}/boundary-privexec 0600"
        "dir /var/cores 0755" "dir /tmp/u 0755 1000 1000")
vorix_machine_test(NAME boundary-privexec IMAGE vorix ARCHIVE boundary-privexec MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 180 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]] [[general protection fault:]] [[Unable to handle kernel]])

# Root's hub-class control requests to the root hubs of both controller
# kinds through usbfs, with no data stage and short ones
# (tests/user/boundary/usbroot.c).
vorix_user_program(NAME boundary-usbroot SOURCES ${VORIX_USER_SRC}/boundary/usbroot.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME boundary-usbroot INIT boundary-usbroot)
vorix_machine_test(NAME boundary-usbroot IMAGE vorix ARCHIVE boundary-usbroot MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]] [[general protection fault:]] [[Unable to handle kernel]]
    RUN_ARGS -- -device usb-ehci,id=ehci -device pci-ohci,id=ohci)
