// Policy rules through their messages: priority order, goto rules that
// resolve and unresolve as their target comes and goes, forward jumps
// only, interfaces bound by name, marks, permanent rules and the delete
// selectors.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "net/fib_rules.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/notifier.h"
#include "vorix/rtnetlink.h"

namespace {
notifier_block *dev_notifier;
net_device *named_dev;
int notified[2];
}

extern "C" {
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
sk_buff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb((unsigned)(payload + 64), flags); }
void rtnl_notify(sk_buff *skb, struct net *, u32, u32, nlmsghdr *, gfp_t)
{
	auto *h = (nlmsghdr *)skb->data;
	notified[h->nlmsg_type == RTM_DELRULE]++;
	kfree_skb(skb);
}
void rtnl_set_sk_err(struct net *, u32, int) { ADD_FAILURE() << "notification failed"; }
net_device *__dev_get_by_name(struct net *, const char *name)
{
	return named_dev && !strcmp(named_dev->name, name) ? named_dev : nullptr;
}
void rtnl_register(int, int, rtnl_doit_func, rtnl_dumpit_func) {}
int rtnl_unregister(int, int) { return 0; }
int register_netdevice_notifier(notifier_block *nb)
{
	dev_notifier = nb;
	return 0;
}
void synchronize_rcu(void) {}
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
}

namespace {

// The fake family: rules match every flow; the action answers the table,
// or continues (-EAGAIN) for table 99.
int fake_match(fib_rule *, fib_flow *, int) { return 1; }
int fake_action(fib_rule *rule, fib_flow *, int, fib_lookup_arg *arg)
{
	if (rule->table == 99)
		return -EAGAIN;
	arg->result = (void *)(unsigned long)rule->table;
	return 0;
}
int fake_configure(fib_rule *, sk_buff *, fib_rule_hdr *, nla_header **) { return 0; }
int fake_compare(fib_rule *, fib_rule_hdr *, nla_header **) { return 1; }
int fake_fill(fib_rule *, sk_buff *, fib_rule_hdr *) { return 0; }

const nla_rule policy[FRA_MAX + 1] = {};

constexpr int FAMILY = 99;

struct rule_req {
	alignas(4) unsigned char buf[256];
	unsigned off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(fib_rule_hdr));
	rule_req(int type, u8 action, u8 table = 0, u32 flags = 0)
	{
		memset(buf, 0, sizeof(buf));
		auto *h = (nlmsghdr *)buf;
		h->nlmsg_type = (u16)type;
		auto *frh = (fib_rule_hdr *)nlmsg_data(h);
		frh->family = FAMILY;
		frh->action = action;
		frh->table = table;
		frh->flags = flags;
	}
	rule_req &u32a(int type, u32 v)
	{
		auto *a = (nla_header *)(buf + off);
		a->type = (u16)type;
		a->len = NLA_HDRLEN + 4;
		memcpy(nla_data(a), &v, 4);
		off += NLA_ALIGN(a->len);
		return *this;
	}
	rule_req &str(int type, const char *s)
	{
		auto *a = (nla_header *)(buf + off);
		a->type = (u16)type;
		a->len = (u16)(NLA_HDRLEN + strlen(s) + 1);
		memcpy(nla_data(a), s, strlen(s) + 1);
		off += NLA_ALIGN(a->len);
		return *this;
	}
	nlmsghdr *msg()
	{
		((nlmsghdr *)buf)->nlmsg_len = off;
		return (nlmsghdr *)buf;
	}
};

struct RulesFixture : ::testing::Test {
	struct net ns{};
	struct sock sk{};
	sk_buff *skb = nullptr;
	fib_rules_ops *ops = nullptr;
	void SetUp() override
	{
		if (!dev_notifier) {
			ASSERT_EQ(fib_rules_init(), 0);
		}
		sk.sk_net = &ns;
		skb = alloc_skb(16, GFP_KERNEL);
		skb->sk = &sk;
		fib_rules_ops tmpl{};
		tmpl.family = FAMILY;
		tmpl.rule_size = sizeof(fib_rule);
		tmpl.addr_size = 4;
		tmpl.action = fake_action;
		tmpl.match = fake_match;
		tmpl.configure = fake_configure;
		tmpl.compare = fake_compare;
		tmpl.fill = fake_fill;
		tmpl.policy = policy;
		tmpl.nlgroup = 9;
		ops = fib_rules_register(&tmpl, &ns);
		ASSERT_FALSE(IS_ERR(ops));
		notified[0] = notified[1] = 0;
		named_dev = nullptr;
	}
	void TearDown() override
	{
		fib_rules_unregister(ops);
		skb->sk = nullptr;
		kfree_skb(skb);
	}
	int add(rule_req r) { return fib_nl_newrule(skb, r.msg(), nullptr); }
	int del(rule_req r) { return fib_nl_delrule(skb, r.msg(), nullptr); }
	// The table the rules decide for a flow, or the lookup's error.
	long lookup(int iif = 0, u32 mark = 0)
	{
		fib_flow fl{iif, mark, nullptr};
		fib_lookup_arg arg{};
		int err = fib_rules_lookup(ops, &fl, 0, &arg);
		if (err)
			return err;
		fib_rule_put(arg.rule);
		return (long)(unsigned long)arg.result;
	}
	std::vector<u32> prefs()
	{
		std::vector<u32> v;
		fib_rule *r;
		list_for_each_entry(r, &ops->rules_list, list)
			v.push_back(r->pref);
		return v;
	}
};

using Rules = RulesFixture;

TEST_F(Rules, RegistrationChecksTheRecord)
{
	fib_rules_ops tmpl = *ops;
	EXPECT_EQ(PTR_ERR(fib_rules_register(&tmpl, &ns)), -EEXIST);
	tmpl.match = nullptr;
	EXPECT_EQ(PTR_ERR(fib_rules_register(&tmpl, &ns)), -EINVAL);
	tmpl = *ops;
	tmpl.rule_size = 4;
	EXPECT_EQ(PTR_ERR(fib_rules_register(&tmpl, &ns)), -EINVAL);
}

TEST_F(Rules, EqualPrioritiesKeepTheirOrderAndNoOpsAndContinuesFallThrough)
{
	EXPECT_EQ(lookup(), -ESRCH);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 5).u32a(FRA_PRIORITY, 100)), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 6).u32a(FRA_PRIORITY, 100)), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_NOP).u32a(FRA_PRIORITY, 10)), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 99).u32a(FRA_PRIORITY, 20)), 0);
	EXPECT_EQ(prefs(), (std::vector<u32>{10, 20, 100, 100}));
	EXPECT_EQ(lookup(), 5);
	EXPECT_EQ(notified[0], 4);
	// FRA_TABLE overrides the header's byte.
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 1).u32a(FRA_PRIORITY, 1).u32a(FRA_TABLE, 300)), 0);
	EXPECT_EQ(lookup(), 300);
}

TEST_F(Rules, GotoRulesResolveAndUnresolveWithTheirTarget)
{
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_GOTO).u32a(FRA_PRIORITY, 50).u32a(FRA_GOTO, 200)), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 7).u32a(FRA_PRIORITY, 100)), 0);
	EXPECT_EQ(ops->unresolved_rules, 1);
	EXPECT_EQ(lookup(), 7);  // the unresolved goto is skipped
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 8).u32a(FRA_PRIORITY, 200)), 0);
	EXPECT_EQ(ops->unresolved_rules, 0);
	EXPECT_EQ(lookup(), 8);  // the goto jumps over priority 100
	// A second rule at the target priority leaves the resolved goto alone.
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 9).u32a(FRA_PRIORITY, 200)), 0);
	EXPECT_EQ(lookup(), 8);
	ASSERT_EQ(del(rule_req(RTM_DELRULE, 0, 8).u32a(FRA_PRIORITY, 200)), 0);
	EXPECT_EQ(ops->unresolved_rules, 1);
	EXPECT_EQ(lookup(), 7);
	EXPECT_EQ(notified[1], 1);

	struct {
		u32 pref, target;
		u8 action;
		bool with_goto;
	} refused[] = {
		{300, 300, FR_ACT_GOTO, true},    // onto itself
		{300, 250, FR_ACT_GOTO, true},    // backwards
		{300, 0, FR_ACT_GOTO, false},     // no target
		{300, 400, FR_ACT_TO_TBL, true},  // a target on a rule that is no goto
	};
	for (auto &c : refused) {
		rule_req r(RTM_NEWRULE, c.action, 3);
		r.u32a(FRA_PRIORITY, c.pref);
		if (c.with_goto)
			r.u32a(FRA_GOTO, c.target);
		EXPECT_EQ(add(r), -EINVAL) << c.pref << "->" << c.target;
	}
}

TEST_F(Rules, InterfacesBindByNameAndMarksMatchUnderTheirMask)
{
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 4).u32a(FRA_PRIORITY, 10).str(FRA_IFNAME, "veth9")), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 5).u32a(FRA_PRIORITY, 20).u32a(FRA_FWMARK, 0x10)), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 6)
			      .u32a(FRA_PRIORITY, 30)
			      .u32a(FRA_FWMARK, 0x10)
			      .u32a(FRA_FWMASK, 0xf0)),
		  0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 1).u32a(FRA_PRIORITY, 40)), 0);
	net_device dev{};
	strcpy(dev.name, "veth9");
	dev.ifindex = 9;
	dev.nd_net = &ns;
	struct {
		int iif;
		u32 mark;
		long want;
	} before[] = {{9, 0, 1}, {0, 0x10, 5}, {0, 0x13, 6}, {0, 0x23, 1}};
	for (auto &c : before)
		EXPECT_EQ(lookup(c.iif, c.mark), c.want) << c.iif << " " << c.mark;
	dev_notifier->notifier_call(dev_notifier, NETDEV_REGISTER, &dev);
	EXPECT_EQ(lookup(9, 0), 4);
	EXPECT_EQ(lookup(3, 0), 1);
	dev_notifier->notifier_call(dev_notifier, NETDEV_UNREGISTER, &dev);
	EXPECT_EQ(lookup(9, 0), 1);
}

TEST_F(Rules, DeleteSelectorsAndPermanentRules)
{
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 3).u32a(FRA_PRIORITY, 10)), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 5).u32a(FRA_PRIORITY, 20)), 0);
	ASSERT_EQ(add(rule_req(RTM_NEWRULE, FR_ACT_TO_TBL, 7, FIB_RULE_PERMANENT).u32a(FRA_PRIORITY, 30)), 0);
	// A header table of 1 makes FRA_TABLE count: only table 5 qualifies.
	ASSERT_EQ(del(rule_req(RTM_DELRULE, 0, 1).u32a(FRA_TABLE, 5)), 0);
	EXPECT_EQ(prefs(), (std::vector<u32>{10, 30}));
	// A zero header table ignores FRA_TABLE: the first rule goes.
	ASSERT_EQ(del(rule_req(RTM_DELRULE, 0, 0).u32a(FRA_TABLE, 5)), 0);
	EXPECT_EQ(prefs(), (std::vector<u32>{30}));
	EXPECT_EQ(del(rule_req(RTM_DELRULE, 0).u32a(FRA_PRIORITY, 30)), -EPERM);
	EXPECT_EQ(del(rule_req(RTM_DELRULE, 0).u32a(FRA_PRIORITY, 31)), -ENOENT);
	EXPECT_EQ(del(rule_req(RTM_DELRULE, FR_ACT_NOP)), -ENOENT);

	rule_req other(RTM_NEWRULE, FR_ACT_TO_TBL, 1);
	((fib_rule_hdr *)nlmsg_data(other.msg()))->family = 55;
	EXPECT_EQ(add(other), -EAFNOSUPPORT);
	rule_req src(RTM_NEWRULE, FR_ACT_TO_TBL, 1);
	((fib_rule_hdr *)nlmsg_data(src.msg()))->src_len = 24;
	EXPECT_EQ(add(src), -EINVAL);  // a prefix without its address
	// A 32-bit attribute cut short is refused, not read past its end;
	// the bytes after it here would make priority 7 or a goto to it.
	for (int type : {FRA_PRIORITY, FRA_GOTO, FRA_FWMARK, FRA_FWMASK, FRA_TABLE}) {
		for (int op : {RTM_NEWRULE, RTM_DELRULE}) {
			rule_req cut(op, type == FRA_GOTO ? FR_ACT_GOTO : FR_ACT_TO_TBL, 1);
			cut.u32a(type, 7).u32a(FRA_UNUSED2, 7);
			((nla_header *)(cut.buf + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(fib_rule_hdr))))->len = NLA_HDRLEN + 2;
			EXPECT_EQ(op == RTM_NEWRULE ? add(cut) : del(cut), -ERANGE) << type << " " << op;
		}
	}
	EXPECT_EQ(prefs(), (std::vector<u32>{30}));
	rule_req shortmsg(RTM_NEWRULE, FR_ACT_TO_TBL, 1);
	nlmsghdr *h = shortmsg.msg();
	h->nlmsg_len = NLMSG_HDRLEN + 4;
	EXPECT_EQ(fib_nl_newrule(skb, h, nullptr), -EINVAL);
}

} // namespace
