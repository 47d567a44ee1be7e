// Buffer operations that use their sock's send page: splicing a buffer's
// bytes into a pipe (page fragments by reference, linear bytes copied
// into the send page) and appending caller data as new page fragments.
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/skbuff_walk.h"
#include "vorix/splice.h"
#include "vorix/string.h"
#include "vorix/swap.h"

namespace {

void sock_pipe_buf_release(pipe_inode_info *, pipe_buffer *buf) { put_page(buf->page); }
void sock_pipe_buf_get(pipe_inode_info *, pipe_buffer *buf) { get_page(buf->page); }
// The pages stay shared with the buffer they came from.
int sock_pipe_buf_steal(pipe_inode_info *, pipe_buffer *) { return 1; }

const pipe_buf_operations sock_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = sock_pipe_buf_release,
	.steal = sock_pipe_buf_steal,
	.get = sock_pipe_buf_get,
};

void sock_spd_release(splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

struct splice_fill {
	splice_pipe_desc spd;
	page *pages[PIPE_BUFFERS];
	partial_page partial[PIPE_BUFFERS];
	struct sock *sk;

	bool full() const { return spd.nr_pages == PIPE_BUFFERS; }
	void add(page *pg, unsigned int off, unsigned int len)
	{
		pages[spd.nr_pages] = pg;
		partial[spd.nr_pages].offset = off;
		partial[spd.nr_pages].len = len;
		partial[spd.nr_pages].private_ = 0;
		spd.nr_pages++;
	}

	// Linear bytes have no page of their own: they are copied into the
	// send page, reused until fewer than 64 bytes are left in it. false
	// when no page can be had.
	bool copy_linear(const u8 *src, unsigned int len, unsigned int *taken)
	{
		page *p = sk->sk_sndmsg_page;
		unsigned int off = sk->sk_sndmsg_off;
		if (p && PAGE_SIZE - off < 64 && PAGE_SIZE - off < len) {
			put_page(p);
			p = nullptr;
		}
		if (!p) {
			p = alloc_pages(sk->sk_allocation, 0);
			sk->sk_sndmsg_page = p;
			sk->sk_sndmsg_off = off = 0;
			if (!p)
				return false;
		}
		if (len > PAGE_SIZE - off)
			len = PAGE_SIZE - off;
		memcpy((u8 *)page_address(p) + off, src, len);
		sk->sk_sndmsg_off += len;
		get_page(p);
		add(p, off, len);
		*taken = len;
		return true;
	}

	// One run of the walk, cut at page boundaries; non-zero stops it
	// (the descriptor is full or no send page could be had).
	int piece(const u8 *src, int n, const skb_frag_struct *frag)
	{
		unsigned int len = (unsigned int)n;
		while (len) {
			if (full())
				return 1;
			unsigned int chunk;
			if (!frag) {
				unsigned int in_page = (unsigned int)(PAGE_SIZE - ((unsigned long)src & (PAGE_SIZE - 1)));
				if (!copy_linear(src, len < in_page ? len : in_page, &chunk))
					return 1;
			} else {
				// A fragment may span several pages of a larger block.
				unsigned long at = (unsigned long)(src - (const u8 *)page_address(frag->page));
				page *pg = frag->page + (at >> PAGE_SHIFT);
				unsigned int off = (unsigned int)(at & (PAGE_SIZE - 1));
				chunk = len < PAGE_SIZE - off ? len : (unsigned int)(PAGE_SIZE - off);
				get_page(pg);
				add(pg, off, chunk);
			}
			src += chunk;
			len -= chunk;
		}
		return 0;
	}
};

// The pipe takes its own lock; file-to-socket sends take the two the
// other way round, so the sock's is dropped around the hand-over. Another
// reader may eat and free skb meanwhile: the lock is taken back through
// sk, which the analysis cannot tell is skb->sk.
ssize_t splice_unlocked(sk_buff *skb, struct sock *sk, pipe_inode_info *pipe, splice_pipe_desc *spd)
	__requires(&skb->sk->sk_lock) __no_lock_analysis
{
	release_sock(sk);
	ssize_t ret = splice_to_pipe(pipe, spd);
	lock_sock(sk);
	return ret;
}

} // namespace

extern "C" {

// Called with skb->sk's owner lock held, which it drops around the pipe.
int skb_splice_bits(sk_buff *skb, unsigned int offset, pipe_inode_info *pipe, unsigned int tlen, unsigned int flags)
	__requires(&skb->sk->sk_lock)
{
	struct sock *sk = skb->sk;
	if (!sk)
		return -EINVAL;
	if (offset >= skb->len)
		return 0;
	if (tlen > skb->len - offset)
		tlen = skb->len - offset;
	splice_fill f;
	f.spd.pages = f.pages;
	f.spd.partial = f.partial;
	f.spd.nr_pages = 0;
	f.spd.flags = flags;
	f.spd.ops = &sock_pipe_buf_ops;
	f.spd.spd_release = sock_spd_release;
	f.sk = sk;
	auto piece = [&f](const u8 *src, int n, int, const skb_frag_struct *frag) { return f.piece(src, n, frag); };
	(void)skb_walk(skb, (int)offset, (int)tlen, 0, piece);
	if (!f.spd.nr_pages)
		return 0;
	return (int)splice_unlocked(skb, sk, pipe, &f.spd);
}

page *skb_new_send_page(struct sock *sk, sk_buff *skb, int i)
{
	page *pg = alloc_pages(sk->sk_allocation, 0);
	if (!pg)
		return nullptr;
	// The new page becomes the send page: the sock's reference on the old
	// one goes, the new page's own reference is the fragment's.
	if (sk->sk_sndmsg_page)
		put_page(sk->sk_sndmsg_page);
	get_page(pg);
	sk->sk_sndmsg_page = pg;
	sk->sk_sndmsg_off = 0;
	skb_fill_page_desc(skb, i, pg, 0, 0);
	return pg;
}

int skb_append_datato_frags(struct sock *sk, sk_buff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd, sk_buff *skb),
			    void *from, int length)
{
	int offset = 0;
	while (length > 0) {
		int frg_cnt = skb_shinfo(skb)->nr_frags;
		if (frg_cnt >= MAX_SKB_FRAGS)
			return -EFAULT;
		if (!skb_new_send_page(sk, skb, frg_cnt))
			return -ENOMEM;
		skb->truesize += PAGE_SIZE;
		atomic_add(PAGE_SIZE, &sk->sk_wmem_alloc);
		skb_frag_struct *frag = &skb_shinfo(skb)->frags[frg_cnt];
		int left = (int)(PAGE_SIZE - frag->page_offset);
		int copy = length < left ? length : left;
		if (getfrag(from, (char *)page_address(frag->page) + frag->page_offset + frag->size, offset, copy, 0,
			    skb) < 0)
			return -EFAULT;
		sk->sk_sndmsg_off += (u32)copy;
		frag->size += (u32)copy;
		skb->len += (unsigned)copy;
		skb->data_len += (unsigned)copy;
		offset += copy;
		length -= copy;
	}
	return 0;
}

// For transformations in place: the linear part and every chained buffer
// made private and writable, the last with tailbits of tailroom.
int skb_cow_data(sk_buff *skb, int tailbits, sk_buff **trailer)
{
	skb_shared_info *sh = skb_shinfo(skb);
	if (skb_cloned(skb) || sh->nr_frags) {
		int paged = 0;
		for (int i = 0; i < sh->nr_frags; i++)
			paged += (int)sh->frags[i].size;
		if (!__pskb_pull_tail(skb, paged))
			return -ENOMEM;
	}
	if (!skb_has_frags(skb)) {
		if (skb_tailroom(skb) < tailbits &&
		    pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}
	int elt = 1;
	bool copy_rest = false;
	sk_buff **skb_p = &skb_shinfo(skb)->frag_list;
	sk_buff *skb1;
	while ((skb1 = *skb_p) != nullptr) {
		int ntail = 0;
		// Once one is shared, so may be everything after it.
		if (skb_shared(skb1))
			copy_rest = true;
		if (tailbits && !skb1->next &&
		    (skb_shinfo(skb1)->nr_frags || skb_has_frags(skb1) || skb_tailroom(skb1) < tailbits))
			ntail = tailbits + 128;
		if (copy_rest || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frags(skb1)) {
			sk_buff *skb2 = ntail ? skb_copy_expand(skb1, skb_headroom(skb1), ntail, GFP_ATOMIC)
					      : skb_copy(skb1, GFP_ATOMIC);
			if (unlikely(!skb2))
				return -ENOMEM;
			if (skb1->sk)
				skb_set_owner_w(skb2, skb1->sk);
			skb2->next = skb1->next;
			*skb_p = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		skb_p = &skb1->next;
	}
	return elt;
}

} // extern "C"
