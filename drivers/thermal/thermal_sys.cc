// The generic thermal layer: the "thermal" class of zones and cooling
// devices, their bindings, and the control step that turns fans on at
// active trips, throttles around passive ones and powers off at critical.
#include "vorix/thermal.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/reboot.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

// Joins thermal zones to cooling devices through these records, one per zone, device and trip,
// kept on the zone's bindings list. Registering either side walks the other side's list under
// thermal_list_lock and runs the zone driver's bind hook, which can call
// thermal_zone_bind_cooling_device. thermal_zone_device_update then compares the temperature with
// the trips, writes new states to the devices bound to them and queues its next run through
// zone_poll. The zone's own lock guards its bindings and control fields and nests inside
// thermal_list_lock. Zones and devices are freed by thermal_release when their last reference
// goes.
struct thermal_cooling_device_instance {
	int id;
	char name[THERMAL_NAME_LENGTH];
	thermal_zone_device *tz;
	thermal_cooling_device *cdev;
	int trip;
	char attr_name[THERMAL_NAME_LENGTH];
	device_attribute attr;
	list_head node;
};

// Valid only on a device embedded in the matching type. The thermal class holds both kinds, so
// thermal_release has to tell them apart before it picks one of these macros.
#define to_thermal_zone(_dev) container_of(_dev, thermal_zone_device, dev)
#define to_cooling_device(_dev) container_of(_dev, thermal_cooling_device, dev)

static DEFINE_IDR(thermal_tz_idr);
static DEFINE_IDR(thermal_cdev_idr);
// Guards both id maps above. Binding ids live in a map inside the zone, under that zone's lock.
static DEFINE_MUTEX(thermal_idr_lock);
static LIST_HEAD(thermal_tz_list);
static LIST_HEAD(thermal_cdev_list);
// Guards both lists and is held while bind and unbind hooks run, so a zone and a device registered
// at the same time cannot miss each other. Take it before a zone's lock, as binding does.
static DEFINE_MUTEX(thermal_list_lock);

// The lock is taken only around the map change.
static int get_idr(idr *idr, mutex *lock, int *id)
{
	int err;
	// idr_pre_get stocks memory before the lock is taken, and a competing caller may use it up
	// first; idr_get_new then answers -EAGAIN and the loop stocks up again. The guard is scoped to
	// the loop body, so a retry starts with the lock released.
	do {
		if (unlikely(idr_pre_get(idr, GFP_KERNEL) == 0))
			return -ENOMEM;
		mutex_guard g(lock);
		err = idr_get_new(idr, nullptr, id);
	} while (unlikely(err == -EAGAIN));
	if (unlikely(err))
		return err;
	*id = *id & 0x7fffffff;
	return 0;
}

static void release_idr(idr *idr, mutex *lock, int id)
{
	mutex_guard g(lock);
	idr_remove(idr, id);
}

// ---- Zone files ----

static ssize_t type_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_thermal_zone(dev)->type);
}

static ssize_t temp_show(device *dev, device_attribute *, char *buf)
{
	thermal_zone_device *tz = to_thermal_zone(dev);
	unsigned long temperature;
	if (!tz->ops->read_temp)
		return -EPERM;
	int ret = tz->ops->read_temp(tz, &temperature);
	if (ret)
		return ret;
	return sprintf(buf, "%ld\n", (long)temperature);
}

static ssize_t mode_show(device *dev, device_attribute *, char *buf)
{
	thermal_zone_device *tz = to_thermal_zone(dev);
	enum thermal_device_mode mode;
	if (!tz->ops->read_mode)
		return -EPERM;
	int result = tz->ops->read_mode(tz, &mode);
	if (result)
		return result;
	return sprintf(buf, "%s\n", mode == THERMAL_DEVICE_ENABLED ? "enabled" : "disabled");
}

static ssize_t mode_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	thermal_zone_device *tz = to_thermal_zone(dev);
	int result;
	if (!tz->ops->write_mode)
		return -EPERM;
	// Compared with the terminator: "enabled\n" is not a mode.
	if (!strncmp(buf, "enabled", sizeof("enabled")))
		result = tz->ops->write_mode(tz, THERMAL_DEVICE_ENABLED);
	else if (!strncmp(buf, "disabled", sizeof("disabled")))
		result = tz->ops->write_mode(tz, THERMAL_DEVICE_DISABLED);
	else
		result = -EINVAL;
	return result ? result : (ssize_t)count;
}

static ssize_t trip_point_type_show(device *dev, device_attribute *attr, char *buf)
{
	thermal_zone_device *tz = to_thermal_zone(dev);
	enum thermal_trip_type type;
	int trip;
	if (!tz->ops->read_trip_type)
		return -EPERM;
	// The attribute is shared between zones, so the trip index comes from the file's own name:
	// trip_point_3_type gives 3. This pattern and the names made in thermal_init must change
	// together.
	if (!sscanf(attr->attr.name, "trip_point_%d_type", &trip))
		return -EINVAL;
	int result = tz->ops->read_trip_type(tz, trip, &type);
	if (result)
		return result;
	switch (type) {
	case THERMAL_TRIP_CRITICAL:
		return sprintf(buf, "critical\n");
	case THERMAL_TRIP_HOT:
		return sprintf(buf, "hot\n");
	case THERMAL_TRIP_PASSIVE:
		return sprintf(buf, "passive\n");
	case THERMAL_TRIP_ACTIVE:
		return sprintf(buf, "active\n");
	}
	return sprintf(buf, "unknown\n");
}

static ssize_t trip_point_temp_show(device *dev, device_attribute *attr, char *buf)
{
	thermal_zone_device *tz = to_thermal_zone(dev);
	int trip;
	unsigned long temperature;
	if (!tz->ops->read_trip_temp)
		return -EPERM;
	if (!sscanf(attr->attr.name, "trip_point_%d_temp", &trip))
		return -EINVAL;
	int ret = tz->ops->read_trip_temp(tz, trip, &temperature);
	if (ret)
		return ret;
	return sprintf(buf, "%ld\n", (long)temperature);
}

static ssize_t passive_show(device *dev, device_attribute *, char *buf)
{
	thermal_zone_device *tz = to_thermal_zone(dev);
	mutex_guard g(&tz->lock);
	return sprintf(buf, "%d\n", (int)tz->user_passive_temp);
}

// Turns forced passive cooling on, moves its limit or turns it off. Going from 0 to a limit binds
// the processors without a trip, going back to 0 unbinds them, and replacing 80000 by 75000 keeps
// the bindings as they are.
static ssize_t passive_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	thermal_zone_device *tz = to_thermal_zone(dev);
	thermal_cooling_device *cdev;
	int state;

	if (!sscanf(buf, "%d\n", &state))
		return -EINVAL;
	bool had_passive;
	{
		mutex_guard g(&tz->lock);
		had_passive = tz->user_passive_temp != 0;
	}
	// Binding takes the zone's lock, so the limit is set once it is done.
	if (state && !had_passive) {
		// The binding call walks both global lists without locking them, so the lock is taken
		// here. The comparison includes the terminator, so a type such as Processor2 does not
		// match.
		mutex_lock(&thermal_list_lock);
		list_for_each_entry(cdev, &thermal_cdev_list, node)
			if (!strncmp("Processor", cdev->type, sizeof("Processor")))
				(void)thermal_zone_bind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev);
		mutex_unlock(&thermal_list_lock);
	} else if (!state && had_passive) {
		mutex_lock(&thermal_list_lock);
		list_for_each_entry(cdev, &thermal_cdev_list, node)
			if (!strncmp("Processor", cdev->type, sizeof("Processor")))
				(void)thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev);
		mutex_unlock(&thermal_list_lock);
	}
	{
		mutex_guard g(&tz->lock);
		// Equal weights make the trend the change since the last pass plus the distance above the
		// limit. Weights given at registration are overwritten.
		tz->rate_weight = 1;
		tz->offset_weight = 1;
		// Periods are in milliseconds. Forced cooling moves one state per pass and so depends on
		// polling; a period of 0 becomes one second while throttling and ten seconds otherwise.
		if (!tz->passive_period)
			tz->passive_period = 1000;
		if (!tz->normal_period)
			tz->normal_period = 10000;
		tz->user_passive_temp = (u32)state;
	}
	// Called with the zone's lock released, since it takes that lock itself. The new limit acts at
	// once and the next poll uses the periods just set.
	thermal_zone_device_update(tz);
	return (ssize_t)count;
}

static DEVICE_ATTR(type, 0444, type_show, nullptr);
static DEVICE_ATTR(temp, 0444, temp_show, nullptr);
static DEVICE_ATTR(mode, 0644, mode_show, mode_store);
static DEVICE_ATTR(passive, 0644, passive_show, passive_store);

// The trip files of zone i: names and attributes made for each index.
struct trip_files {
	char type_name[24];
	char temp_name[24];
	device_attribute type_attr;
	device_attribute temp_attr;
};
// One table serves every zone, which uses its first tz->trips entries. The attributes point at the
// names stored beside them, so entries must stay in place once thermal_init has filled them.
static trip_files trip_attrs[THERMAL_MAX_TRIPS];

// Creates both files of one trip or neither, so a failed call leaves nothing behind for its index.
static int create_trip_attrs(thermal_zone_device *tz, int indx)
{
	int ret = device_create_file(&tz->dev, &trip_attrs[indx].type_attr);
	if (ret)
		return ret;
	ret = device_create_file(&tz->dev, &trip_attrs[indx].temp_attr);
	if (ret)
		device_remove_file(&tz->dev, &trip_attrs[indx].type_attr);
	return ret;
}

static void remove_trip_attrs(thermal_zone_device *tz, int indx)
{
	device_remove_file(&tz->dev, &trip_attrs[indx].type_attr);
	device_remove_file(&tz->dev, &trip_attrs[indx].temp_attr);
}

// ---- Cooling-device files ----

static ssize_t thermal_cooling_device_type_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_cooling_device(dev)->type);
}

static ssize_t thermal_cooling_device_max_state_show(device *dev, device_attribute *, char *buf)
{
	thermal_cooling_device *cdev = to_cooling_device(dev);
	unsigned long state;
	int ret = cdev->ops->read_max_state(cdev, &state);
	if (ret)
		return ret;
	return sprintf(buf, "%ld\n", (long)state);
}

static ssize_t thermal_cooling_device_cur_state_show(device *dev, device_attribute *, char *buf)
{
	thermal_cooling_device *cdev = to_cooling_device(dev);
	unsigned long state;
	int ret = cdev->ops->read_cur_state(cdev, &state);
	if (ret)
		return ret;
	return sprintf(buf, "%ld\n", (long)state);
}

static ssize_t thermal_cooling_device_cur_state_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	thermal_cooling_device *cdev = to_cooling_device(dev);
	long state;
	if (!sscanf(buf, "%ld\n", &state))
		return -EINVAL;
	// The driver checks the range against its own maximum.
	int result = cdev->ops->write_cur_state(cdev, (unsigned long)state);
	return result ? result : (ssize_t)count;
}

// Written out because DEVICE_ATTR(type, ...) would define dev_attr_type, a name the zone file
// already uses. The file itself is still called type.
static device_attribute dev_attr_cdev_type = __ATTR(type, 0444, thermal_cooling_device_type_show, nullptr);
static DEVICE_ATTR(max_state, 0444, thermal_cooling_device_max_state_show, nullptr);
static DEVICE_ATTR(cur_state, 0644, thermal_cooling_device_cur_state_show, thermal_cooling_device_cur_state_store);

static ssize_t thermal_cooling_device_trip_point_show(device *, device_attribute *attr, char *buf)
{
	// The attribute is embedded in the binding record, so the trip is found without searching the
	// zone's list. A binding made for forced passive cooling has no trip and reads as -1.
	thermal_cooling_device_instance *instance = container_of(attr, thermal_cooling_device_instance, attr);
	if (instance->trip == THERMAL_TRIPS_NONE)
		return sprintf(buf, "-1\n");
	return sprintf(buf, "%d\n", instance->trip);
}

// ---- Bindings ----

extern "C" int thermal_zone_bind_cooling_device(thermal_zone_device *tz, int trip, thermal_cooling_device *cdev)
{
	// The caller holds thermal_list_lock: both lists are walked here without it, and passive_store
	// and the registration functions already have it, so taking it again would deadlock.
	thermal_cooling_device_instance *dev, *pos;
	thermal_zone_device *pos1;
	thermal_cooling_device *pos2;
	bool tz_found = false, cdev_found = false;
	int result;

	// With three trips, 0, 1 and 2 pass and 3 is refused. THERMAL_TRIPS_NONE passes even in a zone
	// without trips.
	if (trip >= tz->trips || (trip < 0 && trip != THERMAL_TRIPS_NONE))
		return -EINVAL;
	// Both sides must already be listed, which is why registration adds an entry before it runs
	// the bind hooks.
	list_for_each_entry(pos1, &thermal_tz_list, node)
		if (pos1 == tz)
			tz_found = true;
	list_for_each_entry(pos2, &thermal_cdev_list, node)
		if (pos2 == cdev)
			cdev_found = true;
	if (!tz_found || !cdev_found)
		return -EINVAL;

	dev = (thermal_cooling_device_instance *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	dev->tz = tz;
	dev->cdev = cdev;
	dev->trip = trip;
	// Ids are unique only within the zone. That is enough, as the names made from them live in the
	// zone's directory: id 2 gives cdev2 and cdev2_trip_point.
	result = get_idr(&tz->binding_ids, &tz->lock, &dev->id);
	if (result)
		goto free_mem;

	snprintf(dev->name, sizeof(dev->name), "cdev%d", dev->id);
	result = sysfs_create_link(&tz->dev.kobj, &cdev->dev.kobj, dev->name);
	if (result)
		goto release_idr;

	snprintf(dev->attr_name, sizeof(dev->attr_name), "cdev%d_trip_point", dev->id);
	// The attribute points into the record, so the record must stay allocated until the file is
	// removed.
	dev->attr.attr.name = dev->attr_name;
	dev->attr.attr.mode = 0444;
	dev->attr.show = thermal_cooling_device_trip_point_show;
	result = device_create_file(&tz->dev, &dev->attr);
	if (result)
		goto remove_symbol_link;

	// The record is complete before it is listed, since an update may use it as soon as the lock
	// drops. The duplicate test and the insertion share one hold of the lock, so two callers with
	// the same zone, trip and device cannot both succeed.
	mutex_lock(&tz->lock);
	list_for_each_entry(pos, &tz->bindings, node) {
		if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
			result = -EEXIST;
			break;
		}
	}
	if (!result)
		list_add_tail(&dev->node, &tz->bindings);
	mutex_unlock(&tz->lock);
	if (!result)
		return 0;

	// Only a duplicate gets here. It falls through the labels, which undo the steps in reverse;
	// the id goes back after the names built from it are gone, so a new binding cannot collide
	// with them.
	device_remove_file(&tz->dev, &dev->attr);
remove_symbol_link:
	sysfs_remove_link(&tz->dev.kobj, dev->name);
release_idr:
	release_idr(&tz->binding_ids, &tz->lock, dev->id);
free_mem:
	kfree(dev);
	return result;
}
EXPORT_SYMBOL(thermal_zone_bind_cooling_device);

// Takes the same zone, trip and device as the bind call, so a device bound to two trips needs two
// calls. Returns -ENODEV when nothing matches.
extern "C" int thermal_zone_unbind_cooling_device(thermal_zone_device *tz, int trip, thermal_cooling_device *cdev)
{
	thermal_cooling_device_instance *pos, *next;

	mutex_lock(&tz->lock);
	list_for_each_entry_safe(pos, next, &tz->bindings, node) {
		if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
			list_del(&pos->node);
			// Off the list, the record belongs to this call alone, so the lock can be dropped. It
			// has to be, because release_idr takes the same lock.
			mutex_unlock(&tz->lock);
			device_remove_file(&tz->dev, &pos->attr);
			sysfs_remove_link(&tz->dev.kobj, pos->name);
			release_idr(&tz->binding_ids, &tz->lock, pos->id);
			kfree(pos);
			return 0;
		}
	}
	mutex_unlock(&tz->lock);
	return -ENODEV;
}
EXPORT_SYMBOL(thermal_zone_unbind_cooling_device);

// ---- Registration ----

static void thermal_release(device *dev);
static class_ thermal_class = {
	.name = "thermal",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_attrs = nullptr,
	.dev_kobj = nullptr,
	.dev_uevent = nullptr,
	.netlink_filter = nullptr,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = thermal_release,
};

// Runs when the last reference to a zone or cooling device goes. The name prefix decides which
// structure is freed: thermal_zone0 matches, cooling_device0 does not. The - 1 leaves out the
// terminator so that a number may follow. The names given to dev_set_name must keep agreeing with
// this test.
static void thermal_release(device *dev)
{
	if (!strncmp(dev_name(dev), "thermal_zone", sizeof("thermal_zone") - 1))
		kfree(to_thermal_zone(dev));
	else
		kfree(to_cooling_device(dev));
}

// Returns the new device or an ERR_PTR, never null. ops is kept as a pointer and must stay valid
// for as long as the device is registered.
extern "C" thermal_cooling_device *thermal_cooling_device_register(const char *type, void *owner_data,
								   const thermal_cooling_device_ops *ops)
{
	thermal_cooling_device *cdev;
	thermal_zone_device *pos;
	int result;

	if (!type || strlen(type) >= THERMAL_NAME_LENGTH)
		return ERR_PTR(-EINVAL);
	if (!ops || !ops->read_max_state || !ops->read_cur_state || !ops->write_cur_state)
		return ERR_PTR(-EINVAL);
	cdev = (thermal_cooling_device *)kzalloc(sizeof(*cdev), GFP_KERNEL);
	if (!cdev)
		return ERR_PTR(-ENOMEM);
	result = get_idr(&thermal_cdev_idr, &thermal_idr_lock, &cdev->id);
	if (result) {
		kfree(cdev);
		return ERR_PTR(result);
	}
	strlcpy(cdev->type, type, sizeof(cdev->type));
	cdev->ops = ops;
	cdev->dev.class_ = &thermal_class;
	cdev->owner_data = owner_data;
	(void)dev_set_name(&cdev->dev, "cooling_device%d", cdev->id);
	result = device_register(&cdev->dev);
	if (result) {
		// device_register leaves a reference even when it fails, so the memory goes through
		// put_device and thermal_release instead of kfree. The id is read first because that put
		// may free cdev.
		release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->id);
		put_device(&cdev->dev);
		return ERR_PTR(result);
	}
	result = device_create_file(&cdev->dev, &dev_attr_cdev_type);
	if (result)
		goto unregister;
	result = device_create_file(&cdev->dev, &dev_attr_max_state);
	if (result)
		goto unregister;
	result = device_create_file(&cdev->dev, &dev_attr_cur_state);
	if (result)
		goto unregister;

	// The device is listed before the hooks run because thermal_zone_bind_cooling_device rejects
	// one it cannot find. The lock covers the whole walk, so no zone comes or goes midway.
	mutex_lock(&thermal_list_lock);
	list_add(&cdev->node, &thermal_cdev_list);
	list_for_each_entry(pos, &thermal_tz_list, node) {
		if (!pos->ops->bind)
			continue;
		result = pos->ops->bind(pos, cdev);
		if (result)
			break;
	}
	if (result) {
		list_del(&cdev->node);
		// The zones bound before the one that refused must not keep a
		// device that is about to be freed.
		list_for_each_entry(pos, &thermal_tz_list, node)
			if (pos->ops->unbind)
				(void)pos->ops->unbind(pos, cdev);
	}
	mutex_unlock(&thermal_list_lock);
	if (!result)
		return cdev;

unregister:
	// device_unregister may free cdev, so the id is given back first and cdev is not touched
	// afterwards.
	release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->id);
	device_unregister(&cdev->dev);
	return ERR_PTR(result);
}
EXPORT_SYMBOL(thermal_cooling_device_register);

extern "C" void thermal_cooling_device_unregister(thermal_cooling_device *cdev)
{
	thermal_zone_device *tz;
	thermal_cooling_device *pos = nullptr;

	if (!cdev)
		return;
	mutex_lock(&thermal_list_lock);
	list_for_each_entry(pos, &thermal_cdev_list, node)
		if (pos == cdev)
			break;
	// A walk without a match ends with pos on the list head's container, not on null, so pos has
	// to be compared with cdev.
	if (pos != cdev) {
		mutex_unlock(&thermal_list_lock);
		return;
	}
	list_del(&cdev->node);
	list_for_each_entry(tz, &thermal_tz_list, node) {
		if (tz->ops->unbind)
			(void)tz->ops->unbind(tz, cdev);
		// Forced passive cooling binds without a trip, which no zone
		// driver's unbind knows of.
		(void)thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev);
	}
	mutex_unlock(&thermal_list_lock);
	device_remove_file(&cdev->dev, &dev_attr_cdev_type);
	device_remove_file(&cdev->dev, &dev_attr_max_state);
	device_remove_file(&cdev->dev, &dev_attr_cur_state);
	release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->id);
	device_unregister(&cdev->dev);
}
EXPORT_SYMBOL(thermal_cooling_device_unregister);

// ---- Control ----

static void thermal_zone_device_set_polling(thermal_zone_device *tz, int delay)
{
	// This also runs from zone_poll's own handler with tz->lock held, so it must not wait for that
	// handler; the plain cancel only drops a queued run. The delay is in milliseconds, and 0
	// leaves polling stopped.
	cancel_delayed_work(&tz->zone_poll);
	if (!delay)
		return;
	// The delay is relative: rounding it as an absolute time would find it
	// long past and leave it as it was.
	if (delay > 1000)
		schedule_delayed_work(&tz->zone_poll, round_jiffies_relative(msecs_to_jiffies((unsigned)delay)));
	else
		schedule_delayed_work(&tz->zone_poll, msecs_to_jiffies((unsigned)delay));
}

// Moves the devices bound to trip by at most one state per pass. At or above trip_temp the sign of
// the trend gives the direction; below it states are walked down, and reaching 0 ends passive
// mode. THERMAL_TRIPS_NONE selects the forced passive bindings.
static void thermal_zone_device_passive(thermal_zone_device *tz, int temp, int trip_temp, int trip)
	__requires(tz->lock)
{
	int trend = 0;
	thermal_cooling_device_instance *instance;
	thermal_cooling_device *cdev;
	unsigned long state, max_state;

	if (temp >= trip_temp) {
		tz->passive = true;
		// With both weights 1 and a limit of 60000, a rise from 58000 to 61000 gives 3000 + 1000 =
		// 4000 and devices step up. A fall from 64000 to 61000 gives -3000 + 1000 = -2000 and they
		// step down although still above the limit. A trend of 0 changes nothing.
		trend = (tz->rate_weight * (temp - tz->previous_temp)) + (tz->offset_weight * (temp - trip_temp));
		if (trend > 0) {
			list_for_each_entry(instance, &tz->bindings, node) {
				if (instance->trip != trip)
					continue;
				cdev = instance->cdev;
				(void)cdev->ops->read_cur_state(cdev, &state);
				(void)cdev->ops->read_max_state(cdev, &max_state);
				if (state < max_state)
					(void)cdev->ops->write_cur_state(cdev, state + 1);
			}
		} else if (trend < 0) {
			list_for_each_entry(instance, &tz->bindings, node) {
				if (instance->trip != trip)
					continue;
				cdev = instance->cdev;
				(void)cdev->ops->read_cur_state(cdev, &state);
				if (state > 0)
					(void)cdev->ops->write_cur_state(cdev, state - 1);
			}
		}
		return;
	}

	list_for_each_entry(instance, &tz->bindings, node) {
		if (instance->trip != trip)
			continue;
		cdev = instance->cdev;
		(void)cdev->ops->read_cur_state(cdev, &state);
		// From state 2, the first pass below the limit writes 1 and keeps passive mode; the second
		// writes 0 and clears it.
		if (state > 0) {
			(void)cdev->ops->write_cur_state(cdev, --state);
			if (state == 0)
				tz->passive = false;
		} else {
			tz->passive = false;
		}
	}
}

static void thermal_zone_device_check(work_item *work)
{
	thermal_zone_device *tz = container_of(work, thermal_zone_device, zone_poll.work);
	thermal_zone_device_update(tz);
}

// Runs one control pass and queues the next. The zone's lock is held throughout, so callers must
// not hold it, and the hooks called from here must not use functions that take it, such as the
// binding ones.
extern "C" void thermal_zone_device_update(thermal_zone_device *tz)
{
	int count, ret = 0;
	long temp, trip_temp;
	unsigned long utemp, utrip;
	enum thermal_trip_type trip_type;
	thermal_cooling_device_instance *instance;
	thermal_cooling_device *cdev;

	mutex_lock(&tz->lock);
	// A failed reading leaves the cooling states and previous_temp alone but still goes through
	// the polling code, so one bad reading does not end polling.
	if (tz->ops->read_temp(tz, &utemp)) {
		printk(KERN_WARNING "Thermal: failed to read out thermal zone %d\n", tz->id);
		goto leave;
	}
	temp = (long)utemp;

	for (count = 0; count < tz->trips; count++) {
		(void)tz->ops->read_trip_type(tz, count, &trip_type);
		(void)tz->ops->read_trip_temp(tz, count, &utrip);
		trip_temp = (long)utrip;

		switch (trip_type) {
		case THERMAL_TRIP_CRITICAL:
			if (temp >= trip_temp) {
				// A non-zero answer from notify holds off the power-off. Without the hook ret
				// stays 0 and the power-off goes ahead.
				if (tz->ops->notify)
					ret = tz->ops->notify(tz, count, trip_type);
				if (!ret) {
					// Temperatures are in thousandths of a degree, so 105000 prints as 105.
					printk(KERN_EMERG "Critical temperature reached (%ld C), shutting down.\n", temp / 1000);
					(void)orderly_poweroff(true);
				}
			}
			break;
		case THERMAL_TRIP_HOT:
			if (temp >= trip_temp && tz->ops->notify)
				(void)tz->ops->notify(tz, count, trip_type);
			break;
		case THERMAL_TRIP_ACTIVE:
			// Active devices are only switched here: state 1 at or above the trip, 0 below. The
			// state is written again on each pass, so a value set through cur_state lasts until
			// the next one.
			list_for_each_entry(instance, &tz->bindings, node) {
				if (instance->trip != count)
					continue;
				cdev = instance->cdev;
				(void)cdev->ops->write_cur_state(cdev, temp >= trip_temp ? 1 : 0);
			}
			break;
		case THERMAL_TRIP_PASSIVE:
			// tz->passive keeps the calls coming after the temperature has dropped below the trip;
			// without it the raised states would not be stepped back down.
			if (temp >= trip_temp || tz->passive)
				thermal_zone_device_passive(tz, (int)temp, (int)trip_temp, count);
			break;
		}
	}
	if (tz->user_passive_temp)
		thermal_zone_device_passive(tz, (int)temp, (int)tz->user_passive_temp, THERMAL_TRIPS_NONE);
	// Stored last, because the passive steps above need the old value for their trend.
	tz->previous_temp = (int)temp;

leave:
	// While throttling, the zone is polled at passive_period. A normal_period of 0 means no
	// polling otherwise, which leaves updates to outside callers.
	if (tz->passive)
		thermal_zone_device_set_polling(tz, tz->passive_period);
	else if (tz->normal_period)
		thermal_zone_device_set_polling(tz, tz->normal_period);
	else
		thermal_zone_device_set_polling(tz, 0);
	mutex_unlock(&tz->lock);
}
EXPORT_SYMBOL(thermal_zone_device_update);

// Builds a zone, publishes it and runs its first control pass; failure gives an ERR_PTR. trips may
// be 0, and its upper bound is the size of trip_attrs.
extern "C" thermal_zone_device *thermal_zone_device_register(const char *type, int trips, void *owner_data,
							     const thermal_zone_device_ops *ops, int rate_weight,
							     int offset_weight, int passive_period, int normal_period)
{
	thermal_zone_device *tz;
	thermal_cooling_device *pos;
	enum thermal_trip_type trip_type;
	int result, count, passive = 0;

	if (!type || strlen(type) >= THERMAL_NAME_LENGTH)
		return ERR_PTR(-EINVAL);
	if (trips > THERMAL_MAX_TRIPS || trips < 0)
		return ERR_PTR(-EINVAL);
	if (!ops || !ops->read_temp)
		return ERR_PTR(-EINVAL);
	tz = (thermal_zone_device *)kzalloc(sizeof(*tz), GFP_KERNEL);
	if (!tz)
		return ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&tz->bindings);
	idr_init(&tz->binding_ids);
	mutex_init(&tz->lock);
	result = get_idr(&thermal_tz_idr, &thermal_idr_lock, &tz->id);
	if (result) {
		kfree(tz);
		return ERR_PTR(result);
	}
	strlcpy(tz->type, type, sizeof(tz->type));
	tz->ops = ops;
	tz->dev.class_ = &thermal_class;
	tz->owner_data = owner_data;
	tz->trips = trips;
	{
		// Not reachable yet: the lock only satisfies the fields' contract.
		mutex_guard g(&tz->lock);
		tz->rate_weight = rate_weight;
		tz->offset_weight = offset_weight;
		tz->passive_period = passive_period;
		tz->normal_period = normal_period;
	}
	INIT_DELAYED_WORK(&tz->zone_poll, thermal_zone_device_check);

	(void)dev_set_name(&tz->dev, "thermal_zone%d", tz->id);
	result = device_register(&tz->dev);
	if (result) {
		release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->id);
		put_device(&tz->dev);
		return ERR_PTR(result);
	}
	result = device_create_file(&tz->dev, &dev_attr_type);
	if (result)
		goto unregister;
	result = device_create_file(&tz->dev, &dev_attr_temp);
	if (result)
		goto unregister;
	if (ops->read_mode) {
		result = device_create_file(&tz->dev, &dev_attr_mode);
		if (result)
			goto unregister;
	}
	for (count = 0; count < trips; count++) {
		result = create_trip_attrs(tz, count);
		if (result)
			goto unregister;
		if (ops->read_trip_type) {
			(void)tz->ops->read_trip_type(tz, count, &trip_type);
			if (trip_type == THERMAL_TRIP_PASSIVE)
				passive = 1;
		}
	}
	// A zone with a passive trip of its own does not get the passive file, so user space cannot
	// set a second limit on it.
	if (!passive) {
		result = device_create_file(&tz->dev, &dev_attr_passive);
		if (result)
			goto unregister;
	}

	mutex_lock(&thermal_list_lock);
	// The new zone meets the devices already listed here; devices that come later find it through
	// their own registration.
	list_add_tail(&tz->node, &thermal_tz_list);
	if (ops->bind) {
		list_for_each_entry(pos, &thermal_cdev_list, node) {
			result = ops->bind(tz, pos);
			if (result)
				break;
		}
	}
	if (result)
		list_del(&tz->node);
	mutex_unlock(&thermal_list_lock);
	if (!result) {
		// This first pass starts the polling cycle. It takes no list lock, so thermal_list_lock is
		// already released.
		thermal_zone_device_update(tz);
		return tz;
	}

unregister:
	release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->id);
	device_unregister(&tz->dev);
	return ERR_PTR(result);
}
EXPORT_SYMBOL(thermal_zone_device_register);

extern "C" void thermal_zone_device_unregister(thermal_zone_device *tz)
{
	thermal_cooling_device *cdev;
	thermal_zone_device *pos = nullptr;

	if (!tz)
		return;
	mutex_lock(&thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list, node)
		if (pos == tz)
			break;
	if (pos != tz) {
		mutex_unlock(&thermal_list_lock);
		return;
	}
	// Taken off first, so that a cooling device registered from now on is not offered to this
	// zone.
	list_del(&tz->node);
	if (tz->ops->unbind)
		list_for_each_entry(cdev, &thermal_cdev_list, node)
			(void)tz->ops->unbind(tz, cdev);
	mutex_unlock(&thermal_list_lock);

	// The handler queues itself again, so the waiting form is needed to be sure no pass is running
	// or pending during teardown. Waiting with tz->lock held would deadlock, as the handler takes
	// it.
	cancel_delayed_work_sync(&tz->zone_poll);
	device_remove_file(&tz->dev, &dev_attr_type);
	device_remove_file(&tz->dev, &dev_attr_temp);
	if (tz->ops->read_mode)
		device_remove_file(&tz->dev, &dev_attr_mode);
	for (int count = 0; count < tz->trips; count++)
		remove_trip_attrs(tz, count);
	release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->id);
	idr_destroy(&tz->binding_ids);
	mutex_destroy(&tz->lock);
	// May free tz through thermal_release, so it follows the last use of the zone's fields.
	device_unregister(&tz->dev);
}
EXPORT_SYMBOL(thermal_zone_device_unregister);


// The shared trip attributes are built before the class is registered, so they are complete before
// a zone can use them.
static int __init thermal_init(void)
{
	for (int i = 0; i < THERMAL_MAX_TRIPS; i++) {
		trip_files &t = trip_attrs[i];
		snprintf(t.type_name, sizeof(t.type_name), "trip_point_%d_type", i);
		snprintf(t.temp_name, sizeof(t.temp_name), "trip_point_%d_temp", i);
		t.type_attr = {.attr = {.name = t.type_name, .owner = nullptr, .mode = 0444},
			       .show = trip_point_type_show, .store = nullptr};
		t.temp_attr = {.attr = {.name = t.temp_name, .owner = nullptr, .mode = 0444},
			       .show = trip_point_temp_show, .store = nullptr};
	}
	int result = class_register(&thermal_class);
	if (result) {
		idr_destroy(&thermal_tz_idr);
		idr_destroy(&thermal_cdev_idr);
		mutex_destroy(&thermal_idr_lock);
		mutex_destroy(&thermal_list_lock);
	}
	return result;
}
// Subsystem initcalls run before ordinary device initcalls, so the class is there when such
// drivers register their zones.
subsys_initcall(thermal_init);
