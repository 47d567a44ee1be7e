// Stand-in until the device core is built: names from the device record,
// attribute files that nothing shows yet, and managed resources kept on
// the device's list (nothing detaches drivers yet to release them).
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/list.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// Keeps each managed resource in one zeroed allocation, a header followed directly by the caller's
// bytes. Callers hold only the address of those bytes, and the header is found again by stepping
// back over it. A new resource belongs to no device until it is added to a device's list, which
// that device's lock guards.
struct devres_node {
	list_head entry;
	dr_release_t release;
	const char *name;
	unsigned long long data[];
};

static devres_node *to_node(void *res)
{
	return (devres_node *)((char *)res - __builtin_offsetof(devres_node, data));
}

extern "C" {
const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : ""; }
const char *dev_driver_string(const device *dev) { return dev->driver ? dev->driver->name : ""; }
int device_create_file(device *, const device_attribute *) { return 0; }
void device_remove_file(device *, const device_attribute *) {}

void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name)
{
	devres_node *dr = (devres_node *)kzalloc(sizeof(devres_node) + size, gfp);
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->entry);
	dr->release = release;
	dr->name = name;
	return dr->data;
}

// Does not unlink the entry, so the resource must not be on a device's list; null is ignored.
void devres_free(void *res)
{
	if (res)
		kfree(to_node(res));
}

void devres_add(device *dev, void *res)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	list_add_tail(&to_node(res)->entry, &dev->devres_list);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	devres_node *dr, *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	list_for_each_entry(dr, &dev->devres_list, entry) {
		// A null match accepts the first entry with this release function. A match callback runs
		// under the spinlock with interrupts off, so it must not sleep.
		if (dr->release == release && (!match || match(dev, dr->data, match_data))) {
			list_del_init(&dr->entry);
			found = dr;
			break;
		}
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (!found)
		return -ENOENT;
	// Already unlinked, so it is freed outside the lock; the release function is not called.
	kfree(found);
	return 0;
}
}
