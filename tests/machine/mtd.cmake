# Flash devices in the kernel over a test-only RAM flash with NOR rules:
# the device table, users, /proc/mtd and sysfs text, partitions and their
# refusals, parsers, chip drivers and mapped chips, and mounts by MTD name.
set(mtd_ktests mtd_table_lends_devices_by_number_and_name mtd_table_refuses_a_33rd_device
  mtd_users_hear_of_devices_in_slot_order mtd_proc_and_sysfs_show_each_device
  mtd_partitions_are_laid_out_from_their_table mtd_partition_erase_size_follows_its_regions
  mtd_partition_io_is_shifted_clamped_and_guarded
  mtd_parsers_and_chip_drivers_are_found_by_name mtd_super_blocks_are_found_by_device_name
  mtd_partition_optional_operations_check_their_bounds mtd_powerup_lock_and_default_writev
  mtd_cmdline_partitions_are_cut_as_given)
set(mtd_expect)
foreach(t ${mtd_ktests})
  list(APPEND mtd_expect "^ktest: ${t} ok$")
endforeach()
# What the partition code logs as it lays out the ktests' tables.
list(APPEND mtd_expect [[^Creating 11 MTD partitions on "ktest-master":$]]
  [[^Moving partition 3: 0x000000210100 -> 0x000000220000$]] [[^0x000000220000-0x000000230000 : "p-next"$]]
  [[^mtd: partition "p-odd" doesn't end on an erase block -- force read-only$]]
  [[^mtd: partition "p-unaligned" doesn't start on an erase block boundary -- force read-only$]]
  [[^mtd: partition "p-long" extends beyond the end of device "ktest-master" -- size truncated to 0x100000$]]
  [[^mtd: partition "p-gone" is out of reach -- disabled$]]
  [[^ktest-missing partition parsing not available$]] [[^2 ktest-two partitions found on MTD device ktest-parsed$]])
list(LENGTH mtd_ktests mtd_n)
string(REPLACE ";" "," mtd_list "${mtd_ktests}")
vorix_machine_test(NAME mtd-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=${mtd_list} mtdparts=ktest-cmdline:64k(ktest-boot)ro,1m@128k(ktest-root),-(ktest-data)"
  EXPECT ${mtd_expect} "^ktest: ${mtd_n} passed, 0 failed" ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[mtd ktest: ]])

# The same flash seen from user space: /proc/mtd and the "mtd" class.
vorix_test_archive(NAME mtd-sysfs BUSYBOX SCRIPTS ${VORIX_USER_SRC}/mtd/sysfs.sh=/init)
vorix_machine_test(NAME mtd-sysfs IMAGE vorix-test ARCHIVE mtd-sysfs MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=mtd_device_left_for_user_space"
  EXPECT [[^ktest: mtd_device_left_for_user_space ok$]] [[^mtd: proc header ok$]] [[^mtd: proc master ok$]]
         [[^mtd: proc boot ok$]] [[^mtd: proc data ok$]] [[^mtd: sysfs type ok$]] [[^mtd: sysfs size ok$]]
         [[^mtd: sysfs erasesize ok$]] [[^mtd: sysfs writesize ok$]] [[^mtd: sysfs read-only flags ok$]]
         [[^mtd: sysfs writeable flags ok$]] [[^mtd: sysfs name ok$]] [[^mtd: sysfs regions ok$]]
         [[^mtd: sysfs numbers ok$]] [[^mtd: sysfs read-only attributes ok$]] [[^mtd: done$]]
  REJECT [[^mtd: .* FAILED]] [[ktest: .* FAILED]])

# Debian's mtd-utils on that flash: what mtdinfo and mtd_debug read of it,
# erasing, writing and reading back through the ioctls. (libmtd also asks
# for an out-of-band layout, which is no request of this device layer: it
# logs the refusal and goes on.)
vorix_debian_archive(NAME debian-mtd-utils PACKAGES mtd-utils
  PROGRAMS /usr/sbin/mtdinfo /usr/sbin/mtd_debug /usr/sbin/flash_erase
  LINES "file /bin/mtd-utils ${VORIX_USER_SRC}/mtd/mtdutils.sh 0755")
vorix_machine_test(NAME mtd-utils IMAGE vorix-test ARCHIVE debian-mtd-utils MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=mtd_device_left_for_user_space"
  SEND [[/ # \x1b\x5b6n$]] [[/bin/mtd-utils\r]]
  EXPECT [[^ktest: mtd_device_left_for_user_space ok$]] [[^mtdinfo: Name: +shell-data$]] [[^mtdinfo: Type: +nor$]]
         [[^mtdinfo: Amount of eraseblocks: +14 \(917504 bytes, 896\.0 KiB\)$]] [[^mtdinfo: Device is writable: +true$]]
         [[^mtd_debug: mtd\.erasesize = 65536 \(64K\)$]] [[^mtd-utils: read back ok$]] [[^mtd-utils: erased ok$]]
         [[^mtd-utils: neighbour kept ok$]] [[^mtd-utils: read-only refused ok$]]
         [[^flash_erase-ro: +error 13 \(Permission denied\)$]] [[^mtd-utils: done$]]
  REJECT [[^mtd-utils: .* FAILED]] [[Oops|BUG:]])
