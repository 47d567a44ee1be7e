// Open files from user space: open flags and their errors, reads, writes
// and seeks at the ends and past 2 GiB, descriptor duplication, directory
// reading across calls, pipes with EPIPE, poll and select time-outs, and
// record locks between two processes. Numbers and layouts come from the
// kernel's headers.
#include "vorix/fcntl.h"
#include "vorix/nfsctl_abi.h"
#include "vorix/personality_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/resource_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/time_abi.h"
#include "vt.h"

// Calls the kernel directly and compares each raw return value, a count, a descriptor or a negated
// error number, with the one expected. The test functions run in sequence and depend on what
// earlier ones leave behind: open_flags creates /vfs-file, read_write_seek reopens it without
// O_CREAT, and locks_between_processes locks and finally unlinks it. Descriptor numbers matter
// too, since several checks expect the lowest free one, so a test that leaks a descriptor can
// upset a later one. Resource limits, the personality and signal handling belong to the whole
// process, and the pipe test restores the first two before it goes on.
#define ENOENT 2
#define EBADF 9
#define EAGAIN 11
#define EEXIST 17
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ESPIPE 29
#define EPIPE 32
#define EMFILE 24
#define ENODEV 19
#define ELOOP 40

// These wrappers hand back the kernel's value unchanged: there is no errno, and a failure is a
// negative number such as -EBADF.
static long sys_open(const char *p, int flags, int mode) { return vt_syscall3(__NR_open, p, flags, mode); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_lseek(long fd, long off, int whence) { return vt_syscall3(__NR_lseek, fd, off, whence); }
static long sys_fcntl(long fd, int cmd, long arg) { return vt_syscall3(__NR_fcntl, fd, cmd, arg); }

// Larger than the 65536 bytes a pipe takes here, so that a single write from buf can overfill one.
// back also serves as the record buffer for directory reads.
static char buf[70000], back[70000];

static void open_flags(void)
{
	const char *f = "/vfs-file";
	// A file left by an earlier run would make the O_EXCL create below fail; the result is ignored
	// because the file is normally absent.
	vt_syscall1(__NR_unlink, f);
	long fd = sys_open(f, O_RDWR | O_CREAT | O_EXCL, 0600);
	vt_result("open create", fd >= 0, "fd %ld", fd);
	vt_syscall2(__NR_symlink, "/vfs-missing", "/vfs-dangling");
	// Rows run against the file and the dangling link made above. O_EXCL must refuse the link
	// itself, even though its target does not exist.
	static const struct {
		const char *name;
		const char *path;
		int flags;
		long want;
	} cases[] = {
		{"open excl existing", "/vfs-file", O_RDWR | O_CREAT | O_EXCL, -EEXIST},
		{"open dir for write", "/", O_WRONLY, -EISDIR},
		{"open creat root", "/", O_RDWR | O_CREAT, -EISDIR},
		{"open missing", "/vfs-nothing/x", O_RDONLY, -ENOENT},
		{"open file as dir", "/vfs-file/", O_RDONLY, -ENOTDIR},
		{"open O_DIRECTORY file", "/vfs-file", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"open excl dangling link", "/vfs-dangling", O_RDWR | O_CREAT | O_EXCL, -EEXIST},
		{"open nofollow link", "/vfs-dangling", O_RDONLY | O_NOFOLLOW, -ELOOP},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = sys_open(cases[i].path, cases[i].flags, 0600);
		// An open that wrongly succeeds is reported and then closed, so it does not also spoil the
		// descriptor check after the loop.
		vt_expect_ret(cases[i].name, r, cases[i].want);
		if (r >= 0)
			sys_close(r);
	}
	// Descriptors are given out lowest first, so fd + 1 comes back only if none of the failed
	// opens kept a slot.
	long again = sys_open(f, O_RDONLY | O_CLOEXEC, 0);
	vt_expect_ret("failed opens leave the lowest free", again, fd + 1);
	vt_expect_ret("cloexec F_GETFD", sys_fcntl(again, F_GETFD, 0), 1);
	// O_LARGEFILE was not passed to the open, yet it is expected among the flags read back.
	vt_expect_ret("F_GETFL keeps O_CLOEXEC", sys_fcntl(again, F_GETFL, 0), O_RDONLY | O_LARGEFILE | O_CLOEXEC);
	vt_expect_ret("close", sys_close(again), 0);
	vt_expect_ret("close twice", sys_close(again), -EBADF);
	vt_expect_ret("close -1", sys_close(-1), -EBADF);
	// Only the descriptor goes; /vfs-file stays, because the next test opens it without creating
	// it.
	sys_close(fd);
	vt_syscall1(__NR_unlink, "/vfs-dangling");
}

static void read_write_seek(void)
{
	long fd = sys_open("/vfs-file", O_RDWR | O_TRUNC, 0);
	// The bytes step by 7 and wrap at 256: index 36 gives 255 and index 37 gives 262, stored as 6.
	// The pattern repeats only every 256 bytes, so data read from a slightly wrong offset shows
	// up.
	for (unsigned i = 0; i < 9000; i++)
		buf[i] = (char)(i * 7 + 3);
	vt_expect_ret("write 9000", sys_write(fd, buf, 9000), 9000);
	// The write left the position at 9000, the end of the file, so the read returns 0 rather than
	// an error.
	vt_expect_ret("read at end", sys_read(fd, back, 10), 0);
	vt_expect_ret("seek end", sys_lseek(fd, 0, SEEK_END), 9000);
	vt_expect_ret("seek whence 3", sys_lseek(fd, 0, 3), -EINVAL);
	vt_expect_ret("seek negative", sys_lseek(fd, -1, SEEK_SET), -EINVAL);
	vt_expect_ret("pread negative", vt_syscall4(__NR_pread64, fd, back, 10, -1), -EINVAL);
	// Descriptor 99 is not open, but the expected error is still -EINVAL: the negative offset is
	// judged before the descriptor is looked up.
	vt_expect_ret("pread bad fd negative", vt_syscall4(__NR_pread64, 99, back, 10, -1), -EINVAL);
	// Only 9000 - 8990 = 10 bytes remain, so a request for 100 comes back short.
	vt_expect_ret("pread tail", vt_syscall4(__NR_pread64, fd, back, 100, 8990), 10);
	vt_expect_ret("seek start", sys_lseek(fd, 0, SEEK_SET), 0);
	long n = sys_read(fd, back, 9000);
	// The length check also gates the loop, so a short read is reported without comparing bytes
	// that were not read.
	int same = n == 9000;
	for (unsigned i = 0; same && i < 9000; i++)
		same = back[i] == buf[i];
	vt_result("read back", same, "got %ld", n);
	// Past 2 GiB: a hole, then one byte.
	long big = (1L << 31) + 5;
	vt_expect_ret("seek past 2G", sys_lseek(fd, big, SEEK_SET), big);
	vt_expect_ret("write past 2G", sys_write(fd, "z", 1), 1);
	vt_expect_ret("size past 2G", sys_lseek(fd, 0, SEEK_END), big + 1);
	// Starts as nonzero so that a zero afterwards can only have come from the read. Offset 100000
	// lies between the 9000 written bytes and the byte past 2 GiB.
	char c = 1;
	vt_expect_ret("hole reads", vt_syscall4(__NR_pread64, fd, &c, 1, 100000), 1);
	vt_result("hole is zero", c == 0, "byte %d", c);
	vt_expect_ret("ftruncate", vt_syscall2(__NR_ftruncate, fd, 100), 0);
	vt_expect_ret("size after truncate", sys_lseek(fd, 0, SEEK_END), 100);
	// Duplicates share the position.
	long d = vt_syscall1(__NR_dup, fd);
	// Moves the position through d, then asks for it through fd; both refer to one open file, so 7
	// must appear there.
	sys_lseek(d, 7, SEEK_SET);
	vt_expect_ret("dup shares position", sys_lseek(fd, 0, SEEK_CUR), 7);
	vt_expect_ret("dup clears cloexec", sys_fcntl(d, F_GETFD, 0), 0);
	vt_expect_ret("dup3 bad flags", vt_syscall3(__NR_dup3, fd, 40, O_NONBLOCK), -EINVAL);
	// dup3 refuses equal descriptors while dup2 simply returns them. dup2 still requires the
	// descriptor to be open, hence -EBADF for 77.
	vt_expect_ret("dup3 same", vt_syscall3(__NR_dup3, fd, fd, 0), -EINVAL);
	vt_expect_ret("dup2 same", vt_syscall2(__NR_dup2, fd, fd), fd);
	vt_expect_ret("dup2 bad", vt_syscall2(__NR_dup2, 77, 77), -EBADF);
	vt_expect_ret("dup3 cloexec", vt_syscall3(__NR_dup3, fd, 40, O_CLOEXEC), 40);
	vt_expect_ret("dup3 copy cloexec", sys_fcntl(40, F_GETFD, 0), 1);
	vt_expect_ret("F_DUPFD_CLOEXEC", sys_fcntl(fd, F_DUPFD_CLOEXEC, 50), 50);
	// F_SETFL changes status flags only. The O_RDONLY given here must not turn the O_RDWR
	// descriptor into a read-only one, which the next check confirms.
	vt_expect_ret("F_SETFL append", sys_fcntl(fd, F_SETFL, O_RDONLY | O_APPEND), 0);
	vt_expect_ret("F_GETFL access kept", sys_fcntl(fd, F_GETFL, 0), O_RDWR | O_APPEND | O_LARGEFILE);
	vt_expect_ret("F_SETSIG 65", sys_fcntl(fd, F_SETSIG, 65), -EINVAL);
	sys_close(40);
	sys_close(50);
	sys_close(d);
	sys_close(fd);
}

static void directory(void)
{
	char name[32];
	// Creates /vfs-dir/d00 to /vfs-dir/d39. The two digits come from i, so 27 gives '2' and '7';
	// the directory itself is made on the first pass.
	for (int i = 0; i < 40; i++) {
		int n = 0;
		const char *p = "/vfs-d";
		while (p[n]) {
			name[n] = p[n];
			n++;
		}
		name[n++] = '0' + i / 10;
		name[n++] = '0' + i % 10;
		name[n] = 0;
		if (i == 0)
			vt_syscall2(__NR_mkdir, "/vfs-dir", 0755);
		static char full[64];
		const char *d = "/vfs-dir/";
		int k = 0;
		while (d[k]) {
			full[k] = d[k];
			k++;
		}
		// Index 5 skips "/vfs-", so "/vfs-d27" adds just "d27" to the directory path.
		for (int j = 5; name[j]; j++)
			full[k++] = name[j];
		full[k] = 0;
		sys_close(sys_open(full, O_WRONLY | O_CREAT, 0600));
	}
	long fd = sys_open("/vfs-dir", O_RDONLY | O_DIRECTORY, 0);
	vt_result("open directory", fd >= 0, "fd %ld", fd);
	// fstatat on the descriptor itself (the C library's fstat), by name,
	// and the flag checks; the inode number is at offset 8 of the record.
	static unsigned long st_fd[18], st[18];
	vt_expect_ret("fstat directory", vt_syscall2(__NR_newfstat, fd, st_fd), 0);
	// A dfd of 0 marks rows that use the directory's own descriptor, put in at the call. The
	// by-name row has an absolute path, so its descriptor plays no part in the lookup.
	static const struct {
		const char *name;
		long dfd;
		const char *path;
		int flags;
		long want;
	} stats[] = {
		{"fstatat empty path", 0, "", 0x1000, 0},
		{"fstatat by name", -100, "/vfs-dir", 0, 0},
		{"fstatat empty path without flag", 0, "", 0, -ENOENT},
		{"fstatat unknown flag", 0, "", 0x2000, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(stats) / sizeof(stats[0]); i++) {
		// Cleared for each row, so an inode number left by the row before cannot pass. Rows that
		// expect an error skip the inode comparison.
		st[1] = 0;
		long r = vt_syscall4(__NR_newfstatat, stats[i].dfd ? stats[i].dfd : fd, stats[i].path, st, stats[i].flags);
		vt_result(stats[i].name, r == stats[i].want && (r || st[1] == st_fd[1]), "r %ld ino %lu want %lu", r, st[1],
			  st_fd[1]);
	}
	// A record has 19 bytes before its name, so even "." with its terminator needs 21 and cannot
	// fit in 20. The failed call must not move the directory position, or the count below would
	// fall short.
	vt_expect_ret("getdents64 tiny buffer", vt_syscall3(__NR_getdents64, fd, back, 20), -EINVAL);
	long entries = 0, calls = 0, r, bad_rec = 0;
	char seen[40] = {0};
	// Records with names this short take 24 bytes after alignment, so 200 bytes hold 8 of them and
	// the 42 entries need several calls. Each call has to resume exactly where the last one
	// stopped.
	while ((r = vt_syscall3(__NR_getdents64, fd, back, 200)) > 0) {
		calls++;
		for (long off = 0; off < r;) {
			// d_ino, d_off, d_reclen, d_type, then the terminated name.
			const char *rec = back + off;
			unsigned short reclen = *(unsigned short *)(rec + 16);
			unsigned char type = (unsigned char)rec[18];
			const char *nm = rec + 19;
			int dot = nm[0] == '.' && (!nm[1] || (nm[1] == '.' && !nm[2]));
			// The tests stop at the first mismatch, so a short name is never read past its
			// terminator.
			int num = nm[0] == 'd' && nm[1] >= '0' && nm[1] <= '3' && nm[2] >= '0' && nm[2] <= '9' && !nm[3];
			// Bad means a zero inode number, a dot entry that is not a directory (type 4), or
			// another entry that is not one of the forty names or not a regular file (type 8).
			if (!*(unsigned long *)rec || (dot ? type != 4 : !num || type != 8))
				bad_rec++;
			else if (num)
				seen[(nm[1] - '0') * 10 + nm[2] - '0']++;
			entries++;
			// The stored length includes the padding after the name, so it, and not the name's
			// length, leads to the next record.
			off += reclen;
		}
	}
	// The loop also ends on a negative return, so this tells a real end of directory from an
	// error.
	vt_expect_ret("getdents64 end", r, 0);
	// 42 is the forty files plus "." and "..".
	vt_result("getdents64 offsets across calls", entries == 42 && calls > 1, "%ld entries in %ld calls", entries,
		  calls);
	int once = 1;
	// Exactly one sighting each: a resume point that is off would skip a name or give it twice,
	// and the total alone could hide one of each.
	for (int i = 0; i < 40; i++)
		once &= seen[i] == 1;
	vt_result("getdents64 records: inode, type and name", !bad_rec && once, "%ld bad records", bad_rec);
	// Relies on descriptor 0 being open on something other than a directory.
	vt_expect_ret("getdents on a file", vt_syscall3(__NR_getdents64, 0, back, 4096), -ENOTDIR);
	sys_close(fd);
}

static long mono_ns(void)
{
	struct timespec t;
	vt_syscall2(__NR_clock_gettime, CLOCK_MONOTONIC, &t);
	// Seconds and nanoseconds are joined into one number, so two readings can simply be
	// subtracted.
	return t.tv_sec * 1000000000L + t.tv_nsec;
}

static void pipes_and_poll(void)
{
	// Without this, the write to a pipe with no reader further down would kill the process by
	// SIGPIPE instead of returning -EPIPE.
	struct k_sigaction ign = {SIG_IGN, 0, 0, 0};
	vt_syscall4(__NR_rt_sigaction, SIGPIPE, &ign, 0, 8);
	int p[2];
	vt_expect_ret("pipe2 bad flags", vt_syscall2(__NR_pipe2, p, 1), -EINVAL);
	// O_NONBLOCK makes the empty and full pipe checks return -EAGAIN; on a blocking pipe they
	// would hang the test.
	vt_expect_ret("pipe2", vt_syscall2(__NR_pipe2, p, O_NONBLOCK), 0);
	vt_expect_ret("empty pipe", sys_read(p[0], back, 10), -EAGAIN);
	struct pollfd pf = {p[0], POLLIN, 0};
	// Time-outs run out on the monotonic clock, never early.
	long t0 = mono_ns();
	vt_expect_ret("poll times out", vt_syscall3(__NR_poll, &pf, 1, 50), 0);
	long waited = mono_ns() - t0;
	// 50 ms is 50000000 ns. Only the lower bound is checked, since a busy system may wake the
	// caller late.
	vt_result("poll waits its time", waited >= 50000000L, "%ld ns", waited);
	// One bit per descriptor, and select's first argument is the highest descriptor plus one.
	// select overwrites the set with its result, so it is filled again before each later call.
	unsigned long rset = 1UL << p[0];
	long tv[2] = {0, 30000};
	t0 = mono_ns();
	vt_expect_ret("select times out", vt_syscall6(__NR_select, p[0] + 1, (long)&rset, 0, 0, (long)tv, 0), 0);
	waited = mono_ns() - t0;
	vt_result("select waits its time", waited >= 30000000L, "%ld ns", waited);
	vt_result("select leaves no time", tv[0] == 0 && tv[1] == 0, "%ld.%06ld", tv[0], tv[1]);
	rset = 1UL << p[0];
	// tv was run down to zero by the time-out above, and that zero is what makes this call return
	// at once.
	vt_expect_ret("select zero time", vt_syscall6(__NR_select, p[0] + 1, (long)&rset, 0, 0, (long)tv, 0), 0);
	// Ten writes of 100 bytes leave 1000 unread, the figure that the FIONREAD and merged read
	// checks below expect.
	for (int i = 0; i < 10; i++)
		sys_write(p[1], buf, 100);
	vt_expect_ret("poll readable", vt_syscall3(__NR_poll, &pf, 1, 50), 1);
	vt_result("poll revents", pf.revents == POLLIN, "revents %x", pf.revents);
	rset = 1UL << p[0];
	vt_expect_ret("select readable", vt_syscall6(__NR_select, p[0] + 1, (long)&rset, 0, 0, (long)tv, 0), 1);
	// What is left of the time is written back, unless the personality
	// asks for time-outs that stay as given.
	for (int sticky = 0; sticky < 2; sticky++) {
		vt_syscall1(__NR_personality, sticky ? STICKY_TIMEOUTS : PER_DEFAULT);
		rset = 1UL << p[0];
		long left[2] = {5, 0};
		long r = vt_syscall6(__NR_select, p[0] + 1, (long)&rset, 0, 0, (long)left, 0);
		// Data is waiting, so select returns almost at once: of 5 s, 4 s and some microseconds
		// remain. With sticky time-outs the 5 and 0 must be untouched.
		int ok = sticky ? left[0] == 5 && left[1] == 0 : left[0] == 4 && left[1] > 0;
		vt_result(sticky ? "select sticky time-out" : "select time left", r == 1 && ok, "ret %ld left %ld.%06ld", r,
			  left[0], left[1]);
	}
	// The personality outlasts the loop and would go on changing how select treats its time-out.
	vt_syscall1(__NR_personality, PER_DEFAULT);
	// poll takes at most as many records as descriptors may be open.
	struct rlimit lim, few;
	vt_syscall2(__NR_getrlimit, RLIMIT_NOFILE, &lim);
	// Only the soft limit drops; keeping the hard limit lets the process raise it again
	// afterwards.
	few = (struct rlimit){16, lim.rlim_max};
	vt_syscall2(__NR_setrlimit, RLIMIT_NOFILE, &few);
	struct pollfd many[17];
	// Negative descriptors are skipped by poll, so only the number of records can decide the
	// result.
	for (int i = 0; i < 17; i++)
		many[i] = (struct pollfd){-1, POLLIN, 0};
	vt_expect_ret("poll up to the open-files limit", vt_syscall3(__NR_poll, many, 16, 0), 0);
	vt_expect_ret("poll past the open-files limit", vt_syscall3(__NR_poll, many, 17, 0), -EINVAL);
	vt_syscall2(__NR_setrlimit, RLIMIT_NOFILE, &lim);
	int n = 0;
	vt_syscall3(__NR_ioctl, p[0], 0x541B, &n);
	vt_result("FIONREAD", n == 1000, "%d", n);
	vt_expect_ret("merged read", sys_read(p[0], back, 5000), 1000);
	// The pipe was just emptied, so a nonblocking write of 70000 takes the 65536 that fit and
	// reports a partial count.
	vt_expect_ret("fill the pipe", sys_write(p[1], buf, 70000), 65536);
	vt_expect_ret("full pipe", sys_write(p[1], buf, 1), -EAGAIN);
	vt_expect_ret("seek on pipe", sys_lseek(p[0], 0, SEEK_SET), -ESPIPE);
	struct pollfd bad = {99, POLLIN, 0};
	struct pollfd skip = {-1, POLLIN, 0};
	// A closed descriptor is not an error of the call: it counts as one ready record and the
	// reason is in revents.
	vt_expect_ret("poll closed fd", vt_syscall3(__NR_poll, &bad, 1, 0), 1);
	vt_result("poll POLLNVAL", bad.revents == POLLNVAL, "revents %x", bad.revents);
	vt_expect_ret("poll fd -1", vt_syscall3(__NR_poll, &skip, 1, 0), 0);
	// The pipe is still full here. The write below must report the missing reader rather than
	// -EAGAIN, and poll shows POLLERR without POLLOUT.
	sys_close(p[0]);
	vt_expect_ret("EPIPE", sys_write(p[1], buf, 1), -EPIPE);
	struct pollfd wf = {p[1], POLLOUT, 0};
	vt_expect_ret("poll readerless write end", vt_syscall3(__NR_poll, &wf, 1, 0), 1);
	vt_result("readerless write end POLLERR", wf.revents == POLLERR, "revents %x", wf.revents);
	sys_close(p[1]);
	// A pipe that gets only one of its two descriptors frees that one again.
	int keep[2];
	vt_syscall2(__NR_pipe2, keep, 0);
	// dup followed by close finds the lowest free descriptor without keeping it.
	long lowest = vt_syscall1(__NR_dup, keep[0]);
	sys_close(lowest);
	// The limit is one above the highest number allowed. If lowest is 5, a limit of 6 leaves only
	// 5 free, so pipe2 can get its first descriptor but not its second.
	few = (struct rlimit){lowest + 1, lim.rlim_max};
	vt_syscall2(__NR_setrlimit, RLIMIT_NOFILE, &few);
	vt_expect_ret("pipe2 with one free descriptor", vt_syscall2(__NR_pipe2, p, 0), -EMFILE);
	vt_syscall2(__NR_setrlimit, RLIMIT_NOFILE, &lim);
	// Getting the same number again proves that the failed pipe2 gave it back. The limit is
	// restored first, so it has no part in the result.
	vt_expect_ret("failed pipe2 leaves its descriptor free", vt_syscall1(__NR_dup, keep[0]), lowest);
	sys_close(lowest);
	sys_close(keep[0]);
	sys_close(keep[1]);
	vt_expect_ret("pipe2 again", vt_syscall2(__NR_pipe2, p, 0), 0);
	sys_write(p[1], buf, 10);
	sys_close(p[1]);
	// Its writer gone, a pipe's read end hangs up, still readable while it holds data.
	struct pollfd hf = {p[0], POLLIN, 0};
	vt_expect_ret("poll writerless read end", vt_syscall3(__NR_poll, &hf, 1, 0), 1);
	vt_result("writerless read end POLLHUP", hf.revents == (POLLIN | POLLHUP), "revents %x", hf.revents);
	vt_expect_ret("read what the writer left", sys_read(p[0], back, 100), 10);
	// This pipe is blocking, so a read would wait if a writer still existed; with none left it
	// returns 0.
	vt_expect_ret("no writers: end of file", sys_read(p[0], back, 10), 0);
	sys_close(p[0]);
}

static void locks_between_processes(void)
{
	long fd = sys_open("/vfs-file", O_RDWR, 0);
	struct flock l = {F_WRLCK, SEEK_SET, 0, 100, 0};
	vt_expect_ret("lock 0-99", sys_fcntl(fd, F_SETLK, (long)&l), 0);
	// Starting at 5 with length -10, the range would cover bytes -5 to 4, which reaches before the
	// start of the file.
	struct flock neg = {F_WRLCK, SEEK_SET, 5, -10, 0};
	vt_expect_ret("negative length before 0", sys_fcntl(fd, F_SETLK, (long)&neg), -EINVAL);
	// Taken before the fork, because the child compares it with the owner that F_GETLK reports.
	long me = vt_syscall0(__NR_getpid);
	// The child inherits the open descriptor but not the record lock, which belongs to the
	// process, so the parent's lock stands in its way.
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		struct flock t = {F_WRLCK, SEEK_SET, 50, 10, 0};
		int bad = 0;
		if (sys_fcntl(fd, F_SETLK, (long)&t) != -EAGAIN)
			bad |= 1;
		// Length 0 means from byte 10 onward without end. F_GETLK overwrites the query with the
		// lock in its way, so the fields must come back as the parent's whole range, 0 to 99.
		struct flock q = {F_RDLCK, SEEK_SET, 10, 0, 0};
		if (sys_fcntl(fd, F_GETLK, (long)&q) != 0 || q.l_type != F_WRLCK || q.l_pid != me ||
		    q.l_start != 0 || q.l_len != 100)
			bad |= 2;
		// Byte 100 is the first one past the parent's lock, so ranges that only touch must not
		// conflict.
		struct flock far = {F_WRLCK, SEEK_SET, 100, 0, 0};
		if (sys_fcntl(fd, F_SETLK, (long)&far) != 0)
			bad |= 4;
		// Each failed check sets its own bit, so the exit code tells which went wrong: 5 means the
		// first and third, seen by the parent as status 500 in hex. Exiting here also keeps the
		// child out of the remaining tests.
		vt_syscall1(__NR_exit, bad);
	}
	// Starts as a value that cannot pass, so a failed wait is not taken for a clean exit.
	int status = -1;
	long w = vt_syscall4(__NR_wait4, child, &status, 0, 0);
	vt_result("locks seen by another process", w == child && status == 0, "wait %ld status %x", w, status);
	sys_close(fd);
	vt_syscall1(__NR_unlink, "/vfs-file");
}

// The NFS-server control call checks its record and command; with no
// server file system in the system a valid request fails at its mount.
static void nfs_server_control(void)
{
	// Only the first word, the version, is ever set; the rest of the record stays zero.
	static int arg[NFSCTL_ARG_SIZE / 4];
	static char res[NFSCTL_RES_SIZE];
	static const struct {
		const char *name;
		int version, cmd;
		long want;
	} rows[] = {
		{"nfsctl_old_version", 0x0200, NFSCTL_SVC, -EINVAL},
		{"nfsctl_no_command_5", NFSCTL_VERSION, 5, -EINVAL},
		{"nfsctl_no_command_6", NFSCTL_VERSION, 6, -EINVAL},
		{"nfsctl_negative_command", NFSCTL_VERSION, -1, -EINVAL},
		{"nfsctl_command_past_table", NFSCTL_VERSION, NFSCTL_NR_COMMANDS, -EINVAL},
		{"nfsctl_svc_without_server", NFSCTL_VERSION, NFSCTL_SVC, -ENODEV},
		{"nfsctl_getfs_without_server", NFSCTL_VERSION, NFSCTL_GETFS, -ENODEV},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		arg[0] = rows[i].version;
		vt_expect_ret(rows[i].name, vt_syscall3(__NR_nfsservctl, rows[i].cmd, (long)arg, (long)res),
			      rows[i].want);
	}
	// The number 16 is passed where the record's address belongs, so the call must fail on reading
	// the record.
	vt_expect_ret("nfsctl_bad_record", vt_syscall3(__NR_nfsservctl, NFSCTL_SVC, 16, (long)res), -14);
}

int main(void)
{
	open_flags();
	read_write_seek();
	directory();
	pipes_and_poll();
	locks_between_processes();
	nfs_server_control();
	vt_end();
}
