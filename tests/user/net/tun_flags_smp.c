// One TUN file shared by two processes on two processors: one switches
// SIGIO on and off, the other the no-checksum setting, read back at once
// through the interface's checksum answer. A setting reported as made must
// hold: neither side's change may undo the other's.
#include "vorix/errno.h"
#include "vorix/if_tun.h"
#include "vorix/signal_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#include <string.h>

#define O_RDWR 2
#define O_NONBLOCK 04000
#define F_SETFL 4
#define FASYNC 020000
#define SIOCETHTOOL 0x8946
#define ETHTOOL_GRXCSUM 0x14
#define PROT_RW 3
#define MAP_SHARED_ANON 0x21
#define ROUNDS 20000

struct ethtool_value_abi {
	unsigned cmd, data;
};

static long rx_csum(long s, const char *name)
{
	struct ethtool_value_abi v = {ETHTOOL_GRXCSUM, 0};
	struct {
		char name[16];
		void *data;
		char pad[16];
	} r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	r.data = &v;
	long err = vt_syscall3(__NR_ioctl, s, SIOCETHTOOL, (long)&r);
	return err ? err : (long)v.data;
}

int main(void)
{
	unsigned long set = 1UL << (SIGIO - 1);
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&set, 0, 8);
	long fd = vt_syscall3(__NR_open, (long)"/dev/net/tun", O_RDWR | O_NONBLOCK, 0);
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, "vflags");
	r.ifr_flags = IFF_TUN | IFF_NO_PI;
	vt_expect_ret("setiff", vt_syscall3(__NR_ioctl, fd, TUNSETIFF, (long)&r), 0);
	volatile int *shared = (volatile int *)vt_syscall6(__NR_mmap, 0, 4096, PROT_RW, MAP_SHARED_ANON, -1, 0);
	shared[0] = 0;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// SIGIO on and off until the other side is done.
		long failed = 0;
		for (int i = 0; !shared[0]; i++)
			if (vt_syscall3(__NR_fcntl, fd, F_SETFL, O_NONBLOCK | (i & 1 ? 0 : FASYNC)) != 0)
				failed++;
		vt_syscall1(__NR_exit, failed ? 1 : 0);
	}
	long s = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	int lost = 0, errors = 0;
	for (int i = 0; i < ROUNDS; i++) {
		int off = i & 1;
		if (vt_syscall3(__NR_ioctl, fd, TUNSETNOCSUM, off) != 0)
			errors++;
		if (rx_csum(s, "vflags") != !off)
			lost++;
	}
	shared[0] = 1;
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("flags.sigio-toggled", status == 0, "status %#x", status);
	vt_result("flags.nocsum-set", errors == 0, "%d errors", errors);
	vt_result("flags.nocsum-kept", lost == 0, "%d of %d settings undone", lost, ROUNDS);
	vt_syscall1(__NR_close, s);
	vt_syscall1(__NR_close, fd);
	vt_end();
}
