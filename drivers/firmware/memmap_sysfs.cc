// /sys/firmware/memmap: one directory per firmware memory-map entry,
// named by its index, with the read-only files "start", "end", "type".
#include "asm/page.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/firmware_map.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/slab.h"

// Builds the directories once at late init and answers reads by asking firmware_map_show for the
// entry with the directory's index. A directory holds no copy of the range, just the index.
// Entries added after memmap_init has run get no directory.
struct memmap_dir {
	kobject kobj;
	unsigned int index;
};

// Runs when the last reference is dropped; the kobject is embedded, so this frees the whole
// directory record.
static void release_memmap_dir(kobject *kobj) { kfree(container_of(kobj, memmap_dir, kobj)); }

static attribute start_attr = {.name = "start", .owner = nullptr, .mode = 0444};
static attribute end_attr = {.name = "end", .owner = nullptr, .mode = 0444};
static attribute type_attr = {.name = "type", .owner = nullptr, .mode = 0444};

static attribute *def_attrs[] = {&start_attr, &end_attr, &type_attr, nullptr};

static ssize_t memmap_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	ssize_t n = firmware_map_show(container_of(kobj, memmap_dir, kobj)->index, attr->name, buf, PAGE_SIZE);
	return n < 0 ? -EIO : n;
}

static constinit const sysfs_ops memmap_attr_ops = {
	.show = memmap_attr_show,
};

static constinit kobj_type memmap_ktype = {
	.release = release_memmap_dir,
	.sysfs_ops = &memmap_attr_ops,
	.default_attrs = def_attrs,
};

static int __init memmap_init(void)
{
	kset *memmap_kset = kset_create_and_add("memmap", nullptr, firmware_kobj);
	if (WARN_ON_AT(!memmap_kset, "drivers/firmware/memmap", 152))
		return -ENOMEM;
	char probe[64];
	// Probing "start" finds the end of the list: the first index without an entry returns an
	// error. The text needs at most 19 characters, well within the buffer.
	for (unsigned int i = 0; firmware_map_show(i, "start", probe, sizeof(probe)) >= 0; i++) {
		auto *dir = (memmap_dir *)kzalloc(sizeof(memmap_dir), GFP_KERNEL);
		if (!dir)
			return -ENOMEM;
		dir->index = i;
		dir->kobj.kset = memmap_kset;
		// An entry that cannot be added is left out.
		if (kobject_init_and_add(&dir->kobj, &memmap_ktype, nullptr, "%u", i))
			kobject_put(&dir->kobj);
	}
	return 0;
}
late_initcall(memmap_init);
