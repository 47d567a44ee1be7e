// A connection helper for tests: on TCP port 2121 a client announces,
// with a line "PORT a,b,c,d,p1,p2", the address and port where it waits
// for the server's data connection (the way an active-mode file transfer
// does); the helper expects that connection, so that it is tracked as
// related to the control connection. One live expectation per control
// connection, each living 8 seconds.
#include "net/netfilter/nf_conntrack_expect.h"
#include "net/netfilter/nf_conntrack_helper.h"
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/tcp_abi.h"

static const nf_conntrack_expect_policy porttest_policy[1] = {{.max_expected = 1, .timeout = 8}};

// Says whether the new entry is related to the master that expected it.
static void porttest_expected(nf_conn *ct, nf_conntrack_expect *exp)
{
	const nf_ct_tuple *t = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	bool related = (ct->status & CTS_EXPECTED) && ct->master == exp->master;
	printk(KERN_INFO "nf_helper_test: %s flow %pI4 -> %pI4:%u of master port %u\n", related ? "related" : "unrelated",
	       &t->src.u3.ip, &t->dst.u3.ip, (unsigned int)__builtin_bswap16(t->dst.u.tcp.port),
	       (unsigned int)__builtin_bswap16(exp->master->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.u.tcp.port));
}

// Parses "PORT a,b,c,d,p1,p2" at the start of the payload.
static bool parse_port(const char *p, unsigned int len, u32 *addr, u16 *port)
{
	if (len < 5 || memcmp(p, "PORT ", 5) != 0)
		return false;
	unsigned int v[6] = {};
	unsigned int i = 5;
	for (int n = 0; n < 6; n++) {
		unsigned int digits = 0;
		while (i < len && p[i] >= '0' && p[i] <= '9' && digits < 3) {
			v[n] = v[n] * 10 + (unsigned int)(p[i++] - '0');
			digits++;
		}
		if (!digits || v[n] > 255)
			return false;
		if (n < 5) {
			if (i >= len || p[i] != ',')
				return false;
			i++;
		}
	}
	*addr = __builtin_bswap32(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
	*port = __builtin_bswap16((u16)(v[4] << 8 | v[5]));
	return true;
}

static int porttest_help(sk_buff *skb, unsigned int protoff, nf_conn *ct, unsigned int ctinfo)
{
	if (CTINFO2DIR(ctinfo) != IP_CT_DIR_ORIGINAL)
		return NF_ACCEPT;
	// Test packets are small and linear; anything else is let by.
	unsigned int head = skb_headlen(skb);
	if (protoff + sizeof(tcphdr) > head)
		return NF_ACCEPT;
	const auto *th = (const tcphdr *)(skb->data + protoff);
	unsigned int dataoff = protoff + th->doff * 4u;
	if (dataoff >= head)
		return NF_ACCEPT;
	const char *p = (const char *)skb->data + dataoff;
	unsigned int len = head - dataoff;
	u32 addr;
	u16 port;
	if (!parse_port(p, len, &addr, &port))
		return NF_ACCEPT;
	nf_conntrack_expect *exp = nf_ct_expect_alloc(ct);
	if (!exp)
		return NF_DROP;
	nf_inet_addr daddr = {};
	daddr.ip = addr;
	// The server connects back from an address of its own, any port.
	nf_ct_expect_init(exp, NF_CT_EXPECT_CLASS_DEFAULT, NFPROTO_IPV4, &ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.u3,
			  &daddr, 6, nullptr, &port);
	exp->expectfn = porttest_expected;
	int ret = nf_ct_expect_related(exp);
	if (ret < 0)
		printk(KERN_INFO "nf_helper_test: expectation refused: %d\n", ret);
	nf_ct_expect_put(exp);
	return NF_ACCEPT;
}

static nf_ct_helper_def porttest_helper = {
	.name = "porttest",
	.me = THIS_MODULE,
	.expect_policy = porttest_policy,
	.help = porttest_help,
};

static int nf_helper_test_init(void)
{
	porttest_helper.tuple.src.l3num = NFPROTO_IPV4;
	porttest_helper.tuple.src.u.tcp.port = __builtin_bswap16(2121);
	porttest_helper.tuple.dst.protonum = 6;
	return nf_conntrack_helper_register(&porttest_helper);
}

static void nf_helper_test_exit(void) { nf_conntrack_helper_unregister(&porttest_helper); }

module_init(nf_helper_test_init);
module_exit(nf_helper_test_exit);
MODULE_LICENSE("GPL");
