# kexec_load from a test program (tests/user/kexec): refusals, default and
# crash loads, unloading, and a start request with nothing loaded.
vorix_user_program(NAME kexec-load SOURCES ${VORIX_USER_SRC}/kexec/kexec_load.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME kexec-load INIT kexec-load)
vorix_machine_test(NAME kexec-load IMAGE vorix ARCHIVE kexec-load ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# A second Vorix image started through kexec: the default image without
# its debugging sections, loaded by a freestanding program that builds
# the boot parameter block from the kernel's own layout.
set(kexec_image ${VORIX_ARCHIVE_DIR}/kexec-vorix.elf)
add_custom_command(OUTPUT ${kexec_image}
  COMMAND objcopy --strip-debug $<TARGET_FILE:vorix> ${kexec_image}
  DEPENDS vorix VERBATIM)
add_custom_target(vorix-kexec-image DEPENDS ${kexec_image})
vorix_user_program(NAME kexec-boot SOURCES ${VORIX_USER_SRC}/kexec/kexec_boot.cc FREESTANDING
  FLAGS -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})
vorix_test_archive(NAME kexec-boot INIT kexec-boot FILES ${kexec_image}=/vorix.elf)
add_dependencies(vorix-archive-kexec-boot vorix-kexec-image)
vorix_machine_test(NAME kexec-boot IMAGE vorix ARCHIVE kexec-boot ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: kexec_boot_load ok$]] [[^Starting new kernel$]]
         [[^Kernel command line: .* kexec_second_boot$]] ${VORIX_STARTUP_END}
  REJECT [[^vt: .* FAILED]])
# The same on two processors: the second one is stopped for the jump and
# started again by the new kernel.
vorix_machine_test(NAME kexec-boot-smp2 IMAGE vorix ARCHIVE kexec-boot ACCELS tcg MACHINES q35 SMP 2
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} lpj=2000000"
  EXPECT [[^vt: kexec_boot_load ok$]] [[^Starting new kernel$]]
         [[^Kernel command line: .* kexec_second_boot$]] [[^Total of 2 processors activated]]
         ${VORIX_STARTUP_END}
  REJECT [[^vt: .* FAILED]])
