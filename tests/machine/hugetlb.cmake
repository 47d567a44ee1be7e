# Huge pages from a user program (tests/user/huge): the pool and its
# control files, hugetlbfs files, reservations and surplus pages, copy on
# write across fork, exhaustion, mount limits, SHM_HUGETLB and MAP_HUGETLB.
vorix_user_program(NAME hugetlb SOURCES ${VORIX_USER_SRC}/huge/hugetlb.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME hugetlb INIT hugetlb)
vorix_machine_test(NAME hugetlb IMAGE vorix ARCHIVE hugetlb MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[PID [0-9]+ killed due to inadequate hugepage pool]]
  REJECT [[^vt: .* FAILED]])

# Boot options given twice: the second "hugepages=" for the same pool and
# a size named again are refused, the first values stand.
vorix_machine_test(NAME hugetlb-bootopts IMAGE vorix ARCHIVE hugetlb MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} hugepages=3 hugepages=5 hugepagesz=2M hugepagesz=2M"
  EXPECT [[^hugepages= specified twice without interleaving hugepagesz=, ignoring$]]
  [[^hugepagesz= specified twice, ignoring$]] [[^HugeTLB registered 2 MB page size, pre-allocated 3 pages$]]
  [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# 1 GiB pages: two boot-time pages need naturally aligned gigabytes above
# the kernel, hence the memory size and the processor flag.
vorix_user_program(NAME huge1g SOURCES ${VORIX_USER_SRC}/huge/huge1g.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME huge1g INIT huge1g)
vorix_machine_test(NAME huge1g IMAGE vorix ARCHIVE huge1g MACHINES pc ACCELS tcg MEMORY 3200M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} hugepagesz=1G hugepages=2 ramdisk_size=1024"
  EXPECT [[^HugeTLB registered 1 GB page size, pre-allocated 2 pages$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu qemu64,+pdpe1gb)
# Without the processor flag the size is refused and 2 MiB pages carry on.
vorix_machine_test(NAME huge1g-noflag IMAGE vorix ARCHIVE hugetlb MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} hugepagesz=1G"
  EXPECT [[^hugepagesz: Unsupported page size 1024 M$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^HugeTLB registered 1 GB]])
# No aligned gigabyte free above the kernel: the pool stays empty, the
# boot goes on and 2 MiB pages still work.
vorix_machine_test(NAME huge1g-nomem IMAGE vorix ARCHIVE hugetlb MACHINES q35 ACCELS tcg MEMORY 1280M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} hugepagesz=1G hugepages=3 hugepagesz=2M hugepages=2"
  EXPECT [[^HugeTLB registered 1 GB page size, pre-allocated 0 pages$]]
  [[^HugeTLB registered 2 MB page size, pre-allocated 2 pages$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu max)

# The page walk on a huge entry (tests/kernel/hugetlb_ktest.cc), on a
# 2 MiB page and on a 1 GiB one.
vorix_machine_test(NAME hugetlb-follow-2m IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} hugepages=2 ktest=follow_page_huge_entry"
  EXPECT [[^ktest: follow_page_huge_entry ok$]] REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]])
vorix_machine_test(NAME hugetlb-follow-1g IMAGE vorix-test MACHINES pc ACCELS tcg MEMORY 3200M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} default_hugepagesz=1G hugepagesz=1G hugepages=1 ktest=follow_page_huge_entry"
  EXPECT [[^HugeTLB registered 1 GB page size, pre-allocated 1 pages$]] [[^ktest: follow_page_huge_entry ok$]]
  REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]] RUN_ARGS --cpu qemu64,+pdpe1gb)

# Truncation and mapping on one processor, faults without reserve on the
# other (tests/user/huge/hugetlb_race.c): the file's reservation list and
# page cache stay whole.
vorix_user_program(NAME hugetlb-race SOURCES ${VORIX_USER_SRC}/huge/hugetlb_race.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME hugetlb-race INIT hugetlb-race)
vorix_machine_test(NAME hugetlb-race-smp2 IMAGE vorix ARCHIVE hugetlb-race MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[corruption]] [[BUG]] [[Oops]] [[general protection]])
