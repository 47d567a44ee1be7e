# Huge pages from a user program (tests/user/huge): the pool and its
# control files, hugetlbfs files, reservations and surplus pages, copy on
# write across fork, exhaustion, mount limits, SHM_HUGETLB and MAP_HUGETLB.
vorix_user_program(NAME hugetlb SOURCES ${VORIX_USER_SRC}/huge/hugetlb.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME hugetlb INIT hugetlb)
vorix_machine_test(NAME hugetlb IMAGE vorix ARCHIVE hugetlb MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[PID [0-9]+ killed due to inadequate hugepage pool]]
  REJECT [[^vt: .* FAILED]])
