// Socket buffers: allocation and release, clones and copies, the head and
// tail arithmetic, paged fragments, linearising, and buffer queues.
#include "vorix/skbuff.h"
#include "vorix/skbuff_walk.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "net/dst.h"
#include "net/sock.h"
#include "vorix/netdevice.h"

namespace {

kmem_cache *skbuff_head_cache;
kmem_cache *skbuff_fclone_cache;

// A header with a companion kept for the transmit path's one clone (a
// retransmission copy) and the count of the two in use: the pair goes back
// to its cache when both are released.
struct skb_fclone_pair {
	sk_buff orig;
	sk_buff clone;
	atomic_t fclone_ref;
};

const char *skb_dev_name(const sk_buff *skb) { return skb->dev ? skb->dev->name : "<NULL>"; }

void skb_over_panic(sk_buff *skb, unsigned int sz, void *here)
{
	printk(KERN_EMERG "skb_over_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n",
	       here, skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail,
	       (unsigned long)skb->end, skb_dev_name(skb));
	BUG();
}

void skb_under_panic(sk_buff *skb, unsigned int sz, void *here)
{
	printk(KERN_EMERG "skb_under_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n",
	       here, skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail,
	       (unsigned long)skb->end, skb_dev_name(skb));
	BUG();
}

sk_buff *alloc_head(gfp_t gfp)
{
	if (skbuff_head_cache)
		return (sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp & ~__GFP_DMA);
	return (sk_buff *)kmalloc(sizeof(sk_buff), gfp);
}

void free_head(sk_buff *skb)
{
	if (skbuff_head_cache)
		kmem_cache_free(skbuff_head_cache, skb);
	else
		kfree(skb);
}

skb_fclone_pair *alloc_pair(gfp_t gfp)
{
	if (skbuff_fclone_cache)
		return (skb_fclone_pair *)kmem_cache_alloc(skbuff_fclone_cache, gfp & ~__GFP_DMA);
	return (skb_fclone_pair *)kmalloc(sizeof(skb_fclone_pair), gfp);
}

void free_pair(skb_fclone_pair *pair)
{
	if (skbuff_fclone_cache)
		kmem_cache_free(skbuff_fclone_cache, pair);
	else
		kfree(pair);
}

// Gives a header back by its fast-clone state.
void kfree_skbmem(sk_buff *skb)
{
	skb_fclone_pair *pair;
	switch (skb->fclone) {
	case SKB_FCLONE_UNAVAILABLE:
		free_head(skb);
		return;
	case SKB_FCLONE_ORIG:
		pair = container_of(skb, skb_fclone_pair, orig);
		break;
	default:
		pair = container_of(skb, skb_fclone_pair, clone);
		skb->fclone = SKB_FCLONE_UNAVAILABLE;
		break;
	}
	if (atomic_dec_and_test(&pair->fclone_ref))
		free_pair(pair);
}

void skb_drop_list(sk_buff **listp)
{
	sk_buff *list = *listp;
	*listp = nullptr;
	while (list) {
		sk_buff *next = list->next;
		kfree_skb(list);
		list = next;
	}
}

// Drops this header's reference on the data area; the last one frees the
// fragments, the chain and the area.
void skb_release_data(sk_buff *skb)
{
	if (!skb->cloned ||
	    !atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &skb_shinfo(skb)->dataref)) {
		skb_shared_info *sh = skb_shinfo(skb);
		for (int i = 0; i < sh->nr_frags; i++)
			put_page(sh->frags[i].page);
		if (sh->frag_list)
			skb_drop_list(&sh->frag_list);
		kfree(skb->head);
	}
}

// The route goes before the destructor, which may look at the sock only.
void release_head_state(sk_buff *skb)
{
	dst_release(skb_dst(skb));
	skb->dst = nullptr;
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	nf_conntrack_put(skb->nfct);
	skb->nfct = nullptr;
	kfree_skb(skb->nfct_reasm);
	skb->nfct_reasm = nullptr;
	skb->tc_index = 0;
}

void skb_release_all(sk_buff *skb)
{
	release_head_state(skb);
	skb_release_data(skb);
}

void reset_shinfo_fields(skb_shared_info *sh)
{
	sh->nr_frags = 0;
	sh->gso_size = 0;
	sh->gso_segs = 0;
	sh->gso_type = 0;
	sh->ip6_frag_id = 0;
	sh->tx_flags = 0;
	sh->frag_list = nullptr;
	sh->hwtstamps = {};
}

void init_shinfo(sk_buff *skb)
{
	// The fragment slots and their mappings are written before nr_frags
	// counts them, so only the fields ahead of them are cleared.
	skb_shared_info *sh = skb_shinfo(skb);
	memset(sh, 0, __builtin_offsetof(skb_shared_info, frags));
	sh->destructor_arg = nullptr;
	atomic_set(&sh->dataref, 1);
}

// The header fields a copy or a segment inherits (not the data pointers,
// not the segmentation fields).
void copy_header_fields(sk_buff *n, const struct sk_buff *old)
{
	n->tstamp = old->tstamp;
	n->dev = old->dev;
	n->dst = old->dst;
	if (n->dst)
		dst_hold(skb_dst(n));
	n->nfct = old->nfct;
	n->nfctinfo = old->nfctinfo;
	nf_conntrack_get(n->nfct);
	n->nfct_reasm = old->nfct_reasm;
	if (n->nfct_reasm)
		skb_get(n->nfct_reasm);
	memcpy(n->cb, old->cb, sizeof(old->cb));
	n->priority = old->priority;
	n->protocol = old->protocol;
	n->pkt_type = old->pkt_type;
	n->local_df = old->local_df;
	n->ip_summed = old->ip_summed;
	n->csum = old->csum;
	n->iif = old->iif;
	n->mark = old->mark;
	n->vrf = old->vrf;
	n->plat_tag = old->plat_tag;
	n->bypass_mark = old->bypass_mark;
	n->vlan_tci = old->vlan_tci;
	n->secmark = old->secmark;
	n->queue_mapping = old->queue_mapping;
	n->tc_index = old->tc_index;
	long offset = skb_headroom(n) - skb_headroom(old);
	n->transport_header = old->transport_header + (u32)offset;
	n->network_header = old->network_header + (u32)offset;
	n->mac_header = old->mac_header == ~0u ? ~0u : old->mac_header + (u32)offset;
}

// A whole copy also stays one segmentable packet.
void copy_whole_header(sk_buff *n, const struct sk_buff *old)
{
	copy_header_fields(n, old);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// Makes n a second header over skb's data. n keeps its own fast-clone state.
sk_buff *__skb_clone(sk_buff *n, sk_buff *skb)
{
	u8 fclone = n->fclone;
	memcpy(n, skb, sizeof(*n));
	n->fclone = fclone;
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	n->destructor = nullptr;
	n->hdr_len = skb->nohdr ? (u16)skb_headroom(skb) : skb->hdr_len;
	n->cloned = 1;
	n->nohdr = 0;
	atomic_set(&n->users, 1);
	if (n->dst)
		dst_hold(skb_dst(n));
	nf_conntrack_get(n->nfct);
	if (n->nfct_reasm)
		skb_get(n->nfct_reasm);
	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
}

} // namespace

extern "C" {

void __copy_skb_header(sk_buff *n, const sk_buff *old) { copy_header_fields(n, old); }

void copy_skb_header(sk_buff *n, const struct sk_buff *old) { copy_whole_header(n, old); }

void skb_release_head_state(sk_buff *skb) { release_head_state(skb); }

sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int fclone, int node)
{
	(void)node;
	skb_fclone_pair *pair = nullptr;
	sk_buff *skb;
	if (fclone) {
		pair = alloc_pair(gfp_mask);
		skb = pair ? &pair->orig : nullptr;
	} else {
		skb = alloc_head(gfp_mask);
	}
	if (!skb)
		return nullptr;
	size = SKB_DATA_ALIGN(size);
	u8 *data = (u8 *)kmalloc(size + sizeof(skb_shared_info), gfp_mask);
	if (!data) {
		if (pair)
			free_pair(pair);
		else
			free_head(skb);
		return nullptr;
	}
	memset(skb, 0, __builtin_offsetof(sk_buff, tail));
	skb->truesize = size + (unsigned)sizeof(sk_buff);
	atomic_set(&skb->users, 1);
	skb->head = data;
	skb->data = data;
	skb_reset_tail_pointer(skb);
	skb->end = size;
	skb->mac_header = ~0u;
	init_shinfo(skb);
	if (pair) {
		skb->fclone = SKB_FCLONE_ORIG;
		atomic_set(&pair->fclone_ref, 1);
		pair->clone.fclone = SKB_FCLONE_UNAVAILABLE;
	}
	return skb;
}

sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp_mask)
{
	sk_buff *skb = __alloc_skb(length + NET_SKB_PAD, gfp_mask, 0, -1);
	if (likely(skb)) {
		skb_reserve(skb, NET_SKB_PAD);
		skb->dev = dev;
	}
	return skb;
}

sk_buff *dev_alloc_skb(unsigned int length) { return __netdev_alloc_skb(nullptr, length, GFP_ATOMIC); }

void __kfree_skb(sk_buff *skb)
{
	skb_release_all(skb);
	kfree_skbmem(skb);
}

void kfree_skb(sk_buff *skb)
{
	if (unlikely(!skb))
		return;
	if (likely(atomic_read(&skb->users) == 1))
		;
	else if (likely(!atomic_dec_and_test(&skb->users)))
		return;
	__kfree_skb(skb);
}

void consume_skb(sk_buff *skb) { kfree_skb(skb); }

sk_buff *skb_clone(sk_buff *skb, gfp_t gfp_mask)
{
	if (skb->fclone == SKB_FCLONE_ORIG) {
		skb_fclone_pair *pair = container_of(skb, skb_fclone_pair, orig);
		if (pair->clone.fclone == SKB_FCLONE_UNAVAILABLE) {
			pair->clone.fclone = SKB_FCLONE_CLONE;
			atomic_inc(&pair->fclone_ref);
			return __skb_clone(&pair->clone, skb);
		}
	}
	sk_buff *n = alloc_head(gfp_mask);
	if (!n)
		return nullptr;
	n->fclone = SKB_FCLONE_UNAVAILABLE;
	return __skb_clone(n, skb);
}

// dst's state and data go; it becomes a clone of src.
sk_buff *skb_morph(sk_buff *dst, sk_buff *src)
{
	skb_release_all(dst);
	return __skb_clone(dst, src);
}

int skb_recycle_check(sk_buff *skb, int skb_size)
{
	if (skb_is_nonlinear(skb) || skb_shinfo(skb)->nr_frags || skb_shinfo(skb)->frag_list ||
	    skb->fclone != SKB_FCLONE_UNAVAILABLE)
		return 0;
	if (skb->end < (unsigned)SKB_DATA_ALIGN(skb_size + NET_SKB_PAD))
		return 0;
	if (skb_shared(skb) || skb_cloned(skb))
		return 0;
	release_head_state(skb);
	skb_shared_info *sh = skb_shinfo(skb);
	atomic_set(&sh->dataref, 1);
	reset_shinfo_fields(sh);
	memset(skb, 0, __builtin_offsetof(sk_buff, tail));
	skb->mac_header = ~0u;
	skb->data = skb->head + NET_SKB_PAD;
	skb_reset_tail_pointer(skb);
	return 1;
}

sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
	int headerlen = skb_headroom(skb);
	unsigned int size = skb->end + skb->data_len;
	sk_buff *n = alloc_skb(size, gfp_mask);
	if (!n)
		return nullptr;
	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	if (skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len))
		BUG();
	copy_whole_header(n, skb);
	return n;
}

// A copy with its own linear part; the fragments are shared by reference.
sk_buff *pskb_copy(sk_buff *skb, gfp_t gfp_mask)
{
	sk_buff *n = alloc_skb(skb->end, gfp_mask);
	if (!n)
		return nullptr;
	skb_reserve(n, skb_headroom(skb));
	skb_put(n, skb_headlen(skb));
	memcpy(n->data, skb->data, skb_headlen(skb));
	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;
	skb_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(n);
	for (int i = 0; i < from->nr_frags; i++) {
		to->frags[i] = from->frags[i];
		get_page(from->frags[i].page);
	}
	to->nr_frags = from->nr_frags;
	if (from->frag_list) {
		to->frag_list = from->frag_list;
		for (sk_buff *l = to->frag_list; l; l = l->next)
			skb_get(l);
	}
	copy_whole_header(n, skb);
	return n;
}

// Gives the buffer a private linear area with nhead more bytes before and
// ntail more after; the header itself is kept.
int pskb_expand_head(sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	BUG_ON(nhead < 0);
	BUG_ON(skb_shared(skb));
	unsigned int size = SKB_DATA_ALIGN(skb->end + (unsigned)nhead + (unsigned)ntail);
	u8 *data = (u8 *)kmalloc(size + sizeof(skb_shared_info), gfp_mask);
	if (!data)
		return -ENOMEM;
	memcpy(data + nhead, skb->head, skb->tail);
	skb_shared_info *old = skb_shinfo(skb);
	memcpy(data + size, old, __builtin_offsetof(skb_shared_info, frags) +
				 sizeof(skb_frag_struct) * old->nr_frags);
	skb_shared_info *sh = (skb_shared_info *)(data + size);
	// Beyond the fragments, and the destructor writes through it: a packet
	// ring's frame names its slot there.
	sh->destructor_arg = old->destructor_arg;
	for (int i = 0; i < sh->nr_frags; i++)
		get_page(sh->frags[i].page);
	for (sk_buff *l = sh->frag_list; l; l = l->next)
		skb_get(l);
	skb_release_data(skb);
	// Pointers move with the area; offsets from head move by nhead.
	skb->data = data + nhead + (skb->data - skb->head);
	skb->head = data;
	skb->end = size;
	skb->tail += (u32)nhead;
	skb->transport_header += (u32)nhead;
	skb->network_header += (u32)nhead;
	if (skb->mac_header != ~0u)
		skb->mac_header += (u32)nhead;
	// csum_start shares its storage with a complete checksum's value.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start += (u16)nhead;
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&sh->dataref, 1);
	return 0;
}

sk_buff *skb_realloc_headroom(sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - skb_headroom(skb);
	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);
	sk_buff *n = skb_clone(skb, GFP_ATOMIC);
	if (n && pskb_expand_head(n, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC)) {
		kfree_skb(n);
		n = nullptr;
	}
	return n;
}

sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask)
{
	sk_buff *n = alloc_skb((unsigned)newheadroom + skb->len + (unsigned)newtailroom, gfp_mask);
	if (!n)
		return nullptr;
	int oldheadroom = skb_headroom(skb);
	int head_copy_len = newheadroom < oldheadroom ? newheadroom : oldheadroom;
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	if (skb_copy_bits(skb, -head_copy_len, n->head + newheadroom - head_copy_len,
			  (int)skb->len + head_copy_len))
		BUG();
	// The header offsets follow the data in the copy of the header; the
	// checksum position has to be moved here.
	copy_whole_header(n, skb);
	if (n->ip_summed == CHECKSUM_PARTIAL)
		n->csum_start = (u16)(n->csum_start + newheadroom - oldheadroom);
	return n;
}

// Zero-fills pad bytes after the data; on failure the buffer is freed.
int skb_pad(sk_buff *skb, int pad)
{
	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, (size_t)pad);
		return 0;
	}
	int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
	int err = -ENOMEM;
	if (likely(skb_cloned(skb) || ntail > 0)) {
		err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
		if (unlikely(err))
			goto free_skb;
	}
	err = skb_linearize(skb);
	if (unlikely(err))
		goto free_skb;
	memset(skb->data + skb->len, 0, (size_t)pad);
	return 0;
free_skb:
	kfree_skb(skb);
	return err;
}

unsigned char *skb_put(sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);
	BUG_ON(skb_is_nonlinear(skb));
	if (unlikely(skb->tail > skb->end || len > skb->end - skb->tail))
		skb_over_panic(skb, len, __builtin_return_address(0));
	skb->tail += len;
	skb->len += len;
	return tmp;
}

unsigned char *skb_push(sk_buff *skb, unsigned int len)
{
	if (unlikely(len > (unsigned)skb_headroom(skb)))
		skb_under_panic(skb, len, __builtin_return_address(0));
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

unsigned char *skb_pull(sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb->len))
		return nullptr;
	BUG_ON(skb->len - len < skb->data_len);
	return __skb_pull(skb, len);
}

// Linear buffers only: cutting into fragments needs pskb_trim, so a paged
// buffer is left as it is.
void skb_trim(sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return;
	if (WARN_ON_AT(skb->data_len, "net/core/skbuff", __LINE__))
		return;
	__skb_trim(skb, len);
}

// Cuts a buffer with fragments or a chain to len bytes.
int ___pskb_trim(sk_buff *skb, unsigned int len)
{
	unsigned int offset = skb_headlen(skb);
	if (skb_cloned(skb)) {
		int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (err)
			return err;
	}
	skb_shared_info *sh = skb_shinfo(skb);
	int i = 0;
	for (; i < sh->nr_frags; i++) {
		unsigned int end = offset + sh->frags[i].size;
		if (end < len) {
			offset = end;
			continue;
		}
		if (len > offset)
			sh->frags[i++].size = len - offset;
		break;
	}
	for (int k = i; k < sh->nr_frags; k++)
		put_page(sh->frags[k].page);
	if (i < sh->nr_frags)
		sh->nr_frags = (unsigned short)i;
	if (sh->frag_list) {
		// The chain follows the fragments; drop what lies beyond len.
		unsigned int pos = skb_headlen(skb);
		for (int k = 0; k < sh->nr_frags; k++)
			pos += sh->frags[k].size;
		sk_buff **fragp = &sh->frag_list;
		while (*fragp) {
			sk_buff *frag = *fragp;
			if (pos >= len) {
				skb_drop_list(fragp);
				break;
			}
			// A member held elsewhere keeps its bytes and its links; this
			// chain goes on with a clone of it.
			if (skb_shared(frag)) {
				sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
				if (unlikely(!nfrag))
					return -ENOMEM;
				nfrag->next = frag->next;
				kfree_skb(frag);
				*fragp = frag = nfrag;
			}
			unsigned int end = pos + frag->len;
			if (end > len) {
				int err = pskb_trim(frag, len - pos);
				if (err)
					return err;
				if (frag->next)
					skb_drop_list(&frag->next);
				break;
			}
			pos = end;
			fragp = &frag->next;
		}
	}
	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, (int)len);
	}
	return 0;
}

// Moves delta bytes from the fragments or chain into the linear part;
// returns the new tail, or null when memory runs out.
unsigned char *__pskb_pull_tail(sk_buff *skb, int delta)
{
	int eat = (int)(skb->tail + (unsigned)delta) - (int)skb->end;
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	if (skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb), delta))
		BUG();

	skb_shared_info *sh = skb_shinfo(skb);
	// Work out what of the fragments and chain the copy consumed.
	int left = delta;
	for (int i = 0; i < sh->nr_frags; i++)
		left -= (int)sh->frags[i].size;
	if (left > 0) {
		// The chain was reached. Nothing is unlinked until the partly eaten
		// member has been pulled, so a failure leaves the chain whole; a
		// member held elsewhere (a pskb_copy shares the chain) keeps its
		// links and is pulled through a clone.
		sk_buff *list = sh->frag_list;
		sk_buff *clone = nullptr;
		while (left > 0 && list) {
			if ((int)list->len <= left) {
				left -= (int)list->len;
				list = list->next;
				continue;
			}
			if (skb_shared(list)) {
				clone = skb_clone(list, GFP_ATOMIC);
				if (!clone)
					return nullptr;
				if (!pskb_pull(clone, (unsigned)left)) {
					kfree_skb(clone);
					return nullptr;
				}
				// The original goes with the eaten ones; the clone stands in.
				list = list->next;
			} else if (!pskb_pull(list, (unsigned)left)) {
				return nullptr;
			}
			break;
		}
		sk_buff *keep = list;
		while ((list = sh->frag_list) != keep) {
			sh->frag_list = list->next;
			kfree_skb(list);
		}
		if (clone) {
			clone->next = list;
			sh->frag_list = clone;
		}
	}
	// Pull the fragments.
	int eat2 = delta;
	int k = 0;
	for (int i = 0; i < sh->nr_frags; i++) {
		if ((int)sh->frags[i].size <= eat2) {
			put_page(sh->frags[i].page);
			eat2 -= (int)sh->frags[i].size;
		} else {
			sh->frags[k] = sh->frags[i];
			if (eat2) {
				sh->frags[k].page_offset += (u32)eat2;
				sh->frags[k].size -= (u32)eat2;
				eat2 = 0;
			}
			k++;
		}
	}
	sh->nr_frags = (unsigned short)k;
	skb->tail += (unsigned)delta;
	skb->data_len -= (unsigned)delta;
	return skb_tail_pointer(skb);
}

int skb_linearize(sk_buff *skb)
{
	if (!skb_is_nonlinear(skb))
		return 0;
	return __pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM;
}

bool skb_partial_csum_set(sk_buff *skb, u16 start, u16 off)
{
	if (unlikely(start > skb_headlen(skb)) || unlikely((int)start + off > (int)skb_headlen(skb) - 2)) {
		if (net_ratelimit())
			printk(KERN_WARNING "bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_headroom(skb) + start);
	skb->csum_offset = off;
	return true;
}

void __skb_warn_lro_forwarding(const sk_buff *skb)
{
	if (net_ratelimit())
		printk(KERN_WARNING "%s: received packets cannot be forwarded while LRO is enabled\n", skb_dev_name(skb));
}

void skb_add_rx_frag(sk_buff *skb, int i, page *page, int off, int size)
{
	skb_shared_info *sh = skb_shinfo(skb);
	sh->frags[i].page = page;
	sh->frags[i].page_offset = (u32)off;
	sh->frags[i].size = (u32)size;
	sh->nr_frags = (unsigned short)(i + 1);
	skb->len += (unsigned)size;
	skb->data_len += (unsigned)size;
	skb->truesize += (unsigned)size;
}

// Copies len bytes from offset of the packet (linear part, fragments,
// chain) to a kernel buffer; -EFAULT when the range is outside it.
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	if (offset > (int)skb->len - len)
		return -EFAULT;
	u8 *dst = (u8 *)to;
	auto piece = [dst](const u8 *src, int n, int pos) { memcpy(dst + pos, src, (size_t)n); };
	return skb_walk(skb, offset, len, 0, piece) ? -EFAULT : 0;
}

int skb_store_bits(sk_buff *skb, int offset, const void *from, int len)
{
	if (offset > (int)skb->len - len || offset < 0)
		return -EFAULT;
	const u8 *src = (const u8 *)from;
	// The walk hands out the buffer's own bytes, which are writable here.
	auto piece = [src](const u8 *dst, int n, int pos) { memcpy(const_cast<u8 *>(dst), src + pos, (size_t)n); };
	return skb_walk(skb, offset, len, 0, piece) ? -EFAULT : 0;
}

void *skb_header_pointer_slow(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	if (offset < 0 || len < 0 || skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	return buffer;
}

void skb_queue_head(sk_buff_head *list, sk_buff *newsk)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_head(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_tail(sk_buff_head *list, sk_buff *newsk)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_tail(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

sk_buff *skb_dequeue(sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	sk_buff *skb = __skb_dequeue(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}

sk_buff *skb_dequeue_tail(sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	sk_buff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}

void skb_queue_purge(sk_buff_head *list)
{
	sk_buff *skb;
	while ((skb = skb_dequeue(list)) != nullptr)
		kfree_skb(skb);
}

void skb_insert(sk_buff *old, sk_buff *newsk, sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_insert(newsk, old->prev, old, list);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_append(sk_buff *old, sk_buff *newsk, sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_insert(newsk, old, old->next, list);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_unlink(sk_buff *skb, sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_unlink(skb, list);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_init(void)
{
	skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(sk_buff), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(skb_fclone_pair), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

} // extern "C"
