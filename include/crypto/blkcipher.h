/*
 * Gives callers typed access to synchronous block ciphers and declares the walk used by their
 * implementations. A caller allocates a crypto_blkcipher, sets a key, fills a blkcipher_desc and
 * calls encrypt or decrypt, which go through the operation pointers stored in the transform. An
 * implementation sets up a blkcipher_walk with blkcipher_walk_init, starts it with one of the virt
 * or phys calls and reports each stretch through blkcipher_walk_done. The IV comes either from the
 * transform's buffer or from the descriptor, depending on the helper chosen.
 */
#pragma once
// Synchronous block ciphers over scatter lists, and the block walk that
// hands their implementations contiguous, aligned stretches.
#include "crypto/algapi.h"
#include "crypto/scatterwalk.h"

struct crypto_blkcipher {
	crypto_tfm base;
};

struct blkcipher_desc {
	crypto_blkcipher *tfm;
	// The IV for this call. The plain encrypt and decrypt helpers overwrite it with the
	// transform's buffer, so a caller's own IV survives only through the _iv variants. Those also
	// keep users of one shared transform from sharing an IV buffer.
	void *info;
	u32 flags;
};

#define BLKCIPHER_WALK_PHYS 1
#define BLKCIPHER_WALK_SLOW 2
#define BLKCIPHER_WALK_COPY 4
#define BLKCIPHER_WALK_DIFF 8

struct blkcipher_walk {
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			u8 *page;
			u8 *addr;
		} virt;
	} src, dst;
	scatter_walk in;
	unsigned int nbytes;
	scatter_walk out;
	unsigned int total;
	void *page;
	u8 *buffer;
	u8 *iv;
	int flags;
	unsigned int blocksize;
};

extern const crypto_type crypto_blkcipher_type;

static inline crypto_tfm *crypto_blkcipher_tfm(crypto_blkcipher *tfm) { return &tfm->base; }
// A plain cast works because base is the only member and sits at offset 0. It does not check that
// the transform really is a block cipher.
static inline crypto_blkcipher *__crypto_blkcipher_cast(crypto_tfm *tfm) { return (crypto_blkcipher *)tfm; }
static inline blkcipher_tfm *crypto_blkcipher_crt(crypto_blkcipher *tfm) { return &tfm->base.ops.blkcipher; }
static inline blkcipher_alg *crypto_blkcipher_alg(crypto_blkcipher *tfm) { return &tfm->base.alg->u.blkcipher; }
static inline unsigned int crypto_blkcipher_ivsize(crypto_blkcipher *tfm) { return crypto_blkcipher_alg(tfm)->ivsize; }
static inline unsigned int crypto_blkcipher_blocksize(crypto_blkcipher *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_blkcipher_alignmask(crypto_blkcipher *tfm) { return tfm->base.alg->alignmask; }
static inline u32 crypto_blkcipher_get_flags(crypto_blkcipher *tfm) { return tfm->base.flags; }
static inline void crypto_blkcipher_clear_flags(crypto_blkcipher *tfm, u32 flags) { tfm->base.flags &= ~flags; }
static inline void *crypto_blkcipher_ctx(crypto_blkcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline crypto_blkcipher *crypto_alloc_blkcipher(const char *alg_name, u32 type, u32 mask)
{
	// The caller's type bits are replaced and the full type mask is forced on. A request with type
	// 5 becomes type 4, and an ABLKCIPHER cannot match it.
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_BLKCIPHER;
	mask |= CRYPTO_ALG_TYPE_MASK;
	return (crypto_blkcipher *)crypto_alloc_base(alg_name, type, mask);
}
static inline void crypto_free_blkcipher(crypto_blkcipher *tfm) { crypto_free_tfm(crypto_blkcipher_tfm(tfm)); }
static inline int crypto_blkcipher_setkey(crypto_blkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_blkcipher_crt(tfm)->setkey(crypto_blkcipher_tfm(tfm), key, keylen);
}
static inline void crypto_blkcipher_set_iv(crypto_blkcipher *tfm, const u8 *src, unsigned int len)
{
	// The caller keeps len within the IV buffer; crypto_blkcipher_ivsize gives the algorithm's IV
	// length.
	__builtin_memcpy(crypto_blkcipher_crt(tfm)->iv, src, len);
}
// Encrypts with the transform's own IV buffer.
static inline int crypto_blkcipher_encrypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
	return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_encrypt_iv(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
	return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}

// Sets only the two list heads and the byte total, leaving the other fields unset until the walk
// is started. The arguments run dst, src, while "in" takes src and "out" takes dst.
static inline void blkcipher_walk_init(blkcipher_walk *walk, sg_entry *dst, sg_entry *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
}

__BEGIN_C
[[nodiscard]] int blkcipher_walk_virt(blkcipher_desc *desc, blkcipher_walk *walk);
[[nodiscard]] int blkcipher_walk_phys(blkcipher_desc *desc, blkcipher_walk *walk);
[[nodiscard]] int blkcipher_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int blocksize);
[[nodiscard]] int blkcipher_walk_done(blkcipher_desc *desc, blkcipher_walk *walk, int err);
__END_C
