# The PCI core's decoding of configuration space over fixture functions,
# the MCFG table and the interrupt routing table over fixture images.
vorix_host_test(pci_config_test TESTS pci_config_test.cc
  KERNEL drivers/pci/access.cc drivers/pci/cap.cc drivers/pci/bars.cc kernel/locking/spinlock.cc)
vorix_host_test(pci_tables_test TESTS pci_tables_test.cc
  KERNEL arch/x86/pci/mmconfig-shared.cc arch/x86/pci/pirq_table.cc)
vorix_host_test(pci_setup_bus_test TESTS pci_setup_bus_test.cc
  KERNEL drivers/pci/setup-bus.cc drivers/pci/setup-res.cc drivers/pci/access.cc kernel/resource.cc
         kernel/locking/spinlock.cc)
vorix_host_test(pci_htirq_test TESTS pci_htirq_test.cc
  KERNEL drivers/pci/htirq.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
vorix_host_test(pci_quirks_test TESTS pci_quirks_test.cc
  KERNEL drivers/pci/quirks.cc drivers/pci/quirks_chipset.cc drivers/pci/quirks_msi.cc
         drivers/pci/resource_alignment.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/resource.cc
         kernel/locking/spinlock.cc)
# The x86 platform's own fix-up rows over fixture functions.
vorix_host_test(pci_fixup_x86_test TESTS pci_fixup_x86_test.cc
  KERNEL arch/x86/pci/fixup.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
# A function's bus parameters over fixture registers with read-only bits.
vorix_host_test(pci_params_test TESTS pci_params_test.cc
  KERNEL drivers/pci/bus_params.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
# MSI refusals and the INTx bit around it over one fixture function.
vorix_host_test(pci_msi_test TESTS pci_msi_test.cc
  KERNEL drivers/pci/msi.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
# Expansion ROM mappings and lengths over one fixture function.
vorix_host_test(pci_rom_test TESTS pci_rom_test.cc
  KERNEL drivers/pci/rom.cc drivers/pci/access.cc kernel/locking/spinlock.cc)
# The AMD northbridge's bus and window routing over a fixture northbridge.
vorix_host_test(pci_amd_bus_test TESTS pci_amd_bus_test.cc
  KERNEL arch/x86/pci/amd_bus.cc kernel/resource.cc kernel/locking/spinlock.cc lib/find_bit.cc)
# The lost-interrupt diagnosis over fixture devices.
vorix_host_test(pci_irq_test TESTS pci_irq_test.cc KERNEL drivers/pci/irq.cc)
# The chipset interrupt routers over one fixture router function.
vorix_host_test(pci_irq_routers_test TESTS pci_irq_routers_test.cc
  KERNEL arch/x86/pci/irq_routers.cc drivers/pci/access.cc kernel/locking/spinlock.cc)
# Vital product data over a fixture function that answers the flag protocol.
vorix_host_test(pci_vpd_test TESTS pci_vpd_test.cc
  KERNEL drivers/pci/vpd.cc drivers/pci/access_user.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
