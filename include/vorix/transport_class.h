/*
 * Ties device classes to attribute containers by embedding them by value in larger records. The
 * two inline wrappers register and unregister a transport_container through its embedded
 * container, while the set-up to destroy calls take only the device.
 */
#pragma once
// Transport classes: a device class plus set-up, configure and remove
// hooks run at fixed points of the life of the devices it describes
// (drivers/base/transport_class.cc).
#include "vorix/attribute_container.h"
#include "vorix/bug.h"

struct transport_class {
	struct class_ class_;
	int (*setup)(transport_class *tc, device *dev, device *classdev);
	int (*configure)(transport_class *tc, device *dev, device *classdev);
	int (*remove)(transport_class *tc, device *dev, device *classdev);
};

// Class and container share one allocation, so neither can outlive the other.
struct anon_transport_class {
	transport_class tclass;
	attribute_container container;
};

struct transport_container {
	attribute_container ac;
	const attribute_group *statistics;
};

// Despite its name, tc is a device with a parent, not a transport_class, and must not be null.
#define transport_class_to_shost(tc) dev_to_shost((tc)->parent)

__BEGIN_C
[[nodiscard]] int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);
int anon_transport_dummy_function(transport_class *tc, device *dev, device *classdev);
void transport_setup_device(device *dev);
void transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);
__END_C

static inline int transport_container_register(transport_container *tc)
{
	return attribute_container_register(&tc->ac);
}
static inline void transport_container_unregister(transport_container *tc)
{
	// With no return value to carry a refusal, any nonzero result ends in BUG().
	if (unlikely(attribute_container_unregister(&tc->ac)))
		BUG();
}
