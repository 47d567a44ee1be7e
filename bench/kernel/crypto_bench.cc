// The crypto API's hashes over a 4 KiB page, and a transform's life.
#include "crypto/hash.h"
#include "vorix/ktest.h"
#include "vorix/string.h"

static u8 bench_page[4096] __aligned(64);

static void hash_page(const char *alg, unsigned long iterations)
{
	crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
	if (IS_ERR(tfm)) {
		kbench_fail("no transform");
		return;
	}
	if (!strncmp(alg, "hmac(", 5) && crypto_shash_setkey(tfm, (const u8 *)"bench key", 9)) {
		kbench_fail("setkey");
		crypto_free_shash(tfm);
		return;
	}
	SHASH_DESC_ON_STACK(desc, HASH_MAX_DESCSIZE);
	desc->tfm = tfm;
	u8 out[HASH_MAX_DIGESTSIZE];
	for (unsigned long i = 0; i < iterations; i++) {
		if (crypto_shash_digest(desc, bench_page, sizeof(bench_page), out)) {
			kbench_fail("digest");
			break;
		}
	}
	crypto_free_shash(tfm);
}

// Per 4 KiB digest; divide by 4096 for instructions per byte.
KBENCH_THREADED(crypto_sha1_4k, 200) { hash_page("sha1", __iterations); }
KBENCH_THREADED(crypto_md5_4k, 200) { hash_page("md5", __iterations); }
KBENCH_THREADED(crypto_hmac_sha1_4k, 200) { hash_page("hmac(sha1)", __iterations); }
KBENCH_THREADED(crypto_crc32c_4k, 200) { hash_page("crc32c", __iterations); }

KBENCH_THREADED(crypto_alloc_free_sha1, 500)
{
	for (unsigned long i = 0; i < __iterations; i++) {
		crypto_shash *tfm = crypto_alloc_shash("sha1", 0, 0);
		if (IS_ERR(tfm)) {
			kbench_fail("no transform");
			return;
		}
		crypto_free_shash(tfm);
	}
}
