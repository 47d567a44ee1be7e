// PCI interrupt link devices: the IRQs a link may take (_PRS), the one it
// has (_CRS), programming it (_SRS) on first use with the IRQ the penalty
// table likes best, and switching it off (_DIS) while unused.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_link.h"
#include "asm/acpi.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/sysdev.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define PREFIX "ACPI: "
#define ACPI_MAX_IRQS 256
#define ACPI_MAX_ISA_IRQ 16
#define ACPI_PCI_LINK_MAX_POSSIBLE 16

#define PIRQ_PENALTY_PCI_AVAILABLE 0
#define PIRQ_PENALTY_PCI_POSSIBLE 0x100
#define PIRQ_PENALTY_PCI_USING 0x1000
#define PIRQ_PENALTY_ISA_TYPICAL 0x10000
#define PIRQ_PENALTY_ISA_USED 0x100000
#define PIRQ_PENALTY_ISA_ALWAYS 0x1000000

struct pci_link_record {
	acpi_device_record *device;
	struct {
		u8 active;	/* 0: none */
		u8 triggering;	/* 0 level, 1 edge */
		u8 polarity;	/* 0 active high, 1 active low */
		u8 resource_type;
		u8 possible_count;
		u8 possible[ACPI_PCI_LINK_MAX_POSSIBLE];
		u8 initialized : 1;
	} irq;
	int refcnt;
	list_head list;
};

static LIST_HEAD(acpi_link_list);
static DEFINE_MUTEX(acpi_link_lock);

extern "C" {
int acpi_irq_penalty[ACPI_MAX_IRQS] = {
	PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE,
	PIRQ_PENALTY_ISA_USED, PIRQ_PENALTY_ISA_USED, PIRQ_PENALTY_ISA_USED, PIRQ_PENALTY_ISA_USED,
};
int acpi_irq_balance = -1;
}

// ---- resource templates: the IRQ and extended IRQ descriptors ----

bool acpi_link_next_irq_descriptor(const u8 *p, u32 len, u32 *pos, acpi_irq_resource *out)
{
	while (*pos < len) {
		u32 i = *pos;
		u8 tag = p[i];
		memset(out, 0, sizeof(*out));
		if (!(tag & 0x80)) {
			u32 n = tag & 7, type = (tag >> 3) & 0xF;
			if (i + 1 + n > len)
				return false;
			*pos = i + 1 + n;
			out->type = (u8)type;
			if (type == 0x04 && n >= 2) {
				u16 mask = (u16)(p[i + 1] | p[i + 2] << 8);
				u8 flags = n >= 3 ? p[i + 3] : 0x01;	/* no flags byte: edge, active high */
				out->type = ACPI_RESOURCE_TYPE_IRQ;
				out->triggering = flags & 1 ? 1 : 0;
				out->polarity = flags & 8 ? 1 : 0;
				out->sharable = flags & 0x10 ? 1 : 0;
				for (u32 b = 0; b < 16; b++)
					if (mask & (1u << b))
						out->interrupts[out->count++] = b;
				return true;
			}
			if (type == 0x06)
				out->type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
			else if (type == 0x07)
				out->type = 3;	/* end dependent */
			else if (type == 0x0F)
				out->type = ACPI_RESOURCE_TYPE_END_TAG;
			else
				out->type = (u8)(0x10 + type);
			return true;
		}
		if (i + 3 > len)
			return false;
		u32 n = (u32)(p[i + 1] | p[i + 2] << 8);
		if (i + 3 + n > len)
			return false;
		*pos = i + 3 + n;
		if ((tag & 0x7F) == 0x09 && n >= 2) {
			u8 flags = p[i + 3], count = p[i + 4];
			out->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
			out->triggering = flags & 2 ? 1 : 0;
			out->polarity = flags & 4 ? 1 : 0;
			out->sharable = flags & 8 ? 1 : 0;
			for (u32 k = 0; k < count && 2 + 4 * (k + 1) <= n && out->count < ACPI_PCI_LINK_MAX_POSSIBLE; k++) {
				u32 irq;
				memcpy(&irq, p + i + 5 + 4 * k, 4);
				out->interrupts[out->count++] = irq;
			}
			return true;
		}
		out->type = (u8)(0x20 + (tag & 0x7F));
		return true;
	}
	return false;
}

// The buffer a resource method returns: its bytes, or null.
static acpi_object *eval_buffer(acpi_handle h, const char *method, acpi_status *st)
{
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	*st = acpi_evaluate_object(h, method, nullptr, &buf);
	auto *o = (acpi_object *)buf.pointer;
	if (ACPI_SUCCESS(*st) && (!o || o->type != ACPI_TYPE_BUFFER)) {
		*st = AE_TYPE;
	}
	if (ACPI_FAILURE(*st)) {
		kfree(o);
		return nullptr;
	}
	return o;
}

static int acpi_pci_link_get_possible(pci_link_record *link)
{
	acpi_status st;
	acpi_object *o = eval_buffer(link->device->handle, "_PRS", &st);
	if (!o) {
		acpi_exception("pci_link", 0, st, "Evaluating _PRS");
		return -ENODEV;
	}
	u32 pos = 0;
	acpi_irq_resource r;
	while (acpi_link_next_irq_descriptor(o->buffer.pointer, o->buffer.length, &pos, &r)) {
		if (r.type == ACPI_RESOURCE_TYPE_END_TAG)
			break;
		if (r.type == ACPI_RESOURCE_TYPE_START_DEPENDENT || r.type == 3)
			continue;
		if (r.type == ACPI_RESOURCE_TYPE_IRQ && !r.count)
			continue;
		if (r.type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ && !r.count) {
			printk(KERN_WARNING PREFIX "Blank _PRS EXT IRQ resource\n");
			continue;
		}
		if (r.type != ACPI_RESOURCE_TYPE_IRQ && r.type != ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
			printk(KERN_ERR PREFIX "_PRS resource type 0x%x isn't an IRQ\n", r.type);
			continue;
		}
		for (u32 i = 0; i < r.count && link->irq.possible_count < ACPI_PCI_LINK_MAX_POSSIBLE; i++) {
			if (!r.interrupts[i] || r.interrupts[i] > 255) {
				printk(KERN_WARNING PREFIX "Invalid _PRS IRQ %d\n", (int)r.interrupts[i]);
				continue;
			}
			link->irq.possible[link->irq.possible_count++] = (u8)r.interrupts[i];
		}
		link->irq.triggering = r.triggering;
		link->irq.polarity = r.polarity;
		link->irq.resource_type = r.type;
		break;
	}
	kfree(o);
	return 0;
}

static int acpi_pci_link_get_current(pci_link_record *link)
{
	link->irq.active = 0;
	if (acpi_strict) {
		if (acpi_bus_get_status(link->device)) {
			printk(KERN_ERR PREFIX "Unable to read status\n");
			return -ENODEV;
		}
		if (!(link->device->status & 0x02))	/* disabled */
			return 0;
	}
	acpi_status st;
	acpi_object *o = eval_buffer(link->device->handle, "_CRS", &st);
	if (!o) {
		acpi_exception("pci_link", 0, st, "Evaluating _CRS");
		return -ENODEV;
	}
	u32 pos = 0, irq = 0;
	acpi_irq_resource r;
	while (acpi_link_next_irq_descriptor(o->buffer.pointer, o->buffer.length, &pos, &r)) {
		if (r.type == ACPI_RESOURCE_TYPE_END_TAG)
			break;
		if (r.type == ACPI_RESOURCE_TYPE_IRQ || r.type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
			if (!r.count) {
				if (r.type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ)
					printk(KERN_WARNING PREFIX "Blank _CRS EXT IRQ resource\n");
				continue;
			}
			irq = r.interrupts[0];
			break;
		}
		printk(KERN_ERR PREFIX "_CRS resource type 0x%x isn't an IRQ\n", r.type);
	}
	kfree(o);
	if (acpi_strict && !irq) {
		printk(KERN_ERR PREFIX "_CRS returned 0\n");
		return -ENODEV;
	}
	link->irq.active = (u8)irq;
	return 0;
}

static int acpi_pci_link_set(pci_link_record *link, int irq)
{
	if (!irq)
		return -EINVAL;
	u8 tmpl[16];
	u32 n;
	u8 shared = link->irq.triggering ? 0 : 1;	/* edge: exclusive */
	if (link->irq.resource_type == ACPI_RESOURCE_TYPE_IRQ) {
		u16 mask = (u16)(1u << (irq & 15));
		tmpl[0] = 0x23;
		tmpl[1] = (u8)mask;
		tmpl[2] = (u8)(mask >> 8);
		tmpl[3] = (u8)((link->irq.triggering ? 1 : 0) | (link->irq.polarity ? 8 : 0) | (shared ? 0x10 : 0));
		n = 4;
	} else if (link->irq.resource_type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		tmpl[0] = 0x89;
		tmpl[1] = 6;
		tmpl[2] = 0;
		tmpl[3] = (u8)(1 | (link->irq.triggering ? 2 : 0) | (link->irq.polarity ? 4 : 0) | (shared ? 8 : 0));
		tmpl[4] = 1;
		u32 v = (u32)irq;
		memcpy(tmpl + 5, &v, 4);
		n = 9;
	} else {
		printk(KERN_ERR PREFIX "Invalid Resource_type %d\n", link->irq.resource_type);
		return -EINVAL;
	}
	tmpl[n] = 0x79;	/* end tag */
	tmpl[n + 1] = 0;
	acpi_object arg = {};
	arg.buffer.type = ACPI_TYPE_BUFFER;
	arg.buffer.length = n + 2;
	arg.buffer.pointer = tmpl;
	acpi_object_list args = {1, &arg};
	acpi_status st = acpi_evaluate_object(link->device->handle, "_SRS", &args, nullptr);
	if (ACPI_FAILURE(st) && st != AE_AML_NO_RETURN_VALUE) {
		acpi_exception("pci_link", 0, st, "Evaluating _SRS");
		return -ENODEV;
	}
	if (acpi_bus_get_status(link->device))
		printk(KERN_ERR PREFIX "Unable to read status\n");
	else if (!(link->device->status & 0x02))
		printk(KERN_WARNING PREFIX "%s [%s] disabled and referenced, BIOS bug\n", link->device->pnp.device_name,
		       link->device->pnp.bus_id);
	int r = acpi_pci_link_get_current(link);
	if (r)
		return r;
	if (link->irq.active != irq) {
		printk(KERN_WARNING PREFIX "%s [%s] BIOS reported IRQ %d, using IRQ %d\n", link->device->pnp.device_name,
		       link->device->pnp.bus_id, link->irq.active, irq);
		link->irq.active = (u8)irq;
	}
	return 0;
}

static bool is_possible(pci_link_record *link, u32 irq)
{
	for (u32 i = 0; i < link->irq.possible_count; i++)
		if (link->irq.possible[i] == irq)
			return true;
	return false;
}

// Under acpi_link_lock.
static int acpi_pci_link_allocate(pci_link_record *link)
{
	if (link->irq.initialized) {
		if (!link->refcnt)
			(void)acpi_pci_link_set(link, link->irq.active);
		return 0;
	}
	if (link->irq.active && !is_possible(link, link->irq.active)) {
		if (acpi_strict)
			printk(KERN_WARNING PREFIX "_CRS %d not found in _PRS\n", link->irq.active);
		link->irq.active = 0;
	}
	int irq = link->irq.active ? link->irq.active
				   : (link->irq.possible_count ? link->irq.possible[link->irq.possible_count - 1] : 0);
	if (acpi_irq_balance || !link->irq.active)
		for (int i = link->irq.possible_count - 1; i >= 0; i--)
			if (acpi_irq_penalty[irq] > acpi_irq_penalty[link->irq.possible[i]])
				irq = link->irq.possible[i];
	if (acpi_pci_link_set(link, irq)) {
		printk(KERN_ERR PREFIX "Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n",
		       link->device->pnp.device_name, link->device->pnp.bus_id);
		return -ENODEV;
	}
	acpi_irq_penalty[link->irq.active] += PIRQ_PENALTY_PCI_USING;
	printk(KERN_WARNING PREFIX "%s [%s] enabled at IRQ %d\n", link->device->pnp.device_name, link->device->pnp.bus_id,
	       link->irq.active);
	link->irq.initialized = 1;
	return 0;
}

static pci_link_record *link_of(acpi_handle handle)
{
	acpi_device_record *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device) {
		printk(KERN_ERR PREFIX "Invalid link device\n");
		return nullptr;
	}
	auto *link = (pci_link_record *)device->driver_data;
	if (!link)
		printk(KERN_ERR PREFIX "Invalid link context\n");
	return link;
}

extern "C" int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name)
{
	pci_link_record *link = link_of(handle);
	if (!link)
		return -1;
	if (index) {
		printk(KERN_ERR PREFIX "Invalid index %d\n", index);
		return -1;
	}
	mutex_lock(&acpi_link_lock);
	if (acpi_pci_link_allocate(link)) {
		mutex_unlock(&acpi_link_lock);
		return -1;
	}
	if (!link->irq.active) {
		mutex_unlock(&acpi_link_lock);
		printk(KERN_ERR PREFIX "Link active IRQ is 0!\n");
		return -1;
	}
	link->refcnt++;
	mutex_unlock(&acpi_link_lock);
	if (triggering)
		*triggering = link->irq.triggering ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
	if (polarity)
		*polarity = link->irq.polarity ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
	if (name)
		*name = link->device->pnp.bus_id;
	return link->irq.active;
}

// Freeing leaves the count as it is: only a link nobody took is switched off.
extern "C" int acpi_pci_link_free_irq(acpi_handle handle)
{
	pci_link_record *link = link_of(handle);
	if (!link)
		return -1;
	mutex_lock(&acpi_link_lock);
	if (!link->irq.initialized) {
		mutex_unlock(&acpi_link_lock);
		printk(KERN_ERR PREFIX "Link isn't initialized\n");
		return -1;
	}
	if (!link->refcnt)
		(void)acpi_evaluate_object(link->device->handle, "_DIS", nullptr, nullptr);
	mutex_unlock(&acpi_link_lock);
	return link->irq.active;
}

extern "C" void acpi_penalize_isa_irq(int irq, int active)
{
	if (irq >= 0 && irq < ACPI_MAX_IRQS)
		acpi_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING;
}

extern "C" int acpi_irq_penalty_init(void)
{
	pci_link_record *link;
	list_for_each_entry(link, &acpi_link_list, list) {
		if (link->irq.possible_count) {
			int penalty = PIRQ_PENALTY_PCI_POSSIBLE / link->irq.possible_count;
			for (u32 i = 0; i < link->irq.possible_count; i++)
				if (link->irq.possible[i] < ACPI_MAX_ISA_IRQ)
					acpi_irq_penalty[link->irq.possible[i]] += penalty;
		} else if (link->irq.active) {
			acpi_irq_penalty[link->irq.active] += PIRQ_PENALTY_PCI_POSSIBLE;
		}
	}
	if (acpi_gbl_FADT.sci_interrupt < ACPI_MAX_IRQS)
		acpi_irq_penalty[acpi_gbl_FADT.sci_interrupt] += PIRQ_PENALTY_PCI_USING;
	return 0;
}

extern "C" void acpi_unregister_gsi(u32) {}

static int acpi_pci_link_add(acpi_device_record *device)
{
	auto *link = (pci_link_record *)kzalloc(sizeof(pci_link_record), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	link->device = device;
	strcpy(device->pnp.device_name, "PCI Interrupt Link");
	strcpy(device->pnp.device_class, "pci_irq_routing");
	device->driver_data = link;
	mutex_lock(&acpi_link_lock);
	int r = acpi_pci_link_get_possible(link);
	if (r) {
		mutex_unlock(&acpi_link_lock);
		device->driver_data = nullptr;
		kfree(link);
		return r;
	}
	(void)acpi_pci_link_get_current(link);
	char text[160];
	int n = snprintf(text, sizeof(text), PREFIX "%s [%s] (IRQs", device->pnp.device_name, device->pnp.bus_id);
	bool found = false;
	for (u32 i = 0; i < link->irq.possible_count && n < (int)sizeof(text); i++) {
		bool active = link->irq.active == link->irq.possible[i];
		found |= active;
		n += snprintf(text + n, sizeof(text) - n, active ? " *%d" : " %d", link->irq.possible[i]);
	}
	if (n < (int)sizeof(text))
		n += snprintf(text + n, sizeof(text) - n, ")");
	if (!found && link->irq.active && n < (int)sizeof(text))
		n += snprintf(text + n, sizeof(text) - n, " *%d", link->irq.active);
	if (!acpi_bus_get_status(device) && !(device->status & 0x02) && n < (int)sizeof(text))
		snprintf(text + n, sizeof(text) - n, ", disabled.");
	printk(KERN_INFO "%s\n", text);
	list_add_tail(&link->list, &acpi_link_list);
	// Every link starts off and is enabled on first use.
	(void)acpi_evaluate_object(device->handle, "_DIS", nullptr, nullptr);
	mutex_unlock(&acpi_link_lock);
	return 0;
}

static int acpi_pci_link_remove(acpi_device_record *device, int)
{
	auto *link = (pci_link_record *)device->driver_data;
	mutex_lock(&acpi_link_lock);
	if (link)
		list_del(&link->list);
	mutex_unlock(&acpi_link_lock);
	kfree(link);
	device->driver_data = nullptr;
	return 0;
}

static const acpi_device_id link_device_ids[] = {{"PNP0C0F"}, {""}};

static acpi_driver_record acpi_pci_link_driver = {
	.name = "pci_link",
	.class_ = "pci_irq_routing",
	.ids = link_device_ids,
	.ops = {.add = acpi_pci_link_add, .remove = acpi_pci_link_remove},
};

extern "C" int __init acpi_pci_link_init(void)
{
	if (acpi_noirq)
		return 0;
	if (acpi_irq_balance == -1)
		acpi_irq_balance = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC ? 1 : 0;
	if (acpi_bus_register_driver(&acpi_pci_link_driver) < 0)
		return -ENODEV;
	return acpi_irq_penalty_init();
}
subsys_initcall(acpi_pci_link_init);

// "acpi_irq_isa=" and "acpi_irq_pci=": up to 16 IRQs separated by commas.
static int __init acpi_irq_penalty_update(char *str, int used)
{
	for (int i = 0; i < 16; i++) {
		if (!*str || *str < '0' || *str > '9')
			break;
		char *end;
		unsigned long irq = simple_strtoul(str, &end, 0);
		if (end == str)
			break;
		if (irq < ACPI_MAX_IRQS) {
			if (used)
				acpi_irq_penalty[irq] += PIRQ_PENALTY_ISA_USED;
			else
				acpi_irq_penalty[irq] = PIRQ_PENALTY_PCI_AVAILABLE;
		}
		if (*end != ',')
			break;
		str = end + 1;
	}
	return 1;
}

extern "C" int __init acpi_irq_isa(char *str) { return acpi_irq_penalty_update(str, 1); }
__setup("acpi_irq_isa=", acpi_irq_isa);
extern "C" int __init acpi_irq_pci(char *str) { return acpi_irq_penalty_update(str, 0); }
__setup("acpi_irq_pci=", acpi_irq_pci);
static int __init acpi_irq_nobalance_set(char *)
{
	acpi_irq_balance = 0;
	return 1;
}
__setup("acpi_irq_nobalance", acpi_irq_nobalance_set);
static int __init acpi_irq_balance_set(char *)
{
	acpi_irq_balance = 1;
	return 1;
}
__setup("acpi_irq_balance", acpi_irq_balance_set);

// After a resume the links in use get their IRQ programmed again.
static int irqrouter_resume(sys_device *)
{
	mutex_lock(&acpi_link_lock);
	pci_link_record *link;
	list_for_each_entry(link, &acpi_link_list, list)
		if (link->refcnt && link->irq.active && link->irq.initialized)
			(void)acpi_pci_link_set(link, link->irq.active);
	mutex_unlock(&acpi_link_lock);
	return 0;
}

static sysdev_class irqrouter_sysdev_class = {
	.name = "irqrouter",
	.resume = irqrouter_resume,
};

static sys_device device_irqrouter = {
	.id = 0,
	.cls = &irqrouter_sysdev_class,
};

static int __init irqrouter_init_sysfs(void)
{
	if (acpi_disabled || acpi_noirq)
		return 0;
	int error = sysdev_class_register(&irqrouter_sysdev_class);
	if (!error)
		error = sysdev_register(&device_irqrouter);
	return error;
}
device_initcall(irqrouter_init_sysfs);
