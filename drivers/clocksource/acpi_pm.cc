// The ACPI power-management timer as the "acpi_pm" clock source: a 24-bit
// counter at 3,579,545 Hz behind the port the FADT names.
#include "asm/io.h"
#include "vorix/acpi_pmtmr.h"
#include "vorix/clocksource.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

extern "C" {
u32 pmtmr_ioport;
}
static int acpi_pm_good;

static inline u32 read_pmtmr(void) { return inl((u16)pmtmr_ioport) & ACPI_PM_MASK; }

extern "C" u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;
	// Retry while one reading lies between the other two out of order.
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));
	return v2;
}

static cycle_t acpi_pm_read(clocksource *) { return (cycle_t)read_pmtmr(); }
static cycle_t acpi_pm_read_slow(clocksource *) { return (cycle_t)acpi_pm_read_verified(); }

extern "C" {
clocksource clocksource_acpi_pm = {
	.name = "acpi_pm",
	.rating = 200,
	.read = acpi_pm_read,
	.mask = (cycle_t)ACPI_PM_MASK,
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};
}

static void acpi_pm_need_workaround(void)
{
	clocksource_acpi_pm.read = acpi_pm_read_slow;
	clocksource_acpi_pm.rating = 120;
}

// Early PCI fix-ups (the architecture's table names the chipsets) for
// counters that are not latched.
extern "C" void acpi_pm_check_blacklist(pci_dev *dev)
{
	if (acpi_pm_good)
		return;
	// PIIX4 before revision C.
	if (dev->revision < 3) {
		printk(KERN_WARNING "* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
				    "* this clock source is slow. Consider trying other clock sources\n");
		acpi_pm_need_workaround();
	}
}

extern "C" void acpi_pm_check_graylist(pci_dev *)
{
	if (acpi_pm_good)
		return;
	printk(KERN_WARNING "* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
			    "* this clock source is slow. If you are sure your timer does not have\n"
			    "* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
	acpi_pm_need_workaround();
}

extern "C" int init_acpi_pm_clocksource(void)
{
	if (!pmtmr_ioport)
		return -ENODEV;

	clocksource_acpi_pm.mult = clocksource_hz2mult(PMTMR_TICKS_PER_SEC, clocksource_acpi_pm.shift);

	// The counter must move, and only forwards (or wrap).
	for (int j = 0; j < 10; j++) {
		udelay(100 * j);
		cycle_t value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm), value2;
		int i;
		for (i = 0; i < 10000; i++) {
			value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			if (value2 < 0xfff)
				break;
			printk(KERN_INFO "PM-Timer had inconsistent results: 0x%#llx, 0x%#llx - aborting.\n",
			       (unsigned long long)value1, (unsigned long long)value2);
			return -EINVAL;
		}
		if (i == 10000) {
			printk(KERN_INFO "PM-Timer failed consistency check  (0x%#llx) - aborting.\n",
			       (unsigned long long)value1);
			return -ENODEV;
		}
	}
	return clocksource_register(&clocksource_acpi_pm);
}

// After the other clock sources, in the same level.
fs_initcall(init_acpi_pm_clocksource);

extern "C" int parse_pmtmr(char *arg)
{
	unsigned long base;
	if (strict_strtoul(arg, 16, &base))
		return -EINVAL;
	if (base > 0xffffffffUL)
		return -ERANGE;
	printk(KERN_INFO "PMTMR IOPort override: 0x%04x -> 0x%04lx\n", pmtmr_ioport, base);
	pmtmr_ioport = (u32)base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

boot_flag("acpi_pm_good", acpi_pm_good, 1);

boot_flag("nopmtimer", pmtmr_ioport, 0);
