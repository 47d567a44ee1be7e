# NTFS's portable core: fix-ups, mapping pairs, runlists, names and
# collation, the compressed stream and the attribute search, as tables;
# then whole volumes that the host's ntfs-3g tools wrote, read through the
# same routines and checked against the files that were copied in.
set(ntfs_sources fs/ntfs/mst.cc fs/ntfs/mft.cc fs/ntfs/runlist.cc fs/ntfs/unistr.cc fs/ntfs/collate.cc fs/ntfs/lznt1.cc
    fs/ntfs/attrib.cc fs/ntfs/bootsect.cc fs/ntfs/debug.cc fs/ntfs/logfile.cc fs/ntfs/lcnalloc.cc fs/ntfs/index.cc
    kernel/locking/spinlock.cc kernel/locking/rwsem.cc lib/rwsem.cc)
vorix_host_test(ntfs_test TESTS ntfs_test.cc ntfs_host_env.cc KERNEL ${ntfs_sources})
# Mapping a record into an inode's private copy, failed reads included.
vorix_host_test(ntfs_mftrec_test TESTS ntfs_mftrec_test.cc ntfs_host_env.cc KERNEL ${ntfs_sources} fs/ntfs/mftrec.cc)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VORIX_MKNTFS mkntfs PATHS /sbin /usr/sbin)
if(NOT VORIX_MKNTFS)
  message(FATAL_ERROR "mkntfs not found: run tools/deps (ntfs-3g)")
endif()
set(ntfs_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/ntfs_fixtures)
add_custom_command(OUTPUT ${ntfs_fixture_dir}/manifest.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ntfs_fixtures.py ${ntfs_fixture_dir}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ntfs_fixtures.py
  COMMENT "Writing the NTFS test volumes with ntfs-3g's tools" VERBATIM)
add_custom_target(vorix-ntfs-fixtures DEPENDS ${ntfs_fixture_dir}/manifest.txt)
vorix_host_test(ntfs_image_test TESTS ntfs_image_test.cc ntfs_host_env.cc KERNEL ${ntfs_sources})
add_dependencies(ntfs_image_test vorix-ntfs-fixtures)
target_compile_definitions(ntfs_image_test PRIVATE VORIX_NTFS_FIXTURES="${ntfs_fixture_dir}")
# MFT records allocated and freed on volumes mkntfs wrote, checked by the
# host's ntfsinfo and ntfsfix afterwards.
find_program(VORIX_NTFSINFO ntfsinfo PATHS /sbin /usr/sbin)
vorix_host_test(ntfs_mft_test TESTS ntfs_mft_test.cc ntfs_host_env.cc KERNEL ${ntfs_sources})
target_compile_definitions(ntfs_mft_test PRIVATE VORIX_MKNTFS="${VORIX_MKNTFS}")
