// Writes on an NTFS volume the host's mkntfs and ntfscp made, on the AHCI
// disk: data overwritten in place, files extended with new clusters and
// truncated, resident values written in their record or moved out of it,
// holes of a sparse file filled (also in a file whose runs continue in a
// second extent record), a file whose data lies in an extent record
// changed, all read back through a remount. The
// host then runs ntfsfix and ntfscat on the disk
// (tests/machine/ntfs_disk_check.py).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>
#include "vorix/blk_abi.h"
#include "vt.h"

#define MS_RDONLY 1

static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *opts)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)opts, 0);
}
static long sys_umount(const char *dir) { return vt_syscall2(__NR_umount, dir, 0); }

static unsigned char buf[200000], back[200000];

// The pattern the host expects: byte i of a stretch is (i * 7 + seed).
static void pattern(unsigned char *p, long n, int seed)
{
	for (long i = 0; i < n; i++)
		p[i] = (unsigned char)(i * 7 + seed);
}

static int overwrite(const char *path, long off, long len, int seed)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	pattern(buf, len, seed);
	long n = pwrite(fd, buf, len, off);
	int err = n < 0 ? -errno : n != len ? -EIO : 0;
	if (!err && fsync(fd) < 0)
		err = -errno;
	close(fd);
	return err;
}

static int verify(const char *path, long off, long len, int seed)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	pattern(buf, len, seed);
	long n = pread(fd, back, len, off);
	close(fd);
	return n == len && !memcmp(buf, back, len) ? 0 : -EIO;
}

static int zeros(const char *path, long off, long len)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n = pread(fd, back, len, off);
	close(fd);
	if (n != len)
		return -EIO;
	for (long i = 0; i < len; i++)
		if (back[i])
			return -EIO;
	return 0;
}

// Bytes [off, off + strlen(want)) of path hold want.
static int holds(const char *path, long off, const char *want)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long len = strlen(want);
	long n = pread(fd, back, len, off);
	close(fd);
	return n == len && !memcmp(back, want, len) ? 0 : -EIO;
}

int main(void)
{
	mkdir("/mnt", 0755);
	vt_expect_ret("rw-mount", sys_mount("/dev/sda", "/mnt", "ntfs", 0, "nls=utf8"), 0);
	// Past the initialized size, inside a block read from disk.
	vt_expect_ret("uninitialized-tail-zero", zeros("/mnt/sparse.bin", 9000, 12288 - 9000), 0);
	vt_expect_ret("overwrite-big", overwrite("/mnt/big.bin", 5000, 100000, 3), 0);
	vt_expect_ret("overwrite-big-read", verify("/mnt/big.bin", 5000, 100000, 3), 0);
	vt_expect_ret("overwrite-sparse-data", overwrite("/mnt/sparse.bin", 100, 1000, 5), 0);
	struct stat st;
	int fd;
	stat("/mnt/big.bin", &st);
	// 716877 bytes in 176 clusters: the file grows to 719877 in place,
	// not past the allocation's 720896.
	vt_expect_ret("extend-in-allocation", overwrite("/mnt/big.bin", st.st_size, 3000, 11), 0);
	// A write past the allocation gets new clusters for the rest.
	fd = open("/mnt/big.bin", O_WRONLY);
	pattern(buf, 2000, 1);
	long n = fd < 0 ? -errno : pwrite(fd, buf, 2000, 719877);
	if (fd >= 0)
		close(fd);
	vt_result("extend-past-allocation", n == 2000, "pwrite %ld errno %d", n, errno);
	// A write well past the end: what lies between reads as zeros.
	vt_expect_ret("extend-with-gap", overwrite("/mnt/big.bin", 800000, 5000, 13), 0);
	vt_expect_ret("gap-reads-zero", zeros("/mnt/big.bin", 721877, 800000 - 721877), 0);
	stat("/mnt/big.bin", &st);
	vt_result("size-grown", st.st_size == 805000 && st.st_blocks == 806912 / 512, "size %ld blocks %ld",
		  (long)st.st_size, (long)st.st_blocks);
	vt_expect_ret("truncate-shrink", truncate("/mnt/big.bin", 802000) < 0 ? -errno : 0, 0);
	stat("/mnt/big.bin", &st);
	vt_result("shrunk", st.st_size == 802000 && st.st_blocks == 802816 / 512, "size %ld blocks %ld",
		  (long)st.st_size, (long)st.st_blocks);
	vt_expect_ret("truncate-grow", truncate("/mnt/big.bin", 810000) < 0 ? -errno : 0, 0);
	vt_expect_ret("grown-tail-zero", zeros("/mnt/big.bin", 802000, 8000), 0);
	// A last append within one page: only its own commit moves the sizes.
	vt_expect_ret("append-in-page", overwrite("/mnt/big.bin", 810000, 100, 17), 0);
	// Resident values: written in the record while they fit, moved to
	// clusters when they no longer do.
	vt_expect_ret("resident-overwrite", overwrite("/mnt/hello.txt", 0, 5, 1), 0);
	vt_expect_ret("resident-overwrite-read", verify("/mnt/hello.txt", 0, 5, 1), 0);
	vt_expect_ret("resident-overwrite-rest", holds("/mnt/hello.txt", 5, " from the host.\n"), 0);
	vt_expect_ret("resident-grow", overwrite("/mnt/entry-000.dat", 7, 200, 21), 0);
	vt_expect_ret("resident-grow-head", holds("/mnt/entry-000.dat", 0, "file 0\n"), 0);
	vt_expect_ret("resident-grow-read", verify("/mnt/entry-000.dat", 7, 200, 21), 0);
	vt_expect_ret("resident-gap", overwrite("/mnt/entry-002.dat", 100, 10, 25), 0);
	vt_expect_ret("resident-gap-zero", zeros("/mnt/entry-002.dat", 21, 79), 0);
	vt_expect_ret("resident-to-nonresident", overwrite("/mnt/entry-001.dat", 14, 10000, 23), 0);
	vt_expect_ret("converted-read", verify("/mnt/entry-001.dat", 14, 10000, 23), 0);
	vt_expect_ret("converted-head", holds("/mnt/entry-001.dat", 0, "file 1\nfile 1\n"), 0);
	stat("/mnt/entry-001.dat", &st);
	vt_result("converted-size", st.st_size == 10014 && st.st_blocks == 12288 / 512, "size %ld blocks %ld",
		  (long)st.st_size, (long)st.st_blocks);
	// A write whose source turns unreadable keeps the clusters it was
	// given for the whole request; a truncate that grows the file into
	// fewer clusters gives the rest back.
	char *half = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (half != MAP_FAILED) {
		pattern((unsigned char *)half + 4096 - 1000, 1000, 27);
		munmap(half + 4096, 4096);
		fd = open("/mnt/entry-001.dat", O_WRONLY);
		n = fd < 0 ? -errno : pwrite(fd, half + 4096 - 1000, 12000, 10014);
		if (fd >= 0)
			close(fd);
		munmap(half, 4096);
		stat("/mnt/entry-001.dat", &st);
		vt_result("short-write-allocation", n == 1000 && st.st_size == 11014 && st.st_blocks == 24576 / 512,
			  "pwrite %ld size %ld blocks %ld", n, (long)st.st_size, (long)st.st_blocks);
	} else {
		vt_result("short-write-allocation", 0, "mmap errno %d", errno);
	}
	vt_expect_ret("truncate-grow-fewer-clusters", truncate("/mnt/entry-001.dat", 11100) < 0 ? -errno : 0, 0);
	stat("/mnt/entry-001.dat", &st);
	vt_result("excess-clusters-freed", st.st_size == 11100 && st.st_blocks == 12288 / 512, "size %ld blocks %ld",
		  (long)st.st_size, (long)st.st_blocks);
	vt_expect_ret("short-write-read", verify("/mnt/entry-001.dat", 10014, 1000, 27), 0);
	vt_expect_ret("truncate-grow-fewer-zero", zeros("/mnt/entry-001.dat", 11014, 86), 0);
	// A page of a resident file written through a mapping goes back to
	// the record.
	fd = open("/mnt/entry-004.dat", O_RDWR);
	char *map = fd < 0 ? MAP_FAILED : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map != MAP_FAILED) {
		map[0] = 'F';
		vt_expect_ret("resident-mmap-sync", msync(map, 4096, MS_SYNC) < 0 ? -errno : 0, 0);
		munmap(map, 4096);
	} else {
		vt_result("resident-mmap-sync", 0, "fd %d errno %d", fd, errno);
	}
	if (fd >= 0)
		close(fd);
	// Each hole cluster the write touches gets a cluster of its own.
	vt_expect_ret("sparse-hole-fill", overwrite("/mnt/sparse.bin", 200000, 1000, 9), 0);
	vt_expect_ret("sparse-hole-read", verify("/mnt/sparse.bin", 200000, 1000, 9), 0);
	vt_expect_ret("sparse-hole-around", zeros("/mnt/sparse.bin", 196608, 200000 - 196608), 0);
	vt_expect_ret("sparse-hole-after", zeros("/mnt/sparse.bin", 201000, 204800 - 201000), 0);
	// Resident values cut and grown in their record, and grown past it.
	vt_expect_ret("resident-truncate", truncate("/mnt/hello.txt", 2) < 0 ? -errno : 0, 0);
	stat("/mnt/hello.txt", &st);
	vt_result("resident-truncated", st.st_size == 2 && verify("/mnt/hello.txt", 0, 2, 1) == 0, "size %ld",
		  (long)st.st_size);
	vt_expect_ret("resident-truncate-grow", truncate("/mnt/entry-002.dat", 150) < 0 ? -errno : 0, 0);
	vt_expect_ret("resident-truncate-grow-zero", zeros("/mnt/entry-002.dat", 110, 40), 0);
	vt_expect_ret("resident-truncate-convert", truncate("/mnt/entry-003.dat", 5000) < 0 ? -errno : 0, 0);
	vt_expect_ret("resident-truncate-convert-zero", zeros("/mnt/entry-003.dat", 28, 5000 - 28), 0);
	vt_expect_ret("resident-truncate-convert-head", holds("/mnt/entry-003.dat", 0, "file 3\nfile 3\n"), 0);
	stat("/mnt/entry-003.dat", &st);
	vt_result("resident-truncate-converted", st.st_size == 5000 && st.st_blocks == 8192 / 512,
		  "size %ld blocks %ld", (long)st.st_size, (long)st.st_blocks);
	// A sparse file cut inside a hole frees nothing; grown again it gets
	// a real cluster, counted in its blocks.
	stat("/mnt/sparse.bin", &st);
	long sparse_blocks = st.st_blocks;
	vt_expect_ret("sparse-truncate", truncate("/mnt/sparse.bin", 300000) < 0 ? -errno : 0, 0);
	vt_expect_ret("sparse-truncate-grow", truncate("/mnt/sparse.bin", 305000) < 0 ? -errno : 0, 0);
	// Cut back, the real cluster just gained goes again; then once more.
	vt_expect_ret("sparse-truncate-real", truncate("/mnt/sparse.bin", 302000) < 0 ? -errno : 0, 0);
	stat("/mnt/sparse.bin", &st);
	vt_result("sparse-truncated-blocks", st.st_blocks == sparse_blocks, "blocks %ld (were %ld)", (long)st.st_blocks,
		  sparse_blocks);
	vt_expect_ret("sparse-truncate-regrow", truncate("/mnt/sparse.bin", 305000) < 0 ? -errno : 0, 0);
	stat("/mnt/sparse.bin", &st);
	vt_result("sparse-sizes", st.st_size == 305000 && st.st_blocks == sparse_blocks + 4096 / 512,
		  "size %ld blocks %ld (were %ld)", (long)st.st_size, (long)st.st_blocks, sparse_blocks);
	vt_expect_ret("sparse-grown-zero", zeros("/mnt/sparse.bin", 201000, 305000 - 201000), 0);
	// Writes of several segments, each run across page boundaries: the
	// first moves a resident value out of its record, the second grows
	// the clusters it got.
	static const struct {
		long off;
		long len[3];
		int seed[3];
	} vecs[] = {
		{8, {3000, 5000, 2500}, {31, 33, 35}},
		{10508, {1000, 4000, 1500}, {37, 39, 41}},
	};
	for (unsigned v = 0; v < sizeof(vecs) / sizeof(vecs[0]); v++) {
		struct iovec iov[3];
		long total = 0;
		for (int k = 0; k < 3; k++) {
			pattern(buf + total, vecs[v].len[k], vecs[v].seed[k]);
			iov[k].iov_base = buf + total;
			iov[k].iov_len = vecs[v].len[k];
			total += vecs[v].len[k];
		}
		fd = open("/mnt/entry-010.dat", O_WRONLY);
		n = fd < 0 ? -errno : pwritev(fd, iov, 3, vecs[v].off);
		if (fd >= 0)
			close(fd);
		vt_result(v ? "writev-grow" : "writev-convert", n == total, "pwritev %ld errno %d", n, errno);
		long at = vecs[v].off;
		for (int k = 0; k < 3; k++) {
			vt_expect_ret(v ? "writev-grow-read" : "writev-convert-read",
				      verify("/mnt/entry-010.dat", at, vecs[v].len[k], vecs[v].seed[k]), 0);
			at += vecs[v].len[k];
		}
	}
	vt_expect_ret("writev-head", holds("/mnt/entry-010.dat", 0, "file 10\n"), 0);
	stat("/mnt/entry-010.dat", &st);
	vt_result("writev-size", st.st_size == 17008 && st.st_blocks == 20480 / 512, "size %ld blocks %ld",
		  (long)st.st_size, (long)st.st_blocks);
	// A source that turns unreadable part-way: the bytes before it are
	// written and counted, nothing after them; a source unreadable from
	// its start writes nothing.
	char *src = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (src != MAP_FAILED) {
		pattern((unsigned char *)src + 4096 - 1000, 1000, 43);
		munmap(src + 4096, 4096);
		fd = open("/mnt/entry-012.dat", O_WRONLY);
		n = fd < 0 ? -errno : pwrite(fd, src + 4096 - 1000, 3000, 24);
		vt_result("short-source", n == 1000, "pwrite %ld errno %d", n, errno);
		n = fd < 0 ? -errno : pwrite(fd, src + 4096, 100, 1024);
		vt_result("unreadable-source", n < 0 && errno == EFAULT, "pwrite %ld errno %d", n, errno);
		if (fd >= 0)
			close(fd);
		munmap(src, 4096);
	} else {
		vt_result("short-source", 0, "mmap errno %d", errno);
	}
	stat("/mnt/entry-012.dat", &st);
	vt_result("short-source-size", st.st_size == 1024, "size %ld", (long)st.st_size);
	vt_expect_ret("short-source-read", verify("/mnt/entry-012.dat", 24, 1000, 43), 0);
	// A write far past what the volume can allocate, starting inside the
	// file's allocation, is cut at the allocation's end.
	const long huge = 16L << 20;
	unsigned char *big = mmap(NULL, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (big != MAP_FAILED) {
		pattern(big, 100, 45);
		fd = open("/mnt/entry-012.dat", O_WRONLY);
		n = fd < 0 ? -errno : pwrite(fd, big, huge, 4096 - 100);
		if (fd >= 0)
			close(fd);
		munmap(big, huge);
		vt_result("nospace-cut", n == 100, "pwrite %ld errno %d", n, errno);
	} else {
		vt_result("nospace-cut", 0, "mmap errno %d", errno);
	}
	stat("/mnt/entry-012.dat", &st);
	vt_result("nospace-cut-size", st.st_size == 4096 && st.st_blocks == 4096 / 512, "size %ld blocks %ld",
		  (long)st.st_size, (long)st.st_blocks);
	vt_expect_ret("nospace-cut-read", verify("/mnt/entry-012.dat", 3996, 100, 45), 0);
	vt_expect_ret("nospace-cut-gap", zeros("/mnt/entry-012.dat", 1024, 3996 - 1024), 0);
	// frag.bin is sparse, its runs continued in a second $DATA extent in
	// another record: a hole filled in the second extent, the last one
	// extended, the size cut inside the last cluster and grown again. A
	// hole in the first extent, whose base record is full, and cutting
	// clusters out are refused.
	const long fsz = 320 * 4096;
	vt_expect_ret("extents-hole-full", overwrite("/mnt/frag.bin", 3 * 4096 + 100, 1000, 51), -EOPNOTSUPP);
	vt_expect_ret("extents-hole-full-read", zeros("/mnt/frag.bin", 3 * 4096, 4096), 0);
	vt_expect_ret("extents-hole-last", overwrite("/mnt/frag.bin", 299 * 4096 + 7, 1000, 53), 0);
	vt_expect_ret("extents-extend", overwrite("/mnt/frag.bin", fsz + 3000, 2000, 55), 0);
	vt_expect_ret("extents-truncate-size", truncate("/mnt/frag.bin", fsz + 4500) < 0 ? -errno : 0, 0);
	vt_expect_ret("extents-truncate-alloc", truncate("/mnt/frag.bin", 4096) < 0 ? -errno : 0, -EOPNOTSUPP);
	vt_expect_ret("extents-truncate-grow", truncate("/mnt/frag.bin", fsz + 12000) < 0 ? -errno : 0, 0);
	// Cut and grown again inside the last cluster: only the size moves,
	// in the first extent.
	vt_expect_ret("extents-truncate-cut", truncate("/mnt/frag.bin", fsz + 11000) < 0 ? -errno : 0, 0);
	vt_expect_ret("extents-truncate-regrow", truncate("/mnt/frag.bin", fsz + 12200) < 0 ? -errno : 0, 0);
	stat("/mnt/frag.bin", &st);
	vt_result("extents-size", st.st_size == fsz + 12200, "size %ld", (long)st.st_size);
	// moved.bin's $DATA lies wholly in an extent record: overwritten,
	// extended and truncated there.
	vt_expect_ret("extent-record-overwrite", overwrite("/mnt/moved.bin", 100, 500, 61), 0);
	vt_expect_ret("extent-record-extend", overwrite("/mnt/moved.bin", 3000, 6000, 63), 0);
	vt_expect_ret("extent-record-truncate", truncate("/mnt/moved.bin", 5000) < 0 ? -errno : 0, 0);
	// Then written through a loop device, the page cache's own write
	// path: the initialized size it raises lands in the extent record.
	vt_expect_ret("extent-record-grow", truncate("/mnt/moved.bin", 8192) < 0 ? -errno : 0, 0);
	{
		int back = open("/mnt/moved.bin", O_RDWR);
		int lo = open("/dev/loop0", O_RDWR);
		long r = back < 0 || lo < 0 ? -EBADF : ioctl(lo, LOOP_SET_FD, back) < 0 ? -errno : 0;
		vt_expect_ret("extent-record-loop", r, 0);
		if (!r) {
			pattern(buf, 512, 65);
			n = pwrite(lo, buf, 512, 7168);
			int synced = n == 512 ? fsync(lo) : -1;
			vt_result("extent-record-loop-write", n == 512 && !synced, "pwrite %ld errno %d", n, errno);
			ioctl(lo, LOOP_CLR_FD, 0);
		}
		if (lo >= 0)
			close(lo);
		if (back >= 0)
			close(back);
	}
	fd = open("/mnt/new.txt", O_CREAT | O_WRONLY, 0644);
	vt_result("create-refused", fd < 0, "fd %d", fd);
	vt_expect_ret("rw-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("ro-mount", sys_mount("/dev/sda", "/mnt", "ntfs", MS_RDONLY, "nls=utf8"), 0);
	vt_expect_ret("after-remount-big", verify("/mnt/big.bin", 5000, 100000, 3), 0);
	vt_expect_ret("after-remount-sparse", verify("/mnt/sparse.bin", 100, 1000, 5), 0);
	vt_expect_ret("after-remount-grown", verify("/mnt/big.bin", 716877, 3000, 11), 0);
	vt_expect_ret("after-remount-extended", verify("/mnt/big.bin", 719877, 2000, 1), 0);
	vt_expect_ret("after-remount-gap", zeros("/mnt/big.bin", 721877, 800000 - 721877), 0);
	vt_expect_ret("after-remount-tail", verify("/mnt/big.bin", 800000, 2000, 13), 0);
	vt_expect_ret("after-remount-grown-tail", zeros("/mnt/big.bin", 802000, 8000), 0);
	vt_expect_ret("after-remount-append", verify("/mnt/big.bin", 810000, 100, 17), 0);
	stat("/mnt/big.bin", &st);
	vt_result("after-remount-size", st.st_size == 810100, "size %ld", (long)st.st_size);
	vt_expect_ret("after-remount-resident", verify("/mnt/hello.txt", 0, 2, 1), 0);
	vt_expect_ret("after-remount-grown-resident", verify("/mnt/entry-000.dat", 7, 200, 21), 0);
	vt_expect_ret("after-remount-gap-resident", verify("/mnt/entry-002.dat", 100, 10, 25), 0);
	vt_expect_ret("after-remount-converted", verify("/mnt/entry-001.dat", 14, 10000, 23), 0);
	vt_expect_ret("after-remount-short-write", verify("/mnt/entry-001.dat", 10014, 1000, 27), 0);
	stat("/mnt/entry-001.dat", &st);
	vt_result("after-remount-excess-freed", st.st_size == 11100 && st.st_blocks == 12288 / 512,
		  "size %ld blocks %ld", (long)st.st_size, (long)st.st_blocks);
	vt_expect_ret("after-remount-hole", verify("/mnt/sparse.bin", 200000, 1000, 9), 0);
	vt_expect_ret("after-remount-sparse-tail", zeros("/mnt/sparse.bin", 201000, 305000 - 201000), 0);
	vt_expect_ret("after-remount-mapped", holds("/mnt/entry-004.dat", 0, "File 4\nfile 4\n"), 0);
	vt_expect_ret("after-remount-truncated", zeros("/mnt/entry-003.dat", 28, 5000 - 28), 0);
	stat("/mnt/hello.txt", &st);
	vt_result("after-remount-resident-size", st.st_size == 2, "size %ld", (long)st.st_size);
	vt_expect_ret("after-remount-writev", verify("/mnt/entry-010.dat", 10508 + 1000, 4000, 39), 0);
	vt_expect_ret("after-remount-short-source", verify("/mnt/entry-012.dat", 24, 1000, 43), 0);
	vt_expect_ret("after-remount-extents-full", zeros("/mnt/frag.bin", 3 * 4096, 4096), 0);
	vt_expect_ret("after-remount-extents-last", verify("/mnt/frag.bin", 299 * 4096 + 7, 1000, 53), 0);
	vt_expect_ret("after-remount-extents-around", zeros("/mnt/frag.bin", 299 * 4096 + 1007, 4096 - 1007), 0);
	vt_expect_ret("after-remount-extents-extended", verify("/mnt/frag.bin", fsz + 3000, 1500, 55), 0);
	vt_expect_ret("after-remount-extents-tail", zeros("/mnt/frag.bin", fsz + 4500, 12200 - 4500), 0);
	vt_expect_ret("after-remount-extent-record", verify("/mnt/moved.bin", 100, 500, 61), 0);
	vt_expect_ret("after-remount-extent-record-grown", verify("/mnt/moved.bin", 3000, 2000, 63), 0);
	vt_expect_ret("after-remount-extent-record-gap", zeros("/mnt/moved.bin", 5000, 7168 - 5000), 0);
	vt_expect_ret("after-remount-extent-record-loop", verify("/mnt/moved.bin", 7168, 512, 65), 0);
	stat("/mnt/moved.bin", &st);
	vt_result("after-remount-extent-record-size", st.st_size == 8192 && st.st_blocks == 8192 / 512,
		  "size %ld blocks %ld", (long)st.st_size, (long)st.st_blocks);
	stat("/mnt/frag.bin", &st);
	vt_result("after-remount-extents-size", st.st_size == fsz + 12200, "size %ld", (long)st.st_size);
	vt_expect_ret("ro-umount", sys_umount("/mnt"), 0);
	// frag.bin's initialized size (fsz + 4500) ends inside a block whose
	// rest on disk still holds what the truncate cut off; with the page
	// read afresh, a write just below it must not bring that back.
	vt_expect_ret("init-mount", sys_mount("/dev/sda", "/mnt", "ntfs", 0, "nls=utf8"), 0);
	vt_expect_ret("init-straddle-write", overwrite("/mnt/frag.bin", fsz + 4400, 50, 67), 0);
	vt_expect_ret("init-straddle-zeros", zeros("/mnt/frag.bin", fsz + 4500, 12200 - 4500), 0);
	vt_expect_ret("init-straddle-kept", verify("/mnt/frag.bin", fsz + 4400, 50, 67), 0);
	vt_expect_ret("init-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("init-ro-mount", sys_mount("/dev/sda", "/mnt", "ntfs", MS_RDONLY, "nls=utf8"), 0);
	vt_expect_ret("init-straddle-zeros-on-disk", zeros("/mnt/frag.bin", fsz + 4500, 12200 - 4500), 0);
	vt_expect_ret("init-ro-umount", sys_umount("/mnt"), 0);
	vt_end();
	return 0;
}
