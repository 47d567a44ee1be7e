# The AHCI host's attributes on QEMU's controller (no enclosure messages, no
# aggressive link power management), the disk removed and added again
# through sysfs and /proc/scsi/scsi (the removal detaches the ATA device,
# the scan probes the port through EH and the hot-plug work adds the unit)
# and read back against the host's pattern (disks.cmake makes the image); "libata.force" at boot, with a
# device-list entry that asks for MODE SENSE(10) and a disk that does not rotate.
vorix_user_program(NAME ata-scan SOURCES ${VORIX_USER_SRC}/ata/ata.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ata-scan INIT ata-scan LINES "nod /dev/sda 0600 b 8 0" "nod /dev/sg0 0600 c 21 0")
set(ata_drive file=${CMAKE_CURRENT_BINARY_DIR}/disks-pattern.img,if=none,id=d0,format=raw,snapshot=on)
vorix_machine_test(NAME ata-scan IMAGE vorix ARCHIVE ata-scan MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^ata1\.00: configured for UDMA/100$]] [[^ata1\.00: disabled$]] [[^ata1: EH complete$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[exception SAct]])
vorix_machine_test(NAME ata-force IMAGE vorix ARCHIVE ata-scan MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} libata.force=1:udma33,x:pio2,noncq,2.15:1.5Gbps scsi_mod.dev_flags=\"ATA:QEMU HARDDISK:0x8000\" nonrot"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0,rotation_rate=1
  EXPECT [[^ata: failed to parse force parameter "x" \(invalid port/link\)$]]
         [[^ata1\.00: FORCE: horkage modified \(noncq\)$]] [[^ata1\.00: 8192 sectors, multi 16: LBA48 NCQ \(not used\)$]] [[^ata1\.00: FORCE: xfer_mask set to udma33$]]
         [[^ata1\.00: configured for UDMA/33$]] [[^ata2\.15: FORCE: PHY spd limit set to 1\.5Gbps$]]
         [[^sd 0:0:0:0: \[sda\] Write cache: enabled, read cache: enabled, doesn't support DPO or FUA$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# A reset asked for through /dev/sg0 twice: EH resets the link (hard, then
# classified by the signature), finds the same disk by its IDENTIFY words,
# sets its mode again, and the host's pattern reads back unchanged. Then
# "unload_heads": QEMU's disk does not claim head unload in IDENTIFY, and
# when told to try anyway it does not confirm the unload.
vorix_user_program(NAME ata-reset SOURCES ${VORIX_USER_SRC}/disks/reset.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ata-reset INIT ata-reset LINES "nod /dev/sg0 0600 c 21 0")
vorix_machine_test(NAME ata-reset IMAGE vorix ARCHIVE ata-reset MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^ata1: hard resetting link$]] [[^ata1: SATA link up 1\.5 Gbps \(SStatus 113 SControl 300\)$]]
         [[^vt: read after reset ok$]] [[^ata1: EH complete$]] [[^ata1\.00: head unload failed!$]]
         [[^vt: read after parking ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[revalidation failed]] [[mismatch]] [[^ata1\.00: disabled$]])

# Without NCQ, blocks below 2^28 go out as 28-bit commands: a sparse disk
# past 2^27 sectors shows whether the top address bits reach the device
# register (the sector written must not land 2^24 steps lower).
set(ata_sparse ${CMAKE_CURRENT_BINARY_DIR}/ata-sparse.img)
add_custom_command(OUTPUT ${ata_sparse} COMMAND truncate -s 66G ${ata_sparse} VERBATIM)
add_custom_target(vorix-ata-sparse ALL DEPENDS ${ata_sparse})
vorix_user_program(NAME ata-lba28 SOURCES ${VORIX_USER_SRC}/ata/lba28.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ata-lba28 INIT ata-lba28 LINES "nod /dev/sda 0600 b 8 0")
vorix_machine_test(NAME ata-lba28 IMAGE vorix ARCHIVE ata-lba28 MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} libata.force=noncq"
  RUN_ARGS -- -drive file=${ata_sparse},if=none,id=d0,format=raw,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^ata1\.00: FORCE: horkage modified \(noncq\)$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Two disks on one AHCI controller: one ATA host with its six ports, each
# port its own SCSI host under the controller (tests/user/ata/host.sh).
vorix_test_archive(NAME ata-host BUSYBOX SCRIPTS ${VORIX_USER_SRC}/ata/host.sh=/init)
vorix_machine_test(NAME ata-host IMAGE vorix ARCHIVE ata-host MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
              -drive file=${CMAKE_CURRENT_BINARY_DIR}/disks-pattern.img,if=none,id=d1,format=raw,snapshot=on
              -device ide-hd,drive=d1,bus=ide.1
  EXPECT [[^ahci 0000:00:1f\.2: AHCI 0001\.0000 32 slots 6 ports 1\.5 Gbps 0x3f impl SATA mode$]]
         [[^ahci 0000:00:1f\.2: flags: 64bit ncq only $]]
         [[^ata1: SATA max UDMA/133 abar m4096@0x[0-9a-f]+ port 0x[0-9a-f]+100 irq [0-9]+$]]
         [[^ata2: SATA max UDMA/133 abar m4096@0x[0-9a-f]+ port 0x[0-9a-f]+180 irq [0-9]+$]]
         [[^ata6: SATA max UDMA/133 abar m4096@0x[0-9a-f]+ port 0x[0-9a-f]+380 irq [0-9]+$]]
         [[^ata1\.00: configured for UDMA/100$]] [[^ata2\.00: configured for UDMA/100$]]
         [[^ata3: SATA link down \(SStatus 0 SControl 300\)$]]
         [[^scsi 1:0:0:0: Direct-Access     ATA      QEMU HARDDISK    [0-9a-zA-Z.+ ]{4} PQ: 0 ANSI: 5$]]
         [[^ah: msi-interrupt ok$]] [[^ah: end [0-9]+ passed, 0 failed$]]
  REJECT [[^ah: .* FAILED]] [[^ata7]] [[DUMMY]])

# The same with MSI turned off: the controller falls back to its INTx line;
# and with FUA allowed and a fixed time for internal commands.
vorix_machine_test(NAME ata-host-nomsi IMAGE vorix ARCHIVE ata-host MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} pci=nomsi libata.fua=1 libata.ata_probe_timeout=30"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
              -drive file=${CMAKE_CURRENT_BINARY_DIR}/disks-pattern.img,if=none,id=d1,format=raw,snapshot=on
              -device ide-hd,drive=d1,bus=ide.1
  EXPECT [[^ah: intx-interrupt ok$]] [[^ah: end [0-9]+ passed, 0 failed$]]
  REJECT [[^ah: .* FAILED]])

# The same with a CD-ROM drive on the third port and packet devices turned
# off: the drive is named and left alone, the disks are as before.
vorix_machine_test(NAME ata-host-noatapi IMAGE vorix ARCHIVE ata-host MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} libata.atapi_enabled=0"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
              -drive file=${CMAKE_CURRENT_BINARY_DIR}/disks-pattern.img,if=none,id=d1,format=raw,snapshot=on
              -device ide-hd,drive=d1,bus=ide.1
              -drive file=${CMAKE_CURRENT_BINARY_DIR}/disks-pattern.img,if=none,id=cd0,format=raw,snapshot=on,media=cdrom
              -device ide-cd,drive=cd0,bus=ide.2
  EXPECT [[^ata3\.00: WARNING: ATAPI is disabled, device ignored\.$]] [[^ah: end [0-9]+ passed, 0 failed$]]
  REJECT [[^ah: .* FAILED]] [[^ata3\.00: ATAPI: ]])

# The drive ioctls and SCSI commands the translator refuses or passes
# through, on an AHCI disk of QEMU's, and packet commands to a CD-ROM
# drive on the next port (tests/user/ata/hdio.c).
vorix_user_program(NAME ata-hdio SOURCES ${VORIX_USER_SRC}/ata/hdio.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ata-hdio INIT ata-hdio LINES "nod /dev/sda 0600 b 8 0" "nod /dev/sg0 0600 c 21 0"
  "nod /dev/sg1 0600 c 21 1")
vorix_machine_test(NAME ata-hdio IMAGE vorix ARCHIVE ata-hdio MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
              -drive file=${CMAKE_CURRENT_BINARY_DIR}/disks-pattern.img,if=none,id=cd0,format=raw,snapshot=on,media=cdrom
              -device ide-cd,drive=cd0,bus=ide.1
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# A host suspend and resume through the PCI glue, and commands the port
# defers, in the kernel (tests/kernel/ata_pm_ktest.cc); the disk's queue as
# configure sets it, its NCQ depth held to the host's; a host of dummy
# ports only starts (tests/kernel/ata_host_ktest.cc).
vorix_machine_test(NAME ata-pm IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=ata_pci_suspend_resume_brings_the_disk_back,ata_translate_deferred_command_keeps_no_slot,ata_disk_queue_set_by_configure,ata_host_of_dummy_ports_starts,ata_port_host_and_unit_settings,ata_queuecmd_answers_bad_targets_and_full_tags"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^ktest: ata_pci_suspend_resume_brings_the_disk_back ok$]]
         [[^ktest: ata_translate_deferred_command_keeps_no_slot ok$]] [[^ktest: ata_disk_queue_set_by_configure ok$]]
         [[^ktest: ata_host_of_dummy_ports_starts ok$]] [[^ktest: ata_port_host_and_unit_settings ok$]]
         [[^ktest: ata_queuecmd_answers_bad_targets_and_full_tags ok$]] [[^ktest: 6 passed, 0 failed]]
         [[^ata1: SATA link up 1\.5 Gbps]]
  REJECT [[^ktest: .* FAILED]] [[^ata1\.00: disabled$]])

# The AHCI driver unbound and bound again: the host's interrupt handler
# goes with the host, and the disk comes back (tests/kernel/ata_pm_ktest.cc).
vorix_machine_test(NAME ata-unbind IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=ata_pci_unbind_frees_the_interrupt"
  RUN_ARGS -- -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^ktest: ata_pci_unbind_frees_the_interrupt ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])

# Machines the AHCI driver knows by their firmware's identification strings,
# one row each (QEMU gives the strings): the message of the quirk, and in the
# kernel its effect on the controller and ports (tests/kernel/ata_pm_ktest.cc).
# The dv5 rows sit either side of the BIOS date that mends its suspend; the
# plain row matches nothing.
set(ahci_quirk "ahci 0000:00:1f\\.2: ")
set(ahci_dmi_rows
  "nx6310|type=1,manufacturer=Hewlett-Packard,product=HP Compaq nx6310|^${ahci_quirk}quirky BIOS, skipping spindown on poweroff$"
  "dv5-old|type=1,manufacturer=Hewlett-Packard,product=HP Pavilion dv5 Notebook PC|^${ahci_quirk}BIOS update required for suspend/resume$|05/05/2009"
  "dv5-new|type=1,manufacturer=Hewlett-Packard,product=HP Pavilion dv5 Notebook PC|^ata2\\.00: configured for UDMA/100$|05/06/2009|BIOS update required"
  "p5wdh|type=1,manufacturer=ASUSTEK COMPUTER INC,product=P5W DH Deluxe|^${ahci_quirk}enabling ASUS P5W DH Deluxe on-board SIMG4726 workaround$"
  "aspire|type=1,manufacturer=Acer,product=Aspire 3810T|^${ahci_quirk}applying extra ACPI _GTF filter 0x8 for Aspire 3810T$"
  "plain|type=1,manufacturer=VorixLabs,product=TestMachine7|^ata2\\.00: configured for UDMA/100$||quirky|BIOS update|SIMG4726|_GTF filter")
foreach(row IN LISTS ahci_dmi_rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 sys)
  list(GET f 2 expect)
  set(bios "")
  list(LENGTH f n)
  if(n GREATER 3)
    list(GET f 3 date)
    if(date)
      set(bios -smbios "type=0,vendor=VorixFirmware,date=${date}")
    endif()
  endif()
  set(reject [[^ktest: .* FAILED]])
  if(n GREATER 4)
    list(SUBLIST f 4 -1 more)
    list(APPEND reject ${more})
  endif()
  vorix_machine_test(NAME ahci-dmi-${name} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
    CMDLINE "${VORIX_EARLY} ktest=ahci_machine_quirks_take_effect"
    RUN_ARGS -- -smbios "${sys}" ${bios} -drive ${ata_drive} -device ide-hd,drive=d0,bus=ide.1
    EXPECT "${expect}" [[^ktest: ahci_machine_quirks_take_effect ok$]] [[^ktest: 1 passed, 0 failed]]
    REJECT ${reject})
endforeach()

# The online quirk names one controller by its bus and function: a second
# AHCI controller behind the third root port (03:00.0) is the board's, the
# chipset's own is not.
vorix_machine_test(NAME ahci-dmi-online IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -smbios "type=2,manufacturer=Gigabyte Technology Co.,, Ltd.,product=EP45-DS5"
              -device pcie-root-port,id=rp1,chassis=1,slot=1 -device pcie-root-port,id=rp2,chassis=2,slot=2
              -device pcie-root-port,id=rp3,chassis=3,slot=3 -device ahci,id=a2,bus=rp3
  EXPECT [[^ahci 0000:03:00\.0: online status unreliable, applying workaround$]]
         [[^ahci 0000:03:00\.0: AHCI 0001\.0000 32 slots 6 ports]] ${VORIX_STARTUP_END}
  REJECT [[^ahci 0000:00:1f\.2: online status]])
