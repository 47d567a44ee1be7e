# Control groups from busybox's shell: hierarchies, attachment, cpusets
# with processor hot-plug, the freezer, device lists, cpuacct and the
# release agent (tests/user/cgroup/cgroup.sh).
vorix_test_archive(NAME cgroup-shell BUSYBOX
  SCRIPTS ${VORIX_USER_SRC}/cgroup/cgroup.sh=/init ${VORIX_USER_SRC}/cgroup/agent.sh=/bin/cg-agent
  LINES "nod /dev/zero 0666 c 1 5")
vorix_machine_test(NAME cgroup-shell IMAGE vorix ARCHIVE cgroup-shell ACCELS tcg SMP 2
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^cg: end [0-9]+ passed, 0 failed$]]
  REJECT [[^cg: .* FAILED]])
