# Run-time code patching: alternative records and the NOP fill on
# scratch buffers, and the kernel's LOCK prefixes switched to their
# one-processor form and back as the second processor goes and returns
# (tests/kernel/alternative_ktest.cc). Single-processor boots run with the
# one-processor form fixed at boot.
vorix_machine_test(NAME smp-alternatives IMAGE vorix-test ACCELS tcg SMP 2 MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ} ktest=alternatives_patch_buffers,smp_alternatives_switch"
  EXPECT [[^ktest: alternatives_patch_buffers ok$]] [[^ktest: smp_alternatives_switch ok$]]
         [[^ktest: 2 passed, 0 failed]] [[^SMP alternatives: switching to UP code$]]
         [[^SMP alternatives: switching to SMP code$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
vorix_machine_test(NAME up-alternatives IMAGE vorix-test ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=alternatives_patch_buffers"
  EXPECT [[^ktest: alternatives_patch_buffers ok$]] [[^SMP alternatives: switching to UP code$]]
         [[^Freeing SMP alternatives: [0-9]+k freed$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
