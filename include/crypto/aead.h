#pragma once
// Authenticated encryption with associated data: requests over scatter
// lists with an authentication tag of a settable size.
#include "crypto/algapi.h"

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
	void *__ctx[] __aligned(8);
};

struct aead_givcrypt_request {
	u64 seq;
	u8 *giv;
	aead_request areq;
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
	return crt->setkey(crt->base, key, keylen);
}
static inline void crypto_free_aead(crypto_aead *tfm) { crypto_free_tfm(crypto_aead_tfm(tfm)); }

__BEGIN_C
// An AEAD that generates its own IVs, or one that needs none; one that
// would need a generator wrapped around it is not served.
crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
[[nodiscard]] int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize);
__END_C
