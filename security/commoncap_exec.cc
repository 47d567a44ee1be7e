// The capability rules of exec: the new program's capability sets, and
// whether it runs in secure mode.
#include "vorix/binfmts.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/mount.h"
#include "vorix/fs.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"


// Root's privilege at exec: a program run by root, or set-uid root,
// gets the old bounding and inheritable sets (unless no-root is set).
// Portable core of cap_bprm_set_creds, given the program's file
// capabilities (file_caps null: none).
extern "C" int cap_bprm_compute_creds(const cred *old, cred *new_cred, const cpu_vfs_cap_data *file_caps,
				      unsigned unsafe, bool is_init, const char *filename,
				      unsigned *per_clear, bool *raised_effective)
{
	bool effective = false;
	new_cred->cap_permitted = __cap_empty_set;
	*raised_effective = false;

	if (file_caps) {
		effective = file_caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
			u32 fp = file_caps->permitted.cap[i];
			u32 fi = file_caps->inheritable.cap[i];
			// With bounding set 0x4, inheritable 0x2, fp 0x5 and fi 0x2 the result is 0x6. Bit 0x1
			// was wanted but is not granted: with the effective flag the exec fails, without it
			// the program runs with less.
			new_cred->cap_permitted.cap[i] = (new_cred->cap_bset.cap[i] & fp) | (new_cred->cap_inheritable.cap[i] & fi);
			if ((fp & ~new_cred->cap_permitted.cap[i]) && effective) {
				new_cred->cap_permitted = __cap_empty_set;
				return -EPERM;
			}
		}
	}

	if (!(old->securebits & issecure_mask(SECURE_NOROOT))) {
		static bool warned;
		// Set-uid root on a program that has its own effective capabilities: it keeps just those
		// from its file. The message is printed for the first such program only.
		if (effective && new_cred->uid != 0 && new_cred->euid == 0) {
			if (!warned) {
				warned = true;
				printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
				       filename);
			}
		} else {
			// Replaces whatever the file capabilities gave. A real uid of 0 is enough for the
			// permitted set, but only an effective uid of 0 turns on the effective set.
			if (new_cred->euid == 0 || new_cred->uid == 0)
				new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
			if (new_cred->euid == 0)
				effective = true;
		}
	}

	if (!cap_issubset(new_cred->cap_permitted, old->cap_permitted))
		*per_clear |= 0x740000;	/* PER_CLEAR_ON_SETID */

	// An exec that gains ids or capabilities under an unsafe condition is cut back to what the
	// caller had. An unsafe value of just 4 does not count. This must precede the copies of euid
	// and egid below, which would otherwise keep the raised ids.
	if ((new_cred->euid != old->uid || new_cred->egid != old->gid ||
	     !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) &&
	    (unsafe & ~4U)) {
		if (!capable(CAP_SETUID)) {
			new_cred->euid = new_cred->uid;
			new_cred->egid = new_cred->gid;
		}
		new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
	}

	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;

	// Process 1 keeps the effective set it already has.
	if (!is_init)
		new_cred->cap_effective = effective ? new_cred->cap_permitted : __cap_empty_set;
	*raised_effective = effective;
	new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
	return 0;
}

// For a non-root real uid, any capability gained makes the exec secure; for real uid 0, only
// differing ids do.
static int cap_bprm_secureexec_compute(const cred *c, bool raised_effective)
{
	if (c->uid != 0 && (raised_effective || !cap_isclear(c->cap_permitted)))
		return 1;
	return c->euid != c->uid || c->egid != c->gid;
}

// The program's file capabilities, from its "security.capability"
// attribute; none on a no-set-id mount or with file capabilities off.
static int get_file_caps(binprm *bprm, cpu_vfs_cap_data *caps, const cpu_vfs_cap_data **out)
{
	*out = nullptr;
	if (!file_caps_enabled || !bprm->file)
		return 0;
	if (bprm->file->f_path.mnt && (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID))
		return 0;
	dentry *d = dget(bprm->file->f_path.dentry);
	int rc = get_vfs_caps_from_disk(d, caps);
	dput(d);
	if (rc == -EINVAL)
		printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc,
		       bprm->filename);
	// A program without the attribute is the normal case, so it succeeds with out left null.
	if (rc == -ENODATA)
		return 0;
	if (rc == 0)
		*out = caps;
	return rc;
}

extern "C" int cap_bprm_set_creds(binprm *bprm)
{
	cpu_vfs_cap_data caps;
	// Points into caps above or is null, so it is valid only during this call.
	const cpu_vfs_cap_data *file_caps;
	bool raised = false;

	int ret = get_file_caps(bprm, &caps, &file_caps);
	// An attribute that cannot be read or decoded fails the exec, with the new permitted set
	// emptied first.
	if (ret) {
		bprm->cred->cap_permitted = __cap_empty_set;
		bprm->cap_effective = false;
		return ret;
	}
	ret = cap_bprm_compute_creds(current_cred(), bprm->cred, file_caps, (unsigned)bprm->unsafe,
				     task_pid_nr(current) == 1, bprm->filename, &bprm->per_clear, &raised);
	bprm->cap_effective = raised;
	return ret;
}

// Judges the current credentials, not bprm->cred, so the answer describes the new program only
// once its credentials are installed.
extern "C" int cap_bprm_secureexec(binprm *bprm) { return cap_bprm_secureexec_compute(current_cred(), bprm->cap_effective); }
