# Exceptions, oopses and panics: deliberate kernel faults of the test
# image (tests/kernel/entry_faults.cc, "entry_test=<case>", run at the end
# of trap_init), and the per-processor set-up under several processor
# models. A fatal case must panic and restart: QEMU runs with -no-reboot,
# so the restart ends it.

set(fatal_end [[^Kernel panic - not syncing: Fatal exception$]] [[^Rebooting in 1 seconds\.\.]])
set(oops_parts [[^last sysfs file: ]] [[^CPU 0 $]] [[^Pid: 0, comm: swapper Not tainted ]]
  [[^RIP: 0010:\[<ffffffff[0-9a-f]{8}>\] ]] [[^Process swapper \(pid: 0, threadinfo ]]
  [[^Stack:$]] [[^Call Trace:$]] [[^Code: ([0-9a-f]{2} ){43}<[0-9a-f]{2}> ([0-9a-f]{2} ){20}$]]
  [[^ RSP <ffffffff[0-9a-f]{8}>$]] [[^---\[ end trace [0-9a-f]{16} \]---$]]
  [[^Pid: 0, comm: swapper Tainted:       D    ]])

vorix_machine_test(NAME entry-null-read IMAGE vorix-test MACHINES q35 MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} entry_test=null_read" NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^BUG: unable to handle kernel NULL pointer dereference at \(null\)$]]
         [[^IP: \[<ffffffff[0-9a-f]{8}>\] null_read\+0x[0-9a-f]+/0x[0-9a-f]+$]]
         [[^RIP  \[<ffffffff[0-9a-f]{8}>\] null_read\+0x[0-9a-f]+/0x[0-9a-f]+$]]
         [[^ \[<ffffffff[0-9a-f]{8}>\] start_kernel\+0x[0-9a-f]+/0x[0-9a-f]+$]]
         [[^PGD 0 $]] [[^Oops: 0000 \[#1\] SMP $]]
         [[^CR2: 0000000000000000$]] ${oops_parts} ${fatal_end}
  REJECT [[^Thread overran stack]])

vorix_machine_test(NAME entry-bug IMAGE vorix-test MACHINES q35 MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} entry_test=bug" NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^------------\[ cut here \]------------$]]
         [[^kernel BUG at tests/kernel/entry_faults\.cc:278!$]]
         [[^invalid opcode: 0000 \[#1\] SMP $]] [[^Code: .*<0f> 0b ]] ${oops_parts} ${fatal_end})

# Under this workplace's KVM (a paging-based hypervisor module inside a
# virtual machine) a kernel-mode INT3 ends in an emulation failure of the
# host before the gate is reached; the emulator runs it.
vorix_machine_test(NAME entry-int3 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} entry_test=int3" NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^int3: 0000 \[#1\] SMP $]] ${oops_parts} ${fatal_end})

vorix_machine_test(NAME entry-divide IMAGE vorix-test MACHINES q35 MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} entry_test=divide" NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^divide error: 0000 \[#1\] SMP $]] ${oops_parts} ${fatal_end}
  REJECT [[^entry_test: quotient]])

# The code bytes of the report: about two thirds of them before the faulting
# byte; the number asked for is capped at 8192.
set(oops_no_code ${oops_parts})
list(FILTER oops_no_code EXCLUDE REGEX "^\\^Code: ")
foreach(c "16:10:5" "100000:5504:2687")
  string(REPLACE ":" ";" c "${c}")
  list(GET c 0 n)
  list(GET c 1 before)
  list(GET c 2 after)
  vorix_machine_test(NAME entry-code-bytes-${n} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} code_bytes=${n} entry_test=divide" NO_DEFAULT_REJECTS
    EXIT_STATUS 0 EXPECT [[^divide error: 0000 \[#1\] SMP $]]
    "^Code: ([0-9a-f]{2} ){${before}}<[0-9a-f]{2}> ([0-9a-f]{2} ){${after}}$" ${oops_no_code}
    ${fatal_end})
endforeach()

# Faults with exception-table entries are repaired; a warning goes on.
vorix_machine_test(NAME entry-fixups IMAGE vorix-test MACHINES q35 MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} entry_test=fixups"
  EXPECT [[^entry_test: fix-ups gave -14 and -14$]] ${VORIX_STARTUP_END})

vorix_machine_test(NAME entry-warn IMAGE vorix-test MACHINES q35 MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} entry_test=warn"
  EXPECT [[^------------\[ cut here \]------------$]]
         [[^WARNING: at tests/kernel/entry_faults\.cc:42 ]] [[^Modules linked in:$]]
         [[^Pid: 0, comm: swapper Not tainted ]] [[^---\[ end trace [0-9a-f]{16} \]---$]]
         [[^entry_test: after the warning$]] ${VORIX_STARTUP_END})

# The per-processor set-up (GDT, TSS, IST stacks, system-call MSRs, FPU
# and extended state) on processors with and without XSAVE, checked in the
# processor by the cpu_init_state test.
foreach(cpu qemu64 Nehalem Skylake-Client max)
  vorix_machine_test(NAME cpu-init-${cpu} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=cpu_init_state" RUN_ARGS --cpu ${cpu}
    EXPECT [[^KERNEL supported cpus:$]] [[^  Intel GenuineIntel$]] [[^  AMD AuthenticAMD$]]
           [[^  Centaur CentaurHauls$]] [[^Initializing CPU#0$]]
           [[^ktest: cpu_init_state ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]])
endforeach()

# Lazy FPU switching and the save-area size with and without XSAVE.
set(fpu_ok [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END})
set(xsave_line [[^xsave/xrstor: enabled xstate_bv 0x7, cntxt size 0x340$]])
foreach(t lazy_restore_save_and_fork_copy preload_after_five_using_slices)
  vorix_machine_test(NAME fpu-${t}-Nehalem IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=fpu_${t}" RUN_ARGS --cpu Nehalem
    EXPECT ${fpu_ok} REJECT [[ktest: .* FAILED]] [[^xsave/xrstor: ]])
  vorix_machine_test(NAME fpu-${t}-max IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=fpu_${t}" RUN_ARGS --cpu max
    EXPECT ${xsave_line} ${fpu_ok} REJECT [[ktest: .* FAILED]])
  vorix_machine_test(NAME fpu-${t}-max-noxsave IMAGE vorix-test MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} noxsave ktest=fpu_${t}" RUN_ARGS --cpu max
    EXPECT ${fpu_ok} REJECT [[ktest: .* FAILED]] [[^xsave/xrstor: ]])
endforeach()
