// The force-feedback HID drivers over simulated devices: each probe's
// set-up against a report descriptor of the kind the driver expects, and
// the output reports its play and autocenter callbacks queue.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
// Runs the force-feedback drivers against a fake transport and a fake input core, and compares the
// bytes they would send. make() builds a device around a descriptor and resets the recorders; a
// probe, or parse, connect and init called in turn, then attaches force feedback to the registered
// input device. Each submitted report is serialised into g_sent and each registered input device
// is kept in g_inputs. Timers never fire here, so the tests call the play functions themselves.
// The error globals let a test fail parsing or starting on demand.
#define __KERNEL__ 1
#include "host_support.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/slab.h"
#include "vorix/timer.h"

using bytes = std::vector<unsigned char>;

namespace {
// Each entry is a snapshot taken at submission, so later changes to the report's fields do not
// alter it.
std::vector<bytes> g_sent;
std::vector<input_dev *> g_inputs;
// Borrowed pointer to the fixture's desc; make() must set it before fake_parse runs.
const bytes *g_desc;
}  // namespace

extern "C" {
void *vzalloc(unsigned long size) { return calloc(1, size); }
input_dev *input_allocate_device(void)
{
	auto *dev = (input_dev *)calloc(1, sizeof(input_dev));
	spin_lock_init(&dev->event_lock);
	return dev;
}
void input_free_device(input_dev *dev) { free(dev); }
int input_register_device(input_dev *dev)
{
	g_inputs.push_back(dev);
	return 0;
}
void input_unregister_device(input_dev *dev)
{
	// Force-feedback state hangs off the device, so it has to be destroyed before the device is
	// freed.
	input_ff_destroy(dev);
	free(dev);
}
void input_event(input_dev *, unsigned, unsigned, int) {}
void hidraw_report_event(hid_device *, u8 *, int) {}
void hid_debug_event(hid_device *, const char *) {}
void hid_dump_input(hid_device *, hid_usage *, s32) {}
bool input_compat_task(void) { return false; }
// The timer fakes store the expiry time and nothing else, so no effect is ever played from a
// timer.
void init_timer_key(timer_list *timer, const char *, void *) { timer->expires = 0; }
int mod_timer(timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	return 0;
}
int del_timer(timer_list *) { return 0; }
int del_timer_sync(timer_list *) { return 0; }
const char *dev_driver_string(const device *) { return "drv"; }
const char *dev_name(const device *) { return "0003:0000:0000.0001"; }
int __hid_register_driver(hid_driver *, module *, const char *) { return 0; }
void usbhid_submit_report(hid_device *, hid_report *report, unsigned char dir)
{
	EXPECT_EQ(dir, USB_DIR_OUT);
	// A numbered report needs one extra byte for its id, which comes first. Report 3 with four
	// one-byte values gives five bytes, while an unnumbered report with seven gives seven.
	bytes b(hid_report_len(report) + (report->id ? 1 : 0));
	hid_output_report(report, b.data());
	g_sent.push_back(b);
}
// Input is the one consumer simulated, so when hidinput_connect finds nothing to use, the whole
// connect fails with -ENODEV. The claim is marked only after success.
int hid_connect(hid_device *hdev, unsigned mask)
{
	EXPECT_EQ(mask, 0x0du);
	if (hidinput_connect(hdev, 0))
		return -ENODEV;
	hdev->claimed |= HID_CLAIMED_INPUT;
	return 0;
}
// These prototypes are written out by hand and have C linkage, so the linker will not notice if a
// driver's signature changes; keep them in step.
int pl_probe(hid_device *hdev, const hid_device_id *id);
int tm_probe(hid_device *hdev, const hid_device_id *id);
int zp_probe(hid_device *hdev, const hid_device_id *id);
int hid_lgff_play(input_dev *dev, void *data, ff_effect *effect);
void hid_lgff_set_autocenter(input_dev *dev, u16 magnitude);
int tmff_play(input_dev *dev, void *data, ff_effect *effect);
int hid_plff_play(input_dev *dev, void *data, ff_effect *effect);
int zpff_play(input_dev *dev, void *data, ff_effect *effect);
}

namespace {

// make() zeroes all of these, so an injected error must be set after it.
int g_parses, g_starts, g_stops, g_parse_error, g_start_error;
int fake_parse(hid_device *hdev)
{
	// Failed attempts are counted too, because the count goes up before the error check.
	g_parses++;
	if (g_parse_error)
		return g_parse_error;
	return hid_parse_report(hdev, g_desc->data(), (unsigned)g_desc->size());
}
int fake_start(hid_device *)
{
	g_starts++;
	return g_start_error;
}
void fake_stop(hid_device *) { g_stops++; }
const hid_transport fake_transport = {.start = fake_start, .stop = fake_stop, .parse = fake_parse};

// A joystick with X and Y in, and the given output items.
bytes joystick(const bytes &inputs, const bytes &outputs)
{
	bytes d = {0x05, 0x01, 0x09, 0x04, 0xa1, 0x01};
	// The fragments are parsed in order within one collection, and global item state such as sizes
	// and ranges carries over from inputs to outputs unless an output fragment sets its own.
	d.insert(d.end(), inputs.begin(), inputs.end());
	d.insert(d.end(), outputs.begin(), outputs.end());
	d.push_back(0xc0);
	return d;
}
const bytes kXY = {0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02};
// One vendor-page output field of n bytes.
bytes vendor_out(unsigned char n, unsigned char usage = 1)
{
	// With no report id in the descriptor, n one-byte values make a sent report of exactly n
	// bytes.
	return {0x06, 0x00, 0xff, 0x09, usage, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, n, 0x91, 0x02};
}

struct ff_driver_fixture : ::testing::Test {
	hid_device *hdev = nullptr;
	hid_driver drv{};
	bytes desc;
	// Replaces hdev without freeing the old device, so a test that needs a second one calls
	// TearDown() first.
	void make(u32 vendor, u32 product, bytes d)
	{
		desc = std::move(d);
		// Points at the member, not the parameter, which is gone once make() returns.
		g_desc = &desc;
		hdev = (hid_device *)calloc(1, sizeof(hid_device));
		hdev->collection = (hid_collection *)calloc(16, sizeof(hid_collection));
		hdev->collection_capacity = 16;
		for (auto &set : hdev->report_sets)
			INIT_LIST_HEAD(&set.report_list);
		INIT_LIST_HEAD(&hdev->input_list);
		hdev->bus = BUS_USB;
		hdev->vendor = vendor;
		hdev->product = product;
		hdev->transport = &fake_transport;
		drv.name = "test";
		hdev->driver = &drv;
		g_sent.clear();
		// Pointers left from an earlier device were freed at its teardown, so they must not stay
		// reachable through input().
		g_inputs.clear();
		g_parses = g_starts = g_stops = g_parse_error = g_start_error = 0;
		(void)host_log_take();
	}
	// Also called in the middle of tests. It leaves hdev dangling, so the caller must follow it
	// with make() or set hdev to null, or the framework's own call at the end would free the
	// device twice.
	void TearDown() override
	{
		if (!hdev)
			return;
		hidinput_disconnect(hdev);
		hid_free_reports(hdev);
		kfree(hdev->rdesc);
		free(hdev->collection);
		free(hdev);
	}
	// at() throws when no input device was registered, so the test fails instead of reading past
	// the end.
	input_dev *input() { return g_inputs.at(0); }
};

ff_effect rumble(unsigned strong, unsigned weak)
{
	ff_effect e;
	memset(&e, 0, sizeof(e));
	e.type = FF_RUMBLE;
	e.u.rumble.strong_magnitude = (unsigned short)strong;
	e.u.rumble.weak_magnitude = (unsigned short)weak;
	return e;
}

// The effect type is FF_CONSTANT, yet both axes travel in the ramp member: x in start_level and y
// in end_level. The play functions are given constant forces in this form.
ff_effect combined_constant(int x, int y)
{
	ff_effect e;
	memset(&e, 0, sizeof(e));
	e.type = FF_CONSTANT;
	e.u.ramp.start_level = (short)x;
	e.u.ramp.end_level = (short)y;
	return e;
}

TEST_F(ff_driver_fixture, LogitechWheelConstantRumbleAndAutocenter)
{
	make(0x046d, 0xc294, joystick(kXY, vendor_out(7)));
	ASSERT_EQ(fake_parse(hdev), 0);
	// lgff_init needs both the parsed output report and a registered input device, so it comes
	// after parse and connect.
	ASSERT_EQ(hid_connect(hdev, 0x0d), 0);
	ASSERT_EQ(lgff_init(hdev), 0);
	input_dev *dev = input();
	EXPECT_TRUE(input_test_bit(FF_CONSTANT, dev->ff_bits));
	EXPECT_TRUE(input_test_bit(FF_AUTOCENTER, dev->ff_bits));
	EXPECT_FALSE(input_test_bit(FF_RUMBLE, dev->ff_bits));
	ASSERT_NE(dev->ff->set_autocenter, nullptr);
	// The expected bytes keep the top four bits of the magnitude: 0xffff gives 0x0f, 0x8000 gives
	// 0x08, and 0x0fff is too small to register.
	struct {
		unsigned magnitude;
		bytes want;
	} centers[] = {
		{0xffff, {0xfe, 0x0d, 0x0f, 0x0f, 0x80, 0x00, 0x00}},
		{0x0fff, {0xfe, 0x0d, 0x00, 0x00, 0x80, 0x00, 0x00}},
		{0x8000, {0xfe, 0x0d, 0x08, 0x08, 0x80, 0x00, 0x00}},
	};
	for (auto &c : centers) {
		g_sent.clear();
		input_ff_event(dev, EV_FF, FF_AUTOCENTER, (int)c.magnitude);
		ASSERT_EQ(g_sent.size(), 1u);
		EXPECT_EQ(g_sent[0], c.want) << c.magnitude;
	}
	// Constant levels are shifted by 127 and held at zero: -128 gives -1 and so 0x00, 127 gives
	// 254 or 0xfe, and 0 gives 0x7f. For rumble, weak is byte 2 and strong byte 3, scaled to 8
	// bits and rounded down: 0x8000 * 0xff / 0xffff is 127.5, sent as 0x7f.
	struct {
		ff_effect e;
		bytes head;
	} plays[] = {
		{combined_constant(-128, 127), {0x51, 0x08, 0x00, 0xfe}},
		{combined_constant(0, -0x7f), {0x51, 0x08, 0x7f, 0x00}},
		{rumble(0xffff, 0xffff), {0x42, 0x00, 0xff, 0xff}},
		{rumble(0x8000, 0x0000), {0x42, 0x00, 0x00, 0x7f}},
	};
	for (auto &p : plays) {
		g_sent.clear();
		EXPECT_EQ(hid_lgff_play(dev, nullptr, &p.e), 0);
		ASSERT_EQ(g_sent.size(), 1u);
		// Just the first four of the seven bytes are compared; the rest are not checked for play.
		EXPECT_EQ(bytes(g_sent[0].begin(), g_sent[0].begin() + 4), p.head);
	}
}

TEST_F(ff_driver_fixture, LogitechCapabilitiesByProduct)
{
	struct {
		u32 product;
		unsigned bit;
		bool autocenter;
	} rows[] = {{0xc211, FF_RUMBLE, false}, {0xc283, FF_CONSTANT, false}, {0xca03, FF_CONSTANT, true},
		    {0xc999, FF_CONSTANT, false}};
	for (auto &r : rows) {
		// The descriptor is the same for each row, so any difference in capabilities comes from
		// the product id.
		make(0x046d, r.product, joystick(kXY, vendor_out(7)));
		ASSERT_EQ(fake_parse(hdev), 0);
		ASSERT_EQ(hid_connect(hdev, 0x0d), 0);
		ASSERT_EQ(lgff_init(hdev), 0);
		EXPECT_TRUE(input_test_bit(r.bit, input()->ff_bits)) << std::hex << r.product;
		EXPECT_EQ(input_test_bit(FF_AUTOCENTER, input()->ff_bits), r.autocenter) << std::hex << r.product;
		TearDown();
		hdev = nullptr;
	}
	make(0x046d, 0xc294, joystick(kXY, {}));
	ASSERT_EQ(fake_parse(hdev), 0);
	ASSERT_EQ(hid_connect(hdev, 0x0d), 0);
	EXPECT_EQ(lgff_init(hdev), -1);
	EXPECT_NE(host_log_take().find("drivers/hid/hid-lgff: No output report found"), std::string::npos);
}

TEST_F(ff_driver_fixture, ThrustMasterScalesIntoTheFieldsRange)
{
	// A field of the force usage with range -127..127 and two values.
	bytes ff_out = {0x05, 0x01, 0x09, 0xbb, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x91, 0x02};
	make(0x044f, 0xb654, joystick(kXY, ff_out));
	// The id table entry carries this list's address as an integer, and -1 ends the list. Static
	// storage keeps the address valid after the test body.
	static const short constant[] = {FF_CONSTANT, -1};
	hid_device_id id = {BUS_USB, 0x044f, 0xb654, (unsigned long)constant};
	ASSERT_EQ(tm_probe(hdev, &id), 0);
	input_dev *dev = input();
	ASSERT_NE(dev->ff, nullptr);
	EXPECT_TRUE(input_test_bit(FF_CONSTANT, dev->ff_bits));
	// The constant results fit (x + 128) * 254 / 255 - 127, so 0 lands on 0 and -128 on -127, or
	// 0x81. Rumble is unsigned and spans the whole range, so a motor at zero gets the field's
	// minimum, 0x81, not its middle.
	struct {
		ff_effect e;
		bytes want;
	} plays[] = {
		{combined_constant(127, -128), {0x7f, 0x81}},
		{combined_constant(0, 0), {0x00, 0x00}},
		{rumble(0xffff, 0), {0x81, 0x7f}},	/* [0] weak, [1] strong */
	};
	for (auto &p : plays) {
		g_sent.clear();
		// The first pointer stored in ff->private_ is passed as the driver's own data. The other
		// tests that fetch a state do the same, and all depend on that layout.
		EXPECT_EQ(tmff_play(dev, dev->ff->private_ ? ((void **)dev->ff->private_)[0] : nullptr, &p.e), 0);
		ASSERT_EQ(g_sent.size(), 1u);
		EXPECT_EQ(g_sent[0], p.want);
	}
}

TEST_F(ff_driver_fixture, ThrustMasterSkipsAFieldWithOneValue)
{
	bytes ff_out = {0x05, 0x01, 0x09, 0xbb, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02};
	make(0x044f, 0xb300, joystick(kXY, ff_out));
	static const short rumble_only[] = {FF_RUMBLE, -1};
	hid_device_id id = {BUS_USB, 0x044f, 0xb300, (unsigned long)rumble_only};
	// The probe still succeeds, leaving the device usable as plain input without force feedback.
	ASSERT_EQ(tm_probe(hdev, &id), 0);
	EXPECT_EQ(input()->ff, nullptr);
	std::string log = host_log_take();
	EXPECT_NE(log.find("ignoring FF field with report_count < 2"), std::string::npos);
	EXPECT_NE(log.find("can't find FF field in output reports"), std::string::npos);
}

TEST_F(ff_driver_fixture, PantherLordPairsInputsWithOutputReports)
{
	// Two input reports (ids 1 and 2), one input device each, one output report.
	bytes d = {0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0x85, 0x01};
	d.insert(d.end(), kXY.begin(), kXY.end());
	bytes second = {0x85, 0x02, 0x09, 0x32, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
			0x85, 0x03};
	d.insert(d.end(), second.begin(), second.end());
	bytes out = vendor_out(4);
	d.insert(d.end(), out.begin(), out.end());
	d.push_back(0xc0);
	make(0x0810, 0x0001, d);
	hid_device_id id = {BUS_USB, 0x0810, 0x0001, 1};
	ASSERT_EQ(pl_probe(hdev, &id), 0);
	EXPECT_TRUE(hdev->quirks & HID_QUIRK_INPUT_PER_REPORT);
	ASSERT_GE(g_inputs.size(), 2u);
	// The single output report goes to the first input device; the second finds none left, gets no
	// force feedback and causes the log message.
	ASSERT_NE(g_inputs[0]->ff, nullptr);
	EXPECT_EQ(g_inputs[1]->ff, nullptr);
	EXPECT_NE(host_log_take().find("required output report is missing"), std::string::npos);
	// Motors off at set-up.
	ASSERT_EQ(g_sent.size(), 1u);
	EXPECT_EQ(g_sent[0], (bytes{0x03, 0x00, 0x00, 0x00, 0x00}));
	g_sent.clear();
	ff_effect e = rumble(0xffff, 0x8000);
	void *state = ((void **)g_inputs[0]->ff->private_)[0];
	EXPECT_EQ(hid_plff_play(g_inputs[0], state, &e), 0);
	ASSERT_EQ(g_sent.size(), 1u);
	// Strong comes before weak, each scaled to 0x7f at most: 0x8000 * 0x7f / 0xffff is 63.5, sent
	// as 0x3f.
	EXPECT_EQ(g_sent[0], (bytes{0x03, 0x00, 0x00, 0x7f, 0x3f}));
}

TEST_F(ff_driver_fixture, ZeroplusFieldsTwoAndThree)
{
	bytes outs;
	// Four separate one-value fields in one report, unlike the other drivers' single field with
	// several values.
	for (unsigned char u = 1; u <= 4; u++) {
		bytes f = vendor_out(1, u);
		outs.insert(outs.end(), f.begin(), f.end());
	}
	make(0x0c12, 0x0005, joystick(kXY, outs));
	hid_device_id id = {BUS_USB, 0x0c12, 0x0005, 0};
	ASSERT_EQ(zp_probe(hdev, &id), 0);
	ASSERT_NE(input()->ff, nullptr);
	ASSERT_EQ(g_sent.size(), 1u);
	EXPECT_EQ(g_sent[0], (bytes{0x00, 0x02, 0x00, 0x00}));
	g_sent.clear();
	ff_effect e = rumble(0xffff, 0x4000);
	void *state = ((void **)input()->ff->private_)[0];
	EXPECT_EQ(zpff_play(input(), state, &e), 0);
	ASSERT_EQ(g_sent.size(), 1u);
	// The 0x02 from set-up stays in the second field. The motors use zero-based fields 2 and 3,
	// and 0x4000 * 0x7f / 0xffff is 31.7, sent as 0x1f.
	EXPECT_EQ(g_sent[0], (bytes{0x00, 0x02, 0x7f, 0x1f}));

	// Fewer than four fields: no force feedback, the pad still bound.
	TearDown();
	make(0x0c12, 0x0005, joystick(kXY, vendor_out(1)));
	EXPECT_EQ(zp_probe(hdev, &id), 0);
	EXPECT_EQ(input()->ff, nullptr);
	EXPECT_NE(host_log_take().find("not enough fields in report"), std::string::npos);
}

TEST_F(ff_driver_fixture, ProbeParsesOnceAndStopsAfterAFailedConnect)
{
	make(0x0c12, 0x0005, joystick(kXY, {}));
	ASSERT_EQ(hid_parse_once(hdev), 0);
	// The parsed flag makes this second call return 0 without reaching the transport, so g_parses
	// stays at 1.
	ASSERT_EQ(hid_parse_once(hdev), 0);
	EXPECT_EQ(g_parses, 1);
	EXPECT_TRUE(hdev->status & HID_STAT_PARSED);
	ASSERT_EQ(hid_start_with_mask(hdev, 0x0d), 0);
	EXPECT_EQ(g_starts, 1);
	EXPECT_EQ(g_stops, 0);
	TearDown();

	// A parse failure is returned and the device stays unparsed.
	make(0x0c12, 0x0005, joystick(kXY, {}));
	g_parse_error = -EINVAL;
	EXPECT_EQ(hid_parse_once(hdev), -EINVAL);
	EXPECT_FALSE(hdev->status & HID_STAT_PARSED);
	hid_device_id id = {BUS_USB, 0x0c12, 0x0005, 0};
	// The earlier failure left the flag clear, so the probe parses again, meets the same error and
	// returns before starting the transport.
	EXPECT_EQ(zp_probe(hdev, &id), -EINVAL);
	EXPECT_NE(host_log_take().find("drv 0003:0000:0000.0001: parse failed"), std::string::npos);
	EXPECT_EQ(g_starts, 0);
	g_parse_error = 0;

	// The transport refuses to start: no connect, nothing to stop.
	g_start_error = -EIO;
	EXPECT_EQ(zp_probe(hdev, &id), -EIO);
	EXPECT_EQ(g_stops, 0);
	EXPECT_TRUE(g_inputs.empty());
	EXPECT_NE(host_log_take().find("drv 0003:0000:0000.0001: hw start failed"), std::string::npos);
	TearDown();

	// Started, but no consumer takes the device: the transport is stopped.
	bytes none = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0xc0};
	make(0x0c12, 0x0005, none);
	// fake_start succeeds, then the connect returns -ENODEV. That error has to come back
	// unchanged, with one stop to match the one start.
	EXPECT_EQ(hid_start_with_mask(hdev, 0x0d), -ENODEV);
	EXPECT_EQ(g_starts, 1);
	EXPECT_EQ(g_stops, 1);
}

}  // namespace
