// The block-cipher kind and its walk (crypto/blkcipher.cc,
// crypto/scatterwalk.cc) under a test AES (FIPS-197) and test "ecb" and
// "cbc" templates written against the walk, checked against the
// standards' vectors and openssl over scattered, unaligned, straddling
// inputs.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include "crypto/blkcipher.h"
#include "crypto/hash.h"
#include "crypto/internal.h"
#include "crypto/skcipher.h"
#include "crypto_env.h"
#include "host_support.h"
#include "vorix/module.h"
#include "vorix/scatterlist.h"
#include "vorix/slab.h"

namespace {

using bytes = std::vector<u8>;

// --- A plain table-free AES for the tests. ---
u8 sbox[256], inv_sbox[256];

// Doubles a field element of AES's GF(2^8). When the top bit is shifted out, the cast drops it and
// 0x1b is XORed in to reduce the result: 0x40 gives 0x80, and 0x80 gives 0x1b.
u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Shift-and-add multiplication in the same field. Each set bit of b adds the current multiple of
// a, and a doubles per step. gmul(0x80, 3) adds 0x80, then 0x1b, and returns 0x9b. A zero b
// returns 0 without entering the loop.
u8 gmul(u8 a, u8 b)
{
	u8 p = 0;
	for (; b; b >>= 1, a = xtime(a))
		if (b & 1)
			p ^= a;
	return p;
}

// Fills both tables by brute force. It has to run before aes_setkey, aes_encrypt or aes_decrypt,
// which read the tables without checking that they are filled.
void make_sbox()
{
	// A finished table has 0x63 in its first entry, so a nonzero value there means the work is
	// already done and later calls return at once.
	if (sbox[0])
		return;
	for (int i = 0; i < 256; i++) {
		u8 inv = 0;
		// Searches for the multiplicative inverse. Zero has none, so the "&& i" condition skips
		// the search and leaves inv at 0, the value AES uses for that case.
		for (int j = 1; j < 256 && i; j++)
			if (gmul((u8)i, (u8)j) == 1)
				inv = (u8)j;
		u8 s = inv, x = inv;
		// XORs the inverse with its left rotations by one to four bits. For i = 1 the inverse is
		// 1, the XOR of 1, 2, 4, 8 and 16 is 0x1f, and with 0x63 the entry becomes 0x7c.
		for (int k = 0; k < 4; k++) {
			x = (u8)((x << 1) | (x >> 7));
			s ^= x;
		}
		sbox[i] = s ^ 0x63;
		inv_sbox[sbox[i]] = (u8)i;
	}
}

// Expanded key, kept in the transform's context. Fifteen round keys suit the longest schedule, 14
// rounds plus the initial key addition. Encryption reads them forwards and decryption reads the
// same ones backwards.
struct aes_ctx {
	u8 rk[15][16];
	int rounds;
};

// Expands the key into the context. A length other than 16, 24 or 32 is refused before the context
// is touched, so an earlier key survives, and the reason is left in the transform's flags beside
// -EINVAL.
int aes_setkey(crypto_tfm *tfm, const u8 *key, unsigned int len)
{
	if (len != 16 && len != 24 && len != 32) {
		tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	aes_ctx *ctx = (aes_ctx *)crypto_tfm_ctx(tfm);
	// nk is the key length in 32-bit words, and total is the number of schedule words: 44 for a
	// 16-byte key, 52 for 24 and 60 for 32. The last fills w and rk exactly.
	unsigned int nk = len / 4, total = 4 * (nk + 7);
	u8 w[60][4];
	u8 rcon = 1;
	std::memcpy(w, key, len);
	for (unsigned int i = nk; i < total; i++) {
		u8 t[4];
		std::memcpy(t, w[i - 1], 4);
		if (i % nk == 0) {
			// t[0] is overwritten on the next line but is needed again for t[3], so the old value
			// is kept for the rotation.
			u8 a = t[0];
			t[0] = sbox[t[1]] ^ rcon;
			t[1] = sbox[t[2]];
			t[2] = sbox[t[3]];
			t[3] = sbox[a];
			rcon = xtime(rcon);
		} else if (nk > 6 && i % nk == 4) {
			// Only 32-byte keys get here. They have eight words per group, and the word in the
			// middle of a group is substituted too, without rotation or round constant.
			for (auto &b : t)
				b = sbox[b];
		}
		for (int k = 0; k < 4; k++)
			w[i][k] = w[i - nk][k] ^ t[k];
	}
	ctx->rounds = (int)nk + 6;
	// Four consecutive words form one round key, so the flat copy puts word 4*r at the start of
	// rk[r]. A shorter key leaves the tail of rk unwritten, and rounds keeps the ciphers from
	// reading it.
	std::memcpy(ctx->rk, w, total * 4);
	return 0;
}

// Encrypts one block in a local state and writes dst only at the end, so dst may be the same
// buffer as src. The state keeps the input byte order: bytes 0 to 3 are the first column.
void aes_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	aes_ctx *ctx = (aes_ctx *)crypto_tfm_ctx(tfm);
	u8 s[16];
	for (int i = 0; i < 16; i++)
		s[i] = src[i] ^ ctx->rk[0][i];
	for (int r = 1; r <= ctx->rounds; r++) {
		u8 t[16];
		// Substitutes bytes and shifts rows in one step. The row of byte i is i % 4, and that row
		// moves left by as many columns: byte 1 comes from s[5], byte 13 wraps round to s[1].
		for (int i = 0; i < 16; i++)
			t[i] = sbox[s[(i + 4 * (i % 4)) % 16]];
		// Mixes the columns in every round except the last, which the loop condition leaves out.
		// aes_decrypt depends on the same exception.
		for (int c = 0; c < 4 && r != ctx->rounds; c++) {
			u8 *col = t + 4 * c, a[4];
			// The column is rewritten in place and each output byte depends on all four old ones,
			// so they are saved first.
			std::memcpy(a, col, 4);
			col[0] = gmul(a[0], 2) ^ gmul(a[1], 3) ^ a[2] ^ a[3];
			col[1] = a[0] ^ gmul(a[1], 2) ^ gmul(a[2], 3) ^ a[3];
			col[2] = a[0] ^ a[1] ^ gmul(a[2], 2) ^ gmul(a[3], 3);
			col[3] = gmul(a[0], 3) ^ a[1] ^ a[2] ^ gmul(a[3], 2);
		}
		for (int i = 0; i < 16; i++)
			s[i] = t[i] ^ ctx->rk[r][i];
	}
	std::memcpy(dst, s, 16);
}

// Undoes aes_encrypt step by step from the last round key to the first. The round key is removed
// before the columns are unmixed, the exact reverse of encryption, which is why the schedule can
// be used without transforming it. In-place use works here too.
void aes_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	aes_ctx *ctx = (aes_ctx *)crypto_tfm_ctx(tfm);
	u8 s[16];
	for (int i = 0; i < 16; i++)
		s[i] = src[i] ^ ctx->rk[ctx->rounds][i];
	for (int r = ctx->rounds - 1; r >= 0; r--) {
		u8 t[16];
		// Writes to the index that encryption read from, so the row shift is reversed: s[1] goes
		// back to t[5].
		for (int i = 0; i < 16; i++)
			t[(i + 4 * (i % 4)) % 16] = inv_sbox[s[i]];
		for (int i = 0; i < 16; i++)
			t[i] ^= ctx->rk[r][i];
		// With r at 0 only the initial key addition remained to be undone, and no mixing came
		// before it, so the unmixing is skipped.
		for (int c = 0; c < 4 && r; c++) {
			u8 *col = t + 4 * c, a[4];
			std::memcpy(a, col, 4);
			col[0] = gmul(a[0], 14) ^ gmul(a[1], 11) ^ gmul(a[2], 13) ^ gmul(a[3], 9);
			col[1] = gmul(a[0], 9) ^ gmul(a[1], 14) ^ gmul(a[2], 11) ^ gmul(a[3], 13);
			col[2] = gmul(a[0], 13) ^ gmul(a[1], 9) ^ gmul(a[2], 14) ^ gmul(a[3], 11);
			col[3] = gmul(a[0], 11) ^ gmul(a[1], 13) ^ gmul(a[2], 9) ^ gmul(a[3], 14);
		}
		std::memcpy(s, t, 16);
	}
	std::memcpy(dst, s, 16);
}

// Returns a fresh descriptor by value, so a test can change the name, priority or functions of its
// own copy without touching the registered one. Fields not set here, priority among them, are
// zero.
crypto_alg aes_alg()
{
	crypto_alg a{};
	a.flags = CRYPTO_ALG_TYPE_CIPHER;
	a.blocksize = 16;
	a.ctxsize = sizeof(aes_ctx);
	// Asks for 4-byte alignment. mode_alloc hands this mask on to the modes, which is what makes
	// odd data offsets and the odd IV address in run count as misaligned.
	a.alignmask = 3;
	std::strcpy(a.name, "aes");
	std::strcpy(a.driver_name, "aes-test");
	a.u.cipher = {16, 32, aes_setkey, aes_encrypt, aes_decrypt};
	return a;
}

// --- Test "ecb" and "cbc" templates over a single-block cipher. ---
struct mode_ctx {
	// Owned by the mode's transform: mode_init_tfm allocates it and mode_exit_tfm frees it.
	crypto_tfm *child;
};

// Keys the child cipher on behalf of the mode. Request flags are copied down first, replacing
// those of an earlier call, and result flags are copied up afterwards, so a caller who sees only
// the mode still learns of a bad key length.
int mode_setkey(crypto_tfm *parent, const u8 *key, unsigned int keylen)
{
	crypto_tfm *child = ((mode_ctx *)crypto_tfm_ctx(parent))->child;
	child->flags &= ~CRYPTO_TFM_REQ_MASK;
	child->flags |= parent->flags & CRYPTO_TFM_REQ_MASK;
	int err = child->ops.cipher.cit_setkey(child, key, keylen);
	parent->flags |= child->flags & CRYPTO_TFM_RES_MASK;
	return err;
}

crypto_tfm *child_of(blkcipher_desc *desc) { return ((mode_ctx *)crypto_blkcipher_ctx(desc->tfm))->child; }

// Runs the cipher over each stretch the walk maps. walk.nbytes is the size of the current stretch
// and becomes zero when the walk ends, also after an error, so the loop needs no separate error
// test.
int ecb_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes, bool enc)
{
	crypto_tfm *child = child_of(desc);
	auto fn = enc ? child->ops.cipher.cit_encrypt_one : child->ops.cipher.cit_decrypt_one;
	blkcipher_walk walk{};
	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	while (walk.nbytes) {
		unsigned int n = walk.nbytes;
		u8 *s = walk.src.virt.addr, *d = walk.dst.virt.addr;
		for (; n >= 16; n -= 16, s += 16, d += 16)
			fn(child, d, s);
		// Reports the bytes left unprocessed, fewer than one block. For a request of 20 bytes, 16
		// are handled and 4 are reported; the walk turns a remainder it cannot complete into the
		// error returned here.
		err = blkcipher_walk_done(desc, &walk, (int)n);
	}
	return err;
}
int ecb_encrypt(blkcipher_desc *d, sg_entry *dst, sg_entry *src, unsigned int n) { return ecb_crypt(d, dst, src, n, true); }
int ecb_decrypt(blkcipher_desc *d, sg_entry *dst, sg_entry *src, unsigned int n) { return ecb_crypt(d, dst, src, n, false); }

// Same loop as ecb_crypt, with the chaining value kept in walk.iv. Because each block updates that
// buffer in place, the chain carries over from one stretch to the next and the walk can give the
// final value back to the caller.
int cbc_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes, bool enc)
{
	crypto_tfm *child = child_of(desc);
	blkcipher_walk walk{};
	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	while (walk.nbytes) {
		unsigned int n = walk.nbytes;
		u8 *s = walk.src.virt.addr, *d = walk.dst.virt.addr, *iv = walk.iv;
		for (; n >= 16; n -= 16, s += 16, d += 16) {
			u8 blk[16], keep[16];
			if (enc) {
				// The XOR is done in a copy, so the source stays unchanged when the destination is
				// a different buffer.
				std::memcpy(blk, s, 16);
				crypto_xor(blk, iv, 16);
				child->ops.cipher.cit_encrypt_one(child, d, blk);
				std::memcpy(iv, d, 16);
			} else {
				// In an in-place request the decryption overwrites the ciphertext, which is still
				// needed as the chaining value of the next block, so it is saved beforehand.
				std::memcpy(keep, s, 16);
				child->ops.cipher.cit_decrypt_one(child, d, s);
				crypto_xor(d, iv, 16);
				std::memcpy(iv, keep, 16);
			}
		}
		err = blkcipher_walk_done(desc, &walk, (int)n);
	}
	return err;
}
int cbc_encrypt(blkcipher_desc *d, sg_entry *dst, sg_entry *src, unsigned int n) { return cbc_crypt(d, dst, src, n, true); }
int cbc_decrypt(blkcipher_desc *d, sg_entry *dst, sg_entry *src, unsigned int n) { return cbc_crypt(d, dst, src, n, false); }

// Called when a transform of the mode is created. The spawn in the instance's context names the
// underlying cipher, and each transform gets a child of its own, so two transforms of one mode can
// hold different keys. On failure nothing has been stored and the error is passed on.
int mode_init_tfm(crypto_tfm *tfm)
{
	crypto_spawn *spawn = (crypto_spawn *)crypto_instance_ctx(crypto_tfm_alg_instance(tfm));
	crypto_tfm *child = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	((mode_ctx *)crypto_tfm_ctx(tfm))->child = child;
	return 0;
}
void mode_exit_tfm(crypto_tfm *tfm) { crypto_free_tfm(((mode_ctx *)crypto_tfm_ctx(tfm))->child); }

// Builds the instance that both templates share. tb[0] carries the requested type and tb[1] the
// algorithm to wrap. Failures come back as error pointers, never as null.
crypto_instance *mode_alloc(crypto_attr **tb, const char *name, unsigned int ivsize,
			    int (*enc)(blkcipher_desc *, sg_entry *, sg_entry *, unsigned int),
			    int (*dec)(blkcipher_desc *, sg_entry *, sg_entry *, unsigned int))
{
	// Checked before the cipher is looked up, so this early return has no reference to release.
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
	if (err)
		return (crypto_instance *)ERR_PTR(err);
	// The type and mask admit single-block ciphers only. That is why a mode cannot be nested in
	// another one, as in "cbc(ecb(aes))".
	crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(alg))
		return (crypto_instance *)alg;
	crypto_instance *inst = crypto_alloc_instance(name, alg);
	if (!IS_ERR(inst)) {
		inst->alg.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
		inst->alg.priority = alg->priority;
		inst->alg.blocksize = alg->blocksize;
		inst->alg.alignmask = alg->alignmask;
		inst->alg.type = &crypto_blkcipher_type;
		// Key limits come from the wrapped cipher. The null pointer sits where a mode may name its
		// preferred IV generator (hookchain below puts "chainiv" there), so these modes leave the
		// choice to the default.
		inst->alg.u.blkcipher = {mode_setkey, enc, dec, nullptr, alg->u.cipher.cia_min_keysize,
					 alg->u.cipher.cia_max_keysize, ivsize};
		inst->alg.ctxsize = sizeof(mode_ctx);
		inst->alg.init = mode_init_tfm;
		inst->alg.exit = mode_exit_tfm;
	}
	// Drops the reference taken by crypto_attr_alg. It is released on success and on failure
	// alike, since the instance keeps its own link to the cipher through the spawn.
	crypto_mod_put(alg);
	return inst;
}
crypto_instance *ecb_alloc(crypto_attr **tb) { return mode_alloc(tb, "ecb", 0, ecb_encrypt, ecb_decrypt); }
crypto_instance *cbc_alloc(crypto_attr **tb) { return mode_alloc(tb, "cbc", 16, cbc_encrypt, cbc_decrypt); }
// The spawn lies inside the instance's memory, so it has to be detached before that memory is
// freed.
void mode_free(crypto_instance *inst)
{
	crypto_drop_spawn((crypto_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

crypto_template ecb_tmpl = {.alloc = ecb_alloc, .free = mode_free, .name = "ecb"};
crypto_template cbc_tmpl = {.alloc = cbc_alloc, .free = mode_free, .name = "cbc"};
// The registry links to this object and to the templates above, so they have static storage and
// outlive every test.
crypto_alg aes = aes_alg();

class BlkcipherTest : public ::testing::Test {
protected:
	// The tables come first because registering a cipher runs its self-test, and AES with empty
	// tables would fail it. The modes can then be built by name from the templates. The
	// registrations stay in place for all tests of the suite.
	static void SetUpTestSuite()
	{
		make_sbox();
		ASSERT_EQ(0, crypto_register_alg(&aes));
		ASSERT_EQ(0, crypto_register_template(&ecb_tmpl));
		ASSERT_EQ(0, crypto_register_template(&cbc_tmpl));
	}
};

// Turns pairs of hex digits into bytes. An empty string gives an empty vector, which the ECB rows
// use for "no IV"; a lone last digit would be dropped.
bytes unhex(const char *h)
{
	bytes b;
	for (; h[0] && h[1]; h += 2)
		b.push_back((u8)std::stoul(std::string(h, 2), nullptr, 16));
	return b;
}

crypto_blkcipher *alloc(const char *name)
{
	crypto_blkcipher *tfm = crypto_alloc_blkcipher(name, 0, 0);
	EXPECT_FALSE(IS_ERR(tfm)) << name << ": " << PTR_ERR(tfm);
	return tfm;
}

// Encrypts or decrypts data laid out in the page arena as the given
// pieces (offset, length), in place, with an IV buffer that may sit off
// its alignment.
// With no_pages the rest of the arena is taken first, so the walk gets
// no bounce page.
bytes run(crypto_blkcipher *tfm, bool enc, const bytes &key, const bytes &iv_in, const bytes &data,
	  const std::vector<std::pair<unsigned, unsigned>> &pieces, int *err_out = nullptr, bytes *iv_out = nullptr,
	  bool no_pages = false)
{
	// Order 3 gives eight contiguous pages, 32768 bytes, so pieces can be placed at chosen offsets
	// in pages and across their boundaries.
	u8 *area = (u8 *)__get_free_pages(GFP_KERNEL, 3);
	std::vector<unsigned long> taken;
	// no_pages is tested first, so nothing is allocated in the ordinary case. Otherwise the loop
	// ends when the allocator returns 0, after the data area has already been secured.
	for (unsigned long pg; no_pages && (pg = __get_free_page(GFP_KERNEL));)
		taken.push_back(pg);
	std::vector<sg_entry> sg(pieces.size());
	sg_init_table(sg.data(), (unsigned)sg.size());
	size_t off = 0;
	for (size_t i = 0; i < pieces.size(); i++) {
		// Data is dealt out to the pieces in list order, not in address order. The piece lengths
		// must add up to data.size().
		std::memcpy(area + pieces[i].first, data.data() + off, pieces[i].second);
		sg_set_buf(&sg[i], area + pieces[i].first, pieces[i].second);
		off += pieces[i].second;
	}
	EXPECT_EQ(0, crypto_blkcipher_setkey(tfm, key.data(), (unsigned)key.size()));
	alignas(16) u8 ivbuf[40] = {};
	// One byte past a 16-byte boundary, so the IV violates the cipher's alignment mask and the
	// walk has to work with a copy.
	u8 *iv = ivbuf + 1;
	if (!iv_in.empty())
		std::memcpy(iv, iv_in.data(), iv_in.size());
	blkcipher_desc desc = {tfm, iv, 0};
	int err = enc ? crypto_blkcipher_encrypt_iv(&desc, sg.data(), sg.data(), (unsigned)data.size())
		      : crypto_blkcipher_decrypt_iv(&desc, sg.data(), sg.data(), (unsigned)data.size());
	// A caller that passes err_out wants to judge the result itself; for the others an error is a
	// test failure.
	if (err_out)
		*err_out = err;
	else
		EXPECT_EQ(0, err);
	// Reads the caller's own buffer after the call, which shows whether the walk copied the final
	// chaining value back from its working copy.
	if (iv_out)
		*iv_out = bytes(iv, iv + iv_in.size());
	bytes out;
	// Gathers the result in the same piece order in which the data was laid out, so it can be
	// compared with a contiguous expected value.
	for (auto &p : pieces)
		out.insert(out.end(), area + p.first, area + p.first + p.second);
	for (unsigned long pg : taken)
		free_page(pg);
	free_pages((unsigned long)area, 3);
	return out;
}

TEST_F(BlkcipherTest, KnownAnswers)
{
	// FIPS-197 appendix C and SP 800-38A F.1.1, F.2.1.
	struct {
		const char *mode, *key, *iv, *pt, *ct;
	} rows[] = {
		{"ecb(aes)", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
		 "69c4e0d86a7b0430d8cdb78070b4c55a"},
		{"ecb(aes)", "000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
		 "dda97ca4864cdfe06eaf70a0ec0d7191"},
		{"ecb(aes)", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
		 "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
		{"ecb(aes)", "2b7e151628aed2a6abf7158809cf4f3c", "",
		 "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
		 "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
		{"cbc(aes)", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
		 "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
		 "f69f2445df4f9b17ad2b417be66c3710",
		 "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
		 "3ff1caa1681fac09120eca307586e1a7"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.mode);
		crypto_blkcipher *tfm = alloc(r.mode);
		// Each row is checked in both directions independently: decryption starts from the
		// published ciphertext and not from the output of the encryption before it.
		bytes pt = unhex(r.pt), ct = unhex(r.ct);
		unsigned n = (unsigned)pt.size();
		EXPECT_EQ(ct, run(tfm, true, unhex(r.key), unhex(r.iv), pt, {{100, n}}));
		EXPECT_EQ(pt, run(tfm, false, unhex(r.key), unhex(r.iv), ct, {{100, n}}));
		crypto_free_blkcipher(tfm);
	}
}

// Gets a reference result from the openssl command line. With -nopad the output is as long as the
// input, so data must be whole blocks. An empty iv leaves the option out, as ECB needs.
bytes openssl(const char *cipher, bool enc, const bytes &key, const bytes &iv, const bytes &data)
{
	char in[] = "/tmp/crypto_enc_XXXXXX";
	int fd = mkstemp(in);
	EXPECT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
	close(fd);
	auto hex = [](const bytes &b) {
		std::string s;
		// Room for two hex digits and the terminating null that snprintf writes.
		char t[3];
		for (u8 c : b) {
			std::snprintf(t, 3, "%02x", c);
			s += t;
		}
		return s;
	};
	std::string cmd = std::string("openssl enc -") + cipher + (enc ? " -e" : " -d") + " -nopad -K " + hex(key) +
			  (iv.empty() ? "" : " -iv " + hex(iv)) + " -in " + in;
	FILE *p = popen(cmd.c_str(), "r");
	bytes out;
	int c;
	while (p && (c = fgetc(p)) != EOF)
		out.push_back((u8)c);
	// pclose waits for the command and returns its exit status, so the input file is removed only
	// after openssl has finished with it. A popen failure becomes -1 and fails the check.
	EXPECT_EQ(0, p ? pclose(p) : -1);
	unlink(in);
	return out;
}

TEST_F(BlkcipherTest, AgreesWithOpensslOverScatteredUnalignedAndStraddlingInput)
{
	// The fixed seed makes data, key and IV the same in every run, so a failure can be repeated.
	std::mt19937 rng(2001);
	bytes data(10000 - 10000 % 16);
	for (auto &c : data)
		c = (u8)rng();
	bytes key(16), iv(16);
	for (auto &c : key)
		c = (u8)rng();
	for (auto &c : iv)
		c = (u8)rng();
	// Pieces: aligned, unaligned (through the bounce page), blocks cut
	// across entries and across pages (the single-block path).
	unsigned total = (unsigned)data.size();
	// In the third layout the first piece has 7 bytes and crosses a page after 6, so the first
	// block needs 9 more bytes from the second piece. Its lengths are 7, 2000, 3001 and 4992,
	// together 10000. In the fourth, the first block has 8 bytes on each side of a page boundary.
	std::vector<std::pair<unsigned, unsigned>> layouts[] = {
		{{0, total}},
		{{1, total}},
		{{4090, 7}, {8192, 2000}, {16384 + 3, 3001}, {24576 + 5, total - 5008}},
		{{4096 - 8, 16}, {12288, total - 16}},
	};
	for (const char *mode : {"ecb", "cbc"}) {
		std::string name = std::string(mode) + "(aes)";
		crypto_blkcipher *tfm = alloc(name.c_str());
		bytes want = openssl((std::string("aes-128-") + mode).c_str(), true, key, mode[0] == 'c' ? iv : bytes{}, data);
		ASSERT_EQ(data.size(), want.size());
		for (auto &l : layouts) {
			SCOPED_TRACE(name + " over " + std::to_string(l.size()) + " pieces from " + std::to_string(l[0].first));
			bytes next_iv;
			EXPECT_EQ(want, run(tfm, true, key, iv, data, l, nullptr, &next_iv));
			if (mode[0] == 'c') {
				// After CBC encryption the IV buffer must hold the last ciphertext block,
				// whichever way the walk split the data.
				EXPECT_EQ(bytes(want.end() - 16, want.end()), next_iv);
			}
			EXPECT_EQ(data, run(tfm, false, key, iv, want, l));
			// No memory for a bounce page: misaligned stretches go block by block.
			EXPECT_EQ(want, run(tfm, true, key, iv, data, l, nullptr, nullptr, true));
		}
		crypto_free_blkcipher(tfm);
	}
}

TEST_F(BlkcipherTest, BadInput)
{
	crypto_blkcipher *tfm = alloc("cbc(aes)");
	bytes key(16, 1), iv(16, 2);
	// Not a whole number of blocks: one block done, then refused.
	bytes data(20, 0x5a);
	int err = 0;
	// Of the 20 bytes the first 16 form a block and are encrypted; the other 4 must come back
	// unchanged along with the error.
	bytes out = run(tfm, true, key, iv, data, {{64, 20}}, &err);
	EXPECT_EQ(-EINVAL, err);
	bytes want = openssl("aes-128-cbc", true, key, iv, bytes(data.begin(), data.begin() + 16));
	EXPECT_EQ(want, bytes(out.begin(), out.begin() + 16));
	EXPECT_TRUE(std::equal(out.begin() + 16, out.end(), data.begin() + 16));

	u8 k15[15] = {};
	// Clears old flags, so the bit checked below can only come from the setkey call that follows.
	crypto_blkcipher_clear_flags(tfm, ~0u);
	EXPECT_EQ(-EINVAL, crypto_blkcipher_setkey(tfm, k15, 15));
	EXPECT_TRUE(crypto_blkcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
	crypto_free_blkcipher(tfm);

	// The IV-carrying mode was marked tested without a test; the
	// IV-less one ran its (absent) test.
	crypto_alg *cbc = crypto_alg_lookup("cbc(aes-test)", 0, 0);
	ASSERT_TRUE(cbc);
	EXPECT_TRUE(cbc->flags & CRYPTO_ALG_TESTED);
	// The lookup returned the algorithm with a reference held, which is given back here.
	crypto_mod_put(cbc);
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_blkcipher("cbc(sha1)", 0, 0)));
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_blkcipher("ctr(aes)", 0, 0)));
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_blkcipher("cbc(ecb(aes))", 0, 0)));
	// A generator asked for as another kind is refused, not built.
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_shash("chainiv(cbc(aes))", 0, 0)));
}

// A physical walk hands pages and offsets; inverting every byte through
// them must land exactly in the destination, whichever path a stretch took.
TEST_F(BlkcipherTest, PhysicalWalkCoversEveryByteOnce)
{
	crypto_blkcipher *tfm = alloc("ecb(aes)");
	u8 *area = (u8 *)__get_free_pages(GFP_KERNEL, 3);
	// The pieces add up to 7 + 2001 + 4096 + 8 = 6112 bytes, or 382 blocks. They cover a page
	// crossing, an odd start, a full page and a final piece shorter than a block.
	std::vector<std::pair<unsigned, unsigned>> pieces = {{4090, 7}, {8192 + 1, 2001}, {16384, 4096}, {24576 + 8, 8}};
	sg_entry sg[4];
	sg_init_table(sg, 4);
	unsigned total = 0;
	for (int i = 0; i < 4; i++) {
		// The pattern varies with the position and with the piece, so bytes written to the wrong
		// place are likely to show up in the final comparison.
		for (unsigned k = 0; k < pieces[i].second; k++)
			area[pieces[i].first + k] = (u8)(k * 7 + i);
		sg_set_buf(&sg[i], area + pieces[i].first, pieces[i].second);
		total += pieces[i].second;
	}
	ASSERT_EQ(0u, total % 16);
	u8 iv[16] = {};
	blkcipher_desc desc = {tfm, iv, 0};
	blkcipher_walk walk{};
	blkcipher_walk_init(&walk, sg, sg, total);
	// The transform only supplies block size and alignment to the walk. The cipher is never
	// called, so no key is set.
	int err = blkcipher_walk_phys(&desc, &walk);
	unsigned seen = 0;
	while (walk.nbytes) {
		EXPECT_TRUE(walk.flags & BLKCIPHER_WALK_PHYS);
		u8 *s = (u8 *)page_address(walk.src.phys.page) + walk.src.phys.offset;
		u8 *d = (u8 *)page_address(walk.dst.phys.page) + walk.dst.phys.offset;
		// A stretch is described by a single page and an offset, so it must not run past the end
		// of that page.
		EXPECT_LE(walk.src.phys.offset + walk.nbytes, 4096u);
		// Whole blocks only; the rest comes back in a later stretch.
		unsigned n = walk.nbytes & ~15u;
		for (unsigned k = 0; k < n; k++)
			d[k] = (u8)~s[k];
		seen += n;
		// Hands back the part of a stretch that is not a whole block. With 2005 bytes, n is 2000
		// and 5 are returned to be offered again.
		err = blkcipher_walk_done(&desc, &walk, (int)(walk.nbytes - n));
	}
	EXPECT_EQ(0, err);
	EXPECT_EQ(total, seen);
	// Inversion makes both kinds of error visible: a byte that was skipped, or one inverted twice,
	// still has its original value.
	for (int i = 0; i < 4; i++)
		for (unsigned k = 0; k < pieces[i].second; k++)
			ASSERT_EQ((u8)~(u8)(k * 7 + i), area[pieces[i].first + k]) << i << " " << k;
	free_pages((unsigned long)area, 3);
	crypto_free_blkcipher(tfm);
}

// --- IV generators over the modes above. ---

// An area of eight pages whose contents the tests lay out themselves.
struct pages {
	// The destructor frees the pages on every way out of a test, including the early return of a
	// failed ASSERT.
	u8 *p = (u8 *)__get_free_pages(GFP_KERNEL, 3);
	~pages() { free_pages((unsigned long)p, 3); }
};

// Uses openssl and not the code under test, so the salt recovered from a generated IV is confirmed
// independently.
bytes ecb_decrypt_block(const bytes &key, const bytes &blk)
{
	return openssl("aes-128-ecb", false, key, {}, blk);
}

// Expands to an EXPECT because givencrypt returns a value, while gtest's ASSERT macros use a plain
// return and work only in void functions.
#define ASSERT_LE_REQ(a, b) EXPECT_LE(a, b)

// What one call produced. The two buffers are filled in even when err is nonzero, so check err
// before using them.
struct giv_result {
	int err;
	bytes giv, ct;
};

// One givencrypt of data laid out at src_off (dst_off for a separate
// destination, -1 for in place), with the generated IV written at giv_off.
giv_result givencrypt(crypto_ablkcipher *tfm, u64 seq, const bytes &data, unsigned src_off, int dst_off,
		      unsigned giv_off, u32 flags = 0, crypto_completion_t done = nullptr, void *done_data = nullptr)
{
	pages a;
	std::memcpy(a.p + src_off, data.data(), data.size());
	sg_entry src, dst;
	sg_init_one(&src, a.p + src_off, (unsigned)data.size());
	if (dst_off >= 0)
		sg_init_one(&dst, a.p + dst_off, (unsigned)data.size());
	// The request lives in the page arena too: eseqiv may put its own IV
	// buffer, inside the request, on a scatter list.
	ASSERT_LE_REQ(sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), 4096u);
	// The request takes the last of the eight pages. Data, destination and IV offsets given by the
	// tests must therefore stay below 7 * 4096 = 28672.
	skcipher_givcrypt_request *req = (skcipher_givcrypt_request *)(a.p + 7 * 4096);
	skcipher_givcrypt_set_tfm(req, tfm);
	u8 iv[16] = {};
	skcipher_givcrypt_set_callback(req, flags, done, done_data);
	skcipher_givcrypt_set_crypt(req, &src, dst_off >= 0 ? &dst : &src, (unsigned)data.size(), iv);
	// The generated IV goes to a place chosen by the test, separate from the working IV passed
	// above. Its position relative to the data decides which way eseqiv builds its scatter list.
	skcipher_givcrypt_set_giv(req, a.p + giv_off, seq);
	giv_result r;
	r.err = crypto_skcipher_givencrypt(req);
	unsigned ivsize = crypto_ablkcipher_ivsize(tfm);
	r.giv.assign(a.p + giv_off, a.p + giv_off + ivsize);
	u8 *out = a.p + (dst_off >= 0 ? (unsigned)dst_off : src_off);
	r.ct.assign(out, out + data.size());
	return r;
}

bytes random_bytes(std::mt19937 &rng, size_t n)
{
	bytes b(n);
	for (auto &c : b)
		c = (u8)rng();
	return b;
}

TEST_F(BlkcipherTest, DefaultGeneratorWrapsThePlainModeUnderItsNames)
{
	host_log_take();
	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm) << host_log_take();
	crypto_alg *alg = crypto_ablkcipher_tfm(tfm)->alg;
	// Only "cbc(aes)" was asked for, yet the result is of the generator type: the wrapper takes
	// over the mode's names, and the template name below tells the two apart.
	EXPECT_EQ(CRYPTO_ALG_TYPE_GIVCIPHER, alg->flags & CRYPTO_ALG_TYPE_MASK);
	EXPECT_TRUE(alg->flags & CRYPTO_ALG_GENIV);
	EXPECT_TRUE(alg->flags & CRYPTO_ALG_TESTED);
	EXPECT_STREQ("cbc(aes)", alg->name);
	EXPECT_STREQ("cbc(aes-test)", alg->driver_name);
	EXPECT_STREQ("eseqiv", crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name);
	EXPECT_EQ(16u, crypto_ablkcipher_ivsize(tfm));
	EXPECT_EQ(16u, crypto_ablkcipher_ivsize(skcipher_geniv_cipher(tfm)));
	// The generator holds an inner transform that does the actual encryption; it must be a
	// different object from the wrapper.
	EXPECT_NE(tfm, skcipher_geniv_cipher(tfm));

	// The ordinary operations are the mode's, through the request
	// interface.
	bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c"), iv = unhex("000102030405060708090a0b0c0d0e0f");
	bytes pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
	bytes ct = unhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
	ASSERT_EQ(0, crypto_ablkcipher_setkey(tfm, key.data(), 16));
	pages a;
	std::memcpy(a.p + 8, pt.data(), 32);
	sg_entry sg;
	sg_init_one(&sg, a.p + 8, 32);
	ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
	ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
	u8 ivbuf[16];
	std::memcpy(ivbuf, iv.data(), 16);
	ablkcipher_request_set_crypt(req, &sg, &sg, 32, ivbuf);
	EXPECT_EQ(0, crypto_ablkcipher_encrypt(req));
	EXPECT_EQ(ct, bytes(a.p + 8, a.p + 40));
	EXPECT_EQ(bytes(ct.end() - 16, ct.end()), bytes(ivbuf, ivbuf + 16));
	// The encryption left its last ciphertext block in ivbuf, so the original IV must be restored
	// before decrypting.
	std::memcpy(ivbuf, iv.data(), 16);
	EXPECT_EQ(0, crypto_ablkcipher_decrypt(req));
	EXPECT_EQ(pt, bytes(a.p + 8, a.p + 40));
	// Not a whole number of blocks.
	sg_init_one(&sg, a.p + 8, 20);
	ablkcipher_request_set_crypt(req, &sg, &sg, 20, ivbuf);
	EXPECT_EQ(-EINVAL, crypto_ablkcipher_encrypt(req));
	ablkcipher_request_free(req);
	// A bad key length is refused with its bit.
	crypto_ablkcipher_clear_flags(tfm, ~0u);
	EXPECT_EQ(-EINVAL, crypto_ablkcipher_setkey(tfm, key.data(), 15));
	// The refusal is read from the inner transform, the one that received the key.
	EXPECT_TRUE(crypto_ablkcipher_get_flags(skcipher_geniv_cipher(tfm)) & CRYPTO_TFM_RES_BAD_KEY_LEN);
	crypto_free_ablkcipher(tfm);

	// A second allocation finds the instance without building another.
	crypto_ablkcipher *again = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(again));
	// The instance stays registered after its first transform is freed, so the pointer saved above
	// must turn up again.
	EXPECT_EQ(alg, crypto_ablkcipher_tfm(again)->alg);
	crypto_free_ablkcipher(again);
	// A mode without an IV is handed out as it is.
	crypto_ablkcipher *ecb = crypto_alloc_ablkcipher("ecb(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(ecb));
	EXPECT_EQ(CRYPTO_ALG_TYPE_BLKCIPHER, crypto_ablkcipher_tfm(ecb)->alg->flags & CRYPTO_ALG_TYPE_MASK);
	EXPECT_EQ(0u, crypto_ablkcipher_ivsize(ecb));
	crypto_free_ablkcipher(ecb);
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_ablkcipher("ctr(aes)", 0, 0)));
}

// eseqiv: the IV is E(salt XOR (zeros || seq)), the data is then chained
// from it, and the salt is one per transform.
TEST_F(BlkcipherTest, EseqivEncryptsTheSequenceNumberUnderTheSalt)
{
	std::mt19937 rng(7);
	bytes key = random_bytes(rng, 16);
	// A zero type with the ASYNC bit in the mask accepts synchronous algorithms only.
	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("eseqiv(cbc(aes))", 0, CRYPTO_ALG_ASYNC);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ("eseqiv(cbc(aes))", crypto_ablkcipher_tfm(tfm)->alg->name);
	EXPECT_STREQ("eseqiv(cbc(aes-test))", crypto_ablkcipher_tfm(tfm)->alg->driver_name);
	ASSERT_EQ(0, crypto_ablkcipher_setkey(tfm, key.data(), 16));
	// 4160 bytes is more than a page, so every layout has data crossing at least one page
	// boundary.
	bytes data = random_bytes(rng, 4096 + 64);
	bytes salt;
	struct {
		unsigned src;
		int dst;
		unsigned giv;
	} layouts[] = {
		{100, -1, 84},		// the data follows the IV: one merged entry
		{100, -1, 6000},	// elsewhere: through the private buffer
		{100, 20000, 4},	// separate destination directly after the IV
		{4000, 20000, 9000},	// straddling pages, separate destination
	};
	u64 seq = 0x0102030405060708ull;
	for (auto &l : layouts) {
		SCOPED_TRACE(l.giv);
		giv_result r = givencrypt(tfm, seq, data, l.src, l.dst, l.giv);
		ASSERT_EQ(0, r.err);
		// Rebuilds the block that eseqiv combines with the salt: eight zero bytes, then the
		// sequence number with its most significant byte first, here 01 up to 08.
		bytes block(8, 0);
		for (int i = 0; i < 8; i++)
			block.push_back((u8)(seq >> (56 - 8 * i)));
		// Decrypting the IV gives salt XOR block, and XORing the block in again leaves the salt.
		// The first layout records it, and the later ones must arrive at the same value although
		// seq has changed.
		bytes s = ecb_decrypt_block(key, r.giv);
		for (int i = 0; i < 16; i++)
			s[i] ^= block[i];
		if (salt.empty())
			salt = s;
		EXPECT_EQ(salt, s);
		bytes want = openssl("aes-128-cbc", true, key, r.giv, data);
		EXPECT_EQ(want, r.ct);
		seq++;
	}
	crypto_free_ablkcipher(tfm);

	// Another transform draws another salt.
	tfm = crypto_alloc_ablkcipher("eseqiv(cbc(aes))", 0, CRYPTO_ALG_ASYNC);
	ASSERT_EQ(0, crypto_ablkcipher_setkey(tfm, key.data(), 16));
	giv_result r = givencrypt(tfm, 1, data, 100, -1, 6000);
	bytes s = ecb_decrypt_block(key, r.giv);
	// Sequence number 1 differs from an all-zero block only in the last byte, so a single XOR
	// recovers the salt.
	s[15] ^= 1;
	EXPECT_NE(salt, s);
	crypto_free_ablkcipher(tfm);

	// eseqiv needs an IV of one block.
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_ablkcipher("eseqiv(ecb(aes))", 0, 0)));
}

TEST_F(BlkcipherTest, ChainivChainsEachIvFromTheLastCiphertextBlock)
{
	std::mt19937 rng(8);
	bytes key = random_bytes(rng, 16);
	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("chainiv(cbc(aes))", 0, CRYPTO_ALG_ASYNC);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	// The mask at allocation excluded asynchronous algorithms, so chainiv has to come in its
	// synchronous form. The hookchain test below covers the other one.
	EXPECT_FALSE(crypto_ablkcipher_tfm(tfm)->alg->flags & CRYPTO_ALG_ASYNC);
	ASSERT_EQ(0, crypto_ablkcipher_setkey(tfm, key.data(), 16));
	bytes prev_last;
	for (int m = 0; m < 3; m++) {
		bytes data = random_bytes(rng, 48 + 16 * m);
		giv_result r = givencrypt(tfm, 0, data, 500, -1, 40);
		ASSERT_EQ(0, r.err);
		// The first message has no predecessor, so its IV cannot be predicted; the test only
		// requires that it was filled in. From the second on it must equal the previous message's
		// last ciphertext block.
		if (m)
			EXPECT_EQ(prev_last, r.giv);
		else
			EXPECT_NE(bytes(16, 0), r.giv);
		EXPECT_EQ(openssl("aes-128-cbc", true, key, r.giv, data), r.ct);
		prev_last.assign(r.ct.end() - 16, r.ct.end());
	}
	// A failed encryption leaves the chain where it was.
	giv_result bad = givencrypt(tfm, 0, bytes(20, 1), 500, -1, 40);
	EXPECT_EQ(-EINVAL, bad.err);
	giv_result next = givencrypt(tfm, 0, bytes(16, 2), 500, -1, 40);
	EXPECT_EQ(prev_last, next.giv);
	crypto_free_ablkcipher(tfm);
}

// A mode whose encryption can call back into the test while it runs, to
// issue messages while one is in flight.
std::function<void()> hook;

int hook_setkey(crypto_tfm *, const u8 *, unsigned int) { return 0; }
int hook_encrypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	if (hook) {
		// The hook is copied and cleared before it runs. It fires once, and if the requests it
		// issues reach this function, they do not start it again.
		auto h = hook;
		hook = nullptr;
		h();
	}
	// Each block is the previous one XOR the input: a chain like CBC's.
	blkcipher_walk walk{};
	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	while (walk.nbytes) {
		unsigned int n = walk.nbytes;
		u8 *s = walk.src.virt.addr, *d = walk.dst.virt.addr;
		for (; n >= 16; n -= 16, s += 16, d += 16) {
			// No key is involved: the output is the input XOR the chaining value, and then becomes
			// the next chaining value. That is enough to check how IVs are passed from one message
			// to the next.
			for (int i = 0; i < 16; i++)
				d[i] = s[i] ^ walk.iv[i];
			std::memcpy(walk.iv, d, 16);
		}
		err = blkcipher_walk_done(desc, &walk, (int)n);
	}
	return err;
}

struct done_log {
	std::vector<int> errs;
};
// Completion callback. The data pointer set on the request leads to the log, which collects
// results in the order the requests finish.
void note_done(crypto_async_request *req, int err) { ((done_log *)req->data)->errs.push_back(err); }

TEST_F(BlkcipherTest, AsyncChainivQueuesBehindTheMessageInFlight)
{
	crypto_alg hc{};
	hc.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	hc.blocksize = 16;
	hc.priority = 0;
	std::strcpy(hc.name, "hookchain");
	hc.type = &crypto_blkcipher_type;
	// Names chainiv explicitly, since the IV size equals the block size and the default would
	// otherwise be eseqiv.
	hc.u.blkcipher = {hook_setkey, hook_encrypt, hook_encrypt, "chainiv", 0, 16, 16};
	ASSERT_EQ(0, crypto_register_alg(&hc));

	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("hookchain", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	crypto_alg *inst = crypto_ablkcipher_tfm(tfm)->alg;
	EXPECT_STREQ("hookchain-generic", inst->driver_name);
	EXPECT_TRUE(inst->flags & CRYPTO_ALG_ASYNC);
	EXPECT_STREQ("chainiv", crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name);

	// 102 messages of one block each: the first is in flight while the
	// others arrive; 100 are queued, then one without the backlog flag
	// is refused and one with it is backlogged.
	constexpr int queued = 100;
	pages a;
	// Index 0 is the message in flight, 1 to 100 fill the queue, 101 is refused and 102 is
	// backlogged: 103 entries in all.
	std::vector<sg_entry> sg(queued + 3);
	std::vector<skcipher_givcrypt_request *> reqs(queued + 3);
	// Starts at 1, which no checked outcome equals, so a request that was never issued shows up as
	// a failure.
	std::vector<int> rets(queued + 3, 1);
	std::vector<std::array<u8, 16>> ivbuf(queued + 3), giv(queued + 3);
	done_log log;
	for (int i = 0; i < queued + 3; i++) {
		// Every message is filled with its own index and encrypted in place, so afterwards its
		// ciphertext is found at 16 * i.
		std::memset(a.p + 16 * i, i, 16);
		sg_init_one(&sg[i], a.p + 16 * i, 16);
		reqs[i] = skcipher_givcrypt_alloc(tfm, GFP_KERNEL);
		skcipher_givcrypt_set_callback(reqs[i], i == queued + 2 ? CRYPTO_TFM_REQ_MAY_BACKLOG : 0, note_done, &log);
		skcipher_givcrypt_set_crypt(reqs[i], &sg[i], &sg[i], 16, ivbuf[i].data());
		skcipher_givcrypt_set_giv(reqs[i], giv[i].data(), 0);
	}
	// Runs inside the encryption of request 0, at a moment when the transform is certainly busy.
	// That makes the queueing deterministic without a second thread.
	hook = [&] {
		for (int i = 1; i < queued + 3; i++)
			rets[i] = crypto_skcipher_givencrypt(reqs[i]);
	};
	rets[0] = crypto_skcipher_givencrypt(reqs[0]);
	EXPECT_EQ(0, rets[0]);
	for (int i = 1; i <= queued; i++)
		EXPECT_EQ(-EINPROGRESS, rets[i]) << i;
	EXPECT_EQ(-EBUSY, rets[queued + 1]);
	EXPECT_EQ(-EBUSY, rets[queued + 2]);
	// Nothing may complete before the work item has run. Request 0 reported its result by return
	// value and gets no callback.
	EXPECT_TRUE(log.errs.empty());
	// One request per run of the work item; the last run finds the queue
	// empty and gives the transform back.
	EXPECT_EQ(queued + 1, crypto_host_run_work());
	// 101 completions: the 100 queued requests and the backlogged one. The refused request must
	// not appear.
	ASSERT_EQ((size_t)queued + 1, log.errs.size());
	for (int e : log.errs)
		EXPECT_EQ(0, e);
	// Every IV is the ciphertext of the message before, in queue order.
	std::vector<int> order;
	for (int i = 0; i <= queued; i++)
		order.push_back(i);
	// Index 101 is left out because it was never accepted, so the IV of 102 must be the ciphertext
	// of message 100.
	order.push_back(queued + 2);
	for (size_t k = 1; k < order.size(); k++)
		EXPECT_EQ(0, std::memcmp(giv[order[k]].data(), a.p + 16 * order[k - 1], 16)) << order[k];
	for (auto *r : reqs)
		skcipher_givcrypt_free(r);
	crypto_free_ablkcipher(tfm);
	EXPECT_EQ(0, crypto_unregister_alg(&hc));
}

// A single-block cipher is tested through the "ecb(...)" vectors; one
// that fails is handed out neither alone nor inside a mode.
TEST_F(BlkcipherTest, SelfTestsOfCiphersModesAndWrappers)
{
	crypto_alg good = aes_alg(), broken = aes_alg();
	std::strcpy(good.driver_name, "aes-test2");
	// The priorities put the broken cipher (400) ahead of this one (50) and the suite's own (0). A
	// lookup of "aes" therefore returns aes-test2 only if the failed cipher is really passed over.
	good.priority = 50;
	std::strcpy(broken.driver_name, "aes-broken");
	broken.priority = 400;
	// Flips one bit in the last byte of each encrypted block. Decryption is left correct, so the
	// log must name encryption.
	broken.u.cipher.cia_encrypt = [](crypto_tfm *tfm, u8 *dst, const u8 *src) {
		aes_encrypt(tfm, dst, src);
		dst[15] ^= 1;
	};
	host_log_take();
	ASSERT_EQ(0, crypto_register_alg(&good));
	// Registration succeeds even though the self-test fails. The failure shows only in the log, in
	// the missing TESTED flag and in later lookups.
	ASSERT_EQ(0, crypto_register_alg(&broken));
	std::string log = host_log_take();
	EXPECT_EQ(std::string::npos, log.find("aes-test2")) << log;
	EXPECT_NE(std::string::npos, log.find("alg: cipher: Test 1 failed on encryption for aes-broken")) << log;
	EXPECT_TRUE(good.flags & CRYPTO_ALG_TESTED);
	EXPECT_FALSE(broken.flags & CRYPTO_ALG_TESTED);
	crypto_tfm *tfm = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ("aes-test2", crypto_tfm_alg_driver_name(tfm));
	crypto_free_tfm(tfm);
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_base("aes-broken", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK)));

	// No mode is built over it either.
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_ablkcipher("ecb(aes-broken)", 0, 0)));
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_ablkcipher("cbc(aes-broken)", 0, 0)));

	// A mode with an IV is marked tested at once; the generator built
	// on it runs the mode's vectors and, failing, is not handed out.
	crypto_alg badcbc{};
	badcbc.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	badcbc.blocksize = 16;
	badcbc.priority = 500;
	std::strcpy(badcbc.name, "cbc(aes)");
	std::strcpy(badcbc.driver_name, "cbc-aes-broken");
	badcbc.type = &crypto_blkcipher_type;
	// Claims to be "cbc(aes)" but only chains by XOR and ignores the key, so it cannot produce the
	// mode's ciphertext.
	badcbc.u.blkcipher = {hook_setkey, hook_encrypt, hook_encrypt, nullptr, 16, 16, 16};
	ASSERT_EQ(0, crypto_register_alg(&badcbc));
	EXPECT_TRUE(badcbc.flags & CRYPTO_ALG_TESTED);
	host_log_take();
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_ablkcipher("cbc-aes-broken", 0, 0)));
	log = host_log_take();
	EXPECT_NE(std::string::npos, log.find("alg: skcipher: Test 1 failed on encryption for cbc-aes-broken")) << log;
	EXPECT_EQ(0, crypto_unregister_alg(&badcbc));
	// So is an asynchronous one.
	crypto_alg asynccbc{};
	asynccbc.flags = CRYPTO_ALG_TYPE_ABLKCIPHER | CRYPTO_ALG_ASYNC;
	asynccbc.blocksize = 16;
	asynccbc.priority = 500;
	std::strcpy(asynccbc.name, "cbc(aes)");
	std::strcpy(asynccbc.driver_name, "cbc-aes-async-untested");
	asynccbc.type = &crypto_ablkcipher_type;
	asynccbc.u.ablkcipher.min_keysize = asynccbc.u.ablkcipher.max_keysize = 16;
	asynccbc.u.ablkcipher.ivsize = 16;
	ASSERT_EQ(0, crypto_register_alg(&asynccbc));
	EXPECT_TRUE(asynccbc.flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(0, crypto_unregister_alg(&asynccbc));

	// These descriptors are local variables, so they must leave the registry before the test
	// returns.
	EXPECT_EQ(0, crypto_unregister_alg(&broken));
	EXPECT_EQ(0, crypto_unregister_alg(&good));
	crypto_alg *q;
	// Looks through the whole registry for leftovers: no instance over the broken cipher, and no
	// placeholder or dead entry from the refused allocations.
	list_for_each_entry(q, &crypto_alg_list, list) {
		EXPECT_EQ(nullptr, std::strstr(q->driver_name, "aes-broken")) << q->driver_name;
		EXPECT_FALSE(q->flags & (CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD)) << q->driver_name;
	}
}

// The default generator follows the mode: chainiv when the IV is not one
// block; a template asked to stand in for a mode that prefers another
// generator declines with "try again".
TEST_F(BlkcipherTest, TheDefaultGeneratorIsChosenByTheMode)
{
	crypto_alg stream{};
	stream.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	// A block of 1 byte with an IV of 16 makes the two sizes differ, which is the condition for
	// chainiv as default.
	stream.blocksize = 1;
	std::strcpy(stream.name, "t-stream");
	stream.type = &crypto_blkcipher_type;
	stream.u.blkcipher = {hook_setkey, hook_encrypt, hook_encrypt, nullptr, 0, 16, 16};
	ASSERT_EQ(0, crypto_register_alg(&stream));
	EXPECT_STREQ("chainiv", crypto_default_geniv(&stream));
	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("t-stream", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ("chainiv", crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name);
	crypto_free_ablkcipher(tfm);

	// eseqiv in default mode over a mode whose generator is chainiv.
	crypto_template *eseqiv = crypto_lookup_template("eseqiv");
	ASSERT_TRUE(eseqiv);
	// Builds by hand the attributes a template receives. Each header is directly followed by its
	// payload, and the length covers both.
	struct {
		crypto_attr attr;
		crypto_attr_type data;
	} ptype = {{sizeof(ptype), CRYPTOA_TYPE},
		   {CRYPTO_ALG_TYPE_BLKCIPHER | CRYPTO_ALG_GENIV, CRYPTO_ALG_TYPE_BLKCIPHER_MASK | CRYPTO_ALG_GENIV}};
	struct {
		crypto_attr attr;
		crypto_attr_name data;
	} palg = {{sizeof(palg), CRYPTOA_ALG}, {"t-stream-generic"}};
	// Same order as mode_alloc reads it: the type first, then the algorithm, with a null pointer
	// at the end.
	crypto_attr *tb[] = {&ptype.attr, &palg.attr, nullptr};
	EXPECT_EQ(-EAGAIN, PTR_ERR(eseqiv->alloc(tb)));
	// Asked for a wrapper of another kind.
	ptype.data = {CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK};
	EXPECT_EQ(-EINVAL, PTR_ERR(eseqiv->alloc(tb)));
	// Gives back the module reference that came with the template lookup.
	module_put(eseqiv->module);
	EXPECT_EQ(0, crypto_unregister_alg(&stream));
}

// A CBC mode of its own over the test AES that goes wrong only on 64-byte
// requests: only the chunked vector is that long, so only the chunked
// pass of the self-test can see it. It either flips a result bit or
// writes two bytes past the end of its last chunk.
bool cbc64_overwrite;
int cbc64_setkey(crypto_tfm *tfm, const u8 *key, unsigned int len) { return aes_setkey(tfm, key, len); }
int cbc64_encrypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	// This mode wraps no child: the AES key schedule lies directly in its own context, so its
	// transform is passed straight to the AES functions.
	crypto_tfm *tfm = crypto_blkcipher_tfm(desc->tfm);
	blkcipher_walk walk{};
	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	unsigned int done = 0;
	while (walk.nbytes) {
		unsigned int n = walk.nbytes;
		u8 *s = walk.src.virt.addr, *d = walk.dst.virt.addr;
		for (; n >= 16; n -= 16, s += 16, d += 16, done += 16) {
			u8 blk[16];
			std::memcpy(blk, s, 16);
			crypto_xor(blk, walk.iv, 16);
			aes_encrypt(tfm, d, blk);
			// done counts over all stretches, so this hits the third block however the walk splits
			// the request. The flip comes before the block is copied to walk.iv, so the wrong
			// value enters the chain as well.
			if (nbytes == 64 && done == 32 && !cbc64_overwrite)
				d[3] ^= 0x10;
			std::memcpy(walk.iv, d, 16);
		}
		err = blkcipher_walk_done(desc, &walk, (int)n);
	}
	if (nbytes == 64 && cbc64_overwrite) {
		// Finds the last entry of the destination list and writes just behind it. The requested
		// bytes all stay correct, so comparing the chunks alone would not notice.
		sg_entry *last = dst;
		while (!sg_is_last(last))
			last = sg_next(last);
		std::memset((u8 *)sg_virt(last) + last->length, 0xee, 2);
	}
	return err;
}

TEST_F(BlkcipherTest, TheChunkedSelfTestComparesEveryChunk)
{
	crypto_alg cbc64{};
	cbc64.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	cbc64.blocksize = 16;
	cbc64.ctxsize = sizeof(aes_ctx);
	cbc64.priority = 1;
	std::strcpy(cbc64.name, "cbc(aes)");
	std::strcpy(cbc64.driver_name, "cbc-aes-64");
	cbc64.type = &crypto_blkcipher_type;
	cbc64.u.blkcipher = {cbc64_setkey, cbc64_encrypt, cbc64_encrypt, nullptr, 16, 32, 16};
	// Copied before cbc64 is registered, so the second descriptor starts without any list links or
	// flags set by the registry.
	crypto_alg over = cbc64;
	std::strcpy(over.driver_name, "cbc-aes-over");
	ASSERT_EQ(0, crypto_register_alg(&cbc64));
	host_log_take();
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_ablkcipher("cbc-aes-64", 0, 0)));
	std::string log = host_log_take();
	EXPECT_NE(std::string::npos, log.find("alg: skcipher: Chunk test 1 failed on encryption at page 2 for cbc-aes-64"))
		<< log;
	// No message from the unchunked pass: its vectors went through, and only the chunked pass
	// found the fault.
	EXPECT_EQ(std::string::npos, log.find("alg: skcipher: Test ")) << log;
	EXPECT_EQ(0, crypto_unregister_alg(&cbc64));

	// Right bytes in every chunk, but two more written after the last.
	cbc64_overwrite = true;
	ASSERT_EQ(0, crypto_register_alg(&over));
	host_log_take();
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_ablkcipher("cbc-aes-over", 0, 0)));
	log = host_log_take();
	EXPECT_NE(std::string::npos,
		  log.find("alg: skcipher: Result buffer corruption in chunk test 1 on encryption at page 3 for "
			   "cbc-aes-over: 2 bytes:"))
		<< log;
	// The chunk contents compared equal, so the only complaint must be the one about bytes behind
	// the last chunk.
	EXPECT_EQ(std::string::npos, log.find("alg: skcipher: Chunk test ")) << log;
	cbc64_overwrite = false;
	EXPECT_EQ(0, crypto_unregister_alg(&over));
}

} // namespace
