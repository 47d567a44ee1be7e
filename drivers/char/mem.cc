// Character major 1: the memory devices (physical and kernel memory, the
// null sink, I/O ports, the zero source, the full device and the log
// writer), each with its node in the class "mem". Opening mem, kmem or
// port needs raw I/O capability.
#include "asm/io.h"
#include "asm/page.h"
#include "asm/pat.h"
#include "asm/setup.h"
#include "drivers/char/random_internal.h"
#include "vorix/splice.h"
#include "vorix/backing-dev.h"
#include "vorix/capability.h"
#include "vorix/cdev.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/shmem_fs.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

#define MEM_MAJOR 1

namespace {

size_t page_chunk(unsigned long addr, size_t left)
{
	size_t n = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
	return n < left ? n : left;
}

int open_port(inode *, file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

loff_t memory_lseek(file *filp, loff_t offset, int orig)
{
	inode *ino = filp->f_path.dentry->d_inode;
	loff_t ret;
	mutex_lock(&ino->i_mutex);
	switch (orig) {
	case 0:
		filp->f_pos = offset;
		ret = offset;
		break;
	case 1:
		// Positions here are addresses and may wrap past the sign bit;
		// the sum is taken unsigned so that a wrap is defined.
		filp->f_pos = (loff_t)((u64)filp->f_pos + (u64)offset);
		ret = filp->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&ino->i_mutex);
	return ret;
}

loff_t null_lseek(file *filp, loff_t, int) { return filp->f_pos = 0; }

// Kernel memory is reached through a small bounce buffer with the probing
// copies, so that a hole in the direct map gives -EFAULT, not an oops.
constexpr size_t BOUNCE = 256;

// Moves up to n bytes between kernel address k and the user; returns the
// bytes moved (short on a fault).
size_t kcopy_out(char *ubuf, unsigned long k, size_t n)
{
	char tmp[BOUNCE];
	size_t done = 0;
	while (done < n) {
		size_t c = n - done < BOUNCE ? n - done : BOUNCE;
		if (probe_kernel_read(tmp, (const void *)(k + done), c) || copy_to_user(ubuf + done, tmp, c))
			break;
		done += c;
	}
	return done;
}

size_t kcopy_in(unsigned long k, const char *ubuf, size_t n)
{
	char tmp[BOUNCE];
	size_t done = 0;
	while (done < n) {
		size_t c = n - done < BOUNCE ? n - done : BOUNCE;
		size_t got = c - copy_from_user(tmp, ubuf + done, c);
		if (got && probe_kernel_write((void *)(k + done), tmp, got))
			break;
		done += got;
		if (got < c)
			break;
	}
	return done;
}

// /dev/mem: the position is a physical address below the end of the
// direct map; a page that is not RAM (the hole below 4G on a large
// machine) is reached through a mapping of its own.
bool mem_range_ok(loff_t pos, size_t count)
{
	unsigned long end = __pa(high_memory);
	unsigned long p = (unsigned long)pos;
	return pos >= 0 && p <= end && count <= end - p;
}

ssize_t read_mem(file *, char *buf, size_t count, loff_t *ppos)
{
	if (!mem_range_ok(*ppos, count))
		return -EFAULT;
	unsigned long p = (unsigned long)*ppos;
	size_t done = 0;
	while (done < count) {
		size_t n = page_chunk(p, count - done);
		void *ptr = xlate_dev_mem_ptr(p);
		if (!ptr)
			return -EFAULT;
		size_t moved = kcopy_out(buf + done, (unsigned long)ptr, n);
		unxlate_dev_mem_ptr(p, ptr);
		if (moved != n)
			return -EFAULT;
		p += n;
		done += n;
	}
	*ppos += (loff_t)done;
	return (ssize_t)done;
}

ssize_t write_mem(file *, const char *buf, size_t count, loff_t *ppos)
{
	if (!mem_range_ok(*ppos, count))
		return -EFAULT;
	unsigned long p = (unsigned long)*ppos;
	size_t done = 0;
	while (done < count) {
		size_t n = page_chunk(p, count - done);
		void *ptr = xlate_dev_mem_ptr(p);
		if (!ptr) {
			if (!done)
				return -EFAULT;
			break;
		}
		size_t moved = kcopy_in((unsigned long)ptr, buf + done, n);
		unxlate_dev_mem_ptr(p, ptr);
		done += moved;
		p += moved;
		if (moved < n) {
			if (!done)
				return -EFAULT;
			break;
		}
	}
	*ppos += (loff_t)done;
	return (ssize_t)done;
}

// /dev/kmem: directly mapped memory is copied straight; above it only
// vmalloc and module space is reachable, through a bounce page and the
// area walk (a hole there reads as nothing and ends the read).
bool kmem_low(unsigned long p)
{
	return p >= PAGE_OFFSET && p < (unsigned long)high_memory;
}

// The directly mapped part; false when it ended the transfer.
bool kmem_low_xfer(char *ubuf, size_t count, unsigned long *p, size_t *done, ssize_t *err, bool out)
{
	while (*done < count && *p < (unsigned long)high_memory) {
		if (!kmem_low(*p)) {
			*err = -ENXIO;
			return false;
		}
		size_t n = page_chunk(*p, count - *done);
		size_t moved = out ? kcopy_out(ubuf + *done, *p, n) : kcopy_in(*p, ubuf + *done, n);
		*done += moved;
		*p += moved;
		if (moved < n) {
			*err = -EFAULT;
			return false;
		}
	}
	return true;
}

ssize_t kmem_xfer(char *ubuf, size_t count, loff_t *ppos, bool out)
{
	unsigned long p = (unsigned long)*ppos;
	size_t done = 0;
	ssize_t err = 0;
	if (kmem_low_xfer(ubuf, count, &p, &done, &err, out) && done < count) {
		char *kbuf = (char *)__get_free_page(GFP_KERNEL);
		if (!kbuf)
			err = -ENOMEM;
		while (kbuf && done < count) {
			if (!is_vmalloc_or_module_addr((const void *)p)) {
				err = -ENXIO;
				break;
			}
			size_t n = page_chunk(p, count - done);
			if (out) {
				n = (size_t)vread(kbuf, (char *)p, n);
				if (!n)
					break;
				if (copy_to_user(ubuf + done, kbuf, n)) {
					err = -EFAULT;
					break;
				}
			} else {
				if (copy_from_user(kbuf, ubuf + done, n)) {
					err = -EFAULT;
					break;
				}
				(void)vwrite(kbuf, (char *)p, n);
			}
			done += n;
			p += n;
		}
		if (kbuf)
			free_page((unsigned long)kbuf);
	}
	*ppos = (loff_t)p;
	return done ? (ssize_t)done : err;
}

ssize_t read_kmem(file *, char *buf, size_t count, loff_t *ppos) { return kmem_xfer(buf, count, ppos, true); }
ssize_t write_kmem(file *, const char *buf, size_t count, loff_t *ppos)
{
	return kmem_xfer((char *)buf, count, ppos, false);
}

// /dev/port: one byte per port, never past port 65535.
ssize_t read_port(file *, char *buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	char *tmp = buf;
	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < 65536) {
		if (put_user((char)inb((u16)i), tmp) < 0)
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = (loff_t)i;
	return tmp - buf;
}

ssize_t write_port(file *, const char *buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	const char *tmp = buf;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < 65536) {
		char c;
		if (get_user(c, (char *)tmp)) {
			// The bytes already sent count, and so do their ports.
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb((u8)c, (u16)i);
		i++;
		tmp++;
	}
	*ppos = (loff_t)i;
	return tmp - buf;
}

ssize_t read_null(file *, char *, size_t, loff_t *) { return 0; }
ssize_t write_null(file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }
// The pipe is drained: its buffers are released, not left queued.
int pipe_to_null(pipe_inode_info *, pipe_buffer *, splice_desc *sd) { return (int)sd->len; }
ssize_t splice_write_null(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}
ssize_t write_full(file *, const char *, size_t, loff_t *) { return -ENOSPC; }

ssize_t read_zero(file *, char *buf, size_t count, loff_t *)
{
	size_t done = 0;
	while (done < count) {
		size_t n = count - done < PAGE_SIZE ? count - done : PAGE_SIZE;
		unsigned long left = clear_user(buf + done, n);
		done += n - left;
		if (left)
			return done ? (ssize_t)done : -EFAULT;
		if (signal_pending(current))
			return done ? (ssize_t)done : -ERESTARTSYS;
		cond_resched();
	}
	return (ssize_t)done;
}

ssize_t kmsg_write(file *, const char *buf, size_t count, loff_t *)
{
	char *tmp = (char *)kmalloc(count + 1, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	ssize_t ret = -EFAULT;
	if (!copy_from_user(tmp, buf, count)) {
		tmp[count] = 0;
		ret = printk("%s", tmp);
		if (ret > (ssize_t)count)
			ret = (ssize_t)count;
	}
	kfree(tmp);
	return ret;
}

// Mapped physical memory is frames, not pages with their own life: no
// fault handler, the whole range is set up at mmap time.
const vm_operations_struct mmap_mem_ops = {};

int mmap_mem(file *file, vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
		return -EINVAL;
	vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, size, vma->vm_page_prot);
	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

// The offset is a kernel virtual page; only directly mapped memory has a
// frame behind it.
int mmap_kmem(file *filp, vm_area_struct *vma)
{
	unsigned long kaddr = vma->vm_pgoff << PAGE_SHIFT;
	if (!kmem_low(kaddr))
		return -EIO;
	unsigned long pfn = __pa(kaddr) >> PAGE_SHIFT;
	if (!pfn_valid(pfn))
		return -EIO;
	vma->vm_pgoff = pfn;
	return mmap_mem(filp, vma);
}

// A shared mapping is anonymous shared memory; a private one stays the
// zero-filled anonymous mapping mmap already set up.
int mmap_zero(file *, vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	return 0;
}

backing_dev_info directly_mappable_cdev_bdi = {
	.capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP |
			BDI_CAP_EXEC_MAP,
	.name = "char/mem",
};

backing_dev_info zero_bdi = {
	.capabilities = BDI_CAP_MAP_COPY,
	.name = "char/mem",
};

const file_operations mem_fops = {
	.llseek = memory_lseek, .read = read_mem, .write = write_mem, .mmap = mmap_mem, .open = open_port,
};
const file_operations kmem_fops = {
	.llseek = memory_lseek, .read = read_kmem, .write = write_kmem, .mmap = mmap_kmem, .open = open_port,
};
const file_operations null_fops = {
	.llseek = null_lseek, .read = read_null, .write = write_null, .splice_write = splice_write_null,
};
const file_operations port_fops = {
	.llseek = memory_lseek, .read = read_port, .write = write_port, .open = open_port,
};
const file_operations zero_fops = {
	.llseek = null_lseek, .read = read_zero, .write = write_null, .mmap = mmap_zero,
};
const file_operations full_fops = {
	.llseek = null_lseek, .read = read_zero, .write = write_full,
};
const file_operations kmsg_fops = {
	.write = kmsg_write,
};

struct memdev {
	const char *name;
	umode_t mode;
	const file_operations *fops;
	backing_dev_info *dev_info;
};

const memdev devlist[] = {
	[0] = {},
	[1] = {"mem", 0, &mem_fops, &directly_mappable_cdev_bdi},
	[2] = {"kmem", 0, &kmem_fops, &directly_mappable_cdev_bdi},
	[3] = {"null", 0666, &null_fops},
	[4] = {"port", 0, &port_fops},
	[5] = {"zero", 0666, &zero_fops, &zero_bdi},
	[6] = {},
	[7] = {"full", 0666, &full_fops},
	[8] = {"random", 0666, &random_fops},
	[9] = {"urandom", 0666, &urandom_fops},
	[10] = {},
	[11] = {"kmsg", 0, &kmsg_fops},
};

int memory_open(inode *ino, file *filp)
{
	unsigned minor = iminor(ino);
	lock_kernel();
	int ret = -ENXIO;
	if (minor < sizeof(devlist) / sizeof(devlist[0]) && devlist[minor].name) {
		// Built-in tables: no owner to pin.
		filp->f_op = devlist[minor].fops;
		if (devlist[minor].dev_info)
			filp->f_mapping->backing_dev_info = devlist[minor].dev_info;
		ret = filp->f_op->open ? filp->f_op->open(ino, filp) : 0;
	}
	unlock_kernel();
	return ret;
}

const file_operations memory_fops = {
	.open = memory_open,
};

constexpr unsigned NR_MEMDEV = sizeof(devlist) / sizeof(devlist[0]);

class_ *mem_class;

char *mem_devnode(device *dev, umode_t *mode)
{
	unsigned minor = MINOR(dev->devt);
	if (mode && minor < NR_MEMDEV && devlist[minor].mode)
		*mode = devlist[minor].mode;
	return nullptr;
}

int __init chr_dev_init(void)
{
	int err = bdi_init(&zero_bdi);
	if (err)
		return err;
	// Its lists too, should a device inode ever be queued for writeback.
	(void)bdi_init(&directly_mappable_cdev_bdi);
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);
	mem_class = class_create(nullptr, "mem");
	if (IS_ERR(mem_class)) {
		mem_class = nullptr;
		return 0;
	}
	mem_class->devnode = mem_devnode;
	for (unsigned minor = 1; minor < NR_MEMDEV; minor++) {
		if (!devlist[minor].name)
			continue;
		(void)device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
	}
	return 0;
}

} // namespace

fs_initcall(chr_dev_init);
