// Futex keys for private, anonymous-shared and file-backed futexes, and
// the bucket they hash to.
#include <gtest/gtest.h>

#include <set>

#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/futex.h"
#include "vorix/mm.h"

namespace {

struct Fixture {
	mm_struct mm1{}, mm2{};
	inode file{};
	address_space mapping{};
	int anon_vma_stub = 0;
	page anon{}, file_page{}, orphan{}, kernel_page{};

	Fixture()
	{
		mapping.host = &file;
		file_page.mapping = &mapping;
		file_page.index = 7;
		anon.mapping = (address_space *)((unsigned long)&anon_vma_stub | PAGE_MAPPING_ANON);
		orphan.mapping = nullptr;
		SetPageReserved(&kernel_page);
	}
};

TEST(FutexKey, KindsOfKeys)
{
	Fixture f;
	struct {
		const char *name;
		page *pg;
		bool ro;
		unsigned long uaddr;
		int want_ret;
		unsigned long want_word;
		void *want_ptr;
		int want_offset;
	} cases[] = {
		{"anonymous shared", &f.anon, false, 0x7000123cUL, 0, 0x70001000UL, &f.mm1, 0x23c | FUT_OFF_MMSHARED},
		{"anonymous pinned read-only", &f.anon, true, 0x70001000UL, -EFAULT, 0, nullptr, 0},
		{"file page", &f.file_page, false, 0x40000ff8UL, 0, 7, &f.file, 0xff8 | FUT_OFF_INODE},
		{"file page read-only", &f.file_page, true, 0x40000004UL, 0, 7, &f.file, 4 | FUT_OFF_INODE},
		{"page without mapping", &f.orphan, false, 0x1000UL, -EAGAIN, 0, nullptr, 0},
		{"kernel page", &f.kernel_page, false, 0x1000UL, -EFAULT, 0, nullptr, 0},
		{"kernel page read-only", &f.kernel_page, true, 0x1000UL, -EFAULT, 0, nullptr, 0},
	};
	for (auto &c : cases) {
		futex_key key = FUTEX_KEY_INIT;
		int ret = futex_key_for_page(c.uaddr, &f.mm1, c.pg, c.ro, &key);
		EXPECT_EQ(ret, c.want_ret) << c.name;
		if (ret)
			continue;
		EXPECT_EQ(key.word, c.want_word) << c.name;
		EXPECT_EQ(key.ptr, c.want_ptr) << c.name;
		EXPECT_EQ(key.offset, c.want_offset) << c.name;
	}

	futex_key priv = FUTEX_KEY_INIT;
	futex_key_private(0x7000123cUL, &f.mm1, &priv);
	EXPECT_EQ(priv.word, 0x70001000UL);
	EXPECT_EQ(priv.ptr, &f.mm1);
	EXPECT_EQ(priv.offset, 0x23c);
}

// The same file page at different addresses in two address spaces is one
// futex; the same address privately in two address spaces is two, and a
// private and a shared key of one word never meet.
TEST(FutexKey, WhoMeetsWhom)
{
	Fixture f;
	futex_key a, b, p1, p2, s1;
	ASSERT_EQ(futex_key_for_page(0x40000010UL, &f.mm1, &f.file_page, false, &a), 0);
	ASSERT_EQ(futex_key_for_page(0x7f000010UL, &f.mm2, &f.file_page, false, &b), 0);
	EXPECT_TRUE(match_futex(&a, &b));
	EXPECT_EQ(futex_hash_index(&a), futex_hash_index(&b));

	futex_key_private(0x600000UL, &f.mm1, &p1);
	futex_key_private(0x600000UL, &f.mm2, &p2);
	EXPECT_FALSE(match_futex(&p1, &p2));

	ASSERT_EQ(futex_key_for_page(0x600000UL, &f.mm1, &f.anon, false, &s1), 0);
	EXPECT_FALSE(match_futex(&p1, &s1));

	futex_key c;
	ASSERT_EQ(futex_key_for_page(0x40000014UL, &f.mm1, &f.file_page, false, &c), 0);
	EXPECT_FALSE(match_futex(&a, &c));
}

// Neighbouring words spread over the buckets instead of piling into one.
TEST(FutexKey, HashSpreads)
{
	Fixture f;
	std::set<unsigned> buckets;
	for (unsigned long addr = 0x600000; addr < 0x600000 + 64 * 4; addr += 4) {
		futex_key k;
		futex_key_private(addr, &f.mm1, &k);
		unsigned h = futex_hash_index(&k);
		EXPECT_LT(h, (unsigned)FUTEX_HASHSIZE);
		buckets.insert(h);
	}
	EXPECT_GT(buckets.size(), 32u);
}

}  // namespace
