# PCI Express error reporting over fixture functions (the report's source,
# its log lines and the recovery steps for each vote) and the hot-plug
# slot's state machine over a simulated controller.
vorix_host_test(pcie_aer_test TESTS pcie_aer_test.cc
  KERNEL drivers/pci/pcie/aer/aerdrv_core.cc drivers/pci/pcie/aer/aerdrv_errprint.cc
         drivers/pci/pcie/err_vote.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
vorix_host_test(pciehp_ctrl_test TESTS pciehp_ctrl_test.cc KERNEL drivers/pci/hotplug/pciehp_ctrl.cc)
# The port driver's interrupt mode and the vectors of its services over a
# fixture root port.
vorix_host_test(pcie_portdrv_test TESTS pcie_portdrv_test.cc fake_sysfs.cc
  KERNEL drivers/pci/pcie/portdrv_core.cc drivers/pci/pcie/portdrv_bus.cc drivers/pci/access.cc drivers/pci/cap.cc
         lib/kobject.cc lib/kobject_uevent.cc lib/kref.cc drivers/base/core.cc drivers/base/bus.cc drivers/base/dd.cc
         drivers/base/class.cc drivers/base/devres.cc drivers/base/power.cc lib/klist.cc lib/rwsem.cc kernel/notifier.cc
         kernel/locking/spinlock.cc)
# The hot-plug controller's link readers and its power-off over a fixture
# root port's registers.
vorix_host_test(pciehp_hpc_test TESTS pciehp_hpc_test.cc
  KERNEL drivers/pci/hotplug/pciehp_hpc.cc drivers/pci/access.cc drivers/pci/cap.cc kernel/locking/spinlock.cc)
