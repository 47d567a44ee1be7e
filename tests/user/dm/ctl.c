// The device-mapper control device against malformed and hostile calls:
// bad versions, lengths, names, table records and commands, and callers
// without the administration capability. Each is refused with its errno,
// leaves no device behind and touches no other device.
#include <string.h>
#include <stdlib.h>

#include "vt.h"
#include "vorix/blk_abi.h"
#include "vorix/dm_ioctl_abi.h"

// One static buffer carries every device-mapper call: a helper clears it and fills the header, the
// test adds its own fields, and the kernel's reply overwrites the same bytes. Results therefore
// have to be read or saved before the next header is built. main starts with no devices, creates
// t1, feeds it bad tables, and then gives it two error targets that the status, zeroing, wait,
// rename and geometry checks share. The linear target checks use RAM disks and devices of their
// own. Dropping root comes last, since the earlier steps need it.
#define O_RDWR 2
#define EINVAL 22
#define ENXIO 6
#define EBUSY 16
#define ENOTTY 25
#define EACCES 13
#define EIO 5
#define EBADF 9

static int ctl;
// The char view gives room behind the header for table records, names and results, and makes
// offsets plain byte counts.
static union {
	struct dm_ioctl h;
	char b[16384];
} buf;

// size is what the kernel is told, not what is allocated, so a test can claim 0 or 304 bytes while
// the memory behind it stays valid. The whole buffer is zeroed, so flags, uuid, dev and
// target_count have to be set after this call.
static void init_hdr(unsigned size, const char *name)
{
	memset(&buf, 0, sizeof(buf));
	buf.h.version[0] = 4;
	buf.h.data_size = size;
	buf.h.data_start = sizeof(struct dm_ioctl);
	if (name)
		strcpy(buf.h.name, name);
}

static long dm(unsigned cmd) { return vt_syscall3(__NR_ioctl, ctl, cmd, &buf); }

// A table of count records, each "start len type params".
static long load(const char *name, int count, const unsigned long long (*rows)[2], const char **types,
		 const char **params)
{
	init_hdr(sizeof(buf), name);
	buf.h.target_count = (unsigned)count;
	unsigned off = buf.h.data_start;
	for (int i = 0; i < count; i++) {
		struct dm_target_spec *sp = (struct dm_target_spec *)(buf.b + off);
		sp->sector_start = rows[i][0];
		sp->length = rows[i][1];
		strcpy(sp->target_type, types[i]);
		strcpy((char *)(sp + 1), params[i]);
		// A record's next is the distance from its own start to the following record, rounded up
		// to 8 so that the next one is aligned. With the 40-byte dm_target_spec, empty parameters
		// give 40 + 0 + 1 + 7 = 48, and a 15-character string gives 63, rounded down to 56.
		unsigned next = (unsigned)(sizeof(*sp) + strlen(params[i]) + 1 + 7) & ~7u;
		sp->next = next;
		off += next;
	}
	return dm(DM_TABLE_LOAD);
}

// Returns -1 when the list call itself fails, so a failure cannot pass for an empty list. It
// overwrites buf, so anything needed from an earlier reply must be saved first.
static int count_devices(void)
{
	init_hdr(sizeof(buf), NULL);
	if (dm(DM_LIST_DEVICES))
		return -1;
	struct dm_name_list *nl = (struct dm_name_list *)(buf.b + buf.h.data_start);
	// An empty list still holds one entry, with dev 0; without this test it would count as one
	// device.
	if (!nl->dev)
		return 0;
	int n = 1;
	while (nl->next) {
		// next counts from the current entry, not from the start of the list, and is 0 in the last
		// one.
		nl = (struct dm_name_list *)((char *)nl + nl->next);
		n++;
	}
	return n;
}

static int find_control_minor(void)
{
	char misc[2048];
	if (vt_read_file("/proc/misc", misc, sizeof(misc)) < 0)
		return -1;
	char *p = strstr(misc, " device-mapper");
	if (!p)
		return -1;
	// The minor stands before the name, so p walks back to the start of the line; atoi then skips
	// the padding spaces.
	while (p > misc && p[-1] != '\n')
		p--;
	return atoi(p);
}

// vorix/capability.h is C++; its capset records and the raw I/O bit, for C.
struct cap_header {
	unsigned version;	/* _VORIX_CAPABILITY_VERSION_3 */
	int pid;
};
struct cap_data {
	unsigned effective, permitted, inheritable;
};
#define CAP_VERSION_3 0x20080522
#define CAP_SYS_RAWIO 17

// A linear target passes a disk command on whole only when it covers its
// whole device; over a part, a caller without raw I/O keeps it to the
// mapped device. A RAM disk's buffer flush (which drops every page of the
// disk) shows which: the marker outside the mapped part must survive.
static void linear_ioctls(void)
{
	static const struct {
		const char *name;
		int ram;
		unsigned long long start, len;	/* len 0: the whole disk */
		int drops_pages;
	} rows[] = {
		{"linear-part-flush", 2, 8, 64, 0},
		{"linear-whole-flush", 3, 0, 0, 1},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char node[32], marker[512], back[512];
		strcpy(node, "/dev/ramX");
		node[8] = (char)('0' + rows[i].ram);
		vt_syscall3(__NR_mknod, node, 060600, (1 << 8) | rows[i].ram);
		int fd = (int)vt_syscall3(__NR_open, node, O_RDWR, 0);
		unsigned long long bytes = 0;
		vt_syscall3(__NR_ioctl, fd, BLKGETSIZE64, &bytes);
		memset(marker, 0x5a, sizeof(marker));
		vt_syscall4(__NR_pwrite64, fd, marker, sizeof(marker), 100 * 512);
		vt_syscall1(__NR_fsync, fd);
		vt_syscall1(__NR_close, fd);

		// Table lengths are in 512-byte sectors while BLKGETSIZE64 reports bytes: a disk of 4 MiB
		// would give 8192.
		unsigned long long row[1][2] = {{0, rows[i].len ? rows[i].len : bytes / 512}};
		char params[40];
		strcpy(params, "1:X ");
		params[2] = (char)('0' + rows[i].ram);
		// The parameters become "1:2 8" and "1:3 0". The offset is a fixed text, so a row with
		// another nonzero start needs this line changed as well.
		strcat(params, rows[i].start ? "8" : "0");
		const char *lin[1] = {"linear"}, *par[1] = {params};
		// Create, load, resume and status run in this order, and a failure in r skips the calls
		// after it. The load fills the inactive table, the suspend command without DM_SUSPEND_FLAG
		// makes it live, and the status call supplies the device number for the node.
		init_hdr(312, rows[i].name);
		long r = dm(DM_DEV_CREATE);
		if (!r)
			r = load(rows[i].name, 1, row, lin, par);
		init_hdr(312, rows[i].name);
		if (!r)
			r = dm(DM_DEV_SUSPEND);
		init_hdr(312, rows[i].name);
		if (!r)
			r = dm(DM_DEV_STATUS);
		// The node of the previous row would make mknod fail and would still carry the old device
		// number.
		vt_syscall1(__NR_unlink, "/dev/dmlin");
		vt_syscall3(__NR_mknod, "/dev/dmlin", 060600, (long)buf.h.dev);
		int dfd = (int)vt_syscall3(__NR_open, "/dev/dmlin", O_RDWR, 0);
		if (i == 0) {
			// Zeroing part of a cached page: read back, the zeroes and
			// the bytes around them in the page are both there.
			static char page[4096], back2k[2048];
			memset(page, 0x5a, sizeof(page));
			vt_syscall4(__NR_pwrite64, dfd, page, sizeof(page), 0);
			// The range is a byte offset and a byte length, so bytes 512 to 1023 become zero. The
			// first 2048 bytes read back must be 512 of 0x5a, 512 zeroes and 1024 of 0x5a.
			unsigned long long zr[2] = {512, 512};
			long z = vt_syscall3(__NR_ioctl, dfd, BLKZEROOUT, zr);
			long g = vt_syscall4(__NR_pread64, dfd, back2k, sizeof(back2k), 0);
			int same = z == 0 && g == (long)sizeof(back2k);
			for (int k = 0; same && k < (int)sizeof(back2k); k++)
				same = back2k[k] == (k >= 512 && k < 1024 ? 0 : 0x5a);
			vt_result("zeroout-part-of-a-cached-page", same, "zeroout %ld, read %ld", z, g);
		}
		struct cap_header hdr = {CAP_VERSION_3, 0};
		// Version 3 of the capability calls transfers two records, the low 32 capabilities in the
		// first, so bit 17 is in element 0. One record would be overrun by capget.
		struct cap_data full[2], less[2];
		vt_syscall2(__NR_capget, &hdr, full);
		memcpy(less, full, sizeof(less));
		// Just the effective bit goes. The permitted set keeps it, which is what lets the second
		// capset put it back for the next row.
		less[0].effective &= ~(1u << CAP_SYS_RAWIO);
		long set = vt_syscall2(__NR_capset, &hdr, less);
		long fl = vt_syscall3(__NR_ioctl, dfd, BLKFLSBUF, 0);
		vt_syscall2(__NR_capset, &hdr, full);
		vt_syscall1(__NR_close, dfd);

		fd = (int)vt_syscall3(__NR_open, node, O_RDWR, 0);
		// 0x11 is neither the marker nor zero, so a read that fills nothing counts as neither kept
		// nor dropped.
		memset(back, 0x11, sizeof(back));
		long got = vt_syscall4(__NR_pread64, fd, back, sizeof(back), 100 * 512);
		vt_syscall1(__NR_close, fd);
		// The marker is at sector 100. The first row maps sectors 8 to 71, so the marker lies
		// outside and must be kept; the second row maps the whole disk, so it must read back as
		// zeroes.
		int kept = !memcmp(back, marker, sizeof(back));
		int zero = 1;
		for (unsigned j = 0; j < sizeof(back); j++)
			zero &= back[j] == 0;
		vt_result(rows[i].name,
			  !r && set == 0 && fl == 0 && got == 512 && (rows[i].drops_pages ? zero : kept),
			  "setup %ld capset %ld flush %ld read %ld kept %d zero %d", r, set, fl, got, kept, zero);
		init_hdr(312, rows[i].name);
		dm(DM_DEV_REMOVE);
	}
}

int main(void)
{
	// The control minor is looked up in /proc/misc, so proc has to be mounted first.
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	int minor = find_control_minor();
	vt_result("control-in-proc-misc", minor > 0, "minor %d", minor);
	vt_syscall3(__NR_mknod, "/dev/dmctl", 020600, (10 << 8) | minor);
	ctl = (int)vt_syscall3(__NR_open, "/dev/dmctl", O_RDWR, 0);
	if (ctl < 0) {
		vt_result("open-control", 0, "%d", ctl);
		vt_end();
	}

	// No devices: one entry whose dev is 0.
	init_hdr(sizeof(buf), NULL);
	vt_expect_ret("list-empty", dm(DM_LIST_DEVICES), 0);
	vt_result("list-empty-dev0", ((struct dm_name_list *)(buf.b + 312))->dev == 0 && buf.h.data_size >= 312,
		  "size %u", buf.h.data_size);

	// Major 4 with a minor up to 17 is accepted. The reply must say 4.17.0 in the refused rows
	// too, so that a caller learns what is supported.
	struct {
		const char *name;
		unsigned v0, v1;
		long want;
	} versions[] = {{"version-4.17", 4, 17, 0}, {"version-4.0", 4, 0, 0}, {"version-4.18", 4, 18, -EINVAL},
			{"version-5.0", 5, 0, -EINVAL}, {"version-3.99", 3, 99, -EINVAL}};
	for (unsigned i = 0; i < sizeof(versions) / sizeof(versions[0]); i++) {
		init_hdr(sizeof(struct dm_ioctl), NULL);
		buf.h.version[0] = versions[i].v0;
		buf.h.version[1] = versions[i].v1;
		long r = dm(DM_VERSION);
		vt_result(versions[i].name,
			  r == versions[i].want && buf.h.version[0] == 4 && buf.h.version[1] == 17 &&
				  buf.h.version[2] == 0,
			  "ret %ld version %u.%u.%u", r, buf.h.version[0], buf.h.version[1], buf.h.version[2]);
	}

	// Sizes 304 and 305 straddle the end of the uuid field: 305 is enough to get as far as the
	// name lookup, hence ENXIO instead of EINVAL. The wrong-type row keeps the command number and
	// replaces just the type byte, bits 8 to 15.
	struct {
		const char *name;
		unsigned cmd, size;
		const char *dev, *uuid;
		long want;
	} calls[] = {
		{"size-304", DM_DEV_STATUS, 304, "x", "", -EINVAL},
		{"size-305", DM_DEV_STATUS, 305, "nosuch", "", -ENXIO},
		{"size-0", DM_DEV_STATUS, 0, "x", "", -EINVAL},
		{"cmd-16", DM_IOCTL_CODE(16), 312, "x", "", -ENOTTY},
		{"cmd-255", DM_IOCTL_CODE(255), 312, "x", "", -ENOTTY},
		{"wrong-type", (DM_DEV_STATUS & ~0xff00u) | (0xfe << 8), 312, "x", "", -ENOTTY},
		{"create-no-name", DM_DEV_CREATE, 312, "", "", -EINVAL},
		{"create-slash", DM_DEV_CREATE, 312, "a/b", "", -EINVAL},
		{"status-name-and-uuid", DM_DEV_STATUS, 312, "x", "u", -EINVAL},
		{"remove-unknown", DM_DEV_REMOVE, 312, "nosuch", "", -ENXIO},
		{"clear-unknown", DM_TABLE_CLEAR, 312, "nosuch", "", -ENXIO},
		{"resume-unknown", DM_DEV_SUSPEND, 312, "nosuch", "", -ENXIO},
	};
	for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
		init_hdr(calls[i].size, calls[i].dev);
		strcpy(buf.h.uuid, calls[i].uuid);
		vt_expect_ret(calls[i].name, dm(calls[i].cmd), calls[i].want);
	}
	vt_result("refused-leave-nothing", count_devices() == 0, "%d devices", count_devices());

	// Names and uuids are unique; a refused create leaves no device.
	init_hdr(312, "t1");
	strcpy(buf.h.uuid, "U1");
	vt_expect_ret("create-t1", dm(DM_DEV_CREATE), 0);
	init_hdr(312, "t2");
	strcpy(buf.h.uuid, "U1");
	vt_expect_ret("create-dup-uuid", dm(DM_DEV_CREATE), -EBUSY);
	init_hdr(312, "t1");
	vt_expect_ret("create-dup-name", dm(DM_DEV_CREATE), -EBUSY);
	vt_result("dup-left-one", count_devices() == 1, "%d devices", count_devices());
	// A device takes 24 bytes of the list plus its name, and no more.
	init_hdr(312 + 24 + 2, NULL);
	vt_expect_ret("list-exact-room", dm(DM_LIST_DEVICES), 0);
	vt_result("list-exact-room-fits",
		  !(buf.h.flags & DM_BUFFER_FULL_FLAG) && buf.h.data_size == 312 + 24 + 2 &&
			  !strcmp(((struct dm_name_list *)(buf.b + 312))->name, "t1"),
		  "flags %x size %u", buf.h.flags, buf.h.data_size);
	// A minor that is taken gives no second device.
	init_hdr(312, "t1");
	vt_expect_ret("status-t1", dm(DM_DEV_STATUS), 0);
	// Saved now because the next init_hdr clears the reply.
	unsigned long long t1dev = buf.h.dev;
	init_hdr(312, "t3");
	// With this flag the caller picks the device number through dev, here the one t1 already has.
	buf.h.flags = DM_PERSISTENT_DEV_FLAG;
	buf.h.dev = t1dev;
	vt_expect_ret("create-taken-minor", dm(DM_DEV_CREATE), -ENXIO);
	vt_result("taken-minor-left-one", count_devices() == 1, "%d devices", count_devices());

	// Table records: a gap, a record inside the header, none at all, an
	// unknown type, bad target parameters.
	unsigned long long gap[2][2] = {{0, 8}, {9, 8}};
	const char *errs[2] = {"error", "error"}, *noparams[2] = {"", ""};
	vt_expect_ret("load-gap", load("t1", 2, gap, errs, noparams), -EINVAL);
	unsigned long long one[1][2] = {{0, 8}};
	const char *unknown[1] = {"nosuch"};
	vt_expect_ret("load-unknown-type", load("t1", 1, one, unknown, noparams), -EINVAL);
	const char *lin[1] = {"linear"};
	// A linear target takes a device and a start sector. The rows leave out the sector, give a
	// word for it, name devices 99:99 and 4096:0, and add a third word.
	const char *badlin[][1] = {{"1:2"}, {"8:0 x"}, {"99:99 0"}, {"4096:0 0"}, {"8:0 0 extra"}};
	// The row count is written out here and in the striped loop, so a new row needs the bound
	// raised too.
	for (unsigned i = 0; i < 5; i++)
		vt_expect_ret("load-bad-linear", load("t1", 1, one, lin, badlin[i]), -EINVAL);
	const char *str[1] = {"striped"};
	unsigned long long sl[1][2] = {{0, 64}};
	// The form is stripe count, chunk size in sectors, then a device and offset per stripe. The
	// rows have no stripes, a chunk of 4, a chunk of 24 (no power of two), one device for two
	// stripes, 64 sectors that do not divide by 3, a count with a letter behind it, and no chunk
	// at all.
	const char *badstr[][1] = {{"0 8"}, {"2 4 8:0 0 8:0 0"}, {"2 24 8:0 0 8:0 0"}, {"2 8 8:0 0"},
				   {"3 8 8:0 0 8:0 0 8:0 0"}, {"2x 8 8:0 0 8:0 0"}, {"2"}};
	for (unsigned i = 0; i < 7; i++)
		vt_expect_ret("load-bad-striped", load("t1", 1, sl, str, badstr[i]), -EINVAL);
	vt_expect_ret("load-zero-len", load("t1", 1, (const unsigned long long[][2]){{0, 0}}, errs, noparams),
		      -EINVAL);
	init_hdr(sizeof(buf), "t1");
	buf.h.target_count = 0;
	vt_expect_ret("load-no-targets", dm(DM_TABLE_LOAD), -EINVAL);
	init_hdr(sizeof(buf), "t1");
	buf.h.target_count = 1;
	buf.h.data_start = 100;
	vt_expect_ret("load-in-header", dm(DM_TABLE_LOAD), -EINVAL);
	init_hdr(sizeof(buf), "t1");
	buf.h.target_count = 1;
	// Just 8 bytes remain from here to the end of the buffer, fewer than one record needs.
	buf.h.data_start = sizeof(buf) - 8;
	vt_expect_ret("load-past-end", dm(DM_TABLE_LOAD), -EINVAL);
	init_hdr(sizeof(buf), "t1");
	buf.h.target_count = 1;
	buf.h.data_start = 0x7fffff00;
	vt_expect_ret("load-far-past-end", dm(DM_TABLE_LOAD), -EINVAL);
	init_hdr(312, "t1");
	vt_expect_ret("status-after-refusals", dm(DM_DEV_STATUS), 0);
	vt_result("refusals-keep-no-table", !(buf.h.flags & (DM_ACTIVE_PRESENT_FLAG | DM_INACTIVE_PRESENT_FLAG)),
		  "flags %x", buf.h.flags);

	// Two error targets live; status into a 40-byte result area is full.
	unsigned long long two[2][2] = {{0, 8}, {8, 8}};
	vt_expect_ret("load-two", load("t1", 2, two, errs, noparams), 0);
	init_hdr(312, "t1");
	vt_expect_ret("resume-two", dm(DM_DEV_SUSPEND), 0);
	// 40 bytes are exactly one bare record with no byte left for its status text, so nothing is
	// returned and data_size stays at the header's 312.
	init_hdr(312 + 40, "t1");
	vt_expect_ret("status-40", dm(DM_TABLE_STATUS), 0);
	vt_result("status-40-full", (buf.h.flags & DM_BUFFER_FULL_FLAG) && buf.h.data_size == 312,
		  "flags %x size %u", buf.h.flags, buf.h.data_size);
	init_hdr(sizeof(buf), "t1");
	vt_expect_ret("status-room", dm(DM_TABLE_STATUS), 0);
	vt_result("status-two", !(buf.h.flags & DM_BUFFER_FULL_FLAG) && buf.h.target_count == 2,
		  "flags %x count %u", buf.h.flags, buf.h.target_count);
	// Resuming a running device without a new table only reports it.
	init_hdr(312, "t1");
	vt_expect_ret("resume-running", dm(DM_DEV_SUSPEND), 0);
	vt_result("resume-running-status",
		  (buf.h.flags & (DM_SUSPEND_FLAG | DM_ACTIVE_PRESENT_FLAG)) == DM_ACTIVE_PRESENT_FLAG &&
			  buf.h.target_count == 2,
		  "flags %x count %u", buf.h.flags, buf.h.target_count);

	// Zeroing a range of the device: checked against the device's own
	// size, then written through its table (the error targets fail it).
	init_hdr(312, "t1");
	vt_expect_ret("status-dev", dm(DM_DEV_STATUS), 0);
	vt_syscall3(__NR_mknod, "/dev/t1", 060600, (long)buf.h.dev);
	int rw = (int)vt_syscall3(__NR_open, "/dev/t1", O_RDWR, 0);
	int ro = (int)vt_syscall3(__NR_open, "/dev/t1", 0, 0);
	// t1 has 16 sectors, 8192 bytes. The range from 4096 with length 8192 would end at 12288. The
	// wrapping one starts at 2^64 - 512, so adding 1024 gives 512, which would look valid to a
	// check of the sum alone.
	static const struct {
		const char *name;
		unsigned long long range[2];
		int readonly;
		long want;
	} zeroouts[] = {
		{"zeroout-through-table", {0, 4096}, 0, -EIO},
		{"zeroout-unaligned-start", {1, 512}, 0, -EINVAL},
		{"zeroout-unaligned-length", {0, 100}, 0, -EINVAL},
		{"zeroout-past-end", {4096, 8192}, 0, -EINVAL},
		{"zeroout-at-end", {8192, 512}, 0, -EINVAL},
		{"zeroout-wraps", {~0ULL - 511, 1024}, 0, -EINVAL},
		{"zeroout-read-only", {0, 512}, 1, -EBADF},
	};
	for (unsigned i = 0; i < sizeof(zeroouts) / sizeof(zeroouts[0]); i++) {
		unsigned long long r[2] = {zeroouts[i].range[0], zeroouts[i].range[1]};
		vt_expect_ret(zeroouts[i].name, vt_syscall3(__NR_ioctl, zeroouts[i].readonly ? ro : rw, BLKZEROOUT, r),
			      zeroouts[i].want);
	}
	vt_syscall1(__NR_close, rw);
	vt_syscall1(__NR_close, ro);

	// A wait ends with the device's next event (a rename raises one), not
	// before; the waiter names the device by number, which the rename keeps.
	init_hdr(312, "t1");
	vt_expect_ret("status-for-wait", dm(DM_DEV_STATUS), 0);
	unsigned long long dev = buf.h.dev;
	// The event number is taken before the fork, so the rename counts as new even if the child
	// comes to its wait late.
	unsigned event = buf.h.event_nr;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// After the fork the child has its own copy of buf, so this does not disturb the parent's.
		init_hdr(sizeof(buf), NULL);
		buf.h.dev = dev;
		buf.h.event_nr = event;
		vt_syscall1(__NR_exit, dm(DM_DEV_WAIT) == 0 && buf.h.event_nr != event ? 0 : 1);
	}
	// Yielding gives the child time to enter its wait; the wait4 after it returns 0 while the
	// child is still running.
	for (int i = 0; i < 200; i++)
		vt_syscall0(__NR_sched_yield);
	int st = -1;
	vt_result("wait-blocks-until-event", vt_syscall4(__NR_wait4, pid, &st, 1 /* WNOHANG */, 0) == 0, "st %x", st);
	init_hdr(sizeof(buf), "t1");
	strcpy(buf.b + 312, "t2");
	vt_expect_ret("rename-raises-event", dm(DM_DEV_RENAME), 0);
	vt_result("wait-ends-with-event", vt_syscall4(__NR_wait4, pid, &st, 0, 0) == pid && st == 0, "st %x", st);
	// The later calls look the device up as t1, so the name has to be restored.
	init_hdr(sizeof(buf), "t2");
	strcpy(buf.b + 312, "t1");
	vt_expect_ret("rename-back", dm(DM_DEV_RENAME), 0);

	// Rename and geometry input.
	init_hdr(sizeof(buf), "t1");
	strcpy(buf.b + 312, "x/y");
	vt_expect_ret("rename-slash", dm(DM_DEV_RENAME), -EINVAL);
	// The bytes after "abcd" are zero in memory, so it is the declared size of 316 that leaves the
	// name without its NUL.
	init_hdr(312 + 4, "t1");
	memcpy(buf.b + 312, "abcd", 4);
	vt_expect_ret("rename-unterminated", dm(DM_DEV_RENAME), -EINVAL);
	// The order is cylinders, heads, sectors, start. 70000 does not fit 16 bits and 256 does not
	// fit 8; then come a missing number and letters. The last start, 41, exceeds 10 * 2 * 2 = 40,
	// while 40 itself is accepted below.
	const char *geos[] = {"70000 1 1 0", "1 256 1 0", "1 1 1", "a b c d", "10 2 2 41"};
	for (unsigned i = 0; i < 5; i++) {
		init_hdr(sizeof(buf), "t1");
		strcpy(buf.b + 312, geos[i]);
		vt_expect_ret("geometry-bad", dm(DM_DEV_SET_GEOMETRY), -EINVAL);
	}
	init_hdr(sizeof(buf), "t1");
	strcpy(buf.b + 312, "10 2 2 40");
	vt_expect_ret("geometry-ok", dm(DM_DEV_SET_GEOMETRY), 0);
	vt_result("geometry-reports-status",
		  buf.h.dev == dev && (buf.h.flags & DM_ACTIVE_PRESENT_FLAG) && buf.h.target_count == 2,
		  "dev %llx flags %x count %u", (unsigned long long)buf.h.dev, buf.h.flags, buf.h.target_count);
	// A geometry reads back whole, also while another process keeps
	// switching the device between two of them.
	int gfd = (int)vt_syscall3(__NR_open, "/dev/t1", 0, 0);
	struct hd_geometry g;
	// Filled with ones so that a field the call leaves unset cannot match by chance.
	memset(&g, 0xff, sizeof(g));
	long gr = vt_syscall3(__NR_ioctl, gfd, HDIO_GETGEO, &g);
	vt_result("geometry-read", gr == 0 && g.cylinders == 10 && g.heads == 2 && g.sectors == 2 && g.start == 40,
		  "ret %ld %u/%u/%u start %lu", gr, g.cylinders, g.heads, g.sectors, g.start);
	long setter = vt_syscall0(__NR_fork);
	if (setter == 0) {
		for (int i = 0; i < 4000; i++) {
			init_hdr(sizeof(buf), "t1");
			// Both geometries differ in all four fields, so a mixture of the two matches neither.
			// The last pass, i = 3999, is odd and leaves "10 2 2 40" set.
			strcpy(buf.b + 312, i & 1 ? "10 2 2 40" : "300 16 63 70000");
			if (dm(DM_DEV_SET_GEOMETRY))
				vt_syscall1(__NR_exit, 1);
		}
		vt_syscall1(__NR_exit, 0);
	}
	int gst = -1, reads = 0, mixed = 0;
	// Polls without blocking, so reads go on for as long as the setter runs; a failed read counts
	// as mixed too.
	while (vt_syscall4(__NR_wait4, setter, &gst, 1 /* WNOHANG */, 0) == 0) {
		gr = vt_syscall3(__NR_ioctl, gfd, HDIO_GETGEO, &g);
		int a = g.cylinders == 10 && g.heads == 2 && g.sectors == 2 && g.start == 40;
		int b = g.cylinders == 300 && g.heads == 16 && g.sectors == 63 && g.start == 70000;
		mixed += gr || !(a || b);
		reads++;
	}
	vt_result("geometry-read-while-set", gst == 0 && reads > 0 && !mixed, "st %x reads %d mixed %d", gst, reads,
		  mixed);
	vt_syscall1(__NR_close, gfd);
	init_hdr(sizeof(buf), "t1");
	((struct dm_target_msg *)(buf.b + 312))->sector = 1000;
	// The message text follows the 8-byte sector, hence 312 + 8. Sector 1000 is beyond the 16
	// sectors of t1.
	strcpy(buf.b + 320, "hello");
	vt_expect_ret("message-outside", dm(DM_TARGET_MSG), -EINVAL);

	linear_ioctls();

	// Without the administration capability nothing is allowed.
	vt_syscall1(__NR_setuid, 1000);
	init_hdr(312, "t1");
	vt_expect_ret("uid1000-status", dm(DM_DEV_STATUS), -EACCES);
	init_hdr(312, "t1");
	vt_expect_ret("uid1000-remove", dm(DM_DEV_REMOVE), -EACCES);
	init_hdr(312, NULL);
	vt_expect_ret("uid1000-version", dm(DM_VERSION), -EACCES);
	vt_end();
}
