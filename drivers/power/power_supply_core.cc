// The power-supply class: registration, change propagation to the supplies
// a changed one feeds, and the questions whether something is supplied.
#include "drivers/power/power_supply.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/string.h"

class_ *power_supply_class;

static bool feeds_name(const power_supply *feeder, const char *name)
{
	for (size_t i = 0; i < feeder->feed_count; i++)
		if (!strcmp(feeder->feeds[i], name))
			return true;
	return false;
}

static int __power_supply_changed_work(device *dev, void *data)
{
	power_supply *pst = (power_supply *)data;
	power_supply *psy = (power_supply *)dev_get_drvdata(dev);

	if (psy && feeds_name(pst, psy->name) && psy->feeder_changed)
		psy->feeder_changed(psy);
	return 0;
}

static void power_supply_changed_work(work_item *work)
{
	power_supply *psy = container_of(work, power_supply, change_work);
	(void)class_for_each_device(power_supply_class, nullptr, psy, __power_supply_changed_work);
	(void)kobject_uevent(&psy->dev->kobj, KOBJ_CHANGE);
}

extern "C" void power_supply_changed(power_supply *psy) { schedule_work(&psy->change_work); }
EXPORT_SYMBOL_GPL(power_supply_changed);

static int __power_supply_am_i_supplied(device *dev, void *data)
{
	power_supply_propval ret = {};
	power_supply *psy = (power_supply *)data;
	power_supply *epsy = (power_supply *)dev_get_drvdata(dev);

	if (!epsy)
		return 0;
	for (size_t i = 0; i < epsy->feed_count; i++) {
		if (strcmp(epsy->feeds[i], psy->name))
			continue;
		if (epsy->read_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret))
			continue;
		if (ret.intval)
			return ret.intval;
	}
	return 0;
}

extern "C" int power_supply_am_i_supplied(power_supply *psy)
{
	return class_for_each_device(power_supply_class, nullptr, psy, __power_supply_am_i_supplied);
}
EXPORT_SYMBOL_GPL(power_supply_am_i_supplied);

static int __power_supply_is_system_supplied(device *dev, void *)
{
	power_supply_propval ret = {};
	power_supply *psy = (power_supply *)dev_get_drvdata(dev);

	if (!psy || psy->type == POWER_SUPPLY_TYPE_BATTERY)
		return 0;
	if (psy->read_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
		return 0;
	return ret.intval;
}

extern "C" int power_supply_is_system_supplied(void)
{
	return class_for_each_device(power_supply_class, nullptr, nullptr, __power_supply_is_system_supplied);
}
EXPORT_SYMBOL_GPL(power_supply_is_system_supplied);

extern "C" int power_supply_set_battery_charged(power_supply *psy)
{
	if (psy->type == POWER_SUPPLY_TYPE_BATTERY && psy->mark_charged) {
		psy->mark_charged(psy);
		return 0;
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_set_battery_charged);

static int power_supply_match_device_by_name(device *dev, void *data)
{
	power_supply *psy = (power_supply *)dev_get_drvdata(dev);
	return psy && !strcmp(psy->name, (const char *)data);
}

extern "C" power_supply *power_supply_get_by_name(const char *name)
{
	device *dev = class_find_device(power_supply_class, nullptr, (void *)name, power_supply_match_device_by_name);
	if (!dev)
		return nullptr;
	power_supply *psy = (power_supply *)dev_get_drvdata(dev);
	put_device(dev);
	return psy;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_name);

extern "C" int power_supply_register(device *parent, power_supply *psy)
{
	device *dev = device_create(power_supply_class, parent, 0, psy, "%s", psy->name);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	psy->dev = dev;
	INIT_WORK(&psy->change_work, power_supply_changed_work);
	int rc = power_supply_create_attrs(psy);
	if (rc) {
		device_unregister(psy->dev);
		return rc;
	}
	power_supply_changed(psy);
	return 0;
}
EXPORT_SYMBOL_GPL(power_supply_register);

extern "C" void power_supply_unregister(power_supply *psy)
{
	flush_scheduled_work();
	power_supply_remove_attrs(psy);
	device_unregister(psy->dev);
}
EXPORT_SYMBOL_GPL(power_supply_unregister);

static int __init power_supply_class_init(void)
{
	power_supply_class = class_create(nullptr, "power_supply");
	if (IS_ERR(power_supply_class))
		return (int)PTR_ERR(power_supply_class);
	power_supply_class->dev_uevent = power_supply_uevent;
	return 0;
}
subsys_initcall(power_supply_class_init);
