# The PnP bus and its drivers in sysfs, with the firmware's devices on it:
# each device listed shows its ids and resources, and the CMOS clock, the
# first serial port and the keyboard controller's two devices are found
# with the resources the firmware gives them, the last three bound to
# their drivers. After the case the restart's stack dump goes through the
# serial line the PnP driver took over.
vorix_user_program(NAME pnp-bus SOURCES ${VORIX_USER_SRC}/pnp/pnp.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME pnp-bus INIT pnp-bus)
set(pnp_dev [[^pnp: 00:[0-9a-f][0-9a-f] ids ]])
set(pnp_common
  [[^vt: bus-pnp ok$]] [[^vt: driver-system ok$]] [[^vt: driver-serial ok$]]
  [[^pnp: firmware scan found 11 devices$]] [[^pnp: 11 devices$]]
  "${pnp_dev}PNP0501 res state = active \\| io 0x3f8-0x3ff \\| irq 4 drv serial$"
  "${pnp_dev}PNP0303 res state = active \\| io 0x60-0x60 \\| io 0x64-0x64 \\| irq 1 drv i8042 kbd$"
  "${pnp_dev}PNP0f13 res state = active \\| irq 12 drv i8042 aux$"
  "${pnp_dev}PNP0b00 res state = active \\| io 0x70-0x77 \\| irq 8 drv -$"
  "${pnp_dev}PNP0103 res state = active \\| mem 0xfed00000-0xfed003ff drv -$"
  [[^00:0[0-9a-f]: ttyS0 at I/O 0x3f8 \(irq = 4\) is a 16550A$]]
  [[^PNP: PS/2 Controller \[PNP0303:KBD_,PNP0f13:MOU_\] at 0x60,0x64 irq 1,12$]]
  [[^vt: end [0-9]+ passed, 0 failed$]] [[^Call Trace:$]])
set(pnp_rejects [[^vt: .* FAILED]] [[registered platform RTC device]] [[No PS/2 controller found]])
# q35: the host bridge with its compatible id, and the configuration-space
# window its motherboard device describes, reserved.
vorix_machine_test(NAME pnp-bus IMAGE vorix ARCHIVE pnp-bus MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT ${pnp_common} "${pnp_dev}PNP0a08 \\| PNP0a03 res state = active \\| io 0xcf8-0xcff drv -$"
         "${pnp_dev}PNP0c01 res state = active \\| mem 0xb0000000-0xbfffffff drv system$"
         [[^system 00:0[0-9a-f]: iomem range 0xb0000000-0xbfffffff has been reserved$]]
         [[^reserved: b0000000-bfffffff : pnp 00:0[0-9a-f]$]]
  REJECT ${pnp_rejects})
# pc: the floppy controller's two port ranges, line and DMA channel.
vorix_machine_test(NAME pnp-bus IMAGE vorix ARCHIVE pnp-bus MACHINES pc ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT ${pnp_common} "${pnp_dev}PNP0a03 res state = active \\| io 0xcf8-0xcff drv -$"
         "${pnp_dev}PNP0700 res state = active \\| io 0x3f2-0x3f5 \\| io 0x3f7-0x3f7 \\| irq 6 \\| dma 2 drv -$"
  REJECT ${pnp_rejects})
# Without ACPI no firmware device reaches the bus, and the clock is offered
# as a platform device.
vorix_machine_test(NAME pnp-bus-noacpi IMAGE vorix ARCHIVE pnp-bus MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} acpi=off"
  EXPECT [[^vt: bus-pnp ok$]] [[^pnp: 0 devices$]]
         [[^platform rtc_cmos: registered platform RTC device \(no PNP device found\)$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[firmware scan found]])
