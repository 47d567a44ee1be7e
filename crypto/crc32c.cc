// CRC32C (Castagnoli, reflected polynomial 0x82F63B78) as a synchronous
// hash; the library's crc32c() runs through it.
#include "crypto/hash.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/string.h"

// A running remainder is kept in the hash descriptor, started from the transform's key and
// inverted only when the digest is written. The key is thus the starting value, all ones unless
// chksum_setkey replaces it. chksum_update can be called any number of times between chksum_init
// and chksum_final, while the one-shot digest starts from the key itself and needs no init. All
// these paths share the same bytewise table loop.
#define CHKSUM_BLOCK_SIZE 1
#define CHKSUM_DIGEST_SIZE 4

struct chksum_ctx {
	u32 key;
};

struct chksum_desc_ctx {
	u32 crc;
};

struct crc32c_table_t {
	u32 v[256];
};

static constexpr crc32c_table_t make_crc32c_table()
{
	crc32c_table_t t{};
	for (u32 i = 0; i < 256; i++) {
		// Eight shift steps for one byte value. For i = 128 the first seven only shift, leaving 1,
		// and the eighth yields 0x82f63b78.
		u32 c = i;
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ ((c & 1) ? 0x82f63b78u : 0);
		t.v[i] = c;
	}
	return t;
}
static constexpr crc32c_table_t crc32c_table = make_crc32c_table();

static u32 crc32c_le(u32 crc, const u8 *data, unsigned int length)
{
	// Nothing is inverted here, so the remainder of one call can be fed to the next; a length of 0
	// returns crc unchanged.
	while (length--)
		crc = (crc >> 8) ^ crc32c_table.v[(crc ^ *data++) & 0xff];
	return crc;
}

static inline void put_le32(u8 *out, u32 v)
{
	out[0] = (u8)v;
	out[1] = (u8)(v >> 8);
	out[2] = (u8)(v >> 16);
	out[3] = (u8)(v >> 24);
}

static int chksum_init(shash_desc *desc)
{
	chksum_ctx *mctx = (chksum_ctx *)crypto_shash_ctx(desc->tfm);
	chksum_desc_ctx *ctx = (chksum_desc_ctx *)shash_desc_ctx(desc);

	ctx->crc = mctx->key;
	return 0;
}

// The key is four little-endian bytes and takes effect at the next init or digest. To carry on
// from a finished digest, pass its complement, as the output is inverted.
static int chksum_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	chksum_ctx *mctx = (chksum_ctx *)crypto_shash_ctx(tfm);

	if (keylen != sizeof(mctx->key)) {
		crypto_shash_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	mctx->key = (u32)key[0] | (u32)key[1] << 8 | (u32)key[2] << 16 | (u32)key[3] << 24;
	return 0;
}

static int chksum_update(shash_desc *desc, const u8 *data, unsigned int length)
{
	chksum_desc_ctx *ctx = (chksum_desc_ctx *)shash_desc_ctx(desc);

	ctx->crc = crc32c_le(ctx->crc, data, length);
	return 0;
}

static int chksum_final(shash_desc *desc, u8 *out)
{
	chksum_desc_ctx *ctx = (chksum_desc_ctx *)shash_desc_ctx(desc);

	// With the default key an empty message leaves ~0 and gives four zero bytes; "123456789" gives
	// 0xe3069283, stored as 83 92 06 e3.
	put_le32(out, ~ctx->crc);
	return 0;
}

static int __chksum_finup(u32 *crcp, const u8 *data, unsigned int len, u8 *out)
{
	put_le32(out, ~crc32c_le(*crcp, data, len));
	return 0;
}

static int chksum_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	chksum_desc_ctx *ctx = (chksum_desc_ctx *)shash_desc_ctx(desc);

	return __chksum_finup(&ctx->crc, data, len, out);
}

static int chksum_digest(shash_desc *desc, const u8 *data, unsigned int length, u8 *out)
{
	chksum_ctx *mctx = (chksum_ctx *)crypto_shash_ctx(desc->tfm);

	return __chksum_finup(&mctx->key, data, length, out);
}

static int crc32c_cra_init(crypto_tfm *tfm)
{
	chksum_ctx *mctx = (chksum_ctx *)crypto_tfm_ctx(tfm);

	mctx->key = ~0u;
	return 0;
}

static shash_alg alg = {
	.init = chksum_init,
	.update = chksum_update,
	.final = chksum_final,
	.finup = chksum_finup,
	.digest = chksum_digest,
	.setkey = chksum_setkey,
	.descsize = sizeof(chksum_desc_ctx),
	.digestsize = CHKSUM_DIGEST_SIZE,
	.base = {
		.flags = CRYPTO_ALG_TYPE_SHASH,
		.blocksize = CHKSUM_BLOCK_SIZE,
		.ctxsize = sizeof(chksum_ctx),
		.alignmask = 3,
		.priority = 100,
		.name = "crc32c",
		.driver_name = "crc32c-generic",
		.init = crc32c_cra_init,
	},
};

extern "C" int crc32c_mod_init(void) { return crypto_register_shash(&alg); }
device_initcall(crc32c_mod_init);
