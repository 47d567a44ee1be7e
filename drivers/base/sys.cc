// System devices: plain kobjects under /sys/devices/system grouped in
// classes, with auxiliary class drivers for shutdown, suspend and resume.
#include "vorix/sysdev.h"
#include "drivers/base/base.h"
#include "asm/irqflags.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
kset *system_kset;
}

#define to_sysdev(k) container_of(k, sys_device, kobj)
#define to_sysdev_attr(a) container_of(a, sysdev_attribute, attr)
#define to_sysdev_class(k) container_of(k, sysdev_class, kset.kobj)
#define to_sysdev_class_attr(a) container_of(a, sysdev_class_attribute, attr)

static ssize_t sysdev_show(kobject *kobj, attribute *attr, char *buffer)
{
	sysdev_attribute *sysdev_attr = to_sysdev_attr(attr);
	return sysdev_attr->show ? sysdev_attr->show(to_sysdev(kobj), sysdev_attr, buffer) : -EIO;
}

static ssize_t sysdev_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	sysdev_attribute *sysdev_attr = to_sysdev_attr(attr);
	return sysdev_attr->store ? sysdev_attr->store(to_sysdev(kobj), sysdev_attr, buffer, count) : -EIO;
}

static constinit const sysfs_ops sysfs_ops_ = {
	.show = sysdev_show,
	.store = sysdev_store,
};

static constinit kobj_type ktype_sysdev = {
	.sysfs_ops = &sysfs_ops_,
};

static ssize_t sysdev_class_show(kobject *kobj, attribute *attr, char *buffer)
{
	sysdev_class_attribute *class_attr = to_sysdev_class_attr(attr);
	return class_attr->show ? class_attr->show(to_sysdev_class(kobj), buffer) : -EIO;
}

static ssize_t sysdev_class_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	sysdev_class_attribute *class_attr = to_sysdev_class_attr(attr);
	return class_attr->store ? class_attr->store(to_sysdev_class(kobj), buffer, count) : -EIO;
}

static constinit const sysfs_ops sysfs_class_ops = {
	.show = sysdev_class_show,
	.store = sysdev_class_store,
};

static constinit kobj_type ktype_sysdev_class = {
	.sysfs_ops = &sysfs_class_ops,
};

static DEFINE_MUTEX(sysdev_drivers_lock);

extern "C" {

int sysdev_create_file(sys_device *s, sysdev_attribute *a) { return sysfs_create_file(&s->kobj, &a->attr); }

void sysdev_remove_file(sys_device *s, sysdev_attribute *a) { sysfs_remove_file(&s->kobj, &a->attr); }

int sysdev_class_create_file(sysdev_class *c, sysdev_class_attribute *a)
{
	return sysfs_create_file(&c->kset.kobj, &a->attr);
}

void sysdev_class_remove_file(sysdev_class *c, sysdev_class_attribute *a)
{
	sysfs_remove_file(&c->kset.kobj, &a->attr);
}

int sysdev_class_register(sysdev_class *cls)
{
	INIT_LIST_HEAD(&cls->drivers);
	memset(&cls->kset.kobj, 0, sizeof(kobject));
	cls->kset.kobj.parent = &system_kset->kobj;
	cls->kset.kobj.ktype = &ktype_sysdev_class;
	cls->kset.kobj.kset = system_kset;
	int retval = kobject_set_name(&cls->kset.kobj, "%s", cls->name);
	if (retval)
		return retval;
	return kset_register(&cls->kset);
}

void sysdev_class_unregister(sysdev_class *cls) { kset_unregister(&cls->kset); }

int sysdev_driver_register(sysdev_class *cls, sysdev_driver *drv)
{
	if (!cls) {
		warn_slowpath_fmt("drivers/base/sys", 174,
				  KERN_WARNING "sysdev: invalid class passed to sysdev_driver_register!\n");
		return -EINVAL;
	}
	if (drv->entry.next && !list_empty(&drv->entry))
		warn_slowpath_fmt("drivers/base/sys", 180,
				  KERN_WARNING "sysdev: class %s: driver (%p) has already been registered to a class, "
					       "something is wrong, but will forge on!\n",
				  cls->name, drv);
	int err = 0;
	mutex_lock(&sysdev_drivers_lock);
	if (!kobject_get(&cls->kset.kobj)) {
		printk(KERN_ERR "%s: invalid device class\n", "sysdev_driver_register");
		err = -EINVAL;
		goto unlock;
	}
	list_add_tail(&drv->entry, &cls->drivers);
	if (drv->add) {
		kobject *k;
		list_for_each_entry(k, &cls->kset.list, entry)
			drv->add(to_sysdev(k));
	}
unlock:
	mutex_unlock(&sysdev_drivers_lock);
	return err;
}

void sysdev_driver_unregister(sysdev_class *cls, sysdev_driver *drv)
{
	mutex_lock(&sysdev_drivers_lock);
	list_del_init(&drv->entry);
	if (cls) {
		if (drv->remove) {
			kobject *k;
			list_for_each_entry(k, &cls->kset.list, entry)
				drv->remove(to_sysdev(k));
		}
		kobject_put(&cls->kset.kobj);
	}
	mutex_unlock(&sysdev_drivers_lock);
}

int sysdev_register(sys_device *sysdev)
{
	sysdev_class *cls = sysdev->cls;
	if (!cls)
		return -EINVAL;
	memset(&sysdev->kobj, 0, sizeof(kobject));
	sysdev->kobj.kset = &cls->kset;
	int error = kobject_init_and_add(&sysdev->kobj, &ktype_sysdev, nullptr, "%s%d",
					 kobject_name(&cls->kset.kobj), sysdev->id);
	if (!error) {
		mutex_lock(&sysdev_drivers_lock);
		sysdev_driver *drv;
		list_for_each_entry(drv, &cls->drivers, entry)
			if (drv->add)
				drv->add(sysdev);
		mutex_unlock(&sysdev_drivers_lock);
		(void)kobject_uevent(&sysdev->kobj, KOBJ_ADD);
	}
	return error;
}

void sysdev_unregister(sys_device *sysdev)
{
	mutex_lock(&sysdev_drivers_lock);
	sysdev_driver *drv;
	list_for_each_entry(drv, &sysdev->cls->drivers, entry)
		if (drv->remove)
			drv->remove(sysdev);
	mutex_unlock(&sysdev_drivers_lock);
	kobject_put(&sysdev->kobj);
}

void sysdev_shutdown(void)
{
	if (!system_kset)
		return;
	mutex_lock(&sysdev_drivers_lock);
	sysdev_class *cls;
	list_for_each_entry_reverse(cls, &system_kset->list, kset.kobj.entry) {
		sys_device *sysdev;
		list_for_each_entry(sysdev, &cls->kset.list, kobj.entry) {
			sysdev_driver *drv;
			list_for_each_entry(drv, &cls->drivers, entry)
				if (drv->shutdown)
					drv->shutdown(sysdev);
			if (cls->shutdown)
				cls->shutdown(sysdev);
		}
	}
	mutex_unlock(&sysdev_drivers_lock);
}

} // extern "C"

// Each call site warns once of its own.
static bool warned_drv_suspend, warned_cls_suspend, warned_cls_resume, warned_drv_resume;

static void sysdev_check_irqs(void *fn, bool *warned)
{
	if (!irqs_disabled() && !*warned) {
		*warned = true;
		char sym[KSYM_SYMBOL_LEN];
		sprint_symbol(sym, (unsigned long)fn);
		warn_slowpath_fmt("drivers/base/sys", 380, "Interrupts enabled after %s\n", sym);
	}
}

static void __sysdev_resume(sys_device *dev)
{
	sysdev_class *cls = dev->cls;
	if (cls->resume) {
		cls->resume(dev);
		sysdev_check_irqs((void *)cls->resume, &warned_cls_resume);
	}
	sysdev_driver *drv;
	list_for_each_entry(drv, &cls->drivers, entry) {
		if (drv->resume) {
			drv->resume(dev);
			sysdev_check_irqs((void *)drv->resume, &warned_drv_resume);
		}
	}
}

extern "C" int sysdev_suspend(int state)
{
	if (!irqs_disabled()) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath_fmt("drivers/base/sys", 401, "Interrupts enabled while suspending system devices\n");
		}
	}
	sysdev_class *cls;
	sys_device *sysdev, *err_dev;
	sysdev_driver *drv, *err_drv;
	int ret = 0;
	list_for_each_entry_reverse(cls, &system_kset->list, kset.kobj.entry) {
		list_for_each_entry(sysdev, &cls->kset.list, kobj.entry) {
			list_for_each_entry(drv, &cls->drivers, entry) {
				if (drv->suspend) {
					ret = drv->suspend(sysdev, state);
					if (ret)
						goto aux_driver;
				}
				sysdev_check_irqs((void *)drv->suspend, &warned_drv_suspend);
			}
			if (cls->suspend) {
				ret = cls->suspend(sysdev, state);
				if (ret)
					goto cls_driver;
				sysdev_check_irqs((void *)cls->suspend, &warned_cls_suspend);
			}
		}
	}
	return 0;

cls_driver:
	drv = nullptr;
	printk(KERN_ERR "Class suspend failed for %s\n", kobject_name(&sysdev->kobj));
aux_driver:
	if (drv)
		printk(KERN_ERR "Class driver suspend failed for %s\n", kobject_name(&sysdev->kobj));
	list_for_each_entry(err_drv, &cls->drivers, entry) {
		if (err_drv == drv)
			break;
		if (err_drv->resume)
			err_drv->resume(sysdev);
	}
	// Resume the earlier devices of this class, then every class done.
	list_for_each_entry(err_dev, &cls->kset.list, kobj.entry) {
		if (err_dev == sysdev)
			break;
		__sysdev_resume(err_dev);
	}
	for (cls = list_entry(cls->kset.kobj.entry.next, sysdev_class, kset.kobj.entry);
	     &cls->kset.kobj.entry != &system_kset->list;
	     cls = list_entry(cls->kset.kobj.entry.next, sysdev_class, kset.kobj.entry)) {
		list_for_each_entry(err_dev, &cls->kset.list, kobj.entry)
			__sysdev_resume(err_dev);
	}
	return ret;
}

extern "C" int sysdev_resume(void)
{
	if (!irqs_disabled()) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath_fmt("drivers/base/sys", 476, "Interrupts enabled while resuming system devices\n");
		}
	}
	sysdev_class *cls;
	list_for_each_entry(cls, &system_kset->list, kset.kobj.entry) {
		sys_device *sysdev;
		list_for_each_entry(sysdev, &cls->kset.list, kobj.entry)
			__sysdev_resume(sysdev);
	}
	return 0;
}

#define to_ext_attr(x) container_of(x, sysdev_ext_attribute, attr)

extern "C" {

ssize_t sysdev_store_ulong(sys_device *, sysdev_attribute *attr, const char *buf, size_t size)
{
	sysdev_ext_attribute *ea = to_ext_attr(attr);
	char *end;
	unsigned long new_val = simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	*(unsigned long *)(ea->var) = new_val;
	return (ssize_t)size;
}

ssize_t sysdev_show_ulong(sys_device *, sysdev_attribute *attr, char *buf)
{
	sysdev_ext_attribute *ea = to_ext_attr(attr);
	return snprintf(buf, PAGE_SIZE, "%lx\n", *(unsigned long *)(ea->var));
}

ssize_t sysdev_store_int(sys_device *, sysdev_attribute *attr, const char *buf, size_t size)
{
	sysdev_ext_attribute *ea = to_ext_attr(attr);
	char *end;
	long long new_val = simple_strtoll(buf, &end, 0);
	if (end == buf || new_val > INT_MAX || new_val < INT_MIN)
		return -EINVAL;
	*(int *)(ea->var) = (int)new_val;
	return (ssize_t)size;
}

ssize_t sysdev_show_int(sys_device *, sysdev_attribute *attr, char *buf)
{
	sysdev_ext_attribute *ea = to_ext_attr(attr);
	return snprintf(buf, PAGE_SIZE, "%d\n", *(int *)(ea->var));
}

} // extern "C"

int __init system_bus_init(void)
{
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	return system_kset ? 0 : -ENOMEM;
}
