// The device core: device life cycle, the standard files of every device,
// uevent variables, class placement with the compatibility links, the
// device-number links under /sys/dev, simple class devices and root
// devices, renames, moves and shutdown.
#include "drivers/base/base.h"
#include "asm/stacktrace.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/async.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
kset *devices_kset;
// Parent of the char and block directories, which hold links named by device number. All three are
// created in devices_init.
kobject *dev_kobj;
kobject *sysfs_dev_char_kobj;
kobject *sysfs_dev_block_kobj;
int (*platform_notify)(device *dev);
int (*platform_notify_remove)(device *dev);
}

#define to_dev_attr(a) container_of(a, device_attribute, attr)

static ssize_t dev_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	device_attribute *dev_attr = to_dev_attr(attr);
	device *dev = kobj_to_dev(kobj);
	ssize_t ret = -EIO;
	if (dev_attr->show)
		ret = dev_attr->show(dev, dev_attr, buf);
	// A show method gets one page, so a count of PAGE_SIZE or more means it may have overrun the
	// buffer. The method is named in the log, but the count is still returned unchanged.
	if (ret >= (ssize_t)PAGE_SIZE) {
		char sym[KSYM_SYMBOL_LEN];
		sprint_symbol(sym, (unsigned long)dev_attr->show);
		printk("dev_attr_show: %s returned bad count\n", sym);
	}
	return ret;
}

static ssize_t dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	device_attribute *dev_attr = to_dev_attr(attr);
	return dev_attr->store ? dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count) : -EIO;
}

static constinit const sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

static void device_release(kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	// The release hook may free the structure that holds dev, so p is read beforehand. It is null
	// if device_add failed, which kfree accepts.
	device_private *p = dev->p;
	// The first hook found wins: the device's own, then its type's, then its class's. Only one
	// runs, so a device's own hook must also do whatever the type or class hook would have done.
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		warn_slowpath_fmt("drivers/base/core", 144,
				  KERN_ERR "Device '%s' does not have a release() function, it is broken and must be "
					   "fixed.\n",
				  dev_name(dev));
	kfree(p);
}

static const void *device_namespace(kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	// A class that sets ns_type must also set namespace_, which is called without a check.
	if (dev->class_ && dev->class_->ns_type)
		return dev->class_->namespace_(dev);
	return nullptr;
}

static constinit kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.namespace_ = device_namespace,
};

static int dev_uevent_filter(kset *, kobject *kobj)
{
	// The ktype test comes before the cast, because a kobject of another ktype is not embedded in
	// a device. Devices with neither bus nor class, such as root devices, send no events.
	if (get_ktype(kobj) == &device_ktype) {
		device *dev = kobj_to_dev(kobj);
		if (dev->bus || dev->class_)
			return 1;
	}
	return 0;
}

static const char *dev_uevent_name(kset *, kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

static int dev_uevent(kset *, kobject *kobj, kobj_uevent_env *env)
{
	device *dev = kobj_to_dev(kobj);
	int retval = 0;

	// A major number of 0 means the device has no device number, so no node variables are sent.
	if (MAJOR(dev->devt)) {
		const char *tmp;
		umode_t mode = 0;
		(void)add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		(void)add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		// tmp is set only when the name was allocated, so freeing it is right in both cases. A
		// mode still 0 means that no devnode hook chose one, and DEVMODE is left out.
		const char *name = device_get_devnode(dev, &mode, &tmp);
		if (name) {
			(void)add_uevent_var(env, "DEVNAME=%s", name);
			kfree(tmp);
			if (mode)
				(void)add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
		}
	}
	if (dev->type && dev->type->name)
		(void)add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		(void)add_uevent_var(env, "DRIVER=%s", dev->driver->name);

	// Class devices also name the nearest device on a bus above them.
	if (dev->class_) {
		// The search starts at the parent, not at the device. For a network interface two levels
		// below a PCI device, it passes the level without a bus and reports PHYSDEVBUS=pci.
		device *parent = dev->parent;
		while (parent && !parent->bus)
			parent = parent->parent;
		if (parent && parent->bus) {
			char *path = kobject_get_path(&parent->kobj, GFP_KERNEL);
			if (path) {
				(void)add_uevent_var(env, "PHYSDEVPATH=%s", path);
				kfree(path);
			}
			(void)add_uevent_var(env, "PHYSDEVBUS=%s", parent->bus->name);
			if (parent->driver)
				(void)add_uevent_var(env, "PHYSDEVDRIVER=%s", parent->driver->name);
		}
	} else if (dev->bus) {
		(void)add_uevent_var(env, "PHYSDEVBUS=%s", dev->bus->name);
		if (dev->driver)
			(void)add_uevent_var(env, "PHYSDEVDRIVER=%s", dev->driver->name);
	}

	// The bus, class and type hooks run in that order and add to the same env, after the standard
	// variables are in place.
	if (dev->bus && dev->bus->uevent)
		retval = dev->bus->uevent(dev, env);
	if (dev->class_ && dev->class_->dev_uevent)
		retval = dev->class_->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		retval = dev->type->uevent(dev, env);
	return retval;
}

static int dev_netlink_filter(sock *sk, void *skb, kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->netlink_filter)
		return dev->class_->netlink_filter(sk, skb, dev);
	return 0;
}

static constinit const kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
	.netlink_filter = dev_netlink_filter,
};

// Reading the file builds the variables afresh, as an event would, without sending one. The search
// for a kset goes upwards from the device, and that set's filter is respected: a device it rejects
// reads as empty.
static ssize_t show_uevent(device *dev, device_attribute *, char *buf)
{
	kobject *top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return 0;
	kset *k = top_kobj->kset;
	if (!k->uevent_ops || !k->uevent_ops->uevent)
		return 0;
	if (k->uevent_ops->filter && !k->uevent_ops->filter(k, &dev->kobj))
		return 0;
	auto *env = (kobj_uevent_env *)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	size_t count = 0;
	if (!k->uevent_ops->uevent(k, &dev->kobj, env)) {
		// scnprintf returns what it really stored, so count stays below PAGE_SIZE and the
		// remaining size never reaches 0. Variables that no longer fit are cut off.
		for (int i = 0; i < env->envp_idx; i++)
			count += (size_t)scnprintf(&buf[count], PAGE_SIZE - count, "%s\n", env->envp[i]);
	}
	kfree(env);
	return (ssize_t)count;
}

// Writing an action name such as "add" sends that event again for this device. Text that is not a
// known action is logged and sends an "add" event. Either way the whole write counts as consumed.
static ssize_t store_uevent(device *dev, device_attribute *, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0) {
		(void)kobject_uevent(&dev->kobj, action);
		return (ssize_t)count;
	}
	printk(KERN_ERR "%s %s: uevent: unsupported action-string; this will be ignored in a future kernel "
			"version\n",
	       dev_driver_string(dev), dev_name(dev));
	(void)kobject_uevent(&dev->kobj, KOBJ_ADD);
	return (ssize_t)count;
}

static device_attribute uevent_attr = __ATTR(uevent, 0644, show_uevent, store_uevent);

static ssize_t show_dev(device *dev, device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static device_attribute devt_attr = __ATTR(dev, 0444, show_dev, nullptr);

static int device_add_attributes(device *dev, device_attribute *attrs)
{
	int error = 0;
	if (attrs) {
		int i;
		for (i = 0; attrs[i].attr.name; i++) {
			error = device_create_file(dev, &attrs[i]);
			if (error)
				break;
		}
		// i is the index that failed, so the loop starts one below it. If entry 0 fails, nothing
		// is removed.
		if (error)
			while (--i >= 0)
				device_remove_file(dev, &attrs[i]);
	}
	return error;
}

static void device_remove_attributes(device *dev, device_attribute *attrs)
{
	if (attrs)
		for (int i = 0; attrs[i].attr.name; i++)
			device_remove_file(dev, &attrs[i]);
}

static int device_add_groups(device *dev, const attribute_group **groups)
{
	int error = 0;
	if (groups) {
		int i;
		for (i = 0; groups[i]; i++) {
			error = sysfs_create_group(&dev->kobj, groups[i]);
			if (error) {
				while (--i >= 0)
					sysfs_remove_group(&dev->kobj, groups[i]);
				break;
			}
		}
	}
	return error;
}

static void device_remove_groups(device *dev, const attribute_group **groups)
{
	if (groups)
		for (int i = 0; groups[i]; i++)
			sysfs_remove_group(&dev->kobj, groups[i]);
}

// Adds the class's files, then the type's groups, then the device's own groups. Each error label
// undoes the earlier stages in reverse, and device_remove_attrs follows the same reverse order.
static int device_add_attrs(device *dev)
{
	class_ *cls = dev->class_;
	const device_type *type = dev->type;
	int error;
	if (cls) {
		error = device_add_attributes(dev, cls->dev_attrs);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_attrs;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;
	return 0;
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_attrs:
	if (cls)
		device_remove_attributes(dev, cls->dev_attrs);
	return error;
}

static void device_remove_attrs(device *dev)
{
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->class_)
		device_remove_attributes(dev, dev->class_->dev_attrs);
}

// Being on the parent's list holds a reference to the child, and so does an iterator standing on
// it.
static void klist_children_get(klist_node *n) { get_device(to_device_private_parent(n)->device_); }
static void klist_children_put(klist_node *n) { put_device(to_device_private_parent(n)->device_); }

// The private part is made on first need, by dev_set_drvdata or device_add, whichever comes first.
// The back pointer device_ lets a list node be turned into its device again.
static int device_private_init(device *dev)
{
	dev->p = (device_private *)kzalloc(sizeof(device_private), GFP_KERNEL);
	if (!dev->p)
		return -ENOMEM;
	dev->p->device_ = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	return 0;
}

// Class devices go in their class's directory unless their parent is of
// the same class.
static kobject *get_device_parent(device *dev, device *parent)
{
	// A partition shares its disk's class, so it goes below the disk, whereas the disk goes in the
	// class directory if its own parent is of another class or absent.
	if (dev->class_ && dev->class_->p && (!parent || parent->class_ != dev->class_))
		return &dev->class_->p->class_subsys.kobj;
	if (parent)
		return &parent->kobj;
	return nullptr;
}

static bool device_is_partition(device *dev) { return dev->type == &part_type; }

// The "device" link target: the nearest ancestor on a bus or outside any
// class.
static device *link_target(device *parent)
{
	while (parent->class_ && !parent->bus && parent->parent)
		parent = parent->parent;
	return parent;
}

// Makes up to four links: "subsystem", an entry in the class directory, "device", and a
// "class:name" link at the parent. Partitions get only the first.
static int device_add_class_symlinks(device *dev)
{
	if (!dev->class_)
		return 0;
	int error = sysfs_create_link(&dev->kobj, &dev->class_->p->class_subsys.kobj, "subsystem");
	if (error)
		goto out;
	// A device placed directly in the class directory already has its entry there, and a link of
	// the same name would clash with it.
	if (dev->kobj.parent != &dev->class_->p->class_subsys.kobj && !device_is_partition(dev)) {
		error = sysfs_create_link(&dev->class_->p->class_subsys.kobj, &dev->kobj, dev_name(dev));
		if (error)
			goto out_subsys;
	}
	if (dev->parent && !device_is_partition(dev)) {
		error = sysfs_create_link(&dev->kobj, &link_target(dev->parent)->kobj, "device");
		if (error)
			goto out_busid;
		char *class_name = make_class_name(dev->class_->name, &dev->kobj);
		// If the name could not be allocated, error is still 0 and the device is added without
		// this link. The removal side likewise skips it when it gets no name.
		if (class_name)
			error = sysfs_create_link(&dev->parent->kobj, &dev->kobj, class_name);
		kfree(class_name);
		if (error)
			goto out_device;
	}
	return 0;
out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_busid:
	if (dev->kobj.parent != &dev->class_->p->class_subsys.kobj && !device_is_partition(dev))
		sysfs_delete_link(&dev->class_->p->class_subsys.kobj, &dev->kobj, dev_name(dev));
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
out:
	return error;
}

// Repeats the conditions of device_add_class_symlinks, so the two must change together. The link
// names are rebuilt from the current device name, hence they must be removed before the name
// changes or the kobject goes away.
static void device_remove_class_symlinks(device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent && !device_is_partition(dev)) {
		char *class_name = make_class_name(dev->class_->name, &dev->kobj);
		if (class_name) {
			sysfs_remove_link(&dev->parent->kobj, class_name);
			kfree(class_name);
		}
		sysfs_remove_link(&dev->kobj, "device");
	}
	if (dev->kobj.parent != &dev->class_->p->class_subsys.kobj && !device_is_partition(dev))
		sysfs_delete_link(&dev->class_->p->class_subsys.kobj, &dev->kobj, dev_name(dev));
	sysfs_remove_link(&dev->kobj, "subsystem");
}

static kobject *device_to_dev_kobj(device *dev)
{
	if (dev->class_)
		return dev->class_->dev_kobj;
	return sysfs_dev_char_kobj;
}

// The link is named by number, for example "8:1" for major 8 and minor 1. With no directory to
// hold it there is nothing to do, and that counts as success.
static int device_create_sys_dev_entry(device *dev)
{
	kobject *kobj = device_to_dev_kobj(dev);
	if (!kobj)
		return 0;
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(device *dev)
{
	kobject *kobj = device_to_dev_kobj(dev);
	if (kobj) {
		char devt_str[15];
		snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
		sysfs_remove_link(kobj, devt_str);
	}
}

extern "C" {

const char *dev_name(const device *dev)
{
	// Statically declared devices are named before they are added.
	if (dev->init_name)
		return dev->init_name;
	return kobject_name(&dev->kobj) ? kobject_name(&dev->kobj) : "";
}

const char *dev_driver_string(const device *dev)
{
	// The driver may be unbound at the same moment. A single read makes sure that the pointer
	// tested is the pointer used.
	device_driver *drv = READ_ONCE(dev->driver);
	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return "";
}

int dev_set_name(device *dev, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

// May be called before device_add, as device_create_vargs does, and then creates the private part
// itself. If that allocation fails the data is not stored, and dev_get_drvdata goes on returning
// null.
void dev_set_drvdata(device *dev, void *data)
{
	if (!dev)
		return;
	if (!dev->p && device_private_init(dev))
		return;
	dev->p->driver_data = data;
}

void *dev_get_drvdata(const device *dev)
{
	return dev && dev->p ? dev->p->driver_data : nullptr;
}

int device_create_file(device *dev, const device_attribute *attr)
{
	// A null device counts as success here, while device_create_bin_file returns -EINVAL for it.
	return dev ? sysfs_create_file(&dev->kobj, &attr->attr) : 0;
}

void device_remove_file(device *dev, const device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

int device_create_bin_file(device *dev, bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

} // extern "C"

// Each pending callback carries its function and device.
struct device_callback {
	device *dev;
	void (*func)(device *dev);
};

static void run_device_callback(void *data)
{
	auto *cb = (device_callback *)data;
	cb->func(cb->dev);
	kfree(cb);
}

extern "C" {

// Lets an attribute method ask for work, such as removing its own device, that cannot be done
// while the method runs. Once scheduled, cb belongs to run_device_callback, which frees it after
// the call; if scheduling fails it is freed here.
int device_schedule_callback_owner(device *dev, void (*func)(device *dev), module *owner)
{
	auto *cb = (device_callback *)kmalloc(sizeof(device_callback), GFP_KERNEL);
	if (!cb)
		return -ENOMEM;
	cb->dev = dev;
	cb->func = func;
	int ret = sysfs_schedule_callback(&dev->kobj, run_device_callback, cb, owner);
	if (ret)
		kfree(cb);
	return ret;
}

// From here on the device is reference counted. It must be given up with put_device, which leads
// to device_release, and not freed directly.
void device_initialize(device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_list);
	dev->power.can_wakeup = 0;
	dev->power.should_wakeup = 0;
}

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

// Makes an initialized device visible and undoes every step if one fails. The caller's reference
// survives a failure, so the caller still has to call put_device.
int device_add(device *dev)
{
	device *parent = nullptr;
	kobject *kobj;
	int error = -EINVAL;

	// This extra reference keeps the device alive for the duration of the call and is dropped at
	// done on success and failure alike.
	dev = get_device(dev);
	if (!dev)
		goto done;
	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}
	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		// dev_name prefers init_name, so it has to be cleared for the kobject's name, and any
		// later rename, to show.
		dev->init_name = nullptr;
		if (error)
			goto name_error;
	}
	if (!dev_name(dev) || !dev_name(dev)[0]) {
		error = -EINVAL;
		goto name_error;
	}

	// On success this reference is kept for as long as the device is added; device_del drops it.
	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	error = kobject_add(&dev->kobj, kobj, nullptr);
	if (error)
		goto Error;

	if (platform_notify)
		platform_notify(dev);

	error = device_create_file(dev, &uevent_attr);
	if (error)
		goto attrError;
	// The "dev" file and the link by number exist only for devices with a number. device_del tests
	// the same condition, so devt must not change in between.
	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &devt_attr);
		if (error)
			goto ueventattrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto devtattrError;
	}
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;
	error = dpm_sysfs_add(dev);
	if (error)
		goto DPMError;

	// Listeners and user space hear of the device only after its files and links exist, so they
	// can use them at once. Probing comes after the event.
	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	(void)kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_probe_device(dev);
	// The parent must already have its private part, which its own device_add provides.
	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
	if (dev->class_) {
		// Listing the device and calling the interfaces under one lock pairs with
		// class_interface_register, so an interface being registered meanwhile neither misses this
		// device nor sees it twice.
		mutex_lock(&dev->class_->p->class_mutex);
		klist_add_tail(&dev->knode_class, &dev->class_->p->class_devices);
		class_interface *class_intf;
		list_for_each_entry(class_intf, &dev->class_->p->class_interfaces, node)
			if (class_intf->add_dev)
				class_intf->add_dev(dev, class_intf);
		mutex_unlock(&dev->class_->p->class_mutex);
	}
done:
	put_device(dev);
	return error;
DPMError:
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
// The labels fall through in reverse order of setup. A device without a number also passes here,
// so the number is tested again before removing what was never made.
SymlinkError:
	if (MAJOR(dev->devt))
		device_remove_sys_dev_entry(dev);
devtattrError:
	if (MAJOR(dev->devt))
		device_remove_file(dev, &devt_attr);
ueventattrError:
	device_remove_file(dev, &uevent_attr);
attrError:
	(void)kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
Error:
	put_device(parent);
name_error:
	// Any driver data stored earlier goes with the private part. The pointer is cleared so that
	// device_release does not free it a second time.
	kfree(dev->p);
	dev->p = nullptr;
	goto done;
}

// When this fails, drop the device with put_device, as __root_device_register does; its release
// hook then frees it.
int device_register(device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

// Takes the device out of sight but leaves the caller's reference, so the structure stays valid
// until put_device.
void device_del(device *dev)
{
	device *parent = dev->parent;
	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	dpm_sysfs_remove(dev);
	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &devt_attr);
	}
	if (dev->class_) {
		device_remove_class_symlinks(dev);
		mutex_lock(&dev->class_->p->class_mutex);
		class_interface *class_intf;
		// Interfaces are told while the device is still on the class list, under the mutex that
		// registration of an interface also takes.
		list_for_each_entry(class_intf, &dev->class_->p->class_interfaces, node)
			if (class_intf->remove_dev)
				class_intf->remove_dev(dev, class_intf);
		klist_del(&dev->knode_class);
		mutex_unlock(&dev->class_->p->class_mutex);
	}
	device_remove_file(dev, &uevent_attr);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	// Resources of a device that never had a driver are released too.
	(void)devres_release_all(dev);
	if (platform_notify_remove)
		platform_notify_remove(dev);
	(void)kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	// The remove event is sent before this, while the device still has its place in sysfs from
	// which a path can be built.
	kobject_del(&dev->kobj);
	put_device(parent);
}

void device_unregister(device *dev)
{
	device_del(dev);
	put_device(dev);
}

} // extern "C"

static device *next_device(klist_iter *i)
{
	klist_node *n = klist_next(i);
	return n ? to_device_private_parent(n)->device_ : nullptr;
}

extern "C" {

// Asks the type, then the class, and falls back to the device name. Whatever was allocated is also
// stored in tmp, which the caller frees; tmp stays null when the result is the device's own name,
// which must not be freed.
char *device_get_devnode(device *dev, umode_t *mode, const char **tmp)
{
	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		char *s = dev->type->devnode(dev, mode);
		*tmp = s;
		if (s)
			return s;
	}
	if (dev->class_ && dev->class_->devnode) {
		char *s = dev->class_->devnode(dev, mode);
		*tmp = s;
		if (s)
			return s;
	}
	if (!strchr(dev_name(dev), '!'))
		return (char *)dev_name(dev);
	char *s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return nullptr;
	// An exclamation mark stands for a slash, which a sysfs name cannot hold: "cciss!c0d0" becomes
	// "cciss/c0d0". The copy is changed, so the device name stays as it was.
	for (char *c = s; (c = strchr(c, '!'));)
		*c = '/';
	*tmp = s;
	return s;
}

// Stops at the first nonzero result of fn and returns it. A parent without a private part cannot
// have children listed and gives 0.
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
	if (!parent->p)
		return 0;
	klist_iter i;
	int error = 0;
	klist_iter_init(&parent->p->klist_children, &i);
	device *child;
	while ((child = next_device(&i)) && !error)
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data))
{
	if (!parent || !parent->p)
		return nullptr;
	klist_iter i;
	device *child;
	klist_iter_init(&parent->p->klist_children, &i);
	// The match gets its own reference before the iterator lets go of it, so the caller must call
	// put_device. Without a match the loop ends with child null.
	while ((child = next_device(&i)))
		if (match(child, data) && get_device(child))
			break;
	klist_iter_exit(&i);
	return child;
}

} // extern "C"

static void device_create_release(device *dev) { kfree(dev); }

extern "C" {

device *device_create_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, va_list args)
{
	int retval = -ENODEV;
	if (!cls || IS_ERR(cls))
		return ERR_PTR(retval);
	device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return ERR_PTR(-ENOMEM);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->release = device_create_release;
	device_initialize(dev);
	dev_set_drvdata(dev, drvdata);
	retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		// After device_initialize the memory belongs to the reference count. The put frees the
		// name and then, through device_create_release, the device itself.
		put_device(dev);
		return ERR_PTR(retval);
	}
	return dev;
}

device *device_create(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
	va_end(vargs);
	return dev;
}

} // extern "C"

static int __match_devt(device *dev, void *data) { return dev->devt == *(dev_t *)data; }

// Removes the first device in the class with this number, and does nothing if there is none.
extern "C" void device_destroy(class_ *cls, dev_t devt)
{
	device *dev = class_find_device(cls, nullptr, &devt, __match_devt);
	if (dev) {
		// This drops only the reference from class_find_device. The one held since device_create
		// still keeps the device valid for device_unregister.
		put_device(dev);
		device_unregister(dev);
	}
}

// The device is embedded, so root_device_release must step back to the container before freeing
// it.
struct root_device {
	device dev;
	module *owner;
};

static void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }

extern "C" {

device *__root_device_register(const char *name, module *owner)
{
	auto *root = (root_device *)kzalloc(sizeof(root_device), GFP_KERNEL);
	if (!root)
		return ERR_PTR(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		// The device is not yet initialized, so a plain kfree is right here. After device_register
		// has run, even on failure, put_device has to be used instead.
		kfree(root);
		return ERR_PTR(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return ERR_PTR(err);
	}
	// No module directories exist: the owner is not recorded.
	(void)owner;
	return &root->dev;
}

void root_device_unregister(device *dev)
{
	root_device *root = container_of(dev, root_device, dev);
	if (root->owner)
		sysfs_remove_link(&root->dev.kobj, "module");
	device_unregister(dev);
}

int device_rename(device *dev, const char *new_name)
{
	char *old_class_name = nullptr, *new_class_name = nullptr;
	char *old_device_name = nullptr;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	// The old link name must be built before kobject_rename, because make_class_name reads the
	// current name. The same call afterwards gives the new one.
	if (dev->class_ && dev->parent)
		old_class_name = make_class_name(dev->class_->name, &dev->kobj);
	old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}
	error = kobject_rename(&dev->kobj, new_name);
	if (error)
		goto out;
	if (old_class_name) {
		new_class_name = make_class_name(dev->class_->name, &dev->kobj);
		if (new_class_name)
			error = sysfs_rename_link(&dev->parent->kobj, &dev->kobj, old_class_name, new_class_name);
	}
out:
	put_device(dev);
	kfree(new_class_name);
	kfree(old_class_name);
	kfree(old_device_name);
	return error;
}

} // extern "C"

// Moves the "device" link and the parent's "class:name" link. Either parent may be null: a null
// old parent means only creating, a null new one only removing. If the second new link fails, the
// first is removed again.
static int device_move_class_links(device *dev, device *old_parent, device *new_parent)
{
	int error = 0;
	char *class_name = make_class_name(dev->class_->name, &dev->kobj);
	if (!class_name)
		return -ENOMEM;
	if (old_parent) {
		sysfs_remove_link(&dev->kobj, "device");
		sysfs_remove_link(&old_parent->kobj, class_name);
	}
	if (new_parent) {
		error = sysfs_create_link(&dev->kobj, &link_target(new_parent)->kobj, "device");
		if (!error) {
			error = sysfs_create_link(&new_parent->kobj, &dev->kobj, class_name);
			if (error)
				sysfs_remove_link(&dev->kobj, "device");
		}
	}
	kfree(class_name);
	return error;
}

extern "C" int device_move(device *dev, device *new_parent)
{
	int error;
	device *old_parent;
	kobject *new_parent_kobj;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	// This reference passes to dev->parent when the move succeeds, and the one held on the old
	// parent is dropped at out_put.
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	// klist_remove waits until the node has really left the list, which klist_del does not. The
	// same node is added to another list just below, so the wait is needed.
	if (old_parent)
		klist_remove(&dev->p->knode_parent);
	if (new_parent)
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
	if (!dev->class_)
		goto out_put;
	error = device_move_class_links(dev, old_parent, new_parent);
	if (error) {
		// The failed attempt took back what it made at the new parent;
		// whatever else is there under the link's name is not ours.
		(void)device_move_class_links(dev, nullptr, old_parent);
		// The former place is worked out again rather than assumed to be the old parent, since a
		// class device may have been in its class directory.
		if (!kobject_move(&dev->kobj, get_device_parent(dev, old_parent))) {
			if (new_parent)
				klist_remove(&dev->p->knode_parent);
			dev->parent = old_parent;
			if (old_parent)
				klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
		}
		put_device(new_parent);
		goto out;
	}
out_put:
	put_device(old_parent);
out:
	put_device(dev);
	return error;
}

extern "C" void device_shutdown(void)
{
	if (!devices_kset)
		return;
	// Newest first: children before their parents.
	spin_lock(&devices_kset->list_lock);
	while (!list_empty(&devices_kset->list)) {
		// The tail is looked up afresh on every pass, because the list can change while the lock
		// is released.
		device *dev = kobj_to_dev(list_entry(devices_kset->list.prev, kobject, entry));
		// The reference keeps the device valid once the lock is dropped, which is necessary
		// because shutdown hooks may sleep. Unlinking the entry first ensures the loop makes
		// progress and shuts each device down once.
		get_device(dev);
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);
		// A bus hook takes the place of the driver's hook, so a bus that has one must call the
		// driver itself if that is wanted.
		if (dev->bus && dev->bus->shutdown)
			dev->bus->shutdown(dev);
		else if (dev->driver && dev->driver->shutdown)
			dev->driver->shutdown(dev);
		put_device(dev);
		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
	// Work started asynchronously by the hooks has to finish before shutdown is reported as
	// complete.
	async_synchronize_full();
}

// Must run before classes are registered, since they copy sysfs_dev_char_kobj as their default. A
// failure undoes the earlier steps in reverse and is reported as -ENOMEM.
extern "C" int __init devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	return 0;
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}
