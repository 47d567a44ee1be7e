// The kernel profiler over a fake text section: profile= parsing, bucket
// placement and capping, the per-processor hit cache and its flush on the
// 513th bucket, /proc/profile reads and resets, and the hook registries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/notifier.h"
#include "vorix/proc_fs.h"
#include "vorix/profile.h"

extern "C" {
// 64 KB of "kernel text".
alignas(4096) char _stext[65536];
}
// The linker symbol the profiler reads, placed at the end of the text.
asm(".globl _etext\n.set _etext, _stext + 65536\n");

namespace {
// Filled in by proc_create_data(), after which the tests call the file's read and write handlers
// directly.
const file_operations *profile_fops;
proc_dir_entry profile_pde;
int flips;
}  // namespace

extern "C" {
unsigned long profile_pc(regs_frame *) { return 0; }
int setup_profiling_timer(unsigned int) { return -EINVAL; }
// Runs the function once, on the caller, and counts the call in flips.
int on_each_cpu(void (*func)(void *), void *info, int) { return flips++, func(info), 0; }
proc_dir_entry *proc_create_data(const char *name, umode_t, proc_dir_entry *, const file_operations *fops, void *)
{
	if (strcmp(name, "profile"))
		return nullptr;
	profile_fops = fops;
	return &profile_pde;
}
loff_t default_llseek(file *, loff_t, int) { return 0; }
// Always fails, so the profiler has to get its buffer from another allocator for profile_init() to
// succeed.
void *alloc_pages_exact(size_t, gfp_t) { return nullptr; }
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	// Page allocations must be page aligned, and they are zeroed whatever flags were passed. Order
	// 1 gives 8192 bytes.
	void *p = aligned_alloc(4096, 4096UL << order);
	memset(p, 0, 4096UL << order);
	return (unsigned long)p;
}
void free_pages(unsigned long addr, unsigned int) { free((void *)addr); }
cpumask possible_mask = {{1UL}};
const cpumask *const cpu_possible_mask = &possible_mask;
int register_cpu_notifier(notifier_block *) { return 0; }
unsigned long __per_cpu_offset[NR_CPUS];
int blocking_notifier_chain_register(blocking_notifier_head *, notifier_block *) { return 0; }
int blocking_notifier_chain_unregister(blocking_notifier_head *, notifier_block *) { return 0; }
int blocking_notifier_call_chain(blocking_notifier_head *, unsigned long, void *) { return 0; }
int atomic_notifier_chain_register(atomic_notifier_head *, notifier_block *) { return 0; }
int atomic_notifier_chain_unregister(atomic_notifier_head *, notifier_block *) { return 0; }
int atomic_notifier_call_chain(atomic_notifier_head *, unsigned long, void *) { return 1; }
// Only single-byte stores succeed; the wider ones fail with -EFAULT, so a read handler that used
// them would be noticed.
int __put_user_1(unsigned long v, void *p) { return *(char *)p = (char)v, 0; }
int __put_user_2(unsigned long, void *) { return -EFAULT; }
int __put_user_4(unsigned long, void *) { return -EFAULT; }
int __put_user_8(unsigned long, void *) { return -EFAULT; }
// The return value is the number of bytes left uncopied, so 0 means success.
unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return memcpy(to, from, n), 0; }
unsigned long copy_to_user(void *to, const void *from, unsigned long n) { return memcpy(to, from, n), 0; }
}

// Only the tick's per-CPU pointer is read; the host has none.
__attribute__((section("vx_percpu"))) regs_frame *per_cpu__irq_regs;

namespace {

// pos is a by-value copy that the read handler advances, so every call starts where its caller
// asked. An error or end of file gives an empty vector, and a trailing partial word is dropped.
std::vector<u32> read_all(loff_t pos = 0, size_t len = 1 << 20)
{
	std::vector<char> buf(len);
	ssize_t n = profile_fops->read(nullptr, buf.data(), len, &pos);
	std::vector<u32> out((n > 0 ? n : 0) / 4);
	if (!out.empty())
		memcpy(out.data(), buf.data(), out.size() * 4);
	return out;
}

u64 sum_counters()
{
	auto v = read_all();
	u64 s = 0;
	// Word 0 holds the bucket size, so the sum starts at 1.
	for (size_t i = 1; i < v.size(); i++)
		s += v[i];
	return s;
}

char *text(unsigned long off) { return _stext + off; }

// One profiler for the whole program: CPU kind, 4-byte buckets.
struct ProfileTest : ::testing::Test {
	static void SetUpTestSuite()
	{
		// The option parser takes a writable string, so a literal will not do. "2" is a shift,
		// giving buckets of 1 << 2 = 4 bytes, and it has to be set before profile_init().
		char opt[] = "2";
		profile_setup(opt);
		ASSERT_EQ(profile_init(), 0);
		ASSERT_EQ(create_proc_profile(), 0);
		ASSERT_NE(profile_fops, nullptr);
	}
	// A write that is not the size of an int clears the counters, so each test starts from zero
	// although the profiler is shared.
	void SetUp() override { profile_fops->write(nullptr, "x", 1, nullptr); }
};

TEST(ProfileSetup, OptionTable)
{
	// "sleepy" and "kvm4" show that a keyword matches as a prefix, and "junk" leaves the kind at
	// 0.
	struct {
		const char *text;
		int kind;
	} cases[] = {
		{"2", PROFILE_KIND_CPU},      {"schedule", PROFILE_KIND_SCHED}, {"schedule,3", PROFILE_KIND_SCHED},
		{"sleep,5", PROFILE_KIND_SLEEP}, {"sleepy", PROFILE_KIND_SLEEP},   {"kvm", PROFILE_KIND_KVM},
		{"kvm4", PROFILE_KIND_KVM},    {"junk", 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The kind is global state that other tests depend on, so it is saved around each case.
		int saved_kind = prof_on__imv;
		prof_on__imv = 0;
		char buf[32];
		strcpy(buf, c.text);
		EXPECT_EQ(profile_setup(buf), 1);
		EXPECT_EQ(prof_on__imv, c.kind);
		prof_on__imv = (char)saved_kind;
	}
	char two[] = "2";
	// The loop puts back only the kind, so the option itself is given again for the tests that
	// follow.
	profile_setup(two);
}

TEST_F(ProfileTest, StepWordAndSize)
{
	auto v = read_all();
	// 65536 / 4 = 16384 counters plus the step word make 16385 words.
	ASSERT_EQ(v.size(), 1 + sizeof(_stext) / 4);
	EXPECT_EQ(v[0], 4u);
	EXPECT_EQ(profile_pde.size, (loff_t)(v.size() * 4));
	EXPECT_TRUE(read_all(v.size() * 4).empty()) << "read at the end";
	EXPECT_TRUE(read_all(v.size() * 4 + 4).empty()) << "read past the end";
	// Reads that start inside the step word.
	loff_t pos = 1;
	char b[5] = {};
	// Five bytes from offset 1 take the last three of the step word and the first two of the first
	// counter. The step 4 is stored low byte first, so the byte at offset 1 is 0.
	EXPECT_EQ(profile_fops->read(nullptr, b, 5, &pos), 5);
	EXPECT_EQ(pos, 6);
	EXPECT_EQ(b[0], 0);
}

TEST_F(ProfileTest, BucketsAndCapping)
{
	// Offset 65532 / 4 = 16383 is the last bucket, and addresses outside the text are capped to
	// it. An address below the start wraps to a huge unsigned offset and ends there too.
	struct {
		void *addr;
		size_t bucket;
	} cases[] = {
		{text(0), 0},
		{text(3), 0},
		{text(4), 1},
		{text(65532), 16383},
		{text(65536), 16383},          // past the text
		{(void *)((unsigned long)_stext - 4096), 16383},  // below it
		{(void *)0xffffffffa0000000UL, 16383},  // a module
	};
	for (auto &c : cases) {
		// SetUp() runs once per test, so every case needs its own reset.
		profile_fops->write(nullptr, "x", 1, nullptr);
		profile_hits(PROFILE_KIND_CPU, c.addr, 3);
		auto v = read_all();
		EXPECT_EQ(v[1 + c.bucket], 3u) << c.addr;
		// The total shows that no other bucket received hits.
		EXPECT_EQ(sum_counters(), 3u);
	}
	profile_hits(PROFILE_KIND_SCHED, text(8), 5);
	EXPECT_EQ(read_all()[1 + 2], 0u) << "another kind is not counted";
}

// 512 buckets fit in the cache; the 513th flushes it into the counters
// without a read.
TEST_F(ProfileTest, HitCacheFlushesOnOverflow)
{
	for (unsigned b = 0; b < 512; b++)
		profile_hits(PROFILE_KIND_CPU, text(b * 4), 1);
	for (unsigned b = 0; b < 512; b++)
		profile_hits(PROFILE_KIND_CPU, text(b * 4), 1);  // same buckets: still cached
	int before = flips;
	profile_hits(PROFILE_KIND_CPU, text(512 * 4), 1);
	// Checked before read_all(), so only the overflowing hit could have changed the count.
	EXPECT_EQ(flips, before) << "the overflow folds without a cross-processor flip";
	auto v = read_all();
	for (unsigned b = 0; b < 512; b++)
		ASSERT_EQ(v[1 + b], 2u) << b;
	EXPECT_EQ(v[1 + 512], 1u);
	// 512 buckets with two hits each plus the one overflowing hit: 1025.
	EXPECT_EQ(sum_counters(), 1025u);
}

TEST_F(ProfileTest, WritesAndHooks)
{
	profile_hits(PROFILE_KIND_CPU, text(40), 7);
	int mult = 2;
	// Four bytes are taken as a timer multiplier, which the setup_profiling_timer() stub refuses
	// with -EINVAL.
	EXPECT_EQ(profile_fops->write(nullptr, (const char *)&mult, 4, nullptr), -EINVAL);
	EXPECT_EQ(sum_counters(), 7u) << "a refused multiplier resets nothing";
	EXPECT_EQ(profile_fops->write(nullptr, "ab", 2, nullptr), 2);
	EXPECT_EQ(sum_counters(), 0u);
	profile_hits(PROFILE_KIND_CPU, text(40), 5);  // still in the cache
	// No read comes between the hits and this reset, so they are not folded into the counters
	// first.
	EXPECT_EQ(profile_fops->write(nullptr, "a", 1, nullptr), 1);
	EXPECT_EQ(sum_counters(), 0u) << "a reset drops what the caches hold";

	// The plus sign turns the lambda into a plain function pointer.
	auto hook = +[](regs_frame *) { return 0; };
	auto other = +[](regs_frame *) { return 1; };
	EXPECT_EQ(register_timer_hook(hook), 0);
	// There is a single hook slot, so a second hook is refused until the first is unregistered.
	EXPECT_EQ(register_timer_hook(other), -EBUSY);
	unregister_timer_hook(hook);
	EXPECT_EQ(register_timer_hook(other), 0);
	unregister_timer_hook(other);

	notifier_block nb = {};
	EXPECT_EQ(profile_event_register(PROFILE_EVENT_TASK_EXIT, &nb), 0);
	// 2 is not a known event type, and both calls must reject it.
	EXPECT_EQ(profile_event_register(2, &nb), -EINVAL);
	EXPECT_EQ(profile_event_unregister(2, &nb), -EINVAL);
	EXPECT_EQ(profile_handoff_task(nullptr), 1);
}

}  // namespace
