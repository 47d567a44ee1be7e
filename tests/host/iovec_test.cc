// The iovec helpers: copying a message's array in with the total capped,
// consuming and offset copies, and summing while copying across pieces.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "host_support.h"
#include "asm/checksum.h"
#include "vorix/errno.h"
#include "vorix/socket.h"
#include "vorix/uaccess.h"

extern "C" {
int move_addr_to_kernel(void *, int, sockaddr *) { return 0; }
void __might_sleep(const char *, int, int) {}
}

namespace {

TEST(Iovec, VerifyCapsTheTotal)
{
	char a[4];
	// Each of the first two lengths is the largest int, so the first piece uses up the whole cap
	// and the two after it are cut to 0. The claimed lengths are far beyond the 4 bytes of a, so
	// this test depends on the data never being touched.
	iovec user[3] = {{a, 2147483647}, {a, 2147483647}, {a, 5}};
	iovec k[3];
	msghdr m = {};
	m.msg_iov = user;
	m.msg_iovlen = 3;
	EXPECT_EQ(verify_iovec(&m, k, nullptr, VERIFY_READ), 2147483647);
	EXPECT_EQ(m.msg_iov, k);
	EXPECT_EQ(k[0].iov_len, 2147483647u);
	EXPECT_EQ(k[1].iov_len, 0u);
	EXPECT_EQ(k[2].iov_len, 0u);
	EXPECT_EQ(m.msg_name, nullptr);
}

TEST(Iovec, ConsumingAndOffsetCopies)
{
	char p[3], q[0 + 1], r[5];
	iovec v[3] = {{p, 3}, {q, 0}, {r, 5}};
	unsigned char src[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
	// Offset 2 skips p[0] and p[1], 'c' fills p[2], the empty q takes nothing and "def" starts r.
	ASSERT_EQ(memcpy_toiovecend(v, src + 2, 2, 4), 0);	/* "cdef" from offset 2 */
	EXPECT_EQ(p[2], 'c');
	EXPECT_EQ(std::string(r, 3), "def");
	EXPECT_EQ(v[0].iov_len, 3u);	/* unchanged */
	unsigned char back[4];
	ASSERT_EQ(memcpy_fromiovecend(back, v, 2, 4), 0);
	EXPECT_EQ(std::memcmp(back, "cdef", 4), 0);
	// Unlike the offset copies, this one uses the vector up: 3 bytes go to p and 3 to r, leaving r
	// with 2 bytes at r + 3.
	ASSERT_EQ(memcpy_toiovec(v, src, 6), 0);
	EXPECT_EQ(v[0].iov_len, 0u);
	EXPECT_EQ(v[2].iov_len, 2u);
	EXPECT_EQ(v[2].iov_base, r + 3);
	EXPECT_EQ(std::string(r, 3), "def");
}

TEST(Iovec, ChecksumAcrossPieces)
{
	unsigned char data[64];
	for (int i = 0; i < 64; i++)
		data[i] = (unsigned char)(i * 37 + 11);
	// Odd piece lengths make later pieces start in the middle of a 16-bit checksum word. Offset 9
	// of the five-piece case skips all 7 bytes of the first piece and 2 of the second.
	struct {
		std::vector<int> pieces;
		int offset, len;
	} cases[] = {
		{{3, 5}, 0, 8},
		{{1, 1, 1, 1, 1, 1, 1, 1}, 0, 8},
		{{7, 9, 13, 2, 33}, 0, 64},
		{{7, 9, 13, 2, 33}, 9, 40},
		{{64}, 3, 61},
	};
	for (auto &c : cases) {
		std::vector<iovec> v;
		int pos = 0;
		for (int n : c.pieces) {
			v.push_back({data + pos, (size_t)n});
			pos += n;
		}
		unsigned char out[64] = {};
		__wsum s = 0;
		ASSERT_EQ(csum_partial_copy_fromiovecend(out, v.data(), c.offset, (unsigned)c.len, &s), 0);
		// The sums are compared folded, since different 32-bit partial sums can stand for the same
		// 16-bit checksum.
		EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(data + c.offset, c.len, 0))) << c.pieces.size() << " " << c.offset;
		EXPECT_EQ(std::memcmp(out, data + c.offset, (size_t)c.len), 0);
	}
}

} // namespace
