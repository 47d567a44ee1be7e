// /proc/bus/pci: the "devices" summary and one configuration-space file
// per function, grouped by bus.
#include "vorix/capability.h"
#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/pci.h"
#include "vorix/pci_ioctl.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/uaccess.h"
#include "drivers/pci/pci.h"


static proc_dir_entry *proc_bus_pci_dir;
static int proc_initialized;

struct pci_filp_private {
	int mmap_state;
	int write_combine;
};

static pci_dev *file_pci_dev(file *file) { return (pci_dev *)PDE(file->f_dentry->d_inode)->data; }
static loff_t file_pde_size(file *file) { return PDE(file->f_dentry->d_inode)->size; }

static loff_t proc_bus_pci_lseek(file *file, loff_t off, int whence)
{
	loff_t size = file_pde_size(file), n;
	switch (whence) {
	case 0:
		n = off;
		break;
	case 1:
		n = file->f_pos + off;
		break;
	case 2:
		n = size + off;
		break;
	default:
		return -EINVAL;
	}
	if (n < 0 || n > size)
		return -EINVAL;
	return file->f_pos = n;
}

// Copies [pos, pos + n) of configuration space into kbuf in naturally
// aligned pieces, each through the user-side accessors.
static void cfg_read_span(pci_dev *dev, unsigned int pos, unsigned int n, u8 *kbuf)
{
	if ((pos & 1) && n) {
		u8 val;
		pci_user_read_config_byte(dev, (int)pos, &val);
		*kbuf++ = val;
		pos++;
		n--;
	}
	if ((pos & 3) && n > 2) {
		u16 val;
		pci_user_read_config_word(dev, (int)pos, &val);
		*kbuf++ = (u8)val;
		*kbuf++ = (u8)(val >> 8);
		pos += 2;
		n -= 2;
	}
	while (n > 3) {
		u32 val;
		pci_user_read_config_dword(dev, (int)pos, &val);
		for (int i = 0; i < 4; i++)
			*kbuf++ = (u8)(val >> (8 * i));
		pos += 4;
		n -= 4;
	}
	if (n >= 2) {
		u16 val;
		pci_user_read_config_word(dev, (int)pos, &val);
		*kbuf++ = (u8)val;
		*kbuf++ = (u8)(val >> 8);
		pos += 2;
		n -= 2;
	}
	if (n) {
		u8 val;
		pci_user_read_config_byte(dev, (int)pos, &val);
		*kbuf = val;
	}
}

static void cfg_write_span(pci_dev *dev, unsigned int pos, unsigned int n, const u8 *kbuf)
{
	if ((pos & 1) && n) {
		pci_user_write_config_byte(dev, (int)pos, *kbuf++);
		pos++;
		n--;
	}
	if ((pos & 3) && n > 2) {
		pci_user_write_config_word(dev, (int)pos, (u16)(kbuf[0] | (kbuf[1] << 8)));
		kbuf += 2;
		pos += 2;
		n -= 2;
	}
	while (n > 3) {
		pci_user_write_config_dword(dev, (int)pos,
					    kbuf[0] | ((u32)kbuf[1] << 8) | ((u32)kbuf[2] << 16) | ((u32)kbuf[3] << 24));
		kbuf += 4;
		pos += 4;
		n -= 4;
	}
	if (n >= 2) {
		pci_user_write_config_word(dev, (int)pos, (u16)(kbuf[0] | (kbuf[1] << 8)));
		kbuf += 2;
		pos += 2;
		n -= 2;
	}
	if (n)
		pci_user_write_config_byte(dev, (int)pos, *kbuf);
}

static ssize_t proc_bus_pci_read(file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	pci_dev *dev = file_pci_dev(file);
	unsigned int pos = (unsigned int)*ppos;
	unsigned int size = 64;
	if (capable(CAP_SYS_ADMIN))
		size = (unsigned int)file_pde_size(file);
	else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		size = 128;
	if (pos >= size)
		return 0;
	if (nbytes >= size)
		nbytes = size;
	if (pos + nbytes > size)
		nbytes = size - pos;
	auto *kbuf = (u8 *)kmalloc(nbytes ? nbytes : 1, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	cfg_read_span(dev, pos, (unsigned)nbytes, kbuf);
	unsigned long left = copy_to_user(buf, kbuf, nbytes);
	kfree(kbuf);
	if (left)
		return -EINVAL;
	*ppos = pos + nbytes;
	return (ssize_t)nbytes;
}

static ssize_t proc_bus_pci_write(file *file, const char *buf, size_t nbytes, loff_t *ppos)
{
	pci_dev *dev = file_pci_dev(file);
	unsigned int pos = (unsigned int)*ppos;
	unsigned int size = (unsigned int)file_pde_size(file);
	if (pos >= size)
		return 0;
	if (nbytes >= size)
		nbytes = size;
	if (pos + nbytes > size)
		nbytes = size - pos;
	auto *kbuf = (u8 *)kmalloc(nbytes ? nbytes : 1, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	if (copy_from_user(kbuf, buf, nbytes)) {
		kfree(kbuf);
		return -EINVAL;
	}
	cfg_write_span(dev, pos, (unsigned)nbytes, kbuf);
	kfree(kbuf);
	*ppos = pos + nbytes;
	return (ssize_t)nbytes;
}

static long proc_bus_pci_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	pci_dev *dev = file_pci_dev(file);
	auto *fpriv = (pci_filp_private *)file->private_data;
	switch (cmd) {
	case PCIIOC_CONTROLLER:
		return pci_domain_nr(dev->bus);
	case PCIIOC_MMAP_IS_IO:
		fpriv->mmap_state = 0;
		return 0;
	case PCIIOC_MMAP_IS_MEM:
		fpriv->mmap_state = 1;
		return 0;
	case PCIIOC_WRITE_COMBINE:
		fpriv->write_combine = arg != 0;
		return 0;
	default:
		return -EINVAL;
	}
}

static int proc_bus_pci_mmap(file *file, vm_area_struct *vma)
{
	pci_dev *dev = file_pci_dev(file);
	auto *fpriv = (pci_filp_private *)file->private_data;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int i;
	for (i = 0; i < PCI_ROM_RESOURCE; i++)
		if (pci_mmap_fits(dev, i, vma, PCI_MMAP_PROCFS))
			break;
	if (i >= PCI_ROM_RESOURCE)
		return -ENODEV;
	return pci_mmap_page_range(dev, vma, fpriv->mmap_state, fpriv->write_combine);
}

static int proc_bus_pci_open(inode *, file *file)
{
	auto *fpriv = (pci_filp_private *)kzalloc(sizeof(pci_filp_private), GFP_KERNEL);
	if (!fpriv)
		return -ENOMEM;
	file->private_data = fpriv;
	return 0;
}

static int proc_bus_pci_release(inode *, file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

static const file_operations proc_bus_pci_operations = {
	.owner = nullptr,
	.llseek = proc_bus_pci_lseek,
	.read = proc_bus_pci_read,
	.write = proc_bus_pci_write,
	.unlocked_ioctl = proc_bus_pci_ioctl,
	.mmap = proc_bus_pci_mmap,
	.open = proc_bus_pci_open,
	.release = proc_bus_pci_release,
};

static void *pci_seq_start(seq_file *, loff_t *pos)
{
	pci_dev *dev = nullptr;
	loff_t n = *pos;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if (!n--)
			break;
	return dev;
}

static void *pci_seq_next(seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, (pci_dev *)v);
}

static void pci_seq_stop(seq_file *, void *v)
{
	if (v)
		pci_dev_put((pci_dev *)v);
}

static int show_device(seq_file *m, void *v)
{
	const pci_dev *dev = (const pci_dev *)v;
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
	for (int i = 0; i < 7; i++)
		seq_printf(m, "\t%16llx",
			   (unsigned long long)(dev->resource[i].start | (dev->resource[i].flags & 0xf)));
	for (int i = 0; i < 7; i++) {
		const resource *r = &dev->resource[i];
		seq_printf(m, "\t%16llx", r->start < r->end ? (unsigned long long)(r->end - r->start + 1) : 0ULL);
	}
	seq_putc(m, '\t');
	const pci_driver *drv = pci_dev_driver(dev);
	if (drv)
		seq_printf(m, "%s", drv->name);
	seq_putc(m, '\n');
	return 0;
}

static const seq_operations proc_bus_pci_devices_op = {
	.start = pci_seq_start,
	.stop = pci_seq_stop,
	.next = pci_seq_next,
	.show = show_device,
};

static int proc_bus_pci_dev_open(inode *, file *file) { return seq_open(file, &proc_bus_pci_devices_op); }

static const file_operations proc_bus_pci_dev_operations = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_bus_pci_dev_open,
	.release = seq_release,
};

extern "C" int pci_proc_attach_device(pci_dev *dev)
{
	if (!proc_initialized)
		return -EACCES;
	pci_bus *bus = dev->bus;
	if (!bus->procdir) {
		char name[16];
		if (pci_proc_domain(bus))
			snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
		else
			snprintf(name, sizeof(name), "%02x", bus->number);
		bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->procdir)
			return -ENOMEM;
	}
	char name[16];
	snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	proc_dir_entry *e = proc_create_data(name, S_IFREG | 0644, bus->procdir, &proc_bus_pci_operations, dev);
	if (!e)
		return -ENOMEM;
	e->size = dev->cfg_size;
	dev->procent = e;
	return 0;
}

extern "C" int pci_proc_detach_device(pci_dev *dev)
{
	proc_dir_entry *e = dev->procent;
	if (e) {
		if (__atomic_load_n(&e->count.counter, __ATOMIC_SEQ_CST) > 1)
			return -EBUSY;
		remove_proc_entry(e->name, dev->bus->procdir);
		dev->procent = nullptr;
	}
	return 0;
}

extern "C" int pci_proc_detach_bus(pci_bus *bus)
{
	if (bus->procdir)
		remove_proc_entry(bus->procdir->name, proc_bus_pci_dir);
	bus->procdir = nullptr;
	return 0;
}

static int __init pci_proc_init(void)
{
	proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
	if (!proc_bus_pci_dir)
		return -ENOMEM;
	proc_create("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
	proc_initialized = 1;
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		(void)pci_proc_attach_device(dev);
	return 0;
}
device_initcall(pci_proc_init);
