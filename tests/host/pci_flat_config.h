#pragma once
// One function's configuration space as plain memory behind a bus's
// configuration operations, for tests of PCI code that needs no device
// model: set fields in `cfg`, point the bus at `ops`.
#include <cstring>

#include "vorix/pci.h"

namespace pci_flat {
inline u8 cfg[4096];

inline int read(pci_bus *, unsigned int, int where, int size, u32 *val)
{
	u32 v = 0;
	std::memcpy(&v, &cfg[where], (size_t)size);
	*val = v;
	return 0;
}

inline int write(pci_bus *, unsigned int, int where, int size, u32 val)
{
	std::memcpy(&cfg[where], &val, (size_t)size);
	return 0;
}

inline const pci_ops ops = {.read = read, .write = write};
}  // namespace pci_flat
