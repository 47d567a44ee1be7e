// The PCI device files in sysfs: identification, resources, the
// configuration space, the expansion ROM, vital product data, enable and
// reset, and the bus-wide rescan.
#include "asm/io.h"
#include "asm/page.h"
#include "vorix/capability.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/bug.h"
#include "vorix/mutex.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "drivers/pci/pci.h"

static int sysfs_initialized;
static DEFINE_MUTEX(pci_remove_rescan_mutex);

#define pci_config_attr_show(field, fmt)                                                  \
	static ssize_t field##_show(device *dev, device_attribute *, char *buf)              \
	{                                                                                  \
		return sprintf(buf, fmt, to_pci_dev(dev)->field);                          \
	}

pci_config_attr_show(vendor, "0x%04x\n")
pci_config_attr_show(device, "0x%04x\n")
pci_config_attr_show(subsystem_vendor, "0x%04x\n")
pci_config_attr_show(subsystem_device, "0x%04x\n")
pci_config_attr_show(class_, "0x%06x\n")
pci_config_attr_show(irq, "%u\n")

static ssize_t broken_parity_status_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", to_pci_dev(dev)->broken_parity_status);
}

static ssize_t broken_parity_status_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (strict_strtoul(buf, 0, &val) < 0)
		return -EINVAL;
	to_pci_dev(dev)->broken_parity_status = !!val;
	return (ssize_t)count;
}

static ssize_t msi_bus_show(device *dev, device_attribute *, char *buf)
{
	pci_dev *pdev = to_pci_dev(dev);
	if (!pdev->subordinate)
		return 0;
	return sprintf(buf, "%u\n", !(pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI));
}

static ssize_t msi_bus_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	if (strict_strtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// A device without a bus below it has nothing to allow or forbid.
	if (!pdev->subordinate)
		return (ssize_t)count;
	bool allowed = !(pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI);
	if (allowed == !!val)
		return (ssize_t)count;
	pdev->subordinate->bus_flags ^= PCI_BUS_FLAGS_NO_MSI;
	pci_printk(KERN_WARNING, pdev, "forced subordinate bus to%s support MSI, bad things could happen\n",
		   val ? "" : " not");
	return (ssize_t)count;
}

// No bus here is closer to some processors than to others: every one the
// kernel is built for is local.
static constinit const cpumask pci_local_cpus = CPU_MASK_ALL;

static ssize_t local_cpus_show(device *, device_attribute *, char *buf)
{
	int len = cpumask_scnprintf(buf, PAGE_SIZE - 2, &pci_local_cpus);
	buf[len++] = '\n';
	buf[len] = 0;
	return len;
}

static ssize_t local_cpulist_show(device *, device_attribute *, char *buf)
{
	int len = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, cpumask_bits(&pci_local_cpus), nr_cpumask_bits);
	buf[len++] = '\n';
	buf[len] = 0;
	return len;
}

static ssize_t resource_show(device *dev, device_attribute *, char *buf)
{
	pci_dev *pci_dev_ = to_pci_dev(dev);
	int max = pci_dev_->subordinate ? DEVICE_COUNT_RESOURCE : 7;
	char *str = buf;
	for (int i = 0; i < max; i++) {
		resource *res = &pci_dev_->resource[i];
		str += sprintf(str, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)res->start,
			       (unsigned long long)res->end, (unsigned long long)res->flags);
	}
	return str - buf;
}

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
	pci_dev *pci_dev_ = to_pci_dev(dev);
	return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x\n", pci_dev_->vendor, pci_dev_->device,
		       pci_dev_->subsystem_vendor, pci_dev_->subsystem_device, (u8)(pci_dev_->class_ >> 16),
		       (u8)(pci_dev_->class_ >> 8), (u8)pci_dev_->class_);
}

static ssize_t is_enabled_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", __atomic_load_n(&to_pci_dev(dev)->enable_cnt, __ATOMIC_SEQ_CST));
}

static ssize_t is_enabled_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	if (strict_strtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!val) {
		if (!pci_is_enabled(pdev))
			return -EIO;
		pci_disable_device(pdev);
		return (ssize_t)count;
	}
	int result = pci_enable_device(pdev);
	return result < 0 ? result : (ssize_t)count;
}

static void remove_callback(device *dev)
{
	mutex_lock(&pci_remove_rescan_mutex);
	pci_remove_bus_device(to_pci_dev(dev));
	mutex_unlock(&pci_remove_rescan_mutex);
}

static ssize_t remove_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (strict_strtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (!val)
		return (ssize_t)count;
	int ret = device_schedule_callback(dev, remove_callback);
	return ret ? ret : (ssize_t)count;
}

static ssize_t dev_rescan_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (strict_strtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		mutex_lock(&pci_remove_rescan_mutex);
		pci_rescan_bus(to_pci_dev(dev)->bus);
		mutex_unlock(&pci_remove_rescan_mutex);
	}
	return (ssize_t)count;
}

device_attribute pci_dev_attrs[] = {
	__ATTR(resource, 0444, resource_show, nullptr),
	__ATTR(vendor, 0444, vendor_show, nullptr),
	__ATTR(device, 0444, device_show, nullptr),
	__ATTR(subsystem_vendor, 0444, subsystem_vendor_show, nullptr),
	__ATTR(subsystem_device, 0444, subsystem_device_show, nullptr),
	{.attr = {.name = "class", .owner = nullptr, .mode = 0444}, .show = class__show, .store = nullptr},
	__ATTR(irq, 0444, irq_show, nullptr),
	__ATTR(local_cpus, 0444, local_cpus_show, nullptr),
	__ATTR(local_cpulist, 0444, local_cpulist_show, nullptr),
	__ATTR(modalias, 0444, modalias_show, nullptr),
	__ATTR(enable, 0600, is_enabled_show, is_enabled_store),
	__ATTR(broken_parity_status, 0644, broken_parity_status_show, broken_parity_status_store),
	__ATTR(msi_bus, 0644, msi_bus_show, msi_bus_store),
	__ATTR(remove, 0220, nullptr, remove_store),
	__ATTR(rescan, 0220, nullptr, dev_rescan_store),
	__ATTR_NULL,
};

static ssize_t bus_rescan_store(bus_type *, const char *buf, size_t count)
{
	unsigned long val;
	if (strict_strtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		mutex_lock(&pci_remove_rescan_mutex);
		pci_bus *b = nullptr;
		while ((b = pci_find_next_bus(b)) != nullptr)
			pci_rescan_bus(b);
		mutex_unlock(&pci_remove_rescan_mutex);
	}
	return (ssize_t)count;
}

bus_attribute pci_bus_attrs[] = {
	__ATTR(rescan, 0220, nullptr, bus_rescan_store),
	__ATTR_NULL,
};

static pci_dev *kobj_to_pci(kobject *kobj) { return to_pci_dev(container_of(kobj, device, kobj)); }

static ssize_t pci_read_config(kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
	pci_dev *dev = kobj_to_pci(kobj);
	unsigned int size = 64;
	if (capable(CAP_SYS_ADMIN))
		size = (unsigned)dev->cfg_size;
	else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		size = 128;
	if (off > size)
		return 0;
	if (off + count > size)
		count = size - (size_t)off;
	size_t n = count;
	int pos = (int)off;
	u8 *data = (u8 *)buf;
	if ((pos & 1) && n) {
		u8 val;
		pci_user_read_config_byte(dev, pos, &val);
		*data++ = val;
		pos++;
		n--;
	}
	if ((pos & 3) && n > 2) {
		u16 val;
		pci_user_read_config_word(dev, pos, &val);
		*data++ = (u8)val;
		*data++ = (u8)(val >> 8);
		pos += 2;
		n -= 2;
	}
	while (n > 3) {
		u32 val;
		pci_user_read_config_dword(dev, pos, &val);
		for (int i = 0; i < 4; i++)
			*data++ = (u8)(val >> (8 * i));
		pos += 4;
		n -= 4;
	}
	if (n >= 2) {
		u16 val;
		pci_user_read_config_word(dev, pos, &val);
		*data++ = (u8)val;
		*data++ = (u8)(val >> 8);
		pos += 2;
		n -= 2;
	}
	if (n > 0) {
		u8 val;
		pci_user_read_config_byte(dev, pos, &val);
		*data++ = val;
	}
	return (ssize_t)count;
}

static ssize_t pci_write_config(kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
	pci_dev *dev = kobj_to_pci(kobj);
	unsigned int size = (unsigned)dev->cfg_size;
	if (off > size)
		return 0;
	if (off + count > size)
		count = size - (size_t)off;
	size_t n = count;
	int pos = (int)off;
	const u8 *data = (const u8 *)buf;
	if ((pos & 1) && n) {
		pci_user_write_config_byte(dev, pos, data[0]);
		pos++;
		data++;
		n--;
	}
	if ((pos & 3) && n > 2) {
		pci_user_write_config_word(dev, pos, (u16)(data[0] | (data[1] << 8)));
		pos += 2;
		data += 2;
		n -= 2;
	}
	while (n > 3) {
		pci_user_write_config_dword(dev, pos,
					    data[0] | ((u32)data[1] << 8) | ((u32)data[2] << 16) | ((u32)data[3] << 24));
		pos += 4;
		data += 4;
		n -= 4;
	}
	if (n >= 2) {
		pci_user_write_config_word(dev, pos, (u16)(data[0] | (data[1] << 8)));
		pos += 2;
		data += 2;
		n -= 2;
	}
	if (n)
		pci_user_write_config_byte(dev, pos, data[0]);
	return (ssize_t)count;
}

static bin_attribute pci_config_attr = {
	.attr = {.name = "config", .owner = nullptr, .mode = 0644},
	.size = PCI_CFG_SPACE_SIZE,
	.private_ = nullptr,
	.read = pci_read_config,
	.write = pci_write_config,
	.mmap = nullptr,
};

static bin_attribute pcie_config_attr = {
	.attr = {.name = "config", .owner = nullptr, .mode = 0644},
	.size = PCI_CFG_SPACE_EXP_SIZE,
	.private_ = nullptr,
	.read = pci_read_config,
	.write = pci_write_config,
	.mmap = nullptr,
};

static ssize_t read_vpd_attr(kobject *kobj, bin_attribute *bin_attr, char *buf, loff_t off, size_t count)
{
	pci_dev *dev = kobj_to_pci(kobj);
	if (off > (loff_t)bin_attr->size)
		count = 0;
	else if (count > bin_attr->size - (size_t)off)
		count = bin_attr->size - (size_t)off;
	return pci_read_vpd(dev, off, count, buf);
}

static ssize_t write_vpd_attr(kobject *kobj, bin_attribute *bin_attr, char *buf, loff_t off, size_t count)
{
	pci_dev *dev = kobj_to_pci(kobj);
	if (off > (loff_t)bin_attr->size)
		count = 0;
	else if (count > bin_attr->size - (size_t)off)
		count = bin_attr->size - (size_t)off;
	return pci_write_vpd(dev, off, count, buf);
}

static ssize_t pci_write_rom(kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
	pci_dev *pdev = kobj_to_pci(kobj);
	pdev->rom_attr_enabled = !(off == 0 && buf[0] == '0' && count == 2);
	return (ssize_t)count;
}

static ssize_t pci_read_rom(kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
	pci_dev *pdev = kobj_to_pci(kobj);
	if (!pdev->rom_attr_enabled)
		return -EINVAL;
	size_t size;
	void *rom = pci_map_rom(pdev, &size);
	if (!rom || !size) {
		if (rom)
			pci_unmap_rom(pdev, rom);
		return -EIO;
	}
	if ((size_t)off >= size)
		count = 0;
	else {
		if (off + count > size)
			count = size - (size_t)off;
		__memcpy_fromio(buf, (u8 *)rom + off, (unsigned)count);
	}
	pci_unmap_rom(pdev, rom);
	return (ssize_t)count;
}

static ssize_t reset_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (strict_strtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val != 1)
		return -EINVAL;
	int result = pci_reset_function(to_pci_dev(dev));
	return result < 0 ? result : (ssize_t)count;
}

static device_attribute reset_attr = __ATTR(reset, 0200, nullptr, reset_store);

// The start-up video fix-up marks the boot device's ROM as shadowed.
static ssize_t boot_vga_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", !!(to_pci_dev(dev)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW));
}

static device_attribute vga_attr = __ATTR(boot_vga, 0444, boot_vga_show, nullptr);

static bool pci_is_vga(const pci_dev *pdev) { return (pdev->class_ >> 8) == PCI_CLASS_DISPLAY_VGA; }

// Whether a mapping lies within the BAR: offsets count from the BAR for
// the sysfs files, and are physical page frames for the proc files.
extern "C" int pci_mmap_fits(pci_dev *pdev, int resno, vm_area_struct *vma, int mmap_api)
{
	if (pci_resource_len(pdev, resno) == 0)
		return 0;
	unsigned long nr = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	unsigned long start = vma->vm_pgoff;
	unsigned long size = ((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1;
	unsigned long pci_start = mmap_api == PCI_MMAP_PROCFS ? pci_resource_start(pdev, resno) >> PAGE_SHIFT : 0;
	if (start < pci_start)
		return 0;
	return start < pci_start + size && start + nr <= pci_start + size;
}

static int pci_mmap_resource(kobject *kobj, bin_attribute *attr, vm_area_struct *vma, int write_combine)
{
	pci_dev *pdev = kobj_to_pci(kobj);
	auto *res = (resource *)attr->private_;
	int i;
	for (i = 0; i < PCI_ROM_RESOURCE; i++)
		if (res == &pdev->resource[i])
			break;
	if (i >= PCI_ROM_RESOURCE)
		return -ENODEV;
	if (!pci_mmap_fits(pdev, i, vma, PCI_MMAP_SYSFS)) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath_fmt("drivers/pci/pci-sysfs", 702,
					  "process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d "
					  "(start 0x%16Lx, size 0x%16Lx)\n",
					  current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, pci_name(pdev), i,
					  (unsigned long long)pci_resource_start(pdev, i),
					  (unsigned long long)pci_resource_len(pdev, i));
		}
		return -EINVAL;
	}
	vma->vm_pgoff += pci_resource_start(pdev, i) >> PAGE_SHIFT;
	int mmap_type = (res->flags & IORESOURCE_MEM) ? pci_mmap_mem : pci_mmap_io;
	if ((res->flags & IORESOURCE_MEM) && iomem_is_exclusive(res->start))
		return -EINVAL;
	return pci_mmap_page_range(pdev, vma, mmap_type, write_combine);
}

static int pci_mmap_resource_uc(kobject *kobj, bin_attribute *attr, vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 0);
}

static int pci_mmap_resource_wc(kobject *kobj, bin_attribute *attr, vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 1);
}

static void pci_remove_resource_files(pci_dev *pdev)
{
	for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
		if (bin_attribute *res_attr = pdev->res_attr[i]) {
			sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
			kfree(res_attr);
			pdev->res_attr[i] = nullptr;
		}
		if (bin_attribute *res_attr = pdev->res_attr_wc[i]) {
			sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
			kfree(res_attr);
			pdev->res_attr_wc[i] = nullptr;
		}
	}
}

// The attribute and its name in one allocation.
static int pci_create_attr(pci_dev *pdev, int num, int write_combine)
{
	size_t name_len = write_combine ? 13 : 10;
	auto *res_attr = (bin_attribute *)kzalloc(sizeof(bin_attribute) + name_len, GFP_ATOMIC);
	if (!res_attr)
		return -ENOMEM;
	char *res_attr_name = (char *)(res_attr + 1);
	if (write_combine) {
		pdev->res_attr_wc[num] = res_attr;
		snprintf(res_attr_name, name_len, "resource%d_wc", num);
		res_attr->mmap = pci_mmap_resource_wc;
	} else {
		pdev->res_attr[num] = res_attr;
		snprintf(res_attr_name, name_len, "resource%d", num);
		res_attr->mmap = pci_mmap_resource_uc;
	}
	res_attr->attr.name = res_attr_name;
	res_attr->attr.mode = 0600;
	res_attr->size = (size_t)pci_resource_len(pdev, num);
	res_attr->private_ = &pdev->resource[num];
	return sysfs_create_bin_file(&pdev->dev.kobj, res_attr);
}

static int pci_create_resource_files(pci_dev *pdev)
{
	for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
		if (!pci_resource_len(pdev, i))
			continue;
		int retval = pci_create_attr(pdev, i, 0);
		if (!retval && (pdev->resource[i].flags & IORESOURCE_PREFETCH))
			retval = pci_create_attr(pdev, i, 1);
		if (retval) {
			pci_remove_resource_files(pdev);
			return retval;
		}
	}
	return 0;
}

static size_t rom_size(pci_dev *pdev)
{
	resource *r = &pdev->resource[PCI_ROM_RESOURCE];
	size_t size = (r->start || r->end) ? (size_t)resource_size(r) : 0;
	if (!size && (r->flags & IORESOURCE_ROM_SHADOW))
		size = 0x20000;
	return r->flags ? size : 0;
}

extern "C" int pci_create_sysfs_dev_files(pci_dev *pdev)
{
	if (!sysfs_initialized)
		return -EACCES;
	int retval = sysfs_create_bin_file(&pdev->dev.kobj,
					   pdev->cfg_size < PCI_CFG_SPACE_EXP_SIZE ? &pci_config_attr : &pcie_config_attr);
	if (retval)
		return retval;
	size_t rsize;
	retval = pci_create_resource_files(pdev);
	if (retval)
		goto err_config;
	rsize = rom_size(pdev);
	if (rsize) {
		auto *attr = (bin_attribute *)kzalloc(sizeof(bin_attribute), GFP_ATOMIC);
		if (!attr) {
			retval = -ENOMEM;
			goto err_resource;
		}
		attr->size = rsize;
		attr->attr.name = "rom";
		attr->attr.mode = 0400;
		attr->read = pci_read_rom;
		attr->write = pci_write_rom;
		retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
		if (retval) {
			kfree(attr);
			goto err_resource;
		}
		pdev->rom_attr = attr;
	}
	if (pci_is_vga(pdev)) {
		retval = device_create_file(&pdev->dev, &vga_attr);
		if (retval)
			goto err_rom;
	}
	retval = pcibios_add_platform_entries(pdev);
	if (retval)
		goto err_vga;
	if (pci_vpd_len(pdev)) {
		auto *attr = (bin_attribute *)kzalloc(sizeof(bin_attribute), GFP_ATOMIC);
		if (!attr) {
			retval = -ENOMEM;
			goto err_vga;
		}
		attr->size = pci_vpd_len(pdev);
		attr->attr.name = "vpd";
		attr->attr.mode = 0600;
		attr->read = read_vpd_attr;
		attr->write = write_vpd_attr;
		retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
		if (retval) {
			kfree(attr);
			goto err_vga;
		}
		pci_vpd_set_attr(pdev, attr);
	}
	if (pci_probe_reset_function(pdev))
		return 0;
	retval = device_create_file(&pdev->dev, &reset_attr);
	if (!retval) {
		pdev->reset_fn = 1;
		return 0;
	}
	if (pci_vpd_attr(pdev)) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pci_vpd_attr(pdev));
		kfree(pci_vpd_attr(pdev));
		pci_vpd_set_attr(pdev, nullptr);
	}
err_vga:
	if (pci_is_vga(pdev))
		device_remove_file(&pdev->dev, &vga_attr);
err_rom:
	if (pdev->rom_attr) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
		kfree(pdev->rom_attr);
		pdev->rom_attr = nullptr;
	}
err_resource:
	pci_remove_resource_files(pdev);
err_config:
	sysfs_remove_bin_file(&pdev->dev.kobj,
			      pdev->cfg_size < PCI_CFG_SPACE_EXP_SIZE ? &pci_config_attr : &pcie_config_attr);
	return retval;
}

extern "C" void pci_remove_sysfs_dev_files(pci_dev *pdev)
{
	if (!sysfs_initialized)
		return;
	if (pci_vpd_attr(pdev)) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pci_vpd_attr(pdev));
		kfree(pci_vpd_attr(pdev));
		pci_vpd_set_attr(pdev, nullptr);
	}
	if (pdev->reset_fn) {
		device_remove_file(&pdev->dev, &reset_attr);
		pdev->reset_fn = 0;
	}
	sysfs_remove_bin_file(&pdev->dev.kobj,
			      pdev->cfg_size < PCI_CFG_SPACE_EXP_SIZE ? &pci_config_attr : &pcie_config_attr);
	pci_remove_resource_files(pdev);
	if (pdev->rom_attr) {
		sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
		kfree(pdev->rom_attr);
		pdev->rom_attr = nullptr;
	}
	if (pci_is_vga(pdev))
		device_remove_file(&pdev->dev, &vga_attr);
}

static int __init pci_sysfs_init(void)
{
	sysfs_initialized = 1;
	pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		int retval = pci_create_sysfs_dev_files(pdev);
		if (retval) {
			pci_dev_put(pdev);
			return retval;
		}
	}
	return 0;
}
late_initcall(pci_sysfs_init);
