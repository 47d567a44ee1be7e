#pragma once
// The per-processor character devices (/dev/cpu/N/msr, /dev/cpu/N/cpuid):
// one major with a minor per processor, a device class, a device per
// online processor kept in step with processor hot-plug.
#include "vorix/notifier.h"
#include "vorix/types.h"

struct class_;
struct device;
struct file;
struct file_operations;

struct cpu_chardev {
	unsigned int major;
	const char *name;		/* the class; "cpu/<name>" is the region's */
	const char *chrdev_name;
	const char *dev_prefix;		/* the device is <prefix><processor number> */
	const file_operations *fops;
	char *(*devnode)(device *dev, umode_t *mode);
	class_ *cls;
	notifier_block cpu_notifier;
};

// 0, -EBUSY when the major is taken, or the class or device error (with
// everything registered so far undone).
[[nodiscard]] int cpu_chardev_register(cpu_chardev *cd);
// Seeking both files: the position is the register or leaf number, set
// or moved under the inode's lock; no end to seek from.
loff_t cpu_chardev_seek(file *file, loff_t offset, int orig);
