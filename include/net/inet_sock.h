#pragma once
// The IPv4 part of a socket.
#include "net/ip.h"
#include "net/dst.h"
#include "net/ipv6.h"
#include "net/sock.h"
#include "vorix/ipv4_route_abi.h"

struct rtable;
struct ip_mc_socklist;

// The cork of a datagram being built from several sends.
#define IPCORK_OPT 1
#define IPCORK_ALLFRAG 2
struct inet_cork {
	unsigned int flags;
	ip_options *opt; // room for 40 option bytes once allocated
	unsigned int fragsize;
	int length;
	dst_entry *dst;
	__be32 addr;
};

#define IP_CMSG_PKTINFO 0x01
#define IP_CMSG_TTL 0x02
#define IP_CMSG_TOS 0x04
#define IP_CMSG_RECVOPTS 0x08
#define IP_CMSG_RETOPTS 0x10
#define IP_CMSG_PASSSEC 0x20
#define IP_CMSG_ORIGDSTADDR 0x40

struct inet_sock {
	struct sock sk; // first: a sock pointer is an inet_sock pointer
	__be32 daddr;
	__be32 rcv_saddr;
	__be16 dport;
	u16 num;
	__be32 saddr;
	s16 uc_ttl;
	u16 cmsg_flags;
	ip_options *opt;
	__be16 sport;
	u16 id;
	u8 tos;
	u8 mc_ttl;
	u8 pmtudisc;
	u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1;
	int mc_index;
	__be32 mc_addr;
	ip_mc_socklist *mc_list;
	inet_cork cork;
	// The address-bound and port-bound lock bits of bind.
	unsigned char userlocks;
	struct ipv6_pinfo *pinet6; // an IPv6 socket's addresses, else none
};

#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

static inline inet_sock *inet_sk(const struct sock *sk) { return (inet_sock *)sk; }

// An IPv6 socket kept off IPv4 (a module's dual-stack family may hash one
// in the IPv4 tables): it takes no IPv4 traffic and shares no address
// with an IPv4 socket.
static inline bool ipv6_only_sock(const struct sock *sk)
{
	const inet_sock *inet = inet_sk(sk);
	return sk->sk_family == AF_INET6 && inet->pinet6 && inet->pinet6->ipv6only;
}

__BEGIN_C
extern u32 inet_ehash_secret;
void build_ehash_secret(void);
int inet_create(struct net *net, struct socket *sock, int protocol);
int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, sockaddr *uaddr, int addr_len);
int inet_dgram_connect(struct socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(struct socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_getname(struct socket *sock, sockaddr *uaddr, int *uaddr_len, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_listen(struct socket *sock, int backlog);
int inet_shutdown(struct socket *sock, int how);
int inet_sendmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int inet_autobind(struct sock *sk);
void inet_sock_destruct(struct sock *sk);
int ip4_datagram_connect(struct sock *sk, sockaddr *uaddr, int addr_len);
int inet_sk_rebuild_header(struct sock *sk);
int inet_sk_reselect_saddr(struct sock *sk);
[[nodiscard]] int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
				       unsigned char protocol, struct net *net);
extern const socket_ops inet_stream_ops;
extern const socket_ops inet_dgram_ops;
extern const socket_ops inet_sockraw_ops;
__END_C

// The cached route for the sock's owner (process context under the owner
// lock, or the receive path and timers under slock); other paths go
// through sk_dst_lock.
static inline dst_entry *__sk_dst_get(struct sock *sk) __no_lock_analysis { return sk->sk_dst_cache; }
static inline void __sk_dst_set(struct sock *sk, dst_entry *dst) __no_lock_analysis
{
	dst_entry *old = sk->sk_dst_cache;
	sk->sk_dst_cache = dst;
	dst_release(old);
}
static inline void __sk_dst_reset(struct sock *sk) { __sk_dst_set(sk, nullptr); }
// A clone's copy of its parent's route, on which it holds no reference;
// no other path reaches the clone yet.
static inline void sk_dst_forget_unseen(struct sock *sk) __no_lock_analysis { sk->sk_dst_cache = nullptr; }
static inline void sk_dst_reset(struct sock *sk)
{
	write_lock(&sk->sk_dst_lock);
	__sk_dst_reset(sk);
	write_unlock(&sk->sk_dst_lock);
}
// For a route set beside senders that read it under sk_dst_lock alone.
static inline void sk_dst_set(struct sock *sk, dst_entry *dst)
{
	write_lock(&sk->sk_dst_lock);
	__sk_dst_set(sk, dst);
	write_unlock(&sk->sk_dst_lock);
}

// A connection in trouble tells its route: the route's family drops a
// route it cannot vouch for (taking the socket's reference with it), and the
// next send looks one up again.
static inline void sk_dst_negative_advice(struct sock *sk)
{
	write_lock(&sk->sk_dst_lock);
	dst_entry *dst = sk->sk_dst_cache;
	if (dst && dst->ops && dst->ops->negative_advice)
		sk->sk_dst_cache = dst->ops->negative_advice(dst);
	write_unlock(&sk->sk_dst_lock);
}

// Whether the socket's datagrams on this route go out with DF set.
static inline bool ip_dont_fragment(const struct sock *sk, const dst_entry *dst)
{
	const inet_sock *inet = inet_sk(sk);
	return inet->pmtudisc == IP_PMTUDISC_DO ||
	       (inet->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}
