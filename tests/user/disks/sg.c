// SCSI commands from user space through /dev/sg0 on an AHCI disk whose
// contents the host wrote: every byte of sector s at offset j is
// ((s * 31) ^ (j * 7) ^ (s >> 8)) & 0xff; the disk has 8192 sectors.
// SG_IO, the old read/write interface and the queued new-header writes,
// the answers the ATA translation gives, sense data for bad commands,
// the command filter for a caller without rights, and the /proc and
// sysfs views of the device, and the traces of each call.
#include "vorix/ata_hdio.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/poll_abi.h"
#include "vorix/sg_abi.h"
#include "vt.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SECTORS 8192

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_ioctl(long fd, long req, void *arg) { return vt_syscall3(__NR_ioctl, fd, req, arg); }
static long sys_poll(struct pollfd *p, long n, long ms) { return vt_syscall3(__NR_poll, p, n, ms); }

static unsigned char pat(unsigned s, unsigned j) { return (unsigned char)(((s * 31) ^ (j * 7) ^ (s >> 8)) & 0xff); }

static int check_sectors(const unsigned char *buf, unsigned first, unsigned n)
{
	for (unsigned s = 0; s < n; s++)
		for (unsigned j = 0; j < 512; j++)
			if (buf[s * 512 + j] != pat(first + s, j))
				return 0;
	return 1;
}

struct io {
	sg_io_hdr h;
	unsigned char sense[32];
};

// One SG_IO with these header flags; the ioctl's result, the header filled in.
static unsigned sg_io_flags;
static long sg_io(long fd, struct io *io, const unsigned char *cdb, int cdb_len, int dir, void *buf, unsigned len)
{
	memset(io, 0, sizeof(*io));
	io->h.interface_id = 'S';
	io->h.dxfer_direction = dir;
	io->h.cmd_len = (unsigned char)cdb_len;
	io->h.mx_sb_len = sizeof(io->sense);
	io->h.dxfer_len = len;
	io->h.dxferp = (uintptr_t)buf;
	io->h.cmdp = (uintptr_t)cdb;
	io->h.sbp = (uintptr_t)io->sense;
	io->h.timeout = 20000;
	io->h.flags = sg_io_flags;
	return sys_ioctl(fd, SG_IO, &io->h);
}

static void put_be32(unsigned char *p, unsigned v)
{
	p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}
static unsigned be32(const unsigned char *p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

static void rw10(unsigned char *cdb, unsigned char op, unsigned lba, unsigned n)
{
	memset(cdb, 0, 10);
	cdb[0] = op;
	put_be32(cdb + 2, lba);
	cdb[7] = n >> 8, cdb[8] = n;
}

static unsigned char data[64 * 512];

static void test_answers(long fd)
{
	struct io io;
	int v = 0;
	vt_expect_ret("version", sys_ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 ? v : -1, 30534);
	// AHCI translates to ATA: an emulated host.
	v = -1;
	vt_expect_ret("emulated host", sys_ioctl(fd, SG_EMULATED_HOST, &v) == 0 ? v : -1, 1);
	sg_scsi_id id;
	memset(&id, 0xff, sizeof(id));
	vt_result("scsi id", sys_ioctl(fd, SG_GET_SCSI_ID, &id) == 0 && id.channel == 0 && id.scsi_id == 0 &&
				     id.lun == 0 && id.scsi_type == 0 && id.d_queue_depth > 1,
		  "host %d ch %d id %d lun %d type %d depth %d", id.host_no, id.channel, id.scsi_id, id.lun,
		  id.scsi_type, id.d_queue_depth);

	unsigned char inq[6] = {0x12, 0, 0, 0, 96, 0};
	memset(data, 0, 96);
	long r = sg_io(fd, &io, inq, 6, SG_DXFER_FROM_DEV, data, 96);
	vt_result("inquiry", r == 0 && io.h.status == 0 && data[0] == 0 && !memcmp(data + 8, "ATA     ", 8) &&
				 !memcmp(data + 16, "QEMU HARDDISK", 13) && io.h.resid == 0,
		  "r %ld status %d type %d vendor %.8s model %.16s resid %d", r, io.h.status, data[0], data + 8,
		  data + 16, io.h.resid);
	unsigned char vpd80[6] = {0x12, 1, 0x80, 0, 64, 0};
	r = sg_io(fd, &io, vpd80, 6, SG_DXFER_FROM_DEV, data, 64);
	vt_result("inquiry serial page", r == 0 && io.h.status == 0 && data[1] == 0x80 && data[3] == 20, "r %ld page %x len %d",
		  r, data[1], data[3]);

	unsigned char rc10[10] = {0x25};
	r = sg_io(fd, &io, rc10, 10, SG_DXFER_FROM_DEV, data, 8);
	vt_result("read capacity 10", r == 0 && be32(data) == SECTORS - 1 && be32(data + 4) == 512,
		  "r %ld last %u size %u", r, be32(data), be32(data + 4));
	unsigned char rc16[16] = {0x9e, 0x10};
	rc16[13] = 32;
	r = sg_io(fd, &io, rc16, 16, SG_DXFER_FROM_DEV, data, 32);
	vt_result("read capacity 16", r == 0 && be32(data) == 0 && be32(data + 4) == SECTORS - 1 && be32(data + 8) == 512,
		  "r %ld last %u:%u size %u", r, be32(data), be32(data + 4), be32(data + 8));

	unsigned char tur[6] = {0};
	r = sg_io(fd, &io, tur, 6, SG_DXFER_NONE, NULL, 0);
	vt_result("test unit ready", r == 0 && io.h.status == 0 && io.h.host_status == 0 && io.h.driver_status == 0 &&
					 !(io.h.info & SG_INFO_CHECK),
		  "r %ld status %d host %d driver %d", r, io.h.status, io.h.host_status, io.h.driver_status);
}

static void test_sense(long fd)
{
	// Commands the device refuses: CHECK CONDITION with sense key and code.
	static const struct {
		const char *name;
		unsigned char cdb[16];
		int len, dir;
		unsigned dxfer;
		unsigned char asc;
	} cases[] = {
		{"bad opcode", {0x02}, 6, SG_DXFER_NONE, 0, 0x20},
		{"read past the end", {0x28, 0, 0, 0, 0x1f, 0xff, 0, 0, 2}, 10, SG_DXFER_FROM_DEV, 1024, 0x21},
		{"inquiry cmddt", {0x12, 2, 0, 0, 36}, 6, SG_DXFER_FROM_DEV, 36, 0x24},
		{"mode select", {0x15, 0, 0, 0, 0}, 6, SG_DXFER_NONE, 0, 0x24},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct io io;
		long r = sg_io(fd, &io, cases[i].cdb, cases[i].len, cases[i].dir, data, cases[i].dxfer);
		vt_result(cases[i].name,
			  r == 0 && io.h.status == 2 && io.h.masked_status == 1 && io.h.driver_status == 8 &&
				  io.h.sb_len_wr >= 14 && (io.sense[0] & 0x7f) == 0x70 && (io.sense[2] & 0xf) == 5 &&
				  io.sense[12] == cases[i].asc && (io.h.info & SG_INFO_CHECK),
			  "r %ld status %d driver %d sb %d sense %02x/%02x/%02x", r, io.h.status, io.h.driver_status,
			  io.h.sb_len_wr, io.sense[0], io.sense[2], io.sense[12]);
	}
}

static void test_data(long fd)
{
	struct io io;
	unsigned char cdb[16];
	// Reads at the start, across a larger range, and the last sector by READ(16).
	static const struct {
		unsigned lba, n;
	} reads[] = {{0, 1}, {1, 7}, {4000, 64}, {SECTORS - 2, 2}};
	for (unsigned i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		rw10(cdb, 0x28, reads[i].lba, reads[i].n);
		memset(data, 0xee, reads[i].n * 512);
		long r = sg_io(fd, &io, cdb, 10, SG_DXFER_FROM_DEV, data, reads[i].n * 512);
		char name[40];
		snprintf(name, sizeof(name), "read10 %u+%u", reads[i].lba, reads[i].n);
		vt_result(name, r == 0 && io.h.status == 0 && check_sectors(data, reads[i].lba, reads[i].n), "r %ld status %d",
			  r, io.h.status);
	}
	memset(cdb, 0, 16);
	cdb[0] = 0x88;
	put_be32(cdb + 6, SECTORS - 1);
	cdb[13] = 1;
	long r = sg_io(fd, &io, cdb, 16, SG_DXFER_FROM_DEV, data, 512);
	vt_result("read16 last sector", r == 0 && io.h.status == 0 && check_sectors(data, SECTORS - 1, 1), "r %ld", r);

	// WRITE(10) and read back, then the neighbours are untouched.
	for (int j = 0; j < 1024; j++)
		data[j] = (unsigned char)(j * 13 + 5);
	rw10(cdb, 0x2a, 100, 2);
	r = sg_io(fd, &io, cdb, 10, SG_DXFER_TO_DEV, data, 1024);
	vt_result("write10", r == 0 && io.h.status == 0, "r %ld status %d", r, io.h.status);
	memset(data, 0, 3 * 512);
	rw10(cdb, 0x28, 99, 4);
	static unsigned char back[4 * 512];
	r = sg_io(fd, &io, cdb, 10, SG_DXFER_FROM_DEV, back, sizeof(back));
	int same = r == 0;
	for (int j = 0; j < 1024 && same; j++)
		same = back[512 + j] == (unsigned char)(j * 13 + 5);
	vt_result("write10 read back", same && check_sectors(back, 99, 1) && check_sectors(back + 3 * 512, 102, 1),
		  "r %ld", r);
}

// Direct I/O once allowed: the device reads into and writes from the
// caller's own pages, wherever they lie in memory (touched last to first,
// so that they are unlikely to be neighbours), and only those bytes.
static unsigned char dio[8 * 4096] __attribute__((aligned(4096)));

static int set_allow_dio(const char *v)
{
	long fd = sys_open("/proc/scsi/sg/allow_dio", O_WRONLY);
	long n = fd >= 0 ? sys_write(fd, v, 1) : -1;
	sys_close(fd);
	return n == 1;
}

static void test_direct(long fd)
{
	vt_result("allow direct I/O", set_allow_dio("1"), "write failed");
	sg_io_flags = SG_FLAG_DIRECT_IO;
	for (int p = 7; p >= 0; p--)
		memset(dio + p * 4096, 0xee, 4096);
	struct io io;
	unsigned char cdb[16];
	rw10(cdb, 0x28, 500, 24);
	long r = sg_io(fd, &io, cdb, 10, SG_DXFER_FROM_DEV, dio + 512, 24 * 512);
	int around = dio[511] == 0xee && dio[512 + 24 * 512] == 0xee;
	vt_result("direct read into pages apart", r == 0 && io.h.status == 0 && (io.h.info & SG_INFO_DIRECT_IO) &&
		  check_sectors(dio + 512, 500, 24) && around, "r %ld status %d info %x", r, io.h.status, io.h.info);
	for (int j = 0; j < 3 * 512; j++)
		dio[4096 - 512 + j] = (unsigned char)(j * 7 + 1);
	rw10(cdb, 0x2a, 200, 3);
	r = sg_io(fd, &io, cdb, 10, SG_DXFER_TO_DEV, dio + 4096 - 512, 3 * 512);
	int wrote = r == 0 && io.h.status == 0 && (io.h.info & SG_INFO_DIRECT_IO);
	sg_io_flags = 0;
	static unsigned char back[3 * 512];
	rw10(cdb, 0x28, 200, 3);
	r = sg_io(fd, &io, cdb, 10, SG_DXFER_FROM_DEV, back, sizeof(back));
	vt_result("direct write across a page end", wrote && r == 0 && !memcmp(back, dio + 4096 - 512, sizeof(back)),
		  "r %ld", r);
	vt_result("direct I/O off again", set_allow_dio("0"), "write failed");
}

// On a file of its own: a new-header write (SG_IO too) turns command queuing on.
static void set_logging(const char *v)
{
	long fd = sys_open("/proc/sys/dev/scsi/logging_level", O_WRONLY);
	sys_write(fd, v, (long)strlen(v));
	sys_close(fd);
}

static void test_old_interface(void)
{
	long fd = sys_open("/dev/sg0", O_RDWR);
	struct {
		sg_header h;
		unsigned char cdb[10];
		unsigned char data[512];
	} m;
	memset(&m, 0, sizeof(m));
	// TEST UNIT READY: header and six bytes, nothing back but the header.
	m.h.reply_len = sizeof(sg_header);
	m.h.pack_id = 5;
	vt_expect_ret("v2 write tur", sys_write(fd, &m, sizeof(sg_header) + 6), sizeof(sg_header) + 6);
	// Without command queuing a second command waits for the first to be read.
	// Refusals are traced once the time-out field of the logging level is above 1.
	set_logging("16");
	vt_expect_ret("v2 second write refused", sys_write(fd, &m, sizeof(sg_header) + 6), -EDOM);
	memset(&m, 0xff, sizeof(sg_header));
	long r = sys_read(fd, &m, sizeof(sg_header));
	vt_result("v2 read tur", r == sizeof(sg_header) && m.h.result == 0 && m.h.pack_id == 5 &&
					 m.h.reply_len == sizeof(sg_header),
		  "r %ld result %d pack %d", r, m.h.result, m.h.pack_id);
	int len = 20;
	sys_ioctl(fd, SG_NEXT_CMD_LEN, &len);
	vt_expect_ret("v2 command over 16 bytes", sys_write(fd, &m, sizeof(sg_header) + 20), -EIO);
	vt_expect_ret("v2 length used once", sys_write(fd, &m, sizeof(sg_header) + 6), sizeof(sg_header) + 6);
	set_logging("0");
	vt_expect_ret("v2 read second tur", sys_read(fd, &m, sizeof(sg_header)), sizeof(sg_header));

	memset(&m, 0, sizeof(m));
	m.h.reply_len = sizeof(sg_header) + 512;
	rw10(m.cdb, 0x28, 3, 1);
	vt_expect_ret("v2 write read10", sys_write(fd, &m, sizeof(sg_header) + 10), sizeof(sg_header) + 10);
	memset(&m, 0, sizeof(m));
	r = sys_read(fd, &m, sizeof(sg_header) + 512);
	vt_result("v2 read data", r == sizeof(sg_header) + 512 && m.h.result == 0 && check_sectors((unsigned char *)&m.cdb, 3, 1),
		  "r %ld result %d", r, m.h.result);
	sys_close(fd);
}

// With the time-out field of the logging level at its highest, the driver
// traces each call and request (the test case looks for the lines).
static void test_traces(void)
{
	set_logging("56");
	long fd = sys_open("/dev/sg0", O_RDWR);
	struct io io;
	unsigned char tur[6] = {0};
	long r = fd >= 0 ? sg_io(fd, &io, tur, 6, SG_DXFER_NONE, NULL, 0) : -1;
	struct {
		sg_header h;
		unsigned char cdb[6];
	} m;
	memset(&m, 0, sizeof(m));
	m.h.reply_len = sizeof(sg_header);
	long w = sys_write(fd, &m, sizeof(m));
	struct pollfd p = {.fd = (int)fd, .events = POLLIN};
	long pr = sys_poll(&p, 1, 5000);
	long rd = sys_read(fd, &m, sizeof(sg_header));
	sys_close(fd);
	set_logging("0");
	vt_result("traced calls", r == 0 && w == sizeof(m) && pr == 1 && rd == sizeof(sg_header),
		  "SG_IO %ld write %ld poll %ld read %ld", r, w, pr, rd);
}

// A non-blocking file: nothing to read yet, room to write; once a command
// is done it is readable.
static void test_nonblocking(void)
{
	long fd = sys_open("/dev/sg0", O_RDWR | O_NONBLOCK);
	struct {
		sg_header h;
		unsigned char cdb[6];
	} m;
	memset(&m, 0, sizeof(m));
	// A header the caller cannot have is refused before the file changes.
	vt_expect_ret("SG_IO on kernel memory", sys_ioctl(fd, SG_IO, (void *)0xffff880000000000ul), -EFAULT);
	int queuing = -1;
	long qr = sys_ioctl(fd, SG_GET_COMMAND_Q, &queuing);
	vt_result("leaves command queuing off", qr == 0 && queuing == 0, "%ld %d", qr, queuing);
	vt_expect_ret("non-blocking read of nothing", sys_read(fd, &m, sizeof(sg_header)), -EAGAIN);
	struct pollfd p = {.fd = (int)fd, .events = POLLIN | POLLOUT | POLLWRNORM};
	long r = sys_poll(&p, 1, 0);
	vt_result("idle poll", r == 1 && p.revents == (POLLOUT | POLLWRNORM), "%ld revents %x", r, p.revents);
	m.h.reply_len = sizeof(sg_header);
	m.h.pack_id = 9;
	sys_write(fd, &m, sizeof(sg_header) + 6);
	// Unread, it still holds the file's one slot: readable, not writable.
	p.events = POLLIN | POLLOUT;
	r = sys_poll(&p, 1, 5000);
	vt_result("done command polls readable only", r == 1 && p.revents == POLLIN, "%ld revents %x", r,
		  p.revents);
	// A buffer the caller cannot have is refused before the answer is taken.
	void *kmem = (void *)0xffff880000000000ul;
	vt_expect_ret("read into kernel memory", sys_read(fd, kmem, sizeof(sg_header)), -EFAULT);
	vt_expect_ret("short write from kernel memory", sys_write(fd, kmem, 8), -EFAULT);
	r = sys_read(fd, &m, sizeof(sg_header));
	vt_result("and reads", r == sizeof(sg_header) && m.h.pack_id == 9 && m.h.result == 0, "r %ld", r);
	sys_close(fd);
}

static void test_queued(long fd)
{
	// Four new-header writes in flight together, read back by pack id in reverse.
	static unsigned char bufs[4][8 * 512];
	static unsigned char cdbs[4][10];
	sg_io_hdr h[4];
	int pack = 1;
	vt_expect_ret("force pack id", sys_ioctl(fd, SG_SET_FORCE_PACK_ID, &pack), 0);
	int ok = 1;
	for (int i = 0; i < 4; i++) {
		memset(&h[i], 0, sizeof(h[i]));
		rw10(cdbs[i], 0x28, 1000 + 100 * i, 8);
		h[i].interface_id = 'S';
		h[i].dxfer_direction = SG_DXFER_FROM_DEV;
		h[i].cmd_len = 10;
		h[i].dxfer_len = sizeof(bufs[i]);
		h[i].dxferp = (uintptr_t)bufs[i];
		h[i].cmdp = (uintptr_t)cdbs[i];
		h[i].timeout = 20000;
		h[i].pack_id = 40 + i;
		if (sys_write(fd, &h[i], sizeof(h[i])) != sizeof(h[i]))
			ok = 0;
	}
	vt_result("queued writes", ok, "a write failed");
	// Once all four are done, four wait and the first written is first in line.
	int waiting = -1, first = -2;
	for (int t = 0; t < 500; t++) {
		if (sys_ioctl(fd, SG_GET_NUM_WAITING, &waiting) != 0 || waiting >= 4)
			break;
		usleep(20000);
	}
	long pr = sys_ioctl(fd, SG_GET_PACK_ID, &first);
	vt_result("four waiting, first pack id", waiting == 4 && pr == 0 && first == 40, "waiting %d r %ld first %d",
		  waiting, pr, first);
	for (int i = 3; i >= 0; i--) {
		sg_io_hdr back;
		memset(&back, 0, sizeof(back));
		back.interface_id = 'S';
		back.dxfer_direction = SG_DXFER_FROM_DEV;	/* negative: a new header */
		back.pack_id = 40 + i;
		long r = sys_read(fd, &back, sizeof(back));
		char name[32];
		snprintf(name, sizeof(name), "queued read %d", i);
		vt_result(name, r == sizeof(back) && back.pack_id == 40 + i && back.status == 0 &&
					check_sectors(bufs[i], 1000 + 100 * i, 8),
			  "r %ld pack %d status %d", r, back.pack_id, back.status);
	}
	waiting = first = -2;
	long wr = sys_ioctl(fd, SG_GET_NUM_WAITING, &waiting);
	pr = sys_ioctl(fd, SG_GET_PACK_ID, &first);
	vt_result("none waiting after the reads", wr == 0 && waiting == 0 && pr == 0 && first == -1,
		  "waiting %d first %d", waiting, first);
	pack = 0;
	(void)sys_ioctl(fd, SG_SET_FORCE_PACK_ID, &pack);

	// Sixteen commands per file; the seventeenth is refused until one is read.
	long qfd = sys_open("/dev/sg0", O_RDWR);
	static unsigned char tur[6];
	sg_io_hdr t;
	memset(&t, 0, sizeof(t));
	t.interface_id = 'S';
	t.dxfer_direction = SG_DXFER_NONE;
	t.cmd_len = 6;
	t.cmdp = (uintptr_t)tur;
	t.timeout = 20000;
	int written = 0;
	for (int i = 0; i < 16; i++)
		written += sys_write(qfd, &t, sizeof(t)) == sizeof(t);
	set_logging("16");
	long full = sys_write(qfd, &t, sizeof(t));
	set_logging("0");
	vt_result("seventeenth command refused", written == 16 && full == -EDOM, "written %d r %ld", written, full);
	int read_back = 0;
	for (int i = 0; i < 16; i++) {
		sg_io_hdr back;
		memset(&back, 0, sizeof(back));
		read_back += sys_read(qfd, &back, sizeof(back)) == sizeof(back) && back.status == 0;
	}
	vt_result("sixteen read back", read_back == 16, "%d", read_back);
	vt_expect_ret("room again", sys_write(qfd, &t, sizeof(t)), sizeof(t));
	// A buffer that cannot be had or filled fails the write, traced, and gives the slot back.
	static unsigned char rd10[10];
	rw10(rd10, 0x28, 0, 1);
	static const struct {
		int dir;
		unsigned len;
		uintptr_t ptr;
		long want;
	} nobuf[] = {{SG_DXFER_FROM_DEV, 0x7ffff000u, (uintptr_t)dio, -ENOMEM}, {SG_DXFER_TO_DEV, 512, 8, -EFAULT}};
	set_logging("16");
	for (unsigned i = 0; i < sizeof(nobuf) / sizeof(nobuf[0]); i++) {
		sg_io_hdr b = t;
		b.cmd_len = 10;
		b.cmdp = (uintptr_t)rd10;
		b.dxfer_direction = nobuf[i].dir;
		b.dxfer_len = nobuf[i].len;
		b.dxferp = nobuf[i].ptr;
		long r = sys_write(qfd, &b, sizeof(b));
		vt_result("buffer refused", r == nobuf[i].want, "row %u: %ld", i, r);
	}
	set_logging("0");
	int slots = 0;
	for (int i = 0; i < 15; i++)
		slots += sys_write(qfd, &t, sizeof(t)) == sizeof(t);
	vt_result("slots given back", slots == 15, "%d", slots);
	sys_close(qfd);

	sg_io_hdr bad;
	unsigned char cdb[17] = {0};
	memset(&bad, 0, sizeof(bad));
	bad.interface_id = 'Q';
	bad.cmd_len = 6;
	bad.cmdp = (uintptr_t)cdb;
	bad.dxfer_direction = SG_DXFER_NONE;
	vt_expect_ret("wrong interface id", sys_ioctl(fd, SG_IO, &bad), -ENOSYS);
	bad.interface_id = 'S';
	bad.cmd_len = 17;
	vt_expect_ret("cdb longer than 16", sys_ioctl(fd, SG_IO, &bad), -EMSGSIZE);

	// With debugging on, a command the disk refuses has its sense decoded
	// in the log (the machine test looks for the lines).
	int debug = 1;
	(void)sys_ioctl(fd, SG_SET_DEBUG, &debug);
	static const unsigned char unknown_op[6] = {0xd9};
	struct io io;
	long r = sg_io(fd, &io, unknown_op, 6, SG_DXFER_NONE, NULL, 0);
	vt_result("refused command under debug", r == 0 && io.h.masked_status == 1, "ret %ld status %u", r,
		  io.h.masked_status);
	debug = 0;
	(void)sys_ioctl(fd, SG_SET_DEBUG, &debug);
}

// The control requests of an sg file, and the device-level requests it
// hands to the midlayer and the host below.
static void test_controls(long fd)
{
	int v = 300, back;
	vt_expect_ret("set timeout", sys_ioctl(fd, SG_SET_TIMEOUT, &v), 0);
	vt_expect_ret("get timeout", sys_ioctl(fd, SG_GET_TIMEOUT, 0), 300);
	v = -1;
	vt_expect_ret("negative timeout", sys_ioctl(fd, SG_SET_TIMEOUT, &v), -EIO);
	v = 0x7fffffff;
	sys_ioctl(fd, SG_SET_TIMEOUT, &v);
	vt_expect_ret("timeout limit", sys_ioctl(fd, SG_GET_TIMEOUT, 0), 214748364);
	v = 6000;
	sys_ioctl(fd, SG_SET_TIMEOUT, &v);
	static const struct {
		int val;
		long want;
	} resets[] = {{SG_SCSI_RESET_NOTHING, 0}, {5, -EINVAL}, {-1, -EINVAL}};
	for (unsigned i = 0; i < sizeof(resets) / sizeof(resets[0]); i++) {
		v = resets[i].val;
		long r = sys_ioctl(fd, SG_SCSI_RESET, &v);
		vt_result("reset request", r == resets[i].want, "value %d: %ld", resets[i].val, r);
	}
	v = 5;
	sys_ioctl(fd, SG_NEXT_CMD_LEN, &v);
	v = 0;
	sys_ioctl(fd, SG_NEXT_CMD_LEN, &v);
	v = 7;
	sys_ioctl(fd, SG_SET_KEEP_ORPHAN, &v);
	back = -1;
	sys_ioctl(fd, SG_GET_KEEP_ORPHAN, &back);
	vt_result("keep orphan", back == 7, "%d", back);
	v = 0;
	sys_ioctl(fd, SG_SET_KEEP_ORPHAN, &v);
	back = -1;
	vt_result("access count", sys_ioctl(fd, SG_GET_ACCESS_COUNT, &back) == 0 && back == 1, "%d", back);
	vt_expect_ret("trace request", sys_ioctl(fd, 0x1274, 0), -ENOTTY);

	vt_expect_ret("medium lock of a fixed disk", sys_ioctl(fd, SCSI_IOCTL_DOORLOCK, 0), 0);
	{
		char buf[100];
		memset(buf, 'X', sizeof(buf));
		*(int *)buf = (int)sizeof(buf);
		long r = sys_ioctl(fd, SCSI_IOCTL_PROBE_HOST, buf);
		size_t n = strnlen(buf, sizeof(buf));
		vt_result("probe host", r == 1 && n > 0 && n < sizeof(buf) && buf[0] != 'X', "r %ld len %zu", r, n);
		char pci[24];
		memset(pci, 0, sizeof(pci));
		r = sys_ioctl(fd, SCSI_IOCTL_GET_PCI, pci);
		vt_result("parent device", r == 0 && !strncmp(pci, "0000:00:", 8), "r %ld \"%.20s\"", r, pci);
	}
	{
		// The old pass-through record: lengths in and out, then the CDB.
		struct {
			unsigned in, out;
			unsigned char cdb_data[64];
		} rec = {0, 36, {0x12, 0, 0, 0, 36, 0}};
		long r = sys_ioctl(fd, SCSI_IOCTL_SEND_COMMAND, &rec);
		vt_result("old pass-through inquiry", r == 0 && !memcmp(rec.cdb_data + 8, "ATA     ", 8), "r %ld", r);
	}
	{
		unsigned short id[256];
		memset(id, 0, sizeof(id));
		long r = sys_ioctl(fd, HDIO_GET_IDENTITY, id);
		vt_result("identify through the host's requests", r == 0 && id[27] == ('E' << 8 | 'Q'), "r %ld word27 %x", r,
			  id[27]);
	}
	vt_expect_ret("unknown request", sys_ioctl(fd, 0x12345, 0), -ENOTTY);
	{
		// The reserve is at least a page and comes in whole sectors.
		static const struct {
			int ask, got;
		} sizes[] = {{5000, 5120}, {100, 4096}, {8192, 8192}, {32768, 32768}};
		long rfd = sys_open("/dev/sg0", O_RDWR);
		for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
			int got = -1;
			long r = sys_ioctl(rfd, SG_SET_RESERVED_SIZE, (void *)&sizes[i].ask);
			sys_ioctl(rfd, SG_GET_RESERVED_SIZE, &got);
			vt_result("reserve size", r == 0 && got == sizes[i].got, "asked %d: r %ld got %d", sizes[i].ask, r,
				  got);
		}
		sys_close(rfd);
	}
	long pfd = sys_open("/proc/scsi/sg/def_reserved_size", O_WRONLY);
	vt_expect_ret("reserve default over 1 MiB", sys_write(pfd, "2000000", 7), -ERANGE);
	// Ten digits reach past 32 bits: 2^32 + 65536 is far above the limit,
	// and 2^32 is not zero.
	vt_expect_ret("reserve default past 32 bits", sys_write(pfd, "4295032832", 10), -ERANGE);
	sys_close(pfd);
	{
		char shown[16] = {0};
		long rfd = sys_open("/proc/scsi/sg/def_reserved_size", O_RDONLY);
		sys_read(rfd, shown, sizeof(shown) - 1);
		sys_close(rfd);
		vt_result("reserve default kept", strcmp(shown, "65536\n") != 0, "shows %s", shown);
	}
	long dfd = sys_open("/proc/scsi/sg/allow_dio", O_WRONLY);
	long w = sys_write(dfd, "4294967296", 10);
	sys_close(dfd);
	char on[4] = {0};
	dfd = sys_open("/proc/scsi/sg/allow_dio", O_RDONLY);
	long got = sys_read(dfd, on, 3);
	sys_close(dfd);
	vt_result("allow_dio of 2^32 is on", w == 10 && got == 2 && on[0] == '1', "w %ld got %ld %s", w, got, on);
	vt_result("direct I/O off after", set_allow_dio("0"), "write failed");
}

// A caller without rights on a file opened for reading: reads pass the
// filter, writes do not.
static void test_filter(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long fd = sys_open("/dev/sg0", O_RDONLY);
		long wfd = sys_open("/dev/sg0", O_WRONLY);
		if (fd < 0 || vt_syscall1(__NR_setuid, 1000))
			vt_syscall1(__NR_exit, 9);
		struct io io;
		unsigned char cdb[10];
		rw10(cdb, 0x28, 7, 1);
		long r1 = sg_io(fd, &io, cdb, 10, SG_DXFER_FROM_DEV, data, 512);
		int read_ok = r1 == 0 && check_sectors(data, 7, 1);
		rw10(cdb, 0x2a, 7, 1);
		long r2 = sg_io(fd, &io, cdb, 10, SG_DXFER_TO_DEV, data, 512);
		int reset = 1;
		long r3 = sys_ioctl(fd, SG_SCSI_RESET, &reset);
		struct {
			unsigned in, out;
			unsigned char cdb_data[16];
		} rec = {0, 0, {0x2a, 0, 0, 0, 0, 7, 0, 0, 1, 0}};
		long r4 = sys_ioctl(fd, SCSI_IOCTL_SEND_COMMAND, &rec);
		long r5 = sys_ioctl(fd, SCSI_IOCTL_DOORLOCK, 0);
		long r6 = sys_ioctl(wfd, SCSI_IOCTL_DOORLOCK, 0);
		int probe[8] = {(int)sizeof(probe)};
		long r7 = sys_ioctl(fd, SCSI_IOCTL_PROBE_HOST, probe);
		vt_syscall1(__NR_exit, (read_ok ? 0 : 1) | (r2 == -EPERM ? 0 : 2) | (r3 == -EACCES ? 0 : 4) |
					       (r4 == -EPERM ? 0 : 8) | (r5 == -EPERM ? 0 : 16) |
					       (wfd >= 0 && r6 == -EPERM ? 0 : 32) | (r7 == 1 ? 0 : 64));
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("filter: read and host probe pass, write, reset and other requests refused", status == 0, "child status 0x%x", status);
}

static void test_views(void)
{
	static char buf[4096];
	static const struct {
		const char *path, *want;
	} files[] = {
		{"/proc/scsi/sg/devices", "0\t0\t0\t0\t0\t1\t31\t0\t1\n"},
		{"/proc/scsi/sg/version", "30534\t3.5.34 [20061027]\n"},
		{"/proc/scsi/sg/device_strs", "ATA     \tQEMU HARDDISK   \t2.5+\n"},
		{"/sys/class/scsi_generic/sg0/dev", "21:0\n"},
		{"/sys/bus/scsi/devices/0:0:0:0/queue_depth", "31\n"},
		{"/sys/bus/scsi/devices/0:0:0:0/vendor", "ATA     \n"},
		{"/sys/bus/scsi/devices/0:0:0:0/modalias", "scsi:t-0x00\n"},
		{"/sys/bus/scsi/devices/0:0:0:0/generic/dev", "21:0\n"},
		{"/sys/class/scsi_host/host0/proc_name", "ahci\n"},
		{"/proc/sys/dev/scsi/logging_level", "0\n"},
	};
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		long n = vt_read_file(files[i].path, buf, sizeof(buf));
		vt_result(files[i].path, n > 0 && !strcmp(buf, files[i].want), "read %ld: \"%s\"", n, n > 0 ? buf : "");
	}
	long n = vt_read_file("/proc/scsi/scsi", buf, sizeof(buf));
	vt_result("/proc/scsi/scsi", n > 0 && strstr(buf, "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n  Vendor: ATA      Model: QEMU HARDDISK    Rev: 2.5+\n"
							  "  Type:   Direct-Access    " "                " "ANSI  SCSI revision: 05\n"),
		  "\"%s\"", buf);
}

// The open-file listing, read while /dev/sg0 is held open.
static void test_debug_listing(void)
{
	static char buf[4096];
	long n = vt_read_file("/proc/scsi/sg/debug", buf, sizeof(buf));
	vt_result("/proc/scsi/sg/debug", n > 0 && strstr(buf, " >>> device=sg0 scsi0 chan=0 id=0 lun=0   em=1 sg_tablesize=168 excl=0\n"),
		  "\"%s\"", n > 0 ? buf : "");
}

// One new-header write of a read of 8 sectors from lba; the write's result.
static long queue_read(long fd, sg_io_hdr *h, unsigned char *cdb, unsigned lba, void *buf, unsigned flags, int pack_id)
{
	memset(h, 0, sizeof(*h));
	rw10(cdb, 0x28, lba, 8);
	h->interface_id = 'S';
	h->dxfer_direction = SG_DXFER_FROM_DEV;
	h->cmd_len = 10;
	h->dxfer_len = 8 * 512;
	h->dxferp = (uintptr_t)buf;
	h->cmdp = (uintptr_t)cdb;
	h->timeout = 20000;
	h->flags = flags;
	h->pack_id = pack_id;
	return sys_write(fd, h, sizeof(*h));
}

// Each request of the listing names its buffer: the mapped reserve, the
// reserve, the caller's own pages, or one of its own.
static void test_debug_requests(void)
{
	long a = sys_open("/dev/sg0", O_RDWR), b = sys_open("/dev/sg0", O_RDWR);
	long m = a >= 0 ? vt_syscall6(__NR_mmap, 0, 8 * 512, PROT_READ | PROT_WRITE, MAP_SHARED, a, 0) : -1;
	if (!vt_result("two files, one reserve mapped", a >= 0 && b >= 0 && (m > 0 || m < -4096), "%ld %ld %ld", a, b, m))
		return;
	static unsigned char own[8 * 512], in_reserve[8 * 512];
	static unsigned char cdbs[4][10];
	sg_io_hdr h[4];
	int queued = set_allow_dio("1");
	queued &= queue_read(a, &h[0], cdbs[0], 300, NULL, SG_FLAG_MMAP_IO, 60) == sizeof(sg_io_hdr);
	queued &= queue_read(a, &h[1], cdbs[1], 310, own, 0, 61) == sizeof(sg_io_hdr);
	queued &= queue_read(b, &h[2], cdbs[2], 320, dio, SG_FLAG_DIRECT_IO, 62) == sizeof(sg_io_hdr);
	queued &= queue_read(b, &h[3], cdbs[3], 330, in_reserve, 0, 63) == sizeof(sg_io_hdr);
	static char buf[4096];
	long n = vt_read_file("/proc/scsi/sg/debug", buf, sizeof(buf));
	static const char *const lines[] = {"     mmap>> ", "     dio>> ", "     rb>> "};
	int listed = n > 0;
	for (unsigned i = 0; i < 3; i++)
		listed &= strstr(buf, lines[i]) != NULL;
	// The request with a buffer of its own has no mark.
	listed &= strstr(buf, "\n     act: id=61 ") || strstr(buf, "\n     rcv: id=61 ");
	vt_result("debug listing marks each request's buffer", queued && listed, "queued %d: \"%s\"", queued,
		  n > 0 ? buf : "");
	int read_back = 1;
	for (int i = 0; i < 4; i++) {
		sg_io_hdr r;
		memset(&r, 0, sizeof(r));
		read_back &= sys_read(i < 2 ? a : b, &r, sizeof(r)) == sizeof(r) && r.status == 0;
	}
	unsigned char *map = (unsigned char *)m;
	vt_result("and every request reads back", read_back && check_sectors(map, 300, 8) && check_sectors(own, 310, 8) &&
		  check_sectors(dio, 320, 8) && check_sectors(in_reserve, 330, 8), "read back %d", read_back);
	set_allow_dio("0");
	vt_syscall2(__NR_munmap, m, 8 * 512);
	sys_close(a);
	sys_close(b);
}

// The sense key in either format: an ATA disk's failed reads come back in
// descriptor format.
static unsigned sense_key(const unsigned char *sense)
{
	return ((sense[0] & 0x7f) >= 0x72 ? sense[1] : sense[2]) & 0xf;
}

// With QEMU injecting read errors at sector 200: a read that covers it
// gives a CHECK CONDITION, its neighbours still read correctly, and the
// port keeps working after the error.
static void test_injected(long fd)
{
	struct io io;
	unsigned char cdb[10];
	static const struct {
		unsigned lba, n;
		int bad;
	} cases[] = {{190, 8, 0}, {200, 1, 1}, {198, 4, 1}, {204, 4, 0}, {0, 2, 0}};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		rw10(cdb, 0x28, cases[i].lba, cases[i].n);
		memset(data, 0, cases[i].n * 512);
		long r = sg_io(fd, &io, cdb, 10, SG_DXFER_FROM_DEV, data, cases[i].n * 512);
		char name[48];
		snprintf(name, sizeof(name), "injected %s %u+%u", cases[i].bad ? "error" : "good", cases[i].lba, cases[i].n);
		if (cases[i].bad)
			vt_result(name, r == 0 && io.h.status == 2 && io.h.driver_status == 8 && io.h.sb_len_wr >= 14 &&
						sense_key(io.sense) != 0,
				  "r %ld status %d driver %d host %d sense %02x key %x", r, io.h.status, io.h.driver_status,
				  io.h.host_status, io.sense[0], sense_key(io.sense));
		else
			vt_result(name, r == 0 && io.h.status == 0 && check_sectors(data, cases[i].lba, cases[i].n),
				  "r %ld status %d host %d", r, io.h.status, io.h.host_status);
	}
}

// An exclusive open waits until every other open is gone, and while it
// holds the device other opens wait too; with O_NONBLOCK both are refused.
static void test_exclusive(long fd)
{
	vt_expect_ret("exclusive open beside another", sys_open("/dev/sg0", O_RDWR | O_EXCL | O_NONBLOCK), -EBUSY);
	int p[2];
	vt_syscall1(__NR_pipe, p);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		sys_close(fd);
		sys_close(p[0]);
		long e = sys_open("/dev/sg0", O_RDWR | O_EXCL);
		long other = sys_open("/dev/sg0", O_RDWR | O_NONBLOCK);
		sys_write(p[1], "x", 1);
		vt_syscall1(__NR_exit, (e >= 0 ? 0 : 1) | (other == -EBUSY ? 0 : 2));
	}
	sys_close(p[1]);
	struct {
		long s, ns;
	} ts = {0, 300 * 1000 * 1000};
	vt_syscall2(__NR_nanosleep, &ts, 0);
	vt_syscall3(__NR_fcntl, p[0], F_SETFL, O_NONBLOCK);
	char c;
	vt_expect_ret("exclusive open waits while another is open", sys_read(p[0], &c, 1), -EAGAIN);
	sys_close(fd);
	vt_syscall3(__NR_fcntl, p[0], F_SETFL, 0);
	vt_expect_ret("exclusive open goes on once it is closed", sys_read(p[0], &c, 1), 1);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("exclusive holder refuses a non-blocking open", status == 0, "child status 0x%x", status);
	sys_close(p[0]);
}

// The preferred block size is never below a page: as the command line set
// it (the q35 case gives 2048 and looks for the printed value), and as
// written at run time once a buffer is built.
static void test_elem_size(void)
{
	static const char *param = "/sys/module/sg/parameters/scatter_elem_sz";
	char v[32];
	long n = vt_read_file(param, v, sizeof(v));
	vt_printf("vt: scatter_elem_sz at start %s", n > 0 ? v : "missing\n");
	vt_result("write scatter_elem_sz", vt_write_file(param, "1000") == 4, "refused");
	long fd = sys_open("/dev/sg0", O_RDWR);
	sys_close(fd);
	n = vt_read_file(param, v, sizeof(v));
	vt_result("scatter_elem_sz raised to a page", fd >= 0 && n > 0 && !strcmp(v, "4096\n"), "%s", n > 0 ? v : "?");
	vt_write_file(param, "32768");
}

int main(int argc, char **argv)
{
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	long fd = sys_open("/dev/sg0", O_RDWR);
	if (!vt_result("open /dev/sg0", fd >= 0, "errno %ld", -fd))
		vt_end();
	if (argc > 1 && !strcmp(argv[1], "injected")) {
		test_injected(fd);
		vt_end();
	}
	test_answers(fd);
	test_sense(fd);
	test_data(fd);
	test_direct(fd);
	test_old_interface();
	test_nonblocking();
	test_traces();
	test_queued(fd);
	test_controls(fd);
	test_filter();
	test_views();
	test_debug_listing();
	test_debug_requests();
	test_exclusive(fd);
	test_elem_size();
	vt_end();
}
