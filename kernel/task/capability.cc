// The capability check the whole kernel uses, and the calls that read and
// set a task's capability sets.
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/spinlock.h"
#include "vorix/uaccess.h"

// Policy is left to the security hooks: capable() turns a hook answer of 0 into 1 and marks the
// task as having used privilege only then. Both system calls first settle the header's version,
// which fixes how many 32-bit records the data array has, and then read the pid. A read may name
// another task. A write builds a new credential record and commits it, so readers see the three
// sets change together.
extern "C" int capable(int cap)
{
	if (unlikely(!cap_valid(cap))) {
		printk(KERN_CRIT "capable() called with invalid cap=%u\n", cap);
		BUG();
	}
	if (security_capable(cap) == 0) {
		current->flags |= PF_SUPERPRIV;
		return 1;
	}
	return 0;
}

static void warn_legacy_capability_use(void)
{
	static bool warned;
	if (!warned) {
		// Set before printing, so later callers stay quiet; the message names only the first task
		// noticed.
		warned = true;
		printk(KERN_INFO "warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
	}
}

static void warn_deprecated_v2(void)
{
	static bool warned;
	if (!warned) {
		warned = true;
		printk(KERN_INFO "warning: `%s' uses deprecated v2 capabilities in a way that may be insecure.\n",
		       current->comm);
	}
}

// The number of 32-bit data records the header's version carries.
static int cap_validate_magic(cap_user_header_t header, unsigned *tocopy)
{
	unsigned long version;
	if (__get_user_4(&header->version, &version))
		return -EFAULT;
	switch ((u32)version) {
	case _VORIX_CAPABILITY_VERSION_1:
		warn_legacy_capability_use();
		*tocopy = _VORIX_CAPABILITY_U32S_1;
		break;
	case _VORIX_CAPABILITY_VERSION_2:
		warn_deprecated_v2();
		*tocopy = _VORIX_CAPABILITY_U32S_2;
		break;
	case _VORIX_CAPABILITY_VERSION_3:
		*tocopy = _VORIX_CAPABILITY_U32S_3;
		break;
	default:
		// An unknown version is answered by writing the kernel's own version into the header, so
		// the caller can learn it from the failed call and try again. tocopy stays unset on this
		// path.
		if (__put_user_4(_KERNEL_CAPABILITY_VERSION, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
	return 0;
}

extern "C" long sys_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
	unsigned tocopy;
	kernel_cap_t pE, pI, pP;
	unsigned long v;

	int ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;
	if (__get_user_4(&header->pid, &v))
		return -EFAULT;
	// Cutting to 32 bits first restores the sign: a user value of 0xffffffff becomes -1 and is
	// refused below.
	int pid = (int)(u32)v;
	if (pid < 0)
		return -EINVAL;

	task_struct *target = current;
	if (pid && pid != task_pid_vnr(current)) {
		// The lock is held across the hook as well as the lookup, because no reference is taken on
		// the target.
		read_lock(&tasklist_lock);
		target = find_task_by_vpid(pid);
		if (!target) {
			read_unlock(&tasklist_lock);
			return -ESRCH;
		}
		ret = security_capget(target, &pE, &pI, &pP);
		read_unlock(&tasklist_lock);
	} else {
		ret = security_capget(target, &pE, &pI, &pP);
	}
	if (ret)
		return ret;

	__user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	// Only the first tocopy records are filled, and only those are copied out, so the unset rest
	// of the array never reaches user memory.
	for (unsigned i = 0; i < tocopy; i++) {
		kdata[i].effective = pE.cap[i];
		kdata[i].permitted = pP.cap[i];
		kdata[i].inheritable = pI.cap[i];
	}
	// The one-record version silently loses capabilities above 31.
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

extern "C" long sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
	unsigned tocopy;
	unsigned long v;
	__user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	kernel_cap_t effective, permitted, inheritable;

	int ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;
	if (__get_user_4(&header->pid, &v))
		return -EFAULT;
	int pid = (int)(u32)v;
	// Only a task's own capabilities can be set.
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;
	if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	// Records the caller's version lacks count as zero: with one record, capabilities 32 and up
	// are cleared in all three sets.
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		effective.cap[i] = i < tocopy ? kdata[i].effective : 0;
		permitted.cap[i] = i < tocopy ? kdata[i].permitted : 0;
		inheritable.cap[i] = i < tocopy ? kdata[i].inheritable : 0;
	}

	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	ret = security_capset(n, current_cred(), &effective, &inheritable, &permitted);
	// The hook works on the unpublished copy, so a refusal just drops it and the task keeps its
	// old sets.
	if (ret < 0) {
		abort_creds(n);
		return ret;
	}
	return commit_creds(n);
}
