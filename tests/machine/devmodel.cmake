# Sysfs and the device model from user space: /sys's shape on QEMU's
# machine, every file read, the attribute buffer rules, bad writes refused
# and a uevent seen by the helper program.
vorix_user_program(NAME devmodel-sysfs SOURCES ${VORIX_USER_SRC}/devmodel/sysfs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME devmodel-sysfs INIT devmodel-sysfs)
vorix_machine_test(NAME devmodel-sysfs IMAGE vorix ARCHIVE devmodel-sysfs MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# The firmware reporting more processors than the build has ids: "offline"
# ends with the ids past the last one, as a range or as the one id.
vorix_machine_test(NAME devmodel-sysfs-ids10 IMAGE vorix ARCHIVE devmodel-sysfs MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} possible_cpus=10"
  EXPECT [[^vt: offline past the ids ok$]] [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME devmodel-sysfs-ids9 IMAGE vorix ARCHIVE devmodel-sysfs MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} possible_cpus=9"
  EXPECT [[^vt: offline past the ids ok$]] [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])
# The firmware loader's protocol driven from inside the kernel through the
# sysfs files (tests/kernel/devmodel_ktest.cc); an empty load is refused
# without trying to map nothing.
vorix_machine_test(NAME devmodel-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 192M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=firmware_loading_protocol,managed_dma_buffers_follow_the_device_and_its_table,firmware_nowait_pins_the_module,sysfs_attribute_page_rules,sysfs_poll_after_notify_refills_mid_read,sysfs_link_paths_relative_and_never_to_the_root,sysfs_group_files_without_a_directory,sysfs_listing_cursor_held_once,sysfs_record_gives_its_label_back"
  EXPECT [[^ktest: firmware_loading_protocol ok$]] [[^ktest: firmware_nowait_pins_the_module ok$]]
         [[^ktest: managed_dma_buffers_follow_the_device_and_its_table ok$]]
         [[^ktest: sysfs_attribute_page_rules ok$]] [[^ktest: sysfs_poll_after_notify_refills_mid_read ok$]]
         [[^ktest: sysfs_link_paths_relative_and_never_to_the_root ok$]]
         [[^ktest: sysfs_group_files_without_a_directory ok$]]
         [[^ktest: sysfs_listing_cursor_held_once ok$]] [[^ktest: sysfs_record_gives_its_label_back ok$]]
         [[^firmware 0000:00:00.0: firmware_loading_store: unexpected value \(0\)$]]
         [[^firmware 0000:00:00.0: firmware_loading_store: unexpected value \(7\)$]]
  REJECT [[ktest: .* FAILED]] [[vmap\(\) failed]] [[unexpected value \(-1\)]])
# Sysfs's binary files, attribute groups, listings, inodes and links driven
# from inside the kernel (tests/kernel/sysfs_ktest.cc); a refused duplicate is
# named by its full path.
vorix_machine_test(NAME sysfs-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sysfs_binary_transfers_cut_at_the_size,sysfs_groups_visibility_update_and_undo,sysfs_listing_resumes_by_inode_number,sysfs_inode_counts_modes_and_refusals,sysfs_names_unique_in_a_directory,sysfs_links_refusals_and_renames,sysfs_names_unique_per_namespace_tag,sysfs_removal_waits_for_a_running_show,sysfs_mounts_of_one_namespace_share_a_super_block"
  EXPECT [[^ktest: sysfs_binary_transfers_cut_at_the_size ok$]] [[^ktest: sysfs_groups_visibility_update_and_undo ok$]]
         [[^ktest: sysfs_listing_resumes_by_inode_number ok$]] [[^ktest: sysfs_inode_counts_modes_and_refusals ok$]]
         [[^ktest: sysfs_names_unique_in_a_directory ok$]] [[^ktest: sysfs_links_refusals_and_renames ok$]]
         [[^ktest: sysfs_names_unique_per_namespace_tag ok$]] [[^ktest: sysfs_removal_waits_for_a_running_show ok$]]
         [[^ktest: sysfs_mounts_of_one_namespace_share_a_super_block ok$]] [[^ktest: 9 passed, 0 failed]]
         [[^sysfs: cannot create duplicate filename '/kernel/ktest-dup/dup'$]]
         [[^sysfs: cannot create duplicate filename '/kernel/ktest-grp/grp'$]]
         [[^sysfs: cannot create duplicate filename '/kernel/ktest-grp/g1'$]]
         [[^sysfs: cannot create duplicate filename '/kernel/ktest-lnk/to'$]]
  REJECT [[ktest: .* FAILED]])
# System device classes and their drivers, and the generic int and unsigned
# long files (tests/kernel/sysdev_ktest.cc).
vorix_machine_test(NAME sysdev-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=sysdev_drivers_see_every_device_once_in_order,sysdev_int_and_ulong_files,sysdev_failed_suspend_resumes_what_it_suspended,sysdev_interrupts_turned_on_are_named_at_each_site"
  EXPECT [[^ktest: sysdev_drivers_see_every_device_once_in_order ok$]] [[^ktest: sysdev_int_and_ulong_files ok$]]
         [[^ktest: sysdev_failed_suspend_resumes_what_it_suspended ok$]]
         [[^ktest: sysdev_interrupts_turned_on_are_named_at_each_site ok$]] [[^ktest: 4 passed, 0 failed]]
         [[Interrupts enabled after .*sd_irq_on]] [[Interrupts enabled after .*sd_cls_ok]]
         [[Interrupts enabled after .*sd_cls_resume]] [[Interrupts enabled after .*sd_drv_resume]]
         [[^Class driver suspend failed for ktest_susp2$]] [[^Class suspend failed for ktest_susp2$]]
         [[^Class driver suspend failed for ktest_susp1$]]
  REJECT [[ktest: .* FAILED]])
