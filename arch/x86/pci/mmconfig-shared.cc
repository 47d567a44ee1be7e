// MMCONFIG discovery: the window table from known host bridges or the
// firmware's MCFG table, trusted only where the firmware reserved it.
#include "asm/acpi.h"
#include "vorix/acpi.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "asm/e820.h"
#include "asm/msr.h"
#include "arch/x86/pci/pci_x86.h"

acpi_mcfg_allocation *pci_mmcfg_config;
int pci_mmcfg_config_num;
static bool known_bridge;
static bool pci_mmcfg_resources_inserted;
static bool acpi_mcfg_64bit_base_addr;

static int extend_mmcfg(int num)
{
	auto *n = (acpi_mcfg_allocation *)kzalloc(sizeof(acpi_mcfg_allocation) * (size_t)(pci_mmcfg_config_num + num),
						  GFP_KERNEL);
	if (!n)
		return -1;
	if (pci_mmcfg_config) {
		memcpy(n, pci_mmcfg_config, sizeof(acpi_mcfg_allocation) * (size_t)pci_mmcfg_config_num);
		kfree(pci_mmcfg_config);
	}
	pci_mmcfg_config = n;
	return 0;
}

static void fill_one_mmcfg(u64 addr, int segment, int start, int end)
{
	int i = pci_mmcfg_config_num;
	pci_mmcfg_config_num++;
	pci_mmcfg_config[i] = {addr, (u16)segment, (u8)start, (u8)end, 0};
}

static const char *pci_mmcfg_e7520(void)
{
	u32 win;
	raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0xce, 2, &win);
	win = win & 0xf000;
	if (win == 0x0000 || win == 0xf000)
		return nullptr;
	if (extend_mmcfg(1) == -1)
		return nullptr;
	fill_one_mmcfg((u64)win << 16, 0, 0, 255);
	return "Intel Corporation E7520 Memory Controller Hub";
}

static const char *pci_mmcfg_intel_945(void)
{
	u32 pciexbar, mask = 0, len = 0;
	raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0x48, 4, &pciexbar);
	if (!(pciexbar & 1))
		return nullptr;
	switch ((pciexbar >> 1) & 3) {
	case 0:
		mask = 0xf0000000U;
		len = 0x10000000U;
		break;
	case 1:
		mask = 0xf8000000U;
		len = 0x08000000U;
		break;
	case 2:
		mask = 0xfc000000U;
		len = 0x04000000U;
		break;
	default:
		return nullptr;
	}
	if ((pciexbar & mask) & 0x0fffffffU)
		return nullptr;
	if ((pciexbar & mask) >= 0xf0000000U)
		return nullptr;
	if (extend_mmcfg(1) == -1)
		return nullptr;
	fill_one_mmcfg(pciexbar & mask, 0, 0, (int)(len >> 20) - 1);
	return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

// The processor's own window: enabled with its bus count in bits 2-5; more
// than 256 buses spread over segments of 256 MiB each.
static const char *pci_mmcfg_amd_fam10h(void)
{
	if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
		return nullptr;
	u64 msr;
	if (rdmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, &msr))
		return nullptr;
	if (!(msr & 1))
		return nullptr;
	u64 base = msr & ~0xfffffULL;
	unsigned busnbits = (unsigned)(msr >> 2) & 0xf;
	if (!busnbits)
		return nullptr;
	unsigned segnbits = 0;
	if (busnbits > 8) {
		segnbits = busnbits - 8;
		busnbits = 8;
	}
	int n = 1 << segnbits;
	if (extend_mmcfg(n) == -1)
		return nullptr;
	for (int i = 0; i < n; i++)
		fill_one_mmcfg(base + ((u64)i << 28), i, 0, (1 << busnbits) - 1);
	return "AMD Family 10h NB";
}

// The MCP55 describes one window per bus that carries it, in register 0x90.
static bool mcp55_checked;
static const char *pci_mmcfg_nvidia_mcp55(void)
{
	static constexpr u32 mask[] = {0x7ff8, 0x7ffc, 0x7ffe, 0x7fff};
	static constexpr int size[] = {256, 128, 64, 32};
	if (!acpi_disabled || pci_mmcfg_config_num || mcp55_checked)
		return nullptr;
	mcp55_checked = true;
	for (int bus = 0; bus < 256; bus++) {
		u32 l = 0, extcfg = 0;
		raw_pci_ops->read(0, (unsigned)bus, PCI_DEVFN(0, 0), 0, 4, &l);
		if ((l & 0xffff) != 0x10de || ((l >> 16) & 0xffff) != 0x0369)
			continue;
		raw_pci_ops->read(0, (unsigned)bus, PCI_DEVFN(0, 0), 0x90, 4, &extcfg);
		if (!(extcfg & (1u << 31)))
			continue;
		if (extend_mmcfg(1) == -1)
			continue;
		unsigned k = (extcfg >> 28) & 3;
		u64 base = (u64)(extcfg & mask[k]) << 25;
		int start = (int)((extcfg >> 16) & 0xff);
		fill_one_mmcfg(base, 0, start, start + size[k] - 1);
	}
	return pci_mmcfg_config_num ? "nVidia MCP55" : nullptr;
}

struct pci_mmcfg_hostbridge_probe {
	u32 bus, devfn, vendor, device;
	const char *(*probe)(void);
};

static constexpr pci_mmcfg_hostbridge_probe pci_mmcfg_probes[] = {
	{0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, 0x3590, pci_mmcfg_e7520},
	{0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, 0x2770, pci_mmcfg_intel_945},
	{0, PCI_DEVFN(0x18, 0), PCI_VENDOR_ID_AMD, 0x1200, pci_mmcfg_amd_fam10h},
	{0xff, PCI_DEVFN(0, 0), PCI_VENDOR_ID_AMD, 0x1200, pci_mmcfg_amd_fam10h},
	{0, PCI_DEVFN(0, 0), 0x10de, 0x0369, pci_mmcfg_nvidia_mcp55},
};

static int cmp_mmcfg_start(const acpi_mcfg_allocation *a, const acpi_mcfg_allocation *b)
{
	return (int)a->start_bus_number - (int)b->start_bus_number;
}

extern "C" void pci_mmcfg_tidy_end_buses(void)
{
	int n = pci_mmcfg_config_num;
	if (n <= 0)
		return;
	// Insertion sort by first bus: a handful of entries.
	for (int i = 1; i < n; i++) {
		acpi_mcfg_allocation v = pci_mmcfg_config[i];
		int j = i - 1;
		while (j >= 0 && cmp_mmcfg_start(&pci_mmcfg_config[j], &v) > 0) {
			pci_mmcfg_config[j + 1] = pci_mmcfg_config[j];
			j--;
		}
		pci_mmcfg_config[j + 1] = v;
	}
	acpi_mcfg_allocation *cfg = &pci_mmcfg_config[n - 1];
	if (cfg->end_bus_number < cfg->start_bus_number)
		cfg->end_bus_number = 255;
	for (int i = 0; i < n - 1; i++) {
		cfg = &pci_mmcfg_config[i];
		acpi_mcfg_allocation *cfgx = &pci_mmcfg_config[i + 1];
		if (cfg->end_bus_number < cfg->start_bus_number)
			cfg->end_bus_number = 255;
		if (cfg->end_bus_number >= cfgx->start_bus_number)
			cfg->end_bus_number = (u8)(cfgx->start_bus_number - 1);
	}
}

extern "C" bool pci_mmcfg_check_hostbridge(void)
{
	if (!raw_pci_ops)
		return false;
	kfree(pci_mmcfg_config);
	pci_mmcfg_config = nullptr;
	pci_mmcfg_config_num = 0;
	for (const auto &p : pci_mmcfg_probes) {
		// A refused read (type 2 has no slot 0x18) leaves l untouched.
		u32 l = 0xffffffff;
		raw_pci_ops->read(0, p.bus, p.devfn, 0, 4, &l);
		if ((l & 0xffff) == p.vendor && ((l >> 16) & 0xffff) == p.device) {
			const char *name = p.probe();
			if (name)
				printk(KERN_INFO "PCI: Found %s with MMCONFIG support.\n", name);
		}
	}
	pci_mmcfg_tidy_end_buses();
	return pci_mmcfg_config_num != 0;
}

extern "C" int pci_parse_mcfg(acpi_table_header *header)
{
	if (!header)
		return -EINVAL;
	unsigned long i = sizeof(acpi_table_header) + 8;
	pci_mmcfg_config_num = 0;
	if (header->length >= i)
		pci_mmcfg_config_num = (int)((header->length - i) / sizeof(acpi_mcfg_allocation));
	if (pci_mmcfg_config_num == 0) {
		printk(KERN_ERR "PCI: MMCONFIG has no entries\n");
		return -ENODEV;
	}
	auto *cfg = (acpi_mcfg_allocation *)kmalloc(sizeof(acpi_mcfg_allocation) * (size_t)pci_mmcfg_config_num,
						     GFP_KERNEL);
	if (!cfg) {
		printk(KERN_WARNING "PCI: No memory for MCFG config tables\n");
		pci_mmcfg_config_num = 0;
		return -ENOMEM;
	}
	memcpy(cfg, (const u8 *)header + i, sizeof(acpi_mcfg_allocation) * (size_t)pci_mmcfg_config_num);
	kfree(pci_mmcfg_config);
	pci_mmcfg_config = cfg;
	if (!strncmp(header->oem_id, "SGI", 3))
		acpi_mcfg_64bit_base_addr = true;
	for (i = 0; i < (unsigned long)pci_mmcfg_config_num; i++) {
		if (cfg[i].address > 0xFFFFFFFFULL && !acpi_mcfg_64bit_base_addr) {
			printk(KERN_ERR "PCI: MMCONFIG not in low 4GB of memory\n");
			kfree(pci_mmcfg_config);
			pci_mmcfg_config = nullptr;
			pci_mmcfg_config_num = 0;
			return -ENODEV;
		}
	}
	return 0;
}

static int is_mmconf_reserved(int (*is_reserved)(u64, u64), u64 addr, u64 size, int i, acpi_mcfg_allocation *cfg,
			      bool with_e820)
{
	u64 old_size = size;
	int valid = 0;
	while (!is_reserved(addr, addr + size)) {
		size >>= 1;
		if (size < (16UL << 20))
			break;
	}
	if (size >= (16UL << 20) || size == old_size) {
		printk(KERN_NOTICE "PCI: MCFG area at %Lx reserved in %s\n", (unsigned long long)addr,
		       with_e820 ? "E820" : "ACPI motherboard resources");
		valid = 1;
		if (old_size != size) {
			cfg->end_bus_number = (u8)(cfg->start_bus_number + (size >> 20) - 1);
			printk(KERN_NOTICE "PCI: updated MCFG configuration %d: base %lx segment %hu buses %u - %u\n", i,
			       (unsigned long)cfg->address, cfg->pci_segment, (unsigned int)cfg->start_bus_number,
			       (unsigned int)cfg->end_bus_number);
		}
	}
	return valid;
}

extern "C" void pci_mmcfg_reject_broken(int early, int (*e820_reserved)(u64 start, u64 end),
					int (*acpi_reserved)(u64 start, u64 end))
{
	if (!pci_mmcfg_config || pci_mmcfg_config_num == 0 || pci_mmcfg_config[0].address == 0)
		return;
	for (int i = 0; i < pci_mmcfg_config_num; i++) {
		acpi_mcfg_allocation *cfg = &pci_mmcfg_config[i];
		u64 addr = cfg->address + ((u64)cfg->start_bus_number << 20);
		// A window whose buses run backwards or past the end is a lie.
		if (cfg->end_bus_number < cfg->start_bus_number)
			goto reject;
		{
			u64 size = ((u64)cfg->end_bus_number + 1 - cfg->start_bus_number) << 20;
			printk(KERN_NOTICE "PCI: MCFG configuration %d: base %lx segment %hu buses %u - %u\n", i,
			       (unsigned long)cfg->address, cfg->pci_segment, (unsigned int)cfg->start_bus_number,
			       (unsigned int)cfg->end_bus_number);
			if (!early && acpi_reserved) {
				if (is_mmconf_reserved(acpi_reserved, addr, size, i, cfg, false))
					continue;
				printk(KERN_ERR "PCI: BIOS Bug: MCFG area at %Lx is not reserved in ACPI motherboard "
				       "resources\n", (unsigned long long)cfg->address);
			}
			if (!raw_pci_ops || !is_mmconf_reserved(e820_reserved, addr, size, i, cfg, true))
				goto reject;
		}
	}
	return;
reject:
	printk(KERN_INFO "PCI: Not using MMCONFIG.\n");
	pci_mmcfg_arch_free();
	kfree(pci_mmcfg_config);
	pci_mmcfg_config = nullptr;
	pci_mmcfg_config_num = 0;
}

static int e820_reserved(u64 start, u64 end) { return e820_all_mapped(start, end, 2 /* reserved */); }

static void __pci_mmcfg_init(int early)
{
	if ((pci_probe & PCI_PROBE_MMCONF) == 0)
		return;
	if (!early && !(pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_BIOS)))
		return;
	if (known_bridge)
		return;
	if (early && pci_mmcfg_check_hostbridge())
		known_bridge = true;
	if (!known_bridge)
		(void)acpi_table_parse("MCFG", pci_parse_mcfg);
	pci_mmcfg_reject_broken(early, e820_reserved, acpi_disabled ? nullptr : pci_mmcfg_acpi_reserved);
	if (pci_mmcfg_config_num == 0 || !pci_mmcfg_config || pci_mmcfg_config[0].address == 0)
		return;
	if (pci_mmcfg_arch_init())
		pci_probe = (pci_probe & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
	else
		pci_mmcfg_resources_inserted = true;
}

extern "C" void pci_mmcfg_early_init(void) { __pci_mmcfg_init(1); }
extern "C" void pci_mmcfg_late_init(void) { __pci_mmcfg_init(0); }

static int __init pci_mmcfg_late_insert_resources(void)
{
	if (pci_mmcfg_resources_inserted || !(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_config_num == 0 ||
	    !pci_mmcfg_config || pci_mmcfg_config[0].address == 0)
		return 1;
	const int num_buses = 24;	/* room for the name */
	auto *res = (resource *)kzalloc((sizeof(resource) + num_buses) * (size_t)pci_mmcfg_config_num, GFP_KERNEL);
	if (!res) {
		printk(KERN_ERR "PCI: Unable to allocate MMCONFIG resources\n");
		return 0;
	}
	char *names = (char *)&res[pci_mmcfg_config_num];
	for (int i = 0; i < pci_mmcfg_config_num; i++, res++) {
		acpi_mcfg_allocation *cfg = &pci_mmcfg_config[i];
		char *name = names + i * num_buses;
		snprintf(name, (size_t)num_buses, "PCI MMCONFIG %u [%02x-%02x]", cfg->pci_segment, cfg->start_bus_number,
			 cfg->end_bus_number);
		res->name = name;
		res->start = cfg->address + ((u64)cfg->start_bus_number << 20);
		res->end = res->start + (((u64)cfg->end_bus_number - cfg->start_bus_number + 1) << 20) - 1;
		res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		(void)insert_resource(&iomem_resource, res);
	}
	pci_mmcfg_resources_inserted = true;
	return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);

// AMD family 10h machines that need their processor's own window switched
// on ("pci=check_enable_amd_mmconf", or a Sun machine): the first
// processor finds a free base above the memory and the northbridge's MMIO
// ranges, every processor of the family enables the window there.
static int __init set_check_enable_amd_mmconf(const dmi_system_id *)
{
	pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
	return 0;
}

static dmi_system_id mmconf_dmi_table[] = {
	{set_check_enable_amd_mmconf, "Sun Microsystems Machine", {DMI_MATCH(DMI_SYS_VENDOR, "Sun Microsystems")}, nullptr},
	{},
};

extern "C" void check_enable_amd_mmconf_dmi(void) { (void)dmi_check_system(mmconf_dmi_table); }

static u64 fam10h_pci_mmconf_base;
static int fam10h_pci_mmconf_base_status;	/* 0 not yet, 1 found, -1 failed */

struct fam10h_range {
	u64 start, end;
};

static constexpr u64 FAM10H_BASE_MASK = 0xffffULL << 32;	/* bits 32-47 */

static void get_fam10h_pci_mmconf_base(void)
{
	if (fam10h_pci_mmconf_base_status)
		return;
	static constexpr struct {
		u8 bus, slot;
		u16 vendor, device;
	} pci_probes[] = {{0, 0x18, PCI_VENDOR_ID_AMD, 0x1200}, {0xff, 0, PCI_VENDOR_ID_AMD, 0x1200}};
	if (!early_pci_allowed())
		goto fail;
	{
		int found = -1;
		for (int i = 0; i < 2 && found < 0; i++) {
			u32 id = read_pci_config(pci_probes[i].bus, pci_probes[i].slot, 0, 0);
			if ((id & 0xffff) == pci_probes[i].vendor && (id >> 16) == pci_probes[i].device)
				found = i;
		}
		if (found < 0)
			goto fail;
		u8 bus = pci_probes[found].bus, slot = pci_probes[found].slot;

		u64 base = 0xfcULL << 32, tom2 = 0, syscfg = 0, val = 0;
		if (!rdmsrl_safe(MSR_K8_SYSCFG, &syscfg) && (syscfg & (1ULL << 21)) && !rdmsrl_safe(MSR_K8_TOP_MEM2, &val))
			tom2 = val & FAM10H_BASE_MASK;
		if (base <= tom2)
			base = tom2 + (1ULL << 32);

		fam10h_range range[8];
		int hi_mmio_num = 0;
		for (int i = 0; i < 8; i++) {
			u32 reg = read_pci_config(bus, slot, 1, (u8)(0x80 + (i << 3)));
			if (!(reg & 3))
				continue;
			u64 start = ((u64)reg << 8) & (0xffULL << 32);
			reg = read_pci_config(bus, slot, 1, (u8)(0x84 + (i << 3)));
			u64 end = ((u64)reg << 8) & (0xffULL << 32);
			if (!end)
				continue;
			range[hi_mmio_num++] = {start, end};
		}
		if (hi_mmio_num) {
			// A handful of ranges: insertion sort by start.
			for (int i = 1; i < hi_mmio_num; i++) {
				fam10h_range v = range[i];
				int j = i - 1;
				while (j >= 0 && range[j].start > v.start) {
					range[j + 1] = range[j];
					j--;
				}
				range[j + 1] = v;
			}
			if (range[hi_mmio_num - 1].end >= base && range[0].start <= base) {
				auto usable = [&](u64 b) { return b > tom2 && b != (0xfdULL << 32) && b != (0xfeULL << 32); };
				// Below a range that starts at 0 there is no room.
				u64 candidate = range[0].start ? range[0].start - (1ULL << 32) : 0;
				if (!usable(candidate)) {
					candidate = range[hi_mmio_num - 1].end + (1ULL << 32);
					for (int i = 0; !usable(candidate) && i < hi_mmio_num - 1; i++) {
						if (range[i + 1].start > range[i].end + (1ULL << 32))
							candidate = range[i].end + (1ULL << 32);
					}
				}
				if (!usable(candidate))
					goto fail;
				base = candidate;
			}
		}
		fam10h_pci_mmconf_base = base;
		fam10h_pci_mmconf_base_status = 1;
		return;
	}
fail:
	fam10h_pci_mmconf_base_status = -1;
}

extern "C" void fam10h_check_enable_mmcfg(void)
{
	if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
		return;
	u64 val = 0;
	if (rdmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, &val))
		return;
	// A window the firmware enabled is kept when it covers 256 buses or
	// ACPI routes PCI; later processors take the first one's base.
	if ((val & 1) && (!acpi_pci_disabled || ((val >> 2) & 0xf) >= 8)) {
		u64 base = val & FAM10H_BASE_MASK;
		if (fam10h_pci_mmconf_base_status != 1) {
			fam10h_pci_mmconf_base = base;
			fam10h_pci_mmconf_base_status = 1;
			return;
		}
		if (fam10h_pci_mmconf_base == base)
			return;
	}
	get_fam10h_pci_mmconf_base();
	if (fam10h_pci_mmconf_base_status != 1)
		return;
	printk(KERN_INFO "Enable MMCONFIG on AMD Family 10h\n");
	val = (val & 0xfffc3ULL) | fam10h_pci_mmconf_base | (8 << 2) | 1;
	(void)wrmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, val);
}
