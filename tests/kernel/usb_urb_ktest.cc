// URB lifetimes with the controller on the other processor: a blocking
// transfer whose time-out races the completion, kills and unlinks racing
// the giveback, a completion that resubmits during a kill, and anchors
// killed and poisoned while their URBs stream. Every URB must be given
// back exactly once, and the caller's reference must be the only one left
// when the cancellation returns.
#include "asm/processor.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

namespace {
// The controller: URBs wait on the endpoint's queue; a thread on the other
// processor gives the oldest back after a pseudo-random delay, at once when
// it was unlinked, as hardware finishing or a doorbell would.
struct race_hc {
	usb_hcd *hcd;
	usb_device *udev, *parent;
	usb_host_endpoint *ep;
	spinlock_t lock;	/* the queue's, as a controller driver's own */
	atomic_t enqueued, given_back;
	unsigned int seed;
	unsigned int max_delay_us;
};
race_hc *g_hc;

unsigned int next_rand(unsigned int *seed)
{
	*seed = *seed * 1103515245u + 12345u;
	return *seed >> 8;
}

int race_enqueue(usb_hcd *hcd, urb *u, gfp_t)
{
	unsigned long flags;
	spin_lock_irqsave(&g_hc->lock, flags);
	int rc = usb_hcd_link_urb_to_ep(hcd, u);
	if (rc == 0) {
		u->hcpriv = g_hc;
		atomic_inc(&g_hc->enqueued);
	}
	spin_unlock_irqrestore(&g_hc->lock, flags);
	return rc;
}

int race_dequeue(usb_hcd *hcd, urb *u, int status)
{
	unsigned long flags;
	spin_lock_irqsave(&g_hc->lock, flags);
	int rc = usb_hcd_check_unlink_urb(hcd, u, status);
	spin_unlock_irqrestore(&g_hc->lock, flags);
	return rc;
}

int race_giver(void *)
{
	race_hc *hc = g_hc;
	while (!kthread_should_stop()) {
		unsigned long flags;
		spin_lock_irqsave(&hc->lock, flags);
		urb *u = list_empty(&hc->ep->urb_list) ? nullptr : list_first_entry(&hc->ep->urb_list, urb, urb_list);
		unsigned int delay = u ? next_rand(&hc->seed) % (hc->max_delay_us + 1) : 0;
		spin_unlock_irqrestore(&hc->lock, flags);
		if (!u) {
			cond_resched();
			continue;
		}
		// Only this thread gives URBs back: the one at the head stays
		// queued, and alive, until it does.
		for (unsigned int d = 0; d < delay && !READ_ONCE(u->unlinked); d++)
			udelay(1);
		spin_lock_irqsave(&hc->lock, flags);
		if (!u->unlinked)
			u->actual_length = u->transfer_buffer_length;
		usb_hcd_unlink_urb_from_ep(hc->hcd, u);
		spin_unlock(&hc->lock);
		atomic_inc(&hc->given_back);
		usb_hcd_giveback_urb(hc->hcd, u, 0);
		local_irq_restore(flags);
	}
	return 0;
}

struct stream {
	completion done;	/* completed by a completion that stops */
	atomic_t completions, refused;
	bool resubmit;
	usb_anchor *anchor;
};

// A streaming driver's completion: anchored again before it goes out
// again, taken off the anchor when the resubmission is refused.
void stream_complete(urb *u)
{
	auto *s = (stream *)u->context;
	atomic_inc(&s->completions);
	if (s->resubmit && u->status == 0) {
		if (s->anchor)
			usb_anchor_urb(u, s->anchor);
		int rc = usb_submit_urb(u, GFP_ATOMIC);
		if (rc == 0)
			return;
		if (rc == -EPERM)
			atomic_inc(&s->refused);
		usb_unanchor_urb(u);
	}
	complete(&s->done);
}

urb *new_urb(race_hc *hc, stream *s, void *buf)
{
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	if (u)
		usb_fill_bulk_urb(u, hc->udev, usb_rcvbulkpipe(hc->udev, 1), buf, 64, stream_complete, s);
	return u;
}

// After a kill, or the completion seen, the giveback may still be
// dropping the controller's reference on the other processor (whose
// emulator thread the host may hold back for a while).
bool settled(const urb *u)
{
	unsigned long end = jiffies + 2 * HZ;
	while ((atomic_read(&u->use_count) || atomic_read(&u->kref.refcount) != 1) && time_before(jiffies, end))
		cpu_relax();
	return atomic_read(&u->use_count) == 0 && atomic_read(&u->kref.refcount) == 1;
}

bool idle_with_one_reference(const urb *u)
{
	return settled(u) && atomic_read(&u->reject) == 0 && !u->hcpriv && !u->anchor;
}
}  // namespace

KTEST_THREADED(usb_urb_cancel_races_the_controller)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	static const hc_driver drv = {.description = "ktest-race-hcd", .urb_enqueue = race_enqueue,
				      .urb_dequeue = race_dequeue};
	auto *hc = (race_hc *)kzalloc(sizeof(race_hc), GFP_KERNEL);
	auto *hcd = (usb_hcd *)kzalloc(sizeof(usb_hcd), GFP_KERNEL);
	auto *udev = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *parent = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *ep = (usb_host_endpoint *)kzalloc(sizeof(usb_host_endpoint), GFP_KERNEL);
	auto *buf = (u8 *)kzalloc(64 * 4, GFP_KERNEL);
	auto *anchor = (usb_anchor *)kzalloc(sizeof(usb_anchor), GFP_KERNEL);
	task_struct *giver = nullptr;
	KEXPECT(hc && hcd && udev && parent && ep && buf && anchor);
	if (!(hc && hcd && udev && parent && ep && buf && anchor))
		goto out;
	hcd->driver = &drv;
	hcd->self.controller = &parent->dev;
	hcd->state = HC_STATE_RUNNING;
	set_bit(HCD_FLAG_SAW_IRQ, &hcd->flags);
	kref_init(&udev->dev.kobj.kref);
	udev->dev.kobj.state_initialized = 1;
	udev->bus = &hcd->self;
	udev->parent = parent;
	udev->can_submit = 1;
	udev->devnum = 4;
	udev->speed = USB_SPEED_HIGH;
	udev->state = USB_STATE_CONFIGURED;
	ep->desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0};
	INIT_LIST_HEAD(&ep->urb_list);
	ep->enabled = 1;
	udev->ep_in[1] = ep;
	hc->hcd = hcd;
	hc->udev = udev;
	hc->parent = parent;
	hc->ep = ep;
	spin_lock_init(&hc->lock);
	hc->seed = 1;
	hc->max_delay_us = 2000;
	g_hc = hc;
	init_usb_anchor(anchor);
	giver = kthread_create(race_giver, nullptr, "ktest-urb-giver");
	KEXPECT(!IS_ERR_OR_NULL(giver));
	if (IS_ERR_OR_NULL(giver)) {
		giver = nullptr;
		goto out;
	}
	kthread_bind(giver, 1);
	wake_up_process(giver);

	{
		// A blocking read with a 1 ms limit: done, or killed and -ETIMEDOUT.
		int ok = 0, timed_out = 0, other = 0;
		for (int i = 0; i < 300; i++) {
			int len = -1;
			int rc = usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 64, &len, 1);
			if (rc == 0 && len == 64)
				ok++;
			else if (rc == -ETIMEDOUT && len == 0)
				timed_out++;
			else
				other++;
		}
		printk(KERN_INFO "usb-urb-race: blocking reads %d done, %d timed out\n", ok, timed_out);
		KEXPECT(other == 0);
	}
	{
		// Kill and unlink at a random moment of the transfer.
		stream s = {};
		init_completion(&s.done);
		urb *u = new_urb(hc, &s, buf);
		KEXPECT(u);
		int bad = 0;
		for (int i = 0; u && i < 300; i++) {
			int before = atomic_read(&s.completions);
			INIT_COMPLETION(s.done);
			if (usb_submit_urb(u, GFP_KERNEL)) {
				bad++;
				break;
			}
			udelay(next_rand(&hc->seed) % 2000);
			if (i & 1) {
				usb_kill_urb(u);
				// The completion has run, once, with the kill's status or its own.
				if (atomic_read(&s.completions) != before + 1 || (u->status != 0 && u->status != -ENOENT))
					bad++;
			} else {
				int rc = usb_unlink_urb(u);
				wait_for_completion(&s.done);
				if (rc != -EINPROGRESS && rc != -EIDRM)
					bad++;
				if (u->status != 0 && u->status != -ECONNRESET)
					bad++;
			}
			if (!idle_with_one_reference(u))
				bad++;
			if (bad)
				break;
		}
		KEXPECT(bad == 0);
		usb_free_urb(u);
	}
	{
		// A completion that resubmits: the kill stops it, refusing the
		// resubmission it meets, and nothing is left queued.
		stream s = {};
		init_completion(&s.done);
		s.resubmit = true;
		urb *u = new_urb(hc, &s, buf);
		KEXPECT(u);
		int bad = 0;
		for (int i = 0; u && i < 100; i++) {
			if (usb_submit_urb(u, GFP_KERNEL)) {
				bad++;
				break;
			}
			udelay(next_rand(&hc->seed) % 3000);
			usb_kill_urb(u);
			if (!idle_with_one_reference(u) || !list_empty(&ep->urb_list))
				bad++;
			if (bad)
				break;
		}
		printk(KERN_INFO "usb-urb-race: %d resubmissions refused during kills\n", atomic_read(&s.refused));
		KEXPECT(bad == 0);
		usb_free_urb(u);
	}
	{
		// Four URBs on an anchor killed as a whole; four streaming ones,
		// anchored again by their completion, poisoned as a whole. (A kill
		// cannot stop a stream: it may find the anchor empty while a
		// completion is about to anchor its URB again.)
		hc->max_delay_us = 300;
		stream s = {};
		init_completion(&s.done);
		s.anchor = anchor;
		urb *us[4] = {};
		int bad = 0;
		for (int round = 0; round < 40; round++) {
			bool poison = round & 1;
			s.resubmit = poison;
			for (int k = 0; k < 4; k++) {
				if (!us[k])
					us[k] = new_urb(hc, &s, buf + 64 * k);
				if (!us[k]) {
					bad++;
					continue;
				}
				usb_anchor_urb(us[k], anchor);
				if (usb_submit_urb(us[k], GFP_KERNEL)) {
					usb_unanchor_urb(us[k]);
					bad++;
				}
			}
			udelay(next_rand(&hc->seed) % 2000);
			if (poison) {
				usb_poison_anchored_urbs(anchor);
				urb *late = new_urb(hc, &s, buf);
				if (late) {
					usb_anchor_urb(late, anchor);
					if (usb_submit_urb(late, GFP_KERNEL) != -EPERM)
						bad++;
					usb_unanchor_urb(late);
					usb_unpoison_urb(late);
					if (!idle_with_one_reference(late))
						bad++;
					usb_free_urb(late);
				}
				// No completion may still anchor its URB again once
				// the anchor is let go.
				for (urb *x : us)
					if (x && !settled(x))
						bad++;
				usb_unpoison_anchored_urbs(anchor);
				// Each left poisoned, by the loop or by anchoring again on
				// the poisoned anchor (or both), and is let go by hand.
				for (urb *x : us) {
					if (x && atomic_read(&x->reject) < 1)
						bad++;
					while (x && atomic_read(&x->reject) > 0)
						usb_unpoison_urb(x);
				}
			} else {
				usb_kill_anchored_urbs(anchor);
			}
			if (!usb_anchor_empty(anchor) || !list_empty(&ep->urb_list))
				bad++;
			for (urb *x : us)
				if (x && !idle_with_one_reference(x))
					bad++;
			if (bad)
				break;
		}
		KEXPECT(bad == 0);
		for (urb *x : us)
			usb_free_urb(x);
	}
	KEXPECT(atomic_read(&hc->enqueued) == atomic_read(&hc->given_back));
out:
	if (giver)
		(void)kthread_stop(giver);
	g_hc = nullptr;
	kfree(anchor);
	kfree(buf);
	kfree(ep);
	kfree(parent);
	kfree(udev);
	kfree(hcd);
	kfree(hc);
}
