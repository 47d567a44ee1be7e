// Synchronous requests over URBs, strings, and configuration changes.
#include "drivers/usb/core/usb.h"
#include "vorix/completion.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/nls.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Turns asynchronous URBs into blocking calls and builds the standard USB requests on top of them.
// The control and bulk calls fill an URB and pass it to one wait helper, which submits it, sleeps
// on a completion and frees it. Descriptor, string, status and halt requests go through the
// control call on endpoint 0. Endpoints are looked up in the device's ep_in and ep_out tables,
// which the enable and disable functions fill and empty. Interface and configuration changes
// disable the old endpoints, update the device's records and enable the new ones; a work queue
// runs configuration changes for callers that cannot take the device lock.
static void usb_api_blocking_completion(urb *u)
{
	// The context is the completion on the waiter's stack, so it is valid just as long as
	// usb_start_wait_urb has not returned.
	complete((completion *)u->context);
}

// Waits for the URB; a time-out kills it and reports -ETIMEDOUT.
static int usb_start_wait_urb(urb *u, int timeout, int *actual_length)
{
	// This lives on the stack, so the function must not return while the URB can still complete.
	// Both ways out of the wait ensure that: either the handler has run, or usb_kill_urb has
	// waited for it.
	completion done;
	init_completion(&done);
	u->context = &done;
	u->actual_length = 0;
	// A refused submission never reaches the completion handler, so waiting after one would hang;
	// the jump skips the wait and still frees the URB.
	int retval = usb_submit_urb(u, GFP_NOIO);
	if (retval)
		goto out;
	// A timeout of 0 means no limit, not an immediate return.
	if (!wait_for_completion_timeout(&done, timeout ? msecs_to_jiffies((unsigned int)timeout)
							: MAX_SCHEDULE_TIMEOUT)) {
		usb_kill_urb(u);
		// -ENOENT is the mark the kill leaves. An URB that finished by itself just before the kill
		// keeps its own status, so a transfer that completed at the last moment is still reported
		// as it ended, not as a time-out.
		retval = u->status == -ENOENT ? -ETIMEDOUT : u->status;
		printk(KERN_DEBUG "%s %s: %s timed out on ep%d%s len=%u/%u\n", dev_driver_string(&u->dev->dev),
		       dev_name(&u->dev->dev), current->comm, usb_pipeendpoint(u->pipe),
		       usb_pipein(u->pipe) ? "in" : "out", u->actual_length, u->transfer_buffer_length);
	} else {
		retval = u->status;
	}
out:
	// The count is handed over on failure too, so a caller can see how much moved before a
	// time-out; it is 0 if the submission was refused.
	if (actual_length)
		*actual_length = (int)u->actual_length;
	// The helper consumes the URB on success and failure alike; callers must not touch or free it
	// afterwards.
	usb_free_urb(u);
	return retval;
}

// Returns the number of bytes transferred or a negative errno. The caller's data pointer is copied
// from or to here and may therefore be on the stack; with size 0 it is not touched and may be
// null.
extern "C" int usb_control_msg(usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value,
			       u16 index, void *data, u16 size, int timeout)
{
	// The setup packet is read by the controller as well, so it too comes from the heap. GFP_NOIO
	// keeps the allocation from starting I/O that might depend on the device being served.
	auto *dr = (usb_ctrlrequest *)kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO);
	if (!dr)
		return -ENOMEM;
	dr->bRequestType = requesttype;
	dr->bRequest = request;
	dr->wValue = value;
	dr->wIndex = index;
	dr->wLength = size;
	// The controller reads the data by DMA: a buffer of our own, never the caller's stack.
	void *buf = nullptr;
	if (size) {
		buf = kmalloc(size, GFP_NOIO);
		if (!buf) {
			kfree(dr);
			return -ENOMEM;
		}
		// Just the OUT direction needs the caller's bytes beforehand; for IN the buffer is filled
		// by the device.
		if (!(requesttype & USB_DIR_IN))
			memcpy(buf, data, size);
	}
	urb *u = usb_alloc_urb(0, GFP_NOIO);
	int ret, length = 0;
	if (!u) {
		ret = -ENOMEM;
	} else {
		usb_fill_control_urb(u, dev, pipe, (unsigned char *)dr, buf, size, usb_api_blocking_completion,
				     nullptr);
		ret = usb_start_wait_urb(u, timeout, &length);
		// A zero status is replaced by the byte count. If 18 bytes were asked for and 8 came, the
		// result is 8, and the copy below hands over those 8 and leaves the rest of data
		// unchanged.
		if (ret >= 0)
			ret = length;
		if (ret > 0 && (requesttype & USB_DIR_IN))
			memcpy(data, buf, (size_t)ret);
	}
	// The URB is finished by now, so the controller no longer uses either buffer. A request
	// without a data stage has a null buf, which kfree accepts.
	kfree(buf);
	kfree(dr);
	return ret;
}

// data must be DMA-able (kmalloc'd).
extern "C" int usb_bulk_msg(usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length,
			    int timeout)
{
	// The pipe's direction picks the table and its endpoint number the slot. A slot emptied by
	// usb_disable_endpoint gives -EINVAL here.
	usb_host_endpoint *const *eps = usb_pipein(pipe) ? dev->ep_in : dev->ep_out;
	usb_host_endpoint *ep = eps[usb_pipeendpoint(pipe)];
	if (!ep || len < 0)
		return -EINVAL;
	urb *u = usb_alloc_urb(0, GFP_KERNEL);
	if (!u)
		return -ENOMEM;
	// The endpoint's descriptor decides the transfer type, not the pipe the caller built, which is
	// why usb_interrupt_msg can simply forward to this function.
	if (usb_endpoint_xfer_int(&ep->desc)) {
		// Bits 30 and 31 of the pipe hold the transfer type; they are cleared and set to
		// interrupt, while the device, endpoint and direction bits stay.
		pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
		// A high-speed endpoint's bInterval is an exponent of microframes.
		int interval = ep->desc.bInterval;
		// A bInterval of 4 becomes 1 << 3 = 8 microframes, which is 1 ms. Other speeds, and values
		// outside 1 to 16, are passed on unconverted.
		if (dev->speed == USB_SPEED_HIGH && interval >= 1 && interval <= 16)
			interval = 1 << (interval - 1);
		usb_fill_int_urb(u, dev, pipe, data, len, usb_api_blocking_completion, nullptr, interval);
		u->start_frame = -1;
	} else {
		usb_fill_bulk_urb(u, dev, pipe, data, len, usb_api_blocking_completion, nullptr);
	}
	return usb_start_wait_urb(u, timeout, actual_length);
}

// An interrupt transfer, as usb_bulk_msg sends one to an interrupt endpoint.
extern "C" int usb_interrupt_msg(usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length,
				 int timeout)
{
	return usb_bulk_msg(dev, pipe, data, len, actual_length, timeout);
}

// Makes up to three attempts and returns the length read, or the last error. The buffer is cleared
// first, so the part a short answer does not reach reads as zeros on the first attempt.
extern "C" int usb_get_descriptor(usb_device *dev, unsigned char type, unsigned char index, void *buf, int size)
{
	int result = -ENOMSG;
	memset(buf, 0, (size_t)size);
	for (int i = 0; i < 3; ++i) {
		// The descriptor type goes in the high byte of the value and the index in the low byte:
		// type 3 with index 2 gives 0x0302.
		result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
					 (u16)((type << 8) + index), 0, buf, (u16)size, USB_CTRL_GET_TIMEOUT);
		// Empty answers and errors are tried again, but a time-out is not: each further try could
		// cost the full time-out once more.
		if (result <= 0 && result != -ETIMEDOUT)
			continue;
		// Byte 1 of a descriptor is its type. An answer of another type counts as a failed
		// attempt, and -ENODATA is the result if the last attempt ends this way.
		if (result > 1 && ((u8 *)buf)[1] != type) {
			result = -ENODATA;
			continue;
		}
		break;
	}
	return result;
}

// Reads the first size bytes of the device descriptor. They go to a scratch copy first, so a
// failed read leaves dev->descriptor as it was.
extern "C" int usb_get_device_descriptor(usb_device *dev, unsigned int size)
{
	if (size > sizeof(dev->descriptor))
		return -EINVAL;
	auto *desc = (usb_device_descriptor *)kmalloc(sizeof(usb_device_descriptor), GFP_NOIO);
	if (!desc)
		return -ENOMEM;
	int ret = usb_get_descriptor(dev, USB_DT_DEVICE, 0, desc, (int)size);
	if (ret >= 0)
		memcpy(&dev->descriptor, desc, size);
	kfree(desc);
	return ret;
}

// Like usb_get_descriptor, but it passes a language ID, does not clear the buffer, and repeats
// only on an empty answer, a stall or a wrong type; other errors end the loop at once.
static int usb_get_string(usb_device *dev, unsigned short langid, unsigned char index, void *buf, int size)
{
	int result = 0;
	for (int i = 0; i < 3; ++i) {
		result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
					 (u16)((USB_DT_STRING << 8) + index), langid, buf, (u16)size,
					 USB_CTRL_GET_TIMEOUT);
		if (result == 0 || result == -EPIPE)
			continue;
		// A zero length and type is the broken form the string repair
		// mends; any other type is not a string descriptor.
		if (result > 1 && ((u8 *)buf)[1] != USB_DT_STRING && (((u8 *)buf)[0] || ((u8 *)buf)[1])) {
			result = -ENODATA;
			continue;
		}
		break;
	}
	return result;
}

// Devices that answer bLength 0 and type 0 still send the text: count
// the printable ASCII units and give the descriptor that length.
static void usb_try_string_workarounds(unsigned char *buf, int *length)
{
	int newlength;
	// Starts behind the two header bytes and steps one 16-bit unit at a time. With 00 00 41 00 42
	// 00 and a length of 6, both units pass, newlength ends at 6 and buf[0] becomes 6. If the
	// first unit already fails, nothing is changed. A 255-byte read stops at 254 at most, which
	// fits the length byte.
	for (newlength = 2; newlength + 1 < *length; newlength += 2)
		if (!isprint(buf[newlength]) || buf[newlength + 1])
			break;
	if (newlength > 2) {
		buf[0] = (unsigned char)newlength;
		*length = newlength;
	}
}

// One string descriptor into buf (256 bytes): its length, cut to bLength
// and made even, or an error.
static int usb_string_sub(usb_device *dev, unsigned int langid, unsigned int index, unsigned char *buf)
{
	int rc;
	// Some devices fail a read longer than the descriptor: those ask for
	// its length first.
	if (dev->quirks & USB_QUIRK_STRING_FETCH_255)
		rc = -EIO;
	else
		rc = usb_get_string(dev, (unsigned short)langid, (unsigned char)index, buf, 255);
	// Reached after a failed or skipped long read. The two header bytes are fetched first, then
	// the descriptor again with exactly the length its first byte gives.
	if (rc < 2) {
		rc = usb_get_string(dev, (unsigned short)langid, (unsigned char)index, buf, 2);
		if (rc == 2)
			rc = usb_get_string(dev, (unsigned short)langid, (unsigned char)index, buf, buf[0]);
	}
	if (rc >= 2) {
		// The repair must come before the cut to bLength, since a length byte of 0 would cut the
		// whole string away.
		if (!buf[0] && !buf[1])
			usb_try_string_workarounds(buf, &rc);
		if (buf[0] < rc)
			rc = buf[0];
		// Text is in 16-bit units, so an odd trailing byte is dropped: 7 becomes 6.
		rc -= rc & 1;
	}
	// Negative errors pass through; a result of 0 or 1 has no full header and becomes -EINVAL, so
	// a caller sees either an error or an even length of at least 2.
	if (rc < 2)
		rc = rc < 0 ? rc : -EINVAL;
	return rc;
}

// UTF-16LE of the descriptor into UTF-8; what does not fit is cut.
extern "C" int usb_string(usb_device *dev, int index, char *buf, size_t size)
{
	if (usb_state_hint(dev) == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	// Index 0 is refused because that descriptor holds the language list, not text.
	if (size <= 0 || !buf || !index)
		return -EINVAL;
	// Terminated early, so buf is an empty string on the error paths that follow.
	buf[0] = 0;
	auto *tbuf = (unsigned char *)kmalloc(256, GFP_NOIO);
	if (!tbuf)
		return -ENOMEM;
	int err;
	// The language is asked once, under the device lock or, for hiddev,
	// with the interface bound under its own: two first reads racing write
	// the same answer.
	if (!dev->have_langid) {
		// A device that failed descriptor 0 once is not asked again.
		if (dev->string_langid < 0) {
			err = -EPIPE;
			goto errout;
		}
		err = usb_string_sub(dev, 0, 0, tbuf);
		// With a header but no language entry (a length of 2), or an answer of the wrong type, the
		// device may still have strings, so a default language is used and remembered instead of
		// giving up.
		if (err == -ENODATA || (err > 0 && err < 4)) {
			dev->string_langid = 0x0409;
			dev->have_langid = 1;
			udev_err(&dev->dev, "string descriptor 0 malformed (err = %d), defaulting to 0x%04x\n", err,
				 dev->string_langid);
		} else if (err < 0) {
			udev_err(&dev->dev, "string descriptor 0 read error: %d\n", err);
			// The negative value makes later calls fail with -EPIPE before any request is sent;
			// have_langid stays clear so that they reach that check.
			dev->string_langid = -1;
			err = -EPIPE;
			goto errout;
		} else {
			// The first language listed is taken, low byte first: bytes 09 04 give 0x0409.
			dev->string_langid = tbuf[2] | (tbuf[3] << 8);
			dev->have_langid = 1;
			udev_dbg(&dev->dev, "default language 0x%04x\n", dev->string_langid);
		}
	}
	err = usb_string_sub(dev, (unsigned int)dev->string_langid, (unsigned int)index, tbuf);
	if (err < 0)
		goto errout;
	// The two header bytes are skipped, so a descriptor of 10 bytes holds (10 - 2) / 2 = 4 units.
	// One byte of buf is held back for the terminator, and the returned length does not count it.
	err = utf16s_to_utf8s((const wchar16_t *)&tbuf[2], (err - 2) / 2, UTF16_LITTLE_ENDIAN, (u8 *)buf,
			      (int)size - 1);
	buf[err] = 0;
	if (tbuf[1] != USB_DT_STRING)
		udev_dbg(&dev->dev, "wrong descriptor type %02x for string %d (\"%s\")\n", tbuf[1], index, buf);
errout:
	kfree(tbuf);
	return err;
}

// The buffer is the longest text a descriptor's 126 units can give.
#define MAX_USB_STRING_SIZE (127 * 3 + 1)

// Returns a kmalloc'd copy that the caller owns, or null when there is no index, the read fails or
// the text is empty.
extern "C" char *usb_cache_string(usb_device *udev, int index)
{
	if (index <= 0)
		return nullptr;
	auto *buf = (char *)kmalloc(MAX_USB_STRING_SIZE, GFP_NOIO);
	if (!buf)
		return nullptr;
	int len = usb_string(udev, index, buf, MAX_USB_STRING_SIZE);
	if (len <= 0) {
		kfree(buf);
		return nullptr;
	}
	char *smallbuf = (char *)kmalloc((size_t)len + 1, GFP_NOIO);
	// If the exact-size copy cannot be allocated, the large buffer is returned instead; it holds
	// the same string, so only memory is lost.
	if (!smallbuf)
		return buf;
	memcpy(smallbuf, buf, (size_t)len + 1);
	kfree(buf);
	return smallbuf;
}

// Publishes the endpoint in the lookup tables. A control endpoint carries both directions, so it
// takes a slot in each table; any other takes one.
extern "C" void usb_enable_endpoint(usb_device *dev, usb_host_endpoint *ep, bool reset_toggle)
{
	int epnum = usb_endpoint_num(&ep->desc);
	bool is_out = !usb_endpoint_dir_in(&ep->desc);
	bool is_control = usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_CONTROL;
	if (reset_toggle)
		usb_hcd_reset_endpoint(dev, ep);
	if (is_out || is_control)
		dev->ep_out[epnum] = ep;
	if (!is_out || is_control)
		dev->ep_in[epnum] = ep;
	ep->enabled = 1;
}

// With reset_hardware false the table slot stays filled, so the endpoint can still be found
// afterwards; just its enabled flag drops and its URBs are flushed.
extern "C" void usb_disable_endpoint(usb_device *dev, unsigned int epaddr, bool reset_hardware)
{
	unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
	usb_host_endpoint *ep;
	if (!dev)
		return;
	// The pointer is saved before the slot is emptied. Lookups such as usb_bulk_msg's then already
	// fail while the pending URBs are being flushed below.
	if (epaddr & USB_DIR_IN) {
		ep = dev->ep_in[epnum];
		if (reset_hardware)
			dev->ep_in[epnum] = nullptr;
	} else {
		ep = dev->ep_out[epnum];
		if (reset_hardware)
			dev->ep_out[epnum] = nullptr;
	}
	if (ep) {
		ep->enabled = 0;
		usb_hcd_flush_endpoint(dev, ep);
		if (reset_hardware)
			usb_hcd_disable_endpoint(dev, ep);
	}
}

extern "C" void usb_enable_interface(usb_device *dev, usb_interface *intf, bool reset_toggles)
{
	usb_host_interface *alt = intf->cur_altsetting;
	for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
		usb_enable_endpoint(dev, &alt->endpoint[i], reset_toggles);
}

// Finds the endpoints through cur_altsetting, so it must run before that pointer is moved to
// another altsetting.
extern "C" void usb_disable_interface(usb_device *dev, usb_interface *intf, bool reset_hardware)
{
	usb_host_interface *alt = intf->cur_altsetting;
	for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
		usb_disable_endpoint(dev, alt->endpoint[i].desc.bEndpointAddress, reset_hardware);
}

// Process context, the device lock held.
extern "C" int usb_set_interface(usb_device *dev, int interface, int alternate)
{
	if (usb_state_hint(dev) == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	usb_interface *iface = usb_ifnum_to_if(dev, (unsigned int)interface);
	if (!iface) {
		udev_dbg(&dev->dev, "selecting invalid interface %d\n", interface);
		return -EINVAL;
	}
	usb_host_interface *alt = usb_altnum_to_altsetting(iface, (unsigned int)alternate);
	if (!alt) {
		udev_warn(&dev->dev, "selecting invalid altsetting %d\n", alternate);
		return -EINVAL;
	}
	int ret;
	// A device marked as unable to take the request is treated as if it had stalled it, which
	// leads into the same fallback below.
	if (dev->quirks & USB_QUIRK_NO_SET_INTF)
		ret = -EPIPE;
	else
		ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE,
				      (u16)alternate, (u16)interface, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	bool manual = false;
	// With a single altsetting there is nothing to select, so a stall is tolerated and the
	// endpoints are reset by hand. With several, the stall is a real failure and goes back to the
	// caller with nothing changed.
	if (ret == -EPIPE && iface->num_altsetting == 1) {
		udev_dbg(&dev->dev, "manual set_interface for iface %d, alt %d\n", interface, alternate);
		manual = true;
	} else if (ret < 0) {
		return ret;
	}
	// The old altsetting's endpoint devices are found through cur_altsetting and have to go before
	// it is switched.
	if (iface->cur_altsetting != alt) {
		remove_intf_ep_devs(iface);
		usb_remove_sysfs_intf_files(iface);
	}
	usb_disable_interface(dev, iface, true);
	iface->cur_altsetting = alt;
	if (manual) {
		// SET_INTERFACE would have reset the device's data toggles; clearing the halt on each
		// endpoint does so instead, to match the host side reset by usb_enable_interface below.
		for (int i = 0; i < alt->desc.bNumEndpoints; i++) {
			unsigned int epaddr = alt->endpoint[i].desc.bEndpointAddress;
			unsigned int pipe = __create_pipe(dev, USB_ENDPOINT_NUMBER_MASK & epaddr) |
					    (epaddr & USB_DIR_IN);
			(void)usb_clear_halt(dev, (int)pipe);
		}
	}
	usb_enable_interface(dev, iface, true);
	// An interface not yet registered gets its files later, from usb_set_configuration once
	// device_add has succeeded.
	if (device_is_registered(&iface->dev)) {
		(void)usb_create_sysfs_intf_files(iface);
		create_intf_ep_devs(iface);
	}
	return 0;
}

// The interface's own sysfs files and its endpoints' devices.
extern "C" void create_intf_ep_devs(usb_interface *intf)
{
	usb_device *udev = interface_to_usbdev(intf);
	usb_host_interface *alt = intf->cur_altsetting;
	// The first flag makes a repeated call harmless. The second stops a usb_set_interface call
	// made during unregistration from adding endpoint devices that would no longer be removed.
	if (intf->ep_devs_created || intf->unregistering)
		return;
	for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
		(void)usb_create_ep_devs(&intf->dev, &alt->endpoint[i], udev);
	intf->ep_devs_created = 1;
}

extern "C" void remove_intf_ep_devs(usb_interface *intf)
{
	usb_host_interface *alt = intf->cur_altsetting;
	if (!intf->ep_devs_created)
		return;
	for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
		usb_remove_ep_devs(&alt->endpoint[i]);
	intf->ep_devs_created = 0;
}

// Removes the interfaces of the active configuration and, unless
// skip_ep0, disables endpoint 0 too.
extern "C" void usb_disable_device(usb_device *dev, int skip_ep0)
{
	if (dev->actconfig) {
		for (int i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
			usb_interface *intf = dev->actconfig->interface[i];
			if (!intf || !device_is_registered(&intf->dev))
				continue;
			// Set before device_del, which unbinds the driver, because the driver may still change
			// altsettings while it lets go.
			intf->unregistering = 1;
			remove_intf_ep_devs(intf);
			usb_remove_sysfs_intf_files(intf);
			udev_dbg(&dev->dev, "unregistering interface %s\n", dev_name(&intf->dev));
			device_del(&intf->dev);
		}
		// References are dropped in a second pass, so the interface pointers stay valid while the
		// drivers of the others are being unbound.
		for (int i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
			put_device(&dev->actconfig->interface[i]->dev);
			dev->actconfig->interface[i] = nullptr;
		}
		dev->actconfig = nullptr;
		if (usb_state_hint(dev) == USB_STATE_CONFIGURED)
			usb_set_device_state(dev, USB_STATE_ADDRESS);
	}
	udev_dbg(&dev->dev, "%s nuking %s URBs\n", "usb_disable_device", skip_ep0 ? "non-ep0" : "all");
	// Both directions of each number are disabled. usb_set_configuration keeps endpoint 0 because
	// its next request travels over it.
	for (unsigned int i = skip_ep0 ? 1 : 0; i < 16; ++i) {
		usb_disable_endpoint(dev, i, true);
		usb_disable_endpoint(dev, i + USB_DIR_IN, true);
	}
}

extern "C" void usb_reset_endpoint(usb_device *dev, unsigned int epaddr)
{
	unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
	usb_host_endpoint *ep = (epaddr & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
	if (ep)
		usb_hcd_reset_endpoint(dev, ep);
}

// GET_STATUS of the device, an interface or an endpoint: the bytes read
// (2 on success) or an error; the status word is in *data.
extern "C" int usb_get_status(usb_device *dev, int type, int target, void *data)
{
	auto *status = (u16 *)kmalloc(sizeof(u16), GFP_KERNEL);
	if (!status)
		return -ENOMEM;
	int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, (u8)(USB_DIR_IN | type), 0,
				  (u16)target, status, sizeof(*status), USB_CTRL_GET_TIMEOUT);
	*(u16 *)data = *status;
	kfree(status);
	return ret;
}

extern "C" int usb_clear_halt(usb_device *dev, int pipe)
{
	int endp = usb_pipeendpoint(pipe);
	// Rebuilds the endpoint address from the pipe: IN endpoint 2 becomes 0x82.
	if (usb_pipein(pipe))
		endp |= USB_DIR_IN;
	int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
				     USB_ENDPOINT_HALT, (u16)endp, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	if (result < 0)
		return result;
	// The host's side is reset only after the device has accepted the request, since a one-sided
	// reset would leave their data toggles out of step.
	usb_reset_endpoint(dev, (unsigned int)endp);
	return 0;
}

// Deferred configuration changes, for drivers that cannot take the lock.
struct set_config_request {
	usb_device *udev;
	int config;		/* -999 once a direct change made it moot */
	work_item work;
	list_head node;
};
static LIST_HEAD(set_config_list);	/* under set_config_lock */
static DEFINE_SPINLOCK(set_config_lock);

static void driver_set_config_work(work_item *work)
{
	auto *req = container_of(work, set_config_request, work);
	usb_device *udev = req->udev;
	// The device lock comes first and the spinlock is held just around the list change, because
	// usb_set_configuration sleeps. Once the node is off the list, the cancel made inside that
	// call reaches only other requests.
	usb_lock_device(udev);
	spin_lock(&set_config_lock);
	list_del(&req->node);
	spin_unlock(&set_config_lock);
	// Lets through -1 and real configuration numbers, and drops a request marked -999.
	if (req->config >= -1)
		(void)usb_set_configuration(udev, req->config);
	usb_unlock_device(udev);
	usb_put_dev(udev);
	kfree(req);
}

// Marks the device's waiting requests instead of freeing them: their work items are already
// scheduled, and each one still has to release its own memory and device reference.
static void cancel_async_set_config(usb_device *udev)
{
	set_config_request *req;
	spin_lock(&set_config_lock);
	list_for_each_entry(req, &set_config_list, node) {
		if (req->udev == udev)
			req->config = -999;
	}
	spin_unlock(&set_config_lock);
}

extern "C" int usb_driver_set_configuration(usb_device *udev, int config)
{
	auto *req = (set_config_request *)kmalloc(sizeof(set_config_request), GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	req->udev = udev;
	req->config = config;
	INIT_WORK(&req->work, driver_set_config_work);
	spin_lock(&set_config_lock);
	list_add(&req->node, &set_config_list);
	spin_unlock(&set_config_lock);
	// This reference keeps the device alive until the work function has run and dropped it.
	usb_get_dev(udev);
	(void)schedule_work(&req->work);
	return 0;
}

// The device lock held. The active configuration again, every interface
// back on altsetting 0.
extern "C" int usb_reset_configuration(usb_device *dev)
{
	usb_host_config *config = dev->actconfig;
	if (usb_state_hint(dev) == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	if (!config)
		return -EINVAL;
	// Starts at 1 because endpoint 0 is needed for the request that follows.
	for (unsigned int i = 1; i < 16; ++i) {
		usb_disable_endpoint(dev, i, true);
		usb_disable_endpoint(dev, i + USB_DIR_IN, true);
	}
	int retval = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0,
				     config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	if (retval < 0)
		return retval;
	for (int i = 0; i < config->desc.bNumInterfaces; i++) {
		usb_interface *intf = config->interface[i];
		usb_host_interface *alt = usb_altnum_to_altsetting(intf, 0);
		// An interface without an altsetting numbered 0 falls back to the first one listed.
		if (!alt)
			alt = &intf->altsetting[0];
		if (alt != intf->cur_altsetting) {
			remove_intf_ep_devs(intf);
			usb_remove_sysfs_intf_files(intf);
		}
		intf->cur_altsetting = alt;
		usb_enable_interface(dev, intf, true);
		if (device_is_registered(&intf->dev)) {
			(void)usb_create_sysfs_intf_files(intf);
			create_intf_ep_devs(intf);
		}
	}
	return 0;
}

// The queued reset of an interface's device.
extern "C" void __usb_queue_reset_device(work_item *ws)
{
	usb_interface *iface = container_of(ws, usb_interface, reset_ws);
	usb_device *udev = interface_to_usbdev(iface);
	// If the lock cannot be had, the reset is dropped without a report. Otherwise reset_running is
	// set for just the duration of the reset.
	if (usb_lock_device_for_reset(udev, iface) == 0) {
		iface->reset_running = 1;
		(void)usb_reset_device(udev);
		iface->reset_running = 0;
		usb_unlock_device(udev);
	}
}

// Chooses configuration number configuration (-1: unconfigure), builds and
// registers its interfaces. The device lock is held.
// The association descriptor whose interface range holds inum.
static usb_interface_assoc_descriptor *find_iad(usb_device *dev, usb_host_config *config, int inum)
{
	usb_interface_assoc_descriptor *retval = nullptr;
	for (int i = 0; i < USB_MAXIADS; i++) {
		usb_interface_assoc_descriptor *intf_assoc = config->intf_assoc[i];
		if (!intf_assoc || !intf_assoc->bInterfaceCount)
			continue;
		int first_intf = intf_assoc->bFirstInterface;
		// The range is inclusive: first interface 2 with a count of 3 covers 2 to 4. If ranges
		// overlap, the first match is kept and the others are logged.
		int last_intf = first_intf + (intf_assoc->bInterfaceCount - 1);
		if (inum >= first_intf && inum <= last_intf) {
			if (!retval)
				retval = intf_assoc;
			else
				udev_err(&dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
		}
	}
	return retval;
}

extern "C" int usb_set_configuration(usb_device *dev, int configuration)
{
	usb_host_config *cp = nullptr;
	usb_interface **new_interfaces = nullptr;
	int i, ret, nintf = 0;

	// Here 0 means unconfigured: cp stays null and the request is still sent. An unauthorized
	// device gets this whatever number was asked for.
	if (dev->authorized == 0 || configuration == -1)
		configuration = 0;
	else {
		for (i = 0; i < dev->descriptor.bNumConfigurations; i++) {
			if (dev->config[i].desc.bConfigurationValue == configuration) {
				cp = &dev->config[i];
				break;
			}
		}
	}
	if (!cp && configuration != 0)
		return -EINVAL;
	if (cp && configuration == 0)
		udev_warn(&dev->dev, "config 0 descriptor??\n");

	// Everything that may run out of memory here is allocated before the old configuration is
	// touched, so a failure leaves the device working as before.
	if (cp) {
		nintf = cp->desc.bNumInterfaces;
		new_interfaces = (usb_interface **)kzalloc((size_t)nintf * sizeof(*new_interfaces), GFP_NOIO);
		if (!new_interfaces) {
			udev_err(&dev->dev, "Out of memory\n");
			return -ENOMEM;
		}
		for (i = 0; i < nintf; ++i) {
			new_interfaces[i] = (usb_interface *)kzalloc(sizeof(usb_interface), GFP_NOIO);
			if (!new_interfaces[i]) {
				udev_err(&dev->dev, "Out of memory\n");
				while (--i >= 0)
					kfree(new_interfaces[i]);
				kfree(new_interfaces);
				return -ENOMEM;
			}
		}
	}
	// bMaxPower counts in units of 2 mA, so 250 means 500 mA. Exceeding the budget is only logged.
	if (cp && dev->bus_mA < cp->desc.bMaxPower * 2)
		udev_warn(&dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration,
			  cp->desc.bMaxPower * 2 - dev->bus_mA);
	ret = usb_hcd_check_bandwidth(dev, cp, nullptr);
	if (ret < 0) {
		if (new_interfaces) {
			for (i = 0; i < nintf; ++i)
				kfree(new_interfaces[i]);
			kfree(new_interfaces);
		}
		return ret;
	}
	// Outside the address state the old interfaces and their drivers have to go before the device
	// switches.
	if (usb_state_hint(dev) != USB_STATE_ADDRESS)
		usb_disable_device(dev, 1);
	// A direct change overrides the deferred ones still waiting for this device.
	cancel_async_set_config(dev);
	ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0, (u16)configuration, 0,
			      nullptr, 0, USB_CTRL_SET_TIMEOUT);
	// The old configuration is already torn down, so a refusal leaves the device unconfigured in
	// the address state, and the error is returned.
	if (ret < 0)
		cp = nullptr;
	dev->actconfig = cp;
	if (!cp) {
		usb_set_device_state(dev, USB_STATE_ADDRESS);
		(void)usb_hcd_check_bandwidth(dev, nullptr, nullptr);
		if (new_interfaces) {
			for (i = 0; i < nintf; ++i)
				kfree(new_interfaces[i]);
			kfree(new_interfaces);
		}
		return ret < 0 ? ret : 0;
	}
	usb_set_device_state(dev, USB_STATE_CONFIGURED);

	for (i = 0; i < nintf; ++i) {
		usb_interface_cache *intfc = cp->intf_cache[i];
		usb_interface *intf = cp->interface[i] = new_interfaces[i];
		intf->altsetting = intfc->altsetting;
		intf->num_altsetting = intfc->num_altsetting;
		// The altsettings belong to the cache and are only pointed to, so the interface holds a
		// reference to it.
		kref_get(&intfc->ref);
		intf->cache = intfc;
		intf->intf_assoc = find_iad(dev, cp, i);
		usb_host_interface *alt = usb_altnum_to_altsetting(intf, 0);
		intf->cur_altsetting = alt ? alt : &intf->altsetting[0];
		intf->minor = -1;
		INIT_WORK(&intf->reset_ws, __usb_queue_reset_device);
		// From here on the interface is reference counted and is released with put_device, as
		// usb_disable_device does, not with kfree.
		device_initialize(&intf->dev);
		intf->dev.parent = &dev->dev;
		intf->dev.bus = &usb_bus_type;
		intf->dev.type = &usb_if_device_type;
		intf->dev.dma_mask = dev->dev.dma_mask;
		(void)dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->devpath, configuration,
				   alt ? alt->desc.bInterfaceNumber : intf->altsetting[0].desc.bInterfaceNumber);
	}
	// Just the array goes; the interfaces now belong to cp->interface.
	kfree(new_interfaces);

	if (cp->string == nullptr && !(dev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
		cp->string = usb_cache_string(dev, cp->desc.iConfiguration);

	for (i = 0; i < nintf; ++i) {
		usb_interface *intf = cp->interface[i];
		// Endpoints must be ready before device_add, which can bind a driver that starts transfers
		// at once. The separate loop also means that all interfaces are set up before the first
		// driver is bound.
		usb_enable_interface(dev, intf, true);
		udev_dbg(&dev->dev, "adding %s (config #%d, interface %d)\n", dev_name(&intf->dev), configuration,
			 intf->cur_altsetting->desc.bInterfaceNumber);
		ret = device_add(&intf->dev);
		// One interface failing to register does not undo the rest: it is skipped, and the call
		// still returns 0.
		if (ret != 0) {
			udev_err(&dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), ret);
			continue;
		}
		(void)usb_create_sysfs_intf_files(intf);
		create_intf_ep_devs(intf);
	}
	return 0;
}
