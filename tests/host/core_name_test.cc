// Expanding core_pattern: every code, the cut at the buffer's end, a
// trailing "%", unknown codes, and names that must not add directories.
#include <gtest/gtest.h>
#include <string>
#include "vorix/coredump.h"

namespace {

const core_name_fields fields = {
	.pid = 4242, .uid = 1000, .gid = 100, .signr = 11, .time = 1700000000UL,
	.hostname = "box", .comm = "crasher", .core_limit = 4096,
};

TEST(CoreName, ExpandsCodes)
{
	// has_pid is the expected return value, true where the pattern used %p. A lone "%" at the end
	// vanishes, and an unknown code loses both its characters, so "a%zb" gives "ab".
	static const struct {
		const char *pattern, *want;
		bool has_pid;
	} cases[] = {
		{"core", "core", false},
		{"core.%p", "core.4242", true},
		{"%u.%g.%s", "1000.100.11", false},
		{"/tmp/%e-%h-%t", "/tmp/crasher-box-1700000000", false},
		{"%c%%", "4096%", false},
		{"a%", "a", false},
		{"a%zb", "ab", false},
		{"%e.%p.%p", "crasher.4242.4242", true},
	};
	for (const auto &c : cases) {
		char out[CORENAME_MAX_SIZE];
		EXPECT_EQ(expand_core_pattern(c.pattern, &fields, out, sizeof(out)), c.has_pid) << c.pattern;
		EXPECT_STREQ(out, c.want) << c.pattern;
	}
}

TEST(CoreName, CutsAtTheFirstFieldThatDoesNotFit)
{
	// After "core." six characters and the terminator are left. The time has ten digits, so it is
	// dropped whole, and the ".x" behind it is not added either.
	char out[12];
	(void)expand_core_pattern("core.%t.x", &fields, out, sizeof(out));
	EXPECT_STREQ(out, "core.");
	std::string longpat(200, 'c');
	char big[CORENAME_MAX_SIZE];
	(void)expand_core_pattern(longpat.c_str(), &fields, big, sizeof(big));
	EXPECT_EQ(std::string(big), std::string(CORENAME_MAX_SIZE - 1, 'c'));
}

TEST(CoreName, NamesAnyProcessSetsStayInTheDirectory)
{
	core_name_fields f = fields;
	// Slashes in the process's own strings turn into "!", while those of the pattern stay.
	f.comm = "../../etc/x";
	f.hostname = "a/b";
	char out[CORENAME_MAX_SIZE];
	(void)expand_core_pattern("/tmp/%e.%h", &f, out, sizeof(out));
	EXPECT_STREQ(out, "/tmp/..!..!etc!x.a!b");
}

TEST(CoreName, SuffixOnlyWhole)
{
	// "abcd.gz" with its terminator fills the eight bytes exactly, so ".1" must change nothing.
	char out[8] = "abcd";
	core_name_append(out, sizeof(out), ".gz");
	EXPECT_STREQ(out, "abcd.gz");
	core_name_append(out, sizeof(out), ".1");
	EXPECT_STREQ(out, "abcd.gz");
}

} // namespace
