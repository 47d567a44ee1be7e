// The Calgary back end's table logic: its option, the firmware table in
// the extended BIOS data area, the table size from memory, TCE entries,
// allocation that fills up, a bad unmap, and a scatterlist that cannot be
// mapped whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host_support.h"
#include "asm/calgary.h"
#include "asm/cpuinfo.h"
#include "asm/x86_init.h"
#include "vorix/dma-mapping.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/scatterlist.h"

namespace {
// Indexed by page frame number without a bounds check, so pages used here must have numbers below
// 4096, which means addresses below 16 MiB.
page descriptors[1 << 12];
int blasts;
}  // namespace

extern "C" {
// Detection reads low physical memory, so its tests point this offset at a byte array. Each must
// put the old value back, because page-table addresses are translated with it too.
unsigned long host_page_offset = 0;
int no_iommu, iommu_detected, use_calgary, panic_on_overflow, swiotlb;
unsigned long max_pfn;
x86_cpuinfo boot_cpu_data;
x86_init_ops x86_init;
volatile unsigned long jiffies;
u32 read_pci_config(u8, u8, u8, u8) { return ~0u; }
// Device 0 function 0 of each bus, for detection (0xffff: nothing).
u16 bus_device_id[256];
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	// A zero entry means no device. Any slot, function or register other than the device ID of 0:0
	// also reads as 0xffff.
	return !slot && !func && offset == PCI_DEVICE_ID && bus_device_id[bus] ? bus_device_id[bus] : 0xffff;
}
int early_pci_allowed(void) { return 1; }
// Boot memory for detection's tables: so many succeed, then none.
int bootmem_left, bootmem_taken, bootmem_freed;
alignas(64) u8 boot_tables[4][64 << 10];
// The caller sets bootmem_left and clears bootmem_taken first. The budget must not exceed 4, since
// bootmem_taken indexes the four boot_tables directly.
void *__alloc_bootmem_low(unsigned long size, unsigned long, unsigned long)
{
	if (bootmem_left <= 0 || size > sizeof(boot_tables[0]))
		return nullptr;
	bootmem_left--;
	return boot_tables[bootmem_taken++];
}
// The address arrives as a physical one, so it goes through __va before the comparison. Only a
// block that was really handed out raises the counter.
void free_bootmem(unsigned long addr, unsigned long size)
{
	EXPECT_EQ(size, sizeof(boot_tables[0]));
	for (int i = 0; i < bootmem_taken; i++)
		if (__va(addr) == boot_tables[i])
			bootmem_freed++;
}
void clflush_cache_range(void *, unsigned int) {}
int wbinvd_on_all_cpus(void) { return 0; }
// The chips' register window, when a test gives one.
void *fake_window;
// The requested address is ignored, so each mapping lands on the same window and register offsets
// count from its start.
void *ioremap_nocache(phys_addr_t, unsigned long) { return fake_window; }
// Allocation number kmalloc_fail_at (counted from 1) fails; 0: none.
int kmalloc_calls, kmalloc_fail_at;
void *__kmalloc(size_t size, unsigned flags)
{
	// The counter is raised before the comparison, so it is at least 1 here and a kmalloc_fail_at
	// of 0 never matches.
	if (++kmalloc_calls == kmalloc_fail_at)
		return nullptr;
	return (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size);
}
void iounmap(void *) {}
void init_timer_key(timer_list *, const char *, void *) {}
timer_list *armed_timer;
// Nothing fires by itself. The timer is only remembered, and a test calls its function by hand.
// One pointer is kept, so a later arming replaces an earlier one.
int mod_timer(timer_list *t, unsigned long expires)
{
	armed_timer = t;
	t->expires = expires;
	return 0;
}
int del_timer_sync(timer_list *) { return 0; }
// The PCI devices the iteration walks.
pci_dev *fake_devs[4];
// The vendor and device filters are ignored. A null from starts at entry 0; otherwise the loop
// stops with i one past from, which must be in the array. After entry 3, i is 4 and the walk ends.
pci_dev *pci_get_device(unsigned int, unsigned int, pci_dev *from)
{
	int i = 0;
	if (from)
		while (fake_devs[i++] != from) {
		}
	return i < 4 ? fake_devs[i] : nullptr;
}
pci_dev *pci_dev_get(pci_dev *d) { return d; }
void pci_dev_put(pci_dev *) {}
unsigned long __get_free_pages(gfp_t, unsigned int) { return 0; }
void free_pages(unsigned long, unsigned int) {}
page *pfn_to_page(unsigned long pfn) { return &descriptors[pfn]; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - descriptors); }
// The address is just the frame number times 4096 and has no memory behind it: frame 0x12 gives
// 0x12000. Such addresses may be mapped and compared but not dereferenced.
void *page_address(const page *p) { return (void *)(page_to_pfn(p) << 12); }
page *virt_to_page(const void *a) { return pfn_to_page((unsigned long)a >> 12); }
}

namespace {

TEST(CalgaryOption, SizesEmptySlotsAndDisabledBuses)
{
	host_log_take();
	EXPECT_EQ(host_run_setup("calgary=", "128k,translate_empty_slots"), 1);
	// Sizes are powers of two above 64 KiB: 128k is 64 KiB << 1, so 1, and 8M is 64 KiB << 7, so
	// 7.
	EXPECT_EQ(specified_table_size, 1);
	EXPECT_EQ(translate_empty_slots, 1);
	EXPECT_EQ(host_run_setup("calgary=", "disable=0x10,disable=256,8M"), 1);
	std::string log = host_log_take();
	EXPECT_NE(log.find("Calgary: disabling translation for PHB 0x10\n"), std::string::npos);
	EXPECT_EQ(log.find("0x100"), std::string::npos);	/* 256 is no bus */
	EXPECT_EQ(specified_table_size, 7);
	// These are globals. A size left at 7 would override the one worked out from memory in the
	// later tests.
	specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
	translate_empty_slots = 0;
}

TEST(CalgaryFirmware, TheTableIsFoundThroughTheBlockChain)
{
	u8 ebda[1024] = {};
	auto put16 = [&](unsigned off, u16 v) { std::memcpy(&ebda[off], &v, 2); };
	// The word at 0x180 gives the first block, 0x200. Each block starts with the offset of the
	// next one and then an identifying word; 0x4752 marks the wanted block. The table follows
	// these 4 bytes, hence 0x204.
	put16(0x180, 0x200);
	put16(0x200, 0x300);
	put16(0x202, 0x4752);
	EXPECT_EQ(calgary_find_rio_table(ebda, sizeof(ebda)), 0x204u);
	put16(0x202, 0);
	// With the mark cleared the walk must go on, but 0x190 lies below 0x200. Accepting only
	// forward links keeps a looped chain from being walked for ever, and 0 reports that nothing
	// was found.
	put16(0x200, 0x190);	/* points backwards: the chain ends */
	EXPECT_EQ(calgary_find_rio_table(ebda, sizeof(ebda)), 0u);

	struct {
		u8 version, nodes, devs;
		int ret;
	} hdrs[] = {{2, 1, 3, 0}, {3, 1, 2, 0}, {4, 1, 1, -EPROTO}, {3, 2, 1, -ENODEV}};
	for (auto &h : hdrs) {
		rio_table_hdr hdr = {h.version, h.nodes, h.devs};
		// Starting at -1 shows that the counts really were written. They are looked at only in
		// rows that succeed.
		int n = -1, d = -1;
		EXPECT_EQ(build_detail_arrays(&hdr, nullptr, &n, &d), h.ret) << (int)h.version;
		if (!h.ret) {
			EXPECT_EQ(n, h.nodes);
			EXPECT_EQ(d, h.devs);
		}
	}
	EXPECT_NE(host_log_take().find("Calgary: Invalid Rio Grande Table Version: 4"), std::string::npos);
}

TEST(CalgaryFirmware, TableSizeFollowsMemory)
{
	// The argument counts 4 KiB pages. An 8 MiB table holds 1 << 20 entries of 8 bytes, one for
	// each page of 4 GiB, so the answer is 7. For 1 << 18 pages, 2 MiB is enough, which is 5.
	// Smaller and larger memories are held to 0 and 7.
	EXPECT_EQ(calgary_table_spec(1UL << 20), 7u);	/* 4 GiB */
	EXPECT_EQ(calgary_table_spec(1UL << 18), 5u);	/* 1 GiB */
	EXPECT_EQ(calgary_table_spec(1UL << 12), 0u);
	EXPECT_EQ(calgary_table_spec(1UL << 30), 7u);
	// A size given by option wins over the computed one: 2 here, where memory alone gave 7.
	specified_table_size = 2;
	EXPECT_EQ(calgary_table_spec(1UL << 20), 2u);
	specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
}

// Detection over a simulated data area and three CalIOC2 buses: each gets
// a table; when memory runs out on one, the tables already taken are
// given back and nothing is detected.
TEST(CalgaryFirmware, DetectionGivesBackItsTablesWhenMemoryRunsOut)
{
	static u8 low[0x100000];
	auto put16 = [&](unsigned off, u16 v) { std::memcpy(&low[off], &v, 2); };
	// The word at 0x40e is a real-mode segment, so 0x9000 means address 0x90000. The offsets of
	// the block chain are added to that, and the table header lands at 0x90204.
	put16(0x40e, 0x9000);
	put16(0x90180, 0x200);
	put16(0x90200, 0x300);
	put16(0x90202, 0x4752);
	low[0x90204] = 3;	/* version */
	low[0x90205] = 1;	/* nodes */
	low[0x90206] = 0;	/* I/O devices */
	unsigned long saved_offset = host_page_offset;
	host_page_offset = (unsigned long)low;
	use_calgary = 1;
	specified_table_size = 0;	/* 64 KiB tables */
	for (int bus : {1, 3, 5})
		bus_device_id[bus] = PCI_DEVICE_ID_IBM_CALIOC2;

	const struct {
		int tables;
		bool detected;
		int freed;
	} rows[] = {{3, true, 0}, {2, false, 2}, {0, false, 0}};
	// Three buses need three tables. With 2, the third request fails and both earlier ones must
	// come back; with 0, the first fails and there is nothing to free.
	for (const auto &r : rows) {
		// Detection results are globals, so without this reset the success of the first row would
		// show up in the rows after it.
		iommu_detected = calgary_detected = 0;
		x86_init.iommu.iommu_init = nullptr;
		bootmem_left = r.tables;
		bootmem_taken = bootmem_freed = 0;
		detect_calgary();
		EXPECT_EQ(iommu_detected, r.detected ? 1 : 0) << r.tables;
		EXPECT_EQ(calgary_detected, r.detected ? 1 : 0) << r.tables;
		EXPECT_EQ(x86_init.iommu.iommu_init != nullptr, r.detected) << r.tables;
		EXPECT_EQ(bootmem_freed, r.freed) << r.tables;
	}
	for (int bus : {1, 3, 5})
		bus_device_id[bus] = 0;
	use_calgary = 0;
	iommu_detected = calgary_detected = 0;
	specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
	host_page_offset = saved_offset;
	host_log_take();
}

// Two Calgary buses behind one chip (bus 1 on PHB 0, bus 3 on PHB 1) over
// a simulated register window: translation is enabled on both, a failure
// on the second undoes the first, the watchdog turns off a bus that
// reports a DMA error and the cache flush rewrites the TAR.
namespace {
alignas(8) u8 window[1 << 20];
// The window holds big-endian registers, so the helpers swap bytes on the little-endian host and
// tests can use plain numbers.
u32 reg32(unsigned long off) { return __builtin_bswap32(*(u32 *)&window[off]); }
void set32(unsigned long off, u32 v) { *(u32 *)&window[off] = __builtin_bswap32(v); }
u64 reg64(unsigned long off) { return __builtin_bswap64(*(u64 *)&window[off]); }
void set64(unsigned long off, u64 v) { *(u64 *)&window[off] = __builtin_bswap64(v); }

// Leaves calgary_detected set and a boot table assigned to each bus, ready for calgary_iommu_init.
// A failed ASSERT returns from this helper only, not from the test that called it. Every call
// hands out the first two boot tables again.
void detect_two_calgaries()
{
	static u8 low[0x100000];
	auto put16 = [&](unsigned off, u16 v) { std::memcpy(&low[off], &v, 2); };
	put16(0x40e, 0x9000);
	put16(0x90180, 0x200);
	put16(0x90200, 0x300);
	put16(0x90202, 0x4752);
	low[0x90204] = 3;	/* version */
	low[0x90205] = 1;	/* nodes */
	low[0x90206] = 1;	/* I/O devices */
	// The header takes 3 bytes, so details start at 0x90207. The single node record fills 12
	// bytes, and the type is byte 5 of the device record after it.
	low[0x90207 + 12 + 5] = CALGARY_TYPE;
	unsigned long saved_offset = host_page_offset;
	host_page_offset = (unsigned long)low;
	use_calgary = 1;
	// read_pci_config answers all ones for every slot, so both buses look empty; with this option
	// they are to be translated all the same.
	translate_empty_slots = 1;
	specified_table_size = 0;
	bus_device_id[1] = bus_device_id[3] = PCI_DEVICE_ID_IBM_CALGARY;
	iommu_detected = calgary_detected = 0;
	bootmem_left = 2;
	bootmem_taken = 0;
	detect_calgary();
	ASSERT_EQ(calgary_detected, 1);
	bus_device_id[1] = bus_device_id[3] = 0;
	use_calgary = 0;
	host_page_offset = saved_offset;
}
}  // namespace

TEST(CalgaryInit, TranslationWatchdogAndCacheFlush)
{
	const u64 tar_hw = 0xabcd000000001230ULL;	/* bits outside the table's fields */
	static pci_sysdata sysdata[2];
	static pci_bus bus[2];
	static pci_dev dev[2];
	for (int i = 0; i < 2; i++) {
		// Gives buses 1 and 3, the numbers whose device IDs detection was shown.
		bus[i].number = (unsigned char)(1 + 2 * i);
		bus[i].sysdata = &sysdata[i];
		dev[i].bus = &bus[i];
		dev[i].vendor = PCI_VENDOR_ID_IBM;
		dev[i].device = PCI_DEVICE_ID_IBM_CALGARY;
		fake_devs[i] = &dev[i];
	}
	fake_window = window;
	// Register blocks of the two PHBs start at 0x4000 and 0x5000. The bus number sits from bit 16
	// up, which ties bus 1 to PHB 0 and bus 3 to PHB 1.
	set32(0x4000 + 0x20, 1 << 16);
	set32(0x5000 + 0x20, 3 << 16);
	// Both TARs start with a stale table address, so a cleared or replaced address field can be
	// told from one that was never touched.
	for (unsigned long tar : {0x580UL, 0x588UL})
		set64(tar, tar_hw | 0x0000123456789000ULL);

	// The second bus cannot have its record: the first is undone.
	detect_two_calgaries();
	// Counting restarts after detection, so the third allocation made by calgary_iommu_init is the
	// one that fails.
	kmalloc_calls = 0;
	kmalloc_fail_at = 3;
	EXPECT_EQ(calgary_iommu_init(), -ENOMEM);
	kmalloc_fail_at = 0;
	std::string log = host_log_take();
	EXPECT_NE(log.find("Calgary: enabling translation on Calgary PHB 0x1\n"), std::string::npos);
	EXPECT_NE(log.find("Calgary: disabling translation on PHB 0x1!"), std::string::npos);
	EXPECT_NE(log.find("PCI-DMA: Calgary init failed -12, falling back to no_iommu"), std::string::npos);
	// The address and low control bits must be gone, while the top 16 bits, which do not belong to
	// the table, keep their 0xabcd.
	EXPECT_EQ(reg64(0x580) & 0x0000ffffffff800fULL, 0u);
	EXPECT_EQ(reg64(0x580) & 0xffff000000000000ULL, tar_hw & 0xffff000000000000ULL);
	EXPECT_EQ(reg32(0x8000 + 0x160) & 0x21100000u, 0u);
	EXPECT_EQ(sysdata[0].iommu, nullptr);
	EXPECT_EQ(dev[0].dev.archdata.dma_ops, nullptr);

	// Detection runs again so that the second attempt starts from fresh state and not from what
	// the failed one left.
	detect_two_calgaries();
	ASSERT_EQ(calgary_iommu_init(), 0);
	for (int i = 0; i < 2; i++) {
		auto *tbl = (iommu_table *)sysdata[i].iommu;
		ASSERT_NE(tbl, nullptr);
		// A 64 KiB table divided by 8 bytes an entry.
		EXPECT_EQ(tbl->it_size, 8192u);
		EXPECT_EQ(dev[i].dev.archdata.dma_ops, &calgary_dma_ops) << i;
		// Control registers of the PHBs are 0x1000 apart, but their TARs only 8 bytes.
		EXPECT_EQ(reg32(0x8000 + 0x1000 * i + 0x160) & 0x21100000u, 0x21100000u) << i;
		EXPECT_EQ(reg64(0x580 + 8 * i) & 0xffff000000000000ULL, tar_hw & 0xffff000000000000ULL);
		// boot_tables is aligned to just 64 bytes, so the low 15 bits, which the address field
		// does not hold, are masked on both sides.
		EXPECT_EQ(reg64(0x580 + 8 * i) & 0x0000ffffffff8000ULL, __pa(tbl->it_base) & 0x0000ffffffff8000ULL);
	}
	// Each bus's watchdog starts at once; the last one armed is bus 3's.
	ASSERT_EQ(armed_timer, &((iommu_table *)sysdata[1].iommu)->watchdog_timer);
	EXPECT_EQ(armed_timer->expires, 0u);
	auto *tbl = (iommu_table *)sysdata[0].iommu;

	// Flush: arbitration stopped and restored around a TAR rewrite.
	set32(0x8000 + 0x200, 0x5a5a);
	// Zeroing the TAR first makes the rewrite visible.
	set64(0x580, 0);
	set32(0x4870, 0xff);
	host_log_take();
	tbl->chip_ops->tce_cache_blast(tbl);
	// Compared without a byte swap, because tar_val is already kept in the register's byte order.
	EXPECT_EQ(*(u64 *)&window[0x580], tbl->tar_val);
	EXPECT_EQ(reg32(0x8000 + 0x200), 0x5a5au);
	EXPECT_EQ(host_log_take().find("not quiesced"), std::string::npos);
	// With no bits set in this register the bus never looks quiet. The flush then warns and
	// carries on instead of giving up.
	set32(0x4870, 0);
	tbl->chip_ops->tce_cache_blast(tbl);
	EXPECT_NE(host_log_take().find("Calgary: PCI bus not quiesced, continuing anyway"), std::string::npos);

	// Watchdog: a quiet bus re-arms, an error turns the bus off for good.
	armed_timer = nullptr;
	jiffies = 100;
	set32(0x8000 + 0x110, 0x001f0000);	/* no agent bits */
	tbl->watchdog_timer.function(tbl->watchdog_timer.data);
	ASSERT_EQ(armed_timer, &tbl->watchdog_timer);
	// The next check is due 2000 ticks after the current jiffies of 100.
	EXPECT_EQ(tbl->watchdog_timer.expires, 2100u);
	// Cleared so that a null pointer afterwards proves the timer was not armed again.
	armed_timer = nullptr;
	set32(0x8000 + 0x110, 0x00000004);
	tbl->watchdog_timer.function(tbl->watchdog_timer.data);
	EXPECT_EQ(armed_timer, nullptr);
	EXPECT_EQ(reg32(0x8000 + 0x110), 0u);
	// The three bits set here turn the bus off, and the error register has been cleared by then.
	EXPECT_EQ(reg32(0x8000 + 0x160) & 0x1c000000u, 0x1c000000u);
	EXPECT_NE(host_log_take().find("Calgary: DMA error on Calgary PHB 0x1, 0x00000004@CSR"), std::string::npos);
	jiffies = 0;

	for (auto &d : fake_devs)
		d = nullptr;
	fake_window = nullptr;
	translate_empty_slots = 0;
	iommu_detected = calgary_detected = 0;
	specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
}

void count_blast(iommu_table *) { blasts++; }
// The null hooks must not be reached, so tests with this table cannot run the quirk or error-dump
// paths.
const cal_chipset_ops test_ops = {.handle_quirks = nullptr, .tce_cache_blast = count_blast, .dump_error_regs = nullptr};

// One 8192-entry table in plain arrays, covering 32 MiB of bus addresses, and one device on bus 2.
// The device finds the table through its bus's sysdata. gtest builds a new object for each test,
// so no mapping carries over.
struct Calgary : ::testing::Test {
	u64 tces[8192];
	unsigned long map[8192 / 64];
	iommu_table tbl{};
	pci_sysdata sysdata{};
	pci_bus bus{};
	pci_dev dev{};
	void SetUp() override
	{
		std::memset(tces, 0, sizeof(tces));
		std::memset(map, 0, sizeof(map));
		tbl.it_base = (unsigned long)tces;
		tbl.it_map = map;
		tbl.it_size = 8192;
		tbl.it_busno = 2;
		tbl.chip_ops = &test_ops;
		spin_lock_init(&tbl.it_lock);
		// Keeping the first entries out of use means no mapping gets bus address 0, which leaves 0
		// free to report failure.
		iommu_range_reserve(&tbl, 0, CALGARY_RESERVED_ENTRIES);
		sysdata.iommu = &tbl;
		bus.number = 2;
		bus.sysdata = &sysdata;
		dev.bus = &bus;
		blasts = 0;
		host_log_take();
	}
	u64 entry(unsigned long i) { return __builtin_bswap64(tces[i]); }
};

TEST_F(Calgary, EntriesAreBigEndianWithTheirRights)
{
	dma_addr_t a = iommu_alloc(&dev.dev, &tbl, (void *)0x12345678UL, 2, DMA_TO_DEVICE);
	// Entry 32 is the first one past the reserved range. The offset within the page is carried
	// over, giving 0x20678.
	EXPECT_EQ(a, (32UL << 12) | 0x678);
	EXPECT_EQ(entry(32), 0x12345000ULL | 1);
	// Two pages take consecutive entries, each pointing 4 KiB further. The low bits are the
	// rights: 1 lets the device read, 3 also lets it write, as a transfer from the device needs.
	EXPECT_EQ(entry(33), 0x12346000ULL | 1);
	a = iommu_alloc(&dev.dev, &tbl, (void *)0xabc000UL, 1, DMA_FROM_DEVICE);
	EXPECT_EQ(entry(a >> 12), 0xabc000ULL | 3);
	EXPECT_EQ(find_iommu_table(&dev.dev), &tbl);
	iommu_free(&tbl, (32UL << 12) | 0x678, 2);
	EXPECT_EQ(tces[32], 0u);
	EXPECT_FALSE(map[0] & (1UL << 32));
}

TEST_F(Calgary, ABadUnmapWarnsAndChangesNothing)
{
	// Address 0x1f000 is entry 31, the last reserved one. The marker value would be lost if the
	// unmap went ahead.
	tces[31] = 0x1234;
	iommu_free(&tbl, 0x1f000, 1);
	EXPECT_EQ(tces[31], 0x1234u);
	EXPECT_TRUE(map[0] & (1UL << 31));
	EXPECT_NE(host_log_take().find("Calgary: driver tried unmapping bad DMA address 0x1f000"), std::string::npos);
}

TEST_F(Calgary, AFullTableFlushesThenFails)
{
	iommu_range_reserve(&tbl, 0, 8192);
	EXPECT_EQ(iommu_alloc(&dev.dev, &tbl, (void *)0x1000UL, 1, DMA_TO_DEVICE), 0u);
	// A search that finds no room flushes once and looks again before the allocation fails.
	EXPECT_EQ(blasts, 1);
	std::string log = host_log_take();
	EXPECT_NE(log.find("Calgary: IOMMU full."), std::string::npos);
	EXPECT_NE(log.find("Calgary: failed to allocate 1 pages in iommu"), std::string::npos);
}

TEST_F(Calgary, AScatterlistThatCannotBeMappedWholeLeavesNothingMapped)
{
	// Room for two single pages only.
	iommu_range_reserve(&tbl, 0, 8192);
	// Frees entries 100 and 101, which are bits 36 and 37 of word 1.
	map[100 / 64] &= ~(3UL << (100 % 64));
	// The search starts at the hint, so the results can be predicted: the first segment gets entry
	// 100.
	tbl.it_hint = 100;
	sg_entry sg[3];
	sg_init_table(sg, 3);
	for (int i = 0; i < 3; i++)
		sg_set_page(&sg[i], pfn_to_page(0x10 + i), 512, 16);
	// Two segments fit and the third does not. The caller sees 0, so the two finished mappings
	// must be undone, including their table entries, map bits and dma fields.
	EXPECT_EQ(calgary_dma_ops.map_sg(&dev.dev, sg, 3, DMA_TO_DEVICE, nullptr), 0);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(sg[i].dma_addr, 0u) << i;
		EXPECT_EQ(sg[i].dma_len, 0u) << i;
	}
	EXPECT_EQ(tces[100], 0u);
	EXPECT_EQ(tces[101], 0u);
	EXPECT_FALSE(map[100 / 64] & (3UL << (100 % 64)));
	// With room, each entry gets its own range and keeps its offset.
	map[100 / 64] &= ~(7UL << (100 % 64));
	tbl.it_hint = 100;
	ASSERT_EQ(calgary_dma_ops.map_sg(&dev.dev, sg, 3, DMA_TO_DEVICE, nullptr), 3);
	// Segment 1 takes entry 101 and keeps offset 16, giving 0x65010. Its length stays 512 and is
	// not rounded to a page.
	EXPECT_EQ(sg[1].dma_addr, (101UL << 12) | 16);
	EXPECT_EQ(sg[1].dma_len, 512u);
	EXPECT_EQ(entry(102), (0x12ULL << 12) | 1);
}

}  // namespace
