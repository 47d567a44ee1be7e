// PCI interrupt link devices: the IRQs a link may take (_PRS), the one it
// has (_CRS), programming it (_SRS) on first use with the IRQ the penalty
// table likes best, and switching it off (_DIS) while unused.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_link.h"
#include "asm/acpi.h"
#include "asm/irqflags.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/sysdev.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Turns a link device's firmware resource lists into one programmed interrupt per link. Adding a
// device reads its choices and current setting into a record hung on driver_data and on
// acpi_link_list. The first allocation then picks an IRQ by comparing entries of acpi_irq_penalty,
// writes it to the firmware and raises that entry, which steers later links elsewhere. Boot
// options and the init pass weight the same table, so they must run before links are allocated to
// have an effect. Add, remove, allocate, free and resume serialise on acpi_link_lock.
#define PREFIX "ACPI: "
#define ACPI_MAX_IRQS 256
#define ACPI_MAX_ISA_IRQ 16
#define ACPI_PCI_LINK_MAX_POSSIBLE 16

// A higher penalty makes an IRQ less attractive, and charges add up. From PCI_POSSIBLE to
// ISA_ALWAYS each step is sixteen times the last or more, so an IRQ carrying one PCI link (0x1000)
// is still preferred to a typical ISA one (0x10000), and draws level with it only at sixteen
// links.
#define PIRQ_PENALTY_PCI_AVAILABLE 0
#define PIRQ_PENALTY_PCI_POSSIBLE 0x100
#define PIRQ_PENALTY_PCI_USING 0x1000
#define PIRQ_PENALTY_ISA_TYPICAL 0x10000
#define PIRQ_PENALTY_ISA_USED 0x100000
#define PIRQ_PENALTY_ISA_ALWAYS 0x1000000

// One per link device, allocated in add and freed in remove. The device's driver_data points to
// it.
struct pci_link_record {
	acpi_device_record *device;
	struct {
		// Zero doubles as "no IRQ", which is why IRQ 0 is refused both as a choice and when
		// programming.
		u8 active;	/* 0: none */
		u8 triggering;	/* 0 level, 1 edge */
		u8 polarity;	/* 0 active high, 1 active low */
		// The descriptor type _PRS used. acpi_pci_link_set builds its _SRS record in the same
		// form.
		u8 resource_type;
		u8 possible_count;
		u8 possible[ACPI_PCI_LINK_MAX_POSSIBLE];
		// Set once the first allocation has programmed the link. From then on the chosen IRQ stays
		// fixed and its penalty is not charged again.
		u8 initialized : 1;
	} irq;
	// Counts successful allocations. Nonzero keeps the link from being switched off on free and
	// makes resume program it again.
	int refcnt;
	list_head list;
};

static LIST_HEAD(acpi_link_list);
static DEFINE_MUTEX(acpi_link_lock);

extern "C" {
// Indexed by IRQ number. Entries past the sixteen listed start at zero, the same as
// PIRQ_PENALTY_PCI_AVAILABLE, so among the ISA numbers only 9, 10 and 11 begin as cheap as the
// higher ones.
int acpi_irq_penalty[ACPI_MAX_IRQS] = {
	PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE,
	PIRQ_PENALTY_ISA_USED, PIRQ_PENALTY_ISA_USED, PIRQ_PENALTY_ISA_USED, PIRQ_PENALTY_ISA_USED,
};
// -1 means undecided: acpi_pci_link_init replaces it by 0 or 1 unless a boot option has already
// done so. Nonzero lets allocation move a link away from the IRQ the firmware gave it.
int acpi_irq_balance = -1;
}

// ---- the interrupt descriptors of _PRS and _CRS ----

// The interrupts of an IRQ or extended IRQ record in one form.
static void irq_of(const acpi_resource *res, acpi_irq_resource *out)
{
	// The count must start at zero, since both branches append through it. A record of another
	// type leaves here with its type set and no interrupts.
	memset(out, 0, sizeof(*out));
	out->type = (u8)res->type;
	if (res->type == ACPI_RESOURCE_TYPE_IRQ) {
		const acpi_resource_irq &q = res->data.irq;
		out->triggering = q.triggering, out->polarity = q.polarity, out->sharable = q.sharable;
		for (u32 i = 0; i < q.interrupt_count && i < 16; i++)
			out->interrupts[out->count++] = q.interrupts[i];
	} else if (res->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		const acpi_resource_extended_irq &x = res->data.extended_irq;
		out->triggering = x.triggering, out->polarity = x.polarity, out->sharable = x.sharable;
		for (u32 i = 0; i < x.interrupt_count && out->count < ACPI_PCI_LINK_MAX_POSSIBLE; i++)
			out->interrupts[out->count++] = x.interrupts[i];
	}
}

// Decodes the record at *pos into a temporary resource and reduces it to the common form. A record
// that isn't an interrupt still returns true, with count 0, so callers must look at the type or
// count. On false, for a failed decode or no memory, *out is not written.
bool acpi_link_next_irq_descriptor(const u8 *p, u32 len, u32 *pos, acpi_irq_resource *out)
{
	// Taken from the heap because a whole acpi_resource is a large union to put on the kernel
	// stack.
	auto *res = (acpi_resource *)kmalloc(sizeof(acpi_resource), GFP_KERNEL);
	if (!res)
		return false;
	bool ok = ACPI_SUCCESS(acpi_rs_decode(p, len, pos, res));
	if (ok)
		irq_of(res, out);
	kfree(res);
	return ok;
}

// Walk callback for _PRS. The first descriptor that lists interrupts supplies the choices, and the
// walk ends there. Markers, blank descriptors and foreign types are passed over by returning
// AE_OK.
static acpi_status possible_irq(acpi_resource *res, void *context)
{
	auto *link = (pci_link_record *)context;
	switch (res->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ:
		if (!res->data.irq.interrupt_count)
			return AE_OK;
		break;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		if (!res->data.extended_irq.interrupt_count) {
			printk(KERN_WARNING PREFIX "Blank _PRS EXT IRQ resource\n");
			return AE_OK;
		}
		break;
	default:
		printk(KERN_ERR PREFIX "_PRS resource type 0x%x isn't an IRQ\n", res->type);
		return AE_OK;
	}
	acpi_irq_resource r;
	irq_of(res, &r);
	for (u32 i = 0; i < r.count && link->irq.possible_count < ACPI_PCI_LINK_MAX_POSSIBLE; i++) {
		// The choices are stored as u8 and zero means none, so only 1 to 255 fit. A list of 0, 5,
		// 300, 10 leaves 5 and 10, in that order.
		if (!r.interrupts[i] || r.interrupts[i] > 255) {
			printk(KERN_WARNING PREFIX "Invalid _PRS IRQ %d\n", (int)r.interrupts[i]);
			continue;
		}
		link->irq.possible[link->irq.possible_count++] = (u8)r.interrupts[i];
	}
	// Trigger and polarity belong to the whole descriptor, so one setting serves whichever IRQ is
	// picked from it.
	link->irq.triggering = r.triggering;
	link->irq.polarity = r.polarity;
	link->irq.resource_type = r.type;
	return AE_CTRL_TERMINATE;
}

// A walk that succeeds without a usable IRQ still returns 0 and leaves possible_count at zero.
// Such a link can only be enabled if _CRS gives it an IRQ, and is_possible then rejects that one
// too.
static int acpi_pci_link_get_possible(pci_link_record *link)
{
	acpi_status st = acpi_walk_resources(link->device->handle, "_PRS", possible_irq, link);
	if (ACPI_FAILURE(st)) {
		acpi_exception("pci_link", 0, st, "Evaluating _PRS");
		return -ENODEV;
	}
	return 0;
}

// Walk callback for _CRS. It takes the first interrupt of the first descriptor that is not blank,
// then stops the walk. If there is none, the caller's zero stays.
static acpi_status current_irq(acpi_resource *res, void *context)
{
	auto *irq = (u32 *)context;
	switch (res->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ:
		if (!res->data.irq.interrupt_count)
			return AE_OK;
		*irq = res->data.irq.interrupts[0];
		return AE_CTRL_TERMINATE;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		if (!res->data.extended_irq.interrupt_count) {
			printk(KERN_WARNING PREFIX "Blank _CRS EXT IRQ resource\n");
			return AE_OK;
		}
		*irq = res->data.extended_irq.interrupts[0];
		return AE_CTRL_TERMINATE;
	}
	printk(KERN_ERR PREFIX "_CRS resource type 0x%x isn't an IRQ\n", res->type);
	return AE_OK;
}

static int acpi_pci_link_get_current(pci_link_record *link)
{
	// Cleared first, so each early return below leaves the link marked as having no IRQ.
	link->irq.active = 0;
	// Only strict mode lets the device status veto the reading. Otherwise _CRS is consulted even
	// for a link that reports itself disabled.
	if (acpi_strict) {
		if (acpi_bus_get_status(link->device)) {
			printk(KERN_ERR PREFIX "Unable to read status\n");
			return -ENODEV;
		}
		if (!(link->device->status & 0x02))	/* disabled */
			return 0;
	}
	u32 irq = 0;
	acpi_status st = acpi_walk_resources(link->device->handle, "_CRS", current_irq, &irq);
	if (ACPI_FAILURE(st)) {
		acpi_exception("pci_link", 0, st, "Evaluating _CRS");
		return -ENODEV;
	}
	// Outside strict mode a zero from _CRS is accepted and simply means that no IRQ is set.
	if (acpi_strict && !irq) {
		printk(KERN_ERR PREFIX "_CRS returned 0\n");
		return -ENODEV;
	}
	link->irq.active = (u8)irq;
	return 0;
}

// Writes one IRQ to the link through _SRS, then reads status and _CRS back. The IRQ must be 1 to
// 255; callers take it from u8 fields, so the narrowing casts lose nothing. Returns 0 with
// irq.active equal to irq, or a negative error.
static int acpi_pci_link_set(pci_link_record *link, int irq)
{
	if (!irq)
		return -EINVAL;
	// Resume may program links with interrupts off.
	auto *res = (acpi_resource *)kzalloc(2 * sizeof(acpi_resource), irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
	if (!res)
		return -ENOMEM;
	u8 shared = link->irq.triggering ? 0 : 1;	/* edge: exclusive */
	// The _SRS buffer has to use the descriptor form the firmware offered in _PRS. If no
	// descriptor was accepted there, the type matches neither form and the call fails.
	if (link->irq.resource_type == ACPI_RESOURCE_TYPE_IRQ) {
		res[0].type = ACPI_RESOURCE_TYPE_IRQ;
		res[0].data.irq = {3, link->irq.triggering, link->irq.polarity, shared, 1, {(u8)irq}};
	} else if (link->irq.resource_type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		res[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		res[0].data.extended_irq = {ACPI_CONSUMER, link->irq.triggering, link->irq.polarity, shared, 1, {}, {(u32)irq}};
	} else {
		kfree(res);
		printk(KERN_ERR PREFIX "Invalid Resource_type %d\n", link->irq.resource_type);
		return -EINVAL;
	}
	// The buffer is a list of two resources: the interrupt and the end tag that closes it.
	res[0].length = res[1].length = ACPI_RESOURCE_LENGTH;
	res[1].type = ACPI_RESOURCE_TYPE_END_TAG;
	acpi_buffer buffer = {2 * sizeof(acpi_resource), res};
	acpi_status st = acpi_set_current_resources(link->device->handle, &buffer);
	kfree(res);
	if (ACPI_FAILURE(st)) {
		acpi_exception("pci_link", 0, st, "Evaluating _SRS");
		return -ENODEV;
	}
	// A bad status after programming is only logged; the link is still used.
	if (acpi_bus_get_status(link->device))
		printk(KERN_ERR PREFIX "Unable to read status\n");
	else if (!(link->device->status & 0x02))
		printk(KERN_WARNING PREFIX "%s [%s] disabled and referenced, BIOS bug\n", link->device->pnp.device_name,
		       link->device->pnp.bus_id);
	int r = acpi_pci_link_get_current(link);
	if (r)
		return r;
	// Firmware may report another IRQ, or none, after accepting the setting. The IRQ just written
	// is trusted over the report, because the penalty charge and the number handed to drivers both
	// come from irq.active.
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
	// An initialized link keeps its IRQ. With no users it may have been switched off by
	// acpi_pci_link_free_irq, so it is programmed again before it is handed out.
	if (link->irq.initialized) {
		if (!link->refcnt)
			(void)acpi_pci_link_set(link, link->irq.active);
		return 0;
	}
	// An IRQ the firmware set up but does not list as a choice is dropped, and the link is treated
	// as unset.
	if (link->irq.active && !is_possible(link, link->irq.active)) {
		if (acpi_strict)
			printk(KERN_WARNING PREFIX "_CRS %d not found in _PRS\n", link->irq.active);
		link->irq.active = 0;
	}
	// The starting candidate is the current IRQ, else the last one listed. With neither it is 0,
	// which acpi_pci_link_set refuses.
	int irq = link->irq.active ? link->irq.active
				   : (link->irq.possible_count ? link->irq.possible[link->irq.possible_count - 1] : 0);
	// Searches from the end of the list and moves only to a strictly lower penalty, so ties keep
	// the earlier candidate. With choices 5, 10, 11 at 0x10000, 0 and 0 an unset link takes 11.
	// Once that is charged 0x1000, the next link with the same choices takes 10. Without
	// balancing, a valid current IRQ skips the search.
	if (acpi_irq_balance || !link->irq.active)
		for (int i = link->irq.possible_count - 1; i >= 0; i--)
			if (acpi_irq_penalty[irq] > acpi_irq_penalty[link->irq.possible[i]])
				irq = link->irq.possible[i];
	if (acpi_pci_link_set(link, irq)) {
		printk(KERN_ERR PREFIX "Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n",
		       link->device->pnp.device_name, link->device->pnp.bus_id);
		return -ENODEV;
	}
	// Charged only after programming succeeded, so a failed attempt does not push other links away
	// from the IRQ.
	acpi_irq_penalty[link->irq.active] += PIRQ_PENALTY_PCI_USING;
	printk(KERN_WARNING PREFIX "%s [%s] enabled at IRQ %d\n", link->device->pnp.device_name, link->device->pnp.bus_id,
	       link->irq.active);
	link->irq.initialized = 1;
	return 0;
}

// Maps a namespace handle to the record that acpi_pci_link_add stored in driver_data. Returns
// null, after logging, when there is no device or no record.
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

// Enables the link if needed, counts the caller as a user and returns the IRQ, or -1 on failure. A
// link has a single interrupt here, so index must be 0. Each out pointer may be null. *name points
// into the device's own record rather than to a copy, so it must not be freed or outlive the
// device.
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
	// Raised under the lock, so a concurrent free cannot see zero and switch off a link that was
	// just handed out.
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

// Lets other code weight an IRQ: 0x100000 if it is active, 0x1000 if not. Numbers outside the
// table are ignored. Links that are already initialized do not move.
extern "C" void acpi_penalize_isa_irq(int irq, int active)
{
	if (irq >= 0 && irq < ACPI_MAX_IRQS)
		acpi_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING;
}

// Spreads one PCI_POSSIBLE over each link's choices: a link with four choices adds 0x40 to each,
// one with three adds 0x55. Only choices below 16 are charged. A link without choices puts the
// whole 0x100 on its current IRQ. The charges accumulate, so running this twice would count every
// link twice.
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
	// The IRQ that ACPI itself uses for its events counts as taken by one PCI user, so links
	// prefer others.
	if (acpi_gbl_FADT.sci_interrupt < ACPI_MAX_IRQS)
		acpi_irq_penalty[acpi_gbl_FADT.sci_interrupt] += PIRQ_PENALTY_PCI_USING;
	return 0;
}

extern "C" void acpi_unregister_gsi(u32) {}

// Reads the link's choices and current IRQ, logs them and leaves the link switched off. Only a
// failed allocation or a failed _PRS refuses the device; a failed _CRS just means no current IRQ.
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
		// Even a link we cannot use is left switched off.
		(void)acpi_evaluate_object(device->handle, "_DIS", nullptr, nullptr);
		mutex_unlock(&acpi_link_lock);
		// Cleared before the record is freed, so link_of reports a missing context rather than
		// following a stale pointer.
		device->driver_data = nullptr;
		kfree(link);
		return r;
	}
	(void)acpi_pci_link_get_current(link);
	char text[160];
	int n = snprintf(text, sizeof(text), PREFIX "%s [%s] (IRQs", device->pnp.device_name, device->pnp.bus_id);
	bool found = false;
	// snprintf returns the length it wanted, so n can pass the buffer size on a long list. Each
	// append tests n first, because sizeof(text) - n would otherwise wrap to a huge size. The
	// current IRQ is starred, as in " 5 *10 11".
	for (u32 i = 0; i < link->irq.possible_count && n < (int)sizeof(text); i++) {
		bool active = link->irq.active == link->irq.possible[i];
		found |= active;
		n += snprintf(text + n, sizeof(text) - n, active ? " *%d" : " %d", link->irq.possible[i]);
	}
	if (n < (int)sizeof(text))
		n += snprintf(text + n, sizeof(text) - n, ")");
	// A current IRQ that is not among the choices is shown after the closing bracket.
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

// Settles the balance mode, then registers the driver, then charges the penalties. The last step
// walks acpi_link_list, which add fills, so it has to come after registration. Balancing defaults
// to on only with the IOAPIC model.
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
	// Reads entries until sixteen are done, a comma is missing or an entry does not start with a
	// digit. Base 0 accepts hexadecimal, so "5,0x0a" names 5 and 10. Numbers of 256 and up are
	// skipped, but the rest of the list is still read.
	for (int i = 0; i < 16; i++) {
		if (!*str || *str < '0' || *str > '9')
			break;
		char *end;
		unsigned long irq = simple_strtoul(str, &end, 0);
		if (end == str)
			break;
		if (irq < ACPI_MAX_IRQS) {
			// Marking for ISA adds to what is there, while marking for PCI wipes earlier charges
			// back to zero. When both options name an IRQ, their order on the command line
			// matters.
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
	// Links without a user stay as they are; their next allocation programs them.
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
	// The device refers to the class, so the class is registered first, and the device is skipped
	// if that fails.
	int error = sysdev_class_register(&irqrouter_sysdev_class);
	if (!error)
		error = sysdev_register(&device_irqrouter);
	return error;
}
device_initcall(irqrouter_init_sysfs);
