// Adding HID devices: the ones on the ignore lists are refused before they
// reach the bus, their neighbours are added and leave it when destroyed.
// Removing one waits for the reports still on their way to its consumers,
// and a cut descriptor is refused. Drivers match by their ids, those added
// through "new_id" among them, and a generic one leaves alone the devices
// a specific driver takes.
#include "drivers/base/base.h"
#include "fs/sysfs/sysfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
// Enough of a transport for the default probe to fail cleanly.
int kt_parse(hid_device *) { return -ENODEV; }
int kt_start(hid_device *) { return 0; }
void kt_stop(hid_device *) {}
const hid_transport kt_transport = {.start = kt_start, .stop = kt_stop, .parse = kt_parse};
} // namespace

KTEST_THREADED(hid_add_device_ignores_listed_devices)
{
	static const struct {
		u16 bus;
		u32 vendor, product;
		unsigned type;
		int result;
	} rows[] = {
		{3, 0x06c2, 0x0038, 0, -ENODEV}, {3, 0x06c2, 0x0039, 0, -ENODEV}, {3, 0x06c2, 0x0040, 0, -ENODEV},
		{3, 0x06c2, 0x003a, 0, 0},	 {3, 0x06c2, 0x003f, 0, 0},	  {3, 0x06c2, 0x0041, 0, 0},
		{3, 0x07c0, 0x1500, 0, -ENODEV}, {3, 0x07c0, 0x15ff, 0, -ENODEV}, {3, 0x07c0, 0x1600, 0, 0},
		{3, 0x056a, 0x1234, 0, -ENODEV}, {3, 0x05ac, 0x0229, 1, -ENODEV}, {5, 0x06c2, 0x0038, 0, 0},
	};
	for (const auto &r : rows) {
		hid_device *hdev = hid_allocate_device();
		KEXPECT(!IS_ERR(hdev));
		if (IS_ERR(hdev))
			return;
		hdev->bus = r.bus;
		hdev->vendor = r.vendor;
		hdev->product = r.product;
		hdev->type = r.type;
		hdev->transport = &kt_transport;
		int ret = hid_add_device(hdev);
		if (ret != r.result)
			printk(KERN_ERR "ktest: %04x:%04x:%04x type %u: %d, not %d\n", r.bus, r.vendor, r.product, r.type,
			       ret, r.result);
		KEXPECT(ret == r.result);
		char name[32] = "";
		if (!ret) {
			strlcpy(name, dev_name(&hdev->dev), sizeof(name));
			device *found = bus_find_device_by_name(&hid_bus_type, nullptr, name);
			KEXPECT(found == &hdev->dev);
			if (found)
				put_device(found);
		}
		hid_destroy_device(hdev);
		if (!ret) {
			device *stale = bus_find_device_by_name(&hid_bus_type, nullptr, name);
			KEXPECT(!stale);
			if (stale)
				put_device(stale);
		}
	}
}

namespace {
// A three-button mouse: buttons, padding, X and Y relative.
const u8 kt_mouse_rdesc[] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
			     0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
			     0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75,
			     0x08, 0x95, 0x02, 0x81, 0x06, 0xc0};
// A bus no generic driver serves, so that the gate driver below binds.
constexpr u16 KT_GATE_BUS = 0x7e;

struct gate_state {
	volatile int in_report;
	volatile int release;
	volatile int stopped;
	volatile int reported;
	volatile int destroyed;
	unsigned claimed_at_stop;
	hid_device *hdev;
};
gate_state *gate;

int gate_parse(hid_device *hdev) { return hid_parse_report(hdev, kt_mouse_rdesc, sizeof(kt_mouse_rdesc)); }
int gate_start(hid_device *) { return 0; }
void gate_stop(hid_device *hdev)
{
	gate->claimed_at_stop = hid_claimed_report(hdev);
	gate->stopped = 1;
}
int gate_open(hid_device *) { return 0; }
void gate_close(hid_device *) {}
const hid_transport gate_transport = {
	.start = gate_start, .stop = gate_stop, .open = gate_open, .close = gate_close, .parse = gate_parse};

// Holds the report inside the HID core, where an interrupt could be when
// the device goes.
int gate_raw_event(hid_device *, hid_report *, u8 *, int)
{
	gate->in_report = 1;
	while (!gate->release)
		msleep(1);
	return 0;
}
const hid_device_id gate_ids[] = {{KT_GATE_BUS, 0x1234, 0x5678, 0}, {}};
hid_driver gate_driver = {.name = "kt-report-gate", .id_table = gate_ids, .raw_event = gate_raw_event};

int send_report(void *)
{
	u8 report[3] = {0x01, 0x05, 0xfb};
	(void)hid_input_report(gate->hdev, HID_INPUT_REPORT, report, sizeof(report), 1);
	gate->reported = 1;
	return 0;
}
int destroy_device(void *)
{
	hid_destroy_device(gate->hdev);
	gate->destroyed = 1;
	return 0;
}

bool wait_for(volatile int *flag, int ms)
{
	for (; ms > 0 && !*flag; ms--)
		msleep(1);
	return *flag;
}
} // namespace

KTEST_THREADED(hid_remove_waits_for_reports_in_flight)
{
	static gate_state s;
	memset((void *)&s, 0, sizeof(s));
	gate = &s;
	KEXPECT(hid_register_driver(&gate_driver) == 0);
	hid_device *hdev = hid_allocate_device();
	KEXPECT(!IS_ERR(hdev));
	if (IS_ERR(hdev))
		goto out;
	s.hdev = hdev;
	hdev->bus = KT_GATE_BUS;
	hdev->vendor = 0x1234;
	hdev->product = 0x5678;
	hdev->transport = &gate_transport;
	strlcpy(hdev->name, "kt report gate", sizeof(hdev->name));
	KEXPECT(hid_add_device(hdev) == 0);
	KEXPECT(hid_driver_snapshot(hdev) == &gate_driver);
	KEXPECT(hid_claimed_report(hdev) & HID_CLAIMED_INPUT);
	if (hid_driver_snapshot(hdev) != &gate_driver) {
		hid_destroy_device(hdev);
		goto out;
	}
	{
		KEXPECT(!IS_ERR(kthread_run(send_report, nullptr, "kt-hid-report")));
		KEXPECT(wait_for(&s.in_report, 2000));
		KEXPECT(!IS_ERR(kthread_run(destroy_device, nullptr, "kt-hid-remove")));
		// The remove may not take the input device down, nor stop the
		// transport, under the report.
		msleep(100);
		KEXPECT(!s.stopped);
		KEXPECT(!s.destroyed);
		s.release = 1;
		KEXPECT(wait_for(&s.reported, 2000));
		KEXPECT(wait_for(&s.destroyed, 2000));
		KEXPECT(s.stopped);
		// Reports after the disconnect, until the transport stops, reach
		// no consumer.
		KEXPECT(s.claimed_at_stop == 0);
	}
out:
	hid_unregister_driver(&gate_driver);
	gate = nullptr;
}

// A descriptor cut inside an item is refused. Booted with hid.debug=1 the
// parser says where (hid.cmake's machine.hid-debug looks for the line).
KTEST(hid_parse_report_refuses_a_cut_item)
{
	if (strstr(saved_command_line, "hid.debug=1"))
		KEXPECT(hid_debug == 1);
	hid_device *hdev = hid_allocate_device();
	KEXPECT(!IS_ERR(hdev));
	if (IS_ERR(hdev))
		return;
	static const u8 cut[] = {0x05, 0x01, 0x09};	// Usage with its data byte missing
	KEXPECT(hid_parse_report(hdev, cut, sizeof(cut)) == -EINVAL);
	put_device(&hdev->dev);
}

namespace {
constexpr u16 KT_DYN_BUS = 0x7d;
struct dyn_seen_state {
	int probes;
	unsigned long driver_data;
} dyn_seen;
int dyn_probe(hid_device *, const hid_device_id *id)
{
	dyn_seen.probes++;
	dyn_seen.driver_data = id->driver_data;
	return 0;
}
void dyn_remove(hid_device *) {}
const hid_device_id dyn_ids[] = {{}};
hid_driver dyn_driver = {.name = "kt-dynamic-ids", .id_table = dyn_ids, .probe = dyn_probe, .remove = dyn_remove};

ssize_t dyn_write_new_id(const char *text)
{
	kobject *k = &dyn_driver.driver.p->kobj;
	mutex_lock(&sysfs_mutex);
	sysfs_dirent *sd = k->sd ? sysfs_find_dirent(k->sd, nullptr, "new_id") : nullptr;
	mutex_unlock(&sysfs_mutex);
	if (!sd)
		return -ENOENT;
	return get_ktype(k)->sysfs_ops->store(k, sd->attr.attr, text, strlen(text));
}

hid_device *dyn_add(u32 product)
{
	hid_device *hdev = hid_allocate_device();
	if (IS_ERR(hdev))
		return nullptr;
	hdev->bus = KT_DYN_BUS;
	hdev->vendor = 0x1234;
	hdev->product = product;
	hdev->transport = &kt_transport;
	if (hid_add_device(hdev)) {
		hid_destroy_device(hdev);
		return nullptr;
	}
	return hdev;
}

// A dynamic id followed in memory by what would be a matching table entry.
struct {
	hid_dynid dynid;
	hid_device_id after;
} planted;
} // namespace

KTEST_THREADED(hid_new_id_binds_devices_by_ids_added_at_run_time)
{
	dyn_seen = {};
	KEXPECT(hid_register_driver(&dyn_driver) == 0);
	hid_device *one = dyn_add(0x0001), *three = dyn_add(0x0003);
	KEXPECT(one && three);
	if (!one || !three)
		goto out;
	KEXPECT(!hid_driver_snapshot(one) && !hid_driver_snapshot(three));

	KEXPECT(dyn_write_new_id("7d 1234") == -EINVAL);

	// Only the id itself is compared, never the bytes after it.
	KEXPECT((void *)(&planted.dynid.id + 1) == (void *)&planted.after);
	planted.dynid.id = {KT_DYN_BUS, 0x1234, 0x0002, 0};
	planted.after = {KT_DYN_BUS, HID_ANY_ID, HID_ANY_ID, 0xbad};
	{
		unsigned long flags;
		spin_lock_irqsave(&dyn_driver.dyn_lock, flags);
		list_add_tail(&planted.dynid.list, &dyn_driver.dynamic_ids);
		spin_unlock_irqrestore(&dyn_driver.dyn_lock, flags);
		KEXPECT(driver_attach(&dyn_driver.driver) == 0);
		KEXPECT(!hid_driver_snapshot(one) && dyn_seen.probes == 0);
		spin_lock_irqsave(&dyn_driver.dyn_lock, flags);
		list_del(&planted.dynid.list);
		spin_unlock_irqrestore(&dyn_driver.dyn_lock, flags);
	}

	// Three numbers: driver data 0. A fourth is the driver data.
	KEXPECT(dyn_write_new_id("7d 1234 1") == 9);
	KEXPECT(hid_driver_snapshot(one) == &dyn_driver && dyn_seen.probes == 1 && dyn_seen.driver_data == 0);
	KEXPECT(!hid_driver_snapshot(three));
	KEXPECT(dyn_write_new_id("7d 1234 3 2a\n") == 13);
	KEXPECT(hid_driver_snapshot(three) == &dyn_driver && dyn_seen.probes == 2 && dyn_seen.driver_data == 0x2a);
out:
	if (one)
		hid_destroy_device(one);
	if (three)
		hid_destroy_device(three);
	hid_unregister_driver(&dyn_driver);
}

namespace {
const hid_device_id any_usb_ids[] = {{BUS_USB, HID_ANY_ID, HID_ANY_ID, 0}, {}};
const hid_device_id c101_ids[] = {{BUS_USB, 0x046d, 0xc101, 0}, {}};
} // namespace

// Matching alone, with drivers never registered: a generic driver would
// bind the test machine's own devices.
KTEST(hid_generic_driver_leaves_blacklisted_devices)
{
	static hid_driver generic = {.name = "generic-kt", .id_table = any_usb_ids};
	static hid_driver specific = {.name = "kt-specific", .id_table = c101_ids};
	static hid_driver generic_c101 = {.name = "generic-kt-c101", .id_table = c101_ids};
	hid_driver *const drivers[] = {&generic, &specific, &generic_c101};
	for (hid_driver *d : drivers) {
		spin_lock_init(&d->dyn_lock);
		unsigned long flags;
		spin_lock_irqsave(&d->dyn_lock, flags);
		INIT_LIST_HEAD(&d->dynamic_ids);
		spin_unlock_irqrestore(&d->dyn_lock, flags);
	}
	hid_device *hdev = hid_allocate_device();
	KEXPECT(!IS_ERR(hdev));
	if (IS_ERR(hdev))
		return;
	static const struct {
		u16 bus;
		u32 product;
		hid_driver *drv;
		int match;
	} rows[] = {
		{BUS_USB, 0xc101, &generic, 0},	     {BUS_USB, 0xc101, &generic_c101, 0},
		{BUS_USB, 0xc101, &specific, 1},     {BUS_USB, 0xc102, &generic, 1},
		{BUS_USB, 0xc102, &specific, 0},     {BUS_BLUETOOTH, 0xc101, &generic, 0},
	};
	for (const auto &r : rows) {
		hdev->bus = r.bus;
		hdev->vendor = 0x046d;
		hdev->product = r.product;
		int m = hid_bus_type.match(&hdev->dev, &r.drv->driver);
		if (m != r.match)
			printk(KERN_ERR "ktest: %s on %04x:046d:%04x: %d, not %d\n", r.drv->name, r.bus, r.product, m,
			       r.match);
		KEXPECT(m == r.match);
	}
	put_device(&hdev->dev);
}
