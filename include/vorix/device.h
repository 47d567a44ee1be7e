#pragma once
// Devices as far as the memory Parts use them so far: the owning driver
// and name for messages, DMA masks, the DMA pools made on the device, its
// managed resources and its attribute files. The device core adds the
// rest (kobject, bus, class, power state).
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct device_driver {
	const char *name;
};

struct device {
	device *parent;
	const char *init_name;		/* the device's name */
	device_driver *driver;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	list_head dma_pools;		/* under the DMA pool mutex */
	spinlock_t devres_lock;
	list_head devres_list;
};

struct attribute {
	const char *name;
	void *owner;
	unsigned short mode;
};

struct device_attribute {
	attribute attr;
	ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
	ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
	device_attribute dev_attr_##_name = {{#_name, nullptr, (_mode)}, (_show), (_store)}

typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);

__BEGIN_C
const char *dev_name(const device *dev);
// The bound driver's name, or "" when there is none.
const char *dev_driver_string(const device *dev);
[[nodiscard]] int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);

// Managed resources: released with the device's driver. The data area of
// a zeroed record, or null.
void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name);
void devres_add(device *dev, void *res);
void devres_free(void *res);
// Removes and frees the matching record without releasing it; -ENOENT
// when there is none.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
__END_C

#define devres_alloc(release, size, gfp) __devres_alloc((release), (size), (gfp), #release)
