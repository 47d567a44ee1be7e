// /dev/cpu/N/msr: a processor's model-specific registers, the file
// position naming the register. Every access runs on the target
// processor; a faulting register answers EIO.
#include "asm/msr.h"
#include "vorix/capability.h"
#include "vorix/cdev.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#define MSR_MAJOR 202
#define X86_IOC_RDMSR_REGS 0xc02063a0U
#define X86_IOC_WRMSR_REGS 0xc02063a1U

static class_ *msr_class;

static loff_t msr_seek(file *file, loff_t offset, int orig)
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
		ret = -EINVAL;
	}
	mutex_unlock(&inode->i_mutex);
	return ret;
}

static ssize_t msr_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	u32 *tmp = (u32 *)buf;
	u32 data[2];
	u32 reg = (u32)*ppos;
	unsigned cpu = iminor(file->f_path.dentry->d_inode);
	ssize_t bytes = 0;
	int err = 0;

	if (count % 8)
		return -EINVAL;
	for (; count; count -= 8) {
		err = rdmsr_safe_on_cpu(cpu, reg, &data[0], &data[1]);
		if (err)
			break;
		if (copy_to_user(tmp, data, 8)) {
			err = -EFAULT;
			break;
		}
		tmp += 2;
		bytes += 8;
	}
	return bytes ? bytes : err;
}

static ssize_t msr_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	const u32 *tmp = (const u32 *)buf;
	u32 data[2];
	u32 reg = (u32)*ppos;
	unsigned cpu = iminor(file->f_path.dentry->d_inode);
	ssize_t bytes = 0;
	int err = 0;

	if (count % 8)
		return -EINVAL;
	for (; count; count -= 8) {
		if (copy_from_user(data, tmp, 8)) {
			err = -EFAULT;
			break;
		}
		err = wrmsr_safe_on_cpu(cpu, reg, data[0], data[1]);
		if (err)
			break;
		tmp += 2;
		bytes += 8;
	}
	return bytes ? bytes : err;
}

static long msr_ioctl(file *file, unsigned int ioc, unsigned long arg)
{
	u32 regs[8];
	unsigned cpu = iminor(file->f_path.dentry->d_inode);
	int err;

	// Both take and give back the same eight registers; they differ in the
	// access the file needs and the instruction run.
	bool read = ioc == X86_IOC_RDMSR_REGS;
	if (!read && ioc != X86_IOC_WRMSR_REGS)
		return -ENOTTY;
	if (!(file->f_mode & (read ? FMODE_READ : FMODE_WRITE)))
		return -EBADF;
	if (copy_from_user(regs, (void *)arg, sizeof(regs)))
		return -EFAULT;
	err = read ? rdmsr_safe_regs_on_cpu(cpu, regs) : wrmsr_safe_regs_on_cpu(cpu, regs);
	if (err)
		return err;
	if (copy_to_user((void *)arg, regs, sizeof(regs)))
		return -EFAULT;
	return 0;
}

// Raw register access can rewrite the system-call entry point, so the
// opener needs the raw-I/O capability.
static int msr_open(inode *inode, file *file)
{
	unsigned cpu = iminor(file->f_path.dentry->d_inode);
	int ret = 0;

	lock_kernel();
	if (!capable(CAP_SYS_RAWIO))
		ret = -EPERM;
	else if (cpu >= NR_CPUS || !cpu_online(cpu))
		ret = -ENXIO;
	unlock_kernel();
	return ret;
}

static const file_operations msr_fops = {
	.llseek = msr_seek,
	.read = msr_read,
	.write = msr_write,
	.unlocked_ioctl = msr_ioctl,
	.compat_ioctl = msr_ioctl,
	.open = msr_open,
};

static int msr_device_create(int cpu)
{
	device *dev = device_create(msr_class, nullptr, MKDEV(MSR_MAJOR, cpu), nullptr, "msr%d", cpu);
	return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

static void msr_device_destroy(int cpu) { device_destroy(msr_class, MKDEV(MSR_MAJOR, cpu)); }

static int msr_class_cpu_callback(notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_UP_PREPARE:
		if (msr_device_create(cpu))
			return NOTIFY_BAD;
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
		msr_device_destroy(cpu);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block msr_class_cpu_notifier = {
	.notifier_call = msr_class_cpu_callback,
};

static char *msr_devnode(device *dev, umode_t *mode)
{
	if (mode)
		*mode = 0600;
	return kasprintf(GFP_KERNEL, "cpu/%u/msr", MINOR(dev->devt));
}

extern "C" int __init msr_init(void)
{
	int err;

	if (__register_chrdev(MSR_MAJOR, 0, NR_CPUS, "cpu/msr", &msr_fops)) {
		printk("<3>msr: unable to get major %d for msr\n", MSR_MAJOR);
		return -EBUSY;
	}
	msr_class = class_create(nullptr, "msr");
	if (IS_ERR(msr_class)) {
		err = (int)PTR_ERR(msr_class);
		goto out_chrdev;
	}
	msr_class->devnode = msr_devnode;
	for (unsigned i = 0; i < NR_CPUS; i++) {
		if (!cpu_online(i))
			continue;
		err = msr_device_create((int)i);
		if (err)
			goto out_class;
	}
	register_cpu_notifier(&msr_class_cpu_notifier);
	return 0;

out_class:
	for (unsigned i = 0; i < NR_CPUS; i++)
		if (cpu_online(i))
			msr_device_destroy((int)i);
	class_destroy(msr_class);
out_chrdev:
	__unregister_chrdev(MSR_MAJOR, 0, NR_CPUS, "cpu/msr");
	return err;
}
device_initcall(msr_init);
