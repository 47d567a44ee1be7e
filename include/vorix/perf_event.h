#pragma once
// Performance events inside the kernel: the event, the context that holds
// one task's or one CPU's events, the operation table of an event kind,
// and the hooks the scheduler, the fault path and the process code call.
#include "vorix/compiler.h"
#include "vorix/perf_event_abi.h"

#ifdef __cplusplus
#include "vorix/atomic.h"
#include "vorix/hrtimer.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct file;
struct fasync_struct;
struct page;
struct pid_namespace;
struct regs_frame;
struct task_struct;
struct vm_area_struct;
struct perf_event;
struct perf_event_context;
struct perf_cpu_context;

// Ordered so that "disabled or failed" is a test for <= OFF.
enum perf_event_active_state {
	PERF_EVENT_STATE_ERROR = -2,
	PERF_EVENT_STATE_OFF = -1,
	PERF_EVENT_STATE_INACTIVE = 0,
	PERF_EVENT_STATE_ACTIVE = 1,
};

// An event kind's operations. A nonzero enable result means "refused";
// start and stop are optional (enable and disable serve); a kind without
// unthrottle is never throttled.
struct pmu {
	int (*enable)(perf_event *event);
	void (*disable)(perf_event *event);
	int (*start)(perf_event *event);
	void (*stop)(perf_event *event);
	void (*read)(perf_event *event);
	void (*unthrottle)(perf_event *event);
};

struct hw_perf_event {
	u64 config;
	unsigned long config_base;
	unsigned long event_base;
	int idx;
	int last_cpu;
	u64 last_tag;
	atomic64_t prev_count;
	u64 sample_period;
	u64 last_period;
	atomic64_t period_left;
	u64 interrupts;		/* overflows this tick; all ones = throttled */
	u64 freq_time_stamp;
	u64 freq_count_stamp;
	hrtimer timer;		/* the clock events' sampling timer */
	s64 remaining;
};

#define MAX_INTERRUPTS (~0ULL)

// One lock-free pending entry: next is null when not queued.
struct perf_pending_entry {
	perf_pending_entry *next;
	void (*func)(perf_pending_entry *);
};

// The mapped ring buffer of an event.
struct perf_mmap_data {
	struct rcu_head rcu_head;
	int nr_pages;
	int data_order;
	int writable;
	int nr_locked;
	atomic_t poll;
	atomic_t events;
	atomic_t wakeup;
	atomic64_t lost;
	atomic64_t head;
	atomic64_t done_head;
	atomic_t lock;
	atomic_t user_lock;	/* CPU refreshing user_page, -1 when none */
	long watermark;
	perf_event_mmap_page *user_page;
	void *data_pages[];
};

// A task's or a CPU's events. Events join and leave the lists under mutex
// then lock. The tick's rotation of group_list takes lock alone, so its
// walkers hold lock (those under mutex step through perf_group_walk_*);
// event_list is walked under either, or RCU. Two clones of one parent and
// generation switching on one CPU exchange their tasks instead of their
// events, under both locks.
struct perf_event_context {
	raw_spinlock_t lock;
	struct mutex mutex;
	list_head group_list __guarded_by(lock);
	list_head event_list;
	int nr_events __guarded_by(lock);
	int nr_active __guarded_by(lock);
	int is_active __guarded_by(lock);
	int nr_stat __guarded_by(lock);
	atomic_t refcount;
	task_struct *task;
	u64 time __guarded_by(lock);
	u64 timestamp __guarded_by(lock);
	perf_event_context *parent_ctx __guarded_by(lock);
	u64 parent_gen __guarded_by(lock);
	u64 generation __guarded_by(mutex);
	int pin_count __guarded_by(lock);	/* a pinned context is never swapped */
	struct rcu_head rcu_head;
};

// Set when the event is made and fixed after: pmu, attr, ctx, filp,
// parent, cpu, ns, id, destroy. The leader moves to the event itself,
// under ctx->lock, when its own leader goes; readers take it unlocked.
// The pending flags are set where the overflow is seen (up to NMI
// context) and cleared by the pending work on that processor.
struct perf_event {
	list_head group_entry __guarded_by(ctx->lock);
	list_head event_entry __guarded_by(ctx->lock);
	list_head sibling_list __guarded_by(ctx->lock);
	int nr_siblings __guarded_by(ctx->lock);
	perf_event *group_leader;
	perf_event *output __guarded_by(mmap_mutex);	/* the event whose buffer takes the records */

	const struct pmu *pmu;
	perf_event_active_state state __guarded_by(ctx->lock);
	atomic64_t count;

	u64 total_time_enabled __guarded_by(ctx->lock);
	u64 total_time_running __guarded_by(ctx->lock);
	u64 tstamp_enabled __guarded_by(ctx->lock);
	u64 tstamp_running __guarded_by(ctx->lock);
	u64 tstamp_stopped __guarded_by(ctx->lock);

	perf_event_attr attr;
	hw_perf_event hw;

	perf_event_context *ctx;
	file *filp;

	atomic64_t child_total_time_enabled;
	atomic64_t child_total_time_running;
	mutex child_mutex;
	list_head child_list __guarded_by(child_mutex);
	perf_event *parent;
	int oncpu __guarded_by(ctx->lock);
	int cpu;

	// On the owner's list, under its perf_event_mutex.
	list_head owner_entry;
	task_struct *owner;

	mutex mmap_mutex;
	atomic_t mmap_count;
	perf_mmap_data *data __guarded_by(mmap_mutex);

	wait_queue_head_t waitq;
	fasync_struct *fasync;

	int pending_wakeup;
	int pending_kill;
	int pending_disable;
	perf_pending_entry pending;

	atomic_t event_limit;

	void (*destroy)(perf_event *event);
	struct rcu_head rcu_head;

	pid_namespace *ns;
	u64 id;
	list_head child_entry __guarded_by(parent->child_mutex);	/* on the parent's child_list */
};

// Tells the analysis that event belongs to ctx, whose lock the caller
// holds: an event is linked only into its own context, which a group's
// members share with their leader. Generates no code.
static inline void perf_event_ctx_held(const perf_event *event, const perf_event_context *ctx)
	__requires(ctx->lock) __asserts_held(event->ctx->lock)
{
	(void)event;
	(void)ctx;
}
// The state without its context's lock, for a test rechecked under it or
// one that may go either way: a change racing the read (a switch, an
// enable, a disable) could as well have come just before or after it.
// Software counts and side-band records test it so up to NMI context.
static inline perf_event_active_state perf_event_state_hint(const perf_event *event) __no_lock_analysis
{
	return READ_ONCE(event->state);
}
// The state of an event no other path reaches yet: one being made, or an
// inherited copy not yet linked into its context or its parent.
static inline perf_event_active_state &perf_event_state_unshared(perf_event *event) __no_lock_analysis
{
	return event->state;
}
// The enabled and running times without the context's lock, for readers
// that cannot take it (sample records up to NMI context, the user page),
// that have just updated them under it (read()), or of a copy unlinked at
// exit, whose times stand still: each is one word, and the two may be one
// update apart, an error of the time since that update.
// The processor an event last went on: the IPI sent there rechecks the
// state under the context's lock, so one gone off since reads nothing.
static inline int perf_event_oncpu_hint(const perf_event *event) __no_lock_analysis { return READ_ONCE(event->oncpu); }
static inline int &perf_event_oncpu_unshared(perf_event *event) __no_lock_analysis { return event->oncpu; }
// A group's size changes under the context's lock, and from user calls
// under its mutex as well: read() holds the mutex; sample records, up to NMI context, take it as
// it stands, as they take the group's counts.
static inline int perf_event_nr_siblings_snapshot(const perf_event *event) __no_lock_analysis
{
	return READ_ONCE(event->nr_siblings);
}
// Records written up to NMI context follow the redirection unlocked:
// set_output waits out sched-RCU before the old target's file goes.
static inline perf_event *perf_event_output_snapshot(const perf_event *event) __no_lock_analysis
{
	return READ_ONCE(event->output);
}
// An event being freed: its last reference is gone.
static inline perf_event *&perf_event_output_unshared(perf_event *event) __no_lock_analysis { return event->output; }
static inline u64 perf_event_enabled_snapshot(const perf_event *event) __no_lock_analysis
{
	return READ_ONCE(event->total_time_enabled);
}
static inline u64 perf_event_running_snapshot(const perf_event *event) __no_lock_analysis
{
	return READ_ONCE(event->total_time_running);
}

struct perf_cpu_context {
	perf_event_context ctx;
	perf_event_context *task_ctx;
	int active_oncpu;
	int max_pertask;
	int exclusive;
	int recursion[4];	/* task, softirq, hard interrupt, NMI */
};

// What a sample carries besides the event's own state.
struct perf_sample_data {
	u64 addr;
	u64 period;
	const void *raw;
	u32 raw_size;
	u64 *callchain;		/* filled by perf_prepare_sample */
};

static inline bool is_software_event(const perf_event *event)
{
	return event->attr.type != PERF_TYPE_HARDWARE && event->attr.type != PERF_TYPE_HW_CACHE &&
	       event->attr.type != PERF_TYPE_RAW;
}

static inline bool perf_attr_flag(const perf_event_attr *attr, u64 flag) { return (attr->flags & flag) != 0; }

__BEGIN_C
extern int perf_max_events;
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_sample_rate;
extern atomic_t perf_swevent_enabled[PERF_COUNT_SW_MAX];

// The architecture's side (arch/x86/kernel/cpu/perf_event.cc).
const pmu *hw_perf_event_init(perf_event *event);
void hw_perf_disable(void);
void hw_perf_enable(void);
int hw_perf_group_sched_in(perf_event *group_leader, perf_cpu_context *cpuctx, perf_event_context *ctx, int cpu)
	__requires(ctx->lock);
void set_perf_event_pending(void);
void perf_event_print_debug(void);
// The misc bits of a sample taken at regs: the mode, and whether its
// instruction address is exact.
unsigned int perf_misc_flags(regs_frame *regs);

void perf_disable(void);
void perf_enable(void);
void perf_event_update_userpage(perf_event *event);
int perf_event_overflow(perf_event *event, int nmi, perf_sample_data *data, regs_frame *regs);
void perf_event_task_sched_in(task_struct *task, int cpu);
void perf_event_task_sched_out(task_struct *task, task_struct *next, int cpu);
void perf_event_task_tick(task_struct *task, int cpu);
int perf_event_init_task(task_struct *child);
void perf_event_exit_task(task_struct *child);
void perf_event_free_task(task_struct *task);
void perf_event_fork(task_struct *task);
void perf_event_comm(task_struct *task);
// New executable mappings, for events that want mmap records.
void perf_event_mmap(vm_area_struct *vma);
void __perf_event_mmap(vm_area_struct *vma);
int perf_event_task_enable(void);
int perf_event_task_disable(void);
void __perf_sw_event(u32 event_id, u64 nr, int nmi, regs_frame *regs, u64 addr);
long sys_perf_event_open(perf_event_attr *attr_uptr, int pid, int cpu, int group_fd, unsigned long flags);
__END_C

// One sample record into the event's ring buffer.
void perf_event_output(perf_event *event, int nmi, perf_sample_data *data, regs_frame *regs);

// The writer's pieces, for a caller that reserves room for several samples
// at once (the architecture's branch-trace drain): prepare gives a sample's
// header, begin reserves (nonzero: no room, nothing written), sample writes
// one record, end publishes what was written.
struct perf_output_handle {
	perf_event *event;
	perf_mmap_data *data;
	u64 head;
	u64 offset;
	int nmi;
	int sample;
	int locked;
};
void perf_prepare_sample(perf_event_header *header, perf_sample_data *data, perf_event *event, regs_frame *regs);
[[nodiscard]] int perf_output_begin(perf_output_handle *handle, perf_event *event, unsigned int size, int nmi,
				    int sample);
void perf_output_sample(perf_output_handle *handle, perf_event_header *header, perf_sample_data *data,
			perf_event *event, regs_frame *regs);
void perf_output_end(perf_output_handle *handle);

static inline void perf_sw_event(u32 event_id, u64 nr, int nmi, regs_frame *regs, u64 addr)
{
	if (atomic_read(&perf_swevent_enabled[event_id]))
		__perf_sw_event(event_id, nr, nmi, regs, addr);
}
#endif

__BEGIN_C
void init_hw_perf_events(void);
void perf_events_lapic_init(void);
void perf_event_do_pending(void);
void perf_event_do_pending_softirq(void);
__END_C
