/*
 * Holds the records and calls through which a named algorithm becomes a usable transform. A
 * crypto_alg describes an algorithm and is what gets registered; allocation by name, type and mask
 * yields a crypto_tfm that points back at it and adds its own flags, operation pointers and
 * trailing context. Templates produce crypto_instance records, which are algorithms themselves and
 * refer to the algorithms beneath them through spawns. The low four bits of an algorithm's flags
 * number its type, while bits above them mark states such as larval or dying. Asynchronous
 * requests carry a list node for a crypto_queue and a completion callback. The inline helpers at
 * the end read these records without checks.
 */
#pragma once
// The crypto API's algorithm registry: algorithm records, transforms,
// kind records, templates with their instances and spawns, and the
// asynchronous request queue.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/list.h"
#include "vorix/types.h"

// The type is a number in the low four bits, not a set of flags. Mask first and then compare for
// equality: AEAD is 3, which contains the bits of both CIPHER (1) and COMPRESS (2), so a plain bit
// test would confuse them.
#define CRYPTO_ALG_TYPE_MASK 0x0000000fu
#define CRYPTO_ALG_TYPE_CIPHER 0x00000001u
#define CRYPTO_ALG_TYPE_COMPRESS 0x00000002u
#define CRYPTO_ALG_TYPE_AEAD 0x00000003u
#define CRYPTO_ALG_TYPE_BLKCIPHER 0x00000004u
#define CRYPTO_ALG_TYPE_ABLKCIPHER 0x00000005u
#define CRYPTO_ALG_TYPE_GIVCIPHER 0x00000006u
#define CRYPTO_ALG_TYPE_DIGEST 0x00000008u
#define CRYPTO_ALG_TYPE_HASH 0x00000008u
#define CRYPTO_ALG_TYPE_SHASH 0x00000009u
#define CRYPTO_ALG_TYPE_AHASH 0x0000000au
#define CRYPTO_ALG_TYPE_RNG 0x0000000cu
#define CRYPTO_ALG_TYPE_PCOMPRESS 0x0000000fu

// Narrower masks than CRYPTO_ALG_TYPE_MASK let one request cover related types. Under 0xe, HASH
// (8) and SHASH (9) both reduce to 8 while AHASH (0xa) stays apart. Under 0xc, all three reduce to
// 8, and BLKCIPHER, ABLKCIPHER and GIVCIPHER (4, 5, 6) reduce to 4. New type numbers have to
// respect this grouping.
#define CRYPTO_ALG_TYPE_HASH_MASK 0x0000000eu
#define CRYPTO_ALG_TYPE_AHASH_MASK 0x0000000cu
#define CRYPTO_ALG_TYPE_BLKCIPHER_MASK 0x0000000cu

// These bits share the flags word with the type number, so they start at 0x10, just above the type
// mask.
#define CRYPTO_ALG_LARVAL 0x00000010u
#define CRYPTO_ALG_DEAD 0x00000020u
#define CRYPTO_ALG_DYING 0x00000040u
#define CRYPTO_ALG_ASYNC 0x00000080u
#define CRYPTO_ALG_NEED_FALLBACK 0x00000100u
#define CRYPTO_ALG_GENIV 0x00000200u
#define CRYPTO_ALG_TESTED 0x00000400u

// A transform's flags word is split in two: bits 8 to 19 carry what the caller asks for, bits 20
// to 31 carry what went wrong. These values belong to crypto_tfm.flags and overlap those of
// crypto_alg.flags: 0x200 is MAY_SLEEP here but GENIV there, so the two words must not be mixed.
#define CRYPTO_TFM_REQ_MASK 0x000fff00u
#define CRYPTO_TFM_RES_MASK 0xfff00000u
#define CRYPTO_TFM_REQ_WEAK_KEY 0x00000100u
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200u
#define CRYPTO_TFM_REQ_MAY_BACKLOG 0x00000400u
#define CRYPTO_TFM_RES_WEAK_KEY 0x00100000u
#define CRYPTO_TFM_RES_BAD_KEY_LEN 0x00200000u
#define CRYPTO_TFM_RES_BAD_KEY_SCHED 0x00400000u
#define CRYPTO_TFM_RES_BAD_BLOCK_LEN 0x00800000u
#define CRYPTO_TFM_RES_BAD_FLAGS 0x01000000u

// The size of the name arrays in bytes. Names are handed out as C strings, so the terminator takes
// one byte and 63 characters are left.
#define CRYPTO_MAX_ALG_NAME 64
#define CRYPTO_MAX_BLOCKSIZE 512

// Notifier messages on crypto_chain.
#define CRYPTO_MSG_ALG_REQUEST 0
#define CRYPTO_MSG_ALG_REGISTER 1
#define CRYPTO_MSG_ALG_UNREGISTER 2
#define CRYPTO_MSG_TMPL_REGISTER 3
#define CRYPTO_MSG_TMPL_UNREGISTER 4

// Template parameter attributes.
#define CRYPTOA_UNSPEC 0
#define CRYPTOA_ALG 1
#define CRYPTOA_TYPE 2
#define CRYPTOA_U32 3
// Equals the highest attribute number, so it has to move when an attribute is added.
#define CRYPTOA_MAX 3

struct crypto_tfm;
struct crypto_type;
struct crypto_rng;
struct module;
struct seq_file;
struct notifier_block;

// The encrypt and decrypt hooks take no length and return nothing: they handle one block of the
// algorithm's blocksize and cannot report failure. Only setting the key can fail.
struct cipher_alg {
	u32 cia_min_keysize;
	u32 cia_max_keysize;
	int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
	int (*coa_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*coa_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct rng_alg {
	int (*rng_make_random)(crypto_rng *tfm, u8 *rdata, unsigned int dlen);
	int (*rng_reset)(crypto_rng *tfm, u8 *seed, unsigned int slen);
	unsigned int seedsize;
};

struct blkcipher_desc;
struct sg_entry;

struct blkcipher_alg {
	int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
	int (*decrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct ablkcipher_request;
struct skcipher_givcrypt_request;
struct crypto_ablkcipher;

struct ablkcipher_alg {
	int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(ablkcipher_request *req);
	int (*decrypt)(ablkcipher_request *req);
	int (*givencrypt)(skcipher_givcrypt_request *req);
	int (*givdecrypt)(skcipher_givcrypt_request *req);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct aead_request;
struct aead_givcrypt_request;
struct crypto_aead;

struct aead_alg {
	int (*setkey)(crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(aead_request *req);
	int (*decrypt)(aead_request *req);
	int (*givencrypt)(aead_givcrypt_request *req);
	int (*givdecrypt)(aead_givcrypt_request *req);
	const char *geniv;
	unsigned int ivsize;
	unsigned int maxauthsize;
};

// The common description of an algorithm. Simple kinds keep their operations in the union u.
// Synchronous hashes, asynchronous hashes and partial compression have no member there; they embed
// this struct as "base" in a larger record and get back to it with container_of, so their
// crypto_alg must never be a detached copy.
struct crypto_alg {
	list_head list;
	list_head users;
	u32 flags;
	unsigned int blocksize;
	unsigned int ctxsize;
	// One less than a power of two, because crypto_tfm_ctx_aligned uses it directly as a bit mask.
	// 0 asks for no extra alignment, 15 for 16 bytes.
	unsigned int alignmask;
	int priority;
	atomic_t refcnt;
	char name[CRYPTO_MAX_ALG_NAME];
	char driver_name[CRYPTO_MAX_ALG_NAME];
	const crypto_type *type;
	// The members overlap, so read only the one that matches the type bits in flags. Reading
	// another would take unrelated pointers for functions.
	union {
		cipher_alg cipher;
		compress_alg compress;
		rng_alg rng;
		blkcipher_alg blkcipher;
		ablkcipher_alg ablkcipher;
		aead_alg aead;
	} u;
	int (*init)(crypto_tfm *tfm);
	void (*exit)(crypto_tfm *tfm);
	void (*destroy)(crypto_alg *alg);
	struct module *module;
};

struct cipher_tfm {
	int (*cit_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cit_encrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cit_decrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_tfm {
	int (*cot_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*cot_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct blkcipher_tfm {
	// The transform's own IV buffer. crypto_blkcipher_set_iv copies into it, and the encrypt and
	// decrypt helpers without the _iv suffix pass it on through the descriptor.
	void *iv;
	int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
	int (*decrypt)(blkcipher_desc *desc, sg_entry *dst, sg_entry *src, unsigned int nbytes);
};

struct ablkcipher_tfm {
	int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(ablkcipher_request *req);
	int (*decrypt)(ablkcipher_request *req);
	int (*givencrypt)(skcipher_givcrypt_request *req);
	int (*givdecrypt)(skcipher_givcrypt_request *req);
	crypto_ablkcipher *base;
	unsigned int ivsize;
	unsigned int reqsize;
};

struct aead_tfm {
	int (*setkey)(crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(aead_request *req);
	int (*decrypt)(aead_request *req);
	int (*givencrypt)(aead_givcrypt_request *req);
	int (*givdecrypt)(aead_givcrypt_request *req);
	crypto_aead *base;
	unsigned int ivsize;
	unsigned int authsize;
	unsigned int reqsize;
};

struct hash_desc;
struct crypto_hash;

struct hash_tfm {
	int (*init)(hash_desc *desc);
	// The last argument is a byte count: crypto_hash_update passes its nbytes through to it.
	int (*update)(hash_desc *desc, sg_entry *sg, unsigned int nsg);
	int (*final)(hash_desc *desc, u8 *out);
	int (*digest)(hash_desc *desc, sg_entry *sg, unsigned int nsg, u8 *out);
	int (*setkey)(crypto_hash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct rng_tfm {
	int (*rng_gen_random)(crypto_rng *tfm, u8 *rdata, unsigned int dlen);
	int (*rng_reset)(crypto_rng *tfm, u8 *seed, unsigned int slen);
};

// The transform header; the algorithm's context follows it directly.
struct crypto_tfm {
	u32 flags;
	// One transform uses one member, matching its algorithm's type. With 8-byte pointers the
	// largest named member, aead_tfm, takes six pointers and three 4-byte integers, which pad to
	// 64 bytes, the same as the eight slots.
	union {
		cipher_tfm cipher;
		compress_tfm compress;
		rng_tfm rng;
		hash_tfm hash;
		blkcipher_tfm blkcipher;
		ablkcipher_tfm ablkcipher;
		aead_tfm aead;
		void *slots[8];
	} ops;
	void (*exit)(crypto_tfm *tfm);
	crypto_alg *alg;
	// A flexible array, so its memory comes from the allocation and not from sizeof(crypto_tfm).
	// Structs that wrap a transform therefore keep it as their last member; a field placed after
	// it would overlap the context.
	void *__crt_ctx[] __aligned(8);
};

struct crypto_type {
	unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(crypto_alg *alg);
	int (*init)(crypto_tfm *tfm, u32 type, u32 mask);
	int (*init_tfm)(crypto_tfm *tfm);
	void (*show)(seq_file *m, crypto_alg *alg);
	crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
	unsigned int type;
	unsigned int maskclear;
	unsigned int maskset;
	unsigned int tfmsize;
};

// A placeholder that starts with a full crypto_alg and can therefore travel as a crypto_alg
// pointer. Test crypto_is_larval before using such a pointer as a working algorithm, and only then
// convert it to crypto_larval to reach the completion and the adult.
struct crypto_larval {
	crypto_alg alg;
	crypto_alg *adult;
	struct completion completion;
	u32 mask;
};

// The header of one template parameter, with the payload directly behind it. The len field counts
// the header too: a crypto_attr_type payload of 8 bytes behind this 4-byte header gives len 12.
struct crypto_attr {
	unsigned short len;
	unsigned short type;
};
#define CRYPTO_ATTR_DATA(a) ((void *)((char *)(a) + sizeof(crypto_attr)))
// The casts keep the result signed, so a len of 2 gives -2 instead of a huge count. Compare it
// with an int; comparing with a bare sizeof would convert it back to unsigned.
#define CRYPTO_ATTR_PAYLOAD(a) ((int)(a)->len - (int)sizeof(crypto_attr))

struct crypto_attr_name {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_num {
	u32 num;
};

struct crypto_instance;

struct crypto_template {
	list_head list;
	hlist_head instances;
	struct module *module;
	crypto_instance *(*alloc)(crypto_attr **tb);
	void (*free)(crypto_instance *inst);
	int (*create)(crypto_template *tmpl, crypto_attr **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

// An algorithm made by a template. The alg member comes first and the instance's context comes
// last, so a crypto_alg pointer and its instance share an address. shash_crypto_instance depends
// on that layout.
struct crypto_instance {
	crypto_alg alg;
	crypto_template *tmpl;
	hlist_node list;
	void *__ctx[] __aligned(8);
};

// Ties an instance to one algorithm it is built on. An instance built on several algorithms needs
// a spawn for each, since there is a single alg pointer here.
struct crypto_spawn {
	list_head list;
	crypto_alg *alg;
	crypto_instance *inst;
	const crypto_type *frontend;
	u32 mask;
};

struct crypto_async_request;
typedef void (*crypto_completion_t)(crypto_async_request *req, int err);

// The common head of an asynchronous request. It has one list node, so a request can wait on only
// one queue at a time, and it must stay allocated until its completion has run. The data pointer
// is the caller's own value for use in that completion.
struct crypto_async_request {
	list_head list;
	crypto_completion_t complete;
	void *data;
	crypto_tfm *tfm;
	u32 flags;
};

struct crypto_queue {
	list_head list;
	list_head *backlog;
	unsigned int qlen;
	unsigned int max_qlen;
};

static inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return tfm->__crt_ctx; }
// Rounds the context address up to the algorithm's alignment. With alignmask 15 and a context at
// 0x1008, the sum 0x1017 is cut down to 0x1010. The 8 bytes skipped come out of the context, so
// its allocation needs room beyond the state itself.
static inline void *crypto_tfm_ctx_aligned(crypto_tfm *tfm)
{
	unsigned long a = (unsigned long)crypto_tfm_ctx(tfm);
	unsigned long m = tfm->alg->alignmask;
	return (void *)((a + m) & ~m);
}
static inline void *crypto_instance_ctx(crypto_instance *inst) { return inst->__ctx; }
// Valid only for a transform whose algorithm is embedded in a crypto_instance. container_of merely
// subtracts an offset, so for a plainly registered algorithm the result would point at something
// that is not an instance.
static inline crypto_instance *crypto_tfm_alg_instance(crypto_tfm *tfm)
{
	return container_of(tfm->alg, crypto_instance, alg);
}
static inline const char *crypto_tfm_alg_name(crypto_tfm *tfm) { return tfm->alg->name; }
static inline const char *crypto_tfm_alg_driver_name(crypto_tfm *tfm) { return tfm->alg->driver_name; }
static inline unsigned int crypto_tfm_alg_blocksize(crypto_tfm *tfm) { return tfm->alg->blocksize; }
static inline unsigned int crypto_tfm_alg_alignmask(crypto_tfm *tfm) { return tfm->alg->alignmask; }
static inline u32 crypto_tfm_alg_type(crypto_tfm *tfm) { return tfm->alg->flags & CRYPTO_ALG_TYPE_MASK; }
static inline u32 crypto_tfm_get_flags(crypto_tfm *tfm) { return tfm->flags; }
// Adds bits and leaves the rest standing. To replace a group, clear it first: clear
// CRYPTO_TFM_REQ_MASK and then set the new request bits, otherwise old requests remain in force.
static inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 flags) { tfm->flags |= flags; }
static inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 flags) { tfm->flags &= ~flags; }
// The bool return type turns the masked value into true or false, so 0x10 comes back as true. The
// state tests below work the same way.
static inline bool crypto_is_larval(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_DEAD; }
// True from the moment either bit is set, so it also covers an algorithm marked dying but not yet
// dead.
static inline bool crypto_is_moribund(const crypto_alg *alg)
{
	return alg->flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
// What tells a test larval from another larval is a non-empty driver_name. Filling in that name on
// an ordinary larval would change how it is classified.
static inline bool crypto_is_test_larval(const crypto_larval *larval) { return larval->alg.driver_name[0]; }

__BEGIN_C
extern list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;

// The registry. Every call may sleep.
[[nodiscard]] int crypto_register_alg(crypto_alg *alg);
int crypto_unregister_alg(crypto_alg *alg);
crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
void crypto_larval_error(const char *name, u32 type, u32 mask);
void crypto_alg_tested(const char *name, int err);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_shoot_alg(crypto_alg *alg);
int crypto_register_notifier(notifier_block *nb);
int crypto_unregister_notifier(notifier_block *nb);
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);

// Transforms.
crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);
void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend);
void *crypto_alloc_tfm(const char *name, const crypto_type *frontend, u32 type, u32 mask);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask);
// Takes two pointers because the transform need not start its allocation: mem is the start of the
// outer object and tfm the transform inside it. crypto_free_tfm passes the same address twice,
// while crypto_free_shash passes the shash and its base member.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
void crypto_exit_ops(crypto_tfm *tfm);

// Templates, instances and spawns.
[[nodiscard]] int crypto_register_template(crypto_template *tmpl);
void crypto_unregister_template(crypto_template *tmpl);
crypto_template *crypto_lookup_template(const char *name);
[[nodiscard]] int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head);
crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg);
[[nodiscard]] int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask);
[[nodiscard]] int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst,
				     const crypto_type *frontend);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_alg *crypto_spawn_alg(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);
void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg);
// Drops the algorithms crypto_remove_spawns gathered on the list.
void crypto_remove_final(list_head *list);

crypto_attr_type *crypto_get_attr_type(crypto_attr **tb);
[[nodiscard]] int crypto_check_attr_type(crypto_attr **tb, u32 type);
const char *crypto_attr_alg_name(crypto_attr *rta);
crypto_alg *crypto_attr_alg2(crypto_attr *rta, const crypto_type *frontend, u32 type, u32 mask);
[[nodiscard]] int crypto_attr_u32(crypto_attr *rta, u32 *num);

void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request);
void *__crypto_dequeue_request(crypto_queue *queue, unsigned int offset);
crypto_async_request *crypto_dequeue_request(crypto_queue *queue);
int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm);

void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
void crypto_inc(u8 *a, unsigned int size);

// The self-tests, run by the manager's test thread.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
__END_C

static inline crypto_alg *crypto_attr_alg(crypto_attr *rta, u32 type, u32 mask)
{
	return crypto_attr_alg2(rta, nullptr, type, mask);
}
static inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
