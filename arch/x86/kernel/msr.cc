// /dev/cpu/N/msr: a processor's model-specific registers, the file
// position naming the register. Every access runs on the target
// processor; a faulting register answers EIO.
#include "arch/x86/kernel/cpu_chardev.h"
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

// Gives user space a processor's registers in eight-byte units, the device minor choosing the
// processor. msr_open checks the caller and the processor once; the read, write and ioctl handlers
// then take the minor as given and pass errors from the cross-processor helpers back. One file
// table ties them together, and msr_init registers it through the shared per-processor device
// code.
#define MSR_MAJOR 202
#define X86_IOC_RDMSR_REGS 0xc02063a0U
#define X86_IOC_WRMSR_REGS 0xc02063a1U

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
	// Neither reg nor *ppos moves, so a count of 24 reads the same register three times into
	// successive slots of the buffer, low half first.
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
	// Progress hides a later error: if the third unit faults, 16 is returned, and the error shows
	// only when the first unit fails.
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
		// The user's value is fetched before the register is touched, so a bad pointer leaves this
		// unit unwritten, though earlier units have already taken effect.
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
	if (!(file_mode_hint(file) & (read ? FMODE_READ : FMODE_WRITE)))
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

	// The range test comes before cpu_online, so a minor beyond NR_CPUS is not looked up in the
	// mask.
	lock_kernel();
	if (!capable(CAP_SYS_RAWIO))
		ret = -EPERM;
	else if (cpu >= NR_CPUS || !cpu_online(cpu))
		ret = -ENXIO;
	unlock_kernel();
	return ret;
}

static const file_operations msr_fops = {
	.llseek = cpu_chardev_seek,
	.read = msr_read,
	.write = msr_write,
	.unlocked_ioctl = msr_ioctl,
	.compat_ioctl = msr_ioctl,
	.open = msr_open,
};

static char *msr_devnode(device *dev, umode_t *mode)
{
	// mode may be null. The name, "cpu/3/msr" for minor 3, is allocated and becomes the caller's
	// to free.
	if (mode)
		*mode = 0600;
	return kasprintf(GFP_KERNEL, "cpu/%u/msr", MINOR(dev->devt));
}

static cpu_chardev msr_chardev = {
	.major = MSR_MAJOR,
	.name = "msr",
	.chrdev_name = "cpu/msr",
	.dev_prefix = "msr",
	.fops = &msr_fops,
	.devnode = msr_devnode,
};

extern "C" int __init msr_init(void) { return cpu_chardev_register(&msr_chardev); }
device_initcall(msr_init);
