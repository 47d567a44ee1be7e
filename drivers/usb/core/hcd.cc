// The host-controller framework: buses and their numbers, URB hand-over to
// the controller drivers and back, and the emulated root hub.
#include "drivers/usb/core/usb.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/irq.h"
#include "asm/irqflags.h"
#include "vorix/jiffies.h"
#include "vorix/platform_device.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/utsname.h"

// The descriptors hold it low byte first, as USB does for 16-bit fields: 0x3c, then 0x1f.
#define USB_RH_VENDOR 0x1f3c

extern "C" {
unsigned long usb_hcds_loaded;
EXPORT_SYMBOL(usb_hcds_loaded);
DEFINE_MUTEX(usb_bus_list_lock);
EXPORT_SYMBOL(usb_bus_list_lock);
LIST_HEAD(usb_bus_list);
EXPORT_SYMBOL(usb_bus_list);
}
// Bit n is set while bus number n is taken. Guarded by usb_bus_list_lock. Bit 0 stays clear, as
// numbering starts at 1.
static unsigned long busmap;
// Guards status_urb and poll_pending, and changes to rh_registered. It is the outer lock:
// hcd_urb_list_lock is taken inside it, so never the other way round. It is dropped before an URB
// is given back, because the completion may submit again and need it.
static DEFINE_SPINLOCK(hcd_root_hub_lock);
// Guards the URB queues of the endpoints. Held only for short list work, with interrupts off.
static DEFINE_SPINLOCK(hcd_urb_list_lock);
// Covers the moment in usb_hcd_unlink_urb between seeing an URB in use and holding a reference on
// its device.
static DEFINE_SPINLOCK(hcd_urb_unlink_lock);
// Woken when the use count of an URB with reject set has gone down, so that a waiter can look at
// the count again.
static DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);

extern "C" wait_queue_head_t *usb_kill_urb_waitq(void) { return &usb_kill_urb_queue; }

// Shared by all root hubs of this speed, hence const: rh_call_control patches the copy in the
// caller's buffer and not the table.
static const u8 usb2_rh_dev_descriptor[18] = {
	0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, USB_RH_VENDOR & 0xff, USB_RH_VENDOR >> 8,
	0x02, 0x00, 0x06, 0x02, 0x03, 0x02, 0x01, 0x01,
};
static const u8 usb11_rh_dev_descriptor[18] = {
	0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x40, USB_RH_VENDOR & 0xff, USB_RH_VENDOR >> 8,
	0x01, 0x00, 0x06, 0x02, 0x03, 0x02, 0x01, 0x01,
};
static const u8 usb3_rh_dev_descriptor[18] = {
	0x12, 0x01, 0x00, 0x03, 0x09, 0x00, 0x03, 0x09, USB_RH_VENDOR & 0xff, USB_RH_VENDOR >> 8,
	0x03, 0x00, 0x06, 0x02, 0x03, 0x02, 0x01, 0x01,
};
static const u8 fs_rh_config_descriptor[25] = {
	0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
	0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
	0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff,
};
// Must stay as long as the full-speed table: rh_call_control takes the length of this one for
// both, and sizes its scratch buffer by it.
static const u8 hs_rh_config_descriptor[25] = {
	0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
	0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
	0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
};

// An ASCII string as a string descriptor, at most len bytes of it.
static unsigned int ascii2desc(const char *s, u8 *buf, unsigned int len)
{
	// Two header bytes and two for each character, so "usb" gives 8. The cap of 254 keeps the
	// length even and within its one byte.
	unsigned int n = (unsigned int)strlen(s) * 2 + 2;
	if (n > 254)
		n = 254;
	// Only the copy is cut to len. The first byte still gives the full length, so a reader that
	// asked for 2 bytes learns how many to ask for next.
	unsigned int t = n < len ? n : len;
	if (t > 0)
		buf[0] = (u8)n;
	if (t > 1)
		buf[1] = USB_DT_STRING;
	// Widens ASCII to UTF-16, low byte first: i = 4 takes s[1] and i = 5 is its zero high byte.
	for (unsigned int i = 2; i < t; i++)
		buf[i] = (i & 1) ? 0 : (u8)s[(i - 2) / 2];
	return t;
}

// Writes string descriptor id straight into data and returns the number of bytes written, at most
// len. Id 0 is the list of language ids; an unknown id gives 0.
static unsigned int rh_string(int id, usb_hcd *hcd, u8 *data, unsigned int len)
{
	static const u8 langids[4] = {4, USB_DT_STRING, 0x09, 0x04};
	char buf[100];
	const char *s;
	switch (id) {
	case 0:
		if (len > 4)
			len = 4;
		memcpy(data, langids, len);
		return len;
	case 1:
		s = hcd->self.bus_name;
		break;
	case 2:
		s = hcd->product_desc;
		break;
	case 3:
		// Cut to 99 characters if need be. Those make a descriptor of 200 bytes, still under the
		// cap in ascii2desc.
		snprintf(buf, sizeof(buf), "%s %s %s", "Vorix", UTS_RELEASE, hcd->driver->description);
		s = buf;
		break;
	default:
		return 0;
	}
	return ascii2desc(s, data, len);
}

static bool rh_may_wake(const device *d) { return d->power.can_wakeup && d->power.should_wakeup; }

// Control requests to the root hub: standard ones answered here, hub class
// ones handed to the driver's hub_control.
static int rh_call_control(usb_hcd *hcd, urb *u)
{
	auto *cmd = (usb_ctrlrequest *)u->setup_packet;
	// Request type in the high byte, request in the low one: a GET_DESCRIPTOR to the device, 0x80
	// and 0x06, is 0x8006. Bit 0x8000 therefore tells that data flows to the host.
	u16 typeReq = (u16)(cmd->bRequestType << 8 | cmd->bRequest), wValue = cmd->wValue, wIndex = cmd->wIndex,
	    wLength = cmd->wLength;
	// A failure here is returned, and usb_hcd_submit_urb undoes the submission. Once the URB is
	// linked there is no such way back: every outcome, errors included, goes through the giveback
	// at the end, and the function returns 0.
	int status = usb_hcd_link_urb_to_ep(hcd, u);
	if (status)
		return status;
	u->hcpriv = hcd;
	u8 tbuf[sizeof(hs_rh_config_descriptor)];
	// Where the answer is copied from: the scratch buffer, one of the tables, or null when the
	// answer already stands in the caller's buffer.
	const u8 *bufp = tbuf;
	unsigned int len = 0;
	u8 *ubuf = (u8 *)u->transfer_buffer;
	device *rhdev = &hcd->self.root_hub->dev;
	int patch = 0;	/* 1: the device descriptor, 2: the configuration */
	// The copies below are limited by wLength alone, so it must not exceed the buffer. The caller
	// sees -EPIPE, as for a stalled request.
	if (wLength > u->transfer_buffer_length) {
		status = -EPIPE;
		goto done;
	}
	switch (typeReq) {
	case (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_GET_STATUS:
		tbuf[0] = (u8)(1 | (rh_may_wake(rhdev) ? 1 << USB_DEVICE_REMOTE_WAKEUP : 0));	/* self-powered */
		tbuf[1] = 0;
		len = 2;
		break;
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_CLEAR_FEATURE:
		// Remote wake-up is the only device feature kept here; another one is answered with a
		// stall.
		if (wValue != USB_DEVICE_REMOTE_WAKEUP)
			goto error;
		rhdev->power.should_wakeup = 0;
		break;
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_SET_FEATURE:
		if (wValue != USB_DEVICE_REMOTE_WAKEUP || !rhdev->power.can_wakeup)
			goto error;
		rhdev->power.should_wakeup = 1;
		break;
	case (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_GET_CONFIGURATION:
		tbuf[0] = 1;
		len = 1;
		break;
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_SET_CONFIGURATION:
		break;
	case (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_GET_DESCRIPTOR:
		switch (wValue & 0xff00) {
		case USB_DT_DEVICE << 8:
			switch (hcd->driver->flags & HCD_MASK) {
			case HCD_USB3:
				bufp = usb3_rh_dev_descriptor;
				break;
			case HCD_USB2:
				bufp = usb2_rh_dev_descriptor;
				break;
			case HCD_USB11:
				bufp = usb11_rh_dev_descriptor;
				break;
			default:
				goto error;
			}
			len = 18;
			// The tables say nothing of a translator built into this controller, so the protocol
			// byte is set after the copy.
			if (hcd->has_tt)
				patch = 1;
			break;
		case USB_DT_CONFIG << 8:
			bufp = (hcd->driver->flags & HCD_MASK) == HCD_USB11 ? fs_rh_config_descriptor
									      : hs_rh_config_descriptor;
			len = sizeof(hs_rh_config_descriptor);
			if (rhdev->power.can_wakeup)
				patch = 2;
			break;
		case USB_DT_STRING << 8:
			if ((wValue & 0xff) < 4) {
				// Strings are built in place, limited by wLength, so the common copy below is
				// turned off with a null bufp.
				len = rh_string(wValue & 0xff, hcd, ubuf, wLength);
				bufp = nullptr;
			} else
				goto error;
			break;
		default:
			goto error;
		}
		break;
	case (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8 | USB_REQ_GET_INTERFACE:
		tbuf[0] = 0;
		len = 1;
		break;
	case (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_GET_INTERFACE:
		tbuf[0] = 0;
		len = 1;
		break;
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8 | USB_REQ_SET_INTERFACE:
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_SET_INTERFACE:
		break;
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8 | USB_REQ_SET_ADDRESS:
		udev_dbg(rhdev, "root hub device address %d\n", wValue);
		break;
	case (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8 | USB_REQ_GET_STATUS:
		tbuf[0] = tbuf[1] = 0;
		len = 2;
		udev_dbg(rhdev, "no endpoint features yet\n");
		break;
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8 | USB_REQ_CLEAR_FEATURE:
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8 | USB_REQ_SET_FEATURE:
		udev_dbg(rhdev, "no endpoint features yet\n");
		break;
	case (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT) << 8 | USB_REQ_GET_STATUS:
		tbuf[0] = tbuf[1] = 0;
		len = 2;
		break;
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT) << 8 | USB_REQ_CLEAR_FEATURE:
	case (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT) << 8 | USB_REQ_SET_FEATURE:
		break;
	default: {
		// Hub class requests. The driver writes its whole answer whatever
		// wLength says (and the caller may have no buffer at all), so it
		// writes into one of the largest answer's size; at most wLength of
		// it is copied back below.
		alignas(8) u8 hbuf[15] = {};
		// A request that sends data hands it to the driver through hbuf. For one that reads, hbuf
		// starts as zeros.
		if (!(typeReq & 0x8000))
			memcpy(hbuf, ubuf, wLength < sizeof(hbuf) ? wLength : sizeof(hbuf));
		status = hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, (char *)hbuf,
						  wLength < sizeof(hbuf) ? wLength : sizeof(hbuf));
		if (status >= 0) {
			// A driver may return the length of its answer, or 0 without saying how long it is;
			// then the full 15 bytes are assumed and trimmed below. With a return of 0, a hub
			// descriptor whose first byte is 9 and a wLength of 4, len goes 15, 9, 4.
			len = typeReq & 0x8000 ? (status > 0 ? (unsigned int)status : sizeof(hbuf)) : 0;
			if (typeReq == GetHubDescriptor && len > hbuf[0])
				len = hbuf[0];
			// Port and hub status are 4 bytes by the USB hub class, whatever the driver returned.
			if (typeReq == GetPortStatus || typeReq == GetHubStatus)
				len = 4;
			if (len > wLength)
				len = wLength;
			memcpy(ubuf, hbuf, len);
			status = 0;
		} else if (status != -EPIPE) {
			udev_dbg(hcd->self.controller, "CTRL: TypeReq=0x%x val=0x%x idx=0x%x len=%d ==> %d\n", typeReq,
				 wValue, wIndex, wLength, status);
		}
		bufp = nullptr;
		break;
	}
	// Stands inside the switch, but the cases above break out before it, so only a goto gets here.
	error:
		status = -EPIPE;
	}
	if (status == 0) {
		if (len > wLength)
			len = wLength;
		if (bufp)
			memcpy(ubuf, bufp, len);
		// Only what reached the caller's buffer is patched.
		if (patch == 1 && len > 6)
			ubuf[6] = 1;	/* bDeviceProtocol: one transaction translator */
		else if (patch == 2 && len > 7)
			ubuf[7] |= USB_CONFIG_ATT_WAKEUP;
		// Set on success only, and to the number of bytes after trimming to wLength.
		u->actual_length = len;
	}
done:
	{
		unsigned long flags;
		// Only the spinlock is released before the giveback; interrupts stay off until
		// local_irq_restore. The completion thus runs with interrupts off, and inside the submit
		// call that started the request.
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		usb_hcd_unlink_urb_from_ep(hcd, u);
		spin_unlock(&hcd_root_hub_lock);
		usb_hcd_giveback_urb(hcd, u, status);
		local_irq_restore(flags);
	}
	return 0;
}

// Asks the driver for its port-change bitmap. If there is one, it completes the waiting status URB
// with it or, with none waiting, notes that a change is pending. Then it decides whether to poll
// again: with new polling the driver's poll_rh says so, otherwise only an URB that is still
// waiting does.
extern "C" void usb_hcd_poll_rh_status(usb_hcd *hcd)
{
	if (!hcd->rh_registered)
		return;
	// With old polling the timer serves a waiting URB alone, so without one there is nothing to
	// ask for.
	if (!hcd->uses_new_polling && !hcd->status_urb)
		return;
	char buf[8];
	int length = hcd->driver->hub_status_data(hcd, buf);
	if (length > 0) {
		unsigned long flags;
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		urb *u = hcd->status_urb;
		if (u) {
			hcd->poll_pending = 0;
			// Emptied before the giveback: the completion may queue the next status URB at once,
			// and rh_queue_status refuses one while the slot is taken.
			hcd->status_urb = nullptr;
			u->actual_length = (u32)length;
			memcpy(u->transfer_buffer, buf, (size_t)length);
			usb_hcd_unlink_urb_from_ep(hcd, u);
			spin_unlock(&hcd_root_hub_lock);
			usb_hcd_giveback_urb(hcd, u, 0);
			spin_lock(&hcd_root_hub_lock);
		} else {
			// Nobody to tell yet. With new polling, the next rh_queue_status sees this flag and
			// runs the timer at once instead of losing the change.
			hcd->poll_pending = 1;
		}
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	}
	// Every controller's timer fires together, on multiples of 250 ms.
	if (hcd->uses_new_polling ? hcd->poll_rh : (length == 0 && hcd->status_urb))
		mod_timer(&hcd->rh_timer, (jiffies / 250 + 1) * 250);
}

// The argument is the hcd that usb_create_hcd gave to setup_timer. The poll sets the timer again
// when it is needed.
static void rh_timer_func(unsigned long data)
{
	usb_hcd_poll_rh_status((usb_hcd *)data);
}

// Parks the root hub's interrupt URB in status_urb until a poll has a change to report or the URB
// is unlinked. There is one slot, so a second URB is refused.
static int rh_queue_status(usb_hcd *hcd, urb *u)
{
	// One bit for each port and one for the hub itself: 7 ports fit in 1 byte, 8 ports need 2.
	unsigned int len = 1 + (unsigned int)(u->dev->maxchild / 8);
	unsigned long flags;
	int retval;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	// The size is settled here, because the poll copies the driver's bitmap without looking at
	// transfer_buffer_length.
	if (hcd->status_urb || u->transfer_buffer_length < len) {
		udev_dbg(hcd->self.controller, "not queuing rh status urb\n");
		retval = -EINVAL;
		goto done;
	}
	retval = usb_hcd_link_urb_to_ep(hcd, u);
	if (retval)
		goto done;
	hcd->status_urb = u;
	u->hcpriv = hcd;
	// Old polling starts with the first URB. The time is rounded up to the next multiple of 250,
	// so at jiffies 1010 the timer is set for 1250.
	if (!hcd->uses_new_polling)
		mod_timer(&hcd->rh_timer, (jiffies / 250 + 1) * 250);
	else if (hcd->poll_pending)
		mod_timer(&hcd->rh_timer, jiffies);
	retval = 0;
done:
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	return retval;
}

// The gate for submissions to an endpoint. The checks and the queueing are one step under the list
// lock, so usb_hcd_flush_endpoint, which takes the same lock, finds an URB either refused or on
// the list. The errors differ by cause: the URB is being rejected, the endpoint is disabled, the
// device may not submit, or the controller is not running.
extern "C" int usb_hcd_link_urb_to_ep(usb_hcd *hcd, urb *u)
{
	unsigned long flags;
	int rc = 0;
	spin_lock_irqsave(&hcd_urb_list_lock, flags);
	if (atomic_read(&u->reject))
		rc = -EPERM;
	else if (!u->ep->enabled)
		rc = -ENOENT;
	else if (!u->dev->can_submit)
		rc = -EHOSTUNREACH;
	else if (hcd->state != HC_STATE_RUNNING && hcd->state != HC_STATE_RESUMING)
		rc = -ESHUTDOWN;
	else {
		// An URB can be submitted again, and a status left from an earlier unlink would replace
		// the result of this round at giveback.
		u->unlinked = 0;
		list_add_tail(&u->urb_list, &u->ep->urb_list);
	}
	spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
	return rc;
}

static bool is_root_hub(const usb_device *udev);

// Decides whether an URB can be cancelled and records the status it shall end with. -EIDRM means
// it is no longer queued, -EBUSY that an unlink is already under way. After 0 the URB still has to
// be taken off the queue and given back. It takes no lock itself; the root-hub path calls it with
// hcd_root_hub_lock held.
extern "C" int usb_hcd_check_unlink_urb(usb_hcd *hcd, urb *u, int status)
{
	list_head *tmp;
	list_for_each(tmp, &u->ep->urb_list) {
		if (tmp == &u->urb_list)
			break;
	}
	if (tmp != &u->urb_list)
		return -EIDRM;
	if (u->unlinked)
		return -EBUSY;
	u->unlinked = status;
	// Root-hub URBs finish without a controller interrupt and so prove nothing about the line.
	// Setting the flag afterwards makes the warning appear once.
	if (!test_bit(HCD_FLAG_SAW_IRQ, &hcd->flags) && !is_root_hub(u->dev)) {
		udev_warn(hcd->self.controller, "Unlink after no-IRQ?  Controller is probably using the wrong IRQ.\n");
		set_bit(HCD_FLAG_SAW_IRQ, &hcd->flags);
	}
	return 0;
}

// Takes the list lock without touching the interrupt state, so callers must have interrupts off
// already. list_del_init leaves the entry linked to itself, so a second removal does no harm.
extern "C" void usb_hcd_unlink_urb_from_ep(usb_hcd *, urb *u)
{
	spin_lock(&hcd_urb_list_lock);
	list_del_init(&u->urb_list);
	spin_unlock(&hcd_urb_list_lock);
}

// usb_add_hcd allocates the root hub with a null parent, and this test relies on it.
static bool is_root_hub(const usb_device *udev) { return !udev->parent; }

// The counterpart of map_urb_for_dma, under the same conditions. The flags, the length and the
// direction must not change in between, or the unmap would not match the map.
static void unmap_urb_for_dma(usb_hcd *hcd, urb *u)
{
	if (is_root_hub(u->dev) || !hcd->self.uses_dma)
		return;
	device *dev = hcd->self.controller;
	if (usb_pipecontrol(u->pipe) && !(u->transfer_flags & URB_NO_SETUP_DMA_MAP) && u->setup_dma)
		dma_unmap_single(dev, u->setup_dma, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
	if (u->transfer_buffer_length && !(u->transfer_flags & URB_NO_TRANSFER_DMA_MAP) && u->transfer_dma)
		dma_unmap_single(dev, u->transfer_dma, u->transfer_buffer_length,
				 (u->transfer_flags & URB_DIR_IN) ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
}

// Maps the setup packet and the data for the controller. Root-hub URBs are copied by the CPU and
// need no mapping, and the URB_NO_*_DMA_MAP flags leave the address already in the URB alone. On
// failure nothing stays mapped, so the caller must not unmap.
static int map_urb_for_dma(usb_hcd *hcd, urb *u)
{
	if (is_root_hub(u->dev) || !hcd->self.uses_dma)
		return 0;
	device *dev = hcd->self.controller;
	bool setup_mapped = false;
	if (usb_pipecontrol(u->pipe) && !(u->transfer_flags & URB_NO_SETUP_DMA_MAP)) {
		u->setup_dma = dma_map_single(dev, u->setup_packet, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
		if (dma_mapping_error(dev, u->setup_dma))
			return -EAGAIN;
		setup_mapped = true;
	}
	if (u->transfer_buffer_length && !(u->transfer_flags & URB_NO_TRANSFER_DMA_MAP)) {
		u->transfer_dma = dma_map_single(dev, u->transfer_buffer, u->transfer_buffer_length,
						 (u->transfer_flags & URB_DIR_IN) ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
		if (dma_mapping_error(dev, u->transfer_dma)) {
			// The failed submission unmaps nothing, and a bounce slot
			// held for the setup packet would never come back.
			if (setup_mapped)
				dma_unmap_single(dev, u->setup_dma, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
			return -EAGAIN;
		}
	}
	return 0;
}

// The one registered monitor, or null. A second registration gets -EBUSY.
static const usb_mon_operations *mon_ops;

extern "C" int usb_mon_register(const usb_mon_operations *ops)
{
	if (mon_ops)
		return -EBUSY;
	mon_ops = ops;
	__sync_synchronize();
	return 0;
}

extern "C" void usb_mon_deregister(void)
{
	if (!mon_ops)
		printk(KERN_ERR "USB: monitor was not registered\n");
	mon_ops = nullptr;
	__sync_synchronize();
}

static void usbmon_urb_submit(usb_bus *bus, urb *u)
{
	// Read once into a local, so that the pointer tested is the pointer called even if the monitor
	// goes away in between. The two functions below do the same.
	const usb_mon_operations *ops = mon_ops;
	if (bus->monitored && ops)
		ops->urb_submit(bus, u);
}

static void usbmon_urb_submit_error(usb_bus *bus, urb *u, int err)
{
	const usb_mon_operations *ops = mon_ops;
	if (bus->monitored && ops)
		ops->urb_submit_error(bus, u, err);
}

static void usbmon_urb_complete(usb_bus *bus, urb *u, int status)
{
	const usb_mon_operations *ops = mon_ops;
	if (bus->monitored && ops)
		ops->urb_complete(bus, u, status);
}

// The empty critical section is the point: getting the lock means that an unlink which held it has
// finished and has its own reference on the device. Later ones see the use count as it is then.
extern "C" void usb_hcd_synchronize_unlinks(usb_device *)
{
	spin_lock_irq(&hcd_urb_unlink_lock);
	spin_unlock_irq(&hcd_urb_unlink_lock);
}

// The USB 2.0 formulas for one transaction, bit stuffing included.
extern "C" long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount)
{
	// Eight bits a byte, stretched by 7/6 for a stuffed bit after every six: 64 bytes give 3584 /
	// 6 = 597 bit times, rounded down.
	auto bit_time = [](long long n) { return 56 * n / 6; };
	long long tmp;
	switch (speed) {
	case USB_SPEED_LOW:
		if (is_input) {
			tmp = (67667LL * (31 + 10 * bit_time(bytecount))) / 1000LL;
			return (long)(64060LL + (2 * 333) + 1000 + tmp);
		}
		tmp = (66700LL * (31 + 10 * bit_time(bytecount))) / 1000LL;
		return (long)(64107LL + (2 * 333) + 1000 + tmp);
	case USB_SPEED_FULL:
		// Nanoseconds, in whole numbers: 8354 times 10 over 1000 stands for 83.54 ns a bit. A
		// 64-byte bulk transfer gives 8354 * 6001 / 1000 = 50132, and with 9107 and 1000 added
		// 60239 ns.
		tmp = (8354LL * (31 + 10 * bit_time(bytecount))) / 1000LL;
		if (isoc)
			return (long)(((is_input) ? 7268LL : 6265LL) + 1000 + tmp);
		return (long)(9107LL + 1000 + tmp);
	case USB_SPEED_HIGH:
		// An isochronous transfer of 1024 bytes has 9557 bit times: 2083 * (304 + 3 + 9557) / 1000
		// = 20546, plus 5 makes 20551 ns.
		if (isoc)
			tmp = (38LL * 8 * 2083 + 2083LL * (3 + bit_time(bytecount))) / 1000LL;
		else
			tmp = (55LL * 8 * 2083 + 2083LL * (3 + bit_time(bytecount))) / 1000LL;
		return (long)(tmp + 5);
	default:
		printk(KERN_DEBUG "%s: bogus device speed!\n", usbcore_name);
		// Not a time: callers have to test for a negative result before adding it to a budget.
		return -1;
	}
}

// Takes a reference and a use count for the URB before anything can finish it. When the submission
// is accepted, usb_hcd_giveback_urb drops both; when it fails, the code below does. The URB may
// complete before this returns.
extern "C" int usb_hcd_submit_urb(urb *u, gfp_t mem_flags)
{
	usb_hcd *hcd = bus_to_hcd(u->dev->bus);
	int status;
	usb_get_urb(u);
	atomic_inc(&u->use_count);
	atomic_inc(&u->dev->urbnum);
	usbmon_urb_submit(&hcd->self, u);
	status = map_urb_for_dma(hcd, u);
	if (status == 0) {
		// The root hub has no hardware endpoint behind it. Its interrupt URB waits for a port
		// change, a control URB is answered on the spot, and other types are refused.
		if (is_root_hub(u->dev)) {
			if (usb_endpoint_xfer_int(&u->ep->desc))
				status = rh_queue_status(hcd, u);
			else if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_CONTROL)
				status = rh_call_control(hcd, u);
			else
				status = -EINVAL;
		} else {
			status = hcd->driver->urb_enqueue(hcd, u, mem_flags);
		}
		// From here the URB belongs to the completion path and may already be finished, so it is
		// not touched again.
		if (status == 0)
			return 0;
		// Reached only when the mapping succeeded; a failed map_urb_for_dma has cleaned up after
		// itself.
		unmap_urb_for_dma(hcd, u);
	}
	usbmon_urb_submit_error(&hcd->self, u, status);
	u->hcpriv = nullptr;
	INIT_LIST_HEAD(&u->urb_list);
	atomic_dec(&u->use_count);
	// Lowered for refused URBs only, so urbnum counts the accepted submissions and not those in
	// flight.
	atomic_dec(&u->dev->urbnum);
	// The use count has to go down first, or the woken waiter would find the old value and sleep
	// on.
	if (atomic_read(&u->reject))
		wake_up(&usb_kill_urb_queue);
	usb_free_urb(u);
	return status;
}

// Cancels one URB. For a real device the driver's urb_dequeue does the work, and the giveback may
// come later; a parked root-hub status URB is given back right here.
static int unlink1(usb_hcd *hcd, urb *u, int status)
{
	if (is_root_hub(u->dev)) {
		unsigned long flags;
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		int rc = usb_hcd_check_unlink_urb(hcd, u, status);
		// With old polling the timer runs only on behalf of the waiting URB, so it goes with it.
		if (rc == 0 && usb_endpoint_xfer_int(&u->ep->desc) && !hcd->uses_new_polling)
			(void)del_timer(&hcd->rh_timer);
		// Only the parked status URB is finished here. A root-hub control URB is completed by the
		// rh_call_control that is handling it, and the status just recorded in unlinked will show
		// up in its giveback.
		if (rc == 0 && usb_endpoint_xfer_int(&u->ep->desc) && hcd->status_urb == u) {
			hcd->status_urb = nullptr;
			usb_hcd_unlink_urb_from_ep(hcd, u);
			spin_unlock(&hcd_root_hub_lock);
			usb_hcd_giveback_urb(hcd, u, status);
			spin_lock(&hcd_root_hub_lock);
		}
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
		return rc;
	}
	return hcd->driver->urb_dequeue(hcd, u, status);
}

// Starts a cancellation and does not wait for it. -EINPROGRESS is therefore the successful result,
// and the completion reports status later. An URB that is not in use gives -EIDRM.
extern "C" int usb_hcd_unlink_urb(urb *u, int status)
{
	unsigned long flags;
	int retval = -EIDRM;
	// The device pointer is read once, under the lock: a failed
	// scatter-gather submission may clear it meanwhile.
	usb_device *udev = nullptr;
	spin_lock_irqsave(&hcd_urb_unlink_lock, flags);
	// A use count above zero means submitted and not yet fully given back. The reference keeps the
	// device alive through unlink1, even if the URB completes meanwhile.
	if (atomic_read(&u->use_count) > 0) {
		retval = 0;
		udev = u->dev;
		usb_get_dev(udev);
	}
	spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);
	if (retval == 0) {
		retval = unlink1(bus_to_hcd(udev->bus), u, status);
		if (retval != -EIDRM && retval != -EBUSY && retval != 0)
			udev_dbg(&udev->dev, "hcd_unlink_urb %p fail %d\n", (void *)u, retval);
		usb_put_dev(udev);
	}
	if (retval == 0)
		retval = -EINPROGRESS;
	return retval;
}

// The end of every accepted URB: it settles the status, unmaps, calls the completion and drops
// what usb_hcd_submit_urb took. The URB must already be off its endpoint queue, and the callers
// here hold no spinlock, since the completion may submit again.
extern "C" void usb_hcd_giveback_urb(usb_hcd *hcd, urb *u, int status)
{
	u->hcpriv = nullptr;
	// An unlink decides the status even if the transfer had finished. Otherwise a short transfer
	// becomes an error when the submitter asked for that: 500 of 512 bytes with URB_SHORT_NOT_OK
	// and status 0 ends as -EREMOTEIO.
	if (u->unlinked)
		status = u->unlinked;
	else if ((u->transfer_flags & URB_SHORT_NOT_OK) && u->actual_length < u->transfer_buffer_length &&
		 !status)
		status = -EREMOTEIO;
	// Before the completion, which reads the buffer: only after the unmap may the CPU rely on the
	// data received.
	unmap_urb_for_dma(hcd, u);
	usbmon_urb_complete(&hcd->self, u, status);
	usb_unanchor_urb(u);
	u->status = status;
	u->complete(u);
	// Lowered only after the handler has returned, so a waiter for zero knows that the handler is
	// done. If the handler submitted the URB again, the new use keeps the count above zero.
	atomic_dec(&u->use_count);
	if (atomic_read(&u->reject))
		wake_up(&usb_kill_urb_queue);
	usb_free_urb(u);
}

// Gives back every URB still queued on the endpoint, cancelled.
extern "C" void usb_hcd_flush_endpoint(usb_device *udev, usb_host_endpoint *ep)
{
	if (!ep)
		return;
	usb_hcd *hcd = bus_to_hcd(udev->bus);
	// The list lock cannot be held across a giveback, so each round takes one URB with a reference
	// and then starts again at the head. The loop gets on only because unlink1 leaves the URB
	// marked as unlinked, and so skipped, or off the list.
	for (;;) {
		urb *u = nullptr;
		spin_lock_irq(&hcd_urb_list_lock);
		list_head *pos;
		list_for_each(pos, &ep->urb_list) {
			urb *c = list_entry(pos, urb, urb_list);
			if (c->unlinked)
				continue;
			u = usb_get_urb(c);
			break;
		}
		spin_unlock_irq(&hcd_urb_list_lock);
		if (!u)
			break;
		(void)unlink1(hcd, u, -ESHUTDOWN);
		// By pipe type: isochronous, interrupt, control, bulk.
		static const char *const suffix[] = {"-iso", "-intr", "", "-bulk"};
		udev_dbg(hcd->self.controller, "shutdown urb %p ep%d%s%s\n", (void *)u, usb_pipeendpoint(u->pipe),
			 usb_pipein(u->pipe) ? "in" : "out", suffix[usb_pipetype(u->pipe)]);
		usb_free_urb(u);
	}
	// Wait for the ones already being unlinked: off the queue is not yet
	// given back, and our caller goes on to free what the completions use.
	for (;;) {
		urb *u = nullptr;
		spin_lock_irq(&hcd_urb_list_lock);
		// Whatever is left has been unlinked but not given back. The reference keeps the URB valid
		// after the lock is dropped, which it must be because usb_kill_urb sleeps.
		if (!list_empty(&ep->urb_list))
			u = usb_get_urb(list_entry(ep->urb_list.prev, urb, urb_list));
		spin_unlock_irq(&hcd_urb_list_lock);
		if (!u)
			break;
		usb_kill_urb(u);
		usb_free_urb(u);
	}
}

extern "C" void usb_hcd_disable_endpoint(usb_device *udev, usb_host_endpoint *ep)
{
	usb_hcd *hcd = bus_to_hcd(udev->bus);
	if (hcd->driver->endpoint_disable)
		hcd->driver->endpoint_disable(hcd, ep);
}

extern "C" int usb_hcd_get_frame_number(usb_device *udev)
{
	usb_hcd *hcd = bus_to_hcd(udev->bus);
	// A frame number makes sense only while the controller counts frames; a negative result is an
	// error.
	if (!HC_IS_RUNNING(hcd->state))
		return -ESHUTDOWN;
	return hcd->driver->get_frame_number(hcd);
}

// The common interrupt handler around the driver's own.
extern "C" int usb_hcd_irq(int, void *__hcd)
{
	auto *hcd = (usb_hcd *)__hcd;
	unsigned long flags;
	int rc;
	// Finished URBs are given back from the driver's handler, and usb_hcd_unlink_urb_from_ep
	// counts on interrupts being off.
	local_irq_save(flags);
	// On a shared line the interrupt may be another device's. A halted controller, or one whose
	// registers cannot be reached, is left alone and disclaims it.
	if (hcd->state == HC_STATE_HALT || !test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		rc = IRQ_NONE;
	else if (hcd->driver->irq(hcd) == IRQ_NONE)
		rc = IRQ_NONE;
	else {
		set_bit(HCD_FLAG_SAW_IRQ, &hcd->flags);
		// The state was not HALT on entry, so the driver found the controller dead during this
		// very call. Later interrupts stop at the first test, so the death is reported from here
		// once.
		if (hcd->state == HC_STATE_HALT)
			usb_hc_died(hcd);
		rc = IRQ_HANDLED;
	}
	local_irq_restore(flags);
	return rc;
}

// Marks the root hub as unplugged and leaves the disconnecting to khubd, because this may run in
// an interrupt. With no root hub registered yet it only logs; register_root_hub looks at the state
// again for that case.
extern "C" void usb_hc_died(usb_hcd *hcd)
{
	unsigned long flags;
	printk(KERN_ERR "%s %s: HC died; cleaning up\n", dev_driver_string(hcd->self.controller),
	       dev_name(hcd->self.controller));
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	if (hcd->rh_registered) {
		hcd->poll_rh = 0;
		usb_set_device_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
		usb_kick_khubd(hcd->self.root_hub);
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

// Runs from a work queue because the device lock can sleep, while the wake-up is usually noticed
// in an interrupt.
static void hcd_resume_work(work_item *work)
{
	usb_hcd *hcd = container_of(work, usb_hcd, wakeup_work);
	usb_device *udev = hcd->self.root_hub;
	usb_lock_device(udev);
	(void)usb_external_resume_device(udev, {PM_EVENT_REMOTE | PM_EVENT_RESUME});
	usb_unlock_device(udev);
}

extern "C" void usb_hcd_resume_root_hub(usb_hcd *hcd)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	// Tested under the lock, so that once hcd_root_hub_gone has cleared the flag nothing new is
	// queued and its cancel is final.
	if (hcd->rh_registered && ksuspend_usb_wq)
		(void)queue_work(ksuspend_usb_wq, &hcd->wakeup_work);
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

// Allocates the hcd with the driver's private area behind it in one zeroed block and gives the
// caller the first reference, to be dropped with usb_put_hcd. Nothing is registered or started
// yet. The bus name is kept as a pointer, so the string must outlive the hcd.
extern "C" usb_hcd *usb_create_hcd(const hc_driver *driver, device *dev, const char *bus_name)
{
	auto *hcd = (usb_hcd *)kzalloc(sizeof(usb_hcd) + driver->hcd_priv_size, GFP_KERNEL);
	if (!hcd) {
		printk(KERN_DEBUG "%s %s: hcd alloc failed\n", dev_driver_string(dev), dev_name(dev));
		return nullptr;
	}
	dev_set_drvdata(dev, hcd);
	kref_init(&hcd->kref);
	hcd->self.controller = dev;
	hcd->self.bus_name = bus_name;
	// A device without a DMA mask is driven by the CPU alone, and the mapping functions then do
	// nothing.
	hcd->self.uses_dma = dev->dma_mask != nullptr;
	hcd->self.devnum_next = 1;
	hcd->self.busnum = -1;
	// No line is ours until usb_add_hcd requests one: a driver whose reset
	// fails and stops must not free line 0.
	hcd->irq = -1;
	INIT_LIST_HEAD(&hcd->self.bus_list);
	setup_timer(&hcd->rh_timer, rh_timer_func, (unsigned long)hcd);
	INIT_WORK(&hcd->wakeup_work, hcd_resume_work);
	hcd->driver = driver;
	hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
	return hcd;
}

extern "C" usb_hcd *usb_get_hcd(usb_hcd *hcd)
{
	if (hcd)
		kref_get(&hcd->kref);
	return hcd;
}

// Runs when the last reference is dropped. The bus and the driver's private area lie in the same
// block and go with it.
static void hcd_release(kref *kref)
{
	kfree(container_of(kref, usb_hcd, kref));
}

extern "C" void usb_put_hcd(usb_hcd *hcd)
{
	if (hcd)
		kref_put(&hcd->kref, hcd_release);
}

// Gives the bus the lowest free number from 1 to 63 and puts it on the list: with 1 and 3 taken it
// gets 2. When all 63 are taken, the result is -E2BIG and nothing has changed.
static int usb_register_bus(usb_bus *bus)
{
	mutex_lock(&usb_bus_list_lock);
	int busnum = -1;
	for (int i = 1; i < 64; i++)
		if (!(busmap & (1ul << i))) {
			busnum = i;
			break;
		}
	if (busnum < 0) {
		mutex_unlock(&usb_bus_list_lock);
		printk(KERN_ERR "%s: too many buses\n", usbcore_name);
		return -E2BIG;
	}
	busmap |= 1ul << busnum;
	bus->busnum = busnum;
	list_add(&bus->bus_list, &usb_bus_list);
	mutex_unlock(&usb_bus_list_lock);
	// Called with the list mutex released, as the removal notice is, so a subscriber can take that
	// mutex itself.
	usb_notify_add_bus(bus);
	printk(KERN_INFO "%s %s: new USB bus registered, assigned bus number %d\n",
	       dev_driver_string(bus->controller), dev_name(bus->controller), busnum);
	return 0;
}

// Takes the bus off the list first, so that no one finds it there while the subscribers are being
// told.
static void usb_deregister_bus(usb_bus *bus)
{
	printk(KERN_INFO "%s %s: USB bus %d deregistered\n", dev_driver_string(bus->controller),
	       dev_name(bus->controller), bus->busnum);
	mutex_lock(&usb_bus_list_lock);
	list_del(&bus->bus_list);
	mutex_unlock(&usb_bus_list_lock);
	usb_notify_remove_bus(bus);
	// The number is free only once the subscribers have let go of what
	// they named after it: a new bus would clash with those names.
	mutex_lock(&usb_bus_list_lock);
	busmap &= ~(1ul << bus->busnum);
	mutex_unlock(&usb_bus_list_lock);
}

// Whether devices plugged in below this root hub start authorized.
static ssize_t authorized_default_show(device *dev, device_attribute *, char *buf)
{
	usb_device *rh_usb_dev = to_usb_device(dev);
	if (!rh_usb_dev->bus)
		return -ENODEV;
	return snprintf(buf, PAGE_SIZE, "%u\n", bus_to_hcd(rh_usb_dev->bus)->authorized_default);
}

static ssize_t authorized_default_store(device *dev, device_attribute *, const char *buf, size_t size)
{
	usb_device *rh_usb_dev = to_usb_device(dev);
	unsigned int val;
	if (!rh_usb_dev->bus)
		return -ENODEV;
	if (sscanf(buf, "%u\n", &val) != 1)
		return -EINVAL;
	// Any non-zero number counts as yes: writing 5 stores 1 and reads back as 1.
	bus_to_hcd(rh_usb_dev->bus)->authorized_default = val ? 1 : 0;
	return (ssize_t)size;
}
static device_attribute dev_attr_authorized_default =
	__ATTR(authorized_default, 0644, authorized_default_show, authorized_default_store);

// Makes the root hub a known device. It gets address 1 directly, with no SET_ADDRESS sent, and the
// next device starts looking at 2. The calls made here submit control URBs, which rh_call_control
// answers.
static int register_root_hub(usb_hcd *hcd)
{
	usb_device *usb_dev = hcd->self.root_hub;
	usb_dev->devnum = 1;
	hcd->self.devnum_next = 2;
	memset(&hcd->self.devmap, 0, sizeof(hcd->self.devmap));
	set_bit(1, hcd->self.devmap.devicemap);
	usb_set_device_state(usb_dev, USB_STATE_ADDRESS);
	mutex_lock(&usb_bus_list_lock);
	usb_dev->ep0.desc.wMaxPacketSize = 64;
	int retval = usb_get_device_descriptor(usb_dev, USB_DT_DEVICE_SIZE);
	// A short answer is an error too: 8 bytes instead of 18 become -EMSGSIZE, so a positive count
	// is never returned as if it were an error code.
	if (retval != USB_DT_DEVICE_SIZE) {
		mutex_unlock(&usb_bus_list_lock);
		printk(KERN_DEBUG "%s %s: can't read %s device descriptor %d\n", dev_driver_string(hcd->self.controller),
		       dev_name(hcd->self.controller), dev_name(&usb_dev->dev), retval);
		return retval < 0 ? retval : -EMSGSIZE;
	}
	retval = usb_new_device(usb_dev);
	if (retval)
		printk(KERN_ERR "%s %s: can't register root hub for %s, %d\n", dev_driver_string(hcd->self.controller),
		       dev_name(hcd->self.controller), dev_name(&usb_dev->dev), retval);
	mutex_unlock(&usb_bus_list_lock);
	if (retval == 0) {
		spin_lock_irq(&hcd_root_hub_lock);
		// Only now may polls, wake-ups and usb_hc_died use the root hub.
		hcd->rh_registered = 1;
		spin_unlock_irq(&hcd_root_hub_lock);
		// A controller that died before the flag was set was only logged by usb_hc_died, so the
		// cleanup is started here.
		if (hcd->state == HC_STATE_HALT)
			usb_hc_died(hcd);
	}
	return retval;
}

// The root hub is marked gone before it is disconnected: until then an
// interrupt may still poll it or queue its wake-up.
static void hcd_root_hub_gone(usb_hcd *hcd)
{
	spin_lock_irq(&hcd_root_hub_lock);
	hcd->rh_registered = 0;
	spin_unlock_irq(&hcd_root_hub_lock);
	(void)cancel_work_sync(&hcd->wakeup_work);
}

// The controller stopped, and no root-hub poll outlives it (the caller
// may free the controller next).
static void hcd_stop(usb_hcd *hcd)
{
	hcd->driver->stop(hcd);
	// Cleared before the timer is deleted, so that a poll still running finds no reason to set it
	// again. del_timer_sync then waits for that poll to end.
	hcd->poll_rh = 0;
	hcd->state = HC_STATE_HALT;
	del_timer_sync(&hcd->rh_timer);
}

// Brings a created hcd to life: buffer pools, bus number, root-hub device, the driver's reset,
// interrupt line, start, and last the root hub's registration. The labels at the end undo these
// steps in reverse, so a new step needs its undo at the matching place. On failure the hcd itself
// remains the caller's.
extern "C" int usb_add_hcd(usb_hcd *hcd, unsigned int irqnum, unsigned long irqflags)
{
	device *cdev = hcd->self.controller;
	int retval;
	usb_device *rhdev;
	printk(KERN_INFO "%s %s: %s\n", dev_driver_string(cdev), dev_name(cdev), hcd->product_desc);
	hcd->authorized_default = 1;
	// Has to be set before the interrupt is requested, because usb_hcd_irq disclaims interrupts
	// without it.
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
	retval = hcd_buffer_create(hcd);
	if (retval != 0) {
		printk(KERN_DEBUG "%s %s: pool alloc failed\n", dev_driver_string(cdev), dev_name(cdev));
		return retval;
	}
	retval = usb_register_bus(&hcd->self);
	if (retval < 0)
		goto err_register_bus;
	rhdev = usb_alloc_dev(nullptr, &hcd->self, 0);
	if (!rhdev) {
		printk(KERN_ERR "%s %s: unable to allocate root hub\n", dev_driver_string(cdev), dev_name(cdev));
		retval = -ENOMEM;
		goto err_allocate_root_hub;
	}
	switch (hcd->driver->flags & HCD_MASK) {
	case HCD_USB11:
		rhdev->speed = USB_SPEED_FULL;
		break;
	case HCD_USB2:
		rhdev->speed = USB_SPEED_HIGH;
		break;
	case HCD_USB3:
		rhdev->speed = USB_SPEED_SUPER;
		break;
	default:
		retval = -EINVAL;
		goto err_set_rh_speed;
	}
	hcd->self.root_hub = rhdev;
	// A root hub can always signal wake-up; whether the system wakes is
	// up to the controller's own setting.
	rhdev->dev.power.can_wakeup = 1;
	rhdev->dev.power.should_wakeup = 1;
	// Optional, and run before the interrupt line is requested, so the driver's handler is not
	// called during it.
	if (hcd->driver->reset && (retval = hcd->driver->reset(hcd)) < 0) {
		printk(KERN_ERR "%s %s: can't setup\n", dev_driver_string(cdev), dev_name(cdev));
		goto err_hcd_driver_setup;
	}
	if (cdev->power.can_wakeup && rhdev->dev.power.can_wakeup)
		printk(KERN_DEBUG "%s %s: supports USB remote wakeup\n", dev_driver_string(cdev), dev_name(cdev));
	if (hcd->driver->irq) {
		// Sharers of a line should agree on this flag, and usb_hcd_irq turns interrupts off by
		// itself anyway.
		if (irqflags & IRQF_SHARED_LINE)
			irqflags &= ~(unsigned long)IRQF_DISABLED;
		// Kept in the hcd and not on the stack, because request_irq stores the pointer to the name
		// for as long as the line is held.
		snprintf(hcd->irq_descr, sizeof(hcd->irq_descr), "%s:usb%d", hcd->driver->description,
			 hcd->self.busnum);
		retval = request_irq(irqnum, usb_hcd_irq, irqflags, hcd->irq_descr, hcd);
		if (retval) {
			printk(KERN_ERR "%s %s: request interrupt %d failed\n", dev_driver_string(cdev), dev_name(cdev),
			       irqnum);
			goto err_request_irq;
		}
		hcd->irq = (int)irqnum;
		printk(KERN_INFO "%s %s: irq %d, %s 0x%08llx\n", dev_driver_string(cdev), dev_name(cdev), irqnum,
		       (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base", (unsigned long long)hcd->rsrc_start);
	} else {
		hcd->irq = -1;
		if (hcd->rsrc_start)
			printk(KERN_INFO "%s %s: %s 0x%08llx\n", dev_driver_string(cdev), dev_name(cdev),
			       (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base", (unsigned long long)hcd->rsrc_start);
	}
	retval = hcd->driver->start(hcd);
	if (retval < 0) {
		printk(KERN_ERR "%s %s: startup error %d\n", dev_driver_string(cdev), dev_name(cdev), retval);
		goto err_hcd_driver_start;
	}
	// Milliamps for each port: a budget of 200 gives 200, one of 800 gives 500, and 0 means no
	// limit was set and gives 500 too.
	rhdev->bus_mA = (unsigned short)(hcd->power_budget && hcd->power_budget < 500 ? hcd->power_budget : 500);
	retval = register_root_hub(hcd);
	if (retval != 0)
		goto err_register_root_hub;
	retval = device_create_file(&rhdev->dev, &dev_attr_authorized_default);
	if (retval) {
		printk(KERN_ERR "%s %s: Cannot register USB bus sysfs attributes: %d\n", dev_driver_string(cdev),
		       dev_name(cdev), retval);
		goto err_create_attr;
	}
	// The first poll has to wait until now, since usb_hcd_poll_rh_status ignores an unregistered
	// root hub. After this the timer keeps it going.
	if (hcd->uses_new_polling && hcd->poll_rh)
		usb_hcd_poll_rh_status(hcd);
	return 0;

err_create_attr:
	// The root hub was usable for a moment: undone as a removal undoes it.
	hcd_root_hub_gone(hcd);
	mutex_lock(&usb_bus_list_lock);
	usb_disconnect(&hcd->self.root_hub);	/* drops the root hub */
	mutex_unlock(&usb_bus_list_lock);
	// usb_disconnect has dropped this reference, so the usb_put_dev further down must get null and
	// not the old pointer.
	rhdev = nullptr;
err_register_root_hub:
	hcd_stop(hcd);
err_hcd_driver_start:
	// Negative when the driver has no interrupt handler, and then no line was requested.
	if (hcd->irq >= 0)
		free_irq(irqnum, hcd);
err_request_irq:
err_hcd_driver_setup:
err_set_rh_speed:
	hcd->self.root_hub = nullptr;
	usb_put_dev(rhdev);
err_allocate_root_hub:
	usb_deregister_bus(&hcd->self);
err_register_bus:
	hcd_buffer_destroy(hcd);
	return retval;
}

// Undoes usb_add_hcd. The hcd structure stays, so the caller can still release the registers it
// describes before dropping its reference.
extern "C" void usb_remove_hcd(usb_hcd *hcd)
{
	device *cdev = hcd->self.controller;
	printk(KERN_INFO "%s %s: remove, state %x\n", dev_driver_string(cdev), dev_name(cdev), hcd->state);
	// In this state usb_hcd_link_urb_to_ep refuses new URBs with -ESHUTDOWN, while those already
	// queued can still be cancelled.
	if (HC_IS_RUNNING(hcd->state))
		hcd->state = HC_STATE_QUIESCING;
	printk(KERN_DEBUG "%s %s: roothub graceful disconnect\n", dev_driver_string(cdev), dev_name(cdev));
	hcd_root_hub_gone(hcd);
	if (hcd->self.root_hub)
		device_remove_file(&hcd->self.root_hub->dev, &dev_attr_authorized_default);
	mutex_lock(&usb_bus_list_lock);
	// Done before hcd_stop, as disconnecting the devices cancels their URBs through a driver that
	// has to be still working.
	usb_disconnect(&hcd->self.root_hub);
	mutex_unlock(&usb_bus_list_lock);
	hcd_stop(hcd);
	if (hcd->irq >= 0)
		free_irq((unsigned int)hcd->irq, hcd);
	usb_deregister_bus(&hcd->self);
	hcd_buffer_destroy(hcd);
}

// The generic driver's suspend and resume of a root hub: through the
// controller driver's bus operations.
extern "C" int hcd_bus_suspend(usb_device *rhdev, pm_message_t msg)
{
	usb_hcd *hcd = container_of(rhdev->bus, usb_hcd, self);
	int old_state = hcd->state;
	int status = -ENOENT;
	udev_dbg(&rhdev->dev, "bus %s%s\n", (msg.event & PM_EVENT_AUTO ? "auto-" : ""), "suspend");
	if (!hcd->driver->bus_suspend)
		return status;
	// Keeps new URBs out while the driver suspends the bus. A failure puts the old state back, so
	// the bus goes on as before.
	hcd->state = HC_STATE_QUIESCING;
	status = hcd->driver->bus_suspend(hcd);
	if (status == 0) {
		usb_set_device_state(rhdev, USB_STATE_SUSPENDED);
		hcd->state = HC_STATE_SUSPENDED;
	} else {
		hcd->state = old_state;
		udev_dbg(&rhdev->dev, "bus %s fail, err %d\n", "suspend", status);
	}
	return status;
}

extern "C" int hcd_bus_resume(usb_device *rhdev, pm_message_t msg)
{
	usb_hcd *hcd = container_of(rhdev->bus, usb_hcd, self);
	int old_state = hcd->state;
	int status = -ENOENT;
	udev_dbg(&rhdev->dev, "usb %s%s\n", (msg.event & PM_EVENT_AUTO ? "auto-" : ""), "resume");
	if (!hcd->driver->bus_resume)
		return status;
	// Already awake, so the driver is not called and success is reported.
	if (hcd->state == HC_STATE_RUNNING)
		return 0;
	// Unlike QUIESCING, this state lets URBs be queued while the driver is still bringing the bus
	// back.
	hcd->state = HC_STATE_RESUMING;
	status = hcd->driver->bus_resume(hcd);
	if (status == 0) {
		// USB gives devices 10 ms to recover after a resume before they have to answer.
		msleep(10);
		usb_set_device_state(rhdev, rhdev->actconfig ? USB_STATE_CONFIGURED : USB_STATE_ADDRESS);
		hcd->state = HC_STATE_RUNNING;
	} else {
		hcd->state = old_state;
		udev_dbg(&rhdev->dev, "bus %s fail, err %d\n", "resume", status);
		// A bus that cannot be resumed is treated as a dead controller, except on -ESHUTDOWN,
		// where only the error is passed on.
		if (status != -ESHUTDOWN)
			usb_hc_died(hcd);
	}
	return status;
}

// The host side of an endpoint's data toggle: the driver's, else the
// device's toggle bits (both directions of a control endpoint).
extern "C" void usb_hcd_reset_endpoint(usb_device *udev, usb_host_endpoint *ep)
{
	usb_hcd *hcd = bus_to_hcd(udev->bus);
	if (hcd->driver->endpoint_reset) {
		hcd->driver->endpoint_reset(hcd, ep);
		return;
	}
	int epnum = usb_endpoint_num(&ep->desc);
	bool is_out = !usb_endpoint_dir_in(&ep->desc);
	bool is_control = usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_CONTROL;
	usb_settoggle(udev, epnum, is_out, 0);
	if (is_control)
		usb_settoggle(udev, epnum, !is_out, 0);
}

// Only controllers that keep their own schedule budget take part.
extern "C" int usb_hcd_check_bandwidth(usb_device *udev, usb_host_config *new_config, usb_interface *new_intf)
{
	// Three kinds of call: a new configuration replaces all endpoints, a new interface alone has
	// the driver check the changes it already holds, and neither means that the device gives up
	// its bandwidth.
	usb_hcd *hcd = bus_to_hcd(udev->bus);
	int ret = 0;
	if (!hcd->driver->check_bandwidth)
		return 0;
	auto drop_all = [&]() -> int {
		// Starts at 1 because endpoint 0 belongs to the device and not to a configuration.
		for (int i = 1; i < 16; ++i) {
			if (udev->ep_out[i] && hcd->driver->drop_endpoint) {
				int r = hcd->driver->drop_endpoint(hcd, udev, udev->ep_out[i]);
				if (r < 0)
					return r;
			}
			if (udev->ep_in[i] && hcd->driver->drop_endpoint) {
				int r = hcd->driver->drop_endpoint(hcd, udev, udev->ep_in[i]);
				if (r < 0)
					return r;
			}
		}
		return 0;
	};
	if (!new_config && !new_intf) {
		(void)drop_all();
		(void)hcd->driver->check_bandwidth(hcd, udev);
		// Giving bandwidth up is not allowed to fail, so the driver's answers are ignored.
		return 0;
	}
	if (new_config) {
		ret = drop_all();
		if (ret < 0)
			goto reset;
		for (int i = 0; i < new_config->desc.bNumInterfaces; i++) {
			usb_interface_cache *ic = new_config->intf_cache[i];
			usb_host_interface *alt = nullptr;
			// Setting 0 is the one in force after a configuration is chosen. It is looked up by
			// number, as it need not come first in the array.
			for (unsigned int j = 0; ic && j < ic->num_altsetting; j++)
				if (ic->altsetting[j].desc.bAlternateSetting == 0) {
					alt = &ic->altsetting[j];
					break;
				}
			if (!alt) {
				printk(KERN_DEBUG "usb %s: Did not find alt setting 0 for intf %d\n", dev_name(&udev->dev), i);
				// An interface without it adds no endpoints, and the others are still counted.
				continue;
			}
			for (int j = 0; j < alt->desc.bNumEndpoints && hcd->driver->add_endpoint; j++) {
				ret = hcd->driver->add_endpoint(hcd, udev, &alt->endpoint[j]);
				if (ret < 0)
					goto reset;
			}
		}
	}
	// The drops and adds so far are proposals; here the driver decides whether the whole set fits.
	ret = hcd->driver->check_bandwidth(hcd, udev);
reset:
	// One failure anywhere discards the whole set of changes, so that the driver is not left with
	// half a configuration.
	if (ret < 0 && hcd->driver->reset_bandwidth)
		hcd->driver->reset_bandwidth(hcd, udev);
	return ret;
}

// A controller on the platform bus going down with the machine.
extern "C" void usb_hcd_platform_shutdown(platform_device *dev)
{
	auto *hcd = (usb_hcd *)dev_get_drvdata(&dev->dev);
	if (hcd && hcd->driver->shutdown)
		hcd->driver->shutdown(hcd);
}
