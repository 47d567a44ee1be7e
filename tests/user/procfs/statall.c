// Every name under /proc stat'ed (by path and relative to its directory,
// following links and not) and every file's head read, from several
// processes at once, while others
// come and go so that their /proc/<pid> entries appear and vanish under
// the walkers. The kernel must stay quiet: the case rejects any WARNING.
#include <string.h>

#include "vorix/dirent_abi.h"
#include "vorix/fcntl.h"
#include "vorix/stat.h"
#include "vt.h"

#define WALKERS 4
#define ROUNDS 2


static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_fstatat(long dfd, const char *p, struct stat *s, int flags)
{
	return vt_syscall4(__NR_newfstatat, dfd, p, s, flags);
}
static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long exit_code(long pid)
{
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid)
		return -1;
	return (status & 0x7f) ? 100 + (status & 0x7f) : (status >> 8) & 0xff;
}

static unsigned long stats;

// The head of a file: what its show routine prints first runs in full.
static void read_some(const char *path)
{
	static char buf[8192];
	long fd = sys_open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return;
	vt_syscall3(__NR_read, fd, buf, sizeof(buf));
	sys_close(fd);
}

// Names of processes may vanish mid-walk; only the walk's own start must work.
static void walk(const char *dir, int depth)
{
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return;
	char buf[4096];
	long n;
	while ((n = vt_syscall3(__NR_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct user_dirent64 *d = (struct user_dirent64 *)(buf + off);
			off += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			char path[512];
			size_t l = strlen(dir);
			if (l + strlen(d->d_name) + 2 > sizeof(path))
				continue;
			memcpy(path, dir, l);
			path[l] = '/';
			strcpy(path + l + 1, d->d_name);
			struct stat st, rel;
			long r = sys_fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
			sys_fstatat(AT_FDCWD, path, &rel, 0);
			sys_fstatat(fd, d->d_name, &rel, 0);
			sys_fstatat(fd, d->d_name, &rel, AT_SYMLINK_NOFOLLOW);
			stats += 4;
			if (r == 0 && S_ISDIR(st.st_mode) && depth < 4)
				walk(path, depth + 1);
			else if (r == 0 && S_ISREG(st.st_mode) && strcmp(path, "/proc/kmsg"))
				read_some(path);
		}
	}
	sys_close(fd);
}

int main(void)
{
	long pids[WALKERS];
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	for (int i = 0; i < WALKERS; i++) {
		pids[i] = sys_fork();
		if (!pids[i]) {
			for (int r = 0; r < ROUNDS; r++) {
				// A short-lived child whose entries the others meet half gone.
				long c = sys_fork();
				if (!c)
					sys_exit(0);
				walk("/proc", 0);
				exit_code(c);
			}
			sys_exit(stats > 1000 ? 0 : 1);
		}
	}
	int ok = 1;
	long codes[WALKERS];
	for (int i = 0; i < WALKERS; i++) {
		codes[i] = exit_code(pids[i]);
		ok = ok && codes[i] == 0;
	}
	vt_result("proc_stat_all", ok, "walkers %ld %ld %ld %ld", codes[0], codes[1], codes[2], codes[3]);
	vt_end();
}
