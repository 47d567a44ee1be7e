# Paths several processors run at once (tests/kernel/mp_faults_ktest.cc):
# cross-processor calls from every processor together, printk from every
# processor with nothing left in the log, I/O range claims from every
# processor, the statistics workers and the FPU feature mask of every
# processor, hardware event groups validated on every processor; and a
# panic while another processor holds the console mutex, whose lines must
# still reach the console before the restart.
set(mp_faults mp_calls_from_every_processor_reach_every_other
  mp_printk_from_every_processor_is_all_written mp_io_claims_from_every_processor_keep_the_tree
  mp_vmstat_workers_fold_every_processor mp_fpu_feature_mask_is_every_processors
  mp_perf_groups_validated_on_every_processor)
string(REPLACE ";" "," mp_faults_arg "${mp_faults}")
set(mp_faults_ok)
foreach(t ${mp_faults})
  list(APPEND mp_faults_ok "^ktest: ${t} ok$")
endforeach()
foreach(n 2 4)
  vorix_machine_test(NAME smp-faults${n} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    SMP ${n} TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=${mp_faults_arg}"
    EXPECT "^Brought up ${n} CPUs$" ${mp_faults_ok} [[^ktest: 6 passed, 0 failed]]
           ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]] [[Not responding]])
endforeach()

vorix_machine_test(NAME smp-faults-panic IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 2 TIMEOUT 200 CMDLINE "${VORIX_EARLY} ktest=mp_panic_with_the_console_held_elsewhere"
  NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^ktest: console mutex held by cpu [0-9]+$]]
         [[^Kernel panic - not syncing: ktest: console held by cpu [0-9]+$]]
         [[^Rebooting in 1 seconds\.\.]])
