// Algorithm look-up, larvals and transform allocation.
#include "crypto/internal.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Finds algorithms by name and turns them into transforms. Algorithms sit in crypto_alg_list under
// crypto_alg_sem, and a look-up returns its match with a module reference and a count held. On a
// miss, crypto_alg_mod_lookup lists a larval as a placeholder, asks crypto_chain to have the
// algorithm built and sleeps on the larval's completion. The allocation loops repeat look-up and
// initialisation while the answer is -EAGAIN. A transform keeps the look-up's reference until
// crypto_destroy_tfm drops it.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

// The module is pinned before the count is raised, so the code behind alg stays loaded while the
// reference is held. On null the caller must treat alg as absent.
extern "C" crypto_alg *crypto_mod_get(crypto_alg *alg)
{
	if (!try_module_get(alg->module))
		return nullptr;
	atomic_inc(&alg->refcnt);
	return alg;
}
EXPORT_SYMBOL_GPL(crypto_mod_get);

extern "C" void crypto_mod_put(crypto_alg *alg)
{
	// The module may be gone with the last reference's destructor.
	struct module *mod = alg->module;

	// destroy may free alg, which is why the module pointer was read beforehand and alg is not
	// touched after this.
	if (atomic_dec_and_test(&alg->refcnt) && alg->destroy)
		alg->destroy(alg);
	module_put(mod);
}
EXPORT_SYMBOL_GPL(crypto_mod_put);

// The caller holds crypto_alg_sem. An exact driver name ends the search; otherwise the highest
// priority under the common name wins, and among equals the first in the list. With entries of
// priority 100 and then 300, the second replaces the first, whose reference is dropped.
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	crypto_alg *alg, *found = nullptr;
	// Below the -1 of a larval, so that a larval can be found when nothing better is listed, while
	// an implementation of priority 0 or more replaces it.
	int best = -2;

	list_for_each_entry(alg, &crypto_alg_list, list) {
		if (crypto_is_moribund(alg))
			continue;
		// Bits outside mask may differ freely. With CRYPTO_ALG_TESTED in both type and mask, an
		// untested algorithm is skipped here.
		if ((alg->flags ^ type) & mask)
			continue;
		// A look-up larval stands for one particular question. Its answer might not suit a caller
		// with another mask, so the masks must be equal.
		if (crypto_is_larval(alg) && !crypto_is_test_larval((crypto_larval *)alg) &&
		    ((crypto_larval *)alg)->mask != mask)
			continue;
		bool exact = !strcmp(alg->driver_name, name);
		bool fuzzy = !strcmp(alg->name, name);
		if (!exact && !(fuzzy && alg->priority > best))
			continue;
		if (!crypto_mod_get(alg))
			continue;
		best = alg->priority;
		if (found)
			crypto_mod_put(found);
		found = alg;
		if (exact)
			break;
	}
	return found;
}

static void crypto_larval_destroy(crypto_alg *alg)
{
	crypto_larval *larval = (crypto_larval *)alg;

	BUG_ON(!crypto_is_larval(alg));
	// The larval holds a reference on its adult, which is given back with the larval itself.
	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	crypto_larval *larval = (crypto_larval *)kzalloc(sizeof(*larval), GFP_KERNEL);

	if (!larval)
		return (crypto_larval *)ERR_PTR(-ENOMEM);
	larval->mask = mask;
	// The requested type goes into the flags so that a second look-up with the same type and mask
	// matches this larval and waits on it.
	larval->alg.flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.priority = -1;
	larval->alg.destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.users);
	strlcpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	return larval;
}

static crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	crypto_larval *larval = crypto_larval_alloc(name, type, mask);

	if (IS_ERR(larval))
		return (crypto_alg *)larval;
	// One reference is dropped by crypto_larval_kill, the other by crypto_larval_wait or, when
	// there is no wait, by crypto_alg_mod_lookup itself.
	atomic_set(&larval->alg.refcnt, 2);

	down_write(&crypto_alg_sem);
	// Looked up again under the write lock, since a match may have been added after the caller's
	// own look-up. The larval made above is then freed directly, as it was not listed.
	crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
	if (!alg) {
		alg = &larval->alg;
		list_add(&alg->list, &crypto_alg_list);
	}
	up_write(&crypto_alg_sem);

	if (alg != &larval->alg)
		kfree(larval);
	return alg;
}

// The larval leaves the list before its waiters are woken, so no new look-up can find it
// afterwards. The reference goes last because that may free the larval.
extern "C" void crypto_larval_kill(crypto_alg *alg)
{
	crypto_larval *larval = (crypto_larval *)alg;

	down_write(&crypto_alg_sem);
	list_del(&alg->list);
	up_write(&crypto_alg_sem);
	complete_all(&larval->completion);
	crypto_mod_put(alg);
}
EXPORT_SYMBOL_GPL(crypto_larval_kill);

// Wakes the waiters without setting adult, which crypto_larval_wait turns into -ENOENT.
extern "C" void crypto_larval_error(const char *name, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_alg_lookup(name, type, mask);

	if (!alg)
		return;
	if (crypto_is_larval(alg))
		complete_all(&((crypto_larval *)alg)->completion);
	crypto_mod_put(alg);
}
EXPORT_SYMBOL_GPL(crypto_larval_error);

// Uses up the caller's reference on the larval, whatever the outcome. A negative wait result means
// a signal and zero a timeout; after a wake-up, a null adult means that nothing was built.
static crypto_alg *crypto_larval_wait(crypto_alg *alg)
{
	crypto_larval *larval = (crypto_larval *)alg;
	long timeout = wait_for_completion_interruptible_timeout(&larval->completion, CRYPTO_LARVAL_TIMEOUT);

	alg = larval->adult;
	if (timeout < 0)
		alg = (crypto_alg *)ERR_PTR(-EINTR);
	else if (!timeout)
		alg = (crypto_alg *)ERR_PTR(-ETIMEDOUT);
	else if (!alg)
		alg = (crypto_alg *)ERR_PTR(-ENOENT);
	else if (crypto_is_test_larval(larval) && !(alg->flags & CRYPTO_ALG_TESTED))
		alg = (crypto_alg *)ERR_PTR(-EAGAIN);
	else if (!crypto_mod_get(alg))
		alg = (crypto_alg *)ERR_PTR(-EAGAIN);
	// Done last: this may free the larval and with it the larval's hold on the adult, which by now
	// has a reference of its own for the caller.
	crypto_mod_put(&larval->alg);
	return alg;
}

extern "C" crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	down_read(&crypto_alg_sem);
	crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
	up_read(&crypto_alg_sem);
	return alg;
}

extern "C" crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	if (!name)
		return (crypto_alg *)ERR_PTR(-ENOENT);

	// With CRYPTO_ALG_LARVAL left in mask and clear in type, the comparison in __crypto_alg_lookup
	// would reject pending larvals, and callers would not find the one to wait on.
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	type &= mask;

	crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		request_module("%s", name);
		if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
			request_module("%s-all", name);
		alg = crypto_alg_lookup(name, type, mask);
	}
	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
	return crypto_larval_add(name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_larval_lookup);

extern "C" int crypto_probing_notify(unsigned long val, void *v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);

	// NOTIFY_DONE means that no listener took the message, as when the manager is not loaded yet,
	// so it is sent a second time after the module request.
	if (ok == NOTIFY_DONE) {
		request_module("cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}
EXPORT_SYMBOL_GPL(crypto_probing_notify);

extern "C" crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	// Ordinary users see only tested implementations.
	if (!((type | mask) & CRYPTO_ALG_TESTED)) {
		type |= CRYPTO_ALG_TESTED;
		mask |= CRYPTO_ALG_TESTED;
	}

	crypto_alg *larval = crypto_larval_lookup(name, type, mask);
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;

	crypto_alg *alg;
	int ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
	if (ok == NOTIFY_STOP) {
		alg = crypto_larval_wait(larval);
	} else {
		crypto_mod_put(larval);
		alg = (crypto_alg *)ERR_PTR(-ENOENT);
	}
	crypto_larval_kill(larval);
	return alg;
}
EXPORT_SYMBOL_GPL(crypto_alg_mod_lookup);

extern "C" int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);

	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}
EXPORT_SYMBOL_GPL(crypto_has_alg);

// Marks the algorithm under the write lock, so that no look-up is halfway through the list
// meanwhile. Transforms that exist already keep their references.
extern "C" void crypto_shoot_alg(crypto_alg *alg)
{
	down_write(&crypto_alg_sem);
	alg->flags |= CRYPTO_ALG_DYING;
	up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL_GPL(crypto_shoot_alg);

extern "C" int crypto_register_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}
EXPORT_SYMBOL_GPL(crypto_register_notifier);

extern "C" int crypto_unregister_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL_GPL(crypto_unregister_notifier);

extern "C" crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask)
{
	crypto_alg *(*lookup)(const char *, u32, u32) = crypto_alg_mod_lookup;

	if (frontend) {
		// Clearing comes before setting, which gives the frontend the last word on its own bits
		// whatever the caller passed.
		type &= frontend->maskclear;
		type |= frontend->type;
		mask &= frontend->maskclear;
		mask |= frontend->maskset;
		if (frontend->lookup)
			lookup = frontend->lookup;
	}
	return lookup(name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_find_alg);

extern "C" void crypto_exit_ops(crypto_tfm *tfm)
{
	if (tfm->alg->type) {
		if (tfm->exit)
			tfm->exit(tfm);
		return;
	}
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
	case CRYPTO_ALG_TYPE_COMPRESS:
		break;
	default:
		BUG();
	}
}

static unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask)
{
	// Slack for contexts stricter than the allocator's 8 bytes: an alignmask of 15 adds 15 & ~7 =
	// 8 bytes, and one of 7 or less adds none.
	unsigned int len = alg->alignmask & ~(8 - 1);

	if (alg->type)
		return len + alg->type->ctxsize(alg, type, mask);
	switch (alg->flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
	case CRYPTO_ALG_TYPE_COMPRESS:
		return len + alg->ctxsize;
	default:
		BUG();
	}
}

static int crypto_init_ops(crypto_tfm *tfm, u32 type, u32 mask)
{
	if (tfm->alg->type)
		return tfm->alg->type->init(tfm, type, mask);
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRYPTO_ALG_TYPE_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		BUG();
	}
}

extern "C" crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask)
{
	int err;

	// A kind that is only reached through its frontend has no older path.
	if (alg->type && (!alg->type->ctxsize || !alg->type->init))
		return (crypto_tfm *)ERR_PTR(-EINVAL);
	unsigned int tfm_size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
	crypto_tfm *tfm = (crypto_tfm *)kzalloc(tfm_size, GFP_KERNEL);

	if (!tfm)
		return (crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->alg = alg;
	err = crypto_init_ops(tfm, type, mask);
	if (err)
		goto out_free;
	// When the kind's init has set tfm->exit, the algorithm's init is not called here.
	// crypto_destroy_tfm makes the same test before alg->exit, which keeps the two paired.
	if (!tfm->exit && alg->init && (err = alg->init(tfm)))
		goto out_exit;
	return tfm;

out_exit:
	crypto_exit_ops(tfm);
out_free:
	// Without this mark, the retry loop in crypto_alloc_by_lookup could be handed the same
	// implementation again.
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(tfm);
	return (crypto_tfm *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(__crypto_alloc_tfm);

// A look-up answers -EAGAIN too, when the implementation it waited for
// failed its test or is going away: the next look-up finds another.
extern "C" crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask)
{
	return crypto_alloc_by_lookup(crypto_alg_mod_lookup, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_base);

extern "C" void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend)
{
	unsigned int tfmsize = frontend->tfmsize;
	// The same slack as the older path: the allocator only promises
	// 8-byte alignment, and the kind aligns its context to alignmask + 1.
	unsigned int total = tfmsize + sizeof(crypto_tfm) + (alg->alignmask & ~(8 - 1)) + frontend->extsize(alg);
	char *mem = (char *)kzalloc(total, GFP_KERNEL);
	int err;

	if (!mem)
		return ERR_PTR(-ENOMEM);
	// The frontend's own structure comes first, then the crypto_tfm and its context. With a
	// tfmsize of 64, tfm lies at mem + 64; callers get mem, the start of the allocation.
	crypto_tfm *tfm = (crypto_tfm *)(mem + tfmsize);
	tfm->alg = alg;
	err = frontend->init_tfm(tfm);
	if (err)
		goto out_free;
	if (!tfm->exit && alg->init && (err = alg->init(tfm)))
		goto out_exit;
	return mem;

out_exit:
	crypto_exit_ops(tfm);
out_free:
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(mem);
	return ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(crypto_create_tfm);

extern "C" void *crypto_alloc_tfm(const char *name, const crypto_type *frontend, u32 type, u32 mask)
{
	// On success the transform takes over the reference on alg; on failure it is dropped here
	// before the next try. A pending signal ends the retries with -EINTR.
	for (;;) {
		crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
		void *tfm;

		if (IS_ERR(alg)) {
			tfm = alg;
		} else {
			tfm = crypto_create_tfm(alg, frontend);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
		}
		if (PTR_ERR(tfm) != -EAGAIN)
			return tfm;
		if (signal_pending(current))
			return ERR_PTR(-EINTR);
	}
}
EXPORT_SYMBOL_GPL(crypto_alloc_tfm);

extern "C" void crypto_destroy_tfm(void *mem, crypto_tfm *tfm)
{
	if (unlikely(!mem))
		return;
	// Kept in a local because it is needed after the exit calls. These run the algorithm's code,
	// so its reference is dropped after them.
	crypto_alg *alg = tfm->alg;
	if (!tfm->exit && alg->exit)
		alg->exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	// Keys must not outlive the transform in freed memory.
	kzfree(mem);
}
EXPORT_SYMBOL_GPL(crypto_destroy_tfm);

extern "C" crypto_tfm *crypto_alloc_by_lookup(crypto_lookup_fn lookup, const char *name, u32 type, u32 mask)
{
	for (;;) {
		crypto_alg *alg = lookup(name, type, mask);
		crypto_tfm *tfm;

		if (IS_ERR(alg)) {
			tfm = (crypto_tfm *)alg;
		} else {
			tfm = __crypto_alloc_tfm(alg, type, mask);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
		}
		if (PTR_ERR(tfm) != -EAGAIN)
			return tfm;
		if (signal_pending(current))
			return (crypto_tfm *)ERR_PTR(-EINTR);
	}
}

// Tries once and passes -EAGAIN back to its caller. The look-up's reference is dropped whether or
// not the spawn was set up.
extern "C" int crypto_grab_by_lookup(crypto_spawn *spawn, crypto_lookup_fn lookup, const char *name, u32 type, u32 mask)
{
	crypto_alg *alg = lookup(name, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);
	int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
	crypto_mod_put(alg);
	return err;
}
