// The tracing ring buffer. Writers touch only their own processor's ring
// and use only atomic updates and compare-and-exchange, so that a write
// may interrupt another one (interrupts, NMIs) and both complete in stack
// order. Readers swap a private page in and out of the ring, which keeps
// them off the pages writers use; the head page is marked by flag bits in
// the link pointing at it so that the swap and a writer moving the head
// in overwrite mode settle by compare-and-exchange.
#include "vorix/ring_buffer.h"

#include "asm/irqflags.h"
#include "asm/thread_info.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" u64 trace_clock_local(void);

namespace {

// Counters updated only by the owning processor's writers (and their
// interrupts), read by anyone.
struct local_t {
	long v;
};
inline long local_read(const local_t *l) { return __atomic_load_n(&l->v, __ATOMIC_SEQ_CST); }
inline void local_set(local_t *l, long i) { __atomic_store_n(&l->v, i, __ATOMIC_SEQ_CST); }
inline long local_add_return(long i, local_t *l) { return __atomic_add_fetch(&l->v, i, __ATOMIC_SEQ_CST); }
inline void local_add(long i, local_t *l) { __atomic_add_fetch(&l->v, i, __ATOMIC_SEQ_CST); }
inline void local_sub(long i, local_t *l) { __atomic_sub_fetch(&l->v, i, __ATOMIC_SEQ_CST); }
inline void local_inc(local_t *l) { local_add(1, l); }
inline void local_dec(local_t *l) { local_sub(1, l); }
// Returns the value found. On success that is old itself; on failure the builtin has overwritten
// old with the current content. So the exchange took place exactly when the result equals the old
// value passed in.
inline long local_cmpxchg(local_t *l, long old, long n)
{
	__atomic_compare_exchange_n(&l->v, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
template <typename T> inline T xchg_cmp(T *p, T old, T n)
{
	__atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

constexpr unsigned kPageSize = 4096;
constexpr unsigned long kPageMask = ~(unsigned long)(kPageSize - 1);
// Must match the offset of data within buffer_data_page: rb_event_index subtracts it from an
// event's address to get back the index that __rb_page_index started from.
constexpr unsigned BUF_PAGE_HDR_SIZE = 16;
constexpr unsigned BUF_PAGE_SIZE = kPageSize - BUF_PAGE_HDR_SIZE;
// Leaves room for the header word and the separate length word, so the largest event, 4072 + 8 =
// 4080 bytes, just fills one page.
constexpr unsigned BUF_MAX_DATA_SIZE = BUF_PAGE_SIZE - 2 * sizeof(u32);
constexpr unsigned RB_EVNT_HDR_SIZE = 4;
constexpr unsigned RB_ALIGNMENT = 4;
constexpr unsigned RB_MAX_SMALL_DATA = RB_ALIGNMENT * RINGBUF_TYPE_DATA_TYPE_LEN_MAX;
constexpr unsigned RB_EVNT_MIN_SIZE = 8;
constexpr unsigned RB_LEN_TIME_EXTEND = 8;
constexpr unsigned RB_LEN_TIME_STAMP = 16;
// An event's own delta has 27 bits. A larger one goes into a time extend, with the low 27 bits in
// time_delta and the rest in the 32 bits of array[0], 59 bits in all.
constexpr unsigned TS_SHIFT = 27;
constexpr u64 TS_MASK = (1ULL << TS_SHIFT) - 1;
constexpr u64 TS_DELTA_TEST = ~TS_MASK;
// A page's write and entries keep their value in the low 20 bits. The bits above count attempts to
// move the tail onto that page, so that a compare-and-exchange working from a value read before
// such an attempt fails.
constexpr long RB_WRITE_MASK = 0xFFFFF;
constexpr long RB_WRITE_INTCNT = 1 << 20;
// 4080 / 8 = 510, the number of smallest events that one page can hold.
constexpr int RB_READ_SKIPS_MAX = 510;
constexpr int RB_RESERVE_LOOPS_MAX = 1000;

// Flags in the link that points at a page.
constexpr unsigned long RB_PAGE_NORMAL = 0;
constexpr unsigned long RB_PAGE_HEAD = 1;
constexpr unsigned long RB_PAGE_UPDATE = 2;
constexpr unsigned long RB_FLAG_MASK = 3;
// Not a flag stored in a link but a result value, chosen outside RB_FLAG_MASK: the link no longer
// leads to the page asked about.
constexpr unsigned long RB_PAGE_MOVED = 4;

constexpr int RB_BUFFERS_ON = 1;

}  // namespace

// One element of the ring, describing one data page. The next pointer in list may carry flag bits
// for the page it points at, so follow it through rb_list_head or rb_inc_page unless the flags
// have just been cleared.
struct buffer_page {
	list_head list;
	// Bytes reserved so far, with the interrupt count above them. It may run past the end of the
	// page for a moment, until rb_reset_tail takes the excess back. The commit index in the data
	// page trails it while writes are open.
	local_t write;
	// Index of the next unread byte. It has a meaning just for the reader page; pages in the ring
	// may hold a leftover value.
	unsigned read;
	local_t entries;
	// Not tied to this descriptor for life: ring_buffer_read_page may hand the data page to its
	// caller and put another in its place.
	buffer_data_page *page;
};

struct ring_buffer_per_cpu {
	int cpu;	/* with buffer, set once */
	ring_buffer *buffer;
	spinlock_t reader_lock;
	// Nests inside reader_lock and is taken with interrupts off.
	spinlock_t lock;		/* the reader's page swap against the writer */
	// The list node of some page in the ring, not a separate list head. A walk that starts here
	// must therefore count this node as a page too.
	list_head *pages __guarded_by(reader_lock);
	// Where the head was last found. Writers move the head by changing flags in the links and
	// don't update this field, so ask rb_set_head_page for the current head.
	buffer_page *head_page __guarded_by(reader_lock);
	// The writer's: moved only on the buffer's own processor, lockless
	// (writers nested in interrupts move tail_page by cmpxchg); the reader
	// reads them once, under lock where its page swap needs them settled.
	buffer_page *tail_page;
	buffer_page *commit_page;
	buffer_page *reader_page __guarded_by(reader_lock);
	local_t commit_overrun;
	local_t overrun;
	local_t entries;
	// Depth of open writes on this processor, counting those nested in interrupts. Only when it is
	// down to one does rb_end_commit publish data.
	local_t committing;
	// Writes started since the last reset. rb_end_commit compares two readings to notice a write
	// that nested inside it.
	local_t commits;
	unsigned long read __guarded_by(reader_lock);
	// The time from which the next event's delta is counted. It advances with committed events and
	// restarts from a page's own stamp when the commit moves to that page.
	u64 write_stamp;	/* the writer's, as tail_page */
	u64 read_stamp __guarded_by(reader_lock);
	// A count, not a switch: each disable needs its enable, and writes resume at zero.
	atomic_t record_disabled;
};

struct ring_buffer {
	unsigned pages __guarded_by(mutex);
	unsigned flags;
	int cpus;
	atomic_t record_disabled;
	// A set bit promises that the matching slot in buffers is filled. Code that indexes buffers by
	// a caller's processor number tests the bit first.
	struct cpumask cpumask;
	struct mutex mutex;
	ring_buffer_per_cpu *buffers[NR_CPUS];
	notifier_block cpu_notify;
	u64 (*clock)(void);
};

// A cursor that reads without consuming: it keeps its own page, index and time, and leaves the
// reader page and the read count alone. Recording on its processor stays disabled for as long as
// it exists.
struct ring_buffer_iter {
	ring_buffer_per_cpu *cpu_buffer;
	unsigned long head;
	buffer_page *head_page;
	u64 read_stamp;
};


#define RB_SRC "kernel/trace/ring_buffer.cc"
// An inconsistency stops recording into this buffer for good.
#define RB_WARN_ON(b, cond)                                        \
	({                                                         \
		bool __r = !!(cond);                               \
		if (unlikely(__r)) {                               \
			atomic_inc(&(b)->buffer->record_disabled); \
			WARN_ON_AT(1, RB_SRC, __LINE__);           \
		}                                                  \
		__r;                                               \
	})
// The same check for code that holds the ring_buffer itself rather than one processor's part.
#define RB_WARN_ON_BUF(b, cond)                          \
	({                                               \
		bool __r = !!(cond);                     \
		if (unlikely(__r)) {                     \
			atomic_inc(&(b)->record_disabled); \
			WARN_ON_AT(1, RB_SRC, __LINE__); \
		}                                        \
		__r;                                     \
	})


namespace {

// --- events -----------------------------------------------------------

inline bool rb_null_event(const ring_buffer_event *e)
{
	return e->type_len == RINGBUF_TYPE_PADDING && e->time_delta == 0;
}

unsigned rb_event_data_length(const ring_buffer_event *e)
{
	// A nonzero type_len gives the payload in words of four bytes: 3 means 3 * 4 + 4 = 16 bytes
	// with the header. With zero, array[0] holds the length.
	if (e->type_len)
		return e->type_len * RB_ALIGNMENT + RB_EVNT_HDR_SIZE;
	return e->array[0] + RB_EVNT_HDR_SIZE;
}

// Length on the page; a null padding has none (0): the page ends there.
unsigned rb_event_length(const ring_buffer_event *e)
{
	switch (e->type_len) {
	case RINGBUF_TYPE_PADDING:
		if (rb_null_event(e))
			return 0;
		return e->array[0] + RB_EVNT_HDR_SIZE;
	case RINGBUF_TYPE_TIME_EXTEND:
		return RB_LEN_TIME_EXTEND;
	case RINGBUF_TYPE_TIME_STAMP:
		return RB_LEN_TIME_STAMP;
	default:
		return rb_event_data_length(e);
	}
}

// Turns a payload length into the space to reserve. An empty payload counts as one byte, since a
// type_len of zero would mean a separate length word. Ten bytes become 10 + 4 = 14, rounded up to
// 16; a payload above RB_MAX_SMALL_DATA gets four more bytes for array[0].
unsigned long rb_calculate_event_length(unsigned long length)
{
	if (!length)
		length = 1;
	if (length > RB_MAX_SMALL_DATA)
		length += sizeof(u32);
	length += RB_EVNT_HDR_SIZE;
	return (length + RB_ALIGNMENT - 1) & ~(unsigned long)(RB_ALIGNMENT - 1);
}

void rb_update_event(ring_buffer_event *e, unsigned type, unsigned length)
{
	e->type_len = type;
	switch (type) {
	case RINGBUF_TYPE_PADDING:
	case RINGBUF_TYPE_TIME_EXTEND:
	case RINGBUF_TYPE_TIME_STAMP:
		break;
	case 0:
		// In the large case the stored length covers array[0] as well as the payload, so adding
		// the header size gives back the full event length.
		length -= RB_EVNT_HDR_SIZE;
		if (length > RB_MAX_SMALL_DATA)
			e->array[0] = length;
		else
			e->type_len = (length + RB_ALIGNMENT - 1) / RB_ALIGNMENT;
		break;
	}
}

// Turns a reserved event into padding that readers step over.
void rb_event_discard(ring_buffer_event *e)
{
	// The length has to be worked out before type_len changes, because it depends on the old type.
	e->array[0] = rb_event_data_length(e) - RB_EVNT_HDR_SIZE;
	e->type_len = RINGBUF_TYPE_PADDING;
	// Padding with a zero delta would count as a null event and end the page for readers, hiding
	// the events behind it.
	if (!e->time_delta)
		e->time_delta = 1;
}

// --- pages and the head-page protocol -----------------------------------

inline unsigned long rb_page_write(buffer_page *b) { return local_read(&b->write) & RB_WRITE_MASK; }
inline unsigned long rb_page_entries(buffer_page *b) { return local_read(&b->entries) & RB_WRITE_MASK; }
inline unsigned long rb_page_commit(buffer_page *b) { return local_read((local_t *)&b->page->commit); }
// To a reader the size of a page is what has been committed, not what has been reserved.
inline unsigned long rb_page_size(buffer_page *b) { return rb_page_commit(b); }
inline unsigned long rb_commit_index(ring_buffer_per_cpu *c) { return rb_page_commit(c->commit_page); }
inline void *__rb_data_page_index(buffer_data_page *p, unsigned index) { return p->data + index; }
inline ring_buffer_event *__rb_page_index(buffer_page *b, unsigned index)
{
	return (ring_buffer_event *)__rb_data_page_index(b->page, index);
}
inline unsigned long rb_event_index(ring_buffer_event *e)
{
	// The data page is page-aligned, so the low 12 bits are the offset in it. An event at offset
	// 0x50 = 80 has index 80 - 16 = 64.
	return ((unsigned long)e & ~kPageMask) - BUF_PAGE_HDR_SIZE;
}
inline ring_buffer_event *rb_reader_event(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	return __rb_page_index(c->reader_page, c->reader_page->read);
}

inline list_head *rb_list_head(list_head *l) { return (list_head *)((unsigned long)l & ~RB_FLAG_MASK); }
inline unsigned long *link_word(list_head *l) { return (unsigned long *)&l->next; }
inline unsigned long link_read(list_head *l) { return __atomic_load_n(link_word(l), __ATOMIC_SEQ_CST); }

// Which flag the link in `list` carries for `page`, or MOVED when it no
// longer points at it.
unsigned long rb_is_head_page(buffer_page *page, list_head *list)
{
	// The link is read once, so that the pointer and its flags belong to the same moment even if a
	// writer changes them right after.
	unsigned long val = link_read(list);
	if ((val & ~RB_FLAG_MASK) != (unsigned long)&page->list)
		return RB_PAGE_MOVED;
	return val & RB_FLAG_MASK;
}

// The reader page is outside the ring: its predecessor does not point back.
bool rb_is_reader_page(buffer_page *page)
{
	// A reader page keeps the prev it had in the ring, but after the swap that neighbour's next
	// leads to the page that took its place.
	list_head *l = page->list.prev;
	return rb_list_head(l->next) != &page->list;
}

// Setting and clearing flags are atomic on the whole word, so the pointer in it can't be lost to a
// concurrent change.
void rb_set_list_to_head(list_head *l) { __atomic_or_fetch(link_word(l), RB_PAGE_HEAD, __ATOMIC_SEQ_CST); }
void rb_list_head_clear(list_head *l) { __atomic_and_fetch(link_word(l), ~RB_FLAG_MASK, __ATOMIC_SEQ_CST); }

void rb_head_page_activate(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	if (c->head_page)
		rb_set_list_to_head(c->head_page->list.prev);
}

void rb_head_page_deactivate(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	// The first link is cleared separately because the loop stops on reaching c->pages again and
	// would leave it out. Afterwards plain list operations work until rb_head_page_activate puts
	// the flag back.
	rb_list_head_clear(c->pages);
	for (list_head *l = rb_list_head(c->pages->next); l != c->pages; l = rb_list_head(l->next))
		rb_list_head_clear(l);
}

// Changes the flag in prev's link to head, provided that the link still points at head with
// old_flag. Returns the flag actually found, so the change was made exactly when the result is
// old_flag; RB_PAGE_MOVED means that the link leads elsewhere.
unsigned long rb_head_page_set(buffer_page *head, buffer_page *prev, unsigned long old_flag,
			       unsigned long new_flag)
{
	unsigned long val = (unsigned long)&head->list;
	unsigned long ret = xchg_cmp(link_word(&prev->list), val | old_flag, val | new_flag);
	if ((ret & ~RB_FLAG_MASK) != val)
		return RB_PAGE_MOVED;
	return ret & RB_FLAG_MASK;
}

inline void rb_inc_page(buffer_page **b)
{
	list_head *p = rb_list_head((*b)->list.next);
	*b = list_entry(p, buffer_page, list);
}

// Finds the head by walking the ring from the last known position until a link carries a flag, and
// remembers it in head_page. Returns null, with recording stopped, when no flag turns up.
buffer_page *rb_set_head_page(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	if (RB_WARN_ON(c, !c->head_page))
		return nullptr;
	buffer_page *head = c->head_page;
	buffer_page *page = head;
	// A writer may move the head while we look: three laps before giving up.
	for (int i = 0; i < 3; i++) {
		do {
			// UPDATE counts as well: a writer is just then moving the head on. A reader that tries
			// to swap this page fails in rb_head_page_replace and looks again.
			unsigned long f = rb_is_head_page(page, page->list.prev);
			if (f == RB_PAGE_HEAD || f == RB_PAGE_UPDATE) {
				c->head_page = page;
				return page;
			}
			rb_inc_page(&page);
		} while (page != head);
	}
	RB_WARN_ON(c, 1);
	return nullptr;
}

// Puts n in the place of old, but only while the link to old still says HEAD. A writer that has
// begun to move the head has changed the flag to UPDATE, and the exchange then fails. The new link
// has no flag, because the head is now the page after n.
bool rb_head_page_replace(buffer_page *old, buffer_page *n)
{
	unsigned long *ptr = link_word(old->list.prev);
	unsigned long val = (__atomic_load_n(ptr, __ATOMIC_SEQ_CST) & ~RB_FLAG_MASK) | RB_PAGE_HEAD;
	return xchg_cmp(ptr, val, (unsigned long)&n->list) == val;
}

void rb_init_page(buffer_data_page *p) { local_set((local_t *)&p->commit, 0); }

// Allocates descriptor and data page together, or neither. GFP_KERNEL may sleep, so this isn't for
// the write path.
buffer_page *alloc_buffer_page(void)
{
	auto *b = (buffer_page *)kzalloc(sizeof(buffer_page), GFP_KERNEL);
	if (!b)
		return nullptr;
	unsigned long addr = __get_free_page(GFP_KERNEL);
	if (!addr) {
		kfree(b);
		return nullptr;
	}
	b->page = (buffer_data_page *)addr;
	rb_init_page(b->page);
	INIT_LIST_HEAD(&b->list);
	return b;
}

void free_buffer_page(buffer_page *b)
{
	free_page((unsigned long)b->page);
	kfree(b);
}

inline local_t *page_commit(buffer_data_page *p) { return (local_t *)&p->commit; }

// The ring must link both ways without flags; restores the head flag.
int rb_check_pages(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	list_head *head = c->pages;
	rb_head_page_deactivate(c);
	list_head *l = head;
	do {
		if (RB_WARN_ON(c, ((unsigned long)l & RB_FLAG_MASK) != 0))
			return -1;
		if (RB_WARN_ON(c, l->next->prev != l))
			return -1;
		if (RB_WARN_ON(c, l->prev->next != l))
			return -1;
		l = l->next;
	} while (l != head);
	rb_head_page_activate(c);
	return 0;
}

// Here pages is a true list head, not part of any buffer_page, so the loop ends when it points to
// itself.
void rb_free_page_list(list_head *pages)
{
	while (pages->next != pages) {
		buffer_page *b = list_entry(pages->next, buffer_page, list);
		list_del_init(&b->list);
		free_buffer_page(b);
	}
}

int rb_alloc_page_list(list_head *pages, unsigned nr)
{
	for (unsigned i = 0; i < nr; i++) {
		buffer_page *b = alloc_buffer_page();
		// On failure the pages already on the list are freed too, and the caller is left with an
		// empty list.
		if (!b) {
			rb_free_page_list(pages);
			return -ENOMEM;
		}
		list_add_tail(&b->list, pages);
	}
	return 0;
}

// The page count outside mutex: a bound for loops and a size for callers.
// Resizes change it under mutex with the CPU hotplug lock held, so a CPU
// coming up allocates with a settled count.
inline unsigned rb_pages_snapshot(const ring_buffer *buffer) __no_lock_analysis { return READ_ONCE(buffer->pages); }
// The reader page of a buffer not yet published or no longer reachable.
inline buffer_page *&rb_reader_page_unshared(ring_buffer_per_cpu *c) __no_lock_analysis { return c->reader_page; }
// The consumed count, for statistics: readers move it on under
// reader_lock, and a stale value is a count a read behind.
inline unsigned long rb_read_snapshot(const ring_buffer_per_cpu *c) __no_lock_analysis { return READ_ONCE(c->read); }

// Builds the ring for one processor: one reader page outside it and as many pages inside as the
// buffer asks for. On failure whatever was allocated is freed again and null is returned.
ring_buffer_per_cpu *rb_allocate_cpu_buffer(ring_buffer *buffer, int cpu)
{
	auto *c = (ring_buffer_per_cpu *)kzalloc(sizeof(ring_buffer_per_cpu), GFP_KERNEL);
	if (!c)
		return nullptr;
	c->cpu = cpu;
	c->buffer = buffer;
	spin_lock_init(&c->reader_lock);
	spin_lock_init(&c->lock);
	rb_reader_page_unshared(c) = alloc_buffer_page();
	if (!rb_reader_page_unshared(c))
		goto fail;
	{
		LIST_HEAD(pages);
		if (rb_alloc_page_list(&pages, rb_pages_snapshot(buffer)))
			goto fail_reader;
		// Not shared yet: uncontended, held for the helpers' contract.
		spin_guard_irq g(&c->reader_lock);
		c->pages = pages.next;
		// Takes the list head on the stack out of the circle. What remains is a ring made of
		// buffer pages alone, entered through c->pages.
		list_del(&pages);
		c->head_page = list_entry(c->pages, buffer_page, list);
		// Writer and commit start on the head page. With equal indexes and nothing committed,
		// rb_per_cpu_empty sees an empty buffer.
		c->tail_page = c->commit_page = c->head_page;
		rb_head_page_activate(c);
	}
	return c;
fail_reader:
	free_buffer_page(rb_reader_page_unshared(c));
fail:
	kfree(c);
	return nullptr;
}

// Null is accepted, which lets the failure path of __ring_buffer_alloc pass slots it never filled.
void rb_free_cpu_buffer(ring_buffer_per_cpu *c)
{
	if (!c)
		return;
	free_buffer_page(rb_reader_page_unshared(c));
	list_head *head;
	{
		// No user left: uncontended, held for the helper's contract.
		spin_guard_irq g(&c->reader_lock);
		rb_head_page_deactivate(c);
		head = c->pages;
	}
	// The ring has no separate head, so the loop frees the other pages until head is linked to
	// itself. That last page is freed after the loop.
	while (head->next != head) {
		buffer_page *b = list_entry(head->next, buffer_page, list);
		list_del_init(&b->list);
		free_buffer_page(b);
	}
	free_buffer_page(list_entry(head, buffer_page, list));
	kfree(c);
}

inline u64 rb_time_stamp(ring_buffer *b) { return b->clock(); }

// --- the write side ---------------------------------------------------

bool rb_event_is_commit(ring_buffer_per_cpu *c, ring_buffer_event *e)
{
	unsigned long addr = (unsigned long)e & kPageMask;
	return (unsigned long)c->commit_page->page == addr && rb_commit_index(c) == rb_event_index(e);
}

// Publishes everything reserved so far by moving the commit up to the tail. Called by the
// outermost writer alone, when no interrupted write below it is still filling its event.
void rb_set_commit_to_write(ring_buffer_per_cpu *c)
{
	unsigned long max_count = (unsigned long)rb_pages_snapshot(c->buffer) * 100;
again:
	while (c->commit_page != READ_ONCE(c->tail_page)) {
		if (RB_WARN_ON(c, !(--max_count)))
			return;
		// From a page in the ring, the walk below could circle forever without arriving at a tail
		// that lies outside the ring.
		if (RB_WARN_ON(c, rb_is_reader_page(c->tail_page)))
			return;
		// Before leaving a page its commit index takes its final value; rb_get_reader_page relies
		// on this when it finds the commit gone from the reader page.
		local_set(page_commit(c->commit_page->page), rb_page_write(c->commit_page));
		rb_inc_page(&c->commit_page);
		// Deltas on the new page are counted from that page's own stamp.
		c->write_stamp = c->commit_page->page->time_stamp;
		barrier();
	}
	// A loop, because an interrupt may reserve and finish another event between reading the write
	// index and storing the commit index.
	while (rb_commit_index(c) != rb_page_write(c->commit_page)) {
		local_set(page_commit(c->commit_page->page), rb_page_write(c->commit_page));
		if (RB_WARN_ON(c, local_read(page_commit(c->commit_page->page)) & ~RB_WRITE_MASK))
			return;
		barrier();
	}
	barrier();
	// An interrupt may also have moved the tail to another page after the first loop ended; then
	// start over.
	if (unlikely(c->commit_page != READ_ONCE(c->tail_page)))
		goto again;
}

// Opens a write. Each call needs a matching rb_end_commit, or the two decrements in
// rb_reserve_next_event when the buffer was swapped.
inline void rb_start_commit(ring_buffer_per_cpu *c)
{
	local_inc(&c->committing);
	local_inc(&c->commits);
}

// Closes a write. A nested writer merely lowers the count, since the write it interrupted may
// still be incomplete; its data becomes visible when the outermost writer gets here.
void rb_end_commit(ring_buffer_per_cpu *c)
{
	if (RB_WARN_ON(c, !local_read(&c->committing)))
		return;
again:
	// Sampled before the test of committing, so that a write which starts and ends from here on
	// shows up as a changed count.
	long commits = local_read(&c->commits);
	barrier();
	if (local_read(&c->committing) == 1)
		rb_set_commit_to_write(c);
	local_dec(&c->committing);
	barrier();
	// An interrupt committed after our check and left its data behind.
	if (unlikely(local_read(&c->commits) != commits) && !local_read(&c->committing)) {
		local_inc(&c->committing);
		goto again;
	}
}

inline void rb_update_write_stamp(ring_buffer_per_cpu *c, ring_buffer_event *e)
{
	// An event nested in another write has a delta of zero and isn't at the commit position, so it
	// leaves the stamp alone.
	if (rb_event_is_commit(c, e))
		c->write_stamp += e->time_delta;
}

// Gives back the space of the last event on the tail page.
bool rb_try_to_discard(ring_buffer_per_cpu *c, ring_buffer_event *e)
{
	unsigned long new_index = rb_event_index(e);
	unsigned long old_index = new_index + rb_event_length(e);
	unsigned long addr = (unsigned long)e & kPageMask;
	buffer_page *b = READ_ONCE(c->tail_page);
	// Works only if nothing was reserved after this event. For an event at 100 with length 16, the
	// write index must still be 116; it then goes back to 100.
	if ((unsigned long)b->page == addr && rb_page_write(b) == old_index) {
		// The interrupt count is part of the compared value, so a writer that has meanwhile reset
		// or entered this page makes the exchange fail.
		long mask = local_read(&b->write) & ~RB_WRITE_MASK;
		long old = (long)old_index + mask;
		if (local_cmpxchg(&b->write, old, (long)new_index + mask) == old)
			return true;
	}
	return false;
}

// Pads out the rest of the old tail page after a failed reservation.
void rb_reset_tail(buffer_page *tail_page, unsigned long tail, unsigned long length)
{
	// The page was already full when this reservation came, so there is no gap to pad.
	if (tail >= BUF_PAGE_SIZE) {
		local_sub(length, &tail_page->write);
		return;
	}
	ring_buffer_event *e = __rb_page_index(tail_page, tail);
	// Fewer than eight bytes remain, too few for padding with a length word. A null event marks
	// the end instead, and write returns to tail: with tail 4076 and length 16 it drops from 4092
	// to 4076.
	if (tail > BUF_PAGE_SIZE - RB_EVNT_MIN_SIZE) {
		e->type_len = RINGBUF_TYPE_PADDING;
		e->time_delta = 0;
		local_sub(length, &tail_page->write);
		return;
	}
	// With tail 4000 and length 100, the padding covers the last 80 bytes, array[0] = 76, and
	// write drops by 20 from 4100 to 4080, the page's full size.
	e->array[0] = (BUF_PAGE_SIZE - tail) - RB_EVNT_HDR_SIZE;
	e->type_len = RINGBUF_TYPE_PADDING;
	e->time_delta = 1;
	local_sub((tail + length) - BUF_PAGE_SIZE, &tail_page->write);
}

// 0 on success, 1 to retry, -1 on an inconsistency.
int rb_handle_head_page(ring_buffer_per_cpu *c, buffer_page *tail_page, buffer_page *next_page)
{
	// Read before the flag changes, because a nested writer may reset the page afterwards.
	unsigned long entries = rb_page_entries(next_page);
	unsigned long type = rb_head_page_set(next_page, tail_page, RB_PAGE_HEAD, RB_PAGE_UPDATE);
	switch (type) {
	case RB_PAGE_HEAD:
		// Only the writer that turned HEAD into UPDATE counts the lost events. A nested one that
		// finds UPDATE helps with the move but must not count them twice.
		local_add(entries, &c->overrun);
		break;
	case RB_PAGE_UPDATE:
		break;
	// Either the head was already moved on or a reader took the page. The tail situation has
	// changed, so the caller starts over.
	case RB_PAGE_NORMAL:
	case RB_PAGE_MOVED:
		return 1;
	default:
		RB_WARN_ON(c, 1);
		return -1;
	}
	buffer_page *new_head = next_page;
	rb_inc_page(&new_head);
	unsigned long ret = rb_head_page_set(new_head, next_page, RB_PAGE_NORMAL, RB_PAGE_HEAD);
	switch (ret) {
	// HEAD here means that a nested writer already marked the new head for us.
	case RB_PAGE_HEAD:
	case RB_PAGE_NORMAL:
		break;
	default:
		RB_WARN_ON(c, 1);
		return -1;
	}
	// An interrupting writer moved past both pages: the flag we set is stale.
	if (ret == RB_PAGE_NORMAL) {
		buffer_page *t = READ_ONCE(c->tail_page);
		if (t != tail_page && t != next_page)
			rb_head_page_set(new_head, next_page, RB_PAGE_HEAD, RB_PAGE_NORMAL);
	}
	// Clearing UPDATE is left to the writer that set it, so nested writers can't remove it while
	// the interrupted one still depends on it.
	if (type == RB_PAGE_HEAD) {
		if (rb_head_page_set(next_page, tail_page, RB_PAGE_UPDATE, RB_PAGE_NORMAL) != RB_PAGE_UPDATE) {
			RB_WARN_ON(c, 1);
			return -1;
		}
	}
	return 0;
}

// Moves the tail from tail_page to next_page; true only for the writer whose exchange did it.
// Several nested writers may try this at once and one of them succeeds.
bool rb_tail_page_update(ring_buffer_per_cpu *c, buffer_page *tail_page, buffer_page *next_page)
{
	// Raising the interrupt count first makes an exchange on this page by an interrupted writer
	// fail, so it can't reset the page after newer events have gone in.
	long old_write = local_add_return(RB_WRITE_INTCNT, &next_page->write);
	long old_entries = local_add_return(RB_WRITE_INTCNT, &next_page->entries);
	barrier();
	// A nested writer has already moved the tail. The page may hold its events, so nothing on it
	// may be reset.
	if (tail_page != READ_ONCE(c->tail_page))
		return false;
	// An interrupting writer that already reset the page wins the exchange.
	local_cmpxchg(&next_page->write, old_write, old_write & ~RB_WRITE_MASK);
	local_cmpxchg(&next_page->entries, old_entries, old_entries & ~RB_WRITE_MASK);
	local_set(page_commit(next_page->page), 0);
	return xchg_cmp(&c->tail_page, tail_page, next_page) == tail_page;
}

inline ring_buffer_event *rb_again() { return (ring_buffer_event *)ERR_PTR(-EAGAIN); }
#define RB_AGAIN rb_again()

// Handles a reservation that ran past the end of the tail page. Returns RB_AGAIN when the caller
// should reserve anew, on the next page if the tail moved, and null when the event has to be
// dropped.
ring_buffer_event *rb_move_tail(ring_buffer_per_cpu *c, unsigned long length, unsigned long tail,
				buffer_page *commit_page, buffer_page *tail_page, u64 *ts)
{
	ring_buffer *buffer = c->buffer;
	buffer_page *next_page = tail_page;
	rb_inc_page(&next_page);

	// The tail has caught up with a write that isn't committed yet. Going on would overwrite it,
	// so the new event is lost and counted, in overwrite mode as well.
	if (next_page == commit_page) {
		local_inc(&c->commit_overrun);
		goto out_reset;
	}
	// MOVED: a reader just took next_page; the head code finds that out.
	if (rb_is_head_page(next_page, &tail_page->list) != RB_PAGE_NORMAL) {
		if (!rb_is_reader_page(c->commit_page)) {
			// Without overwrite, a tail that meets the head means a full buffer: unread events
			// stay and new ones are refused.
			if (!(buffer->flags & RB_FL_OVERWRITE))
				goto out_reset;
			int r = rb_handle_head_page(c, tail_page, next_page);
			if (r < 0)
				goto out_reset;
			if (r)
				goto out_again;
		} else if (c->commit_page != READ_ONCE(c->tail_page)) {
			// The commit still sits on the reader page, outside the ring, while the tail has gone
			// right round to the head. Pushing the head on would overwrite events that aren't
			// committed.
			local_inc(&c->commit_overrun);
			goto out_reset;
		}
	}
	// The writer that moved the tail stamps the new page and passes the time back through ts.
	if (rb_tail_page_update(c, tail_page, next_page)) {
		*ts = rb_time_stamp(buffer);
		next_page->page->time_stamp = *ts;
	}
out_again:
	rb_reset_tail(tail_page, tail, length);
	return RB_AGAIN;
out_reset:
	rb_reset_tail(tail_page, tail, length);
	return nullptr;
}

// Reserves length bytes, which must already include the header and rounding. The atomic add alone
// claims the space, so a nested writer simply gets the bytes behind ours.
ring_buffer_event *__rb_reserve_next(ring_buffer_per_cpu *c, unsigned type, unsigned long length, u64 *ts)
{
	// Read before tail_page: an interrupt between the two may move both on, and the older commit
	// page is what rb_move_tail needs to detect a lap.
	buffer_page *commit_page = READ_ONCE(c->commit_page);
	barrier();
	buffer_page *tail_page = READ_ONCE(c->tail_page);
	unsigned long write = local_add_return(length, &tail_page->write) & RB_WRITE_MASK;
	unsigned long tail = write - length;
	if (write > BUF_PAGE_SIZE)
		return rb_move_tail(c, length, tail, commit_page, tail_page, ts);

	ring_buffer_event *e = __rb_page_index(tail_page, tail);
	rb_update_event(e, type, length);
	// Time extends have a nonzero type and aren't counted as entries; the entry count covers data
	// events.
	if (!type)
		local_inc(&tail_page->entries);
	// The first event on a page gives the page its stamp, from which readers start.
	if (!tail)
		tail_page->page->time_stamp = *ts;
	return e;
}

inline u64 e_page_stamp(ring_buffer_event *e)
{
	return ((buffer_data_page *)((unsigned long)e & kPageMask))->time_stamp;
}

// 1 when the extend event carries the delta, 0 when it was not needed
// here, -EBUSY when there was no room, -EAGAIN to start over.
int rb_add_time_stamp(ring_buffer_per_cpu *c, u64 *ts, u64 *delta)
{
	static bool once;
	// More than 59 bits can't be stored in a time extend. The warning is printed once and the
	// extend is still written.
	if (unlikely(*delta > (1ULL << 59) && !once)) {
		once = true;
		printk(KERN_WARNING "Delta way too big! %llu ts=%llu write stamp = %llu\n",
		       (unsigned long long)*delta, (unsigned long long)*ts, (unsigned long long)c->write_stamp);
		WARN_ON_AT(1, RB_SRC, __LINE__);
	}
	ring_buffer_event *e = __rb_reserve_next(c, RINGBUF_TYPE_TIME_EXTEND, RB_LEN_TIME_EXTEND, ts);
	if (!e)
		return -EBUSY;
	if (e == RB_AGAIN)
		return -EAGAIN;
	int ret;
	if (rb_event_is_commit(c, e)) {
		// An extend at index 0 isn't needed, because the page stamp already gives the full time.
		// Its space is returned if possible; otherwise it stays with a zero delta.
		if (rb_event_index(e)) {
			e->time_delta = *delta & TS_MASK;
			e->array[0] = (u32)(*delta >> TS_SHIFT);
		} else if (!rb_try_to_discard(c, e)) {
			// First on its page: the page's time stamp says it all.
			e->time_delta = 0;
			e->array[0] = 0;
		}
		// The extend covers the time up to ts, so the data event that follows gets a delta of
		// zero.
		c->write_stamp = *ts;
		ret = 1;
	} else {
		// Something else is being written below us, so a delta would have no fixed base. The
		// extend is withdrawn or made harmless with zeros.
		if (!rb_try_to_discard(c, e)) {
			e->time_delta = 0;
			e->array[0] = 0;
		}
		ret = 0;
	}
	*delta = 0;
	return ret;
}

// Opens a write and reserves space for a payload of length bytes. On success the write stays open
// for rb_commit or the discard path to close; on failure it is already closed and null is
// returned.
ring_buffer_event *rb_reserve_next_event(ring_buffer *buffer, ring_buffer_per_cpu *c, unsigned long length)
{
	rb_start_commit(c);
	// Swapped to another buffer between our check and the commit start.
	if (unlikely(READ_ONCE(c->buffer) != buffer)) {
		local_dec(&c->committing);
		local_dec(&c->commits);
		return nullptr;
	}
	length = rb_calculate_event_length(length);
	int nr_loops = 0;
	for (;;) {
		// Each retry needs an interrupting writer or a page change, so a thousand in a row point
		// to a broken ring.
		if (RB_WARN_ON(c, ++nr_loops > RB_RESERVE_LOOPS_MAX))
			break;
		u64 ts = rb_time_stamp(buffer);
		u64 delta = 0;
		// A delta makes sense only if nothing is open between the last commit and the tail, and if
		// the clock hasn't fallen behind the stamp. Otherwise the event goes in with delta zero.
		if (READ_ONCE(c->tail_page) == c->commit_page && rb_page_write(c->tail_page) == rb_commit_index(c) &&
		    ts >= c->write_stamp) {
			delta = ts - c->write_stamp;
			if (unlikely(delta & TS_DELTA_TEST)) {
				int commit = rb_add_time_stamp(c, &ts, &delta);
				if (commit == -EBUSY)
					break;
				if (commit == -EAGAIN)
					continue;
			}
		}
		ring_buffer_event *e = __rb_reserve_next(c, 0, length, &ts);
		if (e == RB_AGAIN)
			continue;
		if (!e)
			break;
		// An interrupt reserved space between the test above and our reservation, so the computed
		// delta no longer starts from the event before this one.
		if (!rb_event_is_commit(c, e)) {
			delta = 0;
		} else if (!rb_event_index(e)) {
			// First on its page: the page's time stamp is its time.
			c->write_stamp = e_page_stamp(e);
			delta = 0;
		}
		e->time_delta = (u32)delta;
		return e;
	}
	rb_end_commit(c);
	return nullptr;
}

// The stamp must be advanced before rb_end_commit: that call moves the commit index past the
// event, and rb_event_is_commit would then no longer recognise it.
inline void rb_commit(ring_buffer_per_cpu *c, ring_buffer_event *e)
{
	local_inc(&c->entries);
	rb_update_write_stamp(c, e);
	rb_end_commit(c);
}

// The checks every write starts with; the processor's buffer or NULL.
ring_buffer_per_cpu *rb_writable(ring_buffer *buffer, unsigned long length)
{
	// Compared for equality, so any other bit set in the flags also stops recording.
	if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON)
		return nullptr;
	if (atomic_read(&buffer->record_disabled))
		return nullptr;
	// Preemption must be off already, otherwise the processor number could be stale before the
	// write is done.
	int cpu = raw_smp_processor_id();
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	ring_buffer_per_cpu *c = buffer->buffers[cpu];
	if (atomic_read(&c->record_disabled))
		return nullptr;
	if (length > BUF_MAX_DATA_SIZE)
		return nullptr;
	return c;
}

void rb_decrement_entry(ring_buffer_per_cpu *c, ring_buffer_event *e)
{
	unsigned long addr = (unsigned long)e & kPageMask;
	// The event is uncommitted, so its page is the commit page or one after it. That page is tried
	// first, then the rest of the ring; it is the only one of them that can be the reader page.
	buffer_page *b = c->commit_page;
	if ((unsigned long)b->page == addr) {
		local_dec(&b->entries);
		return;
	}
	rb_inc_page(&b);
	buffer_page *start = b;
	do {
		if ((unsigned long)b->page == addr) {
			local_dec(&b->entries);
			return;
		}
		rb_inc_page(&b);
	} while (b != start);
	RB_WARN_ON(c, 1);
}

// --- the read side ----------------------------------------------------

// In NMI context a reader may not take locks: tracing stops for good so
// that no writer changes what it reads.
bool rb_ok_to_lock(void)
{
	if (likely(!in_nmi()))
		return true;
	tracing_off_permanent();
	return false;
}

void rb_reset_reader_page(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	c->read_stamp = c->reader_page->page->time_stamp;
	c->reader_page->read = 0;
}

// Returns the reader page with unread data on it, swapping it for the head page when it is used
// up, or null when there is nothing to read. The inner lock serializes the swap; writers take no
// part in it and are held off by the exchange on the link alone.
buffer_page *rb_get_reader_page(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	buffer_page *reader = nullptr;
	int nr_loops = 0;
	unsigned long flags;
	local_irq_save(flags);
	_raw_spin_lock(&c->lock);
again:
	// One pass finds the page used up and swaps, the next looks at the new page. More than three
	// means that the swaps aren't leading to data.
	if (RB_WARN_ON(c, ++nr_loops > 3)) {
		reader = nullptr;
		goto out;
	}
	reader = c->reader_page;
	{
		// The commit page is looked at before the page's size: once the
		// commit has left this page its size is final, while a size read
		// first could predate the commit's last step off the page and the
		// page would be recycled with events unread.
		bool writer_on = READ_ONCE(c->commit_page) == reader;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (reader->read < rb_page_size(reader)) {
			// A page swapped in while its first event was being
			// reserved got its time stamp after the swap; it is
			// final once something on it is committed.
			if (!reader->read)
				c->read_stamp = reader->page->time_stamp;
			goto out;
		}
		if (RB_WARN_ON(c, reader->read > rb_page_size(reader)))
			goto out;
		reader = nullptr;
		// The writer is still on this page and may add to it, so it must not go back into the
		// ring.
		if (writer_on)
			goto out;
	}

	// Emptied before it enters the ring, because a writer may use it as soon as the exchange below
	// succeeds.
	local_set(&c->reader_page->write, 0);
	local_set(&c->reader_page->entries, 0);
	local_set(page_commit(c->reader_page->page), 0);
	for (;;) {
		reader = rb_set_head_page(c);
		if (!reader)
			goto out;
		// Both links of the incoming page are set before it becomes reachable. The outgoing page
		// keeps its own next, so a writer still on it can step back into the ring.
		c->reader_page->list.next = rb_list_head(reader->list.next);
		c->reader_page->list.prev = reader->list.prev;
		// The outgoing page may be the one c->pages points at, so the entry point moves to its
		// predecessor, which stays in the ring.
		c->pages = reader->list.prev;
		// Marks the page after the incoming one as head in advance; the single exchange then swaps
		// the page and moves the head together.
		rb_set_list_to_head(&c->reader_page->list);
		// Fails when a writer has meanwhile begun to move the head. The links are then stale and
		// are set afresh from the new head.
		if (rb_head_page_replace(reader, c->reader_page))
			break;
	}
	rb_list_head(reader->list.next)->prev = &c->reader_page->list;
	// head_page still names the page just taken out; its next is the new head.
	rb_inc_page(&c->head_page);
	c->reader_page = reader;
	rb_reset_reader_page(c);
	goto again;
out:
	_raw_spin_unlock(&c->lock);
	local_irq_restore(flags);
	return reader;
}

void rb_update_read_stamp(u64 *stamp, ring_buffer_event *e)
{
	// Moves the stamp past one event. An extend with array[0] = 2 and time_delta = 5 adds 2 *
	// 134217728 + 5 = 268435461. Padding adds nothing, matching the writer, which leaves its delta
	// out of the write stamp.
	switch (e->type_len) {
	case RINGBUF_TYPE_PADDING:
	case RINGBUF_TYPE_TIME_STAMP:
		return;
	case RINGBUF_TYPE_TIME_EXTEND:
		*stamp += ((u64)e->array[0] << TS_SHIFT) + e->time_delta;
		return;
	default:
		*stamp += e->time_delta;
		return;
	}
}

// Steps over the event at the read index. The caller must know that there is one, as an empty
// buffer triggers the warning.
void rb_advance_reader(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	buffer_page *reader = rb_get_reader_page(c);
	if (RB_WARN_ON(c, !reader))
		return;
	ring_buffer_event *e = rb_reader_event(c);
	// Consumed events leave the count of what the buffer holds.
	if (e->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		c->read++;
	rb_update_read_stamp(&c->read_stamp, e);
	// The page itself is swapped out later, by the next call of rb_get_reader_page.
	unsigned len = rb_event_length(e);
	// A null padding ends the page's data.
	c->reader_page->read = len ? c->reader_page->read + len : rb_page_size(c->reader_page);
}

// Returns the next event without consuming it. Time events are consumed on the way, since they
// only feed read_stamp. Padding is returned as it is, and the callers advance over it and try
// again.
ring_buffer_event *rb_buffer_peek(ring_buffer_per_cpu *c, u64 *ts) __requires(c->reader_lock)
{
	for (int nr_loops = 0;; ) {
		if (RB_WARN_ON(c, ++nr_loops > RB_READ_SKIPS_MAX))
			return nullptr;
		buffer_page *reader = rb_get_reader_page(c);
		if (!reader)
			return nullptr;
		ring_buffer_event *e = rb_reader_event(c);
		switch (e->type_len) {
		case RINGBUF_TYPE_PADDING:
			if (rb_null_event(e))
				RB_WARN_ON(c, 1);
			return e;
		case RINGBUF_TYPE_TIME_EXTEND:
		case RINGBUF_TYPE_TIME_STAMP:
			rb_advance_reader(c);
			continue;
		default:
			// read_stamp is the time up to the previous event, so this event's own delta is added
			// without storing the sum.
			if (ts)
				*ts = c->read_stamp + e->time_delta;
			return e;
		}
	}
}

void rb_iter_reset(ring_buffer_iter *iter) __requires(iter->cpu_buffer->reader_lock)
{
	iter->head_page = iter->cpu_buffer->reader_page;
	iter->head = iter->head_page->read;
	// In the middle of a page the time of the last consumed event is needed; at its start the page
	// stamp is enough.
	iter->read_stamp = iter->head ? iter->cpu_buffer->read_stamp : iter->head_page->page->time_stamp;
}

void rb_inc_iter(ring_buffer_iter *iter) __requires(iter->cpu_buffer->reader_lock)
{
	// The reader page lies outside the ring and its next may be outdated, so the walk continues
	// from the head.
	if (iter->head_page == iter->cpu_buffer->reader_page) {
		buffer_page *h = rb_set_head_page(iter->cpu_buffer);
		if (h)
			iter->head_page = h;
	} else {
		rb_inc_page(&iter->head_page);
	}
	// Each page carries its full start time, so errors or gaps on one page don't reach the next.
	iter->read_stamp = iter->head_page->page->time_stamp;
	iter->head = 0;
}

int rb_iter_empty(ring_buffer_iter *iter)
{
	ring_buffer_per_cpu *c = iter->cpu_buffer;
	// Only the commit page can mark the end. An iterator at the end of an earlier page still has
	// pages ahead.
	return iter->head_page == c->commit_page && iter->head == rb_commit_index(c);
}

void rb_advance_iter(ring_buffer_iter *iter) __requires(iter->cpu_buffer->reader_lock)
{
	ring_buffer_per_cpu *c = iter->cpu_buffer;
	for (;;) {
		if (iter->head >= rb_page_size(iter->head_page)) {
			if (iter->head_page == c->commit_page)
				return;
			rb_inc_iter(iter);
			return;
		}
		ring_buffer_event *e = __rb_page_index(iter->head_page, iter->head);
		unsigned len = rb_event_length(e);
		// A null event means that nothing more follows on this page, so the index jumps to the end
		// and the step to the next page comes below.
		if (!len) {
			iter->head = rb_page_size(iter->head_page);
		} else {
			// An event that reaches beyond the commit index would mean reading unwritten data.
			if (RB_WARN_ON(c, iter->head_page == c->commit_page && iter->head + len > rb_commit_index(c)))
				return;
			rb_update_read_stamp(&iter->read_stamp, e);
			iter->head += len;
		}
		if (iter->head < rb_page_size(iter->head_page) || iter->head_page == c->commit_page)
			return;
	}
}

ring_buffer_event *rb_iter_peek(ring_buffer_iter *iter, u64 *ts) __requires(iter->cpu_buffer->reader_lock)
{
	ring_buffer_per_cpu *c = iter->cpu_buffer;
	for (int nr_loops = 0;; ) {
		// The limit is raised by the page count because the iterator also uses a turn for each
		// page it crosses.
		if (RB_WARN_ON(c, ++nr_loops > RB_READ_SKIPS_MAX + (int)rb_pages_snapshot(c->buffer)))
			return nullptr;
		if (rb_iter_empty(iter))
			return nullptr;
		if (iter->head >= rb_page_size(iter->head_page)) {
			rb_inc_iter(iter);
			continue;
		}
		ring_buffer_event *e = __rb_page_index(iter->head_page, iter->head);
		switch (e->type_len) {
		case RINGBUF_TYPE_PADDING:
			if (rb_null_event(e))
				rb_inc_iter(iter);
			else
				rb_advance_iter(iter);
			continue;
		case RINGBUF_TYPE_TIME_EXTEND:
		case RINGBUF_TYPE_TIME_STAMP:
			rb_advance_iter(iter);
			continue;
		default:
			if (ts)
				*ts = iter->read_stamp + e->time_delta;
			return e;
		}
	}
}

int rb_per_cpu_empty(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	buffer_page *reader = c->reader_page;
	buffer_page *head = rb_set_head_page(c);
	buffer_page *commit = c->commit_page;
	// Without a head nothing can be said, and the answer is "not empty".
	if (!head)
		return 0;
	// A page the reader used goes back into the ring with its read index
	// left as it was; only the reader page's index says what was read.
	return reader->read == rb_page_commit(reader) &&
	       (commit == reader || (commit == head && rb_page_commit(commit) == 0));
}

// Empties the ring and puts the writer, commit and counters back to their start. Nobody may be
// writing: the fields are set one by one, and a nested write would see a mixture.
void rb_reset_cpu(ring_buffer_per_cpu *c) __requires(c->reader_lock)
{
	rb_head_page_deactivate(c);
	c->head_page = list_entry(c->pages, buffer_page, list);
	buffer_page *b = c->head_page;
	do {
		local_set(&b->write, 0);
		local_set(&b->entries, 0);
		local_set(page_commit(b->page), 0);
		b->read = 0;
		// The raw next pointer can be used because the flags were cleared above.
		b = list_entry(b->list.next, buffer_page, list);
	} while (b != c->head_page);
	c->tail_page = c->commit_page = c->head_page;
	INIT_LIST_HEAD(&c->reader_page->list);
	local_set(&c->reader_page->write, 0);
	local_set(&c->reader_page->entries, 0);
	local_set(page_commit(c->reader_page->page), 0);
	c->reader_page->read = 0;
	local_set(&c->commit_overrun, 0);
	local_set(&c->overrun, 0);
	local_set(&c->entries, 0);
	local_set(&c->committing, 0);
	local_set(&c->commits, 0);
	c->read = 0;
	c->write_stamp = 0;
	c->read_stamp = 0;
	rb_head_page_activate(c);
}

// Removes nr pages from the ring; they go onto `freed` for the caller.
void rb_remove_pages(ring_buffer_per_cpu *c, unsigned nr, list_head *freed)
{
	atomic_inc(&c->record_disabled);
	// Writers run with preemption off and take no lock, so reader_lock doesn't stop them. After
	// this wait, those that passed the record_disabled test before the increment are gone.
	synchronize_sched();
	spin_lock_irq(&c->reader_lock);
	rb_head_page_deactivate(c);
	for (unsigned i = 0; i < nr; i++) {
		if (RB_WARN_ON(c, c->pages->next == c->pages))
			goto out;
		// Takes the page after c->pages, never that page itself, so the entry point into the ring
		// stays valid.
		buffer_page *b = list_entry(c->pages->next, buffer_page, list);
		list_del_init(&b->list);
		list_add_tail(&b->list, freed);
	}
	if (RB_WARN_ON(c, c->pages->next == c->pages))
		goto out;
	rb_reset_cpu(c);
	rb_check_pages(c);
out:
	spin_unlock_irq(&c->reader_lock);
	atomic_dec(&c->record_disabled);
}

// Moves nr pages from the list into the ring; the caller may share one list among several
// processors. As in rb_remove_pages, the recorded events are dropped.
void rb_insert_pages(ring_buffer_per_cpu *c, list_head *pages, unsigned nr)
{
	atomic_inc(&c->record_disabled);
	synchronize_sched();
	spin_lock_irq(&c->reader_lock);
	rb_head_page_deactivate(c);
	for (unsigned i = 0; i < nr; i++) {
		if (RB_WARN_ON(c, pages->next == pages))
			goto out;
		buffer_page *b = list_entry(pages->next, buffer_page, list);
		list_del_init(&b->list);
		list_add_tail(&b->list, c->pages);
	}
	rb_reset_cpu(c);
	rb_check_pages(c);
out:
	spin_unlock_irq(&c->reader_lock);
	atomic_dec(&c->record_disabled);
}

// Gives a processor its buffer before it comes up. If allocation fails its bit stays clear, so
// writes there are refused but the processor still starts. Buffers aren't removed when a processor
// goes down, which keeps their events readable.
int rb_cpu_notify(notifier_block *self, unsigned long action, void *hcpu)
{
	ring_buffer *buffer = container_of(self, ring_buffer, cpu_notify);
	long cpu = (long)hcpu;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		if (cpu < 0 || cpu >= NR_CPUS || cpumask_test_cpu(cpu, &buffer->cpumask))
			return NOTIFY_OK;
		buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, (int)cpu);
		if (!buffer->buffers[cpu]) {
			WARN_AT(1, RB_SRC, __LINE__, "failed to allocate ring buffer on CPU %ld\n", cpu);
			return NOTIFY_OK;
		}
		// The slot must be filled before the bit is seen, because rb_cpu and rb_writable follow
		// the pointer as soon as they find the bit set.
		__atomic_thread_fence(__ATOMIC_RELEASE);
		cpumask_set_cpu(cpu, &buffer->cpumask);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

// The reader side of one CPU's buffer for a block, with interrupts off:
// under reader_lock, or unlocked in NMI context (rb_ok_to_lock), where
// tracing has stopped for good and no other reader may take the lock
// from under the code it interrupted.
class [[nodiscard]] __scoped_capability rb_reader_guard {
public:
	rb_reader_guard(ring_buffer_per_cpu *c, bool dolock) __acquires(c->reader_lock) : c_(c), dolock_(dolock)
	{
		// Interrupts go off before the lock and come back on after it, so an interrupt on this
		// processor can't spin on a lock held beneath it.
		local_irq_save(flags_);
		if (dolock_)
			_raw_spin_lock(&c_->reader_lock);
	}
	~rb_reader_guard() __releases()
	{
		if (dolock_)
			_raw_spin_unlock(&c_->reader_lock);
		local_irq_restore(flags_);
	}
	// A copy would release the lock and restore the flags a second time.
	rb_reader_guard(const rb_reader_guard &) = delete;
	rb_reader_guard &operator=(const rb_reader_guard &) = delete;

private:
	ring_buffer_per_cpu *c_;
	bool dolock_;
	unsigned long flags_;
};

inline ring_buffer_per_cpu *rb_cpu(ring_buffer *buffer, int cpu)
{
	// The range is tested first, since cpumask_test_cpu must not be asked about a number outside
	// the mask.
	if (cpu < 0 || cpu >= NR_CPUS || !cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	return buffer->buffers[cpu];
}

}  // namespace

// --- life cycle -------------------------------------------------------

extern "C" ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, void *key)
{
	(void)key;
	auto *buffer = (ring_buffer *)kzalloc(sizeof(ring_buffer), GFP_KERNEL);
	if (!buffer)
		return nullptr;
	unsigned pages = (unsigned)((size + BUF_PAGE_SIZE - 1) / BUF_PAGE_SIZE);
	buffer->flags = flags;
	buffer->clock = trace_clock_local;
	mutex_init(&buffer->mutex);
	mutex_lock(&buffer->mutex);
	buffer->pages = pages < 2 ? 2 : pages;
	mutex_unlock(&buffer->mutex);

	// Held until the notifier is registered, so no processor can come up between the copy of the
	// mask and the registration and be missed by both.
	get_online_cpus();
	cpumask_copy(&buffer->cpumask, cpu_online_mask);
	buffer->cpus = nr_cpu_ids;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpumask_test_cpu(cpu, &buffer->cpumask))
			continue;
		buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, cpu);
		if (!buffer->buffers[cpu])
			goto fail;
	}
	buffer->cpu_notify.notifier_call = rb_cpu_notify;
	buffer->cpu_notify.priority = 0;
	register_cpu_notifier(&buffer->cpu_notify);
	put_online_cpus();
	return buffer;
fail:
	// Slots not reached are still null from kzalloc, and rb_free_cpu_buffer skips them.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		rb_free_cpu_buffer(buffer->buffers[cpu]);
	put_online_cpus();
	kfree(buffer);
	return nullptr;
}
EXPORT_SYMBOL(__ring_buffer_alloc);

extern "C" void ring_buffer_free(ring_buffer *buffer)
{
	if (!buffer)
		return;
	get_online_cpus();
	// Unregistered before the rings are freed, so that no new one is added meanwhile.
	unregister_cpu_notifier(&buffer->cpu_notify);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, &buffer->cpumask))
			rb_free_cpu_buffer(buffer->buffers[cpu]);
	put_online_cpus();
	kfree(buffer);
}
EXPORT_SYMBOL(ring_buffer_free);

extern "C" unsigned long ring_buffer_size(ring_buffer *buffer)
{
	return (unsigned long)rb_pages_snapshot(buffer) * BUF_PAGE_SIZE;
}
EXPORT_SYMBOL(ring_buffer_size);

// Changes the size per processor and returns the rounded size or a negative error. Asking for
// 10000 gives 3 * 4080 = 12240. Any real change discards the recorded events, while an unchanged
// page count returns early and keeps them.
extern "C" int ring_buffer_resize(ring_buffer *buffer, unsigned long size)
{
	if (!buffer)
		return (int)size;
	unsigned long nr_pages = (size + BUF_PAGE_SIZE - 1) / BUF_PAGE_SIZE;
	if (nr_pages < 2)
		nr_pages = 2;
	size = nr_pages * BUF_PAGE_SIZE;
	if (size == ring_buffer_size(buffer))
		return (int)size;

	mutex_lock(&buffer->mutex);
	get_online_cpus();
	if (nr_pages < buffer->pages) {
		unsigned rm = buffer->pages - (unsigned)nr_pages;
		LIST_HEAD(freed);
		// The removed pages are gathered from all processors and freed together after the rings
		// are whole again.
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpumask_test_cpu(cpu, &buffer->cpumask))
				rb_remove_pages(buffer->buffers[cpu], rm, &freed);
		rb_free_page_list(&freed);
	} else {
		unsigned add = (unsigned)nr_pages - buffer->pages;
		int cpus = 0;
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			cpus += cpumask_test_cpu(cpu, &buffer->cpumask) ? 1 : 0;
		LIST_HEAD(pages);
		// Everything is allocated before any ring changes.
		if (rb_alloc_page_list(&pages, add * cpus)) {
			put_online_cpus();
			mutex_unlock(&buffer->mutex);
			return -ENOMEM;
		}
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpumask_test_cpu(cpu, &buffer->cpumask))
				rb_insert_pages(buffer->buffers[cpu], &pages, add);
		// The list was allocated for exactly these processors, so leftovers mean that an insertion
		// broke off.
		if (RB_WARN_ON_BUF(buffer, pages.next != &pages)) {
			rb_free_page_list(&pages);
			put_online_cpus();
			mutex_unlock(&buffer->mutex);
			return -1;
		}
	}
	buffer->pages = (unsigned)nr_pages;
	put_online_cpus();
	mutex_unlock(&buffer->mutex);
	return (int)size;
}
EXPORT_SYMBOL(ring_buffer_resize);

extern "C" u64 ring_buffer_time_stamp(ring_buffer *buffer, int cpu)
{
	(void)cpu;
	// Keeps the clock reading on a single processor.
	preempt_disable();
	u64 t = rb_time_stamp(buffer);
	preempt_enable();
	return t;
}
EXPORT_SYMBOL(ring_buffer_time_stamp);

extern "C" void ring_buffer_normalize_time_stamp(ring_buffer *, int, u64 *) {}
EXPORT_SYMBOL(ring_buffer_normalize_time_stamp);

// --- writing ----------------------------------------------------------

extern "C" ring_buffer_event *ring_buffer_lock_reserve(ring_buffer *buffer, unsigned long length)
{
	preempt_disable();
	ring_buffer_per_cpu *c = rb_writable(buffer, length);
	ring_buffer_event *e = c ? rb_reserve_next_event(buffer, c, length) : nullptr;
	// Preemption stays off until the commit.
	if (!e)
		preempt_enable();
	return e;
}
EXPORT_SYMBOL(ring_buffer_lock_reserve);

extern "C" void *ring_buffer_event_data(ring_buffer_event *event)
{
	// With a type_len of zero the first word holds the length, so the payload starts one word
	// later.
	if (event->type_len)
		return &event->array[0];
	return &event->array[1];
}
EXPORT_SYMBOL(ring_buffer_event_data);

extern "C" unsigned ring_buffer_event_length(ring_buffer_event *event)
{
	// Gives the payload size as stored, rounded up to four bytes: a ten-byte payload is reported
	// as 12. For padding and time events it is the whole event.
	unsigned length = rb_event_length(event);
	if (event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		return length;
	length -= RB_EVNT_HDR_SIZE;
	// Small events end at RB_MAX_SMALL_DATA, and large ones start above this bound because of
	// their length word and rounding. So the test tells them apart without looking at type_len.
	if (length > RB_MAX_SMALL_DATA + sizeof(u32))
		length -= sizeof(u32);
	return length;
}
EXPORT_SYMBOL(ring_buffer_event_length);

extern "C" int ring_buffer_unlock_commit(ring_buffer *buffer, ring_buffer_event *event)
{
	rb_commit(buffer->buffers[raw_smp_processor_id()], event);
	preempt_enable();
	return 0;
}
EXPORT_SYMBOL(ring_buffer_unlock_commit);

// Drops a reserved event instead of committing it. It becomes padding first, so that readers can
// step over it even when its space can't be returned because a later event already follows.
extern "C" void ring_buffer_discard_commit(ring_buffer *buffer, ring_buffer_event *event)
{
	ring_buffer_per_cpu *c = buffer->buffers[raw_smp_processor_id()];
	if (RB_WARN_ON_BUF(buffer, !c || !local_read(&c->committing))) {
		preempt_enable();
		return;
	}
	rb_event_discard(event);
	rb_decrement_entry(c, event);
	// Readers step over padding without taking its delta, so the write
	// stamp must not take it either: later deltas would come up short.
	(void)rb_try_to_discard(c, event);
	rb_end_commit(c);
	preempt_enable();
}
EXPORT_SYMBOL(ring_buffer_discard_commit);

// Reserve, copy and commit in one call. Returns 0, or -EBUSY for every reason that prevents the
// write.
extern "C" int ring_buffer_write(ring_buffer *buffer, unsigned long length, void *data)
{
	int ret = -EBUSY;
	preempt_disable();
	ring_buffer_per_cpu *c = rb_writable(buffer, length);
	if (c) {
		ring_buffer_event *e = rb_reserve_next_event(buffer, c, length);
		if (e) {
			memcpy(ring_buffer_event_data(e), data, length);
			rb_commit(c, e);
			ret = 0;
		}
	}
	preempt_enable();
	return ret;
}
EXPORT_SYMBOL(ring_buffer_write);

// --- reading ----------------------------------------------------------

extern "C" ring_buffer_event *ring_buffer_peek(ring_buffer *buffer, int cpu, u64 *ts)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	if (!c)
		return nullptr;
	// Asked once, before the loop: in NMI context it stops tracing, and the guard then works
	// without the lock.
	bool dolock = rb_ok_to_lock();
	ring_buffer_event *e;
	do {
		// The guard is taken afresh for each padding event, so interrupts get a chance in between.
		rb_reader_guard reader(c, dolock);
		e = rb_buffer_peek(c, ts);
		if (e && e->type_len == RINGBUF_TYPE_PADDING)
			rb_advance_reader(c);
	} while (e && e->type_len == RINGBUF_TYPE_PADDING);
	return e;
}
EXPORT_SYMBOL(ring_buffer_peek);

// Like ring_buffer_peek, but the read index is already past the event on return. The event still
// lies in the reader page and is not a copy.
extern "C" ring_buffer_event *ring_buffer_consume(ring_buffer *buffer, int cpu, u64 *ts)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	if (!c)
		return nullptr;
	bool dolock = rb_ok_to_lock();
	ring_buffer_event *e;
	do {
		preempt_disable();
		{
			rb_reader_guard reader(c, dolock);
			e = rb_buffer_peek(c, ts);
			if (e)
				rb_advance_reader(c);
		}
		preempt_enable();
	} while (e && e->type_len == RINGBUF_TYPE_PADDING);
	return e;
}
EXPORT_SYMBOL(ring_buffer_consume);

// Starts a non-consuming read and keeps recording on this processor disabled until
// ring_buffer_read_finish. It may sleep, both in the allocation and while waiting for writers.
extern "C" ring_buffer_iter *ring_buffer_read_start(ring_buffer *buffer, int cpu)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	if (!c)
		return nullptr;
	auto *iter = (ring_buffer_iter *)kmalloc(sizeof(ring_buffer_iter), GFP_KERNEL);
	if (!iter)
		return nullptr;
	iter->cpu_buffer = c;
	atomic_inc(&c->record_disabled);
	// No writer is inside once every processor has passed a schedule.
	synchronize_sched();
	unsigned long flags;
	spin_lock_irqsave(&iter->cpu_buffer->reader_lock, flags);
	_raw_spin_lock(&c->lock);
	rb_iter_reset(iter);
	_raw_spin_unlock(&c->lock);
	spin_unlock_irqrestore(&iter->cpu_buffer->reader_lock, flags);
	return iter;
}
EXPORT_SYMBOL(ring_buffer_read_start);

extern "C" void ring_buffer_read_finish(ring_buffer_iter *iter)
{
	// Undoes the increment made in ring_buffer_read_start; without it the processor would never
	// record again.
	atomic_dec(&iter->cpu_buffer->record_disabled);
	kfree(iter);
}
EXPORT_SYMBOL(ring_buffer_read_finish);

extern "C" void ring_buffer_iter_reset(ring_buffer_iter *iter)
{
	if (!iter)
		return;
	unsigned long flags;
	spin_lock_irqsave(&iter->cpu_buffer->reader_lock, flags);
	rb_iter_reset(iter);
	spin_unlock_irqrestore(&iter->cpu_buffer->reader_lock, flags);
}
EXPORT_SYMBOL(ring_buffer_iter_reset);

extern "C" int ring_buffer_iter_empty(ring_buffer_iter *iter) { return rb_iter_empty(iter); }
EXPORT_SYMBOL(ring_buffer_iter_empty);

extern "C" ring_buffer_event *ring_buffer_iter_peek(ring_buffer_iter *iter, u64 *ts)
{
	unsigned long flags;
	spin_lock_irqsave(&iter->cpu_buffer->reader_lock, flags);
	ring_buffer_event *e = rb_iter_peek(iter, ts);
	spin_unlock_irqrestore(&iter->cpu_buffer->reader_lock, flags);
	return e;
}
EXPORT_SYMBOL(ring_buffer_iter_peek);

// Returns the current event and moves the iterator on; ring_buffer_iter_peek returns it and stays.
// Neither takes it away from the consuming readers.
extern "C" ring_buffer_event *ring_buffer_read(ring_buffer_iter *iter, u64 *ts)
{
	unsigned long flags;
	spin_lock_irqsave(&iter->cpu_buffer->reader_lock, flags);
	ring_buffer_event *e = rb_iter_peek(iter, ts);
	if (e)
		rb_advance_iter(iter);
	spin_unlock_irqrestore(&iter->cpu_buffer->reader_lock, flags);
	return e;
}
EXPORT_SYMBOL(ring_buffer_read);

extern "C" void *ring_buffer_alloc_read_page(ring_buffer *)
{
	unsigned long addr = __get_free_page(GFP_KERNEL);
	if (!addr)
		return nullptr;
	rb_init_page((buffer_data_page *)addr);
	return (void *)addr;
}
EXPORT_SYMBOL(ring_buffer_alloc_read_page);

extern "C" void ring_buffer_free_read_page(ring_buffer *, void *data) { free_page((unsigned long)data); }
EXPORT_SYMBOL(ring_buffer_free_read_page);

// Fills or replaces the caller's page with committed events; *data_page may point to a different
// page afterwards. Returns 0 when there is data and -1 when there is none or the request can't be
// met.
extern "C" int ring_buffer_read_page(ring_buffer *buffer, void **data_page, size_t len, int cpu, int full)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	if (!c || len <= BUF_PAGE_HDR_SIZE || !data_page || !*data_page)
		return -1;
	// From here on len counts event bytes alone, without the page header.
	len -= BUF_PAGE_HDR_SIZE;
	auto *bpage = (buffer_data_page *)*data_page;
	int ret = -1;
	unsigned long flags;
	spin_lock_irqsave(&c->reader_lock, flags);
	buffer_page *reader = rb_get_reader_page(c);
	if (!reader)
		goto out;
	{
		unsigned long read = reader->read;
		unsigned long commit = rb_page_commit(reader);
		// The page can only be handed over whole if nothing on it was read, the caller has room
		// for all of it and the writer has left it. In all other cases events are copied.
		if (read || len < commit - read || c->reader_page == c->commit_page) {
			// The caller wants complete pages or nothing.
			if (full)
				goto out;
			if (len > commit - read)
				len = commit - read;
			buffer_data_page *rpage = reader->page;
			unsigned long rpos = read, pos = 0;
			// Saved before the loop, as rb_advance_reader moves read_stamp on. The copied page
			// needs the time from which its first event's delta counts.
			u64 save_timestamp = c->read_stamp;
			// Whole events only, as many as fit.
			while (rpos < commit) {
				unsigned size = rb_event_length(__rb_page_index(reader, rpos));
				// Null padding has no length of its own and takes up the rest of the page.
				if (!size)
					size = commit - rpos;
				// With read 100, commit 300, len 120 and events of 40 bytes, three are copied:
				// read ends at 220 and the caller's page gets a commit of 120.
				if (size > len)
					break;
				memcpy(bpage->data + pos, rpage->data + rpos, size);
				len -= size;
				pos += size;
				rb_advance_reader(c);
				rpos = reader->read;
			}
			if (!pos)
				goto out;
			local_set(page_commit(bpage), pos);
			bpage->time_stamp = save_timestamp;
			ret = 0;
		} else {
			// The whole page leaves at once, so its events are counted as read here instead of one
			// by one.
			c->read += rb_page_entries(reader);
			rb_init_page(bpage);
			bpage = reader->page;
			// The pages change owners: the caller's emptied page becomes the reader page's
			// storage, and the caller gets the full one.
			reader->page = (buffer_data_page *)*data_page;
			local_set(&reader->write, 0);
			local_set(&reader->entries, 0);
			reader->read = 0;
			*data_page = bpage;
			ret = (int)read;
		}
	}
out:
	spin_unlock_irqrestore(&c->reader_lock, flags);
	return ret;
}
EXPORT_SYMBOL(ring_buffer_read_page);

// --- state ------------------------------------------------------------

extern "C" int ring_buffer_empty_cpu(ring_buffer *buffer, int cpu)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	// A processor without a buffer counts as empty.
	if (!c)
		return 1;
	bool dolock = rb_ok_to_lock();
	rb_reader_guard reader(c, dolock);
	return rb_per_cpu_empty(c);
}
EXPORT_SYMBOL(ring_buffer_empty_cpu);

extern "C" int ring_buffer_empty(ring_buffer *buffer)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, &buffer->cpumask) && !ring_buffer_empty_cpu(buffer, cpu))
			return 0;
	return 1;
}
EXPORT_SYMBOL(ring_buffer_empty);

extern "C" unsigned long ring_buffer_entries_cpu(ring_buffer *buffer, int cpu)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	if (!c)
		return 0;
	// Written minus overwritten minus consumed: 100 written, 30 overrun and 20 read leave 50. The
	// three are read one after another, so during recording the result is approximate.
	return local_read(&c->entries) - local_read(&c->overrun) - rb_read_snapshot(c);
}
EXPORT_SYMBOL(ring_buffer_entries_cpu);

extern "C" unsigned long ring_buffer_overrun_cpu(ring_buffer *buffer, int cpu)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	return c ? local_read(&c->overrun) : 0;
}
EXPORT_SYMBOL(ring_buffer_overrun_cpu);

extern "C" unsigned long ring_buffer_commit_overrun_cpu(ring_buffer *buffer, int cpu)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	return c ? local_read(&c->commit_overrun) : 0;
}
EXPORT_SYMBOL(ring_buffer_commit_overrun_cpu);

extern "C" unsigned long ring_buffer_entries(ring_buffer *buffer)
{
	unsigned long n = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		n += ring_buffer_entries_cpu(buffer, cpu);
	return n;
}
EXPORT_SYMBOL(ring_buffer_entries);

extern "C" unsigned long ring_buffer_overruns(ring_buffer *buffer)
{
	unsigned long n = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		n += ring_buffer_overrun_cpu(buffer, cpu);
	return n;
}
EXPORT_SYMBOL(ring_buffer_overruns);

extern "C" void ring_buffer_reset_cpu(ring_buffer *buffer, int cpu)
{
	ring_buffer_per_cpu *c = rb_cpu(buffer, cpu);
	if (!c)
		return;
	atomic_inc(&c->record_disabled);
	unsigned long flags;
	spin_lock_irqsave(&c->reader_lock, flags);
	// A reset under an open write would pull the ring from under it, so it is refused with a
	// warning.
	if (!RB_WARN_ON(c, local_read(&c->committing))) {
		_raw_spin_lock(&c->lock);
		rb_reset_cpu(c);
		_raw_spin_unlock(&c->lock);
	}
	spin_unlock_irqrestore(&c->reader_lock, flags);
	atomic_dec(&c->record_disabled);
}
EXPORT_SYMBOL(ring_buffer_reset_cpu);

extern "C" void ring_buffer_reset(ring_buffer *buffer)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, &buffer->cpumask))
			ring_buffer_reset_cpu(buffer, cpu);
}
EXPORT_SYMBOL(ring_buffer_reset);

// Disabling is counted, so nested users don't switch each other's recording back on; each call
// needs its ring_buffer_record_enable.
extern "C" void ring_buffer_record_disable(ring_buffer *buffer) { atomic_inc(&buffer->record_disabled); }
extern "C" void ring_buffer_record_enable(ring_buffer *buffer) { atomic_dec(&buffer->record_disabled); }
EXPORT_SYMBOL(ring_buffer_record_disable);
EXPORT_SYMBOL(ring_buffer_record_enable);

extern "C" void ring_buffer_record_disable_cpu(ring_buffer *buffer, int cpu)
{
	if (ring_buffer_per_cpu *c = rb_cpu(buffer, cpu))
		atomic_inc(&c->record_disabled);
}
extern "C" void ring_buffer_record_enable_cpu(ring_buffer *buffer, int cpu)
{
	if (ring_buffer_per_cpu *c = rb_cpu(buffer, cpu))
		atomic_dec(&c->record_disabled);
}
EXPORT_SYMBOL(ring_buffer_record_disable_cpu);
EXPORT_SYMBOL(ring_buffer_record_enable_cpu);

// Exchanges one processor's rings between two buffers, so that a snapshot can be kept without
// copying. Returns -EINVAL for a missing processor or unequal page counts, -EAGAIN when recording
// is disabled and -EBUSY when a write is open.
extern "C" int ring_buffer_swap_cpu(ring_buffer *buffer_a, ring_buffer *buffer_b, int cpu)
{
	ring_buffer_per_cpu *a = rb_cpu(buffer_a, cpu);
	ring_buffer_per_cpu *b = rb_cpu(buffer_b, cpu);
	// The page count is stored per buffer, not per ring, so rings of different sizes would make it
	// wrong.
	if (!a || !b || rb_pages_snapshot(buffer_a) != rb_pages_snapshot(buffer_b))
		return -EINVAL;
	if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON)
		return -EAGAIN;
	if (atomic_read(&buffer_a->record_disabled) || atomic_read(&buffer_b->record_disabled))
		return -EAGAIN;
	if (atomic_read(&a->record_disabled) || atomic_read(&b->record_disabled))
		return -EAGAIN;
	int ret = -EBUSY;
	// Disabled before committing is tested, so that no new write can pass rb_writable in between.
	atomic_inc(&a->record_disabled);
	atomic_inc(&b->record_disabled);
	if (!local_read(&a->committing) && !local_read(&b->committing)) {
		buffer_a->buffers[cpu] = b;
		buffer_b->buffers[cpu] = a;
		// The back pointers tell a writer that fetched its ring before the swap:
		// rb_reserve_next_event compares them and gives up.
		WRITE_ONCE(b->buffer, buffer_a);
		WRITE_ONCE(a->buffer, buffer_b);
		ret = 0;
	}
	atomic_dec(&a->record_disabled);
	atomic_dec(&b->record_disabled);
	return ret;
}
EXPORT_SYMBOL(ring_buffer_swap_cpu);
