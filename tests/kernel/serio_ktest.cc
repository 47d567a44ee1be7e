// The serio bus with ports of the test's own: kseriod adds them and binds
// the matching driver, reconnects and rescans them on request, and the
// AT keyboard driver speaks to a scripted keyboard on such a port.
#include "ktest_files.h"
#include "drivers/input/keyboard/atkbd.h"
#include "vorix/errno.h"
#include "vorix/input.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/libps2.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/serio.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/timer.h"

namespace {
#define KT_SERIO_TYPE 0x7e

// Polls for what kseriod is to bring about, at most two seconds.
template <typename F> bool eventually(F cond)
{
	for (int i = 0; i < 200; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

struct test_driver_state {
	int connects, disconnects, reconnects;
	int reconnect_result;
	unsigned char last_byte;
	int bytes;
};
test_driver_state tds;

int td_interrupt(serio *, unsigned char data, unsigned)
{
	tds.last_byte = data;
	tds.bytes++;
	return 1;
}
int td_connect(serio *s, serio_driver *drv)
{
	tds.connects++;
	return serio_open(s, drv);
}
void td_disconnect(serio *s)
{
	tds.disconnects++;
	serio_close(s);
}
int td_reconnect(serio *)
{
	tds.reconnects++;
	return tds.reconnect_result;
}

const serio_device_id td_ids[] = {
	{KT_SERIO_TYPE, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{0, 0, 0, 0},
};
serio_driver td_drv = {
	.description = "serio test driver",
	.id_table = td_ids,
	.interrupt = td_interrupt,
	.connect = td_connect,
	.reconnect = td_reconnect,
	.disconnect = td_disconnect,
	.driver = {.name = "serio-ktest"},
};

serio *new_port(u8 type, u8 proto, const char *phys, serio *parent)
{
	serio *s = (serio *)kzalloc(sizeof(serio), GFP_KERNEL);
	if (!s)
		return nullptr;
	s->id.type = type;
	s->id.proto = proto;
	s->parent = parent;
	strlcpy(s->name, "ktest port", sizeof(s->name));
	strlcpy(s->phys, phys, sizeof(s->phys));
	return s;
}
} // namespace

KTEST_THREADED(serio_bus_events)
{
	tds = {};
	KEXPECT(serio_register_driver(&td_drv) == 0);
	serio *port = new_port(KT_SERIO_TYPE, 0, "ktest/serio0", nullptr);
	KEXPECT(port != nullptr);
	if (!port)
		return;
	serio_register_port(port);
	// Registration is carried out by kseriod, which binds the driver.
	KEXPECT(eventually([&] { return port->registered && port->drv == &td_drv; }));
	KEXPECT(tds.connects == 1);
	KEXPECT(strncmp(dev_name(&port->dev), "serio", 5) == 0);

	KEXPECT(serio_interrupt(port, 0x42, 0) == 1);
	KEXPECT(tds.last_byte == 0x42 && tds.bytes == 1);

	// A reconnect the driver manages keeps the binding.
	tds.reconnect_result = 0;
	serio_reconnect(port);
	KEXPECT(eventually([&] { return tds.reconnects == 1; }));
	KEXPECT(tds.disconnects == 0 && port->drv == &td_drv);

	// One it fails costs the binding, and the bus looks for a driver anew.
	tds.reconnect_result = -1;
	serio_reconnect(port);
	KEXPECT(eventually([&] { return tds.connects == 2; }));
	KEXPECT(tds.reconnects == 2 && tds.disconnects == 1 && port->drv == &td_drv);

	serio_rescan(port);
	KEXPECT(eventually([&] { return tds.connects == 3; }));
	KEXPECT(tds.disconnects == 2);

	// A port set to manual binding is left unbound by a rescan; its bytes
	// then start a rescan only when they carry no error.
	port->manual_bind = true;
	serio_rescan(port);
	KEXPECT(eventually([&] { return tds.disconnects == 3; }));
	KEXPECT(port->drv == nullptr);
	KEXPECT(serio_interrupt(port, 0x11, SERIO_TIMEOUT) == 0);
	KEXPECT(serio_interrupt(port, 0x11, 0) == 1);
	msleep(50);
	KEXPECT(tds.connects == 3 && tds.bytes == 1);
	port->manual_bind = false;
	serio_rescan(port);
	KEXPECT(eventually([&] { return tds.connects == 4; }));

	// A child port behind this one, then taken away again.
	serio *child = new_port(KT_SERIO_TYPE, 0, "ktest/serio0/serio0", port);
	KEXPECT(child != nullptr);
	if (child) {
		serio_register_port(child);
		KEXPECT(eventually([&] { return port->child == child && child->drv == &td_drv; }));
		KEXPECT(child->depth == 1);
		serio_unregister_child_port(port);
		KEXPECT(port->child == nullptr);
		KEXPECT(tds.connects == 5 && tds.disconnects == 4);
	}

	// Unregistering the driver unbinds its ports.
	serio_unregister_driver(&td_drv);
	KEXPECT(port->drv == nullptr && tds.disconnects == 5);
	serio_unregister_port(port);
}

namespace {
// An untranslated keyboard port: every byte written is acknowledged, and
// get-identifier is answered with a keyboard's identifier.
struct kbd_script {
	serio *port;
	unsigned char sent[64];
	int nsent;
	bool silent;
	bool set3;	/* refuses 0xe8 and reports the third set */
} ks;

int kbd_write(serio *s, unsigned char byte)
{
	bool after_f0 = ks.nsent > 0 && ks.sent[ks.nsent - 1] == 0xf0;
	if (ks.nsent < 64)
		ks.sent[ks.nsent++] = byte;
	if (ks.silent)
		return 0;
	if (ks.set3 && byte == 0xe8) {
		(void)serio_interrupt(s, 0xfe, 0);
		return 0;
	}
	(void)serio_interrupt(s, 0xfa, 0);
	if (byte == 0xf2) {
		(void)serio_interrupt(s, 0xab, 0);
		(void)serio_interrupt(s, 0x83, 0);
	}
	if (ks.set3 && after_f0 && byte == 0x00)
		(void)serio_interrupt(s, 0x03, 0);
	return 0;
}

struct seen_event {
	unsigned type, code;
	int value;
};
seen_event kev[64];
int nkev;
input_dev *kbd_dev;

void kh_event(input_handle *, unsigned type, unsigned code, int value)
{
	if (nkev < 64)
		kev[nkev++] = {type, code, value};
}

input_handle kh_handle;
const char *kh_phys = "ktest/kbd0/input0";
int kh_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	// One handle only: a store that replaces the device is not followed.
	if (!dev->phys || strcmp(dev->phys, kh_phys) != 0 || kbd_dev)
		return -19;
	kbd_dev = dev;
	kh_handle.dev = dev;
	kh_handle.handler = handler;
	kh_handle.name = "kt-kbd";
	if (input_register_handle(&kh_handle))
		return -1;
	return input_open_device(&kh_handle);
}
void kh_disconnect(input_handle *handle)
{
	kbd_dev = nullptr;
	input_close_device(handle);
	input_unregister_handle(handle);
}
const input_device_id kh_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_BUS, .bustype = BUS_I8042},
	{},
};
input_handler kh_handler = {.event = kh_event, .connect = kh_connect, .disconnect = kh_disconnect,
			    .name = "kt-atkbd", .id_table = kh_ids};

bool saw(unsigned type, unsigned code, int value)
{
	for (int i = 0; i < nkev; i++)
		if (kev[i].type == type && kev[i].code == code && kev[i].value == value)
			return true;
	return false;
}

void feed_bytes(const unsigned char *bytes, int n)
{
	nkev = 0;
	for (int i = 0; i < n; i++)
		(void)serio_interrupt(ks.port, bytes[i], 0);
}
#define feed(...)                                                      \
	do {                                                           \
		static const unsigned char b_[] = __VA_ARGS__;         \
		feed_bytes(b_, (int)sizeof(b_));                       \
	} while (0)
} // namespace

KTEST_THREADED(atkbd_raw_set2)
{
	static const unsigned char make_a = 0x1c;
	ks = {};
	nkev = 0;
	KEXPECT(input_register_handler(&kh_handler) == 0);
	serio *port = new_port(SERIO_8042, 0, "ktest/kbd0", nullptr);
	KEXPECT(port != nullptr);
	if (!port)
		return;
	port->write = kbd_write;
	ks.port = port;
	serio_register_port(port);
	KEXPECT(eventually([&] { return kbd_dev != nullptr; }));
	if (!kbd_dev) {
		serio_unregister_port(port);
		input_unregister_handler(&kh_handler);
		return;
	}
	// Identified, LEDs off, fastest rate, then enabled.
	static const unsigned char expect_sent[] = {0xf2, 0xed, 0x00, 0xf3, 0x00, 0xf4};
	KEXPECT(ks.nsent == (int)sizeof(expect_sent) && memcmp(ks.sent, expect_sent, sizeof(expect_sent)) == 0);
	KEXPECT(strcmp(kbd_dev->name, "AT Raw Set 2 keyboard") == 0);
	KEXPECT(kbd_dev->id.version == 0xab83 && kbd_dev->id.product == 2);

	// Plain, released, extended and pause-prefixed codes.
	static const struct {
		unsigned char bytes[4];
		int n;
		unsigned key;
		int value;
		unsigned scan;
	} cases[] = {
		{{0x1c}, 1, 30, 1, 0x1c},
		{{0xf0, 0x1c}, 2, 30, 0, 0x1c},
		{{0xe0, 0x75}, 2, 103, 1, 0xf5},
		{{0xe0, 0xf0, 0x75}, 3, 103, 0, 0xf5},
		{{0xe1, 0x14, 0x77}, 3, 119, 1, 0xf7},
	};
	for (auto &c : cases) {
		nkev = 0;
		for (int i = 0; i < c.n; i++)
			(void)serio_interrupt(port, c.bytes[i], 0);
		KEXPECT(saw(EV_KEY, c.key, c.value));
		KEXPECT(saw(EV_MSC, MSC_SCAN, (int)c.scan));
	}
	// The pause key's first byte after 0xe1 is swallowed: one key event only.
	int keys = 0;
	for (int i = 0; i < nkev; i++)
		keys += kev[i].type == EV_KEY;
	KEXPECT(keys == 1);

	// A make code for a key already down, at once: still the press; later: a repeat.
	feed({0x1c});
	feed({0x1c});
	KEXPECT(!saw(EV_KEY, 30, 2));
	msleep(200);
	feed({0x1c});
	KEXPECT(saw(EV_KEY, 30, 2));
	feed({0xf0, 0x1c});

	// Hangeul sends no release: the driver makes one up.
	feed({0xf2});
	KEXPECT(saw(EV_KEY, 122, 1) && saw(EV_KEY, 122, 0));

	// The error byte is counted, not reported.
	feed({0xff});
	KEXPECT(nkev == 0);

	// An LED change reaches the keyboard as a set-LEDs command.
	ks.nsent = 0;
	input_inject_event(&kh_handle, EV_LED, LED_CAPSL, 1);
	KEXPECT(eventually([&] { return ks.nsent >= 2; }));
	KEXPECT(ks.sent[0] == 0xed && ks.sent[1] == 0x04);

	// A rate and delay between the keyboard's steps are rounded up to them.
	ks.nsent = 0;
	input_inject_event(&kh_handle, EV_REP, REP_PERIOD, 40);
	input_inject_event(&kh_handle, EV_REP, REP_DELAY, 600);
	KEXPECT(eventually([&] {
		return ks.nsent >= 2 && ks.sent[ks.nsent - 2] == 0xf3 && ks.sent[ks.nsent - 1] == 0x42;
	}));
	KEXPECT(kbd_dev->rep[REP_PERIOD] == 42 && kbd_dev->rep[REP_DELAY] == 750);

	// The self-test byte outside a command: the keyboard is set up again.
	ks.nsent = 0;
	feed({0xaa});
	KEXPECT(eventually([&] { return ks.nsent >= 1 && ks.sent[0] == 0xf2; }));
	KEXPECT(eventually([&] {
		feed_bytes(&make_a, 1);
		return saw(EV_KEY, 30, 1) || saw(EV_KEY, 30, 2);
	}));
	feed({0xf0, 0x1c});

	// A keyboard that falls silent fails its reconnect and loses the driver.
	ks.silent = true;
	serio_reconnect(port);
	KEXPECT(eventually([&] { return kbd_dev == nullptr; }));
	KEXPECT(eventually([&] { return port->drv == nullptr; }));

	serio_unregister_port(port);
	input_unregister_handler(&kh_handler);
}

namespace {
// Its own handler and handle, so that no state is shared with the case above.
input_handle fr_handle;
input_dev *fr_dev;
int fr_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	if (!dev->phys || strcmp(dev->phys, "ktest/kbd1/input0") != 0)
		return -19;
	fr_dev = dev;
	fr_handle.dev = dev;
	fr_handle.handler = handler;
	fr_handle.name = "kt-fr";
	if (input_register_handle(&fr_handle))
		return -1;
	return input_open_device(&fr_handle);
}
void fr_disconnect(input_handle *handle)
{
	fr_dev = nullptr;
	input_close_device(handle);
	input_unregister_handle(handle);
}
input_handler fr_handler = {.event = kh_event, .connect = fr_connect, .disconnect = fr_disconnect,
			    .name = "kt-atkbd-fr", .id_table = kh_ids};
} // namespace

// A machine row's forced-release list: each press of a listed key is
// followed at once by a made-up release; other keys keep their own.
KTEST_THREADED(atkbd_forced_release_fixup)
{
	ks = {};
	nkev = 0;
	dmi_system_id row = {};
	row.driver_data = (void *)atkbd_volume_forced_release_keys;
	KEXPECT(atkbd_setup_forced_release(&row) == 0);
	KEXPECT(input_register_handler(&fr_handler) == 0);
	serio *port = new_port(SERIO_8042, 0, "ktest/kbd1", nullptr);
	KEXPECT(port != nullptr);
	if (port) {
		port->write = kbd_write;
		ks.port = port;
		serio_register_port(port);
		KEXPECT(eventually([&] { return fr_dev != nullptr; }));
		if (fr_dev) {
			// e0 30: internal code 0xb0, on the list.
			feed({0xe0, 0x30});
			KEXPECT(saw(EV_KEY, 159, 1) && saw(EV_KEY, 159, 0));
			feed({0x1c});
			KEXPECT(saw(EV_KEY, 30, 1) && !saw(EV_KEY, 30, 0));
			feed({0xf0, 0x1c});
			KEXPECT(saw(EV_KEY, 30, 0));
		}
		serio_unregister_port(port);
		KEXPECT(eventually([&] { return fr_dev == nullptr; }));
	}
	input_unregister_handler(&fr_handler);
	// Keyboards connected later get no list.
	static const unsigned int none[] = {-1U};
	row.driver_data = (void *)none;
	(void)atkbd_setup_forced_release(&row);
}

namespace {
// The port's attribute, read or written through a sysfs mount of the test's own.
long kbd_attr(const serio *port, const char *name, char *buf, long n, const char *text = nullptr)
{
	char path[96];
	snprintf(path, sizeof(path), "/ktest-serio/bus/serio/devices/%s/%s", dev_name(&port->dev), name);
	return text ? write_text(path, text) : read_text(path, buf, n);
}
} // namespace

// The stores that change only how events are reported keep the key table,
// and with it the forced releases set since connect; one that changes the
// codes builds the table afresh.
KTEST_THREADED(atkbd_sysfs_stores_keep_the_key_table)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	ks = {};
	serio *port = new_port(SERIO_8042, 0, "ktest/kbd2", nullptr);
	KEXPECT(port != nullptr);
	if (!port)
		return;
	port->write = kbd_write;
	ks.port = port;
	serio_register_port(port);
	(void)sys_mkdir("/ktest-serio", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-serio", (char *)"sysfs", 0, nullptr) == 0);

	char buf[64];
	// Hangeul and Hanja (raw set 2) are the table's own forced releases.
	KEXPECT(eventually([&] { return kbd_attr(port, "force_release", buf, sizeof(buf)) > 0; }));
	KEXPECT(strcmp(buf, "369-370\n") == 0);
	KEXPECT(kbd_attr(port, "force_release", buf, sizeof(buf), "130-131\n") == 8);

	static const struct {
		const char *attr, *value, *force_release;
	} stores[] = {
		{"softraw", "0\n", "130-131\n"},
		{"softrepeat", "1\n", "130-131\n"},
		{"scroll", "1\n", "369-370\n"},
	};
	for (const auto &st : stores) {
		KEXPECT(kbd_attr(port, st.attr, buf, sizeof(buf), st.value) == (long)strlen(st.value));
		KEXPECT(kbd_attr(port, st.attr, buf, sizeof(buf)) > 0 && strcmp(buf, st.value) == 0);
		KEXPECT(kbd_attr(port, "force_release", buf, sizeof(buf)) > 0 && strcmp(buf, st.force_release) == 0);
	}
	// Software repeat implies reporting scan codes only.
	KEXPECT(kbd_attr(port, "softraw", buf, sizeof(buf)) > 0 && strcmp(buf, "1\n") == 0);
	KEXPECT(kbd_attr(port, "set", buf, sizeof(buf), "4\n") == -EINVAL);

	// The third set: selected, read back, all keys set to make and break,
	// then the keyboard reset and enabled; its Hanja and Hangeul codes are
	// the plain ones.
	ks.set3 = true;
	ks.nsent = 0;
	KEXPECT(kbd_attr(port, "set", buf, sizeof(buf), "3\n") == 2);
	static const unsigned char set3_sent[] = {0xe8, 0xf0, 0x03, 0xf0, 0x00, 0xfa, 0xed, 0x00, 0xf3, 0x00, 0xf4};
	KEXPECT(ks.nsent == (int)sizeof(set3_sent) && memcmp(ks.sent, set3_sent, sizeof(set3_sent)) == 0);
	KEXPECT(kbd_attr(port, "set", buf, sizeof(buf)) > 0 && strcmp(buf, "3\n") == 0);
	KEXPECT(kbd_attr(port, "force_release", buf, sizeof(buf)) > 0 && strcmp(buf, "241-242\n") == 0);
	KEXPECT(kbd_attr(port, "set", buf, sizeof(buf), "2\n") == 2);
	KEXPECT(kbd_attr(port, "force_release", buf, sizeof(buf)) > 0 && strcmp(buf, "369-370\n") == 0);
	ks.set3 = false;

	(void)sys_umount((char *)"/ktest-serio", 0);
	(void)sys_rmdir("/ktest-serio");
	serio_unregister_port(port);
}

// A translated port the driver cannot write to: nothing is sent, codes
// arrive in the first set, and the six ambiguous codes are releases only
// after their own make code.
KTEST_THREADED(atkbd_translated_without_write)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	ks = {};
	nkev = 0;
	kh_phys = "ktest/kbd3/input0";
	KEXPECT(input_register_handler(&kh_handler) == 0);
	serio *port = new_port(SERIO_8042_XL, 0, "ktest/kbd3", nullptr);
	KEXPECT(port != nullptr);
	if (port) {
		ks.port = port;
		serio_register_port(port);
		KEXPECT(eventually([&] { return kbd_dev != nullptr; }));
	}
	if (kbd_dev) {
		KEXPECT(strcmp(kbd_dev->name, "AT Translated Set 2 keyboard") == 0);
		KEXPECT(kbd_dev->id.product == 1 && kbd_dev->id.version == 0xab00);
		KEXPECT(!input_test_bit(EV_LED, kbd_dev->ev_bits));

		static const struct {
			unsigned char bytes[2];
			int n;
			unsigned key;
			int value;
			unsigned scan;
		} cases[] = {
			{{0x1e}, 1, 30, 1, 0x1e},
			{{0x9e}, 1, 30, 0, 0x1e},
			{{0xe0, 0x48}, 2, 103, 1, 0xc8},
			{{0xe0, 0xc8}, 2, 103, 0, 0xc8},
			// Left shift's make, then 0xaa: its release, not a self test.
			{{0x2a}, 1, 42, 1, 0x2a},
			{{0xaa}, 1, 42, 0, 0x2a},
			{{0x7e}, 1, 121, 1, 0x7e},
			{{0xfe}, 1, 121, 0, 0x7e},
		};
		for (auto &c : cases) {
			feed_bytes(c.bytes, c.n);
			KEXPECT(saw(EV_KEY, c.key, c.value));
			KEXPECT(saw(EV_MSC, MSC_SCAN, (int)c.scan));
		}
		// Once released, 0xfe is a resend again; 0xff is an error.
		feed({0xfe});
		KEXPECT(nkev == 0);
		feed({0xff});
		KEXPECT(nkev == 0);

		(void)sys_mkdir("/ktest-serio", 0755);
		KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-serio", (char *)"sysfs", 0, nullptr) == 0);
		char buf[64];
		KEXPECT(kbd_attr(port, "err_count", buf, sizeof(buf)) > 0 && strcmp(buf, "1\n") == 0);
		static const struct {
			const char *attr, *value;
			long result;
		} stores[] = {
			{"set", "3\n", -EIO},      {"softrepeat", "1\n", -EIO}, {"extra", "1\n", -EIO},
			{"scroll", "2\n", -EINVAL}, {"softraw", "x\n", -EINVAL}, {"softraw", "1 \n", -EINVAL},
			{"force_release", "1-x\n", -EINVAL},
			{"softraw", "1\n", 2},
		};
		for (const auto &st : stores)
			KEXPECT(kbd_attr(port, st.attr, buf, sizeof(buf), st.value) == st.result);
		KEXPECT(kbd_attr(port, "set", buf, sizeof(buf)) > 0 && strcmp(buf, "2\n") == 0);
		(void)sys_umount((char *)"/ktest-serio", 0);
		(void)sys_rmdir("/ktest-serio");
	}
	if (port)
		serio_unregister_port(port);
	KEXPECT(eventually([&] { return kbd_dev == nullptr; }));
	input_unregister_handler(&kh_handler);
	kh_phys = "ktest/kbd0/input0";
}
