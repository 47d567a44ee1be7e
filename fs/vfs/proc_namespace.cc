// The mount listings of a namespace: the "mounts", "mountinfo" and
// "mountstats" lines. Readers hold mnt_ns_sem shared from start to stop,
// so no mount comes or goes while a chunk is produced.
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"
#include "fs/vfs/internal.h"
#include "fs/vfs/pnode.h"

// Three seq_operations tables share one walk over the namespace's mount list and differ in the
// show callback that turns a mount into a line. The seq_file's private_ holds the reader's
// proc_mounts, which supplies the namespace to walk, the root mountinfo measures paths from, and
// the event count last seen. Names and paths are escaped with the set below, so a blank in the
// output separates fields. mnt_had_events stands apart from the walk: it compares event counts
// under vfsmount_lock.
static const char mangle_chars[] = " \t\n\\";

static void *m_start(seq_file *m, loff_t *pos) __acquires_shared(mnt_ns_sem)
{
	proc_mounts *p = (proc_mounts *)m->private_;
	// Taken before the list is looked at and kept even when *pos lies past the end; m_stop drops
	// it, so a start needs its stop.
	down_read(&mnt_ns_sem);
	return seq_list_start(&p->ns->list, *pos);
}

static void *m_next(seq_file *m, void *v, loff_t *pos)
{
	proc_mounts *p = (proc_mounts *)m->private_;
	return seq_list_next(v, &p->ns->list, pos);
}

static void m_stop(seq_file *, void *) __releases_shared(mnt_ns_sem) { up_read(&mnt_ns_sem); }

// The backslash is in the set because seq_escape uses it for its octal codes: "my disk" becomes
// my\040disk, and a reader can undo that without ambiguity.
static inline void mangle(seq_file *m, const char *s) { (void)seq_escape(m, s, mangle_chars); }

static int show_sb_opts(seq_file *m, super_block *sb)
{
	static const struct {
		int flag;
		const char *str;
	} fs_info[] = {
		{MS_SYNCHRONOUS, ",sync"},
		{MS_DIRSYNC, ",dirsync"},
		{MS_MANDLOCK, ",mand"},
	};
	for (const auto &fs_infop : fs_info) {
		if (sb->s_flags & fs_infop.flag)
			seq_puts(m, fs_infop.str);
	}
	return security_sb_show_options(m, sb);
}

// The strings begin with a comma, so the caller must have printed " ro" or " rw" first.
static void show_mnt_opts(seq_file *m, vfsmount *mnt)
{
	static const struct {
		int flag;
		const char *str;
	} mnt_info[] = {
		{MNT_NOSUID, ",nosuid"},	 {MNT_NODEV, ",nodev"},	      {MNT_NOEXEC, ",noexec"},
		{MNT_NOATIME, ",noatime"},	 {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
		{MNT_STRICTATIME, ",strictatime"},
	};
	for (const auto &fs_infop : mnt_info) {
		if (mnt->mnt_flags & fs_infop.flag)
			seq_puts(m, fs_infop.str);
	}
}

static void show_type(seq_file *m, super_block *sb)
{
	mangle(m, sb->s_type->name);
	// A null and an empty subtype both leave the bare type; "fuse" with subtype "foo" gives
	// fuse.foo.
	if (sb->s_subtype && sb->s_subtype[0]) {
		seq_putc(m, '.');
		mangle(m, sb->s_subtype);
	}
}

static int show_vfsmnt(seq_file *m, void *v)
{
	vfsmount *mnt = list_entry((list_head *)v, vfsmount, mnt_list);
	int err = 0;
	struct path mnt_path = {mnt, mnt->mnt_root};

	mangle(m, mnt->mnt_devname ? mnt->mnt_devname : "none");
	seq_putc(m, ' ');
	(void)seq_path(m, &mnt_path, mangle_chars);
	seq_putc(m, ' ');
	show_type(m, mnt->mnt_sb);
	// One word sums up writability here, while mountinfo prints the mount's flag and the
	// superblock's flag separately.
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	err = show_sb_opts(m, mnt->mnt_sb);
	if (err)
		goto out;
	show_mnt_opts(m, mnt);
	if (mnt->mnt_sb->s_op->show_options)
		err = mnt->mnt_sb->s_op->show_options(m, mnt);
	seq_puts(m, " 0 0\n");
out:
	return err;
}

static int show_mountinfo(seq_file *m, void *v)
{
	proc_mounts *p = (proc_mounts *)m->private_;
	vfsmount *mnt = list_entry((list_head *)v, vfsmount, mnt_list);
	super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	// A local copy, because seq_path_root may change the root it is given; the comparison below
	// needs p->root intact.
	struct path root = p->root;
	int err = 0;

	seq_printf(m, "%i %i %u:%u ", mnt->mnt_id, mnt->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	(void)seq_dentry(m, mnt->mnt_root, mangle_chars);
	seq_putc(m, ' ');
	(void)seq_path_root(m, &mnt_path, &root, mangle_chars);
	if (root.mnt != p->root.mnt || root.dentry != p->root.dentry) {
		// Not reachable from the reader's root: the line is dropped.
		return SEQ_SKIP;
	}
	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);

	if (IS_MNT_SHARED(mnt))
		seq_printf(m, " shared:%i", mnt->mnt_group_id);
	if (IS_MNT_SLAVE(mnt)) {
		int master = mnt->mnt_master->mnt_group_id;
		// Master 5 with dominating id 3 prints " master:5 propagate_from:3"; an id of 0 or 5
		// leaves the second tag out.
		int dom = get_dominating_id(mnt, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(mnt))
		seq_puts(m, " unbindable");

	// The number of tags before this point varies, so the lone dash tells a parser where the
	// filesystem fields begin.
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	mangle(m, mnt->mnt_devname ? mnt->mnt_devname : "none");
	seq_puts(m, sb->s_flags & MS_RDONLY ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		goto out;
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt);
	seq_putc(m, '\n');
out:
	return err;
}

static int show_vfsstat(seq_file *m, void *v)
{
	vfsmount *mnt = list_entry((list_head *)v, vfsmount, mnt_list);
	struct path mnt_path = {mnt, mnt->mnt_root};
	int err = 0;

	if (mnt->mnt_devname) {
		seq_puts(m, "device ");
		mangle(m, mnt->mnt_devname);
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	(void)seq_path(m, &mnt_path, mangle_chars);
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, mnt->mnt_sb);
	if (mnt->mnt_sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = mnt->mnt_sb->s_op->show_stats(m, mnt);
	}
	seq_putc(m, '\n');
	return err;
}

extern "C" {

constinit const seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_vfsmnt,
};

constinit const seq_operations mountinfo_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_mountinfo,
};

constinit const seq_operations mountstats_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_vfsstat,
};

int mnt_had_events(proc_mounts *p)
{
	// Changes between two calls collapse into one report: with p->event at 7 and the namespace at
	// 9, this call stores 9 and returns 1, and the next returns 0.
	mnt_namespace *ns = p->ns;

	spin_guard g(&vfsmount_lock);
	if (p->event == ns->event)
		return 0;
	p->event = ns->event;
	return 1;
}

} // extern "C"
