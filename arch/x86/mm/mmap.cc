// The layout of user address spaces: the choice between the top-down and
// the legacy bottom-up area, the randomised bases, and the two free-range
// searches with their hint caches. Callers hold mmap_sem.
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/mm.h"
#include "vorix/random.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/personality.h"
#include "vorix/syscalls.h"
#include "vorix/vm_rlimit.h"

// Places user mappings. Exec has arch_pick_mmap_layout store the limit, the base and a matching
// search and unmap pair in the mm; later searches start from those fields. Both searches take
// fixed addresses and usable hints as given, then resume at free_area_cache, while
// cached_hole_size remembers the largest hole skipped. The unmap functions move the cache so that
// freed room is found again, and the top-down search falls back to the bottom-up one when nothing
// fits below its base.
#define MIN_GAP (128UL * 1024 * 1024)

extern "C" {
int sysctl_legacy_va_layout = 0;
}

static bool is_32bit_task(void) { return test_thread_flag(THR_IA32); }

static unsigned long user_limit(void)
{
	if (is_32bit_task())
		return TASK_SIZE_32_OF(current->personality);
	return TASK_SIZE_64;
}

static unsigned long unmapped_base(void)
{
	if (is_32bit_task())
		return (current->personality & ADDR_LIMIT_3GB) ? 0x40000000UL : 0x55555000UL;
	return TASK_UNMAPPED_BASE_64;
}

// A page-aligned address in [start, end - len), or 0 when there is none.
extern "C" __weak unsigned long randomize_range(unsigned long start, unsigned long end,
						 unsigned long len)
{
	// Equality is refused too: range would be zero, and the modulo below would divide by it.
	if (end <= start + len)
		return 0;
	unsigned long range = end - len - start;
	// Two 32-bit draws make one 64-bit value, so ranges beyond 4 GB are covered as well.
	unsigned long r = ((unsigned long)random32() << 32) | random32();
	return PAGE_ALIGN(r % range + start);
}

static bool randomizing(void)
{
	return (current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE) &&
	       randomize_va_space;
}

extern "C" unsigned long mmap_rnd(void)
{
	if (!randomizing())
		return 0;
	unsigned long rnd = random32();
	if (is_32bit_task())
		rnd &= (1UL << 8) - 1;
	else
		rnd &= (1UL << 28) - 1;
	// The value counts pages: 8 bits move a 32-bit task by less than 1 MiB, 28 bits a 64-bit task
	// by less than 1 TiB.
	return rnd << PAGE_SHIFT;
}

static bool mmap_is_legacy(void)
{
	if (current->personality & ADDR_COMPAT_LAYOUT)
		return true;
	// An unlimited stack gives no finite gap to keep free below it, so the area grows upwards
	// instead.
	if (vm_rlimit(RLIMIT_STACK) == RLIM_INFINITY)
		return true;
	return sysctl_legacy_va_layout;
}

static unsigned long mmap_base(void)
{
	unsigned long task_size = user_limit();
	unsigned long gap = vm_rlimit(RLIMIT_STACK);
	// The gap holds every stack top exec may pick (its mask of pages at
	// full width) and 128 MiB of growth below the lowest: mappings placed
	// inside that range end right below a low stack, which then cannot
	// grow.
	unsigned long max_stack_rnd = 0;
	if (randomizing())
		max_stack_rnd = (is_32bit_task() ? 0x7ffUL : 0x3fffffUL) << PAGE_SHIFT;
	// With an 8 MiB stack limit a randomised 32-bit task gets 128 MiB plus 0x7ff pages, just under
	// 136 MiB.
	if (gap < MIN_GAP + max_stack_rnd)
		gap = MIN_GAP + max_stack_rnd;
	// A huge but finite stack limit still leaves a sixth of the address space below the gap.
	if (gap > task_size / 6 * 5)
		gap = task_size / 6 * 5;
	return PAGE_ALIGN(task_size - gap - mmap_rnd());
}

// Exec's, on the mm it builds.
extern "C" void arch_pick_mmap_layout(mm_struct *mm)
{
	mm_unshared(mm);
	mm->task_size = user_limit();
	if (mmap_is_legacy()) {
		mm->mmap_base = unmapped_base();
		if (!is_32bit_task())
			mm->mmap_base += mmap_rnd();
		mm->get_unmapped_area = arch_get_unmapped_area;
		mm->unmap_area = arch_unmap_area;
	} else {
		mm->mmap_base = mmap_base();
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
		mm->unmap_area = arch_unmap_area_topdown;
	}
	mm->free_area_cache = mm->mmap_base;
	// All ones means the hole size is unknown: every length compares as fitting, so the next
	// top-down search starts at the base.
	mm->cached_hole_size = ~0UL;
}

static void find_start_end(unsigned long flags, unsigned long *begin, unsigned long *end)
{
	if (!is_32bit_task() && (flags & MAP_32BIT)) {
		*begin = 0x40000000UL;
		*end = 0x80000000UL;
		if (current->flags & PF_RANDOMIZE) {
			unsigned long b = randomize_range(*begin, *begin + 0x02000000UL, 0);
			// Zero means no address was found; the fixed start then stays.
			if (b)
				*begin = b;
		}
	} else {
		*begin = unmapped_base();
		*end = user_limit();
	}
}

extern "C" unsigned long arch_get_unmapped_area(file *filp, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	unsigned long begin, end;

	if (flags & MAP_FIXED)
		return addr;
	find_start_end(flags, &begin, &end);
	// Keeps end - len from wrapping in the comparisons below.
	if (len > end)
		return (unsigned long)-ENOMEM;

	if (addr) {
		addr = PAGE_ALIGN(addr);
		vm_area_struct *vma = find_vma(mm, addr);
		// Comparing addr with end - len first also ensures that addr + len cannot overflow.
		if (end - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	// A skipped hole may be large enough, so the search restarts at the bottom. Other 64-bit
	// requests carry on from the cache.
	if (((flags & MAP_32BIT) || is_32bit_task()) && len <= mm->cached_hole_size) {
		mm->cached_hole_size = 0;
		mm->free_area_cache = begin;
	}
	addr = mm->free_area_cache;
	// The window's start can be random per call, so the cache may lie below it.
	if (addr < begin)
		addr = begin;
	unsigned long start_addr = addr;

full_search:
	for (vm_area_struct *vma = find_vma(mm, addr);; vma = vma->vm_next) {
		if (end - len < addr) {
			// Start a new search once, in case a hole was missed.
			if (start_addr != begin) {
				start_addr = addr = begin;
				mm->cached_hole_size = 0;
				goto full_search;
			}
			return (unsigned long)-ENOMEM;
		}
		if (!vma || addr + len <= vma->vm_start) {
			mm->free_area_cache = addr + len;
			return addr;
		}
		// Looking for 8 pages past holes of 3 and 5 records 5: a later 32-bit request for 4 pages
		// restarts at the bottom, one for 6 goes on from the cache.
		if (addr + mm->cached_hole_size < vma->vm_start)
			mm->cached_hole_size = vma->vm_start - addr;
		addr = vma->vm_end;
	}
}

extern "C" unsigned long arch_get_unmapped_area_topdown(file *filp, unsigned long addr0,
							unsigned long len, unsigned long pgoff,
							unsigned long flags)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	unsigned long addr = addr0;
	unsigned long limit = user_limit();
	vm_area_struct *vma;

	if (len > limit)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (!is_32bit_task() && (flags & MAP_32BIT))
		goto bottomup;

	if (addr) {
		addr = PAGE_ALIGN(addr);
		vma = find_vma(mm, addr);
		if (limit - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	if (len <= mm->cached_hole_size) {
		mm->cached_hole_size = 0;
		mm->free_area_cache = mm->mmap_base;
	}

	addr = mm->free_area_cache;
	// Without this test addr - len could wrap. The block directly below the last result is tried
	// first.
	if (addr > len) {
		vma = find_vma(mm, addr - len);
		if (!vma || addr <= vma->vm_start)
			return mm->free_area_cache = addr - len;
	}
	if (mm->mmap_base < len)
		goto bottomup;

	addr = mm->mmap_base - len;
	do {
		vma = find_vma(mm, addr);
		if (!vma || addr + len <= vma->vm_start)
			return mm->free_area_cache = addr;
		if (addr + mm->cached_hole_size < vma->vm_start)
			mm->cached_hole_size = vma->vm_start - addr;
		// The next candidate ends where this mapping starts. The subtraction wraps if the mapping
		// starts below len, but the loop condition then ends the search before addr is used.
		addr = vma->vm_start - len;
	} while (len < vma->vm_start);

bottomup:
	// Out of room below the base: search the legacy way once, then
	// start the next top-down search at the base again.
	mm->cached_hole_size = ~0UL;
	mm->free_area_cache = unmapped_base();
	// Gets the original hint, not the aligned one, and checks it against its own window.
	addr = arch_get_unmapped_area(filp, addr0, len, pgoff, flags);
	mm->free_area_cache = mm->mmap_base;
	mm->cached_hole_size = ~0UL;
	return addr;
}

extern "C" void arch_unmap_area(mm_struct *mm, unsigned long addr) __requires(mm->mmap_sem)
{
	// Addresses below the area, as fixed mappings may have, must not pull the cache out of it.
	if (addr >= unmapped_base() && addr < mm->free_area_cache) {
		mm->free_area_cache = addr;
		mm->cached_hole_size = ~0UL;
	}
}

extern "C" void arch_unmap_area_topdown(mm_struct *mm, unsigned long addr) __requires(mm->mmap_sem)
{
	// Room freed above the cache would otherwise be missed; the cap below keeps the search under
	// the base.
	if (addr > mm->free_area_cache)
		mm->free_area_cache = addr;
	if (mm->free_area_cache > mm->mmap_base)
		mm->free_area_cache = mm->mmap_base;
}

// Exec's, on the mm it builds.
extern "C" unsigned long arch_randomize_brk(mm_struct *mm)
{
	unsigned long brk = mm_exec_layout(mm).brk;
	// Picks a page within 32 MiB above the program's break, or keeps the break when no address
	// results.
	unsigned long ret = randomize_range(brk, brk + 0x02000000UL, 0);
	return ret ? ret : brk;
}

extern "C" unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= random32() % 8192;
	// The stack must be 16-byte aligned: 0x7fff1000 less a random 0x123 is 0x7fff0edd, which
	// becomes 0x7fff0ed0.
	return sp & ~0xfUL;
}

extern "C" long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot,
			 unsigned long flags, unsigned long fd, unsigned long off)
{
	// The offset is passed on in pages: 0x3000 becomes 3, while 0x1800 is refused.
	if (off & ~PAGE_MASK)
		return -EINVAL;
	return sys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT);
}
