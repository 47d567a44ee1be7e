// OHCI endpoint and transfer descriptors: URBs become TD queues on EDs,
// EDs go onto the control and bulk lists or the interrupt tree, finished
// TDs come back through the done list, and EDs leave the schedule only at
// a frame boundary after the controller stopped looking at them. All of it
// runs under ohci->lock; finish_urb drops the lock around the giveback,
// so every walk here that gives an URB back starts over afterwards.
#include "drivers/usb/host/ohci.h"
#include "drivers/usb/host/ohci-priv.h"
#include "vorix/delay.h"
#include "vorix/dmapool.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/usb/hcd.h"

#define ohci_q_dbg(o, fmt, ...) printk(KERN_DEBUG "ohci_hcd %s: " fmt, ohci_q_name(o), ##__VA_ARGS__)
#define ohci_q_err(o, fmt, ...) printk(KERN_ERR "ohci_hcd %s: " fmt, ohci_q_name(o), ##__VA_ARGS__)
#define ohci_q_warn(o, fmt, ...) printk(KERN_WARNING "ohci_hcd %s: " fmt, ohci_q_name(o), ##__VA_ARGS__)

static const char *ohci_q_name(ohci_hcd *ohci)
{
	return ohci->hcd && ohci->hcd->self.bus_name ? ohci->hcd->self.bus_name : "ohci";
}

static inline void ohci_q_wmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#define TD_MASK (~0x1fu)

// Condition codes to URB status.
const int cc_to_error[16] = {
	0,		/* no error */
	-EILSEQ,	/* CRC */
	-EPROTO,	/* bit stuffing */
	-EILSEQ,	/* data toggle mismatch */
	-EPIPE,		/* stall */
	-ETIME,		/* device not responding */
	-EPROTO,	/* PID check failure */
	-EPROTO,	/* unexpected PID */
	-EOVERFLOW,	/* data overrun */
	-EREMOTEIO,	/* data underrun */
	-EIO,		/* reserved */
	-EIO,		/* reserved */
	-ECOMM,		/* buffer overrun */
	-ENOSR,		/* buffer underrun */
	-EALREADY,	/* not accessed */
	-EALREADY,	/* not accessed */
};

static inline u16 ohci_frame_no(ohci_hcd *ohci) { return (u16)(READ_ONCE(ohci->hcca->frame_no) & 0xffff); }

// 16-bit frame numbers wrap: a before b.
static inline bool tick_before(u16 a, u16 b) { return (s16)(a - b) < 0; }

// ---- Allocation ----

ohci_td *td_alloc(ohci_hcd *ohci, gfp_t mem_flags)
{
	dma_addr_t dma;
	auto *td = (ohci_td *)dma_pool_alloc(ohci->td_pool, mem_flags, &dma);
	if (!td)
		return nullptr;
	memset(td, 0, sizeof(*td));
	td->hwINFO = TD_CC;
	td->hwNextTD = (u32)dma;
	td->td_dma = dma;
	INIT_LIST_HEAD(&td->td_list);
	return td;
}

void td_free(ohci_hcd *ohci, ohci_td *td)
{
	ohci_td **prev = &ohci->td_hash[TD_HASH_FUNC((u32)td->td_dma)];
	while (*prev && *prev != td)
		prev = &(*prev)->td_hash;
	if (*prev)
		*prev = td->td_hash;
	else if (td->hwINFO & TD_DONE)
		ohci_q_dbg(ohci, "no hash for td %p\n", td);
	dma_pool_free(ohci->td_pool, td, td->td_dma);
}

static ohci_ed *ed_alloc(ohci_hcd *ohci, gfp_t mem_flags)
{
	dma_addr_t dma;
	auto *ed = (ohci_ed *)dma_pool_alloc(ohci->ed_pool, mem_flags, &dma);
	if (!ed)
		return nullptr;
	memset(ed, 0, sizeof(*ed));
	INIT_LIST_HEAD(&ed->td_list);
	ed->dma = dma;
	return ed;
}

static void ed_free(ohci_hcd *ohci, ohci_ed *ed) { dma_pool_free(ohci->ed_pool, ed, ed->dma); }

// The TD at a bus address (from the done list), through the hash.
static ohci_td *dma_to_td(ohci_hcd *ohci, u32 td_dma) __requires(ohci->lock)
{
	td_dma &= TD_MASK;
	ohci_td *td = ohci->td_hash[TD_HASH_FUNC(td_dma)];
	while (td && (u32)td->td_dma != td_dma)
		td = td->td_hash;
	return td;
}

void urb_free_priv(ohci_hcd *ohci, ohci_urb_priv *urb_priv)
{
	for (int i = 0; i < urb_priv->length; i++)
		if (urb_priv->td[i])
			td_free(ohci, urb_priv->td[i]);
	list_del(&urb_priv->pending);
	kfree(urb_priv);
}

// ---- Giving URBs back ----

void finish_urb(ohci_hcd *ohci, urb *u, int status, unsigned long *flags) __requires(ohci->lock)
{
	usb_hcd *hcd = ohci->hcd;
	urb_free_priv(ohci, (ohci_urb_priv *)u->hcpriv);
	u->hcpriv = nullptr;
	if (status == -EINPROGRESS)
		status = 0;
	switch (usb_pipetype(u->pipe)) {
	case PIPE_ISOCHRONOUS:
		if (--hcd_to_bus(hcd)->bandwidth_isoc_reqs == 0) {
			if (ohci->flags & OHCI_QUIRK_AMD_ISO)
				quirk_amd_pll(1);
			if (ohci->flags & OHCI_QUIRK_AMD_PREFETCH)
				sb800_prefetch(ohci, 0);
		}
		break;
	case PIPE_INTERRUPT:
		hcd_to_bus(hcd)->bandwidth_int_reqs--;
		break;
	}
	usb_hcd_unlink_urb_from_ep(hcd, u);
	spin_unlock_irqrestore(&ohci->lock, *flags);
	usb_hcd_giveback_urb(hcd, u, status);
	spin_lock_irqsave(&ohci->lock, *flags);
	// The periodic schedule runs only while periodic URBs are queued.
	if (hcd_to_bus(hcd)->bandwidth_isoc_reqs == 0 && hcd_to_bus(hcd)->bandwidth_int_reqs == 0 &&
	    (ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE))) {
		ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
	}
}

// ---- ED scheduling ----

static ohci_ed *ed_get(ohci_hcd *ohci, usb_host_endpoint *ep, usb_device *udev, unsigned int pipe, int interval)
{
	auto *ed = (ohci_ed *)ep->hcpriv;
	if (ed)
		return ed;
	ed = ed_alloc(ohci, GFP_ATOMIC);
	if (!ed)
		return nullptr;
	ohci_td *td = td_alloc(ohci, GFP_ATOMIC);
	if (!td) {
		ed_free(ohci, ed);
		return nullptr;
	}
	ed->dummy = td;
	ed->hwTailP = (u32)td->td_dma;
	ed->hwHeadP = ed->hwTailP;
	ed->state = ED_IDLE;
	bool is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
	u32 info = usb_pipedevice(pipe);
	ed->type = (u8)usb_pipetype(pipe);
	info |= (u32)(ep->desc.bEndpointAddress & 0x0f) << 7;
	info |= (u32)(ep->desc.wMaxPacketSize & 0x7ff) << 16;
	if (udev->speed == USB_SPEED_LOW)
		info |= ED_LOWSPEED;
	if (ed->type != PIPE_CONTROL) {
		info |= is_out ? ED_OUT : ED_IN;
		if (ed->type != PIPE_BULK) {
			if (ed->type == PIPE_ISOCHRONOUS)
				info |= ED_ISO;
			else if (interval > 32)
				interval = 32;
			ed->interval = (u16)(interval > 0 ? interval : 1);
			long ns = usb_calc_bus_time(udev->speed, !is_out, ed->type == PIPE_ISOCHRONOUS,
						    ep->desc.wMaxPacketSize & 0x7ff);
			ed->load = (u16)(ns > 0 ? ns / 1000 : 0);
		}
	}
	ed->hwINFO = info;
	ep->hcpriv = ed;
	return ed;
}

int ed_schedule(ohci_hcd *ohci, ohci_ed *ed)
{
	ed->ed_prev = nullptr;
	ed->ed_next = nullptr;
	ed->hwNextED = 0;
	switch (ed->type) {
	case PIPE_CONTROL:
	case PIPE_BULK: {
		bool control = ed->type == PIPE_CONTROL;
		ohci_ed **tail = control ? &ohci->ed_controltail : &ohci->ed_bulktail;
		u32 enable = control ? OHCI_CTRL_CLE : OHCI_CTRL_BLE;
		ed->state = ED_OPER;
		ohci_q_wmb();
		if (!*tail) {
			ohci_writel(ohci, (u32)ed->dma, control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
		} else {
			(*tail)->ed_next = ed;
			(*tail)->hwNextED = (u32)ed->dma;
		}
		ed->ed_prev = *tail;
		if (!*tail && !ohci->ed_rm_list) {
			ohci_q_wmb();
			ohci->hc_control |= enable;
			ohci_writel(ohci, 0, control ? OHCI_ED_CONTROLCURRENT_REG : OHCI_ED_BULKCURRENT_REG);
			ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
		}
		*tail = ed;
		break;
	}
	default: {
		int branch = ohci_balance(&ohci->tree, ed->interval, ed->load);
		if (branch < 0) {
			ohci_q_dbg(ohci, "ERR %d, interval %d msecs, load %d\n", branch, ed->interval, ed->load);
			return branch;
		}
		ed->state = ED_OPER;
		ed->branch = (u8)branch;
		ohci_q_wmb();
		ohci_periodic_link(&ohci->tree, ed);
		hcd_to_bus(ohci->hcd)->bandwidth_allocated += ed->load / ed->interval;
		break;
	}
	}
	if ((ohci->flags & OHCI_QUIRK_ZFMICRO) && ed->type == PIPE_INTERRUPT && !ohci->eds_scheduled++)
		mod_timer(&ohci->unlink_watchdog, (jiffies + HZ + HZ - 1) / HZ * HZ);
	return 0;
}

void ed_deschedule(ohci_hcd *ohci, ohci_ed *ed)
{
	ed->hwINFO |= ED_SKIP;
	ohci_q_wmb();
	ed->state = ED_UNLINK;
	switch (ed->type) {
	case PIPE_CONTROL:
	case PIPE_BULK: {
		bool control = ed->type == PIPE_CONTROL;
		ohci_ed **tail = control ? &ohci->ed_controltail : &ohci->ed_bulktail;
		if (!ed->ed_prev) {
			// The list's first: the head register moves on, or the list stops.
			if (!ed->hwNextED) {
				ohci->hc_control &= control ? ~OHCI_CTRL_CLE : ~OHCI_CTRL_BLE;
				ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
			} else {
				ohci_q_wmb();
			}
			ohci_writel(ohci, ed->hwNextED, control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
		} else {
			ed->ed_prev->ed_next = ed->ed_next;
			ed->ed_prev->hwNextED = ed->hwNextED;
		}
		if (*tail == ed) {
			*tail = ed->ed_prev;
			if (*tail)
				(*tail)->ed_next = nullptr;
		} else if (ed->ed_next) {
			ed->ed_next->ed_prev = ed->ed_prev;
		}
		break;
	}
	default:
		if (ed->in_tree) {
			ohci_periodic_unlink(&ohci->tree, ed);
			hcd_to_bus(ohci->hcd)->bandwidth_allocated -= ed->load / ed->interval;
		}
		break;
	}
}

static void start_ed_unlink(ohci_hcd *ohci, ohci_ed *ed) __requires(ohci->lock)
{
	ed->hwINFO |= ED_DEQUEUE;
	ed_deschedule(ohci, ed);
	ed->ed_next = ohci->ed_rm_list;
	ed->ed_prev = nullptr;
	ohci->ed_rm_list = ed;
	// The frame boundary that frees it raises SF.
	ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
	ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE);
	(void)ohci_readl(ohci, OHCI_CONTROL);
	ed->tick = (u16)(ohci_frame_no(ohci) + 1);
}

// ---- TDs ----

// Fills the ED's dummy as the URB's TD number index; the URB's own new TD
// becomes the dummy. The controller sees the TD when tail_p moves.
static void td_fill(ohci_hcd *ohci, u32 info, dma_addr_t data, unsigned int len, urb *u, int index)
	__requires(ohci->lock)
{
	auto *urb_priv = (ohci_urb_priv *)u->hcpriv;
	bool is_iso = info & TD_ISO;
	// Only the URB's last TD interrupts (unless asked not to).
	if (index != urb_priv->length - 1 || (u->transfer_flags & URB_NO_INTERRUPT))
		info |= TD_DI_SET(6);
	ohci_td *td_pt = urb_priv->td[index];
	ohci_td *td = urb_priv->td[index] = urb_priv->ed->dummy;
	urb_priv->ed->dummy = td_pt;
	td->ed = urb_priv->ed;
	td->next_dl_td = nullptr;
	td->index = (u8)index;
	td->urb = u;
	td->data_dma = data;
	if (!len)
		data = 0;
	td->hwINFO = info;
	if (is_iso) {
		td->hwCBP = (u32)data & 0xfffff000u;
		td->hwPSW[0] = (u16)(((u32)data & 0x0fff) | 0xe000);
		td->ed->last_iso = (u16)(info & 0xffff);
	} else {
		td->hwCBP = (u32)data;
	}
	td->hwBE = data ? (u32)(data + len - 1) : 0;
	td->hwNextTD = (u32)td_pt->td_dma;
	list_add_tail(&td->td_list, &td->ed->td_list);
	unsigned int hash = TD_HASH_FUNC((u32)td->td_dma);
	td->td_hash = ohci->td_hash[hash];
	ohci->td_hash[hash] = td;
	ohci_q_wmb();
	td->ed->hwTailP = td->hwNextTD;
}

static void td_submit_urb(ohci_hcd *ohci, urb *u) __requires(ohci->lock)
{
	auto *urb_priv = (ohci_urb_priv *)u->hcpriv;
	usb_bus *bus = hcd_to_bus(ohci->hcd);
	unsigned int data_len = u->transfer_buffer_length;
	bool is_out = usb_pipeout(u->pipe);
	bool periodic = false;
	int cnt = 0;
	u32 info;
	// A cleared toggle bit asks for DATA0 on the next transfer.
	if (!usb_gettoggle(u->dev, usb_pipeendpoint(u->pipe), is_out)) {
		usb_settoggle(u->dev, usb_pipeendpoint(u->pipe), is_out, 1);
		urb_priv->ed->hwHeadP &= ~ED_C;
	}
	urb_priv->td_cnt = 0;
	list_add(&urb_priv->pending, &ohci->pending);
	dma_addr_t data = data_len ? u->transfer_dma : 0;
	switch (urb_priv->ed->type) {
	case PIPE_INTERRUPT:
		periodic = bus->bandwidth_int_reqs++ == 0 && bus->bandwidth_isoc_reqs == 0;
		[[fallthrough]];
	case PIPE_BULK:
		info = is_out ? TD_T_TOGGLE | TD_CC | TD_DP_OUT : TD_T_TOGGLE | TD_CC | TD_DP_IN;
		while (data_len > 4096) {
			td_fill(ohci, info, data, 4096, u, cnt);
			data += 4096;
			data_len -= 4096;
			cnt++;
		}
		// Rounding on the last TD: a short read there is no error.
		if (!(u->transfer_flags & URB_SHORT_NOT_OK))
			info |= TD_R;
		td_fill(ohci, info, data, data_len, u, cnt);
		cnt++;
		if ((u->transfer_flags & URB_ZERO_PACKET) && cnt < urb_priv->length) {
			td_fill(ohci, info, 0, 0, u, cnt);
			cnt++;
		}
		if (urb_priv->ed->type == PIPE_BULK) {
			ohci_q_wmb();
			ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
		}
		break;
	case PIPE_CONTROL:
		info = TD_CC | TD_DP_SETUP | TD_T_DATA0;
		td_fill(ohci, info, u->setup_dma, 8, u, cnt++);
		if (data_len > 0) {
			info = TD_CC | TD_R | TD_T_DATA1 | (is_out ? TD_DP_OUT : TD_DP_IN);
			td_fill(ohci, info, data, data_len, u, cnt++);
		}
		info = (is_out || data_len == 0) ? TD_CC | TD_DP_IN | TD_T_DATA1 : TD_CC | TD_DP_OUT | TD_T_DATA1;
		td_fill(ohci, info, data, 0, u, cnt++);
		ohci_q_wmb();
		ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
		break;
	case PIPE_ISOCHRONOUS:
		for (cnt = 0; cnt < u->number_of_packets; cnt++) {
			int frame = (u->start_frame + cnt * u->interval) & 0xffff;
			td_fill(ohci, TD_CC | TD_ISO | (u32)frame, data + u->iso_frame_desc[cnt].offset,
				u->iso_frame_desc[cnt].length, u, cnt);
		}
		if (bus->bandwidth_isoc_reqs == 0) {
			if (ohci->flags & OHCI_QUIRK_AMD_ISO)
				quirk_amd_pll(0);
			if (ohci->flags & OHCI_QUIRK_AMD_PREFETCH)
				sb800_prefetch(ohci, 1);
		}
		periodic = bus->bandwidth_isoc_reqs++ == 0 && bus->bandwidth_int_reqs == 0;
		break;
	}
	if (periodic) {
		ohci_q_wmb();
		ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
	}
}

int td_done(ohci_hcd *ohci, urb *u, ohci_td *td)
{
	u32 tdINFO = td->hwINFO;
	int status = -EINPROGRESS;
	(void)ohci;
	list_del_init(&td->td_list);
	if (tdINFO & TD_ISO) {
		u16 tdPSW = td->hwPSW[0];
		// Never touched by the controller: the packet keeps its status.
		if (tdINFO & TD_CC)
			return status;
		unsigned int cc = TD_PSW_CC(tdPSW);
		unsigned int dlen;
		if (usb_pipeout(u->pipe)) {
			dlen = u->iso_frame_desc[td->index].length;
		} else {
			if (cc == TD_DATAUNDERRUN)
				cc = TD_CC_NOERROR;
			dlen = TD_PSW_SIZE(tdPSW);
		}
		u->actual_length += dlen;
		u->iso_frame_desc[td->index].actual_length = dlen;
		u->iso_frame_desc[td->index].status = cc_to_error[cc];
	} else {
		int type = usb_pipetype(u->pipe);
		u32 tdBE = td->hwBE;
		unsigned int cc = TD_CC_GET(tdINFO);
		if (cc == TD_DATAUNDERRUN && !(u->transfer_flags & URB_SHORT_NOT_OK))
			cc = TD_CC_NOERROR;
		if (cc != TD_CC_NOERROR && cc < 0x0e)
			status = cc_to_error[cc];
		// The setup packet is not data.
		if ((type != PIPE_CONTROL || td->index != 0) && tdBE != 0) {
			if (td->hwCBP == 0)
				u->actual_length += tdBE - (u32)td->data_dma + 1;
			else
				u->actual_length += td->hwCBP - (u32)td->data_dma;
		}
	}
	return status;
}

// A TD came back with an error and the controller halted the ED: the rest
// of that URB is dropped from the queue (counted as retired), the ED is
// skipped until the completion has run, and un-halted.
static void ed_halted(ohci_hcd *ohci, ohci_td *td, unsigned int cc)
{
	urb *u = td->urb;
	auto *urb_priv = (ohci_urb_priv *)u->hcpriv;
	ohci_ed *ed = td->ed;
	list_head *tmp = td->td_list.next;
	u32 toggle = ed->hwHeadP & ED_C;
	ed->hwINFO |= ED_SKIP;
	ohci_q_wmb();
	ed->hwHeadP &= ~ED_H;
	while (tmp != &ed->td_list) {
		ohci_td *next = list_entry(tmp, ohci_td, td_list);
		tmp = next->td_list.next;
		if (next->urb != u)
			break;
		list_del_init(&next->td_list);
		urb_priv->td_cnt++;
		ed->hwHeadP = next->hwNextTD | toggle;
	}
	switch (cc) {
	case TD_DATAUNDERRUN:
		if (!(u->transfer_flags & URB_SHORT_NOT_OK))
			break;
		[[fallthrough]];
	case TD_CC_STALL:
		if (usb_pipecontrol(u->pipe))
			break;
		[[fallthrough]];
	default:
		ohci_q_dbg(ohci, "urb %p path %s ep%d%s %08x cc %d --> status %d\n", u, u->dev->devpath,
			   usb_pipeendpoint(u->pipe), usb_pipein(u->pipe) ? "in" : "out", td->hwINFO, cc, cc_to_error[cc]);
	}
}

// The controller's done list is newest first: reverse it.
static ohci_td *dl_reverse_done_list(ohci_hcd *ohci) __requires(ohci->lock)
{
	ohci_td *td_rev = nullptr;
	u32 td_dma = READ_ONCE(ohci->hcca->done_head);
	ohci->hcca->done_head = 0;
	ohci_q_wmb();
	while (td_dma) {
		ohci_td *td = dma_to_td(ohci, td_dma);
		if (!td) {
			ohci_q_err(ohci, "bad entry %8x\n", td_dma);
			break;
		}
		td->hwINFO |= TD_DONE;
		unsigned int cc = TD_CC_GET(td->hwINFO);
		// Only the TD that halted the ED has ED_H to go with an error;
		// iso TDs never halt it.
		if (cc != TD_CC_NOERROR && (td->ed->hwHeadP & ED_H))
			ed_halted(ohci, td, cc);
		td->next_dl_td = td_rev;
		td_rev = td;
		td_dma = td->hwNextTD;
	}
	return td_rev;
}

void takeback_td(ohci_hcd *ohci, ohci_td *td, unsigned long *flags) __requires(ohci->lock)
{
	urb *u = td->urb;
	auto *urb_priv = (ohci_urb_priv *)u->hcpriv;
	ohci_ed *ed = td->ed;
	int status = td_done(ohci, u, td);
	urb_priv->td_cnt++;
	// The ED is looked at after the giveback: a stopped controller's
	// endpoint disable waits till then to free it.
	bool given_back = urb_priv->td_cnt == urb_priv->length;
	if (given_back) {
		ohci->takebacks++;
		finish_urb(ohci, u, status, flags);
	}
	// An emptied ED leaves the schedule; a skipped one (after a halt)
	// resumes once its failed URB is gone.
	if (list_empty(&ed->td_list)) {
		if (ed->state == ED_OPER)
			start_ed_unlink(ohci, ed);
	} else if ((ed->hwINFO & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
		ohci_td *first = list_first_entry(&ed->td_list, ohci_td, td_list);
		if (!(first->hwINFO & TD_DONE)) {
			ed->hwINFO &= ~ED_SKIP;
			if (ed->type == PIPE_CONTROL)
				ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
			else if (ed->type == PIPE_BULK)
				ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
		}
	}
	if (given_back)
		ohci->takebacks--;
}

void dl_done_list(ohci_hcd *ohci, unsigned long *flags) __requires(ohci->lock)
{
	ohci_td *td = dl_reverse_done_list(ohci);
	while (td) {
		ohci_td *td_next = td->next_dl_td;
		takeback_td(ohci, td, flags);
		td = td_next;
	}
}

// ---- Removal at frame boundaries ----

// The controller retires an ED's TDs in order, so a done list under way
// holding any of them holds the first.
static bool ed_on_done_list(ohci_ed *ed)
{
	return !list_empty(&ed->td_list) && (list_first_entry(&ed->td_list, ohci_td, td_list)->hwINFO & TD_DONE);
}

void finish_unlinks(ohci_hcd *ohci, u16 tick, unsigned long *flags) __requires(ohci->lock)
{
	usb_hcd *hcd = ohci->hcd;
rescan_all:
	for (ohci_ed **last = &ohci->ed_rm_list, *ed = *last; ed; ed = *last) {
		// TDs at the head of its queue on a done list under way are that
		// pass's to retire, stopped or not: it has the lock dropped for a
		// giveback and takes them back after it, and the interrupt or
		// suspend running it walks this list next.
		if (ed_on_done_list(ed)) {
			last = &ed->ed_next;
			continue;
		}
		if (HC_IS_RUNNING(hcd->state)) {
			// Not before the frame after its removal began, and not while
			// the done list still has to catch up with its queue.
			bool wait = tick_before(tick, ed->tick);
			if (!wait && !list_empty(&ed->td_list)) {
				ohci_td *td = list_first_entry(&ed->td_list, ohci_td, td_list);
				u32 head = ed->hwHeadP & TD_MASK;
				if ((u32)td->td_dma != head) {
					if (ed == ohci->ed_to_check)
						ohci->ed_to_check = nullptr;
					else
						wait = true;
				}
			}
			if (wait) {
				last = &ed->ed_next;
				continue;
			}
		}
		*last = ed->ed_next;
		ed->ed_next = nullptr;
		bool modified = false;
	rescan_this:
		u32 *prev = &ed->hwHeadP;
		ohci_td *td;
		list_for_each_entry(td, &ed->td_list, td_list) {
			urb *u = td->urb;
			auto *urb_priv = (ohci_urb_priv *)u->hcpriv;
			if (!u->unlinked) {
				prev = &td->hwNextTD;
				continue;
			}
			// Out of the hardware chain, the flag bits kept.
			u32 savebits = *prev & ~TD_MASK;
			*prev = td->hwNextTD | savebits;
			u32 toggle = td->hwINFO & TD_TOGGLE_MASK;
			if (toggle == TD_T_DATA0)
				ed->hwHeadP &= ~ED_C;
			else if (toggle == TD_T_DATA1)
				ed->hwHeadP |= ED_C;
			(void)td_done(ohci, u, td);
			urb_priv->td_cnt++;
			if (urb_priv->td_cnt == urb_priv->length) {
				modified = true;
				finish_urb(ohci, u, 0, flags);
			}
			// td_done took it off the queue: start over either way.
			goto rescan_this;
		}
		ed->state = ED_IDLE;
		if ((ohci->flags & OHCI_QUIRK_ZFMICRO) && ed->type == PIPE_INTERRUPT)
			ohci->eds_scheduled--;
		ed->hwHeadP &= ~ED_H;
		ed->hwNextED = 0;
		ohci_q_wmb();
		ed->hwINFO &= ~(ED_SKIP | ED_DEQUEUE);
		if (!list_empty(&ed->td_list) && HC_IS_RUNNING(hcd->state))
			(void)ed_schedule(ohci, ed);
		if (modified)
			goto rescan_all;
	}
	// The control and bulk lists start again once nothing waits.
	if (HC_IS_RUNNING(hcd->state) && hcd->state != HC_STATE_QUIESCING && !ohci->ed_rm_list) {
		u32 command = 0, control = 0;
		bool zf = ohci->flags & OHCI_QUIRK_ZFMICRO;
		if (ohci->ed_controltail) {
			command |= OHCI_CLF;
			if (zf)
				mdelay(1);
			if (!(ohci->hc_control & OHCI_CTRL_CLE)) {
				control |= OHCI_CTRL_CLE;
				ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT_REG);
			}
		}
		if (ohci->ed_bulktail) {
			command |= OHCI_BLF;
			if (zf)
				mdelay(1);
			if (!(ohci->hc_control & OHCI_CTRL_BLE)) {
				control |= OHCI_CTRL_BLE;
				ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT_REG);
			}
		}
		if (control) {
			ohci->hc_control |= control;
			if (zf)
				mdelay(1);
			ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
		}
		if (command) {
			if (zf)
				mdelay(1);
			ohci_writel(ohci, command, OHCI_CMDSTATUS);
		}
	}
}

// With the controller halted: every pending URB given back, -ESHUTDOWN
// unless cancelled already, and every ED off the schedule. An ED whose
// first TDs a done-list pass still holds, its lock dropped for a giveback,
// is left to that pass first and taken then: dropped from the list, the
// URBs queued behind those TDs would never come back.
void ohci_abort_schedule(ohci_hcd *ohci, unsigned long *flags) __requires(ohci->lock)
{
	if (!list_empty(&ohci->pending))
		ohci_q_dbg(ohci, "abort schedule...\n");
	ohci_urb_priv *priv;
	list_for_each_entry(priv, &ohci->pending, pending) {
		ohci_ed *ed = priv->ed;
		switch (ed->state) {
		case ED_OPER:
			ed->state = ED_UNLINK;
			ed->hwINFO |= ED_DEQUEUE;
			ed_deschedule(ohci, ed);
			ed->ed_next = ohci->ed_rm_list;
			ed->ed_prev = nullptr;
			ohci->ed_rm_list = ed;
			break;
		case ED_UNLINK:
			break;
		default:
			ohci_q_dbg(ohci, "bogus ed %p state %d\n", ed, ed->state);
		}
		// Each URB not yet unlinked is cancelled now.
		ohci_td *td;
		list_for_each_entry(td, &ed->td_list, td_list)
			if (!td->urb->unlinked)
				td->urb->unlinked = -ESHUTDOWN;
	}
	for (;;) {
		finish_unlinks(ohci, 0, flags);
		if (!ohci->ed_rm_list)
			break;
		spin_unlock_irqrestore(&ohci->lock, *flags);
		msleep(1);
		spin_lock_irqsave(&ohci->lock, *flags);
	}
}

// ---- URBs in and out ----

int ohci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
	ohci_hcd *ohci = hcd_to_ohci(hcd);
	unsigned int pipe = u->pipe;
	unsigned long flags;
	int size = 0, retval = 0;
	spin_lock_irqsave(&ohci->lock, flags);
	ohci_ed *ed = ed_get(ohci, u->ep, u->dev, pipe, u->interval);
	spin_unlock_irqrestore(&ohci->lock, flags);
	if (!ed)
		return -ENOMEM;
	unsigned int maxp = u->ep->desc.wMaxPacketSize & 0x7ff;
	switch (ed->type) {
	case PIPE_CONTROL:
		if (u->transfer_buffer_length > 4096)
			return -EMSGSIZE;
		size = 2;
		[[fallthrough]];
	default:
		size += (int)(u->transfer_buffer_length / 4096);
		if (u->transfer_buffer_length % 4096)
			size++;
		if (size == 0)
			size++;
		else if ((u->transfer_flags & URB_ZERO_PACKET) && ed->type != PIPE_CONTROL && maxp &&
			 !(u->transfer_buffer_length % maxp))
			size++;
		break;
	case PIPE_ISOCHRONOUS:
		size = u->number_of_packets;
		if (size <= 0)
			return -EINVAL;
		break;
	}
	auto *urb_priv = (ohci_urb_priv *)kzalloc(sizeof(ohci_urb_priv) + (size_t)size * sizeof(ohci_td *), mem_flags);
	if (!urb_priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&urb_priv->pending);
	urb_priv->length = (u16)size;
	urb_priv->ed = ed;
	for (int i = 0; i < size; i++) {
		urb_priv->td[i] = td_alloc(ohci, mem_flags);
		if (!urb_priv->td[i]) {
			urb_priv->length = (u16)i;
			// td_free walks the TD hash, which the interrupt changes.
			spin_lock_irqsave(&ohci->lock, flags);
			urb_free_priv(ohci, urb_priv);
			spin_unlock_irqrestore(&ohci->lock, flags);
			return -ENOMEM;
		}
	}
	spin_lock_irqsave(&ohci->lock, flags);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags) || !HC_IS_RUNNING(hcd->state)) {
		retval = -ENODEV;
		goto fail;
	}
	retval = usb_hcd_link_urb_to_ep(hcd, u);
	if (retval)
		goto fail;
	if (ed->state == ED_IDLE) {
		retval = ed_schedule(ohci, ed);
		if (retval < 0) {
			usb_hcd_unlink_urb_from_ep(hcd, u);
			goto fail;
		}
		if (ed->type == PIPE_ISOCHRONOUS) {
			u16 frame = ohci_frame_no(ohci);
			frame = (u16)(frame + (ed->interval > 8 ? ed->interval : 8));
			frame &= (u16)~(ed->interval - 1);
			frame |= ed->branch;
			u->start_frame = frame;
		}
	} else if (ed->type == PIPE_ISOCHRONOUS) {
		u->start_frame = (u16)(ed->last_iso + ed->interval);
	}
	u->hcpriv = urb_priv;
	td_submit_urb(ohci, u);
fail:
	if (retval)
		urb_free_priv(ohci, urb_priv);
	spin_unlock_irqrestore(&ohci->lock, flags);
	return retval;
}

int ohci_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
	ohci_hcd *ohci = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	int rc = usb_hcd_check_unlink_urb(hcd, u, status);
	if (rc) {
		// Not ours to cancel (done already, or not queued).
	} else if (HC_IS_RUNNING(hcd->state)) {
		// Given back from finish_unlinks, after the next frame boundary.
		auto *urb_priv = (ohci_urb_priv *)u->hcpriv;
		if (urb_priv && urb_priv->ed->state == ED_OPER)
			start_ed_unlink(ohci, urb_priv->ed);
	} else if (u->hcpriv) {
		// Stopped, nothing waits for a frame: the removal ends at once.
		// Giving the URB back here instead freed its TDs still on the
		// ED's queue, and those on a done list under way, which that
		// pass then took back a second time.
		auto *urb_priv = (ohci_urb_priv *)u->hcpriv;
		ohci_ed *ed = urb_priv->ed;
		if (ed->state == ED_OPER) {
			start_ed_unlink(ohci, ed);
		} else if (ed->state == ED_IDLE) {
			// Off the schedule already, with this URB's TDs left on it;
			// finish_unlinks counts a ZFMicro interrupt ED out again.
			if ((ohci->flags & OHCI_QUIRK_ZFMICRO) && ed->type == PIPE_INTERRUPT)
				ohci->eds_scheduled++;
			ed->state = ED_UNLINK;
			ed->ed_next = ohci->ed_rm_list;
			ed->ed_prev = nullptr;
			ohci->ed_rm_list = ed;
		}
		finish_unlinks(ohci, 0, &flags);
	}
	spin_unlock_irqrestore(&ohci->lock, flags);
	return rc;
}

void ohci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep)
{
	ohci_hcd *ohci = hcd_to_ohci(hcd);
	auto *ed = (ohci_ed *)ep->hcpriv;
	unsigned int limit = 1000;
	if (!ed)
		return;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&ohci->lock, flags);
		bool stopped = !HC_IS_RUNNING(hcd->state), force = false;
		for (;;) {
			// Stopped, no frame boundary ends a removal: finish_unlinks
			// ends it now. A removal it leaves, or a takeback still to look
			// at its ED after a giveback, has a pass holding the ED with the
			// lock dropped: waited for as when running, not forced idle.
			if (stopped || force) {
				if (force || ed->state == ED_OPER) {
					// Counted out by finish_unlinks unless scheduled.
					if ((ohci->flags & OHCI_QUIRK_ZFMICRO) && ed->type == PIPE_INTERRUPT &&
					    ed->state == ED_OPER)
						ohci->eds_scheduled--;
					ed->state = ED_IDLE;
				}
				finish_unlinks(ohci, 0, &flags);
			}
			if (ed->state != ED_UNLINK && (force || !stopped || !ohci->takebacks))
				break;
			if (limit-- == 0) {
				ohci_q_warn(ohci, "ED unlink timeout\n");
				if (ohci->flags & OHCI_QUIRK_ZFMICRO) {
					ohci_q_warn(ohci, "Attempting ZF TD recovery\n");
					ohci->ed_to_check = ed;
					ohci->zf_delay = 2;
				}
				force = true;
				continue;
			}
			spin_unlock_irqrestore(&ohci->lock, flags);
			msleep(1);
			goto again;
		}
		if (ed->state == ED_IDLE && list_empty(&ed->td_list)) {
			td_free(ohci, ed->dummy);
			ed_free(ohci, ed);
		} else {
			ohci_q_err(ohci, "leak ed %p (#%02x) state %d%s\n", ed, ep->desc.bEndpointAddress, ed->state,
				   list_empty(&ed->td_list) ? "" : " (has tds)");
			td_free(ohci, ed->dummy);
		}
		ep->hcpriv = nullptr;
		spin_unlock_irqrestore(&ohci->lock, flags);
		return;
	again:;
	}
}

// ---- ZFMicro orphan TDs ----

// An interrupt IN ED whose hardware queue is empty while ours is not: the
// controller may have dropped a TD without writing it to the done list.
static bool ed_looks_suspect(ohci_ed *ed)
{
	return ed->type == PIPE_INTERRUPT && (ed->hwINFO & ED_IN) == ED_IN &&
	       (ed->hwHeadP & TD_MASK) == (ed->hwTailP & TD_MASK) && !list_empty(&ed->td_list);
}

void unlink_watchdog_func(unsigned long data)
{
	auto *ohci = (ohci_hcd *)data;
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	unsigned int max = ohci->eds_scheduled;
	if (max && !ohci->ed_to_check) {
		auto **seen = (ohci_ed **)kcalloc(max, sizeof(ohci_ed *), GFP_ATOMIC);
		unsigned int seen_count = 0;
		if (seen) {
			for (int i = 0; i < NUM_INTS && !ohci->ed_to_check && seen_count < max; i++) {
				for (ohci_ed *ed = ohci->tree.periodic[i]; ed; ed = ed->ed_next) {
					unsigned int j;
					for (j = 0; j < seen_count; j++)
						if (seen[j] == ed)
							break;
					if (j < seen_count)
						continue;	/* a shared tail, seen already */
					if (ed_looks_suspect(ed)) {
						ohci->ed_to_check = ed;
						ohci->zf_delay = 2;
						ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
						ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE);
						(void)ohci_readl(ohci, OHCI_CONTROL);
						break;
					}
					seen[seen_count++] = ed;
					if (seen_count == max)
						break;
				}
			}
			kfree(seen);
		}
	}
	if (ohci->eds_scheduled)
		mod_timer(&ohci->unlink_watchdog, (jiffies + HZ + HZ - 1) / HZ * HZ);
	spin_unlock_irqrestore(&ohci->lock, flags);
}

void ohci_zf_check_sof(ohci_hcd *ohci, unsigned long *flags) __requires(ohci->lock)
{
	ohci_ed *ed = ohci->ed_to_check;
	if (!ed)
		return;
	if (!ed_looks_suspect(ed)) {
		ohci->ed_to_check = nullptr;
		return;
	}
	if (ohci->zf_delay && --ohci->zf_delay)
		return;
	ohci_td *td = list_first_entry(&ed->td_list, ohci_td, td_list);
	ohci_q_warn(ohci, "Reclaiming orphan TD %p\n", td);
	ohci->ed_to_check = nullptr;
	takeback_td(ohci, td, flags);
}
