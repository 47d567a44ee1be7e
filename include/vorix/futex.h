#pragma once
// Futexes inside the kernel: keys, the hash of sleeping waiters, and the
// calls the process code makes at exit and exec.
#include "vorix/compiler.h"
#include "vorix/futex_abi.h"
#include "vorix/ktime.h"
#include "vorix/plist.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct task_struct;
struct mm_struct;
struct page;
struct inode;
struct rt_mutex_waiter;
struct futex_pi_state;

// Low bits of futex_key.offset: what ptr is and which reference it holds.
#define FUT_OFF_INODE 1		/* file-backed: ptr is the inode */
#define FUT_OFF_MMSHARED 2	/* anonymous shared: ptr is the address space */

// Three words compared as a whole. word: the page address (private,
// anonymous) or the page's index in its file; ptr: the address space or
// the inode; offset: the offset in the page OR'ed with the type.
struct futex_key {
	unsigned long word;
	void *ptr;
	int offset;
};
#define FUTEX_KEY_INIT {0, nullptr, 0}

static inline bool match_futex(const futex_key *a, const futex_key *b)
{
	return a && b && a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

#define FUTEX_HASHBITS 8
#define FUTEX_HASHSIZE (1 << FUTEX_HASHBITS)

struct futex_hash_bucket {
	spinlock_t lock;
	plist_head chain __guarded_by(lock);
};

// One per sleeping task, on its stack; lock_ptr names the bucket it is
// queued on and is cleared (after a barrier) by the waker.
struct futex_q {
	plist_node list;
	task_struct *task;
	spinlock_t *lock_ptr;
	futex_key key;
	futex_pi_state *pi_state;
	rt_mutex_waiter *rt_waiter;
	futex_key *requeue_pi_key;
	u32 bitset;
};

__BEGIN_C
// The key of a futex in a pinned page (its compound head). No reference is
// taken. 0; -EFAULT for an anonymous page pinned read-only; -EAGAIN when
// the page has no mapping (truncated meanwhile: look it up again).
[[nodiscard]] int futex_key_for_page(unsigned long uaddr, mm_struct *mm, page *pg, bool ro, futex_key *key);
// The private key: no page is looked at.
void futex_key_private(unsigned long uaddr, mm_struct *mm, futex_key *key);
// Bucket index of a key.
unsigned int futex_hash_index(const futex_key *key);

[[nodiscard]] long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3);
// The per-futex exit action of the robust-list walk: 0, or -1 on a fault.
int handle_futex_death(u32 *uaddr, task_struct *curr, int pi);
void exit_robust_list(task_struct *curr);
void compat_exit_robust_list(task_struct *curr);
void exit_pi_state_list(task_struct *curr);
// Wakes one waiter of a shared futex (the child-tid word at thread exit).
void futex_wake_tid(int *uaddr);
extern int futex_cmpxchg_enabled;
__END_C
