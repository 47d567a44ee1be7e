// Memory-mapped configuration access: each window is mapped once, and an
// access is one uncached load or store at bus << 20 | devfn << 12 | reg.
#include "asm/io.h"
#include "vorix/io.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "arch/x86/pci/pci_x86.h"

struct mmcfg_virt {
	acpi_mcfg_allocation *cfg;
	char *virt;
};
static mmcfg_virt *pci_mmcfg_virt;

static char *get_virt(unsigned int seg, unsigned int bus)
{
	if (!pci_mmcfg_virt)
		return nullptr;
	for (int i = 0; i < pci_mmcfg_config_num; ++i) {
		acpi_mcfg_allocation *cfg = pci_mmcfg_virt[i].cfg;
		if (cfg->pci_segment == seg && cfg->start_bus_number <= bus && cfg->end_bus_number >= bus)
			return pci_mmcfg_virt[i].virt;
	}
	return nullptr;
}

static char *pci_dev_base(unsigned int seg, unsigned int bus, unsigned int devfn)
{
	char *addr = get_virt(seg, bus);
	if (!addr)
		return nullptr;
	return addr + ((bus << 20) | (devfn << 12));
}

static int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	if (bus > 255 || devfn > 255 || reg > 4095 || reg < 0) {
	err:
		*value = ~0u;
		return -EINVAL;
	}
	char *addr = pci_dev_base(seg, bus, devfn);
	if (!addr)
		goto err;
	switch (len) {
	case 1:
		*value = readb(addr + reg);
		break;
	case 2:
		*value = readw(addr + reg);
		break;
	case 4:
		*value = readl(addr + reg);
		break;
	}
	return 0;
}

static int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (bus > 255 || devfn > 255 || reg > 4095 || reg < 0)
		return -EINVAL;
	char *addr = pci_dev_base(seg, bus, devfn);
	if (!addr)
		return -EINVAL;
	switch (len) {
	case 1:
		writeb((u8)value, addr + reg);
		break;
	case 2:
		writew((u16)value, addr + reg);
		break;
	case 4:
		writel(value, addr + reg);
		break;
	}
	return 0;
}

const raw_cfg_ops pci_mmcfg = {
	.read = pci_mmcfg_read,
	.write = pci_mmcfg_write,
};

static char *mcfg_ioremap(acpi_mcfg_allocation *cfg)
{
	u64 start = cfg->address + ((u64)cfg->start_bus_number << 20);
	u64 size = ((u64)cfg->end_bus_number + 1 - cfg->start_bus_number) << 20;
	char *addr = (char *)ioremap_nocache(start, (unsigned long)size);
	if (addr) {
		printk(KERN_INFO "PCI: Using MMCONFIG at %Lx - %Lx\n", (unsigned long long)start,
		       (unsigned long long)(start + size - 1));
		addr -= (u64)cfg->start_bus_number << 20;
	}
	return addr;
}

extern "C" int pci_mmcfg_arch_init(void)
{
	pci_mmcfg_virt = (mmcfg_virt *)kzalloc(sizeof(mmcfg_virt) * (size_t)pci_mmcfg_config_num, GFP_KERNEL);
	if (!pci_mmcfg_virt) {
		printk(KERN_ERR "PCI: Can not allocate memory for mmconfig structures\n");
		return 0;
	}
	for (int i = 0; i < pci_mmcfg_config_num; ++i) {
		pci_mmcfg_virt[i].cfg = &pci_mmcfg_config[i];
		pci_mmcfg_virt[i].virt = mcfg_ioremap(&pci_mmcfg_config[i]);
		if (!pci_mmcfg_virt[i].virt) {
			printk(KERN_ERR "PCI: Cannot map mmconfig aperture for segment %d\n",
			       pci_mmcfg_config[i].pci_segment);
			pci_mmcfg_arch_free();
			return 0;
		}
	}
	raw_pci_ext_ops = &pci_mmcfg;
	return 1;
}

extern "C" void pci_mmcfg_arch_free(void)
{
	if (!pci_mmcfg_virt)
		return;
	for (int i = 0; i < pci_mmcfg_config_num; ++i) {
		if (pci_mmcfg_virt[i].virt) {
			iounmap(pci_mmcfg_virt[i].virt + ((u64)pci_mmcfg_virt[i].cfg->start_bus_number << 20));
			pci_mmcfg_virt[i].virt = nullptr;
			pci_mmcfg_virt[i].cfg = nullptr;
		}
	}
	kfree(pci_mmcfg_virt);
	pci_mmcfg_virt = nullptr;
	// Nothing else may take a window that is gone.
	if (raw_pci_ext_ops == &pci_mmcfg)
		raw_pci_ext_ops = nullptr;
}
