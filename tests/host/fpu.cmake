# FPU save-area layout maths: tag-word conversions and XSAVE sizing.
vorix_host_test(fpu_test TESTS fpu_test.cc KERNEL arch/x86/kernel/fpu_layout.cc)
