// USB HID transport: every interface of class 3 becomes a HID device.
// Input reports arrive on the interrupt-in endpoint; output reports leave
// through the interrupt-out endpoint or, like feature reports and reads on
// request, through a queue of class requests on the control endpoint.
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/delay.h"
#include "vorix/dma-mapping.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hid.h"
#include "vorix/init.h"
#include "vorix/input.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/hiddev.h"
#include "vorix/input.h"

#undef MODULE_PARAM_PREFIX
// The parameters below appear as usbhid.mousepoll, usbhid.ignoreled and usbhid.quirks, whatever
// the object that holds this code is called.
#define MODULE_PARAM_PREFIX "usbhid."

// The do/while wrapper makes the macro one statement, so it can stand in an if without braces. The
// arguments are evaluated only while hid_debug is set, so they must have no side effects.
#define dbg_hid(fmt, ...)                                                                          \
	do {                                                                                       \
		if (hid_debug)                                                                     \
			printk(KERN_DEBUG "%s: " fmt "\n", "drivers/hid/usbhid/hid-core", ##__VA_ARGS__); \
	} while (0)

// Zero keeps the interval from the endpoint descriptor. The value is read only in usbhid_start, so
// a change at run time reaches a device the next time it is started.
static unsigned int hid_mousepoll_interval;
module_param_named(mousepoll, hid_mousepoll_interval, uint, 0644);
// Nonzero lets a device autosuspend although LEDs are lit. hid_suspend reads it afresh for each
// autosuspend attempt.
static unsigned int ignoreled;
module_param_named(ignoreled, ignoreled, uint, 0644);
// At most four quirk strings. They are handed over once, in usbhid_init, and mode 0444 makes them
// read-only afterwards.
static char *quirks_param[4];
static unsigned quirks_count;
module_param_array_named(quirks, quirks_param, charp, &quirks_count, 0444);

// One mutex for all devices. It makes the change of open_count and the start or stop of input that
// follows one step, so a close cannot overtake an open halfway. It is held across calls that
// sleep, so take it in process context only.
static DEFINE_MUTEX(hid_open_mut);
// Created before any driver is registered, because hid_queue_asleep queues work here as soon as a
// device can be suspended.
static workqueue *resumption_waker;

// The pointer is set in usbhid_probe and valid until the HID device has been destroyed;
// usbhid_disconnect frees the state only after that.
static usbhid_state *to_usbhid(hid_device *hdev) { return (usbhid_state *)hdev->transport_data; }
static usb_device *hid_to_usb_dev(hid_device *hdev) { return interface_to_usbdev(to_usbhid(hdev)->interface); }

// A report's bytes on the wire, id byte included when it has one.
static unsigned report_wire_len(const hid_report *r) { return hid_report_len(r) + (r->id > 0); }

// Declared early because the retry timer and the reset job call it, while it in turn arms that
// timer and schedules that job.
static void hid_io_error(hid_device *hdev);

// Submits the interrupt-in URB if the device is open, present, awake and not already polling.
// Nonzero means only that the submission failed. A refusal for one of the other reasons returns 0,
// so callers that treat nonzero as an I/O error do not start retries for a closed or sleeping
// device.
static int hid_start_in(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	unsigned long flags;
	int rc = 0;
	spin_lock_irqsave(&u->lock, flags);
	// IO_IN_BUSY is tested and set last, so it changes only when the submit really follows. It
	// stands for ownership of the URB: whoever sets it may submit, which keeps the retry timer,
	// the reset job and an open from submitting the same URB twice.
	if (hdev->open_count > 0 && !test_bit(IO_GONE, &u->io_flags) && !test_bit(IO_IDLE, &u->io_flags) &&
	    u->in_urb && !test_and_set_bit(IO_IN_BUSY, &u->io_flags)) {
		// GFP_ATOMIC because the spinlock is held with interrupts off.
		rc = usb_submit_urb(u->in_urb, GFP_ATOMIC);
		if (rc)
			clear_bit(IO_IN_BUSY, &u->io_flags);
	}
	spin_unlock_irqrestore(&u->lock, flags);
	return rc;
}

// Runs in timer context after the delay that hid_io_error chose. Another failed submit goes back
// there and lengthens the delay.
static void hid_retry_timeout(unsigned long data)
{
	hid_device *hdev = (hid_device *)data;
	if (hid_start_in(hdev))
		hid_io_error(hdev);
}

// Does in process context what the completion handlers cannot, since clearing a halt and resetting
// a port both sleep. A halt is dealt with first; if both bits are set, this run handles only the
// halt.
static void hid_reset(work_item *work)
{
	usbhid_state *u = container_of(work, usbhid_state, reset_job);
	hid_device *hdev = u->hdev;
	int r = 0;
	if (test_bit(IO_HALT_WANTED, &u->io_flags)) {
		// Clears the stall on the device and resets the data toggle. Until that is done the
		// endpoint would answer each new transfer with another stall.
		r = usb_clear_halt(hid_to_usb_dev(hdev), (int)u->in_urb->pipe);
		clear_bit(IO_HALT_WANTED, &u->io_flags);
		(void)hid_start_in(hdev);
	} else if (test_bit(IO_RESET_WANTED, &u->io_flags)) {
		usb_device *udev = hid_to_usb_dev(hdev);
		// A port reset affects the whole device, so its lock is needed. During usb_reset_device
		// the USB core calls hid_pre_reset and hid_post_reset on this interface, so input has
		// normally been restarted by the time it returns.
		r = usb_lock_device_for_reset(udev, u->interface);
		if (r == 0) {
			r = usb_reset_device(udev);
			usb_unlock_device(udev);
		}
		// Cleared even if the lock or the reset failed. Otherwise hid_io_error, which schedules a
		// reset only when it finds the bit clear, could not ask for another one.
		clear_bit(IO_RESET_WANTED, &u->io_flags);
	}
	// Recovery that worked but left the input URB idle counts as one more error, so the back-off
	// timer tries again.
	if (r == 0) {
		if (!test_bit(IO_IN_BUSY, &u->io_flags))
			hid_io_error(hdev);
	} else if (r != -ENODEV && r != -EHOSTUNREACH && r != -EINTR) {
		usb_device *udev = hid_to_usb_dev(hdev);
		printk(KERN_ERR "%s: can't reset device, %s-%s/input%d, status %d\n", "drivers/hid/usbhid/hid-core",
		       dev_name(udev->bus->controller), udev->devpath, u->interface_number, r);
	}
}

// Decides between a delayed retry and a port reset. Delays run 13, 26, 52, 104 ms and then stay at
// 104, since doubling stops once the value is 100 or more. When errors go on for more than 1000 ms
// after the first, the reset job takes over. Callable from interrupt context, but not with u->lock
// held, as it takes the lock itself.
static void hid_io_error(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	// Once usbhid_stop has set IO_GONE the timer must not be armed again, because the URBs and
	// buffers are about to be freed.
	if (test_bit(IO_GONE, &u->io_flags))
		goto done;
	// An error that comes over 500 ms past the end of the retry window, so over 1500 ms after the
	// window opened, belongs to a new incident and starts again at 13 ms.
	if (time_after(jiffies, u->retry_until + msecs_to_jiffies(500)))
		u->retry_delay_ms = 0;
	if (u->retry_delay_ms == 0) {
		u->retry_delay_ms = 13;
		u->retry_until = jiffies + msecs_to_jiffies(1000);
	} else if (u->retry_delay_ms < 100) {
		u->retry_delay_ms *= 2;
	}
	// time_after compares correctly across a wrap of jiffies. If a reset has already been
	// requested, control falls through to the timer instead of queueing a second one.
	if (time_after(jiffies, u->retry_until)) {
		if (!test_and_set_bit(IO_RESET_WANTED, &u->io_flags)) {
			schedule_work(&u->reset_job);
			goto done;
		}
	}
	mod_timer(&u->retry_timer, jiffies + msecs_to_jiffies(u->retry_delay_ms));
done:
	spin_unlock_irqrestore(&u->lock, flags);
}

// A report that arrives ends the error back-off. Under the lock: the
// error path doubles the delay in place.
static void hid_reset_backoff(usbhid_state *u)
{
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	u->retry_delay_ms = 0;
	spin_unlock_irqrestore(&u->lock, flags);
}

// Completion of the input URB. On success and on unknown statuses it resubmits itself, and
// IO_IN_BUSY stays set throughout, so hid_start_in keeps off. Each path that ends the polling has
// to clear that bit, or input could never be started again.
static void hid_irq_in(urb *urb)
{
	hid_device *hdev = (hid_device *)urb->context;
	usbhid_state *u = to_usbhid(hdev);
	switch (urb->status) {
	case 0:
		hid_reset_backoff(u);
		(void)hid_input_report(hdev, HID_INPUT_REPORT, (u8 *)urb->transfer_buffer, (int)urb->actual_length, 1);
		// Remembers whether a key is still held after this report. hid_suspend refuses to
		// autosuspend while the bit is set, since the release of the key would otherwise be
		// missed.
		if (hid_check_keys_pressed(hdev))
			set_bit(IO_KEYS_DOWN, &u->io_flags);
		else
			clear_bit(IO_KEYS_DOWN, &u->io_flags);
		break;
	// The endpoint has stalled. Clearing that needs a control transfer that sleeps, so hid_reset
	// does it and then restarts input.
	case -EPIPE:
		clear_bit(IO_IN_BUSY, &u->io_flags);
		set_bit(IO_HALT_WANTED, &u->io_flags);
		schedule_work(&u->reset_job);
		return;
	// The URB was unlinked or killed, or the device is gone. Whoever stopped it decides about a
	// restart, so this is not treated as an error.
	case -ECONNRESET:
	case -ENOENT:
	case -ESHUTDOWN:
		clear_bit(IO_IN_BUSY, &u->io_flags);
		return;
	// Errors on the bus, which also show up while a device is being unplugged. Resubmitting at
	// once could loop at interrupt rate, hence the back-off.
	case -EILSEQ:
	case -EPROTO:
	case -ETIME:
	case -ETIMEDOUT:
		clear_bit(IO_IN_BUSY, &u->io_flags);
		hid_io_error(hdev);
		return;
	default:
		printk(KERN_WARNING "%s %s: input irq status %d  received\n", dev_driver_string(&u->interface->dev),
		       dev_name(&u->interface->dev), urb->status);
	}
	int status = usb_submit_urb(urb, GFP_ATOMIC);
	if (status) {
		clear_bit(IO_IN_BUSY, &u->io_flags);
		// -EPERM means that usb_kill_urb is at work on this URB. That is a wanted stop, so there
		// is neither a message nor a retry.
		if (status != -EPERM) {
			usb_device *udev = hid_to_usb_dev(hdev);
			printk(KERN_ERR "%s: can't resubmit intr, %s-%s/input%d, status %d\n",
			       "drivers/hid/usbhid/hid-core", dev_name(udev->bus->controller), udev->devpath,
			       u->interface_number, status);
			hid_io_error(hdev);
		}
	}
}

// Waking a suspended device for a queued report is left to run-time power
// management, which does nothing here: the report waits for the resume.
static void hid_restart_work(work_item *) {}

// A suspended device gets nothing on the wire. True when it is asleep: the
// caller leaves the entry queued and counts the queue as stopped, so that
// waiters and a system suspend do not wait for it; the resume restarts it.
static bool hid_queue_asleep(usbhid_state *u) __requires(u->lock)
{
	// Tested under u->lock, the lock hid_suspend holds when it sets IO_IDLE. Once suspend has
	// released the lock, no further queue entry can be submitted.
	if (!test_bit(IO_IDLE, &u->io_flags))
		return false;
	(void)queue_work(resumption_waker, &u->restart_job);
	return true;
}

// Sends the entry at out_tail. The caller has checked that the queue is not empty and has set
// IO_OUT_BUSY; if this returns nonzero, the caller must clear the bit and wake io_wait. The tail
// does not move here but in hid_irq_out.
static int hid_submit_out(hid_device *hdev, usbhid_state *u) __requires(u->lock)
{
	if (hid_queue_asleep(u))
		return -1;
	hid_output_fifo *e = &u->out_queue[u->out_tail];
	u->out_urb->transfer_buffer_length = report_wire_len(e->report);
	u->out_urb->dev = hid_to_usb_dev(hdev);
	// The length fits because alloc_report_bytes refuses reports longer than buffer_size when they
	// are queued.
	memcpy(u->out_buffer, e->bytes, u->out_urb->transfer_buffer_length);
	dbg_hid("submitting out urb");
	if (usb_submit_urb(u->out_urb, GFP_ATOMIC)) {
		printk(KERN_ERR "%s: usb_submit_urb(out) failed\n", "drivers/hid/usbhid/hid-core");
		return -1;	/* the report stays queued, its bytes with it */
	}
	// Freed only once the URB is accepted, as the data now lives in out_buffer. An entry that was
	// refused still needs its bytes for the next attempt.
	kfree(e->bytes);
	e->bytes = nullptr;
	// Lets the next caller that queues a report notice a transfer that has been stuck for more
	// than five seconds.
	u->out_submitted_at = jiffies;
	return 0;
}

// Sends the entry at ctrl_tail as a Set_Report or Get_Report request, with the same contract as
// hid_submit_out. One URB, one setup packet and one buffer serve both directions, so they are
// filled in anew for each entry while IO_CTRL_BUSY keeps others away.
static int hid_submit_ctrl(hid_device *hdev, usbhid_state *u) __requires(u->lock)
{
	if (hid_queue_asleep(u))
		return -1;
	usb_device *udev = hid_to_usb_dev(hdev);
	hid_control_fifo *e = &u->ctrl_queue[u->ctrl_tail];
	hid_report *report = e->report;
	unsigned len = report_wire_len(report);
	if (e->direction == USB_DIR_OUT) {
		u->ctrl_urb->pipe = usb_sndctrlpipe(udev, 0);
		u->ctrl_urb->transfer_buffer_length = len;
		memcpy(u->ctrl_buffer, e->bytes, len);
	} else {
		u->ctrl_urb->pipe = usb_rcvctrlpipe(udev, 0);
		unsigned maxpacket = usb_maxpacket(udev, u->ctrl_urb->pipe, 0);
		// The default pipe's packet size lives in the device descriptor.
		if (!maxpacket)
			maxpacket = udev->descriptor.bMaxPacketSize0;
		unsigned padded = 0;
		if (maxpacket) {
			// Rounds the read up to whole packets, so that a device that sends a full last packet
			// does not overrun the transfer. For example, len 10 with 8-byte packets gives (10 +
			// 7) / 8 * 8 = 16. The cap keeps the transfer inside ctrl_buffer.
			padded = (len + maxpacket - 1) / maxpacket * maxpacket;
			if (padded > u->buffer_size)
				padded = u->buffer_size;
		}
		u->ctrl_urb->transfer_buffer_length = padded;
	}
	u->ctrl_urb->dev = udev;
	usb_ctrlrequest *cr = (usb_ctrlrequest *)u->setup_packet;
	cr->bRequestType = (u8)(USB_TYPE_CLASS | USB_RECIP_INTERFACE | e->direction);
	cr->bRequest = e->direction == USB_DIR_OUT ? 0x09 : 0x01;
	// The request numbers report types from 1, the code from 0, hence the + 1. A report with type
	// 2 and id 5 gives (3 << 8) | 5 = 0x0305. The id is 0 for a report without one.
	cr->wValue = (u16)(((report->type + 1) << 8) | report->id);
	cr->wIndex = (u16)u->interface_number;
	// The request asks for the true length; the padding applies only to the host's buffer length.
	cr->wLength = (u16)len;
	dbg_hid("submitting ctrl urb: %s wValue=0x%04x wIndex=0x%04x wLength=%u",
		cr->bRequest == 0x09 ? "Set_Report" : "Get_Report", cr->wValue, cr->wIndex, cr->wLength);
	if (usb_submit_urb(u->ctrl_urb, GFP_ATOMIC)) {
		printk(KERN_ERR "%s: usb_submit_urb(ctrl) failed\n", "drivers/hid/usbhid/hid-core");
		return -1;	/* the report stays queued, its bytes with it */
	}
	// For a read there are no bytes and the pointer is already null.
	kfree(e->bytes);
	e->bytes = nullptr;
	u->ctrl_submitted_at = jiffies;
	return 0;
}

// Completion of the interrupt-out URB. It retires the tail report and sends the next one, keeping
// IO_OUT_BUSY set as long as the chain runs. A report that failed on the wire is dropped, not sent
// again.
static void hid_irq_out(urb *urb)
{
	hid_device *hdev = (hid_device *)urb->context;
	usbhid_state *u = to_usbhid(hdev);
	bool unplug = false;
	switch (urb->status) {
	case 0:
	case -EILSEQ:
	case -EPROTO:
	case -ECONNRESET:
	case -ENOENT:
		break;
	case -ESHUTDOWN:
		unplug = true;
		break;
	default: {
		usb_device *udev = hid_to_usb_dev(hdev);
		printk(KERN_WARNING "%s %s: output irq status %d received\n", dev_driver_string(&udev->dev),
		       dev_name(&udev->dev), urb->status);
	}
	}
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	if (unplug)
		u->out_tail = u->out_head;
	else
		u->out_tail = (u8)((u->out_tail + 1) % HID_OUTPUT_FIFO_SIZE);
	// When usb_kill_urb caused this completion, the submit is refused. The remaining entries then
	// stay queued and the busy bit is cleared, until a restart or a newly queued report sends the
	// tail.
	if (u->out_head != u->out_tail && !hid_submit_out(hdev, u)) {
		spin_unlock_irqrestore(&u->lock, flags);
		return;
	}
	// Cleared under the lock, so that a report queued at the same moment either is seen by the
	// test above or finds the bit clear and submits itself.
	clear_bit(IO_OUT_BUSY, &u->io_flags);
	spin_unlock_irqrestore(&u->lock, flags);
	wake_up(&u->io_wait);
}

// Completion of the control URB. It works like hid_irq_out, but first hands the data of a
// successful read to the HID core.
static void hid_ctrl(urb *urb)
{
	hid_device *hdev = (hid_device *)urb->context;
	usbhid_state *u = to_usbhid(hdev);
	bool unplug = false;
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	// The entry at the tail describes the transfer that has just ended, because the tail moves
	// only further down.
	hid_control_fifo *e = &u->ctrl_queue[u->ctrl_tail];
	switch (urb->status) {
	case 0:
		// Not under the lock: the report's events take the input
		// device's event lock, which an LED or sound event holds when
		// it takes this lock to send its report. The entry and the
		// buffer stay ours: IO_CTRL_BUSY keeps the URB from going out
		// again until the next submit below.
		if (e->direction == USB_DIR_IN) {
			// The report type, input or feature, is copied while the lock is still held.
			int type = (int)e->report->type;
			spin_unlock_irqrestore(&u->lock, flags);
			(void)hid_input_report(hdev, type, (u8 *)urb->transfer_buffer, (int)urb->actual_length, 0);
			spin_lock_irqsave(&u->lock, flags);
		}
		break;
	case -ESHUTDOWN:
		unplug = true;
		break;
	case -EPIPE:
	case -EPROTO:
	case -EILSEQ:
	case -ECONNRESET:
	case -ENOENT:
		break;
	default: {
		usb_device *udev = hid_to_usb_dev(hdev);
		printk(KERN_WARNING "%s %s: ctrl urb status %d received\n", dev_driver_string(&udev->dev),
		       dev_name(&udev->dev), urb->status);
	}
	}
	if (unplug)
		u->ctrl_tail = u->ctrl_head;
	else
		u->ctrl_tail = (u8)(u->ctrl_tail + 1);
	// The head is read again here under the lock, so entries queued while the lock was dropped for
	// the input report are sent too.
	if (u->ctrl_head != u->ctrl_tail && !hid_submit_ctrl(hdev, u)) {
		spin_unlock_irqrestore(&u->lock, flags);
		return;
	}
	clear_bit(IO_CTRL_BUSY, &u->io_flags);
	spin_unlock_irqrestore(&u->lock, flags);
	wake_up(&u->io_wait);
}

// The bytes of a report to send, or null: the descriptor may declare more
// than the transfer buffer holds.
static u8 *alloc_report_bytes(const usbhid_state *u, const hid_report *report)
{
	// GFP_ATOMIC below because callers hold u->lock.
	unsigned len = report_wire_len(report);
	return len > u->buffer_size ? nullptr : (u8 *)kzalloc(len, GFP_ATOMIC);
}

// Queues a report and, if its URB is idle, starts it. Output reports take the interrupt-out queue
// when the device has such an endpoint; everything else goes to the control queue. There is no
// result: a full queue or a failed allocation is only logged and the report is lost.
static void __usbhid_submit_report(hid_device *hdev, usbhid_state *u, hid_report *report, unsigned char dir)
	__requires(u->lock)
{
	usb_device *udev = hid_to_usb_dev(hdev);
	// Some devices cannot cope with Get_Report. The read is dropped silently, so waiting for it
	// afterwards returns at once.
	if ((hdev->quirks & HID_QUIRK_NO_GET_REPORT) && dir == USB_DIR_IN)
		return;
	if (u->out_urb && dir == USB_DIR_OUT && report->type == HID_OUTPUT_REPORT) {
		// One slot stays unused, since head equal to tail means empty. A full queue therefore
		// holds HID_OUTPUT_FIFO_SIZE - 1 reports.
		u8 head = (u8)((u->out_head + 1) % HID_OUTPUT_FIFO_SIZE);
		if (head == u->out_tail) {
			printk(KERN_WARNING "%s %s: output queue full\n", dev_driver_string(&udev->dev),
			       dev_name(&udev->dev));
			return;
		}
		u8 *bytes = alloc_report_bytes(u, report);
		if (!bytes) {
			printk(KERN_WARNING "%s %s: output queueing failed\n", dev_driver_string(&udev->dev),
			       dev_name(&udev->dev));
			return;
		}
		// The field values are serialized now, not when the transfer starts. A later change to the
		// fields does not alter a report already in the queue.
		hid_output_report(report, bytes);
		u->out_queue[u->out_head].report = report;
		u->out_queue[u->out_head].bytes = bytes;
		u->out_head = head;
		// If a transfer is running, its completion will pick up the new entry. Otherwise this call
		// starts the queue at its tail, which may be an older report left by an earlier failed
		// submit.
		if (!test_and_set_bit(IO_OUT_BUSY, &u->io_flags)) {
			if (hid_submit_out(hdev, u)) {
				clear_bit(IO_OUT_BUSY, &u->io_flags);
				wake_up(&u->io_wait);
			}
		} else if (time_after(jiffies, u->out_submitted_at + 5 * HZ)) {
			(void)usb_unlink_urb(u->out_urb);
		}
		return;
	}
	// The cast makes the index wrap at 256: with head 255 and tail 0 the next head is 0, which
	// equals the tail, so the queue is full at 255 entries.
	u8 head = (u8)(u->ctrl_head + 1);
	if (head == u->ctrl_tail) {
		printk(KERN_WARNING "%s %s: control queue full\n", dev_driver_string(&udev->dev), dev_name(&udev->dev));
		return;
	}
	u8 *bytes = nullptr;
	if (dir == USB_DIR_OUT) {
		bytes = alloc_report_bytes(u, report);
		if (!bytes) {
			printk(KERN_WARNING "%s %s: control queueing failed\n", dev_driver_string(&udev->dev),
			       dev_name(&udev->dev));
			return;
		}
		hid_output_report(report, bytes);
	}
	// A read stores null bytes; its data arrives in ctrl_buffer and is handled by hid_ctrl.
	u->ctrl_queue[u->ctrl_head] = {dir, report, bytes};
	u->ctrl_head = head;
	// A transfer older than five seconds is unlinked below rather than killed: usb_kill_urb would
	// wait for hid_ctrl, which needs the lock held here. The completion then drops the stuck entry
	// and goes on with the next.
	if (!test_and_set_bit(IO_CTRL_BUSY, &u->io_flags)) {
		if (hid_submit_ctrl(hdev, u)) {
			clear_bit(IO_CTRL_BUSY, &u->io_flags);
			wake_up(&u->io_wait);
		}
	} else if (time_after(jiffies, u->ctrl_submitted_at + 5 * HZ)) {
		(void)usb_unlink_urb(u->ctrl_urb);
	}
}

// Takes the lock around the queueing. Callers that already hold u->lock must use the variant with
// underscores, or they deadlock.
void usbhid_submit_report(hid_device *hdev, hid_report *report, unsigned char dir)
{
	usbhid_state *u = to_usbhid(hdev);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	__usbhid_submit_report(hdev, u, report, dir);
	spin_unlock_irqrestore(&u->lock, flags);
}
EXPORT_SYMBOL(usbhid_submit_report);

// Every path that clears IO_CTRL_BUSY or IO_OUT_BUSY wakes io_wait.
int usbhid_wait_io(hid_device *hdev)
{
	// Sleeps up to ten seconds until neither URB is in flight and returns -1 on timeout. Idle does
	// not mean empty: a queue stopped by suspend or by a failed submit counts as idle with entries
	// still in it.
	usbhid_state *u = to_usbhid(hdev);
	if (!wait_event_timeout(u->io_wait,
				!test_bit(IO_CTRL_BUSY, &u->io_flags) && !test_bit(IO_OUT_BUSY, &u->io_flags), 10 * HZ)) {
		dbg_hid("timeout waiting for ctrl or out queue to clear");
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(usbhid_wait_io);

// Reads the current value of each input and feature report and waits for the answers, so it must
// run in process context. Output reports are not read back.
void usbhid_init_reports(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_FEATURE_REPORT};
	for (unsigned t : types) {
		hid_report *report;
		list_for_each_entry(report, &hdev->report_sets[t].report_list, list)
			usbhid_submit_report(hdev, report, USB_DIR_IN);
	}
	int err = 0;
	// A device that does not answer must not block the start for good. Each timeout kills the URBs
	// still in flight, whose completions clear the busy bits, and then the wait is repeated.
	while (usbhid_wait_io(hdev)) {
		err = 1;
		if (test_bit(IO_CTRL_BUSY, &u->io_flags))
			usb_kill_urb(u->ctrl_urb);
		if (test_bit(IO_OUT_BUSY, &u->io_flags))
			usb_kill_urb(u->out_urb);
	}
	if (err)
		printk(KERN_WARNING "%s %s: timeout initializing reports\n", dev_driver_string(&u->interface->dev),
		       dev_name(&u->interface->dev));
}
EXPORT_SYMBOL(usbhid_init_reports);

// Switches off the Num Lock LED, usage 1 of the LED page, and sends the report that holds it. Only
// the first match is handled; without one nothing is sent.
void usbhid_set_leds(hid_device *hdev)
{
	hid_report *report;
	list_for_each_entry(report, &hdev->report_sets[HID_OUTPUT_REPORT].report_list, list) {
		for (unsigned i = 0; i < report->field_count; i++) {
			hid_field *f = report->fields[i];
			for (unsigned j = 0; j < f->usage_count; j++)
				if (f->usages[j].hid_code == (HID_UP_LED | 1)) {
					(void)hid_set_field(f, j, 0);
					usbhid_submit_report(hdev, report, USB_DIR_OUT);
					return;
				}
		}
	}
}
EXPORT_SYMBOL(usbhid_set_leds);

// Handles events that the input layer sends to the device. Force feedback is passed on, LED
// changes become output reports, and anything else is refused with -1.
static int usb_hidinput_input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	hid_device *hdev = (hid_device *)dev->driver_data;
	if (type == EV_FF)
		return input_ff_event(dev, type, code, value);
	if (type != EV_LED)
		return -1;
	hid_field *field;
	int offset = hidinput_find_field(hdev, type, code, &field);
	if (offset == -1) {
		printk(KERN_WARNING "%s %s: event field not found\n", dev_driver_string(&dev->dev), dev->name);
		return -1;
	}
	usbhid_state *u = to_usbhid(hdev);
	(void)hid_set_field(field, (unsigned)offset, value);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	// Counts LEDs that are on: two switched on and one off leave 1, and hid_suspend then refuses
	// autosuspend unless ignoreled is set. The count changes under the same lock that suspend
	// tests it with.
	u->leds_on += value ? 1 : -1;
	__usbhid_submit_report(hdev, u, field->report, USB_DIR_OUT);
	spin_unlock_irqrestore(&u->lock, flags);
	return 0;
}

// Waits for a running timer handler and running work to finish. These take u->lock, so the caller
// must not hold it, and must be able to sleep. It must not be called from reset_job, which would
// wait for itself.
static void hid_cancel_delayed_work(usbhid_state *u)
{
	del_timer_sync(&u->retry_timer);
	cancel_work_sync(&u->restart_job);
	cancel_work_sync(&u->reset_job);
}

int usbhid_open(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	mutex_lock(&hid_open_mut);
	int res = 0;
	// Counted under the usbhid lock as well: hid_start_in reads the count
	// under that lock alone, from the retry timer and the reset job.
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	// Only the first opener starts input; later ones just add to the count.
	bool first = !hdev->open_count++;
	spin_unlock_irqrestore(&u->lock, flags);
	if (first) {
		res = hid_start_in(hdev);
		if (res) {
			// A failed start is left to the retry timer and the open still succeeds, so a passing
			// bus error does not make the device unusable.
			hid_io_error(hdev);
			res = 0;
		}
	}
	mutex_unlock(&hid_open_mut);
	return res;
}
EXPORT_SYMBOL(usbhid_open);

void usbhid_close(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	mutex_lock(&hid_open_mut);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	// The count drops before the URB is killed. From then on hid_start_in sees a closed device, so
	// a late timer cannot start the input again.
	bool last = !--hdev->open_count;
	spin_unlock_irqrestore(&u->lock, flags);
	if (last) {
		hid_cancel_delayed_work(u);
		usb_kill_urb(u->in_urb);
	}
	mutex_unlock(&hid_open_mut);
}
EXPORT_SYMBOL(usbhid_close);

static int usbhid_power(hid_device *, int) { return 0; }
int usbhid_get_power(hid_device *) { return 0; }
void usbhid_put_power(hid_device *) {}

// SET_IDLE with duration 0: the device reports only on change. Devices
// that refuse it work anyway, so the answer is not checked.
static void hid_set_idle(usb_device *udev, const usbhid_state *u)
{
	(void)usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0a, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0,
			      (u16)u->interface_number, nullptr, 0, USB_CTRL_SET_TIMEOUT);
}

static int usbhid_parse(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	usb_interface *intf = u->interface;
	usb_host_interface *alt = intf->cur_altsetting;
	usb_device *udev = interface_to_usbdev(intf);
	// The quirks are collected in a local variable and reach hdev only after the report descriptor
	// has been parsed.
	u32 quirks = usbhid_lookup_quirk(udev->descriptor.idVendor, udev->descriptor.idProduct);
	if (quirks & HID_QUIRK_IGNORE_DEVICE)
		return -ENODEV;
	// Boot interfaces, subclass 1, are the keyboard (protocol 1) and the mouse (protocol 2). They
	// are not asked for their reports at start.
	if (alt->desc.bInterfaceSubClass == 1 &&
	    (alt->desc.bInterfaceProtocol == 1 || alt->desc.bInterfaceProtocol == 2))
		quirks |= HID_QUIRK_NO_GET_REPORT;

	u8 *hdesc = nullptr;
	// The HID class descriptor, type 0x21, is looked for after the interface descriptor first, and
	// then after the first endpoint, where some devices place it.
	if (__usb_get_extra_descriptor((char *)alt->extra, (unsigned)alt->extralen, 0x21, (void **)&hdesc) &&
	    (!alt->desc.bNumEndpoints ||
	     __usb_get_extra_descriptor((char *)alt->endpoint[0].extra, (unsigned)alt->endpoint[0].extralen, 0x21,
					(void **)&hdesc))) {
		dbg_hid("class descriptor not present");
		return -ENODEV;
	}
	// Multi-byte fields are little-endian and put together byte by byte, which works on any host
	// byte order and alignment.
	hdev->version = (u32)hdesc[2] | (u32)hdesc[3] << 8;
	hdev->country = hdesc[4];
	unsigned rsize = 0;
	// Entries of three bytes start at offset 6: a type and a 16-bit length. With a descriptor
	// length of 9 only entry 0 fits, since 6 + 2 = 8 is below 9 while entry 1 would end at 11.
	// Type 0x22 is the report descriptor; if there are several, the last one sets rsize.
	unsigned n = hdesc[5];
	// Entries past the descriptor's own length are not there.
	for (unsigned i = 0; i < n && 6 + 3 * i + 2 < hdesc[0]; i++)
		if (hdesc[6 + 3 * i] == 0x22)
			rsize = (unsigned)hdesc[7 + 3 * i] | (unsigned)hdesc[8 + 3 * i] << 8;
	// Zero covers both a missing entry and an empty one. The upper bound limits the allocation
	// that a device can ask for.
	if (!rsize || rsize > HID_MAX_DESCRIPTOR_SIZE) {
		dbg_hid("weird size of report descriptor (%u)", rsize);
		return -EINVAL;
	}
	u8 *rdesc = (u8 *)kmalloc(rsize, GFP_KERNEL);
	if (!rdesc) {
		dbg_hid("couldn't allocate rdesc memory");
		return -ENOMEM;
	}
	hid_set_idle(udev, u);
	// The parser below is given all rsize bytes even after a short read, so bytes that no answer
	// filled must be zero and not old heap contents.
	memset(rdesc, 0, rsize);
	int ret = 0;
	// A short answer is requested again, up to four attempts in all. An error or a complete answer
	// ends the loop at once.
	for (int attempt = 0; attempt < 4; attempt++) {
		ret = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR,
				      USB_RECIP_INTERFACE | USB_DIR_IN, 0x2200, (u16)u->interface_number, rdesc,
				      (u16)rsize, USB_CTRL_GET_TIMEOUT);
		if (ret < 0 || (unsigned)ret >= rsize)
			break;
	}
	if (ret < 0) {
		dbg_hid("reading report descriptor failed");
		kfree(rdesc);
		return ret;
	}
	ret = hid_parse_report(hdev, rdesc, rsize);
	// The copy is released on both outcomes, before the result is looked at.
	kfree(rdesc);
	if (ret) {
		dbg_hid("parsing report descriptor failed");
		return ret;
	}
	hdev->quirks |= quirks;
	return 0;
}

// Works after a partial allocation too, as buffers that are null are skipped. buffer_size must
// still be the value used for the allocation. No URB may be in flight, because the controller
// reads and writes this memory directly.
static void hid_free_buffers(usb_device *udev, usbhid_state *u)
{
	if (u->in_buffer)
		dma_free_coherent(&udev->dev, u->buffer_size, u->in_buffer, u->in_buffer_dma);
	if (u->out_buffer)
		dma_free_coherent(&udev->dev, u->buffer_size, u->out_buffer, u->out_buffer_dma);
	if (u->ctrl_buffer)
		dma_free_coherent(&udev->dev, u->buffer_size, u->ctrl_buffer, u->ctrl_buffer_dma);
	if (u->setup_packet)
		dma_free_coherent(&udev->dev, 8, u->setup_packet, u->setup_dma);
	u->in_buffer = u->out_buffer = u->ctrl_buffer = u->setup_packet = nullptr;
}

static void usbhid_free_urbs(usbhid_state *u)
{
	usb_free_urb(u->in_urb);
	usb_free_urb(u->out_urb);
	usb_free_urb(u->ctrl_urb);
	// Cleared so that later tests, such as the one in hid_restart_queue, see that there is no URB.
	u->in_urb = u->out_urb = u->ctrl_urb = nullptr;
}

// Allocates buffers and URBs for the parsed reports, then reads the initial report values. It runs
// after usbhid_parse, which supplies the report lists and quirks. Input itself is not started here
// but by the first open.
static int usbhid_start(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	usb_interface *intf = u->interface;
	usb_host_interface *alt = intf->cur_altsetting;
	usb_device *udev = interface_to_usbdev(intf);
	// A stopped device may be started again; with the bit left set, hid_start_in would never
	// submit.
	clear_bit(IO_GONE, &u->io_flags);

	unsigned bufsize = HID_MIN_BUFFER_SIZE, insize = 0;
	for (unsigned t = 0; t < HID_REPORT_TYPES; t++) {
		hid_report *report;
		list_for_each_entry(report, &hdev->report_sets[t].report_list, list) {
			// In a numbered set each report carries an id byte in front, so 8 bytes of data need 9
			// in the buffer.
			unsigned len = hid_report_len(report) + (hdev->report_sets[t].numbered ? 1 : 0);
			if (len > bufsize)
				bufsize = len;
			if (t == HID_INPUT_REPORT && len > insize)
				insize = len;
		}
	}
	// buffer_size serves all three data buffers, while insize, the longest input report, becomes
	// the length of the input transfer. Both are capped alike, so the transfer never exceeds its
	// buffer.
	u->buffer_size = bufsize > HID_MAX_BUFFER_SIZE ? HID_MAX_BUFFER_SIZE : bufsize;
	if (insize > HID_MAX_BUFFER_SIZE)
		insize = HID_MAX_BUFFER_SIZE;

	u->in_buffer = (u8 *)dma_alloc_coherent(&udev->dev, u->buffer_size, &u->in_buffer_dma, GFP_KERNEL);
	u->out_buffer = (u8 *)dma_alloc_coherent(&udev->dev, u->buffer_size, &u->out_buffer_dma, GFP_KERNEL);
	u->ctrl_buffer = (u8 *)dma_alloc_coherent(&udev->dev, u->buffer_size, &u->ctrl_buffer_dma, GFP_KERNEL);
	u->setup_packet = (u8 *)dma_alloc_coherent(&udev->dev, 8, &u->setup_dma, GFP_KERNEL);
	if (!u->in_buffer || !u->out_buffer || !u->ctrl_buffer || !u->setup_packet)
		goto fail;

	for (unsigned n = 0; n < alt->desc.bNumEndpoints; n++) {
		usb_endpoint_descriptor *ep = &alt->endpoint[n].desc;
		if (!usb_endpoint_xfer_int(ep))
			continue;
		int interval = ep->bInterval;
		// Some high-speed devices give their interval in full-speed units, so the value is
		// converted before it is used as an exponent below.
		if ((hdev->quirks & HID_QUIRK_FIX_FULLSPEED_INTERVAL) && udev->speed == USB_SPEED_HIGH) {
			int fixed = usbhid_fix_fullspeed_interval(interval);
			printk(KERN_INFO "%s: Fixing fullspeed to highspeed interval: %d -> %d\n", hdev->name, interval,
			       fixed);
			interval = fixed;
		}
		// Replaces the interval of a mouse, also after the quirk above has changed it.
		if (hdev->collection_count && hdev->collection[0].usage == HID_GD_MOUSE && hid_mousepoll_interval > 0)
			interval = (int)hid_mousepoll_interval;
		// At high speed the interval is an exponent in microframes of 125 microseconds: 4 gives 1
		// << 3 = 8 microframes, or 1 ms. At lower speeds it is already a count of milliseconds.
		int urb_interval = udev->speed == USB_SPEED_HIGH ? 1 << (interval - 1) : interval;
		if (usb_endpoint_dir_in(ep)) {
			// The first interrupt endpoint of each direction is used and further ones are ignored.
			if (u->in_urb)
				continue;
			u->in_urb = usb_alloc_urb(0, GFP_KERNEL);
			if (!u->in_urb)
				goto fail;
			usb_fill_int_urb(u->in_urb, udev, usb_rcvintpipe(udev, ep->bEndpointAddress & 0xf), u->in_buffer,
					 (int)insize, hid_irq_in, hdev, urb_interval);
			u->in_urb->transfer_dma = u->in_buffer_dma;
			// The buffer is coherent memory that already has a DMA address, so the USB core must
			// not map it again.
			u->in_urb->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
		} else {
			if (u->out_urb)
				continue;
			u->out_urb = usb_alloc_urb(0, GFP_KERNEL);
			if (!u->out_urb)
				goto fail;
			// The length of 0 is only a start value; hid_submit_out sets it for each report.
			usb_fill_int_urb(u->out_urb, udev, usb_sndintpipe(udev, ep->bEndpointAddress & 0xf),
					 u->out_buffer, 0, hid_irq_out, hdev, urb_interval);
			u->out_urb->transfer_dma = u->out_buffer_dma;
			u->out_urb->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
		}
	}
	u->ctrl_urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!u->ctrl_urb)
		goto fail;
	// Pipe and length are set by hid_submit_ctrl for each request, as the direction changes from
	// one to the next.
	usb_fill_control_urb(u->ctrl_urb, udev, 0, u->setup_packet, u->ctrl_buffer, 1, hid_ctrl, hdev);
	u->ctrl_urb->setup_dma = u->setup_dma;
	u->ctrl_urb->transfer_dma = u->ctrl_buffer_dma;
	u->ctrl_urb->transfer_flags |= URB_NO_TRANSFER_DMA_MAP | URB_NO_SETUP_DMA_MAP;

	// Needs the control URB, so it comes after all allocations. It can take several seconds with a
	// device that does not answer.
	if (!(hdev->quirks & HID_QUIRK_SKIP_REPORT_INIT))
		usbhid_init_reports(hdev);
	set_bit(IO_STARTED, &u->io_flags);
	// Boot keyboards start with Num Lock off, so that the LED matches a known state.
	if (alt->desc.bInterfaceSubClass == 1 && alt->desc.bInterfaceProtocol == 1)
		usbhid_set_leds(hdev);
	return 0;
// Reached with some URBs and buffers possibly still null. Nothing has been submitted yet, so they
// can be freed at once.
fail:
	usbhid_free_urbs(u);
	hid_free_buffers(udev, u);
	return -ENOMEM;
}

static void usbhid_stop(hid_device *hdev)
{
	usbhid_state *u = to_usbhid(hdev);
	if (WARN_ON_AT(!u, "drivers/hid/usbhid/hid-core", __LINE__))
		return;
	clear_bit(IO_STARTED, &u->io_flags);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	// Set under the lock before anything is killed. hid_start_in and hid_io_error test it under
	// the same lock, so neither the timer nor the reset job can bring the input back while it is
	// taken down.
	set_bit(IO_GONE, &u->io_flags);
	spin_unlock_irqrestore(&u->lock, flags);
	usb_kill_urb(u->in_urb);
	usb_kill_urb(u->out_urb);
	usb_kill_urb(u->ctrl_urb);
	hid_cancel_delayed_work(u);
	hid_device_lock_held(hdev);
	hdev->claimed = 0;
	// Only now is nothing left that uses the URBs, and the buffers go after the URBs that point to
	// them.
	usbhid_free_urbs(u);
	hid_free_buffers(hid_to_usb_dev(hdev), u);
}

static const hid_transport usb_hid_driver = {
	.start = usbhid_start,
	.stop = usbhid_stop,
	.open = usbhid_open,
	.close = usbhid_close,
	.power = usbhid_power,
	.hidinput_input_event = usb_hidinput_input_event,
	.parse = usbhid_parse,
};

// Sends an output report synchronously, bypassing the queues. The first byte of buf is the report
// id and goes into wValue, not into the data. With id 1 and count 3, wValue is 0x0201, two bytes
// are sent, and the result is 2 + 1 = 3, so the caller sees its own count again.
static int usbhid_output_raw_report(hid_device *hdev, u8 *buf, size_t count)
{
	usbhid_state *u = to_usbhid(hdev);
	usb_device *udev = hid_to_usb_dev(hdev);
	int ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x09, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
				  (u16)(0x0200 | buf[0]), (u16)u->interface_number, buf + 1, (u16)(count - 1),
				  USB_CTRL_SET_TIMEOUT);
	return ret > 0 ? ret + 1 : ret;
}

// Builds the HID device and its USB state for one interface and adds it to the HID core. Nothing
// is sent to the device before hid_add_device.
static int usbhid_probe(usb_interface *intf, const usb_device_id *)
{
	usb_host_interface *alt = intf->cur_altsetting;
	usb_device *udev = interface_to_usbdev(intf);
	dbg_hid("HID probe called for ifnum %d", alt->desc.bInterfaceNumber);
	bool has_in = false;
	for (unsigned n = 0; n < alt->desc.bNumEndpoints; n++)
		if (usb_endpoint_xfer_int(&alt->endpoint[n].desc) && usb_endpoint_dir_in(&alt->endpoint[n].desc))
			has_in = true;
	// Input reports have no other way in, so an interface without such an endpoint is turned down.
	// An interrupt-out endpoint is optional.
	if (!has_in) {
		printk(KERN_ERR "%s %s: couldn't find an input interrupt endpoint\n", dev_driver_string(&intf->dev),
		       dev_name(&intf->dev));
		return -ENODEV;
	}
	hid_device *hdev = hid_allocate_device();
	// The allocation reports failure as an error pointer, not as null.
	if (IS_ERR(hdev))
		return (int)PTR_ERR(hdev);
	usb_set_intfdata(intf, hdev);
	hdev->transport = &usb_hid_driver;
	hdev->output_raw_report = usbhid_output_raw_report;
	hdev->start_ff = hid_pidff_init;
	hdev->hiddev_connect = hiddev_connect;
	hdev->hiddev_disconnect = hiddev_disconnect;
	hdev->hiddev_hid_event = hiddev_hid_event;
	hdev->hiddev_report_event = hiddev_report_event;
	hdev->dev.parent = &intf->dev;
	hdev->bus = BUS_USB;
	hdev->vendor = udev->descriptor.idVendor;
	hdev->product = udev->descriptor.idProduct;
	hdev->type = alt->desc.bInterfaceProtocol == 2 ? 1 : 0;

	if (udev->manufacturer)
		strlcpy(hdev->name, udev->manufacturer, sizeof(hdev->name));
	if (udev->product) {
		if (udev->manufacturer)
			strlcat(hdev->name, " ", sizeof(hdev->name));
		strlcat(hdev->name, udev->product, sizeof(hdev->name));
	}
	// Without any strings the ids serve as the name: vendor 0x1234 and product 0x1 give "HID
	// 1234:0001".
	if (!hdev->name[0])
		snprintf(hdev->name, sizeof(hdev->name), "HID %04x:%04x", hdev->vendor, hdev->product);
	// Describes the place on the bus, not the device: controller "c0", path "1.2" and interface 1
	// give "usb-c0-1.2/input1".
	int len = snprintf(hdev->phys, sizeof(hdev->phys), "usb-%s-%s/input", dev_name(udev->bus->controller),
			   udev->devpath);
	if (len < 63)
		snprintf(hdev->phys + len, sizeof(hdev->phys) - len, "%d", alt->desc.bInterfaceNumber);
	if (!udev->serial || !*udev->serial)
		hdev->uniq[0] = 0;
	else
		strlcpy(hdev->uniq, udev->serial, sizeof(hdev->uniq));

	usbhid_state *u = (usbhid_state *)kzalloc(sizeof(*u), GFP_KERNEL);
	if (!u) {
		hid_destroy_device(hdev);
		return -ENOMEM;
	}
	hdev->transport_data = u;
	u->hdev = hdev;
	u->interface = intf;
	u->interface_number = alt->desc.bInterfaceNumber;
	init_waitqueue_head(&u->io_wait);
	INIT_WORK(&u->reset_job, hid_reset);
	INIT_WORK(&u->restart_job, hid_restart_work);
	init_timer(&u->retry_timer);
	u->retry_timer.function = hid_retry_timeout;
	u->retry_timer.data = (unsigned long)hdev;
	spin_lock_init(&u->lock);

	// Lock, timer, work items and back pointers must be ready before this call, since adding the
	// device can bind a driver, which then uses the transport's parse and start.
	int ret = hid_add_device(hdev);
	if (ret) {
		// -ENODEV is the ordinary answer for a device to be ignored, so it is not logged.
		if (ret != -ENODEV)
			printk(KERN_ERR "%s %s: can't add hid device: %d\n", dev_driver_string(&intf->dev),
			       dev_name(&intf->dev), ret);
		// Cleared before the state is freed, so that the HID device holds no stale pointer while
		// it is destroyed.
		hdev->transport_data = nullptr;
		kfree(u);
		hid_destroy_device(hdev);
		return ret;
	}
	return 0;
}

static void usbhid_disconnect(usb_interface *intf)
{
	hid_device *hdev = (hid_device *)usb_get_intfdata(intf);
	if (WARN_ON_AT(!hdev, "drivers/hid/usbhid/hid-core", __LINE__))
		return;
	usbhid_state *u = to_usbhid(hdev);
	// Must come before the kfree, because destroying the device can still call usbhid_stop and
	// usbhid_close, which work on u.
	hid_destroy_device(hdev);
	kfree(u);
}

// The queues kept what a reset or suspend stopped: their tail entries go
// out again.
static void hid_restart_queue(hid_device *hdev, usbhid_state *u, urb *urb, bool pending, int busy_bit,
			      int (*submit)(hid_device *, usbhid_state *)) __requires(u->lock)
{
	// Nothing to do without a URB, as with a device that has no interrupt-out endpoint, or with an
	// empty queue.
	if (!urb || !pending)
		return;
	// Set before the submit, so the completion handler finds the queue marked as running; taken
	// back if the submit is refused.
	set_bit(busy_bit, &u->io_flags);
	if (submit(hdev, u)) {
		clear_bit(busy_bit, &u->io_flags);
		wake_up(&u->io_wait);
	}
}

// Callers have made sure that IO_IDLE is clear, otherwise the submits would be refused and both
// queues would stay stopped.
static void hid_restart_queues(hid_device *hdev, usbhid_state *u)
{
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	hid_restart_queue(hdev, u, u->out_urb, u->out_head != u->out_tail, IO_OUT_BUSY, hid_submit_out);
	hid_restart_queue(hdev, u, u->ctrl_urb, u->ctrl_head != u->ctrl_tail, IO_CTRL_BUSY, hid_submit_ctrl);
	spin_unlock_irqrestore(&u->lock, flags);
}

// Around a port reset the interface stays bound: transfers stop before
// and start again after, the HID device and its consumers live on.
static int hid_pre_reset(usb_interface *intf)
{
	hid_device *hdev = (hid_device *)usb_get_intfdata(intf);
	usbhid_state *u = to_usbhid(hdev);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	// While the bit is set, autosuspend is refused and hid_io_error schedules no further reset.
	set_bit(IO_RESET_WANTED, &u->io_flags);
	spin_unlock_irqrestore(&u->lock, flags);
	// Only restart_job is waited for. The reset may have been started by reset_job itself, and
	// waiting for that here would deadlock.
	cancel_work_sync(&u->restart_job);
	del_timer(&u->retry_timer);
	// The report in flight is retired by its completion handler; those behind it stay queued for
	// hid_post_reset.
	usb_kill_urb(u->in_urb);
	usb_kill_urb(u->ctrl_urb);
	usb_kill_urb(u->out_urb);
	return 0;
}

static int hid_post_reset(usb_interface *intf)
{
	hid_device *hdev = (hid_device *)usb_get_intfdata(intf);
	usbhid_state *u = to_usbhid(hdev);
	usb_device *udev = interface_to_usbdev(intf);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	clear_bit(IO_RESET_WANTED, &u->io_flags);
	spin_unlock_irqrestore(&u->lock, flags);
	// The reset has put the device back to its default idle rate, so the setting made in
	// usbhid_parse must be repeated.
	hid_set_idle(udev, u);
	if (hid_start_in(hdev))
		hid_io_error(hdev);
	hid_restart_queues(hdev, u);
	return 0;
}

// Suspend stops every transfer; what is queued stays queued until resume.
static int hid_suspend(usb_interface *intf, pm_message_t message)
{
	hid_device *hdev = (hid_device *)usb_get_intfdata(intf);
	usbhid_state *u = to_usbhid(hdev);
	// Autosuspend may be refused when the device is in use. A system suspend is not refused for
	// activity and waits for transfers instead.
	bool autosuspend = message.event & PM_EVENT_AUTO;
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	if (autosuspend) {
		// Tested in the same critical section that sets IO_IDLE, so no report can be submitted
		// between the check and the change.
		if (test_bit(IO_RESET_WANTED, &u->io_flags) || test_bit(IO_HALT_WANTED, &u->io_flags) ||
		    test_bit(IO_OUT_BUSY, &u->io_flags) || test_bit(IO_CTRL_BUSY, &u->io_flags) ||
		    test_bit(IO_KEYS_DOWN, &u->io_flags) || (u->leds_on && !ignoreled)) {
			spin_unlock_irqrestore(&u->lock, flags);
			return -EBUSY;
		}
		set_bit(IO_IDLE, &u->io_flags);
		spin_unlock_irqrestore(&u->lock, flags);
	} else {
		// Set before the wait: the transfer in flight completes, finds its queue asleep and clears
		// its busy bit. So the wait covers one transfer per queue, not the whole backlog.
		set_bit(IO_IDLE, &u->io_flags);
		spin_unlock_irqrestore(&u->lock, flags);
		// The core skips the resume of an interface whose suspend
		// failed: left idle, its queues would never run again.
		if (usbhid_wait_io(hdev) < 0) {
			clear_bit(IO_IDLE, &u->io_flags);
			return -EIO;
		}
	}
	if (autosuspend && !ignoreled && test_bit(IO_LED_LIT, &u->io_flags)) {
		clear_bit(IO_IDLE, &u->io_flags);
		return -EBUSY;
	}
	// Timer and work go first. Pending halt or reset requests keep their bits, from which
	// hid_resume schedules the job again.
	hid_cancel_delayed_work(u);
	usb_kill_urb(u->in_urb);
	usb_kill_urb(u->ctrl_urb);
	usb_kill_urb(u->out_urb);
	// A key pressed meanwhile keeps the device awake.
	if (autosuspend && test_bit(IO_KEYS_DOWN, &u->io_flags)) {
		// Input must run again to see the key released, and hid_start_in does nothing until
		// IO_IDLE is clear.
		clear_bit(IO_IDLE, &u->io_flags);
		if (hid_start_in(hdev))
			hid_io_error(hdev);
		return -EBUSY;
	}
	return 0;
}

static int hid_resume(usb_interface *intf)
{
	hid_device *hdev = (hid_device *)usb_get_intfdata(intf);
	usbhid_state *u = to_usbhid(hdev);
	if (!test_bit(IO_STARTED, &u->io_flags))
		return 0;
	// Comes before the restarts below, which would otherwise be refused.
	clear_bit(IO_IDLE, &u->io_flags);
	// hid_suspend cancelled the job but left the request bits, so the recovery is taken up again
	// here.
	if (test_bit(IO_HALT_WANTED, &u->io_flags) || test_bit(IO_RESET_WANTED, &u->io_flags))
		schedule_work(&u->reset_job);
	// Errors from before the suspend should not count towards a reset now.
	hid_reset_backoff(u);
	if (hid_start_in(hdev))
		hid_io_error(hdev);
	hid_restart_queues(hdev, u);
	return 0;
}

// Used when the device lost its state during suspend and was reset on resume. After waking the
// queues it needs the same steps as any reset, including SET_IDLE.
static int hid_reset_resume(usb_interface *intf)
{
	hid_device *hdev = (hid_device *)usb_get_intfdata(intf);
	clear_bit(IO_IDLE, &to_usbhid(hdev)->io_flags);
	return hid_post_reset(intf);
}

// Matches on interface class alone, so one device can be bound several times, once per HID
// interface. The empty entry ends the table.
static const usb_device_id hid_usb_ids[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HID},
	{},
};

static usb_driver hid_usb_driver = {
	.name = "usbhid",
	.probe = usbhid_probe,
	.disconnect = usbhid_disconnect,
	.suspend = hid_suspend,
	.resume = hid_resume,
	.reset_resume = hid_reset_resume,
	.pre_reset = hid_pre_reset,
	.post_reset = hid_post_reset,
	.id_table = hid_usb_ids,
	.driver = {},
};

// Accepts a USB HID device of any vendor and product.
static const hid_device_id hid_usb_table[] = {
	{.bus = BUS_USB, .vendor = HID_ANY_ID, .product = HID_ANY_ID, .driver_data = 0},
	{},
};

static hid_driver hid_usb_generic = {
	.name = "generic-usb",
	.id_table = hid_usb_table,
};

// Registers the parts in order of dependence, and each failure undoes the earlier steps in
// reverse.
static int __init usbhid_init(void)
{
	resumption_waker = create_freezeable_workqueue("usbhid_resumer");
	if (!resumption_waker)
		return -ENOMEM;
	int ret = hid_register_driver(&hid_usb_generic);
	if (ret) {
		destroy_workqueue(resumption_waker);
		return ret;
	}
	(void)usbhid_quirks_init(quirks_param, quirks_count);
	ret = hiddev_init();
	if (ret) {
		usbhid_quirks_exit();
		hid_unregister_driver(&hid_usb_generic);
		destroy_workqueue(resumption_waker);
		return ret;
	}
	// Registered last, because devices already plugged in may be probed during this call, and
	// usbhid_probe and usbhid_parse rely on the quirks, hiddev and the generic HID driver.
	ret = usb_register(&hid_usb_driver);
	if (ret) {
		hiddev_exit();
		usbhid_quirks_exit();
		hid_unregister_driver(&hid_usb_generic);
		destroy_workqueue(resumption_waker);
		return ret;
	}
	printk(KERN_INFO "usbhid: v2.6:USB HID core driver\n");
	return 0;
}
device_initcall(usbhid_init);
