# ext3 on AHCI disks beyond the first: a volume whose journal is a second
# disk (made by mke2fs -O journal_dev), written, cut off mid-write and
# replayed from that disk, e2fsck -fn clean with the same journal after.
set(ext3disk_dir ${CMAKE_CURRENT_BINARY_DIR}/ext3disk_images)
set(ext3disk_jfs ${ext3disk_dir}/jdev-fs.img)
set(ext3disk_jlog ${ext3disk_dir}/jdev-log.img)
# A second pair gives the refusals their own disks: its journal, which
# names another volume, beside the first pair's volume.
set(ext3disk_other_fs ${ext3disk_dir}/other-fs.img)
set(ext3disk_other_log ${ext3disk_dir}/other-log.img)
set(ext3disk_bad_fs ${ext3disk_dir}/bad-fs.img)
add_custom_command(OUTPUT ${ext3disk_jfs} ${ext3disk_jlog} ${ext3disk_other_fs} ${ext3disk_other_log} ${ext3disk_bad_fs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ext3disk_dir}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/ext3/data/mkjdev.sh ${ext3disk_jfs} ${ext3disk_jlog}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/ext3/data/mkjdev.sh ${ext3disk_other_fs} ${ext3disk_other_log}
  COMMAND ${CMAKE_COMMAND} -E copy ${ext3disk_jfs} ${ext3disk_bad_fs}
  DEPENDS ${VORIX_USER_SRC}/ext3/data/mkjdev.sh COMMENT "Writing the ext3 volumes with journal devices" VERBATIM)
add_custom_target(vorix-ext3disk-images ALL
  DEPENDS ${ext3disk_jfs} ${ext3disk_jlog} ${ext3disk_other_fs} ${ext3disk_other_log} ${ext3disk_bad_fs})

set(ext3disk_cut_ordered 19)
set(ext3disk_cut_journal 60)
foreach(mode ordered journal)
  set(name machine.ext3-jdev-powercut-${mode}.q35.tcg.256M)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_powercut.py --e2fsck ${VORIX_E2FSCK}
            --image ${ext3disk_jfs} --journal-image ${ext3disk_jlog}
            --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_jdev_powercut_${mode}
            --mode ${mode} --cut ${ext3disk_cut_${mode}} --cmdline-base "${VORIX_EARLY}"
            -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
            -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
            --initrd ${VORIX_ARCHIVE_DIR}/ext3.cpio.gz --machine q35 --tcg --memory 256M)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 420 LABELS machine)
endforeach()

# fsync on a volume mounted barrier=1 flushes the disk's write cache even
# when nothing is left to commit, and every commit block goes out behind a
# flush: QEMU's trace of the ATA commands counts the FLUSH CACHE commands
# against a barrier=0 boot.
set(name machine.ext3-barrier.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_barrier.py --image ${ext2_img_dir}/ext3.img
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_barrier --cmdline-base "${VORIX_EARLY}"
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --initrd ${VORIX_ARCHIVE_DIR}/ext3.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)

# Online growth on a disk grown on the host: the 12 MiB volume's disk
# enlarged to 32 MiB with truncate, the last group extended and two groups
# added inside the system, e2fsck -fn clean on the disk afterwards.
set(name machine.ext3-grow-disk.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_disk_fsck.py --e2fsck ${VORIX_E2FSCK}
          --image ${ext3feat_dir}/grow.img --grow-to 33554432 --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_grow_disk
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]] --expect [[^vt: grow-blocks ok$]]
          --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:|EXT3-fs error]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} ext3feat=grow-disk"
          --initrd ${VORIX_ARCHIVE_DIR}/ext3feat.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)

# A journal device that names another volume is refused with its message
# and released; a journal device is no volume to mount.
vorix_machine_test(NAME ext3-jdev-refused IMAGE vorix INITRD ${VORIX_ARCHIVE_DIR}/ext3.cpio.gz MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 120 CMDLINE "${VORIX_EARLY} jdev-bad"
  RUN_ARGS --disk ${ext3disk_bad_fs} --disk ${ext3disk_other_log}
  EXPECT [[EXT3-fs: journal UUID does not match]] [[EXT3-fs: sdb: couldn't mount because of unsupported optional features \(8\)]]
         [[^vt: end 2 passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# The same volume on a disk left at its size: extending past the disk's
# end is refused and the volume stays clean.
set(name machine.ext3-grow-short.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3_disk_fsck.py --e2fsck ${VORIX_E2FSCK}
          --image ${ext3feat_dir}/grow.img --workdir ${CMAKE_CURRENT_BINARY_DIR}/ext3_grow_short
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end 4 passed, 0 failed$]] --expect [[ext3_group_extend: can't read last block, resize aborted]]
          --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:|EXT3-fs error]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} ext3feat=grow-short"
          --initrd ${VORIX_ARCHIVE_DIR}/ext3feat.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
