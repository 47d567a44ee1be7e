// The AEAD kind: its two type records (with and without IV generation of
// its own), the aligning setkey and the authentication size.
#include "crypto/aead.h"
#include "crypto/internal.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/module.h"
#include "vorix/export.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Sets up AEAD transforms, those that can generate IVs and plain ones, and wraps a generator
// around a plain one when needed. Names go through crypto_lookup_aead; a plain AEAD with an IV
// leads to crypto_nivaead_default, whose template builds a wrapper with aead_geniv_alloc, and
// -EAGAIN then asks for a new look-up. Wrapper and plain AEAD share the same type bits, so the
// address of the type record and the GENIV flag tell them apart. In a wrapper's transform, base
// names the inner AEAD.
#define MAX_AEAD_SIZE 512

// Rounds up within a buffer that has alignmask spare bytes: with mask 7, a buffer at 0x2004 puts
// the key at (0x2004 + 7) & ~7 = 0x2008, and keylen bytes still fit behind it.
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
	// Clears the key copy before the memory goes back, also when setkey refused the key.
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

// Key lengths are not checked here; that is left to the algorithm's setkey. An aligned key goes to
// it without a copy.
static int setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	if ((unsigned long)key & tfm->base.alg->alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return tfm->base.alg->u.aead.setkey(tfm, key, keylen);
}

// Sets the length of the authentication tag, up to maxauthsize. The algorithm behind base is asked
// first, so a refusal leaves the old size in place. In a wrapper the size must be the same in both
// transforms, hence the two stores; a transform that is its own base simply gets it twice.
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

// base and authsize are starting values. aead_geniv_init puts the inner AEAD into base and so must
// run after this, and crypto_aead_setauthsize can lower authsize from the maximum.
static int crypto_init_aead_ops(crypto_tfm *tfm, u32, u32)
{
	aead_alg *alg = &tfm->alg->u.aead;
	aead_tfm *crt = &tfm->ops.aead;

	// Testing the larger of the two bounds both: ivsize 16 with maxauthsize 520 is refused.
	if ((alg->ivsize > alg->maxauthsize ? alg->ivsize : alg->maxauthsize) > MAX_AEAD_SIZE)
		return -EINVAL;
	crt->setkey = (tfm->alg->flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	// aead_geniv_alloc leaves both giv operations empty, so one that a template does not supply
	// answers -ENOSYS through this stub.
	crt->givencrypt = alg->givencrypt ?: no_givcrypt;
	crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
	crt->base = (crypto_aead *)tfm;
	crt->ivsize = alg->ivsize;
	crt->authsize = alg->maxauthsize;
	return 0;
}

// With no IV to produce, the embedded request goes straight to the plain operation of its
// transform.
static int aead_null_givencrypt(aead_givcrypt_request *req) { return crypto_aead_crt((crypto_aead *)req->areq.base.tfm)->encrypt(&req->areq); }
static int aead_null_givdecrypt(aead_givcrypt_request *req) { return crypto_aead_crt((crypto_aead *)req->areq.base.tfm)->decrypt(&req->areq); }

// Fills in a plain AEAD. With an IV the giv operations are left unset, because crypto_lookup_aead
// has such an algorithm wrapped instead of returning it.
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

// crypto_lookup_aead compares against the address of this record to recognise an AEAD that needs
// no wrapping, so wrappers must carry it as their type.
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

// Builds and registers the AEAD's preferred generator around alg (whose
// reference is consumed); -EAGAIN on success, so that the caller looks
// again.
static int crypto_nivaead_default(crypto_alg *alg, u32 type, u32 mask)
{
	struct {
		crypto_attr attr;
		crypto_attr_type data;
	} ptype;
	struct {
		crypto_attr attr;
		crypto_attr_name data;
	} palg;
	crypto_attr *tb[3];
	crypto_template *tmpl;
	crypto_instance *inst;
	crypto_alg *larval;
	const char *geniv;
	int err;

	// GENIV in the mask keeps the plain AEAD, of the same kind and
	// driver name, from answering.
	larval = crypto_larval_lookup(alg->driver_name,
				      (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
				      mask | CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
	err = (int)PTR_ERR(larval);
	if (IS_ERR(larval))
		goto out;
	err = -EAGAIN;
	// Something other than a larval is a finished wrapper, and there is nothing left to build.
	if (!crypto_is_larval(larval))
		goto drop_larval;

	// Builds by hand the attribute list that the template's alloc reads: the type first, then the
	// name of the AEAD to wrap, then a null to end it.
	ptype.attr.len = sizeof(ptype);
	ptype.attr.type = CRYPTOA_TYPE;
	ptype.data.type = type | CRYPTO_ALG_GENIV;
	// The GENIV bit tells the template that it makes a default generator.
	ptype.data.mask = mask | CRYPTO_ALG_GENIV;
	tb[0] = &ptype.attr;
	palg.attr.len = sizeof(palg);
	palg.attr.type = CRYPTOA_ALG;
	memcpy(palg.data.name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
	tb[1] = &palg.attr;
	tb[2] = nullptr;

	// Without a preferred generator there is nothing to build.
	geniv = alg->u.aead.geniv;
	err = -ENOENT;
	tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
	if (!tmpl)
		goto kill_larval;
	inst = tmpl->alloc(tb);
	err = (int)PTR_ERR(inst);
	if (IS_ERR(inst))
		goto put_tmpl;
	err = crypto_register_instance(tmpl, inst);
	// Registration failed, so the instance is still owned here and goes back to its template.
	if (err) {
		tmpl->free(inst);
		goto put_tmpl;
	}
	err = -EAGAIN;
put_tmpl:
	module_put(tmpl->module);
kill_larval:
	// Killed only after the registration, so that those who waited on the placeholder find the
	// finished wrapper when they look again.
	crypto_larval_kill(larval);
drop_larval:
	crypto_mod_put(larval);
out:
	crypto_mod_put(alg);
	return err;
}

// Returns a referenced algorithm that can be used as it is, or an error pointer. An AEAD of the
// generating kind, or one without an IV, qualifies at once; any other is looked up a second time
// and, if still plain, wrapped.
static crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);

	if (IS_ERR(alg))
		return alg;
	if (alg->type == &crypto_aead_type || !alg->u.aead.ivsize)
		return alg;
	crypto_mod_put(alg);

	// Setting TESTED in the type but not in the mask lets an untested wrapper match as well, so
	// one that is still on its way is noticed before another is begun.
	alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
	if (IS_ERR(alg))
		return alg;
	if (alg->type == &crypto_aead_type) {
		if ((alg->flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
			crypto_mod_put(alg);
			alg = (crypto_alg *)ERR_PTR(-ENOENT);
		}
		return alg;
	}
	BUG_ON(!alg->u.aead.ivsize);
	// Consumes the reference on alg; the result is an error pointer even when the wrapper was
	// built.
	return (crypto_alg *)ERR_PTR(crypto_nivaead_default(alg, type, mask));
}

// GENIV is cleared here and in the mask below, so wrappers and plain AEADs both match and
// crypto_lookup_aead sorts them out. The full type mask shuts out other kinds.
static inline u32 crypto_aead_lookup_type(u32 type)
{
	return (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD;
}
static inline u32 crypto_aead_lookup_mask(u32 mask)
{
	return (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_MASK;
}

extern "C" crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	crypto_tfm *tfm = crypto_alloc_by_lookup(crypto_lookup_aead, alg_name, crypto_aead_lookup_type(type),
						 crypto_aead_lookup_mask(mask));
	return IS_ERR(tfm) ? (crypto_aead *)tfm : __crypto_aead_cast(tfm);
}
EXPORT_SYMBOL_GPL(crypto_alloc_aead);

extern "C" int crypto_grab_aead(crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	return crypto_grab_by_lookup(&spawn->base, crypto_lookup_aead, name, crypto_aead_lookup_type(type),
				     crypto_aead_lookup_mask(mask));
}
EXPORT_SYMBOL_GPL(crypto_grab_aead);

// The inner AEAD of a wrapper is never itself a generator.
static int crypto_grab_nivaead(crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	// GENIV is clear in the type but set in the mask, so an algorithm that carries the flag cannot
	// match and wrappers do not nest.
	type = crypto_aead_lookup_type(type);
	mask |= CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV;

	crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);
	int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
	crypto_mod_put(alg);
	return err;
}

// Prepares an instance around the AEAD named in tb[1] and returns it unregistered, or an error
// pointer. It is zeroed, so what is not set here, such as the giv operations and the context size,
// stays empty until the template sets it.
extern "C" crypto_instance *aead_geniv_alloc(crypto_template *tmpl, crypto_attr **tb, u32 type, u32 mask)
{
	crypto_aead_spawn *spawn;
	crypto_attr_type *algt;
	crypto_instance *inst;
	crypto_alg *alg;
	const char *name;
	int err;

	algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (crypto_instance *)algt;
	if ((algt->type ^ (CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV)) & algt->mask)
		return (crypto_instance *)ERR_PTR(-EINVAL);
	name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (crypto_instance *)name;

	inst = (crypto_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return (crypto_instance *)ERR_PTR(-ENOMEM);
	spawn = (crypto_aead_spawn *)crypto_instance_ctx(inst);

	// An ASYNC requirement in the attributes excludes asynchronous ones.
	mask |= (algt->type ^ CRYPTO_ALG_ASYNC) & algt->mask & CRYPTO_ALG_ASYNC;
	// The spawn has to know its instance first, as crypto_grab_nivaead passes spawn->base.inst on.
	crypto_set_aead_spawn(spawn, inst);
	err = crypto_grab_nivaead(spawn, name, type, mask);
	if (err)
		goto err_free_inst;
	alg = crypto_aead_spawn_alg(spawn);

	err = -EINVAL;
	if (!alg->u.aead.ivsize)
		goto err_drop_alg;

	// A default generator stands in for the plain AEAD under its names.
	if (algt->mask & CRYPTO_ALG_GENIV) {
		if (!alg->u.aead.geniv || strcmp(tmpl->name, alg->u.aead.geniv))
			goto err_drop_alg;
		memcpy(inst->alg.name, alg->name, CRYPTO_MAX_ALG_NAME);
		memcpy(inst->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
	} else {
		err = -ENAMETOOLONG;
		// A result at or above the limit means that the name was cut, and the instance is given
		// up. seqiv around gcm(aes) becomes seqiv(gcm(aes)).
		if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
		if (snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->driver_name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
	}

	// The type bits equal those of the plain AEAD, so GENIV is what lets the wrapper match the
	// larval look-up in crypto_nivaead_default, which the plain one cannot.
	inst->alg.flags = CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV;
	inst->alg.flags |= alg->flags & CRYPTO_ALG_ASYNC;
	inst->alg.priority = alg->priority;
	inst->alg.blocksize = alg->blocksize;
	inst->alg.alignmask = alg->alignmask;
	inst->alg.type = &crypto_aead_type;
	inst->alg.u.aead.ivsize = alg->u.aead.ivsize;
	inst->alg.u.aead.maxauthsize = alg->u.aead.maxauthsize;
	inst->alg.u.aead.geniv = alg->u.aead.geniv;
	// From here on these are the inner AEAD's own functions, which expect its transform;
	// crypto_aead_setauthsize provides for that by passing crt->base.
	inst->alg.u.aead.setkey = alg->u.aead.setkey;
	inst->alg.u.aead.setauthsize = alg->u.aead.setauthsize;
	inst->alg.u.aead.encrypt = alg->u.aead.encrypt;
	inst->alg.u.aead.decrypt = alg->u.aead.decrypt;
	return inst;

// Reached once the grab has succeeded; an earlier failure enters at the next label, with no spawn
// to drop.
err_drop_alg:
	crypto_drop_aead(spawn);
err_free_inst:
	kfree(inst);
	return (crypto_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(aead_geniv_alloc);

// Undoes aead_geniv_alloc, dropping the spawn before the allocation that contains it.
extern "C" void aead_geniv_free(crypto_instance *inst)
{
	crypto_drop_aead((crypto_aead_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}
EXPORT_SYMBOL_GPL(aead_geniv_free);

// Opens one inner AEAD per transform. reqsize grows by the inner request size, so that a wrapper's
// request has room for the inner one behind the template's own part.
extern "C" int aead_geniv_init(crypto_tfm *tfm)
{
	crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	crypto_aead *aead = crypto_spawn_aead((crypto_aead_spawn *)crypto_instance_ctx(inst));

	if (IS_ERR(aead))
		return (int)PTR_ERR(aead);
	tfm->ops.aead.base = aead;
	tfm->ops.aead.reqsize += crypto_aead_reqsize(aead);
	return 0;
}
EXPORT_SYMBOL_GPL(aead_geniv_init);

// The counterpart of aead_geniv_init: releases the inner AEAD, which base must still name.
extern "C" void aead_geniv_exit(crypto_tfm *tfm)
{
	crypto_free_aead(tfm->ops.aead.base);
}
EXPORT_SYMBOL_GPL(aead_geniv_exit);
