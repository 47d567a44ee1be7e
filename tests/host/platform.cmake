# The platform's firmware table: the DMI scan over a fake BIOS area.
vorix_host_test(dmi_test TESTS dmi_test.cc KERNEL drivers/firmware/dmi_scan.cc)
