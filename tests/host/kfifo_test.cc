// The byte FIFO: its capacity, copies across the end of the buffer, and
// counters that wrap past 2^32.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vorix/err.h"
#include "vorix/kfifo.h"
#include "vorix/slab.h"

namespace {

std::string get(kfifo *f, unsigned n)
{
	unsigned char buf[64];
	unsigned got = __kfifo_get(f, buf, n);
	return std::string((const char *)buf, got);
}
unsigned put(kfifo *f, const char *s) { return __kfifo_put(f, (const unsigned char *)s, (unsigned)strlen(s)); }

TEST(Kfifo, CapacityAndWrapAround)
{
	unsigned char area[8];
	kfifo *f = kfifo_init(area, 8, GFP_KERNEL, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(put(f, "abcdef"), 6U);
	EXPECT_EQ(put(f, "ghijk"), 2U);	/* only two fit */
	EXPECT_EQ(__kfifo_len(f), 8U);
	EXPECT_EQ(get(f, 5), "abcde");
	// These bytes go across the end of the area.
	EXPECT_EQ(put(f, "12345"), 5U);
	EXPECT_EQ(get(f, 64), "fgh12345");
	EXPECT_EQ(get(f, 1), "");
	kfree(f);
}

TEST(Kfifo, CountersWrapPast32Bits)
{
	unsigned char area[16];
	kfifo *f = kfifo_init(area, 16, GFP_KERNEL, nullptr);
	f->in = f->out = 0xfffffffaU;
	std::string sent, received;
	for (int round = 0; round < 10; round++) {
		std::string chunk = std::to_string(round) + "-payload";
		EXPECT_EQ(put(f, chunk.c_str()), (unsigned)chunk.size());
		received += get(f, 64);
		sent += chunk;
	}
	EXPECT_EQ(received, sent);
	EXPECT_LT(f->in, 0x100U);	/* wrapped */
	EXPECT_EQ(f->in, f->out);
	kfree(f);
}

TEST(Kfifo, AllocRoundsUpToPowerOfTwo)
{
	kfifo *f = kfifo_alloc(100, GFP_KERNEL, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(f->size, 128U);
	kfifo_free(f);
	f = kfifo_alloc(64, GFP_KERNEL, nullptr);
	EXPECT_EQ(f->size, 64U);
	kfifo_free(f);
}

}  // namespace
