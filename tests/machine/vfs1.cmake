# Names, trees and mounts from user space (tests/user/vfs1): the directory
# calls with their errors and link counts, links and getcwd, ramfs mounts
# with options, bind and move mounts, unmounting.
vorix_user_program(NAME vfs1-tree SOURCES ${VORIX_USER_SRC}/vfs1/tree.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vfs1-tree INIT vfs1-tree)
vorix_machine_test(NAME vfs1-tree IMAGE vorix ARCHIVE vfs1-tree MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
