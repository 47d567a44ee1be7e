// EHCI periodic schedule arithmetic: bus times, the per-micro-frame and
// per-translator budgets, the choice of an interrupt QH's slot, and its
// place in the frame list's tree of chains.
#include "drivers/usb/host/ehci.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

// Full-speed budget of a translator per micro-frame; anything carried
// into the last one is an overrun.
static constexpr unsigned int max_tt_usecs[8] = {125, 125, 125, 125, 125, 125, 30, 0};

// Worst-case bits on the wire: 8 per byte, stretched by 7/6 for bit stuffing. Multiplying before
// the division keeps the precision: 1 byte gives 56 / 6 = 9, 64 bytes give 597.
static unsigned long bit_time(unsigned int bytes) { return 7ul * 8 * bytes / 6; }

unsigned long ehci_hs_bus_ns(bool iso, unsigned int bytes)
{
	// The sum is kept in picoseconds (2083 per high-speed bit) and divided by 1000 last, so the
	// fraction of a nanosecond is not lost on every bit. 64 interrupt bytes: (916520 + 2083 * 600)
	// / 1000 + 5 = 2171 ns.
	unsigned long overhead = (iso ? 38ul : 55ul) * 8 * 2083;
	return (overhead + 2083 * (3 + bit_time(bytes))) / 1000 + 5;
}

// Time on the slow bus behind the translator, in ns. Speed picks the formula; for full speed the
// fixed part depends on direction only when isochronous. 64 full-speed interrupt bytes: 9107 +
// 1000 + 50132 = 60239 ns.
unsigned long ehci_fsls_bus_ns(bool low_speed, bool is_in, bool iso, unsigned int bytes)
{
	constexpr unsigned long host_delay = 1000, hub_ls_setup = 333;
	if (low_speed) {
		unsigned long t = 67667ul * (31 + 10 * bit_time(bytes)) / 1000;
		return (is_in ? 64060ul : 64107ul) + 2 * hub_ls_setup + host_delay + t;
	}
	unsigned long t = 8354ul * (31 + 10 * bit_time(bytes)) / 1000;
	unsigned long base = !iso ? 9107ul : (is_in ? 7268ul : 6265ul);
	return base + host_delay + t;
}

int ehci_intr_qh_init(ehci_qh *qh, bool high_speed, bool low_speed, bool is_in, u16 wMaxPacketSize, int interval,
		      unsigned int frames, unsigned int think_time)
{
	// Bits 0-10 hold the packet size and bits 11-12 the extra transactions per micro-frame: 0x1400
	// gives maxp 1024 and mult 3, so 3072 bytes are budgeted, or 61 µs.
	unsigned int maxp = wMaxPacketSize & 0x7ff;
	unsigned int mult = 1 + ((wMaxPacketSize >> 11) & 3);
	qh->usecs = (u8)((ehci_hs_bus_ns(false, mult * maxp) + 500) / 1000);
	// This value is above any period stored below, so the start < period test in qh_place() fails
	// and a fresh search is made.
	qh->start = QH_NO_START;
	if (high_speed) {
		qh->c_usecs = 0;
		qh->tt_usecs = 0;
		// High-speed intervals count micro-frames, the period counts frames: 32 becomes 4, while 1
		// to 7 become 0, which stands for every micro-frame.
		qh->period = (u16)(interval >> 3);
		// Every micro-frame: anything faster than a frame is served so.
		if (!qh->period && interval != 1)
			interval = 1;
		// A period longer than the frame list cannot be expressed, so it is cut to one visit per
		// pass. The returned interval shrinks with it: 16384 on a 1024-frame list becomes 8192.
		if (qh->period > frames) {
			qh->period = (u16)frames;
			interval = (int)frames * 8;
		}
		return interval;
	}
	// Split transactions: the half that carries the data gets the full cost plus 1 µs, the other
	// half just 1 µs. A 64-byte IN costs 2 µs whole, so it ends with usecs 1 and c_usecs 3. A
	// nonzero c_usecs is also how check_intr_schedule() recognizes a split QH.
	if (is_in) {
		qh->c_usecs = (u8)(qh->usecs + 1);
		qh->usecs = 1;
	} else {
		qh->usecs = (u8)(qh->usecs + 1);
		qh->c_usecs = 1;
	}
	qh->tt_usecs = (u16)((think_time + ehci_fsls_bus_ns(low_speed, is_in, false, maxp) + 500) / 1000);
	if ((unsigned int)interval > frames)
		interval = (int)frames;
	qh->period = (u16)interval;
	return interval;
}

// Sums what the nodes already chained in this frame claim in one micro-frame. An overrun is logged
// but still returned, so callers compare the true total with their limit.
unsigned int periodic_usecs(const ehci_periodic *p, unsigned int frame, unsigned int uframe)
{
	unsigned int usecs = 0;
	ehci_shadow here = p->shadow[frame];
	// The type of a node is held in the link that points to it, not in the node itself, so link
	// and here must advance in step; otherwise the wrong union member would be read.
	u32 link = p->frames[frame];
	while (here.ptr) {
		u32 type = Q_NEXT_TYPE(link);
		switch (type) {
		case Q_TYPE_QH:
			// hw_info2 holds the start mask in bits 0-7 and the complete mask in bits 8-15, so
			// micro-frame 2 is tested with bits 2 and 10.
			if (here.qh->hw_info2 & (1u << uframe))
				usecs += here.qh->usecs;
			if (here.qh->hw_info2 & (1u << (8 + uframe)))
				usecs += here.qh->c_usecs;
			break;
		case Q_TYPE_FSTN:
			if (here.fstn->hw_prev != EHCI_LIST_END)
				printk(KERN_DEBUG "ehci_hcd: ignoring FSTN cost ...\n");
			break;
		case Q_TYPE_ITD:
			if (here.itd->transaction[uframe])
				usecs += here.itd->stream->usecs;
			break;
		default:
			if (here.sitd->split_masks & (1u << uframe)) {
				// An IN start-split is a bare token at the stream's own cost. An OUT one is
				// charged for a full 188-byte piece, whatever it really carries:
				// ehci_hs_iso_usecs(188) is 4.
				if (here.sitd->stream->bEndpointAddress & 0x80)
					usecs += here.sitd->stream->usecs;
				else
					usecs += 4;	/* a start-split's token and data */
			}
			if (here.sitd->split_masks & (1u << (8 + uframe)))
				usecs += here.sitd->stream->csplit_usecs;
			break;
		}
		link = *periodic_next_link(here, type);
		here = *periodic_next_shadow(here, type);
	}
	if (usecs > EHCI_UFRAME_BUDGET)
		printk(KERN_ERR "ehci_hcd: uframe %d sched overrun: %d usecs\n", frame * 8 + uframe, usecs);
	return usecs;
}

bool check_period(const ehci_periodic *p, unsigned int frame, unsigned int uframe, unsigned int period,
		  unsigned int usecs)
{
	// Refusing usecs above the budget first keeps the unsigned subtraction below from wrapping
	// into a huge limit.
	if (uframe >= 8 || usecs > EHCI_UFRAME_BUDGET)
		return false;
	unsigned int limit = EHCI_UFRAME_BUDGET - usecs;
	if (!period) {
		for (; frame < p->size; frame++)
			for (unsigned int u = 0; u < 7; u++)
				if (periodic_usecs(p, frame, u) > limit)
					return false;
		return true;
	}
	// The caller passes the first frame, so each later visit is one period on: frame 3 with period
	// 8 checks 3, 11, 19 and so forth to the end of the list.
	for (; frame < p->size; frame += period)
		if (periodic_usecs(p, frame, uframe) > limit)
			return false;
	return true;
}

// A hub with one translator shares it among its ports, so the port matters only when tt_multi is
// set. A null tt matches nothing.
static bool same_tt(const void *tt, int ttport, bool tt_multi, const void *other_tt, int other_port)
{
	return tt && tt == other_tt && (!tt_multi || ttport == other_port);
}

// Spills what a micro-frame cannot hold into the next one.
static void carryover_tt_bandwidth(unsigned int *tt)
{
	// Ascending order lets an excess ripple through several slots: 300 in slot 0 becomes 125, 125,
	// 50. Slot 7 is not trimmed, so whatever lands there remains visible to the caller as an
	// overrun.
	for (int i = 0; i < 7; i++)
		if (tt[i] > max_tt_usecs[i]) {
			tt[i + 1] += tt[i] - max_tt_usecs[i];
			tt[i] = max_tt_usecs[i];
		}
}

// For each frame the new transfer would use, rebuilds the translator's load from the chain, spills
// the excess forward, adds the new cost and spills again. One frame that does not fit refuses the
// whole placement.
bool tt_available(const ehci_periodic *p, unsigned int period, const void *tt, int ttport, bool tt_multi,
		  unsigned int frame, unsigned int uframe, unsigned int usecs)
{
	if (!period || uframe >= 7)
		return false;
	for (; frame < p->size; frame += period) {
		unsigned int budget[8] = {};
		ehci_shadow here = p->shadow[frame];
		u32 link = p->frames[frame];
		while (here.ptr) {
			u32 type = Q_NEXT_TYPE(link);
			u32 smask = 0;
			unsigned int cost = 0;
			bool counts = false;
			if (type == Q_TYPE_QH) {
				const ehci_qh *q = here.qh;
				counts = same_tt(tt, ttport, tt_multi, q->tt, q->ttport);
				smask = q->hw_info2 & QH_SMASK;
				cost = q->tt_usecs;
			} else if (type == Q_TYPE_SITD) {
				const ehci_iso_stream *st = here.sitd->stream;
				counts = same_tt(tt, ttport, tt_multi, st->tt, st->ttport);
				smask = here.sitd->split_masks & 0xff;
				cost = st->tt_usecs;
			} else if (type == Q_TYPE_FSTN) {
				printk(KERN_DEBUG "ehci_hcd: ignoring periodic frame %d FSTN\n", frame);
			}
			if (counts) {
				// The full cost is booked at the first start-split; the carryover then spreads it.
				// An empty mask has no lowest bit (__builtin_ctz(0) is undefined), so its cost
				// goes to slot 7, where any nonzero amount makes the frame refuse.
				unsigned int ustart = 7;
				if (smask)
					ustart = (unsigned int)__builtin_ctz(smask);
				else
					printk(KERN_ERR "ehci_hcd: invalid empty smask!\n");
				budget[ustart] += cost;
			}
			link = *periodic_next_link(here, type);
			here = *periodic_next_shadow(here, type);
		}
		carryover_tt_bandwidth(budget);
		if (budget[7])
			printk(KERN_ERR "ehci_hcd: frame %d tt sched overrun: %d usecs\n", frame, budget[7]);
		// A slot that is already full cannot begin a transaction, even if later slots have room.
		if (budget[uframe] >= max_tt_usecs[uframe])
			return false;
		// A transaction spanning whole micro-frames needs them empty.
		if (usecs > 125) {
			// 300 µs starting in slot 2 covers 300 / 125 = 2 whole slots, so 2 and 3 must be
			// empty; the remaining 50 µs may share slot 4.
			unsigned int end = uframe + usecs / 125;
			for (unsigned int i = uframe; i < end && i < 8; i++)
				if (budget[i])
					return false;
		}
		budget[uframe] += usecs;
		carryover_tt_bandwidth(budget);
		if (budget[7])
			return false;
	}
	return true;
}

// Tests one candidate slot without changing the schedule. *c_mask is written only on success,
// already shifted to its place in hw_info2.
int check_intr_schedule(const ehci_periodic *p, unsigned int frame, unsigned int uframe, const ehci_qh *qh,
			u32 *c_mask)
{
	// Complete-splits need the micro-frames after the start.
	if (qh->c_usecs && uframe >= 6)
		return -ENOSPC;
	if (!check_period(p, frame, uframe, qh->period, qh->usecs))
		return -ENOSPC;
	if (!qh->c_usecs) {
		*c_mask = 0;
		return 0;
	}
	if (!tt_available(p, qh->period, qh, frame, uframe, qh->tt_usecs))
		return -ENOSPC;
	u32 mask = 0;
	// Up to three complete-splits follow the start, cut off at the end of the frame. A start in 2
	// gives slots 3, 4, 5 and *c_mask 0x3800; a start in 5 leaves 6 and 7. Each of them must have
	// room in every period.
	for (unsigned int i = uframe + 1; i <= uframe + 3 && i < 8; i++) {
		if (!check_period(p, frame, i, qh->period, qh->c_usecs))
			return -ENOSPC;
		mask |= 1u << i;
	}
	*c_mask = mask << 8;
	return 0;
}

// Tries the former slot, then searches. The QH itself is changed only once a slot is found, so on
// failure its start and masks stay as they were; the rotor may have moved.
int qh_place(ehci_periodic *p, ehci_qh *qh, bool *reused)
{
	if (reused)
		*reused = false;
	int status = -ENOSPC;
	u32 c_mask = 0;
	unsigned int frame = 0, uframe = 0;
	if (qh->start < qh->period) {
		u32 smask = qh->hw_info2 & QH_SMASK;
		frame = qh->start;
		uframe = smask ? (unsigned int)__builtin_ctz(smask) : 0;
		status = check_intr_schedule(p, frame, uframe, qh, &c_mask);
		if (!status) {
			if (reused)
				*reused = true;
			return 0;	/* the old place still fits: masks kept */
		}
	}
	if (qh->period) {
		for (unsigned int i = qh->period; status && i > 0; i--) {
			// Advancing the shared rotor makes successive QHs begin at different frames, which
			// spreads the load. One round of period steps tries every possible start frame once,
			// unless the counter wraps on the way.
			frame = ++p->frame_rotor % qh->period;
			for (uframe = 0; uframe < 8; uframe++) {
				status = check_intr_schedule(p, frame, uframe, qh, &c_mask);
				if (!status)
					break;
			}
		}
	} else {
		frame = uframe = 0;
		status = check_intr_schedule(p, 0, 0, qh, &c_mask);
	}
	// Both loops stop as soon as status is 0, so frame and uframe still name the slot that passed.
	if (status)
		return status;
	qh->start = (u16)frame;
	qh->hw_info2 &= ~(QH_SMASK | QH_CMASK);
	// Period 0 is served in all eight micro-frames; otherwise a single start bit is set. The old
	// masks had to be cleared first, or their bits would stay scheduled.
	qh->hw_info2 |= qh->period ? (1u << uframe) : QH_SMASK;
	qh->hw_info2 |= c_mask;
	return 0;
}

// Needs start and period from qh_place(). The QH has one pair of next links for all its frames,
// which works because the sort by period makes the chains behind it common to those frames.
void periodic_link_qh(ehci_periodic *p, ehci_qh *qh)
{
	unsigned int step = qh->period ? qh->period : 1;
	for (unsigned int i = qh->start; i < p->size; i += step) {
		ehci_shadow *prev = &p->shadow[i];
		u32 *hw_p = &p->frames[i];
		ehci_shadow here = *prev;
		// Isochronous nodes lead each frame.
		while (here.ptr && Q_NEXT_TYPE(*hw_p) != Q_TYPE_QH) {
			u32 type = Q_NEXT_TYPE(*hw_p);
			prev = periodic_next_shadow(here, type);
			hw_p = periodic_next_link(here, type);
			here = *prev;
		}
		// Slower QHs first; stop at ourselves (a shared tail we are in).
		while (here.ptr && Q_NEXT_TYPE(*hw_p) == Q_TYPE_QH && here.qh != qh && here.qh->period >= qh->period) {
			prev = &here.qh->p_next;
			hw_p = &here.qh->hw_next;
			here = *prev;
		}
		// Reached through a shared tail: an earlier pass linked a QH ahead of us that also sits in
		// this frame. Linking again would make the chain point to itself.
		if (here.qh == qh)
			continue;
		qh->p_next = here;
		if (here.ptr)
			qh->hw_next = *hw_p;
		// The QH's own links must be in memory before the frame chain points to it, since the
		// controller may be walking the list at this moment.
		ehci_wmb();
		prev->qh = qh;
		*hw_p = (u32)qh->qh_dma | Q_TYPE_QH;
	}
}

// Visits the same frames as periodic_link_qh(). The QH's own links are not altered, so a
// controller that is on it right now can still follow them onward.
void periodic_unlink_qh(ehci_periodic *p, ehci_qh *qh)
{
	unsigned int step = qh->period ? qh->period : 1;
	for (unsigned int i = qh->start; i < p->size; i += step) {
		ehci_shadow *prev = &p->shadow[i];
		u32 *hw_p = &p->frames[i];
		ehci_shadow here = *prev;
		while (here.ptr && here.qh != qh) {
			u32 type = Q_NEXT_TYPE(*hw_p);
			prev = periodic_next_shadow(here, type);
			hw_p = periodic_next_link(here, type);
			here = *prev;
		}
		// Absent: an earlier frame of the tree already took the shared tail out.
		if (here.ptr) {
			*prev = qh->p_next;
			*hw_p = qh->hw_next;
		}
	}
	// The barrier orders the unlinking stores ahead of whatever the caller does next with the QH.
	ehci_wmb();
}

void periodic_unlink_node(ehci_shadow *prev, u32 *hw_prev, ehci_shadow next, u32 next_link)
{
	*prev = next;
	*hw_prev = next_link;
	ehci_wmb();
}

// ---- Isochronous streams ----

// Start-split patterns of a full-speed OUT packet by its 188-byte pieces.
static constexpr u16 smask_out[] = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f};

unsigned int ehci_hs_iso_usecs(unsigned int bytes) { return (unsigned int)((ehci_hs_bus_ns(true, bytes) + 500) / 1000); }

void iso_stream_init(ehci_iso_stream *stream, bool high_speed, bool is_in, unsigned int devnum, unsigned int epnum,
		     u16 wMaxPacketSize, unsigned int interval, unsigned int hub_port, unsigned int hub_addr,
		     unsigned int think_time)
{
	unsigned int maxp = wMaxPacketSize & 0x7ff;
	stream->bEndpointAddress = (u8)((is_in ? 0x80 : 0) | epnum);
	stream->interval = (u16)interval;
	if (high_speed) {
		// Same split of the field as in ehci_intr_qh_init(). The three iTD words go in the low
		// bits of the first three page pointers, which are free because page addresses are 4 KiB
		// aligned.
		unsigned int mult = 1 + ((wMaxPacketSize >> 11) & 3);
		stream->high_speed = 1;
		stream->max_bytes = (u16)(mult * maxp);
		stream->itd_word0 = epnum << 8 | devnum;
		stream->itd_word1 = (is_in ? 0x800u : 0u) | maxp;
		stream->itd_word2 = mult;
		stream->usecs = (u8)ehci_hs_iso_usecs(stream->max_bytes);
		stream->bandwidth = interval ? stream->usecs * 8 / interval : 0;
		return;
	}
	stream->high_speed = 0;
	stream->max_bytes = (u16)maxp;
	stream->sitd_endpoint = hub_port << 24 | hub_addr << 16 | epnum << 8 | devnum;
	stream->usecs = (u8)ehci_hs_iso_usecs(maxp);
	stream->tt_usecs = (u16)((think_time + ehci_fsls_bus_ns(false, is_in, true, maxp) + 500) / 1000);
	// A translator takes at most 188 bytes per micro-frame, so 400 bytes need 3 pieces. The
	// minimum of 1 keeps the table index below from going under zero for an empty packet size.
	unsigned int pieces = maxp > 188 ? (maxp + 187) / 188 : 1;
	if (is_in) {
		stream->sitd_endpoint |= SITD_ENDPOINT_IN;
		// The data comes back in the complete-splits, so they take over the full cost and the
		// start-split drops to 1 µs. With one piece the mask is 0x1c01: start in micro-frame 0,
		// complete in 2, 3 and 4.
		stream->csplit_usecs = stream->usecs;
		stream->usecs = 1;
		// One start-split; complete-splits from the second micro-frame on.
		stream->base_masks = (u16)(1 | ((1u << (pieces + 2)) - 1) << 10);
	} else {
		stream->csplit_usecs = 0;
		stream->base_masks = smask_out[pieces - 1];
	}
	stream->bandwidth = interval ? (stream->usecs + stream->csplit_usecs) / (interval * 8) : 0;
}

void itd_packet_init(ehci_iso_packet *pkt, u64 buf, unsigned int length, bool ioc)
{
	pkt->bufp = buf;
	pkt->transaction = ITD_ACTIVE | (u32)(buf & 0xfff) | (length & 0xfff) << 16 | (ioc ? ITD_IOC : 0);
	// Compares the pages of the first and last byte, so a packet ending exactly at a page's end
	// does not cross: 0x1f00 with 0x100 bytes stays in one page. The length test prevents length -
	// 1 from wrapping at zero.
	pkt->cross = length && ((buf + length - 1) >> 12) != (buf >> 12);
	pkt->page1 = 0;
}

void sitd_packet_init(ehci_iso_packet *pkt, u64 buf, unsigned int length, bool ioc, bool is_out)
{
	length &= 0x3ff;
	pkt->bufp = buf;
	pkt->transaction = SITD_STS_ACTIVE | length << 16 | (ioc ? SITD_IOC : 0);
	// Takes the address just past the data, so unlike an iTD packet one that ends exactly on a
	// page boundary counts as crossing.
	u64 page1 = (buf + length) & ~0xfffull;
	pkt->cross = page1 != (buf & ~0xfffull);
	pkt->page1 = (u32)page1;
	if (is_out) {
		// The low bits of page 1 carry the piece count and, when there are several, the begin
		// marker: 400 bytes give 3 | 8 = 0xb.
		unsigned int pieces = (length + 187) / 188;
		pkt->page1 |= pieces;
		if (pieces > 1)
			pkt->page1 |= SITD_POS_BEGIN;
	}
}

// Whether usecs more fit into the micro-frame.
static bool uframe_has_room(const ehci_periodic *p, unsigned int frame, unsigned int uframe, unsigned int usecs)
{
	return usecs <= EHCI_UFRAME_BUDGET && periodic_usecs(p, frame, uframe) <= EHCI_UFRAME_BUDGET - usecs;
}

// A new high-speed stream fits at candidate when every micro-frame it
// would use keeps its budget.
static bool itd_slot_ok(const ehci_periodic *p, const ehci_iso_stream *stream, unsigned int mod, unsigned int period,
			unsigned int candidate)
{
	// Slots are micro-frames counted across the whole list, so u >> 3 is the frame and u & 7 the
	// position in it. Reducing by the period finds the earliest slot of this phase.
	for (unsigned int u = candidate % period; u < mod; u += period)
		if (!uframe_has_room(p, u >> 3, u & 7, stream->usecs))
			return false;
	return true;
}

// The same for a full-speed stream: its splits stay in the frame, the
// translator has room, and the start- and complete-split micro-frames keep
// their budgets (complete-splits taken from the start micro-frame on, as
// the masks the siTDs get are).
static bool sitd_slot_ok(const ehci_periodic *p, const ehci_iso_stream *stream, unsigned int mod,
			 unsigned int period, unsigned int candidate)
{
	unsigned int uf = candidate & 7;
	if (uf > 5)
		return false;
	// Shifting must not push complete-splits past bit 15 or start-splits into the complete half.
	// 0x1c01 moved by 3 is 0xe008 and fits; moved by 4 it is 0x1c010 and is refused.
	u32 masks = (u32)stream->base_masks << uf;
	if (masks > 0xffff || ((stream->base_masks & 0xffu) << uf) > 0xff)
		return false;
	// The period is a multiple of 8 here, so the reduction changes the frame but keeps the
	// micro-frame uf.
	unsigned int first = candidate % period;
	if (!tt_available(p, stream->interval, stream->tt, stream->ttport, stream->tt_multi, first >> 3, first & 7,
			  stream->tt_usecs))
		return false;
	for (unsigned int u = first; u < mod; u += period) {
		unsigned int frame = u >> 3;
		for (unsigned int m = 0; m < 8; m++) {
			if ((masks & (1u << m)) && !uframe_has_room(p, frame, m, stream->usecs))
				return false;
			if ((stream->bEndpointAddress & 0x80) && (masks & (1u << (8 + m))) &&
			    !uframe_has_room(p, frame, m, stream->csplit_usecs))
				return false;
		}
	}
	return true;
}

// An active stream simply continues from next_slot; an idle one searches a full period of
// candidates. Nothing is linked here, and next_slot changes only on success.
int iso_stream_window(const ehci_periodic *p, ehci_iso_stream *stream, unsigned int span, unsigned int now,
		      const void *req)
{
	unsigned int mod = p->size * 8;
	if (span > mod - EHCI_SCHEDULE_SLOP) {
		printk(KERN_DEBUG "ehci_hcd: iso request %p too long\n", req);
		return -EFBIG;
	}
	// depth counts micro-frames already queued. Going past one full pass of the list would put new
	// packets in slots still owned by old ones.
	if (stream->depth + span > mod) {
		printk(KERN_DEBUG "ehci_hcd: request %p would overflow (%d+%d>%d)\n", req, stream->depth, span, mod);
		return -EFBIG;
	}
	unsigned int period = stream->high_speed ? stream->interval : stream->interval * 8u;
	if (!period)
		return -EINVAL;
	now %= mod;
	unsigned int max = now + mod;
	if (!list_empty(&stream->tds)) {
		// Where the last URB left off, unless that has passed.
		unsigned int start = (unsigned int)stream->next_slot % mod;
		if (start < now)
			start += mod;
		// Steps whole periods forward to keep the phase. With mod 8192, now 1000, next_slot 990
		// and period 8, start is 9182 and max 9192; two periods are added, giving 9198 - 8192 =
		// 1006.
		if (start >= max - EHCI_ISO_CATCHUP)
			start += period * ((max - start + period - 1) / period) - mod;
		if (start + span >= max)
			return -EFBIG;
		stream->next_slot = (int)(start % mod);
		return 0;
	}
	// Starts at a frame boundary and leaves a margin, so the descriptors can be linked before the
	// controller reaches them.
	unsigned int first = ((now & ~7u) + EHCI_SCHEDULE_SLOP) % mod;
	for (unsigned int i = 0; i < period; i++) {
		unsigned int candidate = (first + i) % mod;
		bool ok = stream->high_speed ? itd_slot_ok(p, stream, mod, period, candidate)
					     : sitd_slot_ok(p, stream, mod, period, candidate);
		if (!ok)
			continue;
		stream->next_slot = (int)candidate;
		if (!stream->high_speed)
			stream->split_masks = (u32)stream->base_masks << (candidate & 7);
		return 0;
	}
	printk(KERN_DEBUG "ehci_hcd: iso %ssched full %p (now %d max %d)\n", "", req, now, max);
	return -ENOSPC;
}

static u64 pkt_page(u64 bufp) { return bufp & ~0xfffull; }

// After the isochronous nodes at the frame's head, before its first QH.
static void itd_link(ehci_periodic *p, unsigned int frame, ehci_itd *itd)
{
	ehci_shadow *prev = &p->shadow[frame];
	u32 *hw_p = &p->frames[frame];
	ehci_shadow here = *prev;
	while (here.ptr) {
		u32 type = Q_NEXT_TYPE(*hw_p);
		if (type == Q_TYPE_QH)
			break;
		prev = periodic_next_shadow(here, type);
		hw_p = periodic_next_link(here, type);
		here = *prev;
	}
	// The iTD takes over the old successor first and the hardware link is stored last, behind the
	// barrier, so the controller never meets a half-linked node.
	itd->next = here;
	itd->next_link = *hw_p;
	prev->itd = itd;
	itd->frame = frame;
	ehci_wmb();
	*hw_p = (u32)itd->dma | Q_TYPE_ITD;
}

// Packs packets that share a frame into one iTD and links it when the next packet leaves that
// frame. Expects next_slot from iso_stream_window() and enough descriptors in sched->tds, each
// with its transaction words, upper page words and page_hi zeroed, as these are not cleared here.
void itd_link_urb(ehci_periodic *p, ehci_iso_stream *stream, ehci_iso_sched *sched, unsigned int packets, urb *u)
{
	unsigned int mod = p->size * 8;
	unsigned int next = (unsigned int)stream->next_slot % mod;
	ehci_itd *itd = nullptr;
	u64 cur_page = 0;	/* the page in the iTD's current slot */
	for (unsigned int packet = 0; packet < packets; packet++) {
		if (!itd) {
			// The reservation counted enough for every frame the packets touch.
			itd = list_first_entry(&sched->tds, ehci_itd, list);
			list_move_tail(&itd->list, &stream->tds);
			stream->refcount++;
			itd->stream = stream;
			itd->urb = u;
			itd->next_link = EHCI_LIST_END;
			itd->page[0] = stream->itd_word0;
			itd->page[1] = stream->itd_word1;
			itd->page[2] = stream->itd_word2;
			itd->page_index = 0;
			for (int &i : itd->packet_index)
				i = -1;
			cur_page = pkt_page(sched->packet[packet].bufp);
		}
		const ehci_iso_packet *pkt = &sched->packet[packet];
		unsigned int uframe = next & 7;
		// A packet that starts on a page of its own (the one before ended
		// on a page boundary, or the buffer has a gap) takes the next slot.
		if (pkt_page(pkt->bufp) != cur_page && itd->page_index < 6) {
			itd->page_index++;
			cur_page = pkt_page(pkt->bufp);
		}
		unsigned int pg = itd->page_index;
		itd->packet_index[uframe] = (int)packet;
		itd->transaction[uframe] = pkt->transaction | ITD_PG(pg);
		// ORing keeps the endpoint words in the low bits of slots 0 to 2. Packets in the same page
		// repeat the same address, which changes nothing.
		itd->page[pg] |= (u32)cur_page;
		itd->page_hi[pg] |= (u32)(cur_page >> 32);
		// A crossing packet needs the following page in the next slot, and later packets carry on
		// from there. Eight contiguous packets of 3072 bytes fill 6 pages and touch at most 7, the
		// number of slots.
		if (pkt->cross && pg < 6) {
			cur_page += 0x1000;
			itd->page[pg + 1] |= (u32)cur_page;
			itd->page_hi[pg + 1] |= (u32)(cur_page >> 32);
			itd->page_index = pg + 1;
		}
		unsigned int here = next;
		next += stream->interval;
		stream->depth = (u16)(stream->depth + stream->interval);
		// next is left unwrapped within the loop, so the frame comparison also holds at the end of
		// the list; only the frame index is reduced.
		if ((next >> 3) != (here >> 3) || packet + 1 == packets) {
			itd_link(p, (here >> 3) % p->size, itd);
			itd = nullptr;
		}
	}
	stream->next_slot = (int)(next % mod);
}

// One siTD per packet, put at the very head of its frame, which keeps isochronous nodes ahead of
// the QHs. The interval is in frames here, so slot and depth advance by interval * 8.
void sitd_link_urb(ehci_periodic *p, ehci_iso_stream *stream, ehci_iso_sched *sched, unsigned int packets,
		   urb *u)
{
	unsigned int mod = p->size * 8;
	unsigned int next = (unsigned int)stream->next_slot % mod;
	for (unsigned int packet = 0; packet < packets; packet++) {
		ehci_sitd *sitd = list_first_entry(&sched->tds, ehci_sitd, list);
		list_move_tail(&sitd->list, &stream->tds);
		stream->refcount++;
		sitd->stream = stream;
		sitd->urb = u;
		const ehci_iso_packet *pkt = &sched->packet[packet];
		sitd->next_link = EHCI_LIST_END;
		sitd->endpoint = stream->sitd_endpoint;
		sitd->split_masks = stream->split_masks;
		sitd->status = pkt->transaction;
		sitd->back_link = EHCI_LIST_END;
		sitd->page[0] = (u32)pkt->bufp;
		sitd->page[1] = pkt->page1;
		sitd->page_hi[0] = (u32)(pkt->bufp >> 32);
		// The upper half is taken from the following page only when the packet crosses, so a
		// buffer running over a 4 GiB boundary gets the right address in each pointer.
		sitd->page_hi[1] = (u32)((pkt->cross ? pkt->bufp + 4096 : pkt->bufp) >> 32);
		sitd->packet_index = packet;
		unsigned int frame = (next >> 3) % p->size;
		sitd->next = p->shadow[frame];
		sitd->next_link = p->frames[frame];
		p->shadow[frame].sitd = sitd;
		sitd->frame = frame;
		ehci_wmb();
		p->frames[frame] = (u32)sitd->dma | Q_TYPE_SITD;
		next += stream->interval * 8u;
		stream->depth = (u16)(stream->depth + stream->interval * 8u);
	}
	stream->next_slot = (int)(next % mod);
}

bool itd_packet_status(u32 t, bool is_in, int *status, unsigned int *actual)
{
	*actual = 0;
	// Error bits are tested before the active bit, so a reported error wins over a missed slot. A
	// missed slot gives -EXDEV but returns false, as no error bit was set.
	if (t & ITD_ERRS) {
		if (t & ITD_BUF_ERR)
			*status = is_in ? -ENOSR : -ECOMM;
		else if (t & ITD_BABBLE)
			*status = -EOVERFLOW;
		else
			*status = -EPROTO;
		// After a babble the length field is not used, and *actual stays 0.
		if (!(t & ITD_BABBLE))
			*actual = ITD_LENGTH(t);
		return true;
	}
	if (t & ITD_ACTIVE) {
		*status = -EXDEV;	/* the slot passed before the controller got to it */
		return false;
	}
	*status = 0;
	*actual = ITD_LENGTH(t);
	return false;
}

bool sitd_packet_status(u32 t, bool is_in, unsigned int requested, int *status, unsigned int *actual)
{
	*actual = 0;
	if (t & SITD_ERRS) {
		if (t & SITD_STS_DBE)
			*status = is_in ? -ENOSR : -ECOMM;
		else if (t & SITD_STS_BABBLE)
			*status = -EOVERFLOW;
		else
			*status = -EPROTO;
		return true;
	}
	if (t & SITD_STS_ACTIVE) {
		*status = -EXDEV;
		return false;
	}
	*status = 0;
	// This field counts the bytes left over, whereas an iTD's gives the bytes moved: 192 requested
	// with 92 left means 100 transferred. A leftover larger than the request yields 0 rather than
	// wrapping.
	unsigned int left = SITD_LENGTH(t);
	*actual = left < requested ? requested - left : 0;
	return false;
}
