# Processor hot-plug: four processors, one taken offline and back at a
# time, on both machines. From user space (tests/user/hotplug) through the
# sysfs "online" files with busy processes running; from inside
# (tests/kernel/hotplug_ktest.cc) the events, refusals, the hot-plug lock
# and the allowed-set changes the migration threads make. "lpj=" spares
# each returning processor its delay-loop calibration: on a loaded host
# that alone can outlast the boot processor's 5 s wait for the call-in
# (the late processor is then parked and cpu_up fails with -EIO).
set(hotplug_cmdline "${VORIX_EARLY} ${VORIX_PRESET_LPJ}")
vorix_user_program(NAME hotplug SOURCES ${VORIX_USER_SRC}/hotplug/hotplug.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME hotplug INIT hotplug)
vorix_machine_test(NAME hotplug IMAGE vorix ARCHIVE hotplug ACCELS tcg SMP 4 MEMORY 128M TIMEOUT 300
  CMDLINE "${hotplug_cmdline}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^CPU 2 is now offline$]]
         [[process [0-9]+ \(.*\) no longer affine to cpu2]]
  REJECT [[^vt: .* FAILED]] [[didn't die]])
vorix_machine_test(NAME hotplug-ktest IMAGE vorix-test ACCELS tcg SMP 4 MEMORY 128M TIMEOUT 300
  CMDLINE "${hotplug_cmdline} ktest=processor_hotplug"
  EXPECT [[^ktest: processor_hotplug ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[didn't die]])
