# Control groups without a machine: mount options and the css set hash,
# device lists (line format, allow, deny, checks) and resource counters.
vorix_host_test(cgroup_rules_test TESTS cgroup_rules_test.cc
  KERNEL kernel/cgroup/cgroup_options.cc security/device_cgroup_rules.cc kernel/cgroup/res_counter.cc)
# css ids: allocation, ancestor stacks, the walk by id and removal.
vorix_host_test(css_id_test TESTS css_id_test.cc KERNEL kernel/cgroup/cgroup_css_id.cc lib/idr.cc lib/find_bit.cc)
# The scheduling-domain partition over a table of cpuset trees.
vorix_host_test(cpuset_domains_test TESTS cpuset_domains_test.cc KERNEL kernel/cgroup/cpuset_domains.cc lib/bitmap.cc
  lib/find_bit.cc lib/hweight.cc)
# The cpuset node tests' verdicts over a table of allocation contexts.
vorix_host_test(cpuset_nodes_test TESTS cpuset_nodes_test.cc)
