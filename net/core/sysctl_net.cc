// The network sysctl tree: tables registered for one namespace are seen
// only from inside it; read-only-elsewhere tables are seen everywhere and
// writable only from the initial namespace.
#include "net/net_namespace.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/init.h"
#include "vorix/nsproxy.h"
#include "vorix/sched.h"

namespace {

sysctl_table_set *net_ctl_header_lookup(sysctl_table_root *, nsproxy *namespaces)
{
	return &namespaces->net_ns->sysctls;
}

int is_seen(sysctl_table_set *set) { return &current->nsproxy->net_ns->sysctls == set; }

// An administrator of the network gets the owner's rights in every class.
int net_ctl_permissions(sysctl_table_root *, nsproxy *, sysctl_table *table)
{
	if (capable(CAP_NET_ADMIN)) {
		int mode = (table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	return table->mode;
}

int net_ctl_ro_header_perms(sysctl_table_root *, nsproxy *namespaces, sysctl_table *table)
{
	if (net_eq(namespaces->net_ns, &init_net))
		return table->mode;
	return table->mode & ~0222;
}

sysctl_table_root net_sysctl_root = {
	.root_list = LIST_HEAD_INIT(net_sysctl_root.root_list),
	.default_set = {},
	.lookup = net_ctl_header_lookup,
	.permissions = net_ctl_permissions,
};

sysctl_table_root net_sysctl_ro_root = {
	.root_list = LIST_HEAD_INIT(net_sysctl_ro_root.root_list),
	.default_set = {},
	.lookup = nullptr,
	.permissions = net_ctl_ro_header_perms,
};

int sysctl_net_init(net *net)
{
	setup_sysctl_set(&net->sysctls, &net_sysctl_ro_root.default_set, is_seen);
	return 0;
}

// Every per-namespace table is gone by now: its owner's exit ran first.
void sysctl_net_exit(net *net) { (void)WARN_ON_AT(!list_empty(&net->sysctls.list), "net/core/sysctl_net", __LINE__); }

pernet_operations sysctl_pernet_ops = {
	.list = LIST_HEAD_INIT(sysctl_pernet_ops.list),
	.init = sysctl_net_init,
	.exit = sysctl_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

sysctl_table_header *register_net_sysctl_table(net *net, const sysctl_path *path, sysctl_table *table)
{
	nsproxy namespaces = *current->nsproxy;
	namespaces.net_ns = net;
	return __register_sysctl_paths(&net_sysctl_root, &namespaces, path, table);
}

sysctl_table_header *register_net_sysctl_rotable(const sysctl_path *path, sysctl_table *table)
{
	return __register_sysctl_paths(&net_sysctl_ro_root, &init_nsproxy, path, table);
}

void unregister_net_sysctl_table(sysctl_table_header *header) { unregister_sysctl_table(header); }

// Before the namespaces exist, so that every namespace gets its set.
static int __init net_sysctl_init(void)
{
	setup_sysctl_set(&net_sysctl_ro_root.default_set, nullptr, nullptr);
	register_sysctl_root(&net_sysctl_ro_root);
	setup_sysctl_set(&net_sysctl_root.default_set, nullptr, nullptr);
	register_sysctl_root(&net_sysctl_root);
	return register_pernet_subsys(&sysctl_pernet_ops);
}
pure_initcall(net_sysctl_init);

} // extern "C"
