// Control-group rules without a machine: the mount options of the
// "cgroup" file system, the device-list line format with its allow, deny
// and check rules, and hierarchical resource counters.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "kernel/cgroup/cgroup_internal.h"
#include "vorix/device_cgroup.h"
#include "vorix/errno.h"
#include "vorix/res_counter.h"
#include "vorix/slab.h"

// Copies at most max characters and always adds the terminator, so the source need not end within
// max. The buffer comes from kmalloc and belongs to the caller.
extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	size_t len = strnlen(s, max);
	char *buf = (char *)kmalloc(len + 1, gfp);
	memcpy(buf, s, len);
	buf[len] = 0;
	return buf;
}

namespace {
// The position here is the subsystem's number and its bit in the masks: cpuset is 0x1, memory
// 0x10, devices 0x20 and freezer 0x40.
const char *const names[CGROUP_SUBSYS_COUNT] = {"cpuset", "ns", "cpu", "cpuacct",
						"memory", "devices", "freezer", "net_cls"};
cgroup_subsys fake[CGROUP_SUBSYS_COUNT];
cgroup_subsys *table[CGROUP_SUBSYS_COUNT];

// Rebuilds all entries, so nothing from the previous case stays. Bit i of the mask disables
// subsystem i; 1 << 4 takes away memory.
void setup_table(u64 disabled)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		fake[i] = {};
		fake[i].name = names[i];
		fake[i].subsys_id = i;
		fake[i].disabled = (disabled >> i) & 1;
		table[i] = &fake[i];
	}
}

// The last three fields count only when err is 0. A null name or agent means that the parser must
// leave that pointer null.
struct opts_case {
	const char *text;	/* nullptr: no option text */
	u64 disabled;
	int err;
	u64 bits;
	const char *name;
	const char *agent;
};
}

TEST(CgroupOptions, Table)
{
	const u64 all = 0xff;
	// Missing or empty text selects every subsystem. The noprefix option is accepted with cpuset
	// alone. Choosing no subsystem needs a name, with or without none. Giving name or
	// release_agent twice is an error, as is an empty item between commas.
	const opts_case cases[] = {
		{nullptr, 0, 0, all, nullptr, nullptr},
		{"", 0, 0, all, nullptr, nullptr},
		{"cpuset,memory", 0, 0, 0x11, nullptr, nullptr},
		{"all", 1 << 4, 0, all & ~0x10, nullptr, nullptr},
		{"memory,all", 0, 0, all, nullptr, nullptr},
		{"all,noprefix", 0, -EINVAL, 0, nullptr, nullptr},
		{"cpuset,noprefix", 0, 0, 0x1, nullptr, nullptr},
		{"memory,noprefix", 0, -EINVAL, 0, nullptr, nullptr},
		{"memory", 1 << 4, -EINVAL, 0, nullptr, nullptr},	/* dropped: nothing left */
		{"memory,devices", 1 << 4, 0, 0x20, nullptr, nullptr},
		{"nosuch", 0, -ENOENT, 0, nullptr, nullptr},
		{"cpuset,,devices", 0, -EINVAL, 0, nullptr, nullptr},
		{"none", 0, -EINVAL, 0, nullptr, nullptr},
		{"none,name=x", 0, 0, 0, "x", nullptr},
		{"name=a.b-c_9", 0, 0, 0, "a.b-c_9", nullptr},
		{"name=", 0, -EINVAL, 0, nullptr, nullptr},
		{"name=a/b", 0, -EINVAL, 0, nullptr, nullptr},
		{"name=a,name=b", 0, -EINVAL, 0, nullptr, nullptr},
		{"none,cpuset", 0, -EINVAL, 0, nullptr, nullptr},
		{"freezer,release_agent=/sbin/x", 0, 0, 0x40, nullptr, "/sbin/x"},
		{"release_agent=/a,release_agent=/b,freezer", 0, -EINVAL, 0, nullptr, nullptr},
	};
	for (const opts_case &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "(none)");
		setup_table(c.disabled);
		std::string text = c.text ? c.text : "";
		// The parser takes a writable buffer, so each case gets its own copy and the literals stay
		// untouched. A null text must be passed on as null to reach that path.
		std::vector<char> buf(text.begin(), text.end());
		buf.push_back(0);
		cgroup_sb_opts opts;
		int err = cgroup_parse_options(c.text ? buf.data() : nullptr, &opts, table, CGROUP_SUBSYS_COUNT);
		EXPECT_EQ(err, c.err);
		if (!err) {
			EXPECT_EQ(opts.subsys_bits, c.bits);
			EXPECT_STREQ(opts.name, c.name);
			EXPECT_STREQ(opts.release_agent, c.agent);
		}
		// Also runs after a refused case, so the parser must leave the options in a state that can
		// be freed even when it fails.
		cgroup_free_options(&opts);
	}
}

TEST(CgroupOptions, LongNamesAreCut)
{
	setup_table(0);
	// Both values exceed their buffers. They are cut to the size less one for the terminator, and
	// parsing still succeeds.
	std::string text = "name=" + std::string(100, 'n') + ",release_agent=/" + std::string(5000, 'a');
	std::vector<char> buf(text.begin(), text.end());
	buf.push_back(0);
	cgroup_sb_opts opts;
	ASSERT_EQ(cgroup_parse_options(buf.data(), &opts, table, CGROUP_SUBSYS_COUNT), 0);
	EXPECT_EQ(strlen(opts.name), (size_t)MAX_CGROUP_ROOT_NAMELEN - 1);
	EXPECT_EQ(strlen(opts.release_agent), (size_t)CGROUP_RELEASE_AGENT_LEN - 1);
	cgroup_free_options(&opts);
}

TEST(CgroupCssSetHash, DependsOnEveryStateAndFitsTheTable)
{
	// Only the addresses are hashed, so the states are never filled in.
	cgroup_subsys_state states[CGROUP_SUBSYS_COUNT];
	cgroup_subsys_state *a[CGROUP_SUBSYS_COUNT], *b[CGROUP_SUBSYS_COUNT];
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		a[i] = b[i] = &states[i];
	unsigned int h = css_set_hash(a);
	EXPECT_LT(h, (unsigned)CSS_SET_TABLE_SIZE);
	EXPECT_EQ(css_set_hash(b), h);
	// The sum is folded and multiplied: the order of the states does not
	// matter, the states themselves do.
	std::swap(b[0], b[7]);
	EXPECT_EQ(css_set_hash(b), h);
	// The same hash worked out independently: add the addresses, fold in the upper bits, multiply
	// modulo 2^64 and keep the top bits. Shifting by 57 leaves 7 bits, so the result is at most
	// 127.
	u64 sum = 0;
	for (auto *p : a)
		sum += (u64)(unsigned long)p;
	sum ^= sum >> 16;
	EXPECT_EQ(h, (unsigned)((sum * 0x9e37fffffffc0001ULL) >> 57));
}

// ---- device lists ----

namespace {
// Owns a device list for one test and frees its items at the end. The head of an empty list points
// to itself, so an object must not be copied. A failed ASSERT inside add or rm leaves only that
// helper.
struct devlist {
	list_head head;
	devlist() { INIT_LIST_HEAD(&head); }
	~devlist() { dev_whitelist_clear(&head); }
	void add(const char *line)
	{
		dev_whitelist_item wh;
		ASSERT_EQ(devcgroup_parse_item(line, &wh), 0) << line;
		ASSERT_EQ(dev_whitelist_add(&head, &wh), 0);
	}
	void rm(const char *line)
	{
		dev_whitelist_item wh;
		ASSERT_EQ(devcgroup_parse_item(line, &wh), 0) << line;
		dev_whitelist_rm(&head, &wh);
	}
	// Writes the items in list order as "c 1:3 rw;", with access letters always in the order r, w,
	// m, so a whole list can be compared as one string.
	std::string text()
	{
		std::string out;
		dev_whitelist_item *wh;
		list_for_each_entry(wh, &head, list) {
			// A 32-bit number has at most 10 digits, so 12 bytes hold it with its terminator.
			char maj[12], min[12];
			set_majmin(maj, wh->major);
			set_majmin(min, wh->minor);
			out += wh->type == DEV_ALL ? 'a' : wh->type == DEV_CHAR ? 'c' : 'b';
			out += std::string(" ") + maj + ":" + min + " ";
			if (wh->access & ACC_READ)
				out += 'r';
			if (wh->access & ACC_WRITE)
				out += 'w';
			if (wh->access & ACC_MKNOD)
				out += 'm';
			out += ";";
		}
		return out;
	}
	int check(short type, u32 major, u32 minor, short access)
	{
		return dev_whitelist_check(&head, type, major, minor, access);
	}
};
}

TEST(DeviceList, ParseTable)
{
	// An "a" line means every device with full access, whatever follows it. Other lines need a
	// type, a blank, major:minor, another blank and at least one known access letter. In failing
	// rows the remaining fields are fillers and are not compared.
	struct {
		const char *text;
		int err;
		short type;
		u32 major, minor;
		short access;
	} cases[] = {
		{"a", 0, DEV_ALL, DEVCG_WILDCARD, DEVCG_WILDCARD, ACC_MASK},
		{"a junk after", 0, DEV_ALL, DEVCG_WILDCARD, DEVCG_WILDCARD, ACC_MASK},
		{"c 1:3 rw", 0, DEV_CHAR, 1, 3, ACC_READ | ACC_WRITE},
		{"b *:* m", 0, DEV_BLOCK, DEVCG_WILDCARD, DEVCG_WILDCARD, ACC_MKNOD},
		{"c\t1:3\trwm", 0, DEV_CHAR, 1, 3, ACC_MASK},
		{"c 1:3 rwmx", 0, DEV_CHAR, 1, 3, ACC_MASK},	/* a fourth letter is not read */
		{"c 254:0 r\n", 0, DEV_CHAR, 254, 0, ACC_READ},
		{"c 1:3 x", -EINVAL, 0, 0, 0, 0},
		{"c 1:3", -EINVAL, 0, 0, 0, 0},
		{"x 1:3 r", -EINVAL, 0, 0, 0, 0},
		{"c1:3 r", -EINVAL, 0, 0, 0, 0},
		{"c x:3 r", -EINVAL, 0, 0, 0, 0},
		{"c -1:3 r", -EINVAL, 0, 0, 0, 0},
		{"c 1-3 r", -EINVAL, 0, 0, 0, 0},
		{"c 1:y r", -EINVAL, 0, 0, 0, 0},
		{"c 1:3r", -EINVAL, 0, 0, 0, 0},
		{"", -EINVAL, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		dev_whitelist_item wh;
		EXPECT_EQ(devcgroup_parse_item(c.text, &wh), c.err);
		if (!c.err) {
			EXPECT_EQ(wh.type, c.type);
			EXPECT_EQ(wh.major, c.major);
			EXPECT_EQ(wh.minor, c.minor);
			EXPECT_EQ(wh.access, c.access);
		}
	}
}

TEST(DeviceList, AllowMergesAndDenyStrips)
{
	devlist l;
	l.add("a");
	l.add("c 1:3 rw");
	// Removal looks for the item's own type, so denying "a" leaves the character device entry in
	// place.
	l.rm("a");
	EXPECT_EQ(l.text(), "c 1:3 rw;");	/* the all item lost every access */

	devlist m;
	m.add("b 8:0 r");
	m.add("b 8:0 r");
	EXPECT_EQ(m.text(), "b 8:0 r;");
	// An item with the same type and numbers is not added twice. Its access bits are joined, so r
	// and then w becomes a single rw item.
	m.add("b 8:0 w");
	EXPECT_EQ(m.text(), "b 8:0 rw;");
	m.add("c 1:3 rw");
	m.rm("c *:* w");
	EXPECT_EQ(m.text(), "b 8:0 rw;c 1:3 rw;");	/* a wildcard deny does not reach a number */
	// Only the named bits are taken away. The item stays as long as one bit is left.
	m.rm("c 1:3 r");
	EXPECT_EQ(m.text(), "b 8:0 rw;c 1:3 w;");
}

TEST(DeviceList, ChecksHonourEveryItemsAccess)
{
	devlist l;
	l.add("a");
	// A wildcard in the stored item does match the denied number. No exception for 1:3 is
	// recorded; the all item itself loses w.
	l.rm("c 1:3 w");
	EXPECT_EQ(l.text(), "a *:* rm;");
	// The all item lost its write bit: no device may be written.
	EXPECT_EQ(l.check(DEV_CHAR, 1, 3, ACC_WRITE), -EPERM);
	// The denied line named a character device, yet a block device is refused too, because the
	// only item has no write bit left.
	EXPECT_EQ(l.check(DEV_BLOCK, 8, 0, ACC_WRITE), -EPERM);
	EXPECT_EQ(l.check(DEV_CHAR, 1, 3, ACC_READ), 0);
	EXPECT_EQ(l.check(DEV_CHAR, 1, 3, ACC_MKNOD), 0);

	devlist c;
	c.add("c *:* rwm");
	EXPECT_EQ(c.check(DEV_BLOCK, 8, 0, ACC_READ), -EPERM);
	EXPECT_EQ(c.check(DEV_CHAR, 4, 1, ACC_READ | ACC_WRITE), 0);
	devlist n;
	n.add("c 1:5 r");
	EXPECT_EQ(n.check(DEV_CHAR, 1, 5, ACC_READ), 0);
	// All requested bits must be granted. Having r does not satisfy a request for r and w.
	EXPECT_EQ(n.check(DEV_CHAR, 1, 5, ACC_READ | ACC_WRITE), -EPERM);
	EXPECT_EQ(n.check(DEV_CHAR, 1, 3, ACC_READ), -EPERM);
	EXPECT_EQ(n.check(DEV_CHAR, 1, 5, ACC_MKNOD), -EPERM);
}

TEST(DeviceList, ChildMayNotExceedParent)
{
	devlist parent;
	parent.add("c 1:* rw");
	// The parent covers character devices of major 1 with rw. A child line is granted only if it
	// lies wholly inside that: "c 1:3 m" asks for one more right, "c *:* r" for more majors.
	struct {
		const char *line;
		bool granted;
	} cases[] = {
		{"c 1:3 r", true}, {"c 1:3 rw", true}, {"c 1:3 m", false},
		{"c *:* r", false}, {"b 1:3 r", false}, {"c 2:3 r", false},
	};
	for (auto &c : cases) {
		dev_whitelist_item wh;
		ASSERT_EQ(devcgroup_parse_item(c.line, &wh), 0);
		EXPECT_EQ(devcgroup_parent_grants(&parent.head, &wh), c.granted) << c.line;
	}
	devlist weakened;
	weakened.add("a");
	weakened.rm("c 1:3 w");
	dev_whitelist_item wh;
	// Device 4:1 was never denied, but the parent's all item has lost w, so it has none to pass
	// on.
	ASSERT_EQ(devcgroup_parse_item("c 4:1 w", &wh), 0);
	EXPECT_FALSE(devcgroup_parent_grants(&weakened.head, &wh));
	ASSERT_EQ(devcgroup_parse_item("c 4:1 rm", &wh), 0);
	EXPECT_TRUE(devcgroup_parent_grants(&weakened.head, &wh));

	// All devices come only from an all item: wildcards of one type do not
	// reach the other type.
	devlist chars;
	chars.add("c *:* rwm");
	chars.add("b *:* r");
	// Both spellings parse to the same all item, so they must get the same answer.
	for (const char *line : {"a", "a *:* rwm"}) {
		ASSERT_EQ(devcgroup_parse_item(line, &wh), 0);
		EXPECT_FALSE(devcgroup_parent_grants(&chars.head, &wh)) << line;
	}
	devlist all;
	all.add("a");
	ASSERT_EQ(devcgroup_parse_item("a", &wh), 0);
	EXPECT_TRUE(devcgroup_parent_grants(&all.head, &wh));
}

// ---- resource counters ----

TEST(ResCounter, HierarchicalChargeUndoesBelowTheRefusal)
{
	res_counter parent = {}, child = {};
	res_counter_init(&parent, nullptr);
	// A charge to the child is also charged to the parent. A null parent ends the chain.
	res_counter_init(&child, &parent);
	ASSERT_EQ(res_counter_set_limit(&parent, 100), 0);
	ASSERT_EQ(res_counter_set_limit(&child, 60), 0);
	res_counter *fail;
	EXPECT_EQ(res_counter_charge(&child, 60, &fail), 0);	/* exactly the limit */
	EXPECT_EQ(fail, nullptr);
	// The child is at 60 of 60 and refuses first. The parent is not charged and stays at 60, and
	// fail names the counter that refused.
	EXPECT_EQ(res_counter_charge(&child, 1, &fail), -ENOMEM);
	EXPECT_EQ(fail, &child);
	EXPECT_EQ(child.failcnt, 1u);
	EXPECT_EQ(parent.usage, 60u);

	res_counter sibling = {};
	res_counter_init(&sibling, &parent);
	// The sibling has no limit set and takes the 50, but the parent would reach 110 of 100 and
	// refuses. The sibling's 50 is then taken back, and only the parent counts a failure.
	EXPECT_EQ(res_counter_charge(&sibling, 50, &fail), -ENOMEM);
	EXPECT_EQ(fail, &parent);
	EXPECT_EQ(sibling.usage, 0u);
	EXPECT_EQ(parent.usage, 60u);
	EXPECT_EQ(parent.failcnt, 1u);
	EXPECT_EQ(sibling.failcnt, 0u);
	// A limit below the current usage of 60 is refused, and the old limit stays in force.
	EXPECT_EQ(res_counter_set_limit(&child, 10), -EBUSY);
	EXPECT_EQ(child.limit, 60u);

	// Releasing also runs up the chain, so 20 leaves both counters and each ends at 40. The peak
	// stays at 60 until it is reset, and then it becomes the current usage, not 0.
	res_counter_uncharge(&child, 20);
	EXPECT_EQ(child.usage, 40u);
	EXPECT_EQ(parent.usage, 40u);
	EXPECT_EQ(child.max_usage, 60u);
	res_counter_reset_max(&child);
	EXPECT_EQ(child.max_usage, 40u);
}

// The single-counter tests the memory group reclaims by, and an uncharge
// beyond the usage, which stops at 0 instead of wrapping.
TEST(ResCounter, LimitTestsAndOverUncharge)
{
	res_counter c = {};
	res_counter_init(&c, nullptr);
	ASSERT_EQ(res_counter_set_limit(&c, 100), 0);
	res_counter_set_soft_limit(&c, 40);
	EXPECT_EQ(c.soft_limit, 40u);
	// Both tests are strict: usage equal to a limit is no longer under it. The excess is usage
	// less 40 and never below 0, so 41 gives 1 and 99 gives 59.
	struct {
		unsigned long usage;
		bool under_limit, under_soft;
		u64 excess;
	} rows[] = {
		{0, true, true, 0}, {39, true, true, 0}, {40, true, false, 0},
		{41, true, false, 1}, {99, true, false, 59}, {100, false, false, 60},
	};
	for (auto &r : rows) {
		// Set directly, because charging 100 step by step would add nothing to what these tests
		// read.
		c.usage = r.usage;
		EXPECT_EQ(res_counter_check_under_limit(&c), r.under_limit) << r.usage;
		EXPECT_EQ(res_counter_check_under_soft_limit(&c), r.under_soft) << r.usage;
		EXPECT_EQ(res_counter_soft_limit_excess(&c), r.excess) << r.usage;
	}
	c.usage = 10;
	res_counter_uncharge(&c, 30);
	EXPECT_EQ(c.usage, 0u);
}

TEST(ResCounter, LimitTextTable)
{
	// Values are rounded up to whole 4096-byte pages: 1025 gives 4096, and so does 010, which is
	// octal 8. Only exactly -1 means no limit; other negative numbers fail. Text after the size
	// letter, overflow and 2^63 - 1 are refused as well.
	struct {
		const char *text;
		int err;
		unsigned long long value;
	} cases[] = {
		{"-1", 0, RESOURCE_MAX}, {"-2", -EINVAL, 0}, {"-1k", -EINVAL, 0}, {"-", -EINVAL, 0},
		{"1K", 0, 4096}, {"1025", 0, 4096}, {"1G", 0, 1073741824ULL}, {"32M", 0, 33554432ULL},
		{"32m", 0, 33554432ULL}, {"0x1000", 0, 4096}, {"010", 0, 4096}, {"0", 0, 0},
		{"12abc", -EINVAL, 0}, {"1KB", -EINVAL, 0}, {"", -EINVAL, 0}, {"abc", -EINVAL, 0},
		{"99999999999999999999G", -EINVAL, 0}, {"9223372036854775807", -EINVAL, 0},
	};
	for (auto &c : cases) {
		// An arbitrary start value that matches no expected result, so a success that forgot to
		// store its value would be noticed.
		unsigned long long v = 12345;
		EXPECT_EQ(res_counter_memparse_write_strategy(c.text, &v), c.err) << c.text;
		if (!c.err) {
			EXPECT_EQ(v, c.value) << c.text;
		}
	}
}
