// The md control ioctls on an array's block device: describing an array,
// adding, removing and failing members, starting and stopping it.
#include "drivers/md/md_priv.h"
#include "vorix/blk_abi.h"
#include "vorix/bug.h"
#include "vorix/spinlock.h"
#include "vorix/capability.h"
#include "vorix/export.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/dcache.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "vorix/raid/md_u.h"
#include "vorix/random.h"
#include "vorix/seq_file.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"

// Touches no array, so md_ioctl calls it without looking one up or locking; a failed copy also
// dumps the state of the arrays to the log.
static int get_version(void *arg)
{
	mdu_version_t ver = {.major = 0, .minor = 90, .patchlevel = 3};
	if (copy_to_user(arg, &ver, sizeof(ver))) {
		md_bug_report("drivers/md/md_ctl.cc", __LINE__);
		return -EFAULT;
	}
	return 0;
}

// One walk classifies each member: Faulty counts as failed, anything else as working, and working
// splits into active (In_sync) and spare. With four members, one faulty and one not yet in sync,
// nr is 4, failed 1, working 3, active 2 and spare 1.
static int get_array_info(mddev *md, void *arg) __requires(md->reconfig_mutex)
{
	int nr = 0, active = 0, working = 0, failed = 0, spare = 0;
	rdev *rd;
	rdev_for_each(rd, md) {
		nr++;
		if (test_bit(Faulty, &rd->flags)) {
			failed++;
		} else {
			working++;
			if (test_bit(In_sync, &rd->flags))
				active++;
			else
				spare++;
		}
	}
	mdu_array_info_t info = {};
	info.major_version = md->major_version;
	info.minor_version = md->minor_version;
	info.patch_version = 3;
	info.ctime = (int)md->ctime;
	info.level = md->level;
	// The field is an int counting KiB, half the sector count. 2097152 sectors give 1048576;
	// 4294967296 sectors give 2147483648, which does not survive the cast, so -1 is reported.
	// update_array_info takes a negative size as "leave it alone", so a caller may hand this value
	// back.
	info.size = md->dev_sectors / 2 != (sector_t)(int)(md->dev_sectors / 2) ? -1 : (int)(md->dev_sectors / 2);
	info.nr_disks = nr;
	info.raid_disks = md->raid_disks;
	info.md_minor = md->md_minor;
	info.not_persistent = !md->persistent;
	info.utime = (int)md->utime;
	if (md_in_sync_hint(md))
		info.state = 1 << MD_SB_CLEAN;
	// A bitmap kept in a file has bitmap_offset 0 and so is not reported here. update_array_info
	// derives its current state from the same test, and the two must agree for a caller that
	// reads, edits and writes back the info.
	if (md->bm && md->bitmap_offset)
		info.state |= 1 << MD_SB_BITMAP_PRESENT;
	info.active_disks = active;
	info.working_disks = working;
	info.failed_disks = failed;
	info.spare_disks = spare;
	info.layout = md->layout;
	info.chunk_size = md->chunk_sectors << 9;
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// The caller passes the descriptor number in info.number and gets the rest filled in. A number no
// member has is not an error: it comes back as removed, with raid_disk -1, so user space can probe
// numbers in sequence.
static int get_disk_info(mddev *md, void *arg) __requires(md->reconfig_mutex)
{
	mdu_disk_info_t info;
	if (copy_from_user(&info, arg, sizeof(info)))
		return -EFAULT;
	rdev *found = nullptr, *rd;
	rdev_for_each(rd, md)
		if (rd->desc_nr == info.number)
			found = rd;
	if (found) {
		info.major = MAJOR(found->bd->bd_dev);
		info.minor = MINOR(found->bd->bd_dev);
		info.raid_disk = found->raid_disk;
		// A member that is neither faulty nor in sync keeps state 0, which is how a spare or a
		// member still being rebuilt looks to the caller.
		info.state = 0;
		if (test_bit(Faulty, &found->flags))
			info.state |= 1 << MD_DISK_FAULTY;
		else if (test_bit(In_sync, &found->flags))
			info.state |= (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC);
		if (test_bit(WriteMostly, &found->flags))
			info.state |= 1 << MD_DISK_WRITEMOSTLY;
	} else {
		info.major = info.minor = 0;
		info.raid_disk = -1;
		info.state = 1 << MD_DISK_REMOVED;
	}
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// Has two uses, told apart by raid_disks. Zero fixes just the superblock format, leaving geometry
// to come from the members' superblocks; anything else describes a new 0.90 array in full.
// md_ioctl gets here only while the array is not running, has no members and has raid_disks 0.
static int set_array_info(mddev *md, mdu_array_info_t *info) __requires(md->reconfig_mutex)
{
	if (info->raid_disks == 0) {
		// Only the superblock format for members imported later.
		if (info->major_version < 0 || info->major_version > 1) {
			printk(KERN_INFO "md: superblock version %d not known\n", info->major_version);
			return -EINVAL;
		}
		md->major_version = info->major_version;
		md->minor_version = info->minor_version;
		md->patch_version = info->patch_version;
		md->persistent = !info->not_persistent;
		md->ctime = (u32)get_seconds();
		return 0;
	}
	md->major_version = 0;
	md->minor_version = 90;
	md->patch_version = 3;
	md->ctime = (u32)get_seconds();
	md->level = info->level;
	md->clevel[0] = 0;
	// The KiB count goes through unsigned before widening, so a value past the int range is not
	// sign-extended: a size field of -2147483648 is read as 2147483648 KiB and becomes 4294967296
	// sectors.
	md->dev_sectors = 2 * (sector_t)(unsigned)info->size;
	md->raid_disks = info->raid_disks;
	// recovery_cp is where a resync would resume: MaxSector leaves nothing to do for an array
	// declared clean, while 0 starts from the first sector.
	md->recovery_cp = (info->state & (1 << MD_SB_CLEAN)) ? MaxSector : 0;
	md->persistent = !info->not_persistent;
	md->external = 0;
	md->layout = info->layout;
	md->chunk_sectors = info->chunk_size >> 9;
	md->max_disks = MD_SB_DISKS;
	if (md->persistent)
		md->flags = 0;
	// Must follow the reset of flags above, which would otherwise wipe this bit along with the
	// stale ones.
	set_bit(MD_CHANGE_DEVS, &md->flags);
	md->default_bitmap_offset = MD_SB_BYTES >> 9;
	md->bitmap_offset = 0;
	// MaxSector stands for "no reshape under way"; update_raid_disks refuses with -EBUSY on any
	// other value.
	md->reshape_position = MaxSector;
	get_random_bytes(md->uuid, 16);
	// The new_* fields start equal to the current geometry and delta_disks at 0, so that no change
	// of shape appears to be pending.
	md->new_level = md->level;
	md->new_chunk_sectors = md->chunk_sectors;
	md->new_layout = md->layout;
	md->delta_disks = 0;
	return 0;
}

// Sets the space used on each member, in sectors, on a running array: md->pers is dereferenced
// unchecked. The personality does the actual resizing.
extern "C" int update_size(mddev *md, sector_t num_sectors)
{
	if (!md->pers->resize)
		return -EINVAL;
	// A bitmap's chunk count follows the size it was made for.
	if (md->sync_thread || md->bm)
		return -EBUSY;
	// 0 asks for as much as the smallest member holds.
	bool fit = !num_sectors;
	rdev *rd;
	// In fit mode num_sectors shrinks to the smallest member as the walk goes on: members of 1000,
	// 800 and 900 sectors give 1000, then 800, then stay at 800. With an explicit size, the first
	// member that is too small ends the walk with -ENOSPC, before anything has changed.
	rdev_for_each(rd, md) {
		sector_t avail = rd->sectors;
		if (fit && (!num_sectors || num_sectors > avail))
			num_sectors = avail;
		if (avail < num_sectors)
			return -ENOSPC;
	}
	int r = md->pers->resize(md, num_sectors);
	// The block device learns of its new capacity only after the personality has accepted it.
	if (!r)
		(void)revalidate_disk(md->gd);
	return r;
}
EXPORT_SYMBOL(update_size);

// Records the wanted change as a difference and lets the personality judge it; going from 4 to 6
// members sets delta_disks to 2. Needs a running array, and a max_disks of 0 means no upper limit.
extern "C" int update_raid_disks(mddev *md, int raid_disks)
{
	if (!md->pers->check_reshape)
		return -EINVAL;
	if (raid_disks <= 0 || (md->max_disks && raid_disks >= md->max_disks))
		return -EINVAL;
	// A second change must not overwrite delta_disks while a sync thread or an unfinished reshape
	// may still depend on the first.
	if (md->sync_thread || md->reshape_position != MaxSector)
		return -EBUSY;
	md->delta_disks = raid_disks - md->raid_disks;
	return md->pers->check_reshape(md);
}

// A running array changes one thing at a time: its member size, its
// member count, its layout, or whether it has an internal bitmap.
static int update_array_info(mddev *md, mdu_array_info_t *info) __requires(md->reconfig_mutex)
{
	int state = md->bm && md->bitmap_offset ? 1 << MD_SB_BITMAP_PRESENT : 0;
	// Everything that cannot change on a running array has to match what it has now. The mask
	// drops the state bits up to and including MD_SB_BITMAP_PRESENT, so a differing clean bit is
	// ignored, but any higher bit set by the caller is refused.
	if (md->major_version != info->major_version || md->minor_version != info->minor_version ||
	    md->ctime != (u32)info->ctime || md->level != info->level || (!md->persistent) != (info->not_persistent != 0) ||
	    md->chunk_sectors != (info->chunk_size >> 9) ||
	    ((state ^ info->state) & ~((1 << (MD_SB_BITMAP_PRESENT + 1)) - 1)))
		return -EINVAL;
	// Counts the requested differences before acting on any. Raising raid_disks from 4 to 5 and
	// changing the layout in the same call gives 2 and is refused with nothing touched; no
	// difference at all is a success.
	int cnt = 0;
	if (info->size >= 0 && md->dev_sectors / 2 != (sector_t)info->size)
		cnt++;
	if (md->raid_disks != info->raid_disks)
		cnt++;
	if (md->layout != info->layout)
		cnt++;
	if ((state ^ info->state) & (1 << MD_SB_BITMAP_PRESENT))
		cnt++;
	if (!cnt)
		return 0;
	if (cnt > 1)
		return -EINVAL;
	int rv = 0;
	// check_reshape reads the wanted layout from new_layout, so it is set first and put back on
	// refusal; otherwise a rejected layout would linger as a pending change. This path returns
	// without the superblock write at the end.
	if (md->layout != info->layout) {
		if (!md->pers->check_reshape)
			return -EINVAL;
		md->new_layout = info->layout;
		rv = md->pers->check_reshape(md);
		if (rv)
			md->new_layout = md->layout;
		return rv;
	}
	if (info->size >= 0 && md->dev_sectors / 2 != (sector_t)info->size)
		rv = update_size(md, 2 * (sector_t)info->size);
	if (md->raid_disks != info->raid_disks)
		rv = update_raid_disks(md, info->raid_disks);
	// Adding or dropping the bitmap swaps a structure the write path uses, so it needs a
	// personality that can hold back I/O, and no recovery, requested or running.
	if ((state ^ info->state) & (1 << MD_SB_BITMAP_PRESENT)) {
		if (!md->pers->quiesce)
			return -EINVAL;
		if (md->recovery || md->sync_thread)
			return -EBUSY;
		if (info->state & (1 << MD_SB_BITMAP_PRESENT)) {
			if (md->bm)
				return -EEXIST;
			// An offset of 0 means there is no place set aside for an internal bitmap.
			if (!md->default_bitmap_offset)
				return -EINVAL;
			// The offset must be in place before bitmap_create, which is handed nothing but the
			// array.
			md->bitmap_offset = md->default_bitmap_offset;
			md->pers->quiesce(md, 1);
			rv = bitmap_create(md);
			if (rv)
				bitmap_destroy(md);
			// Reached whether or not the bitmap was created, since each quiesce(md, 1) needs its
			// quiesce(md, 0) or the array's I/O would stay held back.
			md->pers->quiesce(md, 0);
		} else {
			if (!md->bm)
				return -ENOENT;
			// A bitmap in a file also owns a file reference and the writer lockout, and those are
			// given back by set_bitmap_file.
			if (md->bitmap_file)
				return -EINVAL;
			md->pers->quiesce(md, 1);
			bitmap_destroy(md);
			md->pers->quiesce(md, 0);
			// Cleared only after the bitmap is gone; from here on the array no longer reports an
			// internal bitmap.
			md->bitmap_offset = 0;
		}
	}
	md_update_sb(md, 1);
	return rv;
}

// Three cases in order: raid_disks 0 means the array is being assembled from its members'
// superblocks; a running array takes the member as a hot add; otherwise the array was described by
// SET_ARRAY_INFO and the caller supplies each member's role. An imported member that cannot be
// bound is released with export_rdev in each case.
static int add_new_disk(mddev *md, mdu_disk_info_t *info) __requires(md->reconfig_mutex)
{
	char b[BDEVNAME_SIZE], b2[BDEVNAME_SIZE];
	dev_t dev = MKDEV((unsigned)info->major, (unsigned)info->minor);
	// MKDEV packs both numbers into narrower fields. If one comes back different it did not fit,
	// and going on would open some other device.
	if ((unsigned)info->major != MAJOR(dev) || (unsigned)info->minor != MINOR(dev))
		return -EOVERFLOW;

	if (!md->raid_disks) {
		rdev *rd = md_import_device(dev, md->major_version, md->minor_version);
		if (IS_ERR(rd)) {
			printk(KERN_WARNING "md: md_import_device returned %ld\n", PTR_ERR(rd));
			return (int)PTR_ERR(rd);
		}
		// The first member is taken on its own word; later ones must have a superblock that
		// load_super accepts beside that of the first in the list.
		if (!list_empty(&md->disks)) {
			rdev *first = list_entry(md->disks.next, rdev, same_set);
			if (super_types[md->major_version].load_super(rd, first, md->minor_version) < 0) {
				printk(KERN_WARNING "md: %s has different UUID to %s\n", bdevname(rd->bd, b),
				       bdevname(first->bd, b2));
				export_rdev(rd);
				return -EINVAL;
			}
		}
		int err = bind_rdev_to_array(rd, md);
		if (err)
			export_rdev(rd);
		return err;
	}

	if (md->pers) {
		if (!md->pers->hot_add_disk) {
			printk(KERN_WARNING "%s: personality does not support diskops!\n", mdname(md));
			return -EINVAL;
		}
		rdev *rd = md->persistent ? md_import_device(dev, md->major_version, md->minor_version)
					  : md_import_device(dev, -1, -1);
		if (IS_ERR(rd)) {
			printk(KERN_WARNING "md: md_import_device returned %ld\n", PTR_ERR(rd));
			return (int)PTR_ERR(rd);
		}
		if (!md->persistent) {
			// With no superblock the caller's word says the member is in
			// sync, so that only what the bitmap marks is recovered.
			if ((info->state & (1 << MD_DISK_SYNC)) && info->raid_disk < md->raid_disks) {
				rd->raid_disk = info->raid_disk;
				set_bit(In_sync, &rd->flags);
			} else {
				rd->raid_disk = -1;
			}
		} else {
			(void)super_types[md->major_version].validate_super(md, rd);
		}
		// Remembers the slot the member held before In_sync is cleared on the next line; the order
		// matters, as the bit is what makes the slot credible. On a nonpersistent array of 4, a
		// member declared in sync at slot 2 ends up with saved_raid_disk 2 and raid_disk -1.
		rd->saved_raid_disk = test_bit(In_sync, &rd->flags) ? rd->raid_disk : -1;
		clear_bit(In_sync, &rd->flags);
		if (info->state & (1 << MD_DISK_WRITEMOSTLY))
			set_bit(WriteMostly, &rd->flags);
		else
			clear_bit(WriteMostly, &rd->flags);
		// The member is bound without a slot, as a spare, whatever its superblock or the caller
		// said.
		rd->raid_disk = -1;
		int err = bind_rdev_to_array(rd, md);
		// A personality that cannot take members out later takes this one
		// in now, or not at all.
		if (!err && !md->pers->hot_remove_disk) {
			if (md->persistent)
				(void)super_types[md->major_version].validate_super(md, rd);
			err = md->pers->hot_add_disk(md, rd);
			if (err)
				unbind_rdev_from_array(rd);
		}
		if (err)
			export_rdev(rd);
		else
			sysfs_notify(&rd->kobj, nullptr, "state");
		md_update_sb(md, 1);
		// NEEDED asks the array's thread to look for work, and RECOVER adds that a rebuild is
		// wanted because a slot is short of a working member.
		if (md_degraded(md))
			set_bit(MD_RECOVERY_RECOVER, &md->recovery);
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
		md_wakeup_thread(md->thread);
		return err;
	}

	if (md->major_version != 0) {
		printk(KERN_WARNING "%s: ADD_NEW_DISK not supported\n", mdname(md));
		return -EINVAL;
	}
	// A slot described as faulty has no usable device to import, so the call succeeds without
	// binding anything.
	if (info->state & (1 << MD_DISK_FAULTY))
		return 0;
	rdev *rd = md_import_device(dev, -1, 0);
	if (IS_ERR(rd)) {
		printk(KERN_WARNING "md: error, md_import_device() returned %ld\n", PTR_ERR(rd));
		return (int)PTR_ERR(rd);
	}
	// Number, slot and flags come from the caller here, not from a superblock. A slot at or past
	// raid_disks turns into -1: with raid_disks 4, slot 3 is kept and slot 4 makes a spare.
	rd->desc_nr = info->number;
	rd->raid_disk = info->raid_disk < md->raid_disks ? info->raid_disk : -1;
	if (info->state & (1 << MD_DISK_SYNC))
		set_bit(In_sync, &rd->flags);
	if (info->state & (1 << MD_DISK_WRITEMOSTLY))
		set_bit(WriteMostly, &rd->flags);
	if (md->persistent) {
		rd->sb_start = md_sb90_start(md_rdev_dev_sectors(rd));
		rd->sb_size = MD_SB_BYTES;
	} else {
		printk(KERN_INFO "md: nonpersistent superblock ...\n");
		rd->sb_start = md_rdev_dev_sectors(rd);
	}
	// MaxSector is the answer for a device with no room for a superblock.
	if (rd->sb_start == MaxSector) {
		export_rdev(rd);
		return -ENOSPC;
	}
	// Data runs from the start of the member up to the superblock, so the superblock's position is
	// also the usable size. On a nonpersistent array sb_start is the device's full length, and so
	// all of it is used.
	rd->sectors = rd->sb_start;
	int err = bind_rdev_to_array(rd, md);
	if (err)
		export_rdev(rd);
	return err;
}

static int hot_remove_disk(mddev *md, dev_t dev) __requires(md->reconfig_mutex)
{
	char b[BDEVNAME_SIZE];
	rdev *rd = find_rdev(md, dev);
	if (!rd)
		return -ENXIO;
	// A slot number of 0 or more means the array still uses the member; it has to lose its slot
	// before it can be removed.
	if (rd->raid_disk >= 0) {
		printk(KERN_WARNING "md: cannot remove active disk %s from %s ...\n", bdevname(rd->bd, b), mdname(md));
		return -EBUSY;
	}
	// The member leaves the list before the superblocks are written, so that the remaining members
	// record an array without it.
	kick_rdev_from_array(rd);
	md_update_sb(md, 1);
	md_new_event(md);
	return 0;
}

// Adds a fresh spare to a running array with 0.90 superblocks. Unlike add_new_disk it takes just a
// device number, so the member has no previous role to resume and any rebuild onto it is a full
// one.
static int hot_add_disk(mddev *md, dev_t dev) __requires(md->reconfig_mutex)
{
	char b[BDEVNAME_SIZE];
	if (!md->pers)
		return -ENODEV;
	if (md->major_version != 0) {
		printk(KERN_WARNING "%s: HOT_ADD may only be used with version-0 superblocks.\n", mdname(md));
		return -EINVAL;
	}
	if (!md->pers->hot_add_disk) {
		printk(KERN_WARNING "%s: personality does not support diskops!\n", mdname(md));
		return -EINVAL;
	}
	rdev *rd = md_import_device(dev, -1, 0);
	if (IS_ERR(rd)) {
		printk(KERN_WARNING "md: error, md_import_device() returned %ld\n", PTR_ERR(rd));
		return -EINVAL;
	}
	rd->sb_start = md->persistent ? md_sb90_start(md_rdev_dev_sectors(rd)) : md_rdev_dev_sectors(rd);
	rd->sb_size = MD_SB_BYTES;
	if (rd->sb_start == MaxSector) {
		export_rdev(rd);
		return -ENOSPC;
	}
	rd->sectors = rd->sb_start;
	if (test_bit(Faulty, &rd->flags)) {
		printk(KERN_WARNING "md: can not hot-add faulty %s disk to %s!\n", bdevname(rd->bd, b), mdname(md));
		export_rdev(rd);
		return -EINVAL;
	}
	// In_sync off, with no descriptor number and no saved slot, is what makes the member a blank
	// spare; a leftover saved slot could pass for data that is still current.
	clear_bit(In_sync, &rd->flags);
	rd->desc_nr = -1;
	rd->saved_raid_disk = -1;
	int err = bind_rdev_to_array(rd, md);
	if (err) {
		export_rdev(rd);
		return err;
	}
	rd->raid_disk = -1;
	md_update_sb(md, 1);
	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	md_wakeup_thread(md->thread);
	md_new_event(md);
	return 0;
}

// Success means the failure was reported through md_error, not that the member has left the array;
// hot_remove_disk does that.
static int set_disk_faulty(mddev *md, dev_t dev) __requires(md->reconfig_mutex)
{
	if (!md->pers)
		return -ENODEV;
	rdev *rd = find_rdev(md, dev);
	if (!rd)
		return -ENODEV;
	md_error(md, rd);
	return 0;
}

static void print_desc(const mdp_disk *d)
{
	printk(" DISK<N:%d,(%d,%d),R:%d,S:%d>\n", (int)d->number, (int)d->major, (int)d->minor, (int)d->raid_disk,
	       (int)d->state);
}

static void print_sb90(const mdp_super *sb)
{
	printk(KERN_INFO "md:  SB: (V:%d.%d.%d) ID:<%08x.%08x.%08x.%08x> CT:%08x\n", (int)sb->major_version,
	       (int)sb->minor_version, (int)sb->patch_version, sb->set_uuid0, sb->set_uuid1, sb->set_uuid2, sb->set_uuid3,
	       sb->ctime);
	printk(KERN_INFO "md:     L%d S%08d ND:%d RD:%d md%d LO:%d CS:%d\n", (int)sb->level, (int)sb->size,
	       (int)sb->nr_disks, (int)sb->raid_disks, (int)sb->md_minor, (int)sb->layout, (int)sb->chunk_size);
	// Of the event counter only the low word, events_lo, is printed.
	printk(KERN_INFO "md:     UT:%08x ST:%d AD:%d WD:%d FD:%d SD:%d CSUM:%08x E:%08lx\n", sb->utime, (int)sb->state,
	       (int)sb->active_disks, (int)sb->working_disks, (int)sb->failed_disks, (int)sb->spare_disks, sb->sb_csum,
	       (unsigned long)sb->events_lo);
	for (int i = 0; i < MD_SB_DISKS; i++) {
		const mdp_disk *d = &sb->disks[i];
		// Unused descriptors are all zero; listing 27 of them hides the rest.
		if (!d->number && !d->major && !d->minor && !d->raid_disk && !d->state)
			continue;
		printk("     D %2d: ", i);
		print_desc(d);
	}
	printk(KERN_INFO "md:     THIS: ");
	print_desc(&sb->this_disk);
}

static void print_sb1(const mdp_superblock_1 *sb)
{
	const u8 *u = sb->set_uuid;
	const u8 *d = sb->device_uuid;
	// One byte longer than the field, because a name that fills set_name entirely carries no
	// terminating zero and %s would read on past it.
	char name[sizeof(sb->set_name) + 1];
	memcpy(name, sb->set_name, sizeof(sb->set_name));
	name[sizeof(sb->set_name)] = 0;
	printk(KERN_INFO "md:  SB: (V:%u) (F:0x%08x) Array-ID:<%02x%02x%02x%02x:%02x%02x%02x%02x:%02x%02x%02x%02x:"
			 "%02x%02x%02x%02x>\n",
	       sb->major_version, sb->feature_map, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10],
	       u[11], u[12], u[13], u[14], u[15]);
	printk(KERN_INFO "md:     Name: \"%s\" CT:%llu\n", name, (unsigned long long)sb->ctime);
	printk(KERN_INFO "md:     L%u SZ%llu RD:%u LO:%u CS:%u DO:%llu DS:%llu SO:%llu RO:%llu\n", sb->level,
	       (unsigned long long)sb->size, sb->raid_disks, sb->layout, sb->chunksize,
	       (unsigned long long)sb->data_offset, (unsigned long long)sb->data_size,
	       (unsigned long long)sb->super_offset, (unsigned long long)sb->recovery_offset);
	printk(KERN_INFO "md:     Dev:%08x UUID: %02x%02x%02x%02x:%02x%02x%02x%02x:%02x%02x%02x%02x:%02x%02x%02x%02x\n",
	       sb->dev_number, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
	       d[14], d[15]);
	printk(KERN_INFO "md:     (F:0x%02x) UT:%llu Events:%llu ResyncOffset:%llu CSUM:0x%08x\n", sb->devflags,
	       (unsigned long long)sb->utime, (unsigned long long)sb->events,
	       (unsigned long long)sb->resync_offset, sb->sb_csum);
}

// Prints from the superblock page held in memory and does no I/O. A version other than 0 or 1 gets
// the heading line alone.
static void print_rdev(rdev *rd, int major_version)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "md: rdev %s, Sect:%08llu F:%d S:%d DN:%u\n", bdevname(rd->bd, b),
	       (unsigned long long)rd->sectors, test_bit(Faulty, &rd->flags) ? 1 : 0,
	       test_bit(In_sync, &rd->flags) ? 1 : 0, (unsigned)rd->desc_nr);
	if (!rd->sb_loaded || !rd->sb_page) {
		printk(KERN_INFO "md: no rdev superblock!\n");
		return;
	}
	printk(KERN_INFO "md: rdev superblock (MJ:%d):\n", major_version);
	if (major_version == 0)
		print_sb90((const mdp_super *)page_address(rd->sb_page));
	else if (major_version == 1)
		print_sb1((const mdp_superblock_1 *)page_address(rd->sb_page));
}

static void print_raid_state(void)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "md:\t**********************************\n");
	printk(KERN_INFO "md:\t* <COMPLETE RAID STATE PRINTOUT> *\n");
	printk(KERN_INFO "md:\t**********************************\n");
	// Held over the whole walk so that no array joins or leaves the list; nothing called from
	// inside the loop may sleep.
	spin_lock(&all_mddevs_lock);
	mddev *md;
	list_for_each_entry(md, &all_mddevs, all_mddevs) {
		if (list_empty(&md->disks))
			continue;
		rdev *rd;
		bitmap_print_sb(md->bm);
		printk(KERN_INFO "%s: ", mdname(md));
		rdev_for_each(rd, md)
			printk("<%s>", bdevname(rd->bd, b));
		printk("\n");
		rdev_for_each(rd, md)
			print_rdev(rd, md_major_version_hint(md));
	}
	spin_unlock(&all_mddevs_lock);
	printk(KERN_INFO "md:\t**********************************\n");
}

void md_bug_report(const char *file, int line)
{
	printk(KERN_ERR "md: bug in file %s, line %d\n", file, line);
	print_raid_state();
}

// The argument carries the device number in the packed form user space uses, not a pointer: 0x811
// decodes to major 8, minor 17.
static dev_t decode_dev(unsigned long arg) { return new_decode_dev((u32)arg); }

/* ---- auto-detection ---- */

struct detected_devices_node {
	list_head list;
	dev_t dev;
};

static constinit LIST_HEAD(all_detected_devices);
// Linked through same_set, the same link that puts a member on an array's disks list, so a member
// must leave this list before it is bound.
static constinit LIST_HEAD(pending_raid_disks);
static constinit DEFINE_SPINLOCK(detected_devices_lock);
// One auto-run at a time walks and empties the pending members; their
// list's own lock lets /proc/mdstat list them meanwhile.
static DEFINE_MUTEX(autorun_mutex);
static constinit DEFINE_SPINLOCK(pending_raid_disks_lock);

// Lets autorun_devices take a member off the pending list while md_seq_pending may be walking it;
// the target list is private to the caller and needs no lock.
static void pending_move(rdev *rd, list_head *to)
{
	spin_lock(&pending_raid_disks_lock);
	list_move(&rd->same_set, to);
	spin_unlock(&pending_raid_disks_lock);
}

// The footer of /proc/mdstat: members recorded by auto-detection that no
// array took (yet).
void md_seq_pending(seq_file *seq)
{
	char b[BDEVNAME_SIZE];
	bool any = false;
	seq_printf(seq, "unused devices: ");
	spin_lock(&pending_raid_disks_lock);
	rdev *rd;
	list_for_each_entry(rd, &pending_raid_disks, same_set) {
		seq_printf(seq, "%s ", bdevname(rd->bd, b));
		any = true;
	}
	spin_unlock(&pending_raid_disks_lock);
	if (!any)
		seq_printf(seq, "<none>");
	seq_printf(seq, "\n");
}

extern "C" void md_autodetect_dev(dev_t dev)
{
	// Partition scanning may call in with a spinlock held.
	auto *node = (detected_devices_node *)kzalloc(sizeof(detected_devices_node), GFP_ATOMIC);
	if (!node) {
		printk(KERN_CRIT "md: md_autodetect_dev: kzalloc failed, skipping dev(%d,%d)\n", MAJOR(dev), MINOR(dev));
		return;
	}
	node->dev = dev;
	unsigned long flags;
	// Interrupts stay off while the lock is held, in keeping with autostart_arrays, and the
	// caller's interrupt state is restored rather than forced on.
	spin_lock_irqsave(&detected_devices_lock, flags);
	list_add_tail(&node->list, &all_detected_devices);
	spin_unlock_irqrestore(&detected_devices_lock, flags);
}

// Gives up whatever is left on a private list. The safe iterator is needed because each entry is
// unlinked, then released, during the walk.
static void release_candidates(list_head *candidates)
{
	rdev *rd, *tmp;
	list_for_each_entry_safe(rd, tmp, candidates, same_set) {
		list_del_init(&rd->same_set);
		export_rdev(rd);
	}
}

// Groups the pending members by their 0.90 superblocks and starts one
// array per group, at the minor the superblock asks for.
static void autorun_devices(int part)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "md: autorun ...\n");
	// Each pass takes at least one member off the list, if need be the leader by itself, so the
	// loop ends. Reading the list without its spinlock is fine because autorun_mutex keeps out
	// other writers. The early breaks leave the remaining members pending, where /proc/mdstat
	// shows them.
	while (!list_empty(&pending_raid_disks)) {
		LIST_HEAD(candidates);
		rdev *rd0 = list_entry(pending_raid_disks.next, rdev, same_set);
		printk(KERN_INFO "md: considering %s ...\n", bdevname(rd0->bd, b));
		rdev *rd, *tmp;
		// The leader is compared with itself as well, so it normally joins its own group.
		list_for_each_entry_safe(rd, tmp, &pending_raid_disks, same_set) {
			if (super_types[0].load_super(rd, rd0, 0) >= 0) {
				printk(KERN_INFO "md:  adding %s ...\n", bdevname(rd->bd, b));
				pending_move(rd, &candidates);
			}
		}
		if (list_empty(&candidates)) {
			// Even the leader's own superblock no longer loads.
			pending_move(rd0, &candidates);
			release_candidates(&candidates);
			continue;
		}
		dev_t dev;
		int unit;
		if (part) {
			dev = MKDEV(mdp_major, (unsigned)rd0->preferred_minor << MdpMinorShift);
			unit = (int)(MINOR(dev) >> MdpMinorShift);
		} else {
			dev = MKDEV(MD_MAJOR, (unsigned)rd0->preferred_minor);
			unit = (int)MINOR(dev);
		}
		// The minor is packed and unpacked again to see whether it fits. With 20-bit minors and a
		// shift of 6, unit 3 becomes minor 192 and returns as 3, but 20000 becomes 1280000, is cut
		// to 231424 and returns as 3616.
		if (rd0->preferred_minor != unit) {
			printk(KERN_INFO "md: unit number in %s is bad: %d\n", bdevname(rd0->bd, b), rd0->preferred_minor);
			release_candidates(&candidates);
			break;
		}
		// The reference taken here is dropped by mddev_put on each way out, including the one
		// where the array exists but has no disk.
		mddev *md = md_find_or_create(dev);
		if (!md || !md->gd) {
			printk(KERN_ERR "md: cannot allocate memory for md drive.\n");
			release_candidates(&candidates);
			if (md)
				mddev_put(md);
			break;
		}
		if (mutex_lock_interruptible(&md->reconfig_mutex))
			printk(KERN_WARNING "md: %s locked, cannot run\n", mdname(md));
		else if (md->raid_disks || md->major_version || !list_empty(&md->disks)) {
			printk(KERN_WARNING "md: %s already running, cannot run %s\n", mdname(md), bdevname(rd0->bd, b));
			mutex_unlock(&md->reconfig_mutex);
		} else {
			printk(KERN_INFO "md: created %s\n", mdname(md));
			// The group was formed from superblocks, so the array is persistent by definition.
			md->persistent = 1;
			list_for_each_entry_safe(rd, tmp, &candidates, same_set) {
				// Unlinked first, because binding uses the same link. This loop empties
				// candidates, so the release further down matters just for the branches that did
				// not take the members.
				list_del_init(&rd->same_set);
				if (bind_rdev_to_array(rd, md))
					export_rdev(rd);
			}
			if (!list_empty(&md->disks)) {
				printk(KERN_INFO "md: running: ");
				rdev_for_each(rd, md)
					printk(KERN_CONT "<%s>", bdevname(rd->bd, b));
				printk(KERN_CONT "\n");
				// A failed start is followed by a stop, while reconfig_mutex is still held.
				int err = do_md_run(md);
				if (err) {
					printk(KERN_WARNING "md: do_md_run() returned %d\n", err);
					(void)do_md_stop(md, 0, 0);
				}
			}
			mutex_unlock(&md->reconfig_mutex);
		}
		release_candidates(&candidates);
		mddev_put(md);
	}
	printk(KERN_INFO "md: ... autorun DONE.\n");
}

// Drains the recorded devices, imports each as a 0.90 member onto the pending list, then hands
// over to autorun_devices. Four records of which one repeats a device and one fails to import are
// logged as 4 scanned, 2 added.
extern "C" void autostart_arrays(int part)
{
	int i_scanned = 0, i_passed = 0;
	mutex_lock(&autorun_mutex);
	printk(KERN_INFO "md: Autodetecting RAID arrays.\n");
	for (;;) {
		spin_lock_irq(&detected_devices_lock);
		// The second test stops the counter before it can overflow an int.
		if (list_empty(&all_detected_devices) || i_scanned >= 0x7fffffff) {
			spin_unlock_irq(&detected_devices_lock);
			break;
		}
		i_scanned++;
		auto *node = list_entry(all_detected_devices.next, detected_devices_node, list);
		list_del(&node->list);
		// Dropped before the import, which opens a device and may sleep; with the node unlinked,
		// nobody else can reach it.
		spin_unlock_irq(&detected_devices_lock);
		dev_t dev = node->dev;
		kfree(node);
		// Each rescan of a partition table records its partitions again;
		// a second member record for one device would close it twice.
		bool seen = false;
		rdev *p;
		list_for_each_entry(p, &pending_raid_disks, same_set)
			if (p->bd->bd_dev == dev)
				seen = true;
		if (seen)
			continue;
		rdev *rd = md_import_device(dev, 0, 90);
		if (IS_ERR(rd))
			continue;
		if (test_bit(Faulty, &rd->flags)) {
			(void)WARN_ON_AT(true, "drivers/md/md_ctl.cc", __LINE__);
			export_rdev(rd);
			continue;
		}
		set_bit(AutoDetected, &rd->flags);
		spin_lock(&pending_raid_disks_lock);
		// Goes to the head of the list, so the member imported last leads the first group.
		list_add(&rd->same_set, &pending_raid_disks);
		spin_unlock(&pending_raid_disks_lock);
		i_passed++;
	}
	printk(KERN_INFO "md: Scanned %d and added %d devices.\n", i_scanned, i_passed);
	autorun_devices(part);
	mutex_unlock(&autorun_mutex);
}

// Undoes the lockout from set_bitmap_file: i_writecount goes from -1 back to 1, standing for the
// file's own open for writing. It has to run before the fput that gives up the file, while the
// inode is still pinned.
void md_restore_bitmap_write_access(file *f)
{
	inode *ino = f->f_mapping->host;
	spin_lock(&ino->i_lock);
	atomic_set(&ino->i_writecount, 1);
	spin_unlock(&ino->i_lock);
}

static int get_bitmap_file(mddev *md, void *arg) __requires(md->reconfig_mutex)
{
	// Nothing that waits for I/O may be started while an update is due.
	gfp_t gfp = md_allow_write(md) ? GFP_NOIO : GFP_KERNEL;
	char *buf = (char *)kmalloc(MD_BITMAP_FILE_PATH, gfp);
	if (!buf)
		return -ENOMEM;
	int err = 0;
	buf[0] = 0;
	if (md->bitmap_file) {
		// d_path builds the string at the end of the buffer and returns a pointer into it, hence
		// the overlapping move to the front.
		char *path = d_path(&md->bitmap_file->f_path, buf, MD_BITMAP_FILE_PATH);
		if (IS_ERR(path))
			err = -ENOMEM;
		else
			memmove(buf, path, strlen(path) + 1);
	}
	// The whole buffer goes to user space, so everything after the path is zeroed; otherwise old
	// heap contents and remnants of d_path's work would go with it. With no bitmap file the result
	// is all zeros.
	if (!err)
		memset(buf + strlen(buf), 0, MD_BITMAP_FILE_PATH - strlen(buf));
	if (!err && copy_to_user(arg, buf, MD_BITMAP_FILE_PATH))
		err = -EFAULT;
	kfree(buf);
	return err;
}

// Attaches (fd >= 0) or removes (fd < 0) the bitmap kept in a file. The
// file is held with every other writer refused until it is let go.
static int set_bitmap_file(mddev *md, int fd) __requires(md->reconfig_mutex)
{
	// A running array must be able to hold back its I/O and have no recovery pending or active; a
	// stopped one has nothing to disturb.
	if (md->pers && (!md->pers->quiesce || md->recovery || md->sync_thread))
		return -EBUSY;
	if (fd >= 0) {
		if (md->bm || md->bitmap_file)
			return -EEXIST;
		file *f = fget((unsigned)fd);
		if (!f) {
			printk(KERN_ERR "%s: error: failed to get bitmap file\n", mdname(md));
			return -EBADF;
		}
		inode *ino = f->f_mapping->host;
		spin_lock(&ino->i_lock);
		// A count of 1 is taken as the caller's own open for writing, and more than 1 means
		// someone else can write too. Test and change happen under i_lock so that no writer slips
		// in between; -1 then refuses new ones.
		bool busy = atomic_read(&ino->i_writecount) > 1;
		if (!busy)
			atomic_set(&ino->i_writecount, -1);
		spin_unlock(&ino->i_lock);
		if (busy) {
			printk(KERN_ERR "%s: error: bitmap file is already in use\n", mdname(md));
			fput(f);
			return -ETXTBSY;
		}
		md->bitmap_file = f;
		// Offset 0 tells a bitmap in a file from an internal one.
		md->bitmap_offset = 0;
	} else if (!md->bm) {
		return -ENOENT;
	}
	int err = 0;
	// On a stopped array the file is just remembered and no bitmap is built here.
	if (md->pers) {
		md->pers->quiesce(md, 1);
		if (fd >= 0)
			err = bitmap_create(md);
		if (fd < 0 || err) {
			bitmap_destroy(md);
			// Turns a failed attach into a removal, so the block below restores write access and
			// drops the file reference taken above.
			fd = -1;
		}
		md->pers->quiesce(md, 0);
	}
	if (fd < 0) {
		if (md->bitmap_file) {
			md_restore_bitmap_write_access(md->bitmap_file);
			fput(md->bitmap_file);
		}
		md->bitmap_file = nullptr;
	}
	return err;
}

// Handles commands in stages: those that need no array, SET_ARRAY_INFO, queries and state changes
// allowed on a read-only array, then commands that modify it. From the lock onward every exit goes
// through done, which unlocks.
int md_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	void *argp = (void *)arg;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// These run before any reconfig_mutex is taken; autostart_arrays locks arrays itself and would
	// deadlock on one already held here.
	switch (cmd) {
	case RAID_VERSION:
		return get_version(argp);
	case PRINT_RAID_DEBUG:
		print_raid_state();
		return 0;
	case RAID_AUTORUN:
		autostart_arrays((int)arg);
		return 0;
	}
	mddev *md = (mddev *)bd->bd_disk->private_data;
	if (!md)
		return -ENODEV;
	// A member added again must not meet its old directory.
	md_flush_member_dels();
	int err = mutex_lock_interruptible(&md->reconfig_mutex);
	if (err) {
		printk(KERN_INFO "md: ioctl lock interrupted, reason %d, cmd %d\n", err, cmd);
		return err;
	}
	if (cmd == SET_ARRAY_INFO) {
		// A null argument leaves the struct zeroed, so on a stopped array raid_disks 0 selects the
		// format-only branch of set_array_info with major version 0.
		mdu_array_info_t info = {};
		if (argp && copy_from_user(&info, argp, sizeof(info))) {
			err = -EFAULT;
			goto done;
		}
		if (md->pers) {
			err = update_array_info(md, &info);
			if (err)
				printk(KERN_WARNING "md: couldn't update array info. %d\n", err);
			goto done;
		}
		if (!list_empty(&md->disks)) {
			printk(KERN_WARNING "md: array %s already has disks!\n", mdname(md));
			err = -EBUSY;
			goto done;
		}
		if (md->raid_disks) {
			printk(KERN_WARNING "md: array %s already initialised!\n", mdname(md));
			err = -EBUSY;
			goto done;
		}
		err = set_array_info(md, &info);
		if (err)
			printk(KERN_WARNING "md: couldn't set array info. %d\n", err);
		goto done;
	}
	// An array with no geometry yet accepts just the commands that can give it one, start it, stop
	// it or deal with its bitmap file.
	if (!md->raid_disks && !md->external && cmd != ADD_NEW_DISK && cmd != STOP_ARRAY && cmd != RUN_ARRAY &&
	    cmd != SET_BITMAP_FILE && cmd != GET_BITMAP_FILE) {
		err = -ENODEV;
		goto done;
	}
	// These come before the read-only check below, so they work on a read-only array and do not
	// switch an auto-read-only one to writable.
	switch (cmd) {
	case GET_ARRAY_INFO:
		err = get_array_info(md, argp);
		goto done;
	case GET_DISK_INFO:
		err = get_disk_info(md, argp);
		goto done;
	case GET_BITMAP_FILE:
		err = get_bitmap_file(md, argp);
		goto done;
	case RESTART_ARRAY_RW:
		err = restart_array(md);
		goto done;
	case STOP_ARRAY:
		err = do_md_stop(md, 0, 1);
		goto done;
	case STOP_ARRAY_RO:
		err = do_md_stop(md, 1, 1);
		goto done;
	case BLKROSET: {
		int ro;
		if (copy_from_user(&ro, argp, sizeof(ro))) {
			err = -EFAULT;
			goto done;
		}
		// Stands unless a running array in read-only mode 1 is being made writable; -EINVAL passes
		// the request on to the block layer's own handling.
		err = -EINVAL;
		if (ro == 0 && md->ro == 1 && md->pers) {
			err = restart_array(md);
			if (!err) {
				// The array returns in mode 2, auto-read-only, while its disk already accepts
				// writes; the first modifying md command then moves it to 0.
				md->ro = 2;
				set_disk_ro(md->gd, 0);
			}
		}
		goto done;
	}
	}
	// Other commands (a buffer flush, say) come here from the block layer
	// first and get its own handling on -EINVAL: they neither wake an
	// auto-read-only array nor fail on a read-only one.
	if (md->ro && md->pers && ((cmd >> 8) & 0xff) == MD_MAJOR) {
		if (md->ro == 2) {
			md->ro = 0;
			sysfs_notify(&md->kobj, nullptr, "array_state");
			set_bit(MD_RECOVERY_NEEDED, &md->recovery);
			md_wakeup_thread(md->thread);
		} else {
			err = -EROFS;
			goto done;
		}
	}
	switch (cmd) {
	case ADD_NEW_DISK: {
		mdu_disk_info_t info;
		if (copy_from_user(&info, argp, sizeof(info)))
			err = -EFAULT;
		else
			err = add_new_disk(md, &info);
		break;
	}
	case HOT_REMOVE_DISK:
		err = hot_remove_disk(md, decode_dev(arg));
		break;
	case HOT_ADD_DISK:
		err = hot_add_disk(md, decode_dev(arg));
		break;
	case SET_DISK_FAULTY:
		err = set_disk_faulty(md, decode_dev(arg));
		break;
	case RUN_ARRAY:
		err = do_md_run(md);
		break;
	case SET_BITMAP_FILE:
		err = set_bitmap_file(md, (int)arg);
		break;
	default:
		err = -EINVAL;
	}
done:
	// A device node held open for its first command is let go once a command is understood.
	// -EINVAL does not count, so a stray foreign ioctl leaves the hold in place.
	if (md->hold_active == UNTIL_IOCTL && err != -EINVAL)
		md->hold_active = 0;
	mutex_unlock(&md->reconfig_mutex);
	// Unlocked, the array may be stopped from another task by now.
	md_wakeup_main(md);
	return err;
}
