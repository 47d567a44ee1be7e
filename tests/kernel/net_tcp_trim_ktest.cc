// Trimming an acknowledged head off a paged buffer: the linear part goes,
// fragments wholly eaten give their pages back, the first one partly eaten
// moves its offset, and what is left is the same bytes as before. A new
// send buffer's room, and what its failure does.
#include "net/sock.h"
#include "net/tcp.h"
#include "vorix/gfp.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/swap.h"

namespace {

constexpr int kHead = 40, kFrag = 100, kFrags = 3;

// kHead linear bytes then kFrags fragments of kFrag bytes; byte i is (u8)i.
sk_buff *paged_skb(page *pages[kFrags])
{
	sk_buff *skb = alloc_skb(kHead + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *p = (u8 *)skb_put(skb, kHead);
	for (int i = 0; i < kHead; i++)
		p[i] = (u8)i;
	for (int f = 0; f < kFrags; f++) {
		u8 *base = (u8 *)page_address(pages[f]);
		for (int i = 0; i < kFrag; i++)
			base[8 + i] = (u8)(kHead + f * kFrag + i);
		get_page(pages[f]);
		skb_fill_page_desc(skb, f, pages[f], 8, kFrag);
	}
	skb->len += kFrags * kFrag;
	skb->data_len += kFrags * kFrag;
	return skb;
}

} // namespace

KTEST(net_tcp_trim_head)
{
	static const struct {
		int len, frags_left, first_offset;
	} cases[] = {
		{kHead, 3, 8},		     // just the linear part
		{kHead + 30, 3, 38},	     // into the first fragment
		{kHead + kFrag, 2, 8},	     // the first fragment exactly
		{kHead + kFrag + 99, 2, 107}, // all but one byte of the second
		{kHead + 3 * kFrag - 1, 1, 107},
	};
	page *pages[kFrags];
	for (auto &pg : pages)
		pg = alloc_page(GFP_KERNEL);
	for (const auto &c : cases) {
		sk_buff *skb = paged_skb(pages);
		KEXPECT(skb != nullptr);
		if (!skb)
			break;
		const int total = (int)skb->len;
		__pskb_trim_head(skb, c.len);
		KEXPECT(skb_headlen(skb) == 0);
		KEXPECT((int)skb->len == total - c.len && skb->data_len == skb->len);
		KEXPECT(skb_shinfo(skb)->nr_frags == c.frags_left);
		KEXPECT((int)skb_shinfo(skb)->frags[0].page_offset == c.first_offset);
		// The pages of eaten fragments were let go: only ours remain on them.
		for (int f = 0; f < kFrags - c.frags_left; f++)
			KEXPECT(page_count(pages[f]) == 1);
		static u8 rest[kHead + kFrags * kFrag];
		KEXPECT(skb_copy_bits(skb, 0, rest, (int)skb->len) == 0);
		bool same = true;
		for (int i = 0; i < (int)skb->len; i++)
			same &= rest[i] == (u8)(c.len + i);
		KEXPECT(same);
		kfree_skb(skb);
		for (auto *pg : pages)
			KEXPECT(page_count(pg) == 1);
	}
	for (auto *pg : pages)
		put_page(pg);
}

// A new send buffer has exactly the linear room asked for (rounded up to
// four bytes) behind at least the TCP header room: asked for none, it
// takes every byte of a send in pages, where SACKed data can be shifted.
KTEST(net_tcp_stream_alloc_skb_room)
{
	alignas(64) static unsigned char mem[sizeof(tcp_sock)];
	static proto prot{}; // no memory accounting to ask
	memset(mem, 0, sizeof(mem));
	struct sock *sk = (struct sock *)mem;
	sk->sk_prot = &prot;
	static const struct {
		int size, room;
	} rows[] = {{0, 0}, {1, 4}, {1001, 1004}, {1448, 1448}, {3424, 3424}};
	for (const auto &r : rows) {
		sk_buff *skb = sk_stream_alloc_skb(sk, r.size, GFP_KERNEL);
		KEXPECT(skb != nullptr);
		if (!skb)
			return;
		if (skb_tailroom(skb) != r.room)
			printk(KERN_ERR "ktest: asked %d: linear room %d, not %d\n", r.size, skb_tailroom(skb), r.room);
		KEXPECT(skb_tailroom(skb) == r.room);
		KEXPECT(skb_headroom(skb) >= MAX_TCP_HEADER);
		kfree_skb(skb);
	}
}

// A send buffer that cannot be had puts TCP under memory pressure and cuts
// the socket's send buffer to half of what it has queued (never below the
// minimum), unless the user set the size.
KTEST(net_tcp_stream_alloc_failure_moderates_the_send_buffer)
{
	static const struct {
		bool locked;
		int queued, want;
	} rows[] = {{false, 10000, 5000}, {false, 1000, SOCK_MIN_SNDBUF}, {true, 10000, 100000}};
	const int pressure = tcp_memory_pressure;
	for (const auto &r : rows) {
		socket *s = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &s) == 0);
		if (!s)
			break;
		struct sock *sk = s->sk;
		lock_sock(sk);
		sk->sk_sndbuf = 100000;
		sk->sk_wmem_queued = r.queued;
		if (r.locked)
			sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		tcp_memory_pressure = 0;
		// Far beyond what the page allocator can give at once.
		sk_buff *skb = sk_stream_alloc_skb(sk, 1 << 28, GFP_KERNEL | __GFP_NOWARN);
		KEXPECT(skb == nullptr);
		KEXPECT(tcp_memory_pressure == 1);
		if (sk->sk_sndbuf != r.want)
			printk(KERN_ERR "ktest: queued %d locked %d: send buffer %d, not %d\n", r.queued, r.locked,
			       sk->sk_sndbuf, r.want);
		KEXPECT(sk->sk_sndbuf == r.want);
		sk->sk_wmem_queued = 0;
		release_sock(sk);
		sock_release(s);
	}
	tcp_memory_pressure = pressure;
}
