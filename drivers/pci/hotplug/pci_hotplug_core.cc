// The hot-plug core: controller drivers register their slots here, and
// the slot directories get the files through which an administrator
// powers a slot, drives its attention indicator and reads its state.
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/printk.h"
#include "vorix/string.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pci_hotplug."

#define MY_NAME "pci_hotplug"

bool pci_hotplug_debug;
bool pci_hotplug_debug_acpi;
module_param_named(debug, pci_hotplug_debug, bool, 0644);
module_param_named(debug_acpi, pci_hotplug_debug_acpi, bool, 0644);

#define dbg(fmt, ...)                                                                   \
	do {                                                                            \
		if (pci_hotplug_debug)                                                  \
			printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__); \
	} while (0)

static LIST_HEAD(pci_hotplug_slot_list);
static DEFINE_MUTEX(pci_hp_mutex);

static const char *const pci_bus_speed_strings[] = {
	"33 MHz PCI",		/* 0x00 */
	"66 MHz PCI",		/* 0x01 */
	"66 MHz PCIX",		/* 0x02 */
	"100 MHz PCIX",		/* 0x03 */
	"133 MHz PCIX",		/* 0x04 */
	nullptr,		/* 0x05 */
	nullptr,		/* 0x06 */
	nullptr,		/* 0x07 */
	nullptr,		/* 0x08 */
	"66 MHz PCIX 266",	/* 0x09 */
	"100 MHz PCIX 266",	/* 0x0a */
	"133 MHz PCIX 266",	/* 0x0b */
	nullptr,		/* 0x0c */
	nullptr,		/* 0x0d */
	nullptr,		/* 0x0e */
	nullptr,		/* 0x0f */
	nullptr,		/* 0x10 */
	"66 MHz PCIX 533",	/* 0x11 */
	"100 MHz PCIX 533",	/* 0x12 */
	"133 MHz PCIX 533",	/* 0x13 */
	"2.5 GT/s PCI-E",	/* 0x14 */
	"5.0 GT/s PCI-E",	/* 0x15 */
};

static const char unknown_speed[] = "Unknown bus speed";

// The text of a bus speed; values without one print as "(null)".
static const char *pci_bus_speed_text(unsigned int speed)
{
	if (speed < sizeof(pci_bus_speed_strings) / sizeof(pci_bus_speed_strings[0]))
		return pci_bus_speed_strings[speed];
	return unknown_speed;
}

// ---- Slot files ----

typedef int (*get_u8_op)(hotplug_slot *slot, u8 *value);

static ssize_t read_u8_status(pci_slot *pslot, char *buf, get_u8_op op, u8 cached)
{
	hotplug_slot *slot = pslot->hotplug;
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	u8 value = cached;
	int retval = op ? op(slot, &value) : 0;
	module_put(slot->ops->owner);
	if (retval)
		return retval;
	return sprintf(buf, "%d\n", value);
}

static ssize_t power_read_file(pci_slot *s, char *buf)
{
	return read_u8_status(s, buf, s->hotplug->ops->get_power_status, s->hotplug->info->power_status);
}

static ssize_t attention_read_file(pci_slot *s, char *buf)
{
	return read_u8_status(s, buf, s->hotplug->ops->get_attention_status, s->hotplug->info->attention_status);
}

static ssize_t latch_read_file(pci_slot *s, char *buf)
{
	return read_u8_status(s, buf, s->hotplug->ops->get_latch_status, s->hotplug->info->latch_status);
}

static ssize_t presence_read_file(pci_slot *s, char *buf)
{
	return read_u8_status(s, buf, s->hotplug->ops->get_adapter_status, s->hotplug->info->adapter_status);
}

typedef int (*get_speed_op)(hotplug_slot *slot, pci_bus_speed *value);

static ssize_t read_speed(pci_slot *pslot, char *buf, get_speed_op op, pci_bus_speed cached)
{
	hotplug_slot *slot = pslot->hotplug;
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	pci_bus_speed value = cached;
	int retval = op ? op(slot, &value) : 0;
	module_put(slot->ops->owner);
	if (retval)
		return retval;
	const char *text = pci_bus_speed_text((unsigned int)value);
	return sprintf(buf, "%s\n", text ? text : "(null)");
}

static ssize_t max_bus_speed_read_file(pci_slot *s, char *buf)
{
	return read_speed(s, buf, s->hotplug->ops->get_max_bus_speed, s->hotplug->info->max_bus_speed);
}

static ssize_t cur_bus_speed_read_file(pci_slot *s, char *buf)
{
	return read_speed(s, buf, s->hotplug->ops->get_cur_bus_speed, s->hotplug->info->cur_bus_speed);
}

static ssize_t power_write_file(pci_slot *pci_slot, const char *buf, size_t count)
{
	hotplug_slot *slot = pci_slot->hotplug;
	u8 power = (u8)simple_strtoul(buf, nullptr, 10);
	dbg("power = %d\n", power);
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	int retval = 0;
	switch (power) {
	case 0:
		if (slot->ops->disable_slot)
			retval = slot->ops->disable_slot(slot);
		break;
	case 1:
		if (slot->ops->enable_slot)
			retval = slot->ops->enable_slot(slot);
		break;
	default:
		printk(KERN_ERR "%s: Illegal value specified for power\n", MY_NAME);
		retval = -EINVAL;
	}
	module_put(slot->ops->owner);
	return retval ? retval : (ssize_t)count;
}

static ssize_t attention_write_file(pci_slot *pci_slot, const char *buf, size_t count)
{
	hotplug_slot *slot = pci_slot->hotplug;
	u8 attention = (u8)simple_strtoul(buf, nullptr, 10);
	dbg(" - attention = %d\n", attention);
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	int retval = 0;
	if (slot->ops->set_attention_status)
		retval = slot->ops->set_attention_status(slot, attention);
	module_put(slot->ops->owner);
	return retval ? retval : (ssize_t)count;
}

static ssize_t test_write_file(pci_slot *pci_slot, const char *buf, size_t count)
{
	hotplug_slot *slot = pci_slot->hotplug;
	u32 test = (u32)simple_strtoul(buf, nullptr, 10);
	dbg("test = %d\n", test);
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	int retval = 0;
	if (slot->ops->hardware_test)
		retval = slot->ops->hardware_test(slot, test);
	module_put(slot->ops->owner);
	return retval ? retval : (ssize_t)count;
}

#define SLOT_ATTR(n, m, sh, st) {.attr = {.name = n, .owner = nullptr, .mode = m}, .show = sh, .store = st}

static pci_slot_attribute hotplug_slot_attr[] = {
	SLOT_ATTR("power", 0644, power_read_file, power_write_file),
	SLOT_ATTR("attention", 0644, attention_read_file, attention_write_file),
	SLOT_ATTR("latch", 0444, latch_read_file, nullptr),
	SLOT_ATTR("adapter", 0444, presence_read_file, nullptr),
	SLOT_ATTR("max_bus_speed", 0444, max_bus_speed_read_file, nullptr),
	SLOT_ATTR("cur_bus_speed", 0444, cur_bus_speed_read_file, nullptr),
	SLOT_ATTR("test", 0644, nullptr, test_write_file),
};
#define NR_SLOT_ATTRS (int)(sizeof(hotplug_slot_attr) / sizeof(hotplug_slot_attr[0]))

// Which of the files above the driver's table implies, in their order.
static bool has_file(const hotplug_slot_ops *ops, int i)
{
	switch (i) {
	case 0:
		return ops->enable_slot || ops->disable_slot || ops->get_power_status;
	case 1:
		return ops->set_attention_status || ops->get_attention_status;
	case 2:
		return ops->get_latch_status;
	case 3:
		return ops->get_adapter_status;
	case 4:
		return ops->get_max_bus_speed;
	case 5:
		return ops->get_cur_bus_speed;
	default:
		return ops->hardware_test;
	}
}

static void fs_remove_slot_files(pci_slot *slot, int upto)
{
	for (int i = upto - 1; i >= 0; i--)
		if (has_file(slot->hotplug->ops, i))
			sysfs_remove_file(&slot->kobj, &hotplug_slot_attr[i].attr);
}

static int fs_add_slot(pci_slot *slot)
{
	for (int i = 0; i < NR_SLOT_ATTRS; i++) {
		if (!has_file(slot->hotplug->ops, i))
			continue;
		int retval = sysfs_create_file(&slot->kobj, &hotplug_slot_attr[i].attr);
		if (retval) {
			fs_remove_slot_files(slot, i);
			return retval;
		}
	}
	return 0;
}

static hotplug_slot *get_slot_from_name(const char *name)
{
	hotplug_slot *slot;
	list_for_each_entry(slot, &pci_hotplug_slot_list, slot_list)
		if (!strcmp(kobject_name(&slot->pci_slot->kobj), name))
			return slot;
	return nullptr;
}

extern "C" int __pci_hp_register(hotplug_slot *slot, pci_bus *bus, int devnr, const char *name, module *owner,
				 const char *mod_name)
{
	if (!slot)
		return -ENODEV;
	if (!slot->info || !slot->ops)
		return -EINVAL;
	if (!slot->release) {
		dbg("Why are you trying to register a hotplug slot without a proper release function?\n");
		return -EINVAL;
	}
	slot->ops->owner = owner;
	slot->ops->mod_name = mod_name;

	mutex_lock(&pci_hp_mutex);
	pci_slot *pci_slot = pci_create_slot(bus, devnr, name, slot);
	if (IS_ERR(pci_slot)) {
		mutex_unlock(&pci_hp_mutex);
		return (int)PTR_ERR(pci_slot);
	}
	slot->pci_slot = pci_slot;
	pci_slot->hotplug = slot;
	list_add(&slot->slot_list, &pci_hotplug_slot_list);
	pci_hp_create_module_link(pci_slot);
	int result = fs_add_slot(pci_slot);
	if (result) {
		pci_hp_remove_module_link(pci_slot);
		list_del(&slot->slot_list);
		pci_slot->hotplug = nullptr;
		slot->pci_slot = nullptr;
		pci_destroy_slot(pci_slot);
		mutex_unlock(&pci_hp_mutex);
		return result;
	}
	(void)kobject_uevent(&pci_slot->kobj, KOBJ_ADD);
	dbg("Added slot %s to the list\n", name);
	mutex_unlock(&pci_hp_mutex);
	return 0;
}
EXPORT_SYMBOL(__pci_hp_register);

extern "C" int pci_hp_deregister(hotplug_slot *hotplug)
{
	if (!hotplug)
		return -ENODEV;
	mutex_lock(&pci_hp_mutex);
	hotplug_slot *temp = hotplug->pci_slot ? get_slot_from_name(kobject_name(&hotplug->pci_slot->kobj)) : nullptr;
	if (temp != hotplug) {
		mutex_unlock(&pci_hp_mutex);
		return -ENODEV;
	}
	list_del(&hotplug->slot_list);
	pci_slot *slot = hotplug->pci_slot;
	fs_remove_slot_files(slot, NR_SLOT_ATTRS);
	pci_hp_remove_module_link(slot);
	dbg("Removed slot %s from the list\n", kobject_name(&slot->kobj));
	hotplug->release(hotplug);
	slot->hotplug = nullptr;
	pci_destroy_slot(slot);
	mutex_unlock(&pci_hp_mutex);
	return 0;
}
EXPORT_SYMBOL(pci_hp_deregister);

extern "C" int pci_hp_change_slot_info(hotplug_slot *slot, hotplug_slot_info *info)
{
	if (!slot || !info)
		return -ENODEV;
	memcpy(slot->info, info, sizeof(hotplug_slot_info));
	return 0;
}
EXPORT_SYMBOL(pci_hp_change_slot_info);

static int __init pci_hotplug_init(void)
{
	printk(KERN_INFO "%s: PCI Hot Plug PCI Core version: 0.5\n", MY_NAME);
	return 0;
}
device_initcall(pci_hotplug_init);
