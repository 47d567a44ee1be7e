// The built-in hashes through the crypto API (crypto/md5.cc,
// crypto/sha1_generic.cc, crypto/crc32c.cc, crypto/hmac.cc over
// crypto/shash.cc): the standards' known answers, then the host's python
// hashlib/hmac and coreutils digests as peers over long, unaligned and
// split inputs.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "crypto/hash.h"
#include "crypto/rng.h"
#include "crypto/scatterwalk.h"
#include "vorix/scatterlist.h"
#include "crypto_env.h"
#include "vorix/crc32c.h"

namespace {

using bytes = std::vector<u8>;

// Two lowercase digits per byte, the same form as the expected strings in the table and the output
// of hexdigest() and the coreutils tools, so digests compare as plain strings. buf needs three
// bytes: two digits and the terminator.
std::string hex(const u8 *p, size_t n)
{
	std::string s;
	char buf[3];
	for (size_t i = 0; i < n; i++) {
		std::snprintf(buf, sizeof(buf), "%02x", p[i]);
		s += buf;
	}
	return s;
}

bytes str(const char *s) { return bytes(s, s + std::strlen(s)); }
bytes rep(u8 c, size_t n) { return bytes(n, c); }

// Owns one transform for a test's scope. The constructor may leave an error pointer in tfm, so
// tests look at IS_ERR(h.tfm) themselves and the destructor skips the free in that case.
struct shash_holder {
	crypto_shash *tfm;
	explicit shash_holder(const char *name) : tfm(crypto_alloc_shash(name, 0, 0)) {}
	~shash_holder()
	{
		if (!IS_ERR(tfm))
			crypto_free_shash(tfm);
	}
};

// Digest of data fed in pieces of the given sizes (the rest at the end),
// each piece copied to the given misalignment first.
std::string digest(crypto_shash *tfm, const bytes &key, const bytes &data, std::vector<size_t> pieces = {},
		   unsigned int misalign = 0)
{
	// An empty key means "leave the transform as it is", not "set a zero-length key". A key set
	// earlier on the same transform therefore stays in force, which several tests below rely on.
	if (!key.empty()) {
		EXPECT_EQ(0, crypto_shash_setkey(tfm, key.data(), (unsigned int)key.size()));
	}
	SHASH_DESC_ON_STACK(desc, HASH_MAX_DESCSIZE);
	desc->tfm = tfm;
	desc->flags = 0;
	// One spare byte, because an odd misalign also shifts the digest by one.
	u8 out[HASH_MAX_DIGESTSIZE + 1];
	// The 16 bytes of slack leave room for the misalignment, which is at most 7 in the calls
	// below, even when the whole message goes in at once.
	std::vector<u8> buf(data.size() + 16);
	size_t off = 0;
	EXPECT_EQ(0, crypto_shash_init(desc));
	for (size_t n : pieces) {
		// Pieces are clamped to what is left, so one list of sizes serves any message. For "abc"
		// and {1, 63, 64, 65, 3} the updates get 1, 2, 0, 0 and 0 bytes, and the finup gets 0; the
		// empty updates are made on purpose and must succeed.
		n = std::min(n, data.size() - off);
		if (n)
			std::memcpy(buf.data() + misalign, data.data() + off, n);
		// Each piece lands at the same place in buf and overwrites the one before, so a hash that
		// kept a pointer to earlier input instead of copying it would give a wrong digest.
		EXPECT_EQ(0, crypto_shash_update(desc, buf.data() + misalign, (unsigned int)n));
		off += n;
	}
	if (data.size() > off)
		std::memcpy(buf.data() + misalign, data.data() + off, data.size() - off);
	EXPECT_EQ(0, crypto_shash_finup(desc, buf.data() + misalign, (unsigned int)(data.size() - off), out + (misalign & 1)));
	return hex(out + (misalign & 1), crypto_shash_digestsize(tfm));
}

// The reference path: the whole message in a single digest call, straight from the caller's
// vector. It has the same key rule as digest(): an empty key leaves the transform's current key
// alone.
std::string oneshot(crypto_shash *tfm, const bytes &key, const bytes &data)
{
	if (!key.empty()) {
		EXPECT_EQ(0, crypto_shash_setkey(tfm, key.data(), (unsigned int)key.size()));
	}
	SHASH_DESC_ON_STACK(desc, HASH_MAX_DESCSIZE);
	desc->tfm = tfm;
	desc->flags = 0;
	u8 out[HASH_MAX_DIGESTSIZE];
	EXPECT_EQ(0, crypto_shash_digest(desc, data.data(), (unsigned int)data.size(), out));
	return hex(out, crypto_shash_digestsize(tfm));
}

// One known answer. An empty key marks an unkeyed run, and digest is the lowercase hex that hex()
// produces.
struct kat {
	const char *alg;
	bytes key;
	bytes msg;
	const char *digest;
};

// RFC 1321 A.5, FIPS 180-1 appendices A and B, RFC 2202, RFC 3720 B.4
// (the last four as the little-endian bytes of the CRC).
std::vector<kat> known_answers()
{
	// The 25-byte key 01 02 ... 19 (hex) of the HMAC vectors.
	bytes k25;
	for (int i = 1; i <= 25; i++)
		k25.push_back((u8)i);
	// The bytes 0 to 31 rising and falling, for the two CRC vectors that would expose a wrong byte
	// order within a word.
	bytes asc, desc;
	for (int i = 0; i < 32; i++) {
		asc.push_back((u8)i);
		desc.push_back((u8)(31 - i));
	}
	// Both messages go with an 80-byte key, longer than the 64-byte block. The first is 54 bytes
	// and fits in one block; the second is 73 and does not.
	const bytes big = str("Test Using Larger Than Block-Size Key - Hash Key First");
	const bytes big2 = str("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
	// Keys one short of, exactly and one past the 64-byte block: only the last is hashed first.
	auto seq = [](size_t n) {
		// Key of n bytes counting up from 0, so that a dropped or shifted key byte changes the
		// result.
		bytes k(n);
		for (size_t i = 0; i < n; i++)
			k[i] = (u8)i;
		return k;
	};
	const bytes edge = str("Sample message for keylen=blocklen");
	// The CRC strings read low byte first: the check value of "123456789" is 0xe3069283, written
	// here as 839206e3. The empty message gives 00000000 because the all-ones starting state is
	// inverted at the end.
	return {
		{"md5", {}, str(""), "d41d8cd98f00b204e9800998ecf8427e"},
		{"md5", {}, str("a"), "0cc175b9c0f1b6a831c399e269772661"},
		{"md5", {}, str("abc"), "900150983cd24fb0d6963f7d28e17f72"},
		{"md5", {}, str("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
		{"md5", {}, str("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
		{"md5", {}, str("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
		 "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"md5", {}, str("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
		 "57edf4a22be3c955ac49da2e2107b67a"},
		{"sha1", {}, str("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"sha1", {}, str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
		 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
		{"sha1", {}, rep('a', 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
		{"hmac(md5)", rep(0x0b, 16), str("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
		{"hmac(md5)", str("Jefe"), str("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
		{"hmac(md5)", rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
		{"hmac(md5)", k25, rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
		{"hmac(md5)", rep(0x0c, 16), str("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
		{"hmac(md5)", rep(0xaa, 80), big, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
		{"hmac(md5)", rep(0xaa, 80), big2, "6f630fad67cda0ee1fb1f562db3aa53e"},
		{"hmac(md5)", seq(63), edge, "26d66e3c0a5bd5e757fe04b531b42c2e"},
		{"hmac(md5)", seq(64), edge, "fdec0f1ba4d1af508bbab18ff0a32108"},
		{"hmac(md5)", seq(65), edge, "d528f51d7c4e494f1d90fa51ac7a1f72"},
		{"hmac(sha1)", rep(0x0b, 20), str("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
		{"hmac(sha1)", str("Jefe"), str("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
		{"hmac(sha1)", rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
		{"hmac(sha1)", k25, rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
		{"hmac(sha1)", rep(0x0c, 20), str("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
		{"hmac(sha1)", rep(0xaa, 80), big, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
		{"hmac(sha1)", rep(0xaa, 80), big2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
		{"hmac(sha1)", seq(63), edge, "8a3f4a1dafc126477edef0f0871f9c997e1941fc"},
		{"hmac(sha1)", seq(64), edge, "5fd596ee78d5553c8ff4e72d266dfd192366da29"},
		{"hmac(sha1)", seq(65), edge, "71f22b25314c80adc73b44fd0ebb2ff5bbf8c5cc"},
		{"crc32c", {}, rep(0, 32), "aa36918a"},
		{"crc32c", {}, rep(0xff, 32), "43aba862"},
		{"crc32c", {}, asc, "4e79dd46"},
		{"crc32c", {}, desc, "5cdb3f11"},
		{"crc32c", {}, str("123456789"), "839206e3"},
		{"crc32c", {}, str(""), "00000000"},
	};
}

// Runs each vector three ways on one transform: in a single call, in pieces around the block size,
// and in two halves. The later runs also show that an earlier one leaves nothing behind in the
// transform.
TEST(CryptoHash, KnownAnswersOneShotAndPiecewise)
{
	for (const kat &k : known_answers()) {
		SCOPED_TRACE(std::string(k.alg) + " of " + std::to_string(k.msg.size()) + " bytes");
		shash_holder h(k.alg);
		ASSERT_FALSE(IS_ERR(h.tfm)) << PTR_ERR(h.tfm);
		EXPECT_EQ(k.digest, oneshot(h.tfm, k.key, k.msg));
		// For a long message the running totals are 1, 64, 128, 193 and 196: the second piece
		// exactly fills a 64-byte block, the third is a whole block, and the fourth spills one
		// byte into the next. The rest goes through finup.
		EXPECT_EQ(k.digest, digest(h.tfm, k.key, k.msg, {1, 63, 64, 65, 3}, 1));
		// A one-byte message splits into 0 and 1, so the first update is empty.
		EXPECT_EQ(k.digest, digest(h.tfm, k.key, k.msg, {k.msg.size() / 2}, 3));
	}
}

// python3's hashlib and hmac computing the same digests.
std::vector<std::string> python_digests(const std::string &alg, const bytes &key, const std::vector<bytes> &msgs)
{
	char path[] = "/tmp/crypto_peer_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	// The stream takes over fd, so the fclose below closes both.
	FILE *f = fdopen(fd, "w");
	// One message per line in hex. An empty message becomes an empty line, which the script turns
	// back into zero bytes, so answers stay in step with msgs.
	for (const bytes &m : msgs)
		std::fprintf(f, "%s\n", hex(m.data(), m.size()).c_str());
	// Must come before popen: closing flushes the buffered lines, and python would otherwise read
	// a short file.
	std::fclose(f);
	// The script is passed inside double quotes to the shell, so it may use single quotes but no
	// double quotes, dollar signs or backquotes. The slice alg[5:-1] takes "md5" out of
	// "hmac(md5)".
	std::string script =
		"import sys,hashlib,hmac\n"
		"alg=sys.argv[1]; key=bytes.fromhex(sys.argv[2])\n"
		"for l in open(sys.argv[3]):\n"
		" m=bytes.fromhex(l.strip())\n"
		" if alg.startswith('hmac('): print(hmac.new(key,m,alg[5:-1]).hexdigest())\n"
		" else: print(hashlib.new(alg,m).hexdigest())\n";
	// The quotes around alg keep the shell from parsing its parentheses. Those around the key keep
	// an empty key as an argument of its own, so the path remains argv[3].
	std::string cmd = "python3 -c \"" + script + "\" '" + alg + "' '" + hex(key.data(), key.size()) + "' " + path;
	std::vector<std::string> out;
	FILE *p = popen(cmd.c_str(), "r");
	char line[256];
	while (p && std::fgets(line, sizeof(line), p)) {
		std::string s(line);
		while (!s.empty() && (s.back() == '\n'))
			s.pop_back();
		out.push_back(s);
	}
	// pclose gives the child's exit status, so a python error fails the test here; -1 stands for a
	// popen that failed.
	EXPECT_EQ(0, p ? pclose(p) : -1);
	// Only after pclose, since until then python may still be reading the file.
	unlink(path);
	return out;
}

TEST(CryptoHash, AgreesWithPythonOverManyLengthsSplitsAndAlignments)
{
	// A fixed seed, so the message bytes are the same on every run.
	std::mt19937 rng(71);
	std::vector<bytes> msgs;
	// Lengths around the places where the code changes course. With 64-byte blocks the padding
	// byte and 8-byte length still fit after 55 bytes but need another block after 56; 119 and 120
	// repeat that one block later. 4095 to 4097 straddle a page.
	for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4095, 4096, 4097, 12289, 70000}) {
		bytes m(len);
		for (auto &c : m)
			c = (u8)rng();
		msgs.push_back(m);
	}
	// The 131-byte key exceeds the block, so HMAC hashes it first; the 3-byte key is padded
	// instead.
	const bytes short_key = str("key"), long_key = rep(0x5a, 131);
	struct peer {
		const char *alg;
		bytes key;
	} peers[] = {{"md5", {}}, {"sha1", {}}, {"hmac(md5)", short_key}, {"hmac(sha1)", short_key},
		     {"hmac(md5)", long_key}, {"hmac(sha1)", long_key}};
	for (const peer &p : peers) {
		std::vector<std::string> want = python_digests(p.alg, p.key, msgs);
		// An assert, not an expect: want[i] is indexed below and must have an entry for each
		// message.
		ASSERT_EQ(msgs.size(), want.size()) << "python3 did not answer for " << p.alg;
		shash_holder h(p.alg);
		ASSERT_FALSE(IS_ERR(h.tfm));
		for (size_t i = 0; i < msgs.size(); i++) {
			SCOPED_TRACE(std::string(p.alg) + " of " + std::to_string(msgs[i].size()) + " bytes");
			// Both ends are included, so a cut may be empty or the whole message. The two cuts may
			// also add up to more than the message; with 1000 bytes and cuts of 700 and 600,
			// digest() trims the second to 300.
			std::uniform_int_distribution<size_t> cut(0, msgs[i].size());
			EXPECT_EQ(want[i], oneshot(h.tfm, p.key, msgs[i]));
			// i % 8 walks the input through the misalignments 0 to 7.
			EXPECT_EQ(want[i], digest(h.tfm, p.key, msgs[i], {cut(rng), cut(rng), 1, 64}, (unsigned)(i % 8)));
		}
	}
}

TEST(CryptoHash, AgreesWithCoreutilsOnAFile)
{
	bytes m(300000);
	std::mt19937 rng(2104);
	for (auto &c : m)
		c = (u8)rng();
	char path[] = "/tmp/crypto_file_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ((ssize_t)m.size(), write(fd, m.data(), m.size()));
	close(fd);
	for (const char *alg : {"md5", "sha1"}) {
		std::string cmd = std::string(alg) + "sum " + path;
		FILE *p = popen(cmd.c_str(), "r");
		char line[256] = "";
		ASSERT_TRUE(p && std::fgets(line, sizeof(line), p));
		pclose(p);
		shash_holder h(alg);
		// The tools print the digest followed by the file name, so only the leading hex digits are
		// compared: 32 for md5, 40 for sha1.
		EXPECT_EQ(std::string(line).substr(0, 2 * crypto_shash_digestsize(h.tfm)), oneshot(h.tfm, {}, m)) << alg;
	}
	unlink(path);
}

// 65 bytes are one full block and one byte over, so the exported state has to carry both the
// running hash and the buffered byte. Losing either would change the digest.
TEST(CryptoHash, Sha1StateExportedAfter65BytesContinuesElsewhere)
{
	shash_holder h("sha1");
	bytes m = rep('q', 200);
	SHASH_DESC_ON_STACK(a, HASH_MAX_DESCSIZE);
	SHASH_DESC_ON_STACK(b, HASH_MAX_DESCSIZE);
	a->tfm = b->tfm = h.tfm;
	u8 state[HASH_MAX_STATESIZE], out[20];
	EXPECT_EQ(96u, crypto_shash_statesize(h.tfm));
	ASSERT_EQ(0, crypto_shash_init(a));
	ASSERT_EQ(0, crypto_shash_update(a, m.data(), 65));
	ASSERT_EQ(0, crypto_shash_export(a, state));
	// b has had no init: the import alone must make it ready to continue.
	ASSERT_EQ(0, crypto_shash_import(b, state));
	ASSERT_EQ(0, crypto_shash_finup(b, m.data() + 65, 135, out));
	EXPECT_EQ(oneshot(h.tfm, {}, m), hex(out, 20));
}

TEST(CryptoHash, HmacOverMd5UsesTheDescriptorAsItsState)
{
	shash_holder h("hmac(md5)");
	ASSERT_FALSE(IS_ERR(h.tfm));
	// 88 bytes is the size of an MD5 state: 16 of running hash, 64 of partial block and 8 of
	// count. HMAC thus adds nothing of its own to what is exported.
	EXPECT_EQ(88u, crypto_shash_statesize(h.tfm));
	EXPECT_STREQ("hmac(md5-generic)", crypto_tfm_alg_driver_name(crypto_shash_tfm(h.tfm)));
	// A zero-length key still needs an explicit setkey with a valid pointer, because oneshot()
	// skips the call when its key is empty.
	const u8 none = 0;
	ASSERT_EQ(0, crypto_shash_setkey(h.tfm, &none, 0));
	EXPECT_EQ(python_digests("hmac(md5)", {}, {str("x")})[0], oneshot(h.tfm, {}, str("x")));
}

TEST(CryptoHash, Crc32cSeedAndKeyLength)
{
	shash_holder h("crc32c");
	ASSERT_FALSE(IS_ERR(h.tfm));
	EXPECT_STREQ("crc32c-generic", crypto_tfm_alg_driver_name(crypto_shash_tfm(h.tfm)));
	const u8 key3[3] = {1, 2, 3};
	// Cleared first, so that the bad-length flag seen below can come only from this setkey.
	crypto_shash_clear_flags(h.tfm, ~0u);
	EXPECT_EQ(-EINVAL, crypto_shash_setkey(h.tfm, key3, 3));
	EXPECT_TRUE(crypto_shash_get_flags(h.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);

	// A 4-byte key is the next init's starting state.
	const u8 seed[4] = {0x78, 0x56, 0x34, 0x12};
	ASSERT_EQ(0, crypto_shash_setkey(h.tfm, seed, 4));
	SHASH_DESC_ON_STACK(desc, HASH_MAX_DESCSIZE);
	desc->tfm = h.tfm;
	ASSERT_EQ(0, crypto_shash_init(desc));
	// The key bytes 78 56 34 12 are read as a little-endian word, giving 0x12345678.
	EXPECT_EQ(0x12345678u, *(u32 *)shash_desc_ctx(desc));
	u8 out[4];
	ASSERT_EQ(0, crypto_shash_final(desc, out));
	// With no data, final just inverts the seed: ~0x12345678 is 0xedcba987, stored low byte first
	// as 87 a9 cb ed.
	EXPECT_EQ("87a9cbed", hex(out, 4));

	// Two bytes one below an alignment boundary: one through the
	// aligning buffer, one directly; the same CRC either way.
	alignas(4) u8 buf[8] = {0, 0, 0, 0xa5, 0x5a, 0, 0, 0};
	const u8 ff[4] = {0xff, 0xff, 0xff, 0xff};
	// Puts back the usual all-ones start in place of the seed above. The oneshot() below passes no
	// key and so runs from this one too.
	ASSERT_EQ(0, crypto_shash_setkey(h.tfm, ff, 4));
	ASSERT_EQ(0, crypto_shash_init(desc));
	ASSERT_EQ(0, crypto_shash_update(desc, buf + 3, 2));
	ASSERT_EQ(0, crypto_shash_final(desc, out));
	EXPECT_EQ(oneshot(h.tfm, {}, {0xa5, 0x5a}), hex(out, 4));
}

TEST(CryptoHash, LibraryCrc32cRunsThroughTheTransform)
{
	// The library keeps the raw state: seed in, state out, no inversion.
	EXPECT_EQ(0xe3069283u, ~crc32c(~0u, "123456789", 9));
	// The same 32 zero bytes as in the table: 0x8a9136aa is aa36918a low byte first.
	EXPECT_EQ(0x8a9136aau, ~crc32c(~0u, std::string(32, '\0').data(), 32));
	// The state goes into the next call without inversion; inverting between the parts would break
	// the chain. Only the end result is inverted.
	u32 c = crc32c(~0u, "1234", 4);
	EXPECT_EQ(0xe3069283u, ~crc32c(c, "56789", 5));
}

TEST(CryptoRng, StdrngAndTheSharedDefaultGenerator)
{
	crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
	ASSERT_FALSE(IS_ERR(rng));
	EXPECT_STREQ("krng", crypto_tfm_alg_driver_name(crypto_rng_tfm(rng)));
	u8 a[32] = {}, b[32] = {};
	EXPECT_EQ(0, crypto_rng_get_bytes(rng, a, sizeof(a)));
	EXPECT_EQ(0, crypto_rng_get_bytes(rng, b, sizeof(b)));
	// Two successive reads must differ; for 32 random bytes a chance match is out of the question.
	EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
	EXPECT_EQ(0, crypto_rng_reset(rng, nullptr, 0));
	crypto_free_rng(rng);

	// The shared generator is counted: two gets return the same object, the first put leaves it in
	// place, and the last put clears the pointer. Each get needs its own put.
	ASSERT_EQ(0, crypto_get_default_rng());
	crypto_rng *first = crypto_default_rng;
	ASSERT_EQ(0, crypto_get_default_rng());
	EXPECT_EQ(first, crypto_default_rng);
	crypto_put_default_rng();
	EXPECT_EQ(first, crypto_default_rng);
	crypto_put_default_rng();
	EXPECT_EQ(nullptr, crypto_default_rng);
}

// Pages of the host's own memory as scatter-list pages.
struct page_area {
	u8 *base;
	explicit page_area(unsigned int order) : base((u8 *)__get_free_pages(GFP_KERNEL, order)) {}
	~page_area() { free_pages((unsigned long)base, 3); }
};

TEST(CryptoAhash, DigestsOverScatterListsMatchTheLinearDigest)
{
	page_area area(3);
	std::mt19937 rng(1073);
	for (size_t i = 0; i < 6 * 4096; i++)
		area.base[i] = (u8)rng();

	// Entries: unaligned starts, one crossing a page boundary, one
	// ending exactly at a page end, a chain link to a second array.
	sg_entry first[3], second[2];
	sg_init_table(first, 3);
	sg_init_table(second, 2);
	sg_set_buf(&first[0], area.base + 4093, 3);	      // tail of page 0
	sg_set_buf(&first[1], area.base + 4096 + 1, 6000);   // crosses into page 2
	// The chain mark shares a word with the pointer, in low bits that the array's alignment leaves
	// clear. This third entry is a link and holds no data, so the walk goes from first[1] straight
	// to second[0].
	first[2].page_and_marks = (unsigned long)second | SG_CHAIN_MARK;
	first[2].length = 0;
	sg_set_buf(&second[0], area.base + 3 * 4096 + 7, 4096 - 7); // ends at the page end
	sg_set_buf(&second[1], area.base + 5 * 4096 + 2, 33);
	// The flat copy of what the list describes, in list order: 3 + 6000 + 4089 + 33 = 10125 bytes.
	// The ranges must be kept in step with the sg_set_buf calls above.
	bytes linear;
	for (auto [off, len] : {std::pair<size_t, size_t>{4093, 3}, {4097, 6000}, {3 * 4096 + 7, 4089}, {5 * 4096 + 2, 33}})
		linear.insert(linear.end(), area.base + off, area.base + off + len);

	for (const char *alg : {"md5", "sha1", "crc32c", "hmac(sha1)"}) {
		SCOPED_TRACE(alg);
		crypto_ahash *tfm = crypto_alloc_ahash(alg, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
		shash_holder ref(alg);
		if (!std::strncmp(alg, "hmac", 4)) {
			ASSERT_EQ(0, crypto_ahash_setkey(tfm, (const u8 *)"k3y", 3));
		}
		// For hmac this also sets the key on ref.tfm, and the later oneshot() calls with an empty
		// key depend on it.
		std::string want = oneshot(ref.tfm, std::strncmp(alg, "hmac", 4) ? bytes{} : str("k3y"), linear);
		ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
		ASSERT_TRUE(req);
		u8 out[HASH_MAX_DIGESTSIZE + 1];
		unsigned int ds = crypto_ahash_digestsize(tfm);
		// Digest in one call, with a result pointer off its alignment.
		ahash_request_set_crypt(req, first, out + 1, (unsigned int)linear.size());
		ASSERT_EQ(0, crypto_ahash_digest(req));
		// The caller's pointer must be back in the request, even if an aligned buffer stood in for
		// it during the digest.
		EXPECT_EQ(out + 1, req->result);
		EXPECT_EQ(want, hex(out + 1, ds));
		// Init, update over part of the list, finup over all of it again
		// is a different message: check update + final instead.
		ASSERT_EQ(0, crypto_ahash_init(req));
		// Source and length are still those of the digest request above, so this one update covers
		// the whole list.
		ASSERT_EQ(0, crypto_ahash_update(req));
		// Final takes no input; the call is here to move the result to out.
		ahash_request_set_crypt(req, first, out, 0);
		ASSERT_EQ(0, crypto_ahash_final(req));
		EXPECT_EQ(want, hex(out, ds));
		// A single entry that ends at its page end, shorter totals.
		ahash_request_set_crypt(req, &second[0], out, 4089);
		ASSERT_EQ(0, crypto_ahash_digest(req));
		EXPECT_EQ(oneshot(ref.tfm, {}, bytes(area.base + 3 * 4096 + 7, area.base + 4 * 4096)), hex(out, ds));
		ahash_request_set_crypt(req, &first[1], out, 10);
		ASSERT_EQ(0, crypto_ahash_digest(req));
		// The length in the request limits the walk, not the entry's own: 10 bytes are taken from
		// an entry of 6000.
		EXPECT_EQ(oneshot(ref.tfm, {}, bytes(area.base + 4097, area.base + 4107)), hex(out, ds));
		ahash_request_free(req);
		crypto_free_ahash(tfm);
	}

	// The same list copied out and back through a scatter walk.
	bytes got(linear.size());
	// The last argument is the direction: 0 copies from the list into the buffer, 1 from the
	// buffer into the list.
	scatterwalk_map_and_copy(got.data(), first, 0, (unsigned int)got.size(), 0);
	EXPECT_EQ(linear, got);
	bytes mid(5000, 0x77);
	// Bytes 1000 to 5999 of the list lie inside first[1], which covers 3 to 6002, and cross a page
	// boundary there. The checks below make sure the bytes on both sides are untouched.
	scatterwalk_map_and_copy(mid.data(), first, 1000, 5000, 1);
	scatterwalk_map_and_copy(got.data(), first, 0, (unsigned int)got.size(), 0);
	EXPECT_TRUE(std::equal(got.begin() + 1000, got.begin() + 6000, mid.begin()));
	EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1000, linear.begin()));
	EXPECT_TRUE(std::equal(got.begin() + 6000, got.end(), linear.begin() + 6000));
}

// A native asynchronous hash (byte sum) whose steps can be held back and
// finished later by the test, as a driver with a queue would.
struct held_hash {
	// A single slot shared by update and final, so one request at a time can be held.
	static inline ahash_request *held;
	static inline bool hold_update, hold_final;
	// The sum lives in the transform's context, not in the request, so two requests on one
	// transform would mix their sums.
	static u32 &sum(ahash_request *req) { return *(u32 *)crypto_ahash_ctx(crypto_ahash_reqtfm(req)); }
	static int init(ahash_request *req)
	{
		sum(req) = 0;
		return 0;
	}
	static void add(ahash_request *req)
	{
		// Reads the first entry as one contiguous run and follows no list, so req->src must be a
		// single entry of at least nbytes.
		const u8 *p = (const u8 *)sg_virt(req->src);
		for (unsigned int i = 0; i < req->nbytes; i++)
			sum(req) += p[i];
	}
	static int update(ahash_request *req)
	{
		if (hold_update) {
			// Nothing is added yet; the test supplies the missing work through release().
			held = req;
			return -EINPROGRESS;
		}
		add(req);
		return 0;
	}
	static void put(ahash_request *req)
	{
		// The algorithm registers alignmask 3, so an unaligned caller pointer must have been
		// replaced by an aligned one before final gets here.
		EXPECT_EQ(0u, (unsigned long)req->result & 3);
		std::memcpy(req->result, &sum(req), 4);
	}
	static int final(ahash_request *req)
	{
		if (hold_final) {
			held = req;
			return -EINPROGRESS;
		}
		put(req);
		return 0;
	}
	// The driver starts the held request (the backlog notice), then ends it.
	static void release(void (*work)(ahash_request *))
	{
		ahash_request *req = held;
		// Emptied before the callbacks run, because a completion may start the next step of the
		// same request, and that step may be held in turn.
		held = nullptr;
		ASSERT_TRUE(req);
		req->base.complete(&req->base, -EINPROGRESS);
		// The work has to be done before the completion with 0, since that one lets the next step
		// or the caller use the result.
		work(req);
		req->base.complete(&req->base, 0);
	}
};

struct completions {
	std::vector<int> errs;
	void *data_seen = nullptr;
	static void done(crypto_async_request *areq, int err)
	{
		// The cast holds only if the caller's own data pointer is back in the request whenever
		// this runs, the backlog notice included.
		completions *c = (completions *)areq->data;
		c->errs.push_back(err);
		c->data_seen = areq->data;
	}
};

TEST(CryptoAhash, HeldStepsOfANativeHashFinishBehindTheCaller)
{
	// Lives on the stack, so it must stay registered no longer than this function; the unregister
	// at the end comes after the request and transform are freed. Zeroed members leave finup and
	// digest unset.
	ahash_alg alg{};
	alg.init = held_hash::init;
	alg.update = held_hash::update;
	alg.final = held_hash::final;
	alg.digestsize = 4;
	alg.base.flags = CRYPTO_ALG_ASYNC;
	alg.base.blocksize = 1;
	alg.base.ctxsize = 4;
	alg.base.alignmask = 3;
	std::strcpy(alg.base.name, "t-held-sum");
	std::strcpy(alg.base.driver_name, "t-held-sum-drv");
	ASSERT_EQ(0, crypto_register_ahash(&alg));
	crypto_ahash *tfm = crypto_alloc_ahash("t-held-sum", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	ASSERT_TRUE(req);

	page_area area(3);
	u8 *data = area.base;
	for (u8 i = 0; i < 8; i++)
		data[i] = (u8)(i + 1); // sums to 36
	sg_entry sg;
	sg_init_one(&sg, data, 8);
	// The sum 36 as a little-endian 32-bit word.
	const u8 want[4] = {36, 0, 0, 0};

	// The default finup (the algorithm has none) over a held update, with
	// the result aligned and off its alignment (the two stand-ins nest).
	for (unsigned int misalign : {0u, 1u}) {
		SCOPED_TRACE(misalign);
		// Aligned to 4, so that out is certainly aligned and out + 1 certainly not.
		alignas(4) u8 out[8] = {};
		completions c;
		ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, completions::done, &c);
		ahash_request_set_crypt(req, &sg, out + misalign, 8);
		ASSERT_EQ(0, crypto_ahash_init(req));
		held_hash::hold_update = true;
		EXPECT_EQ(-EINPROGRESS, crypto_ahash_finup(req));
		// Switched off again so that the plain update in the second part runs at once.
		held_hash::hold_update = false;
		// Adds the bytes the held update skipped. Its completion then carries on with final inside
		// release(), so the digest is there when release() returns.
		held_hash::release(held_hash::add);
		// The caller sees one notice and one end for the whole finup; the end of the inner update
		// must not reach it separately.
		EXPECT_EQ((std::vector<int>{-EINPROGRESS, 0}), c.errs);
		EXPECT_EQ(&c, c.data_seen);
		EXPECT_EQ(0, std::memcmp(out + misalign, want, 4));
		// From here on the request must look as the caller set it up: result, callback and data
		// restored, and priv cleared. The next round reuses the same request.
		EXPECT_EQ(out + misalign, req->result);
		EXPECT_EQ((crypto_completion_t)completions::done, req->base.complete);
		EXPECT_EQ(&c, req->base.data);
		EXPECT_EQ(nullptr, req->priv);
	}

	// A held final into an unaligned result: the caller hears the backlog
	// notice with its own data, then gets the digest at its pointer.
	{
		alignas(4) u8 out[8] = {};
		completions c;
		ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, completions::done, &c);
		ahash_request_set_crypt(req, &sg, out + 1, 8);
		ASSERT_EQ(0, crypto_ahash_init(req));
		ASSERT_EQ(0, crypto_ahash_update(req));
		held_hash::hold_final = true;
		EXPECT_EQ(-EINPROGRESS, crypto_ahash_final(req));
		held_hash::hold_final = false;
		held_hash::release(held_hash::put);
		EXPECT_EQ((std::vector<int>{-EINPROGRESS, 0}), c.errs);
		EXPECT_EQ(&c, c.data_seen);
		EXPECT_EQ(0, std::memcmp(out + 1, want, 4));
		EXPECT_EQ(out + 1, req->result);
		EXPECT_EQ(nullptr, req->priv);
	}

	ahash_request_free(req);
	crypto_free_ahash(tfm);
	EXPECT_EQ(0, crypto_unregister_ahash(&alg));
}

// The older "hash" interface: a synchronous hash behind the hash mask.
TEST(CryptoHashCompat, DigestsOverScatterListsThroughTheOlderPath)
{
	page_area area(2);
	std::mt19937 rng(31);
	for (size_t i = 0; i < 4 * 4096; i++)
		area.base[i] = (u8)rng();
	sg_entry sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], area.base + 4000, 3000); // crosses a page
	sg_set_buf(&sg[1], area.base + 2 * 4096 + 5, 77);
	bytes linear(area.base + 4000, area.base + 7000);
	// Bytes 8197 to 8273, 77 of them, for 3077 in all.
	linear.insert(linear.end(), area.base + 2 * 4096 + 5, area.base + 2 * 4096 + 82);

	for (const char *alg : {"md5", "sha1", "crc32c", "hmac(sha1)"}) {
		SCOPED_TRACE(alg);
		bool keyed = !std::strncmp(alg, "hmac", 4);
		crypto_hash *tfm = crypto_alloc_hash(alg, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
		shash_holder ref(alg);
		if (keyed) {
			ASSERT_EQ(0, crypto_hash_setkey(tfm, (const u8 *)"k3y", 3));
		}
		hash_desc desc = {tfm, 0};
		u8 out[HASH_MAX_DIGESTSIZE];
		unsigned int ds = crypto_hash_digestsize(tfm);
		EXPECT_EQ(crypto_shash_digestsize(ref.tfm), ds);
		ASSERT_EQ(0, crypto_hash_digest(&desc, sg, (unsigned int)linear.size(), out));
		EXPECT_EQ(oneshot(ref.tfm, keyed ? str("k3y") : bytes{}, linear), hex(out, ds));
		// In pieces: the first 100 bytes, then the rest of the list.
		ASSERT_EQ(0, crypto_hash_init(&desc));
		ASSERT_EQ(0, crypto_hash_update(&desc, sg, (unsigned int)linear.size()));
		ASSERT_EQ(0, crypto_hash_final(&desc, out));
		EXPECT_EQ(oneshot(ref.tfm, keyed ? str("k3y") : bytes{}, linear), hex(out, ds));
		// Short data in the first entry's page: the one-call path.
		ASSERT_EQ(0, crypto_hash_digest(&desc, sg, 50, out));
		EXPECT_EQ(oneshot(ref.tfm, keyed ? str("k3y") : bytes{}, bytes(linear.begin(), linear.begin() + 50)),
			  hex(out, ds));
		crypto_free_hash(tfm);
	}
	// The older path serves a synchronous hash only behind the hash mask;
	// a kind reached only through its frontend is refused, not run.
	EXPECT_EQ(-EINVAL, PTR_ERR(crypto_alloc_base("sha1", 0, 0)));
	EXPECT_EQ(-EINVAL, PTR_ERR(crypto_alloc_base("sha1", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK)));
	// "stdrng" exists, but as a generator; asked for as a hash, it counts as not found.
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_hash("stdrng", 0, 0)));
}

} // namespace
