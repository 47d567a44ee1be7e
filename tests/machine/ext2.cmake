# ext2 on RAM disks over volumes mke2fs writes at build time: the tree read
# back, a write workload across a remount, ext3 volumes mounted as ext2
# (clean journal) or refused (needs recovery), damaged volumes refused or
# reported. The written volume comes back over the console and e2fsck -fn
# on the host must find it clean; so do the crafted volumes (craft.py)
# after the guest's removal or writes, but for blocks left allocated.
set(ext2_img_dir ${CMAKE_CURRENT_BINARY_DIR}/ext2_images)
set(ext2_imgs ext2.img ext2.list ext3.img recover.img bad-gd.img bad-icount.img bad-dirent.img bad-block.img
  ro-compat.img rev2.img rev0.img sb.img fuzz-0.img fuzz-1.img fuzz-2.img fuzz-3.img fuzz-4.img fuzz-5.img fuzz-6.img fuzz-7.img
  crafted-ind-self.diff crafted-dind-loop.diff crafted-ind-repeat.diff crafted-dind-repeat.diff crafted-ind-itable.diff
  crafted-dind-itable.diff crafted-ind-gdt.diff crafted-ibitmap-itable.diff crafted-bbitmap-itable.diff
  crafted-bbitmap-gdt.diff crafted-ibit-free.diff)
set(ext2_img_out)
set(ext2_img_files)
foreach(i ${ext2_imgs})
  list(APPEND ext2_img_out ${ext2_img_dir}/${i})
  list(APPEND ext2_img_files ${ext2_img_dir}/${i}=/images/${i})
endforeach()
add_custom_command(OUTPUT ${ext2_img_out}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/ext2/data/mkimages.sh ${ext2_img_dir}
  DEPENDS ${VORIX_USER_SRC}/ext2/data/mkimages.sh ${VORIX_USER_SRC}/ext2/data/craft.py COMMENT "Writing the ext2 test volumes with mke2fs" VERBATIM)
add_custom_target(vorix-ext2-images ALL DEPENDS ${ext2_img_out})
vorix_user_program(NAME ext2 SOURCES ${VORIX_USER_SRC}/ext2/ext2.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ext2 INIT ext2 FILES ${ext2_img_files}
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1" "nod /dev/ram2 0600 b 1 2"
        "nod /dev/ram3 0600 b 1 3" "nod /dev/ram4 0600 b 1 4" "nod /dev/ram5 0600 b 1 5"
        "nod /dev/ram6 0600 b 1 6" "nod /dev/ram7 0600 b 1 7" "nod /dev/ram8 0600 b 1 8" "nod /dev/ram9 0600 b 1 9"
        "nod /dev/sda 0600 b 8 0")
add_dependencies(vorix-archive-ext2 vorix-ext2-images)

find_program(VORIX_E2FSCK e2fsck PATHS /usr/sbin /sbin)
if(NOT VORIX_E2FSCK)
  message(FATAL_ERROR "e2fsck not found: run tools/deps")
endif()
foreach(machine q35)
  set(name machine.ext2-roundtrip.${machine}.tcg.256M)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext2_fsck.py --e2fsck ${VORIX_E2FSCK}
            --size 4194304 --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext2_roundtrip_${machine} --crafted ${ext2_img_dir}
            -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 240 -v
            --expect [[^vt: end [0-9]+ passed, 0 failed$]] --expect [[^ext2img end [0-9]+$]]
            --expect [[EXT2-fs warning \(device ram1\): ext2_fill_super: mounting ext3 filesystem as ext2]]
            --expect [[EXT2-fs: ram2: couldn't mount because of unsupported optional features \(4\)]]
            --expect [[EXT2-fs: group descriptors corrupted!]]
            --expect [[EXT2-fs: ram7: couldn't mount RDWR because of unsupported optional features \(8\)]]
            --expect [[EXT2-fs: ram7: couldn't remount RDWR because of unsupported optional features \(8\)]]
            --expect [[EXT2-fs warning: revision level too high, forcing read-only mode]]
            --expect [[^EXT2-fs: Invalid sb specification: sb=8193x,ro$]]
            --reject [[^vt: .* FAILED]] --reject [[mounting unchecked fs]] --reject [[kernel BUG|WARNING: at]]
            -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY} ramdisk_size=16384"
            --initrd ${VORIX_ARCHIVE_DIR}/ext2.cpio.gz --machine ${machine} --tcg --memory 256M)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
endforeach()

# Attribute blocks whose synchronous write fails (QEMU's blkdebug fails
# every write of two blocks the build names): each set gives -EIO and
# e2fsck -fn finds no user, charge or block left behind.
find_program(VORIX_MKE2FS mke2fs PATHS /usr/sbin /sbin)
find_program(VORIX_DEBUGFS debugfs PATHS /usr/sbin /sbin)
set(xattr_eio_dir ${CMAKE_CURRENT_BINARY_DIR}/xattr_eio_images)
add_custom_command(OUTPUT ${xattr_eio_dir}/xattr-eio.img ${xattr_eio_dir}/xattr-eio.blkdebug
  COMMAND ${Python3_EXECUTABLE} ${VORIX_USER_SRC}/ext2/data/mkxattr_eio.py ${xattr_eio_dir} ${VORIX_MKE2FS} ${VORIX_DEBUGFS}
  DEPENDS ${VORIX_USER_SRC}/ext2/data/mkxattr_eio.py COMMENT "Writing the failing attribute volume with mke2fs" VERBATIM)
add_custom_target(vorix-xattr-eio-image ALL DEPENDS ${xattr_eio_dir}/xattr-eio.img ${xattr_eio_dir}/xattr-eio.blkdebug)
set(name machine.ext2-xattr-eio.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_disk_fsck.py --e2fsck ${VORIX_E2FSCK}
          --image ${xattr_eio_dir}/xattr-eio.img --blkdebug ${xattr_eio_dir}/xattr-eio.blkdebug
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext2_xattr_eio
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]] --expect [[^vt: xattr-eio-uncharged ok$]]
          --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:|kernel BUG|WARNING: at]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} xattr-eio"
          --initrd ${VORIX_ARCHIVE_DIR}/ext2.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)

# Debian's mke2fs and e2fsck inside the system, on loop devices: they agree
# with the host about the host's volume and find what ext2 wrote clean.
vorix_debian_archive(NAME debian-e2fsprogs PACKAGES e2fsprogs
  PROGRAMS /sbin/mke2fs /sbin/e2fsck FILES /etc/mke2fs.conf
  LINES "file /bin/ext2-debian ${VORIX_USER_SRC}/ext2/debian-e2fsprogs.sh 0755"
        "file /images/ext2.img ${ext2_img_dir}/ext2.img 0644"
        "file /images/bad-dirent.img ${ext2_img_dir}/bad-dirent.img 0644")
add_dependencies(vorix-archive-debian-e2fsprogs vorix-ext2-images)
vorix_machine_test(NAME ext2-debian IMAGE vorix ARCHIVE debian-e2fsprogs MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^e2fsprogs: done$]] [[^e2fsprogs: fsck-after-workload ok$]] [[^e2fsprogs: fsck-new ok$]]
         [[^e2fsprogs: fsck-rev0 ok$]] [[^e2fsprogs: fsck-meta-bg ok$]] [[^e2fsprogs: fsck-finds-damage ok$]]
  REJECT [[^e2fsprogs: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/ext2-debian\r]])
include(${CMAKE_CURRENT_LIST_DIR}/ext2badroot.cmake)
