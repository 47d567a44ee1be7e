# Symbolic links followed by the path walk on every file system that has
# them (tests/user/vfs/links.c), ext2 and ext3 over the ext2 case's volumes.
vorix_user_program(NAME vfs-links SOURCES ${VORIX_USER_SRC}/vfs/links.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vfs-links INIT vfs-links
  FILES ${ext2_img_dir}/ext2.img=/images/ext2.img ${ext2_img_dir}/ext3.img=/images/ext3.img
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1")
add_dependencies(vorix-archive-vfs-links vorix-ext2-images)
vorix_machine_test(NAME vfs-links IMAGE vorix ARCHIVE vfs-links MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
