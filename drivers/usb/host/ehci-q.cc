// EHCI queue heads and the asynchronous schedule: URBs become qTD chains
// appended to live QHs through the dummy qTD, finished qTDs are retired
// into URB completions, and QHs leave the ring behind the doorbell.
// QHs are reference-counted (endpoint, ring, reclaim, one per URB): the
// last put destroys one, so nothing frees a QH that an unlink, a scan or a
// completion still holds. Everything runs under ehci->lock, which
// ehci_urb_done drops around the giveback.
#include "drivers/usb/host/ehci.h"
#include "drivers/usb/host/ehci-priv.h"
#include "vorix/delay.h"
#include "vorix/dmapool.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/usb/hcd.h"

static device *q_dev(ehci_hcd *ehci) { return ehci->hcd->self.controller; }
#define q_dbg(e, fmt, ...) \
	printk(KERN_DEBUG "%s %s: " fmt, dev_driver_string(q_dev(e)), dev_name(q_dev(e)), ##__VA_ARGS__)
#define q_err(e, fmt, ...) \
	printk(KERN_ERR "%s %s: " fmt, dev_driver_string(q_dev(e)), dev_name(q_dev(e)), ##__VA_ARGS__)

#define EHCI_TUNE_CERR 3
#define QH_XACTERR_MAX 32
#define IS_SHORT_READ(token) (QTD_LENGTH(token) != 0 && QTD_PID(token) == PID_IN)
#define QTD_NEXT(dma) ((u32)(dma))
#define QH_NEXT(dma) (((u32)(dma) & ~0x1fu) | Q_TYPE_QH)

// ---- Allocation and the reference count ----

static void ehci_qtd_init(ehci_qtd *qtd, dma_addr_t dma)
{
	memset(qtd, 0, sizeof(*qtd));
	qtd->qtd_dma = dma;
	qtd->hw_token = QTD_STS_HALT;
	qtd->hw_next = EHCI_LIST_END;
	qtd->hw_alt_next = EHCI_LIST_END;
	INIT_LIST_HEAD(&qtd->qtd_list);
}

ehci_qtd *ehci_qtd_alloc(ehci_hcd *ehci, gfp_t flags)
{
	dma_addr_t dma;
	auto *qtd = (ehci_qtd *)dma_pool_alloc(ehci->qtd_pool, flags, &dma);
	if (qtd)
		ehci_qtd_init(qtd, dma);
	return qtd;
}

static void ehci_qtd_free(ehci_hcd *ehci, ehci_qtd *qtd) { dma_pool_free(ehci->qtd_pool, qtd, qtd->qtd_dma); }

void qh_destroy(ehci_qh *qh)
{
	ehci_hcd *ehci = qh->ehci;
	// The reference counting never lets this happen.
	if (!list_empty(&qh->qtd_list) || qh->qh_next)
		q_dbg(ehci, "unused qh not empty!\n");
	if (qh->dummy)
		ehci_qtd_free(ehci, qh->dummy);
	dma_pool_free(ehci->qh_pool, qh, qh->qh_dma);
}

ehci_qh *ehci_qh_alloc(ehci_hcd *ehci, gfp_t flags)
{
	dma_addr_t dma;
	auto *qh = (ehci_qh *)dma_pool_alloc(ehci->qh_pool, flags, &dma);
	if (!qh)
		return nullptr;
	memset(qh, 0, sizeof(*qh));
	qh->refcount = 1;
	qh->ehci = ehci;
	qh->qh_dma = dma;
	qh->hw_next = EHCI_LIST_END;
	qh->start = QH_NO_START;
	INIT_LIST_HEAD(&qh->qtd_list);
	INIT_LIST_HEAD(&qh->intr_node);
	qh->dummy = ehci_qtd_alloc(ehci, flags);
	if (!qh->dummy) {
		q_dbg(ehci, "no dummy td\n");
		dma_pool_free(ehci->qh_pool, qh, dma);
		return nullptr;
	}
	return qh;
}

// ---- The overlay ----

// Loads the overlay with qtd; the QH must be idle (out of every schedule).
static void qh_update(ehci_qh *qh, ehci_qtd *qtd)
{
	qh->hw_qtd_next = QTD_NEXT(qtd->qtd_dma);
	qh->hw_alt_next = EHCI_LIST_END;
	// Unless the qTDs carry the toggle, a cleared device toggle bit means
	// DATA0 for the next transfer.
	if (!(qh->hw_info1 & QH_TOGGLE_CTL)) {
		unsigned int epnum = (qh->hw_info1 >> 8) & 0x0f;
		if (!usb_gettoggle(qh->dev, epnum, qh->is_out)) {
			qh->hw_token &= ~QTD_TOGGLE;
			usb_settoggle(qh->dev, epnum, qh->is_out, 1);
		}
	}
	ehci_wmb();
	qh->hw_token &= QTD_TOGGLE | QTD_STS_PING;
}

void qh_refresh(ehci_hcd *ehci, ehci_qh *qh)
{
	(void)ehci;
	ehci_qtd *qtd;
	if (list_empty(&qh->qtd_list)) {
		qtd = qh->dummy;
	} else {
		qtd = list_first_entry(&qh->qtd_list, ehci_qtd, qtd_list);
		// The overlay is current already.
		if ((u32)qtd->qtd_dma == qh->hw_current)
			qtd = nullptr;
	}
	if (qtd)
		qh_update(qh, qtd);
}

// ---- Transaction translators ----

void ehci_clear_tt_buffer_complete(usb_hcd *hcd, usb_host_endpoint *ep)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	auto *qh = (ehci_qh *)ep->hcpriv;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	if (qh) {
		qh->clearing_tt = 0;
		if (qh->qh_state == QH_STATE_IDLE && !list_empty(&qh->qtd_list) && ehci_running(ehci))
			qh_link_async(ehci, qh);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
}

void ehci_clear_tt_buffer(ehci_hcd *ehci, ehci_qh *qh, urb *u, u32 token)
{
	// An unlink or a fault may leave an incomplete split transaction in
	// the translator's buffer (USB 2.0 11.17.5).
	if (!u->dev->tt || usb_pipeint(u->pipe) || qh->clearing_tt)
		return;
	usb_device *hub = u->dev->tt->hub;
	if (hub)
		printk(KERN_DEBUG "usb %s: clear tt buffer port %d, a%d ep%d t%08x\n", dev_name(&hub->dev),
		       u->dev->ttport, u->dev->devnum, usb_pipeendpoint(u->pipe), token);
	// A root hub's own translator (TDI) needs no request.
	if (hub && hub != ehci->hcd->self.root_hub && usb_hub_clear_tt_buffer(u) == 0)
		qh->clearing_tt = 1;
}

// ---- Retiring qTDs ----

static int qtd_copy_status(ehci_hcd *ehci, urb *u, unsigned int length, u32 token)
{
	int status = -EINPROGRESS;
	if (QTD_PID(token) != PID_SETUP)
		u->actual_length += length - QTD_LENGTH(token);
	// An unlinked URB reports its unlink status.
	if (u->unlinked)
		return status;
	if (IS_SHORT_READ(token))
		status = -EREMOTEIO;
	if (token & QTD_STS_HALT) {
		if (token & QTD_STS_BABBLE) {
			status = -EOVERFLOW;
		} else if (QTD_CERR(token)) {
			status = -EPIPE;	/* a stall */
		} else if (token & QTD_STS_MMF) {
			status = -EPROTO;
		} else if (token & QTD_STS_DBE) {
			status = QTD_PID(token) == PID_IN ? -ENOSR : -ECOMM;
		} else if (token & QTD_STS_XACT) {
			q_dbg(ehci, "devpath %s ep%d%s 3strikes\n", u->dev->devpath, usb_pipeendpoint(u->pipe),
			      usb_pipein(u->pipe) ? "in" : "out");
			status = -EPROTO;
		} else {
			status = -EPROTO;
		}
	}
	return status;
}

void ehci_urb_done(ehci_hcd *ehci, urb *u, int status, unsigned long *flags) __requires(ehci->lock)
{
	if (u->hcpriv) {
		auto *qh = (ehci_qh *)u->hcpriv;
		// An interrupt QH has an S-mask.
		if (qh->hw_info2 & QH_SMASK)
			hcd_to_bus(ehci->hcd)->bandwidth_int_reqs--;
		u->hcpriv = nullptr;
		qh_put(qh);
	}
	if (u->unlinked) {
		ehci->stat_unlink++;
	} else {
		if (status == -EINPROGRESS || status == -EREMOTEIO)
			status = 0;
		ehci->stat_complete++;
	}
	usb_hcd_unlink_urb_from_ep(ehci->hcd, u);
	spin_unlock_irqrestore(&ehci->lock, *flags);
	usb_hcd_giveback_urb(ehci->hcd, u, status);
	spin_lock_irqsave(&ehci->lock, *flags);
}

unsigned int qh_completions(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags) __requires(ehci->lock)
{
	ehci_qtd *last, *end;
	unsigned int count = 0;
	if (list_empty(&qh->qtd_list))
		return count;
	// Completions drop the lock: a cancel or a submission meanwhile sees
	// COMPLETING and leaves the list alone (rescan, or the dummy swap).
	u8 state = qh->qh_state;
	qh->qh_state = QH_STATE_COMPLETING;
	bool stopped = state == QH_STATE_IDLE;
rescan:
	// A rescan also walks what was queued meanwhile: a cancel of one of
	// those asked for it as well, and an idle QH gets no other pass.
	end = qh->dummy;
	last = nullptr;
	int last_status = -EINPROGRESS;
	qh->needs_rescan = 0;
	list_head *entry, *tmp;
	for (entry = qh->qtd_list.next, tmp = entry->next; entry != &qh->qtd_list; entry = tmp, tmp = entry->next) {
		ehci_qtd *qtd = list_entry(entry, ehci_qtd, qtd_list);
		urb *u = qtd->urb;
		if (last) {
			if (last->urb != u) {
				ehci_urb_done(ehci, last->urb, last_status, flags);
				count++;
				last_status = -EINPROGRESS;
			}
			ehci_qtd_free(ehci, last);
			last = nullptr;
		}
		// URBs submitted during the completions we reported wait.
		if (qtd == end)
			break;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		u32 token = READ_ONCE(qtd->hw_token);
	retry_xacterr:
		if (!(token & QTD_STS_ACTIVE)) {
			if (token & QTD_STS_HALT) {
				// Transaction errors are retried up to the software limit.
				if ((token & QTD_STS_XACT) && QTD_CERR(token) == 0 && ++qh->xacterrs < QH_XACTERR_MAX &&
				    !u->unlinked) {
					q_dbg(ehci, "detected XactErr len %zu/%zu retry %d\n",
					      (size_t)(qtd->length - QTD_LENGTH(token)), (size_t)qtd->length, qh->xacterrs);
					token &= ~QTD_STS_HALT;
					token |= QTD_STS_ACTIVE | (EHCI_TUNE_CERR << 10);
					qtd->hw_token = token;
					ehci_wmb();
					qh->hw_token = token;
					goto retry_xacterr;
				}
				stopped = true;
			} else if (IS_SHORT_READ(token) && !(qtd->hw_alt_next & EHCI_LIST_END)) {
				// A short read left the QH at the head's dummy.
				stopped = true;
			}
		} else if (!stopped && ehci_running(ehci)) {
			break;	/* the controller still owns it */
		} else {
			stopped = true;
			if (!ehci_running(ehci))
				last_status = -ESHUTDOWN;
			else if (last_status == -EINPROGRESS && !u->unlinked)
				continue;	/* stays queued */
			// Unlinked: the overlay may hold the newer token.
			if (state == QH_STATE_IDLE && (u32)qtd->qtd_dma == qh->hw_current) {
				token = qh->hw_token;
				ehci_clear_tt_buffer(ehci, qh, u, token);
			}
		}
		if (last_status == -EINPROGRESS) {
			last_status = qtd_copy_status(ehci, u, qtd->length, token);
			if (last_status == -EREMOTEIO && (qtd->hw_alt_next & EHCI_LIST_END))
				last_status = -EINPROGRESS;
			// A stall cannot leave the buffer busy; other faults can.
			if (last_status != -EINPROGRESS && last_status != -EREMOTEIO && last_status != -EPIPE)
				ehci_clear_tt_buffer(ehci, qh, u, token);
		}
		// Not at the head: the controller must skip it.
		if (stopped && qtd->qtd_list.prev != &qh->qtd_list) {
			ehci_qtd *prev = list_entry(qtd->qtd_list.prev, ehci_qtd, qtd_list);
			prev->hw_next = qtd->hw_next;
		}
		list_del(&qtd->qtd_list);
		last = qtd;
		qh->xacterrs = 0;
	}
	if (last) {
		ehci_urb_done(ehci, last->urb, last_status, flags);
		count++;
		ehci_qtd_free(ehci, last);
	}
	if (qh->needs_rescan) {
		if (state == QH_STATE_IDLE)
			goto rescan;
		if (state != QH_STATE_LINKED)
			qh->needs_rescan = 0;
	}
	qh->qh_state = state;
	// A linked QH is never refreshed (the controller could read a half
	// updated overlay): the caller unlinks it.
	if (stopped || qh->hw_qtd_next == EHCI_LIST_END) {
		if (state == QH_STATE_IDLE)
			qh_refresh(ehci, qh);
		else if (state == QH_STATE_LINKED)
			qh->needs_rescan = 1;
	}
	return count;
}

// ---- Building qTD chains ----

void qtd_list_free(ehci_hcd *ehci, urb *u, list_head *qtd_list)
{
	(void)u;
	while (!list_empty(qtd_list)) {
		ehci_qtd *qtd = list_first_entry(qtd_list, ehci_qtd, qtd_list);
		list_del(&qtd->qtd_list);
		ehci_qtd_free(ehci, qtd);
	}
}

list_head *qh_urb_transaction(ehci_hcd *ehci, urb *u, list_head *head, gfp_t flags)
{
	ehci_qtd *qtd = ehci_qtd_alloc(ehci, flags), *qtd_prev;
	if (!qtd)
		return nullptr;
	list_add_tail(&qtd->qtd_list, head);
	qtd->urb = u;
	auto more = [&]() -> bool {
		qtd_prev = qtd;
		qtd = ehci_qtd_alloc(ehci, flags);
		if (!qtd)
			return false;
		qtd->urb = u;
		qtd_prev->hw_next = QTD_NEXT(qtd->qtd_dma);
		list_add_tail(&qtd->qtd_list, head);
		return true;
	};
	u32 token = QTD_STS_ACTIVE | (EHCI_TUNE_CERR << 10);
	int len = (int)u->transfer_buffer_length;
	bool is_input = usb_pipein(u->pipe);
	if (usb_pipecontrol(u->pipe)) {
		(void)ehci_qtd_fill(qtd, u->setup_dma, sizeof(usb_ctrlrequest), token | (PID_SETUP << 8), 8);
		token ^= QTD_TOGGLE;	/* DATA1 from here */
		if (!more())
			goto cleanup;
		// A zero-length data stage: the status stage is IN.
		if (len == 0)
			token |= PID_IN << 8;
	}
	{
		u64 buf = u->transfer_dma;
		if (is_input)
			token |= PID_IN << 8;
		unsigned int maxpacket = u->ep->desc.wMaxPacketSize & 0x7ff;
		for (;;) {
			int this_qtd_len = (int)ehci_qtd_fill(qtd, buf, (unsigned int)len, token, maxpacket);
			len -= this_qtd_len;
			buf += (unsigned int)this_qtd_len;
			// A short read goes to the head's inactive dummy: the QH stops
			// there for the cleanup (usually overridden below).
			if (is_input)
				qtd->hw_alt_next = ehci->async->hw_alt_next;
			if (maxpacket && (maxpacket & ((unsigned int)this_qtd_len + (maxpacket - 1))) == 0)
				token ^= QTD_TOGGLE;
			if (len <= 0)
				break;
			if (!more())
				goto cleanup;
		}
		// Unless short reads need manual cleanup, one at the last data qTD
		// just completes the URB.
		if (!(u->transfer_flags & URB_SHORT_NOT_OK) || usb_pipecontrol(u->pipe))
			qtd->hw_alt_next = EHCI_LIST_END;
		if (u->transfer_buffer_length) {
			bool one_more = false;
			if (usb_pipecontrol(u->pipe)) {
				one_more = true;
				token ^= 0x0100;	/* IN <-> OUT */
				token |= QTD_TOGGLE;	/* DATA1 */
			} else if (usb_pipebulk(u->pipe) && (u->transfer_flags & URB_ZERO_PACKET) && maxpacket &&
				   !(u->transfer_buffer_length % maxpacket)) {
				one_more = true;
			}
			if (one_more) {
				if (!more())
					goto cleanup;
				(void)ehci_qtd_fill(qtd, 0, 0, token, 0);
			}
		}
	}
	if (!(u->transfer_flags & URB_NO_INTERRUPT))
		qtd->hw_token |= QTD_IOC;
	return head;
cleanup:
	qtd_list_free(ehci, u, head);
	return nullptr;
}

// ---- QHs ----

static ehci_qh *qh_make(ehci_hcd *ehci, urb *u, gfp_t flags)
{
	ehci_qh *qh = ehci_qh_alloc(ehci, flags);
	if (!qh)
		return nullptr;
	u16 wmax = u->ep->desc.wMaxPacketSize;
	unsigned int maxp = wmax & 0x7ff;
	bool is_input = usb_pipein(u->pipe);
	int type = (int)usb_pipetype(u->pipe);
	if (maxp > 1024) {
		q_dbg(ehci, "bogus qh maxpacket %d\n", maxp);
		qh_put(qh);
		return nullptr;
	}
	if (type == PIPE_INTERRUPT) {
		bool hs = u->dev->speed == USB_SPEED_HIGH;
		u->interval = ehci_intr_qh_init(qh, hs, u->dev->speed == USB_SPEED_LOW, is_input, wmax, u->interval,
						 ehci_periodic_size(ehci), u->dev->tt ? u->dev->tt->think_time : 0);
		if (!hs && u->dev->tt) {
			qh->tt = u->dev->tt;
			qh->ttport = u->dev->ttport;
			qh->tt_multi = u->dev->tt->multi;
		}
	}
	qh->dev = u->dev;
	u32 info1 = (u32)usb_pipeendpoint(u->pipe) << 8 | usb_pipedevice(u->pipe);
	u32 info2 = 0;
	switch (u->dev->speed) {
	case USB_SPEED_LOW:
		info1 |= QH_LOW_SPEED;
		[[fallthrough]];
	case USB_SPEED_FULL:
		if (type == PIPE_CONTROL)
			info1 |= QH_CONTROL_EP | QH_TOGGLE_CTL;
		info1 |= (u32)wmax << 16;
		info2 |= 1u << 30;	/* one transaction per micro-frame */
		if (u->dev->tt && u->dev->tt->hub) {
			info2 |= (u32)u->dev->ttport << 23;
			// A root hub's own translator has no hub address.
			if (u->dev->tt->hub != ehci->hcd->self.root_hub)
				info2 |= (u32)u->dev->tt->hub->devnum << 16;
		}
		break;
	case USB_SPEED_HIGH:
		info1 |= QH_HIGH_SPEED;
		if (type == PIPE_CONTROL) {
			info1 |= (4u << 28) | (64u << 16) | QH_TOGGLE_CTL;
			info2 |= 1u << 30;
		} else if (type == PIPE_BULK) {
			info1 |= (4u << 28) | (maxp << 16);
			info2 |= 1u << 30;
		} else {
			info1 |= maxp << 16;
			info2 |= (1u + ((wmax >> 11) & 3)) << 30;
		}
		break;
	default:
		q_dbg(ehci, "%s: bogus dev %p speed %d\n", "drivers/usb/host/ehci-q", u->dev, u->dev->speed);
		qh_put(qh);
		return nullptr;
	}
	qh->qh_state = QH_STATE_IDLE;
	qh->hw_info1 = info1;
	qh->hw_info2 = info2;
	qh->is_out = !is_input;
	usb_settoggle(u->dev, usb_pipeendpoint(u->pipe), !is_input, 1);
	qh_refresh(ehci, qh);
	return qh;
}

ehci_qh *qh_append_tds(ehci_hcd *ehci, urb *u, list_head *qtd_list, int epnum, void **ptr)
{
	auto *qh = (ehci_qh *)*ptr;
	if (!qh) {
		qh = qh_make(ehci, u, GFP_ATOMIC);
		*ptr = qh;	/* the endpoint's reference */
	}
	if (!qh)
		return nullptr;
	ehci_qtd *qtd = list_empty(qtd_list) ? nullptr : list_first_entry(qtd_list, ehci_qtd, qtd_list);
	// usb_reset_device() briefly goes back to address 0.
	if (epnum == 0 && usb_pipedevice(u->pipe) == 0)
		qh->hw_info1 &= ~0x7fu;
	if (qtd) {
		// The controller is parked on the dummy: the first new qTD is
		// copied into it, and the first new qTD becomes the next dummy.
		// Both stay inactive until the chain is complete.
		u32 token = qtd->hw_token;
		qtd->hw_token = QTD_STS_HALT;
		ehci_wmb();
		ehci_qtd *dummy = qh->dummy;
		dma_addr_t dma = dummy->qtd_dma;
		*dummy = *qtd;
		dummy->qtd_dma = dma;
		list_del(&qtd->qtd_list);
		list_add(&dummy->qtd_list, qtd_list);
		list_splice_tail(qtd_list, &qh->qtd_list);
		ehci_qtd_init(qtd, qtd->qtd_dma);
		qh->dummy = qtd;
		dma = qtd->qtd_dma;
		qtd = list_entry(qh->qtd_list.prev, ehci_qtd, qtd_list);
		qtd->hw_next = QTD_NEXT(dma);
		ehci_wmb();
		dummy->hw_token = token;
		u->hcpriv = qh_get(qh);
	}
	return qh;
}

// ---- The async ring ----

void qh_link_async(ehci_hcd *ehci, ehci_qh *qh)
{
	if (qh->clearing_tt)
		return;
	ehci_qh *head = ehci->async;
	timer_action_done(ehci, TIMER_ASYNC_OFF);
	if (!head->qh_next) {
		u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
		if (!(cmd & CMD_ASE)) {
			// A clear of ASE may not have taken yet.
			(void)handshake(ehci, EHCI_USBSTS, STS_ASS, 0, 150);
			cmd |= CMD_ASE | CMD_RUN;
			ehci_writel(ehci, cmd, EHCI_USBCMD);
			ehci->command = cmd;
			ehci->hcd->state = HC_STATE_RUNNING;
		}
	}
	qh_refresh(ehci, qh);
	qh->qh_next = head->qh_next;
	qh->hw_next = head->hw_next;
	ehci_wmb();
	head->qh_next = qh;
	head->hw_next = QH_NEXT(qh->qh_dma);
	qh_get(qh);	/* the ring's reference */
	qh->xacterrs = 0;
	qh->qh_state = QH_STATE_LINKED;
}

void end_unlink_async(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
	ehci_qh *qh = ehci->reclaim;
	iaa_watchdog_done(ehci);
	qh->qh_state = QH_STATE_IDLE;
	qh->qh_next = nullptr;
	qh_put(qh);	/* the ring's reference; reclaim still holds one */
	ehci_qh *next = qh->reclaim;
	ehci->reclaim = next;
	qh->reclaim = nullptr;
	(void)qh_completions(ehci, qh, flags);
	if (!list_empty(&qh->qtd_list) && ehci_running(ehci)) {
		qh_link_async(ehci, qh);
	} else if (ehci_running(ehci) && !ehci->async->qh_next) {
		// The schedule is not free to switch: off after a while empty.
		timer_action(ehci, TIMER_ASYNC_OFF);
	}
	qh_put(qh);	/* reclaim's reference */
	if (next) {
		ehci->reclaim = nullptr;
		start_unlink_async(ehci, next, flags);
	}
}

void start_unlink_async(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags) __requires(ehci->lock)
{
	u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
	// The head itself stays: asking to remove it switches the ring off.
	if (qh == ehci->async) {
		if (ehci->hcd->state != HC_STATE_HALT && !ehci->reclaim) {
			ehci_writel(ehci, cmd & ~CMD_ASE, EHCI_USBCMD);
			ehci->command = cmd & ~CMD_ASE;
			ehci_wmb();
			timer_action_done(ehci, TIMER_ASYNC_OFF);
		}
		return;
	}
	qh->qh_state = QH_STATE_UNLINK;
	ehci->reclaim = qh = qh_get(qh);
	ehci_qh *prev = ehci->async;
	while (prev->qh_next != qh)
		prev = prev->qh_next;
	prev->hw_next = qh->hw_next;
	prev->qh_next = qh->qh_next;
	if (ehci->qh_scan_next == qh)
		ehci->qh_scan_next = qh->qh_next;
	ehci_wmb();
	// A stopped controller needs no doorbell.
	if (!ehci_running(ehci)) {
		end_unlink_async(ehci, flags);
		return;
	}
	cmd |= CMD_IAAD;
	ehci_writel(ehci, cmd, EHCI_USBCMD);
	(void)ehci_readl(ehci, EHCI_USBCMD);
	iaa_watchdog_start(ehci);
}

void unlink_async(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags) __requires(ehci->lock)
{
	if (!ehci_running(ehci) && reclaim_started(ehci))
		end_unlink_async(ehci, flags);
	// Not linked: a completion pass in progress deals with it.
	if (qh->qh_state != QH_STATE_LINKED) {
		if (qh->qh_state == QH_STATE_COMPLETING)
			qh->needs_rescan = 1;
		return;
	}
	if (ehci->reclaim) {
		ehci_qh *last = ehci->reclaim;
		while (last->reclaim)
			last = last->reclaim;
		qh->qh_state = QH_STATE_UNLINK_WAIT;
		last->reclaim = qh;
	} else {
		start_unlink_async(ehci, qh, flags);
	}
}

static bool qh_on_async_ring(ehci_hcd *ehci, ehci_qh *qh) __requires(ehci->lock)
{
	ehci_qh *tmp = ehci->async->qh_next;
	while (tmp && tmp != qh)
		tmp = tmp->qh_next;
	return tmp != nullptr;
}

bool qh_endpoint_disable(ehci_hcd *ehci, usb_host_endpoint *ep, ehci_qh *qh, unsigned long *flags)
	__requires(ehci->lock)
{
	// Stopped, no doorbell or scan moves a QH on, so its way out of the
	// ring ends here: the unlink under way (and, stopped, those queued
	// behind it), or its own, which needs no doorbell. Calling it idle
	// while still on the ring or the reclaim chain would leave it there
	// for good, its ring and reclaim references with it. Not one under a
	// completion pass, though: that pass has the lock dropped for a
	// giveback on another processor and still walks the QH.
	if (!ehci_running(ehci) && qh->qh_state != QH_STATE_COMPLETING) {
		if (reclaim_started(ehci))
			end_unlink_async(ehci, flags);
		if (qh->qh_state == QH_STATE_LINKED && qh_on_async_ring(ehci, qh))
			unlink_async(ehci, qh, flags);
		// An interrupt QH, which no stopped scan retires.
		if (qh->qh_state == QH_STATE_LINKED)
			qh->qh_state = QH_STATE_IDLE;
	}
	switch (qh->qh_state) {
	case QH_STATE_LINKED:
	case QH_STATE_COMPLETING:
		// Interrupt QHs leave by themselves once empty.
		if (qh_on_async_ring(ehci, qh))
			unlink_async(ehci, qh, flags);
		return true;
	case QH_STATE_UNLINK:
	case QH_STATE_UNLINK_WAIT:
		return true;
	case QH_STATE_IDLE:
		if (qh->clearing_tt)
			return true;
		if (list_empty(&qh->qtd_list)) {
			qh_put(qh);	/* the endpoint's reference */
			break;
		}
		[[fallthrough]];
	default:
		// The caller was to unlink every URB first: leak it.
		q_err(ehci, "qh %p (#%02x) state %d%s\n", qh, ep->desc.bEndpointAddress, qh->qh_state,
		      list_empty(&qh->qtd_list) ? "" : "(has tds)");
		break;
	}
	ep->hcpriv = nullptr;
	return false;
}

void scan_async(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
	bool shrink = false;
	timer_action_done(ehci, TIMER_ASYNC_SHRINK);
	bool stopped = !ehci_running(ehci);
	// Stopped, no doorbell will come: the unlink under way ends here, and
	// with it those of the QHs waiting behind it.
	if (stopped && reclaim_started(ehci))
		end_unlink_async(ehci, flags);
	ehci->qh_scan_next = ehci->async->qh_next;
	while (ehci->qh_scan_next) {
		ehci_qh *qh = ehci->qh_scan_next;
		// An unlink during a giveback moves qh_scan_next on.
		ehci->qh_scan_next = qh->qh_next;
	rescan:
		// A QH waiting to leave the ring or leaving it is retired by
		// end_unlink_async alone: that runs from the doorbell's interrupt
		// or its watchdog (stopped, from an unlink) on another processor
		// while a giveback here has dropped the lock, and two completion
		// passes over one QH would give its URBs back twice.
		if (!list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
			qh_get(qh);
			unsigned int temp = qh_completions(ehci, qh, flags);
			if (qh->needs_rescan)
				unlink_async(ehci, qh, flags);
			qh->unlink_time = jiffies + EHCI_SHRINK_JIFFIES;
			bool last_ref = qh->refcount == 1;
			qh_put(qh);
			if (last_ref)
				continue;
			if (temp)
				goto rescan;
		}
		// Idle QHs leave the ring after a while, one doorbell at a time.
		if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
			if (!ehci->reclaim && (stopped || time_after_eq(jiffies, qh->unlink_time)))
				start_unlink_async(ehci, qh, flags);
			else
				shrink = true;
		}
	}
	if (shrink)
		timer_action(ehci, TIMER_ASYNC_SHRINK);
}

int submit_async(ehci_hcd *ehci, urb *u, list_head *qtd_list, gfp_t mem_flags)
{
	(void)mem_flags;
	int epnum = u->ep->desc.bEndpointAddress;
	ehci_qh *qh = nullptr;
	unsigned long flags;
	int rc;
	spin_lock_irqsave(&ehci->lock, flags);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &ehci->hcd->flags)) {
		rc = -ESHUTDOWN;
		goto done;
	}
	rc = usb_hcd_link_urb_to_ep(ehci->hcd, u);
	if (rc)
		goto done;
	qh = qh_append_tds(ehci, u, qtd_list, epnum, &u->ep->hcpriv);
	if (!qh) {
		usb_hcd_unlink_urb_from_ep(ehci->hcd, u);
		rc = -ENOMEM;
		goto done;
	}
	if (qh->qh_state == QH_STATE_IDLE)
		qh_link_async(ehci, qh);
done:
	spin_unlock_irqrestore(&ehci->lock, flags);
	if (!qh)
		qtd_list_free(ehci, u, qtd_list);
	return rc;
}
