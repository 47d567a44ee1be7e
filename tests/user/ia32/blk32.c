// Freestanding i386 checks of the block, loop and SCSI pass-through
// requests whose records differ for 32-bit programs, on the AHCI disk
// (/dev/sda, 16384 sectors, first partition at 2048) and a loop device
// over its first partition. Prints "vt: <name> ok|FAILED" lines and
// "vt: end P passed, F failed".
#include "asm/unistd_32.h"
#include "vorix/blk_abi.h"
#include "vorix/bsg_abi.h"
#include "vorix/fd_abi.h"

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

static int passed, failed;

static long sys3(long n, long a, long b, long c)
{
	long ret;
	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}
#define sys(n, a, b, c) sys3((n), (long)(a), (long)(b), (long)(c))

static void vt32_write(const char *s, unsigned long n) { sys(__NR_write, 1, s, n); }
#include "vt32.h"

#define O_RDONLY 0
#define O_RDWR 2
#define EINVAL 22
#define EFAULT 14
#define EOVERFLOW 75
#define EBUSY 16
#define ENXIO 6
#define ENOSYS 38

// The 32-bit request numbers: the size field says 4 where a native long is 8.
#define BLKGETSIZE 0x1260
#define BLKSSZGET 0x1268
#define BLKBSZGET32 0x80041270
#define BLKGETSIZE64_32 0x80041272
#define HDIO_GETGEO 0x0301
#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS 0x4C02
#define LOOP_GET_STATUS 0x4C03
#define LOOP_SET_CAPACITY 0x4C07
#define SG_IO 0x2285
#define SG_GET_REQUEST_TABLE 0x2286
#define SG_GET_COMMAND_Q 0x2270

// The original pass-through header: fixed-width fields in either world.
struct sg_header32 {
	int pack_len, reply_len, pack_id, result;
	u32 flags;
	u8 sense[16];
};
// A request-table record as 32-bit programs see it: 20 bytes.
struct sg_req_info32 {
	u8 req_state, orphan, sg_io_owned, problem;
	int pack_id;
	u32 usr_ptr, duration;
	int unused;
};

struct geo32 {
	u8 heads, sectors;
	u16 cylinders;
	u32 start;
};
struct loop_info32 {
	int lo_number;
	u16 lo_device, pad1;
	u32 lo_inode;
	u16 lo_rdevice, pad2;
	int lo_offset, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	char lo_name[64];
	unsigned char lo_encrypt_key[32];
	u32 lo_init[2];
	char reserved[4];
};
_Static_assert(sizeof(struct loop_info32) == 140, "loop_info32");
// The 64-bit status record, the same for either world; its 64-bit
// fields as low and high words.
struct loop_info64 {
	u32 lo_device[2], lo_inode[2], lo_rdevice[2], lo_offset[2], lo_sizelimit[2];
	u32 lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	char lo_file_name[64], lo_crypt_name[64];
	unsigned char lo_encrypt_key[32];
	u32 lo_init[4];
};
_Static_assert(sizeof(struct loop_info64) == 232, "loop_info64");
struct sg_io_hdr32 {
	int interface_id, dxfer_direction;
	u8 cmd_len, mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len, dxferp, cmdp, sbp, timeout, flags;
	int pack_id;
	u32 usr_ptr;
	u8 status, masked_status, msg_status, sb_len_wr;
	u16 host_status, driver_status;
	int resid;
	u32 duration, info;
};
_Static_assert(sizeof(struct sg_io_hdr32) == 64, "sg_io_hdr32");
struct iovec32 {
	u32 base, len;
};

static void disk_checks(void)
{
	long fd = sys(__NR_open, "/dev/sda", O_RDONLY, 0);
	result("open sda", fd >= 0, fd);
	unsigned long long size = 0;
	long r = sys(__NR_ioctl, fd, BLKGETSIZE64_32, &size);
	result("BLKGETSIZE64", r == 0 && size == 16384ULL * 512, r ? r : (long)(size >> 9));
	u32 sectors = 0;
	r = sys(__NR_ioctl, fd, BLKGETSIZE, &sectors);
	result("BLKGETSIZE", r == 0 && sectors == 16384, r ? r : (long)sectors);
	sys(__NR_close, fd, 0, 0);

	// 2^32 + 5 sectors: the 32-bit count is the low half, the 64-bit size whole.
	fd = sys(__NR_open, "/dev/sdb", O_RDONLY, 0);
	result("open sdb", fd >= 0, fd);
	size = 0;
	r = sys(__NR_ioctl, fd, BLKGETSIZE64_32, &size);
	result("BLKGETSIZE64 past 2^32 sectors", r == 0 && size == ((1ULL << 32) + 5) * 512, r ? r : (long)(size >> 32));
	sectors = 0;
	r = sys(__NR_ioctl, fd, BLKGETSIZE, &sectors);
	result("BLKGETSIZE past 2^32 sectors", r == 0 && sectors == 5, r ? r : (long)sectors);
	int bsz = 0;
	r = sys(__NR_ioctl, fd, BLKBSZGET32, &bsz);
	result("BLKBSZGET", r == 0 && bsz >= 512 && bsz <= 4096, r ? r : bsz);
	sys(__NR_close, fd, 0, 0);

	fd = sys(__NR_open, "/dev/sda1", O_RDONLY, 0);
	struct geo32 g[2];
	fill(g, 0xee, sizeof(g));
	r = sys(__NR_ioctl, fd, HDIO_GETGEO, &g[0]);
	// Eight bytes only: the next record stays as it was.
	result("HDIO_GETGEO", r == 0 && g[0].start == 2048 && g[0].heads && g[0].sectors && g[1].heads == 0xee,
	       r ? r : (long)g[0].start);
	sys(__NR_close, fd, 0, 0);

	// Partition edits through the 16-byte request record, in the free
	// space after the extended partition (14336 to the end).
	struct blkpg_part {
		long long start, length;
		int pno;
		char devname[64], volname[64];
		char pad[4];
	} part;
	struct {
		int op, flags, datalen;
		u32 data;
	} req;
	_Static_assert(sizeof(req) == 16 && sizeof(part) == 152, "blkpg32");
	static const struct {
		const char *name;
		int op, pno;
		long long start, len;
		long want;
	} edits[] = {
		{"BLKPG add sda3", 1, 3, 14336, 1024, 0},
		{"BLKPG add overlapping sda3", 1, 4, 15000, 100, -EBUSY},
		{"BLKPG delete sda3", 2, 3, 0, 0, 0},
		{"BLKPG delete sda3 again", 2, 3, 0, 0, -ENXIO},
	};
	fd = sys(__NR_open, "/dev/sda", O_RDONLY, 0);
	for (unsigned i = 0; i < sizeof(edits) / sizeof(edits[0]); i++) {
		fill(&part, 0, sizeof(part));
		part.start = edits[i].start * 512;
		part.length = edits[i].len * 512;
		part.pno = edits[i].pno;
		req.op = edits[i].op;
		req.flags = 0;
		req.datalen = sizeof(part);
		req.data = (u32)(unsigned long)&part;
		r = sys(__NR_ioctl, fd, BLKPG, &req);
		result(edits[i].name, r == edits[i].want, r);
	}
	sys(__NR_close, fd, 0, 0);
}

// The floppy parameter requests reach the disk's driver in their native
// form: a "set" whose record cannot be read fails before the driver is
// asked; the disk knows none of them, so a "get" fails and its record is
// left alone.
static void floppy_checks(void)
{
	static const struct {
		u32 cmd;
		int in;
	} reqs[] = {
		{FDSETPRM32, 1},    {FDDEFPRM32, 1},	 {FDGETPRM32, 0},    {FDSETDRVPRM32, 1}, {FDGETDRVPRM32, 0},
		{FDGETDRVSTAT32, 0}, {FDPOLLDRVSTAT32, 0}, {FDGETFDCSTAT32, 0}, {FDWERRORGET32, 0},
	};
	long fd = sys(__NR_open, "/dev/sda", O_RDONLY, 0);
	int bad = 0;
	long why = 0;
	for (unsigned i = 0; i < sizeof(reqs) / sizeof(reqs[0]); i++) {
		static u8 rec[96];
		fill(rec, 0xee, sizeof(rec));
		long r = sys(__NR_ioctl, fd, reqs[i].cmd, reqs[i].in ? (void *)16 : (void *)rec);
		int ok = reqs[i].in ? r == -EFAULT : r < 0 && r != -EFAULT && rec[0] == 0xee && rec[87] == 0xee;
		if (!ok && !bad)
			bad = 1, why = (long)i * 1000 - r;
	}
	result("floppy requests translated", fd >= 0 && !bad, why);
	sys(__NR_close, fd, 0, 0);
}

static void sg_checks(void)
{
	long fd = sys(__NR_open, "/dev/sda", O_RDONLY, 0);
	static u8 inq[96], sense[32], half1[8], half2[88];
	static const u8 inquiry[6] = {0x12, 0, 0, 0, 96, 0};
	struct sg_io_hdr32 h;
	fill(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = -3;
	h.cmd_len = 6;
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = sizeof(inq);
	h.dxferp = (u32)inq;
	h.cmdp = (u32)inquiry;
	h.sbp = (u32)sense;
	h.timeout = 20000;
	long r = sys(__NR_ioctl, fd, SG_IO, &h);
	result("SG_IO inquiry", r == 0 && h.status == 0 && (inq[0] & 0x1f) == 0 && same(inq + 8, "ATA     ", 8),
	       r ? r : h.status);
	// The same through a two-piece vector of 32-bit elements.
	struct iovec32 v[2] = {{(u32)half1, sizeof(half1)}, {(u32)half2, sizeof(half2)}};
	h.iovec_count = 2;
	h.dxferp = (u32)v;
	r = sys(__NR_ioctl, fd, SG_IO, &h);
	result("SG_IO vector", r == 0 && h.status == 0 && same(half1, inq, 8) && same(half2, inq + 8, 88),
	       r ? r : h.status);
	h.iovec_count = 0;
	h.dxferp = (u32)inq;
	h.interface_id = 'Q';
	result("SG_IO bad interface", sys(__NR_ioctl, fd, SG_IO, &h) == -EINVAL, 0);
	// A command longer than any the disk takes is refused: the header keeps its status bytes.
	h.interface_id = 'S';
	h.cmd_len = 20;
	h.status = 0xee, h.host_status = 0xeeee, h.resid = 7;
	r = sys(__NR_ioctl, fd, SG_IO, &h);
	result("SG_IO refused leaves the header", r == -EINVAL && h.status == 0xee && h.host_status == 0xeeee && h.resid == 7,
	       r);
	sys(__NR_close, fd, 0, 0);
}

// The disk's version-4 node: the whole 160-byte header goes in and comes
// back, the same layout as a 64-bit program's.
static void bsg_checks(void)
{
	sys(__NR_mkdir, "/sys", 0755, 0);
	long ret;
	// mount("sysfs", "/sys", "sysfs", 0, 0): five arguments.
	__asm__ volatile("push %%esi\n\tpush %%edi\n\txor %%esi, %%esi\n\txor %%edi, %%edi\n\tint $0x80\n\tpop %%edi\n\tpop %%esi"
			 : "=a"(ret)
			 : "a"(__NR_mount), "b"("sysfs"), "c"("/sys"), "d"("sysfs")
			 : "memory");
	result("mount sysfs", ret == 0, ret);
	static char num[32];
	long fd = sys(__NR_open, "/sys/class/bsg/0:0:0:0/dev", O_RDONLY, 0);
	long n = fd >= 0 ? sys(__NR_read, fd, num, sizeof(num) - 1) : fd;
	sys(__NR_close, fd, 0, 0);
	u32 maj = 0, min = 0, *v = &maj;
	for (long i = 0; i < n && num[i] != '\n'; i++) {
		if (num[i] == ':')
			v = &min;
		else
			*v = *v * 10 + (u32)(num[i] - '0');
	}
	result("bsg node number", n > 0 && maj, n);
	sys(__NR_mknod, "/dev/bsg-sda", 020600, (maj << 8) | min);
	fd = sys(__NR_open, "/dev/bsg-sda", O_RDWR, 0);
	result("bsg open", fd >= 0, fd);
	static u8 inq[96], sense[32];
	static const u8 inquiry[6] = {0x12, 0, 0, 0, 96, 0};
	static struct sg_io_v4 h;
	fill(&h, 0, sizeof(h));
	fill(inq, 0, sizeof(inq));
	h.guard = 'Q';
	h.request_len = sizeof(inquiry);
	h.request = (u32)inquiry;
	h.max_response_len = sizeof(sense);
	h.response = (u32)sense;
	h.din_xfer_len = sizeof(inq);
	h.din_xferp = (u32)inq;
	h.timeout = 20000;
	h.usr_ptr = 0x1234567890ULL;
	h.din_resid = h.dout_resid = 0x7777;
	h.info = h.duration = 0xeeee;
	long r = sys(__NR_ioctl, fd, SG_IO, &h);
	result("bsg SG_IO inquiry", r == 0 && h.device_status == 0 && !h.info && same(inq + 8, "ATA     ", 8), r);
	result("bsg SG_IO header", h.guard == 'Q' && h.din_xfer_len == sizeof(inq) && h.usr_ptr == 0x1234567890ULL &&
	       h.dout_xfer_len == 0 && h.din_resid >= 0 && h.din_resid < (int)sizeof(inq) && h.dout_resid == 0x7777 &&
	       h.duration != 0xeeee, h.din_resid);
	int depth = 0;
	r = sys(__NR_ioctl, fd, SG_GET_COMMAND_Q, &depth);
	result("bsg queue depth", r == 0 && depth == 64, r ? r : depth);
	sys(__NR_close, fd, 0, 0);
}

// A request written through the original interface stays in the table
// until it is read; the table comes back as 20-byte records.
static void sg_table_checks(void)
{
	long fd = sys(__NR_open, "/dev/sg0", O_RDWR, 0);
	static struct {
		struct sg_header32 h;
		u8 cdb[6];
	} __attribute__((packed)) w;
	fill(&w, 0, sizeof(w));
	w.h.pack_len = sizeof(w);
	w.h.reply_len = sizeof(struct sg_header32) + 96;
	w.h.pack_id = 77;
	w.cdb[0] = 0x12, w.cdb[4] = 96;
	long r = sys(__NR_write, fd, &w, sizeof(w));
	static struct {
		struct sg_req_info32 t[16];
		u32 guard;
	} tab;
	fill(&tab, 0xa5, sizeof(tab));
	long t = sys(__NR_ioctl, fd, SG_GET_REQUEST_TABLE, &tab);
	result("sg_request_table_32bit_records", fd >= 0 && r == (long)sizeof(w) && t == 0 && tab.t[0].pack_id == 77 &&
							 tab.t[0].req_state >= 1 && tab.t[1].pack_id == 0 &&
							 tab.t[15].req_state == 0 && tab.guard == 0xa5a5a5a5,
	       fd < 0 ? fd : r != (long)sizeof(w) ? r : t ? t : tab.t[0].pack_id);
	static u8 reply[sizeof(struct sg_header32) + 96];
	r = sys(__NR_read, fd, reply, sizeof(reply));
	result("sg_request_read_back", r == (long)sizeof(reply), r);
	// The generic driver's own answer to a header of another interface.
	struct sg_io_hdr32 h;
	fill(&h, 0, sizeof(h));
	h.interface_id = 'Q';
	r = sys(__NR_ioctl, fd, SG_IO, &h);
	result("sg_SG_IO_bad_interface_native_error", r == -ENOSYS, r);
	sys(__NR_close, fd, 0, 0);
}

static void loop_checks(void)
{
	long back = sys(__NR_open, "/dev/sda1", O_RDWR, 0);
	long lo = sys(__NR_open, "/dev/loop0", O_RDWR, 0);
	result("open loop0", back >= 0 && lo >= 0, lo);
	long r = sys(__NR_ioctl, lo, LOOP_SET_FD, back);
	result("LOOP_SET_FD", r == 0, r);
	struct loop_info32 info;
	fill(&info, 0, sizeof(info));
	info.lo_offset = 4096;
	info.lo_name[0] = 'p';
	info.lo_name[1] = '1';
	r = sys(__NR_ioctl, lo, LOOP_SET_STATUS, &info);
	result("LOOP_SET_STATUS", r == 0, r);
	fill(&info, 0xee, sizeof(info));
	r = sys(__NR_ioctl, lo, LOOP_GET_STATUS, &info);
	result("LOOP_GET_STATUS", r == 0 && info.lo_number == 0 && info.lo_offset == 4096 && info.lo_name[0] == 'p' &&
	       info.lo_name[1] == '1' && info.lo_device != 0 && info.reserved[0] == 0, r ? r : info.lo_offset);
	// The status sets the disk's capacity; the device's size follows on request.
	r = sys(__NR_ioctl, lo, LOOP_SET_CAPACITY, 0);
	result("LOOP_SET_CAPACITY", r == 0, r);
	u32 sectors = 0;
	r = sys(__NR_ioctl, lo, BLKGETSIZE, &sectors);
	result("loop size after the offset", r == 0 && sectors == 4096 - 8, r ? r : (long)sectors);
	// An offset the old record cannot hold: refused, nothing copied.
	struct loop_info64 info64;
	fill(&info64, 0, sizeof(info64));
	info64.lo_offset[0] = 0x80000000u;
	r = sys(__NR_ioctl, lo, LOOP_SET_STATUS64, &info64);
	result("LOOP_SET_STATUS64 at 2^31", r == 0, r);
	fill(&info, 0xee, sizeof(info));
	r = sys(__NR_ioctl, lo, LOOP_GET_STATUS, &info);
	result("LOOP_GET_STATUS overflow", r == -EOVERFLOW && info.lo_number == (int)0xeeeeeeee, r);
	fill(&info64, 0xee, sizeof(info64));
	r = sys(__NR_ioctl, lo, LOOP_GET_STATUS64, &info64);
	result("LOOP_GET_STATUS64 holds it", r == 0 && info64.lo_offset[0] == 0x80000000u && info64.lo_offset[1] == 0, r);
	r = sys(__NR_ioctl, lo, LOOP_CLR_FD, 0);
	result("LOOP_CLR_FD", r == 0, r);
	sys(__NR_close, lo, 0, 0);
	sys(__NR_close, back, 0, 0);
}

int main(void)
{
	disk_checks();
	floppy_checks();
	sg_checks();
	sg_table_checks();
	bsg_checks();
	loop_checks();
	vt32_end();
	sys3(__NR_reboot, 0xfee1dead, 0x28121969, 0x4321fedc);
	return 0;
}

__asm__(".text\n.globl _start\n_start:\n"
	"\txor %ebp, %ebp\n"
	"\tand $-16, %esp\n"
	"\tcall main\n"
	"\thlt\n");
