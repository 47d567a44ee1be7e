# Random system calls by an unprivileged user (tests/user/fuzz/syscalls.c),
# at one processor and at four, with fixed seeds so that a failure repeats.
# To see the calls of one seed, add fuzz_trace=<seed> to the command line
# (fuzz_seed=, fuzz_seeds= and fuzz_calls= change the run's shape).
# fuzz_skip=<n>,... (and fuzz_skip32= for the 32-bit table) leaves calls
# out while a fault they find is being mended; none is left out now.
vorix_user_program(NAME fuzz-syscalls SOURCES ${VORIX_USER_SRC}/fuzz/syscalls.c ${VORIX_USER_SRC}/fuzz/syscalls32.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -fno-stack-protector)
vorix_test_archive(NAME fuzz-syscalls INIT fuzz-syscalls)
foreach(n 1 4)
  vorix_machine_test(NAME fuzz-syscalls-smp${n} IMAGE vorix ARCHIVE fuzz-syscalls MACHINES q35 ACCELS tcg
    MEMORY 256M SMP ${n} TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
    EXPECT [[^fuzz: end$]]
    REJECT [[^vt: .* FAILED]] [[WARNING: at]] [[general protection fault]] [[Unable to handle kernel]]
    [[INFO: task .* blocked]])
endforeach()
