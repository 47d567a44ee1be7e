# Software performance events from a program: counts, read formats,
# ioctls, inheritance, the mapped ring buffer and its records, and the
# refusals of bad input (tests/user/perf/perf_sw.c). Four processors, so
# the program is placed on one beyond the first two.
vorix_user_program(NAME perf-sw SOURCES ${VORIX_USER_SRC}/perf/perf_sw.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME perf-sw INIT perf-sw)
vorix_machine_test(NAME perf-sw IMAGE vorix ARCHIVE perf-sw MACHINES q35 ACCELS tcg MEMORY 128M SMP 4 TIMEOUT 180
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^Performance Events: AMD PMU driver\.$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at ]])

# The same call through the 32-bit table (tests/user/perf/perf32.c).
vorix_ia32_program(perf-32 ${VORIX_USER_SRC}/perf/perf32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME perf-32 INIT perf-32)
vorix_machine_test(NAME perf-32 IMAGE vorix ARCHIVE perf-32 MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]] [[WARNING: at ]])

# The same program on an Intel family-6 processor: the boot code picks
# the counter model from CPUID (the emulator offers no architectural
# counters there, so the P6 table's refusal is what shows).
vorix_machine_test(NAME perf-sw-intel IMAGE vorix ARCHIVE perf-sw MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 180
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^Performance Events: unsupported p6 CPU model 15 no PMU driver, software events only\.$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at ]]
  RUN_ARGS --cpu core2duo)

# The counter driver's whole-group schedule on the emulated processor's
# counters, and the core's when a member is enabled into a running group
# (tests/kernel/perf_x86_ktest.cc).
vorix_machine_test(NAME perf-hw-groups IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ktest=perf_hw_group_goes_on_whole_or_not_at_all,perf_enable_refused_member_takes_its_group_off"
  EXPECT [[^ktest: perf_hw_group_goes_on_whole_or_not_at_all ok$]]
         [[^ktest: perf_enable_refused_member_takes_its_group_off ok$]] [[^ktest: 2 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]])

# A sample's mode and exact-address bits, and the counter dump of the
# register key (tests/kernel/perf_x86_ktest.cc).
vorix_machine_test(NAME perf-misc-and-dump IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ktest=perf_sample_misc_carries_mode_and_exact_address,perf_sysrq_show_regs_dumps_the_counters"
  EXPECT [[^ktest: perf_sample_misc_carries_mode_and_exact_address ok$]]
         [[^CPU#[0-9]+:   gen-PMC0 ctrl:  [0-9a-f]{16}$]]
         [[^ktest: perf_sysrq_show_regs_dumps_the_counters ok$]] [[^ktest: 2 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]])

# A task that exits while an event is being opened on it: the open is
# refused and no context is left on the task (tests/kernel/perf_exit_race_ktest.cc).
vorix_machine_test(NAME perf-open-exit-race IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ktest=perf_open_on_a_task_exiting_meanwhile_is_refused"
  EXPECT [[^ktest: perf_open_on_a_task_exiting_meanwhile_is_refused ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]] [[BUG]])

# Throttling, the flexible pass of a context's schedule, and deferred work
# drained from the timer softirq with interrupts off
# (tests/kernel/perf_core_ktest.cc): on a processor without counters, so
# that the core schedules hardware groups itself and no self-interrupt
# drains that work first.
vorix_machine_test(NAME perf-core-no-pmu IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ktest=perf_overflows_past_the_rate_are_throttled_until_the_next_tick,perf_flexible_groups_after_a_refused_hardware_group_are_software_only,perf_pending_work_from_the_softirq_drain_runs_with_interrupts_off"
  EXPECT [[no PMU driver, software events only\.$]]
         [[^ktest: perf_overflows_past_the_rate_are_throttled_until_the_next_tick ok$]]
         [[^ktest: perf_flexible_groups_after_a_refused_hardware_group_are_software_only ok$]]
         [[^ktest: perf_pending_work_from_the_softirq_drain_runs_with_interrupts_off ok$]]
         [[^ktest: 3 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]]
  RUN_ARGS --cpu core2duo)
