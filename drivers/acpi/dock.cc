// Docking stations and ejectable bays: the devices that depend on each
// (by _EJD), the firmware's dock, undock and eject notifications handled
// in a fixed order on the hot-plug queue, callbacks and a notifier for
// other drivers, and a "dock" platform device per station in sysfs.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_dock.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kobject.h"
#include "vorix/moduleparam.h"
#include "vorix/notifier.h"
#include "vorix/platform_device.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "dock."

#define PREFIX "ACPI: "
#define ACPI_DOCK_DRIVER_DESCRIPTION "ACPI Dock Station Driver"

#define DOCK_DOCKING 0x00000001
#define DOCK_UNDOCKING 0x00000002
#define DOCK_IS_DOCK 0x00000010
#define DOCK_IS_ATA 0x00000020
#define DOCK_IS_BAT 0x00000040

// These choose both the uevent text and, in dock_event, whether user space or the drivers hear
// first.
#define DOCK_EVENT 3
#define UNDOCK_EVENT 2

static ATOMIC_NOTIFIER_HEAD(dock_notifier_list);

// Whether an eject request undocks at once or waits for user space.
static bool immediate_undock = true;
// Mode 0644 lets root change the value at run time, and dock_notify reads it afresh for each
// request. Stations flagged DOCK_IS_ATA wait for user space even when it is true, unless the
// device has already gone.
module_param(immediate_undock, bool, 0644);

// handle and dock_device are set by dock_add before the station is listed.
struct dock_station {
	acpi_handle handle;
	// One dock or undock at a time: the notify work and the undock file
	// both run the sequence; taken before hp_lock.
	mutex event_lock;
	// The jiffies at which the last dock attempt ended, successful or not. dock_in_progress counts
	// the second after it as still docking.
	unsigned long last_dock_time __guarded_by(event_lock);
	u32 flags __guarded_by(event_lock);
	spinlock_t dd_lock;
	mutex hp_lock;
	// Owns its records: dock_free frees them through this list.
	list_head dependent_devices __guarded_by(dd_lock);
	// The records of dependent_devices that have driver callbacks registered, linked through
	// hotplug_list. Nothing is freed through this list.
	list_head hotplug_devices __guarded_by(hp_lock);
	list_head sibling;	/* dock_stations: changed at start-up and removal only */
	platform_device *dock_device;
};

// The flags for the sysfs files, which report a moment: the kind bits are
// fixed once the files exist, and a dock in progress may end meanwhile.
static u32 dock_flags_hint(const dock_station *ds) __no_lock_analysis { return READ_ONCE(ds->flags); }

// One device that follows one station; a device dependent on two stations has a record in each. A
// record stays on the list member for the station's life, and on hotplug_list only while callbacks
// are registered.
struct dock_dependent_record {
	list_head list;
	list_head hotplug_list;
	acpi_handle handle;
	// Null until register_hotplug_dock_device fills it in. Its handler and uevent members are each
	// optional, and callers test them.
	const dock_hotplug_ops *ops;
	void *context;
};

static LIST_HEAD(dock_stations);
// Also supplies the platform device id of the next station in dock_add. While it is zero, the
// exported functions return early.
static int dock_station_count;

static bool has_method(acpi_handle h, const char *name)
{
	acpi_handle tmp;
	return h && ACPI_SUCCESS(acpi_get_handle(h, name, &tmp));
}

static bool is_ata(acpi_handle h)
{
	return has_method(h, "_GTF") || has_method(h, "_GTM") || has_method(h, "_STM") || has_method(h, "_SDD");
}

static bool is_battery(acpi_handle h)
{
	acpi_device_info *info = nullptr;
	if (ACPI_FAILURE(acpi_get_object_info(h, &info)))
		return false;
	// hardware_id means something only when the valid mask has the HID bit, so the mask is tested
	// before the string.
	bool r = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id, "PNP0C0A");
	kfree(info);
	return r;
}

static bool is_ejectable_bay(acpi_handle h)
{
	// A bay must have _EJ0, and must itself be a battery or ATA device or sit directly below an
	// ATA device. Only the immediate parent is tried.
	if (!has_method(h, "_EJ0"))
		return false;
	if (is_battery(h) || is_ata(h))
		return true;
	acpi_handle parent;
	return ACPI_SUCCESS(acpi_get_parent(h, &parent)) && is_ata(parent);
}

static dock_dependent_record *find_dock_dependent_device(dock_station *ds, acpi_handle handle)
{
	dock_dependent_record *dd, *found = nullptr;
	spin_lock(&ds->dd_lock);
	list_for_each_entry(dd, &ds->dependent_devices, list) {
		if (handle == dd->handle) {
			found = dd;
			break;
		}
	}
	spin_unlock(&ds->dd_lock);
	// The pointer is used after dd_lock is dropped. That works because records are freed only
	// together with their station, in dock_free.
	return found;
}

static void add_dock_dependent_device(dock_station *ds, acpi_handle handle)
{
	// This allocation may sleep, so it comes before the spinlock is taken. Zeroing leaves ops and
	// context null, which means no callbacks. If it fails, the device is simply not listed and
	// dock_add goes on.
	auto *dd = (dock_dependent_record *)kzalloc(sizeof(dock_dependent_record), GFP_KERNEL);
	if (!dd)
		return;
	dd->handle = handle;
	INIT_LIST_HEAD(&dd->list);
	// An empty hotplug_list is how register_hotplug_dock_device knows that the record is not yet
	// on hotplug_devices.
	INIT_LIST_HEAD(&dd->hotplug_list);
	spin_lock(&ds->dd_lock);
	list_add_tail(&dd->list, &ds->dependent_devices);
	spin_unlock(&ds->dd_lock);
}

static bool is_dock(acpi_handle handle) { return has_method(handle, "_DCK"); }

static dock_station *station_of(acpi_handle handle)
{
	dock_station *ds;
	list_for_each_entry(ds, &dock_stations, sibling)
		if (ds->handle == handle)
			return ds;
	return nullptr;
}

extern "C" int is_dock_device(acpi_handle handle)
{
	if (!dock_station_count)
		return 0;
	// A dock is recognised by its _DCK method. A bay has none and is found in the loop below,
	// because dock_add lists each station as a dependent of itself.
	if (is_dock(handle))
		return 1;
	dock_station *ds;
	list_for_each_entry(ds, &dock_stations, sibling)
		if (find_dock_dependent_device(ds, handle))
			return 1;
	return 0;
}

static bool dock_present(dock_station *ds)
{
	unsigned long long sta;
	// The station is present if _STA evaluates and is nonzero; a failed evaluation counts as
	// absent.
	return ACPI_SUCCESS(acpi_evaluate_integer(ds->handle, "_STA", nullptr, &sta)) && sta;
}

// The station's ACPI device exists while it is docked.
static acpi_device_record *dock_device_of(acpi_handle handle)
{
	acpi_device_record *d = nullptr;
	return acpi_bus_get_device(handle, &d) ? nullptr : d;
}

static void dock_create_acpi_device(acpi_handle handle)
{
	// An existing device is left alone, so a handle that was already added, for instance along
	// with its parent, is not added twice.
	if (dock_device_of(handle))
		return;
	acpi_handle parent;
	acpi_device_record *parent_device = nullptr;
	if (ACPI_SUCCESS(acpi_get_parent(handle, &parent)))
		parent_device = dock_device_of(parent);
	acpi_device_record *d = nullptr;
	if (!acpi_bus_add(&d, parent_device, handle, ACPI_BUS_TYPE_DEVICE) && d)
		(void)acpi_bus_start(d);
}

static void dock_remove_acpi_device(acpi_handle handle)
{
	// Removing one dependent can take the devices below it along, so a handle without a device is
	// no error here.
	if (acpi_device_record *d = dock_device_of(handle))
		(void)acpi_bus_trim(d, 1);
}

// Driver handlers run before the ACPI devices change in both directions: before removal on an
// eject, before creation on a dock. They are called with hp_lock held, so a handler must not
// register or unregister a device of the same station, which would take that mutex again.
static void hotplug_dock_devices(dock_station *ds, u32 event)
{
	mutex_lock(&ds->hp_lock);
	dock_dependent_record *dd;
	list_for_each_entry(dd, &ds->hotplug_devices, hotplug_list)
		if (dd->ops && dd->ops->handler)
			dd->ops->handler(dd->handle, event, dd->context);
	list_for_each_entry(dd, &ds->dependent_devices, list) {
		if (event == ACPI_NOTIFY_EJECT_REQUEST)
			dock_remove_acpi_device(dd->handle);
		else
			dock_create_acpi_device(dd->handle);
	}
	mutex_unlock(&ds->hp_lock);
}

static void dock_event(dock_station *ds, u32 event, int num)
{
	device *dev = &ds->dock_device->dev;
	// "EVENT=undock" is twelve characters, and the terminator makes thirteen.
	char event_string[13];
	char *envp[] = {event_string, nullptr};
	strcpy(event_string, num == UNDOCK_EVENT ? "EVENT=undock" : "EVENT=dock");
	// On a dock user space is told before the drivers' uevent callbacks run; on an undock the
	// callbacks run first and the uevent follows after the second test below.
	if (num == DOCK_EVENT)
		(void)kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
	mutex_lock(&ds->hp_lock);
	dock_dependent_record *dd;
	list_for_each_entry(dd, &ds->hotplug_devices, hotplug_list)
		if (dd->ops && dd->ops->uevent)
			dd->ops->uevent(dd->handle, event, dd->context);
	mutex_unlock(&ds->hp_lock);
	if (num != DOCK_EVENT)
		(void)kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
}

static acpi_status eval_int_arg(acpi_handle h, const char *method, u64 v)
{
	acpi_object arg = {};
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = v;
	acpi_object_list args = {1, &arg};
	acpi_status st = acpi_evaluate_object(h, method, &args, nullptr);
	// A method that ran but returned nothing gives AE_AML_NO_RETURN_VALUE. That is success for
	// _DCK, _LCK and _EJ0, whose results are not used.
	return st == AE_AML_NO_RETURN_VALUE ? AE_OK : st;
}

static void handle_dock(dock_station *ds, int dock)
{
	acpi_buffer path = {ACPI_ALLOCATE_BUFFER, nullptr};
	// The path serves the messages only: if it can't be had, _DCK still runs. The buffer is
	// allocated by the call and freed at the end.
	bool named = ACPI_SUCCESS(acpi_get_name(ds->handle, ACPI_FULL_PATHNAME, &path));
	if (named)
		printk(KERN_INFO PREFIX "%s - %s\n", (char *)path.pointer, dock ? "docking" : "undocking");
	acpi_status st = eval_int_arg(ds->handle, "_DCK", dock ? 1 : 0);
	// AE_NOT_FOUND is normal for a bay, which became a station without having _DCK.
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
		acpi_exception("dock", __LINE__, st, "%s - failed to execute _DCK",
			       named ? (char *)path.pointer : "dock");
	if (named)
		kfree(path.pointer);
}

static void dock_lock(dock_station *ds, int lock)
{
	acpi_status st = eval_int_arg(ds->handle, "_LCK", lock ? 1 : 0);
	// A station without _LCK is not an error, and a failure is only logged: neither docking nor
	// undocking stops for it.
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
		printk(KERN_WARNING PREFIX "%s device failed\n", lock ? "Locking" : "Unlocking");
}

static bool dock_in_progress(dock_station *ds) __requires(ds->event_lock)
{
	// With HZ at 1000 and a dock that ended at jiffies 5000, this holds until jiffies reaches
	// 6000. An eject request in that second gets -EBUSY, and a further bus check is ignored.
	// time_before keeps the comparison right when jiffies wraps.
	return (ds->flags & DOCK_DOCKING) || time_before(jiffies, ds->last_dock_time + HZ);
}

static void begin_dock(dock_station *ds) __requires(ds->event_lock) { ds->flags |= DOCK_DOCKING; }

static void complete_dock(dock_station *ds) __requires(ds->event_lock)
{
	ds->flags &= ~DOCK_DOCKING;
	ds->last_dock_time = jiffies;
}

// Marks a request, not a finished undock: dock_notify sets it even when it only tells user space.
// handle_eject_request clears it once the station is gone.
static void begin_undock(dock_station *ds) __requires(ds->event_lock) { ds->flags |= DOCK_UNDOCKING; }
static void complete_undock(dock_station *ds) __requires(ds->event_lock) { ds->flags &= ~DOCK_UNDOCKING; }

// The order matters: the dependent ACPI devices are removed before _DCK(0) disconnects them, and
// the lock is released before _EJ0 asks for the eject. The caller sets DOCK_UNDOCKING first.
static int handle_eject_request(dock_station *ds, u32 event) __requires(ds->event_lock)
{
	if (dock_in_progress(ds))
		return -EBUSY;
	// User space hears of it while the dependent devices are still there.
	dock_event(ds, event, UNDOCK_EVENT);
	hotplug_dock_devices(ds, ACPI_NOTIFY_EJECT_REQUEST);
	handle_dock(ds, 0);
	dock_lock(ds, 0);
	if (has_method(ds->handle, "_EJ0"))
		(void)eval_int_arg(ds->handle, "_EJ0", 1);
	// _STA alone decides whether the undock worked; the results of _DCK, _LCK and _EJ0 do not
	// count.
	if (dock_present(ds)) {
		printk(KERN_ERR PREFIX "Unable to undock!\n");
		return -EBUSY;
	}
	complete_undock(ds);
	return 0;
}

static void dock_notify(acpi_handle handle, u32 event, dock_station *ds)
{
	// Held for the whole sequence, so a write to the undock file waits until this event has been
	// dealt with.
	mutex_guard g(&ds->event_lock);
	bool surprise_removal = false;
	// A dock's device check is an undock request.
	if ((ds->flags & DOCK_IS_DOCK) && event == ACPI_NOTIFY_DEVICE_CHECK)
		event = ACPI_NOTIFY_EJECT_REQUEST;
	switch (event) {
	case ACPI_NOTIFY_BUS_CHECK:
	case ACPI_NOTIFY_DEVICE_CHECK:
		// A check docks the station only if it has no ACPI device yet and no dock is running or
		// just finished. On any other path the code below decides whether the station has
		// vanished.
		if (!dock_in_progress(ds) && !dock_device_of(ds->handle)) {
			begin_dock(ds);
			handle_dock(ds, 1);
			// _DCK may report success without a station being there, so _STA is asked before
			// anyone is told. complete_dock on this path starts the one-second window for a failed
			// attempt too.
			if (!dock_present(ds)) {
				printk(KERN_ERR PREFIX "Unable to dock!\n");
				complete_dock(ds);
				break;
			}
			// These callbacks run once the station is confirmed, but before the dependents' ACPI
			// devices are created.
			atomic_notifier_call_chain(&dock_notifier_list, event, nullptr);
			hotplug_dock_devices(ds, event);
			// The flag is cleared before the uevent goes out, so a program that reads the flags
			// file in response no longer sees DOCK_DOCKING.
			complete_dock(ds);
			dock_event(ds, event, DOCK_EVENT);
			dock_lock(ds, 1);
			break;
		}
		// An ACPI device exists here, or a dock is under way. If the station is present, nothing
		// has changed. If a device exists but _STA says the station is gone, it was pulled without
		// a request and the check turns into an eject.
		if (dock_present(ds) || dock_in_progress(ds))
			break;
		surprise_removal = true;
		event = ACPI_NOTIFY_EJECT_REQUEST;
		[[fallthrough]];
	case ACPI_NOTIFY_EJECT_REQUEST:
		begin_undock(ds);
		// A surprise removal is handled at once whatever the settings, as there is nothing left to
		// wait for. Otherwise an ATA bay, or any station with immediate_undock off, only sends the
		// uevent, and user space completes the undock by writing the undock file.
		if ((immediate_undock && !(ds->flags & DOCK_IS_ATA)) || surprise_removal)
			(void)handle_eject_request(ds, event);
		else
			dock_event(ds, event, UNDOCK_EVENT);
		break;
	default:
		printk(KERN_ERR PREFIX "Unknown dock event %d\n", (int)event);
	}
	(void)handle;
}

// Carries one notification from the bus notifier to the hot-plug queue; acpi_dock_deferred_cb
// frees it after use.
struct dock_data {
	acpi_handle handle;
	unsigned long event;
	dock_station *ds;
};

static void acpi_dock_deferred_cb(void *context)
{
	auto *data = (dock_data *)context;
	dock_notify(data->handle, (u32)data->event, data->ds);
	kfree(data);
}

static int acpi_dock_notifier_call(notifier_block *, unsigned long event, void *data)
{
	// The bus notifier also hears events that don't concern docking, so these are dropped before
	// the station lookup. Each path returns 0, which lets the rest of the chain run.
	if (event != ACPI_NOTIFY_BUS_CHECK && event != ACPI_NOTIFY_DEVICE_CHECK && event != ACPI_NOTIFY_EJECT_REQUEST)
		return 0;
	auto handle = (acpi_handle)data;
	// Only a station's own handle matches; notifications for a dependent device are left to
	// others.
	dock_station *ds = station_of(handle);
	if (!ds)
		return 0;
	auto *dd = (dock_data *)kmalloc(sizeof(dock_data), GFP_KERNEL);
	if (!dd)
		return 0;
	*dd = {handle, event, ds};
	// If the work was not queued, the callback won't run to free the data, so it is freed here.
	if (ACPI_FAILURE(acpi_os_hotplug_execute(acpi_dock_deferred_cb, dd)))
		kfree(dd);
	return 0;
}

static notifier_block dock_acpi_notifier = {
	.notifier_call = acpi_dock_notifier_call,
};

extern "C" int register_dock_notifier(notifier_block *nb)
{
	if (!dock_station_count)
		return -ENODEV;
	// The list is an atomic notifier chain, so callbacks registered here must not sleep.
	return atomic_notifier_chain_register(&dock_notifier_list, nb);
}

extern "C" void unregister_dock_notifier(notifier_block *nb)
{
	if (!dock_station_count)
		return;
	(void)atomic_notifier_chain_unregister(&dock_notifier_list, nb);
}

extern "C" int register_hotplug_dock_device(acpi_handle handle, const dock_hotplug_ops *ops, void *context)
{
	if (!dock_station_count)
		return -ENODEV;
	// Stays -EINVAL unless at least one station lists the handle as a dependent; one match is
	// enough for 0.
	int ret = -EINVAL;
	dock_station *ds;
	// A bay inside a dock is dependent on both.
	list_for_each_entry(ds, &dock_stations, sibling) {
		dock_dependent_record *dd = find_dock_dependent_device(ds, handle);
		if (!dd)
			continue;
		dd->ops = ops;
		dd->context = context;
		mutex_lock(&ds->hp_lock);
		// Registering the same handle again replaces its ops and context but does not link the
		// record twice, which would corrupt the list.
		if (list_empty(&dd->hotplug_list))
			list_add_tail(&dd->hotplug_list, &ds->hotplug_devices);
		mutex_unlock(&ds->hp_lock);
		ret = 0;
	}
	return ret;
}

extern "C" void unregister_hotplug_dock_device(acpi_handle handle)
{
	if (!dock_station_count)
		return;
	dock_station *ds;
	list_for_each_entry(ds, &dock_stations, sibling) {
		dock_dependent_record *dd = find_dock_dependent_device(ds, handle);
		if (!dd)
			continue;
		mutex_lock(&ds->hp_lock);
		// The record itself stays with the station, and its callbacks stop because only
		// hotplug_devices is walked for them. Reinitialising the link lets the device register
		// again.
		list_del_init(&dd->hotplug_list);
		mutex_unlock(&ds->hp_lock);
	}
}

// ---- sysfs ----

static dock_station *station_of_dev(device *dev) { return *(dock_station **)dev->platform_data; }

static ssize_t show_docked(device *dev, device_attribute *, char *buf)
{
	// Reports whether the station's ACPI device exists, not what _STA says, so it follows the
	// sequence in dock_notify rather than the hardware.
	return sprintf(buf, "%u\n", dock_device_of(station_of_dev(dev)->handle) ? 1u : 0u);
}
static DEVICE_ATTR(docked, 0444, show_docked, nullptr);

static ssize_t write_undock(device *dev, device_attribute *, const char *, size_t count)
{
	// Any nonempty write starts an undock; the bytes are not read. immediate_undock and the ATA
	// flag are not consulted, so this is how a deferred request is carried out.
	if (!count)
		return -EINVAL;
	dock_station *ds = station_of_dev(dev);
	int ret;
	{
		mutex_guard g(&ds->event_lock);
		begin_undock(ds);
		ret = handle_eject_request(ds, ACPI_NOTIFY_EJECT_REQUEST);
	}
	return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR(undock, 0200, nullptr, write_undock);

static ssize_t show_dock_uid(device *dev, device_attribute *, char *buf)
{
	unsigned long long uid;
	// A station without a usable _UID reads as an empty file, not as an error.
	if (ACPI_FAILURE(acpi_evaluate_integer(station_of_dev(dev)->handle, "_UID", nullptr, &uid)))
		return 0;
	return sprintf(buf, "%llx\n", uid);
}
static DEVICE_ATTR(uid, 0444, show_dock_uid, nullptr);

static ssize_t show_flags(device *dev, device_attribute *, char *buf)
{
	// The flags print as a decimal sum: an idle dock that also has ATA methods shows 0x10 + 0x20 =
	// 48.
	return sprintf(buf, "%d\n", (int)dock_flags_hint(station_of_dev(dev)));
}
static DEVICE_ATTR(flags, 0444, show_flags, nullptr);

static ssize_t show_dock_type(device *dev, device_attribute *, char *buf)
{
	u32 f = dock_flags_hint(station_of_dev(dev));
	// Several kind bits may be set and the first match wins, so a dock with ATA methods is a
	// "dock_station".
	const char *type = (f & DOCK_IS_DOCK) ? "dock_station" : (f & DOCK_IS_ATA) ? "ata_bay"
			   : (f & DOCK_IS_BAT)	  ? "battery_bay"
						  : "unknown";
	return sprintf(buf, "%s\n", type);
}
static DEVICE_ATTR(type, 0444, show_dock_type, nullptr);

static const device_attribute *const dock_attributes[] = {&dev_attr_docked, &dev_attr_undock, &dev_attr_uid,
							   &dev_attr_flags, &dev_attr_type};

// ---- finding the stations ----

static acpi_status find_dock_devices(acpi_handle handle, u32, void *context, void **)
{
	auto *ds = (dock_station *)context;
	acpi_handle ejd, parent;
	// A device belongs to the station if its own _EJD names it or, failing that, its parent's
	// does. The else keeps a device that meets both tests from being listed twice. The walk
	// continues whatever is found.
	if (ACPI_SUCCESS(acpi_bus_get_ejd(handle, &ejd)) && ejd == ds->handle) {
		add_dock_dependent_device(ds, handle);
	} else if (ACPI_SUCCESS(acpi_get_parent(handle, &parent)) &&
		   ACPI_SUCCESS(acpi_bus_get_ejd(parent, &ejd)) && ejd == ds->handle) {
		add_dock_dependent_device(ds, handle);
	}
	return AE_OK;
}

static void dock_free(dock_station *ds)
{
	dock_dependent_record *dd, *tmp;
	list_for_each_entry_safe(dd, tmp, &ds->dependent_devices, list) {
		list_del(&dd->list);
		kfree(dd);
	}
	kfree(ds);
}

static int dock_add(acpi_handle handle)
{
	auto *ds = (dock_station *)kzalloc(sizeof(dock_station), GFP_KERNEL);
	if (!ds)
		return -ENOMEM;
	ds->handle = handle;
	INIT_LIST_HEAD(&ds->dependent_devices);
	INIT_LIST_HEAD(&ds->hotplug_devices);
	INIT_LIST_HEAD(&ds->sibling);
	spin_lock_init(&ds->dd_lock);
	mutex_init(&ds->hp_lock);
	mutex_init(&ds->event_lock);

	// The count so far is the id, so the first station becomes dock.0.
	platform_device *pdev = platform_device_alloc("dock", dock_station_count);
	if (!pdev) {
		kfree(ds);
		return -ENOMEM;
	}
	// The platform data is a copy of the pointer, not of the station, which is why station_of_dev
	// reads a dock_station pointer out of it.
	int ret = platform_device_add_data(pdev, &ds, sizeof(ds));
	if (!ret)
		ret = platform_device_add(pdev);
	if (ret) {
		platform_device_put(pdev);
		kfree(ds);
		return ret;
	}
	ds->dock_device = pdev;
	// dock_event reports through this kobject, so its uevents must not be suppressed.
	pdev->dev.kobj.uevent_suppress = 0;
	{
		// Not listed yet: uncontended, held for the fields' contract.
		mutex_guard g(&ds->event_lock);
		// Set back one second so that dock_in_progress is false at once and the first event is not
		// mistaken for a repeat.
		ds->last_dock_time = jiffies - HZ;
		if (is_dock(handle))
			ds->flags |= DOCK_IS_DOCK;
		if (is_ata(handle))
			ds->flags |= DOCK_IS_ATA;
		if (is_battery(handle))
			ds->flags |= DOCK_IS_BAT;
	}
	for (u32 i = 0; i < ARRAY_SIZE(dock_attributes); i++) {
		ret = device_create_file(&pdev->dev, dock_attributes[i]);
		// Only files already created are removed: if the one at index 2 fails, the loop removes 1
		// and then 0.
		if (ret) {
			printk(KERN_ERR "Error %d adding sysfs file\n", ret);
			while (i--)
				device_remove_file(&pdev->dev, dock_attributes[i]);
			platform_device_unregister(pdev);
			kfree(ds);
			return ret;
		}
	}
	(void)acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_dock_devices, ds, nullptr);
	// The station is dependent on itself: it comes and goes with the rest.
	add_dock_dependent_device(ds, handle);
	dock_station_count++;
	// Listed last, when the flags, files and dependents are in place; until then station_of can't
	// find it.
	list_add(&ds->sibling, &dock_stations);
	return 0;
}

static void dock_remove(dock_station *ds)
{
	platform_device *pdev = ds->dock_device;
	// Unlisted first so that lookups stop finding it. The files go before dock_free because they
	// reach the station through the platform data.
	list_del(&ds->sibling);
	for (u32 i = ARRAY_SIZE(dock_attributes); i--;)
		device_remove_file(&pdev->dev, dock_attributes[i]);
	platform_device_unregister(pdev);
	dock_free(ds);
}

static acpi_status find_dock(acpi_handle handle, u32, void *, void **)
{
	if (is_dock(handle))
		(void)dock_add(handle);
	return AE_OK;
}

static acpi_status find_bay(acpi_handle handle, u32, void *, void **)
{
	// dock_init runs this walk after the one for docks, so docks get the lower ids. The is_dock
	// test keeps a dock that also looks like a bay from becoming two stations.
	if (!is_dock(handle) && is_ejectable_bay(handle))
		(void)dock_add(handle);
	return AE_OK;
}

extern "C" int dock_init(void)
{
	if (acpi_disabled)
		return 0;
	(void)acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_dock, nullptr, nullptr);
	(void)acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_bay, nullptr, nullptr);
	if (!dock_station_count) {
		printk(KERN_INFO PREFIX "No dock devices found.\n");
		return 0;
	}
	// Registered once the list is complete, since the callback walks dock_stations without a lock.
	register_acpi_bus_notifier(&dock_acpi_notifier);
	printk(KERN_INFO PREFIX "%s: %d docks/bays found\n", ACPI_DOCK_DRIVER_DESCRIPTION, dock_station_count);
	return 0;
}

extern "C" void dock_exit(void)
{
	// No new notification may look up a station while the loop below frees them.
	unregister_acpi_bus_notifier(&dock_acpi_notifier);
	dock_station *ds, *tmp;
	list_for_each_entry_safe(ds, tmp, &dock_stations, sibling)
		dock_remove(ds);
	// Makes the exported functions return early again and lets a later dock_init number from zero.
	dock_station_count = 0;
}

// Not __init: dock_exit and this again find stations anew.
subsys_initcall(dock_init);
