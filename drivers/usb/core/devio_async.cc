// usbfs's queued URBs: a program submits a request and returns at once;
// the completion moves it to the file's completed list, where the program
// reaps it. Bulk transfers split over several URBs stop as a whole at the
// first error.
#include "drivers/usb/core/devio.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Upper limit on the data part of control, bulk and interrupt requests. Isochronous requests are
// checked against their own total further down.
#define MAX_USBFS_BUFFER_SIZE 16384
// Marks an URB that carries on the bulk transfer queued before it on the same endpoint.
// cancel_bulk_urbs turns this into AS_UNLINK when an earlier part fails; a bulk_status of 0 means
// neither applies.
#define AS_CONTINUATION 1
#define AS_UNLINK 2

// One submitted URB with what its completion and reaping need. It owns u, the transfer buffer and
// setup packet attached to u, and a reference on pid. asynclist sits on the pending, completed or
// a local list, and points to itself while an unlink or kill has taken it off; moves are made
// under ps->lock.
struct async {
	list_head asynclist;
	dev_state *ps;
	::pid *pid;
	uid_t uid, euid;
	unsigned int signr;
	// Stays -1 for control requests on endpoint 0, which are submitted without looking up an
	// interface.
	int ifnum;
	// Where processcompl copies received data; null for OUT requests and those without data, so
	// nothing is copied back.
	void *userbuffer;
	// User address of the request itself: the key proc_unlinkurb searches by, the place results
	// are written to, and the value a reap hands back.
	void *userurb;
	urb *u;
	int status;
	u32 secid;
	// Endpoint number with the direction moved to bit 4, so endpoint address 0x81 gives 0x11 and
	// 0x01 gives 0x01. It is 0 for non-bulk URBs and for those already picked for cancelling.
	u8 bulk_addr;
	u8 bulk_status;
};

// The record comes back zeroed, so its pid, buffer and setup pointers are null until the
// submission fills them in.
static async *alloc_async(unsigned int numisoframes)
{
	auto *as = (async *)kzalloc(sizeof(async), GFP_KERNEL);
	if (!as)
		return nullptr;
	as->u = usb_alloc_urb((int)numisoframes, GFP_KERNEL);
	if (!as->u) {
		kfree(as);
		return nullptr;
	}
	return as;
}

// Also used on partly filled records when a submission fails. The record must be off the lists and
// its URB no longer in flight, because the completion reaches the record through the URB's
// context.
static void free_async(async *as)
{
	put_pid(as->pid);
	kfree(as->u->transfer_buffer);
	kfree(as->u->setup_packet);
	usb_free_urb(as->u);
	kfree(as);
}

static void async_newpending(async *as)
{
	dev_state *ps = as->ps;
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	list_add_tail(&as->asynclist, &ps->async_pending);
	spin_unlock_irqrestore(&ps->lock, flags);
}

// Undoes async_newpending for an URB that the core refused and that will therefore not complete.
static void async_removepending(async *as)
{
	dev_state *ps = as->ps;
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	list_del_init(&as->asynclist);
	spin_unlock_irqrestore(&ps->lock, flags);
}

// Takes the oldest completed record, or returns null if there is none. Detaching it under the lock
// makes the caller its sole owner, so two reapers cannot get the same record; the caller has to
// free it.
static async *async_getcompleted(dev_state *ps)
{
	unsigned long flags;
	async *as = nullptr;
	spin_lock_irqsave(&ps->lock, flags);
	if (!list_empty(&ps->async_completed)) {
		as = list_entry(ps->async_completed.next, async, asynclist);
		list_del_init(&as->asynclist);
	}
	spin_unlock_irqrestore(&ps->lock, flags);
	return as;
}

// If several pending URBs share the same user address, the one submitted first is taken.
// list_del_init leaves the entry linked to itself, so the completion's list_move_tail still works
// on it.
static async *async_getpending(dev_state *ps, void *userurb)
{
	unsigned long flags;
	async *as;
	spin_lock_irqsave(&ps->lock, flags);
	list_for_each_entry(as, &ps->async_pending, asynclist) {
		if (as->userurb == userurb) {
			list_del_init(&as->asynclist);
			spin_unlock_irqrestore(&ps->lock, flags);
			return as;
		}
	}
	spin_unlock_irqrestore(&ps->lock, flags);
	return nullptr;
}

extern bool usbfs_snoop_on(void);

static void snoop_urb_async(usb_device *udev, void *userurb, unsigned int pipe, unsigned int len, int status,
			    bool complete)
{
	if (!usbfs_snoop_on())
		return;
	// Indexed by the pipe's type number: 0 isochronous, 1 interrupt, 2 control, 3 bulk.
	static const char *const types[] = {"isoc", "int", "ctrl", "bulk"};
	const char *t = types[usb_pipetype(pipe)];
	const char *d = usb_pipein(pipe) ? "in" : "out";
	if (!complete)
		udev_info(&udev->dev, "userurb %p, ep%d %s-%s, length %u\n", userurb, usb_pipeendpoint(pipe), t, d, len);
	else
		udev_info(&udev->dev, "userurb %p, ep%d %s-%s, actual_length %u status %d\n", userurb,
			  usb_pipeendpoint(pipe), t, d, len, status);
}

// Unlinks every pending URB marked for it by an error earlier in its bulk
// transfer; the lock is dropped around each unlink (interrupts stay off).
static void cancel_bulk_urbs(dev_state *ps, unsigned int bulk_addr) __requires(ps->lock)
{
	async *as;
	// The failed URB has already left the pending list. With continuation, continuation, new
	// start, continuation queued behind it on the endpoint, the first two are marked and the scan
	// stops at the new start, which belongs to another transfer.
	list_for_each_entry(as, &ps->async_pending, asynclist) {
		if (as->bulk_addr == bulk_addr) {
			if (as->bulk_status != AS_CONTINUATION)
				goto rescan;
			as->bulk_status = AS_UNLINK;
			// With the address cleared, a marked URB that fails by itself before its unlink does
			// not set off a second round of cancelling.
			as->bulk_addr = 0;
		}
	}
	// Reached when no newer transfer is queued: later continuations must be refused until a
	// submission without the continuation flag clears the bit.
	ps->disabled_bulk_eps |= 1u << bulk_addr;
rescan:
	// The list can change while the lock is dropped, so each round searches again from the head.
	// Clearing the mark before the unlink keeps the same URB from being picked twice and lets the
	// loop end.
	for (;;) {
		urb *victim = nullptr;
		list_for_each_entry(as, &ps->async_pending, asynclist) {
			if (as->bulk_status == AS_UNLINK) {
				as->bulk_status = 0;
				victim = usb_get_urb(as->u);
				break;
			}
		}
		if (!victim)
			break;
		// With the lock dropped the victim may complete and be reaped
		// and freed by a reaper that sleeps without the device lock.
		spin_unlock(&ps->lock);
		(void)usb_unlink_urb(victim);
		usb_free_urb(victim);
		spin_lock(&ps->lock);
	}
}

// Moves the record to the completed list, stops the rest of a failed bulk transfer, wakes reapers
// and pollers, and then sends the signal if one was asked for.
static void async_completed(urb *u)
{
	auto *as = (async *)u->context;
	dev_state *ps = as->ps;
	siginfo sinfo = {};
	pid *p = nullptr;
	uid_t uid = 0, euid = 0;
	u32 secid = 0;
	unsigned int signr;
	unsigned long flags;

	spin_lock_irqsave(&ps->lock, flags);
	list_move_tail(&as->asynclist, &ps->async_completed);
	as->status = u->status;
	signr = as->signr;
	if (signr) {
		sinfo.si_signo = (int)signr;
		sinfo.si_errno = as->status;
		sinfo.si_code = SI_ASYNCIO;
		sinfo.si_addr = as->userurb;
		// A reaper may free the record and drop its pid reference as soon as the lock is released,
		// so the signal needs its own reference and local copies of the ids.
		p = get_pid(as->pid);
		uid = as->uid;
		euid = as->euid;
		secid = as->secid;
	}
	if (usbfs_snoop_on())
		udev_info(&u->dev->dev, "urb complete\n");
	snoop_urb_async(u->dev, as->userurb, u->pipe, u->actual_length, u->status, true);
	// -ECONNRESET and -ENOENT are the results of an unlink or kill, not transfer errors, so they
	// do not cancel the URBs queued behind.
	if (as->status < 0 && as->bulk_addr && as->status != -ECONNRESET && as->status != -ENOENT)
		cancel_bulk_urbs(ps, as->bulk_addr);
	// Once the lock is dropped the record is reapable and, by the file's
	// close, the file state freeable: wake its waiters while it still is.
	wake_up(&ps->wait);
	spin_unlock_irqrestore(&ps->lock, flags);
	if (signr) {
		(void)kill_pid_info_as_uid((int)signr, &sinfo, p, uid, euid, secid);
		put_pid(p);
	}
}

// Kills each URB on the list, which may be async_pending or a private one. The records are not
// freed here: their completions put them on the completed list, for a reap or free_completed to
// collect. May sleep.
void destroy_async(dev_state *ps, list_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	while (!list_empty(list)) {
		async *as = list_entry(list->next, async, asynclist);
		list_del_init(&as->asynclist);
		// Killing waits for the completion, which takes the lock.
		spin_unlock_irqrestore(&ps->lock, flags);
		usb_kill_urb(as->u);
		spin_lock_irqsave(&ps->lock, flags);
	}
	spin_unlock_irqrestore(&ps->lock, flags);
}

// Gathers the interface's URBs on a private list first, since destroy_async drops the lock between
// kills. An URB that completes meanwhile moves itself from that list to the completed one.
void destroy_async_on_interface(dev_state *ps, unsigned int ifnum)
{
	LIST_HEAD(hitlist);
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	list_head *p, *q;
	list_for_each_safe(p, q, &ps->async_pending)
		if (list_entry(p, async, asynclist)->ifnum == (int)ifnum)
			list_move_tail(p, &hitlist);
	spin_unlock_irqrestore(&ps->lock, flags);
	destroy_async(ps, &hitlist);
}

// Does not touch pending URBs; they must go through destroy_async first if none is to be left
// behind.
void free_completed(dev_state *ps)
{
	async *as;
	while ((as = async_getcompleted(ps)))
		free_async(as);
}

// Checks the request by type, copies what it needs from user space, builds the URB and queues it.
// uurb is the caller's kernel copy and is altered on the way; arg is kept as the user address for
// unlinking and reaping. Until the URB takes over dr, and until isopkt is used up, each error path
// frees them by hand.
static int proc_do_submiturb(dev_state *ps, usbdevfs_urb *uurb, usbdevfs_iso_packet_desc *iso_frame_desc,
			     void *arg)
{
	usb_device *dev = ps->dev;
	usb_host_endpoint *ep;
	usbdevfs_iso_packet_desc *isopkt = nullptr;
	usb_ctrlrequest *dr = nullptr;
	unsigned int u, totlen;
	int ret, ifnum = -1;
	bool is_in;

	if (uurb->flags & ~(USBDEVFS_URB_ISO_ASAP | USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_BULK_CONTINUATION |
			    USBDEVFS_URB_NO_FSBR | USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT))
		return -EINVAL;
	if (uurb->buffer_length > 0 && !uurb->buffer)
		return -EINVAL;
	// Control requests on endpoint 0 need no interface here; their target is checked later from
	// the setup packet by check_ctrlrecip.
	if (!(uurb->type == USBDEVFS_URB_TYPE_CONTROL && (uurb->endpoint & ~USB_ENDPOINT_DIR_MASK) == 0)) {
		ifnum = usbfs_endpoint_interface(ps, uurb->endpoint);
		if (ifnum < 0)
			return ifnum;
	}
	if (uurb->endpoint & USB_DIR_IN) {
		is_in = true;
		ep = dev->ep_in[uurb->endpoint & USB_ENDPOINT_NUMBER_MASK];
	} else {
		is_in = false;
		ep = dev->ep_out[uurb->endpoint & USB_ENDPOINT_NUMBER_MASK];
	}
	if (!ep)
		return -ENOENT;
	switch (uurb->type) {
	case USBDEVFS_URB_TYPE_CONTROL:
		if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_CONTROL)
			return -EINVAL;
		// The setup packet plus at most a full buffer of data.
		if (uurb->buffer_length < 8 || uurb->buffer_length > 8 + MAX_USBFS_BUFFER_SIZE)
			return -EINVAL;
		dr = (usb_ctrlrequest *)kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL);
		if (!dr)
			return -ENOMEM;
		if (copy_from_user(dr, uurb->buffer, 8)) {
			kfree(dr);
			return -EFAULT;
		}
		// The data stage must fit behind the 8-byte setup packet: a wLength of 18 needs a
		// buffer_length of at least 26. This also keeps wLength within MAX_USBFS_BUFFER_SIZE.
		if (uurb->buffer_length < dr->wLength + 8) {
			kfree(dr);
			return -EINVAL;
		}
		ret = check_ctrlrecip(ps, dr->bRequestType, dr->wIndex);
		if (ret) {
			kfree(dr);
			return ret;
		}
		// From here the request describes the data stage alone: its length comes from the setup
		// packet and its buffer starts after those 8 bytes.
		uurb->number_of_packets = 0;
		uurb->buffer_length = dr->wLength;
		uurb->buffer = (char *)uurb->buffer + 8;
		// The setup packet decides the direction, not the endpoint address the program gave. A
		// request without a data stage counts as OUT even if its IN bit is set.
		if ((dr->bRequestType & USB_DIR_IN) && uurb->buffer_length) {
			is_in = true;
			uurb->endpoint |= USB_DIR_IN;
		} else {
			is_in = false;
			uurb->endpoint &= ~USB_DIR_IN;
		}
		break;
	case USBDEVFS_URB_TYPE_BULK:
		// Interrupt endpoints are let through as well as bulk ones.
		switch (usb_endpoint_type(&ep->desc)) {
		case USB_ENDPOINT_XFER_CONTROL:
		case USB_ENDPOINT_XFER_ISOC:
			return -EINVAL;
		}
		uurb->number_of_packets = 0;
		if (uurb->buffer_length > MAX_USBFS_BUFFER_SIZE)
			return -EINVAL;
		break;
	case USBDEVFS_URB_TYPE_INTERRUPT:
		uurb->number_of_packets = 0;
		if (!usb_endpoint_xfer_int(&ep->desc))
			return -EINVAL;
		if (uurb->buffer_length > MAX_USBFS_BUFFER_SIZE)
			return -EINVAL;
		break;
	case USBDEVFS_URB_TYPE_ISO:
		if (uurb->number_of_packets < 1 || uurb->number_of_packets > 128)
			return -EINVAL;
		if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_ISOC)
			return -EINVAL;
		isopkt = (usbdevfs_iso_packet_desc *)kmalloc(
			sizeof(usbdevfs_iso_packet_desc) * (unsigned int)uurb->number_of_packets, GFP_KERNEL);
		if (!isopkt)
			return -ENOMEM;
		if (copy_from_user(isopkt, iso_frame_desc,
				   sizeof(usbdevfs_iso_packet_desc) * (unsigned int)uurb->number_of_packets)) {
			kfree(isopkt);
			return -EFAULT;
		}
		totlen = 0;
		for (u = 0; u < (unsigned int)uurb->number_of_packets; u++) {
			// A packet is at most 8192 bytes, so the sum cannot wrap.
			if (isopkt[u].length > 8192) {
				kfree(isopkt);
				return -EINVAL;
			}
			totlen += isopkt[u].length;
		}
		// 24 packets of 8192 bytes make exactly 196608 and pass; a 25th brings the sum to 204800
		// and is refused.
		if (totlen > 196608) {
			kfree(isopkt);
			return -EINVAL;
		}
		uurb->buffer_length = (int)totlen;
		break;
	default:
		return -EINVAL;
	}
	// For IN the kernel will write to the user's buffer, hence VERIFY_WRITE. Checking now refuses
	// a bad range before the transfer starts, rather than at reaping.
	if (uurb->buffer_length > 0 &&
	    !access_ok(is_in ? VERIFY_WRITE : VERIFY_READ, uurb->buffer, (unsigned long)uurb->buffer_length)) {
		kfree(isopkt);
		kfree(dr);
		return -EFAULT;
	}
	// number_of_packets is 0 here for all but isochronous requests.
	async *as = alloc_async((unsigned int)uurb->number_of_packets);
	if (!as) {
		kfree(isopkt);
		kfree(dr);
		return -ENOMEM;
	}
	if (uurb->buffer_length > 0) {
		as->u->transfer_buffer = kmalloc((size_t)uurb->buffer_length, GFP_KERNEL);
		if (!as->u->transfer_buffer) {
			kfree(isopkt);
			kfree(dr);
			free_async(as);
			return -ENOMEM;
		}
		// Short isochronous packets leave gaps that must read as zeros.
		if (is_in && uurb->type == USBDEVFS_URB_TYPE_ISO)
			memset(as->u->transfer_buffer, 0, (size_t)uurb->buffer_length);
	}
	urb *k = as->u;
	k->dev = dev;
	// The type goes in the pipe's top two bits, so bulk, 3, gives 0xC0000000; the IN bit stays at
	// 0x80.
	k->pipe = ((unsigned int)uurb->type << 30) | __create_pipe(dev, uurb->endpoint & 0xf) |
		  (uurb->endpoint & USB_DIR_IN);
	u = is_in ? URB_DIR_IN : 0;
	if (uurb->flags & USBDEVFS_URB_ISO_ASAP)
		u |= URB_ISO_ASAP;
	if (uurb->flags & USBDEVFS_URB_SHORT_NOT_OK)
		u |= URB_SHORT_NOT_OK;
	if (uurb->flags & USBDEVFS_URB_NO_FSBR)
		u |= URB_NO_FSBR;
	if (uurb->flags & USBDEVFS_URB_ZERO_PACKET)
		u |= URB_ZERO_PACKET;
	if (uurb->flags & USBDEVFS_URB_NO_INTERRUPT)
		u |= URB_NO_INTERRUPT;
	k->transfer_flags = u;
	k->transfer_buffer_length = (u32)uurb->buffer_length;
	// The URB now owns the setup packet, so later error paths leave it to free_async.
	k->setup_packet = (unsigned char *)dr;
	k->start_frame = uurb->start_frame;
	k->number_of_packets = uurb->number_of_packets;
	// A high-speed bulk endpoint's bInterval is commonly 0: its exponent
	// would be -1, so it starts at 0 (bulk transfers ignore the interval).
	if (uurb->type == USBDEVFS_URB_TYPE_ISO || dev->speed == USB_SPEED_HIGH)
		k->interval = 1 << min_t(int, 15, max_t(int, 0, ep->desc.bInterval - 1));
	else
		k->interval = ep->desc.bInterval;
	k->context = as;
	k->complete = async_completed;
	// Packets are laid end to end: lengths 100, 200 and 50 get offsets 0, 100 and 300. The loop
	// does not run for other types, for which isopkt is null.
	for (totlen = u = 0; u < (unsigned int)uurb->number_of_packets; u++) {
		k->iso_frame_desc[u].offset = totlen;
		k->iso_frame_desc[u].length = isopkt[u].length;
		totlen += isopkt[u].length;
	}
	kfree(isopkt);
	as->ps = ps;
	as->userurb = arg;
	as->userbuffer = is_in && uurb->buffer_length > 0 ? uurb->buffer : nullptr;
	as->signr = uurb->signr;
	as->ifnum = ifnum;
	as->pid = get_pid(task_pid(current));
	as->uid = current_uid();
	as->euid = current_euid();
	security_task_getsecid(current, &as->secid);
	if (!is_in && uurb->buffer_length > 0 &&
	    copy_from_user(k->transfer_buffer, uurb->buffer, (unsigned long)uurb->buffer_length)) {
		free_async(as);
		return -EFAULT;
	}
	snoop_urb_async(dev, as->userurb, k->pipe, k->transfer_buffer_length, 0, false);
	// Must come before the submission, since the completion can run before usb_submit_urb returns
	// and expects the record to be linked into a list.
	async_newpending(as);

	if (usb_endpoint_xfer_bulk(&ep->desc)) {
		unsigned long flags;
		// Held from setting bulk_addr until the submission is done, so an error on the same
		// endpoint either finds this URB pending and marks it, or has already set the disabled bit
		// tested below. Hence GFP_ATOMIC.
		spin_lock_irqsave(&ps->lock, flags);
		// Not fully safe against a bulk_addr of 0, which it cannot be:
		// endpoint 0 is never a bulk endpoint.
		as->bulk_addr = (u8)(usb_endpoint_num(&ep->desc) | ((ep->desc.bEndpointAddress & USB_DIR_IN) >> 3));
		if (uurb->flags & USBDEVFS_URB_BULK_CONTINUATION)
			as->bulk_status = AS_CONTINUATION;
		else
			ps->disabled_bulk_eps &= ~(1u << as->bulk_addr);
		// An earlier part of this transfer failed with no newer transfer queued, so the
		// continuation is refused without reaching the device.
		if (ps->disabled_bulk_eps & (1u << as->bulk_addr))
			ret = -EREMOTEIO;
		else
			ret = usb_submit_urb(k, GFP_ATOMIC);
		spin_unlock_irqrestore(&ps->lock, flags);
	} else {
		ret = usb_submit_urb(k, GFP_KERNEL);
	}
	// A refused URB gets no completion, so its record is unlinked and freed here.
	if (ret) {
		udev_dbg(&dev->dev, "usbfs: usb_submit_urb returned %d\n", ret);
		snoop_urb_async(dev, as->userurb, k->pipe, 0, ret, true);
		async_removepending(as);
		free_async(as);
		return ret;
	}
	return 0;
}

int proc_submiturb(dev_state *ps, void *arg)
{
	usbdevfs_urb uurb;
	if (copy_from_user(&uurb, arg, sizeof(uurb)))
		return -EFAULT;
	// The packet descriptors follow the structure in user memory and were not part of the copy, so
	// their user address is passed on.
	return proc_do_submiturb(ps, &uurb, ((usbdevfs_urb *)arg)->iso_frame_desc, arg);
}

int proc_submiturb_compat(dev_state *ps, void *arg)
{
	usbdevfs_urb32 u32b;
	if (!access_ok(VERIFY_READ, arg, sizeof(u32b)) || copy_from_user(&u32b, arg, sizeof(u32b)))
		return -EFAULT;
	usbdevfs_urb uurb = {};
	uurb.type = u32b.type;
	uurb.endpoint = u32b.endpoint;
	uurb.status = u32b.status;
	uurb.flags = u32b.flags;
	uurb.buffer = (void *)(unsigned long)u32b.buffer;
	uurb.buffer_length = u32b.buffer_length;
	uurb.actual_length = u32b.actual_length;
	uurb.start_frame = u32b.start_frame;
	uurb.number_of_packets = u32b.number_of_packets;
	uurb.error_count = u32b.error_count;
	uurb.signr = u32b.signr;
	uurb.usercontext = (void *)(unsigned long)u32b.usercontext;
	// The descriptors start after the shorter 32-bit structure, so their address must be taken
	// from that layout.
	return proc_do_submiturb(ps, &uurb, ((usbdevfs_urb32 *)arg)->iso_frame_desc, arg);
}

// arg is the user address given at submission. An URB that has already completed is no longer
// pending and gives -EINVAL, but can still be reaped.
int proc_unlinkurb(dev_state *ps, void *arg)
{
	async *as = async_getpending(ps, arg);
	if (!as)
		return -EINVAL;
	// The completion puts it on the completed list, to be reaped.
	usb_kill_urb(as->u);
	return 0;
}

// Writes the results into the program's request and buffer, then stores the request's address at
// arg. The caller keeps ownership of the record and frees it. A failure part way leaves the
// earlier writes in place.
static int processcompl(async *as, void **arg, bool compat)
{
	urb *k = as->u;
	auto *userurb = (char *)as->userurb;
	void *addr = as->userurb;
	if (as->userbuffer && k->actual_length) {
		unsigned long n = !compat && usb_pipeisoc(k->pipe) ? k->transfer_buffer_length : k->actual_length;
		if (copy_to_user(as->userbuffer, k->transfer_buffer, n))
			return -EFAULT;
	}
	int status = as->status;
	int actual = (int)k->actual_length, errors = k->error_count;
	size_t o_status = compat ? __builtin_offsetof(usbdevfs_urb32, status) : __builtin_offsetof(usbdevfs_urb, status);
	size_t o_actual = compat ? __builtin_offsetof(usbdevfs_urb32, actual_length)
				 : __builtin_offsetof(usbdevfs_urb, actual_length);
	size_t o_errors = compat ? __builtin_offsetof(usbdevfs_urb32, error_count)
				 : __builtin_offsetof(usbdevfs_urb, error_count);
	// The isochronous descriptors lie straight behind the request, whose size depends on the
	// program's ABI.
	size_t o_iso = compat ? sizeof(usbdevfs_urb32) : sizeof(usbdevfs_urb);
	if (put_user(status, (int *)(userurb + o_status)) || put_user(actual, (int *)(userurb + o_actual)) ||
	    put_user(errors, (int *)(userurb + o_errors)))
		return -EFAULT;
	if (usb_pipeisoc(k->pipe)) {
		for (int i = 0; i < k->number_of_packets; i++) {
			auto *d = (usbdevfs_iso_packet_desc *)(userurb + o_iso) + i;
			if (put_user(k->iso_frame_desc[i].actual_length, &d->actual_length) ||
			    put_user((unsigned int)k->iso_frame_desc[i].status, &d->status))
				return -EFAULT;
		}
	}
	if (compat) {
		// A 32-bit program's pointer slot is 4 bytes wide; storing a full pointer would overwrite
		// what lies next to it.
		u32 a = (u32)(unsigned long)addr;
		if (put_user(a, (u32 *)arg))
			return -EFAULT;
	} else if (put_user(addr, arg)) {
		return -EFAULT;
	}
	return 0;
}

// Sleeps with the device lock released so that completions, other
// requests and the device's removal can go on.
static async *reap_as(dev_state *ps) __requires(ps->dev->dev.mutex)
{
	DECLARE_WAITQUEUE(wait, current);
	async *as = nullptr;
	add_wait_queue(&ps->wait, &wait);
	for (;;) {
		__set_current_state(TASK_INTERRUPTIBLE);
		as = async_getcompleted(ps);
		if (as)
			break;
		// An URB whose completion raised the signal after the look
		// above is reaped, not reported as an interrupted wait.
		if (signal_pending(current)) {
			as = async_getcompleted(ps);
			break;
		}
		// A file cut off from its device waits for nothing more.
		if (list_empty(&ps->list))
			break;
		mutex_unlock(&ps->dev->dev.mutex);
		schedule();
		mutex_lock(&ps->dev->dev.mutex);
	}
	remove_wait_queue(&ps->wait, &wait);
	set_current_state(TASK_RUNNING);
	return as;
}

int proc_reapurb(dev_state *ps, void *arg, bool compat) __requires(ps->dev->dev.mutex)
{
	async *as = reap_as(ps);
	if (as) {
		int retval = processcompl(as, (void **)arg, compat);
		// Freed even if copying out failed, so such a result is lost and cannot be reaped again.
		free_async(as);
		return retval;
	}
	// reap_as came back empty: either the file was cut off from its device or a signal broke the
	// wait. Completed URBs are handed out before either is reported.
	if (list_empty(&ps->list))
		return -ENODEV;
	return -EINTR;
}

// Returns -EAGAIN when nothing has completed, whether or not URBs are still pending.
int proc_reapurbnonblock(dev_state *ps, void *arg, bool compat)
{
	async *as = async_getcompleted(ps);
	if (!as)
		return -EAGAIN;
	int retval = processcompl(as, (void **)arg, compat);
	free_async(as);
	return retval;
}

// Reports the file as writable when a completed URB is waiting to be reaped, and as failed and
// hung up once the device is gone. Both can be set together, as completed URBs stay reapable after
// removal.
unsigned int usbdev_poll(file *filp, poll_table_struct *wait)
{
	auto *ps = (dev_state *)filp->private_data;
	unsigned int mask = 0;
	poll_wait(filp, &ps->wait, wait);
	if ((file_mode_hint(filp) & FMODE_WRITE) && !list_empty(&ps->async_completed))
		mask |= POLLOUT | POLLWRNORM;
	if (list_empty(&ps->list) || usb_state_hint(ps->dev) == USB_STATE_NOTATTACHED)
		mask |= POLLERR | POLLHUP;
	return mask;
}
