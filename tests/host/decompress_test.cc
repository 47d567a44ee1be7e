// The bzip2 and LZMA decompressors over streams made by the host's bzip2
// and xz tools: whole streams through a flush callback and straight into a
// buffer, then damaged ones, each ending with its result code and message.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "vorix/decompress.h"

namespace {

std::string slurp(const char *name)
{
	std::ifstream f(std::string(FIXTURES) + "/" + name, std::ios::binary);
	EXPECT_TRUE(f.good()) << name;
	return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string g_out;
size_t g_refuse_after = ~size_t(0);
int collect(void *buf, unsigned int len)
{
	if (g_out.size() + len > g_refuse_after)
		return 0;
	g_out.append((const char *)buf, len);
	return (int)len;
}
const char *g_err;
void record(const char *m)
{
	if (!g_err)
		g_err = m;
}

struct Result {
	int ret;
	int pos;
	std::string out;
	const char *err;
};

Result run(decompress_fn fn, std::string in, bool flushed = true)
{
	g_out.clear();
	g_err = nullptr;
	int pos = -1;
	Result r;
	if (flushed) {
		r.ret = fn((unsigned char *)in.data(), (int)in.size(), nullptr, collect, nullptr, &pos, record);
		r.out = g_out;
	} else {
		std::string out(400000, '\0');
		r.ret = fn((unsigned char *)in.data(), (int)in.size(), nullptr, nullptr, (unsigned char *)out.data(),
			   &pos, record);
		r.out = out;
	}
	r.pos = pos;
	r.err = g_err;
	g_refuse_after = ~size_t(0);
	return r;
}

// Input handed over in small pieces through the fill callback.
std::string g_feed;
size_t g_feed_at;
int feed(void *buf, unsigned int size)
{
	size_t n = std::min<size_t>({size, 1000, g_feed.size() - g_feed_at});
	if (!n)
		return -1;
	memcpy(buf, g_feed.data() + g_feed_at, n);
	g_feed_at += n;
	return (int)n;
}

TEST(Bunzip2, WholeStreamsAtBothBlockSizes)
{
	const std::string plain = slurp("plain.bin");
	for (const char *name : {"plain.bin.l9.bz2", "plain.bin.l1.bz2"}) {
		std::string bz = slurp(name);
		Result r = run(bunzip2, bz);
		EXPECT_EQ(r.ret, 0) << name;
		EXPECT_EQ(r.err, nullptr) << name;
		EXPECT_TRUE(r.out == plain) << name << ": output differs";
		EXPECT_EQ(r.pos, (int)bz.size()) << name;

		r = run(bunzip2, bz, false);
		EXPECT_EQ(r.ret, 0) << name;
		EXPECT_TRUE(r.out.compare(0, plain.size(), plain) == 0) << name << ": into the buffer";

		g_feed = bz;
		g_feed_at = 0;
		g_out.clear();
		EXPECT_EQ(bunzip2(nullptr, 0, feed, collect, nullptr, nullptr, record), 0) << name;
		EXPECT_TRUE(g_out == plain) << name << ": through fill";
	}
}

TEST(Bunzip2, DamagedStreams)
{
	const std::string bz = slurp("plain.bin.l1.bz2");
	std::string bad_total = bz;
	bad_total[bad_total.size() - 2] ^= 0x10;	/* the stream's combined CRC */
	std::string bad_block_crc = bz;
	bad_block_crc[10 + 3] ^= 1;			/* the first block's own CRC */
	const struct {
		const char *what;
		std::string in;
		int want;
		const char *err;
	} table[] = {
		{ "level 0", "BZh0" + bz.substr(4), -2, nullptr },
		{ "level A", "BZhA" + bz.substr(4), -2, nullptr },
		{ "wrong signature", "BZx9" + bz.substr(4), -2, nullptr },
		{ "truncated", bz.substr(0, bz.size() / 2), -3, nullptr },
		{ "combined CRC", bad_total, -1, "Data integrity error when decompressing." },
		{ "block CRC", bad_block_crc, -1, "Data integrity error when decompressing." },
		{ "randomised block", bz.substr(0, 14) + std::string(1, (char)(bz[14] | 0x80)) + bz.substr(15), -7,
		  nullptr },
		{ "zero block", "BZh9" + std::string(40, '\0'), -2, nullptr },
	};
	for (auto &row : table) {
		Result r = run(bunzip2, row.in);
		EXPECT_EQ(r.ret, row.want) << row.what;
		if (row.err)
			EXPECT_STREQ(r.err, row.err) << row.what;
		else
			EXPECT_EQ(r.err, nullptr) << row.what;
	}
	// Input that ends anywhere, even among the block's header fields, is
	// input ended early, not a data error.
	for (size_t cut : { 4, 12, 16, 20, 26, 40, 100 }) {
		Result r = run(bunzip2, bz.substr(0, cut));
		EXPECT_EQ(r.ret, -3) << "cut at " << cut;
		EXPECT_EQ(r.err, nullptr) << "cut at " << cut;
	}
	g_refuse_after = 10000;
	Result r = run(bunzip2, bz);
	EXPECT_EQ(r.ret, -4);
	EXPECT_STREQ(r.err, "Compressed file ends unexpectedly");
}

// A one-block stream whose block CRC and combined CRC (for one block the
// same value) both have bit 0 flipped: only the block's own check can
// tell, and it must still fail the stream.
TEST(Bunzip2, BlockCrcMismatchFailsTheStream)
{
	std::string bz = slurp("runs.bin.bz2");
	ASSERT_EQ(bz.substr(4, 6), "\x31\x41\x59\x26\x53\x59");
	unsigned long long crc = 0;
	for (int i = 10; i < 14; i++)
		crc = crc << 8 | (unsigned char)bz[i];
	ASSERT_EQ(run(bunzip2, bz).ret, 0);
	auto bits = [&](size_t k, int n) {
		unsigned long long v = 0;
		for (int i = 0; i < n; i++, k++)
			v = v << 1 | (((unsigned char)bz[k / 8] >> (7 - k % 8)) & 1);
		return v;
	};
	// The end magic and the combined CRC, then at most 7 bits of padding.
	const size_t end = bz.size() * 8;
	size_t at = 0;
	for (size_t k = end - 80; !at && k >= end - 87; k--)
		if (bits(k, 48) == 0x177245385090ULL && bits(k + 48, 32) == crc)
			at = k;
	ASSERT_NE(at, 0u) << "trailer not found";
	bz[13] ^= 1;
	size_t last = at + 79;
	bz[last / 8] ^= (char)(1 << (7 - last % 8));
	Result r = run(bunzip2, bz);
	EXPECT_EQ(r.ret, -1);
	EXPECT_STREQ(r.err, "Data integrity error when decompressing.");
}

// xz writes the size as unknown and ends with the marker; the header can
// also carry the size, and then decoding stops there.
std::string with_size(std::string lz, unsigned long long size)
{
	for (int i = 0; i < 8; i++)
		lz[5 + i] = (char)(size >> (8 * i));
	return lz;
}

TEST(Unlzma, WholeStreams)
{
	const std::string plain = slurp("plain.bin");
	const std::string lz = slurp("plain.bin.lzma");
	ASSERT_EQ((unsigned char)lz[0], 0x5d);
	for (bool known : {false, true}) {
		std::string in = known ? with_size(lz, plain.size()) : lz;
		Result r = run(unlzma, in);
		EXPECT_EQ(r.ret, 0) << known;
		EXPECT_EQ(r.err, nullptr) << known;
		EXPECT_TRUE(r.out == plain) << known << ": output differs";
		if (!known) {
			EXPECT_EQ(r.pos, (int)lz.size());
		}
		r = run(unlzma, in, false);
		EXPECT_EQ(r.ret, 0) << known;
		EXPECT_TRUE(r.out.compare(0, plain.size(), plain) == 0) << known << ": into the buffer";
	}
	// Properties other than the tool's default (lc 1, lp 2, pb 1).
	const std::string props = slurp("plain.bin.props.lzma");
	ASSERT_EQ((unsigned char)props[0], (1 * 5 + 2) * 9 + 1);
	Result r = run(unlzma, props);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(r.out == plain) << "other properties: output differs";

	g_feed = lz;
	g_feed_at = 0;
	g_out.clear();
	EXPECT_EQ(unlzma(nullptr, 0, feed, collect, nullptr, nullptr, record), 0);
	EXPECT_TRUE(g_out == plain) << "through fill";
}

TEST(Unlzma, DictionarySizeZeroIsAOneByteWindow)
{
	std::string lz = slurp("runs.bin.lzma");
	for (int i = 1; i <= 4; i++)
		lz[i] = 0;
	Result r = run(unlzma, lz);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.out, std::string(5000, 'a'));
}

TEST(Unlzma, DamagedStreams)
{
	const std::string lz = slurp("plain.bin.lzma");
	std::string bad_props = lz;
	bad_props[0] = (char)225;
	const struct {
		const char *what;
		std::string in;
		const char *err;
	} table[] = {
		{ "properties above 224", bad_props, "bad header" },
		{ "header cut", lz.substr(0, 8), "unexpected EOF" },
		{ "stream cut", lz.substr(0, lz.size() / 2), "unexpected EOF" },
	};
	for (auto &row : table) {
		Result r = run(unlzma, row.in);
		EXPECT_EQ(r.ret, -1) << row.what;
		EXPECT_STREQ(r.err, row.err) << row.what;
	}
}

} // namespace
