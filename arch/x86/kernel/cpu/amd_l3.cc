// Disabling L3 cache indices on AMD family 0x10 and later: the northbridge
// of the cache's node holds two disable slots, written here on behalf of
// the cache directories' "cache_disable_N" files.
#include "arch/x86/kernel/cpu/amd_l3.h"
#include "asm/cpuinfo.h"
#include "asm/gart.h"
#include "asm/msr.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

#define L3_SLOT_REG 0x1bc
#define L3_SUBCACHE_REG 0x1c4
#define L3_INDEX_MASK 0xfffu
#define L3_SUBCACHE_MASK (3u << 20)
#define L3_DISABLE_WRITE (1u << 30)
#define L3_DISABLE_VALID (1u << 31)

static pci_dev *node_to_k8_nb_misc(int node)
{
	return node >= 0 && node < num_k8_northbridges ? k8_northbridges[node] : nullptr;
}

// Each sub-cache counts the quarters of it that are present (bit clear);
// the largest bounds the index.
static u32 amd_l3_indices(u32 subcaches)
{
	unsigned sc0 = !(subcaches & (1u << 0));
	unsigned sc1 = !(subcaches & (1u << 4));
	unsigned sc2 = !(subcaches & (1u << 8)) + !(subcaches & (1u << 9));
	unsigned sc3 = !(subcaches & (1u << 12)) + !(subcaches & (1u << 13));
	unsigned m = sc0;
	if (sc1 > m)
		m = sc1;
	if (sc2 > m)
		m = sc2;
	if (sc3 > m)
		m = sc3;
	return (m << 10) - 1;
}

extern "C" bool amd_check_l3_disable(int index, u32 *l3_indices)
{
	const x86_cpuinfo *c = &boot_cpu_data;
	if (index < 3 || c->family < 0x10 || c->family == 0x11)
		return false;
	// Earlier family-0x10 revisions have the erratum that makes the slots
	// unsafe.
	if (c->family == 0x10 && (c->model < 8 || c->stepping == 0))
		return false;
	pci_dev *nb = node_to_k8_nb_misc(0);
	if (!nb)
		return false;
	u32 val = 0;
	pci_read_config_dword(nb, L3_SUBCACHE_REG, &val);
	// With every sub-cache gone there is no index to disable; the bound
	// would otherwise wrap and admit any index.
	if (amd_l3_indices(val) == ~0u)
		return false;
	*l3_indices = amd_l3_indices(val);
	return true;
}

extern "C" ssize_t amd_l3_show_disable(const cpumask *shared, bool can_disable, unsigned slot, char *buf)
{
	if (!can_disable)
		return -EINVAL;
	pci_dev *nb = node_to_k8_nb_misc(amd_get_nb_id((int)cpumask_first(shared)));
	if (!nb)
		return -EINVAL;
	u32 reg = 0;
	pci_read_config_dword(nb, L3_SLOT_REG + 4 * (int)slot, &reg);
	return sprintf(buf, "0x%08x\n", reg);
}

extern "C" ssize_t amd_l3_store_disable(const cpumask *shared, bool can_disable, u32 l3_indices, unsigned slot,
					const char *buf, size_t count)
{
	if (!can_disable)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int cpu = (int)cpumask_first(shared);
	pci_dev *nb = node_to_k8_nb_misc(amd_get_nb_id(cpu));
	if (!nb)
		return -EINVAL;
	unsigned long val;
	if (strict_strtoul(buf, 10, &val) < 0)
		return -EINVAL;
	if ((val & ~(unsigned long)(L3_SUBCACHE_MASK | L3_INDEX_MASK)) || (val & L3_INDEX_MASK) > l3_indices)
		return -EINVAL;
	// The index is latched first, then lines that may live in it are
	// written back before the disable takes effect.
	int reg = L3_SLOT_REG + 4 * (int)slot;
	u32 v = (u32)val | L3_DISABLE_WRITE;
	pci_write_config_dword(nb, reg, v);
	wbinvd_on_cpu(cpu);
	pci_write_config_dword(nb, reg, v | L3_DISABLE_VALID);
	return (ssize_t)count;
}
