// The asynchronous hash frontend, the scatter-list walk that feeds a
// synchronous hash in linear pieces, and the adapter that serves a
// synchronous hash through requests.
#include "crypto/hash.h"
#include "crypto/scatterwalk.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

static inline shash_alg *ahash_inner_alg(crypto_alg *alg) { return __crypto_shash_alg(alg); }
static inline ahash_alg *__crypto_ahash_alg(crypto_alg *alg) { return container_of(alg, ahash_alg, base); }
static inline bool is_native(crypto_alg *alg) { return alg->type == &crypto_ahash_type; }

extern "C" unsigned int crypto_ahash_digestsize(crypto_ahash *tfm)
{
	crypto_alg *alg = tfm->base.alg;
	return is_native(alg) ? __crypto_ahash_alg(alg)->digestsize : ahash_inner_alg(alg)->digestsize;
}
EXPORT_SYMBOL_GPL(crypto_ahash_digestsize);

static int hash_walk_next(crypto_hash_walk *walk)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int offset = walk->offset;
	unsigned int nbytes = walk->entrylen;

	if (nbytes > (unsigned int)PAGE_SIZE - offset)
		nbytes = (unsigned int)PAGE_SIZE - offset;
	add_preempt_count(1);
	barrier();
	walk->data = (char *)page_address(walk->pg) + offset;
	if (offset & alignmask) {
		unsigned int unaligned = alignmask + 1 - (offset & alignmask);
		if (nbytes > unaligned)
			nbytes = unaligned;
	}
	walk->entrylen -= nbytes;
	return (int)nbytes;
}

static int hash_walk_new_entry(crypto_hash_walk *walk)
{
	sg_entry *sg = walk->sg;

	walk->offset = sg->offset & (unsigned int)(PAGE_SIZE - 1);
	walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
	walk->entrylen = sg->length;
	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	walk->total -= walk->entrylen;
	return hash_walk_next(walk);
}

extern "C" int crypto_hash_walk_done(crypto_hash_walk *walk, int err)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int nbytes = walk->entrylen;

	walk->data -= walk->offset;
	if (nbytes && (walk->offset & alignmask) && !err) {
		walk->offset = ((walk->offset + alignmask) & ~alignmask);
		walk->data += walk->offset;
		unsigned int room = (unsigned int)PAGE_SIZE - walk->offset;
		if (nbytes > room)
			nbytes = room;
		walk->entrylen -= nbytes;
		return (int)nbytes;
	}
	barrier();
	sub_preempt_count(1);
	if (walk->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		cond_resched();
	if (err)
		return err;
	if (nbytes) {
		walk->offset = 0;
		walk->pg++;
		return hash_walk_next(walk);
	}
	if (!walk->total)
		return 0;
	walk->sg = scatterwalk_sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_done);

extern "C" int crypto_hash_walk_first(ahash_request *req, crypto_hash_walk *walk)
{
	walk->total = req->nbytes;
	if (!walk->total)
		return 0;
	walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
	walk->sg = req->src;
	walk->flags = req->base.flags;
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_first);

extern "C" int crypto_hash_walk_first_compat(hash_desc *hdesc, crypto_hash_walk *walk, sg_entry *sg,
					     unsigned int len)
{
	walk->total = len;
	if (!walk->total)
		return 0;
	walk->alignmask = crypto_hash_alignmask(hdesc->tfm);
	walk->sg = sg;
	walk->flags = hdesc->flags;
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_first_compat);

extern "C" int shash_ahash_update(ahash_request *req, shash_desc *desc)
{
	crypto_hash_walk walk;
	int nbytes;

	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
	     nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
	return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_update);

extern "C" int shash_ahash_finup(ahash_request *req, shash_desc *desc)
{
	crypto_hash_walk walk;
	int nbytes = crypto_hash_walk_first(req, &walk);

	if (!nbytes)
		return crypto_shash_final(desc, req->result);
	do {
		nbytes = crypto_hash_walk_last(&walk)
				 ? crypto_shash_finup(desc, (const u8 *)walk.data, (unsigned int)nbytes, req->result)
				 : crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);
	return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_finup);

extern "C" int shash_ahash_digest(ahash_request *req, shash_desc *desc)
{
	unsigned int offset = req->src->offset;
	unsigned int nbytes = req->nbytes;

	if (nbytes < req->src->length && nbytes < (unsigned int)PAGE_SIZE - (offset & (PAGE_SIZE - 1))) {
		add_preempt_count(1);
		barrier();
		u8 *data = (u8 *)page_address(sg_page(req->src)) + offset;
		int err = crypto_shash_digest(desc, data, nbytes, req->result);
		barrier();
		sub_preempt_count(1);
		if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
			cond_resched();
		return err;
	}
	return crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
}
EXPORT_SYMBOL_GPL(shash_ahash_digest);

// The adapter's descriptor lives in the request context.
static inline shash_desc *adapter_desc(ahash_request *req)
{
	shash_desc *desc = (shash_desc *)ahash_request_ctx(req);
	desc->tfm = *(crypto_shash **)crypto_ahash_ctx(crypto_ahash_reqtfm(req));
	desc->flags = req->base.flags;
	return desc;
}

static int shash_async_init(ahash_request *req) { return crypto_shash_init(adapter_desc(req)); }
static int shash_async_update(ahash_request *req)
{
	return shash_ahash_update(req, (shash_desc *)ahash_request_ctx(req));
}
static int shash_async_final(ahash_request *req)
{
	return crypto_shash_final((shash_desc *)ahash_request_ctx(req), req->result);
}
static int shash_async_finup(ahash_request *req) { return shash_ahash_finup(req, adapter_desc(req)); }
static int shash_async_digest(ahash_request *req) { return shash_ahash_digest(req, adapter_desc(req)); }
static int shash_async_export(ahash_request *req, void *out)
{
	return crypto_shash_export((shash_desc *)ahash_request_ctx(req), out);
}
static int shash_async_import(ahash_request *req, const void *in)
{
	return crypto_shash_import(adapter_desc(req), in);
}
static int shash_async_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(*(crypto_shash **)crypto_ahash_ctx(tfm), key, keylen);
}
static int ahash_nosetkey(crypto_ahash *, const u8 *, unsigned int) { return -ENOSYS; }

static void crypto_exit_shash_ops_async(crypto_tfm *tfm)
{
	crypto_free_shash(*(crypto_shash **)crypto_tfm_ctx(tfm));
}

static int crypto_init_shash_ops_async(crypto_tfm *tfm)
{
	crypto_alg *calg = tfm->alg;
	shash_alg *alg = __crypto_shash_alg(calg);
	crypto_ahash *crt = __crypto_ahash_cast(tfm);

	if (!crypto_mod_get(calg))
		return -EAGAIN;
	crypto_shash *shash = (crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(shash);
	}
	*(crypto_shash **)crypto_tfm_ctx(tfm) = shash;
	tfm->exit = crypto_exit_shash_ops_async;

	crt->init = shash_async_init;
	crt->update = shash_async_update;
	crt->final = shash_async_final;
	crt->finup = shash_async_finup;
	crt->digest = shash_async_digest;
	crt->setkey = alg->setkey ? shash_async_setkey : ahash_nosetkey;
	crt->export_ = shash_async_export;
	crt->import = shash_async_import;
	crt->reqsize = sizeof(shash_desc) + crypto_shash_descsize(shash);
	return 0;
}

static int ahash_def_finup(ahash_request *req);

static int crypto_ahash_init_tfm(crypto_tfm *tfm)
{
	crypto_ahash *hash = __crypto_ahash_cast(tfm);

	if (!is_native(tfm->alg))
		return crypto_init_shash_ops_async(tfm);
	ahash_alg *alg = __crypto_ahash_alg(tfm->alg);
	hash->init = alg->init;
	hash->update = alg->update;
	hash->final = alg->final;
	hash->finup = alg->finup ?: ahash_def_finup;
	hash->digest = alg->digest;
	hash->export_ = alg->export_;
	hash->import = alg->import;
	hash->setkey = alg->setkey ?: ahash_nosetkey;
	hash->reqsize = 0;
	return 0;
}

static unsigned int crypto_ahash_extsize(crypto_alg *alg)
{
	return is_native(alg) ? alg->ctxsize : (unsigned int)sizeof(crypto_shash *);
}

static void crypto_ahash_show(seq_file *m, crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_ahash_alg(alg)->digestsize);
}

const crypto_type crypto_ahash_type = {
	.extsize = crypto_ahash_extsize,
	.init_tfm = crypto_ahash_init_tfm,
	.show = crypto_ahash_show,
	.type = CRYPTO_ALG_TYPE_AHASH,
	.maskclear = ~CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
	.tfmsize = offsetof(crypto_ahash, base),
};
EXPORT_SYMBOL_GPL(crypto_ahash_type);

extern "C" crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return (crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_ahash);

extern "C" ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp)
{
	ahash_request *req = (ahash_request *)kzalloc(sizeof(*req) + crypto_ahash_reqsize(tfm), gfp);

	if (req)
		ahash_request_set_tfm(req, tfm);
	return req;
}
EXPORT_SYMBOL_GPL(ahash_request_alloc);

extern "C" void ahash_request_free(ahash_request *req) { kzfree(req); }
EXPORT_SYMBOL_GPL(ahash_request_free);

extern "C" int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_ahash_alignmask(tfm);

	if ((unsigned long)key & alignmask) {
		unsigned int absize = keylen + (unsigned int)alignmask;
		u8 *buffer = (u8 *)kmalloc(absize, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
		u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
		memcpy(alignbuffer, key, keylen);
		int ret = tfm->setkey(tfm, alignbuffer, keylen);
		kzfree(buffer);
		return ret;
	}
	return tfm->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL_GPL(crypto_ahash_setkey);

// The caller's completion and result while an aligned buffer stands in;
// priv is the block of an outer stand-in (an unaligned finup that runs
// the default finup), put back when this one goes.
struct ahash_request_priv {
	crypto_completion_t complete;
	void *data;
	u8 *result;
	void *priv;
	void *ubuf[] __aligned(8);
};

static int ahash_save_req(ahash_request *req, crypto_completion_t done)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	unsigned int ds = crypto_ahash_digestsize(tfm);
	gfp_t gfp = (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
	ahash_request_priv *priv =
		(ahash_request_priv *)kzalloc(sizeof(*priv) + ds + (alignmask & ~(8UL - 1)) + alignmask, gfp);

	if (!priv)
		return -ENOMEM;
	priv->result = req->result;
	priv->complete = req->base.complete;
	priv->data = req->base.data;
	priv->priv = req->priv;
	req->result = (u8 *)(((unsigned long)priv->ubuf + alignmask) & ~alignmask);
	req->base.complete = done;
	req->base.data = req;
	req->priv = priv;
	return 0;
}

static void ahash_op_unaligned_finish(ahash_request *req, int err)
{
	ahash_request_priv *priv = (ahash_request_priv *)req->priv;

	if (err == -EINPROGRESS)
		return;
	if (!err)
		memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
	req->result = priv->result;
	req->base.complete = priv->complete;
	req->base.data = priv->data;
	req->priv = priv->priv;
	kzfree(priv);
}

// A backlogged request has started: the caller hears of it with its own
// data, while the stand-in stays in place for the real completion.
static void ahash_notify_einprogress(ahash_request *req)
{
	ahash_request_priv *priv = (ahash_request_priv *)req->priv;
	crypto_completion_t done = req->base.complete;
	void *data = req->base.data;

	req->base.complete = priv->complete;
	req->base.data = priv->data;
	req->priv = priv->priv;
	priv->complete(&req->base, -EINPROGRESS);
	req->base.complete = done;
	req->base.data = data;
	req->priv = priv;
}

static void ahash_op_unaligned_done(crypto_async_request *areq, int err)
{
	ahash_request *req = (ahash_request *)areq->data;

	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(req);
		return;
	}
	ahash_op_unaligned_finish(req, err);
	req->base.complete(&req->base, err);
}

static int ahash_op_unaligned(ahash_request *req, int (*op)(ahash_request *))
{
	int err = ahash_save_req(req, ahash_op_unaligned_done);

	if (err)
		return err;
	err = op(req);
	ahash_op_unaligned_finish(req, err);
	return err;
}

static int crypto_ahash_op(ahash_request *req, int (*op)(ahash_request *))
{
	if ((unsigned long)req->result & crypto_ahash_alignmask(crypto_ahash_reqtfm(req)))
		return ahash_op_unaligned(req, op);
	return op(req);
}

extern "C" int crypto_ahash_final(ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }
EXPORT_SYMBOL_GPL(crypto_ahash_final);
extern "C" int crypto_ahash_finup(ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }
EXPORT_SYMBOL_GPL(crypto_ahash_finup);
extern "C" int crypto_ahash_digest(ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest); }
EXPORT_SYMBOL_GPL(crypto_ahash_digest);

// The default finup of a native asynchronous hash: update, then final.
// Either step may complete later, so the request carries a stand-in
// whose completions run the rest.
static int ahash_def_finup_final(ahash_request *req, int err)
{
	if (!err) {
		req->base.complete = ahash_op_unaligned_done;
		req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
		err = crypto_ahash_reqtfm(req)->final(req);
	}
	ahash_op_unaligned_finish(req, err);
	return err;
}

static void ahash_def_finup_done(crypto_async_request *areq, int err)
{
	ahash_request *req = (ahash_request *)areq->data;

	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(req);
		return;
	}
	err = ahash_def_finup_final(req, err);
	if (err == -EINPROGRESS)
		return;
	req->base.complete(&req->base, err);
}

static int ahash_def_finup(ahash_request *req)
{
	int err = ahash_save_req(req, ahash_def_finup_done);

	if (err)
		return err;
	return ahash_def_finup_final(req, crypto_ahash_reqtfm(req)->update(req));
}

extern "C" int crypto_register_ahash(ahash_alg *alg)
{
	crypto_alg *base = &alg->base;

	if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->statesize > HASH_MAX_STATESIZE)
		return -EINVAL;
	base->type = &crypto_ahash_type;
	base->flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->flags |= CRYPTO_ALG_TYPE_AHASH;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL_GPL(crypto_register_ahash);

extern "C" int crypto_unregister_ahash(ahash_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_ahash);

// Instances of asynchronous hashes: the instance's algorithm is an
// ahash_alg whose base is the instance's, its first spawn in the context.
extern "C" int ahash_register_instance(crypto_template *tmpl, crypto_instance *inst)
{
	ahash_alg *alg = __crypto_ahash_alg(&inst->alg);

	if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->statesize > HASH_MAX_STATESIZE)
		return -EINVAL;
	inst->alg.type = &crypto_ahash_type;
	inst->alg.flags &= ~CRYPTO_ALG_TYPE_MASK;
	inst->alg.flags |= CRYPTO_ALG_TYPE_AHASH;
	return crypto_register_instance(tmpl, inst);
}
EXPORT_SYMBOL_GPL(ahash_register_instance);

extern "C" void ahash_free_instance(crypto_instance *inst)
{
	crypto_drop_spawn((crypto_spawn *)crypto_instance_ctx(inst));
	kfree(__crypto_ahash_alg(&inst->alg));
}
EXPORT_SYMBOL_GPL(ahash_free_instance);

extern "C" int crypto_init_ahash_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst)
{
	return crypto_init_spawn2(spawn, alg, inst, &crypto_ahash_type);
}
EXPORT_SYMBOL_GPL(crypto_init_ahash_spawn);

extern "C" crypto_alg *ahash_attr_alg(crypto_attr *rta, u32 type, u32 mask)
{
	return crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL_GPL(ahash_attr_alg);
