# PCI on QEMU's two machines with its edu device added: every function is
# listed from sysfs with the ids, class, interrupt line and BARs that
# QEMU's own "info pci" shows for the same command line (the expected
# lines below are that list), /proc/bus/pci agrees, and in the test image
# the edu driver takes an MSI and a DMA round trip, then is unbound, bound
# and given a new id through sysfs.
vorix_user_program(NAME pci-user SOURCES ${VORIX_USER_SRC}/pci/pci.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME pci-user INIT pci-user)

set(pci_q35_lines
  [[^pci: 7 functions$]]
  [[^pci: 0000:00:00.0 8086:29c0 sub 1af4:1100 class 060000 irq 0$]]
  [[^pci: 0000:00:01.0 1234:1111 sub 1af4:1100 class 030000 irq 0$]]
  [[^pci: 0000:00:01.0 bar0 mem-pref fd000000-fdffffff$]]
  [[^pci: 0000:00:01.0 bar2 mem feb94000-feb94fff$]]
  [[^pci: 0000:00:02.0 8086:10d3 sub 8086:0000 class 020000 irq 11$]]
  [[^pci: 0000:00:02.0 bar0 mem feb40000-feb5ffff$]]
  [[^pci: 0000:00:02.0 bar1 mem feb60000-feb7ffff$]]
  [[^pci: 0000:00:02.0 bar2 io c040-c05f$]]
  [[^pci: 0000:00:02.0 bar3 mem feb90000-feb93fff$]]
  [[^pci: 0000:00:03.0 bar0 mem fea00000-feafffff$]]
  [[^pci: 0000:00:1f.0 8086:2918 sub 1af4:1100 class 060100 irq 0$]]
  # The AHCI driver took one MSI vector: an irq past the IO-APIC's 24 lines.
  # (The routing through _PRT of a function that keeps INTx is uio-edu's.)
  [[^pci: 0000:00:1f.2 8086:2922 sub 1af4:1100 class 010601 irq (2[4-9]|[3-9][0-9]|[1-9][0-9][0-9]+)$]]
  [[^pci: 0000:00:1f.2 bar4 io c060-c07f$]]
  [[^pci: 0000:00:1f.2 bar5 mem feb95000-feb95fff$]]
  [[^pci: 0000:00:1f.3 8086:2930 sub 1af4:1100 class 0c0500 irq 10$]]
  [[^pci: 0000:00:1f.3 bar4 io 700-73f$]])
set(pci_pc_lines
  [[^pci: 7 functions$]]
  [[^pci: 0000:00:00.0 8086:1237 sub 1af4:1100 class 060000 irq 0$]]
  [[^pci: 0000:00:01.0 8086:7000 sub 1af4:1100 class 060100 irq 0$]]
  [[^pci: 0000:00:01.1 8086:7010 sub 1af4:1100 class 010180 irq 0$]]
  [[^pci: 0000:00:01.1 bar4 io c040-c04f$]]
  [[^pci: 0000:00:01.3 8086:7113 sub 1af4:1100 class 068000 irq 9$]]
  [[^pci: 0000:00:02.0 1234:1111 sub 1af4:1100 class 030000 irq 0$]]
  [[^pci: 0000:00:02.0 bar0 mem-pref fd000000-fdffffff$]]
  [[^pci: 0000:00:02.0 bar2 mem feb70000-feb70fff$]]
  [[^pci: 0000:00:03.0 8086:100e sub 1af4:1100 class 020000 irq 11$]]
  [[^pci: 0000:00:03.0 bar0 mem feb40000-feb5ffff$]]
  [[^pci: 0000:00:03.0 bar1 io c000-c03f$]]
  [[^pci: 0000:00:04.0 bar0 mem fea00000-feafffff$]])

# A tracer reads and writes the edu BAR mapped by its child (PTRACE_PEEKDATA,
# PTRACE_POKEDATA, /proc/PID/mem), the child sees it through the mapping
# fork copied, and /dev/mem maps the same frames.
set(pci_tracer_lines [[^vt: trace-bar-peek-ident ok$]] [[^vt: trace-bar-poke-reached ok$]]
  [[^vt: trace-bar-proc-mem-ident ok$]] [[^vt: trace-bar-child-saw-bar ok$]] [[^vt: dev-mem-bar-ident ok$]])

# The quirk rows the pc machine's chipset (i440FX host bridge, PIIX3, PIIX4
# power management function) hits.
set(pci_pc_quirk_lines
  [[^pci 0000:00:01.3: quirk: region 0600-063f claimed by PIIX4 ACPI$]]
  [[^pci 0000:00:01.3: quirk: region 0700-070f claimed by PIIX4 SMB$]]
  [[^pci 0000:00:01.0: PIIX3: Enabling Passive Release$]]
  [[^pci 0000:00:00.0: Limiting direct PCI/PCI transfers$]]
  [[^pci 0000:00:01.0: Activating ISA DMA hang workarounds$]])

# Without a driver the edu function keeps its firmware interrupt line.
vorix_machine_test(NAME pci-list IMAGE vorix ARCHIVE pci-user MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu
  EXPECT ${pci_q35_lines} [[^pci: 0000:00:03.0 1234:11e8 sub 1af4:1100 class 00ff00 irq 11$]]
         [[^PCI: Using MMCONFIG at b0000000 - bfffffff$]] ${pci_tracer_lines} [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME pci-list IMAGE vorix ARCHIVE pci-user MACHINES pc ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu
  EXPECT ${pci_pc_lines} [[^pci: 0000:00:04.0 1234:11e8 sub 1af4:1100 class 00ff00 irq 11$]]
         ${pci_tracer_lines} ${pci_pc_quirk_lines} [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[MMCONFIG]])

# The edu driver: MSI and DMA in the kernel, then the sysfs binding files.
foreach(m q35 pc)
  vorix_machine_test(NAME pci-edu IMAGE vorix-test ARCHIVE pci-user MACHINES ${m} ACCELS tcg
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} loglevel=8 ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu
    EXPECT ${pci_${m}_lines} [[^edu-test 0000:00:0[34].0: irq [0-9]+ for MSI/MSI-X$]]
           [[^edu-test 0000:00:0[34].0: MSI delivered on irq [0-9]+$]]
           [[^edu-test 0000:00:0[34].0: DMA round trip of 2048 bytes ok$]] [[^ktest: pci_edu_msi_dma ok$]]
           [[^pci 0000:00:0[34].0: Potential ACPI misrouting please reboot with acpi=noirq$]]
           [[^edu-test 0000:00:0[34].0: Potentially misrouted IRQ \(Bridge [^ ]+ 0000:0000\)$]]
           [[^edu-test 0000:00:0[34].0: MSI routing failure$]]
           [[^vt: edu-unbind ok$]] [[^vt: edu-bound-again ok$]] [[^vt: new-id-binds ok$]]
           [[^vt: end [0-9]+ passed, 0 failed$]] [[^pci 0000:00:0[34].0: PCI INT A disabled$]]
    REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]])
endforeach()

# With two processors a new affinity for the MSI line is carried out at its
# next interrupt, and the one after arrives on the processor asked for.
vorix_machine_test(NAME pci-edu-smp IMAGE vorix-test ARCHIVE pci-user MACHINES q35 ACCELS tcg SMP 2
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu
  EXPECT [[^edu-test 0000:00:03.0: MSI delivered on irq [0-9]+$]] [[^edu-test 0000:00:03.0: MSI moved to cpu 1$]]
         [[^ktest: pci_edu_msi_dma ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[MSI not moved]])

# The same driver with every mapping forced through a small bounce pool.
vorix_machine_test(NAME pci-edu-bounce IMAGE vorix-test ARCHIVE pci-user MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} swiotlb=4096,force ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu
  EXPECT [[^PCI-DMA: Using software bounce buffering for IO \(SWIOTLB\)$]]
         [[^DMA: Placing 8MB software IO TLB between]] [[^DMA: software IO TLB at phys 0x[0-9a-f]+ - 0x[0-9a-f]+$]]
         [[^edu-test 0000:00:03.0: DMA through bounce buffers$]]
         [[^edu-test 0000:00:03.0: DMA round trip of 2048 bytes ok$]] [[^ktest: pci_edu_msi_dma ok$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Out of SW-IOMMU]])

# Memory past 4 GiB chooses bounce buffering by itself: the pool lies
# beyond the device's usual 28 bits, so it is given 32, and its buffers
# above 4 GiB bounce.
vorix_machine_test(NAME pci-edu-bounce IMAGE vorix-test ARCHIVE pci-user MACHINES pc ACCELS tcg MEMORY 6G
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu,dma_mask=0xffffffff
  EXPECT [[^PCI-DMA: Using software bounce buffering for IO \(SWIOTLB\)$]]
         [[^DMA: Placing 64MB software IO TLB between]]
         [[^edu-test 0000:00:04.0: 28-bit DMA mask refused, trying 32 bits$]]
         [[^edu-test 0000:00:04.0: DMA through bounce buffers$]]
         [[^edu-test 0000:00:04.0: DMA round trip of 2048 bytes ok$]] [[^ktest: pci_edu_msi_dma ok$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Out of SW-IOMMU]])

# Debian's lspci (pciutils with its library) inside the system: what it
# shows of each function agrees with what QEMU's "info pci" reports for the
# same command line.
vorix_debian_archive(NAME debian-lspci PACKAGES pciutils PROGRAMS /usr/bin/lspci
  LINES "file /bin/lspci-check ${VORIX_USER_SRC}/pci/lspci.sh 0755")
set(lspci_q35_lines
  [[^lspci 00:00.0 0600: 8086:29c0( |$)]] [[^lspci 00:00.0 Subsystem: 1af4:1100$]]
  [[^lspci 00:01.0 0300: 1234:1111( |$)]]
  [[^lspci 00:01.0 Region 0: Memory at fd000000 \(32-bit, prefetchable\) \[size=16M\]$]]
  [[^lspci 00:01.0 Region 2: Memory at feb94000 \(32-bit, non-prefetchable\) \[size=4K\]$]]
  [[^lspci 00:02.0 0200: 8086:10d3( |$)]] [[^lspci 00:02.0 Subsystem: 8086:0000$]]
  [[^lspci 00:02.0 Interrupt: pin A routed to IRQ 11$]]
  [[^lspci 00:02.0 Region 0: Memory at feb40000 \(32-bit, non-prefetchable\) \[size=128K\]$]]
  [[^lspci 00:02.0 Region 1: Memory at feb60000 \(32-bit, non-prefetchable\) \[size=128K\]$]]
  [[^lspci 00:02.0 Region 2: I/O ports at c040 \[size=32\]$]]
  [[^lspci 00:02.0 Region 3: Memory at feb90000 \(32-bit, non-prefetchable\) \[size=16K\]$]]
  [[^lspci 00:02.0 Capabilities: \[a0\] MSI-X: Enable- Count=5 Masked-$]]
  [[^lspci 00:03.0 00ff: 1234:11e8( |$)]] [[^lspci 00:03.0 Interrupt: pin A routed to IRQ 11$]]
  [[^lspci 00:03.0 Region 0: Memory at fea00000 \(32-bit, non-prefetchable\) \[size=1M\]$]]
  [[^lspci 00:03.0 Capabilities: \[40\] MSI: Enable- Count=1/1 Maskable- 64bit\+$]]
  [[^lspci 00:1f.0 0601: 8086:2918( |$)]]
  [[^lspci 00:1f.2 0106: 8086:2922 .*\(prog-if 01]]
  [[^lspci 00:1f.2 Control: .* DisINTx\+$]] [[^lspci 00:1f.2 Capabilities: \[80\] MSI: Enable\+ Count=1/1 Maskable- 64bit\+$]]
  [[^lspci 00:1f.2 Interrupt: pin A routed to IRQ (2[4-9]|[3-9][0-9]|[1-9][0-9][0-9]+)$]]
  [[^lspci 00:1f.2 Region 4: I/O ports at c060 \[size=32\]$]]
  [[^lspci 00:1f.2 Region 5: Memory at feb95000 \(32-bit, non-prefetchable\) \[size=4K\]$]]
  [[^lspci 00:1f.3 0c05: 8086:2930( |$)]] [[^lspci 00:1f.3 Interrupt: pin A routed to IRQ 10$]]
  [[^lspci 00:1f.3 Region 4: I/O ports at 0700 \[size=64\]$]])
set(lspci_pc_lines
  [[^lspci 00:00.0 0600: 8086:1237( |$)]] [[^lspci 00:01.0 0601: 8086:7000( |$)]]
  [[^lspci 00:01.1 0101: 8086:7010 .*\(prog-if 80]] [[^lspci 00:01.1 Region 4: I/O ports at c040 \[size=16\]$]]
  [[^lspci 00:01.3 0680: 8086:7113( |$)]] [[^lspci 00:01.3 Interrupt: pin A routed to IRQ 9$]]
  [[^lspci 00:02.0 0300: 1234:1111( |$)]]
  [[^lspci 00:02.0 Region 0: Memory at fd000000 \(32-bit, prefetchable\) \[size=16M\]$]]
  [[^lspci 00:02.0 Region 2: Memory at feb70000 \(32-bit, non-prefetchable\) \[size=4K\]$]]
  [[^lspci 00:03.0 0200: 8086:100e( |$)]] [[^lspci 00:03.0 Interrupt: pin A routed to IRQ 11$]]
  [[^lspci 00:03.0 Region 0: Memory at feb40000 \(32-bit, non-prefetchable\) \[size=128K\]$]]
  [[^lspci 00:03.0 Region 1: I/O ports at c000 \[size=64\]$]]
  [[^lspci 00:04.0 00ff: 1234:11e8( |$)]] [[^lspci 00:04.0 Interrupt: pin A routed to IRQ 11$]]
  [[^lspci 00:04.0 Region 0: Memory at fea00000 \(32-bit, non-prefetchable\) \[size=1M\]$]])
foreach(m q35 pc)
  vorix_machine_test(NAME pci-lspci IMAGE vorix ARCHIVE debian-lspci MACHINES ${m} ACCELS tcg
    TIMEOUT 180 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu
    EXPECT ${lspci_${m}_lines} [[^lspci: proc exit 0$]] [[^lspci: sysfs exit 0$]] [[^lspci: 7 functions$]]
           [[^lspci: methods agree$]] [[^lspci: tree ok$]] [[^lspci: done$]]
    REJECT [[^lspci: .* FAILED]]
    SEND [[/ # \x1b\x5b6n$]] [[/bin/lspci-check\r]])
endforeach()

# A bridge's "msi_bus" forbids and allows MSI on the bus below it; the
# other functions have no bus and answer an empty file.
vorix_machine_test(NAME pci-bridge-files IMAGE vorix ARCHIVE pci-user MACHINES pc ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu -device pci-bridge,chassis_nr=1
  EXPECT [[^pci: 1 bridges$]] [[^vt: msi-bus ok$]] [[^vt: boot-vga ok$]]
         [[: forced subordinate bus to not support MSI, bad things could happen$]]
         [[: forced subordinate bus to support MSI, bad things could happen$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# A driver's services on the edu function behind a PCI Express root port
# (the only function below it, so it gets the secondary bus reset) and on
# the q35 network function: regions, mapping, MWI, read request, swizzle,
# reset with and without the saved header, a sleep round trip. The shell
# then finds the exclusive reservation in /proc/iomem and resets the
# function again through its sysfs "reset" file.
set(pcisvc_prompt [[/ # \x1b\x5b6n$]])
vorix_machine_test(NAME pci-services IMAGE vorix-test MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_device_services"
  RUN_ARGS -- -device pcie-root-port,id=rp1,chassis=1,slot=1 -device edu,bus=rp1
  EXPECT [[^ktest: pci_device_services ok$]] [[^pcisvc: edu cache line [1-9][0-9]* words, MWI bit [01]$]]
         [[^pcisvc: read request [0-9]+, after setting 256: [0-9]+$]]
         [[^pcisvc: network function asleep in D[03]$]]
         [[^iomem: +[0-9a-f]+-[0-9a-f]+ : pcisvc$]] [[^reset: 0 bar-kept$]]
  SEND ${pcisvc_prompt} [[grep pcisvc /proc/iomem | sed 's/^/iomem: /'\r]]
       ${pcisvc_prompt} [[cd /sys/bus/pci/devices/0000:01:00.0 && b=$(od -An -tx4 -j16 -N4 config) && echo 1 > reset\x3b echo "reset: $? $([ "$b" = "$(od -An -tx4 -j16 -N4 config)" ] && echo bar-kept)"\r]]
  REJECT [[ktest: .* FAILED]])

# Lookups without references, the highest bus number below the root, and
# removing the edu function behind its root port before a rescan, which
# leaves a second, disabled root port as it was.
vorix_machine_test(NAME pci-bus-lookup IMAGE vorix-test MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_bus_lookup_and_removal"
  RUN_ARGS -- -device pcie-root-port,id=rp1,chassis=1,slot=1 -device edu,bus=rp1
              -device pcie-root-port,id=rp2,chassis=2,slot=2
  EXPECT [[^ktest: pci_bus_lookup_and_removal ok$]] REJECT [[^ktest: .* FAILED]])

# The hot-plug core and the slot objects with a driver of its own on the
# root bus: the files each operation table implies, their reads and
# writes, a second claim, the names, and the removal.
foreach(m q35 pc)
  vorix_machine_test(NAME pci-hotplug-core IMAGE vorix-test MACHINES ${m} ACCELS tcg
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_hotplug_core_slot_files,pci_slots_share_rename_and_renumber"
    EXPECT [[^pci_hotplug: Illegal value specified for power$]] [[^ktest: pci_hotplug_core_slot_files ok$]]
           [[^ktest: pci_slots_share_rename_and_renumber ok$]]
    REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]])
endforeach()

# A driver of the test's own on the network function, which has no driver
# here: the id files, the dynamic id before the table, the uevent variables.
foreach(m q35 pc)
  vorix_machine_test(NAME pci-driver-binding IMAGE vorix-test MACHINES ${m} ACCELS tcg
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_driver_binding_by_dynamic_ids"
    EXPECT [[^ktest: pci_driver_binding_by_dynamic_ids ok$]]
    REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]])
endforeach()

# AMD processors of family 0x10 and later reach extended registers through
# the type-1 ports once their northbridge is told to, and without MMCONFIG
# (the pc machine) configuration access then uses them; family 0xf cannot.
vorix_machine_test(NAME pci-amd-ecs-fam10 IMAGE vorix MACHINES pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}" RUN_ARGS --cpu Opteron_G3
  EXPECT [[^PCI: Using configuration type 1 for base access$]]
         [[^PCI: Using configuration type 1 for extended access$]]
  UNTIL [[^PCI: Using ACPI for IRQ routing$]])
vorix_machine_test(NAME pci-amd-ecs-k8 IMAGE vorix MACHINES pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}" RUN_ARGS --cpu Opteron_G1
  EXPECT [[^PCI: Using configuration type 1 for base access$]] [[^PCI: Using ACPI for IRQ routing$]]
  UNTIL [[^PCI: Using ACPI for IRQ routing$]]
  REJECT [[extended access]])

# "pci=use_crs": the host bridge's _CRS windows become the root bus's
# resources, nested in /proc/ioports and /proc/iomem under the bus's name,
# and the functions' BARs are claimed inside them; without the option the
# root bus keeps the whole trees.
set(crs_show [[grep -B1 -A2 "PCI Bus" /proc/ioports /proc/iomem | sed 's/^/crs: /'\x3b echo crs: end\r]])
vorix_machine_test(NAME pci-use-crs IMAGE vorix MACHINES q35 pc ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} pci=use_crs"
  EXPECT [[^crs: /proc/ioports:0000-0cf7 : PCI Bus 0000:00$]]
         [[^crs: /proc/ioports:0d00-ffff : PCI Bus 0000:00$]]
         [[^crs: /proc/iomem:000a0000-000bffff : PCI Bus 0000:00$]]
         [[^crs: /proc/iomem:[0-9a-f]+-[0-9a-f]+ : PCI Bus 0000:00$]]
         [[^crs: /proc/iomem-  [0-9a-f]+-[0-9a-f]+ : 0000:00:]]
  REJECT [[Failed to allocate]] [[can't allocate]]
  SEND [[/ # \x1b\x5b6n$]] ${crs_show} [[^crs: end]] [[poweroff\r]]
  EXIT_STATUS 0)
vorix_machine_test(NAME pci-no-crs IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^crs: end$]]
  REJECT [[PCI Bus 0000:00]]
  SEND [[/ # \x1b\x5b6n$]] ${crs_show} [[^crs: end]] [[poweroff\r]]
  EXIT_STATUS 0)

# A laptop whose routing table the work-arounds know, by its firmware
# strings: the legacy table and the PIIX router route its interrupts.
vorix_machine_test(NAME pci-irq-dmi IMAGE vorix MACHINES pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} acpi=noirq noapic"
  RUN_ARGS -- -smbios "type=1,manufacturer=Acer,product=TravelMate 360"
  EXPECT [[^Acer TravelMate 36x Laptop detected - fixing broken IRQ routing$]]
         [[^pci 0000:00:01\.0: PIIX/ICH IRQ router \[8086:7000\]$]] ${VORIX_STARTUP_END})

# Without ACPI or I/O APIC routing the firmware's routing table and the
# PIIX router steer INT A of slot 4, used by two functions: a look-up of
# one reports the other sharing its line.
vorix_machine_test(NAME pci-pirq-sharing IMAGE vorix-test MACHINES pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} acpi=noirq noapic ktest=pci_pirq_link_shared_by_two_functions"
  RUN_ARGS -- -device edu,addr=04.0,multifunction=on -device edu,addr=04.1
  EXPECT [[^ktest: pci_pirq_link_shared_by_two_functions ok$]]
         [[^pci 0000:00:04\.0: found PCI INT A -> IRQ [0-9]+$]]
         [[^pci 0000:00:04\.0: sharing IRQ [0-9]+ with 0000:00:04\.1$]]
  REJECT [[^ktest: .* FAILED]])

# Machines the start-up DMI lists name: breadth-first sorting unless an
# option chose, and ISA alignment skipped.
vorix_machine_test(NAME pci-dmi-bfsort IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -smbios "type=1,manufacturer=HP,product=ProLiant DL380 G5"
  EXPECT [[^PCI: HP ProLiant DL380 detected, enabling pci=bfsort\.$]] ${VORIX_STARTUP_END})
vorix_machine_test(NAME pci-dmi-nobfsort IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} pci=nobfsort"
  RUN_ARGS -- -smbios "type=1,manufacturer=HP,product=ProLiant DL380 G5"
  EXPECT ${VORIX_STARTUP_END} REJECT [[enabling pci=bfsort]])
# Items of one "pci=" list the generic parser does not know reach the
# architecture's: type 1 only (no MMCONFIG), ACPI routing off so the legacy
# scan and the MP table take over, the sort refused, peer buses to 3.
vorix_machine_test(NAME pci-options IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} pci=conf1,nobfsort,noacpi,lastbus=3"
  RUN_ARGS -- -smbios "type=1,manufacturer=HP,product=ProLiant DL380 G5"
  EXPECT [[^PCI: Using configuration type 1 for base access$]] [[^PCI: Probing PCI hardware$]]
         [[^pci 0000:00:1f\.2: PCI->APIC IRQ transform: INT A -> IRQ [0-9]+$]] ${VORIX_STARTUP_END}
  REJECT [[enabling pci=bfsort]] [[Using MMCONFIG]] [[Using ACPI for IRQ routing]] [[-> GSI]])
vorix_machine_test(NAME pci-dmi-isa-align IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -smbios "type=1,manufacturer=IBM,product=x3850"
  EXPECT [[^PCI: IBM System x3850 detected, can skip ISA alignment$]] ${VORIX_STARTUP_END})

# Without early discovery the MCFG window is found once ACPI runs and
# checked against the motherboard resources (q35's DSDT reserves it).
vorix_machine_test(NAME pci-mmcfg-late IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} pci=noearly"
  EXPECT [[^PCI: Using configuration type 1 for base access$]]
         [[^PCI: MCFG area at b0000000 reserved in ACPI motherboard resources$]]
         [[^PCI: Using MMCONFIG at b0000000 - bfffffff$]] ${VORIX_STARTUP_END}
  REJECT [[BIOS Bug]] [[reserved in E820]])

# The lookups that may sleep, called with softirqs off: each warns at its
# own site and still answers.
vorix_machine_test(NAME pci-lookup-warnings IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_lookups_warn_in_interrupt_context"
  EXPECT [[^WARNING: at drivers/pci/search:107 ]] [[^WARNING: at drivers/pci/search:135 ]]
         [[^WARNING: at drivers/pci/search:281 ]] [[^WARNING: at drivers/pci/search:212 ]]
         [[^ktest: pci_lookups_warn_in_interrupt_context ok$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# What PCI modules link against: enabling a function, reserving and
# mapping its ranges, its DMA limits, bus parameters and interrupt pin,
# resets, the power set-up of a new function and the alignment list.
add_test(NAME image.exports-pci COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/exports_check.py $<TARGET_FILE:vorix>
  pci_enable_device pci_enable_device_io pci_enable_device_mem pci_reenable_device pci_disable_device
  pcim_enable_device pcim_pin_device pci_set_master pci_clear_master pci_set_mwi pci_try_set_mwi pci_clear_mwi
  pci_intx pci_msi_off pci_request_region pci_request_region_exclusive pci_release_region
  pci_request_selected_regions pci_request_selected_regions_exclusive pci_release_selected_regions
  pci_request_regions pci_request_regions_exclusive pci_release_regions pci_select_bars pci_ioremap_bar
  pci_set_dma_mask pci_set_consistent_dma_mask pci_set_dma_max_seg_size pci_set_dma_seg_boundary
  pcie_get_readrq pcie_set_readrq pcix_get_max_mmrbc pcix_get_mmrbc pcix_set_mmrbc
  pci_swizzle_interrupt_pin pci_get_interrupt_pin pci_common_swizzle pci_set_vga_state
  __pci_reset_function pci_reset_function pci_set_pcie_reset_state pci_pm_init platform_pci_wakeup_init
  pci_specified_resource_alignment pci_is_reassigndev pci_set_resource_alignment_param
  pci_get_resource_alignment_param)

# A root bus the device model refuses is undone without touching it after
# it is freed: freed memory is poisoned, so a late write shows.
vorix_machine_test(NAME pci-root-bus-refused IMAGE vorix-test MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} slub_debug=P ktest=pci_root_bus_refused_by_the_device_model_is_undone"
  EXPECT [[^ktest: pci_root_bus_refused_by_the_device_model_is_undone ok$]]
  REJECT [[^ktest: .* FAILED]] [[Poison overwritten]] [[general protection]])

# A function the device model refuses is reported, and neither it nor the
# bus behind it is registered.
vorix_machine_test(NAME pci-function-refused IMAGE vorix-test MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_function_refused_by_the_device_model_is_skipped"
  EXPECT [[^pci 7e5a:00:00\.0: Error adding device, continuing$]]
         [[^ktest: pci_function_refused_by_the_device_model_is_skipped ok$]]
  REJECT [[^ktest: .* FAILED]] [[general protection]] [[Error adding bus]] [[7e5a:01:00\.0: Error adding device]])
