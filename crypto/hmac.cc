// The "hmac" template: a keyed hash over any synchronous hash that can
// export and import its state.
#include "crypto/hash.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// The keyed work is done once in hmac_setkey: it runs an inner and an outer pad block through the
// underlying hash and stores the two exported states at the start of the transform context. A
// message begins by importing the inner state, feeds its data to the inner hash, and ends by
// hashing the inner digest from the outer state. The message descriptor holds a nested descriptor
// for the underlying hash. The key must be set before hmac_init, which imports what hmac_setkey
// stored.
struct hmac_ctx {
	crypto_shash *hash;
};

static inline unsigned int align_up(unsigned int x, unsigned int a) { return (x + a - 1) & ~(a - 1); }

static inline void *hmac_pad(crypto_shash *tfm) { return crypto_shash_ctx_aligned(tfm); }

// The context holds the inner state, the outer state, then hmac_ctx at the next multiple of 8.
// With a statesize of 90, 2 * 90 = 180 is rounded up to 184.
static inline hmac_ctx *hmac_ctx_of(crypto_shash *tfm)
{
	return (hmac_ctx *)((u8 *)hmac_pad(tfm) + align_up(2 * crypto_shash_statesize(tfm), 8));
}

static inline shash_desc *hmac_inner_desc(shash_desc *desc) { return (shash_desc *)shash_desc_ctx(desc); }

static int hmac_setkey(crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
	unsigned int bs = crypto_shash_blocksize(parent);
	unsigned int ds = crypto_shash_digestsize(parent);
	unsigned int ss = crypto_shash_statesize(parent);
	u8 *ipad = (u8 *)hmac_pad(parent);
	u8 *opad = ipad + ss;
	hmac_ctx *ctx = hmac_ctx_of(parent);
	crypto_shash *hash = ctx->hash;
	SHASH_DESC_ON_STACK(desc, HASH_MAX_DESCSIZE);
	int err = 0;

	desc->tfm = hash;
	desc->flags = crypto_shash_get_flags(parent) & CRYPTO_TFM_REQ_MAY_SLEEP;

	// A key longer than a block is replaced by its digest. With 64-byte blocks and a 32-byte
	// digest, a 100-byte key becomes 32 bytes followed by 32 zeros, and a 20-byte key is followed
	// by 44 zeros.
	if (keylen > bs) {
		err = crypto_shash_digest(desc, inkey, keylen, ipad);
		if (err)
			goto out;
		keylen = ds;
	} else {
		memcpy(ipad, inkey, keylen);
	}
	memset(ipad + keylen, 0, bs - keylen);
	memcpy(opad, ipad, bs);
	for (unsigned int i = 0; i < bs; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}
	// a ?: b goes on to b only while a is 0, so the first error ends the chain. Each pad block is
	// overwritten by the state it produced.
	err = crypto_shash_init(desc) ?: crypto_shash_update(desc, ipad, bs)
		?: crypto_shash_export(desc, ipad) ?: crypto_shash_init(desc)
		?: crypto_shash_update(desc, opad, bs) ?: crypto_shash_export(desc, opad);
out:
	// Reached on errors too, since the descriptor may have held state derived from the key.
	memset(__desc_desc, 0, sizeof(__desc_desc));
	return err;
}

static int hmac_export(shash_desc *pdesc, void *out) { return crypto_shash_export(hmac_inner_desc(pdesc), out); }

static int hmac_import(shash_desc *pdesc, const void *in)
{
	shash_desc *desc = hmac_inner_desc(pdesc);

	// hmac_init comes through here with a nested descriptor that may not be set up yet, so tfm and
	// flags are filled in before the import.
	desc->tfm = hmac_ctx_of(pdesc->tfm)->hash;
	desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
	return crypto_shash_import(desc, in);
}

static int hmac_init(shash_desc *pdesc) { return hmac_import(pdesc, hmac_pad(pdesc->tfm)); }

static int hmac_update(shash_desc *pdesc, const u8 *data, unsigned int nbytes)
{
	return crypto_shash_update(hmac_inner_desc(pdesc), data, nbytes);
}

static int hmac_final(shash_desc *pdesc, u8 *out)
{
	crypto_shash *parent = pdesc->tfm;
	unsigned int ds = crypto_shash_digestsize(parent);
	u8 *opad = (u8 *)hmac_pad(parent) + crypto_shash_statesize(parent);
	shash_desc *desc = hmac_inner_desc(pdesc);

	// out first receives the inner digest, then is the input of the outer hash, which writes the
	// final value over it.
	return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, opad)
		?: crypto_shash_finup(desc, out, ds, out);
}

static int hmac_finup(shash_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out)
{
	crypto_shash *parent = pdesc->tfm;
	unsigned int ds = crypto_shash_digestsize(parent);
	u8 *opad = (u8 *)hmac_pad(parent) + crypto_shash_statesize(parent);
	shash_desc *desc = hmac_inner_desc(pdesc);

	return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, opad)
		?: crypto_shash_finup(desc, out, ds, out);
}

static int hmac_init_tfm(crypto_tfm *tfm)
{
	crypto_shash *parent = __crypto_shash_cast(tfm);
	crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	crypto_shash_spawn *spawn = (crypto_shash_spawn *)crypto_instance_ctx(inst);
	crypto_shash *hash = crypto_spawn_shash(spawn);

	if (IS_ERR(hash))
		return PTR_ERR(hash);
	parent->descsize = sizeof(shash_desc) + crypto_shash_descsize(hash);
	hmac_ctx_of(parent)->hash = hash;
	return 0;
}

static void hmac_exit_tfm(crypto_tfm *tfm)
{
	crypto_free_shash(hmac_ctx_of(__crypto_shash_cast(tfm))->hash);
}

static int hmac_create(crypto_template *tmpl, crypto_attr **tb)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);

	if (err)
		return err;
	shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
	if (IS_ERR(salg))
		return PTR_ERR(salg);
	crypto_alg *alg = &salg->base;

	unsigned int ds = salg->digestsize;
	unsigned int ss = salg->statesize;
	shash_instance *inst;
	err = -EINVAL;
	// hmac_setkey builds each pad block in a slot of ss bytes and puts a hashed key of ds bytes
	// into one block, so a block must fit in the slot and a digest in a block.
	if (ds > alg->blocksize || ss < alg->blocksize)
		goto out_put_alg;

	inst = (shash_instance *)crypto_alloc_instance2("hmac", alg, offsetof(shash_instance, alg.base));
	err = PTR_ERR(inst);
	if (IS_ERR(inst))
		goto out_put_alg;

	err = crypto_init_shash_spawn((crypto_shash_spawn *)shash_instance_ctx(inst), salg,
				      shash_crypto_instance(inst));
	if (err)
		goto out_free_inst;

	inst->alg.base.priority = alg->priority;
	inst->alg.base.blocksize = alg->blocksize;
	inst->alg.base.alignmask = alg->alignmask;
	// Rounding the state size keeps the second state aligned as well: with alignmask 3, 90 becomes
	// 92.
	ss = align_up(ss, alg->alignmask + 1);
	inst->alg.digestsize = ds;
	inst->alg.statesize = ss;
	inst->alg.base.ctxsize = sizeof(hmac_ctx) + align_up(ss * 2, 8);
	inst->alg.base.init = hmac_init_tfm;
	inst->alg.base.exit = hmac_exit_tfm;
	inst->alg.descsize = sizeof(shash_desc) + salg->descsize;
	inst->alg.init = hmac_init;
	inst->alg.update = hmac_update;
	inst->alg.final = hmac_final;
	inst->alg.finup = hmac_finup;
	inst->alg.export_ = hmac_export;
	inst->alg.import = hmac_import;
	inst->alg.setkey = hmac_setkey;

	err = shash_register_instance(tmpl, inst);
	if (err) {
out_free_inst:
		shash_free_instance(shash_crypto_instance(inst));
	}
out_put_alg:
	// Success passes here too: the reference from shash_attr_alg is held only for the length of
	// the setup.
	crypto_mod_put(alg);
	return err;
}

static crypto_template hmac_tmpl = {
	.free = shash_free_instance,
	.create = hmac_create,
	.name = "hmac",
};

extern "C" int hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
device_initcall(hmac_module_init);
