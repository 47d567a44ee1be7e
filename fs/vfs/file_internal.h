/*
 * Declares the helpers that the file-handling sources share, with C linkage to match definitions
 * made in extern "C" blocks. The descriptor code takes its limit from current_nofile_limit, and
 * the final release of a file calls cdev_put for character devices. Openers return a file pointer,
 * while most of the others return a status.
 */
#pragma once
// Shared by the open-file, descriptor, read/write, lock, pipe and poll code.
#include "vorix/compiler.h"
#include "vorix/files_stat.h"
#include "vorix/fs.h"
#include "vorix/generic_file_ops.h"

// The prototypes use only pointers to these types, so the names are enough and their full
// definitions are not needed here.
struct nameidata;
struct cred;
struct cdev;

__BEGIN_C
// The current task's soft RLIMIT_NOFILE.
unsigned long current_nofile_limit(void);
void cdev_put(struct cdev *p);
void dump_stack(void);
// The terminal layer hangs up the caller's controlling terminal.
int tty_vhangup_self(void);

// With nodiscard the compiler warns a caller that ignores the result and so could miss a failure.
[[nodiscard]] int may_open(struct path *p, int acc_mode, int flag);
file *do_filp_open(int dfd, const char *pathname, int open_flag, int mode, int acc_mode);
file *filp_open(const char *filename, int flags, int mode);
file *__dentry_open(struct dentry *d, vfsmount *mnt, int flags, file *f, int (*open)(inode *, file *),
		    const cred *c);
file *dentry_open(struct dentry *d, vfsmount *mnt, int flags, const cred *c);
file *nameidata_to_filp(nameidata *nd, int flags);
file *lookup_instantiate_filp(nameidata *nd, struct dentry *d, int (*open)(inode *, file *));
int nonseekable_open(inode *ino, file *filp);
[[nodiscard]] long do_sys_open(int dfd, const char *filename, int flags, int mode);
[[nodiscard]] int do_truncate(struct dentry *d, loff_t length, unsigned int time_attrs, file *filp);
[[nodiscard]] int do_fallocate(file *f, int mode, loff_t offset, loff_t len);
[[nodiscard]] long vfs_ioctl(file *filp, unsigned int cmd, unsigned long arg);
[[nodiscard]] int do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
[[nodiscard]] long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
[[nodiscard]] int vfs_readdir(file *f, filldir_t filler, void *buf);
__END_C
