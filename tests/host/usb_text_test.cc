// The texts user programs read about USB: the device list's lines from
// descriptors, and the monitor's "%du" and "%dt" lines from event records.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "drivers/usb/core/devices_text.h"
#include "drivers/usb/mon/mon_text.h"

namespace {

TEST(UsbDevicesText, TopologyAndBandwidthOfARootHub)
{
	usb_topology_info t = {1, 0, 0, 0, 0, 1, USB_SPEED_HIGH, 6};
	char buf[256];
	// The dump functions return the end of what they wrote, so the tests compare exactly the bytes
	// from buf to end and don't depend on a terminating NUL.
	char *end = usb_dump_topology_line(buf, buf + sizeof(buf), &t);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)),
		  "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 6\n");
	end = usb_dump_bandwidth(buf, buf + sizeof(buf), 0, true, 0, 0);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0\n");
	// The bool picks the budget the percentage is taken of: 800 us when true, 900 us when false.
	// 450 of 900 gives 50%.
	end = usb_dump_bandwidth(buf, buf + sizeof(buf), 450, false, 2, 1);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "B:  Alloc=450/900 us (50%), #Int=  2, #Iso=  1\n");
	usb_topology_info child = {1, 1, 1, 1, 1, 2, USB_SPEED_FULL, 0};
	end = usb_dump_topology_line(buf, buf + sizeof(buf), &child);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)),
		  "\nT:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  2 Spd=12   MxCh= 0\n");
}

TEST(UsbDevicesText, SpeedNames)
{
	EXPECT_STREQ(usb_speed_text(USB_SPEED_UNKNOWN), "12");
	EXPECT_STREQ(usb_speed_text(USB_SPEED_LOW), "1.5");
	EXPECT_STREQ(usb_speed_text(USB_SPEED_FULL), "12");
	EXPECT_STREQ(usb_speed_text(USB_SPEED_HIGH), "480");
	EXPECT_STREQ(usb_speed_text(USB_SPEED_VARIABLE), "??");
	EXPECT_STREQ(usb_speed_text(USB_SPEED_SUPER), "5000");
	EXPECT_STREQ(usb_speed_text((usb_device_speed)9), "??");
}

TEST(UsbDevicesText, DeviceAndClassNames)
{
	// Versions are BCD: 0x0200 prints as 2.00 and 0x0105 as 1.05. One call writes both the D: and
	// the P: line.
	usb_device_descriptor d = {18, 1, 0x0200, 0x42, 0, 0, 64, 0x46f4, 0x0001, 0x0105, 1, 2, 3, 1};
	char buf[256];
	char *end = usb_dump_device_descriptor(buf, buf + sizeof(buf), &d);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)),
		  "D:  Ver= 2.00 Cls=42(unk. ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
		  "P:  Vendor=46f4 ProdID=0001 Rev= 1.05\n");
	struct {
		int cls;
		const char *name;
	} const names[] = {{0x00, ">ifc"}, {0x03, "HID"}, {0x08, "stor."}, {0x09, "hub"}, {0x0e, "video"},
			   {0xe0, "wlcon"}, {0xef, "misc"}, {0xfe, "app."}, {0xff, "vend."}, {0x04, "unk."}};
	for (const auto &n : names)
		EXPECT_STREQ(usb_class_name(n.cls), n.name) << n.cls;
}

TEST(UsbDevicesText, ConfigurationInterfaceAndAssociation)
{
	// The last field counts in units of 2 mA, so 50 prints as 100mA. The bool only swaps the star
	// after the colon for a blank, which keeps the columns in line.
	usb_config_descriptor c = {9, 2, 34, 1, 1, 0, 0xa0, 50};
	char buf[256];
	char *end = usb_dump_config_descriptor(buf, buf + sizeof(buf), &c, true);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "C:* #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=100mA\n");
	end = usb_dump_config_descriptor(buf, buf + sizeof(buf), &c, false);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "C:  #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=100mA\n");
	usb_interface_descriptor i = {9, 4, 0, 0, 1, 3, 1, 2, 0};
	end = usb_dump_interface_descriptor(buf, buf + sizeof(buf), &i, true, "usbhid");
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)),
		  "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid\n");
	end = usb_dump_interface_descriptor(buf, buf + sizeof(buf), &i, false, "");
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "I:  If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02 Driver=\n");
	usb_interface_assoc_descriptor a = {8, 11, 2, 2, 0x0e, 3, 0, 0};
	end = usb_dump_iad_descriptor(buf, buf + sizeof(buf), &a);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "A:  FirstIf#= 2 IfCount= 2 Cls=0e(video) Sub=03 Prot=00\n");
	end = usb_dump_string(buf, buf + sizeof(buf), 1, "QEMU USB Tablet");
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "S:  Product=QEMU USB Tablet\n");
	// A string is cut to its first 100 characters: 50 of these 150 are dropped, and the newline
	// still ends the line.
	std::string longname(150, 'x');
	end = usb_dump_string(buf, buf + sizeof(buf), 2, longname.c_str());
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "S:  SerialNumber=" + std::string(100, 'x') + "\n");
}

TEST(UsbDevicesText, EndpointsByTypeAndSpeed)
{
	struct {
		usb_device_speed speed;
		u8 addr, attr;
		// At high speed, bits 11 and 12 hold the extra transactions per microframe: 0x1400 is 1024
		// bytes times 3, or 3072, and 0x0a00 is 512 times 2, or 1024. At full speed 0x1400 prints
		// as 1024, without the factor.
		u16 maxp;
		// Periodic high-speed endpoints encode the interval as a power of two: 4 means 2^3 = 8
		// microframes of 125 us, or 1ms. A full-speed interrupt endpoint gives milliseconds
		// directly. High-speed bulk reports an interval for OUT, but the IN row with the same
		// value 1 reads 0ms.
		u8 interval;
		const char *line;
	} const cases[] = {
		{USB_SPEED_FULL, 0x81, 3, 8, 10, "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n"},
		{USB_SPEED_HIGH, 0x81, 3, 4, 4, "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=1ms\n"},
		{USB_SPEED_HIGH, 0x81, 3, 4, 1, "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=125us\n"},
		{USB_SPEED_FULL, 0x02, 2, 64, 0, "E:  Ad=02(O) Atr=02(Bulk) MxPS=  64 Ivl=0ms\n"},
		{USB_SPEED_HIGH, 0x02, 2, 512, 1, "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=125us\n"},
		{USB_SPEED_HIGH, 0x81, 2, 512, 1, "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n"},
		{USB_SPEED_HIGH, 0x83, 1, 0x1400, 1, "E:  Ad=83(I) Atr=01(Isoc) MxPS=3072 Ivl=125us\n"},
		{USB_SPEED_HIGH, 0x83, 1, 0x0a00, 4, "E:  Ad=83(I) Atr=01(Isoc) MxPS=1024 Ivl=1ms\n"},
		{USB_SPEED_FULL, 0x03, 0x0d, 0x1400, 1, "E:  Ad=03(O) Atr=0d(Isoc) MxPS=1024 Ivl=1ms\n"},
		{USB_SPEED_HIGH, 0x00, 0, 64, 2, "E:  Ad=00(B) Atr=00(Ctrl) MxPS=  64 Ivl=250us\n"},
		{USB_SPEED_FULL, 0x80, 0, 8, 0, "E:  Ad=80(B) Atr=00(Ctrl) MxPS=   8 Ivl=0ms\n"},
		{USB_SPEED_FULL, 0x81, 1, 8, 0, "E:  Ad=81(I) Atr=01(Isoc) MxPS=   8 Ivl=0ms\n"},
	};
	for (const auto &c : cases) {
		usb_endpoint_descriptor d = {7, 5, c.addr, c.attr, c.maxp, c.interval, 0, 0};
		char buf[256];
		char *end = usb_dump_endpoint_descriptor(buf, buf + sizeof(buf), c.speed, &d);
		EXPECT_EQ(std::string(buf, (size_t)(end - buf)), c.line);
	}
}

// Zeroes the whole record first, so a test sets only what its line needs. Zero has a meaning of
// its own in data_flag: the formatter then dumps the data bytes, provided length is above 0.
mon_text_record record(int type, int etype, bool in)
{
	mon_text_record r;
	memset(&r, 0, sizeof(r));
	r.event_type = type;
	r.urb_id = 0xffff88000d1e2c00ul;
	r.timestamp = 1234567;
	r.bus = 1;
	r.device = 2;
	r.endpoint = etype == 0 ? 0 : 1;
	r.direction_in = in;
	r.endpoint_type = (char)etype;
	// With '-' the line carries the status. With 0 it carries the setup packet instead, and 'Z' is
	// printed itself, followed by underscores.
	r.setup_flag = '-';
	return r;
}

std::string line_u(const mon_text_record &r)
{
	char buf[250];
	int n = mon_text_format_u(&r, buf, sizeof(buf));
	return std::string(buf, (size_t)n);
}

// The t format leaves out the bus number and the interval and prints the endpoint in two digits:
// Ci:1:002:0 becomes Ci:002:00.
std::string line_t(const mon_text_record &r)
{
	char buf[250];
	int n = mon_text_format_t(&r, buf, sizeof(buf));
	return std::string(buf, (size_t)n);
}

TEST(UsbMonText, ControlSubmissionAndCompletion)
{
	mon_text_record s = record('S', 0, true);
	// The first two bytes print one by one, the rest as little-endian 16-bit words: 0x00, 0x01
	// reads 0100 and 0x40, 0 reads 0040.
	static const unsigned char setup[8] = {0x80, 6, 0x00, 0x01, 0, 0, 0x40, 0};
	memcpy(s.setup, setup, 8);
	s.setup_flag = 0;
	s.status = -115;
	s.length = 64;
	s.data_flag = '<';
	EXPECT_EQ(line_u(s), "ffff88000d1e2c00 1234567 S Ci:1:002:0 s 80 06 0100 0000 0040 64 <\n");
	EXPECT_EQ(line_t(s), "ffff88000d1e2c00 1234567 S Ci:002:00 s 80 06 0100 0000 0040 64 <\n");
	mon_text_record c = record('C', 0, true);
	c.length = 18;
	static const unsigned char dev[18] = {0x12, 1, 0, 2, 0, 0, 0, 8, 0x27, 6, 1, 0, 0, 0, 1, 3, 10, 1};
	memcpy(c.data_bytes, dev, 18);
	EXPECT_EQ(line_u(c), "ffff88000d1e2c00 1234567 C Ci:1:002:0 0 18 = 12010002 00000008 27060100 00000103 0a01\n");
	mon_text_record z = record('S', 0, false);
	z.setup_flag = 'Z';
	z.length = 0;
	EXPECT_EQ(line_u(z), "ffff88000d1e2c00 1234567 S Co:1:002:0 Z __ __ ____ ____ ____ 0\n");
}

TEST(UsbMonText, BulkInterruptIsochronousAndErrors)
{
	mon_text_record b = record('S', 2, true);
	b.status = -115;
	b.length = 512;
	b.data_flag = '<';
	EXPECT_EQ(line_u(b), "ffff88000d1e2c00 1234567 S Bi:1:002:1 -115 512 <\n");
	mon_text_record bo = record('C', 2, false);
	bo.length = 31;
	bo.data_flag = '>';
	EXPECT_EQ(line_u(bo), "ffff88000d1e2c00 1234567 C Bo:1:002:1 0 31 >\n");
	// length is the amount transferred, not what the line shows: it says 4096 and then dumps 32
	// bytes, in groups of four.
	mon_text_record big = record('C', 2, true);
	big.length = 4096;
	for (int i = 0; i < 32; i++)
		big.data_bytes[i] = (unsigned char)i;
	EXPECT_EQ(line_u(big), "ffff88000d1e2c00 1234567 C Bi:1:002:1 0 4096 = 00010203 04050607 08090a0b 0c0d0e0f "
			       "10111213 14151617 18191a1b 1c1d1e1f\n");
	mon_text_record i = record('C', 3, true);
	i.interval = 10;
	i.status = -2;
	i.length = 0;
	EXPECT_EQ(line_u(i), "ffff88000d1e2c00 1234567 C Ii:1:002:1 -2:10 0\n");
	EXPECT_EQ(line_t(i), "ffff88000d1e2c00 1234567 C Ii:002:01 -2 0\n");
	// Prints a bare -19 with no interval, unlike the completion above with -2:10. As length is 0,
	// the 'E' in data_flag does not appear either.
	mon_text_record e = record('E', 3, true);
	e.status = -19;
	e.timestamp = 0;
	e.bus = 0;
	e.data_flag = 'E';
	EXPECT_EQ(line_u(e), "ffff88000d1e2c00 0 E Ii:0:002:1 -19 0\n");
	mon_text_record z = record('S', 1, false);
	z.status = -115;
	z.interval = 8;
	z.start_frame = 5;
	// Seven packets are announced but five descriptors are listed, each as status:offset:length.
	// 1344 is the total for all seven, 7 * 192.
	z.iso_packet_count = 7;
	for (int k = 0; k < 5; k++)
		z.iso_descs[k] = {0, (unsigned)k * 192, 192};
	z.length = 1344;
	z.data_flag = 0;
	const std::string head = "ffff88000d1e2c00 1234567 S Zo:1:002:1 -115:8:5 7 0:0:192 0:192:192 0:384:192 "
				 "0:576:192 0:768:192 1344 = 00000000 ";
	EXPECT_EQ(line_u(z).substr(0, head.size()), head);
	mon_text_record zc = z;
	zc.event_type = 'C';
	zc.status = 0;
	zc.iso_error_count = 1;
	// The descriptors copied from z are still filled in, so it is the count of -1 that keeps them
	// off the line. The error count is the fourth number in 0:8:5:1.
	zc.iso_packet_count = -1;
	zc.length = 0;
	EXPECT_EQ(line_u(zc), "ffff88000d1e2c00 1234567 C Zo:1:002:1 0:8:5:1 -1 0\n");
}

TEST(UsbMonText, LineCutAtTheBuffer)
{
	mon_text_record big = record('C', 2, true);
	big.length = 4096;
	char buf[40];
	int n = mon_text_format_u(&big, buf, sizeof(buf));
	// The result is the number of characters stored, not the length the full line would have had.
	// Those 39 end right after the status 0, before the space and 4096, and the NUL takes the last
	// byte of buf.
	EXPECT_EQ(n, 39);
	EXPECT_EQ(strlen(buf), 39u);
	EXPECT_EQ(std::string(buf), std::string("ffff88000d1e2c00 1234567 C Bi:1:002:1 0 4096 =").substr(0, 39));
}

}  // namespace
