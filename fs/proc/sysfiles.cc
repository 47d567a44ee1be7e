// The system status files in the /proc root: cmdline, cpuinfo, devices,
// interrupts, loadavg, meminfo, stat, uptime, version, softirqs, and the
// memory statistics files whose texts the memory code writes.
#include "fs/proc/internal.h"
#include "fs/proc/proc_text.h"
#include "asm/irq.h"
#include "asm/irq_show.h"
#include "vorix/cdev.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/hugetlb.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/irqdesc.h"
#include "vorix/kernel_stat.h"
#include "vorix/mm.h"
#include "vorix/memory_model.h"
#include "asm/pgtable_64_types.h"
#include "vorix/nsproxy.h"
#include "vorix/pid.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/swap.h"
#include "vorix/swap_state.h"
#include "vorix/sysinfo.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"
#include "vorix/utsname.h"
#include "vorix/vmalloc.h"
#include "vorix/vmstat.h"

// Turns kernel counters and lists into the text of status files under /proc. Files made of one
// record go through single_open and a single show function, while devices, interrupts and
// vmallocinfo step through records by position with seq_operations. The show functions append to
// the sequence file's shared buffer at m->count. Because a record that fills the buffer is
// produced again, a show function may run more than once for one read, so it must not change what
// it reports. The start-up steps at the end tie each name to its operations.
#define VMALLOC_TOTAL 0x1fffffffffffUL
#define VMALLOC_AREA_START 0xffffc90000000000UL
#define VMALLOC_AREA_LAST 0xffffe8ffffffffffUL

extern "C" {
extern const seq_operations cpuinfo_op;
extern const file_operations filesystems_proc_fops;
}

// Producers that write into a plain buffer write into the free part of
// the sequence file's buffer; a full buffer makes seq_read retry bigger.
static void seq_stat_begin(seq_file *m, stat_text *t)
{
	// The producer sees just the unused tail, so the text of earlier records stays in place. Its
	// own length starts at 0 and reaches m->count only through seq_stat_end.
	t->buf = m->buf + m->count;
	t->size = m->size - m->count;
	t->len = 0;
}

// Commits what the producer wrote since seq_stat_begin. Without this call m->count stays put and
// the text is lost.
static void seq_stat_end(seq_file *m, stat_text *t)
{
	// Text that reaches the end can't be told from text that was cut, so it counts as overflow,
	// which a sequence file marks by count equal to size. With 96 bytes free, a length of 94 is
	// added as it is, while 95 marks the buffer full.
	if (t->len + 1 >= t->size)
		m->count = m->size;
	else
		m->count += t->len;
}

// Goes with single_open: single_release also frees the operations table that single_open
// allocates. A file opened with seq_open needs seq_release instead, which is why cpuinfo, devices,
// interrupts and vmallocinfo spell out their own tables.
#define SINGLE_FOPS(fops, open_fn)                         \
	static constinit const file_operations fops = {    \
		.llseek = seq_lseek,                       \
		.read = seq_read,                          \
		.open = open_fn,                           \
		.release = single_release,                 \
	}

// The name is pasted into the identifiers, so SINGLE_FILE(vmstat, vmstat_show) yields vmstat_open
// and the vmstat_fops that proc_memory_files_init registers.
#define SINGLE_FILE(name, show)                                                                   \
	static int name##_open(inode *inode, file *file) { return single_open(file, show, nullptr); } \
	SINGLE_FOPS(name##_fops, name##_open)

static int cmdline_proc_show(seq_file *m, void *)
{
	seq_printf(m, "%s\n", saved_command_line);
	return 0;
}
static int cmdline_proc_open(inode *, file *file) { return single_open(file, cmdline_proc_show, nullptr); }
SINGLE_FOPS(cmdline_proc_fops, cmdline_proc_open);

static int cpuinfo_open(inode *, file *file) { return seq_open(file, &cpuinfo_op); }
static constinit const file_operations proc_cpuinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuinfo_open,
	.release = seq_release,
};

// devices: 255 character buckets, then 255 block buckets.
#define CHRDEV_MAJOR_HASH_SIZE 255
#define BLKDEV_MAJOR_HASH_SIZE 255

// The position itself is the record: the token passed to devinfo_show is a pointer to it, which is
// non-null even at position 0. Positions 0 to 509 are valid, and 510 ends the sequence.
static void *devinfo_start(seq_file *, loff_t *pos)
{
	if (*pos < CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE)
		return pos;
	return nullptr;
}
static void *devinfo_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE)
		return nullptr;
	return pos;
}
static void devinfo_stop(seq_file *, void *) {}
static int devinfo_show(seq_file *f, void *v)
{
	int i = (int)*(loff_t *)v;
	if (i < CHRDEV_MAJOR_HASH_SIZE) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, i);
	} else {
		// Position 255 is block bucket 0 and 256 is bucket 1. Testing for bucket 0 prints the
		// heading once, before the block rows and whether or not that bucket holds a device.
		if (i - CHRDEV_MAJOR_HASH_SIZE == 0)
			seq_puts(f, "\nBlock devices:\n");
		blkdev_show(f, i - CHRDEV_MAJOR_HASH_SIZE);
	}
	return 0;
}
static const seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};
static int devinfo_open(inode *, file *filp) { return seq_open(filp, &devinfo_ops); }
static constinit const file_operations proc_devinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devinfo_open,
	.release = seq_release,
};

// interrupts: nr_irqs + 1 records, the last for the architecture's rows.
static void *int_seq_start(seq_file *, loff_t *pos) { return *pos <= nr_irqs ? pos : nullptr; }
static void *int_seq_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	// The bound is inclusive: with nr_irqs at 16, positions 0 to 15 are interrupts and 16 is the
	// architecture's record. A plain "less than" would drop those last rows.
	return *pos <= nr_irqs ? pos : nullptr;
}
static void int_seq_stop(seq_file *, void *) {}
static int int_seq_show(seq_file *m, void *v)
{
	// show_interrupts writes through its own buffer type, so the free tail is wrapped by hand here
	// and committed below with the same full-buffer rule as in seq_stat_end.
	irq_show_buf b = {m->buf + m->count, m->size - m->count, 0};
	// A copy is passed by address, so show_interrupts can't move the sequence's own position.
	int pos = (int)*(loff_t *)v;
	int ret = show_interrupts(&b, &pos);
	if (b.len + 1 >= b.size)
		m->count = m->size;
	else
		m->count += b.len;
	return ret;
}
static const seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = int_seq_show,
};
static int interrupts_open(inode *, file *filp) { return seq_open(filp, &int_seq_ops); }
static constinit const file_operations proc_interrupts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = interrupts_open,
	.release = seq_release,
};

static int loadavg_proc_show(seq_file *m, void *)
{
	unsigned long avnrun[3];
	get_avenrun(avnrun, 0, 0);
	// The last pid comes from the reader's own pid namespace, so that figure depends on who reads
	// the file.
	proc_loadavg_text(m, avnrun, nr_running(), nr_threads, task_active_pid_ns(current)->last_pid);
	return 0;
}
static int loadavg_proc_open(inode *, file *file) { return single_open(file, loadavg_proc_show, nullptr); }
SINGLE_FOPS(loadavg_proc_fops, loadavg_proc_open);

extern "C" void get_vmalloc_info(u64 *used, u64 *largest_chunk);

// Reads a counter as signed and turns a negative reading into 0. The result stays signed so that a
// caller can subtract from it without wrapping.
static long page_state_signed(enum zone_stat_item item)
{
	long x = atomic64_read(&vm_stat[item]);
	return x < 0 ? 0 : x;
}

extern "C" void arch_report_meminfo(seq_file *m);
extern "C" void hugetlb_report_meminfo(seq_file *m);

// Collects the figures one after another with no lock held across them, so they need not add up
// exactly. The text is then appended in three parts: the common rows, the huge-page rows and the
// architecture's rows.
static int meminfo_proc_show(seq_file *m, void *)
{
	struct sysinfo i;
	si_meminfo(&i);
	si_swapinfo(&i);
	// The file pages less the swap cache and the buffers.
	long cached = page_state_signed(NR_FILE_PAGES) - (long)total_swapcache_pages() - (long)i.bufferram;
	// The terms are read at different moments, so the difference can fall below zero and would
	// turn into a huge number when cast to unsigned. For instance 100 file pages less 60 in the
	// swap cache and 50 buffers is -10, shown as 0.
	if (cached < 0)
		cached = 0;
	// Left unset because get_vmalloc_info stores both values on each of its paths.
	u64 used, chunk;
	get_vmalloc_info(&used, &chunk);
	meminfo_values v;
	v.totalram = i.totalram;
	v.freeram = i.freeram;
	v.bufferram = i.bufferram;
	v.cached = (unsigned long)cached;
	v.swapcache = total_swapcache_pages();
	v.active_anon = global_page_state(NR_ACTIVE_ANON);
	v.inactive_anon = global_page_state(NR_INACTIVE_ANON);
	v.active_file = global_page_state(NR_ACTIVE_FILE);
	v.inactive_file = global_page_state(NR_INACTIVE_FILE);
	v.unevictable = global_page_state(NR_UNEVICTABLE);
	v.mlocked = global_page_state(NR_MLOCK);
	v.totalswap = i.totalswap;
	v.freeswap = i.freeswap;
	v.dirty = global_page_state(NR_FILE_DIRTY);
	v.writeback = global_page_state(NR_WRITEBACK);
	v.anon_pages = global_page_state(NR_ANON_PAGES);
	v.mapped = global_page_state(NR_FILE_MAPPED);
	v.shmem = global_page_state(NR_SHMEM);
	v.slab_reclaimable = global_page_state(NR_SLAB_RECLAIMABLE);
	v.slab_unreclaimable = global_page_state(NR_SLAB_UNRECLAIMABLE);
	v.kernel_stacks = global_page_state(NR_KERNEL_STACK);
	v.pagetables = global_page_state(NR_PAGETABLE);
	v.nfs_unstable = global_page_state(NR_UNSTABLE_NFS);
	v.bounce = global_page_state(NR_BOUNCE);
	v.writeback_tmp = global_page_state(NR_WRITEBACK_TEMP);
	// The huge-page pool is not memory that can be committed.
	v.commit_limit = (unsigned long)(((totalram_pages - hugetlb_total_pages()) *
					  (unsigned long)sysctl_overcommit_ratio) / 100 +
					 (unsigned long)total_swap_pages);
	v.committed = atomic64_read(&vm_committed_as);
	v.vmalloc_total = VMALLOC_TOTAL;
	v.vmalloc_used = used;
	v.vmalloc_chunk = chunk;
	proc_meminfo_text(m, &v);
	hugetlb_report_meminfo(m);
	arch_report_meminfo(m);
	return 0;
}
static int meminfo_proc_open(inode *, file *file) { return single_open(file, meminfo_proc_show, nullptr); }
SINGLE_FOPS(meminfo_proc_fops, meminfo_proc_open);

// A jiffy is a little short of 1 ms: the user ticks come from its length.
static unsigned long long to_clock(u64 j) { return jiffies_64_to_clock_t(j); }

// Goes over the CPUs twice: first all possible ones for the totals, then the online ones for their
// own rows. Time spent on a CPU that is now offline therefore stays in the "cpu" row although that
// CPU has no row.
static int show_stat(seq_file *p, void *)
{
	u64 user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0;
	u64 sum = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	timespec boottime;
	getboottime(&boottime);
	for (unsigned i = 0; i < NR_CPUS; i++) {
		if (!cpu_possible(i))
			continue;
		const cpu_usage_stat &s = kstat_cpu(i).cpustat;
		user += s.user;
		nice += s.nice;
		system += s.system;
		idle += s.idle;
		iowait += s.iowait;
		irq += s.irq;
		softirq += s.softirq;
		steal += s.steal;
		guest += s.guest;
		for (int j = 0; j < nr_irqs; j++)
			sum += kstat_irqs_cpu((unsigned)j, (int)i);
		// These interrupts are counted apart from the numbered ones. They join only the total, so
		// the first figure of the intr row can be more than the sum of the figures after it.
		sum += arch_irq_stat_cpu(i);
		for (int j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs[i][j];
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	// This count is not kept per CPU, so it is added once, outside the loop.
	sum += arch_irq_stat();
	seq_printf(p, "cpu  %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", to_clock(user), to_clock(nice),
		   to_clock(system), to_clock(idle), to_clock(iowait), to_clock(irq), to_clock(softirq),
		   to_clock(steal), to_clock(guest));
	for (unsigned i = 0; i < NR_CPUS; i++) {
		if (!cpu_online(i))
			continue;
		const cpu_usage_stat &s = kstat_cpu(i).cpustat;
		seq_printf(p, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", i, to_clock(s.user),
			   to_clock(s.nice), to_clock(s.system), to_clock(s.idle), to_clock(s.iowait),
			   to_clock(s.irq), to_clock(s.softirq), to_clock(s.steal), to_clock(s.guest));
	}
	seq_printf(p, "intr %llu", (unsigned long long)sum);
	for (int j = 0; j < nr_irqs; j++) {
		// The first pass kept only a grand total, so each interrupt is summed over the CPUs again
		// here. The counters run on in between, and the two results can differ slightly.
		unsigned int per_irq_sum = 0;
		for (unsigned i = 0; i < NR_CPUS; i++)
			if (cpu_possible(i))
				per_irq_sum += kstat_irqs_cpu((unsigned)j, (int)i);
		seq_printf(p, " %u", per_irq_sum);
	}
	// The leading newline ends the intr row, which the loop above left open.
	seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), (unsigned long)boottime.tv_sec, total_forks, nr_running(), nr_iowait());
	seq_printf(p, "softirq %llu", (unsigned long long)sum_softirq);
	for (int i = 0; i < NR_SOFTIRQS; i++)
		seq_printf(p, " %u", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

// Opens the file with a ready buffer sized by the number of possible CPUs. The whole file is one
// record, so a buffer that proves too small means running all of show_stat again.
static int stat_open(inode *, file *file)
{
	unsigned possible = 0;
	for (unsigned i = 0; i < NR_CPUS; i++)
		possible += cpu_possible(i);
	// Each full group of 32 CPUs adds 4096 bytes: 8 CPUs give 4096 and 64 give 12288. The cap
	// takes effect from 1024 CPUs, where the formula would give 135168.
	unsigned size = 4096 * (1 + possible / 32);
	if (size > 131072)
		size = 131072;
	// Taking the buffer first means that a failed allocation returns with no open sequence file to
	// undo.
	char *buf = (char *)kmalloc(size, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int res = single_open(file, show_stat, nullptr);
	if (!res) {
		seq_file *m = (seq_file *)file->private_data;
		// seq_read allocates a buffer only when none is set, so it starts with this one. The
		// sequence file owns it from here on and frees it on release, so it must not be freed here
		// as well.
		m->buf = buf;
		m->size = size;
	} else {
		// No sequence file took the buffer over, so it is still ours to free.
		kfree(buf);
	}
	return res;
}
static constinit const file_operations proc_stat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = single_release,
};

static int uptime_proc_show(seq_file *m, void *)
{
	timespec uptime;
	// Idle time is summed over all possible CPUs, so with several CPUs it can grow faster than the
	// uptime printed beside it.
	u64 idle = 0;
	for (unsigned i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			idle += kstat_cpu(i).cpustat.idle;
	ktime_get_ts(&uptime);
	// The monotonic clock stops while the machine is suspended. This adds that time back, so the
	// uptime counts from boot.
	monotonic_to_bootbased(&uptime);
	// The uptime goes in as nanoseconds: 2 s and 500000000 ns make 2500000000. The idle sum is
	// passed in the unit of the CPU counters, without conversion.
	proc_uptime_text(m, (u64)uptime.tv_sec * 1000000000ULL + (u64)uptime.tv_nsec, idle);
	return 0;
}
static int uptime_proc_open(inode *, file *file) { return single_open(file, uptime_proc_show, nullptr); }
SINGLE_FOPS(uptime_proc_fops, uptime_proc_open);

// The compiler's version is joined in at build time. The three conversions left take the system
// name, release and version in that order, which the call in version_proc_show must match.
extern "C" const char vorix_proc_banner[] = "%s version %s (vorix@build) (g++ version " __VERSION__ " ) %s\n";

static int version_proc_show(seq_file *m, void *)
{
	new_utsname *u = utsname();
	seq_printf(m, vorix_proc_banner, u->sysname, u->release, u->version);
	return 0;
}
static int version_proc_open(inode *, file *file) { return single_open(file, version_proc_show, nullptr); }
SINGLE_FOPS(version_proc_fops, version_proc_open);

// The heading and the rows apply the same cpu_possible test in the same order, which keeps each
// figure under its CPU when the numbers have gaps.
static int show_softirqs(seq_file *p, void *)
{
	seq_printf(p, "                ");
	for (unsigned i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			seq_printf(p, "CPU%-8d", i);
	seq_printf(p, "\n");
	for (int i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%8s:", softirq_to_name[i]);
		for (unsigned j = 0; j < NR_CPUS; j++)
			if (cpu_possible(j))
				seq_printf(p, " %10u", kstat_softirqs[j][i]);
		seq_printf(p, "\n");
	}
	return 0;
}
static int softirqs_open(inode *, file *file) { return single_open(file, show_softirqs, nullptr); }
SINGLE_FOPS(proc_softirqs_operations, softirqs_open);

// The memory code's statistics texts.
static int vmstat_show(seq_file *m, void *)
{
	stat_text t;
	seq_stat_begin(m, &t);
	// This producer returns a status, unlike those used with STAT_TEXT_FILE. Its text is committed
	// before the status is handed back.
	int err = vmstat_text_show(&t);
	seq_stat_end(m, &t);
	return err;
}
SINGLE_FILE(vmstat, vmstat_show);

// For producers with no status to pass on. The show, open and operations names are all made by
// pasting, so a search for zoneinfo_show finds no written-out definition.
#define STAT_TEXT_FILE(name, fn)                    \
	static int name##_show(seq_file *m, void *) \
	{                                           \
		stat_text t;                        \
		seq_stat_begin(m, &t);              \
		fn(&t);                             \
		seq_stat_end(m, &t);                \
		return 0;                           \
	}                                           \
	SINGLE_FILE(name, name##_show)

STAT_TEXT_FILE(zoneinfo, zoneinfo_text_show);
STAT_TEXT_FILE(buddyinfo, buddyinfo_text_show);
STAT_TEXT_FILE(pagetypeinfo, pagetypeinfo_text_show);

// vmallocinfo: the named vmalloc areas.
static void *vm_s_start(seq_file *m, loff_t *pos) __acquires_shared(vmlist_lock)
{
	loff_t n = *pos;
	// Taken even when the position turns out to be past the end of the list, because a sequence
	// file calls stop after start in that case too and vm_s_stop unlocks without a check.
	read_lock(&vmlist_lock);
	vm_struct *v = vmlist;
	// A position is a plain count of entries, found again by walking from the head. Areas added or
	// removed between two reads can therefore shift where the listing resumes.
	while (n > 0 && v) {
		n--;
		v = v->next;
	}
	return v;
}
static void *vm_s_next(seq_file *m, void *p, loff_t *pos)
{
	++*pos;
	// The lock taken in vm_s_start is still held, so the link stays valid. The null link of the
	// last area ends the sequence.
	return ((vm_struct *)p)->next;
}
static void vm_s_stop(seq_file *m, void *) __releases_shared(vmlist_lock) { read_unlock(&vmlist_lock); }
static int vm_s_show(seq_file *m, void *p)
{
	auto *v = (vm_struct *)p;
	seq_printf(m, "0x%p-0x%p %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
	// From here on a part is printed only if it is set, so rows differ in length and a reader has
	// to go by the labels, not by the column.
	if (v->caller)
		seq_printf(m, " %pS", v->caller);
	if (v->nr_pages)
		seq_printf(m, " pages=%d", (int)v->nr_pages);
	if (v->phys_addr)
		seq_printf(m, " phys=%lx", (unsigned long)v->phys_addr);
	if (v->flags & VM_IOREMAP)
		seq_printf(m, " ioremap");
	if (v->flags & VM_ALLOC)
		seq_printf(m, " vmalloc");
	if (v->flags & VM_MAP)
		seq_printf(m, " vmap");
	if (v->flags & VM_USERMAP)
		seq_printf(m, " user");
	if (v->flags & VM_VPAGES)
		seq_printf(m, " vpages");
	seq_putc(m, '\n');
	return 0;
}
static const seq_operations vmalloc_op = {
	.start = vm_s_start,
	.stop = vm_s_stop,
	.next = vm_s_next,
	.show = vm_s_show,
};
static int vmalloc_open(inode *, file *file) { return seq_open(file, &vmalloc_op); }
static constinit const file_operations proc_vmalloc_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vmalloc_open,
	.release = seq_release,
};

// Sums the sizes of the areas and finds the largest gap between them, for meminfo. It needs vmlist
// sorted by address, since a gap is measured from the end of the area before it.
extern "C" void get_vmalloc_info(u64 *used, u64 *largest_chunk)
{
	*used = 0;
	// With no areas the whole range is one free chunk. VMALLOC_TOTAL equals VMALLOC_AREA_LAST -
	// VMALLOC_AREA_START, so this agrees with what the final check would give, and the three
	// constants must change together.
	if (!vmlist) {
		*largest_chunk = VMALLOC_TOTAL;
		return;
	}
	*largest_chunk = 0;
	unsigned long prev_end = VMALLOC_AREA_START;
	read_lock(&vmlist_lock);
	for (vm_struct *vma = vmlist; vma; vma = vma->next) {
		unsigned long addr = (unsigned long)vma->addr;
		// An area below the range is passed over, as later ones may lie inside it. One at or past
		// the end stops the walk, since those after it lie higher still.
		if (addr < VMALLOC_AREA_START)
			continue;
		if (addr >= VMALLOC_AREA_LAST)
			break;
		*used += vma->size;
		// A first area at VMALLOC_AREA_START + 0x5000 with size 0x3000 gives a gap of 0x5000 and
		// moves prev_end to VMALLOC_AREA_START + 0x8000.
		unsigned long free_area_size = addr - prev_end;
		if (*largest_chunk < free_area_size)
			*largest_chunk = free_area_size;
		prev_end = vma->size + addr;
	}
	// The loop measures only the gaps in front of areas, so the space behind the last one is
	// compared here.
	if (VMALLOC_AREA_LAST - prev_end > *largest_chunk)
		*largest_chunk = VMALLOC_AREA_LAST - prev_end;
	read_unlock(&vmlist_lock);
}

// Each system file has its own start-up step, run in this order.
static int __init proc_cmdline_init(void)
{
	// The null parent places the entry in the root of /proc, and the last null means no private
	// data. The other proc_create_data calls below pass the same.
	proc_create_data("cmdline", 0, nullptr, &cmdline_proc_fops, nullptr);
	return 0;
}
device_initcall(proc_cmdline_init);

static int __init proc_cpuinfo_init(void)
{
	proc_create_data("cpuinfo", 0, nullptr, &proc_cpuinfo_operations, nullptr);
	return 0;
}
device_initcall(proc_cpuinfo_init);

static int __init proc_devices_init(void)
{
	proc_create_data("devices", 0, nullptr, &proc_devinfo_operations, nullptr);
	return 0;
}
device_initcall(proc_devices_init);

static int __init proc_interrupts_init(void)
{
	proc_create_data("interrupts", 0, nullptr, &proc_interrupts_operations, nullptr);
	return 0;
}
device_initcall(proc_interrupts_init);

static int __init proc_loadavg_init(void)
{
	proc_create_data("loadavg", 0, nullptr, &loadavg_proc_fops, nullptr);
	return 0;
}
device_initcall(proc_loadavg_init);

static int __init proc_meminfo_init(void)
{
	proc_create_data("meminfo", 0, nullptr, &meminfo_proc_fops, nullptr);
	return 0;
}
device_initcall(proc_meminfo_init);

static int __init proc_stat_init(void)
{
	proc_create_data("stat", 0, nullptr, &proc_stat_operations, nullptr);
	return 0;
}
device_initcall(proc_stat_init);

static int __init proc_uptime_init(void)
{
	proc_create_data("uptime", 0, nullptr, &uptime_proc_fops, nullptr);
	return 0;
}
device_initcall(proc_uptime_init);

static int __init proc_version_init(void)
{
	proc_create_data("version", 0, nullptr, &version_proc_fops, nullptr);
	return 0;
}
device_initcall(proc_version_init);

static int __init proc_softirqs_init(void)
{
	proc_create_data("softirqs", 0, nullptr, &proc_softirqs_operations, nullptr);
	return 0;
}
device_initcall(proc_softirqs_init);

static int __init proc_memory_files_init(void)
{
	proc_create("vmstat", S_IRUGO, nullptr, &vmstat_fops);
	proc_create("zoneinfo", S_IRUGO, nullptr, &zoneinfo_fops);
	proc_create("buddyinfo", S_IRUGO, nullptr, &buddyinfo_fops);
	proc_create("pagetypeinfo", S_IRUGO, nullptr, &pagetypeinfo_fops);
	// Readable by the owner only, unlike the four entries above. Its rows contain kernel addresses
	// and callers.
	proc_create("vmallocinfo", S_IRUSR, nullptr, &proc_vmalloc_operations);
	proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
	return 0;
}
device_initcall(proc_memory_files_init);
