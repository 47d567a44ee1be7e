# FAT volumes made at build time by mkfs.fat and mtools (dosfstools,
# mtools): read back under vfat and msdos from RAM disks, damaged ones
# refused or failing with EIO, and a vfat and an msdos write workload on
# the AHCI disks that fsck.fat -n and mtools check on the host afterwards,
# one of them written on a "sync" mount and never unmounted.
set(fat_img_dir ${CMAKE_CURRENT_BINARY_DIR}/fat_images)
set(fat_imgs manifest.txt fat12.img fat16.img fat32.img fat12w.img fat16s.img bad-media.img bad-secsize.img
  bad-reserved.img bad-fats.img bad-clusters.img bad-count.img chain-loop.img chain-past.img chain-free.img
  bad-checksum.img root-zero.img dir-full.img
  fsinfo-count.img fsinfo-bad.img fsinfo-zero.img fsinfo-past.img)
set(fat_img_out)
set(fat_img_files)
foreach(i ${fat_imgs})
  list(APPEND fat_img_out ${fat_img_dir}/${i})
  if(NOT i MATCHES "^(fat32|fat12w|fat16s)\\.img$")
    list(APPEND fat_img_files ${fat_img_dir}/${i}=/images/${i})
  endif()
endforeach()
add_custom_command(OUTPUT ${fat_img_out}
  COMMAND ${Python3_EXECUTABLE} ${VORIX_USER_SRC}/fat/data/mkimages.py ${fat_img_dir}
  DEPENDS ${VORIX_USER_SRC}/fat/data/mkimages.py COMMENT "Writing the FAT test volumes with mkfs.fat and mtools"
  VERBATIM)
add_custom_target(vorix-fat-images ALL DEPENDS ${fat_img_out})
vorix_user_program(NAME fat SOURCES ${VORIX_USER_SRC}/fat/fat.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME fat INIT fat FILES ${fat_img_files}
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1" "nod /dev/ram2 0600 b 1 2"
        "nod /dev/sda 0600 b 8 0" "nod /dev/sdb 0600 b 8 16" "nod /dev/sdc 0600 b 8 32")
add_dependencies(vorix-archive-fat vorix-fat-images)

# The volumes stay in the root file system beside the kept archive: at
# 240M the run ends out of memory, so it gets room to spare under load.
set(name machine.fat-volumes.q35.tcg.320M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fat_check.py
          --disk ${fat_img_dir}/fat32.img --disk ${fat_img_dir}/fat12w.img --disk ${fat_img_dir}/fat16s.img
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/fat_volumes
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 280 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]]
          --expect [[FAT: invalid media value \(0xf7\)]] --expect [[FAT: bogus logical sector size 520]]
          --expect [[FAT: bogus number of reserved sectors]] --expect [[FAT: bogus number of FAT structure]]
          --expect [[FAT: utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!]]
          --expect [[FAT: Invalid FSINFO signature: 0x58585858, 0x61417272 \(sector = 1\)]]
          --expect [[FAT: bread failed, FSINFO block \(sector = 65535\)]]
          --expect [[fat_free_clusters: deleting FAT entry beyond EOF]]
          --expect [[^    File system has been set read-only]]
          --expect [[detected the cluster chain loop]] --expect [[FAT: Filesystem error \(dev ram2\)]]
          --reject [[^vt: .* FAILED]] --reject [[kernel BUG|WARNING: at|Oops]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY} ramdisk_size=16384"
          --initrd ${VORIX_ARCHIVE_DIR}/fat.cpio.gz --machine q35 --tcg --memory 320M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360 LABELS machine)

# Debian's mkfs.fat and fsck.fat inside the system, on loop devices: they
# agree with the host about the host's volume and find what vfat wrote on
# their own FAT12, FAT16 and FAT32 volumes clean.
vorix_debian_archive(NAME debian-dosfstools PACKAGES dosfstools
  PROGRAMS /sbin/mkfs.fat /sbin/fsck.fat
  LINES "file /bin/fat-debian ${VORIX_USER_SRC}/fat/debian-dosfstools.sh 0755"
        "file /images/fat16.img ${fat_img_dir}/fat16.img 0644"
        "file /images/chain-free.img ${fat_img_dir}/chain-free.img 0644")
add_dependencies(vorix-archive-debian-dosfstools vorix-fat-images)
vorix_machine_test(NAME fat-debian IMAGE vorix ARCHIVE debian-dosfstools MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^dosfstools: done$]] [[^dosfstools: fsck-after-workload ok$]] [[^dosfstools: fsck-12 ok$]]
         [[^dosfstools: fsck-16 ok$]] [[^dosfstools: fsck-32 ok$]] [[^dosfstools: fsck-finds-damage ok$]]
  REJECT [[^dosfstools: .* FAILED]] [[kernel BUG|WARNING: at|Oops]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/fat-debian\r]])

# The benchmark's archive (bench/run: "fat").
vorix_user_program(NAME bench-fat SOURCES ${VORIX_USER_SRC}/bench/fat_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-fat INIT bench-fat FILES ${fat_img_dir}/fat16.img=/images/fat16.img
  LINES "nod /dev/ram0 0600 b 1 0")
add_dependencies(vorix-archive-bench-fat vorix-fat-images)
