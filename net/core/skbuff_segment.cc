// Moving data between socket buffers: splitting and shifting fragments,
// software segmentation of large offload packets and the receive-side
// merging of one flow's packets.
#include "vorix/skbuff.h"
#include "net/checksum.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/string.h"
#include "vorix/swap.h"

namespace {

void skb_split_inside_header(sk_buff *skb, sk_buff *skb1, const u32 len, const int pos)
{
	memcpy(skb_put(skb1, (unsigned)pos - len), skb->data + len, (size_t)pos - len);
	skb_shared_info *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
	for (int i = 0; i < sh->nr_frags; i++)
		sh1->frags[i] = sh->frags[i];
	sh1->nr_frags = sh->nr_frags;
	sh->nr_frags = 0;
	skb1->data_len = skb->data_len;
	skb1->len += skb1->data_len;
	skb->data_len = 0;
	skb->len = len;
	skb_set_tail_pointer(skb, (int)len);
}

void skb_split_no_header(sk_buff *skb, sk_buff *skb1, const u32 len, int pos)
{
	skb_shared_info *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
	const int nfrags = sh->nr_frags;
	sh->nr_frags = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - (u32)pos;
	int k = 0;
	for (int i = 0; i < nfrags; i++) {
		int size = (int)sh->frags[i].size;
		if (pos + size > (int)len) {
			sh1->frags[k] = sh->frags[i];
			if (pos < (int)len) {
				// The fragment straddles the cut: both keep a piece of its page.
				get_page(sh->frags[i].page);
				sh1->frags[0].page_offset += len - (u32)pos;
				sh1->frags[0].size -= len - (u32)pos;
				sh->frags[i].size = len - (u32)pos;
				sh->nr_frags++;
			}
			k++;
		} else {
			sh->nr_frags++;
		}
		pos += size;
	}
	sh1->nr_frags = (unsigned short)k;
}

bool skb_can_coalesce(const sk_buff *skb, int i, const page *pg, u32 off)
{
	if (i) {
		const skb_frag_struct *frag = &skb_shinfo(skb)->frags[i - 1];
		return pg == frag->page && off == frag->page_offset + frag->size;
	}
	return false;
}

} // namespace

extern "C" {

void skb_split(sk_buff *skb, sk_buff *skb1, const u32 len)
{
	int pos = (int)skb_headlen(skb);
	if (len < (u32)pos)
		skb_split_inside_header(skb, skb1, len, pos);
	else
		skb_split_no_header(skb, skb1, len, pos);
}

int skb_prepare_for_shift(sk_buff *skb) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0; }

int skb_shift(sk_buff *tgt, sk_buff *skb, int shiftlen)
{
	BUG_ON(shiftlen > (int)skb->len);
	BUG_ON(skb_headlen(skb));
	int todo = shiftlen, from = 0, to = skb_shinfo(tgt)->nr_frags, merge = -1;
	skb_frag_struct *fragfrom = &skb_shinfo(skb)->frags[0], *fragto;
	// A first fragment that continues the target's last one on the same
	// page grows that fragment instead of taking a slot.
	if (to && skb_can_coalesce(tgt, to, fragfrom->page, fragfrom->page_offset)) {
		merge = to - 1;
		todo -= (int)fragfrom->size;
		if (todo < 0) {
			if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
				return 0;
			fragfrom = &skb_shinfo(skb)->frags[0];
			fragto = &skb_shinfo(tgt)->frags[merge];
			fragto->size += (u32)shiftlen;
			fragfrom->size -= (u32)shiftlen;
			fragfrom->page_offset += (u32)shiftlen;
			goto onlymerged;
		}
		from++;
	}
	// A whole move that cannot fit gives up before anything changes.
	if (shiftlen == (int)skb->len && skb_shinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
		return 0;
	if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
		return 0;
	while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
		if (to == MAX_SKB_FRAGS)
			return 0;
		fragfrom = &skb_shinfo(skb)->frags[from];
		fragto = &skb_shinfo(tgt)->frags[to];
		if (todo >= (int)fragfrom->size) {
			*fragto = *fragfrom;
			todo -= (int)fragfrom->size;
			from++;
			to++;
		} else {
			get_page(fragfrom->page);
			fragto->page = fragfrom->page;
			fragto->page_offset = fragfrom->page_offset;
			fragto->size = (u32)todo;
			fragfrom->page_offset += (u32)todo;
			fragfrom->size -= (u32)todo;
			todo = 0;
			to++;
			break;
		}
	}
	skb_shinfo(tgt)->nr_frags = (unsigned short)to;
	if (merge >= 0) {
		fragfrom = &skb_shinfo(skb)->frags[0];
		fragto = &skb_shinfo(tgt)->frags[merge];
		fragto->size += fragfrom->size;
		put_page(fragfrom->page);
	}
	BUG_ON(todo > 0 && from >= skb_shinfo(skb)->nr_frags);
	{
		int n = 0;
		while (from < skb_shinfo(skb)->nr_frags)
			skb_shinfo(skb)->frags[n++] = skb_shinfo(skb)->frags[from++];
		skb_shinfo(skb)->nr_frags = (unsigned short)n;
	}
onlymerged:
	// Both now hold pieces whose sums are unknown.
	tgt->ip_summed = CHECKSUM_PARTIAL;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->len -= (u32)shiftlen;
	skb->data_len -= (u32)shiftlen;
	skb->truesize -= (u32)shiftlen;
	tgt->len += (u32)shiftlen;
	tgt->data_len += (u32)shiftlen;
	tgt->truesize += (u32)shiftlen;
	return shiftlen;
}

namespace {

void free_list(sk_buff *segs)
{
	while (segs) {
		sk_buff *next = segs->next;
		segs->next = nullptr;
		kfree_skb(segs);
		segs = next;
	}
}

} // namespace

// Cuts a GSO packet into gso_size pieces, each with a copy of the headers
// in front of data; page fragments and chained buffers are shared, not
// copied, when the device can take scattered data.
sk_buff *skb_segment(sk_buff *skb, int features)
{
	sk_buff *segs = nullptr, *tail = nullptr;
	sk_buff *fskb = skb_shinfo(skb)->frag_list;
	const unsigned int mss = skb_shinfo(skb)->gso_size;
	const unsigned int doffset = (unsigned)(skb->data - skb_mac_header(skb));
	unsigned int offset = doffset;
	const bool sg = features & 1;
	const int nfrags = skb_shinfo(skb)->nr_frags;
	int i = 0;
	skb_push(skb, doffset);
	const unsigned int headroom = (unsigned)skb_headroom(skb);
	unsigned int pos = skb_headlen(skb);
	unsigned int len;
	do {
		len = skb->len - offset;
		if (len > mss)
			len = mss;
		unsigned int hsize = skb_headlen(skb) > offset ? skb_headlen(skb) - offset : 0;
		if (hsize > len || !sg)
			hsize = len;
		sk_buff *nskb;
		const bool from_chain = !hsize && i >= nfrags;
		if (from_chain) {
			BUG_ON(!fskb || fskb->len != len);
			pos += len;
			nskb = skb_clone(fskb, GFP_ATOMIC);
			fskb = fskb->next;
			if (!nskb)
				goto err;
			unsigned int old_end = nskb->end;
			int need = (int)(doffset + headroom) - skb_headroom(nskb);
			if (pskb_expand_head(nskb, need > 0 ? need : 0, 0, GFP_ATOMIC)) {
				kfree_skb(nskb);
				goto err;
			}
			nskb->truesize += nskb->end - old_end;
			// The member's own route and tracking references give way to
			// the packet's, which the header copy below takes.
			skb_release_head_state(nskb);
			nskb->sk = nullptr;
			skb_push(nskb, doffset);
		} else {
			nskb = alloc_skb(hsize + doffset + headroom, GFP_ATOMIC);
			if (!nskb)
				goto err;
			skb_reserve(nskb, (int)headroom);
			__skb_put(nskb, doffset);
		}
		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;
		__copy_skb_header(nskb, skb);
		nskb->mac_len = skb->mac_len;
		if (nskb->ip_summed == CHECKSUM_PARTIAL)
			nskb->csum_start = (u16)(nskb->csum_start + skb_headroom(nskb) - (int)headroom);
		skb_reset_mac_header(nskb);
		skb_set_network_header(nskb, skb->mac_len);
		nskb->transport_header = nskb->network_header + (u32)skb_network_header_len(skb);
		memcpy(nskb->data, skb->data, doffset);
		if (from_chain)
			continue;
		if (!sg) {
			nskb->ip_summed = CHECKSUM_NONE;
			nskb->csum = skb_copy_and_csum_bits(skb, (int)offset, skb_put(nskb, len), (int)len, 0);
			continue;
		}
		{
			skb_frag_struct *frag = skb_shinfo(nskb)->frags;
			memcpy(skb_put(nskb, hsize), skb->data + offset, hsize);
			bool cut = false;
			while (pos < offset + len && i < nfrags) {
				*frag = skb_shinfo(skb)->frags[i];
				get_page(frag->page);
				unsigned int size = frag->size;
				if (pos < offset) {
					frag->page_offset += offset - pos;
					frag->size -= offset - pos;
				}
				skb_shinfo(nskb)->nr_frags++;
				if (pos + size <= offset + len) {
					i++;
					pos += size;
				} else {
					frag->size -= pos + size - (offset + len);
					cut = true;
					break;
				}
				frag++;
			}
			if (!cut && pos < offset + len) {
				// The rest of the segment is exactly the next chained buffer.
				sk_buff *fskb2 = fskb;
				BUG_ON(!fskb || pos + fskb->len != offset + len);
				pos += fskb->len;
				fskb = fskb->next;
				if (fskb2->next) {
					fskb2 = skb_clone(fskb2, GFP_ATOMIC);
					if (!fskb2)
						goto err;
				} else {
					skb_get(fskb2);
				}
				skb_shinfo(nskb)->frag_list = fskb2;
			}
		}
		nskb->data_len = len - hsize;
		nskb->len += nskb->data_len;
		nskb->truesize += nskb->data_len;
	} while ((offset += len) < skb->len);
	return segs;
err:
	free_list(segs);
	return ERR_PTR(-ENOMEM);
}

// Merges skb into the flow's held packet *head: page fragments are moved
// when skb's headers are all linear, otherwise skb joins the held
// packet's chain (which is made into one first, with a new head).
int skb_gro_receive(sk_buff **head, sk_buff *skb)
{
	sk_buff *p = *head;
	skb_shared_info *pinfo = skb_shinfo(p), *skbinfo = skb_shinfo(skb);
	const unsigned int len = skb_gro_len(skb);
	unsigned int offset = skb_gro_offset(skb);
	const unsigned int headlen = skb_headlen(skb);
	if (p->len + len >= 65536)
		return -E2BIG;
	if (!pinfo->frag_list) {
		if (headlen <= offset) {
			int i = skbinfo->nr_frags;
			int nr_frags = pinfo->nr_frags + i;
			offset -= headlen;
			if (nr_frags > MAX_SKB_FRAGS)
				return -E2BIG;
			pinfo->nr_frags = (unsigned short)nr_frags;
			skbinfo->nr_frags = 0;
			// A packet of headers alone brings no fragment to move.
			if (i) {
				skb_frag_struct *frag = pinfo->frags + nr_frags, *frag2 = skbinfo->frags + i;
				do {
					*--frag = *--frag2;
				} while (--i);
				frag->page_offset += offset;
				frag->size -= offset;
			}
			skb->truesize -= skb->data_len;
			skb->len -= skb->data_len;
			skb->data_len = 0;
			NAPI_GRO_CB(skb)->free = 1;
			goto done;
		}
		const int headroom = skb_headroom(p);
		sk_buff *nskb = alloc_skb((unsigned)headroom + skb_gro_offset(p), GFP_ATOMIC);
		if (!nskb)
			return -ENOMEM;
		nskb->dev = p->dev;
		skb_reserve(nskb, headroom);
		__copy_skb_header(nskb, p);
		nskb->mac_len = p->mac_len;
		__skb_put(nskb, skb_gro_offset(p));
		skb_set_mac_header(nskb, (int)(skb_mac_header(p) - p->data));
		skb_set_network_header(nskb, skb_network_offset(p));
		skb_set_transport_header(nskb, skb_transport_offset(p));
		__skb_pull(p, skb_gro_offset(p));
		memcpy(skb_mac_header(nskb), skb_mac_header(p), (size_t)(p->data - skb_mac_header(p)));
		*NAPI_GRO_CB(nskb) = *NAPI_GRO_CB(p);
		skb_shinfo(nskb)->frag_list = p;
		skb_shinfo(nskb)->gso_size = pinfo->gso_size;
		pinfo->gso_size = 0;
		skb_header_release(p);
		nskb->prev = p;
		nskb->data_len += p->len;
		nskb->truesize += p->len;
		nskb->len += p->len;
		*head = nskb;
		nskb->next = p->next;
		p->next = nullptr;
		p = nskb;
	}
	if (offset > headlen) {
		// Header bytes in the first fragment are cut off it, and no longer
		// count in skb's own length.
		const unsigned int eat = offset - headlen;
		skbinfo->frags[0].page_offset += eat;
		skbinfo->frags[0].size -= eat;
		skb->data_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}
	__skb_pull(skb, offset);
	p->prev->next = skb;
	p->prev = skb;
	skb_header_release(skb);
done:
	NAPI_GRO_CB(p)->count++;
	p->data_len += len;
	p->truesize += len;
	p->len += len;
	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}

} // extern "C"
