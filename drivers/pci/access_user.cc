// User-side configuration access (the sysfs and /proc config files): the
// same table calls, but a reset in progress blocks them until it is done.
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

// Gives user-side reads and writes of configuration space that sleep while a device is blocked.
// Each accessor takes pci_lock, tests the device's block flag and, if it is set, waits on this
// queue before calling the bus's table. Blocking sets the flag and unblocking clears it and wakes
// the queue, both under pci_lock. One queue serves all devices, so a woken task checks its own
// device's flag again.
static DECLARE_WAIT_QUEUE_HEAD(pci_ucfg_wait);

// Called with interrupts off; returns the same way.
static void pci_wait_ucfg(pci_dev *dev) __requires(pci_lock)
{
	// The entry lives on this stack frame, so it must be off the queue before the function
	// returns.
	DECLARE_WAITQUEUE(wait, current);
	__add_wait_queue(&pci_ucfg_wait, &wait);
	do {
		// The state is set before the lock is dropped. A wake-up that arrives between the unlock
		// and schedule() then makes the task runnable again instead of being lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(&pci_lock);
		schedule();
		spin_lock_irq(&pci_lock);
	} while (dev->block_ucfg_access);
	__remove_wait_queue(&pci_ucfg_wait, &wait);
}

// The plain irq lock forms turn interrupts on at release, and the wait may sleep, so call this
// only from a task with interrupts enabled. If the table fails without storing anything, the
// caller gets all ones.
#define PCI_USER_READ_CONFIG(size, type, len)                                           \
	extern "C" int pci_user_read_config_##size(pci_dev *dev, int pos, type *val)     \
	{                                                                               \
		if (pos & (len - 1))                                                    \
			return PCIBIOS_BAD_REGISTER_NUMBER;                             \
		u32 data = ~0u;                                                         \
		spin_lock_irq(&pci_lock);                                               \
		if (unlikely(dev->block_ucfg_access))                                   \
			pci_wait_ucfg(dev);                                             \
		int ret = dev->bus->ops->read(dev->bus, dev->devfn, pos, len, &data);   \
		spin_unlock_irq(&pci_lock);                                             \
		*val = (type)data;                                                      \
		return ret;                                                             \
	}

#define PCI_USER_WRITE_CONFIG(size, type, len)                                          \
	extern "C" int pci_user_write_config_##size(pci_dev *dev, int pos, type val)     \
	{                                                                               \
		if (pos & (len - 1))                                                    \
			return PCIBIOS_BAD_REGISTER_NUMBER;                             \
		spin_lock_irq(&pci_lock);                                               \
		if (unlikely(dev->block_ucfg_access))                                   \
			pci_wait_ucfg(dev);                                             \
		int ret = dev->bus->ops->write(dev->bus, dev->devfn, pos, len, val);    \
		spin_unlock_irq(&pci_lock);                                             \
		return ret;                                                             \
	}

PCI_USER_READ_CONFIG(byte, u8, 1)
PCI_USER_READ_CONFIG(word, u16, 2)
PCI_USER_READ_CONFIG(dword, u32, 4)
PCI_USER_WRITE_CONFIG(byte, u8, 1)
PCI_USER_WRITE_CONFIG(word, u16, 2)
PCI_USER_WRITE_CONFIG(dword, u32, 4)

extern "C" void pci_block_user_cfg_access(pci_dev *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&pci_lock, flags);
	// Accessors hold pci_lock across the table call, so by the time the flag is set any access
	// already under way has finished.
	dev->block_ucfg_access = 1;
	spin_unlock_irqrestore(&pci_lock, flags);
}
EXPORT_SYMBOL(pci_block_user_cfg_access);

extern "C" void pci_unblock_user_cfg_access(pci_dev *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&pci_lock, flags);
	// The flag is not a count: a single unblock ends the block however many times it was set.
	WARN_ON_AT(!dev->block_ucfg_access, "drivers/pci/access", 423);
	dev->block_ucfg_access = 0;
	// The flag is cleared first, or the woken tasks would find it still set and go back to sleep.
	wake_up_all(&pci_ucfg_wait);
	spin_unlock_irqrestore(&pci_lock, flags);
}
EXPORT_SYMBOL(pci_unblock_user_cfg_access);
