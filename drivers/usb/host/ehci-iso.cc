// EHCI isochronous transfers: a stream per isochronous endpoint, its iTDs
// (high speed) or siTDs (full speed, split through a translator) from the
// pools, submission into the frame list and completion from the scan.
#include "drivers/usb/host/ehci.h"
#include "drivers/usb/host/ehci-priv.h"
#include "vorix/dmapool.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

#define iso_dbg(e, fmt, ...)                                                                              \
	printk(KERN_DEBUG "%s %s: " fmt, dev_driver_string((e)->hcd->self.controller),                 \
	       dev_name((e)->hcd->self.controller), ##__VA_ARGS__)

static ehci_iso_stream *iso_stream_alloc(gfp_t flags)
{
	auto *stream = (ehci_iso_stream *)kzalloc(sizeof(ehci_iso_stream), flags);
	if (!stream)
		return nullptr;
	INIT_LIST_HEAD(&stream->tds);
	INIT_LIST_HEAD(&stream->free_tds);
	stream->next_slot = -1;
	stream->refcount = 1;	/* the endpoint's */
	return stream;
}

static void iso_stream_setup(ehci_iso_stream *stream, urb *u, usb_host_endpoint *ep)
{
	usb_device *udev = u->dev;
	unsigned int hub_addr = 0, think_time = 0;
	if (udev->tt) {
		// The root hub's own translator has no address of its own on the bus.
		if (udev->tt->hub && udev->tt->hub->parent)
			hub_addr = (unsigned int)udev->tt->hub->devnum;
		think_time = udev->tt->think_time;
		stream->tt = udev->tt;
		stream->ttport = udev->ttport;
		stream->tt_multi = udev->tt->multi;
	}
	iso_stream_init(stream, udev->speed == USB_SPEED_HIGH, usb_pipein(u->pipe), (unsigned int)udev->devnum,
			usb_pipeendpoint(u->pipe), ep->desc.wMaxPacketSize, (unsigned int)u->interval,
			(unsigned int)udev->ttport, hub_addr, think_time);
	stream->udev = udev;
	stream->ep = ep;
}

// The URB endpoint's stream, with a reference for the caller.
static ehci_iso_stream *iso_stream_find(ehci_hcd *ehci, urb *u)
{
	unsigned int epnum = usb_pipeendpoint(u->pipe);
	bool in = usb_pipein(u->pipe);
	usb_host_endpoint *ep = in ? u->dev->ep_in[epnum] : u->dev->ep_out[epnum];
	if (!ep)
		return nullptr;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	auto *stream = (ehci_iso_stream *)ep->hcpriv;
	if (!stream) {
		stream = iso_stream_alloc(GFP_ATOMIC);
		if (stream) {
			iso_stream_setup(stream, u, ep);
			ep->hcpriv = stream;
		}
	} else if (stream->hw_info1) {
		iso_dbg(ehci, "dev %s ep%d%s, not iso??\n", dev_name(&u->dev->dev), epnum, in ? "in" : "out");
		stream = nullptr;
	}
	if (stream)
		stream->refcount++;
	spin_unlock_irqrestore(&ehci->lock, flags);
	return stream;
}

// Under lock. The endpoint's reference is the last: a stream whose other
// references are gone goes with its spare descriptors.
void iso_stream_put(ehci_hcd *ehci, ehci_iso_stream *stream)
{
	if (--stream->refcount != 1)
		return;
	while (!list_empty(&stream->free_tds)) {
		list_head *entry = stream->free_tds.next;
		list_del(entry);
		if (stream->high_speed) {
			ehci_itd *itd = list_entry(entry, ehci_itd, list);
			dma_pool_free(ehci->itd_pool, itd, itd->dma);
		} else {
			ehci_sitd *sitd = list_entry(entry, ehci_sitd, list);
			dma_pool_free(ehci->sitd_pool, sitd, sitd->dma);
		}
	}
	if (stream->ep)
		stream->ep->hcpriv = nullptr;
	kfree(stream);
}

static ehci_iso_sched *iso_sched_alloc(unsigned int packets, gfp_t mem_flags)
{
	auto *sched = (ehci_iso_sched *)kzalloc(sizeof(ehci_iso_sched) + packets * sizeof(ehci_iso_packet), mem_flags);
	if (sched)
		INIT_LIST_HEAD(&sched->tds);
	return sched;
}

// Under lock: descriptors the schedule still holds go back to the stream.
static void iso_sched_free(ehci_iso_stream *stream, ehci_iso_sched *sched)
{
	if (!sched)
		return;
	list_splice(&sched->tds, &stream->free_tds);
	kfree(sched);
}

static ehci_iso_sched *itd_urb_sched(ehci_iso_stream *stream, urb *u, gfp_t mem_flags)
{
	unsigned int packets = (unsigned int)u->number_of_packets;
	ehci_iso_sched *sched = iso_sched_alloc(packets, mem_flags);
	if (!sched)
		return nullptr;
	sched->span = packets * stream->interval;
	for (unsigned int i = 0; i < packets; i++) {
		bool ioc = i + 1 == packets && !(u->transfer_flags & URB_NO_INTERRUPT);
		itd_packet_init(&sched->packet[i], u->transfer_dma + u->iso_frame_desc[i].offset,
				u->iso_frame_desc[i].length, ioc);
	}
	return sched;
}

// The span is kept in micro-frames, as the window it is checked against.
static ehci_iso_sched *sitd_urb_sched(ehci_iso_stream *stream, urb *u, gfp_t mem_flags)
{
	unsigned int packets = (unsigned int)u->number_of_packets;
	ehci_iso_sched *sched = iso_sched_alloc(packets, mem_flags);
	if (!sched)
		return nullptr;
	sched->span = packets * stream->interval * 8;
	for (unsigned int i = 0; i < packets; i++) {
		bool ioc = i + 1 == packets && !(u->transfer_flags & URB_NO_INTERRUPT);
		sitd_packet_init(&sched->packet[i], u->transfer_dma + u->iso_frame_desc[i].offset,
				 u->iso_frame_desc[i].length, ioc, usb_pipeout(u->pipe));
	}
	return sched;
}

// Reserves count descriptors for the URB: the stream's spares first,
// then the pool (with the lock dropped around the allocation). Those
// reserved stay on the schedule when one cannot be had.
template <typename TD>
static int iso_reserve(ehci_hcd *ehci, dma_pool *pool, ehci_iso_stream *stream, ehci_iso_sched *sched,
		       unsigned int count, urb *u, gfp_t mem_flags)
{
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	for (unsigned int i = 0; i < count; i++) {
		TD *td;
		dma_addr_t dma;
		if (!list_empty(&stream->free_tds)) {
			td = list_entry(stream->free_tds.prev, TD, list);
			list_del(&td->list);
			dma = td->dma;
		} else {
			spin_unlock_irqrestore(&ehci->lock, flags);
			td = (TD *)dma_pool_alloc(pool, mem_flags, &dma);
			spin_lock_irqsave(&ehci->lock, flags);
			if (!td) {
				spin_unlock_irqrestore(&ehci->lock, flags);
				return -ENOMEM;	/* the caller frees the schedule */
			}
		}
		memset(td, 0, sizeof(TD));
		td->dma = dma;
		list_add_tail(&td->list, &sched->tds);
	}
	u->hcpriv = sched;
	u->error_count = 0;
	spin_unlock_irqrestore(&ehci->lock, flags);
	return 0;
}

// Under lock: where the URB's packets go, from the controller's clock.
static int iso_stream_schedule(ehci_hcd *ehci, urb *u, ehci_iso_stream *stream)
{
	auto *sched = (ehci_iso_sched *)u->hcpriv;
	unsigned int now = ehci_readl(ehci, EHCI_FRINDEX) % (ehci_periodic_size(ehci) * 8);
	int status = iso_stream_window(&ehci->periodic, stream, sched->span, now, u);
	if (status) {
		iso_sched_free(stream, sched);
		u->hcpriv = nullptr;
		return status;
	}
	u->start_frame = stream->high_speed ? stream->next_slot : stream->next_slot >> 3;
	return 0;
}

int iso_submit(ehci_hcd *ehci, urb *u, gfp_t mem_flags)
{
	ehci_iso_stream *stream = iso_stream_find(ehci, u);
	if (!stream) {
		iso_dbg(ehci, "can't get iso stream\n");
		return -ENOMEM;
	}
	unsigned long flags;
	int status;
	ehci_iso_sched *sched = nullptr;
	bool hs = stream->high_speed;
	unsigned int packets = (unsigned int)u->number_of_packets;
	if (u->interval != stream->interval) {
		iso_dbg(ehci, "can't change iso interval %d --> %d\n", stream->interval, u->interval);
		status = -EINVAL;
		goto fail;
	}
	sched = hs ? itd_urb_sched(stream, u, mem_flags) : sitd_urb_sched(stream, u, mem_flags);
	if (!sched) {
		iso_dbg(ehci, "can't init %s\n", hs ? "itds" : "sitds");
		status = -ENOMEM;
		goto fail;
	}
	status = hs ? iso_reserve<ehci_itd>(ehci, ehci->itd_pool, stream, sched, itd_count(stream, packets), u,
					    mem_flags)
		    : iso_reserve<ehci_sitd>(ehci, ehci->sitd_pool, stream, sched, packets, u, mem_flags);
	if (status)
		goto fail;
	spin_lock_irqsave(&ehci->lock, flags);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &ehci->hcd->flags)) {
		status = -ESHUTDOWN;
	} else {
		status = usb_hcd_link_urb_to_ep(ehci->hcd, u);
		if (!status) {
			status = iso_stream_schedule(ehci, u, stream);
			if (status)
				usb_hcd_unlink_urb_from_ep(ehci->hcd, u);
		}
	}
	if (status) {
		iso_sched_free(stream, (ehci_iso_sched *)u->hcpriv);
		u->hcpriv = nullptr;
		iso_stream_put(ehci, stream);
		spin_unlock_irqrestore(&ehci->lock, flags);
		return status;
	}
	{
		usb_bus *bus = hcd_to_bus(ehci->hcd);
		if (list_empty(&stream->tds))
			bus->bandwidth_allocated += (int)stream->bandwidth;
		if (!bus->bandwidth_isoc_reqs && ehci->amd_link_power_fix)
			ehci_quirk_amd_L1(ehci, true);
		bus->bandwidth_isoc_reqs++;
		if (hs)
			itd_link_urb(&ehci->periodic, stream, sched, packets, u);
		else
			sitd_link_urb(&ehci->periodic, stream, sched, packets, u);
		iso_sched_free(stream, sched);
		u->hcpriv = nullptr;
		timer_action(ehci, TIMER_IO_WATCHDOG);
		// The packets are queued now: a schedule that would not start
		// halted the controller, whose stop gives them back.
		if (enable_periodic(ehci))
			iso_dbg(ehci, "periodic schedule did not start\n");
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return 0;
fail:
	spin_lock_irqsave(&ehci->lock, flags);
	iso_sched_free(stream, sched);
	iso_stream_put(ehci, stream);
	spin_unlock_irqrestore(&ehci->lock, flags);
	return status;
}

// The URB's last packet is done: it goes back, and the stream's share of
// the schedule with it.
static void iso_urb_end(ehci_hcd *ehci, ehci_iso_stream *stream, urb *u, unsigned long *flags)
	__requires(ehci->lock)
{
	ehci_urb_done(ehci, u, 0, flags);
	(void)disable_periodic(ehci);
	usb_bus *bus = hcd_to_bus(ehci->hcd);
	if (!--bus->bandwidth_isoc_reqs && ehci->amd_link_power_fix)
		ehci_quirk_amd_L1(ehci, false);
	if (list_is_singular(&stream->tds))
		bus->bandwidth_allocated -= (int)stream->bandwidth;
	iso_stream_put(ehci, stream);	/* the URB's reference */
}

// The descriptor's frame may still sit in the controller's cache: it waits
// for the scan to leave that frame before it is reused.
template <typename TD>
static void iso_recycle(ehci_hcd *ehci, TD *td, bool may_be_cached, list_head *cached) __requires(ehci->lock)
{
	ehci_iso_stream *stream = td->stream;
	// A schedule switched off is read no more.
	if (!may_be_cached || ehci->scan_uframe < 0) {
		list_move(&td->list, &stream->free_tds);
		iso_stream_put(ehci, stream);
		return;
	}
	list_move(&td->list, cached);
	if (stream->refcount == 2) {
		// Nothing else uses it: the endpoint gets a fresh one next time.
		if (stream->ep)
			stream->ep->hcpriv = nullptr;
		stream->ep = nullptr;
	}
}

bool itd_complete(ehci_hcd *ehci, ehci_itd *itd, unsigned long *flags) __requires(ehci->lock)
{
	urb *u = itd->urb;
	ehci_iso_stream *stream = itd->stream;
	bool is_in = stream->bEndpointAddress & 0x80;
	int last = -1;
	for (unsigned int uframe = 0; uframe < 8; uframe++) {
		int index = itd->packet_index[uframe];
		if (index < 0)
			continue;
		last = index;
		usb_iso_packet_descriptor *desc = &u->iso_frame_desc[index];
		u32 t = itd->transaction[uframe];
		itd->transaction[uframe] = 0;
		stream->depth = (u16)(stream->depth - stream->interval);
		int status;
		unsigned int actual;
		if (itd_packet_status(t, is_in, &status, &actual))
			u->error_count++;
		desc->status = status;
		desc->actual_length = actual;
		u->actual_length += actual;
	}
	bool done = last + 1 == u->number_of_packets;
	if (done)
		iso_urb_end(ehci, stream, u, flags);
	itd->urb = nullptr;
	iso_recycle(ehci, itd, (int)itd->frame == ehci->scan_frame && itd->packet_index[7] < 0, &ehci->cached_itds);
	return done;
}

bool sitd_complete(ehci_hcd *ehci, ehci_sitd *sitd, unsigned long *flags) __requires(ehci->lock)
{
	urb *u = sitd->urb;
	ehci_iso_stream *stream = sitd->stream;
	usb_iso_packet_descriptor *desc = &u->iso_frame_desc[sitd->packet_index];
	int status;
	unsigned int actual;
	if (sitd_packet_status(sitd->status, stream->bEndpointAddress & 0x80, desc->length & 0x3ff, &status, &actual))
		u->error_count++;
	desc->status = status;
	desc->actual_length = actual;
	u->actual_length += actual;
	stream->depth = (u16)(stream->depth - stream->interval * 8u);
	bool done = (int)sitd->packet_index + 1 == u->number_of_packets;
	if (done)
		iso_urb_end(ehci, stream, u, flags);
	sitd->urb = nullptr;
	iso_recycle(ehci, sitd, (int)sitd->frame == ehci->scan_frame, &ehci->cached_sitds);
	return done;
}

void free_cached_lists(ehci_hcd *ehci)
{
	ehci_itd *itd, *itd_next;
	list_for_each_entry_safe(itd, itd_next, &ehci->cached_itds, list) {
		ehci_iso_stream *stream = itd->stream;
		list_move(&itd->list, &stream->free_tds);
		itd->stream = nullptr;
		iso_stream_put(ehci, stream);
	}
	ehci_sitd *sitd, *sitd_next;
	list_for_each_entry_safe(sitd, sitd_next, &ehci->cached_sitds, list) {
		ehci_iso_stream *stream = sitd->stream;
		list_move(&sitd->list, &stream->free_tds);
		sitd->stream = nullptr;
		iso_stream_put(ehci, stream);
	}
}
