// Scatter-gather bulk and interrupt transfers: one URB per entry, queued
// together; the first error cancels the rest.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/scatterlist.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

static void sg_clean(usb_sg_request *io)
{
	if (io->urbs) {
		while (io->entries--)
			usb_free_urb(io->urbs[io->entries]);
		kfree(io->urbs);
		io->urbs = nullptr;
	}
	if (io->dev->dev.dma_mask)
		usb_buffer_unmap_sg(io->dev, usb_pipein(io->pipe), io->sg, io->nents);
	io->dev = nullptr;
}

// No URB is submitted yet: nobody else reaches io.
static void sg_set_up_counts(usb_sg_request *io) __no_lock_analysis
{
	io->count = io->entries;
	io->status = 0;
	io->bytes = 0;
}

static void sg_complete(urb *u)
{
	auto *io = (usb_sg_request *)u->context;
	int status = u->status;
	unsigned long flags;
	spin_lock_irqsave(&io->lock, flags);
	if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && u->actual_length) {
		printk(KERN_ERR "%s %s: dev %s ep%d%s scatterlist error %d/%d\n",
		       dev_driver_string(io->dev->bus->controller), dev_name(io->dev->bus->controller), io->dev->devpath,
		       usb_pipeendpoint(u->pipe), usb_pipein(u->pipe) ? "in" : "out", status, io->status);
	}
	if (io->status == 0 && status && status != -ECONNRESET) {
		io->status = status;
		// The URBs after this one go; those before are done or failing too.
		spin_unlock(&io->lock);
		bool after = false;
		for (int i = 0; i < io->entries; i++) {
			if (io->urbs[i] == u) {
				after = true;
				continue;
			}
			if (!after || !io->urbs[i]->dev)
				continue;
			int retval = usb_unlink_urb(io->urbs[i]);
			if (retval != -EINPROGRESS && retval != -ENODEV && retval != -EBUSY && retval != -EIDRM)
				printk(KERN_ERR "%s %s: %s, unlink --> %d\n", dev_driver_string(&io->dev->dev),
				       dev_name(&io->dev->dev), "sg_complete", retval);
		}
		spin_lock(&io->lock);
	}
	// u->dev stays: a cancel may be reading it in usb_hcd_unlink_urb, and
	// unlinking a finished URB is a harmless -EIDRM.
	io->bytes += u->actual_length;
	io->count--;
	if (!io->count)
		complete(&io->complete);
	spin_unlock_irqrestore(&io->lock, flags);
}

// Process context. 0 with the URBs built, or -EINVAL/-ENOMEM or the
// mapping's error.
extern "C" int usb_sg_init(usb_sg_request *io, usb_device *dev, unsigned int pipe, unsigned int period,
			   sg_entry *sg, int nents, size_t length, gfp_t mem_flags)
{
	if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0)
		return -EINVAL;
	spin_lock_init(&io->lock);
	io->dev = dev;
	io->pipe = (int)pipe;
	io->sg = sg;
	io->nents = nents;
	io->urbs = nullptr;
	bool dma = dev->dev.dma_mask != nullptr;
	if (dma) {
		io->entries = usb_buffer_map_sg(dev, usb_pipein(pipe), sg, nents);
		if (io->entries <= 0)
			return io->entries;
	} else {
		io->entries = nents;
	}
	unsigned int urb_flags = URB_NO_INTERRUPT;
	if (dma)
		urb_flags |= URB_NO_TRANSFER_DMA_MAP;
	if (usb_pipein(pipe))
		urb_flags |= URB_SHORT_NOT_OK;
	io->urbs = (urb **)kzalloc((size_t)io->entries * sizeof(*io->urbs), mem_flags);
	if (!io->urbs)
		goto nomem;
	{
		sg_entry *s = sg;
		int i;
		for (i = 0; i < io->entries; i++, s = sg_next(s)) {
			urb *u = usb_alloc_urb(0, mem_flags);
			if (!u) {
				io->entries = i;
				goto nomem;
			}
			io->urbs[i] = u;
			u->dev = nullptr;
			u->pipe = pipe;
			u->interval = (int)period;
			u->transfer_flags = urb_flags;
			u->complete = sg_complete;
			u->context = io;
			unsigned int len;
			if (dma) {
				u->transfer_dma = s->dma_addr;
				len = s->dma_len;
				// Merged entries have no single kernel address.
				u->transfer_buffer = io->nents == io->entries ? sg_virt(s) : nullptr;
			} else {
				u->transfer_buffer = sg_virt(s);
				len = s->length;
			}
			if (length) {
				if (len > length)
					len = (unsigned int)length;
				length -= len;
				if (length == 0)
					io->entries = i + 1;
			}
			u->transfer_buffer_length = len;
		}
		io->urbs[io->entries - 1]->transfer_flags &= ~URB_NO_INTERRUPT;
		// URBs built past a length that ran out early are not used.
		for (int j = io->entries; j < i; j++)
			usb_free_urb(io->urbs[j]);
	}
	sg_set_up_counts(io);
	init_completion(&io->complete);
	return 0;
nomem:
	sg_clean(io);
	return -ENOMEM;
}

// Process context: submits, waits, cleans up; the result is in status and bytes.
extern "C" void usb_sg_wait(usb_sg_request *io)
{
	int i;
	int entries = io->entries;
	spin_lock_irq(&io->lock);
	i = 0;
	while (i < entries && !io->status) {
		io->urbs[i]->dev = io->dev;
		spin_unlock_irq(&io->lock);
		int retval = usb_submit_urb(io->urbs[i], GFP_ATOMIC);
		switch (retval) {
		case -ENXIO:	/* the controller is busy: try again */
		case -EAGAIN:
		case -ENOMEM:
			// Not the request's failure: the same URB goes again.
			io->urbs[i]->dev = nullptr;
			retval = 0;
			yield();
			break;
		case 0:
			++i;
			cond_resched();
			break;
		default:
			io->urbs[i]->dev = nullptr;
			io->urbs[i]->status = retval;
			udev_dbg(&io->dev->dev, "%s, submit --> %d\n", "usb_sg_wait", retval);
			usb_sg_cancel(io);
			break;
		}
		spin_lock_irq(&io->lock);
		if (retval && (io->status == 0 || io->status == -ECONNRESET))
			io->status = retval;
		if (retval)
			break;
	}
	// With every URB submitted the last completion has done this already.
	if (i < entries) {
		io->count -= entries - i;
		if (io->count == 0)
			complete(&io->complete);
	}
	spin_unlock_irq(&io->lock);
	wait_for_completion(&io->complete);
	sg_clean(io);
}

// Any thread: stops a request that usb_sg_wait is running. The count it
// holds while it walks the URBs keeps usb_sg_wait from freeing them under
// it; a request already finished is left alone.
extern "C" void usb_sg_cancel(usb_sg_request *io)
{
	unsigned long flags;
	spin_lock_irqsave(&io->lock, flags);
	if (io->status || io->count == 0) {
		spin_unlock_irqrestore(&io->lock, flags);
		return;
	}
	io->status = -ECONNRESET;
	io->count++;
	spin_unlock_irqrestore(&io->lock, flags);
	for (int i = 0; i < io->entries; i++) {
		if (!io->urbs[i]->dev)
			continue;
		int retval = usb_unlink_urb(io->urbs[i]);
		if (retval != -EINPROGRESS && retval != -EBUSY && retval != -EIDRM)
			udev_warn(&io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", retval);
	}
	spin_lock_irqsave(&io->lock, flags);
	if (!--io->count)
		complete(&io->complete);
	spin_unlock_irqrestore(&io->lock, flags);
}
