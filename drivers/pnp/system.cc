// The motherboard-resource driver "system": reserves the ranges that
// motherboard devices describe, so that nothing else is placed there.
#include "drivers/pnp/base.h"
#include "vorix/init.h"
#include "vorix/slab.h"

static const pnp_device_id pnp_dev_table[] = {
	{"PNP0c02", 0},
	{"PNP0c01", 0},
	{"", 0},
};

static void reserve_range(pnp_dev *dev, resource_size_t start, resource_size_t end, int port)
{
	auto *regionid = (char *)kmalloc(16, GFP_KERNEL);
	if (!regionid)
		return;
	snprintf(regionid, 16, "pnp %s", dev_name(&dev->dev));
	resource *res = port ? __request_region(&ioport_resource, start, end - start + 1, regionid, 0)
			     : __request_region(&iomem_resource, start, end - start + 1, regionid, 0);
	if (res)
		res->flags &= ~IORESOURCE_BUSY;
	else
		kfree(regionid);
	pnp_msg(KERN_INFO, &dev->dev, "%s range 0x%llx-0x%llx %s reserved\n", port ? "ioport" : "iomem",
		(unsigned long long)start, (unsigned long long)end, res ? "has been" : "could not be");
}

static int system_pnp_probe(pnp_dev *dev, const pnp_device_id *)
{
	resource *res;
	for (unsigned i = 0; (res = pnp_get_resource(dev, IORESOURCE_IO, i)); i++) {
		if (res->flags & IORESOURCE_DISABLED)
			continue;
		// Ports below 0x100 belong to the chipset and are claimed by
		// their own drivers.
		if (res->start == 0 || res->start < 0x100 || res->end < res->start)
			continue;
		reserve_range(dev, res->start, res->end, 1);
	}
	for (unsigned i = 0; (res = pnp_get_resource(dev, IORESOURCE_MEM, i)); i++) {
		if (res->flags & IORESOURCE_DISABLED)
			continue;
		reserve_range(dev, res->start, res->end, 0);
	}
	return 0;
}

static pnp_driver system_pnp_driver = {
	.name = "system",
	.id_table = pnp_dev_table,
	.flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
	.probe = system_pnp_probe,
};

static int __init pnp_system_init(void)
{
	return pnp_register_driver(&system_pnp_driver);
}
fs_initcall(pnp_system_init);
