// The crypto manager: builds template instances that a look-up misses
// and runs the self-test of every new algorithm, each in a thread of its
// own so that the caller only waits on the larval.
#include "crypto/internal.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/module.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Listens on the crypto notifier chain and turns two kinds of message into kernel threads. A
// request for a missing algorithm has its name split by cryptomgr_parse into a template name and
// attributes, from which cryptomgr_probe creates the instance. A registration leads to
// cryptomgr_test, which hands the outcome to crypto_alg_tested. Each thread gets one heap
// parameter block with copies of the names and flags and frees it itself; the scheduling function
// frees it when no thread was started.
struct crypto_test_param {
	char driver[CRYPTO_MAX_ALG_NAME];
	char alg[CRYPTO_MAX_ALG_NAME];
	u32 type;
};

// Owns data. A failure, an unknown template included, goes to crypto_larval_error, so that the
// waiter is woken instead of sitting out its timeout.
static int cryptomgr_probe(void *data)
{
	cryptomgr_param *param = (cryptomgr_param *)data;
	crypto_template *tmpl = crypto_lookup_template(param->tmpl);
	crypto_instance *inst;
	int err;

	if (!tmpl)
		goto err;
	do {
		// create takes the place of the alloc and register pair. continue jumps to the loop
		// condition, so an -EAGAIN from it is retried as well.
		if (tmpl->create) {
			err = tmpl->create(tmpl, param->tb);
			continue;
		}
		inst = tmpl->alloc(param->tb);
		if (IS_ERR(inst)) {
			err = PTR_ERR(inst);
		} else if ((err = crypto_register_instance(tmpl, inst))) {
			tmpl->free(inst);
		}
	} while (err == -EAGAIN && !signal_pending(current));
	module_put(tmpl->module);
	if (err)
		goto err;
out:
	kfree(param);
	return 0;
err:
	crypto_larval_error(param->larval, param->otype, param->omask);
	goto out;
}

static inline bool is_name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

// Decimal digits, or a hexadecimal number with its "0x" prefix.
static bool is_number(const char *s, unsigned int len)
{
	unsigned int i = 0;

	if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		for (i = 2; i < len; i++)
			if (!isxdigit(s[i]))
				return false;
		return true;
	}
	for (; i < len; i++)
		if (!isdigit(s[i]))
			return false;
	return true;
}

// Fills tmpl, attrs and tb from index 1 on; tb[0] is left to the caller. For "cbc(aes)" tmpl
// becomes "cbc", tb[1] names "aes" and tb[2] is null. A plain "aes" has no parenthesis and gives
// -EINVAL, so no probe is started for it.
int cryptomgr_parse(const char *name, cryptomgr_param *param)
{
	const char *p = name;
	unsigned int len;
	int i;

	for (p = name; is_name_char(*p); p++)
		;
	len = (unsigned int)(p - name);
	if (!len || *p != '(' || len >= CRYPTO_MAX_ALG_NAME)
		return -EINVAL;
	memcpy(param->tmpl, name, len);
	param->tmpl[len] = 0;

	for (i = 0; i < CRYPTOMGR_MAX_ATTRS; i++) {
		bool notnum = false;

		name = ++p;
		for (; is_name_char(*p); p++)
			;
		notnum = !is_number(name, (unsigned int)(p - name));
		// A nested argument is taken whole: in "authenc(hmac(sha1),cbc(aes))" the first one is
		// "hmac(sha1)". recursion counts the inner parentheses, so the scan stops at the one that
		// closes this argument; a string that ends before that is refused.
		if (*p == '(') {
			int recursion = 0;

			for (;;) {
				if (!*++p)
					return -EINVAL;
				if (*p == '(')
					recursion++;
				else if (*p == ')' && !recursion--)
					break;
			}
			notnum = true;
			p++;
		}
		len = (unsigned int)(p - name);
		if (!len)
			return -EINVAL;
		if (notnum) {
			if (len >= CRYPTO_MAX_ALG_NAME)
				return -EINVAL;
			param->attrs[i].alg.attr.len = sizeof(param->attrs[i].alg);
			param->attrs[i].alg.attr.type = CRYPTOA_ALG;
			memcpy(param->attrs[i].alg.data.name, name, len);
			param->attrs[i].alg.data.name[len] = 0;
		} else {
			param->attrs[i].nu32.attr.len = sizeof(param->attrs[i].nu32);
			param->attrs[i].nu32.attr.type = CRYPTOA_U32;
			param->attrs[i].nu32.data.num = (u32)simple_strtol(name, nullptr, 0);
		}
		param->tb[i + 1] = &param->attrs[i].attr;
		// Filling the last attrs entry is already an error, even if the name ends there, so i is
		// at most CRYPTOMGR_MAX_ATTRS - 2 when the terminator is stored.
		if (i + 1 >= CRYPTOMGR_MAX_ATTRS)
			return -EINVAL;
		if (*p == ')')
			break;
		if (*p != ',')
			return -EINVAL;
	}
	param->tb[i + 2] = nullptr;
	return 0;
}

static int cryptomgr_schedule_probe(crypto_larval *larval)
{
	cryptomgr_param *param = (cryptomgr_param *)kzalloc(sizeof(*param), GFP_KERNEL);
	task_struct *thread;

	if (!param)
		goto err;
	if (cryptomgr_parse(larval->alg.name, param))
		goto err_free_param;

	param->type.attr.len = sizeof(param->type);
	param->type.attr.type = CRYPTOA_TYPE;
	param->type.data.type = larval->alg.flags & ~CRYPTO_ALG_TESTED;
	param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
	param->tb[0] = &param->type.attr;
	// Unlike the attribute above, these keep CRYPTO_ALG_TESTED. crypto_larval_error has to look
	// the larval up with its exact mask, or __crypto_alg_lookup passes over it.
	param->otype = larval->alg.flags;
	param->omask = larval->mask;
	memcpy(param->larval, larval->alg.name, CRYPTO_MAX_ALG_NAME);

	thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
	if (IS_ERR(thread))
		goto err_free_param;
	return NOTIFY_STOP;

err_free_param:
	kfree(param);
err:
	// No thread will complete the larval, so the requester must not wait; crypto_alg_mod_lookup
	// waits on NOTIFY_STOP alone.
	return NOTIFY_OK;
}

static int cryptomgr_test(void *data)
{
	crypto_test_param *param = (crypto_test_param *)data;
	u32 type = param->type;
	int err = 0;

	if (!(type & CRYPTO_ALG_TESTED))
		err = alg_test(param->driver, param->alg, type, CRYPTO_ALG_TESTED);
	crypto_alg_tested(param->driver, err);
	kfree(param);
	return 0;
}

static int cryptomgr_schedule_test(crypto_alg *alg)
{
	crypto_test_param *param = (crypto_test_param *)kzalloc(sizeof(*param), GFP_KERNEL);
	task_struct *thread;

	if (!param)
		goto err;
	memcpy(param->driver, alg->driver_name, sizeof(param->driver));
	memcpy(param->alg, alg->name, sizeof(param->alg));
	// A private copy: setting CRYPTO_ALG_TESTED in it below makes cryptomgr_test skip alg_test and
	// report 0, and leaves the algorithm's own flags alone.
	param->type = alg->flags;
	// A block-cipher mode with an IV and no generator of its own is
	// tested through the generator instance built on it.
	if ((param->type & CRYPTO_ALG_TYPE_BLKCIPHER_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER &&
	    !(param->type & CRYPTO_ALG_GENIV) &&
	    ((param->type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER ? alg->u.blkcipher.ivsize
									    : alg->u.ablkcipher.ivsize))
		param->type |= CRYPTO_ALG_TESTED;
	if ((param->type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD && alg->type == &crypto_nivaead_type &&
	    alg->u.aead.ivsize)
		param->type |= CRYPTO_ALG_TESTED;

	thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
	if (IS_ERR(thread))
		goto err_free_param;
	return NOTIFY_STOP;

err_free_param:
	kfree(param);
err:
	return NOTIFY_OK;
}

static int cryptomgr_notify(notifier_block *, unsigned long msg, void *data)
{
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		return cryptomgr_schedule_probe((crypto_larval *)data);
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test((crypto_alg *)data);
	}
	return NOTIFY_DONE;
}

static notifier_block cryptomgr_notifier = {
	.notifier_call = cryptomgr_notify,
};

extern "C" int cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
subsys_initcall(cryptomgr_init);
