// Flip buffers: chunk sizes rounded to 256, inserts split at 1792, the
// 64 KiB ceiling (not applied to reused chunks), the free list, and
// flush_to_ldisc feeding the discipline only as much as it has room for,
// in order and without loss.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorix/slab.h"
#include "vorix/tty.h"

namespace {
std::string received;
int scheduled;
// Runs inside the discipline's receive_buf, as another processor would meanwhile.
void (*while_receiving)(tty_struct *tty, const unsigned char *cp, int count);

void fake_receive(tty_struct *tty, const unsigned char *cp, char *, int count)
{
	if (auto f = while_receiving) {
		while_receiving = nullptr;
		f(tty, cp, count);
	}
	received.append((const char *)cp, (size_t)count);
	tty->receive_room -= (unsigned)count;
}

ldisc_ops fake_ops = {.magic = TTY_LDISC_MAGIC, .name = "fake", .receive_buf = fake_receive};
tty_ldisc fake_ldisc = {.ops = &fake_ops};

struct flip : ::testing::Test {
	tty_struct tty{};
	void SetUp() override
	{
		received.clear();
		scheduled = 0;
		while_receiving = nullptr;
		tty_buffer_init(&tty);
		tty.ldisc = &fake_ldisc;
		set_bit(TTY_LDISC, &tty.flags);
		tty.receive_room = 1u << 30;
	}
	void TearDown() override { tty_buffer_free_all(&tty); }
	void run_pass() { flush_to_ldisc(&tty.buf.work.work); }
};

TEST_F(flip, chunks_are_rounded_and_inserts_split)
{
	EXPECT_EQ(tty_buffer_request_room(&tty, 1), 1);
	EXPECT_EQ(tty.buf.tail->size, 256);
	EXPECT_EQ(tty.buf.memory_used, 256);

	tty_buffer_free_all(&tty);
	tty_buffer_init(&tty);
	std::string data(1793, 'x');
	data[1792] = 'y';
	EXPECT_EQ(tty_insert_flip_string(&tty, (const unsigned char *)data.data(), data.size()), 1793);
	ASSERT_NE(tty.buf.head, tty.buf.tail);
	EXPECT_EQ(tty.buf.head->used, 1792);
	EXPECT_EQ(tty.buf.head->size, 1792);
	EXPECT_EQ(tty.buf.tail->used, 1);
	EXPECT_EQ(tty.buf.memory_used, 1792 + 256);
	// The flags of a plain insert are all "normal".
	EXPECT_EQ(tty.buf.tail->flag_buf_ptr[0], TTY_NORMAL);
}

TEST_F(flip, the_ceiling_limits_new_chunks_but_not_reused_ones)
{
	std::string block(1792, 'a');
	int total = 0;
	for (int i = 0; i < 64; i++)
		total += tty_insert_flip_string(&tty, (const unsigned char *)block.data(), block.size());
	EXPECT_LE(tty.buf.memory_used, 65536);
	EXPECT_EQ(total, 65536 / 1792 * 1792);
	// No room for a new chunk: the tail's remainder (here none) is all.
	EXPECT_EQ(tty_buffer_request_room(&tty, 1100), tty.buf.tail->size - tty.buf.tail->used);

	// A small emptied chunk goes to the free list and comes back past the cap.
	tty_buffer *small = (tty_buffer *)malloc(sizeof(tty_buffer) + 512);
	memset(small, 0, sizeof(*small));
	small->size = 256;
	small->char_buf_ptr = (unsigned char *)small->data;
	small->flag_buf_ptr = (unsigned char *)small->data + 256;
	tty.buf.free = small;
	tty.buf.memory_used = 65536;
	int before = tty.buf.memory_used;
	EXPECT_EQ(tty_buffer_request_room(&tty, 200), 200);
	EXPECT_EQ(tty.buf.tail, small);
	EXPECT_EQ(tty.buf.memory_used, before + 256);
}

TEST_F(flip, a_full_discipline_gets_everything_later_in_order)
{
	std::string data;
	for (int i = 0; i < 3000; i++)
		data.push_back((char)('a' + i % 26));
	ASSERT_EQ(tty_insert_flip_string(&tty, (const unsigned char *)data.data(), data.size()), 3000);
	tty.receive_room = 0;
	tty_schedule_flip(&tty);
	run_pass();
	EXPECT_EQ(received, "");
	EXPECT_GT(scheduled, 0);

	// Room for a slice at a time, as a reader frees it.
	for (int pass = 0; pass < 100 && received.size() < data.size(); pass++) {
		tty.receive_room = 700;
		size_t before = received.size();
		run_pass();
		EXPECT_LE(received.size() - before, 700u) << "pass " << pass << " fed more than the room";
	}
	EXPECT_EQ(received, data);
	// Fully read chunks but the last are given back.
	EXPECT_EQ(tty.buf.head, tty.buf.tail);
}

TEST_F(flip, data_is_delivered_only_once_committed)
{
	tty_insert_flip_string(&tty, (const unsigned char *)"abc", 3);
	run_pass();
	EXPECT_EQ(received, "");
	tty_flip_buffer_push(&tty);
	run_pass();
	EXPECT_EQ(received, "abc");
}

// A pass that finds the discipline being changed comes back a jiffy later;
// one that finds none leaves the input for the next push. Nothing is lost.
TEST_F(flip, a_pass_that_cannot_feed_keeps_the_input)
{
	tty_insert_flip_string(&tty, (const unsigned char *)"ab", 2);
	set_bit(TTY_LDISC_CHANGING, &tty.flags);
	tty_flip_buffer_push(&tty);
	scheduled = 0;
	run_pass();
	EXPECT_EQ(received, "");
	EXPECT_EQ(scheduled, 1);
	clear_bit(TTY_LDISC_CHANGING, &tty.flags);
	run_pass();
	EXPECT_EQ(received, "ab");

	clear_bit(TTY_LDISC, &tty.flags);
	tty_insert_flip_string(&tty, (const unsigned char *)"c", 1);
	tty_flip_buffer_push(&tty);
	run_pass();
	EXPECT_EQ(received, "ab");
	set_bit(TTY_LDISC, &tty.flags);
	tty_insert_flip_string(&tty, (const unsigned char *)"d", 1);
	tty_flip_buffer_push(&tty);
	run_pass();
	EXPECT_EQ(received, "abcd");
}

TEST_F(flip, a_direct_push_delivers_before_returning)
{
	tty.low_latency = 1;
	tty_insert_flip_char(&tty, 'z', TTY_NORMAL);
	tty_flip_buffer_push(&tty);
	EXPECT_EQ(received, "z");
}

// A flush asked while one pass feeds the discipline, then a second pass
// started by a push on another processor: the second must leave the chain
// to the running pass, whose receive_buf still reads from it; the flush is
// done when that pass ends.
TEST_F(flip, a_second_pass_leaves_a_pending_flush_to_the_running_one)
{
	std::string data(600, 'p');
	ASSERT_EQ(tty_insert_flip_string(&tty, (const unsigned char *)data.data(), data.size()), 600);
	tty_flip_buffer_push(&tty);
	static tty_buffer *chunk;
	static int used_before;
	chunk = tty.buf.head;
	used_before = tty.buf.memory_used;
	while_receiving = [](tty_struct *t, const unsigned char *cp, int) {
		set_bit(TTY_FLUSHPENDING, &t->flags);	// tty_buffer_flush on another processor
		tty_insert_flip_string(t, (const unsigned char *)"q", 1);
		tty_flip_buffer_push(t);
		flush_to_ldisc(&t->buf.work.work);
		EXPECT_EQ(t->buf.head, chunk) << "the chain was taken from under the running pass";
		EXPECT_EQ(t->buf.memory_used, used_before);
		EXPECT_TRUE(test_bit(TTY_FLUSHPENDING, &t->flags)) << "the flush was reported done too early";
		EXPECT_EQ(cp, chunk->char_buf_ptr);	// still the running pass's, so still readable
	};
	run_pass();
	EXPECT_EQ(while_receiving, nullptr);
	EXPECT_EQ(received, data);
	EXPECT_FALSE(test_bit(TTY_FLUSHPENDING, &tty.flags));
	EXPECT_FALSE(test_bit(TTY_FLUSHING, &tty.flags));
	EXPECT_EQ(tty.buf.head, nullptr);
	EXPECT_EQ(tty.buf.memory_used, 0);
}

TEST_F(flip, flush_drops_unread_input)
{
	tty_insert_flip_string(&tty, (const unsigned char *)"gone", 4);
	tty_flip_buffer_push(&tty);
	tty_buffer_flush(&tty);
	run_pass();
	EXPECT_EQ(received, "");
	EXPECT_EQ(tty.buf.head, nullptr);
	EXPECT_EQ(tty.buf.memory_used, 0);
}
} // namespace

// What flush_to_ldisc needs of the discipline layer and the work queue.
extern "C" {
tty_ldisc *tty_ldisc_ref(tty_struct *tty) { return test_bit(TTY_LDISC, &tty->flags) ? tty->ldisc : nullptr; }
void tty_ldisc_deref(tty_ldisc *) {}
int schedule_delayed_work(delayed_work *, unsigned long)
{
	scheduled++;
	return 1;
}
void flush_delayed_work(delayed_work *) {}
void init_timer_key(timer_list *, const char *, void *) {}
void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) {}
void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 0; }
void schedule(void) {}
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
}
