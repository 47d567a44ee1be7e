// The CMOS clock as a platform device for the RTC driver, when no PNP
// device describes it.
#include "asm/mc146818rtc.h"
#include "vorix/device.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/platform_device.h"
#include "vorix/pnp.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

// Without a PNP description of the clock, the RTC driver finds it as a
// platform device at its legacy ports and interrupt (line 8).
static resource rtc_resources[] = {
	{.start = RTC_PORT(0), .end = RTC_PORT(1), .name = nullptr, .flags = IORESOURCE_IO},
	{.start = 8, .end = 8, .name = nullptr, .flags = IORESOURCE_IRQ},
};

static platform_device rtc_device = {
	.name = "rtc_cmos",
	.id = -1,
	.dev = {},
	.num_resources = 2,
	.resource = rtc_resources,
	.id_entry = nullptr,
};

static bool pnp_has_rtc(void)
{
	static const char *const ids[] = {"PNP0b00", "PNP0b01", "PNP0b02"};
	pnp_dev *dev;
	spin_guard g(&pnp_lock);
	list_for_each_entry(dev, &pnp_global, global_list)
		for (const char *id : ids)
			if (compare_pnp_id(dev->id, id))
				return true;
	return false;
}

static int __init add_rtc_cmos(void)
{
	if (pnp_has_rtc())
		return 0;
	if (platform_device_register(&rtc_device))
		return 0;
	printk(KERN_INFO "%s %s: registered platform RTC device (no PNP device found)\n",
	       dev_driver_string(&rtc_device.dev), dev_name(&rtc_device.dev));
	return 0;
}
device_initcall(add_rtc_cmos);
