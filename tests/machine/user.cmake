# Guest test programs and the archives machine cases boot with.
# tests/machine/README.md tells how to add a user-program test.
#
#   vorix_user_program(NAME <name> SOURCES <file>... [FREESTANDING] [FLAGS <flag>...])
#
# builds a static program ${VORIX_USER_DIR}/<name>: C built with musl-gcc
# -static (default) or, with FREESTANDING, gcc -nostdlib with the library's
# own _start. Both link the helper library (tests/user/lib/vt.c) and see
# tests/user/include (vt.h, vt_sys.h) and the kernel's asm/unistd_64.h.
#
#   vorix_test_archive(NAME <name> [INIT <program>] [PROGRAMS <program>[=/path]...]
#     [FILES <source>=/path...] [SCRIPTS <source>=/path...] [LINES <list line>...]
#     [TREE <directory>=/path] [BUSYBOX])
#
# packs ${VORIX_ARCHIVE_DIR}/<name>.cpio.gz (gzip newc) with tools/mkarchive:
# the device nodes and mount points of every archive (/dev/console,
# /dev/null, /dev/tty, /dev/ttyS0, /proc, /sys, /dev/pts, /tmp), the
# program INIT as "/init", PROGRAMS under /bin (or where given), FILES
# (mode 0644) and SCRIPTS (mode 0755) from paths relative to the calling
# CMakeLists, raw LINES of the list format (see tools/mkarchive), a TREE of
# fixtures, and with BUSYBOX Debian's static busybox as /bin/busybox with
# its applet links. A machine case boots with it through
# vorix_machine_test(... ARCHIVE <name>), as the external ramdisk, so
# changing a test rebuilds neither image.

set(VORIX_USER_DIR ${CMAKE_BINARY_DIR}/user)
set(VORIX_USER_SRC ${CMAKE_SOURCE_DIR}/tests/user)
set(VORIX_ARCHIVE_DIR ${CMAKE_BINARY_DIR}/archives)
find_program(VORIX_MUSL_GCC musl-gcc)
find_program(VORIX_HOST_GCC gcc)
file(MAKE_DIRECTORY ${VORIX_USER_DIR} ${VORIX_ARCHIVE_DIR})

function(vorix_user_program)
  cmake_parse_arguments(PARSE_ARGV 0 U "FREESTANDING" "NAME" "SOURCES;FLAGS")
  if(NOT U_NAME OR NOT U_SOURCES)
    message(FATAL_ERROR "vorix_user_program needs NAME and SOURCES")
  endif()
  set(srcs)
  # The headers beside the sources and the shared ones: the compiler is
  # run directly, so nothing else tells a header change to rebuild.
  file(GLOB hdrs ${VORIX_USER_SRC}/include/*.h)
  foreach(s ${U_SOURCES})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND srcs ${s})
    get_filename_component(d ${s} DIRECTORY)
    file(GLOB local_hdrs ${d}/*.h)
    list(APPEND hdrs ${local_hdrs})
  endforeach()
  set(out ${VORIX_USER_DIR}/${U_NAME})
  # The project's asm/ headers first for "asm/..." includes: the host
  # compiler's own search path has the host's, which must never be read.
  # The checkout's path stays out of the debug information: the archive's
  # size, and with it the memory a boot leaves free, must not follow it.
  set(common -static -O2 -g -Wall -Wextra -Werror -Wno-unused-parameter
      -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=build
      -iquote ${CMAKE_SOURCE_DIR}/arch/x86/include
      -I${VORIX_USER_SRC}/include -idirafter ${CMAKE_SOURCE_DIR}/arch/x86/include)
  if(U_FREESTANDING)
    set(cc ${VORIX_HOST_GCC} -nostdlib -ffreestanding -fno-pie -no-pie -fno-stack-protector
        -fno-asynchronous-unwind-tables ${common})
    set(lib ${VORIX_USER_SRC}/lib/vt.c ${VORIX_USER_SRC}/lib/vt_start.S)
  else()
    if(NOT VORIX_MUSL_GCC)
      message(FATAL_ERROR "musl-gcc not found: run tools/deps")
    endif()
    set(cc ${VORIX_MUSL_GCC} ${common})
    set(lib ${VORIX_USER_SRC}/lib/vt.c)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${cc} ${U_FLAGS} -o ${out} ${srcs} ${lib} -lgcc
    DEPENDS ${srcs} ${lib} ${hdrs}
            ${CMAKE_SOURCE_DIR}/arch/x86/include/asm/unistd_64.h
    COMMENT "Building guest program ${U_NAME}" VERBATIM)
  add_custom_target(vorix-user-${U_NAME} ALL DEPENDS ${out})
endfunction()

# VORIX_ARCHIVE_BASE, vorix_busybox_lines: usr/archive.cmake.
function(vorix_test_archive)
  cmake_parse_arguments(PARSE_ARGV 0 A "BUSYBOX" "NAME;INIT;TREE"
    "PROGRAMS;FILES;SCRIPTS;LINES")
  if(NOT A_NAME)
    message(FATAL_ERROR "vorix_test_archive needs NAME")
  endif()
  set(lines ${VORIX_ARCHIVE_BASE})
  set(deps ${VORIX_MKARCHIVE})
  set(targets)
  if(A_BUSYBOX)
    vorix_busybox_lines(bb)
    list(APPEND lines ${bb})
    list(APPEND deps ${VORIX_BUSYBOX})
  endif()
  if(A_INIT)
    list(APPEND lines "file /init ${VORIX_USER_DIR}/${A_INIT} 0755")
    list(APPEND deps ${VORIX_USER_DIR}/${A_INIT})
    list(APPEND targets vorix-user-${A_INIT})
  endif()
  foreach(p ${A_PROGRAMS})
    if(p MATCHES "^([^=]+)=(.+)$")
      set(prog ${CMAKE_MATCH_1})
      set(dst ${CMAKE_MATCH_2})
    else()
      set(prog ${p})
      set(dst /bin/${p})
    endif()
    list(APPEND lines "file ${dst} ${VORIX_USER_DIR}/${prog} 0755")
    list(APPEND deps ${VORIX_USER_DIR}/${prog})
    list(APPEND targets vorix-user-${prog})
  endforeach()
  foreach(kind FILES SCRIPTS)
    set(mode 0644)
    if(kind STREQUAL "SCRIPTS")
      set(mode 0755)
    endif()
    foreach(f ${A_${kind}})
      if(NOT f MATCHES "^([^=]+)=(/.+)$")
        message(FATAL_ERROR "${A_NAME}: ${kind} entries are <source>=/<path>: ${f}")
      endif()
      get_filename_component(src ${CMAKE_MATCH_1} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND lines "file ${CMAKE_MATCH_2} ${src} ${mode}")
      list(APPEND deps ${src})
    endforeach()
  endforeach()
  if(A_TREE)
    if(NOT A_TREE MATCHES "^([^=]+)=(/.*)$")
      message(FATAL_ERROR "${A_NAME}: TREE is <directory>=/<path>")
    endif()
    get_filename_component(src ${CMAKE_MATCH_1} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND lines "tree ${CMAKE_MATCH_2} ${src}")
    file(GLOB_RECURSE tree_files CONFIGURE_DEPENDS ${src}/*)
    list(APPEND deps ${tree_files})
  endif()
  list(APPEND lines ${A_LINES})
  list(JOIN lines "\n" text)
  set(list_file ${VORIX_ARCHIVE_DIR}/${A_NAME}.list)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${text}\n" @ONLY)
  set(out ${VORIX_ARCHIVE_DIR}/${A_NAME}.cpio.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${VORIX_MKARCHIVE} ${list_file} -o ${out}
    DEPENDS ${deps} ${list_file} ${targets}
    COMMENT "Packing test archive ${A_NAME}" VERBATIM)
  add_custom_target(vorix-archive-${A_NAME} ALL DEPENDS ${out})
endfunction()
