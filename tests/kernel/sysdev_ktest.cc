// System device classes: a driver sees each device exactly once, in
// registration order, whether it comes before or after them; and the
// generic int and unsigned long files parse and refuse as sysfs users expect.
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
