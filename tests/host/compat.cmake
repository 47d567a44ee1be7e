# The 32-bit converters over a fake user region; the device-request
# and network translators against a recording native ioctl.
vorix_host_test(compat_conv_test TESTS compat_conv_test.cc KERNEL kernel/compat_conv.cc kernel/time/time.cc)
vorix_host_test(compat_ioctl_dev_test TESTS compat_ioctl_dev_test.cc KERNEL fs/compat/compat_ioctl_dev.cc)
vorix_host_test(compat_ioctl_net_test TESTS compat_ioctl_net_test.cc KERNEL fs/compat/compat_ioctl_net.cc)
