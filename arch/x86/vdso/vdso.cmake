# The 64-bit vDSO: arch/x86/vdso/image/ is user-space code, built here as a
# position-independent shared object (not part of the kernel's sources)
# and assembled into the image between vdso_image_start and vdso_image_end.
set(vdso_src ${CMAKE_SOURCE_DIR}/arch/x86/vdso/image/vclock_gettime.cc)
set(vdso_lds ${CMAKE_SOURCE_DIR}/arch/x86/vdso/image/vdso.lds)
set(vdso_dir ${CMAKE_BINARY_DIR}/vdso)
set(vdso_so ${vdso_dir}/vdso64.so)
file(MAKE_DIRECTORY ${vdso_dir})
add_custom_command(OUTPUT ${vdso_so}
  COMMAND ${CMAKE_CXX_COMPILER} -std=gnu++20 -O2 -fPIC -ffreestanding -nostdinc
    -isystem ${VORIX_CC_INCLUDE} -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-stack-protector -fvisibility=hidden -Wall -Wextra -Werror
    -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/x86/include
    -c ${vdso_src} -o ${vdso_dir}/vclock_gettime.o
  COMMAND ${CMAKE_CXX_COMPILER} -nostdlib -shared -Wl,-T,${vdso_lds} -Wl,-soname=vorix-vdso.so.1
    -Wl,--hash-style=both -Wl,--build-id=none -Wl,-z,max-page-size=4096 -Wl,--no-undefined
    -o ${vdso_so} ${vdso_dir}/vclock_gettime.o
  DEPENDS ${vdso_src} ${vdso_lds} ${CMAKE_SOURCE_DIR}/arch/x86/include/asm/vsyscall.h
          ${CMAKE_SOURCE_DIR}/arch/x86/vdso/vdso_vars.h
  COMMENT "Building the 64-bit vDSO" VERBATIM)
file(CONFIGURE OUTPUT ${vdso_dir}/vdso_image.S CONTENT
"\t.section .rodata,\"a\"\n\t.balign 4096\n\t.globl vdso_image_start\nvdso_image_start:\n\t.incbin \"${vdso_so}\"\n\t.globl vdso_image_end\nvdso_image_end:\n\t.section .note.GNU-stack,\"\",@progbits\n")
set_source_files_properties(${vdso_dir}/vdso_image.S PROPERTIES OBJECT_DEPENDS ${vdso_so})
add_library(vorix_vdso OBJECT ${vdso_dir}/vdso_image.S)
vorix_kernel_target(vorix_vdso)
include(${CMAKE_CURRENT_LIST_DIR}/vdso32.cmake)
