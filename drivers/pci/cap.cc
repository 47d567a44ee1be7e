// Capability lists. The lists come from the device and are untrusted: a
// step budget stops a list that loops, and pointers into the header or
// beyond the space end the walk.
#include "vorix/pci.h"
#include "vorix/export.h"
#include "vorix/printk.h"

// Finds capabilities by following the linked lists in configuration space and returns their
// offset, or 0 for none. Ordinary searches take the list's start from the header type and walk it
// under a step budget; HyperTransport searches repeat that walk, testing the subtype of each
// match. Extended capabilities have their own list above the basic space, walked separately. To
// continue a search, pass the last offset found to the matching "next" function.
#define PCI_FIND_CAP_TTL 48
#define PCI_FIND_EXT_CAP_TTL 480	/* 3840 bytes of space, 8 bytes per entry at least */
#define HT_3BIT_CAP_MASK 0xE0
#define HT_5BIT_CAP_MASK 0xF8
#define HT_CAPTYPE_SLAVE 0x00
#define HT_CAPTYPE_HOST 0x20

static void cap_loop_warning(pci_bus *bus, unsigned int devfn)
{
	printk(KERN_WARNING "pci %04x:%02x:%02x.%d: capability list does not end; ignoring the rest\n",
	       pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
}

// On entry pos is the address of a pointer byte, not of a capability. The budget is passed by
// pointer so that a caller making several walks spends one allowance over them all.
static int __pci_find_next_cap_ttl(pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl)
{
	while ((*ttl)--) {
		u8 next;
		if (pci_bus_read_config_byte(bus, devfn, pos, &next))
			return 0;
		pos = next;
		// Offsets below 0x40 lie in the standard header. This also catches 0, the normal end of a
		// list.
		if (pos < 0x40)
			return 0;
		// The low two bits of a pointer are reserved, and entries are dword aligned.
		pos &= ~3;
		u8 id;
		if (pci_bus_read_config_byte(bus, devfn, pos + PCI_CAP_LIST_ID, &id))
			return 0;
		// An ID of 0xff is what a read gives when the device no longer answers.
		if (id == 0xff)
			return 0;
		if (id == cap)
			return pos;
		pos += PCI_CAP_LIST_NEXT;
	}
	cap_loop_warning(bus, devfn);
	return 0;
}

static int __pci_find_next_cap(pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	return __pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

static int __pci_bus_find_cap_start(pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status;
	if (pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		// CardBus headers keep the list pointer at a different offset from the other two types.
		return 0x14;
	default:
		return 0;
	}
}

extern "C" {
int pci_find_next_capability(pci_dev *dev, u8 pos, int cap)
{
	return __pci_find_next_cap(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, cap);
}
EXPORT_SYMBOL(pci_find_next_capability);

int pci_find_capability(pci_dev *dev, int cap)
{
	int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
	return pos ? __pci_find_next_cap(dev->bus, dev->devfn, (u8)pos, cap) : 0;
}
EXPORT_SYMBOL(pci_find_capability);

int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap)
{
	u8 hdr_type;
	if (pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type))
		return 0;
	// The top bit of the header type marks a multi-function device and would match no case if left
	// in.
	int pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & 0x7f);
	return pos ? __pci_find_next_cap(bus, devfn, (u8)pos, cap) : 0;
}
EXPORT_SYMBOL(pci_bus_find_capability);

int pci_find_ext_capability(pci_dev *dev, int cap)
{
	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	int pos = PCI_CFG_SPACE_SIZE;
	u32 header;
	// A zero first header means that the extended list is empty.
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
		return 0;
	int ttl = PCI_FIND_EXT_CAP_TTL;
	while (ttl-- > 0) {
		if ((int)PCI_EXT_CAP_ID(header) == cap)
			return pos;
		pos = PCI_EXT_CAP_NEXT(header);
		// A next offset of 0 ends the list, and any other offset below the extended space is
		// treated the same way.
		if (pos < PCI_CFG_SPACE_SIZE)
			return 0;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			return 0;
	}
	cap_loop_warning(dev->bus, dev->devfn);
	return 0;
}
EXPORT_SYMBOL(pci_find_ext_capability);

static int __pci_find_next_ht_cap(pci_dev *dev, int pos, int ht_cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	// Slave and host types are told apart by the top three bits alone, the others by five. A byte
	// of 0x2b matches host 0x20 under 0xE0, but under 0xF8 it would read as 0x28.
	u8 mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? HT_3BIT_CAP_MASK : HT_5BIT_CAP_MASK;
	pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)pos, PCI_CAP_ID_HT, &ttl);
	while (pos) {
		u8 cap;
		if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
			return 0;
		if ((cap & mask) == ht_cap)
			return pos;
		// The budget is shared with the earlier steps, so a looping list of HyperTransport entries
		// cannot restart it at each match.
		if (ttl <= 0)
			return 0;
		pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT, &ttl);
	}
	return 0;
}

int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap)
{
	return __pci_find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}
EXPORT_SYMBOL(pci_find_next_ht_capability);

int pci_find_ht_capability(pci_dev *dev, int ht_cap)
{
	int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
	return pos ? __pci_find_next_ht_cap(dev, pos, ht_cap) : 0;
}
EXPORT_SYMBOL(pci_find_ht_capability);
}
