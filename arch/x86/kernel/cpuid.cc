// /dev/cpu/N/cpuid: CPUID executed on processor N, the file position
// holding the leaf in its low half and the sub-leaf in its high half.
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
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
#include "vorix/smp.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"

#define CPUID_MAJOR 203

static class_ *cpuid_class;

struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};
static_assert(sizeof(cpuid_regs) == 16);

static void cpuid_smp_cpuid(void *info)
{
	auto *r = (cpuid_regs *)info;
	cpuid_count(r->eax, r->ecx, &r->eax, &r->ebx, &r->ecx, &r->edx);
}

static loff_t cpuid_seek(file *file, loff_t offset, int orig)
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

static ssize_t cpuid_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	char *tmp = buf;
	unsigned cpu = iminor(file->f_path.dentry->d_inode);
	u64 pos = (u64)*ppos;
	ssize_t bytes = 0;
	int err = 0;

	if (count % 16)
		return -EINVAL;
	for (; count; count -= 16) {
		cpuid_regs cmd = {.eax = (u32)pos, .ebx = 0, .ecx = (u32)(pos >> 32), .edx = 0};
		err = smp_call_function_single((int)cpu, cpuid_smp_cpuid, &cmd, 1);
		if (err)
			break;
		if (copy_to_user(tmp, &cmd, 16)) {
			err = -EFAULT;
			break;
		}
		tmp += 16;
		bytes += 16;
		*ppos = (loff_t)++pos;
	}
	return bytes ? bytes : err;
}

static int cpuid_open(inode *inode, file *file)
{
	unsigned cpu = iminor(file->f_path.dentry->d_inode);
	int ret = 0;

	lock_kernel();
	if (cpu >= NR_CPUS || !cpu_online(cpu))
		ret = -ENXIO;
	else if (per_cpu(cpu_info, cpu).cpuid_level < 0)
		ret = -EIO;
	unlock_kernel();
	return ret;
}

static const file_operations cpuid_fops = {
	.llseek = cpuid_seek,
	.read = cpuid_read,
	.open = cpuid_open,
};

static int cpuid_device_create(int cpu)
{
	device *dev = device_create(cpuid_class, nullptr, MKDEV(CPUID_MAJOR, cpu), nullptr, "cpu%d", cpu);
	return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

static void cpuid_device_destroy(int cpu) { device_destroy(cpuid_class, MKDEV(CPUID_MAJOR, cpu)); }

static int cpuid_class_cpu_callback(notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_UP_PREPARE:
		if (cpuid_device_create(cpu))
			return NOTIFY_BAD;
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
		cpuid_device_destroy(cpu);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block cpuid_class_cpu_notifier = {
	.notifier_call = cpuid_class_cpu_callback,
};

static char *cpuid_devnode(device *dev, umode_t *mode)
{
	return kasprintf(GFP_KERNEL, "cpu/%u/cpuid", MINOR(dev->devt));
}

extern "C" int __init cpuid_init(void)
{
	int err;

	if (__register_chrdev(CPUID_MAJOR, 0, NR_CPUS, "cpu/cpuid", &cpuid_fops)) {
		printk("<3>cpuid: unable to get major %d for cpuid\n", CPUID_MAJOR);
		return -EBUSY;
	}
	cpuid_class = class_create(nullptr, "cpuid");
	if (IS_ERR(cpuid_class)) {
		err = (int)PTR_ERR(cpuid_class);
		goto out_chrdev;
	}
	cpuid_class->devnode = cpuid_devnode;
	for (unsigned i = 0; i < NR_CPUS; i++) {
		if (!cpu_online(i))
			continue;
		err = cpuid_device_create((int)i);
		if (err)
			goto out_class;
	}
	register_cpu_notifier(&cpuid_class_cpu_notifier);
	return 0;

out_class:
	for (unsigned i = 0; i < NR_CPUS; i++)
		if (cpu_online(i))
			cpuid_device_destroy((int)i);
	class_destroy(cpuid_class);
out_chrdev:
	__unregister_chrdev(CPUID_MAJOR, 0, NR_CPUS, "cpu/cpuid");
	return err;
}
device_initcall(cpuid_init);
