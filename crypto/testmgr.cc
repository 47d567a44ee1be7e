// Known-answer self-tests, run by the crypto manager on every new
// algorithm before generic look-ups may return it.
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "crypto/internal.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/hexdump.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/string.h"

#define XBUFSIZE 8
#define TVMEMSIZE 4096

struct hash_testvec {
	const char *key;
	const char *plaintext;
	const char *digest;
	unsigned char tap[8];
	unsigned char psize;
	unsigned char np;
	unsigned char ksize;
};

struct cipher_testvec {
	const char *key;
	const char *iv;
	const char *input;
	const char *result;
	unsigned short tap[8];
	int np;
	unsigned char fail;
	unsigned char wk;
	unsigned char klen;
	unsigned short ilen;
	unsigned short rlen;
};

#include "crypto/testmgr.h"

// Where chunk k of a chunked vector lands in the eight test pages.
static const unsigned int IDX[8] = {32, 32400, 1, 8193, 22222, 17101, 27333, 3000};

struct hash_test_suite {
	const hash_testvec *vecs;
	unsigned int count;
};

struct cipher_test_suite {
	struct {
		const cipher_testvec *vecs;
		unsigned int count;
	} enc, dec;
};

struct alg_test_desc {
	const char *alg;
	int (*test)(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	union {
		hash_test_suite hash;
		cipher_test_suite cipher;
	} suite;
};

static void hexdump(const void *buf, unsigned int len)
{
	print_hex_dump(KERN_CONT, "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

static int testmgr_alloc_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++) {
		buf[i] = (char *)__get_free_page(GFP_KERNEL);
		if (!buf[i]) {
			while (i-- > 0)
				free_page((unsigned long)buf[i]);
			return -ENOMEM;
		}
	}
	return 0;
}

static void testmgr_free_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++)
		free_page((unsigned long)buf[i]);
}

struct tcrypt_result {
	struct completion completion;
	int err;
};

static void tcrypt_complete(crypto_async_request *req, int err)
{
	tcrypt_result *res = (tcrypt_result *)req->data;

	if (err == -EINPROGRESS)
		return;
	res->err = err;
	complete(&res->completion);
}

// A request's result: at once, or after its completion has run.
static int wait_async_op(tcrypt_result *tr, int ret)
{
	if (ret == -EINPROGRESS || ret == -EBUSY) {
		ret = wait_for_completion_interruptible(&tr->completion);
		if (!ret)
			ret = tr->err;
		INIT_COMPLETION(tr->completion);
	}
	return ret;
}

static int test_hash(crypto_ahash *tfm, const hash_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
	unsigned int ds = crypto_ahash_digestsize(tfm);
	unsigned int i, j, k, temp;
	sg_entry sg[8];
	char result[64];
	char *xbuf[XBUFSIZE];
	tcrypt_result tresult;
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		return ret;
	init_completion(&tresult.completion);
	ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		printk(KERN_ERR "alg: hash: Failed to allocate request for %s\n", algo);
		goto out_noreq;
	}
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &tresult);

	for (i = 0, j = 0; i < tcount; i++) {
		if (template_[i].np)
			continue;
		j++;
		memset(result, 0, 64);
		memcpy(xbuf[0], template_[i].plaintext, template_[i].psize);
		sg_init_one(&sg[0], xbuf[0], template_[i].psize);
		if (template_[i].ksize) {
			crypto_ahash_clear_flags(tfm, ~0u);
			ret = crypto_ahash_setkey(tfm, (const u8 *)template_[i].key, template_[i].ksize);
			if (ret) {
				printk(KERN_ERR "alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
				goto out;
			}
		}
		ahash_request_set_crypt(req, sg, (u8 *)result, template_[i].psize);
		ret = wait_async_op(&tresult, crypto_ahash_digest(req));
		if (ret) {
			printk(KERN_ERR "alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo, -ret);
			goto out;
		}
		if (memcmp(result, template_[i].digest, ds)) {
			printk(KERN_ERR "alg: hash: Test %d failed for %s\n", j, algo);
			hexdump(result, ds);
			ret = -EINVAL;
			goto out;
		}
	}

	for (i = 0, j = 0; i < tcount; i++) {
		if (!template_[i].np)
			continue;
		j++;
		memset(result, 0, 64);
		sg_init_table(sg, template_[i].np);
		for (k = 0, temp = 0; k < template_[i].np; k++) {
			if (WARN_ON(IDX[k] % TVMEMSIZE + template_[i].tap[k] > TVMEMSIZE)) {
				ret = -EINVAL;
				goto out;
			}
			char *p = xbuf[IDX[k] / TVMEMSIZE] + IDX[k] % TVMEMSIZE;
			memcpy(p, template_[i].plaintext + temp, template_[i].tap[k]);
			sg_set_buf(&sg[k], p, template_[i].tap[k]);
			temp += template_[i].tap[k];
		}
		if (template_[i].ksize) {
			crypto_ahash_clear_flags(tfm, ~0u);
			ret = crypto_ahash_setkey(tfm, (const u8 *)template_[i].key, template_[i].ksize);
			if (ret) {
				printk(KERN_ERR "alg: hash: setkey failed on chunking test %d for %s: ret=%d\n", j, algo,
				       -ret);
				goto out;
			}
		}
		ahash_request_set_crypt(req, sg, (u8 *)result, template_[i].psize);
		ret = wait_async_op(&tresult, crypto_ahash_digest(req));
		if (ret) {
			printk(KERN_ERR "alg: hash: digest failed on chunking test %d for %s: ret=%d\n", j, algo,
			       -ret);
			goto out;
		}
		if (memcmp(result, template_[i].digest, ds)) {
			printk(KERN_ERR "alg: hash: Chunking test %d failed for %s\n", j, algo);
			hexdump(result, ds);
			ret = -EINVAL;
			goto out;
		}
	}
	ret = 0;
out:
	ahash_request_free(req);
out_noreq:
	testmgr_free_buf(xbuf);
	return ret;
}

static int alg_test_hash(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_ahash *tfm = crypto_alloc_ahash(driver, type, mask);

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	int err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count);
	crypto_free_ahash(tfm);
	return err;
}

static int alg_test_crc32c(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	int err = alg_test_hash(desc, driver, type, mask);

	if (err)
		return err;
	crypto_shash *tfm = crypto_alloc_shash(driver, type, mask);
	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	do {
		SHASH_DESC_ON_STACK(sdesc, HASH_MAX_DESCSIZE);
		u32 val;

		sdesc->tfm = tfm;
		sdesc->flags = 0;
		*(u32 *)shash_desc_ctx(sdesc) = 420553207;
		err = crypto_shash_final(sdesc, (u8 *)&val);
		if (err) {
			printk(KERN_ERR "alg: crc32c: Operation failed for %s: %d\n", driver, err);
			break;
		}
		if (val != ~420553207u) {
			printk(KERN_ERR "alg: crc32c: Test failed for %s: %d\n", driver, (int)val);
			err = -EINVAL;
		}
	} while (0);
	crypto_free_shash(tfm);
	return err;
}

enum { ENCRYPT = 1, DECRYPT = 0 };

static const char *direction(int enc) { return enc == ENCRYPT ? "encryption" : "decryption"; }

// Single-block ciphers, tested through their "ecb(...)" vectors one block
// at a time in place.
static int test_cipher(crypto_tfm *tfm, int enc, const cipher_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(tfm);
	unsigned int bs = crypto_tfm_alg_blocksize(tfm);
	char *xbuf[XBUFSIZE];
	unsigned int i, j, k;
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		return ret;
	for (i = 0, j = 0; i < tcount; i++) {
		if (template_[i].np)
			continue;
		j++;
		ret = -EINVAL;
		if (WARN_ON(template_[i].ilen > PAGE_SIZE))
			goto out;
		char *data = xbuf[0];
		memcpy(data, template_[i].input, template_[i].ilen);
		crypto_tfm_clear_flags(tfm, ~0u);
		if (template_[i].wk)
			crypto_tfm_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
		ret = tfm->ops.cipher.cit_setkey(tfm, (const u8 *)template_[i].key, template_[i].klen);
		if ((ret == 0) == (template_[i].fail != 0)) {
			printk(KERN_ERR "alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
			       crypto_tfm_get_flags(tfm));
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}
		for (k = 0; k + bs <= template_[i].ilen; k += bs) {
			if (enc)
				tfm->ops.cipher.cit_encrypt_one(tfm, (u8 *)data + k, (const u8 *)data + k);
			else
				tfm->ops.cipher.cit_decrypt_one(tfm, (u8 *)data + k, (const u8 *)data + k);
		}
		if (memcmp(data, template_[i].result, template_[i].rlen)) {
			printk(KERN_ERR "alg: cipher: Test %d failed on %s for %s\n", j, direction(enc), algo);
			hexdump(data, template_[i].rlen);
			ret = -EINVAL;
			goto out;
		}
	}
	ret = 0;
out:
	testmgr_free_buf(xbuf);
	return ret;
}

static int test_skcipher(crypto_ablkcipher *tfm, int enc, const cipher_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
	unsigned int i, j, k, n, temp;
	char *xbuf[XBUFSIZE];
	tcrypt_result result;
	sg_entry sg[8];
	char iv[32];
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		return ret;
	init_completion(&result.completion);
	ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		printk(KERN_ERR "alg: skcipher: Failed to allocate request for %s\n", algo);
		goto out_nobuf;
	}
	ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &result);

	for (i = 0, j = 0; i < tcount; i++) {
		// A vector's IV is as long as the cipher's, not the buffer's.
		memset(iv, 0, 32);
		if (template_[i].iv)
			memcpy(iv, template_[i].iv, crypto_ablkcipher_ivsize(tfm));
		if (template_[i].np)
			continue;
		j++;
		ret = -EINVAL;
		if (WARN_ON(template_[i].ilen > PAGE_SIZE))
			goto out;
		char *data = xbuf[0];
		memcpy(data, template_[i].input, template_[i].ilen);
		crypto_ablkcipher_clear_flags(tfm, ~0u);
		if (template_[i].wk)
			crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
		ret = crypto_ablkcipher_setkey(tfm, (const u8 *)template_[i].key, template_[i].klen);
		if ((ret == 0) == (template_[i].fail != 0)) {
			printk(KERN_ERR "alg: skcipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
			       crypto_ablkcipher_get_flags(tfm));
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}
		sg_init_one(&sg[0], data, template_[i].ilen);
		ablkcipher_request_set_crypt(req, sg, sg, template_[i].ilen, iv);
		ret = wait_async_op(&result, enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req));
		if (ret) {
			printk(KERN_ERR "alg: skcipher: %s failed on test %d for %s: ret=%d\n", direction(enc), j, algo,
			       -ret);
			goto out;
		}
		if (memcmp(data, template_[i].result, template_[i].rlen)) {
			printk(KERN_ERR "alg: skcipher: Test %d failed on %s for %s\n", j, direction(enc), algo);
			hexdump(data, template_[i].rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	for (i = 0, j = 0; i < tcount; i++) {
		// A vector's IV is as long as the cipher's, not the buffer's.
		memset(iv, 0, 32);
		if (template_[i].iv)
			memcpy(iv, template_[i].iv, crypto_ablkcipher_ivsize(tfm));
		if (!template_[i].np)
			continue;
		j++;
		crypto_ablkcipher_clear_flags(tfm, ~0u);
		if (template_[i].wk)
			crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
		ret = crypto_ablkcipher_setkey(tfm, (const u8 *)template_[i].key, template_[i].klen);
		if ((ret == 0) == (template_[i].fail != 0)) {
			printk(KERN_ERR "alg: skcipher: setkey failed on chunk test %d for %s: flags=%x\n", j, algo,
			       crypto_ablkcipher_get_flags(tfm));
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}
		temp = 0;
		sg_init_table(sg, template_[i].np);
		for (k = 0; k < (unsigned int)template_[i].np; k++) {
			ret = -EINVAL;
			if (WARN_ON(IDX[k] % TVMEMSIZE + template_[i].tap[k] > TVMEMSIZE))
				goto out;
			char *q = xbuf[IDX[k] / TVMEMSIZE] + IDX[k] % TVMEMSIZE;
			memcpy(q, template_[i].input + temp, template_[i].tap[k]);
			// A zero after the chunk shows an overwrite.
			if (IDX[k] % TVMEMSIZE + template_[i].tap[k] < TVMEMSIZE)
				q[template_[i].tap[k]] = 0;
			sg_set_buf(&sg[k], q, template_[i].tap[k]);
			temp += template_[i].tap[k];
		}
		ablkcipher_request_set_crypt(req, sg, sg, template_[i].ilen, iv);
		ret = wait_async_op(&result, enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req));
		if (ret) {
			printk(KERN_ERR "alg: skcipher: %s failed on chunk test %d for %s: ret=%d\n", direction(enc), j,
			       algo, -ret);
			goto out;
		}
		temp = 0;
		ret = -EINVAL;
		for (k = 0; k < (unsigned int)template_[i].np; k++) {
			char *q = xbuf[IDX[k] / TVMEMSIZE] + IDX[k] % TVMEMSIZE;

			if (memcmp(q, template_[i].result + temp, template_[i].tap[k])) {
				printk(KERN_ERR "alg: skcipher: Chunk test %d failed on %s at page %u for %s\n", j,
				       direction(enc), k, algo);
				hexdump(q, template_[i].tap[k]);
				goto out;
			}
			q += template_[i].tap[k];
			for (n = 0; IDX[k] % TVMEMSIZE + template_[i].tap[k] + n < TVMEMSIZE && q[n]; n++)
				;
			if (n) {
				printk(KERN_ERR "alg: skcipher: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
				       j, direction(enc), k, algo, n);
				hexdump(q, n);
				goto out;
			}
			temp += template_[i].tap[k];
		}
	}
	ret = 0;
out:
	ablkcipher_request_free(req);
out_nobuf:
	testmgr_free_buf(xbuf);
	return ret;
}

static int alg_test_cipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_tfm *tfm = crypto_alloc_base(driver, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER,
					    mask | CRYPTO_ALG_TYPE_MASK);
	int err = 0;

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	if (desc->suite.cipher.enc.vecs)
		err = test_cipher(tfm, ENCRYPT, desc->suite.cipher.enc.vecs, desc->suite.cipher.enc.count);
	if (!err && desc->suite.cipher.dec.vecs)
		err = test_cipher(tfm, DECRYPT, desc->suite.cipher.dec.vecs, desc->suite.cipher.dec.count);
	crypto_free_tfm(tfm);
	return err;
}

static int alg_test_skcipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(driver, type, mask);
	int err = 0;

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: skcipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	if (desc->suite.cipher.enc.vecs)
		err = test_skcipher(tfm, ENCRYPT, desc->suite.cipher.enc.vecs, desc->suite.cipher.enc.count);
	if (!err && desc->suite.cipher.dec.vecs)
		err = test_skcipher(tfm, DECRYPT, desc->suite.cipher.dec.vecs, desc->suite.cipher.dec.count);
	crypto_free_ablkcipher(tfm);
	return err;
}

// For internal algorithms tested through the ones built on them.
[[maybe_unused]] static int alg_test_null(const alg_test_desc *, const char *, u32, u32) { return 0; }

#define HASH_SUITE(v) {.hash = {.vecs = v, .count = sizeof(v) / sizeof(v[0])}}
#define CIPHER_SUITE(e, d)                                                         \
	{.cipher = {.enc = {.vecs = e, .count = sizeof(e) / sizeof(e[0])},        \
		    .dec = {.vecs = d, .count = sizeof(d) / sizeof(d[0])}}}

// Sorted by strcmp order of the name: the look-up is a bisection.
static const alg_test_desc alg_test_descs[] = {
	{.alg = "cbc(aes)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(aes_cbc_enc_tv_template, aes_cbc_dec_tv_template)},
	{.alg = "crc32c", .test = alg_test_crc32c, .fips_allowed = 1, .suite = HASH_SUITE(crc32c_tv_template)},
	{.alg = "ecb(aes)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(aes_enc_tv_template, aes_dec_tv_template)},
	{.alg = "hmac(md5)", .test = alg_test_hash, .suite = HASH_SUITE(hmac_md5_tv_template)},
	{.alg = "hmac(sha1)", .test = alg_test_hash, .fips_allowed = 1, .suite = HASH_SUITE(hmac_sha1_tv_template)},
	{.alg = "md5", .test = alg_test_hash, .suite = HASH_SUITE(md5_tv_template)},
	{.alg = "sha1", .test = alg_test_hash, .fips_allowed = 1, .suite = HASH_SUITE(sha1_tv_template)},
};

static int alg_find_test(const char *alg)
{
	int start = 0;
	int end = (int)(sizeof(alg_test_descs) / sizeof(alg_test_descs[0]));

	while (start < end) {
		int i = (start + end) / 2;
		int diff = strcmp(alg_test_descs[i].alg, alg);

		if (diff > 0) {
			end = i;
			continue;
		}
		if (diff < 0) {
			start = i + 1;
			continue;
		}
		return i;
	}
	return -1;
}

extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	int i, j;
	int rc;

	if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
		char nalg[CRYPTO_MAX_ALG_NAME];

		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
			return -ENAMETOOLONG;
		i = alg_find_test(nalg);
		if (i < 0)
			goto notest;
		return alg_test_cipher(alg_test_descs + i, driver, type, mask);
	}

	i = alg_find_test(alg);
	j = alg_find_test(driver);
	if (i < 0 && j < 0)
		goto notest;
	rc = 0;
	if (i >= 0)
		rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
	if (j >= 0)
		rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);
	return rc;

notest:
	printk(KERN_INFO "alg: No test for %s (%s)\n", alg, driver);
	return 0;
}
EXPORT_SYMBOL_GPL(alg_test);
