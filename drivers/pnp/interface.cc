// The sysfs files of PnP devices: "options" (possible configurations),
// "resources" (current state, and commands that configure the device by
// hand) and "id".
#include "drivers/pnp/base.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Turns a device's options, resources and identifiers into sysfs text, and parses commands written
// to the resources file. The options and resources readers send their output through pnp_printf,
// which tracks the space left in the page, so the printing code needs no length checks of its own.
// Writes are accepted while no driver holds the device; they either go through the manager's
// activate, disable and auto-configure calls or edit the resource table directly. The table at the
// end ties these functions to the file names.
#define PNP_PAGE 4096

// Output into one page: a piece that would reach its end stops this and
// every later piece.
struct pnp_info_buffer {
	char *buffer;
	char *curr;
	// Characters written so far, without the closing zero.
	unsigned long size;
	// Capacity of the whole buffer, not the length of the text.
	unsigned long len;
	int stop;
};

static void pnp_printf(pnp_info_buffer *buffer, const char *fmt, ...) __printf(2, 3);
static void pnp_printf(pnp_info_buffer *buffer, const char *fmt, ...)
{
	if (buffer->stop)
		return;
	va_list args;
	va_start(args, fmt);
	int res = vsnprintf(buffer->curr, buffer->len - buffer->size, fmt, args);
	va_end(args);
	// vsnprintf returns the full length even when it had to cut. With 4090 characters used, a
	// piece of 5 fits and leaves a byte for the zero; a piece of 6 makes 4096, so it is dropped
	// whole by putting the zero back at its start.
	if (buffer->size + res >= buffer->len) {
		buffer->stop = 1;
		*buffer->curr = '\0';
		return;
	}
	buffer->curr += res;
	buffer->size += res;
}

static const char *mem_width(u8 flags)
{
	switch (flags & IORESOURCE_MEM_TYPE_MASK) {
	case IORESOURCE_MEM_8BIT:
		return "8-bit";
	case IORESOURCE_MEM_16BIT:
		return "16-bit";
	case IORESOURCE_MEM_8AND16BIT:
		return "8-bit&16-bit";
	}
	return "32-bit";
}

static void pnp_print_option(pnp_info_buffer *buffer, const char *space, pnp_option *option)
{
	switch (option->type) {
	case IORESOURCE_IO: {
		// The port alignment is printed less one, as a mask: 8 shows as 0x7, and 0 stays 0 instead
		// of wrapping. Memory alignment below is printed as it stands.
		pnp_port *port = &option->u.port;
		pnp_printf(buffer, "%sport %#llx-%#llx, align %#llx, size %#llx, %i-bit address decoding\n", space,
			   (unsigned long long)port->min, (unsigned long long)port->max,
			   port->align ? (unsigned long long)port->align - 1 : 0ULL, (unsigned long long)port->size,
			   port->flags & IORESOURCE_IO_16BIT_ADDR ? 16 : 10);
		break;
	}
	case IORESOURCE_MEM: {
		pnp_mem *mem = &option->u.mem;
		pnp_printf(buffer, "%sMemory %#llx-%#llx, align %#llx, size %#llx", space, (unsigned long long)mem->min,
			   (unsigned long long)mem->max, (unsigned long long)mem->align, (unsigned long long)mem->size);
		if (mem->flags & IORESOURCE_MEM_WRITEABLE)
			pnp_printf(buffer, ", writeable");
		if (mem->flags & IORESOURCE_MEM_CACHEABLE)
			pnp_printf(buffer, ", cacheable");
		if (mem->flags & IORESOURCE_MEM_RANGELENGTH)
			pnp_printf(buffer, ", range-length");
		if (mem->flags & IORESOURCE_MEM_SHADOWABLE)
			pnp_printf(buffer, ", shadowable");
		if (mem->flags & IORESOURCE_MEM_EXPANSIONROM)
			pnp_printf(buffer, ", expansion ROM");
		pnp_printf(buffer, ", %s\n", mem_width(mem->flags));
		break;
	}
	case IORESOURCE_IRQ: {
		struct pnp_irq *irq = &option->u.irq;
		pnp_printf(buffer, "%sirq ", space);
		bool first = true;
		for (int i = 0; i < PNP_IRQ_NR; i++) {
			if (!pnp_irq_mask_test(&irq->map, i))
				continue;
			if (!first)
				pnp_printf(buffer, ",");
			first = false;
			// On PC hardware the line wired as IRQ 2 arrives as IRQ 9, so both numbers share one
			// label.
			if (i == 2 || i == 9)
				pnp_printf(buffer, "2/9");
			else
				pnp_printf(buffer, "%i", i);
		}
		if (first)
			pnp_printf(buffer, "<none>");
		if (irq->flags & IORESOURCE_IRQ_HIGHEDGE)
			pnp_printf(buffer, " High-Edge");
		if (irq->flags & IORESOURCE_IRQ_LOWEDGE)
			pnp_printf(buffer, " Low-Edge");
		if (irq->flags & IORESOURCE_IRQ_HIGHLEVEL)
			pnp_printf(buffer, " High-Level");
		if (irq->flags & IORESOURCE_IRQ_LOWLEVEL)
			pnp_printf(buffer, " Low-Level");
		if (irq->flags & IORESOURCE_IRQ_OPTIONAL)
			pnp_printf(buffer, " (optional)");
		pnp_printf(buffer, "\n");
		break;
	}
	case IORESOURCE_DMA: {
		pnp_dma *dma = &option->u.dma;
		pnp_printf(buffer, "%sdma ", space);
		bool first = true;
		for (int i = 0; i < 8; i++) {
			if (!(dma->map & (1 << i)))
				continue;
			if (!first)
				pnp_printf(buffer, ",");
			first = false;
			pnp_printf(buffer, "%i", i);
		}
		if (first)
			pnp_printf(buffer, "<none>");
		static const char *const widths[] = {"8-bit", "8-bit&16-bit", "16-bit", "16-bit"};
		static const char *const speeds[] = {"compatible", "type-A", "type-B", "type-F"};
		pnp_printf(buffer, " %s", widths[dma->flags & IORESOURCE_DMA_TYPE_MASK]);
		if (dma->flags & IORESOURCE_DMA_MASTER)
			pnp_printf(buffer, " master");
		if (dma->flags & IORESOURCE_DMA_BYTE)
			pnp_printf(buffer, " byte-count");
		if (dma->flags & IORESOURCE_DMA_WORD)
			pnp_printf(buffer, " word-count");
		// The speed field starts at bit 6, so the shift turns it into an index into speeds.
		pnp_printf(buffer, " %s\n", speeds[(dma->flags & IORESOURCE_DMA_SPEED_MASK) >> 6]);
		break;
	}
	}
}

static ssize_t pnp_show_options(device *dmdev, device_attribute *, char *buf)
{
	pnp_dev *dev = to_pnp_dev(dmdev);
	pnp_info_buffer buffer = {buf, buf, 0, PNP_PAGE, 0};
	bool prev_dep = false;
	unsigned long prev_set = 0;
	pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		const char *indent;
		if (pnp_option_is_dependent(option)) {
			indent = "  ";
			unsigned long set = pnp_option_set(option);
			// A heading is printed when the set changes, and also when an independent option came
			// between. Options of set 0, set 0, none, set 0 give two headings for set 0.
			if (!prev_dep || set != prev_set)
				pnp_printf(&buffer, "Dependent: %02i - Priority %s\n", (int)set,
					   pnp_option_priority_name(option));
			prev_dep = true;
			prev_set = set;
		} else {
			prev_dep = false;
			indent = "";
		}
		pnp_print_option(&buffer, indent, option);
	}
	return buffer.size;
}

static ssize_t pnp_show_current_resources(device *dmdev, device_attribute *, char *buf)
{
	pnp_dev *dev = to_pnp_dev(dmdev);
	pnp_info_buffer buffer = {buf, buf, 0, PNP_PAGE, 0};
	pnp_printf(&buffer, "state = %s\n", dev->active ? "active" : "disabled");
	pnp_resource *pnp_res;
	list_for_each_entry(pnp_res, &dev->resources, list) {
		resource *res = &pnp_res->res;
		pnp_printf(&buffer, "%s", pnp_resource_type_name(res));
		// A disabled entry has no meaningful range or line, so the word replaces the numbers.
		if (res->flags & IORESOURCE_DISABLED) {
			pnp_printf(&buffer, " disabled\n");
			continue;
		}
		switch (res->flags & PNP_RES_TYPE_MASK) {
		case IORESOURCE_IO:
		case IORESOURCE_MEM:
			pnp_printf(&buffer, " %#llx-%#llx\n", (unsigned long long)res->start, (unsigned long long)res->end);
			break;
		case IORESOURCE_IRQ:
		case IORESOURCE_DMA:
			pnp_printf(&buffer, " %lld\n", (long long)res->start);
			break;
		}
	}
	return buffer.size;
}

static const char *skip_spaces_c(const char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

// Commands are matched by prefix without regard to case, so trailing text such as the newline from
// echo does no harm. An unknown command changes nothing and still reports the whole write as
// consumed.
static ssize_t pnp_set_current_resources(device *dmdev, device_attribute *, const char *ubuf, size_t count)
{
	pnp_dev *dev = to_pnp_dev(dmdev);
	int retval = 0;
	if (dev->status != PNP_READY) {
		pnp_msg(KERN_INFO, &dev->dev, "in use; can't configure\n");
		return -EBUSY;
	}
	const char *buf = skip_spaces_c(ubuf);
	if (!strnicmp(buf, "disable", 7)) {
		retval = pnp_disable_dev(dev);
	} else if (!strnicmp(buf, "activate", 8)) {
		retval = pnp_activate_dev(dev);
	} else if (!strnicmp(buf, "fill", 4)) {
		// Fill goes straight to the manager, whose helpers keep an entry they find already set;
		// auto empties the table first, so the choice starts afresh. On an active device both do
		// nothing and succeed.
		if (!dev->active)
			retval = pnp_auto_config_dev(dev);
	} else if (!strnicmp(buf, "auto", 4)) {
		if (!dev->active) {
			pnp_init_resources(dev);
			retval = pnp_auto_config_dev(dev);
		}
	} else if (!strnicmp(buf, "clear", 5)) {
		if (!dev->active)
			pnp_init_resources(dev);
	} else if (!strnicmp(buf, "get", 3)) {
		mutex_lock(&pnp_res_mutex);
		if (pnp_can_read(dev))
			dev->protocol->get(dev);
		mutex_unlock(&pnp_res_mutex);
	} else if (!strnicmp(buf, "set", 3)) {
		// The table of an active device describes what it is using, so set leaves it alone.
		if (dev->active)
			goto done;
		buf += 3;
		pnp_init_resources(dev);
		mutex_lock(&pnp_res_mutex);
		for (;;) {
			buf = skip_spaces_c(buf);
			char *end;
			if (!strnicmp(buf, "io", 2) || !strnicmp(buf, "mem", 3)) {
				bool io = !strnicmp(buf, "io", 2);
				buf += io ? 2 : 3;
				// Base 0 lets the prefix choose: 0x220 is hex, 220 is decimal.
				resource_size_t start = simple_strtoul(skip_spaces_c(buf), &end, 0);
				buf = skip_spaces_c(end);
				// Without a dash the range is the single address start.
				resource_size_t stop = start;
				if (*buf == '-') {
					buf = skip_spaces_c(buf + 1);
					stop = simple_strtoul(buf, &end, 0);
					buf = end;
				}
				// The entries get flags of 0, without the IORESOURCE_PNP_AUTO mark that the
				// manager puts on its own choices.
				if (io)
					pnp_add_io_resource(dev, start, stop, 0);
				else
					pnp_add_mem_resource(dev, start, stop, 0);
				continue;
			}
			if (!strnicmp(buf, "irq", 3) || !strnicmp(buf, "dma", 3)) {
				bool irq = !strnicmp(buf, "irq", 3);
				buf += 3;
				int n = (int)simple_strtoul(skip_spaces_c(buf), &end, 0);
				buf = end;
				if (irq)
					pnp_add_irq_resource(dev, n, 0);
				else
					pnp_add_dma_resource(dev, n, 0);
				continue;
			}
			break;
		}
		mutex_unlock(&pnp_res_mutex);
	}
done:
	if (retval < 0)
		return retval;
	return count;
}

static ssize_t pnp_show_current_ids(device *dmdev, device_attribute *, char *buf)
{
	char *str = buf;
	pnp_dev *dev = to_pnp_dev(dmdev);
	// One identifier to a line in list order, so the one given to pnp_alloc_dev comes first.
	for (pnp_id *pos = dev->id; pos; pos = pos->next)
		str += sprintf(str, "%s\n", pos->id);
	return str - buf;
}

extern "C" {
device_attribute pnp_interface_attrs[] = {
	__ATTR(resources, 0644, pnp_show_current_resources, pnp_set_current_resources),
	__ATTR(options, 0444, pnp_show_options, nullptr),
	__ATTR(id, 0444, pnp_show_current_ids, nullptr),
	__ATTR_NULL,
};
}
