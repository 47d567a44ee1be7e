// The ext3 ioctls from a 32-bit process: every request by its 32-bit
// number on /mnt/f (left by the 64-bit checks with NODUMP and generation
// 12345), and the errors. Prints "vt: <name> ok|FAILED" lines; the exit
// status is the number of failures.
#include "asm/unistd_32.h"
#include "vorix/ext2_fs_abi.h"

static int passed, failed;

static long sys3(long n, long a, long b, long c)
{
	long ret;
	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

static void vt32_write(const char *s, unsigned long n) { sys3(__NR_write, 1, (long)s, (long)n); }
#include "vt32.h"

#define EFAULT 14
#define EINVAL 22
#define EBUSY 16
#define EOVERFLOW 75

int main(void)
{
	int fd = (int)sys3(__NR_open, (long)"/mnt/f", 2, 0);
	unsigned v = 0;
	long r;
	struct ext3_new_group_input in = {99, 0, 0, 0, 8192, 0, 0};
	result("ioctl32-open", fd >= 0, fd);
	r = sys3(__NR_ioctl, fd, EXT3_IOC32_GETFLAGS, (long)&v);
	result("ioctl32-getflags", r == 0 && v == 0x40, r ? r : (long)v);
	v = 0x40 | 0x80;
	r = sys3(__NR_ioctl, fd, EXT3_IOC32_SETFLAGS, (long)&v);
	v = 0;
	sys3(__NR_ioctl, fd, EXT3_IOC32_GETFLAGS, (long)&v);
	result("ioctl32-setflags", r == 0 && v == 0xC0, r ? r : (long)v);
	r = sys3(__NR_ioctl, fd, EXT3_IOC32_GETVERSION, (long)&v);
	result("ioctl32-getversion", r == 0 && v == 12345, r ? r : (long)v);
	v = 777;
	r = sys3(__NR_ioctl, fd, EXT3_IOC32_SETVERSION, (long)&v);
	v = 0;
	sys3(__NR_ioctl, fd, EXT3_IOC32_GETVERSION_OLD, (long)&v);
	result("ioctl32-setversion", r == 0 && v == 777, r ? r : (long)v);
	v = 100;
	r = sys3(__NR_ioctl, fd, EXT3_IOC32_SETRSVSZ, (long)&v);
	v = 0;
	sys3(__NR_ioctl, fd, EXT3_IOC32_GETRSVSZ, (long)&v);
	result("ioctl32-rsvsz", r == 0 && v == 100, r ? r : (long)v);
	v = 100;
	r = sys3(__NR_ioctl, fd, EXT3_IOC32_GROUP_EXTEND, (long)&v);
	result("ioctl32-group-extend-shrink", r == -EBUSY, r);
	r = sys3(__NR_ioctl, fd, EXT3_IOC_GROUP_ADD, (long)&in);
	result("ioctl32-group-add-wrong-group", r == -EINVAL, r);
	r = sys3(__NR_ioctl, fd, EXT3_IOC32_GETFLAGS, 0xfffff000L);
	result("ioctl32-efault", r == -EFAULT, r);
	// Not ext3's: the generic 32-bit layer reports it and refuses.
	r = sys3(__NR_ioctl, fd, 0x80046699, (long)&v);
	result("ioctl32-unknown", r == -EINVAL, r);
	// open and openat add no large-file flag for a 32-bit process: a file
	// past 2 GiB opens only when the call asks for one.
	int big = (int)sys3(__NR_open, (long)"/mnt/big32", 02 | 0100 | 0100000, 0644);
	r = sys3(__NR_ftruncate64, big, 0, 1);
	sys3(__NR_close, big, 0, 0);
	static const struct {
		const char *name;
		long nr, flags, want_err;
	} opens[] = {
		{"open32-large-file-eoverflow", __NR_open, 0, -EOVERFLOW},
		{"openat32-large-file-eoverflow", __NR_openat, 0, -EOVERFLOW},
		{"open32-large-file-with-flag", __NR_open, 0100000, 0},
		{"openat32-large-file-with-flag", __NR_openat, 0100000, 0},
	};
	for (unsigned i = 0; i < sizeof(opens) / sizeof(opens[0]); i++) {
		long o = opens[i].nr == __NR_open ? sys3(__NR_open, (long)"/mnt/big32", opens[i].flags, 0)
						  : sys3(__NR_openat, -100, (long)"/mnt/big32", opens[i].flags);
		result(opens[i].name, r == 0 && (opens[i].want_err ? o == opens[i].want_err : o >= 0), r ? r : o);
		if (o >= 0)
			sys3(__NR_close, o, 0, 0);
	}
	sys3(__NR_unlink, (long)"/mnt/big32", 0, 0);
	return failed;
}

__asm__(".text\n.globl _start\n_start:\n"
	"\txor %ebp, %ebp\n"
	"\tand $-16, %esp\n"
	"\tcall main\n"
	"\tmov %eax, %ebx\n\tmov $1, %eax\n\tint $0x80\n\thlt\n");
