// The random-number-generator kind and the shared default generator.
#include "crypto/rng.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mutex.h"
#include "vorix/random.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"

// Fills in the operations of each generator transform and shares one "stdrng" instance among all
// users of the default generator. The first crypto_get_default_rng allocates and seeds it, later
// calls only raise the count, and the last crypto_put_default_rng frees it. The mutex covers both
// pointer and count, so a get cannot meet a half-built or half-freed instance.
static DEFINE_MUTEX(crypto_default_rng_lock);
crypto_rng *crypto_default_rng;
EXPORT_SYMBOL_GPL(crypto_default_rng);
static int crypto_default_rng_refcnt;

static int rngapi_reset(crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	u8 *buf = nullptr;
	int err;

	// A null seed with a non-zero length asks for a random seed of that size. With length 0, as
	// for a seedsize of 0, buf stays null and the kfree below does nothing.
	if (!seed && slen) {
		buf = (u8 *)kmalloc(slen, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		get_random_bytes(buf, (int)slen);
		seed = buf;
	}
	err = crypto_rng_tfm(tfm)->alg->u.rng.rng_reset(tfm, seed, slen);
	kfree(buf);
	return err;
}

static int crypto_init_rng_ops(crypto_tfm *tfm, u32, u32)
{
	rng_alg *alg = &tfm->alg->u.rng;
	rng_tfm *ops = &tfm->ops.rng;

	ops->rng_gen_random = alg->rng_make_random;
	ops->rng_reset = rngapi_reset;
	return 0;
}

static void crypto_rng_show(seq_file *m, crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", alg->u.rng.seedsize);
}

static unsigned int crypto_rng_ctxsize(crypto_alg *alg, u32, u32) { return alg->ctxsize; }

const crypto_type crypto_rng_type = {
	.ctxsize = crypto_rng_ctxsize,
	.init = crypto_init_rng_ops,
	.show = crypto_rng_show,
};
EXPORT_SYMBOL_GPL(crypto_rng_type);

extern "C" int crypto_get_default_rng(void)
{
	int err;

	mutex_lock(&crypto_default_rng_lock);
	if (!crypto_default_rng) {
		crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
		err = PTR_ERR(rng);
		if (IS_ERR(rng))
			goto unlock;
		err = crypto_rng_reset(rng, nullptr, (unsigned int)crypto_rng_seedsize(rng));
		if (err) {
			crypto_free_rng(rng);
			goto unlock;
		}
		// Published only after a successful reset, so a failure leaves the pointer null and the
		// next get starts afresh.
		crypto_default_rng = rng;
	}
	crypto_default_rng_refcnt++;
	err = 0;
unlock:
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_get_default_rng);

extern "C" void crypto_put_default_rng(void)
{
	mutex_lock(&crypto_default_rng_lock);
	// Every put must pair with a get that returned 0; a failed get leaves the count unchanged.
	if (!--crypto_default_rng_refcnt) {
		crypto_free_rng(crypto_default_rng);
		crypto_default_rng = nullptr;
	}
	mutex_unlock(&crypto_default_rng_lock);
}
EXPORT_SYMBOL_GPL(crypto_put_default_rng);
