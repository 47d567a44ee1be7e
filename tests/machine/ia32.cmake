# 32-bit (i386) programs: freestanding ones for the entry paths, built on
# the host with gcc -m32 against the kernel's asm/unistd_32.h.
function(vorix_ia32_program name src)
  set(out ${VORIX_USER_DIR}/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${VORIX_HOST_GCC} -m32 -nostdlib -ffreestanding -fno-pie -no-pie -fno-stack-protector
      -static -O2 -Wall -Wextra -Werror -Wno-unused-parameter
      -idirafter ${CMAKE_SOURCE_DIR}/arch/x86/include ${ARGN} -o ${out} ${src}
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/arch/x86/include/asm/unistd_32.h
    COMMENT "Building 32-bit guest program ${name}" VERBATIM)
  add_custom_target(vorix-user-${name} ALL DEPENDS ${out})
endfunction()

vorix_ia32_program(ia32-entry ${VORIX_USER_SRC}/ia32/entry32.c)
vorix_test_archive(NAME ia32-entry INIT ia32-entry)

# The processor model decides the vDSO's entry: SYSCALL on the emulator's
# default (AMD) model, SYSENTER on an Intel one.
vorix_machine_test(NAME ia32-entry IMAGE vorix ARCHIVE ia32-entry MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME ia32-entry-intel IMAGE vorix ARCHIVE ia32-entry MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu qemu64,vendor=GenuineIntel)

# The same checks on the host's i386 C library, static and dynamic; the
# dynamic program brings its loader and library into the archive.
set(ia32_libc_src ${VORIX_USER_SRC}/ia32/libc32.c)
foreach(kind static dynamic)
  set(out ${VORIX_USER_DIR}/ia32-libc-${kind})
  if(kind STREQUAL "static")
    set(link -static)
  else()
    set(link)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${VORIX_HOST_GCC} -m32 ${link} -O2 -Wall -Werror -o ${out} ${ia32_libc_src} -lpthread
    DEPENDS ${ia32_libc_src} COMMENT "Building 32-bit C library program ia32-libc-${kind}" VERBATIM)
  add_custom_target(vorix-user-ia32-libc-${kind} ALL DEPENDS ${out})
endforeach()
vorix_test_archive(NAME ia32-libc-static INIT ia32-libc-static)
vorix_test_archive(NAME ia32-libc-dynamic INIT ia32-libc-dynamic
  LINES "file /lib/ld-linux.so.2 /lib32/ld-linux.so.2 0755"
        "file /lib32/libc.so.6 /lib32/libc.so.6 0755")
foreach(kind static dynamic)
  vorix_machine_test(NAME ia32-libc-${kind} IMAGE vorix ARCHIVE ia32-libc-${kind} MACHINES q35
    ACCELS tcg MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
    EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])
endforeach()
