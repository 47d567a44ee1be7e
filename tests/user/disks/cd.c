// The CD-ROM on the AHCI controller (port 1, hence /dev/sg1) answers
// packet commands through SG_IO: INQUIRY says CD-ROM, READ CAPACITY the
// size of the host's image (512 blocks of 2048 bytes, byte j of block b
// being ((b * 29) ^ (j * 3)) & 0xff), READ(10) returns those bytes, and a
// command the drive refuses ends in CHECK CONDITION with its sense key,
// after which the drive still reads.
#include "vorix/fcntl.h"
#include "vorix/sg_abi.h"
#include "vt.h"

#include <errno.h>
#include <string.h>

static long sg_io(long fd, sg_io_hdr *h, unsigned char *sense, const unsigned char *cdb, int len, int dir, void *buf,
		  unsigned n)
{
	memset(h, 0, sizeof(*h));
	h->interface_id = 'S';
	h->dxfer_direction = dir;
	h->cmd_len = (unsigned char)len;
	h->mx_sb_len = 32;
	h->dxfer_len = n;
	h->dxferp = (uintptr_t)buf;
	h->cmdp = (uintptr_t)cdb;
	h->sbp = (uintptr_t)sense;
	h->timeout = 20000;
	return vt_syscall3(__NR_ioctl, fd, SG_IO, h);
}

static int check_blocks(const unsigned char *buf, unsigned first, unsigned n)
{
	for (unsigned b = 0; b < n; b++)
		for (unsigned j = 0; j < 2048; j++)
			if (buf[b * 2048 + j] != (unsigned char)(((first + b) * 29) ^ (j * 3)))
				return 0;
	return 1;
}

static unsigned char data[8192];

int main(void)
{
	long fd = vt_syscall3(__NR_open, "/dev/sg1", O_RDWR, 0);
	vt_result("open sg1", fd >= 0, "%ld", fd);
	sg_io_hdr h;
	unsigned char sense[32];
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};
	long r = sg_io(fd, &h, sense, inquiry, 6, SG_DXFER_FROM_DEV, data, 96);
	vt_result("inquiry", r == 0 && h.status == 0 && (data[0] & 0x1f) == 5 && (data[1] & 0x80), "ret %ld status %d type %d",
		  r, h.status, data[0] & 0x1f);
	// The first answer after power-on may be a unit attention: ask until ready.
	static const unsigned char tur[6] = {0};
	int tries = 0;
	do
		r = sg_io(fd, &h, sense, tur, 6, SG_DXFER_NONE, NULL, 0);
	while (r == 0 && h.status && ++tries < 5);
	vt_result("test unit ready", r == 0 && h.status == 0, "ret %ld status %d after %d", r, h.status, tries);
	static const unsigned char rc10[10] = {0x25};
	r = sg_io(fd, &h, sense, rc10, 10, SG_DXFER_FROM_DEV, data, 8);
	vt_result("read capacity", r == 0 && h.status == 0 && data[2] == 0x01 && data[3] == 0xff && data[6] == 0x08 &&
		  data[7] == 0, "ret %ld status %d %02x%02x", r, h.status, data[2], data[3]);
	unsigned char rd[10] = {0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0};
	memset(data, 0, sizeof(data));
	r = sg_io(fd, &h, sense, rd, 10, SG_DXFER_FROM_DEV, data, 4096);
	vt_result("read(10)", r == 0 && h.status == 0 && check_blocks(data, 5, 2), "ret %ld status %d", r, h.status);
	// Past the end of the medium: refused by the drive with a sense key.
	unsigned char far[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0};
	r = sg_io(fd, &h, sense, far, 10, SG_DXFER_FROM_DEV, data, 2048);
	vt_result("read past the end", r == 0 && h.status == 2 && h.sb_len_wr && (sense[2] & 0xf) == 5, "ret %ld status %d key %d",
		  r, h.status, sense[2] & 0xf);
	rd[4] = 0x01;
	rd[5] = 0xff;
	rd[8] = 1;
	r = sg_io(fd, &h, sense, rd, 10, SG_DXFER_FROM_DEV, data, 2048);
	vt_result("last block after the error", r == 0 && h.status == 0 && check_blocks(data, 511, 1), "ret %ld status %d",
		  r, h.status);
	vt_end();
}
