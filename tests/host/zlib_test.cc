// The zlib build that goes into the image inflates what gzip wrote and
// round-trips its own deflate output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "zlib.h"

namespace {

// Matches zlib's alloc_func type. The opaque pointer goes unused, so both hooks work with the null
// opaque that a zeroed z_stream carries.
voidpf zalloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void zfree(voidpf, voidpf p) { std::free(p); }

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Appends the decoded bytes to out and returns the first code other than Z_OK. A complete stream
// gives Z_STREAM_END; a truncated one gives Z_BUF_ERROR once no progress is possible, so the loop
// still ends.
int inflate_all(const std::string &in, std::string &out, int window_bits)
{
	z_stream s{};
	s.zalloc = zalloc;
	s.zfree = zfree;
	if (inflateInit2(&s, window_bits) != Z_OK)
		return Z_STREAM_ERROR;
	s.next_in = (Bytef *)in.data();
	s.avail_in = (uInt)in.size();
	char buf[97];	/* a small, odd window exercises the output loop */
	int rc;
	do {
		s.next_out = (Bytef *)buf;
		s.avail_out = sizeof(buf);
		rc = inflate(&s, Z_NO_FLUSH);
		out.append(buf, sizeof(buf) - s.avail_out);
	} while (rc == Z_OK);
	inflateEnd(&s);
	return rc;
}

TEST(Zlib, InflatesGzipOutput)
{
	std::string plain = slurp(ZLIB_FIXTURE), packed = slurp(std::string(ZLIB_FIXTURE) + ".gz");
	ASSERT_FALSE(plain.empty());
	ASSERT_FALSE(packed.empty());
	std::string out;
	EXPECT_EQ(inflate_all(packed, out, 16 + MAX_WBITS), Z_STREAM_END);
	EXPECT_EQ(out, plain);
}

TEST(Zlib, CorruptStreamIsAnError)
{
	std::string packed = slurp(std::string(ZLIB_FIXTURE) + ".gz");
	// A gzip member ends in four CRC bytes and four length bytes, so size - 6 is the third CRC
	// byte. The data still decodes, and only the final check fails.
	packed[packed.size() - 6] ^= 0x55;	/* inside the CRC trailer */
	std::string out;
	EXPECT_EQ(inflate_all(packed, out, 16 + MAX_WBITS), Z_DATA_ERROR);
}

TEST(Zlib, DeflateRoundTrip)
{
	std::string plain;
	// 1013 is prime, so the numbers repeat every 1013 steps and, with the separators, every 3039.
	// The 5000 items thus contain a long repeat.
	for (int i = 0; i < 5000; i++)
		plain += std::to_string(i * 7919 % 1013) + (i % 3 ? " " : "\n");
	z_stream s{};
	s.zalloc = zalloc;
	s.zfree = zfree;
	ASSERT_EQ(deflateInit(&s, 6), Z_OK);
	// The bound depends on the initialised stream, so deflateInit comes first. A buffer this large
	// lets a single Z_FINISH call reach Z_STREAM_END.
	std::string packed(deflateBound(&s, plain.size()), '\0');
	s.next_in = (Bytef *)plain.data();
	s.avail_in = (uInt)plain.size();
	s.next_out = (Bytef *)packed.data();
	s.avail_out = (uInt)packed.size();
	ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
	packed.resize(s.total_out);
	deflateEnd(&s);
	EXPECT_LT(packed.size(), plain.size() / 2);
	std::string out;
	// Plain MAX_WBITS expects the zlib header that deflateInit writes; adding 16, as above,
	// selects gzip.
	EXPECT_EQ(inflate_all(packed, out, MAX_WBITS), Z_STREAM_END);
	EXPECT_EQ(out, plain);
}

} // namespace
