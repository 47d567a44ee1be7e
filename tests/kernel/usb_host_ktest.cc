// Bus suspend and resume of the EHCI and OHCI controllers with an idle
// device attached (QEMU's USB disk): the controller halts (EHCI) or enters
// its suspend state (OHCI) with the device's port suspended, and after
// resume the same device answers a control request again.
#include "drivers/usb/core/devio.h"
#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ehci.h"
#include "drivers/usb/host/ehci-priv.h"
#include "drivers/usb/host/ohci.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "asm/io.h"
#include "vorix/completion.h"
#include "vorix/dcache.h"
#include "vorix/dma-mapping.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/input.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/namei.h"
#include "vorix/notifier.h"
#include "vorix/pci.h"
#include "vorix/platform_device.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/uaccess_scope.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"
#include "tests/kernel/ktest_log.h"
#include "tests/kernel/ktest_usb.h"

namespace {
usb_hcd *find_hcd(unsigned int cls)
{
	pci_dev *pdev = pci_get_class(cls, nullptr);
	return pdev ? (usb_hcd *)pci_get_drvdata(pdev) : nullptr;
}

// The first device on the root hub, once enumerated and configured.
usb_device *wait_child(usb_hcd *hcd)
{
	for (int i = 0; i < 200; i++) {
		usb_device *rh = hcd->self.root_hub;
		if (rh)
			for (int p = 0; p < rh->maxchild; p++)
				if (rh->children[p] && rh->children[p]->actconfig)
					return rh->children[p];
		msleep(50);
	}
	return nullptr;
}

// A TEST UNIT READY through the disk's bulk endpoints (out 2, in 1): the
// command block out, the 13-byte status back with our tag.
bool disk_answers(usb_device *udev)
{
	auto *b = (u8 *)kzalloc(64, GFP_KERNEL);
	if (!b)
		return false;
	const u32 cbw_sig = 0x43425355, csw_sig = 0x53425355, tag = 0x7a6b;
	memcpy(b, &cbw_sig, 4);
	memcpy(b + 4, &tag, 4);
	b[14] = 6;	/* command length; TEST UNIT READY is all zeroes */
	int got = 0;
	bool ok = usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), b, 31, &got, 2000) == 0 && got == 31;
	memset(b, 0, 64);
	ok = ok && usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), b, 64, &got, 2000) == 0 && got == 13;
	u32 sig, t;
	memcpy(&sig, b, 4);
	memcpy(&t, b + 4, 4);
	ok = ok && sig == csw_sig && t == tag;
	kfree(b);
	return ok;
}

// An interrupt URB kept on the tablet's endpoint 1 (the periodic schedule).
struct intr_poll {
	urb *u;
	u8 *buf;
};
void intr_done(urb *) {}
bool intr_start(intr_poll *p, usb_device *udev)
{
	p->u = usb_alloc_urb(0, GFP_KERNEL);
	p->buf = (u8 *)kzalloc(8, GFP_KERNEL);
	if (!p->u || !p->buf)
		return false;
	usb_fill_int_urb(p->u, udev, usb_rcvintpipe(udev, 1), p->buf, 8, intr_done, nullptr, 8);
	return usb_submit_urb(p->u, GFP_KERNEL) == 0;
}
void intr_stop(intr_poll *p)
{
	if (p->u) {
		usb_kill_urb(p->u);
		usb_free_urb(p->u);
	}
	kfree(p->buf);
}

// GET_STATUS on the device: two bytes back, given the time a loaded host
// may take to run the emulated bus.
bool device_answers(usb_device *udev)
{
	auto *st = (u16 *)kmalloc(2, GFP_KERNEL);
	if (!st)
		return false;
	int rc = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, st, 2, 5000);
	kfree(st);
	return rc == 2;
}

// The emulated controller shows a halt or a restart when its frame timer
// next runs, which a loaded host can put off past the driver's own bounded
// wait: the check waits for the state, not for the driver's microseconds.
bool halted_within(u8 *op, bool halted)
{
	for (int i = 0; i < 2000; i++) {
		if (!!(readl(op + EHCI_USBSTS) & STS_HALT) == halted)
			return true;
		msleep(1);
	}
	return false;
}

// The EHCI controller's operational registers, past its capability ones.
u8 *ehci_op_regs(usb_hcd *hcd)
{
	u8 *caps = (u8 *)hcd->regs;
	return caps + (readl(caps) & 0xff);
}

// The EHCI controller with the disk on port 2 and the tablet on port 1,
// once the disk's scan is done and the bus is idle. Null where the test
// ends there: skipped when there is no controller, failed when a device
// is missing.
usb_hcd *idle_ehci_with_disk_and_tablet(ktest_state *__t, usb_device **udev, usb_device **tablet)
{
	usb_hcd *hcd = find_hcd(0x0c0320);
	if (!hcd) {
		__t->skipped = "no EHCI controller";
		return nullptr;
	}
	*udev = ktest_usb_wait_port(hcd, 2);
	*tablet = ktest_usb_wait_port(hcd, 1);
	KEXPECT(*udev != nullptr);
	KEXPECT(*tablet != nullptr);
	if (!*udev || !*tablet)
		return nullptr;
	msleep(1500);
	return hcd;
}
}  // namespace

KTEST_THREADED(usb_ehci_bus_suspend_resume)
{
	usb_device *udev, *tablet;
	usb_hcd *hcd = idle_ehci_with_disk_and_tablet(__t, &udev, &tablet);
	if (!hcd)
		return;
	u8 *op = ehci_op_regs(hcd);
	u32 portsc = EHCI_PORTSC(udev->portnum - 1);
	intr_poll poll = {};
	KEXPECT(intr_start(&poll, tablet));
	msleep(5);
	KEXPECT(readl(op + EHCI_USBCMD) & CMD_PSE);
	// The framework marks the controller QUIESCING before it calls the
	// driver; a quiescing controller still runs, so its schedules are
	// stopped before the command is saved for resume.
	hcd->state = HC_STATE_QUIESCING;
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_SUSPENDED);
	KEXPECT(!(hcd_to_ehci(hcd)->command & (CMD_ASE | CMD_PSE)));
	KEXPECT(halted_within(op, true));
	KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_RUN));
	KEXPECT(readl(op + portsc) & PORT_SUSPEND);
	KEXPECT(!(readl(op + EHCI_USBINTR) & STS_PCD));	/* no wake-up armed */
	char bitmap[4] = {};
	KEXPECT(hcd->driver->hub_status_data(hcd, bitmap) == 0);
	msleep(20);
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_RUNNING);
	KEXPECT(readl(op + EHCI_USBCMD) & CMD_RUN);
	KEXPECT(halted_within(op, false));
	u32 port = readl(op + portsc);
	KEXPECT(!(port & (PORT_SUSPEND | PORT_RESUME)));
	KEXPECT(port & PORT_PE);
	KEXPECT(readl(op + EHCI_USBINTR) == (STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT));
	KEXPECT(readl(op + EHCI_USBCMD) & CMD_PSE);	/* the tablet's QH is polled again */
	KEXPECT(device_answers(udev));
	KEXPECT(disk_answers(udev));
	// The last interrupt URB gone, the periodic schedule goes off.
	intr_stop(&poll);
	msleep(5);
	KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_PSE));
	// A port suspended by request resumes through ClearPortFeature and
	// reports the change once GetPortStatus ends the signalling. The hub
	// thread, held off on the root hub's lock, must not take the change first.
	mutex_lock(&hcd->self.root_hub->dev.mutex);
	u16 wport = (u16)udev->portnum;
	KEXPECT(hcd->driver->hub_control(hcd, SetPortFeature, 2 /* SUSPEND */, wport, nullptr, 0) == 0);
	KEXPECT(readl(op + portsc) & PORT_SUSPEND);
	KEXPECT(hcd->driver->hub_control(hcd, ClearPortFeature, 2, wport, nullptr, 0) == 0);
	msleep(25);
	u16 st[2] = {};
	KEXPECT(hcd->driver->hub_control(hcd, GetPortStatus, 0, wport, (char *)st, 4) == 0);
	KEXPECT(!(st[0] & 0x0004));		/* not suspended */
	KEXPECT(st[1] & 0x0004);		/* C_SUSPEND */
	KEXPECT(hcd->driver->hub_control(hcd, ClearPortFeature, 18 /* C_SUSPEND */, wport, nullptr, 0) == 0);
	KEXPECT(hcd->driver->hub_control(hcd, GetPortStatus, 0, wport, (char *)st, 4) == 0);
	KEXPECT(!(st[1] & 0x0004));
	mutex_unlock(&hcd->self.root_hub->dev.mutex);
	KEXPECT(device_answers(udev));
	// Suspending a port that is not enabled stalls.
	u16 empty = 3;	/* nothing there */
	KEXPECT(hcd->driver->hub_control(hcd, SetPortFeature, 2, empty, nullptr, 0) == -EPIPE);
	// A controller whose schedule status does not follow the enables in
	// time: the quiesce gives up and halts it, and resume must still bring
	// it back running with its devices reachable.
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	ehci->command |= CMD_PSE;	/* never written: PSS stays 0 */
	spin_unlock_irqrestore(&ehci->lock, flags);
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_SUSPENDED);
	KEXPECT(halted_within(op, true));
	msleep(20);
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_RUNNING);
	KEXPECT(readl(op + EHCI_USBCMD) & CMD_RUN);
	KEXPECT(halted_within(op, false));
	KEXPECT(device_answers(udev));
	KEXPECT(disk_answers(udev));
	// With the root hub's remote wake-up enabled, suspend arms a connected
	// port for unplug and an empty one for plug-in and keeps the
	// port-change interrupt; resume disarms them.
	usb_device *rh = hcd->self.root_hub;
	u32 emptysc = EHCI_PORTSC(empty - 1);
	rh->do_remote_wakeup = 1;
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_SUSPENDED);
	KEXPECT(readl(op + EHCI_USBINTR) == (STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT));
	KEXPECT((readl(op + portsc) & PORT_WAKE_BITS) == (PORT_WKOC_E | PORT_WKDISC_E));
	KEXPECT((readl(op + emptysc) & PORT_WAKE_BITS) == (PORT_WKOC_E | PORT_WKCONN_E));
	msleep(20);
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	KEXPECT(!(readl(op + portsc) & PORT_WAKE_BITS));
	KEXPECT(!(readl(op + emptysc) & PORT_WAKE_BITS));
	// A port in its resume signalling holds the bus up, controller untouched.
	spin_lock_irqsave(&ehci->lock, flags);
	ehci->reset_done[empty - 1] = jiffies + msecs_to_jiffies(10000);
	spin_unlock_irqrestore(&ehci->lock, flags);
	KEXPECT(hcd->driver->bus_suspend(hcd) == -EBUSY);
	KEXPECT(hcd->state == HC_STATE_RUNNING);
	KEXPECT(readl(op + EHCI_USBCMD) & CMD_RUN);
	KEXPECT(readl(op + portsc) & PORT_PE);
	KEXPECT(!(readl(op + portsc) & PORT_SUSPEND));
	spin_lock_irqsave(&ehci->lock, flags);
	ehci->reset_done[empty - 1] = 0;
	spin_unlock_irqrestore(&ehci->lock, flags);
	rh->do_remote_wakeup = 0;
	KEXPECT(device_answers(udev));
}

// The last interrupt URB cancelled while the bus is suspended: its QH
// leaves the periodic schedule and the schedule goes off without a wait
// for a status a halted controller never shows (that would force a halt),
// and the bus resumes with the schedule off and its bandwidth returned.
KTEST_THREADED(usb_ehci_cancel_while_suspended)
{
	usb_device *udev, *tablet;
	usb_hcd *hcd = idle_ehci_with_disk_and_tablet(__t, &udev, &tablet);
	if (!hcd)
		return;
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	u8 *op = ehci_op_regs(hcd);
	int bandwidth = hcd->self.bandwidth_allocated;
	intr_poll poll = {};
	KEXPECT(intr_start(&poll, tablet));
	msleep(5);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	unsigned int users = ehci->periodic_users;
	spin_unlock_irqrestore(&ehci->lock, flags);
	KEXPECT(users == 1);
	KEXPECT(hcd->self.bandwidth_allocated > bandwidth);
	hcd->state = HC_STATE_QUIESCING;
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_SUSPENDED);
	KEXPECT(halted_within(op, true));
	intr_stop(&poll);
	KEXPECT(hcd->state == HC_STATE_SUSPENDED);
	spin_lock_irqsave(&ehci->lock, flags);
	KEXPECT(ehci->periodic_users == 0);
	KEXPECT(ehci->scan_uframe == -1);
	KEXPECT(!(ehci->command & CMD_PSE));
	spin_unlock_irqrestore(&ehci->lock, flags);
	KEXPECT(hcd->self.bandwidth_allocated == bandwidth);
	msleep(20);
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_RUNNING);
	KEXPECT(halted_within(op, false));
	KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_PSE));
	KEXPECT(device_answers(udev));
	// The schedule comes back for the next interrupt URB.
	poll = {};
	KEXPECT(intr_start(&poll, tablet));
	msleep(5);
	KEXPECT(readl(op + EHCI_USBCMD) & CMD_PSE);
	intr_stop(&poll);
	msleep(5);
	KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_PSE));
}

// The periodic schedule that will not start for the first interrupt QH
// (its status still shows it running, so the wait for it to read stopped
// fails): the controller is force-halted, yet the QH is linked and counted,
// so the URB stays queued and cancelling it takes the QH out, the schedule's
// user and bandwidth with it. The bus comes back through a suspend and
// resume with the run bit restored.
KTEST_THREADED(usb_ehci_intr_schedule_start_fails)
{
	usb_device *udev, *tablet;
	usb_hcd *hcd = idle_ehci_with_disk_and_tablet(__t, &udev, &tablet);
	if (!hcd)
		return;
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	u8 *op = ehci_op_regs(hcd);
	int bandwidth = hcd->self.bandwidth_allocated;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	unsigned int users = ehci->periodic_users;
	spin_unlock_irqrestore(&ehci->lock, flags);
	KEXPECT(users == 0);
	// The schedule switched on behind the driver: its status follows.
	writel(readl(op + EHCI_USBCMD) | CMD_PSE, op + EHCI_USBCMD);
	bool pss = false;
	for (int i = 0; i < 2000 && !pss; i++) {
		pss = readl(op + EHCI_USBSTS) & STS_PSS;
		if (!pss)
			msleep(1);
	}
	KEXPECT(pss);
	unsigned from = log_end;
	intr_poll poll = {};
	KEXPECT(intr_start(&poll, tablet));
	KEXPECT(logged_since(from, "force halt; handhake "));
	KEXPECT(hcd->state == HC_STATE_HALT);
	spin_lock_irqsave(&ehci->lock, flags);
	users = ehci->periodic_users;
	spin_unlock_irqrestore(&ehci->lock, flags);
	KEXPECT(users == 1);
	usb_kill_urb(poll.u);
	KEXPECT(poll.u->status == -ENOENT);
	intr_stop(&poll);
	spin_lock_irqsave(&ehci->lock, flags);
	KEXPECT(ehci->periodic_users == 0);
	KEXPECT(ehci->scan_uframe == -1);
	KEXPECT(!(ehci->command & CMD_PSE));
	KEXPECT(list_empty(&ehci->intr_qhs));
	spin_unlock_irqrestore(&ehci->lock, flags);
	KEXPECT(hcd->self.bandwidth_allocated == bandwidth);
	// Back to a running bus with the schedules off.
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_SUSPENDED);
	spin_lock_irqsave(&ehci->lock, flags);
	ehci->command = (ehci->command | CMD_RUN) & ~(CMD_ASE | CMD_PSE | CMD_IAAD);
	spin_unlock_irqrestore(&ehci->lock, flags);
	msleep(20);
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	KEXPECT(hcd->state == HC_STATE_RUNNING);
	KEXPECT(halted_within(op, false));
	KEXPECT(device_answers(udev));
	// The next interrupt URB switches the schedule on as the first user.
	poll = {};
	KEXPECT(intr_start(&poll, tablet));
	msleep(5);
	KEXPECT(readl(op + EHCI_USBCMD) & CMD_PSE);
	intr_stop(&poll);
	msleep(5);
	KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_PSE));
	KEXPECT(hcd->self.bandwidth_allocated == bandwidth);
}

namespace {
struct reset_watch {
	u8 *reg;
	bool seen;
};

int watch_reset(void *arg)
{
	auto *w = (reset_watch *)arg;
	while (!kthread_should_stop()) {
		if (readl(w->reg) & PORT_RESET)
			w->seen = true;
		msleep(1);
	}
	return 0;
}
}  // namespace

// A port forced to the companion whose owner bit was lost while the bus
// slept goes back to the companion at resume without a port reset (the
// companion's device is not reset behind its driver).
KTEST_CASE_(usb_ehci_resume_forced_companion, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	usb_hcd *hcd = find_hcd(0x0c0320);
	if (!hcd)
		KTEST_SKIP("no EHCI controller");
	usb_device *kbd = ktest_usb_wait_port(hcd, 1), *tablet = ktest_usb_wait_port(hcd, 2);
	KEXPECT(kbd != nullptr);
	KEXPECT(tablet != nullptr);
	if (!kbd || !tablet)
		return;
	ehci_hcd *ehci = hcd_to_ehci(hcd);
	u8 *op = ehci_op_regs(hcd);
	u8 *portsc = op + EHCI_PORTSC(1);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	set_bit(1, &ehci->companion_ports);
	writel((readl(portsc) & ~PORT_RWC_BITS) | PORT_OWNER, portsc);
	spin_unlock_irqrestore(&ehci->lock, flags);
	msleep(300);	/* the hub driver drops the tablet */
	KEXPECT(readl(portsc) & PORT_OWNER);
	mutex_lock(&hcd->self.root_hub->dev.mutex);
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	KEXPECT(test_bit(1, &ehci->companion_owned_ports));
	// Power lost while asleep: the port came back to this controller.
	writel(readl(portsc) & ~(PORT_RWC_BITS | PORT_OWNER), portsc);
	msleep(20);
	KEXPECT((readl(portsc) & (PORT_OWNER | PORT_CONNECT)) == PORT_CONNECT);
	reset_watch w = {portsc, false};
	task_struct *t = kthread_run(watch_reset, &w, "ktest-portsc");
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	if (t)
		(void)kthread_stop(t);
	KEXPECT(t != nullptr);
	KEXPECT(!w.seen);
	KEXPECT(readl(portsc) & PORT_OWNER);
	KEXPECT(!(readl(portsc) & PORT_CSC));
	KEXPECT(ehci->companion_owned_ports == 0);
	mutex_unlock(&hcd->self.root_hub->dev.mutex);
	// Given back, the tablet enumerates here again.
	spin_lock_irqsave(&ehci->lock, flags);
	clear_bit(1, &ehci->companion_ports);
	writel(readl(portsc) & ~(PORT_RWC_BITS | PORT_OWNER), portsc);
	spin_unlock_irqrestore(&ehci->lock, flags);
	msleep(300);
	tablet = ktest_usb_wait_port(hcd, 2);
	KEXPECT(tablet != nullptr);
	KEXPECT(device_answers(kbd));
}

KTEST_THREADED(usb_ohci_bus_suspend_resume)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *udev = wait_child(hcd);
	KEXPECT(udev != nullptr);
	if (!udev)
		return;
	msleep(1500);
	u8 *regs = (u8 *)hcd->regs;
	u32 fmi = readl(regs + OHCI_FMINTERVAL), pstart = readl(regs + OHCI_PERIODICSTART);
	// Quiescing (a bus suspend or a removal under way) the controller still
	// runs: its interrupts are handled, so the frame interrupt nothing waits
	// for is switched off again.
	hcd->state = HC_STATE_QUIESCING;
	writel(OHCI_INTR_SF, regs + OHCI_INTRENABLE);
	msleep(20);
	KEXPECT(!(readl(regs + OHCI_INTRENABLE) & OHCI_INTR_SF));
	hcd->state = HC_STATE_RUNNING;
	KEXPECT(hcd->driver->pci_suspend(hcd) == -EINVAL);	/* the bus still runs */
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	KEXPECT((readl(regs + OHCI_CONTROL) & OHCI_CTRL_HCFS) == (3u << 6));
	KEXPECT(!(readl(regs + OHCI_CONTROL) & (OHCI_CTRL_CLE | OHCI_CTRL_BLE | OHCI_CTRL_PLE)));
	KEXPECT(hcd->state == HC_STATE_SUSPENDED);
	// The function's power hooks around the suspended bus: the suspended
	// state survives, the ports are powered again.
	KEXPECT(hcd->driver->pci_suspend(hcd) == 0);
	KEXPECT(!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags));
	KEXPECT(hcd->driver->hub_control(hcd, GetHubStatus, 0, 0, nullptr, 0) == -ESHUTDOWN);
	KEXPECT(hcd->driver->pci_resume(hcd, false) == 0);
	KEXPECT(test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags));
	KEXPECT((readl(regs + OHCI_CONTROL) & OHCI_CTRL_HCFS) == (3u << 6));
	KEXPECT(readl(regs + OHCI_RH_PORT(udev->portnum - 1)) & RH_PS_PPS);
	msleep(20);
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	KEXPECT((readl(regs + OHCI_CONTROL) & OHCI_CTRL_HCFS) == OHCI_USB_OPER);
	KEXPECT(hcd->state == HC_STATE_RUNNING);
	// The frame interval and largest packet as at start, FIT toggled.
	KEXPECT((readl(regs + OHCI_FMINTERVAL) ^ fmi) == 0x80000000u);
	KEXPECT(readl(regs + OHCI_PERIODICSTART) == pstart);
	KEXPECT(readl(regs + OHCI_RH_PORT(udev->portnum - 1)) & RH_PS_PES);
	KEXPECT(device_answers(udev));
	KEXPECT(disk_answers(udev));	/* the bulk list is back too */
	// A controller that lost its state while suspended (found in reset) is
	// rebuilt at resume and the root hub is marked as having lost power.
	KEXPECT(hcd->driver->bus_suspend(hcd) == 0);
	writel(readl(regs + OHCI_CONTROL) & OHCI_CTRL_RWC, regs + OHCI_CONTROL);
	msleep(10);
	KEXPECT(hcd->driver->bus_resume(hcd) == 0);
	KEXPECT((readl(regs + OHCI_CONTROL) & OHCI_CTRL_HCFS) == OHCI_USB_OPER);
	KEXPECT(hcd->state == HC_STATE_RUNNING);
	KEXPECT(hcd->self.root_hub->reset_resume);
}

// The hub's status URB failing: nine errors, a success, nine more leave the
// hub alone (the count starts again); the tenth in a row has the hub thread
// reset the hub, and the keyboard behind it comes back with a new address.
KTEST_THREADED(usb_hub_error_reset)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *hdev = ktest_usb_wait_port(hcd, 1);
	KEXPECT(hdev != nullptr && hdev->descriptor.bDeviceClass == USB_CLASS_HUB);
	if (!hdev || hdev->descriptor.bDeviceClass != USB_CLASS_HUB)
		return;
	int kbd_devnum = 0;
	for (int i = 0; i < 200 && !kbd_devnum; i++) {
		if (hdev->maxchild >= 1 && hdev->children[0] && hdev->children[0]->actconfig)
			kbd_devnum = hdev->children[0]->devnum;
		else
			msleep(50);
	}
	KEXPECT(kbd_devnum > 0);
	usb_host_endpoint *ep = hdev->ep_in[1];
	KEXPECT(ep != nullptr && !list_empty(&ep->urb_list));
	if (!kbd_devnum || !ep || list_empty(&ep->urb_list))
		return;
	msleep(500);	/* the hub thread is done with the keyboard's port */
	urb *u = list_first_entry(&ep->urb_list, urb, urb_list);
	// Each round takes the URB back and completes it as the controller would.
	auto complete = [u](int status, int rounds) {
		for (int i = 0; i < rounds; i++) {
			usb_kill_urb(u);
			u->status = status;
			u->actual_length = 0;
			u->complete(u);
		}
	};
	complete(-EPROTO, 9);
	complete(0, 1);
	complete(-EPROTO, 9);
	msleep(1500);
	KEXPECT(hdev->children[0] && hdev->children[0]->devnum == kbd_devnum);
	complete(-EPROTO, 1);
	int devnum = kbd_devnum;
	for (int i = 0; i < 200 && devnum == kbd_devnum; i++) {
		msleep(50);
		usb_device *kbd = hdev->children[0];
		if (kbd && kbd->actconfig)
			devnum = kbd->devnum;
	}
	KEXPECT(devnum != kbd_devnum);
}

// A controller driver that keeps its own record of each hub: the hub
// driver hands it the hub's TT when it binds (a failure fails the bind)
// and again at a reset-resume (a failure only warns).
static struct {
	int calls;
	int result;
	usb_device *hdev;
	usb_tt *tt;
	gfp_t flags;
} hub_info;

static int record_hub_info(usb_hcd *, usb_device *hdev, usb_tt *tt, gfp_t flags)
{
	hub_info.calls++;
	hub_info.hdev = hdev;
	hub_info.tt = tt;
	hub_info.flags = flags;
	return hub_info.result;
}

KTEST_THREADED(usb_hub_update_hcd_info)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *hdev = ktest_usb_wait_port(hcd, 1);
	KEXPECT(hdev != nullptr && hdev->descriptor.bDeviceClass == USB_CLASS_HUB && hdev->actconfig);
	if (!hdev || hdev->descriptor.bDeviceClass != USB_CLASS_HUB || !hdev->actconfig)
		return;
	usb_interface *intf = hdev->actconfig->interface[0];
	static hc_driver with_hook;
	const hc_driver *saved = hcd->driver;
	with_hook = *saved;
	with_hook.update_hub_device = record_hub_info;
	hcd->driver = &with_hook;
	struct {
		int result;
		bool bound;
	} rows[] = {{0, true}, {-EIO, false}, {0, true}};
	for (auto &row : rows) {
		hub_info = {};
		hub_info.result = row.result;
		usb_lock_device(hdev);
		usb_rebind_intf(intf);
		usb_unlock_device(hdev);
		KEXPECT(hub_info.calls == 1);
		KEXPECT(hub_info.hdev == hdev && hub_info.tt != nullptr && hub_info.flags == GFP_KERNEL);
		KEXPECT((intf->dev.driver != nullptr) == row.bound);
	}
	// A reset-resume of the bound hub tells the controller again, with no I/O.
	usb_driver *drv = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
	KEXPECT(drv != nullptr);
	if (drv) {
		hub_info = {};
		hub_info.result = -EIO;
		usb_lock_device(hdev);
		KEXPECT(drv->suspend(intf, pm_message_t{PM_EVENT_SUSPEND}) == 0);
		KEXPECT(drv->reset_resume(intf) == 0);
		usb_unlock_device(hdev);
		KEXPECT(hub_info.calls == 1 && hub_info.hdev == hdev && hub_info.flags == GFP_NOIO);
	}
	hcd->driver = saved;
}

// A device that signals resume on a port suspended by request: the
// controller shows no change bit, only the resume state and a port-change
// interrupt, and the resume must still be carried to its end. QEMU's
// tablet signals it when the harness moves the pointer, so the case runs
// only when named.
KTEST_CASE_(usb_ehci_remote_wakeup, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	usb_hcd *hcd = find_hcd(0x0c0320);
	if (!hcd)
		KTEST_SKIP("no EHCI controller");
	usb_device *tablet = ktest_usb_wait_port(hcd, 1);
	KEXPECT(tablet != nullptr);
	if (!tablet)
		return;
	u8 *op = ehci_op_regs(hcd);
	u32 portsc = EHCI_PORTSC(tablet->portnum - 1);
	// The tablet takes pointer events only once it has been polled.
	intr_poll poll = {};
	KEXPECT(intr_start(&poll, tablet));
	msleep(50);
	intr_stop(&poll);
	KEXPECT(usb_control_msg(tablet, usb_sndctrlpipe(tablet, 0), USB_REQ_SET_FEATURE, 0,
				1 /* DEVICE_REMOTE_WAKEUP */, 0, nullptr, 0, 1000) == 0);
	u16 wport = (u16)tablet->portnum;
	KEXPECT(hcd->driver->hub_control(hcd, SetPortFeature, 2 /* SUSPEND */, wport, nullptr, 0) == 0);
	KEXPECT(readl(op + portsc) & PORT_SUSPEND);
	printk(KERN_INFO "usb-wakeup: move now\n");
	bool resumed = false;
	for (int i = 0; i < 300 && !resumed; i++) {
		msleep(10);
		u32 v = readl(op + portsc);
		resumed = !(v & (PORT_SUSPEND | PORT_RESUME)) && (v & PORT_PE);
	}
	if (!resumed)
		printk(KERN_INFO "usb-wakeup: port status %08x\n", readl(op + portsc));
	KEXPECT(resumed);
	KEXPECT(device_answers(tablet));
}

namespace {
void rh_urb_done(urb *u) { complete((completion *)u->context); }

// A descriptor read through a URB of its own, whose buffer (buflen bytes,
// copied to out) may be longer or shorter than the setup's wLength.
int rh_raw_descriptor(usb_device *rh, u16 value, u16 wlength, unsigned int buflen, u8 *out)
{
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	auto *setup = (usb_ctrlrequest *)kzalloc(sizeof(usb_ctrlrequest), GFP_KERNEL);
	auto *buf = (u8 *)kmalloc(buflen, GFP_KERNEL);
	int status = -ENOMEM;
	if (u && setup && buf) {
		*setup = {USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, value, 0, wlength};
		memset(buf, 0xaa, buflen);
		completion done;
		init_completion(&done);
		usb_fill_control_urb(u, rh, usb_rcvctrlpipe(rh, 0), (unsigned char *)setup, buf, (int)buflen,
				     rh_urb_done, &done);
		status = usb_submit_urb(u, GFP_KERNEL);
		if (status == 0)
			status = wait_for_completion_timeout(&done, 2 * HZ) ? u->status : -ETIMEDOUT;
		memcpy(out, buf, buflen);
	}
	usb_free_urb(u);
	kfree(setup);
	kfree(buf);
	return status;
}
}  // namespace

// The standard requests a root hub answers itself, on each controller
// present: remote wake-up as a feature of the device, the descriptors and
// their patches, and the requests it refuses.
KTEST_THREADED(usb_root_hub_requests)
{
	const struct {
		unsigned int cls;
		u8 product;
	} hcs[] = {{0x0c0310, 1}, {0x0c0320, 2}};
	int seen = 0;
	for (const auto &h : hcs) {
		usb_hcd *hcd = find_hcd(h.cls);
		if (!hcd || !hcd->self.root_hub)
			continue;
		seen++;
		if (h.cls == 0x0c0320) {
			// Nothing was ever plugged in, so no schedule has been linked:
			// only the start itself can have set the controller running.
			u8 *op = ehci_op_regs(hcd);
			KEXPECT(readl(op + EHCI_USBCMD) & CMD_RUN);
			KEXPECT(!(readl(op + EHCI_USBSTS) & STS_HALT));
		}
		usb_device *rh = hcd->self.root_hub;
		device *d = &rh->dev;
		auto *b = (u8 *)kzalloc(32, GFP_KERNEL);
		KEXPECT(b != nullptr);
		if (!b)
			return;
		auto req = [&](u8 type, u8 request, u16 value, u16 len) {
			memset(b, 0xaa, 32);
			unsigned int pipe = type & USB_DIR_IN ? usb_rcvctrlpipe(rh, 0) : usb_sndctrlpipe(rh, 0);
			return usb_control_msg(rh, pipe, request, type, value, 0, len ? b : nullptr, len, 1000);
		};
		const u8 in = USB_DIR_IN, out = USB_DIR_OUT, intf_in = USB_DIR_IN | USB_RECIP_INTERFACE;
		KEXPECT(d->power.can_wakeup && d->power.should_wakeup);
		KEXPECT(req(in, USB_REQ_GET_STATUS, 0, 2) == 2 && b[0] == 3 && b[1] == 0);
		KEXPECT(req(in, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 9) == 9 && b[7] == 0xe0);
		KEXPECT(req(out, USB_REQ_CLEAR_FEATURE, USB_DEVICE_REMOTE_WAKEUP, 0) == 0 && !d->power.should_wakeup);
		KEXPECT(req(in, USB_REQ_GET_STATUS, 0, 2) == 2 && b[0] == 1);
		KEXPECT(req(out, USB_REQ_SET_FEATURE, USB_DEVICE_REMOTE_WAKEUP, 0) == 0 && d->power.should_wakeup);
		KEXPECT(req(in, USB_REQ_GET_STATUS, 0, 2) == 2 && b[0] == 3);
		KEXPECT(req(out, USB_REQ_CLEAR_FEATURE, 2, 0) == -EPIPE);
		KEXPECT(req(out, USB_REQ_SET_FEATURE, 2, 0) == -EPIPE);
		d->power.can_wakeup = 0;
		KEXPECT(req(out, USB_REQ_SET_FEATURE, USB_DEVICE_REMOTE_WAKEUP, 0) == -EPIPE);
		KEXPECT(req(in, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 9) == 9 && b[7] == 0xc0);
		d->power.can_wakeup = 1;
		KEXPECT(req(in, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 7) == 7 && b[7] == 0xaa);
		KEXPECT(req(in, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 18) == 18 && b[6] == 0 && b[10] == h.product);
		hcd->has_tt = 1;
		KEXPECT(req(in, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 18) == 18 && b[6] == 1);
		KEXPECT(rh_raw_descriptor(rh, USB_DT_DEVICE << 8, 6, 32, b) == 0 && b[4] == 9 && b[6] == 0xaa);
		hcd->has_tt = 0;
		KEXPECT(req(in, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8 | 4, 32) == -EPIPE);
		KEXPECT(req(in, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8, 2) == 2 && b[0] == 4 && b[1] == 3);
		KEXPECT(req(intf_in, USB_REQ_GET_STATUS, 0, 2) == 2 && b[0] == 0 && b[1] == 0);
		KEXPECT(req(in, USB_REQ_GET_INTERFACE, 0, 1) == 1 && b[0] == 0);
		KEXPECT(rh_raw_descriptor(rh, USB_DT_DEVICE << 8, 18, 8, b) == -EPIPE);
		kfree(b);
	}
	if (!seen)
		KTEST_SKIP("no USB controller");
	KEXPECT(seen == 2);
}

namespace {
// A two-port controller of plain memory run by the EHCI driver's own
// operations (taken from the controller QEMU has): its registers keep what
// the driver writes, so a request's effect reads back.
struct fake_ehci {
	usb_hcd *hcd = nullptr;
	u8 *caps = nullptr, *op = nullptr;
	bool init(usb_hcd *real)
	{
		hcd = (usb_hcd *)kzalloc(sizeof(usb_hcd) + real->driver->hcd_priv_size, GFP_KERNEL);
		caps = (u8 *)kzalloc(0x200, GFP_KERNEL);
		if (!hcd || !caps)
			return false;
		op = caps + 0x20;
		writel(0x20, caps + EHCI_CAPLENGTH);
		writel(2, caps + EHCI_HCSPARAMS);
		hcd->regs = caps;
		hcd->driver = real->driver;
		hcd->self.controller = real->self.controller;
		hcd->state = HC_STATE_HALT;
		setup_timer(&hcd->rh_timer, [](unsigned long) {}, 0);
		ehci_hcd *e = ehci();
		spin_lock_init(&e->lock);
		e->hcd = hcd;
		e->caps = caps;
		e->regs = op;
		e->hcs_params = 2;
		return true;
	}
	~fake_ehci()
	{
		if (hcd)
			del_timer_sync(&hcd->rh_timer);
		kfree(caps);
		kfree(hcd);
	}
	ehci_hcd *ehci() { return hcd_to_ehci(hcd); }
	u32 reg(unsigned int r) { return readl(op + r); }
	void set(unsigned int r, u32 v) { writel(v, op + r); }
	int set_port(u16 feature, u16 windex)
	{
		return hcd->driver->hub_control(hcd, SetPortFeature, feature, windex, nullptr, 0);
	}
	// wPortStatus in the low half, wPortChange in the high one.
	u32 port_status(u16 port, int *rc)
	{
		u8 st[4] = {};
		*rc = hcd->driver->hub_control(hcd, GetPortStatus, 0, port, (char *)st, 4);
		return st[0] | st[1] << 8 | st[2] << 16 | (u32)st[3] << 24;
	}
};
}  // namespace

// SetPortFeature on the EHCI root hub: SUSPEND is ignored on controllers
// that must not suspend ports; TEST halts the controller and puts the
// port's test selector in place, only for selectors 1 to 5; the port of a
// debug port in use refuses every feature with -ENODEV.
KTEST(usb_ehci_port_features)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	fake_ehci f;
	KEXPECT(f.init(real));
	if (!f.op)
		return;
	const u32 live = PORT_CONNECT | PORT_PE | PORT_POWER;
	for (int no_suspend = 0; no_suspend < 2; no_suspend++) {
		f.ehci()->no_port_suspend = no_suspend;
		f.ehci()->request_suspended_ports = 0;
		f.set(EHCI_PORTSC(0), live);
		KEXPECT(f.set_port(USB_PORT_FEAT_SUSPEND, 1) == 0);
		KEXPECT(!!(f.reg(EHCI_PORTSC(0)) & PORT_SUSPEND) == !no_suspend);
		KEXPECT(test_bit(0, &f.ehci()->request_suspended_ports) == !no_suspend);
	}
	const struct {
		unsigned int selector;
		int rc;
	} tests[] = {{0, -EPIPE}, {6, -EPIPE}, {15, -EPIPE}, {1, 0}, {4, 0}, {5, 0}};
	for (const auto &t : tests) {
		f.set(EHCI_USBCMD, CMD_RUN | CMD_ASE);
		f.set(EHCI_USBINTR, INTR_MASK);
		f.set(EHCI_USBSTS, 0);
		f.set(EHCI_PORTSC(1), live);
		KEXPECT(f.set_port(USB_PORT_FEAT_TEST, (u16)(t.selector << 8 | 2)) == t.rc);
		u32 portsc = f.reg(EHCI_PORTSC(1));
		KEXPECT(((portsc >> 16) & 0xf) == (t.rc ? 0 : t.selector));
		KEXPECT((portsc & ~(0xfu << 16)) == live);
		// Halted: the run bit off, interrupts masked.
		KEXPECT(!(f.reg(EHCI_USBCMD) & CMD_RUN) == !t.rc);
		KEXPECT((f.reg(EHCI_USBINTR) == 0) == !t.rc);
		KEXPECT(f.reg(EHCI_PORTSC(0)) == live);
	}
	// The port the firmware's debug port uses takes no feature while the
	// debug port's control register says it is in use.
	u32 dbgp = DBGP_ENABLED;
	f.ehci()->debug_port = (u8 *)&dbgp;
	f.ehci()->hcs_params = 2 | 2 << 20;
	f.set(EHCI_PORTSC(1), PORT_CONNECT);
	KEXPECT(f.set_port(USB_PORT_FEAT_POWER, 2) == -ENODEV);
	KEXPECT(f.reg(EHCI_PORTSC(1)) == PORT_CONNECT);
	KEXPECT(f.set_port(USB_PORT_FEAT_POWER, 1) == 0);
	dbgp = 0;
	KEXPECT(f.set_port(USB_PORT_FEAT_POWER, 2) == 0);
	f.ehci()->debug_port = nullptr;
}

// A device on a port suspended by request that starts resume signalling
// is first seen by GetPortStatus: the root hub is polled again when the
// 20 ms end, and the next look ends the resume with C_SUSPEND.
KTEST(usb_ehci_port_wakeup_seen_by_status)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	fake_ehci f;
	KEXPECT(f.init(real));
	if (!f.op)
		return;
	ehci_hcd *e = f.ehci();
	const u32 live = PORT_CONNECT | PORT_PE | PORT_POWER;
	f.set(EHCI_PORTSC(0), live | PORT_SUSPEND | PORT_RESUME);
	set_bit(0, &e->request_suspended_ports);
	int rc;
	u32 st = f.port_status(1, &rc);
	KEXPECT(rc == 0 && (st & USB_PORT_STAT_SUSPEND) && !(st >> 16));
	unsigned long deadline = e->reset_done[0];
	KEXPECT(deadline != 0);
	// Armed for the deadline (it may have fired already on a slow host).
	KEXPECT(f.hcd->rh_timer.expires == deadline);
	// A look before the end moves nothing.
	deadline = e->reset_done[0] = jiffies + 100 * HZ;
	st = f.port_status(1, &rc);
	KEXPECT(rc == 0 && e->reset_done[0] == deadline && (st & USB_PORT_STAT_SUSPEND));
	e->reset_done[0] = jiffies - 1;
	st = f.port_status(1, &rc);
	KEXPECT(rc == 0 && !(st & USB_PORT_STAT_SUSPEND) && (st & USB_PORT_STAT_ENABLE));
	KEXPECT((st >> 16) & USB_PORT_STAT_C_SUSPEND);
	KEXPECT(!(f.reg(EHCI_PORTSC(0)) & PORT_RESUME) && !e->reset_done[0]);
	KEXPECT(!test_bit(0, &e->request_suspended_ports));
}

// A root hub with its own transaction translator (hcd has_tt) serves
// every speed itself: a low- or full-speed device is reset and kept, never
// handed to a companion, and its speed comes from PORTSC bits 27-26.
KTEST_THREADED(usb_ehci_root_hub_tt_keeps_every_speed)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	fake_ehci f;
	KEXPECT(f.init(real));
	if (!f.op)
		return;
	ehci_hcd *e = f.ehci();
	const u32 low = PORT_CONNECT | PORT_POWER | (1u << 10);	/* K state */
	int rc;
	for (int tt = 0; tt < 2; tt++) {
		f.hcd->has_tt = tt;
		e->reset_done[0] = 0;
		f.set(EHCI_PORTSC(0), low);
		KEXPECT(f.set_port(USB_PORT_FEAT_RESET, 1) == 0);
		u32 v = f.reg(EHCI_PORTSC(0));
		KEXPECT(!!(v & PORT_OWNER) == !tt && !!(v & PORT_RESET) == tt);
		KEXPECT(!!e->reset_done[0] == tt);
	}
	// The reset ends with the port left disabled: still ours.
	e->reset_done[0] = jiffies - 1;
	u32 st = f.port_status(1, &rc);
	KEXPECT(rc == 0 && !(f.reg(EHCI_PORTSC(0)) & (PORT_OWNER | PORT_RESET)));
	KEXPECT((st & USB_PORT_STAT_CONNECTION) && !(st & USB_PORT_STAT_ENABLE));
	KEXPECT((st >> 16) & USB_PORT_STAT_C_RESET);
	const struct {
		int tt;
		u32 speed;
		u32 bits;
	} speeds[] = {{1, 0, 0}, {1, 1, USB_PORT_STAT_LOW_SPEED}, {1, 2, USB_PORT_STAT_HIGH_SPEED},
		      {0, 0, USB_PORT_STAT_HIGH_SPEED}, {0, 1, USB_PORT_STAT_HIGH_SPEED}};
	for (const auto &c : speeds) {
		f.hcd->has_tt = c.tt;
		f.set(EHCI_PORTSC(1), PORT_CONNECT | PORT_PE | PORT_POWER | c.speed << 26);
		st = f.port_status(2, &rc);
		KEXPECT(rc == 0 && (st & (USB_PORT_STAT_LOW_SPEED | USB_PORT_STAT_HIGH_SPEED)) == c.bits);
		KEXPECT((st & USB_PORT_STAT_ENABLE) && (st & USB_PORT_STAT_CONNECTION));
	}
	for (int tt = 0; tt < 2; tt++) {
		f.hcd->has_tt = tt;
		f.set(EHCI_PORTSC(1), PORT_CONNECT | PORT_POWER);
		f.hcd->driver->relinquish_port(f.hcd, 2);
		KEXPECT(!!(f.reg(EHCI_PORTSC(1)) & PORT_OWNER) == !tt);
		f.set(EHCI_PORTSC(1), PORT_CONNECT | PORT_POWER | PORT_OWNER);
		KEXPECT(!!f.hcd->driver->port_handed_over(f.hcd, 2) == !tt);
	}
}

// Bring-up over plain memory, where HCRESET never reads back clear: the
// setup sizes the frame list from HCCPARAMS (256 entries when it is
// programmable, else 1024) and goes on past its reset; the start fails
// with the reset's error and frees what the setup allocated, as the
// framework does not stop a controller whose start failed.
KTEST_THREADED(usb_ehci_bring_up_over_plain_memory)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	const struct {
		u32 hccparams;
		unsigned int frames;
		u32 fls;	/* USBCMD bits 2-3 */
	} cases[] = {{0x80, 1024, 0}, {0x02, 256, 2}, {0x06, 256, 2}};
	for (const auto &c : cases) {
		fake_ehci f;
		KEXPECT(f.init(real));
		if (!f.op)
			return;
		ehci_hcd *e = f.ehci();
		writel(c.hccparams, f.caps + EHCI_HCCPARAMS);
		f.set(EHCI_USBSTS, STS_HALT);
		int rc = f.hcd->driver->reset(f.hcd);
		KEXPECT(rc == 0);
		if (rc)
			return;
		KEXPECT(e->async && e->qh_pool && e->qtd_pool && e->itd_pool && e->sitd_pool);
		KEXPECT(f.reg(EHCI_USBCMD) & CMD_RESET);
		KEXPECT(e->periodic.size == c.frames);
		KEXPECT(((e->command >> 2) & 3) == c.fls);
		KEXPECT(f.hcd->driver->start(f.hcd) == -ETIMEDOUT);
		KEXPECT(f.hcd->state == HC_STATE_HALT);
		KEXPECT(!e->async && !e->qh_pool && !e->qtd_pool && !e->itd_pool && !e->sitd_pool);
		KEXPECT(!e->periodic.frames && !e->periodic.shadow);
		// Never started: the ports were not routed to it.
		KEXPECT(f.reg(EHCI_CONFIGFLAG) == 0);
	}
	// More ports than the companions serve: logged, and only the maker
	// known to miscount runs with the companions' count.
	pci_dev *pdev = to_pci_dev(real->self.controller);
	const u16 vendor = pdev->vendor;
	const struct {
		u32 hcsparams;
		u16 vendor;
		unsigned int ports;
		const char *line;
	} configs[] = {
		{0x2206, vendor, 6, "bogus port configuration: cc=2 x pcc=2 < ports=6\n"},
		{0x2206, 0x17a0, 4, "bogus port configuration: cc=2 x pcc=2 < ports=6\n"},
		{0x2204, 0x17a0, 4, nullptr},
		{0x0006, 0x17a0, 6, nullptr},
	};
	for (const auto &c : configs) {
		fake_ehci f;
		KEXPECT(f.init(real));
		if (!f.op)
			return;
		writel(c.hcsparams, f.caps + EHCI_HCSPARAMS);
		f.set(EHCI_USBSTS, STS_HALT);
		unsigned from = log_end;
		pdev->vendor = c.vendor;
		int rc = f.hcd->driver->reset(f.hcd);
		pdev->vendor = vendor;
		KEXPECT(rc == 0);
		if (rc)
			return;
		KEXPECT(HCS_N_PORTS(f.ehci()->hcs_params) == c.ports);
		KEXPECT(logged_since(from, "bogus port configuration: cc=") == (c.line != nullptr));
		if (c.line)
			KEXPECT(logged_since(from, c.line));
		KEXPECT(f.hcd->driver->start(f.hcd) == -ETIMEDOUT);
	}
}

// The setup's workarounds by maker and part: AMD's 8111 is refused with
// nothing allocated, TDI's part has the root hub's own translator and is
// put in host mode, Intel's parts need no I/O watchdog (the 27CC a delay
// around periodic switches), early NVIDIA 0068 revisions never suspend a
// port; anything else keeps the watchdog.
KTEST_THREADED(usb_ehci_setup_vendor_workarounds)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	pci_dev *pdev = to_pci_dev(real->self.controller);
	const u16 vendor = pdev->vendor, device = pdev->device;
	const u8 revision = pdev->revision;
	const struct {
		u16 vendor, device;
		u8 revision;
		int rc;
		bool has_tt, io_watchdog, switch_delay, no_port_suspend;
		const char *line;
	} cases[] = {
		{0x1022, 0x7463, 0, -EIO, false, true, false, false, "ignoring AMD8111 (errata)\n"},
		{0x192e, 0x0101, 0, 0, true, true, false, false, nullptr},
		{0x8086, 0x27cc, 0, 0, false, false, true, false, "using broken periodic workaround\n"},
		{0x8086, 0x24cd, 0, 0, false, false, false, false, nullptr},
		{0x10de, 0x0068, 0xa3, 0, false, true, false, true, nullptr},
		{0x10de, 0x0068, 0xa4, 0, false, true, false, false, nullptr},
		{0x1b36, 0x0101, 0, 0, false, true, false, false, nullptr},
	};
	for (const auto &c : cases) {
		fake_ehci f;
		KEXPECT(f.init(real));
		if (!f.op)
			return;
		ehci_hcd *e = f.ehci();
		f.set(EHCI_USBSTS, STS_HALT);
		unsigned from = log_end;
		pdev->vendor = c.vendor;
		pdev->device = c.device;
		pdev->revision = c.revision;
		int rc = f.hcd->driver->reset(f.hcd);
		pdev->vendor = vendor;
		pdev->device = device;
		pdev->revision = revision;
		KEXPECT(rc == c.rc);
		if (c.line)
			KEXPECT(logged_since(from, c.line));
		if (rc) {
			KEXPECT(!e->async && !e->qh_pool && !e->qtd_pool && !e->periodic.frames);
			continue;
		}
		KEXPECT(!!f.hcd->has_tt == c.has_tt);
		KEXPECT(((f.reg(EHCI_USBMODE) & USBMODE_CM_HC) == USBMODE_CM_HC) == c.has_tt);
		KEXPECT(e->io_watchdog_needed == c.io_watchdog);
		KEXPECT(e->periodic_switch_delay == c.switch_delay);
		KEXPECT(e->no_port_suspend == c.no_port_suspend);
		KEXPECT(f.hcd->driver->start(f.hcd) == -ETIMEDOUT);
	}
}

// The function's power hooks: only a suspended bus may lose power, which
// masks the interrupts and marks the registers unreachable. A resume that
// finds the ports still routed to the controller only restores the
// interrupts (the port-change one only for remote wake-up); one that finds
// them lost, or follows hibernation, tells the root hub, resets the
// controller, routes the ports again under the saved command and leaves
// the bus suspended for its own resume.
KTEST_THREADED(usb_ehci_pci_power_hooks)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	fake_ehci f;
	KEXPECT(f.init(real));
	if (!f.op)
		return;
	ehci_hcd *e = f.ehci();
	usb_device *rh = (usb_device *)kzalloc(sizeof(*rh), GFP_KERNEL);
	KEXPECT(rh != nullptr);
	if (!rh)
		return;
	rh->dev.init_name = "usb-fake";
	f.hcd->self.root_hub = rh;
	f.set(EHCI_USBSTS, STS_HALT);
	int rc = f.hcd->driver->reset(f.hcd);
	KEXPECT(rc == 0);
	if (rc) {
		kfree(rh);
		return;
	}
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &f.hcd->flags);
	const int live[] = {HC_STATE_RUNNING, HC_STATE_QUIESCING, HC_STATE_HALT};
	for (int state : live) {
		f.hcd->state = state;
		f.set(EHCI_USBINTR, INTR_MASK);
		KEXPECT(f.hcd->driver->pci_suspend(f.hcd) == -EINVAL);
		KEXPECT(f.reg(EHCI_USBINTR) == INTR_MASK);
		KEXPECT(test_bit(HCD_FLAG_HW_ACCESSIBLE, &f.hcd->flags));
	}
	const u32 kept_cmd = CMD_RUN | CMD_ITC_8;
	for (int wakeup = 0; wakeup < 2; wakeup++) {
		f.hcd->state = HC_STATE_SUSPENDED;
		f.set(EHCI_USBINTR, INTR_MASK);
		KEXPECT(f.hcd->driver->pci_suspend(f.hcd) == 0);
		KEXPECT(f.reg(EHCI_USBINTR) == 0);
		KEXPECT(!test_bit(HCD_FLAG_HW_ACCESSIBLE, &f.hcd->flags));
		rh->do_remote_wakeup = wakeup;
		f.set(EHCI_CONFIGFLAG, 1);
		f.set(EHCI_USBCMD, kept_cmd);
		KEXPECT(f.hcd->driver->pci_resume(f.hcd, false) == 0);
		KEXPECT(test_bit(HCD_FLAG_HW_ACCESSIBLE, &f.hcd->flags));
		KEXPECT(f.reg(EHCI_USBINTR) == (wakeup ? INTR_MASK : INTR_MASK & ~STS_PCD));
		KEXPECT(f.reg(EHCI_USBCMD) == kept_cmd);
		KEXPECT(f.hcd->state == HC_STATE_SUSPENDED && !rh->reset_resume);
	}
	rh->do_remote_wakeup = 0;
	const struct {
		u32 configflag;
		bool hibernated;
	} lost[] = {{0, false}, {1, true}};
	for (const auto &c : lost) {
		rh->reset_resume = 0;
		f.hcd->state = HC_STATE_SUSPENDED;
		KEXPECT(f.hcd->driver->pci_suspend(f.hcd) == 0);
		f.set(EHCI_CONFIGFLAG, c.configflag);
		f.set(EHCI_USBSTS, STS_HALT);
		f.set(EHCI_USBINTR, INTR_MASK);
		f.set(EHCI_USBCMD, 0);
		u32 saved;
		{
			spin_guard_irq g(&e->lock);
			saved = e->command = CMD_RUN | CMD_ITC_8 | CMD_PARK | 3u << 8;
		}
		KEXPECT(f.hcd->driver->pci_resume(f.hcd, c.hibernated) == 0);
		KEXPECT(test_bit(HCD_FLAG_HW_ACCESSIBLE, &f.hcd->flags));
		KEXPECT(rh->reset_resume);
		KEXPECT(f.reg(EHCI_USBINTR) == 0);	/* the halt's */
		KEXPECT(f.reg(EHCI_USBCMD) == saved);
		KEXPECT(f.reg(EHCI_CONFIGFLAG) == 1);
		KEXPECT(f.hcd->state == HC_STATE_SUSPENDED);
		spin_guard_irq g(&e->lock);
		KEXPECT(!time_after(e->next_state_change, jiffies));
	}
	// The start's reset never ends on plain memory: it frees the memory.
	KEXPECT(f.hcd->driver->start(f.hcd) == -ETIMEDOUT);
	f.hcd->self.root_hub = nullptr;
	kfree(rh);
}

// The running controller's root hub is looked at when a port changes (its
// interrupt) or at a time a port's signalling ends, not every 250 ms.
KTEST_THREADED(usb_ehci_idle_root_hub_not_polled)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	for (int i = 0; i < 6; i++) {
		KEXPECT(!timer_pending(&real->rh_timer));
		msleep(110);
	}
}

// The interrupt takes only the bits it enables: with none of them set it
// is not this controller's and nothing is acknowledged; a doorbell's
// answer with no unlink under way, or with the doorbell still rung, is
// acknowledged and named.
KTEST(usb_ehci_irq_status_bits)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	const struct {
		u32 status, command;
		int rc;
		u32 status_after, command_after;
		const char *line;
	} cases[] = {
		{0, CMD_RUN, IRQ_NONE, 0, CMD_RUN, nullptr},
		{STS_FLR, CMD_RUN, IRQ_NONE, STS_FLR, CMD_RUN, nullptr},
		{STS_FLR | STS_HALT, CMD_RUN, IRQ_NONE, STS_FLR | STS_HALT, CMD_RUN, nullptr},
		{STS_IAA | STS_FLR, CMD_RUN, IRQ_HANDLED, STS_IAA, CMD_RUN, "IAA with nothing to reclaim?\n"},
		{STS_IAA, CMD_RUN | CMD_IAAD, IRQ_HANDLED, STS_IAA, CMD_RUN, "IAA with IAAD still set?\n"},
	};
	for (const auto &c : cases) {
		fake_ehci f;
		KEXPECT(f.init(real));
		if (!f.op)
			return;
		f.set(EHCI_USBSTS, c.status);
		f.set(EHCI_USBCMD, c.command);
		unsigned from = log_end;
		KEXPECT(f.hcd->driver->irq(f.hcd) == c.rc);
		// Plain memory keeps what was written: the acknowledgement.
		KEXPECT(f.reg(EHCI_USBSTS) == c.status_after);
		KEXPECT(f.reg(EHCI_USBCMD) == c.command_after);
		if (c.line)
			KEXPECT(logged_since(from, c.line));
		else
			KEXPECT(!logged_since(from, "IAA with"));
	}
}

// A quiesce whose schedules do not follow their enables halts the
// controller and names the wait that failed: the status it waited for and
// the handshake's own error (a controller reading all ones is gone).
KTEST(usb_ehci_quiesce_forces_halt)
{
	usb_hcd *real = find_hcd(0x0c0320);
	if (!real)
		KTEST_SKIP("no EHCI controller");
	const struct {
		u32 command, status;
		const char *tail;
	} cases[] = {
		// The async schedule never starts.
		{CMD_RUN | CMD_ASE, STS_HALT, " 0000c000 00008000 -> -110\n"},
		// It never stops.
		{CMD_RUN | CMD_ASE, STS_HALT | STS_ASS, " 0000c000 00000000 -> -110\n"},
		{CMD_RUN | CMD_PSE, 0xffffffff, " 0000c000 00004000 -> -19\n"},
	};
	for (const auto &c : cases) {
		fake_ehci f;
		KEXPECT(f.init(real));
		if (!f.op)
			return;
		f.ehci()->command = c.command;
		f.set(EHCI_USBCMD, c.command);
		f.set(EHCI_USBSTS, c.status);
		f.set(EHCI_PORTSC(0), PORT_CONNECT | PORT_PE | PORT_POWER);
		f.hcd->state = HC_STATE_RUNNING;
		unsigned from = log_end;
		KEXPECT(f.set_port(USB_PORT_FEAT_TEST, 1 << 8 | 1) == 0);
		KEXPECT(f.hcd->state == HC_STATE_HALT);
		KEXPECT(times_logged_since(from, "force halt; handhake ") == 1);
		KEXPECT(logged_since(from, c.tail));
	}
}

// Shutting a controller down quiesces it and disables its PCI function, so
// it masters the bus no more.
KTEST_THREADED(usb_hcd_pci_shutdown_disables)
{
	const unsigned int classes[] = {0x0c0310, 0x0c0320};
	int seen = 0;
	for (unsigned int cls : classes) {
		pci_dev *pdev = pci_get_class(cls, nullptr);
		if (!pdev || !pci_get_drvdata(pdev))
			continue;
		seen++;
		u16 cmd = 0;
		pci_read_config_word(pdev, PCI_COMMAND, &cmd);
		KEXPECT(cmd & PCI_COMMAND_MASTER);
		pdev->driver->shutdown(pdev);
		pci_read_config_word(pdev, PCI_COMMAND, &cmd);
		KEXPECT(!(cmd & PCI_COMMAND_MASTER));
		KEXPECT(!pci_is_enabled(pdev));
	}
	if (!seen)
		KTEST_SKIP("no USB controller");
	KEXPECT(seen == 2);
}

// The HID device on the first interface of udev once it has its input
// device, waiting up to 5 s; nullptr if it never does.
static hid_device *wait_hid_input(usb_device *udev)
{
	for (int i = 0; i < 500; i++) {
		hid_device *hid = nullptr;
		if (udev->actconfig && udev->actconfig->interface[0])
			hid = (hid_device *)usb_get_intfdata(udev->actconfig->interface[0]);
		if (hid && (hid->claimed & HID_CLAIMED_INPUT))
			return hid;
		msleep(10);
	}
	return nullptr;
}

// The keyboard on the OHCI controller's root port 1 with its HID device;
// null, the test failed already, when either never comes.
static hid_device *ohci_keyboard(ktest_state *__t, usb_hcd *hcd, usb_device **udevp)
{
	usb_device *udev = ktest_usb_wait_port(hcd, 1);
	KEXPECT(udev != nullptr);
	hid_device *hid = udev ? wait_hid_input(udev) : nullptr;
	KEXPECT(hid != nullptr);
	*udevp = udev;
	return hid;
}

// A port reset of a HID device keeps its interface bound: the same HID
// device (same name) and its input device live on, and input is polled
// again afterwards.
KTEST_THREADED(usbhid_port_reset_keeps_the_device)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *udev;
	hid_device *hid = ohci_keyboard(__t, hcd, &udev);
	if (!hid)
		return;
	usb_interface *intf = udev->actconfig->interface[0];
	char name[32];
	strlcpy(name, dev_name(&hid->dev), sizeof(name));
	KEXPECT(usb_lock_device_for_reset(udev, intf) == 0);
	KEXPECT(usb_reset_device(udev) == 0);
	usb_unlock_device(udev);
	KEXPECT(intf->dev.driver != nullptr);
	hid_device *after = (hid_device *)usb_get_intfdata(intf);
	KEXPECT(after == hid);
	if (after != hid)
		return;
	KEXPECT(strcmp(dev_name(&hid->dev), name) == 0);
	KEXPECT(hid->claimed & HID_CLAIMED_INPUT);
	usbhid_state *u = (usbhid_state *)hid->transport_data;
	KEXPECT(!test_bit(IO_RESET_WANTED, &u->io_flags));
	if (hid->open_count > 0)
		KEXPECT(test_bit(IO_IN_BUSY, &u->io_flags));
	// A system suspend and resume keep it bound the same way: transfers
	// stop while it sleeps and start again after.
	KEXPECT(usb_suspend(&udev->dev, pm_message_t{PM_EVENT_SUSPEND}) == 0);
	KEXPECT(test_bit(IO_IDLE, &u->io_flags));
	KEXPECT(!test_bit(IO_IN_BUSY, &u->io_flags));
	KEXPECT(!timer_pending(&u->retry_timer));	/* stopped, not failed */
	// The LED report asked for while asleep waits in its queue and goes
	// out after the resume.
	list_head *outs = &hid->report_sets[HID_OUTPUT_REPORT].report_list;
	KEXPECT(!list_empty(outs));
	if (!list_empty(outs)) {
		unsigned long flags;
		usbhid_submit_report(hid, list_first_entry(outs, hid_report, list), USB_DIR_OUT);
		spin_lock_irqsave(&u->lock, flags);
		bool queued = u->ctrl_head != u->ctrl_tail || u->out_head != u->out_tail;
		spin_unlock_irqrestore(&u->lock, flags);
		KEXPECT(queued);
		// Nothing went out to the sleeping device, and nobody waits for it.
		KEXPECT(atomic_read(&u->ctrl_urb->use_count) == 0);
		KEXPECT(!u->out_urb || atomic_read(&u->out_urb->use_count) == 0);
		KEXPECT(usbhid_wait_io(hid) == 0);
	}
	KEXPECT(usb_resume(&udev->dev, pm_message_t{PM_EVENT_RESUME}) == 0);
	bool drained = false;
	for (int i = 0; i < 100 && !drained; i++) {
		drained = u->ctrl_head == u->ctrl_tail && u->out_head == u->out_tail;
		if (!drained)
			msleep(10);
	}
	KEXPECT(drained);
	KEXPECT(intf->dev.driver != nullptr);
	KEXPECT(usb_get_intfdata(intf) == hid);
	KEXPECT(strcmp(dev_name(&hid->dev), name) == 0);
	KEXPECT(!test_bit(IO_IDLE, &u->io_flags));
	if (hid->open_count > 0)
		KEXPECT(test_bit(IO_IN_BUSY, &u->io_flags));
}

namespace {
// The events of one input device, and whether the usbhid lock was held as
// each reached the handlers.
struct lock_watch {
	input_dev *dev;
	spinlock_t *lock;
	int events, under_lock;
	bool released;
	input_handle handles[4];
	int nhandles;
} watch;

void watch_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	if (handle->dev != watch.dev || !watch.lock)
		return;
	watch.events++;
	if (type == EV_KEY && code == KEY_LEFTCTRL && !value)
		watch.released = true;
	if (spin_is_locked(watch.lock))
		watch.under_lock++;
}
int watch_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	if (watch.nhandles == ARRAY_SIZE(watch.handles))
		return -1;
	input_handle *h = &watch.handles[watch.nhandles];
	h->dev = dev;
	h->handler = handler;
	h->name = "kt-watch";
	if (input_register_handle(h))
		return -1;
	if (input_open_device(h)) {
		input_unregister_handle(h);
		return -1;
	}
	watch.nhandles++;
	return 0;
}
void watch_disconnect(input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
}
const input_device_id watch_ids[] = {{.flags = INPUT_DEVICE_ID_MATCH_BUS, .bustype = BUS_USB}, {}};
input_handler watch_handler = {.event = watch_event, .connect = watch_connect, .disconnect = watch_disconnect,
			       .name = "kt-watch", .id_table = watch_ids};
} // namespace

// A report asked for on the control pipe reaches the input handlers
// without the usbhid lock held: an LED event takes that lock under the
// input device's event lock, so holding it here would take the two the
// other way round.
KTEST_THREADED(usbhid_control_reports_leave_the_lock)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *udev;
	hid_device *hid = ohci_keyboard(__t, hcd, &udev);
	list_head *ins = hid ? &hid->report_sets[HID_INPUT_REPORT].report_list : nullptr;
	if (!hid || list_empty(ins))
		return;
	usbhid_state *u = (usbhid_state *)hid->transport_data;
	memset((void *)&watch, 0, sizeof(watch));
	watch.dev = list_first_entry(&hid->input_list, hid_input, list)->input;
	KEXPECT(input_register_handler(&watch_handler) == 0);
	// A held key that the device's report, all keys up, releases: the
	// release passes to the handlers.
	input_event(watch.dev, EV_KEY, KEY_LEFTCTRL, 1);
	input_sync(watch.dev);
	watch.lock = &u->lock;
	// A boot keyboard is spared the request; this one answers it.
	u32 quirks = hid->quirks;
	hid->quirks &= ~HID_QUIRK_NO_GET_REPORT;
	usbhid_submit_report(hid, list_first_entry(ins, hid_report, list), USB_DIR_IN);
	hid->quirks = quirks;
	for (int i = 0; i < 200 && !watch.released; i++)
		msleep(10);
	KEXPECT(watch.released);
	KEXPECT(watch.under_lock == 0);
	watch.lock = nullptr;
	input_unregister_handler(&watch_handler);
}

// A stand-in for a transfer that completes: the running flag goes and
// the waiters are woken, as a completion does.
static void finish_fake_transfer(unsigned long data)
{
	usbhid_state *u = (usbhid_state *)data;
	clear_bit(IO_OUT_BUSY, &u->io_flags);
	wake_up(&u->io_wait);
}

// Waiting for the queues ends when a completion wakes the waiter. A
// system suspend gives up on a transfer that never completes after ten
// seconds and leaves the device awake: the core will not resume it. The
// keyboard has no out endpoint, so nothing else touches IO_OUT_BUSY.
KTEST_THREADED(usbhid_wait_io_wakes_or_gives_up_after_ten_seconds)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *udev;
	hid_device *hid = ohci_keyboard(__t, hcd, &udev);
	if (!hid)
		return;
	usbhid_state *u = (usbhid_state *)hid->transport_data;
	KEXPECT(u->out_urb == nullptr);
	if (u->out_urb)
		return;
	KEXPECT(usbhid_wait_io(hid) == 0);

	static timer_list finish;
	init_timer(&finish);
	finish.function = finish_fake_transfer;
	finish.data = (unsigned long)u;
	set_bit(IO_OUT_BUSY, &u->io_flags);
	unsigned long start = jiffies;
	mod_timer(&finish, jiffies + msecs_to_jiffies(50));
	KEXPECT(usbhid_wait_io(hid) == 0);
	// Woken, not timed out: well inside the ten seconds, load or not.
	KEXPECT(time_before(jiffies, start + 5 * HZ));
	del_timer_sync(&finish);

	usb_interface *intf = udev->actconfig->interface[0];
	usb_driver *driver = to_usb_driver(intf->dev.driver);
	set_bit(IO_OUT_BUSY, &u->io_flags);
	start = jiffies;
	KEXPECT(driver->suspend(intf, pm_message_t{PM_EVENT_SUSPEND}) == -EIO);
	unsigned long waited = jiffies - start;
	// Ten seconds; the loose upper bound still tells them from the
	// twenty a jiffy-counting poll took, on a loaded host too.
	KEXPECT(waited >= 10 * HZ - 1);
	KEXPECT(waited <= 16 * HZ);
	clear_bit(IO_OUT_BUSY, &u->io_flags);
	KEXPECT(!test_bit(IO_IDLE, &u->io_flags));
	list_head *outs = &hid->report_sets[HID_OUTPUT_REPORT].report_list;
	KEXPECT(!list_empty(outs));
	if (list_empty(outs))
		return;
	usbhid_submit_report(hid, list_first_entry(outs, hid_report, list), USB_DIR_OUT);
	KEXPECT(usbhid_wait_io(hid) == 0);
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	bool drained = u->ctrl_head == u->ctrl_tail;
	spin_unlock_irqrestore(&u->lock, flags);
	KEXPECT(drained);
}

// An output report longer than the transfer buffer, as a device's
// descriptor may declare, is dropped with the warning instead of being
// copied past the buffer's end and sent.
KTEST_THREADED(usbhid_oversized_output_report_is_dropped)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *udev;
	hid_device *hid = ohci_keyboard(__t, hcd, &udev);
	list_head *outs = hid ? &hid->report_sets[HID_OUTPUT_REPORT].report_list : nullptr;
	if (!hid || list_empty(outs))
		return;
	usbhid_state *u = (usbhid_state *)hid->transport_data;
	KEXPECT(usbhid_wait_io(hid) == 0);
	hid_report *report = list_first_entry(outs, hid_report, list);
	unsigned size_bits = report->size_bits;
	report->size_bits = u->buffer_size * 8 + 8;
	unsigned from = log_end;
	unsigned long flags;
	spin_lock_irqsave(&u->lock, flags);
	u8 head = u->ctrl_head;
	spin_unlock_irqrestore(&u->lock, flags);
	usbhid_submit_report(hid, report, USB_DIR_OUT);
	spin_lock_irqsave(&u->lock, flags);
	bool queued = u->ctrl_head != head;
	spin_unlock_irqrestore(&u->lock, flags);
	KEXPECT(usbhid_wait_io(hid) == 0);
	report->size_bits = size_bits;
	KEXPECT(!queued);
	KEXPECT(logged_since(from, u->out_urb ? "output queueing failed" : "control queueing failed"));
}

// A program's claim on an interface lasts through a system sleep: the
// usbfs driver suspends and resumes like any other, so the interface is
// not unbound for the sleep and handed to a kernel driver after it.
KTEST_THREADED(usbfs_claim_survives_system_sleep)
{
	usb_hcd *hcd = find_hcd(0x0c0310);
	if (!hcd)
		KTEST_SKIP("no OHCI controller");
	usb_device *udev = ktest_usb_wait_port(hcd, 1);
	KEXPECT(udev != nullptr);
	auto *ps = (dev_state *)kzalloc(sizeof(dev_state), GFP_KERNEL);
	KEXPECT(ps != nullptr);
	if (!udev || !ps) {
		kfree(ps);
		return;
	}
	ps->dev = udev;
	spin_lock_init(&ps->lock);
	INIT_LIST_HEAD(&ps->list);
	INIT_LIST_HEAD(&ps->async_pending);
	INIT_LIST_HEAD(&ps->async_completed);
	init_waitqueue_head(&ps->wait);
	usb_lock_device(udev);
	usb_interface *intf = udev->actconfig->interface[0];
	if (intf->dev.driver)
		usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
	KEXPECT(usb_driver_claim_interface(&usbfs_driver, intf, ps) == 0);
	set_bit(0, &ps->ifclaimed);
	usb_unlock_device(udev);
	KEXPECT(usb_suspend(&udev->dev, pm_message_t{PM_EVENT_SUSPEND}) == 0);
	KEXPECT(usb_resume(&udev->dev, pm_message_t{PM_EVENT_RESUME}) == 0);
	usb_lock_device(udev);
	KEXPECT(intf->dev.driver == &usbfs_driver.driver);
	KEXPECT(usb_get_intfdata(intf) == ps);
	KEXPECT(test_bit(0, &ps->ifclaimed));
	KEXPECT(!intf->needs_binding);
	// Handed back to its kernel driver.
	if (intf->dev.driver)
		usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
	KEXPECT(device_attach(&intf->dev) == 1);
	usb_unlock_device(udev);
	kfree(ps);
}

// OHCI root hubs with nothing on them stop their controllers by themselves
// after a second and leave the polling to the port-change interrupt; a
// device plugged in later (by the harness) starts its controller again and
// is enumerated, and once the port has settled the polling stops again. A
// root hub that may not wake the system never stops its controller.
KTEST_CASE_(usb_ohci_autostop, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	pci_dev *p1 = pci_get_class(0x0c0310, nullptr);
	pci_dev *p2 = p1 ? pci_get_class(0x0c0310, p1) : nullptr;
	if (!p1 || !p2)
		KTEST_SKIP("two OHCI controllers needed");
	usb_hcd *both[2] = {(usb_hcd *)pci_get_drvdata(p1), (usb_hcd *)pci_get_drvdata(p2)};
	auto hcfs = [](usb_hcd *h) { return readl((u8 *)h->regs + OHCI_CONTROL) & OHCI_CTRL_HCFS; };
	for (usb_hcd *h : both) {
		for (int i = 0; i < 100 && hcfs(h) != OHCI_USB_SUSPEND; i++)
			msleep(50);
		KEXPECT(hcfs(h) == OHCI_USB_SUSPEND);
		KEXPECT(!h->poll_rh);
		KEXPECT(readl((u8 *)h->regs + OHCI_INTRENABLE) & OHCI_INTR_RHSC);
	}
	printk(KERN_INFO "usb-autostop: plug now\n");
	// The harness plugs the tablet into one of them.
	usb_hcd *hcd = nullptr, *other = nullptr;
	usb_device *tablet = nullptr;
	for (int i = 0; i < 200 && !tablet; i++) {
		for (int k = 0; k < 2 && !tablet; k++) {
			usb_device *rh = both[k]->self.root_hub;
			if (rh && rh->children[0] && rh->children[0]->actconfig) {
				tablet = rh->children[0];
				hcd = both[k];
				other = both[1 - k];
			}
		}
		if (!tablet)
			msleep(50);
	}
	KEXPECT(tablet != nullptr);
	if (!tablet)
		return;
	KEXPECT(hcfs(hcd) == OHCI_USB_OPER);
	KEXPECT(device_answers(tablet));
	bool quiet = false;
	for (int i = 0; i < 100 && !quiet; i++) {
		msleep(50);
		quiet = !hcd->poll_rh;
	}
	KEXPECT(quiet);
	KEXPECT(hcfs(hcd) == OHCI_USB_OPER);	/* a device keeps it running */
	KEXPECT(hcfs(other) == OHCI_USB_SUSPEND);
	// The empty one, once its root hub may not wake the system, keeps
	// running after a resume, and its polling stops all the same.
	other->self.root_hub->dev.power.should_wakeup = 0;
	KEXPECT(other->driver->bus_suspend(other) == 0);
	KEXPECT(other->driver->bus_resume(other) == 0);
	msleep(2500);
	KEXPECT(hcfs(other) == OHCI_USB_OPER);
	KEXPECT(!other->poll_rh);
	other->self.root_hub->dev.power.should_wakeup = 1;
}

// A controller takes URBs onto its endpoints only while it runs or is
// resuming; halted, quiescing and suspended ones refuse them.
KTEST(usb_hcd_link_follows_controller_state)
{
	auto *hcd = (usb_hcd *)kzalloc(sizeof(usb_hcd), GFP_KERNEL);
	auto *udev = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *ep = (usb_host_endpoint *)kzalloc(sizeof(usb_host_endpoint), GFP_KERNEL);
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	KEXPECT(hcd && udev && ep && u);
	if (hcd && udev && ep && u) {
		udev->can_submit = 1;
		INIT_LIST_HEAD(&ep->urb_list);
		ep->enabled = 1;
		u->dev = udev;
		u->ep = ep;
		const struct {
			int state, rc;
		} cases[] = {
			{HC_STATE_HALT, -ESHUTDOWN},	  {HC_STATE_RUNNING, 0},	 {HC_STATE_QUIESCING, -ESHUTDOWN},
			{HC_STATE_RESUMING, 0},		  {HC_STATE_SUSPENDED, -ESHUTDOWN},
		};
		for (const auto &c : cases) {
			hcd->state = c.state;
			int rc = usb_hcd_link_urb_to_ep(hcd, u);
			if (rc != c.rc)
				printk(KERN_INFO "usb-link: state %d gave %d\n", c.state, rc);
			KEXPECT(rc == c.rc);
			KEXPECT(list_empty(&ep->urb_list) == (rc != 0));
			if (rc == 0)
				usb_hcd_unlink_urb_from_ep(hcd, u);
		}
	}
	usb_free_urb(u);
	kfree(ep);
	kfree(udev);
	kfree(hcd);
}

namespace {
// A controller that gives an unlinked URB back late, from a thread of its
// own, the way a real one does after its doorbell: off the endpoint's
// queue first, the completion a while after.
struct late_giveback {
	usb_hcd *hcd;
	urb *u;
	completion dequeued;
	bool completed;
	int status;
};
late_giveback *g_late;

int late_dequeue(usb_hcd *hcd, urb *u, int status)
{
	int rc = usb_hcd_check_unlink_urb(hcd, u, status);
	if (rc == 0)
		complete(&g_late->dequeued);
	return rc;
}

int give_back_late(void *arg)
{
	auto *l = (late_giveback *)arg;
	wait_for_completion(&l->dequeued);
	msleep(30);
	usb_hcd_unlink_urb_from_ep(l->hcd, l->u);
	msleep(100);
	usb_hcd_giveback_urb(l->hcd, l->u, 0);
	return 0;
}

void late_complete(urb *u)
{
	g_late->status = u->status;
	g_late->completed = true;
}
}  // namespace

// Flushing an endpoint cancels its URBs and returns only once their
// completions have run, not merely once the queue is empty: the caller
// goes on to free what those completions use.
KTEST_THREADED(usb_hcd_flush_waits_for_the_completions)
{
	static const hc_driver drv = {.description = "ktest-hcd", .urb_dequeue = late_dequeue};
	auto *hcd = (usb_hcd *)kzalloc(sizeof(usb_hcd), GFP_KERNEL);
	auto *udev = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *parent = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *ep = (usb_host_endpoint *)kzalloc(sizeof(usb_host_endpoint), GFP_KERNEL);
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	KEXPECT(hcd && udev && parent && ep && u);
	if (!(hcd && udev && parent && ep && u))
		goto out;
	{
		hcd->driver = &drv;
		hcd->self.controller = &parent->dev;
		hcd->state = HC_STATE_RUNNING;
		set_bit(HCD_FLAG_SAW_IRQ, &hcd->flags);
		// Enough of a device for the unlink's reference on it.
		kref_init(&udev->dev.kobj.kref);
		udev->dev.kobj.state_initialized = 1;
		udev->bus = &hcd->self;
		udev->parent = parent;	/* not the root hub */
		udev->can_submit = 1;
		udev->devnum = 3;
		ep->desc = {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0};
		INIT_LIST_HEAD(&ep->urb_list);
		ep->enabled = 1;
		usb_fill_bulk_urb(u, udev, usb_sndbulkpipe(udev, 2), nullptr, 0, late_complete, nullptr);
		u->ep = ep;
		// In flight as usb_hcd_submit_urb leaves it.
		late_giveback l = {hcd, u, {}, false, 0};
		init_completion(&l.dequeued);
		g_late = &l;
		usb_get_urb(u);
		atomic_inc(&u->use_count);
		KEXPECT(usb_hcd_link_urb_to_ep(hcd, u) == 0);
		task_struct *t = kthread_run(give_back_late, &l, "ktest-giveback");
		KEXPECT(!IS_ERR_OR_NULL(t));
		if (IS_ERR_OR_NULL(t)) {
			usb_hcd_unlink_urb_from_ep(hcd, u);
			atomic_dec(&u->use_count);
			usb_free_urb(u);
			goto out;
		}
		unsigned int from = log_end;
		usb_hcd_flush_endpoint(udev, ep);
		KEXPECT(l.completed);
		KEXPECT(l.status == -ESHUTDOWN);
		KEXPECT(atomic_read(&u->use_count) == 0);
		KEXPECT(atomic_read(&u->reject) == 0);
		KEXPECT(list_empty(&ep->urb_list));
		char want[64];
		snprintf(want, sizeof(want), "shutdown urb %p ep2out-bulk\n", (void *)u);
		KEXPECT(logged_since(from, want));
		// Whatever the outcome, the thread is done with the URB before it goes.
		for (int i = 0; i < 100 && atomic_read(&u->use_count); i++)
			msleep(10);
		msleep(10);
		g_late = nullptr;
	}
out:
	usb_free_urb(u);
	kfree(ep);
	kfree(parent);
	kfree(udev);
	kfree(hcd);
}

namespace {
int g_rh_status;
void rh_status_complete(urb *u) { g_rh_status = u->status; }
}  // namespace

// The root hub's status URB: one at a time, long enough for a bit per
// port; a cancelled one completes with the kill's status and leaves no
// poll of the controller behind it.
KTEST_THREADED(usb_hcd_root_hub_status_urb)
{
	static const hc_driver drv = {.description = "ktest-hcd"};
	auto *hcd = (usb_hcd *)kzalloc(sizeof(usb_hcd), GFP_KERNEL);
	auto *rh = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *ep = (usb_host_endpoint *)kzalloc(sizeof(usb_host_endpoint), GFP_KERNEL);
	auto *buf = (u8 *)kzalloc(4, GFP_KERNEL);
	urb *u[2] = {usb_alloc_urb(0, GFP_KERNEL), usb_alloc_urb(0, GFP_KERNEL)};
	KEXPECT(hcd && rh && ep && buf && u[0] && u[1]);
	if (hcd && rh && ep && buf && u[0] && u[1]) {
		hcd->driver = &drv;
		hcd->self.controller = &rh->dev;
		hcd->state = HC_STATE_RUNNING;
		hcd->rh_registered = 1;
		setup_timer(&hcd->rh_timer, [](unsigned long) {}, 0);
		kref_init(&rh->dev.kobj.kref);
		rh->dev.kobj.state_initialized = 1;
		rh->bus = &hcd->self;	/* no parent: the root hub */
		rh->can_submit = 1;
		rh->devnum = 1;
		rh->maxchild = 8;	/* two bytes of status */
		ep->desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 2, 0xff};
		INIT_LIST_HEAD(&ep->urb_list);
		ep->enabled = 1;
		for (urb *x : u) {
			usb_fill_int_urb(x, rh, usb_rcvintpipe(rh, 1), buf, 2, rh_status_complete, nullptr, 255);
			x->ep = ep;
		}
		unsigned int from = log_end;
		u[1]->transfer_buffer_length = 1;
		KEXPECT(usb_hcd_submit_urb(u[1], GFP_KERNEL) == -EINVAL);
		KEXPECT(usb_hcd_submit_urb(u[0], GFP_KERNEL) == 0);
		KEXPECT(hcd->status_urb == u[0]);
		KEXPECT(timer_pending(&hcd->rh_timer));
		u[1]->transfer_buffer_length = 2;
		KEXPECT(usb_hcd_submit_urb(u[1], GFP_KERNEL) == -EINVAL);
		KEXPECT(times_logged_since(from, "not queuing rh status urb\n") == 2);
		KEXPECT(atomic_read(&u[1]->use_count) == 0 && atomic_read(&u[1]->kref.refcount) == 1);
		g_rh_status = 0;
		usb_kill_urb(u[0]);
		KEXPECT(g_rh_status == -ENOENT);
		KEXPECT(hcd->status_urb == nullptr);
		KEXPECT(!timer_pending(&hcd->rh_timer));
		KEXPECT(list_empty(&ep->urb_list));
		KEXPECT(atomic_read(&u[0]->use_count) == 0 && atomic_read(&u[0]->kref.refcount) == 1);
		del_timer_sync(&hcd->rh_timer);
	}
	usb_free_urb(u[1]);
	usb_free_urb(u[0]);
	kfree(buf);
	kfree(ep);
	kfree(rh);
	kfree(hcd);
}

// A device may wake the system exactly while its active configuration
// says it supports remote wake-up: QEMU's tablet does, its disk does not,
// and the tablet unconfigured does not either.
KTEST_CASE_(usb_wakeup_follows_configuration, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	usb_hcd *hcd = find_hcd(0x0c0320);
	if (!hcd)
		KTEST_SKIP("no EHCI controller");
	usb_device *tablet = ktest_usb_wait_port(hcd, 1), *disk = ktest_usb_wait_port(hcd, 2);
	KEXPECT(tablet != nullptr);
	KEXPECT(disk != nullptr);
	if (!tablet || !disk)
		return;
	KEXPECT(tablet->actconfig->desc.bmAttributes & USB_CONFIG_ATT_WAKEUP);
	KEXPECT(tablet->dev.power.can_wakeup && tablet->dev.power.should_wakeup);
	KEXPECT(!(disk->actconfig->desc.bmAttributes & USB_CONFIG_ATT_WAKEUP));
	KEXPECT(!disk->dev.power.can_wakeup && !disk->dev.power.should_wakeup);
	usb_lock_device(tablet);
	KEXPECT(usb_set_configuration(tablet, -1) == 0);
	KEXPECT(usb_state_hint(tablet) == USB_STATE_ADDRESS);
	KEXPECT(!tablet->dev.power.can_wakeup && !tablet->dev.power.should_wakeup);
	KEXPECT(usb_set_configuration(tablet, 1) == 0);
	KEXPECT(tablet->dev.power.can_wakeup && tablet->dev.power.should_wakeup);
	usb_unlock_device(tablet);
	KEXPECT(device_answers(tablet));
}

// The EHCI registers file: after the port HCSPARAMS names as the debug
// port comes the control register of a debug port the firmware uses. The
// real controller's file is read with a debug port of plain memory lent
// for the read (its enable bit clear, so the ports behave as before).
KTEST(usb_ehci_registers_file_shows_debug_control)
{
	usb_hcd *hcd = find_hcd(0x0c0320);
	if (!hcd)
		KTEST_SKIP("no EHCI controller");
	ehci_hcd *e = hcd_to_ehci(hcd);
	KEXPECT(e->debug_dir && e->debug_dir->d_inode && HCS_N_PORTS(e->hcs_params) >= 2);
	if (!e->debug_dir || !e->debug_dir->d_inode || HCS_N_PORTS(e->hcs_params) < 2)
		return;
	inode *dir = e->debug_dir->d_inode;
	mutex_lock(&dir->i_mutex);
	dentry *d = lookup_one_len("registers", e->debug_dir, 9);
	mutex_unlock(&dir->i_mutex);
	KEXPECT(!IS_ERR(d) && d->d_inode);
	if (IS_ERR(d))
		return;
	auto *ctrl = (u32 *)kzalloc(sizeof(u32), GFP_KERNEL);
	auto *text = (char *)kzalloc(4096, GFP_KERNEL);
	inode *ino = d->d_inode;
	if (ctrl && text && ino) {
		writel(0x00000a5a, ctrl);
		unsigned long flags;
		spin_lock_irqsave(&e->lock, flags);
		u8 *saved_port = e->debug_port;
		u32 saved_params = e->hcs_params;
		e->debug_port = (u8 *)ctrl;
		e->hcs_params = (saved_params & ~(0xfu << 20)) | (1u << 20);
		spin_unlock_irqrestore(&e->lock, flags);
		file f{};
		ssize_t n = -1;
		if (ino->i_fop->open(ino, &f) == 0) {
			kernel_uaccess_scope ds;
			loff_t pos = 0;
			n = ino->i_fop->read(&f, text, 4095, &pos);
			ino->i_fop->release(ino, &f);
		}
		spin_lock_irqsave(&e->lock, flags);
		e->debug_port = saved_port;
		e->hcs_params = saved_params;
		spin_unlock_irqrestore(&e->lock, flags);
		KEXPECT(n > 0);
		const char *p1 = strstr(text, "\nport 1 status ");
		const char *p2 = strstr(text, "\nport 2 status ");
		const char *dc = strstr(text, "\n    debug control 00000a5a\n");
		KEXPECT(p1 && p2 && dc && p1 < dc && dc < p2);
		if (!dc)
			printk(KERN_INFO "ktest: registers file:\n%s", text);
	}
	KEXPECT(ctrl && text && ino);
	kfree(text);
	kfree(ctrl);
	dput(d);
}

namespace {
struct addfail_state {
	int hub_controls;
	int status_polls;
	int stops;
	bool registered_at_stop;
	bool timer_at_return;
};
addfail_state g_addfail;

ssize_t clash_show(device *, device_attribute *, char *buf) { return snprintf(buf, PAGE_SIZE, "0\n"); }
device_attribute clash_attr = __ATTR(authorized_default, 0444, clash_show, nullptr);

int addfail_start(usb_hcd *hcd)
{
	hcd->state = HC_STATE_RUNNING;
	hcd->uses_new_polling = 1;
	hcd->poll_rh = 1;
	return 0;
}

// The hub driver's probe asks for the hub descriptor: a file of the
// attribute's name put there now makes usb_add_hcd's own file fail.
int addfail_hub_control(usb_hcd *hcd, u16, u16, u16, char *, u16)
{
	if (g_addfail.hub_controls++ == 0)
		(void)device_create_file(&hcd->self.root_hub->dev, &clash_attr);
	return -EPIPE;
}

int addfail_status(usb_hcd *, char *buf)
{
	g_addfail.status_polls++;
	buf[0] = 0;
	return 0;
}

// An interrupt on another processor may poll the root hub until the
// controller is stopped.
void addfail_stop(usb_hcd *hcd)
{
	g_addfail.stops++;
	g_addfail.registered_at_stop = hcd->rh_registered;
	usb_hcd_poll_rh_status(hcd);
}

int addfail_frame(usb_hcd *) { return 0; }
}  // namespace

// A controller whose root hub was registered but whose sysfs file then
// failed is undone with nothing left that polls it: the root hub is no
// longer usable, and the poll timer is not left armed on an object the
// caller is about to free.
KTEST_THREADED(usb_add_hcd_failure_leaves_no_poll)
{
	static const hc_driver drv = {
		.description = "ktest-addfail",
		.product_desc = "ktest controller",
		.flags = HCD_USB2,
		.start = addfail_start,
		.stop = addfail_stop,
		.get_frame_number = addfail_frame,
		.hub_status_data = addfail_status,
		.hub_control = addfail_hub_control,
	};
	platform_device *pdev = platform_device_register_simple("ktest-addfail", -1, nullptr, 0);
	KEXPECT(!IS_ERR_OR_NULL(pdev));
	if (IS_ERR_OR_NULL(pdev))
		return;
	usb_hcd *hcd = usb_create_hcd(&drv, &pdev->dev, dev_name(&pdev->dev));
	KEXPECT(hcd != nullptr);
	if (hcd) {
		g_addfail = {};
		unsigned int from = log_end;
		int rc = usb_add_hcd(hcd, 0, 0);
		g_addfail.timer_at_return = timer_pending(&hcd->rh_timer);
		KEXPECT(rc == -EEXIST);
		KEXPECT(logged_since(from, "Cannot register USB bus sysfs attributes: -17\n"));
		KEXPECT(g_addfail.hub_controls > 0);
		KEXPECT(g_addfail.stops == 1);
		KEXPECT(!g_addfail.registered_at_stop);
		KEXPECT(g_addfail.status_polls == 0);
		KEXPECT(!g_addfail.timer_at_return);
		KEXPECT(!hcd->rh_registered);
		KEXPECT(hcd->self.root_hub == nullptr);
		if (rc == 0)
			usb_remove_hcd(hcd);
		del_timer_sync(&hcd->rh_timer);
		usb_put_hcd(hcd);
	}
	platform_device_unregister(pdev);
}

namespace {
int g_maps, g_unmaps;

// Maps the 8-byte setup packet and refuses anything longer, as a bounce
// pool that has run out would.
dma_addr_t setup_only_map(device *, page *, unsigned long, size_t size, dma_data_direction, dma_attrs *)
{
	if (size != sizeof(usb_ctrlrequest))
		return 0;
	g_maps++;
	return 0x1000;
}

void counting_unmap(device *, dma_addr_t, size_t, dma_data_direction, dma_attrs *) { g_unmaps++; }
}  // namespace

// A control URB whose data buffer cannot be mapped fails with nothing
// still mapped: its setup packet's mapping is given back too.
KTEST_THREADED(usb_hcd_submit_map_failure_unmaps_setup)
{
	static const dma_map_ops ops = {.map_page = setup_only_map, .unmap_page = counting_unmap};
	static const hc_driver drv = {.description = "ktest-hcd"};
	static u64 mask = ~0ull;
	auto *hcd = (usb_hcd *)kzalloc(sizeof(usb_hcd), GFP_KERNEL);
	auto *udev = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *parent = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	auto *ctrl = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	auto *buf = (u8 *)kzalloc(4, GFP_KERNEL);
	auto *setup = (usb_ctrlrequest *)kzalloc(sizeof(usb_ctrlrequest), GFP_KERNEL);
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	KEXPECT(hcd && udev && parent && ctrl && buf && setup && u);
	if (hcd && udev && parent && ctrl && buf && setup && u) {
		ctrl->dma_mask = &mask;
		ctrl->archdata.dma_ops = &ops;
		hcd->driver = &drv;
		hcd->self.controller = ctrl;
		hcd->self.uses_dma = 1;
		hcd->state = HC_STATE_RUNNING;
		udev->bus = &hcd->self;
		udev->parent = parent;
		udev->can_submit = 1;
		udev->devnum = 3;
		udev->ep0.desc = {7, USB_DT_ENDPOINT, 0, USB_ENDPOINT_XFER_CONTROL, 64, 0};
		INIT_LIST_HEAD(&udev->ep0.urb_list);
		udev->ep0.enabled = 1;
		*setup = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 4};
		usb_fill_control_urb(u, udev, usb_rcvctrlpipe(udev, 0), (unsigned char *)setup, buf, 4, nullptr,
				     nullptr);
		u->ep = &udev->ep0;
		u->transfer_flags |= URB_DIR_IN;
		g_maps = g_unmaps = 0;
		KEXPECT(usb_hcd_submit_urb(u, GFP_KERNEL) == -EAGAIN);
		KEXPECT(g_maps == 1);
		KEXPECT(g_unmaps == g_maps);
		KEXPECT(atomic_read(&u->use_count) == 0 && atomic_read(&u->kref.refcount) == 1);
		KEXPECT(atomic_read(&udev->urbnum) == 0);
	}
	usb_free_urb(u);
	kfree(setup);
	kfree(buf);
	kfree(ctrl);
	kfree(parent);
	kfree(udev);
	kfree(hcd);
}

namespace {
// A controller naming no USB generation: usb_add_hcd registers its bus,
// then refuses it and deregisters the bus again.
const hc_driver no_generation_drv = {.description = "ktest-nogen"};

struct busnum_reuse {
	notifier_block nb;
	usb_bus *watched;
	int new_busnum;
	int new_rc;
};
busnum_reuse *g_reuse;

// While the watched bus's removal is announced, another controller
// comes along and registers its bus.
int busnum_reuse_notify(notifier_block *, unsigned long action, void *data)
{
	busnum_reuse *r = g_reuse;
	if (action != USB_BUS_REMOVE || !r || data != r->watched)
		return NOTIFY_DONE;
	r->watched = nullptr;
	platform_device *pdev = platform_device_register_simple("ktest-nogen", 2, nullptr, 0);
	if (IS_ERR_OR_NULL(pdev))
		return NOTIFY_DONE;
	if (usb_hcd *hcd = usb_create_hcd(&no_generation_drv, &pdev->dev, dev_name(&pdev->dev))) {
		r->new_rc = usb_add_hcd(hcd, 0, 0);
		r->new_busnum = hcd->self.busnum;
		usb_put_hcd(hcd);
	}
	platform_device_unregister(pdev);
	return NOTIFY_DONE;
}
}  // namespace

// A bus number is not handed out again while the removal of the bus that
// held it is still being announced: the subscribers (usbfs, the monitor)
// still hold names made from it.
KTEST_THREADED(usb_bus_number_free_after_removal_announced)
{
	platform_device *pdev = platform_device_register_simple("ktest-nogen", 1, nullptr, 0);
	KEXPECT(!IS_ERR_OR_NULL(pdev));
	if (IS_ERR_OR_NULL(pdev))
		return;
	usb_hcd *hcd = usb_create_hcd(&no_generation_drv, &pdev->dev, dev_name(&pdev->dev));
	KEXPECT(hcd != nullptr);
	if (hcd) {
		busnum_reuse r = {};
		r.nb.notifier_call = busnum_reuse_notify;
		r.watched = &hcd->self;
		r.new_busnum = -1;
		g_reuse = &r;
		usb_register_notify(&r.nb);
		KEXPECT(usb_add_hcd(hcd, 0, 0) == -EINVAL);
		usb_unregister_notify(&r.nb);
		g_reuse = nullptr;
		KEXPECT(r.watched == nullptr);
		KEXPECT(r.new_rc == -EINVAL);
		KEXPECT(hcd->self.busnum > 0 && r.new_busnum > 0);
		KEXPECT(r.new_busnum != hcd->self.busnum);
		usb_put_hcd(hcd);
	}
	platform_device_unregister(pdev);
}
