// The default hooks, the start-up fill of the table, and the dispatchers
// that only forward. Generated from the slot list; the dispatchers that
// test something first are in security/security.cc.
#include "vorix/errno.h"
#include "vorix/security.h"

static int default_acct(struct file *file)
{
	return 0;
}
static int default_sysctl(struct ctl_table *table, int op)
{
	return 0;
}
static int default_quotactl(int cmds, int type, int id, struct super_block *sb)
{
	return 0;
}
static int default_quota_on(struct dentry *dentry)
{
	return 0;
}
static int default_bprm_check_security(struct binprm *bprm)
{
	return 0;
}
static void default_bprm_committing_creds(struct binprm *bprm) {}
static void default_bprm_committed_creds(struct binprm *bprm) {}
static int default_sb_alloc_security(struct super_block *sb)
{
	return 0;
}
static void default_sb_free_security(struct super_block *sb) {}
static int default_sb_copy_data(char *orig, char *copy)
{
	return 0;
}
static int default_sb_kern_mount(struct super_block *sb, int flags, void *data)
{
	return 0;
}
static int default_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	return 0;
}
static int default_sb_statfs(struct dentry *dentry)
{
	return 0;
}
static int default_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data)
{
	return 0;
}
static int default_sb_check_sb(struct vfsmount *mnt, struct path *path)
{
	return 0;
}
static int default_sb_umount(struct vfsmount *mnt, int flags)
{
	return 0;
}
static void default_sb_umount_close(struct vfsmount *mnt) {}
static void default_sb_umount_busy(struct vfsmount *mnt) {}
static void default_sb_post_remount(struct vfsmount *mnt, unsigned long flags, void *data) {}
static void default_sb_post_addmount(struct vfsmount *mnt, struct path *mountpoint) {}
static int default_sb_pivotroot(struct path *old_path, struct path *new_path)
{
	return 0;
}
static void default_sb_post_pivotroot(struct path *old_path, struct path *new_path) {}
static int default_sb_set_mnt_opts(struct super_block *sb, security_mnt_opts *opts)
{
	return opts->num_mnt_opts ? -EOPNOTSUPP : 0;
}
static void default_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb) {}
static int default_sb_parse_opts_str(char *options, security_mnt_opts *opts)
{
	return 0;
}
static int default_inode_alloc_security(struct inode *inode)
{
	return 0;
}
static void default_inode_free_security(struct inode *inode) {}
static int default_inode_init_security(struct inode *inode, struct inode *dir, char **name, void **value, size_t *len)
{
	return -EOPNOTSUPP;
}
static int default_inode_create(struct inode *dir, struct dentry *dentry, int mode)
{
	return 0;
}
static int default_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	return 0;
}
static int default_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	return 0;
}
static int default_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
	return 0;
}
static int default_inode_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	return 0;
}
static int default_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	return 0;
}
static int default_inode_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev)
{
	return 0;
}
static int default_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	return 0;
}
static int default_inode_readlink(struct dentry *dentry)
{
	return 0;
}
static int default_inode_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	return 0;
}
static int default_inode_permission(struct inode *inode, int mask)
{
	return 0;
}
static int default_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	return 0;
}
static int default_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
	return 0;
}
static void default_inode_delete(struct inode *inode) {}
static void default_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {}
static int default_inode_getxattr(struct dentry *dentry, const char *name)
{
	return 0;
}
static int default_inode_listxattr(struct dentry *dentry)
{
	return 0;
}
static int default_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
	return -EOPNOTSUPP;
}
static int default_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return -EOPNOTSUPP;
}
static int default_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	return 0;
}
static void default_inode_getsecid(const struct inode *inode, u32 *secid)
{
	*secid = 0;
}
static int default_file_permission(struct file *file, int mask)
{
	return 0;
}
static int default_file_alloc_security(struct file *file)
{
	return 0;
}
static void default_file_free_security(struct file *file) {}
static int default_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return 0;
}
static int default_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	return 0;
}
static int default_file_lock(struct file *file, unsigned int cmd)
{
	return 0;
}
static int default_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return 0;
}
static int default_file_set_fowner(struct file *file)
{
	return 0;
}
static int default_file_send_sigiotask(task_struct *tsk, struct fown_struct *fown, int sig)
{
	return 0;
}
static int default_file_receive(struct file *file)
{
	return 0;
}
static int default_dentry_open(struct file *file, const cred *c)
{
	return 0;
}
static int default_task_create(unsigned long clone_flags)
{
	return 0;
}
static int default_cred_alloc_blank(cred *c, gfp_t gfp)
{
	return 0;
}
static void default_cred_free(cred *c) {}
static int default_cred_prepare(cred *new_cred, const cred *old, gfp_t gfp)
{
	return 0;
}
static void default_cred_commit(cred *new_cred, const cred *old) {}
static void default_cred_transfer(cred *new_cred, const cred *old) {}
static int default_kernel_act_as(cred *new_cred, u32 secid)
{
	return 0;
}
static int default_kernel_create_files_as(cred *new_cred, struct inode *inode)
{
	return 0;
}
static int default_kernel_module_request(void)
{
	return 0;
}
static int default_task_setuid(uid_t id0, uid_t id1, uid_t id2, int flags)
{
	return 0;
}
static int default_task_setgid(gid_t id0, gid_t id1, gid_t id2, int flags)
{
	return 0;
}
static int default_task_setpgid(task_struct *p, pid_t pgid)
{
	return 0;
}
static int default_task_getpgid(task_struct *p)
{
	return 0;
}
static int default_task_getsid(task_struct *p)
{
	return 0;
}
static void default_task_getsecid(task_struct *p, u32 *secid)
{
	*secid = 0;
}
static int default_task_setgroups(struct group_info *gi)
{
	return 0;
}
static int default_task_getioprio(task_struct *p)
{
	return 0;
}
static int default_task_setrlimit(unsigned int resource, struct rlimit *new_rlim)
{
	return 0;
}
static int default_task_getscheduler(task_struct *p)
{
	return 0;
}
static int default_task_movememory(task_struct *p)
{
	return 0;
}
static int default_task_kill(task_struct *p, struct siginfo *info, int sig, u32 secid)
{
	return 0;
}
static int default_task_wait(task_struct *p)
{
	return 0;
}
static void default_task_to_inode(task_struct *p, struct inode *inode) {}
static int default_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	return 0;
}
static void default_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
}
static int default_msg_msg_alloc_security(struct msg_msg *msg)
{
	return 0;
}
static void default_msg_msg_free_security(struct msg_msg *msg) {}
static int default_msg_queue_alloc_security(struct msg_queue *msq)
{
	return 0;
}
static void default_msg_queue_free_security(struct msg_queue *msq) {}
static int default_msg_queue_associate(struct msg_queue *msq, int msqflg)
{
	return 0;
}
static int default_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
	return 0;
}
static int default_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg)
{
	return 0;
}
static int default_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, task_struct *target, long type, int mode)
{
	return 0;
}
static int default_shm_alloc_security(struct shmid_kernel *shp)
{
	return 0;
}
static void default_shm_free_security(struct shmid_kernel *shp) {}
static int default_shm_associate(struct shmid_kernel *shp, int shmflg)
{
	return 0;
}
static int default_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
	return 0;
}
static int default_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg)
{
	return 0;
}
static int default_sem_alloc_security(struct sem_array *sma)
{
	return 0;
}
static void default_sem_free_security(struct sem_array *sma) {}
static int default_sem_associate(struct sem_array *sma, int semflg)
{
	return 0;
}
static int default_sem_semctl(struct sem_array *sma, int cmd)
{
	return 0;
}
static int default_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter)
{
	return 0;
}
static void default_d_instantiate(struct dentry *dentry, struct inode *inode) {}
static int default_getprocattr(task_struct *p, char *name, char **value)
{
	return -EINVAL;
}
static int default_setprocattr(task_struct *p, char *name, void *value, size_t size)
{
	return -EINVAL;
}
static int default_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return -EOPNOTSUPP;
}
static int default_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return -EOPNOTSUPP;
}
static void default_release_secctx(char *secdata, u32 seclen) {}
static int default_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	return 0;
}
static int default_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return 0;
}
static int default_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	return 0;
}
static int default_unix_stream_connect(struct socket *sock, struct socket *other, struct sock *newsk)
{
	return 0;
}
static int default_unix_may_send(struct socket *sock, struct socket *other)
{
	return 0;
}
static int default_socket_create(int family, int type, int protocol, int kern)
{
	return 0;
}
static int default_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	return 0;
}
static int default_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return 0;
}
static int default_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return 0;
}
static int default_socket_listen(struct socket *sock, int backlog)
{
	return 0;
}
static int default_socket_accept(struct socket *sock, struct socket *newsock)
{
	return 0;
}
static int default_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return 0;
}
static int default_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return 0;
}
static int default_socket_getsockname(struct socket *sock)
{
	return 0;
}
static int default_socket_getpeername(struct socket *sock)
{
	return 0;
}
static int default_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return 0;
}
static int default_socket_setsockopt(struct socket *sock, int level, int optname)
{
	return 0;
}
static int default_socket_shutdown(struct socket *sock, int how)
{
	return 0;
}
static int default_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return 0;
}
static int default_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len)
{
	return -ENOPROTOOPT;
}
static int default_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	return -ENOPROTOOPT;
}
static int default_sk_alloc_security(struct sock *sk, int family, gfp_t priority)
{
	return 0;
}
static void default_sk_free_security(struct sock *sk) {}
static void default_sk_clone_security(const struct sock *sk, struct sock *newsk) {}
static void default_sk_getsecid(struct sock *sk, u32 *secid) {}
static void default_sock_graft(struct sock *sk, struct socket *parent) {}
static int default_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	return 0;
}
static void default_inet_csk_clone(struct sock *newsk, const struct request_sock *req) {}
static void default_inet_conn_established(struct sock *sk, struct sk_buff *skb) {}
static void default_req_classify_flow(const struct request_sock *req, struct flowi *fl) {}
static int default_tun_dev_create(void)
{
	return 0;
}
static void default_tun_dev_post_create(struct sock *sk) {}
static int default_tun_dev_attach(struct sock *sk)
{
	return 0;
}
static int default_key_alloc(struct key *k, const cred *c, unsigned long flags)
{
	return 0;
}
static void default_key_free(struct key *k) {}
static int default_key_permission(key_ref_t key_ref, const cred *c, key_perm_t perm)
{
	return 0;
}
static int default_key_getsecurity(struct key *k, char **buffer)
{
	*buffer = nullptr;
	return 0;
}
static int default_key_session_to_parent(const cred *c, const cred *parent_cred, struct key *k)
{
	return 0;
}

extern "C" void security_fixup_ops(security_operations *ops)
{
	if (!ops->ptrace_access_check)
		ops->ptrace_access_check = cap_ptrace_access_check;
	if (!ops->ptrace_traceme)
		ops->ptrace_traceme = cap_ptrace_traceme;
	if (!ops->capget)
		ops->capget = cap_capget;
	if (!ops->capset)
		ops->capset = cap_capset;
	if (!ops->capable)
		ops->capable = cap_capable;
	if (!ops->acct)
		ops->acct = default_acct;
	if (!ops->sysctl)
		ops->sysctl = default_sysctl;
	if (!ops->quotactl)
		ops->quotactl = default_quotactl;
	if (!ops->quota_on)
		ops->quota_on = default_quota_on;
	if (!ops->syslog)
		ops->syslog = cap_syslog;
	if (!ops->settime)
		ops->settime = cap_settime;
	if (!ops->vm_enough_memory)
		ops->vm_enough_memory = cap_vm_enough_memory;
	if (!ops->bprm_set_creds)
		ops->bprm_set_creds = cap_bprm_set_creds;
	if (!ops->bprm_check_security)
		ops->bprm_check_security = default_bprm_check_security;
	if (!ops->bprm_secureexec)
		ops->bprm_secureexec = cap_bprm_secureexec;
	if (!ops->bprm_committing_creds)
		ops->bprm_committing_creds = default_bprm_committing_creds;
	if (!ops->bprm_committed_creds)
		ops->bprm_committed_creds = default_bprm_committed_creds;
	if (!ops->sb_alloc_security)
		ops->sb_alloc_security = default_sb_alloc_security;
	if (!ops->sb_free_security)
		ops->sb_free_security = default_sb_free_security;
	if (!ops->sb_copy_data)
		ops->sb_copy_data = default_sb_copy_data;
	if (!ops->sb_kern_mount)
		ops->sb_kern_mount = default_sb_kern_mount;
	if (!ops->sb_show_options)
		ops->sb_show_options = default_sb_show_options;
	if (!ops->sb_statfs)
		ops->sb_statfs = default_sb_statfs;
	if (!ops->sb_mount)
		ops->sb_mount = default_sb_mount;
	if (!ops->sb_check_sb)
		ops->sb_check_sb = default_sb_check_sb;
	if (!ops->sb_umount)
		ops->sb_umount = default_sb_umount;
	if (!ops->sb_umount_close)
		ops->sb_umount_close = default_sb_umount_close;
	if (!ops->sb_umount_busy)
		ops->sb_umount_busy = default_sb_umount_busy;
	if (!ops->sb_post_remount)
		ops->sb_post_remount = default_sb_post_remount;
	if (!ops->sb_post_addmount)
		ops->sb_post_addmount = default_sb_post_addmount;
	if (!ops->sb_pivotroot)
		ops->sb_pivotroot = default_sb_pivotroot;
	if (!ops->sb_post_pivotroot)
		ops->sb_post_pivotroot = default_sb_post_pivotroot;
	if (!ops->sb_set_mnt_opts)
		ops->sb_set_mnt_opts = default_sb_set_mnt_opts;
	if (!ops->sb_clone_mnt_opts)
		ops->sb_clone_mnt_opts = default_sb_clone_mnt_opts;
	if (!ops->sb_parse_opts_str)
		ops->sb_parse_opts_str = default_sb_parse_opts_str;
	if (!ops->inode_alloc_security)
		ops->inode_alloc_security = default_inode_alloc_security;
	if (!ops->inode_free_security)
		ops->inode_free_security = default_inode_free_security;
	if (!ops->inode_init_security)
		ops->inode_init_security = default_inode_init_security;
	if (!ops->inode_create)
		ops->inode_create = default_inode_create;
	if (!ops->inode_link)
		ops->inode_link = default_inode_link;
	if (!ops->inode_unlink)
		ops->inode_unlink = default_inode_unlink;
	if (!ops->inode_symlink)
		ops->inode_symlink = default_inode_symlink;
	if (!ops->inode_mkdir)
		ops->inode_mkdir = default_inode_mkdir;
	if (!ops->inode_rmdir)
		ops->inode_rmdir = default_inode_rmdir;
	if (!ops->inode_mknod)
		ops->inode_mknod = default_inode_mknod;
	if (!ops->inode_rename)
		ops->inode_rename = default_inode_rename;
	if (!ops->inode_readlink)
		ops->inode_readlink = default_inode_readlink;
	if (!ops->inode_follow_link)
		ops->inode_follow_link = default_inode_follow_link;
	if (!ops->inode_permission)
		ops->inode_permission = default_inode_permission;
	if (!ops->inode_setattr)
		ops->inode_setattr = default_inode_setattr;
	if (!ops->inode_getattr)
		ops->inode_getattr = default_inode_getattr;
	if (!ops->inode_delete)
		ops->inode_delete = default_inode_delete;
	if (!ops->inode_setxattr)
		ops->inode_setxattr = cap_inode_setxattr;
	if (!ops->inode_post_setxattr)
		ops->inode_post_setxattr = default_inode_post_setxattr;
	if (!ops->inode_getxattr)
		ops->inode_getxattr = default_inode_getxattr;
	if (!ops->inode_listxattr)
		ops->inode_listxattr = default_inode_listxattr;
	if (!ops->inode_removexattr)
		ops->inode_removexattr = cap_inode_removexattr;
	if (!ops->inode_need_killpriv)
		ops->inode_need_killpriv = cap_inode_need_killpriv;
	if (!ops->inode_killpriv)
		ops->inode_killpriv = cap_inode_killpriv;
	if (!ops->inode_getsecurity)
		ops->inode_getsecurity = default_inode_getsecurity;
	if (!ops->inode_setsecurity)
		ops->inode_setsecurity = default_inode_setsecurity;
	if (!ops->inode_listsecurity)
		ops->inode_listsecurity = default_inode_listsecurity;
	if (!ops->inode_getsecid)
		ops->inode_getsecid = default_inode_getsecid;
	if (!ops->file_permission)
		ops->file_permission = default_file_permission;
	if (!ops->file_alloc_security)
		ops->file_alloc_security = default_file_alloc_security;
	if (!ops->file_free_security)
		ops->file_free_security = default_file_free_security;
	if (!ops->file_ioctl)
		ops->file_ioctl = default_file_ioctl;
	if (!ops->file_mmap)
		ops->file_mmap = cap_file_mmap;
	if (!ops->file_mprotect)
		ops->file_mprotect = default_file_mprotect;
	if (!ops->file_lock)
		ops->file_lock = default_file_lock;
	if (!ops->file_fcntl)
		ops->file_fcntl = default_file_fcntl;
	if (!ops->file_set_fowner)
		ops->file_set_fowner = default_file_set_fowner;
	if (!ops->file_send_sigiotask)
		ops->file_send_sigiotask = default_file_send_sigiotask;
	if (!ops->file_receive)
		ops->file_receive = default_file_receive;
	if (!ops->dentry_open)
		ops->dentry_open = default_dentry_open;
	if (!ops->task_create)
		ops->task_create = default_task_create;
	if (!ops->cred_alloc_blank)
		ops->cred_alloc_blank = default_cred_alloc_blank;
	if (!ops->cred_free)
		ops->cred_free = default_cred_free;
	if (!ops->cred_prepare)
		ops->cred_prepare = default_cred_prepare;
	if (!ops->cred_commit)
		ops->cred_commit = default_cred_commit;
	if (!ops->cred_transfer)
		ops->cred_transfer = default_cred_transfer;
	if (!ops->kernel_act_as)
		ops->kernel_act_as = default_kernel_act_as;
	if (!ops->kernel_create_files_as)
		ops->kernel_create_files_as = default_kernel_create_files_as;
	if (!ops->kernel_module_request)
		ops->kernel_module_request = default_kernel_module_request;
	if (!ops->task_setuid)
		ops->task_setuid = default_task_setuid;
	if (!ops->task_fix_setuid)
		ops->task_fix_setuid = cap_task_fix_setuid;
	if (!ops->task_setgid)
		ops->task_setgid = default_task_setgid;
	if (!ops->task_setpgid)
		ops->task_setpgid = default_task_setpgid;
	if (!ops->task_getpgid)
		ops->task_getpgid = default_task_getpgid;
	if (!ops->task_getsid)
		ops->task_getsid = default_task_getsid;
	if (!ops->task_getsecid)
		ops->task_getsecid = default_task_getsecid;
	if (!ops->task_setgroups)
		ops->task_setgroups = default_task_setgroups;
	if (!ops->task_setnice)
		ops->task_setnice = cap_task_setnice;
	if (!ops->task_setioprio)
		ops->task_setioprio = cap_task_setioprio;
	if (!ops->task_getioprio)
		ops->task_getioprio = default_task_getioprio;
	if (!ops->task_setrlimit)
		ops->task_setrlimit = default_task_setrlimit;
	if (!ops->task_setscheduler)
		ops->task_setscheduler = cap_task_setscheduler;
	if (!ops->task_getscheduler)
		ops->task_getscheduler = default_task_getscheduler;
	if (!ops->task_movememory)
		ops->task_movememory = default_task_movememory;
	if (!ops->task_kill)
		ops->task_kill = default_task_kill;
	if (!ops->task_wait)
		ops->task_wait = default_task_wait;
	if (!ops->task_prctl)
		ops->task_prctl = cap_task_prctl;
	if (!ops->task_to_inode)
		ops->task_to_inode = default_task_to_inode;
	if (!ops->ipc_permission)
		ops->ipc_permission = default_ipc_permission;
	if (!ops->ipc_getsecid)
		ops->ipc_getsecid = default_ipc_getsecid;
	if (!ops->msg_msg_alloc_security)
		ops->msg_msg_alloc_security = default_msg_msg_alloc_security;
	if (!ops->msg_msg_free_security)
		ops->msg_msg_free_security = default_msg_msg_free_security;
	if (!ops->msg_queue_alloc_security)
		ops->msg_queue_alloc_security = default_msg_queue_alloc_security;
	if (!ops->msg_queue_free_security)
		ops->msg_queue_free_security = default_msg_queue_free_security;
	if (!ops->msg_queue_associate)
		ops->msg_queue_associate = default_msg_queue_associate;
	if (!ops->msg_queue_msgctl)
		ops->msg_queue_msgctl = default_msg_queue_msgctl;
	if (!ops->msg_queue_msgsnd)
		ops->msg_queue_msgsnd = default_msg_queue_msgsnd;
	if (!ops->msg_queue_msgrcv)
		ops->msg_queue_msgrcv = default_msg_queue_msgrcv;
	if (!ops->shm_alloc_security)
		ops->shm_alloc_security = default_shm_alloc_security;
	if (!ops->shm_free_security)
		ops->shm_free_security = default_shm_free_security;
	if (!ops->shm_associate)
		ops->shm_associate = default_shm_associate;
	if (!ops->shm_shmctl)
		ops->shm_shmctl = default_shm_shmctl;
	if (!ops->shm_shmat)
		ops->shm_shmat = default_shm_shmat;
	if (!ops->sem_alloc_security)
		ops->sem_alloc_security = default_sem_alloc_security;
	if (!ops->sem_free_security)
		ops->sem_free_security = default_sem_free_security;
	if (!ops->sem_associate)
		ops->sem_associate = default_sem_associate;
	if (!ops->sem_semctl)
		ops->sem_semctl = default_sem_semctl;
	if (!ops->sem_semop)
		ops->sem_semop = default_sem_semop;
	if (!ops->netlink_send)
		ops->netlink_send = cap_netlink_send;
	if (!ops->netlink_recv)
		ops->netlink_recv = cap_netlink_recv;
	if (!ops->d_instantiate)
		ops->d_instantiate = default_d_instantiate;
	if (!ops->getprocattr)
		ops->getprocattr = default_getprocattr;
	if (!ops->setprocattr)
		ops->setprocattr = default_setprocattr;
	if (!ops->secid_to_secctx)
		ops->secid_to_secctx = default_secid_to_secctx;
	if (!ops->secctx_to_secid)
		ops->secctx_to_secid = default_secctx_to_secid;
	if (!ops->release_secctx)
		ops->release_secctx = default_release_secctx;
	if (!ops->inode_notifysecctx)
		ops->inode_notifysecctx = default_inode_notifysecctx;
	if (!ops->inode_setsecctx)
		ops->inode_setsecctx = default_inode_setsecctx;
	if (!ops->inode_getsecctx)
		ops->inode_getsecctx = default_inode_getsecctx;
	if (!ops->unix_stream_connect)
		ops->unix_stream_connect = default_unix_stream_connect;
	if (!ops->unix_may_send)
		ops->unix_may_send = default_unix_may_send;
	if (!ops->socket_create)
		ops->socket_create = default_socket_create;
	if (!ops->socket_post_create)
		ops->socket_post_create = default_socket_post_create;
	if (!ops->socket_bind)
		ops->socket_bind = default_socket_bind;
	if (!ops->socket_connect)
		ops->socket_connect = default_socket_connect;
	if (!ops->socket_listen)
		ops->socket_listen = default_socket_listen;
	if (!ops->socket_accept)
		ops->socket_accept = default_socket_accept;
	if (!ops->socket_sendmsg)
		ops->socket_sendmsg = default_socket_sendmsg;
	if (!ops->socket_recvmsg)
		ops->socket_recvmsg = default_socket_recvmsg;
	if (!ops->socket_getsockname)
		ops->socket_getsockname = default_socket_getsockname;
	if (!ops->socket_getpeername)
		ops->socket_getpeername = default_socket_getpeername;
	if (!ops->socket_getsockopt)
		ops->socket_getsockopt = default_socket_getsockopt;
	if (!ops->socket_setsockopt)
		ops->socket_setsockopt = default_socket_setsockopt;
	if (!ops->socket_shutdown)
		ops->socket_shutdown = default_socket_shutdown;
	if (!ops->socket_sock_rcv_skb)
		ops->socket_sock_rcv_skb = default_socket_sock_rcv_skb;
	if (!ops->socket_getpeersec_stream)
		ops->socket_getpeersec_stream = default_socket_getpeersec_stream;
	if (!ops->socket_getpeersec_dgram)
		ops->socket_getpeersec_dgram = default_socket_getpeersec_dgram;
	if (!ops->sk_alloc_security)
		ops->sk_alloc_security = default_sk_alloc_security;
	if (!ops->sk_free_security)
		ops->sk_free_security = default_sk_free_security;
	if (!ops->sk_clone_security)
		ops->sk_clone_security = default_sk_clone_security;
	if (!ops->sk_getsecid)
		ops->sk_getsecid = default_sk_getsecid;
	if (!ops->sock_graft)
		ops->sock_graft = default_sock_graft;
	if (!ops->inet_conn_request)
		ops->inet_conn_request = default_inet_conn_request;
	if (!ops->inet_csk_clone)
		ops->inet_csk_clone = default_inet_csk_clone;
	if (!ops->inet_conn_established)
		ops->inet_conn_established = default_inet_conn_established;
	if (!ops->req_classify_flow)
		ops->req_classify_flow = default_req_classify_flow;
	if (!ops->tun_dev_create)
		ops->tun_dev_create = default_tun_dev_create;
	if (!ops->tun_dev_post_create)
		ops->tun_dev_post_create = default_tun_dev_post_create;
	if (!ops->tun_dev_attach)
		ops->tun_dev_attach = default_tun_dev_attach;
	if (!ops->key_alloc)
		ops->key_alloc = default_key_alloc;
	if (!ops->key_free)
		ops->key_free = default_key_free;
	if (!ops->key_permission)
		ops->key_permission = default_key_permission;
	if (!ops->key_getsecurity)
		ops->key_getsecurity = default_key_getsecurity;
	if (!ops->key_session_to_parent)
		ops->key_session_to_parent = default_key_session_to_parent;
}

extern "C" {
int security_ptrace_access_check(task_struct *child, unsigned int mode) { return security_ops->ptrace_access_check(child, mode); }
int security_ptrace_traceme(task_struct *parent) { return security_ops->ptrace_traceme(parent); }
int security_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted) { return security_ops->capget(target, effective, inheritable, permitted); }
int security_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted) { return security_ops->capset(new_cred, old, effective, inheritable, permitted); }
int security_acct(struct file *file) { return security_ops->acct(file); }
int security_sysctl(struct ctl_table *table, int op) { return security_ops->sysctl(table, op); }
int security_quotactl(int cmds, int type, int id, struct super_block *sb) { return security_ops->quotactl(cmds, type, id, sb); }
int security_quota_on(struct dentry *dentry) { return security_ops->quota_on(dentry); }
int security_syslog(int type) { return security_ops->syslog(type); }
int security_settime(struct timespec *ts, struct timezone *tz) { return security_ops->settime(ts, tz); }
int security_bprm_set_creds(struct binprm *bprm) { return security_ops->bprm_set_creds(bprm); }
int security_bprm_check(struct binprm *bprm) { return security_ops->bprm_check_security(bprm); }
int security_bprm_secureexec(struct binprm *bprm) { return security_ops->bprm_secureexec(bprm); }
void security_bprm_committing_creds(struct binprm *bprm) { security_ops->bprm_committing_creds(bprm); }
void security_bprm_committed_creds(struct binprm *bprm) { security_ops->bprm_committed_creds(bprm); }
int security_sb_alloc(struct super_block *sb) { return security_ops->sb_alloc_security(sb); }
void security_sb_free(struct super_block *sb) { security_ops->sb_free_security(sb); }
int security_sb_copy_data(char *orig, char *copy) { return security_ops->sb_copy_data(orig, copy); }
int security_sb_kern_mount(struct super_block *sb, int flags, void *data) { return security_ops->sb_kern_mount(sb, flags, data); }
int security_sb_show_options(struct seq_file *m, struct super_block *sb) { return security_ops->sb_show_options(m, sb); }
int security_sb_statfs(struct dentry *dentry) { return security_ops->sb_statfs(dentry); }
int security_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data) { return security_ops->sb_mount(dev_name, path, type, flags, data); }
int security_sb_check_sb(struct vfsmount *mnt, struct path *path) { return security_ops->sb_check_sb(mnt, path); }
int security_sb_umount(struct vfsmount *mnt, int flags) { return security_ops->sb_umount(mnt, flags); }
void security_sb_umount_close(struct vfsmount *mnt) { security_ops->sb_umount_close(mnt); }
void security_sb_umount_busy(struct vfsmount *mnt) { security_ops->sb_umount_busy(mnt); }
void security_sb_post_remount(struct vfsmount *mnt, unsigned long flags, void *data) { security_ops->sb_post_remount(mnt, flags, data); }
void security_sb_post_addmount(struct vfsmount *mnt, struct path *mountpoint) { security_ops->sb_post_addmount(mnt, mountpoint); }
int security_sb_pivotroot(struct path *old_path, struct path *new_path) { return security_ops->sb_pivotroot(old_path, new_path); }
void security_sb_post_pivotroot(struct path *old_path, struct path *new_path) { security_ops->sb_post_pivotroot(old_path, new_path); }
int security_sb_set_mnt_opts(struct super_block *sb, security_mnt_opts *opts) { return security_ops->sb_set_mnt_opts(sb, opts); }
void security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb) { security_ops->sb_clone_mnt_opts(oldsb, newsb); }
int security_sb_parse_opts_str(char *options, security_mnt_opts *opts) { return security_ops->sb_parse_opts_str(options, opts); }
void security_inode_free(struct inode *inode) { security_ops->inode_free_security(inode); }
int security_inode_need_killpriv(struct dentry *dentry) { return security_ops->inode_need_killpriv(dentry); }
int security_inode_killpriv(struct dentry *dentry) { return security_ops->inode_killpriv(dentry); }
void security_inode_getsecid(const struct inode *inode, u32 *secid) { security_ops->inode_getsecid(inode, secid); }
int security_file_permission(struct file *file, int mask) { return security_ops->file_permission(file, mask); }
int security_file_alloc(struct file *file) { return security_ops->file_alloc_security(file); }
void security_file_free(struct file *file) { security_ops->file_free_security(file); }
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return security_ops->file_ioctl(file, cmd, arg); }
int security_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only) { return security_ops->file_mmap(file, reqprot, prot, flags, addr, addr_only); }
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot) { return security_ops->file_mprotect(vma, reqprot, prot); }
int security_file_lock(struct file *file, unsigned int cmd) { return security_ops->file_lock(file, cmd); }
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg) { return security_ops->file_fcntl(file, cmd, arg); }
int security_file_set_fowner(struct file *file) { return security_ops->file_set_fowner(file); }
int security_file_send_sigiotask(task_struct *tsk, struct fown_struct *fown, int sig) { return security_ops->file_send_sigiotask(tsk, fown, sig); }
int security_file_receive(struct file *file) { return security_ops->file_receive(file); }
int security_dentry_open(struct file *file, const cred *c) { return security_ops->dentry_open(file, c); }
int security_task_create(unsigned long clone_flags) { return security_ops->task_create(clone_flags); }
int security_cred_alloc_blank(cred *c, gfp_t gfp) { return security_ops->cred_alloc_blank(c, gfp); }
void security_cred_free(cred *c) { security_ops->cred_free(c); }
int security_prepare_creds(cred *new_cred, const cred *old, gfp_t gfp) { return security_ops->cred_prepare(new_cred, old, gfp); }
void security_commit_creds(cred *new_cred, const cred *old) { security_ops->cred_commit(new_cred, old); }
void security_transfer_creds(cred *new_cred, const cred *old) { security_ops->cred_transfer(new_cred, old); }
int security_kernel_act_as(cred *new_cred, u32 secid) { return security_ops->kernel_act_as(new_cred, secid); }
int security_kernel_create_files_as(cred *new_cred, struct inode *inode) { return security_ops->kernel_create_files_as(new_cred, inode); }
int security_kernel_module_request(void) { return security_ops->kernel_module_request(); }
int security_task_setuid(uid_t id0, uid_t id1, uid_t id2, int flags) { return security_ops->task_setuid(id0, id1, id2, flags); }
int security_task_fix_setuid(cred *new_cred, const cred *old, int flags) { return security_ops->task_fix_setuid(new_cred, old, flags); }
int security_task_setgid(gid_t id0, gid_t id1, gid_t id2, int flags) { return security_ops->task_setgid(id0, id1, id2, flags); }
int security_task_setpgid(task_struct *p, pid_t pgid) { return security_ops->task_setpgid(p, pgid); }
int security_task_getpgid(task_struct *p) { return security_ops->task_getpgid(p); }
int security_task_getsid(task_struct *p) { return security_ops->task_getsid(p); }
void security_task_getsecid(task_struct *p, u32 *secid) { security_ops->task_getsecid(p, secid); }
int security_task_setgroups(struct group_info *gi) { return security_ops->task_setgroups(gi); }
int security_task_setnice(task_struct *p, int nice) { return security_ops->task_setnice(p, nice); }
int security_task_setioprio(task_struct *p, int ioprio) { return security_ops->task_setioprio(p, ioprio); }
int security_task_getioprio(task_struct *p) { return security_ops->task_getioprio(p); }
int security_task_setrlimit(unsigned int resource, struct rlimit *new_rlim) { return security_ops->task_setrlimit(resource, new_rlim); }
int security_task_setscheduler(task_struct *p, int policy, struct sched_param *lp) { return security_ops->task_setscheduler(p, policy, lp); }
int security_task_getscheduler(task_struct *p) { return security_ops->task_getscheduler(p); }
int security_task_movememory(task_struct *p) { return security_ops->task_movememory(p); }
int security_task_kill(task_struct *p, struct siginfo *info, int sig, u32 secid) { return security_ops->task_kill(p, info, sig, secid); }
int security_task_wait(task_struct *p) { return security_ops->task_wait(p); }
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) { return security_ops->task_prctl(option, arg2, arg3, arg4, arg5); }
void security_task_to_inode(task_struct *p, struct inode *inode) { security_ops->task_to_inode(p, inode); }
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid) { security_ops->ipc_getsecid(ipcp, secid); }
int security_msg_msg_alloc(struct msg_msg *msg) { return security_ops->msg_msg_alloc_security(msg); }
void security_msg_msg_free(struct msg_msg *msg) { security_ops->msg_msg_free_security(msg); }
int security_msg_queue_alloc(struct msg_queue *msq) { return security_ops->msg_queue_alloc_security(msq); }
void security_msg_queue_free(struct msg_queue *msq) { security_ops->msg_queue_free_security(msq); }
int security_msg_queue_associate(struct msg_queue *msq, int msqflg) { return security_ops->msg_queue_associate(msq, msqflg); }
int security_msg_queue_msgctl(struct msg_queue *msq, int cmd) { return security_ops->msg_queue_msgctl(msq, cmd); }
int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg) { return security_ops->msg_queue_msgsnd(msq, msg, msqflg); }
int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, task_struct *target, long type, int mode) { return security_ops->msg_queue_msgrcv(msq, msg, target, type, mode); }
int security_shm_alloc(struct shmid_kernel *shp) { return security_ops->shm_alloc_security(shp); }
void security_shm_free(struct shmid_kernel *shp) { security_ops->shm_free_security(shp); }
int security_shm_associate(struct shmid_kernel *shp, int shmflg) { return security_ops->shm_associate(shp, shmflg); }
int security_shm_shmctl(struct shmid_kernel *shp, int cmd) { return security_ops->shm_shmctl(shp, cmd); }
int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg) { return security_ops->shm_shmat(shp, shmaddr, shmflg); }
int security_sem_alloc(struct sem_array *sma) { return security_ops->sem_alloc_security(sma); }
void security_sem_free(struct sem_array *sma) { security_ops->sem_free_security(sma); }
int security_sem_associate(struct sem_array *sma, int semflg) { return security_ops->sem_associate(sma, semflg); }
int security_sem_semctl(struct sem_array *sma, int cmd) { return security_ops->sem_semctl(sma, cmd); }
int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter) { return security_ops->sem_semop(sma, sops, nsops, alter); }
int security_netlink_send(struct sock *sk, struct sk_buff *skb) { return security_ops->netlink_send(sk, skb); }
int security_netlink_recv(struct sk_buff *skb, int cap) { return security_ops->netlink_recv(skb, cap); }
int security_getprocattr(task_struct *p, char *name, char **value) { return security_ops->getprocattr(p, name, value); }
int security_setprocattr(task_struct *p, char *name, void *value, size_t size) { return security_ops->setprocattr(p, name, value, size); }
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen) { return security_ops->secid_to_secctx(secid, secdata, seclen); }
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid) { return security_ops->secctx_to_secid(secdata, seclen, secid); }
void security_release_secctx(char *secdata, u32 seclen) { security_ops->release_secctx(secdata, seclen); }
int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen) { return security_ops->inode_notifysecctx(inode, ctx, ctxlen); }
int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen) { return security_ops->inode_setsecctx(dentry, ctx, ctxlen); }
int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen) { return security_ops->inode_getsecctx(inode, ctx, ctxlen); }
int security_unix_stream_connect(struct socket *sock, struct socket *other, struct sock *newsk) { return security_ops->unix_stream_connect(sock, other, newsk); }
int security_unix_may_send(struct socket *sock, struct socket *other) { return security_ops->unix_may_send(sock, other); }
int security_socket_create(int family, int type, int protocol, int kern) { return security_ops->socket_create(family, type, protocol, kern); }
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern) { return security_ops->socket_post_create(sock, family, type, protocol, kern); }
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen) { return security_ops->socket_bind(sock, address, addrlen); }
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen) { return security_ops->socket_connect(sock, address, addrlen); }
int security_socket_listen(struct socket *sock, int backlog) { return security_ops->socket_listen(sock, backlog); }
int security_socket_accept(struct socket *sock, struct socket *newsock) { return security_ops->socket_accept(sock, newsock); }
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size) { return security_ops->socket_sendmsg(sock, msg, size); }
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags) { return security_ops->socket_recvmsg(sock, msg, size, flags); }
int security_socket_getsockname(struct socket *sock) { return security_ops->socket_getsockname(sock); }
int security_socket_getpeername(struct socket *sock) { return security_ops->socket_getpeername(sock); }
int security_socket_getsockopt(struct socket *sock, int level, int optname) { return security_ops->socket_getsockopt(sock, level, optname); }
int security_socket_setsockopt(struct socket *sock, int level, int optname) { return security_ops->socket_setsockopt(sock, level, optname); }
int security_socket_shutdown(struct socket *sock, int how) { return security_ops->socket_shutdown(sock, how); }
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb) { return security_ops->socket_sock_rcv_skb(sk, skb); }
int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len) { return security_ops->socket_getpeersec_stream(sock, optval, optlen, len); }
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid) { return security_ops->socket_getpeersec_dgram(sock, skb, secid); }
int security_sk_alloc(struct sock *sk, int family, gfp_t priority) { return security_ops->sk_alloc_security(sk, family, priority); }
void security_sk_free(struct sock *sk) { security_ops->sk_free_security(sk); }
void security_sk_clone(const struct sock *sk, struct sock *newsk) { security_ops->sk_clone_security(sk, newsk); }
void security_sock_graft(struct sock *sk, struct socket *parent) { security_ops->sock_graft(sk, parent); }
int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req) { return security_ops->inet_conn_request(sk, skb, req); }
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req) { security_ops->inet_csk_clone(newsk, req); }
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb) { security_ops->inet_conn_established(sk, skb); }
void security_req_classify_flow(const struct request_sock *req, struct flowi *fl) { security_ops->req_classify_flow(req, fl); }
int security_tun_dev_create(void) { return security_ops->tun_dev_create(); }
void security_tun_dev_post_create(struct sock *sk) { security_ops->tun_dev_post_create(sk); }
int security_tun_dev_attach(struct sock *sk) { return security_ops->tun_dev_attach(sk); }
int security_key_alloc(struct key *k, const cred *c, unsigned long flags) { return security_ops->key_alloc(k, c, flags); }
void security_key_free(struct key *k) { security_ops->key_free(k); }
int security_key_permission(key_ref_t key_ref, const cred *c, key_perm_t perm) { return security_ops->key_permission(key_ref, c, perm); }
int security_key_getsecurity(struct key *k, char **buffer) { return security_ops->key_getsecurity(k, buffer); }
int security_key_session_to_parent(const cred *c, const cred *parent_cred, struct key *k) { return security_ops->key_session_to_parent(c, parent_cred, k); }
}
