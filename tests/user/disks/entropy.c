// A disk's request completions feed the entropy pool: with the estimate
// drained through /dev/random, reads of /dev/sda past the page cache raise
// it again, and a quiet spell of the same length does not.
#include "vorix/fcntl.h"
#include "vorix/random_abi.h"
#include "vt.h"

#include <stdlib.h>

static int entropy(int fd)
{
	int n = -1;
	vt_syscall3(__NR_ioctl, fd, RNDGETENTCNT, (long)&n);
	return n;
}

static void drain(int rnd)
{
	static char buf[512];
	for (int i = 0; i < 64 && vt_syscall3(__NR_read, rnd, buf, sizeof(buf)) > 0; i++)
		;
}

static void nap_ms(long ms)
{
	struct {
		long s, ns;
	} ts = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, &ts, 0);
}

int main(void)
{
	int rnd = (int)vt_syscall3(__NR_open, "/dev/random", O_RDONLY | O_NONBLOCK, 0);
	int disk = (int)vt_syscall3(__NR_open, "/dev/sda", O_RDONLY | O_DIRECT, 0);
	if (!vt_result("open /dev/random and /dev/sda", rnd >= 0 && disk >= 0, "%d %d", rnd, disk))
		vt_end();
	char *buf = aligned_alloc(4096, 4096);
	drain(rnd);
	int before = entropy(rnd);
	nap_ms(300);
	int quiet = entropy(rnd);
	vt_result("no credit while the disk is idle", quiet <= before + 8, "%d then %d", before, quiet);
	long bad = 0;
	for (int i = 0; i < 200; i++) {
		if (vt_syscall4(__NR_pread64, disk, buf, 4096, (long)((i * 37) % 2000) * 4096) != 4096)
			bad++;
		nap_ms(i % 3);
	}
	vt_expect_ret("direct reads", bad, 0);
	int after = entropy(rnd);
	vt_result("disk reads credit the pool", after > quiet + 16, "%d then %d", quiet, after);
	vt_end();
}
