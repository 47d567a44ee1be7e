// The files of a power supply and its uevent: one read-only file per
// property the driver supports, texts for the enumerated ones.
#include "drivers/power/power_supply.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define PAGE_LEN 4096

#define PSY_ATTR(_name) {.attr = {.name = #_name, .owner = nullptr, .mode = 0444}, .show = power_supply_show_property, .store = nullptr}

static ssize_t power_supply_show_property(device *dev, device_attribute *attr, char *buf);

static device_attribute power_supply_attrs[POWER_SUPPLY_PROP_COUNT] = {
	PSY_ATTR(status), PSY_ATTR(charge_type), PSY_ATTR(health), PSY_ATTR(present), PSY_ATTR(online),
	PSY_ATTR(technology), PSY_ATTR(voltage_max), PSY_ATTR(voltage_min), PSY_ATTR(voltage_max_design),
	PSY_ATTR(voltage_min_design), PSY_ATTR(voltage_now), PSY_ATTR(voltage_avg), PSY_ATTR(current_now),
	PSY_ATTR(current_avg), PSY_ATTR(power_now), PSY_ATTR(power_avg), PSY_ATTR(charge_full_design),
	PSY_ATTR(charge_empty_design), PSY_ATTR(charge_full), PSY_ATTR(charge_empty), PSY_ATTR(charge_now),
	PSY_ATTR(charge_avg), PSY_ATTR(charge_counter), PSY_ATTR(energy_full_design), PSY_ATTR(energy_empty_design),
	PSY_ATTR(energy_full), PSY_ATTR(energy_empty), PSY_ATTR(energy_now), PSY_ATTR(energy_avg),
	PSY_ATTR(capacity), PSY_ATTR(capacity_level), PSY_ATTR(temp), PSY_ATTR(temp_ambient),
	PSY_ATTR(time_to_empty_now), PSY_ATTR(time_to_empty_avg), PSY_ATTR(time_to_full_now),
	PSY_ATTR(time_to_full_avg), PSY_ATTR(model_name), PSY_ATTR(manufacturer), PSY_ATTR(serial_number),
};

static const char *const status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
static const char *const charge_type[] = {"Unknown", "N/A", "Trickle", "Fast"};
static const char *const health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage",
					  "Unspecified failure", "Cold"};
static const char *const technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
static const char *const capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
static const char *const type_text[] = {"Battery", "UPS", "Mains", "USB"};

// A value outside a driver's table reads as the number it is.
static ssize_t show_text(char *buf, const char *const *table, size_t n, int v)
{
	if (v >= 0 && (size_t)v < n)
		return sprintf(buf, "%s\n", table[v]);
	return sprintf(buf, "%d\n", v);
}

#define SHOW_TEXT(buf, table, v) show_text(buf, table, sizeof(table) / sizeof(table[0]), v)

static ssize_t power_supply_show_property(device *dev, device_attribute *attr, char *buf)
{
	power_supply *psy = (power_supply *)dev_get_drvdata(dev);
	const ptrdiff_t off = attr - power_supply_attrs;
	power_supply_propval value = {};

	if (off < 0 || off >= POWER_SUPPLY_PROP_COUNT)
		return -EINVAL;
	int ret = psy->read_property(psy, (power_supply_property)off, &value);
	if (ret < 0) {
		if (ret != -ENODEV)
			printk(KERN_ERR "%s %s: driver failed to report `%s' property\n", dev_driver_string(dev),
			       dev_name(dev), attr->attr.name);
		return ret;
	}
	switch (off) {
	case POWER_SUPPLY_PROP_STATUS:
		return SHOW_TEXT(buf, status_text, value.intval);
	case POWER_SUPPLY_PROP_CHARGE_TYPE:
		return SHOW_TEXT(buf, charge_type, value.intval);
	case POWER_SUPPLY_PROP_HEALTH:
		return SHOW_TEXT(buf, health_text, value.intval);
	case POWER_SUPPLY_PROP_TECHNOLOGY:
		return SHOW_TEXT(buf, technology_text, value.intval);
	case POWER_SUPPLY_PROP_CAPACITY_LEVEL:
		return SHOW_TEXT(buf, capacity_level_text, value.intval);
	case POWER_SUPPLY_PROP_MODEL_NAME:
	case POWER_SUPPLY_PROP_MANUFACTURER:
	case POWER_SUPPLY_PROP_SERIAL_NUMBER:
		return sprintf(buf, "%s\n", value.strval ? value.strval : "");
	}
	return sprintf(buf, "%d\n", value.intval);
}

static ssize_t power_supply_show_static_attrs(device *dev, device_attribute *, char *buf)
{
	power_supply *psy = (power_supply *)dev_get_drvdata(dev);
	return SHOW_TEXT(buf, type_text, psy->type);
}

static device_attribute power_supply_static_attrs[] = {
	{.attr = {.name = "type", .owner = nullptr, .mode = 0444}, .show = power_supply_show_static_attrs, .store = nullptr},
};

static bool valid_property(power_supply_property p) { return (int)p >= 0 && (int)p < POWER_SUPPLY_PROP_COUNT; }

int power_supply_create_attrs(power_supply *psy)
{
	int rc = device_create_file(psy->dev, &power_supply_static_attrs[0]);
	if (rc)
		return rc;
	size_t j;
	for (j = 0; j < psy->property_count; j++) {
		if (!valid_property(psy->properties[j])) {
			rc = -EINVAL;
			goto dynamics_failed;
		}
		rc = device_create_file(psy->dev, &power_supply_attrs[psy->properties[j]]);
		if (rc)
			goto dynamics_failed;
	}
	return 0;

dynamics_failed:
	while (j-- > 0)
		device_remove_file(psy->dev, &power_supply_attrs[psy->properties[j]]);
	device_remove_file(psy->dev, &power_supply_static_attrs[0]);
	return rc;
}

void power_supply_remove_attrs(power_supply *psy)
{
	device_remove_file(psy->dev, &power_supply_static_attrs[0]);
	for (size_t i = 0; i < psy->property_count; i++)
		if (valid_property(psy->properties[i]))
			device_remove_file(psy->dev, &power_supply_attrs[psy->properties[i]]);
}

static char *kstruprdup(const char *str, gfp_t gfp)
{
	char *ret = (char *)kmalloc(strlen(str) + 1, gfp);
	if (!ret)
		return nullptr;
	char *ustr = ret;
	while (*str) {
		char c = *str++;
		*ustr++ = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
	}
	*ustr = '\0';
	return ret;
}

static int add_one(kobj_uevent_env *env, const char *name, char *prop_buf)
{
	char *line = strchr(prop_buf, '\n');
	if (line)
		*line = '\0';
	char *attrname = kstruprdup(name, GFP_KERNEL);
	if (!attrname)
		return -ENOMEM;
	int ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", attrname, prop_buf);
	kfree(attrname);
	return ret;
}

int power_supply_uevent(device *dev, kobj_uevent_env *env)
{
	power_supply *psy = (power_supply *)dev_get_drvdata(dev);

	if (!psy || !psy->dev)
		return 0;
	int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->name);
	if (ret)
		return ret;
	char *prop_buf = (char *)get_zeroed_page(GFP_KERNEL);
	if (!prop_buf)
		return -ENOMEM;

	ssize_t n = power_supply_show_static_attrs(dev, &power_supply_static_attrs[0], prop_buf);
	if (n < 0) {
		ret = (int)n;
		goto out;
	}
	ret = add_one(env, power_supply_static_attrs[0].attr.name, prop_buf);
	if (ret)
		goto out;
	for (size_t j = 0; j < psy->property_count; j++) {
		if (!valid_property(psy->properties[j]))
			continue;
		device_attribute *attr = &power_supply_attrs[psy->properties[j]];
		n = power_supply_show_property(dev, attr, prop_buf);
		if (n == -ENODEV)
			continue;
		if (n < 0) {
			ret = (int)n;
			goto out;
		}
		ret = add_one(env, attr->attr.name, prop_buf);
		if (ret)
			goto out;
	}
out:
	free_page((unsigned long)prop_buf);
	return ret;
}
