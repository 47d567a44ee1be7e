/*
 * Gives the PnP core log macros that name the driver and device, and declares its shared driver
 * list and helpers.
 */
#pragma once
// What the PnP core's files share and no driver needs.
#include "vorix/pnp.h"
#include "vorix/printk.h"

// pnp_debug is tested at run time; while it is clear, the message arguments are not evaluated.
#define pnp_dbg(dev, fmt, ...)                                                                      \
	do {                                                                                        \
		if (pnp_debug)                                                                      \
			printk(KERN_DEBUG "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__); \
	} while (0)
#define pnp_msg(level, dev, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)

__BEGIN_C
extern list_head pnp_card_drivers;
int pnp_interface_attach_device(pnp_dev *dev);
pnp_resource *pnp_add_resource(pnp_dev *dev, resource *res);
__END_C
