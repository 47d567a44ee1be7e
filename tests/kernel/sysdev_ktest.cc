// System device classes: a driver sees each device exactly once, in
// registration order, whether it comes before or after them; and the
// generic int and unsigned long files parse and refuse as sysfs users expect.
#include "asm/irqflags.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/kobject.h"
#include "vorix/string.h"
#include "vorix/sysdev.h"

static char sd_log[64];
static int sd_len;

static void sd_note(char what, sys_device *dev)
{
	if (sd_len < (int)sizeof(sd_log) - 3) {
		sd_log[sd_len++] = what;
		sd_log[sd_len++] = (char)('0' + dev->id);
		sd_log[sd_len] = 0;
	}
}
static int sd_add(sys_device *dev) { sd_note('a', dev); return 0; }
static int sd_remove(sys_device *dev) { sd_note('r', dev); return 0; }
static int sd_add2(sys_device *dev) { sd_note('A', dev); return 0; }
static int sd_remove2(sys_device *dev) { sd_note('R', dev); return 0; }

KTEST(sysdev_drivers_see_every_device_once_in_order)
{
	static sysdev_class cls = {.name = "ktest_sd"};
	static sys_device devs[3];
	static sysdev_driver early = {.add = sd_add2, .remove = sd_remove2};
	static sysdev_driver late = {.add = sd_add, .remove = sd_remove};
	sd_len = 0;
	sd_log[0] = 0;

	KEXPECT(sysdev_class_register(&cls) == 0);
	KEXPECT(!strcmp(kobject_name(&cls.kset.kobj), "ktest_sd"));
	KEXPECT(sysdev_driver_register(&cls, &early) == 0);
	for (int i = 0; i < 3; i++) {
		devs[i].id = (u32)(i + 1);
		devs[i].cls = &cls;
		KEXPECT(sysdev_register(&devs[i]) == 0);
	}
	KEXPECT(!strcmp(kobject_name(&devs[2].kobj), "ktest_sd3"));
	KEXPECT(devs[2].kobj.parent == &cls.kset.kobj);
	// A device without a class is refused.
	sys_device orphan = {};
	KEXPECT(sysdev_register(&orphan) == -EINVAL);
	KEXPECT(sysdev_driver_register(nullptr, &late) == -EINVAL);

	KEXPECT(sysdev_driver_register(&cls, &late) == 0);
	KEXPECT(!strcmp(sd_log, "A1A2A3a1a2a3"));
	sd_len = 0;
	sysdev_driver_unregister(&cls, &late);
	KEXPECT(!strcmp(sd_log, "r1r2r3"));
	KEXPECT(list_empty(&late.entry));

	// Unregistering a device tells the drivers still on the class.
	sd_len = 0;
	for (int i = 0; i < 3; i++)
		sysdev_unregister(&devs[i]);
	KEXPECT(!strcmp(sd_log, "R1R2R3"));
	sysdev_driver_unregister(&cls, &early);
	sysdev_class_unregister(&cls);
}

KTEST(sysdev_int_and_ulong_files)
{
	static int ival;
	static unsigned long uval;
	static SYSDEV_INT_ATTR(kt_int, 0644, ival);
	static SYSDEV_ULONG_ATTR(kt_ulong, 0644, uval);
	static const struct {
		const char *in;
		ssize_t ret;
		int val;
	} ints[] = {
		{"2147483648", -EINVAL, 7},  {"-2147483648", 11, -2147483647 - 1},
		{"0x10", 4, 16},             {"010", 3, 8},
		{"", -EINVAL, 7},            {"abc", -EINVAL, 7},
		{"2147483647\n", 11, 2147483647}, {"-2147483649", -EINVAL, 7},
	};
	for (const auto &c : ints) {
		ival = 7;
		size_t n = strlen(c.in);
		KEXPECT(sysdev_store_int(nullptr, &attr_kt_int.attr, c.in, n) == c.ret);
		KEXPECT(ival == c.val);
	}
	char buf[32];
	ival = -5;
	KEXPECT(sysdev_show_int(nullptr, &attr_kt_int.attr, buf) == 3 && !strcmp(buf, "-5\n"));

	uval = 1;
	KEXPECT(sysdev_store_ulong(nullptr, &attr_kt_ulong.attr, "0xffffffffff", 12) == 12);
	KEXPECT(uval == 0xffffffffffUL);
	KEXPECT(sysdev_store_ulong(nullptr, &attr_kt_ulong.attr, "x", 1) == -EINVAL);
	KEXPECT(uval == 0xffffffffffUL);
	KEXPECT(sysdev_show_ulong(nullptr, &attr_kt_ulong.attr, buf) == 11 && !strcmp(buf, "ffffffffff\n"));
}

// The class registered last is suspended first: a failure inside it
// resumes what it had suspended and leaves every other class untouched.
static int sd_fail_first_on, sd_fail_drv_on, sd_fail_cls_on;
static int sd_s1(sys_device *d, int) { sd_note('s', d); return (int)d->id == sd_fail_first_on ? -EAGAIN : 0; }
static int sd_s2(sys_device *d, int) { sd_note('t', d); return (int)d->id == sd_fail_drv_on ? -EBUSY : 0; }
static int sd_cs(sys_device *d, int) { sd_note('c', d); return (int)d->id == sd_fail_cls_on ? -EIO : 0; }
static int sd_r1(sys_device *d) { sd_note('x', d); return 0; }
static int sd_r2(sys_device *d) { sd_note('y', d); return 0; }
static int sd_cr(sys_device *d) { sd_note('k', d); return 0; }

KTEST(sysdev_failed_suspend_resumes_what_it_suspended)
{
	static sysdev_class cls = {.name = "ktest_susp", .suspend = sd_cs, .resume = sd_cr};
	static sys_device devs[3];
	static sysdev_driver d1 = {.suspend = sd_s1, .resume = sd_r1};
	static sysdev_driver d2 = {.suspend = sd_s2, .resume = sd_r2};
	KEXPECT(sysdev_class_register(&cls) == 0);
	KEXPECT(sysdev_driver_register(&cls, &d1) == 0);
	KEXPECT(sysdev_driver_register(&cls, &d2) == 0);
	for (int i = 0; i < 3; i++) {
		devs[i].id = (u32)(i + 1);
		devs[i].cls = &cls;
		KEXPECT(sysdev_register(&devs[i]) == 0);
	}
	static const struct {
		int first_on, drv_on, cls_on, ret;
		const char *log;
	} cases[] = {
		// The second driver fails on device 2: the first driver resumes it,
		// then device 1 is resumed class hook first.
		{0, 2, 0, -EBUSY, "s1t1c1s2t2x2k1x1y1"},
		// The class fails on device 2: both drivers resume it.
		{0, 0, 2, -EIO, "s1t1c1s2t2c2x2y2k1x1y1"},
		// The first device fails: nothing earlier to resume.
		{0, 1, 0, -EBUSY, "s1t1x1"},
		// The first driver fails: no driver resumes that device.
		{3, 0, 0, -EAGAIN, "s1t1c1s2t2c2s3k1x1y1k2x2y2"},
	};
	for (const auto &c : cases) {
		sd_fail_first_on = c.first_on;
		sd_fail_drv_on = c.drv_on;
		sd_fail_cls_on = c.cls_on;
		sd_len = 0;
		sd_log[0] = 0;
		unsigned long flags;
		local_irq_save(flags);
		int ret = sysdev_suspend(3);
		local_irq_restore(flags);
		KEXPECT(ret == c.ret);
		KEXPECT(!strcmp(sd_log, c.log));
	}
	for (int i = 0; i < 3; i++)
		sysdev_unregister(&devs[i]);
	sysdev_driver_unregister(&cls, &d1);
	sysdev_driver_unregister(&cls, &d2);
	sysdev_class_unregister(&cls);
}

// A hook that turns interrupts on is named once at each place it can be
// noticed: after a driver's and the class's suspend and resume.
static int sd_irq_on(sys_device *, int) { local_irq_enable(); return 0; }
static int sd_fail_second(sys_device *d, int) { return d->id == 2 ? -EBUSY : 0; }
static int sd_cls_ok(sys_device *, int) { return 0; }
static int sd_cls_resume(sys_device *) { return 0; }
static int sd_drv_resume(sys_device *) { return 0; }

KTEST(sysdev_interrupts_turned_on_are_named_at_each_site)
{
	static sysdev_class cls = {.name = "ktest_irq", .suspend = sd_cls_ok, .resume = sd_cls_resume};
	static sys_device devs[2];
	static sysdev_driver d1 = {.suspend = sd_irq_on, .resume = sd_drv_resume};
	static sysdev_driver d2 = {.suspend = sd_fail_second};
	KEXPECT(sysdev_class_register(&cls) == 0);
	KEXPECT(sysdev_driver_register(&cls, &d1) == 0);
	KEXPECT(sysdev_driver_register(&cls, &d2) == 0);
	for (int i = 0; i < 2; i++) {
		devs[i].id = (u32)(i + 1);
		devs[i].cls = &cls;
		KEXPECT(sysdev_register(&devs[i]) == 0);
	}
	// Device 2 fails before any other class is reached; the console
	// shows which routines were named.
	unsigned long flags;
	local_irq_save(flags);
	KEXPECT(sysdev_suspend(3) == -EBUSY);
	local_irq_restore(flags);
	for (int i = 0; i < 2; i++)
		sysdev_unregister(&devs[i]);
	sysdev_driver_unregister(&cls, &d1);
	sysdev_driver_unregister(&cls, &d2);
	sysdev_class_unregister(&cls);
}
