// Whole-file locks under contention on several processors: workers with
// their own open files and workers sharing one take, convert, try and drop
// locks on one tmpfs file as a lock stressor does; every worker finishes
// and a dead owner's lock goes with it. Then read leases, and how
// /proc/locks shows a broken one with its breaker, and numbers a long
// listing through.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include "vt.h"

#define WORKERS 4
#define ROUNDS 3000

static int worker(const char *path, int shared_fd)
{
	int fd = shared_fd >= 0 ? shared_fd : open(path, O_RDWR);
	if (fd < 0)
		return 1;
	for (int i = 0; i < ROUNDS; i++) {
		if (flock(fd, LOCK_EX) != 0 || flock(fd, LOCK_UN) != 0)
			return 2;
		if (flock(fd, LOCK_EX | LOCK_NB) == 0 && flock(fd, LOCK_UN) != 0)
			return 3;
		if (flock(fd, LOCK_SH) != 0 || flock(fd, LOCK_EX) != 0 || flock(fd, LOCK_UN) != 0)
			return 4;
		if (flock(fd, LOCK_SH | LOCK_NB) == 0 && flock(fd, LOCK_UN) != 0)
			return 5;
	}
	// With a file of its own, exit holding a lock: the last close drops it.
	if (shared_fd < 0)
		flock(fd, LOCK_SH | LOCK_NB);
	return 0;
}

static void contention(const char *path)
{
	int fd = open(path, O_CREAT | O_RDWR, 0644);
	pid_t pids[2 * WORKERS];
	for (int i = 0; i < 2 * WORKERS; i++) {
		pids[i] = fork();
		if (pids[i] == 0)
			_exit(worker(path, i < WORKERS ? -1 : fd));
	}
	int bad = 0;
	for (int i = 0; i < 2 * WORKERS; i++) {
		int status = -1;
		if (waitpid(pids[i], &status, 0) != pids[i] || status != 0)
			bad = status ? status : -1;
	}
	vt_result("flock workers all finish", bad == 0, "status %x", bad);
	close(fd);
	int other = open(path, O_RDWR);
	vt_result("dead owners' locks are gone", flock(other, LOCK_EX | LOCK_NB) == 0, "errno %d", errno);
	close(other);
}

// Read leases (a write lease needs a dentry nobody else holds, which the
// in-memory file systems never give): taken, refused to a file open for
// writing, broken by a writer, who waits until the holder lets go.
static void leases(const char *path)
{
	int fd = open(path, O_CREAT | O_RDONLY, 0644);
	vt_expect_ret("getlease none", fcntl(fd, F_GETLEASE), F_UNLCK);
	int wr = open(path, O_WRONLY);
	errno = 0;
	vt_result("read lease refused while open for writing", fcntl(fd, F_SETLEASE, F_RDLCK) == -1 && errno == EAGAIN,
		  "errno %d", errno);
	close(wr);
	vt_expect_ret("setlease read", fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	vt_expect_ret("getlease read", fcntl(fd, F_GETLEASE), F_RDLCK);
	vt_expect_ret("setlease unlock", fcntl(fd, F_SETLEASE, F_UNLCK), 0);
	vt_expect_ret("getlease after unlock", fcntl(fd, F_GETLEASE), F_UNLCK);
	vt_expect_ret("setlease read again", fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	int second = open(path, O_RDONLY);
	vt_expect_ret("read leases of two files share", fcntl(second, F_SETLEASE, F_RDLCK), 0);
	fcntl(second, F_SETLEASE, F_UNLCK);

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	sigprocmask(SIG_BLOCK, &set, 0);
	pid_t pid = fork();
	if (pid == 0) {
		int o = open(path, O_RDONLY);
		_exit(o >= 0 ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	vt_result("reader opens during a read lease", status == 0, "status %x", status);
	// No break time: only the holder letting go can wake the writer below.
	vt_write_file("/proc/sys/fs/lease-break-time", "0\n");
	pid = fork();
	if (pid == 0) {
		int o = open(path, O_WRONLY | O_NONBLOCK);
		_exit(o >= 0 ? 100 : errno == EWOULDBLOCK ? 0 : errno);
	}
	waitpid(pid, &status, 0);
	vt_result("nonblocking writer breaks the lease and fails", status == 0, "status %x", status);
	struct timespec ts = {5, 0};
	int sig = sigtimedwait(&set, 0, &ts);
	vt_result("holder gets SIGIO", sig == SIGIO, "sig %d errno %d", sig, errno);
	vt_expect_ret("broken lease reports its target", fcntl(fd, F_GETLEASE), F_UNLCK);
	errno = 0;
	vt_result("no read lease beside one being broken", fcntl(second, F_SETLEASE, F_RDLCK) == -1 && errno == EAGAIN,
		  "errno %d", errno);
	close(second);
	pid = fork();
	if (pid == 0) {
		int o = open(path, O_WRONLY);
		_exit(o >= 0 ? 0 : 1);
	}
	struct timespec pause = {0, 100 * 1000 * 1000};
	nanosleep(&pause, 0);
	pid_t w = waitpid(pid, &status, WNOHANG);
	vt_result("writer waits for the holder", w == 0, "wait %d status %x", (int)w, status);
	// The broken lease, and the writer queued on it with no file of its own.
	char text[512], want[160];
	long n = vt_read_file("/proc/locks", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	struct stat st;
	fstat(fd, &st);
	snprintf(want, sizeof(want), "1: LEASE  BREAKING  UNLCK %d %02x:%02x:%lu 0 EOF\n1: -> LEASE  BREAKER   WRITE %d <none>:0 0 EOF\n",
		 (int)getpid(), (unsigned)(st.st_dev >> 8) & 0xfff, (unsigned)(st.st_dev & 0xff), (unsigned long)st.st_ino,
		 (int)pid);
	vt_result("proc locks shows the broken lease and its breaker", strcmp(text, want) == 0, "got %s want %s", text, want);
	vt_expect_ret("holder lets go", fcntl(fd, F_SETLEASE, F_UNLCK), 0);
	waitpid(pid, &status, 0);
	vt_result("writer opens once the lease is gone", status == 0, "status %x", status);
	vt_write_file("/proc/sys/fs/lease-break-time", "45\n");

	// A truncation breaks a lease as a writer's open does.
	vt_expect_ret("setlease for a truncation", fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	pid = fork();
	if (pid == 0)
		_exit(truncate(path, 0) == 0 ? 0 : errno);
	sig = sigtimedwait(&set, 0, &ts);
	vt_result("truncation breaks the lease", sig == SIGIO, "sig %d errno %d", sig, errno);
	fcntl(fd, F_SETLEASE, F_UNLCK);
	waitpid(pid, &status, 0);
	vt_result("truncation goes ahead once the lease is gone", status == 0, "status %x", status);
	// The holder's own writer is refused at once rather than waiting on itself.
	vt_expect_ret("setlease for the holder's writer", fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	errno = 0;
	int own = open(path, O_WRONLY);
	vt_result("holder's own writer is refused at once", own < 0 && errno == EWOULDBLOCK, "fd %d errno %d", own, errno);
	sigtimedwait(&set, 0, &ts);
	fcntl(fd, F_SETLEASE, F_UNLCK);

	vt_expect_ret("setlease before the last close", fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	close(fd);
	int after = open(path, O_WRONLY | O_NONBLOCK);
	vt_result("the last close ends the lease", after >= 0, "errno %d", errno);
	close(after);
}

// /proc/locks lists each lock, newest first, with its kind, access, owner
// and range.
static void proc_locks(const char *path)
{
	int fd = open(path, O_CREAT | O_RDWR, 0644);
	flock(fd, LOCK_EX);
	struct flock range = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 10, .l_len = 10};
	fcntl(fd, F_SETLK, &range);
	char buf[512], want[128];
	int pfd = open("/proc/locks", O_RDONLY);
	long n = pfd >= 0 ? read(pfd, buf, sizeof(buf) - 1) : -1;
	buf[n > 0 ? n : 0] = 0;
	close(pfd);
	struct stat st;
	fstat(fd, &st);
	snprintf(want, sizeof(want), "1: POSIX  ADVISORY  WRITE %d %02x:%02x:%lu 10 19\n2: FLOCK  ADVISORY  WRITE %d ",
		 (int)getpid(), (unsigned)(st.st_dev >> 8) & 0xfff, (unsigned)(st.st_dev & 0xff), (unsigned long)st.st_ino,
		 (int)getpid());
	vt_result("proc locks lists both locks", strncmp(buf, want, strlen(want)) == 0 && strstr(buf, " 0 EOF\n"),
		  "got %s want %s", buf, want);
	close(fd);
	pfd = open("/proc/locks", O_RDONLY);
	n = read(pfd, buf, sizeof(buf) - 1);
	close(pfd);
	vt_result("proc locks empty after close", n == 0, "read %ld", n);
}

// More locks than one page of text: the ids go on counting across the
// reads that fetch the listing a page at a time.
static void proc_locks_ids(const char *path)
{
	enum { LOCKS = 150 };
	int fd = open(path, O_CREAT | O_RDWR, 0644);
	for (int i = 0; i < LOCKS; i++) {
		struct flock l = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 2 * i, .l_len = 1};
		fcntl(fd, F_SETLK, &l);
	}
	static char text[16384];
	long n = vt_read_file("/proc/locks", text, sizeof(text));
	int lines = 0, bad = -1;
	for (char *p = text; n > 0 && *p && bad < 0; lines++) {
		char *end;
		long id = strtol(p, &end, 10);
		if (id != lines + 1 || *end != ':')
			bad = lines + 1;
		char *nl = strchr(p, '\n');
		p = nl ? nl + 1 : p + strlen(p);
	}
	vt_result("proc locks ids count on past a page", n > 4096 && lines == LOCKS && bad < 0,
		  "read %ld, %d lines, line %d wrong", n, lines, bad);
	close(fd);
}

// A holder that never lets go loses its lease when the break time runs out,
// and the writer's open then goes ahead.
static void lease_break_time_out(const char *path)
{
	vt_expect_ret("lease break time set", vt_write_file("/proc/sys/fs/lease-break-time", "1\n"), 2);
	int fd = open(path, O_CREAT | O_RDONLY, 0644);
	vt_expect_ret("setlease for the time-out", fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int o = open(path, O_WRONLY);
		_exit(o >= 0 ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	vt_result("writer opens once the break time is over", status == 0, "status %x", status);
	vt_expect_ret("timed-out lease is gone", fcntl(fd, F_GETLEASE), F_UNLCK);
	close(fd);
	vt_write_file("/proc/sys/fs/lease-break-time", "45\n");
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	contention("/tmp/flock");
	leases("/tmp/lease");
	proc_locks("/tmp/listed");
	proc_locks_ids("/tmp/many");
	lease_break_time_out("/tmp/lease-timeout");
	vt_end();
}
