/*
 * Declares the calls that move netlink buffers and defines inline helpers that write and read the
 * messages in them. A sender reserves a header with nlmsg_put, appends attributes with the nla_put
 * family, fixes the length with nlmsg_end and passes the buffer to nlmsg_unicast or
 * nlmsg_multicast. If something does not fit, nlmsg_cancel or nla_nest_cancel cuts the buffer back
 * to where the unfinished part began. A receiver uses nlmsg_parse to fill a table of attributes,
 * which the nla_get helpers read.
 */
#pragma once
// Netlink sockets, kernel side: the per-packet control block, kernel
// sockets with their input functions, unicast, multicast, dumps and
// acknowledgements.
#include "net/netlink.h"
#include "vorix/capability.h"
#include "vorix/compiler.h"
#include "vorix/errno.h"
#include "vorix/netlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/socket.h"
#include "vorix/types.h"

struct cred;
struct file;
struct module;
struct mutex;
struct net;
struct notifier_block;
struct pid;
struct sock;

struct netlink_skb_parms {
	ucred creds; // the sender's, as numbers: zero for the kernel
	u32 pid;     // the sender's port id
	u32 dst_group;
	kernel_cap_t eff_cap;
	u32 loginuid;
	u32 sessionid;
	u32 sid;
};
// NETLINK_CB overlays this record on cb, so a larger one would overwrite the sk_buff fields after
// it.
static_assert(sizeof(netlink_skb_parms) <= sizeof(((sk_buff *)nullptr)->cb));

#define NETLINK_CB(skb) (*(netlink_skb_parms *)&((skb)->cb))
#define NETLINK_CREDS(skb) (&NETLINK_CB((skb)).creds)

struct netlink_callback {
	sk_buff *skb;
	const nlmsghdr *nlh;
	int (*dump)(sk_buff *skb, netlink_callback *cb);
	int (*done)(netlink_callback *cb);
	int family;
	long args[6];
};

struct netlink_notify {
	struct net *net;
	int pid;
	int protocol;
};

#define NL_NONROOT_RECV 0x1
#define NL_NONROOT_SEND 0x2

// The size of a dump part, and a good size for a kernel message.
#define NLMSG_GOODSIZE 3584
// The payload that still leaves room for the header: 3584 - 16 = 3568.
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

__BEGIN_C
struct sock *netlink_kernel_create(struct net *net, int unit, unsigned int groups, void (*input)(sk_buff *skb),
				   struct mutex *cb_mutex, module *module);
void netlink_kernel_release(struct sock *sk);
[[nodiscard]] int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
[[nodiscard]] int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
void netlink_clear_multicast_users(struct sock *sk, unsigned int group);
void netlink_ack(sk_buff *in_skb, nlmsghdr *nlh, int err);
int netlink_has_listeners(struct sock *sk, unsigned int group);
[[nodiscard]] int netlink_unicast(struct sock *ssk, sk_buff *skb, u32 pid, int nonblock);
[[nodiscard]] int netlink_broadcast(struct sock *ssk, sk_buff *skb, u32 pid, u32 group, gfp_t allocation);
[[nodiscard]] int netlink_broadcast_filtered(struct sock *ssk, sk_buff *skb, u32 pid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, sk_buff *skb, void *data), void *filter_data);
void netlink_set_err(struct sock *ssk, u32 pid, u32 group, int code);
int netlink_register_notifier(notifier_block *nb);
[[nodiscard]] int netlink_unregister_notifier(notifier_block *nb);
void netlink_set_nonroot(int protocol, unsigned int flag);
struct sock *netlink_getsockbyfilp(struct file *filp);
[[nodiscard]] int netlink_attachskb(struct sock *sk, sk_buff *skb, long *timeo, struct sock *ssk);
void netlink_detachskb(struct sock *sk, sk_buff *skb);
int netlink_sendskb(struct sock *sk, sk_buff *skb);
[[nodiscard]] int netlink_dump_start(struct sock *ssk, sk_buff *skb, const nlmsghdr *nlh,
		       int (*dump)(sk_buff *skb, netlink_callback *), int (*done)(netlink_callback *));
int netlink_rcv_skb(sk_buff *skb, int (*cb)(sk_buff *, nlmsghdr *));
[[nodiscard]] int nlmsg_notify(struct sock *sk, sk_buff *skb, u32 pid, unsigned int group, int report, gfp_t flags);
sk_buff *nlmsg_new(size_t payload, gfp_t flags);
kernel_cap_t *netlink_skb_eff_cap(sk_buff *skb);
__END_C

// Message helpers over a buffer being filled.
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
// Space used in the buffer, whereas nlmsg_msg_size is the value for nlmsg_len: a payload of 5
// gives 24 here and 21 there.
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline nla_header *nlmsg_attrdata(const nlmsghdr *nlh, int hdrlen)
{
	return (nla_header *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
// The cast keeps the subtraction signed. The result is negative when the message ends inside the
// header's padding: nlmsg_len 17 with hdrlen 1 gives 1 - 4 = -3.
static inline int nlmsg_attrlen(const nlmsghdr *nlh, int hdrlen) { return nlmsg_len(nlh) - (int)NLMSG_ALIGN(hdrlen); }

// Parses a message's attributes after its fixed header: -EINVAL when the
// message is shorter than that header.
[[nodiscard]] static inline int nlmsg_parse(const nlmsghdr *nlh, int hdrlen, nla_header **tb, int maxtype,
					    const nla_rule *policy)
{
	// A hdrlen of 12 needs nlmsg_len of at least 28; shorter messages are refused before any
	// attribute address is formed.
	if (nlh->nlmsg_len < (unsigned)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

// Does not check for room, which nlmsg_put does first, and leaves the payload for the caller to
// fill.
static inline nlmsghdr *__nlmsg_put(sk_buff *skb, u32 pid, u32 seq, int type, int len, int flags)
{
	int size = nlmsg_msg_size(len);
	nlmsghdr *nlh = (nlmsghdr *)skb_put(skb, (unsigned)NLMSG_ALIGN(size));
	nlh->nlmsg_type = (unsigned short)type;
	nlh->nlmsg_len = (unsigned)size;
	nlh->nlmsg_flags = (unsigned short)flags;
	nlh->nlmsg_pid = pid;
	nlh->nlmsg_seq = seq;
	// The padding travels with the message, so it is cleared instead of carrying old memory: with
	// len 5, the three bytes after the payload.
	if (NLMSG_ALIGN(size) - size)
		__builtin_memset((unsigned char *)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN(size) - size);
	return nlh;
}

// A new message at the tail, or nullptr when it does not fit.
static inline nlmsghdr *nlmsg_put(sk_buff *skb, u32 pid, u32 seq, int type, int payload, int flags)
{
	if (unlikely(skb_tailroom(skb) < nlmsg_total_size(payload)))
		return nullptr;
	return __nlmsg_put(skb, pid, seq, type, payload, flags);
}

// Recomputes the length from the tail, so it must run after the last attribute is added. The
// result is the length of the whole buffer, not of this message.
static inline int nlmsg_end(sk_buff *skb, nlmsghdr *nlh)
{
	nlh->nlmsg_len = (unsigned)(skb_tail_pointer(skb) - (unsigned char *)nlh);
	return (int)skb->len;
}

// A null mark leaves the buffer alone, so cancelling after a failed nlmsg_put or nla_nest_start is
// harmless. Otherwise mark must point into this buffer's data, and everything from it onwards is
// dropped.
static inline void nlmsg_trim(sk_buff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, (unsigned)((const unsigned char *)mark - skb->data));
}

static inline void nlmsg_cancel(sk_buff *skb, nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }
static inline void nlmsg_free(sk_buff *skb) { kfree_skb(skb); }

// Never waits for room at the receiver. A positive result from netlink_unicast becomes 0, so
// callers need only test for non-zero.
[[nodiscard]] static inline int nlmsg_unicast(struct sock *sk, sk_buff *skb, u32 pid)
{
	int err = netlink_unicast(sk, skb, pid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

[[nodiscard]] static inline int nlmsg_multicast(struct sock *sk, sk_buff *skb, u32 pid, unsigned int group, gfp_t flags)
{
	NETLINK_CB(skb).dst_group = group;
	int err = netlink_broadcast(sk, skb, pid, group, flags);
	return err > 0 ? 0 : err;
}

// The tail is noted before nla_put because the new attribute's header lands there. That header
// starts with no payload; nla_nest_end later widens it over the attributes added in between.
static inline nla_header *nla_nest_start(sk_buff *skb, int attrtype)
{
	nla_header *start = (nla_header *)skb_tail_pointer(skb);
	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}

static inline int nla_nest_end(sk_buff *skb, nla_header *start)
{
	// The length field has 16 bits, so a nest, its own header included, must stay below 65536
	// bytes.
	start->len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	return (int)skb->len;
}

static inline void nla_nest_cancel(sk_buff *skb, nla_header *start) { nlmsg_trim(skb, start); }

[[nodiscard]] static inline int nla_put_u8(sk_buff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
[[nodiscard]] static inline int nla_put_u16(sk_buff *skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
[[nodiscard]] static inline int nla_put_u32(sk_buff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
[[nodiscard]] static inline int nla_put_u64(sk_buff *skb, int type, u64 v) { return nla_put(skb, type, 8, &v); }
// The terminating NUL is sent too: "eth0" takes 5 bytes.
[[nodiscard]] static inline int nla_put_string(sk_buff *skb, int type, const char *s)
{
	return nla_put(skb, type, (int)__builtin_strlen(s) + 1, s);
}
[[nodiscard]] static inline int nla_put_flag(sk_buff *skb, int type) { return nla_put(skb, type, 0, nullptr); }
// The fixed-width getters do not look at the attribute's length; the caller must already know that
// the payload is wide enough.
static inline u8 nla_get_u8(const nla_header *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const nla_header *nla) { return *(const u16 *)nla_data(nla); }
static inline u32 nla_get_u32(const nla_header *nla) { return *(const u32 *)nla_data(nla); }
static inline u64 nla_get_u64(const nla_header *nla)
{
	// Attributes are aligned to 4 bytes only, so a 64-bit value may be misaligned and is copied
	// out bytewise.
	u64 v;
	__builtin_memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
