// The per-CPU allocator. Every chunk holds one unit per possible
// processor, all laid out alike, so one offset names the same area in each
// unit. An area map of signed block sizes (positive free, negative in use)
// tiles a unit; chunks sit in slot lists by their free bytes so that a
// search starts where a request can fit. The first chunk is the image's
// static per-CPU data with the reserved and dynamic space after it; later
// chunks are congruent vmalloc areas whose pages are mapped as allocations
// reach them and given back when a second chunk falls completely free.
#include "asm/page.h"
#include "asm/pgtable_64_types.h"
#include "asm/pgtable_types.h"
#include "asm/sections.h"
#include "mm/percpu_internal.h"
#include "vorix/bitmap.h"
#include "vorix/bitops.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"
#include "vorix/workqueue.h"

#define PCPU_FILE "mm/percpu"
#define PCPU_PAGE_GFP (GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD)

#define for_each_possible_cpu(cpu) \
	for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++) if (!cpu_possible(cpu)) ; else

// Per-CPU pointers are offsets that each processor's __per_cpu_offset
// turns into its copy; inside the allocator they are chunk addresses.
#define __addr_to_pcpu_ptr(addr) \
	((void *)((unsigned long)(addr) - (unsigned long)pcpu_base_addr + (unsigned long)__per_cpu_start))
#define __pcpu_ptr_to_addr(ptr) \
	((void *)((unsigned long)(ptr) + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start))

extern "C" void dump_stack(void);
extern "C" void flush_tlb_all(void);

static int pcpu_atom_size;
static size_t pcpu_chunk_struct_size;
static unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
static const unsigned int *pcpu_unit_map;	/* processor -> unit index */
static int pcpu_nr_groups;
static const unsigned long *pcpu_group_offsets;
static const size_t *pcpu_group_sizes;

// Serialises allocation, reclaim and population; pcpu_lock (interrupts
// off) guards the slots, the area maps and the chunk fields.
static DEFINE_MUTEX(pcpu_alloc_mutex);
static DEFINE_SPINLOCK(pcpu_lock);

static void pcpu_reclaim(work_item *work);
static DECLARE_WORK(pcpu_reclaim_work, pcpu_reclaim);

// The scratch page array and bitmap copy shared by population runs,
// under pcpu_alloc_mutex.
static page **pcpu_scratch_pages;
static unsigned long *pcpu_scratch_bitmap;

extern "C" {
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_nr_slots;
list_head *pcpu_slot;
pcpu_chunk *pcpu_first_chunk;
pcpu_chunk *pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;
int pcpu_warn_limit = 10;	/* failure reports left */
void *pcpu_base_addr;
EXPORT_SYMBOL(pcpu_base_addr);
const unsigned long *pcpu_unit_offsets;
}

static int pcpu_abs(int v) { return v < 0 ? -v : v; }

static int __pcpu_size_to_slot(int size)
{
	int highbit = fls(size);	/* size is in bytes */
	return max(highbit - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

static int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_nr_slots - 1;
	return __pcpu_size_to_slot(size);
}

extern "C" int pcpu_chunk_slot(const pcpu_chunk *chunk)
{
	if (chunk->free_size < (int)sizeof(int) || chunk->contig_hint < (int)sizeof(int))
		return 0;
	return pcpu_size_to_slot(chunk->free_size);
}

static int pcpu_page_idx(unsigned int cpu, int page_idx)
{
	return (int)pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

static unsigned long pcpu_chunk_addr(const pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] +
	       ((unsigned long)page_idx << PAGE_SHIFT);
}

// A dynamic chunk's pages carry the chunk in their index field, which is
// how free_percpu finds the chunk of an address.
static void pcpu_set_page_chunk(page *page, pcpu_chunk *chunk) { page->index = (unsigned long)chunk; }
static pcpu_chunk *pcpu_get_page_chunk(page *page) { return (pcpu_chunk *)page->index; }

// Map and scratch memory: kzalloc up to a page, vmalloc above.
static void *pcpu_mem_alloc(size_t size)
{
	if (size <= PAGE_SIZE)
		return kzalloc(size, GFP_KERNEL);
	void *ptr = vmalloc(size);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

static void pcpu_mem_free(void *ptr, size_t size)
{
	if (size <= PAGE_SIZE)
		kfree(ptr);
	else
		vfree(ptr);
}

// To the head of the new list when the slot grows, to its tail when it
// shrinks. The reserved chunk is on no list.
static void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);

	if (chunk != pcpu_reserved_chunk && oslot != nslot) {
		if (oslot < nslot)
			list_move(&chunk->list, &pcpu_slot[nslot]);
		else
			list_move_tail(&chunk->list, &pcpu_slot[nslot]);
	}
}

// The capacity the map needs for one more allocation (a split adds up to
// two entries), or 0 when it has room.
static int pcpu_need_to_extend(const pcpu_chunk *chunk)
{
	if (chunk->map_alloc >= chunk->map_used + 2)
		return 0;
	int new_alloc = PCPU_DFL_MAP_ALLOC;
	while (new_alloc < chunk->map_used + 2)
		new_alloc *= 2;
	return new_alloc;
}

// Called without pcpu_lock; another extension may have won meanwhile.
static int pcpu_extend_area_map(pcpu_chunk *chunk, int new_alloc)
{
	size_t old_size = 0, new_size = new_alloc * sizeof(int);
	int *old = nullptr;
	int *n = (int *)pcpu_mem_alloc(new_size);
	if (!n)
		return -ENOMEM;

	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	if (new_alloc > chunk->map_alloc) {
		old_size = chunk->map_alloc * sizeof(int);
		memcpy(n, chunk->map, old_size);
		// Smaller maps are the first chunk's static storage.
		if (chunk->map_alloc >= PCPU_DFL_MAP_ALLOC)
			old = chunk->map;
		chunk->map_alloc = new_alloc;
		chunk->map = n;
		n = nullptr;
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (old)
		pcpu_mem_free(old, old_size);
	if (n)
		pcpu_mem_free(n, new_size);
	return 0;
}

// Splits entry i into a free head, the allocation and a free tail.
static void pcpu_split_block(pcpu_chunk *chunk, int i, int head, int tail)
{
	int nr_extra = !!head + !!tail;

	BUG_ON(chunk->map_alloc < chunk->map_used + nr_extra);
	memmove(&chunk->map[i + nr_extra], &chunk->map[i], sizeof(int) * (chunk->map_used - i));
	chunk->map_used += nr_extra;

	if (head) {
		chunk->map[i + 1] = chunk->map[i] - head;
		chunk->map[i++] = head;
	}
	if (tail) {
		chunk->map[i++] -= tail;
		chunk->map[i] = tail;
	}
}

// First fit over the map; the offset of the area, or -1. The caller holds
// pcpu_lock and has made room in the map.
extern "C" int pcpu_alloc_area(pcpu_chunk *chunk, int size, int align)
{
	int oslot = pcpu_chunk_slot(chunk);
	int max_contig = 0;
	int i, off;

	for (i = 0, off = 0; i < chunk->map_used; off += pcpu_abs(chunk->map[i++])) {
		bool is_last = i + 1 == chunk->map_used;
		int head = ALIGN(off, align) - off;
		BUG_ON(i == 0 && head != 0);

		if (chunk->map[i] < 0)
			continue;
		if (chunk->map[i] < head + size) {
			max_contig = max(chunk->map[i], max_contig);
			continue;
		}

		// A head too small to be a block of its own, or next to a free
		// block, goes to the previous entry.
		if (head && (head < (int)sizeof(int) || chunk->map[i - 1] > 0)) {
			if (chunk->map[i - 1] > 0) {
				chunk->map[i - 1] += head;
			} else {
				chunk->map[i - 1] -= head;
				chunk->free_size -= head;
			}
			chunk->map[i] -= head;
			off += head;
			head = 0;
		}

		int tail = chunk->map[i] - head - size;
		if (tail < (int)sizeof(int))
			tail = 0;

		if (head || tail) {
			pcpu_split_block(chunk, i, head, tail);
			if (head) {
				i++;
				off += head;
				max_contig = max(chunk->map[i - 1], max_contig);
			}
			if (tail)
				max_contig = max(chunk->map[i + 1], max_contig);
		}

		// Only a complete scan knows the largest free block.
		if (is_last)
			chunk->contig_hint = max_contig;
		else
			chunk->contig_hint = max(chunk->contig_hint, max_contig);

		chunk->free_size -= chunk->map[i];
		chunk->map[i] = -chunk->map[i];
		pcpu_chunk_relocate(chunk, oslot);
		return off;
	}

	chunk->contig_hint = max_contig;
	pcpu_chunk_relocate(chunk, oslot);
	return -1;
}

// The caller holds pcpu_lock.
extern "C" void pcpu_free_area(pcpu_chunk *chunk, int freeme)
{
	int oslot = pcpu_chunk_slot(chunk);
	int i, off;

	for (i = 0, off = 0; i < chunk->map_used; off += pcpu_abs(chunk->map[i++]))
		if (off == freeme)
			break;
	BUG_ON(off != freeme || i >= chunk->map_used);
	BUG_ON(chunk->map[i] > 0);

	chunk->map[i] = -chunk->map[i];
	chunk->free_size += chunk->map[i];

	if (i > 0 && chunk->map[i - 1] >= 0) {
		chunk->map[i - 1] += chunk->map[i];
		chunk->map_used--;
		memmove(&chunk->map[i], &chunk->map[i + 1], (chunk->map_used - i) * sizeof(int));
		i--;
	}
	if (i + 1 < chunk->map_used && chunk->map[i + 1] >= 0) {
		chunk->map[i] += chunk->map[i + 1];
		chunk->map_used--;
		memmove(&chunk->map[i + 1], &chunk->map[i + 2],
			(chunk->map_used - (i + 1)) * sizeof(int));
	}

	chunk->contig_hint = max(chunk->map[i], chunk->contig_hint);
	pcpu_chunk_relocate(chunk, oslot);
}

// Runs [rs, re) of set (pop) or clear (unpop) bits of the populated
// bitmap within [start, end).
static void pcpu_next_unpop(const pcpu_chunk *chunk, int *rs, int *re, int end)
{
	*rs = (int)find_next_zero_bit(chunk->populated, end, *rs);
	*re = (int)find_next_bit(chunk->populated, end, *rs + 1);
}

static void pcpu_next_pop(const pcpu_chunk *chunk, int *rs, int *re, int end)
{
	*rs = (int)find_next_bit(chunk->populated, end, *rs);
	*re = (int)find_next_zero_bit(chunk->populated, end, *rs + 1);
}

#define pcpu_for_each_unpop_region(chunk, rs, re, start, end)                      \
	for ((rs) = (start), pcpu_next_unpop((chunk), &(rs), &(re), (end)); (rs) < (re); \
	     (rs) = (re) + 1, pcpu_next_unpop((chunk), &(rs), &(re), (end)))

#define pcpu_for_each_pop_region(chunk, rs, re, start, end)                        \
	for ((rs) = (start), pcpu_next_pop((chunk), &(rs), &(re), (end)); (rs) < (re);   \
	     (rs) = (re) + 1, pcpu_next_pop((chunk), &(rs), &(re), (end)))

// The cleared scratch page array and a copy of the chunk's bitmap; null
// when they cannot be had. The caller holds pcpu_alloc_mutex.
static page **pcpu_get_pages_and_bitmap(const pcpu_chunk *chunk, unsigned long **bitmapp,
					bool may_alloc)
{
	size_t pages_size = pcpu_nr_units * pcpu_unit_pages * sizeof(page *);
	size_t bitmap_size = BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

	if (!pcpu_scratch_pages || !pcpu_scratch_bitmap) {
		if (may_alloc && !pcpu_scratch_pages)
			pcpu_scratch_pages = (page **)pcpu_mem_alloc(pages_size);
		if (may_alloc && !pcpu_scratch_bitmap)
			pcpu_scratch_bitmap = (unsigned long *)pcpu_mem_alloc(bitmap_size);
		if (!pcpu_scratch_pages || !pcpu_scratch_bitmap)
			return nullptr;
	}

	memset(pcpu_scratch_pages, 0, pages_size);
	bitmap_copy(pcpu_scratch_bitmap, chunk->populated, pcpu_unit_pages);
	*bitmapp = pcpu_scratch_bitmap;
	return pcpu_scratch_pages;
}

static void pcpu_free_pages(page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			page *page = pages[pcpu_page_idx(cpu, i)];
			if (page)
				__free_page(page);
		}
	}
}

static int pcpu_alloc_pages(page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			page **pagep = &pages[pcpu_page_idx(cpu, i)];
			// One memory node serves every processor.
			*pagep = alloc_pages_node(0, PCPU_PAGE_GFP, 0);
			if (!*pagep) {
				pcpu_free_pages(pages, page_start, page_end);
				return -ENOMEM;
			}
		}
	}
	return 0;
}

static void __pcpu_unmap_pages(unsigned long addr, int nr_pages)
{
	unmap_kernel_range_noflush(addr, (unsigned long)nr_pages << PAGE_SHIFT);
}

// Unmaps [page_start, page_end) in every unit, collecting the pages into
// the scratch array for freeing.
static void pcpu_unmap_pages(const pcpu_chunk *chunk, page **pages, unsigned long *populated,
			     int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)] =
				vmalloc_to_page((const void *)pcpu_chunk_addr(chunk, cpu, i));
		__pcpu_unmap_pages(pcpu_chunk_addr(chunk, cpu, page_start), page_end - page_start);
	}
	for (int i = page_start; i < page_end; i++)
		__clear_bit(i, populated);
}

static int pcpu_map_pages(pcpu_chunk *chunk, page **pages, unsigned long *populated,
			  int page_start, int page_end)
{
	unsigned int cpu, tcpu;
	int err = 0;

	for_each_possible_cpu(cpu) {
		err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
					       (unsigned long)(page_end - page_start) << PAGE_SHIFT,
					       PAGE_KERNEL, &pages[pcpu_page_idx(cpu, page_start)]);
		if (err < 0)
			goto err;
	}

	for (int i = page_start; i < page_end; i++) {
		for_each_possible_cpu(tcpu)
			pcpu_set_page_chunk(pages[pcpu_page_idx(tcpu, i)], chunk);
		__set_bit(i, populated);
	}
	return 0;

err:
	for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		__pcpu_unmap_pages(pcpu_chunk_addr(chunk, tcpu, page_start), page_end - page_start);
	}
	return err;
}

// Maps the pages that [off, off + size) needs and zeroes the area in
// every unit. The caller holds pcpu_alloc_mutex.
static int pcpu_populate_chunk(pcpu_chunk *chunk, int off, int size)
{
	int page_start = PFN_DOWN(off);
	int page_end = PFN_UP(off + size);
	int free_end = page_start, unmap_end = page_start;
	unsigned long *populated;
	unsigned int cpu;
	int rs, re, rc;

	pcpu_for_each_pop_region(chunk, rs, re, page_start, page_end) {
		if (rs == page_start && re == page_end)
			goto clear;
		break;
	}

	WARN_ON_AT(chunk->immutable, PCPU_FILE, __LINE__);

	{
		page **pages = pcpu_get_pages_and_bitmap(chunk, &populated, true);
		if (!pages)
			return -ENOMEM;

		pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
			rc = pcpu_alloc_pages(pages, rs, re);
			if (rc)
				goto err_free;
			free_end = re;
		}

		pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
			rc = pcpu_map_pages(chunk, pages, populated, rs, re);
			if (rc)
				goto err_unmap;
			unmap_end = re;
		}

		bitmap_copy(chunk->populated, populated, pcpu_unit_pages);
		goto clear;

	err_unmap:
		pcpu_for_each_unpop_region(chunk, rs, re, page_start, unmap_end)
			pcpu_unmap_pages(chunk, pages, populated, rs, re);
		flush_tlb_all();
	err_free:
		pcpu_for_each_unpop_region(chunk, rs, re, page_start, free_end)
			pcpu_free_pages(pages, rs, re);
		return rc;
	}

clear:
	for_each_possible_cpu(cpu)
		memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + off), 0, size);
	return 0;
}

// Unmaps and frees every populated page of [off, off + size). Another
// processor may still hold a translation of a unit: the TLBs are flushed
// before the pages go back to the allocator.
static void pcpu_depopulate_chunk(pcpu_chunk *chunk, int off, int size)
{
	int page_start = PFN_DOWN(off);
	int page_end = PFN_UP(off + size);
	unsigned long *populated;
	int rs, re;

	pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
		if (rs == page_start && re == page_end)
			return;
		break;
	}

	WARN_ON_AT(chunk->immutable, PCPU_FILE, __LINE__);

	// A chunk with populated pages has had the scratch space allocated.
	page **pages = pcpu_get_pages_and_bitmap(chunk, &populated, false);
	BUG_ON(!pages);

	pcpu_for_each_pop_region(chunk, rs, re, page_start, page_end)
		pcpu_unmap_pages(chunk, pages, populated, rs, re);
	flush_tlb_all();
	pcpu_for_each_pop_region(chunk, rs, re, page_start, page_end)
		pcpu_free_pages(pages, rs, re);

	bitmap_copy(chunk->populated, populated, pcpu_unit_pages);
}

static void free_pcpu_chunk(pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	if (chunk->vms)
		pcpu_free_vm_areas(chunk->vms, pcpu_nr_groups);
	pcpu_mem_free(chunk->map, chunk->map_alloc * sizeof(int));
	kfree(chunk);
}

static pcpu_chunk *alloc_pcpu_chunk(void)
{
	pcpu_chunk *chunk = (pcpu_chunk *)kzalloc(pcpu_chunk_struct_size, GFP_KERNEL);
	if (!chunk)
		return nullptr;

	chunk->map = (int *)pcpu_mem_alloc(PCPU_DFL_MAP_ALLOC * sizeof(int));
	if (!chunk->map) {
		kfree(chunk);
		return nullptr;
	}
	chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
	chunk->map[chunk->map_used++] = pcpu_unit_size;

	chunk->vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
				       pcpu_atom_size, GFP_KERNEL);
	if (!chunk->vms) {
		free_pcpu_chunk(chunk);
		return nullptr;
	}

	INIT_LIST_HEAD(&chunk->list);
	chunk->free_size = pcpu_unit_size;
	chunk->contig_hint = pcpu_unit_size;
	chunk->base_addr = (char *)chunk->vms[0]->addr - pcpu_group_offsets[0];
	return chunk;
}

static void *pcpu_alloc(size_t size, size_t align, bool reserved)
{
	pcpu_chunk *chunk, *next;
	const char *err;
	unsigned long flags;
	int slot, off, new_alloc;

	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
		WARN_AT(true, PCPU_FILE, __LINE__,
			"illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}

	mutex_lock(&pcpu_alloc_mutex);
	spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		if ((int)size > chunk->contig_hint) {
			err = "alloc from reserved chunk failed";
			goto fail_unlock;
		}
		while ((new_alloc = pcpu_need_to_extend(chunk))) {
			spin_unlock_irqrestore(&pcpu_lock, flags);
			if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
				err = "failed to extend area map of reserved chunk";
				goto fail_unlock_mutex;
			}
			spin_lock_irqsave(&pcpu_lock, flags);
		}
		off = pcpu_alloc_area(chunk, (int)size, (int)align);
		if (off >= 0)
			goto area_found;
		err = "alloc from reserved chunk failed";
		goto fail_unlock;
	}

restart:
	for (slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
		// A failed attempt may move the chunk to a lower slot's list,
		// so the walk keeps its successor beforehand.
		list_for_each_entry_safe(chunk, next, &pcpu_slot[slot], list) {
			if ((int)size > chunk->contig_hint)
				continue;

			new_alloc = pcpu_need_to_extend(chunk);
			if (new_alloc) {
				spin_unlock_irqrestore(&pcpu_lock, flags);
				if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
					err = "failed to extend area map";
					goto fail_unlock_mutex;
				}
				spin_lock_irqsave(&pcpu_lock, flags);
				goto restart;
			}

			off = pcpu_alloc_area(chunk, (int)size, (int)align);
			if (off >= 0)
				goto area_found;
		}
	}

	spin_unlock_irqrestore(&pcpu_lock, flags);
	chunk = alloc_pcpu_chunk();
	if (!chunk) {
		err = "failed to allocate new chunk";
		goto fail_unlock_mutex;
	}
	spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_chunk_relocate(chunk, -1);
	goto restart;

area_found:
	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (pcpu_populate_chunk(chunk, off, (int)size)) {
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_free_area(chunk, off);
		err = "failed to populate";
		goto fail_unlock;
	}

	mutex_unlock(&pcpu_alloc_mutex);
	return __addr_to_pcpu_ptr((char *)chunk->base_addr + off);

fail_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
fail_unlock_mutex:
	mutex_unlock(&pcpu_alloc_mutex);
	if (pcpu_warn_limit) {
		printk(KERN_WARNING "PERCPU: allocation failed, size=%zu align=%zu, %s\n", size, align,
		       err);
		dump_stack();
		if (!--pcpu_warn_limit)
			printk(KERN_INFO "PERCPU: limit reached, disable warning\n");
	}
	return nullptr;
}

extern "C" void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false); }

extern "C" void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true);
}

// Frees every completely free chunk but the first one of the last slot.
extern "C" void pcpu_reclaim_now(void)
{
	LIST_HEAD(todo);
	list_head *head = &pcpu_slot[pcpu_nr_slots - 1];
	pcpu_chunk *chunk, *next;

	mutex_lock(&pcpu_alloc_mutex);
	spin_lock_irq(&pcpu_lock);

	list_for_each_entry_safe(chunk, next, head, list) {
		WARN_ON_AT(chunk->immutable, PCPU_FILE, __LINE__);
		if (chunk == list_first_entry(head, pcpu_chunk, list))
			continue;
		list_move(&chunk->list, &todo);
	}

	spin_unlock_irq(&pcpu_lock);

	list_for_each_entry_safe(chunk, next, &todo, list) {
		pcpu_depopulate_chunk(chunk, 0, pcpu_unit_size);
		free_pcpu_chunk(chunk);
	}

	mutex_unlock(&pcpu_alloc_mutex);
}

static void pcpu_reclaim(work_item *) { pcpu_reclaim_now(); }

// The chunk of an allocator address; pcpu_lock held.
static pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	char *first_start = (char *)pcpu_first_chunk->base_addr;

	if ((char *)addr >= first_start && (char *)addr < first_start + pcpu_unit_size) {
		if (pcpu_reserved_chunk && (char *)addr < first_start + pcpu_reserved_chunk_limit)
			return pcpu_reserved_chunk;
		return pcpu_first_chunk;
	}

	// The chunk address itself need not be mapped: look at this
	// processor's unit.
	addr = (char *)addr + pcpu_unit_offsets[raw_smp_processor_id()];
	return pcpu_get_page_chunk(vmalloc_to_page(addr));
}

// Any context.
extern "C" void free_percpu(void *ptr)
{
	if (!ptr)
		return;

	void *addr = __pcpu_ptr_to_addr(ptr);
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);

	pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	int off = (int)((char *)addr - (char *)chunk->base_addr);
	pcpu_free_area(chunk, off);

	// One completely free chunk stays as a spare.
	if (chunk->free_size == pcpu_unit_size) {
		pcpu_chunk *pos;
		list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
			if (pos != chunk) {
				schedule_work(&pcpu_reclaim_work);
				break;
			}
		}
	}

	spin_unlock_irqrestore(&pcpu_lock, flags);
}

extern "C" phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	unsigned long a = (unsigned long)addr;
	if (a < VMALLOC_START || a >= VMALLOC_END)
		return __pa(addr);
	return ((phys_addr_t)page_to_pfn(vmalloc_to_page(addr)) << PAGE_SHIFT) + (a & ~PAGE_MASK);
}

static void __init pcpu_setup_fail(const pcpu_alloc_info *ai, const char *why)
{
	char cpus_buf[64];
	cpumask possible;

	cpumask_clear(&possible);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			cpumask_set_cpu(cpu, &possible);
	cpulist_scnprintf(cpus_buf, sizeof(cpus_buf), &possible);

	printk(KERN_EMERG "PERCPU: failed to initialize, %s", why);
	printk(KERN_EMERG "PERCPU: cpu_possible_mask=%s\n", cpus_buf);
	pcpu_dump_alloc_info(KERN_EMERG, ai);
	BUG();
}

#define PCPU_SETUP_BUG_ON(cond)                                \
	do {                                                   \
		if (unlikely(cond))                            \
			pcpu_setup_fail(ai, #cond);            \
	} while (0)

extern "C" int __init pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr)
{
	// Two-entry maps in static storage: the first chunk's maps outlive
	// the boot allocator until they are extended.
	static int smap[2], dmap[2];
	size_t dyn_size = ai->dyn_size;
	size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);

	unsigned long *group_offsets =
		(unsigned long *)alloc_bootmem(ai->nr_groups * sizeof(group_offsets[0]));
	size_t *group_sizes = (size_t *)alloc_bootmem(ai->nr_groups * sizeof(group_sizes[0]));
	unsigned int *unit_map = (unsigned int *)alloc_bootmem(nr_cpu_ids * sizeof(unit_map[0]));
	unsigned long *unit_off = (unsigned long *)alloc_bootmem(nr_cpu_ids * sizeof(unit_off[0]));

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = UINT_MAX;
	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	unsigned int unit = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = gi->nr_units * ai->unit_size;

		for (int i = 0; i < gi->nr_units; i++) {
			unsigned int cpu = gi->cpu_map[i];
			if (cpu == PCPU_EMPTY_UNIT)
				continue;

			PCPU_SETUP_BUG_ON(cpu > nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != UINT_MAX);

			unit_map[cpu] = unit++;
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;

			if (pcpu_low_unit_cpu == NR_CPUS ||
			    unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS ||
			    unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = (int)unit;

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_possible(cpu))
			PCPU_SETUP_BUG_ON(unit_map[cpu] == UINT_MAX);

	pcpu_dump_alloc_info(KERN_INFO, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;

	pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = (int)ai->atom_size;
	pcpu_chunk_struct_size =
		sizeof(pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);
	pcpu_scratch_pages = nullptr;
	pcpu_scratch_bitmap = nullptr;

	pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
	pcpu_slot = (list_head *)alloc_bootmem(pcpu_nr_slots * sizeof(pcpu_slot[0]));
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_slot[i]);

	// The static part with the reserved area after it, when there is one.
	pcpu_chunk *schunk = (pcpu_chunk *)alloc_bootmem(pcpu_chunk_struct_size);
	INIT_LIST_HEAD(&schunk->list);
	schunk->base_addr = base_addr;
	schunk->map = smap;
	schunk->map_alloc = ARRAY_SIZE(smap);
	schunk->immutable = true;
	bitmap_fill(schunk->populated, pcpu_unit_pages);

	pcpu_reserved_chunk = nullptr;
	pcpu_reserved_chunk_limit = 0;
	if (ai->reserved_size) {
		schunk->free_size = (int)ai->reserved_size;
		pcpu_reserved_chunk = schunk;
		pcpu_reserved_chunk_limit = (int)(ai->static_size + ai->reserved_size);
	} else {
		schunk->free_size = (int)dyn_size;
		dyn_size = 0;
	}
	schunk->contig_hint = schunk->free_size;

	schunk->map[schunk->map_used++] = -(int)ai->static_size;
	if (schunk->free_size)
		schunk->map[schunk->map_used++] = schunk->free_size;

	// The dynamic part behind the reserved area: a chunk of its own.
	pcpu_chunk *dchunk = nullptr;
	if (dyn_size) {
		dchunk = (pcpu_chunk *)alloc_bootmem(pcpu_chunk_struct_size);
		INIT_LIST_HEAD(&dchunk->list);
		dchunk->base_addr = base_addr;
		dchunk->map = dmap;
		dchunk->map_alloc = ARRAY_SIZE(dmap);
		dchunk->immutable = true;
		bitmap_fill(dchunk->populated, pcpu_unit_pages);

		dchunk->contig_hint = dchunk->free_size = (int)dyn_size;
		dchunk->map[dchunk->map_used++] = -pcpu_reserved_chunk_limit;
		dchunk->map[dchunk->map_used++] = dchunk->free_size;
	}

	pcpu_first_chunk = dchunk ? dchunk : schunk;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	pcpu_base_addr = base_addr;
	return 0;
}

extern "C" void __init pcpu_free_alloc_info(pcpu_alloc_info *ai) { free_bootmem(__pa(ai), ai->__ai_size); }
