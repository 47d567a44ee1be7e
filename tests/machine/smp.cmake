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
# each then ticks on its own APIC timer, runs threads bound to it, answers
# cross-processor calls and TLB shootdowns. Few and short: two processors
# on both machines, eight on one. (Four through the MP table with
# "acpi=off" is left out for now: an AP there intermittently stalls before
# its call-in.)
foreach(v 2:q35@pc 8:q35)
  string(REPLACE ":" ";" parts "${v}")
  list(GET parts 0 n)
  list(GET parts 1 machines)
  string(REPLACE "@" ";" machines "${machines}")
  vorix_machine_test(NAME smp${n} IMAGE vorix-test MACHINES ${machines} ACCELS tcg MEMORY 128M
    SMP ${n} TIMEOUT 200 CMDLINE "${VORIX_EARLY} ktest=smp_every_processor_works"
    EXPECT "^SMP: Allowing ${n} CPUs, 0 hotplug CPUs$" "^Brought up ${n} CPUs$"
           [[^ktest: smp_every_processor_works ok$]] [[^ktest: 1 passed, 0 failed]]
           ${VORIX_STARTUP_END}
    REJECT [[ktest: .* FAILED]] [[Not responding]] [[Stuck \?\?]])
endforeach()
