/*
 * Defines the objects that put system devices into sysfs and the calls that register them. A class
 * holds a kset and a list of drivers, a device points to its class through cls, and each driver
 * supplies callbacks that take the device. Attribute structures pair a sysfs file with show and
 * store handlers, at class or device level.
 */
#pragma once
// System devices (drivers/base/sys.cc): processors, interrupt controllers
// and timers, as /sys/devices/system/<class>/<class><n>, with auxiliary
// drivers told about every device and about shutdown, suspend and resume.
#include "vorix/kobject.h"
#include "vorix/list.h"

struct sys_device;

struct sysdev_class {
	const char *name;
	list_head drivers;
	int (*shutdown)(sys_device *dev);
	int (*suspend)(sys_device *dev, int state);
	int (*resume)(sys_device *dev);
	struct kset kset;
};

// The handlers get no attribute pointer, so one function can't tell which of several files it
// serves.
struct sysdev_class_attribute {
	attribute attr;
	ssize_t (*show)(sysdev_class *cls, char *buf);
	ssize_t (*store)(sysdev_class *cls, const char *buf, size_t count);
};
#define SYSDEV_CLASS_ATTR(_name, _mode, _show, _store) \
	sysdev_class_attribute attr_##_name = __ATTR(_name, _mode, _show, _store)

// entry links the driver into a class's drivers list, so one sysdev_driver object can't sit on two
// classes at once.
struct sysdev_driver {
	list_head entry;
	int (*add)(sys_device *dev);
	int (*remove)(sys_device *dev);
	int (*shutdown)(sys_device *dev);
	int (*suspend)(sys_device *dev, int state);
	int (*resume)(sys_device *dev);
};

// cls and id together give the directory name: class "cpu" with id 2 appears as cpu/cpu2.
struct sys_device {
	u32 id;
	sysdev_class *cls;
	kobject kobj;
};

struct sysdev_attribute {
	attribute attr;
	ssize_t (*show)(sys_device *dev, sysdev_attribute *attr, char *buf);
	ssize_t (*store)(sys_device *dev, sysdev_attribute *attr, const char *buf, size_t count);
};
#define _SYSDEV_ATTR(_name, _mode, _show, _store) __ATTR(_name, _mode, _show, _store)
#define SYSDEV_ATTR(_name, _mode, _show, _store) \
	sysdev_attribute attr_##_name = _SYSDEV_ATTR(_name, _mode, _show, _store)

// Because attr is embedded, a handler given its address can get back to the enclosing object and
// so to var.
struct sysdev_ext_attribute {
	sysdev_attribute attr;
	void *var;
};
// The address is stored as void *, which drops the type: _var must be an int, or the handlers
// access the wrong width.
#define SYSDEV_INT_ATTR(_name, _mode, _var) \
	sysdev_ext_attribute attr_##_name = {_SYSDEV_ATTR(_name, _mode, sysdev_show_int, sysdev_store_int), &(_var)}
// _var must be an unsigned long, 8 bytes on x86-64 against 4 for the int form.
#define SYSDEV_ULONG_ATTR(_name, _mode, _var) \
	sysdev_ext_attribute attr_##_name = {_SYSDEV_ATTR(_name, _mode, sysdev_show_ulong, sysdev_store_ulong), &(_var)}

__BEGIN_C
[[nodiscard]] int sysdev_class_register(sysdev_class *cls);
void sysdev_class_unregister(sysdev_class *cls);
[[nodiscard]] int sysdev_class_create_file(sysdev_class *cls, sysdev_class_attribute *attr);
void sysdev_class_remove_file(sysdev_class *cls, sysdev_class_attribute *attr);
[[nodiscard]] int sysdev_driver_register(sysdev_class *cls, sysdev_driver *drv);
void sysdev_driver_unregister(sysdev_class *cls, sysdev_driver *drv);
[[nodiscard]] int sysdev_register(sys_device *dev);
void sysdev_unregister(sys_device *dev);
[[nodiscard]] int sysdev_create_file(sys_device *dev, sysdev_attribute *attr);
void sysdev_remove_file(sys_device *dev, sysdev_attribute *attr);
ssize_t sysdev_show_int(sys_device *dev, sysdev_attribute *attr, char *buf);
[[nodiscard]] ssize_t sysdev_store_int(sys_device *dev, sysdev_attribute *attr, const char *buf, size_t count);
ssize_t sysdev_show_ulong(sys_device *dev, sysdev_attribute *attr, char *buf);
[[nodiscard]] ssize_t sysdev_store_ulong(sys_device *dev, sysdev_attribute *attr, const char *buf, size_t count);
void sysdev_shutdown(void);
int sysdev_suspend(int state);
int sysdev_resume(void);
__END_C
