// The "md" directory of an array in sysfs: the array's description and
// state as text, read by the management tools.
#include "drivers/md/md_priv.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/kmod.h"
#include "vorix/kobject.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/workqueue.h"

namespace {

// Turns reads and writes of small text files in sysfs into queries and changes of an array and its
// members. A file operation enters through a generic show or store function, which finds the table
// entry and the record from the embedded attribute and kobject, takes the array's reconfig_mutex
// and calls the entry's handler. Several handlers only record a value when the array is stopped,
// and hand the change to the personality or the md core when it runs. The functions at the end
// build and take down the directories: the array's own must exist before the sync group, member
// directories and slot links go into it, and kobj_added and sync_group_added remember what is
// there. Member directories are deleted by queued work, which a write to an array attribute waits
// for before it takes the lock.
struct md_sysfs_entry {
	attribute attr;
	ssize_t (*show)(mddev *md, char *page);
	ssize_t (*store)(mddev *md, const char *page, size_t len);
};

mddev *to_mddev(kobject *k) { return container_of(k, mddev, kobj); }

// The running personality's name wins, then the name written while stopped, then a numeric level.
// With none of them set the read returns no text.
ssize_t level_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	if (md->pers)
		return sprintf(page, "%s\n", md->pers->name);
	if (md->clevel[0])
		return sprintf(page, "%s\n", md->clevel);
	if (md->level != MD_LEVEL_NONE)
		return sprintf(page, "%d\n", md->level);
	return 0;
}
ssize_t raid_disks_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	if (!md->raid_disks)
		return 0;
	// With a reshape recorded, raid_disks already holds the new count and the old one is derived:
	// 6 disks with a delta of 2 reads "6 (4)".
	if (md->reshape_position != MaxSector && md->delta_disks)
		return sprintf(page, "%d (%d)\n", md->raid_disks, md->raid_disks - md->delta_disks);
	return sprintf(page, "%d\n", md->raid_disks);
}

// A running array changes its count through update_raid_disks and calls md_update_sb only if that
// succeeded. A stopped one just records the number.
ssize_t raid_disks_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	char *e;
	unsigned long n = simple_strtoul(buf, &e, 10);
	if (!*buf || (*e && *e != '\n') || n > 0x7fffffff)
		return -EINVAL;
	int rv = 0;
	if (md->pers) {
		rv = update_raid_disks(md, (int)n);
		if (!rv)
			md_update_sb(md, 1);
	} else if (md->reshape_position != MaxSector) {
		// Moves the target while the old count, raid_disks - delta_disks, stays fixed. With 5
		// disks and a delta of 1 the old count is 4; writing 6 makes the delta 2, and 6 - 2 is
		// still 4. The delta has to be worked out before raid_disks is overwritten.
		md->delta_disks += (int)n - md->raid_disks;
		md->raid_disks = (int)n;
	} else
		md->raid_disks = (int)n;
	return rv ? rv : (ssize_t)len;
}
ssize_t chunk_size_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	// The shift by 9 turns 512-byte sectors into bytes, so 128 reads as 65536. With a reshape
	// recorded the target comes first and the current value follows in brackets.
	if (md->reshape_position != MaxSector && md->chunk_sectors != md->new_chunk_sectors)
		return sprintf(page, "%d (%d)\n", md->new_chunk_sectors << 9, md->chunk_sectors << 9);
	return sprintf(page, "%d\n", md->chunk_sectors << 9);
}
ssize_t layout_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	if (md->reshape_position != MaxSector && md->layout != md->new_layout)
		return sprintf(page, "%d (%d)\n", md->new_layout, md->layout);
	return sprintf(page, "%d\n", md->layout);
}

// A decimal with at most a newline after it.
bool parse_ull(const char *buf, unsigned long long *v)
{
	char *e;
	*v = simple_strtoull(buf, &e, 10);
	// Input without a leading digit leaves e at buf and is refused. "64" and "64\n" pass; "64k"
	// and "64\n\n" do not. *v is written even when the answer is false, so test the result before
	// using it.
	return e != buf && (!*e || (*e == '\n' && !e[1]));
}

// Two decimals with sep between them and at most a newline after.
bool parse_ul_pair(const char *buf, char sep, unsigned long *a, unsigned long *b)
{
	char *e;
	*a = simple_strtoul(buf, &e, 10);
	if (e == buf || *e != sep)
		return false;
	const char *m = e + 1;
	*b = simple_strtoul(m, &e, 10);
	// The second number needs a digit of its own: "8:16\n" gives 8 and 16, while "8:" fails
	// because the parse does not move past m.
	return e != m && (!*e || (*e == '\n' && !e[1]));
}

// A value only a stopped array lets change.
ssize_t parse_ull_stopped(mddev *md, const char *buf, unsigned long long *v) __requires(md->reconfig_mutex)
{
	// Tested before the text is parsed, so a running array answers -EBUSY even to malformed input.
	if (md->pers)
		return -EBUSY;
	return parse_ull(buf, v) ? 0 : -EINVAL;
}

// A sector field where MaxSector stands for a word.
ssize_t show_sector(char *page, sector_t v, const char *unset)
{
	if (v == MaxSector)
		return sprintf(page, "%s\n", unset);
	return sprintf(page, "%llu\n", (unsigned long long)v);
}

// Layout and chunk change the same way: a running array asks its
// personality, a stopped one records the new value.
ssize_t reshape_field_store(mddev *md, int *newv, int *cur, int v, size_t len) __requires(md->reconfig_mutex)
{
	if (md->pers) {
		if (!md->pers->check_reshape)
			return -EBUSY;
		// check_reshape is given only the array, so the wanted value must already be in its field
		// when the call is made. A refusal puts the earlier value back.
		int old = *newv;
		*newv = v;
		int err = md->pers->check_reshape(md);
		if (err) {
			*newv = old;
			return err;
		}
	} else {
		*newv = v;
		// With no reshape recorded the current and the new value must agree, so both are set. With
		// one recorded, cur keeps its value and only the target moves.
		if (md->reshape_position == MaxSector)
			*cur = v;
	}
	return (ssize_t)len;
}
ssize_t layout_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (!parse_ull(buf, &v) || v > 0x7fffffff)
		return -EINVAL;
	return reshape_field_store(md, &md->new_layout, &md->layout, (int)v, len);
}
ssize_t chunk_size_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (!parse_ull(buf, &v) || v > 0x7fffffff)
		return -EINVAL;
	// Bytes come in and sectors are kept: 65536 >> 9 is 128.
	return reshape_field_store(md, &md->new_chunk_sectors, &md->chunk_sectors, (int)(v >> 9), len);
}
ssize_t degraded_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%d\n", md_degraded(md));
}

// KiB in, sectors out; a value whose doubling overflows is refused.
bool parse_kib(const char *buf, sector_t *sectors)
{
	unsigned long long v;
	// Doubling would push bit 63 out of the value, so it must be clear. 1024 KiB gives 2048
	// sectors.
	if (!parse_ull(buf, &v) || (v & (1ULL << 63)))
		return false;
	*sectors = (sector_t)(v * 2);
	return true;
}

ssize_t level_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	size_t n = strlen(buf);
	if (md->pers) {
		// A personality cannot be swapped while a sync thread exists or a reshape is recorded.
		if (md->sync_thread || md->reshape_position != MaxSector)
			return -EBUSY;
		if (!md->pers->quiesce) {
			printk(KERN_WARNING "md: %s: %s does not support online personality change\n", mdname(md),
			       md->pers->name);
			return -EINVAL;
		}
		if (n && buf[n - 1] == '\n')
			n--;
		if (!n || n >= sizeof(md->clevel))
			return -EINVAL;
		char name[sizeof(md->clevel)];
		memcpy(name, buf, n);
		// request_module and find_pers both get a C string, so the bounded copy without the
		// newline is closed with a zero here. The length test above leaves room for it.
		name[n] = 0;
		(void)request_module("md-%s", name);
		spin_lock(&pers_lock);
		const md_personality *p = find_pers(MD_LEVEL_NONE, name);
		spin_unlock(&pers_lock);
		if (!p) {
			printk(KERN_WARNING "md: personality %s not loaded\n", name);
			return -EINVAL;
		}
		// Naming the personality already in use succeeds and changes nothing.
		if (p == md->pers)
			return (ssize_t)len;
		if (!md->pers->takeover) {
			printk(KERN_WARNING "md: %s: %s does not support personality takeover\n", mdname(md),
			       md->pers->name);
			return -EINVAL;
		}
		return -EINVAL;
	}
	if (!len)
		return 0;
	if (len >= sizeof(md->clevel))
		return -ENOSPC;
	// len is below the size of clevel, so the zero at clevel[len] fits. A final newline then
	// becomes a second zero, and "raid5\n" is kept as "raid5".
	memcpy(md->clevel, buf, len);
	md->clevel[len] = 0;
	if (len && md->clevel[len - 1] == '\n')
		md->clevel[len - 1] = 0;
	// A numeric level from earlier settings must not stand beside the name just written.
	md->level = MD_LEVEL_NONE;
	return (ssize_t)len;
}

ssize_t component_size_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	sector_t sectors;
	if (!parse_kib(buf, &sectors))
		return -EINVAL;
	if (md->pers) {
		int err = update_size(md, sectors);
		// Runs whether or not update_size succeeded; its error is returned only afterwards.
		md_update_sb(md, 1);
		if (err)
			return err;
	} else if (md->dev_sectors && md->dev_sectors <= sectors) {
		// A stopped array's size can be set while it is still 0, or lowered. With 2048 sectors
		// set, 1024 is taken, while 2048 and 4096 are refused.
		return -ENOSPC;
	} else {
		md->dev_sectors = sectors;
	}
	return (ssize_t)len;
}

ssize_t resync_start_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (ssize_t err = parse_ull_stopped(md, buf, &v))
		return err;
	md->recovery_cp = (sector_t)v;
	return (ssize_t)len;
}

ssize_t reshape_position_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return show_sector(page, md->reshape_position, "none");
}
ssize_t reshape_position_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (ssize_t err = parse_ull_stopped(md, buf, &v))
		return err;
	// Recording a position resets every target to the current value and the delta to 0. The
	// targets of a reshape therefore have to be written after its position; written before it,
	// they would be lost here.
	md->reshape_position = (sector_t)v;
	md->delta_disks = 0;
	md->new_level = md->level;
	md->new_layout = md->layout;
	md->new_chunk_sectors = md->chunk_sectors;
	return (ssize_t)len;
}

ssize_t safe_delay_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	// Jiffies become milliseconds and are printed as seconds with three decimals. With HZ at 250,
	// 50 jiffies give 200 and read "0.200".
	unsigned long msec = md->safemode_delay * 1000 / HZ;
	return sprintf(page, "%lu.%03lu\n", msec / 1000, msec % 1000);
}
ssize_t safe_delay_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	if (len >= 30)
		return -EINVAL;
	// msec collects the digits as if there were no point, and frac counts those after it, staying
	// -1 until a point is met. "0.25" ends the loop with msec 25 and frac 2, and one padding step
	// makes it 250.
	unsigned long long msec = 0;
	int frac = -1;
	const char *p = buf;
	for (; *p && *p != '\n'; p++) {
		if (*p == '.' && frac < 0) {
			frac = 0;
			continue;
		}
		if (*p < '0' || *p > '9')
			return -EINVAL;
		// Digits after the third decimal are still checked but add nothing: "1.2345" counts as
		// 1234 ms.
		if (frac >= 3)
			continue;
		msec = msec * 10 + (unsigned)(*p - '0');
		if (frac >= 0)
			frac++;
	}
	// Refuses an empty value, a point alone, and text after the newline.
	if (p == buf || (p == buf + 1 && frac == 0) || (*p && p[1]))
		return -EINVAL;
	for (int f = frac < 0 ? 0 : frac; f < 3; f++)
		msec *= 10;
	if (!msec) {
		md->safemode_delay = 0;
		return (ssize_t)len;
	}
	unsigned long old = md->safemode_delay;
	md->safemode_delay = (unsigned long)(msec * HZ / 1000);
	// A delay shorter than one jiffy would round down to 0, the value a written zero stores. 1 ms
	// at HZ 250 gives 250 / 1000 = 0 and is raised to 1.
	if (!md->safemode_delay)
		md->safemode_delay = 1;
	// A timer already set by the old, longer delay would fire too late for the new one, so on a
	// running array it is made to expire at once.
	if (md->safemode_delay < old && md->pers)
		mod_timer(&md->safemode_timer, jiffies);
	return (ssize_t)len;
}

ssize_t array_size_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	if (!md->external_size)
		return sprintf(page, "default\n");
	return sprintf(page, "%llu\n", (unsigned long long)md->array_sectors / 2);
}
ssize_t array_size_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	sector_t sectors;
	if (!strncmp(buf, "default", 7)) {
		// "default" gives the size back to the personality. Where none is running, or it has no
		// size method, the present size stays.
		sectors = md->pers && md->pers->size ? md->pers->size(md, 0, 0) : md->array_sectors;
		md->external_size = 0;
	} else {
		if (!parse_kib(buf, &sectors))
			return -EINVAL;
		// A size set by hand may be smaller than what the personality offers but not larger.
		// Without a size method there is nothing to compare with and the value is taken as given.
		if (md->pers && md->pers->size && md->pers->size(md, 0, 0) < sectors)
			return -E2BIG;
		md->external_size = 1;
	}
	md->array_sectors = sectors;
	if (md->gd) {
		set_capacity(md->gd, sectors);
		if (md->pers)
			revalidate_disk(md->gd);
	}
	return (ssize_t)len;
}

ssize_t new_dev_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long major, minor;
	if (!parse_ul_pair(buf, ':', &major, &minor))
		return -EINVAL;
	dev_t dev = MKDEV((unsigned)major, (unsigned)minor);
	// MKDEV packs both numbers into one dev_t. Taking it apart again and comparing shows whether
	// either was too large to fit.
	if (major != MAJOR(dev) || minor != MINOR(dev))
		return -EOVERFLOW;
	rdev *rd;
	if (md->persistent) {
		rd = md_import_device(dev, md->major_version, md->minor_version);
		// The first member already bound is the reference a newcomer's superblock is loaded
		// against. A negative answer means it does not join, and the imported record is given
		// back.
		if (!IS_ERR(rd) && !list_empty(&md->disks)) {
			rdev *first = list_entry(md->disks.next, rdev, same_set);
			int err = super_types[md->major_version].load_super(rd, first, md->minor_version);
			if (err < 0) {
				export_rdev(rd);
				return err;
			}
		}
	} else {
		rd = md_import_device(dev, md->external ? -2 : -1, -1);
	}
	if (IS_ERR(rd))
		return PTR_ERR(rd);
	// Until the bind succeeds the imported record belongs to this function, so a failure after the
	// import has to release it with export_rdev.
	int err = bind_rdev_to_array(rd, md);
	if (err) {
		export_rdev(rd);
		return err;
	}
	return (ssize_t)len;
}

ssize_t component_size_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%llu\n", (unsigned long long)md->dev_sectors / 2);
}
ssize_t resync_start_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return show_sector(page, md->recovery_cp, "none");
}
ssize_t metadata_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	if (md->persistent)
		return sprintf(page, "%d.%d\n", md->major_version, md->minor_version);
	if (md->external)
		return sprintf(page, "external:%s\n", md->metadata_type);
	return sprintf(page, "none\n");
}
ssize_t metadata_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	// The metadata format is fixed once members are bound. The one exception is an external array
	// that is given another "external:" name.
	if (!(md->external && !strncmp(buf, "external:", 9)) && !list_empty(&md->disks))
		return -EBUSY;
	if (!strcmp(buf, "none") || !strcmp(buf, "none\n")) {
		md->persistent = 0;
		md->external = 0;
		md->major_version = 0;
		md->minor_version = 90;
		return (ssize_t)len;
	}
	if (!strncmp(buf, "external:", 9)) {
		size_t n = strlen(buf + 9);
		if (n && buf[9 + n - 1] == '\n')
			n--;
		// A longer name is cut to fit the field with its closing zero, not refused.
		if (n >= sizeof(md->metadata_type))
			n = sizeof(md->metadata_type) - 1;
		memcpy(md->metadata_type, buf + 9, n);
		md->metadata_type[n] = 0;
		md->persistent = 0;
		md->external = 1;
		md->major_version = 0;
		md->minor_version = 90;
		return (ssize_t)len;
	}
	unsigned long major, minor;
	if (!parse_ul_pair(buf, '.', &major, &minor))
		return -EINVAL;
	// major_version is later used as an index into super_types, by new_dev_store and size_store,
	// so just 0 and 1 may pass.
	if (major > 1)
		return -ENOENT;
	md->major_version = (int)major;
	md->minor_version = (int)minor;
	md->persistent = 1;
	md->external = 0;
	return (ssize_t)len;
}

// The read-only modes are looked at before the write state, so an array with ro at 1 reads
// "readonly" even if it is also in sync. Without a personality, a bound member or a disk count is
// enough to make it "inactive" instead of "clear".
const char *array_state_word(mddev *md) __requires(md->reconfig_mutex)
{
	if (md->pers) {
		switch (md->ro) {
		case 1:
			return "readonly";
		case 2:
			return "read-auto";
		}
		if (md_in_sync_hint(md))
			return "clean";
		if (test_bit(MD_CHANGE_CLEAN, &md->flags) || test_bit(MD_CHANGE_PENDING, &md->flags))
			return "write-pending";
		// Reached when the array is neither marked in sync nor waiting for a superblock change, so
		// the count of pending writes alone separates the two words.
		return atomic_read(&md->writes_pending) ? "active" : "active-idle";
	}
	if (!list_empty(&md->disks) || md->raid_disks)
		return "inactive";
	return "clear";
}
ssize_t array_state_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%s\n", array_state_word(md));
}

bool cmd_match(const char *cmd, const char *str);

int array_start(mddev *md, int ro) __requires(md->reconfig_mutex)
{
	// Stored before do_md_run, so the mode is in place while the array starts. Mode 1 alone marks
	// the disk read-only; mode 2, read-auto, leaves it open to writes.
	md->ro = ro;
	if (md->gd)
		set_disk_ro(md->gd, ro == 1);
	return do_md_run(md);
}

ssize_t array_state_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	// Stands until a branch replaces it. An unknown word keeps it, and so do "clean" on a stopped
	// array and "read-auto" on one already in that mode.
	int err = -EINVAL;
	if (cmd_match(buf, "clear")) {
		err = md_openers_hint(md) ? -EBUSY : do_md_stop(md, 0, 0);
	} else if (cmd_match(buf, "inactive")) {
		// A stopped array is already inactive and succeeds at once. A running one is refused while
		// it has openers.
		err = !md->pers ? 0 : md_openers_hint(md) ? -EBUSY : do_md_stop(md, 2, 0);
	} else if (cmd_match(buf, "readonly")) {
		err = md->pers ? do_md_stop(md, 1, 0) : array_start(md, 1);
	} else if (cmd_match(buf, "read-auto")) {
		if (md->pers) {
			// A read-write array gets here through a read-only stop, a read-only one through a
			// restart. Only after that succeeded is ro set to 2 and the disk's own read-only mark
			// taken off.
			if (md->ro == 0)
				err = do_md_stop(md, 1, 0);
			else if (md->ro == 1)
				err = restart_array(md);
			if (!err) {
				md->ro = 2;
				set_disk_ro(md->gd, 0);
			}
		} else {
			err = array_start(md, 2);
		}
	} else if (cmd_match(buf, "clean")) {
		if (md->pers) {
			(void)restart_array(md);
			// The test of writes_pending and the change of in_sync share one hold of the lock.
			// Split apart, a write could be counted between them and the array would be marked
			// clean with that write under way.
			spin_lock_irq(&md->write_lock);
			if (atomic_read(&md->writes_pending) == 0) {
				if (md->in_sync == 0) {
					md->in_sync = 1;
					if (md->safemode == 1)
						md->safemode = 0;
					// Only persistent metadata has a superblock of md's own in which the clean
					// state has to be noted.
					if (md->persistent)
						set_bit(MD_CHANGE_CLEAN, &md->flags);
				}
				err = 0;
			} else {
				err = -EBUSY;
			}
			spin_unlock_irq(&md->write_lock);
		}
	} else if (cmd_match(buf, "active")) {
		if (md->pers) {
			(void)restart_array(md);
			if (md->external)
				clear_bit(MD_CHANGE_CLEAN, &md->flags);
			// The flag is cleared first, so that sleepers on sb_wait see the new state when they
			// look again.
			wake_up(&md->sb_wait);
			err = 0;
		} else {
			err = array_start(md, 0);
		}
	}
	if (err)
		return err;
	// Reached on success only, so pollers of array_state are not woken by a refused write.
	sysfs_notify(&md->kobj, nullptr, "array_state");
	return (ssize_t)len;
}

ssize_t sync_action_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	const char *type = "idle";
	// Frozen hides whatever else is set. After it, work counts as under way if it runs, or if it
	// is needed and the array is writable.
	if (test_bit(MD_RECOVERY_FROZEN, &md->recovery))
		type = "frozen";
	else if (test_bit(MD_RECOVERY_RUNNING, &md->recovery) ||
		 // A read-only array leaves what it was asked for pending.
		 (md->ro == 0 && test_bit(MD_RECOVERY_NEEDED, &md->recovery))) {
		// Reshape is tested before sync. Within sync, a run nobody requested is "resync"; a
		// requested one is "check" if the CHECK flag is set and "repair" if not.
		if (test_bit(MD_RECOVERY_RESHAPE, &md->recovery))
			type = "reshape";
		else if (test_bit(MD_RECOVERY_SYNC, &md->recovery))
			type = !test_bit(MD_RECOVERY_REQUESTED, &md->recovery) ? "resync"
			       : test_bit(MD_RECOVERY_CHECK, &md->recovery) ? "check"
									    : "repair";
		else if (test_bit(MD_RECOVERY_RECOVER, &md->recovery))
			type = "recover";
	}
	return sprintf(page, "%s\n", type);
}

// A word written to an attribute, with or without its newline.
bool cmd_match(const char *cmd, const char *str)
{
	while (*cmd && *str && *cmd == *str) {
		cmd++;
		str++;
	}
	// One newline after the word is skipped, then both strings must be at their end. "clean" and
	// "clean\n" match "clean"; "clea", "cleaner" and "clean\n\n" do not.
	if (*cmd == '\n')
		cmd++;
	return !*str && !*cmd;
}

ssize_t sync_action_store(mddev *md, const char *page, size_t len) __requires(md->reconfig_mutex)
{
	if (!md->pers || !md->pers->sync_request)
		return -EINVAL;
	// Other actions thaw the array, so writing "idle" is a way out of "frozen".
	if (cmd_match(page, "frozen"))
		set_bit(MD_RECOVERY_FROZEN, &md->recovery);
	else
		clear_bit(MD_RECOVERY_FROZEN, &md->recovery);
	if (cmd_match(page, "idle") || cmd_match(page, "frozen")) {
		if (md->sync_thread) {
			set_bit(MD_RECOVERY_INTR, &md->recovery);
			md_sync_thread_stop(md);
			// Drops what the stopped run left in the flags, the INTR bit set above included, but
			// keeps FROZEN, which this same write may just have set.
			md->recovery &= 1UL << MD_RECOVERY_FROZEN;
		}
	} else if (test_bit(MD_RECOVERY_RUNNING, &md->recovery) || test_bit(MD_RECOVERY_NEEDED, &md->recovery)) {
		return -EBUSY;
	} else if (cmd_match(page, "resync")) {
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	} else if (cmd_match(page, "recover")) {
		set_bit(MD_RECOVERY_RECOVER, &md->recovery);
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	} else if (cmd_match(page, "reshape")) {
		if (!md->pers->start_reshape)
			return -EINVAL;
		int err = md->pers->start_reshape(md);
		if (err)
			return err;
		sysfs_notify(&md->kobj, nullptr, "degraded");
	} else {
		// Check and repair start the same requested sync; the CHECK flag is all that tells them
		// apart. An unknown word is refused before the sync flags are set.
		if (cmd_match(page, "check"))
			set_bit(MD_RECOVERY_CHECK, &md->recovery);
		else if (!cmd_match(page, "repair"))
			return -EINVAL;
		set_bit(MD_RECOVERY_REQUESTED, &md->recovery);
		set_bit(MD_RECOVERY_SYNC, &md->recovery);
	}
	// The actions that get this far, "idle" and "frozen" included, leave NEEDED set and wake the
	// array's thread, which is where a sync is taken up.
	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	md_wakeup_thread(md->thread);
	// Freezing or thawing an idle array starts nothing that would say so.
	sysfs_notify(&md->kobj, nullptr, "sync_action");
	return (ssize_t)len;
}

ssize_t mismatch_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%llu\n", (unsigned long long)md->resync_mismatches);
}

ssize_t speed_show(char *page, int local, int system)
{
	// A local value of 0 means that none is set, and the system-wide speed is shown in its place.
	return local ? sprintf(page, "%d (local)\n", local) : sprintf(page, "%d (system)\n", system);
}
ssize_t speed_store(int *field, const char *buf, size_t len)
{
	if (!strncmp(buf, "system", 6)) {
		*field = 0;
		return (ssize_t)len;
	}
	unsigned long long v;
	// 0 is refused as a speed because the field uses it to mean "system".
	if (!parse_ull(buf, &v) || !v || v > 0x7fffffff)
		return -EINVAL;
	*field = (int)v;
	return (ssize_t)len;
}
ssize_t sync_min_speed_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return speed_show(page, md->sync_speed_min, md_speed_min_system());
}
ssize_t sync_max_speed_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return speed_show(page, md->sync_speed_max, md_speed_max_system());
}
ssize_t sync_min_speed_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	return speed_store(&md->sync_speed_min, buf, len);
}
ssize_t sync_max_speed_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	return speed_store(&md->sync_speed_max, buf, len);
}

ssize_t sync_speed_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	if (!md_curr_resync_snapshot(md))
		return sprintf(page, "none\n");
	// Less than a full second counts as one, which also keeps the division below from being by
	// zero.
	unsigned long secs = (jiffies - md->resync_mark) / HZ;
	if (!secs)
		secs = 1;
	// Sectors counted since the mark, less those still in flight. 409600 sectors in 2 seconds are
	// 204800 a second, halved to 102400 KiB a second. The requests in flight can outweigh the
	// progress, and the result is then held at 0.
	long long db = (long long)md->curr_mark_cnt - atomic_read(&md->recovery_active) - (long long)md->resync_mark_cnt;
	if (db < 0)
		db = 0;
	return sprintf(page, "%lu\n", (unsigned long)db / secs / 2);
}

ssize_t sync_force_parallel_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%d\n", md->parallel_resync);
}
ssize_t sync_force_parallel_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (!parse_ull(buf, &v) || v > 1)
		return -EINVAL;
	md->parallel_resync = (int)v;
	// A sync that waits on resync_wait has to look at the new setting before it can go on.
	if (md->sync_thread)
		wake_up(&resync_wait);
	return (ssize_t)len;
}

ssize_t sync_completed_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	if (!test_bit(MD_RECOVERY_RUNNING, &md->recovery))
		return sprintf(page, "none\n");
	// The total depends on the kind of run: a sync covers resync_max_sectors, other kinds are
	// measured against the size used on each member.
	sector_t end = test_bit(MD_RECOVERY_SYNC, &md->recovery) ? md->resync_max_sectors : md->dev_sectors;
	return sprintf(page, "%lu / %lu\n", (unsigned long)md_resync_completed_snapshot(md), (unsigned long)end);
}

ssize_t sync_min_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%llu\n", (unsigned long long)md->resync_min);
}
ssize_t sync_min_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (!parse_ull(buf, &v) || v > md->resync_max)
		return -EINVAL;
	if (test_bit(MD_RECOVERY_RUNNING, &md->recovery))
		return -EBUSY;
	// The start must fall on a chunk boundary: with chunks of 128 sectors, 256 is taken and 300
	// refused. An array without a chunk size skips the test, as the remainder would divide by
	// zero.
	if (md->chunk_sectors && v % (unsigned long long)md->chunk_sectors)
		return -EINVAL;
	md->resync_min = (sector_t)v;
	return (ssize_t)len;
}

ssize_t sync_max_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return show_sector(page, md->resync_max, "max");
}
ssize_t sync_max_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	if (!strncmp(buf, "max", 3)) {
		md->resync_max = MaxSector;
	} else {
		unsigned long long v;
		if (!parse_ull(buf, &v) || v < md->resync_min)
			return -EINVAL;
		// Lowering the end under a running recovery could put it behind the point already reached,
		// so that is refused on a writable array. Raising it is allowed.
		if (v < md->resync_max && md->ro == 0 && test_bit(MD_RECOVERY_RUNNING, &md->recovery))
			return -EBUSY;
		if (md->chunk_sectors && v % (unsigned long long)md->chunk_sectors)
			return -EINVAL;
		md->resync_max = (sector_t)v;
	}
	// Wakes a recovery waiting on recovery_wait, so that it compares its position with the new
	// limit.
	wake_up(&md->recovery_wait);
	return (ssize_t)len;
}

ssize_t suspend_lo_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%llu\n", (unsigned long long)md->suspend_lo);
}
ssize_t suspend_lo_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (!md->pers || !md->pers->quiesce || !parse_ull(buf, &v))
		return -EINVAL;
	// The start may move up inside the window, or to its end or beyond, which leaves the window
	// empty. With a window from 100 to 200, 150 and 250 are taken and 50 is refused.
	if (v >= md->suspend_hi || (v > md->suspend_lo && v < md->suspend_hi)) {
		md->suspend_lo = (sector_t)v;
		md->pers->quiesce(md, 2);
		return (ssize_t)len;
	}
	return -EINVAL;
}
ssize_t suspend_hi_show(mddev *md, char *page) __requires(md->reconfig_mutex)
{
	return sprintf(page, "%llu\n", (unsigned long long)md->suspend_hi);
}
ssize_t suspend_hi_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	unsigned long long v;
	if (!md->pers || !md->pers->quiesce || !parse_ull(buf, &v))
		return -EINVAL;
	// Either the window is empty and stays empty, or its end moves up past both old bounds. With a
	// window from 100 to 200, 300 is taken and 150 refused. Moving the end down is done by first
	// emptying the window through suspend_lo.
	if ((v <= md->suspend_lo && md->suspend_lo >= md->suspend_hi) ||
	    (v > md->suspend_lo && v > md->suspend_hi)) {
		md->suspend_hi = (sector_t)v;
		// The new end is stored before this pair of calls, so the personality finds it in place in
		// both of them.
		md->pers->quiesce(md, 1);
		md->pers->quiesce(md, 0);
		return (ssize_t)len;
	}
	return -EINVAL;
}

/* ---- member attributes ---- */

struct rdev_sysfs_entry {
	attribute attr;
	ssize_t (*show)(rdev *rd, char *page);
	ssize_t (*store)(rdev *rd, const char *page, size_t len);
};

// A member's handler runs with its array's lock held (under_members_array
// checked the member is still there): tells the analysis that the array
// named by a copy of rd->md is the one locked. Generates no code.
void members_array_locked(mddev *md) __asserts_held(md->reconfig_mutex) { (void)md; }

ssize_t state_show(rdev *rd, char *page) __requires(rd->md->reconfig_mutex)
{
	static const struct {
		int bit;
		const char *word;
	} words[] = {{Faulty, "faulty"}, {In_sync, "in_sync"}, {WriteMostly, "write_mostly"}, {Blocked, "blocked"}};
	size_t len = 0;
	const char *sep = "";
	for (const auto &w : words)
		if (test_bit(w.bit, &rd->flags)) {
			len += (size_t)sprintf(page + len, "%s%s", sep, w.word);
			sep = ",";
		}
	// A member that is neither faulty nor in sync is a spare. The other flags may stand beside it,
	// as in "write_mostly,spare"; sep is still empty if no word came before.
	if (!test_bit(Faulty, &rd->flags) && !test_bit(In_sync, &rd->flags))
		len += (size_t)sprintf(page + len, "%sspare", sep);
	return (ssize_t)len + sprintf(page + len, "\n");
}

ssize_t state_store(rdev *rd, const char *buf, size_t len) __requires(rd->md->reconfig_mutex)
{
	mddev *md = rd->md;
	members_array_locked(md);
	int err = -EINVAL;
	// Failing a member needs a running array; on a stopped one this word falls through to -EINVAL.
	if (cmd_match(buf, "faulty") && md->pers) {
		md_error(md, rd);
		err = 0;
	} else if (cmd_match(buf, "remove")) {
		// A member that holds a slot cannot be removed. It has to give the slot up first, by a
		// write of "none" to its slot file or by the personality dropping it.
		if (rd->raid_disk >= 0)
			return -EBUSY;
		kick_rdev_from_array(rd);
		if (md->pers)
			md_update_sb(md, 1);
		md_new_event(md);
		// The record is on its way out: nothing left to notify.
		return (ssize_t)len;
	} else if (cmd_match(buf, "writemostly")) {
		set_bit(WriteMostly, &rd->flags);
		err = 0;
	} else if (cmd_match(buf, "-writemostly")) {
		clear_bit(WriteMostly, &rd->flags);
		err = 0;
	} else if (cmd_match(buf, "blocked")) {
		set_bit(Blocked, &rd->flags);
		err = 0;
	} else if (cmd_match(buf, "-blocked")) {
		// The flag is cleared before the wakeup, or a woken waiter would find the member still
		// blocked. The array's thread is then asked to look for recovery work held up meanwhile.
		clear_bit(Blocked, &rd->flags);
		wake_up(&rd->blocked_wait);
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
		md_wakeup_thread(md->thread);
		err = 0;
	} else if (cmd_match(buf, "insync") && rd->raid_disk == -1) {
		set_bit(In_sync, &rd->flags);
		err = 0;
	}
	if (err)
		return err;
	sysfs_notify(&rd->kobj, nullptr, "state");
	return (ssize_t)len;
}

ssize_t errors_show(rdev *rd, char *page) __requires(rd->md->reconfig_mutex)
{
	return sprintf(page, "%d\n", atomic_read(&rd->corrected_errors));
}
ssize_t errors_store(rdev *rd, const char *buf, size_t len) __requires(rd->md->reconfig_mutex)
{
	unsigned long long v;
	if (!parse_ull(buf, &v) || v > 0x7fffffff)
		return -EINVAL;
	atomic_set(&rd->corrected_errors, (int)v);
	return (ssize_t)len;
}

ssize_t slot_show(rdev *rd, char *page) __requires(rd->md->reconfig_mutex)
{
	if (rd->raid_disk < 0)
		return sprintf(page, "none\n");
	return sprintf(page, "%d\n", rd->raid_disk);
}

ssize_t slot_remove(mddev *md, rdev *rd, size_t len) __requires(md->reconfig_mutex)
{
	if (rd->raid_disk == -1)
		return -EEXIST;
	if (!md->pers->hot_remove_disk)
		return -EINVAL;
	int err = md->pers->hot_remove_disk(md, rd->raid_disk);
	if (err)
		return err;
	// The link is named after the slot number, so it has to go before raid_disk is reset below.
	md_rdev_unlink(md, rd->raid_disk);
	// The personality let the slot go: the member no longer claims it.
	rd->raid_disk = -1;
	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	md_wakeup_thread(md->thread);
	return (ssize_t)len;
}

ssize_t slot_add(mddev *md, rdev *rd, int slot, size_t len) __requires(md->reconfig_mutex)
{
	if (rd->raid_disk != -1)
		return -EBUSY;
	if (!md->pers->hot_add_disk)
		return -EINVAL;
	rdev *r2;
	// Two members must not claim one slot, so the list is searched before the number is handed to
	// the personality.
	rdev_for_each(r2, md)
		if (r2->raid_disk == slot)
			return -EEXIST;
	// hot_add_disk takes no slot argument and gets the wish through raid_disk, which a failure
	// sets back to -1. saved_raid_disk names the slot only if the member was in sync; -1 says it
	// has no earlier place to return to.
	rd->raid_disk = slot;
	rd->saved_raid_disk = test_bit(In_sync, &rd->flags) ? slot : -1;
	int err = md->pers->hot_add_disk(md, rd);
	if (err) {
		rd->raid_disk = -1;
		return err;
	}
	sysfs_notify(&rd->kobj, nullptr, "state");
	// A failed link costs only the rdN name in the array's directory. The member is already in its
	// slot, so the write still succeeds.
	if (md_rdev_link(md, rd))
		printk(KERN_WARNING "md: cannot register rd%d for %s\n", rd->raid_disk, mdname(md));
	return (ssize_t)len;
}

ssize_t slot_store(rdev *rd, const char *buf, size_t len) __requires(rd->md->reconfig_mutex)
{
	mddev *md = rd->md;
	members_array_locked(md);
	int slot = -1;
	if (strncmp(buf, "none", 4)) {
		unsigned long long v;
		if (!parse_ull(buf, &v) || v > 0x7fffffff)
			return -EINVAL;
		slot = (int)v;
	}
	// A running array goes through the personality to fill or empty a slot. The assignments below
	// are for a stopped one.
	if (md->pers)
		return slot < 0 ? slot_remove(md, rd, len) : slot_add(md, rd, slot, len);
	// "none" is -1 here and passes the test, which frees the member from its slot.
	if (slot >= md->raid_disks)
		return -ENOSPC;
	// Before the start the writer's word is taken: whatever flags the member had, it now counts as
	// in sync and not faulty in the given slot, with no saved place.
	rd->raid_disk = slot;
	rd->saved_raid_disk = -1;
	clear_bit(Faulty, &rd->flags);
	clear_bit(WriteMostly, &rd->flags);
	set_bit(In_sync, &rd->flags);
	sysfs_notify(&rd->kobj, nullptr, "state");
	return (ssize_t)len;
}

ssize_t offset_show(rdev *rd, char *page) __requires(rd->md->reconfig_mutex)
{
	return sprintf(page, "%llu\n", (unsigned long long)rd->data_offset);
}
ssize_t offset_store(rdev *rd, const char *buf, size_t len) __requires(rd->md->reconfig_mutex)
{
	unsigned long long v;
	if (!parse_ull(buf, &v))
		return -EINVAL;
	// The offset is fixed while the member holds a slot in a running array. With external metadata
	// it is also fixed once a size is set, so there the offset has to be written before the size.
	if ((rd->md->pers && rd->raid_disk >= 0) || (rd->md->external && rd->sectors))
		return -EBUSY;
	rd->data_offset = (sector_t)v;
	return (ssize_t)len;
}

bool ranges_overlap(sector_t s1, sector_t l1, sector_t s2, sector_t l2)
{
	// The ranges leave out their end, so neighbours do not overlap: 0 with length 100 and 100 with
	// length 50 give 100 > 100, which is false.
	return s1 + l1 > s2 && s2 + l2 > s1;
}

// Whether some member of any array claims rd's device exclusively or uses
// part of the same device rd now covers. Takes each array's lock in turn,
// so none may be held.
bool rdev_space_taken(rdev *rd)
{
	bool taken = false;
	mddev *md = next_mddev(nullptr);
	while (md && !taken) {
		mutex_lock(&md->reconfig_mutex);
		rdev *r2;
		rdev_for_each(r2, md)
			if (r2 != rd && r2->bd == rd->bd &&
			    (test_bit(AllReserved, &r2->flags) ||
			     ranges_overlap(rd->data_offset, rd->sectors, r2->data_offset, r2->sectors)))
				taken = true;
		mutex_unlock(&md->reconfig_mutex);
		// Moves on only if nothing was found, so after a hit md still names the array whose
		// reference is dropped after the loop.
		if (!taken)
			md = next_mddev(md);
	}
	if (md)
		mddev_put(md);
	return taken;
}

// The scan takes every array's lock, this one's too: md's is let go
// meanwhile.
bool space_taken_elsewhere(mddev *md, rdev *rd) __requires(md->reconfig_mutex)
{
	// The caller's lock is back when the function returns, but fields of the array and the member
	// may have changed in between. Values read earlier should not be relied on.
	mutex_unlock(&md->reconfig_mutex);
	bool taken = rdev_space_taken(rd);
	mutex_lock(&md->reconfig_mutex);
	return taken;
}

ssize_t size_show(rdev *rd, char *page) __requires(rd->md->reconfig_mutex)
{
	return sprintf(page, "%llu\n", (unsigned long long)rd->sectors / 2);
}
ssize_t size_store(rdev *rd, const char *buf, size_t len) __requires(rd->md->reconfig_mutex)
{
	mddev *md = rd->md;
	members_array_locked(md);
	sector_t old = rd->sectors;
	sector_t sectors;
	if (!parse_kib(buf, &sectors))
		return -EINVAL;
	if (md->pers && rd->raid_disk >= 0) {
		if (md->persistent) {
			// The superblock format has the last word on the size and may return another than was
			// asked for; 0 is its refusal.
			sectors = super_types[md->major_version].rdev_size_change(rd, sectors);
			if (!sectors)
				return -EBUSY;
		} else if (!sectors) {
			// Without persistent metadata, 0 asks for everything from the data offset to the end
			// of the device.
			sectors = md_rdev_dev_sectors(rd) - rd->data_offset;
		}
	}
	if (sectors < md->dev_sectors)
		return -EINVAL;
	// Stored before the scan, because rdev_space_taken compares the range found in the record
	// itself. If the space is taken, the old size goes back. Only growth under external metadata
	// needs the scan.
	rd->sectors = sectors;
	if (sectors > old && md->external && space_taken_elsewhere(rd->md, rd)) {
		rd->sectors = old;
		return -EBUSY;
	}
	return (ssize_t)len;
}

// Pastes _show and _store onto base, so a handler pair must share that stem: slot finds slot_show
// and slot_store. A missing half fails to compile.
#define RDEV_RW(var, fname, base) rdev_sysfs_entry var = {{fname, nullptr, 0644}, base##_show, base##_store}
RDEV_RW(rdev_state, "state", state);
RDEV_RW(rdev_errors, "errors", errors);
RDEV_RW(rdev_slot, "slot", slot);
RDEV_RW(rdev_offset, "offset", offset);
RDEV_RW(rdev_size, "size", size);

attribute *rdev_default_attrs[] = {
	&rdev_state.attr, &rdev_errors.attr, &rdev_slot.attr, &rdev_offset.attr, &rdev_size.attr, nullptr,
};

// Every attribute's handler runs under its array's reconfiguration lock;
// a wait for it that a signal breaks answers -EINTR.
template <typename Handler> ssize_t under_reconfig(mddev *md, Handler &&handler)
{
	if (mutex_lock_interruptible(&md->reconfig_mutex))
		return -EINTR;
	ssize_t r = handler();
	mutex_unlock(&md->reconfig_mutex);
	return r;
}

// What a write needs before its handler runs: one to run, and the right.
ssize_t store_refused(bool has_store)
{
	// A missing handler is reported as -EIO before the caller's rights are looked at.
	if (!has_store)
		return -EIO;
	return capable(CAP_SYS_ADMIN) ? 0 : -EACCES;
}

// The member is looked at again under the lock: it may have left its
// array while the caller waited.
template <typename Handler> ssize_t under_members_array(rdev *rd, Handler &&handler)
{
	// Read once, so that the lock taken and the comparison made under it refer to the same array
	// even if the field changes meanwhile.
	mddev *md = READ_ONCE(rd->md);
	if (!md)
		return -EBUSY;
	return under_reconfig(md, [&]() -> ssize_t { return rd->md == md ? handler() : -EBUSY; });
}

ssize_t rdev_attr_show(kobject *k, attribute *a, char *page)
{
	auto *e = container_of(a, rdev_sysfs_entry, attr);
	rdev *rd = container_of(k, rdev, kobj);
	if (!e->show)
		return -EIO;
	return under_members_array(rd, [&] { return e->show(rd, page); });
}

ssize_t rdev_attr_store(kobject *k, attribute *a, const char *page, size_t len)
{
	auto *e = container_of(a, rdev_sysfs_entry, attr);
	rdev *rd = container_of(k, rdev, kobj);
	if (ssize_t refused = store_refused(e->store != nullptr))
		return refused;
	return under_members_array(rd, [&] { return e->store(rd, page, len); });
}

const sysfs_ops rdev_sysfs_ops = {.show = rdev_attr_show, .store = rdev_attr_store};

// The kobject is embedded in the member's record, so its last reference frees the whole record.
void rdev_free(kobject *k) { kfree(container_of(k, rdev, kobj)); }

kobj_type rdev_ktype = {
	.release = rdev_free,
	.sysfs_ops = &rdev_sysfs_ops,
	.default_attrs = rdev_default_attrs,
};

// Runs on the workqueue and not in the remover's context, because kobject_del waits for handlers
// still active in the directory, and a member's own "remove" is such a handler. The put returns
// the reference taken when the work was queued; rd must not be used after it.
void rdev_delayed_delete(work_item *w)
{
	rdev *rd = container_of(w, rdev, del_work);
	kobject_del(&rd->kobj);
	kobject_put(&rd->kobj);
}

/* ---- bitmap_set_bits ---- */

ssize_t bitmap_set_bits_store(mddev *md, const char *buf, size_t len) __requires(md->reconfig_mutex)
{
	// Without a bitmap the write is accepted and does nothing. With one, the listed bits are
	// dirtied first and bitmap_unplug follows.
	if (md->bm) {
		bitmap_dirty_list(md->bm, buf);
		bitmap_unplug(md->bm);
	}
	return (ssize_t)len;
}
// Write-only: the mode gives no read permission, and the empty show pointer makes md_attr_show
// answer -EIO.
md_sysfs_entry md_bitmap_set_bits = {{"bitmap_set_bits", nullptr, 0200}, nullptr, bitmap_set_bits_store};

#define MD_RW(var, fname, base) md_sysfs_entry var = {{fname, nullptr, 0644}, base##_show, base##_store}
#define MD_RO(var, fname, base) md_sysfs_entry var = {{fname, nullptr, 0444}, base##_show, nullptr}
MD_RW(md_level, "level", level);
MD_RW(md_raid_disks, "raid_disks", raid_disks);
MD_RW(md_chunk_size, "chunk_size", chunk_size);
MD_RW(md_layout, "layout", layout);
MD_RO(md_degraded, "degraded", degraded);
MD_RW(md_component_size, "component_size", component_size);
MD_RW(md_resync_start, "resync_start", resync_start);
MD_RW(md_metadata, "metadata_version", metadata);
md_sysfs_entry md_new_device = {{"new_dev", nullptr, 0200}, nullptr, new_dev_store};
MD_RW(md_safe_delay, "safe_mode_delay", safe_delay);
MD_RW(md_array_state, "array_state", array_state);
MD_RW(md_reshape_position, "reshape_position", reshape_position);
MD_RW(md_array_size, "array_size", array_size);
MD_RW(md_sync_action, "sync_action", sync_action);
MD_RO(md_mismatches, "mismatch_cnt", mismatch);
MD_RW(md_sync_min_speed, "sync_speed_min", sync_min_speed);
MD_RW(md_sync_max_speed, "sync_speed_max", sync_max_speed);
MD_RO(md_sync_speed, "sync_speed", sync_speed);
MD_RW(md_sync_force_parallel, "sync_force_parallel", sync_force_parallel);
MD_RO(md_sync_completed, "sync_completed", sync_completed);
MD_RW(md_sync_min, "sync_min", sync_min);
MD_RW(md_sync_max, "sync_max", sync_max);
MD_RW(md_suspend_lo, "suspend_lo", suspend_lo);
MD_RW(md_suspend_hi, "suspend_hi", suspend_hi);

// Created together with the array's directory. The list ends at the null entry, so new attributes
// go before it.
attribute *md_default_attrs[] = {
	&md_level.attr,		&md_layout.attr,	 &md_raid_disks.attr,	  &md_chunk_size.attr,
	&md_component_size.attr, &md_resync_start.attr, &md_metadata.attr,	  &md_new_device.attr,
	&md_safe_delay.attr,	&md_array_state.attr,	 &md_reshape_position.attr, &md_array_size.attr,
	nullptr,
};

// Kept apart from the default list because md_sysfs_sync_add and md_sysfs_sync_del add and remove
// these files while the directory stays.
attribute *md_redundancy_attrs[] = {
	&md_sync_action.attr,	  &md_mismatches.attr,	&md_sync_min_speed.attr, &md_sync_max_speed.attr,
	&md_sync_speed.attr,	  &md_sync_force_parallel.attr, &md_sync_completed.attr, &md_sync_min.attr,
	&md_sync_max.attr,	  &md_suspend_lo.attr,	&md_suspend_hi.attr,	 &md_bitmap_set_bits.attr,
	&md_degraded.attr,	  nullptr,
};
const attribute_group md_redundancy_group = {nullptr, nullptr, md_redundancy_attrs};

ssize_t md_attr_show(kobject *k, attribute *a, char *page)
{
	auto *e = container_of(a, md_sysfs_entry, attr);
	mddev *md = to_mddev(k);
	if (!e->show)
		return -EIO;
	// The reference keeps the record alive for the length of the handler. An array that is no
	// longer listed answers -EBUSY.
	if (!mddev_get_listed(md))
		return -EBUSY;
	ssize_t r = under_reconfig(md, [&] { return e->show(md, page); });
	// Dropped after the unlock inside under_reconfig: the last reference may free the record, and
	// the mutex is part of it.
	mddev_put(md);
	return r;
}

ssize_t md_attr_store(kobject *k, attribute *a, const char *page, size_t len)
{
	auto *e = container_of(a, md_sysfs_entry, attr);
	mddev *md = to_mddev(k);
	if (ssize_t refused = store_refused(e->store != nullptr))
		return refused;
	// A member added by name must not meet the directory of one removed.
	// Another opener may stop the array and let it go meanwhile. Held, it
	// cannot be among the deletions waited for.
	if (!mddev_get_listed(md))
		return -EBUSY;
	// Has to come before the lock is taken. A queued deletion may be waiting for a member's
	// handler, which in turn waits for this same lock, so flushing under it could wait forever.
	md_flush_member_dels();
	ssize_t r = under_reconfig(md, [&] {
		ssize_t r = e->store(md, page, len);
		// Set up through its attributes, the array lives as long as its
		// settings or openers say, like one set up by an ioctl.
		if (md->hold_active == UNTIL_IOCTL)
			md->hold_active = 0;
		return r;
	});
	mddev_put(md);
	return r;
}

const sysfs_ops md_sysfs_ops = {.show = md_attr_show, .store = md_attr_store};

void md_kobj_release(kobject *k) { mddev_release_record(to_mddev(k)); }

kobj_type md_ktype = {
	.release = md_kobj_release,
	.sysfs_ops = &md_sysfs_ops,
	.default_attrs = md_default_attrs,
};

} // namespace

void md_sysfs_add(mddev *md)
{
	// Done before the add can fail, so the reference count is valid even for an array that gets no
	// directory.
	kobject_init(&md->kobj, &md_ktype);
	if (kobject_add(&md->kobj, &disk_to_dev(md->gd)->kobj, "%s", "md")) {
		printk(KERN_WARNING "md: cannot register %s/md - name in use\n", mdname(md));
		return;
	}
	md->kobj_added = 1;
	(void)kobject_uevent(&md->kobj, KOBJ_ADD);
	// The entry can be looked up only now, since the file comes into being with the directory's
	// default attributes.
	md->sysfs_state = sysfs_get_dirent(md->kobj.sd, nullptr, (const unsigned char *)"array_state");
}

void md_sysfs_sync_add(mddev *md)
{
	// Needs the directory and does nothing if the group is there, so repeated calls do no harm.
	// After a failed creation the flag stays 0 and a later call tries again.
	if (!md->kobj_added || md->sync_group_added)
		return;
	if (sysfs_create_group(&md->kobj, &md_redundancy_group))
		printk(KERN_WARNING "md: cannot register extra attributes for %s\n", mdname(md));
	else
		md->sync_group_added = 1;
}

void md_sysfs_sync_del(mddev *md)
{
	if (md->sync_group_added) {
		sysfs_remove_group(&md->kobj, &md_redundancy_group);
		md->sync_group_added = 0;
	}
}

void md_sysfs_del(mddev *md)
{
	// The group is taken out while its parent directory still exists.
	md_sysfs_sync_del(md);
	if (md->kobj_added) {
		// Removes the directory but drops no reference; the record lives on until its last one is
		// put.
		kobject_del(&md->kobj);
		md->kobj_added = 0;
	}
}

void md_flush_member_dels(void)
{
	if (md_misc_wq)
		flush_workqueue(md_misc_wq);
}

void md_rdev_init_kobj(rdev *rd) { kobject_init(&rd->kobj, &rdev_ktype); }

// Answers 0 for an array without a directory, since there is nothing to hang the member under.
// Other failures leave no half-made entry and are returned after a warning.
int md_rdev_sysfs_add(mddev *md, rdev *rd)
{
	if (!md->kobj_added)
		return 0;
	char b[BDEVNAME_SIZE];
	bdevname(rd->bd, b);
	// A slash cannot stand in a sysfs name, so a device named "cciss/c0d0" appears as
	// "dev-cciss!c0d0".
	for (char *p = b; *p; p++)
		if (*p == '/')
			*p = '!';
	int err = kobject_add(&rd->kobj, &md->kobj, "dev-%s", b);
	if (!err && rd->bd->bd_part) {
		err = sysfs_create_link(&rd->kobj, &part_to_dev(rd->bd->bd_part)->kobj, "block");
		// A directory without its "block" link is not left behind: the add is undone before the
		// error is returned.
		if (err)
			kobject_del(&rd->kobj);
	}
	if (err)
		printk(KERN_WARNING "md: failed to register dev-%s for %s\n", b, mdname(md));
	return err;
}

void md_rdev_sysfs_del(rdev *rd)
{
	// A member whose directory was not made, or is already gone, has nothing to delete.
	if (!rd->kobj.state_in_sysfs)
		return;
	// Keeps the record alive until the queued work has run, even if its other references are
	// dropped first. rdev_delayed_delete gives this one back.
	kobject_get(&rd->kobj);
	INIT_WORK(&rd->del_work, rdev_delayed_delete);
	queue_work(md_misc_wq, &rd->del_work);
}

int md_rdev_link(mddev *md, rdev *rd)
{
	// The link needs both ends in sysfs. If one is missing that counts as success, so slot_add
	// prints no warning for it.
	if (!md->kobj_added || !rd->kobj.state_in_sysfs)
		return 0;
	char nm[20];
	sprintf(nm, "rd%d", rd->raid_disk);
	return sysfs_create_link(&md->kobj, &rd->kobj, nm);
}

// Takes the slot number and not the member, because the name must be built from the slot being
// left, whatever the record says by then.
void md_rdev_unlink(mddev *md, int slot)
{
	if (!md->kobj_added)
		return;
	char nm[20];
	sprintf(nm, "rd%d", slot);
	sysfs_remove_link(&md->kobj, nm);
}
