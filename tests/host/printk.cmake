# The kernel log, consoles and syslog; kernel and module parameters.
vorix_host_test(printk_test TESTS printk_test.cc
  KERNEL kernel/printk.cc kernel/module/params.cc lib/ratelimit.cc lib/cmdline.cc
  kernel/locking/mutex.cc)
vorix_host_test(params_test TESTS params_test.cc KERNEL kernel/module/params.cc)
