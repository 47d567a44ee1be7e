// Loop devices over a file on tmpfs: a partitioned image shows sfdisk's
// partitions in /proc/partitions; attach refusals; status records, size
// limits and capacity, also asked through a partition; data through a
// partition reaches the file on fsync; the XOR transfer, its key kept
// from other users, and status changes under running writes; a shrunken
// file gives I/O errors, not stale data; read-only devices and replacing
// their file; a backing file opened for direct I/O; autoclear; the
// refusals of each request, and of a detach while others have it open.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "vorix/blk_abi.h"
#include "vt.h"
#include "blkstat.h"

#define EPERM 1
#define EBUSY 16
#define EINVAL 22
#define ENXIO 6
#define EOVERFLOW 75

struct loop_info64 {
	unsigned long long lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
	unsigned lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	unsigned char lo_file_name[64], lo_crypt_name[64], lo_encrypt_key[32];
	unsigned long long lo_init[2];
};
_Static_assert(sizeof(struct loop_info64) == 232, "loop_info64");
struct loop_info_old {
	int lo_number;
	unsigned long long lo_device, lo_inode, lo_rdevice;
	int lo_offset, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	char lo_name[64];
	unsigned char lo_encrypt_key[32];
	unsigned long long lo_init[2];
	char reserved[4];
};
_Static_assert(sizeof(struct loop_info_old) == 168, "loop_info");

static long io(int fd, unsigned long cmd, long arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }

static long status(int fd, struct loop_info64 *i) { return io(fd, LOOP_GET_STATUS64, (long)i); }

static long set_status(int fd, unsigned long long off, unsigned long long limit, unsigned type, const char *key,
		       unsigned keysize, unsigned flags)
{
	struct loop_info64 i;
	memset(&i, 0, sizeof(i));
	i.lo_offset = off;
	i.lo_sizelimit = limit;
	i.lo_encrypt_type = type;
	i.lo_encrypt_key_size = keysize;
	i.lo_flags = flags;
	if (key)
		memcpy(i.lo_encrypt_key, key, keysize > 32 ? 32 : keysize);
	return io(fd, LOOP_SET_STATUS64, (long)&i);
}

static unsigned long long size64(int fd)
{
	unsigned long long s = 0;
	io(fd, BLKGETSIZE64, (long)&s);
	return s;
}

static char *slurp(const char *path)
{
	static char buf[1 << 16];
	int fd = open(path, O_RDONLY);
	long n = 0, r;
	if (fd < 0)
		return NULL;
	while ((r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	return buf;
}

static void drop_caches(void)
{
	int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (write(dc, "3\n", 2) != 2)
		vt_result("drop caches", 0, "write failed");
	close(dc);
}

static void copy(const char *from, const char *to)
{
	static char buf[1 << 16];
	int in = open(from, O_RDONLY), out = open(to, O_RDWR | O_CREAT | O_TRUNC, 0600);
	long r;
	while ((r = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, (size_t)r) != r)
			break;
	close(in);
	close(out);
}

static unsigned char pat(long off) { return (unsigned char)(off * 5 + off / 512 + 3); }

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0, 0);
	copy("/disk.img", "/tmp/img");
	copy("/disk.img", "/tmp/img2");

	// An unbound device's queue files work before any file gives it a
	// request path.
	static const struct {
		const char *file, *set, *shown;
	} knobs[] = {{"nomerges", "1", "1\n"}, {"nomerges", "0", "0\n"}, {"rotational", "0", "0\n"}};
	for (unsigned i = 0; i < sizeof(knobs) / sizeof(knobs[0]); i++) {
		char path[64];
		snprintf(path, sizeof(path), "/sys/block/loop2/queue/%s", knobs[i].file);
		int fd = open(path, O_WRONLY);
		long w = write(fd, knobs[i].set, 1);
		close(fd);
		char *shown = slurp(path);
		vt_result("unbound queue file", w == 1 && shown && !strcmp(shown, knobs[i].shown), "%s=%s: %ld, %s",
			  knobs[i].file, knobs[i].set, w, shown ? shown : "(none)");
	}

	// A queue without requests has no scheduler and no request limit.
	char *sched = slurp("/sys/block/loop2/queue/scheduler");
	vt_result("bio-based queue scheduler", sched && !strcmp(sched, "none\n"), "%s", sched ? sched : "(none)");
	vt_expect_ret("bio-based queue nr_requests", vt_write_file("/sys/block/loop2/queue/nr_requests", "64"), -EINVAL);

	int lo = open("/dev/loop0", O_RDWR), img = open("/tmp/img", O_RDWR);
	vt_expect_ret("attach", io(lo, LOOP_SET_FD, img), 0);
	vt_expect_ret("attach twice", io(lo, LOOP_SET_FD, img), -EBUSY);
	vt_result("size of the file", size64(lo) == 4 << 20, "%llu", size64(lo));

	// sfdisk's partitions as the loop device shows them.
	char *parts = slurp("/proc/partitions");
	FILE *ex = fopen("/disk.expect", "r");
	int n, nparts = 0;
	long start, size;
	while (ex && fscanf(ex, "%d %ld %ld", &n, &start, &size) == 3) {
		char line[80];
		snprintf(line, sizeof(line), "   7  %7d %10ld loop0p%d\n", n, size / 2, n);
		vt_result("listed in /proc/partitions", parts && strstr(parts, line), "no \"%s\" in\n%s", line, parts);
		nparts++;
	}
	vt_result("sfdisk's listing read", nparts == 4, "%d", nparts);

	// Attaching refusals on another device.
	int lo1 = open("/dev/loop1", O_RDWR), lo2 = open("/dev/loop2", O_RDWR), dir = open("/tmp", O_RDONLY);
	vt_expect_ret("a loop device on itself", io(lo1, LOOP_SET_FD, lo1), -EBUSY);
	vt_expect_ret("over an unbound loop device", io(lo1, LOOP_SET_FD, lo2), -EINVAL);
	vt_expect_ret("over a directory", io(lo1, LOOP_SET_FD, dir), -EINVAL);
	vt_expect_ret("over a closed descriptor", io(lo1, LOOP_SET_FD, 99), -9);
	struct loop_info64 st;
	vt_expect_ret("status of an unbound device", status(lo1, &st), -ENXIO);
	vt_expect_ret("detach of an unbound device", io(lo1, LOOP_CLR_FD, 0), -ENXIO);
	vt_expect_ret("capacity of an unbound device", io(lo1, LOOP_SET_CAPACITY, 0), -ENXIO);
	vt_expect_ret("replace on an unbound device", io(lo1, LOOP_CHANGE_FD, img), -ENXIO);
	close(dir);
	close(lo2);

	// A device opened without write permission is bound read-only,
	// whatever the file allows.
	int rlo = open("/dev/loop2", O_RDONLY), rof2 = 0;
	vt_expect_ret("attach through a read-only open", io(rlo, LOOP_SET_FD, img), 0);
	status(rlo, &st);
	io(rlo, BLKROGET, (long)&rof2);
	vt_result("bound read-only", (st.lo_flags & 1) && rof2 == 1, "flags %#x, BLKROGET %d", st.lo_flags, rof2);
	vt_expect_ret("detach it", io(rlo, LOOP_CLR_FD, 0), 0);
	close(rlo);

	// Devices past the first eight are made when first opened.
	vt_result("loop9 not made yet", access("/sys/block/loop9", F_OK) != 0, "listed");
	int lo9 = open("/dev/loop9", O_RDWR);
	vt_result("loop9 made at its open", lo9 >= 0 && access("/sys/block/loop9", F_OK) == 0, "fd %d", lo9);
	vt_expect_ret("loop9 unbound", status(lo9, &st), -ENXIO);
	close(lo9);

	// Status records.
	vt_expect_ret("status", status(lo, &st), 0);
	vt_result("status reports the device", st.lo_number == 0 && st.lo_offset == 0 && !(st.lo_flags & 1),
		  "number %u offset %llu flags %#x", st.lo_number, st.lo_offset, st.lo_flags);
	struct stat fst;
	fstat(img, &fst);
	vt_result("status names the backing file",
		  st.lo_inode == fst.st_ino && st.lo_device == fst.st_dev && st.lo_rdevice == 0,
		  "inode %llu dev %#llx rdev %#llx, file %lu %#lx", st.lo_inode, st.lo_device, st.lo_rdevice,
		  (unsigned long)fst.st_ino, (unsigned long)fst.st_dev);
	vt_expect_ret("status into no record", io(lo, LOOP_GET_STATUS64, 0), -EINVAL);
	vt_expect_ret("old status into no record", io(lo, LOOP_GET_STATUS, 0), -EINVAL);
	unsigned flags0 = st.lo_flags;
	static const struct {
		const char *name;
		unsigned long long off, limit;
		unsigned type, keysize, flags;
		long want;
		unsigned long long size;
	} sets[] = {
		{"offset 1024", 1024, 0, 0, 0, 0, 0, (4 << 20) - 1024},
		{"size limit 4096", 1024, 4096, 0, 0, 0, 0, 4096},
		{"key size 33", 0, 0, 0, 33, 0, -EINVAL, 4096},
		{"XOR without a key", 0, 0, 1, 0, 0, -EINVAL, 4096},
		{"back to the whole file", 0, 0, 0, 0, 0, 0, 4 << 20},
	};
	for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		unsigned long long before = size64(lo);
		vt_expect_ret(sets[i].name, set_status(lo, sets[i].off, sets[i].limit, sets[i].type, "k", sets[i].keysize,
						       sets[i].flags),
			      sets[i].want);
		char *sectors = slurp("/sys/block/loop0/size");
		vt_result("disk capacity at once", sectors && strtoull(sectors, NULL, 10) == sets[i].size / 512,
			  "%s, want %llu", sectors ? sectors : "(none)", sets[i].size / 512);
		vt_result("device size not yet", size64(lo) == before, "%llu, was %llu", size64(lo), before);
		vt_expect_ret("capacity", io(lo, LOOP_SET_CAPACITY, 0), 0);
		vt_result("size after it", size64(lo) == sets[i].size, "%llu, want %llu", size64(lo), sets[i].size);
	}
	// A refused transfer leaves none, not a plain copy, until a status
	// call succeeds.
	static char page[4096] __attribute__((aligned(4096)));
	// Until LOOP_SET_CAPACITY the block device keeps its larger size: a
	// write past a new size limit fails there, the file beyond unchanged.
	vt_expect_ret("size limit 4096 once more", set_status(lo, 0, 4096, 0, NULL, 0, 0), 0);
	int dwr = open("/dev/loop0", O_RDWR | O_DIRECT);
	memset(page, 0x77, sizeof(page));
	vt_expect_ret("write past the limit", pwrite(dwr, page, 4096, 8192), -1);
	close(dwr);
	static char past[4096];
	vt_expect_ret("file past the limit read", pread(img, past, 4096, 8192), 4096);
	vt_result("file past the limit unchanged", past[0] != 0x77 && past[4095] != 0x77, "written");
	vt_expect_ret("whole file once more", set_status(lo, 0, 0, 0, NULL, 0, 0), 0);
	vt_expect_ret("XOR without a key again", set_status(lo, 0, 0, 1, NULL, 0, 0), -EINVAL);
	// Past the page cache: a page of the device still in another
	// processor's LRU add vector is not dropped by drop_caches.
	int dlo = open("/dev/loop0", O_RDONLY | O_DIRECT);
	vt_expect_ret("read with no transfer", pread(dlo, page, 4096, 0), -1);
	close(dlo);
	vt_expect_ret("plain copy back", set_status(lo, 0, 0, 0, NULL, 0, 0), 0);
	vt_expect_ret("read with it", pread(lo, page, 4096, 0), 4096);
	vt_expect_ret("flags 7", set_status(lo, 0, 0, 0, NULL, 0, 7), 0);
	status(lo, &st);
	vt_result("only autoclear taken", st.lo_flags == (flags0 | 4), "%#x", st.lo_flags);
	vt_expect_ret("flags 0", set_status(lo, 0, 0, 0, NULL, 0, 0), 0);
	vt_expect_ret("offset 2^31", set_status(lo, 1ULL << 31, 0, 0, NULL, 0, 0), 0);
	struct loop_info_old old;
	memset(&old, 0xee, sizeof(old));
	vt_expect_ret("old record cannot hold it", io(lo, LOOP_GET_STATUS, (long)&old), -EOVERFLOW);
	vt_result("nothing copied", old.lo_number == (int)0xeeeeeeee && old.lo_name[0] == (char)0xee, "number %#x",
		  old.lo_number);
	vt_expect_ret("the 64-bit record can", status(lo, &st), 0);
	vt_result("offset reported", st.lo_offset == 1ULL << 31, "%llu", st.lo_offset);
	memset(&old, 0, sizeof(old));
	strcpy(old.lo_name, "backing");
	vt_expect_ret("old set status", io(lo, LOOP_SET_STATUS, (long)&old), 0);
	vt_expect_ret("old get status", io(lo, LOOP_GET_STATUS, (long)&old), 0);
	vt_result("old name round trip", !strcmp(old.lo_name, "backing") && old.lo_offset == 0, "%s %d", old.lo_name,
		  old.lo_offset);
	vt_expect_ret("capacity back", io(lo, LOOP_SET_CAPACITY, 0), 0);
	// Asked through a partition the capacity is still the whole device's:
	// the partition keeps its own size, and so its bounds.
	int pcap = open("/dev/loop0p1", O_RDWR);
	unsigned long long p1size = size64(pcap);
	vt_expect_ret("size limit 3 MiB", set_status(lo, 0, 3 << 20, 0, NULL, 0, 0), 0);
	vt_expect_ret("capacity through loop0p1", io(pcap, LOOP_SET_CAPACITY, 0), 0);
	vt_result("loop0p1 keeps its size", p1size && size64(pcap) == p1size, "%llu, was %llu", size64(pcap), p1size);
	vt_result("loop0 takes the new one", size64(lo) == 3 << 20, "%llu", size64(lo));
	vt_expect_ret("whole file for the partitions", set_status(lo, 0, 0, 0, NULL, 0, 0), 0);
	vt_expect_ret("capacity back through loop0p1", io(pcap, LOOP_SET_CAPACITY, 0), 0);
	vt_result("loop0 whole again", size64(lo) == 4 << 20, "%llu", size64(lo));
	close(pcap);

	// Data through a partition reaches the file on fsync.
	static unsigned char buf[1024 * 512], back[1024 * 512];
	for (long i = 0; i < (long)sizeof(buf); i++)
		buf[i] = pat(i);
	int p5 = open("/dev/loop0p5", O_RDWR);
	unsigned long w5 = stat_field("/sys/block/loop0/loop0p5/stat", 6);
	vt_expect_ret("write through loop0p5", pwrite(p5, buf, sizeof(buf), 0), (long)sizeof(buf));
	vt_expect_ret("fsync", fsync(p5), 0);
	unsigned long w5b = stat_field("/sys/block/loop0/loop0p5/stat", 6);
	vt_result("loop0p5's written sectors count it", w5 != ~0ul && w5b >= w5 + 1024, "%lu -> %lu", w5, w5b);
	vt_expect_ret("backing file read", pread(img, back, sizeof(back), 2176L * 512), (long)sizeof(back));
	vt_result("the file holds it", !memcmp(buf, back, sizeof(buf)), "differs");
	for (long i = 0; i < 4096; i++)
		buf[i] = (unsigned char)~pat(i);
	int p1 = open("/dev/loop0p1", O_RDWR);
	vt_expect_ret("write through loop0p1", pwrite(p1, buf, 4096, 0), 4096);
	vt_expect_ret("sync", vt_syscall0(__NR_sync), 0);
	vt_expect_ret("backing file read after sync", pread(img, back, 4096, 64L * 512), 4096);
	vt_result("sync reached the file", !memcmp(buf, back, 4096), "differs");
	close(p1);
	for (long i = 0; i < (long)sizeof(buf); i++)
		buf[i] = pat(i);
	vt_expect_ret("re-read with a partition open", io(lo, BLKRRPART, 0), -EBUSY);
	close(p5);
	vt_expect_ret("re-read", io(lo, BLKRRPART, 0), 0);

	// XOR with a 3-byte key: the file holds the masked bytes, the device
	// the plain ones.
	vt_expect_ret("XOR key", set_status(lo, 0, 0, 1, "abc", 3, 0), 0);
	memset(&st, 0, sizeof(st));
	status(lo, &st);
	vt_result("key reported with the capability",
		  st.lo_encrypt_type == 1 && st.lo_encrypt_key_size == 3 && !memcmp(st.lo_encrypt_key, "abc\0", 4),
		  "type %u size %u key %02x %02x %02x", st.lo_encrypt_type, st.lo_encrypt_key_size, st.lo_encrypt_key[0],
		  st.lo_encrypt_key[1], st.lo_encrypt_key[2]);
	vt_expect_ret("write masked", pwrite(lo, buf, 1024, 3264L * 512), 1024);
	vt_expect_ret("fsync masked", fsync(lo), 0);
	vt_expect_ret("file read", pread(img, back, 1024, 3264L * 512), 1024);
	int masked = 1;
	for (int i = 0; i < 1024; i++)
		masked &= back[i] == (unsigned char)(buf[i] ^ "abc"[(i & 511) % 3]);
	vt_result("file bytes masked by the key", masked, "differ");
	drop_caches();
	vt_expect_ret("read through the device", pread(lo, back, 1024, 3264L * 512), 1024);
	vt_result("device bytes plain", !memcmp(buf, back, 1024), "differ");
	// At an offset off the sector grid the device's pages straddle the
	// file's: the bytes still come back as written.
	vt_expect_ret("XOR key at offset 100", set_status(lo, 100, 0, 1, "abc", 3, 0), 0);
	vt_expect_ret("write masked at offset 100", pwrite(lo, buf, 8192, 1L << 20), 8192);
	vt_expect_ret("fsync at offset 100", fsync(lo), 0);
	drop_caches();
	memset(back, 0, 8192);
	vt_expect_ret("read at offset 100", pread(lo, back, 8192, 1L << 20), 8192);
	vt_result("device bytes plain at offset 100", !memcmp(buf, back, 8192), "differ");
	// The key is its setter's: another user without the capability may
	// not change the status nor read the key back; nor may a reader
	// recompute the size.
	int rdonly = open("/dev/loop0", O_RDONLY);
	pid_t other = fork();
	if (other == 0) {
		struct loop_info64 s;
		memset(&s, 0xff, sizeof(s));
		if (vt_syscall3(__NR_setresuid, 1000, 1000, 1000))
			_exit(100);
		int bad = (set_status(lo, 0, 0, 0, NULL, 0, 0) != -EPERM) | (status(lo, &s) != 0) << 1 |
			  (s.lo_encrypt_type != 1 || s.lo_encrypt_key_size != 0) << 2 |
			  (io(rdonly, LOOP_SET_CAPACITY, 0) != -EPERM) << 3 | (io(lo, LOOP_SET_CAPACITY, 0) != 0) << 4;
		for (int i = 0; i < 32; i++)
			bad |= (s.lo_encrypt_key[i] != 0) << 5;
		_exit(bad);
	}
	int ost = -1;
	waitpid(other, &ost, 0);
	close(rdonly);
	vt_result("another user and the key", WIFEXITED(ost) && WEXITSTATUS(ost) == 0, "status %#x", ost);
	vt_expect_ret("no transfer", set_status(lo, 0, 0, 0, NULL, 0, 0), 0);
	static const struct {
		const char *name;
		unsigned uid;
		long want;
	} keyed[] = {
		{"a user sets a key", 1000, 0},
		{"its owner changes it", 1000, 0},
		{"another user may not", 1001, -EPERM},
	};
	for (unsigned i = 0; i < sizeof(keyed) / sizeof(keyed[0]); i++) {
		pid_t user = fork();
		if (user == 0) {
			if (vt_syscall3(__NR_setresuid, keyed[i].uid, keyed[i].uid, keyed[i].uid))
				_exit(100);
			_exit(set_status(lo, 0, 0, 1, "xyz", 3, 0) == keyed[i].want ? 0 : 1);
		}
		int ust = -1;
		waitpid(user, &ust, 0);
		vt_result(keyed[i].name, WIFEXITED(ust) && WEXITSTATUS(ust) == 0, "status %#x", ust);
	}
	vt_expect_ret("the capability overrides the owner", set_status(lo, 0, 0, 0, NULL, 0, 0), 0);

	// Status changes while another process writes: each change lands
	// between two bios, so no bio meets a transfer half set up.
	pid_t writer = fork();
	if (writer == 0) {
		static char z[65536];
		int bad = 0;
		for (int i = 0; i < 200; i++)
			bad += pwrite(lo, z, sizeof(z), 1 << 20) != (long)sizeof(z) || fsync(lo);
		_exit(bad ? 1 : 0);
	}
	int changes = 0, refused = 0, wst = -1;
	while (waitpid(writer, &wst, WNOHANG) == 0) {
		refused += set_status(lo, 0, 0, changes & 1, "k", changes & 1, 0) != 0;
		changes++;
	}
	vt_result("status changes under writes", !refused && WIFEXITED(wst) && WEXITSTATUS(wst) == 0,
		  "%d changes, %d refused, writer status %x", changes, refused, wst);
	vt_expect_ret("no transfer again", set_status(lo, 0, 0, 0, NULL, 0, 0), 0);

	// A file that shrinks under the device gives errors, not old data.
	vt_expect_ret("file cut to 2 MiB", ftruncate(img, 2 << 20), 0);
	drop_caches();
	vt_expect_ret("read past the new end", pread(lo, back, 4096, 3 << 20), -1);
	vt_expect_ret("read before it", pread(lo, back, 4096, 1 << 20), 4096);
	vt_expect_ret("file restored", ftruncate(img, 4 << 20), 0);
	vt_expect_ret("replace on a writable device", io(lo, LOOP_CHANGE_FD, img), -EINVAL);
	int second = open("/dev/loop0", O_RDONLY);
	vt_expect_ret("detach with another opener", io(lo, LOOP_CLR_FD, 0), -EBUSY);
	close(second);
	vt_expect_ret("detach", io(lo, LOOP_CLR_FD, 0), 0);
	vt_result("detached size", size64(lo) == 0, "%llu", size64(lo));

	// Read-only devices and replacing their file.
	int ro = open("/tmp/img", O_RDONLY), ro2 = open("/tmp/img2", O_RDONLY);
	vt_expect_ret("attach read-only", io(lo, LOOP_SET_FD, ro), 0);
	int rof = 0;
	vt_expect_ret("BLKROGET", io(lo, BLKROGET, (long)&rof), 0);
	vt_result("device read-only", rof == 1, "%d", rof);
	vt_expect_ret("grow the other file", ftruncate(open("/tmp/img2", O_RDWR), 8 << 20), 0);
	vt_expect_ret("replace with a larger file", io(lo, LOOP_CHANGE_FD, ro2), -EINVAL);
	vt_expect_ret("replace with a closed descriptor", io(lo, LOOP_CHANGE_FD, 99), -9);
	int tmpdir = open("/tmp", O_RDONLY);
	vt_expect_ret("replace with a directory", io(lo, LOOP_CHANGE_FD, tmpdir), -EINVAL);
	close(tmpdir);
	vt_expect_ret("shrink it back", truncate("/tmp/img2", 4 << 20), 0);
	// Its own node has the same size, as has a device over it: either
	// would leave its thread waiting on its own bios.
	vt_expect_ret("replace with its own node", io(lo, LOOP_CHANGE_FD, lo), -EBUSY);
	int l0ro = open("/dev/loop0", O_RDONLY);
	vt_expect_ret("loop1 over loop0", io(lo1, LOOP_SET_FD, l0ro), 0);
	vt_expect_ret("replace with a device over it", io(lo, LOOP_CHANGE_FD, lo1), -EBUSY);
	vt_expect_ret("loop1 detached", io(lo1, LOOP_CLR_FD, 0), 0);
	close(l0ro);
	vt_expect_ret("replace with a same-size file", io(lo, LOOP_CHANGE_FD, ro2), 0);
	struct loop_info64 st2;
	status(lo, &st2);
	vt_result("new file in use", st2.lo_inode != st.lo_inode, "inode %llu", st2.lo_inode);

	// A backing file opened for direct I/O: the device's thread reads it
	// through the page cache all the same.
	int l0direct = open("/dev/loop0", O_RDONLY | O_DIRECT);
	vt_expect_ret("loop1 over loop0 opened for direct I/O", io(lo1, LOOP_SET_FD, l0direct), 0);
	vt_expect_ret("read loop0", pread(lo, buf, 4096, 2176L * 512), 4096);
	memset(back, 0, 4096);
	vt_expect_ret("read through it", pread(lo1, back, 4096, 2176L * 512), 4096);
	vt_result("the data of the device below", !memcmp(buf, back, 4096), "differs");
	vt_expect_ret("loop1 detached again", io(lo1, LOOP_CLR_FD, 0), 0);
	close(l0direct);
	// Nor does a file opened only for writing give its bytes away.
	int wronly = open("/tmp/img2", O_WRONLY);
	vt_expect_ret("loop1 over a write-only file", io(lo1, LOOP_SET_FD, wronly), 0);
	vt_expect_ret("read refused", pread(lo1, back, 4096, 0), -1);
	vt_expect_ret("loop1 detached once more", io(lo1, LOOP_CLR_FD, 0), 0);
	close(wronly);

	// Autoclear: the last close detaches.
	vt_expect_ret("autoclear", set_status(lo, 0, 0, 0, NULL, 0, 4), 0);
	close(lo);
	lo = open("/dev/loop0", O_RDWR);
	vt_expect_ret("detached at the last close", status(lo, &st), -ENXIO);
	close(lo1);

	// Detached and bound to another file through a partition node, the
	// sole opener: what that partition cached of the first file is gone.
	vt_expect_ret("bound for the partitions", io(lo, LOOP_SET_FD, img), 0);
	close(lo);
	int pp = open("/dev/loop0p1", O_RDWR);
	static char first[4096], again[4096], want[4096];
	vt_expect_ret("loop0p1 read", pread(pp, first, 4096, 0), 4096);
	vt_expect_ret("detach through loop0p1", io(pp, LOOP_CLR_FD, 0), 0);
	vt_expect_ret("attach through loop0p1", io(pp, LOOP_SET_FD, ro2), 0);
	vt_expect_ret("the other file read", pread(ro2, want, 4096, 64L * 512), 4096);
	vt_expect_ret("loop0p1 read again", pread(pp, again, 4096, 0), 4096);
	vt_result("the files differ there", memcmp(first, want, 4096), "same");
	vt_result("loop0p1 shows the other file", !memcmp(again, want, 4096), "stale");
	vt_expect_ret("detached through loop0p1 again", io(pp, LOOP_CLR_FD, 0), 0);
	close(pp);
	vt_end();
	return 0;
}
