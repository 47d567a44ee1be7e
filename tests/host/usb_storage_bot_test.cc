// The Bulk-Only transport against a simulated stick: the wrapper it
// sends, and what it makes of the status the device returns, good and
// broken (wrong tag, wrong signature, phase error, stalls, bogus residue).
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/host/scsi_sg_env.h"
#include "drivers/usb/storage/usb.h"
#include "vorix/errno.h"
#include "vorix/scsi.h"
#include "vx_libc.h"

// printk in the host support formats with the kernel's vsnprintf.
[[gnu::used]] static auto *const keep_vsnprintf = &vx_vsnprintf;

namespace {
struct sim_stick {
	// What the device does with the next command.
	std::vector<unsigned char> data_in;	/* bytes it returns in the data phase */
	bool stall_data = false;		/* STALL instead of data */
	bool stall_csw_once = false;		/* STALL the first CSW read */
	int tag_delta = 0;
	u32 signature = US_BULK_CS_SIGN;
	u32 residue = 0;
	u8 status = 0;
	std::vector<u8> statuses;		/* of the next CSWs, before status */
	bool babble = false;			/* more data than asked */
	u8 cbi_status[2] = {0, 0};		/* what the interrupt endpoint reports */
	int intr_interval = -1, intr_start_frame = 0;	/* of the last status URB */
	unsigned int intr_length = 0;
	// What it saw.
	bulk_cb_wrap cbw = {};
	std::vector<bulk_cb_wrap> cbws;
	int clear_halts = 0;
	int phase = 0;				/* 0 CBW, 1 data, 2 CSW */
	// The controller's reference: held from submission until the next
	// submission, as a real one drops it only after the completion has
	// woken the waiter, who may by then have filled the next transfer.
	urb *held = nullptr;
	int freed = 0;				/* puts that dropped the last reference */
	// A canceller (an abort, an unplug) that claims the transfer's busy
	// bit as the transfer ends, and reaches the URB or the sg request only
	// once it lets go of the host lock it holds.
	us_data *late_canceller = nullptr;
	us_data *late_target = nullptr;		/* the device whose cancel is pending */
	int late_bit = -1;			/* the busy bit it claims */
	bool cancel_pending = false;
	int sg_generation = 0;			/* sg requests set up so far */
	int cancelled_generation = -1;		/* the one the late cancel reached */
	unsigned int unlinked_pipe = 0;		/* what the URB was when the late unlink came */
	raw_spinlock_t *host_lock = nullptr;
	void release()
	{
		if (held && atomic_dec_return(&held->kref.refcount) == 0)
			freed++;
		held = nullptr;
	}
};
sim_stick *g_stick;
}  // namespace

extern "C" {
void usb_init_urb(urb *u)
{
	memset(u, 0, sizeof(*u));
	atomic_set(&u->kref.refcount, 1);
}
int usb_submit_urb(urb *u, gfp_t)
{
	sim_stick *s = g_stick;
	s->release();
	atomic_inc(&u->kref.refcount);
	s->held = u;
	u->status = 0;
	if (usb_pipecontrol(u->pipe)) {
		// Requests out (a Control/Bulk command block) are taken whole.
		u->actual_length = usb_pipein(u->pipe) ? 0 : u->transfer_buffer_length;
	} else if (usb_pipeint(u->pipe)) {
		s->intr_interval = u->interval;
		s->intr_start_frame = u->start_frame;
		s->intr_length = u->transfer_buffer_length;
		u->actual_length = std::min<unsigned int>(2, u->transfer_buffer_length);
		memcpy(u->transfer_buffer, s->cbi_status, u->actual_length);
	} else if (usb_pipeout(u->pipe)) {
		if (s->phase == 0 && u->transfer_buffer_length == US_BULK_CB_WRAP_LEN) {
			memcpy(&s->cbw, u->transfer_buffer, sizeof(s->cbw));
			s->cbws.push_back(s->cbw);
			s->phase = s->cbw.DataTransferLength ? 1 : 2;
		} else {
			s->phase = 2;
		}
		u->actual_length = u->transfer_buffer_length;
	} else if (s->phase == 1) {
		s->phase = 2;
		if (s->stall_data) {
			u->status = -EPIPE;
			u->actual_length = 0;
		} else {
			unsigned int n = std::min<unsigned int>((unsigned int)s->data_in.size(), u->transfer_buffer_length);
			memcpy(u->transfer_buffer, s->data_in.data(), n);
			u->actual_length = n;
			if (s->babble)
				u->status = -EOVERFLOW;
		}
	} else {
		if (s->stall_csw_once) {
			s->stall_csw_once = false;
			u->status = -EPIPE;
			u->actual_length = 0;
		} else {
			u8 st = s->status;
			if (!s->statuses.empty()) {
				st = s->statuses.front();
				s->statuses.erase(s->statuses.begin());
			}
			bulk_cs_wrap csw = {s->signature, s->cbw.Tag + (u32)s->tag_delta, s->residue, st};
			memcpy(u->transfer_buffer, &csw, sizeof(csw));
			u->actual_length = sizeof(csw);
			s->phase = 0;
		}
	}
	u->complete(u);
	return 0;
}
int usb_unlink_urb(urb *u)
{
	g_stick->unlinked_pipe = u->pipe;
	return -EIDRM;
}
static void late_claim(int bit)
{
	sim_stick *s = g_stick;
	if (s->late_canceller && s->late_bit == bit && test_and_clear_bit(bit, &s->late_canceller->state_flags)) {
		s->cancel_pending = true;
		s->late_target = s->late_canceller;
		s->late_canceller = nullptr;	/* it cancels once */
	}
}
// The simulated stick answers at once: the wait never sleeps.
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	late_claim(STATE_URB_BUSY);
	return try_wait_for_completion(x) ? (timeout ? timeout : 1) : 0;
}
// Getting the host lock waits out a canceller holding it: its cancel runs
// before the lock is ours.
void _raw_spin_lock_irq(raw_spinlock_t *l)
{
	sim_stick *s = g_stick;
	if (s && s->cancel_pending && l == s->host_lock) {
		s->cancel_pending = false;
		if (s->late_bit == STATE_URB_BUSY)
			(void)usb_unlink_urb(s->late_target->current_urb);
		else
			s->cancelled_generation = s->sg_generation;
	}
	local_irq_disable();
	do_raw_spin_lock(l);
}
void msleep(unsigned int) {}
void usb_kill_urb(urb *) {}
int usb_lock_device_for_reset(usb_device *, const usb_interface *) { return -ENODEV; }
int usb_reset_device(usb_device *) { return -ENODEV; }
void usb_reset_endpoint(usb_device *, unsigned int) { g_stick->clear_halts++; }
// The stick sees a list's data as one transfer: gathered before, scattered after.
int usb_sg_init(usb_sg_request *io, usb_device *dev, unsigned int pipe, unsigned int, sg_entry *sg, int nents,
		size_t length, gfp_t)
{
	io->dev = dev;
	io->pipe = (int)pipe;
	io->sg = sg;
	io->nents = nents;
	io->bytes = length;
	io->status = 0;
	g_stick->sg_generation++;
	return 0;
}
void usb_sg_wait(usb_sg_request *io)
{
	std::vector<unsigned char> flat(io->bytes);
	if (usb_pipeout((unsigned int)io->pipe))
		(void)sg_copy_to_buffer(io->sg, (unsigned int)io->nents, flat.data(), flat.size());
	urb u = {};
	u.pipe = (unsigned int)io->pipe;
	u.transfer_buffer = flat.data();
	u.transfer_buffer_length = (unsigned int)flat.size();
	u.complete = [](urb *) {};
	(void)usb_submit_urb(&u, 0);
	g_stick->held = nullptr;	/* the wait outlasts the controller's hold */
	if (usb_pipein((unsigned int)io->pipe))
		(void)sg_copy_from_buffer(io->sg, (unsigned int)io->nents, flat.data(), u.actual_length);
	io->status = u.status;
	io->bytes = u.actual_length;
	late_claim(STATE_SG_BUSY);
}
void usb_sg_cancel(usb_sg_request *) {}
void usb_stor_report_device_reset(us_data *) {}
}

namespace {
struct fixture {
	sim_stick stick;
	usb_device udev = {};
	// The device object lives in its SCSI host, as the probe makes it.
	Scsi_Host *host = (Scsi_Host *)calloc(1, sizeof(Scsi_Host) + sizeof(us_data));
	us_data &us = *host_to_us(host);
	urb *u = (urb *)calloc(1, sizeof(urb));
	usb_ctrlrequest cr = {};
	unsigned char iobuf[US_IOBUF_SIZE] = {};
	scsi_device sdev = {};
	scsi_cmnd srb = {};
	unsigned char buf[512] = {};
	sg_entry sgl[64] = {};
	unsigned int piece = 100;	/* the data crosses entries */

	fixture()
	{
		g_stick = &stick;
		spin_lock_init(&host->default_lock);
		host->host_lock = &host->default_lock;
		stick.host_lock = host->host_lock;
		udev.devnum = 2;
		us.device = &udev;
		us.current_urb = u;
		us.ctrl_request = &cr;
		us.io_buffer = iobuf;
		us.bulk_out_pipe = usb_sndbulkpipe(&udev, 2);
		us.bulk_in_pipe = usb_rcvbulkpipe(&udev, 1);
		us.ctrl_out_pipe = usb_sndctrlpipe(&udev, 0);
		us.ctrl_in_pipe = usb_rcvctrlpipe(&udev, 0);
		us.transport = usb_stor_Bulk_transport;
		srb.device = &sdev;
		srb.sense_buffer = srb.sense_store;
		atomic_set(&u->kref.refcount, 1);	/* the driver's, from allocation */
	}
	~fixture()
	{
		// Every transfer's late put leaves the driver's own reference.
		stick.release();
		EXPECT_EQ(stick.freed, 0);
		EXPECT_EQ(atomic_read(&u->kref.refcount), 1);
		free(u);
		free(host);
		g_stick = nullptr;
	}
	void command(u8 opcode, unsigned int len, dma_data_direction dir)
	{
		memset(srb.cmnd, 0, sizeof(srb.cmnd));
		srb.cmnd[0] = opcode;
		srb.cmd_len = 6;
		scsi_test_set_data(&srb, sgl, 64, buf, len, piece);
		srb.sc_data_direction = dir;
		scsi_set_resid(&srb, 0);
	}
};

TEST(UsbStorageBot, WrapperOnTheWire)
{
	fixture f;
	f.sdev.lun = 3;
	f.command(INQUIRY, 36, DMA_FROM_DEVICE);
	f.stick.data_in.assign(36, 0x41);
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.stick.cbw.Signature, (u32)US_BULK_CB_SIGN);
	EXPECT_EQ(f.stick.cbw.DataTransferLength, 36u);
	EXPECT_EQ(f.stick.cbw.Flags, US_BULK_FLAG_IN);
	EXPECT_EQ(f.stick.cbw.Lun, 3);
	EXPECT_EQ(f.stick.cbw.Length, 6);
	EXPECT_EQ(f.stick.cbw.CDB[0], INQUIRY);
	EXPECT_EQ(f.buf[35], 0x41);
	// Tags go up by one a command.
	u32 tag = f.stick.cbw.Tag;
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.stick.cbw.Tag, tag + 1);
}

struct status_case {
	const char *name;
	int tag_delta;
	u32 later_signature;	/* of the second CSW; the first sets the device's */
	u8 status;
	int want;
};
TEST(UsbStorageBot, StatusChecks)
{
	const status_case cases[] = {
		{"passed", 0, US_BULK_CS_SIGN, US_BULK_STAT_OK, USB_STOR_TRANSPORT_GOOD},
		{"failed", 0, US_BULK_CS_SIGN, US_BULK_STAT_FAIL, USB_STOR_TRANSPORT_FAILED},
		{"phase_error", 0, US_BULK_CS_SIGN, US_BULK_STAT_PHASE, USB_STOR_TRANSPORT_ERROR},
		{"status_above_two", 0, US_BULK_CS_SIGN, 3, USB_STOR_TRANSPORT_ERROR},
		{"wrong_tag", 1, US_BULK_CS_SIGN, US_BULK_STAT_OK, USB_STOR_TRANSPORT_ERROR},
		{"signature_changed", 0, 0x12345678, US_BULK_STAT_OK, USB_STOR_TRANSPORT_ERROR},
	};
	for (const auto &c : cases) {
		fixture f;
		f.command(TEST_UNIT_READY, 0, DMA_NONE);
		ASSERT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD) << c.name;
		f.stick.tag_delta = c.tag_delta;
		f.stick.signature = c.later_signature;
		f.stick.status = c.status;
		EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), c.want) << c.name;
	}
}

TEST(UsbStorageBot, ANonStandardSignatureIsTheDevicesOwn)
{
	fixture f;
	f.stick.signature = 0x0badcafe;
	f.command(TEST_UNIT_READY, 0, DMA_NONE);
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
}

TEST(UsbStorageBot, ShortReadAndResidue)
{
	fixture f;
	f.command(0x1a, 255, DMA_FROM_DEVICE);
	f.stick.data_in.assign(92, 1);
	f.stick.residue = 163;
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.srb.sdb.resid, 163);
	// A residue reported although everything came: taken as said, capped at the length.
	fixture g;
	g.command(0x1a, 100, DMA_FROM_DEVICE);
	g.stick.data_in.assign(100, 1);
	g.stick.residue = 5000;
	EXPECT_EQ(usb_stor_Bulk_transport(&g.srb, &g.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(g.srb.sdb.resid, 100);
}

TEST(UsbStorageBot, BogusResidueOnInquiryIsIgnoredFromThenOn)
{
	fixture f;
	f.command(INQUIRY, 36, DMA_FROM_DEVICE);
	f.stick.data_in.assign(36, 0);
	f.stick.residue = 36;
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.srb.sdb.resid, 0);
	EXPECT_TRUE(f.us.quirk_flags & IGNORE_RESIDUE);
}

TEST(UsbStorageBot, StalledDataThenStatus)
{
	fixture f;
	f.command(READ_10, 512, DMA_FROM_DEVICE);
	f.stick.stall_data = true;
	f.stick.status = US_BULK_STAT_FAIL;
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(f.stick.clear_halts, 1);
	EXPECT_EQ(f.srb.sdb.resid, 512);
}

TEST(UsbStorageBot, StalledStatusIsReadAgain)
{
	fixture f;
	f.command(TEST_UNIT_READY, 0, DMA_NONE);
	f.stick.stall_csw_once = true;
	EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.stick.clear_halts, 1);
}

TEST(UsbStorageBot, TransferResults)
{
	struct {
		unsigned int pipe;
		int status;
		unsigned int len, got;
		int want;
	} cases[] = {
		{PIPE_BULK << 30, 0, 10, 10, USB_STOR_XFER_GOOD},
		{PIPE_BULK << 30, 0, 10, 4, USB_STOR_XFER_SHORT},
		{PIPE_CONTROL << 30, -EPIPE, 10, 0, USB_STOR_XFER_STALLED},
		{PIPE_BULK << 30, -EOVERFLOW, 10, 10, USB_STOR_XFER_LONG},
		{PIPE_BULK << 30, -EREMOTEIO, 10, 3, USB_STOR_XFER_SHORT},
		{PIPE_BULK << 30, -ECONNRESET, 10, 0, USB_STOR_XFER_ERROR},
		{PIPE_BULK << 30, -ETIMEDOUT, 10, 0, USB_STOR_XFER_ERROR},
	};
	fixture f;
	for (const auto &c : cases)
		EXPECT_EQ(interpret_urb_result(&f.us, c.pipe, c.len, c.status, c.got), c.want) << c.status;
}

// Commands through the core's execution: automatic sense and what is made
// of the sense that comes back.
TEST(UsbStorageInvoke, LongSenseRefusedThenAskedShort)
{
	fixture f;
	f.us.protocol = USB_PR_BULK;
	f.us.subclass = USB_SC_SCSI;
	f.us.quirk_flags = SANE_SENSE;
	f.stick.statuses = {US_BULK_STAT_FAIL, US_BULK_STAT_FAIL, US_BULK_STAT_OK};
	f.stick.data_in = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0, 0, 0, 0, 0};
	f.command(TEST_UNIT_READY, 0, DMA_NONE);
	usb_stor_invoke_transport(&f.srb, &f.us);
	EXPECT_EQ(f.srb.result, SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(f.srb.sense_buffer[2], 0x06);
	EXPECT_EQ(f.srb.sense_buffer[12], 0x28);
	EXPECT_TRUE(f.us.quirk_flags & BAD_SENSE);
	EXPECT_FALSE(f.us.quirk_flags & SANE_SENSE);
	ASSERT_EQ(f.stick.cbws.size(), 3u);
	EXPECT_EQ(f.stick.cbws[1].CDB[0], REQUEST_SENSE);
	EXPECT_EQ(f.stick.cbws[1].CDB[4], 96);
	EXPECT_EQ(f.stick.cbws[2].CDB[4], 18);
	EXPECT_EQ(f.stick.cbws[2].Length, 6);
	// The command's own bytes are back.
	EXPECT_EQ(f.srb.cmnd[0], TEST_UNIT_READY);
	EXPECT_EQ(f.srb.sc_data_direction, DMA_NONE);
}

TEST(UsbStorageInvoke, BabbleEndsWithInvalidFieldWithoutRequestSense)
{
	fixture f;
	f.us.protocol = USB_PR_BULK;
	f.us.subclass = USB_SC_SCSI;
	f.stick.data_in.assign(64, 0x11);
	f.stick.babble = true;
	f.command(INQUIRY, 36, DMA_FROM_DEVICE);
	usb_stor_invoke_transport(&f.srb, &f.us);
	EXPECT_EQ(f.srb.result, SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(f.srb.sense_buffer[2], 0x05);
	EXPECT_EQ(f.srb.sense_buffer[12], 0x24);
	EXPECT_EQ(f.stick.cbws.size(), 1u);
}

TEST(UsbStorageInvoke, AllZeroSenseAfterAFailure)
{
	// A failed command whose sense says nothing is a hardware error; the
	// long sense the device offers makes it a SANE_SENSE device.
	fixture f;
	f.us.protocol = USB_PR_BULK;
	f.us.subclass = USB_SC_SCSI;
	f.stick.statuses = {US_BULK_STAT_FAIL, US_BULK_STAT_OK};
	f.stick.data_in = {0x70, 0, 0, 0, 0, 0, 0, 11};
	f.stick.data_in.resize(18);
	f.command(TEST_UNIT_READY, 0, DMA_NONE);
	usb_stor_invoke_transport(&f.srb, &f.us);
	EXPECT_EQ(f.srb.result, DID_ERROR << 16);
	EXPECT_EQ(f.srb.sense_buffer[2], HARDWARE_ERROR);
	EXPECT_EQ(f.srb.sense_buffer[7], 10);
	EXPECT_TRUE(f.us.quirk_flags & SANE_SENSE);
}

TEST(UsbStorageBot, TargetGoesIntoTheLunByteOnlyForMultiTargetBridges)
{
	for (bool multi : {false, true}) {
		fixture f;
		f.sdev.id = 2;
		f.sdev.lun = 1;
		f.us.quirk_flags = multi ? (unsigned long)SCM_MULT_TARG : 0UL;
		f.command(TEST_UNIT_READY, 0, DMA_NONE);
		EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
		EXPECT_EQ(f.stick.cbw.Lun, multi ? 0x21 : 0x01);
	}
}
// A Control/Bulk/Interrupt device's status comes on its interrupt
// endpoint, polled at that endpoint's own rate: a high-speed endpoint's
// bInterval is an exponent of microframes, a full-speed one's frames.
TEST(UsbStorageCbi, StatusUrbPollsAtTheEndpointsRate)
{
	struct {
		usb_device_speed speed;
		u8 bInterval;
		int want;
	} cases[] = {{USB_SPEED_HIGH, 4, 8}, {USB_SPEED_HIGH, 1, 1}, {USB_SPEED_FULL, 10, 10}};
	for (const auto &c : cases) {
		fixture f;
		usb_host_endpoint intr = {};
		intr.desc = {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 8, c.bInterval};
		f.udev.speed = c.speed;
		f.udev.ep_in[3] = &intr;
		f.us.protocol = USB_PR_CBI;
		f.us.subclass = USB_SC_8070;
		f.us.intr_in_pipe = usb_rcvintpipe(&f.udev, 3);
		f.us.intr_interval = c.bInterval;
		f.command(TEST_UNIT_READY, 0, DMA_NONE);
		EXPECT_EQ(usb_stor_CB_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
		EXPECT_EQ(f.stick.intr_interval, c.want) << c.speed << " " << (int)c.bInterval;
		EXPECT_EQ(f.stick.intr_start_frame, -1);
		EXPECT_EQ(f.stick.intr_length, 2u);
		// A failure the status reports is the command's.
		f.stick.cbi_status[1] = 1;
		EXPECT_EQ(usb_stor_CB_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_FAILED);
	}
}

// A canceller that took the busy bit as the transfer ended is waited out
// before the transfer returns: its unlink or cancel reaches the transfer it
// meant, never the URB refilled or the sg request set up again for the
// next one.
TEST(UsbStorageBot, ALateCancelEndsBeforeTheTransferIsReused)
{
	{
		fixture f;
		f.stick.late_canceller = &f.us;
		f.stick.late_bit = STATE_SG_BUSY;
		f.command(READ_10, 512, DMA_FROM_DEVICE);
		f.stick.data_in.assign(512, 0x5a);
		f.stick.phase = 1;
		EXPECT_EQ(usb_stor_bulk_srb(&f.us, f.us.bulk_in_pipe, &f.srb), USB_STOR_XFER_GOOD);
		EXPECT_FALSE(f.stick.cancel_pending);
		f.stick.phase = 1;
		EXPECT_EQ(usb_stor_bulk_srb(&f.us, f.us.bulk_in_pipe, &f.srb), USB_STOR_XFER_GOOD);
		EXPECT_EQ(f.stick.sg_generation, 2);
		EXPECT_EQ(f.stick.cancelled_generation, 1);
	}
	{
		fixture f;
		f.stick.late_canceller = &f.us;
		f.stick.late_bit = STATE_URB_BUSY;
		f.command(TEST_UNIT_READY, 0, DMA_NONE);
		EXPECT_EQ(usb_stor_Bulk_transport(&f.srb, &f.us), USB_STOR_TRANSPORT_GOOD);
		EXPECT_FALSE(f.stick.cancel_pending);
		// Claimed while the command block went out, the unlink hit that.
		EXPECT_EQ(f.stick.unlinked_pipe, f.us.bulk_out_pipe);
	}
}
}  // namespace
