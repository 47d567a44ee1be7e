# System V IPC from a user program (tests/user/ipc): message queues,
# semaphores with undo, shared memory, the permission matrix, the /proc
# and sysctl files and IPC namespaces.
vorix_user_program(NAME ipc SOURCES ${VORIX_USER_SRC}/ipc/ipc.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ipc INIT ipc)
vorix_machine_test(NAME ipc IMAGE vorix ARCHIVE ipc MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Wake-ups by an exiting holder's semaphore undo, by a sleeper completed
# after the waiter, by a signal (EINTR, never restarted) and by a raised
# queue limit, and the default queue room (tests/user/ipc/ipcwake.c).
vorix_user_program(NAME ipc-wake SOURCES ${VORIX_USER_SRC}/ipc/ipcwake.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ipc-wake INIT ipc-wake)
vorix_machine_test(NAME ipc-wake IMAGE vorix ARCHIVE ipc-wake MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Ordered streams of typed messages through a queue small enough that the
# sender blocks, with receivers asleep for the hand-over, on one processor
# and on four (tests/user/ipc/msgorder.c).
vorix_user_program(NAME ipc-msgorder SOURCES ${VORIX_USER_SRC}/ipc/msgorder.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ipc-msgorder INIT ipc-msgorder)
foreach(n 1 4)
  vorix_machine_test(NAME ipc-msgorder-smp${n} IMAGE vorix ARCHIVE ipc-msgorder MACHINES q35 ACCELS tcg
    MEMORY 128M SMP ${n} TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]])
endforeach()

# The IPC benchmarks' boot (bench/run "ipc").
vorix_user_program(NAME bench-ipc SOURCES ${VORIX_USER_SRC}/bench/ipc_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-ipc INIT bench-ipc)

# Debian's own tools over the same calls: util-linux's ipcmk, ipcs and
# ipcrm and keyutils' keyctl, run by a script from the shell.
vorix_debian_archive(NAME debian-ipc PACKAGES util-linux keyutils
  PROGRAMS /usr/bin/ipcmk /usr/bin/ipcs /usr/bin/ipcrm /bin/keyctl
  LINES "file /bin/ipc-debian ${VORIX_USER_SRC}/ipc/debian-tools.sh 0755")
vorix_machine_test(NAME ipc-debian IMAGE vorix ARCHIVE debian-ipc MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ipc-debian: done$]] [[^ipc-debian: keyctl-expired ok$]] [[^ipc-debian: ipcs-shm ok$]]
  REJECT [[^ipc-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/ipc-debian\r]])

# The by-index status and information commands after objects came and
# went, with a removed-but-attached and a huge-page segment in the table,
# and while another process creates and removes objects
# (tests/user/ipc/ipcstat.c, as uid 1000).
vorix_user_program(NAME ipc-stat SOURCES ${VORIX_USER_SRC}/ipc/ipcstat.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ipc-stat INIT ipc-stat)
vorix_machine_test(NAME ipc-stat IMAGE vorix ARCHIVE ipc-stat MACHINES q35 ACCELS tcg
  MEMORY 128M SMP 2 TIMEOUT 180 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[BUG:]] [[soft lockup]] [[WARNING:]])

# Semaphores and messages churned by workers on four processors, with
# signals, timeouts and exits racing the wake-up hand-over, while the
# objects are removed and remade (tests/user/ipc/ipcstress.c).
vorix_user_program(NAME ipc-stress SOURCES ${VORIX_USER_SRC}/ipc/ipcstress.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ipc-stress INIT ipc-stress)
vorix_machine_test(NAME ipc-stress IMAGE vorix ARCHIVE ipc-stress MACHINES q35 ACCELS tcg
  MEMORY 128M SMP 4 TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[BUG:]] [[soft lockup]] [[WARNING:]])
