# Names, trees and mounts from user space (tests/user/vfs): the directory
# calls with their errors and link counts, links and getcwd, ramfs mounts
# with options, bind and move mounts, unmounting.
vorix_user_program(NAME vfs-tree SOURCES ${VORIX_USER_SRC}/vfs/tree.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vfs-tree INIT vfs-tree)
vorix_machine_test(NAME vfs-tree IMAGE vorix ARCHIVE vfs-tree MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
