// The self-test procedures (crypto/testmgr.cc) for AEADs, compressors,
// partial compressors and generators, run on toy algorithms with vector
// sets built here from an independent linear reference, each set also
// broken in one place; and the table itself: every entry found by the
// bisection, an entry without vectors keeping its algorithm unusable.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "crypto/aead.h"
#include "crypto/compress.h"
#include "crypto/hash.h"
#include "crypto/internal.h"
#include "crypto/rng.h"
#include "crypto/scatterwalk.h"
#include "crypto/testmgr_types.h"
#include "crypto_env.h"
#include "host_support.h"
#include "vorix/scatterlist.h"

namespace {

using bytes = std::vector<u8>;

// Fills n bytes with start, start + 7, start + 14 and so on, modulo 256: seq(4, 3) gives 3, 10,
// 17, 24. As 7 is odd, no value comes back within 256 bytes, so a byte taken from the wrong offset
// shows up in a comparison.
bytes seq(size_t n, u8 start)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (u8)(start + 7 * i);
	return b;
}

// --- The toy AEAD: a key- and IV-keyed stream, and a tag over the
// associated data and the ciphertext. ---
struct toy_aead_ctx {
	// toy_aead_setkey() bounds the copy by this size. ref_stream() repeats a shorter key, which is
	// why klen is kept beside it.
	u8 key[32];
	unsigned int klen;
};

// What the toy computes, on linear buffers.
bytes ref_stream(const bytes &key, const bytes &iv, const bytes &in)
{
	// XOR with key, IV and position undoes itself, so the same function encrypts and decrypts. The
	// key must not be empty, since its size is a divisor here, and the IV must hold 8 bytes.
	bytes out(in.size());
	for (size_t i = 0; i < in.size(); i++)
		out[i] = in[i] ^ key[i % key.size()] ^ iv[i % 8] ^ (u8)i;
	return out;
}
// The tag length is not mixed in, so a 12-byte tag equals the first 12 bytes of the 16-byte tag
// over the same data.
bytes ref_tag(const bytes &assoc, const bytes &ct, unsigned int authsize)
{
	bytes t(authsize);
	u32 h = 0x811c9dc5;
	for (u8 c : assoc)
		h = (h ^ c) * 16777619u;
	// Marks the border between the two inputs, so that moving a byte from the end of the
	// associated data to the start of the ciphertext changes the hash.
	h ^= 0xabcd;
	for (u8 c : ct)
		h = (h ^ c) * 16777619u;
	for (unsigned int j = 0; j < authsize; j++) {
		// A further round per tag byte: with the index mixed in, the state moves on between bytes,
		// and each output byte is the top one of the current state.
		h = (h ^ j) * 16777619u;
		t[j] = (u8)(h >> 24);
	}
	return t;
}

// Faults the toy can be asked to commit.
enum aead_fault { AF_NONE, AF_FLIP_CT, AF_OVERWRITE, AF_TOUCH_TAG, AF_ACCEPT_BAD_TAG, AF_EIO, AF_ASYNC, AF_ASYNC_EIO };
// Read by the toy during a request and set by the test just before it calls the procedure. The
// fixture puts it back to AF_NONE on both sides of a test, so a fault cannot leak into the next
// one.
aead_fault afault;

// Flattens len bytes of a scatterlist into a private copy. The final 0 selects reading from the
// list; scatter() passes 1 to write to it.
bytes gather(sg_entry *sg, unsigned int len)
{
	bytes b(len);
	scatterwalk_map_and_copy(b.data(), sg, 0, len, 0);
	return b;
}
// The copy routine takes a plain pointer for both directions, hence the cast; when writing to the
// list it reads from b.
void scatter(sg_entry *sg, const bytes &b) { scatterwalk_map_and_copy((void *)b.data(), sg, 0, (unsigned)b.size(), 1); }

// An empty key is refused because ref_stream() divides by its length. The vector cases rely on
// this: setting klen to 0 is how they provoke a refusal. The check comes before the copy, so a
// refused key leaves the previous one in place.
int toy_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int klen)
{
	toy_aead_ctx *ctx = (toy_aead_ctx *)crypto_aead_ctx(tfm);
	if (klen == 0 || klen > 32)
		return -EINVAL;
	std::memcpy(ctx->key, key, klen);
	ctx->klen = klen;
	return 0;
}
// Size 3 is refused on purpose, to give the "tag size refused" case something to trip over.
int toy_aead_setauthsize(crypto_aead *, unsigned int authsize) { return authsize == 3 ? -EINVAL : 0; }

// Ends a request once its output, if it has one, has been written. The fault decides whether the
// result is returned directly, replaced by -EIO, or delivered through the completion callback.
int toy_aead_finish(aead_request *req, int err)
{
	if (afault == AF_EIO)
		return -EIO;
	if (afault == AF_ASYNC || afault == AF_ASYNC_EIO) {
		// The callback runs twice. -EINPROGRESS is a notice and not a result, so a caller that
		// took the first call for the end would read the wrong status. Both calls happen before
		// this function returns, so the caller's wait finds the request already finished.
		req->base.complete(&req->base, -EINPROGRESS);
		req->base.complete(&req->base, afault == AF_ASYNC_EIO ? -EIO : err);
		return -EINPROGRESS;
	}
	return err;
}

// Works on linear copies and writes back at the end, so src and dst may be the same list. On
// encryption cryptlen counts plaintext and cryptlen + as bytes are written; on decryption cryptlen
// includes the tag and cryptlen - as bytes are written.
int toy_aead_crypt(aead_request *req, bool enc)
{
	crypto_aead *tfm = crypto_aead_reqtfm(req);
	toy_aead_ctx *ctx = (toy_aead_ctx *)crypto_aead_ctx(tfm);
	unsigned int as = crypto_aead_authsize(tfm);
	// Eight IV bytes are read here, in step with the IV size given in toy_aead_alg() and with the
	// modulus in ref_stream().
	bytes key(ctx->key, ctx->key + ctx->klen), iv(req->iv, req->iv + 8);
	bytes assoc = gather(req->assoc, req->assoclen);
	if (enc) {
		bytes ct = ref_stream(key, iv, gather(req->src, req->cryptlen));
		// The tag is taken before the fault below flips a ciphertext byte, so AF_FLIP_CT spoils
		// one byte and leaves the tag as expected. An empty message has nothing to flip, which is
		// why that case is reported from test 2 and not test 1.
		bytes tag = ref_tag(assoc, ct, as);
		if (afault == AF_FLIP_CT && !ct.empty())
			ct[ct.size() / 2] ^= 4;
		ct.insert(ct.end(), tag.begin(), tag.end());
		scatter(req->dst, ct);
		// Writes one byte just behind the last piece of the destination. The result itself stays
		// correct, so the fault can be caught only by a look at the bytes around the chunks.
		if (afault == AF_OVERWRITE) {
			sg_entry *last = req->dst;
			while (!sg_is_last(last))
				last = sg_next(last);
			((u8 *)sg_virt(last))[last->length] = 0xee;
		}
		return toy_aead_finish(req, 0);
	}
	// Without this check the iterator all.end() - as below would point before the start of the
	// buffer.
	if (req->cryptlen < as)
		return -EINVAL;
	bytes all = gather(req->src, req->cryptlen);
	bytes ct(all.begin(), all.end() - as), tag(all.end() - as, all.end());
	// On a mismatch the request ends before the plaintext is written, so dst keeps its old
	// content.
	if (ref_tag(assoc, ct, as) != tag && afault != AF_ACCEPT_BAD_TAG)
		return toy_aead_finish(req, -EBADMSG);
	bytes pt = ref_stream(key, iv, ct);
	// One byte more than the plaintext, landing where the tag begins when the output overlays the
	// input. The complement differs from the original whatever its value, so the change cannot go
	// unnoticed by chance.
	if (afault == AF_TOUCH_TAG)
		pt.push_back((u8)~tag[0]);
	scatter(req->dst, pt);
	return toy_aead_finish(req, 0);
}
int toy_aead_encrypt(aead_request *req) { return toy_aead_crypt(req, true); }
int toy_aead_decrypt(aead_request *req) { return toy_aead_crypt(req, false); }

// The algorithm is returned by value, and the caller's own variable is what gets registered. It
// must stay in place until it is unregistered.
crypto_alg toy_aead_alg(const char *name, const char *driver)
{
	crypto_alg a{};
	a.flags = CRYPTO_ALG_TYPE_AEAD;
	a.blocksize = 1;
	a.ctxsize = sizeof(toy_aead_ctx);
	a.type = &crypto_aead_type;
	std::strcpy(a.name, name);
	std::strcpy(a.driver_name, driver);
	// Filled by position, so the order has to follow the member order of the aead part of
	// crypto_alg.
	a.u.aead = {toy_aead_setkey, toy_aead_setauthsize, toy_aead_encrypt, toy_aead_decrypt, nullptr, nullptr,
		    nullptr, 8, 16};
	return a;
}

// A vector set whose records point into storage kept alongside.
struct aead_set {
	// Vectors hold raw pointers into these strings. If the outer vector grew, short strings would
	// move together with their characters and leave those pointers dangling, so room is reserved
	// before the first add().
	std::vector<std::string> store;
	std::vector<aead_testvec> vecs;

	// The string carries zero bytes as well, and lengths travel separately in the vector record.
	// The pointer leads to the stored bytes themselves, so a test that later alters an entry of
	// store alters the vector too.
	const char *keep(const bytes &b)
	{
		store.emplace_back(b.begin(), b.end());
		return store.back().data();
	}
	// Stores five strings per vector in a fixed order: key, IV, input, associated data, result.
	// Tests index store by it: 5 * i + 2 is the input of vector i and 5 * i + 4 its result.
	void add(const bytes &key, const bytes &iv, const bytes &in, const bytes &assoc, const bytes &result,
		 std::vector<u8> tap = {}, std::vector<u8> atap = {}, bool novrfy = false, bool fail = false)
	{
		aead_testvec v{};
		v.key = keep(key);
		v.iv = keep(iv);
		v.input = keep(in);
		v.assoc = keep(assoc);
		v.result = keep(result);
		for (size_t k = 0; k < tap.size(); k++)
			v.tap[k] = tap[k];
		for (size_t k = 0; k < atap.size(); k++)
			v.atap[k] = atap[k];
		// Zero pieces make this a plain vector; otherwise it is a chunked one. The two kinds are
		// numbered separately in the log, as "test N" and "chunk test N".
		v.np = (int)tap.size();
		v.anp = (int)atap.size();
		v.novrfy = novrfy;
		v.fail = fail;
		v.klen = (u8)key.size();
		v.ilen = (u16)in.size();
		v.alen = (u16)assoc.size();
		v.rlen = (u16)result.size();
		vecs.push_back(v);
	}
};

// One run of the procedure: what to break, the return value expected and a piece of the log. A
// null log means that no "alg:" line may appear at all; an empty tweak leaves the sets as built.
struct aead_case {
	const char *what;
	aead_fault fault;
	// Changes the sets after they are built.
	std::function<void(aead_set &enc, aead_set &dec)> tweak;
	int expect;
	const char *log;
};

// Encryption and decryption sets for the toy: plain vectors with and
// without associated data, and chunked ones whose pieces straddle the
// test pages' offsets.
void build_sets(aead_set &enc, aead_set &dec, unsigned int authsize)
{
	// Five shapes with five strings each use 25 places, so store does not reallocate and the
	// pointers given out by keep() stay valid.
	enc.store.reserve(100);
	dec.store.reserve(100);
	// A third chunk lands before the first in the first page: it stays
	// short enough, tag included, not to reach it.
	struct shape {
		// The pieces in tap add up to plen and those in atap to alen: 20 + 40 = 60, 5 + 7 = 12 and
		// 40 + 50 + 10 = 100. The last shape leaves its associated data in one piece while the
		// text is chunked.
		size_t plen, alen;
		std::vector<u8> tap, atap;
	} shapes[] = {{0, 0, {}, {}}, {16, 0, {}, {}}, {37, 20, {}, {}}, {60, 12, {20, 40}, {5, 7}}, {100, 30, {40, 50, 10}, {}}};
	for (auto &s : shapes) {
		// Key and IV are the same for each shape; the plaintext starts from its own length, so the
		// shapes do not share a common prefix.
		bytes key = seq(16, 3), iv = seq(8, 9), pt = seq(s.plen, (u8)s.plen), a = seq(s.alen, 0x40);
		bytes ct = ref_stream(key, iv, pt), tag = ref_tag(a, ct, authsize);
		bytes full = ct;
		full.insert(full.end(), tag.begin(), tag.end());
		enc.add(key, iv, pt, a, full, s.tap, s.atap);
		// The input of a decryption ends with the tag, so its last piece grows by the tag size:
		// with 16 bytes of tag, {20, 40} becomes {20, 56}, which adds up to 60 + 16 = 76.
		std::vector<u8> dtap = s.tap;
		if (!dtap.empty())
			dtap.back() = (u8)(dtap.back() + authsize);
		// The roles are swapped against encryption: ciphertext with tag goes in and the plaintext
		// is the expected result.
		dec.add(key, iv, full, a, pt, dtap, s.atap);
	}
}

// The descriptor points into the sets and copies their sizes, so it is made after the last add()
// and both sets must outlive it. An empty set gives a count of 0, and that direction is then not
// exercised.
alg_test_desc aead_desc(aead_set &enc, aead_set &dec)
{
	alg_test_desc d{};
	d.alg = "t-aead";
	d.test = alg_test_aead;
	d.suite.aead.enc = {enc.vecs.data(), (unsigned)enc.vecs.size()};
	d.suite.aead.dec = {dec.vecs.data(), (unsigned)dec.vecs.size()};
	return d;
}

// Registers the toy so that the procedure can find it by its driver name. The table has no
// "t-aead" entry, so registration runs no vectors, and the tests call alg_test_aead() themselves.
class SelftestAead : public ::testing::Test {
protected:
	// A member, so the registered object lives from SetUp() until TearDown() has unregistered it.
	crypto_alg alg = toy_aead_alg("t-aead", "t-aead-drv");
	void SetUp() override
	{
		afault = AF_NONE;
		ASSERT_EQ(0, crypto_register_alg(&alg));
	}
	void TearDown() override
	{
		afault = AF_NONE;
		EXPECT_EQ(0, crypto_unregister_alg(&alg));
	}
};

TEST_F(SelftestAead, VectorsAndFaults)
{
	// Changes the expected bytes in place; the vector sees it because it points at that string.
	auto flip = [](aead_set &s, size_t i, size_t at) {
		s.store[5 * i + 4][at] ^= 1; // the result of vector i
	};
	// Vectors 0 to 2 are plain and 3 and 4 chunked, so index 2 is reported as test 3 and index 4
	// as chunk test 2. Offset 16 + 5 of vector 1 is a tag byte, as its ciphertext has 16 bytes.
	// Offset 60 of vector 4 lies in its second piece, bytes 40 to 89, hence page 1. An rlen of
	// ilen + 3 asks for a 3-byte tag, which the toy refuses.
	const aead_case cases[] = {
		{"good", AF_NONE, nullptr, 0, nullptr},
		{"async completion", AF_ASYNC, nullptr, 0, nullptr},
		{"wrong result byte", AF_NONE, [&](aead_set &e, aead_set &) { flip(e, 2, 3); }, -EINVAL,
		 "alg: aead: Test 3 failed on encryption for t-aead-drv"},
		{"wrong tag byte", AF_NONE, [&](aead_set &e, aead_set &) { flip(e, 1, 16 + 5); }, -EINVAL,
		 "alg: aead: Test 2 failed on encryption for t-aead-drv"},
		{"wrong byte in a chunk", AF_NONE, [&](aead_set &e, aead_set &) { flip(e, 4, 60); }, -EINVAL,
		 "alg: aead: Chunk test 2 failed on encryption at page 1 for t-aead-drv"},
		{"wrong decrypted byte", AF_NONE, [&](aead_set &, aead_set &d) { flip(d, 1, 0); }, -EINVAL,
		 "alg: aead: Test 2 failed on decryption for t-aead-drv"},
		{"ciphertext off", AF_FLIP_CT, nullptr, -EINVAL, "alg: aead: Test 2 failed on encryption for t-aead-drv"},
		{"writes past the tag", AF_OVERWRITE, nullptr, -EINVAL,
		 "alg: aead: Result buffer corruption in chunk test 1 on encryption at page 1 for t-aead-drv: 1 bytes:"},
		{"decryption overwrites the tag", AF_TOUCH_TAG, nullptr, -EINVAL,
		 "alg: aead: Result buffer corruption in chunk test 1 on decryption at page 1 for t-aead-drv: 16 bytes:"},
		{"other error", AF_EIO, nullptr, -EIO, "alg: aead: encryption failed on test 1 for t-aead-drv: ret=5"},
		{"asynchronous error", AF_ASYNC_EIO, nullptr, -EIO,
		 "alg: aead: encryption failed on test 1 for t-aead-drv: ret=5"},
		{"key refused as expected",
		 AF_NONE,
		 [](aead_set &e, aead_set &) {
			 // The toy refuses an empty key, and the fail flag below says that this is wanted, so
			 // the run must pass. The next case sets the flag alone and turns an accepted key into
			 // the error.
			 e.vecs[0].klen = 0;
			 e.vecs[0].fail = 1;
		 },
		 0, nullptr},
		{"key accepted though refusal expected", AF_NONE, [](aead_set &e, aead_set &) { e.vecs[1].fail = 1; },
		 -EINVAL, "alg: aead: setkey failed on test 2 for t-aead-drv: flags="},
		{"key refused unexpectedly", AF_NONE, [](aead_set &, aead_set &d) { d.vecs[3].klen = 0; }, -EINVAL,
		 "alg: aead: setkey failed on chunk test 1 for t-aead-drv: flags="},
		{"tag size refused", AF_NONE,
		 [](aead_set &e, aead_set &) { e.vecs[2].rlen = (u16)(e.vecs[2].ilen + 3); }, -EINVAL,
		 "alg: aead: Failed to set authsize to 3 on test 3 for t-aead-drv"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Built afresh for each case, because tweaks change the stored bytes and the records for
		// good.
		aead_set enc, dec;
		build_sets(enc, dec, 16);
		if (c.tweak)
			c.tweak(enc, dec);
		alg_test_desc d = aead_desc(enc, dec);
		afault = c.fault;
		// Empties the log, so that what is read after the call comes from this case alone.
		host_log_take();
		EXPECT_EQ(c.expect, alg_test_aead(&d, "t-aead-drv", 0, 0));
		std::string log = host_log_take();
		if (c.log)
			EXPECT_NE(std::string::npos, log.find(c.log)) << log;
		else
			EXPECT_EQ(std::string::npos, log.find("alg:")) << log;
		afault = AF_NONE;
	}
}

// A vector that expects the tag check to refuse: it passes when the
// implementation says -EBADMSG, and fails with -EBADMSG when it accepts.
TEST_F(SelftestAead, TamperedTagMustBeRefused)
{
	// The same vector is run whole and in two pieces, as the procedure handles and reports the two
	// kinds apart.
	for (bool chunked : {false, true}) {
		SCOPED_TRACE(chunked);
		aead_set enc, dec;
		enc.store.reserve(10);
		dec.store.reserve(10);
		bytes key = seq(16, 1), iv = seq(8, 2), pt = seq(40, 3), a = seq(9, 4);
		// At this point full holds just the ciphertext, which is what the tag covers; the tag is
		// appended afterwards.
		bytes full = ref_stream(key, iv, pt), tag = ref_tag(a, full, 12);
		full.insert(full.end(), tag.begin(), tag.end());
		// The ciphertext is 40 bytes, so offset 41 is the second tag byte. The text still decrypts
		// to pt, so an implementation that skips the check produces the right plaintext and can be
		// caught by its return value alone.
		full[41] ^= 0x20;
		std::vector<u8> tap;
		// 30 + 22 = 52, the 40 bytes of ciphertext plus the 12 of the tag.
		if (chunked)
			tap = {30, 22};
		// The final true sets novrfy, which says that the tag check must refuse this vector.
		dec.add(key, iv, full, a, pt, tap, {}, true);
		// The encryption set is left empty, so the outcome depends on the single decryption
		// vector.
		alg_test_desc d = aead_desc(enc, dec);
		// An asynchronous request that ends in any error refuses too.
		for (aead_fault f : {AF_NONE, AF_ASYNC, AF_ASYNC_EIO}) {
			afault = f;
			host_log_take();
			EXPECT_EQ(0, alg_test_aead(&d, "t-aead-drv", 0, 0));
			EXPECT_EQ(std::string::npos, host_log_take().find("alg:"));
		}
		for (aead_fault f : {AF_ACCEPT_BAD_TAG}) {
			afault = f;
			host_log_take();
			// The toy reports success here; the error is the procedure's own verdict on a tag that
			// should have been refused.
			EXPECT_EQ(-EBADMSG, alg_test_aead(&d, "t-aead-drv", 0, 0));
			std::string want = chunked ? "alg: aead: decryption failed on chunk test 1 for t-aead-drv: ret was 0, expected -EBADMSG"
						   : "alg: aead: decryption failed on test 1 for t-aead-drv: ret was 0, expected -EBADMSG";
			std::string log = host_log_take();
			EXPECT_NE(std::string::npos, log.find(want)) << log;
		}
		afault = AF_NONE;
	}
	// A good decryption vector refused by the tag check is an error.
	aead_set enc, dec;
	build_sets(enc, dec, 16);
	// String 5 * 2 + 2 is the input of vector 2: 37 bytes of ciphertext and then the tag, so
	// offset 40 is a tag byte. This vector does not carry novrfy, and the same -EBADMSG that was
	// right above is now a failure.
	dec.store[5 * 2 + 2][40] ^= 1;
	alg_test_desc d = aead_desc(enc, dec);
	host_log_take();
	EXPECT_EQ(-EBADMSG, alg_test_aead(&d, "t-aead-drv", 0, 0));
	EXPECT_NE(std::string::npos, host_log_take().find("alg: aead: decryption failed on test 3 for t-aead-drv: ret=" + std::to_string(EBADMSG)));
}

// An AEAD registered under a table name is held to the table's vectors:
// the toy is no GCM, so it is never handed out.
TEST(SelftestTable, AnAeadFailingItsEntryIsUnusable)
{
	// Unlike "t-aead", this name is in the table, so registering it runs the vectors at once.
	crypto_alg fake = toy_aead_alg("gcm(aes)", "gcm-aes-toy");
	host_log_take();
	// Registration succeeds even though the vectors fail. The verdict shows in the missing
	// CRYPTO_ALG_TESTED flag and in the refused allocation below.
	ASSERT_EQ(0, crypto_register_alg(&fake));
	std::string log = host_log_take();
	EXPECT_NE(std::string::npos, log.find("alg: aead: Test 1 failed on encryption for gcm-aes-toy")) << log;
	EXPECT_FALSE(fake.flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_aead("gcm(aes)", 0, 0)));
	// The object is local to the test, so it has to leave the list of algorithms before the
	// function returns.
	EXPECT_EQ(0, crypto_unregister_alg(&fake));
}

// --- Compression: the toy stores a length byte and the bytes XOR 0x5a. ---
enum comp_fault { CF_NONE, CF_LONG, CF_BYTE, CF_ERR };
// Acts on toy_compress() alone; toy_decompress() does not look at it. Reset after each case, so
// the later "lzo" registration meets a toy that works.
comp_fault cfault;

// dlen is the room on entry and the length produced on return. The length is kept in one byte, so
// inputs must stay within 255 bytes to be unpacked again.
int toy_compress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	if (cfault == CF_ERR)
		return -ENOSPC;
	if (*dlen < slen + 1)
		return -EINVAL;
	dst[0] = (u8)slen;
	for (unsigned int i = 0; i < slen; i++)
		dst[1 + i] = src[i] ^ 0x5a;
	*dlen = slen + 1 + (cfault == CF_LONG);
	// Flips the last byte written. An empty input is left alone, since dst[0] would then be the
	// length byte; this is why the "byte off" case passes test 1 and fails test 2.
	if (cfault == CF_BYTE && slen)
		dst[slen] ^= 1;
	return 0;
}
// The test for an empty source comes first: it keeps src[0] from being read and slen - 1 from
// wrapping to a huge value. The length byte must then match what follows it.
int toy_decompress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	if (!slen || src[0] != slen - 1 || *dlen < slen - 1)
		return -EINVAL;
	for (unsigned int i = 1; i < slen; i++)
		dst[i - 1] = src[i] ^ 0x5a;
	*dlen = slen - 1;
	return 0;
}

// Lengths are not checked against the record's fixed arrays, so callers keep them small; the
// largest here is 201 bytes. The record is cleared first, as the same variable may have been used
// before.
void fill_comp(comp_testvec &v, const bytes &in, const bytes &out)
{
	v = {};
	v.inlen = (int)in.size();
	v.outlen = (int)out.size();
	// An empty vector's data() may be null, which memcpy may not take.
	if (!in.empty())
		std::memcpy(v.input, in.data(), in.size());
	if (!out.empty())
		std::memcpy(v.output, out.data(), out.size());
}
// The expected packing, worked out without toy_compress(): {1, 2} gives 2, 0x5b, 0x58.
bytes toy_packed(const bytes &in)
{
	bytes out{(u8)in.size()};
	for (u8 c : in)
		out.push_back(c ^ 0x5a);
	return out;
}

TEST(SelftestComp, BothDirectionsAndTheirFaults)
{
	// No driver name is set; the "-generic" names used below are made at registration from the
	// plain name.
	auto comp_alg = [](const char *name) {
		crypto_alg a{};
		a.flags = CRYPTO_ALG_TYPE_COMPRESS;
		std::strcpy(a.name, name);
		a.u.compress = {toy_compress, toy_decompress};
		return a;
	};
	crypto_alg alg = comp_alg("t-comp");
	ASSERT_EQ(0, crypto_register_alg(&alg));

	struct {
		const char *what;
		comp_fault fault;
		int bad_vec; // a vector whose expected bytes are off in one place
		bool bad_in_decomp;
		int expect;
		const char *log;
	} cases[] = {
		{"good", CF_NONE, -1, false, 0, nullptr},
		{"length off", CF_LONG, -1, false, -EINVAL, "alg: comp: Compression test 1 failed for t-comp-generic: output len = 2"},
		{"byte off", CF_BYTE, -1, false, -EINVAL, "alg: comp: Compression test 2 failed for t-comp-generic"},
		{"error", CF_ERR, -1, false, -ENOSPC, "alg: comp: compression failed on test 1 for t-comp-generic: ret=28"},
		{"vector off", CF_NONE, 1, true, -EINVAL, "alg: comp: Decompression test 2 failed for t-comp-generic"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		comp_testvec cv[2], dv[2];
		// The empty input packs to a single zero length byte. With CF_LONG one byte too many is
		// claimed for it, hence "output len = 2" in that case.
		bytes ins[2] = {{}, seq(200, 1)};
		for (int i = 0; i < 2; i++) {
			fill_comp(cv[i], ins[i], toy_packed(ins[i]));
			fill_comp(dv[i], toy_packed(ins[i]), ins[i]);
		}
		// Spoils the expected output and not the input, so the toy works correctly and the
		// comparison has to notice. Offset 7 exists only in vector 1, as the empty vector's
		// outputs are shorter.
		if (c.bad_vec >= 0)
			(c.bad_in_decomp ? dv : cv)[c.bad_vec].output[7] ^= 0x40;
		// The name stays unset, because the descriptor is handed straight to the procedure and is
		// not looked up.
		alg_test_desc d{};
		d.test = alg_test_comp;
		d.suite.comp.comp = {cv, 2};
		d.suite.comp.decomp = {dv, 2};
		cfault = c.fault;
		host_log_take();
		EXPECT_EQ(c.expect, alg_test_comp(&d, "t-comp-generic", 0, 0));
		std::string log = host_log_take();
		if (c.log)
			EXPECT_NE(std::string::npos, log.find(c.log)) << log;
		else
			EXPECT_EQ(std::string::npos, log.find("alg:")) << log;
		cfault = CF_NONE;
	}
	// The table's compressors are held to their own vectors: the toy is
	// not what "lzo" computes.
	crypto_alg lzo = comp_alg("lzo");
	host_log_take();
	ASSERT_EQ(0, crypto_register_alg(&lzo));
	EXPECT_NE(std::string::npos, host_log_take().find("alg: comp: Compression test 1 failed for lzo-generic"));
	EXPECT_FALSE(lzo.flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_base("lzo", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK)));
	EXPECT_EQ(0, crypto_unregister_alg(&lzo));
	EXPECT_EQ(0, crypto_unregister_alg(&alg));
}

// --- Partial compression: the toy takes all input it is given, hands out
// what room allows and appends a one-byte trailer at the end. ---
enum pcomp_fault { PF_NONE, PF_REFUSE_INPUT, PF_MISCOUNT, PF_SETUP, PF_BYTE, PF_SHORT };
// Read by setup, update, final and the drain step, each of which watches for its own faults.
pcomp_fault pfault;

// pending holds bytes already transformed but not yet handed out. total counts the input taken,
// and its low byte becomes the trailer. setup_param lets the test see that the vector's parameters
// arrived.
struct toy_pcomp_ctx {
	bytes pending;
	unsigned int total;
	bool decomp;
	int setup_param;
};

// One state for the whole toy, so it can serve a single stream at a time. It outlives the
// transform, which lets the test read setup_param after the procedure has returned.
toy_pcomp_ctx pctx;

// Parameters of another size than an int are recorded as -1, which differs from the level the test
// expects.
int toy_pcomp_setup_any(void *params, unsigned int len, bool decomp)
{
	if (pfault == PF_SETUP)
		return -EINVAL;
	pctx.setup_param = len == sizeof(int) ? *(int *)params : -1;
	pctx.decomp = decomp;
	return 0;
}
int toy_pcomp_setup_c(crypto_pcomp *, void *p, unsigned int len) { return toy_pcomp_setup_any(p, len, false); }
int toy_pcomp_setup_d(crypto_pcomp *, void *p, unsigned int len) { return toy_pcomp_setup_any(p, len, true); }
// Drops what an earlier vector may have left behind. The direction and the parameter are not
// touched, so a setup done before this call stays in force.
int toy_pcomp_init(crypto_pcomp *)
{
	pctx.pending.clear();
	pctx.total = 0;
	return 0;
}
// Hands out as much as fits, oldest bytes first, and moves next_out and avail_out along; the rest
// waits for the next call. The return value is the number of bytes delivered now, not the running
// total.
int toy_pcomp_drain(comp_request *req)
{
	unsigned int n = std::min<unsigned int>(req->avail_out, (unsigned)pctx.pending.size());
	std::memcpy(req->next_out, pctx.pending.data(), n);
	if (pfault == PF_BYTE && n)
		((u8 *)req->next_out)[n - 1] ^= 2;
	pctx.pending.erase(pctx.pending.begin(), pctx.pending.begin() + n);
	req->next_out = (u8 *)req->next_out + n;
	req->avail_out -= n;
	return (int)n;
}
// With 50 bytes of input and room for 20, it takes the 50, hands out 20 and keeps 30 pending. If
// nothing could be handed out it returns -EAGAIN, which here does not mean that input was refused.
int toy_pcomp_update(crypto_pcomp *, comp_request *req)
{
	unsigned int take = req->avail_in;
	// The fault ties intake to the room for output, so a large input with little room leaves
	// avail_in above zero.
	if (pfault == PF_REFUSE_INPUT)
		take = std::min(take, req->avail_out);
	const u8 *in = (const u8 *)req->next_in;
	for (unsigned int i = 0; i < take; i++)
		pctx.pending.push_back(in[i] ^ 0x33);
	pctx.total += take;
	req->next_in = in + take;
	req->avail_in -= take;
	int n = toy_pcomp_drain(req);
	return n ? n : -EAGAIN;
}
// Compression adds the trailer, the low byte of the input count. Decompression drops the newest
// pending byte, which is the trailer, so the caller must not have drained it during the updates.
int toy_pcomp_final(crypto_pcomp *, comp_request *req)
{
	if (!pctx.decomp)
		pctx.pending.push_back((u8)pctx.total);
	else if (!pctx.pending.empty())
		pctx.pending.pop_back();
	// One byte is lost before the drain, so 100 bytes of input end as 100 bytes of output and not
	// 101.
	if (pfault == PF_SHORT && !pctx.pending.empty())
		pctx.pending.pop_back();
	int n = toy_pcomp_drain(req);
	// Only the returned count is off; avail_out has moved by the true amount. That is why this
	// case complains of the returned length (102 for 101) and PF_SHORT of the output length.
	return pfault == PF_MISCOUNT ? n + 1 : n;
}

// The record keeps the address of param and not its value, so the integer must live as long as the
// vectors are in use.
void fill_pcomp(pcomp_testvec &v, const bytes &in, const bytes &out, const int *param)
{
	v = {};
	v.params = param;
	v.paramsize = sizeof(int);
	v.inlen = (int)in.size();
	v.outlen = (int)out.size();
	// An empty vector's data() may be null, which memcpy may not take.
	if (!in.empty())
		std::memcpy(v.input, in.data(), in.size());
	if (!out.empty())
		std::memcpy(v.output, out.data(), out.size());
}

TEST(SelftestPcomp, ChunkedUpdatesThenFinal)
{
	pcomp_alg alg{};
	alg.compress_setup = toy_pcomp_setup_c;
	alg.decompress_setup = toy_pcomp_setup_d;
	// Both directions share these steps, as XOR undoes itself. The two setup functions tell them
	// apart, through pctx.decomp.
	alg.compress_init = alg.decompress_init = toy_pcomp_init;
	alg.compress_update = alg.decompress_update = toy_pcomp_update;
	alg.compress_final = alg.decompress_final = toy_pcomp_final;
	std::strcpy(alg.base.name, "t-pcomp2");
	ASSERT_EQ(0, crypto_register_pcomp(&alg));

	static const int level = 9;
	struct {
		const char *what;
		pcomp_fault fault;
		int expect;
		const char *log;
	} cases[] = {
		{"good", PF_NONE, 0, nullptr},
		{"setup refused", PF_SETUP, -EINVAL, "alg: pcomp: compression setup failed on test 1 for t-pcomp2-generic: error=-22"},
		{"input left over", PF_REFUSE_INPUT, -EAGAIN,
		 "alg: pcomp: compression update failed on test 1 for t-pcomp2-generic: error=-11"},
		{"count off", PF_MISCOUNT, -EINVAL,
		 "alg: comp: Compression test 1 failed for t-pcomp2-generic: returned len = 102 (expected 101)"},
		{"byte off", PF_BYTE, -EINVAL, "alg: pcomp: Compression test 1 failed for t-pcomp2-generic"},
		{"short", PF_SHORT, -EINVAL,
		 "alg: comp: Compression test 1 failed for t-pcomp2-generic: output len = 100 (expected 101)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		pcomp_testvec cv[2], dv[2];
		// The second input is longer than 255 bytes, so its trailer wraps: 301 - 256 = 45. Its
		// size also differs from the first, so stale state from vector 1 would show.
		bytes ins[2] = {seq(100, 5), seq(301, 9)};
		for (int i = 0; i < 2; i++) {
			bytes packed;
			for (u8 b : ins[i])
				packed.push_back(b ^ 0x33);
			// The trailer is stored as it is, without the XOR. Decompression runs it through the
			// XOR like the data, which does no harm since it is dropped.
			packed.push_back((u8)ins[i].size());
			fill_pcomp(cv[i], ins[i], packed, &level);
			fill_pcomp(dv[i], packed, ins[i], &level);
		}
		alg_test_desc d{};
		d.test = alg_test_pcomp;
		d.suite.pcomp.comp = {cv, 2};
		d.suite.pcomp.decomp = {dv, 2};
		pfault = c.fault;
		host_log_take();
		EXPECT_EQ(c.expect, alg_test_pcomp(&d, "t-pcomp2-generic", 0, 0));
		std::string log = host_log_take();
		if (c.log)
			EXPECT_NE(std::string::npos, log.find(c.log)) << log;
		else {
			EXPECT_EQ(std::string::npos, log.find("alg:")) << log;
			// The good run ends with a decompression setup, so this shows that the parameter got
			// through to the toy.
			EXPECT_EQ(level, pctx.setup_param);
		}
		pfault = PF_NONE;
	}
	EXPECT_EQ(0, crypto_unregister_pcomp(&alg));
}

// --- Generators: the toy's seed is V, key and DT; each call steps a
// state made of them. ---
enum rng_fault { RF_NONE, RF_SHORT, RF_RESET };
rng_fault rfault;
// The layout is V in bytes 0 to 15, the key in 16 to 31 and DT in 32 to 47. toy_rng_reset() fills
// it, and it moves on with each request for bytes.
u8 rstate[48];

// Used both by the toy and to work out the expected bytes. The update is in place and in rising
// order: each byte is mixed with its neighbour's old value, except the last, which sees the new
// st[0]. n may not exceed 48, as the output also reads the state from its far end.
void ref_step(u8 *st, u8 *out, unsigned int n)
{
	for (unsigned int i = 0; i < 48; i++)
		st[i] = (u8)(st[i] * 5 + st[(i + 1) % 48] + i);
	for (unsigned int i = 0; i < n; i++)
		out[i] = st[i] ^ st[47 - i];
}
// The short fault still writes n bytes and steps the state; just the count is halved, so a request
// for 16 reports 8.
int toy_rng_get(crypto_rng *, u8 *out, unsigned int n)
{
	ref_step(rstate, out, n);
	return rfault == RF_SHORT ? (int)n / 2 : (int)n;
}
// The length must match the seed size of 48 in the registered algorithm, and a refused reset
// leaves the state as it was.
int toy_rng_reset(crypto_rng *, u8 *seed, unsigned int len)
{
	if (rfault == RF_RESET || len != 48)
		return -EINVAL;
	std::memcpy(rstate, seed, 48);
	return 0;
}

TEST(SelftestCprng, SeededVectorsAfterLoops)
{
	crypto_alg alg{};
	alg.flags = CRYPTO_ALG_TYPE_RNG;
	alg.type = &crypto_rng_type;
	std::strcpy(alg.name, "t-rng");
	alg.u.rng = {toy_rng_get, toy_rng_reset, 48};
	ASSERT_EQ(0, crypto_register_alg(&alg));

	bytes v = seq(16, 1), key = seq(16, 2), dt = seq(16, 3);
	struct want {
		// rlen may be at most 32, the size of the local buffer that collects the output below.
		unsigned short rlen, loops;
		bytes out;
	} wants[] = {{16, 1, {}}, {16, 3, {}}, {32, 2, {}}};
	for (auto &w : wants) {
		u8 st[48], out[32] = {};
		std::memcpy(st, v.data(), 16);
		std::memcpy(st + 16, key.data(), 16);
		std::memcpy(st + 32, dt.data(), 16);
		// Each round overwrites out, so the vector expects the bytes of the last round. Every
		// entry starts from a fresh seed, so the procedure has to reset the generator before each
		// vector.
		for (int i = 0; i < w.loops; i++)
			ref_step(st, out, w.rlen);
		w.out.assign(out, out + w.rlen);
	}
	struct {
		const char *what;
		rng_fault fault;
		int bad_vec;
		int expect;
		const char *log;
	} cases[] = {
		{"good", RF_NONE, -1, 0, nullptr},
		{"wrong byte", RF_NONE, 1, -EINVAL, "alg: cprng: Test 1 failed for t-rng-generic"},
		{"short", RF_SHORT, -1, -EINVAL,
		 "alg: cprng: Failed to obtain the correct amount of random data for t-rng-generic (requested 16, got 8)"},
		{"reset refused", RF_RESET, -1, -EINVAL, "alg: cprng: Failed to reset rng for t-rng-generic"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Copies of the expected bytes, so that a spoiled byte does not carry over to the next
		// case. The vectors point into them, so they must last until the procedure has returned.
		std::vector<bytes> results;
		for (auto &w : wants)
			results.push_back(w.out);
		// Index 1 is reported as "Test 1": this procedure counts from zero, while the others in
		// these tests count from one.
		if (c.bad_vec >= 0)
			results[c.bad_vec][5] ^= 1;
		cprng_testvec tv[3];
		// The record lists key, DT, V and result, while the seed is V, key, DT. A procedure that
		// joined them in record order would seed another state and fail the good case.
		for (int i = 0; i < 3; i++)
			tv[i] = {(const char *)key.data(), (const char *)dt.data(), (const char *)v.data(),
				 (const char *)results[i].data(), 16, 16, 16, wants[i].rlen, wants[i].loops};
		alg_test_desc d{};
		d.test = alg_test_cprng;
		d.suite.cprng = {tv, 3};
		rfault = c.fault;
		host_log_take();
		EXPECT_EQ(c.expect, alg_test_cprng(&d, "t-rng-generic", 0, 0));
		std::string log = host_log_take();
		if (c.log)
			EXPECT_NE(std::string::npos, log.find(c.log)) << log;
		else
			EXPECT_EQ(std::string::npos, log.find("alg:")) << log;
		rfault = RF_NONE;
	}
	EXPECT_EQ(0, crypto_unregister_alg(&alg));
}

// Every name of the table is found by the bisection (an entry out of
// order hides itself or its neighbours); names around them are not.
TEST(SelftestTable, EveryEntryIsFound)
{
	// Kept in the byte order of strcmp(), which puts "_" before the lower-case letters. A new
	// table entry needs its name here at the same position, or the indices below stop matching.
	static const char *const names[] = {
		"__driver-cbc-aes-aesni", "__driver-ecb-aes-aesni", "__ghash-pclmulqdqni", "ansi_cprng", "cbc(aes)",
		"cbc(anubis)", "cbc(blowfish)", "cbc(camellia)", "cbc(des)", "cbc(des3_ede)", "cbc(twofish)", "ccm(aes)",
		"crc32c", "cryptd(__driver-ecb-aes-aesni)", "cryptd(__ghash-pclmulqdqni)", "ctr(aes)", "cts(cbc(aes))",
		"deflate", "ecb(__aes-aesni)", "ecb(aes)", "ecb(anubis)", "ecb(arc4)", "ecb(blowfish)", "ecb(camellia)",
		"ecb(cast5)", "ecb(cast6)", "ecb(des)", "ecb(des3_ede)", "ecb(khazad)", "ecb(seed)", "ecb(serpent)",
		"ecb(tea)", "ecb(tnepres)", "ecb(twofish)", "ecb(xeta)", "ecb(xtea)", "gcm(aes)", "hmac(md5)",
		"hmac(rmd128)", "hmac(rmd160)", "hmac(sha1)", "hmac(sha224)", "hmac(sha256)", "hmac(sha384)",
		"hmac(sha512)", "lrw(aes)", "lzo", "md4", "md5", "michael_mic", "pcbc(fcrypt)", "rfc3686(ctr(aes))",
		"rfc4309(ccm(aes))", "rmd128", "rmd160", "rmd256", "rmd320", "salsa20", "sha1", "sha224", "sha256",
		"sha384", "sha512", "tgr128", "tgr160", "tgr192", "vmac(aes)", "wp256", "wp384", "wp512", "xcbc(aes)",
		"xts(aes)", "zlib",
	};
	// Starting from -1 makes the first name answer to index 0; from then on each name must be
	// exactly one further, so an extra entry in the table shows up as well as a missing one.
	int last = -1;
	for (const char *n : names) {
		int i = alg_find_test(n);
		EXPECT_EQ(last + 1, i) << n;
		last = i;
	}
	// Near misses: the empty name, prefixes of real entries, a driver name, a name behind the last
	// entry and one bracket too few or too many. The match has to be exact.
	for (const char *n : {"", "aes", "sha", "sha1-generic", "zzz", "cbc(aes", "hmac(sha1))"})
		EXPECT_EQ(-1, alg_find_test(n)) << n;
}

// A hash of the table without vectors yet is refused; one with vectors
// that computes something else fails them.
TEST(SelftestTable, HashEntriesHoldTheirAlgorithmsToTheirVectors)
{
	// The lambdas capture nothing, so they convert to the plain function pointers that shash_alg
	// holds. The state is a single u32, which is why descsize is 4.
	auto init = [](shash_desc *d) {
		*(u32 *)shash_desc_ctx(d) = 0;
		return 0;
	};
	auto update = [](shash_desc *d, const u8 *p, unsigned int n) {
		for (unsigned int i = 0; i < n; i++)
			*(u32 *)shash_desc_ctx(d) = *(u32 *)shash_desc_ctx(d) * 31 + p[i];
		return 0;
	};
	auto final = [](shash_desc *d, u8 *out) {
		std::memset(out, 0, 32);
		std::memcpy(out, shash_desc_ctx(d), 4);
		return 0;
	};
	struct {
		const char *name;
		const char *log;
	} cases[] = {
		{"vmac(aes)", "alg: No test vectors for vmac(aes) (vmac(aes)-generic)"},
		{"tgr128", "alg: hash: Test 1 failed for tgr128-generic"},
		{"sha256", "alg: hash: Test 1 failed for sha256-generic"},
		{"rmd160", "alg: hash: Test 1 failed for rmd160-generic"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		shash_alg a{};
		a.init = init;
		a.update = update;
		a.final = final;
		a.descsize = 4;
		a.digestsize = 16;
		a.base.blocksize = 1;
		std::strcpy(a.base.name, c.name);
		host_log_take();
		ASSERT_EQ(0, crypto_register_shash(&a));
		std::string log = host_log_take();
		EXPECT_NE(std::string::npos, log.find(c.log)) << log;
		EXPECT_FALSE(a.base.flags & CRYPTO_ALG_TESTED);
		EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_shash(c.name, 0, 0)));
		// The algorithm is local to the loop body and has to be unregistered before the next round
		// reuses its storage.
		EXPECT_EQ(0, crypto_unregister_shash(&a));
	}
}

// A single-block cipher is held to its "ecb(...)" entry: one that
// computes something else fails it; one without an entry passes untested.
TEST(SelftestTable, ASingleBlockCipherIsHeldToItsEcbEntry)
{
	// The cipher is looked up as "ecb(" name ")". The table has "pcbc(fcrypt)" but no
	// "ecb(fcrypt)", so fcrypt counts as having no test and is marked as tested, while the others
	// meet vectors they cannot pass.
	struct {
		const char *name;
		unsigned int bs;
		const char *log;
		bool usable;
	} cases[] = {
		{"fcrypt", 8, "alg: No test for fcrypt (fcrypt-generic)", true},
		{"khazad", 8, "alg: cipher: Test 1 failed on encryption for khazad-generic", false},
		{"twofish", 16, "alg: cipher: Test 1 failed on encryption for twofish-generic", false},
		{"xtea", 8, "alg: cipher: Test 1 failed on encryption for xtea-generic", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		crypto_alg a{};
		a.flags = CRYPTO_ALG_TYPE_CIPHER;
		a.blocksize = c.bs;
		std::strcpy(a.name, c.name);
		a.u.cipher.cia_min_keysize = 8;
		a.u.cipher.cia_max_keysize = 32;
		a.u.cipher.cia_setkey = [](crypto_tfm *, const u8 *, unsigned int) { return 0; };
		// Copies the block unchanged, which no vector of these ciphers accepts. memmove() is used
		// because source and destination may be the same block.
		a.u.cipher.cia_encrypt = [](crypto_tfm *tfm, u8 *dst, const u8 *src) {
			std::memmove(dst, src, tfm->alg->blocksize);
		};
		a.u.cipher.cia_decrypt = a.u.cipher.cia_encrypt;
		host_log_take();
		ASSERT_EQ(0, crypto_register_alg(&a));
		std::string log = host_log_take();
		EXPECT_NE(std::string::npos, log.find(c.log)) << log;
		EXPECT_EQ(c.usable, !!(a.flags & CRYPTO_ALG_TESTED));
		crypto_tfm *tfm = crypto_alloc_base(c.name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
		if (c.usable) {
			EXPECT_FALSE(IS_ERR(tfm));
			// EXPECT_FALSE does not stop the test, so an error pointer must be kept away from the
			// free. The transform is released before its algorithm is unregistered.
			if (!IS_ERR(tfm))
				crypto_free_tfm(tfm);
		} else {
			EXPECT_EQ(-ENOENT, PTR_ERR(tfm));
		}
		EXPECT_EQ(0, crypto_unregister_alg(&a));
	}
}

// The table against its published layout: every entry's procedure, FIPS
// flag and vector counts, and every vector's lengths agreeing with its
// chunks. Entries whose vectors cannot be had here are marked and must
// stay empty (their algorithms then stay unusable, see above).
TEST(SelftestTable, EveryEntryHasItsProcedureAndVectorCounts)
{
	// The values index procs below, so the two must keep the same order.
	enum proc { NONE, CPRNG, SKCIPHER, AEAD, CRC32C, HASH, COMP, PCOMP };
	static const struct {
		const char *name;
		proc p;
		int fips;
		unsigned int n1, n2;
		// False marks a row whose counts describe the full layout but whose table entry must be
		// empty; the comparison then uses 0 for both counts.
		bool held;
	} rows[] = {
		{"__driver-cbc-aes-aesni", NONE, 0, 0, 0, true},
		{"__driver-ecb-aes-aesni", NONE, 0, 0, 0, true},
		{"__ghash-pclmulqdqni", NONE, 0, 0, 0, true},
		{"ansi_cprng", CPRNG, 1, 6, 0, true},
		{"cbc(aes)", SKCIPHER, 1, 4, 4, true},
		{"cbc(anubis)", SKCIPHER, 0, 2, 2, true},
		{"cbc(blowfish)", SKCIPHER, 0, 1, 1, true},
		{"cbc(camellia)", SKCIPHER, 0, 2, 2, true},
		{"cbc(des)", SKCIPHER, 0, 5, 4, true},
		{"cbc(des3_ede)", SKCIPHER, 1, 1, 1, true},
		{"cbc(twofish)", SKCIPHER, 0, 4, 4, true},
		{"ccm(aes)", AEAD, 1, 7, 7, true},
		{"crc32c", CRC32C, 1, 14, 0, true},
		{"cryptd(__driver-ecb-aes-aesni)", NONE, 0, 0, 0, true},
		{"cryptd(__ghash-pclmulqdqni)", NONE, 0, 0, 0, true},
		{"ctr(aes)", SKCIPHER, 1, 3, 3, true},
		{"cts(cbc(aes))", SKCIPHER, 0, 6, 6, true},
		{"deflate", COMP, 0, 2, 2, true},
		{"ecb(__aes-aesni)", NONE, 0, 0, 0, true},
		{"ecb(aes)", SKCIPHER, 1, 3, 3, true},
		{"ecb(anubis)", SKCIPHER, 0, 5, 5, true},
		{"ecb(arc4)", SKCIPHER, 0, 7, 7, true},
		{"ecb(blowfish)", SKCIPHER, 0, 6, 6, true},
		{"ecb(camellia)", SKCIPHER, 0, 3, 3, true},
		{"ecb(cast5)", SKCIPHER, 0, 3, 3, true},
		{"ecb(cast6)", SKCIPHER, 0, 3, 3, true},
		{"ecb(des)", SKCIPHER, 1, 10, 4, true},
		{"ecb(des3_ede)", SKCIPHER, 1, 3, 3, true},
		{"ecb(khazad)", SKCIPHER, 0, 5, 5, true},
		{"ecb(seed)", SKCIPHER, 0, 4, 4, true},
		{"ecb(serpent)", SKCIPHER, 0, 4, 4, true},
		{"ecb(tea)", SKCIPHER, 0, 4, 4, true},
		{"ecb(tnepres)", SKCIPHER, 0, 4, 4, true},
		{"ecb(twofish)", SKCIPHER, 0, 3, 3, true},
		{"ecb(xeta)", SKCIPHER, 0, 4, 4, true},
		{"ecb(xtea)", SKCIPHER, 0, 4, 4, true},
		{"gcm(aes)", AEAD, 1, 9, 8, true},
		{"hmac(md5)", HASH, 0, 7, 0, true},
		{"hmac(rmd128)", HASH, 0, 7, 0, true},
		{"hmac(rmd160)", HASH, 0, 7, 0, true},
		{"hmac(sha1)", HASH, 1, 7, 0, true},
		{"hmac(sha224)", HASH, 1, 4, 0, true},
		{"hmac(sha256)", HASH, 1, 10, 0, true},
		{"hmac(sha384)", HASH, 1, 4, 0, true},
		{"hmac(sha512)", HASH, 1, 4, 0, true},
		{"lrw(aes)", SKCIPHER, 0, 8, 8, true},
		{"lzo", COMP, 0, 2, 2, true},
		{"md4", HASH, 0, 7, 0, true},
		{"md5", HASH, 0, 7, 0, true},
		{"michael_mic", HASH, 0, 6, 0, true},
		{"pcbc(fcrypt)", SKCIPHER, 0, 5, 5, false},
		{"rfc3686(ctr(aes))", SKCIPHER, 1, 7, 6, true},
		{"rfc4309(ccm(aes))", AEAD, 1, 7, 10, true},
		{"rmd128", HASH, 0, 10, 0, true},
		{"rmd160", HASH, 0, 10, 0, true},
		{"rmd256", HASH, 0, 8, 0, true},
		{"rmd320", HASH, 0, 8, 0, true},
		{"salsa20", SKCIPHER, 0, 5, 0, true},
		{"sha1", HASH, 1, 2, 0, true},
		{"sha224", HASH, 1, 2, 0, true},
		{"sha256", HASH, 1, 2, 0, true},
		{"sha384", HASH, 1, 4, 0, true},
		{"sha512", HASH, 1, 4, 0, true},
		{"tgr128", HASH, 0, 6, 0, true},
		{"tgr160", HASH, 0, 6, 0, true},
		{"tgr192", HASH, 0, 6, 0, true},
		{"vmac(aes)", HASH, 0, 1, 0, false},
		{"wp256", HASH, 0, 8, 0, true},
		{"wp384", HASH, 0, 8, 0, true},
		{"wp512", HASH, 0, 8, 0, true},
		{"xcbc(aes)", HASH, 0, 6, 0, true},
		{"xts(aes)", SKCIPHER, 0, 4, 4, true},
		{"zlib", PCOMP, 0, 2, 2, false},
	};
	int (*const procs[])(const alg_test_desc *, const char *, u32, u32) = {
		alg_test_null, alg_test_cprng, alg_test_skcipher, alg_test_aead,
		alg_test_crc32c, alg_test_hash, alg_test_comp, alg_test_pcomp};
	// Fatal, because the loop runs to alg_test_ndescs and indexes rows with it; a longer table
	// would read past the end.
	ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), alg_test_ndescs);
	for (unsigned int i = 0; i < alg_test_ndescs; i++) {
		const alg_test_desc &d = alg_test_descs[i];
		const auto &r = rows[i];
		SCOPED_TRACE(r.name);
		ASSERT_STREQ(r.name, d.alg);
		// Strictly rising names are what the bisection depends on; this also rules out duplicates.
		if (i) {
			EXPECT_LT(std::strcmp(alg_test_descs[i - 1].alg, d.alg), 0);
		}
		EXPECT_EQ(procs[r.p], d.test);
		EXPECT_EQ(r.fips, d.fips_allowed);
		unsigned int n1 = r.held ? r.n1 : 0, n2 = r.held ? r.n2 : 0;
		// Checks that a vector's pieces cover its length exactly: {20, 40} fits a length of 60. No
		// pieces means an unchunked vector, and more than 8 are not accepted.
		auto taps = [](const auto *tap, int np, unsigned int len) {
			unsigned int sum = 0;
			for (int k = 0; k < np; k++)
				sum += tap[k];
			return np == 0 || (np <= 8 && sum == len);
		};
		switch (r.p) {
		case NONE:
			break;
		// Both kinds keep their vectors in the same hash suite, with one set and so one count.
		case HASH:
		case CRC32C:
			EXPECT_EQ(n1, d.suite.hash.count);
			for (unsigned int j = 0; j < d.suite.hash.count; j++) {
				const hash_testvec &v = d.suite.hash.vecs[j];
				EXPECT_TRUE(v.plaintext && v.digest && taps(v.tap, v.np, v.psize)) << j;
				// Key and key size must be present together or missing together.
				EXPECT_EQ(!v.ksize, !v.key) << j;
			}
			break;
		case SKCIPHER:
			EXPECT_EQ(n1, d.suite.cipher.enc.count);
			EXPECT_EQ(n2, d.suite.cipher.dec.count);
			for (const auto *set : {&d.suite.cipher.enc, &d.suite.cipher.dec})
				for (unsigned int j = 0; j < set->count; j++) {
					const cipher_testvec &v = set->vecs[j];
					// The result may be shorter than the input but not longer, and the input is
					// held to 4096 bytes.
					EXPECT_TRUE(v.key && v.input && v.result && v.ilen <= 4096 && v.rlen <= v.ilen) << j;
					EXPECT_TRUE(taps(v.tap, v.np, v.ilen)) << j;
				}
			break;
		case AEAD:
			EXPECT_EQ(n1, d.suite.aead.enc.count);
			EXPECT_EQ(n2, d.suite.aead.dec.count);
			for (const auto *set : {&d.suite.aead.enc, &d.suite.aead.dec})
				for (unsigned int j = 0; j < set->count; j++) {
					const aead_testvec &v = set->vecs[j];
					EXPECT_TRUE(taps(v.tap, v.np, v.ilen) && taps(v.atap, v.anp, v.alen)) << j;
				}
			break;
		case COMP:
			EXPECT_EQ(n1, d.suite.comp.comp.count);
			EXPECT_EQ(n2, d.suite.comp.decomp.count);
			for (const auto *set : {&d.suite.comp.comp, &d.suite.comp.decomp})
				for (unsigned int j = 0; j < set->count; j++)
					EXPECT_TRUE(set->vecs[j].inlen > 0 && set->vecs[j].inlen <= 512 &&
						    set->vecs[j].outlen > 0 && set->vecs[j].outlen <= 512) << j;
			break;
		// The one row of this kind is not held, so both counts are compared with 0 and there are
		// no vectors to look at.
		case PCOMP:
			EXPECT_EQ(n1, d.suite.pcomp.comp.count);
			EXPECT_EQ(n2, d.suite.pcomp.decomp.count);
			break;
		case CPRNG:
			EXPECT_EQ(n1, d.suite.cprng.count);
			for (unsigned int j = 0; j < d.suite.cprng.count; j++) {
				const cprng_testvec &v = d.suite.cprng.vecs[j];
				// At least one round is needed, since without it no output would have been
				// produced to compare.
				EXPECT_TRUE(v.rlen <= 32 && v.loops >= 1 && v.key && v.dt && v.v && v.result) << j;
			}
			break;
		}
	}
}

// CRC32C's final is checked on its own, from a preset state: a final that
// forgets the complement can pass every vector but not that check, and a failing final is reported with its error. The toy's
// faults show only on a state that did not come from its seed; one that
// loses a byte per update is seen only by the chunked vectors.
enum { CRC_OK, CRC_RAW, CRC_EIO, CRC_SHORT_UPDATE } crc_fault;
// The CRC-32C step, bit by bit with the reflected polynomial. It neither presets nor complements
// the value, so a message may be fed in pieces: the result for one piece is the start value for
// the next.
u32 crc_le(u32 c, const u8 *p, unsigned int n)
{
	while (n--) {
		c ^= *p++;
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ ((c & 1) ? 0x82f63b78u : 0);
	}
	return c;
}
// The key is the starting value of the CRC, taken as the four raw bytes of a u32.
int tcrc_setkey(crypto_shash *tfm, const u8 *key, unsigned int len)
{
	if (len != 4)
		return -EINVAL;
	std::memcpy(crypto_shash_ctx(tfm), key, 4);
	return 0;
}
// The usual CRC-32C start value, in force when no key is set.
int tcrc_cra_init(crypto_tfm *tfm)
{
	*(u32 *)crypto_tfm_ctx(tfm) = ~0u;
	return 0;
}
// Copies the seed from the transform into the request, so that each digest starts from it and
// leaves the transform unchanged.
int tcrc_init(shash_desc *d)
{
	*(u32 *)shash_desc_ctx(d) = *(u32 *)crypto_shash_ctx(d->tfm);
	return 0;
}
int tcrc_update(shash_desc *d, const u8 *p, unsigned int n)
{
	u32 *c = (u32 *)shash_desc_ctx(d);
	// Only a digest over several chunks updates before its finup.
	if (crc_fault == CRC_SHORT_UPDATE && n)
		n--;
	*c = crc_le(*c, p, n);
	return 0;
}
// The faults act only when the state differs from the seed. The vectors therefore pass, and the
// separate check from a preset state is what has to find them.
int tcrc_final(shash_desc *d, u8 *out)
{
	u32 c = *(u32 *)shash_desc_ctx(d);
	// Vectors reach final only on the empty message, from the seed.
	bool seeded = c == *(u32 *)crypto_shash_ctx(d->tfm);
	if (crc_fault == CRC_EIO && !seeded)
		return -EIO;
	c = crc_fault == CRC_RAW && !seeded ? c : ~c;
	std::memcpy(out, &c, 4);
	return 0;
}
// Joins update and final without calling either, so none of the faults touch it. With
// CRC_SHORT_UPDATE a message in one piece is thus correct, and the first chunked vector is the one
// that fails.
int tcrc_finup(shash_desc *d, const u8 *p, unsigned int n, u8 *out)
{
	u32 c = ~crc_le(*(u32 *)shash_desc_ctx(d), p, n);
	std::memcpy(out, &c, 4);
	return 0;
}

TEST(SelftestCrc32c, FinalFromAPresetState)
{
	shash_alg a{};
	a.init = tcrc_init;
	a.update = tcrc_update;
	a.final = tcrc_final;
	a.finup = tcrc_finup;
	a.setkey = tcrc_setkey;
	// The transform's four bytes hold the seed and those of descsize the running value.
	a.base.ctxsize = 4;
	a.base.init = tcrc_cra_init;
	a.descsize = 4;
	a.digestsize = 4;
	a.base.flags = CRYPTO_ALG_TYPE_SHASH;
	a.base.blocksize = 1;
	std::strcpy(a.base.name, "t-crc");
	std::strcpy(a.base.driver_name, "t-crc-drv");
	ASSERT_EQ(0, crypto_register_shash(&a));
	// The toy is named "t-crc", which is not in the table, so the real entry is fetched here and
	// its vectors are run against the toy's driver name.
	int i = alg_find_test("crc32c");
	ASSERT_GE(i, 0);
	const struct {
		// An int, because the enum has no name; decltype below turns it back into the type of
		// crc_fault.
		int fault;
		int expect;
		const char *log;
	} cases[] = {
		{CRC_OK, 0, nullptr},
		{CRC_RAW, -EINVAL, "alg: crc32c: Test failed for t-crc-drv: 420553207"},
		{CRC_EIO, -EIO, "alg: crc32c: Operation failed for t-crc-drv: -5"},
		{CRC_SHORT_UPDATE, -EINVAL, "alg: hash: Chunking test 1 failed for t-crc-drv"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fault);
		crc_fault = (decltype(crc_fault))c.fault;
		host_log_take();
		EXPECT_EQ(c.expect, alg_test_crc32c(&alg_test_descs[i], "t-crc-drv", 0, 0));
		std::string log = host_log_take();
		if (c.log)
			EXPECT_NE(std::string::npos, log.find(c.log)) << log;
		else
			EXPECT_EQ(std::string::npos, log.find("alg:")) << log;
	}
	crc_fault = CRC_OK;
	EXPECT_EQ(0, crypto_unregister_shash(&a));
}

} // namespace
