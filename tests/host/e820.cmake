# Boot memory map, early reservations, the firmware map and the early console.
vorix_host_test(e820_test TESTS e820_test.cc
  KERNEL arch/x86/kernel/e820.cc arch/x86/kernel/early_res.cc drivers/firmware/memmap.cc
         kernel/resource.cc lib/cmdline.cc)
vorix_host_test(early_printk_test TESTS early_printk_test.cc KERNEL arch/x86/kernel/early_printk.cc)
