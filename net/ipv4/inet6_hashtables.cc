// The inet tables for IPv6 sockets: the established, listening and port
// tables are shared with IPv4; a socket's IPv6 addresses come from the
// protocol module that made it (inet_sock.pinet6).
#include "net/inet_connection_sock.h"
#include "net/inet_hashtables.h"
#include "net/ipv4/inet_established.h"
#include "net/inet_timewait_sock.h"
#include "net/ipv6.h"
#include "net/tcp.h"
#include "vorix/bug.h"
#include "vorix/export.h"

namespace {

inline ipv6_pinfo *inet6_sk(const struct sock *sk) { return inet_sk(sk)->pinet6; }

// saddr/sport: the peer's; daddr/hnum: ours.
bool ehash6_match(const struct sock *sk, u32 hash, struct net *net, const in6_addr *saddr, __be16 sport,
		  const in6_addr *daddr, u16 hnum, int dif)
{
	const inet_sock *inet = inet_sk(sk);
	const ipv6_pinfo *np = inet->pinet6;
	return sk->sk_hash == hash && sk->sk_family == AF_INET6 && np && sock_net(sk) == net &&
	       inet->dport == sport && inet->num == hnum && ipv6_addr_equal(&np->daddr, saddr) &&
	       ipv6_addr_equal(&np->rcv_saddr, daddr) && sk_bound_dev_matches(sk, dif);
}

bool tw6_match(const inet_timewait_sock *tw, u32 hash, struct net *net, const in6_addr *saddr, __be16 sport,
	       const in6_addr *daddr, u16 hnum, int dif)
{
	return tw->tw_hash == hash && tw->tw_family == AF_INET6 && tw->tw_net == net && tw->tw_dport == sport &&
	       tw->tw_num == hnum && ipv6_addr_equal(&tw->tw_v6_daddr, saddr) &&
	       ipv6_addr_equal(&tw->tw_v6_rcv_saddr, daddr) && (!tw->tw_bound_dev_if || tw->tw_bound_dev_if == dif);
}

inline u32 inet6_sk_ehashfn(const struct sock *sk)
{
	const inet_sock *inet = inet_sk(sk);
	return inet6_ehashfn(sock_net(sk), &inet->pinet6->rcv_saddr, inet->num, &inet->pinet6->daddr, inet->dport);
}

int listener6_score(const struct sock *sk, struct net *net, u16 hnum, const in6_addr *daddr, int dif)
{
	const inet_sock *inet = inet_sk(sk);
	const ipv6_pinfo *np = inet->pinet6;
	if (sock_net(sk) != net || inet->num != hnum || sk->sk_family != AF_INET6 || !np)
		return -1;
	int score = 1;
	if (!ipv6_addr_any(&np->rcv_saddr)) {
		if (!ipv6_addr_equal(&np->rcv_saddr, daddr))
			return -1;
		score++;
	}
	if (const int bound = sk_bound_dev_if_hint(sk)) {
		if (bound != dif)
			return -1;
		score++;
	}
	return score;
}

}  // namespace

// As the IPv4 listener look-up, the chain walked under its lock.
struct sock *inet6_lookup_listener(struct net *net, inet_conn_tables *h, const in6_addr *daddr, u16 hnum, int dif)
{
	listen_bucket_head *ilb = &h->listening_hash[inet_lhashfn(net, hnum)];
	struct sock *result = nullptr;
	int hiscore = 0;
	spin_lock(&ilb->lock);
	for (hlist_node *n = ilb->head.first; n; n = n->next) {
		struct sock *sk = hlist_entry(n, struct sock, sk_node);
		int score = listener6_score(sk, net, hnum, daddr, dif);
		if (score > hiscore) {
			result = sk;
			hiscore = score;
		}
	}
	if (result)
		sock_hold(result);
	spin_unlock(&ilb->lock);
	return result;
}
EXPORT_SYMBOL_GPL(inet6_lookup_listener);

// Bottom halves disabled. A listener goes to its listening bucket, any
// other socket to the established table in place of tw; the result is the
// references the caller drops on tw.
int __inet6_hash(struct sock *sk, inet_timewait_sock *tw)
{
	TCP_WARN_ON(!sk_unhashed(sk));
	if (sk->sk_state == TCP_LISTEN) {
		inet_listen_insert(sk);
		return 0;
	}
	return inet_ehash_insert(sk, inet6_sk_ehashfn(sk), tw);
}
EXPORT_SYMBOL(__inet6_hash);

// Whether the socket's four-tuple with this local port is free: 0 with the
// socket hashed (a reusable time-wait socket handed back in *twp, or ended
// here without one), or -EADDRNOTAVAIL.
int __inet6_check_established(inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
			      inet_timewait_sock **twp)
{
	const inet_sock *inet = inet_sk(sk);
	const ipv6_pinfo *np = inet->pinet6;
	const in6_addr *daddr = &np->rcv_saddr, *saddr = &np->daddr;
	int dif = sk_bound_dev_if_hint(sk);
	struct net *net = sock_net(sk);
	const u32 hash = inet6_ehashfn(net, daddr, lport, saddr, inet->dport);
	return inet_check_established_chain(
		death_row, sk, lport, twp, hash,
		[&](const inet_timewait_sock *t) { return tw6_match(t, hash, net, saddr, inet->dport, daddr, lport, dif); },
		[&](const struct sock *s) { return ehash6_match(s, hash, net, saddr, inet->dport, daddr, lport, dif); });
}
EXPORT_SYMBOL(__inet6_check_established);

int inet6_hash_connect(inet_timewait_death_row *death_row, struct sock *sk)
{
	const inet_sock *inet = inet_sk(sk);
	if (!inet->pinet6)
		return -EAFNOSUPPORT;
	return __inet_hash_connect(death_row, sk,
				   secure_ipv6_port_ephemeral(inet->pinet6->rcv_saddr.s6_addr32,
							      inet->pinet6->daddr.s6_addr32, inet->dport),
				   __inet6_check_established, __inet6_hash);
}
EXPORT_SYMBOL_GPL(inet6_hash_connect);
