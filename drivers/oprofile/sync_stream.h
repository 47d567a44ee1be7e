#pragma once
// Turning one CPU's sample entries into words of the event stream: the
// escape sequences for mode, task and file changes, call chains, and the
// user addresses made offsets in their files. The caller supplies the
// address-space look-ups and the word sink, so the encoding stands alone.
#include "vorix/types.h"

// Flags of a code entry (an entry whose eip is the escape word).
#define KERNEL_CTX_SWITCH (1UL << 0)
#define IS_KERNEL (1UL << 1)
#define TRACE_BEGIN (1UL << 2)
#define USER_CTX_SWITCH (1UL << 3)

#define NO_COOKIE 0UL
#define INVALID_COOKIE (~0UL)

// Where the pass is: before the first mode change nothing can be said of
// a sample; after a failed call-chain sample the rest of the chain goes.
enum class sync_state { bt_ignore, buffer_start, bt_start, sample_start };

struct op_task_info {
	unsigned long pid, tgid;
	unsigned long cookie;	/* of the executable, 0 none */
	bool mm_changed;
};

struct op_sync_ops {
	// Makes the task named by the entry's word current for look-ups.
	void (*task_switch)(void *priv, unsigned long task, op_task_info *info);
	// The cookie and offset of a user address in the current address
	// space; false when there is none (then *cookie is meaningless).
	bool (*have_mm)(void *priv);
	unsigned long (*lookup)(void *priv, unsigned long pc, unsigned long *offset);
	void (*add)(void *priv, unsigned long word);
	// Loss counters: no address space, no mapping, a call chain lost.
	void (*lost_no_mm)(void *priv);
	void (*lost_no_mapping)(void *priv);
	void (*bt_lost_no_mapping)(void *priv);
};

struct op_sync_pass {
	const op_sync_ops *ops;
	void *priv;
	sync_state state;
	bool in_kernel;
	unsigned long last_cookie;
};

void op_sync_begin(op_sync_pass *p, const op_sync_ops *ops, void *priv, int cpu);
// One entry of the CPU buffer: eip, event, then ndata data words.
void op_sync_entry(op_sync_pass *p, unsigned long eip, unsigned long event, const unsigned long *data,
		   unsigned long ndata);
