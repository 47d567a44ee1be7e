# The system-wide profiler from a program: its file system, the control
# files and their refusals, and a run with the timer source whose event
# stream names the program (tests/user/oprofile/oprofilefs.c).
vorix_user_program(NAME oprofilefs SOURCES ${VORIX_USER_SRC}/oprofile/oprofilefs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME oprofilefs INIT oprofilefs)
vorix_machine_test(NAME oprofilefs IMAGE vorix ARCHIVE oprofilefs MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^oprofile: using timer interrupt\.$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at ]])

# Immediate values (tests/kernel/immediate_ktest.cc): flips seen on every
# processor, refused and forgotten sites.
set(imv_ktests imv_flip_changes_path_on_every_cpu imv_refused_and_forgotten_sites imv_flip_under_a_running_site
    imv_profiling_kind_sites)
set(imv_expect)
foreach(t ${imv_ktests})
  list(APPEND imv_expect "^ktest: ${t} ok$")
endforeach()
list(JOIN imv_ktests "," imv_list)
vorix_machine_test(NAME immediate IMAGE vorix-test ACCELS tcg SMP 2 MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=${imv_list}"
  EXPECT ${imv_expect} [[^ktest: 4 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]] [[Invalid immediate value]])
