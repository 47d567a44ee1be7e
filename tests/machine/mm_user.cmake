# Address spaces from a user program (tests/user/mm): brk, mmap, munmap,
# mprotect, mremap, mlock, mincore, madvise, copy-on-write across fork and
# SIGSEGV on a protected write (logged only when nothing handles it).
vorix_user_program(NAME mm-user SOURCES ${VORIX_USER_SRC}/mm/mm.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME mm-user INIT mm-user)
vorix_machine_test(NAME mm-user IMAGE vorix ARCHIVE mm-user MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[segfault at 4321000 ]])

# A library's span mapped the way the dynamic loader does it (the file
# over the whole span, then anonymous memory over the zero-filled tail),
# in 1500 fresh execs (tests/user/mm/loader_bss.c): every one keeps room
# below its stack and grows the stack without a signal, whichever stack
# top and mapping base it was given; one exec'd with the no-randomise
# personality gets the fixed layout. 512 MiB: the 136 MiB writable tail
# is charged against the commit limit.
vorix_user_program(NAME mm-loader-bss SOURCES ${VORIX_USER_SRC}/mm/loader_bss.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME mm-loader-bss INIT mm-loader-bss)
vorix_machine_test(NAME mm-loader-bss IMAGE vorix ARCHIVE mm-loader-bss MACHINES q35 ACCELS tcg MEMORY 512M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Debian's fio started 100 times in 512 MiB (tests/user/mm/fio-starts.sh):
# its libraries, one with a 136 MiB zero-filled tail, must never end up
# against the stack, whichever stack top each start was given.
vorix_debian_archive(NAME debian-fio-starts PACKAGES fio PROGRAMS /usr/bin/fio
  LINES "file /bin/fio-starts ${VORIX_USER_SRC}/mm/fio-starts.sh 0755")
vorix_machine_test(NAME mm-fio-starts IMAGE vorix ARCHIVE debian-fio-starts MACHINES q35 ACCELS tcg MEMORY 512M
  TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^fio-starts: 0 of 100 failed$]]
  REJECT [[^fio-starts: .* FAILED]] [[segfault at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/fio-starts\r]])

# A protection change on one processor reaches a thread spinning on the
# other (tests/user/mm/tlb_shootdown.c): every page of the range faults
# there, not only the one a single-address flush would reach.
vorix_user_program(NAME mm-tlb-shootdown SOURCES ${VORIX_USER_SRC}/mm/tlb_shootdown.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -pthread)
vorix_test_archive(NAME mm-tlb-shootdown INIT mm-tlb-shootdown)
vorix_machine_test(NAME mm-tlb-shootdown IMAGE vorix ARCHIVE mm-tlb-shootdown MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 2 TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Forks while another thread maps, unmaps and moves the heap's end
# (tests/user/mm/fork_counts.c): every child's page count and heap end
# match the regions it was given.
vorix_user_program(NAME mm-fork-counts SOURCES ${VORIX_USER_SRC}/mm/fork_counts.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -pthread)
vorix_test_archive(NAME mm-fork-counts INIT mm-fork-counts)
vorix_machine_test(NAME mm-fork-counts IMAGE vorix ARCHIVE mm-fork-counts MACHINES q35 ACCELS tcg MEMORY 128M
  SMP 2 TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
