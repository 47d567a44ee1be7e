// Splicing a buffer into a pipe and appending data as page fragments,
// over buffers whose bytes lie in the linear part, fragments and a chain:
// what reaches the pipe is the same bytes, pages are shared (not copied)
// where they exist, the send page is reused, and references balance.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/skbuff.h"
// The descriptor's layout is the kernel side of the header.
#define __KERNEL__ 1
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
void lock_sock(struct sock *) {}
void release_sock(struct sock *) { lock_drops++; }
// Takes every entry as a pipe would and lets it go at once.
ssize_t splice_to_pipe(pipe_inode_info *pipe, splice_pipe_desc *spd)
{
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
	void SetUp() override
	{
		sk.sk_allocation = GFP_KERNEL;
		piped.clear();
		piped_pages.clear();
		lock_drops = 0;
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
