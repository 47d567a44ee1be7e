// A mapping's flags word: the allocation mask shares it with error and
// eviction bits that other processors set atomically.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "vorix/pagemap.h"

namespace {

// A write-back error raised while a loop device swaps the backing file's
// mask must still be there for the next fsync to report.
TEST(MappingFlags, MaskChangeKeepsConcurrentErrorBits)
{
	address_space m{};
	mapping_set_gfp_mask(&m, GFP_HIGHUSER);
	std::atomic<bool> stop{false};
	std::thread masker([&] {
		while (!stop.load(std::memory_order_relaxed)) {
			mapping_set_gfp_mask(&m, GFP_USER);
			mapping_set_gfp_mask(&m, GFP_HIGHUSER);
		}
	});
	long lost = 0;
	for (int i = 0; i < 2000000 && !lost; i++) {
		mapping_set_error(&m, -EIO);
		if (!test_and_clear_bit(AS_EIO, &m.flags))
			lost++;
	}
	stop = true;
	masker.join();
	EXPECT_EQ(lost, 0);
	EXPECT_EQ(mapping_gfp_mask(&m), (gfp_t)GFP_HIGHUSER);
}

}  // namespace
