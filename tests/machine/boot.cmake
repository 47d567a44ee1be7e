# Start-up with real scheduling: rest_init starts kernel_init and kthreadd
# and the boot processor becomes its idle task; kernel_init (pid 1) brings
# the processors up and runs the initcall levels, which "initcall_debug"
# names one by one, and then stops where the root would be mounted. The
# boot console is kept, as the late initcalls turn off one that is not.
vorix_machine_test(NAME start-up-threads IMAGE vorix ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} initcall_debug"
  EXPECT [[^Brought up 1 CPUs$]] [[^calling  [^ ]+ @ 1$]]
         [[^initcall [^ ]+ returned -?[0-9]+ after [0-9]+ usecs$]] ${VORIX_STARTUP_END})

# The in-kernel tests run in kernel_init, where threads block and wake:
# none is skipped for want of threads, and the scheduler's and the sleeping
# locks' own pass (the ktest case of kernel.cmake holds every test to it).
set(sched_sync_ktests [[(first_threads|kernel_thread|wakeup_before|wake_up_wakes|big_kernel_lock|tick_makes|completion_|mutex_|semaphore_|rwsem_|synchronize_rcu|call_rcu)]])
vorix_machine_test(NAME ktest-threads IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 192M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest"
  EXPECT [[^ktest: first_threads_after_rest_init ok$]] [[^ktest: [0-9]+ passed, ]]
         ${VORIX_STARTUP_END}
  REJECT "^ktest: ${sched_sync_ktests}[a-z_]* FAILED$" [[^ktest: .* skipped \(needs kernel threads\)$]]
  MAY_SKIP ${VORIX_SUITE_SKIPS})
