// Binary attribute files: raw byte ranges read and written through a page
// per open file, and mappings whose owner operations run only while the
// node is alive (removal unmaps them; later faults get SIGBUS).
#include "fs/sysfs/sysfs.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// One open file's state, made in bin_open and freed in bin_release. The mutex serialises the
// owner's read, write and mmap for this open only; two opens of one node can call the owner at
// once.
struct bin_buffer {
	struct mutex mutex;
	// One page, which is why clamp_count never passes on more than PAGE_SIZE.
	void *buffer __pt_guarded_by(mutex);
	// Separate from vm_ops because an owner may map with a null table; the flag then still says
	// that a table was settled.
	int mmapped __guarded_by(mutex);
	const vm_operations_struct *vm_ops __guarded_by(mutex);
	file *file_;
	list_head list;
};

// The owner's mapping operations, for the hooks of a mapping: the first
// mmap sets them before any such mapping exists, and a later one must
// bring the same.
static const vm_operations_struct *bin_mapped_ops(const bin_buffer *bb) __no_lock_analysis
{
	return READ_ONCE(bb->vm_ops);
}

// Guards every binary node's list of open files.
static DEFINE_MUTEX(sysfs_bin_lock);

static inline sysfs_dirent *file_sd(file *f) { return (sysfs_dirent *)f->f_path.dentry->d_fsdata; }

// The count the owner may see, cut at the size; -1: beyond the end.
static long clamp_count(file *f, loff_t offs, size_t bytes)
{
	int size = (int)i_size_read(f->f_path.dentry->d_inode);
	size_t count = bytes > PAGE_SIZE ? PAGE_SIZE : bytes;
	// A size of 0 sets no limit but the page. With size 100, 4096 bytes asked at offset 60 become
	// 40; offset 100 gives 0, and the owner is still called; offset 101 gives -1.
	if (size) {
		if (offs > size)
			return -1;
		if (offs + (loff_t)count > size)
			count = (size_t)(size - offs);
	}
	return (long)count;
}

static ssize_t bin_read(file *f, char *userbuf, size_t bytes, loff_t *off)
{
	bin_buffer *bb = (bin_buffer *)f->private_data;
	sysfs_dirent *attr_sd = file_sd(f);
	bin_attribute *attr = attr_sd->bin.bin_attr;
	kobject *kobj = attr_sd->parent->dir.kobj;
	loff_t offs = *off;
	if (!bytes)
		return 0;
	long cnt = clamp_count(f, offs, bytes);
	if (cnt < 0)
		return 0;
	size_t count = (size_t)cnt;
	char *temp = (char *)kmalloc(count ? count : 1, GFP_KERNEL);
	if (!temp)
		return -ENOMEM;

	mutex_lock(&bb->mutex);
	ssize_t n;
	// From here to the put, removing the node or its directory waits in sysfs_deactivate, so the
	// callback cannot outlast the removal.
	if (!sysfs_get_active_two(attr_sd))
		n = -ENODEV;
	else {
		n = attr->read ? attr->read(kobj, attr, (char *)bb->buffer, offs, count) : -EIO;
		sysfs_put_active_two(attr_sd);
	}
	if (n > 0) {
		// Never more than was asked, whatever the owner claims.
		if ((size_t)n > count)
			n = (ssize_t)count;
		// The user copy may fault, so the data moves to a private buffer and goes out after the
		// unlock. bin_mmap takes this mutex inside an mmap call; a fault under it could take the
		// same locks in the opposite order.
		memcpy(temp, bb->buffer, (size_t)n);
	}
	mutex_unlock(&bb->mutex);
	if (n > 0) {
		if (copy_to_user(userbuf, temp, (size_t)n))
			n = -EFAULT;
		else
			*off = offs + n;
	}
	kfree(temp);
	return n;
}

static ssize_t bin_write(file *f, const char *userbuf, size_t bytes, loff_t *off)
{
	bin_buffer *bb = (bin_buffer *)f->private_data;
	sysfs_dirent *attr_sd = file_sd(f);
	bin_attribute *attr = attr_sd->bin.bin_attr;
	kobject *kobj = attr_sd->parent->dir.kobj;
	loff_t offs = *off;
	if (!bytes)
		return 0;
	long cnt = clamp_count(f, offs, bytes);
	if (cnt < 0)
		return 0;
	size_t count = (size_t)cnt;
	char *temp = (char *)kmalloc(count ? count : 1, GFP_KERNEL);
	if (!temp)
		return -ENOMEM;
	// User data comes in before the mutex is taken, for the same reason that bin_read sends it out
	// afterwards.
	if (copy_from_user(temp, userbuf, count)) {
		kfree(temp);
		return -EFAULT;
	}
	mutex_lock(&bb->mutex);
	// The owner finds the data at the start of the buffer whatever the offset; offs says only
	// where it belongs in the attribute.
	memcpy(bb->buffer, temp, count);
	ssize_t n;
	if (!sysfs_get_active_two(attr_sd))
		n = -ENODEV;
	else {
		n = attr->write ? attr->write(kobj, attr, (char *)bb->buffer, offs, count) : -EIO;
		sysfs_put_active_two(attr_sd);
	}
	mutex_unlock(&bb->mutex);
	if (n > 0)
		*off = offs + n;
	kfree(temp);
	return n;
}

// ---- Mapping wrappers: owner operations only while the node lives ----

static void bin_vma_open(vm_area_struct *vma)
{
	bin_buffer *bb = (bin_buffer *)vma->vm_file->private_data;
	sysfs_dirent *attr_sd = file_sd(vma->vm_file);
	if (!bin_mapped_ops(bb) || !bin_mapped_ops(bb)->open)
		return;
	if (!sysfs_get_active_two(attr_sd))
		return;
	bin_mapped_ops(bb)->open(vma);
	sysfs_put_active_two(attr_sd);
}

// Once the node is removed the owner hears of no further open or close, even for mappings that
// outlive it, so it must not count on a last close.
static void bin_vma_close(vm_area_struct *vma)
{
	bin_buffer *bb = (bin_buffer *)vma->vm_file->private_data;
	sysfs_dirent *attr_sd = file_sd(vma->vm_file);
	if (!bin_mapped_ops(bb) || !bin_mapped_ops(bb)->close)
		return;
	if (!sysfs_get_active_two(attr_sd))
		return;
	bin_mapped_ops(bb)->close(vma);
	sysfs_put_active_two(attr_sd);
}

static int bin_fault(vm_area_struct *vma, vm_fault *vmf)
{
	bin_buffer *bb = (bin_buffer *)vma->vm_file->private_data;
	sysfs_dirent *attr_sd = file_sd(vma->vm_file);
	if (!bin_mapped_ops(bb) || !bin_mapped_ops(bb)->fault)
		return VM_FAULT_SIGBUS;
	if (!sysfs_get_active_two(attr_sd))
		return VM_FAULT_SIGBUS;
	int ret = bin_mapped_ops(bb)->fault(vma, vmf);
	sysfs_put_active_two(attr_sd);
	return ret;
}

static int bin_page_mkwrite(vm_area_struct *vma, vm_fault *vmf)
{
	bin_buffer *bb = (bin_buffer *)vma->vm_file->private_data;
	sysfs_dirent *attr_sd = file_sd(vma->vm_file);
	if (!bin_mapped_ops(bb))
		return VM_FAULT_SIGBUS;
	// A missing hook is no error here: 0 raises no objection to the write. A null table or a
	// removed node does.
	if (!bin_mapped_ops(bb)->page_mkwrite)
		return 0;
	if (!sysfs_get_active_two(attr_sd))
		return VM_FAULT_SIGBUS;
	int ret = bin_mapped_ops(bb)->page_mkwrite(vma, vmf);
	sysfs_put_active_two(attr_sd);
	return ret;
}

static int bin_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	bin_buffer *bb = (bin_buffer *)vma->vm_file->private_data;
	sysfs_dirent *attr_sd = file_sd(vma->vm_file);
	if (!bin_mapped_ops(bb) || !bin_mapped_ops(bb)->access)
		return -EINVAL;
	if (!sysfs_get_active_two(attr_sd))
		return -EINVAL;
	int ret = bin_mapped_ops(bb)->access(vma, addr, buf, len, write);
	sysfs_put_active_two(attr_sd);
	return ret;
}

static constinit const vm_operations_struct bin_vm_ops = {
	.open = bin_vma_open,
	.close = bin_vma_close,
	.fault = bin_fault,
	.page_mkwrite = bin_page_mkwrite,
	.access = bin_access,
};

static int bin_mmap(file *f, vm_area_struct *vma)
{
	bin_buffer *bb = (bin_buffer *)f->private_data;
	sysfs_dirent *attr_sd = file_sd(f);
	bin_attribute *attr = attr_sd->bin.bin_attr;
	kobject *kobj = attr_sd->parent->dir.kobj;
	int rc;
	mutex_lock(&bb->mutex);
	rc = -ENODEV;
	if (!sysfs_get_active_two(attr_sd))
		goto out_unlock;
	rc = -EINVAL;
	if (!attr->mmap)
		goto out_put;
	rc = attr->mmap(kobj, attr, vma);
	if (rc)
		goto out_put;
	// The owner handed the mapping to another file: not ours to wrap.
	if (vma->vm_file != f)
		goto out_put;
	rc = -EINVAL;
	// One table per open file, since the hooks find the owner's through bb and not through the
	// mapping. If the first mmap brought table A, another with A passes and one with B gets
	// -EINVAL.
	if (bb->mmapped && bb->vm_ops != vma->vm_ops)
		goto out_put;
	rc = 0;
	bb->mmapped = 1;
	bb->vm_ops = vma->vm_ops;
	vma->vm_ops = &bin_vm_ops;
out_put:
	sysfs_put_active_two(attr_sd);
out_unlock:
	mutex_unlock(&bb->mutex);
	return rc;
}

static int bin_open(inode *, file *f)
{
	sysfs_dirent *attr_sd = file_sd(f);
	bin_attribute *attr = attr_sd->bin.bin_attr;
	bin_buffer *bb = nullptr;
	int error;
	// Held until the buffer is on the list. Removal waits for this before unmap_bin_file walks the
	// list, so an open either gets listed in time or fails with -ENODEV.
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	error = -EACCES;
	// An mmap operation alone is enough for either direction; a node with only read refuses an
	// open for writing.
	if ((file_mode_hint(f) & FMODE_WRITE) && !(attr->write || attr->mmap))
		goto err_out;
	if ((file_mode_hint(f) & FMODE_READ) && !(attr->read || attr->mmap))
		goto err_out;
	error = -ENOMEM;
	bb = (bin_buffer *)kzalloc(sizeof(*bb), GFP_KERNEL);
	if (!bb)
		goto err_out;
	bb->buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bb->buffer)
		goto err_out;
	mutex_init(&bb->mutex);
	bb->file_ = f;
	f->private_data = bb;
	mutex_lock(&sysfs_bin_lock);
	list_add(&bb->list, &attr_sd->bin.buffers);
	mutex_unlock(&sysfs_bin_lock);
	sysfs_put_active_two(attr_sd);
	return 0;
err_out:
	sysfs_put_active_two(attr_sd);
	if (bb)
		kfree(bb);
	return error;
}

static int bin_release(inode *, file *f)
{
	bin_buffer *bb = (bin_buffer *)f->private_data;
	mutex_lock(&sysfs_bin_lock);
	// Off the list before the frees: unmap_bin_file follows bb->file_ of what is listed, and holds
	// the lock while it does.
	list_del(&bb->list);
	mutex_unlock(&sysfs_bin_lock);
	kfree(bb->buffer);
	kfree(bb);
	return 0;
}

constinit const file_operations bin_fops = {
	.llseek = generic_file_llseek,
	.read = bin_read,
	.write = bin_write,
	.mmap = bin_mmap,
	.open = bin_open,
	.release = bin_release,
};

void unmap_bin_file(sysfs_dirent *attr_sd)
{
	if (sysfs_type(attr_sd) != SYSFS_KOBJ_BIN_ATTR)
		return;
	mutex_lock(&sysfs_bin_lock);
	bin_buffer *bb;
	list_for_each_entry(bb, &attr_sd->bin.buffers, list) {
		inode *ino = bb->file_->f_path.dentry->d_inode;
		// Length 0 means to the end of the file, and the final 1 takes private copied pages too.
		// The node is already deactivated, so the next access faults into bin_fault and gets
		// SIGBUS.
		unmap_mapping_range(ino->i_mapping, 0, 0, 1);
	}
	mutex_unlock(&sysfs_bin_lock);
}

extern "C" int sysfs_create_bin_file(kobject *kobj, bin_attribute *attr)
{
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file(kobj->sd, &attr->attr, SYSFS_KOBJ_BIN_ATTR);
}

// A file already gone, or a kobject whose directory is, makes this a no-op: sysfs_hash_and_remove
// answers -ENOENT, which is ignored.
extern "C" void sysfs_remove_bin_file(kobject *kobj, bin_attribute *attr)
{
	(void)sysfs_hash_and_remove(kobj->sd, nullptr, attr->attr.name);
}
