/*
 * Describes generic netlink families and builds their messages. A sender calls genlmsg_put,
 * appends attributes, then closes the message with genlmsg_end or drops it with genlmsg_cancel.
 * The pointer from genlmsg_put ties these calls together, as the other two find the netlink header
 * by stepping back from it.
 */
#pragma once
// Generic netlink, kernel side: families with their commands and
// multicast groups, and the controller that names them.
#include "vorix/compiler.h"
#include "vorix/genetlink_abi.h"
#include "vorix/list.h"
#include "vorix/netlink.h"

struct net;

struct genl_family;

struct genl_multicast_group {
	genl_family *family;
	list_head list;
	char name[GENL_NAMSIZ];
	u32 id;
};

struct genl_family {
	unsigned int id;
	// Bytes of the family's own header, which sits between the generic header and the attributes.
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	bool netnsok;
	nla_header **attrbuf;
	list_head ops_list;
	list_head family_list;
	list_head mcast_groups;
};

struct genl_info {
	u32 snd_seq;
	u32 snd_pid;
	nlmsghdr *nlhdr;
	genlmsghdr *genlhdr;
	void *userhdr;
	nla_header **attrs;
	struct net *net;
};

struct genl_ops {
	u8 cmd;
	unsigned int flags;
	const nla_rule *policy;
	int (*doit)(sk_buff *skb, genl_info *info);
	int (*dumpit)(sk_buff *skb, netlink_callback *cb);
	int (*done)(netlink_callback *cb);
	list_head ops_list;
};

__BEGIN_C
[[nodiscard]] int genl_register_family(genl_family *family);
[[nodiscard]] int genl_register_family_with_ops(genl_family *family, genl_ops *ops, size_t n_ops);
[[nodiscard]] int genl_unregister_family(genl_family *family);
[[nodiscard]] int genl_register_ops(genl_family *family, genl_ops *ops);
[[nodiscard]] int genl_unregister_ops(genl_family *family, genl_ops *ops);
[[nodiscard]] int genl_register_mc_group(genl_family *family, genl_multicast_group *grp);
void genl_unregister_mc_group(genl_family *family, genl_multicast_group *grp);
void __genl_unregister_mc_group(genl_family *family, genl_multicast_group *grp);
[[nodiscard]] int genlmsg_multicast_allns(sk_buff *skb, u32 pid, unsigned int group, gfp_t flags);
__END_C

static inline void *genlmsg_put(sk_buff *skb, u32 pid, u32 seq, genl_family *family, int flags, u8 cmd)
{
	// The payload covers both headers: with hdrsize 8 it is 4 + 8 = 12 bytes.
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, (int)family->id, GENL_HDRLEN + (int)family->hdrsize, flags);
	// No room left in the skb; callers must test for null before passing the result on.
	if (!nlh)
		return nullptr;
	auto *hdr = (genlmsghdr *)nlmsg_data(nlh);
	hdr->cmd = cmd;
	// The message has one byte for the version, so only values up to 255 survive.
	hdr->version = (u8)family->version;
	hdr->reserved = 0;
	// Points just past the generic header, at the family's own header or, when hdrsize is 0, where
	// attributes begin.
	return (char *)hdr + GENL_HDRLEN;
}

static inline int genlmsg_end(sk_buff *skb, void *hdr)
{
	// hdr must be exactly what genlmsg_put returned: the fixed step back does not involve hdrsize.
	return nlmsg_end(skb, (nlmsghdr *)((char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline void genlmsg_cancel(sk_buff *skb, void *hdr)
{
	nlmsg_cancel(skb, (nlmsghdr *)((char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
