// The monitor's binary interface: a character device per bus whose reader
// keeps a ring of fixed-layout event records with the whole data (up to a
// fifth of the ring), read by read(), by ioctls, or mapped.
#include "drivers/usb/core/usb.h"
#include "drivers/usb/mon/usb_mon.h"
#include "vorix/cdev.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/usbmon_abi.h"

// A chunk is one page, and the ring is a vector of separately allocated pages. The rounding in
// CHUNK_ALIGN relies on the size being a power of two: with 4096-byte pages, 5000 becomes 8192.
#define CHUNK_SIZE PAGE_SIZE
#define CHUNK_ALIGN(x) (((x) + CHUNK_SIZE - 1) & ~(CHUNK_SIZE - 1))
#define BUFF_DFL CHUNK_ALIGN(MON_RING_DEFAULT)
#define BUFF_MIN CHUNK_ALIGN(MON_RING_MIN)
#define BUFF_MAX CHUNK_ALIGN(MON_RING_MAX)
// Every record starts on a multiple of this. Because a page and the ring size are multiples of it
// too, a 64-byte header fits within one page and can be filled in through a plain pointer.
#define PKT_ALIGN 64
#define PKT_SIZE 64
// The older calls hand out only this many header bytes, though each record takes PKT_SIZE in the
// ring. Data therefore starts at PKT_SIZE in the ring but right after PKT_SZ_API0 bytes in what
// read() returns.
#define PKT_SZ_API0 MON_BIN_HDR_SHORT
#define PKT_SZ_API1 64
#define ISODESC_MAX 128
#define MON_BIN_MAX_MINOR 128
#define RING_BIN_MAX_DATA 0x10000000

// One page of the ring in two forms: pg is what the fault handler hands out, ptr is what the
// kernel copies through.
struct mon_pgmap {
	page *pg;
	unsigned char *ptr;
};

// The producer (b_lock) fills from b_in, the fetch side (fetch_lock) empties
// from b_out; what lies between is each side's own. A resize changes the
// ring under both locks.
struct mon_bin_reader {
	// Taken with interrupts disabled throughout, since events can be recorded from interrupt
	// context.
	spinlock_t b_lock;
	unsigned int b_size __guarded_by(b_lock);	/* and fetch_lock */
	// Bytes in use, alignment padding and filler included. It is what tells a full ring from an
	// empty one, as b_in equals b_out in both cases.
	unsigned int b_count __guarded_by(b_lock);
	unsigned int b_in __guarded_by(b_lock);
	unsigned int b_out __guarded_by(fetch_lock);	/* moved with b_lock held too */
	// How much of the oldest event read() has already delivered, counting the header as
	// PKT_SZ_API0 bytes. Whatever removes that event has to reset it to 0, or the next read would
	// start in the middle of a new record.
	unsigned int b_read __guarded_by(fetch_lock);
	mon_pgmap *b_vec __guarded_by(b_lock);	/* and fetch_lock */
	wait_queue_head_t b_wait;
	struct mutex fetch_lock;
	// Number of live mappings, not a flag. While it is non-zero, mon_bin_event places its records
	// in one piece.
	int mmap_active __guarded_by(b_lock);
	mon_reader reader;
	// Events dropped for lack of room since the last MON_IOCG_STATS or resize.
	unsigned int lost __guarded_by(b_lock);
};

// The ring as the fetch side sees it: a resize changes it under both locks,
// so fetch_lock alone keeps it still.
static unsigned int mon_fetch_size(const mon_bin_reader *rp) __requires(rp->fetch_lock) __no_lock_analysis
{
	return rp->b_size;
}
static mon_pgmap *mon_fetch_vec(const mon_bin_reader *rp) __requires(rp->fetch_lock) __no_lock_analysis
{
	return rp->b_vec;
}
// The oldest event under b_lock alone: the fetch side moves b_out with both
// locks held.
static unsigned int mon_out_locked(const mon_bin_reader *rp) __requires(rp->b_lock) __no_lock_analysis
{
	return rp->b_out;
}
// The size for an ask that holds neither lock: a stale one is what the ask
// racing a resize could get anyway.
static unsigned int mon_size_seen(const mon_bin_reader *rp) __no_lock_analysis { return READ_ONCE(rp->b_size); }

static class_ *mon_bin_class;
static dev_t mon_bin_dev0;
static cdev mon_bin_cdev;

// Header and payload are rounded up together: 100 captured bytes give 64 + 100 = 164, which takes
// 192 in the ring. Walkers step by this value, so it has to match what the allocators reserve.
static unsigned int size_of_event(unsigned int len_cap) { return (PKT_SIZE + len_cap + PKT_ALIGN - 1) & ~(PKT_ALIGN - 1u); }

// Splits a ring offset into page and position: with 4096-byte pages, offset 4160 is byte 64 of
// page 1. The result is good only for the header, because the following bytes may lie in an
// unrelated page.
static mon_bin_hdr *mon_bin_hdr_at(const mon_pgmap *vec, unsigned int offset)
{
	return (mon_bin_hdr *)(vec[offset / CHUNK_SIZE].ptr + offset % CHUNK_SIZE);
}

// Copies into the ring from off, wrapping; the new offset.
static unsigned int mon_copy_to_buff(const mon_bin_reader *rp, unsigned int off, const unsigned char *from,
				     unsigned int length) __requires(rp->b_lock)
{
	// Each step stops at the end of a page, since neighbouring pages of the vector need not be
	// adjacent in kernel memory. The caller must have reserved the space; nothing here checks for
	// room.
	while (length) {
		unsigned int step_len = min_t(unsigned int, length, (unsigned int)(CHUNK_SIZE - off % CHUNK_SIZE));
		memcpy(rp->b_vec[off / CHUNK_SIZE].ptr + off % CHUNK_SIZE, from, step_len);
		if ((off += step_len) >= rp->b_size)
			off = 0;
		from += step_len;
		length -= step_len;
	}
	return off;
}

// The counterpart of mon_copy_to_buff towards user space. It runs without b_lock because
// copy_to_user may sleep; fetch_lock keeps the ring and the oldest event in place meanwhile.
// Callers turn its -EINVAL into -EFAULT.
static int copy_from_buf(const mon_bin_reader *rp, unsigned int off, char *to, int length) __requires(rp->fetch_lock)
{
	const mon_pgmap *vec = mon_fetch_vec(rp);
	unsigned int size = mon_fetch_size(rp);
	while (length > 0) {
		unsigned int step_len = min_t(unsigned int, (unsigned int)length, (unsigned int)(CHUNK_SIZE - off % CHUNK_SIZE));
		if (copy_to_user(to, vec[off / CHUNK_SIZE].ptr + off % CHUNK_SIZE, step_len))
			return -EINVAL;
		if ((off += step_len) >= size)
			off = 0;
		to += step_len;
		length -= (int)step_len;
	}
	return 0;
}

// Room for size bytes at b_in, wrapping: the offset, or ~0 when full.
static unsigned int mon_buff_area_alloc(mon_bin_reader *rp, unsigned int size) __requires(rp->b_lock)
{
	size = (size + PKT_ALIGN - 1) & ~(PKT_ALIGN - 1u);
	// A record that does not fit is refused whole, and events already queued are not overwritten
	// to make room.
	if (rp->b_count + size > rp->b_size)
		return ~0u;
	unsigned int offset = rp->b_in;
	rp->b_count += size;
	if ((rp->b_in += size) >= rp->b_size)
		rp->b_in -= rp->b_size;
	return offset;
}

// A mapped ring keeps every event in one piece: the tail before the end is
// filled with a '@' record when the event would straddle it.
static unsigned int mon_buff_area_alloc_contiguous(mon_bin_reader *rp, unsigned int size) __requires(rp->b_lock)
{
	size = (size + PKT_ALIGN - 1) & ~(PKT_ALIGN - 1u);
	if (rp->b_count + size > rp->b_size)
		return ~0u;
	unsigned int offset;
	// With b_size 8192, b_in 8000 and size 256, the record would end at 8256. So 192 bytes become
	// filler, the record goes to offset 0, b_in becomes 256 and b_count grows by 448.
	if (rp->b_in + size > rp->b_size) {
		unsigned int fill_size = rp->b_size - rp->b_in;
		// The filler uses up ring space as well, so the room is checked again with it included,
		// before anything is written.
		if (rp->b_count + size + fill_size > rp->b_size)
			return ~0u;
		mon_bin_hdr *ph = mon_bin_hdr_at(rp->b_vec, rp->b_in);
		memset(ph, 0, PKT_SIZE);
		ph->type = '@';
		// Chosen so that size_of_event(len_cap) gives back fill_size, which lets a walker step
		// over the filler like any other record: 192 bytes of filler give a len_cap of 128. All
		// offsets are multiples of 64, so the filler has room for its header.
		ph->len_cap = fill_size - PKT_SIZE;
		rp->b_count += size + fill_size;
		rp->b_in = size;
		offset = 0;
	} else {
		offset = rp->b_in;
		rp->b_count += size;
		if ((rp->b_in += size) >= rp->b_size)
			rp->b_in -= rp->b_size;
	}
	return offset;
}

// Gives back what an event did not use after all.
static void mon_buff_area_shrink(mon_bin_reader *rp, unsigned int size) __requires(rp->b_lock)
{
	size = (size + PKT_ALIGN - 1) & ~(PKT_ALIGN - 1u);
	rp->b_count -= size;
	// b_in may have wrapped when the space was reserved, so it is lifted by a ring length before
	// the unsigned subtraction.
	if (rp->b_in < size)
		rp->b_in += rp->b_size;
	rp->b_in -= size;
}

// Drops the oldest record by moving b_out past it. Both locks are needed: b_count belongs to the
// producer side, and code that holds either lock relies on b_out standing still.
static void mon_buff_area_free(mon_bin_reader *rp, unsigned int size) __requires(rp->b_lock, rp->fetch_lock)
{
	size = (size + PKT_ALIGN - 1) & ~(PKT_ALIGN - 1u);
	rp->b_count -= size;
	if ((rp->b_out += size) >= rp->b_size)
		rp->b_out -= rp->b_size;
}

// Indexed by the endpoint descriptor's transfer type (control, isochronous, bulk, interrupt as 0
// to 3), so the order of the entries matters.
static const unsigned char xfer_to_pipe[4] = {PIPE_CONTROL, PIPE_ISOCHRONOUS, PIPE_BULK, PIPE_INTERRUPT};

// Builds one submit ('S') or completion ('C') record under a single hold of b_lock: work out the
// sizes, reserve, fill in the header, then append isochronous descriptors and data. Since b_count
// is raised and the record completed within the same hold, the fetch side doesn't see a
// half-written one.
static void mon_bin_event(mon_bin_reader *rp, urb *u, char ev_type, int status)
{
	const usb_endpoint_descriptor *epd = &u->ep->desc;
	timeval ts;
	do_gettimeofday(&ts);
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	unsigned int ndesc = 0;
	if (usb_endpoint_type(epd) == USB_ENDPOINT_XFER_ISOC && u->number_of_packets > 0)
		ndesc = min_t(unsigned int, (unsigned int)u->number_of_packets, ISODESC_MAX);
	unsigned int lendesc = ndesc * sizeof(mon_bin_isodesc);
	unsigned int urb_length = ev_type == 'S' ? u->transfer_buffer_length : u->actual_length;
	// The data is cut to a fifth of the ring so that one large transfer can't fill it; len_urb
	// still reports the uncut length. A 307200-byte ring keeps at most 61440 data bytes per event.
	unsigned int length = min_t(unsigned int, urb_length, rp->b_size / 5);
	bool dir_in = (u->transfer_flags & URB_DIR_IN) != 0;
	char data_flag = 0;
	// Data is captured only when it is meaningful: an IN buffer has nothing in it at submission,
	// and an OUT buffer was already recorded then. The '<' or '>' flag tells the reader why there
	// is none; a flag of 0 means data follows.
	if (dir_in && ev_type == 'S') {
		length = 0;
		data_flag = '<';
	} else if (!dir_in && ev_type == 'C') {
		length = 0;
		data_flag = '>';
	}
	unsigned int offset;
	if (rp->mmap_active)
		offset = mon_buff_area_alloc_contiguous(rp, length + PKT_SIZE + lendesc);
	else
		offset = mon_buff_area_alloc(rp, length + PKT_SIZE + lendesc);
	// ~0u can't be a real offset, as those are multiples of 64 below b_size.
	if (offset == ~0u) {
		rp->lost++;
		spin_unlock_irqrestore(&rp->b_lock, flags);
		return;
	}
	mon_bin_hdr *ep = mon_bin_hdr_at(rp->b_vec, offset);
	// From here offset points at the payload, which may start at 0 again when the header took the
	// last 64 bytes of the ring.
	if ((offset += PKT_SIZE) >= rp->b_size)
		offset = 0;
	memset(ep, 0, PKT_SIZE);
	ep->type = (u8)ev_type;
	ep->xfer_type = xfer_to_pipe[usb_endpoint_type(epd)];
	ep->epnum = (u8)(dir_in ? USB_DIR_IN : 0);
	ep->epnum |= (u8)usb_endpoint_num(epd);
	ep->devnum = (u8)u->dev->devnum;
	ep->busnum = (u16)u->dev->bus->busnum;
	ep->id = (unsigned long)u;
	ep->ts_sec = ts.tv_sec;
	ep->ts_usec = (s32)ts.tv_usec;
	ep->status = status;
	ep->len_urb = urb_length;
	// Counts the descriptors as well as the data, since both follow the header and the record's
	// ring size is worked out from it.
	ep->len_cap = length + lendesc;
	ep->xfer_flags = u->transfer_flags;
	if (usb_endpoint_xfer_int(epd)) {
		ep->interval = u->interval;
	} else if (usb_endpoint_type(epd) == USB_ENDPOINT_XFER_ISOC) {
		ep->interval = u->interval;
		ep->start_frame = u->start_frame;
		ep->s.iso.error_count = u->error_count;
		// The URB's own packet count, which may be above the ISODESC_MAX descriptors recorded;
		// ndesc below holds the number that really follow.
		ep->s.iso.numdesc = u->number_of_packets;
	}
	if (usb_endpoint_type(epd) == USB_ENDPOINT_XFER_CONTROL && ev_type == 'S') {
		if (u->setup_packet)
			memcpy(ep->s.setup, u->setup_packet, sizeof(ep->s.setup));
		else
			ep->flag_setup = 'Z';
	} else {
		ep->flag_setup = '-';
	}
	// Descriptors go in ahead of the data, and offset is carried on from each copy so that the
	// data lands right behind the last one.
	if (ndesc != 0) {
		ep->ndesc = ndesc;
		for (unsigned int i = 0; i < ndesc; i++) {
			mon_bin_isodesc d = {};
			d.iso_status = u->iso_frame_desc[i].status;
			d.iso_off = u->iso_frame_desc[i].offset;
			d.iso_len = ev_type == 'S' ? u->iso_frame_desc[i].length : u->iso_frame_desc[i].actual_length;
			offset = mon_copy_to_buff(rp, offset, (const unsigned char *)&d, sizeof(d));
		}
	}
	if (length != 0) {
		if (!u->transfer_buffer) {
			data_flag = 'Z';
			ep->len_cap -= length;
			// Each total is rounded before subtracting, since padding depends on the whole record.
			// With 100 data bytes and no descriptors, old is 192 and now is 64, so 128 bytes go
			// back. This works only because the record is still the newest one and b_lock has been
			// held since it was reserved.
			unsigned int old = size_of_event(length + lendesc), now = size_of_event(lendesc);
			mon_buff_area_shrink(rp, old - now);
		} else {
			(void)mon_copy_to_buff(rp, offset, (const unsigned char *)u->transfer_buffer, length);
		}
	}
	ep->flag_data = data_flag;
	spin_unlock_irqrestore(&rp->b_lock, flags);
	wake_up(&rp->b_wait);
}

static void mon_bin_submit(void *data, urb *u) { mon_bin_event((mon_bin_reader *)data, u, 'S', -EINPROGRESS); }
static void mon_bin_complete(void *data, urb *u, int status) { mon_bin_event((mon_bin_reader *)data, u, 'C', status); }

// Records a failed submission as a bare header. The plain allocator will do even for a mapped
// ring, because a 64-byte record on a 64-byte boundary can't straddle the end.
static void mon_bin_error(void *data, urb *u, int error)
{
	auto *rp = (mon_bin_reader *)data;
	const usb_endpoint_descriptor *epd = &u->ep->desc;
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	unsigned int offset = mon_buff_area_alloc(rp, PKT_SIZE);
	if (offset == ~0u) {
		// Error events are not counted as lost.
		spin_unlock_irqrestore(&rp->b_lock, flags);
		return;
	}
	mon_bin_hdr *ep = mon_bin_hdr_at(rp->b_vec, offset);
	memset(ep, 0, PKT_SIZE);
	ep->type = 'E';
	ep->xfer_type = xfer_to_pipe[usb_endpoint_type(epd)];
	ep->epnum = (u8)((u->transfer_flags & URB_DIR_IN) ? USB_DIR_IN : 0);
	ep->epnum |= (u8)usb_endpoint_num(epd);
	ep->devnum = (u8)u->dev->devnum;
	ep->busnum = (u16)u->dev->bus->busnum;
	ep->id = (unsigned long)u;
	ep->status = error;
	ep->flag_setup = '-';
	ep->flag_data = 'E';
	spin_unlock_irqrestore(&rp->b_lock, flags);
	wake_up(&rp->b_wait);
}

// All or nothing: when a page can't be had, those already taken are freed again, so the caller has
// only the vector itself to release. Zeroed pages keep old kernel memory from showing through a
// mapping.
static int mon_alloc_buff(mon_pgmap *map, int npages)
{
	for (int n = 0; n < npages; n++) {
		unsigned long vaddr = get_zeroed_page(GFP_KERNEL);
		if (!vaddr) {
			while (n-- != 0)
				free_page((unsigned long)map[n].ptr);
			return -ENOMEM;
		}
		map[n].ptr = (unsigned char *)vaddr;
		map[n].pg = virt_to_page((void *)vaddr);
	}
	return 0;
}

static void mon_free_buff(mon_pgmap *map, int npages)
{
	for (int n = 0; n < npages; n++)
		free_page((unsigned long)map[n].ptr);
}

// A new reader's ring, before the reader goes on the bus: no one else
// reaches it yet.
static void mon_bin_set_up_ring(mon_bin_reader *rp, mon_pgmap *vec, unsigned int size) __no_lock_analysis
{
	rp->b_vec = vec;
	rp->b_size = size;
}

// The ring at release: the reader is off the bus and its file and mappings
// are gone, so no one else reaches it.
static void mon_bin_free_ring(mon_bin_reader *rp) __no_lock_analysis
{
	mon_free_buff(rp->b_vec, (int)(rp->b_size / CHUNK_SIZE));
	kfree(rp->b_vec);
}

static int mon_bin_open(inode *ino, file *filp)
{
	lock_kernel();
	mutex_lock(&mon_lock);
	int rc;
	mon_bus *mbus = mon_bus_lookup(iminor(ino));
	mon_bin_reader *rp = nullptr;
	mon_pgmap *vec = nullptr;
	if (!mbus) {
		rc = -ENODEV;
		goto err_nodev;
	}
	// Bus 0 is exempt from this check because it may have no usb_bus behind it; any other
	// monitored bus must have one.
	if (mbus != &mon_bus0 && !mbus->usb_bus) {
		printk(KERN_ERR "usbmon: consistency error on open\n");
		rc = -ENODEV;
		goto err_nodev;
	}
	// Zeroing is relied on: the ring offsets, b_count, b_read, lost and mmap_active all start at 0
	// without being set here.
	rp = (mon_bin_reader *)kzalloc(sizeof(mon_bin_reader), GFP_KERNEL);
	if (!rp) {
		rc = -ENOMEM;
		goto err_alloc;
	}
	spin_lock_init(&rp->b_lock);
	init_waitqueue_head(&rp->b_wait);
	mutex_init(&rp->fetch_lock);
	vec = (mon_pgmap *)kzalloc(sizeof(mon_pgmap) * (BUFF_DFL / CHUNK_SIZE), GFP_KERNEL);
	if (!vec) {
		rc = -ENOMEM;
		goto err_allocvec;
	}
	if ((rc = mon_alloc_buff(vec, (int)(BUFF_DFL / CHUNK_SIZE))) < 0)
		goto err_allocbuff;
	mon_bin_set_up_ring(rp, vec, BUFF_DFL);
	rp->reader.bus = mbus;
	rp->reader.data = rp;
	rp->reader.on_submit = mon_bin_submit;
	rp->reader.on_error = mon_bin_error;
	rp->reader.on_complete = mon_bin_complete;
	// The ring, locks and callbacks must be complete before this call, as events can arrive as
	// soon as the reader is on the bus.
	mon_reader_add(mbus, &rp->reader);
	filp->private_data = rp;
	mutex_unlock(&mon_lock);
	unlock_kernel();
	return 0;
// The labels undo the steps in reverse order, and a failure jumps to the label for what had been
// acquired by then.
err_allocbuff:
	kfree(vec);
err_allocvec:
	kfree(rp);
err_alloc:
err_nodev:
	mutex_unlock(&mon_lock);
	unlock_kernel();
	return rc;
}

// Waits for an event under fetch_lock; 0, -EAGAIN or -EINTR.
static int mon_bin_wait_event(file *filp, mon_bin_reader *rp)
{
	DECLARE_WAITQUEUE(waita, current);
	unsigned long flags;
	add_wait_queue(&rp->b_wait, &waita);
	// The task state is set before b_count is tested. An event that arrives between the test and
	// schedule() then makes the task runnable again, and the wake-up isn't lost.
	set_current_state(TASK_INTERRUPTIBLE);
	spin_lock_irqsave(&rp->b_lock, flags);
	while (rp->b_count == 0) {
		spin_unlock_irqrestore(&rp->b_lock, flags);
		if (file_flags_hint(filp) & O_NONBLOCK) {
			set_current_state(TASK_RUNNING);
			remove_wait_queue(&rp->b_wait, &waita);
			return -EWOULDBLOCK;
		}
		// b_lock has been released by now, so the producer can add the event being waited for.
		// fetch_lock stays held, which keeps other fetchers of this file out until the wait ends.
		schedule();
		if (signal_pending(current)) {
			remove_wait_queue(&rp->b_wait, &waita);
			return -EINTR;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock_irqsave(&rp->b_lock, flags);
	}
	spin_unlock_irqrestore(&rp->b_lock, flags);
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&rp->b_wait, &waita);
	return 0;
}

// Delivers one whole event and removes it. Data beyond nbytes is dropped with it, while the copied
// header still shows the full len_cap. On a fault the event stays queued, because it is freed only
// after both copies have succeeded.
static int mon_bin_get_event(file *filp, mon_bin_reader *rp, mon_bin_hdr *hdr, unsigned int hdrbytes, void *data,
			     unsigned int nbytes)
{
	mutex_lock(&rp->fetch_lock);
	int rc = mon_bin_wait_event(filp, rp);
	if (rc < 0) {
		mutex_unlock(&rp->fetch_lock);
		return rc;
	}
	mon_bin_hdr *ep = mon_bin_hdr_at(mon_fetch_vec(rp), rp->b_out);
	if (copy_to_user(hdr, ep, hdrbytes)) {
		mutex_unlock(&rp->fetch_lock);
		return -EFAULT;
	}
	unsigned int step_len = min_t(unsigned int, ep->len_cap, nbytes);
	unsigned int offset = rp->b_out + PKT_SIZE;
	// One subtraction is enough, as b_out is below the ring size and PKT_SIZE is far smaller than
	// the ring.
	if (offset >= mon_fetch_size(rp))
		offset -= mon_fetch_size(rp);
	if (copy_from_buf(rp, offset, (char *)data, (int)step_len)) {
		mutex_unlock(&rp->fetch_lock);
		return -EFAULT;
	}
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	mon_buff_area_free(rp, PKT_SIZE + ep->len_cap);
	// A read() may have stopped partway through the event just removed; its progress must not
	// carry over to the next one.
	rp->b_read = 0;
	spin_unlock_irqrestore(&rp->b_lock, flags);
	mutex_unlock(&rp->fetch_lock);
	return 0;
}

// Presents an event as a byte stream, the short header followed by the data, which may be taken
// over several calls. b_read remembers the position, and one call does not go past the end of the
// current event.
static ssize_t mon_bin_read(file *filp, char *buf, size_t nbytes, loff_t *)
{
	auto *rp = (mon_bin_reader *)filp->private_data;
	mutex_lock(&rp->fetch_lock);
	int rc = mon_bin_wait_event(filp, rp);
	if (rc < 0) {
		mutex_unlock(&rp->fetch_lock);
		return rc;
	}
	mon_bin_hdr *ep = mon_bin_hdr_at(mon_fetch_vec(rp), rp->b_out);
	size_t done = 0;
	// A read that faults gives nothing: the header bytes it had copied
	// are owed to the next one.
	unsigned int read_before = rp->b_read;
	if (rp->b_read < PKT_SZ_API0) {
		size_t step_len = min_t(size_t, nbytes, PKT_SZ_API0 - rp->b_read);
		if (copy_to_user(buf, (char *)ep + rp->b_read, step_len)) {
			mutex_unlock(&rp->fetch_lock);
			return -EFAULT;
		}
		nbytes -= step_len;
		buf += step_len;
		rp->b_read += (unsigned int)step_len;
		done += step_len;
	}
	// Reached in the same call once the header is complete, so a large enough buffer gets header
	// and data together. With b_read at PKT_SZ_API0 + 10, copying resumes at data byte 10.
	if (rp->b_read >= PKT_SZ_API0) {
		unsigned int in_data = rp->b_read - PKT_SZ_API0;
		size_t step_len = min_t(size_t, nbytes, ep->len_cap - in_data);
		unsigned int offset = rp->b_out + PKT_SIZE + in_data;
		if (offset >= mon_fetch_size(rp))
			offset -= mon_fetch_size(rp);
		if (copy_from_buf(rp, offset, buf, (int)step_len)) {
			rp->b_read = read_before;
			mutex_unlock(&rp->fetch_lock);
			return -EFAULT;
		}
		rp->b_read += (unsigned int)step_len;
		done += step_len;
	}
	// The event leaves the ring only when its last byte has been delivered. One with a len_cap of
	// 0 is finished as soon as its header is.
	if (rp->b_read >= PKT_SZ_API0 + ep->len_cap) {
		unsigned long flags;
		spin_lock_irqsave(&rp->b_lock, flags);
		mon_buff_area_free(rp, PKT_SIZE + ep->len_cap);
		spin_unlock_irqrestore(&rp->b_lock, flags);
		rp->b_read = 0;
	}
	mutex_unlock(&rp->fetch_lock);
	return (ssize_t)done;
}

// Removes up to nevents; the number removed.
static int mon_bin_flush(mon_bin_reader *rp, unsigned int nevents) __requires(rp->fetch_lock)
{
	unsigned long flags;
	unsigned int i;
	spin_lock_irqsave(&rp->b_lock, flags);
	for (i = 0; i < nevents; ++i) {
		if (rp->b_count == 0)
			break;
		mon_bin_hdr *ep = mon_bin_hdr_at(rp->b_vec, rp->b_out);
		mon_buff_area_free(rp, PKT_SIZE + ep->len_cap);
	}
	spin_unlock_irqrestore(&rp->b_lock, flags);
	// Any half-read event was the oldest one, so flushing has discarded the rest of it.
	rp->b_read = 0;
	return (int)i;
}

// Writes the ring offsets of up to max queued events to user memory without removing them, so that
// a mapped reader can look at them in place. They stay queued until a later flush frees them.
static int mon_bin_fetch(file *filp, mon_bin_reader *rp, u32 *vec, unsigned int max)
{
	mutex_lock(&rp->fetch_lock);
	int rc = mon_bin_wait_event(filp, rp);
	if (rc < 0) {
		mutex_unlock(&rp->fetch_lock);
		return rc;
	}
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	// Only this snapshot needs b_lock. The producer raises b_count and finishes the record under
	// one hold of it, so the first avail bytes from b_out are complete records and can be walked
	// under fetch_lock alone.
	unsigned int avail = rp->b_count;
	spin_unlock_irqrestore(&rp->b_lock, flags);
	unsigned int cur_out = rp->b_out, nevents = 0, bytes = 0;
	while (bytes < avail) {
		if (nevents >= max)
			break;
		mon_bin_hdr *ep = mon_bin_hdr_at(mon_fetch_vec(rp), cur_out);
		// The value handed out is a byte offset into the ring, which is also the offset into a
		// mapping of it.
		if (put_user(cur_out, &vec[nevents])) {
			mutex_unlock(&rp->fetch_lock);
			return -EFAULT;
		}
		nevents++;
		unsigned int size = size_of_event(ep->len_cap);
		if ((cur_out += size) >= mon_fetch_size(rp))
			cur_out -= mon_fetch_size(rp);
		bytes += size;
	}
	mutex_unlock(&rp->fetch_lock);
	return (int)nevents;
}

// Counts events by walking their headers, as the ring tracks only bytes. Filler records of a
// mapped ring are included in the number.
static int mon_bin_queued(mon_bin_reader *rp)
{
	mutex_lock(&rp->fetch_lock);
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	unsigned int avail = rp->b_count;
	spin_unlock_irqrestore(&rp->b_lock, flags);
	unsigned int cur_out = rp->b_out, nevents = 0, bytes = 0;
	while (bytes < avail) {
		mon_bin_hdr *ep = mon_bin_hdr_at(mon_fetch_vec(rp), cur_out);
		nevents++;
		unsigned int size = size_of_event(ep->len_cap);
		if ((cur_out += size) >= mon_fetch_size(rp))
			cur_out -= mon_fetch_size(rp);
		bytes += size;
	}
	mutex_unlock(&rp->fetch_lock);
	return (int)nevents;
}

static int mon_bin_resize(mon_bin_reader *rp, unsigned long arg)
{
	// The raw value is checked before it is rounded. Since BUFF_MAX is itself a multiple of the
	// chunk size, rounding can't push an accepted value above it.
	if (arg < BUFF_MIN || arg > BUFF_MAX)
		return -EINVAL;
	unsigned int size = (unsigned int)CHUNK_ALIGN(arg);
	// The new ring is allocated before any lock is taken, because GFP_KERNEL may sleep and that
	// isn't allowed under b_lock. A failed allocation also leaves the old ring untouched.
	auto *vec = (mon_pgmap *)kzalloc(sizeof(mon_pgmap) * (size / CHUNK_SIZE), GFP_KERNEL);
	if (!vec)
		return -ENOMEM;
	if (mon_alloc_buff(vec, (int)(size / CHUNK_SIZE)) < 0) {
		kfree(vec);
		return -ENOMEM;
	}
	mutex_lock(&rp->fetch_lock);
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	// Faults on a mapping read the vector under b_lock too.
	mon_pgmap *old = rp->b_vec;
	unsigned int old_size = rp->b_size;
	rp->b_vec = vec;
	rp->b_size = size;
	// Queued events are not carried over: the new ring starts empty, with its loss count cleared
	// too.
	rp->b_read = rp->b_in = rp->b_out = rp->b_count = 0;
	rp->lost = 0;
	spin_unlock_irqrestore(&rp->b_lock, flags);
	mutex_unlock(&rp->fetch_lock);
	// The old pages are freed after the swap, when both locks have been held and code that takes
	// either one finds the new vector.
	mon_free_buff(old, (int)(old_size / CHUNK_SIZE));
	kfree(old);
	return 0;
}

static long mon_bin_do_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	auto *rp = (mon_bin_reader *)filp->private_data;
	switch (cmd) {
	case MON_IOCQ_URB_LEN: {
		unsigned long flags;
		spin_lock_irqsave(&rp->b_lock, flags);
		// Reports the captured length of the oldest event, or 0 when there is none, so 0 may also
		// mean an event without data.
		int ret = rp->b_count ? (int)mon_bin_hdr_at(rp->b_vec, mon_out_locked(rp))->len_cap : 0;
		spin_unlock_irqrestore(&rp->b_lock, flags);
		return ret;
	}
	case MON_IOCQ_RING_SIZE:
		return mon_size_seen(rp);
	case MON_IOCT_RING_SIZE:
		return mon_bin_resize(rp, arg);
	case MON_IOCH_MFLUSH: {
		mutex_lock(&rp->fetch_lock);
		int ret = mon_bin_flush(rp, (unsigned int)arg);
		mutex_unlock(&rp->fetch_lock);
		return ret;
	}
	case MON_IOCX_GET:
	case MON_IOCX_GETX: {
		mon_bin_get getb;
		if (copy_from_user(&getb, (void *)arg, sizeof(getb)))
			return -EFAULT;
		// Checked ahead of the cast to unsigned int below, so that an oversized length is refused
		// and not silently cut down.
		if (getb.alloc > RING_BIN_MAX_DATA)
			return -EINVAL;
		return mon_bin_get_event(filp, rp, getb.hdr, cmd == MON_IOCX_GET ? PKT_SZ_API0 : PKT_SZ_API1, getb.data,
					 (unsigned int)getb.alloc);
	}
	case MON_IOCX_GET32:
	case MON_IOCX_GETX32: {
		mon_bin_get32 getb;
		if (copy_from_user(&getb, (void *)arg, sizeof(getb)))
			return -EFAULT;
		return mon_bin_get_event(filp, rp, (mon_bin_hdr *)(unsigned long)getb.hdr32,
					 cmd == MON_IOCX_GET32 ? PKT_SZ_API0 : PKT_SZ_API1,
					 (void *)(unsigned long)getb.data32, getb.alloc32);
	}
	case MON_IOCX_MFETCH:
	case MON_IOCX_MFETCH32: {
		mon_bin_mfetch mfetch;
		if (cmd == MON_IOCX_MFETCH) {
			if (copy_from_user(&mfetch, (void *)arg, sizeof(mfetch)))
				return -EFAULT;
		} else {
			mon_bin_mfetch32 m32;
			if (copy_from_user(&m32, (void *)arg, sizeof(m32)))
				return -EFAULT;
			mfetch.offvec = (u32 *)(unsigned long)m32.offvec32;
			mfetch.nfetch = m32.nfetch32;
			mfetch.nflush = m32.nflush32;
		}
		// Flushing comes first, so one call can release the events handled since the last fetch
		// and then wait for new ones. The number really removed goes back through nflush, and may
		// be less than was asked for.
		if (mfetch.nflush) {
			mutex_lock(&rp->fetch_lock);
			int ret = mon_bin_flush(rp, mfetch.nflush);
			mutex_unlock(&rp->fetch_lock);
			u32 *dst = cmd == MON_IOCX_MFETCH ? &((mon_bin_mfetch *)arg)->nflush : &((mon_bin_mfetch32 *)arg)->nflush32;
			if (put_user((u32)ret, dst))
				return -EFAULT;
		}
		int ret = mon_bin_fetch(filp, rp, mfetch.offvec, mfetch.nfetch);
		if (ret < 0)
			return ret;
		// On return nfetch holds the number of offsets written, in place of the capacity passed
		// in.
		u32 *dst = cmd == MON_IOCX_MFETCH ? &((mon_bin_mfetch *)arg)->nfetch : &((mon_bin_mfetch32 *)arg)->nfetch32;
		if (put_user((u32)ret, dst))
			return -EFAULT;
		return 0;
	}
	case MON_IOCG_STATS: {
		unsigned long flags;
		spin_lock_irqsave(&rp->b_lock, flags);
		u32 ndropped = rp->lost;
		// Cleared under the same hold that read it, so a drop is counted either in this report or
		// in the next, not in both.
		rp->lost = 0;
		spin_unlock_irqrestore(&rp->b_lock, flags);
		u32 nevents = (u32)mon_bin_queued(rp);
		auto *sp = (mon_bin_stats *)arg;
		if (put_user(ndropped, &sp->dropped) || put_user(nevents, &sp->queued))
			return -EFAULT;
		return 0;
	}
	}
	return -ENOTTY;
}

static unsigned int mon_bin_poll(file *filp, poll_table_struct *wait)
{
	auto *rp = (mon_bin_reader *)filp->private_data;
	unsigned int mask = 0;
	// poll_wait is called before b_count is tested, so an event that arrives after the test still
	// wakes the poller.
	if (file_mode_hint(filp) & FMODE_READ)
		poll_wait(filp, &rp->b_wait, wait);
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	if (rp->b_count != 0)
		mask |= POLLIN | POLLRDNORM;
	spin_unlock_irqrestore(&rp->b_lock, flags);
	return mask;
}

static void mon_bin_vma_open(vm_area_struct *vma)
{
	auto *rp = (mon_bin_reader *)vma->vm_private_data;
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	rp->mmap_active++;
	spin_unlock_irqrestore(&rp->b_lock, flags);
}

static void mon_bin_vma_close(vm_area_struct *vma)
{
	auto *rp = (mon_bin_reader *)vma->vm_private_data;
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	rp->mmap_active--;
	spin_unlock_irqrestore(&rp->b_lock, flags);
}

static int mon_bin_vma_fault(vm_area_struct *vma, vm_fault *vmf)
{
	auto *rp = (mon_bin_reader *)vma->vm_private_data;
	unsigned long flags;
	spin_lock_irqsave(&rp->b_lock, flags);
	unsigned long offset = vmf->pgoff << PAGE_SHIFT;
	// The ring may be smaller than the mapping, so the limit is applied at each fault against the
	// current size.
	if (offset >= rp->b_size) {
		spin_unlock_irqrestore(&rp->b_lock, flags);
		return VM_FAULT_SIGBUS;
	}
	page *pageptr = rp->b_vec[offset / CHUNK_SIZE].pg;
	// This reference belongs to the mapping. It is taken under b_lock, while the vector still
	// holds the page, and keeps it allocated after the ring has given up its own.
	get_page(pageptr);
	spin_unlock_irqrestore(&rp->b_lock, flags);
	vmf->page = pageptr;
	return 0;
}

static const vm_operations_struct mon_bin_vm_ops = {
	.open = mon_bin_vma_open,
	.close = mon_bin_vma_close,
	.fault = mon_bin_vma_fault,
};

static int mon_bin_mmap(file *filp, vm_area_struct *vma)
{
	// The ring's headers steer the kernel's walk over it: the caller may
	// look, never write.
	if (vma->vm_flags & VM_WRITE)
		return -EPERM;
	// Without this a read-only mapping could later be made writable with mprotect().
	vma->vm_flags &= ~VM_MAYWRITE;
	vma->vm_ops = &mon_bin_vm_ops;
	vma->vm_flags |= VM_RESERVED;
	vma->vm_private_data = filp->private_data;
	// The kernel calls the open operation when a mapping is duplicated or split, not when it is
	// first made, so the first one is counted by hand to balance mon_bin_vma_close.
	mon_bin_vma_open(vma);
	return 0;
}

static long mon_bin_unlocked_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	return mon_bin_do_ioctl(filp, cmd, arg);
}

static int mon_bin_release(inode *, file *filp)
{
	auto *rp = (mon_bin_reader *)filp->private_data;
	mon_bus *mbus = rp->reader.bus;
	mutex_lock(&mon_lock);
	if (mbus->nreaders <= 0) {
		printk(KERN_ERR "usbmon: consistency error on close\n");
		mutex_unlock(&mon_lock);
		return 0;
	}
	// The reader has to leave the bus before its ring is freed, as its callbacks write into that
	// ring.
	mon_reader_del(mbus, &rp->reader);
	mon_bin_free_ring(rp);
	kfree(rp);
	mutex_unlock(&mon_lock);
	return 0;
}

static const file_operations mon_fops_binary = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = mon_bin_read,
	.poll = mon_bin_poll,
	.unlocked_ioctl = mon_bin_unlocked_ioctl,
	.compat_ioctl = mon_bin_unlocked_ioctl,
	.mmap = mon_bin_mmap,
	.open = mon_bin_open,
	.release = mon_bin_release,
};

// Returns 1 when the device node was made and 0 when not, which is not the usual errno style.
// Minor 0 stands for a null ubus, and other buses use their bus number.
extern "C" int mon_bin_add(mon_bus *mbus, const usb_bus *ubus)
{
	unsigned int minor = ubus ? (unsigned int)ubus->busnum : 0;
	if (minor >= MON_BIN_MAX_MINOR)
		return 0;
	device *dev = device_create(mon_bin_class, ubus ? ubus->controller : nullptr,
				    MKDEV(MAJOR(mon_bin_dev0), minor), nullptr, "usbmon%d", minor);
	if (IS_ERR(dev))
		return 0;
	// mon_bin_del takes the device number from here, so it must be called only for a bus where
	// this function returned 1.
	mbus->bin_device = dev;
	return 1;
}

extern "C" void mon_bin_del(mon_bus *mbus)
{
	device_destroy(mon_bin_class, mbus->bin_device->devt);
}

extern "C" int mon_bin_init(void)
{
	mon_bin_class = class_create(nullptr, "usbmon");
	if (IS_ERR(mon_bin_class))
		return (int)PTR_ERR(mon_bin_class);
	int rc = alloc_chrdev_region(&mon_bin_dev0, 0, MON_BIN_MAX_MINOR, "usbmon");
	if (rc < 0)
		goto err_dev;
	// cdev_add comes last because the device can be opened as soon as it succeeds; class and
	// number range must exist by then.
	cdev_init(&mon_bin_cdev, &mon_fops_binary);
	rc = cdev_add(&mon_bin_cdev, mon_bin_dev0, MON_BIN_MAX_MINOR);
	if (rc < 0)
		goto err_add;
	return 0;
err_add:
	unregister_chrdev_region(mon_bin_dev0, MON_BIN_MAX_MINOR);
err_dev:
	class_destroy(mon_bin_class);
	return rc;
}

// Undoes mon_bin_init in reverse: the character device goes first, so that no new open can arrive
// while its numbers and class are being released.
extern "C" void mon_bin_exit(void)
{
	cdev_del(&mon_bin_cdev);
	unregister_chrdev_region(mon_bin_dev0, MON_BIN_MAX_MINOR);
	class_destroy(mon_bin_class);
}
