#pragma once
// A PCI driver's id-table entry; the layout is shared with module tables.
#include "vorix/types.h"

typedef unsigned long kernel_ulong_t;

struct pci_device_id {
	u32 vendor, device;		/* PCI_ANY_ID matches any */
	u32 subvendor, subdevice;
	u32 class_, class_mask;		/* (class_ ^ dev class) & class_mask must be 0 */
	kernel_ulong_t driver_data;
};
static_assert(sizeof(pci_device_id) == 32);
