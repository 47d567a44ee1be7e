// The asynchronous and IV-generating block-cipher kinds, the look-up that
// wraps a mode with an IV in its default generator on first use, and the
// wrapper builder that the generator templates share.
#include "crypto/internal.h"
#include "crypto/skcipher.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/module.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Sets up block-cipher transforms of two kinds and gives a mode with an IV a generator to go with
// it. crypto_alloc_ablkcipher and crypto_grab_skcipher look names up through
// crypto_lookup_skcipher. When that meets a plain mode with an IV, crypto_givcipher_default has a
// template build a wrapper, registers it and answers -EAGAIN, so that a repeated look-up finds the
// wrapper. Templates build theirs with skcipher_geniv_alloc; skcipher_geniv_init and
// skcipher_geniv_exit open and free the inner cipher of a transform.
#define MAX_IVSIZE 512

// Null until skcipher_module_init has run. crypto_default_geniv hands it out for synchronous
// ciphers whose IV is one block long.
const char *skcipher_default_geniv;

// Passes the cipher an aligned copy of the key. alignmask is the alignment less one, so that many
// spare bytes leave room to round up: with mask 15, a buffer at 0x1008 gives (0x1008 + 15) & ~15 =
// 0x1010. GFP_ATOMIC allows calls from where sleeping is forbidden.
static int setkey_unaligned(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	ablkcipher_alg *cipher = &tfm->base.alg->u.ablkcipher;
	unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = cipher->setkey(tfm, alignbuffer, keylen);
	// Wiped whether or not setkey succeeded, and before the kfree, as these are key bytes.
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

// A length outside the algorithm's range also sets a flag on the transform, which tells a bad
// length from other causes of -EINVAL.
static int setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	ablkcipher_alg *cipher = &tfm->base.alg->u.ablkcipher;

	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	if ((unsigned long)key & crypto_ablkcipher_alignmask(tfm))
		return setkey_unaligned(tfm, key, keylen);
	return cipher->setkey(tfm, key, keylen);
}

static unsigned int crypto_ablkcipher_ctxsize(crypto_alg *alg, u32, u32) { return alg->ctxsize; }

// Without an IV there is nothing to generate, so both operations run the plain one on the embedded
// request.
static int skcipher_null_givencrypt(skcipher_givcrypt_request *req) { return crypto_ablkcipher_encrypt(&req->creq); }
static int skcipher_null_givdecrypt(skcipher_givcrypt_request *req) { return crypto_ablkcipher_decrypt(&req->creq); }
static int no_givdecrypt(skcipher_givcrypt_request *) { return -ENOSYS; }

// Fills in a plain cipher. The giv operations are set only when there is no IV; a mode with one
// gets them from the wrapper that crypto_lookup_skcipher arranges. base names the transform
// itself.
static int crypto_init_ablkcipher_ops(crypto_tfm *tfm, u32, u32)
{
	ablkcipher_alg *alg = &tfm->alg->u.ablkcipher;
	ablkcipher_tfm *crt = &tfm->ops.ablkcipher;

	if (alg->ivsize > MAX_IVSIZE)
		return -EINVAL;
	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	if (!alg->ivsize) {
		crt->givencrypt = skcipher_null_givencrypt;
		crt->givdecrypt = skcipher_null_givdecrypt;
	}
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

// Fills in a cipher that generates IVs. An algorithm flagged GENIV has its own setkey installed as
// it is; others go through the length and alignment steps of setkey above. base starts as the
// transform itself, so skcipher_geniv_init, which replaces it, must run after this.
static int crypto_init_givcipher_ops(crypto_tfm *tfm, u32, u32)
{
	ablkcipher_alg *alg = &tfm->alg->u.ablkcipher;
	ablkcipher_tfm *crt = &tfm->ops.ablkcipher;

	if (alg->ivsize > MAX_IVSIZE)
		return -EINVAL;
	crt->setkey = (tfm->alg->flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->givencrypt = alg->givencrypt;
	// A generator without givdecrypt answers -ENOSYS instead of leaving a null pointer to be
	// called.
	crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

static void show(seq_file *m, crypto_alg *alg, const char *type, const char *nogeniv)
{
	ablkcipher_alg *ablkcipher = &alg->u.ablkcipher;

	seq_printf(m, "type         : %s\n", type);
	seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
	seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ?: nogeniv);
}
static void crypto_ablkcipher_show(seq_file *m, crypto_alg *alg) { show(m, alg, "ablkcipher", "<default>"); }
static void crypto_givcipher_show(seq_file *m, crypto_alg *alg) { show(m, alg, "givcipher", "<built-in>"); }

const crypto_type crypto_ablkcipher_type = {
	.ctxsize = crypto_ablkcipher_ctxsize,
	.init = crypto_init_ablkcipher_ops,
	.show = crypto_ablkcipher_show,
};
EXPORT_SYMBOL_GPL(crypto_ablkcipher_type);

const crypto_type crypto_givcipher_type = {
	.ctxsize = crypto_ablkcipher_ctxsize,
	.init = crypto_init_givcipher_ops,
	.show = crypto_givcipher_show,
};
EXPORT_SYMBOL_GPL(crypto_givcipher_type);

// Differing sizes, such as block size 1 with a 16-byte IV, give chainiv. With equal sizes an
// asynchronous cipher gets eseqiv and a synchronous one the choice made at boot.
// crypto_givcipher_default and skcipher_geniv_alloc both ask here, so the template picked by the
// first passes the name test of the second.
extern "C" const char *crypto_default_geniv(const crypto_alg *alg)
{
	if (alg->blocksize != crypto_skcipher_alg_ivsize((crypto_alg *)alg))
		return "chainiv";
	return (alg->flags & CRYPTO_ALG_ASYNC) ? "eseqiv" : skcipher_default_geniv;
}
EXPORT_SYMBOL_GPL(crypto_default_geniv);

static inline bool is_givcipher(const crypto_alg *alg)
{
	return (alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER;
}

// Builds and registers the default generator around alg (whose reference
// is consumed); -EAGAIN on success, so that the caller looks again.
static int crypto_givcipher_default(crypto_alg *alg, u32 type, u32 mask)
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

	// The larval is a placeholder for the wrapper being built; others who look for the same one
	// wait on it instead of building a second. Asking for GIVCIPHER under the full type mask keeps
	// the plain mode from matching.
	larval = crypto_larval_lookup(alg->driver_name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
				      mask | CRYPTO_ALG_TYPE_MASK);
	err = (int)PTR_ERR(larval);
	if (IS_ERR(larval))
		goto out;
	err = -EAGAIN;
	// A finished algorithm in place of a larval means that the wrapper already exists, so the
	// caller only has to look again.
	if (!crypto_is_larval(larval))
		goto drop_larval;

	ptype.attr.len = sizeof(ptype);
	ptype.attr.type = CRYPTOA_TYPE;
	ptype.data.type = type | CRYPTO_ALG_GENIV;
	// The GENIV bit tells the template that it makes a default generator.
	ptype.data.mask = mask | CRYPTO_ALG_GENIV;
	tb[0] = &ptype.attr;
	palg.attr.len = sizeof(palg);
	palg.attr.type = CRYPTOA_ALG;
	// The driver name, unlike the generic one, ties the wrapper to this very implementation.
	memcpy(palg.data.name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
	tb[1] = &palg.attr;
	tb[2] = nullptr;

	// The two kinds keep geniv in different union members, so the type has to be tested before it
	// is read.
	geniv = (alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER ? alg->u.blkcipher.geniv
										 : alg->u.ablkcipher.geniv;
	if (!geniv)
		geniv = crypto_default_geniv(alg);

	tmpl = crypto_lookup_template(geniv);
	err = -ENOENT;
	if (!tmpl)
		goto kill_larval;
	inst = tmpl->alloc(tb);
	err = (int)PTR_ERR(inst);
	if (IS_ERR(inst))
		goto put_tmpl;
	err = crypto_register_instance(tmpl, inst);
	if (err) {
		// An instance that could not be registered still belongs to this function, and its
		// template frees it.
		tmpl->free(inst);
		goto put_tmpl;
	}
	err = -EAGAIN;
// Success runs through these labels too: once the instance is registered, the template, the
// placeholder and alg are released just as on failure.
put_tmpl:
	module_put(tmpl->module);
kill_larval:
	crypto_larval_kill(larval);
drop_larval:
	crypto_mod_put(larval);
out:
	crypto_mod_put(alg);
	return err;
}

// Returns a referenced algorithm or an error pointer. A generator, or a cipher without an IV, is
// usable as it stands and returned at once. For a mode with an IV the look-up is repeated without
// insisting on TESTED; if it gives the plain mode again, a wrapper is built and the outcome,
// -EAGAIN when that went well, is returned as an error pointer.
static crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);

	if (IS_ERR(alg))
		return alg;
	if (is_givcipher(alg) || !crypto_skcipher_alg_ivsize(alg))
		return alg;
	crypto_mod_put(alg);

	// An untested wrapper may be on its way; the plain mode is then
	// wrapped here.
	alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
	if (IS_ERR(alg))
		return alg;
	if (is_givcipher(alg)) {
		if ((alg->flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
			crypto_mod_put(alg);
			alg = (crypto_alg *)ERR_PTR(-ENOENT);
		}
		return alg;
	}
	BUG_ON(!crypto_skcipher_alg_ivsize(alg));
	// The reference on alg passes to crypto_givcipher_default, so alg must not be used after this
	// call.
	return (crypto_alg *)ERR_PTR(crypto_givcipher_default(alg, type, mask));
}

extern "C" crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask)
{
	crypto_tfm *tfm = crypto_alloc_by_lookup(crypto_lookup_skcipher, alg_name, crypto_skcipher_type(type),
						 crypto_skcipher_mask(mask));
	return IS_ERR(tfm) ? (crypto_ablkcipher *)tfm : __crypto_ablkcipher_cast(tfm);
}
EXPORT_SYMBOL_GPL(crypto_alloc_ablkcipher);

extern "C" int crypto_grab_skcipher(crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
	return crypto_grab_by_lookup(&spawn->base, crypto_lookup_skcipher, name, crypto_skcipher_type(type),
				     crypto_skcipher_mask(mask));
}
EXPORT_SYMBOL_GPL(crypto_grab_skcipher);

// The inner cipher of a wrapper is never itself a generator.
static int crypto_grab_nivcipher(crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
	type = crypto_skcipher_type(type);
	mask = crypto_skcipher_mask(mask) | CRYPTO_ALG_GENIV;

	crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);
	// Needs spawn->base.inst to be set already, which skcipher_geniv_alloc sees to. The look-up's
	// reference is dropped whether or not this succeeds.
	int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
	crypto_mod_put(alg);
	return err;
}

// The key and the plain operations of a wrapper go to its inner cipher,
// which is the base of the wrapper's transforms.
static int geniv_setkey_sync(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_ablkcipher_crt(tfm)->setkey(tfm, key, keylen);
}
// Redirects the request to the transform that base names, and leaves it so. For a transform that
// is its own base nothing changes.
static ablkcipher_request *geniv_to_base(ablkcipher_request *req)
{
	req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->base);
	return req;
}
static int geniv_encrypt(ablkcipher_request *req)
{
	return crypto_ablkcipher_encrypt(geniv_to_base(req));
}
static int geniv_decrypt(ablkcipher_request *req)
{
	return crypto_ablkcipher_decrypt(geniv_to_base(req));
}

// Builds an instance around the cipher named in tb[1] but does not register it. Instance and spawn
// share one zeroed allocation; the giv operations and the context size are not set here and stay
// zero for the template to fill in.
extern "C" crypto_instance *skcipher_geniv_alloc(crypto_template *tmpl, crypto_attr **tb, u32 type, u32 mask)
{
	crypto_skcipher_spawn *spawn;
	crypto_attr_type *algt;
	crypto_instance *inst;
	crypto_alg *alg;
	const char *name;
	int err;
	struct {
		int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
		int (*encrypt)(ablkcipher_request *req);
		int (*decrypt)(ablkcipher_request *req);
		unsigned int min_keysize;
		unsigned int max_keysize;
		unsigned int ivsize;
		const char *geniv;
	} balg;

	algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (crypto_instance *)algt;
	// A differing bit counts only if the mask asks about it, so a caller with no demand on the
	// type passes.
	if ((algt->type ^ (CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV)) & algt->mask)
		return (crypto_instance *)ERR_PTR(-EINVAL);
	name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (crypto_instance *)name;

	inst = (crypto_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return (crypto_instance *)ERR_PTR(-ENOMEM);
	spawn = (crypto_skcipher_spawn *)crypto_instance_ctx(inst);

	// A demand for a synchronous algorithm has to reach the inner look-up, since the wrapper is
	// asynchronous whenever its inner cipher is.
	mask |= crypto_requires_sync(algt->type, algt->mask);
	// Must precede the grab, which reads the instance out of the spawn.
	crypto_set_skcipher_spawn(spawn, inst);
	err = crypto_grab_nivcipher(spawn, name, type, mask);
	if (err)
		goto err_free_inst;
	alg = crypto_skcipher_spawn_alg(spawn);

	// The functions of a synchronous blkcipher have other signatures, so the helpers above take
	// their place; those of an ablkcipher fit as they are.
	if ((alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER) {
		balg.ivsize = alg->u.blkcipher.ivsize;
		balg.min_keysize = alg->u.blkcipher.min_keysize;
		balg.max_keysize = alg->u.blkcipher.max_keysize;
		balg.setkey = geniv_setkey_sync;
		balg.encrypt = geniv_encrypt;
		balg.decrypt = geniv_decrypt;
		balg.geniv = alg->u.blkcipher.geniv;
	} else {
		balg.ivsize = alg->u.ablkcipher.ivsize;
		balg.min_keysize = alg->u.ablkcipher.min_keysize;
		balg.max_keysize = alg->u.ablkcipher.max_keysize;
		balg.setkey = alg->u.ablkcipher.setkey;
		balg.encrypt = alg->u.ablkcipher.encrypt;
		balg.decrypt = alg->u.ablkcipher.decrypt;
		balg.geniv = alg->u.ablkcipher.geniv;
	}

	err = -EINVAL;
	if (!balg.ivsize)
		goto err_drop_alg;

	// A default generator stands in for the plain mode under its names;
	// one asked for by name carries its own.
	if (algt->mask & CRYPTO_ALG_GENIV) {
		if (!balg.geniv)
			balg.geniv = crypto_default_geniv(alg);
		// The cipher found here prefers another generator than this template, so the look-up has
		// to start afresh.
		err = -EAGAIN;
		if (strcmp(tmpl->name, balg.geniv))
			goto err_drop_alg;
		memcpy(inst->alg.name, alg->name, CRYPTO_MAX_ALG_NAME);
		memcpy(inst->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
	} else {
		err = -ENAMETOOLONG;
		// snprintf returns the length it needed, so a result at or above the limit means a cut
		// name. chainiv around ctr(aes) becomes chainiv(ctr(aes)).
		if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
		if (snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->driver_name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
	}

	// The type makes is_givcipher accept the instance at the next look-up; the GENIV flag keeps
	// crypto_grab_nivcipher from taking it as an inner cipher.
	inst->alg.flags = CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV;
	inst->alg.flags |= alg->flags & CRYPTO_ALG_ASYNC;
	inst->alg.priority = alg->priority;
	inst->alg.blocksize = alg->blocksize;
	inst->alg.alignmask = alg->alignmask;
	inst->alg.type = &crypto_givcipher_type;
	inst->alg.u.ablkcipher.ivsize = balg.ivsize;
	inst->alg.u.ablkcipher.min_keysize = balg.min_keysize;
	inst->alg.u.ablkcipher.max_keysize = balg.max_keysize;
	inst->alg.u.ablkcipher.geniv = balg.geniv;
	inst->alg.u.ablkcipher.setkey = balg.setkey;
	inst->alg.u.ablkcipher.encrypt = balg.encrypt;
	inst->alg.u.ablkcipher.decrypt = balg.decrypt;
	return inst;

err_drop_alg:
	crypto_drop_skcipher(spawn);
err_free_inst:
	kfree(inst);
	return (crypto_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(skcipher_geniv_alloc);

// The spawn lies inside the instance's allocation, so it must be dropped before the memory is
// freed.
extern "C" void skcipher_geniv_free(crypto_instance *inst)
{
	crypto_drop_skcipher((crypto_skcipher_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}
EXPORT_SYMBOL_GPL(skcipher_geniv_free);

// Opens the inner cipher and makes it the base of the new transform. Its request size is added to
// what reqsize already holds, so a template that assigns its own share must do so before this
// call.
extern "C" int skcipher_geniv_init(crypto_tfm *tfm)
{
	crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	crypto_ablkcipher *cipher = crypto_spawn_skcipher((crypto_skcipher_spawn *)crypto_instance_ctx(inst));

	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	tfm->ops.ablkcipher.base = cipher;
	tfm->ops.ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
	return 0;
}
EXPORT_SYMBOL_GPL(skcipher_geniv_init);

// Frees what skcipher_geniv_init opened, so base must still point to the inner cipher.
extern "C" void skcipher_geniv_exit(crypto_tfm *tfm)
{
	crypto_free_ablkcipher(tfm->ops.ablkcipher.base);
}
EXPORT_SYMBOL_GPL(skcipher_geniv_exit);

// Goes by the CPUs that may ever appear, not those running at boot, so a machine that gains a
// second one later already uses eseqiv.
extern "C" int skcipher_module_init(void)
{
	skcipher_default_geniv = cpumask_weight(cpu_possible_mask) > 1 ? "eseqiv" : "chainiv";
	return 0;
}
device_initcall(skcipher_module_init);
