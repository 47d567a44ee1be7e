// Hostile use of shared memory: SHM_INFO over a huge-page segment. The
// cases run as uid 1000; pid 1 sets the system up and ends the run.
#include "vorix/if_packet_abi.h"
#include "vorix/ipc_abi.h"
#include "vorix/netlink_abi.h"
#include "vorix/resource_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define EPERM 1
#define EINVAL 22
#define ETOOMANYREFS 109
#define UNPRIVILEGED 1000
#define HUGE_SIZE (2UL << 20)

static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static __attribute__((noreturn)) void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long wait_for(long pid, int *status) { return vt_syscall4(__NR_wait4, pid, status, 0, 0); }

static int become_user(void)
{
	return vt_syscall1(__NR_setgid, UNPRIVILEGED) == 0 && vt_syscall1(__NR_setuid, UNPRIVILEGED) == 0;
}

// Runs fn in a child as the unprivileged user; the child's results count
// through its own lines, so only a crash or a bad exit is reported here.
static void as_user(const char *name, void (*fn)(void))
{
	long pid = sys_fork();
	if (pid == 0) {
		if (!become_user())
			sys_exit(2);
		fn();
		sys_exit(vt_failed ? 1 : 0);
	}
	int status = -1;
	long w = wait_for(pid, &status);
	vt_result(name, w == pid && status == 0, "wait %ld status %x", w, status);
}

// SHM_INFO reads each segment's statistics from its own file system: the
// huge-page segment counts its huge page in small pages beside the two
// small pages of an ordinary segment.
static void shm_info_with_huge_segment(void)
{
	long huge = vt_syscall3(__NR_shmget, IPC_PRIVATE, HUGE_SIZE, IPC_CREAT | SHM_HUGETLB | 0600);
	long small = vt_syscall3(__NR_shmget, IPC_PRIVATE, 8192, IPC_CREAT | 0600);
	if (!vt_result("shm_huge_created", huge >= 0 && small >= 0, "huge %ld small %ld", huge, small))
		return;
	long h = vt_syscall3(__NR_shmat, huge, 0, 0);
	long s = vt_syscall3(__NR_shmat, small, 0, 0);
	if (vt_result("shm_attached", h > 0 && s > 0, "huge %lx small %lx", h, s)) {
		*(volatile char *)h = 1;
		((volatile char *)s)[0] = 1;
		((volatile char *)s)[4096] = 1;
	}
	struct shm_info info;
	long r = 0;
	for (int i = 0; i < 3 && r >= 0; i++)
		r = vt_syscall3(__NR_shmctl, 0, SHM_INFO, &info);
	vt_result("shm_info_huge_rss", r >= 0 && info.used_ids == 2 && info.shm_rss == HUGE_SIZE / 4096 + 2 &&
		  info.shm_swp == 0, "ret %ld ids %d rss %lu swp %lu", r, info.used_ids, info.shm_rss, info.shm_swp);
	vt_syscall1(__NR_shmdt, h);
	vt_syscall1(__NR_shmdt, s);
	vt_syscall3(__NR_shmctl, huge, IPC_RMID, 0);
	vt_syscall3(__NR_shmctl, small, IPC_RMID, 0);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long w1 = vt_write_file("/proc/sys/vm/nr_hugepages", "2\n");
	long w2 = vt_write_file("/proc/sys/vm/hugetlb_shm_group", "1000\n");
	vt_result("setup", w1 > 0 && w2 > 0, "nr_hugepages %ld hugetlb_shm_group %ld", w1, w2);
	as_user("user_shm_info", shm_info_with_huge_segment);
	vt_end();
}
