# ISO 9660 images made at build time by xorriso (Rock Ridge with Joliet and
# zisofs files, Joliet alone, plain, plain turned High Sierra), read back
# from RAM disks with every file's checksum; damaged records, Rock Ridge
# continuations that loop or point past the image, relocations that loop,
# an overlong link component and a broken zisofs block table fail with EIO.
set(isofs_img_dir ${CMAKE_CURRENT_BINARY_DIR}/isofs_images)
set(isofs_imgs manifest.txt links.txt rr.iso joliet.iso plain.iso multi.iso bad-dirrec.iso bad-ce-loop.iso bad-ce-past.iso
  bad-zisofs.iso bad-zone-256.iso ce-hop.iso bad-px.iso
  bad-zisofs-short.iso bad-links.iso bad-joliet-root.iso hs.iso)
set(isofs_img_out)
set(isofs_img_files)
foreach(i ${isofs_imgs})
  list(APPEND isofs_img_out ${isofs_img_dir}/${i})
  list(APPEND isofs_img_files ${isofs_img_dir}/${i}=/images/${i})
endforeach()
add_custom_command(OUTPUT ${isofs_img_out}
  COMMAND ${Python3_EXECUTABLE} ${VORIX_USER_SRC}/isofs/data/mkimages.py ${isofs_img_dir}
  DEPENDS ${VORIX_USER_SRC}/isofs/data/mkimages.py COMMENT "Writing the ISO 9660 test images with xorriso" VERBATIM)
add_custom_target(vorix-isofs-images ALL DEPENDS ${isofs_img_out})
vorix_user_program(NAME isofs SOURCES ${VORIX_USER_SRC}/isofs/isofs.c)
vorix_test_archive(NAME isofs INIT isofs FILES ${isofs_img_files}
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1" "nod /dev/ram2 0600 b 1 2" "nod /dev/ram3 0600 b 1 3"
        "nod /dev/sda 0600 b 8 0")
add_dependencies(vorix-archive-isofs vorix-isofs-images)

vorix_machine_test(NAME isofs-images IMAGE vorix INITRD ${VORIX_ARCHIVE_DIR}/isofs.cpio.gz MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=16384"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[iso9660: Corrupted directory entry in block]]
         [[rock: infinite directory loop]] [[Unable to read rock-ridge attributes]]
         [[ISOFS: Logical zone size\(256\) < hardware blocksize\(1024\)]] [[ISOFS: Invalid session number$]]
         [[rock: directory entry would overflow storage]] [[zisofs: ZF read beyond end of input]]
         [[rock: directory relocation loop at block]] [[^isofs_fill_super: get root inode failed$]]
  REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|Oops]])
# A disk of 4096-byte sectors (a USB stick) holding an ISO 9660 image: its
# 2048-byte descriptors are halves of device blocks, and the 2048-byte
# logical blocks are too small for the device, so the mount fails cleanly.
vorix_machine_test(NAME isofs-4k-sectors IMAGE vorix ARCHIVE isofs MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 200 CMDLINE "${VORIX_EARLY} isofscase=4k usb_storage.delay_use=1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[ISOFS: Logical zone size\(2048\) < hardware blocksize\(4096\)]]
  REJECT [[^vt: .* FAILED]] [[kernel BUG|WARNING: at|Oops|stack-protector]]
  RUN_ARGS -- -device usb-ehci,id=ehci -drive if=none,id=stick,format=raw,snapshot=on,file=${isofs_img_dir}/rr.iso
              -device usb-bot,bus=ehci.0,port=1,id=bot
              -device scsi-hd,bus=bot.0,scsi-id=0,lun=0,drive=stick,logical_block_size=4096,physical_block_size=4096)
