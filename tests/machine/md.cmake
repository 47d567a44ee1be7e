# md RAID1 driven by Debian's mdadm over three blank AHCI disks, ext3 on
# it; after the boot the host's mdadm examines the superblocks Vorix wrote,
# the two members left in the array hold the same data, and e2fsck finds
# the volume on them clean.
find_program(VORIX_MDADM mdadm PATHS /usr/sbin /sbin)
vorix_debian_archive(NAME debian-mdadm PACKAGES mdadm e2fsprogs PROGRAMS /sbin/mdadm /sbin/mke2fs
  FILES /etc/mke2fs.conf LINES "file /bin/md-raid1 ${VORIX_USER_SRC}/md/raid1.sh 0755")
set(name machine.md-raid1.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/md_check.py --mdadm "${VORIX_MDADM}" --e2fsck ${VORIX_E2FSCK}
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/md_raid1 --size 16
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 280 -v
          --expect [[^md-raid1: done$]] --reject [[^md-raid1: .* FAILED]]
          --send [[/ # \x1b\x5b6n$]] [[/bin/md-raid1\r]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY}"
          --initrd ${VORIX_ARCHIVE_DIR}/debian-mdadm.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400 LABELS machine)

# The control ioctls' refusals, from our own program over a blank disk.
vorix_user_program(NAME md-ioctl SOURCES ${VORIX_USER_SRC}/md/ioctl.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME md-ioctl INIT md-ioctl LINES "nod /dev/sda 0600 b 8 0" "nod /dev/md1 0600 b 9 1")
vorix_machine_test(NAME md-ioctl IMAGE vorix ARCHIVE md-ioctl MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${blk_queue_img}
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^md: sda does not have a valid v1\.2 superblock, not importing!$]]
         [[^md: md_import_device returned -22$]] [[^md:\t\* <COMPLETE RAID STATE PRINTOUT> \*$]]
  REJECT [[^vt: .* FAILED]])
