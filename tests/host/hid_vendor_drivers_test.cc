// The HID device drivers over simulated devices: each one registered
// under its names, its report-descriptor fix-ups as bytes in and bytes
// out, its own key maps through the input mapping, the events its filter
// rewrites, and the connect mask and set-up its probe chooses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
// Drives the HID core and the vendor drivers against a simulated device and compares what comes
// out with tables of expected values. The extern "C" functions take the place of the kernel
// services the drivers call and note each request in the g_ vectors; the init functions fill
// g_drivers through __hid_register_driver. A test calls bind(), which builds an hid_device around
// a hand-made descriptor and runs the driver's probe, then report(), which sends bytes through
// hid_input_report and returns what input_event let through. The g_ state is shared by all tests:
// bind() resets most of it, while g_sent and g_hiddev are cleared by the tests that read them.
#define __KERNEL__ 1
#include "host_support.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/moduleparam.h"
#include "vorix/slab.h"
#include "vorix/timer.h"
#include "vorix/usb.h"

using bytes = std::vector<unsigned char>;

namespace {
// Equality covers all three members, so whole event vectors can be compared with EXPECT_EQ, order
// included.
struct ev {
	unsigned type, code;
	int value;
	bool operator==(const ev &o) const { return type == o.type && code == o.code && value == o.value; }
};
// gtest picks this operator up when it prints a failed comparison, so an event reads as (1,30,1)
// and not as raw bytes.
std::ostream &operator<<(std::ostream &o, const ev &e) { return o << "(" << e.type << "," << e.code << "," << e.value << ")"; }

// What is left after the filtering in input_event. report() clears it before each report.
std::vector<ev> g_events;
// bind() and report() leave this list alone, so a test that reads it clears it just before the
// report of interest.
std::vector<ev> g_sent;  // every call, before the input core's filtering
// Registration order; input() hands out entry 0. input_unregister_device frees a device without
// removing its pointer here, so entries may be used only until the next TearDown(); bind() empties
// the list after that.
std::vector<input_dev *> g_inputs;
// One entry for each hid_connect call. An empty list after bind() shows that the probe gave up
// before connecting.
std::vector<unsigned> g_masks;
struct registered {
	hid_driver *drv;
	std::string module;
};
// Keyed by driver name and kept for the life of the process. register_all() also takes a non-empty
// map as the sign that its work is done.
std::map<std::string, registered> g_drivers;
std::vector<std::string> g_order;

// The arguments of one usb_control_msg call, without the device and the data pointer.
struct control_request {
	unsigned pipe;
	u8 request, requesttype;
	u16 value, index, size;
	int timeout;
};
std::vector<control_request> g_control;
// A negative value makes usb_control_msg fail with that code; any other value lets it succeed.
// bind() loads it from next_control_result.
int g_control_result;
}  // namespace

extern "C" {
// The address of this object matters, not its contents: an interface is recognised by its type
// pointer, which fake_usb sets to this.
const device_type usb_if_device_type = {};
void *vzalloc(unsigned long size) { return calloc(1, size); }
input_dev *input_allocate_device(void)
{
	// Zeroed memory means empty capability bitmaps and every key up, which is the state
	// input_event compares the first events with.
	auto *dev = (input_dev *)calloc(1, sizeof(input_dev));
	spin_lock_init(&dev->event_lock);
	return dev;
}
void input_free_device(input_dev *dev) { free(dev); }
int input_register_device(input_dev *dev)
{
	// Registration never fails here, so a driver's handling of that error is not exercised.
	g_inputs.push_back(dev);
	return 0;
}
void input_unregister_device(input_dev *dev)
{
	// The force-feedback state hangs off the device, so it has to be released before the device
	// itself is freed.
	input_ff_destroy(dev);
	free(dev);
}
// Drops what the input core would: scan codes, keys already in that
// state, and relative motion of 0.
void input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	// Stored before any test of the event, so g_sent also shows redundant events, such as a
	// release of a key that is already up.
	g_sent.push_back({type, code, value});
	// Because of this a mouse report of {0x40, 0, 0, 2} yields no events for its X and Y of 0, and
	// the expected lists can stay short.
	if (type == EV_MSC || (type == EV_REL && !value))
		return;
	if (type == EV_KEY) {
		// The double negation counts any non-zero value as pressed. A press of a held key and a
		// release of a key that is up both end here.
		if (input_test_bit(code, dev->key_state) == !!value)
			return;
		if (value)
			input_set_bit(code, dev->key_state);
		else
			input_clear_bit(code, dev->key_state);
	}
	// No capability bitmap is consulted on the way, so a code the device never declared would
	// still be recorded. Tests that care check key_bits, rel_bits or abs_bits themselves.
	g_events.push_back({type, code, value});
}
void hidraw_report_event(hid_device *, u8 *, int) {}
void hid_debug_event(hid_device *, const char *) {}
void hid_dump_input(hid_device *, hid_usage *, s32) {}
bool input_compat_task(void) { return false; }
void init_timer_key(timer_list *timer, const char *, void *) { timer->expires = 0; }
// The deadline is stored and nothing ever runs the handler, so no event in these tests can come
// from time passing. The result 0 says that the timer was not pending.
int mod_timer(timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	return 0;
}
int del_timer(timer_list *) { return 0; }
int del_timer_sync(timer_list *) { return 0; }
const char *dev_driver_string(const device *dev)
{
	// Works just for a device embedded in an hid_device. The name becomes the start of the log
	// lines the tests search for, and it is empty once bind() has cleared hdev->driver.
	const hid_device *hdev = container_of(dev, hid_device, dev);
	return hdev->driver ? hdev->driver->name : "";
}
// A fixed name lets the tests compare log prefixes as plain strings, whatever vendor and product
// are bound.
const char *dev_name(const device *) { return "0003:0000:0000.0001"; }
int __hid_register_driver(hid_driver *drv, module *owner, const char *mod_name)
{
	// The drivers are linked into the test and not loaded as modules, so there is no owning
	// module.
	EXPECT_EQ(owner, nullptr);
	// Two drivers with the same name would share one entry, and the count check in the
	// registration test would then come out short.
	g_drivers[drv->name] = {drv, mod_name};
	g_order.push_back(drv->name);
	return 0;
}
void usbhid_submit_report(hid_device *, hid_report *, unsigned char) {}
int usb_control_msg(usb_device *, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
		    u16 size, int timeout)
{
	// Recorded before the failure check, so a refused request is still visible to the test.
	g_control.push_back({pipe, request, requesttype, value, index, size, timeout});
	if (g_control_result < 0)
		return g_control_result;
	// The buffer must hold at least size bytes. Returning size reports a complete transfer.
	memset(data, 0xaa, size);
	return size;
}
// Offers the device to the consumers named in the mask and succeeds if at least one claims it.
// With a mask that lacks HID_CONNECT_HIDINPUT no input device is created, yet hidraw alone is
// enough for 0.
int hid_connect(hid_device *hdev, unsigned mask)
{
	g_masks.push_back(mask);
	// hidinput_connect returns 0 on success. A refusal is no error by itself: the device can still
	// be claimed by hidraw below.
	if ((mask & HID_CONNECT_HIDINPUT) && !hidinput_connect(hdev, mask & HID_CONNECT_HIDINPUT_FORCE))
		hdev->claimed |= HID_CLAIMED_INPUT;
	if (mask & (HID_CONNECT_HIDDEV_FORCE | HID_CONNECT_HIDRAW))
		hdev->claimed |= HID_CLAIMED_HIDRAW;
	return hdev->claimed ? 0 : -ENODEV;
}
void hid_disconnect(hid_device *hdev)
{
	if (hdev->claimed & HID_CLAIMED_INPUT)
		hidinput_disconnect(hdev);
	// Clearing the claims makes a second call harmless, since the input branch above is then
	// skipped.
	hdev->claimed = 0;
}
// C linkage is what ties these declarations to the drivers' own init functions. A new driver needs
// a line here, an entry in register_all() and a row in the registration test.
int a4_init(void);
int belkin_init(void);
int ch_init(void);
int chicony_init(void);
int cp_init(void);
int dr_init(void);
int ez_init(void);
int gyration_init(void);
int ks_init(void);
int kye_init(void);
int lg_init(void);
int ms_init(void);
int mr_init(void);
int petalynx_init(void);
int samsung_init(void);
int sjoy_init(void);
int sony_init(void);
int sp_init(void);
int ga_init(void);
int ts_init(void);
int twinhan_init(void);
int ntrig_init(void);
int apple_init(void);
// The tests change a parameter through its arg pointer, so the setter and getter refuse any use.
int param_set_uint(const char *, param_entry *) { return -EINVAL; }
int param_get_uint(char *, param_entry *) { return -EINVAL; }
}

namespace {

void register_all()
{
	// SetUp() calls this for every test, but the drivers must register once per process; later
	// calls return here.
	if (!g_drivers.empty())
		return;
	int (*const inits[])(void) = {a4_init,	   belkin_init,	 ch_init,     chicony_init, cp_init,	 dr_init,
				      ez_init,	   gyration_init, ks_init,    kye_init,	    lg_init,	 ms_init,
				      mr_init,	   petalynx_init, samsung_init, sjoy_init,  sony_init,	 sp_init,
				      ga_init,	   ts_init,	  twinhan_init, ntrig_init, apple_init};
	for (auto init : inits)
		EXPECT_EQ(init(), 0);
}

// The three counters are set to 0 and g_start_error is loaded by bind(), so they describe the
// latest binding.
int g_parses, g_starts, g_stops, g_start_error;
// The descriptor the simulated device reports. bind() has to fill it before the probe runs,
// because fake_parse reads it from here.
bytes g_desc;
int fake_parse(hid_device *hdev)
{
	// Counted so that a test can check that binding parses the descriptor once, with or without a
	// probe of the driver's own.
	g_parses++;
	return hid_parse_report(hdev, g_desc.data(), (unsigned)g_desc.size());
}
int fake_start(hid_device *)
{
	// Counts attempts, refused ones included. A count of 0 therefore means that the probe stopped
	// earlier, at the parsing.
	g_starts++;
	return g_start_error;
}
void fake_stop(hid_device *) { g_stops++; }
// Any callback not named in this initialiser is null.
const hid_transport fake_transport = {.start = fake_start, .stop = fake_stop, .parse = fake_parse};

// The device sits on interface 2 of a USB device, as the USB transport
// leaves it.
struct fake_usb {
	usb_device udev{};
	usb_host_interface alt{};
	usb_interface intf{};
	// Links the chain that leads from hdev->dev.parent to the interface and on to the USB device.
	// The pointers refer to members of this same object, so it must not be copied or moved once
	// built.
	fake_usb()
	{
		udev.devnum = 5;
		// The Sony test expects this number as the index of its control request.
		alt.desc.bInterfaceNumber = 2;
		intf.cur_altsetting = &alt;
		// A test clears this pointer to turn the parent into something that is not a USB
		// interface.
		intf.dev.type = &usb_if_device_type;
		intf.dev.parent = &udev.dev;
	}
};

// Descriptor pieces.
bytes cat(std::initializer_list<bytes> parts)
{
	bytes d;
	for (auto &p : parts)
		d.insert(d.end(), p.begin(), p.end());
	return d;
}
// Pages up to 0xff fit the one-byte item, so page(0x0c) gives 05 0c. Larger ones take two bytes,
// low byte first, so page(0xff00) gives 06 00 ff.
bytes page(u32 p)
{
	if (p > 0xff)
		return {0x06, (u8)p, (u8)(p >> 8)};
	return {0x05, (u8)p};
}
// Takes the two-byte form even for small values: usage(0x30) gives 0a 30 00. Bits above the
// sixteenth are dropped.
bytes usage(u32 u) { return {0x0a, (u8)u, (u8)(u >> 8)}; }
// An application collection of a Generic Desktop usage around the items.
bytes application(u8 gd_usage, const bytes &items) { return cat({{0x05, 0x01, 0x09, gd_usage, 0xa1, 0x01}, items, {0xc0}}); }
// Variable one-bit fields for the usages, padded to whole bytes.
bytes bits(u32 pg, std::initializer_list<u32> usages, u8 flags = 0x02)
{
	// The usages queue up and are assigned in order to the one-bit fields of the single Input item
	// below, so the first usage is bit 0 of the report. The count goes into one byte, which limits
	// the list to 255 usages.
	bytes d = page(pg);
	for (u32 u : usages)
		d = cat({d, usage(u)});
	u8 n = (u8)usages.size();
	d = cat({d, {0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, n, 0x81, flags}});
	// Three usages leave 8 - 3 = 5 bits, which are declared constant so that the next field starts
	// on a byte boundary. Eight usages need no padding.
	if (n % 8)
		d = cat({d, {0x75, (u8)(8 - n % 8), 0x95, 0x01, 0x81, 0x01}});
	return d;
}
// One signed relative byte per usage.
bytes rel_bytes(u32 pg, std::initializer_list<u32> usages)
{
	bytes d = page(pg);
	for (u32 u : usages)
		d = cat({d, usage(u)});
	// The logical range is -127 to 127 (0x81 to 0x7f), so a report byte of 0xff arrives as -1. The
	// flags 0x06 mean variable and relative.
	return cat({d, {0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, (u8)usages.size(), 0x81, 0x06}});
}
// A mouse: eight buttons, X, Y, wheel, and the extra items.
bytes mouse(const bytes &extra = {})
{
	// The report is one byte of buttons, then X, Y and wheel, then the extra items from the fifth
	// byte on. So {0x40, 0, 0, 2} is button 7 with the wheel at 2. The extra items come before the
	// 0xc0 and stay inside the physical collection.
	bytes body = cat({{0x09, 0x01, 0xa1, 0x00}, bits(0x09, {1, 2, 3, 4, 5, 6, 7, 8}),
			  rel_bytes(0x01, {0x30, 0x31, 0x38}), extra, {0xc0}});
	return application(0x02, body);
}
// Valid items in front that bring the descriptor to exactly n bytes.
bytes pad_to(const bytes &d, size_t n)
{
	bytes p;
	// The size is unsigned, so d must not be longer than n, and an odd gap must be at least 3
	// because of the three-byte item below. Growing a 28-byte descriptor to 203 takes 175 bytes:
	// that item and 86 pairs.
	size_t fill = n - d.size();
	if (fill % 2) {
		p = {0x36, 0x00, 0x00};  // Physical Minimum 0
		fill -= 3;
	}
	for (; fill; fill -= 2)
		p.insert(p.end(), {0xa4, 0xb4});
	return cat({p, d});
}

// Holds the device currently bound. A test may call bind() many times; each call first takes the
// previous device down.
struct device_fixture : ::testing::Test {
	// Null while no device exists, which is what TearDown() tests.
	hid_device *hdev = nullptr;
	// Kept apart from hdev->driver, which bind() clears after a failed probe.
	hid_driver *drv = nullptr;
	fake_usb usb;
	int probe_result = 0;
	// Copied by bind() and never reset by it, so a test that sets this or next_control_result puts
	// it back to 0 before the next ordinary binding.
	int next_start_error = 0;
	int next_control_result = 0;

	void SetUp() override { register_all(); }
	const hid_device_id *find_id(u16 bus, u32 vendor, u32 product)
	{
		// The table ends at an entry whose bus is 0. All three numbers must be equal, so a device
		// listed for Bluetooth is not found under USB.
		for (const hid_device_id *id = drv->id_table; id->bus; id++)
			if (id->bus == bus && id->vendor == vendor && id->product == product)
				return id;
		return nullptr;
	}
	// Binds the named driver to a device with the descriptor, as the bus
	// would: through the driver's probe or the default one.
	int bind(const char *name, u32 vendor, u32 product, bytes d, u16 bus = BUS_USB,
		 const hid_device_id *id = nullptr)
	{
		// Must come before drv is replaced, since the old device is removed through the old
		// driver. It does nothing on the first call.
		TearDown();
		drv = g_drivers.at(name).drv;
		g_desc = std::move(d);
		hdev = (hid_device *)calloc(1, sizeof(hid_device));
		hdev->collection = (hid_collection *)calloc(16, sizeof(hid_collection));
		// Has to agree with the 16 entries allocated above.
		hdev->collection_capacity = 16;
		// A zeroed list head is not an empty list, so each head is set up even if the parsing
		// fails before adding a report; TearDown() releases the reports in either case.
		for (auto &set : hdev->report_sets)
			INIT_LIST_HEAD(&set.report_list);
		INIT_LIST_HEAD(&hdev->input_list);
		hdev->bus = bus;
		hdev->vendor = vendor;
		hdev->product = product;
		hdev->transport = &fake_transport;
		hdev->dev.parent = &usb.intf.dev;
		// Set before the probe, as the probe's log lines take their prefix from it through
		// dev_driver_string.
		hdev->driver = drv;
		g_events.clear();
		g_inputs.clear();
		g_masks.clear();
		g_control.clear();
		// Reset after TearDown(), because removing the previous device can itself add to g_stops.
		g_parses = g_starts = g_stops = 0;
		g_start_error = next_start_error;
		g_control_result = next_control_result;
		(void)host_log_take();
		// A test may hand in an entry of its own, for a product or driver data that the driver's
		// table does not list.
		if (!id)
			id = find_id(bus, vendor, product);
		EXPECT_NE(id, nullptr) << name << " lists no " << std::hex << vendor << ":" << product;
		if (!id)
			return probe_result = -ENODEV;
		// A driver without a probe gets the default steps: parse, and on success start with the
		// default mask.
		if (drv->probe) {
			probe_result = drv->probe(hdev, id);
		} else {
			probe_result = hid_parse_once(hdev);
			if (!probe_result)
				probe_result = hid_start_with_mask(hdev, HID_CONNECT_DEFAULT);
		}
		// A failed probe has already undone its own steps. Clearing the driver tells TearDown()
		// that neither remove nor stop is due.
		if (probe_result)
			hdev->driver = nullptr;
		return probe_result;
	}
	void TearDown() override
	{
		if (!hdev)
			return;
		// For a bound device the driver's remove does the whole job; without one, the default
		// order is disconnect first and then stop.
		if (hdev->driver) {
			if (drv->remove) {
				drv->remove(hdev);
			} else {
				hid_disconnect(hdev);
				hdev->transport->stop(hdev);
			}
		}
		// Also reached after a failed probe, where no remove has run. The device goes last, since
		// the pointers to the reports, the descriptor and the collections are read from it.
		hidinput_disconnect(hdev);
		hid_free_reports(hdev);
		kfree(hdev->rdesc);
		free(hdev->collection);
		free(hdev);
		// bind() and gtest both call this function, so the null pointer keeps the second call from
		// freeing anything twice.
		hdev = nullptr;
	}
	// One input report through the core; the events it produced.
	std::vector<ev> report(bytes r)
	{
		g_events.clear();
		(void)hid_input_report(hdev, HID_INPUT_REPORT, r.data(), (int)r.size(), 1);
		std::vector<ev> out;
		// Leaves out the closing SYN_REPORT, found by its address as the last element. One in the
		// middle stays, which the Gyration test relies on.
		for (auto &e : g_events)
			if (!(e.type == EV_SYN && e.code == SYN_REPORT && &e == &g_events.back()))
				out.push_back(e);
		return out;
	}
	// at() throws when no input device was registered, for instance after a probe that failed
	// before connecting.
	input_dev *input() { return g_inputs.at(0); }
	// The descriptor as the driver's fix-up left it, not the bytes the device sent.
	bytes rdesc() { return bytes(hdev->rdesc, hdev->rdesc + hdev->rdesc_size); }
};

// ---- Registration ----

TEST_F(device_fixture, EveryDriverRegistersUnderItsNames)
{
	struct {
		const char *name, *module;
		size_t rows;
	} rows[] = {
		{"a4tech", "hid_a4tech", 2},   {"belkin", "hid_belkin", 2},	  {"cherry", "hid_cherry", 1},
		{"chicony", "hid_chicony", 1}, {"cypress", "hid_cypress", 4},	  {"dragonrise", "hid_drff", 1},
		{"ezkey", "hid_ezkey", 1},     {"gyration", "hid_gyration", 3},	  {"kensington", "hid_kensington", 1},
		{"kye", "hid_kye", 1},	       {"logitech", "hid_logitech", 20},  {"microsoft", "hid_microsoft", 6},
		{"monterey", "hid_monterey", 1}, {"petalynx", "hid_petalynx", 1}, {"samsung", "hid_samsung", 1},
		{"smartjoyplus", "hid_sjoy", 1}, {"sony", "hid_sony", 2},	  {"sunplus", "hid_sunplus", 1},
		{"greenasia", "hid_gaff", 1},  {"topseed", "hid_topseed", 1},	  {"twinhan", "hid_twinhan", 1},
		{"ntrig", "hid_ntrig", 1},     {"apple", "hid_apple", 46},
	};
	// Catches a driver that registers but has no row here; the loop catches the opposite.
	ASSERT_EQ(g_drivers.size(), ARRAY_SIZE(rows));
	for (auto &r : rows) {
		ASSERT_TRUE(g_drivers.count(r.name)) << r.name;
		EXPECT_EQ(g_drivers[r.name].module, r.module);
		size_t n = 0;
		for (const hid_device_id *id = g_drivers[r.name].drv->id_table; id->bus; id++)
			n++;
		EXPECT_EQ(n, r.rows) << r.name;
	}
	// The same vendor and product are listed for one bus and not for the other.
	drv = g_drivers["microsoft"].drv;
	EXPECT_NE(find_id(BUS_BLUETOOTH, 0x045e, 0x0701), nullptr);
	EXPECT_EQ(find_id(BUS_USB, 0x045e, 0x0701), nullptr);
}

// ---- Report-descriptor fix-ups ----

struct patch {
	// Equal before and after values mark a byte that has to be present but is not changed.
	unsigned offset;
	u8 before, after;
};
struct fixup_case {
	const char *driver;
	u32 vendor, product;
	unsigned size;
	std::vector<patch> bytes_;  // before: the condition; after: the repair
	// When false, the descriptor has to come out unchanged and the after values are ignored; that
	// is why the Samsung row of 185 bytes can reuse sam184_p.
	bool applies;
	const char *message;
};

TEST_F(device_fixture, FixupsPatchExactlyTheirBytes)
{
	const char *cherry = "cherry 0003:0000:0000.0001: fixing up Cherry Cymotion report descriptor";
	const char *kye = "fixing up Kye/Genius Ergo Mouse report descriptor";
	const char *sam184 = "samsung 0003:0000:0000.0001: fixing up Samsung IrDA 184 byte report descriptor";
	const char *lg = "logitech 0003:0000:0000.0001: fixing up Logitech keyboard report descriptor";
	const char *ms = "fixing up Microsoft Wireless Receiver Model 1028 report descriptor";
	// Both pairs are 16-bit values with the low byte first: 0x3c, 0x02 is 0x023c, and each pair
	// becomes 0x03ff, or 1023.
	std::vector<patch> cherry_p = {{11, 0x3c, 0xff}, {12, 0x02, 0x03}, {16, 0x11, 0xff}, {17, 0x22, 0x03}};
	// Turns one 8-bit field into eight 1-bit fields: size 8 and count 1 become size 1 and count 8,
	// so the report keeps its length. The usage page changes from 0x08 to 0x09 and the usage range
	// from 8-15 to 4-7.
	std::vector<patch> kye_p = {{61, 0x05, 0x05}, {62, 0x08, 0x09}, {63, 0x19, 0x19}, {64, 0x08, 0x04},
				    {65, 0x29, 0x29}, {66, 0x0f, 0x07}, {71, 0x75, 0x75}, {72, 0x08, 0x01},
				    {73, 0x95, 0x95}, {74, 0x01, 0x08}};
	// Size 0x30 and count 1 become size 8 and count 6. One 48-bit field is split into six bytes,
	// and the 48 bits in the report stay where they were.
	std::vector<patch> sam184_p = {{175, 0x25, 0x25}, {176, 0x40, 0xff}, {177, 0x75, 0x75}, {178, 0x30, 0x08},
				       {179, 0x95, 0x95}, {180, 0x01, 0x06}, {182, 0x40, 0x42}};
	// The limits 0x028c (652) are raised to 0x104d (4173), high enough for the usage 0x104c in the
	// key map table.
	std::vector<patch> lg_p = {{83, 0x26, 0x26}, {84, 0x8c, 0x4d}, {85, 0x02, 0x10}, {89, 0x8c, 0x4d}, {90, 0x02, 0x10}};
	// 0x19 and 0x29 declare a usage range, 0x35 and 0x45 a physical range. The item lengths are
	// the same, so nothing after them moves.
	std::vector<patch> ms_p = {{557, 0x19, 0x35}, {559, 0x29, 0x45}};
	// Clears bit 0 of the Input flags, the constant bit. With it set the field would count as
	// padding and carry no data.
	std::vector<patch> sony_p = {{54, 0x81, 0x81}, {55, 0x07, 0x06}};
	// Raises two limits to 0x2103, the highest Sunplus usage in the key map table.
	std::vector<patch> sp_p = {{104, 0x26, 0x26}, {105, 0x80, 0x03}, {106, 0x03, 0x21}, {110, 0x55, 0x03}, {111, 0x66, 0x21}};
	std::vector<patch> pet_p = {{39, 0x2a, 0x2a}, {40, 0xf5, 0xfa}, {41, 0x00, 0x00},
				    {59, 0x26, 0x26}, {60, 0xf9, 0xfa}, {61, 0x00, 0x00}};
	// The rows with applies false are near misses: a byte too short (cherry 17), a byte too long
	// (microsoft 572), the right length with a differing byte (samsung 135), or another product of
	// the same driver (sony 0x0268).
	fixup_case cases[] = {
		{"cherry", 0x046a, 0x0023, 18, cherry_p, true, cherry},
		{"cherry", 0x046a, 0x0023, 17, {{11, 0x3c, 0x3c}, {12, 0x02, 0x02}}, false, nullptr},
		{"cherry", 0x046a, 0x0023, 40, {{11, 0x3c, 0x3c}, {12, 0x03, 0x03}}, false, nullptr},
		{"kye", 0x0458, 0x0087, 75, kye_p, true, kye},
		{"kye", 0x0458, 0x0087, 74, {{61, 0x05, 0x05}, {62, 0x08, 0x08}}, false, nullptr},
		{"monterey", 0x0566, 0x3004, 31, {{29, 0x05, 0x05}, {30, 0x09, 0x0c}}, true,
		 "fixing up button/consumer in HID report descriptor"},
		{"monterey", 0x0566, 0x3004, 30, {{29, 0x05, 0x05}}, false, nullptr},
		{"petalynx", 0x18b1, 0x0037, 62, pet_p, true, "fixing up Petalynx Maxter Remote report descriptor"},
		{"samsung", 0x0419, 0x0001, 184, sam184_p, true, sam184},
		{"samsung", 0x0419, 0x0001, 185, sam184_p, false, nullptr},
		{"samsung", 0x0419, 0x0001, 203, {{192, 0x15, 0x15}, {193, 0x00, 0x01}, {194, 0x25, 0x25}, {195, 0x12, 0x0f}},
		 true, "fixing up Samsung IrDA 203 byte report descriptor"},
		{"samsung", 0x0419, 0x0001, 135, {{124, 0x15, 0x15}, {125, 0x00, 0x01}, {126, 0x25, 0x25}, {127, 0x11, 0x0e}},
		 true, "fixing up Samsung IrDA 135 byte report descriptor"},
		{"samsung", 0x0419, 0x0001, 135, {{124, 0x15, 0x15}, {125, 0x00, 0x00}, {126, 0x25, 0x25}, {127, 0x12, 0x12}},
		 false, nullptr},
		{"sony", 0x054c, 0x024b, 56, sony_p, true, "sony 0003:0000:0000.0001: Fixing up Sony Vaio VGX report descriptor"},
		{"sony", 0x054c, 0x0268, 56, {{54, 0x81, 0x81}, {55, 0x07, 0x07}}, false, nullptr},
		{"sunplus", 0x04fc, 0x05d8, 112, sp_p, true, "fixing up Sunplus Wireless Desktop report descriptor"},
		{"sunplus", 0x04fc, 0x05d8, 111, {{104, 0x26, 0x26}, {105, 0x80, 0x80}, {106, 0x03, 0x03}}, false, nullptr},
		{"logitech", 0x046d, 0xc513, 91, lg_p, true, lg},
		{"logitech", 0x046d, 0xc517, 90, {{83, 0x26, 0x26}, {84, 0x8c, 0x8c}, {85, 0x02, 0x02}}, false, nullptr},
		{"logitech", 0x046d, 0xc101, 91, {{83, 0x26, 0x26}, {84, 0x8c, 0x8c}, {85, 0x02, 0x02}}, false, nullptr},
		{"microsoft", 0x045e, 0x00f9, 571, ms_p, true, ms},
		{"microsoft", 0x045e, 0x00f9, 570, {{557, 0x19, 0x19}, {559, 0x29, 0x29}}, false, nullptr},
		{"microsoft", 0x045e, 0x00f9, 572, {{557, 0x19, 0x19}, {559, 0x29, 0x29}}, false, nullptr},
		{"microsoft", 0x045e, 0x00db, 571, {{557, 0x19, 0x19}, {559, 0x29, 0x29}}, false, nullptr},
	};
	for (auto &c : cases) {
		// Apart from the listed bytes the descriptor is all zeros and need not parse. The result
		// of bind() is dropped for that reason: the fix-up has been made in hdev->rdesc by then.
		bytes in(c.size, 0x00);
		for (auto &p : c.bytes_)
			in[p.offset] = p.before;
		bytes want = in;
		for (auto &p : c.bytes_)
			if (c.applies)
				want[p.offset] = p.after;
		(void)bind(c.driver, c.vendor, c.product, in);
		std::string log = host_log_take();
		ASSERT_NE(hdev->rdesc, nullptr) << c.driver;
		EXPECT_EQ(rdesc(), want) << c.driver << " " << c.size << " " << c.applies;
		if (c.applies) {
			EXPECT_NE(log.find(c.message), std::string::npos) << c.driver << " " << c.size << log;
		} else {
			// Without its first letter the text matches both "Fixing up" and "fixing up", which
			// the drivers use in turn.
			EXPECT_EQ(log.find("ixing up"), std::string::npos) << c.driver << " " << c.size << log;
		}
	}
}

TEST_F(device_fixture, CypressSwapsEveryReversedRange)
{
	// A bar-code reader's keyboard page with its range reversed twice.
	bytes d = application(0x06, cat({{0x05, 0x07, 0x29, 0x05, 0x19, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
					  0x95, 0x05, 0x81, 0x02, 0x29, 0x07, 0x19, 0x06, 0x95, 0x02, 0x81, 0x02,
					  0x95, 0x01, 0x81, 0x01}}));
	ASSERT_EQ(bind("cypress", 0x04b4, 0xde61, d), 0);
	bytes want = d;
	// Six bytes of application header and a two-byte page item put the first range at offset 8.
	// The two items change places whole: 29 05 19 01 becomes 19 01 29 05.
	want[8] = 0x19, want[9] = 0x01, want[10] = 0x29, want[11] = 0x05;
	want[22] = 0x19, want[23] = 0x06, want[24] = 0x29, want[25] = 0x07;
	EXPECT_EQ(rdesc(), want);
	// The parsed keyboard now has keys A..B (usages 4 and 5).
	EXPECT_TRUE(input_test_bit(30, input()->key_bits));  // usage 4 → KEY_A
	EXPECT_TRUE(input_test_bit(48, input()->key_bits));  // usage 5 → KEY_B

	// The mouse row does not scan, and a descriptor of four bytes is left.
	(void)bind("cypress", 0x04b4, 0x0001, {0x29, 0x05, 0x19, 0x01, 0x29, 0x05, 0x19, 0x01});
	EXPECT_EQ(rdesc(), (bytes{0x29, 0x05, 0x19, 0x01, 0x29, 0x05, 0x19, 0x01}));
	(void)bind("cypress", 0x04b4, 0xde64, {0x29, 0x05, 0x19, 0x01});
	EXPECT_EQ(rdesc(), (bytes{0x29, 0x05, 0x19, 0x01}));
	(void)bind("cypress", 0x04b4, 0xbca1, {0x29, 0x05, 0x19, 0x01, 0x00});
	// The same four bytes as above with one more behind them: five bytes is the shortest
	// descriptor that gets scanned.
	EXPECT_EQ(rdesc(), (bytes{0x19, 0x01, 0x29, 0x05, 0x00}));
}

TEST_F(device_fixture, KyeSideButtonsParseAsButtons)
{
	// The mouse's side buttons, as the device declares them, at offset 61.
	bytes tail = {0x05, 0x08, 0x19, 0x08, 0x29, 0x0f, 0x15, 0x00, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02};
	bytes inner = cat({{0x09, 0x01, 0xa1, 0x00}, bits(0x09, {1, 2, 3}), rel_bytes(0x01, {0x30, 0x31})});
	bytes front = cat({{0x05, 0x01, 0x09, 0x02, 0xa1, 0x01}, inner});
	// The front part is 55 bytes long, so pad_to() adds three Push and Pop pairs to bring the tail
	// to offset 61, where the fix-up looks. The two 0xc0 bytes close the physical and the
	// application collection.
	bytes d = cat({pad_to(front, 61), tail, {0xc0, 0xc0}});
	ASSERT_EQ(d.size() >= 75, true);
	ASSERT_EQ(d[61], 0x05);
	ASSERT_EQ(bind("kye", 0x0458, 0x0087, d), 0);
	// Buttons 4..7 of one bit each: BTN_SIDE.. for a mouse.
	for (unsigned b = 0x113; b <= 0x116; b++)
		EXPECT_TRUE(input_test_bit(b, input()->key_bits)) << b;
}

// ---- Key maps ----

struct key_case {
	const char *driver;
	u32 vendor, product;
	u32 page, usage;
	int key;  // 0: no key event; -1: no event at all
	// Whether the input device must announce autorepeat (EV_REP). It is checked even in rows
	// without a key.
	bool rep;
};

TEST_F(device_fixture, KeyMapsOfTheDrivers)
{
	key_case cases[] = {
		{"belkin", 0x1020, 0x0006, 0x0c, 0x03a, 213, false},
		{"belkin", 0x1020, 0x0006, 0x0c, 0x03c, 235, false},
		{"belkin", 0x050d, 0x3201, 0x0c, 0x03a, 0, false},
		{"cherry", 0x046a, 0x0023, 0x0c, 0x301, 148, false},
		{"cherry", 0x046a, 0x0023, 0x0c, 0x303, 202, false},
		{"chicony", 0x04f2, 0x0418, 0xff00, 0xff01, 257, true},
		{"chicony", 0x04f2, 0x0418, 0xff00, 0xff09, 265, true},
		{"chicony", 0x04f2, 0x0418, 0xff00, 0xff0b, 305, true},
		{"chicony", 0x04f2, 0x0418, 0xff00, 0xff0c, 0, true},
		{"ezkey", 0x0518, 0x0002, 0x0c, 0x230, 272, false},
		{"gyration", 0x0c16, 0x0002, 0xffbc, 0x00d, 102, true},
		{"gyration", 0x0c16, 0x0008, 0xffbc, 0x04a, 393, true},
		{"gyration", 0x0c16, 0x0003, 0xffbc, 0x099, 0, true},
		{"kensington", 0x047d, 0x2041, 0xff00, 0x001, 274, false},
		{"kensington", 0x047d, 0x2041, 0xff00, 0x002, 275, false},
		{"monterey", 0x0566, 0x3004, 0x0c, 0x156, 421, false},
		{"monterey", 0x0566, 0x3004, 0x0c, 0x15c, 128, false},
		{"petalynx", 0x18b1, 0x0037, 0xffbc, 0x05a, 388, false},
		{"petalynx", 0x18b1, 0x0037, 0xffbc, 0x05e, 401, false},
		{"petalynx", 0x18b1, 0x0037, 0x0c, 0x0f6, 407, false},
		{"petalynx", 0x18b1, 0x0037, 0x0c, 0x0fa, 158, false},
		{"sunplus", 0x04fc, 0x05d8, 0x0c, 0x2003, 418, false},
		{"sunplus", 0x04fc, 0x05d8, 0x0c, 0x2103, 419, false},
		{"topseed", 0x0766, 0x0204, 0xffbc, 0x024, 139, false},
		{"topseed", 0x0766, 0x0204, 0xffbc, 0x04d, 370, false},
		{"twinhan", 0x6253, 0x0100, 0x07, 0x1e, 513, false},
		{"twinhan", 0x6253, 0x0100, 0x07, 0x27, 512, false},
		{"twinhan", 0x6253, 0x0100, 0x07, 0x52, 115, false},
		{"twinhan", 0x6253, 0x0100, 0x07, 0x05, -1, false},
		{"logitech", 0x046d, 0xc101, 0xffbc, 0x024, 410, true},
		{"logitech", 0x046d, 0xc101, 0xffbc, 0x052, 206, true},
		{"logitech", 0x046d, 0xc101, 0xffbc, 0x099, 0, true},
		{"logitech", 0x046d, 0xc215, 0xffbc, 0x024, 0, false},
		{"logitech", 0x046d, 0xc513, 0x0c, 0x1001, 430, false},
		{"logitech", 0x046d, 0xc50c, 0x0c, 0x1014, 430, false},
		{"logitech", 0x046d, 0xc517, 0x0c, 0x104c, 203, false},
		{"logitech", 0x046d, 0xc513, 0x0c, 0x1002, 0, false},
		{"logitech", 0x046d, 0xc215, 0x0c, 0x1001, 0, false},
		{"logitech", 0x046d, 0xc30a, 0x09, 4, 175, false},
		{"logitech", 0x046d, 0xc512, 0x09, 65, 183, false},
		{"logitech", 0x046d, 0xc512, 0x09, 76, 194, false},
		{"logitech", 0x046d, 0xc30a, 0x09, 28, 154, false},
		{"microsoft", 0x045e, 0x00db, 0xff00, 0xfd06, 216, false},
		{"microsoft", 0x045e, 0x00f9, 0xff00, 0xfd07, 169, false},
		{"microsoft", 0x045e, 0x0713, 0xff00, 0xfd08, 159, true},
		{"microsoft", 0x045e, 0x0713, 0xff00, 0xfd0f, 207, true},
		{"microsoft", 0x045e, 0x0713, 0xff00, 0xfd0a, 0, true},
		{"microsoft", 0x045e, 0x00db, 0xff00, 0xfd08, 0, false},
	};
	for (auto &c : cases) {
		// Each usage alone in a keyboard application.
		ASSERT_EQ(bind(c.driver, c.vendor, c.product, application(0x06, bits(c.page, {c.usage}))), 0)
			<< c.driver << std::hex << " " << c.usage;
		// Stays empty for key -1, where the report must cause no event. For key 213 it holds the
		// single press {EV_KEY, 213, 1}.
		std::vector<ev> want;
		if (c.key > 0)
			want = {{EV_KEY, (unsigned)c.key, 1}};
		// The descriptor has one usage, so bit 0 of the only byte is that usage going down.
		std::vector<ev> got = report({0x01});
		if (c.key == 0) {
			// The default mapping: whatever it is, not a key of the driver's.
			for (auto &e : got)
				EXPECT_NE(e.type, (unsigned)EV_KEY) << c.driver << std::hex << " " << c.usage;
		} else {
			EXPECT_EQ(got, want) << c.driver << std::hex << " " << c.usage;
		}
		if (c.key > 0) {
			EXPECT_TRUE(input_test_bit((unsigned)c.key, input()->key_bits)) << c.driver << " " << c.key;
		}
		EXPECT_EQ(input_test_bit(EV_REP, input()->ev_bits), c.rep) << c.driver << std::hex << " " << c.usage;
	}
}

TEST_F(device_fixture, LogitechMouseButtonsAndDuplicateUsages)
{
	// c30a: buttons 7 and 8 of the mouse application get nothing.
	ASSERT_EQ(bind("logitech", 0x046d, 0xc30a, mouse()), 0);
	EXPECT_TRUE(input_test_bit(0x110, input()->key_bits));
	EXPECT_TRUE(input_test_bit(0x115, input()->key_bits));
	EXPECT_FALSE(input_test_bit(0x116, input()->key_bits));
	EXPECT_FALSE(input_test_bit(0x117, input()->key_bits));
	// 0xc0 is bits 6 and 7, that is buttons 7 and 8 pressed together.
	EXPECT_EQ(report({0xc0, 0, 0, 0}), std::vector<ev>{});
	// Without the quirk they are buttons.
	ASSERT_EQ(bind("logitech", 0x046d, 0xc215, mouse()), 0);
	EXPECT_TRUE(input_test_bit(0x116, input()->key_bits));
	EXPECT_TRUE(input_test_bit(0x117, input()->key_bits));

	// The same button twice: one code with the quirk, two without.
	bytes twice = application(0x06, bits(0x09, {1, 1}));
	struct {
		u32 product;
		unsigned second;
	} rows[] = {{0xc704, 0x100}, {0xc714, 0x100}, {0xc71f, 0x100}, {0xc215, 0x101}};
	for (auto &r : rows) {
		ASSERT_EQ(bind("logitech", 0x046d, r.product, twice), 0);
		EXPECT_EQ(report({0x02}), (std::vector<ev>{{EV_KEY, r.second, 1}})) << std::hex << r.product;
		EXPECT_EQ(report({0x00}), (std::vector<ev>{{EV_KEY, r.second, 0}})) << std::hex << r.product;
	}
}

TEST_F(device_fixture, LogitechKeysInARelativeFieldAreNormalKeys)
{
	// Flags 0x06 declare the key field relative.
	bytes d = application(0x06, bits(0x0c, {0x0e9}, 0x06));
	ASSERT_EQ(bind("logitech", 0x046d, 0xc101, d), 0);
	hid_report *r = list_first_entry(&hdev->report_sets[HID_INPUT_REPORT].report_list, hid_report, list);
	// Looks at the parsed field and not at the descriptor bytes: the flag was declared but has to
	// be gone after binding.
	EXPECT_FALSE(r->fields[0]->flags & HID_MAIN_ITEM_RELATIVE);
	EXPECT_EQ(report({0x01}), (std::vector<ev>{{EV_KEY, 115, 1}}));
	// Elsewhere such a key is a click: pressed and released at once.
	ASSERT_EQ(bind("logitech", 0x046d, 0xc215, d), 0);
	EXPECT_EQ(report({0x01}), (std::vector<ev>{{EV_KEY, 115, 1}, {EV_KEY, 115, 0}}));
}

TEST_F(device_fixture, LogitechInvertsTheHorizontalWheelWhenAsked)
{
	bytes d = mouse(rel_bytes(0x0c, {0x238}));
	// This product is in no table row, so the entry is built by hand; its last member is the
	// driver data that asks for the inversion.
	hid_device_id id = {BUS_USB, 0x046d, 0xc999, 0x080};
	ASSERT_EQ(bind("logitech", 0x046d, 0xc999, d, BUS_USB, &id), 0);
	// The fifth byte is the horizontal wheel added through mouse(): 3 comes out as -3.
	EXPECT_EQ(report({0, 0, 0, 0, 3}), (std::vector<ev>{{EV_REL, REL_HWHEEL, -3}}));
	ASSERT_EQ(bind("logitech", 0x046d, 0xc215, d), 0);
	EXPECT_EQ(report({0, 0, 0, 0, 3}), (std::vector<ev>{{EV_REL, REL_HWHEEL, 3}}));
}

// A wheel or pad with X and Y in and a vendor output field of n bytes.
bytes ff_device(u8 n)
{
	// The field is n bytes of 0 to 255 on the vendor page. With n of 0 it is left out below, and
	// the device has no output report.
	bytes out = {0x06, 0x00, 0xff, 0x09, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, n, 0x91, 0x02};
	return application(0x04, cat({rel_bytes(0x01, {0x30, 0x31}), n ? out : bytes{}}));
}

TEST_F(device_fixture, LogitechProbeMasksQuirksAndForceFeedback)
{
	struct {
		u32 product;
		unsigned mask;
		bool noget, ff;
	} rows[] = {
		{0xc294, 0x0d, true, true},  {0xc211, 0x0d, false, true}, {0xca03, 0x0d, false, true},
		{0xc218, 0x0d, false, false}, {0xc215, 0x2d, true, false}, {0xc513, 0x2d, false, false},
	};
	for (auto &r : rows) {
		ASSERT_EQ(bind("logitech", 0x046d, r.product, ff_device(7)), 0) << std::hex << r.product;
		// The comparison with a one-element vector also proves that hid_connect ran exactly once.
		EXPECT_EQ(g_masks, std::vector<unsigned>{r.mask}) << std::hex << r.product;
		EXPECT_EQ(!!(hdev->quirks & HID_QUIRK_NO_GET_REPORT), r.noget) << std::hex << r.product;
		EXPECT_EQ(input()->ff != nullptr, r.ff) << std::hex << r.product;
	}
	// A wheel whose force feedback cannot be set up still binds.
	EXPECT_EQ(bind("logitech", 0x046d, 0xc294, ff_device(0)), 0);
	// The failed set-up leaves no force-feedback state behind, while the binding itself returned
	// 0.
	EXPECT_EQ(input()->ff, nullptr);
	EXPECT_NE(host_log_take().find("No output report found"), std::string::npos);
}

TEST_F(device_fixture, ProbeFailuresAreLoggedAndReturned)
{
	struct {
		const char *driver;
		u32 vendor, product;
	} rows[] = {{"logitech", 0x046d, 0xc294}, {"microsoft", 0x045e, 0x00db}, {"a4tech", 0x09da, 0x0006},
		    {"sony", 0x054c, 0x0268},	    {"samsung", 0x0419, 0x0001},   {"dragonrise", 0x0079, 0x0006},
		    {"belkin", 0x050d, 0x3201},	    {"petalynx", 0x18b1, 0x0037},  {"cypress", 0x04b4, 0x0001}};
	// Each driver fails twice, first in parsing and then in starting. The log prefix still carries
	// the driver's name because the message is written during the probe, before bind() clears
	// hdev->driver.
	for (auto &r : rows) {
		// An unparsable descriptor: nothing is started.
		EXPECT_EQ(bind(r.driver, r.vendor, r.product, {0xa1, 0x01}), -EINVAL) << r.driver;
		// The two-byte descriptor opened a collection and never closed it, which makes the parser
		// fail.
		std::string log = host_log_take();
		EXPECT_NE(log.find(std::string(r.driver) + " 0003:0000:0000.0001: parse failed"), std::string::npos)
			<< r.driver << log;
		EXPECT_EQ(g_starts, 0) << r.driver;
		EXPECT_TRUE(g_masks.empty()) << r.driver;
		// These drivers attach data of their own before parsing; after a failure the pointer must
		// be cleared again.
		if (!strcmp(r.driver, "a4tech") || !strcmp(r.driver, "sony")) {
			EXPECT_EQ(hid_get_drvdata(hdev), nullptr) << r.driver;
		}

		// The transport refuses to start: nothing is connected.
		next_start_error = -EIO;
		EXPECT_EQ(bind(r.driver, r.vendor, r.product, ff_device(7)), -EIO) << r.driver;
		// Put back at once, or the next driver in the loop would fail to start for the wrong
		// reason.
		next_start_error = 0;
		log = host_log_take();
		EXPECT_NE(log.find(std::string(r.driver) + " 0003:0000:0000.0001: hw start failed"), std::string::npos)
			<< r.driver << log;
		EXPECT_TRUE(g_masks.empty()) << r.driver;
		// The transport never started, so stopping it would be one call too many.
		EXPECT_EQ(g_stops, 0) << r.driver;
		if (!strcmp(r.driver, "a4tech") || !strcmp(r.driver, "sony")) {
			EXPECT_EQ(hid_get_drvdata(hdev), nullptr) << r.driver;
		}
	}
}

// ---- Event filters ----

TEST_F(device_fixture, A4TechSecondWheelByButtonSeven)
{
	ASSERT_EQ(bind("a4tech", 0x09da, 0x0006, mouse()), 0);
	EXPECT_TRUE(input_test_bit(REL_HWHEEL, input()->rel_bits));
	EXPECT_FALSE(input_test_bit(0x116, input()->key_bits));  // button 7 has no capability
	EXPECT_EQ(report({0, 0, 0, 1}), (std::vector<ev>{{EV_REL, REL_WHEEL, 1}}));
	// Button 7 down: no event of its own, and the wheel turns horizontal.
	EXPECT_EQ(report({0x40, 0, 0, 2}), (std::vector<ev>{{EV_REL, REL_HWHEEL, 2}}));
	// 0xff is -1. The button is still held from the report before, so this also shows that its
	// state lasts from one report to the next.
	EXPECT_EQ(report({0x40, 0, 0, 0xff}), (std::vector<ev>{{EV_REL, REL_HWHEEL, -1}}));
	EXPECT_EQ(report({0x00, 0, 0, 1}), (std::vector<ev>{{EV_REL, REL_WHEEL, 1}}));
	// Other buttons still arrive.
	EXPECT_EQ(report({0x01, 0, 0, 0}), (std::vector<ev>{{EV_KEY, 0x110, 1}}));
}

TEST_F(device_fixture, A4TechWheelHeldUntilTheVendorUsage)
{
	// Adds usage 0xb8 as a fifth byte, behind the wheel. The driver sees the wheel value before it
	// knows the direction.
	bytes d = mouse(rel_bytes(0x01, {0xb8}));
	ASSERT_EQ(bind("a4tech", 0x09da, 0x000a, d), 0);
	EXPECT_TRUE(input_test_bit(REL_HWHEEL, input()->rel_bits));
	// A last byte of 1 sends the held value 3 as horizontal; in the next report 0 sends 0xfe, or
	// -2, as vertical.
	EXPECT_EQ(report({0, 0, 0, 3, 1}), (std::vector<ev>{{EV_REL, REL_HWHEEL, 3}}));
	EXPECT_EQ(report({0, 0, 0, 0xfe, 0}), (std::vector<ev>{{EV_REL, REL_WHEEL, -2}}));
	// Button 7 is an ordinary button on this one.
	EXPECT_EQ(report({0x40, 0, 0, 0xfe, 0}), (std::vector<ev>{{EV_KEY, 0x116, 1}, {EV_REL, REL_WHEEL, -2}}));
}

TEST_F(device_fixture, CypressButtonFiveTurnsTheWheel)
{
	ASSERT_EQ(bind("cypress", 0x04b4, 0x0001, mouse()), 0);
	EXPECT_TRUE(input_test_bit(REL_HWHEEL, input()->rel_bits));
	EXPECT_FALSE(input_test_bit(0x114, input()->key_bits));
	// 0x10 is bit 4, button 5. While it is down the wheel value is sent as horizontal, and the
	// button itself gives no event.
	EXPECT_EQ(report({0x10, 0, 0, 1}), (std::vector<ev>{{EV_REL, REL_HWHEEL, 1}}));
	EXPECT_EQ(report({0x10, 0, 0, 0xff}), (std::vector<ev>{{EV_REL, REL_HWHEEL, -1}}));
	EXPECT_EQ(report({0x00, 0, 0, 1}), (std::vector<ev>{{EV_REL, REL_WHEEL, 1}}));
	// The quirk word keeps its other bits.
	EXPECT_EQ((unsigned long)hid_get_drvdata(hdev), 0x2ul);
	// The bar-code readers keep button 5 and the wheel as they are.
	ASSERT_EQ(bind("cypress", 0x04b4, 0xde61, mouse()), 0);
	EXPECT_EQ(report({0x10, 0, 0, 1}), (std::vector<ev>{{EV_KEY, 0x114, 1}, {EV_REL, REL_WHEEL, 1}}));
	EXPECT_FALSE(input_test_bit(REL_HWHEEL, input()->rel_bits));
}

TEST_F(device_fixture, EzkeyHorizontalWheelBecomesVertical)
{
	bytes d = application(0x02, cat({bits(0x0c, {0x230}), rel_bytes(0x0c, {0x231, 0x232})}));
	ASSERT_EQ(bind("ezkey", 0x0518, 0x0002, d), 0);
	EXPECT_TRUE(input_test_bit(REL_WHEEL, input()->rel_bits));
	EXPECT_TRUE(input_test_bit(REL_HWHEEL, input()->rel_bits));
	// The third byte, usage 0x232, is sent on with its sign turned: 1 becomes -1 and 0xfd, or -3,
	// becomes 3. The second byte, usage 0x231, keeps its sign, as the 2 in the last report shows.
	EXPECT_EQ(report({0, 0, 1}), (std::vector<ev>{{EV_REL, REL_WHEEL, -1}}));
	EXPECT_EQ(report({0, 0, 0xfd}), (std::vector<ev>{{EV_REL, REL_WHEEL, 3}}));
	EXPECT_EQ(report({1, 2, 0}), (std::vector<ev>{{EV_KEY, 272, 1}, {EV_REL, REL_WHEEL, 2}}));
}

TEST_F(device_fixture, GyrationSleepIsAlwaysAPressAndARelease)
{
	bytes d = application(0x80, bits(0x01, {0x82}));
	ASSERT_EQ(bind("gyration", 0x0c16, 0x0002, d), 0);
	// report() strips the final SYN_REPORT, so both syncs in this list come in addition to it.
	// They keep the press and the release in separate frames.
	std::vector<ev> full = {{EV_KEY, 142, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, 142, 0}, {EV_SYN, SYN_REPORT, 0}};
	EXPECT_EQ(report({0x01}), full);
	// A bit of 0 gives the same four events: the value in the report plays no part.
	EXPECT_EQ(report({0x00}), full);
}

TEST_F(device_fixture, MicrosoftOneUsageForF14ToF18)
{
	bytes d = application(0x06, cat({page(0xff00), usage(0xff05),
					 {0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}}));
	ASSERT_EQ(bind("microsoft", 0x045e, 0x00db, d), 0);
	for (unsigned k = 184; k <= 188; k++)
		EXPECT_TRUE(input_test_bit(k, input()->key_bits)) << k;
	EXPECT_FALSE(input_test_bit(183, input()->key_bits));
	EXPECT_TRUE(input_test_bit(EV_REP, input()->ev_bits));
	// The steps run in order and build on each other. Each key has a bit of its own, 0x01 for 184
	// up to 0x10 for 188; the value 0x03 matches none of them and releases the key last pressed,
	// as 0x00 does.
	struct {
		u8 value;
		ev want;
	} steps[] = {{0x04, {EV_KEY, 186, 1}}, {0x00, {EV_KEY, 186, 0}}, {0x10, {EV_KEY, 188, 1}},
		     {0x03, {EV_KEY, 188, 0}}, {0x01, {EV_KEY, 184, 1}}, {0x08, {EV_KEY, 187, 1}},
		     {0x00, {EV_KEY, 187, 0}}, {0x02, {EV_KEY, 185, 1}}};
	for (auto &st : steps)
		EXPECT_EQ(report({st.value}), std::vector<ev>{st.want}) << (int)st.value;
	// The last key is one for the whole system: a second keyboard's
	// release lets go of the key pressed on the first.
	ASSERT_EQ(bind("microsoft", 0x045e, 0x00f9, d), 0);
	g_sent.clear();
	(void)report({0x00});
	// Read from g_sent because key 185 was pressed on the earlier device: on this new one it is
	// already up, and input_event would drop the release.
	EXPECT_EQ(g_sent, (std::vector<ev>{{EV_KEY, 185, 0}, {EV_SYN, SYN_REPORT, 0}}));
	// Without the quirk the usage is the vendor's.
	ASSERT_EQ(bind("microsoft", 0x045e, 0x0713, d), 0);
	EXPECT_EQ(report({0x04}), std::vector<ev>{});
}

// ---- Probes ----

TEST_F(device_fixture, ConnectMasksAndDeviceQuirks)
{
	bytes kbd = application(0x06, bits(0x07, {0x04}));
	struct {
		const char *driver;
		u16 bus;
		u32 vendor, product;
		unsigned mask;
		bool noget;
	} rows[] = {
		{"microsoft", BUS_USB, 0x045e, 0x003b, 0x2f, false},
		{"microsoft", BUS_USB, 0x045e, 0x009d, 0x2d, true},
		{"microsoft", BUS_BLUETOOTH, 0x045e, 0x0701, 0x2d, false},
		{"belkin", BUS_USB, 0x050d, 0x3201, 0x3d, false},
		{"belkin", BUS_USB, 0x1020, 0x0006, 0x2d, false},
		{"petalynx", BUS_USB, 0x18b1, 0x0037, 0x2d, true},
		{"a4tech", BUS_USB, 0x09da, 0x0006, 0x2d, false},
		{"cypress", BUS_USB, 0x04b4, 0xde61, 0x2d, false},
		{"sony", BUS_USB, 0x054c, 0x0268, 0x3d, false},
		{"dragonrise", BUS_USB, 0x0079, 0x0006, 0x0d, false},
		{"smartjoyplus", BUS_USB, 0x0925, 0x0005, 0x0d, false},
		{"greenasia", BUS_USB, 0x0e8f, 0x0012, 0x0d, false},
		{"samsung", BUS_USB, 0x0419, 0x0001, 0x2d, false},
		{"cherry", BUS_USB, 0x046a, 0x0023, 0x2d, false},
	};
	for (auto &r : rows) {
		ASSERT_EQ(bind(r.driver, r.vendor, r.product, kbd, r.bus), 0) << r.driver;
		EXPECT_EQ(g_masks, std::vector<unsigned>{r.mask}) << r.driver << std::hex << " " << r.product;
		// A driver with a probe of its own must not parse the descriptor a second time.
		EXPECT_EQ(g_parses, 1) << r.driver;
		EXPECT_EQ(!!(hdev->quirks & HID_QUIRK_NO_GET_REPORT), r.noget) << r.driver;
	}
}

TEST_F(device_fixture, SamsungMaskFollowsTheDescriptorLength)
{
	bytes kbd = application(0x06, bits(0x07, {0x04}));
	struct {
		size_t size;
		unsigned mask;
	} rows[] = {{184, 0x3c}, {203, 0x2d}, {183, 0x2d}, {135, 0x2d}};
	// The keyboard descriptor is 28 bytes; pad_to() brings it to each length, since the length is
	// what the mask depends on.
	for (auto &r : rows) {
		ASSERT_EQ(bind("samsung", 0x0419, 0x0001, pad_to(kbd, r.size)), 0) << r.size;
		// Confirms that the padding was exact and that the descriptor kept its length.
		EXPECT_EQ(hdev->rdesc_size, r.size);
		EXPECT_EQ(g_masks, std::vector<unsigned>{r.mask}) << r.size;
		// Mask 0x3c: hiddev and hidraw only, no input device.
		EXPECT_EQ(g_inputs.empty(), r.mask == 0x3c) << r.size;
	}
}

TEST_F(device_fixture, SonyAsksForTheOperationalMode)
{
	bytes kbd = application(0x05, bits(0x09, {1, 2}));
	for (u32 product : {0x0268u, 0x024bu}) {
		ASSERT_EQ(bind("sony", 0x054c, product, kbd), 0) << std::hex << product;
		// ASSERT and not EXPECT, because the next line reads element 0.
		ASSERT_EQ(g_control.size(), 1u);
		const control_request &c = g_control[0];
		EXPECT_EQ(c.pipe, usb_rcvctrlpipe(&usb.udev, 0));
		// 0xa1 is a class request to an interface with data towards the host, and request 0x01 is
		// GET_REPORT.
		EXPECT_EQ(c.requesttype, 0xa1);
		EXPECT_EQ(c.request, 0x01);
		// The high byte 0x03 is the report type, feature; the low byte 0xf2 is the report id.
		EXPECT_EQ(c.value, 0x03f2);
		EXPECT_EQ(c.index, 2);
		EXPECT_EQ(c.size, 17);
		EXPECT_EQ(c.timeout, 5000);
		EXPECT_EQ(g_stops, 0);
	}
}

TEST_F(device_fixture, SonyRefusedModeUnbindsTheDevice)
{
	bytes kbd = application(0x05, bits(0x09, {1, 2}));
	// Makes the control request fail after the transport has started, so the probe has to undo the
	// start.
	next_control_result = -EPIPE;
	EXPECT_EQ(bind("sony", 0x054c, 0x0268, kbd), -EPIPE);
	next_control_result = 0;
	EXPECT_NE(host_log_take().find("sony 0003:0000:0000.0001: can't set operational mode"), std::string::npos);
	EXPECT_EQ(g_starts, 1);
	EXPECT_EQ(g_stops, 1);
	EXPECT_EQ(hdev->claimed, 0u);
	EXPECT_EQ(hid_get_drvdata(hdev), nullptr);
	// A device that does not sit on a USB interface cannot be asked.
	usb.intf.dev.type = nullptr;
	EXPECT_EQ(bind("sony", 0x054c, 0x0268, kbd), -ENODEV);
	// The parent's type is checked before anything is sent.
	EXPECT_TRUE(g_control.empty());
	// bind() reset the counter, so this one stop belongs to the second attempt.
	EXPECT_EQ(g_stops, 1);
}

// ---- The touch screen ----

// Pen and finger collections: in range, invert, X, Y, tip pressure,
// width, height, contact id, and the vendor end-of-contact usage.
bytes digitizer(u8 app, u8 id)
{
	// The fields after the report id are one byte with two flags and six padding bits, X and Y as
	// 16-bit values, four single bytes and the end byte: 11 bytes with the id, as touch() builds
	// them. Their order decides the order in which the driver sees the values, so the end must
	// stay last.
	bytes fields = cat({page(0x0d), usage(0x32), usage(0x3c), {0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02},
			    {0x75, 0x06, 0x95, 0x01, 0x81, 0x01},
			    page(0x01), usage(0x30), usage(0x31), {0x15, 0x00, 0x26, 0xff, 0x0f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02},
			    page(0x0d), usage(0x30), usage(0x48), usage(0x49), usage(0x51),
			    {0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02},
			    page(0xff00), usage(0x0002), {0x15, 0x00, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}});
	// The report id (0x85) keeps the pen and finger collections of one device apart.
	return cat({{0x05, 0x0d, 0x09, app, 0xa1, 0x01, 0x85, id}, fields, {0xc0}});
}
// One report: flags (bit 0 in range, bit 1 invert), x, y, pressure, w, h, id, end.
bytes touch(u8 rid, u8 flags, u16 x, u16 y, u8 p, u8 w, u8 h, u8 id, u8 end)
{
	// The low byte goes first: an x of 300 is sent as 0x2c, 0x01.
	return {rid, flags, (u8)x, (u8)(x >> 8), (u8)y, (u8)(y >> 8), p, w, h, id, end};
}

// The usage is copied, so the list stays readable after the device is freed. The test clears it
// before use.
std::vector<std::pair<hid_usage, s32>> g_hiddev;
void record_hiddev(hid_device *, hid_field *, hid_usage *u, s32 value) { g_hiddev.push_back({*u, value}); }

TEST_F(device_fixture, NtrigMapsContactsToMultiTouchAxes)
{
	ASSERT_EQ(bind("ntrig", 0x1b96, 0x0001, digitizer(0x02, 1)), 0);
	input_dev *in = input();
	for (unsigned a : {0u, 1u, 0x30u, 0x31u, 0x34u, 0x35u, 0x36u})
		EXPECT_TRUE(input_test_bit(a, in->abs_bits)) << a;
	// The maximum comes from the Logical Maximum 0x0fff in digitizer().
	EXPECT_EQ(in->abs_max[0], 0xfff);
	EXPECT_EQ(in->abs_max[1], 0xfff);
	EXPECT_EQ(in->abs_max[0x34], 1);
	// The contact identifier and the vendor usages get nothing.
	hid_report *r = list_first_entry(&hdev->report_sets[HID_INPUT_REPORT].report_list, hid_report, list);
	for (unsigned i = 0; i < r->field_count; i++)
		for (unsigned j = 0; j < r->fields[i]->usage_count; j++) {
			hid_usage *u = &r->fields[i]->usages[j];
			// hid_code is the page in the upper 16 bits and the usage in the lower: 0x000d0051 is
			// page 0x0d, usage 0x51.
			if (u->hid_code == 0x000d0051 || u->hid_code == 0xff000002) {
				EXPECT_EQ(u->type, 0) << std::hex << u->hid_code;
			}
		}
}

TEST_F(device_fixture, NtrigSendsAContactAtItsEnd)
{
	ASSERT_EQ(bind("ntrig", 0x1b96, 0x0001, digitizer(0x02, 1)), 0);
	// Pressure arrives first: without contact ids it is a single touch.
	hdev->claimed |= HID_CLAIMED_HIDDEV;
	hdev->hiddev_hid_event = record_hiddev;
	g_hiddev.clear();
	std::vector<ev> got = report(touch(1, 0x00, 100, 200, 0, 30, 10, 0, 1));
	// The contact is the tail of the list, from axis 0x35 on. A width of 30 exceeds a height of
	// 10, so axis 0x34 is 1 and the axes 0x30 and 0x31 get 30 and 10.
	std::vector<ev> want = {
		{EV_ABS, 0, 100}, {EV_ABS, 1, 200}, {EV_ABS, ABS_PRESSURE, 0}, {EV_ABS, 0, 100}, {EV_ABS, 1, 200},
		{EV_ABS, 0, 100}, {EV_ABS, 1, 200}, {EV_ABS, 0x35, 100}, {EV_ABS, 0x36, 200},
		{EV_ABS, 0x34, 1}, {EV_ABS, 0x30, 30}, {EV_ABS, 0x31, 10}, {EV_SYN, SYN_MT_REPORT, 0},
	};
	EXPECT_EQ(got, want);
	// X, Y, the three digitizer values, the id and the end go to hiddev;
	// in-range and invert take the default path (and hiddev from there).
	std::vector<u32> codes;
	for (auto &h : g_hiddev)
		codes.push_back(h.first.hid_code);
	EXPECT_EQ(codes, (std::vector<u32>{0x000d0032, 0x000d003c, 0x00010030, 0x00010031, 0x000d0030, 0x000d0048, 0x000d0049, 0x000d0051,
					   0xff000002}));
	// With a contact id: no single-touch X and Y, and w <= h swaps.
	got = report(touch(1, 0x00, 300, 400, 0, 5, 9, 3, 1));
	// The height 9 exceeds the width 5, so axis 0x34 is 0 and the larger value still goes to axis
	// 0x30.
	want = {{EV_ABS, 0, 300}, {EV_ABS, 1, 400}, {EV_ABS, ABS_PRESSURE, 0}, {EV_ABS, 0, 300}, {EV_ABS, 1, 400},
		{EV_ABS, 0x35, 300}, {EV_ABS, 0x36, 400}, {EV_ABS, 0x34, 0}, {EV_ABS, 0x30, 9}, {EV_ABS, 0x31, 5},
		{EV_SYN, SYN_MT_REPORT, 0}};
	EXPECT_EQ(got, want);
	// As wide as high: not turned.
	got = report(touch(1, 0x00, 300, 400, 0, 7, 7, 3, 1));
	std::vector<ev> square = {{EV_ABS, 0x34, 0}, {EV_ABS, 0x30, 7}, {EV_ABS, 0x31, 7}, {EV_SYN, SYN_MT_REPORT, 0}};
	// Looks for the four events as one unbroken run, whatever comes before them.
	EXPECT_NE(std::search(got.begin(), got.end(), square.begin(), square.end()), got.end());
	// An end of value 0 ends no contact.
	got = report(touch(1, 0x00, 300, 400, 0, 5, 9, 3, 0));
	// The position and size still arrive; just the closing sync of a contact must be absent.
	EXPECT_EQ(std::count(got.begin(), got.end(), ev{EV_SYN, SYN_MT_REPORT, 0}), 0);
}

TEST_F(device_fixture, NtrigPenAndFingerTogether)
{
	// Report 1 is the pen (application 0x000d0002), report 2 a finger
	// (0x000d0008: neither of the two low bits).
	ASSERT_EQ(bind("ntrig", 0x1b96, 0x0001, cat({digitizer(0x02, 1), digitizer(0x08, 2)})), 0);
	auto has = [](const std::vector<ev> &v, ev e) { return std::find(v.begin(), v.end(), e) != v.end(); };
	// Pen alone: pressure with X and Y, no tool flicker.
	g_sent.clear();
	std::vector<ev> got = report(touch(1, 0x01, 10, 20, 50, 0, 0, 0, 0));
	EXPECT_TRUE(has(got, {EV_ABS, ABS_PRESSURE, 50}));
	// Checked in g_sent, since input_event would have kept the release of an unpressed tool out of
	// g_events.
	EXPECT_FALSE(has(g_sent, {EV_KEY, 0x140, 0}));
	EXPECT_FALSE(has(g_sent, {EV_KEY, 0x14d, 1}));
	// A finger comes in range too: every pressure event re-sends the pen
	// tool, every height event the double tap.
	// (Its contact ends, so the next report starts without a contact id.)
	(void)report(touch(2, 0x01, 0, 0, 0, 0, 0, 0, 1));
	g_sent.clear();
	(void)report(touch(1, 0x01, 11, 21, 60, 0, 0, 0, 1));
	// The release directly before the press is the point of the check: it needs g_sent, as
	// filtering may drop one of the two.
	std::vector<ev> pen = {{EV_KEY, 0x140, 0}, {EV_KEY, 0x140, 1}, {EV_ABS, 0, 11}, {EV_ABS, 1, 21}, {EV_ABS, ABS_PRESSURE, 60}};
	EXPECT_NE(std::search(g_sent.begin(), g_sent.end(), pen.begin(), pen.end()), g_sent.end());
	std::vector<ev> tap = {{EV_KEY, 0x14d, 0}, {EV_KEY, 0x14d, 1}, {EV_ABS, 0, 11}, {EV_ABS, 1, 21}};
	EXPECT_NE(std::search(g_sent.begin(), g_sent.end(), tap.begin(), tap.end()), g_sent.end());
	// The eraser end: the rubber tool instead.
	g_sent.clear();
	(void)report(touch(1, 0x03, 12, 22, 70, 0, 0, 0, 1));
	// Flags 0x03 are in range and invert together; the invert bit selects 0x141 where the reports
	// above gave 0x140.
	std::vector<ev> rubber = {{EV_KEY, 0x141, 0}, {EV_KEY, 0x141, 1}, {EV_ABS, 0, 12}};
	EXPECT_NE(std::search(g_sent.begin(), g_sent.end(), rubber.begin(), rubber.end()), g_sent.end());
}

// ---- Apple keyboards ----

constexpr unsigned KEY_FN = 464;

unsigned *apple_fnmode()
{
	// The parameters lie in a linker section of their own, between these two symbols, and are
	// found by name.
	for (param_entry *p = __start___param; p < __stop___param; p++)
		if (!strcmp(p->name, "hid_apple.fnmode")) {
			EXPECT_EQ(p->perm, 0644);
			// Points at the driver's own variable, so a write takes effect with the next key event
			// and needs no setter.
			return (unsigned *)p->arg;
		}
	ADD_FAILURE() << "no hid_apple.fnmode";
	// Something harmless to write to, so that the recorded failure is not followed by a null
	// pointer access.
	static unsigned dummy;
	return &dummy;
}

// A keyboard with the vendor Fn usage, F1, F5, F12, Up, J, A, Grave and 102nd.
bytes apple_keyboard()
{
	// Eight keys fill exactly one byte, so the Fn usage is bit 0 of the second byte and a report
	// is {keys, fn}.
	return application(0x06, cat({bits(0x07, {0x3a, 0x3e, 0x45, 0x52, 0x0d, 0x04, 0x35, 0x64}),
				      bits(0x00ff, {0x0003})}));
}
// The bits follow the order of the usages in apple_keyboard(); the two lists have to change
// together.
enum apple_bit : u8 { F1 = 0x01, F5 = 0x02, F12 = 0x04, UP = 0x08, J = 0x10, A = 0x20, GRAVE = 0x40, K102 = 0x80 };
std::vector<ev> keys_of(const std::vector<ev> &v)
{
	std::vector<ev> out;
	for (auto &e : v)
		if (e.type == EV_KEY)
			out.push_back(e);
	return out;
}

// The Fn mode is a variable of the driver and outlives a device, so the fixture sets it to 1
// before and after every test.
struct apple_fixture : device_fixture {
	unsigned *fnmode = nullptr;
	void SetUp() override
	{
		// The drivers are registered first, then the parameter is looked up.
		device_fixture::SetUp();
		fnmode = apple_fnmode();
		*fnmode = 1;
	}
	// Virtual, so bind() reaches it as well: every binding puts the mode back to 1. A test that
	// needs another mode sets it after bind().
	void TearDown() override
	{
		device_fixture::TearDown();
		if (fnmode)
			*fnmode = 1;
	}
	// The keys come before Fn in a report: Fn goes down in one of its own.
	std::vector<ev> press(u8 k, bool fn)
	{
		std::vector<ev> out;
		// The first report lifts all keys and puts Fn down, so the key in the second report
		// already finds Fn held.
		if (fn)
			out = keys_of(report({0, 1}));
		// Passing false lets Fn go in the same report that carries k, and a k of 0 lifts every
		// key.
		std::vector<ev> more = keys_of(report({k, (u8)(fn ? 1 : 0)}));
		out.insert(out.end(), more.begin(), more.end());
		return out;
	}
};

TEST_F(apple_fixture, FnTranslationByMode)
{
	bytes d = apple_keyboard();
	ASSERT_EQ(bind("apple", 0x05ac, 0x021d, d), 0);
	EXPECT_TRUE(input_test_bit(KEY_FN, input()->key_bits));
	EXPECT_TRUE(input_test_bit(224, input()->key_bits));
	EXPECT_TRUE(input_test_bit(79, input()->key_bits));
	EXPECT_TRUE(input_test_bit(EV_REP, input()->ev_bits));
	// In mode 1 the plain F1 key sends 224 and Fn restores 59; mode 2 is the reverse; mode 0 sends
	// 59 either way.
	struct {
		unsigned mode;
		u8 key;
		bool fn;
		unsigned want;
	} rows[] = {
		{1, F1, false, 224}, {1, F1, true, 59},	 {1, UP, true, 104}, {1, UP, false, 103},
		{2, F1, false, 59},  {2, F1, true, 224}, {0, F1, false, 59}, {0, F1, true, 59},
	};
	for (auto &r : rows) {
		*fnmode = r.mode;
		std::vector<ev> want;
		if (r.fn)
			want.push_back({EV_KEY, KEY_FN, 1});
		want.push_back({EV_KEY, r.want, 1});
		EXPECT_EQ(press(r.key, r.fn), want) << r.mode << " " << (int)r.key << " " << r.fn;
		std::vector<ev> up = {{EV_KEY, r.want, 0}};
		// The key comes first in the report, so its release is seen before that of Fn.
		if (r.fn)
			up.push_back({EV_KEY, KEY_FN, 0});
		EXPECT_EQ(press(0, false), up) << r.mode << " " << (int)r.key;
	}
	// Pressed with Fn, released after Fn: both as the translated key.
	*fnmode = 1;
	EXPECT_EQ(press(0, true), (std::vector<ev>{{EV_KEY, KEY_FN, 1}}));
	EXPECT_EQ(press(UP, true), (std::vector<ev>{{EV_KEY, 104, 1}}));
	EXPECT_EQ(press(UP, false), (std::vector<ev>{{EV_KEY, KEY_FN, 0}}));
	// Up was pressed as 104 and must be released as 104, although without Fn it would now be 103.
	// Otherwise 104 would stay down for good.
	EXPECT_EQ(press(0, false), (std::vector<ev>{{EV_KEY, 104, 0}}));
}

TEST_F(apple_fixture, TablesByProductOverlayAndIsoSwap)
{
	bytes d = apple_keyboard();
	// The air keyboards: F5 never translated, F12 ejects.
	ASSERT_EQ(bind("apple", 0x05ac, 0x023f, d), 0);
	EXPECT_EQ(press(F5, false), (std::vector<ev>{{EV_KEY, 63, 1}}));
	// One report lifts F5 and presses F12, and the events follow the order of the bits.
	EXPECT_EQ(press(F12, false), (std::vector<ev>{{EV_KEY, 63, 0}, {EV_KEY, 161, 1}}));
	// An older laptop keyboard with the Num Lock LED on: the keypad overlay.
	ASSERT_EQ(bind("apple", 0x05ac, 0x020e, d), 0);
	EXPECT_EQ(press(F5, false), (std::vector<ev>{{EV_KEY, 115, 1}}));  // powerbook table: F5 VolumeUp
	(void)press(0, false);
	ASSERT_EQ(bind("apple", 0x05ac, 0x030a, d), 0);
	EXPECT_EQ(press(F5, false), (std::vector<ev>{{EV_KEY, 115, 1}}));
	ASSERT_EQ(bind("apple", 0x05ac, 0x021d, d), 0);
	EXPECT_EQ(press(F5, false), (std::vector<ev>{{EV_KEY, 229, 1}}));
	// The edges of the product ranges that choose the table.
	struct {
		u16 product;
		unsigned f5;
	} edges[] = {{0x021c, 115}, {0x021d, 229}, {0x0242, 63}, {0x0244, 63}};
	for (auto &e : edges) {
		ASSERT_EQ(bind("apple", 0x05ac, e.product, d), 0);
		EXPECT_EQ(press(F5, false), (std::vector<ev>{{EV_KEY, e.f5, 1}})) << std::hex << e.product;
		(void)press(0, false);
	}
	ASSERT_EQ(bind("apple", 0x05ac, 0x020e, d), 0);
	EXPECT_EQ(press(A, false), (std::vector<ev>{{EV_KEY, 30, 1}}));
	(void)press(0, false);
	// Set directly in the input device's state, which is where the driver looks for the Num Lock
	// LED.
	input_set_bit(LED_NUML, input()->led_state);
	EXPECT_EQ(press(J, false), (std::vector<ev>{{EV_KEY, 79, 1}}));
	// J goes up as keypad key 79. A goes down in the same report but gives no event, as the
	// overlay has no key for it.
	EXPECT_EQ(press(A, false), (std::vector<ev>{{EV_KEY, 79, 0}}));
	// Released after the LED went off: still the keypad key.
	EXPECT_EQ(press(J, false), (std::vector<ev>{{EV_KEY, 79, 1}}));
	input_clear_bit(LED_NUML, input()->led_state);
	// The key chosen at the press is used for the release, so the LED may change in between.
	EXPECT_EQ(press(0, false), (std::vector<ev>{{EV_KEY, 79, 0}}));
	// ISO keyboards swap Grave and 102nd, also without Fn translation.
	*fnmode = 0;
	ASSERT_EQ(bind("apple", 0x05ac, 0x021e, d), 0);
	EXPECT_EQ(press(GRAVE, false), (std::vector<ev>{{EV_KEY, 86, 1}}));
	// The two keys trade codes: Grave sends 86 and 102nd sends 41.
	EXPECT_EQ(press(K102, false), (std::vector<ev>{{EV_KEY, 86, 0}, {EV_KEY, 41, 1}}));
	ASSERT_EQ(bind("apple", 0x05ac, 0x021d, d), 0);
	EXPECT_EQ(press(GRAVE, false), (std::vector<ev>{{EV_KEY, 41, 1}}));
}

TEST_F(apple_fixture, MouseJisAndReceivers)
{
	// Buttons outside a mouse or pointer collection: Btn0, Btn1, Btn2.
	bytes m = application(0x08, cat({bits(0x09, {1, 2, 3}), rel_bytes(0x01, {0x30, 0x31, 0x32})}));
	ASSERT_EQ(bind("apple", 0x05ac, 0x0304, m), 0);
	EXPECT_TRUE(input_test_bit(REL_HWHEEL, input()->rel_bits));
	EXPECT_FALSE(input_test_bit(0x02, input()->rel_bits));
	// The value changes its sign on the way: 2 becomes -2.
	EXPECT_EQ(report({0, 0, 0, 2}), (std::vector<ev>{{EV_REL, REL_HWHEEL, -2}}));
	EXPECT_EQ(report({0x01, 0, 0, 0}), (std::vector<ev>{{EV_KEY, 0x100, 1}}));
	// Buttons 2 and 3 come out as 0x102 and 0x101, in swapped order.
	EXPECT_EQ(report({0x02, 0, 0, 0}), (std::vector<ev>{{EV_KEY, 0x100, 0}, {EV_KEY, 0x102, 1}}));
	EXPECT_EQ(report({0x04, 0, 0, 0}), (std::vector<ev>{{EV_KEY, 0x102, 0}, {EV_KEY, 0x101, 1}}));
	// The receivers: no input, hiddev forced.
	ASSERT_EQ(bind("apple", 0x05ac, 0x8241, m), 0);
	EXPECT_EQ(g_masks, std::vector<unsigned>{0x3c});
	// The mask has no input bit, so hid_connect never called hidinput_connect.
	EXPECT_TRUE(g_inputs.empty());
	// JIS repair at 53 and 59 from 60 bytes on.
	for (unsigned size : {60u, 59u}) {
		bytes in(size, 0);
		in[53] = 0x65;
		// With 59 bytes the last index is 58, so the second byte does not exist; the first alone
		// must not be changed.
		if (size > 59)
			in[59] = 0x65;
		(void)bind("apple", 0x05ac, 0x0219, in);
		bytes want = in;
		if (size >= 60)
			want[53] = want[59] = 0xe7;
		EXPECT_EQ(rdesc(), want) << size;
		// Compares two truth values: the message must appear at 60 bytes and must be absent at 59.
		EXPECT_EQ(host_log_take().find("apple 0003:0000:0000.0001: fixing up MacBook JIS keyboard report descriptor") !=
				  std::string::npos,
			  size >= 60);
	}
}

}  // namespace
