// The crypto API's hashes over a 4 KiB page, a transform's life, and the
// block walk with an IV generator.
#include "crypto/blkcipher.h"
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "vorix/scatterlist.h"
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

// The block walk and the eseqiv generator over one 4 KiB page, around a
// mode whose "cipher" is a XOR chain: what the API costs a block-cipher
// mode beyond its own rounds (no block cipher is built in).
static int xorchain_setkey(crypto_tfm *, const u8 *, unsigned int) { return 0; }
static int xorchain_crypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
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

static crypto_alg bench_xorchain = {
	.flags = CRYPTO_ALG_TYPE_BLKCIPHER,
	.blocksize = 16,
	.name = "bench-xorchain",
	.type = &crypto_blkcipher_type,
	.u = {.blkcipher = {.setkey = xorchain_setkey, .encrypt = xorchain_crypt, .decrypt = xorchain_crypt,
			    .min_keysize = 0, .max_keysize = 16, .ivsize = 16}},
};

// The mode and its generator are set up and taken down in each run (a
// few hundred thousand instructions, spread over 2000 pages), so that the
// registry the other benchmarks search stays as start-up left it.
KBENCH_THREADED(crypto_eseqiv_walk_4k, 2000)
{
	// Unregistering left it marked dead.
	bench_xorchain.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	if (crypto_register_alg(&bench_xorchain)) {
		kbench_fail("register");
		return;
	}
	crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("eseqiv(bench-xorchain)", 0, 0);
	skcipher_givcrypt_request *req = IS_ERR(tfm) ? nullptr : skcipher_givcrypt_alloc(tfm, GFP_KERNEL);
	if (!req) {
		kbench_fail("no transform");
	} else {
		sg_entry sg;
		u8 iv[16], giv[16];
		sg_init_one(&sg, bench_page, sizeof(bench_page));
		skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
		skcipher_givcrypt_set_crypt(req, &sg, &sg, sizeof(bench_page), iv);
		for (unsigned long i = 0; i < __iterations; i++) {
			skcipher_givcrypt_set_giv(req, giv, i);
			if (crypto_skcipher_givencrypt(req)) {
				kbench_fail("givencrypt");
				break;
			}
		}
		skcipher_givcrypt_free(req);
	}
	if (!IS_ERR(tfm))
		crypto_free_ablkcipher(tfm);
	if (crypto_unregister_alg(&bench_xorchain))
		kbench_fail("unregister");
}
