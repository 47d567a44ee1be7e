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
#include "vorix/ktime.h"
#include "vorix/moduleparam.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/usb/hcd.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ehci_hcd."

// log2 of the interrupt threshold in microframes (0..6).
static int log2_irq_thresh = 0;
module_param(log2_irq_thresh, int, 0444);
// Asynchronous park count, on controllers that can park.
static unsigned int park = 0;
module_param(park, uint, 0444);
static bool ignore_oc = false;
module_param(ignore_oc, bool, 0444);

static device *ehci_dev(ehci_hcd *ehci) { return ehci->hcd->self.controller; }
static unsigned int ehci_nports(ehci_hcd *ehci);
static void ehci_power_up_ports(ehci_hcd *ehci);
static void ehci_quiesce(ehci_hcd *ehci) __requires(ehci->lock);
#define ehci_info(e, fmt, ...) \
	printk(KERN_INFO "%s %s: " fmt, dev_driver_string(ehci_dev(e)), dev_name(ehci_dev(e)), ##__VA_ARGS__)
#define ehci_warn(e, fmt, ...) \
	printk(KERN_WARNING "%s %s: " fmt, dev_driver_string(ehci_dev(e)), dev_name(ehci_dev(e)), ##__VA_ARGS__)
#define ehci_err(e, fmt, ...) \
	printk(KERN_ERR "%s %s: " fmt, dev_driver_string(ehci_dev(e)), dev_name(ehci_dev(e)), ##__VA_ARGS__)
#define ehci_dbg(e, fmt, ...) \
	printk(KERN_DEBUG "%s %s: " fmt, dev_driver_string(ehci_dev(e)), dev_name(ehci_dev(e)), ##__VA_ARGS__)

// Waits up to usec for (reg & mask) == done: 0 or -ETIMEDOUT (-ENODEV when
// the controller is gone and reads all ones).
int handshake(ehci_hcd *ehci, unsigned int reg, u32 mask, u32 done, int usec)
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

// A reset controller may be suspended or resumed at once. The reset runs
// under the lock, or where nothing else reaches the controller (setup,
// start, a resume after power loss with the bus suspended).
static void ehci_state_change_now(ehci_hcd *ehci) __no_lock_analysis
{
	WRITE_ONCE(ehci->next_state_change, jiffies);
}

static int ehci_reset(ehci_hcd *ehci)
{
	u32 command = ehci_readl(ehci, EHCI_USBCMD) | CMD_RESET;
	dbg_cmd(ehci, "reset", command);
	ehci_writel(ehci, command, EHCI_USBCMD);
	ehci->hcd->state = HC_STATE_HALT;
	ehci_state_change_now(ehci);
	int rc = handshake(ehci, EHCI_USBCMD, CMD_RESET, 0, 250 * 1000);
	// A controller with the root hub's own translator comes out of reset
	// in no mode at all.
	if (!rc && ehci->hcd->has_tt)
		ehci_writel(ehci, ehci_readl(ehci, EHCI_USBMODE) | USBMODE_CM_HC, EHCI_USBMODE);
	return rc;
}

int handshake_on_error_set_halt(ehci_hcd *ehci, unsigned int reg, u32 mask, u32 done, int usec)
{
	int error = handshake(ehci, reg, mask, done, usec);
	if (error) {
		(void)ehci_halt(ehci);
		ehci->hcd->state = HC_STATE_HALT;
		ehci_err(ehci, "force halt; handhake %p %08x %08x -> %d\n", ehci->regs + reg, mask, done, error);
	}
	return error;
}

// ---- The watchdogs ----

void timer_action(ehci_hcd *ehci, enum ehci_timer_action action)
{
	// The short actions are not postponed by a longer one.
	if (timer_pending(&ehci->watchdog) &&
	    (ehci->actions & ((1ul << TIMER_ASYNC_SHRINK) | (1ul << TIMER_ASYNC_OFF))))
		return;
	if (test_and_set_bit(action, &ehci->actions))
		return;
	unsigned long t;
	switch (action) {
	case TIMER_IO_WATCHDOG:
		if (!ehci->io_watchdog_needed)
			return;
		t = EHCI_IO_JIFFIES;
		break;
	case TIMER_ASYNC_OFF:
		t = EHCI_ASYNC_JIFFIES;
		break;
	default:
		t = EHCI_SHRINK_JIFFIES;
		break;
	}
	mod_timer(&ehci->watchdog, jiffies + t);
}

void iaa_watchdog_start(ehci_hcd *ehci)
{
	mod_timer(&ehci->iaa_watchdog, jiffies + msecs_to_jiffies(EHCI_IAA_MSECS));
}

void iaa_watchdog_done(ehci_hcd *ehci) { del_timer(&ehci->iaa_watchdog); }

// ---- The periodic schedule ----

int enable_periodic(ehci_hcd *ehci)
{
	if (ehci->periodic_users++)
		return 0;
	// The schedule's status must follow its enable before it changes again.
	int status = handshake_on_error_set_halt(ehci, EHCI_USBSTS, STS_PSS, 0, 9 * 125);
	if (status)
		return status;
	u32 cmd = ehci_readl(ehci, EHCI_USBCMD) | CMD_PSE;
	ehci_writel(ehci, cmd, EHCI_USBCMD);
	ehci->command = cmd;
	ehci->hcd->state = HC_STATE_RUNNING;
	ehci->scan_uframe = (int)(ehci_readl(ehci, EHCI_FRINDEX) % (ehci->periodic.size * 8));
	if (ehci->periodic_switch_delay)
		ehci->periodic_enabled_at = (unsigned long)ktime_get_ns();
	return 0;
}

int disable_periodic(ehci_hcd *ehci)
{
	if (--ehci->periodic_users)
		return 0;
	// Stopped (suspended, resuming, dead), the controller walks no
	// schedule: its status would never show one running, and waiting for
	// that would force a halt on a suspended or resuming controller. Only
	// the command saved for its restart loses the enable.
	if (!ehci_running(ehci)) {
		ehci->command &= ~CMD_PSE;
	} else {
		// Some controllers lose the schedule when it flips within a frame.
		if (ehci->periodic_switch_delay)
			while ((unsigned long)ktime_get_ns() - ehci->periodic_enabled_at < 1000 * 1000)
				udelay(20);
		int status = handshake_on_error_set_halt(ehci, EHCI_USBSTS, STS_PSS, STS_PSS, 9 * 125);
		if (status)
			return status;
		u32 cmd = ehci_readl(ehci, EHCI_USBCMD) & ~CMD_PSE;
		ehci_writel(ehci, cmd, EHCI_USBCMD);
		ehci->command = cmd;
	}
	free_cached_lists(ehci);
	ehci->scan_uframe = -1;
	return 0;
}

// Places an idle interrupt QH and links it into every frame it serves.
static int qh_schedule(ehci_hcd *ehci, ehci_qh *qh) __requires(ehci->lock)
{
	qh_refresh(ehci, qh);
	qh->hw_next = EHCI_LIST_END;
	bool reused;
	int rc = qh_place(&ehci->periodic, qh, &reused);
	if (rc)
		return rc;
	if (reused)
		ehci_dbg(ehci, "reused qh %p schedule\n", qh);
	ehci_dbg(ehci, "link qh%d-%04x/%p start %d [%d/%d us]\n", qh->period, qh->hw_info2 & (QH_SMASK | QH_CMASK),
		 qh, qh->start, qh->usecs, qh->c_usecs);
	periodic_link_qh(&ehci->periodic, qh);
	qh->qh_state = QH_STATE_LINKED;
	qh->xacterrs = 0;
	qh_get(qh);	/* the schedule's reference */
	list_add_tail(&qh->intr_node, &ehci->intr_qhs);
	hcd_to_bus(ehci->hcd)->bandwidth_allocated += ehci_qh_bandwidth(qh);
	// Linked and counted now, so the submission stands: a schedule that
	// would not start halted the controller, and cancelling the URBs takes
	// the QH out again. Failing here would leave an empty QH in the frame
	// list holding a user of the schedule for good.
	if (enable_periodic(ehci))
		ehci_dbg(ehci, "periodic schedule did not start\n");
	return 0;
}

// Takes an interrupt QH out of every frame, waits out the controller's
// cached copy, retires what finished and places it again if work remains.
static void intr_deschedule(ehci_hcd *ehci, ehci_qh *qh, unsigned long *flags) __requires(ehci->lock)
{
	if (qh->qh_state == QH_STATE_COMPLETING) {
		qh->needs_rescan = 1;
		return;
	}
	if (qh->qh_state != QH_STATE_LINKED)
		return;
	periodic_unlink_qh(&ehci->periodic, qh);
	hcd_to_bus(ehci->hcd)->bandwidth_allocated -= ehci_qh_bandwidth(qh);
	ehci_dbg(ehci, "unlink qh%d-%04x/%p start %d [%d/%d us]\n", qh->period, qh->hw_info2 & (QH_SMASK | QH_CMASK),
		 qh, qh->start, qh->usecs, qh->c_usecs);
	qh->qh_state = QH_STATE_UNLINK;
	list_del_init(&qh->intr_node);
	qh->p_next.ptr = nullptr;
	qh_get(qh);	/* held across the completions below */
	qh_put(qh);	/* the schedule's reference */
	(void)disable_periodic(ehci);
	udelay((list_empty(&qh->qtd_list) || (qh->hw_info2 & QH_CMASK)) ? 2 : 55);
	qh->qh_state = QH_STATE_IDLE;
	qh->hw_next = EHCI_LIST_END;
	ehci_wmb();
	(void)qh_completions(ehci, qh, flags);
	if (!list_empty(&qh->qtd_list) && ehci_running(ehci)) {
		int rc = qh_schedule(ehci, qh);
		if (rc)
			ehci_err(ehci, "can't reschedule qh %p, err %d\n", qh, rc);
	}
	qh_put(qh);
}

// A new clock frame: what the controller may have cached of the frame the
// scan was in is safe to reuse.
static void scan_clock_frame(ehci_hcd *ehci, int clock_frame) __requires(ehci->lock)
{
	if (clock_frame != ehci->scan_frame) {
		free_cached_lists(ehci);
		ehci->scan_frame = clock_frame;
	}
}

// Walks the frame list from where the last scan stopped up to the
// controller's clock, retiring what finished. Interrupt QHs leave the
// schedule as soon as they are empty; isochronous descriptors leave once
// their frame has passed.
static void scan_periodic(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
	if (ehci->scan_uframe < 0)
		return;
	unsigned int mod = ehci->periodic.size * 8;
	unsigned int now_uframe = (unsigned int)ehci->scan_uframe % mod;
	unsigned int clock;
	bool running = HC_IS_RUNNING(ehci->hcd->state);
	if (running) {
		clock = ehci_readl(ehci, EHCI_FRINDEX);
		scan_clock_frame(ehci, (int)((clock >> 3) % ehci->periodic.size));
	} else {
		clock = now_uframe + mod - 1;
		scan_clock_frame(ehci, -1);
	}
	clock %= mod;
	unsigned int live_frame = clock >> 3;
	for (;;) {
		unsigned int frame = now_uframe >> 3;
		bool incomplete = false;
	restart:
		ehci_shadow *prev = &ehci->periodic.shadow[frame];
		u32 *hw_p = &ehci->periodic.frames[frame];
		ehci_shadow q = *prev;
		bool live = running && frame == live_frame;
		while (q.ptr) {
			u32 type = Q_NEXT_TYPE(*hw_p);
			bool modified = false;
			switch (type) {
			case Q_TYPE_QH: {
				ehci_qh *qh = qh_get(q.qh);
				modified = qh_completions(ehci, qh, flags) != 0;
				if (list_empty(&qh->qtd_list) || qh->needs_rescan) {
					intr_deschedule(ehci, qh, flags);
					modified = true;	/* the chain changed */
				}
				qh_put(qh);
				if (!modified) {
					prev = &q.qh->p_next;
					hw_p = &q.qh->hw_next;
				}
				break;
			}
			case Q_TYPE_FSTN:
				if (q.fstn->hw_prev != EHCI_LIST_END)
					ehci_dbg(ehci, "%s: ignoring completions from FSTNs\n", "drivers/usb/host/ehci-sched");
				prev = &q.fstn->fstn_next;
				hw_p = &q.fstn->hw_next;
				break;
			case Q_TYPE_ITD: {
				bool active = false;
				if (live)
					for (u32 t : q.itd->transaction)
						active |= (t & ITD_ACTIVE) != 0;
				if (active) {
					incomplete = true;
					prev = &q.itd->next;
					hw_p = &q.itd->next_link;
					break;
				}
				ehci_itd *itd = q.itd;
				periodic_unlink_node(prev, hw_p, itd->next, itd->next_link);
				modified = itd_complete(ehci, itd, flags);
				break;
			}
			case Q_TYPE_SITD: {
				if (live && (q.sitd->status & SITD_STS_ACTIVE)) {
					incomplete = true;
					prev = &q.sitd->next;
					hw_p = &q.sitd->next_link;
					break;
				}
				ehci_sitd *sitd = q.sitd;
				periodic_unlink_node(prev, hw_p, sitd->next, sitd->next_link);
				modified = sitd_complete(ehci, sitd, flags);
				break;
			}
			default:
				ehci_dbg(ehci, "%s: corrupt type %d frame %d shadow %p\n", "drivers/usb/host/ehci-sched",
					 Q_NEXT_TYPE(*hw_p), frame, q.ptr);
				prev = nullptr;
				break;
			}
			if (!prev)
				break;
			if (modified) {
				// Completions ran unlocked and may have changed the frame.
				if (ehci->periodic_users)
					goto restart;
				now_uframe = clock;
				break;
			}
			q = *prev;
		}
		if (incomplete && running) {
			ehci->scan_uframe = (int)now_uframe;
			break;
		}
		if (now_uframe == clock) {
			if (!running || !ehci->periodic_users)
				break;
			ehci->scan_uframe = (int)now_uframe;
			unsigned int now = ehci_readl(ehci, EHCI_FRINDEX) % mod;
			if (now == clock)
				break;
			clock = now;
			scan_clock_frame(ehci, (int)(clock >> 3));
			live_frame = clock >> 3;
		} else {
			now_uframe = (now_uframe + 1) % mod;
		}
	}
}

static void ehci_work(ehci_hcd *ehci, unsigned long *flags) __requires(ehci->lock)
{
	timer_action_done(ehci, TIMER_IO_WATCHDOG);
	if (ehci->scan_active)
		return;
	ehci->scan_active = 1;
	scan_async(ehci, flags);
	scan_periodic(ehci, flags);
	ehci->scan_active = 0;
	if (ehci_running(ehci) && (ehci->async->qh_next || ehci->periodic_users))
		timer_action(ehci, TIMER_IO_WATCHDOG);
}

static int ehci_irq(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	bool bh = false, pcd = false;
	spin_lock_irqsave(&ehci->lock, flags);
	u32 status = ehci_readl(ehci, EHCI_USBSTS);
	u32 cmd = 0;
	if (status == ~0u) {
		ehci_dbg(ehci, "device removed\n");
		goto dead;
	}
	status &= INTR_MASK;
	if (!status) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return IRQ_NONE;
	}
	ehci_writel(ehci, status, EHCI_USBSTS);
	cmd = ehci_readl(ehci, EHCI_USBCMD);
	{
		if (status & (STS_INT | STS_ERR)) {
			if (status & STS_ERR)
				ehci->stat_error++;
			else
				ehci->stat_normal++;
			bh = true;
		}
		if (status & STS_IAA) {
			if (cmd & CMD_IAAD) {
				ehci_writel(ehci, cmd & ~CMD_IAAD, EHCI_USBCMD);
				ehci_dbg(ehci, "IAA with IAAD still set?\n");
			}
			if (reclaim_started(ehci)) {
				ehci->stat_reclaim++;
				end_unlink_async(ehci, &flags);
			} else {
				ehci_dbg(ehci, "IAA with nothing to reclaim?\n");
			}
		}
		if (status & STS_PCD) {
			pcd = true;
			if (!(cmd & CMD_RUN))
				usb_hcd_resume_root_hub(hcd);
			// A device on a port suspended by request signals resume:
			// no change bit shows it, so its end is timed from here.
			for (int i = (int)ehci_nports(ehci); i-- > 0;) {
				if (!test_bit(i, &ehci->request_suspended_ports) || ehci->reset_done[i])
					continue;
				u32 pstatus = ehci_readl(ehci, EHCI_PORTSC(i));
				if (pstatus & PORT_OWNER)
					continue;
				if (((pstatus & PORT_SUSPEND) && !(pstatus & PORT_RESUME)) || !(pstatus & PORT_PE))
					continue;
				ehci->reset_done[i] = jiffies + msecs_to_jiffies(25);
				ehci_dbg(ehci, "port %d remote wakeup\n", i + 1);
				mod_timer(&hcd->rh_timer, ehci->reset_done[i]);
			}
		}
		if (status & STS_FATAL) {
			ehci_err(ehci, "fatal error\n");
			dbg_cmd(ehci, "fatal", cmd);
			dbg_status(ehci, "fatal", status);
			(void)ehci_halt(ehci);
		dead:
			(void)ehci_reset(ehci);
			ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
			bh = true;
		}
	}
	if (bh)
		ehci_work(ehci, &flags);
	spin_unlock_irqrestore(&ehci->lock, flags);
	if (pcd)
		usb_hcd_poll_rh_status(hcd);
	return IRQ_HANDLED;
}

static void ehci_watchdog(unsigned long param)
{
	auto *ehci = (ehci_hcd *)param;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// Stop the async schedule after it stayed empty a while.
	if (test_bit(TIMER_ASYNC_OFF, &ehci->actions)) {
		if (!ehci->async->qh_next)
			start_unlink_async(ehci, ehci->async, &flags);
	}
	ehci_work(ehci, &flags);
	spin_unlock_irqrestore(&ehci->lock, flags);
}

// A doorbell whose interrupt never came (or was lost) costs 10 ms.
static void ehci_iaa_watchdog(unsigned long param)
{
	auto *ehci = (ehci_hcd *)param;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	if (reclaim_started(ehci) && !timer_pending(&ehci->iaa_watchdog) && ehci_running(ehci)) {
		u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
		if (cmd & CMD_IAAD)
			ehci_writel(ehci, cmd & ~CMD_IAAD, EHCI_USBCMD);
		u32 status = ehci_readl(ehci, EHCI_USBSTS);
		if ((status & STS_IAA) || !(cmd & CMD_IAAD)) {
			ehci->stat_lost_iaa++;
			ehci_writel(ehci, STS_IAA, EHCI_USBSTS);
		}
		end_unlink_async(ehci, &flags);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
}

static int intr_submit(ehci_hcd *ehci, urb *u, list_head *qtd_list, gfp_t mem_flags)
{
	(void)mem_flags;
	int epnum = u->ep->desc.bEndpointAddress;
	unsigned long flags;
	list_head empty;
	int status;
	ehci_qh *qh;
	spin_lock_irqsave(&ehci->lock, flags);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &ehci->hcd->flags)) {
		status = -ESHUTDOWN;
		goto done_not_linked;
	}
	status = usb_hcd_link_urb_to_ep(ehci->hcd, u);
	if (status)
		goto done_not_linked;
	// The QH first, placed before the qTDs go onto it.
	INIT_LIST_HEAD(&empty);
	qh = qh_append_tds(ehci, u, &empty, epnum, &u->ep->hcpriv);
	if (!qh) {
		status = -ENOMEM;
		goto done;
	}
	if (qh->qh_state == QH_STATE_IDLE) {
		status = qh_schedule(ehci, qh);
		if (status)
			goto done;
	}
	(void)qh_append_tds(ehci, u, qtd_list, epnum, &u->ep->hcpriv);
	hcd_to_bus(ehci->hcd)->bandwidth_int_reqs++;
done:
	if (status)
		usb_hcd_unlink_urb_from_ep(ehci->hcd, u);
done_not_linked:
	spin_unlock_irqrestore(&ehci->lock, flags);
	if (status)
		qtd_list_free(ehci, u, qtd_list);
	return status;
}

static int ehci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	list_head qtd_list;
	INIT_LIST_HEAD(&qtd_list);
	switch (usb_pipetype(u->pipe)) {
	case PIPE_CONTROL:
		if (u->transfer_buffer_length > 16 * 1024)
			return -EMSGSIZE;
		[[fallthrough]];
	default:	/* bulk */
		if (!qh_urb_transaction(ehci, u, &qtd_list, mem_flags))
			return -ENOMEM;
		return submit_async(ehci, u, &qtd_list, mem_flags);
	case PIPE_INTERRUPT:
		if (!qh_urb_transaction(ehci, u, &qtd_list, mem_flags))
			return -ENOMEM;
		return intr_submit(ehci, u, &qtd_list, mem_flags);
	case PIPE_ISOCHRONOUS:
		return iso_submit(ehci, u, mem_flags);
	}
}

static int ehci_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	int rc = usb_hcd_check_unlink_urb(hcd, u, status);
	if (rc)
		goto done;
	{
		auto *qh = (ehci_qh *)u->hcpriv;
		if (!qh || usb_pipeisoc(u->pipe))
			goto done;
		if (usb_pipeint(u->pipe)) {
			switch (qh->qh_state) {
			case QH_STATE_LINKED:
			case QH_STATE_COMPLETING:
				intr_deschedule(ehci, qh, &flags);
				break;
			case QH_STATE_IDLE:
				(void)qh_completions(ehci, qh, &flags);
				break;
			default:
				ehci_dbg(ehci, "bogus qh %p state %d\n", qh, qh->qh_state);
			}
		} else {
			switch (qh->qh_state) {
			case QH_STATE_LINKED:
			case QH_STATE_COMPLETING:
				unlink_async(ehci, qh, &flags);
				break;
			case QH_STATE_IDLE:
				// Waiting for a Clear-TT-Buffer, perhaps.
				(void)qh_completions(ehci, qh, &flags);
				break;
			default:
				break;	/* the removal in progress gives it back */
			}
		}
	}
done:
	spin_unlock_irqrestore(&ehci->lock, flags);
	return rc;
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
		// A stream goes by itself once its last descriptor is recycled;
		// the scan moves that along.
		if (!((ehci_iso_stream *)qh)->hw_info1) {
			ehci_work(ehci, &flags);
			spin_unlock_irqrestore(&ehci->lock, flags);
			msleep(1);
			continue;
		}
		bool wait = qh_endpoint_disable(ehci, ep, qh, &flags);
		spin_unlock_irqrestore(&ehci->lock, flags);
		if (!wait)
			return;
		msleep(1);
	}
}

static void ehci_endpoint_reset(usb_hcd *hcd, usb_host_endpoint *ep)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	int epnum = usb_endpoint_num(&ep->desc);
	int is_out = !usb_endpoint_dir_in(&ep->desc);
	int eptype = usb_endpoint_type(&ep->desc);
	if (eptype != USB_ENDPOINT_XFER_BULK && eptype != USB_ENDPOINT_XFER_INT)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	auto *qh = (ehci_qh *)ep->hcpriv;
	if (qh) {
		usb_settoggle(qh->dev, epnum, is_out, 0);
		if (!list_empty(&qh->qtd_list)) {
			static bool warned;
			if (!warned) {
				warned = true;
				printk(KERN_WARNING "WARNING: at drivers/usb/host/ehci-hcd: clear_halt for a busy endpoint\n");
			}
		} else if (qh->qh_state == QH_STATE_LINKED || qh->qh_state == QH_STATE_COMPLETING) {
			// The next link loads DATA0 into the overlay.
			if (eptype == USB_ENDPOINT_XFER_BULK)
				unlink_async(ehci, qh, &flags);
			else
				intr_deschedule(ehci, qh, &flags);
		}
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
}

static int ehci_get_frame(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	return (int)((ehci_readl(ehci, EHCI_FRINDEX) >> 3) % ehci_periodic_size(ehci));
}

// ---- Root hub ----

static unsigned int ehci_nports(ehci_hcd *ehci) { return HCS_N_PORTS(ehci->hcs_params); }

static int ehci_hub_status_data(usb_hcd *hcd, char *buf)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	u32 mask = ignore_oc ? PORT_CSC | PORT_PEC : PORT_CSC | PORT_PEC | PORT_OCC;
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
			if (ehci->no_port_suspend || !(raw & PORT_SUSPEND))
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
		if ((temp & PORT_OCC) && !ignore_oc) {
			status |= USB_PORT_STAT_C_OVERCURRENT << 16;
			// Some controllers do not cut the power themselves.
			if ((temp & PORT_OC) && HCS_PPC(ehci->hcs_params)) {
				ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_POWER), reg);
				temp = ehci_readl(ehci, reg);
			}
		}
		// Resume signalling ends when the hub driver looks after 20 ms; one
		// the device started itself (remote wake-up) is timed from now.
		if (temp & PORT_RESUME) {
			if (!ehci->reset_done[i]) {
				// The root hub is looked at again when it ends.
				ehci->reset_done[i] = jiffies + msecs_to_jiffies(20);
				mod_timer(&hcd->rh_timer, ehci->reset_done[i]);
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
			int rc = handshake(ehci, reg, PORT_RESET, 0, 750);
			if (rc) {
				ehci_err(ehci, "port %d reset error %d\n", port, rc);
				goto error;
			}
			temp = ehci_readl(ehci, reg);
			// Not enabled after reset: not a high-speed device. A root
			// hub with its own translator has no companion to take it.
			if (!(temp & PORT_PE) && (temp & PORT_CONNECT) && hcd->has_tt) {
				ehci_dbg(ehci, "Failed to enable port %d on root hub TT\n", port);
			} else if (!(temp & PORT_PE) && (temp & PORT_CONNECT)) {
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
				// Behind the root hub's own translator any speed shows.
				if (!hcd->has_tt || PORT_TDI_SPEED(temp) == 2)
					status |= USB_PORT_STAT_HIGH_SPEED;
				else if (PORT_TDI_SPEED(temp) == 1)
					status |= USB_PORT_STAT_LOW_SPEED;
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
		unsigned int selector = wIndex >> 8;
		if (ehci->debug_port && HCS_DEBUG_PORT(ehci->hcs_params) == port &&
		    (readl(ehci->debug_port) & DBGP_ENABLED)) {
			retval = -ENODEV;
			break;
		}
		unsigned int reg = EHCI_PORTSC(port - 1);
		u32 temp = ehci_readl(ehci, reg);
		if (temp & PORT_OWNER)
			break;
		temp &= ~PORT_RWC_BITS;
		switch (wValue) {
		case USB_PORT_FEAT_SUSPEND:
			// Set at setup for controllers whose ports must not suspend.
			if (ehci->no_port_suspend)
				break;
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
			if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT && !hcd->has_tt &&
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
		case USB_PORT_FEAT_TEST:
			// Test modes run only on a halted controller, with the
			// schedules stopped first; a reset ends them.
			if (!selector || selector > 5)
				goto error;
			ehci_quiesce(ehci);
			(void)ehci_halt(ehci);
			ehci_writel(ehci, temp | selector << 16, reg);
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
	if (hcd->has_tt || portnum < 1 || (unsigned int)portnum > ehci_nports(ehci))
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
	// The root hub's own translator serves every speed: no companion.
	if (hcd->has_tt || portnum < 1 || (unsigned int)portnum > ehci_nports(ehci))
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

// Powers every port (with port power control), last to first.
static void ehci_power_up_ports(ehci_hcd *ehci)
{
	if (!HCS_PPC(ehci->hcs_params))
		return;
	ehci_dbg(ehci, "...power%s ports...\n", "up");
	for (int port = (int)ehci_nports(ehci); port > 0;) {
		(void)ehci_hub_control(ehci->hcd, SetPortFeature, USB_PORT_FEAT_POWER, (u16)port--, nullptr, 0);
		(void)ehci_readl(ehci, EHCI_USBCMD);
		msleep(20);
	}
}

// ---- The AMD link-power workaround ----

// The north bridge whose link power goes with the chipset's; shared by
// every controller.
static pci_dev *amd_nb_dev;

// AMD Hudson chipsets lose isochronous data while their links save power:
// true when this one is among them.
static bool ehci_amd_link_power_needed(ehci_hcd *ehci)
{
	bool needed;
	pci_dev *smbus = pci_get_device(0x1002, 0x4385, nullptr);
	if (smbus) {
		needed = smbus->revision > 0x3f;
	} else {
		smbus = pci_get_device(0x1022, 0x780b, nullptr);
		needed = smbus && smbus->revision >= 0x11 && smbus->revision <= 0x18;
	}
	if (smbus)
		pci_dev_put(smbus);
	if (!needed)
		return false;
	if (!amd_nb_dev)
		amd_nb_dev = pci_get_device(0x1022, 0x1510, nullptr);
	ehci_info(ehci, "QUIRK: Enable exception for AMD Hudson ASPM\n");
	return true;
}

void ehci_quirk_amd_L1(ehci_hcd *ehci, bool disable)
{
	(void)ehci;
	// The alternate bus registers' window, from the power-management index.
	outb_p(0xe0, 0xcd6);
	u16 base = inb_p(0xcd7);
	outb_p(0xe1, 0xcd6);
	base |= (u16)(inb_p(0xcd7) << 8);
	outl(0x30, base);
	outl(0x40, base + 4);
	outl(0x34, base);
	u32 val = inl(base + 4);
	if (disable)
		val = (val & ~0x08u) | 0x210u;
	else
		val = (val | 0x08u) & ~0x210u;
	outl(val, base + 4);
	if (!amd_nb_dev)
		return;
	static const u32 indexes[] = {0x01100012u, 0x01100013u};
	for (u32 index : indexes) {
		(void)pci_write_config_dword(amd_nb_dev, 0xe0, index);
		(void)pci_read_config_dword(amd_nb_dev, 0xe4, &val);
		val = disable ? val & ~0x1f80u : val | 0x1f80u;
		(void)pci_write_config_dword(amd_nb_dev, 0xe4, val);
	}
}

// ---- Start and stop ----

// The setup before the controller runs and the cleanup after it stopped
// have the frame list to themselves.
static ehci_periodic &ehci_periodic_unshared(ehci_hcd *ehci) __no_lock_analysis { return ehci->periodic; }

// Everything ehci_setup allocated; what it did not get is null.
static void ehci_mem_cleanup(ehci_hcd *ehci)
{
	device *dev = ehci->hcd->self.controller;
	ehci_periodic &p = ehci_periodic_unshared(ehci);
	if (p.frames)
		dma_free_coherent(dev, p.size * sizeof(u32), p.frames, ehci->periodic_dma);
	p.frames = nullptr;
	kfree(p.shadow);
	p.shadow = nullptr;
	if (ehci->async)
		qh_put(ehci->async);
	ehci->async = nullptr;
	dma_pool *pools[] = {ehci->qtd_pool, ehci->qh_pool, ehci->itd_pool, ehci->sitd_pool};
	for (dma_pool *pool : pools)
		if (pool)
			dma_pool_destroy(pool);
	ehci->qtd_pool = ehci->qh_pool = nullptr;
	ehci->itd_pool = ehci->sitd_pool = nullptr;
}

// Before the controller has its interrupt: no interrupt, timer or URB
// reaches the schedules or the command yet.
static void ehci_scans_set_up(ehci_hcd *ehci) __no_lock_analysis
{
	ehci->reclaim = nullptr;
	ehci->scan_uframe = -1;
	ehci->scan_frame = -1;
}
// The command word, set up under the same rule as the scans above.
static u32 &ehci_command_unshared(ehci_hcd *ehci) __no_lock_analysis { return ehci->command; }

// What a function that lost power needs again besides the reset.
static int ehci_pci_reinit(ehci_hcd *ehci, pci_dev *pdev)
{
	if (!pci_set_mwi(pdev))
		ehci_dbg(ehci, "MWI active\n");
	return 0;
}

static int ehci_setup(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	spin_lock_init(&ehci->lock);
	ehci->hcd = hcd;
	pci_dev *pdev = to_pci_dev(hcd->self.controller);
	if (pdev->vendor == 0x102f && pdev->device == 0x01b5)
		ehci_warn(ehci, "unsupported big endian Toshiba quirk\n");
	ehci->caps = (u8 *)hcd->regs;
	ehci->regs = ehci->caps + (readl(ehci->caps + EHCI_CAPLENGTH) & 0xff);
	ehci->hcs_params = readl(ehci->caps + EHCI_HCSPARAMS);
	if (ehci_amd_link_power_needed(ehci))
		ehci->amd_link_power_fix = 1;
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
	// These cannot address memory above 2 GB.
	if (pdev->vendor == 0x10de && (pdev->device == 0x003c || pdev->device == 0x005b || pdev->device == 0x00d8 ||
				       pdev->device == 0x00e8)) {
		if (pci_set_consistent_dma_mask(pdev, 0x7fffffffull))
			ehci_warn(ehci, "can't enable NVidia workaround for >2GB RAM\n");
	}
	setup_timer(&ehci->watchdog, ehci_watchdog, (unsigned long)ehci);
	setup_timer(&ehci->iaa_watchdog, ehci_iaa_watchdog, (unsigned long)ehci);
	ehci->io_watchdog_needed = 1;
	switch (pdev->vendor) {
	case 0x8086:
		// Intel's controllers do not lose completion interrupts.
		ehci->io_watchdog_needed = 0;
		if (pdev->device == 0x27cc) {
			ehci->periodic_switch_delay = 1;
			ehci_info(ehci, "using broken periodic workaround\n");
		}
		break;
	case 0x1022:
		if (pdev->device == 0x7463) {
			ehci_info(ehci, "ignoring AMD8111 (errata)\n");
			return -EIO;
		}
		break;
	case 0x192e:
		if (pdev->device == 0x0101) {
			hcd->has_tt = 1;
			ehci_writel(ehci, ehci_readl(ehci, EHCI_USBMODE) | USBMODE_CM_HC, EHCI_USBMODE);
		}
		break;
	case 0x10de:
		if (pdev->device == 0x0068 && pdev->revision <= 0xa3)
			ehci->no_port_suspend = 1;
		break;
	case 0x1106:
		if (pdev->device == 0x3104 && (pdev->revision & 0xf0) == 0x60) {
			u8 tmp;
			(void)pci_read_config_byte(pdev, 0x4b, &tmp);
			if (!(tmp & 0x20))
				(void)pci_write_config_byte(pdev, 0x4b, tmp | 0x20);
		}
		break;
	case 0x1002:
		if (pdev->device == 0x4386 || pdev->device == 0x4396) {
			// The SB600/SB700 freeze when the link goes idle.
			pci_dev *smbus = pci_get_device(0x1002, 0x4385, nullptr);
			if (smbus && (pdev->device == 0x4386 || smbus->revision == 0x3a || smbus->revision == 0x3b)) {
				u8 tmp;
				ehci_info(ehci, "applying AMD SB600/SB700 USB freeze workaround\n");
				(void)pci_read_config_byte(pdev, 0x53, &tmp);
				(void)pci_write_config_byte(pdev, 0x53, tmp | 0x08);
			}
			if (smbus)
				pci_dev_put(smbus);
		}
		break;
	default:
		break;
	}
	// A debug port the firmware has in use (in BAR 0) is left alone.
	if (int cap = pci_find_capability(pdev, 0x0a)) {
		u32 temp = 0;
		(void)pci_read_config_dword(pdev, cap, &temp);
		temp >>= 16;
		if (((temp >> 13) & 3) == 1) {
			u8 *dp = ehci->caps + (temp & 0x1fff);
			u32 ctrl = readl(dp);
			ehci_info(ehci, "debug port %d%s\n", HCS_DEBUG_PORT(ehci->hcs_params),
				  (ctrl & DBGP_ENABLED) ? " IN USE" : "");
			if (ctrl & DBGP_ENABLED)
				ehci->debug_port = dp;
		}
	}
	if (ehci_nports(ehci) > EHCI_MAX_PORTS || !ehci_nports(ehci)) {
		ehci_err(ehci, "bogus port configuration: %d ports\n", ehci_nports(ehci));
		return -ENODEV;
	}
	int rc = ehci_halt(ehci);
	if (rc)
		return rc;
	device *dev = hcd->self.controller;
	ehci_periodic &p = ehci_periodic_unshared(ehci);
	ehci->qtd_pool = dma_pool_create("ehci_qtd", dev, sizeof(ehci_qtd), 32, 4096);
	ehci->qh_pool = dma_pool_create("ehci_qh", dev, sizeof(ehci_qh), 32, 4096);
	ehci->itd_pool = dma_pool_create("ehci_itd", dev, sizeof(ehci_itd), 32, 4096);
	ehci->sitd_pool = dma_pool_create("ehci_sitd", dev, sizeof(ehci_sitd), 32, 4096);
	if (!ehci->qtd_pool || !ehci->qh_pool || !ehci->itd_pool || !ehci->sitd_pool)
		goto nomem;
	ehci->async = ehci_qh_alloc(ehci, GFP_KERNEL);
	if (!ehci->async)
		goto nomem;
	ehci_scans_set_up(ehci);
	// The ring's head: the reclamation point, never executes anything;
	// its dummy is where short reads go to stop a QH.
	ehci->async->qh_next = nullptr;
	ehci->async->hw_next = (u32)ehci->async->qh_dma | Q_TYPE_QH;
	ehci->async->hw_info1 = QH_HEAD;
	ehci->async->hw_token = QTD_STS_HALT;
	ehci->async->hw_qtd_next = EHCI_LIST_END;
	ehci->async->hw_alt_next = (u32)ehci->async->dummy->qtd_dma;
	ehci->async->qh_state = QH_STATE_LINKED;
	INIT_LIST_HEAD(&ehci->intr_qhs);
	INIT_LIST_HEAD(&ehci->cached_itds);
	INIT_LIST_HEAD(&ehci->cached_sitds);
	// A programmable frame list is kept short: fewer frames to scan.
	p.size = HCC_PGM_FRAMELISTLEN(readl(ehci->caps + EHCI_HCCPARAMS)) ? 256 : 1024;
	p.frames = (u32 *)dma_alloc_coherent(dev, p.size * sizeof(u32), &ehci->periodic_dma, GFP_KERNEL);
	p.shadow = (ehci_shadow *)kzalloc(p.size * sizeof(ehci_shadow), GFP_KERNEL);
	if (!p.frames || !p.shadow)
		goto nomem;
	for (unsigned int i = 0; i < p.size; i++)
		p.frames[i] = EHCI_LIST_END;
	// The parameters read back as the driver runs with them.
	if ((unsigned int)log2_irq_thresh > 6)
		log2_irq_thresh = 0;
	ehci_command_unshared(ehci) = 1u << (16 + log2_irq_thresh);
	if (HCC_CANPARK(readl(ehci->caps + EHCI_HCCPARAMS)) && park) {
		park = park < 3 ? park : 3;
		ehci_command_unshared(ehci) |= CMD_PARK | park << 8;
		ehci_dbg(ehci, "park %d\n", park);
	}
	if (p.size == 256)
		ehci_command_unshared(ehci) |= 2u << 2;	/* the frame-list size field */
	// A first try only: the start resets again, and gives up there with
	// the memory freed.
	(void)ehci_reset(ehci);
	// More ports than the companions serve; only one maker's count is
	// known to be wrong.
	{
		unsigned int cc = HCS_N_CC(ehci->hcs_params), pcc = HCS_N_PCC(ehci->hcs_params);
		unsigned int n = (cc * pcc) & 0xf;
		if (n && ehci_nports(ehci) > n) {
			ehci_dbg(ehci, "bogus port configuration: cc=%d x pcc=%d < ports=%d\n", cc, pcc,
				 ehci_nports(ehci));
			if (pdev->vendor == 0x17a0)
				ehci->hcs_params = (ehci->hcs_params & ~0xfu) | n;
		}
	}
	(void)pci_read_config_byte(pdev, 0x60, &ehci->sbrn);
	// Wake-up capable by the controller's own register, without PCI PM.
	if (!dev->power.can_wakeup) {
		u16 port_wake = 0;
		(void)pci_read_config_word(pdev, 0x62, &port_wake);
		if (port_wake & 1) {
			ehci_warn(ehci, "Enabling legacy PCI PM\n");
			dev->power.can_wakeup = 1;
		}
	}
	return ehci_pci_reinit(ehci, pdev);
nomem:
	ehci_dbg(ehci, "couldn't init memory\n");
	ehci_mem_cleanup(ehci);
	return -ENOMEM;
}

static int ehci_run(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	// Root-hub changes are seen through the port-change interrupt.
	hcd->uses_new_polling = 1;
	hcd->poll_rh = 0;
	// The framework does not stop a controller whose start failed.
	int rc = ehci_reset(ehci);
	if (rc) {
		ehci_mem_cleanup(ehci);
		return rc;
	}
	ehci_writel(ehci, (u32)ehci->periodic_dma, EHCI_PERIODICLIST);
	ehci_writel(ehci, (u32)ehci->async->qh_dma, EHCI_ASYNCLIST);
	if (HCC_64BIT_ADDR(readl(ehci->caps + EHCI_HCCPARAMS)))
		ehci_writel(ehci, 0, EHCI_SEGMENT);
	{
		spin_guard_irq g(&ehci->lock);
		ehci->command &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
		ehci->command |= CMD_RUN;
		ehci_writel(ehci, ehci->command, EHCI_USBCMD);
		dbg_cmd(ehci, "init", ehci->command);
	}
	// Every port to us; full- and low-speed devices are handed back as met.
	// A companion's port reset must not run across the change of owner.
	down_write(&ehci_cf_port_reset_rwsem);
	hcd->state = HC_STATE_RUNNING;
	ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
	(void)ehci_readl(ehci, EHCI_USBCMD);
	msleep(5);
	up_write(&ehci_cf_port_reset_rwsem);
	{
		spin_guard_irq g(&ehci->lock);
		ehci->periodic_enabled_at = (unsigned long)ktime_get_ns();
	}
	u32 ver = readl(ehci->caps + EHCI_CAPLENGTH) >> 16;
	ehci_info(ehci, "USB %x.%x started, EHCI %x.%02x%s\n", ehci->sbrn >> 4, ehci->sbrn & 0xf, ver >> 8, ver & 0xff,
		  ignore_oc ? ", overcurrent ignored" : "");
	ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
	ehci_power_up_ports(ehci);
	create_debug_files(ehci);
	if (!hcd->has_tt && device_create_file(hcd->self.controller, &dev_attr_companion))
		ehci_err(ehci, "can't create the companion file\n");
	return 0;
}

static void ehci_stop(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	ehci_dbg(ehci, "stop\n");
	del_timer_sync(&ehci->watchdog);
	del_timer_sync(&ehci->iaa_watchdog);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	if (ehci_running(ehci))
		ehci_quiesce(ehci);
	(void)ehci_halt(ehci);
	for (int port = (int)ehci_nports(ehci); port-- > 0;)
		ehci_writel(ehci, PORT_RWC_BITS, EHCI_PORTSC(port));
	ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
	(void)ehci_readl(ehci, EHCI_CONFIGFLAG);
	(void)ehci_reset(ehci);
	spin_unlock_irqrestore(&ehci->lock, flags);
	if (!hcd->has_tt)
		device_remove_file(hcd->self.controller, &dev_attr_companion);
	remove_debug_files(ehci);
	// Every URB still queued is given back.
	spin_lock_irqsave(&ehci->lock, flags);
	if (ehci->async)
		ehci_work(ehci, &flags);
	free_cached_lists(ehci);
	ehci_dbg(ehci, "irq normal %ld err %ld reclaim %ld (lost %ld)\n", (long)ehci->stat_normal, (long)ehci->stat_error,
		 (long)ehci->stat_reclaim, (long)ehci->stat_lost_iaa);
	ehci_dbg(ehci, "complete %ld unlink %ld\n", (long)ehci->stat_complete, (long)ehci->stat_unlink);
	spin_unlock_irqrestore(&ehci->lock, flags);
	ehci_mem_cleanup(ehci);
	if (amd_nb_dev) {
		pci_dev_put(amd_nb_dev);
		amd_nb_dev = nullptr;
	}
	dbg_status(ehci, "ehci_stop completed", ehci_readl(ehci, EHCI_USBSTS));
}

// The earliest time for the next bus suspend or resume, read before the
// lock: only those two set it, and the hub core runs them one at a time.
static unsigned long ehci_next_state_change_seen(const ehci_hcd *ehci) __no_lock_analysis
{
	return READ_ONCE(ehci->next_state_change);
}

// Lets both schedules stop: their status must first follow the enables.
static void ehci_quiesce(ehci_hcd *ehci) __requires(ehci->lock)
{
	if (!ehci_running(ehci))
		return;
	u32 temp = (ehci->command << 10) & (STS_ASS | STS_PSS);
	if (handshake_on_error_set_halt(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, temp, 16 * 125))
		return;
	ehci->command &= ~(CMD_ASE | CMD_PSE | CMD_IAAD);
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	(void)handshake_on_error_set_halt(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, 0, 16 * 125);
}

// Suspends every enabled port and halts the controller. With the root
// hub's remote wake-up enabled the ports are armed to wake the bus and the
// port-change interrupt stays on.
static int ehci_bus_suspend(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	ehci_dbg(ehci, "suspend root hub\n");
	if (time_before(jiffies, ehci_next_state_change_seen(ehci)))
		msleep(5);
	del_timer_sync(&ehci->watchdog);
	del_timer_sync(&ehci->iaa_watchdog);
	bool wakeup = hcd->self.root_hub && hcd->self.root_hub->do_remote_wakeup;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// A port in its resume signalling would be cut off: its device is
	// waking the bus already.
	if (wakeup) {
		for (int port = (int)ehci_nports(ehci); port-- > 0;) {
			if (ehci->reset_done[port]) {
				spin_unlock_irqrestore(&ehci->lock, flags);
				ehci_dbg(ehci, "suspend failed because port %d is resuming\n", port + 1);
				return -EBUSY;
			}
		}
	}
	bool was_running = HC_IS_RUNNING(hcd->state);
	if (was_running) {
		ehci_quiesce(ehci);
		hcd->state = HC_STATE_QUIESCING;
	}
	ehci->command = ehci_readl(ehci, EHCI_USBCMD);
	// A controller slow to follow its schedule enables was halted by the
	// quiesce; resume must still find a running command with the schedules
	// off, as a quiesce that finished would have left it.
	if (was_running && !(ehci->command & CMD_RUN))
		ehci->command = (ehci->command | CMD_RUN) & ~(CMD_ASE | CMD_PSE | CMD_IAAD);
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
		// A connected port wakes on unplug, an empty one on plug-in.
		if (wakeup)
			t2 |= PORT_WKOC_E | ((t1 & PORT_CONNECT) ? PORT_WKDISC_E : PORT_WKCONN_E);
		if (t1 != t2)
			ehci_writel(ehci, t2, reg);
	}
	if (any)
		udelay(150);
	(void)ehci_halt(ehci);
	hcd->state = HC_STATE_SUSPENDED;
	if (reclaim_started(ehci))
		end_unlink_async(ehci, &flags);
	ehci_writel(ehci, wakeup ? INTR_MASK : INTR_MASK & ~STS_PCD, EHCI_USBINTR);
	ehci->next_state_change = jiffies + msecs_to_jiffies(10);
	spin_unlock_irqrestore(&ehci->lock, flags);
	del_timer_sync(&ehci->watchdog);
	return 0;
}

static int ehci_bus_resume(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (time_before(jiffies, ehci_next_state_change_seen(ehci)))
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
	spin_unlock_irqrestore(&ehci->lock, flags);
	// Ports the companion had at suspend go back to it.
	if (ehci->companion_owned_ports) {
		msleep(20);
		for (int port = (int)ehci_nports(ehci); port-- > 0;) {
			if (!test_bit(port, &ehci->companion_owned_ports))
				continue;
			unsigned int reg = EHCI_PORTSC(port);
			u32 temp = ehci_readl(ehci, reg);
			if (temp & PORT_OWNER) {
				clear_bit(port, &ehci->companion_owned_ports);
			} else if (test_bit(port, &ehci->companion_ports)) {
				// Forced to the companion: left disabled, GetPortStatus
				// hands it over once a device shows.
				ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_PE), reg);
			} else {
				(void)ehci_hub_control(hcd, SetPortFeature, USB_PORT_FEAT_RESET, (u16)(port + 1), nullptr, 0);
			}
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

// ---- PCI power ----

// Only a suspended bus may lose its function's power.
static int ehci_pci_suspend(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (time_before(jiffies, ehci_next_state_change_seen(ehci)))
		msleep(10);
	unsigned long flags;
	int rc = -EINVAL;
	spin_lock_irqsave(&ehci->lock, flags);
	if (hcd->state == HC_STATE_SUSPENDED) {
		ehci_writel(ehci, 0, EHCI_USBINTR);
		(void)ehci_readl(ehci, EHCI_USBINTR);
		clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
		rc = 0;
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return rc;
}

// A controller that kept its ports (CONFIGFLAG still set) only gets its
// interrupts back; one that lost power, or a hibernated system's, is reset,
// gives back whatever was queued and is left suspended for the bus resume.
static int ehci_pci_resume(usb_hcd *hcd, bool hibernated)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	if (time_before(jiffies, ehci_next_state_change_seen(ehci)))
		msleep(100);
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
	if (ehci_readl(ehci, EHCI_CONFIGFLAG) == 1 && !hibernated) {
		bool wakeup = hcd->self.root_hub && hcd->self.root_hub->do_remote_wakeup;
		ehci_writel(ehci, wakeup ? INTR_MASK : INTR_MASK & ~STS_PCD, EHCI_USBINTR);
		(void)ehci_readl(ehci, EHCI_USBINTR);
		return 0;
	}
	usb_root_hub_lost_power(hcd->self.root_hub);
	(void)ehci_halt(ehci);
	(void)ehci_reset(ehci);
	(void)ehci_pci_reinit(ehci, to_pci_dev(hcd->self.controller));
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// Emptying the schedules gives every URB back.
	if (reclaim_started(ehci))
		end_unlink_async(ehci, &flags);
	ehci_work(ehci, &flags);
	ehci_writel(ehci, ehci->command, EHCI_USBCMD);
	ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
	(void)ehci_readl(ehci, EHCI_USBCMD);
	spin_unlock_irqrestore(&ehci->lock, flags);
	ehci_power_up_ports(ehci);
	hcd->state = HC_STATE_SUSPENDED;
	return 0;
}

static void ehci_shutdown(usb_hcd *hcd)
{
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	del_timer_sync(&ehci->watchdog);
	del_timer_sync(&ehci->iaa_watchdog);
	spin_lock_irq(&ehci->lock);
	(void)ehci_halt(ehci);
	// Ports unpowered and routed back to the companions for the restart.
	for (int port = (int)ehci_nports(ehci); port-- > 0;)
		ehci_writel(ehci, PORT_RWC_BITS, EHCI_PORTSC(port));
	ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
	(void)ehci_readl(ehci, EHCI_CONFIGFLAG);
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
	.pci_suspend = ehci_pci_suspend,
	.pci_resume = ehci_pci_resume,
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
	.add_endpoint = nullptr,
	.drop_endpoint = nullptr,
	.check_bandwidth = nullptr,
	.reset_bandwidth = nullptr,
	.clear_tt_buffer_complete = ehci_clear_tt_buffer_complete,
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
	set_bit(2, &usb_hcds_loaded);
	if (test_bit(0, &usb_hcds_loaded) || test_bit(1, &usb_hcds_loaded))
		printk(KERN_WARNING "Warning! ehci_hcd should always be loaded before uhci_hcd and ohci_hcd, not after\n");
	printk(KERN_DEBUG "%s: block sizes: qh %zd qtd %zd itd %zd sitd %zd\n", "ehci_hcd", sizeof(ehci_qh),
	       sizeof(ehci_qtd), (size_t)192, (size_t)96);
	int retval = ehci_debug_init();
	if (!retval) {
		retval = pci_register_driver(&ehci_pci_driver);
		if (retval < 0)
			ehci_debug_exit();
	}
	if (retval < 0)
		clear_bit(2, &usb_hcds_loaded);
	return retval;
}
device_initcall(ehci_hcd_init);

// Module exit: the PCI driver unregistered, the loaded bit cleared.
[[maybe_unused]] static void ehci_hcd_cleanup(void)
{
	pci_unregister_driver(&ehci_pci_driver);
	ehci_debug_exit();
	clear_bit(2, &usb_hcds_loaded);
}
