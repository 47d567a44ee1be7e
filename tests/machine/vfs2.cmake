# Open files from user space (tests/user/vfs2): open flags with their
# errors, reads, writes and seeks past 2 GiB, duplication, directory
# reading across calls, pipes, poll/select time-outs and locks between two
# processes.
vorix_user_program(NAME vfs2-files SOURCES ${VORIX_USER_SRC}/vfs2/files.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vfs2-files INIT vfs2-files)
vorix_machine_test(NAME vfs2-files IMAGE vorix ARCHIVE vfs2-files MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Whole-file locks contended on two processors, and leases
# (tests/user/vfs2/flock.c).
vorix_user_program(NAME vfs2-flock SOURCES ${VORIX_USER_SRC}/vfs2/flock.c)
vorix_test_archive(NAME vfs2-flock INIT vfs2-flock)
foreach(n 1 2)
  vorix_machine_test(NAME vfs2-flock-smp${n} IMAGE vorix ARCHIVE vfs2-flock MACHINES q35 ACCELS tcg
    MEMORY 128M SMP ${n} TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]])
endforeach()
