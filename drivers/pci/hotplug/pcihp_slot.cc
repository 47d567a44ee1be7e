// Settings for a function added to a running system: the payload size
// its bridge uses, the firmware's recommended registers or the defaults;
// a bus number and a scan for an added bridge.
#include "vorix/aer.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/printk.h"
#include "drivers/pci/hotplug/pciehp.h"

// Gives a newly added function, and whatever sits below it, its register settings.
// pci_configure_slot first matches the payload size to the bridge above, then applies the
// platform's PCIe record and its conventional PCI record, and repeats this for each device on the
// subordinate bus. The table here steps in when a function without a PCIe capability has no
// conventional record, or when that record has a revision above 1. pciehp_add_bridge is a separate
// step that finds a bus number for a bridge and scans behind it.
static const hpp_type0 pci_default_type0 = {
	.revision = 1,
	.cache_line_size = 8,
	.latency_timer = 0x40,
	.enable_serr = 0,
	.enable_perr = 0,
};

static const char *drv(pci_dev *dev) { return dev_driver_string(&dev->dev); }

static void program_hpp_type0(pci_dev *dev, const hpp_type0 *hpp)
{
	if (!hpp)
		hpp = &pci_default_type0;
	if (hpp->revision > 1) {
		printk(KERN_WARNING "%s %s: PCI settings rev %d not supported; using defaults\n", drv(dev),
		       pci_name(dev), hpp->revision);
		hpp = &pci_default_type0;
	}
	(void)pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, hpp->cache_line_size);
	(void)pci_write_config_byte(dev, PCI_LATENCY_TIMER, hpp->latency_timer);
	// Command is read first because only SERR and parity are decided here; the other bits keep
	// their state.
	u16 pci_cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &pci_cmd);
	if (hpp->enable_serr)
		pci_cmd |= PCI_COMMAND_SERR;
	else
		pci_cmd &= ~PCI_COMMAND_SERR;
	if (hpp->enable_perr)
		pci_cmd |= PCI_COMMAND_PARITY;
	else
		pci_cmd &= ~PCI_COMMAND_PARITY;
	(void)pci_write_config_word(dev, PCI_COMMAND, pci_cmd);

	// Class 0x060400 >> 8 is 0x0604, a PCI-to-PCI bridge. Its secondary side has a latency timer
	// and error bits of its own, which get the same settings.
	if ((dev->class_ >> 8) == 0x0604) {
		(void)pci_write_config_byte(dev, PCI_SEC_LATENCY_TIMER, hpp->latency_timer);
		u16 pci_bctl = 0;
		(void)pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &pci_bctl);
		if (hpp->enable_serr)
			pci_bctl |= PCI_BRIDGE_CTL_SERR;
		else
			pci_bctl &= ~PCI_BRIDGE_CTL_SERR;
		if (hpp->enable_perr)
			pci_bctl |= PCI_BRIDGE_CTL_PARITY;
		else
			pci_bctl &= ~PCI_BRIDGE_CTL_PARITY;
		(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, pci_bctl);
	}
}

// Unlike type 0 there are no defaults: a null record, a revision above 1 or a function without the
// PCIe capability leaves the registers untouched.
static void program_hpp_type2(pci_dev *dev, const hpp_type2 *hpp)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!hpp || !pos)
		return;
	if (hpp->revision > 1) {
		printk(KERN_WARNING "%s %s: PCIe settings rev %d not supported\n", drv(dev), pci_name(dev),
		       hpp->revision);
		return;
	}
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVCTL, &reg16);
	// Bits outside the and mask are dropped, then the or bits are set: 0x2850 with and 0xff1f, or
	// 0x0020 gives 0x2830.
	reg16 = (u16)((reg16 & hpp->pci_exp_devctl_and) | hpp->pci_exp_devctl_or);
	(void)pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, reg16);
	if (dev->subordinate) {
		(void)pci_read_config_word(dev, pos + PCI_EXP_LNKCTL, &reg16);
		reg16 = (u16)((reg16 & hpp->pci_exp_lnkctl_and) | hpp->pci_exp_lnkctl_or);
		(void)pci_write_config_word(dev, pos + PCI_EXP_LNKCTL, reg16);
	}
	// From here pos is the base of the error reporting capability, which a function need not have.
	pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return;
	const struct {
		int reg;
		u32 and_, or_;
	} regs[] = {
		{PCI_ERR_UNCOR_MASK, hpp->unc_err_mask_and, hpp->unc_err_mask_or},
		{PCI_ERR_UNCOR_SEVER, hpp->unc_err_sever_and, hpp->unc_err_sever_or},
		{PCI_ERR_COR_MASK, hpp->cor_err_mask_and, hpp->cor_err_mask_or},
		{PCI_ERR_CAP, hpp->adv_err_cap_and, hpp->adv_err_cap_or},
	};
	for (const auto &r : regs) {
		u32 reg32 = 0;
		(void)pci_read_config_dword(dev, pos + r.reg, &reg32);
		(void)pci_write_config_dword(dev, pos + r.reg, (reg32 & r.and_) | r.or_);
	}
}

// A function below a bridge uses the payload size the bridge is set to,
// when it can.
static void program_fw_provided_values(pci_dev *dev)
{
	pci_dev *bridge = dev->bus->self;
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos || !bridge)
		return;
	int ppos = pci_find_capability(bridge, PCI_CAP_ID_EXP);
	if (!ppos)
		return;
	u32 devcap = 0;
	u16 devctl = 0, bridge_devctl = 0;
	(void)pci_read_config_dword(dev, pos + PCI_EXP_DEVCAP, &devcap);
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVCTL, &devctl);
	(void)pci_read_config_word(bridge, ppos + PCI_EXP_DEVCTL, &bridge_devctl);
	// Payload size is coded in bits 5 to 7 as 128 << n bytes: 0x2020 gives 1, so 256 bytes.
	int bridge_mps = (bridge_devctl >> 5) & 7;
	int dev_supported = devcap & 7;
	int dev_mps = (devctl >> 5) & 7;
	// The size is only ever raised, and never beyond what the function supports. A bridge set to
	// the same or a smaller size changes nothing.
	if (bridge_mps > dev_supported) {
		printk(KERN_WARNING "%s %s: could not set device max payload\n", drv(dev), pci_name(dev));
	} else if (bridge_mps > dev_mps) {
		printk(KERN_INFO "%s %s: Setting MaxPayload to %d\n", drv(dev), pci_name(dev), 128 << bridge_mps);
		// Only the size field is replaced: 0x2810 with bridge_mps 2 becomes 0x2850.
		devctl = (u16)((devctl & ~0x00e0) | (bridge_mps << 5));
		(void)pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, devctl);
	}
}

extern "C" void pci_configure_slot(pci_dev *dev)
{
	if (!(dev->hdr_type == 0 || (dev->hdr_type == 1 && (dev->class_ >> 8) == 0x0604)))
		return;
	program_fw_provided_values(dev);

	// Zeroed so that a record the platform does not fill in stays null, which the steps below test
	// for. A failed lookup is therefore only a warning.
	hotplug_params hpp = {};
	if (pci_get_hp_params(dev, &hpp))
		printk(KERN_WARNING "%s %s: no hotplug settings from platform\n", drv(dev), pci_name(dev));
	program_hpp_type2(dev, hpp.t2);
	if (hpp.t1)
		printk(KERN_WARNING "%s %s: PCI-X settings not supported\n", drv(dev), pci_name(dev));
	// A PCIe function without a type 0 record gets neither the record nor the defaults.
	if (hpp.t0) {
		program_hpp_type0(dev, hpp.t0);
	} else if (!pci_find_capability(dev, PCI_CAP_ID_EXP)) {
		printk(KERN_INFO "%s %s: using default PCI settings\n", drv(dev), pci_name(dev));
		program_hpp_type0(dev, nullptr);
	}
	if (dev->subordinate) {
		pci_dev *cdev;
		list_for_each_entry(cdev, &dev->subordinate->devices, bus_list)
			pci_configure_slot(cdev);
	}
}
EXPORT_SYMBOL(pci_configure_slot);

extern "C" int pciehp_add_bridge(pci_dev *dev)
{
	pci_bus *parent = dev->bus;
	int busnr, start = parent->secondary;
	int end = parent->subordinate;
	for (busnr = start; busnr <= end; busnr++)
		if (!pci_find_bus(pci_domain_nr(parent), busnr))
			break;
	// With range 2 to 5 and buses 2 and 3 taken, the loop stops at 4 and the decrement hands 3 to
	// the scan. With all taken, busnr is 6 and the call fails.
	if (busnr-- > end) {
		printk(KERN_ERR "%s: No bus number available for hot-added bridge %s\n", PCIE_MODULE_NAME,
		       pci_name(dev));
		return -1;
	}
	int pass;
	// The second pass continues from the number the first one returned.
	for (pass = 0; pass < 2; pass++)
		busnr = pci_scan_bridge(parent, dev, busnr, pass);
	if (!dev->subordinate)
		return -1;
	// Windows are sized before resources are assigned, and the bridges are enabled before the
	// devices behind them are added.
	pci_bus_size_bridges(dev->subordinate);
	pci_bus_assign_resources(parent);
	pci_enable_bridges(parent);
	pci_bus_add_devices(parent);
	return 0;
}

extern "C" unsigned int pci_do_scan_bus(pci_bus *bus)
{
	unsigned int max = pci_scan_child_bus(bus);
	pci_bus_add_devices(bus);
	return max;
}
EXPORT_SYMBOL(pci_do_scan_bus);
