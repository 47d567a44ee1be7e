/*
 * Links two records: an attribute_container sits on a shared list and holds a klist of
 * internal_container records, each embedding one class device. The add, remove and device trigger
 * calls take a callback that receives the container, the device and the class device; the callback
 * of attribute_container_trigger gets no class device.
 */
#pragma once
// Attribute containers: a companion class device, with extra attributes,
// for every device a container matches (drivers/base/attribute_container.cc).
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/klist.h"
#include "vorix/list.h"
#include "vorix/sysfs.h"

#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

struct attribute_container {
	list_head node;		/* in attribute_container_list */
	klist containers;	/* internal_container records */
	struct class_ *class_;
	const attribute_group *grp;
	device_attribute **attrs;	/* null-terminated; never with grp */
	int (*match)(attribute_container *cont, device *dev);
	unsigned long flags;
};

static inline int attribute_container_no_classdevs(const attribute_container *atc)
{
	return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}
static inline void attribute_container_set_no_classdevs(attribute_container *atc)
{
	// A plain read-modify-write without a lock, so callers must not change flags from two places
	// at once.
	atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

struct internal_container {
	klist_node node;
	attribute_container *cont;
	// Embedded, not pointed to, so the record's memory has to outlive every use of this device.
	device classdev;
};

typedef void (*attribute_container_fn)(attribute_container *cont, device *dev, device *classdev);
typedef int (*attribute_container_add_fn)(attribute_container *cont, device *dev, device *classdev);

__BEGIN_C
int attribute_container_register(attribute_container *cont);
// Check the result before freeing cont: its list node and klist are embedded in it, so the memory
// must stay valid while it is still registered.
[[nodiscard]] int attribute_container_unregister(attribute_container *cont);
void attribute_container_add_device(device *dev, attribute_container_add_fn fn);
void attribute_container_remove_device(device *dev, attribute_container_fn fn);
void attribute_container_device_trigger(device *dev, attribute_container_add_fn fn);
void attribute_container_trigger(device *dev, int (*fn)(attribute_container *cont, device *dev));
[[nodiscard]] int attribute_container_add_attrs(device *classdev);
void attribute_container_remove_attrs(device *classdev);
[[nodiscard]] int attribute_container_add_class_device(device *classdev);
int attribute_container_add_class_device_adapter(attribute_container *cont, device *dev, device *classdev);
void attribute_container_class_device_del(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);
attribute_container *attribute_container_classdev_to_container(device *classdev);
__END_C
