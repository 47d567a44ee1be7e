#pragma once
// Klists (lib/klist.cc): lists whose nodes are reference counted, so a
// walk may sleep in its loop body while other threads add and delete
// nodes. A deleted node vanishes from walks at once and is unlinked when
// the last iterator standing on it moves on.
#include "vorix/atomic.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"

struct klist_node;

// get is called with a node when it is added, put once when it has been
// released (outside the list lock): together they pin the owner.
struct klist {
	spinlock_t k_lock;
	list_head k_list __guarded_by(k_lock);
	void (*get)(klist_node *);
	void (*put)(klist_node *);
} __aligned(sizeof(void *));

#define KLIST_INIT(_name, _get, _put)                                   \
	{                                                               \
		.k_lock = __SPIN_LOCK_UNLOCKED(_name.k_lock),           \
		.k_list = LIST_HEAD_INIT(_name.k_list),                 \
		.get = _get,                                            \
		.put = _put,                                            \
	}
#define DEFINE_KLIST(_name, _get, _put) klist _name = KLIST_INIT(_name, _get, _put)

// n_klist: the list, with bit 0 set once the node is deleted (dead); NULL
// when on no list. n_ref: one for the list, one per iterator on the node.
struct klist_node {
	void *n_klist;
	list_head n_node;
	atomic_t n_ref;
};

struct klist_iter {
	klist *i_klist;
	klist_node *i_cur;
};

__BEGIN_C
void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_after(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
void klist_del(klist_node *n);
// Deletes and sleeps until the node is released; process context, and
// never on a node the caller's own iterator holds.
void klist_remove(klist_node *n);
int klist_node_attached(klist_node *n);
void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_exit(klist_iter *i);
klist_node *klist_next(klist_iter *i);
__END_C
