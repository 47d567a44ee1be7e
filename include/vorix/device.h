#pragma once
// The device model (drivers/base/): devices, buses with their drivers and
// binding, classes, managed resources. Every device is a kobject whose
// sysfs directory is the device's directory.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/klist.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct bus_type;
struct class_;
struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct bus_private;
struct class_private;
struct dma_map_ops;
struct module;
struct notifier_block;
struct attribute_group;

// Stored and passed on only: no system-sleep path drives these.
struct dev_pm_ops {
	int (*prepare)(device *dev);
	void (*complete)(device *dev);
	int (*suspend)(device *dev);
	int (*resume)(device *dev);
	int (*freeze)(device *dev);
	int (*thaw)(device *dev);
	int (*poweroff)(device *dev);
	int (*restore)(device *dev);
	int (*suspend_noirq)(device *dev);
	int (*resume_noirq)(device *dev);
	int (*freeze_noirq)(device *dev);
	int (*thaw_noirq)(device *dev);
	int (*poweroff_noirq)(device *dev);
	int (*restore_noirq)(device *dev);
	int (*runtime_suspend)(device *dev);
	int (*runtime_resume)(device *dev);
	int (*runtime_idle)(device *dev);
};

struct dev_pm_info {
	unsigned int can_wakeup : 1;
	unsigned int should_wakeup : 1;
};

struct device_dma_parameters {
	unsigned int max_segment_size;
	unsigned long segment_boundary_mask;
};

struct dev_archdata {
	const dma_map_ops *dma_ops;
	void *acpi_handle;	/* the namespace object bound to the device */
};

struct device_type {
	const char *name;
	const attribute_group **groups;
	int (*uevent)(device *dev, kobj_uevent_env *env);
	char *(*devnode)(device *dev, umode_t *mode);
	void (*release)(device *dev);
	const dev_pm_ops *pm;
};

// Everything but the driver and the lists is set by the bus or the creator
// before device_add and fixed while the device is registered.
struct device {
	device *parent;
	device_private *p;
	kobject kobj;
	const char *init_name;		/* static name; device_add moves it to kobj */
	const device_type *type;
	struct mutex mutex;		/* held around probe and remove */
	bus_type *bus;
	/* changed under mutex by probe and remove; the bound driver's own
	 * callbacks, and bus walks that recheck under mutex, read it unlocked */
	device_driver *driver;
	void *platform_data;
	dev_pm_info power;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	device_dma_parameters *dma_parms;
	list_head dma_pools;		/* under the DMA pool mutex */
	void *dma_mem;
	dev_archdata archdata;
	dev_t devt;
	spinlock_t devres_lock;
	list_head devres_list __guarded_by(devres_lock);
	klist_node knode_class;	/* the class's klist lock */
	struct class_ *class_;
	const attribute_group **groups;
	void (*release)(device *dev);
};

// Whether the resource list was never set up: a device still being made,
// which nothing else reaches yet.
static inline bool device_devres_unset(const device *dev) __no_lock_analysis { return dev->devres_list.next == nullptr; }

struct device_attribute {
	attribute attr;
	ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
	ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
	device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)

// ---- Buses and drivers ----

#define BUS_NOTIFY_ADD_DEVICE 0x00000001
#define BUS_NOTIFY_DEL_DEVICE 0x00000002
#define BUS_NOTIFY_BOUND_DRIVER 0x00000003
#define BUS_NOTIFY_UNBIND_DRIVER 0x00000004
#define BUS_NOTIFY_UNBOUND_DRIVER 0x00000005

struct bus_attribute {
	attribute attr;
	ssize_t (*show)(bus_type *bus, char *buf);
	ssize_t (*store)(bus_type *bus, const char *buf, size_t count);
};
#define BUS_ATTR(_name, _mode, _show, _store) \
	bus_attribute bus_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct driver_attribute {
	attribute attr;
	ssize_t (*show)(device_driver *driver, char *buf);
	ssize_t (*store)(device_driver *driver, const char *buf, size_t count);
};
#define DRIVER_ATTR(_name, _mode, _show, _store) \
	driver_attribute driver_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct bus_type {
	const char *name;
	bus_attribute *bus_attrs;	/* ends with a null name */
	device_attribute *dev_attrs;
	driver_attribute *drv_attrs;
	int (*match)(device *dev, device_driver *drv);
	int (*uevent)(device *dev, kobj_uevent_env *env);
	int (*probe)(device *dev);
	int (*remove)(device *dev);
	void (*shutdown)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	const dev_pm_ops *pm;
	bus_private *p;
};

struct device_driver {
	const char *name;
	bus_type *bus;
	module *owner;
	const char *mod_name;		/* built-in module name */
	bool suppress_bind_attrs;
	int (*probe)(device *dev);
	int (*remove)(device *dev);
	void (*shutdown)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	const attribute_group **groups;
	const dev_pm_ops *pm;
	driver_private *p;
};

// ---- Classes ----

struct class_attribute {
	attribute attr;
	ssize_t (*show)(class_ *cls, char *buf);
	ssize_t (*store)(class_ *cls, const char *buf, size_t count);
};
#define CLASS_ATTR(_name, _mode, _show, _store) \
	class_attribute class_attr_##_name = __ATTR(_name, _mode, _show, _store)

// A class of devices ("class" itself is a C++ keyword).
struct class_ {
	const char *name;
	module *owner;
	class_attribute *class_attrs;
	device_attribute *dev_attrs;
	kobject *dev_kobj;		/* parent of the devices' number links */
	int (*dev_uevent)(device *dev, kobj_uevent_env *env);
	int (*netlink_filter)(sock *sk, void *skb, device *dev);
	char *(*devnode)(device *dev, umode_t *mode);
	void (*class_release)(class_ *cls);
	void (*dev_release)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	const kobj_ns_type_operations *ns_type;
	const void *(*namespace_)(device *dev);
	const dev_pm_ops *pm;
	class_private *p;
};

struct class_interface {
	list_head node;
	struct class_ *class_;
	int (*add_dev)(device *dev, class_interface *intf);
	void (*remove_dev)(device *dev, class_interface *intf);
};

struct class_dev_iter {
	klist_iter ki;
	const device_type *type;
};

struct class_compat;

// ---- Managed resources ----

typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);

__BEGIN_C
extern kset *devices_kset;
extern kobject *dev_kobj;
extern kobject *sysfs_dev_char_kobj;
extern kobject *sysfs_dev_block_kobj;
extern int (*platform_notify)(device *dev);
extern int (*platform_notify_remove)(device *dev);

// Life cycle. device_add/device_register: 0 or -errno; a failed register
// still needs put_device.
void device_initialize(device *dev);
[[nodiscard]] int device_add(device *dev);
[[nodiscard]] int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
[[nodiscard]] int dev_set_name(device *dev, const char *name, ...) __printf(2, 3);
const char *dev_name(const device *dev);
// The bound driver's name, else the bus's, else the class's, else "".
const char *dev_driver_string(const device *dev);
void dev_set_drvdata(device *dev, void *data);
void *dev_get_drvdata(const device *dev);
[[nodiscard]] int device_rename(device *dev, const char *new_name);
[[nodiscard]] int device_move(device *dev, device *new_parent);
void device_shutdown(void);
char *device_get_devnode(device *dev, umode_t *mode, const char **tmp);

[[nodiscard]] int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
[[nodiscard]] int device_create_bin_file(device *dev, bin_attribute *attr);
void device_remove_bin_file(device *dev, bin_attribute *attr);
[[nodiscard]] int device_schedule_callback_owner(device *dev, void (*func)(device *dev), module *owner);
#define device_schedule_callback(dev, func) device_schedule_callback_owner(dev, func, nullptr)

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));

// Simple class devices (what character-device drivers register): an
// allocated device with a release that frees it; an error pointer on
// failure (-ENODEV for a null or error class).
device *device_create(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
	__printf(5, 6);
device *device_create_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt,
			    va_list vargs);
void device_destroy(class_ *cls, dev_t devt);
device *__root_device_register(const char *name, module *owner);
#define root_device_register(name) __root_device_register(name, nullptr)
void root_device_unregister(device *root);

// Buses.
[[nodiscard]] int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
[[nodiscard]] int bus_create_file(bus_type *bus, bus_attribute *attr);
void bus_remove_file(bus_type *bus, bus_attribute *attr);
bus_type *bus_get(bus_type *bus);
void bus_put(bus_type *bus);
[[nodiscard]] int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data));
device *bus_find_device_by_name(bus_type *bus, device *start, const char *name);
[[nodiscard]] int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data));
[[nodiscard]] int bus_rescan_devices(bus_type *bus);
[[nodiscard]] int device_reprobe(device *dev);
[[nodiscard]] int bus_register_notifier(bus_type *bus, notifier_block *nb);
[[nodiscard]] int bus_unregister_notifier(bus_type *bus, notifier_block *nb);
kset *bus_get_kset(bus_type *bus);
klist *bus_get_device_klist(bus_type *bus);
[[nodiscard]] int bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b));

// Drivers and binding.
[[nodiscard]] int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
device_driver *driver_find(const char *name, bus_type *bus);
device_driver *get_driver(device_driver *drv);
void put_driver(device_driver *drv);
[[nodiscard]] int driver_create_file(device_driver *drv, const driver_attribute *attr);
void driver_remove_file(device_driver *drv, const driver_attribute *attr);
[[nodiscard]] int driver_add_kobj(device_driver *drv, kobject *kobj, const char *fmt, ...) __printf(3, 4);
[[nodiscard]] int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data));
device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data));
[[nodiscard]] int driver_attach(device_driver *drv);
[[nodiscard]] int device_attach(device *dev);
[[nodiscard]] int device_bind_driver(device *dev);
void device_release_driver(device *dev);
void driver_detach(device_driver *drv);
[[nodiscard]] int driver_probe_device(device_driver *drv, device *dev);
void wait_for_device_probe(void);
[[nodiscard]] int driver_probe_done(void);

// Classes.
[[nodiscard]] int __class_register(class_ *cls, void *key);
#define class_register(cls) __class_register(cls, nullptr)
void class_unregister(class_ *cls);
class_ *__class_create(module *owner, const char *name, void *key);
#define class_create(owner, name) __class_create(owner, name, nullptr)
void class_destroy(class_ *cls);
[[nodiscard]] int class_create_file(class_ *cls, const class_attribute *attr);
void class_remove_file(class_ *cls, const class_attribute *attr);
void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
[[nodiscard]] int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *dev, void *data));
device *class_find_device(class_ *cls, device *start, void *data, int (*match)(device *dev, void *data));
[[nodiscard]] int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
[[nodiscard]] int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);
char *make_class_name(const char *name, kobject *kobj);

// Managed resources: released in reverse order when the driver unbinds,
// its probe fails, or the device is deleted.
void *__devres_alloc(dr_release_t release, size_t size, gfp_t gfp, const char *name);
void devres_free(void *res);
void devres_add(device *dev, void *res);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Removes and frees the matching record without releasing it; -ENOENT
// when there is none.
[[nodiscard]] int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);
[[nodiscard]] int devres_release_all(device *dev);
void *devm_kzalloc(device *dev, size_t size, gfp_t gfp);
void devm_kfree(device *dev, void *p);
void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);

// Start-up of the device model, before the initcalls.
void driver_init(void);
__END_C

#define devres_alloc(release, size, gfp) __devres_alloc((release), (size), (gfp), #release)

static inline bool device_is_registered(const device *dev) { return dev->kobj.state_in_sysfs; }
static inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }

// A bind or unbind holds the parent's mutex, when there is a parent. The
// guard states the contract; the analysis does not look inside its
// constructor and destructor, which take the lock only if there is one.
class [[nodiscard]] __scoped_capability device_parent_guard {
public:
	explicit device_parent_guard(device *dev) __acquires(dev->parent->mutex)
		: parent_(dev->parent)
	{
		if (parent_)
			mutex_lock(&parent_->mutex);
	}
	~device_parent_guard() __releases()
	{
		if (parent_)
			mutex_unlock(&parent_->mutex);
	}
	device_parent_guard(const device_parent_guard &) = delete;
	device_parent_guard &operator=(const device_parent_guard &) = delete;

private:
	device *parent_;
};
