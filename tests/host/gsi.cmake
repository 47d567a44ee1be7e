# GSI registration over a fake IO-APIC table: the SCI and unknown GSIs left
# alone, the MP-table records of PCI interrupts, and the pin programming.
vorix_host_test(gsi_test TESTS gsi_test.cc
  KERNEL arch/x86/kernel/acpi/gsi.cc)
