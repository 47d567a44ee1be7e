# The page cache under pressure from user space (tests/user/pagecache):
# files filling most of memory on tmpfs and the root, the access hints,
# and the OOM killer taking an allocating program.
vorix_user_program(NAME pagecache-files SOURCES ${VORIX_USER_SRC}/pagecache/files.c)
vorix_test_archive(NAME pagecache-files INIT pagecache-files)
vorix_machine_test(NAME pagecache-files IMAGE vorix ARCHIVE pagecache-files ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: tmpfs files round trip ok$]] [[^vt: root files round trip ok$]]
         [[^vt: oom kills the allocator ok$]] [[^vt: dirty limit pairs ok$]] [[^Killed process [0-9]+ \(.*\)$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
