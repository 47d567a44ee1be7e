// Credentials and namespace sets from kernel code: what a failed new set
// gives back.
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
