// MD5 (RFC 1321) as a synchronous hash over the library's compression
// function.
#include "crypto/hash.h"
#include "vorix/cryptohash.h"
#include "vorix/init.h"
#include "vorix/string.h"

// Keeps a running hash in the descriptor: init loads the start values, update gathers bytes into a
// 64-byte block and compresses it as soon as it is full, and final pads, appends the bit length
// and writes the digest. The low six bits of byte_count double as the fill level, so between calls
// the block holds 0 to 63 pending bytes.
#define MD5_DIGEST_SIZE 16
#define MD5_HMAC_BLOCK_SIZE 64
#define MD5_BLOCK_WORDS 16

struct md5_ctx {
	u32 hash[MD5_DIGEST_WORDS];
	u32 block[MD5_BLOCK_WORDS];
	u64 byte_count;
};
static_assert(sizeof(md5_ctx) == 88);

// The words are little-endian on this machine, as the compression wants.
static inline void md5_transform_helper(md5_ctx *ctx) { md5_transform(ctx->hash, ctx->block); }

static int md5_init(shash_desc *desc)
{
	md5_ctx *mctx = (md5_ctx *)shash_desc_ctx(desc);

	mctx->hash[0] = 0x67452301;
	mctx->hash[1] = 0xefcdab89;
	mctx->hash[2] = 0x98badcfe;
	mctx->hash[3] = 0x10325476;
	mctx->byte_count = 0;
	return 0;
}

static int md5_update(shash_desc *desc, const u8 *data, unsigned int len)
{
	md5_ctx *mctx = (md5_ctx *)shash_desc_ctx(desc);
	// Free bytes in the block, 1 to 64, taken before byte_count grows. With 60 bytes so far avail
	// is 4, so a 10-byte update completes the block, compresses it and leaves 6 bytes pending.
	const u32 avail = sizeof(mctx->block) - (u32)(mctx->byte_count & 0x3f);

	if (!len)
		return 0;
	mctx->byte_count += len;
	if (avail > len) {
		memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, len);
		return 0;
	}
	memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, avail);
	md5_transform_helper(mctx);
	data += avail;
	len -= avail;
	while (len >= sizeof(mctx->block)) {
		memcpy(mctx->block, data, sizeof(mctx->block));
		md5_transform_helper(mctx);
		data += sizeof(mctx->block);
		len -= sizeof(mctx->block);
	}
	memcpy(mctx->block, data, len);
	return 0;
}

static int md5_final(shash_desc *desc, u8 *out)
{
	md5_ctx *mctx = (md5_ctx *)shash_desc_ctx(desc);
	const unsigned int offset = mctx->byte_count & 0x3f;
	char *p = (char *)mctx->block + offset;
	int padding = 56 - (offset + 1);

	*p++ = (char)0x80;
	// Negative when the length no longer fits behind the 0x80 byte. At offset 60 padding is -5, so
	// 3 zero bytes finish this block and the length goes into a second one; at offset 55 it is 0
	// and one block is enough.
	if (padding < 0) {
		memset(p, 0x00, padding + sizeof(u64));
		md5_transform_helper(mctx);
		p = (char *)mctx->block;
		padding = 56;
	}
	memset(p, 0, padding);
	mctx->block[14] = (u32)(mctx->byte_count << 3);
	mctx->block[15] = (u32)(mctx->byte_count >> 29);
	md5_transform_helper(mctx);
	memcpy(out, mctx->hash, sizeof(mctx->hash));
	memset(mctx, 0, sizeof(*mctx));
	return 0;
}

static shash_alg alg = {
	.init = md5_init,
	.update = md5_update,
	.final = md5_final,
	.descsize = sizeof(md5_ctx),
	.digestsize = MD5_DIGEST_SIZE,
	.base = {
		.flags = CRYPTO_ALG_TYPE_SHASH,
		.blocksize = MD5_HMAC_BLOCK_SIZE,
		.name = "md5",
	},
};

extern "C" int md5_mod_init(void) { return crypto_register_shash(&alg); }
device_initcall(md5_mod_init);
