/*
 * Builds the table of security hooks from one macro list and declares the functions that go
 * through it. SECURITY_HOOKS has a row per hook; expanding it with SECURITY_SLOT gives
 * security_operations its function pointers in row order, and the same rows carry what forwarding
 * dispatchers and fallbacks need. Callers use a security_ function, which reaches a slot of the
 * table that security_ops points to; rows marked "cap" fall back to the cap_ functions. The
 * prototypes are written by hand, so a new hook needs a row, a new slot count and a prototype that
 * agrees with the row.
 */
#pragma once
// Security hooks. Every access-controlled or privileged operation asks the
// dispatcher named security_<hook> before (a few: after) it acts; each
// dispatcher calls one slot of the active operations table. With no
// policy module the table is default_security_ops, whose slots hold either
// permissive defaults or the capability rules (security/commoncap.cc).
// An int hook returns 0 to allow or a negative errno to refuse.
#include "vorix/capability.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

// Pointers to these types are all the header needs, so their definitions stay out of it. The
// declarations must come before the table and the prototypes, because several of those write
// task_struct, cred, sock or flowi without the struct keyword.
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
// A pointer to a type that has no definition here, so a key reference can neither be dereferenced
// nor passed by mistake where a plain key pointer is wanted. Convert it to a key pointer first.
typedef struct __key_reference_with_attributes *key_ref_t;
// A mask of key permission bits; security_key_permission takes the wanted ones in this form.
typedef u32 key_perm_t;

// Mount options already split up, as two parallel arrays: entry i of mnt_opts is the text and
// entry i of mnt_opts_flags says which option it is. num_mnt_opts is the length of both, so the
// arrays have to grow together. security_sb_parse_opts_str fills it from a string and
// security_sb_set_mnt_opts applies it.
struct security_mnt_opts {
	char **mnt_opts;
	int *mnt_opts_flags;
	int num_mnt_opts;
};

// The longest module name without its terminator; the arrays that hold a name add one byte for
// that. The slot count below must change with each row added to or removed from SECURITY_HOOKS, or
// the size assertion under the struct fails.
#define SECURITY_NAME_MAX 10
#define SECURITY_NR_SLOTS 169

// The slots in table order, which is part of the interface:
// X(type, hook, dispatch, dispatcher, (parameters), (arguments), fallback).
// dispatch "fwd": the dispatcher only forwards (security_defaults.cc);
// "own": it tests something first (security.cc). fallback names what an
// empty slot gets: "cap" the capability rule cap_<hook>, "zero", "none"
// (void), an errno, or "own" for a hand-written default_<hook>.
#define SECURITY_HOOKS(X) \
	X(int, ptrace_access_check, fwd, security_ptrace_access_check, (task_struct *child, unsigned int mode), (child, mode), cap) \
	X(int, ptrace_traceme, fwd, security_ptrace_traceme, (task_struct *parent), (parent), cap) \
	X(int, capget, fwd, security_capget, (task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted), (target, effective, inheritable, permitted), cap) \
	X(int, capset, fwd, security_capset, (cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted), (new_cred, old, effective, inheritable, permitted), cap) \
	X(int, capable, own, security_capable, (task_struct *tsk, const cred *c, int cap, int audit), (), cap) \
	X(int, acct, fwd, security_acct, (struct file *file), (file), zero) \
	X(int, sysctl, fwd, security_sysctl, (struct ctl_table *table, int op), (table, op), zero) \
	X(int, quotactl, fwd, security_quotactl, (int cmds, int type, int id, struct super_block *sb), (cmds, type, id, sb), zero) \
	X(int, quota_on, fwd, security_quota_on, (struct dentry *dentry), (dentry), zero) \
	X(int, syslog, fwd, security_syslog, (int type), (type), cap) \
	X(int, settime, fwd, security_settime, (struct timespec *ts, struct timezone *tz), (ts, tz), cap) \
	X(int, vm_enough_memory, own, security_vm_enough_memory, (struct mm_struct *mm, long pages), (), cap) \
	X(int, bprm_set_creds, fwd, security_bprm_set_creds, (struct binprm *bprm), (bprm), cap) \
	X(int, bprm_check_security, fwd, security_bprm_check, (struct binprm *bprm), (bprm), zero) \
	X(int, bprm_secureexec, fwd, security_bprm_secureexec, (struct binprm *bprm), (bprm), cap) \
	X(void, bprm_committing_creds, fwd, security_bprm_committing_creds, (struct binprm *bprm), (bprm), none) \
	X(void, bprm_committed_creds, fwd, security_bprm_committed_creds, (struct binprm *bprm), (bprm), none) \
	X(int, sb_alloc_security, fwd, security_sb_alloc, (struct super_block *sb), (sb), zero) \
	X(void, sb_free_security, fwd, security_sb_free, (struct super_block *sb), (sb), none) \
	X(int, sb_copy_data, fwd, security_sb_copy_data, (char *orig, char *copy), (orig, copy), zero) \
	X(int, sb_kern_mount, fwd, security_sb_kern_mount, (struct super_block *sb, int flags, void *data), (sb, flags, data), zero) \
	X(int, sb_show_options, fwd, security_sb_show_options, (struct seq_file *m, struct super_block *sb), (m, sb), zero) \
	X(int, sb_statfs, fwd, security_sb_statfs, (struct dentry *dentry), (dentry), zero) \
	X(int, sb_mount, fwd, security_sb_mount, (const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data), (dev_name, path, type, flags, data), zero) \
	X(int, sb_check_sb, fwd, security_sb_check_sb, (struct vfsmount *mnt, struct path *path), (mnt, path), zero) \
	X(int, sb_umount, fwd, security_sb_umount, (struct vfsmount *mnt, int flags), (mnt, flags), zero) \
	X(void, sb_umount_close, fwd, security_sb_umount_close, (struct vfsmount *mnt), (mnt), none) \
	X(void, sb_umount_busy, fwd, security_sb_umount_busy, (struct vfsmount *mnt), (mnt), none) \
	X(void, sb_post_remount, fwd, security_sb_post_remount, (struct vfsmount *mnt, unsigned long flags, void *data), (mnt, flags, data), none) \
	X(void, sb_post_addmount, fwd, security_sb_post_addmount, (struct vfsmount *mnt, struct path *mountpoint), (mnt, mountpoint), none) \
	X(int, sb_pivotroot, fwd, security_sb_pivotroot, (struct path *old_path, struct path *new_path), (old_path, new_path), zero) \
	X(void, sb_post_pivotroot, fwd, security_sb_post_pivotroot, (struct path *old_path, struct path *new_path), (old_path, new_path), none) \
	X(int, sb_set_mnt_opts, fwd, security_sb_set_mnt_opts, (struct super_block *sb, security_mnt_opts *opts), (sb, opts), own) \
	X(void, sb_clone_mnt_opts, fwd, security_sb_clone_mnt_opts, (const struct super_block *oldsb, struct super_block *newsb), (oldsb, newsb), none) \
	X(int, sb_parse_opts_str, fwd, security_sb_parse_opts_str, (char *options, security_mnt_opts *opts), (options, opts), zero) \
	X(int, inode_alloc_security, own, security_inode_alloc_security, (struct inode *inode), (), zero) \
	X(void, inode_free_security, fwd, security_inode_free, (struct inode *inode), (inode), none) \
	X(int, inode_init_security, own, security_inode_init_security, (struct inode *inode, struct inode *dir, char **name, void **value, size_t *len), (), eopnotsupp) \
	X(int, inode_create, own, security_inode_create, (struct inode *dir, struct dentry *dentry, int mode), (), zero) \
	X(int, inode_link, own, security_inode_link, (struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry), (), zero) \
	X(int, inode_unlink, own, security_inode_unlink, (struct inode *dir, struct dentry *dentry), (), zero) \
	X(int, inode_symlink, own, security_inode_symlink, (struct inode *dir, struct dentry *dentry, const char *old_name), (), zero) \
	X(int, inode_mkdir, own, security_inode_mkdir, (struct inode *dir, struct dentry *dentry, int mode), (), zero) \
	X(int, inode_rmdir, own, security_inode_rmdir, (struct inode *dir, struct dentry *dentry), (), zero) \
	X(int, inode_mknod, own, security_inode_mknod, (struct inode *dir, struct dentry *dentry, int mode, dev_t dev), (), zero) \
	X(int, inode_rename, own, security_inode_rename, (struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry), (), zero) \
	X(int, inode_readlink, own, security_inode_readlink, (struct dentry *dentry), (), zero) \
	X(int, inode_follow_link, own, security_inode_follow_link, (struct dentry *dentry, struct nameidata *nd), (), zero) \
	X(int, inode_permission, own, security_inode_permission, (struct inode *inode, int mask), (), zero) \
	X(int, inode_setattr, own, security_inode_setattr, (struct dentry *dentry, struct iattr *attr), (), zero) \
	X(int, inode_getattr, own, security_inode_getattr, (struct vfsmount *mnt, struct dentry *dentry), (), zero) \
	X(void, inode_delete, own, security_inode_delete, (struct inode *inode), (), none) \
	X(int, inode_setxattr, own, security_inode_setxattr, (struct dentry *dentry, const char *name, const void *value, size_t size, int flags), (), cap) \
	X(void, inode_post_setxattr, own, security_inode_post_setxattr, (struct dentry *dentry, const char *name, const void *value, size_t size, int flags), (), none) \
	X(int, inode_getxattr, own, security_inode_getxattr, (struct dentry *dentry, const char *name), (), zero) \
	X(int, inode_listxattr, own, security_inode_listxattr, (struct dentry *dentry), (), zero) \
	X(int, inode_removexattr, own, security_inode_removexattr, (struct dentry *dentry, const char *name), (), cap) \
	X(int, inode_need_killpriv, fwd, security_inode_need_killpriv, (struct dentry *dentry), (dentry), cap) \
	X(int, inode_killpriv, fwd, security_inode_killpriv, (struct dentry *dentry), (dentry), cap) \
	X(int, inode_getsecurity, own, security_inode_getsecurity, (const struct inode *inode, const char *name, void **buffer, bool alloc), (), eopnotsupp) \
	X(int, inode_setsecurity, own, security_inode_setsecurity, (struct inode *inode, const char *name, const void *value, size_t size, int flags), (), eopnotsupp) \
	X(int, inode_listsecurity, own, security_inode_listsecurity, (struct inode *inode, char *buffer, size_t buffer_size), (), zero) \
	X(void, inode_getsecid, fwd, security_inode_getsecid, (const struct inode *inode, u32 *secid), (inode, secid), own) \
	X(int, file_permission, fwd, security_file_permission, (struct file *file, int mask), (file, mask), zero) \
	X(int, file_alloc_security, fwd, security_file_alloc, (struct file *file), (file), zero) \
	X(void, file_free_security, fwd, security_file_free, (struct file *file), (file), none) \
	X(int, file_ioctl, fwd, security_file_ioctl, (struct file *file, unsigned int cmd, unsigned long arg), (file, cmd, arg), zero) \
	X(int, file_mmap, fwd, security_file_mmap, (struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only), (file, reqprot, prot, flags, addr, addr_only), cap) \
	X(int, file_mprotect, fwd, security_file_mprotect, (struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot), (vma, reqprot, prot), zero) \
	X(int, file_lock, fwd, security_file_lock, (struct file *file, unsigned int cmd), (file, cmd), zero) \
	X(int, file_fcntl, fwd, security_file_fcntl, (struct file *file, unsigned int cmd, unsigned long arg), (file, cmd, arg), zero) \
	X(int, file_set_fowner, fwd, security_file_set_fowner, (struct file *file), (file), zero) \
	X(int, file_send_sigiotask, fwd, security_file_send_sigiotask, (task_struct *tsk, struct fown_struct *fown, int sig), (tsk, fown, sig), zero) \
	X(int, file_receive, fwd, security_file_receive, (struct file *file), (file), zero) \
	X(int, dentry_open, fwd, security_dentry_open, (struct file *file, const cred *c), (file, c), zero) \
	X(int, task_create, fwd, security_task_create, (unsigned long clone_flags), (clone_flags), zero) \
	X(int, cred_alloc_blank, fwd, security_cred_alloc_blank, (cred *c, gfp_t gfp), (c, gfp), zero) \
	X(void, cred_free, fwd, security_cred_free, (cred *c), (c), none) \
	X(int, cred_prepare, fwd, security_prepare_creds, (cred *new_cred, const cred *old, gfp_t gfp), (new_cred, old, gfp), zero) \
	X(void, cred_commit, fwd, security_commit_creds, (cred *new_cred, const cred *old), (new_cred, old), none) \
	X(void, cred_transfer, fwd, security_transfer_creds, (cred *new_cred, const cred *old), (new_cred, old), none) \
	X(int, kernel_act_as, fwd, security_kernel_act_as, (cred *new_cred, u32 secid), (new_cred, secid), zero) \
	X(int, kernel_create_files_as, fwd, security_kernel_create_files_as, (cred *new_cred, struct inode *inode), (new_cred, inode), zero) \
	X(int, kernel_module_request, fwd, security_kernel_module_request, (void), (), zero) \
	X(int, task_setuid, fwd, security_task_setuid, (uid_t id0, uid_t id1, uid_t id2, int flags), (id0, id1, id2, flags), zero) \
	X(int, task_fix_setuid, fwd, security_task_fix_setuid, (cred *new_cred, const cred *old, int flags), (new_cred, old, flags), cap) \
	X(int, task_setgid, fwd, security_task_setgid, (gid_t id0, gid_t id1, gid_t id2, int flags), (id0, id1, id2, flags), zero) \
	X(int, task_setpgid, fwd, security_task_setpgid, (task_struct *p, pid_t pgid), (p, pgid), zero) \
	X(int, task_getpgid, fwd, security_task_getpgid, (task_struct *p), (p), zero) \
	X(int, task_getsid, fwd, security_task_getsid, (task_struct *p), (p), zero) \
	X(void, task_getsecid, fwd, security_task_getsecid, (task_struct *p, u32 *secid), (p, secid), own) \
	X(int, task_setgroups, fwd, security_task_setgroups, (struct group_info *gi), (gi), zero) \
	X(int, task_setnice, fwd, security_task_setnice, (task_struct *p, int nice), (p, nice), cap) \
	X(int, task_setioprio, fwd, security_task_setioprio, (task_struct *p, int ioprio), (p, ioprio), cap) \
	X(int, task_getioprio, fwd, security_task_getioprio, (task_struct *p), (p), zero) \
	X(int, task_setrlimit, fwd, security_task_setrlimit, (unsigned int resource, struct rlimit *new_rlim), (resource, new_rlim), zero) \
	X(int, task_setscheduler, fwd, security_task_setscheduler, (task_struct *p, int policy, struct sched_param *lp), (p, policy, lp), cap) \
	X(int, task_getscheduler, fwd, security_task_getscheduler, (task_struct *p), (p), zero) \
	X(int, task_movememory, fwd, security_task_movememory, (task_struct *p), (p), zero) \
	X(int, task_kill, fwd, security_task_kill, (task_struct *p, struct siginfo *info, int sig, u32 secid), (p, info, sig, secid), zero) \
	X(int, task_wait, fwd, security_task_wait, (task_struct *p), (p), zero) \
	X(int, task_prctl, fwd, security_task_prctl, (int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5), (option, arg2, arg3, arg4, arg5), cap) \
	X(void, task_to_inode, fwd, security_task_to_inode, (task_struct *p, struct inode *inode), (p, inode), none) \
	X(int, ipc_permission, own, security_ipc_permission, (struct kern_ipc_perm *ipcp, short flag), (), zero) \
	X(void, ipc_getsecid, fwd, security_ipc_getsecid, (struct kern_ipc_perm *ipcp, u32 *secid), (ipcp, secid), own) \
	X(int, msg_msg_alloc_security, fwd, security_msg_msg_alloc, (struct msg_msg *msg), (msg), zero) \
	X(void, msg_msg_free_security, fwd, security_msg_msg_free, (struct msg_msg *msg), (msg), none) \
	X(int, msg_queue_alloc_security, fwd, security_msg_queue_alloc, (struct msg_queue *msq), (msq), zero) \
	X(void, msg_queue_free_security, fwd, security_msg_queue_free, (struct msg_queue *msq), (msq), none) \
	X(int, msg_queue_associate, fwd, security_msg_queue_associate, (struct msg_queue *msq, int msqflg), (msq, msqflg), zero) \
	X(int, msg_queue_msgctl, fwd, security_msg_queue_msgctl, (struct msg_queue *msq, int cmd), (msq, cmd), zero) \
	X(int, msg_queue_msgsnd, fwd, security_msg_queue_msgsnd, (struct msg_queue *msq, struct msg_msg *msg, int msqflg), (msq, msg, msqflg), zero) \
	X(int, msg_queue_msgrcv, fwd, security_msg_queue_msgrcv, (struct msg_queue *msq, struct msg_msg *msg, task_struct *target, long type, int mode), (msq, msg, target, type, mode), zero) \
	X(int, shm_alloc_security, fwd, security_shm_alloc, (struct shmid_kernel *shp), (shp), zero) \
	X(void, shm_free_security, fwd, security_shm_free, (struct shmid_kernel *shp), (shp), none) \
	X(int, shm_associate, fwd, security_shm_associate, (struct shmid_kernel *shp, int shmflg), (shp, shmflg), zero) \
	X(int, shm_shmctl, fwd, security_shm_shmctl, (struct shmid_kernel *shp, int cmd), (shp, cmd), zero) \
	X(int, shm_shmat, fwd, security_shm_shmat, (struct shmid_kernel *shp, char *shmaddr, int shmflg), (shp, shmaddr, shmflg), zero) \
	X(int, sem_alloc_security, fwd, security_sem_alloc, (struct sem_array *sma), (sma), zero) \
	X(void, sem_free_security, fwd, security_sem_free, (struct sem_array *sma), (sma), none) \
	X(int, sem_associate, fwd, security_sem_associate, (struct sem_array *sma, int semflg), (sma, semflg), zero) \
	X(int, sem_semctl, fwd, security_sem_semctl, (struct sem_array *sma, int cmd), (sma, cmd), zero) \
	X(int, sem_semop, fwd, security_sem_semop, (struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter), (sma, sops, nsops, alter), zero) \
	X(int, netlink_send, fwd, security_netlink_send, (struct sock *sk, struct sk_buff *skb), (sk, skb), cap) \
	X(int, netlink_recv, fwd, security_netlink_recv, (struct sk_buff *skb, int cap), (skb, cap), cap) \
	X(void, d_instantiate, own, security_d_instantiate, (struct dentry *dentry, struct inode *inode), (), none) \
	X(int, getprocattr, fwd, security_getprocattr, (task_struct *p, char *name, char **value), (p, name, value), einval) \
	X(int, setprocattr, fwd, security_setprocattr, (task_struct *p, char *name, void *value, size_t size), (p, name, value, size), einval) \
	X(int, secid_to_secctx, fwd, security_secid_to_secctx, (u32 secid, char **secdata, u32 *seclen), (secid, secdata, seclen), eopnotsupp) \
	X(int, secctx_to_secid, fwd, security_secctx_to_secid, (const char *secdata, u32 seclen, u32 *secid), (secdata, seclen, secid), eopnotsupp) \
	X(void, release_secctx, fwd, security_release_secctx, (char *secdata, u32 seclen), (secdata, seclen), none) \
	X(int, inode_notifysecctx, fwd, security_inode_notifysecctx, (struct inode *inode, void *ctx, u32 ctxlen), (inode, ctx, ctxlen), zero) \
	X(int, inode_setsecctx, fwd, security_inode_setsecctx, (struct dentry *dentry, void *ctx, u32 ctxlen), (dentry, ctx, ctxlen), zero) \
	X(int, inode_getsecctx, fwd, security_inode_getsecctx, (struct inode *inode, void **ctx, u32 *ctxlen), (inode, ctx, ctxlen), zero) \
	X(int, unix_stream_connect, fwd, security_unix_stream_connect, (struct socket *sock, struct socket *other, struct sock *newsk), (sock, other, newsk), zero) \
	X(int, unix_may_send, fwd, security_unix_may_send, (struct socket *sock, struct socket *other), (sock, other), zero) \
	X(int, socket_create, fwd, security_socket_create, (int family, int type, int protocol, int kern), (family, type, protocol, kern), zero) \
	X(int, socket_post_create, fwd, security_socket_post_create, (struct socket *sock, int family, int type, int protocol, int kern), (sock, family, type, protocol, kern), zero) \
	X(int, socket_bind, fwd, security_socket_bind, (struct socket *sock, struct sockaddr *address, int addrlen), (sock, address, addrlen), zero) \
	X(int, socket_connect, fwd, security_socket_connect, (struct socket *sock, struct sockaddr *address, int addrlen), (sock, address, addrlen), zero) \
	X(int, socket_listen, fwd, security_socket_listen, (struct socket *sock, int backlog), (sock, backlog), zero) \
	X(int, socket_accept, fwd, security_socket_accept, (struct socket *sock, struct socket *newsock), (sock, newsock), zero) \
	X(int, socket_sendmsg, fwd, security_socket_sendmsg, (struct socket *sock, struct msghdr *msg, int size), (sock, msg, size), zero) \
	X(int, socket_recvmsg, fwd, security_socket_recvmsg, (struct socket *sock, struct msghdr *msg, int size, int flags), (sock, msg, size, flags), zero) \
	X(int, socket_getsockname, fwd, security_socket_getsockname, (struct socket *sock), (sock), zero) \
	X(int, socket_getpeername, fwd, security_socket_getpeername, (struct socket *sock), (sock), zero) \
	X(int, socket_getsockopt, fwd, security_socket_getsockopt, (struct socket *sock, int level, int optname), (sock, level, optname), zero) \
	X(int, socket_setsockopt, fwd, security_socket_setsockopt, (struct socket *sock, int level, int optname), (sock, level, optname), zero) \
	X(int, socket_shutdown, fwd, security_socket_shutdown, (struct socket *sock, int how), (sock, how), zero) \
	X(int, socket_sock_rcv_skb, fwd, security_sock_rcv_skb, (struct sock *sk, struct sk_buff *skb), (sk, skb), zero) \
	X(int, socket_getpeersec_stream, fwd, security_socket_getpeersec_stream, (struct socket *sock, char *optval, int *optlen, unsigned len), (sock, optval, optlen, len), enoprotoopt) \
	X(int, socket_getpeersec_dgram, fwd, security_socket_getpeersec_dgram, (struct socket *sock, struct sk_buff *skb, u32 *secid), (sock, skb, secid), enoprotoopt) \
	X(int, sk_alloc_security, fwd, security_sk_alloc, (struct sock *sk, int family, gfp_t priority), (sk, family, priority), zero) \
	X(void, sk_free_security, fwd, security_sk_free, (struct sock *sk), (sk), none) \
	X(void, sk_clone_security, fwd, security_sk_clone, (const struct sock *sk, struct sock *newsk), (sk, newsk), none) \
	X(void, sk_getsecid, own, security_sk_getsecid, (struct sock *sk, u32 *secid), (), none) \
	X(void, sock_graft, fwd, security_sock_graft, (struct sock *sk, struct socket *parent), (sk, parent), none) \
	X(int, inet_conn_request, fwd, security_inet_conn_request, (struct sock *sk, struct sk_buff *skb, struct request_sock *req), (sk, skb, req), zero) \
	X(void, inet_csk_clone, fwd, security_inet_csk_clone, (struct sock *newsk, const struct request_sock *req), (newsk, req), none) \
	X(void, inet_conn_established, fwd, security_inet_conn_established, (struct sock *sk, struct sk_buff *skb), (sk, skb), none) \
	X(void, req_classify_flow, fwd, security_req_classify_flow, (const struct request_sock *req, struct flowi *fl), (req, fl), none) \
	X(int, tun_dev_create, fwd, security_tun_dev_create, (void), (), zero) \
	X(void, tun_dev_post_create, fwd, security_tun_dev_post_create, (struct sock *sk), (sk), none) \
	X(int, tun_dev_attach, fwd, security_tun_dev_attach, (struct sock *sk), (sk), zero) \
	X(int, key_alloc, fwd, security_key_alloc, (struct key *k, const cred *c, unsigned long flags), (k, c, flags), zero) \
	X(void, key_free, fwd, security_key_free, (struct key *k), (k), none) \
	X(int, key_permission, fwd, security_key_permission, (key_ref_t key_ref, const cred *c, key_perm_t perm), (key_ref, c, perm), zero) \
	X(int, key_getsecurity, fwd, security_key_getsecurity, (struct key *k, char **buffer), (k, buffer), own) \
	X(int, key_session_to_parent, fwd, security_key_session_to_parent, (const cred *c, const cred *parent_cred, struct key *k), (c, parent_cred, k), zero)

// Turns a row into one function pointer member, using only type, hook and params. The acct row,
// for example, becomes int (*acct)(struct file *file). The other columns are for expansions that
// write functions instead of members.
#define SECURITY_SLOT(type, hook, dispatch, dispatcher, params, args, fallback) type(*hook) params;
// One policy's set of hooks. A module may leave slots null when it fills the table in, and these
// have to receive their row's fallback before the table goes into use, since a forwarding
// dispatcher calls its slot without a test.
struct security_operations {
	// Takes 11 bytes. With 8-byte pointers the compiler adds 5 bytes of padding, so the first slot
	// starts at offset 16.
	char name[SECURITY_NAME_MAX + 1];
	// Row order becomes member order, so moving a row moves the offset of its slot and of those
	// between the old and the new place. The size assertion does not notice such a move.
	SECURITY_HOOKS(SECURITY_SLOT)
};
#undef SECURITY_SLOT
// 16 bytes of padded name and 169 pointers of 8 bytes make 1368. It catches a row added without a
// new count, and also a build with 4-byte pointers, where the name would be padded to 12 bytes
// only.
static_assert(sizeof(security_operations) == 16 + SECURITY_NR_SLOTS * sizeof(void *));

__BEGIN_C
extern security_operations default_security_ops;
// The active table. Dispatchers read this pointer on each call, so a table must be complete before
// it is stored here and must stay in memory for as long as it is active.
extern security_operations *security_ops;
int security_init(void);
// Completes a table by giving its null slots the fallbacks named in SECURITY_HOOKS. It has to run
// before the table becomes active, because a null slot would be called as a function.
void security_fixup_ops(security_operations *ops);
// Registration can be refused, so a module must look at the result and must not go on as if its
// hooks were in force.
[[nodiscard]] int register_security(security_operations *ops);
// Tells a module whether it is the one to be used, which it should ask before it registers. The
// result is a yes or no, not an errno.
int security_module_enable(security_operations *ops);
// Sized like the name member of security_operations, ten characters and a terminator, so the two
// can be compared whole.
extern char chosen_lsm[SECURITY_NAME_MAX + 1];

// Capability checks: 0 when held. security_capable asks for the current
// task's effective set; the real forms for another task's objective one.
[[nodiscard]] int security_capable(int cap);
// The capable slot wants a task, its credentials, the capability and an audit flag. Callers give
// only the task and the capability; the dispatcher supplies the other two, which is why the row is
// marked "own" and this prototype differs from it.
[[nodiscard]] int security_real_capable(task_struct *tsk, int cap);
// Asks the same slot as security_real_capable and differs in the audit argument. It suits a caller
// that merely probes for a capability and for which a refusal is no event worth recording.
[[nodiscard]] int security_real_capable_noaudit(task_struct *tsk, int cap);
// This and the next two calls share the vm_enough_memory slot, which takes an mm and a page count.
// Here the mm is not the caller's to choose; the _mm form below takes it as an argument, and the
// _kern form is for memory charged on the kernel's behalf. The count is in pages, not bytes.
[[nodiscard]] int security_vm_enough_memory(long pages);
[[nodiscard]] int security_vm_enough_memory_mm(mm_struct *mm, long pages);
[[nodiscard]] int security_vm_enough_memory_kern(long pages);
// The dispatcher for the inode_alloc_security slot. Its row gives a longer name, which has no
// prototype here, so search for this one when looking for callers. It can fail, and then the inode
// must not be used; security_inode_free is the counterpart.
[[nodiscard]] int security_inode_alloc(inode *inode);
// No row carries this name. It labels a flow from a socket by way of the sk_getsecid slot, whose
// u32 pointer receives the label. It returns nothing, so a caller cannot learn of a failure.
void security_sk_classify_flow(sock *sk, flowi *fl);
// Here the current task is the one that wants to trace, and child is its target. In
// security_ptrace_traceme the roles are turned round: the current task offers itself and the
// argument is the tracer. Mixing the two up would check the wrong side.
[[nodiscard]] int security_ptrace_access_check(task_struct *child, unsigned int mode);
[[nodiscard]] int security_ptrace_traceme(task_struct *parent);
// Reads the three capability sets of target into the caller's variables. They hold an answer only
// when the call returns 0.
[[nodiscard]] int security_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
// Writes the requested sets into new_cred, which is not yet in force, and judges them against old.
// On an error the caller has to drop new_cred instead of committing it.
[[nodiscard]] int security_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
// The fallback is zero, so without a policy module this hook allows everything. The privilege
// check for the operation itself has to be made by the caller; the same holds for the other rows
// marked "zero".
[[nodiscard]] int security_acct(struct file *file);
[[nodiscard]] int security_sysctl(struct ctl_table *table, int op);
[[nodiscard]] int security_quotactl(int cmds, int type, int id, struct super_block *sb);
[[nodiscard]] int security_quota_on(struct dentry *dentry);
// Falls back to cap_syslog, so unlike the "zero" rows around it this call enforces a capability
// rule even with no policy module. security_settime below does the same through cap_settime.
[[nodiscard]] int security_syslog(int type);
[[nodiscard]] int security_settime(struct timespec *ts, struct timezone *tz);
// The first of the hooks that follow an exec. This one and security_bprm_check can still refuse
// it. The committing and committed hooks return void, so whatever may fail has to happen before
// them.
[[nodiscard]] int security_bprm_set_creds(struct binprm *bprm);
[[nodiscard]] int security_bprm_check(struct binprm *bprm);
[[nodiscard]] int security_bprm_secureexec(struct binprm *bprm);
// Called just before the new credentials take effect, when the old ones can still be seen; the
// committed hook comes just after. Neither can stop the exec.
void security_bprm_committing_creds(struct binprm *bprm);
void security_bprm_committed_creds(struct binprm *bprm);
// Pairs with security_sb_free. The slots are called sb_alloc_security and sb_free_security; many
// dispatchers for alloc and free slots drop that suffix, so a search for a slot name may miss its
// callers.
[[nodiscard]] int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
// Both buffers are writable: the module may move its own options out of orig and into copy, so the
// file system does not see options it cannot parse. The sizes are not passed, so both sides must
// agree on them beforehand.
[[nodiscard]] int security_sb_copy_data(char *orig, char *copy);
[[nodiscard]] int security_sb_kern_mount(struct super_block *sb, int flags, void *data);
[[nodiscard]] int security_sb_show_options(struct seq_file *m, struct super_block *sb);
[[nodiscard]] int security_sb_statfs(struct dentry *dentry);
// Asked before the mount is made, when it can still be refused. security_sb_check_sb comes later,
// when there is a vfsmount to look at, and can refuse as well.
[[nodiscard]] int security_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data);
[[nodiscard]] int security_sb_check_sb(struct vfsmount *mnt, struct path *path);
[[nodiscard]] int security_sb_umount(struct vfsmount *mnt, int flags);
// From here to security_sb_post_addmount the hooks return void: they tell the module how a mount
// or unmount went on and cannot change the outcome. A refusal must come from security_sb_umount,
// security_sb_mount or security_sb_check_sb.
void security_sb_umount_close(struct vfsmount *mnt);
void security_sb_umount_busy(struct vfsmount *mnt);
void security_sb_post_remount(struct vfsmount *mnt, unsigned long flags, void *data);
void security_sb_post_addmount(struct vfsmount *mnt, struct path *mountpoint);
// Asks before the root is swapped; the post form below reports it afterwards with the same two
// paths and cannot undo it.
[[nodiscard]] int security_sb_pivotroot(struct path *old_path, struct path *new_path);
void security_sb_post_pivotroot(struct path *old_path, struct path *new_path);
// Its fallback is the hand-written default_sb_set_mnt_opts instead of a plain zero, since a zero
// would claim that options had been applied when no module was there to do so.
[[nodiscard]] int security_sb_set_mnt_opts(struct super_block *sb, security_mnt_opts *opts);
void security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb);
[[nodiscard]] int security_sb_parse_opts_str(char *options, security_mnt_opts *opts);
void security_inode_free(struct inode *inode);
// Tells whether a change to the file means that privileges stored with it must go;
// security_inode_killpriv then removes them. Both fall back to capability rules, so file
// capabilities are dealt with when no module is loaded. Ask this one first.
[[nodiscard]] int security_inode_need_killpriv(struct dentry *dentry);
[[nodiscard]] int security_inode_killpriv(struct dentry *dentry);
// Answers only through *secid. Its row therefore names a hand-written fallback: an empty one would
// leave the caller's variable unset, with no return value to show it. The task and ipc forms are
// marked the same way.
void security_inode_getsecid(const struct inode *inode, u32 *secid);
// Checks the use of a file that is already open, so access can be refused after the open
// succeeded. security_dentry_open covers the open itself and is given the credentials to judge by.
[[nodiscard]] int security_file_permission(struct file *file, int mask);
[[nodiscard]] int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
[[nodiscard]] int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
// The one file_ hook that falls back to a capability rule. reqprot is the protection the program
// asked for and prot the one to be applied, so a module can tell them apart. addr_only marks a
// call that wants just the address judged, when the other arguments say nothing useful.
[[nodiscard]] int security_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only);
// Works on an existing mapping, hence the vma in place of a file and an address. The two
// protections have the same meaning as in security_file_mmap.
[[nodiscard]] int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
[[nodiscard]] int security_file_lock(struct file *file, unsigned int cmd);
[[nodiscard]] int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int security_file_set_fowner(struct file *file);
// tsk is the task about to get the signal, which need not be the current one. The owner data in
// fown stands for whoever asked for the signal, so do not judge by the current task.
[[nodiscard]] int security_file_send_sigiotask(task_struct *tsk, struct fown_struct *fown, int sig);
// For a file that arrives from another process, as through a Unix socket. The receiver never
// opened it, so security_dentry_open was not asked on its behalf.
[[nodiscard]] int security_file_receive(struct file *file);
[[nodiscard]] int security_dentry_open(struct file *file, const cred *c);
[[nodiscard]] int security_task_create(unsigned long clone_flags);
// Both this hook and security_prepare_creds may have to allocate, hence the gfp argument and a
// result that must be checked. security_cred_free releases what they attached.
[[nodiscard]] int security_cred_alloc_blank(cred *c, gfp_t gfp);
void security_cred_free(cred *c);
// The slot is cred_prepare; for this hook, commit and transfer the dispatcher turns the words
// round. In all three the new credentials come first, and old is const and must stay untouched.
[[nodiscard]] int security_prepare_creds(cred *new_cred, const cred *old, gfp_t gfp);
// Returns void because credentials are past refusal when they are committed. Objections belong in
// security_prepare_creds or in the hook for the change in question, such as
// security_task_fix_setuid.
void security_commit_creds(cred *new_cred, const cred *old);
void security_transfer_creds(cred *new_cred, const cred *old);
// Gives new_cred the label named by secid, for kernel work done on behalf of someone else.
// security_kernel_create_files_as takes the label from an inode instead. Both change only the
// credentials passed in, so these still have to be put to use by the caller.
[[nodiscard]] int security_kernel_act_as(cred *new_cred, u32 secid);
[[nodiscard]] int security_kernel_create_files_as(cred *new_cred, struct inode *inode);
[[nodiscard]] int security_kernel_module_request(void);
// The meaning of the ids depends on flags, one of the LSM_SETID_ values. With LSM_SETID_RES and
// ids 1, 2, 3 they are the new real, effective and saved ids. Calls with fewer ids leave the rest
// without meaning, so look at flags before reading id1 or id2.
[[nodiscard]] int security_task_setuid(uid_t id0, uid_t id1, uid_t id2, int flags);
// Sees the change as whole credentials rather than raw ids, and may adjust new_cred. Its fallback
// is cap_task_fix_setuid, whereas security_task_setuid falls back to zero, so leaving this call
// out would also lose the capability changes that go with a change of user id.
[[nodiscard]] int security_task_fix_setuid(cred *new_cred, const cred *old, int flags);
// There is no fix hook for group ids as there is for user ids; capabilities follow the user id
// alone.
[[nodiscard]] int security_task_setgid(gid_t id0, gid_t id1, gid_t id2, int flags);
[[nodiscard]] int security_task_setpgid(task_struct *p, pid_t pgid);
[[nodiscard]] int security_task_getpgid(task_struct *p);
[[nodiscard]] int security_task_getsid(task_struct *p);
void security_task_getsecid(task_struct *p, u32 *secid);
[[nodiscard]] int security_task_setgroups(struct group_info *gi);
// Falls back to a capability rule, as do security_task_setioprio and security_task_setscheduler.
// The matching hooks that only read a priority or a policy fall back to zero and so refuse nothing
// without a module.
[[nodiscard]] int security_task_setnice(task_struct *p, int nice);
[[nodiscard]] int security_task_setioprio(task_struct *p, int ioprio);
[[nodiscard]] int security_task_getioprio(task_struct *p);
// Has no task argument, so it can only speak about the current task. It runs before new_rlim is
// stored; the old limit is still in place for comparison.
[[nodiscard]] int security_task_setrlimit(unsigned int resource, struct rlimit *new_rlim);
[[nodiscard]] int security_task_setscheduler(task_struct *p, int policy, struct sched_param *lp);
[[nodiscard]] int security_task_getscheduler(task_struct *p);
[[nodiscard]] int security_task_movememory(task_struct *p);
// p is the receiver. secid lets the caller name a sender by label when the current task is not the
// one that caused the signal.
[[nodiscard]] int security_task_kill(task_struct *p, struct siginfo *info, int sig, u32 secid);
[[nodiscard]] int security_task_wait(task_struct *p);
// Passes on the raw prctl arguments, whose meaning depends on option. The fallback is
// cap_task_prctl, so capability-related options work without a module; the caller must not skip
// the hook for options it does not know.
[[nodiscard]] int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
void security_task_to_inode(task_struct *p, struct inode *inode);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
// The System V objects follow one pattern: an alloc hook that can fail, a void free hook for the
// same object, and hooks for single operations in between. When alloc fails, the object must not
// be made visible to others.
[[nodiscard]] int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
[[nodiscard]] int security_msg_queue_alloc(struct msg_queue *msq);
void security_msg_queue_free(struct msg_queue *msq);
// For getting hold of a queue that exists already, while security_msg_queue_alloc covers a new
// one. The shm and sem forms work alike.
[[nodiscard]] int security_msg_queue_associate(struct msg_queue *msq, int msqflg);
[[nodiscard]] int security_msg_queue_msgctl(struct msg_queue *msq, int cmd);
[[nodiscard]] int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
// target is the task that is to get the message, which is passed because a sender may hand it over
// directly to a waiting receiver. Checking the current task here would then judge the sender.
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
// sops holds nsops operations that are judged together, as they are carried out together or not at
// all. alter is nonzero when at least one would change a semaphore, so a module can ask for write
// access only then.
[[nodiscard]] int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter);
// Both netlink hooks fall back to capability rules. A message may be handled outside the sender's
// own context, so what the receiver needs to know about the sender must be tied to skb at this
// point.
[[nodiscard]] int security_netlink_send(struct sock *sk, struct sk_buff *skb);
// cap is the capability the sender of skb must have for the request to be obeyed. The slot gets
// the buffer and not a task, so the decision rests on what came with the message.
[[nodiscard]] int security_netlink_recv(struct sk_buff *skb, int cap);
// Falls back to EINVAL, as does security_setprocattr: without a module there is no such attribute
// to read or set, and a zero would look like success.
[[nodiscard]] int security_getprocattr(task_struct *p, char *name, char **value);
[[nodiscard]] int security_setprocattr(task_struct *p, char *name, void *value, size_t size);
// Translates a numeric label to text. The text belongs to the module and goes back through
// security_release_secctx, not through a plain free. Without a module the call reports EOPNOTSUPP,
// there is no text, and the release does nothing.
[[nodiscard]] int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
[[nodiscard]] int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void security_release_secctx(char *secdata, u32 seclen);
// Tells the module the label of an inode whose context is known from elsewhere, and needs only the
// inode. security_inode_setsecctx takes a dentry because it is meant to change the stored label as
// well.
[[nodiscard]] int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
[[nodiscard]] int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
// The fallback returns 0 without touching ctx or ctxlen, so give both a value before the call.
[[nodiscard]] int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);
// sock is the connecting end, other the socket it connects to, and newsk the new sock made for the
// far end of the connection, which can be labelled here.
[[nodiscard]] int security_unix_stream_connect(struct socket *sock, struct socket *other, struct sock *newsk);
[[nodiscard]] int security_unix_may_send(struct socket *sock, struct socket *other);
// Asked before there is a socket, hence no socket argument. security_socket_post_create follows
// with the new socket, where a label can be attached, and can still fail, so its caller must be
// ready to tear the socket down. kern is nonzero for a socket the kernel makes for itself.
[[nodiscard]] int security_socket_create(int family, int type, int protocol, int kern);
[[nodiscard]] int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
[[nodiscard]] int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
[[nodiscard]] int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
[[nodiscard]] int security_socket_listen(struct socket *sock, int backlog);
// newsock is the socket that will stand for the accepted connection, and sock the listening one.
[[nodiscard]] int security_socket_accept(struct socket *sock, struct socket *newsock);
[[nodiscard]] int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
[[nodiscard]] int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
[[nodiscard]] int security_socket_getsockname(struct socket *sock);
[[nodiscard]] int security_socket_getpeername(struct socket *sock);
[[nodiscard]] int security_socket_getsockopt(struct socket *sock, int level, int optname);
[[nodiscard]] int security_socket_setsockopt(struct socket *sock, int level, int optname);
[[nodiscard]] int security_socket_shutdown(struct socket *sock, int how);
// The slot is called socket_sock_rcv_skb. It judges a packet on its way to sk, when the current
// task may have nothing to do with the socket, so the decision should rest on the two arguments.
[[nodiscard]] int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
// Serves a socket option that asks for the peer's label, so the fallback is ENOPROTOOPT: without a
// module the option looks unknown. The datagram form returns a numeric label for one skb, because
// each datagram can have another sender.
[[nodiscard]] int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len);
[[nodiscard]] int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
[[nodiscard]] int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
// Copies the security state to a sock made from another. It returns void, so the memory for newsk
// must already be there from security_sk_alloc.
void security_sk_clone(const struct sock *sk, struct sock *newsk);
void security_sock_graft(struct sock *sk, struct socket *parent);
// The incoming TCP hooks run in the order of the handshake: this one for the request, then
// security_inet_csk_clone when a sock is made from it. Only this one can refuse; what the later
// one needs has to be kept in req.
[[nodiscard]] int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
void security_req_classify_flow(const struct request_sock *req, struct flowi *fl);
// Takes no argument because the device does not exist yet. security_tun_dev_post_create labels its
// sock afterwards, and security_tun_dev_attach is asked when an existing device is taken up again.
[[nodiscard]] int security_tun_dev_create(void);
void security_tun_dev_post_create(struct sock *sk);
[[nodiscard]] int security_tun_dev_attach(struct sock *sk);
[[nodiscard]] int security_key_alloc(struct key *k, const cred *c, unsigned long flags);
void security_key_free(struct key *k);
// Takes a key_ref_t and not a key pointer, because the answer may depend on how the key was
// reached as well as on which key it is.
[[nodiscard]] int security_key_permission(key_ref_t key_ref, const cred *c, key_perm_t perm);
// Hands back text through *buffer, so it has a hand-written fallback that can give the caller a
// defined result when no module labels keys.
[[nodiscard]] int security_key_getsecurity(struct key *k, char **buffer);
[[nodiscard]] int security_key_session_to_parent(const cred *c, const cred *parent_cred, struct key *k);
// Yields the name, value and length of an attribute to store with a new inode. The fallback is
// EOPNOTSUPP, which a caller should take as "no label to store" and not as a failed creation. The
// outputs count only when it returns 0.
[[nodiscard]] int security_inode_init_security(struct inode *inode, struct inode *dir, char **name, void **value, size_t *len);
// The hooks from here to security_inode_rename judge a change in a directory before it is made.
// Their rows are marked "own": the dispatcher tests something first, so a module cannot count on
// seeing each such change.
[[nodiscard]] int security_inode_create(struct inode *dir, struct dentry *dentry, int mode);
[[nodiscard]] int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
[[nodiscard]] int security_inode_unlink(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
[[nodiscard]] int security_inode_mkdir(struct inode *dir, struct dentry *dentry, int mode);
[[nodiscard]] int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int security_inode_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev);
// The only one of these that gets two directories, since a rename takes a name out of one and puts
// it into the other. They may be the same directory, and new_dentry may have an inode already,
// which the rename would replace.
[[nodiscard]] int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);
[[nodiscard]] int security_inode_readlink(struct dentry *dentry);
[[nodiscard]] int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd);
// mask holds the kinds of access wanted. This comes in addition to the ordinary mode bits, so a 0
// means only that the module has no objection.
[[nodiscard]] int security_inode_permission(struct inode *inode, int mask);
[[nodiscard]] int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
[[nodiscard]] int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
void security_inode_delete(struct inode *inode);
// Falls back to a capability rule, as security_inode_removexattr does, because an attribute with
// the security prefix can carry privileges. Reading and listing fall back to zero.
[[nodiscard]] int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
// Reports an attribute that has been written, with the arguments of the hook above. It returns
// void, so it can bring the module's own copy of a label up to date but cannot take the write
// back.
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int security_inode_getxattr(struct dentry *dentry, const char *name);
[[nodiscard]] int security_inode_listxattr(struct dentry *dentry);
[[nodiscard]] int security_inode_removexattr(struct dentry *dentry, const char *name);
// alloc says whether the caller wants the value itself through *buffer. Without a module this and
// security_inode_setsecurity give EOPNOTSUPP, which differs from an attribute that is merely
// absent.
[[nodiscard]] int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc);
[[nodiscard]] int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
[[nodiscard]] int security_ipc_permission(kern_ipc_perm *ipcp, short flag);
// Tells the module that a dentry is being joined to an inode, the first moment at which a path to
// the inode is at hand. inode can be null for a name that does not exist.
void security_d_instantiate(struct dentry *dentry, struct inode *inode);

// The capability rules: the defaults of the slots that carry one.
[[nodiscard]] int cap_ptrace_access_check(task_struct *child, unsigned int mode);
// These functions go straight into slots, so each one named in a row through "cap" must keep the
// exact parameters of that row, and renaming a hook means renaming its rule too.
[[nodiscard]] int cap_ptrace_traceme(task_struct *parent);
int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
[[nodiscard]] int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
// The credentials are passed apart from the task, so a check can be made against other ones than
// those the task acts with. c is what gets tested.
[[nodiscard]] int cap_capable(task_struct *tsk, const cred *c, int cap, int audit);
[[nodiscard]] int cap_syslog(int type);
[[nodiscard]] int cap_settime(struct timespec *ts, struct timezone *tz);
// Takes the mm as the slot does, unlike security_vm_enough_memory, which leaves it out.
[[nodiscard]] int cap_vm_enough_memory(struct mm_struct *mm, long pages);
[[nodiscard]] int cap_bprm_set_creds(struct binprm *bprm);
int cap_bprm_secureexec(struct binprm *bprm);
[[nodiscard]] int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int cap_inode_removexattr(struct dentry *dentry, const char *name);
[[nodiscard]] int cap_inode_need_killpriv(struct dentry *dentry);
[[nodiscard]] int cap_inode_killpriv(struct dentry *dentry);
[[nodiscard]] int cap_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only);
[[nodiscard]] int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags);
[[nodiscard]] int cap_task_setnice(task_struct *p, int nice);
[[nodiscard]] int cap_task_setioprio(task_struct *p, int ioprio);
[[nodiscard]] int cap_task_setscheduler(task_struct *p, int policy, struct sched_param *lp);
[[nodiscard]] int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_netlink_send(struct sock *sk, struct sk_buff *skb);
[[nodiscard]] int cap_netlink_recv(struct sk_buff *skb, int cap);
// The exec rule without a binprm: everything it depends on comes in as arguments, and the results
// go to new_cred, *per_clear and *raised_effective. The struct keyword before cpu_vfs_cap_data is
// needed, since this is the first mention of a type that is defined further down.
[[nodiscard]] int cap_bprm_compute_creds(const cred *old, cred *new_cred, const struct cpu_vfs_cap_data *file_caps,
			   unsigned unsafe, bool is_init, const char *filename, unsigned *per_clear,
			   bool *raised_effective);
// Turns the stored bytes into cpu_vfs_cap_data, apart from the reading. ret is the outcome of that
// reading, signed so that it can be an error as well as a length; raw means something only for a
// length.
[[nodiscard]] int cap_decode_disk_caps(const u8 *raw, long ret, struct cpu_vfs_cap_data *cpu_caps);
// Reads the attribute of a file and decodes it in one step. When it fails, cpu_caps must not be
// used.
[[nodiscard]] int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
// Lower bounds for the addresses a program may map, which keep the pages around null out of its
// reach. They are kept as two variables, so changing one does not by itself change the other.
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
__END_C

// The in-memory form of the "security.capability" attribute.
struct cpu_vfs_cap_data {
	// Two things in one word: the format revision in the top byte and flags below it. Separate
	// them with the masks that follow before comparing.
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};
// With magic_etc 0x02000001, for example, the mask leaves 0x02000000, revision 2, and the low bit
// says that the effective flag is set. Comparing the whole word with a revision would miss files
// that have the flag.
#define VFS_CAP_REVISION_MASK 0xFF000000U
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001U
#define VFS_CAP_REVISION_1 0x01000000U
#define VFS_CAP_REVISION_2 0x02000000U
// Sizes of the stored attribute in bytes. Both start with the 4-byte magic word; revision 1 adds
// one pair of 32-bit permitted and inheritable words, 4 + 8 = 12, and revision 2 adds two pairs, 4
// + 16 = 20. The length and the revision have to agree.
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
// The prefix has 9 characters, but sizeof gives 10 with the terminator, so a prefix comparison
// must subtract one. The capability name starts with it too and has to be tested first where it
// gets a rule of its own.
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_NAME_CAPS "security.capability"

// Kinds of set-id change passed to task_setuid/task_fix_setuid.
#define LSM_SETID_ID 1
// For setreuid and setregid, where only the first two ids count. The values are separate bits, yet
// each call passes just one of them.
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
// For a change of the file system id alone; the real, effective and saved ids stay as they are.
#define LSM_SETID_FS 8
