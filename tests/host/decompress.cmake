# The bzip2 and LZMA boot-time decompressors over streams the host's own
# bzip2 and xz tools make at build time from a generated input (runs,
# text and pseudo-random bytes), whole and damaged.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(dc_dir ${CMAKE_CURRENT_BINARY_DIR}/decompress_fixtures)
find_program(VORIX_BZIP2 bzip2)
find_program(VORIX_XZ xz)
if(NOT VORIX_BZIP2 OR NOT VORIX_XZ)
  message(FATAL_ERROR "bzip2 or xz not found: run tools/deps")
endif()
set(dc_out ${dc_dir}/plain.bin ${dc_dir}/plain.bin.l9.bz2 ${dc_dir}/plain.bin.l1.bz2
    ${dc_dir}/plain.bin.lzma ${dc_dir}/plain.bin.props.lzma ${dc_dir}/runs.bin ${dc_dir}/runs.bin.lzma
    ${dc_dir}/runs.bin.bz2)
add_custom_command(OUTPUT ${dc_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dc_dir}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/decompress_input.py ${dc_dir}
  COMMAND sh -c "${VORIX_BZIP2} -9 -c plain.bin > plain.bin.l9.bz2 && ${VORIX_BZIP2} -1 -c plain.bin > plain.bin.l1.bz2 && ${VORIX_XZ} --format=lzma -c plain.bin > plain.bin.lzma && ${VORIX_XZ} --format=lzma -c runs.bin > runs.bin.lzma && ${VORIX_XZ} --format=lzma --lzma1=preset=6,lc=1,lp=2,pb=1 -c plain.bin > plain.bin.props.lzma && ${VORIX_BZIP2} -9 -c runs.bin > runs.bin.bz2"
  WORKING_DIRECTORY ${dc_dir}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/decompress_input.py
  COMMENT "Compressing the decompressor fixtures" VERBATIM)
add_custom_target(vorix-decompress-fixtures DEPENDS ${dc_out})
vorix_host_test(decompress_test TESTS decompress_test.cc
  KERNEL lib/decompress_bunzip2.cc lib/decompress_unlzma.cc)
add_dependencies(decompress_test vorix-decompress-fixtures)
target_compile_definitions(decompress_test PRIVATE FIXTURES="${dc_dir}")
