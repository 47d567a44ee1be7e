# Signals from user programs (tests/user/signal), and power-off ending the
# run from user space and from the kernel.
vorix_user_program(NAME signal-signals SOURCES ${VORIX_USER_SRC}/signal/signals.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_user_program(NAME signal-poweroff SOURCES ${VORIX_USER_SRC}/signal/poweroff.c)
vorix_test_archive(NAME signal-signals INIT signal-signals)
vorix_test_archive(NAME signal-poweroff INIT signal-poweroff)

vorix_machine_test(NAME signal-user IMAGE vorix ARCHIVE signal-signals MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# With XSAVE the frame's FPU block carries the extended state.
vorix_machine_test(NAME signal-user-xsave IMAGE vorix ARCHIVE signal-signals MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^vt: fpu_block_spoilt_resets_avx ok$]] REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu max)
# SIGCONT with a handler wakes the thread that can take it, and a stopped
# process continued resumes every thread (tests/user/signal/sigcont_wake.c).
vorix_user_program(NAME signal-cont-wake SOURCES ${VORIX_USER_SRC}/signal/sigcont_wake.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -pthread)
vorix_test_archive(NAME signal-cont-wake INIT signal-cont-wake)
vorix_machine_test(NAME signal-cont-wake IMAGE vorix ARCHIVE signal-cont-wake MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# Peak resident sizes from getrusage and wait4 (tests/user/signal/rusage.c).
vorix_user_program(NAME signal-rusage SOURCES ${VORIX_USER_SRC}/signal/rusage.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME signal-rusage INIT signal-rusage)
vorix_machine_test(NAME signal-rusage IMAGE vorix ARCHIVE signal-rusage MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME signal-poweroff IMAGE vorix ARCHIVE signal-poweroff MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: powering off$]] [[^Power down\.$]]
  REJECT [[^vt: .* FAILED]] EXIT_STATUS 0)

# The kernel's power-off sequence ends QEMU with status 0, on both chipsets.
vorix_machine_test(NAME power-off IMAGE vorix-test MACHINES q35 pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=power_off_ends_the_run"
  EXPECT [[^Power down\.$]] REJECT [[ktest: .* FAILED]] EXIT_STATUS 0)

# The tracing engine layer's in-kernel cases, with the warning an engine that
# spoils a signal number earns.
vorix_machine_test(NAME ktest-utrace IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=utrace_two_engines_on_one_thread,utrace_signal_hold_and_bogus_number,utrace_control_on_a_sleeping_thread,utrace_handler_frame_is_reported,utrace_syscall_entry_reported_again,utrace_job_control_reports,utrace_detach_refused_in_death_and_after_reap"
  EXPECT [[utrace engine left bogus si_signo value!]] [[^ktest: utrace_signal_hold_and_bogus_number ok$]]
         [[^ktest: utrace_two_engines_on_one_thread ok$]] [[^ktest: utrace_control_on_a_sleeping_thread ok$]]
         [[^ktest: utrace_handler_frame_is_reported ok$]]
         [[^ktest: utrace_syscall_entry_reported_again ok$]] [[^ktest: utrace_job_control_reports ok$]]
         [[^ktest: utrace_detach_refused_in_death_and_after_reap ok$]]
         [[invalid action argument to utrace_control\(\)!]] [[utrace_control\(\) with no QUIESCE callback in place!]]
  REJECT [[ktest: .* FAILED]])

# A limit store against the tick's raise of the soft CPU limit, and a kill
# that ends a stop against an engine operation under way, on two processors
# (tests/kernel/signal_ktest.cc, tests/kernel/utrace_ktest.cc).
vorix_machine_test(NAME ktest-rlimit-store IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=rlimit_store_waits_for_the_siglock,utrace_killed_stop_waits_for_the_engine_lock"
  EXPECT [[^ktest: rlimit_store_waits_for_the_siglock ok$]]
         [[^ktest: utrace_killed_stop_waits_for_the_engine_lock ok$]] REJECT [[ktest: .* FAILED]])
# Orphaned process groups, SIGCHLD settings that leave no zombie, and kill's
# permission check (tests/user/signal/jobctl.c).
vorix_user_program(NAME signal-jobctl SOURCES ${VORIX_USER_SRC}/signal/jobctl.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME signal-jobctl INIT signal-jobctl)
vorix_machine_test(NAME signal-jobctl IMAGE vorix ARCHIVE signal-jobctl MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# The in-kernel signal cases on their own (tests/kernel/signal_ktest.cc).
vorix_machine_test(NAME ktest-signal IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=signal_queue_order_and_merging,signal_queue_limit,signal_pending_follows_blocked_set,signal_job_control_bookkeeping,signal_continue_reports_to_parent,signal_allow_disallow,signal_live_dump_lets_only_its_kills_through,exit_recursive_fault_stays_parked"
  EXPECT [[^ktest: signal_queue_order_and_merging ok$]] [[^ktest: signal_queue_limit ok$]]
         [[^ktest: signal_pending_follows_blocked_set ok$]] [[^ktest: signal_job_control_bookkeeping ok$]]
         [[^ktest: signal_continue_reports_to_parent ok$]] [[^ktest: signal_allow_disallow ok$]] [[^ktest: signal_live_dump_lets_only_its_kills_through ok$]]
         [[^ktest: exit_recursive_fault_stays_parked ok$]]
         [[^Fixing recursive fault but reboot is needed!$]]
  REJECT [[ktest: .* FAILED]])
# Exits of threaded processes as their parents see them
# (tests/user/signal/exits.c).
vorix_user_program(NAME signal-exits SOURCES ${VORIX_USER_SRC}/signal/exits.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -pthread)
vorix_test_archive(NAME signal-exits INIT signal-exits)
vorix_machine_test(NAME signal-exits IMAGE vorix ARCHIVE signal-exits MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
