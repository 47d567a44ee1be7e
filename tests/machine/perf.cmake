# Software performance events from a program: counts, read formats,
# ioctls, inheritance, the mapped ring buffer and its records, and the
# refusals of bad input (tests/user/perf/perf_sw.c).
vorix_user_program(NAME perf-sw SOURCES ${VORIX_USER_SRC}/perf/perf_sw.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME perf-sw INIT perf-sw)
vorix_machine_test(NAME perf-sw IMAGE vorix ARCHIVE perf-sw MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 180
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^Performance Events: ]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at ]])
