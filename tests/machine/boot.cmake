# Start-up with real scheduling: rest_init starts kernel_init and kthreadd
# and the boot processor becomes its idle task; kernel_init (pid 1) brings
# the processors up and runs the initcall levels, which "initcall_debug"
# names one by one, and then stops where the root would be mounted. The
# boot console is kept, as the late initcalls turn off one that is not.
vorix_machine_test(NAME start-up-threads IMAGE vorix ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} initcall_debug"
  EXPECT [[^Brought up 1 CPUs$]] [[^calling  [^ ]+ @ 1$]]
         [[^initcall [^ ]+ returned -?[0-9]+ after [0-9]+ usecs$]] ${VORIX_STARTUP_END})

# The in-kernel tests run in kernel_init, where threads block and wake:
# none is skipped for want of threads, and the scheduler's and the sleeping
# locks' own pass (the ktest case of kernel.cmake holds every test to it).
set(sched_sync_ktests [[(first_threads|kernel_thread|wakeup_before|wake_up_wakes|big_kernel_lock|tick_makes|wait_channel|completion_|mutex_|semaphore_|rwsem_|synchronize_rcu|call_rcu)]])
vorix_machine_test(NAME ktest-threads IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 192M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest"
  EXPECT [[^ktest: first_threads_after_rest_init ok$]] [[^ktest: [0-9]+ passed, ]]
         ${VORIX_STARTUP_END}
  REJECT "^ktest: ${sched_sync_ktests}[a-z_]* FAILED$" [[^ktest: .* skipped \(needs kernel threads\)$]]
  MAY_SKIP ${VORIX_SUITE_SKIPS})

# RAM-disk images from the built-in archive's /initrd.image: an ext2 volume
# written by the build, gzip-compressed and loaded as the root itself, and
# plain, where its /vorixrc runs first and keeps the RAM disk as the root.
set(initrd_plain ${CMAKE_CURRENT_BINARY_DIR}/initrd-ext2.img)
set(initrd_gz ${CMAKE_CURRENT_BINARY_DIR}/initrd-ext2.img.gz)
add_custom_command(OUTPUT ${initrd_plain} ${initrd_gz}
  COMMAND sh ${VORIX_USER_SRC}/initrd/mkinitrd.sh ${CMAKE_BINARY_DIR}/usr/initramfs_data.cpio.gz ${initrd_plain} ${initrd_gz}
  DEPENDS ${VORIX_USER_SRC}/initrd/mkinitrd.sh ${CMAKE_BINARY_DIR}/usr/initramfs_data.cpio.gz
  COMMENT "Writing the initial RAM-disk images" VERBATIM)
add_custom_target(vorix-initrd-images ALL DEPENDS ${initrd_plain} ${initrd_gz})
vorix_test_archive(NAME initrd-gz LINES "file /initrd.image ${initrd_gz} 0644")
add_dependencies(vorix-archive-initrd-gz vorix-initrd-images)
vorix_test_archive(NAME initrd-plain LINES "file /initrd.image ${initrd_plain} 0644")
add_dependencies(vorix-archive-initrd-plain vorix-initrd-images)
vorix_machine_test(NAME initrd-gzip-root IMAGE vorix ARCHIVE initrd-gz MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} rdinit=/nonexistent root=/dev/ram0"
  EXPECT [[^RAMDISK: gzip image found at block 0$]] [[VFS: Mounted root \(ext2 filesystem\) readonly on device 1:0\.$]]
         [[^initrd-gz-ok$]]
  REJECT [[BUG]] [[Oops]] [[RAMDISK: EOF]]
  SEND [[/ # \x1b\x5b6n$]] [[test -x /vorixrc && ! test -e /vorixrc-ran && echo initrd-gz-ok\r]])
vorix_machine_test(NAME initrd-vorixrc IMAGE vorix ARCHIVE initrd-plain MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} rdinit=/nonexistent"
  EXPECT [[^RAMDISK: ext2 filesystem found at block 0$]]
         [[^RAMDISK: Loading 4096KiB \[1 disk\] into ram disk\.\.\. ]] [[^initrd-rc-ok$]]
  REJECT [[BUG]] [[Oops]] [[Trying to move old root]]
  SEND [[/ # \x1b\x5b6n$]] [[grep -q ran /vorixrc-ran && echo initrd-rc-ok\r]])

# rootfstype= is a list tried in order: ext3 refuses a volume without a
# journal as an invalid argument, so the next type, ext2, mounts it.
vorix_machine_test(NAME root-fstype-list IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} rdinit=/nonexistent root=/dev/sda rootfstype=ext3,ext2"
  RUN_ARGS -- -drive file=${initrd_plain},format=raw,if=none,id=d0,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[^ext3: No journal on filesystem on sda$]]
         [[^VFS: Mounted root \(ext2 filesystem\)( readonly)? on device 8:0\.$]]
  REJECT [[No filesystem could mount root]] [[Unable to mount root]])

# SysRq 'n' and 'u' seen from a program: real-time and negative-nice tasks
# back to normal, block-device file systems read-only (an ext2 volume on a
# RAM disk, from the initial RAM-disk image), tmpfs left writable.
vorix_user_program(NAME platform-sysrq SOURCES ${VORIX_USER_SRC}/platform/sysrq.c)
vorix_test_archive(NAME platform-sysrq INIT platform-sysrq LINES "file /ext2.img ${initrd_plain} 0644")
add_dependencies(vorix-archive-platform-sysrq vorix-initrd-images)
vorix_machine_test(NAME sysrq-unrt-remount IMAGE vorix ARCHIVE platform-sysrq MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[SysRq : Nice All RT Tasks$]] [[^Emergency Remount complete$]]
  REJECT [[^vt: .* FAILED]])
