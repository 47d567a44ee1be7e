// Whole-packet walks and data movement over crafted buffers whose bytes
// lie in the linear part, page fragments and a chain: each result is
// checked against the same bytes laid out flat.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "host_support.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"
#include "vorix/skbuff.h"
#include "vorix/textsearch.h"

namespace {
struct fake_page {
	page pg;
	unsigned char data[4096];
};
std::map<const page *, fake_page *> pages;

page *make_page()
{
	fake_page *fp = new fake_page();
	atomic_set(&fp->pg._count, 1);
	pages[&fp->pg] = fp;
	return &fp->pg;
}
} // namespace

extern "C" {
void *page_address(const page *p) { return pages.at(p)->data; }
page *virt_to_page(const void *) { return nullptr; }
// Routes are counted references here, so a leaked hold shows.
void dst_release(dst_entry *dst)
{
	if (dst)
		atomic_dec(&dst->__refcnt);
}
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

std::vector<unsigned char> pattern(size_t n, unsigned seed = 1)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(i * 7 + seed * 13 + (i >> 3));
	return v;
}

// Lays bytes out as: `head` linear bytes, then fragments of the given
// sizes (each at an odd page offset), taken in order from src.
sk_buff *build(const unsigned char *src, unsigned head, const std::vector<unsigned> &frags, unsigned headroom = 64)
{
	sk_buff *skb = alloc_skb(headroom + head + 64, GFP_KERNEL);
	skb_reserve(skb, (int)headroom);
	memcpy(skb_put(skb, head), src, head);
	src += head;
	int i = 0;
	for (unsigned size : frags) {
		page *pg = make_page();
		memcpy((unsigned char *)page_address(pg) + 3, src, size);
		skb_add_rx_frag(skb, i++, pg, 3, (int)size);
		src += size;
	}
	return skb;
}

void chain(sk_buff *root, sk_buff *member)
{
	sk_buff **pp = &skb_shinfo(root)->frag_list;
	while (*pp)
		pp = &(*pp)->next;
	*pp = member;
	root->len += member->len;
	root->data_len += member->len;
}

// 40 linear + 100 + 77 in fragments, then two chained members of
// 25+60 and 33 linear bytes: 335 bytes in all.
struct layered {
	std::vector<unsigned char> flat = pattern(335);
	sk_buff *skb;
	layered()
	{
		skb = build(flat.data(), 40, {100, 77});
		chain(skb, build(flat.data() + 217, 25, {60}));
		chain(skb, build(flat.data() + 302, 33, {}));
	}
	~layered() { kfree_skb(skb); }
};

u16 fold(u32 c) { return csum_fold(c); }

TEST(SkbWalk, ChecksumAndCopyMatchTheFlatBytes)
{
	layered l;
	ASSERT_EQ(l.skb->len, 335u);
	struct {
		int offset, len;
	} cases[] = {{0, 335}, {1, 334}, {39, 2}, {41, 99}, {139, 3}, {141, 150}, {217, 1}, {216, 119}, {301, 34},
		     {334, 1}, {0, 0}};
	for (auto c : cases) {
		SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
		u32 want = csum_partial(l.flat.data() + c.offset, c.len, 0);
		EXPECT_EQ(fold(skb_checksum(l.skb, c.offset, c.len, 0)), fold(want));
		std::vector<unsigned char> out(c.len + 1, 0xee);
		EXPECT_EQ(fold(skb_copy_and_csum_bits(l.skb, c.offset, out.data(), c.len, 0)), fold(want));
		EXPECT_EQ(0, memcmp(out.data(), l.flat.data() + c.offset, c.len));
		EXPECT_EQ(out[c.len], 0xee);
	}
}

TEST(SkbWalk, ChecksumPastTheDataStopsTheSystem)
{
	layered l;
	EXPECT_EXIT((void)skb_checksum(l.skb, 300, 36, 0), testing::KilledBySignal(SIGILL), "");
}

TEST(SkbWalk, CopyAndChecksumForADevice)
{
	// A partial checksum starting 10 bytes into the data, field 6 bytes later.
	auto flat = pattern(200);
	sk_buff *skb = build(flat.data(), 50, {150});
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_headroom(skb) + 10);
	skb->csum_offset = 6;
	std::vector<unsigned char> out(200);
	skb_copy_and_csum_dev(skb, out.data());
	u16 stored;
	memcpy(&stored, &out[16], 2);
	EXPECT_EQ(stored, fold(csum_partial(flat.data() + 10, 190, 0)));
	out[16] = flat[16];
	out[17] = flat[17];
	EXPECT_EQ(out, flat);
	kfree_skb(skb);
}

TEST(SkbWalk, SequentialReadVisitsEveryPieceInOrder)
{
	layered l;
	struct {
		unsigned from, to;
		std::vector<unsigned> blocks;
	} cases[] = {
		{0, 335, {40, 100, 77, 25, 60, 33}},
		{45, 335, {95, 77, 25, 60, 33}},
		// A block that starts before the end runs to its own end.
		{0, 150, {40, 100, 77}},
		{240, 250, {2, 60}},
		{302, 303, {33}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.from);
		skb_seq_state st;
		skb_prepare_seq_read(l.skb, c.from, c.to, &st);
		std::vector<unsigned> got;
		unsigned consumed = 0, n;
		const u8 *data;
		while ((n = skb_seq_read(consumed, &data, &st)) != 0) {
			EXPECT_EQ(0, memcmp(data, l.flat.data() + c.from + consumed, n));
			got.push_back(n);
			consumed += n;
		}
		EXPECT_EQ(got, c.blocks);
	}
}

TEST(SkbWalk, ScatterListEndsOnlyAtItsLastElement)
{
	layered l;
	struct {
		int offset, len;
		std::vector<unsigned> lengths;
	} cases[] = {
		{0, 335, {40, 100, 77, 25, 60, 33}},
		{216, 119, {1, 25, 60, 33}},
		{230, 50, {12, 38}},
		{10, 20, {20}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
		sg_entry sg[8] = {};
		int n = skb_to_sgvec(l.skb, sg, c.offset, c.len);
		ASSERT_EQ(n, (int)c.lengths.size());
		std::vector<unsigned> lengths;
		for (int i = 0; i < n; i++) {
			lengths.push_back(sg[i].length);
			// A member's last element ends the list early for every reader.
			EXPECT_EQ(sg_is_last(&sg[i]), i == n - 1) << i;
		}
		EXPECT_EQ(lengths, c.lengths);
	}
}

// A plain engine for the test: first occurrence of a pattern held in the
// configuration, matches may span blocks.
struct naive {
	ts_config conf;
	const char *needle;
};
unsigned naive_find(ts_config *conf, ts_state *state)
{
	auto *n = (naive *)conf;
	std::string text;
	const u8 *data;
	unsigned len;
	while ((len = conf->get_next_block((unsigned)text.size(), &data, conf, state)) != 0)
		text.append((const char *)data, len);
	size_t at = text.find(n->needle);
	return at == std::string::npos ? UINT_MAX_TS : (unsigned)at;
}
const ts_ops naive_ops = {.name = "naive", .find = naive_find};

TEST(SkbWalk, FindTextReportsMatchesThatStartInRange)
{
	auto flat = pattern(300);
	memcpy(&flat[95], "NEEDLE", 6);
	memcpy(&flat[197], "PIN", 3); // straddles the linear part and the fragment
	sk_buff *skb = build(flat.data(), 198, {102});
	struct {
		const char *needle;
		unsigned from, to, want;
	} cases[] = {
		{"NEEDLE", 0, 300, 95}, {"NEEDLE", 90, 300, 5}, {"NEEDLE", 90, 95, 5}, {"NEEDLE", 90, 94, UINT_MAX_TS},
		{"NEEDLE", 96, 300, UINT_MAX_TS}, {"PIN", 150, 300, 47}, {"PIN", 150, 197, UINT_MAX_TS},
	};
	for (auto c : cases) {
		naive n = {{.ops = &naive_ops}, c.needle};
		ts_state st;
		EXPECT_EQ(skb_find_text(skb, c.from, c.to, &n.conf, &st), c.want) << c.from << ".." << c.to;
	}
	kfree_skb(skb);
}

std::vector<unsigned char> bytes_of(const sk_buff *skb)
{
	std::vector<unsigned char> v(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, v.data(), (int)skb->len), 0);
	return v;
}

TEST(SkbMove, SplitKeepsEveryByteOnOneSide)
{
	auto flat = pattern(260);
	for (unsigned cut : {10u, 59u, 60u, 61u, 150u, 160u, 259u}) {
		SCOPED_TRACE(cut);
		sk_buff *skb = build(flat.data(), 60, {100, 100});
		sk_buff *skb1 = alloc_skb(128, GFP_KERNEL);
		skb_split(skb, skb1, cut);
		EXPECT_EQ(skb->len, cut);
		EXPECT_EQ(skb1->len, 260 - cut);
		EXPECT_EQ(bytes_of(skb), std::vector<unsigned char>(flat.begin(), flat.begin() + cut));
		EXPECT_EQ(bytes_of(skb1), std::vector<unsigned char>(flat.begin() + cut, flat.end()));
		kfree_skb(skb);
		kfree_skb(skb1);
	}
	EXPECT_TRUE(pages.empty());
}

sk_buff *paged_only(const unsigned char *src, const std::vector<unsigned> &frags)
{
	sk_buff *skb = build(src, 0, frags);
	return skb;
}

TEST(SkbMove, ShiftMovesFragmentsToTheTarget)
{
	auto flat = pattern(400);
	struct {
		unsigned shiftlen;
		int moved;
		unsigned tgt_frags, skb_frags;
	} cases[] = {{100, 100, 2, 2}, {150, 150, 3, 2}, {300, 300, 4, 0}, {50, 50, 2, 3}};
	for (auto c : cases) {
		SCOPED_TRACE(c.shiftlen);
		sk_buff *tgt = paged_only(flat.data(), {100});
		sk_buff *skb = paged_only(flat.data() + 100, {100, 100, 100});
		tgt->ip_summed = skb->ip_summed = CHECKSUM_NONE;
		EXPECT_EQ(skb_shift(tgt, skb, (int)c.shiftlen), c.moved);
		EXPECT_EQ(skb_shinfo(tgt)->nr_frags, c.tgt_frags);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, c.skb_frags);
		EXPECT_EQ(tgt->ip_summed, CHECKSUM_PARTIAL);
		EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
		auto all = bytes_of(tgt), rest = bytes_of(skb);
		all.insert(all.end(), rest.begin(), rest.end());
		EXPECT_EQ(all, std::vector<unsigned char>(flat.begin(), flat.end()));
		kfree_skb(tgt);
		kfree_skb(skb);
	}
	EXPECT_TRUE(pages.empty());
}

TEST(SkbMove, ShiftIntoAFullTargetOnlyMerges)
{
	auto flat = pattern(2000);
	sk_buff *tgt = paged_only(flat.data(), std::vector<unsigned>(18, 10));
	sk_buff *skb = paged_only(flat.data() + 180, {50, 50});
	EXPECT_EQ(skb_shift(tgt, skb, 50), 0);
	EXPECT_EQ(skb->len, 100u);
	// A first fragment that continues the target's last one on its page.
	skb_frag_struct *last = &skb_shinfo(tgt)->frags[17];
	skb_frag_struct *first = &skb_shinfo(skb)->frags[0];
	put_page(first->page);
	get_page(last->page);
	first->page = last->page;
	first->page_offset = last->page_offset + last->size;
	EXPECT_EQ(skb_shift(tgt, skb, 30), 30);
	EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 18);
	EXPECT_EQ(skb_shinfo(tgt)->frags[17].size, 40u);
	EXPECT_EQ(skb->len, 70u);
	EXPECT_EQ(skb_shift(tgt, skb, 70), 0);
	kfree_skb(tgt);
	kfree_skb(skb);
	EXPECT_TRUE(pages.empty());
}

// A GSO packet: 14 link + 20 network + 20 transport header bytes, then
// payload, cut into mss pieces each carrying a copy of the 54 header bytes.
TEST(SkbSegment, PiecesCarryTheHeadersAndThePayloadInOrder)
{
	const unsigned hdr = 54;
	struct {
		unsigned head;
		std::vector<unsigned> frags;
		unsigned mss;
		int features;
	} cases[] = {
		{hdr + 300, {}, 100, 0},
		{hdr + 10, {500, 290}, 200, 0},
		{hdr + 10, {500, 290}, 200, 1},
		{hdr, {333, 467}, 160, 1},
	};
	for (auto &c : cases) {
		unsigned payload = c.head - hdr;
		for (unsigned f : c.frags)
			payload += f;
		SCOPED_TRACE(std::to_string(c.mss) + " sg " + std::to_string(c.features));
		auto flat = pattern(hdr + payload);
		sk_buff *skb = build(flat.data(), c.head, c.frags);
		skb_reset_mac_header(skb);
		skb->mac_len = 14;
		skb_set_network_header(skb, 14);
		skb_set_transport_header(skb, 34);
		skb_pull(skb, hdr); // data at the payload, as the transport handler leaves it
		skb_shinfo(skb)->gso_size = (u16)c.mss;
		sk_buff *segs = skb_segment(skb, c.features);
		ASSERT_FALSE(IS_ERR(segs));
		unsigned off = 0, n = 0;
		for (sk_buff *s = segs; s; s = s->next, n++) {
			unsigned want = std::min(c.mss, payload - off);
			ASSERT_EQ(s->len, hdr + want);
			auto got = bytes_of(s);
			EXPECT_EQ(0, memcmp(got.data(), flat.data(), hdr));
			EXPECT_EQ(0, memcmp(got.data() + hdr, flat.data() + hdr + off, want));
			EXPECT_EQ(s->network_header - s->mac_header, 14u);
			EXPECT_EQ(s->transport_header - s->network_header, 20u);
			if (!c.features) {
				EXPECT_EQ(s->ip_summed, CHECKSUM_NONE);
				EXPECT_EQ(fold(s->csum), fold(csum_partial(flat.data() + hdr + off, (int)want, 0)));
			}
			off += want;
		}
		EXPECT_EQ(off, payload);
		EXPECT_EQ(n, (payload + c.mss - 1) / c.mss);
		while (segs) {
			sk_buff *next = segs->next;
			segs->next = nullptr;
			kfree_skb(segs);
			segs = next;
		}
		kfree_skb(skb);
	}
	EXPECT_TRUE(pages.empty());
}

TEST(SkbSegment, ChainedMembersBecomeWholeSegments)
{
	// A packet whose payload after the headers is two chained buffers of mss.
	auto flat = pattern(54 + 200);
	sk_buff *skb = build(flat.data(), 54, {});
	chain(skb, build(flat.data() + 54, 100, {}));
	chain(skb, build(flat.data() + 154, 40, {60}));
	// The packet's route and a stale one a member still holds: the segments
	// take the packet's, and every hold is given back in the end.
	dst_entry route{}, stale{};
	atomic_set(&route.__refcnt, 1);
	atomic_set(&stale.__refcnt, 2);
	skb->dst = &route;
	for (sk_buff *m = skb_shinfo(skb)->frag_list; m; m = m->next)
		m->dst = &stale;
	skb_reset_mac_header(skb);
	skb->mac_len = 14;
	skb_set_network_header(skb, 14);
	skb_set_transport_header(skb, 34);
	skb_pull(skb, 54);
	skb_shinfo(skb)->gso_size = 100;
	sk_buff *segs = skb_segment(skb, 1);
	ASSERT_FALSE(IS_ERR(segs));
	ASSERT_TRUE(segs->next && !segs->next->next);
	for (int i = 0; i < 2; i++) {
		sk_buff *s = i ? segs->next : segs;
		auto got = bytes_of(s);
		ASSERT_EQ(got.size(), 154u);
		EXPECT_EQ(0, memcmp(got.data(), flat.data(), 54));
		EXPECT_EQ(0, memcmp(got.data() + 54, flat.data() + 54 + 100 * i, 100));
		EXPECT_EQ(s->dst, &route);
	}
	EXPECT_EQ(atomic_read(&route.__refcnt), 3);
	kfree_skb(segs->next);
	segs->next = nullptr;
	kfree_skb(segs);
	kfree_skb(skb);
	EXPECT_TRUE(pages.empty());
	EXPECT_EQ(atomic_read(&route.__refcnt), 0);
	EXPECT_EQ(atomic_read(&stale.__refcnt), 0);
}

// A received packet with 40 header bytes already parsed by the offload.
sk_buff *gro_packet(const unsigned char *src, unsigned head, const std::vector<unsigned> &frags)
{
	sk_buff *skb = build(src, head, frags);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 0);
	skb_set_transport_header(skb, 20);
	NAPI_GRO_CB(skb)->data_offset = 40;
	NAPI_GRO_CB(skb)->count = 1;
	NAPI_GRO_CB(skb)->free = 0;
	return skb;
}

TEST(SkbGro, MergesFragmentsOrChainsAndKnowsTheLimits)
{
	auto flat = pattern(70000);
	struct {
		unsigned p_head, p_frag, s_head, s_frags, s_frag_size;
		int want;
		bool chained;
	} cases[] = {
		{40, 1000, 40, 2, 500, 0, false},      // headers linear: fragments move
		{40, 1000, 40, 0, 0, 0, false},	       // headers alone: nothing to move
		{1040, 0, 40, 1, 800, 0, false},
		{1040, 0, 840, 0, 0, 0, true},	       // payload in the linear part: a chain
		{40, 1000, 100, 1, 700, 0, true},
		{40, 64495, 40, 1, 1000, 0, false},    // 65535 in all: merges
		{40, 64496, 40, 1, 1000, -E2BIG, false}, // 65536: too long
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.p_frag);
		std::vector<unsigned> pf;
		for (unsigned left = c.p_frag; left; left -= std::min(left, 4000u))
			pf.push_back(std::min(left, 4000u));
		sk_buff *p = gro_packet(flat.data(), c.p_head, pf);
		sk_buff *skb = gro_packet(flat.data(), c.s_head, std::vector<unsigned>(c.s_frags, c.s_frag_size));
		unsigned plen = p->len, payload = skb->len - 40;
		sk_buff *head = p;
		int rc = skb_gro_receive(&head, skb);
		EXPECT_EQ(rc, c.want);
		if (rc) {
			EXPECT_EQ(head->len, plen);
			kfree_skb(skb);
			kfree_skb(head);
			continue;
		}
		EXPECT_EQ(head->len, plen + payload);
		EXPECT_EQ(NAPI_GRO_CB(head)->count, 2);
		EXPECT_EQ(NAPI_GRO_CB(skb)->same_flow, 1);
		EXPECT_EQ(skb_shinfo(head)->frag_list != nullptr, c.chained);
		EXPECT_EQ(NAPI_GRO_CB(skb)->free, c.chained ? 0 : 1);
		if (c.chained) {
			// A chained member counts its payload only.
			EXPECT_EQ(skb->len, payload);
			EXPECT_EQ(bytes_of(skb).size(), payload);
		}
		// The merged packet reads as the held bytes then the new payload.
		auto got = bytes_of(head);
		EXPECT_EQ(0, memcmp(got.data(), flat.data(), plen));
		EXPECT_EQ(0, memcmp(got.data() + plen, flat.data() + 40, payload));
		if (!c.chained)
			kfree_skb(skb); // only the header record remains
		kfree_skb(head);
	}
	EXPECT_TRUE(pages.empty());
}

// Once the held packet is a chain, a new one joins it even when part of
// its headers lies in its first fragment: those bytes are cut off and the
// member counts only its payload.
TEST(SkbGro, ChainMemberWithHeadersInItsFragment)
{
	auto flat = pattern(4000);
	sk_buff *p = gro_packet(flat.data(), 1040, {});
	sk_buff *first = gro_packet(flat.data(), 840, {});
	sk_buff *head = p;
	ASSERT_EQ(skb_gro_receive(&head, first), 0);
	ASSERT_NE(skb_shinfo(head)->frag_list, nullptr);
	sk_buff *skb = gro_packet(flat.data(), 20, {700});
	unsigned hlen = head->len;
	ASSERT_EQ(skb_gro_receive(&head, skb), 0);
	EXPECT_EQ(head->len, hlen + 680);
	EXPECT_EQ(skb->len, 680u);
	EXPECT_EQ(skb->data_len, 680u);
	auto got = bytes_of(head);
	ASSERT_EQ(got.size(), hlen + 680);
	EXPECT_EQ(0, memcmp(got.data() + hlen, flat.data() + 40, 680));
	kfree_skb(head);
	EXPECT_TRUE(pages.empty());
}

TEST(SkbGro, TooManyFragmentsRefused)
{
	auto flat = pattern(20000);
	sk_buff *p = gro_packet(flat.data(), 40, std::vector<unsigned>(12, 100));
	sk_buff *skb = gro_packet(flat.data(), 40, std::vector<unsigned>(7, 100));
	sk_buff *head = p;
	EXPECT_EQ(skb_gro_receive(&head, skb), -E2BIG);
	EXPECT_EQ(skb_shinfo(p)->nr_frags, 12);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 7);
	kfree_skb(p);
	kfree_skb(skb);
	EXPECT_TRUE(pages.empty());
}

TEST(SkbWalk, PullRcsumKeepsTheCompleteSum)
{
	auto flat = pattern(120);
	sk_buff *skb = build(flat.data(), 60, {60});
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(flat.data(), 120, 0);
	skb_pull_rcsum(skb, 20);
	EXPECT_EQ(fold(skb->csum), fold(csum_partial(flat.data() + 20, 100, 0)));
	EXPECT_EXIT(skb_pull_rcsum(skb, 41), testing::KilledBySignal(SIGILL), "");
	kfree_skb(skb);
}

} // namespace
