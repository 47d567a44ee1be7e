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

# The control ioctls' refusals, from our own program over a blank disk of
# its own (block-queue writes to its disk, and two emulators cannot hold
# one image for writing at once); a multipath array assembled from RAM
# disks' superblocks numbers its paths, with no personality to run it, and
# the state printout dumps the paths' superblocks; a RAID1 stopped by its
# opener with a write waiting fails the write rather than freeing its
# mirrors under it; a RAID1 on RAM disks carries partitions of its own, and
# read-only it takes a buffer flush and stays as read-only as it was; a
# bitmap file is held from a second writer until the array is stopped.
set(md_ioctl_img ${CMAKE_CURRENT_BINARY_DIR}/md-ioctl.img)
add_custom_command(OUTPUT ${md_ioctl_img}
  COMMAND ${Python3_EXECUTABLE} -c "import sys; open(sys.argv[1], 'wb').truncate(1 << 20)" ${md_ioctl_img} VERBATIM)
add_custom_target(vorix-md-ioctl-image ALL DEPENDS ${md_ioctl_img})
vorix_user_program(NAME md-ioctl SOURCES ${VORIX_USER_SRC}/md/ioctl.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME md-ioctl INIT md-ioctl LINES "nod /dev/sda 0600 b 8 0" "nod /dev/md1 0600 b 9 1"
  "nod /dev/md2 0600 b 9 2" "nod /dev/md3 0600 b 9 3" "nod /dev/md4 0600 b 9 4" "nod /dev/md5 0600 b 9 5" "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1" "nod /dev/ram2 0600 b 1 2")
vorix_machine_test(NAME md-ioctl IMAGE vorix ARCHIVE md-ioctl MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${md_ioctl_img}
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^md: sda does not have a valid v1\.2 superblock, not importing!$]]
         [[^md: md_import_device returned -22$]] [[^md: bug in file drivers/md/md_ctl\.cc, line [0-9]+$]]
         [[^md:\t\* <COMPLETE RAID STATE PRINTOUT> \*$]]
         [[^md: Scanned 0 and added 0 devices\.$]] [[^md: personality for level -4 is not loaded!$]]
         [[^md2: <ram2><ram0><ram1>$]] [[^md: rdev ram0, Sect:[0-9]{8,} F:0 S:1 DN:1$]]
         [[^md: rdev superblock \(MJ:0\):$]] [[^md:  SB: \(V:0\.90\.0\) ID:<4d504154\.11223344\.11223344\.11223344> CT:00000001$]]
         [[^md:     L-4 S[0-9]{8,} ND:3 RD:3 md2 LO:0 CS:0$]] [[^     D  2:  DISK<N:2,\(1,2\),R:2,S:6>$]]
         [[^md:     THIS:  DISK<N:0,\(1,0\),R:0,S:6>$]] [[^md: md3 still in use\.$]] [[^md: md3 stopped\.$]]
         [[^md: couldn't update array info\. -22$]] [[^md: cannot remove active disk ram0 from md4 \.\.\.$]]
         [[^md: md4 switched to read-only mode\.$]] [[^md: md4 switched to read-write mode\.$]]
         [[^md1: error: failed to get bitmap file$]] [[^md1: error: bitmap file is already in use$]]
         [[^md: error, md_import_device\(\) returned -16$]]
  REJECT [[^vt: .* FAILED]] [[^md: no rdev superblock!$]] [[BUG]] [[Oops]])

# Growing a RAID1 by a member and shrinking it back, over three blank
# disks (QEMU keeps the guest's writes in a snapshot); a 1.0 array made by
# Debian's mdadm assembles, and going dirty and clean again leaves its
# spare's superblock as it was.
set(md_grow_disks)
foreach(d 0 1 2)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/md-grow${d}.img)
  add_custom_command(OUTPUT ${img} COMMAND truncate -s 8M ${img} VERBATIM)
  list(APPEND md_grow_disks ${img})
endforeach()
add_custom_target(vorix-md-grow-disks ALL DEPENDS ${md_grow_disks})
vorix_debian_archive(NAME debian-mdadm-grow PACKAGES mdadm PROGRAMS /sbin/mdadm
  LINES "file /bin/md-grow ${VORIX_USER_SRC}/md/grow.sh 0755")
set(md_grow_drives)
foreach(d 0 1 2)
  list(APPEND md_grow_drives -drive file=${CMAKE_CURRENT_BINARY_DIR}/md-grow${d}.img,if=none,id=g${d},format=raw,snapshot=on
       -device ide-hd,drive=g${d},bus=ide.${d})
endforeach()
set(md_grow_expect)
foreach(c spare two-slots grown three-slots examine-three degraded shrunk two-again packed-slot refused-shrink
          recovered-data resynced resync-copies grown-clean held-read-auto resumed-on-write bitmap-added
          bitmap-reported bitmap-removed v10-assembled v10-examined v10-clean-even v10-dirty-1 v10-clean-1
          v10-dirty-2 v10-clean-2)
  list(APPEND md_grow_expect "^md-grow: ${c} ok$")
endforeach()
vorix_machine_test(NAME md-grow IMAGE vorix ARCHIVE debian-mdadm-grow MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${md_grow_drives}
  EXPECT ${md_grow_expect} [[^md-grow: done$]]
  REJECT [[^md-grow: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/md-grow\r]])



# Check and repair of a RAID1 whose copies differ, and a resync whose
# source cannot read a sector, over four blank disks (QEMU keeps the guest's
# writes in a snapshot); the third fails every read of its sector 2348
# (data sector 300 past the 1 MiB data offset).
set(md_check_disks)
foreach(d 0 1 2 3)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/md-check${d}.img)
  add_custom_command(OUTPUT ${img} COMMAND truncate -s 16M ${img} VERBATIM)
  list(APPEND md_check_disks ${img})
endforeach()
add_custom_target(vorix-md-check-disks ALL DEPENDS ${md_check_disks})
set(md_check_blkdebug ${CMAKE_CURRENT_BINARY_DIR}/md-check-blkdebug.conf)
file(WRITE ${md_check_blkdebug}
  "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"2348\"\nonce = \"off\"\n")
vorix_debian_archive(NAME debian-mdadm-check PACKAGES mdadm PROGRAMS /sbin/mdadm
  LINES "file /bin/md-check ${VORIX_USER_SRC}/md/check.sh 0755")
set(md_check_drives)
foreach(d 0 1 2 3)
  set(f file=${CMAKE_CURRENT_BINARY_DIR}/md-check${d}.img)
  if(d EQUAL 2)
    set(f file=blkdebug:${md_check_blkdebug}:${CMAKE_CURRENT_BINARY_DIR}/md-check${d}.img)
  endif()
  list(APPEND md_check_drives -drive ${f},if=none,id=c${d},format=raw,snapshot=on -device ide-hd,drive=c${d},bus=ide.${d})
endforeach()
set(md_check_expect)
foreach(c check-clean clean-count assembled differs check-run check-counts check-writes-nothing check-both-up
          repair-run repair-counts repair-equal repair-kept-first repair-data check-after-repair after-repair-count
          bad-word busy idle-stops resync-no-unrecoverable resync-source-failed resync-degraded
          read-redirected read-rewritten-failed read-redirect-logged last-copy-eio last-copy-no-retry last-copy-kept)
  list(APPEND md_check_expect "^md-check: ${c} ok$")
endforeach()
vorix_machine_test(NAME md-check IMAGE vorix ARCHIVE debian-mdadm-check MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${md_check_drives}
  EXPECT ${md_check_expect} [[^md-check: done$]]
  REJECT [[^md-check: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/md-check\r]])

# Partitions of the auto-detect type recorded by the partition scan and
# assembled by the kernel's auto-run: a disk with three 0xfd partitions
# (the build's sfdisk; QEMU keeps the guest's writes in a snapshot).
set(md_auto_img ${CMAKE_CURRENT_BINARY_DIR}/md-auto.img)
add_custom_command(OUTPUT ${md_auto_img}
  COMMAND truncate -s 16M ${md_auto_img}
  COMMAND sh -c "printf 'label: dos\\nstart=2048,size=12288,type=fd\\nstart=14336,size=12288,type=fd\\nstart=26624,size=2048,type=fd\\n' | env PATH=/usr/sbin:/sbin:$ENV{PATH} sfdisk -q --no-reread --no-tell-kernel ${md_auto_img}"
  VERBATIM)
add_custom_target(vorix-md-auto-disk ALL DEPENDS ${md_auto_img})
vorix_user_program(NAME md-sbminor SOURCES ${VORIX_USER_SRC}/md/sbminor.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-mdadm-auto PACKAGES mdadm util-linux PROGRAMS /sbin/mdadm /sbin/blockdev
  BUILT /bin/md-sbminor=${VORIX_USER_DIR}/md-sbminor
  LINES "file /bin/md-auto ${VORIX_USER_SRC}/md/autodetect.sh 0755")
set(md_auto_expect)
foreach(c partitions stopped scanned running assembled data nothing-left again again-assembled bad-unit-written
          bad-unit waiting waiting-assembled none-waiting)
  list(APPEND md_auto_expect "^md-auto: ${c} ok$")
endforeach()
vorix_machine_test(NAME md-autodetect IMAGE vorix ARCHIVE debian-mdadm-auto MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive file=${md_auto_img},if=none,id=a0,format=raw,snapshot=on -device ide-hd,drive=a0,bus=ide.0
  EXPECT ${md_auto_expect} [[^md-auto: done$]]
  REJECT [[^md-auto: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/md-auto\r]])

# The root on a RAID1 the kernel assembles by itself at start-up from two
# auto-detect partitions with 0.90 superblocks, written by the build (two
# partitions of one disk, which the start warns of); an "md=" for the
# running array fails to start it again and leaves it alone.
set(md_root_disk ${CMAKE_CURRENT_BINARY_DIR}/md-root-disk.img)
add_custom_command(OUTPUT ${md_root_disk}
  COMMAND sh ${VORIX_USER_SRC}/md/data/mkmdroot.sh ${CMAKE_BINARY_DIR}/usr/initramfs_data.cpio.gz ${md_root_disk}
  DEPENDS ${VORIX_USER_SRC}/md/data/mkmdroot.sh ${CMAKE_BINARY_DIR}/usr/initramfs_data.cpio.gz
  COMMENT "Writing the RAID1 root disk" VERBATIM)
add_custom_target(vorix-md-root-disk ALL DEPENDS ${md_root_disk})
vorix_machine_test(NAME md-root IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} rdinit=/nonexistent md=0,/dev/sda1,/dev/sda2 root=/dev/md0 rootfstype=ext3 ro"
  RUN_ARGS -- -drive file=${md_root_disk},format=raw,if=none,id=d0,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^md: Waiting for all devices to be available before autodetect$]] [[^md: Autodetecting RAID arrays\.$]]
         [[^md: Scanned 2 and added 2 devices\.$]] [[^md: running: <sda[12]><sda[12]>$]]
         [[^md0: WARNING: sda[12] appears to be on the same physical disk as sda[12]\.$]]
         [[^True protection against single-disk failure might be compromised\.$]]
         [[^raid1: raid set md0 active with 2 out of 2 mirrors$]] [[VFS: Mounted root \(ext3 filesystem\) readonly]]
         [[^md: Loading md0: /dev/sda1,/dev/sda2$]] [[^md: starting md0 failed$]]
         [[^md0 : active raid1 sda1\[0\] sda2\[1\]$]] [=[\[2/2\] \[UU\]]=] [[^md-root-ok$]]
  REJECT [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[cat /proc/mdstat && echo md-root-ok\r]])
# With auto-detection off, "md=" names the array from its members; an array
# whose only member does not exist is skipped and leaves the rest alone.
vorix_machine_test(NAME md-root-mdarg IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} rdinit=/nonexistent raid=noautodetect md=1,/dev/sdz9 md=0,/dev/sda1,8:2 root=/dev/md0 rootfstype=ext3 ro"
  RUN_ARGS -- -drive file=${md_root_disk},format=raw,if=none,id=d0,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^md: Skipping autodetection of RAID arrays\. \(raid=autodetect will force\)$]]
         [[^md: Will configure md1 \(super-block\) from /dev/sdz9, below\.$]] [[^md: Unknown device name: sdz9$]]
         [[^md: Loading md0: /dev/sda1,8:2$]]
         [[^raid1: raid set md0 active with 2 out of 2 mirrors$]] [[VFS: Mounted root \(ext3 filesystem\) readonly]]
         [[^md0 : active raid1 sda1\[0\] sda2\[1\]$]] [[^md-mdarg-ok$]]
  REJECT [[BUG]] [[Oops]] [[^md: Autodetecting RAID arrays\.$]] [[^md: Loading md1]]
  SEND [[/ # \x1b\x5b6n$]] [[cat /proc/mdstat && echo md-mdarg-ok\r]])
# raid=noautodetect (given by a prefix of the word) leaves the partitions
# alone: the root comes from the first member's volume itself.
vorix_machine_test(NAME md-root-noauto IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} rdinit=/nonexistent raid=part,noauto root=/dev/sda1 rootfstype=ext3 ro"
  RUN_ARGS -- -drive file=${md_root_disk},format=raw,if=none,id=d0,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^md: Skipping autodetection of RAID arrays\. \(raid=autodetect will force\)$]]
         [[VFS: Mounted root \(ext3 filesystem\) readonly on device 8:1\.$]] [[^no-md0-ok$]]
  REJECT [[BUG]] [[Oops]] [[^md: Autodetecting RAID arrays\.$]]
  SEND [[/ # \x1b\x5b6n$]] [[! grep -q md0 /proc/mdstat && echo no-md0-ok\r]])

# A power cut during the first resync of a RAID1 with an internal bitmap on
# a disk of random bytes and a blank one, then a boot that assembles it again: the resync goes on
# from the bitmap and the host's mdadm reads what Vorix wrote.
vorix_debian_archive(NAME debian-mdadm-powercut PACKAGES mdadm PROGRAMS /sbin/mdadm
  LINES "file /bin/md-powercut ${VORIX_USER_SRC}/md/powercut.sh 0755")
set(name machine.md-powercut.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/md_powercut.py --mdadm "${VORIX_MDADM}"
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/md_powercut --size 128
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 280 -v
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY}"
          --initrd ${VORIX_ARCHIVE_DIR}/debian-mdadm-powercut.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 650 LABELS machine)

# The md directory's attributes read, written and refused, a repair held
# by sync_max, and an array assembled through them, over three blank disks
# (QEMU keeps the guest's writes in a snapshot).
set(md_sysfs_disks)
set(md_sysfs_drives)
# The first is the larger, so that an array as large as its members can be
# is bounded by the second.
foreach(d 0 1 2)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/md-sysfs${d}.img)
  if(d EQUAL 0)
    set(md_sysfs_size 20M)
  else()
    set(md_sysfs_size 16M)
  endif()
  add_custom_command(OUTPUT ${img} COMMAND truncate -s ${md_sysfs_size} ${img} VERBATIM)
  list(APPEND md_sysfs_disks ${img})
  list(APPEND md_sysfs_drives -drive file=${img},if=none,id=s${d},format=raw,snapshot=on -device ide-hd,drive=s${d},bus=ide.${d})
endforeach()
add_custom_target(vorix-md-sysfs-disks ALL DEPENDS ${md_sysfs_disks})
vorix_user_program(NAME md-poll SOURCES ${VORIX_USER_SRC}/md/poll.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-mdadm-sysfs PACKAGES mdadm PROGRAMS /sbin/mdadm
  BUILT /bin/md-poll=${VORIX_USER_DIR}/md-poll
  LINES "file /bin/md-sysfs ${VORIX_USER_SRC}/md/sysfs.sh 0755")
set(md_sysfs_expect)
foreach(c size reads writes held-resync states stopped assembled set-bits members rebuilt removed slots
          stopped-members external-size external-clean params ioctl-notify)
  list(APPEND md_sysfs_expect "^md-sysfs: ${c} ok$")
endforeach()
vorix_machine_test(NAME md-sysfs IMAGE vorix ARCHIVE debian-mdadm-sysfs MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${md_sysfs_drives}
  EXPECT ${md_sysfs_expect} [[^md-sysfs: done$]]
  REJECT [[^md-sysfs: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/md-sysfs\r]])

# Two arrays on partitions of the same two disks: the second one's resync
# waits for the first, until sync_force_parallel lets it run beside it;
# and an array made by an open goes once an attribute write released it.
set(md_share_disks)
set(md_share_drives)
foreach(d 0 1)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/md-share${d}.img)
  add_custom_command(OUTPUT ${img}
    COMMAND sh -c "rm -f $1 && truncate -s 16M $1 && printf 'start=2048, size=14336\\nsize=14336\\n' | env PATH=/usr/sbin:/sbin:$PATH sfdisk -q $1" sh ${img}
    VERBATIM)
  list(APPEND md_share_disks ${img})
  list(APPEND md_share_drives -drive file=${img},if=none,id=s${d},format=raw,snapshot=on -device ide-hd,drive=s${d},bus=ide.${d})
endforeach()
add_custom_target(vorix-md-share-disks ALL DEPENDS ${md_share_disks})
vorix_debian_archive(NAME debian-mdadm-share PACKAGES mdadm PROGRAMS /sbin/mdadm
  LINES "file /bin/md-share ${VORIX_USER_SRC}/md/share.sh 0755")
vorix_machine_test(NAME md-share IMAGE vorix ARCHIVE debian-mdadm-share MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${md_share_drives}
  EXPECT [[^md-share: delayed ok$]] [[^md-share: parallel ok$]] [[^md-share: released ok$]] [[^md-share: done$]]
  REJECT [[^md-share: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/md-share\r]])

# Write-behind over two blank disks, the second write-mostly and held to
# 32 KiB/s of writes by QEMU so that its writes are still running when the
# array's write returns (QEMU keeps the guest's writes in a snapshot).
set(md_behind_disks)
set(md_behind_drives)
foreach(d 0 1)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/md-behind${d}.img)
  add_custom_command(OUTPUT ${img} COMMAND truncate -s 16M ${img} VERBATIM)
  list(APPEND md_behind_disks ${img})
  set(f file=${img},if=none,id=w${d},format=raw,snapshot=on)
  if(d EQUAL 1)
    string(APPEND f ",throttling.bps-write=32768")
  endif()
  list(APPEND md_behind_drives -drive ${f} -device ide-hd,drive=w${d},bus=ide.${d})
endforeach()
add_custom_target(vorix-md-behind-disks ALL DEPENDS ${md_behind_disks})
vorix_debian_archive(NAME debian-mdadm-behind PACKAGES mdadm PROGRAMS /sbin/mdadm
  LINES "file /bin/md-behind ${VORIX_USER_SRC}/md/behind.sh 0755")
set(md_behind_expect)
foreach(c write-mostly examine-limit early read-new stopped members-equal still-behind read-waits mostly-read)
  list(APPEND md_behind_expect "^md-behind: ${c} ok$")
endforeach()
# Freed objects are poisoned: a timer or request left over the stopped
# array's memory faults instead of running on stale contents.
vorix_machine_test(NAME md-behind IMAGE vorix ARCHIVE debian-mdadm-behind MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} slub_debug=P"
  RUN_ARGS -- ${md_behind_drives}
  EXPECT ${md_behind_expect} [[^raid1: behind writes in progress on device md0, waiting to stop\.$]]
         [[^md-behind: done$]]
  REJECT [[^md-behind: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/md-behind\r]])

# The write-intent bitmap in a file on an ext2 volume of a third disk,
# attached by Debian's mdadm, over blank disks (QEMU keeps the guest's
# writes in a snapshot).
set(md_bmfile_disks)
set(md_bmfile_drives)
foreach(d 0 1 2)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/md-bmfile${d}.img)
  add_custom_command(OUTPUT ${img} COMMAND truncate -s 16M ${img} VERBATIM)
  list(APPEND md_bmfile_disks ${img})
  list(APPEND md_bmfile_drives -drive file=${img},if=none,id=b${d},format=raw,snapshot=on -device ide-hd,drive=b${d},bus=ide.${d})
endforeach()
add_custom_target(vorix-md-bmfile-disks ALL DEPENDS ${md_bmfile_disks})
vorix_debian_archive(NAME debian-mdadm-bmfile PACKAGES mdadm e2fsprogs PROGRAMS /sbin/mdadm /sbin/mke2fs
  FILES /etc/mke2fs.conf LINES "file /bin/md-bmfile ${VORIX_USER_SRC}/md/bitmapfile.sh 0755")
set(md_bmfile_expect)
foreach(c running mdstat-file detail-file examine clean write-refused dirty-in-file stopped write-allowed assembled
          data restarted build-recovered build-clean-kept unmounted)
  list(APPEND md_bmfile_expect "^md-bmfile: ${c} ok$")
endforeach()
vorix_machine_test(NAME md-bitmap-file IMAGE vorix ARCHIVE debian-mdadm-bmfile MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- ${md_bmfile_drives}
  EXPECT ${md_bmfile_expect} [[^md-bmfile: done$]]
  REJECT [[^md-bmfile: .* FAILED]] [[BUG]] [[Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/md-bmfile\r]])
