# The platform's files and devices: /proc/cpuinfo, the MSR and CPUID
# devices, port access, the firmware strings QEMU is given.
vorix_user_program(NAME platform-devices SOURCES ${VORIX_USER_SRC}/platform/platform.c)
vorix_test_archive(NAME platform-devices INIT platform-devices)
vorix_machine_test(NAME platform-devices IMAGE vorix ARCHIVE platform-devices MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]]
  RUN_ARGS -- -smbios type=0,vendor=VorixFirmware,date=03/15/2008
  -smbios type=1,manufacturer=VorixLabs,product=TestMachine7,version=2.5,serial=S123)

# A thread holding a processor with preemption off past the (lowered)
# threshold is reported by the soft lock-up detector (the shell's prompt
# may share the line).
vorix_machine_test(NAME softlockup IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 200 NO_DEFAULT_REJECTS
  CMDLINE "${VORIX_EARLY} ktest=softlockup_reports_spinning_thread"
  EXPECT [[^ktest: softlockup_reports_spinning_thread ok$]]
         [[BUG: soft lockup - CPU#1 stuck for [0-9]+s! \[ktest-softlock:[0-9]+\]$]]
  UNTIL [[BUG: soft lockup - CPU#1 stuck for]]
  REJECT [[Kernel panic]] [[\bOops\b]] [[ktest: .* FAILED]] [[CPU#0 stuck]])

# A thread asleep uninterruptibly through two (shortened) periods is
# reported by the hung-task detector, with its stack.
vorix_machine_test(NAME hung-task IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=hung_task_reports_sleeper"
  EXPECT [[^INFO: task swapper:1 blocked for more than 1 seconds\.$]]
         [["echo 0 > /proc/sys/kernel/hung_task_timeout_secs" disables this message\.$]]
         [[^ktest: hung_task_reports_sleeper ok$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
