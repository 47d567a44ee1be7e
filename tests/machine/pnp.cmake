# The PnP bus and its drivers in sysfs. Without a firmware enumerator
# on this machine the device list is empty; each device that is listed
# must show its ids and resources.
vorix_user_program(NAME pnp-bus SOURCES ${VORIX_USER_SRC}/pnp/pnp.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME pnp-bus INIT pnp-bus)
vorix_machine_test(NAME pnp-bus IMAGE vorix ARCHIVE pnp-bus MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: bus-pnp ok$]] [[^vt: driver-system ok$]] [[^vt: driver-serial ok$]] [[^pnp: [0-9]+ devices$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
