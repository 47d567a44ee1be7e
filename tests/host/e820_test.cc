// The boot memory map: sanitising against a per-byte model, range edits,
// the mem= and memmap= options, the free-area search, the early
// reservation table, end of RAM, the PCI gap, resources and the firmware
// map.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "asm/e820.h"
#include "asm/x86_init.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/firmware_map.h"
#include "vorix/init.h"
#include "vorix/ioport.h"

namespace {
// Exercises the boot memory map code by filling global tables, calling an entry point and
// comparing the resulting map, log text or recorded calls. The extern "C" functions supply early
// mapping and bootmem services from heap memory and note their arguments in vectors. Maps,
// reservations and records are globals that outlive a test, so SetUp resets them first. Expected
// maps are written as half-open ranges, and sanitising is also compared with a byte-by-byte model.
// Calls that must stop the machine run in a child process, which leaves the parent's tables
// intact.
struct Call {
	unsigned long a, b;
	bool operator==(const Call &) const = default;
};
// Arguments in call order. bootmem_reserved and remaps hold address and length, active_ranges
// holds first and end page frame, and unmaps holds 0 and the size.
std::vector<Call> bootmem_reserved, active_ranges, remaps, unmaps;
// Maps a physical address to the buffer early_memremap returns for it; an address not entered here
// gives null.
std::map<unsigned long, void *> phys_mem;
// Affects only the nopanic allocator, so a test can make that one fail while __alloc_bootmem still
// works.
bool bootmem_fails;
}  // namespace

extern "C" {
struct boot_params boot_params;
unsigned long max_pfn;
x86_init_ops x86_init = {.resources = {.memory_setup = default_machine_specific_memory_setup}};

void *early_memremap(unsigned long phys, unsigned long size)
{
	// Recorded before the lookup, so a request for an unknown address is seen too.
	remaps.push_back({phys, size});
	auto it = phys_mem.find(phys);
	return it == phys_mem.end() ? nullptr : it->second;
}
void early_iounmap(void *, unsigned long size) { unmaps.push_back({0, size}); }
void *__alloc_bootmem(unsigned long size, unsigned long, unsigned long)
{
	// calloc may return null for size 0, so at least one byte is asked for. The memory comes back
	// zeroed.
	return std::calloc(1, size ? size : 1);
}
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long, unsigned long)
{
	return bootmem_fails ? nullptr : std::calloc(1, size ? size : 1);
}
int reserve_bootmem_generic(unsigned long phys, unsigned long len, int)
{
	bootmem_reserved.push_back({phys, len});
	return 0;
}
void add_active_range(unsigned, unsigned long start_pfn, unsigned long end_pfn)
{
	active_ranges.push_back({start_pfn, end_pfn});
}
}

namespace {

constexpr u64 K = 1024, M = K * K, G = M * K;
constexpr unsigned RAM = E820_RAM, RES = E820_RESERVED, ACPI = E820_ACPI;

// A map entry with equality and printing, so that a whole map can be compared in one assertion and
// shown when it differs.
struct E {
	u64 addr, size;
	unsigned type;
	bool operator==(const E &) const = default;
};
std::ostream &operator<<(std::ostream &os, const E &e)
{
	char buf[80];
	// The end shown is exclusive and wraps for an entry that runs past 2^64: start
	// 0xfffffffffffff000 with size 0x2000 prints an end of 1000.
	std::snprintf(buf, sizeof(buf), "[%llx-%llx t%u]", (unsigned long long)e.addr,
		      (unsigned long long)(e.addr + e.size), e.type);
	return os << buf;
}
using Map = std::vector<E>;
// [start, end) of a type, easier to read than start and size.
E r(u64 start, u64 end, unsigned type) { return {start, end - start, type}; }

void set_map(e820map &m, const Map &v)
{
	// Slots past the new count keep their old contents, so the table must be read through nr_map.
	// The caller must not pass more entries than the table holds.
	m.nr_map = (u32)v.size();
	for (size_t i = 0; i < v.size(); i++)
		m.map[i] = {v[i].addr, v[i].size, v[i].type};
}
Map get_map(const e820map &m)
{
	Map v;
	for (u32 i = 0; i < m.nr_map; i++)
		v.push_back({m.map[i].addr, m.map[i].size, m.map[i].type});
	return v;
}

// Runs the sanitiser on a plain array and copies the result back into v, also after a refusal, so
// a test can check that a refused map comes back unchanged.
int sanitize(Map &v, int cap = E820MAX)
{
	// Sized for the larger of the input and cap, so a test may pass more entries than cap without
	// overrunning the buffer itself.
	std::vector<e820entry> buf(std::max<size_t>(v.size(), (size_t)cap));
	for (size_t i = 0; i < v.size(); i++)
		buf[i] = {v[i].addr, v[i].size, v[i].type};
	u32 nr = (u32)v.size();
	int ret = sanitize_e820_map(buf.data(), cap, &nr);
	v.clear();
	for (u32 i = 0; i < nr; i++)
		v.push_back({buf[i].addr, buf[i].size, buf[i].type});
	return ret;
}

// Each byte gets the highest type of the entries covering it; maximal runs
// of one type are the entries.
Map highest_type_per_byte(const Map &in, u64 span)
{
	// Type 0 stands for a byte no entry covers and produces no output. Entries must end at or
	// before span, since they index this vector directly.
	std::vector<unsigned> t(span, 0);
	for (const E &e : in)
		for (u64 x = e.addr; x < e.addr + e.size; x++)
			t[x] = std::max(t[x], e.type);
	Map out;
	for (u64 x = 0; x < span;) {
		// One pass takes the run [x, y) of equal type. RAM on 0-70 with a reserved 10-20 gives [0,
		// 10), [10, 20) and [20, 70). The byte at x matches itself, so y moves on by at least one
		// and the loop ends.
		u64 y = x;
		while (y < span && t[y] == t[x])
			y++;
		if (t[x])
			out.push_back(r(x, y, t[x]));
		x = y;
	}
	return out;
}

// Finds the registered early option with exactly this name and returns what its handler returns.
int early_option(const char *name, const char *value)
{
	for (const setup_option *p = __start___setup; p < __stop___setup; p++) {
		if (p->early && !std::strcmp(p->str, name)) {
			// The handler takes a writable string, so it gets a copy with its terminating zero.
			// The copy is gone once this returns.
			std::vector<char> buf(value, value + std::strlen(value) + 1);
			return p->setup_func(buf.data());
		}
	}
	// Marks the test as failed by itself, so a missing handler does not depend on the caller
	// checking -1.
	ADD_FAILURE() << "no early option " << name;
	return -1;
}

// Serves two kinds of table with different ends: early reservations have an exclusive end,
// resources an inclusive one.
struct Res {
	u64 start, end;
	std::string name;
	bool operator==(const Res &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Res &x)
{
	char buf[120];
	std::snprintf(buf, sizeof(buf), "{%llx-%llx '%s'}", (unsigned long long)x.start,
		      (unsigned long long)x.end, x.name.c_str());
	return os << buf;
}

// The table as early_res_to_bootmem lists it; [0, 0) reserves nothing.
std::vector<Res> early_res_list()
{
	(void)host_log_take();
	// The log was drained just before, so what is taken next is this one listing. Callers lose
	// pending log text and must take what they need beforehand.
	early_res_to_bootmem(0, 0);
	std::string log = host_log_take();
	std::vector<Res> v;
	// Matches an entry that overlaps nothing: number, start and end in ten hex digits, padding,
	// then the name up to the closing <c>. The greedy padding leaves an empty third group for an
	// entry without a name.
	static const std::regex line(R"(<6>  #\d+ \[([0-9a-f]{10}) - ([0-9a-f]{10})\] +(.*)<c>\n)");
	for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
		v.push_back({std::stoull((*it)[1], nullptr, 16), std::stoull((*it)[2], nullptr, 16),
			     (*it)[3]});
	return v;
}

// Back to the start-up state: only the BIOS data page.
void reset_early_res()
{
	// Works from a copy because freeing changes the table. free_early wants the exact start and
	// end of an entry, which the listing supplies. The BIOS page is freed with the rest and then
	// put back.
	auto v = early_res_list();
	for (auto it = v.rbegin(); it != v.rend(); ++it)
		free_early(it->start, it->end);
	reserve_early(0, 0x1000, "BIOS data page");
}

// Lists direct children in sibling order, with inclusive ends; a null name becomes an empty
// string.
std::vector<Res> children(const resource *parent)
{
	std::vector<Res> v;
	for (const resource *c = parent->child; c; c = c->sibling)
		v.push_back({c->start, c->end, c->name ? c->name : ""});
	return v;
}

// Counts by asking for rising indexes until one is refused. SetUp does not clear the firmware map,
// so tests take this count first and address their own entries relative to it.
int fw_count()
{
	char buf[64];
	int n = 0;
	while (firmware_map_show((unsigned)n, "start", buf, sizeof(buf)) >= 0)
		n++;
	return n;
}
std::string fw_show(int index, const char *file)
{
	char buf[64];
	ssize_t n = firmware_map_show((unsigned)index, file, buf, sizeof(buf));
	// The text is cut by the returned length. ERR covers an index past the end as well as an
	// unknown attribute name.
	return n < 0 ? "ERR" : std::string(buf, (size_t)n);
}

class E820 : public ::testing::Test {
protected:
	void SetUp() override
	{
		set_map(e820, {});
		set_map(e820_saved, {});
		// Raised by the mem= and memmap= handlers. Left set, it would make finish_e820_parsing
		// treat the next test's map as user-defined.
		userdef = 0;
		max_pfn = 0;
		// Lists the reservations through the host log, which is one reason the log is drained at
		// the very end.
		reset_early_res();
		// Cuts the first link and so drops the whole tree; the resource objects themselves are not
		// touched.
		iomem_resource.child = nullptr;
		bootmem_reserved.clear();
		active_ranges.clear();
		remaps.clear();
		unmaps.clear();
		phys_mem.clear();
		bootmem_fails = false;
		(void)host_log_take();
	}
};

// A 2 GB machine as firmware reports it.
const Map machine_2g = {r(0, 0x9f000, RAM), r(0xf0000, 0x100000, RES), r(0x100000, 2 * G, RAM),
			r(0xfec00000, 0xfec01000, RES)};

// ---- Sanitising -------------------------------------------------------

TEST_F(E820, SanitiseEdgeCases)
{
	// For the refused cases out repeats in, since a refusal must leave the map as it was.
	struct Case {
		const char *what;
		Map in;
		int ret;
		Map out;
	} cases[] = {
		{"higher type wins the overlap", {r(0, 0x9f000, RAM), r(0x9e000, 0xa0000, RES)}, 0,
		 {r(0, 0x9e000, RAM), r(0x9e000, 0xa0000, RES)}},
		{"abutting RAM merges", {r(0x1000, 0x2000, RAM), r(0x2000, 0x5000, RAM)}, 0,
		 {r(0x1000, 0x5000, RAM)}},
		{"sorted, empty entries dropped",
		 {r(0x8000, 0x9000, ACPI), r(0x10, 0x10, RES), r(0, 0x1000, RAM)}, 0,
		 {r(0, 0x1000, RAM), r(0x8000, 0x9000, ACPI)}},
		{"kernel-reserved beats RAM, hole in the middle",
		 {r(0, 0x10000, RAM), r(0x4000, 0x5000, E820_RESERVED_KERN)}, 0,
		 {r(0, 0x4000, RAM), r(0x4000, 0x5000, E820_RESERVED_KERN), r(0x5000, 0x10000, RAM)}},
		{"one entry is refused", {r(0, 0x1000, RAM)}, -1, {r(0, 0x1000, RAM)}},
		{"an end past 2^64 is refused", {r(0, 0x1000, RAM), {~0ULL - 0xfff, 0x2000, RAM}}, -1,
		 {r(0, 0x1000, RAM), {~0ULL - 0xfff, 0x2000, RAM}}},
		{"an end at the very top is fine", {r(0, 0x1000, RAM), r(~0ULL - 0xfff, ~0ULL, RES)},
		 0, {r(0, 0x1000, RAM), r(~0ULL - 0xfff, ~0ULL, RES)}},
	};
	for (auto &c : cases) {
		Map v = c.in;
		EXPECT_EQ(sanitize(v), c.ret) << c.what;
		EXPECT_EQ(v, c.out) << c.what;
	}
}

TEST_F(E820, SanitiseMatchesHighestTypePerByteOnRandomMaps)
{
	// The fixed seed gives the same maps on each run, so a reported iteration can be reproduced.
	std::mt19937 rng(1234);
	const unsigned types[] = {1, 2, 3, 4, 5, 128};
	for (int iter = 0; iter < 3000; iter++) {
		Map in;
		// Gives 2 to 60 entries. One alone would be refused, and 60 entries have 120 end points
		// and thus at most 119 ranges, which stays below the capacity of 128.
		int n = 2 + (int)(rng() % 59);
		// Starts reach 199 and sizes 39, so the last possible end is 238, inside the 240 bytes of
		// the model. Size 0 is possible and tests that empty entries vanish.
		for (int i = 0; i < n; i++)
			in.push_back({rng() % 200, rng() % 40, types[rng() % 6]});
		Map out = in;
		ASSERT_EQ(sanitize(out), 0);
		ASSERT_EQ(out, highest_type_per_byte(in, 240)) << "iteration " << iter;
	}
}

TEST_F(E820, SanitiseStopsAtCapacity)
{
	// Seven ranges come out of these four; capacity 4 keeps the first four.
	Map in = {r(0, 70, RAM), r(10, 20, RES), r(30, 40, ACPI), r(50, 60, RES)};
	Map out = in;
	ASSERT_EQ(sanitize(out, 4), 0);
	Map all = highest_type_per_byte(in, 80);
	// The ranges are 0-10, 10-20, 20-30, 30-40, 40-50, 50-60 and 60-70, so the cut result ends at
	// 40.
	ASSERT_EQ(all.size(), 7u);
	EXPECT_EQ(out, Map(all.begin(), all.begin() + 4));
}

TEST_F(E820, SanitiseWithMoreEntriesThanCapacityIsFatal)
{
	Map in = {r(0, 1, RAM), r(2, 3, RAM), r(4, 5, RAM)};
	// The buffer has room for all three entries, so the abort comes from the count exceeding the
	// capacity of 2 and not from an overrun.
	EXPECT_EXIT(sanitize(in, 2), ::testing::KilledBySignal(SIGILL), "");
}

// ---- Range edits ------------------------------------------------------

TEST_F(E820, UpdateRange)
{
	struct Case {
		const char *what;
		Map in;
		// A size that would carry the end past 2^64 is cut. Start 0x2000 with size ~0 therefore
		// reaches the top and retypes 0x2000-0x3000 of the entry.
		u64 start, size;
		unsigned from, to;
		// Bytes retyped, not entries.
		u64 changed;
		// Order counts, as the result is not sorted. The old entry is trimmed in place and new
		// pieces go to the end: in the head case RAM 0x6000-0x8000 stays first and the reserved
		// 0x4000-0x6000 follows it.
		Map out;
	} cases[] = {
		{"whole entry", {r(0x1000, 0x3000, RAM)}, 0, 0x4000, RAM, RES, 0x2000,
		 {r(0x1000, 0x3000, RES)}},
		{"strictly inside", {r(0, 0x10000, RAM)}, 0x4000, 0x1000, RAM, RES, 0x1000,
		 {r(0, 0x4000, RAM), r(0x4000, 0x5000, RES), r(0x5000, 0x10000, RAM)}},
		{"over the head", {r(0x4000, 0x8000, RAM)}, 0x2000, 0x4000, RAM, RES, 0x2000,
		 {r(0x6000, 0x8000, RAM), r(0x4000, 0x6000, RES)}},
		{"over the tail", {r(0x4000, 0x8000, RAM)}, 0x6000, 0x4000, RAM, RES, 0x2000,
		 {r(0x4000, 0x6000, RAM), r(0x6000, 0x8000, RES)}},
		{"other types untouched", {r(0, 0x1000, RES)}, 0, 0x1000, RAM, ACPI, 0,
		 {r(0, 0x1000, RES)}},
		{"size clipped at the top", {r(0x1000, 0x3000, RAM)}, 0x2000, ~0ULL, RAM, RES, 0x1000,
		 {r(0x1000, 0x2000, RAM), r(0x2000, 0x3000, RES)}},
	};
	for (auto &c : cases) {
		set_map(e820, c.in);
		EXPECT_EQ(e820_update_range(c.start, c.size, c.from, c.to), c.changed) << c.what;
		EXPECT_EQ(get_map(e820), c.out) << c.what;
	}
}

TEST_F(E820, UpdateRangeReportsAndSavedMapIsSeparate)
{
	set_map(e820, {r(0, 0x10000, RAM)});
	set_map(e820_saved, {r(0, 0x10000, RAM)});
	(void)host_log_take();
	e820_update_range_saved(0x4000, 0x1000, RAM, RES);
	EXPECT_EQ(host_log_take(), "<7>e820 update range: 0000000000004000 - 0000000000005000 "
				   "<c>(usable)<c> ==> <c>(reserved)<c>\n");
	// The working map keeps its single entry, while the same edit splits the saved map in three.
	EXPECT_EQ(get_map(e820), Map{r(0, 0x10000, RAM)});
	EXPECT_EQ(get_map(e820_saved).size(), 3u);
}

TEST_F(E820, UpdateRangeOnFullTableLosesThePieces)
{
	Map full;
	// Uses up all slots, so that splitting the first entry has nowhere to put the new pieces.
	for (u64 i = 0; i < E820MAX; i++)
		full.push_back(r(i * 0x10000, i * 0x10000 + 0x8000, RAM));
	set_map(e820, full);
	(void)host_log_take();
	EXPECT_EQ(e820_update_range(0x2000, 0x1000, RAM, RES), 0x1000u);
	EXPECT_EQ(e820.nr_map, (u32)E820MAX);
	// The entry is already cut back to 0x2000 when adding fails, so 0x2000-0x8000 is no longer in
	// the map. The return value still counts the 0x1000 bytes asked for.
	EXPECT_EQ(get_map(e820)[0], r(0, 0x2000, RAM));
	EXPECT_NE(host_log_take().find("<3>Ooops! Too many entries in the memory map!\n"),
		  std::string::npos);
}

TEST_F(E820, UpdateRangeToTheSameTypeIsFatal)
{
	EXPECT_EXIT(e820_update_range(0, 0x1000, RAM, RAM), ::testing::KilledBySignal(SIGILL), "");
}

TEST_F(E820, RemoveRange)
{
	struct Case {
		const char *what;
		Map in;
		u64 start, size;
		// With 0 the type passed to the call, RAM in all rows, is ignored and a reserved entry
		// goes as well.
		int checktype;
		u64 removed;
		// An entry covered completely is zeroed but keeps its slot, so the expected map still has
		// one element, {0, 0, 0}.
		Map out;
	} cases[] = {
		{"strictly inside leaves two", {r(0, 0x10000, RAM)}, 0x4000, 0x1000, 1, 0x1000,
		 {r(0, 0x4000, RAM), r(0x5000, 0x10000, RAM)}},
		{"whole entry is cleared", {r(0x1000, 0x2000, RAM)}, 0, 0x4000, 1, 0x1000, {{0, 0, 0}}},
		{"over the head", {r(0x4000, 0x8000, RAM)}, 0x2000, 0x4000, 1, 0x2000,
		 {r(0x6000, 0x8000, RAM)}},
		{"over the tail", {r(0x4000, 0x8000, RAM)}, 0x6000, 0x4000, 1, 0x2000,
		 {r(0x4000, 0x6000, RAM)}},
		{"type checked", {r(0, 0x1000, RES)}, 0, 0x2000, 1, 0, {r(0, 0x1000, RES)}},
		{"type not checked", {r(0, 0x1000, RES)}, 0, 0x2000, 0, 0x1000, {{0, 0, 0}}},
	};
	for (auto &c : cases) {
		set_map(e820, c.in);
		EXPECT_EQ(e820_remove_range(c.start, c.size, RAM, c.checktype), c.removed) << c.what;
		EXPECT_EQ(get_map(e820), c.out) << c.what;
	}
}

// ---- Reading the map --------------------------------------------------

void set_boot_table(const Map &v)
{
	// The count field is one byte, so a table of 256 or more entries would be stored with a wrong
	// count.
	boot_params.e820_entries = (u8)v.size();
	for (size_t i = 0; i < v.size(); i++)
		boot_params.e820_map[i] = {v[i].addr, v[i].size, v[i].type};
}

TEST_F(E820, FirmwareTableIsSanitisedSavedAndPrinted)
{
	set_boot_table({r(0, 0x9f000, RAM), r(0x9e000, 0xa0000, RES), r(M, 128 * M, RAM)});
	// The firmware ranges overlap at 0x9e000-0x9f000. The higher type takes that part, so RAM ends
	// at 0x9e000 in both maps and in the printout.
	setup_memory_map();
	Map want = {r(0, 0x9e000, RAM), r(0x9e000, 0xa0000, RES), r(M, 128 * M, RAM)};
	EXPECT_EQ(get_map(e820), want);
	EXPECT_EQ(get_map(e820_saved), want);
	EXPECT_EQ(boot_params.e820_entries, 3);
	EXPECT_EQ(host_log_take(),
		  "<6>BIOS-provided physical RAM map:\n"
		  "<6> BIOS-e820: 0000000000000000 - 000000000009e000 <c>(usable)<c>\n"
		  "<6> BIOS-e820: 000000000009e000 - 00000000000a0000 <c>(reserved)<c>\n"
		  "<6> BIOS-e820: 0000000000100000 - 0000000008000000 <c>(usable)<c>\n");
}

TEST_F(E820, FallbackMemorySizes)
{
	// These tables are refused, either for having fewer than two entries or for an end past 2^64,
	// and the two size fields, both in KB, are used in their place.
	struct Case {
		Map table;
		u32 alt_mem_k;
		u16 ext_mem_k;
		const char *who;
		// The larger size wins and a tie goes to BIOS-e801. For example 0x1f000 KB against 0x3c00
		// KB gives 124 MB of RAM starting at 1 MB.
		u64 high_size;
	} cases[] = {
		{{r(0, 0x1000, RAM)}, 0x1f000, 0x3c00, "BIOS-e801", 0x1f000 * K},
		{{r(0, 0x1000, RAM)}, 0x3c00, 0x3c00, "BIOS-e801", 0x3c00 * K},
		{{}, 0x100, 0xfc00, "BIOS-88", 0xfc00 * K},
		{{r(0, 0x1000, RAM), {~0ULL - 0xfff, 0x2000, RAM}}, 0x1000, 0, "BIOS-e801", 0x1000 * K},
	};
	for (auto &c : cases) {
		set_map(e820, {r(0x5000, 0x6000, ACPI)});	// thrown away
		set_boot_table(c.table);
		boot_params.alt_mem_k = c.alt_mem_k;
		boot_params.screen_info.ext_mem_k = c.ext_mem_k;
		EXPECT_STREQ(default_machine_specific_memory_setup(), c.who);
		EXPECT_EQ(get_map(e820), (Map{r(0, 0x9f000, RAM), {M, c.high_size, RAM}})) << c.who;
	}
}

TEST_F(E820, ExtendedMapFromSetupData)
{
	// Sixteen bytes of header and three entries of twenty bytes. The array is aligned because it
	// is read through a setup_data pointer.
	alignas(8) unsigned char rec[16 + 3 * 20] = {};
	auto *sd = (setup_data *)rec;
	sd->type = SETUP_E820_EXT;
	sd->len = 3 * 20;
	auto *ext = (e820entry *)sd->data;
	ext[0] = {M, 15 * M, RAM};
	ext[1] = {~0ULL - 0xfff, 0x2000, RAM};	// stops the list
	// Valid in itself, but it comes after the entry that stops the list, so 32-33 MB must be
	// missing from the result.
	ext[2] = {32 * M, M, RAM};
	set_map(e820, {r(0, 0x9f000, RAM)});
	parse_e820_ext(sd, 0x7000);
	EXPECT_EQ(get_map(e820), (Map{r(0, 0x9f000, RAM), r(M, 16 * M, RAM)}));
	// The record is 76 bytes and fits in the page the caller already has, so it is read in place
	// without a mapping.
	EXPECT_TRUE(remaps.empty());
	EXPECT_NE(host_log_take().find("<6>extended physical RAM map:\n<6> extended: "),
		  std::string::npos);
}

TEST_F(E820, LongSetupDataRecordIsMappedWhole)
{
	// The entries take 4200 bytes, 4216 with the header, which is more than the 4096-byte page the
	// caller holds.
	const u32 n = 210, len = n * 20;
	std::vector<unsigned char> page(4096), whole(16 + len);
	auto *first = (setup_data *)page.data();
	first->len = len;	// entries not valid in the caller's page copy
	auto *full = (setup_data *)whole.data();
	full->len = len;
	for (u32 i = 0; i < n; i++)
		((e820entry *)full->data)[i] = {(u64)i * 0x1000, 0x1000, RAM};
	// The entries exist only in the buffer at this address. Reading on in the first page would
	// find zeros, so the merged map below proves that the mapped record was used.
	phys_mem[0x9000] = whole.data();
	parse_e820_ext(first, 0x9000);
	EXPECT_EQ(remaps, (std::vector<Call>{{0x9000, 16 + len}}));
	// The unmap must cover the same length as the mapping.
	EXPECT_EQ(unmaps, (std::vector<Call>{{0, 16 + len}}));
	// 128 fit; the merged result is one RAM range.
	EXPECT_EQ(get_map(e820), Map{r(0, E820MAX * 0x1000, RAM)});
}

// ---- Command line -----------------------------------------------------

TEST_F(E820, MemLimitsUsableRam)
{
	set_map(e820, machine_2g);
	// The limit is an address and not an amount: RAM from 1 MB to 2 GB is cut at 512 MB, while the
	// reserved range near 4 GB stays.
	EXPECT_EQ(early_option("mem", "512M"), 0);
	// The edited map is sorted, merged and printed here, so this must come after the last option.
	finish_e820_parsing();
	EXPECT_EQ(get_map(e820), (Map{r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, 512 * M, RAM),
				      r(0xfec00000, 0xfec01000, RES)}));
	std::string log = host_log_take();
	EXPECT_NE(log.find("<6>user-defined physical RAM map:\n"), std::string::npos);
	EXPECT_NE(log.find("<6> user: 0000000000100000 - 0000000020000000 <c>(usable)<c>\n"),
		  std::string::npos);
}

TEST_F(E820, MemmapForms)
{
	struct Case {
		// Applied in order to one map. exactmap empties it, and the values after it build a new
		// one.
		std::vector<const char *> values;
		// The separator picks the type: @ adds RAM, # marks ACPI, $ reserves, and a bare size is a
		// limit. 64M$0x10000000 thus cuts 256-320 MB out of the RAM around it.
		Map out;
	} cases[] = {
		{{"64M$0x10000000"},
		 {r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, 256 * M, RAM), r(256 * M, 320 * M, RES),
		  r(320 * M, 2 * G, RAM), r(0xfec00000, 0xfec01000, RES)}},
		{{"1M#16M"},
		 {r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, 16 * M, RAM), r(16 * M, 17 * M, ACPI),
		  r(17 * M, 2 * G, RAM), r(0xfec00000, 0xfec01000, RES)}},
		{{"exactmap", "640K@0", "511M@1M"}, {r(0, 640 * K, RAM), r(M, 512 * M, RAM)}},
		{{"1G"}, {r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, G, RAM),
			  r(0xfec00000, 0xfec01000, RES)}},
	};
	for (auto &c : cases) {
		set_map(e820, machine_2g);
		userdef = 0;
		for (const char *v : c.values)
			EXPECT_EQ(early_option("memmap", v), 0) << v;
		finish_e820_parsing();
		EXPECT_EQ(get_map(e820), c.out) << c.values[0];
	}
}

TEST_F(E820, RefusedOptions)
{
	struct Case {
		const char *opt, *value;
		// Expected flag after the refusal. A value that starts with no number leaves it at 0;
		// mem=0 and the value with trailing text have raised it by the time they are refused.
		int userdef;
		Map out;
	} cases[] = {
		{"mem", "nopentium", 0, machine_2g},
		{"mem", "0", 1, machine_2g},
		{"memmap", "lots", 0, machine_2g},
		// Applied, then refused for the text left over.
		{"memmap", "1M@3Gx", 1, [] {
			 Map m = machine_2g;
			 m.push_back(r(3 * G, 3 * G + M, RAM));
			 return m;
		 }()},
	};
	for (auto &c : cases) {
		set_map(e820, machine_2g);
		userdef = 0;
		EXPECT_EQ(early_option(c.opt, c.value), -EINVAL) << c.value;
		EXPECT_EQ(userdef, c.userdef) << c.value;
		EXPECT_EQ(get_map(e820), c.out) << c.value;
	}
	// The log is not drained inside the loop, so the message from the first row is still there.
	EXPECT_NE(host_log_take().find("<4>mem=nopentium ignored! (only supported on x86_32)\n"),
		  std::string::npos);
}

// A limit at or below the end of the kernel image would leave start-up no
// memory above the image for its page tables: refused, map kept; a limit
// past the end is applied.
TEST_F(E820, LimitAtOrBelowTheKernelEndRefused)
{
	struct Case {
		const char *opt, *value;
		int result;
	} cases[] = {
		{"mem", "1M", -EINVAL},	 {"mem", "16M", -EINVAL},   {"mem", "17M", -EINVAL},
		{"memmap", "8M", -EINVAL}, {"mem", "17412K", 0},	    {"memmap", "18M", 0},
	};
	// 17 MB is 0x1100000, the address in the message, and 17408 KB. A limit of 17M is still
	// refused, and 17412K, one 4 KB page more, is accepted.
	e820_kernel_end = 17 * M;
	for (auto &c : cases) {
		set_map(e820, machine_2g);
		userdef = 0;
		host_log_take();
		EXPECT_EQ(early_option(c.opt, c.value), c.result) << c.value;
		std::string log = host_log_take();
		if (c.result) {
			EXPECT_EQ(get_map(e820), machine_2g) << c.value;
			EXPECT_EQ(log, std::string("<4>") + c.opt + "=" + c.value +
					   " refused: the kernel image ends at 0x1100000, all memory kept\n");
		} else {
			// An accepted limit changes the map at once, before finish_e820_parsing runs.
			EXPECT_NE(get_map(e820), machine_2g) << c.value;
			EXPECT_EQ(log.find("refused"), std::string::npos) << c.value;
		}
	}
	// SetUp does not reset this one, so a value left here would make later tests refuse small
	// limits.
	e820_kernel_end = 0;
}

TEST_F(E820, UserMapOfOneEntryPanics)
{
	set_map(e820, machine_2g);
	ASSERT_EQ(early_option("memmap", "exactmap"), 0);
	ASSERT_EQ(early_option("memmap", "512M@0"), 0);
	// exactmap dropped the firmware map and the second option added one entry. The sanitiser
	// refuses a single entry, and for a user map that ends in a panic, seen here as exit code 99.
	EXPECT_EXIT(finish_e820_parsing(), ::testing::ExitedWithCode(99),
		    "Invalid user supplied memory map");
}

TEST_F(E820, UntouchedMapIsNotReprinted)
{
	set_map(e820, machine_2g);
	finish_e820_parsing();
	// Without an option userdef stays 0, and the map is neither merged again nor printed.
	EXPECT_EQ(host_log_take(), "");
}

// ---- Range questions --------------------------------------------------

TEST_F(E820, AnyAndAllMapped)
{
	set_map(e820, {r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, 2 * M, RAM), r(2 * M, 3 * M, RAM)});
	EXPECT_EQ(e820_any_mapped(0x9e000, 0xa0000, RAM), 1);
	// Type 0 accepts an entry of any type. The range is exactly the hole between two entries, and
	// since ends are exclusive it touches neither; one byte more, as in the next check, reaches
	// the reserved entry.
	EXPECT_EQ(e820_any_mapped(0x9f000, 0xf0000, 0), 0);
	EXPECT_EQ(e820_any_mapped(0x9f000, 0xf0001, 0), 1);
	EXPECT_EQ(e820_any_mapped(0xf0000, M, RAM), 0);
	// Two adjoining RAM entries cover the range together; no single entry has to.
	EXPECT_EQ(e820_all_mapped(M, 3 * M, RAM), 1);
	EXPECT_EQ(e820_all_mapped(0, M, RAM), 0);
	// With type 0 the reserved and the RAM part count together, so the change of type at 1 MB is
	// no gap.
	EXPECT_EQ(e820_all_mapped(0xf0000, 2 * M, 0), 1);
}

TEST_F(E820, ActiveRegionsAreWholePagesInsideTheWindow)
{
	set_map(e820, {r(0x500, 0x9f000, RAM), r(M, M + 0x800, RAM), r(2 * M, 64 * M, RAM),
		       r(64 * M, 65 * M, RES)});
	e820_register_active_regions(0, 0x10, 0x2000);
	// The first entry rounds inward to frames 1-0x9f, and the window lifts the start to 0x10. The
	// half page at 1 MB holds no whole frame. 2-64 MB is frames 0x200-0x4000, cut at 0x2000, and
	// the reserved entry is ignored.
	EXPECT_EQ(active_ranges, (std::vector<Call>{{0x10, 0x9f}, {0x200, 0x2000}}));
}

// ---- Free memory for start-up -----------------------------------------

// RAM below 640 KB and from 1 MB to 128 MB, the BIOS data page and an
// image at 16 MB reserved.
void small_machine()
{
	set_map(e820, {r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, 128 * M, RAM)});
	// early_reserve_e820 edits both maps, so the saved one must start with the same entries.
	set_map(e820_saved, get_map(e820));
	reserve_early(16 * M, 20 * M, "TEXT DATA BSS");
}

TEST_F(E820, FindArea)
{
	small_machine();
	struct Case {
		// The lowest address that fits, or ~0ULL for none; as an end, ~0ULL means no limit. In the
		// last row, rounding the start up to 4 KB would wrap to 0.
		u64 start, end, size, align, want;
	} cases[] = {
		{0, ~0ULL, 0x1000, 0x1000, 0x1000},		// steps over the BIOS page
		{0, ~0ULL, M, M, M},				// first entry too small
		{16 * M, ~0ULL, 0x1000, 0x1000, 20 * M},	// steps over the image
		{0, M, M, 0x1000, ~0ULL},			// nothing below the limit
		{0, ~0ULL, 200 * M, 0x1000, ~0ULL},
		{127 * M, ~0ULL, 2 * M, 0x1000, ~0ULL},	// runs past the entry
		{~0ULL - 0x10, ~0ULL, 0x1000, 0x1000, ~0ULL},	// aligning up overflows
	};
	for (auto &c : cases)
		EXPECT_EQ(find_e820_area(c.start, c.end, c.size, c.align), c.want)
			<< std::hex << c.start << " " << c.size;
}

TEST_F(E820, FindAreaSize)
{
	small_machine();
	// Ends one byte past a page boundary. With 4 KB alignment the next start is 0x7ff1000, which
	// leaves 0xf000 up to the end of RAM at 0x8000000; with 1 MB alignment it is 0x8000000 itself.
	reserve_early(0x7000000, 0x7ff0001, "X");
	struct Case {
		// size is the length of the free run from the address found up to the next reservation or
		// the end of the entry. From 1 MB it stops at the image at 16 MB, so it is 15 MB.
		u64 start, align, want, size;
	} cases[] = {
		{0, 0x1000, 0x1000, 0x9e000},		// restarts after the BIOS page
		{M, 0x1000, M, 15 * M},			// cut before the image
		{16 * M, 0x1000, 20 * M, 0x7000000 - 20 * M},	// restarts after it
		{17 * M, 0x1000, 20 * M, 0x7000000 - 20 * M},	// from inside it
		{0x7000000, 0x1000, 0x7ff1000, 0xf000},
		// Aligning up past X's end leaves nothing of the last entry.
		{0x7000000, M, ~0ULL, 0},
	};
	for (auto &c : cases) {
		u64 size = 0;
		EXPECT_EQ(find_e820_area_size(c.start, &size, c.align), c.want) << std::hex << c.start;
		// On failure only the returned address is checked.
		if (c.want != ~0ULL) {
			EXPECT_EQ(size, c.size) << std::hex << c.start;
		}
	}
}

TEST_F(E820, EarlyReserveTakesTheTopOfTheFirstLargeEnoughArea)
{
	small_machine();
	(void)host_log_take();
	// The free run of 1-16 MB is too small for 32 MB. The next one, 20-128 MB, is large enough,
	// and its top gives 128 - 32 = 96 MB.
	EXPECT_EQ(early_reserve_e820(0, 32 * M, 0x1000), 96 * M);
	Map want = {r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, 96 * M, RAM), r(96 * M, 128 * M, RES)};
	EXPECT_EQ(get_map(e820), want);
	EXPECT_EQ(get_map(e820_saved), want);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<6>update e820 for early_reserve_e820\n<6>modified physical RAM map:\n"),
		  std::string::npos);

	// Failure is reported as 0 here, unlike the ~0ULL of the search functions, and the map stays
	// as it was.
	EXPECT_EQ(early_reserve_e820(0, 200 * M, 0x1000), 0u);
	EXPECT_EQ(get_map(e820), want);
}

// ---- Early reservations -----------------------------------------------

TEST_F(E820, OverlapAllowedReservationSplitsAroundANewOne)
{
	reserve_early_overlap_ok(0x9f000, M, "BIOS reserved");
	// Falls in the middle of the range before it. That range gives way and is listed as
	// 0x9f000-0xa0000 and 0xb0000-0x100000 under its old name, ahead of the new entry.
	reserve_early(0xa0000, 0xb0000, "RAMDISK");
	EXPECT_EQ(early_res_list(), (std::vector<Res>{{0, 0x1000, "BIOS data page"},
						      {0x9f000, 0xa0000, "BIOS reserved"},
						      {0xb0000, M, "BIOS reserved"},
						      {0xa0000, 0xb0000, "RAMDISK"}}));
	// The pieces still give way; one wholly covered disappears.
	reserve_early(0xc0000, M, "TOP");
	// Matches the remaining lower piece exactly, so nothing of it is left. The listing follows
	// table order and not addresses, which puts LOW last.
	reserve_early(0x9f000, 0xa0000, "LOW");
	EXPECT_EQ(early_res_list(), (std::vector<Res>{{0, 0x1000, "BIOS data page"},
						      {0xa0000, 0xb0000, "RAMDISK"},
						      {0xb0000, 0xc0000, "BIOS reserved"},
						      {0xc0000, M, "TOP"},
						      {0x9f000, 0xa0000, "LOW"}}));
}

TEST_F(E820, ReservationNamesEmptyRangesAndFreeing)
{
	// An empty range takes no slot and does not show up in the listing.
	reserve_early(0x5000, 0x5000, "EMPTY");
	reserve_early(0x2000, 0x3000, "ABCDEFGHIJKLMNOPQRS");
	reserve_early(0x4000, 0x5000, "SECOND");
	free_early(0x2000, 0x3000);
	// A later reservation without a name must not inherit a stale one.
	reserve_early(0x8000, 0x9000, nullptr);
	reserve_early(0x9000, 0xa000, "NEXT");
	// Freeing an entry in the middle keeps the order of the rest: NEXT follows SECOND, and the
	// unnamed range added afterwards comes last.
	free_early(0x8000, 0x9000);
	reserve_early(0x6000, 0x7000, nullptr);
	EXPECT_EQ(early_res_list(), (std::vector<Res>{{0, 0x1000, "BIOS data page"},
						      {0x4000, 0x5000, "SECOND"},
						      {0x9000, 0xa000, "NEXT"},
						      {0x6000, 0x7000, ""}}));
	reserve_early(0x2000, 0x3000, "ABCDEFGHIJKLMNOPQRS");
	// A name is kept to 15 characters; the last four of these nineteen are dropped.
	EXPECT_EQ(early_res_list().back().name, "ABCDEFGHIJKLMNO");
}

TEST_F(E820, ReservationPanics)
{
	using ::testing::ExitedWithCode;
	// Ends in the messages are inclusive, so 0x1800 appears as 17ff.
	EXPECT_EXIT(reserve_early(0x800, 0x1800, "NEW"), ExitedWithCode(99),
		    "Overlapping early reservations 800-17ff NEW to 0-fff BIOS data page");
	// Being allowed to overlap lets a range give way to later ones; it does not let it cover a
	// plain reservation that is already there. The null name prints as nothing, hence the two
	// spaces.
	EXPECT_EXIT(reserve_early_overlap_ok(0x800, 0x1800, nullptr), ExitedWithCode(99),
		    "Overlapping early reservations 800-17ff  to 0-fff BIOS data page");
	// An entry is freed by its exact start and end. Half of the BIOS page matches no entry,
	// although it is reserved.
	EXPECT_EXIT(free_early(0, 0x800), ExitedWithCode(99), "free_early on not reserved area: 0-7ff!");
	EXPECT_EXIT(free_early(0x5000, 0x6000), ExitedWithCode(99),
		    "free_early on not reserved area: 5000-5fff!");
}

TEST_F(E820, FullReservationTablePanics)
{
	// Starts at 1 because the BIOS page from SetUp holds one slot already. The stride of 0x10000
	// keeps the ranges apart.
	for (u64 i = 1; i < MAX_EARLY_RES; i++)
		reserve_early(i * 0x10000, i * 0x10000 + 0x1000, "R");
	EXPECT_EQ(early_res_list().size(), (size_t)MAX_EARLY_RES);
	EXPECT_EXIT(reserve_early(0x900000, 0x901000, "ONE TOO MANY"), ::testing::ExitedWithCode(99),
		    "Too many early reservations");
	// Splitting an overlap-allowed entry needs a slot for each part.
	free_early(0x10000, 0x11000);
	free_early(0x20000, 0x21000);
	// Takes one of the two freed slots. The split then needs three, for the part below, the part
	// above and the new range, but even with its own slot given up there are two.
	reserve_early_overlap_ok(0x900000, 0xa00000, "OK");
	EXPECT_EXIT(reserve_early(0x980000, 0x981000, "MIDDLE"), ::testing::ExitedWithCode(99),
		    "Too many early reservations");
}

TEST_F(E820, HandOverToBootmem)
{
	reserve_early_overlap_ok(0x9f000, M, "BIOS reserved");
	reserve_early(16 * M, 32 * M, "TEXT DATA BSS");
	(void)host_log_take();
	// Entries are cut to the window: the BIOS page starts at 0x800 and the image ends at 24 MB.
	early_res_to_bootmem(0x800, 24 * M);
	EXPECT_EQ(host_log_take(),
		  "<6>(3 early reservations) ==> bootmem [0000000800 - 0001800000]\n"
		  "<6>  #0 [0000000000 - 0000001000]   BIOS data page"
		  "<c> ==> [0000000800 - 0000001000]\n"
		  "<6>  #1 [000009f000 - 0000100000]    BIOS reserved"
		  "<c> ==> [000009f000 - 0000100000]\n"
		  "<6>  #2 [0001000000 - 0002000000]    TEXT DATA BSS"
		  "<c> ==> [0001000000 - 0001800000]\n");
	// Pairs of address and length, so 0x9f000-0x100000 is passed on with length 0x61000.
	EXPECT_EQ(bootmem_reserved, (std::vector<Call>{{0x800, 0x800}, {0x9f000, 0x61000},
						      {16 * M, 8 * M}}));
	bootmem_reserved.clear();
	// The window begins where one reservation ends and ends where the image begins. Touching is no
	// overlap, so nothing is handed over, though the entries are still listed.
	early_res_to_bootmem(M, 16 * M);
	EXPECT_TRUE(bootmem_reserved.empty());
	EXPECT_NE(host_log_take().find("BIOS data page<c>\n"), std::string::npos);
}

// ---- End of RAM, the PCI gap ------------------------------------------

TEST_F(E820, EndOfRam)
{
	struct Case {
		Map map;
		// Page frame numbers: 2 GB over 4 KB is 0x80000. low looks at RAM below 4 GB only, so RAM
		// up to 5 GB gives 0x140000 for all but 0x100000 for low.
		unsigned long all, low;
	} cases[] = {
		{{r(0, 0x9f000, RAM), r(M, 2 * G, RAM)}, 0x80000, 0x80000},
		{{r(M, 3 * G, RAM), r(3 * G, 4 * G, RES), r(4 * G, 6 * G, RAM)}, 0x180000, 0xc0000},
		{{r(M, 5 * G, RAM)}, 0x140000, 0x100000},		// straddles 4 GB
		{{r(M, 1ULL << 60, RAM)}, MAXMEM_PFN, 0x100000},	// clipped
		{{r(0, 2 * G, RES)}, 0, 0},
	};
	for (auto &c : cases) {
		set_map(e820, c.map);
		EXPECT_EQ(e820_end_of_ram_pfn(), c.all);
		EXPECT_EQ(e820_end_of_low_ram_pfn(), c.low);
	}
	set_map(e820, cases[0].map);
	(void)host_log_take();
	(void)e820_end_of_ram_pfn();
	EXPECT_EQ(host_log_take(), "<6>last_pfn = 0x80000 max_arch_pfn = 0x400000000\n");
}

TEST_F(E820, PciGap)
{
	struct Case {
		Map map;
		// The start of the largest hole below 4 GB. In the first row it runs from the end of RAM
		// at 0x7ff00000 to 0xfec00000, which is 0x7ed00000 bytes.
		unsigned long start;
		const char *log;
	} cases[] = {
		{{r(0, 0x9f000, RAM), r(0xf0000, M, RES), r(M, 0x7ff00000, RAM),
		  r(0xfec00000, 0xfec01000, RES), r(0xfffc0000, 4 * G, RES)},
		 0x7ff00000, "<6>Allocating PCI resources starting at 7ff00000 (gap: 7ff00000:7ed00000)\n"},
		// Equal holes: the lower one wins.
		{{r(0, 16 * M, RAM), r(32 * M, 48 * M, RES), r(64 * M, 4 * G, RES)},
		 16 * M, "<6>Allocating PCI resources starting at 1000000 (gap: 1000000:1000000)\n"},
		{{r(0, 4 * G, RAM), r(4 * G, 8 * G, RAM)}, 0x200100000,
		 "<3>PCI: Warning: Cannot find a gap in the 32bit address range\n"
		 "PCI: Unassigned devices with 32bit resource registers may break!\n"
		 "<6>Allocating PCI resources starting at 200100000 (gap: 200100000:400000)\n"},
	};
	for (auto &c : cases) {
		set_map(e820, c.map);
		// Needed by the last row, which has no hole. Frame 0x200000 is byte 0x200000000, and the
		// start chosen lies 1 MB above it.
		max_pfn = 0x200000;
		(void)host_log_take();
		e820_setup_gap();
		EXPECT_EQ(pci_mem_start, c.start);
		EXPECT_EQ(host_log_take(), c.log);
	}
}

// ---- Resources and the firmware map ------------------------------------

TEST_F(E820, ResourcesNowLaterAndInTheFirmwareMap)
{
	Map m = {r(0, 0x9f000, RAM),		r(0x9f000, 0xa0000, RES),
		 r(0xf0000, M, RES),		r(M, 0x7ff00000, RAM),
		 r(0xfec00000, 0xfec01000, RES), r(0xfed1c000, 0xfed20000, RES)};
	set_map(e820, m);
	set_map(e820_saved, m);
	// Entries from earlier tests stay in the firmware map, so the new ones are counted and indexed
	// from here.
	int base = fw_count();
	e820_reserve_resources();
	// Ends are inclusive, so the entry ending at 0x9f000 shows 0x9efff. The two reserved ranges
	// above 1 MB are left out at this point.
	EXPECT_EQ(children(&iomem_resource),
		  (std::vector<Res>{{0, 0x9efff, "System RAM"},
				    {0x9f000, 0x9ffff, "reserved"},
				    {0xf0000, 0xfffff, "reserved"},
				    {M, 0x7fefffff, "System RAM"}}));
	for (const resource *c = iomem_resource.child; c; c = c->sibling)
		EXPECT_EQ(c->flags, IORESOURCE_MEM | IORESOURCE_BUSY);

	// The firmware map lists every entry, the chipset window included.
	ASSERT_EQ(fw_count(), base + 6);
	// Entries keep the order of the map, so the sixth and last one is at base + 5.
	EXPECT_EQ(fw_show(base + 5, "start"), "0xfed1c000\n");
	EXPECT_EQ(fw_show(base + 5, "end"), "0xfed1ffff\n");
	EXPECT_EQ(fw_show(base + 5, "type"), "reserved\n");
	EXPECT_EQ(fw_show(base + 3, "type"), "System RAM\n");
	// The index is valid, so the error comes from the attribute name.
	EXPECT_EQ(fw_show(base, "size"), "ERR");

	// A device claimed meanwhile across the end of a reserved range.
	static resource dev = {.start = 0xfec00800, .end = 0xfec01fff, .name = "dev"};
	// The device runs to 0xfec01fff, past the reserved range's last byte at 0xfec00fff. It gets in
	// because that range is not yet in the tree, and it is static because the tree keeps a pointer
	// to it.
	ASSERT_EQ(insert_resource(&iomem_resource, &dev), 0);
	// The map may grow after the resources were made; they stay as made.
	e820_add_region(4 * G, G, RAM);
	e820_reserve_resources_late();
	// The reserved range is widened from 0xfec00fff to 0xfec01fff to take in the whole device. The
	// space from the end of RAM at 0x7ff00000 up to 0x80000000 is claimed as a buffer, and the
	// region added at 4 GB does not appear.
	EXPECT_EQ(children(&iomem_resource),
		  (std::vector<Res>{{0, 0x9efff, "System RAM"},
				    {0x9f000, 0x9ffff, "reserved"},
				    {0xf0000, 0xfffff, "reserved"},
				    {M, 0x7fefffff, "System RAM"},
				    {0x7ff00000, 0x7fffffff, "RAM buffer"},
				    {0xfec00000, 0xfec01fff, "reserved"}}));
	// Five steps from the first child lead to the sixth, the widened range, which has become the
	// device's parent.
	EXPECT_EQ(children(iomem_resource.child->sibling->sibling->sibling->sibling->sibling),
		  (std::vector<Res>{{0xfec00800, 0xfec01fff, "dev"}}));
}

TEST_F(E820, FirmwareMapAdditions)
{
	int base = fw_count();
	EXPECT_EQ(firmware_map_add(0x1000, 0x1fff, "ACPI Tables"), 0);
	EXPECT_EQ(fw_show(base, "start"), "0x1000\n");
	EXPECT_EQ(fw_show(base, "type"), "ACPI Tables\n");
	// The index after the last entry is refused, which shows that one entry was added.
	EXPECT_EQ(fw_show(base + 1, "start"), "ERR");

	// Makes the nopanic bootmem allocation behind firmware_map_add_early return null.
	bootmem_fails = true;
	(void)host_log_take();
	EXPECT_EQ(firmware_map_add_early(0, 0xfff, "System RAM"), -ENOMEM);
	EXPECT_EQ(host_log_take(), "<warning>\n");
	// The failed call leaves no entry behind.
	EXPECT_EQ(fw_count(), base + 1);
	// The end is inclusive, so an end one below the start describes no bytes; that is fatal and
	// not an error return.
	EXPECT_EXIT((void)firmware_map_add(0x2000, 0x1fff, "x"), ::testing::KilledBySignal(SIGILL), "");
}

}  // namespace
