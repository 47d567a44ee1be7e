# Concurrent paths with real threads as processors (host_mt.h): each
# thread has its own processor number, task, preemption count, interrupt
# flag and per-CPU area.
function(vorix_host_mt_test name)
  vorix_host_test(${name} ${ARGN})
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/host_mt.cc)
  target_compile_definitions(${name} PRIVATE VORIX_HOST_MT)
  if(TARGET ${name}_k)
    target_compile_definitions(${name}_k PRIVATE VORIX_HOST_MT)
  endif()
endfunction()

vorix_host_mt_test(locks_mt_test TESTS locks_mt_test.cc
  KERNEL kernel/locking/spinlock.cc kernel/locking/mutex.cc kernel/locking/rwsem.cc lib/rwsem.cc kernel/locking/wait.cc
         kernel/locking/completion.cc)
vorix_host_mt_test(waitqueue_mt_test TESTS waitqueue_mt_test.cc
  KERNEL kernel/locking/spinlock.cc kernel/locking/wait.cc kernel/locking/completion.cc)
vorix_host_mt_test(rcu_mt_test TESTS rcu_mt_test.cc
  KERNEL kernel/rcu/rcutree.cc kernel/rcu/rcupdate.cc kernel/module/params.cc kernel/locking/spinlock.cc kernel/locking/wait.cc
         kernel/locking/completion.cc kernel/locking/mutex.cc)
vorix_host_mt_test(page_mt_test TESTS page_mt_test.cc mm_sim.cc
  KERNEL mm/page_alloc.cc mm/page_free.cc mm/watermark.cc mm/page_isolation.cc
         mm/zone_init.cc mm/vmstat.cc lib/sort.cc lib/int_sqrt.cc lib/cmdline.cc kernel/locking/spinlock.cc)
vorix_host_mt_test(workqueue_mt_test TESTS workqueue_mt_test.cc
  KERNEL kernel/workqueue.cc kernel/locking/spinlock.cc kernel/locking/wait.cc kernel/locking/completion.cc lib/find_bit.cc)
vorix_host_mt_test(slub_mt_test TESTS slub_mt_test.cc slub_frames.cc
  KERNEL mm/slub.cc mm/slub_kmalloc.cc mm/slub_debug.cc mm/util.cc lib/cmdline.cc lib/bitmap.cc
         lib/find_bit.cc lib/hweight.cc kernel/locking/spinlock.cc kernel/locking/rwsem.cc lib/rwsem.cc)
vorix_host_mt_test(smp_call_mt_test TESTS smp_call_mt_test.cc
  KERNEL kernel/smp.cc kernel/locking/spinlock.cc lib/find_bit.cc lib/bitmap.cc lib/hweight.cc)
