// Credentials, user namespaces and namespace sets from kernel code: what a
// failed new set gives back and how a deep nesting of user namespaces is
// released.
#include "net/net_namespace.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ipc_namespace.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/nsproxy.h"
#include "vorix/preempt.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/utsname.h"
#include "vorix/workqueue.h"

namespace {

bool refuse_new_nets;
int refusing_init(net *) { return refuse_new_nets ? -ENOSPC : 0; }

} // namespace

// A set whose network namespace cannot be made keeps none of the other
// namespaces it had taken, shared or new.
KTEST_THREADED(nsproxy_failed_set_gives_back_its_namespaces)
{
	nsproxy *mine = current->nsproxy;
	if (!mine || !mine->ipc_ns || !mine->uts_ns)
		KTEST_SKIP("the test thread has no namespace set");
	pernet_operations ops = {};
	INIT_LIST_HEAD(&ops.list);
	ops.init = refusing_init;
	refuse_new_nets = false;
	KEXPECT(register_pernet_subsys(&ops) == 0);
	refuse_new_nets = true;

	static const unsigned long rows[] = {
		CLONE_NEWNET,
		CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS,
	};
	for (unsigned long flags : rows) {
		int ipc = atomic_read(&mine->ipc_ns->count);
		int uts = atomic_read(&mine->uts_ns->kref.refcount);
		int ipc_namespaces = atomic_read(&nr_ipc_ns);

		nsproxy *n = create_new_namespaces(flags, current, nullptr);
		KEXPECT(IS_ERR(n) && PTR_ERR(n) == -ENOSPC);
		if (!IS_ERR(n))
			switch_task_namespaces(current, n);

		KEXPECT(atomic_read(&mine->ipc_ns->count) == ipc);
		KEXPECT(atomic_read(&mine->uts_ns->kref.refcount) == uts);
		KEXPECT(atomic_read(&nr_ipc_ns) == ipc_namespaces);
	}
	refuse_new_nets = false;
	unregister_pernet_subsys(&ops);
}

// Each namespace holds its creator's user record, which holds the
// namespace above: the release walks the whole nesting and must not
// recurse once per level. It starts on this thread, whose stack's end
// shows an overrun.
KTEST_THREADED(user_ns_deep_nesting_is_released)
{
	const int depth = 1000;
	cred *c = prepare_creds();
	KEXPECT(c != nullptr);
	if (!c)
		return;
	// A record of its own at the bottom, so that its count is the test's.
	user_struct *bottom = alloc_uid(&init_user_ns, 0x7ffff123);
	KEXPECT(bottom != nullptr && atomic_read(&bottom->__count) == 1);
	if (!bottom) {
		abort_creds(c);
		return;
	}
	free_uid(c->user);
	c->user = get_uid(bottom);
	int made = 0;
	while (made < depth && create_user_ns(c) == 0)
		made++;
	KEXPECT(made == depth);
	KEXPECT(c->user->user_ns != bottom->user_ns && c->uid == 0 && c->group_info == &init_groups);
	user_struct *top = get_uid(c->user);
	abort_creds(c);
	rcu_barrier();
	free_uid(top);
	KEXPECT(*end_of_stack(current) == STACK_END_MAGIC);

	// The last level lets go of the bottom record once the chain is gone.
	unsigned long until = jiffies + 20 * HZ;
	while (atomic_read(&bottom->__count) != 1 && time_before(jiffies, until)) {
		rcu_barrier();
		flush_scheduled_work();
	}
	KEXPECT(atomic_read(&bottom->__count) == 1);
	free_uid(bottom);
}
