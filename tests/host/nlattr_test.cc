// Netlink attributes (lib/nlattr.cc): every policy type against its length
// rules, the walk over malformed streams, nesting, payload helpers, and the
// builders' byte layout and tail-room checks.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "host_support.h"
#include "net/netlink.h"
#include "vorix/errno.h"

namespace {

using bytes = std::vector<u8>;

// One attribute as it sits in a stream: header, payload, padding. len may
// be given to forge a header.
bytes attr(u16 type, const bytes &payload, int len = -1)
{
	bytes b(4);
	// With len left at -1 the header carries the true length, 4 plus the payload and without the
	// padding: five payload bytes give 9 here and 12 bytes in the stream. A forged len changes the
	// header alone, not the bytes laid down after it.
	u16 l = len < 0 ? (u16)(4 + payload.size()) : (u16)len;
	memcpy(&b[0], &l, 2);
	memcpy(&b[2], &type, 2);
	b.insert(b.end(), payload.begin(), payload.end());
	// The padding keeps a following attribute on a 4-byte boundary, so offsets in joined streams
	// can be worked out by hand: (9 + 3) & ~3 is 12.
	b.resize((b.size() + 3) & ~3u, 0);
	return b;
}

bytes str(const std::string &s, bool nul)
{
	bytes b(s.begin(), s.end());
	if (nul)
		b.push_back(0);
	return b;
}

bytes zeros(size_t n) { return bytes(n, 0); }

bytes cat(std::initializer_list<bytes> parts)
{
	bytes b;
	for (auto &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

// The pointer goes straight into the vector, so the vector must outlive it and must not be resized
// meanwhile. An empty vector may give a null pointer, which is then passed with a length of 0.
const nla_header *hdr(const bytes &b) { return (const nla_header *)b.data(); }

// A payload of PT_NESTED_COMPAT: n fixed bytes, then an attribute header
// claiming inner_len.
bytes compat(size_t n, int inner_len, size_t extra = 0)
{
	bytes b(n, 0x11);
	// A negative inner_len leaves the inner header out, which gives payloads that end inside or
	// just after the fixed part.
	if (inner_len >= 0) {
		u16 l = (u16)inner_len, t = 1;
		b.insert(b.end(), (u8 *)&l, (u8 *)&l + 2);
		b.insert(b.end(), (u8 *)&t, (u8 *)&t + 2);
	}
	// These bytes follow the inner header, or the fixed part when there is none: compat(8, 8, 4)
	// is 8 + 4 + 4 = 16 bytes, while compat(8, -1, 2) is 10.
	b.insert(b.end(), extra, 0);
	return b;
}

struct policy_case {
	const char *what;
	// The type and length of the policy rule, not of the attribute; the attribute's own length
	// comes from the payload.
	u16 type, len;
	bytes payload;
	int expect;
};

TEST(NlattrPolicy, EachTypeChecksItsLength)
{
	const std::string s15(15, 'x'), s16(16, 'x');
	// The numeric types set a minimum, so a u32 of 8 bytes passes, and a non-zero rule length
	// replaces that minimum: a u8 with rule length 3 fails at 2 bytes. For the compat rows the
	// fixed part of 6 is aligned to 8. Payloads of 6 or 7 bytes end before an inner header could
	// start; 10 bytes leave 2, too few for a header; 12 bytes hold a header claiming 4, but not
	// one claiming 8, which needs 16.
	const policy_case cases[] = {
		{"flag, empty", PT_FLAG, 0, {}, 0},
		{"flag, 1 byte", PT_FLAG, 0, {1}, -ERANGE},
		{"string 15+NUL", PT_STRING, 15, str(s15, true), 0},
		{"string 15", PT_STRING, 15, str(s15, false), 0},
		{"string 16+NUL", PT_STRING, 15, str(s16, true), -ERANGE},
		{"string empty", PT_STRING, 15, {}, -ERANGE},
		{"string unbounded", PT_STRING, 0, str(s16 + s16, false), 0},
		{"nul string without NUL", PT_NUL_STRING, 4, str("abcde", false), -EINVAL},
		{"nul string NUL past limit", PT_NUL_STRING, 4, str("abcde", true), -EINVAL},
		{"nul string 4+NUL", PT_NUL_STRING, 4, str("abcd", true), 0},
		{"nul string short", PT_NUL_STRING, 4, str("ab", true), 0},
		{"nul string empty", PT_NUL_STRING, 4, {}, -EINVAL},
		{"nul string unbounded", PT_NUL_STRING, 0, str("abc", true), 0},
		{"nul string unbounded no NUL", PT_NUL_STRING, 0, str("abc", false), -EINVAL},
		{"u8 empty", PT_U8, 0, {}, -ERANGE},
		{"u8", PT_U8, 0, {1}, 0},
		{"u8 with policy length 3", PT_U8, 3, {1, 2}, -ERANGE},
		{"u16 short", PT_U16, 0, {1}, -ERANGE},
		{"u32 2 bytes", PT_U32, 0, zeros(2), -ERANGE},
		{"u32 8 bytes", PT_U32, 0, zeros(8), 0},
		{"u64 short", PT_U64, 0, zeros(7), -ERANGE},
		{"msecs", PT_MSECS, 0, zeros(8), 0},
		{"msecs short", PT_MSECS, 0, zeros(4), -ERANGE},
		{"unspec anything", PT_UNSPEC, 0, {}, 0},
		{"unspec short", PT_UNSPEC, 5, zeros(4), -ERANGE},
		{"nested empty", PT_NESTED, 0, {}, 0},
		{"nested 3 bytes", PT_NESTED, 0, zeros(3), -ERANGE},
		{"nested header", PT_NESTED, 0, zeros(4), 0},
		{"nested policy length", PT_NESTED, 8, zeros(6), -ERANGE},
		{"compat short", PT_NESTED_COMPAT, 6, compat(5, -1), -ERANGE},
		{"compat fixed only", PT_NESTED_COMPAT, 6, compat(6, -1), 0},
		{"compat below alignment", PT_NESTED_COMPAT, 6, compat(7, -1), 0},
		{"compat no room for header", PT_NESTED_COMPAT, 6, compat(8, -1, 2), -ERANGE},
		{"compat nested fits", PT_NESTED_COMPAT, 6, compat(8, 4), 0},
		{"compat nested overruns", PT_NESTED_COMPAT, 6, compat(8, 8), -ERANGE},
		{"compat nested with payload", PT_NESTED_COMPAT, 6, compat(8, 8, 4), 0},
		{"binary at limit", PT_BINARY, 4, zeros(4), 0},
		{"binary over", PT_BINARY, 4, zeros(5), -ERANGE},
		{"binary unbounded", PT_BINARY, 0, zeros(300), 0},
	};
	for (const auto &c : cases) {
		// The policy is indexed by attribute type, so entry 0 stays blank and the rule under test
		// sits at 1, the type given to the attribute below.
		nla_rule policy[2] = {{}, {c.type, c.len}};
		bytes stream = attr(1, c.payload);
		EXPECT_EQ(nla_validate(hdr(stream), (int)stream.size(), 1, policy), c.expect) << c.what;
		nla_header *tb[2];
		// Parsing must give the same verdict as validation for the same stream and rule.
		EXPECT_EQ(nla_parse(tb, 1, hdr(stream), (int)stream.size(), policy), c.expect) << c.what;
		if (c.expect == 0) {
			// The table entry points at the attribute inside the stream, not at a copy.
			EXPECT_EQ(tb[1], hdr(stream)) << c.what;
		}
	}
	EXPECT_EQ(host_log_take(), "") << "validation failures are not printed";
}

TEST(NlattrPolicy, UnknownPolicyTypeStops)
{
	nla_rule policy[2] = {{}, {PT_TYPE_MAX + 1, 0}};
	bytes stream = attr(1, {});
	// A death test runs its statement in a child process, so the stop does not end this test
	// program. The empty pattern accepts whatever the child prints.
	EXPECT_DEATH((void)nla_validate(hdr(stream), (int)stream.size(), 1, policy), "");
	EXPECT_DEATH(nla_policy_len(policy + 1, 1), "");
}

// Entry 0 is a placeholder for type 0; types 1 to 3 need at least four payload bytes.
const nla_rule u32_policy[4] = {{}, {PT_U32, 0}, {PT_U32, 0}, {PT_U32, 0}};

TEST(NlattrParse, TypesAreMaskedAndBounded)
{
	// The attributes start at offsets 0, 8, 16, 24 and 32, since the 1-byte payloads are padded to
	// 8 bytes in total. The first two carry flag bits above the type and must still land in slots
	// 1 and 2.
	bytes stream = cat({attr(0x8001, zeros(4)), attr(0x4002, zeros(4)), attr(0, {9}),
			    attr(7, {9}), attr(3, zeros(4))});
	nla_header *tb[4];
	// The junk fill shows that parsing clears the table itself: slot 0 must come back null
	// although the stream holds a type 0 attribute.
	memset(tb, 0x5a, sizeof(tb));
	ASSERT_EQ(nla_parse(tb, 3, hdr(stream), (int)stream.size(), u32_policy), 0);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(tb[1], hdr(stream));
	EXPECT_EQ(tb[2], (const nla_header *)(stream.data() + 8));
	EXPECT_EQ(tb[3], (const nla_header *)(stream.data() + 32));
	// Type 0 and types above the highest are not validated (their 1-byte
	// payloads would fail the policy).
	EXPECT_EQ(nla_validate(hdr(stream), (int)stream.size(), 3, u32_policy), 0);
	// A highest type of -2 would mean a table of -1 entries, so the call is refused.
	EXPECT_EQ(nla_parse(tb, -2, hdr(stream), (int)stream.size(), nullptr), -EINVAL);
}

TEST(NlattrParse, LaterAttributeOfATypeWins)
{
	bytes stream = cat({attr(2, zeros(4)), attr(2, {1, 2, 3, 4})});
	nla_header *tb[4];
	ASSERT_EQ(nla_parse(tb, 3, hdr(stream), (int)stream.size(), u32_policy), 0);
	// Both attributes are 8 bytes long, so offset 8 is the second one; the first was overwritten
	// in the slot.
	EXPECT_EQ(tb[2], (const nla_header *)(stream.data() + 8));
	EXPECT_EQ(tb[1], nullptr);
}

TEST(NlattrParse, FirstFailureIsReturnedAtOnce)
{
	// The middle attribute has 2 bytes where its rule wants 4, with a good one on either side to
	// show where the walk stops.
	bytes stream = cat({attr(1, zeros(4)), attr(2, zeros(2)), attr(3, zeros(4))});
	nla_header *tb[4];
	EXPECT_EQ(nla_parse(tb, 3, hdr(stream), (int)stream.size(), u32_policy), -ERANGE);
	// Entries stored before the failure stay in the table, and later slots hold the null from the
	// initial clearing. A caller must go by the return value, not by the table.
	EXPECT_EQ(tb[1], hdr(stream));
	EXPECT_EQ(tb[3], nullptr);
	// Without a policy nothing is checked.
	EXPECT_EQ(nla_parse(tb, 3, hdr(stream), (int)stream.size(), nullptr), 0);
	EXPECT_NE(tb[3], nullptr);
}

TEST(NlattrParse, LeftoverBytesAreReportedButTolerated)
{
	struct {
		const char *what;
		bytes stream;
		// The count covers everything from the first unusable header on: the attribute claiming 20
		// bytes has 8 left, its header and 4 bytes of payload, so 8 is reported. The unpadded last
		// attribute fills its 5 bytes exactly, and its missing padding does not count as a
		// leftover.
		int leftover;	/* 0: no message */
	} cases[] = {
		{"two stray bytes", cat({attr(1, zeros(4)), bytes{1, 2}}), 2},
		{"claims more than remains", cat({attr(1, zeros(4)), attr(2, zeros(4), 20)}), 8},
		{"len below the header", cat({attr(1, zeros(4)), attr(2, zeros(4), 3)}), 8},
		{"last attribute unpadded", bytes{5, 0, 7, 0, 7}, 0},
		{"empty", {}, 0},
	};
	for (auto &c : cases) {
		nla_header *tb[4];
		// Empties the log first, so that the comparison below sees this case's message alone.
		host_log_take();
		EXPECT_EQ(nla_parse(tb, 3, hdr(c.stream), (int)c.stream.size(), nullptr), 0) << c.what;
		std::string want = c.leftover ? "<4>netlink: " + std::to_string(c.leftover) +
							" bytes leftover after parsing attributes.\n"
					      : "";
		EXPECT_EQ(host_log_take(), want) << c.what;
		// Validation walks the same streams to the same result but prints nothing. The type 7
		// attribute lies above the highest type 3, so its 1-byte payload is not held against the
		// policy.
		EXPECT_EQ(nla_validate(hdr(c.stream), (int)c.stream.size(), 3, u32_policy), 0) << c.what;
		EXPECT_EQ(host_log_take(), "") << c.what;
	}
}

TEST(NlattrParse, NestedStreams)
{
	bytes inner = cat({attr(1, zeros(4)), attr(2, {7, 0, 0, 0})});
	// The type 3 attribute comes first and is above the outer table's highest type of 1, so the
	// parse has to step over it to reach the nested one.
	bytes stream = cat({attr(3, {1, 2, 3, 4}), attr(1 | NLA_F_NESTED, inner)});
	const nla_rule outer_policy[2] = {{}, {PT_NESTED, 0}};
	nla_header *tb[2];
	ASSERT_EQ(nla_parse(tb, 1, hdr(stream), (int)stream.size(), outer_policy), 0);
	ASSERT_NE(tb[1], nullptr);
	// The search ignores the nested flag too: it is asked for plain type 1.
	EXPECT_EQ(nla_find(hdr(stream), (int)stream.size(), 1), tb[1]);
	nla_header *itb[4];
	// A nested attribute's payload is itself a stream, so the same parser runs on it with the
	// payload length, which leaves out the outer header.
	ASSERT_EQ(nla_parse(itb, 3, (const nla_header *)nla_data(tb[1]), nla_len(tb[1]), u32_policy), 0);
	EXPECT_EQ(*(u32 *)nla_data(itb[2]), 7u);
	// A broken inner stream: the outer attribute still validates, the
	// inner parse stops at the bad header and reports what is left.
	bytes bad_inner = cat({attr(1, zeros(4)), attr(2, zeros(4), 2)});
	bytes bad = attr(1 | NLA_F_NESTED, bad_inner);
	// The nested rule checks that there is room for a header, not what the inner stream holds, so
	// the bad length of 2 goes unnoticed until the inner parse.
	ASSERT_EQ(nla_parse(tb, 1, hdr(bad), (int)bad.size(), outer_policy), 0);
	host_log_take();
	ASSERT_EQ(nla_parse(itb, 3, (const nla_header *)nla_data(tb[1]), nla_len(tb[1]), u32_policy), 0);
	EXPECT_EQ(itb[2], nullptr);
	EXPECT_EQ(host_log_take(), "<4>netlink: 8 bytes leftover after parsing attributes.\n");
}

TEST(NlattrParse, RandomStreamsStayInBounds)
{
	// Exact-size heap copies, so the sanitiser sees any read past a stream.
	// Each result is held against a walk written here from the stream
	// format alone: whole attributes at 4-byte steps while a header and its
	// length fit in what is left.
	nla_rule policy[13] = {};
	for (int t = 1; t <= 12; t++)
		policy[t] = {(u16)(t - 1), (u16)(t % 3 == 0 ? 0 : t)};
	// The fixed seed gives the same streams on each run, so a round number in a failure message
	// can be reproduced.
	std::mt19937 rng(12);
	int parsed = 0, refused = 0;
	for (int round = 0; round < 20000; round++) {
		size_t n = rng() % 48;
		std::vector<u8> *buf = new std::vector<u8>(n);
		// Mostly plausible headers (short lengths, small types, the flag
		// bits at random), now and then a wild one.
		for (size_t i = 0; i < n; i++) {
			// Four bytes in a row look like a header: a length below 24, and a type below 14, so
			// that type 13 falls just outside the table. About one byte in eight is wild, which
			// can push a length far past the stream.
			u8 r = (u8)rng(), wild = rng() % 8 == 0;
			(*buf)[i] = i % 4 == 0 ? (u8)(r % 24)
				  : i % 4 == 1 ? (u8)(wild ? r : 0)
				  : i % 4 == 2 ? (u8)(r % 14)
				  : (u8)(wild ? r : (r & 0xc0));
		}
		const u8 *base = buf->data();

		std::vector<size_t> walk;
		for (size_t off = 0; n - off >= 4;) {
			u16 len;
			memcpy(&len, base + off, 2);
			if (len < 4 || len > n - off)
				break;
			walk.push_back(off);
			off += (len + 3u) & ~3u;
			// The rounded step may pass the end, as with one unpadded attribute of 5 bytes, where
			// off becomes 8. Without this check n - off would wrap to a huge unsigned value and
			// the loop would read on.
			if (off > n)
				break;
		}
		auto type_at = [&](size_t off) {
			u16 t;
			memcpy(&t, base + off + 2, 2);
			return (int)(t & NLA_TYPE_MASK);
		};

		nla_header *tb[13];
		int perr = nla_parse(tb, 12, hdr(*buf), (int)n, policy);
		int verr = nla_validate(hdr(*buf), (int)n, 12, policy);
		ASSERT_TRUE(perr == 0 || perr == -EINVAL || perr == -ERANGE) << "round " << round;
		ASSERT_EQ(perr, verr) << "round " << round;
		if (perr == 0) {
			parsed++;
			for (int t = 1; t <= 12; t++) {
				const u8 *want = nullptr;
				// The loop runs on after a match, so want ends as the last attribute of the type,
				// the one the parser keeps.
				for (size_t off : walk)
					if (type_at(off) == t)
						want = base + off;
				ASSERT_EQ((const u8 *)tb[t], want) << "round " << round << " type " << t;
			}
		} else {
			refused++;
		}
		nla_header *none[13];
		// Without a policy even a stream refused above must parse with 0, as malformed ends are
		// tolerated.
		ASSERT_EQ(nla_parse(none, 12, hdr(*buf), (int)n, nullptr), 0);

		// Type 0 is drawn as well: parsing leaves it out of the table, but a search must find it.
		// The search returns the first match, where parsing keeps the last.
		int t = (int)(rng() % 13);
		const u8 *first = nullptr;
		for (size_t off : walk)
			if (!first && type_at(off) == t)
				first = base + off;
		ASSERT_EQ((const u8 *)nla_find(hdr(*buf), (int)n, t), first) << "round " << round;
		delete buf;
	}
	// The streams reach both outcomes, or the comparisons above prove little.
	EXPECT_GT(parsed, 1000);
	EXPECT_GT(refused, 1000);
	// Drops the leftover messages these streams produced, so they do not reach a later test's log
	// check.
	host_log_take();
}

TEST(NlattrPayload, CopiesAndComparisons)
{
	bytes ten = attr(1, str("0123456789", false));
	bytes ten_nul = attr(1, str("0123456789", true));
	char small[4], big[16];
	memset(small, 'z', sizeof(small));
	// The return value is the length of the source string, not of what was copied: 10 against a
	// buffer of 4 tells the caller it was cut to "012" and a NUL.
	EXPECT_EQ(nla_strlcpy(small, hdr(ten), sizeof(small)), 10u);
	EXPECT_EQ(memcmp(small, "012", 4), 0);
	memset(big, 'z', sizeof(big));
	// The payload is 11 bytes here, but its closing NUL is not counted; the rest of the buffer is
	// filled with zeros.
	EXPECT_EQ(nla_strlcpy(big, hdr(ten_nul), sizeof(big)), 10u);
	EXPECT_EQ(memcmp(big, "0123456789\0\0\0\0\0\0", 16), 0);
	EXPECT_EQ(nla_strlcpy(small, hdr(ten), 0), 10u);

	u8 out[8];
	memset(out, 0xee, sizeof(out));
	// The result is the smaller of the payload length and the given count, and bytes past it stay
	// as they were. A negative count copies nothing.
	EXPECT_EQ(nla_memcpy(out, hdr(ten), 4), 4);
	EXPECT_EQ(memcmp(out, "0123", 4), 0);
	EXPECT_EQ(out[4], 0xee);
	bytes three = attr(1, {1, 2, 3});
	EXPECT_EQ(nla_memcpy(out, hdr(three), 8), 3);
	EXPECT_EQ(nla_memcpy(out, hdr(three), -1), 0);

	EXPECT_EQ(nla_memcmp(hdr(ten), "0123456789", 10), 0);
	// Unequal lengths give their difference, 10 - 12 = -2, even though the payload matches the
	// start of the string.
	EXPECT_EQ(nla_memcmp(hdr(ten), "0123456789", 12), -2);
	EXPECT_GT(nla_memcmp(hdr(ten), "0123456788", 10), 0);
	EXPECT_EQ(nla_strcmp(hdr(ten_nul), "0123456789"), 0);
	EXPECT_NE(nla_strcmp(hdr(ten), "0123456789"), 0) << "no NUL never compares equal";
	EXPECT_NE(nla_strcmp(hdr(ten_nul), "012345678"), 0);
}

TEST(NlattrPayload, PolicyLength)
{
	const nla_rule p[] = {{PT_U32, 4}, {PT_BINARY, 6}, {PT_U32, 0}, {PT_STRING, 0}, {PT_NESTED, 0},
			      {PT_U8, 0}};
	// Each rule counts as a header plus its length, rounded up to 4: 4 + 4 = 8 and 4 + 6 = 10,
	// rounded to 12, make 20. With length 0 the type's minimum is used, so a u8 takes 5, rounded
	// to 8, while a string has no minimum and adds nothing.
	EXPECT_EQ(nla_policy_len(p, 2), 20);
	EXPECT_EQ(nla_policy_len(p + 2, 1), 8);
	EXPECT_EQ(nla_policy_len(p + 3, 1), 0);
	EXPECT_EQ(nla_policy_len(p + 4, 1), 8);
	EXPECT_EQ(nla_policy_len(p + 5, 1), 8);
}

// A socket buffer over a test-owned array prefilled with a marker.
struct test_skb {
	std::vector<u8> mem;
	// The buffer's pointers lead into mem, so a copy of this struct would still write to the array
	// of the one it was copied from.
	sk_buff skb;
	explicit test_skb(unsigned int size) : mem(size, 0xee)
	{
		// Zeroed fields mean no data, a tail at offset 0 and no paged part, so the whole array is
		// tail room.
		std::memset(&skb, 0, sizeof(skb));
		skb.end = size;
		skb.head = skb.data = mem.data();
	}
};

TEST(NlattrBuild, PutLaysOutHeaderPayloadAndZeroPadding)
{
	test_skb b(64);
	ASSERT_EQ(nla_put(&b.skb, 0x8003, 5, "hello"), 0);
	EXPECT_EQ(b.skb.len, 12u);
	EXPECT_EQ(b.skb.tail, 12u);
	// The length field holds 9, without the padding, while the buffer grew by 12. The type is
	// stored low byte first with its flag bit intact.
	const u8 want[12] = {9, 0, 3, 0x80, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
	EXPECT_EQ(memcmp(b.mem.data(), want, 12), 0);
	EXPECT_EQ(b.mem[12], 0xee);
	nla_header *tb[4];
	ASSERT_EQ(nla_parse(tb, 3, hdr(b.mem), (int)b.skb.len, nullptr), 0);
	EXPECT_EQ(nla_len(tb[3]), 5);

	nla_header *r = nla_reserve(&b.skb, 2, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->len, 4);
	EXPECT_EQ(b.skb.len, 16u);
}

TEST(NlattrBuild, HeaderlessAndAppend)
{
	test_skb b(32);
	void *p = nla_reserve_nohdr(&b.skb, 5);
	ASSERT_EQ(p, b.mem.data());
	EXPECT_EQ(b.skb.len, 8u);
	EXPECT_EQ(memcmp(b.mem.data(), "\0\0\0\0\0\0\0\0", 8), 0);
	ASSERT_EQ(nla_put_nohdr(&b.skb, 3, "abc"), 0);
	EXPECT_EQ(b.skb.len, 12u);
	// Comparing four bytes takes in the literal's closing NUL, which checks the zero padding after
	// the three letters.
	EXPECT_EQ(memcmp(b.mem.data() + 8, "abc", 4), 0);
	ASSERT_EQ(nla_append(&b.skb, 3, "xyz"), 0);
	EXPECT_EQ(b.skb.len, 15u) << "append adds exactly the length";
	EXPECT_EQ(b.mem[15], 0xee);
}

TEST(NlattrBuild, ShortTailRoomLeavesTheBufferUnchanged)
{
	struct {
		const char *what;
		unsigned int room;
		bool paged;
		// The lambdas capture nothing, so they convert to this plain function pointer.
		int (*op)(sk_buff *);
		int expect;
	} cases[] = {
		{"put fits exactly", 12, false, [](sk_buff *s) { return nla_put(s, 1, 5, "12345"); }, 0},
		{"put one short", 11, false, [](sk_buff *s) { return nla_put(s, 1, 5, "12345"); }, -EMSGSIZE},
		{"put paged", 64, true, [](sk_buff *s) { return nla_put(s, 1, 1, "1"); }, -EMSGSIZE},
		{"put negative", 64, false, [](sk_buff *s) { return nla_put(s, 1, -4, "1"); }, -EMSGSIZE},
		{"reserve short", 7, false,
		 [](sk_buff *s) { return nla_reserve(s, 1, 4) ? 0 : -EMSGSIZE; }, -EMSGSIZE},
		{"nohdr short", 7, false, [](sk_buff *s) { return nla_put_nohdr(s, 5, "12345"); }, -EMSGSIZE},
		{"reserve nohdr rounds up and fits", 4, false,
		 [](sk_buff *s) { return nla_reserve_nohdr(s, 2) ? 0 : -EMSGSIZE; }, 0},
		{"append needs the rounded length", 6, false,
		 [](sk_buff *s) { return nla_append(s, 5, "12345"); }, -EMSGSIZE},
		{"append fits", 8, false, [](sk_buff *s) { return nla_append(s, 5, "12345"); }, 0},
	};
	// A put of 5 bytes needs 4 + 5 rounded up to 12, so 12 bytes of room pass and 11 fail. An
	// append adds 5 but asks for the rounded 8, so 6 is refused although the bytes would fit.
	for (auto &c : cases) {
		test_skb b(c.room);
		// A non-zero data_len marks the buffer as partly paged, which leaves no usable tail room.
		// The 64 bytes would otherwise be ample, so this alone causes the refusal.
		if (c.paged)
			b.skb.data_len = 100;
		EXPECT_EQ(c.op(&b.skb), c.expect) << c.what;
		if (c.expect) {
			EXPECT_EQ(b.skb.tail, 0u) << c.what;
			EXPECT_EQ(b.skb.len, 0u) << c.what;
		}
	}
}

TEST(NlattrBuild, PayloadTooLongForTheLengthFieldIsRefused)
{
	// The array is larger than the biggest attribute, so a refusal comes from the 16-bit length
	// field and not from lack of room. 4 + 65531 is 65535, the largest value it holds; one byte
	// more would wrap to 0.
	test_skb b(70000);
	std::vector<u8> big(65540, 1);
	EXPECT_EQ(nla_put(&b.skb, 1, 65532, big.data()), -EMSGSIZE);
	EXPECT_EQ(nla_reserve(&b.skb, 1, 65532), nullptr);
	EXPECT_EQ(b.skb.len, 0u);
	ASSERT_EQ(nla_put(&b.skb, 1, 65531, big.data()), 0);
	EXPECT_EQ(hdr(b.mem)->len, 0xffff);
	// The headerless forms have no length field to overflow.
	ASSERT_EQ(nla_put_nohdr(&b.skb, 10, big.data()), 0);
}

} // namespace
