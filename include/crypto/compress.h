/*
 * Describes compression whose input and output arrive in pieces. A comp_request carries the
 * current input and output positions with the bytes left in each, and separate setup, init, update
 * and final hooks serve each direction. The hooks live in pcomp_alg, which wraps the crypto_alg
 * that is registered.
 */
#pragma once
// Partial compression: streams compressed or decompressed in pieces.
#include "crypto/algapi.h"

struct comp_request {
	const void *next_in;
	void *next_out;
	unsigned int avail_in;
	unsigned int avail_out;
};

struct crypto_pcomp {
	crypto_tfm base;
};

struct pcomp_alg {
	int (*compress_setup)(crypto_pcomp *tfm, void *params, unsigned int len);
	int (*compress_init)(crypto_pcomp *tfm);
	int (*compress_update)(crypto_pcomp *tfm, comp_request *req);
	int (*compress_final)(crypto_pcomp *tfm, comp_request *req);
	int (*decompress_setup)(crypto_pcomp *tfm, void *params, unsigned int len);
	int (*decompress_init)(crypto_pcomp *tfm);
	int (*decompress_update)(crypto_pcomp *tfm, comp_request *req);
	int (*decompress_final)(crypto_pcomp *tfm, comp_request *req);
	crypto_alg base;
};

extern const crypto_type crypto_pcomp_type;

static inline crypto_tfm *crypto_pcomp_tfm(crypto_pcomp *tfm) { return &tfm->base; }
// Steps back from the generic record to the pcomp_alg around it, so the transform's algorithm must
// be the base member of one.
static inline pcomp_alg *crypto_pcomp_alg(crypto_pcomp *tfm) { return container_of(tfm->base.alg, pcomp_alg, base); }
static inline void crypto_free_pcomp(crypto_pcomp *tfm) { crypto_destroy_tfm(tfm, crypto_pcomp_tfm(tfm)); }

__BEGIN_C
[[nodiscard]] int crypto_register_pcomp(pcomp_alg *alg);
int crypto_unregister_pcomp(pcomp_alg *alg);
crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask);
__END_C
