// Device classes: /sys/class/<class> (the block class at /sys/block),
// class attributes, the class's device list with its iterators, class
// interfaces and the compatibility directories.
#include "drivers/base/base.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
// Parent set for classes and compatibility directories, filled in by classes_init. That must run
// before either kind is registered, because the pointer is read at registration time.
kset *class_kset;
}

#define to_class_attr(a) container_of(a, class_attribute, attr)

static inline class_private *to_class(kobject *kobj)
{
	// Valid only for a kobject embedded in a class_private's class_subsys. The callbacks that use
	// this are reached through class_ktype, which __class_register sets on exactly such kobjects.
	return container_of(to_kset(kobj), class_private, class_subsys);
}

static ssize_t class_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	class_attribute *class_attr = to_class_attr(attr);
	return class_attr->show ? class_attr->show(to_class(kobj)->class_, buf) : -EIO;
}

static ssize_t class_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	class_attribute *class_attr = to_class_attr(attr);
	return class_attr->store ? class_attr->store(to_class(kobj)->class_, buf, count) : -EIO;
}

// Runs when the last reference to the class directory is dropped. The class's own hook may free
// cls, so cp is fetched first and freed last, and cls is not touched after the hook.
static void class_release(kobject *kobj)
{
	class_private *cp = to_class(kobj);
	class_ *cls = cp->class_;
	if (cls->class_release)
		cls->class_release(cls);
	kfree(cp);
}

static const kobj_ns_type_operations *class_child_ns_type(kobject *kobj)
{
	return to_class(kobj)->class_->ns_type;
}

static constinit const sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

static constinit kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

// The klist calls these as a device joins or leaves the list and as an iterator steps over it, so
// a device cannot be freed while it is listed or being visited.
static void klist_class_dev_get(klist_node *n) { get_device(container_of(n, device, knode_class)); }
static void klist_class_dev_put(klist_node *n) { put_device(container_of(n, device, knode_class)); }

extern "C" {

int class_create_file(class_ *cls, const class_attribute *attr)
{
	return cls ? sysfs_create_file(&cls->p->class_subsys.kobj, &attr->attr) : -EINVAL;
}

void class_remove_file(class_ *cls, const class_attribute *attr)
{
	if (cls)
		sysfs_remove_file(&cls->p->class_subsys.kobj, &attr->attr);
}

} // extern "C"

static void remove_class_attrs(class_ *cls)
{
	if (cls->class_attrs)
		for (int i = 0; cls->class_attrs[i].attr.name; i++)
			class_remove_file(cls, &cls->class_attrs[i]);
}

// The array ends at the entry with a null name. A failure takes back the files already made: if
// entry 2 fails, entries 1 and 0 are removed and the error is returned.
static int add_class_attrs(class_ *cls)
{
	int error = 0;
	if (cls->class_attrs) {
		int i;
		for (i = 0; cls->class_attrs[i].attr.name; i++) {
			error = class_create_file(cls, &cls->class_attrs[i]);
			if (error) {
				while (--i >= 0)
					class_remove_file(cls, &cls->class_attrs[i]);
				break;
			}
		}
	}
	return error;
}

extern "C" {

int __class_register(class_ *cls, void *key)
{
	auto *cp = (class_private *)kzalloc(sizeof(class_private), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->class_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->class_interfaces);
	__mutex_init(&cp->class_mutex, "struct class mutex", key);
	int error = kobject_set_name(&cp->class_subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	// The default is read now, not at use, so devices_init must already have created the char
	// directory. The block class is expected to bring its own value if it wants another directory.
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;
	// The block class lies at the sysfs root, as /sys/block.
	if (cls != &block_class)
		cp->class_subsys.kobj.kset = class_kset;
	cp->class_subsys.kobj.ktype = &class_ktype;
	// Both pointers are set before the kset is registered, since attribute access goes through
	// cp->class_ and class_create_file goes through cls->p.
	cp->class_ = cls;
	cls->p = cp;
	error = kset_register(&cp->class_subsys);
	if (error) {
		// No reference is dropped on this path, so class_release does not run and the name and cp
		// are freed by hand. Clearing cls->p lets the iterating functions recognise the class as
		// uninitialized.
		kfree(cp->class_subsys.kobj.name);
		kfree(cp);
		cls->p = nullptr;
		return error;
	}
	error = add_class_attrs(cls);
	return error;
}

} // extern "C"

extern "C" {

// The files go first, while the directory's kobject is still held. Dropping the last reference
// runs class_release, so a class from __class_create may already be freed on return.
void class_unregister(class_ *cls)
{
	remove_class_attrs(cls);
	kset_unregister(&cls->p->class_subsys);
}

} // extern "C"

static void class_create_release(class_ *cls) { kfree(cls); }

extern "C" {

// Allocates a class that frees itself through class_create_release. Only the name pointer is
// stored, so the string must outlive the class. Failure comes back as an ERR_PTR, never as null.
class_ *__class_create(module *owner, const char *name, void *key)
{
	auto *cls = (class_ *)kzalloc(sizeof(class_), GFP_KERNEL);
	if (!cls)
		return ERR_PTR(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	int retval = __class_register(cls, key);
	if (retval) {
		kfree(cls);
		return ERR_PTR(retval);
	}
	return cls;
}

void class_destroy(class_ *cls)
{
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}

// A non-null start is itself skipped: the walk begins with the device after it. A null type
// accepts every device. Each init needs a matching class_dev_iter_exit, even when the walk stops
// early, to drop the reference on the current device.
void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type)
{
	klist_node *start_knode = start ? &start->knode_class : nullptr;
	klist_iter_init_node(&cls->p->class_devices, &iter->ki, start_knode);
	iter->type = type;
}

device *class_dev_iter_next(class_dev_iter *iter)
{
	for (;;) {
		klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		device *dev = container_of(knode, device, knode_class);
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

// Calls fn on each device after start until one returns nonzero, and passes that value back. An
// empty list gives 0.
int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *, void *))
{
	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		warn_slowpath_fmt("drivers/base/class", 303, "%s called for class '%s' before it was initialized",
				  "class_for_each_device", cls->name);
		return -EINVAL;
	}
	class_dev_iter iter;
	int error = 0;
	class_dev_iter_init(&iter, cls, start, nullptr);
	device *dev;
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	return error;
}

device *class_find_device(class_ *cls, device *start, void *data, int (*match)(device *, void *))
{
	if (!cls)
		return nullptr;
	if (!cls->p) {
		warn_slowpath_fmt("drivers/base/class", 343, "%s called for class '%s' before it was initialized",
				  "class_find_device", cls->name);
		return nullptr;
	}
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	device *dev;
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			// The iterator's own reference ends with class_dev_iter_exit, so the match needs one
			// of its own. The caller must drop it with put_device.
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return dev;
}

int class_interface_register(class_interface *class_intf)
{
	if (!class_intf || !class_intf->class_)
		return -ENODEV;
	class_ *parent = class_intf->class_;
	kobject_get(&parent->p->class_subsys.kobj);
	// device_add lists a device and tells the interfaces under this same mutex. Holding it across
	// the list insertion and the walk means each device is announced to the interface once, either
	// here or there. The add_dev hook must therefore not take class_mutex.
	mutex_lock(&parent->p->class_mutex);
	list_add_tail(&class_intf->node, &parent->p->class_interfaces);
	if (class_intf->add_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		device *dev;
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->add_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->class_mutex);
	return 0;
}

// Mirrors registration: remove_dev is called for each device still in the class, under the mutex,
// and then the class reference taken at registration is dropped.
void class_interface_unregister(class_interface *class_intf)
{
	class_ *parent = class_intf->class_;
	if (!parent)
		return;
	mutex_lock(&parent->p->class_mutex);
	list_del_init(&class_intf->node);
	if (class_intf->remove_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		device *dev;
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->remove_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->class_mutex);
	kobject_put(&parent->p->class_subsys.kobj);
}

char *make_class_name(const char *name, kobject *kobj)
{
	// The 2 covers the colon and the terminating NUL: "net" and "eth0" need 3 + 4 + 2 = 9 bytes
	// for "net:eth0". The caller frees the result.
	size_t size = strlen(name) + strlen(kobject_name(kobj)) + 2;
	char *class_name = (char *)kmalloc(size, GFP_KERNEL);
	if (!class_name)
		return nullptr;
	snprintf(class_name, size, "%s:%s", name, kobject_name(kobj));
	return class_name;
}

} // extern "C"

struct class_compat {
	kobject *kobj;
};

extern "C" {

class_compat *class_compat_register(const char *name)
{
	auto *cls = (class_compat *)kmalloc(sizeof(class_compat), GFP_KERNEL);
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

// Makes both links or neither: if the "device" link fails, the link in the compatibility directory
// is taken back. A null device_link asks for the first link only.
int class_compat_create_link(class_compat *cls, device *dev, device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(class_compat *cls, device *dev, device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

} // extern "C"

int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}
