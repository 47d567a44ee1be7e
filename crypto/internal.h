#pragma once
// Shared between the registry's own files.
#include "crypto/algapi.h"

#define CRYPTO_LARVAL_TIMEOUT 60000	/* jiffies */

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
int crypto_init_cipher_ops(crypto_tfm *tfm);
int crypto_init_compress_ops(crypto_tfm *tfm);

// The crypto manager's probe parameters: a template name and its
// parameters as attributes, parsed from a requested algorithm name.
#define CRYPTOMGR_MAX_ATTRS 32

struct cryptomgr_param {
	crypto_attr *tb[CRYPTOMGR_MAX_ATTRS + 2];
	struct {
		crypto_attr attr;
		crypto_attr_type data;
	} type;
	union {
		crypto_attr attr;
		struct {
			crypto_attr attr;
			crypto_attr_name data;
		} alg;
		struct {
			crypto_attr attr;
			crypto_attr_num data;
		} nu32;
	} attrs[CRYPTOMGR_MAX_ATTRS];
	char larval[CRYPTO_MAX_ALG_NAME];
	char tmpl[CRYPTO_MAX_ALG_NAME];
	u32 otype;
	u32 omask;
};

// 0 when name is a well-formed template expression, filled into param;
// -EINVAL otherwise.
int cryptomgr_parse(const char *name, cryptomgr_param *param);

// Allocation and spawn grabbing for kinds whose look-up may build a default
// wrapper first: a look-up answering -EAGAIN is retried until a signal.
typedef crypto_alg *(*crypto_lookup_fn)(const char *name, u32 type, u32 mask);
extern "C" crypto_tfm *crypto_alloc_by_lookup(crypto_lookup_fn lookup, const char *name, u32 type, u32 mask);
extern "C" int crypto_grab_by_lookup(crypto_spawn *spawn, crypto_lookup_fn lookup, const char *name, u32 type,
				     u32 mask);

#include "vorix/bug.h"
#ifndef WARN_ON
#define WARN_ON(cond) WARN_ON_AT(cond, __FILE__, __LINE__)
#endif
