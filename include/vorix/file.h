#pragma once
// Open files: allocation against the file limit, reference counting and
// lookup by descriptor. The file record itself is in vorix/fs.h.
#include "vorix/compiler.h"

struct file;
struct vfsmount;
struct dentry;
struct file_operations;
struct files_struct;
struct super_block;
struct list_head;
struct pid;
struct fown_struct;

// One file that asked for SIGIO on a driver's or file's list.
#define FASYNC_MAGIC 0x4601
struct fasync_struct {
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
};

// kill_fasync's reasons are the POLL_* signal codes of vorix/signal_abi.h.

__BEGIN_C
// A new unopened file with one reference, or null (limit, memory or the
// security module): callers report -ENFILE.
struct file *get_empty_filp(void);
[[nodiscard]] int init_file(struct file *file, struct vfsmount *mnt, struct dentry *dentry,
			    unsigned int mode, const struct file_operations *fop);
struct file *alloc_file(struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
			const struct file_operations *fop);
void get_file(struct file *f);
struct file *fget(unsigned int fd);
struct file *fget_light(unsigned int fd, int *fput_needed);
void fput(struct file *file);
static inline void fput_light(struct file *file, int fput_needed)
{
	if (fput_needed)
		fput(file);
}
void put_filp(struct file *file);
void file_move(struct file *file, struct list_head *list);
void file_kill(struct file *file);
int fs_may_remount_ro(struct super_block *sb);
void mark_files_ro(struct super_block *sb);
int get_max_files(void);
void files_init(unsigned long mempages);

// close: the flush step of every descriptor close; 0 or flush's error.
int filp_close(struct file *filp, struct files_struct *id);
[[nodiscard]] long sys_close(unsigned int fd);

// Asynchronous notification (fs/vfs/fcntl.cc). fasync_helper: 1 when the list
// changed, 0 when not, -ENOMEM.
[[nodiscard]] int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
[[nodiscard]] int f_setown(struct file *filp, unsigned long arg, int force);
[[nodiscard]] int __f_setown(struct file *filp, struct pid *pid, int type, int force);
void f_delown(struct file *filp);
int f_getown(struct file *filp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);
void fasync_init(void);
[[nodiscard]] long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
__END_C

#ifdef __cplusplus
#include "vorix/ref_owner.h"
using file_ref = ref_owner<struct file, fput>;
#endif
