#pragma once
// Writeback requests, the dirty-page limits and the tunables that set
// them (mm/page-writeback.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

struct address_space;
struct backing_dev_info;
struct page;
struct task_struct;
struct inode;
struct bdi_writeback;
struct bio;

enum writeback_sync_modes {
	WB_SYNC_NONE = 0,	/* skip pages under writeback, stop at the quota */
	WB_SYNC_ALL = 1,	/* data integrity: wait, write everything */
};

struct writeback_control {
	enum writeback_sync_modes sync_mode;
	unsigned long *older_than_this;
	unsigned long wb_start;
	long nr_to_write;
	long pages_skipped;
	loff_t range_start;
	loff_t range_end;
	unsigned nonblocking : 1;
	unsigned encountered_congestion : 1;
	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned more_io : 1;
	unsigned no_nrwrite_index_update : 1;
	// Set by a walk that submits bh_bio when it ends or waits: the
	// writepage may then gather contiguous buffers into that one bio.
	unsigned batch_buffers : 1;
	struct bio *bh_bio;
};

// A writepage's "keep the page locked and activate it" answer.
#define AOP_WRITEPAGE_ACTIVATE 0x80000
// An address-space operation met a page that was truncated meanwhile.
#define AOP_TRUNCATED_PAGE 0x80001

// Task flag that asks for less throttling.
#ifndef PF_LESS_THROTTLE
#define PF_LESS_THROTTLE 0x00100000
#endif
#ifndef PF_MEMALLOC
#define PF_MEMALLOC 0x00000800
#endif
#ifndef PF_FLUSHER
#define PF_FLUSHER 0x00001000
#endif
#ifndef PF_KSWAPD
#define PF_KSWAPD 0x00040000
#endif
#ifndef PF_SWAPWRITE
#define PF_SWAPWRITE 0x00800000
#endif
#ifndef PF_OOM_ORIGIN
#define PF_OOM_ORIGIN 0x00080000
#endif

__BEGIN_C
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern int laptop_mode;
extern int block_dump;
extern unsigned long ratelimit_pages;

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
unsigned long bdi_dirty_limit(backing_dev_info *bdi, unsigned long dirty);
unsigned long determine_dirtyable_memory(void);
void balance_dirty_pages_ratelimited_nr(address_space *mapping, unsigned long nr_pages_dirtied);
void set_page_dirty_balance(page *page, int page_mkwrite);
void throttle_vm_writeout(gfp_t gfp_mask);
void bdi_writeout_inc(backing_dev_info *bdi);
void task_dirty_inc(task_struct *tsk);
void writeback_set_ratelimit(void);
void laptop_io_completion(backing_dev_info *bdi);
// A request queue's laptop-mode timer; its data is the queue.
void laptop_mode_timer_fn(unsigned long data);
void laptop_sync_completion(void);
void wakeup_flusher_threads(long nr_pages);
void page_writeback_init(void);
void update_completion_period(void);

// Sysctl post-write hooks: the sysctl layer stores the value, then calls
// these with the old value; 0 or an error.
int dirty_background_ratio_handler(int write, int old);
int dirty_background_bytes_handler(int write, unsigned long old);
int dirty_ratio_handler(int write, int old);
int dirty_bytes_handler(int write, unsigned long old);
int dirty_writeback_centisecs_handler(int write);

// Writing a mapping back.
[[nodiscard]] int write_cache_pages(address_space *mapping, writeback_control *wbc,
				    int (*writepage)(page *page, writeback_control *wbc, void *data),
				    void *data);
[[nodiscard]] int generic_writepages(address_space *mapping, writeback_control *wbc);
[[nodiscard]] int do_writepages(address_space *mapping, writeback_control *wbc);
[[nodiscard]] int write_one_page(page *page, int wait);
// Sends the buffers a walk gathered (fs/blockio/buffer.cc).
void writeback_submit_buffers(writeback_control *wbc);

// The inode writeback of the block layer, as the flushers drive it.
void writeback_inodes_wb(bdi_writeback *wb, writeback_control *wbc);
long wb_do_writeback(bdi_writeback *wb, int force_wait);
int bdi_writeback_thread(void *data);
void bdi_start_background_writeback(backing_dev_info *bdi);
void bdi_start_writeback(backing_dev_info *bdi, long nr_pages);
// The caller holds the super block's s_umount.
void writeback_inodes_sb(struct super_block *sb);
void sync_inodes_sb(struct super_block *sb);
// 1 when it started write-back, 0 when the device was already writing.
int writeback_inodes_sb_if_idle(struct super_block *sb);
void __bdi_start_writeback(backing_dev_info *bdi, long nr_pages, int range_cyclic, int for_background);
int writeback_in_progress(backing_dev_info *bdi);
__END_C

// The pure arithmetic of the limits, shared with the host tests.
namespace dirty_calc {

struct tunables {
	int background_ratio;
	unsigned long background_bytes;
	int dirty_ratio;
	unsigned long dirty_bytes;
};

// Pages holding a byte limit, rounded up. The sysctls take any value
// up to the largest: rounding by adding first would wrap such a "no
// limit" to a limit of nothing.
static inline unsigned long bytes_to_pages(unsigned long bytes)
{
	return bytes / 4096 + (bytes % 4096 != 0);
}

// s * num / den without the product: a limit of many pages times a
// fraction of up to 2^32 would not fit.
static inline u64 scale_frac(u64 s, u64 num, u64 den)
{
	return s / den * num + s % den * num / den;
}

// Global background and hard limits in pages for m dirtyable pages.
static inline void global_limits(const tunables &t, unsigned long m, bool boosted,
				 unsigned long *background, unsigned long *dirty)
{
	unsigned long d, b;
	if (t.dirty_bytes)
		d = bytes_to_pages(t.dirty_bytes);
	else
		d = (unsigned long)(t.dirty_ratio < 5 ? 5 : t.dirty_ratio) * m / 100;
	if (t.background_bytes)
		b = bytes_to_pages(t.background_bytes);
	else
		b = (unsigned long)t.background_ratio * m / 100;
	if (b >= d)
		b = d / 2;
	if (boosted) {
		b += b / 4;
		d += d / 4;
	}
	*background = b;
	*dirty = d;
}

// A device's share of the hard limit from its completion fraction.
static inline unsigned long bdi_share(unsigned long dirty, unsigned int sum_min_ratio,
				      unsigned int min_ratio, unsigned int max_ratio,
				      unsigned long num, unsigned long den)
{
	u64 share = (u64)dirty * (100 - sum_min_ratio) / 100;
	share = den ? scale_frac(share, num, den) : 0;
	share += (u64)dirty * min_ratio / 100;
	u64 cap = (u64)dirty * max_ratio / 100;
	if (share > cap)
		share = cap;
	return (unsigned long)share;
}

// A task's share of a device share from its dirtying fraction.
static inline unsigned long task_share(unsigned long s, unsigned long num, unsigned long den)
{
	u64 inv = den ? scale_frac(s / 8, num, den) : 0;
	unsigned long r = s - (unsigned long)inv;
	return r < s / 2 ? s / 2 : r;
}

// Pages a CPU may dirty between checks.
static inline unsigned long ratelimit(unsigned long total_pages, unsigned int online_cpus)
{
	unsigned long r = total_pages / ((unsigned long)online_cpus * 32);
	if (r < 16)
		r = 16;
	if (r > 1024)
		r = 1024;
	return r;
}

// The proportions' period shift for a hard limit of t pages (capped at 32
// by the proportions themselves).
static inline int period_shift(unsigned long t)
{
	unsigned long x = t - 1;
	int l = -1;
	while (x) {
		x >>= 1;
		l++;
	}
	int shift = 2 + l;
	return shift < 1 ? 1 : shift;
}

// The write chunk of a balancing round after c dirtied pages.
static inline unsigned long write_chunk(unsigned long counter, unsigned long rl)
{
	unsigned long c = counter > rl ? counter : rl;
	return c + c / 2;
}

}  // namespace dirty_calc
