// Stand-in until a PnP bus is built: nothing enumerates PnP devices, so a
// PnP driver cannot be registered and says so.
#include "vorix/errno.h"
#include "vorix/pnp.h"
#include "vorix/printk.h"

extern "C" {
int pnp_register_driver(pnp_driver *drv)
{
	printk(KERN_INFO "pnp: no PnP bus, driver %s not registered\n", drv->name);
	return -ENODEV;
}
void pnp_unregister_driver(pnp_driver *) {}
}
