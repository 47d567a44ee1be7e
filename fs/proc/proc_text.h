#pragma once
// The byte-exact texts of the status files, from values gathered by the
// callers: kept apart from the gathering so that the formats can be
// checked against fixed values.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct seq_file;

// The 44 fields of a process "stat" line, in print order.
struct task_stat_values {
	int pid;
	const char *comm;
	char state;
	int ppid, pgrp, session, tty_nr, tpgid;
	unsigned int flags;
	unsigned long min_flt, cmin_flt, maj_flt, cmaj_flt;
	unsigned long utime, stime;	/* ticks of 1/100 s */
	long cutime, cstime;
	long priority, nice;
	int num_threads;
	unsigned long long start_time;
	unsigned long vsize;
	long rss;
	unsigned long rsslim;
	unsigned long start_code, end_code, start_stack, esp, eip;
	unsigned long signal, blocked, sigignore, sigcatch;	/* low 31 bits shown */
	unsigned long wchan;
	int exit_signal, processor;
	unsigned int rt_priority, policy;
	unsigned long long delayacct_blkio_ticks;
	unsigned long gtime;
	long cgtime;
};

struct meminfo_values {
	unsigned long totalram, freeram, bufferram, cached, swapcache;
	unsigned long active_anon, inactive_anon, active_file, inactive_file, unevictable, mlocked;
	unsigned long totalswap, freeswap, dirty, writeback, anon_pages, mapped, shmem;
	unsigned long slab_reclaimable, slab_unreclaimable, kernel_stacks, pagetables;
	unsigned long nfs_unstable, bounce, writeback_tmp, commit_limit;
	long committed;
	unsigned long vmalloc_total, vmalloc_used, vmalloc_chunk;	/* bytes */
};

__BEGIN_C
// The state letter and text of a task state word ((state & 0x1f) | exit state).
const char *task_state_text(unsigned long state);
void proc_task_stat_text(seq_file *m, const task_stat_values *v);
void proc_statm_text(seq_file *m, unsigned long size, unsigned long resident, unsigned long shared,
		     unsigned long text, unsigned long data);
void render_sigset_text(seq_file *m, const char *header, u64 set);
void render_cap_text(seq_file *m, const char *header, u64 cap);
void proc_meminfo_text(seq_file *m, const meminfo_values *v);
// avnrun: fixed point with 11 fraction bits, as the scheduler keeps it.
void proc_loadavg_text(seq_file *m, const unsigned long avnrun[3], unsigned long running, int threads,
		       int last_pid);
void proc_uptime_text(seq_file *m, u64 uptime_ns, u64 idle_jiffies);
// "limits": soft and hard values of the 16 limits; ~0UL is unlimited.
int proc_limits_text(char *buf, size_t size, const unsigned long soft[16], const unsigned long hard[16]);
__END_C
