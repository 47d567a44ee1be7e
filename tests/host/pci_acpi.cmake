# The root bus of an ACPI host bridge and its _CRS windows.
vorix_host_test(pci_acpi_test TESTS pci_acpi_test.cc KERNEL arch/x86/pci/acpi.cc kernel/resource.cc lib/cmdline.cc)
# The host-bridge driver: bus number, binding below the root, _OSC support.
vorix_host_test(pci_root_test TESTS pci_root_test.cc KERNEL drivers/acpi/pci_root.cc)
