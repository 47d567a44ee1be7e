# Hardware interrupts at start-up: the descriptor table, and in the test
# image the PIT on line 0 and the RTC on line 8, shared, through the 8259A
# pair, the cascade and the external-vector entry. The IO-APIC takes the
# ISA lines whenever the firmware describes one (the MADT, or the MP table
# with "acpi=off"), so the 8259A cases boot with "noapic"; the line-8 case
# also without the ACPI tables, whose HPET would take line 8 for its
# legacy replacement timer.
foreach(opts "" "acpi=off" "noapic")
  string(REPLACE "=" "-" suffix "${opts}")
  if(opts)
    set(suffix "-${suffix}")
  endif()
  vorix_machine_test(NAME irq-descriptors${suffix} IMAGE vorix-test ACCELS tcg MEMORY 128M
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} ${opts} ktest=irq_descriptor_table"
    EXPECT [[^NR_IRQS:768$]] [[^ktest: irq_descriptor_table ok$]] [[^ktest: 1 passed, 0 failed]]
           ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]])
endforeach()
foreach(t irq_pit_line0_through_8259A: irq_threaded_handler_runs_in_its_thread:
          irq_trace_leaves_the_interrupt_stack_for_the_interrupted_task:
          irq_idt_gates_for_exceptions_and_vectors:
          irq_rtc_line8_shared_through_the_cascade:acpi=off@noapic)
  string(REPLACE ":" ";" parts "${t}")
  list(GET parts 0 name)
  list(GET parts 1 opts)
  string(REPLACE "@" " " opts "${opts}")
  vorix_machine_test(NAME ${name} IMAGE vorix-test ACCELS tcg MEMORY 128M TIMEOUT 180
    CMDLINE "${VORIX_EARLY} ${opts} ktest=${name}"
    EXPECT [[^NR_IRQS:768$]] "^ktest: ${name} ok$" [[^ktest: 1 passed, 0 failed]]
           ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]])
endforeach()
vorix_machine_test(NAME irq_vectors_nest_on_the_interrupt_stack IMAGE vorix-test ACCELS tcg
  MEMORY 128M TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=irq_vectors_nest_on_the_interrupt_stack"
  EXPECT [[^do_IRQ: 0\.68 No irq handler for vector \(irq -1\)$]]
         [[^ktest: irq_vectors_nest_on_the_interrupt_stack ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
