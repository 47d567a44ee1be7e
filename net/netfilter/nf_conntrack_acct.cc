// Flow accounting: packet and byte counts per direction, added to new
// connections while the namespace's "nf_conntrack_acct" is on.
#include "net/netfilter/nf_conntrack_extend.h"
#include "net/net_namespace.h"
#include "vorix/export.h"
#include "vorix/moduleparam.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/seq_file.h"

extern "C" {

// Hangs a pair of packet and byte counters on a connection as an extension, and prints them to a
// seq_file. nf_conntrack_acct_init copies the module parameter into the namespace's switch, which
// the sysctl can then change, and nf_ct_acct_ext_add reads that switch for each new connection. A
// connection made while it was off has no counters, so seq_print_acct prints nothing for it.
int nf_ct_acct;
module_param_named(acct, nf_ct_acct, bool, 0644);

static nf_ct_ext_type_def acct_extend = {
	.id = NF_CT_EXT_ACCT,
	.len = sizeof(nf_conn_counter[IP_CT_DIR_MAX]),
	.align = __alignof__(nf_conn_counter),
};
// Two directions at 16 bytes each; a layout change that alters the size stops the build here.
static_assert(sizeof(nf_conn_counter[IP_CT_DIR_MAX]) == 32);

nf_conn_counter *nf_ct_acct_ext_add(nf_conn *ct, gfp_t gfp)
{
	if (!nf_ct_pernet(nf_ct_net(ct))->sysctl_acct)
		return nullptr;
	return (nf_conn_counter *)__nf_ct_ext_add(ct, NF_CT_EXT_ACCT, gfp);
}

// Only a template: each namespace registers a copy whose data pointer leads to its own switch. The
// empty last entry ends the table.
static sysctl_table acct_sysctl_table[] = {
	{.name = "nf_conntrack_acct", .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
	{},
};
static const sysctl_path acct_sysctl_path[] = {{"net"}, {"netfilter"}, {}};

// Each namespace has its own switch and sysctl; the extension is
// registered once, with the initial namespace.
int nf_conntrack_acct_init(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	ns->sysctl_acct = nf_ct_acct;
	if (net == &init_net) {
		int ret = nf_ct_extend_register(&acct_extend);
		if (ret < 0) {
			printk("<3>nf_conntrack_acct: Unable to register extension\n");
			return ret;
		}
	}
	auto *table = (sysctl_table *)kmemdup(acct_sysctl_table, sizeof(acct_sysctl_table), GFP_KERNEL);
	if (table) {
		table[0].data = &ns->sysctl_acct;
		ns->acct_table_copy = table;
		ns->acct_sysctl_header = register_net_sysctl_table(net, acct_sysctl_path, table);
		if (ns->acct_sysctl_header)
			return 0;
	}
	// Reached when either the copy or the registration failed, so table may be null, which kfree
	// accepts.
	printk("<3>nf_conntrack_acct: can't register to sysctl.\n");
	kfree(table);
	ns->acct_table_copy = nullptr;
	if (net == &init_net)
		nf_ct_extend_unregister(&acct_extend);
	return -ENOMEM;
}
EXPORT_SYMBOL_GPL(nf_conntrack_acct_init);

void nf_conntrack_acct_fini(net *net)
{
	netns_ct *ns = nf_ct_pernet(net);
	// The registered sysctl still uses the copied table, so it goes before the copy is freed.
	unregister_net_sysctl_table(ns->acct_sysctl_header);
	ns->acct_sysctl_header = nullptr;
	kfree(ns->acct_table_copy);
	ns->acct_table_copy = nullptr;
	if (net == &init_net)
		nf_ct_extend_unregister(&acct_extend);
}
EXPORT_SYMBOL_GPL(nf_conntrack_acct_fini);

int seq_print_acct(seq_file *s, const nf_conn *ct, int dir)
{
	const nf_conn_counter *acct = nf_conn_acct_find(ct);
	if (!acct)
		return 0;
	return seq_printf(s, "packets=%llu bytes=%llu ", (unsigned long long)acct[dir].packets,
			  (unsigned long long)acct[dir].bytes);
}
EXPORT_SYMBOL(seq_print_acct);

} // extern "C"
