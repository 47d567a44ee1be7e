/*
 * Wraps the generic crypto transform and request in AEAD types, so that callers set a key, fill in
 * a request and start encryption or decryption through the function pointers of the transform. A
 * transform may be a wrapper that generates IVs around an inner one, which its base pointer names.
 * Ordinary requests and keys are sent to that inner transform, while givcrypt requests stay on the
 * wrapper. A request is allocated, given its callback, data and associated data, and then
 * submitted; the setters only store pointers.
 */
#pragma once
// Authenticated encryption with associated data: requests over scatter
// lists with an authentication tag of a settable size.
#include "crypto/algapi.h"
#include "vorix/slab.h"

// The generic transform must stay the first member: __crypto_aead_cast and crypto_spawn_aead turn
// a crypto_tfm pointer into this type by a plain cast.
struct crypto_aead {
	crypto_tfm base;
};

struct aead_request {
	crypto_async_request base;
	unsigned int assoclen;
	unsigned int cryptlen;
	u8 *iv;
	sg_entry *assoc;
	sg_entry *src;
	sg_entry *dst;
	// Per-request scratch space for the algorithm. It has no size here; aead_request_alloc adds
	// crypto_aead_reqsize() bytes for it, so a request declared without that extra room has no
	// usable context.
	void *__ctx[] __aligned(8);
};

struct aead_givcrypt_request {
	u64 seq;
	u8 *giv;
	// Has to remain last, since aead_request ends in a flexible array whose bytes run on past this
	// structure.
	aead_request areq;
};

struct crypto_aead_spawn {
	crypto_spawn base;
};

extern const crypto_type crypto_aead_type;
extern const crypto_type crypto_nivaead_type;

static inline crypto_tfm *crypto_aead_tfm(crypto_aead *tfm) { return &tfm->base; }
static inline aead_tfm *crypto_aead_crt(crypto_aead *tfm) { return &tfm->base.ops.aead; }
static inline unsigned int crypto_aead_ivsize(crypto_aead *tfm) { return crypto_aead_crt(tfm)->ivsize; }
static inline unsigned int crypto_aead_authsize(crypto_aead *tfm) { return crypto_aead_crt(tfm)->authsize; }
static inline void *crypto_aead_ctx(crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	aead_tfm *crt = crypto_aead_crt(tfm);
	// Passes crt->base rather than tfm, so a key set on a generator wrapper reaches the inner
	// transform that does the ciphering.
	return crt->setkey(crt->base, key, keylen);
}
static inline void crypto_free_aead(crypto_aead *tfm) { crypto_free_tfm(crypto_aead_tfm(tfm)); }
static inline crypto_aead *__crypto_aead_cast(crypto_tfm *tfm) { return (crypto_aead *)tfm; }
static inline unsigned int crypto_aead_reqsize(crypto_aead *tfm) { return crypto_aead_crt(tfm)->reqsize; }
static inline unsigned int crypto_aead_blocksize(crypto_aead *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_aead_alignmask(crypto_aead *tfm) { return tfm->base.alg->alignmask; }
static inline u32 crypto_aead_get_flags(crypto_aead *tfm) { return tfm->base.flags; }
// Clears just the given bits: flags 0x7 with 0x2 cleared leaves 0x5. The read and write are not
// atomic, so concurrent changes to the flags need outside serialisation.
static inline void crypto_aead_clear_flags(crypto_aead *tfm, u32 flags) { tfm->base.flags &= ~flags; }

static inline crypto_aead *crypto_aead_reqtfm(aead_request *req) { return __crypto_aead_cast(req->base.tfm); }
static inline void *aead_request_ctx(aead_request *req) { return req->__ctx; }
// Ordinary requests run on the base transform (the inner one of a
// generator wrapper).
static inline void aead_request_set_tfm(aead_request *req, crypto_aead *tfm)
{
	req->base.tfm = crypto_aead_tfm(crypto_aead_crt(tfm)->base);
}
static inline aead_request *aead_request_alloc(crypto_aead *tfm, gfp_t gfp)
{
	// kmalloc does not zero the memory, and only the transform is filled in below, so the
	// callback, crypt and associated-data setters must run before the request is submitted. A
	// failed allocation returns null.
	aead_request *req = (aead_request *)kmalloc(sizeof(aead_request) + crypto_aead_reqsize(tfm), gfp);
	if (req)
		aead_request_set_tfm(req, tfm);
	return req;
}
// Zeroes the memory before freeing it, so that cipher state left in the request context does not
// linger in the heap.
static inline void aead_request_free(aead_request *req) { kzfree(req); }
static inline void aead_request_set_callback(aead_request *req, u32 flags, crypto_completion_t complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	// Replaces the whole flags word; bits from an earlier call are lost.
	req->base.flags = flags;
}
static inline void aead_request_set_crypt(aead_request *req, sg_entry *src, sg_entry *dst, unsigned int cryptlen,
					  u8 *iv)
{
	// The lists and the IV are kept by pointer, not copied, so they must stay valid until the
	// request completes, which may be after the submitting call returns.
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = iv;
}
static inline void aead_request_set_assoc(aead_request *req, sg_entry *assoc, unsigned int assoclen)
{
	req->assoc = assoc;
	req->assoclen = assoclen;
}
static inline int crypto_aead_encrypt(aead_request *req)
{
	// The transform comes from the request, so after aead_request_set_tfm this calls the inner
	// transform's encrypt even if the caller passed in a wrapper.
	return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req);
}
static inline int crypto_aead_decrypt(aead_request *req)
{
	return crypto_aead_crt(crypto_aead_reqtfm(req))->decrypt(req);
}

// IV-generating requests run on the wrapper itself.
static inline crypto_aead *aead_givcrypt_reqtfm(aead_givcrypt_request *req) { return crypto_aead_reqtfm(&req->areq); }
static inline void aead_givcrypt_set_tfm(aead_givcrypt_request *req, crypto_aead *tfm)
{
	// Keeps tfm itself instead of following its base pointer, because givencrypt and givdecrypt
	// are looked up on the transform stored here.
	req->areq.base.tfm = crypto_aead_tfm(tfm);
}
static inline int crypto_aead_givencrypt(aead_givcrypt_request *req)
{
	return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_aead_givdecrypt(aead_givcrypt_request *req)
{
	return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givdecrypt(req);
}

static inline crypto_aead *aead_geniv_base(crypto_aead *geniv) { return crypto_aead_crt(geniv)->base; }
// Records the owning instance in the spawn; crypto_grab_aead has no instance argument, so set this
// first.
static inline void crypto_set_aead_spawn(crypto_aead_spawn *spawn, crypto_instance *inst) { spawn->base.inst = inst; }
static inline crypto_alg *crypto_aead_spawn_alg(crypto_aead_spawn *spawn) { return spawn->base.alg; }
static inline void crypto_drop_aead(crypto_aead_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline crypto_aead *crypto_spawn_aead(crypto_aead_spawn *spawn)
{
	// The type and mask restrict the spawned transform to AEAD algorithms, which is what makes the
	// cast valid.
	return (crypto_aead *)crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK);
}

__BEGIN_C
// An AEAD with IV generation of its own or no IV; one that needs a
// generator gets its preferred one built around it on first use.
crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
[[nodiscard]] int crypto_grab_aead(crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize);
crypto_instance *aead_geniv_alloc(crypto_template *tmpl, crypto_attr **tb, u32 type, u32 mask);
void aead_geniv_free(crypto_instance *inst);
[[nodiscard]] int aead_geniv_init(crypto_tfm *tfm);
void aead_geniv_exit(crypto_tfm *tfm);
__END_C
