# Open files from user space (tests/user/vfs): open flags with their
# errors, reads, writes and seeks past 2 GiB, duplication, directory
# reading across calls, pipes, poll/select time-outs and locks between two
# processes.
vorix_user_program(NAME vfs-files SOURCES ${VORIX_USER_SRC}/vfs/files.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vfs-files INIT vfs-files)
vorix_machine_test(NAME vfs-files IMAGE vorix ARCHIVE vfs-files MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Whole-file locks contended on two processors, and leases
# (tests/user/vfs/flock.c).
vorix_user_program(NAME vfs-flock SOURCES ${VORIX_USER_SRC}/vfs/flock.c)
vorix_test_archive(NAME vfs-flock INIT vfs-flock)
foreach(n 1 2)
  vorix_machine_test(NAME vfs-flock-smp${n} IMAGE vorix ARCHIVE vfs-flock MACHINES q35 ACCELS tcg
    MEMORY 128M SMP ${n} TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]])
endforeach()

# File calls at their edges (tests/user/vfs/calls.c): names with trailing
# slashes and dots, link nesting, descriptor limits, fcntl and ioctls,
# attribute calls, lock splits, lock and lease refusals, mandatory locks on
# mapped files and on reads and writes, unmount expiry, mount propagation
# and namespace copies, epoll, inotify, and the edges of procfs, sysfs and
# devpts files, and buffered reads and writes at the end of file, at faults
# in the user buffer and at the file-size limit.
vorix_user_program(NAME vfs-calls SOURCES ${VORIX_USER_SRC}/vfs/calls.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vfs-calls INIT vfs-calls)
vorix_machine_test(NAME vfs-calls IMAGE vorix ARCHIVE vfs-calls MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
