// Generic-address registers read and written from any context, NMI
// handlers included: memory registers go through mappings made
// beforehand, I/O registers through the port routines.
#include "acpi/atomicio.h"
#include "drivers/acpi/aml/aml.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "asm/io.h"
#include "vorix/io.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Keeps a reference-counted list of page-aligned mappings, so a memory register can be accessed
// later without mapping anything at that moment. A caller runs acpi_pre_map_gar first, which may
// sleep, then the atomic reads and writes, and finally one acpi_post_unmap_gar per successful
// pre-map. Accesses look the list up under RCU alone, while changes to the list and its counts
// take the spinlock. Port registers need no pre-mapping and bypass the list.
#define PREFIX "ACPI: "
#define GAR_PAGE 4096ull

// Address and size are rounded to whole pages, so several registers can share one record; refs
// counts their pre-maps.
struct acpi_premap_record {
	list_head list;
	void *vaddr;
	unsigned long size;
	u64 paddr;
	int refs;	/* acpi_iomaps_lock */
};

static LIST_HEAD(acpi_iomaps);
static DEFINE_SPINLOCK(acpi_iomaps_lock);

// Callers hold acpi_iomaps_lock or an RCU read-side section.
static acpi_premap_record *find_map(u64 paddr, unsigned long size)
{
	// The consume loads pair with list_add_tail_rcu: a reader without the lock sees a record's
	// fields filled in before it can reach the record.
	for (list_head *p = __atomic_load_n(&acpi_iomaps.next, __ATOMIC_CONSUME); p != &acpi_iomaps;
	     p = __atomic_load_n(&p->next, __ATOMIC_CONSUME)) {
		acpi_premap_record *m = container_of(p, acpi_premap_record, list);
		// One record must cover the whole range; a register split across two records is not found.
		if (m->paddr <= paddr && m->paddr + m->size >= paddr + size)
			return m;
	}
	return nullptr;
}

static int pre_map(u64 paddr, unsigned long size)
{
	unsigned long flags;
	spin_lock_irqsave(&acpi_iomaps_lock, flags);
	acpi_premap_record *m = find_map(paddr, size);
	if (m) {
		m->refs++;
		spin_unlock_irqrestore(&acpi_iomaps_lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&acpi_iomaps_lock, flags);

	// Rounds outward to whole pages: 4 bytes at 0x1FFE give start 0x1000 and end 0x3000, so both
	// pages touched are mapped.
	u64 start = paddr & ~(GAR_PAGE - 1);
	u64 end = (paddr + size + GAR_PAGE - 1) & ~(GAR_PAGE - 1);
	void *va = ioremap_nocache((phys_addr_t)start, (unsigned long)(end - start));
	if (!va)
		return -EIO;
	auto *n = (acpi_premap_record *)kzalloc(sizeof(acpi_premap_record), GFP_KERNEL);
	if (!n) {
		iounmap(va);
		return -ENOMEM;
	}
	n->vaddr = va;
	n->size = (unsigned long)(end - start);
	n->paddr = start;
	n->refs = 1;
	spin_lock_irqsave(&acpi_iomaps_lock, flags);
	// The lock was dropped because ioremap and a GFP_KERNEL allocation may sleep, so another
	// caller may have added a covering record meanwhile. That one is then shared and the new
	// mapping discarded.
	m = find_map(paddr, size);
	if (m) {
		m->refs++;
		spin_unlock_irqrestore(&acpi_iomaps_lock, flags);
		iounmap(va);
		kfree(n);
		return 0;
	}
	list_add_tail_rcu(&n->list, &acpi_iomaps);
	spin_unlock_irqrestore(&acpi_iomaps_lock, flags);
	return 0;
}

static void post_unmap(u64 paddr, unsigned long size)
{
	unsigned long flags;
	spin_lock_irqsave(&acpi_iomaps_lock, flags);
	acpi_premap_record *m = find_map(paddr, size);
	BUG_ON(!m);
	bool last = --m->refs == 0;
	if (last)
		list_del_rcu(&m->list);
	spin_unlock_irqrestore(&acpi_iomaps_lock, flags);
	if (!last)
		return;
	// The record is off the list, but an atomic read or write may still be using its mapping. The
	// grace period lets those finish before the unmap; as it sleeps, callers must be in process
	// context.
	synchronize_rcu();
	iounmap(m->vaddr);
	kfree(m);
}

extern "C" {
// The address is stored in *paddr even when the check fails. The atomic accessors ask for silence,
// so a bad register prints nothing from their context.
int acpi_check_gar(const acpi_generic_address *reg, u64 *paddr, int silent)
{
	u64 addr;
	memcpy(&addr, (const u8 *)reg + 4, sizeof(addr));	/* unaligned in the tables */
	*paddr = addr;
	const char *what = nullptr;
	if (!addr)
		what = "physical address";
	else if (reg->bit_width != 8 && reg->bit_width != 16 && reg->bit_width != 32 && reg->bit_width != 64)
		what = "bit width";
	else if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && reg->space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		what = "address space type";
	if (!what)
		return 0;
	if (!silent)
		printk(KERN_WARNING "[Firmware Bug]: " PREFIX "Invalid %s in GAR [0x%llx/%u/%u]\n", what,
		       (unsigned long long)addr, reg->bit_width, reg->space_id);
	return -EINVAL;
}

int acpi_pre_map_gar(const acpi_generic_address *reg)
{
	if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return 0;
	u64 paddr;
	int r = acpi_check_gar(reg, &paddr, 0);
	if (r)
		return r;
	return pre_map(paddr, reg->bit_width / 8);
}

int acpi_post_unmap_gar(const acpi_generic_address *reg)
{
	if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return 0;
	u64 paddr;
	int r = acpi_check_gar(reg, &paddr, 0);
	if (r)
		return r;
	post_unmap(paddr, reg->bit_width / 8);
	return 0;
}

// On an invalid register *val is left untouched; on later failures it is 0. A memory register that
// was not pre-mapped gives -EINVAL.
int acpi_atomic_read(u64 *val, const acpi_generic_address *reg)
{
	u64 paddr;
	int r = acpi_check_gar(reg, &paddr, 1);
	if (r)
		return r;
	*val = 0;
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO) {
		// Ports are at most 32 bits wide: a wider register from the
		// firmware is refused, not handed to the port routine.
		if (reg->bit_width > 32)
			return -EINVAL;
		u32 v = 0;
		if (ACPI_FAILURE(acpi_os_read_port((unsigned long)paddr, &v, reg->bit_width)))
			return -EINVAL;
		*val = v;
		return 0;
	}
	rcu_read_lock();
	acpi_premap_record *m = find_map(paddr, reg->bit_width / 8);
	if (!m) {
		rcu_read_unlock();
		return -EINVAL;
	}
	void *va = (u8 *)m->vaddr + (paddr - m->paddr);
	switch (reg->bit_width) {
	case 8: *val = readb(va); break;
	case 16: *val = readw(va); break;
	case 32: *val = readl(va); break;
	default: *val = readq(va); break;
	}
	rcu_read_unlock();
	return 0;
}

int acpi_atomic_write(const acpi_generic_address *reg, u64 val)
{
	u64 paddr;
	int r = acpi_check_gar(reg, &paddr, 1);
	if (r)
		return r;
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO && reg->bit_width > 32)
		return -EINVAL;
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		return ACPI_FAILURE(acpi_os_write_port((unsigned long)paddr, (u32)val, reg->bit_width)) ? -EINVAL : 0;
	rcu_read_lock();
	acpi_premap_record *m = find_map(paddr, reg->bit_width / 8);
	if (!m) {
		rcu_read_unlock();
		return -EINVAL;
	}
	void *va = (u8 *)m->vaddr + (paddr - m->paddr);
	switch (reg->bit_width) {
	case 8: writeb((u8)val, va); break;
	case 16: writew((u16)val, va); break;
	case 32: writel((u32)val, va); break;
	default: writeq(val, va); break;
	}
	rcu_read_unlock();
	return 0;
}
}
