// Physical slots: one object per connector of a bus, shown as a directory
// under /sys/bus/pci/slots. The hot-plug core claims them for its
// drivers; the functions that sit in a slot point back at it.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "drivers/pci/pci.h"

// Keeps reference-counted slot objects on their bus's list and shows them as kobjects in this
// kset. pci_create_slot either takes another reference on the slot with the same number or builds
// a new one, and pci_destroy_slot drops one; the last drop runs pci_slot_release. Creating,
// renumbering and destroying hold pci_bus_sem for writing, which covers the slot lists and the
// dev->slot pointers they change. The kset must exist before the first slot is created, since
// names are looked up in it.
kset *pci_slots_kset;

static ssize_t pci_slot_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	auto *slot = to_pci_slot(kobj);
	auto *a = container_of(attr, pci_slot_attribute, attr);
	return a->show ? a->show(slot, buf) : -EIO;
}

static ssize_t pci_slot_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
	auto *slot = to_pci_slot(kobj);
	auto *a = container_of(attr, pci_slot_attribute, attr);
	return a->store ? a->store(slot, buf, len) : -EIO;
}

static const sysfs_ops pci_slot_sysfs_ops = {
	.show = pci_slot_attr_show,
	.store = pci_slot_attr_store,
};

static ssize_t address_read_file(pci_slot *slot, char *buf)
{
	// 0xff is what a slot_nr of -1 becomes in the unsigned char, a slot without a device number.
	// It reads as "0000:02", while slot 5 on the same bus reads "0000:02:05".
	if (slot->number == 0xff)
		return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
	return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

// Runs in the last reference drop, under pci_bus_sem held for writing by
// pci_destroy_slot (or by the failed creation).
static void pci_slot_release(kobject *kobj)
{
	pci_slot *slot = to_pci_slot(kobj);
	pci_dev *dev;
	// Clears the back pointers so that no device keeps one to freed memory. A slot numbered 0xff
	// matches nothing here, because PCI_SLOT yields 0 to 31.
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = nullptr;
	list_del(&slot->list);
	kfree(slot);
}

static pci_slot_attribute pci_slot_attr_address = {
	.attr = {.name = "address", .owner = nullptr, .mode = 0444},
	.show = address_read_file,
	.store = nullptr,
};

static attribute *pci_slot_default_attrs[] = {&pci_slot_attr_address.attr, nullptr};

static kobj_type pci_slot_ktype = {
	.release = pci_slot_release,
	.sysfs_ops = &pci_slot_sysfs_ops,
	.default_attrs = pci_slot_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// The name, or the first free "name-N" when another slot has it.
static char *make_slot_name(const char *name)
{
	char *new_name = kstrdup(name, GFP_KERNEL);
	if (!new_name)
		return nullptr;
	kobject *dup = kset_find_obj(pci_slots_kset, new_name);
	if (!dup)
		return new_name;
	// kset_find_obj returned the other slot with a reference; only its existence mattered, so the
	// reference goes back.
	kobject_put(dup);
	// For "slot" this is 7 bytes, enough for "slot-1" to "slot-9". When dup_n reaches 10 the
	// length grows to 8 for "slot-10", and max moves on to 100.
	size_t len = strlen(name) + 3;	/* dash, one digit, end byte */
	int max = 10;
	for (int dup_n = 1;; dup_n++) {
		if (dup_n == max) {
			len++;
			max *= 10;
		}
		kfree(new_name);
		new_name = (char *)kzalloc(len, GFP_KERNEL);
		if (!new_name)
			return nullptr;
		snprintf(new_name, len, "%s-%d", name, dup_n);
		dup = kset_find_obj(pci_slots_kset, new_name);
		if (!dup)
			return new_name;
		kobject_put(dup);
	}
}

static pci_slot *find_slot(pci_bus *parent, int slot_nr)
{
	pci_slot *slot;
	list_for_each_entry(slot, &parent->slots, list)
		if (slot->number == slot_nr)
			return slot;
	return nullptr;
}

// Serves a device that appears after its slot was created; devices already on the bus are linked
// by the loop in pci_create_slot. Without a matching slot dev->slot is left alone.
extern "C" void pci_slot_attach_device(pci_dev *dev)
{
	pci_slot *slot = find_slot(dev->bus, PCI_SLOT(dev->devfn));
	if (slot)
		dev->slot = slot;
}

extern "C" pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, hotplug_slot *hotplug)
{
	pci_slot *slot = nullptr;
	char *slot_name = nullptr;
	int err = 0;
	pci_dev *dev;

	down_write(&pci_bus_sem);
	// -1 skips the lookup, so each such call builds a separate slot.
	if (slot_nr != -1) {
		slot = find_slot(parent, slot_nr);
		if (slot) {
			// This reference belongs to the caller, who gives it back through pci_destroy_slot.
			kobject_get(&slot->kobj);
			if (!hotplug)
				goto out;
			// Callers without a hotplug_slot may share a slot freely, but one that is already
			// claimed for hot-plug refuses a second claim. The field is only tested here, not set.
			if (slot->hotplug) {
				kobject_put(&slot->kobj);
				slot = (pci_slot *)ERR_PTR(-EBUSY);
				goto out;
			}
			// The hot-plug name replaces the one the slot was created with, with a "-N" suffix if
			// another slot already has it.
			if (strcmp(kobject_name(&slot->kobj), name)) {
				slot_name = make_slot_name(name);
				err = slot_name ? kobject_rename(&slot->kobj, slot_name) : -ENOMEM;
				if (err) {
					kobject_put(&slot->kobj);
					slot = (pci_slot *)ERR_PTR(err);
				}
			}
			goto out;
		}
	}

	slot = (pci_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot) {
		slot = (pci_slot *)ERR_PTR(-ENOMEM);
		goto out;
	}
	// bus and number come before the kobject is added, because the address file and the release
	// both read them.
	slot->bus = parent;
	slot->number = (unsigned char)slot_nr;
	slot->kobj.kset = pci_slots_kset;
	INIT_LIST_HEAD(&slot->list);
	slot_name = make_slot_name(name);
	if (!slot_name) {
		// The kobject is not initialised yet, so a plain kfree is right here. After
		// kobject_init_and_add, even a failed one, the memory must go through kobject_put.
		kfree(slot);
		slot = (pci_slot *)ERR_PTR(-ENOMEM);
		goto out;
	}
	err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
	if (err) {
		// The release unlinks and frees: link it first so that it can.
		list_add(&slot->list, &parent->slots);
		kobject_put(&slot->kobj);
		slot = (pci_slot *)ERR_PTR(err);
		goto out;
	}
	list_add(&slot->list, &parent->slots);
	list_for_each_entry(dev, &parent->devices, bus_list)
		if ((int)PCI_SLOT(dev->devfn) == slot_nr)
			dev->slot = slot;
out:
	kfree(slot_name);
	up_write(&pci_bus_sem);
	return slot;
}
EXPORT_SYMBOL(pci_create_slot);

extern "C" void pci_renumber_slot(pci_slot *slot, int slot_nr)
{
	down_write(&pci_bus_sem);
	pci_slot *tmp;
	// The scan includes the slot itself, so passing its current number also warns and changes
	// nothing.
	list_for_each_entry(tmp, &slot->bus->slots, list) {
		if (WARN_ON_ONCE_AT(tmp->number == slot_nr, "drivers/pci/slot", 281))
			goto out;
	}
	slot->number = (unsigned char)slot_nr;
out:
	up_write(&pci_bus_sem);
}
EXPORT_SYMBOL(pci_renumber_slot);

extern "C" void pci_destroy_slot(pci_slot *slot)
{
	down_write(&pci_bus_sem);
	kobject_put(&slot->kobj);
	up_write(&pci_bus_sem);
}
EXPORT_SYMBOL(pci_destroy_slot);

extern "C" void pci_hp_create_module_link(pci_slot *slot)
{
	hotplug_slot *slot_hp = slot->hotplug;
	if (!slot_hp || !slot_hp->ops || !slot_hp->ops->mod_name || !module_kset)
		return;
	kobject *kobj = kset_find_obj(module_kset, slot_hp->ops->mod_name);
	if (!kobj)
		return;
	(void)sysfs_create_link(&slot->kobj, kobj, "module");
	// Drops the reference that kset_find_obj took for the lookup.
	kobject_put(kobj);
}
EXPORT_SYMBOL(pci_hp_create_module_link);

extern "C" void pci_hp_remove_module_link(pci_slot *slot) { sysfs_remove_link(&slot->kobj, "module"); }
EXPORT_SYMBOL(pci_hp_remove_module_link);

static int __init pci_slot_init(void)
{
	kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
	pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
	if (!pci_slots_kset) {
		printk(KERN_ERR "PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(pci_slot_init);
