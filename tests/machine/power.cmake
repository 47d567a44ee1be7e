# The power-management frameworks through drivers of the in-kernel tests'
# own (tests/kernel/{cpufreq,cpuidle,thermal,dma,edac}_ktest.cc): the
# emulator has no frequency scaling, idle-state tables, thermal sensors,
# batteries, memory-to-memory DMA engine or ECC reporting. The tests leave
# their devices registered and a busybox script reads and drives the
# sysfs trees (tests/user/power/sysfs.sh). The EDAC poll period comes from
# the command line, parsed before the poller's queue exists.
set(VORIX_POWER_KTESTS "cpufreq_test_driver_policies,cpuidle_halt_state_runs_the_idle_loop,thermal_passive_trip_steps_the_cooling_device,thermal_active_hot_and_critical_trips,power_supply_test_supplies,dma_software_channel_memcpy,edac_test_controller_counts_errors,edac_generic_device_and_pci_control")
vorix_test_archive(NAME power-sysfs BUSYBOX SCRIPTS ${VORIX_USER_SRC}/power/sysfs.sh=/init)
vorix_machine_test(NAME power-sysfs IMAGE vorix-test ARCHIVE power-sysfs MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 2 TIMEOUT 240 CMDLINE "${VORIX_EARLY} edac_core.edac_mc_poll_msec=700 ktest=${VORIX_POWER_KTESTS}"
  EXPECT [[^ktest: 8 passed, 0 failed]] [[cpuidle: using governor ladder]] [[^power: cpuidle-halts ok$]]
         [[^power: cpufreq-performance ok$]] [[^power: cpufreq-online-governor ok$]] [[^power: dma-memcpy-count ok$]] [[^power: edac-rows ok$]] [[^power: edac-device-blocks ok$]]
         [[^power: psy-uevent ok$]] [[^power: thermal-cdev-cur ok$]] [[^power: thermal-passive-trip ok$]] [[^power: done$]]
  REJECT [[^power: .* FAILED]] [[ktest: .* FAILED]])
# The governor files of "cpuidle_sysfs_switch" over the same test driver.
vorix_test_archive(NAME power-idle-switch BUSYBOX SCRIPTS ${VORIX_USER_SRC}/power/idle_switch.sh=/init)
vorix_machine_test(NAME power-idle-switch IMAGE vorix-test ARCHIVE power-idle-switch MACHINES q35 ACCELS tcg
  MEMORY 128M SMP 2 TIMEOUT 240 CMDLINE "${VORIX_EARLY} cpuidle_sysfs_switch ktest=cpuidle_halt_state_runs_the_idle_loop"
  EXPECT [[^ktest: 1 passed, 0 failed]] [[^idle: available ok$]] [[^idle: exact ok$]] [[^idle: case ok$]]
         [[^idle: long ok$]] [[^idle: cpu1-halts ok$]] [[^idle: done$]]
  REJECT [[^idle: .* FAILED]] [[ktest: .* FAILED]])
# The AMD decoder on the emulator's own AMD processor model (family 0Fh):
# an error put in bank 1 through QEMU's monitor is decoded into the log
# and still reaches /dev/mcelog (tests/user/platform/mce.c).
vorix_machine_test(NAME mce-amd-decode IMAGE vorix ARCHIVE platform-mce MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^MC1_STATUS: Corrected error, report: yes, MiscV: invalid, CPU context corrupt: no$]]
         [[^ Instruction Cache Error$]] [[^Corrupted IC MCE info\?$]] [[^Huh\? Unknown MCE error 0x1$]]
         [[^MC2_STATUS: Uncorrected error, report: yes, MiscV: invalid, CPU context corrupt: yes$]] [[^ Bus Unit Error$]]
  REJECT [[^vt: .* FAILED]]
  MONITOR [[^mce: inject corrected$]] "mce 0 1 0x9000000000000001 0 0 0"
          [[^mce: inject corrected while ignored$]] "mce 0 1 0x9000000000000001 0 0 0"
          [[^mce: inject uncorrected$]] "mce 0 2 0xb200000000000000 7 0 0"
  RUN_ARGS --cpu qemu64)
