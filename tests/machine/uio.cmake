# User-space I/O: QEMU's edu device bound to uio_pci_generic through
# new_id, its BAR mapped through /dev/uio0 and its interrupt counted. The
# driver keeps INTx: enabling the function routes pin A through _PRT and
# link GSIH to GSI 23, the line sysfs and /proc/interrupts then show.
vorix_user_program(NAME uio-edu SOURCES ${VORIX_USER_SRC}/uio/uio.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME uio-edu INIT uio-edu)
vorix_machine_test(NAME uio-edu IMAGE vorix ARCHIVE uio-edu MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu
  EXPECT [[^pci 0000:00:03\.0: PCI INT A -> Link\[GSIH\] -> GSI 23 \(level, high\) -> IRQ 23$]] [[^uio: edu irq 23$]]
         [[^uio: interrupts +23: +3 +IO-APIC-fasteoi +uio_pci_generic$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
