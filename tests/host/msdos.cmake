# The MS-DOS partition-table parser over tables written at build time by
# the host's sfdisk and fdisk (held to their listings) and crafted tables.
find_program(VORIX_SFDISK sfdisk PATHS /usr/sbin /sbin)
find_program(VORIX_FDISK fdisk PATHS /usr/sbin /sbin)
if(NOT VORIX_SFDISK OR NOT VORIX_FDISK)
  message(FATAL_ERROR "sfdisk or fdisk not found: run tools/deps")
endif()
set(msdos_dir ${CMAKE_CURRENT_BINARY_DIR}/msdos_images)
set(msdos_out ${msdos_dir}/primary.img ${msdos_dir}/primary.json ${msdos_dir}/chain.img ${msdos_dir}/chain.json
    ${msdos_dir}/sect4k.img ${msdos_dir}/sect4k.list)
add_custom_command(OUTPUT ${msdos_out}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${CMAKE_CURRENT_SOURCE_DIR}/data/msdos_images.sh ${msdos_dir}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/msdos_images.sh
  COMMENT "Writing partition tables with sfdisk and fdisk" VERBATIM)
add_custom_target(vorix-msdos-images DEPENDS ${msdos_out})
vorix_host_test(msdos_partition_test TESTS msdos_partition_test.cc KERNEL block/partitions/msdos.cc)
add_dependencies(msdos_partition_test vorix-msdos-images)
target_compile_definitions(msdos_partition_test PRIVATE MSDOS_IMAGES="${msdos_dir}")
