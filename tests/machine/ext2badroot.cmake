# ext2 and ext3 volumes whose root inode, root directory or inode geometry
# is damaged (mkbadroot.sh, by mke2fs and debugfs at build time), mounted
# under object allocator debugging: each refused with its errno and its
# message, or mounted and meeting the damage as errors; a good volume takes
# file work after each, and no cache reports overwritten or freed memory.
set(badroot_dir ${CMAKE_CURRENT_BINARY_DIR}/ext2_badroot_images)
set(badroot_kinds good reg reg-unlinked nlink0 mode0 symlink chr deleted size0 blocks0 icount1 size-huge block-far block-sb
  first-ino0 first-ino-huge not-dot reclen0)
set(badroot_out)
set(badroot_files)
foreach(fs ext2 ext3)
  foreach(k ${badroot_kinds})
    list(APPEND badroot_out ${badroot_dir}/${fs}-${k}.img)
    list(APPEND badroot_files ${badroot_dir}/${fs}-${k}.img=/images/${fs}-${k}.img)
  endforeach()
endforeach()
add_custom_command(OUTPUT ${badroot_out}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/ext2/data/mkbadroot.sh ${badroot_dir}
  DEPENDS ${VORIX_USER_SRC}/ext2/data/mkbadroot.sh COMMENT "Writing the damaged-root volumes" VERBATIM)
add_custom_target(vorix-ext2-badroot-images ALL DEPENDS ${badroot_out})
vorix_user_program(NAME ext2-badroot SOURCES ${VORIX_USER_SRC}/ext2/badroot.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ext2-badroot INIT ext2-badroot FILES ${badroot_files}
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1")
add_dependencies(vorix-archive-ext2-badroot vorix-ext2-badroot-images)
vorix_machine_test(NAME ext2-badroot IMAGE vorix ARCHIVE ext2-badroot MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 300 CMDLINE "${VORIX_EARLY} ramdisk_size=4096 slub_debug=FZPU"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[EXT2-fs: corrupt root inode, run e2fsck$]]
         [[EXT3-fs: corrupt root inode, run e2fsck$]]
         [[EXT3-fs: get root inode failed$]]
         [[EXT2-fs error \(device ram1\): ext2_get_inode: bad inode number: 2$]]
         [[EXT2-fs: unsupported first inode: 0$]] [[EXT3-fs: unsupported first inode: 0$]]
  REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|general protection|Busy inodes]]
         [[reserved or nonexistent inode 2$]]
         [[^BUG |Poison overwritten|Redzone|Object already free|Freepointer corrupt]])
