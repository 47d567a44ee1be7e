// Super blocks of file systems that live straight on an MTD device: the
// mount's device name is resolved to a device, and one super block is kept
// per device and file-system type.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mtd.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static int get_sb_mtd_compare(super_block *sb, void *mtd) { return sb->s_mtd == (mtd_device *)mtd; }

static int get_sb_mtd_set(super_block *sb, void *p)
{
	mtd_device *mtd = (mtd_device *)p;
	sb->s_mtd = mtd;
	sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, mtd->index);
	sb->s_bdi = mtd->backing_dev_info;
	return 0;
}

// Mounts a device whose reference the caller holds; the reference is the
// super block's from here on, or dropped on failure.
static int get_sb_mtd_aux(fs_type *fs_type, int flags, void *data, mtd_device *mtd,
			  int (*fill_super)(super_block *, void *, int), vfsmount *mnt)
{
	super_block *sb = sget(fs_type, get_sb_mtd_compare, get_sb_mtd_set, mtd);
	if (IS_ERR(sb)) {
		put_mtd_device(mtd);
		return PTR_ERR(sb);
	}
	if (sb->s_root) {
		// A second mount shares the super block, so it must share its mode
		// too: a read-write mount of a read-only one would write anyway.
		if ((flags ^ sb->s_flags) & MS_RDONLY) {
			deactivate_locked_super(sb);
			put_mtd_device(mtd);
			return -EBUSY;
		}
		simple_set_mnt(mnt, sb);
		put_mtd_device(mtd);
		return 0;
	}
	sb->s_flags = flags;
	int ret = fill_super(sb, data, (flags & MS_SILENT) ? 1 : 0);
	if (ret < 0) {
		deactivate_locked_super(sb);
		return ret;
	}
	sb->s_flags |= MS_ACTIVE;
	simple_set_mnt(mnt, sb);
	return 0;
}

static int get_sb_mtd_nr(fs_type *fs_type, int flags, void *data, int mtdnr,
			 int (*fill_super)(super_block *, void *, int), vfsmount *mnt)
{
	mtd_device *mtd = get_mtd_device(nullptr, mtdnr);
	if (IS_ERR(mtd))
		return PTR_ERR(mtd);
	return get_sb_mtd_aux(fs_type, flags, data, mtd, fill_super, mnt);
}

extern "C" {

int get_sb_mtd(fs_type *fs_type, int flags, const char *dev_name, void *data,
	       int (*fill_super)(super_block *, void *, int), vfsmount *mnt)
{
	if (!dev_name)
		return -EINVAL;

	if (dev_name[0] == 'm' && dev_name[1] == 't' && dev_name[2] == 'd') {
		if (dev_name[3] == ':') {
			for (int mtdnr = 0; mtdnr < MAX_MTD_DEVICES; mtdnr++) {
				mtd_device *mtd = get_mtd_device(nullptr, mtdnr);
				if (IS_ERR(mtd))
					continue;
				if (!strcmp(mtd->name, dev_name + 4))
					return get_sb_mtd_aux(fs_type, flags, data, mtd, fill_super, mnt);
				put_mtd_device(mtd);
			}
			printk(KERN_NOTICE "MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
		} else if (dev_name[3] >= '0' && dev_name[3] <= '9') {
			char *endptr;
			unsigned long mtdnr = simple_strtoul(dev_name + 3, &endptr, 0);
			if (!*endptr) {
				// Out-of-range numbers are refused by the lookup, not wrapped.
				int nr = mtdnr < MAX_MTD_DEVICES ? (int)mtdnr : MAX_MTD_DEVICES;
				return get_sb_mtd_nr(fs_type, flags, data, nr, fill_super, mnt);
			}
		}
	}

	bdev *bd = lookup_bdev(dev_name);
	if (IS_ERR(bd))
		return PTR_ERR(bd);
	dev_t devt = bd->bd_dev;
	bdput(bd);
	if (MAJOR(devt) != MTD_BLOCK_MAJOR) {
		if (!(flags & MS_SILENT))
			printk(KERN_NOTICE "MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
		return -EINVAL;
	}
	return get_sb_mtd_nr(fs_type, flags, data, (int)MINOR(devt), fill_super, mnt);
}
EXPORT_SYMBOL(get_sb_mtd);

void kill_mtd_super(super_block *sb)
{
	generic_shutdown_super(sb);
	put_mtd_device(sb->s_mtd);
	sb->s_mtd = nullptr;
}
EXPORT_SYMBOL(kill_mtd_super);

}	// extern "C"
