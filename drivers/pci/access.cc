// Configuration access: every core read and write goes through the bus's
// operation table under pci_lock, so that the shared address registers of
// the hardware mechanisms below never see two accesses interleave.
#include "vorix/pci.h"
#include "vorix/export.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

// Provides the locked configuration accessors, stamped out by two macros for one, two and four
// bytes. A per-device call passes the device's bus and devfn to the bus form, which checks
// alignment, takes pci_lock and calls the bus's operation table. The table itself is swapped under
// the same lock, so no access made through these accessors sees it change midway. The lock can
// also be held from outside through the last two functions.
spinlock_t pci_lock = __SPIN_LOCK_UNLOCKED(pci_lock);

// The mask works because len is a power of two: a dword read at 0x06 gives 6 & 3 = 2 and is
// refused, while a byte read passes at any offset. A refused read leaves *value untouched; a read
// that fails in the table still stores data, which is 0 unless the table wrote to it.
#define PCI_OP_READ(size, type, len)                                                         \
	extern "C" int pci_bus_read_config_##size(pci_bus *bus, unsigned int devfn, int pos, type *value) \
	{                                                                                    \
		if (pos & (len - 1))                                                         \
			return PCIBIOS_BAD_REGISTER_NUMBER;                                  \
		u32 data = 0;                                                                \
		unsigned long flags;                                                         \
		spin_lock_irqsave(&pci_lock, flags);                                         \
		int res = bus->ops->read(bus, devfn, pos, len, &data);                       \
		*value = (type)data;                                                         \
		spin_unlock_irqrestore(&pci_lock, flags);                                    \
		return res;                                                                  \
	}

// The alignment test comes before the lock, so a refused write never reaches the hardware.
#define PCI_OP_WRITE(size, type, len)                                                        \
	extern "C" int pci_bus_write_config_##size(pci_bus *bus, unsigned int devfn, int pos, type value) \
	{                                                                                    \
		if (pos & (len - 1))                                                         \
			return PCIBIOS_BAD_REGISTER_NUMBER;                                  \
		unsigned long flags;                                                         \
		spin_lock_irqsave(&pci_lock, flags);                                         \
		int res = bus->ops->write(bus, devfn, pos, len, value);                      \
		spin_unlock_irqrestore(&pci_lock, flags);                                    \
		return res;                                                                  \
	}

PCI_OP_READ(byte, u8, 1)
PCI_OP_READ(word, u16, 2)
PCI_OP_READ(dword, u32, 4)
PCI_OP_WRITE(byte, u8, 1)
PCI_OP_WRITE(word, u16, 2)
PCI_OP_WRITE(dword, u32, 4)

extern "C" {
// These six take pci_lock inside the bus form, so a caller must not already hold it.
int pci_read_config_byte(pci_dev *dev, int where, u8 *val) { return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val); }
int pci_read_config_word(pci_dev *dev, int where, u16 *val) { return pci_bus_read_config_word(dev->bus, dev->devfn, where, val); }
int pci_read_config_dword(pci_dev *dev, int where, u32 *val) { return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val); }
int pci_write_config_byte(pci_dev *dev, int where, u8 val) { return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val); }
int pci_write_config_word(pci_dev *dev, int where, u16 val) { return pci_bus_write_config_word(dev->bus, dev->devfn, where, val); }
int pci_write_config_dword(pci_dev *dev, int where, u32 val) { return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val); }

// Returns the previous table so that the caller can put it back later with a second call.
const pci_ops *pci_bus_set_ops(pci_bus *bus, const pci_ops *ops)
{
	unsigned long flags;
	spin_lock_irqsave(&pci_lock, flags);
	const pci_ops *old = bus->ops;
	bus->ops = ops;
	spin_unlock_irqrestore(&pci_lock, flags);
	return old;
}
EXPORT_SYMBOL(pci_bus_read_config_byte);
EXPORT_SYMBOL(pci_bus_read_config_dword);
EXPORT_SYMBOL(pci_bus_read_config_word);
EXPORT_SYMBOL(pci_bus_write_config_byte);
EXPORT_SYMBOL(pci_bus_write_config_dword);
EXPORT_SYMBOL(pci_bus_write_config_word);
EXPORT_SYMBOL(pci_bus_set_ops);

// The saved interrupt flags go back to the caller, who must hand the same value to
// unlock_globle_pci. Until then the accessors above must not be called on this CPU, since they
// take the same lock.
unsigned long lock_globle_pci(void) __acquires(pci_lock)
{
	unsigned long flags;
	spin_lock_irqsave(&pci_lock, flags);
	return flags;
}
EXPORT_SYMBOL(lock_globle_pci);

void unlock_globle_pci(unsigned long flags) __releases(pci_lock) { spin_unlock_irqrestore(&pci_lock, flags); }
EXPORT_SYMBOL(unlock_globle_pci);
}

