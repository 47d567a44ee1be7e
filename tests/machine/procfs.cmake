# The proc file system under busybox's tools: ps, top, free, uptime, dmesg,
# every readable file read once, sysctl writes good and bad.
vorix_test_archive(NAME procfs-tools BUSYBOX SCRIPTS ${VORIX_USER_SRC}/procfs/tools.sh=/init)
vorix_machine_test(NAME procfs-tools IMAGE vorix ARCHIVE procfs-tools ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^procfs: ps lists a child$]] [[^procfs: ps lists init$]] [[^procfs: top shows memory$]]
         [[^procfs: top lists a child$]] [[^procfs: free shows memory$]]
         [[^procfs: uptime shows the load$]] [[^procfs: dmesg shows the banner$]]
         [[^procfs: read every file$]] [[^procfs: ostype$]] [[^procfs: sysctl -w good value$]]
         [[^procfs: sysctl -w refuses out of range$]] [[^procfs: sysctl -w refuses bad text$]]
         [[^procfs: refused writes change nothing$]] [[^procfs: printk levels$]]
         [[^procfs: unevictable rescan reads 0 after it$]]
         [[^procfs: chmod under sys refused$]] [[^procfs: done$]]
         [[^procfs: subsystem sysctls 128 8192 16384 1 0 32768 1 $]] [[^procfs: epoll watches$]]
  REJECT [[^procfs: unreadable]])
# The system status files' layouts on two processors.
vorix_user_program(NAME procfs-sysfiles SOURCES ${VORIX_USER_SRC}/procfs/sysfiles.c)
vorix_test_archive(NAME procfs-sysfiles INIT procfs-sysfiles)
vorix_machine_test(NAME procfs-sysfiles IMAGE vorix ARCHIVE procfs-sysfiles MACHINES q35 ACCELS tcg
  MEMORY 128M SMP 2 TIMEOUT 240 CMDLINE "${VORIX_EARLY} vtsys=on" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# Access rules of other users' process files, control files' bad input,
# the sysctl call, the resource trees (with a port range reserved).
vorix_user_program(NAME procfs-access SOURCES ${VORIX_USER_SRC}/procfs/access.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME procfs-access INIT procfs-access LINES "nod /dev/kmsg 0600 c 1 11")
vorix_machine_test(NAME procfs-access IMAGE vorix ARCHIVE procfs-access ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} reserve=0x100,16" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# Every /proc name stat'ed from four processes at once on four processors,
# with no warning from the kernel (tests/user/procfs/statall.c).
vorix_user_program(NAME procfs-statall SOURCES ${VORIX_USER_SRC}/procfs/statall.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME procfs-statall INIT procfs-statall)
vorix_machine_test(NAME procfs-statall IMAGE vorix ARCHIVE procfs-statall MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 4 TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: ]])
# The processor times of "stat" converted to user ticks.
vorix_machine_test(NAME procfs-stat-ticks IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 192M SMP 2 TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=proc_stat_times_in_user_ticks"
  EXPECT [[^ktest: proc_stat_times_in_user_ticks ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
# The entry tree's read protocol, equal names and removal of an open file
# that is being read, and a generated listing entry's reference.
vorix_machine_test(NAME procfs-entry-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=proc_entry_tree,proc_entry_removal,proc_mount_is_a_pid_namespace_holder,proc_fill_cache_releases_the_entry_once"
  EXPECT [[^ktest: proc_entry_tree ok$]] [[^ktest: proc_entry_removal ok$]] [[^ktest: proc_mount_is_a_pid_namespace_holder ok$]]
         [[^ktest: proc_fill_cache_releases_the_entry_once ok$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[ktest: .* skipped \(]])
# Debian's ps and top list the processes, a process's threads and their
# states from the per-process directories.
vorix_user_program(NAME procfs-threads4 SOURCES ${VORIX_USER_SRC}/procfs/threads4.c)
vorix_debian_archive(NAME debian-ps PACKAGES procps ncurses-base PROGRAMS /bin/ps /usr/bin/top
  FILES /lib/terminfo/d/dumb
  BUILT /bin/threads4=${VORIX_USER_DIR}/procfs-threads4
  LINES "file /bin/ps-debian ${VORIX_USER_SRC}/procfs/debian-ps.sh 0755")
vorix_machine_test(NAME procfs-ps-debian IMAGE vorix ARCHIVE debian-ps MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ps-debian: threads ok$]] [[^ps-debian: processes ok$]] [[^ps-debian: state ok$]]
         [[^ps-debian: top-threads ok$]] [[^ps-debian: done$]]
  REJECT [[^ps-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/ps-debian\r]])
# The syspage sysctls read and written from two processors at once.
vorix_machine_test(NAME sysctl-syspage-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=sysctl_syspage_log_level_reader_sees_only_settled_values,sysctl_syspage_uaddr_each_reader_sees_its_own_address"
  EXPECT "^ktest: sysctl_syspage_log_level_reader_sees_only_settled_values ok$"
         "^ktest: sysctl_syspage_uaddr_each_reader_sees_its_own_address ok$" [[^ktest: 2 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]])
