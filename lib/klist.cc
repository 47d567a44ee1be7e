// Reference-counted lists. The list lock guards the links, the dead
// marks and every reference drop that may release a node; callbacks run
// outside it.
#include "vorix/klist.h"
#include "vorix/bug.h"
#include "vorix/completion.h"

#define KNODE_DEAD 1UL
#define KNODE_KLIST_MASK ~KNODE_DEAD

#define KLIST_WARN_ON(cond) WARN_ON_AT(cond, "lib/klist.cc", __LINE__)

// One on the stack of each task in klist_remove.
struct klist_waiter {
	list_head list;
	klist_node *node;
	completion released;
};

static DEFINE_SPINLOCK(klist_remove_lock);
static LIST_HEAD(klist_remove_waiters);

static inline klist *knode_klist(const klist_node *knode)
{
	return (klist *)((unsigned long)knode->n_klist & KNODE_KLIST_MASK);
}

static inline bool knode_dead(const klist_node *knode) { return (unsigned long)knode->n_klist & KNODE_DEAD; }

static inline void knode_set_klist(klist_node *knode, klist *k)
{
	knode->n_klist = k;
	// The mark bit must be free in the list's address.
	KLIST_WARN_ON(knode_dead(knode));
}

static inline void knode_kill(klist_node *knode)
{
	knode->n_klist = (void *)((unsigned long)knode->n_klist | KNODE_DEAD);
}

static inline klist_node *to_klist_node(list_head *n) { return container_of(n, klist_node, n_node); }

static void klist_node_init(klist *k, klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	atomic_set(&n->n_ref, 1);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

// The last reference is gone; called with the list lock held.
static void klist_release(klist_node *n)
{
	klist_waiter *waiter, *tmp;

	KLIST_WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	spin_lock(&klist_remove_lock);
	list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
		if (waiter->node != n)
			continue;
		// Unlinked first: once completed, the waiter's frame is gone.
		list_del(&waiter->list);
		smp_mb();
		complete(&waiter->released);
	}
	spin_unlock(&klist_remove_lock);
	knode_set_klist(n, nullptr);
}

// Drops one reference under the list lock; true when that released n.
static bool klist_dec_and_del(klist_node *n)
{
	if (!atomic_dec_and_test(&n->n_ref))
		return false;
	klist_release(n);
	return true;
}

static void klist_put(klist_node *n, bool kill)
{
	klist *k = knode_klist(n);

	// Deleting a node that is already released: nothing left to drop.
	if (KLIST_WARN_ON(!k))
		return;
	void (*put)(klist_node *) = k->put;
	spin_lock(&k->k_lock);
	if (kill) {
		// A second delete must not drop an iterator's reference.
		if (KLIST_WARN_ON(knode_dead(n))) {
			spin_unlock(&k->k_lock);
			return;
		}
		knode_kill(n);
	}
	if (!klist_dec_and_del(n))
		put = nullptr;
	spin_unlock(&k->k_lock);
	if (put)
		put(n);
}

__BEGIN_C

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	__raw_spin_lock_init(&k->k_lock, "&(&k->k_lock)->rlock", nullptr);
	k->get = get;
	k->put = put;
}

void klist_add_head(klist_node *n, klist *k)
{
	klist_node_init(k, n);
	spin_lock(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
	spin_unlock(&k->k_lock);
}

void klist_add_tail(klist_node *n, klist *k)
{
	klist_node_init(k, n);
	spin_lock(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
	spin_unlock(&k->k_lock);
}

void klist_add_after(klist_node *n, klist_node *pos)
{
	klist *k = knode_klist(pos);

	klist_node_init(k, n);
	spin_lock(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
	spin_unlock(&k->k_lock);
}

void klist_add_before(klist_node *n, klist_node *pos)
{
	klist *k = knode_klist(pos);

	klist_node_init(k, n);
	spin_lock(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
	spin_unlock(&k->k_lock);
}

void klist_del(klist_node *n) { klist_put(n, true); }

void klist_remove(klist_node *n)
{
	klist_waiter waiter;

	waiter.node = n;
	init_completion(&waiter.released);
	spin_lock(&klist_remove_lock);
	list_add(&waiter.list, &klist_remove_waiters);
	spin_unlock(&klist_remove_lock);

	klist_del(n);
	wait_for_completion(&waiter.released);
}

int klist_node_attached(klist_node *n) { return n->n_klist != nullptr; }

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n)
{
	i->i_klist = k;
	i->i_cur = n;
	if (n)
		atomic_inc(&n->n_ref);
}

void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}

klist_node *klist_next(klist_iter *i)
{
	void (*put)(klist_node *) = i->i_klist->put;
	klist_node *last = i->i_cur, *next;

	spin_lock(&i->i_klist->k_lock);
	if (last) {
		// A dead node stays linked while held: its successor is valid.
		next = to_klist_node(last->n_node.next);
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		next = to_klist_node(i->i_klist->k_list.next);
	}
	i->i_cur = nullptr;
	while (next != to_klist_node(&i->i_klist->k_list)) {
		if (likely(!knode_dead(next))) {
			atomic_inc(&next->n_ref);
			i->i_cur = next;
			break;
		}
		next = to_klist_node(next->n_node.next);
	}
	spin_unlock(&i->i_klist->k_lock);
	if (put && last)
		put(last);
	return i->i_cur;
}

__END_C
