// The texts of the process and system status files (see proc_text.h).
#include "fs/proc/proc_text.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"

// Turns values supplied by the caller into fixed text, without keeping state or gathering
// anything. The output goes to a seq_file, except for the limits table, which fills a plain
// buffer. Only integer arithmetic is used: shifts turn pages and bytes into kB, fixed point gives
// load averages, and division with remainder gives seconds and hundredths. Programs parse these
// texts, so field order, spacing and widths are part of the interface.
static const char *const task_state_array[] = {
	"R (running)",	    "M (running-mutex)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"Z (zombie)",	    "X (dead)",		 "x (dead)",	 "K (wakekill)",   "W (waking)",
};

// Picks the text by the highest set bit: 0 gives "R (running)", 1 gives entry 1 and 2 gives "S
// (sleeping)". Lower bits do not matter, so 5 takes three shifts and gives entry 3, "D (disk
// sleep)", just as 4 does.
extern "C" const char *task_state_text(unsigned long state)
{
	const char *const *p = &task_state_array[0];
	while (state) {
		p++;
		state >>= 1;
	}
	// Bits above the table fall back to its last entry: 0x400 would give index 11 of 11 entries
	// and becomes index 10, "W (waking)".
	if (p >= task_state_array + sizeof(task_state_array) / sizeof(task_state_array[0]))
		p = &task_state_array[sizeof(task_state_array) / sizeof(task_state_array[0]) - 1];
	return *p;
}

// The arguments must follow the format one for one, as a shifted field would misplace all later
// ones. The field after num_threads is a literal 0 in the format, and the two after wchan are
// passed as 0UL. Signal masks lose all but their low 31 bits, so 0x80000001 prints as 1.
extern "C" void proc_task_stat_text(seq_file *m, const task_stat_values *v)
{
	seq_printf(m,
		   "%d (%s) %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %d 0 %llu %lu %ld %lu %lu %lu %lu "
		   "%lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %u %u %llu %lu %ld\n",
		   v->pid, v->comm, v->state, v->ppid, v->pgrp, v->session, v->tty_nr, v->tpgid, v->flags,
		   v->min_flt, v->cmin_flt, v->maj_flt, v->cmaj_flt, v->utime, v->stime, v->cutime, v->cstime,
		   v->priority, v->nice, v->num_threads, v->start_time, v->vsize, v->rss, v->rsslim,
		   v->start_code, v->end_code, v->start_stack, v->esp, v->eip, v->signal & 0x7fffffffUL,
		   v->blocked & 0x7fffffffUL, v->sigignore & 0x7fffffffUL, v->sigcatch & 0x7fffffffUL, v->wchan,
		   0UL, 0UL, v->exit_signal, v->processor, v->rt_priority, v->policy, v->delayacct_blkio_ticks,
		   v->gtime, v->cgtime);
}

// The fifth and seventh columns are constant zeros that keep the other values in their expected
// places.
extern "C" void proc_statm_text(seq_file *m, unsigned long size, unsigned long resident, unsigned long shared,
				unsigned long text, unsigned long data)
{
	seq_printf(m, "%lu %lu %lu %lu %lu %lu %lu\n", size, resident, shared, text, 0UL, data, 0UL);
}

// The header is written as it is, so it must bring its own colon and tab or space.
extern "C" void render_sigset_text(seq_file *m, const char *header, u64 set)
{
	seq_puts(m, header);
	seq_printf(m, "%016llx\n", (unsigned long long)set);
}

// Prints the high half first, so the two parts read as one 16-digit number: 0x100000002 becomes
// 0000000100000002.
extern "C" void render_cap_text(seq_file *m, const char *header, u64 cap)
{
	seq_puts(m, header);
	seq_printf(m, "%08x%08x\n", (unsigned)(cap >> 32), (unsigned)cap);
}

// Converts 4 kB pages to kB: 256 pages give 1024.
#define K(x) ((x) << 2)

// Most inputs are page counts and go through K. The exceptions are kernel_stacks, counted in
// stacks of 8 kB, and the vmalloc values, which are bytes and are shifted down by 10. A negative
// committed value is shown as one page, 4 kB, rather than as a huge unsigned number.
extern "C" void proc_meminfo_text(seq_file *m, const meminfo_values *v)
{
	seq_printf(m,
		   "MemTotal:       %8lu kB\n"
		   "MemFree:        %8lu kB\n"
		   "Buffers:        %8lu kB\n"
		   "Cached:         %8lu kB\n"
		   "SwapCached:     %8lu kB\n"
		   "Active:         %8lu kB\n"
		   "Inactive:       %8lu kB\n"
		   "Active(anon):   %8lu kB\n"
		   "Inactive(anon): %8lu kB\n"
		   "Active(file):   %8lu kB\n"
		   "Inactive(file): %8lu kB\n"
		   "Unevictable:    %8lu kB\n"
		   "Mlocked:        %8lu kB\n"
		   "SwapTotal:      %8lu kB\n"
		   "SwapFree:       %8lu kB\n"
		   "Dirty:          %8lu kB\n"
		   "Writeback:      %8lu kB\n"
		   "AnonPages:      %8lu kB\n"
		   "Mapped:         %8lu kB\n"
		   "Shmem:          %8lu kB\n"
		   "Slab:           %8lu kB\n"
		   "SReclaimable:   %8lu kB\n"
		   "SUnreclaim:     %8lu kB\n"
		   "KernelStack:    %8lu kB\n"
		   "PageTables:     %8lu kB\n"
		   "NFS_Unstable:   %8lu kB\n"
		   "Bounce:         %8lu kB\n"
		   "WritebackTmp:   %8lu kB\n"
		   "CommitLimit:    %8lu kB\n"
		   "Committed_AS:   %8lu kB\n"
		   "VmallocTotal:   %8lu kB\n"
		   "VmallocUsed:    %8lu kB\n"
		   "VmallocChunk:   %8lu kB\n",
		   K(v->totalram), K(v->freeram), K(v->bufferram), K(v->cached), K(v->swapcache),
		   K(v->active_anon + v->active_file), K(v->inactive_anon + v->inactive_file), K(v->active_anon),
		   K(v->inactive_anon), K(v->active_file), K(v->inactive_file), K(v->unevictable), K(v->mlocked),
		   K(v->totalswap), K(v->freeswap), K(v->dirty), K(v->writeback), K(v->anon_pages), K(v->mapped),
		   K(v->shmem), K(v->slab_reclaimable + v->slab_unreclaimable), K(v->slab_reclaimable),
		   K(v->slab_unreclaimable), v->kernel_stacks * 8, K(v->pagetables), K(v->nfs_unstable),
		   K(v->bounce), K(v->writeback_tmp), K(v->commit_limit),
		   K(v->committed < 0 ? 1UL : (unsigned long)v->committed), v->vmalloc_total >> 10,
		   v->vmalloc_used >> 10, v->vmalloc_chunk >> 10);
}

#define FSHIFT 11
#define FIXED_1 (1UL << FSHIFT)
#define LOAD_INT(x) ((x) >> FSHIFT)
// Takes the fraction bits as hundredths. For 3072, which is 1.5, the low bits are 1024; times 100
// and shifted by 11 that gives 50.
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

extern "C" void proc_loadavg_text(seq_file *m, const unsigned long avnrun[3], unsigned long running, int threads,
				  int last_pid)
{
	unsigned long a[3];
	// Adds 2048 / 200 = 10, about 0.005, so that cutting to two digits rounds. 2047 becomes 2057
	// and prints as 1.00 instead of 0.99.
	for (int i = 0; i < 3; i++)
		a[i] = avnrun[i] + FIXED_1 / 200;
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(a[0]), LOAD_FRAC(a[0]), LOAD_INT(a[1]),
		   LOAD_FRAC(a[1]), LOAD_INT(a[2]), LOAD_FRAC(a[2]), (long)running, threads, last_pid);
}

extern "C" void proc_uptime_text(seq_file *m, u64 uptime_ns, u64 idle_jiffies)
{
	// A jiffy counts as 999848 ns, slightly under a millisecond, so 1000 idle jiffies print as
	// 0.99.
	u64 idle_ns = idle_jiffies * 999848ULL;
	unsigned long up_s = (unsigned long)(uptime_ns / 1000000000ULL);
	// The rest below a second in units of 10 ms, cut and not rounded: 12345678901 ns prints as
	// 12.34.
	unsigned long up_h = (unsigned long)(uptime_ns % 1000000000ULL / 10000000ULL);
	unsigned long idle_s = (unsigned long)(idle_ns / 1000000000ULL);
	unsigned long idle_h = (unsigned long)(idle_ns % 1000000000ULL / 10000000ULL);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", up_s, up_h, idle_s, idle_h);
}

struct limit_name {
	const char *name;
	// Null for limits that have no unit.
	const char *unit;
};

// The index is the resource number, so the order must match that of the soft and hard arrays.
static constexpr limit_name lnames[16] = {
	{"Max cpu time", "seconds"},
	{"Max file size", "bytes"},
	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},
	{"Max core file size", "bytes"},
	{"Max resident set", "bytes"},
	{"Max processes", "processes"},
	{"Max open files", "files"},
	{"Max locked memory", "bytes"},
	{"Max address space", "bytes"},
	{"Max file locks", "locks"},
	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},
	{"Max nice priority", nullptr},
	{"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};

// scnprintf returns the characters really stored, without the terminator. With a nonzero size,
// count therefore stays below size and size - count cannot wrap; text that does not fit is cut
// off. The result is the length without the terminator.
extern "C" int proc_limits_text(char *buf, size_t size, const unsigned long soft[16], const unsigned long hard[16])
{
	size_t count = (size_t)scnprintf(buf, size, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit",
					 "Units");
	for (int i = 0; i < 16; i++) {
		if (soft[i] == ~0UL)
			count += (size_t)scnprintf(buf + count, size - count, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			count += (size_t)scnprintf(buf + count, size - count, "%-25s %-20lu ", lnames[i].name, soft[i]);
		if (hard[i] == ~0UL)
			count += (size_t)scnprintf(buf + count, size - count, "%-20s ", "unlimited");
		else
			count += (size_t)scnprintf(buf + count, size - count, "%-20lu ", hard[i]);
		// A limit without a unit ends its line right after the hard value, with no padded column.
		if (lnames[i].unit)
			count += (size_t)scnprintf(buf + count, size - count, "%-10s\n", lnames[i].unit);
		else
			count += (size_t)scnprintf(buf + count, size - count, "\n");
	}
	return (int)count;
}
