# Sysfs and the device model from user space: /sys's shape on QEMU's
# machine, every file read, the attribute buffer rules, bad writes refused
# and a uevent seen by the helper program.
vorix_user_program(NAME devmodel-sysfs SOURCES ${VORIX_USER_SRC}/devmodel/sysfs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME devmodel-sysfs INIT devmodel-sysfs)
vorix_machine_test(NAME devmodel-sysfs IMAGE vorix ARCHIVE devmodel-sysfs MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
