#pragma once
// Raw IPv4 sockets: the per-protocol hash and the delivery entry points.
#include "net/inet_sock.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"

#define RAW_HTABLE_SIZE 256

struct raw_hashinfo {
	rwlock_t lock;
	hlist_head ht[RAW_HTABLE_SIZE] __guarded_by(lock);
};

struct raw_sock {
	inet_sock inet;
	icmp_filter filter;
};
static inline raw_sock *raw_sk(const struct sock *sk) { return (raw_sock *)sk; }

__BEGIN_C
extern proto raw_prot;
extern raw_hashinfo raw_v4_hashinfo;
// 1 when a raw socket took a copy.
int raw_local_deliver(sk_buff *skb, int protocol);
int raw_rcv(struct sock *sk, sk_buff *skb);
void raw_icmp_error(sk_buff *skb, int protocol, u32 info);
[[nodiscard]] int raw_proc_init(void);
void raw_proc_exit(void);
__END_C
