// The functions behind a slot: scanned, configured and added after
// power-on; removed before power-off.
#include "drivers/pci/hotplug/pciehp.h"

// Brings in and takes out the functions of device 0 on the bus below a slot's port. Adding refuses
// an occupied slot, scans, sets up each function found and ends by assigning resources and adding
// devices for the bus. Removing walks the same eight function numbers. Both drop every reference
// that pci_get_slot gave them.
extern "C" int pciehp_configure_device(pciehp_slot *p_slot)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	pci_dev *bridge = ctrl_port(ctrl);
	pci_bus *parent = bridge->subordinate;
	if (!parent)
		return -ENODEV;
	pci_dev *dev = pci_get_slot(parent, PCI_DEVFN(0, 0));
	if (dev) {
		ctrl_err(ctrl, "Device %s already exists at %04x:%02x:00, cannot hot-add\n", pci_name(dev),
			 pci_domain_nr(parent), parent->number);
		pci_dev_put(dev);
		return -EINVAL;
	}
	int num = pci_scan_slot(parent, PCI_DEVFN(0, 0));
	if (num == 0) {
		ctrl_err(ctrl, "No new device found\n");
		return -ENODEV;
	}
	for (int fn = 0; fn < 8; fn++) {
		dev = pci_get_slot(parent, PCI_DEVFN(0, fn));
		if (!dev)
			continue;
		// The top byte of the class is the base class: 0x030000 >> 16 gives 0x03, a display
		// controller.
		if ((dev->class_ >> 16) == 0x03) {
			ctrl_err(ctrl, "Cannot hot-add display device %s\n", pci_name(dev));
			pci_dev_put(dev);
			continue;
		}
		if (dev->hdr_type == 1 || dev->hdr_type == 2)
			(void)pciehp_add_bridge(dev);
		pci_configure_slot(dev);
		pci_dev_put(dev);
	}
	pci_bus_assign_resources(parent);
	pci_bus_add_devices(parent);
	return 0;
}

extern "C" int pciehp_unconfigure_device(pciehp_slot *p_slot)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	pci_bus *parent = ctrl_port(ctrl)->subordinate;
	if (!parent)
		return 0;
	ctrl_dbg(ctrl, "%s: domain:bus:dev = %04x:%02x:00\n", __func__, pci_domain_nr(parent), parent->number);
	// A failed status read counts as an empty slot, so the register accesses that need a present
	// adapter are skipped.
	u8 presence = 0;
	if (pciehp_get_adapter_status(p_slot, &presence))
		presence = 0;
	for (int j = 0; j < 8; j++) {
		pci_dev *temp = pci_get_slot(parent, PCI_DEVFN(0, j));
		if (!temp)
			continue;
		if ((temp->class_ >> 16) == 0x03) {
			ctrl_err(ctrl, "Cannot remove display device %s\n", pci_name(temp));
			pci_dev_put(temp);
			continue;
		}
		if (temp->hdr_type == PCI_HEADER_TYPE_BRIDGE && presence) {
			u8 bctl = 0;
			(void)pci_read_config_byte(temp, PCI_BRIDGE_CONTROL, &bctl);
			// Bit 3 of bridge control is VGA Enable: a display device sits behind this bridge, so
			// it stays.
			if (bctl & 0x08) {
				ctrl_err(ctrl, "Cannot remove display device %s\n", pci_name(temp));
				pci_dev_put(temp);
				continue;
			}
		}
		// The reference from pci_get_slot keeps temp valid past the removal, so the put has to
		// come last.
		pci_remove_bus_device(temp);
		// The function stays reachable while the adapter is there: keep
		// it quiet until the slot loses power.
		if (presence) {
			u16 command = 0;
			(void)pci_read_config_word(temp, PCI_COMMAND, &command);
			command &= ~(PCI_COMMAND_MASTER | PCI_COMMAND_SERR);
			command |= PCI_COMMAND_INTX_DISABLE;
			(void)pci_write_config_word(temp, PCI_COMMAND, command);
		}
		pci_dev_put(temp);
	}
	return 0;
}
