/*
 * Keeps a filter as one block, a counted header followed by its instructions, and declares the
 * calls that check, attach, detach and run it.
 */
#pragma once
// Socket filters: the checker, the interpreter, and a socket's filter.
#include "net/sock.h"
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/filter.h"
#include "vorix/rcupdate.h"

struct sk_filter {
	atomic_t refcnt;
	unsigned int len;
	rcu_head rcu;
	struct sock_filter insns[0];
};

static inline unsigned int sk_filter_len(const struct sk_filter *fp)
{
	// len counts instructions, not bytes: at 8 bytes each, 4 instructions add 32 to the header.
	return fp->len * sizeof(struct sock_filter) + sizeof(*fp);
}

__BEGIN_C
[[nodiscard]] int sk_chk_filter(struct sock_filter *filter, int flen);
unsigned int sk_run_filter(const struct sk_buff *skb, const struct sock_filter *filter, int flen);
// Changing the filter needs the socket lock; sk_filter declares no such need.
[[nodiscard]] int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk) __requires(&sk->sk_lock);
[[nodiscard]] int sk_detach_filter(struct sock *sk) __requires(&sk->sk_lock);
[[nodiscard]] int sk_filter(struct sock *sk, struct sk_buff *skb);
__END_C
