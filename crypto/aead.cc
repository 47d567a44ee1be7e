// The AEAD kind: its two type records (with and without IV generation of
// its own), the aligning setkey and the authentication size.
#include "crypto/aead.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define MAX_AEAD_SIZE 512

static int setkey_unaligned(crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	aead_alg *aead = &tfm->base.alg->u.aead;
	unsigned long alignmask = tfm->base.alg->alignmask;
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = aead->setkey(tfm, alignbuffer, keylen);
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

static int setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	if ((unsigned long)key & tfm->base.alg->alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return tfm->base.alg->u.aead.setkey(tfm, key, keylen);
}

extern "C" int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize)
{
	aead_tfm *crt = crypto_aead_crt(tfm);

	if (authsize > tfm->base.alg->u.aead.maxauthsize)
		return -EINVAL;
	if (crt->base->base.alg->u.aead.setauthsize) {
		int err = crt->base->base.alg->u.aead.setauthsize(crt->base, authsize);
		if (err)
			return err;
	}
	crypto_aead_crt(crt->base)->authsize = authsize;
	crt->authsize = authsize;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_aead_setauthsize);

static unsigned int crypto_aead_ctxsize(crypto_alg *alg, u32, u32) { return alg->ctxsize; }

static int no_givcrypt(aead_givcrypt_request *) { return -ENOSYS; }

static int crypto_init_aead_ops(crypto_tfm *tfm, u32, u32)
{
	aead_alg *alg = &tfm->alg->u.aead;
	aead_tfm *crt = &tfm->ops.aead;

	if ((alg->ivsize > alg->maxauthsize ? alg->ivsize : alg->maxauthsize) > MAX_AEAD_SIZE)
		return -EINVAL;
	crt->setkey = (tfm->alg->flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->givencrypt = alg->givencrypt ?: no_givcrypt;
	crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
	crt->base = (crypto_aead *)tfm;
	crt->ivsize = alg->ivsize;
	crt->authsize = alg->maxauthsize;
	return 0;
}

static int aead_null_givencrypt(aead_givcrypt_request *req) { return crypto_aead_crt((crypto_aead *)req->areq.base.tfm)->encrypt(&req->areq); }
static int aead_null_givdecrypt(aead_givcrypt_request *req) { return crypto_aead_crt((crypto_aead *)req->areq.base.tfm)->decrypt(&req->areq); }

static int crypto_init_nivaead_ops(crypto_tfm *tfm, u32, u32)
{
	aead_alg *alg = &tfm->alg->u.aead;
	aead_tfm *crt = &tfm->ops.aead;

	if ((alg->ivsize > alg->maxauthsize ? alg->ivsize : alg->maxauthsize) > MAX_AEAD_SIZE)
		return -EINVAL;
	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	if (!alg->ivsize) {
		crt->givencrypt = aead_null_givencrypt;
		crt->givdecrypt = aead_null_givdecrypt;
	}
	crt->base = (crypto_aead *)tfm;
	crt->ivsize = alg->ivsize;
	crt->authsize = alg->maxauthsize;
	return 0;
}

static void show(seq_file *m, crypto_alg *alg, const char *type, const char *geniv)
{
	aead_alg *aead = &alg->u.aead;

	seq_printf(m, "type         : %s\n", type);
	seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : %s\n", geniv);
}
static void crypto_aead_show(seq_file *m, crypto_alg *alg) { show(m, alg, "aead", alg->u.aead.geniv ?: "<built-in>"); }
static void crypto_nivaead_show(seq_file *m, crypto_alg *alg) { show(m, alg, "nivaead", alg->u.aead.geniv ?: "(null)"); }

const crypto_type crypto_aead_type = {
	.ctxsize = crypto_aead_ctxsize,
	.init = crypto_init_aead_ops,
	.show = crypto_aead_show,
};
EXPORT_SYMBOL_GPL(crypto_aead_type);

const crypto_type crypto_nivaead_type = {
	.ctxsize = crypto_aead_ctxsize,
	.init = crypto_init_nivaead_ops,
	.show = crypto_nivaead_show,
};
EXPORT_SYMBOL_GPL(crypto_nivaead_type);

extern "C" crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	type |= CRYPTO_ALG_TYPE_AEAD;
	mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	mask |= CRYPTO_ALG_TYPE_MASK;

	for (;;) {
		crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
		if (IS_ERR(alg))
			return (crypto_aead *)alg;
		// Without generator templates, an AEAD that needs one has none.
		if (alg->type != &crypto_aead_type && alg->u.aead.ivsize) {
			crypto_mod_put(alg);
			return (crypto_aead *)ERR_PTR(-ENOENT);
		}
		crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
		if (!IS_ERR(tfm))
			return (crypto_aead *)tfm;
		crypto_mod_put(alg);
		if (PTR_ERR(tfm) != -EAGAIN)
			return (crypto_aead *)tfm;
		if (signal_pending(current))
			return (crypto_aead *)ERR_PTR(-EINTR);
	}
}
EXPORT_SYMBOL_GPL(crypto_alloc_aead);
