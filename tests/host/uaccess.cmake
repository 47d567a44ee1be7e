# User-memory access and its fault fix-ups.
vorix_host_test(uaccess_test TESTS uaccess_test.cc
  KERNEL arch/x86/lib/usercopy_64.cc arch/x86/lib/copy_user_64.S lib/extable.cc lib/sort.cc kernel/module/extable.cc
         arch/x86/mm/extable.cc kernel/module/module_address.cc)
