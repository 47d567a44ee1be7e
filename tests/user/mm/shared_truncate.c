// Writes through a shared file mapping racing truncation and msync on one
// processor: write-back started on the file leaves its pages read-only
// and under I/O, the truncate then holds the partial last page locked
// while it waits for that I/O, and the writer's fault on that page must
// sleep until the lock goes, not spin with the holder unable to run.
// The file sits on ext2 on the AHCI disk, whose I/O completes later.
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#define PG 4096L
#define LEN (4 * PG)
#define CUT (2 * PG + 100)	// inside the third page
#define ROUNDS 400
#define SYNC_FILE_RANGE_WRITE 2

static long sys_mount(const char *dev, const char *dir, const char *type)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, 0, 0, 0);
}
static long sys_mmap(long len, long prot, long flags, long fd)
{
	return vt_syscall6(__NR_mmap, 0, len, prot, flags, fd, 0);
}

int main(void)
{
	vt_syscall2(__NR_mkdir, "/mnt", 0755);
	if (!vt_expect_ret("mount", sys_mount("/dev/sda", "/mnt", "ext2"), 0))
		vt_end();
	long fd = vt_syscall3(__NR_open, "/mnt/shared-truncate", O_RDWR | O_CREAT | O_TRUNC, 0644);
	vt_expect_ret("size", vt_syscall2(__NR_ftruncate, fd, LEN), 0);
	long map = sys_mmap(LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	long flag = sys_mmap(PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1);
	if (!vt_result("mmap", map > 0 && flag > 0, "%ld %ld", map, flag))
		vt_end();
	volatile char *p = (volatile char *)map;
	volatile int *stop = (volatile int *)flag;

	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// Only below the cut: the pages past it come and go.
		for (unsigned long i = 0; !*stop; i++)
			p[(i % 3) * PG + i % 100] = (char)i;
		vt_syscall1(__NR_exit, 0);
	}
	long bad = 0;
	for (int r = 0; r < ROUNDS; r++) {
		bad |= vt_syscall4(__NR_sync_file_range, fd, 0, 0, SYNC_FILE_RANGE_WRITE);
		bad |= vt_syscall2(__NR_ftruncate, fd, CUT);
		bad |= vt_syscall3(__NR_msync, map, LEN, MS_SYNC);
		bad |= vt_syscall2(__NR_ftruncate, fd, LEN);
	}
	*stop = 1;
	int status = -1;
	vt_expect_ret("calls", bad, 0);
	vt_expect_ret("writer ends", vt_syscall4(__NR_wait4, pid, &status, 0, 0), pid);
	vt_expect_ret("writer status", status, 0);
	vt_syscall1(__NR_close, fd);
	vt_syscall3(__NR_munmap, map, LEN, 0);
	vt_expect_ret("umount", vt_syscall2(__NR_umount, "/mnt", 0), 0);
	vt_end();
}
