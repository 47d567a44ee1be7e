// Proc inodes: the inode record, inodes made for tree nodes, and the
// wrappers through which every regular node file's operations run, so
// that remove_proc_entry can wait for them and then cut them off.
#include "fs/proc/internal.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/nsproxy.h"
#include "vorix/pagemap.h"
#include "vorix/pid.h"
#include "vorix/poll.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/stat.h"
#include "vorix/sysctl.h"
#include "vorix/timekeeping.h"

static kmem_cache *proc_inode_cachep;

static void proc_delete_inode(inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	proc_inode *pi = PROC_I(inode);
	put_pid(pi->pid);
	if (pi->pde)
		de_put(pi->pde);
	if (pi->sysctl)
		sysctl_head_put(pi->sysctl);
	if (pi->ns_ops && pi->ns)
		pi->ns_ops->put(pi->ns);
	clear_inode(inode);
}

static inode *proc_alloc_inode(super_block *)
{
	auto *ei = (proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	ei->ns = nullptr;
	ei->ns_ops = nullptr;
	inode *inode = &ei->vfs_inode;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	return inode;
}

static void proc_destroy_inode(inode *inode) { kmem_cache_free(proc_inode_cachep, PROC_I(inode)); }

static void init_once(void *foo)
{
	auto *ei = (proc_inode *)foo;
	inode_init_once(&ei->vfs_inode);
}

void proc_init_inodecache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
}

extern "C" constinit const super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.destroy_inode = proc_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = proc_delete_inode,
	.statfs = simple_statfs,
};

static loff_t proc_reg_llseek(file *file, loff_t offset, int whence)
{
	proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	spin_lock(&pde->pde_unload_lock);
	if (!pde->proc_fops) {
		spin_unlock(&pde->pde_unload_lock);
		return -EINVAL;
	}
	pde->pde_users++;
	auto llseek = pde->proc_fops->llseek;
	spin_unlock(&pde->pde_unload_lock);
	if (!llseek)
		llseek = default_llseek;
	loff_t rv = llseek(file, offset, whence);
	pde_users_dec(pde);
	return rv;
}

// Enters the node and reads one operation pointer under its lock.
#define PDE_CALL(file, member, gone, missing, ...)                          \
	({                                                                  \
		proc_dir_entry *__pde = PDE((file)->f_path.dentry->d_inode); \
		decltype((gone)) __rv = (gone);                             \
		spin_lock(&__pde->pde_unload_lock);                         \
		if (__pde->proc_fops) {                                     \
			__pde->pde_users++;                                 \
			auto __fn = __pde->proc_fops->member;               \
			spin_unlock(&__pde->pde_unload_lock);               \
			__rv = __fn ? __fn(__VA_ARGS__) : (missing);        \
			pde_users_dec(__pde);                               \
		} else {                                                    \
			spin_unlock(&__pde->pde_unload_lock);               \
		}                                                           \
		__rv;                                                       \
	})

static ssize_t proc_reg_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	return PDE_CALL(file, read, (ssize_t)-EIO, (ssize_t)-EIO, file, buf, count, ppos);
}

static ssize_t proc_reg_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	return PDE_CALL(file, write, (ssize_t)-EIO, (ssize_t)-EIO, file, buf, count, ppos);
}

static unsigned int proc_reg_poll(file *file, poll_table_struct *pts)
{
	return PDE_CALL(file, poll, (unsigned)DEFAULT_POLLMASK, (unsigned)DEFAULT_POLLMASK, file, pts);
}

static long proc_reg_unlocked_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	spin_lock(&pde->pde_unload_lock);
	if (!pde->proc_fops) {
		spin_unlock(&pde->pde_unload_lock);
		return -ENOTTY;
	}
	pde->pde_users++;
	auto unlocked = pde->proc_fops->unlocked_ioctl;
	auto locked = pde->proc_fops->ioctl;
	spin_unlock(&pde->pde_unload_lock);
	long rv = -ENOTTY;
	if (unlocked) {
		rv = unlocked(file, cmd, arg);
		if (rv == -ENOIOCTLCMD)
			rv = -EINVAL;
	} else if (locked) {
		lock_kernel();
		rv = locked(file->f_path.dentry->d_inode, file, cmd, arg);
		unlock_kernel();
	}
	pde_users_dec(pde);
	return rv;
}

static long proc_reg_compat_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	return PDE_CALL(file, compat_ioctl, -(long)ENOTTY, -(long)ENOTTY, file, cmd, arg);
}

static int proc_reg_mmap(file *file, vm_area_struct *vma)
{
	return PDE_CALL(file, mmap, -EIO, -EIO, file, vma);
}

static int proc_reg_open(inode *inode, file *file)
{
	proc_dir_entry *pde = PDE(inode);
	auto *pdeo = (pde_opener *)kmalloc(sizeof(pde_opener), GFP_KERNEL);
	if (!pdeo)
		return -ENOMEM;
	spin_lock(&pde->pde_unload_lock);
	if (!pde->proc_fops) {
		spin_unlock(&pde->pde_unload_lock);
		kfree(pdeo);
		return -EINVAL;
	}
	pde->pde_users++;
	auto open = pde->proc_fops->open;
	auto release = pde->proc_fops->release;
	spin_unlock(&pde->pde_unload_lock);

	int rv = open ? open(inode, file) : 0;

	spin_lock(&pde->pde_unload_lock);
	if (rv == 0 && release) {
		pdeo->inode = inode;
		pdeo->file = file;
		pdeo->release = release;
		list_add(&pdeo->lh, &pde->pde_openers);
	} else {
		kfree(pdeo);
	}
	spin_unlock(&pde->pde_unload_lock);
	pde_users_dec(pde);
	return rv;
}

static pde_opener *find_pde_opener(proc_dir_entry *pde, inode *inode, file *file)
{
	pde_opener *pdeo;
	list_for_each_entry(pdeo, &pde->pde_openers, lh)
		if (pdeo->inode == inode && pdeo->file == file)
			return pdeo;
	return nullptr;
}

// Whichever of this and remove_proc_entry unlinks the opener calls its
// release, so it runs exactly once.
static int proc_reg_release(inode *inode, file *file)
{
	proc_dir_entry *pde = PDE(inode);
	spin_lock(&pde->pde_unload_lock);
	pde_opener *pdeo = find_pde_opener(pde, inode, file);
	if (!pde->proc_fops) {
		if (!pdeo) {
			spin_unlock(&pde->pde_unload_lock);
			return 0;
		}
		list_del(&pdeo->lh);
		spin_unlock(&pde->pde_unload_lock);
		int rv = pdeo->release(inode, file);
		kfree(pdeo);
		return rv;
	}
	pde->pde_users++;
	auto release = pde->proc_fops->release;
	if (pdeo) {
		list_del(&pdeo->lh);
		kfree(pdeo);
	}
	spin_unlock(&pde->pde_unload_lock);
	int rv = release ? release(inode, file) : 0;
	pde_users_dec(pde);
	return rv;
}

extern "C" {
constinit const file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.compat_ioctl = proc_reg_compat_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
};
constinit const file_operations proc_reg_file_ops_no_compat = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
};

inode *proc_get_inode(super_block *sb, unsigned int ino, proc_dir_entry *de)
{
	inode *inode = iget_locked(sb, ino);
	if (!inode)
		return nullptr;
	// I_NEW is ours to clear: nobody else changes the state meanwhile.
	if (!(inode_state_snapshot(inode) & I_NEW)) {
		de_put(de);
		return inode;
	}
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	PROC_I(inode)->fd = 0;
	PROC_I(inode)->pde = de;
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (unsigned long nlink = pde_nlink_snapshot(de))
		inode->i_nlink = (unsigned)nlink;
	if (de->proc_iops)
		inode->i_op = de->proc_iops;
	if (de->proc_fops) {
		if (S_ISREG(inode->i_mode))
			inode->i_fop = de->proc_fops->compat_ioctl ? &proc_reg_file_ops
								   : &proc_reg_file_ops_no_compat;
		else
			inode->i_fop = de->proc_fops;
	}
	unlock_new_inode(inode);
	return inode;
}

int proc_fill_super(super_block *s)
{
	s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;

	de_get(&proc_root);
	inode *root_inode = proc_get_inode(s, PROC_ROOT_INO, &proc_root);
	if (!root_inode)
		goto out_no_root;
	root_inode->i_uid = 0;
	root_inode->i_gid = 0;
	s->s_root = d_alloc_root(root_inode);
	if (!s->s_root) {
		printk("proc_read_super: get root inode failed\n");
		iput(root_inode);	/* drops the proc_root reference */
		return -ENOMEM;
	}
	return 0;

out_no_root:
	printk("proc_read_super: get root inode failed\n");
	de_put(&proc_root);
	return -ENOMEM;
}
}
