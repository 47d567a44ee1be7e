# Control groups without a machine: mount options and the css set hash,
# device lists (line format, allow, deny, checks) and resource counters.
vorix_host_test(cgroup_rules_test TESTS cgroup_rules_test.cc
  KERNEL kernel/cgroup_options.cc security/device_cgroup_rules.cc kernel/res_counter.cc)
