// Symbolic links between kobject directories; the target path is composed
// at each follow, so renames and moves show at once.
#include "fs/sysfs/sysfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Creates, removes, renames and follows links from one record to another. sysfs_do_create_link
// makes a record that holds its target in link.target, tagged through target_tag if the parent
// directory has a namespace type. Following a link builds a relative path in a fresh page by
// walking parent pointers under sysfs_mutex; on success the page stays with the nameidata until
// sysfs_put_link frees it.
static const void *target_tag(kobject *target)
{
	if (target->ktype && target->ktype->namespace_)
		return target->ktype->namespace_(target);
	return nullptr;
}

static int sysfs_do_create_link(kobject *kobj, kobject *target, const char *name, bool warn)
{
	BUG_ON(!name);
	sysfs_dirent *parent_sd;
	if (!kobj)
		parent_sd = &sysfs_root;
	else
		parent_sd = kobj->sd;
	if (!parent_sd)
		return -EFAULT;

	sysfs_dirent *target_sd = nullptr;
	spin_lock(&sysfs_assoc_lock);
	if (target->sd)
		target_sd = __sysfs_get(target->sd);
	spin_unlock(&sysfs_assoc_lock);
	if (!target_sd)
		return -ENOENT;

	sysfs_dirent *sd = sysfs_new_dirent(name, S_IFLNK | 0777, SYSFS_KOBJ_LINK);
	if (!sd) {
		__sysfs_put(target_sd);
		return -ENOMEM;
	}
	if (sysfs_ns_type(parent_sd))
		sd->ns = target_tag(target);
	// From here sd carries the target reference, so the failure path below puts only sd.
	sd->link.target = target_sd;

	sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, parent_sd);
	int error;
	// A parent without a namespace type takes any target; otherwise the target's directory must
	// have the same type, or the link is refused with -EINVAL.
	if (sysfs_ns_type(parent_sd) && sysfs_ns_type(parent_sd) != sysfs_ns_type(target_sd->parent)) {
		warn_slowpath_fmt("fs/sysfs/symlink", 57, KERN_WARNING "sysfs: symlink across ns_types %s/%s -> %s/%s\n",
				  parent_sd->name, sd->name, target_sd->parent->name, target_sd->name);
		error = -EINVAL;
	} else if (warn) {
		error = sysfs_add_one(&acxt, sd);
	} else {
		error = __sysfs_add_one(&acxt, sd);
	}
	sysfs_addrm_finish(&acxt);
	if (error)
		__sysfs_put(sd);
	return error;
}

extern "C" {

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
	sysfs_dirent *parent_sd = kobj ? kobj->sd : &sysfs_root;
	(void)sysfs_hash_and_remove(parent_sd, nullptr, name);
}

void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name)
{
	const void *ns = nullptr;
	spin_lock(&sysfs_assoc_lock);
	if (kobj->sd && targ->sd && sysfs_ns_type(kobj->sd))
		ns = targ->sd->ns;
	spin_unlock(&sysfs_assoc_lock);
	(void)sysfs_hash_and_remove(kobj->sd, ns, name);
}

int sysfs_rename_link(kobject *kobj, kobject *targ, const char *old, const char *new_name)
{
	sysfs_dirent *parent_sd = kobj ? kobj->sd : &sysfs_root;
	if (!parent_sd)
		return -ENOENT;
	const void *old_ns = targ->sd ? targ->sd->ns : nullptr;
	sysfs_dirent *sd = sysfs_get_dirent(parent_sd, old_ns, (const unsigned char *)old);
	if (!sd)
		return -ENOENT;
	int result = -EINVAL;
	// The entry must be a link to targ's record; another entry with the old name is left alone and
	// gives -EINVAL.
	if (sysfs_type(sd) == SYSFS_KOBJ_LINK && sd->link.target == targ->sd) {
		const void *new_ns = sysfs_ns_type(parent_sd) ? target_tag(targ) : nullptr;
		result = sysfs_rename(sd, parent_sd, new_ns, new_name);
	}
	__sysfs_put(sd);
	return result;
}

} // extern "C"

// The relative path from the link's directory to the target: "../" up to
// the common ancestor, then the names down to the target.
static int sysfs_get_target_path(sysfs_dirent *parent_sd, sysfs_dirent *target_sd, char *path)
{
	// For a link in a/b to a/c/d, b is not above d, so "../" is written and base climbs to a,
	// which is; c and d follow, giving "../c/d". The tree must stay still throughout, because one
	// walk measures the names and another copies them.
	sysfs_dirent *base = parent_sd, *sd;
	char *s = path;
	while (base->parent) {
		// The root has no parent: every base then climbs to the top.
		sd = target_sd->parent;
		while (sd && sd->parent && base != sd)
			sd = sd->parent;
		if (base == sd)
			break;
		if (s - path + 3 >= PATH_MAX)
			return -ENAMETOOLONG;
		strcpy(s, "../");
		s += 3;
		base = base->parent;
	}
	size_t len = 0;
	for (sd = target_sd; sd->parent && sd != base; sd = sd->parent)
		len += strlen(sd->name) + 1;
	// The root as target has no name, so len is 0 and there is no path to give.
	if (len < 2)
		return -EINVAL;
	len--;
	if ((s - path) + len > PATH_MAX - 1)
		return -ENAMETOOLONG;
	// Goes from the target upwards, so names are written from the end: for "c/d", d lands at
	// offset 2, the slash at 1 and c at 0. No terminator is written, so the caller's buffer must
	// be zeroed.
	for (sd = target_sd; sd->parent && sd != base; sd = sd->parent) {
		size_t slen = strlen(sd->name);
		len -= slen;
		memcpy(s + len, sd->name, slen);
		if (len)
			s[--len] = '/';
	}
	return 0;
}

static void *sysfs_follow_link(dentry *dentry, nameidata *nd)
{
	int error = -ENOMEM;
	char *page = (char *)get_zeroed_page(GFP_KERNEL);
	if (page) {
		sysfs_dirent *sd = (sysfs_dirent *)dentry->d_fsdata;
		mutex_lock(&sysfs_mutex);
		error = sysfs_get_target_path(sd->parent, sd->link.target, page);
		mutex_unlock(&sysfs_mutex);
	}
	// On failure the link holds an error pointer and the page is freed here; sysfs_put_link tests
	// for that pointer and frees nothing.
	nd_set_link(nd, error ? ERR_PTR(error) : page);
	if (error && page)
		free_page((unsigned long)page);
	return nullptr;
}

static void sysfs_put_link(dentry *, nameidata *nd, void *)
{
	char *page = nd_get_link(nd);
	if (!IS_ERR(page))
		free_page((unsigned long)page);
}

int sysfs_setattr(dentry *dentry, iattr *iattr);
int sysfs_getattr(vfsmount *mnt, dentry *dentry, kstat *stat);
int sysfs_permission(inode *inode, int mask);
int sysfs_setxattr(dentry *dentry, const char *name, const void *value, size_t size, int flags);

constinit const inode_operations sysfs_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = sysfs_follow_link,
	.put_link = sysfs_put_link,
	.permission = sysfs_permission,
	.setattr = sysfs_setattr,
	.getattr = sysfs_getattr,
	.setxattr = sysfs_setxattr,
};
