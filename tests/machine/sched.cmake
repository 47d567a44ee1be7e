# Scheduling on the real machine: a real-time busy loop on every processor
# is throttled to its 95% budget while a normal thread still runs (one and
# two processors), and children forked in a row start on the idle
# processors (four).
foreach(n 1 2)
  vorix_machine_test(NAME sched-rt-bandwidth-smp${n} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    SMP ${n} TIMEOUT 200 CMDLINE "${VORIX_EARLY} ktest=rt_bandwidth_throttles_busy_loop"
    EXPECT [[^ktest: rt_bandwidth_throttles_busy_loop ok$]] [[^ktest: 1 passed, 0 failed]]
           ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]])
endforeach()
# The same with the second processor isolated, a root domain of its own:
# the period timer runs in one domain and must refill the other's budget.
vorix_machine_test(NAME sched-rt-bandwidth-isolated IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 2 TIMEOUT 200 CMDLINE "${VORIX_EARLY} isolcpus=1 ktest=rt_bandwidth_throttles_busy_loop"
  EXPECT [[^ktest: rt_bandwidth_throttles_busy_loop ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
vorix_machine_test(NAME sched-fork-placement IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 4 TIMEOUT 200 CMDLINE "${VORIX_EARLY} ktest=fork_places_children_on_idle_processors"
  EXPECT [[^ktest: fork_places_children_on_idle_processors ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
# Busy kernel threads queued on one processor spread over all four.
vorix_machine_test(NAME sched-balance-spread IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 4 TIMEOUT 200 CMDLINE "${VORIX_EARLY} ktest=busy_threads_spread_over_all_processors"
  EXPECT [[^ktest: busy_threads_spread_over_all_processors ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
# The settings from busybox's shell (tests/user/sched/tunables.sh): two
# processors; two packages of two cores, where the multi-core
# power-savings file exists; and the same with two threads a core, where
# the thread file and level exist too (QEMU's default processor reports
# the legacy multi-core flag, under which no threads are counted). The
# script takes processor 1 down and up: "lpj=" as for the hot-plug cases.
vorix_test_archive(NAME sched-tunables BUSYBOX SCRIPTS ${VORIX_USER_SRC}/sched/tunables.sh=/init)
vorix_machine_test(NAME sched-tunables-smp2 IMAGE vorix ARCHIVE sched-tunables MACHINES q35 ACCELS tcg
  SMP 2 MEMORY 128M TIMEOUT 200 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}" EXPECT [[^st: end [0-9]+ passed, 0 failed$]]
  REJECT [[^st: .* FAILED]])
vorix_machine_test(NAME sched-tunables-2x2 IMAGE vorix ARCHIVE sched-tunables MACHINES q35 ACCELS tcg
  SMP 4 MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}" EXPECT [[^st: end [0-9]+ passed, 0 failed$]]
  [[^st: levels ok$]] [[^st: mc-two-flags ok$]] REJECT [[^st: .* FAILED]] RUN_ARGS -- -smp 4,sockets=2,cores=2,threads=1)
vorix_machine_test(NAME sched-tunables-2x2x2 IMAGE vorix ARCHIVE sched-tunables MACHINES q35 ACCELS tcg
  SMP 8 MEMORY 128M TIMEOUT 300 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}" EXPECT [[^st: end [0-9]+ passed, 0 failed$]]
  [[^st: levels ok$]] [[^st: mc-two-flags ok$]] [[^st: smt-one-flags ok$]] REJECT [[^st: .* FAILED]]
  RUN_ARGS --cpu qemu64,vendor=GenuineIntel -- -smp 8,sockets=2,cores=2,threads=2)
