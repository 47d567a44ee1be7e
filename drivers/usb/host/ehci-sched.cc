// EHCI periodic schedule arithmetic: bus times, the per-micro-frame and
// per-translator budgets, the choice of an interrupt QH's slot, and its
// place in the frame list's tree of chains.
#include "drivers/usb/host/ehci.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

// Full-speed budget of a translator per micro-frame; anything carried
// into the last one is an overrun.
static constexpr unsigned int max_tt_usecs[8] = {125, 125, 125, 125, 125, 125, 30, 0};
static constexpr unsigned long tt_think_ns = 666;	/* 8 full-speed bit times */

static unsigned long bit_time(unsigned int bytes) { return 7ul * 8 * bytes / 6; }

unsigned long ehci_hs_bus_ns(bool iso, unsigned int bytes)
{
	unsigned long overhead = (iso ? 38ul : 55ul) * 8 * 2083;
	return (overhead + 2083 * (3 + bit_time(bytes))) / 1000 + 5;
}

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
		      unsigned int frames)
{
	unsigned int maxp = wMaxPacketSize & 0x7ff;
	unsigned int mult = 1 + ((wMaxPacketSize >> 11) & 3);
	qh->usecs = (u8)((ehci_hs_bus_ns(false, mult * maxp) + 500) / 1000);
	qh->start = QH_NO_START;
	if (high_speed) {
		qh->c_usecs = 0;
		qh->tt_usecs = 0;
		qh->period = (u16)(interval >> 3);
		// Every micro-frame: anything faster than a frame is served so.
		if (!qh->period && interval != 1)
			interval = 1;
		if (qh->period > frames) {
			qh->period = (u16)frames;
			interval = (int)frames * 8;
		}
		return interval;
	}
	if (is_in) {
		qh->c_usecs = (u8)(qh->usecs + 1);
		qh->usecs = 1;
	} else {
		qh->usecs = (u8)(qh->usecs + 1);
		qh->c_usecs = 1;
	}
	qh->tt_usecs = (u16)((tt_think_ns + ehci_fsls_bus_ns(low_speed, is_in, false, maxp) + 500) / 1000);
	if ((unsigned int)interval > frames)
		interval = (int)frames;
	qh->period = (u16)interval;
	return interval;
}

unsigned int periodic_usecs(const ehci_periodic *p, unsigned int frame, unsigned int uframe)
{
	unsigned int usecs = 0;
	for (const ehci_qh *q = p->shadow[frame]; q; q = q->p_next) {
		if (q->hw_info2 & (1u << uframe))
			usecs += q->usecs;
		if (q->hw_info2 & (1u << (8 + uframe)))
			usecs += q->c_usecs;
	}
	if (usecs > EHCI_UFRAME_BUDGET)
		printk(KERN_ERR "ehci_hcd: uframe %d sched overrun: %d usecs\n", frame * 8 + uframe, usecs);
	return usecs;
}

bool check_period(const ehci_periodic *p, unsigned int frame, unsigned int uframe, unsigned int period,
		  unsigned int usecs)
{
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
	for (; frame < p->size; frame += period)
		if (periodic_usecs(p, frame, uframe) > limit)
			return false;
	return true;
}

static bool same_tt(const ehci_qh *a, const ehci_qh *b)
{
	return a->tt && a->tt == b->tt && (!a->tt_multi || a->ttport == b->ttport);
}

// Spills what a micro-frame cannot hold into the next one.
static void carryover_tt_bandwidth(unsigned int *tt)
{
	for (int i = 0; i < 7; i++)
		if (tt[i] > max_tt_usecs[i]) {
			tt[i + 1] += tt[i] - max_tt_usecs[i];
			tt[i] = max_tt_usecs[i];
		}
}

bool tt_available(const ehci_periodic *p, unsigned int period, const ehci_qh *qh, unsigned int frame,
		  unsigned int uframe, unsigned int usecs)
{
	if (!period || uframe >= 7)
		return false;
	for (; frame < p->size; frame += period) {
		unsigned int tt[8] = {};
		for (const ehci_qh *q = p->shadow[frame]; q; q = q->p_next) {
			if (q == qh || !same_tt(q, qh))
				continue;
			unsigned int smask = q->hw_info2 & QH_SMASK;
			unsigned int ustart = 7;
			if (smask)
				ustart = (unsigned int)__builtin_ctz(smask);
			else
				printk(KERN_ERR "ehci_hcd: invalid empty smask!\n");
			tt[ustart] += q->tt_usecs;
		}
		carryover_tt_bandwidth(tt);
		if (tt[7])
			printk(KERN_ERR "ehci_hcd: frame %d tt sched overrun: %d usecs\n", frame, tt[7]);
		if (tt[uframe] >= max_tt_usecs[uframe])
			return false;
		// A transaction spanning whole micro-frames needs them empty.
		if (usecs > 125) {
			unsigned int end = uframe + usecs / 125;
			for (unsigned int i = uframe; i < end && i < 8; i++)
				if (tt[i])
					return false;
		}
		tt[uframe] += usecs;
		carryover_tt_bandwidth(tt);
		if (tt[7])
			return false;
	}
	return true;
}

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
	for (unsigned int i = uframe + 1; i <= uframe + 3 && i < 8; i++) {
		if (!check_period(p, frame, i, qh->period, qh->c_usecs))
			return -ENOSPC;
		mask |= 1u << i;
	}
	*c_mask = mask << 8;
	return 0;
}

int qh_place(ehci_periodic *p, ehci_qh *qh)
{
	int status = -ENOSPC;
	u32 c_mask = 0;
	unsigned int frame = 0, uframe = 0;
	if (qh->start < qh->period) {
		u32 smask = qh->hw_info2 & QH_SMASK;
		frame = qh->start;
		uframe = smask ? (unsigned int)__builtin_ctz(smask) : 0;
		status = check_intr_schedule(p, frame, uframe, qh, &c_mask);
		if (!status)
			return 0;	/* the old place still fits: masks kept */
	}
	if (qh->period) {
		for (unsigned int i = qh->period; status && i > 0; i--) {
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
	if (status)
		return status;
	qh->start = (u16)frame;
	qh->hw_info2 &= ~(QH_SMASK | QH_CMASK);
	qh->hw_info2 |= qh->period ? (1u << uframe) : QH_SMASK;
	qh->hw_info2 |= c_mask;
	return 0;
}

void periodic_link_qh(ehci_periodic *p, ehci_qh *qh)
{
	unsigned int step = qh->period ? qh->period : 1;
	for (unsigned int i = qh->start; i < p->size; i += step) {
		ehci_qh **prev = &p->shadow[i];
		u32 *hw_p = &p->frames[i];
		ehci_qh *here = *prev;
		// Slower QHs first; stop at ourselves (a shared tail we are in).
		while (here && here != qh && here->period >= qh->period) {
			prev = &here->p_next;
			hw_p = &here->hw_next;
			here = *prev;
		}
		if (here == qh)
			continue;
		qh->p_next = here;
		if (here)
			qh->hw_next = *hw_p;
		ehci_wmb();
		*prev = qh;
		*hw_p = (u32)qh->qh_dma | Q_TYPE_QH;
	}
}

void periodic_unlink_qh(ehci_periodic *p, ehci_qh *qh)
{
	unsigned int step = qh->period ? qh->period : 1;
	for (unsigned int i = qh->start; i < p->size; i += step) {
		ehci_qh **prev = &p->shadow[i];
		u32 *hw_p = &p->frames[i];
		ehci_qh *here = *prev;
		while (here && here != qh) {
			prev = &here->p_next;
			hw_p = &here->hw_next;
			here = *prev;
		}
		// Absent: an earlier frame of the tree already took the shared tail out.
		if (here == qh) {
			*prev = qh->p_next;
			*hw_p = qh->hw_next;
		}
	}
	ehci_wmb();
}
