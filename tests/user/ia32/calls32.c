// Freestanding i386 checks of the 32-bit calls whose records differ from
// the native ones or that only 32-bit programs have: directory records,
// the clock setting and adjustment, interval timers and alarm, ustat, the
// binary sysctl block, asynchronous I/O with 32-bit pointer arrays,
// vmsplice vectors, the old sendfile's 2 GiB limit and _llseek, the old
// library call, the calls that pass through (keys, I/O priority, modules,
// swap), the converted masks, signal sets and timer records,
// and the two calls whose native entries serve 32-bit programs as they
// are: fstatat64 (the 96-byte record) and epoll_pwait (the packed event
// record and the signal mask).
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/aio_abi.h"
#include "vorix/eventpoll_abi.h"
#include "vorix/fcntl.h"
#include "vorix/flock32.h"
#include "vorix/futex_abi.h"
#include "vorix/nfsctl_abi.h"

typedef unsigned int u32;
typedef unsigned short u16;

#define ENOENT 2
#define EFAULT 14
#define EINVAL 22
#define EOVERFLOW 75
#define ENOEXEC 8
#define ENOSYS 38
#define ESRCH 3
#define EBADF 9
#define ESPIPE 29
#define EFBIG 27
#define BAD_PTR 0xfffff000u

static int streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

// With O_LARGEFILE, as a C library asks for it: some checks grow the file
// past 2 GiB.
static long make_file(const char *path, const char *text)
{
	long fd = sys(__NR_open, path, O_RDWR | O_CREAT | O_LARGEFILE, 0755);
	if (fd >= 0) {
		sys(__NR_write, fd, text, slen(text));
		sys(__NR_lseek, fd, 0, 0);
	}
	return fd;
}

static void dir_checks(void)
{
	long fd = sys(__NR_open, "/", O_RDONLY | O_DIRECTORY, 0);
	static char buf[4096];
	long n = sys(__NR_getdents, fd, buf, sizeof(buf));
	int entries = 0, aligned = 1, saw_init = 0, saw_dot = 0;
	u32 last_off = 0;
	for (long at = 0; n > 0 && at < n;) {
		u32 off = *(u32 *)(buf + at + 4);
		u16 reclen = *(u16 *)(buf + at + 8);
		const char *name = buf + at + 10;
		unsigned char type = (unsigned char)buf[at + reclen - 1];
		aligned &= reclen % 4 == 0 && reclen >= 12;
		saw_init |= streq(name, "init") && type == 8;
		saw_dot |= streq(name, ".") && type == 4;
		last_off = off;
		entries++;
		if (!reclen)
			break;
		at += reclen;
	}
	long pos = sys(__NR_lseek, fd, 0, 1);
	result("getdents_32bit_records", n > 0 && aligned && saw_init && saw_dot, n);
	result("getdents_last_offset_is_position", n > 0 && last_off == (u32)pos, (long)last_off);
	sys(__NR_lseek, fd, 0, 0);
	result("getdents_too_small_einval", sys(__NR_getdents, fd, buf, 8) == -EINVAL, 0);
	result("getdents_bad_buffer_efault", sys(__NR_getdents, fd, BAD_PTR, 4096) == -EFAULT, 0);
	sys(__NR_close, fd);

	// The old call: one entry a call, as many as getdents listed.
	fd = sys(__NR_open, "/", O_RDONLY | O_DIRECTORY, 0);
	struct {
		u32 ino, off;
		u16 namlen;
		char name[256];
	} __attribute__((packed)) one;
	int count = 0, names_ok = 1;
	long r;
	while ((r = sys(__NR_readdir, fd, &one, 1)) == 1) {
		names_ok &= one.namlen == slen(one.name) && one.namlen > 0;
		count++;
	}
	result("old_readdir_one_entry_each", r == 0 && count == entries && names_ok, r ? r : count);
	sys(__NR_close, fd);
}

static void time_checks(void)
{
	int now = (int)sys(__NR_time, 0);
	result("stime_sets", sys(__NR_stime, &now) == 0, 0);
	result("stime_bad_pointer_efault", sys(__NR_stime, BAD_PTR) == -EFAULT, 0);

	// time() reads gettimeofday's clock: it is never a second behind, not
	// even in the tick that crosses a second. Watched over two crossings.
	static int tv[2];
	sys(__NR_gettimeofday, tv, 0);
	int last = tv[0], crossed = 0, t = 0;
	for (long i = 0; i < 100000000 && crossed < 2; i++) {
		sys(__NR_gettimeofday, tv, 0);
		t = (int)sys(__NR_time, 0);
		if (t < tv[0])
			break;
		if (tv[0] != last)
			crossed++, last = tv[0];
	}
	result("time_not_behind_gettimeofday", crossed == 2 && t >= tv[0], t - tv[0]);

	// 128 bytes: 21 words of fields, then the caller's reserved words.
	static int tx[32];
	fill(tx, 0xa5, sizeof(tx));
	tx[0] = 0; // read only
	long r = sys(__NR_adjtimex, tx);
	// tick (word 11) is in microseconds per clock tick at 100 Hz.
	result("adjtimex_32bit_record", r >= 0 && tx[11] == 10000 && tx[21] == (int)0xa5a5a5a5 && tx[31] == (int)0xa5a5a5a5,
	       r < 0 ? r : tx[11]);
	result("adjtimex_bad_pointer_efault", sys(__NR_adjtimex, BAD_PTR) == -EFAULT, 0);

	// The interval timer record is four words, the interval first; alarm
	// rounds what was left to the nearest second, a pending one never to 0.
	static int itv[4] = {1, 250000, 5, 0}, cur[4];
	r = sys(__NR_setitimer, 0 /* ITIMER_REAL */, itv, 0);
	long g = sys(__NR_getitimer, 0, cur);
	result("itimer_32bit_record", r == 0 && g == 0 && cur[0] == 1 && cur[1] == 250000 && cur[2] == 4 &&
	       cur[3] > 0, r ? r : g ? g : cur[2]);
	static const struct {
		int sec, usec;
		long left;
	} alarms[] = {{2, 400000, 2}, {2, 600000, 3}, {0, 300000, 1}};
	for (unsigned i = 0; i < sizeof(alarms) / sizeof(alarms[0]); i++) {
		int one[4] = {0, 0, alarms[i].sec, alarms[i].usec};
		sys(__NR_setitimer, 0, one, 0);
		long left = sys(__NR_alarm, 0);
		result("alarm_rounds_what_was_left", left == alarms[i].left, left);
	}
	result("alarm_none_left_0", sys(__NR_alarm, 0) == 0, 0);
	static int bad_usec[4] = {0, 0, 0, 1000000};
	result("setitimer_usec_1e6_einval", sys(__NR_setitimer, 0, bad_usec, 0) == -EINVAL, 0);
	result("getitimer_null_before_kind_efault", sys(__NR_getitimer, 3, 0) == -EFAULT, 0);
	result("clock_nanosleep_clock_before_request_einval", sys(__NR_clock_nanosleep, 7, 0, 0, 0) == -EINVAL, 0);
}

static void ustat_sysctl_checks(void)
{
	// The i386 stat64 record starts with the 64-bit device number.
	static unsigned long long st[12];
	sys(__NR_stat64, "/", st);
	struct {
		int tfree;
		u32 tinode;
		char fname[6], fpack[6];
		u32 guard;
	} u;
	u.guard = 0x5a5a5a5a;
	long r = sys(__NR_ustat, (u32)st[0], &u);
	result("ustat_root", r == 0 && u.guard == 0x5a5a5a5a, r);
	result("ustat_no_such_device_einval", sys(__NR_ustat, 0x7ff00, &u) == -EINVAL, 0);

	static char uts[6 * 65];
	sys(__NR_uname, uts);
	int name[2] = {1, 1}; // kernel.ostype
	char os[64];
	u32 oslen = sizeof(os);
	struct {
		u32 name;
		int nlen;
		u32 oldval, oldlenp, newval, newlen, unused[4];
	} args = {(u32)name, 2, (u32)os, (u32)&oslen, 0, 0, {0}};
	fill(os, 0, sizeof(os));
	r = sys(__NR__sysctl, &args);
	result("sysctl_block_reads_ostype", r == 0 && streq(os, uts) && oslen > 0 && oslen < sizeof(os), r ? r : (long)oslen);
	name[0] = 0x7777;
	result("sysctl_unknown_name", sys(__NR__sysctl, &args) == -20 /* ENOTDIR */, 0);
	result("sysctl_bad_block_efault", sys(__NR__sysctl, BAD_PTR) == -EFAULT, 0);
}

static void aio_checks(void)
{
	long fd = make_file("/aio-file", "................");
	u32 ctx = 0;
	long r = sys(__NR_io_setup, 8, &ctx);
	result("io_setup_context_below_4g", r == 0 && ctx != 0, r);
	static char out[16] = "asynchronous-io!", in[16];
	struct iocb cb;
	fill(&cb, 0, sizeof(cb));
	cb.aio_lio_opcode = 1; // write
	cb.aio_fildes = (uint32_t)fd;
	cb.aio_buf = (u32)out;
	cb.aio_nbytes = sizeof(out);
	cb.aio_data = 0x1234;
	u32 list[1] = {(u32)&cb};
	r = sys(__NR_io_submit, ctx, 1, list);
	struct io_event ev[2];
	int ts[2] = {5, 0};
	long got = sys(__NR_io_getevents, ctx, 1, 2, ev, ts);
	result("io_submit_write_through_32bit_array", r == 1 && got == 1 && ev[0].res == 16 && ev[0].data == 0x1234,
	       r != 1 ? r : got);
	cb.aio_lio_opcode = 0; // read
	cb.aio_buf = (u32)in;
	r = sys(__NR_io_submit, ctx, 1, list);
	got = sys(__NR_io_getevents, ctx, 1, 1, ev, 0);
	result("io_read_back", r == 1 && got == 1 && same(in, out, sizeof(in)), r != 1 ? r : got);
	result("io_submit_negative_einval", sys(__NR_io_submit, ctx, -1, list) == -EINVAL, 0);
	u32 bad[1] = {BAD_PTR};
	result("io_submit_bad_iocb_efault", sys(__NR_io_submit, ctx, 1, bad) == -EFAULT, 0);
	result("io_submit_bad_array_efault", sys(__NR_io_submit, ctx, 1, BAD_PTR) == -EFAULT, 0);
	result("io_getevents_bad_timeout_efault", sys(__NR_io_getevents, ctx, 1, 1, ev, BAD_PTR) == -EFAULT, 0);
	result("io_destroy", sys(__NR_io_destroy, ctx) == 0, 0);
	result("io_destroyed_context_einval", sys(__NR_io_getevents, ctx, 0, 1, ev, 0) == -EINVAL, 0);
	sys(__NR_close, fd);
}

static void vmsplice_checks(void)
{
	int p[2];
	sys(__NR_pipe, p);
	static char a[5] = "hello", b[6] = " world";
	u32 iov[4] = {(u32)a, sizeof(a), (u32)b, sizeof(b)};
	long r = sys(__NR_vmsplice, p[1], iov, 2, 0);
	char got[16];
	long n = sys(__NR_read, p[0], got, sizeof(got));
	result("vmsplice_32bit_vector", r == 11 && n == 11 && same(got, "hello world", 11), r != 11 ? r : n);
	result("vmsplice_too_many_segments_einval", sys(__NR_vmsplice, p[1], iov, 1025, 0) == -EINVAL, 0);
	sys(__NR_close, p[0]);
	sys(__NR_close, p[1]);
}

// The old sendfile limits a transfer given an offset to 2 GiB: an offset
// already there moves nothing; _llseek stores only a valid position.
static void rw_checks(void)
{
	long in = make_file("/rw32-in", "hello world");
	long out = sys(__NR_open, "/rw32-out", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int off = 0x7fffffff;
	long r = sys(__NR_sendfile, out, in, &off, 5);
	result("sendfile_offset_at_2g_eoverflow", r == -EOVERFLOW && off == 0x7fffffff, r);
	result("sendfile_at_2g_moved_nothing", sys(__NR_lseek, out, 0, 2) == 0, 0);
	off = 6;
	r = sys(__NR_sendfile, out, in, &off, 100);
	result("sendfile_old_offset", r == 5 && off == 11, r);
	long long res = -5;
	r = sys(__NR__llseek, in, 0xffffffffu, 0xfffffff0u, &res, 0);
	result("llseek_negative_einval_stores_nothing", r == -EINVAL && res == -5, r);
	result("llseek_origin_3_einval", sys(__NR__llseek, in, 0, 0, &res, 3) == -EINVAL, 0);
	r = sys(__NR__llseek, in, 1, 2, &res, 0);
	result("llseek_high_and_low", r == 0 && res == 0x100000002LL, r);
	sys(__NR_close, in);
	sys(__NR_close, out);
	sys(__NR_unlink, "/rw32-in");
	sys(__NR_unlink, "/rw32-out");
}

// open and openat keep the flags as given: without O_LARGEFILE the file
// reports none and cannot be written at 2 GiB; with it, both work.
static void open_checks(void)
{
	static const struct {
		const char *name;
		long nr;
		int flags;
		long want_fl, want_write;
	} rows[] = {
		{"open_plain_no_largefile", __NR_open, O_RDWR | O_CREAT, 0, -EFBIG},
		{"openat_plain_no_largefile", __NR_openat, O_RDWR | O_CREAT, 0, -EFBIG},
		{"open_largefile_kept", __NR_open, O_RDWR | O_CREAT | O_LARGEFILE, O_LARGEFILE, 1},
		{"openat_largefile_kept", __NR_openat, O_RDWR | O_CREAT | O_LARGEFILE, O_LARGEFILE, 1},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long fd = rows[i].nr == __NR_open ? sys(__NR_open, "/lf32", rows[i].flags, 0644)
						  : sys(__NR_openat, AT_FDCWD, "/lf32", rows[i].flags, 0644);
		long fl = sys(__NR_fcntl, fd, F_GETFL);
		long w = sys(__NR_pwrite64, fd, "x", 1, 0x80000000u, 0);
		result(rows[i].name, fd >= 0 && (fl & O_LARGEFILE) == rows[i].want_fl && w == rows[i].want_write,
		       fd < 0 ? fd : w);
		sys(__NR_close, fd);
		sys(__NR_unlink, "/lf32");
	}
}

static void passthrough_checks(void)
{
	sys(__NR_close, make_file("/notelf", "not a library"));
	long r = sys(__NR_uselib, "/notelf");
	result("uselib_not_elf_enoexec", r == -ENOEXEC, r);
	sys(__NR_close, make_file("/noexec", "x"));
	sys(__NR_chmod, "/noexec", 0644);
	result("uselib_needs_exec_permission", sys(__NR_uselib, "/noexec") == -13 /* EACCES */, 0);
	result("uselib_directory_einval", sys(__NR_uselib, "/") == -EINVAL, 0);
	result("uselib_missing_enoent", sys(__NR_uselib, "/nope") == -ENOENT, 0);
	result("swapon_not_swap_einval", sys(__NR_swapon, "/notelf", 0) == -EINVAL, 0);
	result("swapoff_not_swap_einval", sys(__NR_swapoff, "/notelf") == -EINVAL, 0);
	static char junk[64];
	result("init_module_bad_image_enoexec", sys(__NR_init_module, junk, sizeof(junk), "") == -ENOEXEC, 0);
	result("delete_module_missing_enoent", sys(__NR_delete_module, "nosuchmodule", 0) == -ENOENT, 0);
	result("ioprio_get", sys(__NR_ioprio_get, 1, 0) >= 0, 0);

	// The 32-bit NFS-server control record: converted per command, then
	// the native call's checks and, with no server, the mount's error.
	static int nfsarg[2068 / 4];
	static char nfsres[NFSCTL_RES_SIZE];
	static const struct {
		const char *name;
		int version, cmd;
		long want;
	} nfs_rows[] = {
		{"nfsctl32_old_version", 0x0200, NFSCTL_EXPORT, -EINVAL},
		{"nfsctl32_no_command_5", NFSCTL_VERSION, 5, -EINVAL},
		{"nfsctl32_negative_command", NFSCTL_VERSION, -1, -EINVAL},
		{"nfsctl32_svc_without_server", NFSCTL_VERSION, NFSCTL_SVC, -19 /* ENODEV */},
		{"nfsctl32_client_without_server", NFSCTL_VERSION, NFSCTL_ADDCLIENT, -19},
		{"nfsctl32_getfd_without_server", NFSCTL_VERSION, NFSCTL_GETFD, -19},
	};
	for (unsigned i = 0; i < sizeof(nfs_rows) / sizeof(nfs_rows[0]); i++) {
		nfsarg[0] = nfs_rows[i].version;
		long got = sys(__NR_nfsservctl, nfs_rows[i].cmd, nfsarg, nfsres);
		result(nfs_rows[i].name, got == nfs_rows[i].want, got);
	}
	result("nfsctl32_bad_record", sys(__NR_nfsservctl, NFSCTL_SVC, BAD_PTR, nfsres) == -EFAULT, 0);

	long key = sys(__NR_add_key, "user", "k32", "payload", 7, -2 /* process keyring */);
	char back[16];
	long n = sys(__NR_keyctl, 11 /* read */, key, back, sizeof(back));
	result("keys_add_and_read", key > 0 && n == 7 && same(back, "payload", 7), key <= 0 ? key : n);
	// Ids, lengths and the "no change" value arrive as 32-bit values.
	long ring = sys(__NR_keyctl, 0 /* get id */, -2, 0);
	int ids[2] = {0, 0};
	n = sys(__NR_keyctl, 11, ring, ids, sizeof(ids));
	result("keys_read_keyring", ring > 0 && n == 4 && ids[0] == key, n);
	static char text[64];
	n = sys(__NR_keyctl, 6 /* describe */, key, text, sizeof(text));
	result("keys_describe", n > 13 && streq(text + n - 13, "3b3f0000;k32"), n);
	long cur = sys(__NR_keyctl, 14 /* default request keyring */, -1);
	result("keys_reqkey_no_change", cur >= 0 && sys(__NR_keyctl, 14, -1) == cur, cur);
}

// CPU masks in 32-bit words, the two-word signal set (signal 36 is in
// word 1) and a timer whose notification record is staged for the native
// call.
#define EAGAIN 11
#define SIG36 36
static void compat_checks(void)
{
	static u32 m[4];
	fill(m, 0xee, sizeof(m));
	long r = sys(__NR_sched_getaffinity, 0, 4, m);
	result("getaffinity_one_word", r == 4 && (m[0] & 1) && m[1] == 0xeeeeeeeeu, r);
	result("getaffinity_odd_len_einval", sys(__NR_sched_getaffinity, 0, 6, m) == -EINVAL, 0);
	fill(m, 0xee, sizeof(m));
	r = sys(__NR_sched_getaffinity, 0, 16, m);
	result("getaffinity_two_words", r == 8 && (m[0] & 1) && m[1] == 0 && m[2] == 0xeeeeeeeeu, r);
	static u32 one[2] = {1, 0xffffffffu};
	r = sys(__NR_sched_setaffinity, 0, 4, one);
	fill(m, 0, sizeof(m));
	long g = sys(__NR_sched_getaffinity, 0, 8, m);
	result("setaffinity_reads_len_bytes", r == 0 && g == 8 && m[0] == 1, r ? r : (long)m[0]);

	static u32 set[2] = {0, 1u << (SIG36 - 33)};
	static int zero[2];
	result("sigtimedwait_setsize_4_einval", sys(__NR_rt_sigtimedwait, set, 0, zero, 4) == -EINVAL, 0);
	result("sigtimedwait_nothing_pending_eagain", sys(__NR_rt_sigtimedwait, set, 0, zero, 8) == -EAGAIN, 0);
	sys(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, set, 0, 8);
	sys(__NR_kill, sys(__NR_getpid), SIG36);
	r = sys(__NR_rt_sigtimedwait, set, 0, zero, 8);
	result("sigtimedwait_high_word_signal", r == SIG36, r);

	// sigevent: value 0, signo 4, notify 8 (SIGEV_SIGNAL 0).
	static u32 ev[16];
	fill(ev, 0xff, sizeof(ev));
	ev[0] = 0x1234;
	ev[1] = SIG36;
	ev[2] = 0;
	static int id;
	r = sys(__NR_timer_create, 1 /* CLOCK_MONOTONIC */, ev, &id);
	static int its[4] = {0, 0, 0, 1000};
	long s = r ? r : sys(__NR_timer_settime, id, 0, its, 0);
	static int info[32];
	static int second[2] = {1, 0};
	long w = s ? s : sys(__NR_rt_sigtimedwait, set, info, second, 8);
	// The 32-bit timer record: tid 12, overrun 16, value 20.
	result("timer_create_staged_sigevent", r == 0 && s == 0 && w == SIG36 && info[0] == SIG36 && info[5] == 0x1234,
	       r ? r : s ? s : w != SIG36 ? w : info[5]);
	result("timer_settime_null_new_einval", sys(__NR_timer_settime, id, 0, 0, 0) == -EINVAL, 0);
	sys(__NR_timer_delete, id);

	// 0xffffffff is the 32-bit unlimited; the old call caps at 0x7fffffff.
	static u32 lim[2], got_new[2], got_old[2];
	lim[0] = lim[1] = 0xffffffffu;
	r = sys(__NR_setrlimit, 4 /* RLIMIT_CORE */, lim);
	sys(__NR_ugetrlimit, 4, got_new);
	sys(__NR_getrlimit, 4, got_old);
	result("rlimit_32bit_unlimited", r == 0 && got_new[0] == 0xffffffffu && got_new[1] == 0xffffffffu &&
	       got_old[0] == 0x7fffffffu && got_old[1] == 0x7fffffffu, r ? r : (long)got_new[0]);
	lim[0] = 0x7fffffffu;
	r = sys(__NR_setrlimit, 4, lim);
	sys(__NR_ugetrlimit, 4, got_new);
	result("rlimit_32bit_finite_stays_finite", r == 0 && got_new[0] == 0x7fffffffu && got_new[1] == 0xffffffffu,
	       r ? r : (long)got_new[0]);
	result("setrlimit_resource_16_einval", sys(__NR_setrlimit, 16, lim) == -EINVAL, 0);

	static int tms[4];
	fill(tms, 0xff, sizeof(tms));
	r = sys(__NR_times, tms);
	result("times_ticks", r > 0 && tms[0] >= 0 && tms[1] >= 0 && tms[2] == 0 && tms[3] == 0, r);

	// sysinfo fills 56 bytes and leaves the 8 reserved ones at 56 alone.
	static u32 si[18];
	fill(si, 0xee, sizeof(si));
	r = sys(__NR_sysinfo, si);
	result("sysinfo_reserved_tail_untouched", r == 0 && si[4] != 0xeeeeeeeeu && si[13] == 1 &&
	       si[14] == 0xeeeeeeeeu && si[15] == 0xeeeeeeeeu, r ? r : (long)si[14]);

	// A reaped child's record in the 32-bit layout: signo 0, code 8, pid
	// 12, status 20 and the two times, 32 bytes in all.
	long pid = sys(__NR_fork);
	if (pid == 0)
		sys(__NR_exit, 7);
	static int winfo[32];
	fill(winfo, 0xee, sizeof(winfo));
	w = sys(__NR_waitid, 1 /* P_PID */, pid, winfo, 4 /* WEXITED */, 0);
	result("waitid_child_status_32bit_record", w == 0 && winfo[0] == 17 /* SIGCHLD */ && winfo[2] == 1 /* CLD_EXITED */ &&
	       winfo[3] == pid && winfo[5] == 7 && winfo[8] == (int)0xeeeeeeeeu, w ? w : winfo[5]);
}

// A 32-bit robust-list head is 12 bytes: next, futex offset, pending. A
// child that dies with its list empty and an entry pending leaves the
// pending futex marked owner-died; one that dies with the entry on its
// list does the same through the walk. The kernel marks the word only
// when it holds the dead task's id, so the mark shows the word was found.
static void robust_list_checks(void)
{
	struct { u32 next, futex; } *ent;
	ent = (void *)sys(__NR_mmap2, 0, 4096, 3 /* read, write */, 0x21 /* shared, anonymous */, -1, 0);
	for (int on_list = 0; on_list < 2; on_list++) {
		ent[on_list].futex = 0;
		long pid = sys(__NR_fork);
		if (pid == 0) {
			static u32 head[3];
			u32 tid = (u32)sys(__NR_gettid);
			ent[on_list].futex = tid;
			head[0] = on_list ? (u32)&ent[on_list] : (u32)head;
			ent[on_list].next = (u32)head;
			head[1] = 4; /* from the link to the futex word */
			head[2] = on_list ? 0 : (u32)&ent[on_list];
			sys(__NR_set_robust_list, head, 12);
			sys(__NR_exit, 0);
		}
		int status = 0;
		sys(__NR_wait4, pid, &status, 0, 0);
		u32 w = ent[on_list].futex;
		result(on_list ? "robust_list_entry_owner_died" : "robust_list_pending_owner_died",
		       pid > 0 && w == 0x40000000u /* owner died, no owner */, (long)w);
	}
	// The word before its link: the offset is a negative 32-bit number,
	// and the entry plus the offset wraps within 32 bits.
	ent[2].next = 0;
	long pid = sys(__NR_fork);
	if (pid == 0) {
		static u32 head[3];
		ent[2].next = (u32)sys(__NR_gettid);	/* the word */
		ent[2].futex = (u32)head;		/* the link */
		head[0] = (u32)&ent[2].futex;
		head[1] = (u32)-4;
		head[2] = 0;
		sys(__NR_set_robust_list, head, 12);
		sys(__NR_exit, 0);
	}
	int status = 0;
	sys(__NR_wait4, pid, &status, 0, 0);
	result("robust_list_negative_offset_owner_died", pid > 0 && ent[2].next == 0x40000000u, (long)ent[2].next);
}

#define ETIMEDOUT 110
// The 32-bit futex time-out is an 8-byte record: one at the very end of
// a page is read whole, its seconds are signed, and its limits hold.
static void futex_checks(void)
{
	static u32 word;
	char *page = (char *)sys(__NR_mmap2, 0, 4096, 3 /* read, write */, 0x22 /* private, anonymous */, -1, 0);
	int *ts = (int *)(page + 4096 - 8);
	struct {
		const char *name;
		int op, sec, nsec;
		u32 val;
		void *timeout;
		long want;
	} cases[] = {
		{"futex32_value_differs", FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, 0, 1, 0, -EAGAIN},
		{"futex32_zero_timeout_at_page_end", FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, 0, 0, ts, -ETIMEDOUT},
		{"futex32_nanoseconds_limit", FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, 1000000000, 0, ts, -EINVAL},
		{"futex32_negative_seconds", FUTEX_WAIT | FUTEX_PRIVATE_FLAG, -1, 0, 0, ts, -EINVAL},
		{"futex32_bad_timeout_efault", FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, 0, 0, (void *)BAD_PTR, -EFAULT},
		{"futex32_realtime_bitset_past", FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, 1, 0, 0, ts,
		 -ETIMEDOUT},
		{"futex32_realtime_wake_enosys", FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 0, 0, 1, 0, -ENOSYS},
	};
	word = 0;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		ts[0] = cases[i].sec;
		ts[1] = cases[i].nsec;
		long r = sys(__NR_futex, &word, cases[i].op, cases[i].val, cases[i].timeout, 0, FUTEX_BITSET_MATCH_ANY);
		result(cases[i].name, r == cases[i].want, r);
	}
	sys(__NR_munmap, page, 4096);
}

#define EINTR 4
#define SIGUSR1 10
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1

static volatile int got_usr1;
static void on_usr1(int sig) { got_usr1 = sig; }

static void fstatat_checks(void)
{
	long fd = make_file("/fstatat32.tmp", "0123456789");
	long dfd = sys(__NR_open, "/", O_RDONLY | O_DIRECTORY, 0);
	static u32 by_fd[24], at_dir[24], at_cwd[24], lnk[24];
	long r = sys(__NR_fstat64, fd, by_fd);
	long r2 = sys(__NR_fstatat64, dfd, "fstatat32.tmp", at_dir, 0);
	long r3 = sys(__NR_fstatat64, AT_FDCWD, "/fstatat32.tmp", at_cwd, 0);
	int same = 1;
	for (int i = 0; i < 24; i++)
		same &= by_fd[i] == at_dir[i] && by_fd[i] == at_cwd[i];
	// Mode at 16, size at 44, the inode number at 12 and again at 88.
	result("fstatat64_record_as_fstat64", r == 0 && r2 == 0 && r3 == 0 && same && (at_dir[4] & 0170000) == 0100000 &&
	       at_dir[11] == 10 && at_dir[12] == 0 && at_dir[3] == at_dir[22], r ? r : r2 ? r2 : r3);
	sys(__NR_symlink, "/fstatat32.tmp", "/fstatat32.lnk");
	r = sys(__NR_fstatat64, AT_FDCWD, "/fstatat32.lnk", lnk, AT_SYMLINK_NOFOLLOW);
	r2 = sys(__NR_fstatat64, AT_FDCWD, "/fstatat32.lnk", at_cwd, 0);
	result("fstatat64_nofollow_link", r == 0 && r2 == 0 && (lnk[4] & 0170000) == 0120000 && at_cwd[22] == by_fd[22],
	       r ? r : r2);
	result("fstatat64_bad_flag_einval", sys(__NR_fstatat64, dfd, "fstatat32.tmp", lnk, 1) == -EINVAL, 0);
	result("fstatat64_bad_pointer_efault", sys(__NR_fstatat64, dfd, "fstatat32.tmp", BAD_PTR, 0) == -EFAULT, 0);
	sys(__NR_close, dfd);
	sys(__NR_close, fd);
}

static void epoll_pwait_checks(void)
{
	static int pfd[2];
	sys(__NR_pipe, pfd);
	long ep = sys(__NR_epoll_create, 1);
	static struct epoll_event ev = {EPOLLIN, 0x1122334455667788ULL};
	long r = sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, pfd[0], &ev);
	sys(__NR_write, pfd[1], "x", 1);
	static unsigned char got[2 * 12 + 4];
	fill(got, 0xee, sizeof(got));
	static u32 no_mask[2];
	long n = r ? r : sys(__NR_epoll_pwait, ep, got, 2, 1000, no_mask, 8);
	u32 data_lo = got[4] | got[5] << 8 | got[6] << 16 | (u32)got[7] << 24;
	u32 data_hi = got[8] | got[9] << 8 | got[10] << 16 | (u32)got[11] << 24;
	result("epoll_pwait_packed_event", n == 1 && got[0] == EPOLLIN && data_lo == 0x55667788u &&
	       data_hi == 0x11223344u && got[12] == 0xee, n);
	result("epoll_pwait_setsize_4_einval", sys(__NR_epoll_pwait, ep, got, 2, 0, no_mask, 4) == -EINVAL, 0);
	static char c;
	sys(__NR_read, pfd[0], &c, 1);

	// SIGUSR1 blocked and pending: a wait whose mask lets it in ends with
	// EINTR, the handler runs, and the caller's mask comes back after it.
	struct sigaction32 {
		u32 handler, flags, restorer, mask[2];
	} sa = {(u32)on_usr1, 0, 0, {0, 0}};
	sys(__NR_rt_sigaction, SIGUSR1, &sa, 0, 8);
	static u32 usr1[2] = {1u << (SIGUSR1 - 1), 0};
	static u32 now[2];
	sys(__NR_rt_sigprocmask, SIG_BLOCK, usr1, 0, 8);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	got_usr1 = 0;
	r = sys(__NR_epoll_pwait, ep, got, 2, 5000, no_mask, 8);
	sys(__NR_rt_sigprocmask, SIG_BLOCK, 0, now, 8);
	result("epoll_pwait_mask_lets_signal_in", r == -EINTR && got_usr1 == SIGUSR1, r);
	result("epoll_pwait_mask_restored", (now[0] & usr1[0]) != 0, (long)now[0]);
	// A mask that keeps it blocked: the wait times out, the signal stays
	// pending until the caller unblocks it.
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	got_usr1 = 0;
	r = sys(__NR_epoll_pwait, ep, got, 2, 10, usr1, 8);
	int during = got_usr1;
	sys(__NR_rt_sigprocmask, SIG_UNBLOCK, usr1, 0, 8);
	result("epoll_pwait_mask_keeps_signal_out", r == 0 && during == 0 && got_usr1 == SIGUSR1, r);
	// A wait that ends without a signal puts the caller's mask back too.
	r = sys(__NR_epoll_pwait, ep, got, 2, 10, usr1, 8);
	sys(__NR_rt_sigprocmask, SIG_BLOCK, 0, now, 8);
	result("epoll_pwait_mask_restored_after_timeout", r == 0 && (now[0] & usr1[0]) == 0, r ? r : (long)now[0]);
	sys(__NR_close, ep);
	sys(__NR_close, pfd[0]);
	sys(__NR_close, pfd[1]);
}

// A sleep stopped and continued goes on through the restart; a handled
// signal then ends it with EINTR and the remainder in the 32-bit record.
// Meanwhile a waitid that finds nothing leaves the record and usage alone.
static void sleep_checks(void)
{
	struct sigaction32 {
		u32 handler, flags, restorer, mask[2];
	} sa = {(u32)on_usr1, 0, 0, {0, 0}};
	sys(__NR_rt_sigaction, SIGUSR1, &sa, 0, 8);
	static const char *name[2] = {"nanosleep_restart_then_eintr_remainder", "clock_nanosleep_restart_then_eintr_remainder"};
	for (int call = 0; call < 2; call++) {
		long pid = sys(__NR_fork);
		if (pid == 0) {
			// Two guard words: the 32-bit record is 8 bytes, the native 16.
			static int req[2] = {3, 0}, rem[4] = {-1, -1, 0x5a5a, 0x5a5a};
			long r = call ? sys(__NR_clock_nanosleep, 1 /* CLOCK_MONOTONIC */, 0, req, rem)
				      : sys(__NR_nanosleep, req, rem);
			int good = r == -EINTR && got_usr1 == SIGUSR1 && rem[0] >= 0 && rem[0] < 3 && rem[1] >= 0 &&
				   rem[1] < 1000000000 && (rem[0] || rem[1]) && rem[2] == 0x5a5a && rem[3] == 0x5a5a;
			sys(__NR_exit, good ? 0 : r == -EFAULT ? 2 : 1);
		}
		static int pause[2] = {0, 200000000};
		sys(__NR_nanosleep, pause, 0);
		sys(__NR_kill, pid, 19 /* SIGSTOP */);
		sys(__NR_nanosleep, pause, 0);
		sys(__NR_kill, pid, 18 /* SIGCONT */);
		sys(__NR_nanosleep, pause, 0);
		if (call == 0) {
			static u32 info[32], ru[18];
			fill(info, 0xee, sizeof(info));
			fill(ru, 0xee, sizeof(ru));
			long w = sys(__NR_waitid, 0 /* P_ALL */, 0, info, 1 /* WNOHANG */ | 4 /* WEXITED */, ru);
			result("waitid_nothing_ready_no_usage", w == 0 && info[0] == 0xeeeeeeeeu && ru[0] == 0xeeeeeeeeu &&
			       ru[17] == 0xeeeeeeeeu, w);
		}
		sys(__NR_kill, pid, SIGUSR1);
		int status = -1;
		sys(__NR_wait4, pid, &status, 0, 0);
		result(name[call], status == 0, status);
	}
	static int bad[2] = {-1, 0}, rem[2] = {0x5a5a, 0x5a5a};
	long r = sys(__NR_nanosleep, bad, rem);
	result("nanosleep_negative_einval_no_remainder", r == -EINVAL && rem[0] == 0x5a5a && rem[1] == 0x5a5a, r);
	// A usage record that cannot be written fails the call before the
	// status word is stored.
	long pid = sys(__NR_fork);
	if (pid == 0)
		sys(__NR_exit, 7);
	int status = 0x5a5a;
	r = sys(__NR_wait4, pid, &status, 0, 4096 - 8);
	result("wait4_unwritable_usage_efault_status_kept", r == -EFAULT && status == 0x5a5a, r);
}

// A lock longer than a 32-bit record can say reads back as reaching to the
// largest length it can; one starting past it cannot be told. The old
// call takes the 64-bit records too.
static void fcntl_checks(void)
{
	long fd = make_file("/fcntl32.tmp", "locks");
	struct compat_flock64 big = {F_WRLCK, 0, 0, 0x100000000LL, 0};
	// Call 55 takes the 64-bit records as call 221 does.
	struct compat_flock64 unlock = {F_UNLCK, 0, 0, 0x100000000LL, 0};
	result("fcntl_old_takes_64bit_record",
	       sys(__NR_fcntl, fd, F_SETLK64, &big) == 0 && sys(__NR_fcntl, fd, F_SETLK64, &unlock) == 0, 0);
	int up[2], down[2];
	sys(__NR_pipe, up);
	sys(__NR_pipe, down);
	long pid = sys(__NR_fork);
	if (pid == 0) {
		char c = 0;
		long lfd = sys(__NR_open, "/fcntl32.tmp", O_RDWR, 0);
		long r = sys(__NR_fcntl64, lfd, F_SETLK64, &big);
		sys(__NR_write, up[1], r == 0 ? "y" : "n", 1);
		sys(__NR_read, down[0], &c, 1);
		sys(__NR_exit, 0);
	}
	char c = 0;
	sys(__NR_read, up[0], &c, 1);
	struct compat_flock q = {F_WRLCK, 0, 0, 0, 0};
	long r = sys(__NR_fcntl, fd, F_GETLK, &q);
	result("fcntl_getlk_long_lock_cut_to_31_bits",
	       c == 'y' && r == 0 && q.l_type == F_WRLCK && q.l_start == 0 && q.l_len == 0x7fffffff && q.l_pid == pid,
	       q.l_len);
	sys(__NR_write, down[1], "x", 1);
	int status = 0;
	sys(__NR_wait4, pid, &status, 0, 0);
	// A conflicting lock that starts past what the old record can say.
	struct compat_flock64 far = {F_WRLCK, 0, 0xC0000000LL, 10, 0};
	pid = sys(__NR_fork);
	if (pid == 0) {
		char w = 0;
		long lfd = sys(__NR_open, "/fcntl32.tmp", O_RDWR, 0);
		long r2 = sys(__NR_fcntl64, lfd, F_SETLK64, &far);
		sys(__NR_write, up[1], r2 == 0 ? "y" : "n", 1);
		sys(__NR_read, down[0], &w, 1);
		sys(__NR_exit, 0);
	}
	c = 0;
	sys(__NR_read, up[0], &c, 1);
	q = (struct compat_flock){F_WRLCK, 0, 0, 0, 0};
	r = sys(__NR_fcntl, fd, F_GETLK, &q);
	result("fcntl_getlk_lock_past_31_bits_overflows", c == 'y' && r == -EOVERFLOW, r);
	sys(__NR_write, down[1], "x", 1);
	sys(__NR_wait4, pid, &status, 0, 0);
	pid = sys(__NR_fork);
	if (pid == 0) {
		char w = 0;
		long lfd = sys(__NR_open, "/fcntl32.tmp", O_RDWR, 0);
		long r2 = sys(__NR_fcntl64, lfd, F_SETLK64, &far);
		sys(__NR_write, up[1], r2 == 0 ? "y" : "n", 1);
		sys(__NR_read, down[0], &w, 1);
		sys(__NR_exit, 0);
	}
	c = 0;
	sys(__NR_read, up[0], &c, 1);
	struct compat_flock64 q64 = {F_WRLCK, 0, 0, 0, 0};
	r = sys(__NR_fcntl, fd, F_GETLK64, &q64);
	result("fcntl_old_getlk64_reports_lock_past_31_bits",
	       c == 'y' && r == 0 && q64.l_type == F_WRLCK && q64.l_start == 0xC0000000LL && q64.l_len == 10 &&
		       q64.l_pid == pid,
	       r);
	sys(__NR_write, down[1], "x", 1);
	sys(__NR_wait4, pid, &status, 0, 0);
	// The old stat record cannot hold a size of 3 GiB.
	sys(__NR_ftruncate64, fd, 0xC0000000u, 0);
	unsigned st[32];
	result("stat_3gib_file_overflows", sys(__NR_stat, "/fcntl32.tmp", st) == -EOVERFLOW, 0);
	// Vectors whose total passes the 32-bit size, and a segment that does.
	static char seg[16];
	unsigned wide[4] = {(unsigned)(unsigned long)seg, 0x7fffffff, (unsigned)(unsigned long)seg, 0x7fffffff};
	unsigned neg[2] = {(unsigned)(unsigned long)seg, 0x80000000u};
	unsigned fine[4] = {(unsigned)(unsigned long)seg, 3, (unsigned)(unsigned long)seg + 3, 4};
	result("readv_total_past_31_bits_einval", sys(__NR_readv, fd, wide, 2) == -EINVAL, 0);
	result("writev_segment_past_31_bits_einval", sys(__NR_writev, fd, neg, 1) == -EINVAL, 0);
	result("pwritev_small_segments", sys(__NR_pwritev, fd, fine, 2, 0, 0) == 7, 0);
	// The descriptor is judged before the vector is read.
	struct {
		const char *name;
		long nr, fd;
		void *vec;
		long vlen, hi, want;
	} vcases[] = {
		{"readv_closed_fd_long_vector_ebadf", __NR_readv, 999, wide, 1025, 0, -EBADF},
		{"readv_write_end_bad_vector_ebadf", __NR_readv, up[1], (void *)8, 1, 0, -EBADF},
		{"writev_read_end_bad_vector_ebadf", __NR_writev, up[0], (void *)8, 1, 0, -EBADF},
		{"preadv_pipe_espipe", __NR_preadv, up[0], (void *)8, 1, 0, -ESPIPE},
		{"preadv_negative_position_einval", __NR_preadv, fd, (void *)8, 1, -0x7fffffffL - 1, -EINVAL},
		{"pwritev_negative_position_before_fd", __NR_pwritev, 999, (void *)8, 1, -0x7fffffffL - 1, -EINVAL},
		{"preadv_negative_position_before_fd", __NR_preadv, 999, (void *)8, 1, -0x7fffffffL - 1, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(vcases) / sizeof(vcases[0]); i++) {
		long vr = sys(vcases[i].nr, vcases[i].fd, vcases[i].vec, vcases[i].vlen, 0, vcases[i].hi);
		result(vcases[i].name, vr == vcases[i].want, vr);
	}
	// The transfers: readv and writev at the file's position, which they
	// move; preadv and pwritev at their own, leaving it where it was.
	static char data[8] = "abcdefg", patch[2] = {'X', 'Y'}, back[8];
	unsigned out[4] = {(unsigned)(unsigned long)data, 3, (unsigned)(unsigned long)data + 3, 4};
	unsigned over[2] = {(unsigned)(unsigned long)patch, 2};
	unsigned in[4] = {(unsigned)(unsigned long)back, 3, (unsigned)(unsigned long)back + 3, 2};
	unsigned at[2] = {(unsigned)(unsigned long)back, 4};
	sys(__NR_lseek, fd, 0, 0);
	long vw = sys(__NR_writev, fd, out, 2);
	result("writev_moves_position", vw == 7 && sys(__NR_lseek, fd, 0, 1) == 7, vw);
	vw = sys(__NR_pwritev, fd, over, 1, 2, 0);
	result("pwritev_at_its_position", vw == 2 && sys(__NR_lseek, fd, 0, 1) == 7, vw);
	sys(__NR_lseek, fd, 1, 0);
	long vrd = sys(__NR_readv, fd, in, 2);
	result("readv_from_position", vrd == 5 && same(back, "bXYef", 5) && sys(__NR_lseek, fd, 0, 1) == 6, vrd);
	vrd = sys(__NR_preadv, fd, at, 1, 3, 0);
	result("preadv_at_its_position", vrd == 4 && same(back, "Yefg", 4) && sys(__NR_lseek, fd, 0, 1) == 6, vrd);
	// Their position is two words: one byte at 4 GiB + 1 grows the 3 GiB
	// file to 4 GiB + 2 and reads back from there.
	static char far_back[2];
	unsigned qout[2] = {(unsigned)(unsigned long)"Q", 1}, qin[2] = {(unsigned)(unsigned long)far_back, 1};
	vw = sys(__NR_pwritev, fd, qout, 1, 1, 1);
	long long end = 0;
	sys(__NR__llseek, fd, 0, 0, &end, 2);
	vrd = sys(__NR_preadv, fd, qin, 1, 1, 1);
	result("pwritev_preadv_high_position_word", vw == 1 && end == 0x100000002LL && vrd == 1 && far_back[0] == 'Q',
	       vw != 1 ? vw : vrd);
	// At most 1024 segments on an open file, whatever they hold.
	static unsigned many[2 * 1025];
	for (unsigned i = 0; i < 1025; i++) {
		many[2 * i] = (unsigned)(unsigned long)back;
		many[2 * i + 1] = i == 0;
	}
	sys(__NR_lseek, fd, 0, 0);
	result("readv_1025_segments_einval", sys(__NR_readv, fd, many, 1025) == -EINVAL, 0);
	sys(__NR_lseek, fd, 0, 0);
	vrd = sys(__NR_readv, fd, many, 1024);
	result("readv_1024_segments_accepted", vrd == 1 && back[0] == 'a', vrd);
	// Ids past 16 bits read as the overflow ids (65534).
	sys(__NR_ftruncate64, fd, 0, 0);
	sys(__NR_chown32, "/fcntl32.tmp", 100000, 100001);
	long sr = sys(__NR_stat, "/fcntl32.tmp", st);
	unsigned short *ids = (unsigned short *)((char *)st + 12);
	result("stat_wide_ids_overflow", sr == 0 && ids[0] == 65534 && ids[1] == 65534, sr ? sr : (long)ids[0]);
	// The old record has 8-bit majors and minors, stored as major << 8 |
	// minor; the device argument of mknod is the 32-bit encoding.
	static const struct {
		const char *name;
		unsigned dev;
		long want;
	} devs[] = {
		{"stat_rdev_8bit_fields", 1 << 8 | 255, 0},
		{"stat_major_past_255_overflows", 300 << 8, -EOVERFLOW},
		{"stat_minor_past_255_overflows", (300 & 0xff) | (300 & ~0xff) << 12, -EOVERFLOW},
	};
	for (unsigned i = 0; i < sizeof(devs) / sizeof(devs[0]); i++) {
		sys(__NR_mknod, "/dev32.node", 020600, devs[i].dev);
		sr = sys(__NR_stat, "/dev32.node", st);
		unsigned short rdev = *(unsigned short *)((char *)st + 16);
		result(devs[i].name, sr == devs[i].want && (sr || rdev == (1 << 8 | 255)), sr ? sr : (long)rdev);
		sys(__NR_unlink, "/dev32.node");
	}
	sys(__NR_close, fd);
	sys(__NR_unlink, "/fcntl32.tmp");
}

// vm86 is refused; its note goes to the log once per program name, and not
// at all while kernel.compat-log is 0 (set through the sysctl block).
static void set_compat_log(int v)
{
	int name[2] = {1, 73};
	struct {
		u32 name;
		int nlen;
		u32 oldval, oldlenp, newval, newlen, unused[4];
	} args = {(u32)name, 2, 0, 0, (u32)&v, sizeof(v), {0}};
	long r = sys(__NR__sysctl, &args);
	result(v ? "compat_log_on" : "compat_log_off", r == 0, r);
}

// A count past the descriptor table is cut before the sets are read: a
// 1024-bit set that ends at an unmapped page still works with a huge count.
static void select_checks(void)
{
	char *area = (char *)sys(__NR_mmap2, 0, 8192, 3, 0x22 /* private, anonymous */, -1, 0);
	sys(__NR_munmap, area + 4096, 4096);
	unsigned *set = (unsigned *)(area + 4096 - 128);
	for (int i = 0; i < 32; i++)
		set[i] = 0;
	unsigned tv[2] = {0, 0};
	result("select_count_past_table_cut", sys(__NR__newselect, 100000, set, 0, 0, tv) == 0, 0);
	sys(__NR_munmap, area, 4096);
}

static void vm86_checks(void)
{
	result("vm86old_enosys", sys(__NR_vm86old, 0) == -ENOSYS, 0);
	set_compat_log(0);
	sys(__NR_prctl, 15 /* PR_SET_NAME */, "quiet32");
	result("vm86_enosys_quiet", sys(__NR_vm86, 0, 0) == -ENOSYS, 0);
	set_compat_log(1);
	sys(__NR_prctl, 15, "loud32");
	result("vm86_enosys_logged", sys(__NR_vm86, 0, 0) == -ENOSYS, 0);
	sys(__NR_prctl, 15, "init");
}

// The old statfs record holds 32-bit block counts: a mount with more
// blocks overflows (all ones is no "unknown" for blocks); statfs64 takes
// them all and leaves its spare words alone.
static void statfs_checks(void)
{
	sys(__NR_mkdir, "/big32", 0755);
	struct {
		const char *name, *opts;
		long want;
	} cases[] = {
		{"statfs_blocks_past_32_bits_overflows", "nr_blocks=8g", -EOVERFLOW},
		{"statfs_all_ones_blocks_overflows", "nr_blocks=18446744073709551615", -EOVERFLOW},
		{"statfs_small_mount_fits", "size=1m,nr_inodes=100", 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long m = sys(__NR_mount, "none", "/big32", "tmpfs", 0, cases[i].opts);
		unsigned st[16] = {0};
		long r = m ? m : sys(__NR_statfs, "/big32", st);
		result(cases[i].name, r == cases[i].want && (r || (st[2] == 256 && st[5] == 100)), r);
		if (i == 0) {
			unsigned char b[88];
			for (unsigned j = 0; j < sizeof(b); j++)
				b[j] = 0x5a;
			long r64 = sys(__NR_statfs64, "/big32", 84, b);
			unsigned long long blocks = 0;
			for (int j = 7; j >= 0; j--)
				blocks = blocks << 8 | b[8 + j];
			result("statfs64_takes_wide_counts_spare_untouched",
			       r64 == 0 && blocks == 8ULL << 30 && b[64] == 0x5a && b[83] == 0x5a && b[4] == 0 && b[5] == 0x10,
			       r64);
			result("statfs64_wrong_size_einval", sys(__NR_statfs64, "/big32", 88, b) == -EINVAL, 0);
		}
		if (!m)
			sys(__NR_umount2, "/big32", 0);
	}
}

// The old 32-byte stat record: 16-bit numbers filled from the same
// attributes as stat64's, an inode number past 16 bits refused, and the
// first five uses logged.
static void oldstat_checks(void)
{
	long fd = make_file("/oldstat32.tmp", "0123456789");
	sys(__NR_symlink, "/oldstat32.tmp", "/oldstat32.lnk");
	static u32 wide[24];
	static u16 old[16], by_fd[16], lnk[16];
	long r = sys(__NR_fstat64, fd, wide);
	long o = sys(__NR_oldstat, "/oldstat32.tmp", old);
	long f = sys(__NR_oldfstat, fd, by_fd);
	long l = sys(__NR_oldlstat, "/oldstat32.lnk", lnk);
	int same = 1;
	for (int i = 0; i < 16; i++)
		same &= old[i] == by_fd[i];
	// Old: dev, ino, mode, nlink, uid, gid, rdev, pad, then 32-bit size
	// and times; stat64: dev at 0, mode at 16, size at 44, mtime at 72,
	// the inode number at 88.
	const u32 *o32 = (const u32 *)old;
	result("oldstat_record", r == 0 && o == 0 && wide[22] < 65536 && old[1] == wide[22] && old[0] == (u16)wide[0] &&
	       old[2] == (u16)wide[4] && old[3] == 1 && old[4] == 0 && old[7] == 0 && o32[4] == 10 && o32[6] == wide[18],
	       r ? r : o);
	result("oldfstat_record_as_oldstat", f == 0 && same, f);
	result("oldlstat_link", l == 0 && (lnk[2] & 0170000) == 0120000, l);
	sys(__NR_mkdir, "/proc32", 0755);
	sys(__NR_mount, "proc", "/proc32", "proc", 0, 0);
	result("oldstat_wide_inode_overflows", sys(__NR_oldstat, "/proc32/meminfo", old) == -EOVERFLOW, 0);
	result("oldstat_bad_pointer_efault", sys(__NR_oldstat, "/oldstat32.tmp", BAD_PTR) == -EFAULT, 0);
	sys(__NR_umount2, "/proc32", 0);
	for (int i = 0; i < 2; i++)
		sys(__NR_oldstat, "/oldstat32.tmp", old);
	static char logbuf[32768];
	long n = sys(__NR_syslog, 3, logbuf, sizeof(logbuf));
	static const char warn[] = "using old stat() call. Recompile your binary.";
	int seen = 0;
	for (long i = 0; i + (long)sizeof(warn) - 1 <= n; i++) {
		int k = 0;
		while (warn[k] && logbuf[i + k] == warn[k])
			k++;
		seen += !warn[k];
	}
	result("oldstat_logged_five_times", seen == 5, n < 0 ? n : seen);
	sys(__NR_close, fd);
	sys(__NR_unlink, "/oldstat32.lnk");
	sys(__NR_unlink, "/oldstat32.tmp");
}

// The syspage's user address as a 32-bit task sees it, lower under the
// 3-GiB personality; the file shows its eight bytes reversed as two ints.
static void syspage_checks(void)
{
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	static const struct {
		const char *name;
		long personality;
		const char *want;
	} cases[] = {
		{"syspage_uaddr_32", 0, "0\t12648447\n"},
		{"syspage_uaddr_3gb", 0x8000000, "0\t14745535\n"},
	};
	long old = sys(__NR_personality, 0xffffffff);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		sys(__NR_personality, cases[i].personality);
		char buf[64];
		long fd = sys(__NR_open, "/proc/sys/vm/syspage_uaddr", O_RDONLY, 0);
		long n = fd >= 0 ? sys(__NR_read, fd, buf, sizeof(buf) - 1) : fd;
		sys(__NR_close, fd);
		buf[n > 0 ? n : 0] = 0;
		result(cases[i].name, n > 0 && streq(buf, cases[i].want), n);
	}
	sys(__NR_personality, old);
}

// Thread-area slots and the LDT through user_desc records: entry, base,
// limit, flags (bit 0 32-bit, 1-2 contents, 3 read/exec only, 4 pages,
// 5 not present, 6 usable, 7 64-bit code).
#define UD_32BIT 0x01
#define UD_CONFORMING 0x06
#define UD_RX_ONLY 0x08
#define UD_PAGES 0x10
#define UD_NOT_PRESENT 0x20
#define UD_USABLE 0x40
#define UD_LM 0x80
#define UD_EMPTY (UD_RX_ONLY | UD_NOT_PRESENT)

static void tls_checks(void)
{
	// The program starts with three empty slots: -1 takes them in order
	// and reports each number back in the record.
	u32 d[4] = {0};
	int order_ok = 1;
	for (u32 want = 12; want <= 14; want++) {
		u32 r[4] = {(u32)-1, 0x1000 * want, 0xfffff, UD_32BIT | UD_PAGES};
		order_ok &= sys(__NR_set_thread_area, r) == 0 && r[0] == want;
	}
	result("set_thread_area_picks_slots_in_order", order_ok, 0);
	u32 full[4] = {(u32)-1, 0, 0xfffff, UD_32BIT};
	result("set_thread_area_all_used_esrch", sys(__NR_set_thread_area, full) == -ESRCH && full[0] == (u32)-1, 0);
	static const u32 bad[] = {11, 15};
	for (unsigned i = 0; i < 2; i++) {
		u32 r[4] = {bad[i], 0, 0xfffff, UD_32BIT};
		result(i ? "set_thread_area_entry_15_einval" : "set_thread_area_entry_11_einval",
		       sys(__NR_set_thread_area, r) == -EINVAL && sys(__NR_get_thread_area, r) == -EINVAL, 0);
	}

	// Round trip: every field but the 64-bit bit comes back.
	u32 w[4] = {13, 0x12345678, 0xabcde, UD_32BIT | UD_PAGES | UD_USABLE | UD_LM};
	d[0] = 13;
	long r = sys(__NR_set_thread_area, w);
	long g = sys(__NR_get_thread_area, d);
	result("thread_area_round_trip_without_lm",
	       r == 0 && g == 0 && d[0] == 13 && d[1] == 0x12345678 && d[2] == 0xabcde &&
	       d[3] == (UD_32BIT | UD_PAGES | UD_USABLE), g ? g : (long)d[3]);

	// The empty pattern clears a slot (which -1 then finds again); base 0,
	// limit 0 and not-present alone installs a descriptor.
	u32 np[4] = {13, 0, 0, UD_NOT_PRESENT};
	u32 e[4] = {14, 0, 0, UD_EMPTY};
	d[0] = 13;
	r = sys(__NR_set_thread_area, np);
	r |= sys(__NR_set_thread_area, e);
	r |= sys(__NR_get_thread_area, d);
	u32 again[4] = {(u32)-1, 0, 0xfffff, UD_32BIT};
	long a = sys(__NR_set_thread_area, again);
	result("thread_area_empty_clears_not_present_installs",
	       r == 0 && d[3] == UD_NOT_PRESENT && a == 0 && again[0] == 14, r ? r : (long)again[0]);
	for (u32 n = 12; n <= 14; n++) {
		u32 c[4] = {n, 0, 0, UD_EMPTY};
		sys(__NR_set_thread_area, c);
	}
}

static unsigned char ldt_buf[100000];

static u32 ldt_word(unsigned entry, int hi)
{
	const unsigned char *p = ldt_buf + entry * 8 + hi * 4;
	return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24;
}

static void ldt_checks(void)
{
	for (unsigned i = 0; i < sizeof(ldt_buf); i++)
		ldt_buf[i] = 0x5a;
	result("ldt_read_without_table_zero", sys(__NR_modify_ldt, 0, ldt_buf, 100) == 0 && ldt_buf[0] == 0x5a, 0);
	long r = sys(__NR_modify_ldt, 2, ldt_buf, 200);
	int zero = 1;
	for (unsigned i = 0; i < 200; i++)
		zero &= ldt_buf[i] == (i < 128 ? 0 : 0x5a);
	result("ldt_default_read_128_zero_bytes", r == 128 && zero, r);
	result("modify_ldt_unknown_func_enosys", sys(__NR_modify_ldt, 3, ldt_buf, 16) == -ENOSYS, 0);

	static const struct {
		const char *name;
		int func;
		u32 entry, flags;
		unsigned long size;
		long want;
	} writes[] = {
		{"ldt_write_short_record_einval", 0x11, 0, UD_32BIT, 15, -EINVAL},
		{"ldt_write_entry_8192_einval", 0x11, 8192, UD_32BIT, 16, -EINVAL},
		{"ldt_old_conforming_einval", 1, 0, UD_CONFORMING | UD_NOT_PRESENT, 16, -EINVAL},
		{"ldt_new_conforming_present_einval", 0x11, 0, UD_CONFORMING, 16, -EINVAL},
		{"ldt_new_conforming_not_present", 0x11, 1, UD_CONFORMING | UD_NOT_PRESENT, 16, 0},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		u32 rec[4] = {writes[i].entry, 0x1000, 0xff, writes[i].flags};
		result(writes[i].name, sys(__NR_modify_ldt, writes[i].func, rec, writes[i].size) == writes[i].want, 0);
	}

	// Entry 0 in the new form: the hardware layout of the record, no L
	// bit; old form drops AVL; base and limit 0 clear the entry in the
	// old form always, in the new only for the empty pattern.
	u32 e0[4] = {0, 0x12345678, 0xabcde, UD_32BIT | UD_PAGES | UD_USABLE | UD_LM};
	u32 e2[4] = {2, 0x12345678, 0xabcde, UD_32BIT | UD_PAGES | UD_USABLE};
	u32 e3[4] = {3, 0, 0, UD_32BIT};
	u32 e4[4] = {4, 0, 0, UD_32BIT};
	u32 e5[4] = {5, 0, 0, UD_EMPTY};
	u32 e6[4] = {6, 0, 0, UD_RX_ONLY};
	r = sys(__NR_modify_ldt, 0x11, e0, 16) | sys(__NR_modify_ldt, 1, e2, 16) | sys(__NR_modify_ldt, 1, e3, 16) |
	    sys(__NR_modify_ldt, 0x11, e4, 16) | sys(__NR_modify_ldt, 0x11, e5, 16) |
	    sys(__NR_modify_ldt, 0x11, e6, 16);
	for (unsigned i = 0; i < sizeof(ldt_buf); i++)
		ldt_buf[i] = 0x5a;
	long n = sys(__NR_modify_ldt, 0, ldt_buf, sizeof(ldt_buf));
	result("ldt_new_entry_hardware_layout", r == 0 && ldt_word(0, 0) == 0x5678bcde && ldt_word(0, 1) == 0x12daf234,
	       r ? r : (long)ldt_word(0, 1));
	result("ldt_old_form_drops_avl", ldt_word(2, 1) == 0x12caf234, (long)ldt_word(2, 1));
	result("ldt_zero_base_limit_old_clears_new_installs",
	       ldt_word(3, 0) == 0 && ldt_word(3, 1) == 0 && ldt_word(4, 1) != 0 && ldt_word(5, 0) == 0 &&
	       ldt_word(5, 1) == 0 && ldt_word(6, 1) != 0, (long)ldt_word(6, 1));
	// 512 entries, then zeros up to the 64 KiB cut; nothing past it.
	int filled = 1;
	for (unsigned i = 7 * 8; i < 65536; i++)
		filled &= ldt_buf[i] == 0;
	for (unsigned i = 65536; i < sizeof(ldt_buf); i++)
		filled &= ldt_buf[i] == 0x5a;
	result("ldt_read_cut_at_64k_zero_filled", n == 65536 && filled, n);

	// Entry 512 grows the table past one page.
	u32 e512[4] = {512, 0x4000, 0xff, UD_32BIT};
	r = sys(__NR_modify_ldt, 0x11, e512, 16);
	n = sys(__NR_modify_ldt, 0, ldt_buf, 1024 * 8);
	result("ldt_grows_to_1024_entries", r == 0 && n == 1024 * 8 && ldt_word(512, 0) == 0x400000ff &&
	       ldt_word(0, 0) == 0x5678bcde, r ? r : n);
}


// The wrappers that join, extend or convert: the old mmap block's byte
// offset, positions and lengths that stay unsigned, the two signal-action
// layouts, pending and queued signals in 32-bit words, and the
// round-robin interval written only on success.
static void on_wrap(int sig) { (void)sig; }

static void wrapper_checks(void)
{
	static char page[4096];
	long fd = sys(__NR_open, "/wrap32", O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
	for (int p = 0; p < 3; p++) {
		fill(page, 'A' + p, sizeof(page));
		sys(__NR_write, fd, page, sizeof(page));
	}
	u32 blk[6] = {0, 4096, 1 /* PROT_READ */, 2 /* MAP_PRIVATE */, (u32)fd, 4097};
	result("old_mmap_unaligned_offset_einval", sys(__NR_mmap, blk) == -EINVAL, 0);
	blk[5] = 8192;
	long m = sys(__NR_mmap, blk);
	int mapped = (unsigned long)m < 0xfffff000u;
	result("old_mmap_offset_8192_maps_page_2", mapped && *(char *)m == 'C', m);
	if (mapped)
		sys(__NR_munmap, m, 4096);
	// Position 0xffffffff with high half 0 is 4 GiB - 1, past the end.
	result("pread_low_half_all_ones_unsigned", sys(__NR_pread64, fd, page, 1, 0xffffffffu, 0) == 0, 0);
	result("fadvise64_length_zero_extended", sys(__NR_fadvise64, fd, 0, 0, 0x80000000u, 0) == 0, 0);
	result("fadvise64_bad_advice_einval", sys(__NR_fadvise64, fd, 0, 0, 4096, 99) == -EINVAL, 0);
	result("readahead_split_offset", sys(__NR_readahead, fd, 4096, 0, 4096) == 0, 0);
	result("sync_file_range_split", sys(__NR_sync_file_range, fd, 0, 0, 4096, 0, 0) == 0, 0);
	result("sync_file_range_negative_offset_einval",
	       sys(__NR_sync_file_range, fd, 0, 0xffffffffu, 4096, 0, 0) == -EINVAL, 0);
	sys(__NR_close, fd);
	sys(__NR_unlink, "/wrap32");

	// The old record: handler, mask, flags, restorer; the new one:
	// handler, flags, restorer, two mask words.
	u32 oldact[4] = {(u32)(unsigned long)on_wrap, 1u << (SIGUSR1 - 1), 0x10000000 /* SA_RESTART */, 0x1234};
	u32 back[4], rtback[5];
	fill(back, 0xee, sizeof(back));
	long r = sys(__NR_sigaction, 12 /* SIGUSR2 */, oldact, 0);
	long o = sys(__NR_sigaction, 12, 0, back);
	long n = sys(__NR_rt_sigaction, 12, 0, rtback, 8);
	result("old_sigaction_record_order", r == 0 && o == 0 && back[0] == oldact[0] && back[1] == oldact[1] &&
	       back[2] == oldact[2] && back[3] == 0x1234, r ? r : o ? o : (long)back[1]);
	result("rt_sigaction_sees_old_record", n == 0 && rtback[0] == oldact[0] && rtback[1] == oldact[2] &&
	       rtback[2] == 0x1234 && rtback[3] == oldact[1] && rtback[4] == 0, n);
	u32 rtact[5] = {(u32)(unsigned long)on_wrap, 0, 0, 1u << (SIGUSR1 - 1), 1u << (SIG36 - 33)};
	sys(__NR_rt_sigaction, 12, rtact, 0, 8);
	fill(back, 0xee, sizeof(back));
	sys(__NR_sigaction, 12, 0, back);
	result("old_sigaction_mask_low_word_only", back[1] == 1u << (SIGUSR1 - 1), (long)back[1]);
	u32 dfl[5] = {0, 0, 0, 0, 0};
	sys(__NR_rt_sigaction, 12, dfl, 0, 8);

	// Two blocked signals pending, one in each word of the set.
	u32 both[2] = {1u << (12 - 1), 1u << (SIG36 - 33)};
	u32 oldmask[2];
	sys(__NR_rt_sigprocmask, SIG_BLOCK, both, oldmask, 8);
	sys(__NR_kill, sys(__NR_getpid), 12);
	u32 qinfo[32] = {0};
	qinfo[0] = SIG36;
	qinfo[2] = (u32)-1;	/* SI_QUEUE */
	qinfo[3] = (u32)sys(__NR_getpid);
	qinfo[5] = 0x55;
	long q = sys(__NR_rt_sigqueueinfo, sys(__NR_getpid), SIG36, qinfo);
	result("rt_sigqueueinfo_bad_record_efault", sys(__NR_rt_sigqueueinfo, sys(__NR_getpid), SIG36, BAD_PTR) == -EFAULT,
	       0);
	u32 pend[2];
	fill(pend, 0xee, sizeof(pend));
	long p8 = sys(__NR_rt_sigpending, pend, 8);
	result("rt_sigpending_two_words", q == 0 && p8 == 0 && pend[0] == both[0] && pend[1] == both[1], q ? q : p8);
	fill(pend, 0xee, sizeof(pend));
	long p4 = sys(__NR_rt_sigpending, pend, 4);
	result("rt_sigpending_size_4_writes_4", p4 == 0 && pend[0] == both[0] && pend[1] == 0xeeeeeeeeu, p4);
	result("rt_sigpending_size_9_einval", sys(__NR_rt_sigpending, pend, 9) == -EINVAL, 0);
	static int info[32];
	static int none[2];
	u32 hi[2] = {0, both[1]}, lo[2] = {both[0], 0};
	long w = sys(__NR_rt_sigtimedwait, hi, info, none, 8);
	result("rt_sigqueueinfo_32bit_record", w == SIG36 && info[2] == -1 && info[5] == 0x55, w);
	sys(__NR_rt_sigtimedwait, lo, 0, none, 8);
	sys(__NR_rt_sigprocmask, 2 /* SIG_SETMASK */, oldmask, 0, 8);

	int ts[2] = {-7, -7};
	r = sys(__NR_sched_rr_get_interval, 0, ts);
	result("sched_rr_get_interval_32bit_time", r == 0 && ts[0] >= 0 && ts[1] >= 0 && ts[1] < 1000000000, r);
	ts[0] = ts[1] = -7;
	r = sys(__NR_sched_rr_get_interval, -1, ts);
	result("sched_rr_get_interval_bad_pid_writes_nothing", r == -EINVAL && ts[0] == -7 && ts[1] == -7, r);
}

int main(void)
{
	dir_checks();
	time_checks();
	ustat_sysctl_checks();
	aio_checks();
	vmsplice_checks();
	rw_checks();
	open_checks();
	passthrough_checks();
	compat_checks();
	robust_list_checks();
	futex_checks();
	fcntl_checks();
	fstatat_checks();
	epoll_pwait_checks();
	sleep_checks();
	select_checks();
	vm86_checks();
	statfs_checks();
	oldstat_checks();
	syspage_checks();
	tls_checks();
	ldt_checks();
	wrapper_checks();
	vt32_finish();
	return 0;
}
