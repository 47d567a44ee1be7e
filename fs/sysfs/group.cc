// Attribute groups: created and removed together, in the kobject's own
// directory or a named subdirectory, with per-attribute visibility.
#include "fs/sysfs/sysfs.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

// Adds and removes the files of an attribute_group in one directory. internal_create_group picks
// or makes the directory and create_files fills it, removing the group's files again if one fails;
// sysfs_remove_group looks the directory up and takes the files out. The walks over attrs stop at
// a null pointer, so the array must end with one.
static void remove_files(sysfs_dirent *dir_sd, const attribute_group *grp)
{
	for (attribute *const *attr = grp->attrs; *attr; attr++)
		(void)sysfs_hash_and_remove(dir_sd, nullptr, (*attr)->name);
}

static int create_files(sysfs_dirent *dir_sd, kobject *kobj, const attribute_group *grp, int update)
{
	int error = 0, i = 0;
	for (attribute *const *attr = grp->attrs; *attr && !error; attr++, i++) {
		umode_t mode = 0;
		// Removed first, so that a file is_visible now hides disappears and the others can be
		// added again with their new mode.
		if (update)
			(void)sysfs_hash_and_remove(dir_sd, nullptr, (*attr)->name);
		if (grp->is_visible) {
			mode = grp->is_visible(kobj, *attr, i);
			if (!mode)
				continue;
		}
		// is_visible hides a file by returning 0 and otherwise only adds bits: 0444 in the
		// attribute with 0200 returned gives 0644.
		error = sysfs_add_file_mode(dir_sd, *attr, SYSFS_KOBJ_ATTR, (umode_t)((*attr)->mode | mode));
	}
	if (error)
		remove_files(dir_sd, grp);
	return error;
}

static int internal_create_group(kobject *kobj, int update, const attribute_group *grp)
{
	BUG_ON(!kobj || (!update && !kobj->sd));
	// Updates need the directory to exist already.
	if (update && !kobj->sd)
		return -EINVAL;
	sysfs_dirent *sd;
	if (grp->name) {
		int error = sysfs_create_subdir(kobj, grp->name, &sd);
		if (error)
			return error;
	} else {
		sd = kobj->sd;
	}
	// Held across create_files and the possible removal of the subdirectory, since sd is still
	// used after both.
	__sysfs_get(sd);
	int error = create_files(sd, kobj, grp, update);
	if (error && grp->name)
		sysfs_remove_subdir(sd);
	__sysfs_put(sd);
	return error;
}

extern "C" {

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, 0, grp); }

int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, 1, grp); }

void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
	sysfs_dirent *dir_sd = kobj->sd;
	sysfs_dirent *sd;
	if (grp->name) {
		sd = dir_sd ? sysfs_get_dirent(dir_sd, nullptr, (const unsigned char *)grp->name) : nullptr;
		if (!sd) {
			warn_slowpath_fmt("fs/sysfs/group", 96, KERN_WARNING "sysfs group %p not found for kobject '%s'\n",
					  grp, kobject_name(kobj));
			return;
		}
	} else {
		sd = __sysfs_get(dir_sd);
	}
	if (!sd)
		return;
	remove_files(sd, grp);
	if (grp->name)
		sysfs_remove_subdir(sd);
	__sysfs_put(sd);
}

} // extern "C"
