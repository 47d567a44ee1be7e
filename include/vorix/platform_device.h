/*
 * Extends the generic device and device_driver by embedding each in a platform type that adds
 * resources, identifiers and callbacks taking a platform_device. Generic code handles only the
 * embedded member, and the two inline converters lead from it back to the enclosing object. Early
 * drivers are kept apart: their record points to a platform_driver and has a list link of its own.
 */
#pragma once
// Platform devices (drivers/base/platform.cc): devices no discoverable bus
// enumerates, matched to drivers by name or by an id table.
#include "vorix/device.h"
#include "vorix/ioport.h"

// Includes the terminating NUL, so a name initialised from a string literal can have at most 19
// characters.
#define PLATFORM_NAME_SIZE 20

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

// The generic device is stored inside, not pointed to, so this object must stay allocated for as
// long as anything still uses dev.
struct platform_device {
	const char *name;
	int id;			/* -1: the only instance */
	device dev;
	u32 num_resources;
	struct resource *resource;
	const platform_device_id *id_entry;
};

// Valid only for a device that really is the dev member of a platform_device. A null argument does
// not come out as null, because dev is not the first member.
static inline platform_device *to_platform_device(device *dev) { return container_of(dev, platform_device, dev); }

struct platform_driver {
	int (*probe)(platform_device *pdev);
	int (*remove)(platform_device *pdev);
	void (*shutdown)(platform_device *pdev);
	int (*suspend)(platform_device *pdev, int state);
	int (*resume)(platform_device *pdev);
	device_driver driver;
	const platform_device_id *id_table;
};

// The same rule holds here: drv must be the driver member of a platform_driver.
static inline platform_driver *to_platform_driver(device_driver *drv)
{
	return container_of(drv, platform_driver, driver);
}

struct early_platform_driver {
	const char *class_str;
	platform_driver *pdrv;
	list_head list;
	int requested_id;
};

// Both lie below -1, which already means the only instance as a device id, so neither can be
// mistaken for it or for a numbered instance.
#define EARLY_PLATFORM_ID_UNSET -2
#define EARLY_PLATFORM_ID_ERROR -3

__BEGIN_C
extern device platform_bus;
extern bus_type platform_bus_type;

platform_device *platform_device_alloc(const char *name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
[[nodiscard]] int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add(platform_device *pdev);
[[nodiscard]] int platform_device_register(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_put(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
platform_device *platform_device_register_simple(const char *name, int id, const resource *res, unsigned int num);
platform_device *platform_device_register_data(device *parent, const char *name, int id, const void *data,
					       size_t size);
[[nodiscard]] int platform_add_devices(platform_device **devs, int num);
resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num);
resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name);
[[nodiscard]] int platform_get_irq(platform_device *dev, unsigned int num);
[[nodiscard]] int platform_get_irq_byname(platform_device *dev, const char *name);
u64 dma_get_required_mask(device *dev);

[[nodiscard]] int platform_driver_register(platform_driver *drv);
void platform_driver_unregister(platform_driver *drv);
[[nodiscard]] int platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *));

void early_platform_add_devices(platform_device **devs, int num);
int early_platform_driver_register(early_platform_driver *epdrv, char *buf);
void early_platform_driver_register_all(char *class_str);
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);
__END_C
