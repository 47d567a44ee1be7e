// Relay buffers read through debugfs (tests/kernel/relay_ktest.cc writes
// them at start-up): the two records that fitted and not the dropped one,
// a stream of numbered records in order with none lost, read and spliced,
// and the mapping of the whole buffer only.
#include "vt.h"
#include "vt_sys.h"

#define EINVAL 22

static char data[65536];

static long read_all(const char *path)
{
	long fd = vt_syscall3(__NR_open, path, 0, 0);
	long total = 0, got;
	if (fd < 0)
		return fd;
	while ((got = vt_syscall3(__NR_read, fd, data + total, sizeof(data) - total)) > 0)
		total += got;
	vt_syscall1(__NR_close, fd);
	return total;
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long m = vt_syscall6(__NR_mount, (long)"debugfs", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0, 0);
	vt_result("relay-debugfs", m == 0, "mount: %ld", m);

	long n = read_all("/sys/kernel/debug/relaytest0");
	int ok = n == 6000;
	for (long i = 0; ok && i < n; i++)
		ok = data[i] == (i < 3000 ? 'a' : 'b');
	vt_result("relay-full-buffer", ok, "read %ld bytes", n);
	vt_result("relay-read-again-empty", read_all("/sys/kernel/debug/relaytest0") == 0, "more data");

	n = read_all("/sys/kernel/debug/relayseq0");
	ok = n == 400 * 16;
	unsigned int *r = (unsigned int *)data;
	for (long i = 0; ok && i < 400; i++)
		ok = r[4 * i] == (unsigned)i && r[4 * i + 1] == ~(unsigned)i && r[4 * i + 3] == 0x5eed;
	vt_result("relay-records-in-order", ok, "read %ld bytes", n);

	// Spliced through a pipe: the padding at each sub-buffer's end is skipped.
	int pfd[2];
	long sfd = vt_syscall3(__NR_open, "/sys/kernel/debug/relaysplice0", 0, 0);
	long pr = vt_syscall1(__NR_pipe, pfd);
	long total = 0, sp;
	while (pr == 0 && sfd >= 0 && (sp = vt_syscall6(__NR_splice, sfd, 0, pfd[1], 0, 4096, 2)) > 0) {
		long got = vt_syscall3(__NR_read, pfd[0], data + total, sizeof(data) - total);
		if (got != sp)
			break;
		total += got;
	}
	ok = total == 400 * 16;
	for (long i = 0; ok && i < 400; i++)
		ok = r[4 * i] == (unsigned)i && r[4 * i + 1] == ~(unsigned)i && r[4 * i + 3] == 0x5eed;
	vt_result("relay-splice-in-order", ok, "spliced %ld bytes", total);
	vt_syscall1(__NR_close, sfd);

	long fd = vt_syscall3(__NR_open, "/sys/kernel/debug/relayseq0", 0, 0);
	long bad = vt_syscall6(__NR_mmap, 0, 8192 - 4096, 1, 1, fd, 0);
	vt_result("relay-mmap-wrong-size", bad == -EINVAL, "mmap: %ld", bad);
	long p = vt_syscall6(__NR_mmap, 0, 8192, 1, 1, fd, 0);
	vt_result("relay-mmap", p > 0 && ((unsigned int *)p)[0] == 0 && ((unsigned int *)p)[3] == 0x5eed &&
				    ((unsigned int *)p)[4] == 1,
		  "mmap: %ld", p);
	vt_syscall1(__NR_close, fd);
	vt_end();
}
