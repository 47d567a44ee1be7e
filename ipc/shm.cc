// System V shared memory: each segment is an unlinked file on the internal
// tmpfs mount; each attach maps a small file that forwards to it and keeps
// the segment's attach count. A removed segment lives on, keyless, until
// its last detach.
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/hugetlb.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/ipc_namespace.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/mount.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/memory_model.h"
#include "vorix/resource_abi.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/shm.h"
#include "vorix/shmem_fs.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/uaccess.h"

// Creates segments, maps and unmaps them, and answers the control calls. An attach goes through
// do_shmat to shm_mmap, which lets the backing file set up the mapping and then puts shm_vm_ops in
// its place, so that shm_open and shm_close see mappings come and go. The count shm_nattch and the
// SHM_DEST mark together decide when shm_destroy runs. Locks nest as mmap_sem, then the ids'
// rw_mutex, then the segment lock, and destruction needs rw_mutex held for writing.
#define OVERCOMMIT_NEVER 2

namespace {

// Private data of an attach file, allocated by do_shmat and freed by shm_release. It names the
// segment by identifier, which is looked up again at each open and close.
struct shm_file_data {
	int id;
	// Holds a reference, so a namespace is not torn down while an attach file in it exists.
	ipc_namespace *ns;
	// The segment's backing file, borrowed without a reference of its own; shm_release therefore
	// drops none.
	struct file *file;
	// The backing file's own operations, saved by shm_mmap before it replaces them; shm_fault
	// forwards to these.
	const vm_operations_struct *vm_ops;
};

shm_file_data *shm_file_data_of(struct file *f) { return (shm_file_data *)f->private_data; }

ipc_ids *shm_ids(ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }

// Tells the analysis that the segment of a record just locked, or handed
// over locked, is locked under the segment's name. Generates no code.
inline void shm_segment_locked(shmid_kernel *shp) __asserts_held(shp->shm_perm.lock) { (void)shp; }

// ipc_lock and ipc_lock_check with the segment in *out.
[[nodiscard]] __always_inline int shm_lock(ipc_namespace *ns, int id, shmid_kernel **out) __try_acquires(0, (*out)->shm_perm.lock)
{
	kern_ipc_perm *p;
	int err = ipc_lock(shm_ids(ns), id, &p);
	*out = container_of(p, shmid_kernel, shm_perm);
	// On failure nothing is locked and *out must not be used.
	if (err)
		return err;
	shm_segment_locked(*out);
	return 0;
}

[[nodiscard]] __always_inline int shm_lock_check(ipc_namespace *ns, int id, shmid_kernel **out)
	__try_acquires(0, (*out)->shm_perm.lock)
{
	kern_ipc_perm *p;
	int err = ipc_lock_check(shm_ids(ns), id, &p);
	*out = container_of(p, shmid_kernel, shm_perm);
	if (err)
		return err;
	shm_segment_locked(*out);
	return 0;
}

void shm_unlock(shmid_kernel *shp) __releases(shp->shm_perm.lock) { ipc_unlock(&shp->shm_perm); }

// Rounds up to whole pages: with 4096-byte pages, 5000 bytes make 2. A size within a page of the
// top wraps round to 0, which newseg checks for.
unsigned long shm_pages(unsigned long size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// With rw_mutex held for writing and the segment locked; unlocks it.
void shm_destroy(ipc_namespace *ns, kern_ipc_perm *ipcp) __requires(shm_ids(ns)->rw_mutex) __releases(ipcp->lock)
{
	shmid_kernel *shp = container_of(ipcp, shmid_kernel, shm_perm);
	shm_segment_locked(shp);
	// Takes back what newseg added, computed from the same size.
	ns->shm_tot -= (int)shm_pages(shp->shm_segsz);
	ipc_rmid(shm_ids(ns), ipcp);
	// Read while the segment is still locked, since SHM_LOCK and SHM_UNLOCK change it under that
	// lock.
	user_struct *mlock_user = shp->mlock_user;
	ipc_unlock(ipcp);
	// Undoes the memory locking with the user it was charged to. The file is still needed for
	// this, so fput comes after.
	if (!is_file_hugepages(shp->shm_file))
		(void)shmem_lock(shp->shm_file, 0, mlock_user);
	else if (mlock_user)
		user_shm_unlock((size_t)shp->shm_file->f_path.dentry->d_inode->i_size, mlock_user);
	fput(shp->shm_file);
	security_shm_free(shp);
	ipc_rcu_putref(shp);
}

// With rw_mutex held for writing and the segment locked; unlocks it.
void do_shm_rmid(ipc_namespace *ns, kern_ipc_perm *ipcp) __requires(shm_ids(ns)->rw_mutex) __releases(ipcp->lock)
{
	shmid_kernel *shp = container_of(ipcp, shmid_kernel, shm_perm);
	shm_segment_locked(shp);
	// An attached segment is just marked; the shm_close or do_shmat that brings the count to 0
	// sees SHM_DEST and destroys it.
	if (shp->shm_nattch) {
		shp->shm_perm.mode |= SHM_DEST;
		// No get call finds it again.
		shp->shm_perm.key = IPC_PRIVATE;
		ipc_unlock(ipcp);
	} else {
		shm_destroy(ns, ipcp);
	}
}

// Counts one more mapping. The memory manager calls it when a mapping is duplicated, as by fork or
// a split, and shm_mmap calls it for the first one.
void shm_open(vm_area_struct *vma)
{
	shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	shmid_kernel *shp;
	if (shm_lock(sfd->ns, sfd->id, &shp))
		return;
	shp->shm_atim = ipc_now();
	shp->shm_lprid = ipc_current_tgid();
	shp->shm_nattch++;
	shm_unlock(shp);
}

void shm_close(vm_area_struct *vma)
{
	shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	ipc_namespace *ns = sfd->ns;
	shmid_kernel *shp;

	// Taken for writing on each close, because the last one may destroy the segment and rw_mutex
	// cannot be taken once the segment is locked.
	down_write(&shm_ids(ns)->rw_mutex);
	if (!shm_lock(ns, sfd->id, &shp)) {
		shp->shm_lprid = ipc_current_tgid();
		shp->shm_dtim = ipc_now();
		shp->shm_nattch--;
		if (shp->shm_nattch == 0 && (shp->shm_perm.mode & SHM_DEST))
			shm_destroy(ns, &shp->shm_perm);
		else
			shm_unlock(shp);
	}
	up_write(&shm_ids(ns)->rw_mutex);
}

int shm_fault(vm_area_struct *vma, vm_fault *vmf)
{
	return shm_file_data_of(vma->vm_file)->vm_ops->fault(vma, vmf);
}

constexpr vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.fault = shm_fault,
};

// Lets the backing file set up the mapping, then swaps in shm_vm_ops. A backing file without a
// fault handler is refused, since shm_fault calls it unchecked.
int shm_mmap(struct file *f, vm_area_struct *vma)
{
	shm_file_data *sfd = shm_file_data_of(f);
	int ret = sfd->file->f_op->mmap(sfd->file, vma);
	if (ret)
		return ret;
	sfd->vm_ops = vma->vm_ops;
	if (!sfd->vm_ops || !sfd->vm_ops->fault)
		return -EINVAL;
	vma->vm_ops = &shm_vm_ops;
	// The kernel does not call open for a fresh mapping, so the attach is counted by hand.
	// shm_close will take off this count.
	shm_open(vma);
	return 0;
}

int shm_release(inode *ino, struct file *f)
{
	shm_file_data *sfd = shm_file_data_of(f);
	// May be the last reference, in which case the whole namespace is torn down from here.
	put_ipc_ns(sfd->ns);
	f->private_data = nullptr;
	kfree(sfd);
	return 0;
}

int shm_fsync(struct file *f, dentry *d, int datasync)
{
	shm_file_data *sfd = shm_file_data_of(f);
	if (!sfd->file->f_op->fsync)
		return -EINVAL;
	return sfd->file->f_op->fsync(sfd->file, d, datasync);
}

// Asks on behalf of the backing file, so that any placement rules of its own apply rather than
// those of the attach file.
unsigned long shm_get_unmapped_area(struct file *f, unsigned long addr, unsigned long len,
				    unsigned long pgoff, unsigned long flags) __requires(current_mm()->mmap_sem)
{
	return get_unmapped_area(shm_file_data_of(f)->file, addr, len, pgoff, flags);
}

constexpr file_operations shm_file_operations = {
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
};

// Checks the limits, sets up the backing file, and then publishes the segment. Failures unwind
// through the labels at the end in reverse order of the set-up.
int newseg(ipc_namespace *ns, ipc_params *params) __requires(shm_ids(ns)->rw_mutex)
{
	int key = params->key, shmflg = params->flg;
	size_t size = params->u.size;
	unsigned long numpages = shm_pages(size);
	shmid_kernel *shp;
	struct file *file;
	char name[13];
	int error;

	if (size < SHMMIN || size > ns->shm_ctlmax)
		return -EINVAL;
	// Under a raised shmmax the last page's worth of sizes rounds past
	// the top to no pages at all; they need more pages than there are.
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	// shm_tot counts pages, not bytes, and the limit is in pages too. The caller's rw_mutex keeps
	// the total steady until it is raised below.
	if ((unsigned long)ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;

	shp = (shmid_kernel *)ipc_rcu_alloc(sizeof(*shp));
	if (!shp)
		return -ENOMEM;
	ipc_perm_init(&shp->shm_perm, params);
	error = security_shm_alloc(shp);
	if (error) {
		ipc_rcu_putref(shp);
		return error;
	}
	// Fills the buffer exactly: 4 letters, 8 hex digits and the terminator make 13. Key 0x1234
	// gives SYSV00001234.
	snprintf(name, sizeof(name), "SYSV%08x", (unsigned)key);
	unsigned long acctflag = 0;
	user_struct *mlock_user = nullptr;
	if (shmflg & SHM_HUGETLB) {
		// The pool's reservation is its own strict accounting, which
		// the overcommit policy does not govern.
		if (shmflg & SHM_NORESERVE)
			acctflag = VM_NORESERVE;
		file = hugetlb_file_setup(name, size, (int)acctflag, &mlock_user, HUGETLB_SHMFS_INODE);
	} else {
		// Under the "never" policy every segment is charged.
		if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
			acctflag = VM_NORESERVE;
		file = shmem_file_setup(name, (loff_t)size, acctflag);
	}
	// Means something just when file is an error pointer; otherwise ipc_addid overwrites it.
	error = (int)PTR_ERR(file);
	if (IS_ERR(file))
		goto no_file;
	// On success the segment comes back locked, so nobody can lock it before the fields below are
	// set.
	error = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
	if (error)
		goto no_id;
	shp->mlock_user = mlock_user;
	shp->shm_cprid = ipc_current_tgid();
	shp->shm_lprid = 0;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = ipc_now();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	shp->shm_file = file;
	// Process maps show the identifier as the inode number.
	file->f_dentry->d_inode->i_ino = (unsigned long)shp->shm_perm.id;
	ns->shm_tot += (int)numpages;
	error = shp->shm_perm.id;
	shm_unlock(shp);
	return error;

no_id:
	// The file setup charged the caller's lock allowance for the pages.
	if (is_file_hugepages(file) && mlock_user)
		user_shm_unlock(size, mlock_user);
	fput(file);
no_file:
	security_shm_free(shp);
	ipc_rcu_putref(shp);
	return error;
}

int shm_security(kern_ipc_perm *ipcp, int shmflg)
{
	return security_shm_associate(container_of(ipcp, shmid_kernel, shm_perm), shmflg);
}

// Runs when a key matches an existing segment. Asking for 8192 bytes of a 4096-byte one gives
// -EINVAL; a smaller size, even 0, is accepted.
int shm_more_checks(kern_ipc_perm *ipcp, ipc_params *params) __requires(ipcp->lock)
{
	shmid_kernel *shp = container_of(ipcp, shmid_kernel, shm_perm);
	shm_segment_locked(shp);
	return shp->shm_segsz < params->u.size ? -EINVAL : 0;
}

constexpr ipc_ops shm_ops = {
	.getnew = newseg,
	.associate = shm_security,
	.more_checks = shm_more_checks,
};

}  // namespace

extern "C" {
// An attach file is not itself a huge-page file, so the question is passed on to the file behind
// it. Files of other kinds answer 0.
int is_file_shm_hugepages(struct file *file)
{
	if (file->f_op != &shm_file_operations)
		return 0;
	return is_file_hugepages(shm_file_data_of(file)->file);
}

long sys_shmget(int key, size_t size, int shmflg)
{
	ipc_namespace *ns = current_ipc_ns();
	ipc_params params = {.key = key, .flg = shmflg, .u = {}};
	params.u.size = size;
	return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

// Attaches in three stages: check and hold the segment under its lock, build the attach file and
// map it with no segment lock held, then give up the hold. On success *raddr is the mapped
// address.
long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr)
{
	ipc_namespace *ns = current_ipc_ns();
	unsigned long addr = (unsigned long)shmaddr, size, user_addr;
	unsigned long flags, prot;
	unsigned int f_mode;
	shmid_kernel *shp;
	shm_file_data *sfd;
	struct file *file;
	path p;
	int acc_mode, id;
	long err;

	if (shmid < 0)
		return -EINVAL;
	if (addr) {
		if (addr & (PAGE_SIZE - 1)) {
			if (!(shmflg & SHM_RND))
				return -EINVAL;
			addr &= ~(PAGE_SIZE - 1);
		}
		flags = MAP_SHARED | MAP_FIXED;
	} else {
		// Replacing existing mappings makes sense just for a given address.
		if (shmflg & SHM_REMAP)
			return -EINVAL;
		flags = MAP_SHARED;
	}
	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = 0444;
		f_mode = FMODE_READ;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = 0666;
		f_mode = FMODE_READ | FMODE_WRITE;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= 0111;
	}

	err = shm_lock_check(ns, shmid, &shp);
	if (err)
		return err;
	err = -EACCES;
	if (ipcperms(&shp->shm_perm, (short)acc_mode))
		goto out_unlock;
	err = security_shm_shmat(shp, shmaddr, shmflg);
	if (err)
		goto out_unlock;
	// This dentry reference passes to the attach file once alloc_file succeeds; before that, the
	// error paths drop it by hand.
	p.dentry = dget(shp->shm_file->f_path.dentry);
	p.mnt = shp->shm_file->f_path.mnt;
	// The hold keeps the segment alive between here and the mapping.
	shp->shm_nattch++;
	size = (unsigned long)i_size_read(p.dentry->d_inode);
	id = shp->shm_perm.id;
	shm_unlock(shp);

	err = -ENOMEM;
	sfd = (shm_file_data *)kzalloc(sizeof(*sfd), GFP_KERNEL);
	if (!sfd) {
		dput(p.dentry);
		goto out_nattch;
	}
	file = alloc_file(p.mnt, p.dentry, f_mode, &shm_file_operations);
	if (!file) {
		kfree(sfd);
		dput(p.dentry);
		goto out_nattch;
	}
	file->private_data = sfd;
	// Sharing the backing file's mapping makes each attach see the same pages. Reading shp without
	// its lock relies on the hold counted in shm_nattch.
	file->f_mapping = shp->shm_file->f_mapping;
	sfd->id = id;
	// Dropped by shm_release, so from here on the fput below cleans up sfd, its namespace
	// reference and the dentry.
	sfd->ns = get_ipc_ns(ns);
	sfd->file = shp->shm_file;
	sfd->vm_ops = nullptr;

	down_write(&current_mm()->mmap_sem);
	// MAP_FIXED silently replaces whatever occupies the range, so without SHM_REMAP an overlap is
	// refused first.
	if (addr && !(shmflg & SHM_REMAP)) {
		err = -EINVAL;
		if (find_vma_intersection(current_mm(), addr, addr + size))
			goto invalid;
		// Leave room for the stack to grow below its start.
		if (addr < current_mm()->start_stack && addr > current_mm()->start_stack - size - PAGE_SIZE * 5)
			goto invalid;
	}
	user_addr = do_mmap_pgoff(file, addr, size, prot, flags, 0);
	*raddr = user_addr;
	err = 0;
	if (IS_ERR_VALUE(user_addr))
		err = (long)user_addr;
invalid:
	// Released before rw_mutex is taken below: shm_close takes rw_mutex with mmap_sem held, so
	// mmap_sem must not be wanted in the opposite order.
	up_write(&current_mm()->mmap_sem);
	// After a successful mapping the file lives on through the mapping's own reference; after a
	// failure this is the last one and frees it.
	fput(file);

out_nattch:
	// Gives up the temporary hold, on success and failure alike. A first attach takes the count
	// from 0 to 1 by the hold, to 2 by shm_open, and back to 1 here. If it failed and the segment
	// was marked for removal meanwhile, the count reaches 0 and the segment is destroyed here.
	down_write(&shm_ids(ns)->rw_mutex);
	if (!shm_lock(ns, shmid, &shp)) {
		shp->shm_nattch--;
		if (shp->shm_nattch == 0 && (shp->shm_perm.mode & SHM_DEST))
			shm_destroy(ns, &shp->shm_perm);
		else
			shm_unlock(shp);
	}
	up_write(&shm_ids(ns)->rw_mutex);
	return err;

out_unlock:
	shm_unlock(shp);
	return err;
}

long sys_shmat(int shmid, char *shmaddr, int shmflg)
{
	unsigned long ret;
	long err = do_shmat(shmid, shmaddr, shmflg, &ret);
	return err ? err : (long)ret;
}

// Finds the attach by address alone and unmaps its pieces; the counting is done by shm_close,
// which do_munmap brings about for each. Returns -EINVAL if no piece matches.
long sys_shmdt(char *shmaddr)
{
	mm_struct *mm = current_mm();
	unsigned long addr = (unsigned long)shmaddr;
	unsigned long size = 0;
	vm_area_struct *vma, *next;
	int retval = -EINVAL;

	if (addr & ~PAGE_MASK)
		return retval;
	down_write(&mm->mmap_sem);
	vma = find_vma(mm, addr);
	// The first piece whose offset says it began at addr.
	while (vma) {
		// Read before do_munmap, which frees the vma.
		next = vma->vm_next;
		// A piece that starts n pages after addr must also start n pages into the file. If the
		// first page of an attach at 0x10000000 is gone, the rest starts at 0x10001000 with offset
		// 1, and with 4096-byte pages 0x1000 / 4096 is 1.
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
			// The segment size limits the search below, and has to be read before the unmapping
			// may release the file.
			size = (unsigned long)i_size_read(vma->vm_file->f_path.dentry->d_inode);
			(void)do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
			retval = 0;
			vma = next;
			break;
		}
		vma = next;
	}
	// Later pieces left by partial unmaps or protection changes.
	size = PAGE_ALIGN(size);
	while (vma && (unsigned long)(vma->vm_end - addr) <= size) {
		next = vma->vm_next;
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff)
			(void)do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
		vma = next;
	}
	up_write(&mm->mmap_sem);
	return retval;
}
}

// Adds up resident and swapped pages over the segments. They are not locked one by one; rw_mutex,
// held at least for reading, keeps them from being destroyed.
static void shm_get_stat(ipc_namespace *ns, unsigned long *rss, unsigned long *swp)
	__requires_shared(shm_ids(ns)->rw_mutex)
{
	int in_use = shm_ids(ns)->in_use;
	*rss = 0;
	*swp = 0;
	// Stops once as many segments as are in use have been seen. With two, at indexes 0 and 5, it
	// skips the holes between and ends after 5.
	for (int total = 0, next_id = 0; total < in_use && next_id < IPCMNI; next_id++) {
		shmid_kernel *shp = (shmid_kernel *)idr_find(&shm_ids(ns)->ipcs_idr, next_id);
		if (!shp)
			continue;
		inode *ino = shp->shm_file->f_path.dentry->d_inode;
		total++;
		// A huge-page inode is no shmem inode: it has no lock or swap
		// count there, and its cache holds huge pages.
		if (is_file_hugepages(shp->shm_file)) {
			*rss += pages_per_huge_page(hstate_file(shp->shm_file)) * mapping_nrpages(ino->i_mapping);
			// Counted in small pages: 3 cached huge pages of 512 small ones add 1536.
			continue;
		}
		shmem_inode_info *info = SHMEM_I(ino);
		spin_lock(&info->lock);
		*rss += mapping_nrpages(ino->i_mapping);	/* a statistic */
		*swp += info->swapped;
		spin_unlock(&info->lock);
	}
}

extern "C" long sys_shmctl(int shmid, int cmd, shmid64_ds *buf)
{
	ipc_namespace *ns = current_ipc_ns();
	shmid_kernel *shp;
	long err;

	if (cmd < 0 || shmid < 0 || cmd > SHM_INFO)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO: {
		shminfo64 info;
		err = security_shm_shmctl(nullptr, cmd);
		if (err)
			return err;
		memset(&info, 0, sizeof(info));
		info.shmmni = info.shmseg = (unsigned long)ns->shm_ctlmni;
		info.shmmax = ns->shm_ctlmax;
		info.shmall = ns->shm_ctlall;
		info.shmmin = SHMMIN;
		if (copy_to_user(buf, &info, sizeof(info)))
			return -EFAULT;
		down_read(&shm_ids(ns)->rw_mutex);
		err = ipc_get_maxid(shm_ids(ns));
		up_read(&shm_ids(ns)->rw_mutex);
		return err < 0 ? 0 : err;
	}
	case SHM_INFO: {
		shm_info info;
		err = security_shm_shmctl(nullptr, cmd);
		if (err)
			return err;
		memset(&info, 0, sizeof(info));
		down_read(&shm_ids(ns)->rw_mutex);
		info.used_ids = shm_ids(ns)->in_use;
		shm_get_stat(ns, &info.shm_rss, &info.shm_swp);
		info.shm_tot = (unsigned long)ns->shm_tot;
		err = ipc_get_maxid(shm_ids(ns));
		// Released before the copy to user memory, which can fault and want mmap_sem; shm_close
		// takes the two in the other order.
		up_read(&shm_ids(ns)->rw_mutex);
		if (copy_to_user(buf, &info, sizeof(info)))
			return -EFAULT;
		return err < 0 ? 0 : err;
	}
	case SHM_STAT:
	case IPC_STAT: {
		shmid64_ds tbuf;
		int result;
		if (cmd == SHM_STAT) {
			err = shm_lock(ns, shmid, &shp);
			if (err)
				return err;
			// SHM_STAT hands back the segment's identifier, where IPC_STAT returns 0.
			result = shp->shm_perm.id;
		} else {
			err = shm_lock_check(ns, shmid, &shp);
			if (err)
				return err;
			result = 0;
		}
		err = -EACCES;
		if (ipcperms(&shp->shm_perm, 0444))
			goto out_unlock;
		err = security_shm_shmctl(shp, cmd);
		if (err)
			goto out_unlock;
		memset(&tbuf, 0, sizeof(tbuf));
		kernel_to_ipc64_perm(&shp->shm_perm, &tbuf.shm_perm);
		tbuf.shm_segsz = shp->shm_segsz;
		tbuf.shm_atime = shp->shm_atim;
		tbuf.shm_dtime = shp->shm_dtim;
		tbuf.shm_ctime = shp->shm_ctim;
		tbuf.shm_cpid = shp->shm_cprid;
		tbuf.shm_lpid = shp->shm_lprid;
		tbuf.shm_nattch = shp->shm_nattch;
		shm_unlock(shp);
		if (copy_to_user(buf, &tbuf, sizeof(tbuf)))
			return -EFAULT;
		return result;
	}
	case SHM_LOCK:
	case SHM_UNLOCK: {
		(void)lru_add_drain_all();
		err = shm_lock_check(ns, shmid, &shp);
		if (err)
			return err;
		if (!capable(CAP_IPC_LOCK)) {
			uid_t euid = current_euid();
			err = -EPERM;
			if (euid != shp->shm_perm.uid && euid != shp->shm_perm.cuid)
				goto out_unlock;
			// An unprivileged owner or creator with a zero lock limit may not lock at all, though
			// unlocking stays allowed.
			if (cmd == SHM_LOCK && !current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur)
				goto out_unlock;
		}
		err = security_shm_shmctl(shp, cmd);
		if (err)
			goto out_unlock;
		// Huge pages are never reclaimed: there is nothing to pin, and
		// the segment is not marked.
		if (is_file_hugepages(shp->shm_file)) {
			err = 0;
			goto out_unlock;
		}
		if (cmd == SHM_LOCK) {
			user_struct *user = current_user();
			err = shmem_lock(shp->shm_file, 1, user);
			// A repeated SHM_LOCK leaves the first user recorded, so that the later unlock or
			// shm_destroy names the user set when the segment was marked.
			if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
				shp->shm_perm.mode |= SHM_LOCKED;
				shp->mlock_user = user;
			}
			goto out_unlock;
		}
		(void)shmem_lock(shp->shm_file, 0, shp->mlock_user);
		shp->shm_perm.mode &= ~SHM_LOCKED;
		// Cleared so that shm_destroy does not name this user a second time.
		shp->mlock_user = nullptr;
		err = 0;
		goto out_unlock;
	}
	case IPC_RMID:
	case IPC_SET: {
		shmid64_ds setbuf;
		kern_ipc_perm *ipcp;
		if (cmd == IPC_SET && copy_from_user(&setbuf, buf, sizeof(setbuf)))
			return -EFAULT;
		down_write(&shm_ids(ns)->rw_mutex);
		// Success leaves the segment locked. Each branch below gives that lock up, do_shm_rmid
		// doing so itself.
		err = ipcctl_pre_down(shm_ids(ns), shmid, &ipcp);
		if (err) {
			up_write(&shm_ids(ns)->rw_mutex);
			return err;
		}
		shp = container_of(ipcp, shmid_kernel, shm_perm);
		shm_segment_locked(shp);
		err = security_shm_shmctl(shp, cmd);
		if (err) {
			ipc_unlock(ipcp);
		} else if (cmd == IPC_RMID) {
			do_shm_rmid(ns, ipcp);
		} else {
			ipc_update_perm(&setbuf.shm_perm, ipcp);
			shp->shm_ctim = ipc_now();
			ipc_unlock(ipcp);
		}
		up_write(&shm_ids(ns)->rw_mutex);
		return err;
	}
	default:
		return -EINVAL;
	}
out_unlock:
	shm_unlock(shp);
	return err;
}

extern "C" {
void shm_init_ns(ipc_namespace *ns)
{
	ns->shm_ctlmax = SHMMAX;
	ns->shm_ctlall = SHMALL;
	ns->shm_ctlmni = SHMMNI;
	ns->shm_tot = 0;
	ipc_init_ids(shm_ids(ns));
}

// Runs when the last namespace reference goes. Attach files hold such references, so it waits for
// them.
void shm_exit_ns(ipc_namespace *ns)
{
	free_ipcs(ns, shm_ids(ns), do_shm_rmid);
	idr_destroy(&shm_ids(ns)->ipcs_idr);
}
}

static int sysvipc_shm_proc_show(seq_file *s, void *it)
{
	shmid_kernel *shp = (shmid_kernel *)it;
	// The /proc iterator hands each segment over locked.
	shm_segment_locked(shp);
	return seq_printf(s, "%10d %10d  %4o %21lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu\n",
			  shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz,
			  (unsigned)shp->shm_cprid, (unsigned)shp->shm_lprid, shp->shm_nattch, shp->shm_perm.uid,
			  shp->shm_perm.gid, shp->shm_perm.cuid, shp->shm_perm.cgid, (unsigned long)shp->shm_atim,
			  (unsigned long)shp->shm_dtim, (unsigned long)shp->shm_ctim);
}

extern "C" void shm_init(void)
{
	shm_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime\n",
				IPC_SHM_IDS, sysvipc_shm_proc_show);
}
