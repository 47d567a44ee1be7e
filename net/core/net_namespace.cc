// Network namespaces: creation and destruction with the per-namespace
// hooks of the network subsystems, the generic per-namespace pointers,
// the VRF identifiers and the setns operations of the "net" type.
#include "vorix/rtnetlink.h"
#include "net/net_namespace.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/nsproxy.h"
#include "vorix/panic.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rtnetlink.h"
#include "vorix/proc_fs.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"

// Creates and destroys network namespaces by running a list of registered hook records over them.
// Creation walks the list forward and teardown walks it backward; a record added or removed later
// is applied to the namespaces that already exist. net_mutex serialises all of this, and where
// RTNL is also needed it is taken inside net_mutex. When the last reference goes, the namespace is
// queued and a worker tears it down, since that work sleeps. Boot sets up the initial namespace
// first and then the VRF ones.
#define CLONE_NEWNET_FLAG 0x40000000UL
// Identifiers 1 to 13 fit the first array; 14 makes net_assign_generic grow it.
#define INITIAL_NET_GEN_PTRS 13

extern "C" {
// Usable as an address before boot code runs, but its count is 0 and gen is null until net_ns_init
// fills them in.
net init_net = {
	.count = ATOMIC_INIT(0),
	.list = LIST_HEAD_INIT(init_net.list),
	.cleanup_list = LIST_HEAD_INIT(init_net.cleanup_list),
	.exit_list = LIST_HEAD_INIT(init_net.exit_list),
	.vrfid = 0,
	.proc_net = nullptr,
	.proc_net_stat = nullptr,
	.sysctls = {},
	.sysctl_somaxconn = 128,
	.core_ctl = nullptr,
	.unx = {.sysctl_max_dgram_qlen = 10, .ctl = nullptr},
	.gen = nullptr,
};
// Changed with both net_mutex and RTNL held, so holding either one is enough to walk it.
LIST_HEAD(net_namespace_list);
DEFINE_MUTEX(net_mutex);
}

namespace {

LIST_HEAD(pernet_list);
// Splits pernet_list in two: subsystem records come before it, device records from it on. It
// equals the list head while no device record exists. With S1, S2, D1 listed, a new subsystem S3
// goes in before D1. Reverse teardown therefore runs device hooks before those of the subsystems
// they rely on.
list_head *first_device = &pernet_list;
kmem_cache *net_cachep;
workqueue *netns_wq;
// Generic slot identifiers, from 1; a record gives its one back when it
// leaves, so a module loaded again takes the same slot.
DEFINE_IDA(net_generic_ids);

// Dead namespaces waiting for the worker, linked by their cleanup_list member. The lock is taken
// with interrupts off, so a last put may come from a context that cannot sleep.
LIST_HEAD(cleanup_list);
DEFINE_SPINLOCK(cleanup_list_lock);


net_generic *net_alloc_generic()
{
	size_t sz = sizeof(net_generic) + INITIAL_NET_GEN_PTRS * sizeof(void *);
	net_generic *ng = (net_generic *)kzalloc(sz, GFP_KERNEL);
	if (ng)
		ng->len = INITIAL_NET_GEN_PTRS;
	return ng;
}

int ops_init(const pernet_operations *ops, net *net)
{
	// A slot is allocated only if the record has both an identifier and a size. It is assigned
	// before init runs, so that init can already find its data.
	if (ops->id && ops->size) {
		void *data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		int err = net_assign_generic(net, *ops->id, data);
		if (err) {
			kfree(data);
			return err;
		}
	}
	if (ops->init)
		return ops->init(net);
	return 0;
}

// Each namespace gets its own exit call first; exit_batch then sees the whole list once, which
// lets a hook share one costly wait among many namespaces.
void ops_exit_list(const pernet_operations *ops, list_head *net_exit_list)
{
	net *net;
	if (ops->exit)
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->exit(net);
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
}

void ops_free_list(const pernet_operations *ops, list_head *net_exit_list)
{
	net *net;
	if (ops->size && ops->id) {
		list_for_each_entry(net, net_exit_list, exit_list) {
			// Identifiers start at 1, so id 1 lives in ptr[0], and an identifier equal to len is
			// still valid.
			BUG_ON((unsigned)*ops->id > net->gen->len);
			kfree(net->gen->ptr[*ops->id - 1]);
			net->gen->ptr[*ops->id - 1] = nullptr;
		}
	}
}

// Runs every registered hook for a new namespace; on a failure the hooks
// before the failing one are undone.
int setup_net(net *net)
{
	pernet_operations *ops;
	int error = 0;
	LIST_HEAD(net_exit_list);

	// The one reference belongs to whoever asked for the namespace.
	atomic_set(&net->count, 1);
	net->vrfid = VRFID_NONE;
	INIT_LIST_HEAD(&net->exit_list);
	list_for_each_entry(ops, &pernet_list, list) {
		error = ops_init(ops, net);
		if (error < 0)
			goto out_undo;
	}
	return 0;

out_undo:
	// The exit helpers work on lists, so the single namespace is put on a list of its own.
	list_add(&net->exit_list, &net_exit_list);
	{
		// The records before the failing one, newest first.
		for (list_head *l = ops->list.prev; l != &pernet_list; l = l->prev)
			ops_exit_list(list_entry(l, pernet_operations, list), &net_exit_list);
		// Freeing waits until all exit hooks have run, because one hook may still use another
		// record's data.
		for (list_head *l = ops->list.prev; l != &pernet_list; l = l->prev)
			ops_free_list(list_entry(l, pernet_operations, list), &net_exit_list);
	}
	// Lets RCU callbacks queued by the exit hooks finish before the caller frees the namespace.
	rcu_barrier();
	return error;
}

void net_free(net *net)
{
	kfree(net->gen);
	kmem_cache_free(net_cachep, net);
}

void cleanup_net(work_item *)
{
	pernet_operations *ops;
	net *net, *tmp;
	LIST_HEAD(net_kill_list);
	LIST_HEAD(net_exit_list);
	unsigned long flags;

	spin_lock_irqsave(&cleanup_list_lock, flags);
	// Takes all waiting namespaces in one batch, so the slow waits below are paid once for all of
	// them. Later arrivals queue the work again.
	list_splice_init(&cleanup_list, &net_kill_list);
	spin_unlock_irqrestore(&cleanup_list_lock, flags);

	mutex_lock(&net_mutex);
	rtnl_lock();
	list_for_each_entry(net, &net_kill_list, cleanup_list) {
		list_del_rcu(&net->list);
		list_add_tail(&net->exit_list, &net_exit_list);
	}
	rtnl_unlock();
	// Walkers that found a namespace on the list before its removal get to finish before its exit
	// hooks run.
	synchronize_sched();
	list_for_each_entry_reverse(ops, &pernet_list, list)
		ops_exit_list(ops, &net_exit_list);
	list_for_each_entry_reverse(ops, &pernet_list, list)
		ops_free_list(ops, &net_exit_list);
	mutex_unlock(&net_mutex);
	rcu_barrier();
	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
		list_del_init(&net->exit_list);
		net_free(net);
	}
}

// One work item serves all namespaces: queueing it while it is pending adds nothing, and the list
// carries what is to be done.
DECLARE_WORK(net_cleanup_work, cleanup_net);

int register_pernet_operations(list_head *list, pernet_operations *ops)
{
	net *net;
	int error;
	LIST_HEAD(net_exit_list);

	if (ops->id) {
		for (;;) {
			// -EAGAIN asks for memory to be preallocated, after which the request is repeated;
			// only a failed preallocation gives up.
			error = ida_get_new_above(&net_generic_ids, 1, ops->id);
			if (error != -EAGAIN)
				break;
			if (!ida_pre_get(&net_generic_ids, GFP_KERNEL))
				return -ENOMEM;
		}
		if (error)
			return error;
	}
	list_add_tail(&ops->list, list);
	if (ops->init || (ops->id && ops->size)) {
		list_for_each_entry(net, &net_namespace_list, list) {
			error = ops_init(ops, net);
			if (error)
				goto out_undo;
			// A namespace joins the undo list only after its setup succeeded, so exit is not
			// called where init failed.
			list_add_tail(&net->exit_list, &net_exit_list);
		}
	}
	return 0;

out_undo:
	list_del(&ops->list);
	ops_exit_list(ops, &net_exit_list);
	ops_free_list(ops, &net_exit_list);
	rcu_barrier();
	if (ops->id)
		ida_remove(&net_generic_ids, *ops->id);
	return error;
}

void unregister_pernet_operations(pernet_operations *ops)
{
	net *net;
	LIST_HEAD(net_exit_list);
	// The walk below also covers a namespace whose count is 0 but which the worker hasn't reached.
	// Its later cleanup no longer finds this record, so the exit hook runs once.
	list_del(&ops->list);
	list_for_each_entry(net, &net_namespace_list, list)
		list_add_tail(&net->exit_list, &net_exit_list);
	ops_exit_list(ops, &net_exit_list);
	ops_free_list(ops, &net_exit_list);
	rcu_barrier();
	// The identifier is given back last, when its slots are cleared and no callback can still use
	// them.
	if (ops->id)
		ida_remove(&net_generic_ids, *ops->id);
}

// Printed in hexadecimal without a prefix: VRF 16 reads 10.
int vrfid_show(seq_file *m, void *) { return seq_printf(m, "%x\n", ((net *)m->private_)->vrfid); }
int vrfid_open(inode *inode, file *file) { return single_open_net(inode, file, vrfid_show); }

constexpr file_operations vrfid_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vrfid_open,
	.release = single_release_net,
};

int netns_net_init(net *net) { return proc_net_fops_create(net, "vrfid", 0444, &vrfid_fops) ? 0 : -ENOMEM; }
void netns_net_exit(net *net) { proc_net_remove(net, "vrfid"); }

pernet_operations netns_proc_ops = {
	.list = LIST_HEAD_INIT(netns_proc_ops.list),
	.init = netns_net_init,
	.exit = netns_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

void *netns_get(task_struct *task)
{
	net *n = nullptr;
	rcu_read_lock();
	// An exiting task has already lost its nsproxy, and null is returned. The reference is taken
	// inside the read section, while the nsproxy cannot vanish.
	nsproxy *nsproxy = task->nsproxy;
	if (nsproxy)
		n = get_net(nsproxy->net_ns);
	rcu_read_unlock();
	return n;
}

void netns_put(void *ns) { put_net((net *)ns); }

int netns_install(nsproxy *nsproxy, void *ns)
{
	put_net(nsproxy->net_ns);
	nsproxy->net_ns = get_net((net *)ns);
	return 0;
}

} // namespace

extern "C" {

const ns_operations netns_operations = {
	.word_0 = 3,
	.name = "net",
	.word_2 = 0,
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
};

int net_assign_generic(net *net, int id, void *data)
{
	BUG_ON(!mutex_is_locked(&net_mutex));
	BUG_ON(id == 0);
	net_generic *ng = net->gen;
	// With 13 slots and id 16, a zeroed array of 16 is made, the 13 old pointers are copied and
	// slots 14 and 15 stay null. If the allocation fails, the old array remains in place.
	if ((unsigned)id > ng->len) {
		net_generic *old_ng = ng;
		ng = (net_generic *)kzalloc(sizeof(net_generic) + (size_t)id * sizeof(void *), GFP_KERNEL);
		if (!ng)
			return -ENOMEM;
		ng->len = (unsigned)id;
		memcpy(&ng->ptr, &old_ng->ptr, old_ng->len * sizeof(void *));
		// Published only after the copy, so a reader sees either the old array or a complete new
		// one.
		rcu_assign_pointer(net->gen, ng);
		// Readers walk the array under RCU; the old one goes after them.
		synchronize_rcu();
		kfree(old_ng);
	}
	ng->ptr[id - 1] = data;
	return 0;
}

net *copy_net_ns(unsigned long flags, net *old_net)
{
	if (!(flags & CLONE_NEWNET_FLAG))
		return get_net(old_net);
	net_generic *ng = net_alloc_generic();
	if (!ng)
		return ERR_PTR(-ENOMEM);
	net *n = (net *)kmem_cache_alloc(net_cachep, GFP_KERNEL);
	if (!n) {
		kfree(ng);
		return ERR_PTR(-ENOMEM);
	}
	// The cache returns memory with old contents, and the hooks expect unset fields to be zero.
	memset(n, 0, sizeof(*n));
	n->gen = ng;
	INIT_LIST_HEAD(&n->list);
	INIT_LIST_HEAD(&n->cleanup_list);
	n->sysctl_somaxconn = 128;
	// Held across both setup and listing: a record registered at the same moment is either on
	// pernet_list in time for setup_net or finds the new namespace on the list. Releasing it in
	// between would let one miss the other.
	mutex_lock(&net_mutex);
	int rv = setup_net(n);
	if (rv == 0) {
		rtnl_lock();
		list_add_tail_rcu(&n->list, &net_namespace_list);
		rtnl_unlock();
	}
	mutex_unlock(&net_mutex);
	if (rv < 0) {
		// setup_net has already undone its hooks. The array is freed through n->gen, as it may
		// have been replaced by a larger one than ng.
		net_free(n);
		return ERR_PTR(rv);
	}
	return n;
}

void __put_net(net *net)
{
	unsigned long flags;
	spin_lock_irqsave(&cleanup_list_lock, flags);
	list_add(&net->cleanup_list, &cleanup_list);
	spin_unlock_irqrestore(&cleanup_list_lock, flags);
	queue_work(netns_wq, &net_cleanup_work);
}

net *get_net_ns_by_pid(int pid)
{
	// A missing task and one without an nsproxy both give this error pointer, whereas
	// get_net_ns_by_vrfid returns null when it finds nothing.
	net *n = ERR_PTR(-ESRCH);
	rcu_read_lock();
	task_struct *tsk = find_task_by_vpid(pid);
	if (tsk && tsk->nsproxy)
		n = get_net(tsk->nsproxy->net_ns);
	rcu_read_unlock();
	return n;
}

net *get_net_ns_by_vrfid(int vrfid)
{
	net *found = nullptr;
	rtnl_lock();
	net *n;
	list_for_each_entry(n, &net_namespace_list, list) {
		if (n->vrfid != vrfid)
			continue;
		// A dying namespace is not handed out; the walk stops there.
		for (;;) {
			int c = atomic_read(&n->count);
			if (c == 0)
				break;
			// Raises the count only if it is still the value read, so a count that has reached 0
			// is not revived. If 3 became 2 in between, the exchange fails and the loop reads
			// again.
			if (atomic_cmpxchg(&n->count, c, c + 1) == c) {
				found = n;
				break;
			}
		}
		break;
	}
	rtnl_unlock();
	return found;
}

int register_pernet_subsys(pernet_operations *ops)
{
	mutex_lock(&net_mutex);
	int error = register_pernet_operations(first_device, ops);
	mutex_unlock(&net_mutex);
	return error;
}

void unregister_pernet_subsys(pernet_operations *ops)
{
	mutex_lock(&net_mutex);
	unregister_pernet_operations(ops);
	mutex_unlock(&net_mutex);
}

int register_pernet_device(pernet_operations *ops)
{
	mutex_lock(&net_mutex);
	int error = register_pernet_operations(&pernet_list, ops);
	if (!error && first_device == &pernet_list)
		first_device = &ops->list;
	mutex_unlock(&net_mutex);
	return error;
}

void unregister_pernet_device(pernet_operations *ops)
{
	mutex_lock(&net_mutex);
	// Must come before the record is unlinked, while its next pointer still leads on. If it was
	// the only device record, next is the list head, which again means "none".
	if (&ops->list == first_device)
		first_device = first_device->next;
	unregister_pernet_operations(ops);
	mutex_unlock(&net_mutex);
}

static int __init net_ns_init(void)
{
	net_cachep = kmem_cache_create("net_namespace", sizeof(net), 64, SLAB_PANIC, nullptr);
	netns_wq = create_singlethread_workqueue("netns");
	if (!netns_wq)
		panic("Could not create netns workq");
	// No namespace is listed yet, so this only records the hooks; setup_net runs them for init_net
	// below.
	if (register_pernet_subsys(&netns_proc_ops))
		panic("Could not register netns subsys");
	net_generic *ng = net_alloc_generic();
	if (!ng)
		panic("Could not allocate generic netns");
	// Needed before setup_net, as assigning a slot reads the array's length.
	init_net.gen = ng;
	mutex_lock(&net_mutex);
	if (setup_net(&init_net))
		panic("Could not setup the initial network namespace");
	rtnl_lock();
	list_add_tail_rcu(&init_net.list, &net_namespace_list);
	rtnl_unlock();
	// Released before the loop, because copy_net_ns takes the mutex itself.
	mutex_unlock(&net_mutex);
	// The platform's VRFs: five namespaces beside the initial one.
	for (int vrf = 1; vrf <= 16; vrf <<= 1) {
		net *n = copy_net_ns(CLONE_NEWNET_FLAG, &init_net);
		if (IS_ERR(n))
			panic("Could not setup the initial network namespace");
		// Values 1, 2, 4, 8 and 16 replace the VRFID_NONE that setup_net stored. The creator's
		// reference is not dropped, so these namespaces stay.
		n->vrfid = vrf;
	}
	// setup_net overwrote the static 0 with VRFID_NONE, so it is set again.
	init_net.vrfid = 0;
	return 0;
}
// Runs at an early initcall level, ahead of the later ones in which network code registers its
// hooks.
core_initcall(net_ns_init);

EXPORT_SYMBOL(register_pernet_subsys);
EXPORT_SYMBOL(unregister_pernet_subsys);
EXPORT_SYMBOL(register_pernet_device);
EXPORT_SYMBOL(unregister_pernet_device);
EXPORT_SYMBOL(net_assign_generic);
EXPORT_SYMBOL(__put_net);
EXPORT_SYMBOL(get_net_ns_by_pid);
EXPORT_SYMBOL(get_net_ns_by_vrfid);

} // extern "C"
