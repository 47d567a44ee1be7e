/*
 * Calls a cipher through the function table inside its transform. A caller allocates a request
 * sized for the transform, sets the callback and the data, then starts it; the entry points find
 * the transform again through the request's base.tfm, so that field decides whose function runs.
 * Ordinary and IV-generating requests differ here: the first are bound to the table's base, the
 * second to the transform they were given. The rest serves generator templates with spawns, queue
 * helpers and type masks.
 */
#pragma once
// Block ciphers through the request interface: asynchronous block
// ciphers, synchronous ones used through it, and the IV-generating
// wrappers that give a mode with an IV its "givencrypt".
#include "crypto/algapi.h"
#include "vorix/slab.h"

struct sg_entry;

struct crypto_ablkcipher {
	// Stays the first member, because __crypto_ablkcipher_cast turns a crypto_tfm pointer into
	// this type by a plain cast.
	crypto_tfm base;
};

struct ablkcipher_request {
	crypto_async_request base;
	unsigned int nbytes;
	void *info;
	sg_entry *src;
	sg_entry *dst;
	// The transform's working space for one request. It adds nothing to sizeof, so the allocators
	// add reqsize bytes for it.
	void *__ctx[] __aligned(8);
};

struct skcipher_givcrypt_request {
	u64 seq;
	u8 *giv;
	// Stays last: its __ctx runs past the end of this struct into the reqsize bytes that
	// skcipher_givcrypt_alloc adds.
	ablkcipher_request creq;
};

struct crypto_skcipher_spawn {
	crypto_spawn base;
};

extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_givcipher_type;
extern const char *skcipher_default_geniv;

static inline crypto_tfm *crypto_ablkcipher_tfm(crypto_ablkcipher *tfm) { return &tfm->base; }
static inline crypto_ablkcipher *__crypto_ablkcipher_cast(crypto_tfm *tfm) { return (crypto_ablkcipher *)tfm; }
// The table is part of the transform, so ivsize and reqsize can differ between transforms of one
// algorithm, while blocksize and alignmask come from the shared alg.
static inline ablkcipher_tfm *crypto_ablkcipher_crt(crypto_ablkcipher *tfm) { return &tfm->base.ops.ablkcipher; }
static inline unsigned int crypto_ablkcipher_ivsize(crypto_ablkcipher *tfm) { return crypto_ablkcipher_crt(tfm)->ivsize; }
static inline unsigned int crypto_ablkcipher_reqsize(crypto_ablkcipher *tfm) { return crypto_ablkcipher_crt(tfm)->reqsize; }
static inline unsigned int crypto_ablkcipher_blocksize(crypto_ablkcipher *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_ablkcipher_alignmask(crypto_ablkcipher *tfm) { return tfm->base.alg->alignmask; }
static inline u32 crypto_ablkcipher_get_flags(crypto_ablkcipher *tfm) { return tfm->base.flags; }
// Only adds bits; replacing a value takes crypto_ablkcipher_clear_flags first.
static inline void crypto_ablkcipher_set_flags(crypto_ablkcipher *tfm, u32 flags) { tfm->base.flags |= flags; }
static inline void crypto_ablkcipher_clear_flags(crypto_ablkcipher *tfm, u32 flags) { tfm->base.flags &= ~flags; }
static inline void *crypto_ablkcipher_ctx(crypto_ablkcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_ablkcipher_ctx_aligned(crypto_ablkcipher *tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
static inline void crypto_free_ablkcipher(crypto_ablkcipher *tfm) { crypto_free_tfm(crypto_ablkcipher_tfm(tfm)); }

// The key goes to the transform that carries it: the transform itself,
// or the inner one of an IV-generating wrapper.
static inline int crypto_ablkcipher_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
	return crt->setkey(crt->base, key, keylen);
}

static inline crypto_ablkcipher *crypto_ablkcipher_reqtfm(ablkcipher_request *req)
{
	return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline void *ablkcipher_request_ctx(ablkcipher_request *req) { return req->__ctx; }

// Ordinary requests run on the base transform, so that a wrapper's plain
// encryption is its inner cipher's.
static inline void ablkcipher_request_set_tfm(ablkcipher_request *req, crypto_ablkcipher *tfm)
{
	// Afterwards crypto_ablkcipher_reqtfm returns this base, which need not be the tfm passed in.
	req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline ablkcipher_request *ablkcipher_request_alloc(crypto_ablkcipher *tfm, gfp_t gfp)
{
	// The size comes from tfm but the request is bound to tfm's base, so a wrapper's reqsize must
	// also cover what its inner cipher uses. kmalloc does not clear the memory: callback and data
	// must be set before the request is started.
	ablkcipher_request *req =
		(ablkcipher_request *)kmalloc(sizeof(ablkcipher_request) + crypto_ablkcipher_reqsize(tfm), gfp);
	if (req)
		ablkcipher_request_set_tfm(req, tfm);
	return req;
}
// kzfree wipes the memory first, as the context may hold cipher state.
static inline void ablkcipher_request_free(ablkcipher_request *req) { kzfree(req); }
static inline void ablkcipher_request_set_callback(ablkcipher_request *req, u32 flags, crypto_completion_t complete,
						   void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	// Replaces the request's flags, unlike the transform's setter, which adds to them.
	req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(ablkcipher_request *req, sg_entry *src, sg_entry *dst,
						unsigned int nbytes, void *iv)
{
	// Only pointers are stored, so both lists and the IV buffer must stay valid until the request
	// has completed.
	req->src = src;
	req->dst = dst;
	req->nbytes = nbytes;
	req->info = iv;
}
static inline int crypto_ablkcipher_encrypt(ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}

// IV-generating requests run on the wrapper itself.
static inline crypto_ablkcipher *skcipher_givcrypt_reqtfm(skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_reqtfm(&req->creq);
}
static inline void *skcipher_givcrypt_reqctx(skcipher_givcrypt_request *req)
{
	return ablkcipher_request_ctx(&req->creq);
}
static inline void skcipher_givcrypt_set_tfm(skcipher_givcrypt_request *req, crypto_ablkcipher *tfm)
{
	req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
static inline skcipher_givcrypt_request *skcipher_givcrypt_alloc(crypto_ablkcipher *tfm, gfp_t gfp)
{
	skcipher_givcrypt_request *req = (skcipher_givcrypt_request *)kmalloc(
		sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), gfp);
	if (req)
		skcipher_givcrypt_set_tfm(req, tfm);
	return req;
}
static inline void skcipher_givcrypt_free(skcipher_givcrypt_request *req) { kzfree(req); }
static inline void skcipher_givcrypt_set_callback(skcipher_givcrypt_request *req, u32 flags,
						  crypto_completion_t complete, void *data)
{
	ablkcipher_request_set_callback(&req->creq, flags, complete, data);
}
static inline void skcipher_givcrypt_set_crypt(skcipher_givcrypt_request *req, sg_entry *src, sg_entry *dst,
					       unsigned int nbytes, void *iv)
{
	ablkcipher_request_set_crypt(&req->creq, src, dst, nbytes, iv);
}
static inline void skcipher_givcrypt_set_giv(skcipher_givcrypt_request *req, u8 *giv, u64 seq)
{
	req->giv = giv;
	req->seq = seq;
}
static inline int crypto_skcipher_givencrypt(skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givdecrypt(req);
}

static inline int skcipher_enqueue_givcrypt(crypto_queue *queue, skcipher_givcrypt_request *req)
{
	return crypto_enqueue_request(queue, &req->creq.base);
}
static inline skcipher_givcrypt_request *skcipher_dequeue_givcrypt(crypto_queue *queue)
{
	// The queue links requests by creq.base, which lies behind seq and giv, at least 16 bytes in
	// with 64-bit pointers. The offset leads from the queued member back to the start of the
	// request.
	return (skcipher_givcrypt_request *)__crypto_dequeue_request(
		queue, __builtin_offsetof(skcipher_givcrypt_request, creq.base));
}

// For generator templates: the wrapped cipher and the instance's spawn.
static inline crypto_ablkcipher *skcipher_geniv_cipher(crypto_ablkcipher *geniv)
{
	return crypto_ablkcipher_crt(geniv)->base;
}
static inline crypto_alg *crypto_skcipher_spawn_alg(crypto_skcipher_spawn *spawn) { return spawn->base.alg; }
static inline void crypto_set_skcipher_spawn(crypto_skcipher_spawn *spawn, crypto_instance *inst)
{
	spawn->base.inst = inst;
}
static inline void crypto_drop_skcipher(crypto_skcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline crypto_ablkcipher *crypto_spawn_skcipher(crypto_skcipher_spawn *spawn)
{
	return (crypto_ablkcipher *)crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_BLKCIPHER,
						     CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
}

// The IV size of a block-cipher algorithm of either kind.
static inline unsigned int crypto_skcipher_alg_ivsize(crypto_alg *alg)
{
	// The type picks the union member to read. Any type other than CRYPTO_ALG_TYPE_BLKCIPHER takes
	// the ablkcipher branch, so the caller must pass a block cipher.
	return (alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER ? alg->u.blkcipher.ivsize
										: alg->u.ablkcipher.ivsize;
}

static inline u32 crypto_skcipher_type(u32 type)
{
	// The caller's own type bits are dropped, not merged; bits outside the two masks pass through
	// unchanged.
	type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	return type | CRYPTO_ALG_TYPE_BLKCIPHER;
}
static inline u32 crypto_skcipher_mask(u32 mask)
{
	// With CRYPTO_ALG_GENIV cleared here too, a lookup that compares only masked bits ignores that
	// flag.
	mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	return mask | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}
// ASYNC when the attributes ask for a synchronous implementation.
static inline u32 crypto_requires_sync(u32 type, u32 mask) { return (type ^ CRYPTO_ALG_ASYNC) & mask & CRYPTO_ALG_ASYNC; }

__BEGIN_C
crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);
[[nodiscard]] int crypto_grab_skcipher(crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask);
const char *crypto_default_geniv(const crypto_alg *alg);
// Works on an instance and pairs with skcipher_geniv_free; the init and exit calls below work on a
// single transform.
crypto_instance *skcipher_geniv_alloc(crypto_template *tmpl, crypto_attr **tb, u32 type, u32 mask);
void skcipher_geniv_free(crypto_instance *inst);
[[nodiscard]] int skcipher_geniv_init(crypto_tfm *tfm);
void skcipher_geniv_exit(crypto_tfm *tfm);
__END_C
