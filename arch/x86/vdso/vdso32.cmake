# The three 32-bit vDSO images (arch/x86/vdso/image/vdso32/), one per way
# of entering the kernel, built apart as 32-bit shared objects and
# assembled into the image between vdso32_<kind>_start and _end.
set(vdso32_src ${CMAKE_SOURCE_DIR}/arch/x86/vdso/image/vdso32/vdso32.S)
set(vdso32_lds ${CMAKE_SOURCE_DIR}/arch/x86/vdso/image/vdso32/vdso32.lds)
set(vdso32_incbin "\t.section .rodata,\"a\"\n")
set(vdso32_sos)
foreach(kind int80 syscall sysenter)
  string(TOUPPER ${kind} KIND)
  set(so ${vdso_dir}/vdso32-${kind}.so)
  add_custom_command(OUTPUT ${so}
    COMMAND ${CMAKE_C_COMPILER} -m32 -DVDSO32_${KIND} -c ${vdso32_src} -o ${vdso_dir}/vdso32-${kind}.o
    COMMAND ${CMAKE_C_COMPILER} -m32 -nostdlib -shared -Wl,-T,${vdso32_lds}
      -Wl,-soname=vorix-gate.so.1 -Wl,--hash-style=both -Wl,--build-id=none
      -Wl,-z,max-page-size=4096 -o ${so} ${vdso_dir}/vdso32-${kind}.o
    DEPENDS ${vdso32_src} ${vdso32_lds}
    COMMENT "Building the 32-bit ${kind} vDSO" VERBATIM)
  string(APPEND vdso32_incbin "\t.balign 4096\n\t.globl vdso32_${kind}_start\nvdso32_${kind}_start:\n\t.incbin \"${so}\"\n\t.globl vdso32_${kind}_end\nvdso32_${kind}_end:\n")
  list(APPEND vdso32_sos ${so})
endforeach()
string(APPEND vdso32_incbin "\t.section .note.GNU-stack,\"\",@progbits\n")
file(CONFIGURE OUTPUT ${vdso_dir}/vdso32_image.S CONTENT "${vdso32_incbin}")
set_source_files_properties(${vdso_dir}/vdso32_image.S PROPERTIES OBJECT_DEPENDS "${vdso32_sos}")
target_sources(vorix_vdso PRIVATE ${vdso_dir}/vdso32_image.S)
