// User-memory access against a guard page: the SIGSEGV handler plays the
// page-fault handler's part, resuming at the fix-up the exception table
// names for the faulting instruction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "asm/cpuinfo.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/extable.h"
#include "vorix/uaccess.h"

static thread_info test_ti;
static int faults;

extern "C" {
x86_cpuinfo boot_cpu_data;
char _text[16], _etext[16], _sinittext[16], _einittext[16];
thread_info *current_thread_info(void) { return &test_ti; }
}

static void on_segv(int, siginfo_t *, void *ctx)
{
	ucontext_t *uc = (ucontext_t *)ctx;
	regs_frame regs = {};
	regs.ip = uc->uc_mcontext.gregs[REG_RIP];
	if (!fixup_exception(&regs)) {
		signal(SIGSEGV, SIG_DFL);
		return;
	}
	faults++;
	uc->uc_mcontext.gregs[REG_RIP] = regs.ip;
}

// Two pages: the first readable and writable, the second never accessible.
class UserAccess : public ::testing::Test {
protected:
	char *page = nullptr, *guard = nullptr;
	size_t psz = 0;

	void SetUp() override
	{
		static bool sorted;
		if (!sorted) {
			sort_main_extable();
			sorted = true;
		}
		struct sigaction sa = {};
		sa.sa_sigaction = on_segv;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGSEGV, &sa, nullptr);
		sigaction(SIGBUS, &sa, nullptr);
		psz = sysconf(_SC_PAGESIZE);
		page = (char *)mmap(nullptr, 2 * psz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(page, MAP_FAILED);
		guard = page + psz;
		ASSERT_EQ(mprotect(guard, psz, PROT_NONE), 0);
		test_ti.addr_limit.seg = ~0UL;
		faults = 0;
	}
	void TearDown() override { munmap(page, 2 * psz); }
};

// A copy that runs into the guard page after `good` bytes, in every
// direction: bytes left, and a kernel destination completed with zeros.
TEST_F(UserAccess, ShortCopiesCountAndZeroFill)
{
	static const struct {
		size_t len, good;
	} cases[] = {{100, 37}, {100, 0}, {4096, 1}, {64, 63}, {1, 0}, {9, 8}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.len);
		char *user = guard - c.good;
		memset(user, 'u', c.good);
		std::vector<char> kbuf(c.len, 'k');
		EXPECT_EQ(copy_from_user(kbuf.data(), user, c.len), c.len - c.good);
		for (size_t i = 0; i < c.len; i++)
			ASSERT_EQ(kbuf[i], i < c.good ? 'u' : 0) << i;

		std::vector<char> src(c.len, 's');
		memset(user, 0, c.good);
		EXPECT_EQ(copy_to_user(user, src.data(), c.len), c.len - c.good);
		EXPECT_EQ(std::string(user, c.good), std::string(c.good, 's'));

		EXPECT_EQ(clear_user(user, c.len), c.len - c.good);
		EXPECT_EQ(std::string(user, c.good), std::string(c.good, '\0'));
	}
	EXPECT_GT(faults, 0);
}

// Every copy engine, over every kernel-side alignment and lengths around
// their loop sizes, cut short by the guard page at every point: the count
// left, the bytes copied, zeros after them, nothing written past the end.
TEST_F(UserAccess, EnginesCountEveryShortCopy)
{
	using engine = unsigned long (*)(void *, const void *, unsigned long);
	const engine engines[] = {copy_user_generic_unrolled, copy_user_generic_string, __copy_user_nocache};
	for (engine copy : engines) {
		for (size_t len : {0, 1, 7, 8, 9, 15, 63, 64, 65, 71, 128, 200}) {
			for (size_t good = 0; good <= len; good++) {
				SCOPED_TRACE(testing::Message() << len << " " << good);
				char *user = guard - good;
				for (size_t i = 0; i < good; i++)
					user[i] = (char)(i + 1);
				for (size_t mis = 0; mis < 8; mis++) {
					std::vector<char> k(len + 16, 'k');
					ASSERT_EQ(copy(k.data() + mis, user, len), len - good);
					for (size_t i = 0; i < len; i++)
						ASSERT_EQ(k[mis + i], i < good ? (char)(i + 1) : 0) << i;
					ASSERT_EQ(k[mis + len], 'k');
				}
				std::vector<char> src(len);
				for (size_t i = 0; i < len; i++)
					src[i] = (char)(0x80 | i);
				memset(user, 0, good);
				ASSERT_EQ(copy(user, src.data(), len), len - good);
				ASSERT_TRUE(std::equal(user, user + good, src.begin()));
			}
		}
	}
}

TEST_F(UserAccess, WholeCopiesAndLengthZero)
{
	for (size_t len : {0, 1, 7, 8, 63, 64, 65, 1000}) {
		std::vector<char> src(len), dst(len + 1, 'x');
		for (size_t i = 0; i < len; i++)
			src[i] = (char)i;
		char *user = guard - len;
		EXPECT_EQ(copy_to_user(user, src.data(), len), 0u);
		EXPECT_EQ(copy_from_user(dst.data(), user, len), 0u);
		EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin()));
		EXPECT_EQ(dst[len], 'x');
	}
	EXPECT_EQ(faults, 0);
}

// The limit: a range ending at it is accepted, one more byte or a wrap is
// refused; a refused read leaves a zeroed destination.
TEST_F(UserAccess, RangeRules)
{
	unsigned long limit = (unsigned long)guard;
	test_ti.addr_limit.seg = limit;
	char kbuf[16];
	memset(kbuf, 'k', sizeof(kbuf));
	EXPECT_EQ(copy_from_user(kbuf, guard - 16, 16), 0u);
	memset(kbuf, 'k', sizeof(kbuf));
	EXPECT_EQ(copy_from_user(kbuf, guard - 15, 16), 16u);
	EXPECT_EQ(std::string(kbuf, 16), std::string(16, '\0'));
	EXPECT_EQ(copy_to_user(guard - 15, kbuf, 16), 16u);
	EXPECT_EQ(copy_in_user(guard - 32, guard - 15, 16), 16u);
	EXPECT_EQ(clear_user(guard - 15, 16), 16u);
	EXPECT_FALSE(access_ok(VERIFY_READ, (void *)~0UL, 2));
	EXPECT_TRUE(access_ok(VERIFY_READ, guard - 16, 16));

	unsigned long v = 1;
	EXPECT_EQ(__get_user_8(guard - 8, &v), 0);
	EXPECT_EQ(__get_user_8(guard - 7, &v), -EFAULT);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(__put_user_2(0x1234, guard - 2), 0);
	EXPECT_EQ(__put_user_2(0x1234, guard - 1), -EFAULT);
	EXPECT_EQ(strncpy_from_user(kbuf, guard, 4), -EFAULT);
	EXPECT_EQ(strnlen_user(guard, 4), 0);
	EXPECT_EQ(faults, 0);
}

TEST_F(UserAccess, SingleValues)
{
	memcpy(guard - 8, "\x88\x77\x66\x55\x44\x33\x22\x11", 8);
	u8 b;
	u16 h;
	u32 w;
	u64 q;
	EXPECT_EQ(get_user(b, (u8 *)(guard - 1)), 0);
	EXPECT_EQ(b, 0x11);
	EXPECT_EQ(get_user(h, (u16 *)(guard - 2)), 0);
	EXPECT_EQ(h, 0x1122);
	EXPECT_EQ(get_user(w, (u32 *)(guard - 4)), 0);
	EXPECT_EQ(w, 0x11223344u);
	EXPECT_EQ(get_user(q, (u64 *)(guard - 8)), 0);
	EXPECT_EQ(q, 0x1122334455667788ull);
	// Straddling the guard page: a fault, not a partial value.
	q = 5;
	EXPECT_EQ(get_user(q, (u64 *)(guard - 4)), -EFAULT);
	EXPECT_EQ(q, 0u);
	EXPECT_EQ(put_user((u32)0xdeadbeef, (u32 *)(guard - 4)), 0);
	EXPECT_EQ(memcmp(guard - 4, "\xef\xbe\xad\xde", 4), 0);
	EXPECT_EQ(put_user((u64)1, (u64 *)(guard - 4)), -EFAULT);
	EXPECT_GT(faults, 0);
}

TEST_F(UserAccess, Strings)
{
	char k[16];
	char *s = guard - 16;
	memcpy(s, "hello\0abcdefghij", 16);
	memset(k, 'k', sizeof(k));
	EXPECT_EQ(strncpy_from_user(k, s, 0), 0);
	EXPECT_EQ(k[0], 'k');
	EXPECT_EQ(strncpy_from_user(k, s, 10), 5);
	EXPECT_EQ(memcmp(k, "hello\0k", 7), 0);
	memset(k, 'k', sizeof(k));
	EXPECT_EQ(strncpy_from_user(k, s, 3), 3);
	EXPECT_EQ(memcmp(k, "helk", 4), 0);
	// No NUL before the guard page.
	EXPECT_EQ(strncpy_from_user(k, s + 6, 16), -EFAULT);
	EXPECT_EQ(memcmp(k, "abcdefghij", 10), 0);

	EXPECT_EQ(strnlen_user(s, 10), 6);
	EXPECT_EQ(strnlen_user(s + 6, 3), 4);
	EXPECT_EQ(strnlen_user(s + 6, 0), 1);
	EXPECT_EQ(strnlen_user(s + 6, 100), 0);
	EXPECT_EQ(strlen_user(s), 6);
	EXPECT_EQ(strlen_user(s + 6), 0);
}

// A string is read only below the limit, even where memory past it is
// readable (kernel memory under a user limit): running into it is a fault.
TEST_F(UserAccess, StringsStopAtTheLimit)
{
	memcpy(page, "abc\0efghijklmnop", 16);
	test_ti.addr_limit.seg = (unsigned long)page + 8;
	char k[16];
	EXPECT_EQ(strncpy_from_user(k, page, 16), 3);
	EXPECT_EQ(strncpy_from_user(k, page + 4, 16), -EFAULT);
	EXPECT_EQ(strncpy_from_user(k, page + 4, 4), 4);
	EXPECT_EQ(strncpy_from_user(k, page + 7, 1), 1);
	EXPECT_EQ(strnlen_user(page, 16), 4);
	EXPECT_EQ(strnlen_user(page + 4, 16), 0);
	EXPECT_EQ(strnlen_user(page + 4, 2), 3);
	EXPECT_EQ(faults, 0);
}
