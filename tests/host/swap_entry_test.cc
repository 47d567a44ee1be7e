// Swap entries in page-table entries: every area number and slots up to
// the widest the entry holds come back as they went in, and a swap entry
// is never taken for an empty, present, protnone or file entry.
#include <gtest/gtest.h>

#include "asm/pgtable_user.h"
#include "vorix/swapops.h"

namespace {

TEST(SwapEntry, RoundTrip)
{
	const unsigned long max_off = (1UL << SWP_PTE_OFFSET_BITS) - 1;
	const unsigned long offsets[] = {1, 2, 255, 256, 0x12345, 1UL << 32, max_off};
	for (unsigned long type = 0; type < MAX_SWAPFILES; type++)
		for (unsigned long off : offsets) {
			swp_entry_t e = swp_entry(type, off);
			pte_t pte = swp_entry_to_pte(e);
			EXPECT_EQ(pte_to_swp_entry(pte).val, e.val) << type << " " << off;
			EXPECT_TRUE(is_swap_pte(pte)) << type << " " << off;
			EXPECT_FALSE(pte_present(pte));
			EXPECT_FALSE(pte_mapped(pte));
			EXPECT_FALSE(pte_file(pte));
			EXPECT_FALSE(pte_val(pte) & _PAGE_NX) << "bit 63 is the no-execute bit";
		}
}

TEST(SwapEntry, OtherEntriesAreNotSwap)
{
	struct {
		const char *name;
		pte_t pte;
	} cases[] = {
		{"empty", __pte(0)},
		{"present", __pte(0x1000 | _PAGE_PRESENT | _PAGE_RW)},
		{"protnone", __pte(0x1000 | _PAGE_PROTNONE)},
		{"file entry", pgoff_to_pte(7)},
	};
	for (auto &c : cases)
		EXPECT_FALSE(is_swap_pte(c.pte)) << c.name;
}

} // namespace
