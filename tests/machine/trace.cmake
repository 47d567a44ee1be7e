# The process tracer from user programs (tests/user/trace): stops, memory
# and registers, system-call stops, events, permissions and tracer exit.
vorix_user_program(NAME trace-tracer SOURCES ${VORIX_USER_SRC}/trace/tracer.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME trace-tracer INIT trace-tracer)

vorix_machine_test(NAME trace-ptrace IMAGE vorix ARCHIVE trace-tracer MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# With XSAVE, FPU registers a tracer sets reach the task.
vorix_machine_test(NAME trace-ptrace-xsave IMAGE vorix ARCHIVE trace-tracer MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^xsave/xrstor: enabled xstate_bv 0x7, cntxt size 0x340$]] [[^vt: fpregs: program sees them ok$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu max)

# Core dumps: names, limits, the helper pipe; the host checks the plain and
# the gzip core with its own debugger and ELF reader, which names the
# signal that ended it.
vorix_user_program(NAME trace-core SOURCES ${VORIX_USER_SRC}/trace/core.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -O0 -fno-omit-frame-pointer -pthread)
vorix_test_archive(NAME trace-core INIT trace-core)
vorix_machine_image(trace_core_image vorix)
set(name machine.trace-core.q35.tcg.128M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/core_check.py --signal SIGSEGV
          ${CMAKE_BINARY_DIR}/user/trace-core vt_crash_here ${VORIX_RUN_CASE}
          --qemu-run ${VORIX_QEMU_RUN} --timeout 240
          --expect [[^vt: end [0-9]+ passed, 0 failed$]] --reject [[^vt: .* FAILED]]
          --expect [[^Core dump to \|/nonexistent/helper pipe failed$]]
          --expect [[^Process [0-9]+\(init\) has RLIMIT_CORE set to 0$]] --expect [[^Aborting core$]]
          --expect [[^Pid [0-9]+\(init\) over core_pipe_limit$]] --expect [[^Skipping core dump$]]
          -- --image ${trace_core_image} --loader $<TARGET_FILE:loader> --cmdline ${VORIX_EARLY}
          --initrd ${VORIX_ARCHIVE_DIR}/trace-core.cpio.gz --machine q35 --tcg --memory 128M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 270 LABELS machine)

# Debian's strace inside the system.
vorix_debian_archive(NAME debian-strace PACKAGES strace PROGRAMS /usr/bin/strace
  LINES "file /bin/trace-debian ${VORIX_USER_SRC}/trace/debian-strace.sh 0755")
vorix_machine_test(NAME trace-strace IMAGE vorix ARCHIVE debian-strace MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^trace-debian: done$]] [[^trace-debian: write-hi ok$]] [[^trace-debian: child-write ok$]]
         [[^trace-debian: signal-passed ok$]] [[^trace-debian: killed-status ok$]] [[^trace-debian: attached-ran-on ok$]]
  REJECT [[^trace-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/trace-debian\r]])

# A 32-bit tracer through the 32-bit entry and register view.
vorix_ia32_program(trace-tracer32 ${VORIX_USER_SRC}/trace/tracer32.c)
vorix_test_archive(NAME trace-tracer32 INIT trace-tracer32)
vorix_machine_test(NAME trace-ptrace32 IMAGE vorix ARCHIVE trace-tracer32 MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME trace-ptrace32-xsave IMAGE vorix ARCHIVE trace-tracer32 MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^vt: trace32_fpregs_cw_reaches_child ok$]] REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu max)

# A 32-bit tracer single-stepping: the step's trap flag stays hidden.
vorix_ia32_program(trace-step32 ${VORIX_USER_SRC}/trace/step32.c)
vorix_test_archive(NAME trace-step32 INIT trace-step32)
vorix_machine_test(NAME trace-step32 IMAGE vorix ARCHIVE trace-step32 MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Live dumps of running processes.
# The host's readelf and gdb read the core of a three-thread process.
vorix_user_program(NAME trace-livedump SOURCES ${VORIX_USER_SRC}/trace/livedump.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -O0 -fno-omit-frame-pointer -pthread)
vorix_test_archive(NAME trace-livedump INIT trace-livedump)
set(name machine.trace-livedump.q35.tcg.128M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/core_check.py --threads 3
          ${CMAKE_BINARY_DIR}/user/trace-livedump vt_live_spin ${VORIX_RUN_CASE}
          --qemu-run ${VORIX_QEMU_RUN} --timeout 180
          --expect [[^vt: end [0-9]+ passed, 0 failed$]] --reject [[^vt: .* FAILED]]
          -- --image ${trace_core_image} --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY} slub_debug=P"
          --initrd ${VORIX_ARCHIVE_DIR}/trace-livedump.cpio.gz --machine q35 --tcg --memory 128M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 210 LABELS machine)

# Debian's debugger inside the system, on a program of ours.
vorix_user_program(NAME trace-gdb-target SOURCES ${VORIX_USER_SRC}/trace/gdb_target.c FLAGS -O0 -pthread)
# gdb embeds Python, which cannot start without its library.
vorix_debian_archive(NAME debian-gdb PACKAGES gdb PROGRAMS /usr/bin/gdb
  FILES /usr/lib/python3.11 /usr/share/gdb/python
  LINES "file /bin/trace-gdb ${VORIX_USER_SRC}/trace/debian-gdb.sh 0755"
        "file /bin/gdb-target ${VORIX_USER_DIR}/trace-gdb-target 0755")
vorix_machine_test(NAME trace-gdb IMAGE vorix ARCHIVE debian-gdb MACHINES q35 ACCELS tcg
  MEMORY 512M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^trace-gdb: done$]] [[^trace-gdb: breakpoint ok$]] [[^trace-gdb: step ok$]] [[^trace-gdb: exit ok$]]
         [[^trace-gdb: signal-delivered ok$]] [[^trace-gdb: signal-dropped ok$]] [[^trace-gdb: fork-parent-exit ok$]]
         [[^trace-gdb: thread-breakpoint ok$]] [[^trace-gdb: thread-exit ok$]] [[^trace-gdb: attach-detach ok$]]
         [[^trace-gdb: syscall-catch ok$]] [[^trace-gdb: syscall-catch-exit ok$]]
  REJECT [[^trace-gdb: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/trace-gdb\r]])

# Tracer/tracee pairs single-stepping side by side, on one processor and
# on four (tests/user/trace/stepper.c).
vorix_user_program(NAME trace-stepper SOURCES ${VORIX_USER_SRC}/trace/stepper.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME trace-stepper INIT trace-stepper)
foreach(n 1 4)
  vorix_machine_test(NAME trace-stepper-smp${n} IMAGE vorix ARCHIVE trace-stepper MACHINES q35 ACCELS tcg
    MEMORY 128M SMP ${n} TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]])
endforeach()

# rt-tests' ssdd (tracer/tracee pairs single-stepping) and hackbench (Unix
# sockets between groups of tasks), bounded runs from the shell on two
# processors (tests/user/trace/rt-tests.sh).
vorix_debian_archive(NAME debian-rt-tests PACKAGES rt-tests PROGRAMS /usr/bin/ssdd /usr/bin/hackbench
  LINES "file /bin/rt-check ${VORIX_USER_SRC}/trace/rt-tests.sh 0755")
vorix_machine_test(NAME trace-rt-tests IMAGE vorix ARCHIVE debian-rt-tests MACHINES q35 ACCELS tcg
  MEMORY 256M SMP 2 TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^rt: ssdd ok$]] [[^rt: hackbench ok$]] [[^rt: done$]]
  REJECT [[^rt: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/rt-check\r]])

# The 32-bit view's TLS set takes whole records inside the three slots.
vorix_machine_test(NAME trace-tls-regset IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=tls_regset_whole_records_inside_the_slots"
  EXPECT [[^ktest: tls_regset_whole_records_inside_the_slots ok$]] [[^ktest: 1 passed, 0 failed]]
  ${VORIX_STARTUP_END} REJECT [[ktest: .* FAILED]])

# A tracer's FS base write into a 32-bit task is limited by the tracer's
# 3 GB personality bit.
vorix_machine_test(NAME arch-prctl-limit IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=arch_prctl_32bit_limit_from_caller_personality"
  EXPECT [[^ktest: arch_prctl_32bit_limit_from_caller_personality ok$]] [[^ktest: 1 passed, 0 failed]]
  ${VORIX_STARTUP_END} REJECT [[ktest: .* FAILED]])
