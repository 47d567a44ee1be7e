#pragma once
// What the parts of the key service share among themselves.
#include "vorix/key.h"
#include "vorix/mutex.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

#define KEY_PERM_UNDEF 0xffffffffU

#define KEY_POS_VIEW 0x01000000
#define KEY_POS_READ 0x02000000
#define KEY_POS_WRITE 0x04000000
#define KEY_POS_SEARCH 0x08000000
#define KEY_POS_LINK 0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_POS_ALL 0x3f000000
#define KEY_USR_VIEW 0x00010000
#define KEY_USR_READ 0x00020000
#define KEY_USR_WRITE 0x00040000
#define KEY_USR_SEARCH 0x00080000
#define KEY_USR_LINK 0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_USR_ALL 0x003f0000
#define KEY_GRP_ALL 0x00003f00

// A key negated after a failed construction stays so for this long.
#define KEY_NEGATIVE_TIMEOUT 60

extern spinlock_t key_serial_lock;
// Held for reading while a caller uses a type it looked up.
extern rw_semaphore key_types_sem;
// 0 with the registered type of this name in *out and key_types_sem held
// for reading (key_type_put drops it), or -ENOKEY with nothing held.
extern "C" [[nodiscard]] int key_type_lookup(const char *type, key_type **out) __try_acquires_shared(0, key_types_sem);
extern "C" void key_type_put(key_type *ktype) __releases_shared(key_types_sem);
extern spinlock_t key_user_lock;
extern wait_queue_head_t key_construction_wq;
// Serialises instantiation and negation against a requester's second look.
extern mutex key_construction_mutex;
extern "C" key_user root_key_user;
rb_root *key_serial_root(void);
rb_root *key_user_root(void);

long key_now(void);
static inline void key_ref_put(key_ref_t ref) { key_put(key_ref_to_ptr(ref)); }
// The authorisation key assumed by these credentials, if it is still valid.
struct request_key_auth;
