// Configuration descriptors into the in-memory cache. The parser repairs
// or skips what is malformed wherever it can: devices in the field ship
// broken tables, and a usable configuration is worth more than a refusal.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Bytes from buffer up to the next descriptor of type dt1, dt2 or dt3;
// the descriptors passed over are counted in *num_skipped.
int find_next_descriptor(unsigned char *buffer, int size, int dt1, int dt2, int *num_skipped, int dt3 = -1)
{
	unsigned char *buffer0 = buffer;
	int n = 0;
	// A header needs two bytes, length and type. A length below 2 also ends the walk, because a
	// zero length would never advance.
	while (size >= 2) {
		auto *h = (usb_descriptor_header *)buffer;
		if (h->bLength < 2)
			break;
		// With dt3 left at -1 the third test can't match, since the type is an unsigned byte.
		if (h->bDescriptorType == dt1 || h->bDescriptorType == dt2 || h->bDescriptorType == dt3)
			break;
		if (h->bLength > size)
			break;
		buffer += h->bLength;
		size -= h->bLength;
		++n;
	}
	if (num_skipped)
		*num_skipped = n;
	return (int)(buffer - buffer0);
}

// Position of the highest set bit counted from 1, with 0 for no bits: 80 is binary 1010000 and
// gives 7. The zero test is needed because __builtin_clz is undefined for 0.
int highest_bit(unsigned int v)
{
	return v ? 32 - __builtin_clz(v) : 0;
}

// The companion after a SuperSpeed endpoint: its values are clamped to
// what the endpoint's type allows. Returns the bytes consumed.
int parse_ss_ep_comp(device *ddev, int cfgno, int inum, int asnum, usb_host_endpoint *ep, unsigned char *buffer,
		     int size)
{
	unsigned char *buffer0 = buffer;
	auto *d = (usb_descriptor_header *)buffer;
	usb_ss_ep_comp_descriptor *c = &ep->ss_ep_comp->desc;
	int addr = ep->desc.bEndpointAddress;
	int n;

	// The caller has already stored default values in ep->ss_ep_comp. Returning 0 keeps them and
	// consumes nothing, so the descriptor found here is parsed next as an endpoint or interface.
	if (d->bDescriptorType != USB_DT_SS_ENDPOINT_COMP) {
		udev_warn(ddev, "No SuperSpeed endpoint companion for config %d  interface %d altsetting %d ep %d: using minimum values\n",
			  cfgno, inum, asnum, addr);
		return 0;
	}
	// A short companion must not make us read past it.
	memcpy(c, d, d->bLength < USB_DT_SS_EP_COMP_SIZE ? d->bLength : USB_DT_SS_EP_COMP_SIZE);
	buffer += d->bLength;
	size -= d->bLength;
	ep->ss_ep_comp->extra = buffer;
	int i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n);
	ep->ss_ep_comp->extralen = i;
	if (n > 0)
		udev_dbg(ddev, "skipped %d descriptor%s after %s\n", n, plural(n), "SuperSpeed endpoint companion");
	buffer += i;

	const int type = ep->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
	if (type == USB_ENDPOINT_XFER_CONTROL && c->bMaxBurst) {
		udev_warn(ddev, "Control endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: setting to zero\n",
			  c->bMaxBurst, cfgno, inum, asnum, addr);
		c->bMaxBurst = 0;
	}
	// The field holds packets per burst minus one, so 15 means 16 packets.
	if (c->bMaxBurst > 15) {
		udev_warn(ddev, "Endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: setting to 15\n",
			  c->bMaxBurst, cfgno, inum, asnum, addr);
		c->bMaxBurst = 15;
	}
	// bmAttributes depends on the endpoint type. For bulk it is an exponent, so 16 means 65536
	// streams; for isochronous it is a multiplier minus one, so 2 means 3 bursts.
	if ((type == USB_ENDPOINT_XFER_CONTROL || type == USB_ENDPOINT_XFER_INT) && c->bmAttributes) {
		udev_warn(ddev, "%s endpoint with bmAttributes = %d in config %d interface %d altsetting %d ep %d: setting to zero\n",
			  type == USB_ENDPOINT_XFER_CONTROL ? "Control" : "Interrupt", c->bmAttributes, cfgno, inum, asnum,
			  addr);
		c->bmAttributes = 0;
	} else if (type == USB_ENDPOINT_XFER_BULK && c->bmAttributes > 16) {
		udev_warn(ddev, "Bulk endpoint with more than 65536 streams in config %d interface %d altsetting %d ep %d: setting to max\n",
			  cfgno, inum, asnum, addr);
		c->bmAttributes = 16;
	} else if (type == USB_ENDPOINT_XFER_ISOC && c->bmAttributes > 2) {
		udev_warn(ddev, "Isoc endpoint has Mult of %d in config %d interface %d altsetting %d ep %d: setting to 3\n",
			  c->bmAttributes + 1, cfgno, inum, asnum, addr);
		c->bmAttributes = 2;
	}
	// The most one service interval can carry, computed after the clamps above so that it uses the
	// repaired values. An isochronous endpoint with 1024-byte packets, burst 15 and attributes 2
	// gives 1024 * 16 * 3 = 49152.
	unsigned int max_tx = 0;
	if (type == USB_ENDPOINT_XFER_ISOC)
		max_tx = ep->desc.wMaxPacketSize * (c->bMaxBurst + 1u) * (c->bmAttributes + 1u);
	else if (type == USB_ENDPOINT_XFER_INT)
		max_tx = ep->desc.wMaxPacketSize * (c->bMaxBurst + 1u);
	if ((type == USB_ENDPOINT_XFER_ISOC || type == USB_ENDPOINT_XFER_INT) && c->wBytesPerInterval > max_tx) {
		udev_warn(ddev, "%s endpoint with wBytesPerInterval of %d in config %d interface %d altsetting %d ep %d: setting to %d\n",
			  type == USB_ENDPOINT_XFER_ISOC ? "Isoc" : "Int", c->wBytesPerInterval, cfgno, inum, asnum, addr,
			  (int)max_tx);
		// The cast loses nothing: max_tx is smaller than the 16-bit value it replaces.
		c->wBytesPerInterval = (u16)max_tx;
	}
	return (int)(buffer - buffer0);
}

// Adds one endpoint to ifp and returns the bytes consumed, including the descriptors skipped after
// it, or -ENOMEM. A rejected endpoint is stepped over in the same way, so the caller's loop moves
// on in either case. Repairs go into the copy in endpoint->desc, while d keeps showing the
// device's raw bytes.
int parse_endpoint(device *ddev, int cfgno, int inum, int asnum, usb_host_interface *ifp, int num_ep,
		   unsigned char *buffer, int size, usb_device_speed speed)
{
	unsigned char *buffer0 = buffer;
	auto *d = (usb_endpoint_descriptor *)buffer;
	buffer += d->bLength;
	size -= d->bLength;
	int n = 0;
	usb_host_endpoint *endpoint;
	int i, j;

	// n limits the copy to a size the descriptor really has: the longer audio form, or the
	// standard one. Extra bytes in the descriptor are not copied.
	if (d->bLength >= USB_DT_ENDPOINT_AUDIO_SIZE)
		n = USB_DT_ENDPOINT_AUDIO_SIZE;
	else if (d->bLength >= USB_DT_ENDPOINT_SIZE)
		n = USB_DT_ENDPOINT_SIZE;
	else {
		udev_warn(ddev, "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, skipping\n",
			  cfgno, inum, asnum, d->bLength);
		goto skip_to_next_endpoint_or_interface_descriptor;
	}
	// With the direction bit removed only 1 to 15 are valid. 0x81 gives 1 and is kept; 0x91 gives
	// 17 and is skipped. Endpoint 0 is the default control endpoint and never has a descriptor of
	// its own.
	i = d->bEndpointAddress & ~USB_ENDPOINT_DIR_MASK;
	if (i >= 16 || i == 0) {
		udev_warn(ddev, "config %d interface %d altsetting %d has an invalid endpoint with address 0x%X, skipping\n",
			  cfgno, inum, asnum, d->bEndpointAddress);
		goto skip_to_next_endpoint_or_interface_descriptor;
	}
	// bNumEndpoints counts the endpoints accepted so far and num_ep is the size of the array. This
	// also covers num_ep == 0, where no array was allocated.
	if (ifp->desc.bNumEndpoints >= num_ep)
		goto skip_to_next_endpoint_or_interface_descriptor;

	endpoint = &ifp->endpoint[ifp->desc.bNumEndpoints];
	// Counted before anything below can fail, so that usb_release_interface_cache also frees this
	// endpoint's companion.
	++ifp->desc.bNumEndpoints;
	memcpy(&endpoint->desc, d, (size_t)n);
	INIT_LIST_HEAD(&endpoint->urb_list);

	{
		// j stays 0 for control and bulk endpoints, whose bInterval is then not checked. ival is
		// used only when the device's value is out of range.
		int imin = 0, imax = 255, ival = 0;
		j = 0;
		switch (d->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) {
		case USB_ENDPOINT_XFER_ISOC:
			imin = 1;
			imax = 16;
			// The interval is an exponent, 2^(n-1). At high speed 9 means 256 microframes of 125
			// us, at full speed 6 means 32 frames of 1 ms; both are 32 ms.
			ival = speed == USB_SPEED_HIGH ? 9 : 6;
			j = 1;
			break;
		case USB_ENDPOINT_XFER_INT:
			imin = 1;
			if (speed == USB_SPEED_HIGH || speed == USB_SPEED_SUPER) {
				imax = 16;
				// Treats an out-of-range value as milliseconds, a mistake some devices make, and
				// converts it to the exponent form. 32 ms is 256 microframes, highest_bit(256) is
				// 9, and 2^(9-1) is 256 again. Zero has no bits to convert and gets 9.
				ival = d->bInterval ? highest_bit(d->bInterval * 8u) : 9;
			} else {
				imax = 255;
				ival = 32;
			}
			j = 1;
			break;
		}
		if (j && (d->bInterval < imin || d->bInterval > imax)) {
			udev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, changing to %d\n",
				  cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, ival);
			endpoint->desc.bInterval = (u8)ival;
		}
	}
	// Low-speed devices have no bulk transfers; some claim them anyway.
	if (speed == USB_SPEED_LOW && usb_endpoint_xfer_bulk(d)) {
		udev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n",
			  cfgno, inum, asnum, d->bEndpointAddress);
		// The interval check above ran while the type was still bulk, so bInterval needs a valid
		// value here. 8 bytes is the largest low-speed interrupt packet.
		endpoint->desc.bmAttributes = USB_ENDPOINT_XFER_INT;
		endpoint->desc.bInterval = 1;
		if (endpoint->desc.wMaxPacketSize > 8)
			endpoint->desc.wMaxPacketSize = 8;
	}
	if (speed == USB_SPEED_HIGH && usb_endpoint_xfer_bulk(d)) {
		// The low 11 bits hold the packet size. A wrong size is only reported, and the device's
		// value stays in use.
		unsigned int maxp = endpoint->desc.wMaxPacketSize & 0x07ff;
		if (maxp != 512)
			udev_warn(ddev, "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n",
				  cfgno, inum, asnum, d->bEndpointAddress, maxp);
	}
	// extra points into the raw descriptor buffer and is not a copy, so that buffer must stay
	// allocated while extra is in use.
	endpoint->extra = buffer;
	if (speed == USB_SPEED_SUPER) {
		// The search also stops at a companion, so buffer ends at the companion, at the next
		// endpoint or interface, or at the end of the data.
		i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n, USB_DT_SS_ENDPOINT_COMP);
		endpoint->extralen = i;
		buffer += i;
		size -= i;
		auto *comp = (usb_host_ss_ep_comp *)kzalloc(sizeof(usb_host_ss_ep_comp), GFP_KERNEL);
		if (!comp)
			return -ENOMEM;
		endpoint->ss_ep_comp = comp;
		// Defaults for a device that sends no companion: one packet per burst from the zeroed
		// memory and, for periodic endpoints, one packet per interval. parse_ss_ep_comp overwrites
		// them when it finds a real one.
		comp->desc.bLength = USB_DT_SS_EP_COMP_SIZE;
		comp->desc.bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
		if (usb_endpoint_xfer_isoc(&endpoint->desc) || usb_endpoint_xfer_int(&endpoint->desc))
			comp->desc.wBytesPerInterval = endpoint->desc.wMaxPacketSize;
		if (size <= 0) {
			udev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X has no SuperSpeed companion descriptor\n",
				  cfgno, inum, asnum, d->bEndpointAddress);
		} else {
			int len = parse_ss_ep_comp(ddev, cfgno, inum, asnum, endpoint, buffer, size);
			buffer += len;
		}
		if (n > 0)
			udev_dbg(ddev, "skipped %d descriptor%s after %s\n", n, plural(n), "endpoint");
		return (int)(buffer - buffer0);
	}
	i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n);
	endpoint->extralen = i;
	if (n > 0)
		udev_dbg(ddev, "skipped %d descriptor%s after %s\n", n, plural(n), "endpoint");
	return (int)(buffer - buffer0) + i;

skip_to_next_endpoint_or_interface_descriptor:
	// buffer is already past the rejected descriptor, so the returned count is never zero and the
	// caller can't loop on the same bytes.
	i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
	return (int)(buffer - buffer0) + i;
}

// Fills one altsetting in the cache that usb_parse_configuration allocated, together with its
// endpoints. Returns the bytes consumed or -ENOMEM. inums and nalts come from the first pass:
// entry i gives the interface number and the altsetting slots of intf_cache[i].
int parse_interface(device *ddev, int cfgno, usb_host_config *config, unsigned char *buffer, int size,
		    const u8 inums[], const u8 nalts[], usb_device_speed speed)
{
	unsigned char *buffer0 = buffer;
	auto *d = (usb_interface_descriptor *)buffer;
	buffer += d->bLength;
	size -= d->bLength;
	usb_interface_cache *intfc = nullptr;
	usb_host_interface *alt;
	int inum, asnum, i, n, len, num_ep, num_ep_orig;

	if (d->bLength < USB_DT_INTERFACE_SIZE)
		goto skip_to_next_interface_descriptor;
	inum = d->bInterfaceNumber;
	// The cache is found by searching, not by using the number as an index, since devices may
	// number interfaces with gaps.
	for (i = 0; i < config->desc.bNumInterfaces; ++i) {
		if (inums[i] == inum) {
			intfc = config->intf_cache[i];
			break;
		}
	}
	// i still holds the matching index. intf_cache[i] has room for nalts[i] altsettings, which may
	// be fewer than the device sent, so any further ones are skipped.
	if (!intfc || intfc->num_altsetting >= nalts[i])
		goto skip_to_next_interface_descriptor;

	asnum = d->bAlternateSetting;
	// When no duplicate is found, the loop leaves alt at the first free slot, which is filled
	// below.
	for (i = 0, alt = &intfc->altsetting[0]; i < (int)intfc->num_altsetting; ++i, ++alt) {
		if (alt->desc.bAlternateSetting == asnum) {
			udev_warn(ddev, "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n",
				  cfgno, inum, asnum);
			goto skip_to_next_interface_descriptor;
		}
	}
	++intfc->num_altsetting;
	memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);

	alt->extra = buffer;
	i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n);
	alt->extralen = i;
	if (n > 0)
		udev_dbg(ddev, "skipped %d descriptor%s after %s\n", n, plural(n), "interface");
	buffer += i;
	size -= i;

	// The descriptor's count is saved and the field restarts at 0, because parse_endpoint uses it
	// as the index of the next free slot. If a later allocation fails, it covers just the slots in
	// use.
	num_ep = num_ep_orig = alt->desc.bNumEndpoints;
	alt->desc.bNumEndpoints = 0;
	if (num_ep > USB_MAXENDPOINTS) {
		udev_warn(ddev, "too many endpoints for config %d interface %d altsetting %d: %d, using maximum allowed: %d\n",
			  cfgno, inum, asnum, num_ep, USB_MAXENDPOINTS);
		num_ep = USB_MAXENDPOINTS;
	}
	if (num_ep > 0) {
		// Zeroed, so ss_ep_comp is null in an endpoint that never gets a companion and the release
		// can pass it to kfree.
		alt->endpoint = (usb_host_endpoint *)kzalloc(sizeof(usb_host_endpoint) * (size_t)num_ep, GFP_KERNEL);
		if (!alt->endpoint)
			return -ENOMEM;
	}
	n = 0;
	while (size > 0) {
		if (((usb_descriptor_header *)buffer)->bDescriptorType == USB_DT_INTERFACE)
			break;
		len = parse_endpoint(ddev, cfgno, inum, asnum, alt, num_ep, buffer, size, speed);
		if (len < 0)
			return len;
		// Counts parsed descriptors, including those parse_endpoint rejected, so the warning below
		// compares what the device sent with what it announced.
		++n;
		buffer += len;
		size -= len;
	}
	if (n != num_ep_orig)
		udev_warn(ddev, "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the interface descriptor's value: %d\n",
			  cfgno, inum, asnum, n, plural(n), num_ep_orig);
	return (int)(buffer - buffer0);

skip_to_next_interface_descriptor:
	i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
	return (int)(buffer - buffer0) + i;
}

}  // namespace

// Parses one raw configuration: 0 or -EINVAL/-ENOMEM.
static int usb_parse_configuration(usb_device *udev, int cfgidx, usb_host_config *config,
				       unsigned char *buffer, int size)
{
	device *ddev = &udev->dev;
	unsigned char *buffer0 = buffer;
	int cfgno, nintf, nintf_orig, i, j, n, size2, retval, n_iads = 0;
	u8 inums[USB_MAXINTERFACES], nalts[USB_MAXINTERFACES];
	unsigned char *buffer2;
	usb_descriptor_header *header;

	// Needs USB_DT_CONFIG_SIZE readable bytes whatever size says. usb_get_configuration allocates
	// at least that many, zeroed, even when the device returns less.
	memcpy(&config->desc, buffer, USB_DT_CONFIG_SIZE);
	if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE) {
		udev_err(ddev, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
			 config->desc.bDescriptorType, config->desc.bLength);
		// Held until the device goes, with no caches: the device's
		// count must not send the release past intf_cache.
		config->desc.bNumInterfaces = 0;
		// The raw bytes stay for sysfs, which counts this many of them.
		if (config->desc.wTotalLength > size)
			config->desc.wTotalLength = (u16)size;
		return -EINVAL;
	}
	cfgno = config->desc.bConfigurationValue;
	// A header longer than what was read ends the walk at the end of the
	// buffer: the walked length bounds every later read of the raw bytes.
	i = config->desc.bLength < size ? config->desc.bLength : size;
	buffer += i;
	size -= i;

	nintf = nintf_orig = config->desc.bNumInterfaces;
	if (nintf > USB_MAXINTERFACES) {
		udev_warn(ddev, "config %d has too many interfaces: %d, using maximum allowed: %d\n", cfgno, nintf,
			  USB_MAXINTERFACES);
		nintf = USB_MAXINTERFACES;
	}

	n = 0;
	// The first pass walks all descriptors to count interfaces and altsettings before memory is
	// allocated. Interfaces numbered 0, 0, 2 give inums {0, 2}, nalts {2, 1} and n = 2. It also
	// checks each length, which the second pass relies on.
	for ((buffer2 = buffer, size2 = size); size2 > 0;
	     (buffer2 += header->bLength, size2 -= header->bLength)) {
		if (size2 < (int)sizeof(usb_descriptor_header)) {
			udev_warn(ddev, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno, size2,
				  plural(size2));
			break;
		}
		header = (usb_descriptor_header *)buffer2;
		if (header->bLength > size2 || header->bLength < 2) {
			udev_warn(ddev, "config %d has an invalid descriptor of length %d, skipping remainder of the config\n",
				  cfgno, header->bLength);
			break;
		}
		if (header->bDescriptorType == USB_DT_INTERFACE) {
			auto *d = (usb_interface_descriptor *)header;
			if (d->bLength < USB_DT_INTERFACE_SIZE) {
				udev_warn(ddev, "config %d has an invalid interface descriptor of length %d, skipping\n",
					  cfgno, d->bLength);
				continue;
			}
			int inum = d->bInterfaceNumber;
			if (inum >= nintf_orig)
				udev_warn(ddev, "config %d has an invalid interface number: %d but max is %d\n", cfgno, inum,
					  nintf_orig - 1);
			for (i = 0; i < n; ++i)
				if (inums[i] == inum)
					break;
			if (i < n) {
				// Stops at 255, because one more would wrap the 8-bit count to 0 and leave the
				// interface without room.
				if (nalts[i] < 255)
					++nalts[i];
			} else if (n < USB_MAXINTERFACES) {
				inums[n] = (u8)inum;
				nalts[n] = 1;
				++n;
			}
		} else if (header->bDescriptorType == USB_DT_INTERFACE_ASSOCIATION) {
			if (n_iads >= USB_MAXIADS) {
				udev_warn(ddev, "found more Interface Association Descriptors than allocated for in configuration %d\n",
					  cfgno);
				continue;
			}
			if (header->bLength >= USB_DT_INTERFACE_ASSOCIATION_SIZE)
				config->intf_assoc[n_iads++] = (usb_interface_assoc_descriptor *)header;
		} else if (header->bDescriptorType == USB_DT_DEVICE || header->bDescriptorType == USB_DT_CONFIG) {
			udev_warn(ddev, "config %d contains an unexpected descriptor of type 0x%X, skipping\n", cfgno,
				  header->bDescriptorType);
		}
	}
	// Cuts the data at the last well-formed descriptor, so the second pass never meets a bad
	// length. If 100 bytes are read and the last is a stray, size becomes 90 after a 9-byte header
	// and wTotalLength becomes 99.
	size = (int)(buffer2 - buffer);
	config->desc.wTotalLength = (u16)(buffer2 - buffer0);

	if (n != nintf)
		udev_warn(ddev, "config %d has %d interface%s, different from the descriptor's value: %d\n", cfgno, n,
			  plural(n), nintf_orig);
	else if (n == 0)
		udev_warn(ddev, "config %d has no interfaces?\n", cfgno);
	// From here the count is the number of interfaces found, not the number announced. It bounds
	// intf_cache here, in parse_interface and in usb_destroy_configuration.
	config->desc.bNumInterfaces = (u8)(nintf = n);

	for (i = 0; i < nintf; ++i) {
		for (j = 0; j < nintf; ++j)
			if (inums[j] == i)
				break;
		if (j >= nintf)
			udev_warn(ddev, "config %d has no interface number %d\n", cfgno, i);
	}

	for (i = 0; i < nintf; ++i) {
		j = nalts[i];
		if (j > USB_MAXALTSETTING) {
			udev_warn(ddev, "too many alternate settings for config %d interface %d: %d, using maximum allowed: %d\n",
				  cfgno, inums[i], j, USB_MAXALTSETTING);
			// The limit is written back to nalts because parse_interface checks it against the
			// slots allocated just below.
			nalts[i] = (u8)(j = USB_MAXALTSETTING);
		}
		auto *intfc = (usb_interface_cache *)kzalloc(sizeof(usb_interface_cache) +
								     sizeof(usb_host_interface) * (size_t)j,
							     GFP_KERNEL);
		// Stored before the null test. On failure this slot and the later ones are null, and
		// usb_destroy_configuration skips them while freeing the earlier ones.
		config->intf_cache[i] = intfc;
		if (!intfc)
			return -ENOMEM;
		// This first reference belongs to the configuration and is dropped in
		// usb_destroy_configuration.
		kref_init(&intfc->ref);
	}

	// Descriptors between the configuration header and the first interface, often class-specific,
	// stay reachable through extra.
	config->extra = buffer;
	i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, &n);
	config->extralen = i;
	if (n > 0)
		udev_dbg(ddev, "skipped %d descriptor%s after %s\n", n, plural(n), "configuration");
	buffer += i;
	size -= i;

	// Each call consumes at least its interface descriptor, so the loop ends. An error leaves
	// partly filled caches for usb_destroy_configuration.
	while (size > 0) {
		retval = parse_interface(ddev, cfgno, config, buffer, size, inums, nalts, udev->speed);
		if (retval < 0)
			return retval;
		buffer += retval;
		size -= retval;
	}

	// Gaps in the altsetting numbers are only reported. The array is in the order the device sent,
	// so an index is not always the altsetting number.
	for (i = 0; i < nintf; ++i) {
		usb_interface_cache *intfc = config->intf_cache[i];
		for (j = 0; j < (int)intfc->num_altsetting; ++j) {
			for (n = 0; n < (int)intfc->num_altsetting; ++n)
				if (intfc->altsetting[n].desc.bAlternateSetting == j)
					break;
			if (n >= (int)intfc->num_altsetting)
				udev_warn(ddev, "config %d interface %d has no altsetting %d\n", cfgno, inums[i], j);
		}
	}
	return 0;
}

// Runs when the last reference to the cache is dropped. Only the first num_altsetting entries were
// filled, and endpoint may be null in one that has no endpoints or whose allocation failed.
extern "C" void usb_release_interface_cache(kref *ref)
{
	auto *intfc = container_of(ref, usb_interface_cache, ref);
	for (unsigned int j = 0; j < intfc->num_altsetting; j++) {
		usb_host_interface *alt = &intfc->altsetting[j];
		for (int k = 0; alt->endpoint && k < alt->desc.bNumEndpoints; k++)
			kfree(alt->endpoint[k].ss_ep_comp);
		kfree(alt->endpoint);
		kfree(alt->string);
	}
	kfree(intfc);
}

// Frees what usb_get_configuration built, including a partial result. It relies on
// bNumConfigurations, which that function lowers on failure to the entries that hold something.
// Both pointers are cleared, so a second call does nothing.
extern "C" void usb_destroy_configuration(usb_device *dev)
{
	if (!dev->config)
		return;
	if (dev->rawdescriptors) {
		for (int i = 0; i < dev->descriptor.bNumConfigurations; i++)
			kfree(dev->rawdescriptors[i]);
		kfree(dev->rawdescriptors);
		dev->rawdescriptors = nullptr;
	}
	for (int c = 0; c < dev->descriptor.bNumConfigurations; c++) {
		usb_host_config *cf = &dev->config[c];
		kfree(cf->string);
		// An entry that failed its header check has a count of 0, so no cache is touched.
		for (int i = 0; i < cf->desc.bNumInterfaces; i++)
			if (cf->intf_cache[i])
				kref_put(&cf->intf_cache[i]->ref, usb_release_interface_cache);
	}
	kfree(dev->config);
	dev->config = nullptr;
}

extern "C" int usb_get_configuration(usb_device *dev)
{
	device *ddev = &dev->dev;
	int ncfg = dev->descriptor.bNumConfigurations;
	int result = 0;
	unsigned int cfgno;
	usb_config_descriptor *desc;

	// A device that is not authorized succeeds with zero configurations, and no descriptors are
	// requested from it.
	if (!dev->authorized) {
		dev->descriptor.bNumConfigurations = 0;
		return 0;
	}
	if (ncfg > USB_MAXCONFIG) {
		udev_warn(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg, USB_MAXCONFIG);
		dev->descriptor.bNumConfigurations = (u8)(ncfg = USB_MAXCONFIG);
	}
	if (ncfg < 1) {
		udev_err(ddev, "no configurations\n");
		return -EINVAL;
	}
	// Both arrays are zeroed and sized by the limited count, so entries not reached hold null
	// pointers and zero counts.
	dev->config = (usb_host_config *)kzalloc(sizeof(usb_host_config) * (size_t)ncfg, GFP_KERNEL);
	dev->rawdescriptors = (char **)kzalloc(sizeof(char *) * (size_t)ncfg, GFP_KERNEL);
	desc = (usb_config_descriptor *)kmalloc(USB_DT_CONFIG_SIZE, GFP_KERNEL);
	if (!dev->config || !dev->rawdescriptors || !desc) {
		kfree(desc);
		kfree(dev->rawdescriptors);
		dev->rawdescriptors = nullptr;
		kfree(dev->config);
		dev->config = nullptr;
		udev_err(ddev, "out of memory\n");
		return -ENOMEM;
	}
	for (cfgno = 0; cfgno < (unsigned int)ncfg; cfgno++) {
		// The first read fetches only the fixed header, to learn the full length from
		// wTotalLength.
		result = usb_get_descriptor(dev, USB_DT_CONFIG, (u8)cfgno, desc, USB_DT_CONFIG_SIZE);
		if (result < 0) {
			udev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start", result);
			udev_err(ddev, "chopping to %d config(s)\n", cfgno);
			// Nothing is stored for this index yet, so the count excludes it. A failed header read
			// ends the list without an error, and the configurations before it stay usable.
			dev->descriptor.bNumConfigurations = (u8)cfgno;
			result = 0;
			// wTotalLength is in bytes 2 and 3, so fewer than 4 bytes would leave it unset in
			// desc.
			break;
		} else if (result < 4) {
			udev_err(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno,
				 USB_DT_CONFIG_SIZE, result);
			result = -EINVAL;
			dev->descriptor.bNumConfigurations = (u8)cfgno;
			break;
		}
		// Never less than the header, which the parser copies whole: a device that reports 4 still
		// gets a 9-byte buffer.
		int length = desc->wTotalLength > USB_DT_CONFIG_SIZE ? desc->wTotalLength : USB_DT_CONFIG_SIZE;
		// Zeroed: a short read leaves header bytes that sysfs shows.
		auto *bigbuffer = (unsigned char *)kzalloc((size_t)length, GFP_KERNEL);
		if (!bigbuffer) {
			result = -ENOMEM;
			dev->descriptor.bNumConfigurations = (u8)cfgno;
			break;
		}
		result = usb_get_descriptor(dev, USB_DT_CONFIG, (u8)cfgno, bigbuffer, length);
		if (result < 0) {
			udev_err(ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
			kfree(bigbuffer);
			dev->descriptor.bNumConfigurations = (u8)cfgno;
			break;
		}
		if (result < length) {
			udev_warn(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, length,
				  result);
			// The parser may walk only the bytes that arrived; the rest of the buffer is zero.
			length = result;
		}
		// Stored before parsing, because the parsed entries point into this buffer and
		// usb_destroy_configuration must free it even if parsing fails.
		dev->rawdescriptors[cfgno] = (char *)bigbuffer;
		result = usb_parse_configuration(dev, (int)cfgno, &dev->config[cfgno], bigbuffer, length);
		if (result < 0) {
			// Unlike the earlier exits this one counts the failed entry, since it already owns a
			// raw buffer and perhaps some caches.
			dev->descriptor.bNumConfigurations = (u8)(cfgno + 1);
			break;
		}
	}
	kfree(desc);
	if (result == -ENOMEM)
		udev_err(ddev, "out of memory\n");
	return result;
}
