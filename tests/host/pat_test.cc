// The memory-type policy without a page attribute table: the type each
// request is granted, which answers a caller may accept, and the checks
// made when device frames are mapped into a process, including a strict
// request that the granted type contradicts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host_support.h"
#include "asm/cpuinfo.h"
#include "asm/pat.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/printk.h"

namespace {
std::set<unsigned long> ram;
std::vector<unsigned long> synced;	/* types the direct mapping was synced to */
int sync_result;
int follow_result;
unsigned long follow_prot;	/* the protection of the region's first entry */
}  // namespace

extern "C" {
x86_cpuinfo boot_cpu_data;
int page_is_ram(unsigned long pfn) { return ram.count(pfn); }
int kernel_map_sync_memtype(u64, unsigned long, unsigned long flags)
{
	synced.push_back(flags);
	return sync_result;
}
int iomem_map_sanity_check(resource_size_t, unsigned long) { return 0; }
void warn_slowpath_null(const char *file, int line) { printk("WARNING: at %s:%d\n", file, line); }
int follow_phys(vm_area_struct *vma, unsigned long, unsigned int, unsigned long *prot, resource_size_t *phys)
{
	if (follow_result)
		return follow_result;
	*prot = follow_prot ? follow_prot : pgprot_val(vma->vm_page_prot);
	*phys = (resource_size_t)vma->vm_pgoff << PAGE_SHIFT;
	return 0;
}
}

namespace {

constexpr unsigned long WB = _PAGE_CACHE_WB, WC = _PAGE_CACHE_WC, UCM = _PAGE_CACHE_UC_MINUS, UC = _PAGE_CACHE_UC;

struct Pat : ::testing::Test {
	void SetUp() override
	{
		ram.clear();
		synced.clear();
		sync_result = 0;
		follow_result = 0;
		follow_prot = 0;
		host_log_take();
	}
};

TEST_F(Pat, GrantedTypesAndTheirAcceptance)
{
	struct {
		unsigned long req, granted;
	} grants[] = {{~0UL, WB}, {WC, UCM}, {UC, UC}, {UCM, UCM}, {WB, WB}, {0x7ff, UC}};
	for (auto &g : grants) {
		unsigned long got = 0xdead;
		EXPECT_EQ(reserve_memtype(0xfe000000, 0xfe001000, g.req, &got), 0);
		EXPECT_EQ(got, g.granted) << std::hex << g.req;
	}
	struct {
		u64 start, end;
		unsigned long req, got;
		bool ok;
	} answers[] = {
		{0xfe000000, 0xfe001000, UCM, WB, false},
		{0xfe000000, 0xfe001000, WC, WB, false},
		{0xfe000000, 0xfe001000, WC, UCM, true},
		{0xfe000000, 0xfe001000, WB, UC, true},
		{0xa0000, 0xc0000, UCM, WB, true},	/* the ISA range belongs to the firmware */
		{0xa0000, 0x100001, UCM, WB, false},	/* one byte past it */
	};
	for (auto &a : answers)
		EXPECT_EQ(is_new_memtype_allowed(a.start, a.end, a.req, a.got), a.ok)
			<< std::hex << a.start << " " << a.req << "->" << a.got;
	EXPECT_STREQ(cattr_name(WC), "write-combining");
	EXPECT_STREQ(cattr_name(UC | 0x1), "uncached");
}

TEST_F(Pat, IoReservationSyncsTheDirectMapping)
{
	unsigned long type = WC;
	EXPECT_EQ(io_reserve_memtype(0xfe000000, 0xfe100000, &type), 0);
	EXPECT_EQ(type, UCM);
	ASSERT_EQ(synced.size(), 1u);
	EXPECT_EQ(synced[0], UCM);
	sync_result = -EINVAL;
	type = UC;
	EXPECT_EQ(io_reserve_memtype(0xfe000000, 0xfe100000, &type), -EBUSY);
	EXPECT_EQ(type, UC);
}

TEST_F(Pat, DeviceFramesMappedIntoAProcess)
{
	struct {
		const char *what;
		u64 paddr;
		unsigned long size;
		unsigned long prot_cache;
		int strict;
		int ret;
		unsigned long prot_after;	/* cache bits */
		bool syncs;
	} rows[] = {
		{"RAM keeps its type", 0x200000, 0x2000, WC, 1, 0, WC, false},
		{"RAM among device frames", 0x1ff000, 0x2000, UC, 1, 0, UC, false},
		{"write-combining becomes uncached-minus", 0xfe000000, 0x1000, WC, 0, 0, UCM, true},
		{"unless the caller insists", 0xfe000000, 0x1000, WC, 1, -EINVAL, WC, false},
		{"uncached stays", 0xfe000000, 0x1000, UC, 1, 0, UC, true},
		{"the BIOS area is never RAM", 0xf0000, 0x1000, WB, 1, 0, WB, true},
	};
	ram = {0x1ff, 0x200, 0x201, 0xf0};
	for (auto &r : rows) {
		synced.clear();
		pgprot_t prot = __pgprot(0x8000000000000063UL | r.prot_cache);
		EXPECT_EQ(reserve_pfn_range(r.paddr, r.size, &prot, r.strict), r.ret) << r.what;
		EXPECT_EQ(pgprot_val(prot) & _PAGE_CACHE_MASK, r.prot_after) << r.what;
		EXPECT_EQ(!synced.empty(), r.syncs) << r.what;
	}
	EXPECT_NE(host_log_take().find("map pfn expected mapping type write-combining for fe000000-fe001000, got "
				       "uncached-minus"),
		  std::string::npos);
}

TEST_F(Pat, LinearMappingsAreTrackedAndDevMemFollowsOSync)
{
	vm_area_struct vma{};
	vma.vm_start = 0x10000;
	vma.vm_end = 0x11000;
	vma.vm_pgoff = 0xfe000;
	vma.vm_page_prot = __pgprot(0x63UL | WC);
	pgprot_t prot = vma.vm_page_prot;
	EXPECT_EQ(track_pfn_vma_new(&vma, &prot, 0xfe000, 0x1000), 0);
	EXPECT_TRUE(synced.empty());	/* not a linear frame mapping: left alone */
	vma.vm_flags = VM_PFN_AT_MMAP;
	EXPECT_EQ(track_pfn_vma_new(&vma, &prot, 0xfe000, 0x1000), 0);
	EXPECT_EQ(pgprot_val(prot) & _PAGE_CACHE_MASK, UCM);
	EXPECT_EQ(track_pfn_vma_copy(&vma), -EINVAL);	/* the copy must get what the original asked */
	// Fork copies what the entries carry, the type the original was granted;
	// a region whose first entry cannot be found is refused, warned once.
	follow_prot = 0x63UL | UCM;
	EXPECT_EQ(track_pfn_vma_copy(&vma), 0);
	follow_result = -EINVAL;
	host_log_take();
	EXPECT_EQ(track_pfn_vma_copy(&vma), -EINVAL);
	EXPECT_EQ(track_pfn_vma_copy(&vma), -EINVAL);
	std::string warned = host_log_take();
	EXPECT_EQ(warned.find("WARNING: at arch/x86/mm/pat"), warned.rfind("WARNING: at"));
	EXPECT_NE(warned.find("WARNING: at arch/x86/mm/pat"), std::string::npos);
	follow_result = 0;

	file f{};
	prot = __pgprot(0x63UL | UC);
	EXPECT_EQ(phys_mem_access_prot_allowed(&f, 0xfe000, 0x1000, &prot), 1);
	EXPECT_EQ(pgprot_val(prot), 0x63UL | WB);
	f.f_flags = O_SYNC;
	EXPECT_EQ(phys_mem_access_prot_allowed(&f, 0xfe000, 0x1000, &prot), 1);
	EXPECT_EQ(pgprot_val(prot), 0x63UL | UCM);
	EXPECT_EQ(arch_vm_get_page_prot(VM_IO), _PAGE_IOMAP);
	EXPECT_EQ(arch_vm_get_page_prot(0), 0UL);
}

}  // namespace
