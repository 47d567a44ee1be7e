// Sysfs through the real VFS with kernel buffers: binary files cut at
// their size, attribute groups with per-file visibility, updates and an
// undone partial creation, listings resumed by inode number across
// removals, the inode side (link counts, modes set from the kernel,
// truncates and foreign extended attributes), links' refusals and
// renames, names unique per namespace tag, removal waiting for a running
// show, and mounts of one namespace sharing their super block.
#include "ktest_files.h"
#include "ktest_threads.h"
#include "asm/thread_info.h"
#include "fs/sysfs/sysfs.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/kobject.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/nsproxy.h"
#include "vorix/path.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

extern "C" long sys_umount(char *name, int flags);

namespace {

// A kobject under /kernel and a sysfs mount to see it through.
struct kt_sysfs {
	kobject *k = nullptr;
	char base[64] = {};
	kt_sysfs(const char *name)
	{
		k = kobject_create_and_add(name, kernel_kobj);
		(void)sys_mkdir("/ktest-sysfs", 0755);
		if (k && sys_mount((char *)"sysfs", (char *)"/ktest-sysfs", (char *)"sysfs", 0, nullptr) != 0) {
			kobject_put(k);
			k = nullptr;
		}
		snprintf(base, sizeof(base), "/ktest-sysfs/kernel/%s", name);
	}
	~kt_sysfs()
	{
		if (k) {
			(void)sys_umount((char *)"/ktest-sysfs", 0);
			kobject_put(k);
		}
		(void)sys_rmdir("/ktest-sysfs");
	}
	const char *path(const char *name, char *buf, size_t n) const
	{
		snprintf(buf, n, "%s/%s", base, name);
		return buf;
	}
};

int blob_calls;
loff_t blob_off;
size_t blob_count;
ssize_t blob_read(kobject *, bin_attribute *, char *buf, loff_t off, size_t count)
{
	blob_calls++;
	blob_off = off;
	blob_count = count;
	memset(buf, 'z', count);
	return (ssize_t)count;
}
int blob_mmap(kobject *, bin_attribute *, vm_area_struct *) { return -ENODEV; }

bin_attribute blob = {.attr = {.name = "blob", .owner = nullptr, .mode = 0444}, .size = 4096, .private_ = nullptr,
		      .read = blob_read, .write = nullptr, .mmap = nullptr};
bin_attribute stream = {.attr = {.name = "stream", .owner = nullptr, .mode = 0444}, .size = 0, .private_ = nullptr,
			.read = blob_read, .write = nullptr, .mmap = nullptr};
bin_attribute mapped = {.attr = {.name = "mapped", .owner = nullptr, .mode = 0600}, .size = 4096,
			.private_ = nullptr, .read = nullptr, .write = nullptr, .mmap = blob_mmap};

} // namespace

// Reads go to the owner one page at most, cut at the file's size; an
// attribute without a size passes any offset. Write needs its operation
// even when the open was allowed for the mapping's sake.
KTEST(sysfs_binary_transfers_cut_at_the_size)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kt_sysfs t("ktest-bin");
	KEXPECT(t.k != nullptr);
	if (!t.k)
		return;
	KEXPECT(sysfs_create_bin_file(t.k, &blob) == 0);
	KEXPECT(sysfs_create_bin_file(t.k, &stream) == 0);
	KEXPECT(sysfs_create_bin_file(t.k, &mapped) == 0);
	static const struct {
		const char *file;
		loff_t off;
		size_t want;
		int calls;	// 0: the owner is not asked
		size_t count;	// what the owner is asked for
		long ret;
	} rows[] = {
		{"blob", 4094, 3, 1, 2, 2},	  {"blob", 4096, 3, 1, 0, 0},	{"blob", 5000, 3, 0, 0, 0},
		{"blob", 0, 8192, 1, 4096, 4096}, {"stream", 100000, 8192, 1, 4096, 4096},
	};
	static char buf[8192];
	char path[96];
	for (const auto &r : rows) {
		long fd = sys_open(t.path(r.file, path, sizeof(path)), O_RDONLY, 0);
		KEXPECT(fd >= 0);
		if (fd < 0)
			continue;
		blob_calls = 0;
		blob_count = ~0ul;
		long n = sys_pread64((unsigned)fd, buf, r.want, r.off);
		if (n != r.ret || blob_calls != r.calls || (r.calls && (blob_count != r.count || blob_off != r.off)))
			printk(KERN_ERR "ktest: %s at %lld for %zu: %ld, %d calls, count %zu\n", r.file, (long long)r.off,
			       r.want, n, blob_calls, blob_count);
		KEXPECT(n == r.ret && blob_calls == r.calls);
		KEXPECT(!r.calls || (blob_count == r.count && blob_off == r.off));
		(void)sys_close((unsigned)fd);
	}
	KEXPECT(sys_open(t.path("blob", path, sizeof(path)), O_WRONLY, 0) == -EACCES);
	long fd = sys_open(t.path("mapped", path, sizeof(path)), O_WRONLY, 0);
	KEXPECT(fd >= 0);
	if (fd >= 0) {
		KEXPECT(sys_write((unsigned)fd, "x", 1) == -EIO);
		(void)sys_close((unsigned)fd);
	}
	sysfs_remove_bin_file(t.k, &mapped);
	sysfs_remove_bin_file(t.k, &stream);
	sysfs_remove_bin_file(t.k, &blob);
}

namespace {

ssize_t kt_show(kobject *, kobj_attribute *, char *buf) { return sprintf(buf, "1\n"); }
kobj_attribute g_attrs[] = {__ATTR(g0, 0444, kt_show, nullptr), __ATTR(g1, 0444, kt_show, nullptr),
			    __ATTR(g2, 0444, kt_show, nullptr)};
attribute *g_list[] = {&g_attrs[0].attr, &g_attrs[1].attr, &g_attrs[2].attr, nullptr};
umode_t g0_extra;
umode_t g_visible(kobject *, attribute *, int i)
{
	if (i == 1)
		return 0;
	return i == 0 && g0_extra ? g0_extra : 0444;
}
const attribute_group g_unnamed = {.name = nullptr, .is_visible = g_visible, .attrs = g_list};
const attribute_group g_named = {.name = "grp", .is_visible = nullptr, .attrs = g_list};
kobj_attribute g1_alone = __ATTR(g1, 0444, kt_show, nullptr);

umode_t mode_of(kobject *k, const char *name)
{
	sysfs_dirent *sd = sysfs_get_dirent(k->sd, nullptr, (const unsigned char *)name);
	umode_t m = sd ? sd->mode : 0;
	sysfs_put(sd);
	return m;
}

} // namespace

KTEST(sysfs_groups_visibility_update_and_undo)
{
	if (!kernel_kobj)
		KTEST_SKIP("no kernel kobject");
	kobject *k = kobject_create_and_add("ktest-grp", kernel_kobj);
	KEXPECT(k != nullptr);
	if (!k)
		return;
	g0_extra = 0;
	KEXPECT(sysfs_create_group(k, &g_unnamed) == 0);
	KEXPECT(mode_of(k, "g0") == (S_IFREG | 0444) && mode_of(k, "g1") == 0 && mode_of(k, "g2") == (S_IFREG | 0444));
	// An update re-asks visibility: the file comes back with its new mode.
	g0_extra = 0200;
	KEXPECT(sysfs_update_group(k, &g_unnamed) == 0);
	KEXPECT(mode_of(k, "g0") == (S_IFREG | 0644) && mode_of(k, "g1") == 0);
	sysfs_remove_group(k, &g_unnamed);
	KEXPECT(mode_of(k, "g0") == 0 && mode_of(k, "g2") == 0);

	// A clash on the second name undoes the whole group, clashing file too.
	KEXPECT(sysfs_create_file(k, &g1_alone.attr) == 0);
	KEXPECT(sysfs_create_group(k, &g_named) == 0);
	KEXPECT(sysfs_update_group(k, &g_named) == -EEXIST);
	const attribute_group plain = {.name = nullptr, .is_visible = nullptr, .attrs = g_list};
	KEXPECT(sysfs_create_group(k, &plain) == -EEXIST);
	KEXPECT(mode_of(k, "g0") == 0 && mode_of(k, "g1") == 0 && mode_of(k, "g2") == 0);
	// The named group stood apart in its own directory.
	sysfs_dirent *grp = sysfs_get_dirent(k->sd, nullptr, (const unsigned char *)"grp");
	KEXPECT(grp && sysfs_find_dirent(grp, nullptr, "g1"));
	sysfs_put(grp);
	sysfs_remove_group(k, &g_named);
	KEXPECT(mode_of(k, "grp") == 0);
	kobject_put(k);
}

namespace {
kobj_attribute ls_attrs[] = {__ATTR(f1, 0444, kt_show, nullptr), __ATTR(f2, 0444, kt_show, nullptr),
			     __ATTR(f3, 0444, kt_show, nullptr)};
kobj_attribute late_attr = __ATTR(late, 0444, kt_show, nullptr);

unsigned long ino_of(kobject *k, const char *name)
{
	sysfs_dirent *sd = sysfs_get_dirent(k->sd, nullptr, (const unsigned char *)name);
	unsigned long ino = sd ? sd->ino : 0;
	sysfs_put(sd);
	return ino;
}
} // namespace

// A listing stopped at an entry that is then removed goes on with the next
// higher inode number; an entry added meanwhile shows only above the
// position reached.
KTEST(sysfs_listing_resumes_by_inode_number)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kt_sysfs t("ktest-resume");
	KEXPECT(t.k != nullptr);
	if (!t.k)
		return;
	for (auto &a : ls_attrs)
		KEXPECT(sysfs_create_file(t.k, &a.attr) == 0);
	long fd = sys_open(t.base, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(fd >= 0);
	if (fd < 0)
		return;
	char buf[512];
	// Records of 24 bytes: ".", ".." and the first file fit.
	KEXPECT(sys_getdents64((unsigned)fd, buf, 72) == 72);
	const char *first = ((user_dirent64 *)(buf + 48))->d_name;
	KEXPECT(strcmp(first, "f1") == 0);
	const unsigned long pos = ino_of(t.k, "f2");
	sysfs_remove_file(t.k, &ls_attrs[1].attr);
	KEXPECT(sysfs_create_file(t.k, &late_attr.attr) == 0);
	const bool late_above = ino_of(t.k, "late") > pos;
	bool seen_f2 = false, seen_f3 = false, seen_late = false, again_f1 = false;
	long n;
	while ((n = sys_getdents64((unsigned)fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n; off += ((user_dirent64 *)(buf + off))->d_reclen) {
			const char *name = ((user_dirent64 *)(buf + off))->d_name;
			seen_f2 |= strcmp(name, "f2") == 0;
			seen_f3 |= strcmp(name, "f3") == 0;
			seen_late |= strcmp(name, "late") == 0;
			again_f1 |= strcmp(name, "f1") == 0;
		}
	}
	KEXPECT(n == 0);
	KEXPECT(!seen_f2 && seen_f3 && !again_f1);
	KEXPECT(seen_late == late_above);
	(void)sys_close((unsigned)fd);
	sysfs_remove_file(t.k, &late_attr.attr);
	sysfs_remove_file(t.k, &ls_attrs[2].attr);
	sysfs_remove_file(t.k, &ls_attrs[0].attr);
}

namespace {
kobj_attribute in_attrs[] = {__ATTR(a1, 0444, kt_show, nullptr), __ATTR(a2, 0444, kt_show, nullptr),
			     __ATTR(a3, 0444, kt_show, nullptr), __ATTR(a4, 0444, kt_show, nullptr),
			     __ATTR(a5, 0644, kt_show, nullptr)};
} // namespace

// Directories count their subdirectories in the link count; a mode set
// from the kernel shows at the next stat; a truncate is accepted and
// changes nothing; only "security." extended attributes are taken.
KTEST(sysfs_inode_counts_modes_and_refusals)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kt_sysfs t("ktest-inode");
	KEXPECT(t.k != nullptr);
	if (!t.k)
		return;
	kobject *sub[3] = {kobject_create_and_add("s1", t.k), kobject_create_and_add("s2", t.k),
			   kobject_create_and_add("s3", t.k)};
	for (auto &a : in_attrs)
		KEXPECT(sysfs_create_file(t.k, &a.attr) == 0);
	kstat st;
	KEXPECT(vfs_stat(t.base, &st) == 0 && st.nlink == 5);
	char path[96], buf[8];
	t.path("a5", path, sizeof(path));
	KEXPECT(vfs_stat(path, &st) == 0 && st.mode == (S_IFREG | 0644));
	KEXPECT(sysfs_chmod_file(t.k, &in_attrs[4].attr, 0600) == 0);
	KEXPECT(vfs_stat(path, &st) == 0 && st.mode == (S_IFREG | 0600));
	KEXPECT(sys_truncate(path, 0) == 0);
	KEXPECT(read_text(path, buf, sizeof(buf)) == 2 && strcmp(buf, "1\n") == 0);
	KEXPECT(vfs_stat(path, &st) == 0 && st.size == 4096);
	KEXPECT(sys_setxattr(path, "user.ktest", "x", 1, 0) == -EINVAL);
	for (auto &a : in_attrs)
		sysfs_remove_file(t.k, &a.attr);
	for (kobject *s : sub)
		kobject_put(s);
	KEXPECT(vfs_stat(t.base, &st) == 0 && st.nlink == 2);
}

namespace {
kobj_attribute dup_attr = __ATTR(dup, 0444, kt_show, nullptr);
}

// A name taken in a directory is refused with the full path in the
// warning; renames to the same name change nothing, onto a taken one fail.
KTEST(sysfs_names_unique_in_a_directory)
{
	if (!kernel_kobj)
		KTEST_SKIP("no kernel kobject");
	kobject *k = kobject_create_and_add("ktest-dup", kernel_kobj);
	kobject *other = kobject_create_and_add("ktest-dup2", kernel_kobj);
	KEXPECT(k && other);
	if (!k || !other) {
		kobject_put(other);
		kobject_put(k);
		return;
	}
	KEXPECT(sysfs_create_file(k, &dup_attr.attr) == 0);
	sysfs_dirent *before = sysfs_get_dirent(k->sd, nullptr, (const unsigned char *)"dup");
	KEXPECT(sysfs_create_file(k, &dup_attr.attr) == -EEXIST);
	sysfs_dirent *after = sysfs_get_dirent(k->sd, nullptr, (const unsigned char *)"dup");
	KEXPECT(before && before == after && !(before->flags & SYSFS_FLAG_REMOVED));
	sysfs_put(after);
	sysfs_put(before);
	KEXPECT(sysfs_rename_dir(k, "ktest-dup") == 0);
	KEXPECT(sysfs_rename_dir(k, "ktest-dup2") == -EEXIST);
	KEXPECT(strcmp(k->sd->name, "ktest-dup") == 0);
	sysfs_remove_file(k, &dup_attr.attr);
	kobject_put(other);
	kobject_put(k);
}

namespace {
kobj_attribute lnk_attr = __ATTR(plain, 0444, kt_show, nullptr);
}

// Links refuse a second of a name, a holder or target without directory,
// and renames of what is not a link to that target; their text is
// composed at each follow, so a renamed target shows at once.
KTEST(sysfs_links_refusals_and_renames)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kt_sysfs t("ktest-lnk");
	KEXPECT(t.k != nullptr);
	if (!t.k)
		return;
	kobject *target = kobject_create_and_add("ktest-lnk-to", kernel_kobj);
	kobject *other = kobject_create_and_add("ktest-lnk-other", kernel_kobj);
	kobject *bare = kobject_create();	// never added: no directory
	KEXPECT(target && other && bare);
	if (!target || !other || !bare) {
		kobject_put(bare);
		kobject_put(other);
		kobject_put(target);
		return;
	}
	KEXPECT(sysfs_create_file(t.k, &lnk_attr.attr) == 0);
	KEXPECT(sysfs_create_link(t.k, target, "to") == 0);
	KEXPECT(sysfs_create_link(t.k, target, "to") == -EEXIST);
	KEXPECT(sysfs_create_link(t.k, bare, "bare") == -ENOENT);
	KEXPECT(sysfs_create_link(bare, target, "from-bare") == -EFAULT);
	KEXPECT(sysfs_rename_link(t.k, target, "plain", "x") == -EINVAL);
	KEXPECT(sysfs_rename_link(t.k, other, "to", "x") == -EINVAL);
	KEXPECT(sysfs_rename_link(t.k, target, "none", "x") == -ENOENT);
	KEXPECT(sysfs_rename_link(t.k, target, "to", "renamed") == 0);
	KEXPECT(kobject_rename(target, "ktest-lnk-moved") == 0);
	char path[96], buf[64] = {};
	KEXPECT(sys_readlink(t.path("renamed", path, sizeof(path)), buf, sizeof(buf) - 1) == 18 &&
		strcmp(buf, "../ktest-lnk-moved") == 0);
	KEXPECT(sys_readlink(t.path("to", path, sizeof(path)), buf, sizeof(buf) - 1) == -ENOENT);
	// A target whose directory went takes no new links.
	kobject_del(other);
	KEXPECT(sysfs_create_link(t.k, other, "late") == -ENOENT);
	sysfs_remove_link(t.k, "renamed");
	sysfs_remove_file(t.k, &lnk_attr.attr);
	kobject_put(bare);
	kobject_put(other);
	kobject_put(target);
}

namespace {
int tag_a, tag_b;

// A directory record "lo" with the tag, added without the duplicate warning.
int add_tagged_lo(kobject *k, const void *ns)
{
	sysfs_dirent *sd = sysfs_new_dirent("lo", S_IFDIR | 0755, SYSFS_TYPE_DIR);
	if (!sd)
		return -ENOMEM;
	sd->ns = ns;
	sd->dir.kobj = k;
	sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, k->sd);
	int rc = __sysfs_add_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	if (rc)
		sysfs_put(sd);
	return rc;
}
} // namespace

// Names are unique per tag: entries of one name with different tags live
// side by side, an untagged one clashes with any; removal by name takes
// only the entry of exactly that tag.
KTEST(sysfs_names_unique_per_namespace_tag)
{
	if (!kernel_kobj)
		KTEST_SKIP("no kernel kobject");
	kobject *k = kobject_create_and_add("ktest-tags", kernel_kobj);
	kobject *k2 = kobject_create_and_add("ktest-tags2", kernel_kobj);
	KEXPECT(k && k2);
	if (!k || !k2) {
		kobject_put(k2);
		kobject_put(k);
		return;
	}
	static const struct {
		bool second_dir;
		const void *ns;
		int want;
	} adds[] = {
		{false, &tag_a, 0}, {false, &tag_b, 0}, {false, nullptr, -EEXIST}, {false, &tag_a, -EEXIST},
		{true, nullptr, 0}, {true, &tag_a, -EEXIST},
	};
	for (const auto &a : adds)
		KEXPECT(add_tagged_lo(a.second_dir ? k2 : k, a.ns) == a.want);
	{
		mutex_guard g(&sysfs_mutex);
		sysfs_dirent *b = sysfs_find_dirent(k->sd, &tag_b, "lo");
		KEXPECT(b && b->ns == &tag_b);
		sysfs_dirent *any = sysfs_find_dirent(k->sd, nullptr, "lo");
		KEXPECT(any && any->ns == &tag_a);
	}
	KEXPECT(sysfs_hash_and_remove(k->sd, nullptr, "lo") == -ENOENT);
	KEXPECT(sysfs_hash_and_remove(k->sd, &tag_b, "lo") == 0);
	KEXPECT(sysfs_hash_and_remove(k->sd, &tag_b, "lo") == -ENOENT);
	KEXPECT(sysfs_hash_and_remove(k->sd, &tag_a, "lo") == 0);
	KEXPECT(sysfs_hash_and_remove(k2->sd, &tag_a, "lo") == -ENOENT);
	KEXPECT(sysfs_hash_and_remove(k2->sd, nullptr, "lo") == 0);
	KEXPECT(!k->sd->dir.children && !k2->sd->dir.children);
	kobject_put(k2);
	kobject_put(k);
}

namespace {
completion show_entered, show_release;
ssize_t slow_show(kobject *, kobj_attribute *, char *buf)
{
	complete(&show_entered);
	wait_for_completion(&show_release);
	return sprintf(buf, "slow\n");
}
kobj_attribute slow_attr = __ATTR(slow, 0444, slow_show, nullptr);

struct slow_ctx {
	kobject *k;
	char path[96];
	bool removed;
	long first, second;
};
void slow_reader(void *arg)
{
	auto *c = (slow_ctx *)arg;
	kernel_uaccess_scope ds;
	char b[16];
	long fd = sys_open(c->path, O_RDONLY, 0);
	c->first = fd < 0 ? fd : sys_read((unsigned)fd, b, sizeof(b));
	if (fd >= 0) {
		(void)sys_lseek((unsigned)fd, 0, 0);
		c->second = sys_read((unsigned)fd, b, sizeof(b));
		(void)sys_close((unsigned)fd);
	}
}
void slow_remover(void *arg)
{
	auto *c = (slow_ctx *)arg;
	sysfs_remove_file(c->k, &slow_attr.attr);
	WRITE_ONCE(c->removed, true);
}
} // namespace

// Removing a file waits while its show runs and returns once it ends; a
// read started after the removal fails with -ENODEV.
KTEST_THREADED(sysfs_removal_waits_for_a_running_show)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kt_sysfs t("ktest-slow");
	KEXPECT(t.k != nullptr);
	if (!t.k)
		return;
	KEXPECT(sysfs_create_file(t.k, &slow_attr.attr) == 0);
	init_completion(&show_entered);
	init_completion(&show_release);
	static slow_ctx c;
	c = {};
	c.k = t.k;
	t.path("slow", c.path, sizeof(c.path));
	ktest_thread *reader = ktest_thread_start(slow_reader, &c);
	KEXPECT(reader != nullptr);
	if (!reader)
		return;
	wait_for_completion(&show_entered);
	ktest_thread *remover = ktest_thread_start(slow_remover, &c);
	KEXPECT(remover != nullptr);
	if (remover)
		KEXPECT(ktest_wait_asleep(remover) && !READ_ONCE(c.removed));
	complete(&show_release);
	if (remover)
		KEXPECT(ktest_thread_join(remover) && READ_ONCE(c.removed));
	else
		sysfs_remove_file(t.k, &slow_attr.attr);
	KEXPECT(ktest_thread_join(reader));
	KEXPECT(c.first == 5 && c.second == -ENODEV);
}

// Mounts from one network namespace share one super block, tagged with it.
KTEST(sysfs_mounts_of_one_namespace_share_a_super_block)
{
	if (!current->files || !current->fs || !current->nsproxy)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	static const char *const at[] = {"/ktest-sysfs-a", "/ktest-sysfs-b"};
	super_block *sb[2] = {};
	for (int i = 0; i < 2; i++) {
		(void)sys_mkdir(at[i], 0755);
		KEXPECT(sys_mount((char *)"sysfs", (char *)at[i], (char *)"sysfs", 0, nullptr) == 0);
		path p;
		if (kern_path(at[i], LOOKUP_FOLLOW, &p) == 0) {
			sb[i] = p.mnt->mnt_sb;
			path_put(&p);
		}
	}
	KEXPECT(sb[0] && sb[0] == sb[1] && sb[0]->s_magic == SYSFS_MAGIC);
	if (sb[0])
		KEXPECT(sysfs_info(sb[0])->ns[KOBJ_NS_TYPE_NET] == current->nsproxy->net_ns);
	for (const char *m : at) {
		(void)sys_umount((char *)m, 0);
		(void)sys_rmdir(m);
	}
}
