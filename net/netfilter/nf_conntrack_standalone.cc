// Connection tracking per namespace: set-up and tear-down, the views in
// /proc/net and the net/netfilter sysctls.
#define MODULE_PARAM_PREFIX "nf_conntrack."
#include "net/netfilter/nf_conntrack.h"
#include "net/netfilter/nf_conntrack_expect.h"
#include "net/netfilter/nf_conntrack_extend.h"
#include "net/net_namespace.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "net/sock.h"

extern "C" {

// Brings connection tracking up and down for each network namespace and shows it to user space.
// nf_conntrack_standalone_init registers the pernet operations once; nf_conntrack_net_init then
// starts the core for a namespace, creates its /proc entries and registers its sysctls, and
// nf_conntrack_net_exit undoes this in reverse. The per-namespace data is reached through
// nf_ct_pernet with the id stored here, so registration must come first. The show functions walk
// the hash tables under RCU and print from there.
static int nf_conntrack_net_id;

netns_ct *nf_ct_pernet(const net *net) { return (netns_ct *)net_generic_ptr(net, nf_conntrack_net_id); }
EXPORT_SYMBOL(nf_ct_pernet);

// A write goes through nf_conntrack_set_hashsize instead of straight into the variable, while
// reads print nf_conntrack_htable_size as it is.
static int param_set_hashsize(const char *val, param_entry *kp) { return nf_conntrack_set_hashsize(val, kp); }
module_param_call(hashsize, param_set_hashsize, param_get_uint, &nf_conntrack_htable_size, 0600);

bool nf_ct_log_invalid(const net *net, u8 proto)
{
	unsigned int l = nf_ct_pernet(net)->sysctl_log_invalid;
	// 255 logs all protocols, another value just the one with that number: 6 logs TCP and leaves
	// UDP out. The rate limit is consulted after a match, so unlogged protocols do not use it up.
	return (l == proto || l == 255) && net_ratelimit();
}

// One line per connection, at its original-direction node.
static void ct_show_one(seq_file *s, nf_conn *ct)
{
	// The lookups return pointers without a reference being dropped here; ct_show calls this
	// inside its RCU read section.
	const nf_ct_l3proto_ops *l3 = __nf_ct_l3proto_find(nf_ct_l3num(ct));
	const nf_ct_l4proto_ops *l4 = __nf_ct_l4proto_find(nf_ct_l3num(ct), nf_ct_protonum(ct));
	seq_printf(s, "%-8s %u %-8s %u %ld ", l3->name, nf_ct_l3num(ct), l4->name, nf_ct_protonum(ct),
		   (long)nf_ct_expires_in(ct));
	if (l4->print_conntrack)
		l4->print_conntrack(s, ct);
	l3->print_tuple(s, &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple);
	l4->print_tuple(s, &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple);
	seq_print_acct(s, ct, IP_CT_DIR_ORIGINAL);
	if (!(ct->status & CTS_SEEN_REPLY))
		seq_printf(s, "[UNREPLIED] ");
	l3->print_tuple(s, &ct->tuplehash[IP_CT_DIR_REPLY].tuple);
	l4->print_tuple(s, &ct->tuplehash[IP_CT_DIR_REPLY].tuple);
	seq_print_acct(s, ct, IP_CT_DIR_REPLY);
	if (ct->status & CTS_ASSURED)
		seq_printf(s, "[ASSURED] ");
	seq_printf(s, "mark=%u ", ct->mark);
	seq_printf(s, "use=%u\n", (unsigned int)atomic_read(&ct->use));
}

static int ct_show(seq_file *s, void *)
{
	net *net = (struct net *)s->private_;
	netns_ct *ns = nf_ct_pernet(net);
	rcu_read_lock();
	for (unsigned int b = 0;; b++) {
		// Output length before this bucket, to fall back to if the walk has to start over.
		const size_t before = s->count;
restart:
		// The read section is left between buckets: a resize may have
		// swapped the table meanwhile.
		unsigned int size;
		nf_ct_nulls_head *table = nf_ct_hash_table(ns, &size);
		if (b >= size)
			break;
		for (nf_ct_nulls_node *n = __atomic_load_n(&table[b].first, __ATOMIC_ACQUIRE);; ) {
			// A chain ends in a marker that carries a bucket number instead of a null pointer. A
			// node that moved during the walk can lead the reader into another chain, and a marker
			// with a different number reveals it.
			if (nf_ct_is_a_nulls(n)) {
				if (nf_ct_nulls_value(n) != b) {
					// Led onto another chain: the bucket is walked
					// again from its head, so its lines so far go.
					s->count = before;
					goto restart;
				}
				break;
			}
			auto *h = (nf_ct_tuple_hash *)n;
			nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
			// A connection has a node for each direction, so taking the original one prints it
			// once. A use count already at zero means it is being freed, and it is skipped.
			if (h->tuple.dst.dir == IP_CT_DIR_ORIGINAL && atomic_inc_not_zero(&ct->use)) {
				// The direction is read again now that the reference is held, since the node may
				// have changed between the first test and the increment.
				if (nf_ct_tuplehash_to_ctrack(h) == ct && h->tuple.dst.dir == IP_CT_DIR_ORIGINAL)
					ct_show_one(s, ct);
				// Dropped inside the read section: were it the last
				// reference, the node stays readable for the step on.
				nf_ct_put(ct);
			}
			n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE);
		}
		// Leaving the read section after each bucket lets grace periods finish during a long walk.
		// No table or node pointer may be carried across this point, which is why the table is
		// fetched anew for the next bucket.
		rcu_read_unlock();
		rcu_read_lock();
	}
	rcu_read_unlock();
	return 0;
}

static int ct_open(inode *inode, file *file) { return single_open_net(inode, file, ct_show); }

static const file_operations ct_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ct_open,
	.release = single_release_net,
};

static int ct_cpu_show(seq_file *s, void *)
{
	net *net = (struct net *)s->private_;
	netns_ct *ns = nf_ct_pernet(net);
	seq_printf(s, "entries  searched found new invalid ignore delete delete_list insert insert_failed drop "
		      "early_drop icmp_error  expect_new expect_create expect_delete\n");
	// The entry count belongs to the whole namespace, so it repeats on each CPU's line; the other
	// columns are that CPU's own counters. Values are in hexadecimal, and their order must match
	// the header line.
	unsigned int count = (unsigned int)atomic_read(&ns->count);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		const ip_conntrack_stat *st = per_cpu_ptr(ns->stat, cpu);
		seq_printf(s,
			   "%08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x \n",
			   count, st->searched, st->found, st->new_, st->invalid, st->ignore, st->delete_,
			   st->delete_list, st->insert, st->insert_failed, st->drop, st->early_drop, st->error,
			   st->expect_new, st->expect_create, st->expect_delete);
	}
	return 0;
}

static int ct_cpu_open(inode *inode, file *file) { return single_open_net(inode, file, ct_cpu_show); }

static const file_operations ct_cpu_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ct_cpu_open,
	.release = single_release_net,
};

static void exp_show_one(seq_file *s, const nf_conntrack_expect *exp)
{
	// An expectation without a timer function never expires by itself and shows a dash. Otherwise
	// whole seconds are printed, so 2 * HZ + 1 ticks left give 2, and a timer that is not pending
	// or already past gives 0.
	if (exp->timeout.function) {
		long left = timer_pending(&exp->timeout) ? (long)(exp->timeout.expires - jiffies) / HZ : 0;
		seq_printf(s, "%ld ", left > 0 ? left : 0);
	} else {
		seq_printf(s, "- ");
	}
	seq_printf(s, "l3proto = %u proto=%u ", exp->tuple.src.l3num, exp->tuple.dst.protonum);
	__nf_ct_l3proto_find(exp->tuple.src.l3num)->print_tuple(s, &exp->tuple);
	__nf_ct_l4proto_find(exp->tuple.src.l3num, exp->tuple.dst.protonum)->print_tuple(s, &exp->tuple);
	if (exp->flags & NF_CT_EXPECT_PERMANENT)
		seq_printf(s, "PERMANENT");
	if (exp->flags & NF_CT_EXPECT_INACTIVE)
		seq_printf(s, "%sINACTIVE", exp->flags & NF_CT_EXPECT_PERMANENT ? "," : "");
	seq_printf(s, "\n");
}

static int exp_show(seq_file *s, void *)
{
	netns_ct *ns = nf_ct_pernet((struct net *)s->private_);
	// Held across the whole walk, because the entries are printed without taking a reference.
	rcu_read_lock();
	for (unsigned int b = 0; b < nf_ct_expect_hsize; b++)
		for (hlist_node *n = rcu_dereference(ns->expect_hash[b].first); n; n = rcu_dereference(n->next))
			exp_show_one(s, hlist_entry(n, nf_conntrack_expect, hnode));
	rcu_read_unlock();
	return 0;
}
static int exp_open(inode *inode, file *file) { return single_open_net(inode, file, exp_show); }

static const file_operations exp_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = exp_open,
	.release = single_release_net,
};

static int nf_conntrack_standalone_init_proc(net *net)
{
	if (!proc_net_fops_create(net, "nf_conntrack", 0440, &ct_file_ops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "nf_conntrack_expect", 0440, &exp_file_ops))
		goto out_exp;
	// Same name as the first entry but under the namespace's stat directory, where it shows the
	// per-CPU counters.
	if (!proc_create("nf_conntrack", 0444, net->proc_net_stat, &ct_cpu_file_ops))
		goto out_stat;
	return 0;
// The labels fall through, removing what was created so far in reverse order.
out_stat:
	proc_net_remove(net, "nf_conntrack_expect");
out_exp:
	proc_net_remove(net, "nf_conntrack");
	return -ENOMEM;
}

void nf_conntrack_standalone_fini_proc(net *net)
{
	remove_proc_entry("nf_conntrack", net->proc_net_stat);
	proc_net_remove(net, "nf_conntrack_expect");
	proc_net_remove(net, "nf_conntrack");
}

// Bounds for nf_conntrack_log_invalid: 0 turns logging off and 255 selects all protocols.
static int log_invalid_min = 0;
static int log_invalid_max = 255;

static const sysctl_path nf_net_netfilter_sysctl_path[] = {{"net"}, {"netfilter"}, {}};
static const sysctl_path nf_ct_path[] = {{"net"}, {}};

// The template each namespace copies; the count, buckets, checksum and
// log entries point into the namespace.
static sysctl_table nf_ct_sysctl_table[] = {
	{.name = "nf_conntrack_max", .data = &nf_conntrack_max, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{.name = "nf_conntrack_count", .maxlen = sizeof(int), .mode = 0444, .handler = proc_dointvec},
	{.name = "nf_conntrack_buckets", .maxlen = sizeof(unsigned int), .mode = 0444, .handler = proc_dointvec},
	{.name = "nf_conntrack_checksum", .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
	{.name = "nf_conntrack_log_invalid", .maxlen = sizeof(unsigned int), .mode = 0644,
	 .handler = proc_dointvec_minmax, .extra1 = &log_invalid_min, .extra2 = &log_invalid_max},
	{.name = "nf_conntrack_expect_max", .data = &nf_ct_expect_max, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};

// Offers the limit a second time, directly under net. Both entries point at the same variable, and
// this one is registered for init_net alone.
static sysctl_table nf_ct_netfilter_table[] = {
	{.name = "nf_conntrack_max", .data = &nf_conntrack_max, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};

static int nf_conntrack_standalone_init_sysctl(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	if (net == &init_net) {
		ns->maxsysctl_header = register_sysctl_paths(nf_ct_path, nf_ct_netfilter_table);
		if (!ns->maxsysctl_header)
			goto out;
	}
	{
		// Each namespace needs its own copy because the data pointers differ. The copy must live
		// as long as the registration, so it is freed only after unregistering.
		auto *table = (sysctl_table *)kmemdup(nf_ct_sysctl_table, sizeof(nf_ct_sysctl_table), GFP_KERNEL);
		if (!table)
			goto out_kmemdup;
		// The indexes follow the order of nf_ct_sysctl_table; an entry inserted or moved there
		// must be matched here.
		table[1].data = &ns->count;
		table[2].data = &ns->htable_size;
		table[3].data = &ns->sysctl_checksum;
		table[4].data = &ns->sysctl_log_invalid;
		ns->sysctl_table_copy = table;
		ns->sysctl_header = register_net_sysctl_table(net, nf_net_netfilter_sysctl_path, table);
		if (!ns->sysctl_header)
			goto out_register;
	}
	return 0;
// Undoes the steps in reverse; the extra table under net exists just for init_net. Failures here
// are reported as -ENOMEM.
out_register:
	kfree(ns->sysctl_table_copy);
out_kmemdup:
	if (net == &init_net)
		unregister_sysctl_table(ns->maxsysctl_header);
out:
	printk("nf_conntrack: can't register to sysctl.\n");
	return -ENOMEM;
}

static void nf_conntrack_standalone_fini_sysctl(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	// Unregistered before the kfree, since the registered table is the copy itself.
	unregister_net_sysctl_table(ns->sysctl_header);
	kfree(ns->sysctl_table_copy);
	if (net == &init_net)
		unregister_sysctl_table(ns->maxsysctl_header);
}

int nf_conntrack_net_init(net *net)
{
	// Comes first because the /proc views and sysctls read what it sets up. If it fails there is
	// nothing to undo here.
	int ret = nf_conntrack_init(net);
	if (ret < 0)
		return ret;
	ret = nf_conntrack_standalone_init_proc(net);
	if (ret < 0)
		goto out_proc;
	// Defaults are in place before the sysctls appear: checksums are verified and invalid packets
	// are not logged.
	nf_ct_pernet(net)->sysctl_checksum = 1;
	nf_ct_pernet(net)->sysctl_log_invalid = 0;
	ret = nf_conntrack_standalone_init_sysctl(net);
	if (ret < 0)
		goto out_sysctl;
	return 0;
out_sysctl:
	nf_conntrack_standalone_fini_proc(net);
out_proc:
	nf_conntrack_cleanup(net);
	return ret;
}

void nf_conntrack_net_exit(net *net)
{
	nf_conntrack_standalone_fini_sysctl(net);
	nf_conntrack_standalone_fini_proc(net);
	nf_conntrack_cleanup(net);
}

// Registration fills in the id and provides a netns_ct for each namespace, which nf_ct_pernet then
// returns.
static pernet_operations nf_conntrack_net_ops = {
	.init = nf_conntrack_net_init,
	.exit = nf_conntrack_net_exit,
	.id = &nf_conntrack_net_id,
	.size = sizeof(netns_ct),
};

static DEFINE_MUTEX(nf_conntrack_start_mutex);
// 0 means not tried yet, 1 running, and a negative value is the error of the first attempt, which
// later callers get back without a new try.
static int nf_conntrack_started;

// Users (the IPv4 tracking) make sure the core runs before they hook in.
int nf_conntrack_standalone_init(void)
{
	// Makes a second caller wait until the first registration has finished, so that success means
	// the core is running.
	mutex_lock(&nf_conntrack_start_mutex);
	int ret = nf_conntrack_started;
	if (ret == 0) {
		ret = register_pernet_subsys(&nf_conntrack_net_ops);
		nf_conntrack_started = ret == 0 ? 1 : ret;
	}
	mutex_unlock(&nf_conntrack_start_mutex);
	return ret < 0 ? ret : 0;
}
EXPORT_SYMBOL(nf_conntrack_standalone_init);

// Starts the core at boot even without a user; if one came earlier, this call finds it started and
// does nothing more.
static int __init nf_conntrack_standalone_initcall(void) { return nf_conntrack_standalone_init(); }
device_initcall(nf_conntrack_standalone_initcall);

} // extern "C"
