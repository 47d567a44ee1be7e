// The EHCI host controller driver: control and bulk transfers on the
// asynchronous schedule, and the root hub over the port registers.
#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ehci.h"
#include "drivers/usb/host/ehci-priv.h"
#include "vorix/delay.h"
#include "vorix/dma-mapping.h"
#include "vorix/dmapool.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "asm/io.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/usb/hcd.h"

static device *ehci_dev(ehci_hcd *ehci) { return ehci->hcd->self.controller; }
#define ehci_info(e, fmt, ...) \
	printk(KERN_INFO "%s %s: " fmt, dev_driver_string(ehci_dev(e)), dev_name(ehci_dev(e)), ##__VA_ARGS__)
#define ehci_err(e, fmt, ...) \
	printk(KERN_ERR "%s %s: " fmt, dev_driver_string(ehci_dev(e)), dev_name(ehci_dev(e)), ##__VA_ARGS__)
#define ehci_dbg(e, fmt, ...) \
	printk(KERN_DEBUG "%s %s: " fmt, dev_driver_string(ehci_dev(e)), dev_name(ehci_dev(e)), ##__VA_ARGS__)

// Waits up to usec for (reg & mask) == done: 0 or -ETIMEDOUT (-ENODEV when
// the controller is gone and reads all ones).
static int handshake(ehci_hcd *ehci, unsigned int reg, u32 mask, u32 done, int usec)
{
	do {
		u32 result = ehci_readl(ehci, reg);
		if (result == ~0u)
			return -ENODEV;
		if ((result & mask) == done)
			return 0;
		udelay(1);
	} while (--usec > 0);
	return -ETIMEDOUT;
}

static int ehci_halt(ehci_hcd *ehci)
{
	ehci_writel(ehci, 0, EHCI_USBINTR);
	if (ehci_readl(ehci, EHCI_USBSTS) & STS_HALT)
		return 0;
	u32 cmd = ehci_readl(ehci, EHCI_USBCMD) & ~CMD_RUN;
	ehci_writel(ehci, cmd, EHCI_USBCMD);
	return handshake(ehci, EHCI_USBSTS, STS_HALT, STS_HALT, 16 * 125);
}

static void dbg_cmd(ehci_hcd *ehci, const char *label, u32 command)
{
	char buf[EHCI_FMT_LEN];
	(void)ehci_format_command(buf, label, command);
	ehci_dbg(ehci, "%s\n", buf);
}

static void dbg_status(ehci_hcd *ehci, const char *label, u32 status)
{
	char buf[EHCI_FMT_LEN];
	(void)ehci_format_status(buf, label, status);
	ehci_dbg(ehci, "%s\n", buf);
}

static int ehci_reset(ehci_hcd *ehci)
{
	u32 command = ehci_readl(ehci, EHCI_USBCMD) | CMD_RESET;
	dbg_cmd(ehci, "reset", command);
	ehci_writel(ehci, command, EHCI_USBCMD);
	ehci->hcd->state = HC_STATE_HALT;
	return handshake(ehci, EHCI_USBCMD, CMD_RESET, 0, 250 * 1000);
}

static ehci_qtd *ehci_qtd_alloc(ehci_hcd *ehci, gfp_t flags)
{
	dma_addr_t dma;
	auto *qtd = (ehci_qtd *)dma_pool_alloc(ehci->qtd_pool, flags, &dma);
	if (!qtd)
		return nullptr;
	memset(qtd, 0, sizeof(*qtd));
	qtd->qtd_dma = dma;
	qtd->hw_next = qtd->hw_alt_next = EHCI_LIST_END;
	qtd->hw_token = QTD_STS_HALT;
	INIT_LIST_HEAD(&qtd->qtd_list);
	return qtd;
}

static void ehci_qtd_free(ehci_hcd *ehci, ehci_qtd *qtd)
{
	dma_pool_free(ehci->qtd_pool, qtd, qtd->qtd_dma);
}

static ehci_qh *ehci_qh_alloc(ehci_hcd *ehci, gfp_t flags)
{
	dma_addr_t dma;
	auto *qh = (ehci_qh *)dma_pool_alloc(ehci->qh_pool, flags, &dma);
	if (!qh)
		return nullptr;
	memset(qh, 0, sizeof(*qh));
	qh->qh_dma = dma;
	INIT_LIST_HEAD(&qh->urbs);
	INIT_LIST_HEAD(&qh->intr_node);
	qh->hw_next = EHCI_LIST_END;
	qh->start = QH_NO_START;
	qh->stopper = ehci_qtd_alloc(ehci, flags);
	if (!qh->stopper) {
		dma_pool_free(ehci->qh_pool, qh, dma);
		return nullptr;
	}
	// Never active: a short read that jumps here ends the transfer.
	qh->stopper->hw_token = 0;
	qh->hw_qtd_next = qh->hw_alt_next = EHCI_LIST_END;
	return qh;
}

static void ehci_qh_free(ehci_hcd *ehci, ehci_qh *qh)
{
	ehci_qtd_free(ehci, qh->stopper);
	dma_pool_free(ehci->qh_pool, qh, qh->qh_dma);
}


static urb *qh_first_urb(ehci_qh *qh)
{
	return list_empty(&qh->urbs) ? nullptr : list_first_entry(&qh->urbs, ehci_urb_priv, node)->u;
}

// Statistics and the bus's interrupt request count, as an URB leaves.
static void count_giveback(ehci_hcd *ehci, urb *u)
{
	auto *priv = (ehci_urb_priv *)u->hcpriv;
	if (priv && priv->qh->is_intr)
		hcd_to_bus(ehci->hcd)->bandwidth_int_reqs--;
	if (u->unlinked)
		ehci->stat_unlink++;
	else
		ehci->stat_complete++;
}

static void urb_free_qtds(ehci_hcd *ehci, urb *u)
{
	auto *priv = (ehci_urb_priv *)u->hcpriv;
	if (!priv)
		return;
	while (!list_empty(&priv->qtds)) {
		ehci_qtd *qtd = list_first_entry(&priv->qtds, ehci_qtd, qtd_list);
		list_del(&qtd->qtd_list);
		ehci_qtd_free(ehci, qtd);
	}
	list_del(&priv->node);
	kfree(priv);
	u->hcpriv = nullptr;
}

// Builds the URB's qTD chain: setup, data in qTD-sized pieces, status.
static int qh_urb_transaction(ehci_hcd *ehci, urb *u, ehci_urb_priv *priv, ehci_qh *qh, gfp_t flags)
{
	bool is_input = usb_pipein(u->pipe);
	unsigned int maxpacket = u->ep->desc.wMaxPacketSize & 0x7ff;
	u32 token = QTD_STS_ACTIVE | (3u << 10);	/* CERR: three tries */
	ehci_qtd *qtd, *prev = nullptr;
	u32 alt = qh->stopper->qtd_dma;

	auto append = [&](ehci_qtd *q) {
		if (prev)
			prev->hw_next = (u32)q->qtd_dma;
		list_add_tail(&q->qtd_list, &priv->qtds);
		prev = q;
	};
	if (usb_pipecontrol(u->pipe)) {
		qtd = ehci_qtd_alloc(ehci, flags);
		if (!qtd)
			return -ENOMEM;
		append(qtd);
		(void)ehci_qtd_fill(qtd, u->setup_dma, sizeof(usb_ctrlrequest), token | (PID_SETUP << 8), maxpacket);
		token |= QTD_TOGGLE;
	}
	unsigned int len = u->transfer_buffer_length;
	u64 buf = u->transfer_dma;
	token |= (is_input ? PID_IN : PID_OUT) << 8;
	ehci_qtd *status_qtd = nullptr;
	if (usb_pipecontrol(u->pipe)) {
		// Allocated now so that a short data stage can jump to it.
		status_qtd = ehci_qtd_alloc(ehci, flags);
		if (!status_qtd)
			return -ENOMEM;
		alt = (u32)status_qtd->qtd_dma;
	}
	bool first = true;
	while (len > 0 || (first && !usb_pipecontrol(u->pipe))) {
		qtd = ehci_qtd_alloc(ehci, flags);
		if (!qtd) {
			if (status_qtd)
				ehci_qtd_free(ehci, status_qtd);
			return -ENOMEM;
		}
		append(qtd);
		unsigned int n = ehci_qtd_fill(qtd, buf, len, token, maxpacket);
		qtd->hw_alt_next = alt;
		len -= n;
		buf += n;
		// Control data toggles follow the qTDs: flip per odd packet count.
		if (maxpacket && ((n + maxpacket - 1) / maxpacket) & 1)
			token ^= QTD_TOGGLE;
		first = false;
	}
	if (status_qtd) {
		u32 st = QTD_STS_ACTIVE | (3u << 10) | QTD_TOGGLE | ((is_input && u->transfer_buffer_length ? PID_OUT : PID_IN) << 8);
		append(status_qtd);
		(void)ehci_qtd_fill(status_qtd, 0, 0, st, maxpacket);
	} else if ((u->transfer_flags & URB_ZERO_PACKET) && usb_pipeout(u->pipe) && u->transfer_buffer_length &&
		   maxpacket && !(u->transfer_buffer_length % maxpacket)) {
		qtd = ehci_qtd_alloc(ehci, flags);
		if (!qtd)
			return -ENOMEM;
		append(qtd);
		(void)ehci_qtd_fill(qtd, 0, 0, token, maxpacket);
	}
	prev->hw_next = EHCI_LIST_END;
	if (!(u->transfer_flags & URB_NO_INTERRUPT))
		prev->hw_token |= QTD_IOC;
	return 0;
}

static ehci_qh *qh_make(ehci_hcd *ehci, urb *u, gfp_t flags)
{
	ehci_qh *qh = ehci_qh_alloc(ehci, flags);
	if (!qh)
		return nullptr;
	unsigned int maxp = u->ep->desc.wMaxPacketSize & 0x7ff;
	u32 info1 = (u32)usb_pipedevice(u->pipe) | ((u32)usb_pipeendpoint(u->pipe) << 8) | (maxp << 16);
	u32 info2 = 1u << 30;	/* one transaction per micro-frame */
	switch (u->dev->speed) {
	case USB_SPEED_HIGH:
		info1 |= QH_HIGH_SPEED;
		if (usb_pipecontrol(u->pipe))
			info1 |= QH_TOGGLE_CTL;
		if (usb_pipeint(u->pipe)) {
			u16 wmax = u->ep->desc.wMaxPacketSize;
			info2 = (1u + ((wmax >> 11) & 3)) << 30;
			qh->is_intr = 1;
			u->interval = ehci_intr_qh_init(qh, true, false, usb_pipein(u->pipe), wmax, u->interval,
							ehci->periodic.size);
		}
		break;
	case USB_SPEED_LOW:
	case USB_SPEED_FULL:
		// Behind a transaction translator: not built (no high-speed hub
		// driver on the periodic schedule here).
		ehci_qh_free(ehci, qh);
		return nullptr;
	default:
		ehci_qh_free(ehci, qh);
		return nullptr;
	}
	qh->hw_info1 = info1;
	qh->hw_info2 = info2;
	qh->ep = u->ep;
	return qh;
}

// The controller is started on a QH's first URB: overlay cleared (but for
// the bulk toggle), next pointer last.
static void qh_start(ehci_qh *qh)
{
	if (list_empty(&qh->urbs) || qh->running)
		return;
	urb *u = qh_first_urb(qh);
	auto *priv = (ehci_urb_priv *)u->hcpriv;
	ehci_qtd *first = list_first_entry(&priv->qtds, ehci_qtd, qtd_list);
	qh->hw_alt_next = EHCI_LIST_END;
	qh->hw_token &= QTD_TOGGLE;
	ehci_wmb();
	qh->hw_qtd_next = (u32)first->qtd_dma;
	ehci_wmb();
	qh->running = 1;
}

static void qh_link_async(ehci_hcd *ehci, ehci_qh *qh)
{
	ehci_qh *head = ehci->async;
	qh->qh_next = head->qh_next;
	qh->hw_next = head->hw_next;
	ehci_wmb();
	head->qh_next = qh;
	head->hw_next = (u32)qh->qh_dma | Q_TYPE_QH;
	ehci_wmb();
	qh->linked = 1;
	if (!(ehci->command & CMD_ASE)) {
		ehci->command |= CMD_ASE;
		ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	}
}

static void start_unlink_async(ehci_hcd *ehci, ehci_qh *qh)
{
	if (!qh->linked || qh->unlinking)
		return;
	ehci_qh *prev = ehci->async;
	while (prev->qh_next != qh)
		prev = prev->qh_next;
	prev->hw_next = qh->hw_next;
	prev->qh_next = qh->qh_next;
	ehci_wmb();
	qh->linked = 0;
	qh->unlinking = 1;
	qh->unlink_next = ehci->unlink_list;
	ehci->unlink_list = qh;
	if (!ehci->iaa_pending) {
		ehci->iaa_pending = true;
		ehci_writel(ehci, ehci->command | CMD_IAAD, EHCI_USBCMD);
		(void)ehci_readl(ehci, EHCI_USBCMD);
	}
	mod_timer(&ehci->watchdog, jiffies + 10);
}

// How far the QH's first URB got: 1 done (status in *status), 0 still
// running.
static int urb_progress(urb *u, int *status)
{
	auto *priv = (ehci_urb_priv *)u->hcpriv;
	bool is_in = usb_pipein(u->pipe);
	bool control = usb_pipecontrol(u->pipe);
	bool short_seen = false;
	unsigned int actual = 0;
	ehci_qtd *qtd;
	list_for_each_entry(qtd, &priv->qtds, qtd_list) {
		u32 token = READ_ONCE(qtd->hw_token);
		if (token & QTD_STS_ACTIVE) {
			if (short_seen && !control)
				break;
			return 0;
		}
		int st = ehci_qtd_status(token, is_in);
		unsigned int pid = QTD_PID(token);
		bool data = !control || (pid != PID_SETUP && &qtd->qtd_list != priv->qtds.prev);
		if (data)
			actual += qtd->length - QTD_LENGTH(token);
		if (st) {
			u->actual_length = actual;
			*status = st;
			return 1;
		}
		if (data && QTD_LENGTH(token))
			short_seen = true;
	}
	u->actual_length = actual;
	*status = 0;
	return 1;
}

// Gives back what finished on the QH, the lock dropped around each
// completion; restarts the next URB. Returns with the lock held.
static void qh_completions(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags) __requires(ehci->lock)
{
	for (;;) {
		if (list_empty(&qh->urbs))
			return;
		urb *u = qh_first_urb(qh);
		int status = 0;
		bool halted = (qh->hw_token & QTD_STS_HALT) != 0;
		if (qh->running && !urb_progress(u, &status)) {
			// Not done, unless the QH stopped under us (unlinked).
			if (!u->unlinked || !qh->unlinking)
				return;
			status = u->unlinked;
		} else if (!qh->running) {
			if (!u->unlinked)
				return;
			status = u->unlinked;
		}
		if (halted || status) {
			// A halted queue restarts from a clean overlay; the toggle is
			// the device's business after a stall (clear_halt resets it).
			qh->hw_token = status == -EPIPE ? 0 : (qh->hw_token & QTD_TOGGLE);
		}
		qh->running = 0;
		qh->hw_qtd_next = EHCI_LIST_END;
		count_giveback(ehci, u);
		urb_free_qtds(ehci, u);
		usb_hcd_unlink_urb_from_ep(ehci->hcd, u);
		spin_unlock_irqrestore(&ehci->lock, *flags);
		usb_hcd_giveback_urb(ehci->hcd, u, status);
		spin_lock_irqsave(&ehci->lock, *flags);
		if (!qh->unlinking && !qh->dead)
			qh_start(qh);
	}
}

static void scan_async(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
restart:
	for (ehci_qh *qh = ehci->async->qh_next; qh; qh = qh->qh_next) {
		if (list_empty(&qh->urbs))
			continue;
		urb *u = qh_first_urb(qh);
		int st;
		if (qh->running && (u->unlinked ? false : !urb_progress(u, &st)))
			continue;
		qh_completions(ehci, qh, flags);
		goto restart;	/* the ring may have changed while unlocked */
	}
}

static int enable_periodic(ehci_hcd *ehci)
{
	if (ehci->periodic_users++)
		return 0;
	// The schedule's status must follow its enable before it changes again.
	int rc = handshake(ehci, EHCI_USBSTS, STS_PSS, 0, 9 * 125);
	if (rc) {
		ehci_err(ehci, "force halt; handhake %p %08x %08x -> %d\n", ehci->regs + EHCI_USBSTS, STS_PSS, 0, rc);
		(void)ehci_halt(ehci);
		ehci->hcd->state = HC_STATE_HALT;
		return rc;
	}
	ehci->command |= CMD_PSE;
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	ehci->hcd->state = HC_STATE_RUNNING;
	return 0;
}

static int disable_periodic(ehci_hcd *ehci)
{
	if (--ehci->periodic_users)
		return 0;
	int rc = handshake(ehci, EHCI_USBSTS, STS_PSS, STS_PSS, 9 * 125);
	if (rc) {
		ehci_err(ehci, "force halt; handhake %p %08x %08x -> %d\n", ehci->regs + EHCI_USBSTS, STS_PSS, STS_PSS,
			 rc);
		(void)ehci_halt(ehci);
		ehci->hcd->state = HC_STATE_HALT;
		return rc;
	}
	ehci->command &= ~CMD_PSE;
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	return 0;
}

// Places an idle interrupt QH and links it into every frame it serves.
static int qh_schedule(ehci_hcd *ehci, ehci_qh *qh)
{
	qh->hw_next = EHCI_LIST_END;
	int rc = qh_place(&ehci->periodic, qh);
	if (rc)
		return rc;
	ehci_dbg(ehci, "link qh%d-%04x/%p start %d [%d/%d us]\n", qh->period, qh->hw_info2 & (QH_SMASK | QH_CMASK),
		 qh, qh->start, qh->usecs, qh->c_usecs);
	periodic_link_qh(&ehci->periodic, qh);
	qh->periodic_linked = 1;
	list_add_tail(&qh->intr_node, &ehci->intr_qhs);
	hcd_to_bus(ehci->hcd)->bandwidth_allocated += ehci_qh_bandwidth(qh);
	return enable_periodic(ehci);
}

// Takes an interrupt QH out of every frame; on return the controller no
// longer holds a cached copy.
static void intr_deschedule(ehci_hcd *ehci, ehci_qh *qh)
{
	if (!qh->periodic_linked)
		return;
	periodic_unlink_qh(&ehci->periodic, qh);
	hcd_to_bus(ehci->hcd)->bandwidth_allocated -= ehci_qh_bandwidth(qh);
	ehci_dbg(ehci, "unlink qh%d-%04x/%p start %d [%d/%d us]\n", qh->period, qh->hw_info2 & (QH_SMASK | QH_CMASK),
		 qh, qh->start, qh->usecs, qh->c_usecs);
	qh->periodic_linked = 0;
	list_del_init(&qh->intr_node);
	qh->p_next = nullptr;
	(void)disable_periodic(ehci);
	udelay((list_empty(&qh->urbs) || (qh->hw_info2 & QH_CMASK)) ? 2 : 55);
	qh->hw_next = EHCI_LIST_END;
	ehci_wmb();
}

// Interrupt QHs leave the schedule as soon as they are empty.
static void scan_periodic(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
restart:
	ehci_qh *qh;
	list_for_each_entry(qh, &ehci->intr_qhs, intr_node) {
		urb *u = qh_first_urb(qh);
		int st;
		if (u && (!qh->running || !urb_progress(u, &st)))
			continue;
		if (u)
			qh_completions(ehci, qh, flags);
		if (list_empty(&qh->urbs) && qh->periodic_linked)
			intr_deschedule(ehci, qh);
		goto restart;
	}
}

// Gives back u (lock dropped around it).
static void giveback_locked(ehci_hcd *ehci, urb *u, int status, unsigned long *flags) __requires(ehci->lock)
{
	count_giveback(ehci, u);
	urb_free_qtds(ehci, u);
	usb_hcd_unlink_urb_from_ep(ehci->hcd, u);
	spin_unlock_irqrestore(&ehci->lock, *flags);
	usb_hcd_giveback_urb(ehci->hcd, u, status);
	spin_lock_irqsave(&ehci->lock, *flags);
}

// The doorbell rang: the unlinked QHs are out of the controller's sight.
static void end_unlink_async(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
	ehci->iaa_pending = false;
	while (ehci_qh *qh = ehci->unlink_list) {
		ehci->unlink_list = qh->unlink_next;
		qh->unlinking = 0;
		// The head URB either finished before the unlink or is cancelled.
		if (urb *u = qh_first_urb(qh); u && qh->running) {
			int st = 0;
			bool done = urb_progress(u, &st);
			qh->running = 0;
			qh->hw_token = (st == -EPIPE) ? 0 : (qh->hw_token & QTD_TOGGLE);
			qh->hw_qtd_next = EHCI_LIST_END;
			if (done || u->unlinked)
				giveback_locked(ehci, u, u->unlinked ? u->unlinked : st, flags);
		}
		// Cancelled URBs behind it never reached the hardware.
		for (;;) {
			ehci_urb_priv *p, *found = nullptr;
			list_for_each_entry(p, &qh->urbs, node) {
				if (p->u->unlinked) {
					found = p;
					break;
				}
			}
			if (!found)
				break;
			giveback_locked(ehci, found->u, found->u->unlinked, flags);
		}
		if (!qh->dead && !list_empty(&qh->urbs) && !qh->unlinking) {
			qh_start(qh);
			if (!qh->linked)
				qh_link_async(ehci, qh);
		}
	}
}

static void ehci_work(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
	scan_async(ehci, flags);
	scan_periodic(ehci, flags);
}

static int ehci_irq(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	u32 status = ehci_readl(ehci, EHCI_USBSTS);
	if (status == ~0u) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return IRQ_NONE;
	}
	u32 masked = status & INTR_MASK;
	if (!masked) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return IRQ_NONE;
	}
	ehci_writel(ehci, masked, EHCI_USBSTS);
	bool pcd = masked & STS_PCD;
	if (masked & STS_FATAL) {
		ehci_err(ehci, "fatal error\n");
		dbg_cmd(ehci, "fatal", ehci_readl(ehci, EHCI_USBCMD));
		dbg_status(ehci, "fatal", status);
		(void)ehci_halt(ehci);
		hcd->state = HC_STATE_HALT;
	}
	if (masked & STS_IAA) {
		if (ehci->unlink_list)
			ehci->stat_reclaim++;
		end_unlink_async(ehci, &flags);
	}
	if (masked & (STS_INT | STS_ERR)) {
		if (masked & STS_ERR)
			ehci->stat_error++;
		else
			ehci->stat_normal++;
		ehci_work(ehci, &flags);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	if (pcd)
		usb_hcd_poll_rh_status(hcd);
	return IRQ_HANDLED;
}

// Catches a doorbell the controller never rang, and lost interrupts.
static void ehci_watchdog(unsigned long param)
{
	auto *ehci = (ehci_hcd *)param;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	if (ehci->iaa_pending) {
		u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
		u32 sts = ehci_readl(ehci, EHCI_USBSTS);
		if (!(cmd & CMD_IAAD) || (sts & STS_IAA)) {
			if (sts & STS_IAA)
				ehci_writel(ehci, STS_IAA, EHCI_USBSTS);
			end_unlink_async(ehci, &flags);
		} else {
			mod_timer(&ehci->watchdog, jiffies + 10);
		}
	}
	// A completion whose interrupt was lost is found here.
	if (ehci->hcd->state == HC_STATE_RUNNING) {
		ehci_work(ehci, &flags);
		mod_timer(&ehci->watchdog, jiffies + 100);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
}

static int ehci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	switch (usb_pipetype(u->pipe)) {
	case PIPE_CONTROL:
	case PIPE_BULK:
	case PIPE_INTERRUPT:
		break;
	default:
		// Isochronous streams are not built: say so, never pretend.
		return -ENOSYS;
	}
	if (u->transfer_buffer_length > 16 * 1024 * 1024)
		return -EMSGSIZE;
	auto *priv = (ehci_urb_priv *)kzalloc(sizeof(ehci_urb_priv), mem_flags);
	if (!priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&priv->qtds);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	auto *qh = (ehci_qh *)u->ep->hcpriv;
	int rc;
	if (!qh) {
		qh = qh_make(ehci, u, GFP_ATOMIC);
		if (!qh) {
			rc = u->dev->speed == USB_SPEED_HIGH ? -ENOMEM : -ENOSYS;
			goto fail;
		}
		u->ep->hcpriv = qh;
	}
	if (qh->dead) {
		rc = -ENODEV;
		goto fail;
	}
	// Endpoint 0's address changes once, at SET_ADDRESS; its packet size too.
	if (usb_pipecontrol(u->pipe) && list_empty(&qh->urbs)) {
		qh->hw_info1 = (qh->hw_info1 & ~(0x7fu | (0x7ffu << 16))) | usb_pipedevice(u->pipe) |
			       ((u32)(u->ep->desc.wMaxPacketSize & 0x7ff) << 16);
	}
	u->hcpriv = priv;
	priv->qh = qh;
	priv->u = u;
	INIT_LIST_HEAD(&priv->node);
	rc = qh_urb_transaction(ehci, u, priv, qh, GFP_ATOMIC);
	if (rc)
		goto fail_qtds;
	rc = usb_hcd_link_urb_to_ep(hcd, u);
	if (rc)
		goto fail_qtds;
	list_add_tail(&priv->node, &qh->urbs);
	if (qh->is_intr) {
		qh_start(qh);
		if (!qh->periodic_linked) {
			rc = qh_schedule(ehci, qh);
			if (rc) {
				list_del_init(&priv->node);
				qh->running = 0;
				qh->hw_qtd_next = EHCI_LIST_END;
				usb_hcd_unlink_urb_from_ep(hcd, u);
				goto fail_qtds;
			}
		}
		hcd_to_bus(hcd)->bandwidth_int_reqs++;
	} else if (!qh->unlinking) {
		qh_start(qh);
		if (!qh->linked)
			qh_link_async(ehci, qh);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return 0;
fail_qtds:
	urb_free_qtds(ehci, u);
	priv = nullptr;
fail:
	spin_unlock_irqrestore(&ehci->lock, flags);
	kfree(priv);
	return rc;
}

static int ehci_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	int rc = usb_hcd_check_unlink_urb(hcd, u, status);
	if (rc || !u->hcpriv) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return rc ? rc : -EIDRM;
	}
	auto *priv = (ehci_urb_priv *)u->hcpriv;
	ehci_qh *qh = priv->qh;
	if (qh->is_intr) {
		// Out of every frame first: then the overlay is ours to reset.
		if (qh_first_urb(qh) == u && qh->running) {
			intr_deschedule(ehci, qh);
			qh->running = 0;
			qh->hw_qtd_next = qh->hw_alt_next = EHCI_LIST_END;
			qh->hw_token &= QTD_TOGGLE;
		}
		giveback_locked(ehci, u, status, &flags);
		if (!qh->dead && !list_empty(&qh->urbs) && !qh->periodic_linked) {
			qh_start(qh);
			if (int err = qh_schedule(ehci, qh))
				ehci_err(ehci, "can't reschedule qh %p, err %d\n", qh, err);
		}
	} else if (qh_first_urb(qh) == u && qh->running) {
		// On the hardware: out of the ring first, given back at the doorbell.
		if (qh->linked)
			start_unlink_async(ehci, qh);
	} else if (!qh->unlinking) {
		giveback_locked(ehci, u, status, &flags);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return 0;
}

static void ehci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		auto *qh = (ehci_qh *)ep->hcpriv;
		if (!qh) {
			spin_unlock_irqrestore(&ehci->lock, flags);
			return;
		}
		qh->dead = 1;
		if (qh->linked)
			start_unlink_async(ehci, qh);
		intr_deschedule(ehci, qh);
		if (!qh->unlinking && list_empty(&qh->urbs)) {
			ep->hcpriv = nullptr;
			ehci_qh_free(ehci, qh);
			spin_unlock_irqrestore(&ehci->lock, flags);
			return;
		}
		spin_unlock_irqrestore(&ehci->lock, flags);
		msleep(1);
	}
}

static void ehci_endpoint_reset(usb_hcd *hcd, usb_host_endpoint *ep)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	auto *qh = (ehci_qh *)ep->hcpriv;
	// A QH with nothing queued is idle: its toggle may be set directly.
	if (qh && list_empty(&qh->urbs))
		qh->hw_token &= ~QTD_TOGGLE;
	spin_unlock_irqrestore(&ehci->lock, flags);
}

static int ehci_get_frame(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	return (int)((ehci_readl(ehci, EHCI_FRINDEX) >> 3) % ehci->periodic.size);
}

// ---- Root hub ----

static unsigned int ehci_nports(ehci_hcd *ehci) { return HCS_N_PORTS(ehci->hcs_params); }

static int ehci_hub_status_data(usb_hcd *hcd, char *buf)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	u32 mask = PORT_CSC | PORT_PEC | PORT_OCC;
	unsigned int nports = ehci_nports(ehci);
	int status = 0;
	memset(buf, 0, 1 + nports / 8);
	if (!HC_IS_RUNNING(hcd->state))
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	for (unsigned int i = 0; i < nports; i++) {
		u32 temp = ehci_readl(ehci, EHCI_PORTSC(i));
		if (temp & PORT_OWNER)
			temp &= ~PORT_CSC;
		if ((temp & mask) || (ehci->port_c_reset & (1ul << i)) || test_bit(i, &ehci->suspend_change_ports) ||
		    (ehci->reset_done[i] && time_after_eq(jiffies, ehci->reset_done[i]))) {
			buf[(i + 1) / 8] |= (char)(1 << ((i + 1) % 8));
			status = 1;
		}
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return status ? 1 + (int)nports / 8 : 0;
}

static void ehci_hub_descriptor(ehci_hcd *ehci, usb_hub_descriptor *desc)
{
	unsigned int ports = ehci_nports(ehci);
	memset(desc, 0, sizeof(*desc));
	desc->bDescriptorType = USB_DT_HUB;
	desc->bPwrOn2PwrGood = 10;
	desc->bHubContrCurrent = 0;
	desc->bNbrPorts = (u8)ports;
	unsigned int temp = 1 + ports / 8;
	desc->bDescLength = (u8)(7 + 2 * temp);
	memset(&desc->DeviceRemovable[0], 0, temp);
	memset(&desc->DeviceRemovable[temp], 0xff, temp);
	u16 chars = 0x0008;	/* per-port over-current */
	chars |= HCS_PPC(ehci->hcs_params) ? 0x0001 : 0x0002;
	desc->wHubCharacteristics = chars;
}


static int ehci_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	unsigned int ports = ehci_nports(ehci);
	unsigned int port = wIndex & 0xff;
	int retval = 0;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	switch (typeReq) {
	case ClearHubFeature:
		if (wValue != C_HUB_LOCAL_POWER && wValue != C_HUB_OVER_CURRENT)
			goto error;
		break;
	case ClearPortFeature: {
		if (!port || port > ports)
			goto error;
		unsigned int reg = EHCI_PORTSC(port - 1);
		u32 temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
		switch (wValue) {
		case USB_PORT_FEAT_ENABLE:
			ehci_writel(ehci, temp & ~PORT_PE, reg);
			break;
		case USB_PORT_FEAT_C_ENABLE:
			ehci_writel(ehci, temp | PORT_PEC, reg);
			break;
		case USB_PORT_FEAT_SUSPEND: {
			u32 raw = ehci_readl(ehci, reg);
			if (raw & PORT_RESET)
				goto error;
			if (!(raw & PORT_SUSPEND))
				break;
			if (!(raw & PORT_PE))
				goto error;
			// Resume signalling; GetPortStatus ends it after 20 ms.
			ehci_writel(ehci, (temp & ~PORT_WAKE_BITS) | PORT_RESUME, reg);
			ehci->reset_done[port - 1] = jiffies + msecs_to_jiffies(20);
			break;
		}
		case USB_PORT_FEAT_C_SUSPEND:
			clear_bit(port - 1, &ehci->suspend_change_ports);
			break;
		case USB_PORT_FEAT_POWER:
			if (HCS_PPC(ehci->hcs_params))
				ehci_writel(ehci, temp & ~PORT_POWER, reg);
			break;
		case USB_PORT_FEAT_C_CONNECTION:
			ehci_writel(ehci, temp | PORT_CSC, reg);
			break;
		case USB_PORT_FEAT_C_OVER_CURRENT:
			ehci_writel(ehci, temp | PORT_OCC, reg);
			break;
		case USB_PORT_FEAT_C_RESET:
			ehci->port_c_reset &= ~(1ul << (port - 1));
			break;
		default:
			goto error;
		}
		(void)ehci_readl(ehci, EHCI_USBCMD);
		break;
	}
	case GetHubDescriptor:
		ehci_hub_descriptor(ehci, (usb_hub_descriptor *)buf);
		break;
	case GetHubStatus:
		memset(buf, 0, 4);
		break;
	case GetPortStatus: {
		if (!port || port > ports)
			goto error;
		unsigned int i = port - 1;
		unsigned int reg = EHCI_PORTSC(i);
		u32 temp = ehci_readl(ehci, reg);
		u32 status = 0;
		if (temp & PORT_CSC)
			status |= USB_PORT_STAT_C_CONNECTION << 16;
		if (temp & PORT_PEC)
			status |= USB_PORT_STAT_C_ENABLE << 16;
		if (temp & PORT_OCC)
			status |= USB_PORT_STAT_C_OVERCURRENT << 16;
		// Resume signalling ends when the hub driver looks after 20 ms; one
		// the device started itself (remote wake-up) is timed from now.
		if (temp & PORT_RESUME) {
			if (!ehci->reset_done[i]) {
				ehci->reset_done[i] = jiffies + msecs_to_jiffies(20);
			} else if (time_after_eq(jiffies, ehci->reset_done[i])) {
				clear_bit(i, &ehci->request_suspended_ports);
				set_bit(i, &ehci->suspend_change_ports);
				ehci->reset_done[i] = 0;
				ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_RESUME), reg);
				int rc = handshake(ehci, reg, PORT_RESUME, 0, 2000);
				if (rc) {
					ehci_err(ehci, "port %d resume error %d\n", port, rc);
					goto error;
				}
				temp = ehci_readl(ehci, reg) & ~(PORT_SUSPEND | PORT_RESUME);
			}
		}
		// The reset ends when the hub driver looks after its time is up.
		if ((temp & PORT_RESET) && ehci->reset_done[i] && time_after_eq(jiffies, ehci->reset_done[i])) {
			ehci->reset_done[i] = 0;
			ehci->port_c_reset |= 1ul << i;
			ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_RESET), reg);
			if (handshake(ehci, reg, PORT_RESET, 0, 2000))
				ehci_err(ehci, "port %d reset error %d\n", port, -ETIMEDOUT);
			temp = ehci_readl(ehci, reg);
			// Not enabled after reset: not a high-speed device.
			if (!(temp & PORT_PE) && (temp & PORT_CONNECT)) {
				ehci_dbg(ehci, "port %d full speed --> companion\n", port);
				ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_OWNER, reg);
				temp = ehci_readl(ehci, reg);
			} else if (temp & PORT_PE) {
				ehci_dbg(ehci, "port %d high speed\n", port);
			}
		}
		if (ehci->port_c_reset & (1ul << i))
			status |= USB_PORT_STAT_C_RESET << 16;
		if (test_bit(i, &ehci->suspend_change_ports))
			status |= USB_PORT_STAT_C_SUSPEND << 16;
		if (!(temp & (PORT_RESUME | PORT_RESET)))
			ehci->reset_done[i] = 0;
		// Forced to the companion through the "companion" file.
		if ((temp & PORT_CONNECT) && !(temp & PORT_OWNER) && test_bit(i, &ehci->companion_ports)) {
			ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_OWNER, reg);
			ehci_dbg(ehci, "port %d --> companion\n", port);
			temp = ehci_readl(ehci, reg);
		}
		if (!(temp & PORT_OWNER)) {
			if (temp & PORT_CONNECT) {
				status |= USB_PORT_STAT_CONNECTION;
				status |= USB_PORT_STAT_HIGH_SPEED;
			}
			if (temp & PORT_PE)
				status |= USB_PORT_STAT_ENABLE;
			if (temp & (PORT_SUSPEND | PORT_RESUME)) {
				status |= USB_PORT_STAT_SUSPEND;
			} else if (test_bit(i, &ehci->request_suspended_ports)) {
				// Resumed behind our back.
				clear_bit(i, &ehci->request_suspended_ports);
				ehci->reset_done[i] = 0;
				if (temp & PORT_PE)
					set_bit(i, &ehci->suspend_change_ports);
			}
			if (temp & PORT_OC)
				status |= USB_PORT_STAT_OVERCURRENT;
			if (temp & PORT_RESET)
				status |= USB_PORT_STAT_RESET;
			if (temp & PORT_POWER)
				status |= USB_PORT_STAT_POWER;
		} else if (temp & PORT_POWER) {
			status |= USB_PORT_STAT_POWER;
		}
		if (status & 0xffff0000u) {
			char line[EHCI_FMT_LEN];
			(void)ehci_format_port(line, "GetStatus", (int)port, temp);
			ehci_dbg(ehci, "%s\n", line);
		}
		u16 st[2] = {(u16)status, (u16)(status >> 16)};
		memcpy(buf, st, 4);
		break;
	}
	case SetHubFeature:
		if (wValue != C_HUB_LOCAL_POWER && wValue != C_HUB_OVER_CURRENT)
			goto error;
		break;
	case SetPortFeature: {
		if (!port || port > ports)
			goto error;
		unsigned int reg = EHCI_PORTSC(port - 1);
		u32 temp = ehci_readl(ehci, reg);
		if (temp & PORT_OWNER)
			break;
		temp &= ~PORT_RWC_BITS;
		switch (wValue) {
		case USB_PORT_FEAT_SUSPEND:
			if ((temp & PORT_PE) == 0 || (temp & PORT_RESET) != 0)
				goto error;
			ehci_writel(ehci, temp | PORT_SUSPEND, reg);
			set_bit(port - 1, &ehci->request_suspended_ports);
			break;
		case USB_PORT_FEAT_POWER:
			if (HCS_PPC(ehci->hcs_params))
				ehci_writel(ehci, temp | PORT_POWER, reg);
			break;
		case USB_PORT_FEAT_RESET:
			if (temp & PORT_RESUME)
				goto error;
			// A low-speed device shows a K state: straight to a companion.
			if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT &&
			    PORT_USB11(temp)) {
				ehci_dbg(ehci, "port %d low speed --> companion\n", port);
				temp |= PORT_OWNER;
			} else {
				temp |= PORT_RESET;
				temp &= ~PORT_PE;
				ehci->reset_done[port - 1] = jiffies + msecs_to_jiffies(50);
			}
			ehci_writel(ehci, temp, reg);
			break;
		default:
			goto error;
		}
		(void)ehci_readl(ehci, EHCI_USBCMD);
		break;
	}
	default:
	error:
		retval = -EPIPE;
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	(void)wLength;
	return retval;
}

static int ehci_port_handed_over(usb_hcd *hcd, int portnum)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (portnum < 1 || (unsigned int)portnum > ehci_nports(ehci))
		return 0;
	return (ehci_readl(ehci, EHCI_PORTSC(portnum - 1)) & PORT_OWNER) != 0;
}

// Gives a port to the companion (OWNER) or takes it back (0); a port with
// nothing on it is left as it is. May sleep.
static void set_owner(ehci_hcd *ehci, int index, u32 new_owner)
{
	unsigned int reg = EHCI_PORTSC(index);
	for (int tries = 4;;) {
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		u32 temp = ehci_readl(ehci, reg);
		bool done = (temp & PORT_OWNER) == new_owner || !(temp & (PORT_OWNER | PORT_CONNECT));
		if (!done)
			ehci_writel(ehci, (temp ^ PORT_OWNER) & ~(PORT_PE | PORT_RWC_BITS), reg);
		spin_unlock_irqrestore(&ehci->lock, flags);
		if (done || --tries == 0)
			return;
		msleep(5);
	}
}

static void ehci_relinquish_port(usb_hcd *hcd, int portnum)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (portnum < 1 || (unsigned int)portnum > ehci_nports(ehci))
		return;
	set_owner(ehci, portnum - 1, PORT_OWNER);
}

// "companion": the ports forced to the companion controller, one a line;
// writing n forces port n there, -n gives it back.
static ssize_t show_companion(device *dev, device_attribute *, char *buf)
{
	ehci_hcd *ehci = hcd_to_ehci((usb_hcd *)dev_get_drvdata(dev));
	int len = 0;
	for (unsigned int i = 0; i < ehci_nports(ehci); i++)
		if (test_bit(i, &ehci->companion_ports))
			len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, "%d\n", i + 1);
	return len;
}

static ssize_t store_companion(device *dev, device_attribute *, const char *buf, size_t count)
{
	ehci_hcd *ehci = hcd_to_ehci((usb_hcd *)dev_get_drvdata(dev));
	int portnum;
	char extra;
	int n = sscanf(buf, "%d%c", &portnum, &extra);
	if (n < 1 || (n == 2 && extra != '\n'))
		return -EINVAL;
	u32 new_owner = PORT_OWNER;
	if (portnum < 0) {
		portnum = -portnum;
		new_owner = 0;
	}
	if (portnum <= 0 || (unsigned int)portnum > ehci_nports(ehci))
		return -ENOENT;
	if (new_owner)
		set_bit(portnum - 1, &ehci->companion_ports);
	else
		clear_bit(portnum - 1, &ehci->companion_ports);
	set_owner(ehci, portnum - 1, new_owner);
	return (ssize_t)count;
}

static const DEVICE_ATTR(companion, 0644, show_companion, store_companion);

// ---- Start and stop ----

static int ehci_setup(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	spin_lock_init(&ehci->lock);
	ehci->hcd = hcd;
	ehci->caps = (u8 *)hcd->regs;
	ehci->regs = ehci->caps + (readl(ehci->caps + EHCI_CAPLENGTH) & 0xff);
	ehci->hcs_params = readl(ehci->caps + EHCI_HCSPARAMS);
	{
		char line[128];
		(void)ehci_format_hcs_params(line, sizeof(line), "reset", ehci->hcs_params);
		ehci_dbg(ehci, "%s\n", line);
		if (ehci->hcs_params & (1 << 7)) {
			(void)ehci_format_portroute(line, sizeof(line), "reset", ehci->caps + 0x0c,
						    HCS_N_PORTS(ehci->hcs_params));
			ehci_dbg(ehci, "%s\n", line);
		}
		(void)ehci_format_hcc_params(line, sizeof(line), "reset", readl(ehci->caps + EHCI_HCCPARAMS));
		ehci_dbg(ehci, "%s\n", line);
	}
	setup_timer(&ehci->watchdog, ehci_watchdog, (unsigned long)ehci);
	if (ehci_nports(ehci) > EHCI_MAX_PORTS || !ehci_nports(ehci)) {
		ehci_err(ehci, "bogus port configuration: %d ports\n", ehci_nports(ehci));
		return -ENODEV;
	}
	int rc = ehci_halt(ehci);
	if (rc)
		return rc;
	device *dev = hcd->self.controller;
	ehci->qtd_pool = dma_pool_create("ehci_qtd", dev, sizeof(ehci_qtd), 32, 4096);
	ehci->qh_pool = dma_pool_create("ehci_qh", dev, sizeof(ehci_qh), 32, 4096);
	if (!ehci->qtd_pool || !ehci->qh_pool)
		goto nomem;
	ehci->async = ehci_qh_alloc(ehci, GFP_KERNEL);
	if (!ehci->async)
		goto nomem;
	// The ring's head: the reclamation point, never executes anything.
	ehci->async->hw_next = (u32)ehci->async->qh_dma | Q_TYPE_QH;
	ehci->async->hw_info1 = QH_HEAD;
	ehci->async->hw_token = QTD_STS_HALT;
	ehci->async->linked = 1;
	INIT_LIST_HEAD(&ehci->intr_qhs);
	ehci->periodic.size = 1024;
	ehci->periodic.frames =
		(u32 *)dma_alloc_coherent(dev, ehci->periodic.size * sizeof(u32), &ehci->periodic_dma, GFP_KERNEL);
	ehci->periodic.shadow = (ehci_qh **)kzalloc(ehci->periodic.size * sizeof(ehci_qh *), GFP_KERNEL);
	if (!ehci->periodic.frames || !ehci->periodic.shadow)
		goto nomem;
	for (unsigned int i = 0; i < ehci->periodic.size; i++)
		ehci->periodic.frames[i] = EHCI_LIST_END;
	return ehci_reset(ehci);
nomem:
	ehci_err(ehci, "out of memory for the schedules\n");
	return -ENOMEM;
}

static int ehci_run(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	ehci_writel(ehci, (u32)ehci->periodic_dma, EHCI_PERIODICLIST);
	ehci_writel(ehci, (u32)ehci->async->qh_dma, EHCI_ASYNCLIST);
	if (HCC_64BIT_ADDR(readl(ehci->caps + EHCI_HCCPARAMS)))
		ehci_writel(ehci, 0, EHCI_SEGMENT);
	ehci->command = CMD_ITC_8 | CMD_RUN;
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	dbg_cmd(ehci, "init", ehci->command);
	hcd->state = HC_STATE_RUNNING;
	// Every port to us; full- and low-speed devices are handed back as met.
	ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
	(void)ehci_readl(ehci, EHCI_USBCMD);
	msleep(5);
	u32 hcc = readl(ehci->caps + EHCI_HCCPARAMS);
	u32 ver = readl(ehci->caps + EHCI_CAPLENGTH) >> 16;
	ehci_info(ehci, "USB %x.%x started, EHCI %x.%02x\n", 2, 0, ver >> 8, ver & 0xff);
	(void)hcc;
	ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
	mod_timer(&ehci->watchdog, jiffies + 100);
	for (unsigned int i = 0; i < ehci_nports(ehci); i++)
		if (HCS_PPC(ehci->hcs_params))
			ehci_writel(ehci, (ehci_readl(ehci, EHCI_PORTSC(i)) & ~PORT_RWC_BITS) | PORT_POWER,
				    EHCI_PORTSC(i));
	set_bit(2, &usb_hcds_loaded);
	create_debug_files(ehci);
	if (device_create_file(hcd->self.controller, &dev_attr_companion))
		ehci_err(ehci, "can't create the companion file\n");
	return 0;
}

static void ehci_stop(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	del_timer_sync(&ehci->watchdog);
	device_remove_file(hcd->self.controller, &dev_attr_companion);
	remove_debug_files(ehci);
	spin_lock_irq(&ehci->lock);
	(void)ehci_halt(ehci);
	ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
	spin_unlock_irq(&ehci->lock);
	(void)ehci_reset(ehci);
	device *dev = hcd->self.controller;
	if (ehci->periodic.frames)
		dma_free_coherent(dev, ehci->periodic.size * sizeof(u32), ehci->periodic.frames, ehci->periodic_dma);
	ehci->periodic.frames = nullptr;
	kfree(ehci->periodic.shadow);
	ehci->periodic.shadow = nullptr;
	if (ehci->async)
		ehci_qh_free(ehci, ehci->async);
	ehci->async = nullptr;
	dma_pool_destroy(ehci->qtd_pool);
	dma_pool_destroy(ehci->qh_pool);
	ehci->qtd_pool = ehci->qh_pool = nullptr;
	ehci_dbg(ehci, "irq normal %ld err %ld reclaim %ld (lost %ld)\n", (long)ehci->stat_normal, (long)ehci->stat_error,
		 (long)ehci->stat_reclaim, (long)ehci->stat_lost_iaa);
	ehci_dbg(ehci, "complete %ld unlink %ld\n", (long)ehci->stat_complete, (long)ehci->stat_unlink);
	dbg_status(ehci, "ehci_stop completed", ehci_readl(ehci, EHCI_USBSTS));
}

// Lets both schedules stop: their status must first follow the enables.
static void ehci_quiesce(ehci_hcd *ehci)
{
	if (!HC_IS_RUNNING(ehci->hcd->state))
		return;
	u32 temp = (ehci->command << 10) & (STS_ASS | STS_PSS);
	if (handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, temp, 16 * 125))
		goto halt;
	ehci->command &= ~(CMD_ASE | CMD_PSE | CMD_IAAD);
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	if (handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, 0, 16 * 125))
		goto halt;
	return;
halt:
	ehci_err(ehci, "force halt; handhake %p %08x %08x -> %d\n", ehci->regs + EHCI_USBSTS, STS_ASS | STS_PSS, temp,
		 -ETIMEDOUT);
	(void)ehci_halt(ehci);
	ehci->hcd->state = HC_STATE_HALT;
}

// Suspends every enabled port and halts the controller; wake-up is not
// armed (the root hub never asks for it here).
static int ehci_bus_suspend(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	ehci_dbg(ehci, "suspend root hub\n");
	if (time_before(jiffies, ehci->next_state_change))
		msleep(5);
	del_timer_sync(&ehci->watchdog);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	if (HC_IS_RUNNING(hcd->state)) {
		ehci_quiesce(ehci);
		hcd->state = HC_STATE_QUIESCING;
	}
	ehci->command = ehci_readl(ehci, EHCI_USBCMD);
	ehci_work(ehci, &flags);
	ehci->bus_suspended_ports = 0;
	ehci->companion_owned_ports = 0;
	bool any = false;
	for (int port = (int)ehci_nports(ehci); port-- > 0;) {
		unsigned int reg = EHCI_PORTSC(port);
		u32 t1 = ehci_readl(ehci, reg);
		u32 t2 = t1 & ~PORT_RWC_BITS;
		if (t1 & PORT_OWNER) {
			set_bit(port, &ehci->companion_owned_ports);
		} else if ((t1 & PORT_PE) && !(t1 & PORT_SUSPEND)) {
			t2 |= PORT_SUSPEND;
			set_bit(port, &ehci->bus_suspended_ports);
			any = true;
		}
		t2 &= ~PORT_WAKE_BITS;
		if (t1 != t2)
			ehci_writel(ehci, t2, reg);
	}
	if (any)
		udelay(150);
	(void)ehci_halt(ehci);
	hcd->state = HC_STATE_SUSPENDED;
	if (ehci->unlink_list)
		end_unlink_async(ehci, &flags);
	ehci_writel(ehci, INTR_MASK & ~STS_PCD, EHCI_USBINTR);
	ehci->next_state_change = jiffies + msecs_to_jiffies(10);
	spin_unlock_irqrestore(&ehci->lock, flags);
	del_timer_sync(&ehci->watchdog);
	return 0;
}

static int ehci_bus_resume(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (time_before(jiffies, ehci->next_state_change))
		msleep(5);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return -ESHUTDOWN;
	}
	ehci_dbg(ehci, "resume root hub%s\n", ehci_readl(ehci, EHCI_USBINTR) ? "" : " after power loss");
	ehci_writel(ehci, 0, EHCI_USBINTR);
	ehci_writel(ehci, 0, EHCI_SEGMENT);
	ehci_writel(ehci, (u32)ehci->periodic_dma, EHCI_PERIODICLIST);
	ehci_writel(ehci, (u32)ehci->async->qh_dma, EHCI_ASYNCLIST);
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	spin_unlock_irqrestore(&ehci->lock, flags);
	msleep(8);	/* the controller sets the ports up meanwhile */
	spin_lock_irqsave(&ehci->lock, flags);
	unsigned long resuming = 0;
	for (int port = (int)ehci_nports(ehci); port-- > 0;) {
		unsigned int reg = EHCI_PORTSC(port);
		u32 temp = ehci_readl(ehci, reg) & ~(PORT_RWC_BITS | PORT_WAKE_BITS);
		if (test_bit(port, &ehci->bus_suspended_ports) && (temp & PORT_SUSPEND)) {
			temp |= PORT_RESUME;
			set_bit(port, &resuming);
		}
		ehci_writel(ehci, temp, reg);
	}
	if (resuming) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		msleep(20);
		spin_lock_irqsave(&ehci->lock, flags);
		for (int port = (int)ehci_nports(ehci); port-- > 0;)
			if (test_bit(port, &resuming)) {
				unsigned int reg = EHCI_PORTSC(port);
				ehci_writel(ehci, ehci_readl(ehci, reg) & ~(PORT_RWC_BITS | PORT_RESUME), reg);
			}
	}
	(void)ehci_readl(ehci, EHCI_USBCMD);
	u32 want = ehci->command;
	if (ehci->async->qh_next)
		want |= CMD_ASE;
	if (ehci->periodic_users)
		want |= CMD_PSE;
	if (want != ehci->command) {
		ehci->command = want;
		ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	}
	ehci->next_state_change = jiffies + msecs_to_jiffies(5);
	hcd->state = HC_STATE_RUNNING;
	ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
	mod_timer(&ehci->watchdog, jiffies + 100);
	spin_unlock_irqrestore(&ehci->lock, flags);
	// Ports the companion had at suspend go back to it.
	if (ehci->companion_owned_ports) {
		msleep(20);
		for (int port = (int)ehci_nports(ehci); port-- > 0;) {
			if (!test_bit(port, &ehci->companion_owned_ports))
				continue;
			if (ehci_readl(ehci, EHCI_PORTSC(port)) & PORT_OWNER)
				clear_bit(port, &ehci->companion_owned_ports);
			else
				(void)ehci_hub_control(hcd, SetPortFeature, USB_PORT_FEAT_RESET, (u16)(port + 1), nullptr, 0);
		}
		if (ehci->companion_owned_ports) {
			msleep(90);
			for (int port = (int)ehci_nports(ehci); port-- > 0;) {
				if (!test_bit(port, &ehci->companion_owned_ports))
					continue;
				char buf[4];
				(void)ehci_hub_control(hcd, GetPortStatus, 0, (u16)(port + 1), buf, 4);
				unsigned int reg = EHCI_PORTSC(port);
				u32 temp = ehci_readl(ehci, reg);
				if (temp & PORT_OWNER) {
					ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_CSC, reg);
				} else {
					ehci_dbg(ehci, "failed handover port %d: %x\n", port + 1, temp);
					ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_PE), reg);
				}
			}
		}
		ehci->companion_owned_ports = 0;
	}
	return 0;
}

static void ehci_shutdown(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	spin_lock_irq(&ehci->lock);
	(void)ehci_halt(ehci);
	ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
	spin_unlock_irq(&ehci->lock);
}

static const hc_driver ehci_pci_hc_driver = {
	.description = "ehci_hcd",
	.product_desc = "EHCI Host Controller",
	.hcd_priv_size = sizeof(ehci_hcd),
	.irq = ehci_irq,
	.flags = HCD_MEMORY | HCD_USB2,
	.reset = ehci_setup,
	.start = ehci_run,
	.pci_suspend = nullptr,
	.pci_resume = nullptr,
	.stop = ehci_stop,
	.shutdown = ehci_shutdown,
	.get_frame_number = ehci_get_frame,
	.urb_enqueue = ehci_urb_enqueue,
	.urb_dequeue = ehci_urb_dequeue,
	.endpoint_disable = ehci_endpoint_disable,
	.endpoint_reset = ehci_endpoint_reset,
	.hub_status_data = ehci_hub_status_data,
	.hub_control = ehci_hub_control,
	.bus_suspend = ehci_bus_suspend,
	.bus_resume = ehci_bus_resume,
	.start_port_reset = nullptr,
	.relinquish_port = ehci_relinquish_port,
	.port_handed_over = ehci_port_handed_over,
};

static const pci_device_id ehci_pci_ids[] = {
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	 .class_ = 0x0c0320, .class_mask = 0xffffff, .driver_data = (unsigned long)&ehci_pci_hc_driver},
	{},
};

static pci_driver ehci_pci_driver = {
	.name = "ehci_hcd",
	.id_table = ehci_pci_ids,
	.probe = usb_hcd_pci_probe,
	.remove = usb_hcd_pci_remove,
	.shutdown = usb_hcd_pci_shutdown,
};

static int __init ehci_hcd_init(void)
{
	if (usb_disabled())
		return -ENODEV;
	printk(KERN_INFO "%s: USB 2.0 'Enhanced' Host Controller (EHCI) Driver\n", "ehci_hcd");
	ehci_debug_init();
	return pci_register_driver(&ehci_pci_driver);
}
device_initcall(ehci_hcd_init);
