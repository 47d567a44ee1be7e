// The security hook layer: start-up, the one-time registration of a
// policy, and the dispatchers that do more than forward (capability
// checks, memory commitment, private inodes).
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "net/flow.h"
#include "vorix/security.h"
#include "vorix/string.h"

extern "C" {
// Routes security checks to the table that security_ops points at. security_init fills the default
// table and makes it current; register_security can then swap in one policy's table. The
// dispatchers below add what a plain forward lacks: a credential reference held over the call, a
// warning, or a bypass for private inodes. They use security_ops without a null test, so
// security_init has to run first.
security_operations default_security_ops = {.name = "default"};
security_operations *security_ops;
// Name of the policy allowed to start, empty until the command line or the first policy to ask
// sets it. The extra byte holds the terminator.
char chosen_lsm[SECURITY_NAME_MAX + 1];
}

// No policy module is built in, so the list of policy start-up functions
// is empty.
typedef int (*security_initcall_t)(void);
// An array needs at least one element, so the empty list holds a null entry, which security_init
// skips.
static constexpr security_initcall_t security_initcalls[] = {nullptr};

extern "C" int __init security_init(void)
{
	printk(KERN_INFO "Security Framework initialized\n");
	// Filled before it becomes current, so no dispatcher can meet a null slot.
	security_fixup_ops(&default_security_ops);
	security_ops = &default_security_ops;
	for (security_initcall_t fn : security_initcalls)
		if (fn)
			fn();
	return 0;
}

static int __init choose_lsm(char *str)
{
	strncpy(chosen_lsm, str, SECURITY_NAME_MAX);
	// strncpy writes no terminator when the name has SECURITY_NAME_MAX characters or more.
	chosen_lsm[SECURITY_NAME_MAX] = 0;
	// For a __setup handler, 1 means the option was consumed.
	return 1;
}
__setup("security=", choose_lsm);

// Tells a policy whether it may register. Without "security=" the first to ask claims the name:
// "a" gets 1, a later "b" gets 0, and "a" asking again still gets 1.
extern "C" int security_module_enable(security_operations *ops)
{
	if (!*chosen_lsm) {
		strncpy(chosen_lsm, ops->name, SECURITY_NAME_MAX);
		chosen_lsm[SECURITY_NAME_MAX] = 0;
		return 1;
	}
	return !strncmp(ops->name, chosen_lsm, SECURITY_NAME_MAX);
}

extern "C" int register_security(security_operations *ops)
{
	if (!ops) {
		printk(KERN_DEBUG "%s could not verify security_operations structure.\n", "register_security");
		return -EINVAL;
	}
	// The slots are filled before the table can go live. A table refused just below has been
	// filled as well.
	security_fixup_ops(ops);
	// Only the default table can be replaced, so one policy registers and later ones get -EAGAIN.
	// The same answer comes before security_init, while the pointer is still null.
	if (security_ops != &default_security_ops)
		return -EAGAIN;
	security_ops = ops;
	return 0;
}

extern "C" {
// The last argument asks for auditing: 1 here, 0 in the noaudit variant. The caller's own
// credentials need no extra reference.
int security_capable(int cap) { return security_ops->capable(current, current_cred(), cap, 1); }

int security_real_capable(task_struct *tsk, int cap)
{
	// Another task may change its credentials at any time, so a reference keeps this set alive
	// until the hook returns.
	const cred *c = get_task_cred(tsk);
	int ret = security_ops->capable(tsk, c, cap, 1);
	put_cred(c);
	return ret;
}

int security_real_capable_noaudit(task_struct *tsk, int cap)
{
	const cred *c = get_task_cred(tsk);
	int ret = security_ops->capable(tsk, c, cap, 0);
	put_cred(c);
	return ret;
}

int security_vm_enough_memory(long pages)
{
	// The warning does not stop the call; the hook still gets the null mm.
	WARN_ON_AT(current_mm() == nullptr, "security/security", 150);
	return security_ops->vm_enough_memory(current_mm(), pages);
}

int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
	WARN_ON_AT(mm == nullptr, "security/security", 156);
	return security_ops->vm_enough_memory(mm, pages);
}

// No warning here: a kernel thread has no mm, and the hook is handed the null pointer as it is.
int security_vm_enough_memory_kern(long pages) { return security_ops->vm_enough_memory(current_mm(), pages); }

void security_sk_classify_flow(sock *sk, flowi *fl)
{
	// The hook writes the socket's label straight into the flow.
	security_ops->sk_getsecid(sk, &fl->secid);
}
EXPORT_SYMBOL(security_sk_classify_flow);

int security_ipc_permission(kern_ipc_perm *ipcp, short flag) { return security_ops->ipc_permission(ipcp, flag); }
}

// Inodes the kernel keeps for itself bypass the policy.
static inline bool is_private(const inode *i) { return i && (i->i_flags & S_PRIVATE); }
// A negative dentry has no inode and counts as not private, so the policy is still asked about it.
static inline bool dentry_private(const dentry *d) { return is_private(d->d_inode); }

extern "C" {
int security_inode_alloc(inode *inode)
{
	// Cleared before the hook runs, so a policy that attaches nothing leaves a null pointer and
	// not an old value.
	inode->i_security = nullptr;
	return security_ops->inode_alloc_security(inode);
}
int security_inode_init_security(inode *inode, struct inode *dir, char **name, void **value, size_t *len)
{
	// Not 0, which would claim that name, value and len had been filled in.
	if (is_private(inode))
		return -EOPNOTSUPP;
	return security_ops->inode_init_security(inode, dir, name, value, len);
}
EXPORT_SYMBOL(security_inode_init_security);
int security_inode_create(inode *dir, dentry *dentry, int mode)
{
	// The new entry has no inode yet, so the parent directory decides. The same goes for symlink,
	// mkdir and mknod, while link, unlink and rmdir test the inode that already exists.
	return is_private(dir) ? 0 : security_ops->inode_create(dir, dentry, mode);
}
EXPORT_SYMBOL(security_inode_create);
int security_inode_link(dentry *old_dentry, inode *dir, dentry *new_dentry)
{
	return dentry_private(old_dentry) ? 0 : security_ops->inode_link(old_dentry, dir, new_dentry);
}
int security_inode_unlink(inode *dir, dentry *dentry)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_unlink(dir, dentry);
}
int security_inode_symlink(inode *dir, dentry *dentry, const char *old_name)
{
	return is_private(dir) ? 0 : security_ops->inode_symlink(dir, dentry, old_name);
}
int security_inode_mkdir(inode *dir, dentry *dentry, int mode)
{
	return is_private(dir) ? 0 : security_ops->inode_mkdir(dir, dentry, mode);
}
EXPORT_SYMBOL(security_inode_mkdir);
int security_inode_rmdir(inode *dir, dentry *dentry)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_rmdir(dir, dentry);
}
int security_inode_mknod(inode *dir, dentry *dentry, int mode, dev_t dev)
{
	return is_private(dir) ? 0 : security_ops->inode_mknod(dir, dentry, mode, dev);
}
int security_inode_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	// The new name has an inode only when the rename replaces something. One private inode on
	// either side is enough to skip the hook for both.
	if (dentry_private(old_dentry) || (new_dentry->d_inode && dentry_private(new_dentry)))
		return 0;
	return security_ops->inode_rename(old_dir, old_dentry, new_dir, new_dentry);
}
int security_inode_readlink(dentry *dentry)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_readlink(dentry);
}
int security_inode_follow_link(dentry *dentry, nameidata *nd)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_follow_link(dentry, nd);
}
int security_inode_permission(inode *inode, int mask)
{
	// Here 0 grants the access.
	return is_private(inode) ? 0 : security_ops->inode_permission(inode, mask);
}
int security_inode_setattr(dentry *dentry, iattr *attr)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_setattr(dentry, attr);
}
EXPORT_SYMBOL(security_inode_setattr);
int security_inode_getattr(vfsmount *mnt, dentry *dentry)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_getattr(mnt, dentry);
}
void security_inode_delete(inode *inode)
{
	if (!is_private(inode))
		security_ops->inode_delete(inode);
}
int security_inode_setxattr(dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_setxattr(dentry, name, value, size, flags);
}
void security_inode_post_setxattr(dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	if (!dentry_private(dentry))
		security_ops->inode_post_setxattr(dentry, name, value, size, flags);
}
int security_inode_getxattr(dentry *dentry, const char *name)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_getxattr(dentry, name);
}
int security_inode_listxattr(dentry *dentry)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_listxattr(dentry);
}
int security_inode_removexattr(dentry *dentry, const char *name)
{
	return dentry_private(dentry) ? 0 : security_ops->inode_removexattr(dentry, name);
}
int security_inode_getsecurity(const inode *inode, const char *name, void **buffer, bool alloc)
{
	// For a private inode the answer is a length of 0, and *buffer is left untouched.
	return is_private(inode) ? 0 : security_ops->inode_getsecurity(inode, name, buffer, alloc ? 1 : 0);
}
int security_inode_setsecurity(inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return is_private(inode) ? 0 : security_ops->inode_setsecurity(inode, name, value, size, flags);
}
int security_inode_listsecurity(inode *inode, char *buffer, size_t buffer_size)
{
	return is_private(inode) ? 0 : security_ops->inode_listsecurity(inode, buffer, buffer_size);
}
void security_d_instantiate(dentry *dentry, inode *inode)
{
	// A null inode is not private, so attaching a negative dentry still reaches the hook.
	if (is_private(inode))
		return;
	security_ops->d_instantiate(dentry, inode);
}
EXPORT_SYMBOL(security_d_instantiate);
}
