// kernel.shm*, msg*, sem and auto_msgmni: each entry names a field of the
// initial namespace; every handler works on the same field of the caller's.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ipc_namespace.h"
#include "vorix/sysctl.h"

namespace {

// The table entry retargeted at the caller's namespace.
sysctl_table ipc_retarget(sysctl_table *table)
{
	// The handlers work on a copy, since the table entry is shared by callers from every namespace
	// and must keep pointing at init_ipc_ns.
	sysctl_table t = *table;
	char *which = (char *)table->data;
	// The field's offset within init_ipc_ns is applied to the caller's namespace: a field 16 bytes
	// into the one is found 16 bytes into the other. A null pointer stays null.
	if (which)
		t.data = (char *)current_ipc_ns() + (which - (char *)&init_ipc_ns);
	return t;
}

int proc_ipc_dointvec(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table t = ipc_retarget(table);
	return proc_dointvec(&t, write, buffer, lenp, ppos);
}

int proc_ipc_doulongvec_minmax(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table t = ipc_retarget(table);
	return proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
}

// A complete manual write of msgmni ends its automatic tuning.
int proc_ipc_callback_dointvec(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table t = ipc_retarget(table);
	// proc_dointvec changes *lenp to the bytes it handled, so the requested length is saved to
	// tell a complete write from a partial one.
	size_t lenp_bef = *lenp;
	int rc = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (write && !rc && lenp_bef == *lenp)
		unregister_ipcns_notifier(current_ipc_ns());
	return rc;
}

int proc_ipcauto_dointvec_minmax(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table t = ipc_retarget(table);
	int *data = (int *)t.data;
	// Read before the handler overwrites the field: writing the value already there must not
	// register or unregister the notifier a second time.
	int oldval = *data;
	size_t lenp_bef = *lenp;
	int rc = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (!write || rc || lenp_bef != *lenp || oldval == *data)
		return rc;
	ipc_namespace *ns = current_ipc_ns();
	// 0 stops the automatic tuning and leaves msgmni as it is. 1 recomputes it at once, replacing
	// a value set by hand, and then registers for later changes.
	if (*data == 0) {
		unregister_ipcns_notifier(ns);
	} else {
		recompute_msgmni(ns);
		(void)cond_register_ipcns_notifier(ns);
	}
	return rc;
}

int sysctl_ipc_data(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	sysctl_table t = ipc_retarget(table);
	if (!t.data)
		return -ENOTDIR;
	return sysctl_data(&t, oldval, oldlenp, newval, newlen);
}

int sysctl_ipc_registered_data(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	int rc = sysctl_ipc_data(table, oldval, oldlenp, newval, newlen);
	// The counterpart of proc_ipc_callback_dointvec for the binary interface: a new value that was
	// accepted ends the automatic tuning.
	if (newval && newlen && rc > 0)
		unregister_ipcns_notifier(current_ipc_ns());
	return rc;
}

// The bounds of auto_msgmni. The table holds their addresses, so they must live as long as it
// does.
int zero = 0;
int one = 1;

// Each data pointer must lie inside init_ipc_ns, or ipc_retarget computes a meaningless address
// for other namespaces. maxlen has to match the field's size, and the empty entry ends the table.
sysctl_table ipc_kern_table[] = {
	{.number = 34, .name = "shmmax", .data = &init_ipc_ns.shm_ctlmax, .maxlen = 8, .mode = 0644, .handler = proc_ipc_doulongvec_minmax, .strategy = sysctl_ipc_data},
	{.number = 41, .name = "shmall", .data = &init_ipc_ns.shm_ctlall, .maxlen = 8, .mode = 0644, .handler = proc_ipc_doulongvec_minmax, .strategy = sysctl_ipc_data},
	{.number = 45, .name = "shmmni", .data = &init_ipc_ns.shm_ctlmni, .maxlen = 4, .mode = 0644, .handler = proc_ipc_dointvec, .strategy = sysctl_ipc_data},
	{.number = 35, .name = "msgmax", .data = &init_ipc_ns.msg_ctlmax, .maxlen = 4, .mode = 0644, .handler = proc_ipc_dointvec, .strategy = sysctl_ipc_data},
	{.number = 42, .name = "msgmni", .data = &init_ipc_ns.msg_ctlmni, .maxlen = 4, .mode = 0644, .handler = proc_ipc_callback_dointvec, .strategy = sysctl_ipc_registered_data},
	{.number = 36, .name = "msgmnb", .data = &init_ipc_ns.msg_ctlmnb, .maxlen = 4, .mode = 0644, .handler = proc_ipc_dointvec, .strategy = sysctl_ipc_data},
	{.number = 43, .name = "sem", .data = &init_ipc_ns.sem_ctls, .maxlen = 16, .mode = 0644, .handler = proc_ipc_dointvec, .strategy = sysctl_ipc_data},
	{.name = "auto_msgmni", .data = &init_ipc_ns.auto_msgmni, .maxlen = 4, .mode = 0644, .handler = proc_ipcauto_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
	{},
};

sysctl_table ipc_root_table[] = {
	{.number = 1, .name = "kernel", .mode = 0555, .child = ipc_kern_table},
	{},
};

}  // namespace

static int __init ipc_sysctl_init(void)
{
	(void)register_sysctl_table(ipc_root_table);
	return 0;
}
__initcall(ipc_sysctl_init);
