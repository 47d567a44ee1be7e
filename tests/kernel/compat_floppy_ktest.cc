// A 32-bit program's floppy parameter requests on a disk whose driver
// serves them natively: the driver gets the native request with a record
// in kernel memory, and what it answers reaches the program narrowed.
#include "block/compat_floppy.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/fd_abi.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/mman.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "ktest_mm.h"

namespace {

struct fd_seen_t {
	unsigned cmd;
	int answer;
	floppy_drive_params params;
} fd_seen;

// The driver's side, as a floppy driver would write it: records through
// the user-copy calls, which the translation points at kernel memory.
int fake_fd_ioctl(bdev *, unsigned, unsigned cmd, unsigned long arg)
{
	fd_seen.cmd = cmd;
	if (fd_seen.answer)
		return fd_seen.answer;
	switch (cmd) {
	case FDGETPRM: {
		floppy_struct f = {};
		f.size = 2880;
		f.sect = 18;
		f.head = 2;
		f.track = 80;
		f.rate = 0x1B;
		f.name = (const char *)0xFFFF888012345678UL;
		return copy_to_user((void *)arg, &f, sizeof(f)) ? -EFAULT : 0;
	}
	case FDSETDRVPRM:
		return copy_from_user(&fd_seen.params, (const void *)arg, sizeof(fd_seen.params)) ? -EFAULT : 0;
	}
	return -EINVAL;
}

const bdev_operations fake_fd_ops = {.ioctl = fake_fd_ioctl};

} // namespace

KTEST_THREADED(compat_floppy_requests_reach_a_native_driver)
{
	static gendisk disk;
	static bdev bd;
	disk.fops = &fake_fd_ops;
	bd.bd_disk = &disk;
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	const unsigned long ua = 0x10000000UL;
	down_write(&mm->mmap_sem);
	unsigned long got = do_mmap_pgoff(nullptr, ua, PAGE_SIZE, PROT_READ | PROT_WRITE,
					  MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(got == ua);

	// A "get": the native request, then the 28-byte record, its name cut
	// to the low half; the bytes after it stay.
	u8 fill[64];
	memset(fill, 0xEE, sizeof(fill));
	KEXPECT(copy_to_user((void *)ua, fill, sizeof(fill)) == 0);
	fd_seen = {};
	KEXPECT(compat_fd_ioctl(&bd, 0, FDGETPRM32, (u32)ua) == 0);
	KEXPECT(fd_seen.cmd == FDGETPRM);
	compat_floppy_struct f32;
	u8 after = 0;
	KEXPECT(copy_from_user(&f32, (const void *)ua, sizeof(f32)) == 0);
	KEXPECT(copy_from_user(&after, (const void *)(ua + sizeof(f32)), 1) == 0);
	KEXPECT(f32.size == 2880 && f32.sect == 18 && f32.head == 2 && f32.track == 80 && f32.stretch == 0);
	KEXPECT(f32.rate == 0x1B && f32.gap == 0);
	KEXPECT(f32.name == 0x12345678u);
	KEXPECT(after == 0xEE);

	// A driver's refusal is the answer, and the record is left alone.
	KEXPECT(copy_to_user((void *)ua, fill, sizeof(fill)) == 0);
	fd_seen.answer = -EIO;
	KEXPECT(compat_fd_ioctl(&bd, 0, FDGETPRM32, (u32)ua) == -EIO);
	KEXPECT(copy_from_user(&f32, (const void *)ua, sizeof(f32)) == 0);
	KEXPECT(f32.size == 0xEEEEEEEEu);

	// A "set": the 88-byte record arrives widened.
	compat_floppy_drive_params p32 = {};
	p32.cmos = 4;
	p32.max_dtr = 500000;
	p32.timeout = 0xFFFFFFF0u;
	p32.max_errors[4] = 9;
	p32.native_format = 7;
	KEXPECT(copy_to_user((void *)ua, &p32, sizeof(p32)) == 0);
	fd_seen = {};
	KEXPECT(compat_fd_ioctl(&bd, 0, FDSETDRVPRM32, (u32)ua) == 0);
	KEXPECT(fd_seen.cmd == FDSETDRVPRM);
	KEXPECT(fd_seen.params.cmos == 4 && fd_seen.params.max_dtr == 500000 &&
		fd_seen.params.timeout == 0xFFFFFFF0UL && fd_seen.params.max_errors[4] == 9 &&
		fd_seen.params.native_format == 7);

	// An unreadable record: the driver is not asked.
	fd_seen = {};
	KEXPECT(compat_fd_ioctl(&bd, 0, FDSETDRVPRM32, (u32)(ua + PAGE_SIZE - 8)) == -EFAULT);
	KEXPECT(fd_seen.cmd == 0);
	// Not a floppy parameter request.
	KEXPECT(compat_fd_ioctl(&bd, 0, FDGETPRM, (u32)ua) == -EINVAL);

	unuse_mm(mm);
	mmput(mm);
}
