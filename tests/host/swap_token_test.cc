// The swap token (mm/swap_token.cc): who takes it and who keeps it as
// address spaces fault from swap at different rates, and its release.
#include <gtest/gtest.h>

#include "vorix/mm_types.h"
#include "vorix/swap_token.h"

namespace {

struct Fresh {
	Fresh()
	{
		swap_token_mm = nullptr;
		global_faults = 0;
	}
};

TEST(SwapToken, FirstTakesItAndKeepsGaining)
{
	Fresh f;
	mm_struct a{}, b{};
	grab_swap_token(&a);
	EXPECT_EQ(swap_token_mm, &a);
	EXPECT_EQ(a.token_priority, 2u);
	grab_swap_token(&a);
	EXPECT_EQ(a.token_priority, 4u);
	// b faults once: no priority above the holder's.
	grab_swap_token(&b);
	EXPECT_EQ(swap_token_mm, &a);
	EXPECT_EQ(b.token_priority, 0u);
}

// One whose faults come ever closer together gains priority until it
// passes the holder.
TEST(SwapToken, ShorterIntervalTakesIt)
{
	Fresh f;
	mm_struct holder{}, eager{};
	grab_swap_token(&holder);	/* priority 2 */
	global_faults += 20;
	grab_swap_token(&eager);	/* interval 21: not shorter than 0 */
	const unsigned gaps[] = {12, 8, 4};
	unsigned want[] = {1, 2, 3 + 2};	/* the third passes the holder's 2 and takes it */
	for (int i = 0; i < 3; i++) {
		global_faults += gaps[i];
		grab_swap_token(&eager);
		EXPECT_EQ(eager.token_priority, want[i]) << i;
		EXPECT_EQ(swap_token_mm, i < 2 ? &holder : &eager) << i;
	}
}

TEST(SwapToken, LongerIntervalLosesPriority)
{
	Fresh f;
	mm_struct holder{}, slow{};
	grab_swap_token(&holder);
	slow.token_priority = 1;
	grab_swap_token(&slow);	/* first interval: counts as not shorter */
	EXPECT_EQ(slow.token_priority, 0u);
	grab_swap_token(&slow);
	EXPECT_EQ(slow.token_priority, 1u);	/* interval 1 < the last one */
	global_faults += 100;
	grab_swap_token(&slow);
	EXPECT_EQ(slow.token_priority, 0u);
	grab_swap_token(&slow);	/* never below 0 */
	EXPECT_EQ(swap_token_mm, &holder);
}

TEST(SwapToken, ReleasedByItsHolderOnly)
{
	Fresh f;
	mm_struct a{}, b{};
	grab_swap_token(&a);
	put_swap_token(&b);
	EXPECT_EQ(swap_token_mm, &a);
	put_swap_token(&a);
	EXPECT_EQ(swap_token_mm, nullptr);
	grab_swap_token(&b);
	disable_swap_token();
	EXPECT_EQ(swap_token_mm, nullptr);
}

} // namespace
