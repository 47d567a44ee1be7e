// Port operation tables and their inheritance, the iterators over links
// and devices, and the standard command deferral.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/libata.h"
#include "vorix/spinlock.h"
#include <stddef.h>
#include "vorix/string.h"

ata_port_operations ata_base_port_ops = {
	.prereset = ata_std_prereset,
	.postreset = ata_std_postreset,
	.error_handler = ata_std_error_handler,
};

ata_port_operations sata_port_ops = {
	.qc_defer = ata_std_qc_defer,
	.hardreset = sata_std_hardreset,
	.parent = &ata_base_port_ops,
};

extern "C" void ata_noop_qc_prep(ata_queued_cmd *) {}

extern "C" unsigned int ata_dummy_qc_issue(ata_queued_cmd *) { return AC_ERR_SYSTEM; }

extern "C" void ata_dummy_error_handler(ata_port *) {}

ata_port_operations ata_dummy_port_ops = {
	.qc_prep = ata_noop_qc_prep,
	.qc_issue = ata_dummy_qc_issue,
	.error_handler = ata_dummy_error_handler,
};

const ata_port_info ata_dummy_port_info = {
	.port_ops = &ata_dummy_port_ops,
};

// Every slot before the parent link is an operation; they are handled as
// one array of code addresses.
constexpr size_t ATA_PORT_OPS_SLOTS = offsetof(ata_port_operations, parent) / sizeof(void *);
static_assert(offsetof(ata_port_operations, parent) % sizeof(void *) == 0);
static_assert(sizeof(ata_port_operations) == (ATA_PORT_OPS_SLOTS + 1) * sizeof(void *));

// Tables shared by hosts that start at the same time are finished once.
static DEFINE_SPINLOCK(ata_finalize_lock);

extern "C" void ata_finalize_port_ops(ata_port_operations *ops)
{
	if (!ops || !ops->parent)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ata_finalize_lock, flags);
	void *slot[ATA_PORT_OPS_SLOTS];
	memcpy(slot, ops, sizeof(slot));
	for (const ata_port_operations *cur = ops->parent; cur; cur = cur->parent) {
		void *from[ATA_PORT_OPS_SLOTS];
		memcpy(from, cur, sizeof(from));
		for (size_t i = 0; i < ATA_PORT_OPS_SLOTS; i++)
			if (!slot[i])
				slot[i] = from[i];
	}
	// An error pointer in a table stops its parent's operation from coming through.
	for (void *&op : slot)
		if (IS_ERR(op))
			op = nullptr;
	memcpy(ops, slot, sizeof(slot));
	ops->parent = nullptr;
	spin_unlock_irqrestore(&ata_finalize_lock, flags);
}

// Modes: EDGE the host link only; HOST_FIRST and PMP_FIRST the host link
// and then the slave link. No port here has multiplier links.
extern "C" ata_link *ata_link_next(ata_link *link, ata_port *ap, int mode)
{
	BUG_ON(mode != ATA_LITER_EDGE && mode != ATA_LITER_PMP_FIRST && mode != ATA_LITER_HOST_FIRST);
	if (!link)
		return &ap->link;
	if (link == &ap->link && mode != ATA_LITER_EDGE)
		return ap->slave_link;
	return nullptr;
}

extern "C" ata_device *ata_dev_next(ata_device *dev, ata_link *link, int mode)
{
	BUG_ON(mode != ATA_DITER_ENABLED && mode != ATA_DITER_ENABLED_REVERSE && mode != ATA_DITER_ALL &&
	       mode != ATA_DITER_ALL_REVERSE);
	ata_device *first = &link->device[0];
	ata_device *last = first + ata_link_max_devices(link) - 1;
	bool reverse = mode == ATA_DITER_ENABLED_REVERSE || mode == ATA_DITER_ALL_REVERSE;
	bool enabled_only = mode == ATA_DITER_ENABLED || mode == ATA_DITER_ENABLED_REVERSE;
	for (;;) {
		if (!dev)
			dev = reverse ? last : first;
		else if (reverse)
			dev = dev == first ? nullptr : dev - 1;
		else
			dev = dev == last ? nullptr : dev + 1;
		if (!dev || !enabled_only || ata_dev_enabled(dev))
			return dev;
	}
}

// Device 1 of a port with a slave link answers on that link's registers.
extern "C" ata_link *ata_dev_phys_link(ata_device *dev)
{
	ata_port *ap = dev->ap;
	if (!ap->slave_link)
		return dev->link ? dev->link : &ap->link;
	return dev->devno ? ap->slave_link : &ap->link;
}

extern "C" ata_device *ata_dev_pair(ata_device *adev)
{
	ata_link *link = adev->link ? adev->link : &adev->ap->link;
	if (ata_link_max_devices(link) < 2)
		return nullptr;
	ata_device *pair = &link->device[1 - adev->devno];
	return ata_dev_enabled(pair) ? pair : nullptr;
}

extern "C" void ata_port_probe(ata_port *ap)
{
	ap->flags &= ~ATA_FLAG_DISABLED;
}

extern "C" void ata_port_disable(ata_port *ap)
{
	ata_device *dev;
	ata_for_each_dev(dev, &ap->link, ALL)
		dev->class_ = ATA_DEV_NONE;
	ap->flags |= ATA_FLAG_DISABLED;
}

// Queued and unqueued commands do not mix on a link: a queued one waits
// for an unqueued one to finish, an unqueued one for everything.
extern "C" int ata_std_qc_defer(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	bool nonqueued_busy = ap->qc_active & ~ap->sactive;
	if (ata_is_ncq(qc->tf.protocol))
		return nonqueued_busy;
	return nonqueued_busy || ap->sactive;
}
