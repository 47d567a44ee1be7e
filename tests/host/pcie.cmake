# PCI Express error reporting over fixture functions (the report's source,
# its log lines and the recovery steps for each vote) and the hot-plug
# slot's state machine over a simulated controller.
vorix_host_test(pcie_aer_test TESTS pcie_aer_test.cc
  KERNEL drivers/pci/pcie/aer/aerdrv_core.cc drivers/pci/pcie/aer/aerdrv_errprint.cc
         drivers/pci/pcie/err_vote.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
vorix_host_test(pciehp_ctrl_test TESTS pciehp_ctrl_test.cc KERNEL drivers/pci/hotplug/pciehp_ctrl.cc)
