# The platform's firmware table: the DMI scan over a fake BIOS area.
vorix_host_test(dmi_test TESTS dmi_test.cc KERNEL drivers/firmware/dmi_scan.cc)
# Machine-check grading: the severity table.
vorix_host_test(mce_severity_test TESTS mce_severity_test.cc KERNEL arch/x86/kernel/cpu/mcheck/mce-severity.cc)
# The chipset fix-ups that find or force on a hidden HPET.
vorix_host_test(hpet_quirks_test TESTS hpet_quirks_test.cc KERNEL arch/x86/kernel/quirks.cc)
# The 8250 PCI driver: board guessing, port placement, the ID table.
vorix_host_test(serial_pci_test TESTS serial_pci_test.cc
  KERNEL drivers/serial/8250_pci.cc drivers/serial/8250_pci_tables.cc)
