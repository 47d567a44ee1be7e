# The block journal in the kernel: kjournald commits handles on a RAM disk,
# a log left unfinished is replayed at the next load, and handles from
# several threads (on four processors in the second boot) commit together,
# and a failed journal call aborts its handle with one line.
vorix_machine_test(NAME jbd-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=journal_commits_and_recovers_on_a_ram_disk,journal_handles_from_several_threads,ext3_handle_abort_reports_once"
  EXPECT [[^ktest: journal_commits_and_recovers_on_a_ram_disk ok$]]
         [[^ktest: journal_handles_from_several_threads ok$]]
         [[^ktest: ext3_handle_abort_reports_once ok$]] [[^ktest_caller: aborting transaction: Out of memory in ktest_call$]]
         [[^ktest: 3 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[aborting transaction: .* in ktest_again]])
vorix_machine_test(NAME jbd-ktest-smp4 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 4 TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=journal_handles_from_several_threads"
  EXPECT [[^ktest: journal_handles_from_several_threads ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
