// A generic netlink family's multicast group taken away: its listeners are
// unsubscribed, the group forgets its number and family, and the number
// is free for the next group; a family going away takes its groups along.
// Group 1 is freed like any other. Generated family identifiers wrap past
// the top and go on from the bottom.
#include "net/net_namespace.h"
#include "vorix/genetlink.h"
#include "vorix/genetlink_abi.h"
#include "vorix/ktest.h"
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
