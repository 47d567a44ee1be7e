// vmalloc on the real page tables: areas from one page to tens of MB keep
// what is written to every page and give all memory back; vmap and
// vm_map_ram map given pages; the local TLB flush drops stale entries.
#include "asm/cpuid.h"
#include "asm/irqflags.h"
#include "asm/pgalloc.h"
#include "asm/pgtable.h"
#include "asm/tlb.h"
#include "asm/tlbflush.h"
#include "vorix/cpumask.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/vmalloc.h"
#include "vorix/vmstat.h"

static u64 pattern(unsigned long addr) { return addr * 0x9e3779b97f4a7c15ULL; }

// Free pages, counting as free the slab pages that only hold area records
// still waiting for their grace period (no RCU callbacks run this early).
// The shared counters, with this processor's pending deltas folded in.
static unsigned long stat(enum zone_stat_item item)
{
	refresh_cpu_vm_stats(smp_processor_id());
	return global_page_state(item);
}

// Page-table pages under the vmalloc window. They are made on first use
// and never given back, so a round whose areas land where no earlier area
// was (another processor's vmalloc took the old place) keeps some.
static unsigned long window_table_pages(void)
{
	const unsigned long end = VMALLOC_END + 1;
	unsigned long n = 0;
	for (unsigned long a = VMALLOC_START, an; a != end; a = an) {
		an = pgd_addr_end(a, end);
		pgd_t *pgd = pgd_offset_k(a);
		if (pgd_none(*pgd))
			continue;
		n++;
		for (unsigned long b = a, bn; b != an; b = bn) {
			bn = pud_addr_end(b, an);
			pud_t *pud = pud_offset(pgd, b);
			if (pud_none(*pud) || pud_large(*pud))
				continue;
			n++;
			for (unsigned long c = b, cn; c != bn; c = cn) {
				cn = pmd_addr_end(c, bn);
				pmd_t *pmd = pmd_offset(pud, c);
				n += !pmd_none(*pmd) && !pmd_large(*pmd);
			}
		}
	}
	return n;
}

// A zone counter summed with every processor's deltas not yet folded in.
static long counter_now(enum zone_stat_item item)
{
	long x = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		x += atomic64_read(&zone->vm_stat[item]);
		unsigned int cpu;
		for_each_cpu(cpu, cpu_online_mask)
			x += READ_ONCE(zone->pageset[cpu].vm_stat_diff[item]);
	}
	return x;
}

// Free and slab pages, with every processor's free lists drained: a page
// an RCU callback or a work item freed on another processor counts there.
static unsigned long free_pages_now(void)
{
	vm_unmap_aliases();
	drain_all_pages();
	return (unsigned long)(counter_now(NR_FREE_PAGES) + counter_now(NR_SLAB_UNRECLAIMABLE) +
			       counter_now(NR_SLAB_RECLAIMABLE));
}

static vm_struct *area_of(const void *addr)
{
	for (vm_struct *v = vmlist; v; v = v->next)
		if (v->addr == addr)
			return v;
	return nullptr;
}

// Writes a word into every page, then checks them all; the number of bad
// pages.
static unsigned long fill_and_check(char *p, unsigned long size)
{
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		*(u64 *)(p + off) = pattern((unsigned long)p + off);
	*(u64 *)(p + size - 8) = ~0ULL;
	unsigned long bad = 0;
	for (unsigned long off = 0; off + 8 <= size; off += PAGE_SIZE)
		if (*(u64 *)(p + off) != pattern((unsigned long)p + off) && off + 8 != size)
			bad++;
	return bad + (*(u64 *)(p + size - 8) != ~0ULL);
}

static bool under_kvm(void)
{
	u32 a, b, c, d;
	cpuid(0x40000000, &a, &b, &c, &d);
	return b == 0x4b4d564b && c == 0x564b4d56 && d == 0x4d;
}

static bool vmalloc_round(ktest_state *__t, unsigned long max_size)
{
	static const unsigned long sizes[] = {
		PAGE_SIZE, 3 * PAGE_SIZE, 64 * 1024 + 1, 2UL << 20, (2UL << 20) + PAGE_SIZE,
		8UL << 20, 32UL << 20,
	};
	bool ok = true;
	for (unsigned long size : sizes) {
		if (size > max_size)
			continue;
		char *p = (char *)vmalloc(size);
		KEXPECT(p);
		if (!p) {
			ok = false;
			continue;
		}
		KEXPECT(is_vmalloc_or_module_addr(p) && !((unsigned long)p & ~PAGE_MASK));
		vm_struct *v = area_of(p);
		KEXPECT(v && v->size == PAGE_ALIGN(size) + PAGE_SIZE);
		KEXPECT(v && v->nr_pages == PAGE_ALIGN(size) >> PAGE_SHIFT);
		// The page array comes from vmalloc itself past 512 entries.
		KEXPECT(v && !!(v->flags & VM_VPAGES) == (v->nr_pages > 512));
		KEXPECT(fill_and_check(p, size) == 0);
		KEXPECT(vmalloc_to_page(p + PAGE_ALIGN(size)) == nullptr);
		vfree(p);
		KEXPECT(area_of(p) == nullptr);
	}
	return ok;
}

KTEST(vmalloc_sizes_keep_data_and_return_every_page)
{
	unsigned long avail = global_page_state(NR_FREE_PAGES) << PAGE_SHIFT;
	// Room for the largest area, its page array and what else runs. This
	// workplace's nested KVM is very slow to touch fresh memory: there the
	// tens of MB run under the emulator only.
	unsigned long max_size = avail / 4 * 3;
	if (under_kvm())
		max_size = min(max_size, 4UL << 20);

	// The first round makes the page tables of the window, which stay;
	// any the second makes count as kept, not lost.
	vmalloc_round(__t, max_size);
	unsigned long before = free_pages_now() + window_table_pages();
	vmalloc_round(__t, max_size);
	unsigned long after = free_pages_now() + window_table_pages();
	KEXPECT(after == before);
	printk(KERN_INFO "ktest: vmalloc up to %lu MB, free and window table pages %lu -> %lu\n",
	       min(max_size, 32UL << 20) >> 20, before, after);
}

KTEST(vmalloc_edges)
{
	KEXPECT(vmalloc(0) == nullptr);
	KEXPECT(vmalloc(~0UL) == nullptr);

	// One byte takes a page and its guard.
	char *a = (char *)vmalloc(1);
	char *b = (char *)vmalloc(PAGE_SIZE);
	KEXPECT(a && b);
	KEXPECT(area_of(a) && area_of(a)->size == 2 * PAGE_SIZE);
	KEXPECT(vmalloc_to_page(a) != nullptr);
	KEXPECT(vmalloc_to_page(a + PAGE_SIZE) == nullptr);
	// Beyond the guard page, one more page is left unmapped.
	KEXPECT(b >= a + 3 * PAGE_SIZE || a >= b + 3 * PAGE_SIZE);

	// vread: leading zeros for a hole before the area, then its bytes.
	a[0] = 0x5a;
	char buf[64];
	KEXPECT(vread(buf, a - 16, sizeof(buf)) == (long)sizeof(buf));
	bool zeros = true;
	for (int i = 0; i < 16; i++)
		zeros &= buf[i] == 0;
	KEXPECT(zeros && buf[16] == 0x5a);
	char w = 0x33;
	KEXPECT(vwrite(&w, a + 1, 1) == 1 && a[1] == 0x33);

	vfree(nullptr);
	vfree(a);
	vfree(b);

	// Misuse only warns: an unaligned address, a second free of the same
	// area (its range may still wait for the purge).
	vfree(b + 8);
	vfree(b);
	char *c = (char *)vmalloc(PAGE_SIZE);
	KEXPECT(c && fill_and_check(c, PAGE_SIZE) == 0);
	vfree(c);

	char *z = (char *)vzalloc(3 * PAGE_SIZE);
	bool zeroed = z;
	for (unsigned long i = 0; z && i < 3 * PAGE_SIZE; i++)
		zeroed &= z[i] == 0;
	KEXPECT(zeroed);
	vfree(z);
}

KTEST(vmalloc_vmap_maps_given_pages)
{
	const unsigned n = 5;
	page *pages[n];
	for (unsigned i = 0; i < n; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KEXPECT(pages[i]);
		if (!pages[i])
			return;
		*(u64 *)page_address(pages[i]) = pattern(i);
	}

	u64 *m = (u64 *)vmap(pages, n, VM_MAP, PAGE_KERNEL);
	KEXPECT(m);
	if (m) {
		KEXPECT(area_of(m) && (area_of(m)->flags & VM_MAP));
		bool same = true;
		for (unsigned i = 0; i < n; i++) {
			same &= m[i * PAGE_SIZE / 8] == pattern(i);
			same &= vmalloc_to_page((char *)m + i * PAGE_SIZE) == pages[i];
		}
		KEXPECT(same);
		m[PAGE_SIZE / 8 + 1] = 0x1234;
		KEXPECT(((u64 *)page_address(pages[1]))[1] == 0x1234);
		vunmap(m);
		KEXPECT(vmalloc_to_page(m) == nullptr);
	}
	// The pages were not the mapping's to free.
	for (unsigned i = 0; i < n; i++) {
		KEXPECT(*(u64 *)page_address(pages[i]) == pattern(i));
		__free_page(pages[i]);
	}
}

KTEST(vmalloc_vm_map_ram_blocks_and_large)
{
	const unsigned n = 65;
	static page *pages[n];
	for (unsigned i = 0; i < n; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KEXPECT(pages[i]);
		if (!pages[i])
			return;
		*(u64 *)page_address(pages[i]) = pattern(i);
	}

	// 3 pages take an order-2 region of a block: the next one starts 4
	// pages on.
	char *x = (char *)vm_map_ram(pages, 3, -1, PAGE_KERNEL);
	char *y = (char *)vm_map_ram(pages + 3, 3, -1, PAGE_KERNEL);
	KEXPECT(x && y);
	if (x && y) {
		KEXPECT(y == x + 4 * PAGE_SIZE);
		KEXPECT(*(u64 *)(x + 2 * PAGE_SIZE) == pattern(2));
		KEXPECT(*(u64 *)y == pattern(3));
		// Both lie in one 4 MB block, the only reserved range there.
		vmap_area *va = find_vmap_area((unsigned long)x & ~((4UL << 20) - 1));
		KEXPECT(va && va->va_end - va->va_start == 4UL << 20);
		KEXPECT(va && (unsigned long)y + 3 * PAGE_SIZE <= va->va_end);
		vm_unmap_ram(x, 3);
		vm_unmap_ram(y, 3);
		KEXPECT(vmalloc_to_page(x) == nullptr);
	}

	// 65 pages take a range of their own.
	char *big = (char *)vm_map_ram(pages, n, -1, PAGE_KERNEL);
	KEXPECT(big);
	if (big) {
		KEXPECT(find_vmap_area((unsigned long)big) != nullptr);
		bool same = true;
		for (unsigned i = 0; i < n; i++)
			same &= *(u64 *)(big + i * PAGE_SIZE) == pattern(i);
		KEXPECT(same);
		vm_unmap_ram(big, n);
	}
	vm_unmap_aliases();
	for (unsigned i = 0; i < n; i++)
		__free_page(pages[i]);
}

// A block whose every page was mapped and unmapped again goes at the last
// unmap and not before: its range waits for the purge, then is free.
KTEST(vmalloc_vm_map_ram_block_goes_with_its_last_page)
{
	const unsigned long block = 1024, tries = 3 * block;
	page *pg = alloc_page(GFP_KERNEL);
	char **maps = (char **)kmalloc(tries * sizeof(*maps), GFP_KERNEL);
	KEXPECT(pg && maps);
	if (!pg || !maps) {
		kfree(maps);
		if (pg)
			__free_page(pg);
		return;
	}
	// One page mapped over and over; blocks hand out their pages from the
	// bottom and only once, so a page at a block's start is a new block's.
	unsigned long n = 0, base = 0, in_block = 0;
	while (n < tries && in_block < block) {
		char *m = (char *)vm_map_ram(&pg, 1, -1, PAGE_KERNEL);
		KEXPECT(m);
		if (!m)
			break;
		maps[n++] = m;
		unsigned long a = (unsigned long)m;
		if (!base && !(a & (block * PAGE_SIZE - 1)))
			base = a;
		if (base && a - base < block * PAGE_SIZE)
			in_block++;
	}
	KEXPECT(base && in_block == block);
	// Everything else first, then the block's pages but its last one.
	char *last = nullptr;
	for (unsigned long i = 0; i < n; i++) {
		unsigned long a = (unsigned long)maps[i];
		if (base && a - base == (block - 1) * PAGE_SIZE)
			last = maps[i];
		else
			vm_unmap_ram(maps[i], 1);
	}
	KEXPECT(last);
	if (last) {
		vmap_area *va = find_vmap_area(base);
		KEXPECT(va && va->va_start == base && !(va->flags & (VM_LAZY_FREE | VM_LAZY_FREEING)));
		vm_unmap_ram(last, 1);
		va = find_vmap_area(base);
		KEXPECT(!va || (va->flags & (VM_LAZY_FREE | VM_LAZY_FREEING)));
		vm_unmap_aliases();
		KEXPECT(find_vmap_area(base) == nullptr);
	}
	kfree(maps);
	__free_page(pg);
}

KTEST(vmalloc_local_tlb_flush)
{
	page *pa = alloc_page(GFP_KERNEL), *pb = alloc_page(GFP_KERNEL);
	vm_struct *area = get_vm_area(PAGE_SIZE, VM_MAP);
	KEXPECT(pa && pb && area);
	if (!pa || !pb || !area)
		return;
	*(volatile u64 *)page_address(pa) = 0xaaaa;
	*(volatile u64 *)page_address(pb) = 0xbbbb;
	unsigned long addr = (unsigned long)area->addr;

	page *one[1] = {pa};
	KEXPECT(map_kernel_range_noflush(addr, PAGE_SIZE, PAGE_KERNEL, one) == 1);
	KEXPECT(*(volatile u64 *)addr == 0xaaaa);

	// Switch the entry without a flush, then flush: the new page shows.
	unmap_kernel_range_noflush(addr, PAGE_SIZE);
	one[0] = pb;
	KEXPECT(map_kernel_range_noflush(addr, PAGE_SIZE, PAGE_KERNEL, one) == 1);
	flush_tlb_all();
	KEXPECT(*(volatile u64 *)addr == 0xbbbb);

	// A shootdown whose mask holds only this processor sends nothing.
	unsigned cpu = smp_processor_id();
	unsigned before = irq_tlb_count[cpu];
	cpumask self;
	cpumask_clear(&self);
	cpumask_set_cpu(cpu, &self);
	flush_tlb_others_ipi(&self, nullptr, ~0UL);
	KEXPECT(irq_tlb_count[cpu] == before);

	unmap_kernel_range(addr, PAGE_SIZE);
	KEXPECT(vmalloc_to_page((void *)addr) == nullptr);
	free_vm_area(area);
	__free_page(pa);
	__free_page(pb);
}

// Top-level tables share the kernel half and sit on pgd_list while they
// live; a fast-mode gather frees table pages at once, with no flush.
KTEST(pgtable_pages_and_entry_helpers)
{
	// With a vmalloc area the window's top-level entry exists.
	void *v = vmalloc(PAGE_SIZE);
	pgd_t *pgd = pgd_alloc(nullptr);
	KEXPECT(v && pgd);
	if (pgd) {
		bool user_empty = true, kernel_same = true;
		for (int i = 0; i < KERNEL_PGD_BOUNDARY; i++)
			user_empty &= pgd_none(pgd[i]);
		for (int i = KERNEL_PGD_BOUNDARY; i < PTRS_PER_PGD; i++)
			kernel_same &= pgd_val(pgd[i]) == pgd_val(init_level4_pgt[i]);
		KEXPECT(user_empty && kernel_same);
		KEXPECT(pgd_val(pgd[pgd_index(VMALLOC_START)]) != 0);
		bool listed = false;
		page *pg;
		list_for_each_entry(pg, &pgd_list, lru) listed |= pg == virt_to_page(pgd);
		KEXPECT(listed);
		pgd_free(nullptr, pgd);
		listed = false;
		list_for_each_entry(pg, &pgd_list, lru) listed |= pg == virt_to_page(pgd);
		KEXPECT(!listed);
	}
	vfree(v);

	unsigned long tables_before = stat(NR_PAGETABLE);
	page *pte = pte_alloc_one(nullptr, 0);
	KEXPECT(pte);
	KEXPECT(stat(NR_PAGETABLE) == tables_before + 1);
	mmu_gather tlb = {};
	tlb.nr = MMU_GATHER_FAST;
	tlb.pages = tlb.local;
	tlb.max = MMU_GATHER_BUNDLE;
	// Freed at once: no one holds the page after the call. The count of
	// free pages would say the same only on an idle machine; with
	// interrupts off the page, now on this processor's free list, cannot
	// be handed out again before it is looked at.
	bool freed_at_once = false;
	if (pte) {
		unsigned long flags;
		local_irq_save(flags);
		___pte_free_tlb(&tlb, pte);
		freed_at_once = page_count(pte) == 0;
		local_irq_restore(flags);
	}
	KEXPECT(freed_at_once);
	KEXPECT(stat(NR_PAGETABLE) == tables_before);
	KEXPECT(tlb.need_flush == 1 && tlb.nr == MMU_GATHER_FAST);

	// The accessed bit is reported and cleared once.
	pte_t e = __pte(__PAGE_KERNEL);
	KEXPECT(ptep_test_and_clear_young(nullptr, 0, &e) == 1);
	KEXPECT(!(pte_val(e) & _PAGE_ACCESSED));
	KEXPECT(ptep_test_and_clear_young(nullptr, 0, &e) == 0);
	// A change without dirty is only reported.
	KEXPECT(ptep_set_access_flags(nullptr, 0, &e, __pte(__PAGE_KERNEL), 0) == 1);
	KEXPECT(!(pte_val(e) & _PAGE_ACCESSED));
}

// A top-level table without the window's entry gets it on the first
// access through the fault handler.
KTEST(vmalloc_fault_copies_the_top_level_entry)
{
	u64 *v = (u64 *)vmalloc(PAGE_SIZE);
	pgd_t *pgd = pgd_alloc(nullptr);
	KEXPECT(v && pgd);
	if (!v || !pgd)
		return;
	*v = 0x600df00d;
	unsigned long i = pgd_index((unsigned long)v);
	set_pgd(&pgd[i], __pgd(0));

	unsigned long flags;
	local_irq_save(flags);
	unsigned long old_cr3 = read_cr3();
	write_cr3(__pa(pgd));
	// The kernel entry is global and would outlive the switch.
	__flush_tlb_one((unsigned long)v);
	u64 seen = *(volatile u64 *)v;
	write_cr3(old_cr3);
	local_irq_restore(flags);

	KEXPECT(seen == 0x600df00d);
	KEXPECT(pgd_val(pgd[i]) == pgd_val(init_level4_pgt[i]));
	pgd_free(nullptr, pgd);
	vfree(v);
}
