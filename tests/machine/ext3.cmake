# ext3 on RAM disks over volumes mke2fs writes at build time: the tree read
# back, the journal replayed at mount, damaged and fuzzed volumes refused
# or handled, and a write workload in each data mode whose volume comes
# back over the console for e2fsck -fn and a debugfs rdump of its files;
# in ordered mode also the crafted volumes (craft.py), which e2fsck -fn
# may find only with blocks left allocated after the guest worked on them.
set(ext3_img_dir ${CMAKE_CURRENT_BINARY_DIR}/ext3_images)
set(ext3_imgs replay.img ext3-bad-gd.img ext3-bad-isize.img ext3-bad-magic.img ext3-bad-size.img ext3-bad-bbitmap.img
  ext3-bad-dirent.img ext3-short-dirent.img ext3-fuzz-0.img ext3-fuzz-1.img ext3-fuzz-2.img ext3-fuzz-3.img ext3-fuzz-4.img
  ext3-fuzz-5.img ext3-fuzz-6.img ext3-fuzz-7.img ext3-crafted-ind-self.diff ext3-crafted-dind-loop.diff
  ext3-crafted-ind-repeat.diff ext3-crafted-dind-repeat.diff ext3-crafted-ind-itable.diff
  ext3-crafted-dind-itable.diff ext3-crafted-ind-gdt.diff
  ext3-crafted-ind-journal.diff ext3-crafted-ibitmap-itable.diff ext3-crafted-bbitmap-itable.diff
  ext3-crafted-bbitmap-gdt.diff ext3-crafted-ibit-free.diff ext3-jv1.img ext3-rev2.img)
set(ext3_img_out)
set(ext3_img_files ${ext2_img_dir}/ext3.img=/images/ext3.img ${ext2_img_dir}/ext2.img=/images/ext2.img
  ${ext2_img_dir}/ext2.list=/images/ext2.list)
foreach(i ${ext3_imgs})
  list(APPEND ext3_img_out ${ext3_img_dir}/${i})
  list(APPEND ext3_img_files ${ext3_img_dir}/${i}=/images/${i})
endforeach()
add_custom_command(OUTPUT ${ext3_img_out}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/ext3/data/mkimages.sh ${ext2_img_dir} ${ext3_img_dir}
  DEPENDS ${VORIX_USER_SRC}/ext3/data/mkimages.sh ${VORIX_USER_SRC}/ext2/data/craft.py ${ext2_img_out} COMMENT "Writing the ext3 test volumes" VERBATIM)
add_custom_target(vorix-ext3-images ALL DEPENDS ${ext3_img_out})
vorix_user_program(NAME ext3 SOURCES ${VORIX_USER_SRC}/ext3/ext3.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ext3 INIT ext3 FILES ${ext3_img_files}
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram1 0600 b 1 1" "nod /dev/ram2 0600 b 1 2"
        "nod /dev/ram3 0600 b 1 3" "nod /dev/ram4 0600 b 1 4" "nod /dev/sda 0600 b 8 0"
        "nod /dev/sdb 0600 b 8 16" "nod /dev/nbd0 0600 b 43 0")
add_dependencies(vorix-archive-ext3 vorix-ext3-images vorix-ext2-images)

find_program(VORIX_DEBUGFS debugfs PATHS /usr/sbin /sbin)
# The record too short for its name (ext3-short-dirent.img) is reported by
# the look-up that meets it and by the directory read.
# ext3-bad-bbitmap.img's group is refused by the allocator's first bitmap read.
set(ext3_expect_ordered --expect [[^Remounting filesystem read-only$]]
  --expect [[ext3_read_block_bitmap: Invalid block bitmap - block_group = 0]]
  --expect [[ext3_find_entry: bad entry in directory #[0-9]+: rec_len is too small for name_len]]
  --expect [[(ext3_readdir|htree_dirblock_to_tree): bad entry in directory #[0-9]+: rec_len is too small for name_len]]
  --expect [[EXT3-fs: Ignoring nobh option - its supported only with writeback mode]])
set(ext3_data_nobh writeback)
foreach(mode ordered writeback journal nobh)
  set(name machine.ext3-${mode}.q35.tcg.256M)
  set(data ${mode})
  if(DEFINED ext3_data_${mode})
    set(data ${ext3_data_${mode}})
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext2_fsck.py --e2fsck ${VORIX_E2FSCK}
            --debugfs ${VORIX_DEBUGFS} --size 4194304 --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_${mode}
            --crafted ${ext2_img_dir}
            -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 240 -v
            --expect [[^vt: end [0-9]+ passed, 0 failed$]] --expect [[^ext2img end [0-9]+$]]
            --expect "EXT3-fs: mounted filesystem with ${data} data mode."
            ${ext3_expect_${mode}}
            --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:|kernel BUG|WARNING: at|general protection]]
            -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
            --cmdline "${VORIX_EARLY} ramdisk_size=16384 ${mode}"
            --initrd ${VORIX_ARCHIVE_DIR}/ext3.cpio.gz --machine q35 --tcg --memory 256M)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
endforeach()

# The root on ext3: /dev/sda1 holds the default system's tree; the kernel
# mounts it (no /init in the archive named by rdinit=), busybox init runs
# from it and its shell sees the root read-write.
set(ext3_root_disk ${CMAKE_CURRENT_BINARY_DIR}/ext3-root-disk.img)
add_custom_command(OUTPUT ${ext3_root_disk}
  COMMAND sh ${VORIX_USER_SRC}/ext3/data/mkroot.sh ${CMAKE_BINARY_DIR}/usr/initramfs_data.cpio.gz ${ext3_root_disk}
  DEPENDS ${VORIX_USER_SRC}/ext3/data/mkroot.sh ${CMAKE_BINARY_DIR}/usr/initramfs_data.cpio.gz
  COMMENT "Writing the ext3 root disk" VERBATIM)
add_custom_target(vorix-ext3-root-disk ALL DEPENDS ${ext3_root_disk})
vorix_machine_test(NAME ext3-root IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} rdinit=/nonexistent root=/dev/sda1 rootfstype=ext3 rw"
  RUN_ARGS -- -drive file=${ext3_root_disk},format=raw,if=none,id=d0,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[EXT3-fs: mounted filesystem with ordered data mode\.]] [[VFS: Mounted root \(ext3 filesystem\)]]
         [[^/dev/root / ext3 rw]] [[^ext3-root-ok$]]
  SEND [[/ # \x1b\x5b6n$]] [[cat /proc/mounts && touch /on-ext3 && echo ext3-root-ok\r]])

# Power cuts: QEMU killed in the middle of the workload (at a seeded round
# per data mode) on an AHCI disk; the next boot replays the journal and
# finds only written data (ordered, journal); e2fsck -fn is then clean.
set(ext3_cut_ordered 23)
set(ext3_cut_writeback 31)
set(ext3_cut_journal 40)
foreach(mode ordered writeback journal)
  set(name machine.ext3-powercut-${mode}.q35.tcg.256M)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_powercut.py --e2fsck ${VORIX_E2FSCK}
            --image ${ext2_img_dir}/ext3.img --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_powercut_${mode}
            --mode ${mode} --cut ${ext3_cut_${mode}} --cmdline-base "${VORIX_EARLY}"
            -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
            -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
            --initrd ${VORIX_ARCHIVE_DIR}/ext3.cpio.gz --machine q35 --tcg --memory 256M)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420 LABELS machine)
endforeach()

# A truncate through a page whose ordered data the running commit has
# not written yet; the cut comes once that commit is over.
set(name machine.ext3-powercut-tail.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_powercut.py --e2fsck ${VORIX_E2FSCK}
          --image ${ext2_img_dir}/ext3.img --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_powercut_tail
          --mode tail --cut 0 --cmdline-base "${VORIX_EARLY}"
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --initrd ${VORIX_ARCHIVE_DIR}/ext3.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420 LABELS machine)

# A direct write past the end of a file, stopped in a fault on its second
# vector (a network block device whose server holds that read back) once
# the file is on the orphan list with blocks past its size; the cut comes
# after a commit has logged that. The next mount cuts the file back to its
# size (the debug line needs loglevel=8); e2fsck -fn is then clean.
set(name machine.ext3-powercut-extend.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_powercut.py --e2fsck ${VORIX_E2FSCK}
          --image ${ext2_img_dir}/ext3.img --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_powercut_extend
          --mode extend --cut 0 --cmdline-base "${VORIX_EARLY} loglevel=8"
          --also-expect [[ext3_orphan_cleanup: truncating inode [0-9]+ to 8192 bytes$]]
          --also-expect [[EXT3-fs: sda: 1 truncate cleaned up$]]
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --initrd ${VORIX_ARCHIVE_DIR}/ext3.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420 LABELS machine)

# The benchmark's volume (bench/run, boot "ext3"): 16 MiB, 4 KiB blocks.
set(ext3_bench_img ${CMAKE_CURRENT_BINARY_DIR}/ext3-bench.img)
add_custom_command(OUTPUT ${ext3_bench_img}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} mke2fs -q -F -t ext3 -b 4096 -E root_owner=0:0 ${ext3_bench_img} 4096
  COMMENT "Writing the ext3 benchmark volume" VERBATIM)
add_custom_target(vorix-ext3-bench-img ALL DEPENDS ${ext3_bench_img})
vorix_user_program(NAME bench-ext3 SOURCES ${VORIX_USER_SRC}/bench/ext3_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-ext3 INIT bench-ext3 FILES ${ext3_bench_img}=/images/bench.img
  LINES "nod /dev/ram0 0600 b 1 0")
add_dependencies(vorix-archive-bench-ext3 vorix-ext3-bench-img)
# The scaling run's boot (bench/smp, tests/user/bench/smp_bench.c), with the
# same volume for its ext3 workload.
vorix_user_program(NAME bench-smp SOURCES ${VORIX_USER_SRC}/bench/smp_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-smp INIT bench-smp FILES ${ext3_bench_img}=/images/bench.img
  LINES "nod /dev/ram0 0600 b 1 0")
add_dependencies(vorix-archive-bench-smp vorix-ext3-bench-img)
