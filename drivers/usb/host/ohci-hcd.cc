// The OHCI host controller driver: control and bulk lists, a periodic
// chain for interrupt endpoints, and the root hub over the port registers.
#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ehci.h"	/* ehci_wmb */
#include "drivers/usb/host/ohci.h"
#include "drivers/usb/host/ohci-priv.h"
#include "asm/io.h"
#include "vorix/delay.h"
#include "vorix/dma-mapping.h"
#include "vorix/dmapool.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/usb/hcd.h"

static device *ohci_dev(ohci_hcd *o) { return o->hcd->self.controller; }
#define ohci_info(o, fmt, ...) \
	printk(KERN_INFO "%s %s: " fmt, dev_driver_string(ohci_dev(o)), dev_name(ohci_dev(o)), ##__VA_ARGS__)
#define ohci_dbg(o, fmt, ...) \
	printk(KERN_DEBUG "%s %s: " fmt, dev_driver_string(ohci_dev(o)), dev_name(ohci_dev(o)), ##__VA_ARGS__)
#define ohci_err(o, fmt, ...) \
	printk(KERN_ERR "%s %s: " fmt, dev_driver_string(ohci_dev(o)), dev_name(ohci_dev(o)), ##__VA_ARGS__)

int ohci_cc_to_error(unsigned int cc)
{
	switch (cc) {
	case TD_CC_NOERROR:
		return 0;
	case TD_CC_CRC:
	case TD_CC_BITSTUFFING:
	case TD_CC_DATATOGGLEM:
	case TD_PIDCHECK:
		return -EILSEQ;
	case TD_CC_STALL:
		return -EPIPE;
	case TD_DEVNOTRESP:
		return -ETIME;
	case TD_UNEXPECTEDPID:
		return -EPROTO;
	case TD_DATAOVERRUN:
		return -EOVERFLOW;
	case TD_DATAUNDERRUN:
		return -EREMOTEIO;
	case TD_BUFFEROVERRUN:
		return -ECOMM;
	case TD_BUFFERUNDERRUN:
		return -ENOSR;
	default:
		return -EPROTO;
	}
}

static ohci_td *td_alloc(ohci_hcd *o, gfp_t flags)
{
	dma_addr_t dma;
	auto *td = (ohci_td *)dma_pool_alloc(o->td_pool, flags, &dma);
	if (!td)
		return nullptr;
	memset(td, 0, sizeof(*td));
	td->td_dma = dma;
	td->hwINFO = TD_CC;
	INIT_LIST_HEAD(&td->td_list);
	return td;
}

static void td_free(ohci_hcd *o, ohci_td *td) { dma_pool_free(o->td_pool, td, td->td_dma); }

static void urb_free_tds(ohci_hcd *o, urb *u)
{
	auto *priv = (ohci_urb_priv *)u->hcpriv;
	if (!priv)
		return;
	while (!list_empty(&priv->tds)) {
		ohci_td *td = list_first_entry(&priv->tds, ohci_td, td_list);
		list_del(&td->td_list);
		td_free(o, td);
	}
	list_del(&priv->node);
	kfree(priv);
	u->hcpriv = nullptr;
}

static urb *ed_first_urb(ohci_ed *ed)
{
	return list_empty(&ed->urbs) ? nullptr : list_first_entry(&ed->urbs, ohci_urb_priv, node)->u;
}

static void ed_start(ohci_hcd *o, ohci_ed *ed)
{
	urb *u = ed_first_urb(ed);
	if (!u || ed->running)
		return;
	auto *priv = (ohci_urb_priv *)u->hcpriv;
	ohci_td *first = list_first_entry(&priv->tds, ohci_td, td_list);
	ehci_wmb();
	// The chain ends at the dummy, which is the tail: consistent at every step.
	ed->hwHeadP = (u32)first->td_dma | (ed->hwHeadP & ED_C);
	ehci_wmb();
	ed->running = 1;
	if (ed->type == PIPE_CONTROL)
		ohci_writel(o, OHCI_CLF, OHCI_CMDSTATUS);
	else if (ed->type == PIPE_BULK)
		ohci_writel(o, OHCI_BLF, OHCI_CMDSTATUS);
}

static void td_fill(ohci_td *td, u32 info, dma_addr_t data, unsigned int len, ohci_td *next)
{
	td->hwINFO = info;
	td->hwCBP = len ? (u32)data : 0;
	td->hwBE = len ? (u32)(data + len - 1) : 0;
	td->hwNextTD = (u32)next->td_dma;
	td->data_dma = data;
	td->len = len;
}

static int td_submit_urb(ohci_hcd *o, urb *u, ohci_urb_priv *priv, ohci_ed *ed, gfp_t flags)
{
	bool is_out = usb_pipeout(u->pipe);
	unsigned int len = u->transfer_buffer_length;
	dma_addr_t data = u->transfer_dma;
	int n = 1;
	if (usb_pipecontrol(u->pipe))
		n = 2 + (len + 4095) / 4096;
	else
		n = len ? (int)((len + 4095) / 4096) : 1;
	if ((u->transfer_flags & URB_ZERO_PACKET) && is_out && len && !(len % (u->ep->desc.wMaxPacketSize & 0x7ff)))
		n++;
	ohci_td *tds[n + 1];
	for (int i = 0; i < n; i++) {
		tds[i] = td_alloc(o, flags);
		if (!tds[i]) {
			while (--i >= 0)
				td_free(o, tds[i]);
			return -ENOMEM;
		}
	}
	tds[n] = ed->dummy;
	int i = 0;
	u32 dir = is_out ? TD_DP_OUT : TD_DP_IN;
	if (usb_pipecontrol(u->pipe)) {
		td_fill(tds[i], TD_CC | TD_DP_SETUP | TD_T_DATA0 | TD_DI_SET(7), u->setup_dma, 8, tds[i + 1]);
		i++;
		bool first = true;
		while (len) {
			unsigned int chunk = len < 4096 ? len : 4096;
			td_fill(tds[i], TD_CC | dir | TD_R | (first ? TD_T_DATA1 : TD_T_TOGGLE) | TD_DI_SET(7), data,
				chunk, tds[i + 1]);
			data += chunk;
			len -= chunk;
			first = false;
			i++;
		}
		u32 sdir = (is_out || !u->transfer_buffer_length) ? TD_DP_IN : TD_DP_OUT;
		td_fill(tds[i], TD_CC | sdir | TD_T_DATA1, 0, 0, tds[i + 1]);
		i++;
	} else {
		do {
			unsigned int chunk = len < 4096 ? len : 4096;
			bool last = chunk == len;
			u32 info = TD_CC | dir | TD_T_TOGGLE | TD_DI_SET(7);
			// Short reads halt the queue but on the last TD: the rest of a
			// transfer that ended short must not run.
			if (last && !(u->transfer_flags & URB_SHORT_NOT_OK))
				info |= TD_R;
			td_fill(tds[i], info, data, chunk, tds[i + 1]);
			data += chunk;
			len -= chunk;
			i++;
		} while (len);
		if (i < n) {
			td_fill(tds[i], TD_CC | dir | TD_T_TOGGLE, 0, 0, tds[i + 1]);
			i++;
		}
	}
	// Interrupt when the last one retires.
	tds[i - 1]->hwINFO &= ~TD_DI_SET(7);
	for (int k = 0; k < i; k++)
		list_add_tail(&tds[k]->td_list, &priv->tds);
	return 0;
}

// 1 when the ED's first URB is done, its status in *status.
static int urb_progress(urb *u, int *status)
{
	auto *priv = (ohci_urb_priv *)u->hcpriv;
	bool control = usb_pipecontrol(u->pipe);
	unsigned int actual = 0;
	ohci_td *td;
	int idx = 0, count = 0;
	list_for_each_entry(td, &priv->tds, td_list)
		count++;
	list_for_each_entry(td, &priv->tds, td_list) {
		u32 info = READ_ONCE(td->hwINFO);
		unsigned int cc = TD_CC_GET(info);
		bool data = !control || (idx != 0 && idx != count - 1);
		idx++;
		if (cc == TD_NOTACCESSED)
			return 0;
		u32 cbp = READ_ONCE(td->hwCBP);
		unsigned int moved = td->len;
		if (cbp)
			moved = cbp - (u32)td->data_dma;
		if (data)
			actual += moved;
		if (cc == TD_DATAUNDERRUN && !(u->transfer_flags & URB_SHORT_NOT_OK)) {
			u->actual_length = actual;
			*status = 0;
			return 1;
		}
		if (cc != TD_CC_NOERROR) {
			u->actual_length = actual;
			*status = ohci_cc_to_error(cc);
			return 1;
		}
		// Short with rounding on the last data TD: the transfer ends here.
		if (data && cbp && !control) {
			u->actual_length = actual;
			*status = 0;
			return 1;
		}
	}
	u->actual_length = actual;
	*status = 0;
	return 1;
}

static void giveback_locked(ohci_hcd *o, urb *u, int status, unsigned long *flags) __requires(o->lock)
{
	urb_free_tds(o, u);
	usb_hcd_unlink_urb_from_ep(o->hcd, u);
	spin_unlock_irqrestore(&o->lock, *flags);
	usb_hcd_giveback_urb(o->hcd, u, status);
	spin_lock_irqsave(&o->lock, *flags);
}

// What finished on the ED goes back; a halted or cancelled queue is
// reset to the dummy (the ED is skipped or halted then, so the HC keeps off).
static bool ed_completions(ohci_hcd *o, ohci_ed *ed, unsigned long *flags) __requires(o->lock)
{
	urb *u = ed_first_urb(ed);
	if (!u || !ed->running)
		return false;
	int status;
	bool done = urb_progress(u, &status);
	bool halted = ed->hwHeadP & ED_H;
	if (!done && !(u->unlinked && (ed->hwINFO & ED_SKIP)))
		return false;
	if (!done)
		status = u->unlinked;
	// Off the hardware: the head back at the dummy, the toggle kept.
	ed->hwHeadP = (u32)ed->dummy->td_dma | (status == -EPIPE ? 0 : (ed->hwHeadP & ED_C));
	(void)halted;
	ed->running = 0;
	giveback_locked(o, u, u->unlinked ? u->unlinked : status, flags);
	if (!ed->dead) {
		ed->hwINFO &= ~ED_SKIP;
		ed_start(o, ed);
	}
	return true;
}

static void scan_eds(ohci_hcd *o, unsigned long *flags) __requires(o->lock)
{
restart:
	for (int t = 0; t < 4; t++)
		for (ohci_ed *ed = o->ed_lists[t]; ed; ed = ed->next)
			if (ed_completions(o, ed, flags))
				goto restart;
	// Cancelled URBs that never reached the hardware.
	for (int t = 0; t < 4; t++)
		for (ohci_ed *ed = o->ed_lists[t]; ed; ed = ed->next) {
			ohci_urb_priv *p;
			list_for_each_entry(p, &ed->urbs, node) {
				if (p->u->unlinked && (ed_first_urb(ed) != p->u || !ed->running)) {
					giveback_locked(o, p->u, p->u->unlinked, flags);
					goto restart;
				}
			}
		}
}

static int ohci_irq(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	u32 ints = ohci_readl(o, OHCI_INTRSTATUS);
	if (ints == ~0u) {
		spin_unlock_irqrestore(&o->lock, flags);
		return IRQ_NONE;
	}
	ints &= ohci_readl(o, OHCI_INTRENABLE);
	if (!ints) {
		spin_unlock_irqrestore(&o->lock, flags);
		return IRQ_NONE;
	}
	ohci_writel(o, ints, OHCI_INTRSTATUS);
	if (ints & OHCI_INTR_UE) {
		ohci_err(o, "OHCI Unrecoverable Error, disabled\n");
		hcd->state = HC_STATE_HALT;
		ohci_writel(o, OHCI_HCR, OHCI_CMDSTATUS);
	}
	if (ints & (OHCI_INTR_WDH | OHCI_INTR_SF))
		scan_eds(o, &flags);
	spin_unlock_irqrestore(&o->lock, flags);
	if (ints & OHCI_INTR_RHSC)
		usb_hcd_poll_rh_status(hcd);
	return IRQ_HANDLED;
}

static void ohci_watchdog(unsigned long data)
{
	auto *o = (ohci_hcd *)data;
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	if (o->hcd->state == HC_STATE_RUNNING) {
		scan_eds(o, &flags);
		mod_timer(&o->watchdog, jiffies + 100);
	}
	spin_unlock_irqrestore(&o->lock, flags);
}

static ohci_ed *ed_make(ohci_hcd *o, urb *u, gfp_t flags, int *err)
{
	dma_addr_t dma;
	*err = -ENOMEM;
	auto *ed = (ohci_ed *)dma_pool_alloc(o->ed_pool, flags, &dma);
	if (!ed)
		return nullptr;
	memset(ed, 0, sizeof(*ed));
	ed->dma = dma;
	ed->dummy = td_alloc(o, flags);
	if (!ed->dummy) {
		dma_pool_free(o->ed_pool, ed, dma);
		return nullptr;
	}
	INIT_LIST_HEAD(&ed->urbs);
	ed->type = (int)usb_pipetype(u->pipe);
	u32 info = (u32)usb_pipedevice(u->pipe) | ((u32)usb_pipeendpoint(u->pipe) << 7) |
		   ((u32)(u->ep->desc.wMaxPacketSize & 0x7ff) << 16);
	if (ed->type != PIPE_CONTROL)
		info |= usb_pipeout(u->pipe) ? ED_OUT : ED_IN;
	if (u->dev->speed == USB_SPEED_LOW)
		info |= ED_LOWSPEED;
	ed->hwINFO = info;
	ed->hwTailP = ed->hwHeadP = (u32)ed->dummy->td_dma;
	// Into the hardware list of its type, at the head.
	switch (ed->type) {
	case PIPE_CONTROL:
		ed->hwNextED = ohci_readl(o, OHCI_ED_CONTROLHEAD);
		ehci_wmb();
		ohci_writel(o, (u32)dma, OHCI_ED_CONTROLHEAD);
		break;
	case PIPE_BULK:
		ed->hwNextED = ohci_readl(o, OHCI_ED_BULKHEAD);
		ehci_wmb();
		ohci_writel(o, (u32)dma, OHCI_ED_BULKHEAD);
		break;
	case PIPE_INTERRUPT: {
		ed->interval = (u16)(u->interval < NUM_INTS ? (u->interval > 0 ? u->interval : 1) : NUM_INTS);
		ed->load = (u16)(ehci_fsls_bus_ns(u->dev->speed == USB_SPEED_LOW, usb_pipein(u->pipe), false,
						  u->ep->desc.wMaxPacketSize & 0x7ff) / 1000);
		int branch = ohci_balance(&o->tree, ed->interval, ed->load);
		if (branch < 0) {
			ohci_dbg(o, "ERR %d, interval %d msecs, load %d\n", branch, ed->interval, ed->load);
			td_free(o, ed->dummy);
			dma_pool_free(o->ed_pool, ed, dma);
			*err = branch;
			return nullptr;
		}
		ed->branch = (u8)branch;
		ohci_periodic_link(&o->tree, ed);
		hcd_to_bus(o->hcd)->bandwidth_allocated += ed->load / ed->interval;
		break;
	}
	}
	ed->next = o->ed_lists[ed->type];
	o->ed_lists[ed->type] = ed;
	return ed;
}

static int ohci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	if (usb_pipeisoc(u->pipe))
		return -ENOSYS;	/* isochronous transfers are not built */
	auto *priv = (ohci_urb_priv *)kzalloc(sizeof(ohci_urb_priv), mem_flags);
	if (!priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&priv->tds);
	INIT_LIST_HEAD(&priv->node);
	priv->u = u;
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	auto *ed = (ohci_ed *)u->ep->hcpriv;
	int rc;
	if (!ed) {
		ed = ed_make(o, u, GFP_ATOMIC, &rc);
		if (!ed)
			goto fail;
		u->ep->hcpriv = ed;
	}
	if (ed->dead) {
		rc = -ENODEV;
		goto fail;
	}
	if (ed->type == PIPE_CONTROL && list_empty(&ed->urbs))
		ed->hwINFO = (ed->hwINFO & ~(0x7fu | (0x7ffu << 16))) | usb_pipedevice(u->pipe) |
			     ((u32)(u->ep->desc.wMaxPacketSize & 0x7ff) << 16);
	priv->ed = ed;
	rc = td_submit_urb(o, u, priv, ed, GFP_ATOMIC);
	if (rc)
		goto fail;
	rc = usb_hcd_link_urb_to_ep(hcd, u);
	if (rc) {
		while (!list_empty(&priv->tds)) {
			ohci_td *td = list_first_entry(&priv->tds, ohci_td, td_list);
			list_del(&td->td_list);
			td_free(o, td);
		}
		goto fail;
	}
	u->hcpriv = priv;
	list_add_tail(&priv->node, &ed->urbs);
	if (!(ed->hwINFO & ED_SKIP))
		ed_start(o, ed);
	spin_unlock_irqrestore(&o->lock, flags);
	return 0;
fail:
	spin_unlock_irqrestore(&o->lock, flags);
	kfree(priv);
	return rc;
}

static int ohci_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	int rc = usb_hcd_check_unlink_urb(hcd, u, status);
	if (rc == 0 && u->hcpriv) {
		auto *priv = (ohci_urb_priv *)u->hcpriv;
		ohci_ed *ed = priv->ed;
		if (ed_first_urb(ed) == u && ed->running) {
			// Skipped from the next frame on; the watchdog or the
			// start-of-frame interrupt finishes it.
			ed->hwINFO |= ED_SKIP;
			ohci_writel(o, OHCI_INTR_SF, OHCI_INTRSTATUS);
			ohci_writel(o, OHCI_INTR_SF, OHCI_INTRENABLE);
		} else {
			giveback_locked(o, u, status, &flags);
		}
	}
	spin_unlock_irqrestore(&o->lock, flags);
	return rc;
}

static void ohci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	auto *ed = (ohci_ed *)ep->hcpriv;
	if (!ed) {
		spin_unlock_irqrestore(&o->lock, flags);
		return;
	}
	ed->dead = 1;
	ed->hwINFO |= ED_SKIP;
	spin_unlock_irqrestore(&o->lock, flags);
	msleep(2);	/* a frame boundary: the HC has let go of it */
	spin_lock_irqsave(&o->lock, flags);
	// Out of the hardware list and ours.
	ohci_ed **pp = &o->ed_lists[ed->type];
	ohci_ed *prev = nullptr;
	while (*pp && *pp != ed) {
		prev = *pp;
		pp = &(*pp)->next;
	}
	if (*pp)
		*pp = ed->next;
	if (ed->type == PIPE_INTERRUPT) {
		if (ed->in_tree) {
			ohci_periodic_unlink(&o->tree, ed);
			hcd_to_bus(o->hcd)->bandwidth_allocated -= ed->load / ed->interval;
		}
	} else if (prev)
		prev->hwNextED = ed->hwNextED;
	else if (ed->type == PIPE_CONTROL)
		ohci_writel(o, ed->hwNextED, OHCI_ED_CONTROLHEAD);
	else if (ed->type == PIPE_BULK)
		ohci_writel(o, ed->hwNextED, OHCI_ED_BULKHEAD);
	ep->hcpriv = nullptr;
	spin_unlock_irqrestore(&o->lock, flags);
	msleep(2);
	td_free(o, ed->dummy);
	dma_pool_free(o->ed_pool, ed, ed->dma);
}

static void ohci_endpoint_reset(usb_hcd *hcd, usb_host_endpoint *ep)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	auto *ed = (ohci_ed *)ep->hcpriv;
	if (ed && list_empty(&ed->urbs))
		ed->hwHeadP &= ~ED_C;
	spin_unlock_irqrestore(&o->lock, flags);
}

static int ohci_get_frame(usb_hcd *hcd) { return (int)(hcd_to_ohci(hcd)->hcca->frame_no & 0xffff); }

// ---- Root hub ----

static int ohci_hub_status_data(usb_hcd *hcd, char *buf)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	int changed = 0;
	memset(buf, 0, 1 + o->num_ports / 8);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		return 0;
	if (ohci_readl(o, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) {
		buf[0] = 1;	/* the hub's own change */
		changed = 1;
	}
	for (unsigned int i = 0; i < o->num_ports; i++) {
		if (ohci_readl(o, OHCI_RH_PORT(i)) & RH_PS_CHANGES) {
			buf[(i + 1) / 8] |= (char)(1 << ((i + 1) % 8));
			changed = 1;
		}
	}
	return changed ? 1 + (int)o->num_ports / 8 : 0;
}

// A root-port reset from 10 ms pulses until the frame counter has moved
// 10 frames (at most two pulses); the hub driver polls for its end.
static int root_port_reset(ohci_hcd *o, unsigned int port)
{
	unsigned int reg = OHCI_RH_PORT(port);
	u16 reset_done = (u16)(ohci_readl(o, OHCI_FMNUMBER) + 10);
	for (int pulses = 2; pulses > 0; pulses--) {
		u32 temp = 0;
		int limit;
		for (limit = 20; limit > 0; limit--) {
			temp = ohci_readl(o, reg);
			if (temp == ~0u)
				return -ESHUTDOWN;
			if (!(temp & RH_PS_PRS))
				break;
			udelay(500);
		}
		if (!limit) {
			ohci_dbg(o, "port[%d] reset timeout, stat %08x\n", port, temp);
			return 0;
		}
		if (!(temp & RH_PS_CCS))
			return 0;
		if (temp & RH_PS_PRSC)
			ohci_writel(o, RH_PS_PRSC, reg);
		ohci_writel(o, RH_PS_PRS, reg);
		msleep(10);
		u16 now = (u16)ohci_readl(o, OHCI_FMNUMBER);
		if ((s16)(now - reset_done) >= 0)
			break;
	}
	return 0;
}

static void port_status_line(ohci_hcd *o, unsigned int port, u32 v)
{
	ohci_dbg(o, "%s roothub.portstatus [%d] = 0x%08x%s%s%s%s%s%s%s%s%s%s%s%s\n", "GetStatus", port, v,
		 (v & RH_PS_PRSC) ? " PRSC" : "", (v & RH_PS_OCIC) ? " OCIC" : "", (v & RH_PS_PSSC) ? " PSSC" : "",
		 (v & RH_PS_PESC) ? " PESC" : "", (v & RH_PS_CSC) ? " CSC" : "", (v & RH_PS_LSDA) ? " LSDA" : "",
		 (v & RH_PS_PPS) ? " PPS" : "", (v & RH_PS_PRS) ? " PRS" : "", (v & RH_PS_POCI) ? " POCI" : "",
		 (v & RH_PS_PSS) ? " PSS" : "", (v & RH_PS_PES) ? " PES" : "", (v & RH_PS_CCS) ? " CCS" : "");
}

static int ohci_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		return -ESHUTDOWN;
	bool port_request = typeReq == ClearPortFeature || typeReq == SetPortFeature || typeReq == GetPortStatus;
	if (port_request && (!wIndex || wIndex > o->num_ports))
		return -EPIPE;
	unsigned int port = wIndex - 1u;
	switch (typeReq) {
	case ClearHubFeature:
		if (wValue == C_HUB_OVER_CURRENT)
			ohci_writel(o, RH_HS_OCIC, OHCI_RH_STATUS);
		else if (wValue != C_HUB_LOCAL_POWER)
			return -EPIPE;
		return 0;
	case SetHubFeature:
		return wValue == C_HUB_LOCAL_POWER || wValue == C_HUB_OVER_CURRENT ? 0 : -EPIPE;
	case GetHubStatus: {
		u32 st = ohci_readl(o, OHCI_RH_STATUS) & 0x7fff7fff;
		memcpy(buf, &st, 4);
		return 0;
	}
	case GetHubDescriptor:
		ohci_hub_descriptor(ohci_readl(o, OHCI_RH_A), ohci_readl(o, OHCI_RH_B), o->num_ports, (u8 *)buf);
		return 0;
	case GetPortStatus: {
		u32 st = ohci_readl(o, OHCI_RH_PORT(port));
		if (st == ~0u)
			hcd->state = HC_STATE_HALT;
		if (st & 0xffff0000u)
			port_status_line(o, port, st);
		memcpy(buf, &st, 4);
		return 0;
	}
	case SetPortFeature:
		switch (wValue) {
		case USB_PORT_FEAT_SUSPEND:
			ohci_writel(o, RH_PS_PSS, OHCI_RH_PORT(port));
			return 0;
		case USB_PORT_FEAT_POWER:
			ohci_writel(o, RH_PS_PPS, OHCI_RH_PORT(port));
			return 0;
		case USB_PORT_FEAT_RESET:
			return root_port_reset(o, port);
		default:
			return -EPIPE;
		}
	case ClearPortFeature: {
		u32 bit;
		switch (wValue) {
		case USB_PORT_FEAT_ENABLE:
			bit = RH_PS_CCS;
			break;
		case USB_PORT_FEAT_SUSPEND:
			bit = RH_PS_POCI;
			break;
		case USB_PORT_FEAT_POWER:
			bit = RH_PS_LSDA;
			break;
		case USB_PORT_FEAT_C_CONNECTION:
			bit = RH_PS_CSC;
			break;
		case USB_PORT_FEAT_C_ENABLE:
			bit = RH_PS_PESC;
			break;
		case USB_PORT_FEAT_C_SUSPEND:
			bit = RH_PS_PSSC;
			break;
		case USB_PORT_FEAT_C_OVER_CURRENT:
			bit = RH_PS_OCIC;
			break;
		case USB_PORT_FEAT_C_RESET:
			bit = RH_PS_PRSC;
			break;
		default:
			return -EPIPE;
		}
		ohci_writel(o, bit, OHCI_RH_PORT(port));
		return 0;
	}
	default:
		return -EPIPE;
	}
}

// ---- Start and stop ----

static int ohci_setup(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	spin_lock_init(&o->lock);
	o->hcd = hcd;
	o->regs = (u8 *)hcd->regs;
	setup_timer(&o->watchdog, ohci_watchdog, (unsigned long)o);
	device *dev = hcd->self.controller;
	o->td_pool = dma_pool_create("ohci_td", dev, sizeof(ohci_td), 32, 4096);
	o->ed_pool = dma_pool_create("ohci_ed", dev, sizeof(ohci_ed), 32, 4096);
	o->hcca = (ohci_hcca *)dma_alloc_coherent(dev, sizeof(ohci_hcca), &o->hcca_dma, GFP_KERNEL);
	if (!o->td_pool || !o->ed_pool || !o->hcca) {
		ohci_err(o, "out of memory for the schedules\n");
		return -ENOMEM;
	}
	memset(o->hcca, 0, sizeof(*o->hcca));
	memset(&o->tree, 0, sizeof(o->tree));
	o->tree.int_table = o->hcca->int_table;
	// Firmware that still owns the controller gives it up on request.
	if (ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_IR) {
		ohci_writel(o, OHCI_OCR, OHCI_CMDSTATUS);
		for (int t = 0; t < 500 && (ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_IR); t++)
			msleep(1);
		if (ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_IR)
			ohci_info(o, "USB HC takeover failed!  (BIOS/SMM bug)\n");
	}
	// Firmware may have left the bus running with ports it enabled, or
	// powered off for devices it had no use for: those would never show
	// their connection again. Start from a bus reset instead.
	ohci_writel(o, ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_RWC, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
	o->fminterval = ohci_readl(o, OHCI_FMINTERVAL) & 0x3fff;
	if (o->fminterval != 11999)
		o->fminterval = 11999;
	o->num_ports = ohci_readl(o, OHCI_RH_A) & RH_A_NDP;
	if (!o->num_ports || o->num_ports > 15) {
		ohci_err(o, "bogus NDP=%d\n", o->num_ports);
		return -ENODEV;
	}
	return 0;
}

static int ohci_run(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	// The bus leaves reset, or resume, only after the time it must spend there.
	u32 ctl = ohci_readl(o, OHCI_CONTROL);
	unsigned int wait = 0;
	switch (ctl & OHCI_CTRL_HCFS) {
	case OHCI_USB_OPER:
		break;
	case OHCI_USB_SUSPEND:
	case OHCI_USB_RESUME:
		ctl = (ctl & OHCI_CTRL_RWC) | OHCI_USB_RESUME;
		wait = 10;
		break;
	default:
		ctl &= OHCI_CTRL_RWC;
		wait = 50;
		break;
	}
	ohci_writel(o, ctl, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	msleep(wait);
	ohci_writel(o, OHCI_HCR, OHCI_CMDSTATUS);
	for (int t = 0; t < 30 && (ohci_readl(o, OHCI_CMDSTATUS) & OHCI_HCR); t++)
		udelay(1);
	if (ohci_readl(o, OHCI_CMDSTATUS) & OHCI_HCR) {
		ohci_err(o, "USB HC reset timed out!\n");
		return -1;
	}
	ohci_writel(o, 0, OHCI_ED_CONTROLHEAD);
	ohci_writel(o, 0, OHCI_ED_BULKHEAD);
	ohci_writel(o, (u32)o->hcca_dma, OHCI_HCCA);
	u32 fi = o->fminterval;
	u32 fsmps = (6 * (fi - 210)) / 7;
	ohci_writel(o, (fsmps << 16) | fi | (1u << 31), OHCI_FMINTERVAL);
	ohci_writel(o, (fi * 9) / 10, OHCI_PERIODICSTART);
	ohci_writel(o, 0x628, OHCI_LSTHRESH);
	o->hc_control = OHCI_CTRL_CBSR | OHCI_CTRL_PLE | OHCI_CTRL_CLE | OHCI_CTRL_BLE | OHCI_USB_OPER;
	ohci_writel(o, o->hc_control, OHCI_CONTROL);
	hcd->state = HC_STATE_RUNNING;
	ohci_writel(o, ~0u, OHCI_INTRSTATUS);
	ohci_writel(o, OHCI_INTR_MIE | OHCI_INTR_UE | OHCI_INTR_WDH | OHCI_INTR_RHSC, OHCI_INTRENABLE);
	ohci_writel(o, RH_HS_LPSC, OHCI_RH_STATUS);
	u32 rh_a = ohci_readl(o, OHCI_RH_A);
	msleep(RH_A_POTPGT(rh_a) * 2 > 20 ? RH_A_POTPGT(rh_a) * 2 : 20);
	for (unsigned int i = 0; i < o->num_ports; i++)
		ohci_writel(o, RH_PS_PPS, OHCI_RH_PORT(i));
	mod_timer(&o->watchdog, jiffies + 100);
	set_bit(1, &usb_hcds_loaded);
	ohci_create_debug_files(o);
	ohci_dump(o);
	ohci_info(o, "OHCI controller started, %d ports\n", o->num_ports);
	return 0;
}

static void ohci_stop(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	ohci_dump(o);
	del_timer_sync(&o->watchdog);
	ohci_remove_debug_files(o);
	ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
	ohci_writel(o, OHCI_HCR, OHCI_CMDSTATUS);
	udelay(10);
	device *dev = hcd->self.controller;
	if (o->hcca)
		dma_free_coherent(dev, sizeof(ohci_hcca), o->hcca, o->hcca_dma);
	o->hcca = nullptr;
	dma_pool_destroy(o->td_pool);
	dma_pool_destroy(o->ed_pool);
	o->td_pool = o->ed_pool = nullptr;
}

static void ohci_write_fminterval(ohci_hcd *o)
{
	u32 fi = o->fminterval;
	u32 fsmps = (6 * (fi - 210)) / 7;
	u32 fit = (ohci_readl(o, OHCI_FMINTERVAL) & (1u << 31)) ^ (1u << 31);
	ohci_writel(o, (fsmps << 16) | fi | fit, OHCI_FMINTERVAL);
	ohci_writel(o, ((fi * 9) / 10) & 0x3fff, OHCI_PERIODICSTART);
}

// Stops the schedules, retires what finished, and puts the controller in
// its suspend state. Wake-up is not armed. Lock held; dropped for a sleep.
static int ohci_rh_suspend(ohci_hcd *o, unsigned long *flags) __requires(o->lock)
{
	o->hc_control = ohci_readl(o, OHCI_CONTROL);
	switch (o->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_RESUME:
		ohci_dbg(o, "resume/suspend?\n");
		o->hc_control = (o->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_RESET;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		(void)ohci_readl(o, OHCI_CONTROL);
		[[fallthrough]];
	case OHCI_USB_RESET:
		ohci_dbg(o, "needs reinit!\n");
		return -EBUSY;
	case OHCI_USB_SUSPEND:
		ohci_dbg(o, "already suspended\n");
		return 0;
	default:
		break;
	}
	ohci_dbg(o, "%s root hub\n", "suspend");
	if (o->hc_control & OHCI_SCHED_ENABLES) {
		o->hc_control &= ~OHCI_SCHED_ENABLES;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		o->hc_control = ohci_readl(o, OHCI_CONTROL);
		ohci_writel(o, OHCI_INTR_SF, OHCI_INTRSTATUS);
		ohci_dbg(o, "stopping schedules ...\n");
		spin_unlock_irqrestore(&o->lock, *flags);
		msleep(8);
		spin_lock_irqsave(&o->lock, *flags);
	}
	scan_eds(o, flags);
	ohci_writel(o, OHCI_INTR_RHSC | OHCI_INTR_RD, OHCI_INTRDISABLE);
	o->hc_control &= ~OHCI_CTRL_RWE;
	o->hc_control = (o->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_SUSPEND;
	ohci_writel(o, o->hc_control, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	o->next_state_change = jiffies + msecs_to_jiffies(5);
	return 0;
}

// Resume signalling, then the controller made operational again with its
// lists where they were. Lock held; dropped around the sleeps.
static int ohci_rh_resume(ohci_hcd *o, unsigned long *flags) __requires(o->lock)
{
	o->hc_control = ohci_readl(o, OHCI_CONTROL);
	if (o->hc_control & (OHCI_CTRL_IR | OHCI_SCHED_ENABLES)) {
		ohci_dbg(o, "duplicate resume\n");
		return 0;
	}
	switch (o->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_SUSPEND:
		o->hc_control &= ~(OHCI_CTRL_HCFS | OHCI_SCHED_ENABLES);
		o->hc_control |= OHCI_USB_RESUME;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		(void)ohci_readl(o, OHCI_CONTROL);
		ohci_dbg(o, "%s root hub\n", "resume");
		break;
	case OHCI_USB_RESUME:
		ohci_dbg(o, "%swakeup root hub\n", "");
		break;
	case OHCI_USB_OPER:
		ohci_dbg(o, "snapshot resume? reinit\n");
		return -EBUSY;
	default:
		ohci_dbg(o, "lost power\n");
		return -EBUSY;
	}
	spin_unlock_irqrestore(&o->lock, *flags);
	msleep(33);
	spin_lock_irqsave(&o->lock, *flags);
	if ((ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_HCFS) != OHCI_USB_RESUME) {
		ohci_err(o, "controller won't resume\n");
		return -EBUSY;
	}
	ohci_writel(o, 0, OHCI_ED_CONTROLHEAD);
	ohci_writel(o, 0, OHCI_ED_CONTROLCURRENT_REG);
	ohci_writel(o, 0, OHCI_ED_BULKHEAD);
	ohci_writel(o, 0, OHCI_ED_BULKCURRENT_REG);
	ohci_writel(o, 0, OHCI_ED_PERIODCURRENT);
	ohci_writel(o, (u32)o->hcca_dma, OHCI_HCCA);
	ohci_write_fminterval(o);
	ohci_writel(o, OHCI_INTR_MIE | OHCI_INTR_UE | OHCI_INTR_WDH | OHCI_INTR_RHSC, OHCI_INTRENABLE);
	ohci_writel(o, OHCI_USB_OPER, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	spin_unlock_irqrestore(&o->lock, *flags);
	msleep(3);
	spin_lock_irqsave(&o->lock, *flags);
	o->hc_control = (o->hc_control & OHCI_CTRL_RWC) | OHCI_USB_OPER | OHCI_CTRL_CBSR;
	ohci_writel(o, o->hc_control, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	spin_unlock_irqrestore(&o->lock, *flags);
	msleep(10);
	spin_lock_irqsave(&o->lock, *flags);
	o->next_state_change = jiffies + msecs_to_jiffies(300);
	// The lists where they were; the periodic one always runs here.
	u32 enables = OHCI_CTRL_PLE, command = 0;
	if (o->ed_lists[PIPE_CONTROL]) {
		ohci_writel(o, (u32)o->ed_lists[PIPE_CONTROL]->dma, OHCI_ED_CONTROLHEAD);
		enables |= OHCI_CTRL_CLE;
		command |= OHCI_CLF;
	}
	if (o->ed_lists[PIPE_BULK]) {
		ohci_writel(o, (u32)o->ed_lists[PIPE_BULK]->dma, OHCI_ED_BULKHEAD);
		enables |= OHCI_CTRL_BLE;
		command |= OHCI_BLF;
	}
	ohci_dbg(o, "restarting schedules ... %08x\n", enables);
	// Lists that empty later are filled again through CLF/BLF; keep both on.
	o->hc_control |= enables | OHCI_CTRL_CLE | OHCI_CTRL_BLE;
	ohci_writel(o, o->hc_control, OHCI_CONTROL);
	if (command)
		ohci_writel(o, command, OHCI_CMDSTATUS);
	(void)ohci_readl(o, OHCI_CONTROL);
	return 0;
}

static int ohci_bus_suspend(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	del_timer_sync(&o->watchdog);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	int rc = -ESHUTDOWN;
	if (test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		rc = ohci_rh_suspend(o, &flags);
	if (!rc)
		hcd->state = HC_STATE_SUSPENDED;
	spin_unlock_irqrestore(&o->lock, flags);
	return rc;
}

static int ohci_bus_resume(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	if (time_before(jiffies, o->next_state_change))
		msleep(5);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	int rc = -ESHUTDOWN;
	if (test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		rc = ohci_rh_resume(o, &flags);
	if (!rc) {
		hcd->state = HC_STATE_RUNNING;
		mod_timer(&o->watchdog, jiffies + 100);
	}
	spin_unlock_irqrestore(&o->lock, flags);
	if (!rc)
		usb_hcd_poll_rh_status(hcd);
	return rc;
}

static void ohci_shutdown(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
	ohci_writel(o, OHCI_HCR, OHCI_CMDSTATUS);
}

static const hc_driver ohci_pci_hc_driver = {
	.description = "ohci_hcd",
	.product_desc = "OHCI Host Controller",
	.hcd_priv_size = sizeof(ohci_hcd),
	.irq = ohci_irq,
	.flags = HCD_MEMORY | HCD_USB11,
	.reset = ohci_setup,
	.start = ohci_run,
	.pci_suspend = nullptr,
	.pci_resume = nullptr,
	.stop = ohci_stop,
	.shutdown = ohci_shutdown,
	.get_frame_number = ohci_get_frame,
	.urb_enqueue = ohci_urb_enqueue,
	.urb_dequeue = ohci_urb_dequeue,
	.endpoint_disable = ohci_endpoint_disable,
	.endpoint_reset = ohci_endpoint_reset,
	.hub_status_data = ohci_hub_status_data,
	.hub_control = ohci_hub_control,
	.bus_suspend = ohci_bus_suspend,
	.bus_resume = ohci_bus_resume,
	.start_port_reset = nullptr,
	.relinquish_port = nullptr,
	.port_handed_over = nullptr,
};

static const pci_device_id ohci_pci_ids[] = {
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	 .class_ = 0x0c0310, .class_mask = 0xffffff, .driver_data = (unsigned long)&ohci_pci_hc_driver},
	{},
};

static pci_driver ohci_pci_driver = {
	.name = "ohci_hcd",
	.id_table = ohci_pci_ids,
	.probe = usb_hcd_pci_probe,
	.remove = usb_hcd_pci_remove,
	.shutdown = usb_hcd_pci_shutdown,
};

static int __init ohci_hcd_mod_init(void)
{
	if (usb_disabled())
		return -ENODEV;
	printk(KERN_INFO "%s: USB 1.1 'Open' Host Controller (OHCI) Driver\n", "ohci_hcd");
	ohci_debug_init();
	return pci_register_driver(&ohci_pci_driver);
}
device_initcall(ohci_hcd_mod_init);
