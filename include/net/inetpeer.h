#pragma once
// Long-lived per-destination records: the IP identification counter, the
// fragment counter of reassembly's reorder check and TCP's timestamp.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct inet_peer {
	inet_peer *avl_left, *avl_right;
	u32 v4daddr; // network order
	u16 avl_height;
	u16 ip_id_count;
	list_head unused;
	u32 dtime; // jiffies when it became unused
	atomic_t refcnt;
	atomic_t rid;
	u32 tcp_ts;
	unsigned long tcp_ts_stamp;
};

__BEGIN_C
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
extern int inet_peer_gc_mintime;
extern int inet_peer_gc_maxtime;
extern int peer_total;
void inet_initpeers(void);
// Takes the next identification and reserves more after it.
u16 inet_peer_next_id(inet_peer *p, int more);
// The keyed identification hash of the network core (net/core/secure_seq.cc).
u32 secure_ip_id(u32 daddr);
__END_C
