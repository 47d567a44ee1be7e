# Swap areas: the header check over headers the host's mkswap writes (as
# written, turned to the other byte order, another page size), the slot map and the
# allocator's clusters, priorities and reference counts; the swap token.
find_program(VORIX_MKSWAP mkswap PATHS /sbin /usr/sbin)
if(NOT VORIX_MKSWAP)
  message(FATAL_ERROR "mkswap not found: run tools/deps")
endif()
set(swap_dir ${CMAKE_CURRENT_BINARY_DIR}/swap_fixtures)
set(swap_out ${swap_dir}/native.swap ${swap_dir}/page8k.swap)
add_custom_command(OUTPUT ${swap_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${swap_dir}
  COMMAND sh -c "rm -f native.swap page8k.swap && truncate -s 4M native.swap page8k.swap && ${VORIX_MKSWAP} -q native.swap && ${VORIX_MKSWAP} -q -p 8192 page8k.swap"
  WORKING_DIRECTORY ${swap_dir}
  COMMENT "Writing swap headers with mkswap" VERBATIM)
add_custom_target(vorix-swap-fixtures DEPENDS ${swap_out})
vorix_host_test(swap_area_test TESTS swap_area_test.cc swap_token_test.cc
  KERNEL mm/swap_header.cc mm/swap_slots.cc mm/swap_token.cc)
add_dependencies(swap_area_test vorix-swap-fixtures)
target_compile_definitions(swap_area_test PRIVATE FIXTURES="${swap_dir}")
vorix_host_test(swap_entry_test TESTS swap_entry_test.cc)
