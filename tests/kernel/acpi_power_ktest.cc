// Power resources, D-states, wake-up preparation and a docking station,
// over a definition block of the test's own loaded beside the emulator's
// tables (which have none of these): reference counting of a shared
// resource, the order of _ON/_PSx/_OFF, _PRW parsing, and a dock's
// bus check and eject request through Notify.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_dock.h"
#include "acpi/acpi_ec.h"
#include "acpi/acpi_glue.h"
#include "acpi/acpi_gpe.h"
#include "asm/acpi.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "acpi/acpi_pci.h"
#include "drivers/acpi/aml/aml.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/pm.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"

extern "C" workqueue *kacpi_hotplug_wq;

namespace {

// A tiny assembler that writes straight into the table: a package's
// length is filled in when it is closed.
u8 *out;
u32 len;
template <typename... T> void emit(T... bytes) { ((out[len++] = (u8)bytes), ...); }
void nm(const char *s)
{
	while (*s)
		out[len++] = (u8)*s++;
}
u32 pkg_begin()
{
	len += 2;
	return len - 2;
}
void pkg_end(u32 at)
{
	u32 t = len - at;	/* counts its own two bytes */
	out[at] = (u8)(0x40 | (t & 0xF));
	out[at + 1] = (u8)(t >> 4);
}
template <typename F> void scoped(u8 op, int ext, const char *n, F body)
{
	emit(op);
	if (ext >= 0)
		emit(ext);
	u32 p = pkg_begin();
	nm(n);
	body();
	pkg_end(p);
}
void str(const char *s)
{
	emit(0x0D);
	nm(s);
	emit(0);
}
void name_int(const char *n, u8 v)
{
	emit(0x08);
	nm(n);
	emit(0x0A, v);
}
void name_str(const char *n, const char *v)
{
	emit(0x08);
	nm(n);
	str(v);
}
template <typename F> void method(const char *n, u8 flags, F body)
{
	scoped(0x14, -1, n, [&] {
		emit(flags);
		body();
	});
}
template <typename F> void device(const char *n, F body) { scoped(0x5B, 0x82, n, body); }
template <typename F> void name_pkg(const char *n, u8 count, F elems)
{
	emit(0x08);
	nm(n);
	emit(0x12);
	u32 p = pkg_begin();
	emit(count);
	elems();
	pkg_end(p);
}
void incr(const char *n)
{
	emit(0x75);
	nm(n);
}
void store_arg0(const char *n)
{
	emit(0x70, 0x68);
	nm(n);
}
void store_name(const char *from, const char *to)
{
	emit(0x70);
	nm(from);
	nm(to);
}
void store_byte(u8 v, const char *n)
{
	emit(0x70, 0x0A, v);
	nm(n);
}

// \KPR0 a power resource that counts its _ON and _OFF; \KDV1 and \KDV2
// share it for D0; \KDV1.KCHD has power methods of its own; \KDV1 wakes
// through it. \KDCK is a dock with \KDEP depending on it.
void fixture()
{
	static const char *const zero[] = {"PST_", "PWON", "PWOF", "PS0C", "PS3C", "P3C2", "CH0C", "DSTA", "EJC_", "PS0S", "P3S2", "TPS3", "EQ1A", "PC0C", "PC3C", "PE3C"};
	name_int("TEJ0", 0xFF);
	name_int("TLCK", 0xFF);
	for (const char *n : zero)
		name_int(n, 0);
	name_int("DSWA", 0xFF);
	name_int("DCKA", 0xFF);
	scoped(0x5B, 0x84, "KPR0", [] {
		emit(0, 0, 0);
		method("_STA", 0, [] {
			emit(0xA4);
			nm("PST_");
		});
		method("_ON_", 0, [] {
			incr("PWON");
			store_byte(1, "PST_");
		});
		method("_OFF", 0, [] {
			incr("PWOF");
			store_byte(0, "PST_");
		});
	});
	device("KDV1", [] {
		name_str("_HID", "VRX0001");
		name_pkg("_PR0", 1, [] { nm("KPR0"); });
		method("_PS0", 0, [] {
			incr("PS0C");
			store_name("PST_", "PS0S");	/* the resource as _PS0 sees it */
		});
		method("_PS3", 0, [] { incr("PS3C"); });
		name_pkg("_PRW", 3, [] {
			emit(0x0A, 0x0D, 0x0A, 3);
			nm("KPR0");
		});
		method("_DSW", 3, [] { store_arg0("DSWA"); });
		device("KCHD", [] {
			name_str("_HID", "VRX0009");
			method("_PS0", 0, [] { incr("CH0C"); });
		});
	});
	device("KDV2", [] {
		name_str("_HID", "VRX0002");
		name_pkg("_PR0", 1, [] { nm("KPR0"); });
		method("_PS3", 0, [] {
			incr("P3C2");
			store_name("PST_", "P3S2");
		});
	});
	device("KDV3", [] {
		name_str("_HID", "VRX0003");
		name_pkg("_PRW", 2, [] {
			str("bad");
			emit(0x0A, 3);
		});
	});
	device("KDV4", [] {
		name_str("_HID", "VRX0004");
		name_pkg("_PRW", 13, [] {
			emit(0x0A, 0x0D, 0x0A, 3);
			for (int i = 0; i < 11; i++)
				nm("KPR0");
		});
	});
	device("KDCK", [] {
		name_str("_HID", "VRX0005");
		name_int("_UID", 7);
		method("_STA", 0, [] {
			emit(0xA4);
			nm("DSTA");
		});
		method("_DCK", 1, [] {
			store_arg0("DCKA");
			store_byte(0x0F, "DSTA");
			emit(0xA4, 0x01);
		});
		method("_EJ0", 1, [] {
			store_byte(0, "DSTA");
			incr("EJC_");
		});
	});
	device("KDEP", [] {
		name_str("_HID", "VRX0006");
		name_str("_EJD", "\\KDCK");
	});
	device("KLID", [] {
		name_str("_HID", "PNP0C0D");
		name_pkg("_PRW", 2, [] { emit(0x0A, 0x0E, 0x0A, 3); });
	});
	device("KTRM", [] {
		name_str("_HID", "VRX0007");
		method("_EJ0", 1, [] { store_arg0("TEJ0"); });
		method("_LCK", 1, [] { store_arg0("TLCK"); });
		method("_PS3", 0, [] { incr("TPS3"); });
		device("KTRC", [] {
			name_int("_ADR", 1);
			device("KTRG", [] { name_str("_HID", "VRX0008"); });
		});
	});
	// Power methods for a PCI function lent this object; one the
	// firmware can eject is left to the eject path.
	device("KPCI", [] {
		name_int("_ADR", 0);
		method("_PS0", 0, [] { incr("PC0C"); });
		method("_PS3", 0, [] { incr("PC3C"); });
	});
	device("KPEJ", [] {
		name_int("_ADR", 0);
		method("_PS0", 0, [] {});
		method("_PS3", 0, [] { incr("PE3C"); });
		method("_EJ0", 1, [] {});
	});
	// An embedded controller at ports nothing answers on.
	device("KEC0", [] {
		name_str("_HID", "PNP0C09");
		emit(0x08);
		nm("_CRS");
		emit(0x11);
		u32 p = pkg_begin();
		emit(0x0A, 18, 0x47, 0x01, 0x62, 0x0F, 0x62, 0x0F, 0x00, 0x01, 0x47, 0x01, 0x66, 0x0F, 0x66, 0x0F, 0x00,
		     0x01, 0x79, 0x00);
		pkg_end(p);
		name_int("_GPE", 0x0F);
		method("_Q1A", 0, [] { incr("EQ1A"); });
		// A byte of its space behind a field that takes the global lock.
		emit(0x5B, 0x80);
		nm("ERAM");
		emit(0x03, 0x00, 0x0A, 0xFF);
		scoped(0x5B, 0x81, "ERAM", [] {
			emit(0x11);	/* byte access, lock, preserve */
			nm("EFLD");
			emit(8);
		});
		method("KERD", 0, [] {
			emit(0xA4);
			nm("EFLD");
		});
	});
	method("KNTF", 1, [] {
		emit(0x86);
		nm("KDCK");
		emit(0x68);
	});
}

u8 *table;
bool loaded;

u64 value(const char *path)
{
	aml_node *n = aml_node_lookup(&aml_root, path);
	aml_object *o = nullptr;
	if (!n || ACPI_FAILURE(aml_read_value(n, &o)) || !o)
		return ~0ull;
	u64 v = o->type == ACPI_TYPE_INTEGER ? o->integer : ~0ull;
	aml_put(o);
	return v;
}

acpi_handle handle(const char *path)
{
	acpi_handle h = nullptr;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, path, &h)))
		return nullptr;
	return h;
}

acpi_device_record *dev(const char *path)
{
	acpi_device_record *d = nullptr;
	acpi_handle h = handle(path);
	return h && !acpi_bus_get_device(h, &d) ? d : nullptr;
}

// Loads the block once and scans its objects as hot-plug would.
bool load_fixture()
{
	if (loaded)
		return true;
	if (acpi_disabled)
		return false;
	table = (u8 *)kzalloc(4096, GFP_KERNEL);
	if (!table)
		return false;
	out = table;
	len = 0;
	fixture();
	acpi_ex_enter_interpreter();
	acpi_status st = aml_load_table(table, len, 2);
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(st)) {
		printk(KERN_ERR "acpi_power ktest: fixture did not load: %s\n", acpi_format_exception(st));
		return false;
	}
	static const char *const objects[] = {"\\KPR0", "\\KDV1", "\\KDV2", "\\KDV3", "\\KDV4", "\\KDCK", "\\KDEP", "\\KLID", "\\KTRM", "\\KPCI", "\\KPEJ"};
	// \\KEC0 is added by its own case, after the others have their devices.
	for (const char *p : objects) {
		acpi_device_record *d = nullptr;
		(void)acpi_bus_add(&d, acpi_root, handle(p), ACPI_BUS_TYPE_DEVICE);
	}
	loaded = true;
	return true;
}

// A block of its own, loaded after the dock case has counted stations: a
// drive bay known by its channel's task-file method, a device that
// functions but is not present, and one whose _PSC answers D2.
void scan_fixture()
{
	device("KBCH", [] {
		name_str("_HID", "VRX000A");
		method("_GTM", 0, [] {});
		device("KBAY", [] {
			name_int("_ADR", 0);
			method("_EJ0", 1, [] {});
		});
	});
	device("KFNC", [] {
		name_str("_HID", "VRX000B");
		method("_STA", 0, [] { emit(0xA4, 0x0A, 0x08); });
	});
	device("KPSC", [] {
		name_str("_HID", "VRX000C");
		method("_PS0", 0, [] {});
		method("_PSC", 0, [] { emit(0xA4, 0x0A, 2); });
	});
	// Bus ids lose trailing underscores only.
	static const char *const underscored[] = {"KU__", "KUV_", "KU_V"};
	for (const char *n : underscored)
		device(n, [] { name_str("_HID", "VRX000D"); });
}

bool load_scan_fixture()
{
	if (acpi_disabled)
		return false;
	u8 *t = (u8 *)kzalloc(512, GFP_KERNEL);
	if (!t)
		return false;
	out = t;
	len = 0;
	scan_fixture();
	acpi_ex_enter_interpreter();
	acpi_status st = aml_load_table(t, len, 2);
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(st))
		return false;
	static const char *const objects[] = {"\\KBCH", "\\KFNC", "\\KPSC", "\\KU__", "\\KUV_", "\\KU_V"};
	for (const char *p : objects) {
		acpi_device_record *d = nullptr;
		(void)acpi_bus_add(&d, acpi_root, handle(p), ACPI_BUS_TYPE_DEVICE);
	}
	return true;
}

void wait_acpi_queues()
{
	acpi_os_wait_events_complete(nullptr);
	if (kacpi_hotplug_wq)
		flush_workqueue(kacpi_hotplug_wq);
}

} // namespace

// The scan names an ejectable drive a bay when the task-file methods sit
// on its channel, offers drivers only present devices, and reads the
// D-state of a device as it creates it. Registered first so that it runs
// last: its bay must not be among the stations the dock case counts.
KTEST_THREADED(acpi_scan_sets_ids_presence_and_power_state)
{
	if (!load_fixture() || !load_scan_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	acpi_device_record *bay = dev("\\KBCH.KBAY"), *fnc = dev("\\KFNC"), *psc = dev("\\KPSC"), *d2 = dev("\\KDV2");
	KEXPECT(bay && fnc && psc && d2);
	if (!bay || !fnc || !psc || !d2)
		return;
	KEXPECT(!strcmp(acpi_device_hid(bay), "VRXIOBAY"));
	KEXPECT(fnc->status == 0x08);
	static const acpi_device_id fnc_ids[] = {{"VRX000B"}, {""}}, d2_ids[] = {{"VRX0002"}, {""}};
	KEXPECT(acpi_match_device_ids(fnc, fnc_ids) == -ENODEV);
	KEXPECT(acpi_match_device_ids(d2, d2_ids) == 0);
	KEXPECT(acpi_match_device_ids(d2, fnc_ids) == -ENOENT);
	KEXPECT(psc->flags.power_manageable && psc->power.flags.explicit_get);
	KEXPECT(psc->power.state == 2);
	static const struct {
		const char *path, *bus_id;
	} ids[] = {{"\\KU__", "KU"}, {"\\KUV_", "KUV"}, {"\\KU_V", "KU_V"}};
	for (auto &id : ids) {
		acpi_device_record *u = dev(id.path);
		KEXPECT(u && !strcmp(u->pnp.bus_id, id.bus_id));
	}
}

KTEST_THREADED(acpi_power_resources_are_shared_and_ordered)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	acpi_device_record *pr = dev("\\KPR0"), *d1 = dev("\\KDV1"), *d2 = dev("\\KDV2"), *ch = dev("\\KDV1.KCHD");
	KEXPECT(pr && d1 && d2 && ch);
	if (!pr || !d1 || !d2 || !ch)
		return;
	KEXPECT(!strcmp(acpi_device_hid(pr), "VRXPOWER"));
	KEXPECT(pr->driver_data);	/* the power driver took it */
	KEXPECT(d1->flags.power_manageable && d1->power.flags.power_resources);
	KEXPECT(acpi_bus_power_manageable(d1->handle));
	KEXPECT(!acpi_bus_power_manageable(handle("\\KDCK")));

	// The resource is off, so its only user is in D3.
	int state = -1;
	KEXPECT(acpi_bus_get_power(d1->handle, &state) == 0 && state == ACPI_STATE_D3);

	// Counts relative to where the other cases left them.
	u64 on = value("\\PWON"), off = value("\\PWOF");
	// Towards D0: the resource first, then _PS0.
	KEXPECT(acpi_bus_set_power(d1->handle, ACPI_STATE_D0) == 0);
	KEXPECT(value("\\PWON") == on + 1 && value("\\PST_") == 1 && value("\\PS0C") == 1);
	KEXPECT(d1->power.state == ACPI_STATE_D0);
	KEXPECT(value("\\PS0S") == 1);	/* power first, then the method */
	KEXPECT(acpi_bus_set_power(d1->handle, ACPI_STATE_D0) == 0 && value("\\PS0C") == 1);

	// A transition to the current state takes a reference, switches
	// nothing off.
	KEXPECT(acpi_bus_get_power(d2->handle, &state) == 0 && state == ACPI_STATE_D0);
	KEXPECT(acpi_power_transition(d2, ACPI_STATE_D0) == 0);
	KEXPECT(value("\\PWON") == on + 2 && value("\\PWOF") == off);

	// The first of two users going to D3 leaves the resource on.
	KEXPECT(acpi_bus_set_power(d1->handle, ACPI_STATE_D3) == 0);
	KEXPECT(value("\\PS3C") == 1 && value("\\PWOF") == off && value("\\PST_") == 1);
	// Its child cannot go above it.
	KEXPECT(acpi_bus_set_power(ch->handle, ACPI_STATE_D0) == -ENODEV);
	KEXPECT(value("\\CH0C") == 0);
	// The second one switches it off.
	KEXPECT(acpi_bus_set_power(d2->handle, ACPI_STATE_D3) == 0);
	KEXPECT(value("\\P3C2") == 1 && value("\\PWOF") == off + 1 && value("\\PST_") == 0);
	KEXPECT(pr->power.state == ACPI_STATE_D3);
	KEXPECT(value("\\P3S2") == 1);	/* the method while power is still on */

	KEXPECT(acpi_bus_set_power(d1->handle, 4) == -EINVAL);
	KEXPECT(acpi_bus_set_power(handle("\\KDCK"), ACPI_STATE_D0) == -ENODEV);
	KEXPECT(acpi_power_transition(nullptr, 0) == -EINVAL);
}

KTEST_THREADED(acpi_wake_devices_are_prepared_and_released)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	acpi_device_record *d1 = dev("\\KDV1"), *b1 = dev("\\KDV3"), *b2 = dev("\\KDV4");
	KEXPECT(d1 && b1 && b2);
	if (!d1 || !b1 || !b2)
		return;
	// _PRW read at scan time; wake-up was switched off through _DSW.
	KEXPECT(d1->wakeup.flags.valid && d1->wakeup.gpe_number == 0x0D && d1->wakeup.sleep_state == 3);
	KEXPECT(d1->wakeup.resources.count == 1 && d1->wakeup.resources.handles[0] == handle("\\KPR0"));
	KEXPECT(value("\\DSWA") == 0);
	KEXPECT(acpi_bus_can_wakeup(d1->handle));
	bool listed = false;
	acpi_device_record *w;
	list_for_each_entry(w, &acpi_wakeup_device_list, wakeup_list)
		listed |= w == d1;
	KEXPECT(listed);
	// A string GPE and eleven resources are refused.
	KEXPECT(!b1->flags.wake_capable && !b1->wakeup.flags.valid);
	KEXPECT(!b2->flags.wake_capable && !b2->wakeup.flags.valid);
	KEXPECT(!acpi_bus_can_wakeup(b1->handle));

	u64 on = value("\\PWON"), off = value("\\PWOF");
	KEXPECT(acpi_enable_wakeup_device_power(d1, 3) == 0);
	KEXPECT(value("\\PWON") == on + 1 && value("\\DSWA") == 1 && d1->wakeup.prepare_count == 1);
	KEXPECT(acpi_enable_wakeup_device_power(d1, 3) == 0);
	KEXPECT(value("\\PWON") == on + 1 && d1->wakeup.prepare_count == 2);
	KEXPECT(acpi_disable_wakeup_device_power(d1) == 0);
	KEXPECT(value("\\DSWA") == 1 && value("\\PWOF") == off);
	KEXPECT(acpi_disable_wakeup_device_power(d1) == 0);
	KEXPECT(value("\\DSWA") == 0 && value("\\PWOF") == off + 1 && d1->wakeup.prepare_count == 0);
	// Released without a preparation: the methods still run.
	KEXPECT(acpi_enable_wakeup_device_power(d1, 3) == 0);
	KEXPECT(acpi_disable_wakeup_device_power(d1) == 0);
	u64 off2 = value("\\PWOF");
	KEXPECT(acpi_disable_wakeup_device_power(d1) == 0);
	KEXPECT(d1->wakeup.prepare_count == 0 && value("\\DSWA") == 0 && value("\\PWOF") == off2 + 1);
	KEXPECT(acpi_enable_wakeup_device_power(b1, 3) == -EINVAL);
	KEXPECT(acpi_enable_wakeup_device_power(nullptr, 3) == -EINVAL);
}

namespace {
int hp_handled, hp_uevents;
u32 hp_last_event;
void on_hotplug(acpi_handle, u32 event, void *ctx)
{
	hp_handled++;
	hp_last_event = event;
	(void)ctx;
}
void on_uevent(acpi_handle, u32, void *) { hp_uevents++; }
const dock_hotplug_ops hp_ops = {on_hotplug, on_uevent};

void notify_dock(u8 code)
{
	aml_object *arg = aml_integer(code);
	aml_object *r = nullptr;
	aml_node *n = aml_node_lookup(&aml_root, "\\KNTF");
	if (n && ACPI_SUCCESS(aml_evaluate(n, &arg, 1, &r)))
		aml_put(r);
	aml_put(arg);
	wait_acpi_queues();
}
} // namespace

KTEST_THREADED(acpi_dock_docks_and_undocks_through_notify)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	// Stations are found at start-up: look again now the fixture is in.
	dock_exit();
	KEXPECT(dock_init() == 0);
	acpi_handle dck = handle("\\KDCK"), dep = handle("\\KDEP");
	KEXPECT(is_dock_device(dck) && is_dock_device(dep) && !is_dock_device(handle("\\KDV1")));
	KEXPECT(!dev("\\KDCK"));	/* _STA 0: not docked, no device */
	KEXPECT(register_hotplug_dock_device(dep, &hp_ops, nullptr) == 0);
	KEXPECT(register_hotplug_dock_device(handle("\\KDV1"), &hp_ops, nullptr) == -EINVAL);

	notify_dock(ACPI_NOTIFY_BUS_CHECK);
	KEXPECT(value("\\DCKA") == 1);
	KEXPECT(dev("\\KDCK") && dev("\\KDEP"));
	KEXPECT(hp_handled == 1 && hp_last_event == ACPI_NOTIFY_BUS_CHECK && hp_uevents == 1);
	// A second bus check right after the dock is ignored.
	notify_dock(ACPI_NOTIFY_BUS_CHECK);
	KEXPECT(hp_handled == 1);

	// An eject request within a second of the dock is refused; after it
	// the dependents go, then the station is ejected.
	notify_dock(ACPI_NOTIFY_EJECT_REQUEST);
	KEXPECT(value("\\EJC_") == 0 && dev("\\KDEP") && hp_handled == 1);
	msleep(1100);
	notify_dock(ACPI_NOTIFY_EJECT_REQUEST);
	KEXPECT(value("\\DCKA") == 0 && value("\\EJC_") == 1 && value("\\DSTA") == 0);
	KEXPECT(hp_handled == 2 && hp_last_event == ACPI_NOTIFY_EJECT_REQUEST && hp_uevents == 2);
	KEXPECT(!dev("\\KDEP") && !dev("\\KDCK"));
	unregister_hotplug_dock_device(dep);
	dock_exit();
}

namespace {
int roots_added, roots_removed;
acpi_handle root_seen;
int count_root(acpi_handle h)
{
	roots_added++;
	root_seen = h;
	return 0;
}
void uncount_root(acpi_handle) { roots_removed++; }
} // namespace

// From a namespace handle down the PCI buses to the function, on either
// machine's LPC or ISA bridge; a device below the function is not PCI.
// Start-up leaves ACPI the owner of power management and, in PIC mode,
// the SCI's line level-triggered in the edge/level control registers.
KTEST(acpi_start_up_owns_power_management_and_the_sci_line)
{
	if (acpi_disabled)
		KTEST_SKIP("no ACPI");
	KEXPECT(pm_flags & PM_ACPI);
	KEXPECT(!(pm_flags & PM_APM));
	if (!acpi_ioapic) {
		const unsigned int irq = acpi_gbl_FADT.sci_interrupt;
		const unsigned int elcr = inb(0x4d0) | (inb(0x4d1) << 8);
		KEXPECT(irq < 16 && (elcr & (1u << irq)));
	}
}

KTEST(acpi_handles_lead_to_pci_functions)
{
	if (acpi_disabled)
		KTEST_SKIP("no ACPI");
	struct {
		const char *bridge, *com;
		unsigned int devfn;
	} machines[] = {{"\\_SB_.PCI0.SF8_", "\\_SB_.PCI0.SF8_.COM1", 31u << 3},
			{"\\_SB_.PCI0.S08_", "\\_SB_.PCI0.S08_.COM1", 1u << 3}};
	// The PCI Express root is q35's; pc has the plain host bridge.
	acpi_device_info *info = nullptr;
	KEXPECT(ACPI_SUCCESS(acpi_get_object_info(handle("\\_SB_.PCI0"), &info)));
	if (!info)
		return;
	auto &m = machines[strcmp(info->hardware_id, "PNP0A08") ? 1 : 0];
	kfree(info);
	pci_dev *pdev = acpi_get_pci_dev(handle(m.bridge));
	KEXPECT(pdev && pdev->devfn == m.devfn && pdev->bus->number == 0);
	if (pdev)
		pci_dev_put(pdev);
	KEXPECT(handle(m.com));
	KEXPECT(!acpi_get_pci_dev(handle(m.com)));

	acpi_pci_root_client client = {nullptr, count_root, uncount_root};
	KEXPECT(acpi_pci_register_driver(&client) == 1);
	KEXPECT(roots_added == 1 && root_seen == handle("\\_SB_.PCI0"));
	acpi_pci_unregister_driver(&client);
	KEXPECT(roots_removed == 1);
	acpi_pci_root_client quiet = {nullptr, nullptr, nullptr};
	KEXPECT(acpi_pci_register_driver(&quiet) == 0);
	acpi_pci_unregister_driver(&quiet);
}

// A function without power management of its own is powered through the
// firmware's methods of its object: the platform's choice for sleep is
// D3hot, and a transition that runs _PS3 or _PS0 counts as done. An
// ejectable object is not used.
KTEST_THREADED(acpi_pci_function_power_goes_through_the_firmware)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)))
		if (!pdev->pm_cap && !pdev->subordinate)
			break;
	if (!pdev)
		KTEST_SKIP("no function without a power management capability");
	void *own = pdev->dev.archdata.acpi_handle;
	pci_power_t own_state = pdev->current_state;
	pdev->dev.archdata.acpi_handle = handle("\\KPCI");
	KEXPECT(pdev->dev.archdata.acpi_handle);
	KEXPECT(pci_target_state(pdev) == PCI_D3hot);
	u64 on = value("\\PC0C"), off = value("\\PC3C");
	KEXPECT(pci_set_power_state(pdev, PCI_D3hot) == 0);
	KEXPECT(value("\\PC3C") == off + 1 && pdev->current_state == PCI_D3hot);
	KEXPECT(pci_set_power_state(pdev, PCI_D0) == 0);
	KEXPECT(value("\\PC0C") == on + 1 && pdev->current_state == PCI_D0);

	pdev->dev.archdata.acpi_handle = handle("\\KPEJ");
	u64 ej = value("\\PE3C");
	KEXPECT(pci_set_power_state(pdev, PCI_D3hot) == -EIO);
	KEXPECT(value("\\PE3C") == ej && pdev->current_state == PCI_D0);

	pdev->dev.archdata.acpi_handle = own;
	pdev->current_state = own_state;
	pci_dev_put(pdev);
}

namespace {
bool gpe_on(unsigned long gpe)
{
	u32 status = 0;
	return ACPI_SUCCESS(acpi_get_gpe_status(nullptr, (u32)gpe, 0, &status)) && (status & ACPI_EVENT_FLAG_ENABLED);
}
} // namespace

// A lid wakes from S3 at most: at start its GPE runs and wakes; armed for
// soft-off it only runs (off through the sleep), and disarming gives it
// back. A device asked to wake gets its GPE enabled for the sleep.
KTEST_THREADED(acpi_wake_gpes_are_armed_for_the_sleep_state)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	acpi_device_record *lid = dev("\\KLID"), *d1 = dev("\\KDV1");
	KEXPECT(lid && d1);
	if (!lid || !d1)
		return;
	KEXPECT(lid->wakeup.flags.valid && lid->wakeup.flags.run_wake && !d1->wakeup.flags.run_wake);
	KEXPECT(acpi_wakeup_device_init() == 0);
	KEXPECT(lid->wakeup.state_enabled && !d1->wakeup.state_enabled);
	KEXPECT(gpe_on(lid->wakeup.gpe_number));

	unsigned long flags;
	local_irq_save(flags);
	acpi_enable_wakeup_device(ACPI_STATE_S5);
	local_irq_restore(flags);
	KEXPECT(!gpe_on(lid->wakeup.gpe_number));
	acpi_disable_wakeup_device(ACPI_STATE_S5);
	KEXPECT(gpe_on(lid->wakeup.gpe_number));

	d1->wakeup.state_enabled = 1;
	u64 on = value("\\PWON");
	acpi_enable_wakeup_device_prep(3);
	KEXPECT(d1->wakeup.prepare_count == 1 && value("\\PWON") == on + 1 && value("\\DSWA") == 1);
	local_irq_save(flags);
	acpi_enable_wakeup_device(3);
	local_irq_restore(flags);
	KEXPECT(gpe_on(d1->wakeup.gpe_number));
	KEXPECT(gpe_on(lid->wakeup.gpe_number));	/* a run-wake GPE is left as it is */
	acpi_disable_wakeup_device(3);
	KEXPECT(!gpe_on(d1->wakeup.gpe_number));
	KEXPECT(d1->wakeup.prepare_count == 0 && value("\\DSWA") == 0);
	d1->wakeup.state_enabled = 0;
}

// Hot removal takes the whole subtree off the bus, then powers the device
// off, unlocks it and ejects it.
KTEST_THREADED(acpi_hot_removal_trims_the_subtree_and_ejects)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	acpi_device_record *top = dev("\\KTRM"), *mid = dev("\\KTRM.KTRC"), *leaf = dev("\\KTRM.KTRC.KTRG");
	KEXPECT(top && mid && leaf);
	if (!top || !mid || !leaf)
		return;
	KEXPECT(top->flags.ejectable && top->flags.lockable);
	KEXPECT(mid->parent == top && leaf->parent == mid);
	KEXPECT(mid->flags.bus_address && mid->pnp.bus_address == 1);
	acpi_bus_hot_remove_device(handle("\\KTRM"));
	KEXPECT(!dev("\\KTRM") && !dev("\\KTRM.KTRC") && !dev("\\KTRM.KTRC.KTRG"));
	KEXPECT(value("\\TPS3") == 1 && value("\\TLCK") == 0 && value("\\TEJ0") == 1);
	// Nothing left to remove: nothing runs.
	acpi_bus_hot_remove_device(handle("\\KTRM"));
	KEXPECT(value("\\TPS3") == 1);
	// A scan brings it all back.
	acpi_device_record *again = nullptr;
	KEXPECT(acpi_bus_add(&again, acpi_root, handle("\\KTRM"), ACPI_BUS_TYPE_DEVICE) == 0);
	KEXPECT(again == dev("\\KTRM") && dev("\\KTRM.KTRC.KTRG"));
}

namespace {
struct {
	u16 timeout;
	acpi_status st;
	completion done;
} glk_try;

int try_global_lock(void *)
{
	u32 h;
	glk_try.st = acpi_acquire_global_lock(glk_try.timeout, &h);
	if (ACPI_SUCCESS(glk_try.st))
		(void)acpi_release_global_lock(h);
	complete(&glk_try.done);
	return 0;
}

// The answer another thread gets asking for the global lock.
acpi_status global_lock_elsewhere(u16 timeout)
{
	glk_try.timeout = timeout;
	glk_try.st = AE_ERROR;
	init_completion(&glk_try.done);
	if (IS_ERR(kthread_run(try_global_lock, nullptr, "kt-acpi-glk")))
		return AE_ERROR;
	wait_for_completion(&glk_try.done);
	return glk_try.st;
}
} // namespace

// AML's Timer counts 100 ns units of real time: a 2 ms busy wait moves it
// by at least a millisecond's worth.
KTEST(acpi_timer_counts_hundreds_of_nanoseconds)
{
	u64 before = acpi_os_get_timer();
	udelay(2000);
	u64 after = acpi_os_get_timer();
	KEXPECT(after - before >= 10000);
	KEXPECT(after - before < 10000000);
}

// The global lock nests for its holder and stays its own until the last
// release; another thread's timed request gives up meanwhile.
KTEST_THREADED(acpi_global_lock_nests_for_its_holder_and_times_out_for_others)
{
	u32 a, b;
	KEXPECT(acpi_acquire_global_lock(0xFFFF, &a) == AE_OK);
	KEXPECT(acpi_acquire_global_lock(1000, &b) == AE_OK);
	KEXPECT(global_lock_elsewhere(5) == AE_TIME);
	KEXPECT(acpi_release_global_lock(b) == AE_OK);
	KEXPECT(global_lock_elsewhere(0) == AE_TIME);
	KEXPECT(acpi_release_global_lock(a) == AE_OK);
	KEXPECT(global_lock_elsewhere(0) == AE_OK);
	KEXPECT(acpi_release_global_lock(a) == AE_NOT_ACQUIRED);
}

// The controller's driver reads its ports, GPE and query methods from the
// namespace; with nothing behind the ports a transaction gives up after
// the input buffer never drains.
KTEST_THREADED(acpi_ec_device_is_parsed_and_a_dead_controller_times_out)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	if (first_ec && first_ec->handle != handle("\\KEC0"))
		KTEST_SKIP("the machine has an embedded controller of its own");
	acpi_device_record *d = nullptr;
	KEXPECT(acpi_bus_add(&d, acpi_root, handle("\\KEC0"), ACPI_BUS_TYPE_DEVICE) == 0);
	d = dev("\\KEC0");
	KEXPECT(d && d->driver_data);
	if (!d || !d->driver_data)
		return;
	auto *ec = (ec_controller *)d->driver_data;
	KEXPECT(ec->data_addr == 0xF62 && ec->command_addr == 0xF66 && ec->gpe == 0x0F && !ec->global_lock);
	KEXPECT(first_ec == ec);
	KEXPECT(test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags));
	bool q1a = false;
	ec_query_entry *q;
	list_for_each_entry(q, &ec->list, node)
		q1a |= q->query_bit == 0x1A && q->handle == handle("\\KEC0._Q1A") && !q->func;
	KEXPECT(q1a);
	u8 v = 0x77;
	KEXPECT(ec_read(0x10, &v) == -ETIME);
	KEXPECT(v == 0x77);
	// A controller that takes the global lock, reached through a field
	// that holds it already: the method's own thread takes it again, and
	// the failed transaction reaches the method instead of hanging it.
	ec->global_lock = 1;
	unsigned long long efld = 0;
	KEXPECT(ACPI_FAILURE(acpi_evaluate_integer(handle("\\KEC0"), "KERD", nullptr, &efld)));
	ec->global_lock = 0;
	KEXPECT(global_lock_elsewhere(0) == AE_OK);
	KEXPECT(acpi_bus_trim(d, 1) == 0);
	KEXPECT(!first_ec && !dev("\\KEC0"));
	KEXPECT(ec_read(0x10, &v) == -ENODEV);
}

namespace {
acpi_handle glue_target;
int glue_find(struct device *, acpi_handle *h)
{
	*h = glue_target;
	return glue_target ? 0 : -ENODEV;
}
bus_type glue_test_bus = {.name = "acpi-glue-test"};
acpi_bus_glue glue_test_type = {{}, &glue_test_bus, glue_find, nullptr};
struct device glue_parent;
void glue_release(struct device *d) { kfree(d); }
void glue_parent_release(struct device *) {}
} // namespace

// A device of another bus bound to its namespace object takes the wake-up
// data the firmware gave: able to wake when _PRW was valid, set to when
// the wake-up is enabled; removal unbinds it.
KTEST_THREADED(acpi_bound_device_takes_the_wake_up_data)
{
	if (!load_fixture())
		KTEST_SKIP("no ACPI, or the fixture did not load");
	KEXPECT(bus_register(&glue_test_bus) == 0);
	KEXPECT(register_acpi_bus_type(&glue_test_type) == 0);
	glue_parent.release = glue_parent_release;
	KEXPECT(dev_set_name(&glue_parent, "acpi-glue-parent") == 0);
	KEXPECT(device_register(&glue_parent) == 0);
	struct {
		const char *path;
		int enabled;	/* -1: leave the object's state */
		bool can, should;
	} rows[] = {{"\\KDV1", 0, true, false}, {"\\KLID", 1, true, true}, {"\\KDV2", -1, false, false}};
	for (auto &row : rows) {
		acpi_device_record *ad = dev(row.path);
		KEXPECT(ad);
		if (!ad)
			continue;
		u32 saved = ad->wakeup.state_enabled;
		if (row.enabled >= 0)
			ad->wakeup.state_enabled = (u32)row.enabled;
		auto *d = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
		KEXPECT(d);
		if (!d)
			break;
		d->parent = &glue_parent;
		d->bus = &glue_test_bus;
		d->release = glue_release;
		(void)dev_set_name(d, "glue-%s", row.path + 1);
		glue_target = ad->handle;
		KEXPECT(device_register(d) == 0);
		KEXPECT(d->archdata.acpi_handle == ad->handle);
		struct device *bound = acpi_get_physical_device(ad->handle);
		KEXPECT(bound == d);
		if (bound)
			put_device(bound);
		KEXPECT(!!d->power.can_wakeup == row.can);
		KEXPECT(!!d->power.should_wakeup == row.should);
		device_unregister(d);
		KEXPECT(!acpi_get_physical_device(ad->handle));
		ad->wakeup.state_enabled = saved;
	}
	glue_target = nullptr;
	device_unregister(&glue_parent);
	KEXPECT(unregister_acpi_bus_type(&glue_test_type) == 0);
	bus_unregister(&glue_test_bus);
}

