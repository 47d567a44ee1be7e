// The file-system type registry, /proc/filesystems' text and sysfs(2).
//
// file_systems_lock is a reader/writer spinlock: lookups and listings
// read, registration writes.
#include "vorix/fs.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"

// Keeps every registered file-system type on one singly linked list, threaded through each type's
// own next field, and answers name, position and count queries over it. A lookup that hands a type
// out, or reads it after dropping the lock, first pins its module while still holding the lock,
// and put_filesystem gives that pin back. get_fs_type may load a module between two such lookups.
// The sysfs calls use a type's list position as its number, so removing an earlier type shifts the
// later ones.
static fs_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

extern "C" {

// A type's module stays while a super block of it or a lookup holds it;
// a built-in type has no module and needs no reference.
void get_filesystem(fs_type *fs)
{
	__module_get(fs->owner);
}

void put_filesystem(fs_type *fs)
{
	module_put(fs->owner);
}

} // extern "C"

// Returns the link pointing at the match, or the final null link when none matches, so
// register_filesystem can append through the same pointer. Length and bytes must both agree: "abc"
// with len 3 does not match a type "abcd". The caller holds file_systems_lock.
static fs_type **find_filesystem(const char *name, unsigned len)
{
	fs_type **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
			break;
	return p;
}

extern "C" {

int register_filesystem(fs_type *fs)
{
	BUG_ON(strchr(fs->name, '.'));
	// Catches a type already linked with a successor; the last one on the list has a null next and
	// is caught by the name search instead.
	if (fs->next)
		return -EBUSY;
	INIT_LIST_HEAD(&fs->fs_supers);
	write_guard g(&file_systems_lock);
	fs_type **p = find_filesystem(fs->name, (unsigned)strlen(fs->name));
	if (*p)
		return -EBUSY;
	*p = fs;
	return 0;
}

int unregister_filesystem(fs_type *fs)
{
	write_guard g(&file_systems_lock);
	for (fs_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (fs == *tmp) {
			*tmp = fs->next;
			// A type left with a stale next would be refused by register_filesystem later.
			fs->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

} // extern "C"

static fs_type *__get_fs_type(const char *name, int len)
{
	read_guard g(&file_systems_lock);
	fs_type *fs = *find_filesystem(name, len);
	// The pin is taken before the lock drops, so the type cannot be unregistered in between; a
	// module already unloading counts as not found.
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	return fs;
}

extern "C" {

fs_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	// Only the part before the first dot is looked up: "abc.def" gives len 3 and searches for
	// "abc".
	int len = dot ? (int)(dot - name) : (int)strlen(name);

	fs_type *fs = __get_fs_type(name, len);
	if (!fs && (__request_module(true, "%.*s", len, name) == 0))
		fs = __get_fs_type(name, len);
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

int get_filesystem_list(char *buf)
{
	int len = 0;
	read_guard g(&file_systems_lock);
	// A line is started only while len is below PAGE_SIZE - 80; types after that point are left
	// out without an error.
	for (fs_type *tmp = file_systems; tmp && len < (int)PAGE_SIZE - 80; tmp = tmp->next)
		len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	return len;
}

int filesystems_proc_show(seq_file *m, void *)
{
	read_guard g(&file_systems_lock);
	for (fs_type *tmp = file_systems; tmp; tmp = tmp->next)
		seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	return 0;
}

static int filesystems_proc_open(inode *inode, file *file)
{
	return single_open(file, filesystems_proc_show, nullptr);
}

extern const file_operations filesystems_proc_fops;	/* /proc/filesystems */
constinit const file_operations filesystems_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = filesystems_proc_open,
	.release = single_release,
};

} // extern "C"

static int fs_index(const char *uname)
{
	char *name = getname(uname);
	int err = PTR_ERR(name);
	if (IS_ERR(name))
		return err;

	err = -EINVAL;
	read_lock(&file_systems_lock);
	int index = 0;
	for (fs_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
		if (strcmp(tmp->name, name) == 0) {
			err = index;
			break;
		}
	}
	read_unlock(&file_systems_lock);
	putname(name);
	return err;
}

static int fs_name(unsigned int index, char *buf)
{
	read_lock(&file_systems_lock);
	fs_type *tmp;
	for (tmp = file_systems; tmp; tmp = tmp->next, index--)
		if (index == 0) {
			// The pin keeps the name readable after the unlock, since copy_to_user may sleep and
			// cannot run under a spinlock.
			if (!try_module_get(tmp->owner))
				tmp = nullptr;
			break;
		}
	read_unlock(&file_systems_lock);
	if (!tmp)
		return -EINVAL;
	int len = (int)strlen(tmp->name) + 1;
	int res = copy_to_user(buf, tmp->name, len) ? -EFAULT : 0;
	put_filesystem(tmp);
	return res;
}

static int fs_maxindex(void)
{
	int index = 0;
	read_guard g(&file_systems_lock);
	for (fs_type *tmp = file_systems; tmp; tmp = tmp->next, index++)
		;
	return index;
}

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1:
		return fs_index((const char *)arg1);
	case 2:
		return fs_name((unsigned int)arg1, (char *)arg2);
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}
