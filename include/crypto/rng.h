/*
 * Wraps a transform as a random-number generator and forwards requests for bytes and reseeding to
 * the operations stored in it. Callers either allocate their own generator by name or borrow the
 * shared one through the get and put calls.
 */
#pragma once
// Random-number generators and the shared default generator.
#include "crypto/algapi.h"

struct crypto_rng {
	crypto_tfm base;
};

extern const crypto_type crypto_rng_type;
// Use it only after crypto_get_default_rng has succeeded, and balance that call with
// crypto_put_default_rng.
extern crypto_rng *crypto_default_rng;

static inline crypto_tfm *crypto_rng_tfm(crypto_rng *tfm) { return &tfm->base; }
static inline rng_tfm *crypto_rng_crt(crypto_rng *tfm) { return &tfm->base.ops.rng; }
static inline int crypto_rng_get_bytes(crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	return crypto_rng_crt(tfm)->rng_gen_random(tfm, rdata, dlen);
}
static inline int crypto_rng_reset(crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	return crypto_rng_crt(tfm)->rng_reset(tfm, seed, slen);
}
// Read from the algorithm record, whereas generating and resetting go through the transform's own
// table.
static inline int crypto_rng_seedsize(crypto_rng *tfm) { return (int)tfm->base.alg->u.rng.seedsize; }
static inline crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_RNG;
	mask |= CRYPTO_ALG_TYPE_MASK;
	return (crypto_rng *)crypto_alloc_base(alg_name, type, mask);
}
static inline void crypto_free_rng(crypto_rng *tfm) { crypto_free_tfm(crypto_rng_tfm(tfm)); }

__BEGIN_C
[[nodiscard]] int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
__END_C
