// The "core" directory of the network sysctls: global buffer limits and
// budgets, and the per-namespace listen-queue limit.
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ratelimit.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
extern u32 sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default;
extern int sysctl_optmem_max;
extern ratelimit_state net_ratelimit_state;
int weight_p = 64;
int netdev_max_backlog = 1000;
int netdev_budget = 300;
int net_msg_warn = 1;
}

namespace {

#define INT_ENTRY(num, nm, var) \
	{num, nm, &(var), sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr}

sysctl_table net_core_table[] = {
	INT_ENTRY(1, "wmem_max", sysctl_wmem_max),
	INT_ENTRY(2, "rmem_max", sysctl_rmem_max),
	INT_ENTRY(3, "wmem_default", sysctl_wmem_default),
	INT_ENTRY(4, "rmem_default", sysctl_rmem_default),
	INT_ENTRY(17, "dev_weight", weight_p),
	INT_ENTRY(6, "netdev_max_backlog", netdev_max_backlog),
	{8, "message_cost", &net_ratelimit_state.interval, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_jiffies, sysctl_jiffies, nullptr, nullptr},
	INT_ENTRY(9, "message_burst", net_ratelimit_state.burst),
	INT_ENTRY(10, "optmem_max", sysctl_optmem_max),
	INT_ENTRY(19, "netdev_budget", netdev_budget),
	INT_ENTRY(22, "warnings", net_msg_warn),
	{},
};

sysctl_table netns_core_table[] = {
	INT_ENTRY(18, "somaxconn", init_net.sysctl_somaxconn),
	{},
};

sysctl_table empty[1] = {};

const sysctl_path net_core_path[] = {{"net", 3}, {"core", 1}, {}};

int sysctl_core_net_init(net *net)
{
	net->sysctl_somaxconn = 128;
	sysctl_table *tbl = netns_core_table;
	if (net != &init_net) {
		tbl = (sysctl_table *)kmalloc(sizeof(netns_core_table), GFP_KERNEL);
		if (!tbl)
			return -ENOMEM;
		memcpy(tbl, netns_core_table, sizeof(netns_core_table));
		tbl[0].data = &net->sysctl_somaxconn;
	}
	net->core_ctl = register_net_sysctl_table(net, net_core_path, tbl);
	if (!net->core_ctl) {
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_core_net_exit(net *net)
{
	sysctl_table *tbl = net->core_ctl->registered_table;
	unregister_net_sysctl_table(net->core_ctl);
	if (tbl && tbl != netns_core_table)
		kfree(tbl);
}

pernet_operations sysctl_core_ops = {
	.list = LIST_HEAD_INIT(sysctl_core_ops.list),
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {
static int __init sysctl_core_init(void)
{
	(void)register_sysctl_paths(net_core_path, empty);
	(void)register_net_sysctl_rotable(net_core_path, net_core_table);
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
}
