// The network block device against a server of this program's own at the
// other end of a Unix stream socket: the wire form of writes, reads and the
// disconnect; replies taken out of order; a server error failing only its
// request; a wrong magic, an unknown handle and a server that hangs up each
// ending the connection with its error, the outstanding request failed and
// the device emptied; a reply whose data is cut short failing its request
// before the hang-up ends the connection; a send timeout; and the ioctls'
// refusals.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vorix/blk_abi.h"
#include "vorix/in_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/socket_abi.h"
#include "wire.h"
#include "vorix/nbd_abi.h"
#include "vt.h"
#include "vt_files.h"
#include "vt_sys.h"

// The C library's calls; their numbers and records come from the
// system's own headers above.
int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int sv[2]);
int bind(int fd, const struct sockaddr *a, unsigned len);
int listen(int fd, int backlog);
int accept(int fd, struct sockaddr *a, unsigned *len);
int connect(int fd, const struct sockaddr *a, unsigned len);
int getsockname(int fd, struct sockaddr *a, unsigned *len);
int poll(struct pollfd *fds, unsigned long n, int timeout);
int setsockopt(int fd, int level, int name, const void *v, unsigned len);
int ioctl(int fd, int req, ...);

#define DISK (1 << 20)

// ERROR_AT answers every read that covers BAD_AT with an error; SILENT
// answers nothing; HALF_DATA answers the first read with half its data
// and hangs up.
enum mode { NORMAL, BAD_MAGIC, BAD_HANDLE, ERROR_AT, HANG_UP, REORDER, SILENT, HALF_DATA };
#define BAD_AT 131072
// The first write stalls the server this long before it reads the data;
// the client's send buffer is then kept small, so that a send blocks
// whatever the requests in flight.
static int stall_ms;

static unsigned char image[DISK];
static int nbd;

static unsigned be32(unsigned v) { return __builtin_bswap32(v); }
static unsigned char pattern(long i) { return (unsigned char)(i * 7 + 3 + (i >> 12)); }

static int reply(int s, const struct nbd_request *rq, unsigned magic, unsigned error, int flip_handle)
{
	struct nbd_reply rp = {be32(magic), be32(error), {0}};
	memcpy(rp.handle, rq->handle, 8);
	if (flip_handle)
		rp.handle[0] ^= 0x5a;
	if (full(s, &rp, sizeof(rp), 1))
		return -1;
	unsigned long long from = be64(rq->from);
	if (!error && be32(rq->type) == NBD_CMD_READ && magic == NBD_REPLY_MAGIC)
		return full(s, image + from, be32(rq->len), 1);
	return 0;
}

// Serves the socket until the client disconnects or hangs up, writing one
// line per request to the log: "type from len".
static void serve(int s, enum mode mode, int log)
{
	struct nbd_request held;
	int n = 0, holding = 0;
	for (;;) {
		struct nbd_request rq;
		if (full(s, &rq, sizeof(rq), 0))
			break;
		unsigned type = be32(rq.type), len = be32(rq.len);
		unsigned long long from = be64(rq.from);
		dprintf(log, "%u %llu %u %d\n", type, from, len, be32(rq.magic) == NBD_REQUEST_MAGIC);
		if (type == NBD_CMD_DISC)
			break;
		if (type == NBD_CMD_WRITE && stall_ms) {
			usleep(stall_ms * 1000);
			stall_ms = 0;
		}
		if (type == NBD_CMD_WRITE && (from + len > DISK || full(s, image + from, len, 0)))
			break;
		if (type > NBD_CMD_WRITE || from + len > DISK)
			break;
		n++;
		if (mode == SILENT)
			continue;
		if (n == 1 && mode == HANG_UP)
			break;
		if (n == 1 && mode == HALF_DATA && type == NBD_CMD_READ) {
			struct nbd_reply rp = {be32(NBD_REPLY_MAGIC), 0, {0}};
			memcpy(rp.handle, rq.handle, 8);
			if (!full(s, &rp, sizeof(rp), 1))
				full(s, image + from, len / 2, 1);
			break;
		}
		if (mode == ERROR_AT && type == NBD_CMD_READ && from <= BAD_AT && from + len > BAD_AT) {
			reply(s, &rq, NBD_REPLY_MAGIC, 5, 0);
			continue;
		}
		if (n == 1 && (mode == BAD_MAGIC || mode == BAD_HANDLE)) {
			reply(s, &rq, mode == BAD_MAGIC ? 0x12345678 : NBD_REPLY_MAGIC, 0, mode == BAD_HANDLE);
			continue;
		}
		// Holds the first read until a second request comes, then
		// answers the second first.
		if (mode == REORDER && !holding && type == NBD_CMD_READ) {
			struct pollfd p = {s, POLLIN, 0};
			if (poll(&p, 1, 10000) == 1) {
				held = rq;
				holding = 1;
				dprintf(log, "holding\n");
				continue;
			}
		}
		if (reply(s, &rq, NBD_REPLY_MAGIC, 0, 0))
			break;
		if (holding) {
			holding = 0;
			mode = NORMAL;
			if (reply(s, &held, NBD_REPLY_MAGIC, 0, 0))
				break;
		}
	}
	close(s);
}

struct conn {
	pid_t server, doit;
	int log;	/* read end of the server's log */
	int sock;
};

// Two ends of a TCP connection over loopback.
static int tcp_pair(int sv[2])
{
	struct sockaddr_in a = {0};
	unsigned len = sizeof(a);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
	if (l < 0 || bind(l, (struct sockaddr *)&a, sizeof(a)) || listen(l, 1) ||
	    getsockname(l, (struct sockaddr *)&a, &len))
		return -1;
	sv[0] = socket(AF_INET, SOCK_STREAM, 0);
	if (sv[0] < 0 || connect(sv[0], (struct sockaddr *)&a, sizeof(a)))
		return -1;
	sv[1] = accept(l, NULL, NULL);
	close(l);
	return sv[1] < 0 ? -1 : 0;
}

static int use_tcp;

// "do-it" in a child; its pid once the receive loop runs (the pid file
// reads it), else -1.
static pid_t start_do_it(void)
{
	pid_t doit = fork();
	if (doit == 0)
		_exit(ioctl(nbd, NBD_DO_IT) < 0 ? errno : 0);
	for (int i = 0; i < 400; i++) {
		char buf[32] = {0};
		int fd = open("/sys/block/nbd0/pid", O_RDONLY);
		if (fd >= 0) {
			read(fd, buf, sizeof(buf) - 1);
			close(fd);
			if (atoi(buf) == doit)
				return doit;
		}
		usleep(25000);
	}
	return -1;
}

// A connection to a fresh server; the client's "do-it" runs in a child.
static int connect_to(struct conn *c, enum mode mode, long size)
{
	int sv[2], lp[2];
	if ((use_tcp ? tcp_pair(sv) : socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) || pipe(lp))
		return -1;
	int sndbuf = 16384;
	if (stall_ms && setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)))
		return -1;
	for (long i = 0; i < DISK; i++)
		image[i] = pattern(i);
	c->server = fork();
	if (c->server == 0) {
		close(sv[0]);
		close(lp[0]);
		close(nbd);
		serve(sv[1], mode, lp[1]);
		_exit(0);
	}
	close(sv[1]);
	close(lp[1]);
	c->log = lp[0];
	c->sock = sv[0];
	if (ioctl(nbd, NBD_SET_SOCK, sv[0]) || ioctl(nbd, NBD_SET_SIZE, size))
		return -1;
	c->doit = start_do_it();
	return c->doit > 0 ? 0 : -1;
}

// The errno "do-it" ended with; -1 when it did not end. The server goes
// first: its end is what ends a connection nothing else has broken.
static int finish(struct conn *c)
{
	int st, err = -1;
	if (c->server) {
		kill(c->server, SIGKILL);
		waitpid(c->server, &st, 0);
	}
	for (int i = 0; i < 400 && err < 0; i++) {
		if (waitpid(c->doit, &st, WNOHANG) == c->doit)
			err = WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
		else
			usleep(25000);
	}
	if (err < 0) {
		kill(c->doit, SIGKILL);
		waitpid(c->doit, &st, 0);
	}
	close(c->sock);
	return err;
}

// After a disconnect: the server ends by itself once it has logged it.
static void server_ends(struct conn *c)
{
	int st;
	waitpid(c->server, &st, 0);
	c->server = 0;
}

static char logbuf[8192];

static const char *read_log(struct conn *c)
{
	long n = 0, r;
	while (n < (long)sizeof(logbuf) - 1 && (r = read(c->log, logbuf + n, sizeof(logbuf) - 1 - n)) > 0)
		n += r;
	logbuf[n] = 0;
	close(c->log);
	return logbuf;
}

static void drop_caches(void)
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		write(fd, "3", 1);
		close(fd);
	}
}

static int write_str(const char *path, const char *v)
{
	int fd = open(path, O_WRONLY);
	int ok = fd >= 0 && write(fd, v, strlen(v)) == (ssize_t)strlen(v);
	if (fd >= 0)
		close(fd);
	return ok;
}

// The driver's debug flags (0x4: a line per ioctl, 0x100: requests taken
// and completed, 0x200: replies and their data, 0x400: a line per request
// sent), with the console taking their level meanwhile.
static int debug_sends(int on)
{
	return write_str("/proc/sys/kernel/printk", on ? "8" : "7") &&
	       write_str("/sys/module/nbd/parameters/debugflags", on ? "1796" : "0");
}

static unsigned long long dev_size(void)
{
	unsigned long long size = ~0ULL;
	ioctl(nbd, BLKGETSIZE64, &size);
	return size;
}

static int check_range(const unsigned char *buf, long at, long n)
{
	for (long i = 0; i < n; i++)
		if (buf[i] != pattern(at + i))
			return 0;
	return 1;
}

// Writes and reads through the page cache, then the disconnect.
static void normal(void)
{
	struct conn c;
	static unsigned char buf[4096];
	if (!vt_result(use_tcp ? "tcp-connect" : "normal-connect", connect_to(&c, NORMAL, DISK) == 0, "errno %d", errno))
		return;
	vt_expect_ret("normal-size", dev_size(), DISK);
	vt_expect_ret("second-do-it-busy", ioctl(nbd, NBD_DO_IT) < 0 ? -errno : 0, -EBUSY);
	vt_expect_ret("set-sock-busy", ioctl(nbd, NBD_SET_SOCK, c.sock) < 0 ? -errno : 0, -EBUSY);
	vt_expect_ret("clear-que-nothing", ioctl(nbd, NBD_CLEAR_QUE), 0);

	memset(buf, 0xa5, sizeof(buf));
	if (!use_tcp)
		vt_result("debug-on", debug_sends(1), "errno %d", errno);
	int fd = open("/dev/nbd0", O_RDWR);
	vt_result("normal-write", fd >= 0 && pwrite(fd, buf, 4096, 4096) == 4096 && fsync(fd) == 0, "errno %d", errno);
	drop_caches();
	unsigned char got[8192];
	vt_result(use_tcp ? "tcp-read-back" : "normal-read-back", pread(fd, got, 8192, 0) == 8192 && check_range(got, 0, 4096) &&
		  !memcmp(got + 4096, buf, 4096), "errno %d", errno);
	close(fd);
	vt_expect_ret("disconnect", ioctl(nbd, NBD_DISCONNECT), 0);
	server_ends(&c);
	if (!use_tcp)
		vt_result("debug-off", debug_sends(0), "errno %d", errno);
	int err = finish(&c);
	const char *log = read_log(&c);
	vt_result("do-it-ends", err >= 0, "do-it did not end after the disconnect");
	vt_result("write-on-wire", strstr(log, "1 4096 ") != NULL, "log:\n%s", log);
	vt_result("read-on-wire", strstr(log, "\n0 0 ") != NULL || !strncmp(log, "0 0 ", 4), "log:\n%s", log);
	vt_result("disconnect-on-wire", strstr(log, "2 18446744073709551104 0 1\n") != NULL, "log:\n%s", log);
	vt_expect_ret("emptied", dev_size(), 0);
	vt_result("pid-file-gone", access("/sys/block/nbd0/pid", F_OK) != 0, "pid file left");
}

// A reply that breaks the protocol ends the connection with its error;
// the request waiting for it fails instead of hanging (or, retried once
// the device is emptied, finds nothing).
static void broken(const char *name, enum mode mode, int want)
{
	struct conn c;
	char n[64];
	snprintf(n, sizeof(n), "%s-connect", name);
	if (!vt_result(n, connect_to(&c, mode, DISK) == 0, "errno %d", errno))
		return;
	drop_caches();
	int fd = open("/dev/nbd0", O_RDONLY);
	unsigned char got[4096];
	ssize_t r = fd >= 0 ? pread(fd, got, sizeof(got), 65536) : -2;
	int rerr = errno;
	if (fd >= 0)
		close(fd);
	snprintf(n, sizeof(n), "%s-read-fails", name);
	vt_result(n, r < 0 ? rerr == EIO : r == 0, "read %ld errno %d", (long)r, rerr);
	int err = finish(&c);
	read_log(&c);
	snprintf(n, sizeof(n), "%s-do-it-error", name);
	vt_expect_ret(n, err, want);
	snprintf(n, sizeof(n), "%s-emptied", name);
	vt_expect_ret(n, dev_size(), 0);
}

// A server's error reply fails its request only.
static void server_error(void)
{
	struct conn c;
	if (!vt_result("error-connect", connect_to(&c, ERROR_AT, DISK) == 0, "errno %d", errno))
		return;
	drop_caches();
	int fd = open("/dev/nbd0", O_RDONLY);
	unsigned char got[4096];
	ssize_t r = pread(fd, got, sizeof(got), BAD_AT);
	vt_result("error-fails-request", r < 0 && errno == EIO, "read %ld errno %d", (long)r, errno);
	drop_caches();
	r = pread(fd, got, sizeof(got), 262144);
	vt_result("error-then-serves", r == 4096 && check_range(got, 262144, 4096), "read %ld errno %d", (long)r,
		  errno);
	close(fd);
	vt_expect_ret("error-disconnect", ioctl(nbd, NBD_DISCONNECT), 0);
	vt_result("error-do-it-ends", finish(&c) >= 0, "do-it did not end");
	read_log(&c);
}

// Two reads outstanding, answered last first.
static void reorder(void)
{
	struct conn c;
	if (!vt_result("reorder-connect", connect_to(&c, REORDER, DISK) == 0, "errno %d", errno))
		return;
	drop_caches();
	pid_t kids[2];
	static const long at[2] = {0, 655360};
	for (int i = 0; i < 2; i++) {
		kids[i] = fork();
		if (kids[i] == 0) {
			unsigned char got[4096];
			int fd = open("/dev/nbd0", O_RDONLY);
			_exit(fd >= 0 && pread(fd, got, 4096, at[i]) == 4096 && check_range(got, at[i], 4096) ? 0 : 1);
		}
	}
	int ok = 1;
	for (int i = 0; i < 2; i++) {
		int st;
		waitpid(kids[i], &st, 0);
		ok &= WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	vt_expect_ret("reorder-disconnect", ioctl(nbd, NBD_DISCONNECT), 0);
	finish(&c);
	const char *log = read_log(&c);
	vt_result("reorder-reads", ok, "a read failed or differs; log:\n%s", log);
	vt_result("reorder-held", strstr(log, "holding\n") != NULL, "log:\n%s", log);
}

// "clear-sock" while a request waits for its reply: the request fails
// at once, the device keeping its size (no zeros read as data).
static void clear_sock(void)
{
	struct conn c;
	if (!vt_result("clear-sock-connect", connect_to(&c, SILENT, DISK) == 0, "errno %d", errno))
		return;
	drop_caches();
	pid_t kid = fork();
	if (kid == 0) {
		unsigned char got[4096];
		int fd = open("/dev/nbd0", O_RDONLY);
		ssize_t r = pread(fd, got, sizeof(got), 393216);
		_exit(r < 0 && errno == EIO ? 0 : r == 4096 ? 2 : 1);
	}
	struct pollfd p = {c.log, POLLIN, 0};
	vt_result("clear-sock-request-sent", poll(&p, 1, 10000) == 1, "the server saw no request");
	vt_expect_ret("clear-sock", ioctl(nbd, NBD_CLEAR_SOCK), 0);
	int st = -1;
	for (int i = 0; i < 400 && waitpid(kid, &st, WNOHANG) != kid; i++)
		usleep(25000);
	vt_result("clear-sock-fails-sent", WIFEXITED(st) && WEXITSTATUS(st) == 0, "reader status %d", st);
	finish(&c);
	read_log(&c);
}

// "clear-sock" and a new "set-sock" while "do-it" runs: the reply to a
// request sent on the new socket may come on the old one, its data then
// on the new one, which the receive loop goes on with. A second
// "clear-sock", the client's descriptor of that socket closed, leaves the
// socket to the loop until its peer hangs up, which ends "do-it".
static void reset_sock(void)
{
	int a[2], b[2];
	if (!vt_result("reset-connect",
		       !socketpair(AF_UNIX, SOCK_STREAM, 0, a) && !ioctl(nbd, NBD_SET_SOCK, a[0]) &&
			       !ioctl(nbd, NBD_SET_SIZE, DISK),
		       "errno %d", errno))
		return;
	pid_t doit = start_do_it();
	// Made after the fork, so that only this process holds its ends.
	vt_result("reset-do-it", doit > 0 && !socketpair(AF_UNIX, SOCK_STREAM, 0, b), "no receive loop");
	vt_expect_ret("reset-clear-sock", ioctl(nbd, NBD_CLEAR_SOCK), 0);
	vt_expect_ret("reset-set-sock", ioctl(nbd, NBD_SET_SOCK, b[0]), 0);
	for (long i = 0; i < DISK; i++)
		image[i] = pattern(i);
	pid_t kid = fork();
	if (kid == 0) {
		static unsigned char got[4096] __attribute__((aligned(4096)));
		int fd = open("/dev/nbd0", O_RDONLY | O_DIRECT);
		ssize_t r = pread(fd, got, sizeof(got), 8192);
		_exit(r == 4096 && check_range(got, 8192, 4096) ? 0 : 1);
	}
	struct nbd_request rq;
	struct pollfd p = {b[1], POLLIN, 0};
	int sent = poll(&p, 1, 10000) == 1 && !full(b[1], &rq, sizeof(rq), 0);
	vt_result("reset-request-on-new-socket", sent && be32(rq.type) == NBD_CMD_READ && be64(rq.from) == 8192,
		  "sent %d type %u from %llu", sent, be32(rq.type), be64(rq.from));
	if (sent) {
		struct nbd_reply rp = {be32(NBD_REPLY_MAGIC), 0, {0}};
		memcpy(rp.handle, rq.handle, 8);
		full(a[1], &rp, sizeof(rp), 1);
		full(b[1], image + 8192, be32(rq.len), 1);
	}
	int st = -1;
	for (int i = 0; i < 400 && waitpid(kid, &st, WNOHANG) != kid; i++)
		usleep(25000);
	vt_result("reset-read-served", WIFEXITED(st) && WEXITSTATUS(st) == 0, "reader status %d", st);
	close(b[0]);
	vt_expect_ret("reset-clear-again", ioctl(nbd, NBD_CLEAR_SOCK), 0);
	// Sockets made now may take the memory of one let go too early.
	int c[2][2];
	for (int i = 0; i < 2; i++)
		socketpair(AF_UNIX, SOCK_STREAM, 0, c[i]);
	usleep(100000);
	close(b[1]);
	int err = -1;
	for (int i = 0; i < 400 && err < 0; i++) {
		if (waitpid(doit, &st, WNOHANG) == doit)
			err = WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
		else
			usleep(25000);
	}
	if (err < 0) {
		kill(doit, SIGKILL);
		waitpid(doit, &st, 0);
	}
	vt_expect_ret("reset-do-it-ends", err, EPIPE);
	vt_expect_ret("reset-emptied", dev_size(), 0);
	for (int i = 0; i < 2; i++) {
		close(c[i][0]);
		close(c[i][1]);
	}
	close(a[1]);
}

// A send the server leaves blocked past the timeout kills the sender,
// which ends the connection; a timeout beyond the jiffy count's range is
// no limit at all.
static void send_timeout(void)
{
	static const struct {
		const char *name;
		unsigned long seconds;
		int stall_ms, killed;
		long at;
	} cases[] = {
		{"timeout-huge", 2147484, 1500, 0, 0},
		// Last, on pages of its own: the writes a killed connection
		// fails leave their error on the pages for a later fsync.
		{"timeout-kills", 1, 4000, 1, 524288},
	};
	static unsigned char big[262144];
	memset(big, 0x3c, sizeof(big));
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct conn c;
		char n[64];
		stall_ms = cases[i].stall_ms;
		int ok = connect_to(&c, NORMAL, DISK) == 0;
		stall_ms = 0;
		snprintf(n, sizeof(n), "%s-connect", cases[i].name);
		if (!vt_result(n, ok && ioctl(nbd, NBD_SET_TIMEOUT, cases[i].seconds) == 0, "errno %d", errno))
			return;
		int fd = open("/dev/nbd0", O_RDWR);
		ok = fd >= 0 && pwrite(fd, big, sizeof(big), cases[i].at) == (ssize_t)sizeof(big);
		int synced = ok && fsync(fd) == 0;
		int serr = errno;
		close(fd);
		int st, ended = 0;
		for (int t = 0; t < 200 && !ended; t++) {
			ended = waitpid(c.doit, &st, WNOHANG) == c.doit;
			if (!ended)
				usleep(25000);
		}
		snprintf(n, sizeof(n), "%s-write", cases[i].name);
		vt_result(n, ok && synced == !cases[i].killed, "write %d fsync %d errno %d", ok, synced, serr);
		snprintf(n, sizeof(n), "%s-connection", cases[i].name);
		vt_result(n, ended == cases[i].killed, "do-it %s", ended ? "ended" : "still runs");
		ioctl(nbd, NBD_SET_TIMEOUT, 0);
		if (ended) {
			kill(c.server, SIGKILL);
			waitpid(c.server, &st, 0);
			close(c.sock);
		} else {
			finish(&c);
		}
		read_log(&c);
	}
}

static void refusals(void)
{
	vt_expect_ret("do-it-without-sock", ioctl(nbd, NBD_DO_IT) < 0 ? -errno : 0, -EINVAL);
	int f = open("/nbd-plain", O_CREAT | O_RDWR, 0600);
	vt_expect_ret("set-sock-regular-file", ioctl(nbd, NBD_SET_SOCK, f) < 0 ? -errno : 0, -EINVAL);
	close(f);
	vt_expect_ret("set-sock-bad-fd", ioctl(nbd, NBD_SET_SOCK, 999) < 0 ? -errno : 0, -EINVAL);
	vt_expect_ret("disconnect-no-sock", ioctl(nbd, NBD_DISCONNECT) < 0 ? -errno : 0, -EINVAL);
	vt_expect_ret("unknown-ioctl", ioctl(nbd, 0xAB20) < 0 ? -errno : 0, -ENOTTY);
	vt_expect_ret("print-debug", ioctl(nbd, NBD_PRINT_DEBUG), 0);

	// Sizes: 10000 at blocks of 1024, then blocks of 4096, then 3 blocks.
	vt_expect_ret("set-blksize-1024", ioctl(nbd, NBD_SET_BLKSIZE, 1024), 0);
	vt_expect_ret("set-size", ioctl(nbd, NBD_SET_SIZE, 10000), 0);
	vt_expect_ret("size-rounded", dev_size(), 9216);
	vt_expect_ret("set-blksize-4096", ioctl(nbd, NBD_SET_BLKSIZE, 4096), 0);
	vt_expect_ret("size-rounded-4096", dev_size(), 8192);
	unsigned long sectors = 0;
	ioctl(nbd, BLKGETSIZE, &sectors);
	vt_expect_ret("capacity-sectors", sectors, 16);
	vt_expect_ret("set-size-blocks", ioctl(nbd, NBD_SET_SIZE_BLOCKS, 3), 0);
	vt_expect_ret("size-blocks", dev_size(), 12288);
	// Sized but with no socket: a read is refused, never answered.
	{
		int fd = open("/dev/nbd0", O_RDONLY);
		unsigned char got[1024];
		ssize_t r = fd >= 0 ? pread(fd, got, sizeof(got), 0) : -2;
		int rerr = errno;
		if (fd >= 0)
			close(fd);
		vt_result("read-without-sock", r < 0 && rerr == EIO, "read %ld errno %d", (long)r, rerr);
	}
	vt_expect_ret("set-blksize-back", ioctl(nbd, NBD_SET_BLKSIZE, 1024), 0);

	pid_t p = fork();
	if (p == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(100);
		int e1 = ioctl(nbd, NBD_SET_SIZE, 4096) < 0 ? errno : 0;
		int e2 = ioctl(nbd, NBD_DO_IT) < 0 ? errno : 0;
		_exit(e1 == EPERM && e2 == EPERM ? 0 : 1);
	}
	int st;
	waitpid(p, &st, 0);
	vt_result("unprivileged-eperm", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %d", st);
}

int main(void)
{
	mkdir("/proc", 0755);
	mkdir("/sys", 0755);
	vt_expect_ret("mount-proc", sys_mount("proc", "/proc", "proc", 0, ""), 0);
	vt_expect_ret("mount-sys", sys_mount("sysfs", "/sys", "sysfs", 0, ""), 0);
	nbd = open("/dev/nbd0", O_RDWR);
	if (!vt_result("open", nbd >= 0, "errno %d", errno))
		vt_end();
	refusals();
	normal();
	broken("bad-magic", BAD_MAGIC, EPROTO);
	broken("bad-handle", BAD_HANDLE, EBADR);
	broken("hang-up", HANG_UP, EPIPE);
	broken("half-data", HALF_DATA, EPIPE);
	server_error();
	reorder();
	clear_sock();
	reset_sock();
	// The same over TCP, whose sends and receives block differently.
	use_tcp = 1;
	normal();
	use_tcp = 0;
	send_timeout();
	vt_end();
	return 0;
}
