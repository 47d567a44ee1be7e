#pragma once
// Security hooks. Every access-controlled or privileged operation asks the
// dispatcher named security_<hook> before (a few: after) it acts; each
// dispatcher calls one slot of the active operations table. With no
// policy module the table is default_security_ops, whose slots hold either
// permissive defaults or the capability rules (security/commoncap.cc).
// An int hook returns 0 to allow or a negative errno to refuse.
// Generated slot list: the order of the slots is part of the interface.
#include "vorix/capability.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct task_struct;
struct cred;
struct binprm;
struct ctl_table;
struct dentry;
struct file;
struct flowi;
struct fown_struct;
struct group_info;
struct iattr;
struct inode;
struct kern_ipc_perm;
struct key;
struct mm_struct;
struct msg_msg;
struct msg_queue;
struct msghdr;
struct nameidata;
struct path;
struct request_sock;
struct rlimit;
struct sched_param;
struct sem_array;
struct sembuf;
struct seq_file;
struct shmid_kernel;
struct siginfo;
struct sk_buff;
struct sock;
struct sockaddr;
struct socket;
struct super_block;
struct timespec;
struct timezone;
struct vfsmount;
struct vm_area_struct;
typedef struct __key_reference_with_attributes *key_ref_t;
typedef u32 key_perm_t;

struct security_mnt_opts {
	char **mnt_opts;
	int *mnt_opts_flags;
	int num_mnt_opts;
};

#define SECURITY_NAME_MAX 10
#define SECURITY_NR_SLOTS 169

struct security_operations {
	char name[SECURITY_NAME_MAX + 1];
	int (*ptrace_access_check)(task_struct *child, unsigned int mode);	/* 0 */
	int (*ptrace_traceme)(task_struct *parent);	/* 1 */
	int (*capget)(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);	/* 2 */
	int (*capset)(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted);	/* 3 */
	int (*capable)(task_struct *tsk, const cred *c, int cap, int audit);	/* 4 */
	int (*acct)(struct file *file);	/* 5 */
	int (*sysctl)(struct ctl_table *table, int op);	/* 6 */
	int (*quotactl)(int cmds, int type, int id, struct super_block *sb);	/* 7 */
	int (*quota_on)(struct dentry *dentry);	/* 8 */
	int (*syslog)(int type);	/* 9 */
	int (*settime)(struct timespec *ts, struct timezone *tz);	/* 10 */
	int (*vm_enough_memory)(struct mm_struct *mm, long pages);	/* 11 */
	int (*bprm_set_creds)(struct binprm *bprm);	/* 12 */
	int (*bprm_check_security)(struct binprm *bprm);	/* 13 */
	int (*bprm_secureexec)(struct binprm *bprm);	/* 14 */
	void (*bprm_committing_creds)(struct binprm *bprm);	/* 15 */
	void (*bprm_committed_creds)(struct binprm *bprm);	/* 16 */
	int (*sb_alloc_security)(struct super_block *sb);	/* 17 */
	void (*sb_free_security)(struct super_block *sb);	/* 18 */
	int (*sb_copy_data)(char *orig, char *copy);	/* 19 */
	int (*sb_kern_mount)(struct super_block *sb, int flags, void *data);	/* 20 */
	int (*sb_show_options)(struct seq_file *m, struct super_block *sb);	/* 21 */
	int (*sb_statfs)(struct dentry *dentry);	/* 22 */
	int (*sb_mount)(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data);	/* 23 */
	int (*sb_check_sb)(struct vfsmount *mnt, struct path *path);	/* 24 */
	int (*sb_umount)(struct vfsmount *mnt, int flags);	/* 25 */
	void (*sb_umount_close)(struct vfsmount *mnt);	/* 26 */
	void (*sb_umount_busy)(struct vfsmount *mnt);	/* 27 */
	void (*sb_post_remount)(struct vfsmount *mnt, unsigned long flags, void *data);	/* 28 */
	void (*sb_post_addmount)(struct vfsmount *mnt, struct path *mountpoint);	/* 29 */
	int (*sb_pivotroot)(struct path *old_path, struct path *new_path);	/* 30 */
	void (*sb_post_pivotroot)(struct path *old_path, struct path *new_path);	/* 31 */
	int (*sb_set_mnt_opts)(struct super_block *sb, security_mnt_opts *opts);	/* 32 */
	void (*sb_clone_mnt_opts)(const struct super_block *oldsb, struct super_block *newsb);	/* 33 */
	int (*sb_parse_opts_str)(char *options, security_mnt_opts *opts);	/* 34 */
	int (*inode_alloc_security)(struct inode *inode);	/* 35 */
	void (*inode_free_security)(struct inode *inode);	/* 36 */
	int (*inode_init_security)(struct inode *inode, struct inode *dir, char **name, void **value, size_t *len);	/* 37 */
	int (*inode_create)(struct inode *dir, struct dentry *dentry, int mode);	/* 38 */
	int (*inode_link)(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);	/* 39 */
	int (*inode_unlink)(struct inode *dir, struct dentry *dentry);	/* 40 */
	int (*inode_symlink)(struct inode *dir, struct dentry *dentry, const char *old_name);	/* 41 */
	int (*inode_mkdir)(struct inode *dir, struct dentry *dentry, int mode);	/* 42 */
	int (*inode_rmdir)(struct inode *dir, struct dentry *dentry);	/* 43 */
	int (*inode_mknod)(struct inode *dir, struct dentry *dentry, int mode, dev_t dev);	/* 44 */
	int (*inode_rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);	/* 45 */
	int (*inode_readlink)(struct dentry *dentry);	/* 46 */
	int (*inode_follow_link)(struct dentry *dentry, struct nameidata *nd);	/* 47 */
	int (*inode_permission)(struct inode *inode, int mask);	/* 48 */
	int (*inode_setattr)(struct dentry *dentry, struct iattr *attr);	/* 49 */
	int (*inode_getattr)(struct vfsmount *mnt, struct dentry *dentry);	/* 50 */
	void (*inode_delete)(struct inode *inode);	/* 51 */
	int (*inode_setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);	/* 52 */
	void (*inode_post_setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);	/* 53 */
	int (*inode_getxattr)(struct dentry *dentry, const char *name);	/* 54 */
	int (*inode_listxattr)(struct dentry *dentry);	/* 55 */
	int (*inode_removexattr)(struct dentry *dentry, const char *name);	/* 56 */
	int (*inode_need_killpriv)(struct dentry *dentry);	/* 57 */
	int (*inode_killpriv)(struct dentry *dentry);	/* 58 */
	int (*inode_getsecurity)(const struct inode *inode, const char *name, void **buffer, bool alloc);	/* 59 */
	int (*inode_setsecurity)(struct inode *inode, const char *name, const void *value, size_t size, int flags);	/* 60 */
	int (*inode_listsecurity)(struct inode *inode, char *buffer, size_t buffer_size);	/* 61 */
	void (*inode_getsecid)(const struct inode *inode, u32 *secid);	/* 62 */
	int (*file_permission)(struct file *file, int mask);	/* 63 */
	int (*file_alloc_security)(struct file *file);	/* 64 */
	void (*file_free_security)(struct file *file);	/* 65 */
	int (*file_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);	/* 66 */
	int (*file_mmap)(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only);	/* 67 */
	int (*file_mprotect)(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);	/* 68 */
	int (*file_lock)(struct file *file, unsigned int cmd);	/* 69 */
	int (*file_fcntl)(struct file *file, unsigned int cmd, unsigned long arg);	/* 70 */
	int (*file_set_fowner)(struct file *file);	/* 71 */
	int (*file_send_sigiotask)(task_struct *tsk, struct fown_struct *fown, int sig);	/* 72 */
	int (*file_receive)(struct file *file);	/* 73 */
	int (*dentry_open)(struct file *file, const cred *c);	/* 74 */
	int (*task_create)(unsigned long clone_flags);	/* 75 */
	int (*cred_alloc_blank)(cred *c, gfp_t gfp);	/* 76 */
	void (*cred_free)(cred *c);	/* 77 */
	int (*cred_prepare)(cred *new_cred, const cred *old, gfp_t gfp);	/* 78 */
	void (*cred_commit)(cred *new_cred, const cred *old);	/* 79 */
	void (*cred_transfer)(cred *new_cred, const cred *old);	/* 80 */
	int (*kernel_act_as)(cred *new_cred, u32 secid);	/* 81 */
	int (*kernel_create_files_as)(cred *new_cred, struct inode *inode);	/* 82 */
	int (*kernel_module_request)(void);	/* 83 */
	int (*task_setuid)(uid_t id0, uid_t id1, uid_t id2, int flags);	/* 84 */
	int (*task_fix_setuid)(cred *new_cred, const cred *old, int flags);	/* 85 */
	int (*task_setgid)(gid_t id0, gid_t id1, gid_t id2, int flags);	/* 86 */
	int (*task_setpgid)(task_struct *p, pid_t pgid);	/* 87 */
	int (*task_getpgid)(task_struct *p);	/* 88 */
	int (*task_getsid)(task_struct *p);	/* 89 */
	void (*task_getsecid)(task_struct *p, u32 *secid);	/* 90 */
	int (*task_setgroups)(struct group_info *gi);	/* 91 */
	int (*task_setnice)(task_struct *p, int nice);	/* 92 */
	int (*task_setioprio)(task_struct *p, int ioprio);	/* 93 */
	int (*task_getioprio)(task_struct *p);	/* 94 */
	int (*task_setrlimit)(unsigned int resource, struct rlimit *new_rlim);	/* 95 */
	int (*task_setscheduler)(task_struct *p, int policy, struct sched_param *lp);	/* 96 */
	int (*task_getscheduler)(task_struct *p);	/* 97 */
	int (*task_movememory)(task_struct *p);	/* 98 */
	int (*task_kill)(task_struct *p, struct siginfo *info, int sig, u32 secid);	/* 99 */
	int (*task_wait)(task_struct *p);	/* 100 */
	int (*task_prctl)(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);	/* 101 */
	void (*task_to_inode)(task_struct *p, struct inode *inode);	/* 102 */
	int (*ipc_permission)(struct kern_ipc_perm *ipcp, short flag);	/* 103 */
	void (*ipc_getsecid)(struct kern_ipc_perm *ipcp, u32 *secid);	/* 104 */
	int (*msg_msg_alloc_security)(struct msg_msg *msg);	/* 105 */
	void (*msg_msg_free_security)(struct msg_msg *msg);	/* 106 */
	int (*msg_queue_alloc_security)(struct msg_queue *msq);	/* 107 */
	void (*msg_queue_free_security)(struct msg_queue *msq);	/* 108 */
	int (*msg_queue_associate)(struct msg_queue *msq, int msqflg);	/* 109 */
	int (*msg_queue_msgctl)(struct msg_queue *msq, int cmd);	/* 110 */
	int (*msg_queue_msgsnd)(struct msg_queue *msq, struct msg_msg *msg, int msqflg);	/* 111 */
	int (*msg_queue_msgrcv)(struct msg_queue *msq, struct msg_msg *msg, task_struct *target, long type, int mode);	/* 112 */
	int (*shm_alloc_security)(struct shmid_kernel *shp);	/* 113 */
	void (*shm_free_security)(struct shmid_kernel *shp);	/* 114 */
	int (*shm_associate)(struct shmid_kernel *shp, int shmflg);	/* 115 */
	int (*shm_shmctl)(struct shmid_kernel *shp, int cmd);	/* 116 */
	int (*shm_shmat)(struct shmid_kernel *shp, char *shmaddr, int shmflg);	/* 117 */
	int (*sem_alloc_security)(struct sem_array *sma);	/* 118 */
	void (*sem_free_security)(struct sem_array *sma);	/* 119 */
	int (*sem_associate)(struct sem_array *sma, int semflg);	/* 120 */
	int (*sem_semctl)(struct sem_array *sma, int cmd);	/* 121 */
	int (*sem_semop)(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter);	/* 122 */
	int (*netlink_send)(struct sock *sk, struct sk_buff *skb);	/* 123 */
	int (*netlink_recv)(struct sk_buff *skb, int cap);	/* 124 */
	void (*d_instantiate)(struct dentry *dentry, struct inode *inode);	/* 125 */
	int (*getprocattr)(task_struct *p, char *name, char **value);	/* 126 */
	int (*setprocattr)(task_struct *p, char *name, void *value, size_t size);	/* 127 */
	int (*secid_to_secctx)(u32 secid, char **secdata, u32 *seclen);	/* 128 */
	int (*secctx_to_secid)(const char *secdata, u32 seclen, u32 *secid);	/* 129 */
	void (*release_secctx)(char *secdata, u32 seclen);	/* 130 */
	int (*inode_notifysecctx)(struct inode *inode, void *ctx, u32 ctxlen);	/* 131 */
	int (*inode_setsecctx)(struct dentry *dentry, void *ctx, u32 ctxlen);	/* 132 */
	int (*inode_getsecctx)(struct inode *inode, void **ctx, u32 *ctxlen);	/* 133 */
	int (*unix_stream_connect)(struct socket *sock, struct socket *other, struct sock *newsk);	/* 134 */
	int (*unix_may_send)(struct socket *sock, struct socket *other);	/* 135 */
	int (*socket_create)(int family, int type, int protocol, int kern);	/* 136 */
	int (*socket_post_create)(struct socket *sock, int family, int type, int protocol, int kern);	/* 137 */
	int (*socket_bind)(struct socket *sock, struct sockaddr *address, int addrlen);	/* 138 */
	int (*socket_connect)(struct socket *sock, struct sockaddr *address, int addrlen);	/* 139 */
	int (*socket_listen)(struct socket *sock, int backlog);	/* 140 */
	int (*socket_accept)(struct socket *sock, struct socket *newsock);	/* 141 */
	int (*socket_sendmsg)(struct socket *sock, struct msghdr *msg, int size);	/* 142 */
	int (*socket_recvmsg)(struct socket *sock, struct msghdr *msg, int size, int flags);	/* 143 */
	int (*socket_getsockname)(struct socket *sock);	/* 144 */
	int (*socket_getpeername)(struct socket *sock);	/* 145 */
	int (*socket_getsockopt)(struct socket *sock, int level, int optname);	/* 146 */
	int (*socket_setsockopt)(struct socket *sock, int level, int optname);	/* 147 */
	int (*socket_shutdown)(struct socket *sock, int how);	/* 148 */
	int (*socket_sock_rcv_skb)(struct sock *sk, struct sk_buff *skb);	/* 149 */
	int (*socket_getpeersec_stream)(struct socket *sock, char *optval, int *optlen, unsigned len);	/* 150 */
	int (*socket_getpeersec_dgram)(struct socket *sock, struct sk_buff *skb, u32 *secid);	/* 151 */
	int (*sk_alloc_security)(struct sock *sk, int family, gfp_t priority);	/* 152 */
	void (*sk_free_security)(struct sock *sk);	/* 153 */
	void (*sk_clone_security)(const struct sock *sk, struct sock *newsk);	/* 154 */
	void (*sk_getsecid)(struct sock *sk, u32 *secid);	/* 155 */
	void (*sock_graft)(struct sock *sk, struct socket *parent);	/* 156 */
	int (*inet_conn_request)(struct sock *sk, struct sk_buff *skb, struct request_sock *req);	/* 157 */
	void (*inet_csk_clone)(struct sock *newsk, const struct request_sock *req);	/* 158 */
	void (*inet_conn_established)(struct sock *sk, struct sk_buff *skb);	/* 159 */
	void (*req_classify_flow)(const struct request_sock *req, struct flowi *fl);	/* 160 */
	int (*tun_dev_create)(void);	/* 161 */
	void (*tun_dev_post_create)(struct sock *sk);	/* 162 */
	int (*tun_dev_attach)(struct sock *sk);	/* 163 */
	int (*key_alloc)(struct key *k, const cred *c, unsigned long flags);	/* 164 */
	void (*key_free)(struct key *k);	/* 165 */
	int (*key_permission)(key_ref_t key_ref, const cred *c, key_perm_t perm);	/* 166 */
	int (*key_getsecurity)(struct key *k, char **buffer);	/* 167 */
	int (*key_session_to_parent)(const cred *c, const cred *parent_cred, struct key *k);	/* 168 */
};
static_assert(sizeof(security_operations) == 16 + SECURITY_NR_SLOTS * sizeof(void *));

__BEGIN_C
extern security_operations default_security_ops;
extern security_operations *security_ops;
int security_init(void);
void security_fixup_ops(security_operations *ops);
int register_security(security_operations *ops);
int security_module_enable(security_operations *ops);
extern char chosen_lsm[SECURITY_NAME_MAX + 1];

// Capability checks: 0 when held. security_capable asks for the current
// task's effective set; the real forms for another task's objective one.
[[nodiscard]] int security_capable(int cap);
[[nodiscard]] int security_real_capable(task_struct *tsk, int cap);
[[nodiscard]] int security_real_capable_noaudit(task_struct *tsk, int cap);
[[nodiscard]] int security_vm_enough_memory(long pages);
[[nodiscard]] int security_vm_enough_memory_mm(mm_struct *mm, long pages);
[[nodiscard]] int security_vm_enough_memory_kern(long pages);
[[nodiscard]] int security_inode_alloc(inode *inode);
void security_sk_classify_flow(sock *sk, flowi *fl);
[[nodiscard]] int security_ptrace_access_check(task_struct *child, unsigned int mode);
[[nodiscard]] int security_ptrace_traceme(task_struct *parent);
[[nodiscard]] int security_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
[[nodiscard]] int security_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
[[nodiscard]] int security_acct(struct file *file);
[[nodiscard]] int security_sysctl(struct ctl_table *table, int op);
[[nodiscard]] int security_quotactl(int cmds, int type, int id, struct super_block *sb);
[[nodiscard]] int security_quota_on(struct dentry *dentry);
[[nodiscard]] int security_syslog(int type);
[[nodiscard]] int security_settime(struct timespec *ts, struct timezone *tz);
[[nodiscard]] int security_bprm_set_creds(struct binprm *bprm);
[[nodiscard]] int security_bprm_check(struct binprm *bprm);
[[nodiscard]] int security_bprm_secureexec(struct binprm *bprm);
void security_bprm_committing_creds(struct binprm *bprm);
void security_bprm_committed_creds(struct binprm *bprm);
[[nodiscard]] int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
[[nodiscard]] int security_sb_copy_data(char *orig, char *copy);
[[nodiscard]] int security_sb_kern_mount(struct super_block *sb, int flags, void *data);
[[nodiscard]] int security_sb_show_options(struct seq_file *m, struct super_block *sb);
[[nodiscard]] int security_sb_statfs(struct dentry *dentry);
[[nodiscard]] int security_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data);
[[nodiscard]] int security_sb_check_sb(struct vfsmount *mnt, struct path *path);
[[nodiscard]] int security_sb_umount(struct vfsmount *mnt, int flags);
void security_sb_umount_close(struct vfsmount *mnt);
void security_sb_umount_busy(struct vfsmount *mnt);
void security_sb_post_remount(struct vfsmount *mnt, unsigned long flags, void *data);
void security_sb_post_addmount(struct vfsmount *mnt, struct path *mountpoint);
[[nodiscard]] int security_sb_pivotroot(struct path *old_path, struct path *new_path);
void security_sb_post_pivotroot(struct path *old_path, struct path *new_path);
[[nodiscard]] int security_sb_set_mnt_opts(struct super_block *sb, security_mnt_opts *opts);
void security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb);
[[nodiscard]] int security_sb_parse_opts_str(char *options, security_mnt_opts *opts);
void security_inode_free(struct inode *inode);
[[nodiscard]] int security_inode_need_killpriv(struct dentry *dentry);
[[nodiscard]] int security_inode_killpriv(struct dentry *dentry);
void security_inode_getsecid(const struct inode *inode, u32 *secid);
[[nodiscard]] int security_file_permission(struct file *file, int mask);
[[nodiscard]] int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
[[nodiscard]] int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int security_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only);
[[nodiscard]] int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
[[nodiscard]] int security_file_lock(struct file *file, unsigned int cmd);
[[nodiscard]] int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int security_file_set_fowner(struct file *file);
[[nodiscard]] int security_file_send_sigiotask(task_struct *tsk, struct fown_struct *fown, int sig);
[[nodiscard]] int security_file_receive(struct file *file);
[[nodiscard]] int security_dentry_open(struct file *file, const cred *c);
[[nodiscard]] int security_task_create(unsigned long clone_flags);
[[nodiscard]] int security_cred_alloc_blank(cred *c, gfp_t gfp);
void security_cred_free(cred *c);
[[nodiscard]] int security_prepare_creds(cred *new_cred, const cred *old, gfp_t gfp);
void security_commit_creds(cred *new_cred, const cred *old);
void security_transfer_creds(cred *new_cred, const cred *old);
[[nodiscard]] int security_kernel_act_as(cred *new_cred, u32 secid);
[[nodiscard]] int security_kernel_create_files_as(cred *new_cred, struct inode *inode);
[[nodiscard]] int security_kernel_module_request(void);
[[nodiscard]] int security_task_setuid(uid_t id0, uid_t id1, uid_t id2, int flags);
[[nodiscard]] int security_task_fix_setuid(cred *new_cred, const cred *old, int flags);
[[nodiscard]] int security_task_setgid(gid_t id0, gid_t id1, gid_t id2, int flags);
[[nodiscard]] int security_task_setpgid(task_struct *p, pid_t pgid);
[[nodiscard]] int security_task_getpgid(task_struct *p);
[[nodiscard]] int security_task_getsid(task_struct *p);
void security_task_getsecid(task_struct *p, u32 *secid);
[[nodiscard]] int security_task_setgroups(struct group_info *gi);
[[nodiscard]] int security_task_setnice(task_struct *p, int nice);
[[nodiscard]] int security_task_setioprio(task_struct *p, int ioprio);
[[nodiscard]] int security_task_getioprio(task_struct *p);
[[nodiscard]] int security_task_setrlimit(unsigned int resource, struct rlimit *new_rlim);
[[nodiscard]] int security_task_setscheduler(task_struct *p, int policy, struct sched_param *lp);
[[nodiscard]] int security_task_getscheduler(task_struct *p);
[[nodiscard]] int security_task_movememory(task_struct *p);
[[nodiscard]] int security_task_kill(task_struct *p, struct siginfo *info, int sig, u32 secid);
[[nodiscard]] int security_task_wait(task_struct *p);
[[nodiscard]] int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
void security_task_to_inode(task_struct *p, struct inode *inode);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
[[nodiscard]] int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
[[nodiscard]] int security_msg_queue_alloc(struct msg_queue *msq);
void security_msg_queue_free(struct msg_queue *msq);
[[nodiscard]] int security_msg_queue_associate(struct msg_queue *msq, int msqflg);
[[nodiscard]] int security_msg_queue_msgctl(struct msg_queue *msq, int cmd);
[[nodiscard]] int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
[[nodiscard]] int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, task_struct *target, long type, int mode);
[[nodiscard]] int security_shm_alloc(struct shmid_kernel *shp);
void security_shm_free(struct shmid_kernel *shp);
[[nodiscard]] int security_shm_associate(struct shmid_kernel *shp, int shmflg);
[[nodiscard]] int security_shm_shmctl(struct shmid_kernel *shp, int cmd);
[[nodiscard]] int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg);
[[nodiscard]] int security_sem_alloc(struct sem_array *sma);
void security_sem_free(struct sem_array *sma);
[[nodiscard]] int security_sem_associate(struct sem_array *sma, int semflg);
[[nodiscard]] int security_sem_semctl(struct sem_array *sma, int cmd);
[[nodiscard]] int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter);
[[nodiscard]] int security_netlink_send(struct sock *sk, struct sk_buff *skb);
[[nodiscard]] int security_netlink_recv(struct sk_buff *skb, int cap);
[[nodiscard]] int security_getprocattr(task_struct *p, char *name, char **value);
[[nodiscard]] int security_setprocattr(task_struct *p, char *name, void *value, size_t size);
[[nodiscard]] int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
[[nodiscard]] int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void security_release_secctx(char *secdata, u32 seclen);
[[nodiscard]] int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
[[nodiscard]] int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
[[nodiscard]] int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);
[[nodiscard]] int security_unix_stream_connect(struct socket *sock, struct socket *other, struct sock *newsk);
[[nodiscard]] int security_unix_may_send(struct socket *sock, struct socket *other);
[[nodiscard]] int security_socket_create(int family, int type, int protocol, int kern);
[[nodiscard]] int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
[[nodiscard]] int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
[[nodiscard]] int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
[[nodiscard]] int security_socket_listen(struct socket *sock, int backlog);
[[nodiscard]] int security_socket_accept(struct socket *sock, struct socket *newsock);
[[nodiscard]] int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
[[nodiscard]] int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
[[nodiscard]] int security_socket_getsockname(struct socket *sock);
[[nodiscard]] int security_socket_getpeername(struct socket *sock);
[[nodiscard]] int security_socket_getsockopt(struct socket *sock, int level, int optname);
[[nodiscard]] int security_socket_setsockopt(struct socket *sock, int level, int optname);
[[nodiscard]] int security_socket_shutdown(struct socket *sock, int how);
[[nodiscard]] int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
[[nodiscard]] int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len);
[[nodiscard]] int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
[[nodiscard]] int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
void security_sock_graft(struct sock *sk, struct socket *parent);
[[nodiscard]] int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
void security_req_classify_flow(const struct request_sock *req, struct flowi *fl);
[[nodiscard]] int security_tun_dev_create(void);
void security_tun_dev_post_create(struct sock *sk);
[[nodiscard]] int security_tun_dev_attach(struct sock *sk);
[[nodiscard]] int security_key_alloc(struct key *k, const cred *c, unsigned long flags);
void security_key_free(struct key *k);
[[nodiscard]] int security_key_permission(key_ref_t key_ref, const cred *c, key_perm_t perm);
[[nodiscard]] int security_key_getsecurity(struct key *k, char **buffer);
[[nodiscard]] int security_key_session_to_parent(const cred *c, const cred *parent_cred, struct key *k);
[[nodiscard]] int security_inode_init_security(struct inode *inode, struct inode *dir, char **name, void **value, size_t *len);
[[nodiscard]] int security_inode_create(struct inode *dir, struct dentry *dentry, int mode);
[[nodiscard]] int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
[[nodiscard]] int security_inode_unlink(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
[[nodiscard]] int security_inode_mkdir(struct inode *dir, struct dentry *dentry, int mode);
[[nodiscard]] int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int security_inode_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev);
[[nodiscard]] int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);
[[nodiscard]] int security_inode_readlink(struct dentry *dentry);
[[nodiscard]] int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd);
[[nodiscard]] int security_inode_permission(struct inode *inode, int mask);
[[nodiscard]] int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
[[nodiscard]] int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
void security_inode_delete(struct inode *inode);
[[nodiscard]] int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int security_inode_getxattr(struct dentry *dentry, const char *name);
[[nodiscard]] int security_inode_listxattr(struct dentry *dentry);
[[nodiscard]] int security_inode_removexattr(struct dentry *dentry, const char *name);
[[nodiscard]] int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc);
[[nodiscard]] int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
[[nodiscard]] int security_ipc_permission(kern_ipc_perm *ipcp, short flag);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);

// The capability rules: the defaults of the slots that carry one.
int cap_ptrace_access_check(task_struct *child, unsigned int mode);
int cap_ptrace_traceme(task_struct *parent);
int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_capable(task_struct *tsk, const cred *c, int cap, int audit);
int cap_syslog(int type);
int cap_settime(struct timespec *ts, struct timezone *tz);
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_bprm_set_creds(struct binprm *bprm);
int cap_bprm_secureexec(struct binprm *bprm);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
int cap_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only);
int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags);
int cap_task_setnice(task_struct *p, int nice);
int cap_task_setioprio(task_struct *p, int ioprio);
int cap_task_setscheduler(task_struct *p, int policy, struct sched_param *lp);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_netlink_send(struct sock *sk, struct sk_buff *skb);
int cap_netlink_recv(struct sk_buff *skb, int cap);
int cap_bprm_compute_creds(const cred *old, cred *new_cred, const struct cpu_vfs_cap_data *file_caps,
			   unsigned unsafe, bool is_init, const char *filename, unsigned *per_clear,
			   bool *raised_effective);
int cap_bprm_secureexec_compute(const cred *c, bool raised_effective);
int cap_decode_disk_caps(const u8 *raw, long ret, struct cpu_vfs_cap_data *cpu_caps);
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
__END_C

// The in-memory form of the "security.capability" attribute.
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};
#define VFS_CAP_REVISION_MASK 0xFF000000U
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001U
#define VFS_CAP_REVISION_1 0x01000000U
#define VFS_CAP_REVISION_2 0x02000000U
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_NAME_CAPS "security.capability"

// Kinds of set-id change passed to task_setuid/task_fix_setuid.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8
