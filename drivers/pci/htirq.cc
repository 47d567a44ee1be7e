// HyperTransport interrupts: a line per interrupt index of the device's
// interrupt capability, its message kept so that unchanged words are not
// written again.
#include "asm/irq_cfg.h"
#include "vorix/export.h"
#include "vorix/htirq.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/pci.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// One index/data pair per capability: every access is two register writes.
static spinlock_t ht_irq_lock = __SPIN_LOCK_UNLOCKED(ht_irq_lock);

// The irq must come from __ht_create_irq and not yet be destroyed, since the stored pointer is
// used unchecked by the callers.
static ht_irq_cfg *cfg_of(unsigned int irq) { return (ht_irq_cfg *)irq_to_desc(irq)->flow_data; }

// Writes the words of msg that differ from what cfg last wrote.
static void ht_irq_cfg_write(ht_irq_cfg *cfg, unsigned int irq, const ht_irq_msg *msg)
{
	unsigned long flags;
	// Selecting an index and moving its data must not be split by another user of the pair, so the
	// lock spans both writes.
	spin_lock_irqsave(&ht_irq_lock, flags);
	if (cfg->msg.address_lo != msg->address_lo) {
		pci_write_config_byte(cfg->dev, (int)cfg->pos + 2, (u8)cfg->idx);
		pci_write_config_dword(cfg->dev, (int)cfg->pos + 4, msg->address_lo);
	}
	if (cfg->msg.address_hi != msg->address_hi) {
		pci_write_config_byte(cfg->dev, (int)cfg->pos + 2, (u8)(cfg->idx + 1));
		pci_write_config_dword(cfg->dev, (int)cfg->pos + 4, msg->address_hi);
	}
	// The callback runs under the spinlock with interrupts off, so it must not sleep or call back
	// into a write here. It runs even if no word changed.
	if (cfg->update)
		cfg->update(cfg->dev, (int)irq, const_cast<ht_irq_msg *>(msg));
	spin_unlock_irqrestore(&ht_irq_lock, flags);
	cfg->msg = *msg;
}

extern "C" void write_ht_irq_msg(unsigned int irq, ht_irq_msg *msg) { ht_irq_cfg_write(cfg_of(irq), irq, msg); }

extern "C" void fetch_ht_irq_msg(unsigned int irq, ht_irq_msg *msg) { *msg = cfg_of(irq)->msg; }

// Works on a copy of the kept message. Only the low word can differ, so at most one index/data
// pair is written, and none if the line is already masked.
extern "C" void mask_ht_irq(unsigned int irq)
{
	ht_irq_msg msg = cfg_of(irq)->msg;
	msg.address_lo |= HT_IRQ_LOW_IRQ_MASKED;
	write_ht_irq_msg(irq, &msg);
}

extern "C" void unmask_ht_irq(unsigned int irq)
{
	ht_irq_msg msg = cfg_of(irq)->msg;
	msg.address_lo &= ~HT_IRQ_LOW_IRQ_MASKED;
	write_ht_irq_msg(irq, &msg);
}

extern "C" int __ht_create_irq(pci_dev *dev, int idx, ht_irq_update_t *update)
{
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_IRQ);
	if (!pos)
		return -EINVAL;
	u32 data;
	unsigned long flags;
	spin_lock_irqsave(&ht_irq_lock, flags);
	pci_write_config_byte(dev, pos + 2, 1);
	pci_read_config_dword(dev, pos + 4, &data);
	spin_unlock_irqrestore(&ht_irq_lock, flags);
	// Bits 16 to 23 hold the last valid index: 0x00070000 gives 7, so idx may be 0 to 7.
	int max_irq = (int)((data >> 16) & 0xff);
	if (idx < 0 || idx > max_irq)
		return -EINVAL;

	auto *cfg = (ht_irq_cfg *)kmalloc(sizeof(ht_irq_cfg), GFP_KERNEL);
	if (!cfg)
		return -ENOMEM;
	cfg->dev = dev;
	cfg->update = update;
	cfg->pos = (unsigned int)pos;
	// Each interrupt owns two registers from 0x10 on: idx 3 uses 0x16 for the low word and 0x17
	// for the high one.
	cfg->idx = 0x10 + (unsigned int)idx * 2;
	// Never equal to a real message: the first write goes out whole.
	cfg->msg.address_lo = 0xffffffff;
	cfg->msg.address_hi = 0xffffffff;

	int irq = (int)create_irq_nr(0, 1, 0);
	if (irq <= 0) {
		kfree(cfg);
		return -EBUSY;
	}
	(void)set_irq_data((unsigned int)irq, cfg);
	if (arch_setup_ht_irq((unsigned int)irq, dev) < 0) {
		// This also frees cfg, which the irq owns by now.
		ht_destroy_irq((unsigned int)irq);
		return -EBUSY;
	}
	return irq;
}
EXPORT_SYMBOL(__ht_create_irq);

extern "C" int ht_create_irq(pci_dev *dev, int idx) { return __ht_create_irq(dev, idx, nullptr); }
EXPORT_SYMBOL(ht_create_irq);

extern "C" void ht_destroy_irq(unsigned int irq)
{
	// Fetched first, because the irq's data pointer is cleared below.
	ht_irq_cfg *cfg = cfg_of(irq);
	(void)set_irq_chip(irq, nullptr);
	(void)set_irq_data(irq, nullptr);
	destroy_irq(irq);
	kfree(cfg);
}
EXPORT_SYMBOL(ht_destroy_irq);
