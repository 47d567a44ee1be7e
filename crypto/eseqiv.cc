// "eseqiv": the IV of a message is its sequence number encrypted in CBC
// fashion under a random salt, produced by encrypting one extra block in
// front of the data, so that no state is shared between messages.
#include "crypto/internal.h"
#include "crypto/rng.h"
#include "crypto/scatterwalk.h"
#include "crypto/skcipher.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/scatterlist.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

struct eseqiv_request_ctx {
	sg_entry src[2];
	sg_entry dst[2];
	char tail[];
};

struct eseqiv_ctx {
	spinlock_t lock;
	unsigned int reqoff;
	char salt[] __guarded_by(lock);
};

// Filled once under the lock before givencrypt leaves
// eseqiv_givencrypt_first, and read-only from then on.
static const char *eseqiv_salt(const eseqiv_ctx *ctx) __no_lock_analysis { return ctx->salt; }

static u8 *eseqiv_private_giv(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	eseqiv_request_ctx *reqctx = (eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);
	unsigned long align = crypto_ablkcipher_alignmask(geniv) + 1;

	return (u8 *)(((unsigned long)reqctx->tail + align - 1) & ~(align - 1));
}

static void eseqiv_complete2(skcipher_givcrypt_request *req)
{
	memcpy(req->giv, eseqiv_private_giv(req), crypto_ablkcipher_ivsize(skcipher_givcrypt_reqtfm(req)));
}

static void eseqiv_complete(crypto_async_request *base, int err)
{
	skcipher_givcrypt_request *req = (skcipher_givcrypt_request *)base->data;

	if (!err)
		eseqiv_complete2(req);
	req->creq.base.complete(&req->creq.base, err);
}

// Makes head a two-entry list: the IV block, then the caller's list (its
// first entry merged in when the data directly follows the block).
static void eseqiv_chain(sg_entry *head, sg_entry *sg, bool merge)
{
	if (merge) {
		head->length += sg->length;
		sg = scatterwalk_sg_next(sg);
	}
	if (sg)
		scatterwalk_sg_chain(head, 2, sg);
	else
		sg_mark_end(head);
}

static int eseqiv_givencrypt(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
	eseqiv_request_ctx *reqctx = (eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);
	ablkcipher_request *subreq = (ablkcipher_request *)(reqctx->tail + ctx->reqoff);
	crypto_completion_t complete = req->creq.base.complete;
	void *data = req->creq.base.data;
	sg_entry *osrc = req->creq.src, *odst = req->creq.dst, *dst;
	unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
	u8 *giv = req->giv;
	u8 *vsrc = (u8 *)sg_virt(osrc);
	u8 *vdst = (u8 *)sg_virt(odst);
	unsigned int len;
	u8 seq[8];
	int err;

	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
	if (vsrc != giv + ivsize && vdst != giv + ivsize) {
		giv = eseqiv_private_giv(req);
		complete = eseqiv_complete;
		data = req;
	}
	ablkcipher_request_set_callback(subreq, req->creq.base.flags, complete, data);

	sg_init_table(reqctx->src, 2);
	sg_set_buf(reqctx->src, giv, ivsize);
	eseqiv_chain(reqctx->src, osrc, vsrc == giv + ivsize);
	dst = reqctx->src;
	if (osrc != odst) {
		sg_init_table(reqctx->dst, 2);
		sg_set_buf(reqctx->dst, giv, ivsize);
		eseqiv_chain(reqctx->dst, odst, vdst == giv + ivsize);
		dst = reqctx->dst;
	}
	ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize, req->creq.info);

	memcpy(req->creq.info, eseqiv_salt(ctx), ivsize);

	// The block that is encrypted into the IV: the sequence number,
	// big-endian, right-aligned in zeros.
	for (int i = 0; i < 8; i++)
		seq[i] = (u8)(req->seq >> (56 - 8 * i));
	len = ivsize;
	if (ivsize > sizeof(seq)) {
		memset(giv, 0, ivsize - sizeof(seq));
		len = sizeof(seq);
	}
	memcpy(giv + ivsize - len, seq + sizeof(seq) - len, len);

	err = crypto_ablkcipher_encrypt(subreq);
	if (err)
		return err;
	if (giv != req->giv)
		eseqiv_complete2(req);
	return 0;
}

static int eseqiv_givencrypt_first(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err = 0;

	spin_lock_bh(&ctx->lock);
	if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
		// Seeded before the switch: a request that finds eseqiv_givencrypt
		// goes straight to the salt.
		err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->salt, crypto_ablkcipher_ivsize(geniv));
		smp_wmb();
		crypto_ablkcipher_crt(geniv)->givencrypt = eseqiv_givencrypt;
	}
	spin_unlock_bh(&ctx->lock);
	if (err)
		return err;
	return eseqiv_givencrypt(req);
}

static int eseqiv_init(crypto_tfm *tfm)
{
	crypto_ablkcipher *geniv = __crypto_ablkcipher_cast(tfm);
	eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
	unsigned int reqsize = sizeof(eseqiv_request_ctx);

	spin_lock_init(&ctx->lock);
	reqsize += crypto_ablkcipher_alignmask(geniv) & ~7u;
	reqsize += crypto_ablkcipher_ivsize(geniv);
	reqsize = (reqsize + 7) & ~7u;
	ctx->reqoff = reqsize - sizeof(eseqiv_request_ctx);
	tfm->ops.ablkcipher.reqsize = reqsize + sizeof(ablkcipher_request);
	return skcipher_geniv_init(tfm);
}

static crypto_instance *eseqiv_alloc(crypto_attr **tb);

static void eseqiv_free(crypto_instance *inst)
{
	skcipher_geniv_free(inst);
	crypto_put_default_rng();
}

crypto_template eseqiv_tmpl = {
	.alloc = eseqiv_alloc,
	.free = eseqiv_free,
	.name = "eseqiv",
};

static crypto_instance *eseqiv_alloc(crypto_attr **tb)
{
	crypto_instance *inst;
	int err = crypto_get_default_rng();

	if (err)
		return (crypto_instance *)ERR_PTR(err);
	inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		goto put_rng;
	// The IV is one encrypted block.
	err = -EINVAL;
	if (inst->alg.u.ablkcipher.ivsize != inst->alg.blocksize)
		goto free_inst;

	inst->alg.u.ablkcipher.givencrypt = eseqiv_givencrypt_first;
	inst->alg.init = eseqiv_init;
	inst->alg.exit = skcipher_geniv_exit;
	inst->alg.ctxsize = sizeof(eseqiv_ctx) + inst->alg.u.ablkcipher.ivsize;
	return inst;

free_inst:
	skcipher_geniv_free(inst);
	inst = (crypto_instance *)ERR_PTR(err);
put_rng:
	crypto_put_default_rng();
	return inst;
}

extern "C" int eseqiv_module_init(void) { return crypto_register_template(&eseqiv_tmpl); }
device_initcall(eseqiv_module_init);
