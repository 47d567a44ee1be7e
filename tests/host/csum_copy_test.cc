// The checksumming copies between user and kernel memory: sums and bytes
// over every alignment of the user side, refused ranges and faults part
// way through.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "host_support.h"
#include "asm/checksum.h"
#include "vorix/errno.h"

namespace {
// Bytes at or past this address fault; refused ranges start here too.
const unsigned char *fault_at;
}

extern "C" {
int access_ok(int, const void *addr, unsigned long size)
{
	return !fault_at || (const unsigned char *)addr + size <= fault_at + 4096;
}
static unsigned long copy_upto(void *to, const void *from, unsigned long n, const void *user)
{
	unsigned long ok = n;
	if (fault_at && (const unsigned char *)user + n > fault_at)
		ok = (const unsigned char *)user >= fault_at ? 0 : (unsigned long)(fault_at - (const unsigned char *)user);
	memcpy(to, from, ok);
	return n - ok;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return copy_upto(to, from, n, from); }
unsigned long copy_to_user(void *to, const void *from, unsigned long n) { return copy_upto(to, from, n, to); }
void __might_sleep(const char *, int, int) {}
}

namespace {

TEST(CsumCopy, FromUserEveryAlignment)
{
	alignas(16) unsigned char src[200], dst[200];
	for (int i = 0; i < 200; i++)
		src[i] = (unsigned char)(i * 7 + 3);
	fault_at = nullptr;
	for (int off = 0; off < 8; off += 2)
		for (int len = 0; len < 150; len++) {
			memset(dst, 0xcc, sizeof(dst));
			int err = 1;
			__wsum s = csum_partial_copy_from_user(src + off, dst, len, 5, &err);
			EXPECT_EQ(err, 0);
			EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(src + off, len, 5))) << off << " " << len;
			EXPECT_EQ(memcmp(dst, src + off, (size_t)len), 0) << off << " " << len;
			EXPECT_EQ(dst[len], 0xcc);
		}
}

TEST(CsumCopy, ToUserEveryAlignment)
{
	alignas(16) unsigned char src[200], dst[200];
	for (int i = 0; i < 200; i++)
		src[i] = (unsigned char)(i * 11 + 1);
	fault_at = nullptr;
	for (int off = 0; off < 8; off += 2)
		for (int len = 0; len < 150; len += 3) {
			int err = 1;
			__wsum s = csum_partial_copy_to_user(src, dst + off, len, 0, &err);
			EXPECT_EQ(err, 0);
			EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(src, len, 0))) << off << " " << len;
			EXPECT_EQ(memcmp(dst + off, src, (size_t)len), 0);
		}
}

TEST(CsumCopy, RefusedAndFaulting)
{
	alignas(16) unsigned char user[8192], dst[300];
	for (int i = 0; i < 8192; i++)
		user[i] = (unsigned char)i;
	// A range past the limit: sum in unchanged, destination cleared.
	fault_at = user;
	memset(dst, 0xcc, sizeof(dst));
	int err = 0;
	EXPECT_EQ(csum_partial_copy_from_user(user + 4096, dst, 100, 77, &err), 77u);
	EXPECT_EQ(err, -EFAULT);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(dst[i], 0) << i;
	err = 0;
	EXPECT_EQ(csum_partial_copy_to_user(dst, user + 4096, 100, 77, &err), 0u);
	EXPECT_EQ(err, -EFAULT);

	// A fault 40 bytes into the copy: the sum of what arrived, and the
	// destination after the alignment words cleared.
	fault_at = user + 2 + 40;
	memset(dst, 0xcc, sizeof(dst));
	err = 0;
	__wsum s = csum_partial_copy_from_user(user + 2, dst, 200, 0, &err);
	EXPECT_EQ(err, -EFAULT);
	EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(user + 2, 40, 0)));
	EXPECT_EQ(memcmp(dst, user + 2, 6), 0);	/* the alignment words stay */
	for (int i = 6; i < 200; i++)
		ASSERT_EQ(dst[i], 0) << i;
	EXPECT_EQ(dst[200], 0xcc);

	// Faults in later blocks: bytes copied by earlier blocks are cleared
	// too, and bytes that never arrived are not summed.
	for (int at : {64, 100, 150}) {
		fault_at = user + 2 + at;
		memset(dst, 0xa5, sizeof(dst));
		err = 0;
		s = csum_partial_copy_from_user(user + 2, dst, 200, 0, &err);
		EXPECT_EQ(err, -EFAULT) << at;
		EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(user + 2, at, 0))) << at;
		for (int i = 6; i < 200; i++)
			ASSERT_EQ(dst[i], 0) << at << " " << i;
		EXPECT_EQ(dst[200], 0xa5) << at;
	}

	// A fault on writing: the sum of what was stored.
	unsigned char k[100];
	memset(k, 9, sizeof(k));
	fault_at = user + 30;
	err = 0;
	s = csum_partial_copy_to_user(k, user, 100, 0, &err);
	EXPECT_EQ(err, -EFAULT);
	EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(k, 30, 0)));

	// A fault on an alignment word: the sum so far at once, and nothing
	// cleared on reading.
	fault_at = user + 4;
	memset(dst, 0xcc, sizeof(dst));
	err = 0;
	s = csum_partial_copy_from_user(user + 2, dst, 100, 7, &err);
	EXPECT_EQ(err, -EFAULT);
	EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(user + 2, 2, 7)));
	EXPECT_EQ(memcmp(dst, user + 2, 2), 0);
	for (int i = 2; i < 100; i++)
		ASSERT_EQ(dst[i], 0xcc) << i;
	// On writing, the word that failed to store was already added.
	err = 0;
	s = csum_partial_copy_to_user(k, user + 2, 100, 7, &err);
	EXPECT_EQ(err, -EFAULT);
	EXPECT_EQ(csum_fold(s), csum_fold(csum_partial(k, 4, 7)));
	fault_at = nullptr;
}

} // namespace
