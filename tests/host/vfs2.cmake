# Open files and descriptor tables, file locks, pipes.
vorix_host_test(fdtable_test TESTS fdtable_test.cc KERNEL fs/vfs/file.cc lib/find_bit.cc)
vorix_host_test(locks_test TESTS locks_test.cc KERNEL fs/vfs/lock_list.cc)
vorix_host_test(pipe_ring_test TESTS pipe_ring_test.cc KERNEL fs/vfs/pipe_ring.cc)
