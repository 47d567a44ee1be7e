#pragma once
// A message-signalled interrupt's route: the address and data a device
// writes to raise it.
#include "vorix/types.h"

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

#include "vorix/compiler.h"
#include "vorix/list.h"

struct pci_dev;
struct irq_desc;

// One allocated message: a whole MSI block, or one MSI-X table entry.
struct msi_desc {
	struct {
		u8 is_msix : 1;
		u8 multiple : 3;	/* log2 of the vectors of an MSI block */
		u8 maskbit : 1;
		u8 is_64 : 1;
		u8 pos;
		u16 entry_nr;
		unsigned int default_irq;
	} msi_attrib;
	u32 masked;
	unsigned int irq;
	list_head list;
	union {
		void *mask_base;	/* MSI-X: the mapped table */
		u8 mask_pos;		/* MSI: offset of the mask register */
	};
	pci_dev *dev;
	msi_msg msg;
};

// The mask register value that covers every vector an MSI capability with
// log2 `multi_cap` vectors can have.
static inline u32 msi_capable_mask(unsigned int multi_cap)
{
	return multi_cap >= 5 ? 0xffffffffu : (1u << (1u << multi_cap)) - 1;
}

// The offset of MSI-X table entry `nr`'s word at `field`.
static inline unsigned int msix_entry_offset(unsigned int nr, unsigned int field) { return nr * 16 + field; }

// The smallest log2 that holds `nvec` vectors.
static inline unsigned int msi_log2_roundup(unsigned int nvec)
{
	unsigned int l = 0;
	while ((1u << l) < nvec)
		l++;
	return l;
}

__BEGIN_C
void mask_msi_irq(unsigned int irq);
void unmask_msi_irq(unsigned int irq);
void read_msi_msg(unsigned int irq, msi_msg *msg);
void read_msi_msg_desc(irq_desc *desc, msi_msg *msg);
void write_msi_msg(unsigned int irq, msi_msg *msg);
void write_msi_msg_desc(irq_desc *desc, msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, msi_msg *msg);
void get_cached_msi_msg_desc(irq_desc *desc, msi_msg *msg);
// The architecture's veto on a device's MSI or MSI-X (kind): 0 or -errno.
[[nodiscard]] int arch_msi_check_device(pci_dev *dev, int nvec, int type);
// The architecture's side: 0, a smaller count to retry with, or -errno.
[[nodiscard]] int arch_setup_msi_irqs(pci_dev *dev, int nvec, int type);
void arch_teardown_msi_irqs(pci_dev *dev);
__END_C
