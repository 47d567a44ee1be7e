// Splice, tee, vmsplice and sendfile from user space: file to pipe to
// file with the bytes checked, pipe to pipe, tee leaving its input intact,
// vmsplice in both directions (segments past 32 bits too), a pipe into a
// socket, sendfile between files, file pages held by reference in a pipe
// and spliced back into their own file, a pipe drained into /dev/null,
// and the errors;
// and a reader, writer or poller asleep on a pipe woken by the other end,
// FIFO opens waiting for a partner, a pipe's name, and the owners of pipe
// ends signalled of the other end's transfers;
// cold block-device pages, synchronous and short writes, set-user-ID
// removal, and a writer asleep on a pipe that a splice drains.
// Numbers and flags come from the kernel's headers.
#include "vorix/fcntl.h"
#include "vorix/blk_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/resource_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/splice.h"
#include "vorix/stat.h"
#include "vorix/mman.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define EINTR 4
#define ENXIO 6
#define EBADF 9
#define EINVAL 22
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EPIPE 32
#define SIGKILL 9
#define FIOASYNC 0x5452

// The vmsplice segment: the 16-byte (base, length) pair of vorix/uio.h,
// which is a C++ header.
struct seg {
	void *base;
	unsigned long len;
};

static long sys_open(const char *p, int flags, int mode) { return vt_syscall3(__NR_open, p, flags, mode); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_pread(long fd, void *b, long n, long off) { return vt_syscall4(__NR_pread64, fd, b, n, off); }
static long sys_splice(long in, long long *oin, long out, long long *oout, long len, unsigned flags)
{
	return vt_syscall6(__NR_splice, in, (long)oin, out, (long)oout, len, flags);
}
static long sys_pipe(int *p) { return vt_syscall2(__NR_pipe2, p, 0); }

static char data[20000], back[20000];
static char pagebuf[3 * 4096] __attribute__((aligned(4096)));

static int same(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

static long make_file(const char *path, long n)
{
	long fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	sys_write(fd, data, n);
	return fd;
}

static void file_pipe_file(void)
{
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 13 + 5);
	long a = make_file("/splice-a", 10000);
	long b = sys_open("/splice-b", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int p[2];
	sys_pipe(p);
	long long off = 100, ooff = 0;
	vt_expect_ret("splice file to pipe", sys_splice(a, &off, p[1], 0, 9000, 0), 9000);
	VT_CHECK("input offset advanced", off == 9100);
	vt_expect_ret("splice pipe to file", sys_splice(p[0], 0, b, &ooff, 9000, 0), 9000);
	VT_CHECK("output offset advanced", ooff == 9000);
	vt_expect_ret("read spliced file", sys_pread(b, back, sizeof(back), 0), 9000);
	VT_CHECK("spliced bytes match", same(back, data + 100, 9000));

	// Without offsets the file positions move; a short file ends the read.
	vt_syscall3(__NR_lseek, a, 9500, 0);
	vt_expect_ret("splice past file position", sys_splice(a, 0, p[1], 0, 4096, 0), 500);
	vt_expect_ret("splice at end of file", sys_splice(a, 0, p[1], 0, 4096, 0), 0);
	vt_expect_ret("splice to file position", sys_splice(p[0], 0, b, 0, 500, 0), 500);
	vt_expect_ret("output position moved", vt_syscall3(__NR_lseek, b, 0, 1), 500);
	vt_expect_ret("pread after position splice", sys_pread(b, back, 500, 0), 500);
	VT_CHECK("position splice bytes match", same(back, data + 9500, 500));

	// Pipe to pipe moves whole buffers and splits the last one.
	int q[2];
	sys_pipe(q);
	sys_write(p[1], data, 6000);
	vt_expect_ret("splice pipe to pipe", sys_splice(p[0], 0, q[1], 0, 5000, 0), 5000);
	vt_expect_ret("read moved bytes", sys_read(q[0], back, sizeof(back)), 5000);
	VT_CHECK("moved bytes match", same(back, data, 5000));
	vt_expect_ret("rest stays in the input", sys_read(p[0], back, sizeof(back)), 1000);
	VT_CHECK("rest bytes match", same(back, data + 5000, 1000));

	static const struct {
		const char *name;
		int in, out;
		int off_in, off_out;
		long len;
		long want;
	} errs[] = {
		{"two files", 0, 1, 0, 0, 10, -EINVAL},
		{"offset on input pipe", 2, 1, 1, 0, 10, -ESPIPE},
		{"offset on output pipe", 0, 3, 0, 1, 10, -ESPIPE},
		{"same pipe", 2, 3, 0, 0, 10, -EINVAL},
		{"bad input", 4, 3, 0, 0, 10, -EBADF},
		{"bad output", 0, 4, 0, 0, 10, -EBADF},
		{"pipe write end as input", 3, 1, 0, 0, 10, -EBADF},
		{"zero length bad fds", 4, 4, 0, 0, 0, 0},
	};
	long fds[5] = {a, b, p[0], p[1], 999};
	for (unsigned i = 0; i < sizeof(errs) / sizeof(errs[0]); i++) {
		long long o1 = 0, o2 = 0;
		long r = sys_splice(fds[errs[i].in], errs[i].off_in ? &o1 : 0, fds[errs[i].out], errs[i].off_out ? &o2 : 0,
				    errs[i].len, SPLICE_F_NONBLOCK);
		vt_expect_ret(errs[i].name, r, errs[i].want);
	}
	long ap = sys_open("/splice-b", O_WRONLY | O_APPEND, 0);
	sys_write(p[1], "x", 1);
	vt_expect_ret("splice to append file", sys_splice(p[0], 0, ap, 0, 1, 0), -EINVAL);
	vt_expect_ret("empty pipe nonblock", sys_splice(q[0], 0, b, 0, 1, SPLICE_F_NONBLOCK), -11);
	sys_close(ap);
	sys_close(q[0]);
	sys_close(q[1]);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(a);
	sys_close(b);
}

static void tee_pipes(void)
{
	int p[2], q[2];
	sys_pipe(p);
	sys_pipe(q);
	sys_write(p[1], data, 7000);
	vt_expect_ret("tee", vt_syscall4(__NR_tee, p[0], q[1], 100000, 0), 7000);
	vt_expect_ret("read tee copy", sys_read(q[0], back, sizeof(back)), 7000);
	VT_CHECK("tee copy matches", same(back, data, 7000));
	vt_expect_ret("input unchanged by tee", sys_read(p[0], back, sizeof(back)), 7000);
	VT_CHECK("input bytes match", same(back, data, 7000));
	sys_write(p[1], data, 3000);
	vt_expect_ret("tee cut to length", vt_syscall4(__NR_tee, p[0], q[1], 1000, 0), 1000);
	// Later small writes to either pipe must not land in the shared page.
	sys_write(q[1], "ZZZZZZZZZZ", 10);
	sys_write(p[1], "YYYYYYYYYY", 10);
	vt_expect_ret("read short tee", sys_read(q[0], back, sizeof(back)), 1010);
	VT_CHECK("short tee then write", same(back, data, 1000) && same(back + 1000, "ZZZZZZZZZZ", 10));
	vt_expect_ret("read input after tee and writes", sys_read(p[0], back, sizeof(back)), 3010);
	VT_CHECK("input untouched by the copy's write", same(back, data, 3000) && same(back + 3000, "YYYYYYYYYY", 10));
	long f = make_file("/splice-a", 10);
	vt_expect_ret("tee with a file", vt_syscall4(__NR_tee, f, q[1], 10, 0), -EINVAL);
	vt_expect_ret("tee same pipe", vt_syscall4(__NR_tee, p[0], p[1], 10, 0), -EINVAL);
	vt_expect_ret("tee bad fd", vt_syscall4(__NR_tee, 999, q[1], 10, 0), -EBADF);
	sys_close(f);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(q[0]);
	sys_close(q[1]);
}

static void vmsplice_pages(void)
{
	int p[2];
	sys_pipe(p);
	for (unsigned i = 0; i < sizeof(pagebuf); i++)
		pagebuf[i] = (char)(i * 3 + 1);
	struct seg v[2] = {{pagebuf + 10, 5000}, {pagebuf + 8192, 100}};
	vt_expect_ret("vmsplice to pipe", vt_syscall4(__NR_vmsplice, p[1], v, 2, 0), 5100);
	vt_expect_ret("read vmspliced", sys_read(p[0], back, sizeof(back)), 5100);
	VT_CHECK("vmspliced bytes match", same(back, pagebuf + 10, 5000) && same(back + 5000, pagebuf + 8192, 100));

	sys_write(p[1], data, 3000);
	char out[4000];
	struct seg r[2] = {{out, 1000}, {out + 1000, 3000}};
	vt_expect_ret("vmsplice from pipe", vt_syscall4(__NR_vmsplice, p[0], r, 2, 0), 3000);
	VT_CHECK("drained bytes match", same(out, data, 3000));

	struct seg mid = {pagebuf + 10, 4096};
	vt_expect_ret("gift mid-page", vt_syscall4(__NR_vmsplice, p[1], &mid, 1, SPLICE_F_GIFT), -EINVAL);
	vt_expect_ret("too many segments", vt_syscall4(__NR_vmsplice, p[1], v, 1025, 0), -EINVAL);
	vt_expect_ret("no segments", vt_syscall4(__NR_vmsplice, p[1], v, 0, 0), 0);
	vt_expect_ret("vmsplice bad fd", vt_syscall4(__NR_vmsplice, 999, v, 1, 0), -EBADF);
	long f = make_file("/splice-a", 10);
	vt_expect_ret("vmsplice to a file", vt_syscall4(__NR_vmsplice, f, v, 1, 0), -EBADF);
	struct seg bad = {(void *)8, 100};
	vt_expect_ret("vmsplice unmapped", vt_syscall4(__NR_vmsplice, p[1], &bad, 1, 0), -14);
	sys_close(f);

	// Segments longer than 32 bits can count: the pipe takes what its
	// sixteen slots hold, a drain what the pipe has. Both in low memory,
	// where such a range is still a user range.
	static char big[16 * 4096] __attribute__((aligned(4096))), got[16 * 4096];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (char)(i * 11 + 7);
	static const struct {
		const char *fill, *drain;
		unsigned long len;
	} longs[] = {
		{"vmsplice_from_2_43_bytes", "vmsplice_into_2_43_bytes", 1UL << 43},
		{"vmsplice_from_2_44_bytes", "vmsplice_into_2_44_bytes", 1UL << 44},
	};
	for (unsigned i = 0; i < sizeof(longs) / sizeof(longs[0]); i++) {
		struct seg in = {big, longs[i].len};
		long w = vt_syscall4(__NR_vmsplice, p[1], &in, 1, SPLICE_F_NONBLOCK);
		long n = 0, r;
		while (n < w && (r = sys_read(p[0], got + n, (long)sizeof(got) - n)) > 0)
			n += r;
		vt_result(longs[i].fill, w == (long)sizeof(big) && n == w && same(got, big, n), "queued %ld", w);
		sys_write(p[1], "0123456789", 10);
		struct seg outs = {got, longs[i].len};
		r = vt_syscall4(__NR_vmsplice, p[0], &outs, 1, SPLICE_F_NONBLOCK);
		vt_result(longs[i].drain, r == 10 && same(got, "0123456789", 10), "drained %ld", r);
	}
	sys_close(p[0]);
	sys_close(p[1]);
}

static void sendfile_files(void)
{
	long a = make_file("/splice-a", 20000);
	long b = sys_open("/splice-b", O_RDWR | O_CREAT | O_TRUNC, 0600);
	long long off = 1234;
	vt_expect_ret("sendfile with offset", vt_syscall4(__NR_sendfile64, b, a, &off, 15000), 15000);
	VT_CHECK("sendfile offset advanced", off == 16234);
	vt_expect_ret("read sendfile copy", sys_pread(b, back, sizeof(back), 0), 15000);
	VT_CHECK("sendfile bytes match", same(back, data + 1234, 15000));
	vt_syscall3(__NR_lseek, a, 19000, 0);
	vt_expect_ret("sendfile from position", vt_syscall4(__NR_sendfile64, b, a, 0, 5000), 1000);
	vt_expect_ret("input position moved", vt_syscall3(__NR_lseek, a, 0, 1), 20000);
	vt_expect_ret("sendfile appended at output position", sys_pread(b, back, sizeof(back), 15000), 1000);
	VT_CHECK("sendfile tail matches", same(back, data + 19000, 1000));
	// The input's access time moves, unless it was opened with O_NOATIME.
	static const struct {
		const char *name;
		int flags;
		int moves;
	} atimes[] = {
		{"sendfile_moves_the_access_time", 0, 1},
		{"sendfile_keeps_the_access_time_with_noatime", O_NOATIME, 0},
	};
	for (unsigned i = 0; i < sizeof(atimes) / sizeof(atimes[0]); i++) {
		long zero[4] = {0, 0, 0, 0};
		vt_syscall4(__NR_utimensat, -100, "/splice-a", zero, 0);
		long in = sys_open("/splice-a", O_RDONLY | atimes[i].flags, 0);
		long long o = 0;
		long r = vt_syscall4(__NR_sendfile64, b, in, &o, 100);
		struct stat sb;
		vt_syscall2(__NR_newfstat, in, &sb);
		vt_result(atimes[i].name, r == 100 && (sb.st_atime != 0) == atimes[i].moves, "sent %ld, atime %lu", r,
			  sb.st_atime);
		sys_close(in);
	}
	// An offset that cannot be written back fails the call although the
	// bytes were sent.
	long long *ro = (long long *)vt_syscall6(__NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	long before = vt_syscall3(__NR_lseek, b, 0, 1);
	vt_expect_ret("sendfile_offset_not_written_back_faults", vt_syscall4(__NR_sendfile64, b, a, ro, 50), -14);
	vt_expect_ret("sendfile_moved_bytes_before_the_fault", vt_syscall3(__NR_lseek, b, 0, 1), before + 50);
	vt_syscall2(__NR_munmap, ro, 4096);
	int p[2];
	sys_pipe(p);
	sys_write(p[1], "abc", 3);
	vt_expect_ret("sendfile from a pipe", vt_syscall4(__NR_sendfile64, b, p[0], 0, 3), -EINVAL);
	vt_expect_ret("sendfile bad fd", vt_syscall4(__NR_sendfile64, b, 999, 0, 3), -EBADF);
	// An offset needs an input that can be read at one; each end needs
	// its own open mode.
	long ro_out = sys_open("/splice-b", O_RDONLY, 0), wo_in = sys_open("/splice-a", O_WRONLY, 0);
	off = 0;
	const struct {
		const char *name;
		long out, in;
		long long *off;
		long want;
	} ends[] = {
		{"sendfile_offset_on_pipe_input_espipe", b, p[0], &off, -ESPIPE},
		{"sendfile_read_only_output_ebadf", ro_out, a, &off, -EBADF},
		{"sendfile_write_only_input_ebadf", b, wo_in, 0, -EBADF},
	};
	for (unsigned i = 0; i < sizeof(ends) / sizeof(ends[0]); i++)
		vt_expect_ret(ends[i].name, vt_syscall4(__NR_sendfile64, ends[i].out, ends[i].in, ends[i].off, 3),
			      ends[i].want);
	sys_close(ro_out);
	sys_close(wo_in);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(a);
	sys_close(b);
	vt_syscall1(__NR_unlink, "/splice-a");
	vt_syscall1(__NR_unlink, "/splice-b");
}

// The page-cache read side queues the file's own pages: a store into the
// file before the pipe is read shows through. Splicing into /dev/null
// empties the pipe. Both on the root and on tmpfs.
static void page_references(const char *path)
{
	long f = make_file(path, 8192);
	int p[2];
	sys_pipe(p);
	long long off = 0;
	vt_expect_ret("splice pages to pipe", sys_splice(f, &off, p[1], 0, 8192, 0), 8192);
	vt_syscall4(__NR_pwrite64, f, "Z", 1, 4096);
	vt_expect_ret("read queued pages", sys_read(p[0], back, 8192), 8192);
	vt_result("queued page is the file's page", back[4096] == 'Z' && same(back, data, 4096), "%s: byte %d", path,
		  back[4096]);
	long null = sys_open("/dev/null", O_WRONLY, 0);
	sys_write(p[1], data, 6000);
	vt_expect_ret("splice to /dev/null", sys_splice(p[0], 0, null, 0, 6000, 0), 6000);
	vt_syscall3(__NR_fcntl, p[0], F_SETFL, O_NONBLOCK);
	vt_expect_ret("pipe drained by /dev/null", sys_read(p[0], back, 10), -11);
	sys_close(null);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(f);
	vt_syscall1(__NR_unlink, path);
}

// A file spliced into itself through a pipe: the pipe holds the file's own
// page, so the bytes land shifted within that page, the ranges overlapping
// either way, or stay as they are at the same offset.
static void file_into_itself(void)
{
	static const struct {
		const char *name;
		long in, out, len;
	} cases[] = {
		{"splice_into_itself_forward_overlap", 0, 50, 100},
		{"splice_into_itself_backward_overlap", 200, 150, 100},
		{"splice_into_itself_same_range", 300, 300, 100},
		{"splice_into_itself_apart", 1000, 3000, 500},
	};
	static char model[8192];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long f = make_file("/splice-self", sizeof(model));
		for (unsigned k = 0; k < sizeof(model); k++)
			model[k] = data[k];
		int p[2];
		sys_pipe(p);
		long long oin = cases[i].in, oout = cases[i].out;
		long a = sys_splice(f, &oin, p[1], 0, cases[i].len, 0);
		long b = sys_splice(p[0], 0, f, &oout, cases[i].len, 0);
		for (long k = cases[i].len - 1; cases[i].out > cases[i].in && k >= 0; k--)
			model[cases[i].out + k] = model[cases[i].in + k];
		for (long k = 0; cases[i].out <= cases[i].in && k < cases[i].len; k++)
			model[cases[i].out + k] = model[cases[i].in + k];
		long r = sys_pread(f, back, sizeof(model), 0);
		vt_result(cases[i].name, a == cases[i].len && b == cases[i].len && r == sizeof(model) && same(back, model, r),
			  "spliced %ld and %ld, read %ld", a, b, r);
		sys_close(p[0]);
		sys_close(p[1]);
		sys_close(f);
	}
	vt_syscall1(__NR_unlink, "/splice-self");
}

// Each side of a pipe asleep (in poll, read or write) while another process
// changes the ring after a pause: the change must wake it.
enum { WAIT_POLL_IN, WAIT_READ, WAIT_POLL_OUT, WAIT_WRITE };

static void pipe_wakeups(void)
{
	static const struct {
		const char *name;
		int how;
	} cases[] = {
		{"pipe_wakes_poll_for_input", WAIT_POLL_IN},
		{"pipe_wakes_reader", WAIT_READ},
		{"pipe_wakes_poll_for_room", WAIT_POLL_OUT},
		{"pipe_wakes_writer", WAIT_WRITE},
	};
	static char chunk[16 * 4096];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int p[2];
		sys_pipe(p);
		int full = cases[i].how == WAIT_POLL_OUT || cases[i].how == WAIT_WRITE;
		if (full)
			sys_write(p[1], chunk, sizeof(chunk));
		long child = vt_syscall0(__NR_fork);
		if (!child) {
			long pause[2] = {0, 50000000};
			vt_syscall2(__NR_nanosleep, pause, 0);
			long r = full ? sys_read(p[0], back, 4096) : sys_write(p[1], "w", 1);
			vt_syscall1(__NR_exit, r > 0 ? 0 : 1);
		}
		long got = -1;
		struct pollfd pfd = {full ? p[1] : p[0], (short)(full ? POLLOUT : POLLIN), 0};
		switch (cases[i].how) {
		case WAIT_POLL_IN:
		case WAIT_POLL_OUT:
			// The limit only keeps a lost wake-up from hanging the run.
			got = vt_syscall3(__NR_poll, &pfd, 1, 10000) == 1 && (pfd.revents & pfd.events);
			break;
		case WAIT_READ:
			got = sys_read(p[0], back, 1) == 1;
			break;
		case WAIT_WRITE:
			got = sys_write(p[1], chunk, 4096) == 4096;
			break;
		}
		int status = -1;
		vt_syscall4(__NR_wait4, child, &status, 0, 0);
		vt_result(cases[i].name, got == 1 && status == 0, "got %ld status %x", got, status);
		sys_close(p[0]);
		sys_close(p[1]);
	}
}

static void pause_ms(long ms)
{
	long t[2] = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, t, 0);
}

// Until the process sleeps (its state letter in /proc/PID/stat is S), for
// at most two seconds: a child about to block in a pipe call.
static void wait_asleep(long pid)
{
	char path[40] = "/proc/", buf[256];
	int n = 6;
	char digits[20];
	int k = 0;
	for (long v = pid; v; v /= 10)
		digits[k++] = (char)('0' + v % 10);
	while (k)
		path[n++] = digits[--k];
	const char *tail = "/stat";
	while (*tail)
		path[n++] = *tail++;
	path[n] = 0;
	for (int i = 0; i < 200; i++) {
		if (vt_read_file(path, buf, sizeof(buf)) > 0) {
			char *c = buf;
			while (*c && *c != ')')
				c++;
			if (c[0] == ')' && c[1] == ' ' && c[2] == 'S')
				return;
		}
		pause_ms(10);
	}
}

static void drop_caches(void)
{
	long fd = sys_open("/proc/sys/vm/drop_caches", O_WRONLY, 0);
	sys_write(fd, "3\n", 2);
	sys_close(fd);
}

// A RAM disk's pages, written back and dropped, are read cold into the
// pipe (pages made and read by the splice itself); a splice into the disk
// opened with O_SYNC leaves no dirty pages behind.
static void block_device_pages(void)
{
	long d = sys_open("/dev/ram0", O_RDWR, 0);
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7 + 3);
	vt_expect_ret("write the disk", vt_syscall4(__NR_pwrite64, d, data, 20000, 0), 20000);
	vt_expect_ret("fsync the disk", vt_syscall1(__NR_fsync, d), 0);
	drop_caches();
	int p[2];
	sys_pipe(p);
	long long off = 300;
	vt_expect_ret("splice cold disk pages", sys_splice(d, &off, p[1], 0, 12000, 0), 12000);
	vt_expect_ret("read cold disk pages", sys_read(p[0], back, sizeof(back)), 12000);
	VT_CHECK("cold disk pages match", same(back, data + 300, 12000));
	// Without readahead the splice makes the missing pages and reads them.
	long ra = 0;
	vt_syscall3(__NR_ioctl, d, BLKRAGET, &ra);
	vt_expect_ret("readahead off", vt_syscall3(__NR_ioctl, d, BLKRASET, 0), 0);
	drop_caches();
	long d2 = sys_open("/dev/ram0", O_RDONLY, 0);
	off = 5000;
	vt_expect_ret("splice cold pages without readahead", sys_splice(d2, &off, p[1], 0, 9000, 0), 9000);
	vt_expect_ret("read pages read by the splice", sys_read(p[0], back, sizeof(back)), 9000);
	VT_CHECK("pages read by the splice match", same(back, data + 5000, 9000));
	vt_syscall3(__NR_ioctl, d, BLKRASET, ra);
	sys_close(d2);

	long s = sys_open("/dev/ram0", O_WRONLY | O_SYNC, 0);
	static char chunk[16 * 4096];
	for (unsigned i = 0; i < sizeof(chunk); i++)
		chunk[i] = (char)(i * 5 + 1);
	sys_write(p[1], chunk, sizeof(chunk));
	long before = vt_meminfo_kb("Dirty");
	long long o = 65536;
	vt_expect_ret("splice to O_SYNC disk", sys_splice(p[0], 0, s, &o, sizeof(chunk), 0), sizeof(chunk));
	long after = vt_meminfo_kb("Dirty");
	vt_result("O_SYNC splice leaves nothing dirty", before >= 0 && after - before < 32, "Dirty %ld kB -> %ld kB",
		  before, after);
	vt_expect_ret("read back the O_SYNC splice", sys_pread(d, back, 16384, 65536), 16384);
	VT_CHECK("O_SYNC splice bytes match", same(back, chunk, 16384));

	// Past the disk's end nothing is written.
	long long end = 4096L * 1024;
	sys_write(p[1], chunk, 4096);
	vt_expect_ret("splice past the disk's end", sys_splice(p[0], 0, s, &end, 4096, 0), -ENOSPC);
	end = 4096L * 1024 - 1000;
	vt_expect_ret("splice across the disk's end", sys_splice(p[0], 0, s, &end, 4096, 0), 1000);
	sys_close(s);
	sys_close(d);
	sys_close(p[0]);
	sys_close(p[1]);
}

// A splice from a pipe answers what the pipe held when no writer sleeps on
// it; later bytes stay for the next call.
static void pipe_partial(void)
{
	int p[2];
	sys_pipe(p);
	long f = sys_open("/splice-part", O_RDWR | O_CREAT | O_TRUNC, 0600);
	sys_write(p[1], data, 1000);
	long child = vt_syscall0(__NR_fork);
	if (!child) {
		sys_close(p[0]);
		pause_ms(200);
		sys_write(p[1], data + 1000, 500);
		vt_syscall1(__NR_exit, 0);
	}
	sys_close(p[1]);
	vt_expect_ret("splice answers what the pipe held", sys_splice(p[0], 0, f, 0, 5000, 0), 1000);
	vt_syscall4(__NR_wait4, child, 0, 0, 0);
	vt_expect_ret("later bytes stay in the pipe", sys_read(p[0], back, 5000), 500);
	VT_CHECK("later bytes match", same(back, data + 1000, 500));
	sys_close(p[0]);
	sys_close(f);
	vt_syscall1(__NR_unlink, "/splice-part");
}

// A full pipe with a writer asleep on it: the splice that drains it wakes
// the writer, whether it ends there or waits for the writer's bytes. A
// watchdog ends a writer that is never woken.
static void drained_writer_woken(void)
{
	static const struct {
		const char *name;
		const char *target;
		long len;
	} cases[] = {
		{"splice_to_file_wakes_writer", "/splice-drain", 65536},
		{"splice_to_file_waits_for_woken_writer", "/splice-drain", 65536 + 4096},
		{"splice_to_null_wakes_writer", "/dev/null", 65536},
		{"splice_to_null_waits_for_woken_writer", "/dev/null", 65536 + 4096},
	};
	static char chunk[16 * 4096];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int p[2];
		sys_pipe(p);
		sys_write(p[1], chunk, sizeof(chunk));
		long w = vt_syscall0(__NR_fork);
		if (!w) {
			sys_close(p[0]);
			vt_syscall1(__NR_exit, sys_write(p[1], chunk, 4096) == 4096 ? 0 : 1);
		}
		sys_close(p[1]);
		long dog = vt_syscall0(__NR_fork);
		if (!dog) {
			pause_ms(10000);
			vt_syscall2(__NR_kill, w, SIGKILL);
			vt_syscall1(__NR_exit, 0);
		}
		wait_asleep(w);
		long f = sys_open(cases[i].target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		long r = sys_splice(p[0], 0, f, 0, cases[i].len, 0);
		struct pollfd pfd = {p[0], POLLIN, 0};
		long rest = 0;
		if (cases[i].len == 65536 && vt_syscall3(__NR_poll, &pfd, 1, 10000) == 1 && (pfd.revents & POLLIN))
			rest = sys_read(p[0], back, 4096);
		int status = -1;
		vt_syscall4(__NR_wait4, w, &status, 0, 0);
		vt_syscall2(__NR_kill, dog, SIGKILL);
		vt_syscall4(__NR_wait4, dog, 0, 0, 0);
		vt_result(cases[i].name, r == cases[i].len && status == 0 && (cases[i].len != 65536 || rest == 4096),
			  "splice %ld, writer status %x, then read %ld", r, status, rest);
		sys_close(f);
		sys_close(p[0]);
	}
	vt_syscall1(__NR_unlink, "/splice-drain");
}

// A file system that fills up: a splice into it answers the bytes written
// and leaves the rest in the pipe; a file-to-file copy stops there, its
// input offset just past what was written, and the task's internal pipe
// is empty for the next copy.
static void short_writes(void)
{
	vt_syscall2(__NR_mkdir, "/small", 0755);
	vt_expect_ret("mount small tmpfs",
		      vt_syscall6(__NR_mount, (long)"none", (long)"/small", (long)"tmpfs", 0, (long)"size=8k", 0), 0);
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 13 + 5);
	int p[2];
	sys_pipe(p);
	long g = sys_open("/small/g", O_RDWR | O_CREAT | O_TRUNC, 0600);
	sys_write(p[1], data, 20000);
	vt_expect_ret("splice into a filling file system", sys_splice(p[0], 0, g, 0, 20000, 0), 8192);
	vt_expect_ret("position after the short splice", vt_syscall3(__NR_lseek, g, 0, 1), 8192);
	vt_expect_ret("splice into a full file system", sys_splice(p[0], 0, g, 0, 20000, 0), -ENOSPC);
	vt_expect_ret("unwritten bytes stay in the pipe", sys_read(p[0], back, sizeof(back)), 20000 - 8192);
	VT_CHECK("unwritten bytes match", same(back, data + 8192, 20000 - 8192));
	sys_close(g);
	vt_syscall1(__NR_unlink, "/small/g");

	long a = make_file("/splice-a", 20000);
	long o = sys_open("/small/f", O_RDWR | O_CREAT | O_TRUNC, 0600);
	long long off = 0;
	vt_expect_ret("sendfile into a filling file system", vt_syscall4(__NR_sendfile64, o, a, &off, 20000), 8192);
	VT_CHECK("sendfile offset just past the written bytes", off == 8192);
	vt_expect_ret("sendfile into a full file system", vt_syscall4(__NR_sendfile64, o, a, &off, 100), -ENOSPC);
	VT_CHECK("failed sendfile keeps the offset", off == 8192);
	long c = sys_open("/splice-c", O_RDWR | O_CREAT | O_TRUNC, 0600);
	off = 10000;
	vt_expect_ret("sendfile after the short ones", vt_syscall4(__NR_sendfile64, c, a, &off, 3000), 3000);
	vt_expect_ret("read the later copy", sys_pread(c, back, sizeof(back), 0), 3000);
	VT_CHECK("later copy has its own bytes", same(back, data + 10000, 3000));
	sys_close(c);
	sys_close(o);
	sys_close(a);
	sys_close(p[0]);
	sys_close(p[1]);
	vt_syscall1(__NR_unlink, "/splice-c");
	vt_syscall1(__NR_unlink, "/small/f");
}

void splice_restorer(void);
__asm__(".text\n.globl splice_restorer\nsplice_restorer:\n\tmov $15, %eax\n\tsyscall\n\thlt\n");
static void on_alarm(int sig) { (void)sig; }

// A signal caught (without restarting) while a splice, a pipe-to-pipe
// splice or a tee waits for data or for room, or a FIFO open waits for a
// partner, ends the call with -EINTR; the open counts itself out again.
enum { SIG_FROM_EMPTY, SIG_INTO_FULL, SIG_PIPE_TO_PIPE, SIG_TEE, SIG_FIFO_READER, SIG_FIFO_WRITER };

static void signals_end_waits(void)
{
	static const struct {
		const char *name;
		int how;
	} cases[] = {
		{"signal_ends_splice_from_an_empty_pipe", SIG_FROM_EMPTY},
		{"signal_ends_splice_into_a_full_pipe", SIG_INTO_FULL},
		{"signal_ends_pipe_to_pipe_wait", SIG_PIPE_TO_PIPE},
		{"signal_ends_tee_wait", SIG_TEE},
		{"signal_ends_fifo_reader_open", SIG_FIFO_READER},
		{"signal_ends_fifo_writer_open", SIG_FIFO_WRITER},
	};
	struct k_sigaction ka = {on_alarm, SA_RESTORER, splice_restorer, 0}, old;
	vt_syscall4(__NR_rt_sigaction, SIGALRM, &ka, &old, 8);
	static char chunk[16 * 4096];
	long me = vt_syscall0(__NR_getpid);
	long f = make_file("/splice-sig", 100);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int p[2], q[2];
		sys_pipe(p);
		sys_pipe(q);
		if (cases[i].how == SIG_INTO_FULL)
			sys_write(q[1], chunk, sizeof(chunk));
		long child = vt_syscall0(__NR_fork);
		if (!child) {
			// Again while the parent sleeps, should one signal come
			// before its call; the parent ends this loop.
			for (int k = 0; k < 20; k++) {
				wait_asleep(me);
				vt_syscall2(__NR_kill, me, SIGALRM);
				pause_ms(500);
			}
			vt_syscall1(__NR_exit, 0);
		}
		long long off = 0;
		long r = -1;
		switch (cases[i].how) {
		case SIG_FROM_EMPTY:
			r = sys_splice(p[0], 0, f, &off, 100, 0);
			break;
		case SIG_INTO_FULL:
			r = sys_splice(f, &off, q[1], 0, 100, 0);
			break;
		case SIG_PIPE_TO_PIPE:
			r = sys_splice(p[0], 0, q[1], 0, 100, 0);
			break;
		case SIG_TEE:
			r = vt_syscall4(__NR_tee, p[0], q[1], 100, 0);
			break;
		case SIG_FIFO_READER:
		case SIG_FIFO_WRITER:
			vt_syscall3(__NR_mknod, "/splice-sigfifo", S_IFIFO | 0600, 0);
			r = sys_open("/splice-sigfifo", cases[i].how == SIG_FIFO_READER ? O_RDONLY : O_WRONLY, 0);
			break;
		}
		vt_syscall2(__NR_kill, child, SIGKILL);
		while (vt_syscall4(__NR_wait4, child, 0, 0, 0) == -EINTR)
			;
		vt_expect_ret(cases[i].name, r, -EINTR);
		if (cases[i].how == SIG_FIFO_READER) {
			// No reader left: a writer that may not wait is refused.
			long w = sys_open("/splice-sigfifo", O_WRONLY | O_NONBLOCK, 0);
			vt_expect_ret("interrupted_fifo_reader_open_leaves_no_reader", w, -ENXIO);
			sys_close(w);
		} else if (cases[i].how == SIG_FIFO_WRITER) {
			// No writer left: a reader sees the end at once.
			long rd = sys_open("/splice-sigfifo", O_RDONLY | O_NONBLOCK, 0);
			vt_expect_ret("interrupted_fifo_writer_open_leaves_no_writer", sys_read(rd, back, 1), 0);
			sys_close(rd);
		}
		vt_syscall1(__NR_unlink, "/splice-sigfifo");
		sys_close(p[0]);
		sys_close(p[1]);
		sys_close(q[0]);
		sys_close(q[1]);
	}
	vt_syscall4(__NR_rt_sigaction, SIGALRM, &old, 0, 8);
	sys_close(f);
	vt_syscall1(__NR_unlink, "/splice-sig");
}

// The link of a descriptor below 100 in /proc/self/fd.
static void fd_path(char *path, int fd)
{
	const char *head = "/proc/self/fd/";
	int n = 0;
	while (*head)
		path[n++] = *head++;
	if (fd >= 10)
		path[n++] = (char)('0' + fd / 10);
	path[n++] = (char)('0' + fd % 10);
	path[n] = 0;
}

// Waits that only the other end ends: a FIFO opened for reading or for
// writing alone until a partner opens, a read until the last writer goes,
// a read that goes on past what the pipe held while a writer sleeps for
// room, and a write to a full pipe whose last reader goes. The partner acts once the parent sleeps; a watchdog ends the
// partner and, by SIGALRM, a wait of the parent that nothing ends.
enum { FIFO_READER, FIFO_WRITER, LAST_WRITER_CLOSES, WRITER_ASLEEP, LAST_READER_CLOSES };

static long take_signal(int sig, siginfo_t *si);

static void pipe_partners(void)
{
	static const struct {
		const char *name;
		int how;
	} cases[] = {
		{"fifo_reader_open_waits_for_a_writer", FIFO_READER},
		{"fifo_writer_open_waits_for_a_reader", FIFO_WRITER},
		{"last_writer_close_ends_a_blocked_read", LAST_WRITER_CLOSES},
		{"read_goes_on_while_a_writer_sleeps", WRITER_ASLEEP},
		{"last_reader_close_ends_a_blocked_write", LAST_READER_CLOSES},
	};
	struct k_sigaction ka = {on_alarm, SA_RESTORER, splice_restorer, 0}, old;
	vt_syscall4(__NR_rt_sigaction, SIGALRM, &ka, &old, 8);
	static char chunk[18 * 4096], got[18 * 4096];
	long me = vt_syscall0(__NR_getpid);
	vt_syscall3(__NR_mknod, "/splice-partner", S_IFIFO | 0600, 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int how = cases[i].how;
		int p[2], q[2];
		sys_pipe(p);
		sys_pipe(q);
		if (how == WRITER_ASLEEP || how == LAST_READER_CLOSES)
			sys_write(p[1], chunk, 16 * 4096);
		long child = vt_syscall0(__NR_fork);
		if (!child) {
			long ok = 1;
			if (how == WRITER_ASLEEP)
				vt_syscall1(__NR_exit, sys_write(p[1], chunk + 16 * 4096, 2 * 4096) == 2 * 4096 ? 0 : 1);
			wait_asleep(me);
			if (how == FIFO_READER) {
				long w = sys_open("/splice-partner", O_WRONLY, 0);
				ok = sys_write(w, "x", 1) == 1;
			} else if (how == LAST_READER_CLOSES) {
				sys_close(p[0]);
			} else if (how == FIFO_WRITER) {
				long r = sys_open("/splice-partner", O_RDONLY, 0);
				ok = sys_read(r, got, 1) == 1 && got[0] == 'y';
			} else {
				// Alive until the parent has read, so that only the
				// close can end its read.
				sys_close(p[1]);
				ok = sys_read(q[0], got, 1) == 1;
			}
			vt_syscall1(__NR_exit, ok ? 0 : 1);
		}
		long dog = vt_syscall0(__NR_fork);
		if (!dog) {
			sys_close(p[0]);
			sys_close(p[1]);
			pause_ms(10000);
			vt_syscall2(__NR_kill, child, SIGKILL);
			vt_syscall2(__NR_kill, me, SIGALRM);
			vt_syscall1(__NR_exit, 0);
		}
		long r = -1, want = 0;
		switch (how) {
		case FIFO_READER: {
			long fd = sys_open("/splice-partner", O_RDONLY, 0);
			r = fd < 0 ? fd : sys_read(fd, got, 1);
			want = 1;
			sys_close(fd);
			break;
		}
		case FIFO_WRITER: {
			long fd = sys_open("/splice-partner", O_WRONLY, 0);
			r = fd < 0 ? fd : sys_write(fd, "y", 1);
			want = 1;
			sys_close(fd);
			break;
		}
		case LAST_WRITER_CLOSES:
			sys_close(p[1]);
			r = sys_read(p[0], got, 1);
			sys_write(q[1], "z", 1);
			break;
		case LAST_READER_CLOSES: {
			// Blocked, so that it stays pending to be seen.
			unsigned long mask = 1UL << (SIGPIPE - 1), oldmask;
			vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&mask, (long)&oldmask, 8);
			sys_close(p[0]);
			r = sys_write(p[1], chunk, 4096);
			siginfo_t si;
			if (take_signal(SIGPIPE, &si) != SIGPIPE)
				r = -1000;
			vt_syscall4(__NR_rt_sigprocmask, SIG_SETMASK, (long)&oldmask, 0, 8);
			want = -EPIPE;
			break;
		}
		case WRITER_ASLEEP:
			wait_asleep(child);
			r = sys_read(p[0], got, sizeof(got));
			want = sizeof(got);
			break;
		}
		int status = -1;
		while (vt_syscall4(__NR_wait4, child, &status, 0, 0) == -EINTR)
			;
		vt_syscall2(__NR_kill, dog, SIGKILL);
		while (vt_syscall4(__NR_wait4, dog, 0, 0, 0) == -EINTR)
			;
		vt_result(cases[i].name, r == want && status == 0, "got %ld, partner status %x", r, status);
		sys_close(p[0]);
		sys_close(p[1]);
		sys_close(q[0]);
		sys_close(q[1]);
	}
	vt_syscall4(__NR_rt_sigaction, SIGALRM, &old, 0, 8);
	vt_syscall1(__NR_unlink, "/splice-partner");

	// A pipe's descriptor names its inode, on the pipe file system.
	int p[2];
	sys_pipe(p);
	struct stat sb;
	vt_syscall2(__NR_newfstat, p[0], &sb);
	char want[40] = "pipe:[", link[64] = "";
	int n = 6;
	char digits[20];
	int k = 0;
	for (unsigned long v = sb.st_ino; v; v /= 10)
		digits[k++] = (char)('0' + v % 10);
	while (k)
		want[n++] = digits[--k];
	want[n++] = ']';
	char path[32];
	fd_path(path, p[0]);
	long len = vt_syscall3(__NR_readlink, path, link, sizeof(link) - 1);
	vt_result("pipe_link_names_its_inode", len == n && same(link, want, n), "%ld: %s", len, link);
	long st[16] = {0};
	long r = vt_syscall2(__NR_fstatfs, p[1], st);
	vt_result("pipe_file_system_magic", r == 0 && st[0] == 0x50495045, "%ld: %lx", r, st[0]);
	sys_close(p[0]);
	sys_close(p[1]);

	// A write moves the pipe's modification time, a read its access time.
	static const struct {
		const char *name;
		int read;
	} times[] = {
		{"pipe_write_moves_the_modification_time", 0},
		{"pipe_read_moves_the_access_time", 1},
	};
	for (unsigned i = 0; i < sizeof(times) / sizeof(times[0]); i++) {
		sys_pipe(p);
		sys_write(p[1], "ab", 1);
		long zero[4] = {0, 0, 0, 0};
		long u = vt_syscall4(__NR_utimensat, p[0], 0, zero, 0);
		long n = times[i].read ? sys_read(p[0], back, 1) : sys_write(p[1], "b", 1);
		struct stat sb;
		vt_syscall2(__NR_newfstat, p[0], &sb);
		unsigned long t = times[i].read ? sb.st_atime : sb.st_mtime;
		unsigned long other = times[i].read ? sb.st_mtime : sb.st_atime;
		vt_result(times[i].name, u == 0 && n == 1 && t != 0 && other == 0, "utimensat %ld, moved %lu, other %lu", u,
			  t, other);
		sys_close(p[0]);
		sys_close(p[1]);
	}

	// A pipe end opened again through its link counts as a writer of its
	// own: the pipe ends only when that one is closed too.
	sys_pipe(p);
	vt_syscall3(__NR_fcntl, p[0], F_SETFL, O_NONBLOCK);
	fd_path(path, p[1]);
	long again_w = sys_open(path, O_WRONLY, 0);
	sys_close(p[1]);
	long w1 = sys_write(again_w, "q", 1);
	long r1 = sys_read(p[0], back, 2);
	long r2 = sys_read(p[0], back, 2);
	sys_close(again_w);
	long r3 = sys_read(p[0], back, 2);
	vt_result("pipe_reopened_end_counts_as_a_writer", again_w >= 0 && w1 == 1 && r1 == 1 && r2 == -11 && r3 == 0,
		  "open %ld write %ld reads %ld %ld %ld", again_w, w1, r1, r2, r3);
	sys_close(p[0]);

	// Descriptors that cannot be handed back are closed again.
	vt_expect_ret("pipe2_to_unmapped_memory", vt_syscall2(__NR_pipe2, 8, 0), -14);
	int again[2] = {-1, -1};
	sys_pipe(again);
	vt_result("pipe2_fault_leaves_no_descriptors", again[0] == p[0] && again[1] == p[1], "%d %d after %d %d",
		  again[0], again[1], p[0], p[1]);
	sys_close(again[0]);
	sys_close(again[1]);
}

// A file without a page-cache splice (/proc/version) is read into fresh
// pages from the given offset on, each page's data at its start.
static void file_without_splice_read(void)
{
	static char whole[512];
	long n = vt_read_file("/proc/version", whole, sizeof(whole));
	long v = sys_open("/proc/version", O_RDONLY, 0);
	int p[2];
	sys_pipe(p);
	long long off = 3;
	vt_expect_ret("splice a file without its own splice", sys_splice(v, &off, p[1], 0, 4096, 0), n - 3);
	VT_CHECK("offset after the plain splice", off == n);
	vt_expect_ret("read the plain splice", sys_read(p[0], back, sizeof(back)), n - 3);
	VT_CHECK("plain splice bytes match", n > 3 && same(back, whole + 3, n - 3));
	sys_close(v);

	// Past the first page the pages are whole: sixteen of them hold all
	// but the first page's offset.
	long z = sys_open("/dev/zero", O_RDONLY, 0);
	off = 3;
	vt_expect_ret("splice sixteen fresh pages", sys_splice(z, &off, p[1], 0, 65536, 0), 65533);
	sys_close(z);
	sys_close(p[0]);
	sys_close(p[1]);
}

// Lengths beyond 32 bits move what the pipe holds; the file-size limit
// cuts a splice into a file short and then refuses it (SIGXFSZ ignored).
static void large_lengths_and_limits(void)
{
	int p[2];
	sys_pipe(p);
	long f = sys_open("/splice-big", O_RDWR | O_CREAT | O_TRUNC, 0600);
	long null = sys_open("/dev/null", O_WRONLY, 0);
	sys_write(p[1], data, 100);
	vt_expect_ret("splice a 4 GiB length to a file", sys_splice(p[0], 0, f, 0, 1L << 32, SPLICE_F_NONBLOCK), 100);
	sys_write(p[1], data, 100);
	vt_expect_ret("splice a 4 GiB length to /dev/null", sys_splice(p[0], 0, null, 0, 1L << 32, SPLICE_F_NONBLOCK),
		      100);
	long child = vt_syscall0(__NR_fork);
	if (!child) {
		struct k_sigaction ign = {SIG_IGN, 0, 0, 0};
		vt_syscall4(__NR_rt_sigaction, SIGXFSZ, &ign, 0, 8);
		struct rlimit lim = {5000, 5000};
		vt_syscall2(__NR_setrlimit, RLIMIT_FSIZE, &lim);
		long g = sys_open("/splice-limit", O_RDWR | O_CREAT | O_TRUNC, 0600);
		sys_write(p[1], data, 8000);
		long a = sys_splice(p[0], 0, g, 0, 8000, 0);
		long b = sys_splice(p[0], 0, g, 0, 3000, 0);
		vt_syscall1(__NR_exit, a == 5000 && b == -EFBIG ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, child, &status, 0, 0);
	vt_result("splice_keeps_the_file_size_limit", status == 0, "status %x", status);
	sys_close(null);
	sys_close(f);
	sys_close(p[0]);
	sys_close(p[1]);
	vt_syscall1(__NR_unlink, "/splice-big");
	vt_syscall1(__NR_unlink, "/splice-limit");
}

// A splice by an unprivileged owner into a set-user-ID file removes the
// set-ID bits and moves the modification time.
static void suid_and_time(void)
{
	long f = make_file("/splice-suid", 100);
	sys_close(f);
	vt_syscall3(__NR_chown, "/splice-suid", 1000, 1000);
	vt_syscall2(__NR_chmod, "/splice-suid", 06755);
	long zero[4] = {0, 0, 0, 0};
	vt_syscall4(__NR_utimensat, -100, "/splice-suid", zero, 0);
	long child = vt_syscall0(__NR_fork);
	if (!child) {
		vt_syscall1(__NR_setgid, 1000);
		vt_syscall1(__NR_setuid, 1000);
		int p[2];
		sys_pipe(p);
		sys_write(p[1], "abc", 3);
		long w = sys_open("/splice-suid", O_WRONLY, 0);
		vt_syscall1(__NR_exit, sys_splice(p[0], 0, w, 0, 3, 0) == 3 ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, child, &status, 0, 0);
	struct stat sb;
	long r = vt_syscall2(__NR_newstat, "/splice-suid", &sb);
	vt_result("splice_strips_set_id_bits", status == 0 && r == 0 && (sb.st_mode & 07777) == 0755,
		  "status %x mode %x", status, sb.st_mode);
	vt_result("splice_moves_modification_time", r == 0 && sb.st_mtime != 0, "mtime %lu", sb.st_mtime);
	vt_syscall1(__NR_unlink, "/splice-suid");
}

// The signal of sig already pending, taken without waiting: its number or
// -EAGAIN.
static long take_signal(int sig, siginfo_t *si)
{
	unsigned long m = 1UL << (sig - 1);
	struct timespec zero = {0, 0};
	return vt_syscall4(__NR_rt_sigtimedwait, (long)&m, (long)si, (long)&zero, 8);
}

// Owners that asked for signals on a pipe end (F_SETFL FASYNC or FIOASYNC)
// hear of the other end's transfers and closes: the read end with band
// POLL_IN, the write end with POLL_OUT, each with its own descriptor; an
// end asked twice is signalled once; a read-write FIFO end hears both; an
// owner without F_SETSIG gets a plain SIGIO.
static void pipe_signals(void)
{
	unsigned long mask = (1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1)) | (1UL << (SIGIO - 1)), old;
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&mask, (long)&old, 8);
	long me = vt_syscall0(__NR_getpid);
	int p[2];
	sys_pipe(p);
	for (int i = 0; i < 2; i++) {
		vt_syscall3(__NR_fcntl, p[i], F_SETOWN, me);
		vt_syscall3(__NR_fcntl, p[i], F_SETSIG, i ? SIGUSR2 : SIGUSR1);
	}
	vt_expect_ret("FASYNC on a pipe's read end", vt_syscall3(__NR_fcntl, p[0], F_SETFL, FASYNC), 0);
	int on = 1;
	vt_expect_ret("FIOASYNC on a pipe's write end", vt_syscall3(__NR_ioctl, p[1], FIOASYNC, (long)&on), 0);
	vt_expect_ret("FIOASYNC again", vt_syscall3(__NR_ioctl, p[1], FIOASYNC, (long)&on), 0);
	siginfo_t si;
	sys_write(p[1], "abc", 3);
	long s = take_signal(SIGUSR1, &si);
	vt_result("pipe_write_signals_the_reader", s == SIGUSR1 && si.si_band == 0x41 && si.si_fd == p[0],
		  "sig %ld band %lx fd %d", s, (long)si.si_band, si.si_fd);
	vt_expect_ret("pipe_write_does_not_signal_the_writer", take_signal(SIGUSR2, &si), -11);
	sys_read(p[0], back, 3);
	s = take_signal(SIGUSR2, &si);
	vt_result("pipe_read_signals_the_writer", s == SIGUSR2 && si.si_band == 0x304 && si.si_fd == p[1],
		  "sig %ld band %lx fd %d", s, (long)si.si_band, si.si_fd);
	vt_expect_ret("pipe_end_asked_twice_signalled_once", take_signal(SIGUSR2, &si), -11);
	sys_close(p[1]);
	s = take_signal(SIGUSR1, &si);
	vt_result("pipe_writer_close_signals_the_reader", s == SIGUSR1 && si.si_band == 0x41, "sig %ld band %lx", s,
		  (long)si.si_band);
	sys_close(p[0]);

	vt_syscall3(__NR_mknod, "/splice-fifo", S_IFIFO | 0600, 0);
	long rw = sys_open("/splice-fifo", O_RDWR, 0);
	vt_syscall3(__NR_fcntl, rw, F_SETOWN, me);
	vt_syscall3(__NR_fcntl, rw, F_SETSIG, SIGUSR1);
	vt_syscall3(__NR_fcntl, rw, F_SETFL, FASYNC);
	long bands[2];
	sys_write(rw, "a", 1);
	bands[0] = take_signal(SIGUSR1, &si) == SIGUSR1 ? si.si_band : 0;
	sys_read(rw, back, 1);
	bands[1] = take_signal(SIGUSR1, &si) == SIGUSR1 ? si.si_band : 0;
	vt_result("read_write_fifo_end_hears_both", bands[0] == 0x41 && bands[1] == 0x304, "bands %lx %lx", bands[0],
		  bands[1]);
	vt_syscall3(__NR_fcntl, rw, F_SETFL, 0);
	sys_write(rw, "a", 1);
	vt_expect_ret("fifo_end_signals_no_more_once_asked", take_signal(SIGUSR1, &si), -11);
	sys_close(rw);
	vt_syscall1(__NR_unlink, "/splice-fifo");

	sys_pipe(p);
	vt_syscall3(__NR_fcntl, p[0], F_SETOWN, me);
	vt_syscall3(__NR_fcntl, p[0], F_SETFL, FASYNC);
	sys_write(p[1], "x", 1);
	vt_expect_ret("pipe_owner_without_a_signal_gets_sigio", take_signal(SIGIO, &si), SIGIO);
	sys_close(p[0]);
	sys_close(p[1]);
	vt_syscall4(__NR_rt_sigprocmask, SIG_SETMASK, (long)&old, 0, 8);
}

// Every way into a pipe whose read end is closed fails with -EPIPE and
// sends the caller SIGPIPE (blocked here, so that it stays pending).
enum { INTO_FROM_FILE, INTO_FROM_PIPE, INTO_BY_TEE, INTO_BY_VMSPLICE };

static void pipe_without_readers(void)
{
	static const struct {
		const char *name;
		int how;
	} cases[] = {
		{"splice_file_to_readerless_pipe_epipe", INTO_FROM_FILE},
		{"splice_pipe_to_readerless_pipe_epipe", INTO_FROM_PIPE},
		{"tee_to_readerless_pipe_epipe", INTO_BY_TEE},
		{"vmsplice_to_readerless_pipe_epipe", INTO_BY_VMSPLICE},
	};
	unsigned long mask = 1UL << (SIGPIPE - 1), old;
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&mask, (long)&old, 8);
	long f = make_file("/splice-epipe", 100);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int in[2], out[2];
		sys_pipe(in);
		sys_pipe(out);
		sys_write(in[1], "abc", 3);
		sys_close(out[0]);
		long long off = 0;
		struct seg v = {pagebuf, 10};
		long r = 0;
		switch (cases[i].how) {
		case INTO_FROM_FILE:
			r = sys_splice(f, &off, out[1], 0, 10, 0);
			break;
		case INTO_FROM_PIPE:
			r = sys_splice(in[0], 0, out[1], 0, 3, 0);
			break;
		case INTO_BY_TEE:
			r = vt_syscall4(__NR_tee, in[0], out[1], 3, 0);
			break;
		case INTO_BY_VMSPLICE:
			r = vt_syscall4(__NR_vmsplice, out[1], &v, 1, 0);
			break;
		}
		siginfo_t si;
		long sig = take_signal(SIGPIPE, &si);
		vt_result(cases[i].name, r == -EPIPE && sig == SIGPIPE, "ret %ld signal %ld", r, sig);
		sys_close(in[0]);
		sys_close(in[1]);
		sys_close(out[1]);
	}
	sys_close(f);
	vt_syscall1(__NR_unlink, "/splice-epipe");
	vt_syscall4(__NR_rt_sigprocmask, SIG_SETMASK, (long)&old, 0, 8);
}

// A pipe spliced into a socket goes out through its page sender; a socket
// cannot seek, so an offset for it is refused.
static void pipe_to_socket(void)
{
	int p[2], sv[2];
	sys_pipe(p);
	vt_syscall4(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, sv);
	sys_write(p[1], data, 5000);
	vt_expect_ret("splice pipe to socket", sys_splice(p[0], 0, sv[0], 0, 5000, 0), 5000);
	long n = 0, r;
	while (n < 5000 && (r = sys_read(sv[1], back + n, 5000 - n)) > 0)
		n += r;
	VT_CHECK("socket got the spliced bytes", n == 5000 && same(back, data, 5000));
	sys_write(p[1], data, 10);
	long long off = 0;
	vt_expect_ret("splice_to_socket_with_offset_einval",
		      sys_splice(p[0], 0, sv[0], &off, 10, SPLICE_F_NONBLOCK), -EINVAL);
	vt_expect_ret("splice_from_socket_with_offset_einval",
		      sys_splice(sv[1], &off, p[1], 0, 10, SPLICE_F_NONBLOCK), -EINVAL);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(sv[0]);
	sys_close(sv[1]);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	file_pipe_file();
	tee_pipes();
	vmsplice_pages();
	pipe_to_socket();
	sendfile_files();
	pipe_wakeups();
	pipe_signals();
	page_references("/splice-pages");
	file_into_itself();
	vt_syscall2(__NR_mkdir, "/tmpfs", 0755);
	vt_expect_ret("mount tmpfs",
		      vt_syscall6(__NR_mount, (long)"none", (long)"/tmpfs", (long)"tmpfs", 0, 0, 0), 0);
	page_references("/tmpfs/splice-pages");
	block_device_pages();
	pipe_partial();
	drained_writer_woken();
	short_writes();
	suid_and_time();
	large_lengths_and_limits();
	file_without_splice_read();
	signals_end_waits();
	pipe_partners();
	pipe_without_readers();
	vt_end();
}
