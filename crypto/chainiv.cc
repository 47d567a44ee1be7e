// "chainiv": each message's IV is the last ciphertext block of the one
// before, the first drawn at random. The IV chain must never fork, so
// the synchronous form holds its lock across the encryption and the
// asynchronous form keeps one request in flight, queueing the rest for
// the "crypto" workqueue.
#include "crypto/internal.h"
#include "crypto/rng.h"
#include "crypto/skcipher.h"
#include "vorix/bitops.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"

// Both forms start on a givencrypt hook that seeds the IV and swaps itself for the regular one,
// under the same exclusion that later guards the chain. A request carries a sub-request in its
// context area, which works on the caller's IV buffer. In the asynchronous form the
// CHAINIV_STATE_INUSE bit is ownership of the chain: a submitter takes it, and
// async_chainiv_schedule_work either drops it or passes it on to the work item. chainiv_alloc
// picks the form for an instance.
extern workqueue *kcrypto_wq;

enum { CHAINIV_STATE_INUSE = 0 };

struct chainiv_ctx {
	spinlock_t lock;
	char iv[] __guarded_by(lock);
};

// iv and err belong to whoever set CHAINIV_STATE_INUSE.
struct async_chainiv_ctx {
	unsigned long state;
	spinlock_t lock;
	int err;
	crypto_queue queue __guarded_by(lock);
	work_item postponed;
	char iv[];
};

// Whether requests wait, without the lock: looked at around taking and
// dropping CHAINIV_STATE_INUSE, whose owner then drains the queue, and
// once no request can come any more.
static bool async_chainiv_queued_hint(const async_chainiv_ctx *ctx) __no_lock_analysis
{
	return READ_ONCE(ctx->queue.qlen) != 0;
}

static int chainiv_givencrypt(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	chainiv_ctx *ctx = (chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	ablkcipher_request *subreq = (ablkcipher_request *)skcipher_givcrypt_reqctx(req);
	unsigned int ivsize;
	int err;

	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
	// The encryption runs under a spinlock with bottom halves off, so it must not sleep.
	ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~CRYPTO_TFM_REQ_MAY_SLEEP,
					req->creq.base.complete, req->creq.base.data);
	ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);

	spin_lock_bh(&ctx->lock);
	ivsize = crypto_ablkcipher_ivsize(geniv);
	memcpy(req->giv, ctx->iv, ivsize);
	// giv reports the IV that was used, while info is the working copy the cipher overwrites. With
	// 16-byte blocks and 48 bytes of data, output bytes 32 to 47 are left in info and become the
	// next IV.
	memcpy(subreq->info, ctx->iv, ivsize);
	err = crypto_ablkcipher_encrypt(subreq);
	if (!err)
		memcpy(ctx->iv, subreq->info, ivsize);
	spin_unlock_bh(&ctx->lock);
	return err;
}

static int chainiv_givencrypt_first(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	chainiv_ctx *ctx = (chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err = 0;

	spin_lock_bh(&ctx->lock);
	// Several first requests can arrive together. Only the one that still finds this hook in place
	// under the lock may seed; a second seeding would break a chain already in use.
	if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
		crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
		err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv, crypto_ablkcipher_ivsize(geniv));
	}
	spin_unlock_bh(&ctx->lock);
	if (err)
		return err;
	return chainiv_givencrypt(req);
}

static int chainiv_init_common(crypto_tfm *tfm)
{
	tfm->ops.ablkcipher.reqsize = sizeof(ablkcipher_request);
	return skcipher_geniv_init(tfm);
}

static int chainiv_init(crypto_tfm *tfm)
{
	chainiv_ctx *ctx = (chainiv_ctx *)crypto_tfm_ctx(tfm);

	spin_lock_init(&ctx->lock);
	return chainiv_init_common(tfm);
}

// Only the owner of CHAINIV_STATE_INUSE may call this, and it is owner no longer on return. The
// result is the err the owner stored, not the outcome of the scheduling.
static int async_chainiv_schedule_work(async_chainiv_ctx *ctx)
{
	int queued;
	// Read while the bit is still held; after clear_bit a new owner may overwrite it.
	int err = ctx->err;

	if (!async_chainiv_queued_hint(ctx)) {
		smp_mb();
		clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
		// A request may be queued between the first look and clear_bit, its submitter leaving
		// because the bit was still set. The second look is for such a request: if the bit can be
		// retaken the work is scheduled here, otherwise the new owner looks after the queue.
		if (!async_chainiv_queued_hint(ctx) || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
			goto out;
	}
	queued = queue_work(kcrypto_wq, &ctx->postponed);
	// Only the owner queues the work, and the work runs as owner, so finding it already pending
	// would mean two owners.
	BUG_ON(!queued);
out:
	return err;
}

// The request is queued before the bit is tried, so that whoever holds the bit afterwards can find
// it. The enqueue status goes back to the submitter; the outcome comes later through complete.
static int async_chainiv_postpone_request(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err;

	spin_lock_bh(&ctx->lock);
	err = skcipher_enqueue_givcrypt(&ctx->queue, req);
	spin_unlock_bh(&ctx->lock);

	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		return err;
	ctx->err = err;
	return async_chainiv_schedule_work(ctx);
}

// Needs CHAINIV_STATE_INUSE, which stands in for the lock around iv and err. Failure also goes
// through async_chainiv_schedule_work, or the bit would stay set and stall the queue.
static int async_chainiv_givencrypt_tail(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	ablkcipher_request *subreq = (ablkcipher_request *)skcipher_givcrypt_reqctx(req);
	unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

	memcpy(req->giv, ctx->iv, ivsize);
	memcpy(subreq->info, ctx->iv, ivsize);
	ctx->err = crypto_ablkcipher_encrypt(subreq);
	if (ctx->err)
		goto out;
	memcpy(ctx->iv, subreq->info, ivsize);
out:
	return async_chainiv_schedule_work(ctx);
}

static int async_chainiv_givencrypt(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	ablkcipher_request *subreq = (ablkcipher_request *)skcipher_givcrypt_reqctx(req);

	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
	ablkcipher_request_set_callback(subreq, req->creq.base.flags, req->creq.base.complete, req->creq.base.data);
	ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);

	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		goto postpone;
	if (async_chainiv_queued_hint(ctx)) {
		// Older requests are waiting and must go first. Dropping the bit lets
		// async_chainiv_postpone_request add this one behind them and try for the bit again.
		clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
		goto postpone;
	}
	return async_chainiv_givencrypt_tail(req);

postpone:
	return async_chainiv_postpone_request(req);
}

static int async_chainiv_givencrypt_first(skcipher_givcrypt_request *req)
{
	crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err = 0;

	if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
		goto out;
	if (crypto_ablkcipher_crt(geniv)->givencrypt != async_chainiv_givencrypt_first)
		goto unlock;
	crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
	err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv, crypto_ablkcipher_ivsize(geniv));
unlock:
	clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
	if (err)
		return err;
out:
	return async_chainiv_givencrypt(req);
}

// One request per run, so that one transform does not hold the worker.
static void async_chainiv_do_postponed(work_item *work)
{
	async_chainiv_ctx *ctx = container_of(work, async_chainiv_ctx, postponed);
	skcipher_givcrypt_request *req;
	ablkcipher_request *subreq;
	int err;

	spin_lock_bh(&ctx->lock);
	req = skcipher_dequeue_givcrypt(&ctx->queue);
	spin_unlock_bh(&ctx->lock);
	if (!req) {
		// Even with nothing to encrypt, the work item owns the bit and has to release it.
		async_chainiv_schedule_work(ctx);
		return;
	}
	subreq = (ablkcipher_request *)skcipher_givcrypt_reqctx(req);
	subreq->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;
	err = async_chainiv_givencrypt_tail(req);

	local_bh_disable();
	req->creq.base.complete(&req->creq.base, err);
	local_bh_enable();
}

static int async_chainiv_init(crypto_tfm *tfm)
{
	async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_tfm_ctx(tfm);

	spin_lock_init(&ctx->lock);
	crypto_init_queue(&ctx->queue, 100);
	INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
	return chainiv_init_common(tfm);
}

static void async_chainiv_exit(crypto_tfm *tfm)
{
	async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_tfm_ctx(tfm);

	// No request may be running or waiting once the transform is torn down.
	BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || async_chainiv_queued_hint(ctx));
	skcipher_geniv_exit(tfm);
}

static crypto_instance *chainiv_alloc(crypto_attr **tb);
static void chainiv_free(crypto_instance *inst);

crypto_template chainiv_tmpl = {
	.alloc = chainiv_alloc,
	.free = chainiv_free,
	.name = "chainiv",
};

static crypto_instance *chainiv_alloc(crypto_attr **tb)
{
	crypto_attr_type *algt = crypto_get_attr_type(tb);
	crypto_instance *inst;
	int err;

	if (IS_ERR(algt))
		return (crypto_instance *)algt;
	// Each instance holds a reference on the default RNG, given back at put_rng or in
	// chainiv_free.
	err = crypto_get_default_rng();
	if (err)
		return (crypto_instance *)ERR_PTR(err);

	inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		goto put_rng;

	inst->alg.u.ablkcipher.givencrypt = chainiv_givencrypt_first;
	inst->alg.init = chainiv_init;
	inst->alg.exit = skcipher_geniv_exit;
	inst->alg.ctxsize = sizeof(chainiv_ctx);

	// The synchronous setup above is the default; a caller that does not insist on it gets the
	// queueing form instead.
	if (!crypto_requires_sync(algt->type, algt->mask)) {
		inst->alg.flags |= CRYPTO_ALG_ASYNC;
		inst->alg.u.ablkcipher.givencrypt = async_chainiv_givencrypt_first;
		inst->alg.init = async_chainiv_init;
		inst->alg.exit = async_chainiv_exit;
		inst->alg.ctxsize = sizeof(async_chainiv_ctx);
	}
	inst->alg.ctxsize += inst->alg.u.ablkcipher.ivsize;
	return inst;

put_rng:
	crypto_put_default_rng();
	return inst;
}

static void chainiv_free(crypto_instance *inst)
{
	skcipher_geniv_free(inst);
	crypto_put_default_rng();
}

extern "C" int chainiv_module_init(void) { return crypto_register_template(&chainiv_tmpl); }
device_initcall(chainiv_module_init);
