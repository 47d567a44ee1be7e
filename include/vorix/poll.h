#pragma once
// Readiness waiting: the poll table a file's poll operation registers its
// wait queues with, and the state of select and poll.
#include "vorix/compiler.h"
#include "vorix/ktime.h"
#include "vorix/poll_abi.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct file;
struct poll_table_struct;


#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

typedef void (*poll_queue_proc)(struct file *filp, wait_queue_head_t *wait_address, struct poll_table_struct *p);

typedef struct poll_table_struct {
	poll_queue_proc qproc;
	unsigned long key;
} poll_table;

// A table without a callback only asks for the current readiness.
static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->qproc && wait_address)
		p->qproc(filp, wait_address, p);
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->qproc = qproc;
	pt->key = ~0UL;
}

struct poll_table_entry {
	struct file *filp;
	unsigned long key;
	wait_queue_t wait;
	wait_queue_head_t *wait_address;
};

#define N_INLINE_POLL_ENTRIES 9

struct poll_table_page;

struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

__BEGIN_C
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
[[nodiscard]] int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);
__END_C
