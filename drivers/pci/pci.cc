// What a driver does with its function between probe and remove: enable
// it, make it bus master, reserve its ranges, set DMA masks, move it
// between power states, save and restore its header, reset it.
#include "vorix/delay.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/iomap.h"
#include "vorix/cmdline.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "drivers/pci/pci.h"

unsigned int pci_pm_d3_delay = 10;
u8 pci_cache_line_size;

struct pci_devres {
	unsigned int enabled : 1;
	unsigned int pinned : 1;
	unsigned int orig_intx : 1;
	unsigned int restore_intx : 1;
	u32 region_mask;
};

static void pcim_release(device *gendev, void *res);

static pci_devres *find_pci_dr(pci_dev *pdev)
{
	return (pci_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
}

static pci_devres *get_pci_dr(pci_dev *pdev)
{
	pci_devres *dr = find_pci_dr(pdev);
	if (dr)
		return dr;
	auto *n = (pci_devres *)__devres_alloc(pcim_release, sizeof(pci_devres), GFP_KERNEL, "pcim_release");
	if (!n)
		return nullptr;
	return (pci_devres *)devres_get(&pdev->dev, n, nullptr, nullptr);
}

// ---- Power states ----

extern "C" void pci_pm_init(pci_dev *dev)
{
	dev->pm_cap = 0;
	int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	u16 pmc;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		printk(KERN_ERR "pci %s: unsupported PM cap regs version (%u)\n", pci_name(dev), pmc & PCI_PM_CAP_VER_MASK);
		return;
	}
	dev->pm_cap = (u8)pm;
	dev->d1_support = dev->d2_support = 0;
	bool forbid = dev->no_d1d2 || (dev->bus->self && dev->bus->self->no_d1d2);
	if (!forbid) {
		dev->d1_support = !!(pmc & PCI_PM_CAP_D1);
		dev->d2_support = !!(pmc & PCI_PM_CAP_D2);
		if (dev->d1_support || dev->d2_support)
			printk(KERN_DEBUG "pci %s: supports%s%s\n", pci_name(dev), dev->d1_support ? " D1" : "",
			       dev->d2_support ? " D2" : "");
	}
	pmc &= PCI_PM_CAP_PME_MASK;
	if (pmc) {
		printk(KERN_INFO "pci %s: PME# supported from%s%s%s%s%s\n", pci_name(dev),
		       (pmc & 0x0800) ? " D0" : "", (pmc & 0x1000) ? " D1" : "", (pmc & 0x2000) ? " D2" : "",
		       (pmc & 0x4000) ? " D3hot" : "", (pmc & 0x8000) ? " D3cold" : "");
		dev->pme_support = (u8)(pmc >> 11);
		dev->dev.power.can_wakeup = 1;
		dev->dev.power.should_wakeup = 0;
		u16 pmcsr;
		pci_read_config_word(dev, pm + PCI_PM_CTRL, &pmcsr);
		pmcsr = (u16)((pmcsr | PCI_PM_CTRL_PME_STATUS) & ~PCI_PM_CTRL_PME_ENABLE);
		pci_write_config_word(dev, pm + PCI_PM_CTRL, pmcsr);
	} else {
		dev->pme_support = 0;
	}
}

static void pci_restore_bars(pci_dev *dev)
{
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		pci_update_resource(dev, i);
}

static int pci_raw_set_power_state(pci_dev *dev, pci_power_t state)
{
	if (dev->current_state == state)
		return 0;
	if (!dev->pm_cap)
		return -EIO;
	if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
		printk(KERN_ERR "pci %s: invalid power transition (from state %d to %d)\n", pci_name(dev),
		       dev->current_state, state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
		return -EIO;
	u16 pmcsr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	bool need_restore = false;
	switch (dev->current_state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
		break;
	case PCI_D3hot:
	case PCI_D3cold:
	case PCI_UNKNOWN:
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
			need_restore = true;
		pmcsr = 0;
		break;
	default:
		pmcsr = 0;
		break;
	}
	pci_power_t old = dev->current_state;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	if (state == PCI_D3hot || old == PCI_D3hot)
		msleep(pci_pm_d3_delay);
	else if (state == PCI_D2 || old == PCI_D2)
		udelay(200);
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state)
		printk(KERN_INFO "pci %s: Refused to change power state, currently in D%d\n", pci_name(dev),
		       dev->current_state);
	if (need_restore)
		pci_restore_bars(dev);
	return 0;
}

extern "C" int pci_set_power_state(pci_dev *dev, pci_power_t state)
{
	if (state > PCI_D3hot)
		state = PCI_D3hot;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) &&
		 (dev->no_d1d2 || (dev->bus->self && dev->bus->self->no_d1d2)))
		return 0;
	// No platform power layer: a device without the capability is in D0.
	if (state == PCI_D0 && !dev->pm_cap)
		dev->current_state = PCI_D0;
	return pci_raw_set_power_state(dev, state);
}

extern "C" pci_power_t pci_choose_state(pci_dev *dev, int state)
{
	(void)dev;
	return state ? PCI_D3hot : PCI_D0;
}

extern "C" int pci_save_state(pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = 1;
	return 0;
}

extern "C" int pci_restore_state(pci_dev *dev)
{
	if (!dev->state_saved)
		return 0;
	for (int i = 15; i >= 0; i--) {
		u32 val;
		pci_read_config_dword(dev, i * 4, &val);
		if (val != dev->saved_config_space[i]) {
			printk(KERN_DEBUG "pci %s: restoring config space at offset %#x (was %#x, writing %#x)\n",
			       pci_name(dev), i, val, dev->saved_config_space[i]);
			pci_write_config_dword(dev, i * 4, dev->saved_config_space[i]);
		}
	}
	pci_restore_msi_state(dev);
	dev->state_saved = 0;
	return 0;
}

// ---- Enabling ----

static int do_pci_enable_device(pci_dev *dev, int bars)
{
	int err = pci_set_power_state(dev, PCI_D0);
	if (err < 0 && err != -EIO)
		return err;
	err = pcibios_enable_device(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	return 0;
}

static int __pci_enable_device_flags(pci_dev *dev, unsigned long flags)
{
	if (__atomic_add_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST) > 1)
		return 0;
	int bars = 0;
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	int err = do_pci_enable_device(dev, bars);
	if (err < 0)
		__atomic_sub_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST);
	return err;
}

extern "C" {
int pci_enable_device_io(pci_dev *dev) { return __pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev *dev) { return __pci_enable_device_flags(dev, IORESOURCE_MEM); }
int pci_enable_device(pci_dev *dev) { return __pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }
int pci_is_enabled(pci_dev *dev) { return __atomic_load_n(&dev->enable_cnt, __ATOMIC_SEQ_CST) > 0; }

int pcim_enable_device(pci_dev *pdev)
{
	pci_devres *dr = get_pci_dr(pdev);
	if (!dr)
		return -ENOMEM;
	if (dr->enabled)
		return 0;
	int rc = pci_enable_device(pdev);
	if (!rc)
		dr->enabled = 1;
	return rc;
}

void pci_disable_device(pci_dev *dev)
{
	pci_devres *dr = find_pci_dr(dev);
	if (dr)
		dr->enabled = 0;
	if (__atomic_sub_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST) != 0)
		return;
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MASTER)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	pcibios_disable_device(dev);
	dev->is_busmaster = 0;
}

static void __pci_set_master(pci_dev *dev, bool enable)
{
	u16 old_cmd, cmd;
	pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	cmd = enable ? (u16)(old_cmd | PCI_COMMAND_MASTER) : (u16)(old_cmd & ~PCI_COMMAND_MASTER);
	if (cmd != old_cmd) {
		printk(KERN_DEBUG "pci %s: %s bus mastering\n", pci_name(dev), enable ? "enabling" : "disabling");
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	dev->is_busmaster = enable;
}

void pci_set_master(pci_dev *dev)
{
	__pci_set_master(dev, true);
	pcibios_set_master(dev);
}

void pci_clear_master(pci_dev *dev) { __pci_set_master(dev, false); }

void pci_intx(pci_dev *pdev, int enable)
{
	u16 pci_command, new_;
	pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
	new_ = enable ? (u16)(pci_command & ~PCI_COMMAND_INTX_DISABLE) : (u16)(pci_command | PCI_COMMAND_INTX_DISABLE);
	if (new_ != pci_command) {
		pci_write_config_word(pdev, PCI_COMMAND, new_);
		pci_devres *dr = find_pci_dr(pdev);
		if (dr && !dr->restore_intx) {
			dr->restore_intx = 1;
			dr->orig_intx = !enable;
		}
	}
}

// ---- Regions ----

void pci_release_region(pci_dev *pdev, int bar)
{
	if (pci_resource_len(pdev, bar) == 0)
		return;
	if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
		release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
		release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	pci_devres *dr = find_pci_dr(pdev);
	if (dr)
		dr->region_mask &= ~(1u << bar);
}

static int __pci_request_region(pci_dev *pdev, int bar, const char *res_name, int exclusive)
{
	if (pci_resource_len(pdev, bar) == 0)
		return 0;
	resource *r = &pdev->resource[bar];
	if (r->flags & IORESOURCE_IO) {
		if (!request_region(r->start, pci_resource_len(pdev, bar), res_name))
			goto err_out;
	} else if (r->flags & IORESOURCE_MEM) {
		if (!__request_region(&iomem_resource, r->start, pci_resource_len(pdev, bar), res_name,
				      exclusive ? (int)IORESOURCE_EXCLUSIVE : 0))
			goto err_out;
	}
	{
		pci_devres *dr = find_pci_dr(pdev);
		if (dr)
			dr->region_mask |= 1u << bar;
	}
	return 0;
err_out:
	printk(KERN_WARNING "pci %s: BAR %d: can't reserve %s region %pR\n", pci_name(pdev), bar,
	       (r->flags & IORESOURCE_IO) ? "I/O" : "mem", r);
	return -EBUSY;
}

int pci_request_region(pci_dev *pdev, int bar, const char *res_name) { return __pci_request_region(pdev, bar, res_name, 0); }

int pci_request_regions(pci_dev *pdev, const char *res_name)
{
	for (int i = 0; i < 6; i++)
		if (__pci_request_region(pdev, i, res_name, 0)) {
			while (--i >= 0)
				pci_release_region(pdev, i);
			return -EBUSY;
		}
	return 0;
}

void pci_release_regions(pci_dev *pdev)
{
	for (int i = 0; i < 6; i++)
		pci_release_region(pdev, i);
}

int pci_select_bars(pci_dev *dev, unsigned long flags)
{
	int bars = 0;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	return bars;
}

int pci_set_dma_mask(pci_dev *dev, u64 mask)
{
	// Every mask of 24 bits or more can be served: what lies above it is
	// bounced or allocated below it.
	if (mask < 0xffffff)
		return -EIO;
	dev->dma_mask = mask;
	return 0;
}

int pci_set_consistent_dma_mask(pci_dev *dev, u64 mask)
{
	if (mask < 0xffffff)
		return -EIO;
	dev->dev.coherent_dma_mask = mask;
	return 0;
}

void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen)
{
	resource_size_t start = pci_resource_start(dev, bar);
	resource_size_t len = pci_resource_len(dev, bar);
	unsigned long flags = pci_resource_flags(dev, bar);
	if (!len || !start)
		return nullptr;
	if (maxlen && len > maxlen)
		len = maxlen;
	if (flags & IORESOURCE_IO)
		return ioport_map((unsigned long)start, (unsigned int)len);
	if (flags & IORESOURCE_MEM) {
		if (flags & IORESOURCE_CACHEABLE)
			return ioremap_cache(start, (unsigned long)len);
		return ioremap_nocache(start, (unsigned long)len);
	}
	return nullptr;
}

void pci_iounmap(pci_dev *dev, void *addr)
{
	(void)dev;
	iounmap_cookie(addr);
}

// ---- Resets ----

static int pcie_flr(pci_dev *dev, int probe)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return -ENOTTY;
	u32 cap;
	pci_read_config_dword(dev, pos + PCI_EXP_DEVCAP, &cap);
	if (!(cap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	for (int i = 0; i < 4; i++) {
		if (i)
			msleep((1u << (i - 1)) * 100);
		u16 status;
		pci_read_config_word(dev, pos + PCI_EXP_DEVSTA, &status);
		if (!(status & PCI_EXP_DEVSTA_TRPND))
			goto clear;
	}
	printk(KERN_ERR "pci %s: transaction is not cleared; proceeding with reset anyway\n", pci_name(dev));
clear:
	pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
	msleep(100);
	return 0;
}

static int pci_pm_reset(pci_dev *dev, int probe)
{
	if (!dev->pm_cap)
		return -ENOTTY;
	u16 csr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	if (dev->current_state != PCI_D0)
		return -EINVAL;
	csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(pci_pm_d3_delay);
	csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D0);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(pci_pm_d3_delay);
	return 0;
}

static int pci_parent_bus_reset(pci_dev *dev, int probe)
{
	if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self)
		return -ENOTTY;
	pci_dev *pdev;
	list_for_each_entry(pdev, &dev->bus->devices, bus_list)
		if (pdev != dev)
			return -ENOTTY;
	if (probe)
		return 0;
	u16 ctrl;
	pci_read_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, &ctrl);
	pci_write_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, ctrl | PCI_BRIDGE_CTL_BUS_RESET);
	msleep(100);
	pci_write_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, ctrl & ~PCI_BRIDGE_CTL_BUS_RESET);
	msleep(100);
	return 0;
}

static int try_reset_methods(pci_dev *dev, int probe)
{
	int rc = pcie_flr(dev, probe);
	if (rc == -ENOTTY)
		rc = pci_pm_reset(dev, probe);
	if (rc == -ENOTTY)
		rc = pci_parent_bus_reset(dev, probe);
	return rc;
}

// A probe only asks whether a method exists: it locks nothing.
static int pci_dev_reset(pci_dev *dev, int probe)
{
	if (probe)
		return try_reset_methods(dev, probe);
	pci_block_user_cfg_access(dev);
	int rc;
	{
		mutex_guard g(&dev->dev.mutex);
		rc = try_reset_methods(dev, probe);
	}
	pci_unblock_user_cfg_access(dev);
	return rc;
}

int pci_probe_reset_function(pci_dev *dev) { return pci_dev_reset(dev, 1); }

int pci_reset_function(pci_dev *dev)
{
	int rc = pci_dev_reset(dev, 1);
	if (rc)
		return rc;
	(void)pci_save_state(dev);
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
	rc = pci_dev_reset(dev, 0);
	pci_restore_state(dev);
	return rc;
}
}

static void pcim_release(device *gendev, void *res)
{
	pci_dev *dev = to_pci_dev(gendev);
	auto *this_ = (pci_devres *)res;
	if (dev->msi_enabled)
		pci_disable_msi(dev);
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
		if (this_->region_mask & (1u << i))
			pci_release_region(dev, i);
	if (this_->restore_intx)
		pci_intx(dev, this_->orig_intx);
	if (this_->enabled && !this_->pinned)
		pci_disable_device(dev);
}

// ---- The "pci=" option ----

static int pci_setup(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		if (*str && (str = pcibios_setup(str)) && *str) {
			if (!strcmp(str, "nomsi"))
				pci_no_msi();
			else if (!strncmp(str, "cbiosize=", 9))
				pci_cardbus_io_size = memparse(str + 9, &str);
			else if (!strncmp(str, "cbmemsize=", 10))
				pci_cardbus_mem_size = memparse(str + 10, &str);
			else if (!strncmp(str, "hpiosize=", 9))
				pci_hotplug_io_size = memparse(str + 9, &str);
			else if (!strncmp(str, "hpmemsize=", 10))
				pci_hotplug_mem_size = memparse(str + 10, &str);
			else if (!strncmp(str, "resource_alignment=", 19))
				(void)pci_set_resource_alignment_param(str + 19, strlen(str + 19));
			else if (!strcmp(str, "noaer") || !strcmp(str, "nodomains") || !strncmp(str, "ecrc=", 5))
				;	/* features this kernel does not have: accepted */
			else
				printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
		}
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);
