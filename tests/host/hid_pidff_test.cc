// Force feedback of physical-interface devices over a simulated device:
// the set-up against a descriptor with the class's reports, the reports
// each upload, playback, erase, gain and autocenter write, and the
// refusals of devices that lack what the class needs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>
#define __KERNEL__ 1
#include "host_support.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/slab.h"

using bytes = std::vector<unsigned char>;

namespace {

// Puts a usage on the physical-interface page, so P(0x22) is the full code under which the parser
// stores usage 0x22 declared after page(0x0f).
constexpr u32 P(u32 n) { return HID_UP_PID | n; }

// What one report carried when it was queued: each value by its usage,
// an array field's selection by its collection's usage.
struct sent_report {
	unsigned id;
	unsigned char dir;
	std::map<u32, s32> v;
};

// The device's side of the block load and pool requests.
struct fake_pid_device {
	int first_block = 2;	/* index the first block request answers */
	int capacity = 40;
	int simultaneous = 4;
	int managed_pool = 1;
	bool never_answers = false;
	// Blocks in the order they were given out, so back() is the block of the latest upload that
	// created an effect.
	std::vector<int> taken;
	int pool_requests = 0;
};

std::vector<sent_report> g_sent;
std::vector<input_dev *> g_inputs;
// Replaced by SetUp, not by init(): tests change it before init(), since the driver's set-up
// already asks the device for a block and for its pool.
fake_pid_device g_dev;

hid_field *field_of(hid_report *r, u32 usage)
{
	for (unsigned i = 0; i < r->field_count; i++) {
		hid_field *f = r->fields[i];
		// Array fields have more usages than values and are known by the collection around them;
		// value fields are known by their own usage. In report 21 the status 0x8b has three usages
		// for one value and is found by its collection, while 0x22 is found directly. Null means
		// the usage is absent, so callers ask for usages that pid_descriptor puts in that report.
		if (f->usage_count != f->report_count) {
			if (f->logical == usage)
				return f;
			continue;
		}
		for (unsigned j = 0; j < f->usage_count; j++)
			if (f->usages[j].hid_code == usage)
				return f;
	}
	return nullptr;
}

void answer_block_load(hid_report *r)
{
	hid_field *index = field_of(r, P(0x22)), *status = field_of(r, P(0x8b));
	if (g_dev.never_answers) {
		status->values[0] = 3;	/* "error", neither success nor full */
		return;
	}
	// With nothing taken the configured first block is answered, afterwards the lowest free one.
	// With the default 2 the blocks come as 2, 1, 3, so a block number differs from the order of
	// upload.
	int block = g_dev.taken.empty() ? g_dev.first_block : 0;
	if (!block)
		for (int b = 1; b <= g_dev.capacity && !block; b++)
			if (std::find(g_dev.taken.begin(), g_dev.taken.end(), b) == g_dev.taken.end())
				block = b;
	// The count has to be checked as well as the search: with capacity 1 and first block 2 taken,
	// block 1 still looks free, yet the memory is full.
	if (!block || (int)g_dev.taken.size() >= g_dev.capacity) {
		// Status values are 1-based positions in the array 0x8c, 0x8d, 0x8e: 1 success, 2 full, 3
		// error. The index field is left as it was.
		status->values[0] = 2;
		return;
	}
	g_dev.taken.push_back(block);
	index->values[0] = block;
	status->values[0] = 1;
}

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
	input_ff_destroy(dev);
	free(dev);
}
void input_event(input_dev *, unsigned, unsigned, int) {}
void hidraw_report_event(hid_device *, u8 *, int) {}
void hid_debug_event(hid_device *, const char *) {}
void hid_dump_input(hid_device *, hid_usage *, s32) {}
bool input_compat_task(void) { return false; }
const char *dev_driver_string(const device *) { return "drv"; }
const char *dev_name(const device *) { return "0003:0000:0000.0001"; }
// Nothing is left pending: usbhid_submit_report below answers a request before it returns.
int usbhid_wait_io(hid_device *) { return 0; }
void usbhid_submit_report(hid_device *, hid_report *report, unsigned char dir)
{
	// Answers are written into the report's own fields, where the driver reads them, and before
	// the snapshot below, so that g_sent holds the answer too.
	if (dir == USB_DIR_IN) {
		if (report->id == 21)
			answer_block_load(report);
		if (report->id == 22) {
			g_dev.pool_requests++;
			field_of(report, P(0x83))->values[0] = g_dev.simultaneous;
			field_of(report, P(0xa9))->values[0] = g_dev.managed_pool;
		}
	}
	if (dir == USB_DIR_OUT && report->id == 11) {
		int block = field_of(report, P(0x22))->values[0];
		auto it = std::find(g_dev.taken.begin(), g_dev.taken.end(), block);
		if (it != g_dev.taken.end())
			g_dev.taken.erase(it);
	}
	// Values are copied because the same report structure is filled again for later writes.
	sent_report s{report->id, dir, {}};
	for (unsigned i = 0; i < report->field_count; i++) {
		hid_field *f = report->fields[i];
		if (f->usage_count == f->report_count)
			for (unsigned j = 0; j < f->usage_count; j++)
				s.v[f->usages[j].hid_code] = f->values[j];
		else
			s.v[f->logical] = f->values[0];
	}
	g_sent.push_back(s);
}
// Declared here so that a test can call the driver's upload directly, past the checks of
// input_ff_upload.
int pidff_upload_effect(input_dev *dev, ff_effect *effect, ff_effect *old);
}

namespace {

// Short items of the report descriptor.
struct desc_builder {
	bytes d;
	// Writes the shortest form that keeps the value. tag comes with its two low length bits clear;
	// they become 1, 2 or 3, where 3 stands for four bytes. Signed items need room for the sign: a
	// maximum of 255 is written as 0x26, 0xff, 0x00, since a single 0xff could be read as -1.
	desc_builder &item(unsigned char tag, long v, bool is_signed = false)
	{
		int n = 1;
		if (is_signed ? (v < -128 || v > 127) : (v > 0xff))
			n = 2;
		if (is_signed ? (v < -32768 || v > 32767) : (v > 0xffff))
			n = 4;
		d.push_back((unsigned char)(tag | (n == 4 ? 3 : n)));
		for (int i = 0; i < n; i++)
			d.push_back((unsigned char)(v >> (8 * i)));
		return *this;
	}
	desc_builder &page(unsigned p) { return item(0x04, p); }
	desc_builder &usage(unsigned u) { return item(0x08, u); }
	desc_builder &range(long lo, long hi) { return item(0x14, lo, true).item(0x24, hi, true); }
	desc_builder &id(unsigned n) { return item(0x84, n); }
	desc_builder &open_logical(unsigned u) { return usage(u).item(0xa0, 2); }
	desc_builder &close()
	{
		d.push_back(0xc0);
		return *this;
	}
	// One value field of one usage; main is 0x90 output or 0xb0 feature.
	desc_builder &value(unsigned u, long lo, long hi, unsigned bits, unsigned char main = 0x90)
	{
		// Size and count are written for each field, as they are global items and the field before
		// may have had others. The 2 marks a variable field, one value per usage.
		return usage(u).range(lo, hi).item(0x74, bits).item(0x94, 1).item(main, 2);
	}
	// An array field selecting one of the usages, 1-based.
	desc_builder &array(unsigned coll, const std::vector<unsigned> &usages, unsigned char main = 0x90, long lo = 1)
	{
		open_logical(coll);
		for (unsigned u : usages)
			usage(u);
		// The bounds follow from the list, three usages giving 1..3 by default. The 0 marks an
		// array, whose single value is the position of the selected usage.
		range(lo, lo + (long)usages.size() - 1).item(0x74, 8).item(0x94, 1).item(main, 0);
		return close();
	}
};

// The order fixes the numbers expected below, as an effect type is sent as its 1-based position:
// 0x26 is 1, 0x30 is 3 and 0x40, the spring, is 8.
const std::vector<unsigned> kTypes = {0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34, 0x40, 0x41, 0x42, 0x43};

// What a test leaves out of the full descriptor.
struct pid_options {
	bool envelope = true;
	bool gain = true;
	bool condition = true;
	long type_min = 1;
	long block_min = 1, block_max = 40;
	std::vector<unsigned> types = kTypes;
	std::vector<unsigned> set_effect_types = kTypes;
};

bytes pid_descriptor(const pid_options &o = {})
{
	// Report ids used throughout the tests: 1 sets an effect's common parameters, 2 its envelope,
	// 3 a condition, 4 periodic, 5 constant and 6 ramp values, 10 starts and stops, 11 frees a
	// block, 12 is device control and 13 the gain. 20, 21 and 22 are feature reports that create
	// an effect, answer with its block and describe the pool.
	desc_builder b;
	b.page(0x01).usage(0x04).item(0xa0, 1);
	b.usage(0x30).usage(0x31).range(0, 255).item(0x74, 8).item(0x94, 2).item(0x80, 2);
	b.page(0x0f);
	b.open_logical(0x21).id(1).value(0x22, 1, 40, 8);
	b.array(0x25, o.set_effect_types);
	b.value(0x50, 0, 32767, 16).value(0x52, 0, 255, 8).value(0x53, 0, 8, 8).value(0x54, 0, 32767, 16);
	b.value(0x56, 0, 1, 8).value(0xa7, 0, 32767, 16);
	// The direction sits on page 0x0a, so its code is 0x000a0001. The page is global and has to be
	// set back to 0x0f, or the usages after it would land on the wrong page.
	b.open_logical(0x57).page(0x0a).usage(0x01).range(0, 255).item(0x74, 8).item(0x94, 1).item(0x90, 2).close();
	b.page(0x0f).close();
	if (o.envelope) {
		b.open_logical(0x5a).id(2).value(0x22, 1, 40, 8).value(0x5b, 0, 10000, 16).value(0x5c, 0, 32767, 16);
		b.value(0x5d, 0, 10000, 16).value(0x5e, 0, 32767, 16).close();
	}
	if (o.condition) {
		b.open_logical(0x5f).id(3).value(0x22, 1, 40, 8).value(0x23, 0, 1, 8);
		b.value(0x60, -10000, 10000, 16).value(0x61, -10000, 10000, 16).value(0x62, -10000, 10000, 16);
		b.value(0x63, 0, 10000, 16).value(0x64, 0, 10000, 16).value(0x65, 0, 255, 8).close();
	}
	b.open_logical(0x6e).id(4).value(0x22, 1, 40, 8).value(0x70, 0, 10000, 16).value(0x6f, -10000, 10000, 16);
	b.value(0x71, 0, 255, 8).value(0x72, 0, 32767, 16).close();
	b.open_logical(0x73).id(5).value(0x22, 1, 40, 8).value(0x70, -10000, 10000, 16).close();
	b.open_logical(0x74).id(6).value(0x22, 1, 40, 8).value(0x75, -10000, 10000, 16).value(0x76, -10000, 10000, 16);
	b.close();
	b.open_logical(0x77).id(10).value(0x22, 1, 40, 8).array(0x78, {0x79, 0x7a, 0x7b}).value(0x7c, 0, 255, 8);
	b.close();
	b.open_logical(0x90).id(11).value(0x22, 1, 40, 8).close();
	b.id(12).array(0x96, {0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c});
	// The Device Gain report is required; without the gain usage in it the
	// device just has no gain control.
	b.open_logical(0x7d).id(13).value(o.gain ? 0x7e : 0x01, 0, 255, 8).close();
	// Feature reports: Create New Effect's first field sits in the
	// effect-type collection, found through the collection before it.
	b.open_logical(0xab).id(20).array(0x25, o.types, 0xb0, o.type_min).value(0x3b, 0, 511, 16, 0xb0).close();
	b.open_logical(0x89).id(21).value(0x22, o.block_min, o.block_max, 8, 0xb0);
	b.array(0x8b, {0x8c, 0x8d, 0x8e}, 0xb0).value(0xac, 0, 65535, 16, 0xb0).close();
	b.open_logical(0x7f).id(22).value(0x80, 0, 65535, 16, 0xb0).value(0x83, 0, 255, 8, 0xb0);
	b.value(0xa9, 0, 1, 8, 0xb0).close();
	b.close();
	return b.d;
}

// make() builds, parses and connects one device, and init() also runs the driver's set-up. A
// second call needs the previous device torn down first, since hdev and dev are overwritten.
struct pidff_fixture : ::testing::Test {
	hid_device *hdev = nullptr;
	hid_driver drv{};
	input_dev *dev = nullptr;
	void make(const bytes &desc)
	{
		hdev = (hid_device *)calloc(1, sizeof(hid_device));
		hdev->collection = (hid_collection *)calloc(16, sizeof(hid_collection));
		hdev->collection_capacity = 16;
		for (auto &set : hdev->report_sets)
			INIT_LIST_HEAD(&set.report_list);
		INIT_LIST_HEAD(&hdev->input_list);
		hdev->bus = BUS_USB;
		// Has to be set before hidinput_connect, where usages are mapped, so that the force
		// feedback outputs are left to the driver.
		hdev->quirks = HID_QUIRK_NO_OUTPUT_MAPPING;
		drv.name = "test";
		hdev->driver = &drv;
		g_sent.clear();
		g_inputs.clear();
		(void)host_log_take();
		ASSERT_EQ(hid_parse_report(hdev, desc.data(), (unsigned)desc.size()), 0);
		ASSERT_EQ(hidinput_connect(hdev, 0), 0);
		dev = g_inputs.at(0);
	}
	int init(const pid_options &o = {})
	{
		make(pid_descriptor(o));
		return hid_pidff_init(hdev);
	}
	void SetUp() override { g_dev = fake_pid_device{}; }
	void TearDown() override
	{
		if (!hdev)
			return;
		// Unregisters the input device, which destroys its force feedback and frees it, while the
		// reports the driver uses still exist. dev is stale from here until the next make().
		hidinput_disconnect(hdev);
		hid_free_reports(hdev);
		kfree(hdev->rdesc);
		free(hdev->collection);
		free(hdev);
		hdev = nullptr;
	}
	// from is the size of g_sent noted before an action, so the result holds what that action
	// wrote to the device. Block load and pool requests go the other way and are left out.
	std::vector<sent_report> out_since(size_t from) const
	{
		std::vector<sent_report> r;
		for (size_t i = from; i < g_sent.size(); i++)
			if (g_sent[i].dir == USB_DIR_OUT)
				r.push_back(g_sent[i]);
		return r;
	}
	std::vector<unsigned> ids(const std::vector<sent_report> &r) const
	{
		std::vector<unsigned> v;
		for (auto &s : r)
			v.push_back(s.id);
		return v;
	}
	// The file pointer identifies the owner; the erase calls pass the same one. The core writes
	// the assigned slot back into e.id.
	int upload(ff_effect &e) { return input_ff_upload(dev, &e, (file *)1); }
};

ff_effect effect(unsigned short type)
{
	ff_effect e;
	memset(&e, 0, sizeof(e));
	e.type = type;
	// -1 asks the core for a new slot; uploading the same struct again then updates that effect.
	e.id = -1;
	e.replay.length = 1000;
	e.replay.delay = 20;
	e.trigger.button = 3;
	e.trigger.interval = 50;
	e.direction = 0x8000;
	return e;
}

TEST_F(pidff_fixture, SetUpResetsTheDeviceAndInstallsTheCore)
{
	ASSERT_EQ(init(), 0);
	ASSERT_NE(dev->ff, nullptr);
	EXPECT_EQ(dev->ff->max_effects, 40);
	for (unsigned bit : {FF_CONSTANT, FF_RAMP, FF_PERIODIC, FF_SQUARE, FF_SINE, FF_TRIANGLE, FF_SAW_UP,
			     FF_SAW_DOWN, FF_SPRING, FF_DAMPER, FF_INERTIA, FF_FRICTION, FF_GAIN, FF_AUTOCENTER})
		EXPECT_TRUE(input_test_bit(bit, dev->ff_bits)) << std::hex << bit;
	// Reset twice, enable actuators, then gain at full, the block request,
	// the centring spring in the first block, and the block freed again.
	auto out = out_since(0);
	ASSERT_EQ(out.size(), 8u);
	EXPECT_EQ(out[0].id, 12u);
	EXPECT_EQ(out[0].v[P(0x96)], 4);	/* reset, the fourth usage */
	EXPECT_EQ(out[1].v[P(0x96)], 4);
	EXPECT_EQ(out[2].v[P(0x96)], 1);	/* enable actuators */
	EXPECT_EQ(out[3].id, 13u);
	EXPECT_EQ(out[3].v[P(0x7e)], 255);
	EXPECT_EQ(out[4].id, 20u);
	EXPECT_EQ(out[4].v[P(0x25)], 1);
	// The trial block came back as 2, so block 1 is taken to be the device's own and is driven as
	// the centring spring. The trial block 2 is freed last.
	EXPECT_EQ(out[5].id, 10u);		/* start block 1, once */
	EXPECT_EQ(out[5].v[P(0x22)], 1);
	EXPECT_EQ(out[5].v[P(0x78)], 1);
	EXPECT_EQ(out[5].v[P(0x7c)], 1);
	EXPECT_EQ(out[6].id, 1u);		/* spring at full gain */
	EXPECT_EQ(out[6].v[P(0x22)], 1);
	EXPECT_EQ(out[6].v[P(0x25)], 8);
	EXPECT_EQ(out[6].v[P(0x52)], 255);
	EXPECT_EQ(out[6].v[P(0x50)], 0);
	EXPECT_EQ(out[7].id, 11u);
	EXPECT_EQ(out[7].v[P(0x22)], 2);
	EXPECT_TRUE(g_dev.taken.empty());
	EXPECT_NE(host_log_take().find("force feedback"), std::string::npos);
}

TEST_F(pidff_fixture, AutocenterOnlyWhenTheFirstBlockIsTheDevicesOwn)
{
	// Block 1 is handed out like any other, so it is not taken for the device's own spring and
	// autocenter is not offered.
	g_dev.first_block = 1;
	ASSERT_EQ(init(), 0);
	EXPECT_FALSE(input_test_bit(FF_AUTOCENTER, dev->ff_bits));
	EXPECT_NE(host_log_take().find("device has unknown autocenter control method"), std::string::npos);
	for (auto &s : g_sent)
		EXPECT_NE(s.id, 10u) << "no spring started";
}

TEST_F(pidff_fixture, PoolAskedAgainWhileTheDeviceReportsFewerThanTwoEffects)
{
	g_dev.simultaneous = 1;
	ASSERT_EQ(init(), 0);
	// The repeats are bounded: after 22 requests in all the driver warns and carries on with the
	// set-up.
	EXPECT_EQ(g_dev.pool_requests, 22);
	EXPECT_NE(host_log_take().find("hid-pidff: device reports 1 simultaneous effects"), std::string::npos);
	ASSERT_NE(dev->ff, nullptr);
}

TEST_F(pidff_fixture, SlotsFollowTheBlockIndexRange)
{
	// Slots are hi - lo + 1 with a ceiling of 64: 1..100 gives 64, and 0..9 gives 10 because 0
	// counts too.
	struct {
		long lo, hi;
		int slots;
	} rows[] = {{1, 100, 64}, {1, 16, 16}, {0, 9, 10}};
	for (auto &r : rows) {
		pid_options o;
		o.block_min = r.lo;
		o.block_max = r.hi;
		ASSERT_EQ(init(o), 0) << r.hi;
		EXPECT_EQ(dev->ff->max_effects, r.slots) << r.hi;
		TearDown();
	}
}

TEST_F(pidff_fixture, UploadOfEachTypeWritesItsReports)
{
	ASSERT_EQ(init(), 0);
	struct {
		unsigned short type, waveform;
		std::vector<unsigned> reports;	/* after Create New Effect */
		int type_id;
	} rows[] = {
		{FF_CONSTANT, 0, {1, 5, 2}, 1},	 {FF_RAMP, 0, {1, 6, 2}, 2},
		{FF_PERIODIC, FF_SQUARE, {1, 4, 2}, 3}, {FF_PERIODIC, FF_SINE, {1, 4, 2}, 4},
		{FF_PERIODIC, FF_TRIANGLE, {1, 4, 2}, 5}, {FF_PERIODIC, FF_SAW_DOWN, {1, 4, 2}, 7},
		{FF_SPRING, 0, {1, 3, 3}, 8},	 {FF_DAMPER, 0, {1, 3, 3}, 9},
		{FF_INERTIA, 0, {1, 3, 3}, 10},	 {FF_FRICTION, 0, {1, 3, 3}, 11},
	};
	for (auto &r : rows) {
		ff_effect e = effect(r.type);
		// Writes into the union, so for the other types it must be 0: there it overlays their own
		// parameters.
		e.u.periodic.waveform = r.waveform;
		if (r.type == FF_PERIODIC)
			e.u.periodic.period = 100;
		size_t from = g_sent.size();
		ASSERT_EQ(upload(e), 0) << r.type_id;
		auto out = out_since(from);
		ASSERT_EQ(out.size(), r.reports.size() + 1) << r.type_id;
		EXPECT_EQ(out[0].id, 20u);
		EXPECT_EQ(out[0].v[P(0x25)], r.type_id);
		int block = g_dev.taken.back();
		for (size_t i = 1; i < out.size(); i++) {
			EXPECT_EQ(out[i].id, r.reports[i - 1]) << r.type_id;
			EXPECT_EQ(out[i].v[P(0x22)], block) << r.type_id << " report " << out[i].id;
		}
		EXPECT_EQ(out[1].v[P(0x25)], r.type_id);
		EXPECT_EQ(out[1].v[P(0x50)], 1000);
		EXPECT_EQ(out[1].v[P(0xa7)], 20);
		EXPECT_EQ(out[1].v[P(0x53)], 3);
		EXPECT_EQ(out[1].v[P(0x54)], 50);
		EXPECT_EQ(out[1].v[P(0x56)], 1);
		EXPECT_EQ(out[1].v[P(0x52)], 255);
		// Half of 0xffff scaled to 0..255: 32768 * 255 / 65535 is 127 in integers.
		EXPECT_EQ(out[1].v[0x000a0001], 0x8000 * 255 / 0xffff);	/* direction */
		// The codes of the condition types lie between these two. Each sends report 3 twice, once
		// per axis, with the axis in 0x23.
		if (r.type >= FF_SPRING && r.type <= FF_INERTIA) {
			EXPECT_EQ(out[2].v[P(0x23)], 0);
			EXPECT_EQ(out[3].v[P(0x23)], 1);
		}
	}
}

TEST_F(pidff_fixture, ParametersAreScaledIntoTheFieldsRanges)
{
	ASSERT_EQ(init(), 0);
	ff_effect c = effect(FF_CONSTANT);
	c.u.constant.level = 0x7fff;
	// Lengths pass through unscaled while levels are scaled to 0..10000: 0x4000 gives 16384 *
	// 10000 / 32767 = 5000.
	c.u.constant.envelope = {100, 0xffff, 200, 0x4000};
	size_t from = g_sent.size();
	ASSERT_EQ(upload(c), 0);
	auto out = out_since(from);
	ASSERT_EQ(ids(out), (std::vector<unsigned>{20, 1, 5, 2}));
	EXPECT_EQ(out[2].v[P(0x70)], 10000);
	EXPECT_EQ(out[3].v[P(0x5b)], 10000);	/* 0xffff is 0x7fff rescaled */
	EXPECT_EQ(out[3].v[P(0x5d)], 0x4000 * 10000 / 0x7fff);
	EXPECT_EQ(out[3].v[P(0x5c)], 100);
	EXPECT_EQ(out[3].v[P(0x5e)], 200);

	ff_effect r = effect(FF_RAMP);
	// Negative values are divided by 0x8000 and positive ones by 0x7fff, so that both ends reach
	// the field's limits, -10000 and 10000.
	r.u.ramp.start_level = -0x8000;
	r.u.ramp.end_level = 0x4000;
	from = g_sent.size();
	ASSERT_EQ(upload(r), 0);
	out = out_since(from);
	EXPECT_EQ(out[2].v[P(0x75)], -10000);
	EXPECT_EQ(out[2].v[P(0x76)], 0x4000 * 10000 / 0x7fff);

	// On an unsigned field (phase, 0..255) a negative value gives its size.
	ff_effect p = effect(FF_PERIODIC);
	p.u.periodic.waveform = FF_SINE;
	p.u.periodic.magnitude = -0x8000;	/* 0..10000 */
	p.u.periodic.offset = -100;
	p.u.periodic.phase = 0xffff;
	p.u.periodic.period = 250;
	from = g_sent.size();
	ASSERT_EQ(upload(p), 0);
	out = out_since(from);
	EXPECT_EQ(out[2].v[P(0x70)], 10000);
	// 100 * 10000 / 32768 is 30 in integers, so the field gets -30, rounded towards zero.
	EXPECT_EQ(out[2].v[P(0x6f)], -(-100 * -10000 / 0x8000));
	EXPECT_EQ(out[2].v[P(0x71)], 255);
	EXPECT_EQ(out[2].v[P(0x72)], 250);

	ff_effect s = effect(FF_SPRING);
	// In order: right and left saturation, right and left coefficient, deadband, centre. Entry 0
	// goes out with the first axis and entry 1 with the second, so the centres 0 and 10000 tell
	// the two reports apart.
	s.u.condition[0] = {0xffff, 0x8000, 0x7fff, -0x8000, 0xffff, 0};
	s.u.condition[1] = {0, 0, 0, 0, 0, 0x7fff};
	from = g_sent.size();
	ASSERT_EQ(upload(s), 0);
	out = out_since(from);
	ASSERT_EQ(ids(out), (std::vector<unsigned>{20, 1, 3, 3}));
	EXPECT_EQ(out[2].v[P(0x63)], 10000);
	EXPECT_EQ(out[2].v[P(0x64)], 0x8000 * 10000 / 0xffff);
	EXPECT_EQ(out[2].v[P(0x61)], 10000);
	EXPECT_EQ(out[2].v[P(0x62)], -10000);
	EXPECT_EQ(out[2].v[P(0x65)], 255);
	EXPECT_EQ(out[2].v[P(0x60)], 0);
	EXPECT_EQ(out[3].v[P(0x60)], 10000);
	EXPECT_EQ(out[3].v[P(0x63)], 0);
}

TEST_F(pidff_fixture, UpdatesSendOnlyWhatChanged)
{
	ASSERT_EQ(init(), 0);
	ff_effect p = effect(FF_PERIODIC);
	p.u.periodic.waveform = FF_SQUARE;
	p.u.periodic.period = 100;
	ASSERT_EQ(upload(p), 0);
	int block = g_dev.taken.back();
	ff_effect other = effect(FF_CONSTANT);
	ASSERT_EQ(upload(other), 0);	/* the last block load is now another's */

	p.u.periodic.envelope.attack_length = 77;
	size_t from = g_sent.size();
	// p.id holds the slot from the first upload, so this is an update: no report 20 and no new
	// block.
	ASSERT_EQ(upload(p), 0);
	auto out = out_since(from);
	ASSERT_EQ(ids(out), (std::vector<unsigned>{2}));
	EXPECT_EQ(out[0].v[P(0x22)], block);
	EXPECT_EQ(out[0].v[P(0x5c)], 77);

	// The length belongs to report 1 and the period to report 4; the envelope is unchanged, so
	// report 2 is not sent.
	p.replay.length = 5;
	p.u.periodic.period = 9;
	from = g_sent.size();
	ASSERT_EQ(upload(p), 0);
	out = out_since(from);
	ASSERT_EQ(ids(out), (std::vector<unsigned>{1, 4}));
	EXPECT_EQ(out[0].v[P(0x22)], block);
	EXPECT_EQ(out[0].v[P(0x25)], 3);
	EXPECT_EQ(out[1].v[P(0x22)], block);

	from = g_sent.size();
	ASSERT_EQ(upload(p), 0);
	EXPECT_TRUE(out_since(from).empty());
}

TEST_F(pidff_fixture, PlaybackGainAndAutocenter)
{
	ASSERT_EQ(init(), 0);
	ff_effect e = effect(FF_CONSTANT);
	ASSERT_EQ(upload(e), 0);
	int block = g_dev.taken.back();
	struct {
		unsigned code;
		int value;
		unsigned report;
		std::map<u32, s32> want;
	} rows[] = {
		{(unsigned)e.id, 5, 10, {{P(0x22), block}, {P(0x78), 1}, {P(0x7c), 5}}},
		{(unsigned)e.id, 0, 10, {{P(0x22), block}, {P(0x78), 3}, {P(0x7c), 5}}},	/* loop count kept */
		{FF_GAIN, 0x8000, 13, {{P(0x7e), 0x8000 * 255 / 0xffff}}},
		{FF_GAIN, 0, 13, {{P(0x7e), 0}}},
		{FF_AUTOCENTER, 0, 10, {{P(0x22), 1}, {P(0x78), 3}}},
	};
	// The rows run in order on one device: the stop in the second shows the loop count 5 left by
	// the first.
	for (auto &r : rows) {
		size_t from = g_sent.size();
		input_ff_event(dev, EV_FF, r.code, r.value);
		auto out = out_since(from);
		ASSERT_EQ(out.size(), 1u) << std::hex << r.code << " " << r.value;
		EXPECT_EQ(out[0].id, r.report);
		for (auto &[usage, value] : r.want)
			EXPECT_EQ(out[0].v[usage], value) << std::hex << r.code << " usage " << usage;
	}
	size_t from = g_sent.size();
	input_ff_event(dev, EV_FF, FF_AUTOCENTER, 0x8000);
	auto out = out_since(from);
	// A nonzero value first starts block 1, then sends the spring with the new gain, 32768 * 255 /
	// 65535 = 127. The 0 in the rows above just stops it.
	ASSERT_EQ(ids(out), (std::vector<unsigned>{10, 1}));
	EXPECT_EQ(out[0].v[P(0x22)], 1);
	EXPECT_EQ(out[0].v[P(0x78)], 1);
	EXPECT_EQ(out[0].v[P(0x7c)], 1);
	EXPECT_EQ(out[1].v[P(0x22)], 1);
	EXPECT_EQ(out[1].v[P(0x25)], 8);
	EXPECT_EQ(out[1].v[P(0x52)], 0x8000 * 255 / 0xffff);
	EXPECT_EQ(out[1].v[P(0x50)], 0);
	EXPECT_EQ(out[1].v[P(0x53)], 0);
	EXPECT_EQ(out[1].v[P(0x54)], 0);
	EXPECT_EQ(out[1].v[P(0xa7)], 0);
}

TEST_F(pidff_fixture, EraseStopsThenFreesTheBlock)
{
	ASSERT_EQ(init(), 0);
	ff_effect a = effect(FF_CONSTANT), b = effect(FF_RAMP);
	ASSERT_EQ(upload(a), 0);
	int block_a = g_dev.taken.back();
	ASSERT_EQ(upload(b), 0);
	ASSERT_EQ(g_dev.taken.size(), 2u);
	size_t from = g_sent.size();
	ASSERT_EQ(input_ff_erase(dev, a.id, (file *)1), 0);
	auto out = out_since(from);
	// The core stops the effect, then the driver stops and frees it.
	ASSERT_GE(out.size(), 2u);
	// Counted from the end, since the core's own stop may add a report in front.
	EXPECT_EQ(out[out.size() - 2].id, 10u);
	EXPECT_EQ(out[out.size() - 2].v[P(0x78)], 3);
	EXPECT_EQ(out[out.size() - 2].v[P(0x22)], block_a);
	EXPECT_EQ(out.back().id, 11u);
	EXPECT_EQ(out.back().v[P(0x22)], block_a);
	EXPECT_EQ(g_dev.taken.size(), 1u);
	EXPECT_NE(g_dev.taken[0], block_a);
}

TEST_F(pidff_fixture, FullMemoryAndSilentDevicesFailTheUpload)
{
	g_dev.capacity = 1;
	ASSERT_EQ(init(), 0);
	ff_effect a = effect(FF_CONSTANT), b = effect(FF_CONSTANT);
	a.u.constant.level = 100;
	ASSERT_EQ(upload(a), 0);
	int block_a = g_dev.taken.back();
	size_t from = g_sent.size();
	EXPECT_EQ(upload(b), -ENOSPC);
	auto out = out_since(from);
	EXPECT_EQ(ids(out), (std::vector<unsigned>{20}));	/* nothing written to any block */
	// a holds slot 0, so b had been given 1, which the core must release on failure.
	EXPECT_EQ(dev->ff->effect_owners[1], nullptr);
	// The first effect is still addressed to its own block.
	from = g_sent.size();
	input_ff_event(dev, EV_FF, (unsigned)a.id, 1);
	EXPECT_EQ(out_since(from).at(0).v[P(0x22)], block_a);

	g_dev.never_answers = true;
	// Frees the block and the slot first, so that the failure below comes from the silence and not
	// from full memory.
	ASSERT_EQ(input_ff_erase(dev, a.id, (file *)1), 0);
	from = g_sent.size();
	// The failed upload may have left a slot number in b; -1 makes this a new effect again.
	b.id = -1;
	EXPECT_EQ(upload(b), -EIO);
	unsigned loads = 0;
	for (size_t i = from; i < g_sent.size(); i++)
		loads += g_sent[i].id == 21 && g_sent[i].dir == USB_DIR_IN;
	EXPECT_EQ(loads, 60u);
	EXPECT_NE(host_log_take().find("pid_block_load failed 60 times"), std::string::npos);
}

TEST_F(pidff_fixture, InvalidEffectsAreRefused)
{
	ASSERT_EQ(init(), 0);
	ff_effect e = effect(FF_RUMBLE);
	e.id = 0;
	EXPECT_EQ(pidff_upload_effect(dev, &e, nullptr), -EINVAL);
	EXPECT_NE(host_log_take().find("hid-pidff: invalid type"), std::string::npos);
	e = effect(FF_PERIODIC);
	e.id = 0;
	e.u.periodic.waveform = FF_CUSTOM;
	size_t from = g_sent.size();
	EXPECT_EQ(pidff_upload_effect(dev, &e, nullptr), -EINVAL);
	EXPECT_NE(host_log_take().find("hid-pidff: invalid waveform"), std::string::npos);
	// The refusal comes before report 20, so no block is taken that would have to be freed.
	EXPECT_EQ(g_sent.size(), from);
	EXPECT_TRUE(g_dev.taken.empty());
}

TEST_F(pidff_fixture, OptionalLayoutsRemoveTheirEffects)
{
	pid_options o;
	o.envelope = false;
	o.gain = false;
	o.condition = false;
	ASSERT_EQ(init(o), 0);
	for (unsigned bit : {FF_CONSTANT, FF_RAMP, FF_PERIODIC, FF_SPRING, FF_DAMPER, FF_INERTIA, FF_FRICTION, FF_GAIN})
		EXPECT_FALSE(input_test_bit(bit, dev->ff_bits)) << std::hex << bit;
	EXPECT_TRUE(input_test_bit(FF_SINE, dev->ff_bits));
	std::string log = host_log_take();
	for (const char *m : {"has constant effect but no envelope", "has ramp effect but no envelope",
			      "has periodic effect but no envelope", "unknown condition effect layout"})
		EXPECT_NE(log.find(m), std::string::npos) << m;
	for (auto &s : g_sent)
		EXPECT_NE(s.id, 13u);
	ff_effect e = effect(FF_PERIODIC);
	e.u.periodic.waveform = FF_SINE;
	EXPECT_EQ(upload(e), -EINVAL);	/* the core refuses what the device lost */
}

TEST_F(pidff_fixture, DevicesWithoutWhatTheClassNeedsGetNoForceFeedback)
{
	struct {
		const char *what;
		pid_options o;
		int managed_pool;
		const char *message;
	} rows[] = {
		{"type minimum 0", [] { pid_options o; o.type_min = 0; return o; }(), 1,
		 "logical_minimum is not 1 as it should be"},
		{"no types", [] { pid_options o; o.types = {0x01, 0x02}; o.set_effect_types = o.types; return o; }(), 1,
		 "no effect types found"},
		{"lists differ", [] { pid_options o; o.set_effect_types = {0x27, 0x26}; return o; }(), 1,
		 "effect type number 0 is invalid"},
		{"host-managed pool", {}, 0, "device does not support device managed pool"},
	};
	for (auto &r : rows) {
		// SetUp does not run between rows, so the simulated device is renewed here.
		g_dev = fake_pid_device{};
		g_dev.managed_pool = r.managed_pool;
		EXPECT_EQ(init(r.o), -ENODEV) << r.what;
		EXPECT_EQ(dev->ff, nullptr) << r.what;
		EXPECT_FALSE(input_test_bit(FF_CONSTANT, dev->ff_bits)) << r.what;
		std::string log = host_log_take();
		EXPECT_NE(log.find(r.message), std::string::npos) << r.what << ": " << log;
		if (r.o.type_min == 0) {
			EXPECT_NE(log.find("effect lists not found"), std::string::npos);
		}
		TearDown();
	}
	// No output report at all, and a device without the required reports.
	desc_builder b;
	b.page(0x01).usage(0x04).item(0xa0, 1).usage(0x30).range(0, 255).item(0x74, 8).item(0x94, 1).item(0x80, 2);
	b.close();
	make(b.d);
	EXPECT_EQ(hid_pidff_init(hdev), -ENODEV);
	TearDown();
	bytes only_gain = {0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,
			   0x95, 0x01, 0x81, 0x02, 0x05, 0x0f, 0x09, 0x7d, 0xa1, 0x02, 0x09, 0x7e, 0x15, 0x00, 0x26,
			   0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0xc0, 0xc0};
	make(only_gain);
	EXPECT_EQ(hid_pidff_init(hdev), -ENODEV);
	// make() emptied g_sent, so this covers the last device: it is refused before any report goes
	// out.
	EXPECT_TRUE(g_sent.empty());
}

}  // namespace
