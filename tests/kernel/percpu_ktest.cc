// Dynamic per-CPU areas on the real first chunk and, once vmalloc works,
// on chunks of their own; safe reads and writes of unmapped kernel memory
// and the user-string duplication helpers taken through real faults.
#include "asm/pgtable_64_types.h"
#include "asm/thread_info.h"
#include "mm/percpu_internal.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/percpu.h"
#include "vorix/preempt.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

// Every unit starts zeroed and keeps its own pattern.
static bool fill_and_check(void *p, size_t size)
{
	bool ok = true;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		unsigned char *u = (unsigned char *)per_cpu_ptr(p, cpu);
		for (size_t i = 0; i < size; i++)
			ok &= u[i] == 0;
		memset(u, (int)(0x40 + cpu), size);
	}
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		unsigned char *u = (unsigned char *)per_cpu_ptr(p, cpu);
		ok &= u[0] == 0x40 + cpu && u[size - 1] == 0x40 + cpu;
	}
	return ok;
}

KTEST(percpu_areas_of_several_sizes)
{
	struct sized {
		size_t size, align;
	};
	static const sized small[] = {{1, 1}, {4, 4}, {8, 8}, {24, 8}, {100, 4}, {1000, 64}};
	static const sized large[] = {{4096, 4096}, {20000, 8}, {65536, 4096}};
	void *p[ARRAY_SIZE(small) + ARRAY_SIZE(large)] = {};
	unsigned n = 0;

	for (const sized &s : small) {
		p[n] = __alloc_percpu(s.size, s.align);
		KEXPECT(p[n] && ((unsigned long)p[n] & (s.align - 1)) == 0);
		if (p[n])
			KEXPECT(fill_and_check(p[n], s.size));
		n++;
	}
	// Larger areas need chunks in the vmalloc window.
	if (vmap_initialized) {
		for (const sized &s : large) {
			p[n] = __alloc_percpu(s.size, s.align);
			KEXPECT(p[n] && ((unsigned long)p[n] & (s.align - 1)) == 0);
			if (p[n]) {
				KEXPECT(fill_and_check(p[n], s.size));
				unsigned long *w = per_cpu_ptr((unsigned long *)p[n], 0);
				KEXPECT((per_cpu_ptr_to_phys(w) & ~PAGE_MASK) == ((unsigned long)w & ~PAGE_MASK));
			}
			n++;
		}
	}

	unsigned long *counter = alloc_percpu(unsigned long);
	KEXPECT(counter != nullptr);
	if (counter) {
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_possible(cpu))
				*per_cpu_ptr(counter, cpu) = cpu * 3 + 1;
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_possible(cpu))
				KEXPECT(*per_cpu_ptr(counter, cpu) == cpu * 3 + 1);
		free_percpu(counter);
	}

	while (n--)
		free_percpu(p[n]);
	free_percpu(nullptr);

	// The reclaim work's body, run here: of the completely free chunks
	// one stays.
	pcpu_reclaim_now();
	list_head *last = &pcpu_slot[pcpu_nr_slots - 1];
	KEXPECT(list_empty(last) || last->next->next == last);

	// What was freed is handed out again, zeroed.
	void *again = __alloc_percpu(24, 8);
	KEXPECT(again && fill_and_check(again, 24));
	free_percpu(again);

	KEXPECT(__alloc_percpu(0, 4) == nullptr);
	KEXPECT(__alloc_percpu(8, 8192) == nullptr);
}

KTEST(probe_kernel_access_survives_unmapped_addresses)
{
	thread_info *ti = current_thread_info();
	unsigned long limit = ti->addr_limit.seg;
	int count = preempt_count();

	// A user address nothing maps, and a hole in the vmalloc window.
	static const unsigned long bad[] = {0x10, VMALLOC_START + (1UL << 40)};
	for (unsigned long addr : bad) {
		char buf[16];
		KEXPECT(probe_kernel_read(buf, (const void *)addr, sizeof(buf)) == -EFAULT);
		KEXPECT(probe_kernel_write((void *)addr, buf, sizeof(buf)) == -EFAULT);
	}

	unsigned long word = 0x0123456789abcdefUL, out = 0;
	KEXPECT(probe_kernel_read(&out, &word, sizeof(word)) == 0 && out == word);
	KEXPECT(probe_kernel_write(&word, &limit, sizeof(word)) == 0 && word == limit);

	KEXPECT(ti->addr_limit.seg == limit);
	KEXPECT(preempt_count() == count);
}

KTEST(user_duplication_helpers)
{
	thread_info *ti = current_thread_info();
	mm_segment_t saved = ti->addr_limit;
	ti->addr_limit.seg = ~0UL;	/* kernel buffers stand in for user memory */

	char *s = strndup_user("abc", 10);
	KEXPECT(!IS_ERR(s) && !strcmp(s, "abc"));
	if (!IS_ERR(s))
		kfree(s);
	KEXPECT(PTR_ERR(strndup_user("abcdef", 3)) == -EINVAL);
	KEXPECT(PTR_ERR(strndup_user((const char *)0x10, 10)) == -EFAULT);

	static const int src[3] = {7, 8, 9};
	int *m = (int *)memdup_user(src, sizeof(src));
	KEXPECT(!IS_ERR(m) && m[0] == 7 && m[2] == 9);
	if (!IS_ERR(m))
		kfree(m);
	KEXPECT(PTR_ERR(memdup_user((const void *)0x10, 8)) == -EFAULT);

	ti->addr_limit = saved;
}
