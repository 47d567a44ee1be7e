// A generic netlink family's multicast group taken away: its listeners are
// unsubscribed, the group forgets its number and family, and the number
// is free for the next group; a family going away takes its groups along.
// Group 1 is freed like any other. Generated family identifiers wrap past
// the top and go on from the bottom.
#include "net/net_namespace.h"
#include "vorix/genetlink.h"
#include "vorix/genetlink_abi.h"
#include "vorix/ktest.h"
#include "ktest_net.h"
#include "vorix/net.h"
#include "vorix/netlink.h"
#include "vorix/netlink_abi.h"
#include "vorix/printk.h"
#include "vorix/socket_abi.h"
#include "vorix/errno.h"
#include "vorix/string.h"

namespace {

genl_family gk_family = {.id = GENL_ID_GENERATE, .hdrsize = 0, .name = "nkgenl", .version = 1, .maxattr = 0};
genl_multicast_group gk_group = {.family = nullptr, .list = {}, .name = "nkgrp", .id = 0};

} // namespace

KTEST(genl_mc_group_removal)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s) == 0);
	if (!s)
		return;
	sockaddr_nl addr = {AF_NETLINK, 0, 0, 0};
	KEXPECT(kernel_bind(s, (sockaddr *)&addr, sizeof(addr)) == 0);
	KEXPECT(genl_register_family(&gk_family) == 0);
	KEXPECT(genl_register_mc_group(&gk_family, &gk_group) == 0);
	u32 id = gk_group.id;
	KEXPECT(id > 1 && gk_group.family == &gk_family);
	int gid = (int)id;
	KEXPECT(kernel_setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&gid, sizeof(gid)) == 0);
	KEXPECT(netlink_has_listeners(init_net.genl_sock, id));

	genl_unregister_mc_group(&gk_family, &gk_group);
	KEXPECT(!netlink_has_listeners(init_net.genl_sock, id));
	KEXPECT(gk_group.id == 0 && gk_group.family == nullptr);

	// The number comes back; the family's removal takes the group along.
	KEXPECT(genl_register_mc_group(&gk_family, &gk_group) == 0);
	KEXPECT(gk_group.id == id);
	KEXPECT(kernel_setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&gid, sizeof(gid)) == 0);
	KEXPECT(genl_unregister_family(&gk_family) == 0);
	KEXPECT(!netlink_has_listeners(init_net.genl_sock, id));
	KEXPECT(gk_group.id == 0 && gk_group.family == nullptr);
	sock_release(s);
}

// The first group number handed out goes back to the map like the others,
// so the next group gets it again. Needs group 1 free (no ACPI events).
KTEST(genl_group_one_reused)
{
	gk_family.id = GENL_ID_GENERATE;
	KEXPECT(genl_register_family(&gk_family) == 0);
	KEXPECT(genl_register_mc_group(&gk_family, &gk_group) == 0);
	if (gk_group.id != 1) {
		(void)genl_unregister_family(&gk_family);
		KTEST_SKIP("group 1 is taken");
	}
	genl_unregister_mc_group(&gk_family, &gk_group);
	KEXPECT(genl_register_mc_group(&gk_family, &gk_group) == 0);
	KEXPECT(gk_group.id == 1);
	KEXPECT(genl_unregister_family(&gk_family) == 0);
}

// A family registered and removed over and over: the generator runs past
// 1023, wraps once and goes on with the lowest free identifier, so no
// registration fails while identifiers are free.
KTEST(genl_generated_ids_wrap)
{
	genl_family fam = {.id = GENL_ID_GENERATE, .hdrsize = 0, .name = "nkwrap", .version = 1, .maxattr = 0};
	unsigned prev = 0;
	int wraps = 0, failed = 0;
	for (int i = 0; i < 1100 && !failed; i++) {
		fam.id = GENL_ID_GENERATE;
		int err = genl_register_family(&fam);
		if (err) {
			printk(KERN_INFO "ktest: registration %d after id %u: %d\n", i, prev, err);
			failed = 1;
			break;
		}
		KEXPECT(fam.id > GENL_ID_CTRL && fam.id <= GENL_MAX_ID);
		if (fam.id < prev)
			wraps++;
		prev = fam.id;
		KEXPECT(genl_unregister_family(&fam) == 0);
	}
	KEXPECT(!failed);
	KEXPECT(wraps == 1);
}

namespace {

int gk_noop_doit(sk_buff *, genl_info *) { return 0; }

} // namespace

// Registering a live family again is refused and leaves it whole: its
// command can still be taken away and its removal still takes its group.
KTEST(genl_second_registration_keeps_the_family)
{
	static genl_ops op = {.cmd = 1, .flags = 0, .policy = nullptr, .doit = gk_noop_doit, .dumpit = nullptr,
			      .done = nullptr, .ops_list = {}};
	gk_family.id = GENL_ID_GENERATE;
	KEXPECT(genl_register_family(&gk_family) == 0);
	KEXPECT(genl_register_ops(&gk_family, &op) == 0);
	KEXPECT(genl_register_mc_group(&gk_family, &gk_group) == 0);
	KEXPECT(genl_register_family(&gk_family) == -EEXIST);
	KEXPECT(genl_register_ops(&gk_family, &op) == -EEXIST);
	KEXPECT(genl_unregister_ops(&gk_family, &op) == 0);
	KEXPECT(genl_unregister_family(&gk_family) == 0);
	KEXPECT(gk_group.id == 0 && gk_group.family == nullptr);
}

// The dispatcher and registry from a socket's side: identifiers out of
// range and names taken are refused; a command with only a request
// handler refuses a dump; a message without the family's own header is
// refused; a request gets its own header and parsed attributes; adding a
// command announces nothing and adding a group announces it on "notify".
namespace {

struct gk_seen {
	int calls;
	u32 userhdr;
	u32 attr;
} gk_seen_req;

int gk_record_doit(sk_buff *, genl_info *info)
{
	gk_seen_req.calls++;
	gk_seen_req.userhdr = *(u32 *)info->userhdr;
	gk_seen_req.attr = info->attrs[1] ? nla_get_u32(info->attrs[1]) : 0;
	return 0;
}

const nla_rule gk_policy[3] = {{}, {PT_U32, 0}, {}};

struct gk_msg {
	nlmsghdr h;
	genlmsghdr g;
	u32 own;
	nla_header a;
	u32 v;
};

gk_msg gk_make(unsigned type, u8 cmd, unsigned flags)
{
	gk_msg m = {};
	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = (u16)type;
	m.h.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
	m.g.cmd = cmd;
	m.own = 0x5a5a1234;
	m.a.len = 8;
	m.a.type = 1;
	m.v = 77;
	return m;
}

// The controller command of the next message on s, or -1 for none.
int gk_next_ctrl_cmd(struct socket *s)
{
	static char buf[4096];
	msghdr msg = {};
	kvec v = {buf, sizeof(buf)};
	int n = kernel_recvmsg(s, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
	if (n < (int)(NLMSG_HDRLEN + GENL_HDRLEN))
		return -1;
	auto *h = (nlmsghdr *)buf;
	return h->nlmsg_type == GENL_ID_CTRL ? ((genlmsghdr *)nlmsg_data(h))->cmd : -2;
}

} // namespace

KTEST(genl_dispatch_and_announcements)
{
	genl_family fam = {.id = 5, .hdrsize = 4, .name = "nkdisp", .version = 1, .maxattr = 2};
	KEXPECT(genl_register_family(&fam) == -EINVAL);
	fam.id = GENL_MAX_ID + 1;
	KEXPECT(genl_register_family(&fam) == -EINVAL);
	fam.id = GENL_ID_GENERATE;
	KEXPECT(genl_register_family(&fam) == 0);
	genl_family twin = {.id = GENL_MAX_ID, .hdrsize = 0, .name = "nkdisp", .version = 1, .maxattr = 0};
	KEXPECT(genl_register_family(&twin) == -EEXIST);

	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s) == 0);
	if (!s) {
		(void)genl_unregister_family(&fam);
		return;
	}
	sockaddr_nl addr = {AF_NETLINK, 0, 0, 0};
	KEXPECT(kernel_bind(s, (sockaddr *)&addr, sizeof(addr)) == 0);
	int notify = GENL_ID_CTRL;
	KEXPECT(kernel_setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&notify, sizeof(notify)) == 0);

	static genl_ops none = {.cmd = 3};
	static genl_ops req = {.cmd = 1, .flags = 0, .policy = gk_policy, .doit = gk_record_doit, .dumpit = nullptr,
			       .done = nullptr, .ops_list = {}};
	KEXPECT(genl_register_ops(&fam, &none) == -EINVAL);
	KEXPECT(genl_register_ops(&fam, &req) == 0);
	KEXPECT(req.flags == (GENL_CMD_CAP_DO | GENL_CMD_CAP_HASPOL));
	KEXPECT(gk_next_ctrl_cmd(s) == -1);

	gk_msg m = gk_make(fam.id, 1, NLM_F_ACK);
	KEXPECT(ktest_netlink_request(s, &m, sizeof(m)) == 0);
	KEXPECT(gk_seen_req.calls == 1 && gk_seen_req.userhdr == 0x5a5a1234 && gk_seen_req.attr == 77);
	m = gk_make(fam.id, 1, NLM_F_DUMP);
	KEXPECT(ktest_netlink_request(s, &m, sizeof(m)) == -EOPNOTSUPP);
	m = gk_make(fam.id, 2, 0);
	KEXPECT(ktest_netlink_request(s, &m, sizeof(m)) == -EOPNOTSUPP);
	m = gk_make(fam.id, 1, 0);
	m.h.nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN + 2;
	KEXPECT(ktest_netlink_request(s, &m, m.h.nlmsg_len) == -EINVAL);
	KEXPECT(gk_seen_req.calls == 1);

	static genl_multicast_group grp = {.family = nullptr, .list = {}, .name = "nkdispgrp", .id = 0};
	KEXPECT(genl_register_mc_group(&fam, &grp) == 0);
	KEXPECT(gk_next_ctrl_cmd(s) == CTRL_CMD_NEWMCAST_GRP);
	KEXPECT(genl_unregister_family(&fam) == 0);
	KEXPECT(gk_next_ctrl_cmd(s) == CTRL_CMD_DELMCAST_GRP);
	KEXPECT(gk_next_ctrl_cmd(s) == CTRL_CMD_DELFAMILY);
	sock_release(s);
}
