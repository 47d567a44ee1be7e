# zlib as the kernel builds it (Z_SOLO, no C library), driven from the host.
vorix_hostk_library(vorix_zlib_host ${VORIX_ZLIB_SOURCES})
target_compile_definitions(vorix_zlib_host PRIVATE Z_SOLO)
target_compile_options(vorix_zlib_host PRIVATE -w)
set(zfix ${CMAKE_CURRENT_BINARY_DIR}/zlib_fixture)
add_custom_command(OUTPUT ${zfix}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/include/vorix/errno.h ${zfix}
  COMMAND gzip -9 -n -f -k ${zfix}
  DEPENDS ${CMAKE_SOURCE_DIR}/include/vorix/errno.h VERBATIM)
add_custom_target(zlib_fixture DEPENDS ${zfix}.gz)
vorix_host_test(zlib_test TESTS zlib_test.cc LIBS vorix_zlib_host)
add_dependencies(zlib_test zlib_fixture)
target_include_directories(zlib_test PRIVATE ${VORIX_ZLIB_DIR})
target_compile_definitions(zlib_test PRIVATE Z_SOLO ZLIB_FIXTURE="${zfix}")
