// Asynchronous direct I/O on an AHCI disk, whose commands complete by
// interrupt: 64 writes and reads through an ext2 file and on /dev/sda
// itself, events matched to their iocbs and the data read back; a
// misaligned buffer fails its iocb alone; io_cancel of direct I/O in
// flight is refused and the request still completes; io_destroy waits for
// the reads in flight.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "vorix/aio_abi.h"
#include "vorix/errno.h"
#include "vt.h"

// Widens every argument to long, so pointers and integers mix freely, and passes 0 as the sixth.
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
// Must equal the number of bits in an unsigned long, because matched() keeps one bit per request
// and expects ~0UL at the end.
#define NREQ 64
#define BS 4096

static long io_setup(unsigned n, unsigned long *ctx) { return vt_syscall2(__NR_io_setup, n, ctx); }
static long io_destroy(unsigned long ctx) { return vt_syscall1(__NR_io_destroy, ctx); }
static long io_submit(unsigned long ctx, long n, struct iocb **v) { return vt_syscall3(__NR_io_submit, ctx, n, v); }
static long io_getevents(unsigned long ctx, long min, long n, struct io_event *e)
{
	// The last argument is a null timeout, so the call waits without limit until min events have
	// arrived.
	return vt_syscall5(__NR_io_getevents, ctx, min, n, e, 0);
}
static long io_cancel(unsigned long ctx, struct iocb *cb, struct io_event *e)
{
	return vt_syscall3(__NR_io_cancel, ctx, cb, e);
}

// Events carry the address of their iocb, so a batch's slots are refilled only after its events
// have been collected.
static struct iocb cbs[NREQ];
static struct iocb *cbp[NREQ];
static struct io_event evs[NREQ * 2];
static char wbuf[NREQ][BS] __attribute__((aligned(BS))), rbuf[NREQ][BS] __attribute__((aligned(BS)));
static char odd[BS * 2] __attribute__((aligned(BS)));
static char label[96];

// Builds the name in one shared buffer, so each call overwrites the last result. Both parts
// together must fit in 95 characters.
static const char *named(const char *what, const char *name)
{
	strcpy(label, what);
	strcat(label, name);
	return label;
}

static void prep(struct iocb *cb, int op, int fd, void *buf, unsigned long n, long off, unsigned long data)
{
	// Zeroes the fields not set below, so nothing carries over from the slot's previous use.
	memset(cb, 0, sizeof(*cb));
	cb->aio_lio_opcode = (uint16_t)op;
	cb->aio_fildes = (uint32_t)fd;
	cb->aio_buf = (uint64_t)(unsigned long)buf;
	cb->aio_nbytes = n;
	cb->aio_offset = off;
	cb->aio_data = data;
}

// All n events arrived, each for its own iocb with a full block.
static int matched(long n, unsigned long base)
{
	unsigned long seen = 0;
	// A short count or a negative error skips the loop and fails at once.
	int ok = n == NREQ;
	for (long i = 0; ok && i < n; i++) {
		// Undoes the base + i tag from submit_all. With base 2000, data 2005 gives slot 5, while a
		// stray 1005 from the write batch gives -995 and is rejected.
		long k = (long)(evs[i].data - base);
		// The range test comes first because k then indexes cbs and sets the shift.
		ok = k >= 0 && k < NREQ && evs[i].obj == (uint64_t)(unsigned long)&cbs[k] && evs[i].res == BS &&
		     !(seen & (1UL << k));
		seen |= 1UL << k;
	}
	return ok && seen == ~0UL;
}

static void submit_all(unsigned long ctx, int op, int fd, long first, unsigned long base)
{
	for (int i = 0; i < NREQ; i++) {
		// first counts blocks, not bytes: with first 1024, request 3 starts at 1027 * 4096 =
		// 4206592.
		prep(&cbs[i], op, fd, op == IOCB_CMD_PWRITE ? wbuf[i] : rbuf[i], BS, (first + i) * BS, base + i);
		cbp[i] = &cbs[i];
	}
	(void)io_submit(ctx, NREQ, cbp);
}

static void pass(unsigned long ctx, int fd, long first, const char *what, char fill)
{
	for (int i = 0; i < NREQ; i++) {
		memset(wbuf[i], fill + i % 26, BS);
		// The fill letter repeats every 26 blocks, so the block number in byte 0 tells block 0
		// from block 26.
		wbuf[i][0] = (char)i;
	}
	submit_all(ctx, IOCB_CMD_PWRITE, fd, first, 1000);
	vt_result(named(what, "64 write events matched"), matched(io_getevents(ctx, NREQ, NREQ, evs), 1000), "%s",
		  "events");
	// Clears the previous pass's data, which could otherwise hide a read that stored nothing.
	memset(rbuf, 0, sizeof(rbuf));
	submit_all(ctx, IOCB_CMD_PREAD, fd, first, 2000);
	vt_result(named(what, "64 read events matched"), matched(io_getevents(ctx, NREQ, NREQ, evs), 2000), "%s",
		  "events");
	vt_result(named(what, "read data intact"), !memcmp(rbuf, wbuf, sizeof(rbuf)), "%s", "differs");
}

static void misaligned(unsigned long ctx, int fd, const char *what)
{
	prep(&cbs[0], IOCB_CMD_PREAD, fd, rbuf[0], BS, 0, 1);
	// An odd address, 513 bytes into an aligned array. The block still ends at byte 4609 of 8192,
	// so only alignment can be at fault.
	prep(&cbs[1], IOCB_CMD_PREAD, fd, odd + 512 + 1, BS, 0, 2);
	prep(&cbs[2], IOCB_CMD_PREAD, fd, rbuf[2], BS, BS, 3);
	for (int i = 0; i < 3; i++)
		cbp[i] = &cbs[i];
	// All three are accepted; the bad one reports its error later, through its event.
	vt_expect_ret(named(what, "submit with a misaligned buffer"), io_submit(ctx, 3, cbp), 3);
	long n = io_getevents(ctx, 3, 3, evs);
	int ok = n == 3;
	for (long i = 0; ok && i < n; i++)
		ok = evs[i].res == (evs[i].data == 2 ? -EINVAL : BS);
	vt_result(named(what, "only the misaligned iocb fails"), ok, "n %ld", n);
}

static void cancel_in_flight(unsigned long ctx, int fd, long first, const char *what)
{
	submit_all(ctx, IOCB_CMD_PREAD, fd, first, 3000);
	struct io_event ev;
	// Picks the request submitted last, the one likeliest to be still in flight. Its event must
	// still be among the 64 collected next.
	vt_expect_ret(named(what, "direct I/O cannot be cancelled"), io_cancel(ctx, &cbs[NREQ - 1], &ev), -EINVAL);
	vt_result(named(what, "every read still completes"), matched(io_getevents(ctx, NREQ, NREQ, evs), 3000), "%s",
		  "events");
}

int main(void)
{
	unsigned long ctx = 0;
	vt_expect_ret("setup", io_setup(NREQ * 2, &ctx), 0);
	vt_syscall2(__NR_mkdir, "/mnt", 0755);
	vt_expect_ret("mount the disk's ext2", vt_syscall5(__NR_mount, "/dev/sda", "/mnt", "ext2", 0, 0), 0);
	int fd = open("/mnt/aio", O_CREAT | O_RDWR | O_TRUNC | O_DIRECT, 0644);
	vt_result("open an ext2 file for direct I/O", fd >= 0, "%d", fd);
	// The first writes extend the file (waited for), the second do not.
	pass(ctx, fd, 0, "ext2 extending: ", 'a');
	// Another fill letter, so data left by the first pass cannot pass for this one's.
	pass(ctx, fd, 0, "ext2: ", 'A');
	misaligned(ctx, fd, "ext2: ");
	cancel_in_flight(ctx, fd, 0, "ext2: ");
	close(fd);
	vt_expect_ret("unmount", vt_syscall2(__NR_umount, "/mnt", 0), 0);

	int bfd = open("/dev/sda", O_RDWR | O_DIRECT);
	vt_result("open /dev/sda for direct I/O", bfd >= 0, "%d", bfd);
	// Writes straight to the device from byte 1024 * 4096 = 4194304, which is why the filesystem
	// is unmounted first.
	pass(ctx, bfd, 1024, "sda: ", 'k');
	misaligned(ctx, bfd, "sda: ");
	cancel_in_flight(ctx, bfd, 1024, "sda: ");
	// Destroyed with reads in flight: it returns once they are done.
	memset(rbuf, 0, sizeof(rbuf));
	// The blocks still hold what pass() wrote from wbuf. No events are collected, so the contents
	// of rbuf alone show that the reads finished.
	submit_all(ctx, IOCB_CMD_PREAD, bfd, 1024, 4000);
	vt_expect_ret("destroy with reads in flight", io_destroy(ctx), 0);
	vt_result("the reads finished first", !memcmp(rbuf, wbuf, sizeof(rbuf)), "%s", "differs");
	close(bfd);
	vt_end();
}
