// The HID report-descriptor parser over real descriptors (boot keyboard,
// mouse, tablet, joystick with push/pop and a hat) and malformed ones;
// report processing into usage events; the input mapping tables and the
// translation of usage events into input events.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <tuple>
#include <vector>
#define __KERNEL__ 1
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/slab.h"

namespace {
using bytes = std::vector<unsigned char>;
struct ev {
	unsigned type, code;
	int value;
	bool operator==(const ev &o) const { return type == o.type && code == o.code && value == o.value; }
};
// Filled in call order by input_event below, so a test can compare a whole frame. SetUp and send()
// empty it; tests that call hid_input_report directly and look at events clear it themselves.
std::vector<ev> g_events;
std::vector<bytes> g_raw;
int g_registered;
}  // namespace

extern "C" {
void *vzalloc(unsigned long size) { return calloc(1, size); }
input_dev *input_allocate_device(void) { return (input_dev *)calloc(1, sizeof(input_dev)); }
void input_free_device(input_dev *dev) { free(dev); }
int input_register_device(input_dev *) { g_registered++; return 0; }
void input_unregister_device(input_dev *dev) { free(dev); }
void input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	// The input core is replaced here, so key_state is kept up by hand for code that asks which
	// keys are down. Any nonzero value counts as down: the two-bit button that goes from 1 to 2
	// stays set, and 0 clears it.
	if (type == EV_KEY) {
		if (value)
			input_set_bit(code, dev->key_state);
		else
			input_clear_bit(code, dev->key_state);
	}
	g_events.push_back({type, code, value});
}
// The bytes are copied because the buffer belongs to the caller; in send() it is a by-value vector
// that is gone when the call returns.
void hidraw_report_event(hid_device *, u8 *data, int len) { g_raw.emplace_back(data, data + len); }
// The debug stream is tested in hid_debug_test.
void hid_debug_event(hid_device *, const char *) {}
void hid_dump_input(hid_device *, hid_usage *, s32) {}
}

namespace {

// QEMU's boot keyboard, mouse and tablet descriptors, as the devices send them.
const bytes kKeyboard = {
	0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
	0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
	0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
	0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0};
// Three 1-bit buttons, 5 constant bits and three 8-bit relative axes make 3 + 5 + 24 = 32 bits.
// The constant bits count towards the size but make no field, which leaves two.
const bytes kMouse = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0};
const bytes kTablet = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x35, 0x00, 0x46, 0xff, 0x7f,
	0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35, 0x00,
	0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0};
// A gamepad: report id 1, X/Y 0..255 inside a Push/Pop, a hat 0..7 with a
// null state, four buttons.
const bytes kJoystick = {
	0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x85, 0x01, 0xa4, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26,
	0xff, 0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xb4, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x75,
	0x04, 0x95, 0x01, 0x81, 0x42, 0x05, 0x09, 0x19, 0x01, 0x29, 0x04, 0x15, 0x00, 0x25, 0x01, 0x75,
	0x01, 0x95, 0x04, 0x81, 0x02, 0xc0};

// A device built by hand, without a bus or probing. The usual order is parse(), connect(), send(),
// because connect() maps the fields that parse() made. A test that needs a second device calls
// TearDown() and SetUp() in between, after which reports, fields and input devices fetched earlier
// are dangling.
struct hid_fixture : ::testing::Test {
	hid_device *hdev = nullptr;
	// Belongs to the fixture, of which gtest makes a new one for each test, so a raw_event hook
	// does not reach the next test. SetUp sets the name alone and would leave a hook in place.
	hid_driver drv{};

	// Tables of cases set up afresh per row: a device still there goes first.
	void SetUp() override
	{
		if (hdev)
			TearDown();
		hdev = (hid_device *)calloc(1, sizeof(hid_device));
		hdev->collection = (hid_collection *)calloc(16, sizeof(hid_collection));
		hdev->collection_capacity = 16;
		// A zeroed list head is not an empty list; its links have to point at itself before a
		// report can be added or the list walked.
		for (auto &set : hdev->report_sets)
			INIT_LIST_HEAD(&set.report_list);
		INIT_LIST_HEAD(&hdev->input_list);
		hdev->bus = BUS_USB;
		drv.name = "test";
		g_events.clear();
		g_raw.clear();
		g_registered = 0;
		(void)host_log_take();
	}
	void TearDown() override
	{
		if (!hdev)
			return;
		// Disconnecting comes before the reports are freed, since the input side refers to their
		// fields. connect() sets this flag; a test that calls hidinput_connect itself has to
		// disconnect itself too.
		if (hdev->claimed & HID_CLAIMED_INPUT)
			hidinput_disconnect(hdev);
		hid_free_reports(hdev);
		kfree(hdev->rdesc);
		free(hdev->collection);
		free(hdev);
		hdev = nullptr;
	}
	// The descriptor is passed by value and dies on return, so the bytes found later in
	// hdev->rdesc have to be the parser's own copy.
	int parse(bytes d) { return hid_parse_report(hdev, d.data(), (unsigned)d.size()); }
	// Null if the descriptor declares no report of that type and id. Id 0 stands for the report of
	// a descriptor that uses no Report ID items.
	hid_report *report(int type, unsigned id = 0) { return hdev->report_sets[type].by_id[id]; }
	void connect()
	{
		// hid_input_report answers -ENODEV while no driver is set, so this has to precede any
		// send(). If the connect below fails, the assertion returns from this helper before the
		// claimed flag is set, and TearDown skips the disconnect.
		hdev->driver = &drv;
		ASSERT_EQ(hidinput_connect(hdev, 0), 0);
		hdev->claimed |= HID_CLAIMED_INPUT;
	}
	// Takes the first entry without looking for an empty list, so it is valid only after a
	// connect() that succeeded.
	input_dev *input() { return list_first_entry(&hdev->input_list, hid_input, list)->input; }
	void send(bytes r)
	{
		g_events.clear();
		ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, r.data(), (int)r.size(), 1), 0);
	}
	bool got(unsigned type, unsigned code, int value)
	{
		// Finds a matching event anywhere in the frame; order, count and extra events go
		// unchecked.
		for (auto &e : g_events)
			if (e == ev{type, code, value})
				return true;
		return false;
	}
};

TEST_F(hid_fixture, real_descriptors_parse_into_reports_and_fields)
{
	// in_bits and out_bits include constant padding while fields leaves it out. The keyboard's
	// input is 8 modifier bits, a constant byte and six 8-bit slots, 64 bits in two fields; its
	// output is 5 LED bits plus 3 of padding.
	struct expect {
		const bytes *desc;
		unsigned in_bits, out_bits, fields, collections, apps;
		u32 app;
	};
	const expect table[] = {
		{&kKeyboard, 64, 8, 2, 1, 1, HID_GD_KEYBOARD},
		{&kMouse, 32, 0, 2, 2, 1, HID_GD_MOUSE},
		{&kTablet, 48, 0, 3, 2, 1, HID_GD_MOUSE},
	};
	for (const auto &t : table) {
		SetUp();
		ASSERT_EQ(parse(*t.desc), 0);
		hid_report *in = report(HID_INPUT_REPORT);
		ASSERT_NE(in, nullptr);
		EXPECT_EQ(in->size_bits, t.in_bits);
		EXPECT_EQ(in->field_count, t.fields);
		EXPECT_EQ(hdev->collection_count, t.collections);
		EXPECT_EQ(hdev->application_count, t.apps);
		EXPECT_EQ(hdev->collection[0].usage, t.app);
		EXPECT_EQ(in->fields[0]->application, t.app);
		hid_report *out = report(HID_OUTPUT_REPORT);
		EXPECT_EQ(out ? out->size_bits : 0u, t.out_bits);
		EXPECT_EQ(hdev->rdesc_size, t.desc->size());
		EXPECT_EQ(memcmp(hdev->rdesc, t.desc->data(), t.desc->size()), 0);
		TearDown();
	}
	SetUp();
}

TEST_F(hid_fixture, keyboard_fields_have_the_usages_and_offsets_of_the_descriptor)
{
	ASSERT_EQ(parse(kKeyboard), 0);
	hid_report *in = report(HID_INPUT_REPORT);
	hid_field *mods = in->fields[0], *keys = in->fields[1];
	EXPECT_EQ(mods->usage_count, 8u);
	EXPECT_EQ(mods->usages[0].hid_code, 0x000700e0u);
	EXPECT_EQ(mods->usages[7].hid_code, 0x000700e7u);
	EXPECT_EQ(mods->flags, 2u);
	EXPECT_EQ(keys->report_offset, 16u);  // after the constant byte
	EXPECT_EQ(keys->report_count, 6u);
	// For an array field the usages are the values a slot may name, here 0 to 255, and so they
	// outnumber the six slots in report_count.
	EXPECT_EQ(keys->usage_count, 256u);
	EXPECT_EQ(keys->logical_maximum, 255);  // 0xff after minimum 0 reads unsigned
	hid_report *out = report(HID_OUTPUT_REPORT);
	EXPECT_EQ(out->field_count, 1u);  // the 3-bit padding makes no field
	EXPECT_EQ(out->fields[0]->usages[0].hid_code, 0x00080001u);
}

TEST_F(hid_fixture, push_pop_and_report_ids_restore_the_global_state)
{
	ASSERT_EQ(parse(kJoystick), 0);
	EXPECT_TRUE(hdev->report_sets[HID_INPUT_REPORT].numbered);
	EXPECT_EQ(report(HID_INPUT_REPORT, 0), nullptr);
	hid_report *r = report(HID_INPUT_REPORT, 1);
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(r->field_count, 3u);
	// After Pop the hat uses its own range and size, not the axes'.
	EXPECT_EQ(r->fields[1]->logical_maximum, 7);
	EXPECT_EQ(r->fields[1]->report_size, 4u);
	// Two 8-bit axes come first. Offsets and size_bits leave out the id byte: 16 + 4 hat bits + 4
	// button bits = 24, sent as four bytes with the id.
	EXPECT_EQ(r->fields[1]->report_offset, 16u);
	EXPECT_EQ(r->size_bits, 24u);
}

TEST_F(hid_fixture, malformed_descriptors_are_refused)
{
	struct bad {
		const char *what;
		bytes desc;
		int result;
	};
	// The low two bits of a short item's first byte give its data length, 3 meaning four bytes,
	// and data is little-endian: 0x96, 0x01, 0x30 is a count of 0x3001 = 12289, one past the
	// limit. The usage range 0..0x3000 likewise holds 12289 usages. A logical maximum is read
	// signed after a negative minimum, so 0xff, 0xfe means -1, -2 and is reversed, while 0x00,
	// 0xfe means 0..254.
	const bad table[] = {
		{"empty", {}, -EINVAL},
		{"item cut short", {0x05, 0x01, 0x26, 0xff}, -EINVAL},
		{"long item", {0xfe, 0x02, 0x10, 0x00, 0x00}, -EINVAL},
		{"open collection at end", {0x09, 0x02, 0xa1, 0x01}, -EINVAL},
		{"end collection without open", {0xc0}, -EINVAL},
		{"fifth nested collection",
		 {0xa1, 0x01, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0},
		 -EINVAL},
		{"fifth push", {0xa4, 0xa4, 0xa4, 0xa4, 0xa4}, -EINVAL},
		{"pop without push", {0xb4}, -EINVAL},
		{"report size 97", {0x75, 0x61}, -EINVAL},
		{"report count 12289", {0x96, 0x01, 0x30}, -EINVAL},
		{"report id 0", {0x85, 0x00}, -EINVAL},
		{"reversed logical range", {0x09, 0x30, 0x15, 0x05, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
		 -EINVAL},
		{"logical maximum read signed", {0x09, 0x30, 0x15, 0xff, 0x25, 0xfe, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
		 -EINVAL},
		{"usage range past 12288", {0x05, 0x07, 0x1a, 0x00, 0x00, 0x2a, 0x00, 0x30, 0x81, 0x00}, -EINVAL},
		{"nested delimiter", {0xa9, 0x01, 0xa9, 0x01}, -EINVAL},
		{"delimiter left open", {0xa9, 0x01}, -EINVAL},
		{"close without open delimiter", {0xa9, 0x00}, -EINVAL},
		{"local item without data", {0x08}, -EINVAL},
		{"unknown global tag", {0xc4}, -EINVAL},
		// Accepted edges: size 96, count 12288, a reserved item, an unknown local tag.
		{"report size 96", {0x75, 0x60}, 0},
		{"report count 12288", {0x96, 0x00, 0x30}, 0},
		{"reserved item", {0x0c}, 0},
		{"unknown local tag", {0x39, 0x01}, 0},
		{"logical maximum unsigned after minimum 0",
		 {0x09, 0x30, 0x15, 0x00, 0x25, 0xfe, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 0},
	};
	for (const auto &t : table) {
		SetUp();
		EXPECT_EQ(parse(t.desc), t.result) << t.what;
		TearDown();
	}
	SetUp();
}

TEST_F(hid_fixture, refusals_name_their_reason_in_the_debug_log)
{
	const std::pair<bytes, const char *> table[] = {
		{{0xa1, 0x01, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00}, "collection stack overflow"},
		{{0xa4, 0xa4, 0xa4, 0xa4, 0xa4}, "global enviroment stack overflow"},
		{{0xb4}, "global enviroment stack underflow"},
		{{0xc0}, "collection stack underflow"},
		{{0x75, 0x61}, "invalid report_size 97"},
		{{0x85, 0x00}, "report_id 0 is invalid"},
		{{0x09, 0x30, 0x15, 0xff, 0x25, 0xfe, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, "logical range invalid -1 -2"},
		{{0x05, 0x01, 0x26, 0xff}, "item fetching failed at offset 2"},
		{{0xa1, 0x01}, "unbalanced collection at end of report description"},
	};
	// A global that outlives the test, so it is set back after the loop. The loop uses EXPECT,
	// which does not return, so the reset is reached even when a row fails.
	hid_debug = 1;
	for (const auto &[desc, why] : table) {
		SetUp();
		EXPECT_EQ(parse(desc), -EINVAL) << why;
		EXPECT_NE(host_log_take().find(why), std::string::npos) << why;
		TearDown();
	}
	hid_debug = 0;
	SetUp();
	// Four nested collections are the most the stack holds.
	ASSERT_EQ(parse({0xa1, 0x01, 0xa1, 0x00, 0xa1, 0x02, 0x09, 0x30, 0xa1, 0x00, 0xc0, 0xc0, 0xc0, 0xc0}), 0);
	EXPECT_EQ(hdev->collection[3].level, 3u);
	EXPECT_EQ(hdev->collection[3].usage, 0x30u);
}

TEST_F(hid_fixture, usage_ranges_surplus_usages_and_delimiters)
{
	// Reversed range adds nothing: the field is padding.
	ASSERT_EQ(parse({0x05, 0x07, 0x19, 0x04, 0x29, 0x03, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00}), 0);
	EXPECT_EQ(report(HID_INPUT_REPORT)->field_count, 0u);
	EXPECT_EQ(report(HID_INPUT_REPORT)->size_bits, 8u);
	TearDown();
	SetUp();
	// One usage, count 8: eight equal usages. A 4-byte usage keeps its page.
	ASSERT_EQ(parse({0x05, 0x09, 0x0b, 0x30, 0x00, 0x01, 0x00, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02}), 0);
	// The other seven positions repeat the last usage given. The 4-byte item holds 0x00010030
	// whole, so the button page set before it is not applied.
	hid_field *f = report(HID_INPUT_REPORT)->fields[0];
	ASSERT_EQ(f->usage_count, 8u);
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(f->usages[i].hid_code, 0x00010030u);
	TearDown();
	SetUp();
	// Only the first delimiter set's usages are kept.
	ASSERT_EQ(parse({0x05, 0x01, 0xa9, 0x01, 0x09, 0x30, 0xa9, 0x00, 0xa9, 0x01, 0x09, 0x31, 0xa9, 0x00, 0x75,
			 0x08, 0x95, 0x01, 0x81, 0x02}),
		  0);
	f = report(HID_INPUT_REPORT)->fields[0];
	EXPECT_EQ(f->usage_count, 1u);
	EXPECT_EQ(f->usages[0].hid_code, 0x00010030u);
}

TEST_F(hid_fixture, sixty_five_fields_keep_sixty_four_and_count_all_bits)
{
	// Page, size and count are global items and carry over to each field. A usage is local, used
	// up by the next main item, so the loop repeats it.
	bytes d = {0x05, 0x01, 0x75, 0x01, 0x95, 0x01};
	for (int i = 0; i < 65; i++)
		d.insert(d.end(), {0x09, 0x30, 0x81, 0x02});
	ASSERT_EQ(parse(d), 0);
	EXPECT_EQ(report(HID_INPUT_REPORT)->field_count, 64u);
	EXPECT_EQ(report(HID_INPUT_REPORT)->size_bits, 65u);
}

TEST_F(hid_fixture, collections_grow_past_sixteen)
{
	bytes d;
	// Each collection is closed at once: left open, the fifth would overflow the stack of four.
	// Forty exceed the 16 entries allocated by SetUp, so the parser has to grow the array.
	for (int i = 0; i < 40; i++)
		d.insert(d.end(), {0x09, (unsigned char)i, 0xa1, 0x02, 0xc0});
	ASSERT_EQ(parse(d), 0);
	EXPECT_EQ(hdev->collection_count, 40u);
	EXPECT_GE(hdev->collection_capacity, 40u);
	EXPECT_EQ(hdev->collection[39].usage, 39u);
}

// ---- Report processing ----

TEST_F(hid_fixture, keyboard_array_reports_give_presses_and_releases)
{
	ASSERT_EQ(parse(kKeyboard), 0);
	connect();
	send({0, 0, 0x04, 0, 0, 0, 0, 0});
	EXPECT_TRUE(got(EV_MSC, MSC_SCAN, 0x00070004));
	EXPECT_TRUE(got(EV_KEY, KEY_A, 1));
	EXPECT_EQ(g_events.back(), (ev{EV_SYN, SYN_REPORT, 0}));
	send({0, 0, 0x04, 0x05, 0, 0, 0, 0});
	EXPECT_TRUE(got(EV_KEY, 48, 1));
	EXPECT_FALSE(got(EV_KEY, KEY_A, 0));
	// ErrorRollOver in any slot changes nothing.
	send({0, 0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
	EXPECT_FALSE(got(EV_KEY, KEY_A, 0));
	EXPECT_FALSE(got(EV_KEY, 48, 0));
	EXPECT_FALSE(got(EV_MSC, MSC_SCAN, 0x00070001));
	// The rollover report must not replace the stored slots, or the next report would be compared
	// with it and the releases of both keys below would be lost.
	EXPECT_EQ(report(HID_INPUT_REPORT)->fields[1]->values[0], 0x04);
	send({0, 0, 0, 0, 0, 0, 0, 0});
	EXPECT_TRUE(got(EV_KEY, KEY_A, 0));
	EXPECT_TRUE(got(EV_KEY, 48, 0));
	// Modifiers are a variable field: left shift down.
	send({0x02, 0, 0, 0, 0, 0, 0, 0});
	EXPECT_TRUE(got(EV_KEY, KEY_LEFTSHIFT, 1));
	EXPECT_EQ(hid_check_keys_pressed(hdev), 1);
}

TEST_F(hid_fixture, mouse_and_tablet_reports_give_signed_and_absolute_axes)
{
	ASSERT_EQ(parse(kMouse), 0);
	connect();
	// The axes' minimum is negative, so their bytes are two's complement: 0x0a is 10, 0xfb is -5
	// and 0xff is -1.
	send({0x01, 0x0a, 0xfb, 0xff});
	EXPECT_TRUE(got(EV_KEY, BTN_LEFT, 1));
	EXPECT_TRUE(got(EV_REL, REL_X, 10));
	EXPECT_TRUE(got(EV_REL, REL_Y, -5));
	EXPECT_TRUE(got(EV_REL, REL_WHEEL, -1));
	TearDown();
	SetUp();
	ASSERT_EQ(parse(kTablet), 0);
	connect();
	EXPECT_TRUE(input_test_bit(ABS_X, input()->abs_bits));
	EXPECT_EQ(input()->abs_max[ABS_X], 0x7fff);
	EXPECT_EQ(input()->abs_fuzz[ABS_X], 0);
	send({0x00, 0x34, 0x12, 0xff, 0x7f, 0x00});
	EXPECT_TRUE(got(EV_ABS, ABS_X, 0x1234));
	EXPECT_TRUE(got(EV_ABS, ABS_Y, 0x7fff));
}

TEST_F(hid_fixture, short_long_and_unknown_reports)
{
	ASSERT_EQ(parse(kMouse), 0);
	connect();
	hdev->claimed |= HID_CLAIMED_HIDRAW;
	// Two bytes short: the rest reads as zero.
	send({0x01, 0x03});
	EXPECT_TRUE(got(EV_REL, REL_X, 3));
	ASSERT_EQ(g_raw.size(), 1u);
	EXPECT_EQ(g_raw[0].size(), 2u);
	// Longer than declared: processed, hidraw gets every byte.
	send({0x00, 0x01, 0x00, 0x00, 0xaa, 0xbb});
	EXPECT_EQ(g_raw[1].size(), 6u);
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, nullptr, 0, 1), -1);
	TearDown();
	SetUp();
	ASSERT_EQ(parse(kJoystick), 0);
	connect();
	u8 unknown[] = {0x02, 0x10, 0x20, 0x00};
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, unknown, 4, 1), -1);
	// The same report now gives -ENODEV rather than -1: the driver is checked before the id.
	hdev->driver = nullptr;
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, unknown, 4, 1), -ENODEV);
}

int g_raw_result;
int raw_event_hook(hid_device *, hid_report *, u8 *, int) { return g_raw_result; }

TEST_F(hid_fixture, driver_raw_event_consumes_or_fails_reports)
{
	ASSERT_EQ(parse(kMouse), 0);
	connect();
	drv.raw_event = raw_event_hook;
	u8 r[] = {0x01, 0x05, 0x00, 0x00};
	// A positive answer means the driver consumed the report: success, with no events. A negative
	// one is returned as the error, and 0 lets normal processing go on.
	g_raw_result = 1;
	g_events.clear();
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, r, 4, 1), 0);
	EXPECT_TRUE(g_events.empty());
	g_raw_result = -5;
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, r, 4, 1), -5);
	g_raw_result = 0;
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, r, 4, 1), 0);
	EXPECT_TRUE(got(EV_REL, REL_X, 5));
}

TEST_F(hid_fixture, signed_values_and_output_reports)
{
	// A 3-bit signed field then an 8-bit one, as input and output.
	ASSERT_EQ(parse({0x05, 0x01, 0x09, 0x30, 0x15, 0xfc, 0x25, 0x03, 0x75, 0x03, 0x95, 0x01, 0x81, 0x02, 0x09,
			 0x31, 0x15, 0x80, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x09, 0x32, 0x15, 0x80,
			 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0x09, 0x33, 0x17, 0x00, 0x00, 0x00, 0x80,
			 0x27, 0xff, 0xff, 0xff, 0x7f, 0x75, 0x20, 0x95, 0x01, 0x91, 0x02}),
		  0);
	// connect() is not called: the test reads the values stored in the fields, for which a driver
	// is enough.
	hdev->driver = &drv;
	u8 in[] = {0x05, 0x04, 0x00};  // bits 0..2 = 101, then 0x80 from bit 3
	ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, in, 3, 1), 0);
	hid_report *r = report(HID_INPUT_REPORT);
	// Bits 101 are 5, and 5 - 8 = -3 in three bits. The next field straddles the bytes: bits 3..7
	// of byte 0 are 0 and the low bits 100 of byte 1 land on top, giving 0x80, or -128.
	EXPECT_EQ(r->fields[0]->values[0], -3);
	EXPECT_EQ(r->fields[1]->values[0], -128);
	hid_report *out = report(HID_OUTPUT_REPORT);
	hid_field *f8 = out->fields[0], *f32 = out->fields[1];
	EXPECT_EQ(hid_set_field(f8, 0, 200), -1);
	EXPECT_EQ(hid_set_field(f8, 0, -128), 0);
	EXPECT_EQ(hid_set_field(f8, 1, 0), -1);  // past report_count
	EXPECT_EQ(hid_set_field(f32, 0, (s32)0x80000001), 0);
	// 8 + 32 bits fill exactly five bytes. The filler 0xee differs from each value checked below,
	// and 0x80000001 goes out low byte first, as 01 00 00 80.
	u8 buf[5] = {0xee, 0xee, 0xee, 0xee, 0xee};
	hid_output_report(out, buf);
	EXPECT_EQ(buf[0], 0x80);
	EXPECT_EQ(buf[1], 0x01);
	EXPECT_EQ(buf[4], 0x80);
}

// A descriptor may declare values of zero bits: with a signed range they
// read as 0 and only 0 can be set, the next field still in its place.
TEST_F(hid_fixture, zero_width_signed_fields_read_and_set_as_zero)
{
	ASSERT_EQ(parse({0x05, 0x01, 0x09, 0x30, 0x15, 0xff, 0x25, 0x00, 0x75, 0x00, 0x95, 0x02, 0x81, 0x02, 0x09,
			 0x31, 0x15, 0x80, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x09, 0x32, 0x15, 0xff,
			 0x25, 0x00, 0x75, 0x00, 0x95, 0x01, 0x91, 0x02}),
		  0);
	hdev->driver = &drv;
	u8 in[] = {0x85};
	ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, in, 1, 1), 0);
	hid_report *r = report(HID_INPUT_REPORT);
	EXPECT_EQ(r->fields[0]->values[0], 0);
	EXPECT_EQ(r->fields[0]->values[1], 0);
	// 0x85 is read from bit 0, as the two zero-bit values before it take no room: 133 - 256 =
	// -123.
	EXPECT_EQ(r->fields[1]->values[0], -123);
	hid_field *out = report(HID_OUTPUT_REPORT)->fields[0];
	EXPECT_EQ(hid_set_field(out, 0, 0), 0);
	// -1 lies inside the declared range -1..0 but has no bits to be held in.
	EXPECT_EQ(hid_set_field(out, 0, -1), -1);
}

// ---- Input mapping ----

TEST_F(hid_fixture, keyboard_usages_map_by_the_table)
{
	ASSERT_EQ(parse(kKeyboard), 0);
	connect();
	input_dev *in = input();
	const std::tuple<unsigned, unsigned> keys[] = {{0x04, 30}, {0x1e, 2},  {0x28, 28}, {0x29, 1},  {0x2c, 57},
						       {0x3a, 59}, {0x4f, 106}, {0x52, 103}, {0x65, 127}};
	for (auto [usage, code] : keys) {
		EXPECT_EQ(hid_keyboard[usage], code) << usage;
		EXPECT_TRUE(input_test_bit(code, in->key_bits)) << usage;
	}
	const unsigned mods[] = {29, 42, 56, 125, 97, 54, 100, 126};
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(report(HID_INPUT_REPORT)->fields[0]->usages[i].code, mods[i]);
	EXPECT_TRUE(input_test_bit(EV_REP, in->ev_bits));
	EXPECT_TRUE(input_test_bit(MSC_SCAN, in->msc_bits));
	for (unsigned led = 0; led < 3; led++)
		EXPECT_TRUE(input_test_bit(led, in->led_bits));
	hid_field *f;
	// The result is the index of the usage within the field, and the field comes back through the
	// pointer: caps lock is the second LED, so 1. -1 means that no field has it.
	EXPECT_EQ(hidinput_find_field(hdev, EV_LED, LED_CAPSL, &f), 1);
	EXPECT_EQ(f, report(HID_OUTPUT_REPORT)->fields[0]);
	EXPECT_EQ(hidinput_find_field(hdev, EV_LED, 9, &f), -1);
	EXPECT_EQ(g_registered, 1);
}

TEST_F(hid_fixture, buttons_axes_hats_and_gamepad_ranges)
{
	ASSERT_EQ(parse(kMouse), 0);
	connect();
	hid_report *r = report(HID_INPUT_REPORT);
	EXPECT_EQ(r->fields[0]->usages[0].code, BTN_LEFT);
	EXPECT_EQ(r->fields[0]->usages[2].code, BTN_MIDDLE);
	EXPECT_EQ(r->fields[1]->usages[2].type, EV_REL);
	EXPECT_EQ(r->fields[1]->usages[2].code, REL_WHEEL);
	TearDown();
	SetUp();
	ASSERT_EQ(parse(kJoystick), 0);
	connect();
	input_dev *in = input();
	EXPECT_EQ(in->abs_fuzz[ABS_X], 0);
	EXPECT_EQ(in->abs_flat[ABS_X], 15);
	EXPECT_EQ(in->abs_max[ABS_X], 255);
	EXPECT_TRUE(input_test_bit(0x130, in->key_bits));  // gamepad button 1: BtnA
	EXPECT_EQ(in->abs_min[0x10], -1);
	EXPECT_EQ(in->abs_max[0x11], 1);
	// Hat 2 is right (x 1, y 0); 8 is outside 0..7 and reads as centred.
	u8 right[] = {0x01, 0x80, 0x80, 0x02};
	// Byte 0 is the report id, and the hat sits in the low four bits of the last byte with the
	// buttons above it. hid_input_report is called directly, so the events are cleared here.
	g_events.clear();
	ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, right, 4, 1), 0);
	EXPECT_TRUE(got(EV_ABS, 0x10, 1));
	EXPECT_TRUE(got(EV_ABS, 0x11, 0));
	u8 null[] = {0x01, 0x80, 0x80, 0x08};
	g_events.clear();
	ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, null, 4, 1), 0);
	EXPECT_TRUE(got(EV_ABS, 0x10, 0));
}

TEST_F(hid_fixture, consumer_keys_unknown_duplicates_and_relative_volume)
{
	// Two usages that are "Unknown" (keyboard page past 255) and two
	// consumer usages for WWW, then a relative volume control.
	ASSERT_EQ(parse({0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x05, 0x07, 0x0a, 0x00, 0x01, 0x0a, 0x01, 0x01, 0x75,
			 0x01, 0x95, 0x02, 0x81, 0x02, 0x05, 0x0c, 0x0a, 0x8a, 0x00, 0x0a, 0x96, 0x01, 0x75, 0x01,
			 0x95, 0x02, 0x81, 0x02, 0x0a, 0xe0, 0x00, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01,
			 0x81, 0x06, 0xc0}),
		  0);
	connect();
	hid_report *r = report(HID_INPUT_REPORT);
	// Both usages translate to the same code 240, but the second moves on to 241 so that the two
	// stay distinct. A known code is not moved: both WWW usages keep 150.
	EXPECT_EQ(r->fields[0]->usages[0].code, 240);
	EXPECT_EQ(r->fields[0]->usages[1].code, 241);
	EXPECT_EQ(r->fields[1]->usages[0].code, 150);
	EXPECT_EQ(r->fields[1]->usages[1].code, 150);
	EXPECT_TRUE(input_test_bit(115, input()->key_bits));
	// Bits 0..3 belong to the four 1-bit usages. The high half of 0xd0 and the low half of 0x0f
	// make 0xfd, which is -3 and becomes three presses of key 114.
	u8 vol[] = {0xd0, 0x0f};  // -3 in bits 4..11
	g_events.clear();
	ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, vol, 2, 1), 0);
	int presses = 0, syncs = 0;
	for (auto &e : g_events) {
		presses += e == ev{EV_KEY, 114, 1};
		syncs += e.type == EV_SYN;
	}
	EXPECT_EQ(presses, 3);
	EXPECT_EQ(syncs, 7);  // one after each press and release, one for the frame
}

TEST_F(hid_fixture, key_scancodes_go_with_every_change_of_the_value)
{
	// A gamepad button reported in two bits (0..3): a held button whose
	// value moves on from 1 to 2 is a change, and carries its scancode.
	ASSERT_EQ(parse({0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x05, 0x09, 0x09, 0x01, 0x15, 0x00, 0x25, 0x03, 0x75,
			 0x02, 0x95, 0x01, 0x81, 0x02, 0x75, 0x06, 0x81, 0x01, 0xc0}),
		  0);
	connect();
	const ev scan{EV_MSC, MSC_SCAN, 0x00090001};
	const struct {
		u8 value;
		std::vector<ev> want;
	} steps[] = {
		{1, {scan, {EV_KEY, 0x130, 1}, {EV_SYN, 0, 0}}},
		{2, {scan, {EV_KEY, 0x130, 2}, {EV_SYN, 0, 0}}},
		{0, {scan, {EV_KEY, 0x130, 0}, {EV_SYN, 0, 0}}},
	};
	// The steps build on each other: each value has to differ from the one stored by the step
	// before, or no change is seen. The whole vector is compared, so the scancode must come before
	// the key and nothing may be added.
	for (auto &s : steps) {
		send({s.value});
		EXPECT_EQ(g_events, s.want) << (int)s.value;
	}
}

TEST_F(hid_fixture, keycodes_read_and_change)
{
	ASSERT_EQ(parse(kKeyboard), 0);
	connect();
	input_dev *in = input();
	int key = 0;
	EXPECT_EQ(in->get_keycode(in, 0x00070004, &key), 0);
	EXPECT_EQ(key, KEY_A);
	EXPECT_EQ(in->set_keycode(in, 0x00070004, 768), -EINVAL);
	EXPECT_EQ(in->set_keycode(in, 0x00079999, 30), -EINVAL);
	EXPECT_EQ(in->set_keycode(in, 0x00070004, 48), 0);
	EXPECT_FALSE(input_test_bit(KEY_A, in->key_bits));
	EXPECT_EQ(in->get_keycode(in, 0x00070004, &key), 0);
	EXPECT_EQ(key, 48);
}

TEST_F(hid_fixture, vendor_only_devices_get_no_input_without_force)
{
	ASSERT_EQ(parse({0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
			 0xc0}),
		  0);
	hdev->driver = &drv;
	EXPECT_EQ(hidinput_connect(hdev, 0), -1);
	EXPECT_EQ(hidinput_connect(hdev, 1), 0);
	// Done by hand because the claimed flag, set in connect(), is missing and TearDown would skip
	// it.
	hidinput_disconnect(hdev);
}

}  // namespace
