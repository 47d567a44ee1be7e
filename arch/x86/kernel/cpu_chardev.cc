// Set-up shared by the per-processor character devices.
#include "arch/x86/kernel/cpu_chardev.h"
#include "vorix/cdev.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"

// Registers one character major, a device class and a device per online processor, then leaves a
// CPU notifier to add and remove devices as processors come and go. Registration, hot-plug and
// error unwinding share the same create and destroy helpers. The caller's cpu_chardev holds the
// class pointer and the linked-in notifier, so it must stay in place after a successful
// registration.
static int cpu_chardev_create(cpu_chardev *cd, int cpu)
{
	device *dev = device_create(cd->cls, nullptr, MKDEV(cd->major, cpu), nullptr, "%s%d", cd->dev_prefix, cpu);
	return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

static void cpu_chardev_destroy(cpu_chardev *cd, int cpu) { device_destroy(cd->cls, MKDEV(cd->major, cpu)); }

static int cpu_chardev_callback(notifier_block *nb, unsigned long action, void *hcpu)
{
	cpu_chardev *cd = container_of(nb, cpu_chardev, cpu_notifier);
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_UP_PREPARE:
		// NOTIFY_BAD refuses the bring-up, so a processor does not come online without its device.
		if (cpu_chardev_create(cd, cpu))
			return NOTIFY_BAD;
		break;
	// A cancelled bring-up already passed CPU_UP_PREPARE, so its device is removed just as for a
	// dead processor.
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
		cpu_chardev_destroy(cd, cpu);
		break;
	}
	return NOTIFY_OK;
}

int cpu_chardev_register(cpu_chardev *cd)
{
	int err;

	if (__register_chrdev(cd->major, 0, NR_CPUS, cd->chrdev_name, cd->fops)) {
		printk("<3>%s: unable to get major %d for %s\n", cd->name, cd->major, cd->name);
		return -EBUSY;
	}
	cd->cls = class_create(nullptr, cd->name);
	if (IS_ERR(cd->cls)) {
		err = (int)PTR_ERR(cd->cls);
		goto out_chrdev;
	}
	// Set before the first device is created, since device creation consults it for the node's
	// name.
	cd->cls->devnode = cd->devnode;
	for (unsigned i = 0; i < NR_CPUS; i++) {
		if (!cpu_online(i))
			continue;
		err = cpu_chardev_create(cd, (int)i);
		if (err)
			goto out_class;
	}
	cd->cpu_notifier.notifier_call = cpu_chardev_callback;
	register_cpu_notifier(&cd->cpu_notifier);
	return 0;

out_class:
	for (unsigned i = 0; i < NR_CPUS; i++)
		if (cpu_online(i))
			cpu_chardev_destroy(cd, (int)i);
	class_destroy(cd->cls);
out_chrdev:
	__unregister_chrdev(cd->major, 0, NR_CPUS, cd->chrdev_name);
	return err;
}

loff_t cpu_chardev_seek(file *file, loff_t offset, int orig)
{
	inode *inode = file->f_path.dentry->d_inode;
	loff_t ret;

	mutex_lock(&inode->i_mutex);
	switch (orig) {
	case 0:
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	case 1:
		file->f_pos += offset;
		ret = file->f_pos;
		break;
	default:
		// The position stays as it was.
		ret = -EINVAL;
	}
	mutex_unlock(&inode->i_mutex);
	return ret;
}
