// The hot-plug core and the slot objects with a driver that touches no
// hardware: slots on free device numbers of the first root bus, whose
// files are read and written as sysfs would, and whose operations count
// their calls.
#include "fs/sysfs/sysfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/string.h"
#include "drivers/pci/pci.h"

extern kset *pci_slots_kset;

struct fake_hp {
	int enables, disables, attention, tests, releases;
	int enable_error;
	u32 test_value;
	pci_bus_speed speed;
};
static fake_hp fake;

static int fake_enable(hotplug_slot *) { return fake.enables++, fake.enable_error; }
static int fake_disable(hotplug_slot *) { return fake.disables++, 0; }
static int fake_set_attention(hotplug_slot *, u8 v) { return fake.attention = v, 0; }
static int fake_test(hotplug_slot *, u32 v) { return fake.tests++, fake.test_value = v, 0; }
static int fake_adapter(hotplug_slot *, u8 *v) { return *v = 1, 0; }
static int fake_cur_speed(hotplug_slot *, pci_bus_speed *v) { return *v = fake.speed, 0; }
static void fake_release(hotplug_slot *) { fake.releases++; }

static sysfs_dirent *slot_file(pci_slot *slot, const char *name)
{
	mutex_lock(&sysfs_mutex);
	sysfs_dirent *sd = slot->kobj.sd ? sysfs_find_dirent(slot->kobj.sd, nullptr, name) : nullptr;
	mutex_unlock(&sysfs_mutex);
	return sd;
}

static ssize_t slot_read(pci_slot *slot, const char *name, char *buf)
{
	sysfs_dirent *sd = slot_file(slot, name);
	if (!sd)
		return -ENOENT;
	memset(buf, 0, 64);
	return get_ktype(&slot->kobj)->sysfs_ops->show(&slot->kobj, sd->attr.attr, buf);
}

static ssize_t slot_write(pci_slot *slot, const char *name, const char *text)
{
	sysfs_dirent *sd = slot_file(slot, name);
	if (!sd)
		return -ENOENT;
	return get_ktype(&slot->kobj)->sysfs_ops->store(&slot->kobj, sd->attr.attr, text, strlen(text));
}

static bool slot_dir_exists(const char *name)
{
	kobject *k = kset_find_obj(pci_slots_kset, name);
	if (k)
		kobject_put(k);
	return k != nullptr;
}

// Device numbers of the bus that neither a slot nor a function has yet,
// from the top.
static int free_slot_numbers(pci_bus *bus, int *nr, int want)
{
	int found = 0;
	down_read(&pci_bus_sem);
	for (int n = 31; n >= 0 && found < want; n--) {
		bool used = false;
		pci_slot *s;
		list_for_each_entry(s, &bus->slots, list)
			used |= s->number == n;
		pci_dev *d;
		list_for_each_entry(d, &bus->devices, bus_list)
			used |= (int)PCI_SLOT(d->devfn) == n;
		if (!used)
			nr[found++] = n;
	}
	up_read(&pci_bus_sem);
	return found;
}

// Which files a table implies, what each file answers and does, the
// illegal power value, a second claim of a claimed slot, the names of two
// slots asking for one name, and the deregistration that removes them.
KTEST_THREADED(pci_hotplug_core_slot_files)
{
	pci_bus *bus = pci_find_bus(0, 0);
	int nr[2];
	if (!bus || free_slot_numbers(bus, nr, 2) < 2)
		KTEST_SKIP("no PCI bus with two free slot numbers");
	fake = {};
	char buf[64];

	static hotplug_slot_ops no_release_ops = {};
	no_release_ops.get_adapter_status = fake_adapter;
	static hotplug_slot_info no_release_info;
	static hotplug_slot no_release;
	no_release = {};
	no_release.ops = &no_release_ops;
	no_release.info = &no_release_info;
	KEXPECT(pci_hp_register(&no_release, bus, nr[0], "ktest-hp") == -EINVAL);
	KEXPECT(!slot_dir_exists("ktest-hp"));

	// Only the adapter state: the one file "adapter" beside "address".
	static hotplug_slot_ops a_ops = {};
	a_ops.get_adapter_status = fake_adapter;
	static hotplug_slot_info a_info;
	static hotplug_slot a;
	a = {};
	a.ops = &a_ops;
	a.info = &a_info;
	a.release = fake_release;
	KEXPECT(pci_hp_register(&a, bus, nr[0], "ktest-hp") == 0);
	if (!a.pci_slot)
		return;
	KEXPECT(!strcmp(kobject_name(&a.pci_slot->kobj), "ktest-hp"));
	KEXPECT(slot_read(a.pci_slot, "adapter", buf) == 2 && !strcmp(buf, "1\n"));
	const char *absent[] = {"power", "attention", "latch", "max_bus_speed", "cur_bus_speed", "test"};
	for (const char *f : absent)
		KEXPECT(!slot_file(a.pci_slot, f));
	char want[16];
	snprintf(want, sizeof(want), "%04x:%02x:%02x\n", pci_domain_nr(bus), bus->number, nr[0]);
	KEXPECT(slot_read(a.pci_slot, "address", buf) > 0 && !strcmp(buf, want));

	// Power without a get operation, attention, test and a speed; the
	// same name asked for on another number.
	static hotplug_slot_ops b_ops = {};
	b_ops.enable_slot = fake_enable;
	b_ops.disable_slot = fake_disable;
	b_ops.set_attention_status = fake_set_attention;
	b_ops.hardware_test = fake_test;
	b_ops.get_cur_bus_speed = fake_cur_speed;
	static hotplug_slot_info b_info;
	b_info = {};
	b_info.power_status = 1;
	static hotplug_slot b;
	b = {};
	b.ops = &b_ops;
	b.info = &b_info;
	b.release = fake_release;
	KEXPECT(pci_hp_register(&b, bus, nr[1], "ktest-hp") == 0);
	if (!b.pci_slot) {
		KEXPECT(pci_hp_deregister(&a) == 0);
		return;
	}
	pci_slot *s = b.pci_slot;
	KEXPECT(!strcmp(kobject_name(&s->kobj), "ktest-hp-1"));
	KEXPECT(!slot_file(s, "adapter") && !slot_file(s, "latch") && !slot_file(s, "max_bus_speed"));
	KEXPECT(slot_read(s, "power", buf) == 2 && !strcmp(buf, "1\n"));

	KEXPECT(slot_write(s, "power", "2") == -EINVAL);
	KEXPECT(fake.enables == 0 && fake.disables == 0);
	KEXPECT(slot_write(s, "power", "1abc") == 4 && fake.enables == 1);
	KEXPECT(slot_write(s, "power", "0\n") == 2 && fake.disables == 1);
	KEXPECT(slot_write(s, "power", "257") == 3 && fake.enables == 2);	/* the low 8 bits */
	fake.enable_error = -EBUSY;
	KEXPECT(slot_write(s, "power", "1") == -EBUSY);
	fake.enable_error = 0;

	KEXPECT(slot_write(s, "attention", "3\n") == 2 && fake.attention == 3);
	KEXPECT(slot_read(s, "attention", buf) == 2 && !strcmp(buf, "0\n"));	/* the cached value */
	KEXPECT(slot_write(s, "test", "70000") == 5 && fake.tests == 1 && fake.test_value == 70000);
	KEXPECT(slot_read(s, "test", buf) == -EIO);

	struct {
		pci_bus_speed speed;
		const char *text;
	} speeds[] = {
		{PCIE_SPEED_2_5GT, "2.5 GT/s PCI-E\n"},
		{PCI_SPEED_133MHz_PCIX_533, "133 MHz PCIX 533\n"},
		{PCI_SPEED_UNKNOWN, "Unknown bus speed\n"},
		{(pci_bus_speed)0x16, "Unknown bus speed\n"},
		{(pci_bus_speed)0x05, "(null)\n"},
	};
	for (auto &c : speeds) {
		fake.speed = c.speed;
		KEXPECT(slot_read(s, "cur_bus_speed", buf) > 0 && !strcmp(buf, c.text));
	}

	// A second driver's claim of a claimed slot changes nothing.
	static hotplug_slot c;
	c = {};
	c.ops = &a_ops;
	c.info = &a_info;
	c.release = fake_release;
	KEXPECT(pci_hp_register(&c, bus, nr[1], "ktest-other") == -EBUSY);
	KEXPECT(s->hotplug == &b && !strcmp(kobject_name(&s->kobj), "ktest-hp-1"));
	KEXPECT(!slot_dir_exists("ktest-other"));

	KEXPECT(pci_hp_deregister(&b) == 0);
	KEXPECT(fake.releases == 1);
	KEXPECT(!slot_dir_exists("ktest-hp-1"));
	KEXPECT(pci_hp_deregister(&b) == -ENODEV);
	KEXPECT(fake.releases == 1);
	KEXPECT(pci_hp_deregister(&a) == 0);
	KEXPECT(fake.releases == 2);
	KEXPECT(!slot_dir_exists("ktest-hp"));
	KEXPECT(pci_hp_deregister(&c) == -ENODEV);
}

// Slots made without a driver: shared per number and counted, a
// placeholder's address, a claim under another name renaming the
// directory, and renumbering to a free number.
KTEST_THREADED(pci_slots_share_rename_and_renumber)
{
	pci_bus *bus = pci_find_bus(0, 0);
	int nr[2];
	if (!bus || free_slot_numbers(bus, nr, 2) < 2)
		KTEST_SKIP("no PCI bus with two free slot numbers");
	char buf[64];

	pci_slot *first = pci_create_slot(bus, nr[0], "ktest-slot", nullptr);
	KEXPECT(!IS_ERR(first));
	if (IS_ERR(first))
		return;
	pci_slot *again = pci_create_slot(bus, nr[0], "ktest-slot", nullptr);
	KEXPECT(again == first);
	pci_destroy_slot(again);
	KEXPECT(slot_dir_exists("ktest-slot"));

	pci_slot *ph = pci_create_slot(bus, -1, "ktest-ph", nullptr);
	KEXPECT(!IS_ERR(ph));
	if (!IS_ERR(ph)) {
		char want[16];
		snprintf(want, sizeof(want), "%04x:%02x\n", pci_domain_nr(bus), bus->number);
		KEXPECT(ph->number == 0xff);
		KEXPECT(slot_read(ph, "address", buf) > 0 && !strcmp(buf, want));
		pci_destroy_slot(ph);
		KEXPECT(!slot_dir_exists("ktest-ph"));
	}

	// A driver's claim under another name renames the directory.
	static hotplug_slot_ops ops = {};
	ops.get_adapter_status = fake_adapter;
	static hotplug_slot_info info;
	static hotplug_slot hp;
	hp = {};
	hp.ops = &ops;
	hp.info = &info;
	hp.release = fake_release;
	KEXPECT(pci_hp_register(&hp, bus, nr[0], "ktest-claimed") == 0);
	KEXPECT(hp.pci_slot == first);
	KEXPECT(!slot_dir_exists("ktest-slot") && slot_dir_exists("ktest-claimed"));
	KEXPECT(pci_hp_deregister(&hp) == 0);
	KEXPECT(slot_dir_exists("ktest-claimed"));	/* the first creation's reference */

	// Renumbering to a free number changes what "address" shows. (A taken
	// number warns, which a whole run would reject: not tried here.)
	pci_renumber_slot(first, nr[1]);
	char want[16];
	snprintf(want, sizeof(want), "%04x:%02x:%02x\n", pci_domain_nr(bus), bus->number, nr[1]);
	KEXPECT(first->number == nr[1]);
	KEXPECT(slot_read(first, "address", buf) > 0 && !strcmp(buf, want));
	pci_destroy_slot(first);
	KEXPECT(!slot_dir_exists("ktest-claimed"));
}
