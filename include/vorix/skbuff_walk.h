#pragma once
// The one walk over a socket buffer's bytes as a single byte string: the
// linear part, the page fragments, then the chained buffers (recursively).
#include "vorix/mm.h"
#include "vorix/skbuff.h"

namespace skb_walk_detail {

// A piece may take the fragment that holds its run (null for linear
// bytes) and may return a non-zero int to stop the walk.
template <typename F> bool call(F &piece, const u8 *src, int n, int pos, const skb_frag_struct *frag)
{
	if constexpr (requires { piece(src, n, pos, frag); }) {
		if constexpr (__is_same(decltype(piece(src, n, pos, frag)), void)) {
			piece(src, n, pos, frag);
			return false;
		} else {
			return piece(src, n, pos, frag) != 0;
		}
	} else if constexpr (__is_same(decltype(piece(src, n, pos)), void)) {
		piece(src, n, pos);
		return false;
	} else {
		return piece(src, n, pos) != 0;
	}
}

inline const u8 *frag_address(const skb_frag_struct *f)
{
	return (const u8 *)page_address(f->page) + f->page_offset;
}

} // namespace skb_walk_detail

// Calls piece(src, n, pos[, frag]) for each contiguous run of
// [offset, offset + len) in order, pos being the run's position from
// offset. Returns the bytes the buffer did not cover (0 when the range
// lay inside it), or -1 when a piece stopped the walk.
template <typename F> int skb_walk(const sk_buff *skb, int offset, int len, int pos, F &piece)
{
	using skb_walk_detail::call;
	int start = (int)skb_headlen(skb);
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (call(piece, skb->data + offset, copy, pos, nullptr))
			return -1;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos += copy;
	}
	const skb_shared_info *sh = skb_shinfo(skb);
	for (int i = 0; i < sh->nr_frags; i++) {
		int end = start + (int)sh->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			const skb_frag_struct *f = &sh->frags[i];
			if (call(piece, skb_walk_detail::frag_address(f) + offset - start, copy, pos, f))
				return -1;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	for (const sk_buff *list = sh->frag_list; list; list = list->next) {
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			int left = skb_walk(list, offset - start, copy, pos, piece);
			if (left < 0)
				return -1;
			if (left)
				return len - copy + left;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len;
}
