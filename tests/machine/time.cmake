# Clocks at start-up: the TSC calibration (the fast PIT method, or one of the
# slow method's outcomes when the emulator disturbs it), the choice of the
# clock source, the periodic tick advancing jiffies, and the boot date read
# from the CMOS clock equal to the one QEMU was started with.
set(time_calibrated
  [[^(Fast TSC calibration using PIT|TSC: PIT calibration matches (HPET|PMTIMER)\. [1-3] loops|TSC: using (HPET|PMTIMER) reference calibration|TSC: Using PIT calibration value)$]])
foreach(m q35 pc)
  vorix_machine_test(NAME time-tick IMAGE vorix-test MACHINES ${m} ACCELS tcg MEMORY 128M TIMEOUT 180
    CMDLINE "${VORIX_EARLY} ktest=time_tick_advances"
    EXPECT ${time_calibrated} [[^Detected [0-9]+\.[0-9]{3} MHz processor\.$]]
           [[^Switching to clocksource tsc$]] [[^ktest: time_tick_advances ok$]]
    UNTIL [[^ktest: [0-9]+ passed]]
    REJECT [[ktest: .* FAILED]] [[Marking TSC unstable]])
  vorix_machine_test(NAME time-cmos-date IMAGE vorix-test MACHINES ${m} ACCELS tcg MEMORY 128M TIMEOUT 180
    CMDLINE "${VORIX_EARLY} ktest=time_boot_date"
    EXPECT [[^time: boot date 2020-01-02 03:04:(0[5-9]|[1-5][0-9])$]] [[^ktest: time_boot_date ok$]]
    UNTIL [[^ktest: [0-9]+ passed]]
    REJECT [[ktest: .* FAILED]]
    RUN_ARGS -- -rtc base=2020-01-02T03:04:05)
endforeach()
# The firmware of q35 names a century register.
vorix_machine_test(NAME time-cmos-century IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}" EXPECT [[^Extended CMOS year: 2000$]] UNTIL [[^Extended CMOS year]])
# Without firmware tables no PNP device describes the CMOS clock, so it is
# offered to the RTC driver as a platform device at its legacy ports.
vorix_machine_test(NAME time-rtc-platform IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} acpi=off"
  EXPECT [[^platform rtc_cmos: registered platform RTC device \(no PNP device found\)$]]
  UNTIL [[registered platform RTC device]])

# A TSC without a constant rate follows frequency changes and is demoted.
vorix_machine_test(NAME time-tsc-cpufreq IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=tsc_follows_frequency_changes"
  EXPECT [[^Marking TSC unstable due to cpufreq changes$]] [[^ktest: tsc_follows_frequency_changes ok$]]
  UNTIL [[^ktest: [0-9]+ passed]] REJECT [[ktest: .* FAILED]])

# A leap second requested just before midnight, when its timer is the
# processor's earliest event, is inserted and the machine goes on.
vorix_machine_test(NAME time-ntp-leap IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=ntp_leap_second_armed_just_before_midnight"
  EXPECT [[^Clock: inserting leap second 23:59:60 UTC$]] [[^ntp: [1-9][0-9]* leap seconds inserted$]]
         [[^ktest: ntp_leap_second_armed_just_before_midnight ok$]]
  UNTIL [[^ktest: [0-9]+ passed]] REJECT [[ktest: .* FAILED]])

# The clock-source watchdog's timer, its report and the demotion thread on
# the real machine.
vorix_machine_test(NAME time-watchdog IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=clocksource_watchdog_demotes_a_drifting_counter"
  EXPECT [[^Clocksource ktest-drift unstable \(delta = [0-9]+ ns\)$]]
         [[^ktest: clocksource_watchdog_demotes_a_drifting_counter ok$]]
  UNTIL [[^ktest: [0-9]+ passed]]
  REJECT [[ktest: .* FAILED]] [[Clocksource tsc unstable]])

# The HPET's legacy tick device; the clock source still moves on to the TSC.
vorix_machine_test(NAME time-hpet IMAGE vorix MACHINES q35 pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} debug" EXPECT [[^hpet clockevent registered$]] [[^Switching to clocksource tsc$]]
  UNTIL [[^Switching to clocksource]])
# "hpet=" matches each word at the start of its value only: disable,force
# turns the HPET off and the PIT drives the tick.
vorix_machine_test(NAME time-hpet-disabled IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} debug hpet=disable,force ktest=time_tick_advances"
  EXPECT [[^ktest: time_tick_advances ok$]] UNTIL [[^ktest: [0-9]+ passed]]
  REJECT [[ktest: .* FAILED]] [[^hpet clockevent registered$]] [[^Switching to clocksource hpet$]])

# Time from user programs: sleeps, interrupted sleeps, POSIX and interval
# timers, RLIMIT_CPU, setting the time, adjtimex and a clock-source switch
# through sysfs (tests/user/time).
vorix_user_program(NAME time-calls SOURCES ${VORIX_USER_SRC}/time/time.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME time-calls INIT time-calls)
vorix_machine_test(NAME time-calls IMAGE vorix ARCHIVE time-calls MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 300 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# busybox's date, sleep and time.
vorix_test_archive(NAME time-busybox BUSYBOX SCRIPTS ${VORIX_USER_SRC}/time/busybox_time.sh=/init)
vorix_machine_test(NAME time-busybox IMAGE vorix ARCHIVE time-busybox MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^date: 20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$]]
         [[^date: set to 2030-06-15 12:3[4-9]$]] [[^sleep: slept 1 s$]] [[^real\s+0m ([1-9][0-9]*\.[0-9]+|0\.[2-9][0-9])s$]]
         [[^time: done$]])

# An HPET whose comparators can send messages: the two beyond the legacy
# pair (the fifth, the last, is left to /dev/hpet) become the two
# processors' tick devices, each bound to its own processor, and /dev/hpet
# is told their message lines; processor 1 taken off line gives its
# comparator back and claims it again.
vorix_test_archive(NAME time-hpet-msi BUSYBOX SCRIPTS ${VORIX_USER_SRC}/time/hpet_msi.sh=/init)
vorix_machine_test(NAME time-hpet-msi IMAGE vorix ARCHIVE time-hpet-msi MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} debug"
  EXPECT [[^HPET: 5 timers in total, 2 timers will be used for per-cpu timer$]]
         [[^hpet0: at MMIO 0xfed00000, IRQs 2, 8, [1-9][0-9]*, [1-9][0-9]*, [0-9]+$]]
         [[^hpet: hpet2 irq [0-9]+ for MSI$]] [[^hpet: hpet3 irq [0-9]+ for MSI$]]
         [[^Per CPU device: 0$]] [[^Clock Event Device: hpet2$]]
         [[^Per CPU device: 1$]] [[^Clock Event Device: hpet3$]] [[^CPU 1 is now offline$]]
         [[^cpu1: back on line$]] [[^again: Per CPU device: 1$]] [[^again: Clock Event Device: hpet3$]]
         [[^sleep: slept 1 s$]]
  RUN_ARGS -- -global hpet.msi=on -global hpet.timers=5)
# Processor 1's comparator line taken by another user while it is off line:
# it comes back on the local timer, going off line again frees no handler
# of the comparator's, and with the line given back it claims it again.
vorix_machine_test(NAME time-hpet-msi-line-taken IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 200 CMDLINE "${VORIX_EARLY} ktest=hpet_comparator_line_taken_while_off_line"
  EXPECT [[^ktest: hpet_comparator_line_taken_while_off_line ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[already-free IRQ]] [[ktest: .* FAILED]]
  RUN_ARGS -- -global hpet.msi=on -global hpet.timers=5)
# With four comparators only the third serves a processor: the fourth, the
# last, stays with /dev/hpet although a second processor could use it.
vorix_machine_test(NAME time-hpet-msi-last IMAGE vorix MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} debug"
  EXPECT [[^HPET: 4 timers in total, 1 timers will be used for per-cpu timer$]] [[^hpet: hpet2 irq [0-9]+ for MSI$]]
  UNTIL [[^hpet: hpet2 irq]] REJECT [[^hpet: hpet3 irq]]
  RUN_ARGS -- -global hpet.msi=on -global hpet.timers=4)
