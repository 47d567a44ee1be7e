// Resource claims managed with a device.
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// Claims tied to a device: released with it.
struct region_devres {
	// Parent, start and size together identify a claim; release and matching both use all three.
	resource *parent;
	resource_size_t start;
	resource_size_t n;
};

static void devm_region_release(device *dev, void *res)
{
	auto *this_res = (region_devres *)res;
	__release_region(this_res->parent, this_res->start, this_res->n);
}

// Equal numbers under a different parent do not match, so 0x100 in one tree is never taken for
// 0x100 in another.
static int devm_region_match(device *dev, void *res, void *match_data)
{
	auto *t = (region_devres *)res, *m = (region_devres *)match_data;
	return t->parent == m->parent && t->start == m->start && t->n == m->n;
}

extern "C" {
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
				const char *name)
{
	// Allocated before the claim, so no allocation can fail once the region is held.
	auto *dr = (region_devres *)devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL);
	if (!dr)
		return nullptr;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;
	resource *res = __request_region(parent, start, n, name, 0);
	// Only a granted claim is tied to the device; a refused one frees its record, which would
	// otherwise release a region never obtained.
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n)
{
	region_devres match_data = {parent, start, n};
	__release_region(parent, start, n);
	// A nonzero result means no record matched all three values.
	if (devres_destroy(dev, devm_region_release, devm_region_match, &match_data))
		printk(KERN_WARNING "__devm_release_region: no managed record for the region\n");
}
}

