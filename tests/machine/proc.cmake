# Processes from a user program (tests/user/proc): fork, exit and every
# wait variant, orphans, id changes and refusals, scheduling policies.
vorix_user_program(NAME proc-proc SOURCES ${VORIX_USER_SRC}/proc/proc.c)
vorix_test_archive(NAME proc-proc INIT proc-proc)
vorix_machine_test(NAME proc-user IMAGE vorix ARCHIVE proc-proc MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
