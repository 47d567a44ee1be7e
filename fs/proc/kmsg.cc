// /proc/kmsg: the kernel log as a stream consumed as it is read, and the
// page-frame files kpagecount and kpageflags.
#include "fs/proc/internal.h"
#include "vorix/bootmem.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/init.h"
#include "vorix/hugetlb.h"
#include "vorix/mm.h"
#include "vorix/page-flags.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

extern "C" wait_queue_head_t log_wait;

static int kmsg_open(inode *, file *) { return do_syslog(1, nullptr, 0); }

static int kmsg_release(inode *, file *)
{
	(void)do_syslog(0, nullptr, 0);
	return 0;
}

static ssize_t kmsg_read(file *file, char *buf, size_t count, loff_t *)
{
	if ((file_flags_hint(file) & O_NONBLOCK) && !do_syslog(9, nullptr, 0))
		return -EAGAIN;
	return do_syslog(2, buf, (int)count);
}

static unsigned int kmsg_poll(file *file, poll_table_struct *wait)
{
	poll_wait(file, &log_wait, wait);
	if (do_syslog(9, nullptr, 0))
		return POLLIN | POLLRDNORM;
	return 0;
}

static constinit const file_operations proc_kmsg_operations = {
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

#define KPMSIZE sizeof(u64)
#define KPF_NOPAGE 20

// The word of one frame: its page's flags in the exported bit order.
static u64 stable_page_flags(page *pg)
{
	if (!pg)
		return 1ULL << KPF_NOPAGE;
	unsigned long k = pg->flags;
	u64 u = 0;
	static constexpr struct {
		int kpf, pg;
	} map[] = {
		{0, PG_locked},	   {1, PG_error},      {2, PG_referenced}, {3, PG_uptodate},   {4, PG_dirty},
		{5, PG_lru},	   {6, PG_active},     {7, PG_slab},	   {8, PG_writeback},  {9, PG_reclaim},
		{10, PG_buddy},	   {13, PG_swapcache}, {14, PG_swapbacked}, {15, PG_head},     {16, PG_tail},
		{18, PG_unevictable}, {32, PG_reserved}, {33, PG_mlocked},  {34, PG_mappedtodisk}, {35, PG_private},
		{36, PG_private_2}, {37, PG_owner_priv_1}, {38, PG_arch_1},
	};
	for (const auto &e : map)
		if (k & (1UL << e.pg))
			u |= 1ULL << e.kpf;
	if (!(k & (1UL << PG_slab)) && atomic_read(&pg->_mapcount) >= 0)
		u |= 1ULL << 11;
	if ((unsigned long)pg->mapping & 1)
		u |= 1ULL << 12;
	if (PageHuge(pg))
		u |= 1ULL << 17;
	return u;
}

static u64 page_count_word(page *pg)
{
	if (!pg || PageSlab(pg))
		return 0;
	return (u64)(s64)page_mapcount(pg);
}

template <typename Word>
static ssize_t kpage_read(char *buf, size_t count, loff_t *ppos, Word word)
{
	u64 *out = (u64 *)buf;
	unsigned long pfn = (unsigned long)(*ppos / KPMSIZE);
	loff_t len = (loff_t)max_pfn * (loff_t)KPMSIZE;
	if (*ppos >= len)
		count = 0;
	else if ((loff_t)count > len - *ppos)
		count = (size_t)(len - *ppos);
	if ((*ppos % KPMSIZE) || (count % KPMSIZE))
		return -EINVAL;
	ssize_t ret = 0;
	while (count > 0) {
		page *pg = pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
		if (put_user(word(pg), out)) {
			ret = -EFAULT;
			break;
		}
		pfn++;
		out++;
		count -= KPMSIZE;
	}
	*ppos += (char *)out - buf;
	if (!ret)
		ret = (char *)out - buf;
	return ret;
}

static ssize_t kpagecount_read(file *, char *buf, size_t count, loff_t *ppos)
{
	return kpage_read(buf, count, ppos, page_count_word);
}
static ssize_t kpageflags_read(file *, char *buf, size_t count, loff_t *ppos)
{
	return kpage_read(buf, count, ppos, stable_page_flags);
}

static constinit const file_operations proc_kpagecount_operations = {
	.llseek = mem_lseek,
	.read = kpagecount_read,
};
static constinit const file_operations proc_kpageflags_operations = {
	.llseek = mem_lseek,
	.read = kpageflags_read,
};

static int __init proc_kmsg_init(void)
{
	proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
	return 0;
}
device_initcall(proc_kmsg_init);

static int __init proc_page_init(void)
{
	proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
	proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
	return 0;
}
device_initcall(proc_page_init);
