# Early user space and program execution: the archives the kernel unpacks,
# the first program, its arguments and environment, scripts and exec from
# user space (guest programs in tests/user/exec).

# Damaged external archives end start-up in the unpacker's panic; the
# check pass runs before anything of a compressed piece is unpacked.
set(good_archive ${VORIX_ARCHIVE_DIR}/exec-first.cpio.gz)
set(bad_crc ${VORIX_ARCHIVE_DIR}/damaged-crc.cpio.gz)
set(bad_cut ${VORIX_ARCHIVE_DIR}/damaged-cut.cpio.gz)
add_custom_command(OUTPUT ${bad_crc} ${bad_cut}
  COMMAND ${Python3_EXECUTABLE} -c
    "import sys; d=bytearray(open(sys.argv[1],'rb').read()); c=bytearray(d); c[-8]^=1; open(sys.argv[2],'wb').write(c); open(sys.argv[3],'wb').write(d[:len(d)//2])"
    ${good_archive} ${bad_crc} ${bad_cut}
  DEPENDS ${good_archive} vorix-archive-exec-first VERBATIM)
add_custom_target(vorix-archive-damaged ALL DEPENDS ${bad_crc} ${bad_cut})

vorix_machine_test(NAME archive-wrong-crc IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" INITRD ${bad_crc} NO_DEFAULT_REJECTS
  EXPECT [[^Kernel panic - not syncing: external archive: gzip data CRC mismatch$]]
  REJECT [[^Freeing unused kernel memory]])
vorix_machine_test(NAME archive-truncated IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" INITRD ${bad_cut} NO_DEFAULT_REJECTS
  EXPECT [[^Kernel panic - not syncing: external archive: read error$]])

# rdinit= naming a program the archive lacks: the root must be mounted,
# and with no block device start-up ends in the root-mount panic (the
# block file systems cannot open the missing device).
vorix_machine_test(NAME root-mount-without-disks IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} rdinit=/nonexistent" NO_DEFAULT_REJECTS
  EXPECT [[^VFS: Cannot open root device "<NULL>" or unknown-block\(0,0\)$]]
         [[^Please append a correct "root=" boot option. here are the available partitions:$]]
         [[^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\)$]]
  REJECT [[^Freeing unused kernel memory]])

vorix_user_program(NAME exec-first SOURCES ${VORIX_USER_SRC}/exec/first.c)
vorix_user_program(NAME exec-args SOURCES ${VORIX_USER_SRC}/exec/args.c)
vorix_user_program(NAME exec-tiny SOURCES ${VORIX_USER_SRC}/exec/tiny.c FREESTANDING)
vorix_user_program(NAME exec-argmax SOURCES ${VORIX_USER_SRC}/exec/argmax.c)
vorix_user_program(NAME exec-vdso SOURCES ${VORIX_USER_SRC}/exec/vdso.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_user_program(NAME exec-misc SOURCES ${VORIX_USER_SRC}/exec/misc.c)
vorix_user_program(NAME exec-threads SOURCES ${VORIX_USER_SRC}/exec/threads.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_user_program(NAME exec-elfload SOURCES ${VORIX_USER_SRC}/exec/elfload.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME exec-first INIT exec-first PROGRAMS exec-args exec-tiny exec-argmax exec-vdso
  exec-misc exec-threads exec-elfload
  SCRIPTS ${VORIX_USER_SRC}/exec/script.sh=/bin/script ${VORIX_USER_SRC}/exec/noint.sh=/bin/noint)

# User programs: the first program and what it was started with, exec
# from user space, scripts, and busybox's shell.
set(vt_end [[^vt: end [0-9]+ passed, 0 failed$]])
set(vt_fail [[^vt: .* FAILED]])
# The first program: descriptors 0-2 on the console, HOME=/ and the
# auxiliary vector; then it execs another program with arguments.
vorix_machine_test(NAME exec-rdinit IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: argc=1 argv0=/init$]] ${vt_end} REJECT ${vt_fail})
vorix_machine_test(NAME exec-chain IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/init exec /bin/exec-args one two"
  EXPECT [[^vt: arg\[0\]=</bin/exec-args>$]] [[^vt: arg\[2\]=<two>$]] [[^vt: env=<FROM=first>$]]
         ${vt_end} REJECT ${vt_fail})
# rdinit= names another first program.
vorix_machine_test(NAME exec-rdinit-other IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/bin/exec-tiny" EXPECT [[^vt: freestanding_start ok$]] ${vt_end})
# "#!" with an argument: interpreter, its argument, the script, the rest.
vorix_machine_test(NAME exec-script IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/bin/script extra"
  EXPECT [[^vt: arg\[0\]=</bin/exec-args>$]] [[^vt: arg\[1\]=<-a -b>$]]
         [[^vt: arg\[2\]=</bin/script>$]] [[^vt: arg\[3\]=<extra>$]] ${vt_end})
# A script whose interpreter is missing fails to execute; the init=
# program is tried next.
vorix_machine_test(NAME exec-missing-interpreter IMAGE vorix ARCHIVE exec-first ACCELS tcg
  MEMORY 128M CMDLINE "${VORIX_EARLY} rdinit=/bin/noint init=/bin/exec-tiny"
  EXPECT [[^Failed to execute /bin/noint$]] [[^vt: freestanding_start ok$]] ${vt_end})
# Argument limits: E2BIG for a string or a total over the limits, totals
# within them accepted, the longest string accepted.
vorix_machine_test(NAME exec-arg-limits IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/bin/exec-argmax"
  EXPECT [[^vt: string_over_limit ok$]] [[^vt: total_over_stack_quarter ok$]]
         [[^vt: total_under_stack_quarter ok$]] [[^vt: small_stack_limit_allows_128k ok$]]
         [[^vt: unreadable_string ok$]] [[^vt: longest_string_accepted ok$]] ${vt_end}
  REJECT ${vt_fail})
# Time and CPU queries through the vsyscall page and the vDSO, against
# the system calls; vdso=0 leaves programs without a vDSO.
vorix_machine_test(NAME exec-vdso IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/bin/exec-vdso"
  EXPECT [[^vt: vdso_clock_monotonic ok$]] [[^vt: vsyscall_getcpu_cached ok$]] [[^vt: vsyscall_getcpu_cache_tick ok$]] ${vt_end}
  REJECT ${vt_fail})
# With the HPET as the clock the readers go through its user mapping.
vorix_machine_test(NAME exec-vdso-hpet IMAGE vorix ARCHIVE exec-first MACHINES q35 ACCELS tcg
  MEMORY 128M CMDLINE "${VORIX_EARLY} clocksource=hpet rdinit=/bin/exec-vdso"
  EXPECT [[^Switching to clocksource hpet$]] [[^vt: vdso_clock_realtime ok$]] ${vt_end}
  REJECT ${vt_fail})
vorix_machine_test(NAME exec-vdso-off IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} vdso=0 rdinit=/bin/exec-vdso off"
  EXPECT [[^vt: vdso_absent ok$]] [[^vt: vsyscall_time ok$]] ${vt_end} REJECT ${vt_fail})
# Rules of the miscellaneous formats registered, used, switched and removed.
# Two processors, so that the module loader's affinity shows.
vorix_machine_test(NAME exec-misc IMAGE vorix ARCHIVE exec-first ACCELS tcg SMP 2 MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/bin/exec-misc"
  EXPECT [[^vt: exec_with_descriptor ok$]] [[^vt: exec_with_program_credentials ok$]]
         [[^vt: removed_rules_no_longer_run ok$]] [[^vt: module_loader_on_every_processor ok$]] ${vt_end}
  REJECT ${vt_fail})
# ELF programs made on the spot: the stack marking and read-implies-exec,
# an interpreter that is not ELF, a position-independent program's base,
# the segment bases a new image starts with; what a new image keeps of
# its caller (the LDT) and what it starts afresh (its resident-set peak),
# a null argument vector, the command name, nested scripts; the files
# exec refuses.
vorix_machine_test(NAME exec-elfload IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/bin/exec-elfload"
  EXPECT [[^vt: non_elf_interpreter_is_elibbad ok$]] [[^vt: pie_at_fixed_base_without_randomisation ok$]]
         [[^vt: exec_clears_fs_gs_bases ok$]] [[^vt: exec_keeps_ldt ok$]] [[^vt: exec_starts_own_rss_peak ok$]]
         [[^vt: script_chain_of_6_refused ok$]] [[^vt: running_program_refuses_writer ok$]] ${vt_end}
  REJECT ${vt_fail})
# exec from the leader and from another thread of a threaded process; a
# threaded process still gains a set-user-id program's identity; the
# exec's open is reported to file notification; a program the caller may
# not read leaves the caller's performance counters behind.
vorix_machine_test(NAME exec-threads IMAGE vorix ARCHIVE exec-first ACCELS tcg MEMORY 128M
  CMDLINE "${VORIX_EARLY} rdinit=/bin/exec-threads"
  EXPECT [[^vt: exec_from_other_thread ok$]] [[^vt: setuid_exec_with_thread ok$]]
         [[^vt: exec_open_notified ok$]] [[^vt: counter_dropped_by_unreadable_exec ok$]]
         ${vt_end} REJECT ${vt_fail})
# The default archive: busybox's shell runs commands and restarts.
vorix_test_archive(NAME shell-commands BUSYBOX
  SCRIPTS ${VORIX_USER_SRC}/exec/shell_init.sh=/init)
vorix_machine_test(NAME shell-commands IMAGE vorix ARCHIVE shell-commands ACCELS tcg
  MEMORY 128M CMDLINE "${VORIX_EARLY}" EXPECT [[^shell: hello from busybox$]]
  [[^shell: ran /bin/true$]] [[^shell: through a pipe$]] [[^shell: busybox is executable$]]
  [[^shell: ls / lists bin$]]
  [[^shell: done$]] [[^Restarting system\.$]])

# The system-call entry benchmark's boot (bench/run).
vorix_user_program(NAME bench-syscall SOURCES ${VORIX_USER_SRC}/bench/syscall_bench.c FREESTANDING)
vorix_test_archive(NAME bench-syscall INIT bench-syscall)

# Long argument lists through execve while another process keeps memory
# short and swapping (tests/user/exec/argpressure.c): the new program
# checks every string, across page boundaries, on two processors.
vorix_user_program(NAME exec-argpressure SOURCES ${VORIX_USER_SRC}/exec/argpressure.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME exec-argpressure INIT exec-argpressure)
vorix_machine_test(NAME exec-args-pressure-smp2 IMAGE vorix ARCHIVE exec-argpressure MACHINES q35 ACCELS tcg MEMORY 176M
  SMP 2 TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=32768" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^argpressure: ]] [[BUG]] [[Bad page]] [[Out of memory]])
