# The kernel image: every source under the kernel directories is part of it.
# tests/kernel/ is linked only into the test image.

set(VORIX_KERNEL_DIRS arch/x86 init kernel mm lib drivers fs block net ipc security crypto usr)
set(VORIX_KSRC)
foreach(d ${VORIX_KERNEL_DIRS})
  file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cc
       ${CMAKE_SOURCE_DIR}/${d}/*.c ${CMAKE_SOURCE_DIR}/${d}/*.S)
  list(APPEND VORIX_KSRC ${s})
endforeach()
list(FILTER VORIX_KSRC EXCLUDE REGEX "/arch/x86/boot/loader/")
# User-space code of the vDSO, built apart (arch/x86/vdso/vdso.cmake).
list(FILTER VORIX_KSRC EXCLUDE REGEX "/arch/x86/vdso/image/")

add_library(vorix_kobj OBJECT ${VORIX_KSRC})
vorix_kernel_target(vorix_kobj)
# The gzip wrapper drives the zlib that is linked into the image.
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/decompress_inflate.cc TARGET_DIRECTORY vorix_kobj
  PROPERTIES INCLUDE_DIRECTORIES ${VORIX_ZLIB_DIR} COMPILE_DEFINITIONS Z_SOLO)
set_source_files_properties(${CMAKE_SOURCE_DIR}/fs/exec/binfmt_elf_core.cc TARGET_DIRECTORY vorix_kobj
  PROPERTIES INCLUDE_DIRECTORIES ${VORIX_ZLIB_DIR} COMPILE_DEFINITIONS Z_SOLO)
set_source_files_properties(${CMAKE_SOURCE_DIR}/fs/isofs/compress.cc TARGET_DIRECTORY vorix_kobj
  PROPERTIES INCLUDE_DIRECTORIES ${VORIX_ZLIB_DIR} COMPILE_DEFINITIONS Z_SOLO)
set_source_files_properties(${CMAKE_SOURCE_DIR}/fs/jffs2/compr_zlib.cc TARGET_DIRECTORY vorix_kobj
  PROPERTIES INCLUDE_DIRECTORIES ${VORIX_ZLIB_DIR} COMPILE_DEFINITIONS Z_SOLO)

# A build for measuring only (bench/README.md): the lock checks and the
# scheduler statistics compiled out of the files that hold them.
option(VORIX_BENCH_NO_CHECKS "Leave lock debugging and scheduler statistics out (benchmarks only)" OFF)
if(VORIX_BENCH_NO_CHECKS)
  file(GLOB vorix_checked_sources ${CMAKE_SOURCE_DIR}/kernel/sched/*.cc)
  list(APPEND vorix_checked_sources ${CMAKE_SOURCE_DIR}/kernel/locking/spinlock.cc
       ${CMAKE_SOURCE_DIR}/kernel/locking/mutex.cc ${CMAKE_SOURCE_DIR}/lib/spinlock_debug.cc)
  set_source_files_properties(${vorix_checked_sources} TARGET_DIRECTORY vorix_kobj
    PROPERTIES COMPILE_DEFINITIONS VORIX_BENCH_NO_CHECKS)
endif()

add_library(vorix_zlib OBJECT ${VORIX_ZLIB_SOURCES})
vorix_kernel_target(vorix_zlib)
target_compile_definitions(vorix_zlib PRIVATE Z_SOLO)
target_compile_options(vorix_zlib PRIVATE -w)

file(GLOB VORIX_KTEST_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/*.cc
     ${CMAKE_SOURCE_DIR}/bench/kernel/*.cc)
add_library(vorix_ktest OBJECT ${VORIX_KTEST_SRC} ${CMAKE_SOURCE_DIR}/tests/kernel/ktest_marker.S)
vorix_kernel_target(vorix_ktest)

set(VORIX_LDSCRIPT ${CMAKE_SOURCE_DIR}/arch/x86/kernel/vorix.lds)
# The initcall order, included by the linker script from its own directory.
set(VORIX_LDSCRIPT_PARTS ${VORIX_LDSCRIPT} ${CMAKE_SOURCE_DIR}/arch/x86/kernel/initcalls.lds)

function(vorix_image_link name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX
                        LINK_DEPENDS "${VORIX_LDSCRIPT_PARTS}")
  # -L before -T: ld reads the script, and its INCLUDE, where -T stands.
  target_link_options(${name} PRIVATE -nostdlib -static -no-pie
                      -Wl,-L,${CMAKE_SOURCE_DIR}/arch/x86/kernel -Wl,-T,${VORIX_LDSCRIPT}
                      -Wl,--build-id=sha1 -Wl,-z,max-page-size=0x1000 -Wl,-z,noexecstack
                      -Wl,--no-warn-rwx-segments)
  target_link_libraries(${name} PRIVATE gcc)
endfunction()

# Every image carries its own symbol table (cmake/kernel.cmake).
function(vorix_image name)
  vorix_kallsyms_image(${name} vorix_image_link ${ARGN})
endfunction()

# The built-in archive of each image (usr/archive.cmake).
include(${CMAKE_SOURCE_DIR}/usr/archive.cmake)
include(${CMAKE_SOURCE_DIR}/arch/x86/vdso/vdso.cmake)

vorix_image(vorix $<TARGET_OBJECTS:vorix_kobj> $<TARGET_OBJECTS:vorix_zlib>
            $<TARGET_OBJECTS:vorix_initramfs> $<TARGET_OBJECTS:vorix_vdso>)
vorix_image(vorix-test $<TARGET_OBJECTS:vorix_kobj> $<TARGET_OBJECTS:vorix_zlib>
            $<TARGET_OBJECTS:vorix_ktest> $<TARGET_OBJECTS:vorix_initramfs_test>
            $<TARGET_OBJECTS:vorix_vdso>)
