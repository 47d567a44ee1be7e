// Flip buffers: received characters with their flag bytes, appended by the
// driver in any context and fed to the discipline from a work item. The
// chain is capped per terminal so that a flood cannot take unbounded memory.
#include "vorix/tty.h"
#include "vorix/gfp.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {
// Emptied chunks smaller than this are kept for reuse.
constexpr int TTY_BUFFER_FREE_BELOW = 512;

int tty_buffer_round(int size) { return (size + 255) & ~255; }

tty_buffer *tty_buffer_alloc(tty_struct *tty, int size) __requires(&tty->buf.lock)
{
	if (tty->buf.memory_used + size > TTY_BUFFER_LIMIT)
		return nullptr;
	tty_buffer *p = (tty_buffer *)kmalloc(sizeof(tty_buffer) + 2 * (size_t)size, GFP_ATOMIC);
	if (!p)
		return nullptr;
	p->used = p->size = p->commit = p->read = 0;
	p->size = size;
	p->next = nullptr;
	p->char_buf_ptr = (unsigned char *)p->data;
	p->flag_buf_ptr = (unsigned char *)p->data + size;
	tty->buf.memory_used += size;
	return p;
}

void tty_buffer_free(tty_struct *tty, tty_buffer *b) __requires(&tty->buf.lock)
{
	tty->buf.memory_used -= b->size;
	if (tty->buf.memory_used < 0)
		printk(KERN_WARNING "tty_buffer_free: %s: negative memory use %d\n", tty->name, tty->buf.memory_used);
	if (b->size >= TTY_BUFFER_FREE_BELOW)
		kfree(b);
	else {
		b->next = tty->buf.free;
		tty->buf.free = b;
	}
}

void __tty_buffer_flush(tty_struct *tty) __requires(&tty->buf.lock)
{
	tty_buffer *b;
	while ((b = tty->buf.head) != nullptr) {
		tty->buf.head = b->next;
		tty_buffer_free(tty, b);
	}
	tty->buf.tail = nullptr;
}

// A chunk of at least size: the free list first (not held to the cap), else
// a new one rounded up to 256.
tty_buffer *tty_buffer_find(tty_struct *tty, int size) __requires(&tty->buf.lock)
{
	tty_buffer **tbh = &tty->buf.free;
	while (*tbh) {
		tty_buffer *t = *tbh;
		if (t->size >= size) {
			*tbh = t->next;
			t->next = nullptr;
			t->used = t->commit = t->read = 0;
			tty->buf.memory_used += t->size;
			return t;
		}
		tbh = &t->next;
	}
	return tty_buffer_alloc(tty, tty_buffer_round(size));
}
} // namespace

extern "C" {

void tty_buffer_init(tty_struct *tty)
{
	spin_lock_init(&tty->buf.lock);
	spin_guard buf(&tty->buf.lock);
	tty->buf.head = tty->buf.tail = tty->buf.free = nullptr;
	tty->buf.memory_used = 0;
	INIT_DELAYED_WORK(&tty->buf.work, flush_to_ldisc);
}

void tty_buffer_free_all(tty_struct *tty)
{
	spin_guard_irqsave buf(&tty->buf.lock);
	tty_buffer *b;
	while ((b = tty->buf.head) != nullptr) {
		tty->buf.head = b->next;
		kfree(b);
	}
	while ((b = tty->buf.free) != nullptr) {
		tty->buf.free = b->next;
		kfree(b);
	}
	tty->buf.tail = nullptr;
	tty->buf.memory_used = 0;
}

int tty_buffer_request_room(tty_struct *tty, size_t size)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	tty_buffer *b = tty->buf.tail, *n;
	int left = b ? b->size - b->used : 0;
	if (left < (int)size) {
		n = tty_buffer_find(tty, (int)size);
		if (n) {
			if (b) {
				b->next = n;
				b->commit = b->used;
			} else {
				tty->buf.head = n;
			}
			tty->buf.tail = n;
		} else {
			size = (size_t)left;
		}
	}
	spin_unlock_irqrestore(&tty->buf.lock, flags);
	return (int)size;
}

int tty_insert_flip_string_flags(tty_struct *tty, const unsigned char *chars, const char *flags, size_t size)
{
	int copied = 0;
	do {
		size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
		int space = tty_buffer_request_room(tty, goal);
		tty_buffer *tb = tty_buf_fill_tail(tty);
		if (!space)
			break;
		memcpy(tb->char_buf_ptr + tb->used, chars, (size_t)space);
		if (flags) {
			memcpy(tb->flag_buf_ptr + tb->used, flags, (size_t)space);
			flags += space;
		} else {
			memset(tb->flag_buf_ptr + tb->used, 0, (size_t)space);
		}
		tb->used += space;
		copied += space;
		chars += space;
	} while ((size_t)copied < size);
	return copied;
}

int tty_insert_flip_string(tty_struct *tty, const unsigned char *chars, size_t size)
{
	return tty_insert_flip_string_flags(tty, chars, nullptr, size);
}

int tty_prepare_flip_string(tty_struct *tty, unsigned char **chars, size_t size)
{
	int space = tty_buffer_request_room(tty, size);
	if (space) {
		tty_buffer *tb = tty_buf_fill_tail(tty);
		*chars = tb->char_buf_ptr + tb->used;
		memset(tb->flag_buf_ptr + tb->used, 0, (size_t)space);
		tb->used += space;
	}
	return space;
}

int tty_prepare_flip_string_flags(tty_struct *tty, unsigned char **chars, char **flags, size_t size)
{
	int space = tty_buffer_request_room(tty, size);
	if (space) {
		tty_buffer *tb = tty_buf_fill_tail(tty);
		*chars = tb->char_buf_ptr + tb->used;
		*flags = (char *)tb->flag_buf_ptr + tb->used;
		tb->used += space;
	}
	return space;
}

void flush_to_ldisc(work_item *work)
{
	tty_struct *tty = container_of(work, tty_struct, buf.work.work);
	unsigned long flags;
	tty_ldisc *disc = tty_ldisc_ref(tty);
	if (!disc)
		return;

	spin_lock_irqsave(&tty->buf.lock, flags);
	if (test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
		schedule_delayed_work(&tty->buf.work, 1);
		goto out;
	}
	// A pass started while another one feeds the discipline (a push from
	// another processor) leaves the chain, and a pending flush of it, to
	// that one: its receive_buf still reads from the head chunk.
	if (!test_and_set_bit(TTY_FLUSHING, &tty->flags)) {
		tty_buffer *head, *tail = tty->buf.tail;
		bool seen_tail = false;
		while ((head = tty->buf.head) != nullptr) {
			int count = head->commit - head->read;
			if (!count) {
				if (!head->next)
					break;
				if (head == tail)
					seen_tail = true;
				tty->buf.head = head->next;
				tty_buffer_free(tty, head);
				continue;
			}
			if (test_bit(TTY_FLUSHPENDING, &tty->flags))
				break;
			// Fed in slices: a continuously refilled chain gives way to other work.
			unsigned int room = tty_receive_room_hint(tty);
			if (!room || seen_tail) {
				schedule_delayed_work(&tty->buf.work, 1);
				break;
			}
			if (count > (int)room)
				count = (int)room;
			unsigned char *char_buf = head->char_buf_ptr + head->read;
			char *flag_buf = (char *)head->flag_buf_ptr + head->read;
			head->read += count;
			spin_unlock_irqrestore(&tty->buf.lock, flags);
			disc->ops->receive_buf(tty, char_buf, flag_buf, count);
			spin_lock_irqsave(&tty->buf.lock, flags);
		}
		clear_bit(TTY_FLUSHING, &tty->flags);
		if (test_bit(TTY_FLUSHPENDING, &tty->flags)) {
			__tty_buffer_flush(tty);
			clear_bit(TTY_FLUSHPENDING, &tty->flags);
		}
	}
	wake_up_all(&tty->read_wait);
out:
	spin_unlock_irqrestore(&tty->buf.lock, flags);
	tty_ldisc_deref(disc);
}

void tty_flush_to_ldisc(tty_struct *tty) { flush_delayed_work(&tty->buf.work); }

void tty_buffer_flush(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	if (test_bit(TTY_FLUSHING, &tty->flags)) {
		set_bit(TTY_FLUSHPENDING, &tty->flags);
		spin_unlock_irqrestore(&tty->buf.lock, flags);
		wait_event(tty->read_wait, test_bit(TTY_FLUSHPENDING, &tty->flags) == 0);
		return;
	}
	__tty_buffer_flush(tty);
	spin_unlock_irqrestore(&tty->buf.lock, flags);
}

void tty_schedule_flip(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	if (tty->buf.tail)
		tty->buf.tail->commit = tty->buf.tail->used;
	spin_unlock_irqrestore(&tty->buf.lock, flags);
	schedule_delayed_work(&tty->buf.work, 1);
}

void tty_flip_buffer_push(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	if (tty->buf.tail)
		tty->buf.tail->commit = tty->buf.tail->used;
	spin_unlock_irqrestore(&tty->buf.lock, flags);
	if (tty->low_latency)
		flush_to_ldisc(&tty->buf.work.work);
	else
		schedule_delayed_work(&tty->buf.work, 1);
}

} // extern "C"
