# Address spaces from a user program (tests/user/mm): brk, mmap, munmap,
# mprotect, mremap, mlock, mincore, madvise, copy-on-write across fork and
# SIGSEGV on a protected write (logged only when nothing handles it).
vorix_user_program(NAME mm-user SOURCES ${VORIX_USER_SRC}/mm/mm.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME mm-user INIT mm-user)
vorix_machine_test(NAME mm-user IMAGE vorix ARCHIVE mm-user MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[segfault at 4321000 ]])
