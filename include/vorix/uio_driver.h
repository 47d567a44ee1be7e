/*
 * Ties a driver, the UIO core and a user program together through one uio_info. The driver
 * describes its regions, interrupt and callbacks there, then passes the same pointer to
 * registration, uio_event_notify and uio_unregister_device.
 */
#pragma once
// User-space I/O: a small kernel driver hands a device's memory regions,
// port ranges and interrupt to a user program through /dev/uio%d
// (drivers/uio/uio.cc).
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/types.h"

struct module;
struct inode;
struct vm_area_struct;
struct uio_map;
struct uio_portio;
struct uio_device;

#define MAX_UIO_MAPS 5
#define MAX_UIO_PORT_REGIONS 5

// Zero means no region, so the unused slots of a zero-filled uio_info already read as empty.
#define UIO_MEM_NONE 0
#define UIO_MEM_PHYS 1
#define UIO_MEM_LOGICAL 2
#define UIO_MEM_VIRTUAL 3

#define UIO_PORT_NONE 0
#define UIO_PORT_X86 1
#define UIO_PORT_GPIO 2
#define UIO_PORT_OTHER 3

// irq values other than an interrupt number.
#define UIO_IRQ_CUSTOM -1
#define UIO_IRQ_NONE -2

struct uio_mem {
	const char *name;
	u64 addr;
	u64 size;
	int memtype;
	void *internal_addr;
	uio_map *map;
};

struct uio_port {
	const char *name;
	u64 start;
	u64 size;
	int porttype;
	uio_portio *portio;
};

struct uio_info {
	uio_device *uio_dev;
	const char *name;
	const char *version;
	uio_mem mem[MAX_UIO_MAPS];
	uio_port port[MAX_UIO_PORT_REGIONS];
	// Signed, so that UIO_IRQ_CUSTOM and UIO_IRQ_NONE fit beside real interrupt numbers.
	long irq;
	unsigned long irq_flags;
	void *priv;
	// The callbacks receive this uio_info, through which a driver can reach its own state in priv.
	int (*handler)(int irq, uio_info *info);
	int (*mmap)(uio_info *info, vm_area_struct *vma);
	int (*open)(uio_info *info, inode *inode);
	int (*release)(uio_info *info, inode *inode);
	int (*irqcontrol)(uio_info *info, s32 irq_on);
};

__BEGIN_C
[[nodiscard]] int __uio_register_device(module *owner, device *parent, uio_info *info);
void uio_unregister_device(uio_info *info);
void uio_event_notify(uio_info *info);
__END_C

[[nodiscard]] static inline int uio_register_device(device *parent, uio_info *info)
{
	// Registers with a null owner; a driver that must name its module calls __uio_register_device
	// directly.
	return __uio_register_device(nullptr, parent, info);
}
