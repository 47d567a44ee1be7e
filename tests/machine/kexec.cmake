# kexec_load from a test program (tests/user/kexec): refusals, default and
# crash loads, unloading, and a start request with nothing loaded.
vorix_user_program(NAME kexec-load SOURCES ${VORIX_USER_SRC}/kexec/kexec_load.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME kexec-load INIT kexec-load)
vorix_machine_test(NAME kexec-load IMAGE vorix ARCHIVE kexec-load ACCELS tcg MEMORY 192M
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
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}"
  EXPECT [[^vt: kexec_boot_load ok$]] [[^Starting new kernel$]]
         [[^Kernel command line: .* kexec_second_boot$]] [[^Total of 2 processors activated]]
         ${VORIX_STARTUP_END}
  REJECT [[^vt: .* FAILED]])

# The crash kernel: the same image loaded into the region reserved at boot
# and started by a panic (a test module that panics when it starts).
vorix_module(NAME modtest_panic SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_panic.cc)
vorix_user_program(NAME kexec-crash SOURCES ${VORIX_USER_SRC}/kexec/kexec_boot.cc FREESTANDING
  FLAGS -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR} -DKEXEC_CRASH)
vorix_test_archive(NAME kexec-crash INIT kexec-crash FILES ${kexec_image}=/vorix.elf
  ${VORIX_MODULE_DIR}/modtest_panic.ko=/lib/modules/crash.ko)
add_dependencies(vorix-archive-kexec-crash vorix-kexec-image vorix-module-modtest_panic)
vorix_machine_test(NAME kexec-crash IMAGE vorix ARCHIVE kexec-crash ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" NO_DEFAULT_REJECTS
  EXPECT [[^vt: kexec_boot_load ok$]] [[^Kernel panic - not syncing: modtest_panic: crashing on purpose]]
         [[^Kernel command line: .* kexec_crash_boot$]] ${VORIX_STARTUP_END}
  REJECT [[^vt: .* FAILED]])

# The crash kernel taken from the oops path: an oops in the first process
# starts it without a panic, with the second processor stopped by NMI.
vorix_module(NAME modtest_oops SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_oops.cc)
vorix_test_archive(NAME kexec-oops INIT kexec-crash FILES ${kexec_image}=/vorix.elf
  ${VORIX_MODULE_DIR}/modtest_oops.ko=/lib/modules/crash.ko)
add_dependencies(vorix-archive-kexec-oops vorix-kexec-image vorix-module-modtest_oops)
vorix_machine_test(NAME kexec-oops IMAGE vorix ARCHIVE kexec-oops ACCELS tcg MACHINES q35 SMP 2
  MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}" NO_DEFAULT_REJECTS
  EXPECT [[^vt: kexec_boot_load ok$]] [[^Oops: ]] [[^Kernel command line: .* kexec_crash_boot$]]
         ${VORIX_STARTUP_END}
  REJECT [[^vt: .* FAILED]] [[Kernel panic]])

# An oops whose report a die-chain consumer claimed asks for no signal; the
# kernel it leaves is as dead, so the crash kernel still takes over (the
# fault would otherwise repeat for ever).
vorix_module(NAME modtest_oops_claimed SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_oops_claimed.cc)
vorix_test_archive(NAME kexec-oops-claimed INIT kexec-crash FILES ${kexec_image}=/vorix.elf
  ${VORIX_MODULE_DIR}/modtest_oops_claimed.ko=/lib/modules/crash.ko)
add_dependencies(vorix-archive-kexec-oops-claimed vorix-kexec-image vorix-module-modtest_oops_claimed)
vorix_machine_test(NAME kexec-oops-claimed IMAGE vorix ARCHIVE kexec-oops-claimed ACCELS tcg MACHINES q35
  MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" NO_DEFAULT_REJECTS
  EXPECT [[^vt: kexec_boot_load ok$]] [[^Oops: ]] [[^Kernel command line: .* kexec_crash_boot$]]
         ${VORIX_STARTUP_END}
  REJECT [[^vt: .* FAILED]] [[Kernel panic]])

# Debian's kexec-tools inside the system: kexec -l and -e start a second
# Vorix. The tools jump to an ELF image's entry as a physical address, so
# their copy of the image names its entry so.
set(kexec_phys_image ${VORIX_ARCHIVE_DIR}/kexec-vorix-phys.elf)
add_custom_command(OUTPUT ${kexec_phys_image}
  COMMAND sh -c "objcopy --set-start 0x$(readelf -l ${kexec_image} | awk '$1 == \"LOAD\" { print substr($4, 3); exit }') ${kexec_image} ${kexec_phys_image}"
  DEPENDS ${kexec_image} VERBATIM)
add_custom_target(vorix-kexec-phys-image DEPENDS ${kexec_phys_image})
vorix_debian_archive(NAME debian-kexec PACKAGES kexec-tools PROGRAMS /sbin/kexec
  LINES "file /vorix.elf ${kexec_phys_image} 0644"
        "file /bin/kexec-debian ${VORIX_USER_SRC}/kexec/kexec-tools.sh 0755")
add_dependencies(vorix-archive-debian-kexec vorix-kexec-phys-image)
vorix_machine_test(NAME kexec-debian IMAGE vorix ARCHIVE debian-kexec MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^kexec-debian: load ok$]] [[^kexec-debian: loaded ok$]] [[^Starting new kernel$]]
         [[^Kernel command line: .* kexec_second_boot$]] ${VORIX_STARTUP_END}
  REJECT [[^kexec-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/kexec-debian\r]])

# Debian's kexec-tools loading the crash kernel ("kexec -p"): the tools
# put an ELF image's segments at their physical addresses, so a guest
# tool first moves the image's physical addresses to the reserved region
# (the kernel runs at any 2 MB-aligned offset). A SysRq crash starts it;
# its shell then reads the dead kernel's notes through the dump headers
# the tools left for it.
vorix_user_program(NAME crash-image SOURCES ${VORIX_USER_SRC}/kexec/crash_image.cc FREESTANDING
  FLAGS -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})
vorix_test_archive(NAME kexec-crash-side PROGRAMS crash-image)
vorix_debian_archive(NAME debian-kexec-crash PACKAGES kexec-tools PROGRAMS /sbin/kexec
  LINES "file /vorix.elf ${kexec_phys_image} 0644"
        "file /crash.cpio.gz ${VORIX_ARCHIVE_DIR}/kexec-crash-side.cpio.gz 0644"
        "file /bin/crash-image ${VORIX_USER_DIR}/crash-image 0755"
        "file /bin/kexec-crash-debian ${VORIX_USER_SRC}/kexec/kexec-crash-tools.sh 0755")
add_dependencies(vorix-archive-debian-kexec-crash vorix-kexec-phys-image vorix-archive-kexec-crash-side
  vorix-user-crash-image)
vorix_machine_test(NAME kexec-crash-debian IMAGE vorix ARCHIVE debian-kexec-crash MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" NO_DEFAULT_REJECTS
  EXPECT [[^crash-image: placed at [0-9a-f]+$]] [[^kexec-crash-debian: load ok$]]
         [[^kexec-crash-debian: loaded ok$]] [[^SysRq : Trigger a crash$]]
         [[^BUG: sleeping function called from invalid context at .*/fault\.cc:[0-9]+$]]
         [[^Kernel command line: .* kexec_crash_boot]] ${VORIX_STARTUP_END}
         [[^crash-notes: core header at [0-9a-f]+, [0-9]+ segments$]]
         [[^crash-notes: 1 register notes, 1 crash-dump information notes$]]
  REJECT [[^kexec-crash-debian: .* FAILED]] [[^crash-(image|notes): .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/kexec-crash-debian\r]] [[/ # \x1b\x5b6n$]] [[/bin/crash-image notes\r]])
# The same on two processors: the second one, stopped by NMI, leaves its
# register note too.
vorix_machine_test(NAME kexec-crash-debian-smp2 IMAGE vorix ARCHIVE debian-kexec-crash MACHINES q35 SMP 2
  ACCELS tcg MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}" NO_DEFAULT_REJECTS
  EXPECT [[^kexec-crash-debian: loaded ok$]] [[^Kernel command line: .* kexec_crash_boot]]
         ${VORIX_STARTUP_END} [[^crash-notes: 2 register notes, 1 crash-dump information notes$]]
  REJECT [[^kexec-crash-debian: .* FAILED]] [[^crash-(image|notes): .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/kexec-crash-debian\r]] [[/ # \x1b\x5b6n$]] [[/bin/crash-image notes\r]])

# Pages taken for an image keep clear of the segments' destinations
# (tests/kernel/kexec_pages_ktest.cc).
vorix_machine_test(NAME kexec-pages-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=kexec_pages_avoid_segment_destinations,kexec_pages_take_over_a_listed_source"
  EXPECT [[ktest: 2 passed, 0 failed]] REJECT [[ktest: .* FAILED]] [[kernel BUG|WARNING: at]])
