// The synchronous hash kind: registration, the checking entry points
// (which align keys, data and output for the algorithm) and allocation.
#include "crypto/hash.h"
#include "vorix/preempt.h"
#include "vorix/scatterlist.h"
#include "vorix/sched.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Wiped with a store the compiler must keep.
static void wipe(void *p, size_t n)
{
	// The empty asm takes p as input and clobbers memory, so the memset counts as observed even
	// when the buffer is freed or goes out of scope right after.
	memset(p, 0, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

// Installed by shash_prepare_alg for algorithms without a setkey, so callers can invoke the hook
// without a null test and an unkeyed hash answers -ENOSYS.
static int shash_no_setkey(crypto_shash *, const u8 *, unsigned int) { return -ENOSYS; }

static int shash_setkey_unaligned(crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	// Room for the key plus the furthest the start may have to move. With alignmask 15 and a
	// 20-byte key this is 20 + 8 = 28; a mask of 7 or less adds nothing.
	unsigned int absize = keylen + (alignmask & ~(8UL - 1));
	u8 *buffer = (u8 *)kmalloc(absize ?: 1, GFP_KERNEL);

	if (!buffer)
		return -ENOMEM;
	// kmalloc gives 8-byte alignment, so the slack above reaches the
	// first address aligned to alignmask + 1.
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int err = shash->setkey(tfm, alignbuffer, keylen);
	// Clears the whole allocation, not just the aligned part, before it returns to the allocator,
	// whether or not setkey succeeded.
	wipe(buffer, absize);
	kfree(buffer);
	return err;
}

extern "C" int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	shash_alg *shash = crypto_shash_alg(tfm);

	// An alignmask of 0 never matches, so such algorithms get the caller's pointer directly. Only
	// the misaligned path allocates, and so can add -ENOMEM to the algorithm's own errors.
	if ((unsigned long)key & crypto_shash_alignmask(tfm))
		return shash_setkey_unaligned(tfm, key, keylen);
	return shash->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL_GPL(crypto_shash_setkey);

static inline unsigned int shash_align_buffer_size(unsigned int len, unsigned long mask)
{
	// The buffers are declared 16-byte aligned, so only mask bits above 15 cost extra room. For
	// len 64 and mask 63 that is 64 + 48 = 112, enough for a start that must move up by 48.
	return len + (mask & ~(__alignof__(u64) * 2 - 1));
}

static int shash_update_unaligned(shash_desc *desc, const u8 *data, unsigned int len)
{
	crypto_shash *tfm = desc->tfm;
	shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	// Bytes up to the next aligned address. With alignmask 3 and data one past a boundary, 3 bytes
	// go through the stack buffer and the rest is hashed in place from an aligned pointer.
	unsigned int unaligned_len = alignmask + 1 - ((unsigned long)data & alignmask);
	// The alignment mask is at most 63 (checked at registration).
	u8 ubuf[shash_align_buffer_size(64, 63)] __aligned(16);
	u8 *buf = (u8 *)(((unsigned long)ubuf + alignmask) & ~alignmask);

	if (unaligned_len > len)
		unaligned_len = len;
	memcpy(buf, data, unaligned_len);
	int err = shash->update(desc, buf, unaligned_len);
	wipe(buf, unaligned_len);
	// The remainder may be empty when len was clamped above, so an algorithm's update must accept
	// a length of 0. An error from the first part skips the second.
	return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

extern "C" int crypto_shash_update(shash_desc *desc, const u8 *data, unsigned int len)
{
	crypto_shash *tfm = desc->tfm;
	shash_alg *shash = crypto_shash_alg(tfm);

	if ((unsigned long)data & crypto_shash_alignmask(tfm))
		return shash_update_unaligned(desc, data, len);
	return shash->update(desc, data, len);
}
EXPORT_SYMBOL_GPL(crypto_shash_update);

static int shash_final_unaligned(shash_desc *desc, u8 *out)
{
	crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	shash_alg *shash = crypto_shash_alg(tfm);
	unsigned int ds = crypto_shash_digestsize(tfm);
	u8 ubuf[shash_align_buffer_size(HASH_MAX_DIGESTSIZE, 63)] __aligned(16);
	u8 *buf = (u8 *)(((unsigned long)ubuf + alignmask) & ~alignmask);

	int err = shash->final(desc, buf);
	// The caller's buffer is written only on success, while the stack copy of the digest is wiped
	// either way.
	if (!err)
		memcpy(out, buf, ds);
	wipe(buf, ds);
	return err;
}

extern "C" int crypto_shash_final(shash_desc *desc, u8 *out)
{
	crypto_shash *tfm = desc->tfm;
	shash_alg *shash = crypto_shash_alg(tfm);

	if ((unsigned long)out & crypto_shash_alignmask(tfm))
		return shash_final_unaligned(desc, out);
	return shash->final(desc, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_final);

static int shash_finup_unaligned(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// Goes through the checked entry points, so each of data and out gets its own alignment
	// handling. That also lets it serve as the default finup of an algorithm that supplies none.
	return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

extern "C" int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	crypto_shash *tfm = desc->tfm;
	shash_alg *shash = crypto_shash_alg(tfm);

	// OR-ing the addresses tests both at once: a low bit set in either one selects the slow path.
	if (((unsigned long)data | (unsigned long)out) & crypto_shash_alignmask(tfm))
		return shash_finup_unaligned(desc, data, len, out);
	return shash->finup(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_finup);

static int shash_digest_unaligned(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// Works both as the misaligned path and as the default digest. It ends in crypto_shash_finup,
	// which never calls digest, so the default cannot recurse into itself.
	return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

extern "C" int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	crypto_shash *tfm = desc->tfm;
	shash_alg *shash = crypto_shash_alg(tfm);

	if (((unsigned long)data | (unsigned long)out) & crypto_shash_alignmask(tfm))
		return shash_digest_unaligned(desc, data, len, out);
	return shash->digest(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_digest);

static int shash_default_export(shash_desc *desc, void *out)
{
	// Copies the descriptor state as raw bytes, which suits only algorithms whose whole state lies
	// within descsize and holds no pointers to memory owned elsewhere.
	memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
	return 0;
}

static int shash_default_import(shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
	return 0;
}

// The context of a "hash" transform is a single pointer to a descriptor, whose tfm is the inner
// shash transform. That one descriptor serves every operation on the outer transform, so two
// hashes cannot be interleaved on it.
static shash_desc *compat_desc(crypto_hash *tfm) { return *(shash_desc **)crypto_hash_ctx(tfm); }

static int shash_compat_setkey(crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(compat_desc(tfm)->tfm, key, keylen);
}

static int shash_compat_init(hash_desc *hdesc)
{
	shash_desc *desc = compat_desc(hdesc->tfm);

	desc->flags = hdesc->flags;
	return crypto_shash_init(desc);
}

static int shash_compat_update(hash_desc *hdesc, sg_entry *sg, unsigned int len)
{
	shash_desc *desc = compat_desc(hdesc->tfm);
	crypto_hash_walk walk;
	int nbytes;

	// nbytes changes meaning within a round: first the length of the mapped piece, then the result
	// of the update, which crypto_hash_walk_done receives. The loop ends on 0 or a negative error,
	// and that value is returned.
	for (nbytes = crypto_hash_walk_first_compat(hdesc, &walk, sg, len); nbytes > 0;
	     nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
	return nbytes;
}

static int shash_compat_final(hash_desc *hdesc, u8 *out) { return crypto_shash_final(compat_desc(hdesc->tfm), out); }

static int shash_compat_digest(hash_desc *hdesc, sg_entry *sg, unsigned int nbytes, u8 *out)
{
	// The entry is read before nbytes is looked at, so sg must be valid even for an empty message.
	unsigned int offset = sg->offset & (unsigned int)(PAGE_SIZE - 1);
	unsigned int room = (unsigned int)PAGE_SIZE - offset;
	int err;

	// Data within the first entry and its page goes in one call.
	if (nbytes < (sg->length < room ? sg->length : room)) {
		// The test above is strict. With 4096-byte pages and offset 4000, room is 96: 64 bytes
		// take this path, while exactly 96 go through init, update and final.
		shash_desc *desc = compat_desc(hdesc->tfm);
		const u8 *data = (const u8 *)page_address(sg_page(sg) + (sg->offset >> PAGE_SHIFT)) + offset;

		desc->flags = hdesc->flags;
		// Mirrors the page mapping of the scatter walk, which runs with the preempt count raised;
		// rescheduling has to wait until it is lowered again.
		add_preempt_count(1);
		err = crypto_shash_digest(desc, data, nbytes, out);
		sub_preempt_count(1);
		if (hdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
			cond_resched();
		return err;
	}
	err = shash_compat_init(hdesc);
	if (!err)
		err = shash_compat_update(hdesc, sg, nbytes);
	if (!err)
		err = shash_compat_final(hdesc, out);
	return err;
}

static void crypto_exit_shash_ops_compat(crypto_tfm *tfm)
{
	shash_desc *desc = *(shash_desc **)crypto_tfm_ctx(tfm);

	// The inner transform is reachable only through desc, so it goes first; kzfree then clears the
	// hash state along with the descriptor.
	crypto_free_shash(desc->tfm);
	kzfree(desc);
}

static int crypto_init_shash_ops_compat(crypto_tfm *tfm)
{
	hash_tfm *crt = &tfm->ops.hash;
	crypto_alg *calg = tfm->alg;
	crypto_shash *shash;
	shash_desc *desc;

	// The inner transform needs a reference to the algorithm besides the one behind the outer
	// transform. It is given back by hand only if creation fails; after that, crypto_free_shash is
	// the clean-up.
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	shash = (crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(shash);
	}
	// The algorithm's working state lies directly behind the descriptor header, so both come from
	// one allocation.
	desc = (shash_desc *)kzalloc(sizeof(*desc) + crypto_shash_descsize(shash), GFP_KERNEL);
	if (!desc) {
		crypto_free_shash(shash);
		return -ENOMEM;
	}
	desc->tfm = shash;
	*(shash_desc **)crypto_tfm_ctx(tfm) = desc;
	// Set after the last step that can fail, so the exit hook is never installed without a
	// descriptor for it to free.
	tfm->exit = crypto_exit_shash_ops_compat;
	crt->init = shash_compat_init;
	crt->update = shash_compat_update;
	crt->final = shash_compat_final;
	crt->digest = shash_compat_digest;
	crt->setkey = shash_compat_setkey;
	crt->digestsize = __crypto_shash_alg(calg)->digestsize;
	return 0;
}

// The older allocation path serves only the "hash" interface.
static int crypto_init_shash_ops(crypto_tfm *tfm, u32, u32 mask)
{
	// The caller's mask tells the interfaces apart: only the "hash" type mask gets the adapter,
	// anything else is refused with -EINVAL. crypto_shash_ctxsize makes the same test, so the
	// context has room for the descriptor pointer exactly when the adapter will store one.
	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
		return crypto_init_shash_ops_compat(tfm);
	return -EINVAL;
}

static unsigned int crypto_shash_ctxsize(crypto_alg *, u32, u32 mask)
{
	if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
		return sizeof(shash_desc *);
	return 0;
}

static int crypto_shash_init_tfm(crypto_tfm *tfm)
{
	crypto_shash *hash = __crypto_shash_cast(tfm);

	// Copied for each transform, so descriptor sizes are taken from the transform rather than the
	// algorithm record.
	hash->descsize = __crypto_shash_alg(tfm->alg)->descsize;
	return 0;
}

static unsigned int crypto_shash_extsize(crypto_alg *alg) { return alg->ctxsize; }

static void crypto_shash_show(seq_file *m, crypto_alg *alg)
{
	shash_alg *salg = __crypto_shash_alg(alg);

	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

const crypto_type crypto_shash_type = {
	.ctxsize = crypto_shash_ctxsize,
	.extsize = crypto_shash_extsize,
	.init = crypto_init_shash_ops,
	.init_tfm = crypto_shash_init_tfm,
	.show = crypto_shash_show,
	.type = CRYPTO_ALG_TYPE_SHASH,
	.maskclear = ~CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(crypto_shash, base),
};
EXPORT_SYMBOL_GPL(crypto_shash_type);

extern "C" crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return (crypto_shash *)crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_shash);

// Checks the limits and completes the record in place, so the entry points can call finup, digest,
// export, import and setkey without null tests. It has to run before the algorithm becomes visible
// in the registry, and both registration paths do so.
static int shash_prepare_alg(shash_alg *alg)
{
	crypto_alg *base = &alg->base;

	if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->descsize > HASH_MAX_DESCSIZE ||
	    alg->statesize > HASH_MAX_STATESIZE)
		return -EINVAL;
	// The stack buffers of the unaligned paths bound the alignment.
	if (base->alignmask > 63)
		return -EINVAL;
	base->type = &crypto_shash_type;
	base->flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->flags |= CRYPTO_ALG_TYPE_SHASH;

	if (!alg->finup)
		alg->finup = shash_finup_unaligned;
	if (!alg->digest)
		alg->digest = shash_digest_unaligned;
	// Export and import are replaced as a pair, even if only import was supplied, because the two
	// must agree on the format. The md5 hash provides neither, so its statesize becomes its
	// descsize of 88.
	if (!alg->export_) {
		alg->export_ = shash_default_export;
		alg->import = shash_default_import;
		alg->statesize = alg->descsize;
	}
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

extern "C" int crypto_register_shash(shash_alg *alg)
{
	int err = shash_prepare_alg(alg);

	// A rejected record never reaches the registry; the first error is what the caller gets.
	return err ?: crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_shash);

extern "C" int crypto_unregister_shash(shash_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_shash);

extern "C" int shash_register_instance(crypto_template *tmpl, shash_instance *inst)
{
	int err = shash_prepare_alg(&inst->alg);

	return err ?: crypto_register_instance(tmpl, shash_crypto_instance(inst));
}
EXPORT_SYMBOL_GPL(shash_register_instance);

extern "C" void shash_free_instance(crypto_instance *inst)
{
	// The spawn must be the first thing in the instance context. It is dropped before the kfree
	// because it lies inside the memory being freed.
	crypto_drop_spawn((crypto_spawn *)crypto_instance_ctx(inst));
	kfree(shash_instance_cast(inst));
}
EXPORT_SYMBOL_GPL(shash_free_instance);

extern "C" int crypto_init_shash_spawn(crypto_shash_spawn *spawn, shash_alg *alg, crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}
EXPORT_SYMBOL_GPL(crypto_init_shash_spawn);

extern "C" shash_alg *shash_attr_alg(crypto_attr *rta, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);

	// An error pointer is passed on unchanged: converting it to the enclosing shash_alg could
	// shift its value and hide the error code from the caller's IS_ERR test.
	return IS_ERR(alg) ? (shash_alg *)alg : __crypto_shash_alg(alg);
}
EXPORT_SYMBOL_GPL(shash_attr_alg);
