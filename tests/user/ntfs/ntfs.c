// NTFS volumes written by mkntfs and ntfscp on the host, on RAM disks: the
// root directory listed (hundreds of entries, so index blocks), every file
// read back against the host's checksums (a long Unicode name, a sparse
// file, compressed files), lookups by other case, writes refused on a
// read-only mount, a dirty volume mounted read-only, and damaged volumes
// refused at mount without a crash.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include "vorix/mman.h"
#include "vt.h"
#include "vt_files.h"

#define MS_RDONLY 1
#define MS_REMOUNT 32


// Every file the list gives for this image reads back with its checksum,
// and the listing holds exactly the list's names.
static void check_volume(const char *image, const char *mnt)
{
	FILE *f = fopen("/images/ntfs.list", "r");
	char line[1024];
	int files = 0, bad = 0;
	while (f && fgets(line, sizeof(line), f)) {
		char *img = strtok(line, "\t"), *name = strtok(NULL, "\t"), *size = strtok(NULL, "\t"),
		     *sum = strtok(NULL, "\t\n");
		if (!img || !name || !size || !sum || strcmp(img, image))
			continue;
		files++;
		char full[600];
		snprintf(full, sizeof(full), "%s/%s", mnt, name);
		struct stat st;
		long got = -1;
		// Odd-sized reads cross page and compression-block boundaries.
		long long h = file_sum_chunked(full, files % 2 ? sizeof(buf) : 4099, &got);
		if (stat(full, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size != atol(size) || got != atol(size) ||
		    h != (long long)strtoul(sum, NULL, 16)) {
			vt_printf("ntfs: %s: size %ld sum %llx (want %s %s)\n", name, got, h, size, sum);
			bad++;
		}
	}
	if (f)
		fclose(f);
	char name[64];
	snprintf(name, sizeof(name), "%s-files", image);
	vt_result(name, files > 2 && bad == 0, "%d of %d files differ", bad, files);

	DIR *d = opendir(mnt);
	int n = 0, dots = 0;
	struct dirent *de;
	while (d && (de = readdir(d))) {
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
			dots++;
		else if (de->d_name[0] == '$')
			bad++;
		else
			n++;
	}
	if (d)
		closedir(d);
	snprintf(name, sizeof(name), "%s-listing", image);
	vt_result(name, n == files && dots == 2 && bad == 0, "%d names for %d files, %d dots", n, files, dots);
}

static void bad_volume(const char *img, const char *name)
{
	vt_expect_ret(name, copy_image(img, "/dev/ram2") == 0 ? sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, NULL)
							       : -1,
		      -EINVAL);
}

// m-plain.img with the 64-bit values of a patch file written over it: a
// $Bitmap too short for the volume's clusters fails the mount.
static void bitmap_too_short(void)
{
	int err = copy_image("/images/m-plain.img", "/dev/ram2");
	FILE *f = fopen("/images/m-bad-bitmap.patch", "r");
	int fd = open("/dev/ram2", O_WRONLY);
	long long off, v;
	int n = 0;
	while (!err && f && fd >= 0 && fscanf(f, "%lld %lld", &off, &v) == 2)
		err = pwrite(fd, &v, 8, off) == 8 ? 0 : -1, n++;
	if (f)
		fclose(f);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("bitmap-too-short", !err && n == 2 ? sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, NULL) : -1,
		      -EINVAL);
}

// A damaged primary boot sector with a backup in the middle of the
// device (the image's own backup is at its end, before the RAM disk's):
// read-only the backup serves; read-write it also mends the primary.
static void boot_sector_recovery(void)
{
	char sector[512];
	int fd = open("/images/m-bad-boot.img", O_RDONLY);
	int ok = fd >= 0 && pread(fd, sector, 512, (8 << 20) - 512) == 512;
	if (fd >= 0)
		close(fd);
	fd = open("/dev/ram2", O_WRONLY);
	off_t half = 0;
	if (fd >= 0)
		half = lseek(fd, 0, SEEK_END) / 2;
	ok = ok && fd >= 0 && pwrite(fd, sector, 512, half) == 512 && fsync(fd) == 0;
	if (fd >= 0)
		close(fd);
	if (vt_expect_ret("boot-backup-placed", ok, 1) != 1)
		return;
	vt_expect_ret("boot-backup-ro", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, "errors=recover"), 0);
	sys_umount("/mnt");
	vt_expect_ret("boot-still-bad", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, NULL), -EINVAL);
	vt_expect_ret("boot-backup-rw", sys_mount("/dev/ram2", "/mnt", "ntfs", 0, "errors=recover"), 0);
	sys_umount("/mnt");
	vt_expect_ret("boot-mended", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, NULL), 0);
	sys_umount("/mnt");
}

// The device holds exactly the image's bytes.
static int same_as_image(const char *img, const char *dev)
{
	static char a[65536], b[65536];
	int fi = open(img, O_RDONLY), fd = open(dev, O_RDONLY);
	int ret = fi < 0 || fd < 0 ? -errno : 0;
	for (long n; !ret && (n = read(fi, a, sizeof(a))) > 0;)
		if (read(fd, b, n) != n || memcmp(a, b, n))
			ret = -EIO;
	if (fi >= 0)
		close(fi);
	if (fd >= 0)
		close(fd);
	return ret;
}

static int read_all(const char *path)
{
	static char chunk[65536];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		;
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

// A file truncated to nothing gives all its clusters back, and grows
// again from an empty runlist; the free count follows both.
static void truncate_to_zero_and_regrow(void)
{
	static char pat[5000], back[5000];
	struct statfs a, b, c;
	struct stat st;
	for (int i = 0; i < 5000; i++)
		pat[i] = (char)(i * 13 + 5);
	statfs("/mnt", &a);
	stat("/mnt/big.bin", &st);
	long had = (st.st_size + 4095) / 4096;
	vt_expect_ret("zero-truncate", truncate("/mnt/big.bin", 0) < 0 ? -errno : 0, 0);
	statfs("/mnt", &b);
	vt_result("zero-frees-all", stat("/mnt/big.bin", &st) == 0 && st.st_size == 0 && st.st_blocks == 0 &&
					    (long)(b.f_bfree - a.f_bfree) == had,
		  "size %ld blocks %ld freed %ld of %ld", (long)st.st_size, (long)st.st_blocks,
		  (long)(b.f_bfree - a.f_bfree), had);
	int fd = open("/mnt/big.bin", O_RDWR);
	long n = fd < 0 ? -errno : pwrite(fd, pat, sizeof(pat), 0);
	long m = fd < 0 ? -1 : pread(fd, back, sizeof(back), 0);
	if (fd >= 0)
		close(fd);
	statfs("/mnt", &c);
	vt_result("zero-regrow", n == 5000 && m == 5000 && !memcmp(pat, back, 5000) && b.f_bfree - c.f_bfree == 2,
		  "pwrite %ld pread %ld used %ld", n, m, (long)(b.f_bfree - c.f_bfree));
}

// A directory index block with a torn sector: the names it holds are
// refused with EIO, those in the other blocks are found; nothing is
// written.
static void bad_index(void)
{
	struct stat st;
	vt_expect_ret("bad-index-copy", copy_image("/images/m-bad-index.img", "/dev/ram2"), 0);
	vt_expect_ret("bad-index-mount", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, "nls=utf8"), 0);
	int found = 0, refused = 0;
	for (int i = 0; i < 400; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/mnt/entry-%03d.dat", i);
		if (stat(name, &st) == 0)
			found++;
		else if (errno == EIO)
			refused++;
	}
	vt_result("bad-index-lookups", found > 0 && refused > 0 && found + refused == 400, "found %d refused %d",
		  found, refused);
	vt_expect_ret("bad-index-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("bad-index-unwritten", same_as_image("/images/m-bad-index.img", "/dev/ram2"), 0);
}

static int set_printk_ratelimit(const char *seconds)
{
	int fd = open("/proc/sys/kernel/printk_ratelimit", O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = write(fd, seconds, strlen(seconds)) < 0 ? -errno : 0;
	close(fd);
	return r;
}

// A directory whose index blocks are larger than a page cannot be read;
// the rest of the volume can, and nothing is written.
static void big_index_blocks(void)
{
	struct stat st;
	// Its message is checked on the console: not rate-limited here.
	vt_expect_ret("ext-8k-unlimited", set_printk_ratelimit("0"), 0);
	vt_expect_ret("ext-8k-copy", copy_image("/images/m-ext-8k.img", "/dev/ram2"), 0);
	vt_expect_ret("ext-8k-mount", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, "show_sys_files"), 0);
	vt_result("ext-8k-refused", stat("/mnt/$Extend", &st) < 0 && errno == EIO, "stat errno %d mode %o", errno,
		  st.st_mode);
	vt_expect_ret("ext-8k-others-read", read_all("/mnt/hello.txt"), 0);
	vt_expect_ret("ext-8k-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("ext-8k-unwritten", same_as_image("/images/m-ext-8k.img", "/dev/ram2"), 0);
	vt_expect_ret("ext-8k-limited", set_printk_ratelimit("5"), 0);
}

// Damaged files on a volume that mounts: each is refused with EIO, the
// rest reads, and a read-only mount writes nothing.
static void bad_files(void)
{
	struct stat st;
	vt_expect_ret("bad-files-copy", copy_image("/images/m-bad-files.img", "/dev/ram2"), 0);
	vt_expect_ret("bad-files-mount", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, "nls=utf8"), 0);
	vt_expect_ret("bad-files-run-past-volume", read_all("/mnt/big.bin"), -EIO);
	vt_result("bad-files-attr-length", stat("/mnt/hello.txt", &st) < 0 && errno == EIO, "errno %d", errno);
	vt_result("bad-files-torn-record", stat("/mnt/entry-002.dat", &st) < 0 && errno == EIO, "errno %d", errno);
	vt_result("bad-files-short-name-wraps", stat("/mnt/moved.bin", &st) < 0 && errno == EIO, "errno %d", errno);
	vt_result("bad-files-pairs-over-compressed-size", stat("/mnt/sparse.bin", &st) < 0 && errno == EIO,
		  "errno %d blocks %lld", errno, (long long)st.st_blocks);
	vt_expect_ret("bad-files-others-read", read_all("/mnt/entry-003.dat"), 0);
	// The torn record's neighbours share its page and stay readable.
	for (int i = 0; i < 8; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/mnt/entry-%03d.dat", i);
		if (i != 2)
			vt_expect_ret("bad-files-neighbour-read", read_all(name), 0);
	}
	vt_expect_ret("bad-files-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("bad-files-unwritten", same_as_image("/images/m-bad-files.img", "/dev/ram2"), 0);
}

// On 16 KiB clusters: a byte written into a hole gets a cluster whose
// other bytes read as zeros from the disk, though the free space held
// garbage; a resident value grown past its record lands in two clusters.
static void big_cluster_writes(void)
{
	static unsigned char pat[20000], back[3 * 16384];
	for (int i = 0; i < 20000; i++)
		pat[i] = (unsigned char)(i * 13 + 1);
	vt_expect_ret("c16k-copy", copy_image("/images/m-c16k.img", "/dev/ram2"), 0);
	vt_expect_ret("c16k-mount-rw", sys_mount("/dev/ram2", "/mnt", "ntfs", 0, NULL), 0);
	int fd = open("/mnt/sparse.bin", O_WRONLY);
	long n = fd < 0 ? -errno : pwrite(fd, "Z", 1, 100000);
	vt_result("c16k-hole-write", n == 1 && fsync(fd) == 0, "fd %d pwrite %ld errno %d", fd, n, errno);
	if (fd >= 0)
		close(fd);
	fd = open("/mnt/small.txt", O_WRONLY);
	n = fd < 0 ? -errno : pwrite(fd, pat, sizeof(pat), 5);
	vt_result("c16k-resident-grow", n == (long)sizeof(pat), "fd %d pwrite %ld errno %d", fd, n, errno);
	if (fd >= 0)
		close(fd);
	// Holes filled at every other cluster until the record has no room
	// for the runs: that write is refused and gives its cluster back.
	struct statfs sa, sb;
	struct stat st;
	long blocks0 = stat("/mnt/sparse.bin", &st) == 0 ? st.st_blocks : -1, filled = 0;
	int werr = 0;
	statfs("/mnt", &sa);
	fd = open("/mnt/sparse.bin", O_WRONLY);
	for (long c = 8; fd >= 0 && c < 1024; c += 2, filled++)
		if (pwrite(fd, "Y", 1, c * 16384 + 7) != 1) {
			werr = errno;
			break;
		}
	vt_result("c16k-record-full", werr == EOPNOTSUPP && filled > 20, "errno %d after %ld holes", werr, filled);
	// The refused cluster is a hole again, not a cluster the runlist
	// still names.
	long again = fd < 0 ? -1 : pwrite(fd, "Y", 1, (8 + 2 * filled) * 16384 + 7);
	vt_result("c16k-record-still-full", again < 0 && errno == EOPNOTSUPP, "pwrite %ld errno %d", again, errno);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("c16k-umount-rw", sys_umount("/mnt"), 0);
	vt_expect_ret("c16k-mount-ro", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, NULL), 0);
	fd = open("/mnt/sparse.bin", O_RDONLY);
	n = fd < 0 ? -errno : pread(fd, back, sizeof(back), 5 * 16384);
	int stray = -1;
	for (long i = 0; n == (long)sizeof(back) && i < n; i++)
		if (back[i] != (i == 100000 - 5 * 16384 ? 'Z' : 0)) {
			stray = i;
			break;
		}
	vt_result("c16k-hole-cluster", n == (long)sizeof(back) && stray < 0, "pread %ld, byte %d differs", n, stray);
	if (fd >= 0)
		close(fd);
	statfs("/mnt", &sb);
	long blocks1 = stat("/mnt/sparse.bin", &st) == 0 ? st.st_blocks : -1;
	vt_result("c16k-filled-counted",
		  blocks1 - blocks0 == filled * 32 && (long long)(sa.f_bfree - sb.f_bfree) * (long long)sa.f_bsize == filled * 16384LL,
		  "blocks %ld -> %ld, free %lld -> %lld, %ld holes", blocks0, blocks1, (long long)sa.f_bfree,
		  (long long)sb.f_bfree, filled);
	fd = open("/mnt/sparse.bin", O_RDONLY);
	long bad = -1;
	for (long c = 8; fd >= 0 && c < 8 + 2 * (filled + 1); c++) {
		char ch = 0;
		if (pread(fd, &ch, 1, c * 16384 + 7) != 1 || ch != (c % 2 == 0 && c < 8 + 2 * filled ? 'Y' : 0)) {
			bad = c;
			break;
		}
	}
	vt_result("c16k-filled-read", fd >= 0 && bad < 0, "cluster %ld", bad);
	if (fd >= 0)
		close(fd);
	fd = open("/mnt/small.txt", O_RDONLY);
	n = fd < 0 ? -errno : pread(fd, back, sizeof(back), 0);
	vt_result("c16k-resident-moved", n == 20005 && !memcmp(back, "tiny\n", 5) && !memcmp(back + 5, pat, 20000),
		  "pread %ld", n);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("c16k-umount", sys_umount("/mnt"), 0);
}

// Compressed files are never written: data and size both refused. Last,
// as its messages would crowd out the ones the damaged volumes give.
// One page faulted in, without read-ahead, brings in every page of its
// compression block and none of the next block, whether the block is
// compressed, stored whole or sparse (zeros.bin: block 0 compressed, 1 to
// 3 holes, 4 compressed; random.bin's blocks do not compress).
static void compression_block_pages(void)
{
	static const struct {
		const char *name;
		long page, earlier; // a page an earlier row faulted in, or -1
		const char *what;
	} cases[] = {
		{"/mnt/text.txt", 37, -1, "comp-cb-compressed"},
		{"/mnt/random.bin", 5, -1, "comp-cb-stored"},
		{"/mnt/zeros.bin", 20, -1, "comp-cb-sparse"},
		{"/mnt/zeros.bin", 70, 20, "comp-cb-last"},
	};
	const long pg = 4096, cb = 16;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = open(cases[i].name, O_RDONLY);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) < 0) {
			vt_result(cases[i].what, 0, "open errno %d", errno);
			continue;
		}
		long pages = (st.st_size + pg - 1) / pg;
		long a = vt_syscall6(__NR_mmap, 0, pages * pg, PROT_READ, MAP_SHARED, fd, 0);
		unsigned char vec[256] = {0};
		long first = cases[i].page / cb * cb, end = first + cb < pages ? first + cb : pages;
		long efirst = cases[i].earlier / cb * cb, eend = cases[i].earlier < 0 ? efirst : efirst + cb;
		int ok = a > 0 && pages <= (long)sizeof(vec) && !vt_syscall3(__NR_madvise, a, pages * pg, MADV_RANDOM);
		volatile unsigned char c = ok ? ((unsigned char *)a)[cases[i].page * pg + 1] : 0;
		(void)c;
		ok = ok && !vt_syscall3(__NR_mincore, a, pages * pg, (long)vec);
		long wrong = -1;
		for (long p = 0; ok && p < pages && wrong < 0; p++)
			if ((vec[p] & 1) != ((p >= first && p < end) || (p >= efirst && p < eend)))
				wrong = p;
		vt_result(cases[i].what, ok && wrong < 0, "map %lx page %ld of %ld resident %d", a, wrong, pages,
			  wrong >= 0 ? vec[wrong] & 1 : -1);
		if (a > 0)
			vt_syscall2(__NR_munmap, a, pages * pg);
		close(fd);
	}
}

// A corrupt compression block fails its reads (with the decoder's
// EOVERFLOW) every time, its pages not kept as read, one whose stream
// ends early reads zeros after it, while the blocks around it read right; a
// compressed file whose initialized size ends inside a block reads zeros
// from there on.
static void compressed_damaged(void)
{
	vt_expect_ret("comp-bad-copy", copy_image("/images/m-comp-bad.img", "/dev/ram1"), 0);
	vt_expect_ret("comp-bad-mount", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_RDONLY, "nls=utf8"), 0);
	static char text[700000];
	long len = 0;
	for (int i = 0; i < 20000; i++)
		len += snprintf(text + len, sizeof(text) - len, "line %d of a compressible text\n", i);
	int fd = open("/mnt/text.txt", O_RDONLY);
	// What a read finds: the text, the decoder's refusal, or zeros.
	enum { TEXT, REFUSED, ZEROS };
	static const struct {
		long off;
		int want;
	} reads[] = {{0, TEXT},	       {65536 + 100, REFUSED}, {2 * 65536, TEXT}, {65536 + 9000, REFUSED},
		     {2 * 65536 + 5000, ZEROS}, {3 * 65536 - 100, ZEROS}, {3 * 65536, TEXT}};
	static const char zero[100];
	int bad = -1;
	for (unsigned i = 0; i < sizeof(reads) / sizeof(reads[0]) && bad < 0; i++) {
		errno = 0;
		long n = fd < 0 ? -1 : pread(fd, buf, 100, reads[i].off);
		if (reads[i].want == REFUSED ? n != -1 || errno != EOVERFLOW
					     : n != 100 || memcmp(buf, reads[i].want == TEXT ? text + reads[i].off : zero, 100))
			bad = (int)i;
	}
	vt_result("comp-bad-block", fd >= 0 && bad < 0, "fd %d read %d errno %d", fd, bad, errno);
	if (fd >= 0)
		close(fd);

	FILE *f = fopen("/images/ntfs.list", "r");
	char line[1024];
	int files = 0, ok = 0;
	while (f && fgets(line, sizeof(line), f)) {
		char *img = strtok(line, "\t"), *name = strtok(NULL, "\t"), *size = strtok(NULL, "\t"),
		     *sum = strtok(NULL, "\t\n");
		if (!img || !name || !size || !sum || strcmp(img, "m-comp-bad.img"))
			continue;
		char full[600];
		snprintf(full, sizeof(full), "/mnt/%s", name);
		long got = -1;
		long long h = file_sum_chunked(full, 4099, &got);
		files++;
		ok += got == atol(size) && h == (long long)strtoul(sum, NULL, 16);
		if (got != atol(size) || h != (long long)strtoul(sum, NULL, 16))
			vt_printf("ntfs: %s: size %ld sum %llx (want %s %s)\n", name, got, h, size, sum);
	}
	if (f)
		fclose(f);
	vt_result("comp-uninitialized-tail", files == 1 && ok == 1, "%d of %d files right", ok, files);
	vt_expect_ret("comp-bad-umount", sys_umount("/mnt"), 0);
}

// $AttrDef lets $DATA hold 64 bytes at most: a resident value grows up to
// that bound, not past it, and what was written stays.
static void attrdef_bounds(void)
{
	static const struct {
		long pos, len, want;
	} rows[] = {
		{21, 19, 19},	    // 40 bytes: inside the bound
		{40, 60, -EFBIG},   // 100 bytes: past it
		{0, 64, 64},	    // exactly the bound
		{60, 10, 4},	    // cut at the bound
		{64, 1, -EFBIG},
	};
	char buf[64], back[64];
	memset(buf, 'z', sizeof(buf));
	vt_expect_ret("attrdef-copy", copy_image("/images/m-attrdef.img", "/dev/ram2"), 0);
	vt_expect_ret("attrdef-mount-rw", sys_mount("/dev/ram2", "/mnt", "ntfs", 0, NULL), 0);
	int fd = open("/mnt/hello.txt", O_RDWR);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long n = fd < 0 ? -errno : pwrite(fd, buf, rows[i].len, rows[i].pos);
		if (n < 0)
			n = -errno;
		vt_result("attrdef-write", n == rows[i].want, "pwrite %ld at %ld: %ld", rows[i].len, rows[i].pos, n);
	}
	struct stat st;
	long m = fd < 0 ? -1 : pread(fd, back, sizeof(back), 0);
	vt_result("attrdef-size-kept", fstat(fd, &st) == 0 && st.st_size == 64 && m == 64 && !memcmp(back, buf, 64),
		  "size %ld pread %ld", (long)st.st_size, m);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("attrdef-truncate", truncate("/mnt/hello.txt", 65) < 0 ? -errno : 0, -EFBIG);
	vt_expect_ret("attrdef-umount", sys_umount("/mnt"), 0);
}

static void compressed_writes(void)
{
	vt_expect_ret("comp-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, "nls=utf8"), 0);
	int fd = open("/mnt/text.txt", O_WRONLY);
	long wn = fd < 0 ? -errno : pwrite(fd, "x", 1, 10);
	vt_result("comp-write-refused", wn < 0 && errno == EOPNOTSUPP, "fd %d pwrite %ld errno %d", fd, wn, errno);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("comp-truncate-refused", truncate("/mnt/text.txt", 10) < 0 ? -errno : 0, -EOPNOTSUPP);
	struct stat st;
	vt_result("comp-size-kept", stat("/mnt/text.txt", &st) == 0 && st.st_size > 10, "size %ld", (long)st.st_size);
	vt_expect_ret("comp-umount-rw", sys_umount("/mnt"), 0);
}

int main(void)
{
	mkdir("/mnt", 0755);
	mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, NULL);
	// Every message the cases expect must reach the console.
	int bfd = open("/proc/sys/kernel/printk_ratelimit_burst", O_WRONLY);
	if (bfd >= 0) {
		write(bfd, "100000", 6);
		close(bfd);
	}
	big_index_blocks();
	vt_expect_ret("plain-copy", copy_image("/images/m-plain.img", "/dev/ram0"), 0);
	vt_expect_ret("plain-mount", sys_mount("/dev/ram0", "/mnt", "ntfs", MS_RDONLY, "nls=utf8"), 0);
	check_volume("m-plain.img", "/mnt");
	struct stat st;
	// Names are found whatever their case, as the volume's upcase table
	// folds them.
	vt_result("plain-lookup-case", stat("/mnt/HELLO.TXT", &st) == 0 && st.st_size == 21, "stat errno %d", errno);
	// A name found in another case gets the name on disk, so every
	// spelling shares one dentry.
	{
		char link[64] = "";
		int fd = open("/mnt/HeLLo.TXT", O_RDONLY);
		char path[32];
		snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
		ssize_t n = fd < 0 ? -1 : readlink(path, link, sizeof(link) - 1);
		link[n > 0 ? n : 0] = 0;
		vt_result("plain-lookup-case-name", n > 0 && !strcmp(link, "/mnt/hello.txt"), "fd %d link '%s' errno %d",
			  fd, link, errno);
		if (fd >= 0)
			close(fd);
	}
	// Names that differ only in case: the name as written wins; another
	// case finds a Win32 name but never a POSIX one, and two Win32 names
	// it could mean are damage.
	static const struct {
		const char *path;
		int err;
		const char *text;
	} case_rows[] = {
		{"/mnt/Case.txt", 0, "upper\n"},
		{"/mnt/case.txt", 0, "lower case\n"},
		{"/mnt/CASE.TXT", ENOENT, NULL},
		{"/mnt/dup.txt", 0, "second\n"},
		{"/mnt/Dup.txt", 0, "first\n"},
		{"/mnt/DUP.TXT", 0, "first\n"},
		{"/mnt/dup.TXT", EIO, NULL},
	};
	for (unsigned i = 0; i < sizeof(case_rows) / sizeof(case_rows[0]); i++) {
		char got[32] = "";
		int cfd = open(case_rows[i].path, O_RDONLY);
		int e = cfd < 0 ? errno : 0;
		if (cfd >= 0) {
			ssize_t n = read(cfd, got, sizeof(got) - 1);
			got[n > 0 ? n : 0] = 0;
			close(cfd);
		}
		vt_result("case-variants", e == case_rows[i].err && (!case_rows[i].text || !strcmp(got, case_rows[i].text)),
			  "%s: errno %d, read '%s'", case_rows[i].path, e, got);
	}
	vt_result("plain-lookup-missing", stat("/mnt/entry-400.dat", &st) < 0 && errno == ENOENT, "errno %d", errno);
	vt_result("plain-root", stat("/mnt", &st) == 0 && S_ISDIR(st.st_mode), "root mode %o", st.st_mode);
	// A read-only volume grants no write permission, whatever the masks.
	vt_result("plain-ro-modes", stat("/mnt/hello.txt", &st) == 0 && (st.st_mode & 07777) == 0400 &&
					    stat("/mnt", &st) == 0 && (st.st_mode & 07777) == 0500,
		  "mode %o errno %d", st.st_mode, errno);
	int fd = open("/mnt/hello.txt", O_WRONLY);
	vt_result("plain-write-refused", fd < 0 && errno == EROFS, "open for writing: fd %d errno %d", fd, errno);
	fd = open("/mnt/new.txt", O_CREAT | O_WRONLY, 0644);
	vt_result("plain-create-refused", fd < 0 && errno == EROFS, "create: fd %d errno %d", fd, errno);
	struct statfs sfs;
	int sr = statfs("/mnt", &sfs);
	vt_result("plain-statfs", sr == 0 && sfs.f_type == 0x5346544e && sfs.f_bsize == 4096 &&
					  sfs.f_blocks == 2047 && sfs.f_bfree > 0 && sfs.f_bfree < sfs.f_blocks &&
					  sfs.f_ffree > 0 && sfs.f_ffree < sfs.f_files,
		  "statfs %d errno %d type %lx bsize %ld blocks %ld free %ld", sr, errno, (long)sfs.f_type, (long)sfs.f_bsize, (long)sfs.f_blocks,
		  (long)sfs.f_bfree);
	vt_expect_ret("plain-remount-rw", sys_mount("/dev/ram0", "/mnt", "ntfs", MS_REMOUNT, NULL), 0);
	vt_expect_ret("plain-remount-ro", sys_mount("/dev/ram0", "/mnt", "ntfs", MS_REMOUNT | MS_RDONLY, NULL), 0);
	vt_expect_ret("plain-umount", sys_umount("/mnt"), 0);
	// System files listed when asked for; names taken as written.
	vt_expect_ret("sys-mount", sys_mount("/dev/ram0", "/mnt", "ntfs", MS_RDONLY, "show_sys_files,case_sensitive=yes"), 0);
	vt_result("sys-listed", stat("/mnt/$MFT", &st) == 0 && stat("/mnt/$UpCase", &st) == 0, "errno %d", errno);
	// $Secure and the files in $Extend have no unnamed data: they read
	// as empty files, not as damage.
	static const char *const dataless[] = {"/mnt/$Secure", "/mnt/$Extend/$Quota", "/mnt/$Extend/$ObjId",
					       "/mnt/$Extend/$Reparse"};
	for (unsigned i = 0; i < sizeof(dataless) / sizeof(dataless[0]); i++)
		vt_result("sys-dataless", stat(dataless[i], &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0,
			  "%s: errno %d size %ld", dataless[i], errno, (long)st.st_size);
	DIR *d = opendir("/mnt");
	int sys = 0, dots = 0;
	struct dirent *de;
	while (d && (de = readdir(d))) {
		sys += !strcmp(de->d_name, "$MFT") || !strcmp(de->d_name, "$Volume");
		dots += !strcmp(de->d_name, ".");
	}
	if (d)
		closedir(d);
	vt_result("sys-in-listing", sys == 2 && dots == 1, "%d system names, %d dots", sys, dots);
	vt_result("case-sensitive-miss", stat("/mnt/HELLO.TXT", &st) < 0 && errno == ENOENT, "errno %d", errno);
	vt_result("case-sensitive-hit", stat("/mnt/hello.txt", &st) == 0, "errno %d", errno);
	char mounts[4096] = "";
	int mfd = open("/proc/mounts", O_RDONLY);
	long got = 0, r;
	while (mfd >= 0 && (r = read(mfd, mounts + got, sizeof(mounts) - 1 - got)) > 0)
		got += r;
	if (mfd >= 0)
		close(mfd);
	vt_result("sys-options-shown",
		  strstr(mounts, ",uid=0,gid=0,fmask=0177,dmask=077,nls=utf8") && strstr(mounts, ",case_sensitive,show_sys_files"),
		  "mounts: %s", mounts);
	vt_expect_ret("sys-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("plain-bad-option", sys_mount("/dev/ram0", "/mnt", "ntfs", MS_RDONLY, "frobnicate"), -EINVAL);
	// Option texts: accepted ones with what /proc/mounts then shows.
	static const struct {
		const char *opts;
		int ret;
		const char *shown;
	} opt_cases[] = {
		{"frobnicate,sloppy", 0, ",errors=continue,mft_zone_multiplier=1"},
		{"umask=022,fmask=0133", 0, ",fmask=0133,dmask=022,"},
		{"errors=recover,disable_sparse", 0, ",disable_sparse,errors=continue,errors=recover,"},
		{"errors=remount-ro,errors=panic", 0, ",errors=panic,errors=remount-ro,mft"},
		{"mft_zone_multiplier=7,show_sys_files", 0, ",show_sys_files,errors=continue,mft_zone_multiplier=1"},
		{"mft_zone_multiplier=3,posix=1,utf8", 0, "nls=utf8,errors=continue,mft_zone_multiplier=3"},
		{"show_sys_files=", -EINVAL, NULL},
		{"errors=never", -EINVAL, NULL},
		{"uid=12x", -EINVAL, NULL},
		{"nls=utf8,nls=klingon", 0, "nls=utf8"},
	};
	for (unsigned i = 0; i < sizeof(opt_cases) / sizeof(opt_cases[0]); i++) {
		long r = sys_mount("/dev/ram0", "/mnt", "ntfs", MS_RDONLY, opt_cases[i].opts);
		char mounts[4096] = "";
		if (r == 0) {
			int mfd = open("/proc/mounts", O_RDONLY);
			long got = 0, k;
			while (mfd >= 0 && (k = read(mfd, mounts + got, sizeof(mounts) - 1 - got)) > 0)
				got += k;
			if (mfd >= 0)
				close(mfd);
		}
		vt_result("mount-options", r == opt_cases[i].ret && (!opt_cases[i].shown || strstr(mounts, opt_cases[i].shown)),
			  "%s: %ld, mounts: %s", opt_cases[i].opts, r, mounts);
		if (r == 0) {
			// The multiplier of a mounted volume stays.
			if (strstr(opt_cases[i].opts, "mft_zone_multiplier=3")) {
				vt_expect_ret("remount-zone-multiplier",
					      sys_mount("/dev/ram0", "/mnt", "ntfs", MS_REMOUNT | MS_RDONLY, "mft_zone_multiplier=1"),
					      -EINVAL);
				// Named again it is accepted; a remount changes what it
				// names and keeps the rest.
				static const struct {
					const char *opts;
					const char *shown;
				} re_cases[] = {
					{"mft_zone_multiplier=3,umask=07", ",umask=07,nls=utf8,errors=continue,mft_zone_multiplier=3"},
					{"fmask=0133", ",fmask=0133,dmask=07,nls=utf8,errors=continue,mft_zone_multiplier=3"},
				};
				for (unsigned k = 0; k < sizeof(re_cases) / sizeof(re_cases[0]); k++) {
					long rr = sys_mount("/dev/ram0", "/mnt", "ntfs", MS_REMOUNT | MS_RDONLY, re_cases[k].opts);
					char after[4096] = "";
					int afd = open("/proc/mounts", O_RDONLY);
					long ag = 0, ak;
					while (afd >= 0 && (ak = read(afd, after + ag, sizeof(after) - 1 - ag)) > 0)
						ag += ak;
					if (afd >= 0)
						close(afd);
					vt_result("remount-options", rr == 0 && strstr(after, re_cases[k].shown), "%s: %ld, mounts: %s",
						  re_cases[k].opts, rr, after);
				}
			}
			sys_umount("/mnt");
		}
	}
	vt_expect_ret("plain-bad-nls", sys_mount("/dev/ram0", "/mnt", "ntfs", MS_RDONLY, "nls=klingon"), -EINVAL);
	vt_expect_ret("plain-mount-rw", sys_mount("/dev/ram0", "/mnt", "ntfs", 0, "nls=utf8"), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("plain-rw-open", fd >= 0, "fd %d errno %d", fd, errno);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("plain-umount2", sys_umount("/mnt"), 0);
	// A volume marked dirty is not written: the mount becomes read-only.
	vt_expect_ret("dirty-copy", copy_image("/images/m-dirty.img", "/dev/ram1"), 0);
	vt_expect_ret("dirty-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, "nls=utf8"), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("dirty-rw-demoted", fd < 0 && errno == EROFS, "fd %d errno %d", fd, errno);
	vt_expect_ret("dirty-remount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_REMOUNT, NULL), -EROFS);
	vt_expect_ret("dirty-umount", sys_umount("/mnt"), 0);
	// Without continue or remount-ro in the error policy the mount fails;
	// read-only it goes on but stays so.
	vt_expect_ret("dirty-mount-panic", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, "errors=panic"), -EINVAL);
	vt_expect_ret("dirty-mount-ro", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_RDONLY, NULL), 0);
	vt_expect_ret("dirty-ro-remount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_REMOUNT, NULL), -EROFS);
	vt_expect_ret("dirty-ro-umount", sys_umount("/mnt"), 0);
	// $MFTMirr differs from $MFT: not written, and not later either.
	vt_expect_ret("mirror-copy", copy_image("/images/m-mirror.img", "/dev/ram1"), 0);
	vt_expect_ret("mirror-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, NULL), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("mirror-rw-demoted", fd < 0 && errno == EROFS, "fd %d errno %d", fd, errno);
	vt_expect_ret("mirror-remount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_REMOUNT, NULL), -EROFS);
	vt_expect_ret("mirror-umount", sys_umount("/mnt"), 0);
	// $Quota cannot be loaded: not written, on a read-only mount not later
	// either.
	vt_expect_ret("quota-copy", copy_image("/images/m-bad-quota.img", "/dev/ram1"), 0);
	vt_expect_ret("quota-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, NULL), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("quota-rw-demoted", fd < 0 && errno == EROFS, "fd %d errno %d", fd, errno);
	vt_expect_ret("quota-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("quota-mount-ro", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_RDONLY, NULL), 0);
	vt_expect_ret("quota-ro-remount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_REMOUNT, NULL), -EROFS);
	vt_expect_ret("quota-ro-umount", sys_umount("/mnt"), 0);
	// $Quota's $Q index has blocks too large to page: read-only.
	vt_expect_ret("q-8k-copy", copy_image("/images/m-q-8k.img", "/dev/ram1"), 0);
	vt_expect_ret("q-8k-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, NULL), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("q-8k-rw-demoted", fd < 0 && errno == EROFS, "fd %d errno %d", fd, errno);
	vt_expect_ret("q-8k-umount", sys_umount("/mnt"), 0);
	// A journal Windows left open: not written.
	vt_expect_ret("unclean-copy", copy_image("/images/m-unclean.img", "/dev/ram1"), 0);
	vt_expect_ret("unclean-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, NULL), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("unclean-rw-demoted", fd < 0 && errno == EROFS, "fd %d errno %d", fd, errno);
	vt_expect_ret("unclean-umount", sys_umount("/mnt"), 0);
	// Windows hibernated: not written, and not later either.
	vt_expect_ret("hiber-copy", copy_image("/images/m-hiber.img", "/dev/ram1"), 0);
	vt_expect_ret("hiber-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, NULL), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("hiber-rw-demoted", fd < 0 && errno == EROFS, "fd %d errno %d", fd, errno);
	vt_expect_ret("hiber-remount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_REMOUNT, NULL), -EROFS);
	vt_expect_ret("hiber-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("hiber0-copy", copy_image("/images/m-hiber0.img", "/dev/ram1"), 0);
	vt_expect_ret("hiber0-mount-rw", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, NULL), 0);
	fd = open("/mnt/big.bin", O_RDWR);
	vt_result("hiber0-rw", fd >= 0, "fd %d errno %d", fd, errno);
	if (fd >= 0)
		close(fd);
	truncate_to_zero_and_regrow();
	vt_expect_ret("hiber0-umount", sys_umount("/mnt"), 0);

	vt_expect_ret("comp-copy", copy_image("/images/m-comp.img", "/dev/ram1"), 0);
	vt_expect_ret("comp-mount", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_RDONLY, "nls=utf8"), 0);
	// Before anything else reads them: the checksums below then see what
	// these single faults filled in beside their own pages.
	compression_block_pages();
	check_volume("m-comp.img", "/mnt");
	vt_expect_ret("comp-umount", sys_umount("/mnt"), 0);

	bad_volume("/images/m-bad-boot.img", "bad-boot-sector");
	boot_sector_recovery();
	bad_volume("/images/m-bad-mft.img", "bad-mft-fixup");
	bad_volume("/images/m-bad-attr.img", "bad-attr-length");
	bad_volume("/images/m-bad-root.img", "bad-root-record");
	bad_volume("/images/m-bad-volinfo.img", "bad-volume-information");
	bitmap_too_short();
	bad_volume("/images/m-bad-root-ia.img", "bad-root-index-allocation");
	bad_volume("/images/m-sparse-root-ia.img", "sparse-root-index-allocation");
	bad_volume("/images/m-ec-root.img", "encrypted-compressed-root");
	vt_expect_ret("c16k-comp-copy", copy_image("/images/m-c16k-comp.img", "/dev/ram2"), 0);
	vt_expect_ret("c16k-comp-mount", sys_mount("/dev/ram2", "/mnt", "ntfs", MS_RDONLY, NULL), 0);
	vt_expect_ret("c16k-comp-refused", read_all("/mnt/sparse.bin"), -EIO);
	vt_expect_ret("c16k-comp-umount", sys_umount("/mnt"), 0);
	bad_files();
	bad_index();
	big_cluster_writes();
	attrdef_bounds();
	compressed_writes();
	compressed_damaged();
	vt_end();
	return 0;
}
