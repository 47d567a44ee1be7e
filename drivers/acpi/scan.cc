// The device scan: an acpi_device_record for each device-like object of
// the namespace, named by its first identifier, with path, hid and
// modalias in sysfs; drivers are matched to them by identifier.
#include "acpi/acpi_bus.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Walks the ACPI namespace and turns device, processor, thermal and power objects into
// driver-model devices. scan_one classifies an object, and add_single_object fills its record,
// attaches it to the namespace handle and registers it, at which point the bus callbacks may bind
// a driver. That attached pointer is the way back from a handle to its device for lookups, parents
// and removal. Removal goes the other way, children before parents, and the final free is left to
// the release callback. acpi_device_lock guards the child, wake-up and bus id lists.
#define PREFIX "ACPI: "

// The device of the namespace root: set by add_single_object for the first device without a
// parent, and the parent of the fixed buttons.
__BEGIN_C
acpi_device_record *acpi_root;
__END_C

__BEGIN_C
DEFINE_MUTEX(acpi_device_lock);
// Devices with a usable _PRW, linked through wakeup_list and guarded by acpi_device_lock.
LIST_HEAD(acpi_wakeup_device_list);
__END_C
static LIST_HEAD(acpi_bus_id_list);

// One record per name in use, with the last instance number handed out. Records stay when devices
// go, so a number is not given out twice.
struct acpi_device_bus_id {
	char bus_id[15];
	unsigned int instance_no;
	list_head node;
};

#define OSL_NOTIFY_CALL 1
__BEGIN_C
acpi_status acpi_os_execute(u32 type, void (*function)(void *), void *context);
__END_C

static void remove_unloaded_device(void *context) { (void)acpi_bus_trim((acpi_device_record *)context, 1); }

// The table that declared the device was unloaded: the device goes outside
// the interpreter, and its detach frees the node it kept.
extern "C" void acpi_bus_data_handler(acpi_handle, void *data)
{
	if (ACPI_FAILURE(acpi_os_execute(OSL_NOTIFY_CALL, remove_unloaded_device, data)))
		printk(KERN_ERR PREFIX "Unable to remove the device of an unloaded table\n");
}

extern "C" const char *acpi_device_hid(acpi_device_record *device)
{
	if (list_empty(&device->pnp.ids))
		return "";
	// The first entry names the device, so the order in which set_ids adds identifiers matters.
	// The string belongs to the list and lives until free_ids.
	return list_first_entry(&device->pnp.ids, acpi_hardware_id, list)->id;
}

static void add_id(acpi_device_record *d, const char *id)
{
	auto *h = (acpi_hardware_id *)kzalloc(sizeof(acpi_hardware_id), GFP_KERNEL);
	if (!h)
		return;
	// The text is copied, so the caller may free its own. If memory runs out the identifier is
	// left out and the caller is not told.
	h->id = (char *)kmalloc(strlen(id) + 1, GFP_KERNEL);
	if (!h->id) {
		kfree(h);
		return;
	}
	strcpy(h->id, id);
	list_add_tail(&h->list, &d->pnp.ids);
}

static void free_ids(acpi_device_record *d)
{
	acpi_hardware_id *h, *tmp;
	list_for_each_entry_safe(h, tmp, &d->pnp.ids, list) {
		list_del(&h->list);
		kfree(h->id);
		kfree(h);
	}
}

// "acpi:" and each identifier followed by ':'.
static int create_modalias(acpi_device_record *d, char *buf, int size)
{
	if (list_empty(&d->pnp.ids))
		return 0;
	int len = snprintf(buf, (size_t)size, "acpi:");
	acpi_hardware_id *h;
	list_for_each_entry(h, &d->pnp.ids, list) {
		// snprintf returns the length it wanted, so n >= the space left means the text was cut.
		// With size 16, "acpi:" takes 5 and "PNP0A08:" 8, making 13; another 8 do not fit in 3 and
		// the result is -ENOMEM.
		int n = snprintf(buf + len, (size_t)(size - len), "%s:", h->id);
		if (n >= size - len)
			return -ENOMEM;
		len += n;
	}
	return len;
}

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
	int len = create_modalias(to_acpi_device(dev), buf, 1024);
	if (len <= 0)
		return 0;
	// The newline replaces the terminator, as the length is returned: 13 characters become 14. A
	// result of 1023 still fits in the 1024 bytes.
	buf[len++] = '\n';
	return len;
}
static DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);

static ssize_t hid_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", acpi_device_hid(to_acpi_device(dev)));
}
static DEVICE_ATTR(hid, 0444, hid_show, nullptr);

static ssize_t path_show(device *dev, device_attribute *, char *buf)
{
	acpi_device_record *d = to_acpi_device(dev);
	acpi_buffer path = {ACPI_ALLOCATE_BUFFER, nullptr};
	// The name buffer is allocated by the call and has to be freed here.
	if (ACPI_FAILURE(acpi_get_name(d->handle, ACPI_FULL_PATHNAME, &path)))
		return -ENODEV;
	ssize_t n = sprintf(buf, "%s\n", (char *)path.pointer);
	kfree(path.pointer);
	return n;
}
static DEVICE_ATTR(path, 0444, path_show, nullptr);

static ssize_t eject_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	acpi_device_record *d = to_acpi_device(dev);
	if (!count || buf[0] != '1')
		return -EINVAL;
	u32 type;
	// The type itself is not used; the call shows that the handle still names an object.
	if (!d->driver || !d->flags.ejectable || ACPI_FAILURE(acpi_get_type(d->handle, &type)))
		return -ENODEV;
	// Queued, not called, because the removal deletes the very attribute being written. The handle
	// is passed, not the device, so the worker looks the device up again. A successful write means
	// the eject was queued, not that it worked.
	if (ACPI_FAILURE(acpi_os_hotplug_execute(acpi_bus_hot_remove_device, d->handle)))
		return -ENOMEM;
	return (ssize_t)count;
}
static DEVICE_ATTR(eject, 0200, nullptr, eject_store);

static int acpi_bus_match(device *dev, device_driver *drv)
{
	// The bus wants nonzero for a match, while acpi_match_device_ids returns 0 for one.
	return acpi_match_device_ids(to_acpi_device(dev), to_acpi_driver(drv)->ids) == 0;
}

static int acpi_device_uevent(device *dev, kobj_uevent_env *env)
{
	char alias[512];
	int len = create_modalias(to_acpi_device(dev), alias, sizeof(alias));
	if (len < 0)
		return -ENOMEM;
	// A device without identifiers sends its event without MODALIAS.
	if (len == 0)
		return 0;
	return add_uevent_var(env, "MODALIAS=%s", alias);
}

static void notify_device(acpi_handle, u32 event, void *data)
{
	auto *d = (acpi_device_record *)data;
	if (d->driver && d->driver->ops.notify)
		d->driver->ops.notify(d, event);
}

static u32 fixed_event_notify(void *data)
{
	// Fixed events come without a handle or a notify value, so the driver gets 0x100 as the event.
	notify_device(nullptr, 0x100, data);
	return 0;
}

static int install_notify(acpi_device_record *d)
{
	acpi_status st;
	// The fixed buttons have no namespace object to install a handler on and use the fixed events.
	// remove_notify has to make the same choice by device_type.
	if (d->device_type == ACPI_BUS_TYPE_POWER_BUTTON)
		st = acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, fixed_event_notify, d);
	else if (d->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON)
		st = acpi_install_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, fixed_event_notify, d);
	else
		st = acpi_install_notify_handler(d->handle, ACPI_DEVICE_NOTIFY, notify_device, d);
	return ACPI_FAILURE(st) ? -EINVAL : 0;
}

static void remove_notify(acpi_device_record *d)
{
	if (d->device_type == ACPI_BUS_TYPE_POWER_BUTTON)
		acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, fixed_event_notify);
	else if (d->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON)
		acpi_remove_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, fixed_event_notify);
	else
		acpi_remove_notify_handler(d->handle, ACPI_DEVICE_NOTIFY, notify_device);
}

static int acpi_device_probe(device *dev)
{
	acpi_device_record *d = to_acpi_device(dev);
	acpi_driver_record *drv = to_acpi_driver(dev->driver);
	if (!drv->ops.add)
		return -ENOSYS;
	int r = drv->ops.add(d);
	if (r)
		return r;
	// Set after add succeeds, so a device with a failed add has no driver. The error paths below
	// clear it again.
	d->driver = drv;
	// A device added by acpi_bus_add has acpi_op_start off and is left for acpi_bus_start.
	if (d->bus_ops.acpi_op_start && drv->ops.start) {
		r = drv->ops.start(d);
		if (r) {
			if (drv->ops.remove)
				drv->ops.remove(d, 0);
			d->driver = nullptr;
			return r;
		}
	}
	// Installed last, so no event reaches a driver that has not finished add and start.
	if (drv->ops.notify && install_notify(d)) {
		if (drv->ops.remove)
			drv->ops.remove(d, 0);
		d->driver = nullptr;
		return -EINVAL;
	}
	// Keeps the device alive while it is bound; acpi_device_remove drops this reference.
	get_device(dev);
	return 0;
}

static int acpi_device_remove(device *dev)
{
	acpi_device_record *d = to_acpi_device(dev);
	acpi_driver_record *drv = d->driver;
	if (drv) {
		// Events are stopped before the driver's remove frees what its notify would use.
		if (drv->ops.notify)
			remove_notify(d);
		// removal_type is 1 when acpi_bus_remove started this, and 0 for a plain unbind.
		if (drv->ops.remove)
			drv->ops.remove(d, d->removal_type);
	}
	d->driver = nullptr;
	d->driver_data = nullptr;
	put_device(dev);
	return 0;
}

static int acpi_device_suspend(device *dev, int state)
{
	acpi_device_record *d = to_acpi_device(dev);
	if (d->driver && d->driver->ops.suspend)
		return d->driver->ops.suspend(d, state);
	return 0;
}

static int acpi_device_resume(device *dev)
{
	acpi_device_record *d = to_acpi_device(dev);
	if (d->driver && d->driver->ops.resume)
		return d->driver->ops.resume(d);
	return 0;
}

__BEGIN_C
bus_type acpi_bus_type = {
	.name = "acpi",
	.match = acpi_bus_match,
	.uevent = acpi_device_uevent,
	.probe = acpi_device_probe,
	.remove = acpi_device_remove,
	.suspend = acpi_device_suspend,
	.resume = acpi_device_resume,
};

int acpi_bus_get_device(acpi_handle handle, acpi_device_record **device)
{
	if (!device)
		return -EINVAL;
	void *data = nullptr;
	// The handler's address is also the key under which the device was attached, so attach, lookup
	// and detach must all name the same function.
	if (ACPI_FAILURE(acpi_get_data(handle, acpi_bus_data_handler, &data)) || !data)
		return -ENODEV;
	*device = (acpi_device_record *)data;
	return 0;
}

int acpi_match_device_ids(acpi_device_record *device, const acpi_device_id *ids)
{
	// A device that is functioning but not present gets through scan_one, yet matches no driver
	// because of this test.
	if (!(device->status & ACPI_STA_PRESENT))
		return -ENODEV;
	acpi_hardware_id *h;
	list_for_each_entry(h, &device->pnp.ids, list)
		for (const acpi_device_id *id = ids; id && id->id && id->id[0]; id++)
			if (!strcmp(id->id, h->id))
				return 0;
	return -ENOENT;
}

int acpi_bus_register_driver(acpi_driver_record *driver)
{
	if (acpi_disabled)
		return -ENODEV;
	driver->drv.name = driver->name;
	driver->drv.bus = &acpi_bus_type;
	return driver_register(&driver->drv);
}

void acpi_bus_unregister_driver(acpi_driver_record *driver) { driver_unregister(&driver->drv); }
__END_C

static bool has_method(acpi_handle h, const char *name)
{
	acpi_handle tmp;
	// Checks that the name exists, without running it. A null handle, as the fixed buttons have,
	// gives false.
	return h && ACPI_SUCCESS(acpi_get_handle(h, name, &tmp));
}

static void set_bus_id(acpi_device_record *d)
{
	if (!d->parent) {
		strcpy(d->pnp.bus_id, "ACPI");
		return;
	}
	if (d->device_type == ACPI_BUS_TYPE_POWER_BUTTON) {
		strcpy(d->pnp.bus_id, "PWRF");
		return;
	}
	if (d->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON) {
		strcpy(d->pnp.bus_id, "SLPF");
		return;
	}
	char name[8];
	// A single name is four characters and a terminator, so eight bytes are enough.
	acpi_buffer buf = {sizeof(name), name};
	if (ACPI_FAILURE(acpi_get_name(d->handle, ACPI_SINGLE_NAME, &buf))) {
		strcpy(d->pnp.bus_id, "?");
		return;
	}
	// Trailing underscores only: "KU_V" keeps its own.
	if (name[3] == '_') {
		// "LID_" becomes "LID" and "EC__" becomes "EC".
		name[3] = 0;
		if (name[2] == '_')
			name[2] = 0;
	}
	strcpy(d->pnp.bus_id, name);
}

static bool has_ata_methods(acpi_handle h)
{
	return has_method(h, "_GTF") || has_method(h, "_GTM") || has_method(h, "_STM") || has_method(h, "_SDD");
}

// An ejectable drive: the task-file methods sit on it or on its channel.
static bool is_ata_bay(acpi_handle h)
{
	if (!has_method(h, "_EJ0"))
		return false;
	if (has_ata_methods(h))
		return true;
	acpi_handle parent;
	return ACPI_SUCCESS(acpi_get_parent(h, &parent)) && has_ata_methods(parent);
}

static void set_ids(acpi_device_record *d)
{
	// Indexed by device_type. The null entry belongs to ACPI_BUS_TYPE_DEVICE, which does not get
	// past the test below.
	static const char *const fixed[] = {nullptr, "VRXPOWER", "VRXCPU", "VRXTHERM", "VRXPWRBN", "VRXSLPBN"};
	if (d->device_type != ACPI_BUS_TYPE_DEVICE) {
		add_id(d, fixed[d->device_type]);
		return;
	}
	if (!d->parent) {
		add_id(d, "VRXSYSTM");
		return;
	}
	acpi_device_info *info = nullptr;
	if (ACPI_FAILURE(acpi_get_object_info(d->handle, &info))) {
		printk(KERN_ERR PREFIX "%s: Error reading device info\n", "acpi_device_set_id");
	} else {
		// _HID is added before the compatible identifiers, so it becomes the device's name when
		// there is one.
		if (info->valid & ACPI_VALID_HID)
			add_id(d, info->hardware_id);
		for (u32 i = 0; i < info->compat_count; i++)
			add_id(d, info->compat_ids[i]);
		// bus_address marks devices that the parent's bind and unbind callbacks are called for.
		if (info->valid & ACPI_VALID_ADR) {
			d->pnp.bus_address = info->address;
			d->flags.bus_address = 1;
		}
		kfree(info);
	}
	// These identifiers go behind the firmware's own, so they help matching without renaming a
	// device that has a _HID. At most one of the three is added.
	if (is_ata_bay(d->handle)) {
		add_id(d, "VRXIOBAY");
	} else if (has_method(d->handle, "_DCK")) {
		add_id(d, "VRXDOCK");
	} else if (list_empty(&d->pnp.ids) && d->parent == acpi_root) {
		add_id(d, "VRXSYBUS");
		strcpy(d->pnp.device_name, "System Bus");
		strcpy(d->pnp.device_class, "system_bus");
	}
	// Gives the device a name in any case: the first such device is "device:00", the next
	// "device:01".
	if (list_empty(&d->pnp.ids))
		add_id(d, "device");
}

static void acpi_device_release(device *dev)
{
	// Runs when the last reference is dropped, which can be later than device_unregister if
	// someone still holds the device.
	acpi_device_record *d = to_acpi_device(dev);
	free_ids(d);
	kfree(d);
}

static int register_device(acpi_device_record *d)
{
	// Allocated before the lock is taken, and freed again if the name already has a record.
	auto *rec = (acpi_device_bus_id *)kzalloc(sizeof(acpi_device_bus_id), GFP_KERNEL);
	if (!rec) {
		printk(KERN_ERR PREFIX "Memory allocation error\n");
		return -ENOMEM;
	}
	mutex_lock(&acpi_device_lock);
	acpi_device_bus_id *cur, *found = nullptr;
	list_for_each_entry(cur, &acpi_bus_id_list, node) {
		if (!strcmp(cur->bus_id, acpi_device_hid(d))) {
			found = cur;
			break;
		}
	}
	// The first device named PNP0C0A gets instance 0 and becomes "PNP0C0A:00"; the second finds
	// the record, raises it to 1 and becomes "PNP0C0A:01".
	if (found) {
		found->instance_no++;
		kfree(rec);
		rec = found;
	} else {
		// One byte less than the array; the zeroed allocation supplies the terminator.
		strncpy(rec->bus_id, acpi_device_hid(d), sizeof(rec->bus_id) - 1);
		rec->instance_no = 0;
		list_add_tail(&rec->node, &acpi_bus_id_list);
	}
	if (d->parent)
		list_add_tail(&d->node, &d->parent->children);
	if (d->wakeup.flags.valid)
		list_add_tail(&d->wakeup_list, &acpi_wakeup_device_list);
	mutex_unlock(&acpi_device_lock);
	int r = dev_set_name(&d->dev, "%s:%02x", rec->bus_id, rec->instance_no);
	d->dev.parent = d->parent ? &d->parent->dev : nullptr;
	d->dev.bus = &acpi_bus_type;
	d->dev.release = acpi_device_release;
	if (!r)
		r = device_register(&d->dev);
	if (r) {
		printk(KERN_ERR "%s %s: Error registering device\n", "acpi", rec->bus_id);
		mutex_lock(&acpi_device_lock);
		if (d->parent)
			list_del(&d->node);
		// wakeup_list was initialised even if the device never joined the list, so this is
		// harmless without a valid _PRW.
		list_del_init(&d->wakeup_list);
		mutex_unlock(&acpi_device_lock);
		return r;
	}
	bool ok = !device_create_file(&d->dev, &dev_attr_modalias) && !device_create_file(&d->dev, &dev_attr_hid);
	if (d->handle)
		ok = ok && !device_create_file(&d->dev, &dev_attr_path);
	if (has_method(d->handle, "_EJ0"))
		ok = ok && !device_create_file(&d->dev, &dev_attr_eject);
	// Missing attributes are logged but do not undo the registration.
	if (!ok)
		printk(KERN_ERR PREFIX "Error creating sysfs interface for device %s\n", dev_name(&d->dev));
	d->removal_type = 0;
	return 0;
}

// Which D-states the device has, by their _PRx packages and _PSx methods.
static void set_power_data(acpi_device_record *d)
{
	d->power.flags.explicit_get = has_method(d->handle, "_PSC");
	d->power.flags.inrush_current = has_method(d->handle, "_IRC");
	for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3; i++) {
		auto &ps = d->power.states[i];
		// For i = 1 this is "_PR1"; changing index 2 below turns it into "_PS1".
		char name[5] = {'_', 'P', 'R', (char)('0' + i), 0};
		if (ACPI_SUCCESS(acpi_evaluate_reference(d->handle, name, nullptr, &ps.resources)) &&
		    ps.resources.count) {
			d->power.flags.power_resources = 1;
			ps.flags.valid = 1;
		} else {
			// Discards whatever a failed evaluation left in the list, so later loops over it see
			// none.
			ps.resources.count = 0;
		}
		name[2] = 'S';
		if (has_method(d->handle, name)) {
			ps.flags.explicit_set = 1;
			ps.flags.valid = 1;
		}
		// -1 stands for not known. D0 and D3 get their power values after the loop.
		ps.power = -1;
		ps.latency = -1;
	}
	// D0 and D3 count as valid even without any method; D1 and D2 need a _PRx or _PSx.
	d->power.states[ACPI_STATE_D0].flags.valid = 1;
	d->power.states[ACPI_STATE_D0].power = 100;
	d->power.states[ACPI_STATE_D3].flags.valid = 1;
	d->power.states[ACPI_STATE_D3].power = 0;
	d->power.state = ACPI_STATE_UNKNOWN;
}

static acpi_device_record *find_parent(acpi_handle handle)
{
	// A fixed button has no place in the namespace and goes below the root.
	if (!handle)
		return acpi_root;
	acpi_handle h = handle;
	for (;;) {
		acpi_handle parent;
		acpi_status st = acpi_get_parent(h, &parent);
		// The walk went past the namespace root, so there is no parent; this is how the root
		// device itself ends up with none.
		if (st == AE_NULL_ENTRY)
			return nullptr;
		if (ACPI_FAILURE(st))
			return acpi_root;
		acpi_device_record *d;
		if (!acpi_bus_get_device(parent, &d))
			return d;
		// An ancestor without a device, such as a plain scope, is skipped and the next one up is
		// tried.
		h = parent;
	}
}

static int add_single_object(acpi_device_record **child, acpi_handle handle, int type, u32 status, bool add, bool start)
{
	auto *d = (acpi_device_record *)kzalloc(sizeof(acpi_device_record), GFP_KERNEL);
	if (!d) {
		printk(KERN_ERR PREFIX "Memory allocation error\n");
		return -ENOMEM;
	}
	// Initialised before anything can fail, so that free_ids and the list removals work on a
	// device that never joined a list.
	INIT_LIST_HEAD(&d->children);
	INIT_LIST_HEAD(&d->node);
	INIT_LIST_HEAD(&d->wakeup_list);
	INIT_LIST_HEAD(&d->pnp.ids);
	d->device_type = type;
	d->handle = handle;
	d->status = status;
	d->bus_ops.acpi_op_add = add;
	d->bus_ops.acpi_op_start = start;
	// Needed first: set_bus_id and set_ids both treat a device without a parent as the root.
	d->parent = find_parent(handle);
	set_bus_id(d);
	d->flags.dynamic_status = has_method(handle, "_STA");
	d->flags.removable = has_method(handle, "_RMV");
	d->flags.ejectable = has_method(handle, "_EJD") || has_method(handle, "_EJ0");
	d->flags.lockable = has_method(handle, "_LCK");
	d->flags.power_manageable = has_method(handle, "_PS0") || has_method(handle, "_PR0");
	d->flags.wake_capable = has_method(handle, "_PRW");
	d->power.state = ACPI_STATE_UNKNOWN;
	set_ids(d);
	if (d->flags.power_manageable)
		set_power_data(d);
	// Comes after status and set_ids, because the _PRW code matches identifiers. A bad package
	// leaves a device that simply cannot wake.
	if (d->flags.wake_capable && ACPI_FAILURE(acpi_bus_extract_wakeup_device_power_package(d, handle)))
		d->flags.wake_capable = 0;
	if (d->flags.performance_manageable)
		d->performance_state = ACPI_STATE_UNKNOWN;
	// From here on acpi_bus_get_device finds the device by its handle. Later failures must detach
	// it before the record is freed.
	if (handle && ACPI_FAILURE(acpi_attach_data(handle, acpi_bus_data_handler, d))) {
		printk(KERN_ERR PREFIX "Error attaching device data\n");
		free_ids(d);
		kfree(d);
		return -ENODEV;
	}
	// Read only now: the lookup by handle has to find the device.
	if (d->flags.power_manageable)
		(void)acpi_bus_get_power(handle, &d->power.state);
	// The root comes first; the objects below it need to know it.
	if (!d->parent && !acpi_root)
		acpi_root = d;
	// A driver may be bound inside this call, so the record must be complete and findable by now.
	int r = register_device(d);
	if (r) {
		if (acpi_root == d)
			acpi_root = nullptr;
		if (handle)
			acpi_detach_data(handle, acpi_bus_data_handler);
		free_ids(d);
		kfree(d);
		return r;
	}
	// A PCI function's object is tied to it by its bus's parent.
	if (d->flags.bus_address && d->parent && d->parent->ops.bind)
		d->parent->ops.bind(d);
	*child = d;
	return 0;
}

extern "C" acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta)
{
	acpi_status st = acpi_evaluate_integer(handle, "_STA", nullptr, sta);
	// An object without _STA is taken to be present and working, so absence is not an error.
	if (st == AE_NOT_FOUND) {
		*sta = ACPI_STA_DEFAULT;
		return AE_OK;
	}
	return st;
}

extern "C" int acpi_bus_get_status(acpi_device_record *device)
{
	unsigned long long sta = 0;
	if (ACPI_FAILURE(acpi_bus_get_status_handle(device->handle, &sta)))
		return -ENODEV;
	device->status = (u32)sta;
	return 0;
}

// Passed through the whole walk. add creates missing devices, start starts them, and first
// remembers the topmost device as the result.
struct scan_ops {
	bool add, start;
	acpi_device_record *first;
};

// One namespace object: classify it, create its device, and say whether
// to go on below it.
static acpi_status scan_one(acpi_handle handle, u32, void *context, void **)
{
	auto *ops = (scan_ops *)context;
	u32 type;
	// AE_OK without a device skips just this object and goes on below it; AE_CTRL_DEPTH skips
	// everything below as well.
	if (ACPI_FAILURE(acpi_get_type(handle, &type)))
		return AE_OK;
	int bus_type;
	unsigned long long sta = ACPI_STA_DEFAULT;
	switch (type) {
	case ACPI_TYPE_ANY:
	case ACPI_TYPE_DEVICE:
		bus_type = ACPI_BUS_TYPE_DEVICE;
		// The namespace root is not asked for a status and keeps the default.
		if (handle != ACPI_ROOT_OBJECT && ACPI_FAILURE(acpi_bus_get_status_handle(handle, &sta)))
			return AE_OK;
		break;
	case ACPI_TYPE_PROCESSOR:
		bus_type = ACPI_BUS_TYPE_PROCESSOR;
		if (ACPI_FAILURE(acpi_bus_get_status_handle(handle, &sta)))
			return AE_OK;
		break;
	case ACPI_TYPE_THERMAL:
		bus_type = ACPI_BUS_TYPE_THERMAL;
		break;
	case ACPI_TYPE_POWER:
		bus_type = ACPI_BUS_TYPE_POWER;
		break;
	default:
		return AE_OK;
	}
	// Either bit is enough: a status of 0x08, functioning but not present, still gets a device so
	// that its children are reached, while 0 ends this branch.
	if (!(sta & ACPI_STA_PRESENT) && !(sta & ACPI_STA_FUNCTIONING))
		return AE_CTRL_DEPTH;
	acpi_device_record *d = nullptr;
	// An existing device is reused, so scanning a subtree again creates just what is new.
	if (acpi_bus_get_device(handle, &d)) {
		d = nullptr;
		if (ops->add)
			add_single_object(&d, handle, bus_type, (u32)sta, ops->add, ops->start);
	}
	if (!d)
		return AE_CTRL_DEPTH;
	// When adding, probe has already called start, so this is for a separate start pass.
	if (ops->start && !ops->add && d->driver && d->driver->ops.start && d->driver->ops.start(d))
		return AE_CTRL_DEPTH;
	if (!ops->first)
		ops->first = d;
	return AE_OK;
}

static int acpi_bus_scan(acpi_handle handle, scan_ops *ops)
{
	// The walk does not visit its starting object, hence the direct call first. AE_CTRL_DEPTH does
	// not count as success, so an absent start object ends the scan here.
	if (ACPI_SUCCESS(scan_one(handle, 0, ops, nullptr)))
		acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, scan_one, ops, nullptr);
	return ops->first ? 0 : -ENODEV;
}

extern "C" int acpi_bus_add(acpi_device_record **child, acpi_device_record *, acpi_handle handle, int)
{
	scan_ops ops = {true, false, nullptr};
	(void)acpi_bus_scan(handle, &ops);
	// The return value is 0 even if nothing was found; a null child tells the caller so. The
	// parent argument is unused, as find_parent gets it from the namespace.
	if (child)
		*child = ops.first;
	return 0;
}

extern "C" int acpi_bus_start(acpi_device_record *device)
{
	if (!device)
		return -EINVAL;
	// Starts the devices that already exist at and below this one and creates none.
	scan_ops ops = {false, true, nullptr};
	(void)acpi_bus_scan(device->handle, &ops);
	return 0;
}

// Unbinds the driver and, when asked, takes the device off the bus.
static int acpi_bus_remove(acpi_device_record *d, int rmdevice)
{
	d->removal_type = 1;	/* eject */
	device_release_driver(&d->dev);
	// Without rmdevice the device stays registered and attached, just without a driver.
	if (!rmdevice)
		return 0;
	// Called while the device is still linked and attached, so the callback can use both.
	if (d->flags.bus_address && d->parent && d->parent->ops.unbind)
		d->parent->ops.unbind(d);
	mutex_lock(&acpi_device_lock);
	if (d->parent)
		list_del_init(&d->node);
	list_del_init(&d->wakeup_list);
	mutex_unlock(&acpi_device_lock);
	if (has_method(d->handle, "_EJ0"))
		device_remove_file(&d->dev, &dev_attr_eject);
	device_remove_file(&d->dev, &dev_attr_modalias);
	device_remove_file(&d->dev, &dev_attr_hid);
	if (d->handle)
		device_remove_file(&d->dev, &dev_attr_path);
	// Last: the node of an unloaded table is freed with it.
	if (d->handle)
		acpi_detach_data(d->handle, acpi_bus_data_handler);
	// May drop the last reference and free d, so nothing may touch it afterwards.
	device_unregister(&d->dev);
	return 0;
}

// Depth first: every device below goes before its parent, the start one
// last; the first failure stops the walk.
static int trim_below(acpi_handle parent)
{
	acpi_handle child = nullptr, next;
	while (ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_ANY, parent, child, &next))) {
		child = next;
		int r = trim_below(child);
		acpi_device_record *d;
		// An object without a device is passed over, but its children have been trimmed by the
		// call above.
		if (!r && !acpi_bus_get_device(child, &d))
			r = acpi_bus_remove(d, 1);
		if (r)
			return r;
	}
	return 0;
}

extern "C" int acpi_bus_trim(acpi_device_record *start, int rmdevice)
{
	if (!start)
		return -EINVAL;
	// The devices below are taken off the bus even when rmdevice is 0; the flag applies to the
	// start device alone.
	int r = start->handle ? trim_below(start->handle) : 0;
	return r ? r : acpi_bus_remove(start, rmdevice);
}

extern "C" void acpi_bus_hot_remove_device(void *context)
{
	acpi_handle handle = (acpi_handle)context;
	acpi_device_record *d = nullptr;
	// The work was queued, so the device may have been removed in the meantime.
	if (acpi_bus_get_device(handle, &d))
		return;
	// Copied now, because the trim below can free d. After it, only the handle is used.
	bool lockable = d->flags.lockable;
	if (acpi_bus_trim(d, 1)) {
		printk(KERN_ERR PREFIX "Removing device failed\n");
		return;
	}
	acpi_status st = acpi_evaluate_object(handle, "_PS3", nullptr, nullptr);
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND && st != AE_AML_NO_RETURN_VALUE)
		printk(KERN_WARNING PREFIX "Power-off device failed\n");
	acpi_object arg = {};
	arg.integer.type = ACPI_TYPE_INTEGER;
	acpi_object_list args = {1, &arg};
	// The order is power off, unlock with _LCK(0), then eject with _EJ0(1). args points at arg, so
	// changing its value is enough to reuse it.
	if (lockable) {
		arg.integer.value = 0;
		(void)acpi_evaluate_object(handle, "_LCK", &args, nullptr);
	}
	arg.integer.value = 1;
	st = acpi_evaluate_object(handle, "_EJ0", &args, nullptr);
	if (ACPI_FAILURE(st) && st != AE_AML_NO_RETURN_VALUE)
		printk(KERN_WARNING PREFIX "Eject device failed\n");
}

extern "C" acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd)
{
	acpi_handle tmp;
	acpi_status st = acpi_get_handle(handle, "_EJD", &tmp);
	if (ACPI_FAILURE(st))
		return st;
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	st = acpi_evaluate_object(handle, "_EJD", nullptr, &buf);
	if (ACPI_SUCCESS(st)) {
		auto *o = (acpi_object *)buf.pointer;
		// _EJD must give a path as a string, which is looked up from the namespace root.
		if (!o || o->type != ACPI_TYPE_STRING)
			st = AE_TYPE;
		else
			st = acpi_get_handle(ACPI_ROOT_OBJECT, o->string.pointer, ejd);
	}
	kfree(buf.pointer);
	return st;
}

static int add_fixed_button(int type)
{
	acpi_device_record *d = nullptr;
	// The null handle skips the namespace steps, and the default status lets drivers match the
	// button.
	return add_single_object(&d, nullptr, type, ACPI_STA_DEFAULT, true, true);
}

extern "C" int acpi_scan_init(void)
{
	if (bus_register(&acpi_bus_type))
		printk(KERN_ERR PREFIX "Could not register bus type\n");
	// Adds and starts in one pass, so drivers registered earlier bind as the devices appear.
	scan_ops ops = {true, true, nullptr};
	int r = acpi_bus_scan(ACPI_ROOT_OBJECT, &ops);
	if (!r) {
		// FADT flag bits 4 and 5: the buttons are control-method devices.
		if (!(acpi_gbl_FADT.flags & (1u << 4)))
			r = add_fixed_button(ACPI_BUS_TYPE_POWER_BUTTON);
		// A set bit means firmware has its own button device. With flags of 0x10, bit 4 is set and
		// bit 5 clear, so just the sleep button is created here.
		if (!(acpi_gbl_FADT.flags & (1u << 5)))
			r = add_fixed_button(ACPI_BUS_TYPE_SLEEP_BUTTON);
	}
	if (r && acpi_root) {
		device_unregister(&acpi_root->dev);
		acpi_root = nullptr;
	}
	return r;
}
