// Direct 64 KiB reads from QEMU's USB disk: the storage driver, the host
// controller's transfer descriptors and its completion path per read.
#include "bench.h"
#include "vorix/fcntl.h"

#define CHUNK (64UL << 10)
#define ROUNDS 32

static char buf[CHUNK] __attribute__((aligned(4096)));

int main(void)
{
	vt_syscall3(__NR_mknod, "/sda", 060600, (8 << 8) | 0);
	long fd = -1;
	// The disk appears once the hub thread and the storage scan are done.
	for (int i = 0; i < 600 && fd < 0; i++) {
		fd = vt_syscall2(__NR_open, "/sda", O_RDONLY | O_DIRECT);
		if (fd < 0) {
			struct {
				long s, ns;
			} t = {0, 50000000};
			vt_syscall2(__NR_nanosleep, &t, 0);
		}
	}
	if (fd < 0) {
		bench_fail("usb_ehci_read_64k", "no USB disk");
		bench_done();
	}
	for (int warm = 0; warm < 4; warm++)
		if (vt_syscall6(__NR_pread64, fd, (long)buf, (long)CHUNK, warm * (long)CHUNK, 0, 0) != (long)CHUNK) {
			bench_fail("usb_ehci_read_64k", "short read");
			bench_done();
		}
	unsigned long t0 = bench_tsc();
	for (int r = 0; r < ROUNDS; r++)
		if (vt_syscall6(__NR_pread64, fd, (long)buf, (long)CHUNK, (4 + r) * (long)CHUNK, 0, 0) != (long)CHUNK) {
			bench_fail("usb_ehci_read_64k", "short read");
			bench_done();
		}
	bench_report("usb_ehci_read_64k", bench_tsc() - t0, 0, ROUNDS);
	bench_done();
}
