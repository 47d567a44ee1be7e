# The platform's files and devices: /proc/cpuinfo, the MSR and CPUID
# devices, port access, the firmware strings QEMU is given.
vorix_user_program(NAME platform-devices SOURCES ${VORIX_USER_SRC}/platform/platform.c)
vorix_test_archive(NAME platform-devices INIT platform-devices)
vorix_machine_test(NAME platform-devices IMAGE vorix ARCHIVE platform-devices MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]]
  RUN_ARGS -- -smbios type=0,vendor=VorixFirmware,date=03/15/2008
  -smbios type=1,manufacturer=VorixLabs,product=TestMachine7,version=2.5,serial=S123)
