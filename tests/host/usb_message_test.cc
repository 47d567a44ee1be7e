// String reads and configuration changes over a fake device that answers
// the control requests: language discovery and its memory, the repairs of
// broken string descriptors, and the association descriptor each new
// interface is given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include "host_support.h"
#include "vorix/completion.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/workqueue.h"
#include "vorix/kref.h"
#include "vorix/slab.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

namespace {
// What the fake device answers: string descriptors by (index, language),
// with errors in place of some answers.
struct fake_device {
	std::map<std::pair<int, int>, std::vector<u8>> strings;
	int stall_index = -1;  // this index answers -EPIPE
	bool fails_long = false;  // reads longer than the descriptor fail
	std::vector<std::tuple<int, int, int>> reads; // index, language, wLength
	int set_configuration = -1;
} fake;

int answer(const usb_ctrlrequest *req, u8 *buf)
{
	if (req->bRequest == USB_REQ_SET_CONFIGURATION) {
		fake.set_configuration = req->wValue;
		return 0;
	}
	if (req->bRequest != USB_REQ_GET_DESCRIPTOR || (req->wValue >> 8) != USB_DT_STRING)
		return -EPIPE;
	int index = req->wValue & 0xff, lang = req->wIndex;
	fake.reads.emplace_back(index, lang, req->wLength);
	if (index == fake.stall_index)
		return -EPIPE;
	auto it = fake.strings.find({index, index ? lang : 0});
	if (it == fake.strings.end())
		return -EPIPE;
	const std::vector<u8> &d = it->second;
	if (fake.fails_long && req->wLength > d.size())
		return -EPIPE;
	size_t n = std::min<size_t>(req->wLength, d.size());
	memcpy(buf, d.data(), n);
	return (int)n;
}

// The last transfer without a setup packet, as it was submitted.
struct transfer_seen {
	unsigned int pipe;
	int interval, start_frame;
} last_transfer;
} // namespace

extern "C" {
// The transfer layer under the synchronous requests: each URB is answered
// and completed at once.
urb *usb_alloc_urb(int, gfp_t) { return (urb *)calloc(1, sizeof(urb)); }
void usb_free_urb(urb *u) { free(u); }
void usb_kill_urb(urb *) {}
int usb_submit_urb(urb *u, gfp_t)
{
	if (!u->setup_packet) {
		last_transfer = {u->pipe, u->interval, u->start_frame};
		u->status = 0;
		u->actual_length = u->transfer_buffer_length;
		u->complete(u);
		return 0;
	}
	int r = answer((const usb_ctrlrequest *)u->setup_packet, (u8 *)u->transfer_buffer);
	u->status = r < 0 ? r : 0;
	u->actual_length = r < 0 ? 0 : (u32)r;
	u->complete(u);
	return 0;
}
void complete(completion *c) { c->done++; }
unsigned long wait_for_completion_timeout(completion *c, unsigned long) { return c->done ? 1 : 0; }

// What the configuration change calls beyond these cases.
const char *dev_driver_string(const device *) { return "usb"; }
const char *dev_name(const device *) { return "1-1"; }
int usb_hcd_check_bandwidth(usb_device *, usb_host_config *, usb_interface *) { return 0; }
void usb_hcd_reset_endpoint(usb_device *, usb_host_endpoint *) {}
void usb_hcd_disable_endpoint(usb_device *, usb_host_endpoint *) {}
void usb_hcd_flush_endpoint(usb_device *, usb_host_endpoint *) {}
void usb_set_device_state(usb_device *udev, usb_device_state s) { udev->state = s; }
void device_initialize(device *) {}
int dev_set_name(device *, const char *, ...) { return 0; }
int device_add(device *) { return -ENODEV; }
void device_del(device *) {}
void put_device(device *) {}
int schedule_work(work_item *) { return 0; }
int try_module_get(module *) { return 1; }
void module_put(module *) {}
int __request_module(bool, const char *, ...) { return -ENOENT; }
bus_type usb_bus_type;
const device_type usb_if_device_type = {};
usb_device *usb_get_dev(usb_device *udev) { return udev; }
void usb_put_dev(usb_device *) {}
usb_interface *usb_ifnum_to_if(const usb_device *, unsigned int) { return nullptr; }
usb_host_interface *usb_altnum_to_altsetting(const usb_interface *intf, unsigned int altnum)
{
	for (unsigned int i = 0; i < intf->num_altsetting; i++)
		if (intf->altsetting[i].desc.bAlternateSetting == altnum)
			return &intf->altsetting[i];
	return nullptr;
}
int usb_lock_device_for_reset(usb_device *, const usb_interface *) { return -ENODEV; }
int usb_reset_device(usb_device *) { return -ENODEV; }
int usb_create_sysfs_intf_files(usb_interface *) { return 0; }
void usb_remove_sysfs_intf_files(usb_interface *) {}
int usb_create_ep_devs(device *, usb_host_endpoint *, usb_device *) { return 0; }
void usb_remove_ep_devs(usb_host_endpoint *) {}
}

namespace {
struct UsbStringFixture : ::testing::Test {
	usb_device udev{};
	void SetUp() override
	{
		fake = fake_device{};
		udev.state = USB_STATE_CONFIGURED;
	}
	static std::vector<u8> str(const std::string &ascii, int blength = -1, int type = USB_DT_STRING)
	{
		std::vector<u8> d = {(u8)(blength < 0 ? 2 + 2 * ascii.size() : blength), (u8)type};
		for (char c : ascii) {
			d.push_back((u8)c);
			d.push_back(0);
		}
		return d;
	}
	std::pair<int, std::string> read(int index, size_t size = 64)
	{
		char buf[256];
		memset(buf, 'x', sizeof(buf));
		int n = usb_string(&udev, index, buf, size);
		return {n, n >= 0 ? std::string(buf) : std::string()};
	}
};

TEST_F(UsbStringFixture, LanguageIsFoundOnceAndTheTextConverted)
{
	fake.strings[{0, 0}] = {6, USB_DT_STRING, 0x07, 0x04, 0x09, 0x04};
	fake.strings[{1, 0x0407}] = str("Maus");
	fake.strings[{2, 0x0407}] = {8, USB_DT_STRING, 'a', 0, 0xe9, 0, 0xac, 0x20}; // a, e acute, euro sign
	EXPECT_EQ(read(1), std::make_pair(4, std::string("Maus")));
	EXPECT_TRUE(udev.have_langid);
	EXPECT_EQ(udev.string_langid, 0x0407);
	EXPECT_EQ(read(2), std::make_pair(6, std::string("a\xc3\xa9\xe2\x82\xac")));
	// Room for 3 bytes and the zero: the euro sign's 3 do not fit.
	EXPECT_EQ(read(2, 4), std::make_pair(3, std::string("a\xc3\xa9")));
	int zero_reads = 0;
	for (auto &r : fake.reads)
		zero_reads += std::get<0>(r) == 0;
	EXPECT_EQ(zero_reads, 1) << "descriptor 0 is read once";
	EXPECT_EQ(read(0).first, -EINVAL);
}

// Descriptor 0 decides the language: a short or wrong-typed one falls back
// to 0x0409; one that stalls is remembered and later reads fail without
// asking the device.
TEST_F(UsbStringFixture, DescriptorZeroFailuresAreRepairedOrRemembered)
{
	const struct {
		const char *name;
		std::vector<u8> zero;
		bool stall;
		int want_len;
		int want_langid;
	} cases[] = {
		{"two bytes", {2, USB_DT_STRING}, false, 2, 0x0409},
		{"wrong type", {4, USB_DT_DEVICE, 0x07, 0x04}, false, 2, 0x0409},
		{"stalls", {}, true, -EPIPE, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		udev = usb_device{};
		udev.state = USB_STATE_CONFIGURED;
		if (c.stall)
			fake.stall_index = 0;
		else
			fake.strings[{0, 0}] = c.zero;
		fake.strings[{1, 0x0409}] = str("OK");
		EXPECT_EQ(read(1).first, c.want_len);
		EXPECT_EQ(udev.string_langid, c.want_langid);
		EXPECT_EQ((bool)udev.have_langid, !c.stall);
		if (c.stall) {
			size_t before = fake.reads.size();
			EXPECT_EQ(read(1).first, -EPIPE);
			EXPECT_EQ(fake.reads.size(), before) << "the device was asked again";
		}
	}
}

// Broken descriptors of the string itself, and the devices that need the
// length asked for first.
TEST_F(UsbStringFixture, BrokenStringDescriptorsAreRepaired)
{
	const struct {
		const char *name;
		std::vector<u8> desc;
		bool fails_long;
		u32 quirks;
		std::string want;
		int first_wlength;
	} cases[] = {
		{"plain", str("AB"), false, 0, "AB", 255},
		{"bLength 0 and type 0", str("AB", 0, 0), false, 0, "AB", 255},
		{"bLength 0 with trailing bytes", {0, 0, 'A', 0, 'B', 0, 0x01, 0x02}, false, 0, "AB", 255},
		{"odd length", {7, USB_DT_STRING, 'A', 0, 'B', 0, 'C'}, false, 0, "AB", 255},
		{"bLength beyond what came", str("AB", 40), false, 0, "AB", 255},
		{"long read fails", str("Long"), true, 0, "Long", 255},
		{"255-byte fetch quirk", str("Long"), true, USB_QUIRK_STRING_FETCH_255, "Long", 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake = fake_device{};
		udev = usb_device{};
		udev.state = USB_STATE_CONFIGURED;
		udev.have_langid = 1;
		udev.string_langid = 0x0409;
		udev.quirks = c.quirks;
		fake.fails_long = c.fails_long;
		fake.strings[{3, 0x0409}] = c.desc;
		EXPECT_EQ(read(3), std::make_pair((int)c.want.size(), c.want));
		ASSERT_FALSE(fake.reads.empty());
		EXPECT_EQ(std::get<2>(fake.reads.front()), c.first_wlength);
	}
	// Nothing usable: 0 or 1 byte is -EINVAL.
	fake.fails_long = false;
	udev.quirks = 0;
	fake.strings[{4, 0x0409}] = {1};
	EXPECT_EQ(read(4).first, -EINVAL);
	udev.state = USB_STATE_SUSPENDED;
	EXPECT_EQ(read(3).first, -EHOSTUNREACH);
}

TEST_F(UsbStringFixture, CachedStringIsAnExactCopy)
{
	udev.have_langid = 1;
	udev.string_langid = 0x0409;
	fake.strings[{5, 0x0409}] = str("Keyboard");
	char *s = usb_cache_string(&udev, 5);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "Keyboard");
	kfree(s);
	EXPECT_EQ(usb_cache_string(&udev, 0), nullptr);
	EXPECT_EQ(usb_cache_string(&udev, 9), nullptr);
}
// Each new interface gets the first association descriptor whose range
// holds its index; the configuration's string is read unless the device
// has the quirk against configuration and interface strings.
TEST(UsbSetConfiguration, InterfacesGetTheirAssociationAndTheStringQuirkHolds)
{
	for (u32 quirks : {0u, (u32)USB_QUIRK_CONFIG_INTF_STRINGS}) {
		SCOPED_TRACE(quirks ? "with the string quirk" : "without quirks");
		fake = fake_device{};
		fake.strings[{0, 0}] = {4, USB_DT_STRING, 0x09, 0x04};
		fake.strings[{7, 0x0409}] = {8, USB_DT_STRING, 'C', 0, 'f', 0, 'g', 0};
		usb_bus bus{};
		bus.busnum = 1;
		usb_device udev{};
		udev.bus = &bus;
		strcpy(udev.devpath, "1");
		udev.state = USB_STATE_ADDRESS;
		udev.authorized = 1;
		udev.bus_mA = 500;
		udev.quirks = quirks;
		usb_host_config config{};
		udev.config = &config;
		udev.descriptor.bNumConfigurations = 1;
		config.desc.bConfigurationValue = 1;
		config.desc.bNumInterfaces = 4;
		config.desc.iConfiguration = 7;
		usb_interface_assoc_descriptor iads[4] = {};
		iads[0].bFirstInterface = 0, iads[0].bInterfaceCount = 2;
		iads[1].bFirstInterface = 1, iads[1].bInterfaceCount = 2; // interface 1 twice: the first one stays
		iads[2].bFirstInterface = 3, iads[2].bInterfaceCount = 0; // empty: matches nothing
		for (int i = 0; i < 3; i++)
			config.intf_assoc[i] = &iads[i];
		std::vector<usb_interface_cache *> caches;
		for (int i = 0; i < 4; i++) {
			auto *c = (usb_interface_cache *)calloc(1, sizeof(usb_interface_cache) + sizeof(usb_host_interface));
			c->num_altsetting = 1;
			kref_init(&c->ref);
			c->altsetting[0].desc.bInterfaceNumber = (u8)i;
			config.intf_cache[i] = c;
			caches.push_back(c);
		}
		ASSERT_EQ(usb_set_configuration(&udev, 1), 0);
		EXPECT_EQ(fake.set_configuration, 1);
		ASSERT_EQ(udev.actconfig, &config);
		usb_interface_assoc_descriptor *want[4] = {&iads[0], &iads[0], &iads[1], nullptr};
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(config.interface[i]->intf_assoc, want[i]) << "interface " << i;
		if (quirks) {
			EXPECT_EQ(config.string, nullptr);
			EXPECT_TRUE(fake.reads.empty()) << "a string was read";
		} else {
			ASSERT_NE(config.string, nullptr);
			EXPECT_STREQ(config.string, "Cfg");
		}
		for (int i = 0; i < 4; i++)
			kfree(config.interface[i]);
		kfree(config.string);
		for (auto *c : caches)
			free(c);
	}
}

// A blocking transfer to an interrupt endpoint goes out as an interrupt
// URB polled at the endpoint's own period: bInterval counts frames at low
// and full speed and is an exponent of microframes at high speed.
TEST(UsbBulkMsg, InterruptEndpointGetsItsPeriod)
{
	const struct {
		usb_device_speed speed;
		u8 bInterval;
		int interval;
	} cases[] = {
		{USB_SPEED_HIGH, 4, 8}, {USB_SPEED_HIGH, 1, 1}, {USB_SPEED_HIGH, 16, 32768},
		{USB_SPEED_FULL, 4, 4}, {USB_SPEED_LOW, 10, 10},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "speed " << c.speed << " bInterval " << (int)c.bInterval);
		usb_device udev{};
		udev.speed = c.speed;
		udev.devnum = 3;
		usb_host_endpoint ep{};
		ep.desc.bEndpointAddress = USB_DIR_IN | 1;
		ep.desc.bmAttributes = USB_ENDPOINT_XFER_INT;
		ep.desc.bInterval = c.bInterval;
		udev.ep_in[1] = &ep;
		last_transfer = {};
		u8 buf[8];
		int got = -1;
		ASSERT_EQ(usb_bulk_msg(&udev, usb_rcvbulkpipe(&udev, 1), buf, sizeof(buf), &got, 1000), 0);
		EXPECT_EQ(got, 8);
		EXPECT_EQ(usb_pipetype(last_transfer.pipe), PIPE_INTERRUPT);
		EXPECT_EQ(last_transfer.interval, c.interval);
		EXPECT_EQ(last_transfer.start_frame, -1);
	}
}
} // namespace

// Removing a configuration says which endpoints' URBs it cancels: all of
// them, or all but endpoint 0's when that one stays.
TEST(UsbDisableDevice, SaysWhichURBsItCancels)
{
	for (int skip_ep0 : {1, 0}) {
		usb_device udev{};
		(void)host_log_take();
		usb_disable_device(&udev, skip_ep0);
		std::string log = host_log_take();
		const char *want = skip_ep0 ? "usb_disable_device nuking non-ep0 URBs\n" : "usb_disable_device nuking all URBs\n";
		EXPECT_NE(log.find(want), std::string::npos) << log;
	}
}
