// Object allocator debugging: the boot option, the reports for each kind of
// corruption (word for word), repairs, tracking records, validation and
// the caller listings.
#include <cstdarg>
#include <string>
#include <vector>
#include "host_support.h"
#include "slub_pages.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vx_libc.h"

// Runs the object allocator on the host, damages its slabs on purpose and compares the kernel log
// with the expected text. A typical test makes a cache, allocates, writes where it must not, and
// then frees or allocates again, because the checks run inside those calls. It then takes the log
// and looks at the page's counters and the repaired bytes. The tests share the allocator, the
// jiffies clock, the current processor, the log and the boot option's globals. The fixture
// therefore resets these around each test, and expected addresses are formatted at run time with
// F.
extern "C" int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

// Formats with the kernel's own printf, so that %p reads as in the log.
static std::string F(const char *fmt, ...)
{
	// One formatted line has to fit in 511 characters plus its terminator; a longer expected text
	// would not match the log.
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vx_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

// The log as console lines: continuation markers joined into their line.
static std::vector<std::string> console_lines(const std::string &log)
{
	std::string s;
	for (size_t i = 0; i < log.size(); i++) {
		if (log.compare(i, 3, "<c>") == 0) {
			// Together with the loop's own increment this steps over the three marker characters.
			// For example "<3>a<c>b\n\n" becomes the two lines "<3>ab" and "", and the empty one
			// is kept because the expected lists contain empty lines.
			i += 2;
			continue;
		}
		s += log[i];
	}
	std::vector<std::string> out;
	size_t start = 0;
	// Text after the last newline is not returned, so a line counts once it is finished.
	for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
		out.push_back(s.substr(start, nl - start));
	return out;
}

// Every wanted line appears, whole and in this order.
static testing::AssertionResult lines_in_order(const std::string &log, const std::vector<std::string> &want)
{
	auto lines = console_lines(log);
	size_t at = 0;
	for (const auto &w : want) {
		// The cursor moves forward and does not go back, so other lines may stand between two
		// wanted ones, and a line wanted twice must be logged twice. On failure the message names
		// the first wanted line that was not found after the previous match.
		while (at < lines.size() && lines[at] != w)
			at++;
		if (at == lines.size())
			return testing::AssertionFailure() << "missing (in order): \"" << w << "\"\nlog:\n" << log;
		at++;
	}
	return testing::AssertionSuccess();
}

// The host's current task is the initial one.
static const int host_pid = 0;

static const std::string banner = "<3>=============================================================================";
static const std::string rule = "<3>-----------------------------------------------------------------------------";

// Finds the handler in the table of setup options and calls it as the boot code would, with the
// text that follows the option name.
static int slub_debug_option(const char *value)
{
	// Static, so that a pointer into the text, such as a cache name prefix kept in
	// slub_debug_slabs, can still be read after this returns. The next call overwrites the text. A
	// value may have at most 63 characters.
	static char buf[64];
	vx_strcpy(buf, value);
	for (const setup_option *o = __start___setup; o < __stop___setup; o++)
		if (!vx_strcmp(o->str, "slub_debug"))
			return o->setup_func(buf);
	ADD_FAILURE() << "no slub_debug option";
	return 0;
}

// Puts back the state of a boot without the option. Caches take their debug flags when they are
// created, so a value left behind would change the size and flags of caches made later.
static void reset_slub_debug()
{
	slub_debug = 0;
	slub_debug_slabs = nullptr;
	disable_higher_order_debug = 0;
}

TEST(SlubDebugOption, Values)
{
	struct option_case {
		const char *value;	// the text after the option name
		unsigned long flags;
		const char *prefix;
		int no_higher_order;
		const char *log;
	};
	// No letters gives the default set 0x10d00. Letters add bits in either case: "fz" gives 0x500
	// and "fqu" gives 0x10100, so f is 0x100, z is 0x400 and u is 0x10000. An unknown letter is
	// logged and skipped while the others still count. An "o" keeps the default set and ends the
	// reading, so in "=oz,dentry" neither the z nor the prefix has an effect.
	static const option_case cases[] = {
		{"", 0x10d00, nullptr, 0, ""},
		{"=", 0x10d00, nullptr, 0, ""},
		{"=,dentry", 0x10d00, "dentry", 0, ""},
		{"=O", 0x10d00, nullptr, 1, ""},
		{"=oz,dentry", 0x10d00, nullptr, 1, ""},
		{"=-", 0, nullptr, 0, ""},
		{"=fz,dentry", 0x500, "dentry", 0, ""},
		{"=FzPuT", 0x210d00, nullptr, 0, ""},
		{"=x", 0, nullptr, 0, "<3>slub_debug option 'x' unknown. skipped\n"},
		{"=fqu", 0x10100, nullptr, 0, "<3>slub_debug option 'q' unknown. skipped\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		// Needed between cases: one that expects no prefix would otherwise see "dentry" from the
		// case before.
		reset_slub_debug();
		host_log_take();
		EXPECT_EQ(slub_debug_option(c.value), 1);
		EXPECT_EQ(slub_debug, c.flags);
		if (c.prefix)
			EXPECT_STREQ(slub_debug_slabs, c.prefix);
		else
			EXPECT_EQ(slub_debug_slabs, nullptr);
		EXPECT_EQ(disable_higher_order_debug, c.no_higher_order);
		EXPECT_EQ(host_log_take(), c.log);
	}
	reset_slub_debug();
}

// The caches these tests make need kmalloc; whichever suite runs first brings it up.
class SlubDebug : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The allocator is brought up once per process and its general caches stay, so a suite
		// that runs later must not initialise it again. The processor counts have to be set before
		// kmem_cache_init.
		if (!slab_is_available()) {
			fake::reset();
			fake::nr_cpus = 2;
			nr_cpu_ids = 3;
			kmem_cache_init();
		}
	}
	void SetUp() override
	{
		fake::cpu = 0;
		fake::fail_orders_from = 99;
		// A fixed clock makes the ages in the reports predictable: an object allocated now and
		// reported at 1010 shows age=10.
		jiffies = 1000;
		reset_slub_debug();
		// Drops what earlier tests or the set-up logged, so a test reads its own lines.
		host_log_take();
	}
	void TearDown() override
	{
		reset_slub_debug();
		fake::cpu = 0;
	}
	// Uses EXPECT because gtest's ASSERT macros cannot return from a function that has a result. A
	// null cache is therefore reported as a failure and still handed to the caller.
	static kmem_cache *debug_cache(const char *name, size_t size, unsigned long flags = DEBUG_DEFAULT_FLAGS)
	{
		kmem_cache *s = kmem_cache_create(name, size, 0, flags, nullptr);
		EXPECT_NE(s, nullptr);
		return s;
	}
	// The trailer lines every object report prints for a 32-byte object
	// of a fully debugged cache: hex dumps of the object, red zone and padding.
	static std::vector<std::string> dumps(const u8 *p, const char *object_text, u8 red)
	{
		// The bytes are read when this is called, which is after the report was logged. Where the
		// allocator has repaired or changed the object since, the caller must replace the affected
		// row. The short rows of 8 bytes are filled up with 8 * 3 spaces for the missing hex
		// columns and 8 for the missing text.
		std::string r(8, (char)red);
		return {
			F("<3>  Object 0x%p: ", p) + hex(p, 16) + " " + object_text,
			F("<3>  Object 0x%p: ", p + 16) + hex(p + 16, 16) + " " +
				std::string((const char *)p + 16, 15) + (char)p[31],
			F("<3> Redzone 0x%p: ", p + 32) + hex(p + 32, 8) + std::string(8 * 3, ' ') + " " + r +
				std::string(8, ' '),
			F("<3> Padding 0x%p: ", p + 96) + " 5a 5a 5a 5a 5a 5a 5a 5a" + std::string(8 * 3, ' ') +
				" ZZZZZZZZ        ",
		};
	}
	static std::string hex(const u8 *p, int n)
	{
		std::string s;
		for (int i = 0; i < n; i++)
			s += F(" %02x", p[i]);
		return s;
	}
};

TEST_F(SlubDebug, LayoutOfAFullyDebuggedCache)
{
	kmem_cache *s = debug_cache("layout", 32);
	// User bytes, red zone word, free pointer, two tracking records, padding word.
	EXPECT_EQ(s->inuse, 40);
	// The free pointer lies behind the red zone and not in the object, since the link would
	// otherwise overwrite the poison of a free object.
	EXPECT_EQ(s->offset, 40);
	// 32 user bytes, 8 of red zone, 8 for the free pointer, two records of 24 and 8 of padding
	// make 104. A 4096-byte slab then holds 39 objects and has 40 bytes left over.
	EXPECT_EQ(s->size, 104);
	EXPECT_EQ(oo_objects(s->oo), 39);
	u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(PageError(virt_to_page(p)));
	// The usable size stops at the red zone; a caller that fills what ksize reports must not run
	// into debug data.
	EXPECT_EQ(ksize(p), 32u);
	// A new object reads as poison; its red zone is marked active.
	for (int i = 0; i < 31; i++)
		ASSERT_EQ(p[i], 0x6b);
	// The last poison byte differs from the rest, which is why the loop above stops at 30.
	EXPECT_EQ(p[31], 0xa5);
	for (int i = 32; i < 40; i++)
		ASSERT_EQ(p[i], 0xcc);
	// The record of the free object next to it was cleared at slab creation.
	const track *t = get_track(s, p + s->size, TRACK_ALLOC);
	// The two records lie next to each other, allocation first, so t[1] is the free record. The OR
	// is zero only when the four values are.
	EXPECT_EQ(t[0].addr | t[1].addr | t[0].when | t[1].when, 0u);
	kmem_cache_free(s, p);
	// The free changes the red zone from the active to the inactive pattern. The object has to be
	// looked at before the cache is destroyed.
	for (int i = 32; i < 40; i++)
		ASSERT_EQ(p[i], 0xbb);
	kmem_cache_destroy(s);
	EXPECT_EQ(host_log_take().find("BUG"), std::string::npos);
}

TEST_F(SlubDebug, TrackingRecords)
{
	kmem_cache *s = debug_cache("tracking", 32, SLAB_STORE_USER);
	// Processor 1 rather than 0, so that a recorded value can be told from a cleared record.
	fake::cpu = 1;
	jiffies = 4000;
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// These point into the slab itself, so the same two pointers show the records before and after
	// the free.
	track *alloc = get_track(s, p, TRACK_ALLOC), *freed = get_track(s, p, TRACK_FREE);
	EXPECT_NE(alloc->addr, 0u);
	EXPECT_EQ(alloc->cpu, 1u);
	EXPECT_EQ(alloc->pid, host_pid);
	EXPECT_EQ(alloc->when, 4000u);
	EXPECT_EQ(freed->addr, 0u);
	// Every free of a debug slab takes the slow path, the current processor's too.
	jiffies = 4020;
	kmem_cache_free(s, p);
	EXPECT_NE(freed->addr, 0u);
	EXPECT_NE(freed->addr, alloc->addr);
	EXPECT_EQ(freed->cpu, 1u);
	EXPECT_EQ(freed->when, 4020u);
	EXPECT_EQ(alloc->when, 4000u);	// the allocation record stays
	EXPECT_EQ(s->cpu_slab[1]->freelist, nullptr);
	fake::cpu = 0;
	kmem_cache_destroy(s);
}

TEST_F(SlubDebug, DoubleFreeIsReportedAndChangesNothing)
{
	kmem_cache *s = debug_cache("df", 32);
	fake::cpu = 1;
	u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	page *pg = virt_to_page(a);
	ASSERT_EQ(a, page_address(pg));	// the slab's first object
	fake::cpu = 0;
	jiffies = 1003;
	kmem_cache_free(s, a);
	// Holds both records, allocation and free. A refused free must not write its own caller or
	// time over the first one, and the comparison at the end checks that.
	track before[2];
	vx_memcpy(before, get_track(s, a, TRACK_ALLOC), sizeof(before));
	void *freelist = pg->freelist;
	int inuse = pg->inuse;
	host_log_take();

	// Allocated at 1000 and freed at 1003, so a report at 1010 shows ages 10 and 7.
	jiffies = 1010;
	kmem_cache_free(s, a);
	std::string log = host_log_take();
	// used=0 because the slab's one allocated object is already free. The slab's fp is the object
	// itself, which heads the free list, and the object's own fp is its neighbour, next in that
	// list. The text column reads "k" because that is the character for poison byte 0x6b.
	std::vector<std::string> want = {
		banner,
		"<3>BUG df: Object already free",
		rule,
		"",
		F("<3>INFO: Allocated in 0x%lx age=10 cpu=1 pid=%d", before[0].addr, host_pid),
		F("<3>INFO: Freed in 0x%lx age=7 cpu=0 pid=%d", before[1].addr, host_pid),
		F("<3>INFO: Slab 0x%p objects=39 used=0 fp=0x%p flags=0x%04lx", pg, a,
		  (1UL << PG_slab) | (1UL << PG_active) | (1UL << PG_error) | (1UL << PG_locked)),
		F("<3>INFO: Object 0x%p @offset=0 fp=0x%p", a, a + s->size),
		"",
	};
	for (auto &l : dumps(a, "kkkkkkkkkkkkkkkk", 0xbb))
		want.push_back(l);
	want.push_back("<dump_stack>");
	want.push_back(F("<3>FIX df: Object at 0x%p not freed", a));
	EXPECT_TRUE(lines_in_order(log, want));
	// The object was the first of its slab: no bytes before it are shown.
	EXPECT_EQ(log.find("Bytes b4"), std::string::npos);
	EXPECT_EQ(pg->freelist, freelist);
	EXPECT_EQ(pg->inuse, inuse);
	EXPECT_EQ(vx_memcmp(before, get_track(s, a, TRACK_ALLOC), sizeof(before)), 0);
	kmem_cache_destroy(s);
}

TEST_F(SlubDebug, RedZoneOverwrittenPastTheObject)
{
	kmem_cache *s = debug_cache("rz", 32);
	u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	u8 *b = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	page *pg = virt_to_page(b);
	vx_memset(b, 'b', 32);
	b[32] = 0;	// one byte past the end
	kmem_cache_free(s, b);
	std::string log = host_log_take();
	std::vector<std::string> want = {
		banner,
		"<3>BUG rz: Redzone overwritten",
		rule,
		"",
		F("<3>INFO: 0x%p-0x%p. First byte 0x0 instead of 0xcc", b + 32, b + 32),
		F("<3>INFO: Object 0x%p @offset=104 fp=0x%p", b, b + s->size),
		"",
	};
	auto d = dumps(b, "bbbbbbbbbbbbbbbb", 0xcc);
	d[1] = F("<3>  Object 0x%p: ", b + 16) + hex(b + 16, 16) + " bbbbbbbbbbbbbbbb";
	// The report printed the zone before restoring it, while dumps has just read the repaired
	// bytes. This row is therefore written by hand: the overwritten byte shows as 00 and as a dot
	// in the text column.
	d[2] = F("<3> Redzone 0x%p:  00 cc cc cc cc cc cc cc", b + 32) + std::string(24, ' ') + " ." +
	       std::string(7, (char)0xcc) + std::string(8, ' ');
	want.insert(want.end(), d.begin(), d.end());
	want.push_back("<dump_stack>");
	want.push_back(F("<3>FIX rz: Restoring 0x%p-0x%p=0xcc", b + 32, b + 32));
	want.push_back("");
	EXPECT_TRUE(lines_in_order(log, want));
	// Repaired, but the object that failed stays allocated, without a fix line.
	EXPECT_EQ(b[32], 0xcc);
	EXPECT_EQ(log.find("not freed"), std::string::npos);
	// The bytes before it, the end of its neighbour, are shown too.
	EXPECT_NE(log.find(F("<3>Bytes b4 0x%p: ", b - 16)), std::string::npos);
	EXPECT_EQ(pg->inuse, 2);
	// The zone was restored by the first attempt, so the same free now passes and the count falls
	// from 2 to 1.
	kmem_cache_free(s, b);
	EXPECT_EQ(pg->inuse, 1);
	EXPECT_EQ(host_log_take().find("BUG"), std::string::npos);
	kmem_cache_free(s, a);
	kmem_cache_destroy(s);
}

TEST_F(SlubDebug, WriteBeforeTheObjectHitsItsNeighboursPadding)
{
	kmem_cache *s = debug_cache("under", 32);
	u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	u8 *b = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_EQ(b, a + s->size);
	page *pg = virt_to_page(a);
	// The last byte of the object before, at its offset 103. That lies in the padding word at 96
	// to 103, so the damage is charged to a and found when a is freed, not b.
	b[-1] = 0x11;
	kmem_cache_free(s, a);
	std::string log = host_log_take();
	EXPECT_TRUE(lines_in_order(log, {
		banner,
		"<3>BUG under: Object padding overwritten",
		rule,
		"",
		F("<3>INFO: 0x%p-0x%p. First byte 0x11 instead of 0x5a", b - 1, b - 1),
		F("<3>FIX under: Restoring 0x%p-0x%p=0x5a", b - 1, b - 1),
	}));
	// Padding is repaired and does not stop the free.
	EXPECT_EQ(b[-1], 0x5a);
	EXPECT_EQ(pg->inuse, 1);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
}

TEST_F(SlubDebug, UseAfterFreeIsCaughtAtTheNextAllocation)
{
	struct uaf_case {
		int at;
		unsigned expected;
	};
	// One byte inside the body, the first byte, and the last byte, whose expected value is the end
	// marker 0xa5.
	static const uaf_case cases[] = {{3, 0x6b}, {0, 0x6b}, {31, 0xa5}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.at);
		kmem_cache *s = debug_cache("uaf", 32);
		// Keeps one object of the slab in use, so the slab does not become empty when the other is
		// freed.
		u8 *keep = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
		u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
		page *pg = virt_to_page(a);
		kmem_cache_free(s, a);
		a[c.at] = 'X';
		host_log_take();
		u8 *n = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
		std::string log = host_log_take();
		EXPECT_TRUE(lines_in_order(log, {
			banner,
			"<3>BUG uaf: Poison overwritten",
			rule,
			"",
			F("<3>INFO: 0x%p-0x%p. First byte 0x58 instead of 0x%x", a + c.at, a + c.at, c.expected),
			F("<3>FIX uaf: Restoring 0x%p-0x%p=0x%x", a + c.at, a + c.at, c.expected),
			"",
			"<3>FIX uaf: Marking all objects used",
		}));
		// The suspect slab hands out nothing more; a new slab serves the request.
		ASSERT_NE(n, nullptr);
		EXPECT_NE(virt_to_page(n), pg);
		// Marking the objects used sets the count to the maximum and empties the free list. The
		// damaged object is thereby kept out of use, although its bytes were restored.
		EXPECT_EQ(pg->inuse, pg->objects);
		EXPECT_EQ(pg->freelist, nullptr);
		EXPECT_EQ(a[c.at], c.expected);
		kmem_cache_free(s, n);
		kmem_cache_free(s, keep);
		kmem_cache_destroy(s);
		// The suspect slab still counts objects that nobody holds, so the frees and the destroy
		// may log about it. That text must not reach the next case.
		host_log_take();
	}
}

TEST_F(SlubDebug, CorruptFreePointerWithoutPoisoning)
{
	kmem_cache *s = debug_cache("fp", 32, SLAB_DEBUG_FREE);
	// Without poisoning the link sits in the object's first word, so a write through a stale
	// pointer hits the free list itself. The object is also 32 bytes with nothing added, which
	// explains @offset=32 for the second one below.
	ASSERT_EQ(s->offset, 0);
	void *keep = kmem_cache_alloc(s, GFP_KERNEL);
	void **a = (void **)kmem_cache_alloc(s, GFP_KERNEL);
	page *pg = virt_to_page(a);
	kmem_cache_free(s, a);
	*a = (void *)0x1234;
	void *n = kmem_cache_alloc(s, GFP_KERNEL);
	std::string log = host_log_take();
	EXPECT_TRUE(lines_in_order(log, {
		banner,
		"<3>BUG fp: Freepointer corrupt",
		rule,
		"",
		F("<3>INFO: Object 0x%p @offset=32 fp=0x%p", a, (void *)0x1234),
		"<dump_stack>",
		"<3>FIX fp: Marking all objects used",
	}));
	EXPECT_EQ(*a, nullptr);
	EXPECT_NE(n, a);
	EXPECT_NE(virt_to_page(n), pg);

	// Deeper in a slab's free list, the chain is cut at the last good object.
	void **x = (void **)kmem_cache_alloc(s, GFP_KERNEL);
	void **y = (void **)kmem_cache_alloc(s, GFP_KERNEL);
	void *z = kmem_cache_alloc(s, GFP_KERNEL);
	page *pz = virt_to_page(z);
	ASSERT_EQ(virt_to_page(x), pz);
	kmem_cache_free(s, x);
	kmem_cache_free(s, y);	// the free list is now y, x, ...
	*x = (void *)0x99;
	host_log_take();
	kmem_cache_free(s, z);
	EXPECT_TRUE(lines_in_order(host_log_take(), {
		"<3>BUG fp: Freechain corrupt",
		F("<3>INFO: Object 0x%p @offset=%d fp=0x%p", x, (int)((char *)x - (char *)page_address(pz)),
		  (void *)0x99),
		F("<3>BUG fp: Wrong object count. Counter is 2 but counted were %d", pz->objects - 2),
		"<3>FIX fp: Object count adjusted.",
	}));
	EXPECT_EQ(*x, nullptr);
	EXPECT_EQ(pz->freelist, z);
	// The walk finds y and x and stops there because x's link is bad, so the count is corrected
	// from 2 to objects - 2. Freeing z then takes one more off. The free objects that followed x
	// are no longer in the list and count as used.
	EXPECT_EQ(pz->inuse, pz->objects - 3);
	kmem_cache_free(s, n);
	kmem_cache_free(s, keep);
	kmem_cache_destroy(s);
	host_log_take();
}

TEST_F(SlubDebug, SlabPaddingAndCountChecks)
{
	kmem_cache *s = debug_cache("pad", 32);
	u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	page *pg = virt_to_page(a);
	u8 *end = a + PAGE_SIZE;	// 39 objects leave 40 bytes
	// The byte between these two, end[-9], stays intact. The report and the repair still cover the
	// whole range from the first bad byte to the last.
	end[-10] = 0;
	end[-8] = 0;
	kmem_cache_free(s, a);
	std::string log = host_log_take();
	// used=1 because the slab is checked before the object is released. The padding row may be
	// formatted after the repair, since it shows the first 16 of the 40 bytes and the damage is in
	// the last 10.
	EXPECT_TRUE(lines_in_order(log, {
		banner,
		F("<3>BUG pad: Padding overwritten. 0x%p-0x%p", end - 10, end - 8),
		rule,
		"",
		F("<3>INFO: Slab 0x%p objects=39 used=1 fp=0x%p flags=0x%04lx", pg, a + s->size,
		  (1UL << PG_slab) | (1UL << PG_active) | (1UL << PG_error) | (1UL << PG_locked)),
		"<dump_stack>",
		F("<3> Padding 0x%p: ", end - 40) + hex(end - 40, 16) +
			" ZZZZZZZZZZZZZZZZ",
		F("<3>FIX pad: Restoring 0x%p-0x%p=0x5a", end - 10, end - 8),
	}));
	EXPECT_EQ(end[-10], 0x5a);
	EXPECT_EQ(end[-8], 0x5a);
	EXPECT_EQ(pg->inuse, 0);	// padding never stops the free

	// A wrong counter is found by the walk of the free list and corrected.
	u8 *b = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	// 5 is within the slab's 39, so the range check passes and the walk has to find the error. It
	// counts 38 free objects, which leaves 1 in use, and the free then brings that to 0.
	pg->inuse = 5;
	host_log_take();
	kmem_cache_free(s, b);
	EXPECT_TRUE(lines_in_order(host_log_take(), {
		"<3>BUG pad: Wrong object count. Counter is 5 but counted were 1",
		"<3>FIX pad: Object count adjusted.",
	}));
	EXPECT_EQ(pg->inuse, 0);

	// A counter beyond the slab fails the slab check.
	b = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	pg->inuse = 40;
	kmem_cache_free(s, b);
	EXPECT_TRUE(lines_in_order(host_log_take(), {
		"<3>BUG pad: inuse 40 > max 39",
		F("<3>FIX pad: Object at 0x%p not freed", b),
	}));
	// A failed slab check refuses the free and does not correct the counter, so the test must put
	// the true value back before the object can be freed.
	pg->inuse = 1;
	kmem_cache_free(s, b);
	EXPECT_EQ(pg->inuse, 0);

	// A pointer inside an object is not freed.
	b = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	// Object starts are multiples of 104 from the slab's beginning, and 8 bytes into an object is
	// not one.
	kmem_cache_free(s, b + 8);
	EXPECT_TRUE(lines_in_order(host_log_take(), {
		F("<3>BUG pad: Invalid object pointer 0x%p", b + 8),
		F("<3>FIX pad: Object at 0x%p not freed", b + 8),
	}));
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
	EXPECT_EQ(host_log_take().find("BUG"), std::string::npos);
}

TEST_F(SlubDebug, FreeToTheWrongCache)
{
	kmem_cache *s = debug_cache("right", 32);
	kmem_cache *t = debug_cache("wrong", 32);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	// The page names the cache it belongs to, and that is s. The refusal leaves the object
	// allocated, so the free to the right cache below goes through without a report.
	kmem_cache_free(t, p);
	EXPECT_TRUE(lines_in_order(host_log_take(), {
		"<3>BUG wrong: page slab pointer corrupt.",
		F("<3>FIX wrong: Object at 0x%p not freed", p),
	}));
	kmem_cache_free(s, p);
	EXPECT_EQ(host_log_take().find("BUG"), std::string::npos);
	kmem_cache_destroy(t);
	kmem_cache_destroy(s);
}

TEST_F(SlubDebug, TraceLines)
{
	kmem_cache *s = debug_cache("tr", 16, SLAB_TRACE);
	u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	vx_memset(p, 'q', 16);
	std::string object = hex(p, 16);	// as the free sees it, before it links the object
	kmem_cache_free(s, p);
	// The allocation is traced before it is counted, hence inuse=0 with the object still at the
	// head of the list. At the free one object is in use and the list starts at the next, 16 bytes
	// on.
	EXPECT_TRUE(lines_in_order(host_log_take(), {
		F("<6>TRACE tr alloc 0x%p inuse=0 fp=0x%p", p, p),
		"<dump_stack>",
		F("<6>TRACE tr free 0x%p inuse=1 fp=0x%p", p, p + 16),
		F("<3>  Object 0x%p: ", p) + object + " qqqqqqqqqqqqqqqq",
		"<dump_stack>",
	}));
	kmem_cache_destroy(s);
}

TEST_F(SlubDebug, BootOptionSelectsCachesByPrefix)
{
	slub_debug_option("=fz,dentry");
	kmem_cache *d = kmem_cache_create("dentry_cache", 40, 0, 0, nullptr);
	kmem_cache *i = kmem_cache_create("inode_cache", 40, 0, 0, nullptr);
	ASSERT_NE(d, nullptr);
	ASSERT_NE(i, nullptr);
	EXPECT_EQ(d->flags, SLAB_DEBUG_FREE | SLAB_RED_ZONE);
	// The red zone option adds two words to the 40 bytes, 40 + 16 = 56. The name that does not
	// match the prefix keeps its plain 40.
	EXPECT_EQ(d->size, 56);
	EXPECT_EQ(i->flags, 0u);
	EXPECT_EQ(i->size, 40);
	void *dp = kmem_cache_alloc(d, GFP_KERNEL), *ip = kmem_cache_alloc(i, GFP_KERNEL);
	EXPECT_TRUE(PageError(virt_to_page(dp)));
	EXPECT_FALSE(PageError(virt_to_page(ip)));
	kmem_cache_free(d, dp);
	kmem_cache_free(d, dp);
	EXPECT_NE(host_log_take().find("<3>BUG dentry_cache: Object already free"), std::string::npos);
	kmem_cache_free(i, ip);
	kmem_cache_destroy(i);
	kmem_cache_destroy(d);

	// Debugging for every cache keeps new caches from merging with general ones.
	reset_slub_debug();
	slub_debug_option("");
	kmem_cache *m = kmem_cache_create("nomerge", 64, 0, 0, nullptr);
	// Index 6 is the general cache for 2^6 = 64 bytes, the one a plain 64-byte cache could have
	// shared.
	EXPECT_NE(m, &kmalloc_caches[6]);
	// __OBJECT_POISON is masked out because the allocator sets it on its own for a cache that
	// poisons; it is not among the flags asked for.
	EXPECT_EQ(m->flags & ~__OBJECT_POISON, DEBUG_DEFAULT_FLAGS);
	kmem_cache_destroy(m);

	// "O" drops the metadata of a cache whose order it would raise.
	reset_slub_debug();
	slub_debug_option("=O");
	kmem_cache *big = kmem_cache_create("big", 4096, 0, 0, nullptr);
	kmem_cache *small = kmem_cache_create("small", 200, 0, 0, nullptr);
	// 4096 bytes fill a page exactly, so a single added word would need a larger order. What stays
	// is the check that needs no room in the object. The 200-byte cache keeps the full set because
	// its metadata does not raise the order.
	EXPECT_EQ(big->flags, SLAB_DEBUG_FREE);
	EXPECT_EQ(big->size, 4096);
	EXPECT_EQ(big->offset, 0);
	EXPECT_EQ(small->flags & DEBUG_DEFAULT_FLAGS, DEBUG_DEFAULT_FLAGS);
	kmem_cache_destroy(small);
	kmem_cache_destroy(big);
}

TEST_F(SlubDebug, DestroyListsLeftoverObjectsWithTheirCallers)
{
	kmem_cache *s = debug_cache("leftover", 32);
	std::vector<u8 *> objs;
	for (int i = 0; i < 3; i++)
		objs.push_back((u8 *)kmem_cache_alloc(s, GFP_KERNEL));
	kmem_cache_free(s, objs[1]);
	// The three objects come from the same call in the loop, so the caller recorded here also
	// holds for objs[0] in the expected text.
	track *t = get_track(s, objs[2], TRACK_ALLOC);
	u8 *base = (u8 *)page_address(virt_to_page(objs[0]));
	host_log_take();
	kmem_cache_destroy(s);
	EXPECT_TRUE(lines_in_order(host_log_take(), {
		banner,
		"<3>BUG leftover: Objects remaining on kmem_cache_close()",
		rule,
		F("<3>INFO: Object 0x%p @offset=%d", objs[0], (int)(objs[0] - base)),
		F("<3>INFO: Allocated in 0x%lx age=0 cpu=0 pid=%d", t->addr, host_pid),
		F("<3>INFO: Object 0x%p @offset=%d", objs[2], (int)(objs[2] - base)),
		"<3>SLUB leftover: kmem_cache_destroy called for cache that still has objects.",
	}));
}

TEST_F(SlubDebug, Validation)
{
	kmem_cache *s = debug_cache("val", 32);
	int per = oo_objects(s->oo);
	std::vector<u8 *> objs;
	// With 39 objects to a slab this makes 81: two full slabs and a third with three objects.
	for (int i = 0; i < 2 * per + 3; i++)
		objs.push_back((u8 *)kmem_cache_alloc(s, GFP_KERNEL));
	// Two full slabs go partial; the current one joins them at the flush.
	kmem_cache_free(s, objs[0]);
	kmem_cache_free(s, objs[per]);
	// A successful store returns the length it was given, as a sysfs write does, not the number of
	// slabs. validate_slab_cache below returns the slabs.
	EXPECT_EQ(slub_validate_store(s, "1", 2), 2);
	EXPECT_EQ(host_log_take().find("BUG"), std::string::npos);
	EXPECT_EQ(s->node.nr_partial, 3u);

	objs[per][5] = 0;	// a free object written
	objs[1][32] = 0;	// an allocated object's red zone
	EXPECT_EQ(slub_validate_store(s, "1\n", 2), 2);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<3>BUG val: Poison overwritten"), std::string::npos) << log;
	EXPECT_NE(log.find("<3>BUG val: Redzone overwritten"), std::string::npos) << log;
	EXPECT_EQ(objs[per][5], 0x6b);
	EXPECT_EQ(objs[1][32], 0xcc);

	// The list still holds three slabs, so the raised counter must be reported as 4 against 3. It
	// has to be lowered again before the frees below move slabs about.
	s->node.nr_partial++;
	EXPECT_EQ(validate_slab_cache(s), 3);
	EXPECT_NE(host_log_take().find("<3>SLUB val: 3 partial slabs counted but counter=4\n"), std::string::npos);
	s->node.nr_partial--;
	EXPECT_EQ(slub_validate_store(s, "0", 1), -EINVAL);
	EXPECT_EQ(slub_validate_store(s, "x", 1), -EINVAL);
	for (size_t i = 1; i < objs.size(); i++)
		if (i != (size_t)per)
			kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
	EXPECT_EQ(host_log_take().find("BUG"), std::string::npos);
}

TEST_F(SlubDebug, CallerListings)
{
	static char buf[PAGE_SIZE];
	// The general cache keeps no tracking records, so there is nothing to list.
	EXPECT_EQ(list_locations(&kmalloc_caches[6], buf, TRACK_ALLOC), -ENOSYS);
	kmem_cache *s = debug_cache("calls", 32, SLAB_STORE_USER);
	EXPECT_EQ(list_locations(s, buf, TRACK_ALLOC), 8);
	EXPECT_STREQ(buf, "No data\n");

	std::vector<void *> objs;
	// Listed at 110 these are 10, 6 and 0 ticks old, which gives the line "age=0/5/10": the least,
	// 16 / 3 rounded down, and the most.
	static const unsigned long times[] = {100, 104, 110};
	for (unsigned long when : times) {
		jiffies = when;
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	}
	objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	unsigned long site_a = get_track(s, objs[0], TRACK_ALLOC)->addr;
	unsigned long site_b = get_track(s, objs[3], TRACK_ALLOC)->addr;
	ASSERT_NE(site_a, site_b);
	jiffies = 110;
	long len = list_locations(s, buf, TRACK_ALLOC);
	std::string a = F("%7ld 0x%lx age=0/5/10 pid=%d\n", 3L, site_a, host_pid);
	std::string b = F("%7ld 0x%lx age=0 pid=%d\n", 1L, site_b, host_pid);
	// Lines are sorted by caller address, and which call site comes first depends on where the
	// code was placed, so both orders are allowed for.
	std::string want = site_a < site_b ? a + b : b + a;
	EXPECT_EQ(std::string(buf), want);
	EXPECT_EQ(len, (long)want.size());

	// Many callers: the table grows past a page and the text stops in time.
	for (int i = 0; i < 300; i++) {
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		// Overwrites the recorded caller, so that one allocation site looks like 300 callers, 16
		// bytes apart.
		get_track(s, p, TRACK_ALLOC)->addr = 0x10000 + (unsigned long)i * 16;
		objs.push_back(p);
	}
	len = list_locations(s, buf, TRACK_ALLOC);
	ASSERT_GT(len, 0);
	EXPECT_LT(len, (long)PAGE_SIZE);
	std::string text(buf, (size_t)len);
	EXPECT_EQ(text.back(), '\n');
	// Starts the search before the final newline and so finds the one that ends the line before
	// it; last + 1 is where the last line begins.
	size_t last = text.rfind('\n', text.size() - 2);
	EXPECT_LE(last + 1, 3757u + 1);	// the last line started at or below the limit
	// Text longer than the limit shows that the listing stopped for lack of room and not because
	// it ran out of callers. The highest of the made-up addresses is therefore missing below.
	EXPECT_GT(len, 3757);
	EXPECT_NE(text.find(F("%7ld 0x10000 age=", 1L)), std::string::npos);
	EXPECT_EQ(text.find(F("0x%lx ", 0x10000 + 299UL * 16)), std::string::npos);
	for (void *p : objs)
		kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

TEST_F(SlubDebug, StormFindsNothingOnHealthyCaches)
{
	// Static, because the constructor is passed as a plain function pointer and a lambda that
	// captures cannot become one.
	static int ctor_runs;
	kmem_cache *own[] = {
		debug_cache("healthy-a", 40, DEBUG_DEFAULT_FLAGS | SLAB_HWCACHE_ALIGN),
		kmem_cache_create("healthy-b", 700, 0, DEBUG_DEFAULT_FLAGS, [](void *) { ctor_runs++; }),
		debug_cache("healthy-c", 24, DEBUG_DEFAULT_FLAGS | SLAB_DESTROY_BY_RCU),
		debug_cache("healthy-d", 8, SLAB_RED_ZONE),
		debug_cache("healthy-e", 3000, SLAB_POISON),
	};
	std::vector<std::pair<kmem_cache *, u8 *>> live;
	unsigned seed = 7;
	// Steps the generator, then returns bits 16 to 30 of the new state, a value from 0 to 32767.
	// The seed is fixed, so a failure repeats with the same sequence.
	auto rnd = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
	for (int step = 0; step < 20000; step++) {
		fake::cpu = (int)(rnd() % 2);
		// Allocates whenever nothing is live, which also keeps the modulo in the other branch from
		// dividing by zero. Otherwise 55 in 100 steps allocate, up to 600 live objects.
		if (live.size() < 600 && (live.empty() || rnd() % 100 < 55)) {
			kmem_cache *s = own[rnd() % std::size(own)];
			u8 *p = (u8 *)(rnd() % 4 ? kmem_cache_alloc(s, GFP_KERNEL) : kmem_cache_zalloc(s, GFP_KERNEL));
			ASSERT_NE(p, nullptr);
			// Fills the object up to its last user byte; one byte more would touch debug data in
			// the caches that have a red zone.
			vx_memset(p, 0x33, (size_t)s->objsize);
			live.push_back({s, p});
		} else {
			size_t i = rnd() % live.size();
			kmem_cache_free(live[i].first, live[i].second);
			// Moves the last entry into the gap, so nothing else has to shift; the order of live
			// objects does not matter here.
			live[i] = live.back();
			live.pop_back();
		}
	}
	for (auto &[s, p] : live)
		kmem_cache_free(s, p);
	fake::cpu = 0;
	for (auto *s : own) {
		EXPECT_EQ(slub_validate_store(s, "1", 1), 1);
		kmem_cache_destroy(s);
	}
	std::string log = host_log_take();
	EXPECT_EQ(log.find("BUG"), std::string::npos) << log.substr(0, 4000);
	EXPECT_EQ(log.find("SLUB"), std::string::npos) << log.substr(0, 4000);
}

TEST_F(SlubDebug, KmallocRecordsTheGivenCaller)
{
	// A DMA class cache made after the option was read takes its flags.
	ASSERT_EQ(kmalloc_caches_dma[9], nullptr);
	// Has to come before the first allocation of this class, since that allocation creates the
	// cache and fixes its flags. 300 bytes round up to 512 = 2^9, hence index 9 and the name in
	// the prefix.
	slub_debug_option("=U,kmalloc_dma-512");
	void *p = __kmalloc_track_caller(300, GFP_KERNEL | __GFP_DMA, 0x1234);
	ASSERT_NE(p, nullptr);
	kmem_cache *s = kmalloc_caches_dma[9];
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->flags & DEBUG_DEFAULT_FLAGS, SLAB_STORE_USER);
	EXPECT_EQ(get_track(s, p, TRACK_ALLOC)->addr, 0x1234u);
	kfree(p);
	EXPECT_NE(get_track(s, p, TRACK_FREE)->addr, 0u);
	EXPECT_EQ(host_log_take().find("BUG"), std::string::npos);
}

TEST_F(SlubDebug, ValidationComparesTheSlabDebugBitWithTheCache)
{
	// The empty constructor keeps this cache from being shared with another of the same size, so
	// the flag changes below touch no other cache.
	kmem_cache *s = kmem_cache_create("plain", 64, 0, 0, [](void *) {});
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	page *pg = virt_to_page(p);
	// Slabs keep the state they were made with when the cache's flags change.
	s->flags |= SLAB_DEBUG_FREE;
	EXPECT_EQ(validate_slab_cache(s), 1);
	EXPECT_EQ(host_log_take(), F("<3>SLUB plain: SlubDebug not set on slab 0x%p\n", pg));
	s->flags &= ~SLAB_DEBUG_FREE;
	__SetPageError(pg);
	EXPECT_EQ(validate_slab_cache(s), 1);
	EXPECT_EQ(host_log_take(), F("<3>SLUB plain: SlubDebug set on slab 0x%p\n", pg));
	// The bit must match the cache again before the free, which would otherwise treat the slab as
	// a debugged one.
	__ClearPageError(pg);
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}
