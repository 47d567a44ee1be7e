/*
 * Ties objects, their types and their sets together for sysfs and event reporting. An object
 * points to its parent, its set and a type that supplies the release callback and default
 * attributes. A set embeds an object of its own, so it is named and counted by the same calls as
 * its members. For events, the set's callbacks and the broadcast share one fixed-size environment
 * record.
 */
#pragma once
// Kobjects (lib/kobject.cc): named, reference-counted objects whose tree is
// the sysfs directory tree; ksets group them and decide about their
// uevents (lib/kobject_uevent.cc).
#include <stdarg.h>
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/kref.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"
#include "vorix/sysfs.h"
#include "vorix/types.h"

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048

// KOBJ_MAX sizes kobject_actions, so a new action goes before it and that array has to gain an
// entry in step.
enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_MAX
};

struct kset;
struct kobj_type;
struct sock;

struct kobject {
	const char *name;
	list_head entry;		/* in kset->list, under kset->list_lock */
	kobject *parent;
	struct kset *kset;
	struct kobj_type *ktype;
	sysfs_dirent *sd;		/* under sysfs_assoc_lock */
	struct kref kref;
	// These flags are adjacent bit-fields in one word: writing one rewrites its neighbours, so
	// concurrent writers of different flags still need to exclude each other.
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

enum kobj_ns_type {
	KOBJ_NS_TYPE_NONE = 0,
	KOBJ_NS_TYPE_NET,
	KOBJ_NS_TYPES
};

struct kobj_ns_type_operations {
	enum kobj_ns_type type;
	const void *(*current_ns)(void);
	const void *(*netlink_ns)(sock *sk);
	const void *(*initial_ns)(void);
};

struct kobj_type {
	// Receives the embedded kobject; an owner gets back to its enclosing structure with
	// container_of, as to_kset does.
	void (*release)(kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	attribute **default_attrs;
	const kobj_ns_type_operations *(*child_ns_type)(kobject *kobj);
	// The trailing underscore is needed because namespace is a reserved word in C++.
	const void *(*namespace_)(kobject *kobj);
};
typedef kobj_type ktype;

// Takes 2312 bytes with 8-byte pointers (256 + 4 + 2048 + 4), which is heavy for a kernel stack.
struct kobj_uevent_env {
	char *envp[UEVENT_NUM_ENVP];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_uevent_ops {
	int (*filter)(struct kset *kset, kobject *kobj);
	const char *(*name)(struct kset *kset, kobject *kobj);
	int (*uevent)(struct kset *kset, kobject *kobj, kobj_uevent_env *env);
	// skb is untyped here, so an implementation must cast it without help from the compiler.
	int (*netlink_filter)(sock *sk, void *skb, kobject *kobj);
};
typedef kset_uevent_ops uevent_ops;

// The handlers receive the wrapper itself, so one function can serve several attributes and tell
// them apart by attr.
struct kobj_attribute {
	attribute attr;
	ssize_t (*show)(kobject *kobj, kobj_attribute *attr, char *buf);
	ssize_t (*store)(kobject *kobj, kobj_attribute *attr, const char *buf, size_t count);
};

struct kset {
	list_head list __guarded_by(list_lock);
	spinlock_t list_lock;
	kobject kobj;
	const kset_uevent_ops *uevent_ops;
};

// Hands out the stored pointer, not a copy, so the result is good only while the name is neither
// replaced nor freed.
static inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
// Null is tested first because kobj is not the first member of kset: subtracting its offset from
// null would give a bogus non-null pointer. The object must really be embedded in a kset, which
// nothing here checks.
static inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }
static inline kobj_type *get_ktype(kobject *kobj) { return kobj->ktype; }

__BEGIN_C
extern const sysfs_ops kobj_sysfs_ops;
extern kobj_type dynamic_kobj_ktype;
extern kobj_type kset_ktype;
// /sys/kernel, /sys/firmware, /sys/power and /sys/kernel/mm.
extern kobject *kernel_kobj;
extern kobject *firmware_kobj;
extern kobject *power_kobj;
extern kobject *mm_kobj;
extern kobject *fs_kobj;

extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
// Guards uevent_helper: its users copy it under the lock.
extern spinlock_t uevent_helper_lock;
extern u64 uevent_seqnum;

// The name is a printf format, here and in the two add calls below, so arbitrary text belongs
// behind a "%s". kobject_create_and_add and kobject_rename take plain strings instead.
[[nodiscard]] int kobject_set_name(kobject *kobj, const char *name, ...) __printf(2, 3);
[[nodiscard]] int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
void kobject_init(kobject *kobj, kobj_type *ktype);
[[nodiscard]] int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...) __printf(3, 4);
[[nodiscard]] int kobject_init_and_add(kobject *kobj, kobj_type *ktype, kobject *parent, const char *fmt, ...)
	__printf(4, 5);
void kobject_del(kobject *kobj);
kobject *kobject_create(void);
kobject *kobject_create_and_add(const char *name, kobject *parent);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(kobject *kobj, kobject *new_parent);
kobject *kobject_get(kobject *kobj);
void kobject_put(kobject *kobj);
char *kobject_get_path(kobject *kobj, gfp_t flag);

void kset_init(kset *k);
[[nodiscard]] int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_uevent_ops *u, kobject *parent_kobj);
kobject *kset_find_obj(kset *k, const char *name);

[[nodiscard]] int kobj_ns_type_register(const kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
const kobj_ns_type_operations *kobj_child_ns_ops(kobject *parent);
const kobj_ns_type_operations *kobj_ns_ops(kobject *kobj);
const void *kobj_ns_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_exit(enum kobj_ns_type type, const void *ns);

// Uevents: process context only (they allocate and may start the helper).
[[nodiscard]] int kobject_uevent(kobject *kobj, enum kobject_action action);
// envp comes without a count, so its end has to be marked by a null pointer.
[[nodiscard]] int kobject_uevent_env(kobject *kobj, enum kobject_action action, char *envp[]);
[[nodiscard]] int add_uevent_var(kobj_uevent_env *env, const char *format, ...) __printf(2, 3);
// Sends the event to the listeners of every namespace: 0, or -ENOMEM when
// the message for the last socket could not be made.
[[nodiscard]] int uevent_net_broadcast(kobject *kobj, kobj_uevent_env *env, const char *action_string, const char *devpath);
[[nodiscard]] int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
extern const char *const kobject_actions[KOBJ_MAX];
__END_C
