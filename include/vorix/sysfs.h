#pragma once
// Sysfs (fs/sysfs/): kobject directories, attribute files read and written
// one page-sized value at a time, binary files, links and attribute groups.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct kobject;
struct module;
struct sysfs_dirent;
struct vm_area_struct;

struct attribute {
	const char *name;
	module *owner;
	unsigned short mode;
};

// The kobject type's table for attribute files. show fills one page and
// returns its length; store gets the written text NUL-terminated.
struct sysfs_ops {
	ssize_t (*show)(kobject *kobj, attribute *attr, char *page);
	ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

struct bin_attribute {
	attribute attr;
	size_t size;		/* 0: unbounded */
	void *private_;
	ssize_t (*read)(kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
	ssize_t (*write)(kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
	int (*mmap)(kobject *kobj, bin_attribute *attr, vm_area_struct *vma);
};

struct attribute_group {
	const char *name;	/* subdirectory, or null for the kobject's own */
	umode_t (*is_visible)(kobject *kobj, attribute *attr, int index);
	attribute **attrs;
};

#define __ATTR(_name, _mode, _show, _store) \
	{.attr = {.name = #_name, .owner = nullptr, .mode = (_mode)}, .show = (_show), .store = (_store)}
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_NULL {.attr = {.name = nullptr, .owner = nullptr, .mode = 0}, .show = nullptr, .store = nullptr}

#define SYSFS_TYPE_DIR 0x0001
#define SYSFS_KOBJ_ATTR 0x0002
#define SYSFS_KOBJ_BIN_ATTR 0x0004
#define SYSFS_KOBJ_LINK 0x0008
#define SYSFS_TYPE_MASK 0x00ff
#define SYSFS_NS_TYPE_SHIFT 8
#define SYSFS_NS_TYPE_MASK 0xff00
#define SYSFS_FLAG_REMOVED 0x20000

#define SYSFS_MAGIC 0x62656572

__BEGIN_C
// Directories of kobjects (called by the kobject layer).
[[nodiscard]] int sysfs_create_dir(kobject *kobj);
void sysfs_remove_dir(kobject *kobj);
[[nodiscard]] int sysfs_rename_dir(kobject *kobj, const char *new_name);
[[nodiscard]] int sysfs_move_dir(kobject *kobj, kobject *new_parent_kobj);

[[nodiscard]] int sysfs_create_file(kobject *kobj, const attribute *attr);
void sysfs_remove_file(kobject *kobj, const attribute *attr);
[[nodiscard]] int sysfs_chmod_file(kobject *kobj, attribute *attr, umode_t mode);
[[nodiscard]] int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);

[[nodiscard]] int sysfs_create_bin_file(kobject *kobj, bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, bin_attribute *attr);

// kobj null: the link goes in the sysfs root.
[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_delete_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_rename_link(kobject *kobj, kobject *target, const char *old_name, const char *new_name);

[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_update_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);

// Process context: marks every open file of the attribute changed and
// wakes its pollers. sysfs_notify_dirent may be called from any context.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);
void sysfs_notify_dirent(sysfs_dirent *sd);
sysfs_dirent *sysfs_get_dirent(sysfs_dirent *parent_sd, const void *ns, const unsigned char *name);
sysfs_dirent *sysfs_get(sysfs_dirent *sd);
void sysfs_put(sysfs_dirent *sd);

// Runs func(data) later in the "sysfsd" thread: how a store removes its
// own object. -EAGAIN while one is pending for kobj.
[[nodiscard]] int sysfs_schedule_callback(kobject *kobj, void (*func)(void *), void *data, module *owner);
void sysfs_printk_last_file(void);

[[nodiscard]] int sysfs_init(void);
void sysfs_exit_ns(int type, const void *ns);
__END_C
