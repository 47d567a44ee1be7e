# Clock sources, the watchdog and timekeeping over fake counters; the
# clock hardware drivers (CMOS clock, PM timer, TSC scale) over fake ports.
vorix_host_test(time_test TESTS time_test.cc
  KERNEL kernel/time/clocksource.cc kernel/time/timekeeping.cc kernel/time/jiffies.cc)
vorix_host_test(time_hw_test TESTS time_hw_test.cc
  KERNEL arch/x86/kernel/rtc.cc drivers/clocksource/acpi_pm.cc arch/x86/kernel/tsc.cc
         kernel/time/time.cc lib/bcd.cc)
vorix_host_test(tick_test TESTS tick_test.cc KERNEL kernel/time/clockevents.cc kernel/time/tick-common.cc
  kernel/notifier.cc kernel/locking/spinlock.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
# The time conversions (a table at the limits), the NTP discipline's
# adjtimex state machine with leap seconds, and the hrtimer queues.
vorix_host_test(time_conv_test TESTS time_conv_test.cc KERNEL kernel/time/time.cc)
vorix_host_test(ntp_test TESTS ntp_test.cc KERNEL kernel/time/ntp.cc kernel/time/time.cc)
vorix_host_test(hrtimer_test TESTS hrtimer_test.cc
  KERNEL kernel/time/hrtimer.cc kernel/time/time.cc kernel/locking/spinlock.cc lib/rbtree.cc)
vorix_host_test(timecounter_test TESTS timecounter_test.cc KERNEL kernel/time/timecounter.cc)
# The broadcast tick (periodic and one-shot) and one-shot tick programming
# over fake devices.
set(tick_layer kernel/time/clockevents.cc kernel/time/tick-common.cc kernel/time/tick-broadcast.cc
  kernel/time/tick-oneshot.cc kernel/notifier.cc kernel/locking/spinlock.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
vorix_host_test(tick_broadcast_test TESTS tick_broadcast_test.cc KERNEL ${tick_layer})
vorix_host_test(tick_oneshot_test TESTS tick_oneshot_test.cc KERNEL ${tick_layer})
vorix_host_test(tick_broadcast_restart_test TESTS tick_broadcast_restart_test.cc KERNEL ${tick_layer})
# High-resolution mode: the switch, the staggered tick timers, jiffies
# catch-up and expiry-driven reprogramming over a fake one-shot device.
vorix_host_test(hrtimer_hres_test TESTS hrtimer_hres_test.cc
  KERNEL kernel/time/hrtimer.cc kernel/time/tick-sched.cc kernel/time/time.cc kernel/locking/spinlock.cc lib/rbtree.cc)
# The HPET over a register block in memory whose counter moves while the
# processor spins (cpu_relax is the test's, through VORIX_HOST_MT).
vorix_host_test(hpet_test TESTS hpet_test.cc KERNEL arch/x86/kernel/hpet.cc lib/bcd.cc)
target_compile_definitions(hpet_test PRIVATE VORIX_HOST_MT)
target_compile_definitions(hpet_test_k PRIVATE VORIX_HOST_MT)
# The PIT's port sequences and the timer start-up on line 0.
vorix_host_test(pit_test TESTS pit_test.cc KERNEL arch/x86/kernel/i8253.cc arch/x86/kernel/time_64.cc)
# The wall-time and time-zone calls over a recording timekeeping layer.
vorix_host_test(time_syscalls_test TESTS time_syscalls_test.cc
  KERNEL kernel/time/time_syscalls.cc kernel/time/time.cc)
