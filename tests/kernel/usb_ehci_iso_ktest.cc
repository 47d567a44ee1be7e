// Isochronous URBs on QEMU's EHCI: a high-speed isochronous IN endpoint
// added to the tablet (which NAKs it, so every packet moves 0 bytes) is
// scheduled into the frame list, continued by a second URB, refused when
// the request cannot fit or changes its interval, and completed by the
// periodic scan, which leaves the bus's bookkeeping and the periodic
// schedule as they were.
#include "drivers/usb/host/ehci.h"
#include "asm/io.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"
#include "tests/kernel/ktest_usb.h"

namespace {
void iso_done(urb *u) { complete((completion *)u->context); }

urb *iso_urb(usb_device *udev, unsigned int epnum, int packets, int interval, void *buf, completion *done)
{
	urb *u = usb_alloc_urb(packets, GFP_KERNEL);
	if (!u)
		return nullptr;
	u->dev = udev;
	u->pipe = (PIPE_ISOCHRONOUS << 30) | __create_pipe(udev, epnum) | USB_DIR_IN;
	u->transfer_buffer = buf;
	u->transfer_buffer_length = (u32)(packets * 64);
	u->number_of_packets = packets;
	u->interval = interval;
	u->complete = iso_done;
	u->context = done;
	for (int i = 0; i < packets; i++) {
		u->iso_frame_desc[i].offset = (unsigned int)(64 * i);
		u->iso_frame_desc[i].length = 64;
	}
	return u;
}

// Every packet ran (0 bytes, the tablet NAKs) or saw its slot pass; the
// error count counts only transaction errors.
bool packets_sane(const urb *u)
{
	int errors = 0;
	for (int i = 0; i < u->number_of_packets; i++) {
		int st = u->iso_frame_desc[i].status;
		if (st != 0 && st != -EXDEV)
			errors++;
		if (u->iso_frame_desc[i].actual_length)
			return false;
	}
	return errors == u->error_count;
}
}  // namespace

KTEST_THREADED(usb_ehci_iso_schedule)
{
	pci_dev *pdev = pci_get_class(0x0c0320, nullptr);
	auto *hcd = pdev ? (usb_hcd *)pci_get_drvdata(pdev) : nullptr;
	if (!hcd)
		KTEST_SKIP("no EHCI controller");
	usb_device *udev = ktest_usb_wait_port(hcd, 1);
	KEXPECT(udev != nullptr);
	if (!udev)
		return;
	msleep(500);
	u8 *caps = (u8 *)hcd->regs;
	u8 *op = caps + (readl(caps) & 0xff);
	usb_bus *bus = &hcd->self;
	const unsigned int epnum = 5;
	KEXPECT(!udev->ep_in[epnum]);
	if (udev->ep_in[epnum])
		return;
	auto *ep = (usb_host_endpoint *)kzalloc(sizeof(usb_host_endpoint), GFP_KERNEL);
	auto *buf = kzalloc(64 * 64, GFP_KERNEL);
	KEXPECT(ep && buf);
	if (!ep || !buf) {
		kfree(ep);
		kfree(buf);
		return;
	}
	ep->desc.bLength = 7;
	ep->desc.bDescriptorType = USB_DT_ENDPOINT;
	ep->desc.bEndpointAddress = USB_DIR_IN | epnum;
	ep->desc.bmAttributes = USB_ENDPOINT_XFER_ISOC;
	ep->desc.wMaxPacketSize = 64;
	ep->desc.bInterval = 1;		/* every micro-frame */
	INIT_LIST_HEAD(&ep->urb_list);
	ep->enabled = 1;
	udev->ep_in[epnum] = ep;
	int bw_before = bus->bandwidth_allocated;
	KEXPECT(bus->bandwidth_isoc_reqs == 0);
	KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_PSE));

	completion done1, done2, done3;
	init_completion(&done1);
	init_completion(&done2);
	init_completion(&done3);
	urb *a = iso_urb(udev, epnum, 28, 1, buf, &done1);
	urb *b = iso_urb(udev, epnum, 16, 1, buf, &done2);
	urb *odd = iso_urb(udev, epnum, 8, 2, buf, &done3);
	urb *huge = iso_urb(udev, epnum, 1024 * 8 - 80 + 1, 1, buf, &done3);
	KEXPECT(a && b && odd && huge);
	if (a && b && odd && huge) {
		// A request longer than the ring is refused (after its thousand
		// descriptors are reserved: it goes first, while nothing runs).
		for (int i = 0; i < huge->number_of_packets; i++)
			huge->iso_frame_desc[i].offset = 0;
		huge->transfer_buffer_length = 64;
		KEXPECT(usb_submit_urb(huge, GFP_KERNEL) == -EFBIG);
		KEXPECT(bus->bandwidth_isoc_reqs == 0 && bus->bandwidth_allocated == bw_before);
		// The URBs take 3.5 ms: they must not complete before they are
		// counted, and their completion runs from the controller's
		// interrupt on this, the only, processor.
		unsigned long flags;
		local_irq_save(flags);
		KEXPECT(usb_submit_urb(a, GFP_ATOMIC) == 0);
		KEXPECT(usb_submit_urb(b, GFP_ATOMIC) == 0);
		KEXPECT(ep->hcpriv != nullptr);
		KEXPECT(bus->bandwidth_isoc_reqs == 2);
		// The stream's share is counted once, not per URB.
		int share = bus->bandwidth_allocated - bw_before;
		KEXPECT(share == (int)(ehci_hs_iso_usecs(64) * 8));
		KEXPECT(readl(op + EHCI_USBCMD) & CMD_PSE);
		// The second URB goes on where the first ends, in the same frame.
		KEXPECT((unsigned int)b->start_frame == ((unsigned int)a->start_frame + 28) % (1024 * 8));
		// A stream keeps its interval.
		KEXPECT(usb_submit_urb(odd, GFP_ATOMIC) == -EINVAL);
		KEXPECT(bus->bandwidth_isoc_reqs == 2);
		local_irq_restore(flags);
		KEXPECT(wait_for_completion_timeout(&done1, msecs_to_jiffies(3000)) != 0);
		KEXPECT(wait_for_completion_timeout(&done2, msecs_to_jiffies(3000)) != 0);
		KEXPECT(a->status == 0);
		KEXPECT(b->status == 0);
		KEXPECT(packets_sane(a));
		KEXPECT(packets_sane(b));
		// Ten frames ahead is time enough: the controller served every
		// packet, also those of the second URB still running when the
		// first one's interrupt came.
		int missed = 0;
		for (int i = 0; i < a->number_of_packets; i++)
			missed += a->iso_frame_desc[i].status == -EXDEV;
		for (int i = 0; i < b->number_of_packets; i++)
			missed += b->iso_frame_desc[i].status == -EXDEV;
		KEXPECT(missed == 0);
		msleep(5);
		KEXPECT(bus->bandwidth_isoc_reqs == 0);
		KEXPECT(bus->bandwidth_allocated == bw_before);
		KEXPECT(ep->hcpriv == nullptr);	/* the idle stream is gone */
		KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_PSE));
		// A fresh stream after the old one went: scheduled again.
		INIT_COMPLETION(done1);
		KEXPECT(usb_submit_urb(a, GFP_KERNEL) == 0);
		KEXPECT(wait_for_completion_timeout(&done1, msecs_to_jiffies(3000)) != 0);
		KEXPECT(a->status == 0);
		KEXPECT(packets_sane(a));
		msleep(5);
		KEXPECT(ep->hcpriv == nullptr);
		KEXPECT(bus->bandwidth_allocated == bw_before);
		// With the tablet's interrupt QH in the same frames: both complete,
		// and the schedule stays on for the QH after the iTDs are done.
		auto *report = (u8 *)kzalloc(8, GFP_KERNEL);
		urb *poll = usb_alloc_urb(0, GFP_KERNEL);
		completion polled;
		init_completion(&polled);
		KEXPECT(report && poll);
		if (report && poll) {
			usb_fill_int_urb(poll, udev, usb_rcvintpipe(udev, 1), report, 8, iso_done, &polled, 8);
			KEXPECT(usb_submit_urb(poll, GFP_KERNEL) == 0);
			INIT_COMPLETION(done1);
			KEXPECT(usb_submit_urb(a, GFP_KERNEL) == 0);
			KEXPECT(wait_for_completion_timeout(&done1, msecs_to_jiffies(3000)) != 0);
			KEXPECT(a->status == 0);
			KEXPECT(packets_sane(a));
			msleep(5);
			KEXPECT(readl(op + EHCI_USBCMD) & CMD_PSE);
			usb_kill_urb(poll);
			msleep(5);
			KEXPECT(!(readl(op + EHCI_USBCMD) & CMD_PSE));
			KEXPECT(bus->bandwidth_allocated == bw_before);
		}
		usb_free_urb(poll);
		kfree(report);
	}
	usb_free_urb(a);
	usb_free_urb(b);
	usb_free_urb(odd);
	usb_free_urb(huge);
	usb_hcd_disable_endpoint(udev, ep);
	udev->ep_in[epnum] = nullptr;
	kfree(ep);
	kfree(buf);
}
