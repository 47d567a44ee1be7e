// Splicing a buffer into a pipe and appending data as page fragments,
// over buffers whose bytes lie in the linear part, fragments and a chain:
// what reaches the pipe is the same bytes, pages are shared (not copied)
// where they exist, the send page is reused, and references balance.
#include <gtest/gtest.h>
#include <malloc.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/ktime.h"
#include "vorix/mm.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/skbuff.h"
// The descriptor's and the error record's layouts are the kernel sides
// of their headers.
#define __KERNEL__ 1
#include "vorix/errqueue.h"
#include "vorix/splice.h"
#undef __KERNEL__

namespace {
struct fake_page {
	page pg;
	unsigned char data[4096];
};
std::map<const page *, fake_page *> pages;
int allocs_left = 1 << 30;

page *make_page()
{
	fake_page *fp = new fake_page();
	atomic_set(&fp->pg._count, 1);
	pages[&fp->pg] = fp;
	return &fp->pg;
}

// What splice_to_pipe was handed: the bytes of its entries, in order.
std::vector<unsigned char> piped;
std::vector<page *> piped_pages;
int lock_drops;
// Socks whose owner lock was taken back, and a buffer that another reader
// eats while the lock is let go.
std::vector<struct sock *> relocked;
sk_buff *eaten_while_unlocked;
} // namespace

extern "C" {
void *page_address(const page *p) { return pages.at(p)->data; }
page *virt_to_page(const void *) { return nullptr; }
void put_page(page *p)
{
	if (atomic_dec_and_test(&p->_count)) {
		fake_page *fp = pages.at(p);
		pages.erase(p);
		delete fp;
	}
}
zonelist *node_zonelist(int, gfp_t) { return nullptr; }
page *__alloc_pages_nodemask(gfp_t, unsigned int, zonelist *, nodemask *)
{
	return allocs_left-- > 0 ? make_page() : nullptr;
}
void *generic_pipe_buf_map(pipe_inode_info *, pipe_buffer *, int) { return nullptr; }
void generic_pipe_buf_unmap(pipe_inode_info *, pipe_buffer *, void *) {}
int generic_pipe_buf_confirm(pipe_inode_info *, pipe_buffer *) { return 0; }
void lock_sock(struct sock *sk) { relocked.push_back(sk); }
// Freed memory is overwritten, as reuse would, so a read through a freed
// buffer shows.
void kfree(const void *p)
{
	if (p) {
		memset(const_cast<void *>(p), 0x5a, malloc_usable_size(const_cast<void *>(p)));
		// Not a dead store to be dropped before the free.
		asm volatile("" : : "r"(p) : "memory");
	}
	free(const_cast<void *>(p));
}
ktime_t ktime_get_real(void) { return 42; }
// The kernel's receive-memory release (net/core/sock.cc is not linked here).
void sock_rfree(sk_buff *skb) { atomic_sub((int)skb->truesize, &skb->sk->sk_rmem_alloc); }
void release_sock(struct sock *) { lock_drops++; }
// Takes every entry as a pipe would and lets it go at once.
ssize_t splice_to_pipe(pipe_inode_info *pipe, splice_pipe_desc *spd)
{
	kfree_skb(eaten_while_unlocked);
	eaten_while_unlocked = nullptr;
	ssize_t n = 0;
	for (int i = 0; i < spd->nr_pages; i++) {
		const unsigned char *d = (const unsigned char *)page_address(spd->pages[i]) + spd->partial[i].offset;
		piped.insert(piped.end(), d, d + spd->partial[i].len);
		piped_pages.push_back(spd->pages[i]);
		n += spd->partial[i].len;
		pipe_buffer buf = {spd->pages[i], spd->partial[i].offset, spd->partial[i].len, spd->ops, 0, 0};
		EXPECT_EQ(spd->ops->steal(pipe, &buf), 1);
		spd->ops->release(pipe, &buf);
	}
	return n;
}
}

namespace {

std::vector<unsigned char> pattern(size_t n)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(i * 7 + 13 + (i >> 3));
	return v;
}

sk_buff *build(struct sock *sk, const unsigned char *src, unsigned head, const std::vector<unsigned> &frags)
{
	sk_buff *skb = alloc_skb(head + 64, GFP_KERNEL);
	memcpy(skb_put(skb, head), src, head);
	src += head;
	int i = 0;
	for (unsigned size : frags) {
		page *pg = make_page();
		memcpy((unsigned char *)page_address(pg) + 3, src, size);
		skb_add_rx_frag(skb, i++, pg, 3, (int)size);
		src += size;
	}
	skb->sk = sk;
	return skb;
}

struct fixture : testing::Test {
	struct sock sk{};
	proto prot{}; // one that does not account its memory
	void SetUp() override
	{
		sk.sk_prot = &prot;
		sk.sk_allocation = GFP_KERNEL;
		piped.clear();
		piped_pages.clear();
		lock_drops = 0;
		relocked.clear();
		allocs_left = 1 << 30;
	}
	void TearDown() override
	{
		if (sk.sk_sndmsg_page)
			put_page(sk.sk_sndmsg_page);
	}
};

TEST_F(fixture, SpliceMovesTheRangeSharingFragmentPages)
{
	// 40 linear + 100 + 77 in fragments, then a chained member of 25
	// linear + 60 in a fragment: 302 bytes.
	std::vector<unsigned char> flat = pattern(302);
	sk_buff *skb = build(&sk, flat.data(), 40, {100, 77});
	sk_buff *member = build(&sk, flat.data() + 217, 25, {60});
	skb_shinfo(skb)->frag_list = member;
	skb->len += member->len;
	skb->data_len += member->len;
	struct {
		unsigned offset, len, want;
	} cases[] = {{0, 302, 302}, {10, 50, 50}, {140, 100, 100}, {217, 1000, 85}, {301, 5, 1}, {302, 5, 0}};
	for (auto c : cases) {
		SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
		piped.clear();
		piped_pages.clear();
		EXPECT_EQ(skb_splice_bits(skb, c.offset, nullptr, c.len, 0), (int)c.want);
		EXPECT_EQ(piped, std::vector<unsigned char>(flat.begin() + c.offset, flat.begin() + c.offset + c.want));
	}
	// The fragments went by reference: their own pages, none left held.
	piped_pages.clear();
	piped.clear();
	EXPECT_EQ(skb_splice_bits(skb, 40, nullptr, 177, 0), 177);
	ASSERT_EQ(piped_pages.size(), 2u);
	EXPECT_EQ(piped_pages[0], skb_shinfo(skb)->frags[0].page);
	EXPECT_EQ(piped_pages[1], skb_shinfo(skb)->frags[1].page);
	EXPECT_EQ(page_count(piped_pages[0]), 1);
	// The lock was let go around each pipe transfer that had entries.
	EXPECT_EQ(lock_drops, 6);
	kfree_skb(skb);
}

TEST_F(fixture, SpliceTakesAtMostSixteenEntries)
{
	// 20 pieces: 12 fragments here and 8 in a chained member.
	std::vector<unsigned char> flat = pattern(200);
	sk_buff *skb = build(&sk, flat.data(), 0, std::vector<unsigned>(12, 10));
	sk_buff *member = build(&sk, flat.data() + 120, 0, std::vector<unsigned>(8, 10));
	skb_shinfo(skb)->frag_list = member;
	skb->len += member->len;
	skb->data_len += member->len;
	EXPECT_EQ(skb_splice_bits(skb, 0, nullptr, 200, 0), 160);
	EXPECT_EQ(piped_pages.size(), 16u);
	EXPECT_EQ(piped, std::vector<unsigned char>(flat.begin(), flat.begin() + 160));
	kfree_skb(skb);
}

TEST_F(fixture, SpliceRelocksTheSockOfABufferEatenMeanwhile)
{
	// While the lock is let go a reader consumes the buffer and frees it:
	// the lock must come back to the sock, not through the freed buffer.
	std::vector<unsigned char> flat = pattern(100);
	sk_buff *skb = build(&sk, flat.data(), 20, {80});
	eaten_while_unlocked = skb;
	EXPECT_EQ(skb_splice_bits(skb, 0, nullptr, 100, 0), 100);
	EXPECT_EQ(eaten_while_unlocked, nullptr);
	EXPECT_EQ(relocked, std::vector<struct sock *>{&sk});
	EXPECT_EQ(piped, flat);
}

TEST_F(fixture, LinearBytesShareTheSendPageUntilItIsNearlyFull)
{
	std::vector<unsigned char> flat = pattern(4096);
	sk_buff *skb = build(&sk, flat.data(), 1500, {});
	EXPECT_EQ(skb_splice_bits(skb, 0, nullptr, 1500, 0), 1500);
	page *first = sk.sk_sndmsg_page;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(sk.sk_sndmsg_off, 1500u);
	EXPECT_EQ(skb_splice_bits(skb, 0, nullptr, 1500, 0), 1500);
	EXPECT_EQ(sk.sk_sndmsg_page, first);
	EXPECT_EQ(sk.sk_sndmsg_off, 3000u);
	// 1096 left: enough to take a part, so the third piece is split.
	piped.clear();
	EXPECT_EQ(skb_splice_bits(skb, 0, nullptr, 1500, 0), 1500);
	EXPECT_EQ(piped, std::vector<unsigned char>(flat.begin(), flat.begin() + 1500));
	EXPECT_NE(sk.sk_sndmsg_page, first);
	EXPECT_EQ(sk.sk_sndmsg_off, 404u);
	// The old page is gone with the sock's reference; the new one is held.
	EXPECT_EQ(pages.count(first), 0u);
	EXPECT_EQ(page_count(sk.sk_sndmsg_page), 1);
	// No page to be had: nothing moved, no error.
	put_page(sk.sk_sndmsg_page);
	sk.sk_sndmsg_page = nullptr;
	allocs_left = 0;
	EXPECT_EQ(skb_splice_bits(skb, 0, nullptr, 1500, 0), 0);
	kfree_skb(skb);
	// A buffer without a sock has no send page to copy into.
	skb = build(nullptr, flat.data(), 10, {});
	EXPECT_EQ(skb_splice_bits(skb, 0, nullptr, 10, 0), -EINVAL);
	kfree_skb(skb);
}

int copy_from(void *from, char *to, int offset, int len, int, sk_buff *)
{
	memcpy(to, (const char *)from + offset, (size_t)len);
	return 0;
}
int copy_fails(void *, char *, int, int, int, sk_buff *) { return -EFAULT; }

TEST_F(fixture, AppendFillsNewPagesChargedToTheSock)
{
	std::vector<unsigned char> data = pattern(9000);
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, 10);
	unsigned truesize = skb->truesize;
	ASSERT_EQ(skb_append_datato_frags(&sk, skb, copy_from, data.data(), 9000), 0);
	const skb_shared_info *sh = skb_shinfo(skb);
	ASSERT_EQ(sh->nr_frags, 3);
	EXPECT_EQ(sh->frags[0].size, 4096u);
	EXPECT_EQ(sh->frags[2].size, 808u);
	EXPECT_EQ(skb->len, 9010u);
	EXPECT_EQ(skb->data_len, 9000u);
	EXPECT_EQ(skb->truesize, truesize + 3 * 4096);
	EXPECT_EQ(atomic_read(&sk.sk_wmem_alloc), 3 * 4096);
	std::vector<unsigned char> back(9000);
	ASSERT_EQ(skb_copy_bits(skb, 10, back.data(), 9000), 0);
	EXPECT_EQ(back, data);
	EXPECT_EQ(sk.sk_sndmsg_page, sh->frags[2].page);
	EXPECT_EQ(sk.sk_sndmsg_off, 808u);
	// The send page outlives the buffer: the sock holds its own reference.
	page *last = sh->frags[2].page;
	kfree_skb(skb);
	EXPECT_EQ(pages.count(last), 1u);

	struct {
		const char *name;
		int frags_before, allocs;
		int (*getfrag)(void *, char *, int, int, int, sk_buff *);
		int want;
	} errors[] = {
		{"fragments-full", MAX_SKB_FRAGS, 100, copy_from, -EFAULT},
		{"no-page", 0, 0, copy_from, -ENOMEM},
		{"getfrag-fails", 0, 100, copy_fails, -EFAULT},
	};
	for (auto c : errors) {
		skb = alloc_skb(64, GFP_KERNEL);
		for (int i = 0; i < c.frags_before; i++)
			skb_fill_page_desc(skb, i, make_page(), 0, 0);
		allocs_left = c.allocs;
		EXPECT_EQ(skb_append_datato_frags(&sk, skb, c.getfrag, data.data(), 100), c.want) << c.name;
		kfree_skb(skb);
	}
}

} // namespace

namespace {
int data_ready_calls;
void count_ready(struct sock *, int) { data_ready_calls++; }
} // namespace

// Made writable in place: the head and every chained buffer private, the
// last with the tailroom asked for; one scatter element per buffer.
TEST_F(fixture, CowDataGivesEveryPartItsOwnWritableCopy)
{
	auto src = pattern(300);
	sk_buff *skb = build(nullptr, src.data(), 20, {30});
	sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	sk_buff *trailer = nullptr;
	ASSERT_EQ(skb_cow_data(skb, 16, &trailer), 1);
	EXPECT_EQ(trailer, skb);
	EXPECT_FALSE(skb_cloned(skb));
	EXPECT_FALSE(skb_is_nonlinear(skb));
	EXPECT_GE(skb_tailroom(skb), 16);
	EXPECT_EQ(memcmp(skb->data, src.data(), 50), 0);
	skb->data[0] ^= 0xff;
	EXPECT_EQ(clone->data[0], src[0]) << "the clone keeps the old bytes";
	kfree_skb(clone);
	kfree_skb(skb);

	// A chain: a plain member, one with another user, one after it.
	skb = build(nullptr, src.data(), 10, {});
	sk_buff *m1 = build(nullptr, src.data() + 10, 10, {});
	sk_buff *m2 = build(nullptr, src.data() + 20, 10, {});
	sk_buff *m3 = build(nullptr, src.data() + 30, 10, {20});
	m1->next = m2;
	m2->next = m3;
	skb_shinfo(skb)->frag_list = m1;
	skb->len += 50;
	skb->data_len += 50;
	skb_get(m2);
	ASSERT_EQ(skb_cow_data(skb, 8, &trailer), 4);
	sk_buff *c1 = skb_shinfo(skb)->frag_list, *c2 = c1->next, *c3 = c2->next;
	EXPECT_EQ(c1, m1) << "a private member stays";
	EXPECT_NE(c2, m2) << "a shared member is copied";
	EXPECT_NE(c3, m3) << "so is everything after it";
	EXPECT_EQ(trailer, c3);
	EXPECT_FALSE(skb_is_nonlinear(c3));
	EXPECT_GE(skb_tailroom(c3), 8);
	EXPECT_EQ(memcmp(c3->data, src.data() + 30, 30), 0);
	EXPECT_EQ(atomic_read(&m2->users), 1) << "our reference on the old one is what is left";
	kfree_skb(m2);
	kfree_skb(skb);
	EXPECT_TRUE(pages.empty());
}

// The error queue is charged to receive memory and refuses a buffer that
// would reach the limit; a transmit stamp is queued as an extended error.
TEST_F(fixture, ErrorQueueChargesReceiveMemory)
{
	skb_queue_head_init(&sk.sk_error_queue);
	sk.sk_data_ready = count_ready;
	data_ready_calls = 0;
	sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	sk.sk_rcvbuf = (int)skb->truesize;
	EXPECT_EQ(sock_queue_err_skb(&sk, skb), -ENOMEM) << "charge plus truesize equals the limit";
	sk.sk_rcvbuf = (int)skb->truesize + 1;
	ASSERT_EQ(sock_queue_err_skb(&sk, skb), 0);
	EXPECT_EQ(atomic_read(&sk.sk_rmem_alloc), (int)skb->truesize);
	EXPECT_EQ(skb_queue_len(&sk.sk_error_queue), 1u);
	EXPECT_EQ(data_ready_calls, 1);
	skb_queue_purge(&sk.sk_error_queue);
	EXPECT_EQ(atomic_read(&sk.sk_rmem_alloc), 0);

	sk.sk_rcvbuf = 1 << 20;
	sk_buff *sent = alloc_skb(100, GFP_KERNEL);
	sent->sk = &sk;
	skb_shared_hwtstamps hw = {1234, 5678};
	skb_tstamp_tx(sent, &hw);
	sk_buff *err = skb_dequeue(&sk.sk_error_queue);
	ASSERT_NE(err, nullptr);
	EXPECT_EQ(SKB_EXT_ERR(err)->ee.ee_errno, (u32)ENOMSG);
	EXPECT_EQ(SKB_EXT_ERR(err)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
	EXPECT_EQ(skb_hwtstamps(err)->hwtstamp, 1234);
	kfree_skb(err);
	sent->sk = nullptr;
	kfree_skb(sent);
	EXPECT_EQ(atomic_read(&sk.sk_rmem_alloc), 0);
}

// A protocol that schedules pages ahead changes its forward allocation
// under the socket lock, which the error queue's writers (ICMP, transmit
// completion) do not hold: a report charges and refunds receive memory
// only.
TEST_F(fixture, ErrorQueueLeavesTheForwardAllocation)
{
	atomic_t allocated = ATOMIC_INIT(0);
	prot.memory_allocated = &allocated;
	skb_queue_head_init(&sk.sk_error_queue);
	sk.sk_data_ready = count_ready;
	sk.sk_rcvbuf = 1 << 20;
	sk.sk_forward_alloc = 100;
	sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	ASSERT_EQ(sock_queue_err_skb(&sk, skb), 0);
	EXPECT_EQ(atomic_read(&sk.sk_rmem_alloc), (int)skb->truesize);
	EXPECT_EQ(sk.sk_forward_alloc, 100);
	skb_queue_purge(&sk.sk_error_queue);
	EXPECT_EQ(atomic_read(&sk.sk_rmem_alloc), 0);
	EXPECT_EQ(sk.sk_forward_alloc, 100);
}
