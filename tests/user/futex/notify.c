// inotify records for create, modify, close, delete and rename in order,
// their layout and the instance's errors, watch mask updates and one-shot
// watches, two instances on one file; dnotify signals on directory changes. Numbers and layouts come from the kernel's headers.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "vorix/inotify_abi.h"
#include "vt.h"

// Drives inotify and dnotify with raw system calls from a single process that both makes the file
// changes and checks what was reported, so each result is ready once the causing call has
// returned. For inotify, a test creates a non-blocking instance, adds watches, changes files, then
// empties the queue through drain, which turns the variable-length records into fixed ones;
// read_masks cuts these down to mask and descriptor. dnotify queues no records, so a signal
// handler counts instead. Each test works on its own path under /tmp, and its steps build on the
// files, watches and drained queue left by earlier steps, so reordering them changes the expected
// counts.
#define F_NOTIFY 1026
#define FIONREAD 0x541B

// These wrappers return the kernel's raw result, so a failure arrives as a negative errno value
// such as -EINVAL and the checks compare against that directly.
static long in_init(int flags) { return vt_syscall1(__NR_inotify_init1, flags); }
static long in_add(long fd, const char *p, unsigned mask) { return vt_syscall3(__NR_inotify_add_watch, fd, p, mask); }
static long in_rm(long fd, long wd) { return vt_syscall2(__NR_inotify_rm_watch, fd, wd); }
static long rd(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }

struct rec {
	int wd;
	unsigned mask, cookie, len;
	char name[32];
};

// Reads every queued record into recs; returns how many.
static int drain(long fd, struct rec *recs, int max)
{
	// The records are read in place through a struct pointer, hence the alignment.
	char buf[4096] __attribute__((aligned(8)));
	int n = 0;
	// One read empties the queue as long as it fits the buffer. On an empty non-blocking instance
	// it returns -EAGAIN, the loop is skipped and the result is 0. Records past max have already
	// left the queue and are dropped.
	long got = rd(fd, buf, sizeof(buf));
	for (long off = 0; got > 0 && off < got && n < max;) {
		struct inotify_event *e = (struct inotify_event *)(buf + off);
		recs[n].wd = e->wd;
		recs[n].mask = e->mask;
		recs[n].cookie = e->cookie;
		recs[n].len = e->len;
		memset(recs[n].name, 0, sizeof(recs[n].name));
		// At most 31 bytes are copied into the zeroed 32-byte field, so the name stays terminated
		// for strcmp. The full length is kept in len even when the name is cut.
		if (e->len)
			memcpy(recs[n].name, e->name, e->len < 31 ? e->len : 31);
		n++;
		// len includes the padding after the name, so header plus len lands exactly on the next
		// record.
		off += sizeof(*e) + e->len;
	}
	return n;
}

static void test_inotify_sequence(void)
{
	vt_syscall2(__NR_mkdir, "/tmp/w", 0755);
	long fd = in_init(IN_NONBLOCK);
	// IN_OPEN and IN_ATTRIB are left out, so opening a file adds no record to the expected list.
	long wd = in_add(fd, "/tmp/w", IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE);
	vt_result("inotify-add-watch", fd >= 0 && wd > 0, "fd %ld wd %ld", fd, wd);

	long f = vt_syscall3(__NR_open, "/tmp/w/a", O_CREAT | O_WRONLY, 0644);
	vt_syscall3(__NR_write, f, "hello", 5);
	vt_syscall3(__NR_write, f, "again", 5);	/* merged with the previous modify */
	vt_syscall1(__NR_close, f);
	vt_syscall2(__NR_rename, "/tmp/w/a", "/tmp/w/b");
	vt_syscall1(__NR_unlink, "/tmp/w/b");
	vt_syscall2(__NR_mkdir, "/tmp/w/d", 0755);

	struct rec r[16];
	int n = drain(fd, r, 16);
	struct {
		unsigned mask;
		const char *name;
	} want[] = {
		{IN_CREATE, "a"}, {IN_MODIFY, "a"}, {IN_CLOSE_WRITE, "a"}, {IN_MOVED_FROM, "a"},
		{IN_MOVED_TO, "b"}, {IN_DELETE, "b"}, {IN_CREATE | IN_ISDIR, "d"},
	};
	int nwant = sizeof(want) / sizeof(want[0]);
	int ok = n == nwant;
	for (int i = 0; ok && i < nwant; i++) {
		// The kernel pads a name with zeros to a multiple of the 16-byte header: "a" and its
		// terminator take 2 bytes, so len is 16.
		ok = r[i].mask == want[i].mask && !strcmp(r[i].name, want[i].name) && r[i].wd == wd && r[i].len == 16;
		if (!ok)
			vt_printf("record %d: mask %x name %s wd %d len %u\n", i, r[i].mask, r[i].name, r[i].wd, r[i].len);
	}
	vt_result("inotify-events-in-order", ok, "%d records, want %d", n, nwant);
	// Both halves of a rename, records 3 and 4, carry the same nonzero cookie, while an unrelated
	// create carries 0.
	vt_result("inotify-rename-cookie", n >= 5 && r[3].cookie && r[3].cookie == r[4].cookie && !r[0].cookie,
		  "cookies %u %u", r[3].cookie, r[4].cookie);

	char small[16];
	f = vt_syscall3(__NR_open, "/tmp/w/c", O_CREAT | O_WRONLY, 0644);
	vt_syscall1(__NR_close, f);
	// The first record needs 16 bytes of header and 16 of name, so a 16-byte buffer can't hold it.
	// The failed read must leave it queued, as the next check counts it.
	vt_expect_ret("inotify-read-too-small", rd(fd, small, sizeof(small)), -EINVAL);
	int queued = -1;
	vt_syscall3(__NR_ioctl, fd, FIONREAD, &queued);
	// Creating and closing "c" without a write queues IN_CREATE and IN_CLOSE_WRITE, 32 bytes each,
	// so 64.
	vt_result("inotify-fionread", queued == 64, "queued %d", queued);
	drain(fd, r, 16);
	vt_expect_ret("inotify-empty-nonblocking", rd(fd, small, sizeof(small)), -EAGAIN);

	// The same inode again: the same descriptor; a removed watch gives
	// IN_IGNORED.
	vt_expect_ret("inotify-same-wd", in_add(fd, "/tmp/w", IN_ATTRIB | IN_MASK_ADD), wd);
	// Setting the top bit turns descriptor 1 into -2147483647. The removal after this must still
	// succeed, which shows that the bad value did not hit the live watch.
	vt_expect_ret("inotify-rm-negative", in_rm(fd, (int)((unsigned)wd | 0x80000000u)), -EINVAL);
	vt_expect_ret("inotify-rm", in_rm(fd, wd), 0);
	n = drain(fd, r, 16);
	vt_result("inotify-ignored", n == 1 && r[0].mask == IN_IGNORED && r[0].wd == wd && r[0].len == 0,
		  "n %d mask %x", n, n ? r[0].mask : 0);
	vt_expect_ret("inotify-rm-again", in_rm(fd, wd), -EINVAL);
	// The number of a removed watch is not handed out again at once, so late records can't be
	// mistaken for those of the new watch.
	long wd2 = in_add(fd, "/tmp/w", IN_CREATE);
	vt_result("inotify-wd-grows", wd2 > wd, "wd2 %ld wd %ld", wd2, wd);

	vt_expect_ret("inotify-bad-flags", in_init(1), -EINVAL);
	// Descriptor 0 has to be open on something other than an inotify instance; a closed one would
	// give -EBADF.
	vt_expect_ret("inotify-not-instance", in_add(0, "/tmp", IN_CREATE), -EINVAL);
	vt_expect_ret("inotify-no-path", in_add(fd, "/nonexistent", IN_CREATE), -ENOENT);
	vt_expect_ret("inotify-onlydir", in_add(fd, "/tmp/w/c", IN_CREATE | IN_ONLYDIR), -ENOTDIR);

	// A watch on a file: self events.
	long wf = in_add(fd, "/tmp/w/c", IN_DELETE_SELF | IN_MOVE_SELF);
	vt_syscall2(__NR_rename, "/tmp/w/c", "/tmp/w/e");
	vt_syscall1(__NR_unlink, "/tmp/w/e");
	n = drain(fd, r, 16);
	// The file is closed, so the unlink frees its inode and ends the watch, which adds IN_IGNORED.
	// The directory watch asks only for IN_CREATE and stays silent during the rename and unlink.
	int self_ok = n >= 3 && r[0].mask == IN_MOVE_SELF && r[0].wd == wf && r[1].mask == IN_DELETE_SELF &&
		      r[2].mask == IN_IGNORED;
	vt_result("inotify-self-events", self_ok, "n %d first %x", n, n ? r[0].mask : 0);
	vt_syscall1(__NR_close, fd);
}

// The mask and descriptor of every queued record; returns how many.
static int read_masks(long fd, unsigned *masks, int *wds)
{
	struct rec r[16];
	int n = drain(fd, r, 16);
	for (int i = 0; i < n; i++)
		masks[i] = r[i].mask, wds[i] = r[i].wd;
	return n;
}

// Adding a watch again replaces its mask, IN_MASK_ADD joins them; a
// one-shot watch reports once and goes; IN_DONT_FOLLOW watches the link.
static void test_inotify_watch_masks(void)
{
	vt_syscall2(__NR_mkdir, "/tmp/m", 0755);
	vt_syscall1(__NR_close, vt_syscall3(__NR_open, "/tmp/m/f", O_CREAT | O_WRONLY, 0644));
	vt_syscall2(__NR_symlink, "f", "/tmp/m/l");
	long fd = in_init(IN_NONBLOCK);
	long wd = in_add(fd, "/tmp/m/f", IN_ATTRIB);
	unsigned m[16];
	int w[16], n;

	vt_expect_ret("inotify-replace-same-wd", in_add(fd, "/tmp/m/f", IN_MODIFY), wd);
	long f = vt_syscall3(__NR_open, "/tmp/m/f", O_WRONLY, 0);
	vt_syscall2(__NR_chmod, "/tmp/m/f", 0600);
	vt_syscall3(__NR_write, f, "x", 1);
	n = read_masks(fd, m, w);
	// The chmod would have matched the old IN_ATTRIB mask. A single record, from the write, proves
	// that the second add replaced the mask.
	vt_result("inotify-mask-replaced", n == 1 && m[0] == IN_MODIFY && w[0] == wd, "n %d first %x", n, n ? m[0] : 0);

	vt_expect_ret("inotify-mask-add-same-wd", in_add(fd, "/tmp/m/f", IN_ATTRIB | IN_MASK_ADD), wd);
	vt_syscall2(__NR_chmod, "/tmp/m/f", 0644);
	vt_syscall3(__NR_write, f, "y", 1);
	vt_syscall1(__NR_close, f);
	n = read_masks(fd, m, w);
	vt_result("inotify-mask-added", n == 2 && m[0] == IN_ATTRIB && m[1] == IN_MODIFY, "n %d first %x", n,
		  n ? m[0] : 0);

	long wl = in_add(fd, "/tmp/m/l", IN_ATTRIB | IN_DONT_FOLLOW);
	vt_result("inotify-dont-follow", wl > 0 && wl != wd, "wl %ld wd %ld", wl, wd);
	// Without IN_DONT_FOLLOW the link resolves to "f", which is already watched, so its descriptor
	// comes back.
	vt_expect_ret("inotify-follow", in_add(fd, "/tmp/m/l", IN_ATTRIB | IN_MASK_ADD), wd);

	long wo = in_add(fd, "/tmp/m", IN_CREATE | IN_ONESHOT);
	vt_syscall1(__NR_close, vt_syscall3(__NR_open, "/tmp/m/g", O_CREAT | O_WRONLY, 0644));
	vt_syscall1(__NR_close, vt_syscall3(__NR_open, "/tmp/m/h", O_CREAT | O_WRONLY, 0644));
	n = read_masks(fd, m, w);
	// Creating "g" uses up the watch and queues IN_CREATE and IN_IGNORED; creating "h" adds
	// nothing.
	vt_result("inotify-oneshot", n == 2 && m[0] == IN_CREATE && w[0] == wo && m[1] == IN_IGNORED && w[1] == wo,
		  "n %d first %x", n, n ? m[0] : 0);
	vt_expect_ret("inotify-oneshot-gone", in_rm(fd, wo), -EINVAL);
	vt_syscall1(__NR_close, fd);
}

// Unmounting ends every watch on the file system: IN_UNMOUNT, then
// IN_IGNORED, for its root and for a file in it.
static void test_inotify_unmount(void)
{
	vt_syscall2(__NR_mkdir, "/tmp/um", 0755);
	vt_expect_ret("inotify-mount", vt_syscall6(__NR_mount, (long)"none", (long)"/tmp/um", (long)"ramfs", 0, 0, 0), 0);
	// The file is closed at once because an open one would keep the mount busy and make the
	// unmount fail.
	vt_syscall1(__NR_close, vt_syscall3(__NR_open, "/tmp/um/f", O_CREAT | O_WRONLY, 0644));
	long fd = in_init(IN_NONBLOCK);
	long wr = in_add(fd, "/tmp/um", IN_CREATE), wf = in_add(fd, "/tmp/um/f", IN_ATTRIB);
	vt_expect_ret("inotify-umount", vt_syscall2(__NR_umount, "/tmp/um", 0), 0);
	unsigned m[16];
	int w[16], n = read_masks(fd, m, w), unmounted = 0, ignored = 0;
	for (int i = 0; i < n; i++) {
		// Bit 1 stands for the root, 2 for the file, 4 for an unknown descriptor, and 8 is set
		// below for a record out of order. The two watches may end in either order, but each needs
		// IN_UNMOUNT before its IN_IGNORED. Both sets then reach 1 | 2 = 3, and with exactly 4
		// records none can be a repeat.
		int bit = w[i] == wr ? 1 : w[i] == wf ? 2 : 4;
		if (m[i] == IN_UNMOUNT && !(ignored & bit))
			unmounted |= bit;
		else if (m[i] == IN_IGNORED && (unmounted & bit))
			ignored |= bit;
		else
			unmounted |= 8;
	}
	vt_result("inotify-unmount", n == 4 && unmounted == 3 && ignored == 3, "n %d unmounted %x ignored %x", n,
		  unmounted, ignored);
	vt_syscall1(__NR_close, fd);
}

// Two instances watching one file hear the same changes, each under its own
// descriptor; one's reading leaves the other's queue as it was, where a
// repeat still merges with the change it kept.
static void test_inotify_two_instances(void)
{
	vt_syscall1(__NR_close, vt_syscall3(__NR_open, "/tmp/two", O_CREAT | O_WRONLY, 0644));
	long a = in_init(IN_NONBLOCK), b = in_init(IN_NONBLOCK);
	long wa = in_add(a, "/tmp/two", IN_MODIFY | IN_ACCESS);
	in_add(b, "/tmp", IN_DELETE);	/* b's descriptors differ from a's */
	long wb = in_add(b, "/tmp/two", IN_MODIFY | IN_ACCESS);
	long f = vt_syscall3(__NR_open, "/tmp/two", O_RDWR, 0);
	char c;
	unsigned m[16];
	int w[16];
	vt_syscall3(__NR_write, f, "x", 1);
	int n = read_masks(a, m, w);
	vt_result("inotify-two-first", wa != wb && n == 1 && m[0] == IN_MODIFY && w[0] == wa, "n %d wd %d", n,
		  n ? w[0] : 0);
	vt_syscall3(__NR_write, f, "y", 1);
	vt_syscall4(__NR_pread64, f, &c, 1, 0);
	n = read_masks(b, m, w);
	// Instance b has not been read yet, so its two writes merge into one IN_MODIFY ahead of the
	// IN_ACCESS. Instance a gave up its first IN_MODIFY earlier, so the second write queues a
	// fresh one there.
	vt_result("inotify-two-other", n == 2 && m[0] == IN_MODIFY && w[0] == wb && m[1] == IN_ACCESS && w[1] == wb,
		  "n %d first %x wd %d", n, n ? m[0] : 0, n ? w[0] : 0);
	n = read_masks(a, m, w);
	vt_result("inotify-two-again", n == 2 && m[0] == IN_MODIFY && w[0] == wa && m[1] == IN_ACCESS && w[1] == wa,
		  "n %d first %x wd %d", n, n ? m[0] : 0, n ? w[0] : 0);
	vt_syscall1(__NR_close, f);
	vt_syscall1(__NR_close, b);
	vt_syscall1(__NR_close, a);
	vt_syscall1(__NR_unlink, "/tmp/two");
}

// Changed by the signal handler, so volatile makes each check load the current value.
static volatile int sigio_count;
static void on_sigio(int sig) { sigio_count++; }

static void test_dnotify(void)
{
	// The handler goes in before any request, since an unhandled SIGIO would end the process.
	signal(SIGIO, on_sigio);
	vt_syscall2(__NR_mkdir, "/tmp/dn", 0755);
	long d = vt_syscall3(__NR_open, "/tmp/dn", O_RDONLY | O_DIRECTORY, 0);
	vt_expect_ret("dnotify-set", vt_syscall3(__NR_fcntl, d, F_NOTIFY, DN_CREATE), 0);
	long f = vt_syscall3(__NR_open, "/tmp/dn/x", O_CREAT | O_WRONLY, 0644);
	vt_syscall1(__NR_close, f);
	f = vt_syscall3(__NR_open, "/tmp/dn/y", O_CREAT | O_WRONLY, 0644);
	vt_syscall1(__NR_close, f);
	// Without DN_MULTISHOT the request is spent on creating "x", so creating "y" sends nothing.
	vt_result("dnotify-one-shot", sigio_count == 1, "signals %d", sigio_count);

	sigio_count = 0;
	vt_syscall3(__NR_fcntl, d, F_NOTIFY, DN_MODIFY | DN_MULTISHOT);
	for (int i = 0; i < 3; i++) {
		f = vt_syscall3(__NR_open, "/tmp/dn/x", O_WRONLY, 0);
		vt_syscall3(__NR_write, f, "z", 1);
		vt_syscall1(__NR_close, f);
	}
	vt_result("dnotify-multishot", sigio_count == 3, "signals %d", sigio_count);

	sigio_count = 0;
	// An empty event mask cancels the multishot request, so the following write must leave the
	// count at 0.
	vt_expect_ret("dnotify-remove", vt_syscall3(__NR_fcntl, d, F_NOTIFY, 0), 0);
	f = vt_syscall3(__NR_open, "/tmp/dn/x", O_WRONLY, 0);
	vt_syscall3(__NR_write, f, "z", 1);
	vt_syscall1(__NR_close, f);
	vt_result("dnotify-removed", sigio_count == 0, "signals %d", sigio_count);
	f = vt_syscall3(__NR_open, "/tmp/dn/x", O_RDONLY, 0);
	vt_expect_ret("dnotify-not-dir", vt_syscall3(__NR_fcntl, f, F_NOTIFY, DN_CREATE), -ENOTDIR);
	vt_syscall1(__NR_close, f);

	// Closing the directory descriptor drops the request.
	vt_syscall3(__NR_fcntl, d, F_NOTIFY, DN_CREATE | DN_MULTISHOT);
	// The duplicate shares the open file with d, and closing either one drops the request. d stays
	// open until the end, so the silence when "z" is created comes from closing d2 alone.
	long d2 = vt_syscall1(__NR_dup, d);
	vt_syscall1(__NR_close, d2);
	f = vt_syscall3(__NR_open, "/tmp/dn/z", O_CREAT | O_WRONLY, 0644);
	vt_syscall1(__NR_close, f);
	vt_result("dnotify-close-drops", sigio_count == 0, "signals %d", sigio_count);
	vt_syscall1(__NR_close, d);
}

int main(void)
{
	test_inotify_sequence();
	test_inotify_watch_masks();
	test_inotify_unmount();
	test_inotify_two_instances();
	test_dnotify();
	vt_end();
}
