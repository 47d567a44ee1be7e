# Archives of Debian's own programs, for cases that run them inside the
# system (tools/debian-archive):
#
#   vorix_debian_archive(NAME <name> PACKAGES <package>... PROGRAMS </path>...
#     [FILES </path>...] [LINES <list line>...] [BUILT </guest>=<host>...])
#
# packs ${VORIX_ARCHIVE_DIR}/<name>.cpio.gz at build time: the PROGRAMS
# (guest paths, as the packages place them) with the closure of their shared
# libraries and the dynamic loader, FILES of the packages as they stand,
# raw LINES of the tools/mkarchive list format, and BUILT programs made by
# the build (packed at the guest path, their libraries from the packages). The .debs are fetched
# with apt-get download from the machine's package sources into the build
# tree (kept for rebuilds) and never installed. A case boots with it through
# vorix_machine_test(... ARCHIVE <name>): unpacked over the built-in
# archive, so busybox's init and shell start and the programs are on PATH.

set(VORIX_DEBIAN_ARCHIVE ${CMAKE_SOURCE_DIR}/tools/debian-archive)
set(VORIX_DEBIAN_DIR ${CMAKE_BINARY_DIR}/debian)
# One fetch at a time: the archives share apt's lists and its lock.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vorix_debian=1)

function(vorix_debian_archive)
  cmake_parse_arguments(PARSE_ARGV 0 D "" "NAME" "PACKAGES;PROGRAMS;FILES;LINES;BUILT")
  if(NOT D_NAME OR NOT D_PACKAGES OR (NOT D_PROGRAMS AND NOT D_BUILT))
    message(FATAL_ERROR "vorix_debian_archive needs NAME, PACKAGES and PROGRAMS or BUILT")
  endif()
  set(args --work ${VORIX_DEBIAN_DIR}/${D_NAME} --apt-dir ${VORIX_DEBIAN_DIR}/apt)
  foreach(p ${D_PROGRAMS})
    list(APPEND args --program ${p})
  endforeach()
  foreach(f ${D_FILES})
    list(APPEND args --file ${f})
  endforeach()
  set(sources)
  foreach(b ${D_BUILT})
    list(APPEND args --built ${b})
    string(REGEX REPLACE "^[^=]*=" "" host "${b}")
    list(APPEND sources ${host})
  endforeach()
  foreach(l ${D_LINES})
    list(APPEND args --line ${l})
    # A file the archive takes from the tree packs again when it changes.
    if(l MATCHES "^file +[^ ]+ +([^ ]+)")
      list(APPEND sources ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(out ${VORIX_ARCHIVE_DIR}/${D_NAME}.cpio.gz)
  # The arguments in a stamp, so that changing them packs again.
  string(SHA1 key "${args};${D_PACKAGES}")
  file(CONFIGURE OUTPUT ${VORIX_DEBIAN_DIR}/${D_NAME}.args CONTENT "${key}\n" @ONLY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${VORIX_DEBIAN_ARCHIVE} ${args} -o ${out} ${D_PACKAGES}
    DEPENDS ${VORIX_DEBIAN_ARCHIVE} ${VORIX_MKARCHIVE} ${VORIX_DEBIAN_DIR}/${D_NAME}.args ${sources}
    JOB_POOL vorix_debian
    COMMENT "Packing Debian programs ${D_NAME}" VERBATIM)
  add_custom_target(vorix-archive-${D_NAME} ALL DEPENDS ${out})
endfunction()

# The tool's library resolution, on this machine's own files (no fetch).
add_test(NAME tools.debian-archive
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/test_debian_archive.py)
set_tests_properties(tools.debian-archive PROPERTIES TIMEOUT 60)
