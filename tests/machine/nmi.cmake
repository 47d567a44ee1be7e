# The NMI watchdog under the emulator, two processors. The emulator has no
# performance counters, so the timer through the IO-APIC and LINT0
# (mode 1) is the source that runs (the APIC timers are dummies, so that
# the timer's line keeps ticking): its boot test passes, its NMIs reach
# both processors, and a processor spinning with interrupts off is
# reported with its registers and trace; the report ends the spinning
# task (the processor works on) or, with "panic", stops the machine.
# The counter mode (2) finds no counter and says so; the system boots on,
# and the all-processor backtrace is answered by each processor.
vorix_machine_test(NAME nmi-ioapic IMAGE vorix-test ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} nmi_watchdog=1 ktest=nmi_watchdog_ticks_everywhere"
  EXPECT [[^APIC timer registered as dummy, due to nmi_watchdog=1!$]]
         [[^Testing NMI watchdog \.\.\. OK\.$]] [[^ktest: nmi_watchdog_ticks_everywhere ok$]]
         [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[NMI appears to be stuck]] [[LOCKUP]]
         [[disabling NMI Watchdog]])

# Cross-calls to a processor asleep in its idle routine while the
# watchdog's NMIs arrive: each one reaches it.
vorix_machine_test(NAME nmi-idle-calls IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} nmi_watchdog=1 ktest=nmi_watchdog_idle_processor_takes_every_call"
  EXPECT [[^ktest: nmi_watchdog_idle_processor_takes_every_call ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[never reached]] [[LOCKUP]])

# The backtrace asked for while the other processor holds the log lock and
# the requester waits for it: both reports are printed whole, none lost.
vorix_machine_test(NAME nmi-backtrace-in-printk IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 200 CMDLINE "${VORIX_EARLY} nmi_watchdog=1 ktest=nmi_backtrace_put_off_inside_printk"
  EXPECT [[^sending NMI to all CPUs:$]] [[^NMI backtrace for cpu [01]$]] [[^NMI backtrace for cpu [01]$]]
         [[^ktest: nmi_backtrace_put_off_inside_printk ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[recent printk recursion]] [[LOCKUP]] [[Uhhuh]] [[<#DB]])

# One processor: the 8259's line stays raised for the NMIs, and the
# emulator's local APIC then forgets interrupts it was delivering; the
# watchdog's NMI has it look again, or the boot stops short of the shell.
vorix_machine_test(NAME nmi-ioapic-up IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} nmi_watchdog=1"
  EXPECT [[^Testing NMI watchdog \.\.\. OK\.$]] ${VORIX_STARTUP_END}
  REJECT [[NMI appears to be stuck]] [[LOCKUP]])

set(nmi_lockup_report [[^BUG: NMI Watchdog detected LOCKUP on CPU1, ip [0-9a-f]+, registers:$]]
  [[^RIP: 0010:\[<[0-9a-f]+>\]  \[<[0-9a-f]+>\] ktest_nmi_lockup_spin\+0x]] [[^Call Trace:$]])
set(nmi_lockup_rejects [[LOCKUP on CPU0]] [[general protection fault]] [[\bOops\b]]
  [[BUG: (spinlock|unable|scheduling|sleeping)]] [[ktest: .* FAILED]])
vorix_machine_test(NAME nmi-lockup IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 200 NO_DEFAULT_REJECTS
  CMDLINE "${VORIX_EARLY} nmi_watchdog=1 ktest=nmi_watchdog_reports_locked_processor"
  EXPECT ${nmi_lockup_report} [[^ktest: nmi_watchdog_reports_locked_processor ok$]]
         [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT ${nmi_lockup_rejects} [[Kernel panic]])
# "panic" asks for the panic even before a mode the option does not know
# (the second option: the mode comes from the first).
foreach(v "nmi-lockup-panic@nmi_watchdog=panic,1" "nmi-lockup-panic-prefix@nmi_watchdog=1 nmi_watchdog=panic,9")
  string(REPLACE "@" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 opts)
  vorix_machine_test(NAME ${name} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
    TIMEOUT 200 NO_DEFAULT_REJECTS
    CMDLINE "${VORIX_EARLY} ${opts} ktest=nmi_watchdog_reports_locked_processor"
    EXPECT ${nmi_lockup_report} [[^Kernel panic - not syncing: Non maskable interrupt$]]
    UNTIL [[^Kernel panic - not syncing: Non maskable interrupt$]]
    REJECT ${nmi_lockup_rejects})
endforeach()

vorix_machine_test(NAME nmi-lapic IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} nmi_watchdog=2 ktest=nmi_backtrace_every_processor"
  EXPECT [[^Cannot setup NMI watchdog on CPU 0$]] [[^sending NMI to all CPUs:$]]
         [[^NMI backtrace for cpu 0$]] [[^NMI backtrace for cpu 1$]]
         [[^ktest: nmi_backtrace_every_processor ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^Testing NMI watchdog]] [[LOCKUP]] [[Uhhuh]] [[<#DB]])

# A hardware event open beside the IO-APIC watchdog: the backtrace NMIs
# still reach every processor (tests/kernel/perf_x86_ktest.cc). Each
# report's trace is of the interrupted stack, not the NMI stack's top.
vorix_machine_test(NAME nmi-perf IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} nmi_watchdog=1 ktest=perf_hw_event_leaves_nmis_to_the_watchdog"
  EXPECT [[^NMI backtrace for cpu 0$]] [[^NMI backtrace for cpu 1$]]
         [[^ktest: perf_hw_event_leaves_nmis_to_the_watchdog ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[LOCKUP]] [[Uhhuh]] [[<#DB]])

# An NMI on a processor holding the console's port lock, then the log
# lock: its messages do not wait for the lock it holds itself.
# The lost message is reported as a re-entered printk.
vorix_machine_test(NAME nmi-printk-locks IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  NO_DEFAULT_REJECTS CMDLINE "${VORIX_EARLY} ktest=nmi_printk_over_held_locks"
  EXPECT [[^nmi over held locks on cpu [0-9]+$]] [[^BUG: recent printk recursion!$]]
         [[^ktest: nmi_printk_over_held_locks ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[\bOops\b]] [[Kernel panic]] [[BUG: (spinlock|unable|scheduling|sleeping)]])

# The NMI button on a running machine (what the harness presses when a
# case runs out of time): the boot processor takes it and asks the other
# for its report; each gives its registers, trace, timers, softirqs and RCU
# state, and the machine goes on. The NMI may stop a processor inside its
# tick, whose timer is then off the queue with its callback running.
# The first line may land behind the shell's prompt, printed meanwhile.
vorix_machine_test(NAME nmi-report IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  MONITOR "${VORIX_STARTUP_END}" "nmi"
  SEND [[^rcu cpu 1: bh ]] [[echo after-nmi\r]]
  EXPECT [[Uhhuh\. NMI received for unknown reason [0-9a-f]+ on CPU 0\.$]]
         [[^NMI report for cpu 0$]] [[^NMI report for cpu 1$]] [[^Call Trace:$]]
         [[^ \[<[0-9a-f]{16}>\] (\? )?[A-Za-z_][A-Za-z0-9_.]*\+0x[0-9a-f]+/0x[0-9a-f]+$]]
         [[^timers cpu 1: jiffies [0-9]+ wheel [0-9]+ running .* tick mode 1 dev lapic mode 3 next [0-9]+$]]
         [[^timers cpu 1: hres 1 expires_next [0-9]+ .*(tick_sched_timer|sched_timer [0-9]+ state 2 )]]
         [[^softirq cpu 1: pending [0-9a-f]+ running [0-9a-f]+ threads HI:]]
         [[^rcu cpu 1: sched gp [0-9]+/[0-9]+ waiting ]] [[^after-nmi$]]
  REJECT [[\bOops\b]] [[BUG:]])

# The sysctl "nmi_watchdog" from the shell. With the IO-APIC watchdog
# running, 0 stops it on both processors (their NMIs cease) and 1 starts
# it again (both take NMIs again); without a watchdog, 1 is refused.
set(nmi_prompt [[/ # \x1b\x5b6n$]])
set(nmi_counts [[$(awk '/NMI:/{print $2, $3}' /proc/interrupts)]])
set(nmi_sysctl_toggle "f=/proc/sys/kernel/nmi_watchdog\\x3b echo \"wd on $(cat $f)\"\\x3b echo 0 > $f\\x3b echo \"wd off $(cat $f)\"\\x3b set -- ${nmi_counts}\\x3b sleep 1\\x3b set -- $1 $2 ${nmi_counts}\\x3b [ $1 = $3 ] && [ $2 = $4 ] && echo 'wd quiet'\\x3b echo 1 > $f\\x3b echo \"wd again $(cat $f)\"\\x3b set -- ${nmi_counts}\\x3b sleep 2\\x3b set -- $1 $2 ${nmi_counts}\\x3b [ $3 -gt $1 ] && [ $4 -gt $2 ] && echo 'wd both tick'\\r")
vorix_machine_test(NAME nmi-sysctl IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  CMDLINE "${VORIX_EARLY} nmi_watchdog=1"
  SEND ${nmi_prompt} ${nmi_sysctl_toggle}
  EXPECT [[^Testing NMI watchdog \.\.\. OK\.$]] [[^wd on 1$]] [[^wd off 0$]] [[^wd quiet$]]
         [[^wd again 1$]] [[^wd both tick$]]
  REJECT [[LOCKUP]] [[permanently disabled]])
vorix_machine_test(NAME nmi-sysctl-off IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  SEND ${nmi_prompt} [[echo 1 > /proc/sys/kernel/nmi_watchdog || echo 'wd refused'\x3b echo "wd now $(cat /proc/sys/kernel/nmi_watchdog)"\r]]
  EXPECT [[^NMI watchdog is permanently disabled$]] [[^wd refused$]] [[^wd now 0$]])

# NMI dispatch without a watchdog: the platform hook first, and ignored
# NMIs only counted.
vorix_machine_test(NAME nmi-dispatch IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=nmi_platform_hook_first_and_ignored_nmis_only_counted"
  EXPECT [[^ktest: nmi_platform_hook_first_and_ignored_nmis_only_counted ok$]]
         [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[Uhhuh]] [[Dazed]])
