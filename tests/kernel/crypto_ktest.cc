// The crypto API in the running kernel: the built-ins passed their
// self-tests at start-up, the manager's threads build instances on
// demand, digests over scatter lists that span pages match the known
// answers, and an implementation that fails its self-test is never
// handed out.
#include "crypto/blkcipher.h"
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "crypto/testmgr_types.h"
#include "vorix/cpumask.h"
#include "vorix/crc32c.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"
#include "vorix/string.h"

static bool tested(const char *driver)
{
	crypto_alg *alg = crypto_alg_lookup(driver, 0, 0);
	if (!alg)
		return false;
	bool ok = alg->flags & CRYPTO_ALG_TESTED;
	crypto_mod_put(alg);
	return ok;
}

KTEST_THREADED(crypto_builtins_passed_their_self_tests)
{
	static const char *const builtins[] = {"md5-generic", "sha1-generic", "crc32c-generic", "krng"};
	for (const char *d : builtins)
		KEXPECT(tested(d));
	KEXPECT(crypto_has_alg("sha1", 0, 0));
	KEXPECT(!crypto_has_alg("ktest-no-such-alg", 0, 0));
}

static int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

static bool digest_is(const u8 *d, unsigned int n, const char *hex)
{
	for (unsigned int i = 0; i < n; i++)
		if (d[i] != (u8)(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1])))
			return false;
	return true;
}

// Feeds a scatter list to a hash through a mapping iterator, entry by
// entry and page by page.
static int digest_sg(crypto_shash *tfm, sg_entry *sg, unsigned int nents, u8 *out)
{
	SHASH_DESC_ON_STACK(desc, HASH_MAX_DESCSIZE);
	sg_miter miter;
	int err;

	desc->tfm = tfm;
	desc->flags = CRYPTO_TFM_REQ_MAY_SLEEP;
	err = crypto_shash_init(desc);
	sg_miter_start(&miter, sg, nents, SG_MITER_FROM_SG);
	while (!err && sg_miter_next(&miter))
		err = crypto_shash_update(desc, (const u8 *)miter.addr, (unsigned int)miter.length);
	sg_miter_stop(&miter);
	return err ?: crypto_shash_final(desc, out);
}

KTEST_THREADED(crypto_digests_over_pages_match_known_answers)
{
	page *pages = alloc_pages(GFP_KERNEL, 2);
	KEXPECT(pages);
	if (!pages)
		return;
	u8 *buf = (u8 *)page_address(pages);
	memset(buf, 'a', 4 * PAGE_SIZE);

	// 9092 bytes: the tail of one page, a whole page, the head of the
	// third, and a chunk that straddles the second and third pages.
	sg_entry sg[4];
	sg_init_table(sg, 4);
	sg_set_buf(&sg[0], buf + 100, PAGE_SIZE - 100);
	sg_set_buf(&sg[1], buf + PAGE_SIZE, PAGE_SIZE);
	sg_set_buf(&sg[2], buf + 2 * PAGE_SIZE, 500);
	sg_set_buf(&sg[3], buf + 2 * PAGE_SIZE + 3000, 500);
	KEXPECT(sg[0].length + sg[1].length + sg[2].length + sg[3].length == 9092);

	struct {
		const char *alg;
		const char *key;
		const char *digest;
	} rows[] = {
		{"sha1", nullptr, "62ff8208c9a96c263934a0b4a4066c79cd114479"},
		{"md5", nullptr, "0f130f01c2c3842c576b4f30db5111e1"},
		// Built by the manager's probe thread on first use.
		{"hmac(sha1)", "key", "2ae0a147fbb853ed6ee2407355dc32b083de6ef5"},
	};
	for (auto &r : rows) {
		crypto_shash *tfm = crypto_alloc_shash(r.alg, 0, 0);
		KEXPECT(!IS_ERR(tfm));
		if (IS_ERR(tfm))
			continue;
		if (r.key)
			KEXPECT(crypto_shash_setkey(tfm, (const u8 *)r.key, (unsigned int)strlen(r.key)) == 0);
		u8 out[HASH_MAX_DIGESTSIZE];
		KEXPECT(digest_sg(tfm, sg, 4, out) == 0);
		KEXPECT(digest_is(out, crypto_shash_digestsize(tfm), r.digest));
		crypto_free_shash(tfm);
	}
	KEXPECT(tested("hmac(sha1-generic)"));

	// The library CRC32C over the same bytes (its raw state, no inversion).
	KEXPECT(crc32c(~0u, buf, 9092) == 0x335918a3);
	__free_pages(pages, 2);
}

static int broken_init(shash_desc *) { return 0; }
static int broken_update(shash_desc *, const u8 *, unsigned int) { return 0; }
static int broken_final(shash_desc *, u8 *out)
{
	memset(out, 0, 20);
	return 0;
}

KTEST_THREADED(crypto_failed_self_test_is_refused)
{
	static shash_alg broken = {
		.init = broken_init,
		.update = broken_update,
		.final = broken_final,
		.descsize = 4,
		.digestsize = 20,
		.base = {.blocksize = 64, .priority = 500, .name = "sha1", .driver_name = "sha1-ktest-broken"},
	};
	KEXPECT(crypto_register_shash(&broken) == 0);
	KEXPECT(!(broken.base.flags & CRYPTO_ALG_TESTED));
	crypto_shash *tfm = crypto_alloc_shash("sha1", 0, 0);
	KEXPECT(!IS_ERR(tfm));
	if (!IS_ERR(tfm)) {
		KEXPECT(!strcmp(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "sha1-generic"));
		crypto_free_shash(tfm);
	}
	KEXPECT(PTR_ERR(crypto_alloc_shash("sha1-ktest-broken", 0, 0)) == -ENOENT);
	KEXPECT(crypto_unregister_shash(&broken) == 0);

	// Malformed and over-deep names end cleanly.
	static const char *const bad[] = {"cbc(", "hmac(crc32c)", "cbc(aes)",
					  "hmac(hmac(hmac(hmac(hmac(hmac(hmac(hmac(hmac(sha1)))))))))"};
	for (const char *name : bad)
		KEXPECT(PTR_ERR(crypto_alloc_shash(name, 0, 0)) == -ENOENT);
}

// A mode with a 16-byte IV whose "cipher" is the identity: each output
// block is the input XOR the block before (the IV first), so the tests
// can compute every byte the IV generators must produce.
static int xorchain_setkey(crypto_tfm *, const u8 *, unsigned int) { return 0; }
static int xorchain_encrypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	blkcipher_walk walk = {};
	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	while (walk.nbytes) {
		unsigned int n = walk.nbytes;
		u8 *s = walk.src.virt.addr, *d = walk.dst.virt.addr;
		for (; n >= 16; n -= 16, s += 16, d += 16) {
			for (int i = 0; i < 16; i++)
				d[i] = s[i] ^ walk.iv[i];
			memcpy(walk.iv, d, 16);
		}
		err = blkcipher_walk_done(desc, &walk, (int)n);
	}
	return err;
}

// One givencrypt of len bytes at buf (a scatter list of two entries cut
// at cut) with the IV generated into giv.
static int givencrypt(crypto_ablkcipher *tfm, u8 *buf, unsigned int len, unsigned int cut, u8 *giv, u64 seq)
{
	skcipher_givcrypt_request *req = skcipher_givcrypt_alloc(tfm, GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	sg_entry sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], buf, cut);
	sg_set_buf(&sg[1], buf + cut, len - cut);
	u8 iv[16];
	skcipher_givcrypt_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
	skcipher_givcrypt_set_crypt(req, sg, sg, len, iv);
	skcipher_givcrypt_set_giv(req, giv, seq);
	int err = crypto_skcipher_givencrypt(req);
	skcipher_givcrypt_free(req);
	return err;
}

static bool chained_from(const u8 *plain, const u8 *ct, unsigned int len, const u8 *iv)
{
	for (unsigned int i = 0; i < len; i++)
		if (ct[i] != (plain[i] ^ (i < 16 ? iv[i] : ct[i - 16])))
			return false;
	return true;
}

KTEST_THREADED(crypto_iv_generators_wrap_a_mode_on_first_use)
{
	static crypto_alg xorchain = {
		.flags = CRYPTO_ALG_TYPE_BLKCIPHER,
		.blocksize = 16,
		.name = "ktest-xorchain",
		.type = &crypto_blkcipher_type,
		.u = {.blkcipher = {.setkey = xorchain_setkey, .encrypt = xorchain_encrypt, .decrypt = xorchain_encrypt,
				    .min_keysize = 0, .max_keysize = 16, .ivsize = 16}},
	};
	KEXPECT(crypto_register_alg(&xorchain) == 0);
	page *pages = alloc_pages(GFP_KERNEL, 1);
	KEXPECT(pages);
	if (!pages)
		return;
	u8 *buf = (u8 *)page_address(pages);
	u8 plain[160], giv[16], prev[16];
	for (unsigned int i = 0; i < sizeof(plain); i++)
		plain[i] = (u8)(i * 13 + 5);

	// The default generator, under the plain mode's names, is eseqiv where
	// several processors may run and chainiv on one; the data straddles two
	// pages.
	bool smp = cpumask_weight(cpu_possible_mask) > 1;
	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("ktest-xorchain", 0, 0);
	KEXPECT(!IS_ERR(tfm));
	if (!IS_ERR(tfm)) {
		crypto_alg *alg = crypto_ablkcipher_tfm(tfm)->alg;
		KEXPECT((alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER);
		KEXPECT(!strcmp(alg->driver_name, "ktest-xorchain-generic"));
		KEXPECT(!strcmp(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name, smp ? "eseqiv" : "chainiv"));
		u8 salt[16];
		for (u64 seq = 7; smp && seq < 9; seq++) {
			u8 *data = buf + PAGE_SIZE - 72;
			memcpy(data, plain, sizeof(plain));
			KEXPECT(givencrypt(tfm, data, sizeof(plain), 40, giv, seq) == 0);
			KEXPECT(chained_from(plain, data, sizeof(plain), giv));
			// giv = salt XOR (zeros, big-endian seq): the same salt both times.
			u8 s[16];
			memcpy(s, giv, 16);
			s[15] ^= (u8)seq;
			if (seq == 7)
				memcpy(salt, s, 16);
			KEXPECT(!memcmp(salt, s, 16));
		}
		crypto_free_ablkcipher(tfm);
	}

	// chainiv by name: each IV is the last ciphertext block before it.
	tfm = crypto_alloc_ablkcipher("chainiv(ktest-xorchain)", 0, 0);
	KEXPECT(!IS_ERR(tfm));
	if (!IS_ERR(tfm)) {
		KEXPECT(crypto_ablkcipher_tfm(tfm)->alg->flags & CRYPTO_ALG_ASYNC);
		for (int m = 0; m < 3; m++) {
			u8 *data = buf + 1000;
			memcpy(data, plain, sizeof(plain));
			KEXPECT(givencrypt(tfm, data, sizeof(plain), 64, giv, 0) == 0);
			KEXPECT(chained_from(plain, data, sizeof(plain), giv));
			if (m)
				KEXPECT(!memcmp(giv, prev, 16));
			memcpy(prev, data + sizeof(plain) - 16, 16);
		}
		crypto_free_ablkcipher(tfm);
	}
	__free_pages(pages, 1);
	// The generators go with the mode under them.
	KEXPECT(crypto_unregister_alg(&xorchain) == 0);
	KEXPECT(!crypto_alg_lookup("chainiv(ktest-xorchain-generic)", 0, 0));
	KEXPECT(!crypto_alg_lookup("ktest-xorchain-generic", 0, 0));
}

// The compression procedure over a toy that XORs its input, and the
// table refusing a compressor whose entry has no vectors yet; both
// through the manager's own threads.
static int kcomp_flip;
static int kcomp_run(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	if (*dlen < slen)
		return -EINVAL;
	for (unsigned int i = 0; i < slen; i++)
		dst[i] = src[i] ^ 0x5a;
	if (kcomp_flip && slen)
		dst[slen - 1] ^= 1;
	*dlen = slen;
	return 0;
}

KTEST_THREADED(crypto_compression_self_tests)
{
	static crypto_alg kcomp = {.flags = CRYPTO_ALG_TYPE_COMPRESS, .name = "ktest-comp"};
	static crypto_alg klzo = {.flags = CRYPTO_ALG_TYPE_COMPRESS, .name = "lzo", .driver_name = "lzo-ktest"};
	kcomp.u.compress = {kcomp_run, kcomp_run};
	klzo.u.compress = {kcomp_run, kcomp_run};
	KEXPECT(crypto_register_alg(&kcomp) == 0);
	KEXPECT(kcomp.flags & CRYPTO_ALG_TESTED);

	static comp_testvec cv = {.inlen = 3, .outlen = 3, .input = "abc", .output = "\x3b\x38\x39"};
	static comp_testvec dv = {.inlen = 3, .outlen = 3, .input = "\x3b\x38\x39", .output = "abc"};
	alg_test_desc d = {};
	d.test = alg_test_comp;
	d.suite.comp.comp = {&cv, 1};
	d.suite.comp.decomp = {&dv, 1};
	KEXPECT(alg_test_comp(&d, "ktest-comp-generic", 0, 0) == 0);
	kcomp_flip = 1;
	KEXPECT(alg_test_comp(&d, "ktest-comp-generic", 0, 0) == -EINVAL);
	kcomp_flip = 0;
	KEXPECT(crypto_unregister_alg(&kcomp) == 0);

	// A compressor registered as one of the table's is held to its
	// vectors, which the toy does not meet.
	KEXPECT(crypto_register_alg(&klzo) == 0);
	KEXPECT(!(klzo.flags & CRYPTO_ALG_TESTED));
	KEXPECT(PTR_ERR(crypto_alloc_base("lzo", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK)) == -ENOENT);
	KEXPECT(crypto_unregister_alg(&klzo) == 0);

	// The HMAC instances run their entries' vectors when first built.
	static const char *const hmacs[] = {"hmac(md5)", "hmac(sha1)"};
	for (const char *name : hmacs) {
		crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
		KEXPECT(!IS_ERR(tfm));
		if (!IS_ERR(tfm)) {
			KEXPECT(crypto_shash_tfm(tfm)->alg->flags & CRYPTO_ALG_TESTED);
			crypto_free_shash(tfm);
		}
	}
}
