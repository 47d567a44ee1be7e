// The dentry cache: allocation, attaching inodes, the (parent, name) hash
// with lock-free lookup, the last-reference path, renames in the cache,
// pruning and unmount eviction. Path names are d_path.cc.
//
// dcache_lock guards the tree links (d_subdirs, d_child, d_parent when
// renaming), the alias lists, the unused lists and their counts, and is
// taken before rename_lock and any d_lock. Readers walk the hash chains
// under RCU; a dentry is freed only after a grace period once it has been
// hashed. The lock order of the whole VFS is in vorix/dcache.h.
#include "vorix/fsnotify.h"
#include "vorix/dcache.h"
#include "vorix/bug.h"
#include "vorix/cdev.h"
#include "vorix/file.h"
#include "vorix/gfp.h"
#include "vorix/rculist.h"
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fdtable.h"
#include "vorix/fs_struct.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/writeback.h"
#include "vorix/uaccess.h"
#include "vorix/vmstat.h"
#include "fs/vfs/internal.h"

#define WARN_DCACHE(c) WARN_ON_AT(c, "fs/vfs/dcache.cc", __LINE__)

extern "C" {
DEFINE_SPINLOCK(dcache_lock);
seqlock_t rename_lock = __SEQLOCK_UNLOCKED(rename_lock);
dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
kmem_cache *names_cachep;
}

static kmem_cache *dentry_cache;
static unsigned int d_hash_mask;
static unsigned int d_hash_shift;
static hlist_head *dentry_hashtable;

static hlist_head *d_hash(dentry *parent, unsigned long hash)
{
	const u64 G = 0x9e37fffffffc0001ULL;
	u64 t = hash + (((u64)(unsigned long)parent ^ G) >> 6);
	t = t ^ ((t ^ G) >> d_hash_shift);
	return dentry_hashtable + (t & d_hash_mask);
}

static void __d_free(dentry *dentry)
{
	WARN_DCACHE(!list_empty(&dentry->d_alias));
	if (dentry->d_name.name != dentry->d_iname)
		kfree(dentry->d_name.name);
	kmem_cache_free(dentry_cache, dentry);
}

static void d_callback(rcu_head *head)
{
	__d_free(container_of(head, struct dentry, d_u.d_rcu));
}

// dcache_lock is not held. A never-hashed dentry had no lock-free readers.
static void d_free(dentry *dentry)
{
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);
	if (hlist_unhashed(&dentry->d_hash))
		__d_free(dentry);
	else
		call_rcu(&dentry->d_u.d_rcu, d_callback);
}

static void dentry_iput(dentry *dentry) __releases(dentry->d_lock, dcache_lock)
{
	struct inode *inode = dentry->d_inode;
	if (inode) {
		dentry->d_inode = nullptr;
		list_del_init(&dentry->d_alias);
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		if (!inode->i_nlink)
			fsnotify_inoderemove(inode);
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else
			iput(inode);
	} else {
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
	}
}

static void dentry_lru_add(dentry *dentry) __requires(dcache_lock)
{
	list_add(&dentry->d_lru, &dentry->d_sb->s_dentry_lru);
	dentry->d_sb->s_nr_dentry_unused++;
	dentry_stat.nr_unused++;
}

static void dentry_lru_add_tail(dentry *dentry) __requires(dcache_lock)
{
	list_add_tail(&dentry->d_lru, &dentry->d_sb->s_dentry_lru);
	dentry->d_sb->s_nr_dentry_unused++;
	dentry_stat.nr_unused++;
}

static void dentry_lru_del(dentry *dentry) __requires(dcache_lock)
{
	if (!list_empty(&dentry->d_lru)) {
		list_del(&dentry->d_lru);
		dentry->d_sb->s_nr_dentry_unused--;
		dentry_stat.nr_unused--;
	}
}

static void dentry_lru_del_init(dentry *dentry) __requires(dcache_lock)
{
	if (likely(!list_empty(&dentry->d_lru))) {
		list_del_init(&dentry->d_lru);
		dentry->d_sb->s_nr_dentry_unused--;
		dentry_stat.nr_unused--;
	}
}

// Unlinks a dead dentry from its parent and frees it; returns the parent
// (whose reference the caller now drops) or null for a root.
static dentry *d_kill(dentry *dentry) __releases(dentry->d_lock, dcache_lock)
{
	list_del(&dentry->d_u.d_child);
	dentry_stat.nr_dentry--;
	dentry_iput(dentry);
	struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
	d_free(dentry);
	return parent;
}

extern "C" {

void __d_drop(dentry *dentry) __requires(dentry->d_lock)
{
	if (!(dentry->d_flags & DCACHE_UNHASHED)) {
		dentry->d_flags |= DCACHE_UNHASHED;
		hlist_del_rcu(&dentry->d_hash);
	}
}

void d_drop(dentry *dentry)
{
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
}

void dput(dentry *dentry)
{
	if (!dentry)
		return;
repeat:
	if (atomic_read(&dentry->d_count) == 1)
		might_sleep();
	if (!atomic_dec_and_lock(&dentry->d_count, &dcache_lock))
		return;

	spin_lock(&dentry->d_lock);
	if (atomic_read(&dentry->d_count)) {
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		return;
	}
	if (dentry->d_op && dentry->d_op->d_delete) {
		if (dentry->d_op->d_delete(dentry))
			goto unhash_it;
	}
	if (d_unhashed(dentry))
		goto kill_it;
	if (list_empty(&dentry->d_lru)) {
		dentry->d_flags |= DCACHE_REFERENCED;
		dentry_lru_add(dentry);
	}
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	return;

unhash_it:
	__d_drop(dentry);
kill_it:
	dentry_lru_del(dentry);
	dentry = d_kill(dentry);
	if (dentry)
		goto repeat;
}

int d_invalidate(dentry *dentry)
{
	spin_lock(&dcache_lock);
	if (d_unhashed(dentry)) {
		spin_unlock(&dcache_lock);
		return 0;
	}
	if (!list_empty(&dentry->d_subdirs)) {
		spin_unlock(&dcache_lock);
		shrink_dcache_parent(dentry);
		spin_lock(&dcache_lock);
	}
	spin_lock(&dentry->d_lock);
	// A busy directory stays: someone may be inside it.
	if (atomic_read(&dentry->d_count) > 1) {
		if (dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode)) {
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			return -EBUSY;
		}
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	return 0;
}

dentry *dget_locked(dentry *dentry) __requires(dcache_lock)
{
	atomic_inc(&dentry->d_count);
	dentry_lru_del_init(dentry);
	return dentry;
}

} // extern "C"

static dentry *__d_find_alias(inode *inode, bool want_discon) __requires(dcache_lock)
{
	struct dentry *discon_alias = nullptr, *alias;
	list_for_each_entry(alias, &inode->i_dentry, d_alias) {
		if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
			if (IS_ROOT(alias) && (d_flags_snapshot(alias) & DCACHE_DISCONNECTED)) {
				discon_alias = alias;
			} else if (!want_discon) {
				return dget_locked(alias);
			}
		}
	}
	if (discon_alias)
		dget_locked(discon_alias);
	return discon_alias;
}

extern "C" {

dentry *d_find_alias(inode *inode)
{
	struct dentry *de = nullptr;
	if (!list_empty(&inode->i_dentry)) {
		spin_lock(&dcache_lock);
		de = __d_find_alias(inode, false);
		spin_unlock(&dcache_lock);
	}
	return de;
}

void d_prune_aliases(inode *inode)
{
	struct dentry *dentry;
restart:
	spin_lock(&dcache_lock);
	list_for_each_entry(dentry, &inode->i_dentry, d_alias) {
		spin_lock(&dentry->d_lock);
		if (!atomic_read(&dentry->d_count)) {
			dget_locked(dentry);
			__d_drop(dentry);
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			dput(dentry);
			goto restart;
		}
		spin_unlock(&dentry->d_lock);
	}
	spin_unlock(&dcache_lock);
}

} // extern "C"

// Drops the reference a killed child held on dentry; kills it too when that
// was the last. Returns its parent, whose reference is then dropped in turn,
// or null when the climb stops.
static dentry *prune_ancestor(dentry *dentry) __requires(dcache_lock)
{
	if (!atomic_dec_and_lock(&dentry->d_count, &dentry->d_lock))
		return nullptr;
	if (dentry->d_op && dentry->d_op->d_delete)
		dentry->d_op->d_delete(dentry);
	dentry_lru_del_init(dentry);
	__d_drop(dentry);
	struct dentry *parent = d_kill(dentry);
	spin_lock(&dcache_lock);
	return parent;
}

// Kills an unreferenced dentry taken off the unused list, then every
// ancestor whose count drops to 0 with it.
static void prune_one_dentry(dentry *dentry) __requires(dcache_lock) __releases(dentry->d_lock)
{
	__d_drop(dentry);
	struct dentry *parent = d_kill(dentry);

	spin_lock(&dcache_lock);
	while (parent)
		parent = prune_ancestor(parent);
}

// Prunes up to *count unused dentries of sb (all of them when count is
// null). In referenced mode, a dentry used since it was released loses its
// mark and gets a second round. dcache_lock held.
static void __shrink_dcache_sb(super_block *sb, int *count, int flags) __requires(dcache_lock)
{
	LIST_HEAD(referenced);
	LIST_HEAD(tmp);
	int cnt = 0;

	BUG_ON(!sb);
	BUG_ON((flags & DCACHE_REFERENCED) && count == nullptr);
	if (count)
		cnt = *count;
restart:
	if (count == nullptr) {
		list_splice_init(&sb->s_dentry_lru, &tmp);
	} else {
		while (!list_empty(&sb->s_dentry_lru)) {
			struct dentry *dentry = list_entry(sb->s_dentry_lru.prev, struct dentry, d_lru);
			BUG_ON(dentry->d_sb != sb);
			spin_lock(&dentry->d_lock);
			if ((flags & DCACHE_REFERENCED) && (dentry->d_flags & DCACHE_REFERENCED)) {
				dentry->d_flags &= ~DCACHE_REFERENCED;
				list_move(&dentry->d_lru, &referenced);
				spin_unlock(&dentry->d_lock);
			} else {
				list_move_tail(&dentry->d_lru, &tmp);
				spin_unlock(&dentry->d_lock);
				cnt--;
				if (!cnt)
					break;
			}
			if (need_resched()) {
				spin_unlock(&dcache_lock);
				cond_resched();
				spin_lock(&dcache_lock);
			}
		}
	}
	while (!list_empty(&tmp)) {
		struct dentry *dentry = list_entry(tmp.prev, struct dentry, d_lru);
		dentry_lru_del_init(dentry);
		spin_lock(&dentry->d_lock);
		if (atomic_read(&dentry->d_count)) {
			spin_unlock(&dentry->d_lock);
			continue;
		}
		prune_one_dentry(dentry);
		if (need_resched()) {
			spin_unlock(&dcache_lock);
			cond_resched();
			spin_lock(&dcache_lock);
		}
	}
	if (count == nullptr && !list_empty(&sb->s_dentry_lru))
		goto restart;
	if (count != nullptr)
		*count = cnt;
	if (!list_empty(&referenced))
		list_splice(&referenced, &sb->s_dentry_lru);
}

extern "C" {

void prune_dcache(int count)
{
	int unused = dentry_stat.nr_unused;
	int prune_ratio;

	if (unused == 0 || count == 0)
		return;
	spin_lock(&dcache_lock);
restart:
	if (count >= unused)
		prune_ratio = 1;
	else
		prune_ratio = unused / count;
	super_block *sb;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_nr_dentry_unused == 0)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		int w_count;
		if (prune_ratio != 1)
			w_count = (sb->s_nr_dentry_unused / prune_ratio) + 1;
		else
			w_count = sb->s_nr_dentry_unused;
		int pruned = w_count;
		if (down_read_trylock(&sb->s_umount)) {
			if (sb->s_root != nullptr && !list_empty(&sb->s_dentry_lru)) {
				spin_unlock(&dcache_lock);
				spin_lock(&dcache_lock);
				__shrink_dcache_sb(sb, &w_count, DCACHE_REFERENCED);
				pruned -= w_count;
			}
			up_read(&sb->s_umount);
		}
		spin_lock(&sb_lock);
		count -= pruned;
		// The super block may have left the list while unlocked; its
		// link then leads nowhere. Every other one still gets its
		// share, however much of the count the ones before it used.
		if (__put_super_and_need_restart(sb)) {
			if (count <= 0)
				break;
			spin_unlock(&sb_lock);
			goto restart;
		}
	}
	spin_unlock(&sb_lock);
	spin_unlock(&dcache_lock);
}

void shrink_dcache_sb(super_block *sb)
{
	spin_lock(&dcache_lock);
	__shrink_dcache_sb(sb, nullptr, 0);
	spin_unlock(&dcache_lock);
}

} // extern "C"

// Destroys a whole subtree at unmount: nothing else may hold references,
// so the dentries are dropped without their d_lock. Depth first: descend
// to a leaf, free it, and climb while parents become leaves.
static void shrink_dcache_for_umount_subtree(dentry *dentry) __no_lock_analysis
{
	unsigned detached = 0;

	BUG_ON(!IS_ROOT(dentry));
	spin_lock(&dcache_lock);
	dentry_lru_del_init(dentry);
	__d_drop(dentry);
	spin_unlock(&dcache_lock);

	for (;;) {
		while (!list_empty(&dentry->d_subdirs)) {
			struct dentry *l;
			spin_lock(&dcache_lock);
			list_for_each_entry(l, &dentry->d_subdirs, d_u.d_child) {
				dentry_lru_del_init(l);
				__d_drop(l);
			}
			spin_unlock(&dcache_lock);
			dentry = list_entry(dentry->d_subdirs.next, struct dentry, d_u.d_child);
		}
		for (;;) {
			if (atomic_read(&dentry->d_count) != 0) {
				printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n",
				       dentry, dentry->d_inode ? dentry->d_inode->i_ino : 0UL,
				       dentry->d_name.name, atomic_read(&dentry->d_count),
				       dentry->d_sb->s_type->name, dentry->d_sb->s_id);
				BUG();
			}
			struct dentry *parent = nullptr;
			if (!IS_ROOT(dentry)) {
				parent = dentry->d_parent;
				atomic_dec(&parent->d_count);
			}
			spin_lock(&dcache_lock);
			list_del(&dentry->d_u.d_child);
			spin_unlock(&dcache_lock);
			detached++;
			struct inode *inode = dentry->d_inode;
			if (inode) {
				dentry->d_inode = nullptr;
				spin_lock(&dcache_lock);
				list_del_init(&dentry->d_alias);
				spin_unlock(&dcache_lock);
				if (dentry->d_op && dentry->d_op->d_iput)
					dentry->d_op->d_iput(dentry, inode);
				else
					iput(inode);
			}
			d_free(dentry);
			if (!parent) {
				spin_lock(&dcache_lock);
				dentry_stat.nr_dentry -= detached;
				spin_unlock(&dcache_lock);
				return;
			}
			dentry = parent;
			if (!list_empty(&dentry->d_subdirs))
				break;
		}
	}
}

// Visits every dentry below parent, depth first, without recursion; stops
// as soon as visit returns true and reports whether it did.
static bool walk_subdirs(dentry *parent, bool (*visit)(dentry *, void *), void *data) __requires(dcache_lock)
{
	struct dentry *this_parent = parent;
	list_head *next;
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		list_head *tmp = next;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_u.d_child);
		next = tmp->next;
		if (visit(dentry, data))
			return true;
		if (!list_empty(&dentry->d_subdirs)) {
			this_parent = dentry;
			goto repeat;
		}
	}
	if (this_parent != parent) {
		next = this_parent->d_u.d_child.next;
		this_parent = this_parent->d_parent;
		goto resume;
	}
	return false;
}

static bool dentry_is_mountpoint(dentry *dentry, void *) { return d_mountpoint(dentry); }

extern "C" {

// The unmount's walk of the disconnected dentries: s_umount is held for
// writing and no one else reaches the super block's dentries.
static hlist_node *anon_first_unshared(super_block *sb) __no_lock_analysis { return sb->s_anon.first; }

void shrink_dcache_for_umount(super_block *sb)
{
	struct dentry *dentry = sb->s_root;
	sb->s_root = nullptr;
	atomic_dec(&dentry->d_count);
	shrink_dcache_for_umount_subtree(dentry);

	while (!hlist_empty(&sb->s_anon)) {
		dentry = hlist_entry(anon_first_unshared(sb), struct dentry, d_hash);
		shrink_dcache_for_umount_subtree(dentry);
	}
}

int have_submounts(dentry *parent)
{
	spin_guard g(&dcache_lock);
	return d_mountpoint(parent) || walk_subdirs(parent, dentry_is_mountpoint, nullptr);
}

} // extern "C"

// Moves an unused dentry to the tail of the unused list; stops the walk to
// let the caller reschedule once something was found.
static bool select_one(dentry *dentry, void *data) __requires(dcache_lock)
{
	int *found = (int *)data;
	dentry_lru_del_init(dentry);
	if (!atomic_read(&dentry->d_count)) {
		dentry_lru_add_tail(dentry);
		(*found)++;
	}
	return *found && need_resched();
}

// Moves the unused dentries below parent to the tail of the unused list and
// counts them. dcache_lock is taken here.
static int select_parent(dentry *parent)
{
	int found = 0;

	spin_guard g(&dcache_lock);
	walk_subdirs(parent, select_one, &found);
	return found;
}

extern "C" {

void shrink_dcache_parent(dentry *parent)
{
	super_block *sb = parent->d_sb;
	int found;

	while ((found = select_parent(parent)) != 0) {
		if (down_read_trylock(&sb->s_umount)) {
			if (sb->s_root) {
				spin_lock(&dcache_lock);
				__shrink_dcache_sb(sb, &found, 0);
				spin_unlock(&dcache_lock);
			}
			up_read(&sb->s_umount);
		}
	}
}

int shrink_dcache_memory(int nr, gfp_t gfp_mask)
{
	if (nr) {
		if (!(gfp_mask & __GFP_FS))
			return -1;
		prune_dcache(nr);
	}
	return (dentry_stat.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

} // extern "C"

// Sets up a dentry nobody else sees yet (so without its d_lock).
static void d_init_unpublished(dentry *dentry) __no_lock_analysis
{
	atomic_set(&dentry->d_count, 1);
	dentry->d_flags = DCACHE_UNHASHED;
	spin_lock_init(&dentry->d_lock);
	dentry->d_inode = nullptr;
	dentry->d_parent = nullptr;
	dentry->d_sb = nullptr;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	dentry->d_mounted = 0;
	dentry->d_time = 0;
	INIT_HLIST_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_LIST_HEAD(&dentry->d_alias);
}

extern "C" {

dentry *d_alloc(dentry *parent, const qstr *name)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
	if (!dentry)
		return nullptr;

	unsigned char *dname;
	if (name->len > DNAME_INLINE_LEN_MIN - 1) {
		dname = (unsigned char *)kmalloc(name->len + 1, GFP_KERNEL);
		if (!dname) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	} else {
		dname = dentry->d_iname;
	}
	dentry->d_name.name = dname;
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	d_init_unpublished(dentry);

	if (parent) {
		BUG_ON(!atomic_read(&parent->d_count));
		dentry->d_parent = dget(parent);
		dentry->d_sb = parent->d_sb;
	} else {
		INIT_LIST_HEAD(&dentry->d_u.d_child);
	}

	spin_lock(&dcache_lock);
	if (parent)
		list_add(&dentry->d_u.d_child, &parent->d_subdirs);
	dentry_stat.nr_dentry++;
	spin_unlock(&dcache_lock);
	return dentry;
}

dentry *d_alloc_name(dentry *parent, const char *name)
{
	qstr q;
	q.name = (const unsigned char *)name;
	q.len = (unsigned)strlen(name);
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}

} // extern "C"

// Whether the parent's inode watches its children (event-on-child plus at
// least one event bit).
static void fsnotify_d_instantiate_flags(dentry *dentry) __requires(dentry->d_lock)
{
	dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
	struct dentry *parent = dentry->d_parent;
	if (parent && parent != dentry && parent->d_inode) {
		u32 mask = inode_fsnotify_mask_hint(parent->d_inode);
		if ((mask & 0x08000000) && (mask & 0x3ff))
			dentry->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
	}
}

static void __d_instantiate(dentry *dentry, inode *inode)
{
	if (inode)
		list_add(&dentry->d_alias, &inode->i_dentry);
	dentry->d_inode = inode;
	spin_lock(&dentry->d_lock);
	fsnotify_d_instantiate_flags(dentry);
	spin_unlock(&dentry->d_lock);
	inotify_d_instantiate(dentry, inode);
}

extern "C" {

void d_instantiate(dentry *entry, inode *inode)
{
	BUG_ON(!list_empty(&entry->d_alias));
	spin_lock(&dcache_lock);
	__d_instantiate(entry, inode);
	spin_unlock(&dcache_lock);
	security_d_instantiate(entry, inode);
}

} // extern "C"

static dentry *__d_instantiate_unique(dentry *entry, inode *inode) __requires(dcache_lock)
{
	if (!inode) {
		__d_instantiate(entry, nullptr);
		return nullptr;
	}
	unsigned int hash = entry->d_name.hash;
	unsigned int len = entry->d_name.len;
	const unsigned char *name = entry->d_name.name;
	struct dentry *alias;
	list_for_each_entry(alias, &inode->i_dentry, d_alias) {
		if (alias->d_name.hash != hash)
			continue;
		if (alias->d_parent != entry->d_parent)
			continue;
		if (alias->d_name.len != len)
			continue;
		if (memcmp(alias->d_name.name, name, len))
			continue;
		dget_locked(alias);
		return alias;
	}
	__d_instantiate(entry, inode);
	return nullptr;
}

extern "C" {

dentry *d_instantiate_unique(dentry *entry, inode *inode)
{
	BUG_ON(!list_empty(&entry->d_alias));
	spin_lock(&dcache_lock);
	struct dentry *result = __d_instantiate_unique(entry, inode);
	spin_unlock(&dcache_lock);
	if (!result)
		return nullptr;
	BUG_ON(!d_unhashed(result));
	iput(inode);
	return result;
}

dentry *d_alloc_root(inode *root_inode)
{
	struct dentry *res = nullptr;
	if (root_inode) {
		static const qstr name = {0, 1, (const unsigned char *)"/"};
		res = d_alloc(nullptr, &name);
		if (res) {
			res->d_sb = root_inode->i_sb;
			res->d_parent = res;
			d_instantiate(res, root_inode);
		}
	}
	return res;
}

dentry *d_obtain_alias(inode *inode)
{
	static const qstr anonstring = {0, 0, (const unsigned char *)""};

	if (!inode)
		return ERR_PTR(-ESTALE);
	if (IS_ERR(inode))
		return ERR_CAST(inode);

	struct dentry *res = d_find_alias(inode);
	if (res)
		goto out_iput;

	struct dentry *tmp;
	tmp = d_alloc(nullptr, &anonstring);
	if (!tmp) {
		res = ERR_PTR(-ENOMEM);
		goto out_iput;
	}
	tmp->d_parent = tmp;

	spin_lock(&dcache_lock);
	res = __d_find_alias(inode, false);
	if (res) {
		spin_unlock(&dcache_lock);
		dput(tmp);
		goto out_iput;
	}
	spin_lock(&tmp->d_lock);
	tmp->d_sb = inode->i_sb;
	tmp->d_inode = inode;
	tmp->d_flags |= DCACHE_DISCONNECTED;
	tmp->d_flags &= ~DCACHE_UNHASHED;
	list_add(&tmp->d_alias, &inode->i_dentry);
	hlist_add_head(&tmp->d_hash, &inode->i_sb->s_anon);
	spin_unlock(&tmp->d_lock);
	spin_unlock(&dcache_lock);
	return tmp;

out_iput:
	iput(inode);
	return res;
}

dentry *d_splice_alias(inode *inode, dentry *dentry)
{
	struct dentry *new_dentry = nullptr;

	if (inode && S_ISDIR(inode->i_mode)) {
		spin_lock(&dcache_lock);
		new_dentry = __d_find_alias(inode, true);
		if (new_dentry) {
			BUG_ON(!(d_flags_snapshot(new_dentry) & DCACHE_DISCONNECTED));
			spin_unlock(&dcache_lock);
			security_d_instantiate(new_dentry, inode);
			d_move(new_dentry, dentry);
			iput(inode);
		} else {
			__d_instantiate(dentry, inode);
			spin_unlock(&dcache_lock);
			security_d_instantiate(dentry, inode);
			d_rehash(dentry);
		}
	} else {
		d_add(dentry, inode);
	}
	return new_dentry;
}

dentry *d_add_ci(dentry *dentry, inode *inode, qstr *name)
{
	struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);
	if (!found) {
		struct dentry *new_dentry = d_alloc(dentry->d_parent, name);
		if (!new_dentry) {
			iput(inode);
			return ERR_PTR(-ENOMEM);
		}
		found = d_splice_alias(inode, new_dentry);
		if (found) {
			dput(new_dentry);
			return found;
		}
		return new_dentry;
	}
	if (found->d_inode) {
		if (unlikely(found->d_inode != inode)) {
			BUG_ON(!is_bad_inode(inode));
			BUG_ON(!is_bad_inode(found->d_inode));
		}
		iput(inode);
		return found;
	}
	// A negative match takes the inode, unless it is a directory already
	// named elsewhere: a directory has one name, so that alias moves here.
	// Other files may have any number of names.
	spin_lock(&dcache_lock);
	if (!S_ISDIR(inode->i_mode) || list_empty(&inode->i_dentry)) {
		__d_instantiate(found, inode);
		spin_unlock(&dcache_lock);
		security_d_instantiate(found, inode);
		return found;
	}
	struct dentry *new_dentry = list_entry(inode->i_dentry.next, struct dentry, d_alias);
	dget_locked(new_dentry);
	spin_unlock(&dcache_lock);
	d_move(new_dentry, found);
	iput(inode);
	dput(found);
	return new_dentry;
}

dentry *__d_lookup(dentry *parent, qstr *name)
{
	unsigned int len = name->len;
	unsigned int hash = name->hash;
	const unsigned char *str = name->name;
	hlist_head *head = d_hash(parent, hash);
	struct dentry *found = nullptr;

	rcu_read_lock();
	for (hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next)) {
		struct dentry *dentry = hlist_entry(node, struct dentry, d_hash);
		if (dentry->d_name.hash != hash)
			continue;
		if (dentry->d_parent != parent)
			continue;
		spin_lock(&dentry->d_lock);
		// Recheck under the lock: a rename may have moved it meanwhile.
		if (dentry->d_parent != parent)
			goto next;
		if (d_unhashed(dentry))
			goto next;
		if (parent->d_op && parent->d_op->d_compare) {
			if (parent->d_op->d_compare(parent, &dentry->d_name, name))
				goto next;
		} else {
			if (dentry->d_name.len != len)
				goto next;
			if (memcmp(dentry->d_name.name, str, len))
				goto next;
		}
		atomic_inc(&dentry->d_count);
		found = dentry;
		spin_unlock(&dentry->d_lock);
		break;
next:
		spin_unlock(&dentry->d_lock);
	}
	rcu_read_unlock();
	return found;
}

dentry *d_lookup(dentry *parent, qstr *name)
{
	struct dentry *dentry;
	unsigned seq;

	do {
		seq = read_seqbegin(&rename_lock);
		dentry = __d_lookup(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}

dentry *d_hash_and_lookup(dentry *dir, qstr *name)
{
	name->hash = full_name_hash(name->name, name->len);
	if (dir->d_op && dir->d_op->d_hash) {
		if (dir->d_op->d_hash(dir, name) < 0)
			return nullptr;
	}
	return d_lookup(dir, name);
}

int d_validate(dentry *dentry, struct dentry *dparent)
{
	if (!dentry || dentry->d_parent != dparent)
		return 0;
	hlist_head *base = d_hash(dparent, dentry->d_name.hash);
	spin_guard g(&dcache_lock);
	for (hlist_node *lhp = base->first; lhp; lhp = lhp->next) {
		if (dentry == hlist_entry(lhp, struct dentry, d_hash)) {
			dget_locked(dentry);
			return 1;
		}
	}
	return 0;
}

void d_delete(dentry *dentry)
{
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	int isdir = S_ISDIR(dentry->d_inode->i_mode);
	// The only user: turn it into a negative entry in place.
	if (atomic_read(&dentry->d_count) == 1) {
		dentry_iput(dentry);
		fsnotify_nameremove(dentry, isdir);
		return;
	}
	if (!d_unhashed(dentry))
		__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	fsnotify_nameremove(dentry, isdir);
}

} // extern "C"

static void __d_rehash(dentry *entry, hlist_head *list) __requires(entry->d_lock)
{
	entry->d_flags &= ~DCACHE_UNHASHED;
	hlist_add_head_rcu(&entry->d_hash, list);
}

static void _d_rehash_locked(dentry *entry) __requires(entry->d_lock) { __d_rehash(entry, d_hash(entry->d_parent, entry->d_name.hash)); }

extern "C" {

void _d_rehash(dentry *entry) __requires(entry->d_lock) { _d_rehash_locked(entry); }

void d_rehash(dentry *entry)
{
	spin_lock(&dcache_lock);
	spin_lock(&entry->d_lock);
	_d_rehash_locked(entry);
	spin_unlock(&entry->d_lock);
	spin_unlock(&dcache_lock);
}

} // extern "C"

// Exchanges the names of two dentries, keeping inline names inline.
static void switch_names(dentry *dentry, struct dentry *target)
{
	if (dentry->d_name.name != dentry->d_iname) {
		if (target->d_name.name != target->d_iname) {
			const unsigned char *t = target->d_name.name;
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = t;
		} else {
			memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = dentry->d_iname;
		}
	} else {
		if (target->d_name.name != target->d_iname) {
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
			memcpy(target->d_iname, dentry->d_iname, dentry->d_name.len + 1);
		} else {
			memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
			dentry->d_name.len = target->d_name.len;
			return;
		}
	}
	unsigned int len = target->d_name.len;
	target->d_name.len = dentry->d_name.len;
	dentry->d_name.len = len;
}

// dcache_lock held.
static void d_move_locked(dentry *dentry, struct dentry *target)
{
	if (!dentry->d_inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");

	write_seqlock(&rename_lock);
	if (target < dentry) {
		spin_lock(&target->d_lock);
		spin_lock(&dentry->d_lock);
	} else {
		spin_lock(&dentry->d_lock);
		spin_lock(&target->d_lock);
	}

	hlist_head *list = d_hash(target->d_parent, target->d_name.hash);
	if (!d_unhashed(dentry))
		hlist_del_rcu(&dentry->d_hash);
	__d_rehash(dentry, list);
	__d_drop(target);

	list_del(&dentry->d_u.d_child);
	list_del(&target->d_u.d_child);

	switch_names(dentry, target);
	unsigned int h = target->d_name.hash;
	target->d_name.hash = dentry->d_name.hash;
	dentry->d_name.hash = h;

	if (IS_ROOT(dentry)) {
		dentry->d_parent = target->d_parent;
		target->d_parent = target;
		INIT_LIST_HEAD(&target->d_u.d_child);
	} else {
		struct dentry *p = dentry->d_parent;
		dentry->d_parent = target->d_parent;
		target->d_parent = p;
		list_add(&target->d_u.d_child, &target->d_parent->d_subdirs);
	}
	list_add(&dentry->d_u.d_child, &dentry->d_parent->d_subdirs);
	spin_unlock(&target->d_lock);
	fsnotify_d_instantiate_flags(dentry);
	spin_unlock(&dentry->d_lock);
	inotify_d_move(dentry);
	write_sequnlock(&rename_lock);
}

extern "C" {

void d_move(dentry *dentry, struct dentry *target)
{
	spin_lock(&dcache_lock);
	d_move_locked(dentry, target);
	spin_unlock(&dcache_lock);
}

dentry *d_ancestor(dentry *p1, dentry *p2)
{
	for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

} // extern "C"

// Moves an alias that is not above it into the place of a looked-up
// dentry. Under another parent the move is a rename and needs the rename
// locks; with dcache_lock held they can only be tried. Releases dcache_lock.
static dentry *__d_unalias(dentry *dentry, struct dentry *alias) __releases(dcache_lock) __no_lock_analysis
{
	mutex *m1 = nullptr, *m2 = nullptr;
	struct dentry *ret;

	if (alias->d_parent != dentry->d_parent) {
		ret = ERR_PTR(-EBUSY);
		if (!mutex_trylock(&dentry->d_sb->s_vfs_rename_mutex))
			goto out;
		m1 = &dentry->d_sb->s_vfs_rename_mutex;
		if (!mutex_trylock(&alias->d_parent->d_inode->i_mutex))
			goto out;
		m2 = &alias->d_parent->d_inode->i_mutex;
	}
	d_move_locked(alias, dentry);
	ret = alias;
out:
	spin_unlock(&dcache_lock);
	if (m2)
		mutex_unlock(m2);
	if (m1)
		mutex_unlock(m1);
	return ret;
}

extern "C" {

dentry *d_materialise_unique(dentry *dentry, inode *inode)
{
	struct dentry *actual;

	BUG_ON(!d_unhashed(dentry));
	spin_lock(&dcache_lock);
	if (!inode) {
		actual = dentry;
		__d_instantiate(dentry, nullptr);
		goto found_lock;
	}
	if (S_ISDIR(inode->i_mode)) {
		struct dentry *alias = __d_find_alias(inode, false);
		if (alias) {
			// A directory found below itself, the super block's
			// root or a disconnected one included: moving it there
			// would make the tree a loop.
			if (d_ancestor(alias, dentry)) {
				spin_unlock(&dcache_lock);
				dput(alias);
				iput(inode);
				return ERR_PTR(-ELOOP);
			}
			actual = alias;
			if (IS_ROOT(alias) && (d_flags_snapshot(alias) & DCACHE_DISCONNECTED)) {
				// A disconnected root takes the name and place: it
				// is connected from now on.
				d_move_locked(alias, dentry);
				spin_lock(&alias->d_lock);
				alias->d_flags &= ~DCACHE_DISCONNECTED;
				spin_unlock(&alias->d_lock);
				spin_unlock(&dcache_lock);
				iput(inode);
				return alias;
			}
			actual = __d_unalias(dentry, alias);
			if (IS_ERR(actual))
				dput(alias);
			iput(inode);
			return actual;
		}
	}
	actual = __d_instantiate_unique(dentry, inode);
	if (!actual)
		actual = dentry;
	else
		BUG_ON(!d_unhashed(actual));
found_lock:
	spin_lock(&actual->d_lock);
	_d_rehash_locked(actual);
	spin_unlock(&actual->d_lock);
	spin_unlock(&dcache_lock);
	if (actual == dentry) {
		security_d_instantiate(dentry, inode);
		return nullptr;
	}
	iput(inode);
	return actual;
}

int is_subdir(dentry *new_dentry, dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return 1;
	int result;
	unsigned seq;
	do {
		seq = read_seqbegin(&rename_lock);
		// The walk reads parents, which only renames change.
		spin_lock(&dcache_lock);
		result = d_ancestor(old_dentry, new_dentry) ? 1 : 0;
		spin_unlock(&dcache_lock);
	} while (read_seqretry(&rename_lock, seq));
	return result;
}

void d_genocide(dentry *root)
{
	struct dentry *this_parent = root;
	list_head *next;

	spin_lock(&dcache_lock);
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		list_head *tmp = next;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_u.d_child);
		next = tmp->next;
		if (d_unhashed(dentry) || !dentry->d_inode)
			continue;
		if (!list_empty(&dentry->d_subdirs)) {
			this_parent = dentry;
			goto repeat;
		}
		atomic_dec(&dentry->d_count);
	}
	if (this_parent != root) {
		next = this_parent->d_u.d_child.next;
		atomic_dec(&this_parent->d_count);
		this_parent = this_parent->d_parent;
		goto resume;
	}
	spin_unlock(&dcache_lock);
}

unsigned long find_inode_number(dentry *dir, qstr *name)
{
	unsigned long ino = 0;
	name->hash = full_name_hash(name->name, name->len);
	struct dentry *dentry = d_hash_and_lookup(dir, name);
	if (dentry) {
		if (dentry->d_inode)
			ino = dentry->d_inode->i_ino;
		dput(dentry);
	}
	return ino;
}

} // extern "C"

static unsigned long dhash_entries;
static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	dhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

extern "C" {

static void __init dcache_init_early(void)
{
	dentry_hashtable = (hlist_head *)alloc_large_system_hash("Dentry cache", sizeof(hlist_head), dhash_entries,
								 13, HASH_EARLY, &d_hash_shift, &d_hash_mask, 0);
	for (unsigned int loop = 0; loop < (1U << d_hash_shift); loop++)
		INIT_HLIST_HEAD(&dentry_hashtable[loop]);
}

static void __init dcache_init(void)
{
	dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	register_vfs_shrinker(shrink_dcache_memory);
}

static void __init vfs_names_cache_init(void)
{
	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

} // extern "C"

extern "C" {

// The VFS's start-up: hash tables from the boot-time allocator first,
// then the object caches, the file table, the mount tree with rootfs as
// the root, and the character devices.
void __init vfs_caches_init_early(void)
{
	dcache_init_early();
	inode_init_early();
	// The initial task (and every kernel thread it starts) uses the
	// initial context; its root is set when rootfs is mounted.
	spin_guard g(&init_task.alloc_lock);
	if (!init_task.fs)
		init_task.fs = &init_fs;
	// Likewise the initial descriptor table, which kernel threads copy.
	if (!init_task.files)
		init_task.files = &init_files;
}

void __init vfs_caches_init(unsigned long mempages)
{
	long free = (long)global_page_state(NR_FREE_PAGES);
	if (free < 0)
		free = 0;
	unsigned long reserve = min((mempages - (unsigned long)free) * 3 / 2, mempages - 1);
	mempages -= reserve;

	vfs_names_cache_init();
	dcache_init();
	inode_init();
	fs_struct_cache_init();
	files_init(mempages);
	mnt_init();
	chrdev_init();
}

} // extern "C"

// The two VFS shrinkers, registered with reclaim at start-up.
static shrinker vfs_shrinkers[2];
static int nr_vfs_shrinkers;

void register_vfs_shrinker(int (*shrink)(int nr, gfp_t gfp_mask))
{
	BUG_ON(nr_vfs_shrinkers >= (int)ARRAY_SIZE(vfs_shrinkers));
	shrinker *s = &vfs_shrinkers[nr_vfs_shrinkers++];
	s->shrink = shrink;
	s->seeks = DEFAULT_SEEKS;
	register_shrinker(s);
}

// Pages freed with pruned inodes, counted as kswapd's or direct reclaim's.
void count_inode_steal(unsigned long pages)
{
	if (!pages)
		return;
	if (current->flags & PF_KSWAPD)
		count_vm_events(KSWAPD_INODESTEAL, (long)pages);
	else
		count_vm_events(PGINODESTEAL, (long)pages);
}
