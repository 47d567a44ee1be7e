if(EXISTS ${CMAKE_SOURCE_DIR}/kernel/module/params.cc)
  vorix_host_test(boot_options_test TESTS boot_options_test.cc
    KERNEL init/boot_options.cc kernel/module/params.cc lib/cmdline.cc)
endif()
vorix_host_test(lock_debug_test TESTS lock_debug_test.cc KERNEL kernel/locking/spinlock.cc)
vorix_host_test(platform_test TESTS platform_test.cc
  KERNEL arch/x86/kernel/bootflag.cc init/calibrate.cc arch/x86/kernel/i8237.cc)
