// The "md" directory of an array in sysfs: the array's description and
// state as text, read by the management tools.
#include "drivers/md/md_priv.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/kobject.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

namespace {

struct md_sysfs_entry {
	attribute attr;
	ssize_t (*show)(mddev *md, char *page);
	ssize_t (*store)(mddev *md, const char *page, size_t len);
};

mddev *to_mddev(kobject *k) { return container_of(k, mddev, kobj); }

ssize_t level_show(mddev *md, char *page)
{
	if (md->pers)
		return sprintf(page, "%s\n", md->pers->name);
	if (md->clevel[0])
		return sprintf(page, "%s\n", md->clevel);
	if (md->level != MD_LEVEL_NONE)
		return sprintf(page, "%d\n", md->level);
	return 0;
}
ssize_t raid_disks_show(mddev *md, char *page)
{
	if (!md->raid_disks)
		return 0;
	if (md->reshape_position != MaxSector && md->delta_disks)
		return sprintf(page, "%d (%d)\n", md->raid_disks, md->raid_disks - md->delta_disks);
	return sprintf(page, "%d\n", md->raid_disks);
}

ssize_t raid_disks_store(mddev *md, const char *buf, size_t len)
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
		md->delta_disks += (int)n - md->raid_disks;
		md->raid_disks = (int)n;
	} else
		md->raid_disks = (int)n;
	return rv ? rv : (ssize_t)len;
}
ssize_t chunk_size_show(mddev *md, char *page) { return sprintf(page, "%d\n", md->chunk_sectors << 9); }
ssize_t layout_show(mddev *md, char *page) { return sprintf(page, "%d\n", md->layout); }
ssize_t degraded_show(mddev *md, char *page) { return sprintf(page, "%d\n", md->degraded); }
ssize_t component_size_show(mddev *md, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)md->dev_sectors / 2);
}
ssize_t resync_start_show(mddev *md, char *page)
{
	if (md->recovery_cp == MaxSector)
		return sprintf(page, "none\n");
	return sprintf(page, "%llu\n", (unsigned long long)md->recovery_cp);
}
ssize_t metadata_show(mddev *md, char *page)
{
	if (md->persistent)
		return sprintf(page, "%d.%d\n", md->major_version, md->minor_version);
	return sprintf(page, "none\n");
}

const char *array_state_word(mddev *md)
{
	if (md->pers) {
		switch (md->ro) {
		case 1:
			return "readonly";
		case 2:
			return "read-auto";
		}
		if (md->in_sync)
			return "clean";
		if (test_bit(MD_CHANGE_CLEAN, &md->flags) || test_bit(MD_CHANGE_PENDING, &md->flags))
			return "write-pending";
		return atomic_read(&md->writes_pending) ? "active" : "active-idle";
	}
	if (!list_empty(&md->disks) || md->raid_disks)
		return "inactive";
	return "clear";
}
ssize_t array_state_show(mddev *md, char *page) { return sprintf(page, "%s\n", array_state_word(md)); }

ssize_t sync_action_show(mddev *md, char *page)
{
	const char *type = "idle";
	if (test_bit(MD_RECOVERY_FROZEN, &md->recovery))
		type = "frozen";
	else if (test_bit(MD_RECOVERY_RUNNING, &md->recovery) || test_bit(MD_RECOVERY_NEEDED, &md->recovery)) {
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
	if (*cmd == '\n')
		cmd++;
	return !*str && !*cmd;
}

ssize_t sync_action_store(mddev *md, const char *page, size_t len)
{
	if (!md->pers || !md->pers->sync_request)
		return -EINVAL;
	if (cmd_match(page, "frozen"))
		set_bit(MD_RECOVERY_FROZEN, &md->recovery);
	else
		clear_bit(MD_RECOVERY_FROZEN, &md->recovery);
	if (cmd_match(page, "idle") || cmd_match(page, "frozen")) {
		if (md->sync_thread) {
			set_bit(MD_RECOVERY_INTR, &md->recovery);
			md_unregister_thread(md->sync_thread);
			md->sync_thread = nullptr;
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
	} else {
		if (cmd_match(page, "check"))
			set_bit(MD_RECOVERY_CHECK, &md->recovery);
		else if (!cmd_match(page, "repair"))
			return -EINVAL;
		set_bit(MD_RECOVERY_REQUESTED, &md->recovery);
		set_bit(MD_RECOVERY_SYNC, &md->recovery);
	}
	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	md_wakeup_thread(md->thread);
	return (ssize_t)len;
}

ssize_t mismatch_show(mddev *md, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)md->resync_mismatches);
}

#define MD_ATTR(n, fname) md_sysfs_entry md_##n = {{#fname, nullptr, 0444}, n##_show, nullptr}
MD_ATTR(level, level);
md_sysfs_entry md_raid_disks = {{"raid_disks", nullptr, 0644}, raid_disks_show, raid_disks_store};
MD_ATTR(chunk_size, chunk_size);
MD_ATTR(layout, layout);
MD_ATTR(degraded, degraded);
MD_ATTR(component_size, component_size);
MD_ATTR(resync_start, resync_start);
md_sysfs_entry md_metadata = {{"metadata_version", nullptr, 0444}, metadata_show, nullptr};
MD_ATTR(array_state, array_state);
md_sysfs_entry md_sync_action = {{"sync_action", nullptr, 0644}, sync_action_show, sync_action_store};
md_sysfs_entry md_mismatches = {{"mismatch_cnt", nullptr, 0444}, mismatch_show, nullptr};

attribute *md_default_attrs[] = {
	&md_level.attr,	      &md_raid_disks.attr,   &md_chunk_size.attr, &md_layout.attr,
	&md_degraded.attr,    &md_component_size.attr, &md_resync_start.attr, &md_metadata.attr,
	&md_array_state.attr, &md_sync_action.attr,  &md_mismatches.attr, nullptr,
};

ssize_t md_attr_show(kobject *k, attribute *a, char *page)
{
	auto *e = container_of(a, md_sysfs_entry, attr);
	mddev *md = to_mddev(k);
	if (!e->show)
		return -EIO;
	if (mutex_lock_interruptible(&md->reconfig_mutex))
		return -EINTR;
	ssize_t r = e->show(md, page);
	mutex_unlock(&md->reconfig_mutex);
	return r;
}

ssize_t md_attr_store(kobject *k, attribute *a, const char *page, size_t len)
{
	auto *e = container_of(a, md_sysfs_entry, attr);
	mddev *md = to_mddev(k);
	if (!e->store)
		return -EIO;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (mutex_lock_interruptible(&md->reconfig_mutex))
		return -EINTR;
	ssize_t r = e->store(md, page, len);
	mutex_unlock(&md->reconfig_mutex);
	return r;
}

const sysfs_ops md_sysfs_ops = {.show = md_attr_show, .store = md_attr_store};

// The array record owns its lifetime; the directory only borrows it.
void md_kobj_release(kobject *) {}

kobj_type md_ktype = {
	.release = md_kobj_release,
	.sysfs_ops = &md_sysfs_ops,
	.default_attrs = md_default_attrs,
};

} // namespace

void md_sysfs_add(mddev *md)
{
	kobject_init(&md->kobj, &md_ktype);
	if (kobject_add(&md->kobj, &disk_to_dev(md->gd)->kobj, "%s", "md")) {
		printk(KERN_WARNING "md: cannot register %s/md - name in use\n", mdname(md));
		return;
	}
	md->kobj_added = 1;
	(void)kobject_uevent(&md->kobj, KOBJ_ADD);
}

void md_sysfs_del(mddev *md)
{
	if (md->kobj_added) {
		kobject_del(&md->kobj);
		md->kobj_added = 0;
	}
}
