// The 32-bit converters: bit masks both ways at word and odd lengths,
// the real-time signal set, the timer notification record and clock
// ticks, over a fake user region whose end faults.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vorix/errno.h"
#include "vorix/signal_types.h"
#include "vorix/time_abi.h"
#include "vorix/types.h"

// vorix/compat.h's 32-bit stat records clash with the C library's stat
// macros, so the converters are declared here as that header gives them.
typedef struct {
	u32 sig[2];
} compat_sigset_t;
extern "C" {
void sigset_from_compat(sigset_t *set, const compat_sigset_t *compat);
long compat_get_bitmap(unsigned long *mask, const u32 *umask, unsigned long bitmap_size);
long compat_put_bitmap(u32 *umask, const unsigned long *mask, unsigned long bitmap_size);
int get_compat_sigevent(sigevent *event, const void *u_event);
s32 clock_t_to_compat_clock_t(long x);
}

// User memory is [user_mem, user_end); a word past it faults.
static unsigned char user_mem[256];
static const unsigned char *user_end = user_mem + sizeof(user_mem);
static bool in_user(const void *p, unsigned long n)
{
	auto *c = (const unsigned char *)p;
	return c >= user_mem && n <= (unsigned long)(user_end - c);
}

extern "C" {
int access_ok(int, const void *addr, unsigned long size) { return in_user(addr, size); }
int __get_user_4(const void *p, unsigned long *v)
{
	if (!in_user(p, 4))
		return -EFAULT;
	u32 x;
	std::memcpy(&x, p, 4);
	*v = x;
	return 0;
}
int __put_user_4(unsigned long v, void *p)
{
	if (!in_user(p, 4))
		return -EFAULT;
	u32 x = (u32)v;
	std::memcpy(p, &x, 4);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!in_user(from, n))
		return n;
	std::memcpy(to, from, n);
	return 0;
}
}

static u32 *uwords() { return (u32 *)user_mem; }

struct GetCase {
	unsigned long bits;
	std::vector<u32> user;
	std::vector<unsigned long> want;	// native words after the read
};

TEST(CompatBitmap, GetRoundsUpToWholeWords)
{
	const GetCase cases[] = {
		{0, {0x11111111}, {~0UL}},
		{1, {0xfffffffe, 0x22222222}, {0xfffffffeUL}},
		{32, {0x80000001, 0x22222222}, {0x80000001UL}},
		{33, {0x1, 0x80000000, 0x33333333}, {0x8000000000000001UL}},
		{64, {0xaaaaaaaa, 0x55555555}, {0x55555555aaaaaaaaUL}},
		{65, {0x1, 0x2, 0x3, 0x44444444}, {0x0000000200000001UL, 0x3UL}},
		{96, {0x1, 0x2, 0xffffffff}, {0x0000000200000001UL, 0xffffffffUL}},
	};
	for (const GetCase &c : cases) {
		SCOPED_TRACE(c.bits);
		std::memset(user_mem, 0, sizeof(user_mem));
		std::memcpy(uwords(), c.user.data(), c.user.size() * 4);
		unsigned long mask[4] = {~0UL, ~0UL, ~0UL, ~0UL};
		ASSERT_EQ(compat_get_bitmap(mask, uwords(), c.bits), 0);
		for (size_t i = 0; i < c.want.size(); i++)
			EXPECT_EQ(mask[i], c.want[i]) << "word " << i;
		// Nothing past the rounded length is touched.
		for (size_t i = c.want.size(); i < 4; i++)
			EXPECT_EQ(mask[i], ~0UL);
	}
}

struct PutCase {
	unsigned long bits;
	std::vector<unsigned long> mask;
	std::vector<u32> want;	// user words; the one after stays 0xeeeeeeee
};

TEST(CompatBitmap, PutLowHalfFirst)
{
	const PutCase cases[] = {
		{0, {~0UL}, {}},
		{1, {0x1234567800000003UL}, {0x00000003}},
		{32, {0x1234567800000003UL}, {0x00000003}},
		{33, {0x1234567800000003UL}, {0x00000003, 0x12345678}},
		{64, {0x8000000000000001UL}, {0x00000001, 0x80000000}},
		{65, {0x0000000200000001UL, 0xffffffff00000003UL}, {0x1, 0x2, 0x3}},
	};
	for (const PutCase &c : cases) {
		SCOPED_TRACE(c.bits);
		std::memset(user_mem, 0xee, sizeof(user_mem));
		ASSERT_EQ(compat_put_bitmap(uwords(), c.mask.data(), c.bits), 0);
		for (size_t i = 0; i < c.want.size(); i++)
			EXPECT_EQ(uwords()[i], c.want[i]) << "word " << i;
		EXPECT_EQ(uwords()[c.want.size()], 0xeeeeeeeeu);
	}
}

TEST(CompatBitmap, RangeBeyondUserMemoryFaults)
{
	// Three words checked as a whole: the last one is past the end.
	u32 *tail = (u32 *)(user_end - 8);
	unsigned long mask[2] = {0, 0};
	EXPECT_EQ(compat_get_bitmap(mask, tail, 65), -EFAULT);
	EXPECT_EQ(compat_put_bitmap(tail, mask, 65), -EFAULT);
	EXPECT_EQ(compat_get_bitmap(mask, tail, 64), 0);
	EXPECT_EQ(compat_put_bitmap(tail, mask, 64), 0);
}

TEST(CompatSigset, WordOneHoldsSignals33To64)
{
	const struct {
		compat_sigset_t in;
		unsigned long want;
	} cases[] = {
		{{{0, 0}}, 0},
		{{{1, 0}}, 1},
		{{{0, 1}}, 1UL << 32},
		{{{0x80000000, 0x80000000}}, 0x8000000080000000UL},
		{{{0xffffffff, 0xffffffff}}, ~0UL},
	};
	for (const auto &c : cases) {
		sigset_t s;
		s.sig[0] = 0x5a5a;
		sigset_from_compat(&s, &c.in);
		EXPECT_EQ(s.sig[0], c.want);
	}
}

TEST(CompatSigevent, FourWordsReadRestZeroed)
{
	std::memset(user_mem, 0xff, sizeof(user_mem));
	const s32 head[4] = {(s32)0xdeadbeef, 10, SIGEV_THREAD_ID, 1234};
	std::memcpy(user_mem, head, sizeof(head));
	sigevent ev;
	std::memset(&ev, 0x77, sizeof(ev));
	ASSERT_EQ(get_compat_sigevent(&ev, user_mem), 0);
	EXPECT_EQ((unsigned long)ev.sigev_value.sival_ptr, 0xdeadbeefUL);
	EXPECT_EQ(ev.sigev_signo, 10);
	EXPECT_EQ(ev.sigev_notify, SIGEV_THREAD_ID);
	EXPECT_EQ(ev.sigev_notify_thread_id, 1234);
	for (int i = 1; i < 12; i++)
		EXPECT_EQ(ev._sigev_un._pad[i], 0) << i;

	// The whole 64-byte record must be readable.
	std::memset(&ev, 0x77, sizeof(ev));
	EXPECT_EQ(get_compat_sigevent(&ev, user_end - 32), -EFAULT);
	EXPECT_EQ(ev.sigev_signo, 0);
}

TEST(CompatClock, TicksThroughJiffiesTruncatedTo32Bits)
{
	const struct {
		long ticks;
		u32 want;
	} cases[] = {
		{0, 0},
		{1, 1},
		{100, 100},
		{0x7fffffff, 0x7fffffff},
		{0x100000005L, 5},
		// Saturated jiffies times 100 wraps in 64 bits before the division.
		{-1L, 0x4bc6a7ef},
	};
	for (const auto &c : cases)
		EXPECT_EQ((u32)clock_t_to_compat_clock_t(c.ticks), c.want) << c.ticks;
}
