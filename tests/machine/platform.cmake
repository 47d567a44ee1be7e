# The platform's files and devices: /proc/cpuinfo, the MSR and CPUID
# devices, port access, the firmware strings QEMU is given.
vorix_user_program(NAME platform-devices SOURCES ${VORIX_USER_SRC}/platform/platform.c)
vorix_test_archive(NAME platform-devices INIT platform-devices)
# The emulator's default processor describes its caches in AMD's extended
# leaves, the Intel model in leaf 4.
foreach(cpu default Nehalem)
  set(cpu_args)
  set(suffix)
  if(NOT cpu STREQUAL "default")
    set(cpu_args --cpu ${cpu})
    set(suffix -${cpu})
  endif()
  vorix_machine_test(NAME platform-devices${suffix} IMAGE vorix ARCHIVE platform-devices MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]]
    RUN_ARGS ${cpu_args} -- -smbios type=0,vendor=VorixFirmware,date=03/15/2008
    -smbios type=1,manufacturer=VorixLabs,product=TestMachine7,version=2.5,serial=S123)
endforeach()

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

# The threshold switched off and on under a busy processor's tick: no
# check that straddles a change reports a stall (the verdict comes after
# start-up, and the shell's prompt may share its line).
vorix_machine_test(NAME softlockup-thresh IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=softlockup_threshold_changes_make_no_report"
  EXPECT [[^ktest: softlockup_threshold_changes_make_no_report ok$]]
         [[ktest: softlockup: threshold changes made no report$]]
  REJECT [[soft lockup]] [[threshold changes made a report]])

# A thread asleep uninterruptibly through two (shortened) periods is
# reported by the hung-task detector, with its stack; its walk stops at a
# thread released meanwhile.
vorix_machine_test(NAME hung-task IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=hung_task_reports_sleeper,hung_task_walk_stops_at_released_thread"
  EXPECT [[^INFO: task swapper:1 blocked for more than 1 seconds\.$]]
         [["echo 0 > /proc/sys/kernel/hung_task_timeout_secs" disables this message\.$]]
         [[^ktest: hung_task_reports_sleeper ok$]] [[^ktest: hung_task_walk_stops_at_released_thread ok$]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# SysRq through /proc/sysrq-trigger from the shell: the task dump (in the
# log, below the console's level) with the scheduler's state, the help
# line for a key without an action, a log level, and the sysctl that masks
# the keyboard and serial paths but not the trigger file.
set(pf_prompt [[/ # \x1b\x5b6n$]])
vorix_machine_test(NAME sysrq-trigger IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[SysRq : Show State$]] [[^dump: sh +[RS] ]] [[^schedlog: Sched Debug Version: v0\.09, ]]
         [[SysRq : HELP : loglevel\(0-9\) reBoot Crash terminate-all-tasks\(E\) memory-full-oom-kill\(F\) kill-all-tasks\(I\) thaw-filesystems\(J\) saK show-backtrace-all-active-cpus\(L\) show-memory-usage\(M\) nice-all-RT-tasks\(N\) powerOff show-registers\(P\) show-all-timers\(Q\) unRaw Sync show-task-states\(T\) Unmount show-blocked-tasks\(W\) $]]
         [[SysRq : Changing Loglevel$]] [[^Loglevel set to 6$]] [[^level 6 mask 16$]]
         [[SysRq : Show Blocked State$]] [[^sysrq-done$]]
  SEND ${pf_prompt} [[echo t > /proc/sysrq-trigger\x3b dmesg | grep -m1 '^sh  ' | sed 's/^/dump: /'\r]]
       ${pf_prompt} [[dmesg | grep -m1 '^Sched Debug' | sed 's/^/schedlog: /'\r]]
       ${pf_prompt} [[echo x > /proc/sysrq-trigger\r]]
       ${pf_prompt} [[echo 16 > /proc/sys/kernel/sysrq\x3b echo 6 > /proc/sysrq-trigger\r]]
       ${pf_prompt} [[echo level $(cut -f1 /proc/sys/kernel/printk) mask $(cat /proc/sys/kernel/sysrq)\r]]
       ${pf_prompt} [[echo w > /proc/sysrq-trigger\x3b echo sysrq-done\r]])

# SysRq 'o' powers the machine off from a work item: the devices stop and
# QEMU ends with status 0.
vorix_machine_test(NAME sysrq-poweroff IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[SysRq : Power Off$]] [[^Power down\.$]]
  SEND ${pf_prompt} [[echo o > /proc/sysrq-trigger\r]]
  EXIT_STATUS 0)

# The SysRq enable mask on the checked path and the key slots' registration.
vorix_machine_test(NAME sysrq-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sysrq_enable_mask_gates_the_checked_path,sysrq_register_takes_only_an_empty_slot"
  EXPECT [[^ktest: sysrq_enable_mask_gates_the_checked_path ok$]]
         [[^ktest: sysrq_register_takes_only_an_empty_slot ok$]] [[^ktest: 2 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]])

# The 8250 driver's table for ports registered after start-up, ports lent
# for direct use (and held from it while the tty has the line open),
# received line status errors as a tty sees them, and the
# register accessors and windows of memory-mapped ports, the probe
# telling the 16550A's relatives apart, a memory port with no register
# base refused, and a stale character time-out
# that must not swallow the next byte; the polled console on a port whose
# transmitter the test drives, direct output and the console set-up refusals;
# writes and flushes on a tty without line state warn (the flush reports
# its caller, a tail call); a break on the console line hands the next key
# to sysrq with the window still open.
vorix_machine_test(NAME serial8250-register IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=serial8250_register_port_table,serial_direct_port_loans,serial8250_removed_port_hangs_up_its_tty,serial_tty_open_lasts_while_opens_do,serial8250_receive_errors_reach_the_tty,serial8250_stale_timeout_keeps_the_next_byte,serial8250_memory_accessors_follow_the_io_type,serial8250_memory_port_claims_its_window,serial8250_memory_port_without_registers_is_refused,serial8250_probe_tells_16550a_relatives_apart,serial_polled_console_write,serial_direct_write_and_console_setup,serial_tty_without_line_state_warns,serial8250_console_break_hands_next_key_to_sysrq"
  EXPECT [[^ktest: serial8250_probe_tells_16550a_relatives_apart ok$]]
         [[^ktest: serial_polled_console_write ok$]] [[^ktest: serial_direct_write_and_console_setup ok$]]
         [[^ktest: serial8250_memory_port_claims_its_window ok$]]
         [[^ktest: serial8250_memory_port_without_registers_is_refused ok$]]
         [[^ktest: serial8250_memory_accessors_follow_the_io_type ok$]]
         [[^serial8250 serial8250\.0: unable to register port at index 0 \(IO1230 MEM0 IRQ3\): -22$]]
         [[^ktest: serial8250_register_port_table ok$]] [[^ktest: serial_direct_port_loans ok$]]
         [[^ktest: serial8250_removed_port_hangs_up_its_tty ok$]] [[^ktest: serial8250_receive_errors_reach_the_tty ok$]]
         [[^ktest: serial_tty_open_lasts_while_opens_do ok$]]
         [[^ktest: serial_tty_without_line_state_warns ok$]]
         [[^WARNING: at drivers/serial/serial_core:[0-9]+ uart_write\+]]
         [[^WARNING: at drivers/serial/serial_core:[0-9]+ (?!uart_write\+)]]
         [[^ktest: serial8250_stale_timeout_keeps_the_next_byte ok$]]
         [[^ktest: serial8250_console_break_hands_next_key_to_sysrq ok$]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
# Flag changes racing with direct loans, on two processors.
vorix_machine_test(NAME serial-flags-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=serial_flag_changes_keep_direct_loans"
  EXPECT [[^ktest: serial_flag_changes_keep_direct_loans ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
# A line's definition, the console choice, the console line suspended and
# resumed (it prints again at its speed once back); the driver's boot
# parameters, with more lines asked for than it has.
vorix_machine_test(NAME serial8250-power IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} 8250.nr_uarts=4 8250.share_irqs=1 ktest=serial8250_port_def_and_power"
  EXPECT [[^Serial: 8250/16550 driver, 2 ports, IRQ sharing enabled$]]
         [[^serial8250: console back after resume$]] [[^ktest: serial8250_port_def_and_power ok$]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# PM QoS: requirements folding into the class targets, with notifiers.
vorix_machine_test(NAME pm-qos IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pm_qos_targets_fold"
  EXPECT [[^ktest: pm_qos_targets_fold ok$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# Machine checks: the event device and controls, a corrected error put in
# bank 1 through QEMU's monitor found by the poller and read back from
# /dev/mcelog, then an uncorrected one with a corrupt processor context
# that stops the machine with the hardware-error report.
vorix_user_program(NAME platform-mce SOURCES ${VORIX_USER_SRC}/platform/mce.c)
vorix_test_archive(NAME platform-mce INIT platform-mce LINES "nod /dev/mcelog 0600 c 10 227")
vorix_machine_test(NAME mce-inject IMAGE vorix ARCHIVE platform-mce MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^HARDWARE ERROR$]]
         [[^CPU 0: Machine Check Exception: +7 Bank 2: b200000000000000$]]
         [[^Machine check: Processor context corrupt$]]
         [[Kernel panic - not syncing: Fatal machine check on current CPU$]]
  REJECT [[^vt: .* FAILED]]
  MONITOR [[^mce: inject corrected$]] "mce 0 1 0x9000000000000001 0 0 0"
          [[^mce: inject corrected while ignored$]] "mce 0 1 0x9000000000000001 0 0 0"
          [[^mce: inject uncorrected$]] "mce 0 2 0xb200000000000000 7 0 0")
# On an Intel model the processors meet: an uncorrected error broadcast
# to both is judged by the monarch.
vorix_machine_test(NAME mce-inject-broadcast IMAGE vorix ARCHIVE platform-mce MACHINES q35 ACCELS tcg
  MEMORY 128M SMP 2 TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^HARDWARE ERROR$]]
         [[^Machine check: Processor context corrupt$]]
         [[Kernel panic - not syncing: Fatal Machine check$]]
  REJECT [[^vt: .* FAILED]] [[Some CPUs didn't answer]]
  MONITOR [[^mce: inject corrected$]] "mce 0 1 0x9000000000000001 0 0 0"
          [[^mce: inject corrected while ignored$]] "mce 0 1 0x9000000000000001 0 0 0"
          [[^mce: inject uncorrected$]] "mce -b 0 2 0xb200000000000000 7 0 0"
  RUN_ARGS --cpu Nehalem)

# The CMOS clock device: opens, date checks, set and read back, alarm,
# epoch, /proc/driver/rtc and the sysctl.
vorix_user_program(NAME platform-rtc SOURCES ${VORIX_USER_SRC}/platform/rtc.c FLAGS -idirafter ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME platform-rtc INIT platform-rtc LINES "nod /dev/rtc 0600 c 10 135")
vorix_machine_test(NAME rtc-device IMAGE vorix ARCHIVE platform-rtc MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Debian's hwclock (util-linux) over the same device.
vorix_debian_archive(NAME debian-hwclock PACKAGES util-linux-extra PROGRAMS /sbin/hwclock
  LINES "file /bin/hwclock-check ${VORIX_USER_SRC}/platform/hwclock.sh 0755")
vorix_machine_test(NAME rtc-hwclock IMAGE vorix ARCHIVE debian-hwclock MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^hwclock-read: 2010-05-17 08:3[0-9]:[0-9][0-9]\.[0-9]+\+00:00$]] [[^hwclock-set: done$]]
         [[^hwclock-reread: 2012-03-04 05:06:[01][0-9]\.[0-9]+\+00:00$]]
         [[^hwclock-proc: rtc_date.: 2012-03-04$]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/hwclock-check\r]]
  RUN_ARGS -- -rtc base=2010-05-17T08:30:00)

# The HPET device over the emulator's block: the rules of opening and of
# the rate, the register page, and a free comparator's interrupts.
vorix_user_program(NAME platform-hpet SOURCES ${VORIX_USER_SRC}/platform/hpet.c
  FLAGS -idirafter ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME platform-hpet INIT platform-hpet LINES "nod /dev/hpet 0600 c 10 228")
vorix_machine_test(NAME hpet-device IMAGE vorix ARCHIVE platform-hpet MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^hpet1: ]])
# The ACPI driver meets the firmware's description of the same block.
vorix_machine_test(NAME hpet-acpi IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=hpet_acpi_driver"
  EXPECT [[^hpet0: at MMIO 0xfed00000, IRQs 2, 8, [0-9]+$]] [[^ktest: hpet_acpi_driver ok$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^hpet1: ]])
# Registration over a block in memory: the refused one keeps its number.
vorix_machine_test(NAME hpet-alloc IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=hpet_alloc_registers_blocks"
  EXPECT [[^hpet: number irqs doesn't agree with number of timers$]]
         [[^hpet2: at MMIO 0xfed40000, IRQs 5, 6, 7$]] [[^hpet2: 3 comparators, 64-bit 14\.318180 MHz counter$]]
         [[^ktest: hpet_alloc_registers_blocks ok$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^hpet[13]: ]])

# Process events over the connector: a listener sees the fork, exec and
# exit of a child, and the rules of its requests.
vorix_user_program(NAME platform-connector SOURCES ${VORIX_USER_SRC}/platform/connector.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME platform-connector INIT platform-connector)
vorix_machine_test(NAME cn-proc IMAGE vorix ARCHIVE platform-connector MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# The early serial console named on the command line, with its options
# given and with the baud read back from the port's divisor.
vorix_machine_test(NAME earlycon IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200"
  EXPECT [[^Early serial console at I/O port 0x3f8 \(options '115200n8'\)$]] ${VORIX_STARTUP_END})
vorix_machine_test(NAME earlycon-probed IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "earlycon=uart,io,0x3f8 console=ttyS0,115200"
  EXPECT [[^Early serial console at I/O port 0x3f8 \(options '[0-9]+'\)$]] ${VORIX_STARTUP_END})

# The emulator's PCI serial card, found by its class, gets a ttyS line.
vorix_machine_test(NAME serial-pci IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^0000:00:[0-9a-f][0-9a-f]\.0: ttyS[0-9] at I/O 0x[0-9a-f]+ \(irq = [0-9]+\) is a 16550A$]]
         ${VORIX_STARTUP_END}
  RUN_ARGS -- -device pci-serial)

# Debian's dmidecode and rdmsr (msr-tools) against what QEMU was told
# and what its processor holds.
vorix_debian_archive(NAME debian-platform PACKAGES dmidecode msr-tools
  PROGRAMS /usr/sbin/dmidecode /usr/sbin/rdmsr
  LINES "file /bin/platform-debian ${VORIX_USER_SRC}/platform/debian-platform.sh 0755")
vorix_machine_test(NAME platform-debian IMAGE vorix ARCHIVE debian-platform MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^dmi-system: VorixLabs / TestMachine7$]] [[^dmi-bios: VorixFirmware$]]
         [[^msr-apic-base: fee00900$]] [[^msr-offline: rdmsr: No CPU 1$]] [[^status 2$]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/platform-debian\r]]
  RUN_ARGS -- -smbios type=0,vendor=VorixFirmware -smbios type=1,manufacturer=VorixLabs,product=TestMachine7)

# The boot processor's MTRRs at debug level: neighbouring fixed ranges of
# one type print as one run, across their registers.
vorix_machine_test(NAME mtrr-state IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} loglevel=8"
  EXPECT [[^MTRR fixed ranges enabled:$]] [[^  00000-9FFFF write-back$]] [[^  A0000-BFFFF uncachable$]]
         [[^  C0000-FFFFF write-protect$]]
         [[^MTRR variable ranges enabled:$]] ${VORIX_STARTUP_END}
  REJECT [[^  00000-7FFFF]] [[^  80000-9FFFF]])
