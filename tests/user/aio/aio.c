// Asynchronous I/O from user space: context set-up and its limits (per
// call and aio-max-nr across contexts), the ring header, 64 writes and
// reads on a file and on a block device (buffered and direct) matched to
// their iocbs, vectored requests, events consumed straight from the
// ring, bad iocbs failing alone, the eventfd signal, a full ring, cancel
// and destroy.
// Numbers and layouts come from the kernel's headers.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vorix/aio_abi.h"
#include "vorix/errno.h"
#include "vt.h"

// Runs groups of checks that report through the vt helpers, most of them on one context set up for
// 64 requests. The iocbs, the pointer array cbp and the event array are static and shared: many()
// points cbp at the iocbs, and the later groups prepare entries again and submit through it, so
// many() has to run first. It also writes the file contents that vectored() compares with wbuf.
// Groups on the shared context collect their events before they end, as a leftover would be
// counted by the next one. The last three groups set up contexts of their own.
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define NREQ 64
#define BS 4096

struct vt_timespec {
	long tv_sec, tv_nsec;
};
struct vt_iovec {
	void *base;
	unsigned long len;
};

static long io_setup(unsigned n, unsigned long *ctx) { return vt_syscall2(__NR_io_setup, n, ctx); }
static long io_destroy(unsigned long ctx) { return vt_syscall1(__NR_io_destroy, ctx); }
static long io_submit(unsigned long ctx, long n, struct iocb **v) { return vt_syscall3(__NR_io_submit, ctx, n, v); }
static long io_getevents(unsigned long ctx, long min, long n, struct io_event *e, struct vt_timespec *t)
{
	return vt_syscall5(__NR_io_getevents, ctx, min, n, e, t);
}
static long io_cancel(unsigned long ctx, struct iocb *cb, struct io_event *e)
{
	return vt_syscall3(__NR_io_cancel, ctx, cb, e);
}

static struct iocb cbs[NREQ];
static struct iocb *cbp[NREQ];
// Four times the number of requests, so that surplus events would show up in the counts.
static struct io_event evs[NREQ * 4];
// Aligned for direct I/O on the block device.
static char wbuf[NREQ][BS] __attribute__((aligned(BS))), rbuf[NREQ][BS] __attribute__((aligned(BS)));
// As a timeout this makes io_getevents poll: it takes what is ready and does not sleep.
static struct vt_timespec zero;

// Clearing the whole iocb drops flags, eventfd and reserved values from its last use, so callers
// set those after this call. For the vectored opcodes buf is the vector array and n its number of
// entries, not bytes.
static void prep(struct iocb *cb, int op, int fd, void *buf, unsigned long n, long off, unsigned long data)
{
	memset(cb, 0, sizeof(*cb));
	cb->aio_lio_opcode = (uint16_t)op;
	cb->aio_fildes = (uint32_t)fd;
	cb->aio_buf = (uint64_t)(unsigned long)buf;
	cb->aio_nbytes = n;
	cb->aio_offset = off;
	cb->aio_data = data;
}

// Gives -1 if the file cannot be opened. Parsing stops at the first character that is no digit,
// such as the newline, so an empty file gives 0.
static long read_num(const char *path)
{
	char buf[32] = {0};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	long v = 0;
	for (long i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
		v = v * 10 + (buf[i] - '0');
	return v;
}

static void setup_errors(void)
{
	// The word must hold 0 on entry; any other value is refused, even with a valid count.
	unsigned long ctx = 1;
	vt_expect_ret("setup non-zero ctx", io_setup(1, &ctx), -EINVAL);
	// 65537 is one more than the limit of 65536 that is checked below.
	struct {
		const char *name;
		unsigned n;
		long want;
	} cases[] = {
		{"setup 0 events", 0, -EINVAL},
		{"setup 1118482 events", 1118482, -EINVAL},
		{"setup beyond aio-max-nr", 65537, -EAGAIN},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		// Reset for each case, or a non-zero word could cause the -EINVAL instead of the count.
		ctx = 0;
		vt_expect_ret(cases[i].name, io_setup(cases[i].n, &ctx), cases[i].want);
	}
	vt_expect_ret("setup bad pointer", io_setup(1, (unsigned long *)8), -EFAULT);
	VT_CHECK("aio-max-nr", read_num("/proc/sys/fs/aio-max-nr") == 65536);
	vt_expect_ret("destroy unknown", io_destroy(0x1000), -EINVAL);
}

// 64 writes then 64 reads; every event names its iocb and its cookie.
static char label[64];
// The result lives in one static buffer and lasts only until the next call, so a statement can use
// it once.
static const char *named(const char *what, const char *name)
{
	snprintf(label, sizeof(label), "%s%s", what, name);
	return label;
}

static void many(unsigned long ctx, int fd, const char *what)
{
	for (int i = 0; i < NREQ; i++) {
		memset(wbuf[i], 'a' + i % 26, BS);
		// The letters repeat after 26 blocks (0 and 26 are both 'a'), so the first byte holds the
		// block number to tell them apart.
		wbuf[i][0] = (char)i;
		prep(&cbs[i], IOCB_CMD_PWRITE, fd, wbuf[i], BS, (long)i * BS, 1000 + i);
		cbp[i] = &cbs[i];
	}
	vt_expect_ret(named(what, "submit 64 writes"), io_submit(ctx, NREQ, cbp), NREQ);
	// A minimum of NREQ with a null timeout waits until all 64 are done.
	long n = io_getevents(ctx, NREQ, NREQ, evs, 0);
	int ok = n == NREQ;
	// One bit per request, which works for up to 64 of them; a bit already set exposes a duplicate
	// event.
	unsigned long seen = 0;
	for (long i = 0; ok && i < n; i++) {
		// Events may come in any order, so the cookie leads back to the iocb: 1005 gives k = 5,
		// and obj must then be the address of cbs[5].
		long k = (long)evs[i].data - 1000;
		ok = k >= 0 && k < NREQ && evs[i].obj == (uint64_t)(unsigned long)&cbs[k] && evs[i].res == BS &&
		     evs[i].res2 == 0 && !(seen & (1UL << k));
		seen |= 1UL << k;
	}
	vt_result(named(what, "64 write events matched"), ok && seen == ~0UL, "n %ld seen %lx", n, seen);

	for (int i = 0; i < NREQ; i++)
		prep(&cbs[i], IOCB_CMD_PREAD, fd, rbuf[i], BS, (long)i * BS, 2000 + i);
	// Keeps data from an earlier run of this function from passing as freshly read.
	memset(rbuf, 0, sizeof(rbuf));
	vt_expect_ret(named(what, "submit 64 reads"), io_submit(ctx, NREQ, cbp), NREQ);
	// Asks for one event only, but the check wants 64, so it passes only if every read has
	// finished by then.
	n = io_getevents(ctx, 1, NREQ * 4, evs, 0);
	ok = n == NREQ;
	for (long i = 0; ok && i < n; i++) {
		long k = (long)evs[i].data - 2000;
		ok = k >= 0 && k < NREQ && evs[i].obj == (uint64_t)(unsigned long)&cbs[k] && evs[i].res == BS;
	}
	vt_result(named(what, "64 read events matched"), ok, "n %ld", n);
	vt_result(named(what, "read data intact"), memcmp(rbuf, wbuf, sizeof(rbuf)) == 0, "%s", "compare");
	// The target ends at 64 * 4096 = 262144, and a read starting there has to complete with 0
	// bytes, not with an error.
	VT_CHECK(named(what, "read past the end"), ({
		prep(&cbs[0], IOCB_CMD_PREAD, fd, rbuf[0], BS, (long)NREQ * BS, 7);
		io_submit(ctx, 1, cbp) == 1 && io_getevents(ctx, 1, 1, evs, 0) == 1 && evs[0].res == 0;
	}));
}

static void vectored(unsigned long ctx, int fd)
{
	// The pieces add up to 100 + 4000 + 92 = 4192 bytes from offset 10. The second covers 110 to
	// 4109, so it takes the last 3986 bytes of block 0 and the first 14 of block 1.
	struct vt_iovec v[3] = {{rbuf[0], 100}, {rbuf[1], 4000}, {rbuf[2], 92}};
	memset(rbuf, 0, 3 * BS);
	prep(&cbs[0], IOCB_CMD_PREADV, fd, v, 3, 10, 5);
	long r = io_submit(ctx, 1, cbp);
	long n = io_getevents(ctx, 1, 1, evs, 0);
	vt_result("preadv", r == 1 && n == 1 && evs[0].res == 4192 && memcmp(rbuf[0], wbuf[0] + 10, 100) == 0 &&
				    memcmp(rbuf[1], wbuf[0] + 110, 3986) == 0 && memcmp(rbuf[1] + 3986, wbuf[1], 14) == 0,
		  "r %ld n %ld res %ld", r, n, (long)evs[0].res);

	// Overwrites the start of block 3 of the file; no later check compares that block with wbuf.
	struct vt_iovec w[2] = {{(char *)"hello ", 6}, {(char *)"world", 5}};
	prep(&cbs[0], IOCB_CMD_PWRITEV, fd, w, 2, 3 * BS, 6);
	r = io_submit(ctx, 1, cbp);
	n = io_getevents(ctx, 1, 1, evs, 0);
	char buf[12] = {0};
	pread(fd, buf, 11, 3 * BS);
	vt_result("pwritev", r == 1 && n == 1 && evs[0].res == 11 && !strcmp(buf, "hello world"), "res %ld buf %s",
		  (long)evs[0].res, buf);
}

// Events consumed from the mapped ring without a system call.
static void ring_direct(unsigned long ctx, int fd)
{
	// The context identifier is also the address at which the ring is mapped.
	struct aio_ring *ring = (struct aio_ring *)ctx;
	for (int i = 0; i < 8; i++)
		prep(&cbs[i], IOCB_CMD_PREAD, fd, rbuf[i], BS, (long)i * BS, 3000 + i);
	vt_expect_ret("submit 8 for the ring", io_submit(ctx, 8, cbp), 8);
	// Equal head and tail mean an empty ring. The tail is read once, so the loop sees just the
	// events posted by now, and it expects them in the order of submission.
	unsigned head = ring->head, tail = ring->tail, got = 0;
	int ok = 1;
	while (head != tail) {
		struct io_event *e = &ring->io_events[head];
		ok = ok && e->data == 3000 + got && e->res == BS && e->obj == (uint64_t)(unsigned long)&cbs[got];
		got++;
		head = (head + 1) % ring->nr;
	}
	// Release order makes sure the events have been read before the kernel sees their slots as
	// free.
	__atomic_store_n(&ring->head, head, __ATOMIC_RELEASE);
	vt_result("ring read directly", ok && got == 8, "got %u", got);
	// Shows that the kernel honours the head stored from user space: it finds nothing left to hand
	// out.
	vt_expect_ret("ring left empty", io_getevents(ctx, 0, 8, evs, &zero), 0);
}

static void bad_input(unsigned long ctx, int fd)
{
	// One descriptor for each direction, so that the cases below can use the wrong one.
	int rfd = open("/aio-file", O_RDONLY), wfd = open("/aio-file", O_WRONLY);
	struct {
		const char *name;
		int op, fd;
		void *buf;
		long want;
		int reserved;
		// For the readv case nbytes counts vectors, hence 1 and not BS.
		uint64_t reserved2, nbytes;
	} cases[] = {
		{"bad descriptor", IOCB_CMD_PREAD, 999, rbuf[0], -EBADF, 0, 0, BS},
		{"kernel buffer", IOCB_CMD_PREAD, fd, (void *)0xffff880000000000UL, -EFAULT, 0, 0, BS},
		{"opcode 6", 6, fd, rbuf[0], -EINVAL, 0, 0, BS},
		{"opcode 4", 4, fd, rbuf[0], -EINVAL, 0, 0, BS},
		{"opcode 9", 9, fd, rbuf[0], -EINVAL, 0, 0, BS},
		{"reserved field", IOCB_CMD_PREAD, fd, rbuf[0], -EINVAL, 1, 0, BS},
		{"second reserved field", IOCB_CMD_PREAD, fd, rbuf[0], -EINVAL, 0, 1, BS},
		{"byte count with the top bit", IOCB_CMD_PREAD, fd, rbuf[0], -EINVAL, 0, 0, 1UL << 63},
		{"read on a write-only descriptor", IOCB_CMD_PREAD, wfd, rbuf[0], -EBADF, 0, 0, BS},
		{"write on a read-only descriptor", IOCB_CMD_PWRITE, rfd, rbuf[0], -EBADF, 0, 0, BS},
		{"readv on a write-only descriptor", IOCB_CMD_PREADV, wfd, rbuf[0], -EBADF, 0, 0, 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		// Each batch is good, bad, good, with cookies 1, 2 and 3. Only cookie 1 may come back,
		// which shows that the third entry was not started.
		prep(&cbs[0], IOCB_CMD_PREAD, fd, rbuf[0], BS, 0, 1);
		prep(&cbs[1], cases[i].op, cases[i].fd, cases[i].buf, cases[i].nbytes, 0, 2);
		cbs[1].aio_reserved1 = (uint32_t)cases[i].reserved;
		cbs[1].aio_reserved2 = cases[i].reserved2;
		prep(&cbs[2], IOCB_CMD_PREAD, fd, rbuf[2], BS, 0, 3);
		// The bad entry stops the batch; those before it stay submitted.
		long r = io_submit(ctx, 3, cbp);
		long n = io_getevents(ctx, 1, 4, evs, 0);
		// With the bad entry first in its batch there is no accepted request to report, so the
		// call returns the entry's own error.
		vt_result(cases[i].name, r == 1 && n == 1 && evs[0].data == 1 && io_submit(ctx, 1, cbp + 1) == cases[i].want,
			  "r %ld n %ld alone %ld", r, n, io_submit(ctx, 1, cbp + 1));
	}
	// An unmapped user buffer fails in the I/O: its event says so.
	prep(&cbs[0], IOCB_CMD_PREAD, fd, (void *)8, BS, 0, 77);
	// Submission succeeds here, unlike the kernel address in the table, which is refused before
	// any I/O starts.
	long r0 = io_submit(ctx, 1, cbp);
	long n0 = io_getevents(ctx, 1, 1, evs, 0);
	vt_result("unmapped buffer event", r0 == 1 && n0 == 1 && evs[0].data == 77 && evs[0].res == -EFAULT,
		  "r %ld n %ld res %ld", r0, n0, (long)evs[0].res);
	close(rfd);
	close(wfd);
	vt_expect_ret("getevents min above nr", io_getevents(ctx, 2, 1, evs, 0), -EINVAL);
	vt_expect_ret("getevents negative min", io_getevents(ctx, -1, 1, evs, &zero), -EINVAL);
	vt_expect_ret("getevents unknown ctx", io_getevents(12345, 0, 1, evs, &zero), -EINVAL);
	// This and the next timeout check need a ring with no events left over; running out of time
	// gives 0, not an error.
	vt_expect_ret("getevents zero timeout", io_getevents(ctx, 1, 1, evs, &zero), 0);
	struct vt_timespec short_wait = {0, 20000000};
	vt_expect_ret("getevents times out", io_getevents(ctx, 1, 1, evs, &short_wait), 0);
	vt_expect_ret("submit negative", io_submit(ctx, -1, cbp), -EINVAL);
	vt_expect_ret("submit unknown ctx", io_submit(12345, 1, cbp), -EINVAL);

	// Completion signals an eventfd; a descriptor that is none is refused.
	int efd = (int)vt_syscall2(__NR_eventfd2, 0, 0);
	for (int i = 0; i < 3; i++) {
		prep(&cbs[i], IOCB_CMD_PREAD, fd, rbuf[i], BS, 0, 10 + i);
		cbs[i].aio_flags = IOCB_FLAG_RESFD;
		cbs[i].aio_resfd = (uint32_t)efd;
	}
	long r = io_submit(ctx, 3, cbp);
	uint64_t count = 0;
	// An eventfd read returns the sum of the signals and resets it, so three finished requests
	// give 3 in one read.
	read(efd, &count, sizeof(count));
	vt_result("eventfd counts completions", r == 3 && count == 3, "r %ld count %lu", r, (unsigned long)count);
	// Empties the ring again, as the eventfd count does not consume the events.
	io_getevents(ctx, 3, 3, evs, 0);
	cbs[0].aio_resfd = (uint32_t)fd;
	vt_expect_ret("resfd not an eventfd", io_submit(ctx, 1, cbp), -EINVAL);
	close(efd);

	// This request has completed and its event has been collected, so there is nothing left to
	// cancel.
	vt_expect_ret("cancel a finished request", io_cancel(ctx, &cbs[1], evs), -EINVAL);
}

// io_setup(128): two pages, 255 slots; 254 requests fill the ring.
static void ring_full(int fd)
{
	unsigned long ctx = 0;
	vt_expect_ret("setup 128", io_setup(128, &ctx), 0);
	struct aio_ring *ring = (struct aio_ring *)ctx;
	// Two pages less the 32-byte header leave 8160 bytes, which is 255 events of 32 bytes.
	vt_result("ring header",
		  ring->magic == AIO_RING_MAGIC && ring->compat_features == 1 && ring->incompat_features == 0 &&
			  ring->header_length == 32 && ring->id == (uint32_t)ctx && ring->nr == 255 && ring->head == 0 &&
			  ring->tail == 0,
		  "magic %x nr %u id %x", ring->magic, ring->nr, ring->id);
	// The counter covers the whole system, so only a lower bound is certain.
	VT_CHECK("aio-nr counts it", read_num("/proc/sys/fs/aio-nr") >= 128);
	prep(&cbs[0], IOCB_CMD_PREAD, fd, rbuf[0], 16, 0, 1);
	// Nothing is collected in this loop, so finished requests keep their slots. One of the 255
	// stays unused, since a ring filled completely would have head equal to tail and look empty.
	// The bound of 1000 ends the loop if no refusal comes.
	long accepted = 0, r;
	while ((r = io_submit(ctx, 1, cbp)) == 1 && accepted < 1000)
		accepted++;
	vt_result("full ring refuses", accepted == 254 && r == -EAGAIN, "accepted %ld last %ld", accepted, r);
	long n = io_getevents(ctx, 1, NREQ * 4, evs, 0);
	// Takes without waiting whatever the first call left behind.
	long m = io_getevents(ctx, 0, NREQ * 4, evs, &zero);
	vt_result("drained", n + m >= 254 || n == NREQ * 4, "n %ld m %ld", n, m);
	vt_expect_ret("destroy", io_destroy(ctx), 0);
	vt_expect_ret("destroy again", io_destroy(ctx), -EINVAL);
	vt_expect_ret("submit after destroy", io_submit(ctx, 1, cbp), -EINVAL);
}

static void write_num(const char *path, long v)
{
	char buf[32];
	int fd = open(path, O_WRONLY);
	int n = snprintf(buf, sizeof(buf), "%ld\n", v);
	write(fd, buf, (size_t)n);
	close(fd);
}

// Contexts are charged against aio-max-nr together; a refused or undone
// set-up charges nothing and leaves nothing mapped.
static const unsigned long ro_zero_word = 0;

// Bytes mapped in this process; neighbouring mappings may merge, so
// their count would not show a ring left behind.
static unsigned long mapped_bytes(void)
{
	// Static, because a local array of this size could grow the stack mapping and change the total
	// being measured.
	static char buf[16384];
	int fd = open("/proc/self/maps", O_RDONLY);
	long n, got = 0;
	// A read from /proc may return less than was asked for, so it is repeated until the end or
	// until one byte is left for the null.
	while (fd >= 0 && got < (long)sizeof(buf) - 1 && (n = read(fd, buf + got, sizeof(buf) - 1 - (size_t)got)) > 0)
		got += n;
	close(fd);
	buf[got] = 0;
	unsigned long total = 0;
	for (char *p = buf; *p;) {
		unsigned long lo, hi;
		// A line starting "00400000-00401000" adds 4096.
		if (sscanf(p, "%lx-%lx", &lo, &hi) == 2)
			total += hi - lo;
		char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	return total;
}

static void system_limit(void)
{
	long before = read_num("/proc/sys/fs/aio-nr");
	unsigned long maps = mapped_bytes();
	// Leaves room for 100 more: the first 64 fit, while a second 64 would make 128.
	write_num("/proc/sys/fs/aio-max-nr", before + 100);
	unsigned long a = 0, b = 0;
	vt_expect_ret("setup within aio-max-nr", io_setup(64, &a), 0);
	VT_CHECK("aio-nr charged", read_num("/proc/sys/fs/aio-nr") == before + 64);
	// Taken with the first ring mapped, so that the refused set-up is measured against it alone.
	unsigned long maps_a = mapped_bytes();
	vt_expect_ret("setup past the total", io_setup(64, &b), -EAGAIN);
	VT_CHECK("refused setup charges nothing", b == 0 && read_num("/proc/sys/fs/aio-nr") == before + 64);
	VT_CHECK("refused setup leaves no ring", mapped_bytes() == maps_a);
	vt_expect_ret("destroy within the limit", io_destroy(a), 0);
	// Can succeed only if the destroy gave its 64 back.
	vt_expect_ret("slots come back on destroy", io_setup(64, &b), 0);
	io_destroy(b);
	write_num("/proc/sys/fs/aio-max-nr", 65536);
	VT_CHECK("aio-max-nr restored", read_num("/proc/sys/fs/aio-max-nr") == 65536);

	// The identifier cannot be stored: the context is undone.
	vt_expect_ret("setup read-only ctx word", io_setup(4, (unsigned long *)&ro_zero_word), -EFAULT);
	// Both contexts above are gone, so the count and the mapped bytes must match the values taken
	// at the start.
	VT_CHECK("undone setup charges nothing", read_num("/proc/sys/fs/aio-nr") == before);
	VT_CHECK("undone setup leaves no ring", mapped_bytes() == maps);
}

// A thread waiting in io_getevents when the context is destroyed.
static unsigned long wctx;
// Volatile, so that the polling loop reads wtid afresh; it stays 0 until the thread has stored its
// id.
static volatile long wtid, wret = 1;
static struct io_event wev[1];

static void *waiter(void *arg)
{
	wtid = vt_syscall0(__NR_gettid);
	wret = io_getevents(wctx, 1, 1, wev, 0);
	return arg;
}

static char task_state(long tid)
{
	char path[64], buf[256] = {0};
	snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	read(fd, buf, sizeof(buf) - 1);
	close(fd);
	// The state letter follows the command name in brackets. The name may contain a bracket
	// itself, so the last one is searched for: "57 (aio) S 1" gives 'S'.
	char *p = strrchr(buf, ')');
	return p && p[1] == ' ' ? p[2] : 0;
}

static void destroy_while_waiting(void)
{
	wctx = 0;
	vt_expect_ret("setup for the waiter", io_setup(4, &wctx), 0);
	pthread_t t;
	pthread_create(&t, 0, waiter, 0);
	// Until the thread sleeps in the call (it sleeps nowhere else).
	for (int tries = 0; tries < 1000000 && !(wtid && task_state(wtid) == 'S'); tries++)
		sched_yield();
	// If this came before the thread slept in the call, the waiter would get -EINVAL merely for an
	// unknown context, and the wake-up would go untested.
	vt_expect_ret("destroy with a waiter", io_destroy(wctx), 0);
	// The join also guarantees that wret has been stored before it is checked.
	pthread_join(t, 0);
	vt_expect_ret("waiter sees the destroy", wret, -EINVAL);
}

int main(void)
{
	// Has to come first: the limits, the memory map and the thread state are all read from /proc.
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	setup_errors();
	int fd = open("/aio-file", O_CREAT | O_RDWR | O_TRUNC, 0644);
	unsigned long ctx = 0;
	vt_expect_ret("setup 64", io_setup(NREQ, &ctx), 0);
	many(ctx, fd, "");
	vectored(ctx, fd);
	ring_direct(ctx, fd);
	bad_input(ctx, fd);
	// A block device of exactly 64 blocks, through its page cache and
	// straight to the device.
	vt_syscall3(__NR_mknod, "/aio-ram0", 060600, (1 << 8) | 0);
	// many() expects a read at offset 262144 to return 0 bytes, so a device of another size would
	// fail that check.
	int bfd = open("/aio-ram0", O_RDWR);
	many(ctx, bfd, "block device: ");
	close(bfd);
	bfd = open("/aio-ram0", O_RDWR | O_DIRECT);
	vt_result("open the block device for direct I/O", bfd >= 0, "%d", bfd);
	many(ctx, bfd, "direct: ");
	close(bfd);
	vt_expect_ret("destroy 64", io_destroy(ctx), 0);
	// Reuses cbp and the still open file, but not the shared context, which has just been
	// destroyed.
	ring_full(fd);
	system_limit();
	destroy_while_waiting();
	// A context left to the exit path.
	ctx = 0;
	io_setup(4, &ctx);
	close(fd);
	vt_end();
}
