// Blocks past 2^24 on a disk driven without NCQ, so reads and writes go
// out as 28-bit commands, whose top four address bits ride in the device
// register: a sector written just past each 2^24 step must read back there
// and nowhere below it. The disk is a sparse image, zero where not written.
#include "vorix/fcntl.h"
#include "vt.h"

#include <stdio.h>
#include <string.h>

#define SECTOR 512L

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }

static unsigned char buf[4096] __attribute__((aligned(4096)));

static long at(long fd, long sector, int write)
{
	return vt_syscall4(write ? __NR_pwrite64 : __NR_pread64, fd, buf, sizeof(buf), sector * SECTOR);
}

int main(void)
{
	long fd = sys_open("/dev/sda", O_RDWR | O_DIRECT);
	vt_result("lba28-open", fd >= 0, "open /dev/sda: %ld", fd);
	if (fd < 0)
		vt_end();
	// Below 2^28 sectors: the 28-bit commands' range.
	static const long high[] = {(1L << 24) + 64, (2L << 24) + 128, (7L << 24) + 256};
	for (unsigned i = 0; i < sizeof(high) / sizeof(high[0]); i++) {
		char name[32];
		snprintf(name, sizeof(name), "lba28-sector-%ld", high[i]);
		memset(buf, 0, sizeof(buf));
		for (unsigned j = 0; j < sizeof(buf); j += 8)
			memcpy(buf + j, &high[i], 8);
		long w = at(fd, high[i], 1);
		memset(buf, 0, sizeof(buf));
		long r = at(fd, high[i], 0);
		int back = r == (long)sizeof(buf) && !memcmp(buf, &high[i], 8);
		// Where the write lands when the top bits are lost.
		long low = high[i] & ((1L << 24) - 1);
		memset(buf, 0xaa, sizeof(buf));
		long rl = at(fd, low, 0);
		int clean = rl == (long)sizeof(buf) && buf[0] == 0 && !memcmp(buf, buf + 1, sizeof(buf) - 1);
		vt_result(name, w == (long)sizeof(buf) && back && clean,
			  "write %ld, read back %ld (%s), sector %ld %s", w, r, back ? "same" : "different", low,
			  clean ? "zero" : "written");
	}
	vt_end();
}
