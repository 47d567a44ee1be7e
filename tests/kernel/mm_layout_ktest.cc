// The free-range searches: the below-2 GB window, the 32-bit limits, hints
// over existing regions, and the top-down search's fall back to bottom-up.
#include "asm/thread_info.h"
#include "vorix/compat.h"
#include "vorix/err.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/personality.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/utsname.h"
#include "ktest_mm.h"

static unsigned long layout_map(mm_struct *mm, unsigned long addr, unsigned long len,
				unsigned long prot = PROT_READ) __requires(mm->mmap_sem)
{
	mm_sem_held_as(mm, current_mm());
	return do_mmap_pgoff(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
}

KTEST_THREADED(mm_layout_searches_keep_to_their_windows)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	task_struct *tsk = current;
	unsigned int old_pers = tsk->personality;
	unsigned int old_flags = tsk->flags;
	bool was_32bit = test_thread_flag(THR_IA32);
	const unsigned long ENOMEM_ADDR = (unsigned long)-ENOMEM;

	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());

	// 64-bit, below 2 GB: 2 GB never fits; a randomised begin still
	// restarts from the window's begin before giving up.
	tsk->flags |= PF_RANDOMIZE;
	KEXPECT(arch_get_unmapped_area(nullptr, 0, 0x80000000UL, 0, MAP_32BIT) == ENOMEM_ADDR);
	KEXPECT(arch_get_unmapped_area_topdown(nullptr, 0, 0x80000000UL, 0, MAP_32BIT) == ENOMEM_ADDR);
	for (int i = 0; i < 8; i++) {
		unsigned long a = arch_get_unmapped_area(nullptr, 0, 0x10000000UL, 0, MAP_32BIT);
		KEXPECT(!IS_ERR_VALUE(a) && a >= 0x40000000UL && a + 0x10000000UL <= 0x80000000UL);
	}
	// Fill [0x48000000, 0x80000000): only the hole below a randomised begin
	// (at most 0x42000000) is left, reached by the restart.
	KEXPECT(layout_map(mm, 0x48000000UL, 0x38000000UL) == 0x48000000UL);
	mm->free_area_cache = 0x60000000UL;
	mm->cached_hole_size = 0;
	unsigned long low = arch_get_unmapped_area(nullptr, 0, 0x04000000UL, 0, MAP_32BIT);
	KEXPECT(!IS_ERR_VALUE(low) && low >= 0x40000000UL && low + 0x04000000UL <= 0x48000000UL);
	KEXPECT(arch_get_unmapped_area(nullptr, 0, 0x08001000UL, 0, MAP_32BIT) == ENOMEM_ADDR);
	tsk->flags &= ~PF_RANDOMIZE;

	// A hint over an existing region is ignored; a hint with room is kept.
	KEXPECT(layout_map(mm, 0x300000000000UL, 4 * PAGE_SIZE) == 0x300000000000UL);
	unsigned long a = arch_get_unmapped_area(nullptr, 0x300000001000UL, 2 * PAGE_SIZE, 0, 0);
	KEXPECT(!IS_ERR_VALUE(a) && (a + 2 * PAGE_SIZE <= 0x300000000000UL || a >= 0x300000004000UL));
	KEXPECT(arch_get_unmapped_area(nullptr, 0x300000004001UL, PAGE_SIZE, 0, 0) == 0x300000005000UL);
	a = arch_get_unmapped_area_topdown(nullptr, 0x2ffffffff000UL, 2 * PAGE_SIZE, 0, 0);
	KEXPECT(!IS_ERR_VALUE(a) && (a + 2 * PAGE_SIZE <= 0x300000000000UL || a >= 0x300000004000UL));
	// A hint whose region would pass the user limit is not taken.
	a = arch_get_unmapped_area(nullptr, TASK_SIZE_64 - PAGE_SIZE, 2 * PAGE_SIZE, 0, 0);
	KEXPECT(!IS_ERR_VALUE(a) && a + 2 * PAGE_SIZE <= TASK_SIZE_64);
	a = arch_get_unmapped_area_topdown(nullptr, TASK_SIZE_64 - PAGE_SIZE, 2 * PAGE_SIZE, 0, 0);
	KEXPECT(!IS_ERR_VALUE(a) && a + 2 * PAGE_SIZE <= TASK_SIZE_64);

	// Top-down with no room below its base falls back to bottom-up once,
	// then starts at the base again.
	mm->mmap_base = 0x100000UL;
	mm->free_area_cache = mm->mmap_base;
	mm->cached_hole_size = ~0UL;
	a = arch_get_unmapped_area_topdown(nullptr, 0, 0x200000UL, 0, 0);
	KEXPECT(a >= TASK_UNMAPPED_BASE_64 && a + 0x200000UL <= TASK_SIZE_64);
	KEXPECT(mm->free_area_cache == 0x100000UL && mm->cached_hole_size == ~0UL);

	// 32-bit under the 3 GB personality: nothing at or above 3 GB.
	set_tsk_thread_flag(tsk, THR_IA32);
	tsk->personality = PER_32BIT | ADDR_LIMIT_3GB;
	KEXPECT(layout_map(mm, 0xbff00000UL, 0x80000UL) == 0xbff00000UL);
	mm->free_area_cache = 0xbfe00000UL;
	mm->cached_hole_size = 0;
	static const struct {
		unsigned long hint, len;
	} asks[] = {
		{0, 0x100000UL}, {0xbff80000UL, 0x80000UL}, {0xbff80000UL, 0x100000UL},
		{0xbffff000UL, 2 * PAGE_SIZE}, {0, 0x3ff00000UL},
	};
	for (const auto &q : asks) {
		a = arch_get_unmapped_area(nullptr, q.hint, q.len, 0, 0);
		KEXPECT(!IS_ERR_VALUE(a) && a >= 0x40000000UL && a + q.len <= 0xc0000000UL);
	}
	KEXPECT(arch_get_unmapped_area(nullptr, 0, 0x80000000UL, 0, 0) == ENOMEM_ADDR);
	KEXPECT(arch_get_unmapped_area(nullptr, 0, 0xc0001000UL, 0, 0) == ENOMEM_ADDR);
	// A hole cache that may hold the length sends the search back to 1 GB.
	mm->free_area_cache = 0x80000000UL;
	mm->cached_hole_size = ~0UL;
	KEXPECT(arch_get_unmapped_area(nullptr, 0, 0x1000000UL, 0, 0) == 0x40000000UL);
	// Without the 3 GB bit the limit is just below 4 GB.
	tsk->personality = PER_32BIT;
	a = arch_get_unmapped_area(nullptr, 0xfffff000UL, PAGE_SIZE, 0, 0);
	KEXPECT(!IS_ERR_VALUE(a) && a + PAGE_SIZE <= 0xffffe000UL);
	KEXPECT(arch_get_unmapped_area(nullptr, 0xffffd000UL, PAGE_SIZE, 0, 0) == 0xffffd000UL);

	tsk->personality = old_pers;
	if (old_flags & PF_RANDOMIZE)
		tsk->flags |= PF_RANDOMIZE;
	if (!was_32bit)
		clear_tsk_thread_flag(tsk, THR_IA32);
	up_write(&mm->mmap_sem);
	unuse_mm(mm);
	mmput(mm);
}

KTEST_THREADED(mm_layout_mmap_offset_and_uname_machine)
{
	// The offset is checked before the descriptor.
	KEXPECT(sys_mmap(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, (unsigned long)-1, 4097) == -EINVAL);
	KEXPECT(sys_mmap(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, (unsigned long)-1, 4096) == -EBADF);

	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	down_write(&mm->mmap_sem);
	unsigned long a = layout_map(mm, 0x10000000UL, PAGE_SIZE, PROT_READ | PROT_WRITE);
	up_write(&mm->mmap_sem);
	KEXPECT(a == 0x10000000UL);
	task_struct *tsk = current;
	unsigned int old_pers = tsk->personality;
	new_utsname *u = (new_utsname *)a;
	static const struct {
		unsigned int pers;
		bool i686;
	} cases[] = {{0, false}, {8, true}, {0x0800008, true}, {0x0800000, false}};
	for (const auto &c : cases) {
		tsk->personality = c.pers;
		KEXPECT(sys_uname(u) == 0);
		char m[6] = {};
		KEXPECT(copy_from_user(m, u->machine, 5) == 0);
		KEXPECT((memcmp(m, "i686", 5) == 0) == c.i686);
	}
	tsk->personality = old_pers;
	KEXPECT(sys_uname((new_utsname *)(a + PAGE_SIZE - 100)) == -EFAULT);
	unuse_mm(mm);
	mmput(mm);
}
