# The system-wide profiler from a program: its file system, the control
# files and their refusals, and a run with the timer source whose event
# stream names the program (tests/user/oprofile/oprofilefs.c).
vorix_user_program(NAME oprofilefs SOURCES ${VORIX_USER_SRC}/oprofile/oprofilefs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME oprofilefs INIT oprofilefs)
vorix_machine_test(NAME oprofilefs IMAGE vorix ARCHIVE oprofilefs MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^oprofile: using timer interrupt\.$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at ]])
