# The proc file system's status texts from fixed values, and the sysctl
# handlers' parsing and formatting.
vorix_host_test(proc_text_test TESTS proc_text_test.cc KERNEL fs/proc/proc_text.cc)
vorix_host_test(sysctl_handlers_test TESTS sysctl_handlers_test.cc KERNEL kernel/sysctl_handlers.cc)
# The symbol table's name compression (the build tool) and the kernel's
# lookups over the tables it makes.
vorix_host_test(kallsyms_test TESTS kallsyms_test.cc ../../tools/kallsyms/compress.cc
  KERNEL kernel/module/kallsyms_lookup.cc)
# Resource trees: busy claims, nesting in windows, release checks, free
# range allocation.
vorix_host_test(resource_test TESTS resource_test.cc KERNEL kernel/resource.cc lib/cmdline.cc)
