// AMD northbridges route bus ranges and address windows to their
// HyperTransport links. With more than one link the root buses are peers
// and each must be given only the windows its own link decodes; firmware
// tables may not say so. Family 0x10 and later also decode extended
// configuration registers through the type-1 ports once asked to.
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "arch/x86/pci/pci_x86.h"

// At postcore time on AMD processors, this fills a table with one entry per enabled bus-range
// register of the northbridge and hangs each decoded I/O or memory window on the entry whose node
// and link match. Windows credited to a link are cut out of a list of free ranges, and what is
// left goes to the default link. The table then waits for x86_pci_root_bus_res_quirks, which
// pcibios_fixup_bus calls for a root bus. A separate step turns on extended port access on the
// online processors and sets PCI_HAS_IO_ECS, which pci_direct_init reads later.
int pci_root_num;
pci_root_bus_info pci_root_info[PCI_ROOT_NR];

namespace {

constexpr u64 TOM_MASK = 0x0000ffffff800000ULL;	/* bits 23 to 47 */
constexpr u64 SYSCFG_TOM2_ENABLE = 1ULL << 21;
constexpr u64 NB_CFG_ENABLE_CF8_EXT = 1ULL << 46;
constexpr int RANGE_NUM = 16;

struct nb_row {
	u8 bus, slot;
	u16 device;
};
// Tried in this order, and the first match wins. Bus and slot say where to look, so one device id
// may be listed at two places.
constexpr nb_row northbridges[] = {{0, 0x18, 0x1100}, {0, 0x18, 0x1200}, {0xff, 0, 0x1200}, {0, 0x18, 0x1300}};

// Address ranges not yet given to a link; an entry with end 0 is empty.
struct res_range {
	// Both bounds are inclusive.
	u64 start, end;
};

// Null means that no enabled bus range leads to that node and link.
pci_root_bus_info *find_pci_root_info(int node, int link)
{
	for (int i = 0; i < pci_root_num; i++)
		if (pci_root_info[i].node == node && pci_root_info[i].link == link)
			return &pci_root_info[i];
	return nullptr;
}

// Adds the inclusive window [start, end] to a link. With merge set, it first tries to widen an
// entry of the same flags that overlaps or touches the window; failing that it takes a new slot.
// Once PCI_ROOT_RES_NUM slots are used, further windows are dropped without a message.
void update_res(pci_root_bus_info *info, u64 start, u64 end, unsigned long flags, bool merge)
{
	if (start > end)
		return;
	if (merge) {
		for (unsigned int i = 0; i < info->res_num; i++) {
			resource *res = &info->res[i];
			if (res->flags != flags)
				continue;
			u64 common_start = res->start > start ? res->start : start;
			u64 common_end = res->end < end ? res->end : end;
			// The +1 lets windows that merely touch merge: [0x1000, 0x1fff] and [0x2000, 0x2fff]
			// give common_start 0x2000 and common_end 0x1fff, which passes, and the entry becomes
			// [0x1000, 0x2fff].
			if (common_start > common_end + 1)
				continue;
			if (start < res->start)
				res->start = start;
			if (end > res->end)
				res->end = end;
			return;
		}
	}
	if (info->res_num >= PCI_ROOT_RES_NUM)
		return;
	resource *res = &info->res[info->res_num++];
	*res = resource{};
	res->name = info->name;
	res->flags = flags;
	res->start = start;
	res->end = end;
}

// Cuts [start, end] out of the free entries: an entry is swallowed whole, loses its front, loses
// its tail, or is split. Cutting [0x1000, 0x1fff] from [0, 0xffff] leaves [0, 0xfff] in place and
// puts [0x2000, 0xffff] in an empty slot.
void update_range(res_range *range, u64 start, u64 end)
{
	for (int j = 0; j < RANGE_NUM; j++) {
		res_range &r = range[j];
		if (!r.end)
			continue;
		if (start <= r.start && end >= r.end) {
			r.start = r.end = 0;
		} else if (start <= r.start && end < r.end && r.start <= end) {
			r.start = end + 1;
		} else if (start > r.start && end >= r.end && start <= r.end) {
			r.end = start - 1;
		} else if (start > r.start && end < r.end) {
			int k = 0;
			// The upper piece is stored before r.end is shortened, because it needs the old end.
			// The loop may still visit it, but it lies wholly above end and matches no case.
			while (k < RANGE_NUM && range[k].end)
				k++;
			if (k < RANGE_NUM)
				range[k] = {end + 1, r.end};
			else
				printk(KERN_ERR "run of slot in ranges\n");
			r.end = start - 1;
		}
	}
}

unsigned long long ull(u64 v) { return (unsigned long long)v; }

void fill_io_windows(u8 bus, u8 slot, pci_root_bus_info *def)
{
	res_range range[RANGE_NUM] = {{0, 0xffff}};
	for (int i = 0; i < 4; i++) {
		u32 reg = read_pci_config(bus, slot, 1, (u8)(0xc0 + (i << 3)));
		// A pair with both low bits clear is disabled.
		if (!(reg & 3))
			continue;
		u64 start = reg & 0xfff000;
		reg = read_pci_config(bus, slot, 1, (u8)(0xc4 + (i << 3)));
		int node = reg & 7, link = (reg >> 4) & 3;
		// Windows have a 4 KiB grain, so the low twelve bits of the limit are filled with ones: a
		// limit field of 0x3000 ends at 0x3fff.
		u64 end = (reg & 0xfff000) | 0xfff;
		pci_root_bus_info *info = find_pci_root_info(node, link);
		// A window whose link has no table entry is not cut from the free list, so its ports can
		// still reach def as leftovers.
		if (!info)
			continue;
		printk(KERN_DEBUG "node %d link %d: io port [%llx, %llx]\n", node, link, ull(start), ull(end));
		// The fields are wider than the x86 port space, which ends at 0xffff.
		if (end > 0xffff)
			end = 0xffff;
		update_res(info, start, end, IORESOURCE_IO, true);
		update_range(range, start, end);
	}
	for (const res_range &r : range)
		if (def && r.end)
			update_res(def, r.start, r.end, IORESOURCE_IO, true);
}

// Same scheme as for ports, but RAM and the configuration window are also cut from the free list.
// Handing the leftovers to def must stay last, or it would be given ranges that a later cut
// removes.
void fill_mmio_windows(u8 bus, u8 slot, pci_root_bus_info *def)
{
	res_range range[RANGE_NUM] = {{0, (0xfdULL << 32) - 1}};
	u64 val;
	rdmsrl(MSR_K8_TOP_MEM1, val);
	u64 tom = val & TOM_MASK;
	printk(KERN_INFO "TOM: %016llx aka %lldM\n", ull(tom), ull(tom >> 20));
	if (tom <= 0xffffffffULL)
		update_range(range, 0, tom - 1);

	u64 mmconf_start = 0, mmconf_end = 0;
	if (boot_cpu_data.family >= 0x10) {
		rdmsrl(MSR_FAM10H_MMIO_CONF_BASE, val);
		if (val & 1) {
			mmconf_start = val & ~0xfffffULL;
			// Bits 2 to 5 hold the size as a power of two in MiB: a field of 8 gives 1 << 28, or
			// 256 MiB, so a base of 0xe0000000 ends at 0xefffffff.
			mmconf_end = mmconf_start + (1ULL << (((val >> 2) & 0xf) + 20)) - 1;
			printk(KERN_DEBUG "Fam 10h mmconf [%llx, %llx]\n", ull(mmconf_start), ull(mmconf_end));
			update_range(range, mmconf_start, mmconf_end);
		}
	}

	for (int i = 0; i < 8; i++) {
		u32 reg = read_pci_config(bus, slot, 1, (u8)(0x80 + (i << 3)));
		if (!(reg & 3))
			continue;
		// Register bits 8 to 31 hold address bits 16 to 39, and the cast comes before the shift so
		// that bits above 4 GiB survive. A base of 0x00e00003 means 0xe0000000; a limit of
		// 0x00e7ff00 ends at 0xe7ffffff.
		u64 start = (u64)(reg & 0xffffff00) << 8;
		reg = read_pci_config(bus, slot, 1, (u8)(0x84 + (i << 3)));
		int node = reg & 7, link = (reg >> 4) & 3;
		u64 end = ((u64)(reg & 0xffffff00) << 8) | 0xffff;
		pci_root_bus_info *info = find_pci_root_info(node, link);
		if (!info)
			continue;
		printk(KERN_DEBUG "node %d link %d: mmio [%llx, %llx]", node, link, ull(start), ull(end));

		// The configuration window never reaches a link's bus.
		bool changed = false, split = false;
		// With a configuration window of [0xe0000000, 0xefffffff], a link window [0xe0000000,
		// 0xf7ffffff] shrinks to [0xf0000000, 0xf7ffffff]. One lying wholly inside has its ends
		// moved past each other, and start > end then marks it as gone.
		if (mmconf_end) {
			if (start >= mmconf_start && start <= mmconf_end) {
				start = mmconf_end + 1;
				changed = true;
			}
			if (end >= mmconf_start && end <= mmconf_end) {
				end = mmconf_start - 1;
				changed = true;
			}
			if (start < mmconf_start && end > mmconf_end) {
				u64 below = mmconf_start - 1;
				// The link window surrounds the configuration window: the lower part is stored
				// here, unmerged, and the upper part goes on through the common path below.
				update_res(info, start, below, IORESOURCE_MEM, false);
				update_range(range, start, below);
				printk(KERN_CONT " ==> [%llx, %llx]", ull(start), ull(below));
				start = mmconf_end + 1;
				changed = split = true;
			}
		}
		if (changed) {
			if (start > end) {
				printk(KERN_CONT "%s\n", split ? "" : " ==> none");
				continue;
			}
			printk(KERN_CONT " %s [%llx, %llx]", split ? "and" : "==>", ull(start), ull(end));
		}
		update_res(info, start, end, IORESOURCE_MEM, true);
		update_range(range, start, end);
		printk(KERN_CONT "\n");
	}

	rdmsrl(MSR_K8_SYSCFG, val);
	if (val & SYSCFG_TOM2_ENABLE) {
		rdmsrl(MSR_K8_TOP_MEM2, val);
		u64 tom2 = val & TOM_MASK;
		printk(KERN_INFO "TOM2: %016llx aka %lldM\n", ull(tom2), ull(tom2 >> 20));
		update_range(range, 1ULL << 32, tom2 - 1);
	}
	for (const res_range &r : range)
		if (def && r.end)
			update_res(def, r.start, r.end, IORESOURCE_MEM, true);
}

} // namespace

// Reads which buses and windows each link of the northbridge decodes.
// Start-up only, through the early configuration accessors.
int early_fill_mp_bus_info(void)
{
	// The scan uses the type-1 ports, so it is given up when pci_probe rules out type 1 or early
	// access.
	if (!early_pci_allowed())
		return -1;
	const nb_row *nb = nullptr;
	for (const nb_row &r : northbridges) {
		u32 id = read_pci_config(r.bus, r.slot, 0, PCI_VENDOR_ID);
		if ((id & 0xffff) == PCI_VENDOR_ID_AMD && (id >> 16) == r.device) {
			nb = &r;
			break;
		}
	}
	if (!nb)
		return 0;

	pci_root_num = 0;
	for (int i = 0; i < 4; i++) {
		u32 reg = read_pci_config(nb->bus, nb->slot, 1, (u8)(0xe0 + (i << 2)));
		if ((reg & 7) != 3)
			continue;
		pci_root_bus_info *info = &pci_root_info[pci_root_num++];
		memset(info, 0, sizeof(*info));
		// For example, 0x7f400113 has the required 3 in its low bits and describes buses 0x40 to
		// 0x7f on node 1, link 1.
		info->bus_min = (reg >> 16) & 0xff;
		info->bus_max = (reg >> 24) & 0xff;
		info->node = (reg >> 4) & 7;
		info->link = (reg >> 8) & 3;
		snprintf(info->name, sizeof(info->name), "PCI Bus #%02x", info->bus_min);
	}

	int def_node = (read_pci_config(nb->bus, nb->slot, 0, 0x60) >> 8) & 7;
	int def_link = (read_pci_config(nb->bus, nb->slot, 0, 0x64) >> 8) & 3;
	pci_root_bus_info *def = find_pci_root_info(def_node, def_link);
	// The bus ranges must be in the table by now, since both functions look up their links there.
	fill_io_windows(nb->bus, nb->slot, def);
	fill_mmio_windows(nb->bus, nb->slot, def);

	for (int i = 0; i < pci_root_num; i++) {
		pci_root_bus_info *info = &pci_root_info[i];
		printk(KERN_DEBUG "bus: [%02x,%02x] on node %x link %x\n", info->bus_min, info->bus_max, info->node,
		       info->link);
		for (unsigned int j = 0; j < info->res_num; j++) {
			resource *res = &info->res[j];
			printk(KERN_DEBUG "bus: %02x index %x %s: [%llx, %llx]\n", info->bus_min, j,
			       (res->flags & IORESOURCE_IO) ? "io port" : "mmio", ull(res->start), ull(res->end));
		}
	}
	return 0;
}

// A peer root bus that firmware gave only the whole trees gets its link's
// windows instead.
void x86_pci_root_bus_res_quirks(pci_bus *b)
{
	if (pci_root_num < 2)
		return;
	// Anything else in these slots means that windows were already set from another source; they
	// stay in force.
	if (b->resource[0] != &ioport_resource || b->resource[1] != &iomem_resource)
		return;
	pci_root_bus_info *info = nullptr;
	for (int i = 0; i < pci_root_num; i++)
		if (pci_root_info[i].bus_min == b->number) {
			info = &pci_root_info[i];
			break;
		}
	if (!info)
		return;
	printk(KERN_DEBUG "PCI: peer root bus %02x res updated from pci conf\n", b->number);
	for (unsigned int j = 0; j < info->res_num; j++) {
		resource *res = &info->res[j];
		// The bus and the global tree now point into pci_root_info itself, so its entries must not
		// be moved or refilled afterwards.
		b->resource[j] = res;
		resource *root = (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
		(void)insert_resource(root, res);
	}
}

namespace {

// Has to run on the processor being set up, because the register instructions reach only the
// current one.
void enable_pci_io_ecs(void *)
{
	u64 reg;
	// An emulated processor may lack the register.
	if (rdmsrl_safe(MSR_AMD64_NB_CFG, &reg))
		return;
	if (!(reg & NB_CFG_ENABLE_CF8_EXT))
		(void)wrmsrl_safe(MSR_AMD64_NB_CFG, reg | NB_CFG_ENABLE_CF8_EXT);
}

// Serves both the hotplug chain and the direct calls from pci_io_ecs_init. The processor number
// travels inside the hcpu pointer.
int amd_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	if (action == CPU_ONLINE || action == CPU_ONLINE_FROZEN)
		(void)smp_call_function_single(cpu, enable_pci_io_ecs, nullptr, 0);
	return NOTIFY_OK;
}

notifier_block amd_cpu_notifier = {.notifier_call = amd_cpu_notify, .priority = 0};

void pci_io_ecs_init(void)
{
	if (boot_cpu_data.family < 0x10)
		return;
	// Registering before the walk leaves no gap for a processor that comes up in between. One
	// handled twice is harmless, because the bit is tested before it is set.
	register_cpu_notifier(&amd_cpu_notifier);
	int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		amd_cpu_notify(&amd_cpu_notifier, CPU_ONLINE, (void *)(long)cpu);
	pci_probe |= PCI_HAS_IO_ECS;
}

} // namespace

// Before the configuration mechanisms are chosen, so that type 1 can
// serve extended registers when no MMCONFIG window is found.
static int __init amd_postcore_init(void)
{
	if (boot_cpu_data.vendor != X86_VENDOR_AMD)
		return 0;
	(void)early_fill_mp_bus_info();
	pci_io_ecs_init();
	return 0;
}
postcore_initcall(amd_postcore_init);
