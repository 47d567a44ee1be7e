# The block journal in the kernel: kjournald commits handles on a RAM disk
# and a log left unfinished is replayed at the next load.
vorix_machine_test(NAME jbd-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=journal_commits_and_recovers_on_a_ram_disk"
  EXPECT [[^ktest: journal_commits_and_recovers_on_a_ram_disk ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
