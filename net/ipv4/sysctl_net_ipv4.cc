// The "ipv4" sysctl directory: the IP layer's global settings, and the
// per-namespace ICMP, reassembly and port-range settings.
#include "net/icmp.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/request_sock.h"
#include "net/route.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"


// Publishes IPv4 settings as sysctl entries in two groups. The global group is one static table
// over plain variables. The other is a template that is copied for each network namespace, pointed
// at that namespace's fields and freed when it goes. The port range has its own handlers, which
// work on a stack copy and store it only after checking. The directories are to be set up before
// any table is put under them, and the initcall at the end registers both groups.
static int ip_local_port_range_min[] = {1, 1};
static int ip_local_port_range_max[] = {65535, 65535};
// Lower bound of ipfrag_max_dist, which has no upper one.
static int zero;

// Only a write that parsed flushes the routing cache; a read or a rejected value leaves it alone.
static int ipv4_doint_and_flush_ttl(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (write && ret == 0)
		rt_cache_flush(&init_net, 0);
	return ret;
}

// The entry's data is its namespace: the generic handlers work on a copy
// of the namespace's pair, with the pair's bounds, in tmp.
static struct net *local_port_range_copy(const sysctl_table *table, sysctl_table *tmp, int range[2])
{
	// extra1 serves here as a mark that data holds a namespace. Without it the initial namespace
	// is used.
	auto *net = (struct net *)table->extra1 ? (struct net *)table->data : &init_net;
	local_ports_read(ipv4_core(net), range);
	*tmp = *table;
	tmp->data = range;
	tmp->maxlen = 2 * sizeof(int);
	// The bounds replace the mark, which is why net is worked out first. There is one bound per
	// element, so each end is held to 1 to 65535.
	tmp->extra1 = ip_local_port_range_min;
	tmp->extra2 = ip_local_port_range_max;
	return net;
}

// A pair that passed its bounds is stored only in order.
static int local_port_range_store(struct net *net, int range[2])
{
	// Bounds cannot catch a reversed pair: 40000 and 30000 both pass them but give -EINVAL here,
	// and the live range stays as it was.
	if (range[1] < range[0])
		return -EINVAL;
	set_local_port_range(net, range);
	return 0;
}

static int ipv4_local_port_range(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int range[2];
	sysctl_table tmp;
	struct net *net = local_port_range_copy(table, &tmp, range);
	// The handler parses into range, not into the namespace, so a failed write changes nothing
	// that others can see.
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = local_port_range_store(net, range);
	return ret;
}

// The binary call stores the pair only when both ends pass.
static int ipv4_sysctl_local_port_range(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
					size_t newlen)
{
	int range[2];
	sysctl_table tmp;
	struct net *net = local_port_range_copy(table, &tmp, range);
	// The first helper checks the new values against the bounds, the second moves data between the
	// caller and range.
	int ret = sysctl_intvec(&tmp, oldval, oldlenp, newval, newlen);
	if (!ret)
		ret = sysctl_data(&tmp, oldval, oldlenp, newval, newlen);
	if (ret < 0)
		return ret;
	// A pure read has no new value and skips the store.
	if (newval && newlen && (ret = local_port_range_store(net, range)) < 0)
		return ret;
	return 1;
}

#define INT_ENTRY(num, nm, var) \
	{num, nm, &(var), sizeof(int), 0644, nullptr, nullptr, proc_dointvec, sysctl_intvec, nullptr, nullptr}
// Users read and write seconds, while the variable holds jiffies.
#define JIFFIES_ENTRY(num, nm, var) \
	{num, nm, &(var), sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies, sysctl_jiffies, nullptr, nullptr}

static sysctl_table ipv4_table[] = {
	{37, "ip_default_ttl", &sysctl_ip_default_ttl, sizeof(int), 0644, nullptr, nullptr, ipv4_doint_and_flush_ttl,
	 nullptr, nullptr, nullptr},
	INT_ENTRY(39, "ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc),
	INT_ENTRY(88, "ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
	INT_ENTRY(9, "ip_dynaddr", sysctl_ip_dynaddr),
	INT_ENTRY(55, "tcp_max_syn_backlog", sysctl_max_syn_backlog),
	INT_ENTRY(69, "inet_peer_threshold", inet_peer_threshold),
	JIFFIES_ENTRY(70, "inet_peer_minttl", inet_peer_minttl),
	JIFFIES_ENTRY(71, "inet_peer_maxttl", inet_peer_maxttl),
	JIFFIES_ENTRY(72, "inet_peer_gc_mintime", inet_peer_gc_mintime),
	JIFFIES_ENTRY(73, "inet_peer_gc_maxtime", inet_peer_gc_maxtime),
	JIFFIES_ENTRY(0, "ipfrag_secret_interval", sysctl_ipfrag_secret_interval),
	{0, "ipfrag_max_dist", &sysctl_ipfrag_max_dist, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax,
	 nullptr, &zero, nullptr},
	{},
};

// Entries bound to one namespace's fields; the template binds the
// initial one.
enum { NS_ECHO_ALL, NS_ECHO_BCAST, NS_BOGUS, NS_INBOUND, NS_RATELIMIT, NS_RATEMASK, NS_REBUILD, NS_PORTS, NS_FRAG_HIGH,
       NS_FRAG_LOW, NS_FRAG_TIME, NS_COUNT };

// The order must follow the NS_ enumerators, since ipv4_sysctl_init_net fills the entries by
// index. The data pointers are null until then, and the extra element is the terminator.
static const sysctl_table ipv4_net_table_template[NS_COUNT + 1] = {
	{57, "icmp_echo_ignore_all", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{58, "icmp_echo_ignore_broadcasts", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{64, "icmp_ignore_bogus_error_responses", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec,
	 nullptr, nullptr, nullptr},
	{109, "icmp_errors_use_inbound_ifaddr", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{89, "icmp_ratelimit", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_ms_jiffies,
	 sysctl_ms_jiffies, nullptr, nullptr},
	{90, "icmp_ratemask", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{0, "rt_cache_rebuild_count", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{56, "ip_local_port_range", nullptr, 2 * sizeof(int), 0644, nullptr, nullptr, ipv4_local_port_range,
	 ipv4_sysctl_local_port_range, nullptr, nullptr},
	{18, "ipfrag_high_thresh", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{19, "ipfrag_low_thresh", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{21, "ipfrag_time", nullptr, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies, sysctl_jiffies,
	 nullptr, nullptr},
	{},
};

static const sysctl_path net_ipv4_ctl_path[] = {{"net", 3}, {"ipv4", 5}, {}};

// Each namespace needs its own copy because an entry holds a single data pointer.
static int ipv4_sysctl_init_net(struct net *net)
{
	netns_ipv4_core *core = ipv4_core(net);
	auto *table = (sysctl_table *)kmalloc(sizeof(ipv4_net_table_template), GFP_KERNEL);
	if (!table)
		return -ENOMEM;
	memcpy(table, ipv4_net_table_template, sizeof(ipv4_net_table_template));
	table[NS_ECHO_ALL].data = &core->sysctl_icmp_echo_ignore_all;
	table[NS_ECHO_BCAST].data = &core->sysctl_icmp_echo_ignore_broadcasts;
	table[NS_BOGUS].data = &core->sysctl_icmp_ignore_bogus_error_responses;
	table[NS_INBOUND].data = &core->sysctl_icmp_errors_use_inbound_ifaddr;
	table[NS_RATELIMIT].data = &core->sysctl_icmp_ratelimit;
	table[NS_RATEMASK].data = &core->sysctl_icmp_ratemask;
	table[NS_REBUILD].data = &core->sysctl_rt_cache_rebuild_count;
	table[NS_PORTS].data = net;
	// Any non-null value would do as the mark that local_port_range_copy tests.
	table[NS_PORTS].extra1 = net;
	table[NS_FRAG_HIGH].data = &core->frags.high_thresh;
	table[NS_FRAG_LOW].data = &core->frags.low_thresh;
	table[NS_FRAG_TIME].data = &core->frags.timeout;
	core->ipv4_hdr = register_net_sysctl_table(net, net_ipv4_ctl_path, table);
	if (!core->ipv4_hdr) {
		kfree(table);
		return -ENOMEM;
	}
	// Kept so that the exit handler can free the copy.
	core->ipv4_table = table;
	return 0;
}

static void ipv4_sysctl_exit_net(struct net *net)
{
	netns_ipv4_core *core = ipv4_core(net);
	// The table has to be unregistered before it is freed, as the sysctl tree refers to it until
	// then.
	unregister_net_sysctl_table(core->ipv4_hdr);
	kfree(core->ipv4_table);
}

static pernet_operations ipv4_sysctl_ops = {
	.init = ipv4_sysctl_init_net,
	.exit = ipv4_sysctl_exit_net,
};

static sysctl_table_header *ipv4_global_hdr;
// A lone zeroed entry is just the terminator, so registering it creates the path and no files.
static sysctl_table empty[1];

// The directory itself and its empty "neigh" and "conf" directories,
// before any table under them (ARP's neighbour sets come first at start-up),
// so that the tables of every namespace and the global one attach to one
// directory each.
void ipv4_sysctl_dir_init(void)
{
	// Static, because a registered table has to outlive the call.
	static sysctl_table empty_neigh[1], empty_conf[1];
	const sysctl_path neigh_path[] = {{"net", 3}, {"ipv4", 5}, {"neigh", 17}, {}};
	const sysctl_path conf_path[] = {{"net", 3}, {"ipv4", 5}, {"conf", 16}, {}};
	(void)register_sysctl_paths(net_ipv4_ctl_path, empty);
	(void)register_sysctl_paths(neigh_path, empty_neigh);
	(void)register_sysctl_paths(conf_path, empty_conf);
}

static int __init sysctl_ipv4_init(void)
{
	ipv4_global_hdr = register_net_sysctl_rotable(net_ipv4_ctl_path, ipv4_table);
	if (!ipv4_global_hdr)
		return -ENOMEM;
	// Runs the init handler for the namespaces that exist and for those created later. On failure
	// the global table is taken back, so neither group is left registered.
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(ipv4_global_hdr);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(sysctl_ipv4_init);
