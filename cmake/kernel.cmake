# Compiler flags of kernel code, and the same code compiled for the host.

# A task's kernel stack is 8 KiB: no function may take close to half of it
# for its own frame (a copy of two 4 KiB records once overran it).
set(VORIX_KERNEL_FRAME_LIMIT -Wframe-larger-than=3584)

# The checkout's path stays out of the image: the whole file is a boot
# module, so its size (debug information included) moves where the next
# module lands and what the boot leaves free.
set(VORIX_KERNEL_PATH_MAPS -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

set(VORIX_KERNEL_CXXFLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${VORIX_CC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -fno-unwind-tables -mno-red-zone -mcmodel=kernel -fno-pic -fno-pie -mno-mmx -mno-sse
  -mno-sse2 -mno-80387 -mno-3dnow -mno-avx -fno-common -fno-stack-protector
  -fno-tree-loop-distribute-patterns -fno-strict-aliasing -fno-delete-null-pointer-checks
  -fno-omit-frame-pointer -O2 -g ${VORIX_KERNEL_PATH_MAPS}
  -Wall -Wextra -Werror -Wformat=2 -Wformat-security -Wno-missing-field-initializers
  -Wno-unused-parameter -Wno-address-of-packed-member ${VORIX_KERNEL_FRAME_LIMIT})

set(VORIX_KERNEL_CFLAGS
  -std=gnu11 -ffreestanding -nostdinc -isystem ${VORIX_CC_INCLUDE}
  -fno-asynchronous-unwind-tables -fno-unwind-tables -mno-red-zone -mcmodel=kernel -fno-pic
  -fno-pie -mno-mmx -mno-sse -mno-sse2 -mno-80387 -mno-avx -fno-common -fno-stack-protector
  -fno-tree-loop-distribute-patterns -O2 -g ${VORIX_KERNEL_PATH_MAPS} ${VORIX_KERNEL_FRAME_LIMIT})

set(VORIX_KERNEL_ASFLAGS -fno-pic -fno-pie -D__ASSEMBLY__ ${VORIX_KERNEL_PATH_MAPS})

set(VORIX_KERNEL_INCLUDES
  ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/x86/include
  ${CMAKE_BINARY_DIR}/generated)

function(vorix_kernel_target tgt)
  target_include_directories(${tgt} PRIVATE ${VORIX_KERNEL_INCLUDES})
  target_compile_options(${tgt} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VORIX_KERNEL_CXXFLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${VORIX_KERNEL_CFLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${VORIX_KERNEL_ASFLAGS}>)
  target_compile_definitions(${tgt} PRIVATE __KERNEL__)
endfunction()

# Kernel code built for the host: still freestanding (only the project's
# headers), but host code model, host asm/ stand-ins and sanitisers.
set(VORIX_HOSTK_CXXFLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${VORIX_CC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-common
  -fno-tree-loop-distribute-patterns -fno-strict-aliasing -O1 -g
  -Wall -Wextra -Werror -Wformat=2 -Wformat-security -Wno-missing-field-initializers
  -Wno-unused-parameter -Wno-address-of-packed-member)
set(VORIX_HOSTK_CFLAGS -std=gnu11 -ffreestanding -O1 -g -DZ_SOLO)
set(VORIX_HOST_SANFLAGS)
if(VORIX_SANITIZE)
  set(VORIX_HOST_SANFLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
endif()

# The kernel symbol table: the image is linked three times. Stage 0 has an
# empty table; its symbols give a table of the final size (stage 1); the
# symbols of stage 1, whose layout no longer changes, give the final
# table. The last step checks that the table matches the final image.
add_executable(vorix_kallsyms ${CMAKE_SOURCE_DIR}/tools/kallsyms/kallsyms.cc
               ${CMAKE_SOURCE_DIR}/tools/kallsyms/compress.cc)

function(vorix_kallsyms_table out image_target)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "nm -n -C $<TARGET_FILE:${image_target}> | $<TARGET_FILE:vorix_kallsyms> > ${out}"
    DEPENDS ${image_target} vorix_kallsyms VERBATIM)
endfunction()

# link_fn(target objects...) makes one image target; this wraps it.
function(vorix_kallsyms_image name link_fn)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/kallsyms)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(OUTPUT ${dir}/${name}-0.S
    COMMAND sh -c "$<TARGET_FILE:vorix_kallsyms> < /dev/null > ${dir}/${name}-0.S"
    DEPENDS vorix_kallsyms VERBATIM)
  cmake_language(CALL ${link_fn} ${name}-kstage0 ${ARGN} ${dir}/${name}-0.S)
  vorix_kallsyms_table(${dir}/${name}-1.S ${name}-kstage0)
  cmake_language(CALL ${link_fn} ${name}-kstage1 ${ARGN} ${dir}/${name}-1.S)
  vorix_kallsyms_table(${dir}/${name}-2.S ${name}-kstage1)
  cmake_language(CALL ${link_fn} ${name} ${ARGN} ${dir}/${name}-2.S)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND sh -c "nm -n -C $<TARGET_FILE:${name}> | $<TARGET_FILE:vorix_kallsyms> | cmp -s - ${dir}/${name}-2.S || { echo 'kallsyms: the symbol table does not match the image' >&2; exit 1; }"
    VERBATIM)
  foreach(t ${name}-kstage0 ${name}-kstage1 ${name})
    vorix_kernel_target(${t})
  endforeach()
endfunction()
