// The memory summary over a node with a hole: frames without a descriptor
// are not RAM, reserved and shared frames are counted by their use count,
// and the watchdog hears of progress every 16384 frames, holes included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_support.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/nmi.h"
#include "vorix/page-flags.h"
#include "vorix/vmstat.h"

namespace {
constexpr unsigned long node_pages = 40000;
// [16000, 20000) has no descriptors: the frame at index 16384 is in it.
constexpr unsigned long hole_start = 16000, hole_end = 20000;
std::vector<page> frames(node_pages);
pglist_data node;
int touches, free_area_reports;
}  // namespace

extern "C" {
pglist_data *first_online_pgdat(void) { return &node; }
pglist_data *next_online_pgdat(pglist_data *) { return nullptr; }
int pfn_valid(unsigned long pfn) { return pfn < node_pages && (pfn < hole_start || pfn >= hole_end); }
page *pfn_to_page(unsigned long pfn) { return &frames[pfn]; }
void touch_nmi_watchdog(void) { touches++; }
void show_free_areas(void) { free_area_reports++; }
}

TEST(ShowMem, CountsFramesByUseAndSkipsHoles)
{
	node.node_start_pfn = 0;
	node.node_spanned_pages = node_pages;
	for (auto &p : frames)
		set_page_count(&p, 0);
	for (unsigned long i = 0; i < 100; i++)
		SetPageReserved(&frames[i]);
	for (unsigned long i = 100; i < 110; i++)
		set_page_count(&frames[i], 1);
	for (unsigned long i = 110; i < 113; i++)
		set_page_count(&frames[i], 4);	/* three more users each */
	host_log_take();
	show_mem();
	std::string log = host_log_take();
	EXPECT_NE(log.find("Mem-Info:\n"), std::string::npos);
	EXPECT_NE(log.find("36000 pages RAM\n"), std::string::npos) << log;
	EXPECT_NE(log.find("100 pages reserved\n"), std::string::npos);
	EXPECT_NE(log.find("9 pages shared\n"), std::string::npos);
	EXPECT_NE(log.find("10 pages non-shared\n"), std::string::npos);
	EXPECT_EQ(free_area_reports, 1);
	EXPECT_EQ(touches, 3);	/* indexes 0, 16384 (in the hole) and 32768 */
}
