# The name of a core file from its template.
vorix_host_test(core_name_test TESTS core_name_test.cc KERNEL fs/exec/core_name.cc)
