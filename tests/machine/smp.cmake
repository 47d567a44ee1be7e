# Interrupt routing and the other processors. The ISA lines go through the
# IO-APIC on both machines, from the MADT and, with "acpi=off", from the
# MP table; the timer check finds IRQ 0 on pin 2 at once. With "acpi=off"
# no HPET takes line 8, so the RTC interrupt is checked too.
set(ioapic_from_madt [[^IOAPIC\[0\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23$]])
set(ioapic_from_mptable [[^Intel MultiProcessor Specification v1\.4$]] [[^Processor #0 \(Bootup-CPU\)$]]
  [[^I/O APIC #0 Version 17 at 0xFEC00000\.$]] [[^Processors: 1$]])
foreach(v madt: mptable:acpi=off)
  string(REPLACE ":" ";" parts "${v}")
  list(GET parts 0 source)
  list(GET parts 1 opts)
  set(suffix "")
  if(opts)
    set(suffix "-${source}")
  endif()
  vorix_machine_test(NAME ioapic-routing${suffix} IMAGE vorix-test ACCELS tcg MEMORY 128M
    TIMEOUT 150 CMDLINE "${VORIX_EARLY} ${opts} apic=verbose ktest=ioapic_routes_isa_lines"
    EXPECT ${ioapic_from_${source}} [[^ENABLING IO-APIC IRQs$]]
           [[^\.\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-?[0-9]+ pin2=-?[0-9]+$]]
           [[^ktest: ioapic_routes_isa_lines ok$]] [[^ktest: 1 passed, 0 failed]]
           ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]] [[MP-BIOS bug]] [[IO-APIC \+ timer doesn't work]])
endforeach()

# The other processors: brought up through the trampoline and INIT/STARTUP,
# each then takes the tick, runs threads bound to it, answers cross-
# processor calls to any subset and from all processors at once, drops
# stale kernel translations on a TLB shootdown, holds still under
# stop_machine, runs RCU readers, and allocates and frees per-CPU areas,
# objects and pages alongside the others; the ISA lines stay routed.
# Two and four processors on both machines, eight on one; four through
# the MP table ("acpi=off", one processor per socket, since the firmware
# lists only the first processor of each package there); two with a
# dummy local APIC timer, ticking by broadcast from the global timer
# (the state a failed APIC timer check also leaves: each processor
# calibrates its delay loop against that tick before it calls in).
# "no_timer_check": on a loaded host the emulated PIT can miss the timer
# check's 10 ms window and the timer then goes through the 8259A; these
# cases are about the processors (ioapic_routes_isa_lines still sees
# IRQ 0 arrive on its pin), the ioapic-routing cases about the check.
set(smp_ktests smp_every_processor_works smp_cross_calls_reach_exactly_their_targets
    smp_tlb_shootdown_drops_stale_kernel_mappings smp_stop_machine_holds_every_processor
    smp_stop_machine_runs_on_every_processor_of_its_mask
    smp_rcu_readers_on_every_processor smp_percpu_allocators_from_every_processor
    ioapic_routes_isa_lines)
list(LENGTH smp_ktests smp_nktests)
string(REPLACE ";" "," smp_ktest_arg "${smp_ktests}")
# name : processors : machines : extra command line : QEMU's -smp
foreach(v smp2:2:q35@pc:: smp4:4:q35@pc:: smp8:8:q35::
          smp4-mptable:4:q35@pc:acpi=off:4,sockets=4 smp2-noapictimer:2:q35:noapictimer:)
  string(REPLACE ":" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 n)
  list(GET parts 2 machines)
  list(GET parts 3 opts)
  list(GET parts 4 topology)
  string(REPLACE "@" ";" machines "${machines}")
  set(extra_expect)
  set(run_args)
  if(topology)
    set(run_args -- -smp ${topology})
  endif()
  if(opts STREQUAL "acpi=off")
    math(EXPR last "${n} - 1")
    set(extra_expect [[^Intel MultiProcessor Specification v1\.4$]] "^Processor #${last}$"
                     "^Processors: ${n}$")
  elseif(opts STREQUAL "noapictimer")
    set(extra_expect [[^Disabling APIC timer$]])
  endif()
  set(timeout 200)
  if(n GREATER 4)
    set(timeout 300)
  endif()
  vorix_machine_test(NAME ${name} IMAGE vorix-test MACHINES ${machines} ACCELS tcg MEMORY 128M
    SMP ${n} TIMEOUT ${timeout} CMDLINE "${VORIX_EARLY} ${opts} no_timer_check ktest=${smp_ktest_arg}"
    EXPECT "^SMP: Allowing ${n} CPUs, 0 hotplug CPUs$" "^Brought up ${n} CPUs$" ${extra_expect}
           "^ktest: ${smp_nktests} passed, 0 failed, 0 skipped" ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]] [[Not responding]] [[Stuck \?\?]]
    RUN_ARGS ${run_args})
endforeach()

# The controller dumps with "apic=debug" (their detail lines are debug
# level, hence loglevel=8): the 8259A registers, each processor's local
# APIC, the IO-APIC's registers and redirection table with the timer on
# pin 2 (aimed at both processors once both are up), and the IRQ-to-pin
# lists; and the IO-APIC's system device saving
# and restoring its pins.
vorix_machine_test(NAME ioapic-dump IMAGE vorix-test MACHINES q35 pc ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 150 CMDLINE "${VORIX_EARLY} apic=debug loglevel=8 ktest=ioapic_sysdev_saves_and_restores_every_pin"
  EXPECT [[^printing PIC contents$]] [[^\.\.\. PIC  IMR: [0-9a-f]{4}$]] [[^\.\.\. PIC ELCR: [0-9a-f]{4}$]]
         [[^printing local APIC contents on CPU#0/0:$]] [[^printing local APIC contents on CPU#1/1:$]]
         [[^\.\.\. APIC LVT0: [0-9a-f]{8}$]] [[^testing the IO APIC\.+$]] [[^IO APIC #0\.+$]]
         [[^\.\.\.\. register #01: 00170020$]] [[^ NR Dst Mask Trig IRR Pol Stat Dmod Deli Vect: +$]]
         [[^ 02 003 0    0    0   0   0    [01]    [01]    30$]] [[^IRQ to pin mappings:$]]
         [[^IRQ0 -> 0:2$]] [[^\.+ done\.$]]
         [[^ktest: ioapic_sysdev_saves_and_restores_every_pin ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# The MP-table rewrite learns a PCI device's interrupt from its ACPI
# routing (a UHCI controller on the pc machine's link D).
vorix_machine_test(NAME ioapic-mptable-pci IMAGE vorix-test MACHINES pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} update_mptable ktest=mptable_rewrite_learns_pci_interrupts"
  EXPECT [[^ktest: mptable_rewrite_learns_pci_interrupts ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]]
  RUN_ARGS -- -device piix3-usb-uhci)

# The IO-APIC's pin operations on its last, unwired pin, and PCI routing
# queries over records of a bus of their own; the end of a level interrupt
# and a PCI routing request through the same pin.
vorix_machine_test(NAME ioapic-pins IMAGE vorix-test MACHINES q35 pc ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=ioapic_pin_operations,ioapic_level_ack_moves_and_repairs_the_pin,ioapic_pci_routing_programs_a_pin_once"
  EXPECT [[^ktest: ioapic_pin_operations ok$]] [[^ktest: ioapic_level_ack_moves_and_repairs_the_pin ok$]]
         [[^ktest: ioapic_pci_routing_programs_a_pin_once ok$]] [[^ktest: 3 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]])

# A kernel thread stopped while it exits on its own on another processor:
# the stop answers the thread's code and nothing faults.
vorix_machine_test(NAME kthread-stop-exit-race IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ktest=kthread_stop_races_the_thread_exiting_on_its_own"
  EXPECT [[^ktest: kthread_stop_races_the_thread_exiting_on_its_own ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]] [[BUG]])
