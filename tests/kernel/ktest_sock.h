#pragma once
// A bare sock with a socket of its own, for the network core's ktests:
// only the generic sock code runs under it.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/string.h"
#include "vorix/wait.h"

struct ktest_sock {
	struct socket sock;
	struct sock *sk;
};

inline bool ktest_sock_open(ktest_sock *f, short type, proto *prot)
{
	memset(&f->sock, 0, sizeof(f->sock));
	f->sock.type = type;
	init_waitqueue_head(&f->sock.wait);
	f->sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, prot);
	if (!f->sk)
		return false;
	sock_init_data(&f->sock, f->sk);
	return true;
}

// A wait-queue entry that only counts its wake-ups and keeps the last key.
struct ktest_wake_counter {
	wait_queue_t entry;
	int woken;
	unsigned long key;
};

inline int ktest_count_wake(wait_queue_t *w, unsigned, int, void *key)
{
	auto *c = container_of(w, ktest_wake_counter, entry);
	c->woken++;
	c->key = (unsigned long)key;
	return 0;
}

inline void ktest_wake_counter_add(ktest_wake_counter *c, wait_queue_head_t *q)
{
	*c = {};
	init_waitqueue_func_entry(&c->entry, ktest_count_wake);
	add_wait_queue(q, &c->entry);
}
