# The Intel AGP driver on QEMU's Intel host bridges, neither of which has
# integrated graphics or an AGP capability: q35's (8086:29c0) is in the
# driver's table as a graphics-only chipset, so the probe refuses it
# without a word; the pc machine's (8086:1237) is not in the table at all.
# With "agp=off" the driver is not registered.
vorix_user_program(NAME agp-intel SOURCES ${VORIX_USER_SRC}/agp/agp_intel.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME agp-intel INIT agp-intel)
set(agp_reject [[^vt: .* FAILED]] [[agpgart-intel 0000:00:00\.0:]] [[: Intel .* Chipset$]])
vorix_machine_test(NAME agp-intel-q35 IMAGE vorix ARCHIVE agp-intel MACHINES q35 ACCELS tcg TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^Vorix agpgart interface v0\.103$]] [[^vt: host bridge 0x8086:0x29c0$]] [[^vt: driver-registered ok$]]
         [[^vt: bridge-not-bound ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT ${agp_reject})
vorix_machine_test(NAME agp-intel-pc IMAGE vorix ARCHIVE agp-intel MACHINES pc ACCELS tcg TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: host bridge 0x8086:0x1237$]] [[^vt: driver-registered ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT ${agp_reject})
vorix_machine_test(NAME agp-intel-off IMAGE vorix ARCHIVE agp-intel MACHINES q35 ACCELS tcg TIMEOUT 120
  CMDLINE "${VORIX_EARLY} agp=off"
  EXPECT [[^vt: driver-registered ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT ${agp_reject} [[^Vorix agpgart interface]])
