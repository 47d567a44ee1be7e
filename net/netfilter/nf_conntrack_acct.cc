// Flow accounting: packet and byte counts per direction, added to new
// connections while the namespace's "nf_conntrack_acct" is on.
#include "net/netfilter/nf_conntrack_extend.h"
#include "net/net_namespace.h"
#include "vorix/export.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"

extern "C" {

int nf_ct_acct;
module_param_named(acct, nf_ct_acct, bool, 0644);

static nf_ct_ext_type_def acct_extend = {
	.id = NF_CT_EXT_ACCT,
	.len = sizeof(nf_conn_counter[IP_CT_DIR_MAX]),
	.align = __alignof__(nf_conn_counter),
};
static_assert(sizeof(nf_conn_counter[IP_CT_DIR_MAX]) == 32);

nf_conn_counter *nf_ct_acct_ext_add(nf_conn *ct, gfp_t gfp)
{
	if (!nf_ct_pernet(nf_ct_net(ct))->sysctl_acct)
		return nullptr;
	return (nf_conn_counter *)__nf_ct_ext_add(ct, NF_CT_EXT_ACCT, gfp);
}

int nf_ct_acct_register(void)
{
	int ret = nf_ct_extend_register(&acct_extend);
	if (ret < 0)
		printk("<3>nf_conntrack_acct: Unable to register extension\n");
	return ret;
}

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
