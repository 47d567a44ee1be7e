# The 32-bit converters over a fake user region.
vorix_host_test(compat_conv_test TESTS compat_conv_test.cc KERNEL kernel/compat_conv.cc kernel/time/time.cc)
