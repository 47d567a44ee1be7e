# The archive unpacker and the boot-time decompressors over crafted
# archives, unpacked into a model of the in-memory root.
vorix_host_test(initramfs_test TESTS initramfs_test.cc
  KERNEL init/initramfs.cc lib/decompress.cc lib/decompress_inflate.cc lib/crc32.cc
         lib/decompress_bunzip2.cc lib/decompress_unlzma.cc
  LIBS vorix_zlib_host)
target_include_directories(initramfs_test_k PRIVATE ${VORIX_ZLIB_DIR})
target_compile_definitions(initramfs_test_k PRIVATE Z_SOLO)
target_include_directories(initramfs_test PRIVATE ${VORIX_ZLIB_DIR})
target_compile_definitions(initramfs_test PRIVATE Z_SOLO)
