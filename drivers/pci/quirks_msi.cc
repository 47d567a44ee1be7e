// MSI quirks: chips and bridges that cannot deliver message interrupts,
// and the HyperTransport mapping that must be switched on (or off) before
// messages from below a HyperTransport bridge reach the processor.
#include "vorix/dmi.h"
#include "vorix/pci.h"
#include "drivers/pci/pci.h"
#include "vorix/printk.h"
#include "vorix/string.h"


#define HT_CAPTYPE_SLAVE 0x00
#define HT_CAPTYPE_MSI_MAPPING 0xa8
#define HT_MSI_FLAGS 0x02
#define HT_MSI_FLAGS_ENABLE 0x1
#define HT_CAP_TTL 48

static void quirk_disable_all_msi(pci_dev *dev)
{
	if (pci_quirk_after_startup())
		return;
	pci_no_msi();
	dev_warn_pci(dev, "MSI quirk detected; MSI disabled\n");
}

static void quirk_msi_off_below(pci_dev *dev)
{
	dev_warn_pci(dev, "MSI quirk detected; subordinate MSI disabled\n");
	dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
}

extern "C" int msi_ht_cap_enabled(pci_dev *dev)
{
	int ttl = HT_CAP_TTL;
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
	while (pos && ttl--) {
		u8 flags;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == 0) {
			dev_info_pci(dev, "Found %s HT MSI Mapping\n", flags & HT_MSI_FLAGS_ENABLE ? "enabled" : "disabled");
			return flags & HT_MSI_FLAGS_ENABLE;
		}
		pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
	}
	return 0;
}

// 0: no mapping capability; 1: present but none enabled; 2: one enabled.
extern "C" int ht_check_msi_mapping(pci_dev *dev)
{
	int ttl = HT_CAP_TTL, found = 0;
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
	while (pos && ttl--) {
		u8 flags;
		if (found < 1)
			found = 1;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == 0 && (flags & HT_MSI_FLAGS_ENABLE)) {
			if (found < 2)
				found = 2;
			break;
		}
		pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
	}
	return found;
}

static void ht_set_msi_mapping(pci_dev *dev, bool on)
{
	int ttl = HT_CAP_TTL;
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
	while (pos && ttl--) {
		u8 flags;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == 0) {
			dev_info_pci(dev, "%s HT MSI Mapping\n", on ? "Enabling" : "Disabling");
			flags = on ? (u8)(flags | HT_MSI_FLAGS_ENABLE) : (u8)(flags & ~HT_MSI_FLAGS_ENABLE);
			pci_write_config_byte(dev, pos + HT_MSI_FLAGS, flags);
		}
		pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
	}
}

extern "C" void ht_enable_msi_mapping(pci_dev *dev) { ht_set_msi_mapping(dev, true); }

static void quirk_msi_ht_cap(pci_dev *dev)
{
	if (dev->subordinate && !msi_ht_cap_enabled(dev))
		quirk_msi_off_below(dev);
}

// The CK804 keeps the mapping capability on device 0 of its bus, not on
// the bridge itself.
static void quirk_nvidia_ck804_msi_ht_cap(pci_dev *dev)
{
	if (!dev->subordinate)
		return;
	pci_dev *pdev = pci_get_slot(dev->bus, 0);
	if (!pdev)
		return;
	if (!msi_ht_cap_enabled(dev) && !msi_ht_cap_enabled(pdev))
		quirk_msi_off_below(dev);
	pci_dev_put(pdev);
}

static void quirk_nvidia_ck804_pcie_aer_ext_cap(pci_dev *dev)
{
	u8 b;
	if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
		pci_write_config_byte(dev, 0xf41, b | 0x20);
		dev_info_pci(dev, "Linking AER extended capability\n");
	}
}

// Is the host bridge the end of its HyperTransport chain, with a leaf
// below it (in the slots after it, up to the next slave) that maps MSI?
static bool host_bridge_is_chain_end_with_leaf(pci_dev *host_bridge)
{
	int pos = pci_find_ht_capability(host_bridge, HT_CAPTYPE_SLAVE);
	if (!pos)
		return false;
	u16 flags;
	pci_read_config_word(host_bridge, pos + 2, &flags);
	// The master-host bit names the link towards the host; the end of
	// the chain shows on the other one.
	int ctrl_off = (flags & (1 << 10)) ? 4 : 8;
	u16 ctrl;
	pci_read_config_word(host_bridge, pos + ctrl_off, &ctrl);
	if (!(ctrl & (1 << 6)))
		return false;
	for (unsigned int slot = PCI_SLOT(host_bridge->devfn) + 1; slot < 32; slot++) {
		pci_dev *dev = pci_get_slot(host_bridge->bus, PCI_DEVFN(slot, 0));
		if (!dev)
			continue;
		bool slave = pci_find_ht_capability(dev, HT_CAPTYPE_SLAVE) != 0;
		bool leaf = !slave && pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING) != 0;
		pci_dev_put(dev);
		if (slave)
			break;
		if (leaf)
			return true;
	}
	return false;
}

// Mappings below a HyperTransport host are enabled when the host is an
// HT slave; without one they must be off, or messages go nowhere.
static void __nv_msi_ht_cap_quirk(pci_dev *dev, int all)
{
	if (!pci_msi_enabled())
		return;
	int found = ht_check_msi_mapping(dev);
	if (!found)
		return;
	pci_dev *host_bridge = pci_get_bus_and_slot(0, PCI_DEVFN(0, 0));
	if (!host_bridge) {
		dev_warn_pci(dev, "nv_msi_ht_cap_quirk didn't locate host bridge\n");
		return;
	}
	if (pci_find_ht_capability(host_bridge, HT_CAPTYPE_SLAVE)) {
		if (found == 1) {
			if (all) {
				ht_enable_msi_mapping(dev);
			} else {
				// The nearest function 0 at or below the device's slot
				// that is an HT slave decides.
				pci_dev *h = nullptr;
				for (int slot = (int)PCI_SLOT(dev->devfn); slot >= 0 && !h; slot--) {
					pci_dev *c = pci_get_slot(dev->bus, PCI_DEVFN(slot, 0));
					if (!c)
						continue;
					if (pci_find_ht_capability(c, HT_CAPTYPE_SLAVE))
						h = c;
					else
						pci_dev_put(c);
				}
				if (h) {
					// A slave ending its chain with a mapping leaf below
					// is served by that leaf.
					bool leaf_serves = h == dev && host_bridge_is_chain_end_with_leaf(h);
					if (!leaf_serves && !msi_ht_cap_enabled(h))
						ht_enable_msi_mapping(dev);
					pci_dev_put(h);
				}
			}
		}
	} else if (found == 2) {
		ht_set_msi_mapping(dev, false);
	}
	pci_dev_put(host_bridge);
}

static void nv_msi_ht_cap_quirk_leaf(pci_dev *dev) { __nv_msi_ht_cap_quirk(dev, 0); }
static void nv_msi_ht_cap_quirk_all(pci_dev *dev) { __nv_msi_ht_cap_quirk(dev, 1); }

static void nvenet_msi_disable(pci_dev *dev)
{
	const char *board_name = dmi_get_system_info(DMI_BOARD_NAME);
	if (board_name && (strstr(board_name, "P5N32-SLI PREMIUM") || strstr(board_name, "P5N32-E SLI"))) {
		dev_info_pci(dev, "Disabling msi for MCP55 NIC on P5N32-SLI\n");
		dev->no_msi = 1;
	}
}

#define SW 0x1166
#define ATI PCI_VENDOR_ID_ATI
#define VIA PCI_VENDOR_ID_VIA
#define NV PCI_VENDOR_ID_NVIDIA

extern const pci_fixup pci_msi_fixups_early[] = {
	{NV, 0x0373, nvenet_msi_disable},
	{0, 0, nullptr},
};

extern const pci_fixup pci_msi_fixups_header[] = {
	{SW, 0x0036, ht_enable_msi_mapping},
	{PCI_VENDOR_ID_AMD, 0x7458, ht_enable_msi_mapping},
	{0, 0, nullptr},
};

extern const pci_fixup pci_msi_fixups_final[] = {
	{SW, 0x0017, quirk_disable_all_msi},
	{ATI, 0x5950, quirk_disable_all_msi},
	{ATI, 0x5a33, quirk_disable_all_msi},
	{VIA, 0x0364, quirk_disable_all_msi},
	{VIA, 0x0351, quirk_disable_all_msi},
	{VIA, 0x0336, quirk_disable_all_msi},
	{VIA, 0x0204, quirk_disable_all_msi},
	{SW, 0x0132, quirk_msi_ht_cap},
	{NV, 0x005d, quirk_nvidia_ck804_msi_ht_cap},
	{NV, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap},
	{NV, 0xffff, nv_msi_ht_cap_quirk_leaf},
	{0x10b9, 0xffff, nv_msi_ht_cap_quirk_all},
	{0, 0, nullptr},
};
