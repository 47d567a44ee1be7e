# The block journal over an in-memory disk with its own buffer cache
# (jbd_env.cc), kjournald as a thread of the fake scheduler; ext3 images
# made by mke2fs at build time are loaded, and what the journal writes is
# read back by debugfs and replayed by e2fsck.
find_program(VORIX_MKE2FS mke2fs PATHS /sbin /usr/sbin)
find_program(VORIX_DEBUGFS debugfs PATHS /sbin /usr/sbin)
if(NOT VORIX_MKE2FS OR NOT VORIX_DEBUGFS)
  message(FATAL_ERROR "mke2fs/debugfs not found: run tools/deps")
endif()
set(jbd_dir ${CMAKE_CURRENT_BINARY_DIR}/jbd_fixtures)
set(jbd_out ${jbd_dir}/ext3-1k.img ${jbd_dir}/ext3-1k.stat)
add_custom_command(OUTPUT ${jbd_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${jbd_dir}
  COMMAND sh -c "rm -f ext3-1k.img && ${VORIX_MKE2FS} -q -F -t ext3 -b 1024 ext3-1k.img 8M && ${VORIX_DEBUGFS} -R 'stat <8>' ext3-1k.img > ext3-1k.stat"
  WORKING_DIRECTORY ${jbd_dir}
  COMMENT "Making an ext3 image with mke2fs" VERBATIM)
add_custom_target(vorix-jbd-fixtures DEPENDS ${jbd_out})
vorix_host_test(jbd_test TESTS jbd_test.cc jbd_env.cc fake_sched.cc fake_kthread.cc
  KERNEL fs/jbd/journal.cc fs/jbd/revoke.cc fs/jbd/recovery.cc fs/jbd/transaction.cc fs/jbd/journal_head.cc
         fs/jbd/commit.cc fs/jbd/checkpoint.cc kernel/locking/wait.cc kernel/locking/mutex.cc kernel/locking/spinlock.cc)
add_dependencies(jbd_test vorix-jbd-fixtures)
target_compile_definitions(jbd_test PRIVATE VORIX_JBD_IMAGES="${jbd_dir}")
# ext3's glue over that journal: refused starts, the abort of a handle
# whose journal call failed, and what its stop hands the error policy.
vorix_host_test(ext3_jbd_test TESTS ext3_jbd_test.cc jbd_env.cc fake_sched.cc fake_kthread.cc
  KERNEL fs/ext3/ext3_jbd.cc fs/jbd/journal.cc fs/jbd/revoke.cc fs/jbd/recovery.cc fs/jbd/transaction.cc
         fs/jbd/journal_head.cc fs/jbd/commit.cc fs/jbd/checkpoint.cc kernel/locking/wait.cc kernel/locking/mutex.cc
         kernel/locking/spinlock.cc)
