# The block layer in the kernel: requests through a real queue on a
# test-only null disk over four processors (completion on the submitter's
# group with rq_affinity, elevator switching under load), and the I/O
# priority calls from user space, including another user's refusal.
vorix_machine_test(NAME block-ktest-smp4 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 4 TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=block_completion_follows_rq_affinity,block_elevator_switch_under_load_loses_nothing"
  EXPECT [[^ktest: block_completion_follows_rq_affinity ok$]]
         [[^ktest: block_elevator_switch_under_load_loses_nothing ok$]] [[^ktest: 2 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[completed twice]])

# bsg nodes over test-only queues (tests/kernel/bsg_ktest.cc): a node still
# open on a queue whose device went, whose minor a newer queue took, drops
# only the old queue's registration at close; a command with data both
# ways returns the read half's data and both residuals; a queue that takes
# 4 GiB in one request passes small SG_IO and bsg commands; a pair refused
# after its read half was bounced gives the bounce pages back; a 32-bit
# program's SG_IO carries the whole header.
vorix_machine_test(NAME bsg-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=bsg_close_after_minor_reuse_drops_its_own_queue,bsg_bidirectional_command_returns_both_halves,scsi_pass_through_under_a_4_gib_limit,bsg_refused_pair_returns_the_read_half_bounce_pages,bsg_sg_io_of_a_32_bit_program"
  EXPECT [[^ktest: bsg_close_after_minor_reuse_drops_its_own_queue ok$]]
         [[^ktest: bsg_bidirectional_command_returns_both_halves ok$]]
         [[^ktest: scsi_pass_through_under_a_4_gib_limit ok$]]
         [[^ktest: bsg_refused_pair_returns_the_read_half_bounce_pages ok$]]
         [[^ktest: bsg_sg_io_of_a_32_bit_program ok$]] [[^ktest: 5 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[WARNING: at]] [[Oops]] [[BUG]])

# A 32-bit program's floppy parameter requests, served by a test driver
# that knows them natively.
vorix_machine_test(NAME block-compat-floppy-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=compat_floppy_requests_reach_a_native_driver"
  EXPECT [[^ktest: compat_floppy_requests_reach_a_native_driver ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]])

vorix_user_program(NAME block-ioprio SOURCES ${VORIX_USER_SRC}/block/ioprio.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-ioprio INIT block-ioprio)
vorix_machine_test(NAME block-ioprio IMAGE vorix ARCHIVE block-ioprio MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# RAM disks as partitioned block devices, over an image sfdisk partitions
# at build time.
set(blk_disk_img ${CMAKE_CURRENT_BINARY_DIR}/block_disk.img)
set(blk_disk_expect ${CMAKE_CURRENT_BINARY_DIR}/block_disk.expect)
add_custom_command(OUTPUT ${blk_disk_img} ${blk_disk_expect}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/block/data/mkdisk.sh ${blk_disk_img} ${blk_disk_expect}
  DEPENDS ${VORIX_USER_SRC}/block/data/mkdisk.sh COMMENT "Partitioning the RAM-disk image" VERBATIM)
set(blk_past_cross ${CMAKE_CURRENT_BINARY_DIR}/block_past_cross.bin)
set(blk_past_at ${CMAKE_CURRENT_BINARY_DIR}/block_past_at.bin)
add_custom_command(OUTPUT ${blk_past_cross} ${blk_past_at}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/block/data/mkpastend.sh ${blk_past_cross} ${blk_past_at}
  DEPENDS ${VORIX_USER_SRC}/block/data/mkpastend.sh COMMENT "Partitioning tables past a disk's end" VERBATIM)
add_custom_target(vorix-block-disk-image ALL DEPENDS ${blk_disk_img} ${blk_disk_expect} ${blk_past_cross} ${blk_past_at})
vorix_user_program(NAME block-disk SOURCES ${VORIX_USER_SRC}/block/disk.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-disk INIT block-disk
  FILES ${blk_disk_img}=/disk.img ${blk_disk_expect}=/disk.expect ${blk_past_cross}=/past-cross.bin
        ${blk_past_at}=/past-at.bin
  LINES "nod /dev/ram0 0600 b 1 0" "nod /dev/ram0p1 0600 b 1 1" "nod /dev/ram0p5 0600 b 1 5"
        "nod /dev/ram1 0600 b 1 16")
vorix_machine_test(NAME block-disk IMAGE vorix ARCHIVE block-disk MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} brd.max_part=15 ramdisk_size=4096"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# Loop devices over files on tmpfs, partitioned by the same image.
vorix_user_program(NAME block-loop SOURCES ${VORIX_USER_SRC}/block/loop.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-loop INIT block-loop
  FILES ${blk_disk_img}=/disk.img ${blk_disk_expect}=/disk.expect
  LINES "nod /dev/loop0 0600 b 7 0" "nod /dev/loop0p1 0600 b 7 1" "nod /dev/loop0p5 0600 b 7 5" "nod /dev/loop1 0600 b 7 8"
        "nod /dev/loop2 0600 b 7 16" "nod /dev/loop9 0600 b 7 72")
vorix_machine_test(NAME block-loop IMAGE vorix ARCHIVE block-loop MACHINES q35 ACCELS tcg
  MEMORY 128M SMP 2 TIMEOUT 240 CMDLINE "${VORIX_EARLY} loop.max_part=7"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# An unplug holding a loop device's backing file while the device is
# unbound or its file replaced, and an attach walking a chain through the
# device meanwhile, a write bio to a read-only device, a detach with bios
# still queued, a transfer type another module registers, and a capacity
# request beside an open, in the kernel (tests/kernel/loop_ktest.cc).
vorix_machine_test(NAME block-loop-unplug-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=loop_unbind_and_change_wait_for_an_unplug_in_flight,loop_set_fd_over_a_device_being_detached,loop_write_bio_to_a_read_only_device_fails,loop_detach_carries_out_the_bios_queued_before_it,loop_transfer_type_of_another_module,loop_transfer_type_unregistered_under_a_bio,loop_set_capacity_and_an_open_do_not_wait_on_each_other"
  EXPECT [[^ktest: loop_unbind_and_change_wait_for_an_unplug_in_flight ok$]]
         [[^ktest: loop_set_fd_over_a_device_being_detached ok$]]
         [[^ktest: loop_write_bio_to_a_read_only_device_fails ok$]]
         [[^ktest: loop_detach_carries_out_the_bios_queued_before_it ok$]]
         [[^ktest: loop_transfer_type_of_another_module ok$]]
         [[^ktest: loop_transfer_type_unregistered_under_a_bio ok$]]
         [[^ktest: loop_set_capacity_and_an_open_do_not_wait_on_each_other ok$]] [[^ktest: 7 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]])

# A loop device detached before its new thread first ran, on one
# processor (tests/kernel/loop_ktest.cc).
vorix_machine_test(NAME block-loop-early-detach-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 1
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=loop_detach_before_its_thread_ran"
  EXPECT [[^ktest: loop_detach_before_its_thread_ran ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]])

# Buffer heads, multi-page and no-buffer-head I/O, freezing, partition
# opens, claims and deletion, direct I/O and write-back on RAM disks, in
# the kernel.
vorix_machine_test(NAME block-buffer-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=buffer_heads_on_a_ram_disk,bdev_freeze_nesting,bdev_block_size_follows_the_size,mpage_reads_and_writes_pages,mpage_readpages_sends_at_a_carried_boundary,block_partially_uptodate_ranges,cont_write_begin_fills_the_gap,block_page_mkwrite_maps_or_retries,bdev_holder_links,bdev_partition_opens_and_claims,sync_write_runs_the_fsync_operation,dio_sections_joined_in_one_vector_keep_the_page_count,dio_writes_sync_and_unplugged_reads_unplug_the_queue,dio_sends_at_a_mapping_boundary,nobh_write_keeps_unread_blocks_out_of_the_file,page_io_errors_are_recorded,block_write_prepares_and_writes_back,mpage_falls_back_to_buffer_heads,associated_buffers_sync_with_their_inode,writeback_waits_out_a_super_block_being_unmounted,partition_deleted_under_a_lookup_leaves_the_lookup_cache,partition_edit_delete_leaves_a_partition_a_reread_put_in_its_place,partition_past_the_end_asks_once_for_the_native_capacity,block_majors_dynamic_fixed_and_names,buffer_page_io_at_the_end_of_the_file,mpage_readpages_joins_pages_next_on_disk,mpage_writepages_joins_pages_and_sends_at_a_boundary"
  EXPECT [[^ktest: buffer_heads_on_a_ram_disk ok$]] [[^ktest: bdev_freeze_nesting ok$]]
         [[^ktest: bdev_block_size_follows_the_size ok$]]
         [[^ktest: mpage_reads_and_writes_pages ok$]]
         [[^ktest: mpage_readpages_sends_at_a_carried_boundary ok$]] [[^ktest: block_partially_uptodate_ranges ok$]]
         [[^ktest: cont_write_begin_fills_the_gap ok$]] [[^ktest: block_page_mkwrite_maps_or_retries ok$]]
         [[^ktest: bdev_holder_links ok$]] [[^ktest: bdev_partition_opens_and_claims ok$]]
         [[^ktest: sync_write_runs_the_fsync_operation ok$]]
         [[^ktest: dio_sections_joined_in_one_vector_keep_the_page_count ok$]]
         [[^ktest: dio_writes_sync_and_unplugged_reads_unplug_the_queue ok$]]
         [[^ktest: dio_sends_at_a_mapping_boundary ok$]]
         [[^ktest: nobh_write_keeps_unread_blocks_out_of_the_file ok$]]
         [[^ktest: page_io_errors_are_recorded ok$]]
         [[^ktest: block_write_prepares_and_writes_back ok$]]
         [[^ktest: mpage_falls_back_to_buffer_heads ok$]]
         [[^ktest: associated_buffers_sync_with_their_inode ok$]]
         [[^ktest: writeback_waits_out_a_super_block_being_unmounted ok$]]
         [[^ktest: partition_deleted_under_a_lookup_leaves_the_lookup_cache ok$]]
         [[^ktest: partition_edit_delete_leaves_a_partition_a_reread_put_in_its_place ok$]]
         [[^ktest: partition_past_the_end_asks_once_for_the_native_capacity ok$]]
         [[^ktest: block_majors_dynamic_fixed_and_names ok$]]
         [[^ktest: buffer_page_io_at_the_end_of_the_file ok$]]
         [[^ktest: mpage_readpages_joins_pages_next_on_disk ok$]]
         [[^ktest: mpage_writepages_joins_pages_and_sends_at_a_boundary ok$]]
         [[^ktest: 27 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# Extended device numbers taken and given back on two processors at once,
# and partitions of two disks added and deleted at once.
vorix_machine_test(NAME partition-ext-devt-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=extended_numbers_taken_on_two_processors_stay_apart,partitions_of_two_disks_churned_at_once_are_all_added"
  EXPECT [[^ktest: extended_numbers_taken_on_two_processors_stay_apart ok$]]
         [[^ktest: partitions_of_two_disks_churned_at_once_are_all_added ok$]] [[^ktest: 2 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[kernel BUG|WARNING: at|idr_remove]])

# Super blocks of a RAM disk mounted through get_sb_bdev: shared by mounts
# in one mode, refused in the other and while the device is frozen, in the
# kernel (tests/kernel/super_ktest.cc).
vorix_machine_test(NAME block-super-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=block_super_blocks_per_device_and_frozen_devices"
  EXPECT [[^ktest: block_super_blocks_per_device_and_frozen_devices ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[WARNING: at]])

# Work queued for a device without a flusher starts one at once; a flusher
# with nothing dirty sleeps until woken; unregistering and destroying a
# record leave neither a list entry nor an armed wake-up behind, and an
# unregistration sleeps while the forker works on the device's flusher.
vorix_machine_test(NAME block-bdi-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=bdi_work_queued_without_a_flusher_starts_one,bdi_flusher_with_nothing_dirty_sleeps_until_woken,bdi_unregister_takes_any_device_off_the_list,bdi_destroy_stops_a_wakeup_armed_after_unregister,bdi_unregister_sleeps_while_its_flusher_is_pending"
  EXPECT [[^ktest: bdi_work_queued_without_a_flusher_starts_one ok$]]
         [[^ktest: bdi_flusher_with_nothing_dirty_sleeps_until_woken ok$]]
         [[^ktest: bdi_unregister_takes_any_device_off_the_list ok$]]
         [[^ktest: bdi_destroy_stops_a_wakeup_armed_after_unregister ok$]]
         [[^ktest: bdi_unregister_sleeps_while_its_flusher_is_pending ok$]] [[^ktest: 5 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# A written inode put back in first-dirtied order (or on b_more_io when a
# periodic pass ran out of budget); a pass waiting out a busy inode's writer
# holds the inode, and a waiter on the writeback bit is woken; the periodic
# flush writes expired inodes only, 1024 pages a pass.
vorix_machine_test(NAME block-writeback-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=writeback_requeues_a_redirtied_inode_in_first_dirtied_order,writeback_waits_on_a_busy_inode_it_holds,writeback_wakes_a_waiter_on_the_sync_bit,periodic_writeback_writes_expired_inodes_1024_pages_a_pass"
  EXPECT [[^ktest: writeback_requeues_a_redirtied_inode_in_first_dirtied_order ok$]]
         [[^ktest: writeback_waits_on_a_busy_inode_it_holds ok$]]
         [[^ktest: writeback_wakes_a_waiter_on_the_sync_bit ok$]]
         [[^ktest: periodic_writeback_writes_expired_inodes_1024_pages_a_pass ok$]] [[^ktest: 4 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# Work queued while a device's flusher (or the forker, the default
# device's) is between its last look at the list and its sleep is picked up
# at once: the flusher is held there on one processor while the work is
# queued from another.
vorix_machine_test(NAME block-bdi-idle-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=bdi_work_queued_as_the_flusher_goes_idle_is_not_left,bdi_work_queued_as_the_forker_goes_idle_is_not_left"
  EXPECT [[^ktest: bdi_work_queued_as_the_flusher_goes_idle_is_not_left ok$]]
         [[^ktest: bdi_work_queued_as_the_forker_goes_idle_is_not_left ok$]] [[^ktest: 2 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# A write of a page with a broken buffer ring, block_dump's line for an
# inode turning dirty (debug level, hence loglevel=8), and the device an
# inode turning dirty is listed on, and the device a super block falls
# back to when its own is unregistered, a bad inode never written, and a
# device's write-back in progress while its flusher writes, and one destroyed
# under its writing flusher leaving no inode on its lists. A line an
# EXPECT matches is never taken for a rejected one, so the expected inode
# number cannot be 0.
vorix_machine_test(NAME block-buffer-lost-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} loglevel=8 ktest=block_write_gives_up_a_broken_ring,inode_dirtied_on_its_super_blocks_device,bdi_unregister_moves_its_super_blocks_to_default,bad_inode_is_never_written,writeback_in_progress_while_the_flusher_writes,bdi_destroy_under_a_writing_flusher_leaves_no_inode_behind"
  EXPECT [[__block_write_full_page: buffer head is NULL\. Lost page\.]]
         [[\([0-9]+\): dirtied inode [1-9][0-9]* \(\?\) on bdev]]
         [[^ktest: block_write_gives_up_a_broken_ring ok$]]
         [[bdi-ktest-unreg not registered]] [[^ktest: inode_dirtied_on_its_super_blocks_device ok$]]
         [[^ktest: bdi_unregister_moves_its_super_blocks_to_default ok$]]
         [[^ktest: bad_inode_is_never_written ok$]]
         [[^ktest: writeback_in_progress_while_the_flusher_writes ok$]]
         [[^ktest: bdi_destroy_under_a_writing_flusher_leaves_no_inode_behind ok$]] [[^ktest: 6 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[dirtied inode 0 \(]])

# Direct I/O on a RAM disk.
vorix_user_program(NAME block-dio SOURCES ${VORIX_USER_SRC}/block/dio.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-dio INIT block-dio LINES "nod /dev/ram0 0600 b 1 0")
vorix_machine_test(NAME block-dio IMAGE vorix ARCHIVE block-dio MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=4096"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# Direct I/O through an ext2 file (tests/user/block/dio_ext2.c), on a
# volume mke2fs writes at build time; QEMU keeps the guest's writes in a
# snapshot.
set(dio_ext2_img ${CMAKE_CURRENT_BINARY_DIR}/dio-ext2.img)
add_custom_command(OUTPUT ${dio_ext2_img}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} mke2fs -q -F -t ext2 -b 4096 ${dio_ext2_img} 8M
  COMMENT "Writing the direct-I/O test volume with mke2fs" VERBATIM)
add_custom_target(vorix-dio-ext2-image ALL DEPENDS ${dio_ext2_img})
vorix_user_program(NAME block-dio-ext2 SOURCES ${VORIX_USER_SRC}/block/dio_ext2.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-dio-ext2 INIT block-dio-ext2 LINES "nod /dev/sda 0600 b 8 0")
vorix_machine_test(NAME block-dio-ext2 IMAGE vorix ARCHIVE block-dio-ext2 MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  RUN_ARGS -- -drive file=${dio_ext2_img},if=none,id=d0,format=raw,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# Debian's losetup (mount) and blockdev (util-linux) over the same ioctls,
# from the shell.
vorix_debian_archive(NAME debian-block PACKAGES util-linux mount
  PROGRAMS /sbin/losetup /sbin/blockdev
  LINES "file /bin/block-debian ${VORIX_USER_SRC}/block/debian-tools.sh 0755" "file /disk.img ${blk_disk_img} 0644")
add_dependencies(vorix-archive-debian-block vorix-block-disk-image)
vorix_machine_test(NAME block-debian IMAGE vorix ARCHIVE debian-block MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} loop.max_part=7"
  EXPECT [[^block-debian: done$]] [[^block-debian: partitions-after-reread ok$]] [[^block-debian: detach ok$]]
  REJECT [[^block-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/block-debian\r]])

# Buffer heads when a processor goes offline, in the kernel.
vorix_machine_test(NAME block-buffer-offline IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=buffer_heads_on_processor_offline"
  EXPECT [[^ktest: buffer_heads_on_processor_offline ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[BUG]])

# The queue directory of an AHCI disk: the scheduler's tunables in
# "iosched", moved by every switch, and the disk's backing device in
# class "bdi" behind its "bdi" link.
set(blk_queue_img ${CMAKE_CURRENT_BINARY_DIR}/block-queue.img)
add_custom_command(OUTPUT ${blk_queue_img}
  COMMAND ${Python3_EXECUTABLE} -c "import sys; open(sys.argv[1], 'wb').truncate(1 << 20)" ${blk_queue_img} VERBATIM)
add_custom_target(vorix-block-queue-image ALL DEPENDS ${blk_queue_img})
vorix_user_program(NAME block-queue SOURCES ${VORIX_USER_SRC}/block/queue.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-queue INIT block-queue LINES "nod /dev/sda 0600 b 8 0")
vorix_machine_test(NAME block-queue IMAGE vorix ARCHIVE block-queue MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${blk_queue_img}
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]] [[^elevator: switch to .* failed$]])

# Loop devices over files of an ext3 volume on the AHCI disk: an ext2
# volume filled through loop0 and an XOR write through loop1 into a file
# opened for appending, both written through the page cache of the
# backing files; e2fsck -fn must find the outer and the inner volume
# clean, and the inner one must hold what was written.
find_program(VORIX_E2FSCK e2fsck PATHS /usr/sbin /sbin)
find_program(VORIX_DEBUGFS debugfs PATHS /usr/sbin /sbin)
if(NOT VORIX_E2FSCK OR NOT VORIX_DEBUGFS)
  message(FATAL_ERROR "e2fsck or debugfs not found: run tools/deps")
endif()
set(blk_loopfs_img ${CMAKE_CURRENT_BINARY_DIR}/block-loopfs.img)
add_custom_command(OUTPUT ${blk_loopfs_img}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/block/data/mkloopfs.sh ${blk_loopfs_img}
  DEPENDS ${VORIX_USER_SRC}/block/data/mkloopfs.sh COMMENT "Writing the loop backing volume with mke2fs" VERBATIM)
add_custom_target(vorix-block-loopfs-image ALL DEPENDS ${blk_loopfs_img})
vorix_user_program(NAME block-loopfs SOURCES ${VORIX_USER_SRC}/block/loopfs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME block-loopfs INIT block-loopfs
  LINES "nod /dev/sda 0600 b 8 0" "nod /dev/loop0 0600 b 7 0" "nod /dev/loop1 0600 b 7 1")
set(name machine.block-loop-ext3.q35.tcg.128M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/loop_fsck.py --e2fsck ${VORIX_E2FSCK}
          --debugfs ${VORIX_DEBUGFS} --image ${blk_loopfs_img} --workdir ${CMAKE_CURRENT_BINARY_DIR}/block_loop_ext3
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]] --reject [[^vt: .* FAILED]]
          --reject [[EXT[23]-fs error|loop: Write error]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader> --cmdline "${VORIX_EARLY}"
          --initrd ${VORIX_ARCHIVE_DIR}/block-loopfs.cpio.gz --machine q35 --tcg --memory 128M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)
