// The tracing ring buffer over host pages with a test clock: event sizes,
// time deltas and extends, page crossing, overwrite and drop modes, discard,
// whole-page reads, iterators, resize and reset, the NMI reader guard, and
// one writer and one reader on host threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host_support.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/ring_buffer.h"

namespace {
std::atomic<u64> fake_now{1000};
std::atomic<u64> clock_step{0};
thread_local int this_cpu = 0;
thread_local int this_preempt = 0;
// Preemption-disabled sections open on all threads: what a scheduler
// grace period waits out.
std::atomic<int> preempt_sections{0};
cpumask online_mask = {{0x3UL}};
int notifiers;
notifier_block *last_notifier;
}  // namespace

extern "C" {
u64 trace_clock_local(void) { return fake_now.fetch_add(clock_step.load()) ; }
int raw_smp_processor_id(void) { return this_cpu; }
int preempt_count(void) { return this_preempt; }
void preempt_count_set(int c) { this_preempt = c; }
void add_preempt_count(int v)
{
	if (!this_preempt)
		preempt_sections++;
	this_preempt += v;
}
void sub_preempt_count(int v)
{
	this_preempt -= v;
	if (!this_preempt)
		preempt_sections--;
}
// Every writer is outside its section at some moment once this returns
// (one writer thread here, so a moment with none open is enough).
void synchronize_sched(void)
{
	int mine = this_preempt ? 1 : 0;
	while (preempt_sections.load() > mine)
		std::this_thread::yield();
}
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	return (unsigned long)aligned_alloc(4096, 4096UL << order);
}
void free_pages(unsigned long addr, unsigned int) { free((void *)addr); }
const cpumask *const cpu_online_mask = &online_mask;
unsigned int nr_cpu_ids = 2;
int register_cpu_notifier(notifier_block *nb) { return last_notifier = nb, ++notifiers, 0; }
void unregister_cpu_notifier(notifier_block *) { --notifiers; }
}

namespace {

constexpr unsigned kData = 4080;

struct rb_deleter {
	void operator()(ring_buffer *b) const { ring_buffer_free(b); }
};
using rb_ptr = std::unique_ptr<ring_buffer, rb_deleter>;

rb_ptr make(unsigned long size, unsigned flags = 0) { return rb_ptr(ring_buffer_alloc(size, flags)); }

int write_u32(ring_buffer *b, u32 v) { return ring_buffer_write(b, sizeof(v), &v); }

u32 payload_u32(ring_buffer_event *e) { return *(u32 *)ring_buffer_event_data(e); }

struct RingBufferTest : ::testing::Test {
	void SetUp() override
	{
		fake_now = 1000;
		clock_step = 0;
		this_cpu = 0;
		ring_buffer_flags = 1;
	}
	void TearDown() override { ring_buffer_flags = 1; }
};

// Bytes an event takes on the page, seen through a copying page read.
TEST_F(RingBufferTest, EventSizesOnThePage)
{
	struct {
		unsigned payload;
		unsigned page_bytes;
		unsigned type_len;
		unsigned length;
	} cases[] = {
		{0, 8, 1, 4},     {1, 8, 1, 4},       {4, 8, 1, 4},       {5, 12, 2, 8},
		{112, 116, 28, 112}, {113, 124, 0, 116}, {200, 208, 0, 200}, {4072, 4080, 0, 4072},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.payload);
		auto b = make(2 * kData);
		ring_buffer_event *e = ring_buffer_lock_reserve(b.get(), c.payload);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->type_len, c.type_len);
		EXPECT_EQ(ring_buffer_event_length(e), c.length);
		memset(ring_buffer_event_data(e), 0xab, c.payload);
		ring_buffer_unlock_commit(b.get(), e);
		void *page = ring_buffer_alloc_read_page(b.get());
		ASSERT_EQ(ring_buffer_read_page(b.get(), &page, 4096, 0, 0), 0);
		EXPECT_EQ(((buffer_data_page *)page)->commit, (long)c.page_bytes);
		ring_buffer_free_read_page(b.get(), page);
	}
	auto b = make(2 * kData);
	EXPECT_EQ(ring_buffer_lock_reserve(b.get(), 4073), nullptr);
	char big[4073] = {};
	EXPECT_EQ(ring_buffer_write(b.get(), sizeof(big), big), -EBUSY);
	EXPECT_EQ(ring_buffer_entries(b.get()), 0u);
}

// Time stamps come back exactly, across deltas that need an extend event.
TEST_F(RingBufferTest, TimeStampsAndExtends)
{
	const u64 gaps[] = {0, 1, 1000, (1ULL << 27) - 1, 1ULL << 27, 200000000ULL, 5, 3ULL << 40, 7};
	auto b = make(4 * kData);
	std::vector<u64> when;
	for (u32 i = 0; i < sizeof(gaps) / sizeof(gaps[0]); i++) {
		fake_now += gaps[i];
		when.push_back(fake_now);
		ASSERT_EQ(write_u32(b.get(), i), 0);
	}
	for (u32 i = 0; i < when.size(); i++) {
		u64 ts = 0;
		ring_buffer_event *e = ring_buffer_consume(b.get(), 0, &ts);
		ASSERT_NE(e, nullptr) << i;
		EXPECT_EQ(payload_u32(e), i);
		EXPECT_EQ(ts, when[i]) << "event " << i;
	}
	EXPECT_EQ(ring_buffer_consume(b.get(), 0, nullptr), nullptr);
	EXPECT_TRUE(ring_buffer_empty(b.get()));
}

// An event that does not fit pads the page end and opens the next page at
// index 0 with the page's own time stamp.
TEST_F(RingBufferTest, PageCrossingLeavesPadding)
{
	auto b = make(3 * kData);
	std::vector<char> filler(4000, 1);
	ASSERT_EQ(ring_buffer_write(b.get(), filler.size(), filler.data()), 0);  // 4008 bytes
	fake_now += 77;
	ring_buffer_event *e = ring_buffer_lock_reserve(b.get(), 100);  // 104 bytes: no room
	ASSERT_NE(e, nullptr);
	EXPECT_EQ((unsigned long)e & 4095, 16u) << "lands at index 0 of the next page";
	ring_buffer_unlock_commit(b.get(), e);

	void *page = ring_buffer_alloc_read_page(b.get());
	ASSERT_EQ(ring_buffer_read_page(b.get(), &page, 4096, 0, 1), 0) << "a finished page is swapped whole";
	auto *p = (buffer_data_page *)page;
	EXPECT_EQ(p->commit, (long)kData);
	auto *pad = (ring_buffer_event *)(p->data + 4008);
	EXPECT_EQ(pad->type_len, (unsigned)RINGBUF_TYPE_PADDING);
	EXPECT_EQ(pad->array[0] + 4 + 4008, kData);
	ring_buffer_free_read_page(b.get(), page);
	EXPECT_EQ(ring_buffer_entries(b.get()), 1u) << "the swapped page's event is read";

	u64 ts = 0;
	e = ring_buffer_consume(b.get(), 0, &ts);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ring_buffer_event_length(e), 100u);
	EXPECT_EQ(ts, 1077u);
}

// Overwrite mode counts the entries of each page it overwrote; the drop
// mode refuses writes and counts nothing.
TEST_F(RingBufferTest, FullBufferModes)
{
	struct {
		unsigned flags;
		bool overwrite;
	} cases[] = {{0, false}, {RB_FL_OVERWRITE, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.flags);
		auto b = make(2 * kData, c.flags);
		// 510 events of 8 bytes fill one page exactly.
		u32 written = 0, refused = 0;
		for (u32 i = 0; i < 3 * 510; i++) {
			if (write_u32(b.get(), i) == 0)
				written++;
			else
				refused++;
		}
		if (c.overwrite) {
			EXPECT_EQ(refused, 0u);
			EXPECT_EQ(ring_buffer_overruns(b.get()) % 510, 0u);
			EXPECT_GT(ring_buffer_overruns(b.get()), 0u);
		} else {
			EXPECT_GT(refused, 0u);
			EXPECT_EQ(ring_buffer_overruns(b.get()), 0u);
		}
		EXPECT_EQ(ring_buffer_entries(b.get()) + ring_buffer_overruns(b.get()), written);
		// What is left reads back in order, ending with the last written.
		u32 last = 0, n = 0;
		bool first = true;
		while (ring_buffer_event *e = ring_buffer_consume(b.get(), 0, nullptr)) {
			u32 v = payload_u32(e);
			if (!first) {
				EXPECT_EQ(v, last + 1);
			}
			first = false;
			last = v;
			n++;
		}
		EXPECT_EQ(n + ring_buffer_overruns(b.get()), written);
		EXPECT_EQ(ring_buffer_entries(b.get()), 0u);
		EXPECT_EQ(last, c.overwrite ? 3u * 510 - 1 : written - 1);
	}
}

// Discarding the last event gives its space back; an earlier one becomes
// padding that readers skip, and the events after it keep their times.
TEST_F(RingBufferTest, DiscardLastAndEarlier)
{
	auto b = make(2 * kData);
	ring_buffer_event *a = ring_buffer_lock_reserve(b.get(), 8);
	ASSERT_NE(a, nullptr);
	ring_buffer_discard_commit(b.get(), a);
	ring_buffer_event *again = ring_buffer_lock_reserve(b.get(), 8);
	EXPECT_EQ(again, a) << "space given back";
	*(u32 *)ring_buffer_event_data(again) = 1;
	ring_buffer_unlock_commit(b.get(), again);

	fake_now += 100;
	ring_buffer_event *outer = ring_buffer_lock_reserve(b.get(), 4);  // carries a delta
	ASSERT_NE(outer, nullptr);
	fake_now += 100;
	ring_buffer_event *inner = ring_buffer_lock_reserve(b.get(), 4);  // as if from an interrupt
	ASSERT_NE(inner, nullptr);
	*(u32 *)ring_buffer_event_data(inner) = 3;
	ring_buffer_unlock_commit(b.get(), inner);
	ring_buffer_discard_commit(b.get(), outer);  // not last: stays as padding
	fake_now += 100;
	ASSERT_EQ(write_u32(b.get(), 4), 0);
	fake_now += 50;
	ASSERT_EQ(write_u32(b.get(), 5), 0);

	using seen = std::pair<u32, u64>;
	auto walk = [&](auto next) {
		std::vector<seen> got;
		u64 ts = 0;
		while (ring_buffer_event *e = next(&ts)) {
			// The nested event's time is its outer writer's, which is gone.
			got.push_back({payload_u32(e), payload_u32(e) == 3 ? 0 : ts});
		}
		return got;
	};
	const std::vector<seen> want = {{1, 1000}, {3, 0}, {4, 1300}, {5, 1350}};
	ring_buffer_iter *it = ring_buffer_read_start(b.get(), 0);
	ASSERT_NE(it, nullptr);
	auto walked = walk([&](u64 *ts) { return ring_buffer_read(it, ts); });
	ring_buffer_read_finish(it);
	EXPECT_EQ(walked, want) << "iterator";
	auto consumed = walk([&](u64 *ts) { return ring_buffer_consume(b.get(), 0, ts); });
	EXPECT_EQ(consumed, want) << "consume";
}

// Nested writers complete in stack order; nothing is visible until the
// outermost commits.
TEST_F(RingBufferTest, NestedCommitsBecomeVisibleTogether)
{
	auto b = make(2 * kData);
	ring_buffer_event *outer = ring_buffer_lock_reserve(b.get(), 4);
	*(u32 *)ring_buffer_event_data(outer) = 10;
	ring_buffer_event *inner = ring_buffer_lock_reserve(b.get(), 4);
	*(u32 *)ring_buffer_event_data(inner) = 11;
	ring_buffer_unlock_commit(b.get(), inner);
	EXPECT_EQ(ring_buffer_peek(b.get(), 0, nullptr), nullptr);
	ring_buffer_unlock_commit(b.get(), outer);
	ring_buffer_event *e = ring_buffer_consume(b.get(), 0, nullptr);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(payload_u32(e), 10u);
	e = ring_buffer_consume(b.get(), 0, nullptr);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(payload_u32(e), 11u);
	EXPECT_EQ(this_preempt, 0);
}

// Nested writers that come round to the page an outer writer has not
// committed yet are refused and counted; the outer event survives.
TEST_F(RingBufferTest, NestedWritersStopAtUncommittedData)
{
	for (unsigned flags : {0u, (unsigned)RB_FL_OVERWRITE}) {
		SCOPED_TRACE(flags);
		auto b = make(2 * kData, flags);
		ring_buffer_event *outer = ring_buffer_lock_reserve(b.get(), 4);
		ASSERT_NE(outer, nullptr);
		*(u32 *)ring_buffer_event_data(outer) = 7777;
		u32 taken = 0, refused = 0;
		for (u32 i = 0; i < 3 * 510; i++) {
			if (write_u32(b.get(), i) == 0)
				taken++;
			else
				refused++;
		}
		ring_buffer_unlock_commit(b.get(), outer);
		EXPECT_GT(taken, 510u);
		EXPECT_EQ(ring_buffer_commit_overrun_cpu(b.get(), 0), (unsigned long)refused);
		EXPECT_EQ(ring_buffer_overruns(b.get()), 0u);
		ring_buffer_event *e = ring_buffer_consume(b.get(), 0, nullptr);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(payload_u32(e), 7777u);
		u32 n = 0;
		while ((e = ring_buffer_consume(b.get(), 0, nullptr)) != nullptr)
			EXPECT_EQ(payload_u32(e), n++);
		EXPECT_EQ(n, taken);
	}
}

// A page full to its last 4 bytes ends with a null padding, which readers
// take as the end of the page.
TEST_F(RingBufferTest, NoRoomForPaddingEndsThePage)
{
	auto b = make(3 * kData);
	std::vector<char> filler(4068, 2);  // 4076 bytes on the page
	ASSERT_EQ(ring_buffer_write(b.get(), filler.size(), filler.data()), 0);
	ASSERT_EQ(write_u32(b.get(), 5), 0);  // lands on the next page
	void *page = ring_buffer_alloc_read_page(b.get());
	ASSERT_EQ(ring_buffer_read_page(b.get(), &page, 4096, 0, 1), 0);
	auto *p = (buffer_data_page *)page;
	EXPECT_EQ(p->commit, 4076);
	auto *pad = (ring_buffer_event *)(p->data + 4076);
	EXPECT_EQ(pad->type_len, (unsigned)RINGBUF_TYPE_PADDING);
	EXPECT_EQ(pad->time_delta, 0u);
	ring_buffer_free_read_page(b.get(), page);
	ring_buffer_event *e = ring_buffer_consume(b.get(), 0, nullptr);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(payload_u32(e), 5u);
	EXPECT_EQ(ring_buffer_consume(b.get(), 0, nullptr), nullptr);
}

// A full page is not empty once it is both the head and where the writers
// stand, also when the reader had used it before and left its read index.
TEST_F(RingBufferTest, FullPageOnTheHeadIsNotEmpty)
{
	auto b = make(2 * kData);
	u32 next = 0;
	for (u32 round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		for (u32 i = 0; i < 510; i++)  // exactly one page
			ASSERT_EQ(write_u32(b.get(), next + i), 0);
		EXPECT_FALSE(ring_buffer_empty(b.get()));
		EXPECT_FALSE(ring_buffer_empty_cpu(b.get(), 0));
		for (u32 i = 0; i < 510; i++, next++) {
			ring_buffer_event *e = ring_buffer_consume(b.get(), 0, nullptr);
			ASSERT_NE(e, nullptr);
			ASSERT_EQ(payload_u32(e), next);
		}
		EXPECT_TRUE(ring_buffer_empty(b.get()));
	}
}

// A page still being written is copied, not swapped; `full` refuses it.
TEST_F(RingBufferTest, ReadPageCopiesOrRefuses)
{
	auto b = make(2 * kData);
	for (u32 i = 0; i < 5; i++)
		ASSERT_EQ(write_u32(b.get(), i), 0);
	void *page = ring_buffer_alloc_read_page(b.get());
	EXPECT_EQ(ring_buffer_read_page(b.get(), &page, 4096, 0, 1), -1);
	struct {
		size_t len;
		int ret;
		long commit;
	} cases[] = {{16, -1, 0}, {16 + 7, -1, 0}, {16 + 8, 0, 8}, {16 + 20, 0, 16}, {4096, 0, 16}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.len);
		((buffer_data_page *)page)->commit = 0;
		EXPECT_EQ(ring_buffer_read_page(b.get(), &page, c.len, 0, 0), c.ret);
		if (c.ret == 0) {
			EXPECT_EQ(((buffer_data_page *)page)->commit, c.commit);
		}
	}
	EXPECT_EQ(ring_buffer_read_page(b.get(), &page, 4096, 7, 0), -1) << "no such processor";
	EXPECT_EQ(ring_buffer_read_page(b.get(), nullptr, 4096, 0, 0), -1);
	ring_buffer_free_read_page(b.get(), page);
	EXPECT_TRUE(ring_buffer_empty(b.get()));
}

// An iterator walks without consuming; consuming then sees the same.
TEST_F(RingBufferTest, IteratorWalksWithoutConsuming)
{
	auto b = make(4 * kData);
	clock_step = 3;
	for (u32 i = 0; i < 1500; i++)
		ASSERT_EQ(write_u32(b.get(), i), 0);
	ring_buffer_iter *it = ring_buffer_read_start(b.get(), 0);
	ASSERT_NE(it, nullptr);
	EXPECT_EQ(write_u32(b.get(), 9999), -EBUSY) << "recording is off while iterating";
	std::vector<u64> iter_ts;
	for (u32 i = 0; i < 1500; i++) {
		u64 ts;
		ring_buffer_event *e = ring_buffer_read(it, &ts);
		ASSERT_NE(e, nullptr) << i;
		ASSERT_EQ(payload_u32(e), i);
		iter_ts.push_back(ts);
	}
	EXPECT_EQ(ring_buffer_read(it, nullptr), nullptr);
	EXPECT_TRUE(ring_buffer_iter_empty(it));
	ring_buffer_iter_reset(it);
	ASSERT_NE(ring_buffer_iter_peek(it, nullptr), nullptr);
	ring_buffer_read_finish(it);
	EXPECT_EQ(ring_buffer_entries(b.get()), 1500u);
	for (u32 i = 0; i < 1500; i++) {
		u64 ts;
		ring_buffer_event *e = ring_buffer_consume(b.get(), 0, &ts);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(payload_u32(e), i);
		EXPECT_EQ(ts, iter_ts[i]);
	}
}

// A reader that consumed part of a page hands its time on: an iterator
// started there and a copying page read both give the later events their
// exact times, not times counted from the page's first event.
TEST_F(RingBufferTest, PartReadPageKeepsTheReaderTime)
{
	auto b = make(2 * kData);
	const u64 when[] = {1000, 1100, 1300, 1700};
	for (u32 i = 0; i < 4; i++) {
		fake_now = when[i];
		ASSERT_EQ(write_u32(b.get(), i), 0);
	}
	for (u32 i = 0; i < 2; i++)
		ASSERT_NE(ring_buffer_consume(b.get(), 0, nullptr), nullptr);

	ring_buffer_iter *it = ring_buffer_read_start(b.get(), 0);
	ASSERT_NE(it, nullptr);
	for (u32 i = 2; i < 4; i++) {
		u64 ts = 0;
		ring_buffer_event *e = ring_buffer_read(it, &ts);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(payload_u32(e), i);
		EXPECT_EQ(ts, when[i]) << "iterator, event " << i;
	}
	ring_buffer_read_finish(it);

	void *page = ring_buffer_alloc_read_page(b.get());
	ASSERT_EQ(ring_buffer_read_page(b.get(), &page, 4096, 0, 0), 0);
	auto *dp = (buffer_data_page *)page;
	ASSERT_EQ(dp->commit, 16);
	EXPECT_EQ(dp->time_stamp, when[1]) << "the copy starts at the reader's time";
	u64 t = dp->time_stamp;
	for (u32 i = 2; i < 4; i++) {
		auto *e = (ring_buffer_event *)(dp->data + (i - 2) * 8);
		t += e->time_delta;
		EXPECT_EQ(t, when[i]) << "copied event " << i;
	}
	ring_buffer_free_read_page(b.get(), page);
}

// A reset forgets what was lost as well as what was kept.
TEST_F(RingBufferTest, ResetClearsTheLossCounts)
{
	auto b = make(2 * kData, RB_FL_OVERWRITE);
	for (u32 i = 0; i < 3 * 510; i++)
		ASSERT_EQ(write_u32(b.get(), i), 0);
	ASSERT_GT(ring_buffer_overrun_cpu(b.get(), 0), 0u);
	ring_buffer_reset_cpu(b.get(), 0);
	EXPECT_EQ(ring_buffer_overrun_cpu(b.get(), 0), 0u);
	EXPECT_EQ(ring_buffer_commit_overrun_cpu(b.get(), 0), 0u);
	EXPECT_EQ(ring_buffer_entries_cpu(b.get(), 0), 0u);
	ASSERT_EQ(write_u32(b.get(), 7), 0);
	EXPECT_EQ(ring_buffer_entries_cpu(b.get(), 0), 1u);
}

// In overwrite mode the writer moves the head as it wraps, so the page an
// iterator starts from is found afresh each time: a head remembered from an
// earlier look names a page the writer has since overwritten.
TEST_F(RingBufferTest, IteratorStartsAtTheHeadAfterWraps)
{
	auto b = make(4 * kData, RB_FL_OVERWRITE);
	u32 written = 0;
	// Uneven laps (510 events a page) leave the head on a different page each round.
	for (u32 extra : {5u * 510 + 100, 3u * 510 + 7, 6u * 510 + 300}) {
		SCOPED_TRACE(written);
		for (u32 i = 0; i < extra; i++, written++)
			ASSERT_EQ(write_u32(b.get(), written), 0);
		u64 left = ring_buffer_entries(b.get());
		ASSERT_GT(ring_buffer_overruns(b.get()), 0u);
		ring_buffer_iter *it = ring_buffer_read_start(b.get(), 0);
		ASSERT_NE(it, nullptr);
		u32 n = 0, want = written - (u32)left;
		while (ring_buffer_event *e = ring_buffer_read(it, nullptr)) {
			ASSERT_EQ(payload_u32(e), want + n) << "event " << n << " of " << left;
			n++;
		}
		ring_buffer_read_finish(it);
		EXPECT_EQ(n, left);
	}
}

TEST_F(RingBufferTest, ResizeResetAndSwap)
{
	struct {
		unsigned long ask, got;
	} cases[] = {{1, 8160}, {8160, 8160}, {8161, 12240}, {40800, 40800}, {4080 * 3, 12240}};
	// An allocation rounds up as a resize does, to two pages at least.
	for (auto &c : cases)
		EXPECT_EQ(ring_buffer_size(make(c.ask).get()), c.got) << c.ask;
	auto b = make(2 * kData);
	for (auto &c : cases) {
		SCOPED_TRACE(c.ask);
		for (u32 i = 0; i < 600; i++)
			write_u32(b.get(), i);
		EXPECT_EQ(ring_buffer_resize(b.get(), c.ask), (int)c.got);
		EXPECT_EQ(ring_buffer_size(b.get()), c.got);
		// The resized ring takes and returns events.
		for (u32 i = 0; i < 3; i++)
			ASSERT_EQ(write_u32(b.get(), 100 + i), 0);
		ring_buffer_event *e = ring_buffer_consume(b.get(), 0, nullptr);
		ASSERT_NE(e, nullptr);
		ring_buffer_reset_cpu(b.get(), 0);
		EXPECT_TRUE(ring_buffer_empty_cpu(b.get(), 0));
		EXPECT_EQ(ring_buffer_entries_cpu(b.get(), 0), 0u);
	}
	EXPECT_EQ(ring_buffer_resize(nullptr, 1234), 1234);

	auto other = make(2 * kData);
	auto same = make(ring_buffer_size(b.get()));
	EXPECT_EQ(ring_buffer_swap_cpu(b.get(), other.get(), 0), -EINVAL) << "page counts differ";
	EXPECT_EQ(ring_buffer_swap_cpu(b.get(), same.get(), 5), -EINVAL);
	ring_buffer_record_disable(same.get());
	EXPECT_EQ(ring_buffer_swap_cpu(b.get(), same.get(), 0), -EAGAIN);
	ring_buffer_record_enable(same.get());
	ring_buffer_record_disable_cpu(b.get(), 0);
	EXPECT_EQ(ring_buffer_swap_cpu(b.get(), same.get(), 0), -EAGAIN);
	ring_buffer_record_enable_cpu(b.get(), 0);
	ring_buffer_event *open = ring_buffer_lock_reserve(same.get(), 4);
	ASSERT_NE(open, nullptr);
	EXPECT_EQ(ring_buffer_swap_cpu(b.get(), same.get(), 0), -EBUSY) << "a writer is inside";
	ring_buffer_discard_commit(same.get(), open);
	ASSERT_EQ(write_u32(b.get(), 42), 0);
	EXPECT_EQ(ring_buffer_swap_cpu(b.get(), same.get(), 0), 0);
	ring_buffer_event *e = ring_buffer_consume(same.get(), 0, nullptr);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(payload_u32(e), 42u);
	EXPECT_TRUE(ring_buffer_empty(b.get()));
	ASSERT_EQ(write_u32(b.get(), 43), 0) << "the swapped-in ring records for its new owner";
	EXPECT_EQ(ring_buffer_entries(b.get()), 1u);
}

TEST_F(RingBufferTest, SwitchesAndNmiReader)
{
	auto b = make(2 * kData);
	tracing_off();
	EXPECT_EQ(write_u32(b.get(), 1), -EBUSY);
	tracing_on();
	ring_buffer_record_disable_cpu(b.get(), 0);
	EXPECT_EQ(write_u32(b.get(), 1), -EBUSY);
	this_cpu = 1;
	EXPECT_EQ(write_u32(b.get(), 1), 0) << "the other processor still records";
	this_cpu = 0;
	ring_buffer_record_enable_cpu(b.get(), 0);
	ASSERT_EQ(write_u32(b.get(), 2), 0);
	EXPECT_EQ(ring_buffer_entries(b.get()), 2u);

	this_preempt = 0x04000000;  // NMI context
	ring_buffer_event *e = ring_buffer_peek(b.get(), 0, nullptr);
	this_preempt = 0;
	ASSERT_NE(e, nullptr) << "one read is allowed";
	EXPECT_FALSE(tracing_is_on());
	tracing_on();
	EXPECT_FALSE(tracing_is_on()) << "off for good";
	EXPECT_EQ(write_u32(b.get(), 3), -EBUSY);
}

// A processor brought up after the buffer was made gets a ring of its own,
// once, and records into it.
TEST_F(RingBufferTest, ProcessorComingUpGetsARing)
{
	auto b = make(2 * kData);
	notifier_block *nb = last_notifier;
	ASSERT_NE(nb, nullptr);
	this_cpu = 2;
	EXPECT_EQ(write_u32(b.get(), 1), -EBUSY) << "no ring yet";
	EXPECT_EQ(nb->notifier_call(nb, CPU_UP_PREPARE, (void *)2L), NOTIFY_OK);
	ASSERT_EQ(write_u32(b.get(), 21), 0);
	EXPECT_EQ(nb->notifier_call(nb, CPU_UP_PREPARE_FROZEN, (void *)2L), NOTIFY_OK) << "already there";
	ASSERT_EQ(write_u32(b.get(), 22), 0);
	this_cpu = 0;
	EXPECT_EQ(ring_buffer_entries_cpu(b.get(), 2), 2u);
	ring_buffer_event *e = ring_buffer_consume(b.get(), 2, nullptr);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(payload_u32(e), 21u);
	EXPECT_TRUE(ring_buffer_empty_cpu(b.get(), 0));
}

// One writer processor and one reader processor on host threads: every
// event arrives once and in order, or is counted as overwritten.
TEST_F(RingBufferTest, ConcurrentWriterAndReader)
{
	struct {
		unsigned flags;
	} cases[] = {{0}, {RB_FL_OVERWRITE}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.flags);
		clock_step = 1;
		auto b = make(4 * kData, c.flags);
		constexpr u32 kEvents = 200000;
		std::atomic<bool> done{false};
		std::atomic<u32> accepted{0};
		std::thread writer([&] {
			this_cpu = 0;
			u32 n = 0;
			for (u32 i = 0; i < kEvents; i++) {
				u32 v[3] = {i, ~i, i * 7};
				if (ring_buffer_write(b.get(), sizeof(v), v) == 0)
					n++;
			}
			accepted = n;
			done = true;
		});
		this_cpu = 1;
		u32 got = 0;
		long last = -1;
		u64 last_ts = 0;
		long gaps = 0;
		bool ok = true;
		for (;;) {
			bool finished = done.load();
			u64 ts;
			ring_buffer_event *e = ring_buffer_consume(b.get(), 0, &ts);
			if (!e) {
				if (finished)
					break;
				continue;
			}
			u32 *v = (u32 *)ring_buffer_event_data(e);
			if ((long)v[0] <= last || v[1] != ~v[0] || v[2] != v[0] * 7 || ts < last_ts) {
				if (ok)
					ADD_FAILURE() << "after " << last << " at " << last_ts << ": " << v[0] << " " << v[1]
						      << " " << v[2] << " at " << ts;
				ok = false;
			}
			gaps += v[0] - last - 1;
			last = v[0];
			last_ts = ts;
			got++;
		}
		writer.join();
		this_cpu = 0;
		EXPECT_EQ(host_log_take(), "") << "no warning";
		EXPECT_TRUE(ok) << "out of order or torn";
		EXPECT_EQ(got + ring_buffer_overrun_cpu(b.get(), 0), accepted.load()) << "left " << ring_buffer_entries_cpu(b.get(), 0) << " gaps " << gaps << " last " << last;
		if (!c.flags) {
			EXPECT_EQ(ring_buffer_overrun_cpu(b.get(), 0), 0u);
		}
		EXPECT_EQ(ring_buffer_commit_overrun_cpu(b.get(), 0), 0u);
	}
}

// Resizing while a processor writes: recording pauses for the change, the
// ring stays consistent and what is read afterwards is in order.
TEST_F(RingBufferTest, ResizeWhileWriting)
{
	clock_step = 1;
	auto b = make(4 * kData, RB_FL_OVERWRITE);
	std::atomic<bool> done{false};
	std::atomic<long> written{0};
	std::thread writer([&] {
		this_cpu = 0;
		for (u32 i = 0; !done.load(); i++) {
			u32 v[2] = {i, ~i};
			if (ring_buffer_write(b.get(), sizeof(v), v) == 0)
				written++;
		}
	});
	this_cpu = 1;
	auto wait_for_writes = [&](long n) {
		long target = written.load() + n;
		while (written.load() < target)
			std::this_thread::yield();
	};
	const unsigned long sizes[] = {2 * kData, 9 * kData, 3 * kData, 16 * kData, 2 * kData};
	for (int round = 0; round < 20; round++) {
		for (unsigned long size : sizes) {
			wait_for_writes(50);
			EXPECT_EQ(ring_buffer_resize(b.get(), size), (int)size);
		}
	}
	wait_for_writes(100);
	done = true;
	writer.join();
	this_cpu = 0;
	EXPECT_EQ(host_log_take(), "") << "no inconsistency was found";
	long last = -1;
	bool ordered = true;
	while (ring_buffer_event *e = ring_buffer_consume(b.get(), 0, nullptr)) {
		u32 *v = (u32 *)ring_buffer_event_data(e);
		if ((long)v[0] <= last || v[1] != ~v[0])
			ordered = false;
		last = v[0];
	}
	EXPECT_TRUE(ordered);
	EXPECT_GT(last, 0);
	EXPECT_EQ(write_u32(b.get(), 1), 0) << "recording is back on";
}

}  // namespace
