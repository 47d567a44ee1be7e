/*
 * Joins the control calls, the event buffer and the control files of the profiler. oprofile_start
 * fails until oprofile_setup has succeeded, and oprofile_stop comes before oprofile_shutdown,
 * which frees the buffers. The caller of add_event_entry holds buffer_mutex, whereas
 * wake_up_buffer_waiter and free_event_buffer take it themselves.
 */
#pragma once
// What the profiler's files share: the settings, the control calls, the
// event buffer and the statistics.
#include "vorix/atomic.h"
#include "vorix/mutex.h"
#include "vorix/oprofile.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

// Counted in words, not bytes. With these defaults the reader is woken at 131072 - 32768 = 98304
// words, and the other 32768 take what arrives before it reads.
#define OP_DEFAULT_BUFFER_SIZE 131072UL
#define OP_DEFAULT_BUFFER_WATERSHED 32768UL
#define OP_DEFAULT_CPU_BUFFER_SIZE 8192UL

struct oprofile_stat_struct {
	atomic_t sample_lost_no_mm;
	atomic_t sample_lost_no_mapping;
	atomic_t bt_lost_no_mapping;
	atomic_t event_lost_overflow;
};

extern oprofile_operations oprofile_ops;
extern unsigned long oprofile_started;
extern unsigned long oprofile_buffer_size;
extern unsigned long oprofile_buffer_watershed;
extern unsigned long oprofile_time_slice;
extern unsigned long oprofile_backtrace_depth;
extern oprofile_stat_struct oprofile_stats;
extern spinlock_t oprofilefs_lock;

extern unsigned long *event_buffer;
// Index of the next free word; a successful read sets it back to 0.
extern unsigned long buffer_pos;
extern mutex buffer_mutex;
extern const file_operations event_buffer_fops;

__BEGIN_C
[[nodiscard]] int oprofile_setup(void);
void oprofile_shutdown(void);
[[nodiscard]] int oprofile_start(void);
void oprofile_stop(void);
[[nodiscard]] int oprofile_set_backtrace(unsigned long depth);
[[nodiscard]] int oprofile_set_trace_thru_syscall(unsigned long val);
unsigned long oprofile_get_trace_thru_syscall(void);

[[nodiscard]] int alloc_event_buffer(void);
void free_event_buffer(void);
void add_event_entry(unsigned long value);
void wake_up_buffer_waiter(void);

[[nodiscard]] int sync_start(void);
void sync_stop(void);
void sync_buffer(int cpu);

void oprofile_create_files(super_block *sb, dentry *root);
void oprofile_create_stats_files(super_block *sb, dentry *root);
void oprofile_reset_stats(void);
__END_C
