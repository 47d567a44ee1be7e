// The fake transport and device object behind the sub-driver tests.
#include <gtest/gtest.h>
#include <string.h>
#include "usb_storage_env.h"
#include "tests/host/scsi_sg_env.h"
#include "vorix/errno.h"
#include "vorix/moduleparam.h"
#include "vorix/slab.h"
#include "vx_libc.h"

// The device model that fake_xfer calls for each transfer. Nothing here owns it, and fake_xfer
// uses it without a null check. A test must therefore point it at a live object before the first
// transfer and not let it outlast a local one that is used again.
fake_device *g_fake;
const device_attribute *g_created_attr;
// Handed back by usb_reset_configuration below. It keeps its value between tests, so a test that
// changes it has to put 0 back.
int g_reset_config_result;
// printk in the host support formats with the kernel's vsnprintf.
[[gnu::used]] static auto *const keep_vsnprintf = &vx_vsnprintf;

scripted_device::scripted_device()
{
	// The lambda captures this, so a scripted_device has to stay where it was built: the handler
	// in a copy would still play the steps of the original.
	handler = [this](const xfer &x, unsigned char *in, unsigned int *actual) -> int {
		// This return leaves *actual alone, so the caller sees the 0 that fake_xfer started with.
		if (next >= steps.size()) {
			ADD_FAILURE() << "transfer past the end of the script (kind " << x.kind << ")";
			return USB_STOR_XFER_ERROR;
		}
		// The step is used up before it is checked, which is why the messages print next - 1. A
		// mismatch is only recorded: the step's own result is still answered and the script goes
		// on.
		const step &s = steps[next++];
		EXPECT_EQ(s.kind, x.kind) << "step " << next - 1;
		if (s.request >= 0) {
			EXPECT_EQ(s.request, x.request) << "step " << next - 1;
		}
		if (s.value >= 0) {
			EXPECT_EQ(s.value, x.value) << "step " << next - 1;
		}
		// The script gives a prefix, so an empty list accepts any outgoing data. The loop stops at
		// the shorter of the two sizes, and the whole length counts as moved even when the step
		// then answers an error.
		if (x.kind == xfer::CTRL_OUT || x.kind == xfer::BULK_OUT) {
			EXPECT_GE(x.data.size(), s.bytes.size()) << "step " << next - 1;
			for (size_t i = 0; i < s.bytes.size() && i < x.data.size(); i++)
				EXPECT_EQ(s.bytes[i], x.data[i]) << "step " << next - 1 << " byte " << i;
			*actual = x.length;
		} else {
			// A reply longer than the request is cut. A shorter one marked GOOD becomes SHORT: two
			// scripted bytes for a four-byte status copy 2, set *actual to 2 and answer
			// XFER_SHORT. Other results are passed on as they are.
			unsigned int n = (unsigned int)std::min<size_t>(s.bytes.size(), x.length);
			if (n)
				memcpy(in, s.bytes.data(), n);
			*actual = n;
			if (s.result == USB_STOR_XFER_GOOD && n < x.length)
				return USB_STOR_XFER_SHORT;
		}
		return s.result;
	};
}

static int fake_xfer(xfer::kind_t kind, u8 request, u8 requesttype, u16 value, u16 index, void *data,
		     unsigned int size, unsigned int *actual)
{
	xfer x;
	x.kind = kind;
	x.request = request;
	x.requesttype = requesttype;
	x.value = value;
	x.index = index;
	x.length = size;
	// Outgoing bytes are recorded before the handler runs because the handler checks them;
	// incoming ones can only be copied afterwards, cut to the count it reported.
	if ((kind == xfer::CTRL_OUT || kind == xfer::BULK_OUT) && data)
		x.data.assign((unsigned char *)data, (unsigned char *)data + size);
	unsigned int got = 0;
	int r = g_fake->handler(x, (unsigned char *)data, &got);
	if (kind == xfer::CTRL_IN || kind == xfer::BULK_IN)
		x.data.assign((unsigned char *)data, (unsigned char *)data + got);
	// Logged after the handler, so a handler that looks at the log does not find its own transfer
	// there yet.
	g_fake->log.push_back(x);
	if (actual)
		*actual = got;
	return r;
}

extern "C" {
int usb_stor_ctrl_transfer(us_data *, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
			   void *data, u16 size)
{
	return fake_xfer(usb_pipein(pipe) ? xfer::CTRL_IN : xfer::CTRL_OUT, request, requesttype, value, index, data,
			 size, nullptr);
}
int usb_stor_control_msg(us_data *, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
			 void *data, u16 size, int)
{
	unsigned int got = 0;
	int r = fake_xfer(usb_pipein(pipe) ? xfer::CTRL_IN : xfer::CTRL_OUT, request, requesttype, value, index, data,
			  size, &got);
	// Callers of this one expect a byte count or a negative errno instead of a transfer code, so a
	// short reply still gives its count and any other result becomes -EPIPE.
	return r == USB_STOR_XFER_GOOD || r == USB_STOR_XFER_SHORT ? (int)got : -EPIPE;
}
int usb_stor_bulk_transfer_buf(us_data *, unsigned int pipe, void *buf, unsigned int length, unsigned int *act_len)
{
	return fake_xfer(usb_pipein(pipe) ? xfer::BULK_IN : xfer::BULK_OUT, 0, 0, 0, 0, buf, length, act_len);
}
// A list goes over the wire as one flat transfer, gathered and scattered here.
int usb_stor_bulk_transfer_sg(us_data *us, unsigned int pipe, void *buf, unsigned int length, int use_sg,
			      int *residual)
{
	unsigned int got = 0;
	int r;
	// A nonzero use_sg is the number of list entries and buf is the list; with zero, buf is the
	// data itself.
	if (use_sg) {
		std::vector<unsigned char> flat(length);
		auto *sgl = (sg_entry *)buf;
		if (!usb_pipein(pipe))
			(void)sg_copy_to_buffer(sgl, (unsigned int)use_sg, flat.data(), length);
		// On an IN transfer just the bytes that arrived are scattered back, so the rest of the
		// command's buffer keeps what it held.
		r = usb_stor_bulk_transfer_buf(us, pipe, flat.data(), length, &got);
		if (usb_pipein(pipe))
			(void)sg_copy_from_buffer(sgl, (unsigned int)use_sg, flat.data(), got);
	} else {
		r = usb_stor_bulk_transfer_buf(us, pipe, buf, length, &got);
	}
	// What was asked for less what moved: 96 bytes requested and 36 received leave 60.
	if (residual)
		*residual = (int)(length - got);
	return r;
}
int usb_stor_bulk_srb(us_data *us, unsigned int pipe, scsi_cmnd *srb)
{
	int resid = 0;
	int r = usb_stor_bulk_transfer_sg(us, pipe, scsi_sglist(srb), scsi_bufflen(srb), (int)scsi_sg_count(srb),
					  &resid);
	scsi_set_resid(srb, resid);
	return r;
}
int usb_stor_clear_halt(us_data *, unsigned int) { return 0; }
int usb_stor_CB_transport(scsi_cmnd *, us_data *) { return USB_STOR_TRANSPORT_GOOD; }
int usb_stor_CB_reset(us_data *) { return 0; }
int usb_stor_Bulk_reset(us_data *) { return 0; }
int usb_reset_configuration(usb_device *) { return g_reset_config_result; }
// The command sets hand the command here; the tests look at what they made of it.
scsi_cmnd g_invoked;
void usb_stor_invoke_transport(scsi_cmnd *srb, us_data *) { g_invoked = *srb; }
// Registration and probing belong to the core, not under test here.
int usb_register_driver(usb_driver *) { return 0; }
void usb_deregister(usb_driver *) {}
int usb_stor_probe1(us_data **, usb_interface *, const usb_device_id *, const us_unusual_dev *) { return -ENODEV; }
int usb_stor_probe2(us_data *) { return -ENODEV; }
int usb_stor_subdriver_probe(usb_interface *, const usb_device_id *, const usb_device_id *, const us_unusual_dev *,
			     const us_subdriver_setup *)
{
	return -ENODEV;
}
void usb_stor_disconnect(usb_interface *) {}
int usb_stor_suspend(usb_interface *, pm_message_t) { return 0; }
int usb_stor_resume(usb_interface *) { return 0; }
int usb_stor_reset_resume(usb_interface *) { return 0; }
int usb_stor_pre_reset(usb_interface *) { return 0; }
int usb_stor_post_reset(usb_interface *) { return 0; }
void msleep(unsigned int) {}
// What the SCSI glue reaches beyond the storage driver.
// The queue limits the glue sets, kept as the block layer keeps them.
void blk_queue_max_sectors(blkdev_queue *q, unsigned int max) { q->limits.max_sectors = max; }
void blk_queue_update_dma_alignment(blkdev_queue *q, int mask)
{
	// The mask can only grow: 511 replaces 3, and a later 3 would change nothing.
	if (mask > (int)q->dma_alignment)
		q->dma_alignment = (unsigned int)mask;
}
void blk_queue_bounce_limit(blkdev_queue *q, u64 dma_mask) { q->limits.bounce_pfn = (unsigned long)(dma_mask >> 12); }
void scsi_report_bus_reset(Scsi_Host *, int) {}
void scsi_report_device_reset(Scsi_Host *, int, int) {}
int usb_stor_port_reset(us_data *) { return -ENODEV; }
void usb_stor_stop_transport(us_data *) {}
// What the device initialisers reach beyond the storage driver.
int device_create_file(device *, const device_attribute *attr)
{
	g_created_attr = attr;
	return 0;
}
int param_get_uint(char *, param_entry *) { return 0; }
int param_set_uint(const char *, param_entry *) { return 0; }
scsi_device *scsi_get_host_dev(Scsi_Host *) { return nullptr; }
// The core's synchronous request goes to the same device model.
int usb_control_msg(usb_device *, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
		    u16 size, int timeout)
{
	// The null us_data is fine here because the fake control message ignores that argument.
	return usb_stor_control_msg(nullptr, pipe, request, requesttype, value, index, data, size, timeout);
}
void __udelay(unsigned long) {}
}

fake_us::fake_us()
{
	// The INQUIRY fill test expects this version as the text "0123".
	udev.descriptor.bcdDevice = 0x0123;
	us.device = &udev;
	// Several pointers set here lead back into the same object, so a fake_us must not be copied or
	// moved.
	us.io_buffer = iobuf;
	us.ctrl_out_pipe = usb_sndctrlpipe(&udev, 0);
	us.ctrl_in_pipe = usb_rcvctrlpipe(&udev, 0);
	us.bulk_out_pipe = usb_sndbulkpipe(&udev, 2);
	us.bulk_in_pipe = usb_rcvbulkpipe(&udev, 1);
	srb.device = &sdev;
	srb.sense_buffer = srb.sense_store;
	us.srb = &srb;
}

fake_us::~fake_us()
{
	// The sub-driver's own routine runs first, while the structure it works on still exists, and
	// kfree then releases the structure. State that a test installs by hand therefore has to come
	// from kzalloc.
	if (us.subdriver_data_free && us.subdriver_data)
		us.subdriver_data_free(us.subdriver_data);
	kfree(us.subdriver_data);
}

void fake_us::command(std::vector<unsigned char> cdb, unsigned int len, dma_data_direction dir)
{
	// Clearing first makes a short command block read as zero-padded. The data buffer is zeroed as
	// well, so a test that writes must fill it after this call and before run().
	memset(srb.cmnd, 0, sizeof(srb.cmnd));
	memcpy(srb.cmnd, cdb.data(), cdb.size());
	srb.cmd_len = (unsigned short)cdb.size();
	data.assign(len, 0);
	scsi_test_set_data(&srb, sgl, 64, len ? data.data() : nullptr, len, piece);
	srb.sc_data_direction = dir;
	scsi_set_resid(&srb, 0);
}

int fake_us::run()
{
	return us.transport(&srb, &us);
}
