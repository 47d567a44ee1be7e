# Control groups from busybox's shell: hierarchies, attachment, cpusets
# with processor hot-plug, the freezer, device lists, cpuacct and the
# release agent (tests/user/cgroup/cgroup.sh).
vorix_test_archive(NAME cgroup-shell BUSYBOX
  SCRIPTS ${VORIX_USER_SRC}/cgroup/cgroup.sh=/init ${VORIX_USER_SRC}/cgroup/agent.sh=/bin/cg-agent
  LINES "nod /dev/zero 0666 c 1 5")
vorix_machine_test(NAME cgroup-shell IMAGE vorix ARCHIVE cgroup-shell ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^cg: end [0-9]+ passed, 0 failed$]]
  REJECT [[^cg: .* FAILED]])
# With processors possible beyond those present, which files per processor
# must not list.
vorix_machine_test(NAME cgroup-shell-possible4 IMAGE vorix ARCHIVE cgroup-shell MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} possible_cpus=4" EXPECT [[^cg: end [0-9]+ passed, 0 failed$]]
  [[SMP: Allowing 4 CPUs, 2 hotplug CPUs]] REJECT [[^cg: .* FAILED]])

# The freezer against a process forking without pause, and a cpuset with a
# task refusing to be emptied (tests/user/cgroup/freezefork.c).
vorix_user_program(NAME cgroup-freezefork SOURCES ${VORIX_USER_SRC}/cgroup/freezefork.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME cgroup-freezefork INIT cgroup-freezefork)
vorix_machine_test(NAME cgroup-freezefork IMAGE vorix ARCHIVE cgroup-freezefork MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[BUG]])

# Debian's cgroup-tools (cgcreate, cgexec, cgdelete) from the shell.
vorix_debian_archive(NAME debian-cgroup PACKAGES cgroup-tools
  PROGRAMS /usr/bin/cgcreate /usr/bin/cgexec /usr/bin/cgdelete
  LINES "file /bin/cgroup-debian ${VORIX_USER_SRC}/cgroup/debian-tools.sh 0755")
vorix_machine_test(NAME cgroup-debian IMAGE vorix ARCHIVE debian-cgroup MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^cgroup-debian: done$]] [[^cgroup-debian: cgexec-cpuacct ok$]] [[^cgroup-debian: cgdelete-gone ok$]]
  REJECT [[^cgroup-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/cgroup-debian\r]])

# The memory controller (tests/user/cgroup/memcg.c): a limit held by
# reclaim and swap-out to a RAM disk, OOM inside the group, force_empty
# and rmdir giving pages to the parent, swap-off charges, soft-limit
# reclaim by kswapd and usage thresholds; then the controller switched off.
vorix_user_program(NAME memcg SOURCES ${VORIX_USER_SRC}/cgroup/memcg.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME memcg INIT memcg)
# Freed objects are poisoned: an event's removal that touched the eventfd it
# let go of faults.
vorix_machine_test(NAME cgroup-memory IMAGE vorix ARCHIVE memcg MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=16384 slub_debug=P" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[Memory cgroup out of memory]] [[Task in /b killed as a result of limit of /b]]
  [[^vt: memsw: the stat's swap is the difference ok$]]
  REJECT [[^vt: .* FAILED]] [[BUG]] [[Bad page]])
vorix_machine_test(NAME cgroup-memory-noswapaccount IMAGE vorix ARCHIVE memcg MACHINES q35 ACCELS tcg
  MEMORY 256M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=16384 noswapaccount"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: no memsw files without swap accounting ok$]]
  REJECT [[^vt: .* FAILED]] [[BUG]] [[Bad page]])
vorix_machine_test(NAME cgroup-memory-off IMAGE vorix ARCHIVE memcg MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} cgroup_disable=memory" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[Disabling memory control group subsystem]] REJECT [[^vt: .* FAILED]] [[allocated [0-9]+ bytes of page_cgroup]])

# A "cpu" group's real-time budget, measured with cpuacct
# (tests/user/cgroup/rtgroup.c).
vorix_user_program(NAME rtgroup SOURCES ${VORIX_USER_SRC}/cgroup/rtgroup.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME rtgroup INIT rtgroup)
vorix_machine_test(NAME cgroup-rt-budget IMAGE vorix ARCHIVE rtgroup MACHINES q35 ACCELS tcg SMP 1 MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]] [[BUG]])

# Scheduling domains from cpusets on four processors
# (tests/user/cgroup/domains.c).
vorix_user_program(NAME cgroup-domains SOURCES ${VORIX_USER_SRC}/cgroup/domains.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME cgroup-domains INIT cgroup-domains)
vorix_machine_test(NAME cgroup-domains IMAGE vorix ARCHIVE cgroup-domains MACHINES q35 ACCELS tcg SMP 4 MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]] [[BUG]])

# A hierarchy's own files: moving tasks, the numbers and texts they take,
# pid lists, paths, renames and a removed group (tests/user/cgroup/files.c).
vorix_user_program(NAME cgroup-files SOURCES ${VORIX_USER_SRC}/cgroup/files.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME cgroup-files INIT cgroup-files)
vorix_machine_test(NAME cgroup-files IMAGE vorix ARCHIVE cgroup-files MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]] [[BUG]])
# The "ns" hierarchy following clone and unshare (tests/user/cgroup/nsgroup.c).
vorix_user_program(NAME cgroup-ns SOURCES ${VORIX_USER_SRC}/cgroup/nsgroup.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME cgroup-ns INIT cgroup-ns)
vorix_machine_test(NAME cgroup-ns IMAGE vorix ARCHIVE cgroup-ns MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]] [[BUG]])
vorix_machine_test(NAME cgroup-domains-isolated IMAGE vorix ARCHIVE cgroup-domains MACHINES q35 ACCELS tcg SMP 4
  MEMORY 128M TIMEOUT 180 CMDLINE "${VORIX_EARLY} isolcpus=3" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[BUG]])

# Soft-limit reclaim for one zone frees pages of that zone only
# (tests/kernel/memcg_zone_ktest.cc).
vorix_machine_test(NAME cgroup-memory-zone-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=memcg_soft_reclaim_stays_in_its_zone"
  EXPECT [[^ktest: memcg_soft_reclaim_stays_in_its_zone ok$]] REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]])

# Swap-on builds a slot-owner table only while swap is accounted: not with
# the controller off nor with noswapaccount (tests/kernel/memcg_swap_owner_ktest.cc).
foreach(mode off noswapaccount)
  if(mode STREQUAL off)
    set(_memcg_opt "cgroup_disable=memory")
  else()
    set(_memcg_opt "noswapaccount")
  endif()
  vorix_machine_test(NAME cgroup-memory-swap-owner-${mode} IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} ${_memcg_opt} ktest=memcg_swap_owner_table_only_while_accounted"
    EXPECT [[^ktest: memcg_swap_owner_table_only_while_accounted ok$]] REJECT [[ktest: .* FAILED]] [[BUG]])
endforeach()

# A cpuset's memory nodes with the memory controller beside it, and the
# processor a dead one's task falls back to (tests/user/cgroup/cpusetmem.c):
# the OOM report names the cpuset. "lpj=" as for the hot-plug tests.
vorix_user_program(NAME cpusetmem SOURCES ${VORIX_USER_SRC}/cgroup/cpusetmem.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME cpusetmem INIT cpusetmem)
vorix_machine_test(NAME cgroup-cpuset-mems IMAGE vorix ARCHIVE cpusetmem MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[invoked oom-killer: ]] [[ cpuset=m mems_allowed=0$]]
  REJECT [[^vt: .* FAILED]] [[BUG]] [[Bad page]])
# The same on a guest with two NUMA nodes, which is seen as one node: "mems"
# still takes only 0 and every check holds.
vorix_machine_test(NAME cgroup-cpuset-mems-numa IMAGE vorix ARCHIVE cpusetmem MACHINES q35 ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[ cpuset=m mems_allowed=0$]] [[nr_node_ids:1]]
  REJECT [[^vt: .* FAILED]] [[BUG]] [[Bad page]]
  RUN_ARGS -- -object memory-backend-ram,id=m0,size=64M -object memory-backend-ram,id=m1,size=64M
  -numa node,nodeid=0,cpus=0,memdev=m0 -numa node,nodeid=1,cpus=1,memdev=m1)

# The scan of a group's tasks hands each out once and reaches a task that
# joins during the scan (tests/kernel/cgroup_scan_ktest.cc).
vorix_machine_test(NAME cgroup-scan-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=cgroup_scan_reaches_tasks_that_join_during_it"
  EXPECT [[ktest: 1 passed, 0 failed]] REJECT [[ktest: .* FAILED]] [[kernel BUG|WARNING: at]])

# A task's node mask never reads empty from another processor while a cpuset
# writer replaces it, the page cache spreads by the task's spread word, and
# the memory-pressure meter counts and decays by the second
# (tests/kernel/cpuset_nodemask_ktest.cc).
vorix_machine_test(NAME cpuset-nodemask-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=cpuset_node_mask_never_reads_empty_while_rewritten,cpuset_page_cache_spreads_by_the_spread_word,cpuset_memory_pressure_meter_counts_and_decays_by_the_second"
  EXPECT [[ktest: 3 passed, 0 failed]] REJECT [[ktest: .* FAILED]] [[kernel BUG|WARNING: at]])
