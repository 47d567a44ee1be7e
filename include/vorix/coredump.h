#pragma once
// The rendezvous of a core dump: the dumping thread publishes this record
// (on its stack) in the address space; every other thread of the space
// adds itself to the list in its exit path, the last one to arrive
// completes startup, and each waits until the dumper clears its task.
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct task_struct;

struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

struct core_state {
	atomic_t nr_threads;	/* threads still to arrive */
	struct core_thread dumper;
	struct completion startup;
};

struct file;
struct regs_frame;

// What a format's core writer is given.
struct coredump_params {
	long signr;
	struct regs_frame *regs;
	struct file *file;
	unsigned long limit;	/* bytes; RLIMIT_CORE, or unlimited for a helper */
};

#define CORENAME_MAX_SIZE 128

// The values the name codes stand for.
struct core_name_fields {
	int pid;
	unsigned int uid, gid;
	long signr;
	unsigned long time;
	const char *hostname;
	const char *comm;
	unsigned long core_limit;
};

__BEGIN_C
// Expands the % codes of pattern into out (size bytes with the NUL),
// stopping at the first character or field that does not fit. True when
// the pattern had %p.
bool expand_core_pattern(const char *pattern, const core_name_fields *f, char *out, size_t size);
// Appends suffix when it fits whole.
void core_name_append(char *out, size_t size, const char *suffix);

[[nodiscard]] int do_coredump(long signr, int exit_code, struct regs_frame *regs);
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid, core_pipe_limit, core_dump_gzip, core_dump_shm;
__END_C
