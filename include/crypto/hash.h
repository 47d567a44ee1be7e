/*
 * Provides three ways to use a hash. The synchronous one works on plain memory: a shash_desc names
 * the transform and holds the running state behind it, and calls go to the shash_alg. The
 * asynchronous one describes the work in an ahash_request and calls through pointers kept in the
 * crypto_ahash. The older crypto_hash takes scatter lists but calls through the operation table in
 * the transform. In all three the transform must be set in the descriptor or request before any
 * operation, because that is how the operation is found.
 */
#pragma once
// Synchronous hashes: plain functions over a caller's descriptor.
#include "crypto/algapi.h"

#define HASH_MAX_DIGESTSIZE 64
#define HASH_MAX_DESCSIZE 512
#define HASH_MAX_STATESIZE 512

// The transform is the last member because its context follows it in memory. It is therefore not
// at offset 0, and moving between the two types needs container_of rather than a cast.
struct crypto_shash {
	// Size descriptors from this value, through crypto_shash_descsize, and not from the
	// algorithm's field of the same name; the two are stored separately.
	unsigned int descsize;
	crypto_tfm base;
};

// The running state lies directly behind this header, so a descriptor needs sizeof(shash_desc)
// plus the transform's descsize bytes. A bare shash_desc variable has no room for state.
struct shash_desc {
	crypto_shash *tfm;
	u32 flags;
	void *__ctx[] __aligned(8);
};

struct shash_alg {
	int (*init)(shash_desc *desc);
	int (*update)(shash_desc *desc, const u8 *data, unsigned int len);
	int (*final)(shash_desc *desc, u8 *out);
	int (*finup)(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*digest)(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*export_)(shash_desc *desc, void *out);
	int (*import)(shash_desc *desc, const void *in);
	int (*setkey)(crypto_shash *tfm, const u8 *key, unsigned int keylen);
	unsigned int descsize;
	unsigned int digestsize;
	unsigned int statesize;
	// Stays last: when the algorithm belongs to an instance, the rest of the crypto_instance is
	// laid out in the memory behind it.
	crypto_alg base;
};

struct shash_instance {
	shash_alg alg;
};

struct crypto_shash_spawn {
	crypto_spawn base;
};

extern const crypto_type crypto_shash_type;

// A descriptor with room for ctxsize bytes of state, on the stack.
#define SHASH_DESC_ON_STACK(name, ctxsize)                                           \
	alignas(8) char __##name##_desc[sizeof(shash_desc) + (ctxsize)] = {};        \
	shash_desc *name = (shash_desc *)__##name##_desc

static inline crypto_tfm *crypto_shash_tfm(crypto_shash *tfm) { return &tfm->base; }
static inline crypto_shash *__crypto_shash_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_shash, base); }
static inline shash_alg *__crypto_shash_alg(crypto_alg *alg) { return container_of(alg, shash_alg, base); }
static inline shash_alg *crypto_shash_alg(crypto_shash *tfm) { return __crypto_shash_alg(tfm->base.alg); }
static inline unsigned int crypto_shash_digestsize(crypto_shash *tfm) { return crypto_shash_alg(tfm)->digestsize; }
static inline unsigned int crypto_shash_statesize(crypto_shash *tfm) { return crypto_shash_alg(tfm)->statesize; }
static inline unsigned int crypto_shash_blocksize(crypto_shash *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_shash_alignmask(crypto_shash *tfm) { return tfm->base.alg->alignmask; }
static inline unsigned int crypto_shash_descsize(crypto_shash *tfm) { return tfm->descsize; }
static inline u32 crypto_shash_get_flags(crypto_shash *tfm) { return tfm->base.flags; }
static inline void crypto_shash_set_flags(crypto_shash *tfm, u32 flags) { tfm->base.flags |= flags; }
static inline void crypto_shash_clear_flags(crypto_shash *tfm, u32 flags) { tfm->base.flags &= ~flags; }
static inline void *crypto_shash_ctx(crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_shash_ctx_aligned(crypto_shash *tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
static inline void *shash_desc_ctx(shash_desc *desc) { return desc->__ctx; }
// Views the memory from alg.base onward as a crypto_instance. Its tmpl, list and context fields
// lie past the end of shash_instance, so the allocation must cover the offset of base, a whole
// crypto_instance and the context. An ordinary shash_instance variable is too small for this.
static inline crypto_instance *shash_crypto_instance(shash_instance *inst) { return (crypto_instance *)&inst->alg.base; }
// The inverse of shash_crypto_instance: it subtracts the offset of alg.base to reach the start of
// the enclosing record.
static inline shash_instance *shash_instance_cast(crypto_instance *inst) { return container_of(&inst->alg, shash_instance, alg.base); }
static inline shash_instance *shash_alg_instance(crypto_shash *tfm) { return shash_instance_cast(crypto_tfm_alg_instance(&tfm->base)); }
static inline void *shash_instance_ctx(shash_instance *inst) { return crypto_instance_ctx(shash_crypto_instance(inst)); }

// Calls the algorithm's hook directly with no check, so desc->tfm has to be filled in by the
// caller first. Export and import below need the same.
static inline int crypto_shash_init(shash_desc *desc) { return crypto_shash_alg(desc->tfm)->init(desc); }
static inline int crypto_shash_export(shash_desc *desc, void *out) { return crypto_shash_alg(desc->tfm)->export_(desc, out); }
static inline int crypto_shash_import(shash_desc *desc, const void *in) { return crypto_shash_alg(desc->tfm)->import(desc, in); }

__BEGIN_C
[[nodiscard]] int crypto_register_shash(shash_alg *alg);
int crypto_unregister_shash(shash_alg *alg);
[[nodiscard]] int shash_register_instance(crypto_template *tmpl, shash_instance *inst);
void shash_free_instance(crypto_instance *inst);
[[nodiscard]] int crypto_init_shash_spawn(crypto_shash_spawn *spawn, shash_alg *alg, crypto_instance *inst);
shash_alg *shash_attr_alg(crypto_attr *rta, u32 type, u32 mask);
crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);

[[nodiscard]] int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_shash_update(shash_desc *desc, const u8 *data, unsigned int len);
[[nodiscard]] int crypto_shash_final(shash_desc *desc, u8 *out);
[[nodiscard]] int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
[[nodiscard]] int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
__END_C

static inline void crypto_free_shash(crypto_shash *tfm) { crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm)); }
static inline void crypto_drop_shash(crypto_shash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
// The pointer from crypto_spawn_tfm2 is taken as the start of the crypto_shash, not as its base
// member. An error pointer is passed back unchanged, so callers test the result with IS_ERR.
static inline crypto_shash *crypto_spawn_shash(crypto_shash_spawn *spawn)
{
	void *p = crypto_spawn_tfm2(&spawn->base);
	return IS_ERR(p) ? (crypto_shash *)p : (crypto_shash *)p;
}

// The asynchronous hash frontend: requests over scatter lists. A
// synchronous hash is used through it by an adapter that walks the list.
struct sg_entry;
struct page;
struct ahash_request;
struct crypto_ahash;

// Holds its own copy of the operation pointers instead of reaching through the algorithm as
// crypto_shash does. That lets a transform over a synchronous hash carry adapter functions, while
// callers use the same helpers either way.
struct crypto_ahash {
	int (*init)(ahash_request *req);
	int (*update)(ahash_request *req);
	int (*final)(ahash_request *req);
	int (*finup)(ahash_request *req);
	int (*digest)(ahash_request *req);
	int (*export_)(ahash_request *req, void *out);
	int (*import)(ahash_request *req, const void *in);
	int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	unsigned int reqsize;
	crypto_tfm base;
};

struct ahash_request {
	crypto_async_request base;
	unsigned int nbytes;
	sg_entry *src;
	u8 *result;
	void *priv;
	// Working space for one request, sized by the transform's reqsize. This is why requests come
	// from ahash_request_alloc and why a request should not be moved to a transform with a larger
	// reqsize.
	void *__ctx[] __aligned(8);
};

struct ahash_alg {
	int (*init)(ahash_request *req);
	int (*update)(ahash_request *req);
	int (*final)(ahash_request *req);
	int (*finup)(ahash_request *req);
	int (*digest)(ahash_request *req);
	int (*export_)(ahash_request *req, void *out);
	int (*import)(ahash_request *req, const void *in);
	int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
	unsigned int statesize;
	crypto_alg base;
};

// Progress through a request's scatter list. The entrylen and total counts together tell whether
// bytes remain; crypto_hash_walk_last reads them that way.
struct crypto_hash_walk {
	char *data;
	unsigned int offset;
	unsigned int alignmask;
	struct page *pg;
	unsigned int entrylen;
	unsigned int total;
	sg_entry *sg;
	unsigned int flags;
};

extern const crypto_type crypto_ahash_type;

static inline crypto_tfm *crypto_ahash_tfm(crypto_ahash *tfm) { return &tfm->base; }
static inline crypto_ahash *__crypto_ahash_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_ahash, base); }
// Recovers the outer transform from the inner pointer that ahash_request_set_tfm stored. It gives
// a meaningless pointer if that call has not been made.
static inline crypto_ahash *crypto_ahash_reqtfm(ahash_request *req) { return __crypto_ahash_cast(req->base.tfm); }
static inline void *ahash_request_ctx(ahash_request *req) { return req->__ctx; }
static inline void *crypto_ahash_ctx(crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_ahash_reqsize(crypto_ahash *tfm) { return tfm->reqsize; }
static inline unsigned int crypto_ahash_alignmask(crypto_ahash *tfm) { return tfm->base.alg->alignmask; }
static inline u32 crypto_ahash_get_flags(crypto_ahash *tfm) { return tfm->base.flags; }
static inline void crypto_ahash_clear_flags(crypto_ahash *tfm, u32 flags) { tfm->base.flags &= ~flags; }
static inline void ahash_request_set_tfm(ahash_request *req, crypto_ahash *tfm) { req->base.tfm = &tfm->base; }
// Replaces the request's flags outright, unlike crypto_tfm_set_flags, which adds to them. Pass the
// full set of flags on each call.
static inline void ahash_request_set_callback(ahash_request *req, u32 flags, crypto_completion_t complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}
// Stores the pointers without copying the data. An asynchronous operation may finish after its
// call has returned, so the list, its pages and the result buffer must stay valid until
// completion. Note that result comes before nbytes.
static inline void ahash_request_set_crypt(ahash_request *req, sg_entry *src, u8 *result, unsigned int nbytes)
{
	req->src = src;
	req->nbytes = nbytes;
	req->result = result;
}
// Goes through the pointer in the transform, not the one in ahash_alg, so an adapter installed
// there takes effect.
static inline int crypto_ahash_init(ahash_request *req) { return crypto_ahash_reqtfm(req)->init(req); }
static inline int crypto_ahash_update(ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }

__BEGIN_C
[[nodiscard]] int crypto_register_ahash(ahash_alg *alg);
int crypto_unregister_ahash(ahash_alg *alg);
crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
unsigned int crypto_ahash_digestsize(crypto_ahash *tfm);
[[nodiscard]] int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_ahash_final(ahash_request *req);
[[nodiscard]] int crypto_ahash_finup(ahash_request *req);
[[nodiscard]] int crypto_ahash_digest(ahash_request *req);
// A request with room for the transform's per-request context.
ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(ahash_request *req);

[[nodiscard]] int ahash_register_instance(crypto_template *tmpl, crypto_instance *inst);
void ahash_free_instance(crypto_instance *inst);
[[nodiscard]] int crypto_init_ahash_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst);
crypto_alg *ahash_attr_alg(crypto_attr *rta, u32 type, u32 mask);

int crypto_hash_walk_first(ahash_request *req, crypto_hash_walk *walk);
int crypto_hash_walk_done(crypto_hash_walk *walk, int err);
int shash_ahash_update(ahash_request *req, shash_desc *desc);
int shash_ahash_finup(ahash_request *req, shash_desc *desc);
int shash_ahash_digest(ahash_request *req, shash_desc *desc);
__END_C

static inline void crypto_free_ahash(crypto_ahash *tfm) { crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm)); }
// The OR is zero only when both counts are zero. With entrylen 0 and total 64 it is 64, so the
// walk is not at its last piece.
static inline bool crypto_hash_walk_last(crypto_hash_walk *walk) { return !(walk->entrylen | walk->total); }

// The older "hash" interface over scatter lists, served by synchronous
// hashes through an adapter (allocated with the hash mask 0xe).
struct crypto_hash {
	crypto_tfm base;
};

struct hash_desc {
	crypto_hash *tfm;
	u32 flags;
};

static inline crypto_tfm *crypto_hash_tfm(crypto_hash *tfm) { return &tfm->base; }
static inline hash_tfm *crypto_hash_crt(crypto_hash *tfm) { return &tfm->base.ops.hash; }
static inline void *crypto_hash_ctx(crypto_hash *tfm) { return crypto_tfm_ctx(&tfm->base); }
// Read from the transform's operation table, unlike crypto_shash_digestsize, which reads the
// algorithm record.
static inline unsigned int crypto_hash_digestsize(crypto_hash *tfm) { return crypto_hash_crt(tfm)->digestsize; }
static inline unsigned int crypto_hash_alignmask(crypto_hash *tfm) { return tfm->base.alg->alignmask; }
static inline crypto_hash *crypto_alloc_hash(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_HASH;
	// The caller's type mask has to be cleared before the narrower one is set. ORing 0xe into a
	// mask of 0xf would leave 0xf, and a synchronous hash (type 9) would no longer match type 8.
	// With 0xe, 9 reduces to 8 and matches, while an asynchronous hash (0xa) does not.
	mask &= ~CRYPTO_ALG_TYPE_MASK;
	mask |= CRYPTO_ALG_TYPE_HASH_MASK;
	return (crypto_hash *)crypto_alloc_base(alg_name, type, mask);
}
static inline void crypto_free_hash(crypto_hash *tfm) { crypto_free_tfm(crypto_hash_tfm(tfm)); }
static inline int crypto_hash_init(hash_desc *desc) { return crypto_hash_crt(desc->tfm)->init(desc); }
static inline int crypto_hash_update(hash_desc *desc, sg_entry *sg, unsigned int nbytes)
{
	return crypto_hash_crt(desc->tfm)->update(desc, sg, nbytes);
}
static inline int crypto_hash_final(hash_desc *desc, u8 *out) { return crypto_hash_crt(desc->tfm)->final(desc, out); }
// One call for the whole message, made through its own hook; it does not go through
// crypto_hash_init, crypto_hash_update or crypto_hash_final.
static inline int crypto_hash_digest(hash_desc *desc, sg_entry *sg, unsigned int nbytes, u8 *out)
{
	return crypto_hash_crt(desc->tfm)->digest(desc, sg, nbytes, out);
}
static inline int crypto_hash_setkey(crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_hash_crt(tfm)->setkey(tfm, key, keylen);
}

__BEGIN_C
int crypto_hash_walk_first_compat(hash_desc *hdesc, crypto_hash_walk *walk, sg_entry *sg, unsigned int len);
__END_C
