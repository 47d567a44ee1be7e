// The AGP core over a simulated host bridge and graphics card: bridge
// registration with the aperture size read from configuration space, the
// translation table filled with the scratch entry, blocks bound and
// unbound with their range and overlap checks, the page limit, keys, and
// the mode negotiation between bridge and card.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "drivers/char/agp/agp.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/pci_regs.h"
#include "vorix/agpgart_abi.h"
#include "vorix/fs.h"
#include "vorix/miscdevice.h"
#include "vorix/mm.h"
#include "vorix/sched.h"

namespace {

// Configuration space of the simulated functions, by device.
std::map<pci_dev *, std::map<int, u32>> cfg;
// Enumeration order for pci_get_device; the tests depend on it for the order of command writes and
// for the list of masters.
std::vector<pci_dev *> pci_devs;
unsigned long ram_pages = 1024 * 256;	// 1 GiB
int pages_live, table_fail_orders;	// pages allocated; refuse tables of order >= this
std::vector<std::string> cmds;

// Registers are kept as whole dwords under their aligned offset: a read at 0x5a takes the dword at
// 0x58 and shifts it right by 16. Reading an offset that was never set creates it with value 0, so
// a count() of 0 proves that it was not even read.
u32 rd(pci_dev *d, int where) { return cfg[d][where & ~3] >> (8 * (where & 3)); }
// Replaces just the bytes written and keeps the rest of the dword: a word write at 0x5a uses mask
// 0xffff0000.
void wr(pci_dev *d, int where, u32 val, int bytes)
{
	u32 &w = cfg[d][where & ~3];
	int sh = 8 * (where & 3);
	// Four bytes need their own case, because shifting a 32-bit 1 by 32 is undefined.
	u32 mask = bytes == 4 ? ~0u : ((1u << (8 * bytes)) - 1) << sh;
	w = (w & ~mask) | ((val << sh) & mask);
}

}  // namespace

extern "C" {
int pci_read_config_word(pci_dev *d, int where, u16 *v) { *v = (u16)rd(d, where); return 0; }
int pci_read_config_dword(pci_dev *d, int where, u32 *v) { *v = rd(d, where); return 0; }
int pci_write_config_word(pci_dev *d, int where, u16 v) { wr(d, where, v, 2); return 0; }
int pci_write_config_dword(pci_dev *d, int where, u32 v)
{
	wr(d, where, v, 4);
	// Writes to the AGP command register are logged in order, with the value in decimal, so a test
	// can check both which devices were enabled and in what sequence.
	if (where == 0x58 + AGPCMD)
		cmds.push_back(std::string(pci_name(d)) + "=" + std::to_string(v));
	return 0;
}
// A device has the AGP capability once its map holds offset 0x58, so a test grants it by writing
// that dword.
int pci_find_capability(pci_dev *d, int cap) { return cap == PCI_CAP_ID_AGP && cfg[d].count(0x58) ? 0x58 : 0; }
// Ignores the ids and walks the whole list: null starts at the front, and the last device or an
// unknown one ends the walk with null.
pci_dev *pci_get_device(unsigned int, unsigned int, pci_dev *from)
{
	size_t i = 0;
	if (from) {
		while (i < pci_devs.size() && pci_devs[i] != from)
			i++;
		i++;
	}
	return i < pci_devs.size() ? pci_devs[i] : nullptr;
}
void pci_dev_put(pci_dev *) {}
// A size of 0 still allocates one byte, so null keeps its meaning of failure.
void *vzalloc(unsigned long size) { return calloc(size ? size : 1, 1); }
const char *dev_driver_string(const device *) { return "agpgart-test"; }
// Answer of capable() for the frontend tests; set to false to play a caller without the raw I/O
// right.
bool rawio = true;
pid_t cur_pid = 100;
task_struct fake_task;
// The calling process is whatever cur_pid says, so a test changes identity by assigning that
// variable.
task_struct *get_current(void)
{
	fake_task.tgid = cur_pid;
	return &fake_task;
}
int capable(int) { return rawio; }
void lock_kernel(void) {}
void unlock_kernel(void) {}
int misc_register(misc_device *) { return 0; }
int misc_deregister(misc_device *) { return 0; }
loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }
// Returns the flags unchanged, which lets the tests write an expected page protection directly as
// VM_ flags.
pgprot_t vm_get_page_prot(unsigned long flags) { return pgprot_t{flags}; }
unsigned long mapped_pfn, mapped_size;	// the last remap_pfn_range
int remap_pfn_range(vm_area_struct *, unsigned long, unsigned long pfn, unsigned long size, pgprot_t)
{
	mapped_pfn = pfn;
	mapped_size = size;
	return 0;
}
long agp_ioctl(file *file, unsigned int cmd, unsigned long arg);
int agp_open(inode *inode, file *file);
int agp_release(inode *inode, file *file);
int agp_mmap(file *file, vm_area_struct *vma);
long compat_agp_ioctl(file *file, unsigned int cmd, unsigned long arg);
int try_module_get(module *) { return 1; }
void module_put(module *) {}

std::map<page *, u64> page_phys;
// Addresses are handed out in steps of 4096 and not reused after a free, so two pages never share
// one and a table entry identifies its page.
page *agp_platform_alloc_page(void)
{
	static u64 next = 0x100000;
	pages_live++;
	auto *p = (page *)calloc(1, sizeof(page));
	page_phys[p] = next;
	next += 4096;
	return p;
}
void agp_platform_free_page(page *p)
{
	pages_live--;
	page_phys.erase(p);
	free(p);
}
void agp_platform_get_page(page *) {}
void agp_platform_put_page(page *) {}
// A page that is unknown or already freed reads as address 0, as the map creates the missing
// entry.
u64 agp_platform_page_phys(page *p) { return page_phys[p]; }
int agp_platform_set_pages_uc(page **, int) { return 0; }
int agp_platform_set_pages_wb(page **, int) { return 0; }
// Orders from table_fail_orders up are refused, which forces the core to try smaller apertures.
// The physical address is fixed, and the registration test looks for it in AGPGARTLO.
void *agp_platform_alloc_table(int order, u64 *phys)
{
	if (order >= table_fail_orders)
		return nullptr;
	*phys = 0x7000000;
	return calloc((size_t)4096 << order, 1);
}
void agp_platform_free_table(void *t, int) { free(t); }
void agp_platform_flush_all_caches(void) {}
unsigned long agp_platform_ram_pages(void) { return ram_pages; }
const char *agp_platform_comm(void) { return "Xorg"; }
}

namespace {

int tlb_flushes;
// Counts the flush, then lets the generic code do its register writes, so the counter does not
// replace the behaviour under test.
void test_tlbflush(agp_mem_block *m)
{
	tlb_flushes++;
	agp3_generic_tlbflush(m);
}
void noop_flush(void) {}

const agp_mask_entry masks[] = {{1, 0}};
// Generic hooks throughout, apart from the counting flush and an empty cache flush. Because a
// scratch page is wanted, registration allocates one page, and the page counts in the tests start
// at 1.
const agp_chipset_ops test_driver = {
	.size_table = agp3_generic_sizes,
	.size_count = AGP_GENERIC_SIZES_ENTRIES,
	.size_kind = AGP_SIZE_U16,
	.wants_scratch_page = true,
	.mask_table = masks,
	.fetch_size = agp3_generic_fetch_size,
	.configure = agp3_generic_configure,
	.enable = agp_generic_enable,
	.cleanup = agp3_generic_cleanup,
	.tlbflush = test_tlbflush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = noop_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = agp_generic_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.alloc_page = agp_generic_alloc_page,
	.alloc_pages = agp_generic_alloc_pages,
	.destroy_page = agp_generic_destroy_page,
	.destroy_pages = agp_generic_destroy_pages,
	.type_to_mask_type = agp_generic_type_to_mask_type,
};

pci_dev bridge_dev, card_dev;

class Agp : public ::testing::Test {
protected:
	void SetUp() override
	{
		cfg.clear();
		cmds.clear();
		pci_devs = {&bridge_dev, &card_dev};
		bridge_dev.dev.kobj.name = "0000:00:00.0";
		card_dev.dev.kobj.name = "0000:01:00.0";
		// The class code has the programming interface in its low byte, so the 16-bit display
		// class is shifted up by 8.
		card_dev.class_ = PCI_CLASS_DISPLAY_VGA << 8;
		// The low four bits of this base address register are flags; the aperture itself starts at
		// 0xe0000000.
		cfg[&bridge_dev][PCI_BASE_ADDRESS_0] = 0xe0000008;
		cfg[&bridge_dev][0x58] = 0x00300002;	// AGP 3.0 capability
		cfg[&bridge_dev][0x58 + AGPAPSIZE] = 0xf30;	// 64 MB
		cfg[&card_dev][0x58] = 0x00300002;
		table_fail_orders = 99;
		tlb_flushes = 0;
		host_log_take();
	}
	// Runs after the test body's locals are gone, so controller files are closed while the bridge
	// still exists. Removal comes before the put, which gives up the test's own hold on the
	// bridge, and must also return the scratch page for the leak check to pass.
	void TearDown() override
	{
		if (b && !list_empty(&agp_bridges)) {
			agp_remove_bridge(b);
			agp_put_bridge(b);
		}
		b = nullptr;
		EXPECT_EQ(pages_live, 0) << "pages leaked";
	}
	// Driver, device and capability offset have to be set before agp_add_bridge, which reads the
	// aperture registers through them. On failure b becomes null, so TearDown leaves that bridge
	// alone.
	agp_bridge_state *add()
	{
		b = agp_alloc_bridge();
		b->driver = &test_driver;
		b->dev = &bridge_dev;
		b->capndx = 0x58;
		if (agp_add_bridge(b)) {
			b = nullptr;
			return nullptr;
		}
		return b;
	}
	agp_bridge_state *b = nullptr;
};

TEST_F(Agp, RegistrationSetsUpTheApertureAndTable)
{
	ASSERT_NE(add(), nullptr);
	EXPECT_EQ(host_log_take(), "<6>agpgart-test 0000:00:00.0: AGP aperture is 64M @ 0xe0000000\n");
	EXPECT_EQ(b->current_size->size, 64);
	EXPECT_EQ(b->gart_bus_addr, 0xe0000000u);
	EXPECT_EQ(cfg[&bridge_dev][0x58 + AGPGARTLO], 0x7000000u);
	EXPECT_EQ(cfg[&bridge_dev][0x58 + AGPCTRL] & 0x180, 0x180u);
	EXPECT_EQ(b->scratch_page, b->scratch_page_dma | 1);
	// First, second and last entry: 64 MB / 4 KiB gives 16384 entries, numbered 0 to 16383.
	for (int i : {0, 1, 16383})
		EXPECT_EQ(b->gatt_table[i], (u32)b->scratch_page) << i;
	// 942 MB at 256 pages per MB, the limit for the simulated 1 GiB of RAM.
	EXPECT_EQ(b->max_memory_agp, 942 * 256);
	agp_bridge_summary info;
	ASSERT_EQ(agp_copy_info(b, &info), 0);
	EXPECT_EQ(info.aper_size, 64u);
	EXPECT_EQ(info.chipset, AGP_CHIPSET_PRESENT);
	EXPECT_EQ(agp_copy_info(nullptr, &info), -EIO);
	EXPECT_EQ(info.chipset, AGP_CHIPSET_NONE);
}

TEST_F(Agp, RegistrationFailures)
{
	cfg[&bridge_dev][0x58 + AGPAPSIZE] = 0x123;	// no such size
	EXPECT_EQ(add(), nullptr);
	EXPECT_NE(host_log_take().find("can't determine aperture size"), std::string::npos);
	EXPECT_EQ(agp_bridge, nullptr);
	// No table fits at all.
	cfg[&bridge_dev][0x58 + AGPAPSIZE] = 0xf30;
	// Order 0 is refused as well, so every smaller aperture fails in turn and registration gives
	// up.
	table_fail_orders = 0;
	EXPECT_EQ(add(), nullptr);
	EXPECT_NE(host_log_take().find("can't get memory for graphics translation table"), std::string::npos);
	// A table too big falls to the next smaller aperture.
	table_fail_orders = 4;
	// A 64 MB aperture needs 16384 entries of 4 bytes, 64 KiB or order 4, which is refused; 32 MB
	// needs order 3 and succeeds.
	ASSERT_NE(add(), nullptr);
	EXPECT_EQ(b->current_size->size, 32);
}

TEST_F(Agp, BindAndUnbindWithRangeAndOverlapChecks)
{
	ASSERT_NE(add(), nullptr);
	const u32 scratch = (u32)b->scratch_page;
	agp_mem_block *a = agp_allocate_memory(b, 4, AGP_MEM_NORMAL);
	agp_mem_block *c = agp_allocate_memory(b, 2, AGP_MEM_NORMAL);
	agp_mem_block *empty = agp_allocate_memory(b, 0, AGP_MEM_NORMAL);
	ASSERT_TRUE(a && c && empty);
	EXPECT_NE(a->key, c->key);
	EXPECT_EQ(atomic_read(&b->current_memory_agp), 1 + 6) << "the scratch page and the blocks'";

	// Takes entries 10 to 13, which the overlap checks below rely on.
	ASSERT_EQ(agp_bind_memory(a, 10), 0);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(b->gatt_table[10 + i], (u32)(agp_platform_page_phys(a->pages[i]) | 1));
	EXPECT_EQ(b->gatt_table[14], scratch);
	EXPECT_EQ(agp_bind_memory(a, 20), -EINVAL) << "already bound";
	// Would need entries 13 and 14, and 13 holds the last page of a. The whole range is checked
	// before the first write, so 14 must still be scratch.
	EXPECT_EQ(agp_bind_memory(c, 13), -EBUSY);
	EXPECT_EQ(b->gatt_table[13], (u32)(agp_platform_page_phys(a->pages[3]) | 1)) << "nothing written";
	EXPECT_EQ(b->gatt_table[14], scratch);
	// 16383 + 2 = 16385 is more than the 16384 entries; a start of 16382 ends exactly at the
	// limit.
	EXPECT_EQ(agp_bind_memory(c, 16383), -EINVAL) << "one past the last entry";
	ASSERT_EQ(agp_bind_memory(c, 16382), 0) << "ends at the last entry";
	ASSERT_EQ(agp_bind_memory(empty, 0), 0);
	EXPECT_EQ(b->gatt_table[0], scratch);
	EXPECT_GT(tlb_flushes, 0);

	// Rebinding after a resume writes every bound block again.
	for (int i = 0; i < 16384; i++)
		b->gatt_table[i] = scratch;
	ASSERT_EQ(agp_rebind_memory(), 0);
	EXPECT_EQ(b->gatt_table[16383], (u32)(agp_platform_page_phys(c->pages[1]) | 1));
	EXPECT_EQ(b->gatt_table[10], (u32)(agp_platform_page_phys(a->pages[0]) | 1));

	ASSERT_EQ(agp_unbind_memory(a), 0);
	for (int i = 10; i < 14; i++)
		EXPECT_EQ(b->gatt_table[i], scratch);
	EXPECT_EQ(agp_unbind_memory(a), -EINVAL);
	EXPECT_NE(host_log_take().find("was not bound!"), std::string::npos);
	agp_free_memory(a);
	agp_free_memory(c);	// bound: unbound first
	EXPECT_EQ(b->gatt_table[16382], scratch);
	agp_free_memory(empty);
	EXPECT_EQ(atomic_read(&b->current_memory_agp), 1);
}

TEST_F(Agp, PageLimitAndKeys)
{
	ASSERT_NE(add(), nullptr);
	// Lowers the limit so it can be reached quickly: 1 scratch page + 9 = 10 is allowed, one more
	// is not.
	b->max_memory_agp = 10;
	agp_mem_block *m = agp_allocate_memory(b, 9, AGP_MEM_NORMAL);	// 1 scratch + 9
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(agp_allocate_memory(b, 1, AGP_MEM_NORMAL), nullptr);
	// Gives back the pages and also the key; the loop below expects to get key 0 first.
	agp_free_memory(m);
	// RAM in MB against the limit in pages. The 1024 row is the same 942 MB that registration
	// gives the fixture's bridge.
	struct Limit {
		unsigned long mb;
		int pages;
	} limits[] = {{4096, 3932 * 256}, {8192, 7956 * 256}, {1024, 942 * 256}, {48, 16 * 256}};
	for (const Limit &l : limits)
		EXPECT_EQ(agp_max_pages(l.mb * 256), l.pages) << l.mb;

	// Keys: lowest free first; the last is 131071, then none.
	for (int k = 0; k < MAXKEY - 1; k++)
		ASSERT_EQ(agp_get_key(), k);
	EXPECT_EQ(agp_get_key(), MAXKEY - 1);
	EXPECT_EQ(agp_get_key(), -1);
	// With all keys taken, 7 becomes the single free one. The out-of-range free must not touch the
	// key map, and the next request has to return 7.
	agp_free_key(7);
	agp_free_key(MAXKEY);	// ignored
	EXPECT_EQ(agp_get_key(), 7);
}

TEST_F(Agp, ModeNegotiation)
{
	// The top byte is the request queue depth and the low three bits are the rate: 1, 2, 4 mean
	// x1, x2, x4 in 2.0 mode, while 1 and 2 mean x4 and x8 in 3.0 mode, marked by bit 3. Queue
	// example: 0x1f from the bridge, 0x07 from the card and 0x0f asked give 0x07.
	struct Case {
		const char *what;
		u32 bridge_mode, bridge_stat, card_stat, request;
		int errata;
		u32 want;
		const char *log;
	} cases[] = {
		{"3.0 rate 0 gives x4", 0x1f000a0b, 0x1f000a0b, 0x1f000a0b, 0x1f000208, 0, 0x1f000a09, "rate=x0"},
		{"3.0 rate 5 gives x8", 0x1f000a0b, 0x1f000a0b, 0x1f000a0b, 0x1f000a0d, 0, 0x1f000a0a, "rate=x20"},
		{"3.0 x8 but card x4 only", 0x1f000a0b, 0x1f000a0b, 0x1f000a09, 0x1f000a0a, 0, 0x1f000a09,
		 "graphic card not capable"},
		{"2.0 bridge claims x4 only", 0x1f000207, 0x1f000204, 0x1f000207, 0x1f000203, 0, 0x1f000202,
		 "only support x4 rate"},
		{"2.0 force 1x drops FW", 0x1f000217, 0x1f000217, 0x1f000217, 0x1f000217, AGP_ERRATA_FORCE_1X,
		 0x1f000201, ""},
		{"2.0 RQ is the smallest", 0x1f000204, 0x1f000207, 0x07000207, 0x0f000204, 0, 0x07000204, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A bare bridge without registration is enough, since the negotiation is called directly
		// with the bridge status as an argument.
		agp_bridge_state br = {};
		br.mode = c.bridge_mode;
		br.flags = c.errata;
		cfg[&card_dev][0x58 + AGPSTAT] = c.card_stat;
		host_log_take();
		EXPECT_EQ(agp_collect_device_status(&br, c.request, c.bridge_stat), c.want);
		EXPECT_NE(host_log_take().find(c.log), std::string::npos);
	}
	// No AGP graphics card: nothing is possible.
	pci_devs = {&bridge_dev};
	agp_bridge_state br = {};
	EXPECT_EQ(agp_collect_device_status(&br, 0x1f000204, 0x1f000207), 0u);
}

TEST_F(Agp, EnableWritesTheCommandToEveryAgpDevice)
{
	ASSERT_NE(add(), nullptr);
	b->mode = 0x1f000a0b;
	cfg[&bridge_dev][0x58 + AGPSTAT] = 0x1f000a0b;
	cfg[&card_dev][0x58 + AGPSTAT] = 0x1f000a0b;
	host_log_take();
	agp_enable(b, 0x1f000a0a);
	std::string log = host_log_take();
	EXPECT_NE(log.find("AGP 3.0 bridge"), std::string::npos);
	EXPECT_NE(log.find("0000:01:00.0: putting AGP V3 device into 8x mode"), std::string::npos);
	// 520096522 is 0x1f000b0a: the negotiated 0x1f000a0a with the enable bit 0x100 added. The
	// bridge comes first because it is first in pci_devs.
	EXPECT_EQ(cmds, (std::vector<std::string>{"0000:00:00.0=520096522", "0000:01:00.0=520096522"}));
}


TEST_F(Agp, IsochronousDivisionAndItsFallback)
{
	pci_dev mm = {}, other = {};
	mm.dev.kobj.name = "0000:01:00.1";
	other.dev.kobj.name = "0000:01:00.2";
	mm.class_ = 0x048000;	// multimedia: included
	agp_bridge_state br = {};
	br.dev = &bridge_dev;
	br.capndx = 0x58;
	bridge_dev.class_ = 0x060000;	// the bridge itself: not a master
	// Makes a device a 3.0 master: a 3.0 capability, a status in 3.0 mode, and at 0x0c its
	// bandwidth from bit 16 with the payload code Y in bits 6 and 7.
	auto master = [](pci_dev *d, u32 maxbw, u32 y) {
		cfg[d][0x58] = 0x00300002;
		cfg[d][0x58 + AGPSTAT] = AGPSTAT_MODE_3_0;
		cfg[d][0x58 + 0x0c] = maxbw << 16 | y << 6;
	};
	auto rq = [](pci_dev *d) { return cfg[d][0x58 + AGPCMD] >> 24; };
	auto nicmd = [](pci_dev *d) { return cfg[d][0x58 + 0x20] & 0xffff; };

	// No isochronous support: nothing written.
	cfg[&bridge_dev][0x58 + AGPSTAT] = 32u << 24;
	master(&card_dev, 10, 0);
	EXPECT_EQ(agp_3_5_enable(&br), -ENODEV);
	// The command offset must not exist in the map at all, so a write of 0 would be caught too.
	EXPECT_EQ(cfg[&card_dev].count(0x58 + AGPCMD), 0u);

	// One master, bandwidth 10, Y 0; the bridge offers N 20 and RQ 32.
	cfg[&bridge_dev][0x58 + AGPSTAT] = 32u << 24 | 1u << 17;
	// Bandwidth 50 from bit 16 and N 20 from bit 8. A single master needing 10 gets the entire
	// queue of 32 and all 20 transactions.
	cfg[&bridge_dev][0x58 + 0x0c] = 50u << 16 | 20u << 8;
	EXPECT_EQ(agp_3_5_enable(&br), 0);
	EXPECT_EQ(rq(&card_dev), 32u);
	EXPECT_EQ(nicmd(&card_dev), 20u << 8);

	// Three masters needing more bandwidth than the bridge has: the
	// request queue alone is divided, the last taking the remainder.
	pci_devs = {&bridge_dev, &card_dev, &mm, &other};
	other.class_ = PCI_CLASS_DISPLAY_VGA << 8;
	master(&mm, 10, 0);
	master(&other, 10, 0);
	// Three masters at 10 each need 30, but the bridge now has 20.
	cfg[&bridge_dev][0x58 + 0x0c] = 20u << 16 | 20u << 8;
	host_log_take();
	// The error is returned although the fallback has already divided the queue: 32 / 3 = 10 for
	// the first two, and 32 - 20 = 12 for the last.
	EXPECT_EQ(agp_3_5_enable(&br), -ENODEV);
	EXPECT_EQ(rq(&card_dev), 10u);
	EXPECT_EQ(rq(&mm), 10u);
	EXPECT_EQ(rq(&other), 12u);
	std::string log = host_log_take();
	EXPECT_NE(log.find("isochronous bandwidth required by AGP 3.0 devices exceeds"), std::string::npos);
	EXPECT_NE(log.find("falling back to non-isochronous xfer mode"), std::string::npos);

	// A master in 2.0 mode stops everything, with no fallback.
	cfg[&mm][0x58] = 0x00200002;
	// Clears the 10 left by the previous division, so that a fallback written by mistake would
	// show.
	cfg[&card_dev][0x58 + AGPCMD] = 0;
	EXPECT_EQ(agp_3_5_enable(&br), -ENODEV);
	EXPECT_NE(host_log_take().find("woah!  AGP 2.0 device 0000:01:00.1"), std::string::npos);
	EXPECT_EQ(rq(&card_dev), 0u);
	// Takes mm and other out of the list before they go out of scope.
	pci_devs = {&bridge_dev, &card_dev};
}

// Two masters behind a bridge of RQ 65, bandwidth 100, Y 1 and N 20: the
// larger payload size (Y 2) is taken by all, transactions and queue slots
// go by bandwidth, and the one of most bandwidth gets what is left over.
// Without enough transactions, or with a master not in 3.0 mode, the
// division fails with its message.
TEST_F(Agp, IsochronousDivisionOfTwoMasters)
{
	// This b hides the fixture's bridge pointer, which stays null here, so TearDown has no bridge
	// to remove.
	pci_dev a = {}, b = {};
	a.dev.kobj.name = "0000:01:00.0";
	b.dev.kobj.name = "0000:01:00.1";
	a.class_ = b.class_ = PCI_CLASS_DISPLAY_VGA << 8;
	agp_bridge_state br = {};
	br.dev = &bridge_dev;
	br.capndx = 0x58;
	bridge_dev.class_ = 0x060000;
	auto rq = [](pci_dev *d) { return cfg[d][0x58 + AGPCMD] >> 24; };
	auto nicmd = [](pci_dev *d) { return cfg[d][0x58 + 0x20] & 0xffff; };
	struct Case {
		const char *what;
		// bridge_n is the number of transactions the bridge offers. The masters need at least 4 +
		// 10 = 14, so 20 leaves 6 over for a, while 10 is too few.
		u32 bridge_n, b_status;
		int ret;
		// Queue shares add up to the bridge's 65, as 45 + 20 or 33 + 32. In nicmd the transaction
		// count starts at bit 8 and Y at bit 6: 16 transactions with Y 2 give 0x1080.
		u32 rq_a, rq_b, nicmd_a, nicmd_b;
		const char *log;
	} cases[] = {
		// b sorts first: n 12 / 3 = 4, rq 8 + 12; a: n 10 + 6, rq 20 + 12 + 1 + 12.
		// The fallback gives the remainder of 65 / 2 to a, last in that order.
		{"divided", 20, AGPSTAT_MODE_3_0, 0, 45, 20, 0x1080 | 0x15, 0x0480 | 0x2a, ""},
		{"too few transactions", 10, AGPSTAT_MODE_3_0, -ENODEV, 33, 32, 0xffd5, 0xffea,
		 "<3>agpgart-test 0000:00:00.0: number of isochronous transactions per period required by AGP 3.0 "
		 "devices exceeds that which is supported by the AGP 3.0 bridge!\n"
		 "<6>agpgart-test 0000:00:00.0: something bad happened setting up isochronous xfers; falling back to "
		 "non-isochronous xfer mode\n"},
		{"master not in 3.0 mode", 20, 0, -ENODEV, 0, 0, 0xffd5, 0xffea,
		 "<3>agpgart-test 0000:00:00.0: woah!  AGP 3.x device 0000:01:00.1 not operating in AGP 3.x mode on "
		 "secondary bus of AGP 3.5 bridge operating with AGP 3.0 electricals!\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		pci_devs = {&bridge_dev, &a, &b};
		cfg[&bridge_dev][0x58 + AGPSTAT] = 65u << 24 | 1u << 17;
		cfg[&bridge_dev][0x58 + 0x0c] = 100u << 16 | c.bridge_n << 8 | 1u << 6;
		cfg[&bridge_dev][0x58 + 0x20] = 0x0123;
		// Registers are rewritten for each case because the previous one changed them. Queue
		// depths start at 0, so the last case shows that nothing was written.
		for (pci_dev *d : {&a, &b}) {
			cfg[d][0x58] = 0x00300002;
			cfg[d][0x58 + AGPCMD] = 0x00000a0b;
		}
		cfg[&a][0x58 + AGPSTAT] = AGPSTAT_MODE_3_0;
		cfg[&b][0x58 + AGPSTAT] = c.b_status;
		cfg[&a][0x58 + 0x0c] = 30u << 16 | 2u << 6;
		cfg[&b][0x58 + 0x0c] = 12u << 16;
		cfg[&a][0x58 + 0x20] = 0xffd5;	// the division keeps bits 0-5
		cfg[&b][0x58 + 0x20] = 0xffea;
		host_log_take();
		EXPECT_EQ(agp_3_5_enable(&br), c.ret);
		EXPECT_EQ(rq(&a), c.rq_a);
		EXPECT_EQ(rq(&b), c.rq_b);
		EXPECT_EQ(cfg[&a][0x58 + AGPCMD] & 0xffffff, 0xa0bu) << "other command bits kept";
		EXPECT_EQ(nicmd(&a), c.nicmd_a);
		EXPECT_EQ(nicmd(&b), c.nicmd_b);
		// The bridge gets Y before the transactions are counted, so this also holds when that
		// count fails. In 0x0123 bits 6 and 7 become 2, giving 0x01a3; the other bits stay.
		if (c.b_status) {
			EXPECT_EQ(nicmd(&bridge_dev), 0x01a3u) << "the bridge takes the largest Y";
		}
		EXPECT_EQ(host_log_take(), c.log);
	}
	pci_devs = {&bridge_dev, &card_dev};
}


// An open device file belonging to one process, closed when its scope ends. Closing is part of the
// tests, as it drops the role and the blocks of a controller.
struct Opened {
	file f = {};
	inode ino = {};
	// cur_pid is set before the open because the frontend records the opener's pid. It keeps this
	// value afterwards, so tests set it back themselves.
	Opened(pid_t pid)
	{
		cur_pid = pid;
		ino.i_rdev = MKDEV(10, AGPGART_MINOR);
		EXPECT_EQ(agp_open(&ino, &f), 0);
	}
	~Opened() { agp_release(&ino, &f); }
	long ioctl(unsigned cmd, void *arg = nullptr) { return agp_ioctl(&f, cmd, (unsigned long)arg); }
	// For requests whose argument is the value itself, such as the key to deallocate, and not a
	// pointer.
	long ioctl_val(unsigned cmd, unsigned long v) { return agp_ioctl(&f, cmd, v); }
};

TEST_F(Agp, FrontendRolesAndRequests)
{
	ASSERT_NE(add(), nullptr);
	Opened ctrl(100);
	agp_info_req info;
	EXPECT_EQ(ctrl.ioctl(AGPIOC_INFO, &info), -EINVAL) << "nobody holds the bridge";
	// The right is taken away before the file is opened and given back after it is closed, so weak
	// never holds it.
	rawio = false;
	{
		Opened weak(200);
		EXPECT_EQ(weak.ioctl(AGPIOC_ACQUIRE), -EPERM);
	}
	rawio = true;
	cur_pid = 100;
	ASSERT_EQ(ctrl.ioctl(AGPIOC_ACQUIRE), 0);
	EXPECT_EQ(ctrl.ioctl(AGPIOC_ACQUIRE), -EBUSY);
	ASSERT_EQ(ctrl.ioctl(AGPIOC_INFO, &info), 0);
	EXPECT_EQ(info.aperture_mb, 64u);
	EXPECT_EQ(info.aperture_base, 0xe0000000u);
	EXPECT_EQ(info.total_pages, info.system_pages);
	{
		Opened other(300);
		EXPECT_EQ(other.ioctl(AGPIOC_INFO, &info), -EPERM) << "not the controller";
	}
	agp_allocate_req alloc = {.npages = 2, .type = 0};
	// cur_pid is still 300 here, yet the request succeeds: the role belongs to the open file, not
	// to the process making the call.
	ASSERT_EQ(ctrl.ioctl(AGPIOC_ALLOCATE, &alloc), 0);
	agp_allocate_req user = {.npages = 2, .type = AGP_MEM_USER};
	EXPECT_EQ(ctrl.ioctl(AGPIOC_ALLOCATE, &user), -EINVAL);
	agp_bind_req bind = {.key = alloc.key, .pg_start = 8};
	ASSERT_EQ(ctrl.ioctl(AGPIOC_BIND, &bind), 0);
	EXPECT_NE(b->gatt_table[8], (u32)b->scratch_page);
	bind.key = alloc.key + 1000;
	EXPECT_EQ(ctrl.ioctl(AGPIOC_BIND, &bind), -EINVAL);
	EXPECT_EQ(ctrl.ioctl(AGPIOC_PROTECT, &bind), -EINVAL);
	EXPECT_EQ(ctrl.ioctl(0x41ff), -ENOTTY);

	// Segments for a client; 16384 of them are too many.
	agp_segment_req seg = {.pg_start = 0, .npages = 16, .prot = 3};
	agp_region_req region = {.pid = 400, .segment_count = 1, .segment_list = (u64)(unsigned long)&seg};
	ASSERT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &region), 0);
	region.segment_count = 16384;
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &region), -EINVAL);
	// This count also breaks the limit of 16384, so -EFAULT shows that the size check comes first.
	region.segment_count = 0x0aaaaaaa;
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &region), -EFAULT) << "the list's size would overflow";
	agp_region_req none = {.pid = 500, .segment_count = 0};
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &none), 0) << "not a client: nothing to remove";
	{
		// The segment was reserved for pid 400 before this open; the file becomes a client by
		// matching that pid.
		Opened client(400);
		vm_area_struct vma = {};
		// A client's mapping must match a reserved segment in start, length and protection: offset
		// 0, 16 pages, and read plus write for prot 3.
		vma.vm_start = 0x10000000;
		vma.vm_end = vma.vm_start + 16 * 4096;
		vma.vm_page_prot = pgprot_t{VM_SHARED | VM_READ | VM_WRITE};
		EXPECT_EQ(agp_mmap(&client.f, &vma), 0);
		EXPECT_EQ(mapped_pfn, 0xe0000000u >> 12);
		vma.vm_end += 4096;
		EXPECT_EQ(agp_mmap(&client.f, &vma), -EINVAL) << "not its segment";
		vma.vm_end -= 4096;
		vma.vm_page_prot = pgprot_t{VM_SHARED | VM_READ};
		EXPECT_EQ(agp_mmap(&client.f, &vma), -EINVAL) << "other protection";
		cur_pid = 100;
	}
	{
		// The start is 0, so the end is also the size. A controller needs no segment, but the size
		// must equal the aperture.
		vm_area_struct whole = {};
		whole.vm_end = 64u << 20;
		EXPECT_EQ(agp_mmap(&ctrl.f, &whole), 0);
		EXPECT_EQ(mapped_pfn, 0xe0000000u >> 12);
		EXPECT_EQ(mapped_size, 64u << 20);
		// An offset does not move the controller's mapping past the aperture.
		whole.vm_pgoff = 1;
		EXPECT_EQ(agp_mmap(&ctrl.f, &whole), 0);
		EXPECT_EQ(mapped_pfn, 0xe0000000u >> 12);
		whole.vm_pgoff = 0;
		whole.vm_end = 32u << 20;
		EXPECT_EQ(agp_mmap(&ctrl.f, &whole), -EINVAL) << "a controller maps the whole aperture";
	}
	EXPECT_EQ(ctrl.ioctl_val(AGPIOC_DEALLOCATE, 99999), -EINVAL);
	// Release keeps the pool; closing frees and unbinds it.
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RELEASE), 0);
	EXPECT_EQ(atomic_read(&b->agp_in_use), 0);
	EXPECT_EQ(ctrl.ioctl(AGPIOC_INFO, &info), -EINVAL);
	// Acquiring again gives the same file its old pool, so the block bound at entry 8 is still in
	// the table.
	ASSERT_EQ(ctrl.ioctl(AGPIOC_ACQUIRE), 0);
	EXPECT_NE(b->gatt_table[8], (u32)b->scratch_page) << "still bound";

	// A former controller's file, while another process holds the bridge.
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RELEASE), 0);
	{
		// Another process may take over after the release; the old controller's file then gets
		// -EBUSY, not the -EINVAL of a bridge nobody holds.
		Opened next(600);
		ASSERT_EQ(next.ioctl(AGPIOC_ACQUIRE), 0);
		cur_pid = 100;
		EXPECT_EQ(ctrl.ioctl(AGPIOC_INFO, &info), -EBUSY);
		cur_pid = 600;
	}
	cur_pid = 100;
}

TEST_F(Agp, OnlyTheControllerTouchesMemoryAndClientsFollowReserve)
{
	ASSERT_NE(add(), nullptr);
	Opened ctrl(100);
	ASSERT_EQ(ctrl.ioctl(AGPIOC_ACQUIRE), 0);
	agp_allocate_req alloc = {.npages = 1, .type = 0};
	ASSERT_EQ(ctrl.ioctl(AGPIOC_ALLOCATE, &alloc), 0);
	// From here a second file without the right tries each memory request on a block that does
	// exist, so a refusal cannot come from a bad key.
	rawio = false;
	{
		Opened weak(200);
		agp_bind_req bind = {.key = alloc.key, .pg_start = 0};
		EXPECT_EQ(weak.ioctl(AGPIOC_BIND, &bind), -EPERM);
		agp_unbind_req unbind = {.key = alloc.key};
		EXPECT_EQ(weak.ioctl(AGPIOC_UNBIND, &unbind), -EPERM);
		EXPECT_EQ(weak.ioctl_val(AGPIOC_DEALLOCATE, (unsigned long)alloc.key), -EPERM);
		EXPECT_EQ(weak.ioctl(AGPIOC_ACQUIRE), -EPERM) << "no raw I/O right, even with the bridge held";
		vm_area_struct whole = {};
		whole.vm_end = 64u << 20;
		EXPECT_EQ(agp_mmap(&weak.f, &whole), -EPERM);
	}
	rawio = true;
	EXPECT_EQ(b->gatt_table[0], (u32)b->scratch_page) << "nothing bound by the refused caller";

	// An empty reserve for a pid that is no client still makes its file a valid client.
	Opened later(500);
	vm_area_struct beyond = {};
	// One page more than the aperture, so the mapping can never succeed and the error tells which
	// check stopped it: the role or the range.
	beyond.vm_end = (64u << 20) + 4096;
	EXPECT_EQ(agp_mmap(&later.f, &beyond), -EPERM) << "not yet a client";
	// The same request is used twice with opposite results: now it makes 500 a client without
	// segments, and at the end, when 500 is a client, it removes it.
	agp_region_req none = {.pid = 500, .segment_count = 0};
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &none), 0);
	EXPECT_EQ(agp_mmap(&later.f, &beyond), -EINVAL) << "a valid client, asking past the aperture";

	// The last count below the limit is taken; the segments are replaced whole.
	std::vector<agp_segment_req> segs(16383, agp_segment_req{.pg_start = 1, .npages = 1, .prot = 1});
	agp_region_req many = {.pid = 500, .segment_count = segs.size(), .segment_list = (u64)(unsigned long)segs.data()};
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &many), 0);
	agp_segment_req one = {.pg_start = 4, .npages = 2, .prot = 1};
	agp_region_req single = {.pid = 500, .segment_count = 1, .segment_list = (u64)(unsigned long)&one};
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &single), 0);
	// One page at offset 1 with read access, exactly what the 16383 old segments allowed; it fails
	// because the later reserve replaced them.
	vm_area_struct seg = {};
	seg.vm_pgoff = 1;
	seg.vm_start = 4096;
	seg.vm_end = 2 * 4096;
	seg.vm_page_prot = pgprot_t{VM_SHARED | VM_READ};
	EXPECT_EQ(agp_mmap(&later.f, &seg), -EINVAL) << "the old segments are gone";
	seg.vm_pgoff = 4;
	seg.vm_end = seg.vm_start + 2 * 4096;
	EXPECT_EQ(agp_mmap(&later.f, &seg), 0);
	EXPECT_EQ(mapped_pfn, (0xe0000000u >> 12) + 4) << "a client maps its segment";
	// Removing the client ends its right to map.
	EXPECT_EQ(ctrl.ioctl(AGPIOC_RESERVE, &none), 0);
	EXPECT_EQ(agp_mmap(&later.f, &seg), -EPERM);
	cur_pid = 100;
}

TEST_F(Agp, ClosingTheControllerFreesItsBlocks)
{
	ASSERT_NE(add(), nullptr);
	{
		// The inner scope closes the file with its block still bound. The count goes from 1 + 3 =
		// 4 back to 1, and the entries return to scratch.
		Opened ctrl(100);
		ASSERT_EQ(ctrl.ioctl(AGPIOC_ACQUIRE), 0);
		agp_allocate_req alloc = {.npages = 3, .type = 0};
		ASSERT_EQ(ctrl.ioctl(AGPIOC_ALLOCATE, &alloc), 0);
		agp_bind_req bind = {.key = alloc.key, .pg_start = 0};
		ASSERT_EQ(ctrl.ioctl(AGPIOC_BIND, &bind), 0);
		EXPECT_EQ(atomic_read(&b->current_memory_agp), 4);
	}
	EXPECT_EQ(atomic_read(&b->current_memory_agp), 1) << "only the scratch page";
	EXPECT_EQ(b->gatt_table[0], (u32)b->scratch_page);
	EXPECT_EQ(atomic_read(&b->agp_in_use), 0);
}


TEST_F(Agp, ThirtyTwoBitRequests)
{
	ASSERT_NE(add(), nullptr);
	Opened ctrl(100);
	// Sends 32-bit requests through the file opened natively, so both entry points share one
	// controller and pool.
	auto compat = [&](unsigned cmd, void *arg) { return compat_agp_ioctl(&ctrl.f, cmd, (unsigned long)arg); };
	EXPECT_EQ(compat(AGPIOC_INFO32, nullptr), -EINVAL);
	ASSERT_EQ(compat(AGPIOC_ACQUIRE, nullptr), 0);
	agp_info_req32 info;
	ASSERT_EQ(compat(AGPIOC_INFO32, &info), 0);
	EXPECT_EQ(info.aperture_mb, 64u);
	EXPECT_EQ(info.aperture_base, 0xe0000000u);
	// User types are not refused here: a block without pages.
	agp_allocate_req32 user = {.npages = 4, .type = AGP_MEM_USER};
	ASSERT_EQ(compat(AGPIOC_ALLOCATE32, &user), 0);
	agp_allocate_req32 normal = {.npages = 1, .type = 0};
	ASSERT_EQ(compat(AGPIOC_ALLOCATE32, &normal), 0);
	// A 32-bit -1 must stay -1 when widened; read as unsigned it would become a large start
	// instead.
	agp_bind_req32 bind = {.key = normal.key, .pg_start = -1};
	EXPECT_EQ(compat(AGPIOC_BIND32, &bind), -EINVAL) << "sign-extended: below the table";
	bind.pg_start = 3;
	ASSERT_EQ(compat(AGPIOC_BIND32, &bind), 0);
	// The native layout's numbers are not a 32-bit caller's.
	EXPECT_EQ(compat(AGPIOC_INFO, &info), -ENOTTY);
	EXPECT_EQ(compat(AGPIOC_BIND, &bind), -ENOTTY);
	agp_unbind_req unbind = {.key = normal.key};
	EXPECT_EQ(compat(AGPIOC_UNBIND32, &unbind), 0);
	EXPECT_EQ(compat(AGPIOC_UNBIND32, &unbind), -EINVAL) << "no longer bound";
	// The argument is the key, not an address; a second call fails because the key no longer finds
	// a block.
	EXPECT_EQ(compat(AGPIOC_DEALLOCATE, (void *)(unsigned long)normal.key), 0);
	EXPECT_EQ(compat(AGPIOC_DEALLOCATE, (void *)(unsigned long)normal.key), -EINVAL);
	agp_segment_req32 seg = {.pg_start = 2, .npages = 1, .prot = 1};
	agp_region_req32 region = {.pid = 400, .segment_count = 1, .segment_list = 0};
	// The 32-bit record is smaller, so it takes a larger count than in the native test to reach
	// the overflow check.
	region.segment_count = 0x15555555;
	EXPECT_EQ(compat(AGPIOC_RESERVE32, &region), -EFAULT);
	region.segment_count = 0x0aaaaaaa;
	EXPECT_EQ(compat(AGPIOC_RESERVE32, &region), -EINVAL) << "smaller records: too many, not an overflow";
	// The record has 32 bits for the list's address. On a 64-bit host the stack often lies above 4
	// GiB, and a cut address would point elsewhere, so the call is then skipped.
	if ((unsigned long)&seg < 0x100000000UL) {	/* only a 32-bit address fits the record */
		region.segment_count = 1;
		region.segment_list = (u32)(unsigned long)&seg;
		EXPECT_EQ(compat(AGPIOC_RESERVE32, &region), 0);
	}
	EXPECT_EQ(compat(AGPIOC_PROTECT32, &region), -EINVAL);
}

}  // namespace
