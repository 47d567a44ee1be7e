# The block layer in the kernel: requests through a real queue on a
# test-only null disk over four processors (completion on the submitter's
# group with rq_affinity, elevator switching under load), and the I/O
# priority calls from user space, including another user's refusal.
vorix_machine_test(NAME block-ktest-smp4 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 4 TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=block_completion_follows_rq_affinity,block_elevator_switch_under_load_loses_nothing"
  EXPECT [[^ktest: block_completion_follows_rq_affinity ok$]]
         [[^ktest: block_elevator_switch_under_load_loses_nothing ok$]] [[^ktest: 2 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[completed twice]])

vorix_user_program(NAME block-ioprio SOURCES ${VORIX_USER_SRC}/block/ioprio.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-ioprio INIT block-ioprio)
vorix_machine_test(NAME block-ioprio IMAGE vorix ARCHIVE block-ioprio MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
