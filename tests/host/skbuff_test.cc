// Socket-buffer data operations: head and tail arithmetic as a table,
// clones sharing data, private copies, page fragments read across their
// boundaries, trims and pulls into the fragments, and linearising.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <vector>
#include "host_support.h"
#include "vorix/mm.h"
#include "vorix/skbuff.h"

namespace {
struct fake_page {
	page pg;
	unsigned char data[4096];
};
std::map<const page *, fake_page *> pages;

page *make_page(unsigned char fill)
{
	fake_page *fp = new fake_page();
	std::memset(fp->data, fill, sizeof(fp->data));
	atomic_set(&fp->pg._count, 1);
	pages[&fp->pg] = fp;
	return &fp->pg;
}
} // namespace

extern "C" {
void *page_address(const page *p) { return pages.at(p)->data; }
void put_page(page *p)
{
	if (atomic_dec_and_test(&p->_count)) {
		fake_page *fp = pages.at(p);
		pages.erase(p);
		delete fp;
	}
}
}

namespace {

enum class op { reserve, put, push, pull, trim };
struct step {
	op what;
	unsigned arg;
	int headroom, len, tailroom;
};

TEST(SkbLinear, HeadAndTailArithmetic)
{
	// 128 bytes of data area: each step's headroom, length and tailroom.
	const step steps[] = {
		{op::reserve, 32, 32, 0, 96},
		{op::put, 40, 32, 40, 56},
		{op::push, 14, 18, 54, 56},
		{op::pull, 20, 38, 34, 56},
		{op::trim, 10, 38, 10, 80},
		{op::trim, 50, 38, 10, 80},	/* longer than the data: nothing */
		{op::put, 80, 38, 90, 0},
		{op::pull, 91, 38, 90, 0},	/* more than the data: refused */
		{op::push, 38, 0, 128, 0},
	};
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(skb->end, 128u);
	for (const step &s : steps) {
		switch (s.what) {
		case op::reserve: skb_reserve(skb, (int)s.arg); break;
		case op::put: skb_put(skb, s.arg); break;
		case op::push: skb_push(skb, s.arg); break;
		case op::pull: (void)skb_pull(skb, s.arg); break;
		case op::trim: skb_trim(skb, s.arg); break;
		}
		EXPECT_EQ(skb_headroom(skb), s.headroom) << (int)s.what << " " << s.arg;
		EXPECT_EQ((int)skb->len, s.len) << (int)s.what << " " << s.arg;
		EXPECT_EQ(skb_tailroom(skb), s.tailroom) << (int)s.what << " " << s.arg;
	}
	kfree_skb(skb);
}

TEST(SkbLinear, OverrunsStopTheSystem)
{
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, 64);
	EXPECT_DEATH(skb_put(skb, 1), "");
	EXPECT_DEATH(skb_push(skb, 1), "");
	kfree_skb(skb);
}

TEST(SkbCopy, CloneSharesDataAndCopyDoesNot)
{
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_reserve(skb, 16);
	std::memcpy(skb_put(skb, 5), "hello", 5);
	// Header offsets count from head; they must follow the data.
	skb->network_header = (u32)skb_headroom(skb) + 2;
	sk_buff *c = skb_clone(skb, GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->data, skb->data);
	EXPECT_TRUE(skb_cloned(skb));
	EXPECT_TRUE(skb_cloned(c));
	sk_buff *cp = skb_copy(skb, GFP_KERNEL);
	ASSERT_NE(cp, nullptr);
	EXPECT_NE(cp->data, skb->data);
	EXPECT_EQ(skb_headroom(cp), 16);
	EXPECT_EQ(std::memcmp(cp->data, "hello", 5), 0);
	EXPECT_EQ(cp->head + cp->network_header, cp->data + 2);
	skb->data[0] = 'J';
	EXPECT_EQ(c->data[0], 'J');
	EXPECT_EQ(cp->data[0], 'h');
	// Expanding the clone's head gives it a private area.
	ASSERT_EQ(pskb_expand_head(c, 32, 0, GFP_KERNEL), 0);
	EXPECT_EQ(skb_headroom(c), 48);
	EXPECT_EQ(c->head + c->network_header, c->data + 2);
	EXPECT_EQ(c->head + c->tail, c->data + 5);
	EXPECT_FALSE(skb_cloned(c));
	EXPECT_FALSE(skb_cloned(skb));
	c->data[0] = 'M';
	EXPECT_EQ(skb->data[0], 'J');
	kfree_skb(c);
	kfree_skb(cp);
	kfree_skb(skb);
}

// 10 linear bytes "0123456789", then fragments of 100 'a' and 50 'b'.
sk_buff *paged_skb()
{
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	std::memcpy(skb_put(skb, 10), "0123456789", 10);
	skb_add_rx_frag(skb, 0, make_page('a'), 7, 100);
	skb_add_rx_frag(skb, 1, make_page('b'), 0, 50);
	return skb;
}

TEST(SkbFrags, CopyBitsAcrossBoundaries)
{
	sk_buff *skb = paged_skb();
	EXPECT_EQ(skb->len, 160u);
	EXPECT_EQ(skb->data_len, 150u);
	EXPECT_EQ(skb_headlen(skb), 10u);
	EXPECT_EQ(skb_tailroom(skb), 0);
	struct {
		int off, len;
		const char *want;
		int ret;
	} cases[] = {
		{8, 4, "89aa", 0},
		{108, 4, "aabb", 0},
		{158, 2, "bb", 0},
		{159, 2, "", -EFAULT},
		{0, 160, nullptr, 0},
	};
	for (auto &c : cases) {
		std::vector<char> buf(c.len + 1, 0);
		EXPECT_EQ(skb_copy_bits(skb, c.off, buf.data(), c.len), c.ret) << c.off;
		if (c.ret == 0 && c.want) {
			EXPECT_EQ(std::string(buf.data(), c.len), c.want) << c.off;
		}
	}
	unsigned char tmp[4];
	unsigned char *p = (unsigned char *)skb_header_pointer(skb, 9, 2, tmp);
	ASSERT_EQ(p, tmp);
	EXPECT_EQ(p[0], '9');
	EXPECT_EQ(p[1], 'a');
	EXPECT_EQ(skb_header_pointer(skb, 0, 2, tmp), skb->data);
	kfree_skb(skb);
	EXPECT_TRUE(pages.empty());
}

TEST(SkbFrags, TrimPullAndLinearize)
{
	struct {
		const char *what;
		unsigned trim;
		unsigned frags;
		unsigned data_len;
	} trims[] = {
		{"inside the second fragment", 130, 2, 120},
		{"at the first fragment's end", 110, 1, 100},
		{"inside the linear part", 5, 0, 0},
	};
	for (auto &t : trims) {
		sk_buff *skb = paged_skb();
		ASSERT_EQ(pskb_trim(skb, t.trim), 0) << t.what;
		EXPECT_EQ(skb->len, t.trim) << t.what;
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, t.frags) << t.what;
		EXPECT_EQ(skb->data_len, t.data_len) << t.what;
		kfree_skb(skb);
		EXPECT_TRUE(pages.empty()) << t.what;
	}

	sk_buff *skb = paged_skb();
	ASSERT_TRUE(pskb_may_pull(skb, 30));
	EXPECT_EQ(skb_headlen(skb), 30u);
	EXPECT_EQ(skb->len, 160u);
	EXPECT_EQ(std::memcmp(skb->data + 8, "89aaaa", 6), 0);
	EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 80u);
	EXPECT_FALSE(pskb_may_pull(skb, 161));
	ASSERT_EQ(skb_linearize(skb), 0);
	EXPECT_FALSE(skb_is_nonlinear(skb));
	EXPECT_EQ(skb_headlen(skb), 160u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_EQ(skb->data[109], 'a');
	EXPECT_EQ(skb->data[110], 'b');
	EXPECT_EQ(skb->data[159], 'b');
	EXPECT_TRUE(pages.empty());
	kfree_skb(skb);
}

TEST(SkbFrags, ClonesAndCopiesHoldTheirPages)
{
	sk_buff *skb = paged_skb();
	sk_buff *pc = pskb_copy(skb, GFP_KERNEL);
	ASSERT_NE(pc, nullptr);
	EXPECT_EQ(pc->len, 160u);
	EXPECT_EQ(page_count(skb_shinfo(skb)->frags[0].page), 2);
	sk_buff *full = skb_copy(skb, GFP_KERNEL);
	ASSERT_NE(full, nullptr);
	EXPECT_FALSE(skb_is_nonlinear(full));
	EXPECT_EQ(full->data[120], 'b');
	kfree_skb(skb);
	EXPECT_EQ(pages.size(), 2u);
	char b[2];
	EXPECT_EQ(skb_copy_bits(pc, 109, b, 2), 0);
	EXPECT_EQ(b[0], 'a');
	EXPECT_EQ(b[1], 'b');
	kfree_skb(pc);
	EXPECT_TRUE(pages.empty());
	kfree_skb(full);
}

TEST(SkbQueue, HeadTailAndPurge)
{
	sk_buff_head q;
	skb_queue_head_init(&q);
	sk_buff *a = alloc_skb(8, GFP_KERNEL), *b = alloc_skb(8, GFP_KERNEL), *c = alloc_skb(8, GFP_KERNEL);
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_queue_tail(&q, c);
	EXPECT_EQ(skb_queue_len(&q), 3u);
	EXPECT_EQ(skb_peek(&q), a);
	EXPECT_EQ(skb_peek_tail(&q), c);
	EXPECT_EQ(skb_dequeue(&q), a);
	skb_unlink(c, &q);
	EXPECT_EQ(skb_dequeue_tail(&q), b);
	EXPECT_TRUE(skb_queue_empty(&q));
	skb_queue_tail(&q, a);
	skb_queue_tail(&q, b);
	skb_queue_tail(&q, c);
	skb_queue_purge(&q);
	EXPECT_EQ(skb_queue_len(&q), 0u);
}

} // namespace
