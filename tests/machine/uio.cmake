# User-space I/O: QEMU's edu device bound to uio_pci_generic through
# new_id, its BAR mapped through /dev/uio0 and its interrupt counted.
vorix_user_program(NAME uio-edu SOURCES ${VORIX_USER_SRC}/uio/uio.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME uio-edu INIT uio-edu)
vorix_machine_test(NAME uio-edu IMAGE vorix ARCHIVE uio-edu MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
