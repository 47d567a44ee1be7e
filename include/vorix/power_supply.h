/*
 * Sets the contract between a supply's driver and the class. A driver describes its supply in a
 * power_supply, with a name, a type, a list of properties and callbacks, and passes it to
 * power_supply_register. A reading is asked for by property through read_property, which hands the
 * value back in a power_supply_propval.
 */
#pragma once
// The power-supply class (drivers/power/): batteries, mains adapters, UPSes
// and USB power as devices of class "power_supply" whose files and uevents
// report the properties their driver supports.
#include "vorix/compiler.h"
#include "vorix/workqueue.h"

struct device;

enum power_supply_type {
	POWER_SUPPLY_TYPE_BATTERY = 0,
	POWER_SUPPLY_TYPE_UPS,
	POWER_SUPPLY_TYPE_MAINS,
	POWER_SUPPLY_TYPE_USB,
};

enum power_supply_property {
	POWER_SUPPLY_PROP_STATUS = 0,
	POWER_SUPPLY_PROP_CHARGE_TYPE,
	POWER_SUPPLY_PROP_HEALTH,
	POWER_SUPPLY_PROP_PRESENT,
	POWER_SUPPLY_PROP_ONLINE,
	POWER_SUPPLY_PROP_TECHNOLOGY,
	POWER_SUPPLY_PROP_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_VOLTAGE_MIN,
	POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_NOW,
	POWER_SUPPLY_PROP_VOLTAGE_AVG,
	POWER_SUPPLY_PROP_CURRENT_NOW,
	POWER_SUPPLY_PROP_CURRENT_AVG,
	POWER_SUPPLY_PROP_POWER_NOW,
	POWER_SUPPLY_PROP_POWER_AVG,
	POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_FULL,
	POWER_SUPPLY_PROP_CHARGE_EMPTY,
	POWER_SUPPLY_PROP_CHARGE_NOW,
	POWER_SUPPLY_PROP_CHARGE_AVG,
	POWER_SUPPLY_PROP_CHARGE_COUNTER,
	POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_FULL,
	POWER_SUPPLY_PROP_ENERGY_EMPTY,
	POWER_SUPPLY_PROP_ENERGY_NOW,
	POWER_SUPPLY_PROP_ENERGY_AVG,
	POWER_SUPPLY_PROP_CAPACITY,
	POWER_SUPPLY_PROP_CAPACITY_LEVEL,
	POWER_SUPPLY_PROP_TEMP,
	POWER_SUPPLY_PROP_TEMP_AMBIENT,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
	POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
	POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
	POWER_SUPPLY_PROP_MODEL_NAME,
	POWER_SUPPLY_PROP_MANUFACTURER,
	POWER_SUPPLY_PROP_SERIAL_NUMBER,
};
// Kept by hand, apart from the enum: values run from 0 to 39 (POWER_SUPPLY_PROP_SERIAL_NUMBER),
// hence 40. A property added to the enum needs this raised too.
#define POWER_SUPPLY_PROP_COUNT 40

// Nothing here records which member was set, so both sides must know it from the property: a
// number read as strval would be a wild pointer.
union power_supply_propval {
	int intval;
	const char *strval;
};

struct power_supply {
	const char *name;
	enum power_supply_type type;
	// Only the pointer is held, so the array must live as long as the supply uses it.
	const enum power_supply_property *properties;
	size_t property_count;
	const char *const *feeds;
	size_t feed_count;
	// The status is returned apart from the value, so a negative reading in val cannot be mistaken
	// for an error.
	int (*read_property)(power_supply *psy, enum power_supply_property psp, power_supply_propval *val);
	void (*feeder_changed)(power_supply *psy);
	void (*mark_charged)(power_supply *psy);
	int apm_source;
	device *dev;
	// Embedded, so the structure must stay in place while this work is queued.
	work_item change_work;
};

__BEGIN_C
[[nodiscard]] int power_supply_register(device *parent, power_supply *psy);
void power_supply_unregister(power_supply *psy);
void power_supply_changed(power_supply *psy);
int power_supply_am_i_supplied(power_supply *psy);
int power_supply_is_system_supplied(void);
power_supply *power_supply_get_by_name(const char *name);
[[nodiscard]] int power_supply_set_battery_charged(power_supply *psy);
__END_C
