// The registry of chip drivers that probe map-based flash, and the
// accessors of a chip that is plainly mapped into memory.
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/mtd_map.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "asm/io.h"

// Keeps a list of chip drivers under a spinlock and probes a map with the driver of a given name.
// The lookup pins the driver's module before the lock is dropped; do_map_probe runs the probe
// under that pin and then gives it back, and map_destroy later drops the reference that belongs to
// map->fldrv. Apart from the list, simple_map_init fills in a map's four accessors, which work at
// virt plus an offset, single words by bankwidth.
static DEFINE_SPINLOCK(chip_drvs_lock);
static LIST_HEAD(chip_drvs_list);	/* chip_drvs_lock */

extern "C" {

void register_mtd_chip_driver(mtd_chip_driver *drv)
{
	spin_guard g(&chip_drvs_lock);
	list_add(&drv->list, &chip_drvs_list);
}
EXPORT_SYMBOL(register_mtd_chip_driver);

void unregister_mtd_chip_driver(mtd_chip_driver *drv)
{
	spin_guard g(&chip_drvs_lock);
	list_del(&drv->list);
}
EXPORT_SYMBOL(unregister_mtd_chip_driver);

// On success the caller owns a module reference and must put it. An unknown name and a driver
// whose module is going away both give null.
mtd_chip_driver *get_mtd_chip_driver(const char *name)
{
	spin_guard g(&chip_drvs_lock);
	mtd_chip_driver *drv;
	list_for_each_entry(drv, &chip_drvs_list, list) {
		if (!strcmp(drv->name, name))
			return try_module_get(drv->owner) ? drv : nullptr;
	}
	return nullptr;
}
EXPORT_SYMBOL(get_mtd_chip_driver);

mtd_device *do_map_probe(const char *name, mtd_map *map)
{
	mtd_chip_driver *drv = get_mtd_chip_driver(name);
	if (!drv) {
		(void)request_module("%s", name);
		// Loading the module may have registered the driver, so this second lookup decides, not
		// the result of request_module.
		drv = get_mtd_chip_driver(name);
	}
	if (!drv)
		return nullptr;
	mtd_device *ret = drv->probe(map);
	// The probe took references of its own for what it keeps.
	module_put(drv->owner);
	return ret;
}
EXPORT_SYMBOL(do_map_probe);

void map_destroy(mtd_device *mtd)
{
	mtd_map *map = (mtd_map *)mtd->priv;
	if (map->fldrv) {
		if (map->fldrv->destroy)
			map->fldrv->destroy(mtd);
		// The reference is dropped after destroy has returned, because destroy may be code of that
		// very module.
		module_put(map->fldrv->owner);
	}
	kfree(mtd);
}
EXPORT_SYMBOL(map_destroy);

}	// extern "C"

static map_word simple_map_read(mtd_map *map, unsigned long ofs)
{
	map_word r = {};
	void *a = (char *)map->virt + ofs;
	switch (map->bankwidth) {
	case 1: r.x[0] = readb(a); break;
	case 2: r.x[0] = readw(a); break;
	default: r.x[0] = readl(a); break;
	}
	return r;
}

static void simple_map_write(mtd_map *map, map_word d, unsigned long ofs)
{
	void *a = (char *)map->virt + ofs;
	switch (map->bankwidth) {
	case 1: writeb((u8)d.x[0], a); break;
	case 2: writew((u16)d.x[0], a); break;
	default: writel((u32)d.x[0], a); break;
	}
	smp_mb();
}

static void simple_map_copy_from(mtd_map *map, void *to, unsigned long from, ssize_t len)
{
	if (map->cached)
		memcpy(to, (char *)map->cached + from, len);
	else
		__memcpy_fromio(to, (char *)map->virt + from, (unsigned)len);
}

static void simple_map_copy_to(mtd_map *map, unsigned long to, const void *from, ssize_t len)
{
	__memcpy_toio((char *)map->virt + to, from, (unsigned)len);
}

extern "C" void simple_map_init(mtd_map *map)
{
	// The accessors treat every width other than 1 and 2 as 4, so a width of 8, say, has to be
	// stopped here.
	BUG_ON(map->bankwidth != 1 && map->bankwidth != 2 && map->bankwidth != 4);
	map->read = simple_map_read;
	map->write = simple_map_write;
	map->copy_from = simple_map_copy_from;
	map->copy_to = simple_map_copy_to;
}
EXPORT_SYMBOL(simple_map_init);
