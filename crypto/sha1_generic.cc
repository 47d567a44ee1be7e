// SHA-1 (FIPS 180) as a synchronous hash over the library's compression
// function.
#include "crypto/hash.h"
#include "vorix/cryptohash.h"
#include "vorix/init.h"
#include "vorix/string.h"

// Hashes in 64-byte blocks with all progress held in sha1_state, where the low six bits of count
// tell how much of buffer is filled. Whole blocks are compressed straight from the caller's data
// and only leftovers are buffered. sha1_final feeds padding and length through sha1_update itself,
// and export and import copy the raw state so that a hash can be suspended and resumed.
#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64

struct sha1_state {
	u64 count;
	u32 state[SHA_DIGEST_WORDS];
	u8 buffer[SHA1_BLOCK_SIZE];
	// Brings 92 bytes of fields up to 96, a multiple of the 8-byte alignment of count, so export
	// copies no implicit padding; sha1_init zeroes these bytes too.
	u8 pad[4];
};
static_assert(sizeof(sha1_state) == 96);

static inline void put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

static int sha1_init(shash_desc *desc)
{
	sha1_state *sctx = (sha1_state *)shash_desc_ctx(desc);

	memset(sctx, 0, sizeof(*sctx));
	sctx->state[0] = 0x67452301;
	sctx->state[1] = 0xefcdab89;
	sctx->state[2] = 0x98badcfe;
	sctx->state[3] = 0x10325476;
	sctx->state[4] = 0xc3d2e1f0;
	return 0;
}

static int sha1_update(shash_desc *desc, const u8 *data, unsigned int len)
{
	sha1_state *sctx = (sha1_state *)shash_desc_ctx(desc);
	unsigned int partial = sctx->count & 0x3f, done = 0;

	if (!len)
		return 0;
	sctx->count += len;
	if (partial + len >= SHA1_BLOCK_SIZE) {
		u32 temp[SHA_WORKSPACE_WORDS];

		// Tops up the pending block first. With partial 60 and len 10, done becomes 4, the block
		// is compressed and the last 6 bytes are buffered from the start.
		if (partial) {
			done = SHA1_BLOCK_SIZE - partial;
			memcpy(sctx->buffer + partial, data, done);
			sha_transform(sctx->state, (const char *)sctx->buffer, temp);
		}
		for (; done + SHA1_BLOCK_SIZE <= len; done += SHA1_BLOCK_SIZE)
			sha_transform(sctx->state, (const char *)data + done, temp);
		memset(temp, 0, sizeof(temp));
		// Makes the compiler treat temp as read, so it cannot drop the memset of a dying array.
		__asm__ __volatile__("" : : "r"(temp) : "memory");
		partial = 0;
	}
	memcpy(sctx->buffer + partial, data + done, len - done);
	return 0;
}

static int sha1_final(shash_desc *desc, u8 *out)
{
	sha1_state *sctx = (sha1_state *)shash_desc_ctx(desc);
	static const u8 padding[64] = {0x80};
	u8 bits[8];
	// Taken before padding, because the sha1_update calls below raise count as well.
	u64 nbits = sctx->count << 3;

	for (int i = 0; i < 8; i++)
		bits[i] = (u8)(nbits >> (56 - 8 * i));
	unsigned int index = sctx->count & 0x3f;
	// Pads to 56 bytes modulo 64, leaving 8 for the length: index 3 gives 53, while index 60 gives
	// 60 and ends in a second block. The result is 1 to 64, within the padding array.
	unsigned int padlen = (index < 56) ? (56 - index) : ((64 + 56) - index);
	sha1_update(desc, padding, padlen);
	sha1_update(desc, bits, sizeof(bits));
	for (int i = 0; i < 5; i++)
		put_be32(out + 4 * i, sctx->state[i]);
	memset(sctx, 0, sizeof(*sctx));
	return 0;
}

static int sha1_export(shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), sizeof(sha1_state));
	return 0;
}

static int sha1_import(shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, sizeof(sha1_state));
	return 0;
}

static shash_alg alg = {
	.init = sha1_init,
	.update = sha1_update,
	.final = sha1_final,
	.export_ = sha1_export,
	.import = sha1_import,
	.descsize = sizeof(sha1_state),
	.digestsize = SHA1_DIGEST_SIZE,
	.statesize = sizeof(sha1_state),
	.base = {
		.flags = CRYPTO_ALG_TYPE_SHASH,
		.blocksize = SHA1_BLOCK_SIZE,
		.name = "sha1",
		.driver_name = "sha1-generic",
	},
};

extern "C" int sha1_generic_mod_init(void) { return crypto_register_shash(&alg); }
device_initcall(sha1_generic_mod_init);
