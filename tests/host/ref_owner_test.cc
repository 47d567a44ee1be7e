// Scoped reference owners: what is dropped, when, and what is never dropped.
#include <gtest/gtest.h>

#include "vorix/ref_owner.h"

namespace {
struct obj {
	int refs;
};
int drops;
// Every drop is counted twice, in the object's own refs and in the global drops, so a test can
// tell which object was dropped and how often overall.
void put_obj(obj *o)
{
	o->refs--;
	drops++;
}
int stop_obj(obj *o)
{
	put_obj(o);
	return -5;
}
using obj_ref = ref_owner<obj, put_obj>;

int hold_then_fail(obj *o, bool fail)
{
	obj_ref r(o);
	if (fail)
		return -1;
	// The result is read before r's destructor runs: with refs at 1 the caller gets 1, and refs is
	// 0 afterwards.
	return r->refs;
}
}  // namespace

TEST(RefOwner, DropsOnEveryExitAndOnlyOnce)
{
	drops = 0;
	obj a{2}, b{1};
	EXPECT_EQ(hold_then_fail(&a, true), -1);
	EXPECT_EQ(a.refs, 1);
	EXPECT_EQ(hold_then_fail(&a, false), 1);
	EXPECT_EQ(a.refs, 0);
	{
		obj_ref r(&b);
		obj_ref moved(static_cast<obj_ref &&>(r));
		EXPECT_EQ(r.get(), nullptr);
		EXPECT_EQ(moved.get(), &b);
	}
	EXPECT_EQ(b.refs, 0);
	EXPECT_EQ(drops, 3);
}

TEST(RefOwner, ReleaseHandsOnResetDropsTheOld)
{
	drops = 0;
	obj a{1}, b{1};
	obj *kept;
	{
		obj_ref r(&a);
		kept = r.release();
		EXPECT_FALSE(r);
	}
	EXPECT_EQ(kept, &a);
	EXPECT_EQ(a.refs, 1);
	{
		obj_ref r(&a);
		r.reset(&b);
		EXPECT_EQ(a.refs, 0);
		EXPECT_EQ(b.refs, 1);
		// Starts empty, so the move assignment has nothing to drop, and b is dropped once at the
		// closing brace, after a's drop in reset.
		obj_ref other;
		other = static_cast<obj_ref &&>(r);
	}
	EXPECT_EQ(b.refs, 0);
	EXPECT_EQ(drops, 2);
}

TEST(RefOwner, NullAndErrorPointersOwnNothing)
{
	drops = 0;
	{
		obj_ref none;
		obj_ref null_ref(nullptr);
		obj_ref err(static_cast<obj *>(ERR_PTR(-2)));
		EXPECT_FALSE(none);
		EXPECT_FALSE(err);
		EXPECT_EQ(PTR_ERR(err.get()), -2);
	}
	EXPECT_EQ(drops, 0);
	obj a{1};
	{
		ref_owner<obj, stop_obj> h(&a);  // a drop that answers a value
	}
	EXPECT_EQ(a.refs, 0);
}
