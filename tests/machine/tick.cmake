# The tick on several processors. QEMU's default processor model has no
# always-running APIC timer, so its APIC timers stop in deep idle and the
# HPET stands by as one-shot broadcast device.
# - tests/user/tick: every processor switches to high resolution (1 ns, its
#   APIC timer one-shot under hrtimer_interrupt); sleeps and timers on each
#   processor are never early and run in expiry order. With "nolapic_timer"
#   the APIC timers are placeholders: every processor stays periodic and the
#   broadcast device ticks for all of them.
# - ktest tick_broadcast_wakes_deep_idle: each processor plays deep idle
#   (broadcast enter, its timer off, halt) and is woken by the broadcast
#   device with its events run; with the always-running timer ("+arat")
#   no processor needs that and the test says so.
vorix_user_program(NAME tick-check SOURCES ${VORIX_USER_SRC}/tick/tick.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME tick-check INIT tick-check)
set(tick_end [[^vt: end [0-9]+ passed, 0 failed$]])
foreach(v 2:q35 4:pc)
  string(REPLACE ":" ";" parts "${v}")
  list(GET parts 0 n)
  list(GET parts 1 m)
  math(EXPR last "${n} - 1")
  vorix_machine_test(NAME tick-hres-smp${n} IMAGE vorix ARCHIVE tick-check MACHINES ${m} ACCELS tcg
    MEMORY 128M SMP ${n} TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
    EXPECT "^Brought up ${n} CPUs$" [[^vt: every_processor_in_high_resolution ok$]]
           [[^vt: broadcast_device_stands_by_one_shot ok$]] [[^vt: monotonic_resolution_is_1ns ok$]]
           "^vt: sleeps_never_early_on_cpu${last} ok$" "^vt: timers_in_expiry_order_on_cpu${last} ok$" ${tick_end}
    REJECT [[^vt: .* FAILED]] [[Could not switch to high resolution]] [[could not switch to one-shot]])
  vorix_machine_test(NAME tick-deep-idle-smp${n} IMAGE vorix-test MACHINES ${m} ACCELS tcg MEMORY 128M
    SMP ${n} TIMEOUT 200 CMDLINE "${VORIX_EARLY} ktest=tick_broadcast_wakes_deep_idle"
    EXPECT "^tick: cpu ${last}: 40 deep-idle rounds: 40 watched, 40 shut down, [1-9][0-9]* woken"
           [[^ktest: tick_broadcast_wakes_deep_idle ok$]] [[^ktest: 1 passed, 0 failed]]
    REJECT [[ktest: .* FAILED]])
endforeach()
vorix_machine_test(NAME tick-arat IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ktest=tick_broadcast_wakes_deep_idle"
  EXPECT [[^ktest: tick_broadcast_wakes_deep_idle skipped \(no processor needs the broadcast device in deep idle\)$]]
  REJECT [[ktest: .* FAILED]] RUN_ARGS --cpu qemu64,+arat)
vorix_machine_test(NAME tick-broadcast-periodic IMAGE vorix ARCHIVE tick-check MACHINES q35 pc ACCELS tcg
  MEMORY 128M SMP 2 TIMEOUT 240 CMDLINE "${VORIX_EARLY} nolapic_timer"
  EXPECT [[^Disabling APIC timer$]] [[^Brought up 2 CPUs$]] [[^vt: placeholder_devices_stay_periodic ok$]]
         [[^vt: broadcast_device_serves_every_processor ok$]] [[^vt: every_processor_still_ticks ok$]] ${tick_end}
  REJECT [[^vt: .* FAILED]])
# A timer whose callback runs on the other processor: started again it stays
# there, and a cancel waits for the softirq thread or the interrupt.
vorix_machine_test(NAME hrtimer-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ} ktest=hrtimer_callback_on_another_processor"
  EXPECT [[^ktest: hrtimer_callback_on_another_processor ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]])
# "highres=off": the processor stays at tick resolution and says so.
vorix_machine_test(NAME hrtimer-highres-off IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 200
  CMDLINE "${VORIX_EARLY} highres=off ktest=hrtimer_resolution_follows_the_highres_option"
  EXPECT [[^ktest: hrtimer_resolution_follows_the_highres_option ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]])
