# Compiler flags of kernel code, and the same code compiled for the host.

set(VORIX_KERNEL_CXXFLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${VORIX_CC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -fno-unwind-tables -mno-red-zone -mcmodel=kernel -fno-pic -fno-pie -mno-mmx -mno-sse
  -mno-sse2 -mno-80387 -mno-3dnow -mno-avx -fno-common -fno-stack-protector
  -fno-tree-loop-distribute-patterns -fno-strict-aliasing -fno-delete-null-pointer-checks
  -fno-omit-frame-pointer -O2 -g -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -Wall -Wextra -Werror -Wformat=2 -Wformat-security -Wno-missing-field-initializers
  -Wno-unused-parameter -Wno-address-of-packed-member)

set(VORIX_KERNEL_CFLAGS
  -std=gnu11 -ffreestanding -nostdinc -isystem ${VORIX_CC_INCLUDE}
  -fno-asynchronous-unwind-tables -fno-unwind-tables -mno-red-zone -mcmodel=kernel -fno-pic
  -fno-pie -mno-mmx -mno-sse -mno-sse2 -mno-80387 -mno-avx -fno-common -fno-stack-protector
  -fno-tree-loop-distribute-patterns -O2 -g)

set(VORIX_KERNEL_ASFLAGS -fno-pic -fno-pie -D__ASSEMBLY__)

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
