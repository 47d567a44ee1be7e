// Generic netlink: the registry of families, commands and groups, the
// dispatcher, the controller family "nlctrl" and multicasting to every
// namespace.
#include "vorix/genetlink.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/panic.h"
#include "vorix/rtnetlink.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Guards the family table, every family's command and group lists, the group bitmap and each
// family's attrbuf. Requests are dispatched with it held, and genl_pernet_init also hands it to
// the sockets.
DEFINE_MUTEX(genl_mutex);

constexpr unsigned GENL_FAM_TAB_SIZE = 16;
// Works as a mask only while the table size is a power of two: with 16 chains, id 0x1b & 15 lands
// in chain 11.
constexpr unsigned GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;
list_head family_ht[GENL_FAM_TAB_SIZE];

// Group numbers in use; group 0 is never handed out.
unsigned long mc_group_start = 0x1;
// Starts on the static word, so the first groups need no allocation. genl_register_mc_group
// compares against that address to choose between kzalloc and krealloc, since the static word must
// never reach krealloc.
unsigned long *mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

inline void genl_lock() __acquires(genl_mutex) { mutex_lock(&genl_mutex); }
inline void genl_unlock() __releases(genl_mutex) { mutex_unlock(&genl_mutex); }

inline unsigned genl_family_hash(unsigned id) { return id & GENL_FAM_TAB_MASK; }
inline list_head *genl_family_chain(unsigned id) { return &family_ht[genl_family_hash(id)]; }

genl_family *genl_family_find_byid(unsigned id)
{
	genl_family *f;
	list_for_each_entry(f, genl_family_chain(id), family_list)
		if (f->id == id)
			return f;
	return nullptr;
}

// The table is hashed by id, so a lookup by name has to walk all the chains. Hold genl_mutex
// across the call and for as long as the result is used.
genl_family *genl_family_find_byname(const char *name)
{
	for (unsigned i = 0; i < GENL_FAM_TAB_SIZE; i++) {
		genl_family *f;
		list_for_each_entry(f, &family_ht[i], family_list)
			if (strcmp(f->name, name) == 0)
				return f;
	}
	return nullptr;
}

genl_ops *genl_get_cmd(u8 cmd, genl_family *family)
{
	genl_ops *ops;
	list_for_each_entry(ops, &family->ops_list, ops_list)
		if (ops->cmd == cmd)
			return ops;
	return nullptr;
}

// Returns a free id, or 0 when there is none. The cursor is static, so successive calls move
// upward instead of reusing a freshly released id at once; genl_mutex protects it.
unsigned genl_generate_id()
{
	static unsigned id_gen_idx;
	int overflowed = 0;
	for (;;) {
		if (id_gen_idx == 0)
			id_gen_idx = GENL_MIN_ID;
		// The increment comes before the test, so a search from the bottom first tries GENL_MIN_ID
		// + 1; GENL_MIN_ID itself is never generated.
		if (++id_gen_idx > GENL_MAX_ID) {
			// One wrap goes on searching from the bottom; a second
			// means every identifier is taken.
			if (overflowed)
				return 0;
			overflowed = 1;
			id_gen_idx = 0;
			continue;
		}
		if (!genl_family_find_byid(id_gen_idx))
			return id_gen_idx;
	}
}

genl_family genl_ctrl = {
	.id = GENL_ID_CTRL,
	.hdrsize = 0,
	.name = "nlctrl",
	.version = 0x2,
	.maxattr = CTRL_ATTR_MAX,
	.netnsok = true,
	.attrbuf = nullptr,
	.ops_list = {},
	.family_list = {},
	.mcast_groups = {},
};

// Writes one complete family description, or nothing: any attribute that does not fit cancels the
// whole message. Callers test only for a negative result.
int ctrl_fill_info(genl_family *family, u32 pid, u32 seq, u32 flags, sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, pid, seq, &genl_ctrl, (int)flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;
	if (!list_empty(&family->ops_list)) {
		nla_header *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
		if (!nla_ops)
			goto nla_put_failure;
		// The running index becomes the attribute type of each nested entry, counted from 1.
		int idx = 1;
		genl_ops *ops;
		list_for_each_entry(ops, &family->ops_list, ops_list) {
			nla_header *nest = nla_nest_start(skb, idx++);
			if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, ops->flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}
	if (!list_empty(&family->mcast_groups)) {
		nla_header *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!nla_grps)
			goto nla_put_failure;
		int idx = 1;
		genl_multicast_group *grp;
		list_for_each_entry(grp, &family->mcast_groups, list) {
			nla_header *nest = nla_nest_start(skb, idx++);
			if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_grps);
	}
	return genlmsg_end(skb, hdr);
nla_put_failure:
	// Trims the buffer back to where this message began. In a dump, the families already written
	// before it stay intact and can still be sent.
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(genl_multicast_group *grp, u32 pid, u32 seq, u32 flags, sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, pid, seq, &genl_ctrl, (int)flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	// Declared without initialisers because C++ forbids a goto that jumps past an initialised
	// variable in the same scope.
	nla_header *nla_grps, *nest;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, grp->family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)grp->family->id))
		goto nla_put_failure;
	nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
	if (!nla_grps)
		goto nla_put_failure;
	nest = nla_nest_start(skb, 1);
	if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
	    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
		goto nla_put_failure;
	nla_nest_end(skb, nest);
	nla_nest_end(skb, nla_grps);
	return genlmsg_end(skb, hdr);
nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

genl_multicast_group notify_grp = {
	.family = nullptr,
	.list = {},
	.name = "notify",
	.id = 0,
};

// Announces a family or group change to listeners of the notify group. The type behind data
// depends on event: a genl_family for the family events, a genl_multicast_group for the group
// events.
int genl_ctrl_event(int event, void *data)
{
	// While genl_init registers the controller itself, no socket exists yet, so those events are
	// dropped quietly and count as success.
	if (!init_net.genl_sock)
		return 0;
	sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	genl_family *family;
	if (!msg)
		return -ENOBUFS;
	int ret;
	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		family = (genl_family *)data;
		ret = ctrl_fill_info(family, 0, 0, 0, msg, (u8)event);
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP:
		family = ((genl_multicast_group *)data)->family;
		ret = ctrl_fill_mcgrp_info((genl_multicast_group *)data, 0, 0, 0, msg, (u8)event);
		break;
	default:
		kfree_skb(msg);
		return -EINVAL;
	}
	if (ret < 0) {
		kfree_skb(msg);
		return ret;
	}
	// A family without netnsok is visible only in init_net, so its events stay there. Either send
	// consumes msg, and the result is ignored because having no listener is normal.
	if (family->netnsok)
		(void)genlmsg_multicast_allns(msg, 0, GENL_ID_CTRL, GFP_ATOMIC);
	else
		(void)nlmsg_multicast(init_net.genl_sock, msg, 0, GENL_ID_CTRL, GFP_KERNEL);
	return 0;
}

// The string rule matters for ctrl_getfamily, which passes the raw attribute to strcmp and so
// relies on a terminated name that fits GENL_NAMSIZ.
const nla_rule ctrl_policy[CTRL_ATTR_MAX + 1] = {
	[CTRL_ATTR_UNSPEC] = {},
	[CTRL_ATTR_FAMILY_ID] = {PT_U16, 0},
	[CTRL_ATTR_FAMILY_NAME] = {PT_NUL_STRING, GENL_NAMSIZ - 1},
	[CTRL_ATTR_VERSION] = {},
	[CTRL_ATTR_HDRSIZE] = {},
	[CTRL_ATTR_MAXATTR] = {},
	[CTRL_ATTR_OPS] = {},
	[CTRL_ATTR_MCAST_GROUPS] = {},
};

// Resumable dump: args[0] holds the chain and args[1] the position in it of the family that did
// not fit. If the third visible family of chain 3 fails, 3 and 3 are saved; the next call skips
// counts 1 and 2 and writes the third again.
int ctrl_dumpfamily(sk_buff *skb, netlink_callback *cb)
{
	int fams_to_skip = (int)cb->args[1];
	int chains_to_skip = (int)cb->args[0];
	int n = 0, i;
	struct net *net = sock_net(skb->sk);
	for (i = chains_to_skip; i < (int)GENL_FAM_TAB_SIZE; i++) {
		n = 0;
		genl_family *rt;
		list_for_each_entry(rt, &family_ht[i], family_list) {
			// Hidden families are passed over before the count, so the saved position refers to
			// visible families only.
			if (!rt->netnsok && !net_eq(net, &init_net))
				continue;
			if (++n < fams_to_skip)
				continue;
			if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
					   CTRL_CMD_NEWFAMILY) < 0)
				goto errout;
		}
		// The skip applies only to the chain where the last call stopped; later chains start at
		// their first family.
		fams_to_skip = 0;
	}
errout:
	// After the last chain i equals the table size, so the next call writes nothing and returns a
	// length of 0, which ends the dump.
	cb->args[0] = i;
	cb->args[1] = n;
	return (int)skb->len;
}

// Looks up by name if one is given, otherwise by id; with neither the answer is -EINVAL. It runs
// from genl_rcv_msg under genl_mutex, so the family cannot be unregistered while it is described.
int ctrl_getfamily(sk_buff *skb, genl_info *info)
{
	genl_family *res = nullptr;
	int err = -EINVAL;
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		res = genl_family_find_byname((const char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
		err = -ENOENT;
	} else if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
		err = -ENOENT;
	}
	if (!res)
		return err;
	// Gives the same error as an unknown family, so other namespaces cannot tell that it exists.
	if (!res->netnsok && !net_eq(info->net, &init_net))
		return -ENOENT;
	sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOBUFS;
	if (ctrl_fill_info(res, info->snd_pid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY) < 0) {
		kfree_skb(msg);
		return -ENOBUFS;
	}
	return nlmsg_unicast(info->net->genl_sock, msg, info->snd_pid);
}

genl_ops genl_ctrl_ops = {
	.cmd = CTRL_CMD_GETFAMILY,
	.flags = 0,
	.policy = ctrl_policy,
	.doit = ctrl_getfamily,
	.dumpit = ctrl_dumpfamily,
	.done = nullptr,
	.ops_list = {},
};

// Checks run from cheap to specific: family, namespace, length, command, permission. The length
// test must precede the read of hdr->cmd, because it proves that the generic header and the
// family's own header are present.
int genl_rcv_msg(sk_buff *skb, nlmsghdr *nlh) __requires(genl_mutex)
{
	struct net *net = sock_net(skb->sk);
	genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
	if (!family)
		return -ENOENT;
	if (!family->netnsok && !net_eq(net, &init_net))
		return -ENOENT;
	int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
	if (nlh->nlmsg_len < (unsigned)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	auto *hdr = (genlmsghdr *)nlmsg_data(nlh);
	genl_ops *ops = genl_get_cmd(hdr->cmd, family);
	if (!ops)
		return -EOPNOTSUPP;
	if ((ops->flags & GENL_ADMIN_PERM) && security_netlink_recv(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlh->nlmsg_flags & NLM_F_DUMP) {
		if (!ops->dumpit)
			return -EOPNOTSUPP;
		// The mutex is dropped around the dump start because the socket was created with this same
		// mutex for its dump handling. It is retaken before returning, as genl_rcv expects to
		// unlock it.
		genl_unlock();
		int err = netlink_dump_start(net->genl_sock, skb, nlh, ops->dumpit, ops->done);
		genl_lock();
		return err;
	}
	if (!ops->doit)
		return -EOPNOTSUPP;
	// There is one attrbuf per family, shared by all its requests; the held mutex keeps a second
	// request from overwriting it while doit runs. A family with maxattr 0 has no buffer, so
	// nothing is parsed and info.attrs is null.
	if (family->attrbuf) {
		int err = nlmsg_parse(nlh, hdrlen, family->attrbuf, (int)family->maxattr, ops->policy);
		if (err < 0)
			return err;
	}
	genl_info info = {
		.snd_seq = nlh->nlmsg_seq,
		.snd_pid = NETLINK_CB(skb).pid,
		.nlhdr = nlh,
		.genlhdr = hdr,
		.userhdr = (char *)hdr + GENL_HDRLEN,
		.attrs = family->attrbuf,
		.net = net,
	};
	return ops->doit(skb, &info);
}

// Takes the mutex once for the whole buffer, which may carry several messages; each is passed to
// genl_rcv_msg with the lock held.
void genl_rcv(sk_buff *skb)
{
	genl_lock();
	(void)netlink_rcv_skb(skb, genl_rcv_msg);
	genl_unlock();
}

unsigned int genl_groups_count() { return (unsigned)(mc_groups_longs * BITS_PER_LONG); }

// Failure in init_net is fatal, while any other namespace simply fails to be created with -ENOMEM.
int genl_pernet_init(struct net *net)
{
	net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, genl_groups_count(), genl_rcv, &genl_mutex, nullptr);
	if (!net->genl_sock && net_eq(net, &init_net))
		panic("GENL: Cannot initialize generic netlink\n");
	if (!net->genl_sock)
		return -ENOMEM;
	return 0;
}

void genl_pernet_exit(struct net *net)
{
	netlink_kernel_release(net->genl_sock);
	net->genl_sock = nullptr;
}

pernet_operations genl_pernet_ops = {
	.list = {},
	.init = genl_pernet_init,
	.exit = genl_pernet_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init genl_init()
{
	// The chain heads must be valid before any lookup, and the first registration below already
	// searches them by name.
	for (auto &h : family_ht)
		INIT_LIST_HEAD(&h);
	int err = genl_register_family(&genl_ctrl);
	if (err < 0)
		goto problem;
	err = genl_register_ops(&genl_ctrl, &genl_ctrl_ops);
	if (err < 0)
		goto problem;
	netlink_set_nonroot(NETLINK_GENERIC, NL_NONROOT_RECV);
	// Creates the sockets. The notify group is registered after this, so its registration also
	// updates the group count of the live protocol table.
	err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		goto problem;
	err = genl_register_mc_group(&genl_ctrl, &notify_grp);
	if (err < 0)
		goto problem;
	return 0;
problem:
	panic("GENL: Cannot register controller: %d\n", err);
}

} // namespace

extern "C" {

// Picks the lowest free number, grows the bitmap if needed, and publishes the group only after all
// steps that can fail have succeeded.
int genl_register_mc_group(genl_family *family, genl_multicast_group *grp)
{
	BUG_ON(grp->name[0] == '\0');
	genl_lock();
	unsigned long id;
	int err = 0;
	// The controller's group has a fixed number because genl_ctrl_event sends to GENL_ID_CTRL
	// directly.
	if (grp == &notify_grp) {
		id = GENL_ID_CTRL;
	} else {
		for (id = 0; id < mc_groups_longs * BITS_PER_LONG && test_bit((long)id, mc_groups); id++)
			;
	}
	// With 64-bit longs and bits 0 to 63 taken, the search stops at id 64; the bitmap grows from 8
	// to 16 bytes and bit 64 is the first of the new word. One extra word is enough, as the search
	// never stops further than one past the end.
	if (id >= mc_groups_longs * BITS_PER_LONG) {
		size_t nlen = (mc_groups_longs + 1) * sizeof(unsigned long);
		unsigned long *n;
		if (mc_groups == &mc_group_start) {
			n = (unsigned long *)kzalloc(nlen, GFP_KERNEL);
			if (n)
				*n = mc_group_start;
		} else {
			n = (unsigned long *)krealloc(mc_groups, nlen, GFP_KERNEL);
			// krealloc leaves the added word uninitialised, and stray bits there would mark free
			// numbers as used.
			if (n)
				n[mc_groups_longs] = 0;
		}
		if (!n) {
			err = -ENOMEM;
			goto out;
		}
		mc_groups = n;
		mc_groups_longs++;
	}
	// The group count lives in the protocol's one table, which every
	// namespace's socket shares: one change under the table lock covers
	// them all, with no walk of the namespace list that could meet a
	// namespace freed while the change waited for the lock.
	if (init_net.genl_sock) {
		err = netlink_change_ngroups(init_net.genl_sock, (unsigned)(mc_groups_longs * BITS_PER_LONG));
		if (err)
			goto out;
	}
	grp->id = (u32)id;
	set_bit((long)id, mc_groups);
	list_add_tail(&grp->list, &family->mcast_groups);
	grp->family = family;
	genl_unlock();
	(void)genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, grp);
	return 0;
out:
	genl_unlock();
	return err;
}

// genl mutex held. Listeners in every namespace lose the group before its
// number can be handed out again.
void __genl_unregister_mc_group(genl_family *family, genl_multicast_group *grp)
{
	// Unregistering clears grp->family, so a second attempt for the same group stops here.
	BUG_ON(grp->family != family);
	// The protocol's member list spans the namespaces: one pass through
	// any kernel socket of it reaches every listener.
	if (init_net.genl_sock)
		netlink_clear_multicast_users(init_net.genl_sock, grp->id);
	clear_bit((long)grp->id, mc_groups);
	list_del(&grp->list);
	(void)genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, grp);
	// Cleared only after the event, whose message reads both the number and the family.
	grp->id = 0;
	grp->family = nullptr;
}

void genl_unregister_mc_group(genl_family *family, genl_multicast_group *grp)
{
	genl_lock();
	__genl_unregister_mc_group(family, grp);
	genl_unlock();
}

// Needs at least one of doit and dumpit. The capability flags are derived here from the handlers
// present, and userspace sees them through ctrl_fill_info.
int genl_register_ops(genl_family *family, genl_ops *ops)
{
	if (!ops->dumpit && !ops->doit)
		return -EINVAL;
	// The look for the command and the append are one step: two
	// registrations of one command cannot both pass.
	genl_lock();
	if (genl_get_cmd(ops->cmd, family)) {
		genl_unlock();
		return -EEXIST;
	}
	if (ops->dumpit)
		ops->flags |= GENL_CMD_CAP_DUMP;
	if (ops->doit)
		ops->flags |= GENL_CMD_CAP_DO;
	if (ops->policy)
		ops->flags |= GENL_CMD_CAP_HASPOL;
	list_add_tail(&ops->ops_list, &family->ops_list);
	genl_unlock();
	return 0;
}

int genl_unregister_ops(genl_family *family, genl_ops *ops)
{
	genl_lock();
	genl_ops *rc;
	list_for_each_entry(rc, &family->ops_list, ops_list) {
		// Matches the object itself, not its command number, so a different ops with the same
		// command gives -ENOENT.
		if (rc == ops) {
			list_del(&ops->ops_list);
			genl_unlock();
			return 0;
		}
	}
	genl_unlock();
	return -ENOENT;
}

// The id must be GENL_ID_GENERATE or lie within GENL_MIN_ID to GENL_MAX_ID. Both name and id must
// be unique. The family is linked into the table last, so the dispatcher cannot find it before its
// buffer exists.
int genl_register_family(genl_family *family)
{
	if (family->id && family->id < GENL_MIN_ID)
		return -EINVAL;
	if (family->id > GENL_MAX_ID)
		return -EINVAL;
	genl_lock();
	int err = -EEXIST;
	genl_family *same = genl_family_find_byname(family->name);
	// A family registered a second time keeps its commands and groups.
	if (same != family) {
		INIT_LIST_HEAD(&family->ops_list);
		INIT_LIST_HEAD(&family->mcast_groups);
	}
	if (same)
		goto errout;
	if (family->id == GENL_ID_GENERATE) {
		unsigned newid = genl_generate_id();
		if (!newid) {
			err = -ENOMEM;
			goto errout;
		}
		family->id = newid;
	} else if (genl_family_find_byid(family->id)) {
		goto errout;
	}
	if (family->maxattr) {
		// One slot more than maxattr, because the parsed table is indexed by attribute type from 0
		// to maxattr inclusive.
		family->attrbuf = (nla_header **)kmalloc(sizeof(nla_header *) * (family->maxattr + 1), GFP_KERNEL);
		if (!family->attrbuf) {
			err = -ENOMEM;
			goto errout;
		}
	} else {
		family->attrbuf = nullptr;
	}
	list_add_tail(&family->family_list, genl_family_chain(family->id));
	genl_unlock();
	(void)genl_ctrl_event(CTRL_CMD_NEWFAMILY, family);
	return 0;
errout:
	genl_unlock();
	return err;
}

// All or nothing: if one command is refused, the family is unregistered again and the caller gets
// the error from that command.
int genl_register_family_with_ops(genl_family *family, genl_ops *ops, size_t n_ops)
{
	int err = genl_register_family(family);
	if (err)
		return err;
	for (size_t i = 0; i < n_ops; i++) {
		err = genl_register_ops(family, &ops[i]);
		if (err) {
			(void)genl_unregister_family(family);
			return err;
		}
	}
	return 0;
}

int genl_unregister_family(genl_family *family)
{
	genl_multicast_group *grp, *tmp;
	genl_lock();
	// The safe iterator is required because each call unlinks the current group. Groups go first,
	// while the family is still registered, as their events carry its name and id.
	list_for_each_entry_safe(grp, tmp, &family->mcast_groups, list)
		__genl_unregister_mc_group(family, grp);
	genl_family *rc;
	list_for_each_entry(rc, genl_family_chain(family->id), family_list) {
		if (family->id != rc->id || strcmp(rc->name, family->name))
			continue;
		list_del(&rc->family_list);
		// Empties the list in one step, so the later DELFAMILY message contains no command
		// section.
		INIT_LIST_HEAD(&family->ops_list);
		genl_unlock();
		// May run after the unlock: the family is already off its chain, and a handler using the
		// buffer would have held the mutex until it finished.
		kfree(family->attrbuf);
		family->attrbuf = nullptr;
		(void)genl_ctrl_event(CTRL_CMD_DELFAMILY, family);
		return 0;
	}
	genl_unlock();
	return -ENOENT;
}

// Every namespace gets the message, even after one had no listener.
int genlmsg_multicast_allns(sk_buff *skb, u32 pid, unsigned int group, gfp_t flags)
{
	struct net *net, *prev = nullptr;
	int delivered = 0, err = -ESRCH;
	list_for_each_entry(net, &net_namespace_list, list) {
		if (!net->genl_sock)
			continue;
		// Sending lags one namespace behind, so the last one can take the original: three
		// namespaces need only two clones.
		if (prev) {
			sk_buff *tmp = skb_clone(skb, flags);
			if (!tmp) {
				kfree_skb(skb);
				return -ENOMEM;
			}
			int e = nlmsg_multicast(prev->genl_sock, tmp, pid, group, flags);
			if (e == 0)
				delivered = 1;
			else
				err = e;
		}
		prev = net;
	}
	if (!prev) {
		kfree_skb(skb);
		return err;
	}
	int e = nlmsg_multicast(prev->genl_sock, skb, pid, group, flags);
	if (e == 0)
		delivered = 1;
	else
		err = e;
	return delivered ? 0 : err;
}

} // extern "C"

// Runs at an early initcall level, so the table is ready before families registered from later
// levels arrive.
core_initcall(genl_init);
