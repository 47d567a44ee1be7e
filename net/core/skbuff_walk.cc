// Walks that treat a socket buffer's bytes (linear part, page fragments,
// chained buffers) as one byte string: checksumming, copying while
// checksumming, scatter lists, sequential reading and text search.
#include "vorix/skbuff.h"
#include "vorix/export.h"
#include "vorix/skbuff_walk.h"
#include "net/checksum.h"
#include "vorix/bug.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"
#include "vorix/string.h"
#include "vorix/textsearch.h"


extern "C" {

u32 skb_checksum(const sk_buff *skb, int offset, int len, u32 csum)
{
	auto piece = [&](const u8 *src, int n, int pos) { csum = csum_block_add(csum, csum_partial(src, n, 0), pos); };
	BUG_ON(skb_walk(skb, offset, len, 0, piece));
	return csum;
}

u32 skb_copy_and_csum_bits(const sk_buff *skb, int offset, u8 *to, int len, u32 csum)
{
	auto piece = [&](const u8 *src, int n, int pos) {
		csum = csum_block_add(csum, csum_partial_copy_nocheck(src, to + pos, n, 0), pos);
	};
	BUG_ON(skb_walk(skb, offset, len, 0, piece));
	return csum;
}

// For a device that cannot checksum: the bytes before the checksum start
// are copied plainly, the rest copied and summed, the folded sum stored.
void skb_copy_and_csum_dev(const sk_buff *skb, u8 *to)
{
	long csstart;
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		csstart = skb->csum_start - skb_headroom(skb);
	else
		csstart = skb_headlen(skb);
	BUG_ON(csstart > (long)skb_headlen(skb));
	memcpy(to, skb->data, (size_t)csstart);
	u32 csum = 0;
	if (csstart != (long)skb->len)
		csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart, (int)(skb->len - csstart), 0);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		__sum16 folded = csum_fold(csum);
		memcpy(to + csstart + skb->csum_offset, &folded, sizeof(folded));
	}
}

} // extern "C"

namespace {

// One element per linear run and fragment piece, chained buffers in
// place; only the outermost call marks the list's end.
int skb_fill_sgvec(sk_buff *skb, sg_entry *sg, int offset, int len)
{
	int elt = 0;
	int start = (int)skb_headlen(skb);
	int copy = start - offset;
	auto add_buf = [&](const void *buf, int n) { sg_set_buf(&sg[elt++], buf, (unsigned)n); };
	if (copy > 0) {
		if (copy > len)
			copy = len;
		add_buf(skb->data + offset, copy);
		len -= copy;
		offset += copy;
	}
	skb_shared_info *sh = skb_shinfo(skb);
	for (int i = 0; len && i < sh->nr_frags; i++) {
		int end = start + (int)sh->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			sg_set_page(&sg[elt++], sh->frags[i].page, (unsigned)copy,
				    sh->frags[i].page_offset + (unsigned)(offset - start));
			len -= copy;
			offset += copy;
		}
		start = end;
	}
	for (sk_buff *list = sh->frag_list; len && list; list = list->next) {
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			elt += skb_fill_sgvec(list, sg + elt, offset - start, copy);
			len -= copy;
			offset += copy;
		}
		start = end;
	}
	BUG_ON(len);
	return elt;
}

} // namespace

extern "C" {

int skb_to_sgvec(sk_buff *skb, sg_entry *sg, int offset, int len)
{
	int elt = skb_fill_sgvec(skb, sg, offset, len);
	if (elt)
		sg_mark_end(&sg[elt - 1]);
	return elt;
}

void skb_prepare_seq_read(sk_buff *skb, unsigned int from, unsigned int to, skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
}

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_state *st)
{
	unsigned int abs_offset = consumed + st->lower_offset;
	if (abs_offset >= st->upper_offset)
		return 0;
next_skb:
	unsigned int block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
	if (abs_offset < block_limit && !st->frag_data) {
		*data = st->cur_skb->data + (abs_offset - st->stepped_offset);
		return block_limit - abs_offset;
	}
	if (st->frag_idx == 0 && !st->frag_data)
		st->stepped_offset += skb_headlen(st->cur_skb);
	skb_shared_info *sh = skb_shinfo(st->cur_skb);
	while (st->frag_idx < sh->nr_frags) {
		const skb_frag_struct *frag = &sh->frags[st->frag_idx];
		block_limit = frag->size + st->stepped_offset;
		if (abs_offset < block_limit) {
			if (!st->frag_data)
				st->frag_data = (u8 *)page_address(frag->page);
			*data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		st->frag_data = nullptr;
		st->frag_idx++;
		st->stepped_offset += frag->size;
	}
	st->frag_data = nullptr;
	if (st->root_skb == st->cur_skb && sh->frag_list) {
		st->cur_skb = sh->frag_list;
		st->frag_idx = 0;
		goto next_skb;
	} else if (st->cur_skb->next) {
		st->cur_skb = st->cur_skb->next;
		st->frag_idx = 0;
		goto next_skb;
	}
	return 0;
}

// Page fragments are reachable through the direct map here, so a held
// mapping needs no undoing beyond forgetting it.
void skb_abort_seq_read(skb_seq_state *st) { st->frag_data = nullptr; }

namespace {
unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, ts_config *, ts_state *state)
{
	return skb_seq_read(offset, text, (skb_seq_state *)state->cb);
}
void skb_ts_finish(ts_config *, ts_state *state) { skb_abort_seq_read((skb_seq_state *)state->cb); }
static_assert(sizeof(skb_seq_state) <= sizeof(((ts_state *)nullptr)->cb));
} // namespace

unsigned int skb_find_text(sk_buff *skb, unsigned int from, unsigned int to, ts_config *config, ts_state *state)
{
	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, (skb_seq_state *)state->cb);
	state->offset = 0;
	unsigned int ret = config->ops->find(config, state);
	if (config->finish)
		config->finish(config, state);
	return ret <= to - from ? ret : UINT_MAX_TS;
}
EXPORT_SYMBOL(skb_find_text);

unsigned char *skb_pull_rcsum(sk_buff *skb, unsigned int len)
{
	BUG_ON(len > skb->len);
	skb->len -= len;
	BUG_ON(skb->len < skb->data_len);
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)len, 0));
	return skb->data += len;
}

} // extern "C"
