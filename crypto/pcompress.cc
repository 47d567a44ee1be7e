// The partial-compression kind: its operations are called straight
// through the algorithm record, so the frontend only allocates.
#include "crypto/compress.h"
#include "vorix/export.h"
#include "vorix/seq_file.h"

// Describes the pcomp kind to the algorithm core and wraps the generic allocate, register and
// unregister calls for it. The init hooks only report success, as there is no operation table to
// fill, and registration stamps the kind and type bits on the record before handing it to the
// registry.
static int crypto_pcomp_init(crypto_tfm *, u32, u32) { return 0; }
static unsigned int crypto_pcomp_extsize(crypto_alg *alg) { return alg->ctxsize; }
static int crypto_pcomp_init_tfm(crypto_tfm *) { return 0; }
static void crypto_pcomp_show(seq_file *m, crypto_alg *) { seq_printf(m, "type         : pcomp\n"); }

const crypto_type crypto_pcomp_type = {
	.extsize = crypto_pcomp_extsize,
	.init = crypto_pcomp_init,
	.init_tfm = crypto_pcomp_init_tfm,
	.show = crypto_pcomp_show,
	.type = CRYPTO_ALG_TYPE_PCOMPRESS,
	.maskclear = ~CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(crypto_pcomp, base),
};
EXPORT_SYMBOL_GPL(crypto_pcomp_type);

extern "C" crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask)
{
	return (crypto_pcomp *)crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_pcomp);

extern "C" int crypto_register_pcomp(pcomp_alg *alg)
{
	crypto_alg *base = &alg->base;

	base->type = &crypto_pcomp_type;
	// The type is a multi-bit code, so the old bits must go first: OR-ing the new code over a
	// leftover one could produce a different type.
	base->flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL_GPL(crypto_register_pcomp);

extern "C" int crypto_unregister_pcomp(pcomp_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_pcomp);
