#pragma once
// Socket buffers: a header record describing a packet and a separately
// allocated data area (linear part, then the shared information with page
// fragments and a chain of further buffers). Several headers may share
// one data area; the area keeps its own reference count.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/netfilter.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct sock;
struct net_device;
struct page;
struct iovec;

#define MAX_SKB_FRAGS 18
#define NET_SKB_PAD 32
#define SMP_CACHE_BYTES_SKB 64
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES_SKB - 1)) & ~(SMP_CACHE_BYTES_SKB - 1))
#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)

#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

enum { SKB_FCLONE_UNAVAILABLE, SKB_FCLONE_ORIG, SKB_FCLONE_CLONE };

struct skb_frag_struct {
	struct page *page;
	u32 page_offset;
	u32 size;
};

struct skb_shared_hwtstamps {
	s64 hwtstamp;
	s64 syststamp;
};

// skb_shared_info.tx_flags: the transmit stamps a send asked for.
#define SKBTX_HW_TSTAMP 0x1
#define SKBTX_SW_TSTAMP 0x2
#define SKBTX_IN_PROGRESS 0x4

struct skb_shared_info {
	atomic_t dataref;
	unsigned short nr_frags;
	unsigned short gso_size;
	u64 dma_head;
	unsigned short gso_segs;
	unsigned short gso_type;
	u32 ip6_frag_id;
	u8 tx_flags;
	struct sk_buff *frag_list;
	skb_shared_hwtstamps hwtstamps;
	skb_frag_struct frags[MAX_SKB_FRAGS];
	u64 dma_maps[MAX_SKB_FRAGS];
	void *destructor_arg;
};

struct sk_buff {
	// next and prev first: a queue head stands in for a buffer in the ring.
	sk_buff *next;
	sk_buff *prev;
	sock *sk;
	s64 tstamp;
	net_device *dev;
	void *dst;
	char cb[48] __attribute__((aligned(8)));
	unsigned int len;	/* data bytes, linear and paged */
	unsigned int data_len;	/* bytes outside the linear part */
	u16 mac_len;
	u16 hdr_len;
	union {
		u32 csum;
		struct {
			u16 csum_start;
			u16 csum_offset;
		};
	};
	u32 priority;
	u8 local_df : 1, cloned : 1, ip_summed : 2, nohdr : 1, nfctinfo : 3;
	u8 pkt_type : 3, fclone : 2, ipvs_property : 1, peeked : 1, nf_trace : 1;
	u16 protocol;
	void (*destructor)(sk_buff *skb);
	void *nfct;
	sk_buff *nfct_reasm;
	int iif;
	u16 tc_index;
	u16 queue_mapping;
	u32 dma_cookie;
	u32 secmark;
	u8 vrf;
	u8 plat_tag;
	u8 bypass_mark;
	union {
		u32 mark;
		u32 dropcount;
	};
	u16 vlan_tci;
	u32 transport_header;
	u32 network_header;
	u32 mac_header;
	unsigned int tail;	/* end of the linear data, from head */
	unsigned int end;	/* start of the shared information, from head */
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	atomic_t users;
};

// A queue of buffers. Its lock covers the links and the count; where
// another lock covers them, or no other context reaches the queue, the
// code working on it says so (skb_queue_covered, skb_queue_private,
// sk_queue_covered).
struct sk_buff_head {
	sk_buff *next __guarded_by(lock);
	sk_buff *prev __guarded_by(lock);
	u32 qlen __guarded_by(lock);
	spinlock_t lock;
};
static_assert(__builtin_offsetof(sk_buff_head, next) == __builtin_offsetof(sk_buff, next) &&
	      __builtin_offsetof(sk_buff_head, prev) == __builtin_offsetof(sk_buff, prev));

__BEGIN_C
sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int fclone, int node);
void kfree_skb(sk_buff *skb);
void __kfree_skb(sk_buff *skb);
void consume_skb(sk_buff *skb);
sk_buff *skb_clone(sk_buff *skb, gfp_t gfp_mask);
sk_buff *skb_copy(const sk_buff *skb, gfp_t gfp_mask);
sk_buff *pskb_copy(sk_buff *skb, gfp_t gfp_mask);
[[nodiscard]] int pskb_expand_head(sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
sk_buff *skb_realloc_headroom(sk_buff *skb, unsigned int headroom);
sk_buff *skb_copy_expand(const sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask);
[[nodiscard]] int skb_pad(sk_buff *skb, int pad);
// Extends the linear data by len bytes and returns the old tail; beyond
// the buffer's end it stops the system.
unsigned char *skb_put(sk_buff *skb, unsigned int len);
unsigned char *skb_push(sk_buff *skb, unsigned int len);
unsigned char *skb_pull(sk_buff *skb, unsigned int len);
void skb_trim(sk_buff *skb, unsigned int len);
[[nodiscard]] int ___pskb_trim(sk_buff *skb, unsigned int len);
unsigned char *__pskb_pull_tail(sk_buff *skb, int delta);
[[nodiscard]] int skb_linearize(sk_buff *skb);
void skb_add_rx_frag(sk_buff *skb, int i, page *page, int off, int size);
// Drops what the header holds besides the data: the route, the owner (its
// destructor runs), the connection-tracking references.
void skb_release_head_state(sk_buff *skb);
[[nodiscard]] int skb_copy_bits(const sk_buff *skb, int offset, void *to, int len);
[[nodiscard]] int skb_store_bits(sk_buff *skb, int offset, const void *from, int len);
void *skb_header_pointer_slow(const sk_buff *skb, int offset, int len, void *buffer);

// A receive buffer of length bytes after NET_SKB_PAD bytes of headroom,
// for dev; dev_alloc_skb is the same without a device, atomically.
sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp_mask);
sk_buff *dev_alloc_skb(unsigned int length);
// One page for receive fragments.
page *__netdev_alloc_page(net_device *dev, gfp_t gfp_mask);
sk_buff *skb_morph(sk_buff *dst, sk_buff *src);
// 1 when the buffer was reset to be a receive buffer of skb_size bytes.
int skb_recycle_check(sk_buff *skb, int skb_size);
// Makes all data writable in place: the scatter-list elements it needs,
// or -ENOMEM; *trailer is the last buffer, with tailbits of tailroom.
[[nodiscard]] int skb_cow_data(sk_buff *skb, int tailbits, sk_buff **trailer);
bool skb_partial_csum_set(sk_buff *skb, u16 start, u16 off);
// Onto the sock's error queue, charged to its receive memory: 0 or -ENOMEM.
[[nodiscard]] int sock_queue_err_skb(struct sock *sk, sk_buff *skb);
void skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps);
void __skb_warn_lro_forwarding(const sk_buff *skb);

void skb_queue_head(sk_buff_head *list, sk_buff *newsk);
void skb_insert(sk_buff *old, sk_buff *newsk, sk_buff_head *list);
void skb_append(sk_buff *old, sk_buff *newsk, sk_buff_head *list);
void skb_queue_tail(sk_buff_head *list, sk_buff *newsk);
sk_buff *skb_dequeue(sk_buff_head *list);
sk_buff *skb_dequeue_tail(sk_buff_head *list);
void skb_queue_purge(sk_buff_head *list);
void skb_unlink(sk_buff *skb, sk_buff_head *list);
void skb_init(void);
// Moves up to tlen bytes from offset into the pipe without copying page
// data (linear bytes go through the sock's send page); the bytes moved,
// or the pipe's error. Called with the sock owned; drops it around the
// pipe.
[[nodiscard]] int skb_splice_bits(sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int tlen,
		    unsigned int flags);
// A fresh page as the socket's send page and as fragment i of skb (empty);
// null when none can be had.
page *skb_new_send_page(struct sock *sk, sk_buff *skb, int i);
// Appends length bytes from getfrag as new page fragments charged to the
// sock: 0, -ENOMEM, or -EFAULT (fragments full or getfrag failed).
[[nodiscard]] int skb_append_datato_frags(struct sock *sk, sk_buff *skb,
					  int (*getfrag)(void *from, char *to, int offset, int len, int odd, sk_buff *skb),
					  void *from, int length);
__END_C

// Drops the packet's connection reference, as a packet does that leaves
// its namespace or reaches a socket.
static inline void nf_reset(sk_buff *skb)
{
	nf_conntrack_put(skb->nfct);
	skb->nfct = nullptr;
	kfree_skb(skb->nfct_reasm);
	skb->nfct_reasm = nullptr;
}
static inline sk_buff *alloc_skb(unsigned int size, gfp_t priority) { return __alloc_skb(size, priority, 0, -1); }
static inline sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, 1, -1);
}
static inline skb_shared_info *skb_shinfo(const sk_buff *skb) { return (skb_shared_info *)(skb->head + skb->end); }
static inline skb_shared_hwtstamps *skb_hwtstamps(sk_buff *skb) { return &skb_shinfo(skb)->hwtstamps; }
static inline unsigned char *skb_tail_pointer(const sk_buff *skb) { return skb->head + skb->tail; }
static inline unsigned char *skb_end_pointer(const sk_buff *skb) { return skb->head + skb->end; }
static inline bool skb_is_nonlinear(const sk_buff *skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const sk_buff *skb) { return skb->len - skb->data_len; }
// The linear part and the page fragments: all but the frag_list.
static inline unsigned int skb_pagelen(const sk_buff *skb)
{
	unsigned int len = 0;
	for (int i = (int)skb_shinfo(skb)->nr_frags - 1; i >= 0; i--)
		len += skb_shinfo(skb)->frags[i].size;
	return len + skb_headlen(skb);
}
static inline int skb_headroom(const sk_buff *skb) { return (int)(skb->data - skb->head); }
// Room after the tail; none once paged data follows the linear part.
static inline int skb_tailroom(const sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
static inline void skb_reserve(sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += (unsigned)len;
}
static inline void skb_reset_tail_pointer(sk_buff *skb) { skb->tail = (unsigned)(skb->data - skb->head); }
static inline void skb_set_tail_pointer(sk_buff *skb, int offset)
{
	skb_reset_tail_pointer(skb);
	skb->tail += (unsigned)offset;
}
static inline bool skb_cloned(const sk_buff *skb)
{
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_shared(const sk_buff *skb) { return atomic_read(&skb->users) != 1; }
static inline sk_buff *skb_get(sk_buff *skb)
{
	atomic_inc(&skb->users);
	return skb;
}
static inline unsigned char *__skb_pull(sk_buff *skb, unsigned int len)
{
	skb->len -= len;
	return skb->data += len;
}
static inline unsigned char *__skb_push(sk_buff *skb, unsigned int len)
{
	skb->len += len;
	return skb->data -= len;
}
static inline unsigned char *__skb_put(sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	return tmp;
}
static inline void __skb_trim(sk_buff *skb, unsigned int len)
{
	skb->len = len;
	skb_set_tail_pointer(skb, (int)len);
}
[[nodiscard]] static inline int pskb_trim(sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb->data_len)
		return ___pskb_trim(skb, len);
	__skb_trim(skb, len);
	return 0;
}
static inline bool pskb_may_pull(sk_buff *skb, unsigned int len)
{
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (unlikely(len > skb->len))
		return false;
	return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline unsigned char *pskb_pull(sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	if (!pskb_may_pull(skb, len))
		return nullptr;
	return __skb_pull(skb, len);
}
static inline void *skb_header_pointer(const sk_buff *skb, int offset, int len, void *buffer)
{
	int hlen = (int)skb_headlen(skb);
	if (offset >= 0 && len >= 0 && hlen - offset >= len)
		return skb->data + offset;
	return skb_header_pointer_slow(skb, offset, len, buffer);
}
static inline void skb_orphan(sk_buff *skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
}

// Queues: the __ forms, the peeks and the walks need the queue's lock,
// or a statement of why it need not be taken (below, and
// sk_queue_covered for a sock's own queues).
//
// The queue is not shared yet.
static inline void skb_queue_head_init(sk_buff_head *list) __no_lock_analysis
{
	spin_lock_init(&list->lock);
	list->prev = list->next = (sk_buff *)list;
	list->qlen = 0;
}
// Tell the analysis that the caller may work on list without taking its
// lock; they generate no code. skb_queue_private: no other context can
// reach the queue (one on the caller's stack, or one a single context
// owns). skb_queue_covered: a lock the caller holds, by, covers the queue
// in place of its own.
static inline void skb_queue_private(const sk_buff_head *list) __asserts_held(&list->lock) { (void)list; }
template <typename L>
static inline void skb_queue_covered(const sk_buff_head *list, const L *by) __requires(by) __asserts_held(&list->lock)
{
	(void)list;
	(void)by;
}
// Emptiness and length as a snapshot: exact under the lock, elsewhere a
// hint that a reader rechecks under it (poll, wake-up and limit tests).
static inline bool skb_queue_empty(const sk_buff_head *list) __no_lock_analysis
{
	return list->next == (const sk_buff *)list;
}
static inline u32 skb_queue_len(const sk_buff_head *list) __no_lock_analysis { return list->qlen; }
static inline sk_buff *skb_peek(const sk_buff_head *list) __requires(&list->lock)
{
	sk_buff *skb = list->next;
	return skb == (const sk_buff *)list ? nullptr : skb;
}
static inline sk_buff *skb_peek_tail(const sk_buff_head *list) __requires(&list->lock)
{
	sk_buff *skb = list->prev;
	return skb == (const sk_buff *)list ? nullptr : skb;
}
static inline void __skb_insert(sk_buff *newsk, sk_buff *prev, sk_buff *next, sk_buff_head *list)
	__requires(&list->lock)
{
	newsk->next = next;
	newsk->prev = prev;
	next->prev = prev->next = newsk;
	list->qlen++;
}
static inline void __skb_queue_tail(sk_buff_head *list, sk_buff *newsk) __requires(&list->lock)
{
	__skb_insert(newsk, list->prev, (sk_buff *)list, list);
}
static inline void __skb_queue_head(sk_buff_head *list, sk_buff *newsk) __requires(&list->lock)
{
	__skb_insert(newsk, (sk_buff *)list, list->next, list);
}
static inline void __skb_unlink(sk_buff *skb, sk_buff_head *list) __requires(&list->lock)
{
	list->qlen--;
	sk_buff *next = skb->next, *prev = skb->prev;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
static inline sk_buff *__skb_dequeue(sk_buff_head *list) __requires(&list->lock)
{
	sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
#define skb_queue_walk(queue, skb) \
	for (skb = (queue)->next; skb != (sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp) \
	for (skb = (queue)->next, tmp = skb->next; skb != (sk_buff *)(queue); skb = tmp, tmp = skb->next)

// Header offsets: kept relative to head so that they survive reallocation.
static inline unsigned char *skb_mac_header(const sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_transport_header(const sk_buff *skb) { return skb->head + skb->transport_header; }
static inline void skb_reset_mac_header(sk_buff *skb) { skb->mac_header = (u32)(skb->data - skb->head); }
static inline void skb_reset_network_header(sk_buff *skb) { skb->network_header = (u32)(skb->data - skb->head); }
static inline void skb_reset_transport_header(sk_buff *skb) { skb->transport_header = (u32)(skb->data - skb->head); }
static inline void skb_set_mac_header(sk_buff *skb, int offset) { skb->mac_header = (u32)(skb->data - skb->head + offset); }
static inline void skb_set_network_header(sk_buff *skb, int offset)
{
	skb->network_header = (u32)(skb->data - skb->head + offset);
}
static inline void skb_set_transport_header(sk_buff *skb, int offset)
{
	skb->transport_header = (u32)(skb->data - skb->head + offset);
}
static inline int skb_network_offset(const sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline int skb_transport_offset(const sk_buff *skb) { return (int)(skb_transport_header(skb) - skb->data); }
static inline int skb_network_header_len(const sk_buff *skb) { return (int)(skb->transport_header - skb->network_header); }
static inline bool skb_is_gso(const sk_buff *skb) { return skb_shinfo(skb)->gso_size != 0; }
static inline bool skb_has_frags(const sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
// The header part of the data belongs to this buffer alone from now on:
// clones see only the payload.
static inline void skb_header_release(sk_buff *skb)
{
	skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
}
static inline void skb_fill_page_desc(sk_buff *skb, int i, page *pg, int off, int size)
{
	skb_frag_struct *frag = &skb_shinfo(skb)->frags[i];
	frag->page = pg;
	frag->page_offset = (u32)off;
	frag->size = (u32)size;
	skb_shinfo(skb)->nr_frags = (unsigned short)(i + 1);
}

// Whole-packet walks over the linear part, the page fragments and the
// chained buffers (net/core/skbuff_walk.cc, net/core/skbuff_segment.cc).
struct sg_entry;
struct ts_config;
struct ts_state;
struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	sk_buff *root_skb;
	sk_buff *cur_skb;
	u8 *frag_data;
};

// What the receive offload keeps in the control buffer while a packet is
// looked at or held by a NAPI context.
struct napi_gro_cb {
	void *frag0;
	unsigned int frag0_len;
	int data_offset;
	int same_flow;
	int flush;
	int count;
	int free;
};
static_assert(sizeof(napi_gro_cb) <= sizeof(((sk_buff *)nullptr)->cb));
#define NAPI_GRO_CB(skb) ((napi_gro_cb *)(skb)->cb)
static inline unsigned int skb_gro_offset(const sk_buff *skb) { return (unsigned)NAPI_GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(const sk_buff *skb) { return skb->len - skb_gro_offset(skb); }

__BEGIN_C
// The header fields a clone or copy inherits; copy_skb_header adds the
// segmentation fields of the shared information.
void __copy_skb_header(sk_buff *n, const sk_buff *old);
void copy_skb_header(sk_buff *n, const sk_buff *old);
u32 skb_checksum(const sk_buff *skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const sk_buff *skb, int offset, u8 *to, int len, u32 csum);
void skb_copy_and_csum_dev(const sk_buff *skb, u8 *to);
int skb_to_sgvec(sk_buff *skb, sg_entry *sg, int offset, int len);
void skb_prepare_seq_read(sk_buff *skb, unsigned int from, unsigned int to, skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_state *st);
void skb_abort_seq_read(skb_seq_state *st);
unsigned int skb_find_text(sk_buff *skb, unsigned int from, unsigned int to, ts_config *config, ts_state *state);
void skb_split(sk_buff *skb, sk_buff *skb1, const u32 len);
[[nodiscard]] int skb_prepare_for_shift(sk_buff *skb);
int skb_shift(sk_buff *tgt, sk_buff *skb, int shiftlen);
sk_buff *skb_segment(sk_buff *skb, int features);
[[nodiscard]] int skb_gro_receive(sk_buff **head, sk_buff *skb);
unsigned char *skb_pull_rcsum(sk_buff *skb, unsigned int len);
__END_C
