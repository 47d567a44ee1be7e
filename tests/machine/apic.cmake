# The firmware's ACPI tables and the boot processor's local APIC: the table
# list, the MADT entries and what they were turned into, under both
# machine models. "nolapic" leaves the APIC unused: no MADT processing.

set(acpi_table_lines
  [[^ACPI: RSDP [0-9a-f]{16} 000(14|24) \(v0[02] BOCHS \)$]]
  [[^ACPI: RSDT [0-9a-f]{16} [0-9A-F]{5} \(v01 BOCHS  BXPC     00000001 BXPC 00000001\)$]]
  [[^ACPI: FACP [0-9a-f]{16} ]] [[^ACPI: DSDT [0-9a-f]{16} ]] [[^ACPI: FACS [0-9a-f]{16} 00040$]]
  [[^ACPI: APIC [0-9a-f]{16} ]] [[^ACPI: HPET [0-9a-f]{16} ]]
  [[^ACPI: PM-Timer IO Port: 0x608$]])
set(madt_lines
  [[^ACPI: LAPIC \(acpi_id\[0x00\] lapic_id\[0x00\] enabled\)$]]
  [[^ACPI: LAPIC_NMI \(acpi_id\[0xff\] dfl dfl lint\[0x1\]\)$]]
  [[^ACPI: IOAPIC \(id\[0x00\] address\[0xfec00000\] gsi_base\[0\]\)$]]
  [[^ACPI: INT_SRC_OVR \(bus 0 bus_irq 0 global_irq 2 dfl dfl\)$]]
  [[^ACPI: INT_SRC_OVR \(bus 0 bus_irq 9 global_irq 9 high level\)$]]
  [[^Using ACPI \(MADT\) for SMP configuration information$]]
  [[^ACPI: HPET id: 0x8086a201 base: 0xfed00000$]])

vorix_machine_test(NAME acpi-madt IMAGE vorix ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} apic=verbose"
  EXPECT ${acpi_table_lines} ${madt_lines}
         [[^SMP: Allowing 1 CPUs, 0 hotplug CPUs$]]
         [[^mapped APIC to ffffffffff5fc000 \(fee00000\)$]]
         [[^NR_CPUS:8 nr_cpumask_bits:8 nr_cpu_ids:1 nr_node_ids:1$]]
  REJECT [[ACPI Warning]] [[ACPI Error]] [[Invalid BIOS MADT]])

# Two processors: both listed, both possible.
vorix_machine_test(NAME acpi-madt-smp2 IMAGE vorix ACCELS tcg MEMORY 128M TIMEOUT 120 SMP 2
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ACPI: LAPIC \(acpi_id\[0x00\] lapic_id\[0x00\] enabled\)$]]
         [[^ACPI: LAPIC \(acpi_id\[0x01\] lapic_id\[0x01\] enabled\)$]]
         [[^SMP: Allowing 2 CPUs, 0 hotplug CPUs$]]
         [[^NR_CPUS:8 nr_cpumask_bits:8 nr_cpu_ids:2 nr_node_ids:1$]])

# APIC IDs follow the packages: the second processor is the first core of
# package 1 of two 64-core packages, APIC ID 0x40, and starts like any other.
vorix_machine_test(NAME smp-sparse-apicid IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 150
  CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -smp 1,sockets=2,cores=64,maxcpus=128 -device qemu64-x86_64-cpu,socket-id=1,core-id=0,thread-id=0
  EXPECT [[^ACPI: LAPIC \(acpi_id\[0x40\] lapic_id\[0x40\] enabled\)$]] [[^Booting processor 1 APIC 0x40 ]]
         [[^Brought up 2 CPUs$]]
  REJECT [[bad cpu]])

# The MADT is read from the table chosen by "acpi=rsdt" too.
vorix_machine_test(NAME acpi-rsdt IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} acpi=rsdt"
  EXPECT ${madt_lines})

# No ACPI: no table is read and the APIC is mapped at its default address.
vorix_machine_test(NAME acpi-off IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} acpi=off apic=verbose"
  EXPECT [[^SMP: Allowing 1 CPUs, 0 hotplug CPUs$]] [[^mapped APIC to ffffffffff5fc000 \(fee00000\)$]]
  REJECT [[^ACPI: (RSDP|LAPIC|IOAPIC)]] [[^Using ACPI]])

# The MP table is still found (its search does not depend on the APIC), so
# the APIC page is mapped, but the APIC stays off: the processor start-up
# falls back to one processor without it.
vorix_machine_test(NAME nolapic IMAGE vorix ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} nolapic"
  EXPECT [[^ACPI: APIC [0-9a-f]{16} ]] [[^SMP disabled$]] ${VORIX_STARTUP_END}
  REJECT [[^ACPI: LAPIC \(]] [[^Using ACPI]] [[WARNING: at ]])

# The in-kernel APIC checks: identity, the probe, the masked one-shot timer;
# the two drivers' operations and choice, the firmware's global lock word;
# the IPI send sequences.
vorix_machine_test(NAME apic-ktest IMAGE vorix-test ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=lapic,apic_drivers_and_global_lock,apic_ipi_send_sequences"
  EXPECT [[^ktest: lapic ok$]] [[^ktest: apic_drivers_and_global_lock ok$]]
         [[^ktest: apic_ipi_send_sequences ok$]]
  REJECT [[^ktest: .*FAILED]])

# The timer check on a starved emulator: QEMU stopped for 120 ms out of
# every 121 from just before the IO-APIC set-up to the end of the check
# (tests/machine/throttled_qemu_run.py), so that ticks due meanwhile merge.
# The first route must still be taken, and the boot must go on.
vorix_machine_image(starved_timer_image vorix)
set(name machine.timer-check-starved.q35.tcg.128M)
add_test(NAME ${name}
  COMMAND ${VORIX_RUN_CASE} --qemu-run ${CMAKE_CURRENT_SOURCE_DIR}/throttled_qemu_run.py --timeout 200
          --expect [[^\.\.TIMER: vector=]] --expect [[^Freeing unused kernel memory]]
          --reject [[MP-BIOS bug]] --reject [[^\.+ failed]] --reject [[timer doesn't work]]
          -- --image ${starved_timer_image} --loader $<TARGET_FILE:loader> --cmdline ${VORIX_EARLY}
          --machine q35 --tcg --memory 128M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 230 LABELS machine)

# "noapictimer" on one processor: the global timer is the only tick device,
# no dummy APIC timer is registered beside it.
vorix_machine_test(NAME noapictimer-up IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} noapictimer"
  SEND [[/ # \x1b\x5b6n$]] [[echo "lapic devices $(grep -c 'Clock Event Device: lapic' /proc/timer_list)"\r]]
  EXPECT [[^Disabling APIC timer$]] [[^lapic devices 0$]])
