#pragma once
// Backing devices as the page cache sees them: readahead window, what
// their pages need (dirty accounting, writeback, swap), congestion, the
// dirty and writeback counters and the per-device flusher thread.
#include "vorix/compiler.h"
#include "vorix/config.h"
#include "vorix/list.h"
#include "vorix/proportions.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"

#define BLK_RW_ASYNC 0
#define BLK_RW_SYNC 1

struct page;
struct device;
struct task_struct;
struct backing_dev_info;

// state bits.
enum bdi_state {
	BDI_pending = 0,	/* a flusher thread is being created or removed */
	BDI_wb_alloc = 1,
	BDI_async_congested = 2,
	BDI_sync_congested = 3,
	BDI_registered = 4,
	BDI_gone = 5,		/* registered once, unregistered with its device */
	BDI_unused,
};

typedef int(congested_fn_t)(void *, int);

enum bdi_stat_item {
	BDI_RECLAIMABLE,
	BDI_WRITEBACK,
	NR_BDI_STAT_ITEMS,
};

// A per-CPU-batched counter: a shared count and per-processor deltas that
// are folded in once they pass the batch.
struct bdi_counter {
	long count;
	s32 delta[NR_CPUS];
};

struct bdi_writeback {
	backing_dev_info *bdi;
	unsigned int nr;
	unsigned long last_old_flush;
	unsigned long last_active;
	task_struct *task;
	timer_list wakeup_timer;
	list_head b_dirty;
	list_head b_io;
	list_head b_more_io;
};

__BEGIN_C
extern spinlock_t bdi_lock;
__END_C

struct backing_dev_info {
	list_head bdi_list;	/* added and removed under bdi_lock, walked under RCU */
	unsigned long ra_pages;	/* one word its sysfs file and ioctl set, readahead reads as it is */
	unsigned long state;	/* atomic bits */
	// capabilities down to name: set by its owner before bdi_register,
	// fixed after; but a stacking driver sets congested_fn when it starts
	// and clears it when it stops, with congested_data left to outlive it
	// (bdi_congested reads each once).
	unsigned int capabilities;
	congested_fn_t *congested_fn;
	void *congested_data;
	void (*unplug_io_fn)(backing_dev_info *, page *);
	void *unplug_io_data;
	const char *name;
	bdi_counter bdi_stat[NR_BDI_STAT_ITEMS];	/* per-CPU counters, summed unlocked */
	prop_local_percpu completions;	/* its share of writeback completions */
	int dirty_exceeded;	/* a hint the throttlers set and clear unlocked */
	unsigned int min_ratio __guarded_by(bdi_lock);
	unsigned int max_ratio __guarded_by(bdi_lock);
	unsigned int max_prop_frac __guarded_by(bdi_lock);
	bdi_writeback wb;
	spinlock_t wb_lock;
	list_head work_list __guarded_by(wb_lock);
	// dev and the debug entries: set by bdi_register, cleared by
	// bdi_unregister, which its owner calls in turn.
	device *dev;
	timer_list laptop_mode_wb_timer;
	void *debug_dir;
	void *debug_stats;
};

// capabilities.
#define BDI_CAP_NO_ACCT_DIRTY 0x00000001
#define BDI_CAP_NO_WRITEBACK 0x00000002
#define BDI_CAP_MAP_COPY 0x00000004
#define BDI_CAP_MAP_DIRECT 0x00000008
#define BDI_CAP_READ_MAP 0x00000010
#define BDI_CAP_WRITE_MAP 0x00000020
#define BDI_CAP_EXEC_MAP 0x00000040
#define BDI_CAP_NO_ACCT_WB 0x00000080
#define BDI_CAP_SWAP_BACKED 0x00000100
#define BDI_CAP_VMFLAGS (BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP)
#define BDI_CAP_NO_ACCT_AND_WRITEBACK \
	(BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

// The default readahead window: 128 KiB.
#define VM_MAX_READAHEAD 128
#define VM_MIN_READAHEAD 16

// Per-CPU counter batch: 8 * (1 + floor(log2(CPU ids))).
static inline int bdi_stat_batch_for(unsigned int nr_cpu_ids)
{
	int l = 0;
	while ((1U << (l + 1)) <= nr_cpu_ids)
		l++;
	return 8 * (1 + l);
}

// Queued work and share limits read unlocked: the flusher rechecks the
// work list under wb_lock before it takes an item, and a limit a moment
// stale only shifts one round of dirty throttling.
static inline bool bdi_work_queued_hint(const backing_dev_info *bdi) __no_lock_analysis
{
	return !list_empty(&bdi->work_list);
}
static inline unsigned int bdi_min_ratio_hint(const backing_dev_info *bdi) __no_lock_analysis
{
	return READ_ONCE(bdi->min_ratio);
}
static inline unsigned int bdi_max_ratio_hint(const backing_dev_info *bdi) __no_lock_analysis
{
	return READ_ONCE(bdi->max_ratio);
}
static inline unsigned int bdi_max_prop_frac_hint(const backing_dev_info *bdi) __no_lock_analysis
{
	return READ_ONCE(bdi->max_prop_frac);
}

__BEGIN_C
extern backing_dev_info default_backing_dev_info;
extern backing_dev_info noop_backing_dev_info;
extern list_head bdi_list;
extern int bdi_stat_batch;

[[nodiscard]] int bdi_init(backing_dev_info *bdi);
void bdi_destroy(backing_dev_info *bdi);
[[nodiscard]] int bdi_register(backing_dev_info *bdi, device *parent, const char *fmt, ...)
	__printf(3, 4);
[[nodiscard]] int bdi_register_dev(backing_dev_info *bdi, dev_t dev);
void bdi_unregister(backing_dev_info *bdi);
int bdi_has_dirty_io(backing_dev_info *bdi);
void bdi_wakeup_thread_delayed(backing_dev_info *bdi);
void bdi_arm_supers_timer(void);
void default_unplug_io_fn(backing_dev_info *bdi, page *page);

void set_bdi_congested(backing_dev_info *bdi, int sync);
void clear_bdi_congested(backing_dev_info *bdi, int sync);
// Sleeps until a device leaves write congestion or timeout ticks pass;
// the ticks left.
long congestion_wait(int sync, long timeout);

// Counters: exact or approximate (the batch bounds the error per CPU).
void __add_bdi_stat(backing_dev_info *bdi, enum bdi_stat_item item, long amount);
long bdi_stat(backing_dev_info *bdi, enum bdi_stat_item item);
long bdi_stat_sum(backing_dev_info *bdi, enum bdi_stat_item item);
unsigned long bdi_stat_error(backing_dev_info *bdi);

// Dirty-limit shares (mm/page-writeback.cc).
[[nodiscard]] int bdi_set_min_ratio(backing_dev_info *bdi, unsigned int min_ratio);
[[nodiscard]] int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio);
__END_C

// The attribute stores' number: the whole text an unsigned decimal,
// optionally followed by one newline. 0 or -EINVAL, also for a number
// too large to hold (wrapped, it would be taken as a small one).
static inline int bdi_parse_attr_number(const char *buf, size_t count, unsigned long long *out)
{
	size_t n = count;
	if (n && buf[n - 1] == '\n')
		n--;
	if (n == 0)
		return -22;
	unsigned long long v = 0;
	for (size_t i = 0; i < n; i++) {
		if (buf[i] < '0' || buf[i] > '9')
			return -22;
		if (__builtin_mul_overflow(v, 10ULL, &v) ||
		    __builtin_add_overflow(v, (unsigned long long)(buf[i] - '0'), &v))
			return -22;
	}
	*out = v;
	return 0;
}

__BEGIN_C
// The "bdi" class attributes: text in, bytes consumed or an errno; text
// out, its length.
ssize_t read_ahead_kb_show(backing_dev_info *bdi, char *buf);
ssize_t read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t min_ratio_show(backing_dev_info *bdi, char *buf);
[[nodiscard]] ssize_t min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t max_ratio_show(backing_dev_info *bdi, char *buf);
[[nodiscard]] ssize_t max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);
__END_C

static inline void inc_bdi_stat(backing_dev_info *bdi, enum bdi_stat_item item) { __add_bdi_stat(bdi, item, 1); }
static inline void dec_bdi_stat(backing_dev_info *bdi, enum bdi_stat_item item) { __add_bdi_stat(bdi, item, -1); }

static inline int bdi_congested(backing_dev_info *bdi, int bdi_bits)
{
	if (congested_fn_t *fn = READ_ONCE(bdi->congested_fn))
		return fn(READ_ONCE(bdi->congested_data), bdi_bits);
	return (int)(bdi->state & (unsigned long)bdi_bits);
}
static inline int bdi_read_congested(backing_dev_info *bdi) { return bdi_congested(bdi, 1 << BDI_sync_congested); }
static inline int bdi_write_congested(backing_dev_info *bdi) { return bdi_congested(bdi, 1 << BDI_async_congested); }
static inline int bdi_rw_congested(backing_dev_info *bdi)
{
	return bdi_congested(bdi, (1 << BDI_sync_congested) | (1 << BDI_async_congested));
}
static inline bool bdi_cap_writeback_dirty(const backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(const backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(const backing_dev_info *bdi)
{
	return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
static inline bool bdi_cap_swap_backed(const backing_dev_info *bdi)
{
	return bdi->capabilities & BDI_CAP_SWAP_BACKED;
}
static inline bool bdi_cap_flush_forker(const backing_dev_info *bdi)
{
	return bdi == &default_backing_dev_info;
}
