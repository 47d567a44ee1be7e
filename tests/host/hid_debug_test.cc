// The HID debug files: usage and event names, the "rdesc" text of QEMU's
// mouse descriptor with its input mapping, field dumps with units, and
// the "events" stream (report lines, usage lines, partial reads, a
// reader that falls behind, the device going away).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
// Drives the HID parser, input mapping and debug code over fakes of debugfs, the input core and
// seq_file. Registration records each directory and file in g_entries, and the tests call the
// captured file_operations directly, with no file system between. Text printed through the seq
// fakes gathers in g_seq, while the event stream is fetched through its own read hook. The fixture
// parses a descriptor, connects the input side and then registers the debug files, in that order,
// because the mapping and event lines come from parsed reports. g_entries and g_seq outlive a
// test, so they are cleared before new contents are compared.
#define __KERNEL__ 1
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/poll.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"

namespace {
using bytes = std::vector<unsigned char>;
// The seq fakes ignore their seq_file argument and append here, so a test that calls a dump
// function directly must clear this first; single_open clears it itself.
std::string g_seq;
struct fake_entry {
	std::string name;
	// Null for a directory, which is how debugfs_create_dir records one.
	const file_operations *fops;
	void *data;
};
std::vector<fake_entry> g_entries;
// Device references taken minus those dropped. SetUp does not reset it, so a test that left an
// events file open would upset the counts in the next one.
int g_refs;
}  // namespace

extern "C" {
void *vzalloc(unsigned long size) { return calloc(1, size); }
input_dev *input_allocate_device(void) { return (input_dev *)calloc(1, sizeof(input_dev)); }
void input_free_device(input_dev *dev) { free(dev); }
int input_register_device(input_dev *) { return 0; }
void input_unregister_device(input_dev *dev) { free(dev); }
void input_event(input_dev *, unsigned, unsigned, int) {}
void hidraw_report_event(hid_device *, u8 *, int) {}

dentry *debugfs_create_dir(const char *name, dentry *)
{
	g_entries.push_back({name, nullptr, nullptr});
	// The handle is the entry's one-based position, so even the first is non-null; the fakes never
	// dereference it.
	return (dentry *)(uintptr_t)g_entries.size();
}
dentry *debugfs_create_file(const char *name, umode_t, dentry *, void *data, const file_operations *fops)
{
	g_entries.push_back({name, fops, data});
	return (dentry *)(uintptr_t)g_entries.size();
}
void debugfs_remove(dentry *) {}
void debugfs_remove_recursive(dentry *) {}

// The sequence-file service as far as "rdesc" uses it: one record, all text.
int seq_puts(seq_file *, const char *s)
{
	g_seq += s;
	return 0;
}
int seq_printf(seq_file *, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	// Text past 1023 characters in one call is cut off here.
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	g_seq += buf;
	return 0;
}
int single_open(file *file, int (*show)(seq_file *, void *), void *data)
{
	seq_file m;
	memset(&m, 0, sizeof(m));
	m.private_ = data;
	g_seq.clear();
	// The show callback runs during open, so the whole text is in g_seq by the time open returns,
	// and a failing show becomes open's result. That is why seq_read can return 0.
	return show(&m, nullptr);
}
ssize_t seq_read(file *, char *, size_t, loff_t *) { return 0; }
loff_t seq_lseek(file *, loff_t, int) { return 0; }
int single_release(inode *, file *) { return 0; }
device *get_device(device *dev)
{
	g_refs++;
	return dev;
}
void put_device(device *) { g_refs--; }
int mutex_lock_interruptible(mutex *lock)
{
	mutex_lock(lock);
	return 0;
}
}

namespace {

const bytes kMouse = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0};

// Takes ownership of the text and frees it. A null result becomes "(null)", so it shows up as a
// mismatch instead of crashing the comparison.
std::string take(char *text)
{
	std::string s = text ? text : "(null)";
	kfree(text);
	return s;
}

// The upper 16 bits of a usage are the page and the lower 16 the id. A part without a name falls
// back to four hex digits: 0xff000001 gives "ff00.0001", and 0x00010003 gives
// "GenericDesktop.0003".
TEST(HidDebugNames, Usages)
{
	struct {
		unsigned usage;
		const char *text;
	} cases[] = {
		{0x00010030, "GenericDesktop.X"},
		{0x00090001, "Button.0001"},
		{0x00070004, "Keyboard.0004"},
		{0x000f0021, "PhysicalInterfaceDevice.Set_Effect_Report"},
		{0x000f0000, "PhysicalInterfaceDevice.Undefined"},
		{0xff000001, "ff00.0001"},
		{0x00000000, "Undefined.0000"},
		{0x000c0238, "Consumer.HorizontalWheel"},
		{0x000d0022, "Digitizers.Finger"},
		{0x00850001, "Battery System.SMBBatteryMode"},
		{0x008500d0, "Battery System.ACPresent"},
		{0xffff0003, "Vendor-specific-FF.0003"},
		{0x00010093, "GenericDesktop.D-PadLeft"},
		{0x00010003, "GenericDesktop.0003"},
	};
	// With a null seq_file the name comes back as an allocated string instead of being printed, so
	// take() has to free it.
	for (auto &c : cases)
		EXPECT_EQ(take(hid_resolv_usage(c.usage, nullptr)), c.text) << std::hex << c.usage;
}

// An unnamed code prints as "?" after its type, and a type without a name gives "?.?", as EV_SW
// does.
TEST(HidDebugNames, Events)
{
	struct {
		unsigned type, code;
		const char *text;
	} cases[] = {
		{EV_KEY, 42, "Key.LeftShift"},  {EV_REL, 8, "Relative.Wheel"},  {EV_ABS, 16, "Absolute.Hat0X"},
		{EV_ABS, 23, "Absolute.Hat 3Y"}, {EV_KEY, 337, "Key.Gear up"},  {EV_KEY, 484, "Key.Fn+B"},
		{EV_KEY, 84, "Key.?"},          {EV_SYN, 2, "Sync.MT Report"}, {EV_FF, 0x50, "ForceFeedback.?"},
		{EV_SW, 0, "?.?"},              {EV_REP, 1, "Repeat.Period"},  {EV_LED, 9, "LED.?"},
	};
	seq_file m;
	for (auto &c : cases) {
		g_seq.clear();
		hid_resolv_event((u8)c.type, (u16)c.code, &m);
		EXPECT_EQ(g_seq, c.text) << c.type << " " << c.code;
	}
}

TEST(HidDebugNames, FieldUnitsLimitsAndFlags)
{
	hid_usage usage = {0x00010030, 0, 0, 0, 0, 0, 0};
	hid_field f;
	memset(&f, 0, sizeof(f));
	f.usages = &usage;
	f.usage_count = 1;
	f.logical = 0x00010001;
	// Equal limits are left out of the dump even when they are not zero; the differing physical
	// pair below is printed.
	f.logical_minimum = f.logical_maximum = 3;
	f.physical_minimum = -5;
	f.physical_maximum = 5;
	f.unit_exponent = -2;
	// The lowest hex digit picks the unit system and each higher digit is a signed four-bit power.
	// Here 1 is SI Linear, 2 gives Centimeter^2, 1 gives Gram with no exponent shown, and e is 14
	// - 16 = -2 for Seconds.
	f.unit = 0xe121;
	f.report_size = 8;
	f.report_count = 2;
	f.report_offset = 16;
	// No variable bit is set, which is why the expected flags say Array.
	f.flags = HID_MAIN_ITEM_CONSTANT | HID_MAIN_ITEM_RELATIVE | HID_MAIN_ITEM_NULL_STATE | HID_MAIN_ITEM_BUFFERED_BYTE;
	seq_file m;
	g_seq.clear();
	hid_dump_field(&f, 2, &m);
	EXPECT_EQ(g_seq, "  Logical(GenericDesktop.Pointer)\n"
			 "  Usage(1)\n"
			 "    GenericDesktop.X\n"
			 "  Physical Minimum(-5)\n"
			 "  Physical Maximum(5)\n"
			 "  Unit Exponent(-2)\n"
			 "  Unit(SI Linear : Centimeter^2*Gram*Seconds^-2)\n"
			 "  Report Size(8)\n"
			 "  Report Count(2)\n"
			 "  Report Offset(16)\n"
			 "  Flags( Constant Array Relative NullState BufferedByte )\n");
	// A system digit of 5 has no name and yields Invalid. The top digit has no unit of its own and
	// prints as None; an 8 there reads as 8 - 16 = -8.
	struct {
		unsigned unit;
		const char *line;
	} units[] = {
		{0x5, "Unit(Invalid)"},
		{0x14, "Unit(English Rotation : Degrees)"},
		{0x10000002, "Unit(SI Rotation : None)"},
		{0x87654321, "Unit(SI Linear : Centimeter^2*Gram^3*Seconds^4*Kelvin^5*Ampere^6*Candela^7*None^-8)"},
	};
	for (auto &u : units) {
		f.unit = u.unit;
		g_seq.clear();
		hid_dump_field(&f, 0, &m);
		EXPECT_NE(g_seq.find(std::string(u.line) + "\n"), std::string::npos) << g_seq;
	}
}

// Builds the hid_device by hand from zeroed memory, so each list, lock and wait queue has to be
// initialised before the code under test touches it. A zeroed list head is a pair of null
// pointers, not an empty list.
struct hid_debug_fixture : ::testing::Test {
	hid_device *hdev = nullptr;
	hid_driver drv{};
	void SetUp() override
	{
		hdev = (hid_device *)calloc(1, sizeof(hid_device));
		hdev->collection = (hid_collection *)calloc(16, sizeof(hid_collection));
		hdev->collection_capacity = 16;
		for (auto &set : hdev->report_sets)
			INIT_LIST_HEAD(&set.report_list);
		INIT_LIST_HEAD(&hdev->input_list);
		INIT_LIST_HEAD(&hdev->debug_readers);
		spin_lock_init(&hdev->debug_list_lock);
		init_waitqueue_head(&hdev->debug_waitq);
		hdev->bus = BUS_USB;
		drv.name = "test";
		hdev->driver = &drv;
		ASSERT_EQ(hid_parse_report(hdev, kMouse.data(), (unsigned)kMouse.size()), 0);
		ASSERT_EQ(hidinput_connect(hdev, 0), 0);
		// hidinput_connect is called directly here, so the fixture marks the claim itself.
		hdev->claimed |= HID_CLAIMED_INPUT;
		g_entries.clear();
		hid_debug_register(hdev, "0003:0627:0001.0001");
	}
	// The input devices go before the reports they were built from. rdesc is the parser's copy and
	// goes to kfree, while the fixture's own calloc blocks go to free.
	void TearDown() override
	{
		hidinput_disconnect(hdev);
		hid_free_reports(hdev);
		kfree(hdev->rdesc);
		free(hdev->collection);
		free(hdev);
	}
	// An unknown name yields an empty entry with null fops and data. The reference points into
	// g_entries, so another debugfs_create call may invalidate it.
	const fake_entry &entry(const char *name)
	{
		for (auto &e : g_entries)
			if (e.name == name)
				return e;
		static fake_entry none;
		return none;
	}
	std::string rdesc()
	{
		const fake_entry &e = entry("rdesc");
		inode ino;
		memset(&ino, 0, sizeof(ino));
		ino.i_private = e.data;
		file f;
		memset(&f, 0, sizeof(f));
		EXPECT_EQ(e.fops->open(&ino, &f), 0);
		return g_seq;
	}
	// Non-blocking, so reading an empty stream returns -EAGAIN instead of sleeping. The caller
	// must hand the file to close(), which drops the device reference and frees it.
	file *open_events()
	{
		const fake_entry &e = entry("events");
		inode ino;
		memset(&ino, 0, sizeof(ino));
		ino.i_private = e.data;
		auto *f = (file *)calloc(1, sizeof(file));
		f->f_op = e.fops;
		f->f_flags = O_NONBLOCK;
		EXPECT_EQ(e.fops->open(&ino, f), 0);
		return f;
	}
	// An error and an empty read both return an empty string; pass ret to tell them apart.
	std::string read(file *f, size_t n, ssize_t *ret = nullptr)
	{
		std::vector<char> buf(n + 1);
		ssize_t r = f->f_op->read(f, buf.data(), n, nullptr);
		if (ret)
			*ret = r;
		return r > 0 ? std::string(buf.data(), (size_t)r) : std::string();
	}
	void close(file *f)
	{
		f->f_op->release(nullptr, f);
		free(f);
	}
	// A failed ASSERT_EQ returns from send() alone; the calling test carries on.
	void send(bytes r) { ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, r.data(), (int)r.size(), 1), 0); }
};

TEST_F(hid_debug_fixture, RegistersTwoFilesInTheDevicesDirectory)
{
	ASSERT_EQ(g_entries.size(), 3u);
	EXPECT_EQ(g_entries[0].name, "0003:0627:0001.0001");
	EXPECT_EQ(entry("rdesc").data, hdev);
	EXPECT_EQ(entry("events").data, hdev);
	EXPECT_EQ(hdev->debug_active, 1);
	hid_debug_unregister(hdev);
	EXPECT_EQ(hdev->debug_active, 0);
}

TEST_F(hid_debug_fixture, RdescShowsBytesTreeAndMapping)
{
	// The parse in SetUp kept its own copy of the descriptor already.
	ASSERT_EQ(hdev->rdesc_size, (unsigned)kMouse.size());
	ASSERT_EQ(memcmp(hdev->rdesc, kMouse.data(), kMouse.size()), 0);
	std::string text = rdesc();
	std::string hex;
	for (unsigned char b : kMouse) {
		char t[4];
		snprintf(t, sizeof(t), "%02x ", b);
		hex += t;
	}
	// Field 0 covers bits 0 to 2 and field 1 starts at bit 8, so bits 3 to 7 belong to no field.
	// The mapping lines at the end depend on hidinput_connect having run in SetUp.
	std::string want = hex + "\n\n" +
			   "  INPUT[INPUT]\n"
			   "    Field(0)\n"
			   "      Physical(GenericDesktop.Pointer)\n"
			   "      Usage(3)\n"
			   "        Button.0001\n"
			   "        Button.0002\n"
			   "        Button.0003\n"
			   "      Logical Minimum(0)\n"
			   "      Logical Maximum(1)\n"
			   "      Report Size(1)\n"
			   "      Report Count(3)\n"
			   "      Report Offset(0)\n"
			   "      Flags( Variable Absolute )\n"
			   "    Field(1)\n"
			   "      Physical(GenericDesktop.Pointer)\n"
			   "      Usage(3)\n"
			   "        GenericDesktop.X\n"
			   "        GenericDesktop.Y\n"
			   "        GenericDesktop.Wheel\n"
			   "      Logical Minimum(-127)\n"
			   "      Logical Maximum(127)\n"
			   "      Report Size(8)\n"
			   "      Report Count(3)\n"
			   "      Report Offset(8)\n"
			   "      Flags( Variable Relative )\n"
			   "\n"
			   "Button.0001 ---> Key.LeftBtn\n"
			   "Button.0002 ---> Key.RightBtn\n"
			   "Button.0003 ---> Key.MiddleBtn\n"
			   "GenericDesktop.X ---> Relative.X\n"
			   "GenericDesktop.Y ---> Relative.Y\n"
			   "GenericDesktop.Wheel ---> Relative.Wheel\n";
	EXPECT_EQ(text, want);
}

TEST_F(hid_debug_fixture, EventsStreamReportsAndUsages)
{
	file *f = open_events();
	EXPECT_EQ(g_refs, 1);
	ssize_t ret;
	read(f, 64, &ret);
	EXPECT_EQ(ret, -EAGAIN);
	// Byte 0 carries the buttons, so 0x01 presses the first alone. Byte 1 is X as a signed value:
	// 0xfe is 254 - 256 = -2.
	send({0x01, 0xfe, 0x00, 0x00});
	std::string want = "\nreport (size 4) (unnumbered)\nreport 0 (size 4) =  01 fe 00 00\n"
			   "Button.0001 = 1\nButton.0002 = 0\nButton.0003 = 0\n"
			   "GenericDesktop.X = -2\nGenericDesktop.Y = 0\nGenericDesktop.Wheel = 0\n";
	EXPECT_EQ(read(f, 10), want.substr(0, 10));
	EXPECT_EQ(read(f, 1000), want.substr(10));
	read(f, 64, &ret);
	EXPECT_EQ(ret, -EAGAIN);
	// A report id the device does not have still shows its header line.
	EXPECT_EQ(hid_input_report(hdev, HID_OUTPUT_REPORT, (u8 *)"\x05", 1, 1), -1);
	EXPECT_EQ(read(f, 1000), "\nreport (size 1) (unnumbered)\n");

	// Nobody reading for more than the ring holds: only the latest text
	// is whole, and nothing outside the ring is touched.
	for (int i = 0; i < 10; i++)
		send({0x00, (unsigned char)i, 0x00, 0x00});
	// Each of these reports produces 178 characters, so ten make 1780, well beyond the 510 a
	// single read may return here.
	std::string got = read(f, 4096);
	EXPECT_LE(got.size(), 510u);
	std::string last = "GenericDesktop.X = 9\nGenericDesktop.Y = 0\nGenericDesktop.Wheel = 0\n";
	EXPECT_EQ(got.substr(got.size() - last.size()), last);

	// A reader that keeps up gets every byte, across the ring's end.
	for (int i = 0; i < 12; i++) {
		send({0x02, (unsigned char)i, 0x00, 0x00});
		char hex[8];
		snprintf(hex, sizeof(hex), "%02x", i);
		// The report line shows i in hex and the usage line in decimal: for 11 they read "0b" and
		// "11".
		std::string one = std::string("\nreport (size 4) (unnumbered)\nreport 0 (size 4) =  02 ") + hex +
				  " 00 00\nButton.0001 = 0\nButton.0002 = 1\nButton.0003 = 0\nGenericDesktop.X = " +
				  std::to_string(i) + "\nGenericDesktop.Y = 0\nGenericDesktop.Wheel = 0\n";
		EXPECT_EQ(read(f, 4096), one) << i;
	}

	hid_debug_unregister(hdev);
	// For a non-blocking reader, the empty stream is still reported as -EAGAIN after the device
	// has gone.
	read(f, 64, &ret);
	EXPECT_EQ(ret, -EAGAIN);
	f->f_flags = 0;	/* a blocking reader does not sleep on a device that went */
	read(f, 64, &ret);
	EXPECT_EQ(ret, -EIO);
	EXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned)(POLLERR | POLLHUP));
	close(f);
	EXPECT_EQ(g_refs, 0);
}

TEST_F(hid_debug_fixture, SetFieldShowsTheValueWritten)
{
	file *f = open_events();
	// Field 1 holds X, Y and Wheel, so index 2 is the last valid one. Index 3 is refused with -1
	// and must leave no line in the stream.
	hid_field *field = hdev->report_sets[HID_INPUT_REPORT].by_id[0]->fields[1];
	EXPECT_EQ(hid_set_field(field, 2, -7), 0);
	EXPECT_EQ(hid_set_field(field, 3, 1), -1);
	EXPECT_EQ(read(f, 100), "GenericDesktop.Wheel = -7\n");
	close(f);
}

}  // namespace
