// Freestanding i386, run as an unprivileged user: a 32-bit address space
// ends at 0xffffe000, the page the system-call entry is fixed at; no
// mapping call places, moves or unmaps anything at or above it, the
// last page below it is still the caller's, and pagemap ends there.
#include "sys32.h"
#include "vorix/mman.h"

#define LIMIT 0xffffe000UL
#define PAGE 0x1000UL
#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2

static long map_fixed(unsigned long addr, unsigned long len)
{
	return sys(__NR_mmap2, addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

static int refused(long r) { return r < 0 && r > -4096; }

static const struct {
	const char *name;
	unsigned long addr, len;
} above[] = {
	{"mmap_fixed_top_page_refused", 0xfffff000UL, PAGE},
	{"mmap_fixed_at_limit_refused", LIMIT, PAGE},
	{"mmap_fixed_across_limit_refused", LIMIT - PAGE, 2 * PAGE},
};

int main(void)
{
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	// Opened while the files are still the caller's own.
	long pm = sys(__NR_open, "/proc/self/pagemap", 0 /* O_RDONLY */);
	// The saved uid keeps the way back to root for the restart call.
	result("unprivileged", sys(__NR_setresgid32, 1000, 1000, 0) == 0 && sys(__NR_setresuid32, 1000, 1000, 0) == 0, 0);
	for (unsigned i = 0; i < sizeof(above) / sizeof(above[0]); i++) {
		long r = map_fixed(above[i].addr, above[i].len);
		result(above[i].name, refused(r), r);
	}
	long r = sys(__NR_munmap, 0xfffff000UL, PAGE);
	result("munmap_top_page_refused", refused(r), r);

	long hint = sys(__NR_mmap2, 0xfffff000UL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	result("mmap_hint_placed_below_limit", !refused(hint) && (unsigned long)hint + PAGE <= LIMIT, hint);

	long last = map_fixed(LIMIT - PAGE, PAGE);
	if (last == (long)(LIMIT - PAGE))
		*(volatile int *)last = 1;
	result("mmap_fixed_last_page_below_limit", last == (long)(LIMIT - PAGE), last);

	// pagemap ends at the limit too: the last page below it has an entry,
	// a read from the limit on finds nothing.
	unsigned long long e = 0;
	long below = sys(__NR_pread64, pm, &e, 8, (LIMIT - PAGE) / PAGE * 8, 0);
	long at = sys(__NR_pread64, pm, &e, 8, LIMIT / PAGE * 8, 0);
	sys(__NR_close, pm);
	result("pagemap_ends_at_limit", below == 8 && at == 0, below == 8 ? at : below);

	long src = sys(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	r = sys(__NR_mremap, src, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, 0xfffff000UL);
	result("mremap_to_top_page_refused", refused(r), r);

	sys(__NR_setresuid32, 0, 0, 0);
	vt32_finish();
	return 0;
}
