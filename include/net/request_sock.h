#pragma once
// Request-socket queues of a listening connection-oriented socket: the
// table of half-open requests and the queue of completed ones.
#include "vorix/compiler.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct kmem_cache;
struct request_sock;
struct sock;

struct request_sock_ops {
	int family;
	int obj_size;
	kmem_cache *slab;
	char *slab_name;
	int (*rtx_syn_ack)(sock *sk, request_sock *req);
	void (*send_ack)(sock *sk, struct sk_buff *skb, request_sock *req);
	void (*send_reset)(sock *sk, struct sk_buff *skb);
	void (*destructor)(request_sock *req);
};

struct request_sock {
	request_sock *dl_next;
	u16 mss;
	u8 retrans;
	u8 cookie_ts : 1; // the SYN-ACK's timestamp carries the cookie's options
	u32 window_clamp;
	u32 rcv_wnd;
	u32 ts_recent;
	unsigned long expires;
	const request_sock_ops *rsk_ops;
	sock *sk;
	u32 secid;
	u32 peer_secid;
};

struct listen_sock {
	u8 max_qlen_log;
	int qlen;
	int qlen_young;
	int clock_hand;
	u32 hash_rnd;
	u32 nr_table_entries;
	request_sock *syn_table[0];
};

struct request_sock_queue {
	request_sock *rskq_accept_head;
	request_sock *rskq_accept_tail;
	rwlock_t syn_wait_lock;
	u8 rskq_defer_accept;
	listen_sock *listen_opt __guarded_by(syn_wait_lock);
};

// The table of open requests as the listener's owner reads it (the task
// that owns the socket, or its bottom half under the socket's spin lock):
// the owner alone sets or clears it, under syn_wait_lock for the /proc
// walk, so the owner needs no lock to read it.
static inline listen_sock *reqsk_listen_opt(const request_sock_queue *queue) __no_lock_analysis
{
	return queue->listen_opt;
}

__BEGIN_C
extern int sysctl_max_syn_backlog;
[[nodiscard]] int reqsk_queue_alloc(request_sock_queue *queue, unsigned int nr_table_entries);
void reqsk_queue_destroy(request_sock_queue *queue);
void __reqsk_queue_destroy(request_sock_queue *queue);
void reqsk_free(request_sock *req);
__END_C
