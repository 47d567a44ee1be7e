// The platform bus: devices declared by board and architecture code,
// matched by name or id table, their resources claimed when they are
// added; probe-once drivers; early platform devices.
#include "vorix/platform_device.h"
#include "drivers/base/base.h"
#include "vorix/bootmem.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
device platform_bus = {
	.init_name = "platform",
};
}

struct platform_object {
	platform_device pdev;
	char name[1];
};

static void platform_device_release(device *dev)
{
	platform_object *pa = container_of(dev, platform_object, pdev.dev);
	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.resource);
	kfree(pa);
}

extern "C" {

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		resource *r = &dev->resource[i];
		if (type == (r->flags & IORESOURCE_TYPE_BITS & 0x0f00) && num-- == 0)
			return r;
	}
	return nullptr;
}

int platform_get_irq(platform_device *dev, unsigned int num)
{
	resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	return r ? (int)r->start : -ENXIO;
}

resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		resource *r = &dev->resource[i];
		if (type == (r->flags & 0x0f00) && r->name && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

int platform_get_irq_byname(platform_device *dev, const char *name)
{
	resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	return r ? (int)r->start : -ENXIO;
}

int platform_add_devices(platform_device **devs, int num)
{
	int ret = 0;
	for (int i = 0; i < num; i++) {
		ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			break;
		}
	}
	return ret;
}

platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name);
	auto *pa = (platform_object *)kzalloc(sizeof(platform_object) + len, GFP_KERNEL);
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}

void platform_device_put(platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num)
{
	auto *r = (resource *)kmalloc(sizeof(resource) * num, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	memcpy(r, res, sizeof(resource) * num);
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size)
{
	void *d = kmalloc(size, GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	memcpy(d, data, size);
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

int platform_device_add(platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	int ret;
	if (pdev->id != -1)
		ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
	else
		ret = dev_set_name(&pdev->dev, "%s", pdev->name);
	if (ret)
		return ret;

	u32 i;
	for (i = 0; i < pdev->num_resources; i++) {
		resource *p, *r = &pdev->resource[i];
		if (r->name == nullptr)
			r->name = dev_name(&pdev->dev);
		p = r->parent;
		if (!p) {
			if ((r->flags & 0x0f00) == IORESOURCE_MEM)
				p = &iomem_resource;
			else if ((r->flags & 0x0f00) == IORESOURCE_IO)
				p = &ioport_resource;
		}
		if (p && insert_resource(p, r)) {
			printk(KERN_ERR "%s: failed to claim resource %d\n", dev_name(&pdev->dev), (int)i);
			ret = -EBUSY;
			goto failed;
		}
	}
	ret = device_add(&pdev->dev);
	if (ret == 0)
		return ret;
failed:
	while (i-- > 0) {
		resource *r = &pdev->resource[i];
		unsigned long type = r->flags & 0x0f00;
		if (type == IORESOURCE_MEM || type == IORESOURCE_IO)
			(void)release_resource(r);
	}
	return ret;
}

void platform_device_del(platform_device *pdev)
{
	if (!pdev)
		return;
	device_del(&pdev->dev);
	for (u32 i = 0; i < pdev->num_resources; i++) {
		resource *r = &pdev->resource[i];
		unsigned long type = r->flags & 0x0f00;
		if (type == IORESOURCE_MEM || type == IORESOURCE_IO)
			(void)release_resource(r);
	}
}

int platform_device_register(platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}

void platform_device_unregister(platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

platform_device *platform_device_register_simple(const char *name, int id, const resource *res, unsigned int num)
{
	platform_device *pdev = platform_device_alloc(name, id);
	int retval = -ENOMEM;
	if (!pdev)
		goto error;
	if (num) {
		retval = platform_device_add_resources(pdev, res, num);
		if (retval)
			goto error;
	}
	retval = platform_device_add(pdev);
	if (retval)
		goto error;
	return pdev;
error:
	platform_device_put(pdev);
	return ERR_PTR(retval);
}

platform_device *platform_device_register_data(device *parent, const char *name, int id, const void *data,
					       size_t size)
{
	platform_device *pdev = platform_device_alloc(name, id);
	int retval = -ENOMEM;
	if (!pdev)
		goto error;
	pdev->dev.parent = parent;
	if (size) {
		retval = platform_device_add_data(pdev, data, size);
		if (retval)
			goto error;
	}
	retval = platform_device_add(pdev);
	if (retval)
		goto error;
	return pdev;
error:
	platform_device_put(pdev);
	return ERR_PTR(retval);
}

} // extern "C"

static int platform_drv_probe(device *_dev)
{
	platform_driver *drv = to_platform_driver(_dev->driver);
	return drv->probe(to_platform_device(_dev));
}

static int platform_drv_probe_fail(device *) { return -ENXIO; }

static int platform_drv_remove(device *_dev)
{
	platform_driver *drv = to_platform_driver(_dev->driver);
	return drv->remove(to_platform_device(_dev));
}

static void platform_drv_shutdown(device *_dev)
{
	platform_driver *drv = to_platform_driver(_dev->driver);
	drv->shutdown(to_platform_device(_dev));
}

extern "C" {

int platform_driver_register(platform_driver *drv)
{
	drv->driver.bus = &platform_bus_type;
	if (drv->probe)
		drv->driver.probe = platform_drv_probe;
	if (drv->remove)
		drv->driver.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv) { driver_unregister(&drv->driver); }

int platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *))
{
	// Its devices cannot appear later: no bind files, and no probe after
	// this one pass.
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	int code, retval = code = platform_driver_register(drv);

	spin_lock(&platform_bus_type.p->klist_drivers.k_lock);
	drv->probe = nullptr;
	if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
		retval = -ENODEV;
	drv->driver.probe = platform_drv_probe_fail;
	spin_unlock(&platform_bus_type.p->klist_drivers.k_lock);

	if (code != retval)
		platform_driver_unregister(drv);
	return retval;
}

} // extern "C"

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
	platform_device *pdev = to_platform_device(dev);
	int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", pdev->name);
	return (len >= (int)PAGE_SIZE) ? (PAGE_SIZE - 1) : len;
}

static device_attribute platform_dev_attrs[] = {
	__ATTR_RO(modalias),
	__ATTR_NULL,
};

static int platform_uevent(device *dev, kobj_uevent_env *env)
{
	platform_device *pdev = to_platform_device(dev);
	(void)add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->id_entry ? pdev->id_entry->name : pdev->name);
	return 0;
}

static const platform_device_id *platform_match_id(const platform_device_id *id, platform_device *pdev)
{
	while (id->name[0]) {
		if (strcmp(pdev->name, id->name) == 0) {
			pdev->id_entry = id;
			return id;
		}
		id++;
	}
	return nullptr;
}

static int platform_match(device *dev, device_driver *drv)
{
	platform_device *pdev = to_platform_device(dev);
	platform_driver *pdrv = to_platform_driver(drv);
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;
	return strcmp(pdev->name, drv->name) == 0;
}

static constinit const dev_pm_ops platform_dev_pm_ops = {};

extern "C" {
bus_type platform_bus_type = {
	.name = "platform",
	.dev_attrs = platform_dev_attrs,
	.match = platform_match,
	.uevent = platform_uevent,
	.pm = &platform_dev_pm_ops,
};

u64 dma_get_required_mask(device *)
{
	u32 low_totalram = (u32)((max_pfn - 1) << PAGE_SHIFT);
	u32 high_totalram = (u32)((max_pfn - 1) >> (32 - PAGE_SHIFT));
	u64 mask;
	if (!high_totalram) {
		int bits = low_totalram ? 32 - __builtin_clz(low_totalram) : 0;
		mask = (1ULL << bits) - 1;
	} else {
		int bits = 32 - __builtin_clz(high_totalram);
		mask = (((u64)1 << bits) - 1) << 32;
		mask += 0xffffffff;
	}
	return mask;
}
}

// ---- Early platform devices (architecture start-up only) ----

static LIST_HEAD(early_platform_driver_list);
static LIST_HEAD(early_platform_device_list);

extern "C" {

int early_platform_driver_register(early_platform_driver *epdrv, char *buf)
{
	if (!epdrv->list.next) {
		INIT_LIST_HEAD(&epdrv->list);
		list_add_tail(&epdrv->list, &early_platform_driver_list);
	}
	size_t n = strlen(epdrv->pdrv->driver.name);
	if (buf && !strncmp(buf, epdrv->pdrv->driver.name, n)) {
		// The last one named on the command line is probed first.
		list_move(&epdrv->list, &early_platform_driver_list);
		if (buf[n] == '\0')
			epdrv->requested_id = -1;
		else if (buf[n] == '.') {
			char *end;
			long v = simple_strtol(&buf[n + 1], &end, 10);
			if (end == &buf[n + 1] || *end)
				epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
			else
				epdrv->requested_id = (int)v;
		} else {
			epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
		}
	}
	return 0;
}

void early_platform_add_devices(platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		device *dev = &devs[i]->dev;
		if (device_devres_unset(dev)) {
			INIT_LIST_HEAD(&dev->devres_list);
			list_add_tail(&dev->devres_list, &early_platform_device_list);
		}
	}
}

void __init early_platform_driver_register_all(char *class_str)
{
	// The class's option handler registers its drivers; running it on
	// the bare class name registers each one at least once, also when
	// the option is absent from the command line.
	parse_early_options(class_str);
}

} // extern "C"

static platform_device *early_platform_match(early_platform_driver *epdrv, int id)
{
	platform_device *pd;
	list_for_each_entry(pd, &early_platform_device_list, dev.devres_list)
		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
			return pd;
	return nullptr;
}

static int early_platform_left(early_platform_driver *epdrv, int id)
{
	platform_device *pd;
	list_for_each_entry(pd, &early_platform_device_list, dev.devres_list)
		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
			return 1;
	return 0;
}

static int early_platform_driver_probe_id(char *class_str, int id, int nr_probe)
{
	early_platform_driver *epdrv;
	int n = 0, left = 0;
	list_for_each_entry(epdrv, &early_platform_driver_list, list) {
		if (strcmp(class_str, epdrv->class_str))
			continue;
		int match_id;
		if (id == -2) {
			match_id = epdrv->requested_id;
			left = 1;
		} else {
			match_id = id;
			left += early_platform_left(epdrv, id);
			if (epdrv->requested_id == id)
				match_id = EARLY_PLATFORM_ID_UNSET;
		}
		platform_device *match = nullptr;
		switch (match_id) {
		case EARLY_PLATFORM_ID_ERROR:
			printk(KERN_WARNING "%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
			break;
		case EARLY_PLATFORM_ID_UNSET:
			break;
		default:
			match = early_platform_match(epdrv, match_id);
		}
		if (match) {
			if (epdrv->pdrv->probe(match))
				printk(KERN_WARNING "%s: unable to probe %s early.\n", class_str, match->name);
			else
				n++;
		}
		if (n >= nr_probe)
			break;
	}
	return left ? n : -ENODEV;
}

extern "C" {

int early_platform_driver_probe(char *class_str, int nr_probe, int user_only)
{
	int n = 0;
	for (int i = -2; n < nr_probe; i++) {
		int k = early_platform_driver_probe_id(class_str, i, nr_probe - n);
		if (k < 0)
			break;
		n += k;
		if (user_only)
			break;
	}
	return n;
}

void early_platform_cleanup(void)
{
	platform_device *pd, *pd2;
	list_for_each_entry_safe(pd, pd2, &early_platform_device_list, dev.devres_list) {
		list_del(&pd->dev.devres_list);
		memset(&pd->dev.devres_list, 0, sizeof(pd->dev.devres_list));
	}
}

} // extern "C"

int __init platform_bus_init(void)
{
	early_platform_cleanup();
	int error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}
