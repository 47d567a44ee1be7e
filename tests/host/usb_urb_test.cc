// What usb_submit_urb refuses before a controller sees an URB, and how it
// normalises intervals, over a table of URBs on a simulated device.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/usb.h"
#include "vorix/wait.h"

namespace {
// Counts the URBs that got through the checks to the controller stub below, which accepts each one
// without ever completing it.
int g_submitted;
DECLARE_WAIT_QUEUE_HEAD(g_waitq);
}  // namespace

extern "C" {
const char *dev_driver_string(const device *) { return "usb"; }
const char *dev_name(const device *) { return "1-1"; }
int usb_hcd_submit_urb(urb *, gfp_t)
{
	g_submitted++;
	return 0;
}
int usb_hcd_unlink_urb(urb *, int) { return -EIDRM; }
wait_queue_head_t *usb_kill_urb_waitq(void) { return &g_waitq; }
}

namespace {
// udev holds pointers to endpoints inside the same object, so a copied sim_dev would still refer
// to the old one. It has to stay alive as long as an URB in use points at its udev, setup or buf.
struct sim_dev {
	usb_device udev = {};
	usb_host_endpoint bulk_in = {}, bulk_out = {}, int_in = {}, iso_in = {};
	usb_ctrlrequest setup = {};
	unsigned char buf[64];

	explicit sim_dev(usb_device_speed speed, usb_device_state state = USB_STATE_CONFIGURED)
	{
		udev.speed = speed;
		udev.state = state;
		udev.devnum = 5;
		udev.ep0.desc = {7, USB_DT_ENDPOINT, 0, USB_ENDPOINT_XFER_CONTROL, 64, 0};
		udev.ep_in[0] = udev.ep_out[0] = &udev.ep0;
		bulk_in.desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0};
		bulk_out.desc = {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0};
		int_in.desc = {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 8, 10};
		iso_in.desc = {7, USB_DT_ENDPOINT, 0x84, USB_ENDPOINT_XFER_ISOC, 0x1400, 1};
		udev.ep_in[1] = &bulk_in;
		udev.ep_out[2] = &bulk_out;
		// Endpoint 3 exists only for IN; the empty ep_out[3] is what int_out_missing runs into,
		// with -ENOENT.
		udev.ep_in[3] = &int_in;
		udev.ep_in[4] = &iso_in;
	}
};

void nop_complete(urb *) {}

enum class kind { ctrl_in, ctrl_in_nodata, ctrl_nosetup, bulk_in, bulk_out, int_in, int_out_missing };

// One row of the table: what to submit and what must come back. A want_interval of 0, a want_flags
// of ANY and a null want_log each switch off their check.
struct submit_case {
	const char *name;
	usb_device_speed speed;
	usb_device_state state;
	kind k;
	unsigned int flags;
	int interval;
	int want;
	int want_interval;	/* after a successful submission, for periodic URBs */
	unsigned int want_flags;	/* the flags afterwards (URB_DIR_IN recomputed) */
	const char *want_log;
};

class Submit : public ::testing::TestWithParam<submit_case> {};
TEST_P(Submit, Checks)
{
	const submit_case &c = GetParam();
	sim_dev d(c.speed, c.state);
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	ASSERT_NE(u, nullptr);
	u->dev = &d.udev;
	u->complete = nop_complete;
	u->transfer_buffer = d.buf;
	u->transfer_buffer_length = sizeof(d.buf);
	u->interval = c.interval;
	d.setup.bRequestType = USB_DIR_IN;
	d.setup.wLength = 18;
	switch (c.k) {
	case kind::ctrl_in:
		u->pipe = usb_rcvctrlpipe(&d.udev, 0);
		u->setup_packet = (unsigned char *)&d.setup;
		break;
	case kind::ctrl_in_nodata:
		d.setup.wLength = 0;
		u->pipe = usb_rcvctrlpipe(&d.udev, 0);
		u->setup_packet = (unsigned char *)&d.setup;
		break;
	case kind::ctrl_nosetup:
		u->pipe = usb_rcvctrlpipe(&d.udev, 0);
		break;
	case kind::bulk_in:
		u->pipe = usb_rcvbulkpipe(&d.udev, 1);
		break;
	case kind::bulk_out:
		u->pipe = usb_sndbulkpipe(&d.udev, 2);
		break;
	case kind::int_in:
		u->pipe = usb_rcvintpipe(&d.udev, 3);
		break;
	case kind::int_out_missing:
		u->pipe = usb_sndintpipe(&d.udev, 3);
		break;
	}
	u->transfer_flags = c.flags;
	// Zeroing the counter and discarding earlier log text comes right before the submission, so
	// that both show this call alone.
	g_submitted = 0;
	(void)host_log_take();
	int rc = usb_submit_urb(u, GFP_KERNEL);
	std::string log = host_log_take();
	EXPECT_EQ(rc, c.want) << log;
	EXPECT_EQ(g_submitted, rc == 0 ? 1 : 0);
	if (rc == 0 && c.want_interval) {
		EXPECT_EQ(u->interval, c.want_interval);
	}
	// Checked after refusals too: bulk_in_zero_packet fails with -EINVAL and still ends with
	// URB_DIR_IN alone, as 240 --> 200 in the log shows. The flags are therefore rewritten before
	// the URB is turned down.
	if (c.want_flags != ~0u) {
		EXPECT_EQ(u->transfer_flags, c.want_flags);
	}
	if (c.want_log) {
		EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
	}
	usb_free_urb(u);
}

constexpr unsigned int ANY = ~0u;
// Accepted interrupt intervals are rounded down to a power of two: 7 gives 4, 100 gives 64, 200
// and 255 give 128. The limit applies to the value as given: at full speed 256 is refused although
// it is a power of two already, and so is 0. Control URBs pass in the address state, while bulk
// needs a configured device.
const submit_case submit_cases[] = {
	{"control_in", USB_SPEED_HIGH, USB_STATE_ADDRESS, kind::ctrl_in, URB_SHORT_NOT_OK, 0, 0, 0,
	 URB_SHORT_NOT_OK | URB_DIR_IN, nullptr},
	// wLength 0 counts as OUT: the short-transfer flag no longer fits.
	{"control_in_without_data_is_out", USB_SPEED_HIGH, USB_STATE_ADDRESS, kind::ctrl_in_nodata, URB_SHORT_NOT_OK,
	 0, -EINVAL, 0, 0, "BOGUS urb flags, 1 --> 0"},
	{"control_without_setup", USB_SPEED_HIGH, USB_STATE_ADDRESS, kind::ctrl_nosetup, 0, 0, -ENOEXEC, 0, ANY,
	 nullptr},
	{"bulk_before_configured", USB_SPEED_HIGH, USB_STATE_ADDRESS, kind::bulk_in, 0, 0, -ENODEV, 0, ANY, nullptr},
	{"device_not_attached", USB_SPEED_HIGH, USB_STATE_POWERED, kind::ctrl_in, 0, 0, -ENODEV, 0, ANY, nullptr},
	{"bulk_in_zero_packet", USB_SPEED_HIGH, USB_STATE_CONFIGURED, kind::bulk_in, URB_ZERO_PACKET, 0, -EINVAL, 0,
	 URB_DIR_IN, "BOGUS urb flags, 240 --> 200"},
	{"bulk_out_zero_packet", USB_SPEED_HIGH, USB_STATE_CONFIGURED, kind::bulk_out, URB_ZERO_PACKET, 0, 0, 0,
	 URB_ZERO_PACKET, nullptr},
	{"caller_dir_in_recomputed", USB_SPEED_HIGH, USB_STATE_CONFIGURED, kind::bulk_out, URB_DIR_IN, 0, 0, 0, 0,
	 nullptr},
	{"interrupt_no_fsbr", USB_SPEED_FULL, USB_STATE_CONFIGURED, kind::int_in, URB_NO_FSBR, 10, -EINVAL, 0, ANY,
	 "BOGUS urb flags"},
	{"missing_endpoint", USB_SPEED_HIGH, USB_STATE_CONFIGURED, kind::int_out_missing, 0, 10, -ENOENT, 0, ANY,
	 nullptr},
	{"hs_interval_10000", USB_SPEED_HIGH, USB_STATE_CONFIGURED, kind::int_in, 0, 10000, 0, 8192, ANY, nullptr},
	{"hs_interval_7", USB_SPEED_HIGH, USB_STATE_CONFIGURED, kind::int_in, 0, 7, 0, 4, ANY, nullptr},
	{"fs_interval_255", USB_SPEED_FULL, USB_STATE_CONFIGURED, kind::int_in, 0, 255, 0, 128, ANY, nullptr},
	{"fs_interval_200", USB_SPEED_FULL, USB_STATE_CONFIGURED, kind::int_in, 0, 200, 0, 128, ANY, nullptr},
	{"fs_interval_100", USB_SPEED_FULL, USB_STATE_CONFIGURED, kind::int_in, 0, 100, 0, 64, ANY, nullptr},
	{"fs_interval_256", USB_SPEED_FULL, USB_STATE_CONFIGURED, kind::int_in, 0, 256, -EINVAL, 0, ANY, nullptr},
	{"interval_zero", USB_SPEED_FULL, USB_STATE_CONFIGURED, kind::int_in, 0, 0, -EINVAL, 0, ANY, nullptr},
	{"wireless_interrupt", USB_SPEED_VARIABLE, USB_STATE_CONFIGURED, kind::int_in, 0, 8, -EINVAL, 0, ANY, nullptr},
};
// GoogleTest requires these names to be unique and made of letters, digits and underscores, so the
// name field of a new row has to follow that.
INSTANTIATE_TEST_SUITE_P(Usb, Submit, ::testing::ValuesIn(submit_cases),
			 [](const ::testing::TestParamInfo<submit_case> &i) { return std::string(i.param.name); });

TEST(UsbUrb, StillOwnedByAControllerIsRefused)
{
	sim_dev d(USB_SPEED_HIGH);
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	u->dev = &d.udev;
	u->complete = nop_complete;
	u->pipe = usb_rcvbulkpipe(&d.udev, 1);
	// A non-null hcpriv marks the URB as taken; its own address will do. The status 1234 must
	// survive, which shows that the refusal comes before the status is touched.
	u->hcpriv = u;
	u->status = 1234;
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(u->status, 1234);
	u->hcpriv = nullptr;
	usb_free_urb(u);
}

// A high-speed high-bandwidth endpoint (1024 bytes, three a microframe)
// takes packets up to 3072 bytes; each packet that passed is marked not yet
// done, and a refused URB stops at the first packet too long.
TEST(UsbUrb, HighBandwidthIsoPackets)
{
	sim_dev d(USB_SPEED_HIGH);
	urb *u = usb_alloc_urb(2, GFP_KERNEL);
	ASSERT_NE(u, nullptr);
	u->dev = &d.udev;
	u->complete = nop_complete;
	// Built by hand: the type from bit 30, endpoint 4 from bit 15, device 5 from bit 8 and the IN
	// bit, matching devnum and the 0x84 descriptor in sim_dev.
	u->pipe = (PIPE_ISOCHRONOUS << 30) | (4u << 15) | (5u << 8) | USB_DIR_IN;
	u->transfer_buffer = d.buf;
	u->transfer_flags = URB_ISO_ASAP;
	u->interval = 1;
	EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EINVAL);	/* no packets */
	u->number_of_packets = 2;
	const struct {
		// 3073 is one byte over the limit, so the second descriptor keeps its 77 although the
		// first has already been changed. At 3072 both pass. The 5 and 77 are set again each round
		// to tell a field left alone from one that was written.
		unsigned int len1;
		int want, want_status1;
	} cases[] = {{3073, -EMSGSIZE, 77}, {3072, 0, -EXDEV}};
	for (const auto &c : cases) {
		u->iso_frame_desc[0] = {0, 3072, 5, 77};
		u->iso_frame_desc[1] = {3072, c.len1, 5, 77};
		int before = g_submitted;
		EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), c.want) << c.len1;
		EXPECT_EQ(g_submitted - before, c.want == 0 ? 1 : 0);
		EXPECT_EQ(u->iso_frame_desc[0].status, -EXDEV);
		EXPECT_EQ(u->iso_frame_desc[0].actual_length, 0u);
		EXPECT_EQ(u->iso_frame_desc[1].status, c.want_status1);
	}
	usb_free_urb(u);
}

TEST(UsbUrb, PipeEncoding)
{
	usb_device udev = {};
	udev.devnum = 5;
	// 0x80000580 is type 2 (control) shifted to bit 30, device 5 << 8 = 0x500, and 0x80 for IN;
	// the OUT pipe lacks only the 0x80.
	EXPECT_EQ(usb_rcvctrlpipe(&udev, 0), 0x80000580u);
	EXPECT_EQ(usb_sndctrlpipe(&udev, 0), 0x80000500u);
	EXPECT_EQ(usb_pipeendpoint(usb_rcvbulkpipe(&udev, 15)), 15u);
	EXPECT_EQ(usb_pipedevice(usb_sndbulkpipe(&udev, 1)), 5u);
}

TEST(UsbUrb, IsoIntervals)
{
	// A positive result is the interval to use, a negative one an error. 1500 is rounded down to
	// 1024, 40000 is refused at super speed, and an unknown speed is refused even for 8.
	EXPECT_EQ(usb_normalize_interval(USB_SPEED_FULL, USB_ENDPOINT_XFER_ISOC, 1500), 1024);
	EXPECT_EQ(usb_normalize_interval(USB_SPEED_SUPER, USB_ENDPOINT_XFER_ISOC, 40000), -EINVAL);
	EXPECT_EQ(usb_normalize_interval(USB_SPEED_UNKNOWN, USB_ENDPOINT_XFER_ISOC, 8), -EINVAL);
}

TEST(UsbUrb, KillOfAnIdleUrbReturnsAtOnce)
{
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	usb_kill_urb(u);	/* never submitted: no device, no endpoint */
	EXPECT_EQ(atomic_read(&u->reject), 0);
	usb_free_urb(u);
}

// Anchors hold a reference on each URB; scuttling and unpoisoning act on
// what is anchored at the time, in the order the anchor keeps.
TEST(UsbAnchor, ScuttleUnpoisonAndWait)
{
	usb_anchor a;
	init_usb_anchor(&a);
	// On an empty anchor the wait returns the time left, in jiffies, which is the whole timeout.
	// That makes 0 ambiguous: the last check of this test gets it from an empty anchor with a
	// timeout of 0.
	EXPECT_EQ(usb_wait_anchor_empty_timeout(&a, 100), (int)msecs_to_jiffies(100));
	urb *u[3];
	for (auto &x : u) {
		x = usb_alloc_urb(0, GFP_KERNEL);
		usb_anchor_urb(x, &a);
	}
	EXPECT_FALSE(usb_anchor_empty(&a));
	// One reference from usb_alloc_urb and one from the anchor.
	EXPECT_EQ(atomic_read(&u[0]->kref.refcount), 2);

	// Poisoned anchors refuse from the start; unpoisoning lets the anchored go.
	a.poisoned = 1;
	urb *late = usb_alloc_urb(0, GFP_KERNEL);
	usb_anchor_urb(late, &a);
	EXPECT_EQ(atomic_read(&late->reject), 1);
	usb_unanchor_urb(late);
	EXPECT_EQ(late->anchor, nullptr);
	// These three were anchored before the anchor was poisoned, so their reject counts are raised
	// by hand to give usb_unpoison_anchored_urbs something to lower.
	for (auto &x : u)
		atomic_inc(&x->reject);
	usb_unpoison_anchored_urbs(&a);
	EXPECT_EQ(a.poisoned, 0u);
	for (auto &x : u)
		EXPECT_EQ(atomic_read(&x->reject), 0);
	EXPECT_EQ(atomic_read(&late->reject), 1);	/* not on the anchor any more */

	// The oldest leaves first through get_from_anchor.
	urb *first = usb_get_from_anchor(&a);
	EXPECT_EQ(first, u[0]);
	// usb_get_from_anchor hands a reference to the caller, and this gives it back. The URB itself
	// stays: u[0] is left with the 1 from its allocation, as checked below.
	usb_free_urb(first);
	usb_scuttle_anchored_urbs(&a);
	EXPECT_TRUE(usb_anchor_empty(&a));
	for (auto &x : u) {
		EXPECT_EQ(x->anchor, nullptr);
		EXPECT_EQ(atomic_read(&x->kref.refcount), 1);
		usb_free_urb(x);
	}
	usb_free_urb(late);
	EXPECT_EQ(usb_wait_anchor_empty_timeout(&a, 0), 0);
}

// Unlinking idle URBs off an anchor takes every one off, oldest first.
TEST(UsbAnchor, UnlinkEmptiesTheAnchor)
{
	usb_anchor a;
	init_usb_anchor(&a);
	urb *u[2];
	for (auto &x : u) {
		x = usb_alloc_urb(0, GFP_KERNEL);
		usb_anchor_urb(x, &a);
	}
	usb_unlink_anchored_urbs(&a);
	EXPECT_TRUE(usb_anchor_empty(&a));
	for (auto &x : u) {
		// Unlinking dropped the anchor's reference; the one from usb_alloc_urb is left for
		// usb_free_urb.
		EXPECT_EQ(atomic_read(&x->kref.refcount), 1);
		usb_free_urb(x);
	}
}
}  // namespace
