// Thermal zones and power supplies through test devices of the test's
// own (the emulator reports no temperatures and has no battery): the
// passive control loop step by step, registration limits, supply
// questions. The devices stay registered for the machine test.
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/power_supply.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/thermal.h"
#include "vorix/timer.h"

namespace {
unsigned long zone_temp = 40000;
unsigned long fan_state;
int read_fails;

int kt_read_temp(thermal_zone_device *, unsigned long *t)
{
	if (read_fails)
		return -EIO;
	*t = zone_temp;
	return 0;
}
int kt_trip_type(thermal_zone_device *, int, thermal_trip_type *type)
{
	*type = THERMAL_TRIP_PASSIVE;
	return 0;
}
int kt_trip_temp(thermal_zone_device *, int, unsigned long *t)
{
	*t = 60000;
	return 0;
}
thermal_device_mode zone_mode = THERMAL_DEVICE_ENABLED;
int kt_read_mode(thermal_zone_device *, thermal_device_mode *m)
{
	*m = zone_mode;
	return 0;
}
int kt_write_mode(thermal_zone_device *, thermal_device_mode m)
{
	zone_mode = m;
	return 0;
}
// Only the test's processor device cools this zone.
int kt_bind(thermal_zone_device *tz, thermal_cooling_device *cdev)
{
	if (strcmp(cdev->type, "Processor"))
		return 0;
	return thermal_zone_bind_cooling_device(tz, 0, cdev);
}
const thermal_zone_device_ops zone_ops = {
	.bind = kt_bind, .unbind = nullptr, .read_temp = kt_read_temp, .read_mode = kt_read_mode,
	.write_mode = kt_write_mode, .read_trip_type = kt_trip_type, .read_trip_temp = kt_trip_temp,
	.read_crit_temp = nullptr, .notify = nullptr,
};
const thermal_zone_device_ops temp_only_ops = {.read_temp = kt_read_temp};

int kt_max(thermal_cooling_device *, unsigned long *s)
{
	*s = 3;
	return 0;
}
int kt_cur(thermal_cooling_device *, unsigned long *s)
{
	*s = fan_state;
	return 0;
}
int kt_set(thermal_cooling_device *, unsigned long s)
{
	if (s > 3)
		return -EINVAL;
	fan_state = s;
	return 0;
}
const thermal_cooling_device_ops cdev_ops = {.read_max_state = kt_max, .read_cur_state = kt_cur, .write_cur_state = kt_set};

// A zone with an active, a hot and a critical trip; its notify keeps
// the critical trip from powering the machine off.
unsigned long hot_temp = 40000;
unsigned long fan2_state;
int notified[4];
int kt_hot_read(thermal_zone_device *, unsigned long *t)
{
	*t = hot_temp;
	return 0;
}
int kt_hot_type(thermal_zone_device *, int trip, thermal_trip_type *type)
{
	static const thermal_trip_type types[] = {THERMAL_TRIP_ACTIVE, THERMAL_TRIP_HOT, THERMAL_TRIP_CRITICAL};
	*type = types[trip];
	return 0;
}
int kt_hot_trip(thermal_zone_device *, int trip, unsigned long *t)
{
	static const unsigned long temps[] = {45000, 70000, 90000};
	*t = temps[trip];
	return 0;
}
int kt_hot_notify(thermal_zone_device *, int, thermal_trip_type type)
{
	notified[type]++;
	return 1;
}
int kt_fan_max(thermal_cooling_device *, unsigned long *s)
{
	*s = 1;
	return 0;
}
int kt_fan_cur(thermal_cooling_device *, unsigned long *s)
{
	*s = fan2_state;
	return 0;
}
int kt_fan_set(thermal_cooling_device *, unsigned long s)
{
	fan2_state = s;
	return 0;
}
const thermal_cooling_device_ops fan_ops = {.read_max_state = kt_fan_max, .read_cur_state = kt_fan_cur,
					    .write_cur_state = kt_fan_set};
const thermal_zone_device_ops hot_ops = {.read_temp = kt_hot_read, .read_trip_type = kt_hot_type,
					 .read_trip_temp = kt_hot_trip, .notify = kt_hot_notify};

int ac_online = 1;
int kt_ac_prop(power_supply *, power_supply_property p, power_supply_propval *v)
{
	if (p != POWER_SUPPLY_PROP_ONLINE)
		return -EINVAL;
	v->intval = ac_online;
	return 0;
}
int kt_bat_prop(power_supply *, power_supply_property p, power_supply_propval *v)
{
	switch (p) {
	case POWER_SUPPLY_PROP_STATUS:
		v->intval = 1;
		return 0;
	case POWER_SUPPLY_PROP_CAPACITY:
		v->intval = 80;
		return 0;
	case POWER_SUPPLY_PROP_MODEL_NAME:
		v->strval = "KT-1";
		return 0;
	case POWER_SUPPLY_PROP_TEMP:
		return -ENODEV;
	default:
		return -EINVAL;
	}
}
int bat_fed;
void kt_bat_fed(power_supply *) { bat_fed++; }
int bat_charged;
void kt_bat_charged(power_supply *) { bat_charged++; }

const power_supply_property ac_props[] = {POWER_SUPPLY_PROP_ONLINE};
const power_supply_property bat_props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_CAPACITY,
					   POWER_SUPPLY_PROP_TEMP, POWER_SUPPLY_PROP_MODEL_NAME};
const char *const ac_feeds[] = {"ktest-bat"};
power_supply kt_ac = {.name = "ktest-ac", .type = POWER_SUPPLY_TYPE_MAINS, .properties = ac_props,
		      .property_count = 1, .feeds = ac_feeds, .feed_count = 1, .read_property = kt_ac_prop};
power_supply kt_bat = {.name = "ktest-bat", .type = POWER_SUPPLY_TYPE_BATTERY, .properties = bat_props,
		       .property_count = 4, .read_property = kt_bat_prop, .feeder_changed = kt_bat_fed,
		       .mark_charged = kt_bat_charged};
// Two zones for a "ktest-flaky" device: one binds it at its trip, the
// other refuses it.
int taking_bind(thermal_zone_device *tz, thermal_cooling_device *cdev)
{
	return strcmp(cdev->type, "ktest-flaky") ? 0 : thermal_zone_bind_cooling_device(tz, 0, cdev);
}
int taking_unbind(thermal_zone_device *tz, thermal_cooling_device *cdev)
{
	return thermal_zone_unbind_cooling_device(tz, 0, cdev);
}
int refusing_bind(thermal_zone_device *, thermal_cooling_device *cdev)
{
	return strcmp(cdev->type, "ktest-flaky") ? 0 : -ENOSPC;
}
const thermal_zone_device_ops taking_ops = {.bind = taking_bind, .unbind = taking_unbind, .read_temp = kt_read_temp,
					    .read_trip_type = kt_trip_type, .read_trip_temp = kt_trip_temp};
const thermal_zone_device_ops refusing_ops = {.bind = refusing_bind, .read_temp = kt_read_temp};

bool has_file(device *dev, const char *name)
{
	sysfs_dirent *sd = sysfs_get_dirent(dev->kobj.sd, nullptr, (const unsigned char *)name);
	if (sd)
		sysfs_put(sd);
	return sd;
}
} // namespace

KTEST_THREADED(thermal_passive_trip_steps_the_cooling_device)
{
	// An empty type is still a type, with its file.
	thermal_zone_device *untyped = thermal_zone_device_register("", 0, nullptr, &temp_only_ops, 0, 0, 0, 0);
	thermal_cooling_device *untyped_cdev = thermal_cooling_device_register("", nullptr, &cdev_ops);
	KEXPECT(!IS_ERR(untyped) && !IS_ERR(untyped_cdev));
	if (!IS_ERR(untyped)) {
		KEXPECT(has_file(&untyped->dev, "type") && has_file(&untyped->dev, "temp"));
		thermal_zone_device_unregister(untyped);
	}
	if (!IS_ERR(untyped_cdev)) {
		KEXPECT(has_file(&untyped_cdev->dev, "type") && has_file(&untyped_cdev->dev, "max_state"));
		thermal_cooling_device_unregister(untyped_cdev);
	}

	KEXPECT(PTR_ERR(thermal_zone_device_register("ktest-zone", 13, nullptr, &zone_ops, 1, 1, 0, 0)) == -EINVAL);
	thermal_zone_device *short_type =
		thermal_zone_device_register("a-type-of-ninetee", 0, nullptr, &temp_only_ops, 0, 0, 0, 0);
	KEXPECT(!IS_ERR(short_type));
	if (!IS_ERR(short_type))
		thermal_zone_device_unregister(short_type);
	KEXPECT(PTR_ERR(thermal_zone_device_register("a-type-of-twenty-chr", 1, nullptr, &zone_ops, 1, 1, 0, 0)) ==
		-EINVAL);
	KEXPECT(PTR_ERR(thermal_cooling_device_register("Processor", nullptr, nullptr)) == -EINVAL);

	thermal_cooling_device *cdev = thermal_cooling_device_register("Processor", nullptr, &cdev_ops);
	KEXPECT(!IS_ERR(cdev));
	thermal_zone_device *tz = thermal_zone_device_register("ktest-zone", 1, nullptr, &zone_ops, 1, 1, 0, 0);
	KEXPECT(!IS_ERR(tz));
	if (IS_ERR(tz) || IS_ERR(cdev))
		return;
	KEXPECT(thermal_zone_bind_cooling_device(tz, 0, cdev) == -EEXIST);
	KEXPECT(thermal_zone_bind_cooling_device(tz, 1, cdev) == -EINVAL);

	// Rising past the trip: one state more per step, up to the maximum.
	const struct {
		unsigned long temp;
		unsigned long state;
		bool passive;
	} steps[] = {
		{40000, 0, false}, {65000, 1, true}, {65000, 2, true}, {70000, 3, true}, {70000, 3, true},
		{50000, 2, true},  {50000, 1, true}, {50000, 0, false}, {50000, 0, false},
	};
	for (const auto &s : steps) {
		zone_temp = s.temp;
		thermal_zone_device_update(tz);
		KEXPECT(fan_state == s.state);
		KEXPECT(tz->passive == s.passive);
	}
	// A failed read keeps the previous temperature.
	read_fails = 1;
	thermal_zone_device_update(tz);
	read_fails = 0;
	KEXPECT(tz->previous_temp == 50000);
	KEXPECT(thermal_zone_unbind_cooling_device(tz, 0, cdev) == 0);
	KEXPECT(thermal_zone_unbind_cooling_device(tz, 0, cdev) == -ENODEV);
	KEXPECT(thermal_zone_bind_cooling_device(tz, 0, cdev) == 0);
}

// A device one zone refuses is not registered, and the zones that bound it
// first let go of it again; an unregistered device leaves no binding behind.
KTEST_THREADED(thermal_cooling_device_gone_is_unbound_everywhere)
{
	thermal_zone_device *taking = thermal_zone_device_register("ktest-taking", 1, nullptr, &taking_ops, 0, 0, 0, 0);
	thermal_zone_device *refusing = thermal_zone_device_register("ktest-refusing", 0, nullptr, &refusing_ops, 0, 0, 0, 0);
	KEXPECT(!IS_ERR(taking) && !IS_ERR(refusing));
	if (IS_ERR(taking) || IS_ERR(refusing))
		return;
	KEXPECT(PTR_ERR(thermal_cooling_device_register("ktest-flaky", nullptr, &cdev_ops)) == -ENOSPC);
	KEXPECT(list_empty(&taking->bindings));
	KEXPECT(!has_file(&taking->dev, "cdev0_trip_point"));

	// A binding without a trip (forced passive cooling) goes with the device
	// even on a zone that has no unbind of its own.
	thermal_cooling_device *cpu = thermal_cooling_device_register("ktest-cpu", nullptr, &cdev_ops);
	KEXPECT(!IS_ERR(cpu));
	if (!IS_ERR(cpu)) {
		KEXPECT(thermal_zone_bind_cooling_device(refusing, THERMAL_TRIPS_NONE, cpu) == 0);
		thermal_cooling_device_unregister(cpu);
		KEXPECT(list_empty(&refusing->bindings));
	}
	thermal_zone_device_unregister(refusing);
	thermal_zone_device_unregister(taking);
}

// A zone polled less often than once a second wakes on a whole second
// (each processor skewed by 3 jiffies), so that many zones share a wake-up.
static bool expires_on_a_second(const timer_list &t)
{
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		// A tick may pass between the rounding and the timer's start.
		if ((t.expires + cpu * 3) % HZ <= 1)
			return true;
	return false;
}

// The poll is re-armed with the passive period while passive cooling runs,
// else with the normal one, and a failed read is polled again all the same.
KTEST_THREADED(thermal_long_poll_periods_expire_on_whole_seconds)
{
	thermal_zone_device *tz = thermal_zone_device_register("ktest-slow", 0, nullptr, &temp_only_ops, 0, 0, 0, 1500);
	KEXPECT(!IS_ERR(tz));
	if (IS_ERR(tz))
		return;
	static constexpr struct {
		bool passive;
		int passive_period, normal_period;
		int read_fails;
		long want;
	} cases[] = {
		{false, 0, 1500, 0, 1500},   {false, 0, 2300, 0, 2300},   {true, 1200, 5000, 0, 1200},
		{false, 1200, 5000, 1, 5000}, {true, 1200, 5000, 1, 1200},
	};
	for (const auto &c : cases) {
		{
			mutex_guard g(&tz->lock);
			tz->passive = c.passive;
			tz->passive_period = c.passive_period;
			tz->normal_period = c.normal_period;
		}
		read_fails = c.read_fails;
		thermal_zone_device_update(tz);
		read_fails = 0;
		KEXPECT(timer_pending(&tz->zone_poll.timer));
		KEXPECT(expires_on_a_second(tz->zone_poll.timer));
		long ahead = (long)(tz->zone_poll.timer.expires - jiffies);
		KEXPECT(ahead > c.want - HZ / 4 - 10 && ahead <= c.want + HZ);
	}
	{
		mutex_guard g(&tz->lock);
		tz->passive = false;
	}
	thermal_zone_device_unregister(tz);
}

KTEST_THREADED(thermal_active_hot_and_critical_trips)
{
	thermal_zone_device *tz = thermal_zone_device_register("ktest-hot", 3, nullptr, &hot_ops, 0, 0, 0, 0);
	thermal_cooling_device *fan = thermal_cooling_device_register("ktest-fan", nullptr, &fan_ops);
	KEXPECT(!IS_ERR(tz) && !IS_ERR(fan));
	if (IS_ERR(tz) || IS_ERR(fan))
		return;
	KEXPECT(thermal_zone_bind_cooling_device(tz, 0, fan) == 0);
	const struct {
		unsigned long temp;
		unsigned long fan;
		int hot, critical;
	} steps[] = {{40000, 0, 0, 0}, {45000, 1, 0, 0}, {75000, 1, 1, 0}, {95000, 1, 2, 1}, {44999, 0, 2, 1}};
	for (const auto &s : steps) {
		hot_temp = s.temp;
		thermal_zone_device_update(tz);
		KEXPECT(fan2_state == s.fan);
		KEXPECT(notified[THERMAL_TRIP_HOT] == s.hot);
		KEXPECT(notified[THERMAL_TRIP_CRITICAL] == s.critical);
	}
	// Both stay for the machine test's forced passive cooling.
}

KTEST_THREADED(power_supply_test_supplies)
{
	KEXPECT(power_supply_register(nullptr, &kt_bat) == 0);
	KEXPECT(power_supply_register(nullptr, &kt_ac) == 0);
	KEXPECT(power_supply_get_by_name("ktest-bat") == &kt_bat);
	KEXPECT(power_supply_get_by_name("ktest-none") == nullptr);
	KEXPECT(power_supply_is_system_supplied() == 1);
	KEXPECT(power_supply_am_i_supplied(&kt_bat) == 1);
	KEXPECT(power_supply_am_i_supplied(&kt_ac) == 0);
	KEXPECT(power_supply_set_battery_charged(&kt_ac) == -EINVAL);
	KEXPECT(power_supply_set_battery_charged(&kt_bat) == 0 && bat_charged == 1);
	// A change at the charger reaches the battery it feeds.
	int fed = bat_fed;
	power_supply_changed(&kt_ac);
	flush_scheduled_work();
	KEXPECT(bat_fed == fed + 1);
	ac_online = 0;
	KEXPECT(power_supply_is_system_supplied() == 0);
	ac_online = 1;
}
