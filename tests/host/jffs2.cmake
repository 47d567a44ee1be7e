# JFFS2 over a RAM flash on the host: node CRCs, the compressors as case
# tables, the fragment list, and mkfs.jffs2 images scanned and read back
# against the tree they were made from.
set(jffs2_host_img ${CMAKE_CURRENT_BINARY_DIR}/jffs2_host_images)
add_custom_command(OUTPUT ${jffs2_host_img}/zlib.jffs2 ${jffs2_host_img}/rtime.jffs2 ${jffs2_host_img}/none.jffs2
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user/jffs2/data/mkimages.py ${jffs2_host_img}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/jffs2/data/mkimages.py COMMENT "Writing the JFFS2 host-test images" VERBATIM)
add_custom_target(jffs2_host_images DEPENDS ${jffs2_host_img}/zlib.jffs2)
vorix_host_test(jffs2_test TESTS jffs2_test.cc KERNEL fs/jffs2/compr.cc fs/jffs2/compr_rubin.cc fs/jffs2/compr_zlib.cc fs/jffs2/nodelist.cc
  fs/jffs2/scan.cc fs/jffs2/readinode.cc fs/jffs2/gc.cc fs/jffs2/write.cc fs/jffs2/wbuf.cc lib/crc32.cc lib/rwsem.cc kernel/locking/spinlock.cc LIBS vorix_zlib_host)
add_dependencies(jffs2_test jffs2_host_images)
target_include_directories(jffs2_test_k PRIVATE ${VORIX_ZLIB_DIR})
target_compile_definitions(jffs2_test_k PRIVATE Z_SOLO)
target_compile_definitions(jffs2_test PRIVATE JFFS2_IMAGES="${jffs2_host_img}")
