// Kobjects and ksets: naming, the parent/kset tree mirrored in sysfs,
// reference counting with the owner's release, paths, renames and moves,
// and the registry of namespace types that tag sysfs directories.
#include "vorix/kobject.h"
#include "asm/stacktrace.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

static int populate_dir(kobject *kobj)
{
	kobj_type *t = get_ktype(kobj);
	if (t && t->default_attrs) {
		for (int i = 0; attribute *attr = t->default_attrs[i]; i++) {
			int error = sysfs_create_file(kobj, attr);
			if (error)
				return error;
		}
	}
	return 0;
}

static int create_dir(kobject *kobj)
{
	int error = sysfs_create_dir(kobj);
	if (!error) {
		error = populate_dir(kobj);
		if (error)
			sysfs_remove_dir(kobj);
	}
	return error;
}

static void kobj_kset_join(kobject *kobj)
{
	if (!kobj->kset)
		return;
	kobject_get(&kobj->kset->kobj);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(kobject *kobj)
{
	if (!kobj->kset)
		return;
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	kobject_put(&kobj->kset->kobj);
}

static void kobject_init_internal(kobject *kobj)
{
	if (!kobj)
		return;
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

static int kobject_add_internal(kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		warn_slowpath_fmt("lib/kobject", 165, "kobject: (%p): attempted to be registered with empty name!\n",
				  kobj);
		return -EINVAL;
	}

	kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (error == -EEXIST)
			printk(KERN_ERR "%s failed for %s with -EEXIST, don't try to register things with the same name "
					"in the same directory.\n",
			       "kobject_add_internal", kobject_name(kobj));
		else
			printk(KERN_ERR "%s failed for %s (%d)\n", "kobject_add_internal", kobject_name(kobj), error);
		dump_stack();
	} else {
		kobj->state_in_sysfs = 1;
	}
	return error;
}

static void kobject_release(kref *k)
{
	kobject *kobj = container_of(k, kobject, kref);
	kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;

	// Complete the add/remove pair user space was told about.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		(void)kobject_uevent(kobj, KOBJ_REMOVE);
	if (kobj->state_in_sysfs)
		kobject_del(kobj);
	if (t && t->release)
		t->release(kobj);
	kfree(name);
}

static void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }

static void kset_release(kobject *kobj) { kfree(container_of(kobj, kset, kobj)); }

static ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

static ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

static DEFINE_SPINLOCK(kobj_ns_type_lock);
static const kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

extern "C" {

constinit const sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};
constinit kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};
constinit kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;
	if (!fmt)
		return -EINVAL;
	const char *old_name = kobj->name;
	char *s = kvasprintf(GFP_KERNEL, fmt, vargs);
	kobj->name = s;
	if (!s) {
		kfree(old_name);
		return -ENOMEM;
	}
	// A name is one path component.
	while ((s = strchr(s, '/')))
		*s = '!';
	kfree(old_name);
	return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

void kobject_init(kobject *kobj, kobj_type *ktype)
{
	const char *err_str;
	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;
error:
	printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}

static int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously "
				"wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(kobject *kobj, kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	if (!kobj || !ktype)
		return -EINVAL;
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

void kobject_del(kobject *kobj)
{
	if (!kobj)
		return;
	sysfs_remove_dir(kobj);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}

kobject *kobject_get(kobject *kobj)
{
	if (kobj)
		kref_get(&kobj->kref);
	return kobj;
}

void kobject_put(kobject *kobj)
{
	if (!kobj)
		return;
	if (!kobj->state_initialized)
		warn_slowpath_fmt("lib/kobject", 592,
				  "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
				  kobject_name(kobj), kobj);
	kref_put(&kobj->kref, kobject_release);
}

kobject *kobject_create(void)
{
	kobject *kobj = (kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	return kobj;
}

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
	kobject *kobj = kobject_create();
	if (!kobj)
		return nullptr;
	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
		kobject_put(kobj);
		kobj = nullptr;
	}
	return kobj;
}

char *kobject_get_path(kobject *kobj, gfp_t gfp_mask)
{
	int len = 1;
	for (kobject *parent = kobj; parent; parent = parent->parent) {
		if (!kobject_name(parent))
			return nullptr;
		len += (int)strlen(kobject_name(parent)) + 1;
	}
	if (len == 1)
		return nullptr;
	char *path = (char *)kzalloc((size_t)len, gfp_mask);
	if (!path)
		return nullptr;
	--len;
	for (kobject *parent = kobj; parent; parent = parent->parent) {
		int cur = (int)strlen(kobject_name(parent));
		len -= cur;
		memcpy(path + len, kobject_name(parent), (size_t)cur);
		*(path + --len) = '/';
	}
	return path;
}

static char *devpath_old(kobject *kobj)
{
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		return nullptr;
	size_t sz = strlen(devpath) + 15;
	char *s = (char *)kmalloc(sz, GFP_KERNEL);
	if (s)
		snprintf(s, sz, "DEVPATH_OLD=%s", devpath);
	kfree(devpath);
	return s;
}

int kobject_rename(kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	int error = -EINVAL;
	char *devpath_string = nullptr;
	char *dup_name = nullptr;
	const char *old_name;
	char *envp[2];

	if (!kobj->parent)
		goto out;
	error = -ENOMEM;
	devpath_string = devpath_old(kobj);
	if (!devpath_string)
		goto out;
	dup_name = kstrdup(new_name, GFP_KERNEL);
	if (!dup_name)
		goto out;
	error = sysfs_rename_dir(kobj, new_name);
	if (error)
		goto out;
	old_name = kobj->name;
	kobj->name = dup_name;
	dup_name = (char *)old_name;
	envp[0] = devpath_string;
	envp[1] = nullptr;
	(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kfree(dup_name);
	kfree(devpath_string);
	kobject_put(kobj);
	return error;
}

int kobject_move(kobject *kobj, kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);
	int error = -ENOMEM;
	kobject *old_parent;
	char *envp[2];
	char *devpath_string = devpath_old(kobj);
	if (!devpath_string)
		goto out;
	error = sysfs_move_dir(kobj, new_parent);
	if (error)
		goto out;
	old_parent = kobj->parent;
	kobj->parent = new_parent;
	new_parent = nullptr;
	kobject_put(old_parent);
	envp[0] = devpath_string;
	envp[1] = nullptr;
	(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	return error;
}

void kset_init(kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

int kset_register(kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	(void)kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(kset *k)
{
	if (k)
		kobject_put(&k->kobj);
}

kobject *kset_find_obj(kset *k, const char *name)
{
	kobject *ret = nullptr;
	spin_lock(&k->list_lock);
	kobject *pos;
	list_for_each_entry(pos, &k->list, entry) {
		if (kobject_name(pos) && !strcmp(kobject_name(pos), name)) {
			ret = kobject_get(pos);
			break;
		}
	}
	spin_unlock(&k->list_lock);
	return ret;
}

kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj)
{
	kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return nullptr;
	if (kobject_set_name(&k->kobj, "%s", name)) {
		kfree(k);
		return nullptr;
	}
	k->uevent_ops = uevent_ops;
	k->kobj.parent = parent_kobj;
	k->kobj.ktype = &kset_ktype;
	k->kobj.kset = nullptr;
	int error = kset_register(k);
	if (error) {
		kfree(k->kobj.name);
		kfree(k);
		return nullptr;
	}
	return k;
}

int kobj_ns_type_register(const kobj_ns_type_operations *ops)
{
	int error;
	spin_lock(&kobj_ns_type_lock);
	if (ops->type != KOBJ_NS_TYPE_NET)
		error = -EINVAL;
	else if (kobj_ns_ops_tbl[ops->type])
		error = -EBUSY;
	else {
		kobj_ns_ops_tbl[ops->type] = ops;
		error = 0;
	}
	spin_unlock(&kobj_ns_type_lock);
	return error;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	int registered = 0;
	spin_lock(&kobj_ns_type_lock);
	if (type == KOBJ_NS_TYPE_NET)
		registered = kobj_ns_ops_tbl[type] != nullptr;
	spin_unlock(&kobj_ns_type_lock);
	return registered;
}

const kobj_ns_type_operations *kobj_child_ns_ops(kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const kobj_ns_type_operations *kobj_ns_ops(kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

const void *kobj_ns_current(enum kobj_ns_type type)
{
	const void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type])
		ns = kobj_ns_ops_tbl[type]->current_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, sock *sk)
{
	const void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type])
		ns = kobj_ns_ops_tbl[type]->netlink_ns(sk);
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	const void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type])
		ns = kobj_ns_ops_tbl[type]->initial_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

void kobj_ns_exit(enum kobj_ns_type type, const void *ns) { sysfs_exit_ns((int)type, ns); }

} // extern "C"
