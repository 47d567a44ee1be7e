# The physical page allocator over a simulated node (mm_sim), and the
# lock entry points.
vorix_host_test(mm_core_test
  TESTS page_alloc_test.cc page_free_test.cc zone_init_test.cc vmstat_test.cc mm_sim.cc
  KERNEL mm/page_alloc.cc mm/page_free.cc mm/watermark.cc mm/page_isolation.cc
         mm/zone_init.cc mm/vmstat.cc lib/sort.cc lib/int_sqrt.cc lib/cmdline.cc)
vorix_host_test(spinlock_test TESTS spinlock_test.cc KERNEL kernel/locking/spinlock.cc)
# The memory summary of allocation failures and the system-request key.
vorix_host_test(show_mem_test TESTS show_mem_test.cc KERNEL lib/show_mem.cc)
vorix_host_test(task_syscall_test TESTS task_syscall_test.cc KERNEL lib/syscall.cc)
