// /dev/cpu/N/cpuid: CPUID executed on processor N, the file position
// holding the leaf in its low half and the sub-leaf in its high half.
#include "arch/x86/kernel/cpu_chardev.h"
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

// Serves reads by running CPUID on the processor named by the file's minor number, one 16-byte
// register set per position. Open checks that the processor can answer; registration and hot-plug
// are left to the shared cpu_chardev code.
#define CPUID_MAJOR 203

struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};
// cpuid_read copies the struct out as one 16-byte record, so padding would change the user format.
static_assert(sizeof(cpuid_regs) == 16);

static void cpuid_smp_cpuid(void *info)
{
	auto *r = (cpuid_regs *)info;
	// One buffer carries the request in and the answer out.
	cpuid_count(r->eax, r->ecx, &r->eax, &r->ebx, &r->ecx, &r->edx);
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
		// The final 1 waits for completion; cmd lives on this stack and must outlast the remote
		// call.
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
	// An error after some records yields the short count instead.
	return bytes ? bytes : err;
}

static int cpuid_open(inode *inode, file *file)
{
	unsigned cpu = iminor(file->f_path.dentry->d_inode);
	int ret = 0;

	lock_kernel();
	// The range test comes first, as it guards the per-processor lookups after it.
	if (cpu >= NR_CPUS || !cpu_online(cpu))
		ret = -ENXIO;
	else if (per_cpu(cpu_info, cpu).cpuid_level < 0)
		ret = -EIO;
	unlock_kernel();
	return ret;
}

static const file_operations cpuid_fops = {
	.llseek = cpu_chardev_seek,
	.read = cpuid_read,
	.open = cpuid_open,
};

static char *cpuid_devnode(device *dev, umode_t *mode)
{
	return kasprintf(GFP_KERNEL, "cpu/%u/cpuid", MINOR(dev->devt));
}

static cpu_chardev cpuid_chardev = {
	.major = CPUID_MAJOR,
	.name = "cpuid",
	.chrdev_name = "cpu/cpuid",
	.dev_prefix = "cpu",
	.fops = &cpuid_fops,
	.devnode = cpuid_devnode,
};

extern "C" int __init cpuid_init(void) { return cpu_chardev_register(&cpuid_chardev); }
device_initcall(cpuid_init);
