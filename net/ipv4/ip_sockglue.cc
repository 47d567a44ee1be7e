// The IPv4 level of setsockopt and getsockopt, the IPv4 control
// messages, the router-alert registrations and the extended error queue.
#include "net/compat.h"
#include "net/icmp.h"
#include "net/inet_connection_sock.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "vorix/capability.h"
#include "vorix/errqueue.h"
#include "vorix/export.h"
#include "vorix/igmp.h"
#include "vorix/netdevice.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Builds the control messages for one received packet. The enabled bits in cmsg_flags are walked
// by shifting right one place per block, so the order of the blocks must match the order of the
// IP_CMSG_ bits. Moving a block, or adding one in the middle, would make it answer for another
// option. The walk ends as soon as no higher bit remains: with just IP_PKTINFO on, the first shift
// gives 0 and the function returns.
void ip_cmsg_recv(msghdr *msg, sk_buff *skb)
{
	inet_sock *inet = inet_sk(skb->sk);
	unsigned flags = inet->cmsg_flags;

	if (flags & IP_CMSG_PKTINFO) {
		in_pktinfo info;
		rtable *rt = skb_rtable(skb);
		info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
		// A packet may arrive here without a route attached; the interface and the specific
		// destination are then reported as 0.
		info.ipi_ifindex = rt ? rt->rt_iif : 0;
		info.ipi_spec_dst.s_addr = rt ? rt->rt_spec_dst : 0;
		(void)put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
	}
	if ((flags >>= 1) == 0)
		return;
	if (flags & 1) {
		int ttl = ip_hdr(skb)->ttl;
		(void)put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
	}
	if ((flags >>= 1) == 0)
		return;
	if (flags & 1)
		(void)put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
	if ((flags >>= 1) == 0)
		return;
	// An option bit alone is not enough: a packet whose header carried no options yields no
	// message. The raw options start right after the fixed IP header, hence ip_hdr(skb) + 1.
	if ((flags & 1) && IPCB(skb)->opt.optlen)
		(void)put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
	if ((flags >>= 1) == 0)
		return;
	if ((flags & 1) && IPCB(skb)->opt.optlen) {
		ip_options_buf opt;
		// The received options are turned into ones fit for a reply and then put back into wire
		// form, because the user gets bytes to send and not the kernel's parsed form. If the echo
		// fails, the message is left out.
		if (ip_options_echo(&opt.opt, skb) == 0) {
			ip_options_undo(&opt.opt);
			(void)put_cmsg(msg, SOL_IP, IP_RETOPTS, opt.opt.optlen, opt.opt.__data);
		}
	}
	if ((flags >>= 1) == 0)
		return;
	// No security layer provides packet contexts.
	if ((flags >>= 1) == 0)
		return;
	if (flags & 1) {
		sockaddr_in sin;
		const iphdr *iph = ip_hdr(skb);
		u16 *ports = (u16 *)skb_transport_header(skb);
		// Two 16-bit ports take 4 bytes, so the packet must reach at least that far past the start
		// of its transport header; otherwise ports[1] would read beyond the data. A shorter packet
		// gets no IP_ORIGDSTADDR message.
		if (skb_transport_offset(skb) + 4 > (int)skb->len)
			return;
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = iph->daddr;
		sin.sin_port = ports[1];
		// The padding goes to user space with the rest of the structure, so it must not hold old
		// stack bytes.
		memset(sin.sin_zero, 0, sizeof(sin.sin_zero));
		(void)put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
	}
}

// Reads the sender's control messages into ipc. Messages of other levels are skipped, while an
// unknown type at SOL_IP fails the call. Nothing stored earlier is undone on an error, so ipc->opt
// may already be set when this returns a failure.
int ip_cmsg_send(struct net *net, msghdr *msg, ipcm_cookie *ipc)
{
	for (cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = cmsg_nxthdr(msg, cmsg)) {
		// The length comes from the sender and is checked before any field derived from it is
		// used; the subtraction for IP_RETOPTS below depends on that.
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_IP)
			continue;
		switch (cmsg->cmsg_type) {
		case IP_RETOPTS: {
			int len = (int)(cmsg->cmsg_len - CMSG_ALIGN(sizeof(cmsghdr)));
			// IP options cannot exceed 40 bytes, as the header length field allows 60 bytes in
			// total and 20 are fixed. Longer data is cut to 40 here, whereas
			// setsockopt(IP_OPTIONS) refuses it.
			int err = ip_options_get(net, &ipc->opt, CMSG_DATA(cmsg), len < 40 ? len : 40);
			if (err)
				return err;
			break;
		}
		case IP_PKTINFO: {
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
				return -EINVAL;
			auto *info = (in_pktinfo *)CMSG_DATA(cmsg);
			ipc->oif = info->ipi_ifindex;
			ipc->addr = info->ipi_spec_dst.s_addr;
			break;
		}
		default:
			return -EINVAL;
		}
	}
	return 0;
}

// Adds a raw socket to the router-alert chain or takes it off. A socket can be on the chain once:
// a second registration gets -EADDRINUSE, and removing one that is not there gets -ENOBUFS, the
// same answer as a failed allocation.
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->num == IPPROTO_RAW)
		return -EINVAL;
	// Allocated before the lock is taken, since GFP_KERNEL may sleep and that is not allowed under
	// ip_ra_lock.
	ip_ra_chain *new_ra = on ? (ip_ra_chain *)kmalloc(sizeof(ip_ra_chain), GFP_KERNEL) : nullptr;

	write_lock_bh(&ip_ra_lock);
	ip_ra_chain **rap;
	// rap points at the link and not at the entry, so the same pointer serves to unlink a match
	// or, once the loop runs out, to append at the tail.
	for (rap = &ip_ra_chain_head; *rap; rap = &(*rap)->next) {
		ip_ra_chain *ra = *rap;
		if (ra->sk == sk) {
			if (on) {
				write_unlock_bh(&ip_ra_lock);
				kfree(new_ra);
				return -EADDRINUSE;
			}
			*rap = ra->next;
			write_unlock_bh(&ip_ra_lock);
			if (ra->destructor)
				ra->destructor(sk);
			sock_put(sk);
			synchronize_net();
			kfree(ra);
			return 0;
		}
	}
	// Reached with no match found. new_ra is null either because the allocation failed or because
	// this was a removal.
	if (!new_ra) {
		write_unlock_bh(&ip_ra_lock);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	new_ra->next = nullptr;
	*rap = new_ra;
	// The chain entry holds its own reference on the socket, paired with the sock_put in the
	// removal branch.
	sock_hold(sk);
	write_unlock_bh(&ip_ra_lock);
	return 0;
}

// Queues a received ICMP error on the socket's error queue, where ip_recv_error picks it up.
// Sockets that have not set IP_RECVERR get nothing. Failures are silent: without memory or queue
// room the report is dropped.
void ip_icmp_error(struct sock *sk, sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	if (!inet_sk(sk)->recverr)
		return;
	// The queue needs a buffer of its own, as the caller goes on using the one it passed. From
	// here on skb names the clone, and this function must queue it or free it.
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmp_hdr(skb)->type;
	serr->ee.ee_code = icmp_hdr(skb)->code;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// Records where the destination of the packet that caused the error lies, counted from the
	// network header. With a plain 20-byte outer IP header, 8 bytes of ICMP header and daddr at
	// byte 16 of the inner header, the offset is 20 + 8 + 16 = 44.
	serr->addr_offset = (u16)((u8 *)&(((iphdr *)(icmp_hdr(skb) + 1))->daddr) - skb_network_header(skb));
	serr->port = port;
	// Moves the start of the data to the payload, so that the reader gets the quoted payload and
	// not the headers. The headers stay in the buffer, which is why addr_offset still works later.
	if (skb_pull(skb, (unsigned)(payload - skb->data)) != nullptr) {
		skb_reset_transport_header(skb);
		if (sock_queue_err_skb(sk, skb) == 0)
			return;
	}
	kfree_skb(skb);
}

// Reports an error raised on this host, for which no ICMP packet exists. A buffer with just an IP
// header is made up so that ip_recv_error can find the destination the same way as for a real ICMP
// error.
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
	inet_sock *inet = inet_sk(sk);
	if (!inet->recverr)
		return;
	sk_buff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
	if (!skb)
		return;
	skb_put(skb, sizeof(iphdr));
	skb_reset_network_header(skb);
	iphdr *iph = ip_hdr(skb);
	// No other header field is filled in. The reader takes saddr from the header for ICMP errors
	// alone, so the rest of this header is not used for a local one.
	iph->daddr = daddr;
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_type = 0;
	serr->ee.ee_code = 0;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
	serr->port = port;
	// Pulls everything that was put, leaving a length of 0: the reader gets the error details and
	// the address, but no payload.
	__skb_pull(skb, (unsigned)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

// Takes one entry off the error queue and hands it over as payload, address and IP_RECVERR
// message. Returns the number of bytes copied, which is 0 for a local error, or -EAGAIN when the
// queue is empty. The entry is already off the queue when the copy starts, so a failed copy loses
// it.
int ip_recv_error(struct sock *sk, msghdr *msg, int len)
{
	struct {
		sock_extended_err ee;
		sockaddr_in offender;
	} errhdr;
	int err = -EAGAIN;
	sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
	if (!skb)
		return err;

	int copied = (int)skb->len;
	// A short buffer is no error: with 100 bytes queued and room for 60, 60 are copied, MSG_TRUNC
	// is set and the other 40 are gone.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (err)
		goto out_free;
	sock_recv_ts_and_drops(msg, sk, skb);
	{
		sock_exterr_skb *serr = SKB_EXT_ERR(skb);
		auto *sin = (sockaddr_in *)msg->msg_name;
		if (sin) {
			sin->sin_family = AF_INET;
			// The name returned is the destination of the packet that failed, found through the
			// offset stored at queueing time. The host that reported the error goes into offender
			// instead.
			memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
			sin->sin_port = serr->port;
			memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
		}
		memcpy(&errhdr.ee, &serr->ee, sizeof(sock_extended_err));
		// The whole structure is copied to the user, so the offender is cleared first; for a local
		// error it stays all zero.
		memset(&errhdr.offender, 0, sizeof(errhdr.offender));
		if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
			errhdr.offender.sin_family = AF_INET;
			errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
			if (inet_sk(sk)->cmsg_flags)
				ip_cmsg_recv(msg, skb);
		}
		(void)put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
		msg->msg_flags |= MSG_ERRQUEUE;
		err = copied;

		spin_lock_bh(&sk->sk_error_queue.lock);
		// Moves the pending error on to the next entry. If two errors are queued, ECONNREFUSED and
		// then EMSGSIZE, reading the first leaves sk_err at EMSGSIZE; reading the second sets it
		// to 0.
		sk->sk_err = 0;
		sk_buff *skb2 = skb_peek(&sk->sk_error_queue);
		if (skb2) {
			sk->sk_err = (int)SKB_EXT_ERR(skb2)->ee.ee_errno;
			// The queue lock is dropped before the callback runs, and the errno was copied out
			// while the entry was still protected by it.
			spin_unlock_bh(&sk->sk_error_queue.lock);
			sk->sk_error_report(sk);
		} else {
			spin_unlock_bh(&sk->sk_error_queue.lock);
		}
	}
out_free:
	kfree_skb(skb);
	return err;
}

// Reads an integer option that may be given as an int or as a single byte. Lengths 1 to 3 use the
// first byte alone, unsigned: 0xff becomes 255 and not -1, so -1 needs a full int. Length 0 gives
// 0 without an error, which is why some options test optlen again.
static int ip_opt_int(const char *optval, unsigned int optlen, int *val)
{
	*val = 0;
	if (optlen >= sizeof(int)) {
		if (get_user(*val, (int *)optval))
			return -EFAULT;
	} else if (optlen >= 1) {
		unsigned char ucval;
		if (get_user(ucval, (unsigned char *)optval))
			return -EFAULT;
		*val = ucval;
	}
	return 0;
}

// Names the options whose value is fetched before the switch in do_ip_setsockopt. A new integer
// option must be added here too, or its case would see val as 0. For options not listed, user
// memory is not touched at this step.
static bool ip_opt_is_int(int optname)
{
	switch (optname) {
	case IP_TOS:
	case IP_TTL:
	case IP_HDRINCL:
	case IP_ROUTER_ALERT:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PKTINFO:
	case IP_MTU_DISCOVER:
	case IP_RECVERR:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_FREEBIND:
	case IP_PASSSEC:
	case IP_TRANSPARENT:
	case IP_RECVORIGDSTADDR:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
	case IP_MULTICAST_ALL:
		return true;
	default:
		return false;
	}
}

static void ip_set_cmsg_flag(inet_sock *inet, unsigned bit, int val)
{
	if (val)
		inet->cmsg_flags = (u16)(inet->cmsg_flags | bit);
	else
		inet->cmsg_flags = (u16)(inet->cmsg_flags & ~bit);
}

// Group membership and source filters: one block of its own, the
// membership layer's calls behind it.
extern "C" int sysctl_optmem_max;
// A range test, so it relies on the option numbers from IP_ADD_MEMBERSHIP to MCAST_MSFILTER being
// one block. The default branches further down rely on it too.
static bool ip_mc_is_membership_opt(int optname)
{
	return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER;
}

// Maps the four IPv4 source options onto one call: the filter mode tells blocking (exclude) from
// source membership (include), and add tells setting from clearing.
static int ip_mc_sockopt_source(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
	ip_mreq_source mreqs;
	if (optlen != sizeof(mreqs))
		return -EINVAL;
	if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
		return -EFAULT;
	int omode, add;
	switch (optname) {
	case IP_BLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 1;
		break;
	case IP_UNBLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 0;
		break;
	case IP_ADD_SOURCE_MEMBERSHIP: {
		ip_mreqn mreq{};
		mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
		mreq.imr_address.s_addr = mreqs.imr_interface;
		int err = ip_mc_join_group(sk, &mreq);
		// Already being a member is fine here: joining a second source of the same group gets
		// -EADDRINUSE from the join, and the source must still be added.
		if (err && err != -EADDRINUSE)
			return err;
		omode = MCAST_INCLUDE;
		add = 1;
		break;
	}
	default: // IP_DROP_SOURCE_MEMBERSHIP
		omode = MCAST_INCLUDE;
		add = 0;
		break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, 0);
}

// The protocol-independent form of the source options. It names the interface by index instead of
// by address and carries full socket addresses, which are reduced to IPv4 ones after their
// families are checked.
static int ip_mc_sockopt_group_source(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
	if (optlen != sizeof(group_source_req))
		return -EINVAL;
	auto *greqs = (group_source_req *)kmalloc(sizeof(group_source_req), GFP_KERNEL);
	if (!greqs)
		return -ENOBUFS;
	int err = 0;
	if (copy_from_user(greqs, optval, sizeof(*greqs)))
		err = -EFAULT;
	auto *grp = (sockaddr_in *)&greqs->gsr_group, *src = (sockaddr_in *)&greqs->gsr_source;
	if (!err && (grp->sin_family != AF_INET || src->sin_family != AF_INET))
		err = -EADDRNOTAVAIL;
	ip_mreq_source mreqs{};
	int ifindex = (int)greqs->gsr_interface;
	mreqs.imr_multiaddr = grp->sin_addr.s_addr;
	mreqs.imr_sourceaddr = src->sin_addr.s_addr;
	// The request is freed before err is looked at, so the later returns have nothing to release.
	kfree(greqs);
	if (err)
		return err;
	int omode, add;
	switch (optname) {
	case MCAST_BLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 1;
		break;
	case MCAST_UNBLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 0;
		break;
	case MCAST_JOIN_SOURCE_GROUP: {
		ip_mreqn mreq{};
		mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
		mreq.imr_ifindex = ifindex;
		err = ip_mc_join_group(sk, &mreq);
		if (err && err != -EADDRINUSE)
			return err;
		omode = MCAST_INCLUDE;
		add = 1;
		break;
	}
	default: // MCAST_LEAVE_SOURCE_GROUP
		omode = MCAST_INCLUDE;
		add = 0;
		break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, ifindex);
}

// Replaces the whole source filter of a group. The user's length is bounded by sysctl_optmem_max
// before it is used for the allocation, and the source count inside the data is then checked
// against that length.
static int ip_mc_sockopt_msfilter(struct sock *sk, char *optval, unsigned int optlen)
{
	if (optlen < IP_MSFILTER_SIZE(0))
		return -EINVAL;
	if (optlen > (unsigned)sysctl_optmem_max)
		return -ENOBUFS;
	auto *msf = (ip_msfilter *)kmalloc(optlen, GFP_KERNEL);
	if (!msf)
		return -ENOBUFS;
	int err = 0;
	if (copy_from_user(msf, optval, optlen))
		err = -EFAULT;
	else if (msf->imsf_numsrc >= 0x3ffffffcU || msf->imsf_numsrc > (unsigned)sysctl_igmp_max_msf)
		err = -ENOBUFS;
	else if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
		err = -EINVAL;
	else
		err = ip_mc_msfilter(sk, msf, 0);
	kfree(msf);
	return err;
}

// Does the work of ip_mc_sockopt_msfilter for the protocol-independent layout, by building an
// ip_msfilter from it. One entry that is not AF_INET rejects the whole list, before the current
// filter is touched.
static int ip_mc_sockopt_group_filter(struct sock *sk, char *optval, unsigned int optlen)
{
	if (optlen < GROUP_FILTER_SIZE(0))
		return -EINVAL;
	if (optlen > (unsigned)sysctl_optmem_max)
		return -ENOBUFS;
	auto *gsf = (group_filter *)kmalloc(optlen, GFP_KERNEL);
	if (!gsf)
		return -ENOBUFS;
	int err;
	ip_msfilter *msf = nullptr;
	if (copy_from_user(gsf, optval, optlen)) {
		err = -EFAULT;
	} else if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > (unsigned)sysctl_igmp_max_msf) {
		err = -ENOBUFS;
	} else if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen) {
		err = -EINVAL;
	} else if (((sockaddr_in *)&gsf->gf_group)->sin_family != AF_INET) {
		err = -EADDRNOTAVAIL;
	} else {
		msf = (ip_msfilter *)kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL);
		if (!msf) {
			err = -ENOBUFS;
		} else {
			msf->imsf_multiaddr = ((sockaddr_in *)&gsf->gf_group)->sin_addr.s_addr;
			// The interface address is left out, as this form selects the interface by the index
			// passed to ip_mc_msfilter.
			msf->imsf_interface = 0;
			msf->imsf_fmode = gsf->gf_fmode;
			msf->imsf_numsrc = gsf->gf_numsrc;
			err = 0;
			for (unsigned i = 0; i < gsf->gf_numsrc; i++) {
				auto *psin = (sockaddr_in *)&gsf->gf_slist[i];
				if (psin->sin_family != AF_INET) {
					err = -EADDRNOTAVAIL;
					break;
				}
				msf->imsf_slist[i] = psin->sin_addr.s_addr;
			}
			if (!err)
				err = ip_mc_msfilter(sk, msf, (int)gsf->gf_interface);
		}
	}
	// Both pointers are freed on every path; msf is still null if a check failed before its
	// allocation, and kfree accepts that.
	kfree(msf);
	kfree(gsf);
	return err;
}

static int ip_mc_setsockopt(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
	switch (optname) {
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		ip_mreqn mreq{};
		// A connection has one peer: group membership means nothing to it.
		if (inet_sk(sk)->is_icsk)
			return -EPROTO;
		if (optlen < sizeof(ip_mreq))
			return -EINVAL;
		// Two sizes are accepted. The shorter ip_mreq matches the first two members of ip_mreqn,
		// so it is copied over the front and the interface index stays 0 from the initialiser.
		if (optlen >= sizeof(ip_mreqn)) {
			if (copy_from_user(&mreq, optval, sizeof(mreq)))
				return -EFAULT;
		} else if (copy_from_user(&mreq, optval, sizeof(ip_mreq))) {
			return -EFAULT;
		}
		return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case IP_MSFILTER:
		return ip_mc_sockopt_msfilter(sk, optval, optlen);
	case IP_BLOCK_SOURCE:
	case IP_UNBLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP:
		return ip_mc_sockopt_source(sk, optname, optval, optlen);
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		group_req greq;
		if (optlen < sizeof(greq))
			return -EINVAL;
		if (copy_from_user(&greq, optval, sizeof(greq)))
			return -EFAULT;
		auto *psin = (sockaddr_in *)&greq.gr_group;
		if (psin->sin_family != AF_INET)
			return -EADDRNOTAVAIL;
		ip_mreqn mreq{};
		mreq.imr_multiaddr = psin->sin_addr;
		mreq.imr_ifindex = (int)greq.gr_interface;
		return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
		return ip_mc_sockopt_group_source(sk, optname, optval, optlen);
	default: // MCAST_MSFILTER
		return ip_mc_sockopt_group_filter(sk, optval, optlen);
	}
}

// Holds the socket lock around the membership code, so the many early returns in ip_mc_setsockopt
// and its helpers need no unlocking.
static int ip_mc_setsockopt_locked(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
	lock_sock(sk);
	int err = ip_mc_setsockopt(sk, optname, optval, optlen);
	release_sock(sk);
	return err;
}

// The multicast output interface: an interface index, an address of
// one, or both (ip_mreqn), or neither to go back to the route's choice.
static int ip_set_mc_if(struct sock *sk, char *optval, unsigned int optlen)
{
	inet_sock *inet = inet_sk(sk);
	ip_mreqn mreq;

	if (sk->sk_type == SOCK_STREAM || optlen < sizeof(in_addr))
		return -EINVAL;
	memset(&mreq, 0, sizeof(mreq));
	// Less than a full ip_mreqn is taken as a bare interface address; the index then stays 0 from
	// the memset.
	if (optlen >= sizeof(ip_mreqn)) {
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
	} else if (copy_from_user(&mreq.imr_address, optval, sizeof(in_addr))) {
		return -EFAULT;
	}

	int err = 0;
	lock_sock(sk);
	if (!mreq.imr_ifindex && mreq.imr_address.s_addr == INADDR_ANY) {
		inet->mc_index = 0;
		inet->mc_addr = 0;
		goto out;
	}
	{
		// The index wins if both are given; the address is then not used for the lookup but is
		// still stored as mc_addr.
		net_device *dev = mreq.imr_ifindex ? dev_get_by_index(sock_net(sk), mreq.imr_ifindex)
						   : ip_dev_find(sock_net(sk), mreq.imr_address.s_addr);
		err = -EADDRNOTAVAIL;
		if (!dev)
			goto out;
		// The index is copied out before the reference to the device is dropped, as dev may not be
		// used afterwards.
		int ifindex = dev->ifindex;
		dev_put(dev);
		err = -EINVAL;
		// A socket bound to a device cannot send multicast through another: bound to 2 and asking
		// for 3 gives -EINVAL and leaves the earlier setting as it was.
		if (sk->sk_bound_dev_if && ifindex != sk->sk_bound_dev_if)
			goto out;
		inet->mc_index = ifindex;
		inet->mc_addr = mreq.imr_address.s_addr;
		err = 0;
	}
out:
	release_sock(sk);
	return err;
}

// The filters read back: IP_MSFILTER and MCAST_MSFILTER; the other
// membership options cannot be read.
static int ip_mc_getsockopt(struct sock *sk, int optname, char *optval, int *optlen, int len)
{
	int err;
	if (optname == IP_MSFILTER) {
		ip_msfilter msf;
		if (len < (int)IP_MSFILTER_SIZE(0))
			return -EINVAL;
		// Just the fixed part is read, to learn which group and interface are meant; the source
		// list is written back to the user's buffer by ip_mc_msfget.
		if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
			return -EFAULT;
		lock_sock(sk);
		err = ip_mc_msfget(sk, &msf, (ip_msfilter *)optval, optlen);
		release_sock(sk);
		return err;
	}
	if (optname == MCAST_MSFILTER) {
		auto *gsf = (group_filter *)kmalloc(sizeof(group_filter), GFP_KERNEL);
		if (!gsf)
			return -ENOBUFS;
		if (len < (int)GROUP_FILTER_SIZE(0))
			err = -EINVAL;
		else if (copy_from_user(gsf, optval, GROUP_FILTER_SIZE(0)))
			err = -EFAULT;
		else {
			lock_sock(sk);
			err = ip_mc_gsfget(sk, gsf, (group_filter *)optval, optlen);
			release_sock(sk);
		}
		kfree(gsf);
		return err;
	}
	return -ENOPROTOOPT;
}

// Sets one IP-level option. Membership, the multicast interface and router alert leave early since
// they do their own locking; the rest is done under the socket lock. -ENOPROTOOPT matters to the
// callers, who may then offer the option to netfilter.
int do_ip_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	inet_sock *inet = inet_sk(sk);
	int val = 0, err;

	if (ip_mc_is_membership_opt(optname))
		return ip_mc_setsockopt_locked(sk, optname, optval, optlen);
	if (optname == IP_MULTICAST_IF)
		return ip_set_mc_if(sk, optval, optlen);

	if (ip_opt_is_int(optname)) {
		// Fetched before the lock is taken, so a bad pointer fails with nothing to undo.
		err = ip_opt_int(optval, optlen, &val);
		if (err)
			return err;
	}
	if (optname == IP_ROUTER_ALERT)
		return ip_ra_control(sk, val ? 1 : 0, nullptr);

	err = 0;
	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		ip_options *opt = nullptr;
		if (optlen > 40) {
			err = -EINVAL;
			break;
		}
		err = ip_options_get_from_user(sock_net(sk), &opt, (unsigned char *)optval, (int)optlen);
		if (err)
			break;
		ip_options *old = inet->opt;
		// A connection's segments carry the options too: its MSS
		// must leave room for them.
		if (inet->is_icsk &&
		    (sk->sk_family == AF_INET ||
		     (!((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE)) && inet->daddr != htonl(0x7f000006)))) {
			// Takes out the old length and adds the new one, then recomputes the MSS. Replacing 8
			// bytes of options with 12 raises icsk_ext_hdr_len by 4; clearing them lowers it by 8.
			inet_connection_sock *icsk = inet_csk(sk);
			if (old)
				icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len - old->optlen);
			if (opt)
				icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len + opt->optlen);
			icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
		}
		inet->opt = opt;
		kfree(old);
		break;
	}
	case IP_PKTINFO:
		ip_set_cmsg_flag(inet, IP_CMSG_PKTINFO, val);
		break;
	case IP_RECVTTL:
		ip_set_cmsg_flag(inet, IP_CMSG_TTL, val);
		break;
	case IP_RECVTOS:
		ip_set_cmsg_flag(inet, IP_CMSG_TOS, val);
		break;
	case IP_RECVOPTS:
		ip_set_cmsg_flag(inet, IP_CMSG_RECVOPTS, val);
		break;
	case IP_RETOPTS:
		ip_set_cmsg_flag(inet, IP_CMSG_RETOPTS, val);
		break;
	case IP_PASSSEC:
		ip_set_cmsg_flag(inet, IP_CMSG_PASSSEC, val);
		break;
	case IP_RECVORIGDSTADDR:
		ip_set_cmsg_flag(inet, IP_CMSG_ORIGDSTADDR, val);
		break;
	case IP_TOS:
		// On a stream socket the low two bits are the ECN bits, which belong to the protocol and
		// not to the user. With 0x02 stored, a request for 0x13 ends up as 0x10 | 0x02 = 0x12.
		if (sk->sk_type == SOCK_STREAM) {
			val &= ~3;
			val |= inet->tos & 3;
		}
		if (inet->tos != val) {
			inet->tos = (u8)val;
			sk->sk_priority = ip_tos2prio[(val & IPTOS_TOS_MASK) >> 1];
			// The cached route was looked up for the old TOS, so it is dropped and the next send
			// looks up again.
			sk_dst_reset(sk);
		}
		break;
	case IP_TTL:
		// -1 is a legal value: it means the system default, which the getter resolves when asked.
		// An empty value is refused, as it would otherwise read as a TTL of 0.
		if (optlen < 1 || val < -1 || val > 255) {
			err = -EINVAL;
			break;
		}
		inet->uc_ttl = (s16)val;
		break;
	case IP_HDRINCL:
		if (sk->sk_type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->hdrincl = val ? 1 : 0;
		break;
	case IP_MTU_DISCOVER:
		if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_PROBE) {
			err = -EINVAL;
			break;
		}
		inet->pmtudisc = (u8)val;
		break;
	case IP_RECVERR:
		inet->recverr = !!val;
		// Turning the option off also discards the errors already queued. An empty value reads as
		// 0 and does the same.
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		break;
	case IP_FREEBIND:
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->freebind = !!val;
		break;
	case IP_IPSEC_POLICY:
	case IP_XFRM_POLICY:
		err = capable(CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
		break;
	case IP_TRANSPARENT:
		if (!capable(CAP_NET_ADMIN)) {
			err = -EPERM;
			break;
		}
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->transparent = !!val;
		break;
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM || optlen < 1) {
			err = -EINVAL;
			break;
		}
		// -1 asks for the default, which is 1 for multicast, so unlike IP_TTL it is replaced at
		// once and never stored.
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255) {
			err = -EINVAL;
			break;
		}
		inet->mc_ttl = (u8)val;
		break;
	case IP_MULTICAST_LOOP:
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->mc_loop = !!val;
		break;
	case IP_MULTICAST_ALL:
		if (optlen < 1 || (val != 0 && val != 1)) {
			err = -EINVAL;
			break;
		}
		inet->mc_all = val ? 1 : 0;
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

// A stream socket's packet options: what a datagram socket would get as
// control messages, built from the socket's own state.
static int ip_get_pktoptions(struct sock *sk, char *optval, int *optlen, int len, unsigned int flags)
{
	inet_sock *inet = inet_sk(sk);
	msghdr msg{};
	msg.msg_control = optval;
	msg.msg_controllen = (size_t)len;
	msg.msg_flags = flags;
	int err = 0;
	if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
		in_pktinfo info{};
		info.ipi_addr.s_addr = inet->rcv_saddr;
		info.ipi_spec_dst.s_addr = inet->rcv_saddr;
		info.ipi_ifindex = inet->mc_index;
		err = put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
	}
	if (!err && (inet->cmsg_flags & IP_CMSG_TTL)) {
		int hlim = inet->mc_ttl;
		err = put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
	}
	if (err)
		return err;
	// put_cmsg shrinks msg_controllen as it writes, so the difference is the space used; with no
	// option enabled it is 0.
	return put_user(len - (int)msg.msg_controllen, optlen);
}

// Reads one option. Cases that just set val fall through to the common copy at the end; those that
// return by themselves must release the lock first. flags matters to IP_PKTOPTIONS alone, where it
// selects the control message layout.
static int ip_do_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen, unsigned int flags)
{
	inet_sock *inet = inet_sk(sk);
	int val, len;

	if (level != SOL_IP)
		return -EOPNOTSUPP;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (ip_mc_is_membership_opt(optname))
		return ip_mc_getsockopt(sk, optname, optval, optlen, len);

	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		ip_options_buf opt;
		opt.opt.optlen = 0;
		// The options are copied while locked, then converted and sent to the user from the copy.
		// That keeps the socket's own parsed form intact and avoids touching user memory under the
		// lock.
		if (inet->opt)
			memcpy(&opt, inet->opt, sizeof(ip_options) + inet->opt->optlen);
		release_sock(sk);
		if (opt.opt.optlen == 0)
			return put_user(0, optlen);
		ip_options_undo(&opt.opt);
		len = len < opt.opt.optlen ? len : opt.opt.optlen;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, opt.opt.__data, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case IP_PKTINFO:
		val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
		break;
	case IP_RECVTTL:
		val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
		break;
	case IP_RECVTOS:
		val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
		break;
	case IP_RECVOPTS:
		val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
		break;
	case IP_RETOPTS:
		val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
		break;
	case IP_PASSSEC:
		val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0;
		break;
	case IP_RECVORIGDSTADDR:
		val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0;
		break;
	case IP_TOS:
		val = inet->tos;
		break;
	case IP_TTL:
		val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl;
		break;
	case IP_HDRINCL:
		val = inet->hdrincl;
		break;
	case IP_MTU_DISCOVER:
		val = inet->pmtudisc;
		break;
	case IP_MTU: {
		dst_entry *dst = __sk_dst_get(sk);
		// The MTU is that of the cached route, so without one there is nothing to report.
		if (!dst) {
			release_sock(sk);
			return -ENOTCONN;
		}
		val = (int)dst_mtu(dst);
		break;
	}
	case IP_PKTOPTIONS:
		// Copied out unlocked, as user memory may fault.
		release_sock(sk);
		if (sk->sk_type != SOCK_STREAM)
			return -ENOPROTOOPT;
		return ip_get_pktoptions(sk, optval, optlen, len, flags);
	case IP_RECVERR:
		val = inet->recverr;
		break;
	case IP_MULTICAST_TTL:
		val = inet->mc_ttl;
		break;
	case IP_MULTICAST_LOOP:
		val = inet->mc_loop;
		break;
	case IP_MULTICAST_ALL:
		val = inet->mc_all;
		break;
	case IP_FREEBIND:
		val = inet->freebind;
		break;
	case IP_TRANSPARENT:
		val = inet->transparent;
		break;
	case IP_MULTICAST_IF: {
		__be32 addr = inet->mc_addr;
		release_sock(sk);
		len = len < 4 ? len : 4;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &addr, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	default:
		release_sock(sk);
		return -ENOPROTOOPT;
	}
	release_sock(sk);

	// A buffer shorter than an int gets a single byte if the value fits: a TTL of 64 read with
	// length 2 returns length 1 and the byte 64. A larger value, such as an MTU of 1500, takes the
	// other branch and is cut to the given length. Length 0 copies nothing and succeeds.
	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
		unsigned char ucval = (unsigned char)val;
		len = 1;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &ucval, 1))
			return -EFAULT;
	} else {
		len = len < (int)sizeof(int) ? len : (int)sizeof(int);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &val, (unsigned long)len))
			return -EFAULT;
	}
	return 0;
}

int do_ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	return ip_do_getsockopt(sk, level, optname, optval, optlen, 0);
}

// What the IP level does not know goes to the netfilter users, except
// header inclusion (IP's answer stands) and the transform policies.
static bool nf_may_answer_set(int optname) { return optname != 3 && optname != 16 && optname != 17; }

// Tries the IP level first and offers the option to netfilter if that answers -ENOPROTOOPT.
// do_ip_setsockopt has released the socket lock by then, so it is taken afresh for the second
// call.
int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && nf_may_answer_set(optname)) {
		lock_sock(sk);
		err = nf_setsockopt(sk, AF_INET, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}
EXPORT_SYMBOL(ip_setsockopt);

typedef int nf_get_fn(struct sock *sk, u8 pf, int optval, char *opt, int *len);

// Shared by the native and the compat getter, which differ in the netfilter function and the flags
// they pass.
static int ip_getsockopt_nf(struct sock *sk, int level, int optname, char *optval, int *optlen, nf_get_fn *nf_get,
			    unsigned int flags)
{
	int err = ip_do_getsockopt(sk, level, optname, optval, optlen, flags);
	if (err == -ENOPROTOOPT && optname != 9) {
		int len;
		// The paths that end in -ENOPROTOOPT have not written optlen, so the user's length is
		// still there to be read. The netfilter handler updates the kernel copy, which is written
		// back if it succeeds.
		if (get_user(len, optlen))
			return -EFAULT;
		lock_sock(sk);
		err = nf_get(sk, AF_INET, optname, optval, &len);
		release_sock(sk);
		if (err >= 0)
			err = put_user(len, optlen) ? -EFAULT : err;
	}
	return err;
}

int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	return ip_getsockopt_nf(sk, level, optname, optval, optlen, nf_getsockopt, 0);
}
EXPORT_SYMBOL(ip_getsockopt);

int compat_ip_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	// The protocol-independent multicast structures differ in layout for 32-bit callers, so they
	// are converted first and come back through ip_setsockopt. The other options use the native
	// code directly.
	if (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER)
		return compat_mc_setsockopt(sk, level, optname, optval, optlen, ip_setsockopt);
	int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && nf_may_answer_set(optname)) {
		lock_sock(sk);
		err = compat_nf_setsockopt(sk, AF_INET, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}

int compat_ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (optname == MCAST_MSFILTER)
		return compat_mc_getsockopt(sk, level, optname, optval, optlen, ip_getsockopt);
	// MSG_CMSG_COMPAT makes put_cmsg lay out the IP_PKTOPTIONS messages the way a 32-bit caller
	// expects.
	return ip_getsockopt_nf(sk, level, optname, optval, optlen, compat_nf_getsockopt, MSG_CMSG_COMPAT);
}
