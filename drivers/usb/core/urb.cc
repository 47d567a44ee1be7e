// URBs: allocation, the checks made before a controller sees one,
// cancellation and anchors.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Manages URBs from allocation to final release and checks them before they reach the host
// controller layer. An URB is reference counted; usb_submit_urb validates it against its endpoint
// and hands it on, and the unlink, kill and poison calls take it back. Unlinking only asks for
// cancellation, while killing and poisoning sleep until the URB is idle. An anchor is a locked
// list holding one reference per URB, so a driver can cancel or wait for a whole set. The reject
// count and the anchor's poisoned flag together block further use until unpoisoned.
extern "C" wait_queue_head_t *usb_kill_urb_waitq(void);

extern "C" void usb_init_urb(urb *u)
{
	if (!u)
		return;
	// Everything is wiped, the reference count included, so this must not be run on an URB that is
	// in flight or anchored. The count then starts at 1, the caller's own reference.
	memset(u, 0, sizeof(*u));
	kref_init(&u->kref);
	INIT_LIST_HEAD(&u->anchor_list);
	INIT_LIST_HEAD(&u->urb_list);
}

extern "C" urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags)
{
	// The isochronous packet descriptors sit behind the URB in the same allocation. usb_init_urb
	// clears only the URB proper, so the caller must fill in each packet's length before
	// submitting.
	auto *u = (urb *)kmalloc(sizeof(urb) + (size_t)iso_packets * sizeof(usb_iso_packet_descriptor), mem_flags);
	if (!u) {
		printk(KERN_ERR "alloc_urb: kmalloc failed\n");
		return nullptr;
	}
	usb_init_urb(u);
	return u;
}

static void urb_destroy(kref *kref)
{
	urb *u = container_of(kref, urb, kref);
	// With URB_FREE_BUFFER the URB owns its buffer, which must then come from kmalloc, as it is
	// freed with the last reference.
	if (u->transfer_flags & URB_FREE_BUFFER)
		kfree(u->transfer_buffer);
	kfree(u);
}

extern "C" void usb_free_urb(urb *u)
{
	if (u)
		kref_put(&u->kref, urb_destroy);
}

extern "C" urb *usb_get_urb(urb *u)
{
	if (u)
		kref_get(&u->kref);
	return u;
}

extern "C" int usb_normalize_interval(usb_device_speed speed, int type, int interval)
{
	int max;
	if (interval <= 0)
		return -EINVAL;
	switch (speed) {
	case USB_SPEED_SUPER:
		if (interval > (1 << 15))
			return -EINVAL;
		max = 1 << 13;
		break;
	case USB_SPEED_HIGH:
		if (interval > (1 << 13))
			interval = 1 << 13;
		max = 1 << 13;
		break;
	case USB_SPEED_FULL:
	case USB_SPEED_LOW:
		if (type == USB_ENDPOINT_XFER_INT) {
			if (interval > 255)
				return -EINVAL;
			max = 128;
		} else {
			if (interval > 1024)
				interval = 1024;
			max = 1024;
		}
		break;
	default:
		return -EINVAL;
	}
	// Rounds down to a power of two, then caps at max. A full-speed interrupt interval of 10
	// becomes 8, and 255 becomes 128.
	int p = 1;
	while (p * 2 <= interval)
		p *= 2;
	return p < max ? p : max;
}

extern "C" int usb_submit_urb(urb *u, gfp_t mem_flags)
{
	// A set hcpriv is taken to mean that a controller still holds the URB, so submitting it a
	// second time is refused.
	if (!u || u->hcpriv || !u->complete)
		return -EINVAL;
	usb_device *dev = u->dev;
	if (!dev || usb_state_hint(dev) < USB_STATE_UNAUTHENTICATED)
		return -ENODEV;
	usb_host_endpoint *const *eps = usb_pipein(u->pipe) ? dev->ep_in : dev->ep_out;
	usb_host_endpoint *ep = eps[usb_pipeendpoint(u->pipe)];
	if (!ep)
		return -ENOENT;
	u->ep = ep;
	u->status = -EINPROGRESS;
	u->actual_length = 0;

	int xfertype = usb_endpoint_type(&ep->desc);
	bool is_out;
	if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
		auto *setup = (usb_ctrlrequest *)u->setup_packet;
		if (!setup)
			return -ENOEXEC;
		// A control transfer takes its direction from the setup packet, not the endpoint. A
		// request with no data stage counts as OUT even when its direction bit says IN.
		is_out = !(setup->bRequestType & USB_DIR_IN) || !setup->wLength;
	} else {
		is_out = !usb_endpoint_dir_in(&ep->desc);
	}
	u->transfer_flags &= ~URB_DIR_IN;
	if (!is_out)
		u->transfer_flags |= URB_DIR_IN;

	// Before the device is configured only control transfers may pass, as they are what configures
	// it.
	if (xfertype != USB_ENDPOINT_XFER_CONTROL && usb_state_hint(dev) < USB_STATE_CONFIGURED)
		return -ENODEV;
	int max = ep->desc.wMaxPacketSize;
	if (max <= 0) {
		printk(KERN_DEBUG "%s %s: bogus endpoint ep%d%s in %s (bad maxpacket %d)\n", dev_driver_string(&dev->dev),
		       dev_name(&dev->dev), usb_endpoint_num(&ep->desc), is_out ? "out" : "in", "usb_submit_urb", max);
		return -EMSGSIZE;
	}
	if (xfertype == USB_ENDPOINT_XFER_ISOC) {
		// At high speed bits 11 and 12 give the extra transactions per microframe. 0x1400 means
		// 1024 bytes and 2 extra, so a packet may hold up to 3072 bytes.
		if (dev->speed == USB_SPEED_HIGH)
			max = (max & 0x07ff) * (1 + ((max >> 11) & 3));
		if (u->number_of_packets <= 0)
			return -EINVAL;
		for (int n = 0; n < u->number_of_packets; n++) {
			int len = (int)u->iso_frame_desc[n].length;
			if (len < 0 || len > max)
				return -EMSGSIZE;
			// Each packet starts out marked as not transferred, so one the controller never
			// reaches still shows an error.
			u->iso_frame_desc[n].status = -EXDEV;
			u->iso_frame_desc[n].actual_length = 0;
		}
	}
	if (u->transfer_buffer_length > 0x7fffffffu)
		return -EMSGSIZE;

	unsigned int allowed = URB_NO_TRANSFER_DMA_MAP | URB_NO_SETUP_DMA_MAP | URB_NO_INTERRUPT | URB_DIR_IN |
			       URB_FREE_BUFFER;
	switch (xfertype) {
	case USB_ENDPOINT_XFER_BULK:
		allowed |= URB_NO_FSBR | (is_out ? URB_ZERO_PACKET : URB_SHORT_NOT_OK);
		break;
	case USB_ENDPOINT_XFER_CONTROL:
		allowed |= URB_NO_FSBR | (is_out ? 0 : URB_SHORT_NOT_OK);
		break;
	case USB_ENDPOINT_XFER_INT:
		allowed |= is_out ? 0 : URB_SHORT_NOT_OK;
		break;
	default:
		allowed |= URB_ISO_ASAP;
		break;
	}
	if (u->transfer_flags & ~allowed) {
		unsigned int before = u->transfer_flags;
		// The stray bits are removed although the call fails, so the same URB submitted again
		// would pass this check.
		u->transfer_flags &= allowed;
		printk(KERN_ERR "%s %s: BOGUS urb flags, %x --> %x\n", dev_driver_string(&dev->dev), dev_name(&dev->dev),
		       before, u->transfer_flags);
		return -EINVAL;
	}
	if (xfertype == USB_ENDPOINT_XFER_ISOC || xfertype == USB_ENDPOINT_XFER_INT) {
		int ival = usb_normalize_interval(dev->speed, xfertype, u->interval);
		if (ival < 0)
			return ival;
		u->interval = ival;
	}
	return usb_hcd_submit_urb(u, mem_flags);
}

extern "C" int usb_unlink_urb(urb *u)
{
	if (!u)
		return -EINVAL;
	if (!u->dev)
		return -ENODEV;
	if (!u->ep)
		return -EIDRM;
	// The completion handler sees -ECONNRESET for this asynchronous unlink and -ENOENT for a kill
	// or poison, and can tell them apart.
	return usb_hcd_unlink_urb(u, -ECONNRESET);
}

extern "C" void usb_kill_urb(urb *u)
{
	might_sleep();
	if (!(u && u->dev && u->ep))
		return;
	// Raised before the cancel, so that a completion handler cannot put the URB straight back in
	// flight while this function waits. It is lowered again only once use_count has reached zero.
	atomic_inc(&u->reject);
	(void)usb_hcd_unlink_urb(u, -ENOENT);
	wait_event(*usb_kill_urb_waitq(), atomic_read(&u->use_count) == 0);
	atomic_dec(&u->reject);
}

extern "C" void usb_poison_urb(urb *u)
{
	might_sleep();
	if (!(u && u->dev && u->ep))
		return;
	atomic_inc(&u->reject);
	(void)usb_hcd_unlink_urb(u, -ENOENT);
	// Unlike usb_kill_urb, reject stays raised on return, and each poisoning needs its own
	// usb_unpoison_urb.
	wait_event(*usb_kill_urb_waitq(), atomic_read(&u->use_count) == 0);
}

extern "C" void usb_unpoison_urb(urb *u)
{
	if (u)
		atomic_dec(&u->reject);
}

extern "C" void init_usb_anchor(usb_anchor *anchor)
{
	INIT_LIST_HEAD(&anchor->urb_list);
	init_waitqueue_head(&anchor->wait);
	spin_lock_init(&anchor->lock);
	anchor->poisoned = 0;
}

extern "C" void usb_anchor_urb(urb *u, usb_anchor *anchor)
{
	unsigned long flags;
	spin_lock_irqsave(&anchor->lock, flags);
	// The anchor's own reference keeps the URB alive on the list even if the driver drops its own;
	// __usb_unanchor_urb gives it back.
	usb_get_urb(u);
	list_add_tail(&u->anchor_list, &anchor->urb_list);
	u->anchor = anchor;
	if (anchor->poisoned)
		atomic_inc(&u->reject);
	spin_unlock_irqrestore(&anchor->lock, flags);
}

// The anchor's lock is held.
static void __usb_unanchor_urb(urb *u, usb_anchor *anchor)
{
	u->anchor = nullptr;
	list_del(&u->anchor_list);
	usb_free_urb(u);
	if (list_empty(&anchor->urb_list))
		wake_up(&anchor->wait);
}

extern "C" void usb_unanchor_urb(urb *u)
{
	if (!u || !u->anchor)
		return;
	usb_anchor *anchor = u->anchor;
	unsigned long flags;
	spin_lock_irqsave(&anchor->lock, flags);
	// Checked again under the lock, since another thread may have taken the URB off the anchor
	// after the first look.
	if (u->anchor == anchor)
		__usb_unanchor_urb(u, anchor);
	spin_unlock_irqrestore(&anchor->lock, flags);
}

extern "C" void usb_kill_anchored_urbs(usb_anchor *anchor)
{
	spin_lock_irq(&anchor->lock);
	while (!list_empty(&anchor->urb_list)) {
		// The newest URB goes first. The extra reference is needed because usb_kill_urb sleeps, so
		// the lock is dropped, and the URB may meanwhile leave the anchor and lose that reference.
		// The list is looked at afresh on each round.
		urb *victim = usb_get_urb(list_entry(anchor->urb_list.prev, urb, anchor_list));
		spin_unlock_irq(&anchor->lock);
		usb_kill_urb(victim);
		usb_free_urb(victim);
		spin_lock_irq(&anchor->lock);
	}
	spin_unlock_irq(&anchor->lock);
}

extern "C" urb *usb_get_from_anchor(usb_anchor *anchor)
{
	urb *victim = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&anchor->lock, flags);
	if (!list_empty(&anchor->urb_list)) {
		// Taken before unanchoring, which drops the anchor's reference. The caller owns this one
		// and must release it with usb_free_urb.
		victim = usb_get_urb(list_entry(anchor->urb_list.next, urb, anchor_list));
		__usb_unanchor_urb(victim, anchor);
	}
	spin_unlock_irqrestore(&anchor->lock, flags);
	return victim;
}

extern "C" int usb_anchor_empty(usb_anchor *anchor)
{
	return list_empty(&anchor->urb_list);
}

// Newest first, without cancelling: the URBs simply leave the anchor.
extern "C" void usb_scuttle_anchored_urbs(usb_anchor *anchor)
{
	unsigned long flags;
	spin_lock_irqsave(&anchor->lock, flags);
	while (!list_empty(&anchor->urb_list))
		__usb_unanchor_urb(list_entry(anchor->urb_list.prev, urb, anchor_list), anchor);
	spin_unlock_irqrestore(&anchor->lock, flags);
}

// Any context; does not wait for the cancellations to finish.
extern "C" void usb_unlink_anchored_urbs(usb_anchor *anchor)
{
	urb *victim;
	while ((victim = usb_get_from_anchor(anchor)) != nullptr) {
		(void)usb_unlink_urb(victim);
		usb_free_urb(victim);
	}
}

// Process context. URBs anchored from now on are refused until unpoisoned.
extern "C" void usb_poison_anchored_urbs(usb_anchor *anchor)
{
	spin_lock_irq(&anchor->lock);
	// Set under the lock before the walk, so an URB anchored while the lock is dropped below has
	// its reject count raised by usb_anchor_urb.
	anchor->poisoned = 1;
	while (!list_empty(&anchor->urb_list)) {
		urb *victim = usb_get_urb(list_entry(anchor->urb_list.prev, urb, anchor_list));
		spin_unlock_irq(&anchor->lock);
		usb_poison_urb(victim);
		usb_free_urb(victim);
		spin_lock_irq(&anchor->lock);
	}
	spin_unlock_irq(&anchor->lock);
}

// Only the URBs still on the anchor are let go; those given back since
// stay poisoned until usb_unpoison_urb.
extern "C" void usb_unpoison_anchored_urbs(usb_anchor *anchor)
{
	unsigned long flags;
	urb *lazarus;
	spin_lock_irqsave(&anchor->lock, flags);
	list_for_each_entry(lazarus, &anchor->urb_list, anchor_list)
		usb_unpoison_urb(lazarus);
	anchor->poisoned = 0;
	spin_unlock_irqrestore(&anchor->lock, flags);
}

// Process context: the jiffies left when the anchor emptied, 0 when the
// time ran out first.
extern "C" int usb_wait_anchor_empty_timeout(usb_anchor *anchor, unsigned int timeout)
{
	long left = (long)msecs_to_jiffies(timeout);
	if (usb_anchor_empty(anchor))
		return (int)left;
	while (!usb_anchor_empty(anchor) && left > 0) {
		DEFINE_WAIT(wait);
		// Queued before the list is checked again, so a wakeup that arrives between the check and
		// the sleep is not lost.
		prepare_to_wait(&anchor->wait, &wait, TASK_UNINTERRUPTIBLE);
		if (!usb_anchor_empty(anchor))
			left = schedule_timeout(left);
		finish_wait(&anchor->wait, &wait);
	}
	// If the anchor emptied just as the time ran out, the result is 1, which keeps it apart from a
	// timeout.
	return usb_anchor_empty(anchor) ? (int)(left > 0 ? left : 1) : 0;
}
