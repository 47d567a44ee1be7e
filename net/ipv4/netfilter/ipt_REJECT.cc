// The REJECT target: drops the packet and tells its sender with an ICMP
// error.
#include "net/netfilter/ip_tables.h"
#include "net/icmp.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/ip_abi.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"

extern "C" {

// Answers a matching packet with an ICMP destination-unreachable error and drops it. The rule's
// with value picks the ICMP code. The check routine runs when a rule is loaded and turns away the
// reject types that the packet path can't answer, so the two must agree on which values are
// usable.
static unsigned int reject_tg(sk_buff *skb, const xt_target_param *par)
{
	const ipt_reject_info *reject = (const ipt_reject_info *)par->targinfo;
	// Indexed by the rule's with value, so its size is the highest listed value plus one. The
	// zeros for echo reply and TCP reset are placeholders that the test below never lets through.
	static const u8 codes[] = {
		[IPT_ICMP_NET_UNREACHABLE] = 0,
		[IPT_ICMP_HOST_UNREACHABLE] = 1,
		[IPT_ICMP_PROT_UNREACHABLE] = ICMP_PROT_UNREACH,
		[IPT_ICMP_PORT_UNREACHABLE] = ICMP_PORT_UNREACH,
		[IPT_ICMP_ECHOREPLY] = 0,
		[IPT_ICMP_NET_PROHIBITED] = ICMP_NET_ANO,
		[IPT_ICMP_HOST_PROHIBITED] = ICMP_HOST_ANO,
		[IPT_TCP_RESET] = 0,
		[IPT_ICMP_ADMIN_PROHIBITED] = ICMP_PKT_FILTERED,
	};
	if (reject->with < sizeof(codes) && reject->with != IPT_TCP_RESET && reject->with != IPT_ICMP_ECHOREPLY)
		icmp_send(skb, ICMP_DEST_UNREACH, codes[reject->with], 0);
	return NF_DROP;
}

static bool reject_tg_check(const xt_tgchk_param *par)
{
	const ipt_reject_info *rejinfo = (const ipt_reject_info *)par->targinfo;
	if (rejinfo->with == IPT_ICMP_ECHOREPLY) {
		printk(KERN_WARNING "ipt_REJECT: ECHOREPLY no longer supported.\n");
		return false;
	}
	if (rejinfo->with == IPT_TCP_RESET) {
		// No reset is built yet: refuse rather than drop silently.
		printk(KERN_WARNING "ipt_REJECT: TCP reset not supported.\n");
		return false;
	}
	// Upper bound of the codes table in reject_tg; larger values fail the load.
	return rejinfo->with <= IPT_ICMP_ADMIN_PROHIBITED;
}

static xt_target reject_tg_reg = {
	.name = "REJECT",
	.target = reject_tg,
	.checkentry = reject_tg_check,
	.table = "filter",
	.targetsize = sizeof(ipt_reject_info),
	.hooks = (1u << NF_INET_LOCAL_IN) | (1u << NF_INET_FORWARD) | (1u << NF_INET_LOCAL_OUT),
	.family = NFPROTO_IPV4,
};

int __init reject_tg_init(void) { return xt_register_target(&reject_tg_reg); }
device_initcall(reject_tg_init);

} // extern "C"
