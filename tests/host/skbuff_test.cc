// Socket-buffer data operations: head and tail arithmetic as a table,
// clones sharing data, private copies, page fragments read across their
// boundaries, trims and pulls into the fragments, and linearising.
#include <gtest/gtest.h>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/mm.h"
#include "net/dst.h"
#include "vorix/errno.h"
#include "vorix/netdevice.h"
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
// Routes are counted references here, so a buffer's hold can be seen.
void dst_release(dst_entry *dst)
{
	if (dst)
		atomic_dec(&dst->__refcnt);
}
// Set to make the next data or header allocation fail.
bool fail_next_kmalloc;
void *__kmalloc(size_t size, gfp_t)
{
	if (fail_next_kmalloc) {
		fail_next_kmalloc = false;
		return nullptr;
	}
	return std::malloc(size ? size : 1);
}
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

int &released_by_destructor()
{
	static int n;
	return n;
}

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

// A frame sent from a packet ring names its slot for the destructor; a
// device without scatter-gather that takes the frame linear must keep it.
TEST(SkbFrags, NewHeadKeepsTheDestructorArgument)
{
	sk_buff *skb = paged_skb();
	int slot = 0;
	skb_shinfo(skb)->destructor_arg = &slot;
	ASSERT_EQ(pskb_expand_head(skb, 16, 0, GFP_KERNEL), 0);
	EXPECT_EQ(skb_shinfo(skb)->destructor_arg, &slot);
	ASSERT_EQ(skb_linearize(skb), 0);
	EXPECT_EQ(skb->data_len, 0u);
	EXPECT_EQ(skb_shinfo(skb)->destructor_arg, &slot);
	kfree_skb(skb);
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

// Padding a short frame: the pad bytes are zero however the room is made,
// a shared head is copied rather than written, and a failure frees the
// buffer with its pages.
TEST(SkbFrags, PadZeroesFreshRoomAndLeavesASharedHeadAlone)
{
	enum kind { own, cloned, paged, narrow };
	const struct {
		const char *what;
		kind how;
		int pad;
	} cases[] = {
		{"room after the data", own, 20},
		{"room, but the head is shared", cloned, 20},
		{"the fragments are pulled in first", paged, 20},
		{"too little room", narrow, 200},
	};
	for (const auto &c : cases) {
		sk_buff *skb;
		if (c.how == paged) {
			skb = paged_skb();
		} else {
			skb = alloc_skb(64, GFP_KERNEL);
			std::memset(skb->head, 0xee, skb->end);
			std::memcpy(skb_put(skb, 10), "0123456789", 10);
		}
		sk_buff *clone = c.how == cloned ? skb_clone(skb, GFP_KERNEL) : nullptr;
		const unsigned char *old_head = skb->head;
		const unsigned len = skb->len;
		ASSERT_EQ(skb_pad(skb, c.pad), 0) << c.what;
		EXPECT_EQ(skb->len, len) << c.what;
		EXPECT_FALSE(skb_is_nonlinear(skb)) << c.what;
		EXPECT_GE(skb_tailroom(skb), c.pad) << c.what;
		EXPECT_EQ(std::memcmp(skb->data, "0123456789", 10), 0) << c.what;
		const std::vector<unsigned char> zero((size_t)c.pad, 0);
		EXPECT_EQ(std::memcmp(skb->data + skb->len, zero.data(), zero.size()), 0) << c.what;
		if (c.how == own) {
			EXPECT_EQ(skb->head, old_head) << c.what;
		}
		if (clone) {
			EXPECT_NE(skb->head, old_head) << c.what;
			EXPECT_EQ(clone->head[clone->tail], 0xee) << "the clone's bytes are not written";
			kfree_skb(clone);
		}
		kfree_skb(skb);
	}
	EXPECT_TRUE(pages.empty());
	sk_buff *skb = paged_skb();
	fail_next_kmalloc = true;
	EXPECT_EQ(skb_pad(skb, 4096), -ENOMEM);
	EXPECT_TRUE(pages.empty()) << "the buffer went, with its pages";
}

// The linear trim does not cut into page fragments; pskb_trim does that.
TEST(SkbFrags, LinearTrimLeavesAPagedBufferAlone)
{
	sk_buff *skb = paged_skb();
	host_log_take();
	skb_trim(skb, 5);
	EXPECT_EQ(host_log_take(), "<warning>\n");
	EXPECT_EQ(skb->len, 160u);
	EXPECT_EQ(skb->data_len, 150u);
	EXPECT_EQ(skb_headlen(skb), 10u);
	kfree_skb(skb);
	EXPECT_TRUE(pages.empty());
}

sk_buff *chain_member(unsigned char fill, unsigned linear, page *frag, unsigned frag_len)
{
	sk_buff *m = alloc_skb(linear, GFP_KERNEL);
	std::memset(skb_put(m, linear), fill, linear);
	if (frag)
		skb_add_rx_frag(m, 0, frag, 0, (int)frag_len);
	return m;
}

void chain(sk_buff *skb, std::initializer_list<sk_buff *> members)
{
	sk_buff **tail = &skb_shinfo(skb)->frag_list;
	for (sk_buff *m : members) {
		*tail = m;
		tail = &m->next;
		skb->len += m->len;
		skb->data_len += m->len;
		skb->truesize += m->truesize;
	}
}

std::string bytes(const sk_buff *skb)
{
	std::string out(skb->len, '?');
	if (skb_copy_bits(skb, 0, out.data(), (int)skb->len))
		return "unreadable";
	return out;
}

// 4 linear bytes, then a chain of three 20-byte buffers.
sk_buff *chained_skb()
{
	sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	std::memcpy(skb_put(skb, 4), "head", 4);
	chain(skb, {chain_member('x', 20, nullptr, 0), chain_member('y', 20, nullptr, 0),
		    chain_member('z', 20, nullptr, 0)});
	return skb;
}

// A pskb_copy holds every chained buffer too; a pull or trim of the original
// must leave those buffers, and their links, as the copy sees them.
TEST(SkbChain, PullAndTrimLeaveASharedChainToItsOtherHolder)
{
	const std::string whole = "head" + std::string(20, 'x') + std::string(20, 'y') + std::string(20, 'z');
	for (bool trim : {false, true}) {
		sk_buff *skb = chained_skb();
		sk_buff *pc = pskb_copy(skb, GFP_KERNEL);
		ASSERT_NE(pc, nullptr);
		if (trim) {
			ASSERT_EQ(pskb_trim(skb, 30), 0);
			EXPECT_EQ(bytes(skb), whole.substr(0, 30));
		} else {
			ASSERT_TRUE(pskb_may_pull(skb, 30));
			EXPECT_EQ(skb_headlen(skb), 30u);
			EXPECT_EQ(bytes(skb), whole);
		}
		EXPECT_EQ(pc->len, 64u) << trim;
		EXPECT_EQ(bytes(pc), whole) << trim;
		kfree_skb(skb);
		EXPECT_EQ(bytes(pc), whole) << trim;
		kfree_skb(pc);
	}
}

// The chained buffer that is only partly eaten cannot be pulled: the whole
// chain, including the one before it that was eaten, is still there.
TEST(SkbChain, FailedPullLeavesTheChainWhole)
{
	sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	std::memcpy(skb_put(skb, 4), "head", 4);
	sk_buff *eaten = chain_member('x', 20, nullptr, 0);
	// No linear room at all: pulling from it needs a new head.
	sk_buff *paged = chain_member('y', 0, make_page('q'), 20);
	chain(skb, {eaten, paged});
	fail_next_kmalloc = true;
	EXPECT_FALSE(pskb_may_pull(skb, 32));
	fail_next_kmalloc = false;
	EXPECT_EQ(skb_headlen(skb), 4u);
	EXPECT_EQ(skb->len, 44u);
	ASSERT_EQ(skb_shinfo(skb)->frag_list, eaten);
	EXPECT_EQ(eaten->next, paged);
	EXPECT_EQ(bytes(skb), "head" + std::string(20, 'x') + std::string(20, 'q'));
	// With memory it works, and the eaten buffer goes.
	ASSERT_TRUE(pskb_may_pull(skb, 32));
	EXPECT_EQ(skb_shinfo(skb)->frag_list, paged);
	EXPECT_EQ(bytes(skb), "head" + std::string(20, 'x') + std::string(20, 'q'));
	kfree_skb(skb);
	EXPECT_TRUE(pages.empty());
}

// The pair's companion serves the first clone; while it is in use a second
// clone comes from the header cache; released, it serves again; the pair
// outlives whichever half goes first (the sanitiser build sees a misfree).
TEST(SkbFclone, CompanionServesOneCloneAtATime)
{
	sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->fclone, SKB_FCLONE_ORIG);
	sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
	EXPECT_EQ(c1, skb + 1) << "the companion sits right after its original";
	EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
	sk_buff *c2 = skb_clone(skb, GFP_KERNEL);
	ASSERT_NE(c2, nullptr);
	EXPECT_NE(c2, skb + 1);
	EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 3);
	kfree_skb(c1);
	EXPECT_EQ(c1->fclone, SKB_FCLONE_UNAVAILABLE) << "the companion is free again";
	sk_buff *c3 = skb_clone(skb, GFP_KERNEL);
	EXPECT_EQ(c3, skb + 1);
	kfree_skb(skb);
	EXPECT_EQ(c3->data[0], c2->data[0]);
	kfree_skb(c3);
	kfree_skb(c2);
	// A plain buffer's clone is never a companion.
	sk_buff *plain = alloc_skb(100, GFP_KERNEL);
	sk_buff *pc = skb_clone(plain, GFP_KERNEL);
	EXPECT_EQ(pc->fclone, SKB_FCLONE_UNAVAILABLE);
	kfree_skb(plain);
	kfree_skb(pc);
}

TEST(SkbCopy, ClonesCopiesAndMorphsHoldTheRoute)
{
	// One reference the test keeps, one the buffer holds.
	dst_entry route{};
	atomic_set(&route.__refcnt, 2);
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb->dst = &route;
	sk_buff *c = skb_clone(skb, GFP_KERNEL);
	sk_buff *cp = skb_copy(skb, GFP_KERNEL);
	sk_buff *pc = pskb_copy(skb, GFP_KERNEL);
	EXPECT_EQ(atomic_read(&route.__refcnt), 5);
	sk_buff *other = alloc_skb(64, GFP_KERNEL);
	std::memcpy(skb_put(other, 4), "ohno", 4);
	std::memcpy(skb_put(skb, 4), "good", 4);
	EXPECT_EQ(skb_morph(other, skb), other);
	EXPECT_EQ(other->data, skb->data);
	EXPECT_EQ(other->len, 4u);
	EXPECT_EQ(atomic_read(&route.__refcnt), 6);
	for (sk_buff *b : {c, cp, pc, other, skb})
		kfree_skb(b);
	EXPECT_EQ(atomic_read(&route.__refcnt), 1);
}

// A copy with another headroom keeps every header position, the partial
// checksum's start among them, on the same byte of the packet.
// Room for a bigger link header: a private copy when the buffer has the
// room already, else a clone given a new head with at least the room asked
// for; the original keeps its own head either way.
TEST(SkbCopy, ReallocatedHeadroomIsPrivate)
{
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_reserve(skb, 16);
	std::memcpy(skb_put(skb, 10), "0123456789", 10);
	for (unsigned want : {8u, 16u, 40u}) {
		sk_buff *n = skb_realloc_headroom(skb, want);
		ASSERT_NE(n, nullptr) << want;
		EXPECT_NE(n->head, skb->head) << want;
		EXPECT_GE(skb_headroom(n), (int)want) << want;
		EXPECT_EQ(n->len, 10u) << want;
		EXPECT_EQ(std::memcmp(n->data, "0123456789", 10), 0) << want;
		kfree_skb(n);
		EXPECT_EQ(skb_headroom(skb), 16) << want;
		EXPECT_FALSE(skb_cloned(skb)) << want;
	}
	kfree_skb(skb);
}

TEST(SkbCopy, ExpandedCopyMovesItsHeaderPositions)
{
	for (int newheadroom : {48, 4}) {
		sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 16);
		for (int i = 0; i < 40; i++)
			*skb_put(skb, 1) = (unsigned char)i;
		skb_reset_network_header(skb);
		skb->transport_header = (u32)skb_headroom(skb) + 20;
		ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16));
		sk_buff *n = skb_copy_expand(skb, newheadroom, 8, GFP_KERNEL);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(skb_headroom(n), newheadroom);
		EXPECT_EQ(n->data[20], 20);
		EXPECT_EQ(n->ip_summed, CHECKSUM_PARTIAL);
		EXPECT_EQ(n->head + n->csum_start, n->data + 20) << newheadroom;
		EXPECT_EQ(n->csum_offset, 16);
		EXPECT_EQ(n->head + n->transport_header, n->data + 20) << newheadroom;
		EXPECT_EQ(n->head + n->network_header, n->data) << newheadroom;
		EXPECT_EQ(n->mac_header, ~0u);
		kfree_skb(n);
		kfree_skb(skb);
	}
}

// A partial checksum's start moves with a grown head; a complete
// checksum's value, which shares that storage, stays.
TEST(SkbCopy, ExpandedHeadKeepsTheChecksum)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 16);
	skb_put(skb, 40);
	ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16));
	ASSERT_EQ(pskb_expand_head(skb, 32, 0, GFP_KERNEL), 0);
	EXPECT_EQ(skb->head + skb->csum_start, skb->data + 20);
	EXPECT_EQ(skb->csum_offset, 16);

	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = 0x12345678;
	ASSERT_EQ(pskb_expand_head(skb, 32, 0, GFP_KERNEL), 0);
	EXPECT_EQ(skb->csum, 0x12345678u);
	kfree_skb(skb);
}

// A header that released its header bytes counts in both halves of the
// data reference; its clone may write the headroom it had.
TEST(SkbCopy, NohdrCloneAndRelease)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 40);
	skb_put(skb, 10);
	skb_header_release(skb);
	sk_buff *c = skb_clone(skb, GFP_KERNEL);
	EXPECT_EQ(c->hdr_len, 40);
	EXPECT_EQ(c->nohdr, 0);
	EXPECT_EQ(atomic_read(&skb_shinfo(c)->dataref), (1 << SKB_DATAREF_SHIFT) + 2);
	kfree_skb(skb);
	EXPECT_EQ(atomic_read(&skb_shinfo(c)->dataref), 1);
	EXPECT_FALSE(skb_cloned(c));
	kfree_skb(c);
}

// Whole copies stay one offload packet; a header copy alone (what a
// segment gets) leaves the segmentation fields behind.
TEST(SkbCopy, WholeCopiesKeepTheSegmentationFields)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_put(skb, 40);
	skb_shinfo(skb)->gso_size = 1448;
	skb_shinfo(skb)->gso_segs = 3;
	skb_shinfo(skb)->gso_type = 1;
	auto gso = [](const sk_buff *b) {
		return std::vector<int>{skb_shinfo(b)->gso_size, skb_shinfo(b)->gso_segs, skb_shinfo(b)->gso_type};
	};
	const std::vector<int> want = {1448, 3, 1};
	sk_buff *copies[] = {skb_copy(skb, GFP_KERNEL), pskb_copy(skb, GFP_KERNEL),
			     skb_copy_expand(skb, 64, 16, GFP_KERNEL)};
	for (sk_buff *c : copies) {
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(gso(c), want);
		kfree_skb(c);
	}
	sk_buff *n = alloc_skb(128, GFP_KERNEL);
	skb_reserve(n, 32);
	__copy_skb_header(n, skb);
	EXPECT_EQ(gso(n), std::vector<int>({0, 0, 0}));
	copy_skb_header(n, skb);
	EXPECT_EQ(gso(n), want);
	kfree_skb(n);
	kfree_skb(skb);
}

TEST(SkbAlloc, DeviceBuffersHaveTheirHeadroom)
{
	net_device dev{};
	sk_buff *skb = __netdev_alloc_skb(&dev, 100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_headroom(skb), NET_SKB_PAD);
	EXPECT_EQ(skb->end, (unsigned)SKB_DATA_ALIGN(100 + NET_SKB_PAD));
	EXPECT_EQ(skb->dev, &dev);
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
	skb = dev_alloc_skb(10);
	EXPECT_EQ(skb->dev, nullptr);
	EXPECT_EQ(skb_headroom(skb), NET_SKB_PAD);
	kfree_skb(skb);
}

TEST(SkbAlloc, RecycleOnlyAPrivateLinearBufferThatIsBigEnough)
{
	enum shape { plain, paged, small, shared, cloned, fast };
	const struct {
		const char *what;
		shape how;
		int want;
	} cases[] = {
		{"private and linear", plain, 1}, {"with page fragments", paged, 0}, {"too small", small, 0},
		{"with a second user", shared, 0}, {"sharing its data", cloned, 0}, {"half of a pair", fast, 0},
	};
	int released = 0;
	for (const auto &c : cases) {
		sk_buff *skb = c.how == fast ? alloc_skb_fclone(256, GFP_KERNEL)
					     : alloc_skb(c.how == small ? 100 : 256, GFP_KERNEL);
		sk_buff *extra = nullptr;
		skb_reserve(skb, 8);
		std::memcpy(skb_put(skb, 5), "hello", 5);
		skb->priority = 7;
		skb->destructor = [](sk_buff *) { released_by_destructor()++; };
		if (c.how == paged)
			skb_add_rx_frag(skb, 0, make_page('p'), 0, 10);
		if (c.how == shared)
			skb_get(skb);
		if (c.how == cloned)
			extra = skb_clone(skb, GFP_KERNEL);
		released_by_destructor() = 0;
		EXPECT_EQ(skb_recycle_check(skb, 200), c.want) << c.what;
		if (c.want) {
			EXPECT_EQ(skb_headroom(skb), NET_SKB_PAD) << c.what;
			EXPECT_EQ(skb->len, 0u) << c.what;
			EXPECT_EQ(skb->priority, 0u) << c.what;
			EXPECT_EQ(skb->destructor, nullptr) << c.what;
			EXPECT_EQ(released_by_destructor(), 1) << c.what;
			released++;
		} else {
			EXPECT_EQ(skb->len, c.how == paged ? 15u : 5u) << c.what;
			EXPECT_EQ(std::memcmp(skb->data, "hello", 5), 0) << c.what;
			EXPECT_EQ(released_by_destructor(), 0) << c.what;
		}
		if (c.how == shared)
			kfree_skb(skb);
		kfree_skb(extra);
		kfree_skb(skb);
	}
	EXPECT_EQ(released, 1);
	EXPECT_TRUE(pages.empty());
}

TEST(SkbCsum, PartialChecksumMustLieInTheLinearPart)
{
	const struct {
		u16 start, off;
		bool ok;
	} cases[] = {{90, 8, true}, {90, 9, false}, {0, 98, true}, {101, 0, false}, {100, 0, false}};
	for (const auto &c : cases) {
		sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 12);
		skb_put(skb, 100);
		host_log_take();
		EXPECT_EQ(skb_partial_csum_set(skb, c.start, c.off), c.ok) << c.start << "/" << c.off;
		if (c.ok) {
			EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
			EXPECT_EQ(skb->csum_start, 12 + c.start);
			EXPECT_EQ(skb->csum_offset, c.off);
		} else {
			EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
			char want[64];
			snprintf(want, sizeof(want), "<4>bad partial csum: csum=%u/%u len=100\n", c.start, c.off);
			EXPECT_EQ(host_log_take(), want);
		}
		kfree_skb(skb);
	}
}

TEST(SkbQueue, InsertBeforeAndAppendAfter)
{
	sk_buff_head q;
	skb_queue_head_init(&q);
	sk_buff *a = alloc_skb(8, GFP_KERNEL), *b = alloc_skb(8, GFP_KERNEL), *c = alloc_skb(8, GFP_KERNEL),
		*d = alloc_skb(8, GFP_KERNEL);
	skb_queue_tail(&q, b);
	skb_insert(b, a, &q);
	skb_append(b, d, &q);
	skb_append(b, c, &q);
	EXPECT_EQ(skb_queue_len(&q), 4u);
	std::vector<sk_buff *> order;
	sk_buff *x;
	skb_queue_walk(&q, x)
		order.push_back(x);
	EXPECT_EQ(order, (std::vector<sk_buff *>{a, b, c, d}));
	skb_queue_purge(&q);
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
