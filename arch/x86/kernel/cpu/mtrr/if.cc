// /proc/mtrr: the variable ranges as text, text commands that add and
// remove ranges, and the same through ioctls in the 64-bit and 32-bit
// layouts. Ranges added through an open file are undone when it closes.
#include "arch/x86/kernel/cpu/mtrr/mtrr.h"
#include "asm/cpuinfo.h"
#include "vorix/capability.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Lets user space list, add and remove memory ranges through a proc file, by text commands or by
// ioctls. The ioctls copy either layout into one native structure, then call the mtrr_add and
// mtrr_del families or mtrr_if->get. Ioctls 0 and 5 go through mtrr_file_add, which counts
// additions per register in an array hung on the open file's seq_file; mtrr_file_del takes counts
// off, and mtrr_close removes whatever is still counted. Text commands and the other add ioctls
// bypass that array, so their ranges outlast the file.
struct mtrr_sentry {
	u64 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_sentry) == 16);

struct mtrr_gentry {
	u64 base;
	u32 size;
	u32 regnum;
	u32 type;
	u32 _pad;
};
static_assert(sizeof(mtrr_gentry) == 24 && __builtin_offsetof(mtrr_gentry, type) == 16);

struct mtrr_sentry32 {
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_sentry32) == 12);

// Not just a narrower mtrr_gentry: regnum comes first here but follows the size there, so the
// fields are copied one by one.
struct mtrr_gentry32 {
	u32 regnum;
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_gentry32) == 16);

// Direction in bits 30 and 31, argument size from bit 16, 0x4d in the second byte, number in the
// lowest. MTRR_IOC(1, 0, 16) is 0x40104d00.
#define MTRR_IOC(dir, nr, size) (((u32)(dir) << 30) | ((u32)(size) << 16) | (0x4d << 8) | (nr))
#define MTRRIOC_NR(cmd) ((cmd) & 0xff)
#define MTRRIOC_SIZE(cmd) (((cmd) >> 16) & 0x3fff)

static int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, bool increment, file *file,
			 int page)
{
	auto **slot = (unsigned int **)&((seq_file *)file->private_data)->private_;
	unsigned int *fcount = __atomic_load_n(slot, __ATOMIC_ACQUIRE);

	// Threads sharing the open file may add at once: one array wins, so no
	// count is kept in an array that close never sees.
	if (!fcount) {
		auto *fresh = (unsigned int *)kzalloc(num_var_ranges * sizeof(unsigned int), GFP_KERNEL);
		if (!fresh)
			return -ENOMEM;
		// cmpxchg returns the previous pointer. Null means this array was installed; anything else
		// is the winner's array, and the fresh one is freed.
		fcount = cmpxchg(slot, (unsigned int *)nullptr, fresh);
		if (fcount)
			kfree(fresh);
		else
			fcount = fresh;
	}
	// With page zero the values are bytes, and both must be whole pages before they are shifted;
	// otherwise they are already page counts.
	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	int reg = mtrr_add_page(base, size, type, true);
	if (reg >= 0)
		__atomic_add_fetch(&fcount[reg], 1, __ATOMIC_RELAXED);
	return reg;
}

static int mtrr_file_del(unsigned long base, unsigned long size, file *file, int page)
{
	unsigned int *fcount =
		__atomic_load_n((unsigned int **)&((seq_file *)file->private_data)->private_, __ATOMIC_ACQUIRE);

	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	int reg = mtrr_del_page(-1, base, size);
	if (reg < 0)
		return reg;
	// Nothing was ever added through this open file, so there is no count to take back.
	if (!fcount)
		return reg;
	// A failed exchange reloads c, so the zero test is repeated on the current value and the count
	// cannot wrap below zero.
	unsigned int c = __atomic_load_n(&fcount[reg], __ATOMIC_RELAXED);
	do {
		if (c < 1)
			return -EINVAL;
	} while (!__atomic_compare_exchange_n(&fcount[reg], &c, c - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	return reg;
}

static ssize_t mtrr_write(file *file, const char *buf, size_t len, loff_t *ppos)
{
	char line[80];
	char *ptr;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!len)
		return -EINVAL;
	// At most 79 bytes are copied into the zeroed 80, so the string is terminated. Longer input is
	// cut off, yet success still reports the full length as written.
	memset(line, 0, sizeof(line));
	// The last byte is part of the command when no line feed ends it.
	size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
	if (copy_from_user(line, buf, n))
		return -EFAULT;
	size_t l = strlen(line);
	if (l && line[l - 1] == '\n')
		line[l - 1] = '\0';

	if (!strncmp(line, "disable=", 8)) {
		unsigned long reg = simple_strtoul(line + 8, &ptr, 0);
		// A number past int must not wrap onto a real register.
		int err = mtrr_del_page(reg > INT_MAX ? INT_MAX : (int)reg, 0, 0);
		return err < 0 ? err : (ssize_t)len;
	}
	if (strncmp(line, "base=", 5))
		return -EINVAL;
	unsigned long long base = simple_strtoull(line + 5, &ptr, 0);
	while (isspace(*ptr))
		ptr++;
	if (strncmp(ptr, "size=", 5))
		return -EINVAL;
	unsigned long long size = simple_strtoull(ptr + 5, &ptr, 0);
	// Base and size must be multiples of 4 KiB, since the shift to pages would silently drop the
	// low bits.
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	while (isspace(*ptr))
		ptr++;
	if (strncmp(ptr, "type=", 5))
		return -EINVAL;
	ptr += 5;
	while (isspace(*ptr))
		ptr++;
	// The type must match a full name; trailing characters after it make the command fail.
	for (int i = 0; i < MTRR_NUM_TYPES; ++i) {
		if (strcmp(ptr, mtrr_attrib_to_str(i)))
			continue;
		int err = mtrr_add_page((unsigned long)(base >> PAGE_SHIFT), (unsigned long)(size >> PAGE_SHIFT),
					(unsigned)i, true);
		return err < 0 ? err : (ssize_t)len;
	}
	return -EINVAL;
}

static long mtrr_ioctl(file *file, unsigned int cmd, unsigned long __arg)
{
	int err = 0;
	mtrr_sentry sentry;
	mtrr_gentry gentry;
	void *arg = (void *)__arg;
	unsigned nr = MTRRIOC_NR(cmd);
	// Sixteen bytes is the size of both mtrr_sentry and mtrr_gentry32, so size alone cannot tell
	// the layouts apart and the command number decides.
	bool compat = MTRRIOC_SIZE(cmd) == sizeof(mtrr_sentry32) ||
		      (MTRRIOC_SIZE(cmd) == sizeof(mtrr_gentry32) && (nr == 3 || nr == 8));
	bool get = nr == 3 || nr == 8;

	if (nr > 9 || (cmd >> 8 & 0xff) != 0x4d)
		return -ENOTTY;
	// The exact command words of both layouts.
	u32 want = get ? MTRR_IOC(3, nr, compat ? sizeof(mtrr_gentry32) : sizeof(mtrr_gentry))
		       : MTRR_IOC(1, nr, compat ? sizeof(mtrr_sentry32) : sizeof(mtrr_sentry));
	if (cmd != want)
		return -ENOTTY;

	if (get) {
		if (compat) {
			auto *g32 = (mtrr_gentry32 *)arg;
			u32 v[4];
			if (copy_from_user(v, g32, sizeof(v)))
				return -EFAULT;
			gentry.regnum = v[0];
			gentry.base = v[1];
			gentry.size = v[2];
			gentry.type = v[3];
		} else if (copy_from_user(&gentry, arg, sizeof(gentry))) {
			return -EFAULT;
		}
	} else if (compat) {
		u32 v[3];
		if (copy_from_user(v, arg, sizeof(v)))
			return -EFAULT;
		sentry.base = v[0];
		sentry.size = v[1];
		sentry.type = v[2];
	} else if (copy_from_user(&sentry, arg, sizeof(sentry))) {
		return -EFAULT;
	}

	// Reading a range is open to anyone who can open the file; each command that changes ranges
	// needs the capability.
	if (!get && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	unsigned long base, size;
	u8 type;
	switch (nr) {
	case 0:
		err = mtrr_file_add((unsigned long)sentry.base, sentry.size, sentry.type, true, file, 0);
		break;
	case 1:
		err = mtrr_add((unsigned long)sentry.base, sentry.size, sentry.type, false);
		break;
	case 2:
		err = mtrr_file_del((unsigned long)sentry.base, sentry.size, file, 0);
		break;
	case 4:
		err = mtrr_del(-1, (unsigned long)sentry.base, sentry.size);
		break;
	case 5:
		err = mtrr_file_add((unsigned long)sentry.base, sentry.size, sentry.type, true, file, 1);
		break;
	case 6:
		err = mtrr_add_page((unsigned long)sentry.base, sentry.size, sentry.type, false);
		break;
	case 7:
		err = mtrr_file_del((unsigned long)sentry.base, sentry.size, file, 1);
		break;
	case 9:
		err = mtrr_del_page(-1, (unsigned long)sentry.base, sentry.size);
		break;
	case 3:
	case 8:
		// Checked before use because the number comes straight from user space and selects a
		// register.
		if (gentry.regnum >= num_var_ranges)
			return -EINVAL;
		mtrr_if->get(gentry.regnum, &base, &size, &type);
		// The limit is 1 << 20 pages. Base 0xf0000 with size 0x10000 ends at 0xfffff and fits. An
		// empty register, with base and size 0, wraps to the largest value in the first test and
		// is reported as zeros.
		if (nr == 3) {
			// The byte form cannot show a range above 4 GiB.
			if (base + size - 1 >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT)) ||
			    size >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT))) {
				gentry.base = gentry.size = gentry.type = 0;
			} else {
				gentry.base = (u64)base << PAGE_SHIFT;
				gentry.size = (u32)(size << PAGE_SHIFT);
				gentry.type = type;
			}
		} else {
			// The page form is limited only by its 32-bit size field; a size that does not fit is
			// reported as an empty range rather than cut short.
			if (size != (u32)size) {
				gentry.base = gentry.size = gentry.type = 0;
			} else {
				gentry.base = base;
				gentry.size = (u32)size;
				gentry.type = type;
			}
		}
		break;
	}
	// mtrr_file_add and mtrr_file_del return the register number, so this also passes on positive
	// values: an add that lands in register 2 makes the ioctl return 2.
	if (err)
		return err;

	if (get) {
		if (compat) {
			u32 v[4] = {gentry.regnum, (u32)gentry.base, gentry.size, gentry.type};
			if (copy_to_user(arg, v, sizeof(v)))
				return -EFAULT;
		} else if (copy_to_user(arg, &gentry, sizeof(gentry))) {
			return -EFAULT;
		}
	}
	return 0;
}

static int mtrr_seq_show(seq_file *seq, void *offset)
{
	unsigned long base, size;
	u8 type;

	// An add may be filling an empty register: clearing its count unlocked
	// would lose the count just set, and the range could never be removed.
	mutex_guard g(&mtrr_mutex);
	for (unsigned i = 0; i < num_var_ranges; i++) {
		mtrr_if->get(i, &base, &size, &type);
		if (size == 0) {
			mtrr_usage_table[i] = 0;
			continue;
		}
		char factor;
		// The limit is 256 pages, or 1 MiB. Sixteen pages shift left by 2 and print as 64KB;
		// 0x10000 pages shift right by 8 and print as 256MB.
		if (size < (0x100000 >> PAGE_SHIFT)) {
			factor = 'K';
			size <<= PAGE_SHIFT - 10;
		} else {
			factor = 'M';
			size >>= 20 - PAGE_SHIFT;
		}
		seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", i, base,
			   base >> (20 - PAGE_SHIFT), size, factor, mtrr_usage_table[i], mtrr_attrib_to_str(type));
	}
	return 0;
}

static int mtrr_open(inode *inode, file *file)
{
	if (!mtrr_if)
		return -EIO;
	if (!mtrr_if->get)
		return -ENXIO;
	// The null data pointer becomes the private_ slot, which mtrr_file_add reads as no array yet.
	return single_open(file, mtrr_seq_show, nullptr);
}

static int mtrr_close(inode *ino, file *file)
{
	seq_file *seq = (seq_file *)file->private_data;
	auto *fcount = (unsigned int *)seq->private_;

	if (fcount) {
		// Each counted add is undone by one delete, so a range added twice through this file is
		// released twice. Plain accesses suffice because release runs after the last user of the
		// open file is gone.
		for (unsigned i = 0; i < num_var_ranges; ++i)
			while (fcount[i] > 0) {
				(void)mtrr_del((int)i, 0, 0);
				--fcount[i];
			}
		kfree(fcount);
		seq->private_ = nullptr;
	}
	return single_release(ino, file);
}

static const file_operations mtrr_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = mtrr_write,
	.unlocked_ioctl = mtrr_ioctl,
	.compat_ioctl = mtrr_ioctl,
	.open = mtrr_open,
	.release = mtrr_close,
};

static int __init mtrr_if_init(void)
{
	const x86_cpuinfo *c = &boot_cpu_data;

	// One of the four feature bits is enough; the entry is left out only when all are missing.
	if (!cpu_has(c, X86_FEATURE_MTRR) && !cpu_has(c, 3 * 32 + 1) && !cpu_has(c, 3 * 32 + 2) &&
	    !cpu_has(c, 3 * 32 + 3))
		return -ENODEV;
	proc_create("mtrr", S_IWUSR | S_IRUGO, nullptr, &mtrr_fops);
	return 0;
}
arch_initcall(mtrr_if_init);
