// md member superblocks: the 0.90 format (a fixed 4 KiB block in the last
// 64 KiB of the device, host order) and version 1 (little-endian, at the
// end, the start or 4 KiB in, by minor version). Each format reads and
// checks one member, takes the array's parameters or a member's role from
// it, and rebuilds the member's image from the array state.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "vorix/raid/md_k.h"
#include "drivers/md/md_priv.h"
#include "vorix/string.h"

// The high word makes the count 64 bits wide, so comparisons stay right after the low word wraps:
// hi 1 and lo 5 give 0x100000005, newer than hi 0 and lo 0xffffffff.
extern "C" u64 md_event(const mdp_super *sb) { return ((u64)sb->events_hi << 32) | sb->events_lo; }

// Adds the block up as 32-bit words in 64 bits, then folds the carries in once and truncates. The
// stored checksum is part of the sum before it is subtracted, so the field may hold anything when
// this runs: super_90_load checks a block with it, and super_90_sync calls it before storing the
// result.
extern "C" u32 md_sb90_csum(const mdp_super *sb)
{
	const u32 *w = (const u32 *)sb;
	u64 sum = 0;
	for (int i = 0; i < MD_SB_WORDS; i++)
		sum += w[i];
	sum -= sb->sb_csum; // the checksum word counts as 0
	return (u32)((sum & 0xffffffffU) + (sum >> 32));
}

// Older writers stored the checksum folded to 16 bits; compare folded.
extern "C" u32 md_csum_fold(u32 csum)
{
	// One fold can carry out of 16 bits again, so the return line folds once more: 0x0001ffff
	// gives 0x10000 here and 1 there. Two folds are enough, since the first yields at most
	// 0x1fffe.
	csum = (csum & 0xffff) + (csum >> 16);
	return (csum & 0xffff) + (csum >> 16);
}

// The length follows max_dev, so a caller must have bounded that field before calling, as
// super_1_load does; otherwise the sum would run past the superblock page. Growing max_dev changes
// the range, which is why super_1_sync settles it before computing the checksum.
extern "C" u32 md_sb1_csum(const mdp_superblock_1 *sb)
{
	const u8 *p = (const u8 *)sb;
	unsigned size = 256 + 2 * sb->max_dev;
	u64 sum = 0;
	unsigned i = 0;
	for (; size - i >= 4; i += 4) {
		u32 w;
		memcpy(&w, p + i, 4);
		sum += w;
	}
	// The header is 256 bytes and each role takes 2, so what remains is either nothing or one half
	// word. With max_dev 3 the 262 bytes are 65 words and this half word.
	if (size - i == 2) {
		u16 h;
		memcpy(&h, p + i, 2);
		sum += h;
	}
	sum -= sb->sb_csum;
	return (u32)((sum & 0xffffffffU) + (sum >> 32));
}

// Rounds the device down to a whole number of reservations and steps back one more. A device of
// two and a half reservations gets its superblock at the end of the first one. MaxSector means the
// device is smaller than one reservation; callers must test for it before using the value as a
// position.
extern "C" sector_t md_sb90_start(sector_t dev_sectors)
{
	sector_t s = dev_sectors & ~(sector_t)(MD_RESERVED_SECTORS - 1);
	return s < MD_RESERVED_SECTORS ? MaxSector : s - MD_RESERVED_SECTORS;
}

// MaxSector stands for "no place", either because the device is too small or because the minor
// version is unknown. For minor 0, 1003 sectors give 987, aligned down to 984; the smallest
// accepted device, 24 sectors, gives 8. Minors 1 and 2 ignore the device size, so super_1_load
// checks it against the data offset later.
extern "C" sector_t md_sb1_start(sector_t dev_sectors, int minor_version)
{
	switch (minor_version) {
	case 0:
		// 8 to 12 KiB before the end, 4 KiB aligned.
		return dev_sectors < 24 ? MaxSector : (dev_sectors - 16) & ~(sector_t)7;
	case 1:
		return 0;
	case 2:
		return 8;
	default:
		return MaxSector;
	}
}

static void md_bug(int line) { md_bug_report("drivers/md/md_super.cc", line); }

// Fills the member's superblock page once and leaves all checking of the contents to the load
// functions. A device too small to read and a failed read both surface as -EINVAL.
static int read_disk_sb(rdev *rd, int size)
{
	char b[BDEVNAME_SIZE];
	if (!rd->sb_page) {
		md_bug(__LINE__);
		return -EINVAL;
	}
	if (rd->sb_loaded)
		return 0;
	if (!sync_page_io(rd->bd, rd->sb_start, size, rd->sb_page, READ)) {
		printk(KERN_WARNING "md: disabled device %s, could not read superblock.\n", md_rdev_name(rd, b));
		return -EINVAL;
	}
	// Set only after a successful read, so a failed one is tried again on the next call, while a
	// loaded page is not overwritten from disk.
	rd->sb_loaded = 1;
	return 0;
}

// Returns the member to a plain spare, so that the validate functions only have to add what the
// superblock grants. Every early return in them then leaves a member with no slot and no stale
// flags.
static void clear_role(rdev *rd)
{
	rd->raid_disk = -1;
	clear_bit(Faulty, &rd->flags);
	clear_bit(In_sync, &rd->flags);
	clear_bit(WriteMostly, &rd->flags);
	clear_bit(BarriersNotsupp, &rd->flags);
}

// A further member may be one update behind an array being assembled; a
// running array takes it only with a role when it missed nothing.
static int check_events(mddev *md, u64 ev) __requires(md->reconfig_mutex)
{
	// No personality means the array is still being assembled. With md->events at 10, a member at
	// 9 is accepted and one at 8 is refused.
	if (!md->pers) {
		if (ev + 1 < md->events)
			return -EINVAL;
	} else if (md->bm) {
		// With a bitmap, a stale member is still usable as long as its count is not below the
		// bitmap's cleared count. The result 1 makes the validate functions return success early,
		// leaving the member without a role.
		if (ev < bitmap_events_cleared(md->bm))
			return 1;
	} else if (ev < md->events) {
		// Without a bitmap there is no record of what the member missed, so any lag at all costs
		// it its old slot.
		return 1;
	}
	return 0;
}

// What the first member's superblock sets up alike in either format; no
// reshape is under way until adopt_reshape says so.
struct sb_geometry {
	// Both validate functions fill this by position, so reordering fields of the same type would
	// compile and silently swap values. Sizes are in 512-byte sectors; the 0.90 caller converts
	// its byte and KiB fields first.
	int major, patch, chunk_sectors;
	u32 ctime, utime;
	int level, layout, raid_disks;
	sector_t dev_sectors;
	long default_bitmap_offset;
};

// Runs for the first member only: the validate functions call it while raid_disks is 0, and
// setting raid_disks here sends later members to check_events. It also resets the bitmap offset
// and the reshape fields, so the callers must fill those in after this call, not before.
static void adopt_geometry(mddev *md, const sb_geometry &g, u64 events) __requires(md->reconfig_mutex)
{
	md->major_version = g.major;
	md->patch_version = g.patch;
	md->external = 0;
	md->chunk_sectors = g.chunk_sectors;
	md->ctime = g.ctime;
	md->utime = g.utime;
	md->level = g.level;
	md->clevel[0] = 0;
	md->layout = g.layout;
	md->raid_disks = g.raid_disks;
	md->dev_sectors = g.dev_sectors;
	md->events = events;
	md->bitmap_offset = 0;
	md->default_bitmap_offset = g.default_bitmap_offset;
	md->reshape_position = MaxSector;
	md->delta_disks = 0;
	// Without a reshape the new geometry equals the current one; adopt_reshape overrides it when
	// the superblock records one.
	md->new_level = md->level;
	md->new_layout = md->layout;
	md->new_chunk_sectors = md->chunk_sectors;
}

// Must follow adopt_geometry, which would wipe these values. A position other than MaxSector is
// what marks a reshape as under way, here and in the sync functions.
static void adopt_reshape(mddev *md, sector_t position, int delta_disks, int new_level, int new_layout,
			  int new_chunk_sectors) __requires(md->reconfig_mutex)
{
	md->reshape_position = position;
	md->delta_disks = delta_disks;
	md->new_level = new_level;
	md->new_layout = new_layout;
	md->new_chunk_sectors = new_chunk_sectors;
}

// An unset block size counts as 512, so sb1_size never rounds with a zero mask.
static unsigned rdev_lbs(const rdev *rd) { return rd->logical_block_size ? rd->logical_block_size : 512; }

/* ---- version 0.90 ---- */

static mdp_super *sb90(rdev *rd) { return (mdp_super *)page_address(rd->sb_page); }

// Returns 1 when this member should become the reference (there is none yet, or this one is
// newer), 0 when the reference stays, and a negative error when the member is unusable. A given
// refdev must already be loaded, because its page is read directly.
static int super_90_load(rdev *rd, rdev *refdev, int)
{
	char b[BDEVNAME_SIZE], b2[BDEVNAME_SIZE];
	rd->sb_start = md_sb90_start(md_rdev_dev_sectors(rd));
	if (rd->sb_start == MaxSector)
		return -EINVAL;
	int ret = read_disk_sb(rd, MD_SB_BYTES);
	if (ret)
		return ret;
	mdp_super *sb = sb90(rd);
	md_rdev_name(rd, b);
	if (sb->md_magic != MD_SB_MAGIC) {
		printk(KERN_ERR "md: invalid raid superblock magic on %s\n", b);
		return -EINVAL;
	}
	// Minor 91 is the same layout with a reshape recorded; super_90_sync writes it whenever a
	// reshape position is set.
	if (sb->major_version != 0 || sb->minor_version < 90 || sb->minor_version > 91) {
		printk(KERN_WARNING "Bad version number %d.%d on %s\n", sb->major_version, sb->minor_version, b);
		return -EINVAL;
	}
	if (sb->raid_disks <= 0)
		return -EINVAL;
	if (md_csum_fold(md_sb90_csum(sb)) != md_csum_fold(sb->sb_csum)) {
		printk(KERN_WARNING "md: invalid superblock checksum on %s\n", b);
		return -EINVAL;
	}
	rd->preferred_minor = sb->md_minor;
	rd->data_offset = 0;
	rd->sb_size = MD_SB_BYTES;
	rd->desc_nr = (int)sb->level == MD_LEVEL_MULTIPATH ? -1 : (int)sb->this_disk.number;

	if (!refdev) {
		ret = 1;
	} else {
		mdp_super *refsb = sb90(refdev);
		md_rdev_name(refdev, b2);
		if (sb->set_uuid0 != refsb->set_uuid0 || sb->set_uuid1 != refsb->set_uuid1 ||
		    sb->set_uuid2 != refsb->set_uuid2 || sb->set_uuid3 != refsb->set_uuid3) {
			printk(KERN_WARNING "md: %s has different UUID to %s\n", b, b2);
			return -EINVAL;
		}
		// The generic constant part must agree except for nr_disks. Only
		// those words are copied: two whole superblocks (4 KiB each) on
		// the stack overran it.
		u32 a[MD_SB_GENERIC_WORDS], c[MD_SB_GENERIC_WORDS];
		static_assert(__builtin_offsetof(mdp_super, nr_disks) < sizeof(a));
		memcpy(a, sb, sizeof(a));
		memcpy(c, refsb, sizeof(c));
		// The member count is blanked in both copies because it may differ between members written
		// at different times.
		a[__builtin_offsetof(mdp_super, nr_disks) / 4] = c[__builtin_offsetof(mdp_super, nr_disks) / 4] = 0;
		if (memcmp(a, c, sizeof(a))) {
			printk(KERN_WARNING "md: %s has same UUID but different superblock to %s\n", b, b2);
			return -EINVAL;
		}
		// A tie returns 0, so among equally recent members the first one loaded stays the
		// reference.
		ret = md_event(sb) > md_event(refsb) ? 1 : 0;
	}
	// Data starts at sector 0 and may use everything below the superblock. The cap that follows is
	// the largest size a 32-bit KiB field can hold: 2^33 sectors would be 2^32 KiB, one too many,
	// so it becomes 2^33 - 2 sectors.
	rd->sectors = rd->sb_start;
	// The 32-bit KiB size field describes no more than this.
	if (rd->sectors >= (2ULL << 32))
		rd->sectors = (2ULL << 32) - 2;
	// The recorded size is in KiB: 1000 needs 2000 sectors below the superblock. Level 0 is exempt
	// from the check.
	if (rd->sectors < (sector_t)sb->size * 2 && (int)sb->level != 0)
		return -EINVAL;
	return ret;
}

// The first member defines the array and later ones only pass the event check; both then take
// their own role from their own descriptor. Needs super_90_load to have set desc_nr.
static int super_90_validate(mddev *md, rdev *rd) __requires(md->reconfig_mutex)
{
	mdp_super *sb = sb90(rd);
	u64 ev1 = md_event(sb);
	clear_role(rd);

	if (md->raid_disks == 0) {
		md->minor_version = sb->minor_version;
		adopt_geometry(md, {0, (int)sb->patch_version, (int)(sb->chunk_size >> 9), sb->ctime, sb->utime,
				    (int)sb->level, (int)sb->layout, (int)sb->raid_disks, (sector_t)sb->size * 2,
				    MD_SB_BYTES >> 9},
			       ev1);
		if (md->minor_version >= 91)
			adopt_reshape(md, sb->reshape_position, (int)sb->delta_disks, (int)sb->new_level,
				      (int)sb->new_layout, (int)(sb->new_chunk >> 9));
		// The saved checkpoint counts only if it was written at the same event count as the
		// superblock itself. On a mismatch the resync starts from 0, and a clean array needs none,
		// which MaxSector expresses.
		if (sb->state & (1 << MD_SB_CLEAN))
			md->recovery_cp = MaxSector;
		else if (sb->events_hi == sb->cp_events_hi && sb->events_lo == sb->cp_events_lo)
			md->recovery_cp = sb->recovery_cp;
		else
			md->recovery_cp = 0;
		memcpy(md->uuid + 0, &sb->set_uuid0, 4);
		memcpy(md->uuid + 4, &sb->set_uuid1, 4);
		memcpy(md->uuid + 8, &sb->set_uuid2, 4);
		memcpy(md->uuid + 12, &sb->set_uuid3, 4);
		md->max_disks = MD_SB_DISKS;
		if ((sb->state & (1 << MD_SB_BITMAP_PRESENT)) && !md->bitmap_file)
			md->bitmap_offset = md->default_bitmap_offset;
	} else if (int r = check_events(md, ev1)) {
		// A positive result means "accept without a role", which is success to the caller.
		return r < 0 ? r : 0;
	}

	if (md->level == MD_LEVEL_MULTIPATH) {
		set_bit(In_sync, &rd->flags);
		return 0;
	}
	// A descriptor number off the table gives the member no role.
	if (rd->desc_nr < 0 || rd->desc_nr >= MD_SB_DISKS)
		return 0;
	const mdp_disk *desc = &sb->disks[rd->desc_nr];
	// A faulty member keeps raid_disk at -1, so it occupies no slot. One with none of the three
	// state bits stays a spare.
	if (desc->state & (1 << MD_DISK_FAULTY)) {
		set_bit(Faulty, &rd->flags);
	} else if (desc->state & (1 << MD_DISK_SYNC)) {
		set_bit(In_sync, &rd->flags);
		rd->raid_disk = desc->raid_disk;
	} else if ((desc->state & (1 << MD_DISK_ACTIVE)) && md->minor_version >= 91) {
		// Active but not in sync has a meaning only during a reshape; the member keeps its slot
		// and starts recovering from the beginning.
		rd->recovery_offset = 0;
		rd->raid_disk = desc->raid_disk;
	}
	if (desc->state & (1 << MD_DISK_WRITEMOSTLY))
		set_bit(WriteMostly, &rd->flags);
	return 0;
}

// Rebuilds the image from zero, so nothing previously in the page survives. As a side effect it
// renumbers desc_nr of every member, which is why it needs the array's locks and not just the
// member.
static void super_90_sync(mddev *md, rdev *rd) __requires(md->reconfig_mutex, md->write_lock)
{
	mdp_super *sb = sb90(rd);
	rd->sb_size = MD_SB_BYTES;
	memset(sb, 0, sizeof(*sb));
	sb->md_magic = MD_SB_MAGIC;
	sb->major_version = 0;
	sb->patch_version = md->patch_version;
	sb->gvalid_words = 0;
	memcpy(&sb->set_uuid0, md->uuid + 0, 4);
	memcpy(&sb->set_uuid1, md->uuid + 4, 4);
	memcpy(&sb->set_uuid2, md->uuid + 8, 4);
	memcpy(&sb->set_uuid3, md->uuid + 12, 4);
	sb->ctime = md->ctime;
	sb->level = (u32)md->level;
	sb->size = (u32)(md->dev_sectors / 2);
	sb->raid_disks = md->raid_disks;
	sb->md_minor = md->md_minor;
	sb->not_persistent = 0;
	sb->utime = md->utime;
	sb->state = 0;
	sb->events_hi = (u32)(md->events >> 32);
	sb->events_lo = (u32)md->events;
	// The minor version is derived from the reshape position on each write, then copied back so
	// that the array and its superblocks agree.
	if (md->reshape_position == MaxSector) {
		sb->minor_version = 90;
	} else {
		sb->minor_version = 91;
		sb->reshape_position = md->reshape_position;
		sb->new_level = (u32)md->new_level;
		sb->delta_disks = (u32)md->delta_disks;
		sb->new_layout = md->new_layout;
		sb->new_chunk = md->new_chunk_sectors << 9;
	}
	md->minor_version = sb->minor_version;
	// An array with writes outstanding records checkpoint 0 and leaves the checkpoint's event
	// count zeroed, so that after a crash super_90_validate does not resume from an old position.
	if (md->in_sync) {
		sb->recovery_cp = (u32)md->recovery_cp;
		sb->cp_events_hi = (u32)(md->events >> 32);
		sb->cp_events_lo = (u32)md->events;
		if (md->recovery_cp == MaxSector)
			sb->state = 1 << MD_SB_CLEAN;
	} else {
		sb->recovery_cp = 0;
	}
	sb->layout = md->layout;
	sb->chunk_size = md->chunk_sectors << 9;
	if (md->bm && !md->bitmap_file)
		sb->state |= 1 << MD_SB_BITMAP_PRESENT;

	sb->disks[0].state = 1 << MD_DISK_REMOVED;
	int nr = 0, active = 0, working = 0, failed = 0, spare = 0;
	int next_spare = md->raid_disks;
	rdev *r2;
	rdev_for_each(r2, md) {
		bool faulty = test_bit(Faulty, &r2->flags);
		// Outside a reshape this format has no way to record a partly recovered member, so one
		// that is not in sync is written as a spare even though it holds a slot.
		bool is_active = !faulty && r2->raid_disk >= 0 &&
				 (test_bit(In_sync, &r2->flags) || sb->minor_version == 91);
		// Active members are numbered by slot and the others from raid_disks upwards. In a
		// two-disk array with slot 1 rebuilding, that member becomes number 2, and descriptor 1 is
		// later marked removed and faulty.
		int desc_nr = is_active ? r2->raid_disk : next_spare++;
		r2->desc_nr = desc_nr;
		nr++;
		// Members numbered beyond the table count towards the total but get no descriptor.
		if (desc_nr < 0 || desc_nr >= MD_SB_DISKS)
			continue;
		mdp_disk *d = &sb->disks[desc_nr];
		d->number = desc_nr;
		d->major = r2->bd ? MAJOR(r2->bd->bd_dev) : 0;
		d->minor = r2->bd ? MINOR(r2->bd->bd_dev) : 0;
		d->raid_disk = is_active ? r2->raid_disk : desc_nr;
		if (faulty) {
			d->state = 1 << MD_DISK_FAULTY;
		} else if (is_active) {
			d->state = 1 << MD_DISK_ACTIVE;
			if (test_bit(In_sync, &r2->flags))
				d->state |= 1 << MD_DISK_SYNC;
			active++;
			working++;
		} else {
			d->state = 0;
			spare++;
			working++;
		}
		if (test_bit(WriteMostly, &r2->flags))
			d->state |= 1 << MD_DISK_WRITEMOSTLY;
	}
	// Runs after the members have claimed their descriptors; an untouched one below raid_disks is
	// a slot with no active member.
	for (int i = 0; i < md->raid_disks && i < MD_SB_DISKS; i++) {
		mdp_disk *d = &sb->disks[i];
		if (d->state == 0 && d->number == 0) {
			d->number = i;
			d->raid_disk = i;
			d->state = (1 << MD_DISK_REMOVED) | (1 << MD_DISK_FAULTY);
			failed++;
		}
	}
	sb->nr_disks = nr;
	sb->active_disks = active;
	sb->working_disks = working;
	sb->failed_disks = failed;
	sb->spare_disks = spare;
	// Copied only now, because the descriptor is complete only after both loops.
	if (rd->desc_nr >= 0 && rd->desc_nr < MD_SB_DISKS)
		sb->this_disk = sb->disks[rd->desc_nr];
	// Has to stay the last store, since it covers every field above.
	sb->sb_csum = md_sb90_csum(sb);
}

// Returns the size granted, or 0 for a refusal; a request of 0 means as much as fits. The
// superblock moves to the place the device's present size dictates.
static sector_t super_90_rdev_size_change(rdev *rd, sector_t num_sectors) __requires(rd->md->reconfig_mutex)
{
	if (num_sectors && num_sectors < rd->md->dev_sectors)
		return 0;
	// The bitmap is placed relative to the superblock, so moving one without the other would lose
	// it.
	if (rd->md->bitmap_offset)
		return 0;
	sector_t start = md_sb90_start(md_rdev_dev_sectors(rd));
	if (start == MaxSector)
		return 0;
	rd->sb_start = start;
	if (!num_sectors || num_sectors > start)
		num_sectors = start;
	if (num_sectors >= (2ULL << 32))
		num_sectors = (2ULL << 32) - 2;
	// This format does not record its own position, so the page can be written at the new place
	// without a new checksum. The wait makes sure it is there before the size is reported.
	md_super_write(rd->md, rd, rd->sb_start, rd->sb_size, rd->sb_page);
	md_super_wait(rd->md);
	return num_sectors;
}

/* ---- version 1 ---- */

static mdp_superblock_1 *sb1(rdev *rd) { return (mdp_superblock_1 *)page_address(rd->sb_page); }

// Header plus role table, rounded up to whole logical blocks. 384 roles need 1024 bytes: that is
// unchanged with 512-byte blocks and becomes 4096 with 4 KiB blocks. The mask relies on a power of
// two.
static int sb1_size(const rdev *rd, u32 max_dev)
{
	unsigned bs = rdev_lbs(rd);
	return (int)((256 + 2 * max_dev + bs - 1) & ~(bs - 1));
}

// Has the same return values as super_90_load: 1 to become the reference, 0 to leave it, negative
// to reject. The caller chooses the minor version, and with it the place that is searched.
static int super_1_load(rdev *rd, rdev *refdev, int minor_version)
{
	char b[BDEVNAME_SIZE], b2[BDEVNAME_SIZE];
	sector_t dev_sectors = md_rdev_dev_sectors(rd);
	sector_t start = md_sb1_start(dev_sectors, minor_version);
	if (start == MaxSector)
		return -EINVAL;
	rd->sb_start = start;
	int ret = read_disk_sb(rd, MD_SB_BYTES);
	if (ret)
		return ret;
	mdp_superblock_1 *sb = sb1(rd);
	md_rdev_name(rd, b);
	// These tests come before the checksum because max_dev sets how many bytes it reads. The
	// recorded offset must match the place the block was read from, and an unknown feature bit
	// rejects the member.
	if (sb->magic != MD_SB_MAGIC || sb->major_version != 1 || sb->max_dev > MD_SB1_MAX_DEV ||
	    sb->super_offset != rd->sb_start || (sb->feature_map & ~(u32)MD_FEATURE_ALL))
		return -EINVAL;
	if (md_sb1_csum(sb) != sb->sb_csum) {
		printk("md: invalid superblock checksum on %s\n", b);
		return -EINVAL;
	}
	if (sb->data_size < 10) {
		printk("md: data_size too small on %s\n", b);
		return -EINVAL;
	}
	rd->preferred_minor = 0xffff;
	rd->data_offset = sb->data_offset;
	atomic_set(&rd->corrected_errors, (int)sb->cnt_corrected_read);
	rd->sb_size = sb1_size(rd, sb->max_dev);
	// With the superblock in front, data may not begin inside it. At minor 2 with a 1024-byte
	// superblock, the first permitted data sector is 10.
	if (minor_version && rd->data_offset < rd->sb_start + rd->sb_size / 512)
		return -EINVAL;
	rd->desc_nr = (int)sb->level == MD_LEVEL_MULTIPATH ? -1 : (int)sb->dev_number;

	if (!refdev) {
		ret = 1;
	} else {
		mdp_superblock_1 *refsb = sb1(refdev);
		if (memcmp(sb->set_uuid, refsb->set_uuid, 16) || sb->level != refsb->level ||
		    sb->layout != refsb->layout || sb->chunksize != refsb->chunksize) {
			printk(KERN_WARNING "md: %s has strangely different superblock to %s\n", b,
			       md_rdev_name(refdev, b2));
			return -EINVAL;
		}
		ret = sb->events > refsb->events ? 1 : 0;
	}
	// First finds the space available, whose subtraction needs the guard against an offset beyond
	// the device; the recorded data size replaces it once it is known to fit.
	if (minor_version) {
		if (dev_sectors < rd->data_offset)
			return -EINVAL;
		rd->sectors = dev_sectors - rd->data_offset;
	} else {
		rd->sectors = rd->sb_start;
	}
	// For minor 0 this also shows that data_size is no larger than sb_start, so the subtraction in
	// the next check cannot go below zero.
	if (rd->sectors < sb->data_size)
		return -EINVAL;
	// Data ending past a superblock kept at the end would run over it, or
	// off the device when the offset wraps.
	if (!minor_version && rd->data_offset > rd->sb_start - sb->data_size)
		return -EINVAL;
	rd->sectors = sb->data_size;
	if (sb->size > rd->sectors)
		return -EINVAL;
	return ret;
}

static int super_1_validate(mddev *md, rdev *rd) __requires(md->reconfig_mutex)
{
	mdp_superblock_1 *sb = sb1(rd);
	u64 ev1 = sb->events;
	clear_role(rd);

	if (md->raid_disks == 0) {
		// The chunk size is already in sectors here, unlike in 0.90, and is taken as it stands.
		// The default bitmap offset is 2 sectors.
		adopt_geometry(md, {1, 0, (int)sb->chunksize, (u32)sb->ctime, (u32)sb->utime, (int)sb->level,
				    (int)sb->layout, (int)sb->raid_disks, sb->size, 1024 >> 9},
			       ev1);
		// No event comparison is needed: super_1_sync stores 0 here while the array is not in
		// sync.
		md->recovery_cp = sb->resync_offset;
		memcpy(md->uuid, sb->set_uuid, 16);
		// The two-byte roles that fit in the 4 KiB block after its 256-byte header: 3840 / 2 =
		// 1920.
		md->max_disks = (MD_SB_BYTES - 256) / 2;
		if ((sb->feature_map & MD_FEATURE_BITMAP_OFFSET) && !md->bitmap_file)
			md->bitmap_offset = sb->bitmap_offset;
		if (sb->feature_map & MD_FEATURE_RESHAPE_ACTIVE)
			adopt_reshape(md, sb->reshape_position, (int)sb->delta_disks, (int)sb->new_level,
				      (int)sb->new_layout, (int)sb->new_chunk);
	} else if (int r = check_events(md, ev1)) {
		return r < 0 ? r : 0;
	}

	if (md->level == MD_LEVEL_MULTIPATH) {
		set_bit(In_sync, &rd->flags);
	} else if (rd->desc_nr < 0 || (u32)rd->desc_nr >= sb->max_dev) {
		rd->desc_nr = -1;
	} else {
		u16 role = sb->dev_roles[rd->desc_nr];
		switch (role) {
		case MD_DISK_ROLE_SPARE:
			break;
		case MD_DISK_ROLE_FAULTY:
			set_bit(Faulty, &rd->flags);
			break;
		default:
			// A slot number alone means in sync. With the recovery offset feature, the member
			// holds the slot but is valid only up to that offset, so In_sync stays clear.
			if (sb->feature_map & MD_FEATURE_RECOVERY_OFFSET)
				rd->recovery_offset = sb->recovery_offset;
			else
				set_bit(In_sync, &rd->flags);
			rd->raid_disk = role;
			break;
		}
	}
	if (sb->devflags & MD_SB1_WRITEMOSTLY)
		set_bit(WriteMostly, &rd->flags);
	return 0;
}

// Updates the page in place, so fields it does not touch, such as the member's data offset, device
// number and set UUID, must already be there from a load or from creation.
static void super_1_sync(mddev *md, rdev *rd) __requires(md->reconfig_mutex, md->write_lock)
{
	mdp_superblock_1 *sb = sb1(rd);
	sb->feature_map = 0;
	sb->pad0 = 0;
	sb->pad1 = 0;
	sb->recovery_offset = 0;
	memset(sb->pad2, 0, sizeof(sb->pad2));
	memset(sb->pad3, 0, sizeof(sb->pad3));
	sb->utime = md->utime;
	sb->events = md->events;
	// While writes may be outstanding the checkpoint is 0, so a crash leads to a resync from the
	// start.
	sb->resync_offset = md->in_sync ? md->recovery_cp : 0;
	sb->cnt_corrected_read = (u32)atomic_read(&rd->corrected_errors);
	sb->raid_disks = md->raid_disks;
	sb->size = md->dev_sectors;
	sb->chunksize = md->chunk_sectors;
	sb->level = (u32)md->level;
	sb->layout = md->layout;
	if (md->bm && !md->bitmap_file) {
		sb->bitmap_offset = (s32)md->bitmap_offset;
		sb->feature_map |= MD_FEATURE_BITMAP_OFFSET;
	}
	// This test has to agree with the role loop below. A slot recorded without the feature bit is
	// read back by super_1_validate as fully in sync.
	if (rd->raid_disk >= 0 && !test_bit(In_sync, &rd->flags) && rd->recovery_offset > 0) {
		sb->feature_map |= MD_FEATURE_RECOVERY_OFFSET;
		sb->recovery_offset = rd->recovery_offset;
	}
	if (md->reshape_position != MaxSector) {
		sb->feature_map |= MD_FEATURE_RESHAPE_ACTIVE;
		sb->reshape_position = md->reshape_position;
		sb->new_layout = md->new_layout;
		sb->delta_disks = (u32)md->delta_disks;
		sb->new_level = (u32)md->new_level;
		sb->new_chunk = md->new_chunk_sectors;
	}

	// Device numbers need not be dense: members numbered 0 and 4 need a table of 5 roles.
	u32 max = 0;
	rdev *r2;
	rdev_for_each(r2, md) {
		if (r2->desc_nr >= 0 && (u32)r2->desc_nr + 1 > max)
			max = r2->desc_nr + 1;
	}
	if (max > MD_SB1_MAX_DEV)
		max = MD_SB1_MAX_DEV;
	// The table only ever grows, and a larger one may take more blocks, so the write size follows
	// it.
	if (max > sb->max_dev) {
		sb->max_dev = max;
		rd->sb_size = sb1_size(rd, max);
	}
	// A number no current member holds must not read as a slot; the next loop overwrites those in
	// use.
	for (u32 i = 0; i < max; i++)
		sb->dev_roles[i] = MD_DISK_ROLE_FAULTY;
	rdev_for_each(r2, md) {
		if (r2->desc_nr < 0 || (u32)r2->desc_nr >= max)
			continue;
		u16 role;
		if (test_bit(Faulty, &r2->flags))
			role = MD_DISK_ROLE_FAULTY;
		else if (test_bit(In_sync, &r2->flags))
			role = (u16)r2->raid_disk;
		else if (r2->raid_disk >= 0 && r2->recovery_offset > 0)
			role = (u16)r2->raid_disk;
		else
			role = MD_DISK_ROLE_SPARE;
		sb->dev_roles[r2->desc_nr] = role;
	}
	sb->sb_csum = md_sb1_csum(sb);
}

// Follows the same convention as the 0.90 variant, but the superblock records its own offset and
// the data size, so it is changed and summed again before the write.
static sector_t super_1_rdev_size_change(rdev *rd, sector_t num_sectors) __requires(rd->md->reconfig_mutex)
{
	mddev *md = rd->md;
	if (num_sectors && num_sectors < rd->md->dev_sectors)
		return 0;
	sector_t dev_sectors = md_rdev_dev_sectors(rd);
	sector_t max;
	// A superblock ahead of the data stays put, and only the end of the data moves.
	if (rd->sb_start < rd->data_offset) {
		max = dev_sectors - rd->data_offset;
	} else {
		if (rd->md->bitmap_offset)
			return 0;
		sector_t start = md_sb1_start(dev_sectors, 0);
		if (start == MaxSector)
			return 0;
		// The data may grow by as much as the superblock moves: 1000 sectors with the superblock
		// going from 1000 to 3000 allows 3000. This must be computed before sb_start is
		// overwritten.
		max = rd->sectors + start - rd->sb_start;
		rd->sb_start = start;
	}
	if (!num_sectors || num_sectors > max)
		num_sectors = max;
	mdp_superblock_1 *sb = sb1(rd);
	sb->data_size = num_sectors;
	// super_1_load rejects a superblock whose recorded offset differs from where it was found, so
	// this must follow every move.
	sb->super_offset = rd->sb_start;
	sb->sb_csum = md_sb1_csum(sb);
	md_super_write(md, rd, rd->sb_start, rd->sb_size, rd->sb_page);
	md_super_wait(md);
	return num_sectors;
}

// The index is the major version: each entry's loader accepts only that number, and adopt_geometry
// stores the same one.
extern "C" const super_type super_types[2] = {
	{
		.name = "0.90.0",
		.owner = nullptr,
		.load_super = super_90_load,
		.validate_super = super_90_validate,
		.sync_super = super_90_sync,
		.rdev_size_change = super_90_rdev_size_change,
	},
	{
		.name = "md-1",
		.owner = nullptr,
		.load_super = super_1_load,
		.validate_super = super_1_validate,
		.sync_super = super_1_sync,
		.rdev_size_change = super_1_rdev_size_change,
	},
};
