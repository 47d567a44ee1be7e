// PnP resource tables and options, the boot-time reservations, and the
// conflict checks the manager runs on every candidate.
#include "drivers/pnp/base.h"
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
void pcibios_penalize_isa_irq(int irq, int active);

int pnp_reserve_irq[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_dma[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_io[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_mem[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
DEFINE_MUTEX(pnp_res_mutex);
}

// A comma-separated list into the array from its first element; stops
// after an item not followed by a comma, or when the array is full.
static void parse_reserve(char *str, int *array, int n)
{
	for (int i = 0; i < n; i++)
		if (get_option(&str, &array[i]) != 2)
			break;
}
static int __init pnp_setup_reserve_irq(char *str) { parse_reserve(str, pnp_reserve_irq, 16); return 1; }
static int __init pnp_setup_reserve_dma(char *str) { parse_reserve(str, pnp_reserve_dma, 8); return 1; }
static int __init pnp_setup_reserve_io(char *str) { parse_reserve(str, pnp_reserve_io, 16); return 1; }
static int __init pnp_setup_reserve_mem(char *str) { parse_reserve(str, pnp_reserve_mem, 16); return 1; }
__setup("pnp_reserve_irq=", pnp_setup_reserve_irq);
__setup("pnp_reserve_dma=", pnp_setup_reserve_dma);
__setup("pnp_reserve_io=", pnp_setup_reserve_io);
__setup("pnp_reserve_mem=", pnp_setup_reserve_mem);

static unsigned long pnp_resource_type(const resource *res) { return res->flags & PNP_RES_TYPE_MASK; }

extern "C" {

/* Options. */

pnp_option *pnp_build_option(pnp_dev *dev, unsigned long type, unsigned int option_flags)
{
	auto *option = (pnp_option *)pnp_alloc(sizeof(pnp_option));
	if (!option)
		return nullptr;
	option->flags = option_flags;
	option->type = type;
	list_add_tail(&option->list, &dev->options);
	return option;
}

int pnp_register_irq_resource(pnp_dev *dev, unsigned int option_flags, const pnp_irq_mask *map, unsigned char flags)
{
	pnp_option *option = pnp_build_option(dev, IORESOURCE_IRQ, option_flags);
	if (!option)
		return -ENOMEM;
	option->u.irq.map = *map;
	option->u.irq.flags = flags;
	for (int i = 0; i < 16; i++)
		if (pnp_irq_mask_test(map, i))
			pcibios_penalize_isa_irq(i, 0);
	dbg_pnp_show_option(dev, option);
	return 0;
}

int pnp_register_dma_resource(pnp_dev *dev, unsigned int option_flags, unsigned char map, unsigned char flags)
{
	pnp_option *option = pnp_build_option(dev, IORESOURCE_DMA, option_flags);
	if (!option)
		return -ENOMEM;
	option->u.dma.map = map;
	option->u.dma.flags = flags;
	dbg_pnp_show_option(dev, option);
	return 0;
}

static int register_range(pnp_dev *dev, unsigned long type, unsigned int option_flags, resource_size_t min,
			  resource_size_t max, resource_size_t align, resource_size_t size, unsigned char flags)
{
	pnp_option *option = pnp_build_option(dev, type, option_flags);
	if (!option)
		return -ENOMEM;
	pnp_port *p = &option->u.port;	/* ports and memory have one shape */
	p->min = min;
	p->max = max;
	p->align = align;
	p->size = size;
	p->flags = flags;
	dbg_pnp_show_option(dev, option);
	return 0;
}

int pnp_register_port_resource(pnp_dev *dev, unsigned int option_flags, resource_size_t min, resource_size_t max,
			       resource_size_t align, resource_size_t size, unsigned char flags)
{
	return register_range(dev, IORESOURCE_IO, option_flags, min, max, align, size, flags);
}

int pnp_register_mem_resource(pnp_dev *dev, unsigned int option_flags, resource_size_t min, resource_size_t max,
			      resource_size_t align, resource_size_t size, unsigned char flags)
{
	return register_range(dev, IORESOURCE_MEM, option_flags, min, max, align, size, flags);
}

void pnp_free_options(pnp_dev *dev)
{
	pnp_option *option, *tmp;
	list_for_each_entry_safe(option, tmp, &dev->options, list) {
		list_del(&option->list);
		kfree(option);
	}
}

const char *pnp_option_priority_name(pnp_option *option)
{
	switch (pnp_option_priority(option)) {
	case PNP_RES_PRIORITY_PREFERRED:
		return "preferred";
	case PNP_RES_PRIORITY_ACCEPTABLE:
		return "acceptable";
	case PNP_RES_PRIORITY_FUNCTIONAL:
		return "functional";
	}
	return "invalid";
}

int pnp_possible_config(pnp_dev *dev, int type, resource_size_t start, resource_size_t size)
{
	pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (option->type != (unsigned long)type)
			continue;
		switch (option->type) {
		case IORESOURCE_IO:
		case IORESOURCE_MEM:
			if (option->u.port.min == start && option->u.port.size == size)
				return 1;
			break;
		case IORESOURCE_IRQ:
			if (start < PNP_IRQ_NR && pnp_irq_mask_test(&option->u.irq.map, (unsigned)start))
				return 1;
			break;
		case IORESOURCE_DMA:
			if (start < 8 && (option->u.dma.map & (1 << start)))
				return 1;
			break;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pnp_possible_config);

/* The resource table. */

resource *pnp_get_resource(pnp_dev *dev, unsigned long type, unsigned int num)
{
	if (!dev)
		return nullptr;
	pnp_resource *pnp_res;
	list_for_each_entry(pnp_res, &dev->resources, list) {
		resource *res = &pnp_res->res;
		if (pnp_resource_type(res) == type && num-- == 0)
			return res;
	}
	return nullptr;
}
EXPORT_SYMBOL(pnp_get_resource);

const char *pnp_resource_type_name(resource *res)
{
	switch (pnp_resource_type(res)) {
	case IORESOURCE_IO:
		return "io";
	case IORESOURCE_MEM:
		return "mem";
	case IORESOURCE_IRQ:
		return "irq";
	case IORESOURCE_DMA:
		return "dma";
	}
	return "";
}

static pnp_resource *pnp_new_resource(pnp_dev *dev)
{
	auto *pnp_res = (pnp_resource *)kzalloc(sizeof(pnp_resource), GFP_KERNEL);
	if (!pnp_res)
		return nullptr;
	list_add_tail(&pnp_res->list, &dev->resources);
	return pnp_res;
}

pnp_resource *pnp_add_resource(pnp_dev *dev, resource *res)
{
	pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res)
		return nullptr;
	pnp_res->res = *res;
	return pnp_res;
}

pnp_resource *pnp_add_irq_resource(pnp_dev *dev, int irq, int flags)
{
	pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		pnp_msg(KERN_ERR, &dev->dev, "can't add resource for IRQ %d\n", irq);
		return nullptr;
	}
	pnp_res->res.flags = IORESOURCE_IRQ | (unsigned)flags;
	pnp_res->res.start = pnp_res->res.end = (resource_size_t)(s64)irq;
	pnp_dbg(&dev->dev, "  add irq %d flags %#x\n", irq, flags);
	return pnp_res;
}

pnp_resource *pnp_add_dma_resource(pnp_dev *dev, int dma, int flags)
{
	pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		pnp_msg(KERN_ERR, &dev->dev, "can't add resource for DMA %d\n", dma);
		return nullptr;
	}
	pnp_res->res.flags = IORESOURCE_DMA | (unsigned)flags;
	pnp_res->res.start = pnp_res->res.end = (resource_size_t)(s64)dma;
	pnp_dbg(&dev->dev, "  add dma %d flags %#x\n", dma, flags);
	return pnp_res;
}

pnp_resource *pnp_add_io_resource(pnp_dev *dev, resource_size_t start, resource_size_t end, int flags)
{
	pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		pnp_msg(KERN_ERR, &dev->dev, "can't add resource for IO %#llx-%#llx\n", (unsigned long long)start,
			(unsigned long long)end);
		return nullptr;
	}
	pnp_res->res.flags = IORESOURCE_IO | (unsigned)flags;
	pnp_res->res.start = start;
	pnp_res->res.end = end;
	pnp_dbg(&dev->dev, "  add io  %#llx-%#llx flags %#x\n", (unsigned long long)start, (unsigned long long)end,
		flags);
	return pnp_res;
}

pnp_resource *pnp_add_mem_resource(pnp_dev *dev, resource_size_t start, resource_size_t end, int flags)
{
	pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		pnp_msg(KERN_ERR, &dev->dev, "can't add resource for MEM %#llx-%#llx\n", (unsigned long long)start,
			(unsigned long long)end);
		return nullptr;
	}
	pnp_res->res.flags = IORESOURCE_MEM | (unsigned)flags;
	pnp_res->res.start = start;
	pnp_res->res.end = end;
	pnp_dbg(&dev->dev, "  add mem %#llx-%#llx flags %#x\n", (unsigned long long)start, (unsigned long long)end,
		flags);
	return pnp_res;
}

void pnp_free_resource(pnp_resource *pnp_res)
{
	list_del(&pnp_res->list);
	kfree(pnp_res);
}

void pnp_free_resources(pnp_dev *dev)
{
	pnp_resource *pnp_res, *tmp;
	list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list)
		pnp_free_resource(pnp_res);
}

void pnp_init_resources(pnp_dev *dev) { pnp_free_resources(dev); }

void pnp_clean_resource_table(pnp_dev *dev)
{
	pnp_resource *pnp_res, *tmp;
	list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list)
		if (pnp_res->res.flags & IORESOURCE_PNP_AUTO)
			pnp_free_resource(pnp_res);
}

int pnp_is_active(pnp_dev *dev)
{
	resource *res;
	res = pnp_get_resource(dev, IORESOURCE_IO, 0);
	if (res && !(res->start == 0 && pnp_resource_len(res) <= 1))
		return 1;
	res = pnp_get_resource(dev, IORESOURCE_MEM, 0);
	if (res && !(res->start == 0 && pnp_resource_len(res) <= 1))
		return 1;
	res = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
	if (res && res->start != (resource_size_t)-1)
		return 1;
	res = pnp_get_resource(dev, IORESOURCE_DMA, 0);
	if (res && res->start != (resource_size_t)-1)
		return 1;
	return 0;
}
EXPORT_SYMBOL(pnp_is_active);

int pnp_range_reserved(resource_size_t start, resource_size_t end)
{
	pnp_dev *dev;
	list_for_each_entry(dev, &pnp_global, global_list) {
		pnp_resource *pnp_res;
		list_for_each_entry(pnp_res, &dev->resources, list) {
			resource *res = &pnp_res->res;
			if (res->start <= end && start <= res->end)
				return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pnp_range_reserved);
}

/* Conflict checks. */

static bool ranged_conflict(resource_size_t s1, resource_size_t e1, resource_size_t s2, resource_size_t e2)
{
	return s1 <= e2 && e1 >= s2;
}

// Other devices' enabled entries of a type overlapping [s, e].
static bool other_devices_conflict(pnp_dev *dev, unsigned long type, resource_size_t s, resource_size_t e)
{
	pnp_dev *tdev;
	list_for_each_entry(tdev, &pnp_global, global_list) {
		if (tdev == dev)
			continue;
		resource *tres;
		for (unsigned i = 0; (tres = pnp_get_resource(tdev, type, i)); i++) {
			if (tres->flags & IORESOURCE_DISABLED)
				continue;
			if (ranged_conflict(s, e, tres->start, tres->end))
				return true;
		}
	}
	return false;
}

static int check_range(pnp_dev *dev, resource *res, unsigned long type, resource *root, const int *reserve)
{
	if (res->flags & IORESOURCE_DISABLED)
		return 1;
	resource_size_t s = res->start, e = res->end;
	if (!dev->active && __check_region(root, s, e - s + 1))
		return 0;
	for (int i = 0; i < 8; i++) {
		resource_size_t rb = (resource_size_t)(s64)reserve[i * 2];
		resource_size_t re = (resource_size_t)(s64)(int)(reserve[i * 2] + reserve[i * 2 + 1] - 1);
		if (ranged_conflict(s, e, rb, re))
			return 0;
	}
	resource *tres;
	for (unsigned i = 0; (tres = pnp_get_resource(dev, type, i)); i++)
		if (tres != res && ranged_conflict(s, e, tres->start, tres->end))
			return 0;
	return other_devices_conflict(dev, type, s, e) ? 0 : 1;
}

// A trial request of a line that may be shared.
#define PNP_IRQF_PROBE_SHARED 0x00000100

static int pnp_test_handler(int, void *) { return IRQ_HANDLED; }

extern "C" {

int pnp_check_port(pnp_dev *dev, resource *res)
{
	return check_range(dev, res, IORESOURCE_IO, &ioport_resource, pnp_reserve_io);
}

int pnp_check_mem(pnp_dev *dev, resource *res)
{
	return check_range(dev, res, IORESOURCE_MEM, &iomem_resource, pnp_reserve_mem);
}

// PCI devices using the line, and IDE controllers with a channel in
// legacy mode on 14 or 15.
static bool pci_uses_irq(pnp_dev *dev, unsigned int irq)
{
	pci_dev *pci = nullptr;
	while ((pci = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pci)) != nullptr) {
		if (pci->irq == irq) {
			pnp_dbg(&dev->dev, "  device %s using irq %d\n", pci_name(pci), irq);
			pci_dev_put(pci);
			return true;
		}
		u32 klass;
		(void)pci_read_config_dword(pci, 0x08, &klass);
		u8 progif = (klass >> 8) & 0xff;
		if ((klass >> 16) == 0x0101 && (progif & 5) != 5 && (irq == 14 || irq == 15)) {
			pnp_dbg(&dev->dev, "  legacy IDE device %s using irq %d\n", pci_name(pci), irq);
			pci_dev_put(pci);
			return true;
		}
	}
	return false;
}

int pnp_check_irq(pnp_dev *dev, resource *res)
{
	if (res->flags & IORESOURCE_DISABLED)
		return 1;
	resource_size_t irq = res->start;
	if (irq > 15)
		return 0;
	for (int i = 0; i < 16; i++)
		if (pnp_reserve_irq[i] == (int)irq)
			return 0;
	resource *tres;
	for (unsigned i = 0; (tres = pnp_get_resource(dev, IORESOURCE_IRQ, i)); i++)
		if (tres != res && tres->start == irq)
			return 0;
	if (pci_uses_irq(dev, (unsigned)irq))
		return 0;
	if (!dev->active) {
		if (request_irq((unsigned)irq, pnp_test_handler, IRQF_DISABLED | PNP_IRQF_PROBE_SHARED, "pnp", nullptr))
			return 0;
		free_irq((unsigned)irq, nullptr);
	}
	return other_devices_conflict(dev, IORESOURCE_IRQ, irq, irq) ? 0 : 1;
}

int pnp_check_dma(pnp_dev *dev, resource *res)
{
	if (res->flags & IORESOURCE_DISABLED)
		return 1;
	resource_size_t dma = res->start;
	if (dma > 7 || dma == 4)
		return 0;
	for (int i = 0; i < 8; i++)
		if (pnp_reserve_dma[i] == (int)dma)
			return 0;
	resource *tres;
	for (unsigned i = 0; (tres = pnp_get_resource(dev, IORESOURCE_DMA, i)); i++)
		if (tres != res && tres->start == dma)
			return 0;
	if (!dev->active) {
		if (request_dma((unsigned)dma, "pnp"))
			return 0;
		free_dma((unsigned)dma);
	}
	return other_devices_conflict(dev, IORESOURCE_DMA, dma, dma) ? 0 : 1;
}

/* Debug dumps. */

void dbg_pnp_show_resources(pnp_dev *dev, const char *desc)
{
	if (!pnp_debug)
		return;
	if (list_empty(&dev->resources)) {
		pnp_dbg(&dev->dev, "%s: no current resources\n", desc);
		return;
	}
	pnp_dbg(&dev->dev, "%s: current resources:\n", desc);
	pnp_resource *pnp_res;
	list_for_each_entry(pnp_res, &dev->resources, list) {
		resource *res = &pnp_res->res;
		char buf[128];
		int len = snprintf(buf, sizeof(buf), "  %-3s ", pnp_resource_type_name(res));
		if (res->flags & IORESOURCE_DISABLED) {
			pnp_dbg(&dev->dev, "%sdisabled\n", buf);
			continue;
		}
		switch (pnp_resource_type(res)) {
		case IORESOURCE_IO:
		case IORESOURCE_MEM:
			snprintf(buf + len, sizeof(buf) - len, "%#llx-%#llx flags %#lx", (unsigned long long)res->start,
				 (unsigned long long)res->end, res->flags);
			break;
		default:
			snprintf(buf + len, sizeof(buf) - len, "%lld flags %#lx", (long long)res->start, res->flags);
		}
		pnp_dbg(&dev->dev, "%s\n", buf);
	}
}

void dbg_pnp_show_option(pnp_dev *dev, pnp_option *option)
{
	if (!pnp_debug)
		return;
	char buf[128];
	int len = 0, rem = sizeof(buf);
#define PUT(...)                                                   \
	do {                                                       \
		int n__ = snprintf(buf + len, rem, __VA_ARGS__);   \
		if (n__ >= rem)                                    \
			n__ = rem > 0 ? rem - 1 : 0;               \
		len += n__;                                        \
		rem -= n__;                                        \
	} while (0)
	if (pnp_option_is_dependent(option))
		PUT("  dependent set %d (%s) ", (int)pnp_option_set(option), pnp_option_priority_name(option));
	else
		PUT("  independent ");
	switch (option->type) {
	case IORESOURCE_IO:
	case IORESOURCE_MEM: {
		pnp_port *p = &option->u.port;
		PUT(option->type == IORESOURCE_IO ? "io  min %#llx max %#llx align %lld size %lld flags %#x"
						  : "mem min %#llx max %#llx align %lld size %lld flags %#x",
		    (unsigned long long)p->min, (unsigned long long)p->max, (long long)p->align, (long long)p->size,
		    p->flags);
		break;
	}
	case IORESOURCE_IRQ: {
		struct pnp_irq *irq = &option->u.irq;
		PUT("irq");
		bool any = false;
		for (int i = 0; i < PNP_IRQ_NR; i++)
			if (pnp_irq_mask_test(&irq->map, i)) {
				PUT(" %d", i);
				any = true;
			}
		if (!any)
			PUT(" <none>");
		PUT(" flags %#x", irq->flags);
		if (irq->flags & IORESOURCE_IRQ_OPTIONAL)
			PUT(" (optional)");
		break;
	}
	case IORESOURCE_DMA: {
		pnp_dma *dma = &option->u.dma;
		PUT("dma");
		if (!dma->map)
			PUT(" <none>");
		for (int i = 0; i < 8; i++)
			if (dma->map & (1 << i))
				PUT(" %d", i);
		PUT(" (bitmask %#x) flags %#x", dma->map, dma->flags);
		break;
	}
	}
#undef PUT
	pnp_dbg(&dev->dev, "%s\n", buf);
}
}
