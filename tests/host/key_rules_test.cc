// The key service's arithmetic: the quota test, the permission field that
// applies, the name-index bucket and the remaining-time text.
#include <gtest/gtest.h>

#include <string>

#include "security/keys/key_rules.h"

namespace {

TEST(KeyRules, QuotaLeavesOneKeyAndOneByteSpare)
{
	// 200 keys allowed means 199 charged; 20000 bytes means 19999.
	EXPECT_TRUE(key_quota_fits(200, 20000, 198, 0, 10));
	EXPECT_FALSE(key_quota_fits(200, 20000, 199, 0, 10));
	EXPECT_TRUE(key_quota_fits(200, 20000, 0, 19989, 10));
	EXPECT_FALSE(key_quota_fits(200, 20000, 0, 19990, 10));
	// A charge that wraps the byte count is refused.
	EXPECT_FALSE(key_quota_fits(200, 0xffffffffu, 0, 0x7fffffff, 0x90000000u));
}

TEST(KeyRules, PermissionFields)
{
	struct {
		unsigned perm;
		key_perm_class cls;
		bool possessed;
		unsigned want;
	} cases[] = {
		{0x003f0000, KEY_CLASS_OWNER, false, 0x3f},
		{0x003f0000, KEY_CLASS_OTHER, false, 0x00},
		{0x00003f00, KEY_CLASS_GROUP, false, 0x3f},
		{0x3b3f0000, KEY_CLASS_OTHER, true, 0x3b},	// possession alone
		{0x01020304, KEY_CLASS_OWNER, true, 0x03},	// possessor | owner
		{0x01020304, KEY_CLASS_OTHER, false, 0x04},
	};
	for (auto &c : cases)
		EXPECT_EQ(key_perm_granted(c.perm, c.cls, c.possessed), c.want) << std::hex << c.perm;
}

TEST(KeyRules, GroupFieldOnlyWithAGroup)
{
	EXPECT_EQ(key_perm_class_of(true, true, 100, 0x3f3f3f00, true), KEY_CLASS_OWNER);
	EXPECT_EQ(key_perm_class_of(true, false, 100, 0x00003f00, true), KEY_CLASS_GROUP);
	EXPECT_EQ(key_perm_class_of(true, false, 0xffffffffu, 0x00003f00, true), KEY_CLASS_OTHER);
	EXPECT_EQ(key_perm_class_of(true, false, 100, 0x003f003f, true), KEY_CLASS_OTHER);	// empty group field
	EXPECT_EQ(key_perm_class_of(true, false, 100, 0x00003f00, false), KEY_CLASS_OTHER);
	EXPECT_EQ(key_perm_class_of(false, true, 100, 0x003f0000, true), KEY_CLASS_OTHER);	// another namespace
}

TEST(KeyRules, NameBucket)
{
	EXPECT_EQ(key_name_bucket("ab"), (97u + 98u) & 31);
	EXPECT_EQ(key_name_bucket("ab"), 3u);
	EXPECT_EQ(key_name_bucket(""), 0u);
	EXPECT_EQ(key_name_bucket("\xff"), 255u & 31);
}

TEST(KeyRules, TimeLeftText)
{
	struct {
		long expiry, now;
		const char *want;
	} cases[] = {
		{0, 100, "perm"}, {100, 100, "expd"}, {100, 200, "expd"}, {159, 100, "59s"}, {190, 100, "1m"},
		{7300, 100, "2h"}, {86400 * 3 + 100, 100, "3d"}, {1209600 + 100, 100, "2w"},
	};
	for (auto &c : cases) {
		char buf[12];
		key_time_left_text(c.expiry, c.now, buf);
		EXPECT_EQ(std::string(buf), c.want) << c.expiry - c.now;
	}
}

}  // namespace
