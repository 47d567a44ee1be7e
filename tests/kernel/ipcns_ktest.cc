// IPC namespaces on the shared tuning chain: turning automatic tuning on
// again for a namespace whose block is still on the chain leaves the
// namespaces after it on the chain.
#include "vorix/err.h"
#include "vorix/ipc_namespace.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"

KTEST(ipcns_cond_register_keeps_later_namespaces_tuned)
{
	ipc_namespace *n = copy_ipcs(CLONE_NEWIPC, &init_ipc_ns);
	KEXPECT(!IS_ERR(n));
	if (IS_ERR(n))
		return;
	// The new block sits after the initial one on the chain.
	KEXPECT(init_ipc_ns.auto_msgmni == 1 && n->auto_msgmni == 1);
	KEXPECT(cond_register_ipcns_notifier(&init_ipc_ns) == 0);
	KEXPECT(init_ipc_ns.auto_msgmni == 1);

	n->msg_ctlmni = 1;
	init_ipc_ns.msg_ctlmni = 1;
	(void)ipcns_notify(IPCNS_CREATED);
	KEXPECT(init_ipc_ns.msg_ctlmni >= 16);
	KEXPECT(n->msg_ctlmni >= 16);

	// Dropping the namespace leaves the initial one tuned for itself alone.
	int alone = n->msg_ctlmni;
	put_ipc_ns(n);
	KEXPECT(init_ipc_ns.msg_ctlmni >= alone);
	KEXPECT(init_ipc_ns.auto_msgmni == 1);
}
