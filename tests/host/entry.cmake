# Kernel entry: exception and assertion tables, panic and taint, processor
# identification from captured CPUID answers.
vorix_host_test(extable_test TESTS extable_test.cc
  KERNEL lib/extable.cc lib/sort.cc kernel/module/extable.cc arch/x86/mm/extable.cc lib/bug.cc
         kernel/module/module_address.cc kernel/module/module_bug.cc)
vorix_host_test(panic_test TESTS panic_test.cc
  KERNEL kernel/panic.cc kernel/module/module_address.cc lib/extable.cc lib/sort.cc kernel/trace/ring_buffer_switch.cc
         kernel/power/emergency_restart.cc
         kernel/module/params.cc)
vorix_host_test(cpuid_test TESTS cpuid_test.cc
  KERNEL arch/x86/kernel/cpu/common.cc arch/x86/kernel/cpu/hypervisor.cc
         lib/cmdline.cc)
vorix_host_test(prefetch_test TESTS prefetch_test.cc KERNEL arch/x86/mm/prefetch.cc)
# The reboot option's parser.
vorix_host_test(reboot_test TESTS reboot_test.cc KERNEL arch/x86/kernel/reboot_option.cc)
