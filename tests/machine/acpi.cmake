# The firmware's namespace through Vorix's own interpreter: QEMU's devices
# on the ACPI bus, power-off through \_S5, the power button as an event,
# and the DSDT as QEMU provided it.
set(acpi_prompt [[/ # \x1b\x5b6n$]])
set(acpi_list [[for d in /sys/bus/acpi/devices/*\x3b do echo "acpi: ${d##*/} $(cat $d/hid) $(cat $d/path 2>/dev/null) $(cat $d/modalias)"\x3b done\r]])
set(acpi_dsdt [[od -An -tu1 -v /sys/firmware/acpi/tables/DSDT | awk '{for(i=1\x3bi<=NF\x3bi++){s+=$i\x3bn++}} END{print "dsdt:", n, "bytes, sum", s%256}'\x3b od -An -tx1 -v /sys/firmware/acpi/tables/DSDT | sed 's/^/aml:/'\r]])
foreach(m q35 pc)
  if(m STREQUAL "q35")
    set(root PNP0A08)
  else()
    set(root PNP0A03)
  endif()
  vorix_machine_test(NAME acpi-devices-${m} IMAGE vorix MACHINES ${m} ACCELS tcg MEMORY 128M TIMEOUT 240
    CMDLINE "${VORIX_EARLY}"
    EXPECT [[^ACPI: Interpreter enabled$]]
           "^acpi: ${root}:00 ${root} \\\\_SB_\\.PCI0 acpi:${root}:"
           [[^acpi: PNP0501:00 PNP0501 \\_SB_\.PCI0\.[A-Z0-9_.]+ acpi:PNP0501:$]]
           [[^acpi: PNP0303:00 PNP0303 \\_SB_\.PCI0\.[A-Z0-9_.]+ acpi:PNP0303:]]
           [[^acpi: PNP0B00:00 PNP0B00 \\_SB_\.PCI0\.[A-Z0-9_.]+ acpi:PNP0B00:$]]
           [[^acpi: PNP0103:00 PNP0103 \\_SB_\.HPET acpi:PNP0103:$]]
           [[^acpi: VRXCPU:00 VRXCPU \\_SB_\.CPUS\.C000 acpi:VRXCPU:$]]
           [[^acpi: VRXSYBUS:00 VRXSYBUS \\_SB_ acpi:VRXSYBUS:$]]
           [[^acpi: VRXSYSTM:00 VRXSYSTM \\ acpi:VRXSYSTM:$]]
           [[^acpi: VRXPWRBN:00 VRXPWRBN +acpi:VRXPWRBN:$]]
           [[^dsdt: [0-9]+ bytes, sum 0$]]
    REJECT [[ACPI Error]]
    SEND ${acpi_prompt} ${acpi_list} ${acpi_prompt} ${acpi_dsdt} ${acpi_prompt} [[poweroff\r]]
    EXIT_STATUS 0)
endforeach()

# "poweroff" through busybox init ends in soft-off by \_S5: QEMU exits.
vorix_machine_test(NAME acpi-poweroff IMAGE vorix MACHINES q35 pc ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ACPI: \(supports.* S5\)$]] [[^ACPI: Preparing to enter system sleep state S5$]]
  SEND ${acpi_prompt} [[poweroff\r]]
  EXIT_STATUS 0)

# The monitor's system_powerdown is the fixed power button: a reader of
# /proc/acpi/event sees it (the press waits until the reader has the file
# open, as events are queued only then). The reader takes the 36-byte line
# in reads of 10 (three full, one short), and a second opener is refused
# while it has the file.
vorix_machine_test(NAME acpi-powerbutton IMAGE vorix MACHINES q35 pc ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^button/power PWRF 00000080 00000001$]] [[^3\+1 records in$]] [[^second: .*Device or resource busy]]
  SEND ${acpi_prompt} [[dd if=/proc/acpi/event of=/tmp/ev bs=10 count=4 2>/tmp/dd & until ls -l /proc/$!/fd 2>/dev/null | grep -q acpi/event\x3b do sleep 0.1\x3b done\x3b timeout 2 cat /proc/acpi/event 2>&1 | sed 's/^/second: /'\x3b echo reader open\x3b wait $!\x3b cat /tmp/ev /tmp/dd\r]]
       [[^button/power PWRF]] [[poweroff\r]]
  MONITOR [[^reader open]] "system_powerdown"
  EXIT_STATUS 0)

# PCI interrupts go through _PRT and the link devices by default (no legacy
# probe then; pci=routeirq routes every function at once, the driverless
# edu function too); with
# acpi=noirq the MP table routes them.
vorix_machine_test(NAME acpi-irq-routing IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} pci=routeirq" RUN_ARGS -- -device edu
  EXPECT [[^ACPI: Using IOAPIC for interrupt routing$]] [[^PCI: Using ACPI for IRQ routing$]]
         [[^PCI: Routing PCI interrupts for all devices because "pci=routeirq" specified$]]
         [[^pci 0000:00:0[34]\.0: PCI INT A -> Link\[GSI.\] -> GSI [0-9]+ \(level, high\) -> IRQ [0-9]+$]]
         [[^pci 0000:00:1f\.2: PCI INT A -> Link\[GSIA\] -> GSI 16 \(level, high\) -> IRQ 16$]]
  REJECT [[can't find IRQ]] [[no GSI]] [[^PCI: Probing PCI hardware$]]
  SEND ${acpi_prompt} [[poweroff\r]]
  EXIT_STATUS 0)
vorix_machine_test(NAME acpi-noirq IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} acpi=noirq"
  EXPECT [[^pci 0000:00:1f\.2: PCI->APIC IRQ transform: INT A -> IRQ [0-9]+$]] [[^PCI: Probing PCI hardware$]]
  REJECT [[-> GSI]] [[Using ACPI for IRQ routing]]
  SEND ${acpi_prompt} [[poweroff\r]]
  EXIT_STATUS 0)

# The monitor's system_powerdown seen by the interrupt counters under
# /sys/firmware/acpi/interrupts and by a listener of the acpi_event
# netlink family (tests/user/acpi).
vorix_user_program(NAME acpi-listen SOURCES ${VORIX_USER_SRC}/acpi/listen.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME acpi-events BUSYBOX PROGRAMS acpi-listen SCRIPTS ${VORIX_USER_SRC}/acpi/events.sh=/init)
foreach(m q35 pc)
  if(m STREQUAL "q35")
    set(gpes "gpe00 .*gpe3F ")
  else()
    set(gpes "gpe00 .*gpe0F ")
  endif()
  vorix_machine_test(NAME acpi-events-${m} IMAGE vorix ARCHIVE acpi-events MACHINES ${m} ACCELS tcg MEMORY 128M
    TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
    EXPECT "^events: files error ff_gbl_lock ff_pmtimer ff_pwr_btn ff_rt_clk ff_slp_btn ${gpes}gpe_all sci sci_not $"
           [[^listen: event button/power PWRF 80 1 payload 44 type@36 80 data@40 1$]]
           [[^events: sci counted$]] [[^events: power button counted$]] [[^events: power button enabled$]]
           [[^events: sleep button invalid$]] "^events: set +5\tenabled$" "^events: enable when enabled +0\tenabled$"
           [[^events: power button disabled$]]
           [[^events: power button enabled again$]] [[^events: cleared +0 +0$]] [[^events: invalid event refused$]]
           [[^events: done$]]
    REJECT [[^listen: .*(failed|not found|no family|without)]]
    MONITOR [[^events: ready$]] "system_powerdown"
    EXIT_STATUS 0)
endforeach()

# The glue's boot options take effect before the interpreter loads the
# tables, and its read-only parameter shows the interpreter's revision.
vorix_machine_test(NAME acpi-boot-options IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} acpi_osi= acpi_serialize acpi_wake_gpes_always_on acpi_os_name=\"Vorix Box\" acpi_enforce_resources=strict"
  EXPECT [[^ACPI: _OSI method disabled$]] [[^ACPI: serialize enabled$]] [[^ACPI: wake GPEs not disabled$]]
         [[^ACPI: Overriding _OS definition to 'Vorix Box'$]] [[^param: 20090903$]] [[^ACPI: \(supports S0 S5\)$]]
         [[^ACPI: Preparing to enter system sleep state S5$]] [[^gts: 0 bfs: 0$]]
         [[^version: +20090903$]] [[^tables: DSDT FACP$]]
  REJECT [[ACPI Error]] [[Unknown kernel command line]]
  SEND ${acpi_prompt} [[echo param: $(cat /sys/module/acpi/parameters/acpica_version)\r]]
       ${acpi_prompt} [[echo gts: $(cat /sys/module/acpi/parameters/gts) bfs: $(cat /sys/module/acpi/parameters/bfs)\r]]
       ${acpi_prompt} [[cat /proc/acpi/info\x3b echo tables: $(head -c 4 /proc/acpi/dsdt) $(head -c 4 /proc/acpi/fadt)\r]]
       ${acpi_prompt} [[poweroff\r]]
  EXIT_STATUS 0)

# PCI functions and the host bridge are bound to their namespace objects:
# firmware_node in the physical device, physical_node back.
set(acpi_fwnodes [[for d in /sys/devices/pci0000:00 /sys/bus/pci/devices/*\x3b do [ -e $d/firmware_node ] && echo "fw: ${d##*/} $(cat $d/firmware_node/path) back $(readlink $d/firmware_node/physical_node | sed 's,.*/,,')"\x3b done\r]])
foreach(m q35 pc)
  if(m STREQUAL "q35")
    set(fw_lpc [=[^fw: 0000:00:1f\.0 \\_SB_\.PCI0\.SF8_ back 0000:00:1f\.0$]=])
  else()
    set(fw_lpc [=[^fw: 0000:00:01\.0 \\_SB_\.PCI0\.S08_ back 0000:00:01\.0$]=])
  endif()
  vorix_machine_test(NAME acpi-firmware-node-${m} IMAGE vorix MACHINES ${m} ACCELS tcg MEMORY 128M TIMEOUT 240
    CMDLINE "${VORIX_EARLY}"
    EXPECT [[^ACPI: bus type pci registered$]] [=[^fw: pci0000:00 \\_SB_\.PCI0 back pci0000:00$]=] "${fw_lpc}"
    REJECT [[Drivers changed 'acpi_handle']] [[acpi_handle' corrupt]]
    SEND ${acpi_prompt} ${acpi_fwnodes} ${acpi_prompt} [[poweroff\r]]
    EXIT_STATUS 0)
endforeach()

# The same hot-plug run without pciehp.pciehp_force: with the firmware's
# own PCI hot-plug off, the host bridge's _OSC grants native hot-plug
# control and pciehp takes the slot (the other cues as in pcie.cmake).
set(acpi_pcie_rp -device pcie-root-port,id=rp1,chassis=1,slot=1 -global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off)
vorix_machine_test(NAME acpi-pcie-hotplug-osc IMAGE vorix-test ARCHIVE pcie-hotplug MACHINES q35 ACCELS tcg
  TIMEOUT 300 CMDLINE "${VORIX_EARLY} ktest=pcie_hotplug_driver loglevel=8 pciehp.pciehp_debug=1 pci_hotplug.debug=1"
  RUN_ARGS -- ${acpi_pcie_rp}
  EXPECT [[^ktest: pcie_hotplug_driver ok$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: service driver pciehp loaded$]]
         [[^aer 0000:00:0[0-9a-f].0:pcie02: service driver aer loaded$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: Button pressed on Slot\(1\)$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: PCI slot #1 - powering on due to button press.$]]
         [[^edu-hp 0000:01:00.0: bound, device answers \(probe 1\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0: AER: Uncorrected \(Non-Fatal\) error received: id=00[0-9a-f]+$]]
         [[^pcieport 0000:00:0[0-9a-f].0: PCIE Bus Error: severity=Uncorrected \(Non-Fatal\), type=Transaction Layer, id=00[0-9a-f]+\(Receiver ID\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0:    \[12\] Poisoned TLP +\(First\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0: broadcast error_detected message$]]
         [[^edu-hp 0000:01:00.0: error detected, channel state 1 \(1\)$]]
         [[^edu-hp 0000:01:00.0: registers answer after the error \(1\)$]]
         [[^edu-hp 0000:01:00.0: resumed, error state 1 \(1\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0: AER driver successfully recovered$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: PCI slot #1 - powering off due to button press.$]]
         [[^edu-hp 0000:01:00.0: removed \(remove 1\)$]]
         [[^edu-hp 0000:01:00.0: removed \(remove 3\)$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: Slot 1 is already in powering on state$|^pciehp 0000:00:0[0-9a-f].0:pcie04: Already disabled on slot 1$]]
         [[^aer 0000:00:0[0-9a-f].0:pcie02: unloading service driver aer$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: unloading service driver pciehp$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[Bypassing BIOS check]] [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[WARNING: at]]
  MONITOR [[^vt-pcie: plug now]] [[device_add edu\,bus=rp1\,id=hp1]]
          [[^vt-pcie: inject now]] "pcie_aer_inject_error rp1 POISON_TLP"
          [[^edu-hp 0000:01:00.0: resumed, error state 1 \(1\)$]] "device_del hp1"
          [[^vt-pcie: plug-busy now]] [[device_add edu\,bus=rp1\,id=hp2]]
          [[^vt-pcie: unplug-busy now]] "device_del hp2"
          [[^vt-pcie: plug-last now]] [[device_add edu\,bus=rp1\,id=hp3]]
          [[^vt-pcie: storm now]] "pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP")


# The pc machine's LNKA-D links: the edu device's pin is routed through one,
# programmed with _SRS to the IRQ the penalties choose; re-reading _CRS
# gives the same IRQ (no "BIOS reported" line), and that IRQ is the
# device's.
vorix_machine_test(NAME acpi-links-pc IMAGE vorix-test ARCHIVE pci-user MACHINES pc ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu
  EXPECT [[^ACPI: PCI Interrupt Link \[LNKA\] \(IRQs 5 \*?10 \*?11\)$]]
         [[^ACPI: PCI Interrupt Link \[LNK[A-D]\] enabled at IRQ 1[01]$]]
         [[^pci 0000:00:0[34]\.0: PCI INT A -> Link\[LNK[A-D]\] -> GSI 1[01] \(level, high\) -> IRQ 1[01]$]]
         [[^ktest: pci_edu_msi_dma ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[BIOS reported IRQ]] [[Unable to set IRQ]] [[no GSI]] [[^vt: .* FAILED]] [[ktest: .* FAILED]])

# PCI hot-plug on the pc machine is the firmware's: device_add raises GPE 1,
# its \_GPE._E01 method runs and notifies the slot, and the counter moves.
vorix_machine_test(NAME acpi-gpe-hotplug-pc IMAGE vorix MACHINES pc ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^gpe: +0\tenabled$]] [[^gpe: +[1-9][0-9]*\tenabled$]] [=[^all: +[1-9]]=]
  REJECT [[ACPI Exception]] [[No handler or method for GPE]]
  SEND ${acpi_prompt} [[echo gpe: "$(cat /sys/firmware/acpi/interrupts/gpe01)"\r]]
       ${acpi_prompt} [[echo plug now\x3b sleep 3\x3b echo gpe: "$(cat /sys/firmware/acpi/interrupts/gpe01)"\x3b echo all: $(cat /sys/firmware/acpi/interrupts/gpe_all)\r]]
       ${acpi_prompt} [[poweroff\r]]
  MONITOR [[^plug now$]] "device_add edu"
  EXIT_STATUS 0)

# Power resources, wake-up preparation and a dock over the test's own
# definition block (tests/kernel/acpi_power_ktest.cc): the emulator's
# tables have none of them.
set(acpi_power_cases acpi_start_up_owns_power_management_and_the_sci_line,acpi_power_resources_are_shared_and_ordered,acpi_wake_devices_are_prepared_and_released,acpi_dock_docks_and_undocks_through_notify,acpi_handles_lead_to_pci_functions,acpi_wake_gpes_are_armed_for_the_sleep_state,acpi_hot_removal_trims_the_subtree_and_ejects,acpi_ec_device_is_parsed_and_a_dead_controller_times_out,acpi_pci_function_power_goes_through_the_firmware,acpi_bound_device_takes_the_wake_up_data,acpi_scan_sets_ids_presence_and_power_state,acpi_global_lock_nests_for_its_holder_and_times_out_for_others,acpi_timer_counts_hundreds_of_nanoseconds)
foreach(m q35 pc)
  vorix_machine_test(NAME acpi-power-ktest-${m} IMAGE vorix-test MACHINES ${m} ACCELS tcg MEMORY 192M TIMEOUT 240
    CMDLINE "${VORIX_EARLY} ktest=${acpi_power_cases}"
    EXPECT [[^ktest: acpi_start_up_owns_power_management_and_the_sci_line ok$]]
           [[^ktest: acpi_power_resources_are_shared_and_ordered ok$]]
           [[^ktest: acpi_wake_devices_are_prepared_and_released ok$]]
           [[^ktest: acpi_dock_docks_and_undocks_through_notify ok$]] [[^ktest: acpi_handles_lead_to_pci_functions ok$]]
           [[^ktest: acpi_wake_gpes_are_armed_for_the_sleep_state ok$]]
           [[^ktest: acpi_hot_removal_trims_the_subtree_and_ejects ok$]]
           [[^ktest: acpi_ec_device_is_parsed_and_a_dead_controller_times_out ok$]]
           [[^ktest: acpi_pci_function_power_goes_through_the_firmware ok$]]
           [[^pci [0-9a-f:.]+: power state changed by ACPI to D3$]] [[^pci [0-9a-f:.]+: power state changed by ACPI to D0$]]
           [[^ktest: acpi_bound_device_takes_the_wake_up_data ok$]]
           [[^ktest: acpi_scan_sets_ids_presence_and_power_state ok$]]
           [[^ktest: acpi_global_lock_nests_for_its_holder_and_times_out_for_others ok$]]
           [[^ktest: acpi_timer_counts_hundreds_of_nanoseconds ok$]]
           [[^ACPI: EC: GPE = 0xf, I/O: command/status = 0xf66, data = 0xf62$]]
           [[^ACPI: EC: input buffer is not empty, aborting transaction$]]
           [[^ACPI: Power Resource \[KPR0\] \(off\)$]]
           [[^ACPI: ACPI Dock Station Driver: 1 docks/bays found$]]
           [[^ACPI: \\KDCK - docking$]] [[^ACPI: \\KDCK - undocking$]]
    REJECT [[ktest: .* FAILED]])
endforeach()

# The firmware's own PCI hot-plug of a root port's slot (QEMU's default on
# q35): the slot is ejectable, and the firmware gives no settings and keeps
# control (tests/kernel/acpi_pcihp_ktest.cc).
vorix_machine_test(NAME acpi-pcihp-firmware IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=acpi_pcihp_firmware_services"
  RUN_ARGS -- -device pcie-root-port,id=rp1,chassis=1,slot=1
  EXPECT [[^ktest: acpi_pcihp_firmware_services ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# Without the IO-APIC the SCI goes through the 8259A pair, level-triggered.
vorix_machine_test(NAME acpi-pic-ktest IMAGE vorix-test MACHINES pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} noapic ktest=acpi_start_up_owns_power_management_and_the_sci_line"
  EXPECT [[^ktest: acpi_start_up_owns_power_management_and_the_sci_line ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[ktest: .* skipped]])

# The fixed power button is an input device with the power key: evtest on
# its node sees a press and a release for the monitor's system_powerdown.
vorix_debian_archive(NAME acpi-evtest PACKAGES evtest PROGRAMS /usr/bin/evtest
  LINES "file /bin/acpi-button ${VORIX_USER_SRC}/acpi/button-evtest.sh 0755")
vorix_machine_test(NAME acpi-button-input IMAGE vorix ARCHIVE acpi-evtest MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY}"
  SEND ${acpi_prompt} [[/bin/acpi-button\r]]
  MONITOR [[^button: press now]] "system_powerdown"
  EXPECT [[^input: Power Button as /class/input/input[0-9]+$]]
         [[^evtest: Input device name: "Power Button"$]]
         [[^evtest: Input device ID: bus 0x19 vendor 0x0 product 0x1 version 0x0$]]
         [[^evtest: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 116 \(KEY_POWER\), value 1$]]
         [[^evtest: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 116 \(KEY_POWER\), value 0$]]
         [[^button: done$]]
  REJECT [[^button: no event device]])

# Tables QEMU adds: an SSDT whose top-level code loads the OEM1 table from
# the root table list with LoadTable (its device joins the ACPI bus), and a
# second SSDT, so that the table files are SSDT1 and SSDT2. That SSDT's
# control-method power button loads a third SSDT from a buffer with Load
# in its eject method: a load while the system runs, which gets its file
# (SSDT3) in "dynamic". The same method unloads OEM1: its device leaves the
# bus once the interpreter is done.
set(acpi_tables_dir ${CMAKE_CURRENT_BINARY_DIR}/acpi-tables)
set(acpi_table_files ${acpi_tables_dir}/ssdt-loader.aml ${acpi_tables_dir}/oem1.aml ${acpi_tables_dir}/ssdt-plain.aml)
add_custom_command(OUTPUT ${acpi_table_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${acpi_tables_dir}
  COMMAND python3 ${VORIX_USER_SRC}/acpi/mktables.py ${acpi_tables_dir}
  DEPENDS ${VORIX_USER_SRC}/acpi/mktables.py COMMENT "Writing the extra ACPI table bodies" VERBATIM)
add_custom_target(vorix-acpi-tables ALL DEPENDS ${acpi_table_files})
set(acpi_tables_show [[echo tables: $(ls /sys/firmware/acpi/tables) dynamic: $(ls /sys/firmware/acpi/tables/dynamic)\x3b echo dyn0: $(cat /sys/bus/acpi/devices/VRX0001:00/path) $(head -c 4 /sys/firmware/acpi/tables/OEM1)\r]])
set(acpi_eject [[echo 1 > /sys/bus/acpi/devices/PNP0C0C:00/eject\x3b n=0\x3b while [ ! -e /sys/firmware/acpi/tables/dynamic/SSDT3 ] && [ $n -lt 100 ]\x3b do sleep 0.1\x3b n=$((n+1))\x3b done\x3b echo dynamic: $(ls /sys/firmware/acpi/tables/dynamic) $(head -c 23 /sys/firmware/acpi/tables/dynamic/SSDT3 | tail -c 7)\x3b n=0\x3b while [ -e /sys/bus/acpi/devices/VRX0001:00 ] && [ $n -lt 100 ]\x3b do sleep 0.1\x3b n=$((n+1))\x3b done\x3b echo unloaded: $(ls /sys/bus/acpi/devices | grep -c VRX0001)\r]])
vorix_machine_test(NAME acpi-loadtable IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ACPI: OEM1 [0-9a-f]{16} [0-9A-F]{5} \(v01 VORIXK DYNTABLE]]
         [[^tables: APIC DSDT FACP FACS HPET MCFG OEM1 SSDT1 SSDT2 WAET dynamic dynamic:$]]
         [[^dyn0: \\_SB_\.DYN0 OEM1$]]
         [[^dynamic: SSDT3 RUNTIME$]] [[^unloaded: 0$]]
  REJECT [[ACPI Error]] [[Oops]] [[BUG]]
  SEND ${acpi_prompt} ${acpi_tables_show} ${acpi_prompt} ${acpi_eject} ${acpi_prompt} [[poweroff\r]]
  EXIT_STATUS 0
  RUN_ARGS -- -acpitable sig=SSDT,oem_id=VORIXK,oem_table_id=LOADER,data=${acpi_tables_dir}/ssdt-loader.aml
              -acpitable sig=SSDT,oem_id=VORIXK,oem_table_id=PLAIN,data=${acpi_tables_dir}/ssdt-plain.aml
              -acpitable sig=OEM1,oem_id=VORIXK,oem_table_id=DYNTABLE,data=${acpi_tables_dir}/oem1.aml)
