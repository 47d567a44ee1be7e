// The sysfs tree: records with their plain and active references, the
// add/remove transactions, kobject directories, and the directory side
// towards the VFS (lookup, revalidation, listing in inode-number order).
#include "fs/sysfs/sysfs.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/idr.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"

// Guards the children lists, parents, names and the REMOVED flag. Waiting for active references
// under it could deadlock, as the callback waited for could need it too.
DEFINE_MUTEX(sysfs_mutex);
DEFINE_SPINLOCK(sysfs_assoc_lock);
static DEFINE_SPINLOCK(sysfs_ino_lock);
static constinit ida sysfs_ino_ida;
static bool sysfs_ino_ida_ready;
kmem_cache *sysfs_dir_cachep;

// The root is static and has inode number 1, below the 2 from which sysfs_alloc_ino starts.
constinit sysfs_dirent sysfs_root = {
	.count = {1},
	.active = {0},
	.parent = nullptr,
	.name = "",
	.ns = nullptr,
	.flags = SYSFS_TYPE_DIR,
	.ino = 1,
	.mode = S_IFDIR | 0755,
	.iattr = nullptr,
};

// Children are kept in ascending inode order so that a listing can resume
// at any position by number alone.
static void sysfs_link_sibling(sysfs_dirent *sd)
{
	sysfs_dirent *parent_sd = sd->parent;
	sysfs_dirent **pos;
	BUG_ON(sd->sibling);
	// pos is the link to change, not a node, so the head needs no special case. Adding 5 to 3, 7
	// stops at the link from 3 to 7: 5 then points to 7 and 3 to 5.
	for (pos = &parent_sd->dir.children; *pos; pos = &(*pos)->sibling)
		if (sd->ino < (*pos)->ino)
			break;
	sd->sibling = *pos;
	*pos = sd;
}

static void sysfs_unlink_sibling(sysfs_dirent *sd)
{
	for (sysfs_dirent **pos = &sd->parent->dir.children; *pos; pos = &(*pos)->sibling) {
		if (*pos == sd) {
			*pos = sd->sibling;
			sd->sibling = nullptr;
			break;
		}
	}
}

// The count is negative once sysfs_deactivate has added its bias. A plain increment could slip in
// after that, so the step is a compare-and-swap that gives up on a negative value and retries if
// another user moved the count.
sysfs_dirent *sysfs_get_active(sysfs_dirent *sd)
{
	if (!sd)
		return nullptr;
	for (;;) {
		int v = atomic_read(&sd->active);
		if (v < 0)
			return nullptr;
		int t = atomic_cmpxchg(&sd->active, v, v + 1);
		if (t == v)
			return sd;
		if (t < 0)
			return nullptr;
		cpu_relax();
	}
}

void sysfs_put_active(sysfs_dirent *sd)
{
	if (!sd)
		return;
	int v = atomic_dec_return(&sd->active);
	// With two users when the bias is added, the count is bias + 2; their puts bring bias + 1 and
	// then exactly the bias, which wakes the remover.
	if (likely(v != SD_DEACTIVATED_BIAS))
		return;
	// The last user of a removed node: the remover waits for this.
	complete(sd->deactivate_done);
}

sysfs_dirent *sysfs_get_active_two(sysfs_dirent *sd)
{
	if (!sd)
		return nullptr;
	// The parent is included because callbacks are handed parent->dir.kobj: removing that
	// directory must wait for them too. The root has no parent and takes only its own.
	if (sd->parent && !sysfs_get_active(sd->parent))
		return nullptr;
	if (likely(sysfs_get_active(sd)))
		return sd;
	sysfs_put_active(sd->parent);
	return nullptr;
}

void sysfs_put_active_two(sysfs_dirent *sd)
{
	if (!sd)
		return;
	sysfs_put_active(sd);
	sysfs_put_active(sd->parent);
}

// Waits until no owner callback runs on sd and none can start.
static void sysfs_deactivate(sysfs_dirent *sd)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	// sd must already be off the children list, with REMOVED set. A callback must not bring its
	// own node here, as it would wait for itself.
	BUG_ON(sd->sibling || !(sd->flags & SYSFS_FLAG_REMOVED));
	sd->deactivate_done = &wait;
	// One atomic step closes the node and counts its users: new ones are refused from here on, and
	// a result above the bias means that some are still inside.
	int v = atomic_add_return(SD_DEACTIVATED_BIAS, &sd->active);
	if (v != SD_DEACTIVATED_BIAS)
		wait_for_completion(&wait);
	sd->sibling = nullptr;
}

static int sysfs_alloc_ino(unsigned long *pino)
{
	int ino, rc;
	for (;;) {
		spin_lock(&sysfs_ino_lock);
		if (!sysfs_ino_ida_ready) {
			ida_init(&sysfs_ino_ida);
			sysfs_ino_ida_ready = true;
		}
		// -EAGAIN asks for memory that ida_pre_get may sleep for, so that runs without the
		// spinlock. Another caller may use it up in between, hence the loop.
		rc = ida_get_new_above(&sysfs_ino_ida, 2, &ino);
		spin_unlock(&sysfs_ino_lock);
		if (rc != -EAGAIN)
			break;
		if (!ida_pre_get(&sysfs_ino_ida, GFP_KERNEL))
			return -ENOMEM;
	}
	if (rc)
		return rc;
	*pino = (unsigned long)ino;
	return 0;
}

static void sysfs_free_ino(unsigned long ino)
{
	spin_lock(&sysfs_ino_lock);
	ida_remove(&sysfs_ino_ida, (int)ino);
	spin_unlock(&sysfs_ino_lock);
}

void release_sysfs_dirent(sysfs_dirent *sd)
{
	// Iterative up the parent chain: deep trees must not recurse.
	while (sd) {
		sysfs_dirent *parent_sd = sd->parent;
		if (sysfs_type(sd) == SYSFS_KOBJ_LINK)
			__sysfs_put(sd->link.target);
		if (sysfs_type(sd) & (SYSFS_TYPE_DIR | SYSFS_KOBJ_LINK))
			kfree(sd->name);
		if (sd->iattr) {
			// The security layer made the context and frees it its own way.
			if (sd->iattr->ia_secdata)
				security_release_secctx((char *)sd->iattr->ia_secdata, sd->iattr->ia_secdata_len);
			kfree(sd->iattr);
		}
		sysfs_free_ino(sd->ino);
		kmem_cache_free(sysfs_dir_cachep, sd);
		sd = parent_sd;
		// A linked node holds one reference on its parent. If that was the parent's last, the loop
		// frees the parent in turn; otherwise it ends here.
		if (!sd || !atomic_dec_and_test(&sd->count))
			break;
	}
}

extern "C" sysfs_dirent *sysfs_get(sysfs_dirent *sd) { return __sysfs_get(sd); }
extern "C" void sysfs_put(sysfs_dirent *sd) { __sysfs_put(sd); }

sysfs_dirent *sysfs_new_dirent(const char *name, umode_t mode, int type)
{
	char *dup_name = nullptr;
	// Directories and links own a copy of their name, which release_sysfs_dirent frees by the same
	// type test; other types borrow the caller's string, which must outlive the node.
	if (type & (SYSFS_TYPE_DIR | SYSFS_KOBJ_LINK)) {
		name = dup_name = kstrdup(name, GFP_KERNEL);
		if (!name)
			return nullptr;
	}
	sysfs_dirent *sd = (sysfs_dirent *)kmem_cache_zalloc(sysfs_dir_cachep, GFP_KERNEL);
	if (!sd)
		goto err_out1;
	if (sysfs_alloc_ino(&sd->ino))
		goto err_out2;
	// The first reference is the caller's. Once __sysfs_add_one succeeds it stands for the tree,
	// and sysfs_addrm_finish drops it after removal; if adding fails, the caller puts it, as
	// create_dir does.
	atomic_set(&sd->count, 1);
	atomic_set(&sd->active, 0);
	sd->name = name;
	sd->mode = mode;
	sd->flags = (unsigned)type;
	if (type == SYSFS_KOBJ_BIN_ATTR)
		INIT_LIST_HEAD(&sd->bin.buffers);
	return sd;
err_out2:
	kmem_cache_free(sysfs_dir_cachep, sd);
err_out1:
	kfree(dup_name);
	return nullptr;
}

void sysfs_addrm_start(sysfs_addrm_cxt *acxt, sysfs_dirent *parent_sd)
{
	memset(acxt, 0, sizeof(*acxt));
	acxt->parent_sd = parent_sd;
	mutex_lock(&sysfs_mutex);
}

static void touch_dir(sysfs_dirent *sd)
{
	if (sd->iattr) {
		timespec now = current_kernel_time();
		sd->iattr->ia_iattr.ia_mtime = now;
		sd->iattr->ia_iattr.ia_ctime = now;
	}
}

int __sysfs_add_one(sysfs_addrm_cxt *acxt, sysfs_dirent *sd)
{
	if (sysfs_find_dirent(acxt->parent_sd, sd->ns, sd->name))
		return -EEXIST;
	sd->parent = __sysfs_get(acxt->parent_sd);
	sysfs_link_sibling(sd);
	touch_dir(acxt->parent_sd);
	return 0;
}

// The node's full path into buf ("/" then names down from the root).
static char *sysfs_pathname(sysfs_dirent *sd, char *path)
{
	// Appends only, so path must start as an empty string. For a under bus the calls leave "",
	// then "/bus", then "/bus/a".
	if (sd->parent) {
		sysfs_pathname(sd->parent, path);
		strlcat(path, "/", PATH_MAX);
	}
	strlcat(path, sd->name, PATH_MAX);
	return path;
}

int sysfs_add_one(sysfs_addrm_cxt *acxt, sysfs_dirent *sd)
{
	int ret = __sysfs_add_one(acxt, sd);
	if (ret == -EEXIST) {
		char *path = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
		if (path) {
			sysfs_pathname(acxt->parent_sd, path);
			strlcat(path, "/", PATH_MAX);
			strlcat(path, sd->name, PATH_MAX);
		}
		warn_slowpath_fmt("fs/sysfs/dir", 463, KERN_WARNING "sysfs: cannot create duplicate filename '%s'\n",
				  path ? path : sd->name);
		kfree(path);
	}
	return ret;
}

void sysfs_remove_one(sysfs_addrm_cxt *acxt, sysfs_dirent *sd)
{
	BUG_ON(sd->flags & SYSFS_FLAG_REMOVED);
	sysfs_unlink_sibling(sd);
	touch_dir(acxt->parent_sd);
	sd->flags |= SYSFS_FLAG_REMOVED;
	// The sibling link, free after the unlink, strings the node onto the list that
	// sysfs_addrm_finish works through.
	sd->sibling = acxt->removed;
	acxt->removed = sd;
}

void sysfs_addrm_finish(sysfs_addrm_cxt *acxt)
{
	// Waiting for callbacks never happens under sysfs_mutex.
	mutex_unlock(&sysfs_mutex);
	while (acxt->removed) {
		sysfs_dirent *sd = acxt->removed;
		acxt->removed = sd->sibling;
		sd->sibling = nullptr;
		// The order matters: with callbacks drained, no fault can map pages again after
		// unmap_bin_file, and the put, which may free sd, comes last.
		sysfs_deactivate(sd);
		unmap_bin_file(sd);
		__sysfs_put(sd);
	}
}

sysfs_dirent *sysfs_find_dirent(sysfs_dirent *parent_sd, const void *ns, const char *name)
{
	for (sysfs_dirent *sd = parent_sd->dir.children; sd; sd = sd->sibling) {
		// Tags rule out a match only if both are set and differ. With ns A, an entry tagged B is
		// skipped while an untagged one matches; a null ns matches the name under any tag.
		if (ns && sd->ns && sd->ns != ns)
			continue;
		if (!strcmp(sd->name, name))
			return sd;
	}
	return nullptr;
}

extern "C" sysfs_dirent *sysfs_get_dirent(sysfs_dirent *parent_sd, const void *ns, const unsigned char *name)
{
	mutex_guard g(&sysfs_mutex);
	return __sysfs_get(sysfs_find_dirent(parent_sd, ns, (const char *)name));
}

int sysfs_hash_and_remove(sysfs_dirent *dir_sd, const void *ns, const char *name)
{
	if (!dir_sd)
		return -ENOENT;
	sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, dir_sd);
	sysfs_dirent *sd = sysfs_find_dirent(dir_sd, ns, name);
	// The lookup is lenient about tags; removal needs the exact one.
	if (sd && sd->ns != ns)
		sd = nullptr;
	if (sd)
		sysfs_remove_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	// sd may be freed by now and serves only as a yes or no.
	return sd ? 0 : -ENOENT;
}

static int create_dir(kobject *kobj, sysfs_dirent *parent_sd, int type, const void *ns, const char *name,
		      sysfs_dirent **p_sd)
{
	sysfs_dirent *sd = sysfs_new_dirent(name, S_IFDIR | 0755, SYSFS_TYPE_DIR);
	if (!sd)
		return -ENOMEM;
	// The type kept in the flags says how this directory's children are tagged; ns is the
	// directory's own tag among its siblings.
	sd->flags |= (unsigned)type << SYSFS_NS_TYPE_SHIFT;
	sd->ns = ns;
	sd->dir.kobj = kobj;

	sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, parent_sd);
	int rc = sysfs_add_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	if (rc == 0)
		*p_sd = sd;
	else
		__sysfs_put(sd);
	return rc;
}

int sysfs_create_subdir(kobject *kobj, const char *name, sysfs_dirent **p_sd)
{
	return create_dir(kobj, kobj->sd, KOBJ_NS_TYPE_NONE, nullptr, name, p_sd);
}

static int sysfs_read_ns_type(kobject *kobj)
{
	const kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (!ops)
		return KOBJ_NS_TYPE_NONE;
	int type = ops->type;
	BUG_ON(type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES);
	BUG_ON(!kobj_ns_type_registered((enum kobj_ns_type)type));
	return type;
}

static const void *kobj_tag(kobject *kobj, const sysfs_dirent *parent_sd)
{
	if (sysfs_ns_type(parent_sd) && kobj->ktype && kobj->ktype->namespace_)
		return kobj->ktype->namespace_(kobj);
	return nullptr;
}

extern "C" int sysfs_create_dir(kobject *kobj)
{
	BUG_ON(!kobj);
	sysfs_dirent *parent_sd;
	if (kobj->parent) {
		parent_sd = kobj->parent->sd;
		// The parent's directory is gone: there is no place for this one.
		if (!parent_sd)
			return -ENOENT;
	} else {
		parent_sd = &sysfs_root;
	}
	const void *ns = kobj_tag(kobj, parent_sd);
	int type = sysfs_read_ns_type(kobj);
	sysfs_dirent *sd = nullptr;
	int error = create_dir(kobj, parent_sd, type, ns, kobject_name(kobj), &sd);
	if (!error)
		kobj->sd = sd;
	return error;
}

static void remove_dir(sysfs_dirent *sd)
{
	sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, sd->parent);
	sysfs_remove_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
}

void sysfs_remove_subdir(sysfs_dirent *sd) { remove_dir(sd); }

extern "C" void sysfs_remove_dir(kobject *kobj)
{
	// Cleared before anything is removed: a later call finds null and does nothing, and creating a
	// child directory then fails with -ENOENT.
	spin_lock(&sysfs_assoc_lock);
	sysfs_dirent *dir_sd = kobj->sd;
	kobj->sd = nullptr;
	spin_unlock(&sysfs_assoc_lock);
	if (!dir_sd)
		return;

	// Files and links go with the directory; subdirectories belong to
	// their own owners, who remove them.
	sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, dir_sd);
	sysfs_dirent **pos = &dir_sd->dir.children;
	while (*pos) {
		sysfs_dirent *sd = *pos;
		// sysfs_remove_one already makes *pos the next sibling, so pos moves only past a
		// directory. From a file, a directory and a file, just the directory stays.
		if (sysfs_type(sd) != SYSFS_TYPE_DIR)
			sysfs_remove_one(&acxt, sd);
		else
			pos = &(*pos)->sibling;
	}
	sysfs_addrm_finish(&acxt);
	remove_dir(dir_sd);
}

// sd must be a directory or a link, since its old name is freed here. The checks and the
// allocation come before the first change, so a failure leaves the node as it was.
int sysfs_rename(sysfs_dirent *sd, sysfs_dirent *new_parent_sd, const void *new_ns, const char *new_name)
{
	const char *dup_name = nullptr;
	int error = 0;
	mutex_lock(&sysfs_mutex);
	if (sd->parent == new_parent_sd && sd->ns == new_ns && !strcmp(sd->name, new_name))
		goto out;
	error = -EEXIST;
	if (sysfs_find_dirent(new_parent_sd, new_ns, new_name))
		goto out;
	if (strcmp(sd->name, new_name) != 0) {
		error = -ENOMEM;
		char *n = kstrdup(new_name, GFP_KERNEL);
		if (!n)
			goto out;
		dup_name = sd->name;
		sd->name = n;
	}
	if (sd->parent != new_parent_sd) {
		sysfs_unlink_sibling(sd);
		// The reference on the parent moves along: taken on the new one, dropped on the old.
		// Unlinking cleared sibling, which sysfs_link_sibling insists on, and the unchanged inode
		// number decides the new place.
		__sysfs_get(new_parent_sd);
		__sysfs_put(sd->parent);
		sd->parent = new_parent_sd;
		sysfs_link_sibling(sd);
	}
	sd->ns = new_ns;
	error = 0;
out:
	mutex_unlock(&sysfs_mutex);
	kfree(dup_name);
	return error;
}

extern "C" int sysfs_rename_dir(kobject *kobj, const char *new_name)
{
	sysfs_dirent *parent_sd = kobj->sd->parent;
	return sysfs_rename(kobj->sd, parent_sd, kobj_tag(kobj, parent_sd), new_name);
}

extern "C" int sysfs_move_dir(kobject *kobj, kobject *new_parent_kobj)
{
	sysfs_dirent *sd = kobj->sd;
	BUG_ON(!sd->parent);
	sysfs_dirent *new_parent_sd =
		new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : &sysfs_root;
	return sysfs_rename(sd, new_parent_sd, kobj_tag(kobj, sd->parent), sd->name);
}

// ---- The VFS side ----

static const void *sb_tag(super_block *sb, const sysfs_dirent *dir_sd)
{
	int type = sysfs_ns_type(dir_sd);
	return type ? sysfs_info(sb)->ns[type] : nullptr;
}

static int sysfs_dentry_revalidate(dentry *dentry, nameidata *)
{
	sysfs_dirent *sd = (sysfs_dirent *)dentry->d_fsdata;
	mutex_lock(&sysfs_mutex);
	// A cached name is good only while the node is in the tree under the same parent and name;
	// sysfs_rename changes the record, not this dentry.
	bool valid = !(sd->flags & SYSFS_FLAG_REMOVED) && dentry->d_parent->d_fsdata == sd->parent &&
		     !strcmp((const char *)dentry->d_name.name, sd->name);
	mutex_unlock(&sysfs_mutex);
	if (valid)
		return 1;
	if (dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode)) {
		// Something is mounted below: keep the path usable.
		if (have_submounts(dentry))
			return 1;
		shrink_dcache_parent(dentry);
	}
	d_drop(dentry);
	return 0;
}

static int sysfs_dentry_delete(dentry *dentry)
{
	sysfs_dirent *sd = (sysfs_dirent *)dentry->d_fsdata;
	// Nonzero tells the VFS not to keep the unused dentry in its cache.
	return !sd || (sd->flags & SYSFS_FLAG_REMOVED);
}

static void sysfs_dentry_iput(dentry *dentry, inode *inode)
{
	__sysfs_put((sysfs_dirent *)dentry->d_fsdata);
	iput(inode);
}

constinit const dentry_operations sysfs_dentry_ops = {
	.d_revalidate = sysfs_dentry_revalidate,
	.d_delete = sysfs_dentry_delete,
	.d_iput = sysfs_dentry_iput,
};

dentry *sysfs_lookup(inode *dir, dentry *dentry, nameidata *)
{
	sysfs_dirent *parent_sd = (sysfs_dirent *)dentry->d_parent->d_fsdata;
	mutex_guard g(&sysfs_mutex);
	const void *ns = sb_tag(dir->i_sb, parent_sd);
	sysfs_dirent *sd = sysfs_find_dirent(parent_sd, ns, (const char *)dentry->d_name.name);
	// An error rather than a negative dentry: nothing is cached, so a node added later is found at
	// once.
	if (!sd)
		return ERR_PTR(-ENOENT);
	inode *ino = sysfs_get_inode(dir->i_sb, sd);
	if (!ino)
		return ERR_PTR(-ENOMEM);
	dentry->d_op = &sysfs_dentry_ops;
	dentry->d_fsdata = __sysfs_get(sd);
	// A renamed or moved directory keeps its one dentry, moved here.
	struct dentry *ret = d_materialise_unique(dentry, ino);
	// Either an older dentry took over or the call failed; this one is not used and gives its
	// reference back.
	if (ret) {
		dentry->d_fsdata = nullptr;
		__sysfs_put(sd);
	}
	return ret;
}

static int sysfs_dir_release(inode *, file *filp)
{
	__sysfs_put((sysfs_dirent *)filp->private_data);
	return 0;
}

static sysfs_dirent *sysfs_dir_pos(const void *ns, sysfs_dirent *parent_sd, loff_t hash, sysfs_dirent *pos)
{
	if (pos) {
		bool valid = !(pos->flags & SYSFS_FLAG_REMOVED) && pos->parent == parent_sd &&
			     (loff_t)pos->ino == hash;
		// The put cannot free a valid pos: it is not removed, and the tree's own reference lasts
		// while sysfs_mutex is held.
		__sysfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	// 0 and 1 are the dot entries and INT_MAX the end. Otherwise a stale cursor is replaced by the
	// first entry at or above hash: with 3, 5, 9 and 5 removed, position 5 gives 9.
	if (!pos && hash > 1 && hash < INT_MAX) {
		pos = parent_sd->dir.children;
		while (pos && (loff_t)pos->ino < hash)
			pos = pos->sibling;
	}
	// A super block whose namespace is gone (no tag) sees untagged entries only.
	while (pos && pos->ns && pos->ns != ns)
		pos = pos->sibling;
	return pos;
}

// Drops the cursor's reference and moves past the entry at ino.
static sysfs_dirent *sysfs_dir_next_pos(const void *ns, sysfs_dirent *parent_sd, loff_t ino, sysfs_dirent *pos)
{
	pos = sysfs_dir_pos(ns, parent_sd, ino, pos);
	// Steps only if the entry is still there. If it went during the unlocked filldir,
	// sysfs_dir_pos has already moved on, and another step would skip an entry.
	if (pos && (loff_t)pos->ino == ino) {
		pos = pos->sibling;
		while (pos && pos->ns && pos->ns != ns)
			pos = pos->sibling;
	}
	return pos;
}

// f_pos is 0 for ".", 1 for "..", then the inode number of the entry being shown, and INT_MAX at
// the end. private_data keeps a referenced cursor between calls.
static int sysfs_readdir(file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	sysfs_dirent *parent_sd = (sysfs_dirent *)dentry->d_fsdata;
	sysfs_dirent *pos = (sysfs_dirent *)filp->private_data;

	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, filp->f_pos, parent_sd->ino, DT_DIR) == 0)
			filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		unsigned long ino = parent_sd->parent ? parent_sd->parent->ino : parent_sd->ino;
		if (filldir(dirent, "..", 2, filp->f_pos, ino, DT_DIR) == 0)
			filp->f_pos++;
	}
	mutex_lock(&sysfs_mutex);
	const void *ns = sb_tag(dentry->d_sb, parent_sd);
	pos = sysfs_dir_pos(ns, parent_sd, filp->f_pos, pos);
	// The old cursor's reference went with it, even where no entry
	// follows (a refused "." or ".." after a seek back to the start).
	filp->private_data = nullptr;
	for (; pos; pos = sysfs_dir_next_pos(ns, parent_sd, filp->f_pos, pos)) {
		const char *name = pos->name;
		// The file type bits shifted down are the DT_ value: S_IFDIR, 0040000, becomes 4, DT_DIR.
		unsigned int type = (pos->mode >> 12) & 15;
		int len = (int)strlen(name);
		unsigned long ino = pos->ino;
		// Set before filldir, so an entry the buffer refuses is offered again by the next call.
		filp->f_pos = (loff_t)ino;
		// The reference keeps pos while the mutex is dropped for filldir, which may fault on user
		// memory; sysfs_dir_next_pos gives it back.
		filp->private_data = __sysfs_get(pos);
		mutex_unlock(&sysfs_mutex);
		int ret = filldir(dirent, name, len, filp->f_pos, ino, type);
		mutex_lock(&sysfs_mutex);
		if (ret < 0)
			break;
	}
	mutex_unlock(&sysfs_mutex);
	// A null pos means that the entries ran out, not that filldir refused one. The next call lists
	// nothing, as sysfs_dir_pos finds no entry for INT_MAX.
	if (filp->f_pos > 1 && !pos) {
		filp->f_pos = INT_MAX;
		filp->private_data = nullptr;
	}
	return 0;
}

constinit const file_operations sysfs_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = sysfs_readdir,
	.release = sysfs_dir_release,
};
