// Buses and the drivers registered on them: /sys/bus/<bus> with its
// control files, the device and driver lists, driver registration and the
// bind/unbind files.
#include "drivers/base/base.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

extern "C" {
kset *bus_kset;
}

#define to_bus_attr(a) container_of(a, bus_attribute, attr)
#define to_drv_attr(a) container_of(a, driver_attribute, attr)

static inline bus_private *to_bus(kobject *obj) { return container_of(to_kset(obj), bus_private, subsys); }

static ssize_t drv_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	driver_attribute *drv_attr = to_drv_attr(attr);
	return drv_attr->show ? drv_attr->show(to_driver(kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	driver_attribute *drv_attr = to_drv_attr(attr);
	return drv_attr->store ? drv_attr->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

static constinit const sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

static void driver_release(kobject *kobj) { kfree(to_driver(kobj)); }

static constinit kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
};

// A missing bus routine reads and writes as nothing done, not an error.
static ssize_t bus_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	bus_attribute *bus_attr = to_bus_attr(attr);
	return bus_attr->show ? bus_attr->show(to_bus(kobj)->bus, buf) : 0;
}

static ssize_t bus_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	bus_attribute *bus_attr = to_bus_attr(attr);
	return bus_attr->store ? bus_attr->store(to_bus(kobj)->bus, buf, count) : 0;
}

static constinit const sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

static constinit kobj_type bus_ktype = {
	.sysfs_ops = &bus_sysfs_ops,
};

static int bus_uevent_filter(kset *, kobject *kobj) { return get_ktype(kobj) == &bus_ktype; }

static constinit const kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
};

static device *next_device(klist_iter *i)
{
	klist_node *n = klist_next(i);
	return n ? to_device_private_bus(n)->device_ : nullptr;
}

static device_driver *next_driver(klist_iter *i)
{
	klist_node *n = klist_next(i);
	return n ? container_of(n, driver_private, knode_bus)->driver : nullptr;
}

extern "C" {

bus_type *bus_get(bus_type *bus)
{
	if (bus && bus->p) {
		kobject_get(&bus->p->subsys.kobj);
		return bus;
	}
	return nullptr;
}

void bus_put(bus_type *bus)
{
	if (bus && bus->p)
		kobject_put(&bus->p->subsys.kobj);
}

int bus_create_file(bus_type *bus, bus_attribute *attr)
{
	if (!bus_get(bus))
		return -EINVAL;
	int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
	bus_put(bus);
	return error;
}

void bus_remove_file(bus_type *bus, bus_attribute *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *, void *))
{
	if (!bus || !bus->p)
		return -EINVAL;
	klist_iter i;
	int error = 0;
	klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
	device *dev;
	while ((dev = next_device(&i)) && !error)
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	klist_iter i;
	klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
	device *dev;
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

} // extern "C"

// A trailing newline of the written name is not part of it.
static int match_name(device *dev, void *data)
{
	const char *name = (const char *)data;
	size_t len = strlen(name);
	if (len && name[len - 1] == '\n')
		len--;
	return strlen(dev_name(dev)) == len && !strncmp(dev_name(dev), name, len);
}

extern "C" {

device *bus_find_device_by_name(bus_type *bus, device *start, const char *name)
{
	return bus_find_device(bus, start, (void *)name, match_name);
}

int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *, void *))
{
	if (!bus || !bus->p)
		return -EINVAL;
	klist_iter i;
	int error = 0;
	klist_iter_init_node(&bus->p->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
	device_driver *drv;
	while ((drv = next_driver(&i)) && !error)
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

} // extern "C"

static int device_add_attrs(bus_type *bus, device *dev)
{
	int error = 0;
	if (!bus->dev_attrs)
		return 0;
	int i;
	for (i = 0; bus->dev_attrs[i].attr.name; i++) {
		error = device_create_file(dev, &bus->dev_attrs[i]);
		if (error) {
			while (--i >= 0)
				device_remove_file(dev, &bus->dev_attrs[i]);
			break;
		}
	}
	return error;
}

static void device_remove_attrs(bus_type *bus, device *dev)
{
	if (bus->dev_attrs)
		for (int i = 0; bus->dev_attrs[i].attr.name; i++)
			device_remove_file(dev, &bus->dev_attrs[i]);
}

int bus_add_device(device *dev)
{
	bus_type *bus = bus_get(dev->bus);
	if (!bus)
		return 0;
	int error = device_add_attrs(bus, dev);
	if (error)
		goto out_put;
	error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_id;
	error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "bus");
	if (error)
		goto out_deprecated;
	klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
	return 0;
out_deprecated:
	sysfs_remove_link(&dev->kobj, "subsystem");
out_subsys:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_id:
	device_remove_attrs(bus, dev);
out_put:
	bus_put(dev->bus);
	return error;
}

void bus_probe_device(device *dev)
{
	bus_type *bus = dev->bus;
	if (bus && bus->p->drivers_autoprobe) {
		int ret = device_attach(dev);
		WARN_ON_AT(ret < 0, "drivers/base/bus", 502);
	}
}

void bus_remove_device(device *dev)
{
	if (!dev->bus)
		return;
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->kobj, "bus");
	sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
	device_remove_attrs(dev->bus, dev);
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);
	device_release_driver(dev);
	bus_put(dev->bus);
}

// ---- Bus and driver control files ----

static ssize_t driver_unbind(device_driver *drv, const char *buf, size_t count)
{
	bus_type *bus = bus_get(drv->bus);
	int err = -ENODEV;
	device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && dev->driver == drv) {
		device_parent_guard g(dev);
		device_release_driver(dev);
		err = (int)count;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}
static driver_attribute driver_attr_unbind = __ATTR(unbind, 0200, nullptr, driver_unbind);

static inline int driver_match_device(device_driver *drv, device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

static ssize_t driver_bind(device_driver *drv, const char *buf, size_t count)
{
	bus_type *bus = bus_get(drv->bus);
	int err = -ENODEV;
	device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && dev->driver == nullptr && driver_match_device(drv, dev)) {
		{
			device_parent_guard g(dev);
			mutex_guard m(&dev->mutex);
			err = driver_probe_device(drv, dev);
		}
		if (err > 0)
			err = (int)count;
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}
static driver_attribute driver_attr_bind = __ATTR(bind, 0200, nullptr, driver_bind);

static ssize_t show_drivers_autoprobe(bus_type *bus, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t store_drivers_autoprobe(bus_type *bus, const char *buf, size_t count)
{
	bus->p->drivers_autoprobe = buf[0] != '0';
	return (ssize_t)count;
}

static ssize_t store_drivers_probe(bus_type *bus, const char *buf, size_t count)
{
	device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	ssize_t ret = (ssize_t)count;
	if (!dev->driver) {
		device_parent_guard g(dev);
		if (device_attach(dev) < 0)
			ret = -EINVAL;
	}
	put_device(dev);
	return ret;
}

static bus_attribute bus_attr_drivers_probe = __ATTR(drivers_probe, 0200, nullptr, store_drivers_probe);
static bus_attribute bus_attr_drivers_autoprobe =
	__ATTR(drivers_autoprobe, 0644, show_drivers_autoprobe, store_drivers_autoprobe);

static ssize_t driver_uevent_store(device_driver *drv, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		(void)kobject_uevent(&drv->p->kobj, action);
	return (ssize_t)count;
}
static driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, driver_uevent_store);

static ssize_t bus_uevent_store(bus_type *bus, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		(void)kobject_uevent(&bus->p->subsys.kobj, action);
	return (ssize_t)count;
}
static bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);

static int driver_add_attrs(bus_type *bus, device_driver *drv)
{
	int error = 0;
	if (bus->drv_attrs) {
		int i;
		for (i = 0; bus->drv_attrs[i].attr.name; i++) {
			error = driver_create_file(drv, &bus->drv_attrs[i]);
			if (error) {
				while (--i >= 0)
					driver_remove_file(drv, &bus->drv_attrs[i]);
				break;
			}
		}
	}
	return error;
}

static void driver_remove_attrs(bus_type *bus, device_driver *drv)
{
	if (bus->drv_attrs)
		for (int i = 0; bus->drv_attrs[i].attr.name; i++)
			driver_remove_file(drv, &bus->drv_attrs[i]);
}

static int add_bind_files(device_driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);
	if (ret == 0) {
		ret = driver_create_file(drv, &driver_attr_bind);
		if (ret)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	return ret;
}

static void remove_bind_files(device_driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

int bus_add_driver(device_driver *drv)
{
	bus_type *bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;
	int error;
	auto *priv = (driver_private *)kzalloc(sizeof(driver_private), GFP_KERNEL);
	if (!priv) {
		error = -ENOMEM;
		goto out_put_bus;
	}
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = bus->p->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_unregister;
	if (drv->bus->p->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_unregister;
	}
	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	module_add_driver(drv->owner, drv);

	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	error = driver_add_attrs(bus, drv);
	if (error)
		printk(KERN_ERR "%s: driver_add_attrs(%s) failed\n", "bus_add_driver", drv->name);
	if (!drv->suppress_bind_attrs) {
		error = add_bind_files(drv);
		if (error)
			printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	}
	(void)kobject_uevent(&priv->kobj, KOBJ_ADD);
	return 0;
out_unregister:
	kobject_put(&priv->kobj);
	drv->p = nullptr;
out_put_bus:
	bus_put(bus);
	return error;
}

void bus_remove_driver(device_driver *drv)
{
	if (!drv->bus)
		return;
	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	driver_remove_attrs(drv->bus, drv);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	driver_detach(drv);
	module_remove_driver(drv);
	bus_type *bus = drv->bus;
	// The record goes with its kobject; a second unregister must find none.
	driver_private *priv = drv->p;
	drv->p = nullptr;
	kobject_put(&priv->kobj);
	bus_put(bus);
}

// "bus:driver", the driver's name in its module's drivers directory.
static char *make_driver_name(device_driver *drv)
{
	size_t len = strlen(drv->bus->name) + strlen(drv->name) + 2;
	auto *name = (char *)kmalloc(len, GFP_KERNEL);
	if (name)
		snprintf(name, len, "%s:%s", drv->bus->name, drv->name);
	return name;
}

// The module directory a driver links to: its owner's, or for built-in
// code the directory named by mod_name, remembered for the removal.
static module_kobject *driver_module_kobject(module *mod, device_driver *drv, bool remember)
{
	if (mod)
		return &mod->mkobj;
	if (!remember)
		return drv->p->module_kobj ? container_of(drv->p->module_kobj, module_kobject, kobj) : nullptr;
	if (!drv->mod_name || !module_kset)
		return nullptr;
	kobject *kobj = kset_find_obj(module_kset, drv->mod_name);
	if (!kobj)
		return nullptr;
	// Built-in module directories are never removed.
	kobject_put(kobj);
	drv->p->module_kobj = kobj;
	return container_of(kobj, module_kobject, kobj);
}

// Link errors are ignored: the driver works without its module links.
void module_add_driver(module *mod, device_driver *drv)
{
	if (!drv)
		return;
	module_kobject *mk = driver_module_kobject(mod, drv, true);
	if (!mk)
		return;
	(void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
	char *name = make_driver_name(drv);
	if (!name)
		return;
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
	if (mk->drivers_dir)
		(void)sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
	kfree(name);
}

void module_remove_driver(device_driver *drv)
{
	if (!drv)
		return;
	sysfs_remove_link(&drv->p->kobj, "module");
	module_kobject *mk = driver_module_kobject(drv->owner, drv, false);
	if (!mk || !mk->drivers_dir)
		return;
	if (char *name = make_driver_name(drv)) {
		sysfs_remove_link(mk->drivers_dir, name);
		kfree(name);
	}
}

static int bus_rescan_devices_helper(device *dev, void *)
{
	int ret = 0;
	if (!dev->driver) {
		device_parent_guard g(dev);
		ret = device_attach(dev);
	}
	return ret < 0 ? ret : 0;
}

static void klist_devices_get(klist_node *n) { get_device(to_device_private_bus(n)->device_); }
static void klist_devices_put(klist_node *n) { put_device(to_device_private_bus(n)->device_); }

extern "C" {

int bus_rescan_devices(bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

int device_reprobe(device *dev)
{
	if (dev->driver) {
		device_parent_guard g(dev);
		device_release_driver(dev);
	}
	return bus_rescan_devices_helper(dev, nullptr);
}

int bus_register_notifier(bus_type *bus, notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type *bus, notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

kset *bus_get_kset(bus_type *bus) { return &bus->p->subsys; }

klist *bus_get_device_klist(bus_type *bus) { return &bus->p->klist_devices; }

int bus_register(bus_type *bus)
{
	auto *priv = (bus_private *)kzalloc(sizeof(bus_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	bus->p = priv;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

	int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval)
		goto out;
	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;
	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;
	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;
	priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);
	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval) {
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto bus_probe_files_fail;
	}
	if (bus->bus_attrs) {
		int i;
		for (i = 0; bus->bus_attrs[i].attr.name; i++) {
			retval = bus_create_file(bus, &bus->bus_attrs[i]);
			if (retval)
				break;
		}
		if (retval) {
			while (--i >= 0)
				bus_remove_file(bus, &bus->bus_attrs[i]);
			bus_remove_file(bus, &bus_attr_drivers_autoprobe);
			bus_remove_file(bus, &bus_attr_drivers_probe);
			goto bus_probe_files_fail;
		}
	}
	return 0;
bus_probe_files_fail:
	kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
	kset_unregister(bus->p->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	kset_unregister(&bus->p->subsys);
out:
	kfree(bus->p);
	bus->p = nullptr;
	return retval;
}

void bus_unregister(bus_type *bus)
{
	if (bus->bus_attrs)
		for (int i = 0; bus->bus_attrs[i].attr.name; i++)
			bus_remove_file(bus, &bus->bus_attrs[i]);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	kset_unregister(bus->p->drivers_kset);
	kset_unregister(bus->p->devices_kset);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(&bus->p->subsys);
	kfree(bus->p);
	bus->p = nullptr;
}

} // extern "C"

static device_private *knode_private(klist_node *n) { return to_device_private_bus(n); }

extern "C" int bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b))
{
	LIST_HEAD(sorted);
	klist *devices = &bus->p->klist_devices;
	spin_lock(&devices->k_lock);
	while (!list_empty(&devices->k_list)) {
		klist_node *n = list_entry(devices->k_list.next, klist_node, n_node);
		list_del(&n->n_node);
		device *a = knode_private(n)->device_;
		list_head *pos = &sorted;
		klist_node *b;
		list_for_each_entry(b, &sorted, n_node) {
			if (compare(a, knode_private(b)->device_) <= 0) {
				pos = &b->n_node;
				break;
			}
		}
		list_add_tail(&n->n_node, pos);
	}
	list_splice(&sorted, &devices->k_list);
	spin_unlock(&devices->k_lock);
	return 0;
}

// ---- Driver registration ----

extern "C" {

device_driver *get_driver(device_driver *drv)
{
	if (drv && drv->p) {
		kobject_get(&drv->p->kobj);
		return drv;
	}
	return nullptr;
}

void put_driver(device_driver *drv)
{
	if (drv && drv->p)
		kobject_put(&drv->p->kobj);
}

int driver_create_file(device_driver *drv, const driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(device_driver *drv, const driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_kobj(device_driver *drv, kobject *kobj, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!name)
		return -ENOMEM;
	int ret = kobject_add(kobj, &drv->p->kobj, "%s", name);
	kfree(name);
	return ret;
}

device_driver *driver_find(const char *name, bus_type *bus)
{
	kobject *k = kset_find_obj(bus->p->drivers_kset, name);
	return k ? to_driver(k)->driver : nullptr;
}

} // extern "C"

static int driver_add_groups(device_driver *drv, const attribute_group **groups)
{
	int error = 0;
	if (groups) {
		int i;
		for (i = 0; groups[i]; i++) {
			error = sysfs_create_group(&drv->p->kobj, groups[i]);
			if (error) {
				while (--i >= 0)
					sysfs_remove_group(&drv->p->kobj, groups[i]);
				break;
			}
		}
	}
	return error;
}

static void driver_remove_groups(device_driver *drv, const attribute_group **groups)
{
	if (groups)
		for (int i = 0; groups[i]; i++)
			sysfs_remove_group(&drv->p->kobj, groups[i]);
}

extern "C" {

int driver_register(device_driver *drv)
{
	BUG_ON(!drv->bus->p);
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	device_driver *other = driver_find(drv->name, drv->bus);
	if (other) {
		put_driver(other);
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	int ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret)
		bus_remove_driver(drv);
	return ret;
}

void driver_unregister(device_driver *drv)
{
	if (!drv || !drv->p) {
		warn_slowpath_fmt("drivers/base/driver", 253, "Unexpected driver unregister!\n");
		return;
	}
	driver_remove_groups(drv, drv->groups);
	bus_remove_driver(drv);
}

} // extern "C"

int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	return bus_kset ? 0 : -ENOMEM;
}
