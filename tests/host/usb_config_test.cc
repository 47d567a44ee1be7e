// Configuration descriptors from a simulated device: what the cache holds
// and what is repaired, skipped or refused, over a table of descriptor
// sets, valid and malformed.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/usb.h"

namespace {
// The simulated device: one raw blob per configuration index, or an error.
struct fake_config {
	std::vector<unsigned char> bytes;
	int error = 0;
	int all_error = 0;	/* for the read of the whole configuration only */
	std::vector<unsigned char> later;	/* if set, what the reads after the first return */
	// Counts the requests, so that the second and later ones can be answered from later instead of
	// bytes.
	int reads = 0;
};
// The position in this vector is the descriptor index the parser asks for. parse() replaces the
// contents, so devices do not carry over between tests.
std::vector<fake_config> g_configs;
}  // namespace

extern "C" {
// Memory not asked zeroed comes filled, so that bytes the parser never
// read show up as 0xaa instead of passing as zeroes.
void *__kmalloc(size_t size, unsigned flags)
{
	// A size of zero still gets one byte, so the caller receives a real pointer it can free.
	void *p = std::malloc(size ? size : 1);
	memset(p, (flags & __GFP_ZERO) ? 0 : 0xaa, size ? size : 1);
	return p;
}
const char *dev_driver_string(const device *) { return "usb"; }
// Together with the driver string above this gives the "usb 1-1:" prefix that the expected log
// lines contain.
const char *dev_name(const device *) { return "1-1"; }
// Answers like a device: an unknown type or index gives -EPIPE, as for a stalled request, and a
// reply shorter than the request is returned short with its true length. The parser must therefore
// trust the return value and not the size it asked for.
int usb_get_descriptor(usb_device *, unsigned char type, unsigned char index, void *buf, int size)
{
	if (type != USB_DT_CONFIG || index >= g_configs.size())
		return -EPIPE;
	fake_config &c = g_configs[index];
	// The count goes up on every call, even one that then fails. The old value is tested, so the
	// first read sees 0 and gets bytes, and later ones get later if it was filled.
	const std::vector<unsigned char> &reply = c.reads++ && !c.later.empty() ? c.later : c.bytes;
	if (c.error)
		return c.error;
	// The parser first reads just the 9-byte header and then the whole length that it announces. A
	// size above 9 marks that second read.
	if (c.all_error && size > USB_DT_CONFIG_SIZE)
		return c.all_error;
	int n = std::min<int>(size, (int)reply.size());
	memcpy(buf, reply.data(), (size_t)n);
	return n;
}
}

namespace {
using bytes = std::vector<unsigned char>;

// Multi-byte fields are little-endian, so the low byte of the total goes first. The totals and
// counts are written as given and may contradict what follows, which is what the malformed rows
// depend on.
bytes cfg(int total, int nintf, int value = 1)
{
	return {9, 2, (unsigned char)total, (unsigned char)(total >> 8), (unsigned char)nintf, (unsigned char)value, 0, 0x80, 50};
}
// neps is only what the descriptor claims. How many endpoint descriptors really follow is up to
// the caller.
bytes intf(int num, int alt, int neps, int cls = 8)
{
	return {9, 4, (unsigned char)num, (unsigned char)alt, (unsigned char)neps, (unsigned char)cls, 6, 0x50, 0};
}
bytes ep(int addr, int attr, int maxp, int interval)
{
	return {7, 5, (unsigned char)addr, (unsigned char)attr, (unsigned char)maxp, (unsigned char)(maxp >> 8),
		(unsigned char)interval};
}
bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
// The header's total length set to what follows.
bytes sized(bytes b)
{
	// Bytes 2 and 3 hold wTotalLength, low byte first: a set of 300 bytes gets 0x2c and 0x01. The
	// vector must start with a configuration header, whose earlier total is overwritten.
	b[2] = (unsigned char)b.size();
	b[3] = (unsigned char)(b.size() >> 8);
	return b;
}

// The outcome of one parse. The caller owns udev and hands it to release(), or frees it directly
// where no configuration was allocated.
struct parsed {
	int rc;
	usb_device *udev;
	std::string log;
};

parsed parse(std::vector<fake_config> configs, int nconfigs, usb_device_speed speed = USB_SPEED_HIGH)
{
	g_configs = std::move(configs);
	auto *udev = (usb_device *)calloc(1, sizeof(usb_device));
	// Without this flag usb_get_configuration reads nothing and reports success with no
	// configurations.
	udev->authorized = 1;
	udev->speed = speed;
	udev->descriptor.bNumConfigurations = (u8)nconfigs;
	(void)host_log_take();
	int rc = usb_get_configuration(udev);
	// The log buffer was emptied just before the parse, so this text holds the messages of this
	// run alone.
	return {rc, udev, host_log_take()};
}

// Also run after failed parses, so it checks that a partly filled cache can be taken down and that
// the device no longer points to it afterwards.
void release(usb_device *udev)
{
	usb_destroy_configuration(udev);
	EXPECT_EQ(udev->config, nullptr);
	free(udev);
}

struct config_case {
	const char *name;
	bytes blob;
	usb_device_speed speed;
	int want_rc;
	int want_nintf;			/* bNumInterfaces afterwards */
	int want_total;			/* wTotalLength afterwards, -1: do not care */
	// The length of this list and the next decides how many interfaces are checked. An empty list
	// checks none, which is not the same as expecting zero.
	std::vector<int> want_alts;	/* altsettings held per cached interface */
	std::vector<int> want_eps;	/* endpoints held in the first altsetting of each */
	// Each entry is searched for anywhere in the log, so neither the order nor further messages
	// matter.
	std::vector<const char *> want_log;
};

class ConfigTable : public ::testing::TestWithParam<config_case> {};

TEST_P(ConfigTable, ParsesOrRepairs)
{
	const config_case &c = GetParam();
	parsed p = parse({{c.blob}}, 1, c.speed);
	ASSERT_EQ(p.rc, c.want_rc) << p.log;
	usb_host_config *cf = &p.udev->config[0];
	// The counts are compared only after a successful parse, so in the refused rows those columns
	// are not read. The log is checked in both cases.
	if (c.want_rc == 0) {
		EXPECT_EQ(cf->desc.bNumInterfaces, c.want_nintf) << p.log;
		if (c.want_total >= 0) {
			EXPECT_EQ(cf->desc.wTotalLength, c.want_total) << p.log;
		}
		for (size_t i = 0; i < c.want_alts.size(); i++) {
			ASSERT_NE(cf->intf_cache[i], nullptr);
			EXPECT_EQ((int)cf->intf_cache[i]->num_altsetting, c.want_alts[i]) << "interface " << i << p.log;
		}
		for (size_t i = 0; i < c.want_eps.size(); i++)
			EXPECT_EQ(cf->intf_cache[i]->altsetting[0].desc.bNumEndpoints, c.want_eps[i]) << p.log;
	}
	for (const char *m : c.want_log)
		EXPECT_NE(p.log.find(m), std::string::npos) << "missing: " << m << "\nlog:\n" << p.log;
	release(p.udev);
}

// Addresses run from 0x81 to 0x8f and then start again, so with 31 endpoints some repeat. The row
// that uses this is about the limit of 30 for one altsetting.
bytes many_eps(int n)
{
	bytes b = cat({cfg(0, 1), intf(0, 0, n)});
	for (int i = 0; i < n; i++) {
		bytes e = ep(0x81 + (i % 15), 2, 512, 0);
		b.insert(b.end(), e.begin(), e.end());
	}
	return sized(b);
}

// Each altsetting has its own number and no endpoints. With 130 the set is 9 + 130 * 9 = 1179
// bytes, so the total length needs its high byte.
bytes many_alts(int n)
{
	bytes b = cfg(0, 1);
	for (int i = 0; i < n; i++) {
		bytes a = intf(0, i, 0);
		b.insert(b.end(), a.begin(), a.end());
	}
	return sized(b);
}

const bytes device_desc = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x27, 0x06, 1, 0, 0, 1, 0, 0, 0, 1};

// The total afterwards counts only the usable part: a header and one interface make 18 bytes, so
// one excess byte takes it from 19 back to 18. The storage row is 9 + 9 + 7 + 7 = 32. An invalid
// interrupt interval becomes 32 at full speed, counted in milliseconds. At high speed it becomes
// 9, an exponent: 2^8 = 256 microframes of 125 microseconds, also 32 ms.
const config_case config_cases[] = {
	{"storage", sized(cat({cfg(0, 1), intf(0, 0, 2), ep(0x81, 2, 512, 0), ep(0x02, 2, 512, 0)})), USB_SPEED_HIGH, 0,
	 1, 32, {1}, {2}, {}},
	{"two_alts", sized(cat({cfg(0, 1), intf(0, 0, 0), intf(0, 1, 1), ep(0x81, 1, 64, 1)})), USB_SPEED_FULL, 0, 1, -1,
	 {2}, {0}, {}},
	{"duplicate_alt", sized(cat({cfg(0, 1), intf(0, 0, 1), ep(0x81, 2, 64, 0), intf(0, 0, 1), ep(0x82, 2, 64, 0)})),
	 USB_SPEED_FULL, 0, 1, -1, {1}, {1},
	 {"<4>usb 1-1: Duplicate descriptor for config 1 interface 0 altsetting 0, skipping"}},
	{"interface_numbers_0_and_5", sized(cat({cfg(0, 2), intf(0, 0, 0), intf(5, 0, 0)})), USB_SPEED_FULL, 0, 2, -1,
	 {1, 1}, {},
	 {"config 1 has an invalid interface number: 5 but max is 1", "config 1 has no interface number 1"}},
	{"endpoint_zero_skipped", sized(cat({cfg(0, 1), intf(0, 0, 2), ep(0x80, 2, 64, 0), ep(0x81, 2, 64, 0)})),
	 USB_SPEED_FULL, 0, 1, -1, {1}, {1},
	 {"config 1 interface 0 altsetting 0 has an invalid endpoint with address 0x80, skipping"}},
	{"excess_byte", [] { bytes b = sized(cat({cfg(0, 1), intf(0, 0, 0)})); b.push_back(0); b[2]++; return b; }(),
	 USB_SPEED_FULL, 0, 1, 18, {1}, {}, {"config 1 descriptor has 1 excess byte, ignoring"}},
	{"descriptor_past_the_end", [] { bytes b = sized(cat({cfg(0, 1), intf(0, 0, 0)})); b.push_back(40); b.push_back(5); b[2] += 2; return b; }(),
	 USB_SPEED_FULL, 0, 1, 18, {1}, {},
	 {"config 1 has an invalid descriptor of length 40, skipping remainder of the config"}},
	{"zero_length_descriptor", [] { bytes b = sized(cat({cfg(0, 1), intf(0, 0, 0)})); b.push_back(0); b.push_back(5); b[2] += 2; return b; }(),
	 USB_SPEED_FULL, 0, 1, 18, {1}, {}, {"has an invalid descriptor of length 0"}},
	{"interrupt_interval_fs_zero", sized(cat({cfg(0, 1), intf(0, 0, 1, 3), ep(0x81, 3, 8, 0)})), USB_SPEED_FULL, 0, 1,
	 -1, {1}, {1}, {"endpoint 0x81 has an invalid bInterval 0, changing to 32"}},
	{"interrupt_interval_hs_zero", sized(cat({cfg(0, 1), intf(0, 0, 1, 3), ep(0x81, 3, 8, 0)})), USB_SPEED_HIGH, 0, 1,
	 -1, {1}, {1}, {"endpoint 0x81 has an invalid bInterval 0, changing to 9"}},
	{"interrupt_interval_hs_32", sized(cat({cfg(0, 1), intf(0, 0, 1, 3), ep(0x81, 3, 8, 32)})), USB_SPEED_HIGH, 0, 1,
	 -1, {1}, {1}, {"endpoint 0x81 has an invalid bInterval 32, changing to 9"}},
	{"bulk_on_low_speed", sized(cat({cfg(0, 1), intf(0, 0, 1), ep(0x81, 2, 64, 0)})), USB_SPEED_LOW, 0, 1, -1, {1},
	 {1}, {"endpoint 0x81 is Bulk; changing to Interrupt"}},
	{"hs_bulk_maxpacket", sized(cat({cfg(0, 1), intf(0, 0, 1), ep(0x81, 2, 64, 0)})), USB_SPEED_HIGH, 0, 1, -1, {1},
	 {1}, {"bulk endpoint 0x81 has invalid maxpacket 64"}},
	{"thirty_one_endpoints", many_eps(31), USB_SPEED_HIGH, 0, 1, -1, {1}, {30},
	 {"too many endpoints for config 1 interface 0 altsetting 0: 31, using maximum allowed: 30"}},
	{"short_interface_descriptor", sized(cat({cfg(0, 1), bytes{5, 4, 0, 0, 0}, intf(0, 0, 0)})), USB_SPEED_FULL, 0, 1,
	 -1, {1}, {}, {"config 1 has an invalid interface descriptor of length 5, skipping"}},
	{"no_interfaces", sized(cfg(0, 0)), USB_SPEED_FULL, 0, 0, 9, {}, {}, {"config 1 has no interfaces?"}},
	{"too_many_interfaces", sized(cat({cfg(0, 40), intf(0, 0, 0)})), USB_SPEED_FULL, 0, 1, -1, {1}, {},
	 {"config 1 has too many interfaces: 40, using maximum allowed: 32"}},
	{"header_longer_than_read", bytes{40, 2, 9, 0, 1, 1, 0, 0x80, 50}, USB_SPEED_FULL, 0, 0, 9, {}, {},
	 {"config 1 has 0 interfaces, different from the descriptor's value: 1"}},
	{"not_a_config", bytes{9, 4, 9, 0, 1, 1, 0, 0x80, 50}, USB_SPEED_FULL, -EINVAL, 0, 0, {}, {},
	 {"invalid descriptor for config index 0: type = 0x4, length = 9"}},
	{"unexpected_device_descriptor", sized(cat({cfg(0, 1), device_desc, intf(0, 0, 0)})), USB_SPEED_FULL, 0, 1, -1,
	 {1}, {}, {"config 1 contains an unexpected descriptor of type 0x1, skipping"}},
	{"missing_altsetting", sized(cat({cfg(0, 1), intf(0, 0, 0), intf(0, 2, 0)})), USB_SPEED_FULL, 0, 1, -1, {2}, {},
	 {"config 1 interface 0 has no altsetting 1"}},
	{"endpoint_count_differs", sized(cat({cfg(0, 1), intf(0, 0, 2), ep(0x81, 2, 64, 0)})), USB_SPEED_FULL, 0, 1, -1,
	 {1}, {1},
	 {"config 1 interface 0 altsetting 0 has 1 endpoint descriptor, different from the interface descriptor's value: 2"}},
	{"too_many_altsettings", many_alts(130), USB_SPEED_FULL, 0, 1, -1, {128}, {},
	 {"too many alternate settings for config 1 interface 0: 130, using maximum allowed: 128"}},
	{"short_config_header", bytes{7, 2, 9, 0, 1, 1, 0, 0x80, 50}, USB_SPEED_FULL, -EINVAL, 0, 0, {}, {},
	 {"invalid descriptor for config index 0: type = 0x2, length = 7"}},
};

// The row's name becomes part of the test name, so names may contain only letters, digits and
// underscores and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Usb, ConfigTable, ::testing::ValuesIn(config_cases),
			 [](const ::testing::TestParamInfo<config_case> &i) { return std::string(i.param.name); });

// SuperSpeed endpoints: the companion after each is kept, with its values
// clamped to what the endpoint's type allows, or minimum values without one.
bytes comp(int burst, int attr, int bpi)
{
	return {6, 0x30, (unsigned char)burst, (unsigned char)attr, (unsigned char)bpi, (unsigned char)(bpi >> 8)};
}

struct companion_case {
	const char *name;
	bytes endpoint_and_rest;	/* after the interface descriptor */
	int burst, attr, bpi;		/* of the first endpoint's companion */
	// Bytes of other descriptors that follow the endpoint: the first counts those kept with the
	// companion, the second those kept with the endpoint itself when it has no companion.
	int comp_extralen, ep_extralen;
	const char *want_log;		/* nullptr: no warning */
};

class CompanionTable : public ::testing::TestWithParam<companion_case> {};

TEST_P(CompanionTable, KeptAndClamped)
{
	const companion_case &c = GetParam();
	parsed p = parse({{sized(cat({cfg(0, 1), intf(0, 0, 1), c.endpoint_and_rest}))}}, 1, USB_SPEED_SUPER);
	ASSERT_EQ(p.rc, 0) << p.log;
	usb_host_interface *alt = &p.udev->config[0].intf_cache[0]->altsetting[0];
	// The interface claims one endpoint, so one is kept even in the row that supplies a second.
	ASSERT_EQ(alt->desc.bNumEndpoints, 1) << p.log;
	usb_host_ss_ep_comp *sc = alt->endpoint[0].ss_ep_comp;
	ASSERT_NE(sc, nullptr);
	// Type and length must be right even where the device sent no companion, since the minimum
	// values are presented as a complete descriptor.
	EXPECT_EQ(sc->desc.bDescriptorType, 0x30);
	EXPECT_EQ(sc->desc.bLength, 6);
	EXPECT_EQ(sc->desc.bMaxBurst, c.burst) << p.log;
	EXPECT_EQ(sc->desc.bmAttributes, c.attr) << p.log;
	EXPECT_EQ(sc->desc.wBytesPerInterval, c.bpi) << p.log;
	EXPECT_EQ(sc->extralen, c.comp_extralen) << p.log;
	EXPECT_EQ(alt->endpoint[0].extralen, c.ep_extralen) << p.log;
	if (c.want_log) {
		EXPECT_NE(p.log.find(c.want_log), std::string::npos) << "missing: " << c.want_log << "\nlog:\n" << p.log;
	} else {
		// "<4>" is the level mark of a warning, so these rows must parse without one.
		EXPECT_EQ(p.log.find("<4>"), std::string::npos) << p.log;
	}
	release(p.udev);
}

const bytes hid_class = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0};

// Limits follow from the endpoint: packet size times burst + 1, and for isochronous also times
// Mult + 1. With 1024, burst 1 and attribute 2 that is 1024 * 2 * 3 = 6144, so 7000 is cut and
// 6144 passes. The interrupt row allows 64 * 2 = 128. Bulk streams are a power of two: 16 means
// 65536, and 17 is too many. Endpoint 0x81 appears in the log as 129.
const companion_case companion_cases[] = {
	{"bulk_streams_kept", cat({ep(0x81, 2, 1024, 0), comp(4, 16, 0)}), 4, 16, 0, 0, 0, nullptr},
	{"extra_after_companion", cat({ep(0x81, 3, 64, 4), comp(0, 0, 64), hid_class}), 0, 0, 64, 9, 0, nullptr},
	{"missing_uses_minimum", cat({ep(0x81, 3, 64, 4), hid_class}), 0, 0, 64, 0, 9,
	 "has no SuperSpeed companion descriptor"},
	{"followed_by_endpoint", cat({ep(0x81, 2, 1024, 0), ep(0x02, 2, 1024, 0)}), 0, 0, 0, 0, 0,
	 "<4>usb 1-1: No SuperSpeed endpoint companion for config 1  interface 0 altsetting 0 ep 129: using minimum values"},
	{"burst_above_15", cat({ep(0x81, 2, 1024, 0), comp(20, 0, 0)}), 15, 0, 0, 0, 0,
	 "Endpoint with bMaxBurst = 20 in config 1 interface 0 altsetting 0 ep 129: setting to 15"},
	{"control_burst", cat({ep(0x01, 0, 512, 0), comp(3, 0, 0)}), 0, 0, 0, 0, 0,
	 "Control endpoint with bMaxBurst = 3 in config 1 interface 0 altsetting 0 ep 1: setting to zero"},
	{"interrupt_attributes", cat({ep(0x81, 3, 64, 4), comp(0, 5, 64)}), 0, 0, 64, 0, 0,
	 "Interrupt endpoint with bmAttributes = 5 in config 1 interface 0 altsetting 0 ep 129: setting to zero"},
	{"bulk_too_many_streams", cat({ep(0x81, 2, 1024, 0), comp(0, 17, 0)}), 0, 16, 0, 0, 0,
	 "Bulk endpoint with more than 65536 streams in config 1 interface 0 altsetting 0 ep 129: setting to max"},
	{"isoc_mult", cat({ep(0x81, 1, 1024, 1), comp(0, 3, 1024)}), 0, 2, 1024, 0, 0,
	 "Isoc endpoint has Mult of 4 in config 1 interface 0 altsetting 0 ep 129: setting to 3"},
	{"isoc_bytes_per_interval", cat({ep(0x81, 1, 1024, 1), comp(1, 2, 7000)}), 1, 2, 6144, 0, 0,
	 "Isoc endpoint with wBytesPerInterval of 7000 in config 1 interface 0 altsetting 0 ep 129: setting to 6144"},
	{"int_bytes_per_interval", cat({ep(0x81, 3, 64, 4), comp(1, 0, 200)}), 1, 0, 128, 0, 0,
	 "Int endpoint with wBytesPerInterval of 200 in config 1 interface 0 altsetting 0 ep 129: setting to 128"},
	{"isoc_within_limit", cat({ep(0x81, 1, 1024, 1), comp(1, 2, 6144)}), 1, 2, 6144, 0, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Usb, CompanionTable, ::testing::ValuesIn(companion_cases),
			 [](const ::testing::TestParamInfo<companion_case> &i) { return std::string(i.param.name); });

// Interface association descriptors fill the sixteen slots in the order
// found; a seventeenth is skipped with a warning, not stored past them.
TEST(UsbConfig, AssociationsBeyondSixteenSkipped)
{
	bytes b = cfg(0, 1);
	for (int i = 0; i < 17; i++) {
		// The loop index is stored as the first interface number, which serves as a tag: the check
		// below can then tell that slot i holds the i-th descriptor.
		bytes iad = {8, 11, (unsigned char)i, 1, 2, 2, 0, 0};
		b.insert(b.end(), iad.begin(), iad.end());
	}
	bytes i0 = intf(0, 0, 0);
	b.insert(b.end(), i0.begin(), i0.end());
	parsed p = parse({{sized(b)}}, 1);
	ASSERT_EQ(p.rc, 0) << p.log;
	usb_host_config *cf = &p.udev->config[0];
	for (int i = 0; i < USB_MAXIADS; i++) {
		ASSERT_NE(cf->intf_assoc[i], nullptr) << i;
		EXPECT_EQ(cf->intf_assoc[i]->bFirstInterface, i);
	}
	// Parsing records interfaces in intf_cache, so a pointer found here would be a stray one.
	EXPECT_EQ(cf->interface[0], nullptr);
	EXPECT_NE(p.log.find("<4>usb 1-1: found more Interface Association Descriptors than allocated for in configuration 1"),
		  std::string::npos)
		<< p.log;
	EXPECT_EQ(cf->desc.bNumInterfaces, 1);
	release(p.udev);
}

TEST(UsbConfig, TooManyConfigurationsKeepsEight)
{
	std::vector<fake_config> cs;
	// Configuration values run from 1 to 9, so the last one kept, at index 7, must carry value 8.
	for (int i = 0; i < 9; i++)
		cs.push_back({sized(cat({cfg(0, 1, i + 1), intf(0, 0, 0)}))});
	parsed p = parse(cs, 9);
	EXPECT_EQ(p.rc, 0);
	EXPECT_EQ(p.udev->descriptor.bNumConfigurations, 8);
	EXPECT_NE(p.log.find("too many configurations: 9, using maximum allowed: 8"), std::string::npos) << p.log;
	EXPECT_EQ(p.udev->config[7].desc.bConfigurationValue, 8);
	release(p.udev);
}

TEST(UsbConfig, UnreadableConfigurationChopsTheRest)
{
	// The second configuration fails at its header read. With a usable one before it this is no
	// error for the device: the call succeeds and the count drops from 2 to 1. The -32 in the log
	// is -EPIPE.
	parsed p = parse({{sized(cat({cfg(0, 1), intf(0, 0, 0)}))}, {{}, -EPIPE}}, 2);
	EXPECT_EQ(p.rc, 0);
	EXPECT_EQ(p.udev->descriptor.bNumConfigurations, 1);
	EXPECT_NE(p.log.find("unable to read config index 1 descriptor/start: -32"), std::string::npos) << p.log;
	EXPECT_NE(p.log.find("chopping to 1 config(s)"), std::string::npos) << p.log;
	release(p.udev);
}

// The whole of a configuration unreadable after its header: the error is
// returned and the configurations before it are kept.
TEST(UsbConfig, UnreadableWholeConfigurationFails)
{
	// The third member, all_error, lets the header read succeed and fails the longer one. Unlike a
	// failure at the header, this makes the whole call fail.
	parsed p = parse({{sized(cat({cfg(0, 1), intf(0, 0, 0)}))}, {sized(cat({cfg(0, 1, 2), intf(0, 0, 0)})), 0, -EPIPE}},
			 2);
	EXPECT_EQ(p.rc, -EPIPE);
	EXPECT_EQ(p.udev->descriptor.bNumConfigurations, 1);
	EXPECT_EQ(p.udev->rawdescriptors[1], nullptr);
	EXPECT_NE(p.log.find("<3>usb 1-1: unable to read config index 1 descriptor/all"), std::string::npos) << p.log;
	release(p.udev);
}

TEST(UsbConfig, TotalLengthBelowHeaderReadsNine)
{
	// The header announces 5 bytes, less than its own 9. The parser has to raise the length to the
	// header's size and not cut the read short.
	bytes b = cat({cfg(5, 0)});
	parsed p = parse({{b}}, 1);
	EXPECT_EQ(p.rc, 0);
	EXPECT_EQ(p.udev->config[0].desc.wTotalLength, 9);
	release(p.udev);
}

TEST(UsbConfig, TooShortHeaderRefused)
{
	// Three bytes stop inside wTotalLength, which fills bytes 2 and 3, so there is no length to go
	// by. Four bytes are enough to continue, as a later test shows.
	parsed p = parse({{bytes{9, 2, 9}}}, 1);
	EXPECT_EQ(p.rc, -EINVAL);
	EXPECT_NE(p.log.find("config index 0 descriptor too short (expected 9, got 3)"), std::string::npos) << p.log;
	release(p.udev);
}

// A refused header keeps the device's own interface count out of the
// cache: the release walks bNumInterfaces slots of intf_cache.
TEST(UsbConfig, RefusedHeaderHoldsNoInterfaces)
{
	for (const bytes &b : {bytes{9, 4, 9, 0, 255, 1, 0, 0x80, 50}, bytes{7, 2, 9, 0, 200, 1, 0, 0x80, 50}}) {
		// The second configuration is valid but not reached, because the refusal of the first ends
		// the parse. The refused one still counts, so the count ends at 1.
		parsed p = parse({{b}, {sized(cat({cfg(0, 1, 2), intf(0, 0, 0)}))}}, 2);
		EXPECT_EQ(p.rc, -EINVAL) << p.log;
		EXPECT_EQ(p.udev->descriptor.bNumConfigurations, 1);
		EXPECT_EQ(p.udev->config[0].desc.bNumInterfaces, 0);
		release(p.udev);
	}
}

// A device whose second reply is not what its first said: a refused
// header still counts no further than the buffer holds, since sysfs
// copies that many bytes of it to any reader.
TEST(UsbConfig, RefusedHeaderLengthBoundedByTheRead)
{
	fake_config c;
	c.bytes = cfg(9, 0);
	// Differs from the first reply in its type, 4 instead of 2, and announces a total of 0xffff.
	// The buffer was allocated for the 9 bytes of the first reply, so 9 is the most the cached
	// length may say.
	c.later = bytes{9, 4, 0xff, 0xff, 1, 1, 0, 0x80, 50};
	parsed p = parse({c}, 1);
	EXPECT_EQ(p.rc, -EINVAL) << p.log;
	EXPECT_EQ(p.udev->descriptor.bNumConfigurations, 1);
	EXPECT_EQ(p.udev->config[0].desc.wTotalLength, 9);
	release(p.udev);
}

// A full read shorter than the header: what the device never sent reads
// as zero, not as leftover memory that sysfs would show.
TEST(UsbConfig, ShortFullReadKeepsUnreadBytesZero)
{
	// Four bytes are just enough to carry the total length of 9. The full read then brings the
	// same four, and the total kept is what arrived.
	parsed p = parse({{bytes{9, 2, 9, 0}}}, 1);
	ASSERT_EQ(p.rc, 0) << p.log;
	EXPECT_NE(p.log.find("<4>usb 1-1: config index 0 descriptor too short (expected 9, got 4)"), std::string::npos)
		<< p.log;
	const usb_config_descriptor &d = p.udev->config[0].desc;
	// The allocator fills memory that was not asked zeroed with 0xaa, so a field copied from
	// beyond the fourth byte would not pass these checks.
	EXPECT_EQ(d.bNumInterfaces, 0);
	EXPECT_EQ(d.bConfigurationValue, 0);
	EXPECT_EQ(d.bmAttributes, 0);
	EXPECT_EQ(d.bMaxPower, 0);
	EXPECT_EQ(d.wTotalLength, 4);
	// The message names configuration 0 because bConfigurationValue is among the bytes that never
	// arrived.
	EXPECT_NE(p.log.find("config 0 has no interfaces?"), std::string::npos) << p.log;
	release(p.udev);
}

TEST(UsbConfig, NoConfigurationsRefused)
{
	parsed p = parse({}, 0);
	EXPECT_EQ(p.rc, -EINVAL);
	EXPECT_NE(p.log.find("no configurations"), std::string::npos);
	// Freed directly, without release(), as the refusal comes before any configuration is stored.
	free(p.udev);
}

TEST(UsbConfig, UnauthorizedDeviceReadsNothing)
{
	g_configs = {{sized(cat({cfg(0, 1), intf(0, 0, 0)}))}};
	// Built by hand because parse() would set authorized. A valid configuration is on offer, so
	// its absence afterwards comes from the missing authorization alone.
	auto *udev = (usb_device *)calloc(1, sizeof(usb_device));
	udev->descriptor.bNumConfigurations = 1;
	EXPECT_EQ(usb_get_configuration(udev), 0);
	EXPECT_EQ(udev->descriptor.bNumConfigurations, 0);
	EXPECT_EQ(udev->config, nullptr);
	free(udev);
}

TEST(UsbConfig, ExtraDescriptorsKeptInPlace)
{
	// A class descriptor (type 0x21) between interface and endpoint.
	bytes hid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0};
	parsed p = parse({{sized(cat({cfg(0, 1), intf(0, 0, 1, 3), hid, ep(0x81, 3, 8, 10)}))}}, 1, USB_SPEED_FULL);
	ASSERT_EQ(p.rc, 0);
	usb_host_interface *alt = &p.udev->config[0].intf_cache[0]->altsetting[0];
	// Exactly the 9 bytes of the class descriptor: the endpoint after it must not be counted as
	// extra, nor the class bytes be lost.
	ASSERT_EQ(alt->extralen, 9);
	EXPECT_EQ(alt->extra[1], 0x21);
	// An interval of 10 is valid at full speed, so it has to come through unchanged.
	EXPECT_EQ(alt->endpoint[0].desc.bInterval, 10);
	release(p.udev);
}
}  // namespace
