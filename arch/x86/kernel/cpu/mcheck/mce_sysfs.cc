// The machine-check controls: the "machinecheck" class with a directory
// per processor (the tunables and one file per bank), the event device,
// processor hot-plug, suspend and shutdown, and the boot options.
#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "asm/cpuinfo.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/bug.h"
#include "vorix/miscdevice.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/sysdev.h"
#include "vorix/timer.h"

#define MISC_MCELOG_MINOR 227

struct mce_bank_file {
	sysdev_attribute attr;
	char attrname[16];
};

static mce_bank_file bank_files[MAX_NR_BANKS];
static DEFINE_PER_CPU(sys_device, mce_dev);
static cpumask_t mce_dev_initialized;

static int mce_shutdown(sys_device *)
{
	mce_disable_bank_ctl();
	return 0;
}

static int mce_suspend(sys_device *, int) { return mce_shutdown(nullptr); }

static int mce_resume(sys_device *)
{
	mce_init();
	x86_cpuinfo *c = &per_cpu(cpu_info, smp_processor_id());
	if (c->vendor == X86_VENDOR_INTEL)
		mce_intel_feature_init(c);
	return 0;
}

static sysdev_class mce_sysclass = {
	.name = "machinecheck",
	.shutdown = mce_shutdown,
	.suspend = mce_suspend,
	.resume = mce_resume,
};

static void mce_restart(void) { on_each_cpu(mce_cpu_restart, nullptr, 1); }

static int bank_of(sysdev_attribute *attr) { return (int)(container_of(attr, mce_bank_file, attr) - bank_files); }

static ssize_t show_bank(sys_device *, sysdev_attribute *attr, char *buf)
{
	return sprintf(buf, "%llx\n", (unsigned long long)mce_banks[bank_of(attr)].ctl);
}

[[nodiscard]] static int parse_u64(const char *buf, u64 *v)
{
	char *end;
	*v = simple_strtoull(buf, &end, 0);
	return end == buf ? -EINVAL : 0;
}

static ssize_t set_bank(sys_device *, sysdev_attribute *attr, const char *buf, size_t size)
{
	u64 v;
	if (parse_u64(buf, &v))
		return -EINVAL;
	mce_banks[bank_of(attr)].ctl = v;
	mce_restart();
	return (ssize_t)size;
}

static ssize_t show_trigger(sys_device *, sysdev_attribute *, char *buf)
{
	strcpy(buf, mce_helper);
	strcat(buf, "\n");
	return (ssize_t)strlen(mce_helper) + 1;
}

static ssize_t set_trigger(sys_device *, sysdev_attribute *, const char *buf, size_t siz)
{
	size_t n = 0;
	while (n < sizeof(mce_helper) - 1 && n < siz && buf[n] && buf[n] != '\n') {
		mce_helper[n] = buf[n];
		n++;
	}
	mce_helper[n] = '\0';
	return (ssize_t)siz;
}

static ssize_t set_ignore_ce(sys_device *, sysdev_attribute *, const char *buf, size_t size)
{
	u64 v;
	if (parse_u64(buf, &v))
		return -EINVAL;
	if (mce_ignore_ce ^ !!v) {
		if (v) {
			// Polling and corrected-error interrupts both stop. Set
			// first: a poll handler that the switch interrupts must
			// not re-arm itself behind it.
			mce_ignore_ce = 1;
			on_each_cpu(mce_disable_ce, (void *)1, 1);
		} else {
			mce_ignore_ce = 0;
			on_each_cpu(mce_enable_ce, (void *)1, 1);
		}
	}
	return (ssize_t)size;
}

static ssize_t set_cmci_disabled(sys_device *, sysdev_attribute *, const char *buf, size_t size)
{
	u64 v;
	if (parse_u64(buf, &v))
		return -EINVAL;
	if (mce_cmci_disabled ^ !!v) {
		if (v) {
			on_each_cpu(mce_disable_ce, nullptr, 1);
			mce_cmci_disabled = 1;
		} else {
			mce_cmci_disabled = 0;
			on_each_cpu(mce_enable_ce, nullptr, 1);
		}
	}
	return (ssize_t)size;
}

// A time below zero has no meaning: as a poll interval it would arm the
// timer in the past on every expiry, as the rendezvous wait it would time
// out at once. Refused, the old value kept.
static ssize_t store_time(sys_device *s, sysdev_attribute *attr, const char *buf, size_t size)
{
	char *end;
	long long v = simple_strtoll(buf, &end, 0);
	if (end != buf && v < 0)
		return -EINVAL;
	return sysdev_store_int(s, attr, buf, size);
}

static ssize_t store_int_with_restart(sys_device *s, sysdev_attribute *attr, const char *buf, size_t size)
{
	ssize_t ret = store_time(s, attr, buf, size);
	if (ret >= 0)
		mce_restart();
	return ret;
}

static SYSDEV_ATTR(trigger, 0644, show_trigger, set_trigger);
static SYSDEV_INT_ATTR(tolerant, 0644, tolerant);
static sysdev_ext_attribute attr_monarch_timeout = {
	_SYSDEV_ATTR(monarch_timeout, 0644, sysdev_show_int, store_time), &monarch_timeout};
static SYSDEV_INT_ATTR(dont_log_ce, 0644, mce_dont_log_ce);
static sysdev_ext_attribute attr_check_interval = {
	_SYSDEV_ATTR(check_interval, 0644, sysdev_show_int, store_int_with_restart), &check_interval};
static sysdev_ext_attribute attr_ignore_ce = {_SYSDEV_ATTR(ignore_ce, 0644, sysdev_show_int, set_ignore_ce),
					      &mce_ignore_ce};
static sysdev_ext_attribute attr_cmci_disabled = {
	_SYSDEV_ATTR(cmci_disabled, 0644, sysdev_show_int, set_cmci_disabled), &mce_cmci_disabled};

static sysdev_attribute *const mce_attrs[] = {
	&attr_tolerant.attr,	   &attr_check_interval.attr, &attr_trigger,
	&attr_monarch_timeout.attr, &attr_dont_log_ce.attr,     &attr_ignore_ce.attr,
	&attr_cmci_disabled.attr,  nullptr,
};

static int mce_create_device(unsigned cpu)
{
	int err, i, j;

	if (!mce_available(&boot_cpu_data))
		return -EIO;
	sys_device *dev = &per_cpu(mce_dev, cpu);
	memset(dev, 0, sizeof(*dev));
	dev->id = cpu;
	dev->cls = &mce_sysclass;
	err = sysdev_register(dev);
	if (err)
		return err;
	for (i = 0; mce_attrs[i]; i++) {
		err = sysdev_create_file(dev, mce_attrs[i]);
		if (err)
			goto error;
	}
	for (j = 0; j < banks; j++) {
		err = sysdev_create_file(dev, &bank_files[j].attr);
		if (err)
			goto error2;
	}
	cpumask_set_cpu(cpu, &mce_dev_initialized);
	return 0;
error2:
	while (--j >= 0)
		sysdev_remove_file(dev, &bank_files[j].attr);
error:
	while (--i >= 0)
		sysdev_remove_file(dev, mce_attrs[i]);
	sysdev_unregister(dev);
	return err;
}

static void mce_remove_device(unsigned cpu)
{
	if (!cpumask_test_cpu(cpu, &mce_dev_initialized))
		return;
	sys_device *dev = &per_cpu(mce_dev, cpu);
	for (int i = 0; mce_attrs[i]; i++)
		sysdev_remove_file(dev, mce_attrs[i]);
	for (int i = 0; i < banks; i++)
		sysdev_remove_file(dev, &bank_files[i].attr);
	sysdev_unregister(dev);
	cpumask_clear_cpu(cpu, &mce_dev_initialized);
}

static void mce_disable_cpu(void *h)
{
	unsigned long action = *(unsigned long *)h;
	if (!mce_available(&per_cpu(cpu_info, smp_processor_id())))
		return;
	if (!(action & CPU_TASKS_FROZEN))
		cmci_clear();
	mce_disable_bank_ctl();
}

static void mce_reenable_cpu(void *h)
{
	unsigned long action = *(unsigned long *)h;
	if (!mce_available(&per_cpu(cpu_info, smp_processor_id())))
		return;
	if (!(action & CPU_TASKS_FROZEN))
		cmci_reenable();
	mce_restore_bank_ctl();
}

static int mce_cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	unsigned cpu = (unsigned)(unsigned long)hcpu;

	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		(void)mce_create_device(cpu);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		mce_remove_device(cpu);
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
		mce_stop_timer_on(cpu);
		(void)smp_call_function_single((int)cpu, mce_disable_cpu, &action, 1);
		break;
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED_FROZEN:
		if (!mce_ignore_ce && check_interval)
			mce_start_timer_on(cpu, mce_current_interval());
		(void)smp_call_function_single((int)cpu, mce_reenable_cpu, &action, 1);
		break;
	case CPU_POST_DEAD:
		cmci_rediscover((int)cpu);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block mce_cpu_notifier = {
	.notifier_call = mce_cpu_callback,
};

static misc_device mce_log_device = {
	.minor = MISC_MCELOG_MINOR,
	.name = "mcelog",
	.fops = &mce_chrdev_ops,
};

static void __init mce_init_banks(void)
{
	for (int i = 0; i < banks; i++) {
		mce_bank_file &b = bank_files[i];
		snprintf(b.attrname, sizeof(b.attrname), "bank%d", i);
		b.attr.attr.name = b.attrname;
		b.attr.attr.mode = 0644;
		b.attr.show = show_bank;
		b.attr.store = set_bank;
	}
}

extern "C" int __init mce_init_device(void)
{
	int err;

	if (!mce_available(&boot_cpu_data))
		return -EIO;
	mce_init_banks();
	err = sysdev_class_register(&mce_sysclass);
	if (err)
		return err;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		err = mce_create_device(cpu);
		if (err)
			return err;
	}
	register_cpu_notifier(&mce_cpu_notifier);
	(void)misc_register(&mce_log_device);
	return 0;
}
device_initcall(mce_init_device);

// "mce=off", "mce=no_cmci", "mce=dont_log_ce", "mce=ignore_ce",
// "mce=bootlog", "mce=nobootlog", "mce=TOLERANT[,MONARCH_TIMEOUT]".
static int __init mcheck_enable(char *str)
{
	if (*str == 0)
		return 1;
	if (*str == '=')
		str++;
	if (!strcmp(str, "off")) {
		mce_disabled = 1;
	} else if (!strcmp(str, "no_cmci")) {
		mce_cmci_disabled = 1;
	} else if (!strcmp(str, "dont_log_ce")) {
		mce_dont_log_ce = 1;
	} else if (!strcmp(str, "ignore_ce")) {
		mce_ignore_ce = 1;
	} else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog")) {
		mce_bootlog = str[0] == 'b';
	} else if (*str >= '0' && *str <= '9') {
		char *end;
		tolerant = (int)simple_strtoul(str, &end, 0);
		if (*end == ',')
			monarch_timeout = (int)simple_strtoul(end + 1, nullptr, 0);
	} else {
		printk(KERN_INFO "mce argument %s ignored. Please use /sys\n", str);
		return 0;
	}
	return 1;
}
__setup("mce", mcheck_enable);

static int __init mcheck_disable(char *)
{
	mce_disabled = 1;
	return 1;
}
__setup("nomce", mcheck_disable);
