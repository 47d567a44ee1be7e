# PHYs on a fake MDIO bus driven to running by the shared work queue, and
# wireless requests from a guest program to a test device the in-kernel
# test leaves registered (tests/kernel/phy_ktest.cc, tests/user/net/wext.c);
# no MDIO or wireless hardware exists under the emulator.
vorix_user_program(NAME net-wext SOURCES ${VORIX_USER_SRC}/net/wext.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-wext INIT net-wext)
vorix_machine_test(NAME net-phy-wext IMAGE vorix-test ARCHIVE net-wext MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=phy_fake_bus_to_running,wext_test_device,mii_test_device"
  EXPECT [[^ktest: phy_fake_bus_to_running ok$]] [[^ktest: wext_test_device ok$]]
         [[^ktest: mii_test_device ok$]] [[^ktest: 3 passed, 0 failed]] [[^vt: end [0-9]+ passed, 0 failed$]]
         [[ktest-mdio: probed$]] [[PHY: ktmdio:03 - Link is Up - 100/Full]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]])
# The same requests from a 32-bit program: its 32-bit buffer references.
vorix_ia32_program(ia32-wext ${VORIX_USER_SRC}/ia32/wext32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-wext INIT ia32-wext)
vorix_machine_test(NAME ia32-wext IMAGE vorix-test ARCHIVE ia32-wext MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=wext_test_device"
  EXPECT [[^ktest: wext_test_device ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Unknown cmd]])
