// Known-answer self-tests, run by the crypto manager on every new
// algorithm before generic look-ups may return it.
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "crypto/aead.h"
#include "crypto/compress.h"
#include "crypto/rng.h"
#include "vorix/slab.h"
#include "crypto/internal.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/hexdump.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/string.h"

// Checks hash, cipher, AEAD, compression and random-number implementations against stored vectors
// and returns a negative error at a mismatch. alg_test finds table entries by bisection on their
// names, turns away entries without vectors and calls the entry's test function. That function,
// unless it is the null test, loads a transform by driver name, passes it with the vectors to a
// worker and frees it afterwards. The hash, skcipher and AEAD workers copy vectors into scratch
// pages, send requests and wait through a tcrypt_result on their stack, first with contiguous
// data, then with data scattered at the IDX offsets.
#define XBUFSIZE 8
// The page size that IDX values are divided by. An offset of 32400 gives page 7, the last of the
// XBUFSIZE pages, so a larger IDX value than 32767 would need more pages.
#define TVMEMSIZE 4096

#include "crypto/testmgr_types.h"
#include "crypto/testmgr.h"
#include "crypto/testmgr_gen.h"

// Where chunk k of a chunked vector lands in the eight test pages.
static const unsigned int IDX[8] = {32, 32400, 1, 8193, 22222, 17101, 27333, 3000};

// Prints sixteen single bytes to a row, each row led by its offset, without an ASCII column. The
// workers call it after their error line to show the wrong output.
static void hexdump(const void *buf, unsigned int len)
{
	print_hex_dump(KERN_CONT, "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

// Fills the array with separately allocated pages, which need not be adjacent and are not zeroed.
// It either delivers all of them or none, so a caller that gets an error must not call
// testmgr_free_buf.
static int testmgr_alloc_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++) {
		buf[i] = (char *)__get_free_page(GFP_KERNEL);
		if (!buf[i]) {
			// Frees only what was obtained: a failure at i = 3 releases pages 2, 1 and 0 and
			// leaves the failed slot alone.
			while (i-- > 0)
				free_page((unsigned long)buf[i]);
			return -ENOMEM;
		}
	}
	return 0;
}

// Expects an array that testmgr_alloc_buf filled with success, since it frees every slot without
// looking at it.
static void testmgr_free_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++)
		free_page((unsigned long)buf[i]);
}

// Links a request to the worker waiting for it. It lives on the worker's stack and serves one
// request after another, so only one may be in flight at a time.
struct tcrypt_result {
	struct completion completion;
	// Final status of the request, valid once the completion has fired.
	int err;
};

// Callback the workers register on their requests; req->data is the tcrypt_result they passed
// along with it.
static void tcrypt_complete(crypto_async_request *req, int err)
{
	tcrypt_result *res = (tcrypt_result *)req->data;

	// A backlogged request first reports -EINPROGRESS when it leaves the backlog and is started.
	// That is not its end, so waking the worker here would let it read a result that is not
	// written yet.
	if (err == -EINPROGRESS)
		return;
	// The status must be stored before complete(), because the worker may run and read it as soon
	// as it is woken.
	res->err = err;
	complete(&res->completion);
}

// A request's result: at once, or after its completion has run.
static int wait_async_op(tcrypt_result *tr, int ret)
{
	// Both codes mean that the callback will deliver the real status: -EINPROGRESS for a request
	// under way, -EBUSY for one put in the backlog, which the workers allow with
	// CRYPTO_TFM_REQ_MAY_BACKLOG. Anything else is already final.
	if (ret == -EINPROGRESS || ret == -EBUSY) {
		ret = wait_for_completion_interruptible(&tr->completion);
		if (!ret)
			ret = tr->err;
		// Rearms the completion so that the next request using the same tcrypt_result waits for
		// its own callback.
		INIT_COMPLETION(tr->completion);
	}
	return ret;
}

// Runs the vectors without np as one buffer, then those with np split into chunks. Each pass skips
// the other's vectors and numbers its own from 1 in j, so a test number in the log counts within
// one pass and is not an index into the template.
static int test_hash(crypto_ahash *tfm, const hash_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
	unsigned int ds = crypto_ahash_digestsize(tfm);
	unsigned int i, j, k, temp;
	sg_entry sg[8];
	// Holds the largest digest this test can take: ds bytes of it are compared, so a digest size
	// above 64 would read past its end.
	char result[64];
	char *xbuf[XBUFSIZE];
	tcrypt_result tresult;
	// Preset for the two early exits, failure to get the pages and failure to get the request.
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		return ret;
	init_completion(&tresult.completion);
	ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		printk(KERN_ERR "alg: hash: Failed to allocate request for %s\n", algo);
		goto out_noreq;
	}
	// The request is set up once and reused for each vector; only its data, result and length
	// change later.
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &tresult);

	for (i = 0, j = 0; i < tcount; i++) {
		if (template_[i].np)
			continue;
		j++;
		// Wipes the previous digest, so a driver that writes nothing cannot pass on the output of
		// the vector before.
		memset(result, 0, 64);
		memcpy(xbuf[0], template_[i].plaintext, template_[i].psize);
		sg_init_one(&sg[0], xbuf[0], template_[i].psize);
		// A zero ksize marks an unkeyed vector, for which setkey is not called at all.
		if (template_[i].ksize) {
			// Drops the flags left from earlier setkey calls, so each keyed vector starts from the
			// same state.
			crypto_ahash_clear_flags(tfm, ~0u);
			ret = crypto_ahash_setkey(tfm, (const u8 *)template_[i].key, template_[i].ksize);
			if (ret) {
				printk(KERN_ERR "alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
				goto out;
			}
		}
		ahash_request_set_crypt(req, sg, (u8 *)result, template_[i].psize);
		// The digest call covers start, data and final in one request; wait_async_op turns an
		// asynchronous answer into a plain return code.
		ret = wait_async_op(&tresult, crypto_ahash_digest(req));
		if (ret) {
			printk(KERN_ERR "alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo, -ret);
			goto out;
		}
		// Compares as many bytes as the transform says its digest has, not a length taken from the
		// vector, so the template's digest must hold at least that many.
		if (memcmp(result, template_[i].digest, ds)) {
			printk(KERN_ERR "alg: hash: Test %d failed for %s\n", j, algo);
			hexdump(result, ds);
			ret = -EINVAL;
			goto out;
		}
	}

	// Second pass: the same check with the message scattered over pages, which makes the driver
	// walk a scatterlist whose pieces start at odd offsets and cross from page to page.
	for (i = 0, j = 0; i < tcount; i++) {
		if (!template_[i].np)
			continue;
		j++;
		memset(result, 0, 64);
		// Marks entry np - 1 as the end of the list. The sg array and IDX both have eight entries,
		// so a vector may have at most eight chunks.
		sg_init_table(sg, template_[i].np);
		for (k = 0, temp = 0; k < template_[i].np; k++) {
			// A chunk has to end inside its page, as the next array slot is an unrelated page.
			// Chunk 1 is the tightest: 32400 is offset 3728 of page 7, which leaves it 368 bytes.
			if (WARN_ON(IDX[k] % TVMEMSIZE + template_[i].tap[k] > TVMEMSIZE)) {
				ret = -EINVAL;
				goto out;
			}
			// Splits the IDX value into page and offset: 22222 becomes page 5, offset 1742. Chunks
			// 0, 2 and 7 all land in page 0, at offsets 32, 1 and 3000, so a vector's chunk 2 may
			// be at most 31 bytes long or it runs into chunk 0.
			char *p = xbuf[IDX[k] / TVMEMSIZE] + IDX[k] % TVMEMSIZE;
			memcpy(p, template_[i].plaintext + temp, template_[i].tap[k]);
			sg_set_buf(&sg[k], p, template_[i].tap[k]);
			// Running position in the plaintext: taps of 10 and 20 make the second chunk start at
			// byte 10. The taps must add up to psize, which is the length the request is given.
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
	// Needed when there are no vectors: both loops are then skipped and ret still holds the preset
	// -ENOMEM.
	ret = 0;
// The labels undo the set-up in reverse order; the earlier failure jumps past the free of a
// request that was never allocated.
out:
	ahash_request_free(req);
out_noreq:
	testmgr_free_buf(xbuf);
	return ret;
}

// Loads the transform by driver name, so the vectors run on that implementation and not on
// whichever one the generic name would select. The entry must have been filled by HASH_SUITE,
// since suite.hash is what gets read.
extern "C" int alg_test_hash(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_ahash *tfm = crypto_alloc_ahash(driver, type, mask);

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		// The failed pointer carries the error code itself, and there is nothing to free.
		return (int)PTR_ERR(tfm);
	}
	int err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count);
	crypto_free_ahash(tfm);
	return err;
}

// Runs the ordinary hash vectors first, then checks what they cannot see: that the running state
// is a plain 32-bit value in the descriptor and that final returns its complement.
extern "C" int alg_test_crc32c(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	int err = alg_test_hash(desc, driver, type, mask);

	if (err)
		return err;
	// The synchronous interface is loaded for the same driver because its descriptor context can
	// be written directly.
	crypto_shash *tfm = crypto_alloc_shash(driver, type, mask);
	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	// A loop that runs once, so that break leads to the common free of the transform below.
	do {
		SHASH_DESC_ON_STACK(sdesc, HASH_MAX_DESCSIZE);
		u32 val;

		// The descriptor is filled in by hand and its init is not called; the state comes from the
		// value stored straight into the context.
		sdesc->tfm = tfm;
		sdesc->flags = 0;
		*(u32 *)shash_desc_ctx(sdesc) = 420553207;
		// With no update in between, the result depends on the stored state alone: 420553207 has
		// to come back as its bitwise complement, 3874414088.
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

// The workers use these directly as a truth value, so DECRYPT has to stay zero and ENCRYPT
// non-zero.
enum { ENCRYPT = 1, DECRYPT = 0 };

static const char *direction(int enc) { return enc == ENCRYPT ? "encryption" : "decryption"; }

// Single-block ciphers, tested through their "ecb(...)" vectors one block
// at a time in place.
static int test_cipher(crypto_tfm *tfm, int enc, const cipher_testvec *template_, unsigned int tcount)
{
	// The driver name is used in messages only; the transform itself is already chosen by the
	// caller.
	const char *algo = crypto_tfm_alg_driver_name(tfm);
	unsigned int bs = crypto_tfm_alg_blocksize(tfm);
	char *xbuf[XBUFSIZE];
	unsigned int i, j, k;
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		return ret;
	for (i = 0, j = 0; i < tcount; i++) {
		// Chunked vectors are left out, as this interface takes plain pointers to single blocks
		// and no scatterlist.
		if (template_[i].np)
			continue;
		j++;
		// Set before the length check, whose failure goes straight to the exit with this value.
		ret = -EINVAL;
		if (WARN_ON(template_[i].ilen > PAGE_SIZE))
			goto out;
		char *data = xbuf[0];
		memcpy(data, template_[i].input, template_[i].ilen);
		crypto_tfm_clear_flags(tfm, ~0u);
		// Asks setkey to reject weak keys; vectors with wk set use it, usually together with fail,
		// to test the refusal. All flags were cleared just before, so the request does not carry
		// over to the next vector.
		if (template_[i].wk)
			crypto_tfm_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
		ret = tfm->ops.cipher.cit_setkey(tfm, (const u8 *)template_[i].key, template_[i].klen);
		// True when setkey and the vector disagree. With ret = 0 and fail = 1 both sides are true,
		// an unwanted success; with ret = -22 and fail = 0 both are false, an unwanted refusal.
		// The other two combinations are as expected.
		if ((ret == 0) == (template_[i].fail != 0)) {
			printk(KERN_ERR "alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
			       crypto_tfm_get_flags(tfm));
			// An unwanted success has ret 0 and needs an error code of its own, or the test would
			// count as passed.
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			// The refusal was expected, so the vector has passed; without a key there is nothing
			// to run.
			continue;
		}
		// Handles whole blocks only: with bs = 16 and ilen = 32 it runs at k = 0 and 16, and with
		// ilen = 20 only at 0. Source and destination are the same block.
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
	// After an expected setkey refusal in the last vector, ret still holds the refusal's error
	// code, so success has to be set explicitly.
	ret = 0;
out:
	testmgr_free_buf(xbuf);
	return ret;
}

// Sends each vector as an asynchronous request that works in place, once contiguous and once in
// chunks. Vectors with np are the chunked ones, as in test_hash. The key check follows the same
// rules as in test_cipher.
static int test_skcipher(crypto_ablkcipher *tfm, int enc, const cipher_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
	unsigned int i, j, k, n, temp;
	char *xbuf[XBUFSIZE];
	tcrypt_result result;
	sg_entry sg[8];
	// Room for the longest IV this test can take; the copies below use the transform's ivsize as
	// their length, which must not exceed 32.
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
		// Done afresh for each vector because a cipher mode may update the IV buffer while it
		// works. A vector without an IV gets zeros.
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
		// The same list is source and destination, so the output replaces the input in the page
		// and can be compared there.
		ablkcipher_request_set_crypt(req, sg, sg, template_[i].ilen, iv);
		ret = wait_async_op(&result, enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req));
		if (ret) {
			printk(KERN_ERR "alg: skcipher: %s failed on test %d for %s: ret=%d\n", direction(enc), j, algo,
			       -ret);
			goto out;
		}
		// Only rlen bytes are checked, so a vector may state a result shorter than its input.
		if (memcmp(data, template_[i].result, template_[i].rlen)) {
			printk(KERN_ERR "alg: skcipher: Test %d failed on %s for %s\n", j, direction(enc), algo);
			hexdump(data, template_[i].rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	// Second pass, for vectors with np. After the request it checks each chunk's content and also
	// the bytes right behind it.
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
		// Lays out the chunks by IDX, with a zero byte behind each that does not reach the page
		// end. That byte needs room too: chunk 2 starts at offset 1 and chunk 0 at 32, so chunk 2
		// may have at most 30 bytes, which puts its zero at offset 31.
		for (k = 0; k < (unsigned int)template_[i].np; k++) {
			ret = -EINVAL;
			if (WARN_ON(IDX[k] % TVMEMSIZE + template_[i].tap[k] > TVMEMSIZE))
				goto out;
			char *q = xbuf[IDX[k] / TVMEMSIZE] + IDX[k] % TVMEMSIZE;
			memcpy(q, template_[i].input + temp, template_[i].tap[k]);
			// A zero after the chunk shows an overwrite.
			if (IDX[k] % TVMEMSIZE + template_[i].tap[k] < TVMEMSIZE)
				q[template_[i].tap[k]] = 0;
			// The entry covers the chunk without the zero behind it, so a correct cipher never
			// touches that byte.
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
		// From here on only a mismatch leaves the loop early, and each such exit returns this
		// value.
		ret = -EINVAL;
		// temp walks through the expected result in the same steps as it did through the input,
		// since a chunk's output has the length of its input.
		for (k = 0; k < (unsigned int)template_[i].np; k++) {
			char *q = xbuf[IDX[k] / TVMEMSIZE] + IDX[k] % TVMEMSIZE;

			if (memcmp(q, template_[i].result + temp, template_[i].tap[k])) {
				printk(KERN_ERR "alg: skcipher: Chunk test %d failed on %s at page %u for %s\n", j,
				       direction(enc), k, algo);
				hexdump(q, template_[i].tap[k]);
				goto out;
			}
			// Moves to the first byte behind the chunk, where the zero was put.
			q += template_[i].tap[k];
			// Counts non-zero bytes from there up to the first zero or the page end. An untouched
			// zero stops it at n = 0. A chunk that fills its page, such as 368 bytes for chunk 1,
			// also gives 0, because the bound is tested before q[n] is read.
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
	// After a chunked vector has passed, ret is still the -EINVAL set before the comparison, so
	// this line is what turns a finished run into success.
	ret = 0;
out:
	ablkcipher_request_free(req);
out_nobuf:
	testmgr_free_buf(xbuf);
	return ret;
}

// Tests a bare block cipher. It is not in the table; alg_test calls it directly with the entry of
// the matching ecb name, whose cipher vectors it shares with alg_test_skcipher.
static int alg_test_cipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	// Forces the type bits to the single-block cipher and sets all type bits in the mask, so the
	// look-up compares the full type and does not settle for another kind of algorithm under the
	// same driver name.
	crypto_tfm *tfm = crypto_alloc_base(driver, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER,
					    mask | CRYPTO_ALG_TYPE_MASK);
	int err = 0;

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	// A direction without vectors is skipped. Decryption runs only if encryption passed, so the
	// first error is the one returned.
	if (desc->suite.cipher.enc.vecs)
		err = test_cipher(tfm, ENCRYPT, desc->suite.cipher.enc.vecs, desc->suite.cipher.enc.count);
	if (!err && desc->suite.cipher.dec.vecs)
		err = test_cipher(tfm, DECRYPT, desc->suite.cipher.dec.vecs, desc->suite.cipher.dec.count);
	crypto_free_tfm(tfm);
	return err;
}

// Tests both directions on one transform. An entry made with STREAM_SUITE, such as salsa20, has no
// decryption vectors and runs encryption only.
extern "C" int alg_test_skcipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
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

// One AEAD request's outcome, against a vector that may expect the tag
// check to refuse it: 0 to compare the result, 1 when the vector passed
// already, else the test's error.
static int aead_outcome(tcrypt_result *tr, int ret, const aead_testvec *t, int enc, const char *what, unsigned int j,
			const char *algo)
{
	// Has to be noted before the wait, which replaces the queueing code with the final status.
	bool async = ret == -EINPROGRESS || ret == -EBUSY;

	ret = wait_async_op(tr, ret);
	// Any error an asynchronous request ends with counts as the refusal.
	if (t->novrfy && (ret == -EBADMSG || (async && ret)))
		return 1;
	// The vector's tag is meant to be refused, but the request succeeded. The 0 must become an
	// error here, or the caller would go on to compare the output.
	if (ret == 0 && t->novrfy) {
		printk(KERN_ERR "alg: aead: %s failed on %s %d for %s: ret was 0, expected -EBADMSG\n", direction(enc),
		       what, j, algo);
		return -EBADMSG;
	}
	// Also catches a vector that expects a refusal but gets a synchronous error other than
	// -EBADMSG: a plain -EINVAL, say, fails the test.
	if (ret) {
		printk(KERN_ERR "alg: aead: %s failed on %s %d for %s: ret=%d\n", direction(enc), what, j, algo, -ret);
		return ret;
	}
	return 0;
}

// Sets a vector's key and gives one of three answers: 0 when the key is in place, 1 when the
// expected refusal came, negative when setkey and the vector disagree. Callers must test for
// negative first, because 1 means go on to the next vector, not failure.
static int aead_setkey_checked(crypto_aead *tfm, const aead_testvec *t, const char *what, unsigned int j,
			       const char *algo)
{
	crypto_aead_clear_flags(tfm, ~0u);
	if (t->wk)
		tfm->base.flags |= CRYPTO_TFM_REQ_WEAK_KEY;
	int ret = crypto_aead_setkey(tfm, (const u8 *)t->key, t->klen);
	if ((ret == 0) == (t->fail != 0)) {
		printk(KERN_ERR "alg: aead: setkey failed on %s %d for %s: flags=%x\n", what, j, algo,
		       crypto_aead_get_flags(tfm));
		// Keeps setkey's own error for an unwanted refusal and supplies -EINVAL for an unwanted
		// success.
		return ret ? ret : -EINVAL;
	}
	// A refusal the vector expects: 1, go to the next one.
	return ret ? 1 : 0;
}

// Works like test_skcipher, with two additions: a second set of pages for the associated data and
// an authentication tag that makes output and input differ in length. Encryption appends the tag,
// decryption expects it at the end of the input.
static int test_aead(crypto_aead *tfm, int enc, const aead_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
	unsigned int i, j, k, n, temp, authsize;
	// Separate page sets are needed because text chunks and associated-data chunks are both placed
	// by IDX and would otherwise overwrite each other.
	char *xbuf[XBUFSIZE], *axbuf[XBUFSIZE];
	tcrypt_result result;
	sg_entry sg[8], asg[8];
	char iv[32];
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		return ret;
	// On failure only xbuf exists, so the exit goes to the last label and frees just that.
	if (testmgr_alloc_buf(axbuf))
		goto out_noaxbuf;
	init_completion(&result.completion);
	aead_request *req;
	req = aead_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		printk(KERN_ERR "alg: aead: Failed to allocate request for %s\n", algo);
		goto out_noreq;
	}
	aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &result);

	for (i = 0, j = 0; i < tcount; i++) {
		const aead_testvec *t = &template_[i];

		if (t->np)
			continue;
		j++;
		memset(iv, 0, 32);
		if (t->iv)
			memcpy(iv, t->iv, crypto_aead_ivsize(tfm));
		// The tag size is the difference between the two lengths, whichever is longer. Encrypting
		// 16 bytes into 32 and decrypting 32 into 16 both give 16.
		authsize = t->rlen > t->ilen ? t->rlen - t->ilen : t->ilen - t->rlen;
		ret = -EINVAL;
		// The tag is written after the input when encrypting.
		if (WARN_ON(t->ilen + (enc ? authsize : 0) > PAGE_SIZE || t->rlen > PAGE_SIZE || t->alen > PAGE_SIZE))
			goto out;
		char *input = xbuf[0], *assoc = axbuf[0];
		memcpy(input, t->input, t->ilen);
		memcpy(assoc, t->assoc, t->alen);
		ret = aead_setkey_checked(tfm, t, "test", j, algo);
		// Negative ends the test; the positive answer that follows means the key was refused as
		// expected.
		if (ret < 0)
			goto out;
		if (ret)
			continue;
		ret = crypto_aead_setauthsize(tfm, authsize);
		if (ret) {
			printk(KERN_ERR "alg: aead: Failed to set authsize to %u on test %d for %s\n", authsize, j, algo);
			goto out;
		}
		// An encryption needs the list to cover the tag it appends: 16 bytes of input with a
		// 16-byte tag make an entry of 32. For decryption ilen already includes the tag.
		sg_init_one(&sg[0], input, t->ilen + (enc ? authsize : 0));
		sg_init_one(&asg[0], assoc, t->alen);
		// The length given is that of the input alone, even though the list is longer when
		// encrypting.
		aead_request_set_crypt(req, sg, sg, t->ilen, (u8 *)iv);
		aead_request_set_assoc(req, asg, t->alen);
		ret = aead_outcome(&result, enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req), t, enc, "test", j,
				   algo);
		// As with the key check, negative is a failure, while 1 means the tag was refused as the
		// vector wanted and there is no output to compare.
		if (ret < 0)
			goto out;
		if (ret)
			continue;
		// When encrypting, rlen includes the tag, so this one comparison checks ciphertext and tag
		// together.
		if (memcmp(input, t->result, t->rlen)) {
			printk(KERN_ERR "alg: aead: Test %d failed on %s for %s\n", j, direction(enc), algo);
			hexdump(input, t->rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	// Second pass: text in chunks, associated data in chunks or whole, and a check for writes
	// beyond each text chunk.
	for (i = 0, j = 0; i < tcount; i++) {
		const aead_testvec *t = &template_[i];

		if (!t->np)
			continue;
		j++;
		memset(iv, 0, 32);
		if (t->iv)
			memcpy(iv, t->iv, crypto_aead_ivsize(tfm));
		authsize = t->rlen > t->ilen ? t->rlen - t->ilen : t->ilen - t->rlen;
		ret = aead_setkey_checked(tfm, t, "chunk test", j, algo);
		if (ret < 0)
			goto out;
		if (ret)
			continue;
		// Covers the layout checks that follow, down to the call that sets the tag size.
		ret = -EINVAL;
		// A decryption's last chunk carries the whole tag.
		if (WARN_ON(t->np > 8 || t->anp > 8 || (!enc && t->tap[t->np - 1] < authsize)))
			goto out;
		// Entries 0 to np - 1 are used; the check above keeps np within the eight entries of sg
		// and IDX.
		sg_init_table(sg, t->np);
		for (k = 0, temp = 0; k < (unsigned int)t->np; k++) {
			unsigned int off = IDX[k] % TVMEMSIZE;

			// The last chunk has room for the tag an encryption appends.
			n = t->tap[k] + (enc && k == (unsigned int)t->np - 1 ? authsize : 0);
			// n includes the tag room, so the last chunk of an encryption has to fit its page
			// together with its tag. With a 16-byte tag, a last chunk at index 1 may have 352
			// bytes of input instead of 368.
			if (WARN_ON(off + n > TVMEMSIZE))
				goto out;
			char *q = xbuf[IDX[k] / TVMEMSIZE] + off;
			memcpy(q, t->input + temp, t->tap[k]);
			// A zero after the chunk shows an overwrite.
			if (off + n < TVMEMSIZE)
				q[n] = 0;
			// Uses n rather than tap, so that the list reaches over the tag room in the last
			// chunk.
			sg_set_buf(&sg[k], q, n);
			// Advances by tap because the tag room is not part of the input.
			temp += t->tap[k];
		}
		ret = crypto_aead_setauthsize(tfm, authsize);
		if (ret) {
			printk(KERN_ERR "alg: aead: Failed to set authsize to %u on chunk test %d for %s\n", authsize, j,
			       algo);
			goto out;
		}
		// Set again because the successful setauthsize call has left 0 in ret, and the checks
		// below exit without setting it.
		ret = -EINVAL;
		// A chunked text may come with associated data in one piece; anp = 0 selects that, and the
		// data then sits at the start of the first page.
		if (t->anp) {
			sg_init_table(asg, t->anp);
			for (k = 0, temp = 0; k < (unsigned int)t->anp; k++) {
				unsigned int off = IDX[k] % TVMEMSIZE;

				if (WARN_ON(off + t->atap[k] > TVMEMSIZE))
					goto out;
				char *q = axbuf[IDX[k] / TVMEMSIZE] + off;
				memcpy(q, t->assoc + temp, t->atap[k]);
				// No zero is put behind these chunks: the associated data is only read, and the
				// checks after the request look at the text pages alone.
				sg_set_buf(&asg[k], q, t->atap[k]);
				temp += t->atap[k];
			}
		} else {
			if (WARN_ON(t->alen > PAGE_SIZE))
				goto out;
			memcpy(axbuf[0], t->assoc, t->alen);
			sg_init_one(&asg[0], axbuf[0], t->alen);
		}
		aead_request_set_crypt(req, sg, sg, t->ilen, (u8 *)iv);
		aead_request_set_assoc(req, asg, t->alen);
		ret = aead_outcome(&result, enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req), t, enc,
				   "chunk test", j, algo);
		if (ret < 0)
			goto out;
		if (ret)
			continue;
		ret = -EINVAL;
		// Goes through the chunks in the order they were laid out, first comparing the output and
		// then looking at what follows it.
		for (k = 0, temp = 0; k < (unsigned int)t->np; k++) {
			unsigned int off = IDX[k] % TVMEMSIZE;
			bool last = k == (unsigned int)t->np - 1;
			char *q = xbuf[IDX[k] / TVMEMSIZE] + off;

			n = t->tap[k];
			// The last chunk's output is longer or shorter than its input by the tag. With a tap
			// of 20 and a 16-byte tag, encryption has 36 bytes to compare and decryption 4. The
			// earlier check that the last tap holds the whole tag keeps the subtraction from
			// wrapping below zero.
			if (last)
				n = enc ? n + authsize : n - authsize;
			if (memcmp(q, t->result + temp, n)) {
				printk(KERN_ERR "alg: aead: Chunk test %d failed on %s at page %u for %s\n", j,
				       direction(enc), k, algo);
				hexdump(q, n);
				goto out;
			}
			q += n;
			// Number of wrong bytes found behind the output; zero means the place was left as
			// prepared.
			unsigned int bad = 0;
			// Behind a decryption's last output lies the tag and not a zero byte, so it is
			// compared with the input. If temp is 40 and n is 4, the tag is expected as it stood
			// at input byte 44. The other chunks are scanned up to the first zero, as in
			// test_skcipher.
			if (last && !enc) {
				// Decryption leaves the tag where it was.
				if (memcmp(q, t->input + temp + n, authsize))
					bad = authsize;
			} else {
				while (off + n + bad < TVMEMSIZE && q[bad])
					bad++;
			}
			if (bad) {
				printk(KERN_ERR "alg: aead: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
				       j, direction(enc), k, algo, bad);
				hexdump(q, bad);
				goto out;
			}
			// Result and input offsets agree for all chunks before the last, so stepping by tap
			// serves both.
			temp += t->tap[k];
		}
	}
	// Replaces the -EINVAL of the comparison stage, or the 1 of an expected refusal, which must
	// not reach the caller.
	ret = 0;
out:
	aead_request_free(req);
out_noreq:
	testmgr_free_buf(axbuf);
out_noaxbuf:
	testmgr_free_buf(xbuf);
	return ret;
}

// Encryption vectors go first, and decryption is tried only if they pass; either set may be
// missing.
extern "C" int alg_test_aead(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_aead *tfm = crypto_alloc_aead(driver, type, mask);
	int err = 0;

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: aead: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	if (desc->suite.aead.enc.vecs)
		err = test_aead(tfm, ENCRYPT, desc->suite.aead.enc.vecs, desc->suite.aead.enc.count);
	if (!err && desc->suite.aead.dec.vecs)
		err = test_aead(tfm, DECRYPT, desc->suite.aead.dec.vecs, desc->suite.aead.dec.count);
	crypto_free_aead(tfm);
	return err;
}

// Size of the output buffer in the compression tests and also the upper limit for a vector's
// input. A longer vector needs this raised, and the buffers are on the stack.
#define COMP_BUF_SIZE 512

// Runs one direction of a one-shot compressor through its operation table, without requests or
// waiting. It can return at any point because it holds nothing that needs freeing.
static int test_comp_dir(crypto_tfm *tfm, bool comp, const comp_testvec *tv, unsigned int count)
{
	const char *algo = crypto_tfm_alg_driver_name(tfm);
	const char *lower = comp ? "compression" : "decompression";
	const char *upper = comp ? "Compression" : "Decompression";
	char result[COMP_BUF_SIZE];

	for (unsigned int i = 0; i < count; i++) {
		// Goes in as the room in result and comes back as the length written, so it has to be set
		// again for each vector.
		unsigned int dlen = COMP_BUF_SIZE;
		int ret;

		// inlen is signed in the vector; a negative value would turn into a huge length in the
		// cast below.
		if (WARN_ON(tv[i].inlen < 0 || tv[i].inlen > COMP_BUF_SIZE))
			return -EINVAL;
		memset(result, 0, sizeof(result));
		if (comp)
			ret = tfm->ops.compress.cot_compress(tfm, (const u8 *)tv[i].input, (unsigned int)tv[i].inlen,
							     (u8 *)result, &dlen);
		else
			ret = tfm->ops.compress.cot_decompress(tfm, (const u8 *)tv[i].input, (unsigned int)tv[i].inlen,
							       (u8 *)result, &dlen);
		if (ret) {
			printk(KERN_ERR "alg: comp: %s failed on test %d for %s: ret=%d\n", lower, i + 1, algo, -ret);
			return ret;
		}
		// The length is checked before the content, so the comparison below never reads beyond the
		// vector's expected output.
		if (dlen != (unsigned int)tv[i].outlen) {
			printk(KERN_ERR "alg: comp: %s test %d failed for %s: output len = %d\n", upper, i + 1, algo,
			       (int)dlen);
			return -EINVAL;
		}
		if (memcmp(result, tv[i].output, dlen)) {
			printk(KERN_ERR "alg: comp: %s test %d failed for %s\n", upper, i + 1, algo);
			hexdump(result, dlen);
			return -EINVAL;
		}
	}
	return 0;
}

// Tests compression and then, if that passed, decompression on the same transform. There is no
// test for missing vectors here, because a count of zero makes test_comp_dir return 0 at once.
extern "C" int alg_test_comp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_tfm *tfm = crypto_alloc_base(driver, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_COMPRESS,
					    mask | CRYPTO_ALG_TYPE_MASK);

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: comp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	int err = test_comp_dir(tfm, true, desc->suite.comp.comp.vecs, desc->suite.comp.comp.count);
	if (!err)
		err = test_comp_dir(tfm, false, desc->suite.comp.decomp.vecs, desc->suite.comp.decomp.count);
	crypto_free_tfm(tfm);
	return err;
}

// An update may stop for want of room (-EAGAIN), but only once all its
// input is taken.
static bool pcomp_update_failed(int res, const comp_request *req)
{
	// With -EAGAIN and avail_in = 0 the step is fine and the test goes on; with -EAGAIN and 5
	// bytes left it has failed. Any other negative code is a failure, and zero or more is not.
	return res < 0 && (res != -EAGAIN || req->avail_in);
}

// Feeds each vector in two halves through setup, init, two updates and final, in that order, so
// that the algorithm has to keep its state between calls. The input and output windows are both
// split, so it may run out of either in the middle.
static int test_pcomp_dir(crypto_pcomp *tfm, bool comp, const pcomp_testvec *tv, unsigned int count)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_pcomp_tfm(tfm));
	const char *lower = comp ? "compression" : "decompression";
	const char *upper = comp ? "Compression" : "Decompression";
	pcomp_alg *alg = crypto_pcomp_alg(tfm);
	char result[COMP_BUF_SIZE];

	for (unsigned int i = 0; i < count; i++) {
		const pcomp_testvec *t = &tv[i];
		comp_request req;
		// Sum of the byte counts the calls return, kept apart from the request's own book-keeping
		// so the two can be checked against each other.
		unsigned int produced = 0;
		int res;

		// Both lengths are limited, as outlen also sets the output windows below and the length of
		// the final comparison.
		if (WARN_ON(t->inlen < 0 || t->inlen > COMP_BUF_SIZE || t->outlen < 0 || t->outlen > COMP_BUF_SIZE))
			return -EINVAL;
		res = comp ? alg->compress_setup(tfm, (void *)t->params, t->paramsize)
			   : alg->decompress_setup(tfm, (void *)t->params, t->paramsize);
		if (res) {
			printk(KERN_ERR "alg: pcomp: %s setup failed on test %d for %s: error=%d\n", lower, i + 1, algo,
			       res);
			return res;
		}
		res = comp ? alg->compress_init(tfm) : alg->decompress_init(tfm);
		if (res) {
			printk(KERN_ERR "alg: pcomp: %s init failed on test %d for %s: error=%d\n", lower, i + 1, algo,
			       res);
			return res;
		}
		memset(result, 0, sizeof(result));
		req.next_in = t->input;
		// The halves round differently so that they add up: an inlen of 7 gives 3 bytes now and (7
		// + 1) / 2 = 4 with the second update.
		req.avail_in = (unsigned int)t->inlen / 2;
		req.next_out = result;
		req.avail_out = (unsigned int)t->outlen / 2;
		for (int half = 0; half < 2; half++) {
			// Adds to what is left instead of overwriting it, so input not taken in the first
			// round stays counted.
			if (half)
				req.avail_in += ((unsigned int)t->inlen + 1) / 2;
			res = comp ? alg->compress_update(tfm, &req) : alg->decompress_update(tfm, &req);
			if (pcomp_update_failed(res, &req)) {
				printk(KERN_ERR "alg: pcomp: %s update failed on test %d for %s: error=%d\n", lower, i + 1,
				       algo, res);
				return res;
			}
			// A tolerated -EAGAIN is negative and must not be added to the total.
			if (res > 0)
				produced += (unsigned int)res;
		}
		// Opens the rest of the buffer for final. With outlen 71 the first window was 35, so 477
		// more are added and the windows total 512. What final leaves in avail_out therefore tells
		// how much was written.
		req.avail_out += COMP_BUF_SIZE - (unsigned int)t->outlen / 2;
		res = comp ? alg->compress_final(tfm, &req) : alg->decompress_final(tfm, &req);
		if (res < 0) {
			printk(KERN_ERR "alg: pcomp: %s final failed on test %d for %s: error=%d\n", lower, i + 1, algo,
			       res);
			return res;
		}
		produced += (unsigned int)res;
		// Length according to the output window: 512 less the room left. The next check takes the
		// sum of the returned counts, so an algorithm that updates the request but returns a wrong
		// count is caught too.
		if (COMP_BUF_SIZE - req.avail_out != (unsigned int)t->outlen) {
			printk(KERN_ERR "alg: comp: %s test %d failed for %s: output len = %d (expected %d)\n", upper, i + 1,
			       algo, (int)(COMP_BUF_SIZE - req.avail_out), t->outlen);
			return -EINVAL;
		}
		if (produced != (unsigned int)t->outlen) {
			printk(KERN_ERR "alg: comp: %s test %d failed for %s: returned len = %u (expected %d)\n", upper,
			       i + 1, algo, produced, t->outlen);
			return -EINVAL;
		}
		// Compared last, once both lengths are known to equal outlen.
		if (memcmp(result, t->output, (size_t)t->outlen)) {
			printk(KERN_ERR "alg: pcomp: %s test %d failed for %s\n", upper, i + 1, algo);
			hexdump(result, (unsigned int)t->outlen);
			return -EINVAL;
		}
	}
	return 0;
}

// Same course as alg_test_comp, on the vectors that come with setup parameters.
extern "C" int alg_test_pcomp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_pcomp *tfm = crypto_alloc_pcomp(driver, type, mask);

	if (IS_ERR(tfm)) {
		printk(KERN_ERR "alg: pcomp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	int err = test_pcomp_dir(tfm, true, desc->suite.pcomp.comp.vecs, desc->suite.pcomp.comp.count);
	if (!err)
		err = test_pcomp_dir(tfm, false, desc->suite.pcomp.decomp.vecs, desc->suite.pcomp.decomp.count);
	crypto_free_pcomp(tfm);
	return err;
}

// Seeds the generator from each vector, draws output loops times and compares the last draw. Since
// it is deterministic for a given seed, the result can be known in advance.
static int test_cprng(crypto_rng *tfm, const cprng_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
	unsigned int seedsize = (unsigned int)crypto_rng_seedsize(tfm);
	int err = 0;
	u8 result[32];

	// Asks for at least one byte, so a generator with no seed does not lead to a zero-sized
	// allocation.
	u8 *seed = (u8 *)kmalloc(seedsize ? seedsize : 1, GFP_KERNEL);
	if (!seed) {
		printk(KERN_ERR "alg: cprng: Failed to allocate seed space for %s\n", algo);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < tcount; i++) {
		const cprng_testvec *t = &template_[i];

		// A vector must fit the generator's seed and the result buffer.
		if (WARN_ON((unsigned int)(t->vlen + t->klen + t->dtlen) > seedsize || t->rlen > sizeof(result))) {
			err = -EINVAL;
			break;
		}
		memset(result, 0, sizeof(result));
		// The seed is laid out as v, then key, then dt, without gaps: with 16 bytes each, key
		// starts at 16 and dt at 32. Vector and generator must agree on this order.
		memcpy(seed, t->v, t->vlen);
		memcpy(seed + t->vlen, t->key, t->klen);
		memcpy(seed + t->vlen + t->klen, t->dt, t->dtlen);
		err = crypto_rng_reset(tfm, seed, seedsize);
		if (err) {
			printk(KERN_ERR "alg: cprng: Failed to reset rng for %s\n", algo);
			break;
		}
		// Each round overwrites result, so only the last one is compared; the earlier ones move
		// the generator's state forward.
		for (unsigned int j = 0; j < t->loops; j++) {
			err = crypto_rng_get_bytes(tfm, result, t->rlen);
			// Success here is the number of bytes delivered, not 0, so the return value is
			// compared with the length requested.
			if (err != t->rlen) {
				printk(KERN_ERR "alg: cprng: Failed to obtain the correct amount of random data for %s (requested %d, got %d)\n",
				       algo, t->rlen, err);
				// A short count is no error code of its own.
				if (err >= 0)
					err = -EINVAL;
				goto out;
			}
		}
		// err holds the positive byte count of the last draw and would look like a failure to the
		// caller.
		err = 0;
		if (memcmp(result, t->result, t->rlen)) {
			// Tests are numbered from 0 in this message, while the other workers start at 1.
			printk(KERN_ERR "alg: cprng: Test %d failed for %s\n", i, algo);
			hexdump(result, t->rlen);
			err = -EINVAL;
			break;
		}
	}
// Reached by goto from the inner loop, by break from the outer one and at the normal end; the seed
// buffer is freed on each of these ways.
out:
	kfree(seed);
	return err;
}

extern "C" int alg_test_cprng(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	crypto_rng *rng = crypto_alloc_rng(driver, type, mask);

	if (IS_ERR(rng)) {
		printk(KERN_ERR "alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
		return (int)PTR_ERR(rng);
	}
	int err = test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);
	crypto_free_rng(rng);
	return err;
}

// For internal algorithms tested through the ones built on them.
extern "C" int alg_test_null(const alg_test_desc *, const char *, u32, u32) { return 0; }

// The count comes from sizeof, so these macros work on true arrays only; a pointer would compile
// and give a wrong count. The macro must match the entry's test function, which reads just its own
// member of suite.
#define HASH_SUITE(v) {.hash = {.vecs = v, .count = sizeof(v) / sizeof(v[0])}}
#define AEAD_SUITE(e, d)                                                           \
	{.aead = {.enc = {.vecs = e, .count = sizeof(e) / sizeof(e[0])},          \
		  .dec = {.vecs = d, .count = sizeof(d) / sizeof(d[0])}}}
#define CIPHER_SUITE(e, d)                                                         \
	{.cipher = {.enc = {.vecs = e, .count = sizeof(e) / sizeof(e[0])},        \
		    .dec = {.vecs = d, .count = sizeof(d) / sizeof(d[0])}}}
// For ciphers tested in one direction. The empty dec has a null vecs pointer, which makes the
// skcipher test skip decryption.
#define STREAM_SUITE(e) {.cipher = {.enc = {.vecs = e, .count = sizeof(e) / sizeof(e[0])}, .dec = {}}}
#define COMP_SUITE(c, d)                                                           \
	{.comp = {.comp = {.vecs = c, .count = sizeof(c) / sizeof(c[0])},         \
		  .decomp = {.vecs = d, .count = sizeof(d) / sizeof(d[0])}}}
#define CPRNG_SUITE(v) {.cprng = {.vecs = v, .count = sizeof(v) / sizeof(v[0])}}

// Sorted by strcmp order of the name: the look-up is a bisection.
extern "C" const alg_test_desc alg_test_descs[] = {
	{.alg = "__driver-cbc-aes-aesni", .test = alg_test_null},
	{.alg = "__driver-ecb-aes-aesni", .test = alg_test_null},
	{.alg = "__ghash-pclmulqdqni", .test = alg_test_null},
	{.alg = "ansi_cprng",
	 .test = alg_test_cprng,
	 .fips_allowed = 1,
	 .suite = CPRNG_SUITE(ansi_cprng_aes_tv_template)},
	{.alg = "cbc(aes)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(aes_cbc_enc_tv_template, aes_cbc_dec_tv_template)},
	{.alg = "cbc(anubis)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(anubis_cbc_enc_tv_template, anubis_cbc_dec_tv_template)},
	{.alg = "cbc(blowfish)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(bf_cbc_enc_tv_template, bf_cbc_dec_tv_template)},
	{.alg = "cbc(camellia)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(camellia_cbc_enc_tv_template, camellia_cbc_dec_tv_template)},
	{.alg = "cbc(des)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(des_cbc_enc_tv_template, des_cbc_dec_tv_template)},
	{.alg = "cbc(des3_ede)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(des3_ede_cbc_enc_tv_template, des3_ede_cbc_dec_tv_template)},
	{.alg = "cbc(twofish)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(tf_cbc_enc_tv_template, tf_cbc_dec_tv_template)},
	{.alg = "ccm(aes)",
	 .test = alg_test_aead,
	 .fips_allowed = 1,
	 .suite = AEAD_SUITE(aes_ccm_enc_tv_template, aes_ccm_dec_tv_template)},
	{.alg = "crc32c", .test = alg_test_crc32c, .fips_allowed = 1, .suite = HASH_SUITE(crc32c_tv_template)},
	{.alg = "cryptd(__driver-ecb-aes-aesni)", .test = alg_test_null},
	{.alg = "cryptd(__ghash-pclmulqdqni)", .test = alg_test_null},
	{.alg = "ctr(aes)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(aes_ctr_enc_tv_template, aes_ctr_dec_tv_template)},
	{.alg = "cts(cbc(aes))",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(cts_mode_enc_tv_template, cts_mode_dec_tv_template)},
	{.alg = "deflate", .test = alg_test_comp, .suite = COMP_SUITE(deflate_comp_tv_template, deflate_decomp_tv_template)},
	{.alg = "ecb(__aes-aesni)", .test = alg_test_null},
	{.alg = "ecb(aes)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(aes_enc_tv_template, aes_dec_tv_template)},
	{.alg = "ecb(anubis)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(anubis_enc_tv_template, anubis_dec_tv_template)},
	{.alg = "ecb(arc4)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(arc4_enc_tv_template, arc4_dec_tv_template)},
	{.alg = "ecb(blowfish)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(bf_enc_tv_template, bf_dec_tv_template)},
	{.alg = "ecb(camellia)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(camellia_enc_tv_template, camellia_dec_tv_template)},
	{.alg = "ecb(cast5)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(cast5_enc_tv_template, cast5_dec_tv_template)},
	{.alg = "ecb(cast6)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(cast6_enc_tv_template, cast6_dec_tv_template)},
	{.alg = "ecb(des)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(des_enc_tv_template, des_dec_tv_template)},
	{.alg = "ecb(des3_ede)",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(des3_ede_enc_tv_template, des3_ede_dec_tv_template)},
	{.alg = "ecb(khazad)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(khazad_enc_tv_template, khazad_dec_tv_template)},
	{.alg = "ecb(seed)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(seed_enc_tv_template, seed_dec_tv_template)},
	{.alg = "ecb(serpent)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(serpent_enc_tv_template, serpent_dec_tv_template)},
	{.alg = "ecb(tea)", .test = alg_test_skcipher, .suite = CIPHER_SUITE(tea_enc_tv_template, tea_dec_tv_template)},
	{.alg = "ecb(tnepres)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(tnepres_enc_tv_template, tnepres_dec_tv_template)},
	{.alg = "ecb(twofish)", .test = alg_test_skcipher, .suite = CIPHER_SUITE(tf_enc_tv_template, tf_dec_tv_template)},
	{.alg = "ecb(xeta)", .test = alg_test_skcipher, .suite = CIPHER_SUITE(xeta_enc_tv_template, xeta_dec_tv_template)},
	{.alg = "ecb(xtea)", .test = alg_test_skcipher, .suite = CIPHER_SUITE(xtea_enc_tv_template, xtea_dec_tv_template)},
	{.alg = "gcm(aes)",
	 .test = alg_test_aead,
	 .fips_allowed = 1,
	 .suite = AEAD_SUITE(aes_gcm_enc_tv_template, aes_gcm_dec_tv_template)},
	{.alg = "hmac(md5)", .test = alg_test_hash, .suite = HASH_SUITE(hmac_md5_tv_template)},
	{.alg = "hmac(rmd128)", .test = alg_test_hash, .suite = HASH_SUITE(hmac_rmd128_tv_template)},
	{.alg = "hmac(rmd160)", .test = alg_test_hash, .suite = HASH_SUITE(hmac_rmd160_tv_template)},
	{.alg = "hmac(sha1)",
	 .test = alg_test_hash,
	 .fips_allowed = 1,
	 .suite = HASH_SUITE(hmac_sha1_tv_template)},
	{.alg = "hmac(sha224)",
	 .test = alg_test_hash,
	 .fips_allowed = 1,
	 .suite = HASH_SUITE(hmac_sha224_tv_template)},
	{.alg = "hmac(sha256)",
	 .test = alg_test_hash,
	 .fips_allowed = 1,
	 .suite = HASH_SUITE(hmac_sha256_tv_template)},
	{.alg = "hmac(sha384)",
	 .test = alg_test_hash,
	 .fips_allowed = 1,
	 .suite = HASH_SUITE(hmac_sha384_tv_template)},
	{.alg = "hmac(sha512)",
	 .test = alg_test_hash,
	 .fips_allowed = 1,
	 .suite = HASH_SUITE(hmac_sha512_tv_template)},
	{.alg = "lrw(aes)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(aes_lrw_enc_tv_template, aes_lrw_dec_tv_template)},
	{.alg = "lzo", .test = alg_test_comp, .suite = COMP_SUITE(lzo_comp_tv_template, lzo_decomp_tv_template)},
	{.alg = "md4", .test = alg_test_hash, .suite = HASH_SUITE(md4_tv_template)},
	{.alg = "md5", .test = alg_test_hash, .suite = HASH_SUITE(md5_tv_template)},
	{.alg = "michael_mic", .test = alg_test_hash, .suite = HASH_SUITE(michael_mic_tv_template)},
	{.alg = "pcbc(fcrypt)", .test = alg_test_skcipher},
	{.alg = "rfc3686(ctr(aes))",
	 .test = alg_test_skcipher,
	 .fips_allowed = 1,
	 .suite = CIPHER_SUITE(aes_ctr_rfc3686_enc_tv_template, aes_ctr_rfc3686_dec_tv_template)},
	{.alg = "rfc4309(ccm(aes))",
	 .test = alg_test_aead,
	 .fips_allowed = 1,
	 .suite = AEAD_SUITE(aes_ccm_rfc4309_enc_tv_template, aes_ccm_rfc4309_dec_tv_template)},
	{.alg = "rmd128", .test = alg_test_hash, .suite = HASH_SUITE(rmd128_tv_template)},
	{.alg = "rmd160", .test = alg_test_hash, .suite = HASH_SUITE(rmd160_tv_template)},
	{.alg = "rmd256", .test = alg_test_hash, .suite = HASH_SUITE(rmd256_tv_template)},
	{.alg = "rmd320", .test = alg_test_hash, .suite = HASH_SUITE(rmd320_tv_template)},
	{.alg = "salsa20", .test = alg_test_skcipher, .suite = STREAM_SUITE(salsa20_stream_enc_tv_template)},
	{.alg = "sha1", .test = alg_test_hash, .fips_allowed = 1, .suite = HASH_SUITE(sha1_tv_template)},
	{.alg = "sha224", .test = alg_test_hash, .fips_allowed = 1, .suite = HASH_SUITE(sha224_tv_template)},
	{.alg = "sha256", .test = alg_test_hash, .fips_allowed = 1, .suite = HASH_SUITE(sha256_tv_template)},
	{.alg = "sha384", .test = alg_test_hash, .fips_allowed = 1, .suite = HASH_SUITE(sha384_tv_template)},
	{.alg = "sha512", .test = alg_test_hash, .fips_allowed = 1, .suite = HASH_SUITE(sha512_tv_template)},
	{.alg = "tgr128", .test = alg_test_hash, .suite = HASH_SUITE(tgr128_tv_template)},
	{.alg = "tgr160", .test = alg_test_hash, .suite = HASH_SUITE(tgr160_tv_template)},
	{.alg = "tgr192", .test = alg_test_hash, .suite = HASH_SUITE(tgr192_tv_template)},
	{.alg = "vmac(aes)", .test = alg_test_hash},
	{.alg = "wp256", .test = alg_test_hash, .suite = HASH_SUITE(wp256_tv_template)},
	{.alg = "wp384", .test = alg_test_hash, .suite = HASH_SUITE(wp384_tv_template)},
	{.alg = "wp512", .test = alg_test_hash, .suite = HASH_SUITE(wp512_tv_template)},
	{.alg = "xcbc(aes)", .test = alg_test_hash, .suite = HASH_SUITE(aes_xcbc128_tv_template)},
	{.alg = "xts(aes)",
	 .test = alg_test_skcipher,
	 .suite = CIPHER_SUITE(aes_xts_enc_tv_template, aes_xts_dec_tv_template)},
	{.alg = "zlib", .test = alg_test_pcomp},
};
// Taken from the table itself, so an added entry needs no other change here, provided it is put at
// its sorted place.
extern "C" const unsigned int alg_test_ndescs = sizeof(alg_test_descs) / sizeof(alg_test_descs[0]);

// Returns the index of the entry with exactly this name, or -1. An entry placed out of order can
// be missed, and its algorithm would then be treated as one without a test.
extern "C" int alg_find_test(const char *alg)
{
	int start = 0;
	// The range searched runs from start up to but not including end, so it is empty once the two
	// meet.
	int end = (int)alg_test_ndescs;

	while (start < end) {
		// With 0 and 8 this looks at 4; if that name sorts after the wanted one, the range becomes
		// 0 to 4 and the next look is at 2.
		int i = (start + end) / 2;
		int diff = strcmp(alg_test_descs[i].alg, alg);

		if (diff > 0) {
			end = i;
			continue;
		}
		if (diff < 0) {
			// Leaves out the entry just compared. Without the + 1, a range of 3 to 4 would keep
			// giving i = 3 and the loop would not end.
			start = i + 1;
			continue;
		}
		return i;
	}
	return -1;
}

// An entry whose vectors are not in the table yet proves nothing: its
// algorithm stays unusable rather than pass untested.
static bool alg_test_has_vectors(const alg_test_desc *d)
{
	// Null tests have nothing to run, so an empty suite is in order for them.
	if (d->test == alg_test_null)
		return true;
	// Which part of suite is meaningful depends on the test function, so each kind looks at its
	// own counts. A new test function needs its own branch here, or it falls through to the cprng
	// count at the end.
	if (d->test == alg_test_hash || d->test == alg_test_crc32c)
		return d->suite.hash.count;
	// One direction is enough, which lets salsa20 through with encryption vectors only.
	// pcbc(fcrypt) has neither and is refused.
	if (d->test == alg_test_skcipher)
		return d->suite.cipher.enc.count || d->suite.cipher.dec.count;
	if (d->test == alg_test_aead)
		return d->suite.aead.enc.count || d->suite.aead.dec.count;
	if (d->test == alg_test_comp)
		return d->suite.comp.comp.count || d->suite.comp.decomp.count;
	if (d->test == alg_test_pcomp)
		return d->suite.pcomp.comp.count || d->suite.pcomp.decomp.count;
	return d->suite.cprng.count;
}

// Runs one table entry, with the vector check in front so that an empty suite gives -ENOENT
// instead of the 0 a worker returns when it has nothing to do.
static int alg_test_run(const alg_test_desc *d, const char *driver, u32 type, u32 mask)
{
	if (!alg_test_has_vectors(d)) {
		printk(KERN_ERR "alg: No test vectors for %s (%s)\n", d->alg, driver);
		return -ENOENT;
	}
	return d->test(d, driver, type, mask);
}

// Entry point for testing a newly registered algorithm: driver names the implementation, alg the
// generic algorithm. Zero means it passed or has no entry; anything else means it must not be
// used.
extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	int i, j;
	int rc;

	// Bare block ciphers have no entries of their own, so the name is wrapped: aes is looked up as
	// ecb(aes), and that entry's vectors are run block by block.
	if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
		char nalg[CRYPTO_MAX_ALG_NAME];

		// snprintf returns the length the full name would have, without the terminator, so a value
		// equal to the buffer size already means it was cut. Looking up a cut name could find
		// nothing and let the cipher pass untested.
		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
			return -ENAMETOOLONG;
		i = alg_find_test(nalg);
		if (i < 0)
			goto notest;
		// Checked here because this path calls alg_test_cipher directly and not through
		// alg_test_run. An entry with the null test, such as ecb(__aes-aesni), gets past it with
		// no vectors, and alg_test_cipher then only checks that the transform loads.
		if (!alg_test_has_vectors(alg_test_descs + i)) {
			printk(KERN_ERR "alg: No test vectors for %s (%s)\n", nalg, driver);
			return -ENOENT;
		}
		return alg_test_cipher(alg_test_descs + i, driver, type, mask);
	}

	// Both names are looked up, as the table holds generic names and also some driver names, such
	// as __ghash-pclmulqdqni. If both have entries, both tests run.
	i = alg_find_test(alg);
	j = alg_find_test(driver);
	if (i < 0 && j < 0)
		goto notest;
	// The results are joined by OR, so a failure in either test keeps rc non-zero. With two
	// failures the value may be neither of the codes: -12 and -22 give -2. Callers should rely
	// only on zero or non-zero.
	rc = 0;
	if (i >= 0)
		rc |= alg_test_run(alg_test_descs + i, driver, type, mask);
	if (j >= 0)
		rc |= alg_test_run(alg_test_descs + j, driver, type, mask);
	return rc;

// A name with no entry is let through with a note in the log, unlike an entry without vectors,
// which is refused with -ENOENT.
notest:
	printk(KERN_INFO "alg: No test for %s (%s)\n", alg, driver);
	return 0;
}
EXPORT_SYMBOL_GPL(alg_test);
