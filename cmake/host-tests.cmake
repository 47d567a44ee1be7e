# Host unit tests: GoogleTest programs linking kernel sources compiled for
# the host. The kernel's definitions of names that the C library also has
# (memcpy, vsnprintf, ...) are renamed to vx_* in the kernel objects, so
# that the test program keeps the host's and tests call the kernel's as
# vx_* (tests/host/include/vx_libc.h).

find_package(GTest REQUIRED)
find_program(VORIX_OBJCOPY objcopy REQUIRED)
set(VORIX_LIBC_NAMES ${CMAKE_SOURCE_DIR}/tests/host/libc-names.txt)

# Line tables are enough for sanitiser reports and test failures; full
# debug information would double the build tree of two host builds.
set(VORIX_HOST_DEBUGFLAGS -g1)

set(VORIX_HOSTK_INCLUDES
  ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/host/include ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/arch/x86/include ${CMAKE_BINARY_DIR}/generated)

function(vorix_hostk_library lib)
  add_library(${lib} STATIC ${ARGN})
  target_include_directories(${lib} PRIVATE ${VORIX_HOSTK_INCLUDES})
  target_compile_options(${lib} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VORIX_HOSTK_CXXFLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${VORIX_HOSTK_CFLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__> ${VORIX_HOST_SANFLAGS} ${VORIX_HOST_DEBUGFLAGS})
  target_compile_definitions(${lib} PRIVATE __KERNEL__ VORIX_HOST)
  add_custom_command(TARGET ${lib} POST_BUILD
    COMMAND ${VORIX_OBJCOPY} --redefine-syms=${VORIX_LIBC_NAMES} $<TARGET_FILE:${lib}>
    VERBATIM)
endfunction()

# What GCC 12 misreports in the C++ library's own templates at -O3 (see
# vorix_host_test): still printed, not fatal, in the builds that use -O3.
set(VORIX_HOST_O3_NOERRORS -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow
  -Wno-error=stringop-overread)
set(VORIX_HOST_O3_NOERRORS
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:${VORIX_HOST_O3_NOERRORS}>")

# vorix_host_test(NAME TESTS a_test.cc ... KERNEL lib/x.cc ... [LIBS ...] [TIMEOUT seconds])
# Every host test has a time limit (default 120 s, sanitisers included): a
# regression that loops fails the test instead of hanging the suite.
set(VORIX_HOST_TEST_TIMEOUT 120)
function(vorix_host_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "TESTS;KERNEL;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${VORIX_HOST_TEST_TIMEOUT})
  endif()
  set(libs)
  if(T_KERNEL)
    list(TRANSFORM T_KERNEL PREPEND ${CMAKE_SOURCE_DIR}/)
    vorix_hostk_library(${name}_k ${T_KERNEL})
    list(APPEND libs ${name}_k)
  endif()
  list(TRANSFORM T_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/host/)
  add_executable(${name} ${T_TESTS})
  target_include_directories(${name} PRIVATE ${VORIX_HOSTK_INCLUDES})
  target_compile_definitions(${name} PRIVATE VORIX_HOST VORIX_HOST_TEST)
  # The sanitizers make the compiler see uninitialised reads inside the C++
  # library's own templates (std::regex) that are not there. At -O3 GCC 12
  # inlines std::string and std::vector far enough to report overlaps and
  # overflows in their own copies (string concatenation, vector growth)
  # that cannot happen; they stay warnings there.
  target_compile_options(${name} PRIVATE -include sys/types.h -Wall -Wextra -Werror -Wno-missing-field-initializers
                         -Wno-unused-parameter $<$<BOOL:${VORIX_SANITIZE}>:-Wno-maybe-uninitialized>
                         ${VORIX_HOST_O3_NOERRORS} ${VORIX_HOST_SANFLAGS} ${VORIX_HOST_DEBUGFLAGS})
  target_link_options(${name} PRIVATE ${VORIX_HOST_SANFLAGS})
  target_link_libraries(${name} PRIVATE ${libs} ${T_LIBS} vorix_hostbase GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  # A skipped case shows as a skipped test, not a pass.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
endfunction()
