// The connect-time check both address families share: whether a socket's
// four-tuple, hashed to `hash`, is free with this local port.
#pragma once

#include "net/inet_hashtables.h"
#include "net/inet_timewait_sock.h"
#include "net/tcp.h"

// 0 with the socket hashed (a reusable time-wait socket handed back in
// *twp, or ended here without one), or -EADDRNOTAVAIL. The matchers say
// whether a time-wait or an established socket holds the same four-tuple.
template <typename TwMatches, typename SkMatches>
int inet_check_established_chain(inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
				 inet_timewait_sock **twp, u32 hash, TwMatches &&tw_matches, SkMatches &&sk_matches)
{
	auto *h = (inet_conn_tables *)sk->sk_prot->h_hashinfo;
	inet_sock *inet = inet_sk(sk);
	established_bucket *head = inet_ehash_bucket(h, hash);
	spinlock_t *lock = inet_ehash_lockp(h, hash);
	inet_timewait_sock *tw = nullptr;
	int twrefcnt = 0;

	spin_lock(lock);
	for (hlist_node *n = head->twchain.first; n; n = n->next) {
		inet_timewait_sock *t = hlist_entry(n, inet_timewait_sock, tw_node);
		if (tw_matches(t)) {
			if (t->tw_prot->twsk_unique && t->tw_prot->twsk_unique(sk, (struct sock *)t, twp)) {
				tw = t;
				atomic_inc(&tw->tw_refcnt); // handed back, or dropped below
				break;
			}
			goto not_unique;
		}
	}
	for (hlist_node *n = head->chain.first; n; n = n->next) {
		struct sock *sk2 = hlist_entry(n, struct sock, sk_node);
		if (sk_matches(sk2))
			goto not_unique;
	}
	inet->num = lport;
	inet->sport = htons(lport);
	sk->sk_hash = hash;
	TCP_WARN_ON(!sk_unhashed(sk));
	hlist_add_head(&sk->sk_node, &head->chain);
	if (tw) {
		twrefcnt = inet_twsk_unhash(tw);
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TIMEWAITRECYCLED);
	}
	spin_unlock(lock);
	if (twrefcnt)
		inet_twsk_put(tw);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	if (twp) {
		*twp = tw;
	} else if (tw) {
		inet_twsk_deschedule(tw, death_row);
		inet_twsk_put(tw);
	}
	return 0;
not_unique:
	spin_unlock(lock);
	return -EADDRNOTAVAIL;
}
