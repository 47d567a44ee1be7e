#pragma once
// Thermal zones and cooling devices (drivers/thermal/): zones report a
// temperature and trip points, cooling devices have numbered states, and
// the control step moves the devices bound to a zone's trips.
// Temperatures in millidegrees Celsius, delays in ms.
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/idr.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

#define THERMAL_NAME_LENGTH 20
#define THERMAL_MAX_TRIPS 12
// The trip of a forced passive binding.
#define THERMAL_TRIPS_NONE -1

enum thermal_device_mode { THERMAL_DEVICE_DISABLED = 0, THERMAL_DEVICE_ENABLED = 1 };
enum thermal_trip_type {
	THERMAL_TRIP_ACTIVE = 0,
	THERMAL_TRIP_PASSIVE = 1,
	THERMAL_TRIP_HOT = 2,
	THERMAL_TRIP_CRITICAL = 3,
};

struct thermal_zone_device;
struct thermal_cooling_device;

struct thermal_zone_device_ops {
	int (*bind)(thermal_zone_device *, thermal_cooling_device *);
	int (*unbind)(thermal_zone_device *, thermal_cooling_device *);
	int (*read_temp)(thermal_zone_device *, unsigned long *);
	int (*read_mode)(thermal_zone_device *, enum thermal_device_mode *);
	int (*write_mode)(thermal_zone_device *, enum thermal_device_mode);
	int (*read_trip_type)(thermal_zone_device *, int, enum thermal_trip_type *);
	int (*read_trip_temp)(thermal_zone_device *, int, unsigned long *);
	int (*read_crit_temp)(thermal_zone_device *, unsigned long *);
	int (*notify)(thermal_zone_device *, int, enum thermal_trip_type);
};

struct thermal_cooling_device_ops {
	int (*read_max_state)(thermal_cooling_device *, unsigned long *);
	int (*read_cur_state)(thermal_cooling_device *, unsigned long *);
	int (*write_cur_state)(thermal_cooling_device *, unsigned long);
};

struct thermal_cooling_device {
	int id;
	char type[THERMAL_NAME_LENGTH];
	device dev;
	void *owner_data;
	const thermal_cooling_device_ops *ops;
	list_head node;
};

// id, type, owner_data, trips and ops are set before the zone is
// registered and fixed after.
struct thermal_zone_device {
	int id;
	char type[THERMAL_NAME_LENGTH];
	device dev;
	void *owner_data;
	int trips;
	int rate_weight __guarded_by(lock);
	int offset_weight __guarded_by(lock);
	int passive_period __guarded_by(lock);	/* ms */
	int normal_period __guarded_by(lock);	/* ms */
	int previous_temp __guarded_by(lock);
	bool passive __guarded_by(lock);
	u32 user_passive_temp __guarded_by(lock);	/* 0: none */
	const thermal_zone_device_ops *ops;
	list_head bindings __guarded_by(lock);
	idr binding_ids;	/* get_idr and release_idr take lock */
	mutex lock;
	list_head node;	/* thermal_list_lock */
	delayed_work zone_poll;
};

__BEGIN_C
thermal_zone_device *thermal_zone_device_register(const char *type, int trips, void *owner_data,
						  const thermal_zone_device_ops *ops, int rate_weight, int offset_weight,
						  int passive_period, int normal_period);
void thermal_zone_device_unregister(thermal_zone_device *tz);
thermal_cooling_device *thermal_cooling_device_register(const char *type, void *owner_data,
							const thermal_cooling_device_ops *ops);
void thermal_cooling_device_unregister(thermal_cooling_device *cdev);
[[nodiscard]] int thermal_zone_bind_cooling_device(thermal_zone_device *tz, int trip, thermal_cooling_device *cdev);
[[nodiscard]] int thermal_zone_unbind_cooling_device(thermal_zone_device *tz, int trip, thermal_cooling_device *cdev);
void thermal_zone_device_update(thermal_zone_device *tz);
__END_C
