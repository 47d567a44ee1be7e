// Known-answer self-tests, run by the crypto manager on every new
// algorithm before generic look-ups may return it.
#include "crypto/hash.h"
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

#include "crypto/testmgr.h"

// Where chunk k of a chunked vector lands in the eight test pages.
static const unsigned int IDX[8] = {32, 32400, 1, 8193, 22222, 17101, 27333, 3000};

struct hash_test_suite {
	const hash_testvec *vecs;
	unsigned int count;
};

struct alg_test_desc {
	const char *alg;
	int (*test)(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	union {
		hash_test_suite hash;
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

// For internal algorithms tested through the ones built on them.
[[maybe_unused]] static int alg_test_null(const alg_test_desc *, const char *, u32, u32) { return 0; }

#define HASH_SUITE(v) {.hash = {.vecs = v, .count = sizeof(v) / sizeof(v[0])}}

// Sorted by strcmp order of the name: the look-up is a bisection.
static const alg_test_desc alg_test_descs[] = {
	{.alg = "crc32c", .test = alg_test_crc32c, .fips_allowed = 1, .suite = HASH_SUITE(crc32c_tv_template)},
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
		// No single-block cipher has vectors here: an "ecb(...)" entry
		// would be run through the cipher test.
		i = alg_find_test(nalg);
		if (i < 0)
			goto notest;
		return alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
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
