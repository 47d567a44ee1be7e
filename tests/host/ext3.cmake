# ext3's directory index: the name hashes against debugfs's for a table of
# names under every version and seed, and the index checks, search, entry
# insertion and leaf split over directories that e2fsck indexed. The
# attribute format ext2 and ext3 share: attributes debugfs wrote (in an
# inode and in a block) read back, and a table of changes and damage.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VORIX_MKE2FS mke2fs PATHS /sbin /usr/sbin)
find_program(VORIX_E2FSCK e2fsck PATHS /sbin /usr/sbin)
find_program(VORIX_DEBUGFS debugfs PATHS /sbin /usr/sbin)
if(NOT VORIX_MKE2FS OR NOT VORIX_E2FSCK OR NOT VORIX_DEBUGFS)
  message(FATAL_ERROR "mke2fs/e2fsck/debugfs not found: run tools/deps")
endif()
set(ext3dx_dir ${CMAKE_CURRENT_BINARY_DIR}/ext3_dx_fixtures)
set(ext3dx_out ${ext3dx_dir}/hashes.txt ${ext3dx_dir}/dx-1024.dir ${ext3dx_dir}/dx-4096.dir
    ${ext3dx_dir}/xattr.inode ${ext3dx_dir}/xattr.block)
add_custom_command(OUTPUT ${ext3dx_out}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_fixtures.py ${ext3dx_dir}
          ${VORIX_MKE2FS} ${VORIX_E2FSCK} ${VORIX_DEBUGFS}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ext3_fixtures.py
  COMMENT "Making the ext3 fixtures with e2fsprogs" VERBATIM)
add_custom_target(vorix-ext3-dx-fixtures DEPENDS ${ext3dx_out})
vorix_host_test(ext3_dx_test TESTS ext3_dx_test.cc KERNEL fs/ext3/hash.cc fs/ext3/dx_layout.cc lib/halfmd4.cc)
add_dependencies(ext3_dx_test vorix-ext3-dx-fixtures)
target_compile_definitions(ext3_dx_test PRIVATE VORIX_EXT3_DX_FIXTURES="${ext3dx_dir}")
vorix_host_test(ext_xattr_test TESTS ext_xattr_test.cc KERNEL fs/ext_common/xattr.cc)
add_dependencies(ext_xattr_test vorix-ext3-dx-fixtures)
target_compile_definitions(ext_xattr_test PRIVATE VORIX_EXT3_FIXTURES="${ext3dx_dir}")
# What ext2 and ext3 share of the super block checks and the inode's
# conversion, under both file systems' message prefixes.
vorix_host_test(ext_shared_test TESTS ext_shared_test.cc KERNEL fs/ext_common/super.cc fs/ext_common/inode.cc
  fs/ext_common/options.cc fs/ext_common/error.cc lib/parser.cc)
# The block allocator over one group in memory: runs from one call, where
# a run starts, and a damaged bitmap reported once and used.
vorix_host_test(ext3_balloc_test TESTS ext3_balloc_test.cc
  KERNEL fs/ext3/balloc.cc fs/ext_common/balloc.cc fs/ext_common/rsv.cc fs/ext2/policy.cc lib/find_bit.cc
         lib/rbtree.cc kernel/locking/spinlock.cc)
