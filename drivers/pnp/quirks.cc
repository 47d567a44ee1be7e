// Corrections of the options (and, for motherboard devices, resources)
// of known PnP devices, applied as each device is added.
#include "drivers/pnp/base.h"
#include "vorix/pci.h"
#include "vorix/slab.h"
#include "vorix/string.h"

static void quirk_awe32_add_ports(pnp_dev *dev, pnp_option *option, unsigned int offset)
{
	auto *new_option = (pnp_option *)kmalloc(sizeof(pnp_option), GFP_KERNEL);
	if (!new_option) {
		pnp_msg(KERN_ERR, &dev->dev, "couldn't add ioport region to option set %d\n",
			(int)pnp_option_set(option));
		return;
	}
	*new_option = *option;
	new_option->u.port.min += offset;
	new_option->u.port.max += offset;
	list_add(&new_option->list, &option->list);
	pnp_msg(KERN_INFO, &dev->dev, "added ioport region %#llx-%#llx to set %d\n",
		(unsigned long long)new_option->u.port.min, (unsigned long long)new_option->u.port.max,
		(int)pnp_option_set(option));
}

static void quirk_awe32_resources(pnp_dev *dev)
{
	pnp_option *option;
	unsigned int set = ~0u;
	// Copies go right after the original: +0x800 first so +0x400 ends
	// up between them.
	list_for_each_entry(option, &dev->options, list) {
		if (pnp_option_is_dependent(option) && pnp_option_set(option) != set) {
			set = pnp_option_set(option);
			quirk_awe32_add_ports(dev, option, 0x800);
			quirk_awe32_add_ports(dev, option, 0x400);
		}
	}
}

static void quirk_cmi8330_resources(pnp_dev *dev)
{
	pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (!pnp_option_is_dependent(option))
			continue;
		if (option->type == IORESOURCE_IRQ) {
			struct pnp_irq *irq = &option->u.irq;
			irq->map = pnp_irq_mask{};
			pnp_irq_mask_set(&irq->map, 5);
			pnp_irq_mask_set(&irq->map, 7);
			pnp_irq_mask_set(&irq->map, 10);
			pnp_msg(KERN_INFO, &dev->dev, "set possible IRQs in option set %d to 5, 7, 10\n",
				(int)pnp_option_set(option));
		} else if (option->type == IORESOURCE_DMA) {
			pnp_dma *dma = &option->u.dma;
			if ((dma->flags & IORESOURCE_DMA_TYPE_MASK) == IORESOURCE_DMA_8BIT && dma->map != 0x0a) {
				pnp_msg(KERN_INFO, &dev->dev,
					"changing possible DMA channel mask in option set %d from %#02x to 0x0A (1, 3)\n",
					(int)pnp_option_set(option), dma->map);
				dma->map = 0x0a;
			}
		}
	}
}

static void quirk_sb16audio_resources(pnp_dev *dev)
{
	pnp_option *option;
	unsigned int prev_flags = 0;
	int port = 0;
	bool first = true;
	list_for_each_entry(option, &dev->options, list) {
		if (first || option->flags != prev_flags) {
			prev_flags = option->flags;
			port = 0;
			first = false;
		}
		if (pnp_option_is_dependent(option) && option->type == IORESOURCE_IO) {
			port++;
			if (port == 3 && option->u.port.min == option->u.port.max) {
				pnp_port *p = &option->u.port;
				p->max += 0x70;
				pnp_msg(KERN_INFO, &dev->dev, "increased option port range from %#llx-%#llx to %#llx-%#llx\n",
					(unsigned long long)p->min, (unsigned long long)p->min, (unsigned long long)p->min,
					(unsigned long long)p->max);
			}
		}
	}
}

static void quirk_ad1815_mpu_resources(pnp_dev *dev)
{
	pnp_option *option, *irq_option = nullptr;
	unsigned int independent_irqs = 0;
	list_for_each_entry(option, &dev->options, list) {
		if (option->type == IORESOURCE_IRQ && !pnp_option_is_dependent(option)) {
			independent_irqs++;
			irq_option = option;
		}
	}
	if (independent_irqs != 1)
		return;
	irq_option->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
	pnp_msg(KERN_INFO, &dev->dev, "made independent IRQ optional\n");
}

static pnp_option *pnp_clone_dependent_set(pnp_dev *dev, unsigned int set)
{
	pnp_option *tail = nullptr, *option;
	list_for_each_entry(option, &dev->options, list)
		if (pnp_option_is_dependent(option))
			tail = option;
	if (!tail) {
		pnp_msg(KERN_ERR, &dev->dev, "no dependent option sets\n");
		return nullptr;
	}
	unsigned int flags = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_FUNCTIONAL);
	pnp_option *first_new = nullptr;
	list_for_each_entry(option, &dev->options, list) {
		if (option == first_new)
			break;
		if (pnp_option_is_dependent(option) && pnp_option_set(option) == set) {
			auto *new_option = (pnp_option *)kmalloc(sizeof(pnp_option), GFP_KERNEL);
			if (!new_option) {
				pnp_msg(KERN_ERR, &dev->dev, "couldn't clone dependent set %d\n", set);
				return nullptr;
			}
			*new_option = *option;
			new_option->flags = flags;
			if (!first_new)
				first_new = new_option;
			list_add(&new_option->list, &tail->list);
			tail = new_option;
		}
	}
	return first_new;
}

static void quirk_add_irq_optional_dependent_sets(pnp_dev *dev)
{
	unsigned int num_sets = dev->num_dependent_sets;
	for (unsigned int i = 0; i < num_sets; i++) {
		pnp_option *new_option = pnp_clone_dependent_set(dev, i);
		if (!new_option)
			return;
		unsigned long set = pnp_option_set(new_option);
		for (pnp_option *option = new_option; &option->list != &dev->options &&
						      pnp_option_is_dependent(option) && pnp_option_set(option) == set;
		     option = list_entry(option->list.next, pnp_option, list)) {
			if (option->type == IORESOURCE_IRQ)
				option->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
			dbg_pnp_show_option(dev, option);
		}
		pnp_msg(KERN_INFO, &dev->dev, "added dependent option set %d (same as set %d except IRQ optional)\n",
			(int)set, i);
	}
}

// Motherboard ranges that cut into a PCI BAR without covering it whole
// would keep the PCI device from its own registers.
static void quirk_system_pci_resources(pnp_dev *dev)
{
	pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		for (int i = 0; i < 12; i++) {
			resource *r = &pdev->resource[i];
			unsigned long type = r->flags & (IORESOURCE_IO | IORESOURCE_MEM);
			if (!type || pnp_resource_len(r) == 0)
				continue;
			resource *res;
			for (unsigned j = 0; (res = pnp_get_resource(dev, type, j)); j++) {
				if (res->start == 0 && res->end == 0)
					continue;
				resource_size_t pnp_start = res->start, pnp_end = res->end;
				if (pnp_start > r->end || pnp_end < r->start ||
				    (pnp_start <= r->start && pnp_end >= r->end))
					continue;
				pnp_msg(KERN_WARNING, &dev->dev,
					"%s resource (0x%llx-0x%llx) overlaps %s BAR %d (0x%llx-0x%llx), disabling\n",
					pnp_resource_type_name(res), (unsigned long long)pnp_start,
					(unsigned long long)pnp_end, pci_name(pdev), i, (unsigned long long)r->start,
					(unsigned long long)r->end);
				res->flags |= IORESOURCE_DISABLED;
			}
		}
	}
}

struct pnp_fixup {
	char id[PNP_ID_LEN];
	void (*quirk_function)(pnp_dev *dev);
};

static const pnp_fixup pnp_fixups[] = {
	{"CTL0021", quirk_awe32_resources},
	{"CTL0022", quirk_awe32_resources},
	{"CTL0023", quirk_awe32_resources},
	{"@X@0001", quirk_cmi8330_resources},
	{"CTL0001", quirk_sb16audio_resources},
	{"CTL0031", quirk_sb16audio_resources},
	{"CTL0041", quirk_sb16audio_resources},
	{"CTL0042", quirk_sb16audio_resources},
	{"CTL0043", quirk_sb16audio_resources},
	{"CTL0044", quirk_sb16audio_resources},
	{"CTL0045", quirk_sb16audio_resources},
	{"ADS7151", quirk_ad1815_mpu_resources},
	{"ADS7181", quirk_add_irq_optional_dependent_sets},
	{"AZT0002", quirk_add_irq_optional_dependent_sets},
	{"PNP0c01", quirk_system_pci_resources},
	{"PNP0c02", quirk_system_pci_resources},
	{"", nullptr},
};

extern "C" void pnp_fixup_device(pnp_dev *dev)
{
	for (const pnp_fixup *f = pnp_fixups; *f->id; f++) {
		if (!compare_pnp_id(dev->id, f->id))
			continue;
		pnp_dbg(&dev->dev, "%s: calling %pF\n", f->id, (void *)f->quirk_function);
		f->quirk_function(dev);
	}
}
