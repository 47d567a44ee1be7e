# The process tracer from user programs (tests/user/trace): stops, memory
# and registers, system-call stops, events, permissions and tracer exit.
vorix_user_program(NAME trace-tracer SOURCES ${VORIX_USER_SRC}/trace/tracer.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME trace-tracer INIT trace-tracer)

vorix_machine_test(NAME trace-ptrace IMAGE vorix ARCHIVE trace-tracer MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
