// The loss and receipt counters, per CPU and global, under "stats".
#include "drivers/oprofile/cpu_buffer.h"
#include "drivers/oprofile/oprof.h"
#include "vorix/cpumask.h"
#include "vorix/printk.h"

// Losses that are not tied to one CPU's buffer. They are atomic, unlike the per-CPU counters,
// which their own CPU increments as plain words.
oprofile_stat_struct oprofile_stats;

// oprofile_start calls this before it starts the source, because the plain per-CPU counters have
// no lock against a CPU that is logging.
extern "C" void oprofile_reset_stats(void)
{
	for (int i = 0; i < NR_CPUS; i++) {
		if (!cpu_possible((unsigned)i))
			continue;
		oprofile_cpu_buffer *b = &op_cpu_buffer[i];
		b->sample_received = 0;
		b->sample_lost_overflow = 0;
		b->backtrace_aborted = 0;
		b->sample_invalid_eip = 0;
	}
	atomic_set(&oprofile_stats.sample_lost_no_mm, 0);
	atomic_set(&oprofile_stats.sample_lost_no_mapping, 0);
	atomic_set(&oprofile_stats.event_lost_overflow, 0);
	atomic_set(&oprofile_stats.bt_lost_no_mapping, 0);
}

// The files point straight into op_cpu_buffer and oprofile_stats. Both are static, so the counts
// can still be read after free_cpu_buffers has released the ring buffer.
extern "C" void oprofile_create_stats_files(super_block *sb, dentry *root)
{
	dentry *dir = oprofilefs_mkdir(sb, root, "stats");
	if (!dir)
		return;
	for (int i = 0; i < NR_CPUS; i++) {
		if (!cpu_possible((unsigned)i))
			continue;
		oprofile_cpu_buffer *b = &op_cpu_buffer[i];
		// Room for "cpu", six digits and the terminating zero.
		char buf[10];
		snprintf(buf, sizeof(buf), "cpu%d", i);
		dentry *cpudir = oprofilefs_mkdir(sb, dir, buf);
		// Only this CPU's counters go missing; the loop goes on with the next.
		if (!cpudir)
			continue;
		(void)oprofilefs_create_ro_ulong(sb, cpudir, "sample_received", &b->sample_received);
		(void)oprofilefs_create_ro_ulong(sb, cpudir, "sample_lost_overflow", &b->sample_lost_overflow);
		(void)oprofilefs_create_ro_ulong(sb, cpudir, "backtrace_aborted", &b->backtrace_aborted);
		(void)oprofilefs_create_ro_ulong(sb, cpudir, "sample_invalid_eip", &b->sample_invalid_eip);
	}
	(void)oprofilefs_create_ro_atomic(sb, dir, "sample_lost_no_mm", &oprofile_stats.sample_lost_no_mm);
	(void)oprofilefs_create_ro_atomic(sb, dir, "sample_lost_no_mapping", &oprofile_stats.sample_lost_no_mapping);
	(void)oprofilefs_create_ro_atomic(sb, dir, "event_lost_overflow", &oprofile_stats.event_lost_overflow);
	(void)oprofilefs_create_ro_atomic(sb, dir, "bt_lost_no_mapping", &oprofile_stats.bt_lost_no_mapping);
}
