// The capability rules: the privilege model behind the default hooks.
// A task is privileged only through the capability sets of its
// credentials; these rules decide how the sets change at exec and at a
// change of user ids, who may set them directly, and which operations
// need which capability.
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/prctl.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/string.h"

extern "C" {
// Lowest address cap_file_mmap lets a task map without CAP_SYS_RAWIO: at 4096, address 4095 needs
// the capability and 4096 does not.
unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr = 4096;
int file_caps_enabled = 1;
// Where the network code keeps a message's sender capabilities.
kernel_cap_t *netlink_skb_eff_cap(sk_buff *skb);
}

// With file capabilities off, exec ignores every program's attribute.
boot_flag("no_file_caps", file_caps_enabled, 0);

// Copies the limit once during start-up. cap_file_mmap reads dac_mmap_min_addr itself, not this
// copy.
static int __init init_mmap_min_addr(void)
{
	mmap_min_addr = dac_mmap_min_addr;
	return 0;
}
pure_initcall(init_mmap_min_addr);

// Decides from the effective set of the credentials passed in, not from those of tsk. Zero means
// granted, the reverse of capable, which is true when granted.
extern "C" int cap_capable(task_struct *tsk, const cred *c, int cap, int audit)
{
	return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
}

extern "C" int cap_settime(timespec *ts, timezone *tz) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

extern "C" int cap_syslog(int type)
{
	// Reading everything and asking the buffer size are open to all.
	if (type != 3 && type != 10 && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

extern "C" int cap_vm_enough_memory(mm_struct *mm, long pages)
{
	int cap_sys_admin = cap_raised(current_cred()->cap_effective, CAP_SYS_ADMIN) ? 1 : 0;
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

// The tracer gains control over the child, so the child's permitted set must already lie within
// the tracer's. The RCU read lock keeps the child's credentials from being freed while they are
// compared.
extern "C" int cap_ptrace_access_check(task_struct *child, unsigned int mode)
{
	int ret = 0;
	rcu_read_lock();
	if (!cap_issubset(__task_cred(child)->cap_permitted, current_cred()->cap_permitted) && !capable(CAP_SYS_PTRACE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

// Here current is the one to be traced and parent the tracer, so the subset test runs the other
// way and the override is looked up on parent, not on the caller.
extern "C" int cap_ptrace_traceme(task_struct *parent)
{
	int ret = 0;
	rcu_read_lock();
	if (!cap_issubset(current_cred()->cap_permitted, __task_cred(parent)->cap_permitted) &&
	    !has_capability(parent, CAP_SYS_PTRACE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

extern "C" int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			  kernel_cap_t *permitted)
{
	// All three sets come from one credentials pointer under one read lock, so they belong
	// together even if the target changes its credentials meanwhile.
	rcu_read_lock();
	const cred *c = __task_cred(target);
	*effective = c->cap_effective;
	*inheritable = c->cap_inheritable;
	*permitted = c->cap_permitted;
	rcu_read_unlock();
	return 0;
}

extern "C" int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective,
			  const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	// Tested on the effective set directly: capset is no privilege use.
	if (!cap_raised(current_cred()->cap_effective, CAP_SETPCAP) &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	// This bound holds even with CAP_SETPCAP: a capability gone from the bounding set can stay
	// inheritable but not become so.
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	// Compared with the requested permitted set, not the old one. Asking for permitted 0x3 with
	// effective 0x4 fails even if the old permitted set was 0x7.
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	// The sets are stored only after every test has passed, so a refusal leaves new_cred as it
	// was.
	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	return 0;
}

// The permitted set of the target must be within the caller's, or the
// caller needs CAP_SYS_NICE.
static int cap_safe_nice(task_struct *p)
{
	int ok;
	rcu_read_lock();
	ok = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
	rcu_read_unlock();
	if (!ok && !capable(CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

// These three hooks ignore the requested value, so a change that lowers the target's priority
// needs the same right as one that raises it.
extern "C" int cap_task_setnice(task_struct *p, int nice) { return cap_safe_nice(p); }
extern "C" int cap_task_setioprio(task_struct *p, int ioprio) { return cap_safe_nice(p); }
extern "C" int cap_task_setscheduler(task_struct *p, int policy, sched_param *lp) { return cap_safe_nice(p); }

// The capability attribute is matched first because its name also starts with the security prefix;
// CAP_SETFCAP is then enough without CAP_SYS_ADMIN. The sizeof less one leaves out the terminator,
// which makes the second test a prefix match. Other names pass here.
static int cap_xattr_check(const char *name)
{
	if (!strcmp(name, XATTR_NAME_CAPS))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

extern "C" int cap_inode_setxattr(dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	return cap_xattr_check(name);
}

extern "C" int cap_inode_removexattr(dentry *dentry, const char *name) { return cap_xattr_check(name); }

// Asks for the attribute with no buffer, so a positive result is its size and means there is
// something to remove. Errors and a missing getxattr count as nothing to do.
extern "C" int cap_inode_need_killpriv(dentry *dentry)
{
	inode *inode = dentry->d_inode;
	if (!inode->i_op || !inode->i_op->getxattr)
		return 0;
	return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

extern "C" int cap_inode_killpriv(dentry *dentry)
{
	inode *inode = dentry->d_inode;
	if (!inode->i_op || !inode->i_op->removexattr)
		return 0;
	return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

extern "C" int cap_file_mmap(file *file, unsigned long reqprot, unsigned long prot, unsigned long flags,
			     unsigned long addr, unsigned long addr_only)
{
	if (addr < dac_mmap_min_addr) {
		if (!cap_raised(current_cred()->cap_effective, CAP_SYS_RAWIO))
			return -EPERM;
		// The capability was tested without capable, so its use is recorded on the task here.
		current->flags |= PF_SUPERPRIV;
	}
	return 0;
}

extern "C" int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags)
{
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (issecure_mask(SECURE_NO_SETUID_FIXUP) & current_cred()->securebits)
			return 0;
		// Leaving uid 0 everywhere drops privilege unless keep-caps asks otherwise.
		if ((old->uid == 0 || old->euid == 0 || old->suid == 0) &&
		    (new_cred->uid != 0 && new_cred->euid != 0 && new_cred->suid != 0) &&
		    !(issecure_mask(SECURE_KEEP_CAPS) & current_cred()->securebits)) {
			new_cred->cap_permitted = __cap_empty_set;
			new_cred->cap_effective = __cap_empty_set;
		}
		// Keep-caps does not prevent this: it saves the permitted set only. If root moves just its
		// euid to 1000, effective is emptied but permitted stays, and the next test refills
		// effective when euid returns to 0.
		if (old->euid == 0 && new_cred->euid != 0)
			new_cred->cap_effective = __cap_empty_set;
		if (old->euid != 0 && new_cred->euid == 0)
			new_cred->cap_effective = new_cred->cap_permitted;
		return 0;
	case LSM_SETID_FS:
		if (issecure_mask(SECURE_NO_SETUID_FIXUP) & current_cred()->securebits)
			return 0;
		// The file-system uid affects only the file-related capabilities in the effective set.
		// Coming back to 0 raises them again within the permitted set.
		if (old->fsuid == 0 && new_cred->fsuid != 0)
			new_cred->cap_effective = cap_drop_fs_set(new_cred->cap_effective);
		if (old->fsuid != 0 && new_cred->fsuid == 0)
			new_cred->cap_effective = cap_raise_fs_set(new_cred->cap_effective, new_cred->cap_permitted);
		return 0;
	default:
		return -EINVAL;
	}
}

extern "C" int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			      unsigned long arg5)
{
	// A private copy is taken for every option, even those that only read. Each path must leave
	// through changed or no_change, so that the copy is either committed or released exactly once.
	cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	long error;
	switch (option) {
	case PR_CAPBSET_READ:
		error = -EINVAL;
		if (arg2 <= CAP_LAST_CAP)
			error = cap_raised(new_cred->cap_bset, (int)arg2) ? 1 : 0;
		goto no_change;
	case PR_CAPBSET_DROP:
		error = -EPERM;
		if (!capable(CAP_SETPCAP))
			goto no_change;
		error = -EINVAL;
		if (arg2 > CAP_LAST_CAP)
			goto no_change;
		// Only the bounding set shrinks here. The permitted set is untouched; the loss shows at
		// exec, where cap_bprm_compute_creds masks with the bounding set.
		cap_lower(new_cred->cap_bset, (int)arg2);
		goto changed;
	case PR_SET_SECUREBITS: {
		// Each lock bit sits just above the bit it locks, hence the shift by one. With a setting
		// at bit 0 and its lock at bit 1 both set, old is 3; asking for 2 changes the locked bit
		// and asking for 1 clears the lock, so both are refused.
		unsigned old = new_cred->securebits;
		error = -EPERM;
		// A locked bit may not change and a set lock may not be cleared.
		if ((((old & SECURE_ALL_LOCKS) >> 1) & (old ^ arg2)) || ((old & SECURE_ALL_LOCKS) & ~arg2) ||
		    (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    !cap_raised(current_cred()->cap_effective, CAP_SETPCAP))
			goto no_change;
		new_cred->securebits = (unsigned)arg2;
		goto changed;
	}
	case PR_GET_SECUREBITS:
		error = new_cred->securebits;
		goto no_change;
	case PR_GET_KEEPCAPS:
		error = (new_cred->securebits & issecure_mask(SECURE_KEEP_CAPS)) ? 1 : 0;
		goto no_change;
	case PR_SET_KEEPCAPS:
		error = -EINVAL;
		if (arg2 > 1)
			goto no_change;
		error = -EPERM;
		if (new_cred->securebits & issecure_mask(SECURE_KEEP_CAPS_LOCKED))
			goto no_change;
		if (arg2)
			new_cred->securebits |= issecure_mask(SECURE_KEEP_CAPS);
		else
			new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
		goto changed;
	default:
		error = -ENOSYS;
		goto no_change;
	}
changed:
	return commit_creds(new_cred);
no_change:
	abort_creds(new_cred);
	return (int)error;
}

// Stores the sender's effective set in the message, because cap_netlink_recv judges the message by
// it and not by the task that happens to process it. A message with no recorded set is refused
// there.
extern "C" int cap_netlink_send(sock *sk, sk_buff *skb)
{
	if (kernel_cap_t *eff = netlink_skb_eff_cap(skb))
		*eff = current_cred()->cap_effective;
	return 0;
}

extern "C" int cap_netlink_recv(sk_buff *skb, int cap)
{
	kernel_cap_t *eff = netlink_skb_eff_cap(skb);
	if (!eff || !cap_raised(*eff, cap))
		return -EPERM;
	return 0;
}
EXPORT_SYMBOL(cap_netlink_recv);

// Built byte by byte, so neither alignment nor the processor's byte order matters: 01 00 00 02
// gives 0x02000001. The last byte is widened to u32 first, since shifting it as an int could reach
// the sign bit.
static inline u32 le32_at(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

// The in-memory form of a program's "security.capability" attribute from
// its raw bytes (ret: the attribute read's result).
extern "C" int cap_decode_disk_caps(const u8 *raw, long ret, cpu_vfs_cap_data *cpu_caps)
{
	// Revision 1 fills a single word, so the upper words have to be zero beforehand.
	memset(cpu_caps, 0, sizeof(*cpu_caps));
	if (ret == -ENODATA || ret == -EOPNOTSUPP)
		return -ENODATA;
	if (ret < 0)
		return (int)ret;
	if (ret < 4)
		return -EINVAL;
	cpu_caps->magic_etc = le32_at(raw);
	unsigned words;
	switch (cpu_caps->magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		// The exact length is required before the loop below reads that many words from raw.
		if (ret != XATTR_CAPS_SZ_1)
			return -EINVAL;
		words = 1;
		break;
	case VFS_CAP_REVISION_2:
		if (ret != XATTR_CAPS_SZ_2)
			return -EINVAL;
		words = 2;
		break;
	default:
		return -EINVAL;
	}
	// Permitted and inheritable words alternate after the four-byte header: word 0 is at offsets 4
	// and 8, word 1 at 12 and 16.
	for (unsigned i = 0; i < words; i++) {
		cpu_caps->permitted.cap[i] = le32_at(raw + 4 + 8 * i);
		cpu_caps->inheritable.cap[i] = le32_at(raw + 8 + 8 * i);
	}
	return 0;
}

extern "C" int get_vfs_caps_from_disk(const dentry *dentry, cpu_vfs_cap_data *cpu_caps)
{
	u8 raw[XATTR_CAPS_SZ_2];
	inode *inode = dentry->d_inode;

	memset(cpu_caps, 0, sizeof(*cpu_caps));
	if (!inode || !inode->i_op || !inode->i_op->getxattr)
		return -ENODATA;
	// A negative result is passed on as the size; cap_decode_disk_caps sorts out errors before it
	// looks at raw.
	long size = inode->i_op->getxattr(const_cast<struct dentry *>(dentry), XATTR_NAME_CAPS, raw, sizeof(raw));
	return cap_decode_disk_caps(raw, size, cpu_caps);
}
