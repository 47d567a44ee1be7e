// Path lookup, directory operations, mounts and propagation over an
// in-memory tree: rootfs as the root, a tfs instance on /t holding the
// test tree, more instances mounted for crossing and propagation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "vfs_env.h"
#include "vorix/backing-dev.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs_struct.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/sched.h"
#include "vorix/syscalls.h"
#include "vorix/timekeeping.h"
#include "fs/vfs/internal.h"
#include "fs/vfs/pnode.h"

extern "C" int filesystems_proc_show(seq_file *m, void *);

// When set, the allocation that many calls from now fails (1: the next).
static int kmalloc_fail_in;

extern "C" void *__kmalloc(size_t size, unsigned flags)
{
	if (kmalloc_fail_in && !--kmalloc_fail_in)
		return nullptr;
	if (flags & __GFP_ZERO)
		return calloc(1, size ? size : 1);
	// Not zeroed: a pattern, so that handing out a fresh buffer shows.
	void *p = malloc(size ? size : 1);
	memset(p, 0xa5, size);
	return p;
}

// When set, the copy to user memory that many calls from now faults.
static int copy_fail_in;

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (copy_fail_in && !--copy_fail_in)
		return n;
	memcpy(to, from, n);
	return 0;
}

// When set, the string copy that many calls from now fails (1: the next).
static int kstrdup_fail_in;

extern "C" char *kstrdup(const char *s, gfp_t)
{
	if (kstrdup_fail_in && !--kstrdup_fail_in)
		return nullptr;
	return s ? strdup(s) : nullptr;
}

// What the notification core was told: the inode, the mask and the name.
struct seen_event {
	inode *to;
	u32 mask;
	std::string name;
};
static std::mutex seen_lock;
static std::vector<seen_event> seen;

extern "C" void fsnotify(inode *to, u32 mask, void *, int, const char *name, u32)
{
	std::lock_guard<std::mutex> g(seen_lock);
	seen.push_back({to, mask, name ? name : ""});
}

// The operations that special inodes get (the device, pipe and network layers).
extern "C" const file_operations def_chr_fops, def_blk_fops, def_fifo_fops, bad_sock_fops;

namespace {

class Vfs : public ::testing::Test {
protected:
	void TearDown() override { vfs_env_rcu_barrier(); }
	static void SetUpTestSuite()
	{
		vfs_env_init();
		static bool built;
		if (built)
			return;
		built = true;
		ASSERT_EQ(k_mkdir("/t"), 0);
		ASSERT_EQ(k_mount("none", "/t", "tfs", 0), 0);
		for (const char *d : {"/t/a", "/t/a/b", "/t/a/b/c", "/t/mnt", "/t/bind"})
			ASSERT_EQ(k_mkdir(d), 0) << d;
		ASSERT_EQ(k_create("/t/a/f"), 0);
		ASSERT_EQ(k_symlink("/t/a/b", "/t/l_abs"), 0);
		ASSERT_EQ(k_symlink("a/b", "/t/l_rel"), 0);
		ASSERT_EQ(k_symlink("../..", "/t/a/b/up"), 0);
		ASSERT_EQ(k_symlink(".", "/t/a/dot"), 0);
		ASSERT_EQ(k_symlink("/t/loop2", "/t/loop1"), 0);
		ASSERT_EQ(k_symlink("/t/loop1", "/t/loop2"), 0);
		ASSERT_EQ(k_symlink("/t/nowhere", "/t/dangling"), 0);
		// n1 -> n2 -> ... -> n9 -> /t/a: following n(10-k) nests k links.
		for (int i = 1; i <= 9; i++) {
			std::string name = "/t/n" + std::to_string(i);
			std::string target = i == 9 ? "/t/a" : "/t/n" + std::to_string(i + 1);
			ASSERT_EQ(k_symlink(target.c_str(), name.c_str()), 0);
		}
		ASSERT_EQ(k_mount("none", "/t/mnt", "tfs", 0), 0);
		ASSERT_EQ(k_mkdir("/t/mnt/x"), 0);
		ASSERT_EQ(k_mount("/t/a/b", "/t/bind", nullptr, MS_BIND), 0);
	}
};

// A tfs mounted at dir with the directories dirs in it, made shared,
// bound at peer (its peer) and at slave (then made its slave).
void shared_with_peer_and_slave(const char *dir, std::initializer_list<const char *> dirs, const char *peer,
				const char *slave)
{
	ASSERT_EQ(k_mount("none", dir, "tfs", 0), 0);
	for (const char *d : dirs)
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount(nullptr, dir, nullptr, MS_SHARED), 0);
	ASSERT_EQ(k_mount(dir, peer, nullptr, MS_BIND), 0);
	ASSERT_EQ(k_mount(dir, slave, nullptr, MS_BIND), 0);
	ASSERT_EQ(k_mount(nullptr, slave, nullptr, MS_SLAVE), 0);
}

std::string repeat(const char *s, int n)
{
	std::string r;
	for (int i = 0; i < n; i++)
		r += s;
	return r;
}

TEST_F(Vfs, WalkTable)
{
	struct {
		std::string name;
		unsigned flags;
		std::string want;
	} cases[] = {
		{"/t/a/b/c", 0, "/t/a/b/c"},
		{"/t//a/./b/c/", 0, "/t/a/b/c"},
		{"t/a//b/./c/", 0, "/t/a/b/c"},
		{"/t/a/f", 0, "/t/a/f"},
		{"/t/a/f/", 0, "E-20"},
		{"/t/a/f/x", 0, "E-20"},
		{"/t/a/f", LOOKUP_DIRECTORY, "E-20"},
		{"/t/a/nope", 0, "E-2"},
		{"/t/nope/x", 0, "E-2"},
		{"/..", 0, "/"},
		{"/../../t/a", 0, "/t/a"},
		{"/t/a/b/../f", 0, "/t/a/f"},
		{"/t/a/b/..", 0, "/t/a"},
		// A final link is followed only when asked (or with a slash).
		{"/t/l_abs", 0, "/t/l_abs"},
		{"/t/l_abs", LOOKUP_FOLLOW, "/t/a/b"},
		{"/t/l_abs/", 0, "/t/a/b"},
		{"/t/l_rel/c", 0, "/t/a/b/c"},
		{"/t/a/b/up/a/f", 0, "/t/a/f"},
		{"/t/dangling", 0, "/t/dangling"},
		{"/t/dangling", LOOKUP_FOLLOW, "E-2"},
		{"/t/loop1", 0, "/t/loop1"},
		{"/t/loop1", LOOKUP_FOLLOW, "E-40"},
		{"/t/loop1/x", 0, "E-40"},
		// Nesting: n2 nests 8 links, n1 nine.
		{"/t/n2/f", 0, "/t/a/f"},
		{"/t/n1/f", 0, "E-40"},
		// 40 links one after another in one walk, then 41.
		{"/t/a" + repeat("/dot", 40) + "/f", 0, "/t/a/f"},
		{"/t/a" + repeat("/dot", 41) + "/f", 0, "E-40"},
		// Mount crossing down and back up; a bind mount shows its own path.
		{"/t/mnt/x", 0, "/t/mnt/x"},
		{"/t/mnt/x/../..", 0, "/t"},
		{"/t/mnt/..", 0, "/t"},
		{"/t/bind/c", 0, "/t/bind/c"},
		{"/t/bind/..", 0, "/t"},
		// ".." at the bind mount's root leaves through its mount point.
		{"/t/bind/up", LOOKUP_FOLLOW, "/"},
		{"/t/" + std::string(256, 'x'), 0, "E-36"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(walk(c.name.c_str(), c.flags), c.want) << c.name << " flags " << c.flags;
}

TEST_F(Vfs, NameCopyLimits)
{
	std::string ok(4095, 'a'), too_long(4096, 'a');
	char *p = getname(ok.c_str());
	ASSERT_FALSE(IS_ERR(p));
	putname(p);
	EXPECT_EQ(PTR_ERR(getname(too_long.c_str())), -ENAMETOOLONG);
	EXPECT_EQ(PTR_ERR(getname("")), -ENOENT);
}

TEST_F(Vfs, LookupOneLenRejectsBadNames)
{
	nameidata nd;
	ASSERT_EQ(path_lookup("/t/a", 0, &nd), 0);
	mutex_lock(&nd.path.dentry->d_inode->i_mutex);
	EXPECT_EQ(PTR_ERR(lookup_one_len("b/c", nd.path.dentry, 3)), -EACCES);
	EXPECT_EQ(PTR_ERR(lookup_one_len("", nd.path.dentry, 0)), -EACCES);
	dentry *d = lookup_one_len("f", nd.path.dentry, 1);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_NE(d->d_inode, nullptr);
	dput(d);
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	path_put(&nd.path);
}

TEST_F(Vfs, DirectoryOperationErrors)
{
	ASSERT_EQ(k_mkdir("/t/ops"), 0);
	ASSERT_EQ(k_create("/t/ops/file"), 0);
	struct {
		const char *what;
		int got;
		int want;
	} cases[] = {
		{"mkdir existing", k_mkdir("/t/ops/file"), -EEXIST},
		{"mkdir under a file", k_mkdir("/t/ops/file/x"), -ENOTDIR},
		{"mkdir missing parent", k_mkdir("/t/ops/no/x"), -ENOENT},
		{"create with a slash", k_create("/t/ops/new/"), -ENOENT},
		{"rmdir a file", (int)sys_rmdir("/t/ops/file"), -ENOTDIR},
		{"rmdir non-empty", (int)sys_rmdir("/t/ops"), -ENOTEMPTY},
		{"rmdir dot", (int)sys_rmdir("/t/ops/."), -EINVAL},
		{"rmdir dotdot", (int)sys_rmdir("/t/ops/.."), -ENOTEMPTY},
		{"unlink a directory", (int)sys_unlink("/t/a"), -EISDIR},
		{"unlink with a slash", (int)sys_unlink("/t/ops/file/"), -ENOTDIR},
		{"unlink missing", (int)sys_unlink("/t/ops/none"), -ENOENT},
		{"link a directory", (int)sys_link("/t/a", "/t/ops/a2"), -EPERM},
		{"link across mounts", (int)sys_link("/t/ops/file", "/t/mnt/file"), -EXDEV},
		{"link into a bind of the same tree", (int)sys_link("/t/ops/file", "/t/bind/file"), -EXDEV},
		{"mknod a directory", (int)sys_mknod("/t/ops/d", S_IFDIR | 0755, 0), -EPERM},
		{"mknod a bad type", (int)sys_mknod("/t/ops/d", 0070000 | 0644, 0), -EINVAL},
		{"link", (int)sys_link("/t/ops/file", "/t/ops/file2"), 0},
		{"unlink", (int)sys_unlink("/t/ops/file2"), 0},
		{"symlink over a name", k_symlink("x", "/t/ops/file"), -EEXIST},
		{"mkdir the root", k_mkdir("/"), -EEXIST},
		{"mkdir dot", k_mkdir("/t/ops/."), -EEXIST},
		{"symlink over dotdot", k_symlink("x", "/t/ops/.."), -EEXIST},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// Device nodes need the capability, FIFOs do not.
	vfs_env_set_capable(false);
	EXPECT_EQ(sys_mknod("/t/ops/chr", S_IFCHR | 0600, (1 << 8) | 3), -EPERM);
	EXPECT_EQ(sys_mknod("/t/ops/blk", S_IFBLK | 0600, (1 << 8) | 3), -EPERM);
	EXPECT_EQ(sys_mknod("/t/ops/fifo", S_IFIFO | 0600, 0), 0);
	vfs_env_set_capable(true);
	EXPECT_EQ(walk("/t/ops/chr", 0), "E-2");
	EXPECT_EQ(walk("/t/ops/file2", 0), "E-2");
}

// Append-only and immutable files keep their names and gain no links; an
// append-only directory loses no entry but still takes new ones.
TEST_F(Vfs, FlaggedFilesKeepTheirNames)
{
	ASSERT_EQ(k_mkdir("/t/fl"), 0);
	ASSERT_EQ(k_mkdir("/t/fl/ad"), 0);
	for (const char *f : {"/t/fl/app", "/t/fl/imm", "/t/fl/ad/in"})
		ASSERT_EQ(k_create(f), 0) << f;
	struct {
		const char *name;
		unsigned flag;
	} flagged[] = {{"/t/fl/app", S_APPEND}, {"/t/fl/imm", S_IMMUTABLE}, {"/t/fl/ad", S_APPEND}};
	path p[3];
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(kern_path(flagged[i].name, 0, &p[i]), 0);
		p[i].dentry->d_inode->i_flags |= flagged[i].flag;
	}
	struct {
		const char *what;
		int got;
		int want;
	} cases[] = {
		{"unlink append-only", (int)sys_unlink("/t/fl/app"), -EPERM},
		{"unlink immutable", (int)sys_unlink("/t/fl/imm"), -EPERM},
		{"link append-only", (int)sys_link("/t/fl/app", "/t/fl/app2"), -EPERM},
		{"link immutable", (int)sys_link("/t/fl/imm", "/t/fl/imm2"), -EPERM},
		{"rename append-only", k_rename("/t/fl/app", "/t/fl/app3"), -EPERM},
		{"rename over immutable", k_rename("/t/fl/ad/in", "/t/fl/imm"), -EPERM},
		{"unlink in append-only dir", (int)sys_unlink("/t/fl/ad/in"), -EPERM},
		{"create in append-only dir", k_create("/t/fl/ad/new"), 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	for (int i = 0; i < 3; i++) {
		p[i].dentry->d_inode->i_flags &= ~flagged[i].flag;
		path_put(&p[i]);
	}
	EXPECT_EQ(sys_unlink("/t/fl/app"), 0);
	EXPECT_EQ(walk("/t/fl/app2", 0), "E-2");
}

// A name a network file system renamed aside while the file was open is
// neither removed nor renamed, nor replaced; an unlink the file system
// answers that way leaves the name in the cache.
int silly_unlink(inode *, dentry *dentry)
{
	dentry->d_flags |= DCACHE_NFSFS_RENAMED;
	return 0;
}

TEST_F(Vfs, SillyRenamedNamesStay)
{
	ASSERT_EQ(k_mkdir("/t/silly"), 0);
	for (const char *f : {"/t/silly/f", "/t/silly/g", "/t/silly/h"})
		ASSERT_EQ(k_create(f), 0) << f;
	path f;
	ASSERT_EQ(kern_path("/t/silly/f", 0, &f), 0);
	f.dentry->d_flags |= DCACHE_NFSFS_RENAMED;
	struct {
		const char *what;
		int got;
		int want;
	} cases[] = {
		{"unlink", (int)sys_unlink("/t/silly/f"), -EBUSY},
		{"rename", k_rename("/t/silly/f", "/t/silly/f2"), -EBUSY},
		{"rename over", k_rename("/t/silly/g", "/t/silly/f"), -EBUSY},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	f.dentry->d_flags &= ~DCACHE_NFSFS_RENAMED;
	path_put(&f);
	EXPECT_EQ(walk("/t/silly/g", 0), "/t/silly/g");

	path dir, h;
	ASSERT_EQ(kern_path("/t/silly", 0, &dir), 0);
	ASSERT_EQ(kern_path("/t/silly/h", 0, &h), 0);
	inode *di = dir.dentry->d_inode;
	const inode_operations *iops = di->i_op;
	inode_operations silly = *iops;
	silly.unlink = silly_unlink;
	di->i_op = &silly;
	seen.clear();
	EXPECT_EQ(sys_unlink("/t/silly/h"), 0);
	di->i_op = iops;
	EXPECT_TRUE(seen.empty()) << "mask " << (seen.empty() ? 0 : seen[0].mask);
	EXPECT_EQ(walk("/t/silly/h", 0), "/t/silly/h");
	EXPECT_NE(h.dentry->d_inode, nullptr);
	h.dentry->d_flags &= ~DCACHE_NFSFS_RENAMED;
	path_put(&h);
	path_put(&dir);
	EXPECT_EQ(sys_unlink("/t/silly/h"), 0);
	EXPECT_EQ(walk("/t/silly/h", 0), "E-2");
}

// A name something is mounted on is neither removed nor renamed, nor
// replaced; the mounts stay reachable.
TEST_F(Vfs, MountPointsKeepTheirNames)
{
	ASSERT_EQ(k_mkdir("/t/mp"), 0);
	ASSERT_EQ(k_mkdir("/t/mp/d"), 0);
	ASSERT_EQ(k_mkdir("/t/mp/e"), 0);
	ASSERT_EQ(k_create("/t/mp/f"), 0);
	ASSERT_EQ(k_create("/t/mp/g"), 0);
	ASSERT_EQ(k_mount("none", "/t/mp/d", "tfs", 0), 0);
	ASSERT_EQ(k_mount("/t/a/f", "/t/mp/f", nullptr, MS_BIND), 0);
	struct {
		const char *what;
		int got;
		int want;
	} cases[] = {
		{"rmdir a mount point", (int)sys_rmdir("/t/mp/d"), -EBUSY},
		{"unlink a mount point", (int)sys_unlink("/t/mp/f"), -EBUSY},
		{"rename a mounted directory", k_rename("/t/mp/d", "/t/mp/d2"), -EBUSY},
		{"rename over a mounted directory", k_rename("/t/mp/e", "/t/mp/d"), -EBUSY},
		{"rename a mounted file", k_rename("/t/mp/f", "/t/mp/f2"), -EBUSY},
		{"rename over a mounted file", k_rename("/t/mp/g", "/t/mp/f"), -EBUSY},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	EXPECT_EQ(walk("/t/mp/e", 0), "/t/mp/e");
	EXPECT_EQ(walk("/t/mp/g", 0), "/t/mp/g");
	EXPECT_EQ(k_umount("/t/mp/f"), 0);
	EXPECT_EQ(k_umount("/t/mp/d"), 0);
	EXPECT_EQ(sys_rmdir("/t/mp/d"), 0);
}

TEST_F(Vfs, RenameCases)
{
	ASSERT_EQ(k_mkdir("/t/r"), 0);
	for (const char *d : {"/t/r/d1", "/t/r/d1/sub", "/t/r/d2", "/t/r/full", "/t/r/full/x"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_create("/t/r/f"), 0);
	ASSERT_EQ(k_create("/t/r/g"), 0);
	struct {
		const char *from, *to;
		int want;
	} cases[] = {
		{"/t/r/d1", "/t/r/d1/sub/x", -EINVAL},
		{"/t/r/d1", "/t/r/d1/sub", -EINVAL},
		{"/t/r/d1/sub", "/t/r/d1", -ENOTEMPTY},
		{"/t/r/d1", "/t/r/full", -ENOTEMPTY},
		{"/t/r/d1", "/t/r/f", -ENOTDIR},
		{"/t/r/f", "/t/r/d2", -EISDIR},
		{"/t/r/f", "/t/mnt/f", -EXDEV},
		{"/t/r/f", "/t/bind/f", -EXDEV},
		{"/t/r/f", "/t/r/g/", -ENOTDIR},
		{"/t/r/none", "/t/r/x", -ENOENT},
		{"/t/r/.", "/t/r/x", -EBUSY},
		{"/t/r/f", "/t/r/f", 0},
		{"/t/r/d1", "/t/r/d2", 0},
		{"/t/r/f", "/t/r/g", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(k_rename(c.from, c.to), c.want) << c.from << " -> " << c.to;
	EXPECT_EQ(walk("/t/r/d2/sub", 0), "/t/r/d2/sub");
	EXPECT_EQ(walk("/t/r/d1", 0), "E-2");
	EXPECT_EQ(walk("/t/r/f", 0), "E-2");
	EXPECT_EQ(walk("/t/r/g", 0), "/t/r/g");
}

// A rename tells the notification core of both names and of the moved
// inode, also when the copy of the old name cannot be made.
TEST_F(Vfs, RenameEventsWithoutTheOldNameCopy)
{
	ASSERT_EQ(k_mkdir("/t/rv"), 0);
	ASSERT_EQ(k_mkdir("/t/rv/to"), 0);
	ASSERT_EQ(k_create("/t/rv/a"), 0);
	path from, to;
	ASSERT_EQ(kern_path("/t/rv", 0, &from), 0);
	ASSERT_EQ(kern_path("/t/rv/to", 0, &to), 0);
	struct {
		const char *src, *dst;
		bool down, copy_fails;
		const char *old_name, *new_name;
	} cases[] = {
		{"/t/rv/a", "/t/rv/to/b", true, false, "a", "b"},
		{"/t/rv/to/b", "/t/rv/c", false, true, "", "c"},
	};
	for (const auto &c : cases) {
		seen.clear();
		kstrdup_fail_in = c.copy_fails ? 1 : 0;
		ASSERT_EQ(k_rename(c.src, c.dst), 0) << c.src;
		kstrdup_fail_in = 0;
		inode *old_dir = (c.down ? from : to).dentry->d_inode, *new_dir = (c.down ? to : from).dentry->d_inode;
		path moved;
		ASSERT_EQ(kern_path(c.dst, 0, &moved), 0);
		bool saw_from = false, saw_to = false, saw_self = false;
		for (const auto &e : seen) {
			if (e.to == old_dir && (e.mask & FS_MOVED_FROM)) {
				saw_from = true;
				EXPECT_EQ(e.name, c.old_name) << c.src;
			}
			if (e.to == new_dir && (e.mask & FS_MOVED_TO)) {
				saw_to = true;
				EXPECT_EQ(e.name, c.new_name) << c.src;
			}
			saw_self |= e.to == moved.dentry->d_inode && (e.mask & FS_MOVE_SELF);
		}
		EXPECT_TRUE(saw_from && saw_to && saw_self) << c.src << ": " << saw_from << saw_to << saw_self;
		path_put(&moved);
	}
	path_put(&to);
	path_put(&from);
}

// A walk that fails, or is retried after a stale entry, gives back every
// reference it took: the directory it stopped in keeps its counts.
int stale_calls;
bool stale_always;
int stale_revalidate(dentry *, nameidata *nd)
{
	stale_calls++;
	return !stale_always && nd && (nd->flags & LOOKUP_REVAL) ? 1 : -ESTALE;
}
const dentry_operations stale_dops = {.d_revalidate = stale_revalidate};
// A file system that fails to follow a link lets go of the walk's position.
void *eio_follow_link(dentry *, nameidata *nd)
{
	path_put(&nd->path);
	return ERR_PTR(-EIO);
}
const inode_operations eio_link_iops = {.follow_link = eio_follow_link};

TEST_F(Vfs, FailedAndRetriedWalksKeepCounts)
{
	ASSERT_EQ(k_mkdir("/t/st"), 0);
	ASSERT_EQ(k_mkdir("/t/st/x"), 0);
	ASSERT_EQ(k_symlink("x", "/t/st/bad"), 0);
	path dir, x, bad;
	ASSERT_EQ(kern_path("/t/st", 0, &dir), 0);
	ASSERT_EQ(kern_path("/t/st/x", 0, &x), 0);
	ASSERT_EQ(kern_path("/t/st/bad", 0, &bad), 0);
	const dentry_operations *x_dops = x.dentry->d_op;
	const inode_operations *bad_iops = bad.dentry->d_inode->i_op;
	x.dentry->d_op = &stale_dops;
	bad.dentry->d_inode->i_op = &eio_link_iops;
	struct {
		const char *name;
		unsigned flags;
		bool always;
		std::string want;
		int calls;
	} cases[] = {
		{"/t/st/x", 0, false, "/t/st/x", 2},
		{"/t/st/x/", 0, false, "/t/st/x", 2},
		{"/t/st/x", 0, true, "E-116", 2},
		{"/t/st/bad/y", 0, false, "E-5", 0},
		{"/t/st/bad", LOOKUP_FOLLOW, false, "E-5", 0},
	};
	for (const auto &c : cases) {
		stale_calls = 0;
		stale_always = c.always;
		const int d_before = atomic_read(&dir.dentry->d_count), m_before = atomic_read(&dir.mnt->mnt_count);
		EXPECT_EQ(walk(c.name, c.flags), c.want) << c.name;
		EXPECT_EQ(stale_calls, c.calls) << c.name;
		EXPECT_EQ(atomic_read(&dir.dentry->d_count), d_before) << c.name;
		EXPECT_EQ(atomic_read(&dir.mnt->mnt_count), m_before) << c.name;
	}
	bad.dentry->d_inode->i_op = bad_iops;
	x.dentry->d_op = x_dops;
	path_put(&bad);
	path_put(&x);
	path_put(&dir);
}

// A file system that revalidates "." and ".." is asked about the directory
// a walk ends in through one; a stale answer is retried once.
int dot_calls;
int dot_revalidate(dentry *, nameidata *nd)
{
	dot_calls++;
	return nd && (nd->flags & LOOKUP_REVAL) ? 1 : 0;
}
const dentry_operations dot_dops = {.d_revalidate = dot_revalidate};

TEST_F(Vfs, RevalidatedDotsRetryOnce)
{
	ASSERT_EQ(k_mkdir("/t/rd"), 0);
	path p;
	ASSERT_EQ(kern_path("/t/rd", 0, &p), 0);
	const dentry_operations *dops = p.dentry->d_op;
	p.dentry->d_op = &dot_dops;
	fs_type *type = p.dentry->d_sb->s_type;
	struct {
		const char *name;
		bool reval_dot;
		int calls;
	} cases[] = {
		{".", true, 2},
		{"..", true, 2},
		{"./", true, 2},
		{".", false, 0},
	};
	for (const auto &c : cases) {
		if (c.reval_dot)
			type->fs_flags |= FS_REVAL_DOT;
		dot_calls = 0;
		const int before = atomic_read(&p.dentry->d_count);
		nameidata nd;
		EXPECT_EQ(vfs_path_lookup(p.dentry, p.mnt, c.name, 0, &nd), 0) << c.name;
		EXPECT_EQ(nd.path.dentry, p.dentry) << c.name;
		path_put(&nd.path);
		type->fs_flags &= ~FS_REVAL_DOT;
		EXPECT_EQ(dot_calls, c.calls) << c.name << " " << c.reval_dot;
		EXPECT_EQ(atomic_read(&p.dentry->d_count), before) << c.name;
	}
	p.dentry->d_op = dops;
	path_put(&p);
}

// The security module sees every inode the cache attaches to a name: made
// by the file system, found by its lookup, or a disconnected directory
// spliced into the tree.
TEST_F(Vfs, SecurityModuleSeesAttachedInodes)
{
	ASSERT_EQ(k_mkdir("/t/sec"), 0);
	ASSERT_EQ(k_mount("none", "/t/sec", "cachefs", 0), 0);
	int calls = vfs_env_d_instantiate_calls;
	ASSERT_EQ(k_mkdir("/t/sec_made"), 0);
	EXPECT_EQ(vfs_env_d_instantiate_calls, calls + 1) << "mkdir";
	calls = vfs_env_d_instantiate_calls;
	path p;
	ASSERT_EQ(kern_path("/t/sec/n3", 0, &p), 0);
	EXPECT_EQ(vfs_env_d_instantiate_calls, calls + 1) << "lookup";
	path_put(&p);

	ASSERT_EQ(kern_path("/t/sec", 0, &p), 0);
	inode *dir = new_inode(p.dentry->d_sb);
	ASSERT_NE(dir, nullptr);
	dir->i_mode = S_IFDIR | 0755;
	dentry *disconnected = d_obtain_alias(igrab(dir));
	ASSERT_FALSE(IS_ERR(disconnected));
	dentry *fresh = d_alloc_name(p.dentry, "spliced");
	ASSERT_NE(fresh, nullptr);
	calls = vfs_env_d_instantiate_calls;
	dentry *got = d_splice_alias(igrab(dir), fresh);
	EXPECT_EQ(got, disconnected);
	EXPECT_EQ(vfs_env_d_instantiate_calls, calls + 1) << "splice";
	dput(got);
	dput(fresh);
	dput(disconnected);
	iput(dir);
	path_put(&p);
	EXPECT_EQ(k_umount("/t/sec"), 0);
}

TEST_F(Vfs, PermissionChecksForUsers)
{
	ASSERT_EQ(k_mkdir("/t/p", 0700), 0);
	ASSERT_EQ(k_mkdir("/t/p/in", 0755), 0);
	cred *c = const_cast<cred *>(current->cred);
	c->fsuid = 1000;
	vfs_env_set_capable(false);
	EXPECT_EQ(walk("/t/p/in", 0), "E-13");
	EXPECT_EQ(k_mkdir("/t/p/x"), -EACCES);
	vfs_env_set_capable(true);
	EXPECT_EQ(walk("/t/p/in", 0), "/t/p/in");
	c->fsuid = 0;
}

// In a sticky directory a user removes or moves only its own entries, or
// any entry of a directory it owns; CAP_FOWNER removes the rest.
TEST_F(Vfs, StickyDirectoriesKeepOthersEntries)
{
	struct {
		const char *name;
		bool dir;
		uid_t uid;
	} tree[] = {
		{"/t/sticky", true, 0},	       {"/t/sticky/root-f", false, 0}, {"/t/sticky/root-g", false, 0},
		{"/t/sticky/user-f", false, 1000}, {"/t/sticky/own", true, 1000},  {"/t/sticky/own/root-f", false, 0},
	};
	for (const auto &t : tree) {
		ASSERT_EQ(t.dir ? k_mkdir(t.name) : k_create(t.name), 0) << t.name;
		path p;
		ASSERT_EQ(kern_path(t.name, 0, &p), 0);
		p.dentry->d_inode->i_uid = t.uid;
		if (t.dir)
			p.dentry->d_inode->i_mode = S_IFDIR | S_ISVTX | 0777;
		path_put(&p);
	}
	cred *c = const_cast<cred *>(current->cred);
	c->fsuid = 1000;
	vfs_env_set_capable(false);
	struct {
		const char *what;
		int got;
		int want;
	} cases[] = {
		{"unlink another's", (int)sys_unlink("/t/sticky/root-f"), -EPERM},
		{"rename another's", k_rename("/t/sticky/root-f", "/t/sticky/mine"), -EPERM},
		{"rename over another's", k_rename("/t/sticky/user-f", "/t/sticky/root-f"), -EPERM},
		{"unlink in an owned directory", (int)sys_unlink("/t/sticky/own/root-f"), 0},
		{"unlink its own", (int)sys_unlink("/t/sticky/user-f"), 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	vfs_env_set_capable(true);
	EXPECT_EQ(sys_unlink("/t/sticky/root-g"), 0) << "with CAP_FOWNER";
	c->fsuid = 0;
	EXPECT_EQ(walk("/t/sticky/root-f", 0), "/t/sticky/root-f");
}

// A removed directory takes no new names, even from a walk that still
// holds it.
TEST_F(Vfs, RemovedDirectoryTakesNoNames)
{
	ASSERT_EQ(k_mkdir("/t/gone"), 0);
	path p;
	ASSERT_EQ(kern_path("/t/gone", 0, &p), 0);
	ASSERT_EQ(sys_rmdir("/t/gone"), 0);
	nameidata nd;
	ASSERT_EQ(vfs_path_lookup(p.dentry, p.mnt, "x", LOOKUP_PARENT, &nd), 0);
	dentry *d = lookup_create(&nd, 1);
	EXPECT_EQ(IS_ERR(d) ? PTR_ERR(d) : 0, -ENOENT);
	if (!IS_ERR(d))
		dput(d);
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	path_put(&nd.path);
	EXPECT_EQ(walk("/t/gone", 0), "E-2");
	path_put(&p);
}

TEST_F(Vfs, MountsRootfsAndUnmount)
{
	// rootfs exists once.
	EXPECT_EQ(k_mount("rootfs", "/t/mnt/x", "rootfs", 0), -EINVAL);
	EXPECT_EQ(k_mount("none", "/t/mnt/x", "nosuchfs", 0), -ENODEV);
	ASSERT_EQ(k_mkdir("/t/um"), 0);
	ASSERT_EQ(k_mount("none", "/t/um", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/um/inner"), 0);
	nameidata nd;
	EXPECT_EQ(k_umount("/t/um/inner"), -EINVAL);
	EXPECT_EQ(k_umount("/t/um", 0x10), -EINVAL);
	ASSERT_EQ(path_lookup("/t/um", 0, &nd), 0);
	// Held by us: busy; lazily it goes at once.
	EXPECT_EQ(k_umount("/t/um"), -EBUSY);
	EXPECT_EQ(k_umount("/t/um", MNT_DETACH), 0);
	path_put(&nd.path);
	EXPECT_EQ(walk("/t/um/inner", 0), "E-2");
}

TEST_F(Vfs, MoveMountChecks)
{
	ASSERT_EQ(k_mkdir("/t/mv"), 0);
	ASSERT_EQ(k_mkdir("/t/mv2"), 0);
	ASSERT_EQ(k_mount("none", "/t/mv", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/mv/sub"), 0);
	EXPECT_EQ(k_mount("/t/mv", "/t/mv/sub", nullptr, MS_MOVE), -ELOOP);
	EXPECT_EQ(k_mount("/t/a", "/t/mv2", nullptr, MS_MOVE), -EINVAL);
	EXPECT_EQ(k_mount("/t/mv", "/t/mv2", nullptr, MS_MOVE), 0);
	EXPECT_EQ(walk("/t/mv2/sub", 0), "/t/mv2/sub");
	EXPECT_EQ(walk("/t/mv/sub", 0), "E-2");
	EXPECT_EQ(k_umount("/t/mv2"), 0);
}

// Propagation trees: mounts under a shared mount appear in its peers;
// a slave receives but does not send; unbindable mounts cannot be bound.
TEST_F(Vfs, PropagationTrees)
{
	for (const char *d : {"/t/pa", "/t/pb", "/t/pc", "/t/pu", "/t/pu2"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_NO_FATAL_FAILURE(shared_with_peer_and_slave("/t/pa", {"/t/pa/m1", "/t/pa/m2"}, "/t/pb", "/t/pc"));

	// Mounted under the peer pa: seen in pb (peer) and pc (slave).
	ASSERT_EQ(k_mount("none", "/t/pa/m1", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/pa/m1/seen"), 0);
	EXPECT_EQ(walk("/t/pb/m1/seen", 0), "/t/pb/m1/seen");
	EXPECT_EQ(walk("/t/pc/m1/seen", 0), "/t/pc/m1/seen");

	// Mounted under the slave: not seen in the master's group.
	ASSERT_EQ(k_mount("none", "/t/pc/m2", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/pc/m2/only"), 0);
	EXPECT_EQ(walk("/t/pa/m2/only", 0), "E-2");
	EXPECT_EQ(walk("/t/pb/m2/only", 0), "E-2");

	// Unmounting under pa takes the copies with it.
	EXPECT_EQ(k_umount("/t/pa/m1"), 0);
	EXPECT_EQ(walk("/t/pb/m1/seen", 0), "E-2");
	EXPECT_EQ(walk("/t/pc/m1/seen", 0), "E-2");

	ASSERT_EQ(k_mount("none", "/t/pu", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/pu", nullptr, MS_UNBINDABLE), 0);
	EXPECT_EQ(k_mount("/t/pu", "/t/pu2", nullptr, MS_BIND), -EINVAL);
	EXPECT_EQ(k_mount(nullptr, "/t/a", nullptr, MS_SHARED), -EINVAL);
}

TEST_F(Vfs, PeerGroupIdsAreReusedLowestFirst)
{
	for (const char *d : {"/t/g1", "/t/g2", "/t/g3"})
		ASSERT_EQ(k_mkdir(d), 0);
	ASSERT_EQ(k_mount("none", "/t/g1", "tfs", 0), 0);
	ASSERT_EQ(k_mount("none", "/t/g2", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/g1", nullptr, MS_SHARED), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/g2", nullptr, MS_SHARED), 0);
	path p1, p2;
	ASSERT_EQ(kern_path("/t/g1", 0, &p1), 0);
	ASSERT_EQ(kern_path("/t/g2", 0, &p2), 0);
	int id1 = p1.mnt->mnt_group_id;
	EXPECT_GT(id1, 0);
	EXPECT_NE(p2.mnt->mnt_group_id, id1);
	// The last member going private gives its id back.
	ASSERT_EQ(k_mount(nullptr, "/t/g1", nullptr, MS_PRIVATE), 0);
	EXPECT_EQ(p1.mnt->mnt_group_id, 0);
	ASSERT_EQ(k_mount("none", "/t/g3", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/g3", nullptr, MS_SHARED), 0);
	path p3;
	ASSERT_EQ(kern_path("/t/g3", 0, &p3), 0);
	EXPECT_EQ(p3.mnt->mnt_group_id, id1);
	path_put(&p1);
	path_put(&p2);
	path_put(&p3);
}

TEST_F(Vfs, GetcwdFollowsChdirAndUnlink)
{
	char buf[64];
	ASSERT_EQ(k_mkdir("/t/cwd"), 0);
	path p;
	ASSERT_EQ(kern_path("/t/cwd", 0, &p), 0);
	path old;
	get_fs_pwd(current->fs, &old);
	set_fs_pwd(current->fs, &p);
	EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), 7);
	EXPECT_STREQ(buf, "/t/cwd");
	EXPECT_EQ(sys_getcwd(buf, 7), 7) << "the path and its NUL fit exactly";
	EXPECT_EQ(sys_getcwd(buf, 6), -ERANGE);
	EXPECT_EQ(walk("x/..", 0), "E-2");
	ASSERT_EQ(sys_rmdir("/t/cwd"), 0);
	EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), -ENOENT);
	set_fs_pwd(current->fs, &old);
	path_put(&old);
	path_put(&p);
}

// A copied context (fork without CLONE_FS) starts with the parent's root,
// working directory and umask, alone; a namespace copied for it moves both
// paths to the copy's mounts and leaves the parent's where they were.
TEST_F(Vfs, CopiedContextAndItsNamespace)
{
	path cwd, old_pwd, root;
	ASSERT_EQ(kern_path("/t/mnt/x", 0, &cwd), 0);
	get_fs_pwd(current->fs, &old_pwd);
	set_fs_pwd(current->fs, &cwd);
	get_fs_root(current->fs, &root);

	fs_struct *copy = copy_fs_struct(current->fs);
	ASSERT_NE(copy, nullptr);
	path p;
	get_fs_pwd(copy, &p);
	EXPECT_EQ(p.mnt, cwd.mnt);
	EXPECT_EQ(p.dentry, cwd.dentry);
	path_put(&p);
	get_fs_root(copy, &p);
	EXPECT_EQ(p.mnt, root.mnt);
	EXPECT_EQ(p.dentry, root.dentry);
	path_put(&p);
	EXPECT_EQ(copy->umask, current->fs->umask);
	EXPECT_EQ(fs_users_seen_by_sharer(copy), 1);

	mnt_namespace *ns = copy_mnt_ns(CLONE_NEWNS, current_mnt_ns(), copy);
	ASSERT_FALSE(IS_ERR(ns));
	get_fs_pwd(copy, &p);
	EXPECT_NE(p.mnt, cwd.mnt);
	EXPECT_EQ(p.mnt->mnt_ns, ns);
	EXPECT_EQ(p.dentry, cwd.dentry);
	path_put(&p);
	get_fs_root(copy, &p);
	EXPECT_EQ(p.mnt->mnt_ns, ns);
	path_put(&p);
	get_fs_pwd(current->fs, &p);
	EXPECT_EQ(p.mnt, cwd.mnt);
	path_put(&p);

	free_fs_struct(copy);
	put_mnt_ns(ns);
	set_fs_pwd(current->fs, &old_pwd);
	path_put(&old_pwd);
	path_put(&root);
	path_put(&cwd);
}

// Unsharing a shared context gives the caller a copy of its own, which a
// change of directory leaves the other sharer out of; daemonising then
// moves the caller to the initial context, umask 022.
TEST_F(Vfs, UnsharedContextThenDaemonised)
{
	fs_struct *shared = current->fs;
	write_lock(&shared->lock);
	const int users = shared->users++;	// a second task shares it
	write_unlock(&shared->lock);
	path old_pwd, a;
	get_fs_pwd(shared, &old_pwd);
	ASSERT_EQ(kern_path("/t/a", 0, &a), 0);

	ASSERT_EQ(unshare_fs_struct(), 0);
	fs_struct *own = current->fs;
	ASSERT_NE(own, shared);
	EXPECT_EQ(fs_users_seen_by_sharer(shared), users);
	EXPECT_EQ(fs_users_seen_by_sharer(own), 1);
	EXPECT_EQ(own->umask, shared->umask);
	set_fs_pwd(own, &a);
	path p;
	get_fs_pwd(shared, &p);
	EXPECT_TRUE(p.dentry == old_pwd.dentry && p.mnt == old_pwd.mnt) << "the other sharer keeps its directory";
	path_put(&p);

	const int init_users = fs_users_seen_by_sharer(&init_fs);
	daemonize_fs_struct();
	EXPECT_EQ(current->fs, &init_fs);
	EXPECT_EQ(fs_users_seen_by_sharer(&init_fs), init_users + 1);
	EXPECT_EQ(current_umask(), 0022);

	// Back to the shared context, which the pretended sharer gives up.
	task_lock(current);
	write_lock(&init_fs.lock);
	init_fs.users--;
	current->fs = shared;
	write_unlock(&init_fs.lock);
	task_unlock(current);
	path_put(&a);
	path_put(&old_pwd);
}

// Concurrent cached lookups while the shrinker prunes: every lookup finds
// its inode, and afterwards the unused counts match the lists.
TEST_F(Vfs, DcacheConcurrentLookupsWithShrinker)
{
	ASSERT_EQ(k_mkdir("/t/cache"), 0);
	ASSERT_EQ(k_mount("none", "/t/cache", "cachefs", 0), 0);
	std::atomic<int> wrong{0}, done{0}, passes{0};
	std::thread pruner([&done, &passes] {
		while (done.load() < 1) {
			shrink_dcache_memory(16, GFP_KERNEL);
			passes++;
			std::this_thread::yield();
		}
	});
	std::vector<std::thread> readers;
	for (int t = 0; t < 4; t++) {
		readers.emplace_back([t, &wrong, &passes] {
			// Start once the shrinker is running, so the two overlap.
			while (passes.load() == 0)
				std::this_thread::yield();
			for (int round = 0; round < 300; round++) {
				int i = (round * 7 + t) % cachefs_names;
				std::string name = "/t/cache/n" + std::to_string(i);
				path p;
				if (kern_path(name.c_str(), 0, &p) != 0) {
					wrong++;
					continue;
				}
				if (!p.dentry->d_inode || p.dentry->d_inode->i_ino != (unsigned long)(1000 + i))
					wrong++;
				path_put(&p);
			}
		});
	}
	for (auto &r : readers)
		r.join();
	done = 1;
	pruner.join();
	vfs_env_rcu_barrier();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(passes.load(), 0);

	path p;
	ASSERT_EQ(kern_path("/t/cache", 0, &p), 0);
	super_block *sb = p.mnt->mnt_sb;
	int on_list = 0;
	spin_lock(&dcache_lock);
	for (list_head *l = sb->s_dentry_lru.next; l != &sb->s_dentry_lru; l = l->next)
		on_list++;
	EXPECT_EQ(on_list, sb->s_nr_dentry_unused);
	spin_unlock(&dcache_lock);
	path_put(&p);
	shrink_dcache_sb(sb);
	EXPECT_EQ(sb->s_nr_dentry_unused, 0);
	EXPECT_EQ(shrink_dcache_memory(16, 0), -1);
	EXPECT_EQ(k_umount("/t/cache"), 0);
	vfs_env_rcu_barrier();
}

// Pruning an unused leaf kills each ancestor that only its child kept,
// all the way up.
TEST_F(Vfs, DcachePruneClimbsToUnusedAncestors)
{
	ASSERT_EQ(k_mkdir("/t/climb"), 0);
	ASSERT_EQ(k_mount("none", "/t/climb", "cachefs", 0), 0);
	path root;
	ASSERT_EQ(kern_path("/t/climb", 0, &root), 0);
	const int before = dentry_stat.nr_dentry;
	path p;
	ASSERT_EQ(kern_path("/t/climb/d1/d2/d3/n4", 0, &p), 0);
	EXPECT_EQ(p.dentry->d_inode->i_ino, 1004u);
	path_put(&p);
	EXPECT_EQ(dentry_stat.nr_dentry, before + 4);
	shrink_dcache_sb(root.mnt->mnt_sb);
	EXPECT_EQ(dentry_stat.nr_dentry, before) << "every ancestor went with the leaf";
	qstr d1 = QSTR_INIT("d1", 2);
	EXPECT_EQ(d_hash_and_lookup(root.dentry, &d1), nullptr);
	path_put(&root);
	EXPECT_EQ(k_umount("/t/climb"), 0);
}

// A copied namespace: the same tree with its own mounts. Its mounts are
// not the caller's to change, type changes included.
TEST_F(Vfs, CopiedNamespaceIsSeparate)
{
	mnt_namespace *ns = current_mnt_ns();
	mnt_namespace *same = copy_mnt_ns(0, ns, nullptr);
	EXPECT_EQ(same, ns);
	put_mnt_ns(same);

	mnt_namespace *copy = copy_mnt_ns(CLONE_NEWNS, ns, nullptr);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_NE(copy->root, ns->root);
	// Walk inside the copy by making its root ours for a moment.
	path old_root, new_root = {copy->root, copy->root->mnt_root};
	get_fs_root(current->fs, &old_root);
	set_fs_root(current->fs, &new_root);
	path inside;
	ASSERT_EQ(kern_path("/t/a/b", 0, &inside), 0);
	EXPECT_EQ(inside.mnt->mnt_ns, copy);
	path_put(&inside);
	EXPECT_EQ(k_mount(nullptr, "/t", nullptr, MS_SHARED), -EINVAL);
	EXPECT_EQ(k_mount("/t/a", "/t/bind", nullptr, MS_BIND), -EINVAL);
	set_fs_root(current->fs, &old_root);
	path_put(&old_root);
	put_mnt_ns(copy);
	EXPECT_EQ(walk("/t/a/b/c", 0), "/t/a/b/c");
}

// A mount whose super block names no writeback device of its own warns.
TEST_F(Vfs, MountWithDefaultBackingDeviceWarns)
{
	host_log_take();
	vfsmount *good = do_kern_mount("tfs", 0, "none", nullptr);
	ASSERT_FALSE(IS_ERR(good));
	EXPECT_EQ(host_log_take().find("<warning>"), std::string::npos);
	vfsmount *bad = do_kern_mount("nobdifs", 0, "none", nullptr);
	ASSERT_FALSE(IS_ERR(bad));
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	mntput(bad);
	mntput(good);
}

// An inode still held when its file system goes away keeps the super
// block's memory alive instead of pointing at freed memory.
TEST_F(Vfs, BusyInodeKeepsSuperBlock)
{
	ASSERT_EQ(k_mkdir("/t/busy"), 0);
	ASSERT_EQ(k_mount("none", "/t/busy", "tfs", 0), 0);
	ASSERT_EQ(k_create("/t/busy/f"), 0);
	path p;
	ASSERT_EQ(kern_path("/t/busy/f", 0, &p), 0);
	inode *held = igrab(p.dentry->d_inode);
	ASSERT_NE(held, nullptr);
	// Unpin the name so that the tree can be torn down around the inode.
	path_put(&p);
	ASSERT_EQ(sys_unlink("/t/busy/f"), 0);
	host_log_take();
	vfs_env_put_super_excl = -1;
	ASSERT_EQ(k_umount("/t/busy"), 0);
	EXPECT_NE(host_log_take().find("VFS: Busy inodes after unmount of tfs."), std::string::npos);
	// The shut-down is exclusive file-system work, and over when it returns.
	EXPECT_EQ(vfs_env_put_super_excl, 1);
	EXPECT_EQ(has_fs_excl(), 0);
	lock_super(held->i_sb);
	EXPECT_EQ(has_fs_excl(), 1);
	unlock_super(held->i_sb);
	EXPECT_EQ(has_fs_excl(), 0);
	EXPECT_STREQ(held->i_sb->s_id, "tfs");
	EXPECT_GT(held->i_sb->s_count, 0);
	// Its last reference still finds the operations it needs; the pin
	// kept for it is the test's to drop afterwards.
	super_block *sb = held->i_sb;
	iput(held);
	put_super(sb);
}

// A stacked file system's inode mirrors the lower one: every attribute,
// the link count from the callback when one is given, and the size with
// its blocks.
TEST_F(Vfs, StackedInodeCopiesAttributes)
{
	path p;
	ASSERT_EQ(kern_path("/t/a/f", 0, &p), 0);
	inode *lower = new_inode(p.dentry->d_inode->i_sb), *upper = new_inode(p.dentry->d_inode->i_sb);
	path_put(&p);
	ASSERT_TRUE(lower && upper);
	lower->i_mode = S_IFCHR | 0640;
	lower->i_uid = 7;
	lower->i_gid = 8;
	lower->i_rdev = MKDEV(4, 5);
	lower->i_atime = {1, 2};
	lower->i_mtime = {3, 4};
	lower->i_ctime = {5, 6};
	lower->i_blkbits = 12;
	lower->i_flags = S_NOATIME;
	lower->i_nlink = 3;
	lower->i_size = 12345;
	lower->i_blocks = 24;
	fsstack_copy_attr_all(upper, lower, nullptr);
	EXPECT_EQ(upper->i_mode, (umode_t)(S_IFCHR | 0640));
	EXPECT_EQ(upper->i_uid, 7u);
	EXPECT_EQ(upper->i_gid, 8u);
	EXPECT_EQ(upper->i_rdev, MKDEV(4, 5));
	EXPECT_EQ(upper->i_atime.tv_nsec + upper->i_mtime.tv_nsec + upper->i_ctime.tv_nsec, 12);
	EXPECT_EQ(upper->i_ctime.tv_sec, 5);
	EXPECT_EQ(upper->i_blkbits, 12u);
	EXPECT_EQ(upper->i_flags, (unsigned)S_NOATIME);
	EXPECT_EQ(upper->i_nlink, 3u);
	EXPECT_EQ(upper->i_size, 0) << "the size is a separate copy";
	fsstack_copy_attr_all(upper, lower, [](inode *) { return 9; });
	EXPECT_EQ(upper->i_nlink, 9u);
	fsstack_copy_inode_size(upper, lower);
	EXPECT_EQ(upper->i_size, 12345);
	EXPECT_EQ(upper->i_blocks, 24u);
	for (inode *i : {lower, upper}) {
		i->i_mode = S_IFREG;
		i->i_nlink = 1;
		iput(i);
	}
}

// The inode cache over its own cachefs instance: numbers, caching after the
// last reference, deletion of an unlinked inode, a live holder refusing an
// insert, a failed security state, unmount eviction, and every security
// state released.
TEST_F(Vfs, InodeCacheLifecycle)
{
	ASSERT_EQ(k_mkdir("/t/ic"), 0);
	const int live = vfs_env_inode_security_live;
	ASSERT_EQ(k_mount("none", "/t/ic", "cachefs", 0), 0);
	path p;
	ASSERT_EQ(kern_path("/t/ic", 0, &p), 0);
	super_block *sb = p.dentry->d_inode->i_sb;
	path_put(&p);

	inode *held = iget_locked(sb, 5001);
	ASSERT_TRUE(held);
	EXPECT_EQ(held->i_state & (I_NEW | I_LOCK), (unsigned long)(I_NEW | I_LOCK));
	held->i_mode = S_IFREG;
	unlock_new_inode(held);
	EXPECT_EQ(iunique(sb, 5000), 5002u) << "5001 is in use";
	EXPECT_EQ(iunique(sb, 5000), 5003u);
	EXPECT_EQ(iunique(sb, 5004), 5005u) << "a counter at the reserved limit moves past it";

	inode *fresh = new_inode(sb);
	ASSERT_TRUE(fresh);
	EXPECT_EQ(ilookup(sb, fresh->i_ino), nullptr) << "new_inode does not hash";
	fresh->i_ino = 5001;
	EXPECT_EQ(insert_inode_locked(fresh), -EBUSY);
	unlock_new_inode(fresh);
	iput(fresh);

	inode *c = iget_locked(sb, 5010);
	ASSERT_TRUE(c);
	c->i_mode = S_IFREG;
	unlock_new_inode(c);
	const int unused = inodes_stat.nr_unused;
	iput(c);
	EXPECT_EQ(inodes_stat.nr_unused, unused + 1) << "a linked inode stays cached";
	EXPECT_EQ(ilookup(sb, 5010), c);
	c->i_nlink = 0;
	const int deleted = vfs_env_inode_security_deleted;
	iput(c);
	EXPECT_EQ(inodes_stat.nr_unused, unused);
	EXPECT_EQ(vfs_env_inode_security_deleted, deleted + 1);
	EXPECT_EQ(ilookup(sb, 5010), nullptr) << "an unlinked inode goes at its last reference";

	vfs_env_inode_security_fail = 1;
	EXPECT_EQ(new_inode(sb), nullptr);
	EXPECT_EQ(iget_locked(sb, 5020), nullptr);
	vfs_env_inode_security_fail = 0;

	// The shrinker keeps an unused inode whose buffers cannot be dropped.
	c = iget_locked(sb, 5012);
	ASSERT_TRUE(c);
	c->i_mode = S_IFREG;
	unlock_new_inode(c);
	list_head buffer_link;
	list_add(&buffer_link, &c->i_data.private_list);
	iput(c);
	vfs_env_buffers_busy = 1;
	shrink_icache_memory(1 << 20, GFP_KERNEL);
	EXPECT_EQ(ilookup(sb, 5012), c) << "busy buffers keep the inode";
	iput(c);
	vfs_env_buffers_busy = 0;
	shrink_icache_memory(1 << 20, GFP_KERNEL);
	EXPECT_EQ(ilookup(sb, 5012), nullptr) << "dropped buffers let it go";
	EXPECT_EQ(shrink_icache_memory(1, 0), -1) << "no recursion into file systems";

	// Nor does it free one whose state is set (dirty, under writeback).
	c = iget_locked(sb, 5013);
	ASSERT_TRUE(c);
	c->i_mode = S_IFREG;
	unlock_new_inode(c);
	iput(c);
	spin_lock(&inode_lock);
	c->i_state |= I_DIRTY_SYNC;
	spin_unlock(&inode_lock);
	shrink_icache_memory(1 << 20, GFP_KERNEL);
	EXPECT_EQ(ilookup(sb, 5013), c) << "a dirty inode is not freed";
	spin_lock(&inode_lock);
	c->i_state &= ~I_DIRTY_SYNC;
	spin_unlock(&inode_lock);
	iput(c);

	c = iget_locked(sb, 5011);
	ASSERT_TRUE(c);
	c->i_mode = S_IFREG;
	unlock_new_inode(c);
	iput(c);
	EXPECT_EQ(invalidate_inodes(sb), 1) << "5001 is referenced";
	EXPECT_EQ(ilookup(sb, 5011), nullptr) << "the unreferenced one is evicted";
	iput(held);
	ASSERT_EQ(k_umount("/t/ic"), 0);
	EXPECT_EQ(vfs_env_inode_security_live, live) << "every inode's security state is released";
}

// A cachefs instance mounted on /t/<name>: its root, which the mount pins.
struct cachefs_mount {
	std::string dir;
	path root{};
	super_block *sb = nullptr;
	explicit cachefs_mount(const char *name) : dir(std::string("/t/") + name)
	{
		EXPECT_EQ(k_mkdir(dir.c_str()), 0);
		EXPECT_EQ(k_mount("none", dir.c_str(), "cachefs", 0), 0);
		EXPECT_EQ(kern_path(dir.c_str(), 0, &root), 0);
		sb = root.dentry->d_sb;
	}
	~cachefs_mount()
	{
		path_put(&root);
		EXPECT_EQ(k_umount(dir.c_str()), 0);
	}
	// A positive, hashed dentry of a fresh inode of the given mode.
	dentry *add(dentry *parent, const char *name, umode_t mode)
	{
		inode *i = new_inode(sb);
		i->i_mode = mode;
		dentry *d = d_alloc_name(parent, name);
		d_add(d, i);
		return d;
	}
};

std::string name_of(const dentry *d) { return std::string((const char *)d->d_name.name); }

// Case-insensitive lookups reuse the entry with the case found on disk. A
// negative one takes the inode; only a directory, which has one name, has
// its existing alias moved there. A file keeps its other names.
TEST_F(Vfs, DcacheCaseInsensitiveAdd)
{
	cachefs_mount m("ci");
	dentry *r = m.root.dentry;
	for (umode_t mode : {S_IFREG | 0644, S_IFDIR | 0755}) {
		SCOPED_TRACE(mode);
		dentry *other = m.add(r, mode & S_IFDIR ? "OtherDir" : "Other", mode);
		inode *ino = other->d_inode;
		dentry *neg = d_alloc_name(r, mode & S_IFDIR ? "DIR" : "NAME");
		d_add(neg, nullptr);
		dentry *looked = d_alloc_name(r, mode & S_IFDIR ? "dir" : "name");
		qstr disk = QSTR_INIT(neg->d_name.name, neg->d_name.len);
		const std::string want = name_of(neg);
		dentry *got = d_add_ci(looked, igrab(ino), &disk);
		ASSERT_FALSE(IS_ERR_OR_NULL(got));
		EXPECT_EQ(got->d_inode, ino);
		EXPECT_EQ(name_of(got), want);
		const char *oname = mode & S_IFDIR ? "OtherDir" : "Other";
		qstr o = QSTR_INIT(oname, (unsigned)strlen(oname));
		dentry *still = d_hash_and_lookup(r, &o);
		if (S_ISDIR(mode)) {
			EXPECT_EQ(got, other) << "the directory's one alias moves";
			EXPECT_EQ(still, nullptr);
		} else {
			EXPECT_EQ(got, neg) << "the negative entry takes the file";
			EXPECT_EQ(still, other) << "the file's other name stays";
			EXPECT_EQ(name_of(other), "Other");
		}
		dput(still);
		dput(got);
		dput(looked);
		dput(neg);
		dput(other);
	}
}

// A lookup of a network file system finding a directory cached elsewhere.
// A disconnected root takes the new place and is connected from then on;
// an alias under another parent moves only when the rename locks are free,
// and never below itself.
TEST_F(Vfs, DcacheMaterialiseMovesAliases)
{
	cachefs_mount m("mat");
	dentry *r = m.root.dentry;
	dentry *p1 = m.add(r, "p1", S_IFDIR | 0755), *p2 = m.add(r, "p2", S_IFDIR | 0755);
	dentry *x = m.add(p1, "x", S_IFDIR | 0755);
	inode *xi = x->d_inode;
	const int irefs = atomic_read(&xi->i_count);

	dentry *y = d_alloc_name(p2, "y");
	for (mutex *busy : {&m.sb->s_vfs_rename_mutex, &p1->d_inode->i_mutex}) {
		mutex_lock(busy);
		EXPECT_EQ(PTR_ERR(d_materialise_unique(y, igrab(xi))), -EBUSY);
		mutex_unlock(busy);
		EXPECT_EQ(x->d_parent, p1);
		EXPECT_EQ(atomic_read(&x->d_count), 1) << "a refused move keeps no reference";
		EXPECT_EQ(atomic_read(&xi->i_count), irefs);
	}
	dentry *got = d_materialise_unique(y, igrab(xi));
	EXPECT_EQ(got, x);
	EXPECT_EQ(x->d_parent, p2);
	EXPECT_EQ(name_of(x), "y");
	EXPECT_EQ(atomic_read(&xi->i_count), irefs);
	for (mutex *held : {&m.sb->s_vfs_rename_mutex, &p1->d_inode->i_mutex}) {
		EXPECT_TRUE(mutex_trylock(held)) << "released after the move";
		mutex_unlock(held);
	}
	dput(got);
	dput(y);

	dentry *below = d_alloc_name(x, "z");
	EXPECT_EQ(PTR_ERR(d_materialise_unique(below, igrab(xi))), -ELOOP);
	EXPECT_EQ(x->d_parent, p2);
	dput(below);

	inode *di = new_inode(m.sb);
	di->i_mode = S_IFDIR | 0755;
	dentry *anon = d_obtain_alias(igrab(di));
	ASSERT_FALSE(IS_ERR(anon));
	EXPECT_EQ(anon->d_name.len, 0u) << "a disconnected root has no name";
	EXPECT_TRUE(anon->d_flags & DCACHE_DISCONNECTED);
	dentry *again = d_obtain_alias(igrab(di));
	EXPECT_EQ(again, anon);
	dput(again);
	dentry *w = d_alloc_name(p1, "w");
	got = d_materialise_unique(w, igrab(di));
	EXPECT_EQ(got, anon);
	EXPECT_EQ(anon->d_parent, p1);
	EXPECT_EQ(name_of(anon), "w");
	EXPECT_FALSE(anon->d_flags & DCACHE_DISCONNECTED) << "connected now";
	EXPECT_TRUE(hlist_empty(&m.sb->s_anon));
	qstr wq = QSTR_INIT("w", 1);
	dentry *found = d_hash_and_lookup(p1, &wq);
	EXPECT_EQ(found, anon);
	dput(found);
	dput(got);
	dput(w);
	dput(anon);
	iput(di);

	// A file has any number of names: an alias of the same name under
	// another parent stays, and the looked-up entry takes the inode.
	dentry *f1 = m.add(p1, "same", S_IFREG | 0644);
	dentry *f2 = d_alloc_name(p2, "same");
	EXPECT_EQ(d_materialise_unique(f2, igrab(f1->d_inode)), nullptr);
	EXPECT_EQ(f2->d_inode, f1->d_inode);
	EXPECT_FALSE(d_unhashed(f1));
	EXPECT_FALSE(d_unhashed(f2));
	dput(f2);
	dput(f1);
	dput(x);
	dput(p1);
	dput(p2);
}

// A directory a lookup finds below itself is refused, whether it is the
// super block's root (a root, but not a disconnected one) or a disconnected
// root above the looked-up name: the tree stays as it was.
TEST_F(Vfs, DcacheMaterialiseRefusesLoops)
{
	cachefs_mount m("loop");
	dentry *r = m.root.dentry;
	dentry *sub = m.add(r, "sub", S_IFDIR | 0755);
	inode *di = new_inode(m.sb);
	di->i_mode = S_IFDIR | 0755;
	dentry *anon = d_obtain_alias(igrab(di));
	ASSERT_FALSE(IS_ERR(anon));
	dentry *inside = m.add(anon, "inside", S_IFDIR | 0755);
	struct {
		const char *what;
		dentry *alias, *parent;
	} cases[] = {
		{"root, just below", r, r},
		{"root, further down", r, sub},
		{"disconnected, just below", anon, anon},
		{"disconnected, further down", anon, inside},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		inode *ino = c.alias->d_inode;
		dentry *looked = d_alloc_name(c.parent, "again");
		const int drefs = atomic_read(&c.alias->d_count), irefs = atomic_read(&ino->i_count);
		const unsigned flags = c.alias->d_flags;
		EXPECT_EQ(PTR_ERR(d_materialise_unique(looked, igrab(ino))), -ELOOP);
		EXPECT_TRUE(IS_ROOT(c.alias));
		EXPECT_EQ(c.alias->d_flags, flags);
		EXPECT_EQ(atomic_read(&c.alias->d_count), drefs);
		EXPECT_EQ(atomic_read(&ino->i_count), irefs);
		EXPECT_EQ(looked->d_parent, c.parent);
		EXPECT_TRUE(d_unhashed(looked));
		dput(looked);
	}
	dput(inside);
	dput(anon);
	iput(di);
	dput(sub);
}

// A rename in the cache exchanges names of any length: the moved entry
// carries the target's name, with its terminating NUL, and is found by it.
TEST_F(Vfs, DcacheMoveExchangesInlineAndLongNames)
{
	cachefs_mount m("mvn");
	dentry *r = m.root.dentry;
	struct {
		size_t from, to;
	} cases[] = {{31, 32}, {32, 31}, {32, 40}, {5, 31}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
		const std::string from(c.from, 'f'), to(c.to, 't');
		dentry *src = m.add(r, from.c_str(), S_IFREG | 0644);
		dentry *tgt = m.add(r, to.c_str(), S_IFREG | 0644);
		EXPECT_EQ(src->d_name.name == src->d_iname, c.from <= 31);
		d_move(src, tgt);
		EXPECT_EQ(name_of(src), to);
		EXPECT_EQ(src->d_name.len, to.size());
		if (c.from > 31 || c.to > 31) {
			EXPECT_EQ(name_of(tgt), from) << "the target has the source's name";
		}
		EXPECT_TRUE(d_unhashed(tgt));
		qstr q = QSTR_INIT(to.c_str(), (unsigned)to.size());
		dentry *found = d_hash_and_lookup(r, &q);
		EXPECT_EQ(found, src);
		dput(found);
		dput(tgt);
		dput(src);
	}
}

// The last reference keeps a hashed entry cached, marked as used: the
// shrinker's first pass only takes the mark, its second frees it.
TEST_F(Vfs, DcacheSecondChanceBeforePruning)
{
	cachefs_mount m("lru");
	path p;
	ASSERT_EQ(kern_path("/t/lru/n7", 0, &p), 0);
	dentry *d = p.dentry;
	path_put(&p);
	EXPECT_EQ(m.sb->s_nr_dentry_unused, 1);
	EXPECT_TRUE(d->d_flags & DCACHE_REFERENCED);
	shrink_dcache_memory(1 << 20, GFP_KERNEL);
	ASSERT_EQ(m.sb->s_nr_dentry_unused, 1) << "the first pass keeps it";
	EXPECT_FALSE(d->d_flags & DCACHE_REFERENCED);
	shrink_dcache_memory(1 << 20, GFP_KERNEL);
	EXPECT_EQ(m.sb->s_nr_dentry_unused, 0) << "the second frees it";
	vfs_env_rcu_barrier();
}

// A stale directory that someone holds stays; a file is always dropped.
TEST_F(Vfs, DcacheInvalidateKeepsBusyDirectories)
{
	cachefs_mount m("inv");
	path dir, file;
	ASSERT_EQ(kern_path("/t/inv/d3", 0, &dir), 0);
	ASSERT_EQ(kern_path("/t/inv/n3", 0, &file), 0);
	dentry *extra = dget(dir.dentry);
	EXPECT_EQ(d_invalidate(dir.dentry), -EBUSY);
	EXPECT_FALSE(d_unhashed(dir.dentry));
	dput(extra);
	EXPECT_EQ(d_invalidate(dir.dentry), 0);
	EXPECT_TRUE(d_unhashed(dir.dentry));
	extra = dget(file.dentry);
	EXPECT_EQ(d_invalidate(file.dentry), 0);
	EXPECT_TRUE(d_unhashed(file.dentry));
	dput(extra);
	path_put(&dir);
	path_put(&file);

	// Unused children pin a directory only until they are pruned.
	ASSERT_EQ(kern_path("/t/inv/d1/n1", 0, &file), 0);
	path_put(&file);
	ASSERT_EQ(kern_path("/t/inv/d1", 0, &dir), 0);
	EXPECT_EQ(d_invalidate(dir.dentry), 0);
	EXPECT_TRUE(list_empty(&dir.dentry->d_subdirs));
	path_put(&dir);
}

// Short of memory for a long name nothing is left behind: no entry, no
// reference on the parent, and the inode d_add_ci was handed is dropped.
// Nothing to attach is refused as well.
TEST_F(Vfs, DcacheShortMemoryLeavesNothing)
{
	cachefs_mount m("oom");
	dentry *r = m.root.dentry;
	const std::string long_name(32, 'l');
	const int parent_refs = atomic_read(&r->d_count), entries = dentry_stat.nr_dentry;
	kmalloc_fail_in = 1;
	EXPECT_EQ(d_alloc_name(r, long_name.c_str()), nullptr);
	kmalloc_fail_in = 0;
	EXPECT_EQ(atomic_read(&r->d_count), parent_refs);
	EXPECT_EQ(dentry_stat.nr_dentry, entries);

	dentry *file = m.add(r, "file", S_IFREG | 0644);
	inode *ino = file->d_inode;
	const int irefs = atomic_read(&ino->i_count);
	dentry *looked = d_alloc_name(r, "looked");
	qstr disk = QSTR_INIT(long_name.c_str(), (unsigned)long_name.size());
	kmalloc_fail_in = 1;
	EXPECT_EQ(PTR_ERR(d_add_ci(looked, igrab(ino), &disk)), -ENOMEM);
	kmalloc_fail_in = 0;
	EXPECT_EQ(atomic_read(&ino->i_count), irefs);
	EXPECT_EQ(atomic_read(&r->d_count), parent_refs + 2);
	dput(looked);
	dput(file);

	EXPECT_EQ(PTR_ERR(d_obtain_alias(nullptr)), -ESTALE);
	EXPECT_EQ(PTR_ERR(d_obtain_alias((inode *)ERR_PTR(-EIO))), -EIO);
	EXPECT_EQ(d_alloc_root(nullptr), nullptr);
}

// The last reference to a dropped entry frees it and goes on to the parent:
// a dropped parent goes too, a hashed one stays cached as unused. Moving a
// negative entry is reported and still done.
TEST_F(Vfs, DcacheLastReferenceClimbsAndNegativeMovesWarn)
{
	cachefs_mount m("up");
	dentry *r = m.root.dentry;
	for (bool drop_parent : {true, false}) {
		SCOPED_TRACE(drop_parent);
		dentry *dir = m.add(r, "dir", S_IFDIR | 0755);
		dentry *leaf = m.add(dir, "leaf", S_IFREG | 0644);
		dput(dir);
		const int entries = dentry_stat.nr_dentry, unused = m.sb->s_nr_dentry_unused;
		if (drop_parent)
			d_drop(dir);
		d_drop(leaf);
		dput(leaf);
		EXPECT_EQ(dentry_stat.nr_dentry, entries - (drop_parent ? 2 : 1));
		EXPECT_EQ(m.sb->s_nr_dentry_unused, unused + (drop_parent ? 0 : 1));
		shrink_dcache_sb(m.sb);
	}

	dentry *neg = d_alloc_name(r, "neg");
	d_add(neg, nullptr);
	dentry *target = d_alloc_name(r, "there");
	host_log_take();
	d_move(neg, target);
	EXPECT_EQ(host_log_take(), "<4>VFS: moving negative dcache entry\n");
	EXPECT_EQ(name_of(neg), "there");
	qstr q = QSTR_INIT("there", 5);
	dentry *found = d_hash_and_lookup(r, &q);
	EXPECT_EQ(found, neg);
	dput(found);
	dput(target);
	dput(neg);
	vfs_env_rcu_barrier();
}

// A removed name that only its remover holds turns negative in place and
// then answers lookups itself; one that others hold is only unhashed.
TEST_F(Vfs, DcacheDeleteLeavesNegativeEntry)
{
	cachefs_mount m("del");
	path p;
	ASSERT_EQ(kern_path("/t/del/n4", 0, &p), 0);
	dentry *d = p.dentry;
	d_delete(d);
	EXPECT_EQ(d->d_inode, nullptr);
	EXPECT_FALSE(d_unhashed(d));
	path_put(&p);
	EXPECT_EQ(walk("/t/del/n4", 0), "E-2") << "the cached negative entry answers";
	qstr n4 = QSTR_INIT("n4", 2);
	dentry *again = d_hash_and_lookup(m.root.dentry, &n4);
	EXPECT_EQ(again, d);
	dput(again);

	ASSERT_EQ(kern_path("/t/del/n5", 0, &p), 0);
	dentry *extra = dget(p.dentry);
	d_delete(p.dentry);
	EXPECT_NE(p.dentry->d_inode, nullptr) << "its holders keep the inode";
	EXPECT_TRUE(d_unhashed(p.dentry));
	dput(extra);
	path_put(&p);
}

// Path texts: exact fits, one byte short, an unlinked name's marks, and a
// walk that never meets the given root, named from the top of the tree.
TEST_F(Vfs, PathTextsOfUnlinkedAndUnreachedNames)
{
	ASSERT_EQ(k_mkdir("/t/dp"), 0);
	ASSERT_EQ(k_create("/t/dp/file"), 0);
	path p;
	ASSERT_EQ(kern_path("/t/dp/file", 0, &p), 0);
	char buf[64];
	EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/t/dp/file");
	EXPECT_EQ(d_path(&p, buf, 11), buf) << "the text and its NUL fit exactly";
	EXPECT_EQ(PTR_ERR(d_path(&p, buf, 10)), -ENAMETOOLONG);
	EXPECT_STREQ(dentry_path(p.dentry, buf, sizeof(buf)), "/dp/file");

	path top;
	get_fs_root(current->fs, &top);
	path nowhere = {};
	spin_lock(&dcache_lock);
	char *s = __d_path(&p, &nowhere, buf, sizeof(buf));
	spin_unlock(&dcache_lock);
	EXPECT_STREQ(s, "/t/dp/file") << "begins with the top dentry's own name";
	EXPECT_EQ(nowhere.mnt, top.mnt);
	EXPECT_EQ(nowhere.dentry, top.dentry);
	path_put(&top);

	ASSERT_EQ(sys_unlink("/t/dp/file"), 0);
	EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/t/dp/file (deleted)");
	EXPECT_EQ(PTR_ERR(d_path(&p, buf, 10)), -ENAMETOOLONG);
	EXPECT_STREQ(dentry_path(p.dentry, buf, sizeof(buf)), "/dp/file//deleted");
	path_put(&p);
}

// The access time follows the inode's, the super block's and the mount's
// policy; relatime updates an atime newer than mtime and ctime only once it
// is a day old. The clock here ticks one second per reading.
TEST_F(Vfs, AccessTimePolicies)
{
	cachefs_mount m("at");
	path dir = m.root, reg;
	ASSERT_EQ(kern_path("/t/at/n2", 0, &reg), 0);
	struct {
		bool on_dir;
		unsigned i_flags;
		unsigned long s_flags;
		int mnt_flags;
		long atime_age, mtime_age; // seconds before the reading's "now"
		bool updates;
	} cases[] = {
		{false, 0, 0, 0, 10, 20, true},
		{false, S_NOATIME, 0, 0, 10, 20, false},
		{false, 0, MS_NOATIME, 0, 10, 20, false},
		{false, 0, MS_RDONLY, 0, 10, 20, false},
		{true, 0, MS_NODIRATIME, 0, 10, 20, false},
		{false, 0, MS_NODIRATIME, 0, 10, 20, true},
		{false, 0, 0, MNT_NOATIME, 10, 20, false},
		{true, 0, 0, MNT_NODIRATIME, 10, 20, false},
		{false, 0, 0, MNT_NODIRATIME, 10, 20, true},
		{false, 0, 0, MNT_READONLY, 10, 20, false},
		{false, 0, 0, MNT_RELATIME, 86399, 86400 + 5, false},
		{false, 0, 0, MNT_RELATIME, 86400, 86400 + 5, true},
		{false, 0, 0, MNT_RELATIME, 10, 10, true},
		{false, 0, 0, MNT_RELATIME, 10, 5, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		path &p = c.on_dir ? dir : reg;
		inode *ino = p.dentry->d_inode;
		const unsigned long s_flags = m.sb->s_flags;
		const int mnt_flags = p.mnt->mnt_flags;
		ino->i_flags = c.i_flags;
		m.sb->s_flags |= c.s_flags;
		p.mnt->mnt_flags = (mnt_flags & ~MNT_RELATIME) | c.mnt_flags;
		const long now = current_kernel_time().tv_sec + 1;
		ino->i_atime = {now - c.atime_age, 0};
		ino->i_mtime = ino->i_ctime = {now - c.mtime_age, 0};
		touch_atime(p.mnt, p.dentry);
		EXPECT_EQ(ino->i_atime.tv_sec, c.updates ? now : now - c.atime_age);
		ino->i_flags = 0;
		m.sb->s_flags = s_flags;
		p.mnt->mnt_flags = mnt_flags;
	}

	// A write sets both times and counts the version where asked; nothing
	// changes under S_NOCMTIME or on a read-only mount.
	{
		file f{};
		f.f_path = reg;
		inode *ino = reg.dentry->d_inode;
		struct {
			unsigned i_flags;
			unsigned long s_flags;
			int mnt_flags;
			bool updates, counts;
		} writes[] = {
			{0, 0, 0, true, false},
			{0, MS_I_VERSION, 0, true, true},
			{S_NOCMTIME, MS_I_VERSION, 0, false, false},
			{0, MS_I_VERSION, MNT_READONLY, false, false},
		};
		for (const auto &w : writes) {
			SCOPED_TRACE(&w - writes);
			const unsigned long s_flags = m.sb->s_flags;
			const int mnt_flags = reg.mnt->mnt_flags;
			ino->i_flags = w.i_flags;
			m.sb->s_flags |= w.s_flags;
			reg.mnt->mnt_flags |= w.mnt_flags;
			ino->i_mtime = ino->i_ctime = {5, 0};
			const u64 version = ino->i_version;
			const long now = current_kernel_time().tv_sec + 1;
			file_update_time(&f);
			EXPECT_EQ(ino->i_mtime.tv_sec, w.updates ? now : 5);
			EXPECT_EQ(ino->i_ctime.tv_sec, w.updates ? now : 5);
			EXPECT_EQ(ino->i_version, version + (w.counts ? 1 : 0));
			ino->i_flags = 0;
			m.sb->s_flags = s_flags;
			reg.mnt->mnt_flags = mnt_flags;
		}
	}
	path_put(&reg);
}

// Two tasks getting the same number at once share one inode: the first
// gets it new and locked, the second sleeps until it is filled in.
TEST_F(Vfs, InodeGetWaitsForTheOneBeingFilled)
{
	cachefs_mount m("ig");
	inode *first = iget_locked(m.sb, 6001);
	ASSERT_NE(first, nullptr);
	ASSERT_TRUE(first->i_state & I_NEW);
	std::atomic<inode *> second{nullptr};
	std::atomic<bool> started{false}, saw_new{false};
	std::thread other([&] {
		started = true;
		inode *i = iget_locked(m.sb, 6001);
		saw_new = (i->i_state & I_NEW) != 0 || i->i_size != 77;
		second = i;
	});
	while (!started.load())
		std::this_thread::yield();
	for (int k = 0; k < 20000 && !second.load(); k++)
		std::this_thread::yield();
	EXPECT_EQ(second.load(), nullptr) << "the second waits for the first";
	first->i_mode = S_IFREG;
	first->i_size = 77;
	unlock_new_inode(first);
	other.join();
	EXPECT_EQ(second.load(), first);
	EXPECT_FALSE(saw_new.load()) << "it sees the inode filled in";
	iput(second.load());
	iput(first);
}

// Once its file system is going away, an inode's last reference writes it
// back and frees it instead of caching it.
TEST_F(Vfs, InodeOfInactiveSuperBlockIsWrittenAndFreed)
{
	cachefs_mount m("inact");
	inode *c = iget_locked(m.sb, 7001);
	ASSERT_NE(c, nullptr);
	c->i_mode = S_IFREG;
	unlock_new_inode(c);
	const int inodes = inodes_stat.nr_inodes, unused = inodes_stat.nr_unused;
	const int writes = vfs_env_inode_writes;
	m.sb->s_flags &= ~MS_ACTIVE;
	iput(c);
	m.sb->s_flags |= MS_ACTIVE;
	EXPECT_EQ(vfs_env_inode_writes, writes + 1);
	EXPECT_EQ(inodes_stat.nr_inodes, inodes - 1);
	EXPECT_EQ(inodes_stat.nr_unused, unused);
	EXPECT_EQ(ilookup(m.sb, 7001), nullptr);
}

// A file-system key that cannot be set leaves nothing behind.
TEST_F(Vfs, InodeGet5FailedSetLeavesNothing)
{
	cachefs_mount m("ig5");
	const int inodes = inodes_stat.nr_inodes, live = vfs_env_inode_security_live;
	auto match = [](inode *i, void *key) { return (int)(i->i_ino == *(unsigned long *)key); };
	auto refuse = [](inode *, void *) { return -ENOMEM; };
	unsigned long key = 7101;
	EXPECT_EQ(iget5_locked(m.sb, key, match, refuse, &key), nullptr);
	EXPECT_EQ(inodes_stat.nr_inodes, inodes);
	EXPECT_EQ(vfs_env_inode_security_live, live);
	EXPECT_EQ(ilookup5(m.sb, key, match, &key), nullptr);
}

// A directory's own name rules: with its hash and compare, a lookup of
// "abc" finds the entry named "ABC".
int ci_hash(dentry *, qstr *q)
{
	unsigned long h = 0;
	for (unsigned i = 0; i < q->len; i++)
		h = partial_name_hash((unsigned long)tolower(q->name[i]), h);
	q->hash = end_name_hash(h);
	return 0;
}
int ci_compare(dentry *, qstr *a, qstr *b)
{
	return a->len != b->len || strncasecmp((const char *)a->name, (const char *)b->name, a->len);
}
const dentry_operations ci_dops = {.d_hash = ci_hash, .d_compare = ci_compare};

TEST_F(Vfs, DcacheLookupUsesTheDirectorysNameRules)
{
	cachefs_mount m("cmp");
	dentry *r = m.root.dentry;
	r->d_op = &ci_dops;
	qstr q = QSTR_INIT("ABC", 3);
	ci_hash(r, &q);
	inode *i = new_inode(m.sb);
	i->i_mode = S_IFREG | 0644;
	dentry *abc = d_alloc(r, &q);
	d_add(abc, i);
	qstr look = QSTR_INIT("abc", 3), other = QSTR_INIT("abd", 3);
	dentry *found = d_hash_and_lookup(r, &look);
	EXPECT_EQ(found, abc);
	dput(found);
	EXPECT_EQ(d_hash_and_lookup(r, &other), nullptr);
	dput(abc);
	r->d_op = nullptr;
}

// Lookups of a name while its siblings are renamed in and out of its hash
// chain: a walk standing on an entry as it moves goes on in the other
// chain, and only the retry after the rename finds the name again.
TEST_F(Vfs, DcacheLookupRetriesPastAConcurrentRename)
{
	cachefs_mount m("ren");
	dentry *r = m.root.dentry;
	dentry *stay = m.add(r, "stay", S_IFREG | 0644);
	// The bucket of the host's 1024-entry table, to put the movers in the
	// chain of "stay" under other hashes, which the walk passes unlocked.
	auto bucket = [r](u64 hash) {
		const u64 G = 0x9e37fffffffc0001ULL;
		u64 t = hash + (((u64)(unsigned long)r ^ G) >> 6);
		return (t ^ ((t ^ G) >> 10)) & 1023;
	};
	std::vector<unsigned> in_hashes;
	for (unsigned h = stay->d_name.hash + 1; in_hashes.size() < 8; h++)
		if (bucket(h) == bucket(stay->d_name.hash))
			in_hashes.push_back(h);
	unsigned out_hash = stay->d_name.hash + 1;
	while (bucket(out_hash) == bucket(stay->d_name.hash))
		out_hash++;
	// Renamed to a name that has the given hash.
	auto move_to = [r](dentry *d, unsigned hash) {
		qstr q = QSTR_INIT("mover", 5);
		q.hash = hash;
		dentry *target = d_alloc(r, &q);
		d_move(d, target);
		dput(target);
	};
	std::vector<dentry *> movers;
	for (unsigned h : in_hashes) {
		movers.push_back(m.add(r, "mover", S_IFREG | 0644));
		move_to(movers.back(), h);
	}
	{
		spin_guard g(&dcache_lock);
		int ahead = 0;
		for (hlist_node *n = movers.front()->d_hash.next; n; n = n->next)
			if (n == &stay->d_hash)
				ahead++;
		ASSERT_EQ(ahead, 1) << "the movers stand before the name in its chain";
	}

	std::atomic<bool> done{false};
	std::atomic<int> missed{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 3; t++) {
		readers.emplace_back([&] {
			qstr q = QSTR_INIT("stay", 4);
			q.hash = stay->d_name.hash;
			while (!done.load()) {
				dentry *d = d_lookup(r, &q);
				if (d != stay)
					missed++;
				dput(d);
			}
		});
	}
	for (int round = 0; round < 20000; round++) {
		dentry *d = movers[round % movers.size()];
		move_to(d, out_hash);
		move_to(d, in_hashes[round % in_hashes.size()]);
	}
	done = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(missed.load(), 0);
	for (dentry *d : movers)
		dput(d);
	dput(stay);
	vfs_env_rcu_barrier();
}

// An unmount meeting an entry someone still holds names it and stops; the
// report is in the kernel log, which the dying child writes out.
TEST_F(Vfs, DcacheUnmountOfAHeldEntryStops)
{
	cachefs_mount m("held");
	path p;
	ASSERT_EQ(kern_path("/t/held/n5", 0, &p), 0);
	EXPECT_DEATH(
		{
			std::signal(SIGILL, [](int) {
				std::fputs(host_log_take().c_str(), stderr);
				std::_Exit(1);
			});
			shrink_dcache_for_umount(m.sb);
		},
		"BUG: Dentry (0x)?[0-9a-f]+\\{i=3ed,n=n5\\} still in use \\(1\\) \\[unmount of cachefs cachefs\\]");
	path_put(&p);
}

// A lookup meeting an inode on its way out waits for it to go, then makes
// a fresh one or finds none: it never returns the dying inode.
TEST_F(Vfs, InodeLookupWaitsOutAFreeingInode)
{
	cachefs_mount m("fr");
	auto match = [](inode *i, void *key) { return (int)(i->i_ino == *(unsigned long *)key); };
	for (bool by_key : {false, true}) {
		SCOPED_TRACE(by_key);
		unsigned long ino = by_key ? 7202 : 7201;
		inode *dying = iget_locked(m.sb, ino);
		ASSERT_NE(dying, nullptr);
		dying->i_mode = S_IFREG;
		unlock_new_inode(dying);
		spin_lock(&inode_lock);
		dying->i_state |= I_FREEING;
		spin_unlock(&inode_lock);
		std::atomic<inode *> got{nullptr};
		std::atomic<bool> started{false}, done{false};
		std::thread t([&] {
			started = true;
			got = by_key ? ilookup5(m.sb, ino, match, &ino) : iget_locked(m.sb, ino);
			done = true;
		});
		while (!started.load())
			std::this_thread::yield();
		for (int k = 0; k < 20000 && !done.load(); k++)
			std::this_thread::yield();
		EXPECT_FALSE(done.load()) << "it waits while the inode is freed";
		remove_inode_hash(dying);
		t.join();
		inode *i = got.load();
		EXPECT_NE(i, dying);
		if (by_key) {
			EXPECT_EQ(i, nullptr);
		} else {
			ASSERT_NE(i, nullptr);
			EXPECT_TRUE(i->i_state & I_NEW) << "a fresh inode to fill";
			i->i_mode = S_IFREG;
			unlock_new_inode(i);
			iput(i);
		}
		spin_lock(&inode_lock);
		dying->i_state &= ~I_FREEING;
		spin_unlock(&inode_lock);
		iput(dying);
	}
}

// A directory's unused aliases go on request; a held one stays. The
// file system's hooks run as an entry dies: d_delete decides, d_iput lets go
// of the inode, d_release comes last.
int hook_iputs, hook_releases;
int hook_delete(dentry *) { return 1; }
void hook_iput(dentry *, inode *inode)
{
	hook_iputs++;
	iput(inode);
}
void hook_release(dentry *) { hook_releases++; }
const dentry_operations hook_dops = {.d_delete = hook_delete, .d_release = hook_release, .d_iput = hook_iput};

TEST_F(Vfs, DcacheAliasPruningAndReleaseHooks)
{
	cachefs_mount m("hk");
	dentry *r = m.root.dentry;
	dentry *held = m.add(r, "held", S_IFREG | 0644);
	inode *ino = held->d_inode;
	dentry *unused = d_alloc_name(r, "unused");
	d_add(unused, igrab(ino));
	dput(unused);
	d_prune_aliases(ino);
	qstr uq = QSTR_INIT("unused", 6);
	EXPECT_EQ(d_hash_and_lookup(r, &uq), nullptr) << "the unused alias is gone";
	EXPECT_FALSE(d_unhashed(held));

	dentry *hooked = d_alloc_name(r, "hooked");
	hooked->d_op = &hook_dops;
	d_add(hooked, igrab(ino));
	const int iputs = hook_iputs, releases = hook_releases, refs = atomic_read(&ino->i_count);
	dput(hooked);
	EXPECT_EQ(hook_iputs, iputs + 1);
	EXPECT_EQ(hook_releases, releases + 1);
	EXPECT_EQ(atomic_read(&ino->i_count), refs - 1);
	qstr hq = QSTR_INIT("hooked", 6);
	EXPECT_EQ(d_hash_and_lookup(r, &hq), nullptr) << "d_delete said not to keep it";
	dput(held);
	vfs_env_rcu_barrier();
}

// The shrinker spreads a scan over the super blocks by their share of the
// unused entries: asked for 10 of 44, the ratio is 4 and each prunes
// unused / 4 + 1, the later one too, though the first used up the count.
TEST_F(Vfs, DcacheShrinkerPrunesAShare)
{
	for (int pass = 0; pass < 2; pass++)
		shrink_dcache_memory(1 << 20, GFP_KERNEL);
	ASSERT_EQ(dentry_stat.nr_unused, 0);
	cachefs_mount big("share"), small("share2");
	for (auto [m, n] : {std::pair{&big, 40}, std::pair{&small, 4}}) {
		for (int i = 0; i < n; i++) {
			path p;
			ASSERT_EQ(kern_path((m->dir + "/n" + std::to_string(i)).c_str(), 0, &p), 0);
			path_put(&p);
		}
		ASSERT_EQ(m->sb->s_nr_dentry_unused, n);
	}
	ASSERT_EQ(dentry_stat.nr_unused, 44);
	shrink_dcache_memory(10, GFP_KERNEL);
	EXPECT_EQ(big.sb->s_nr_dentry_unused, 40) << "the first pass takes the used marks";
	EXPECT_EQ(small.sb->s_nr_dentry_unused, 4);
	shrink_dcache_memory(10, GFP_KERNEL);
	EXPECT_EQ(big.sb->s_nr_dentry_unused, 40 - 11);
	EXPECT_EQ(small.sb->s_nr_dentry_unused, 4 - 2);
	EXPECT_EQ(dentry_stat.nr_unused, 44 - 13);
	vfs_env_rcu_barrier();
}

// The small routines file systems share: device, FIFO and socket set-up
// (a bogus type only logged), the synchronous-write test, igrab of a dying
// inode, and bmap without the slot.
TEST_F(Vfs, InodeSharedRoutines)
{
	cachefs_mount m("sr");
	inode *ino = new_inode(m.sb);
	ASSERT_NE(ino, nullptr);
	struct {
		umode_t mode;
		const file_operations *fops;
		bool device;
	} types[] = {
		{S_IFCHR | 0600, &def_chr_fops, true},
		{S_IFBLK | 0600, &def_blk_fops, true},
		{S_IFIFO | 0600, &def_fifo_fops, false},
		{S_IFSOCK | 0600, &bad_sock_fops, false},
	};
	for (const auto &t : types) {
		ino->i_fop = &empty_fops;
		ino->i_rdev = 0;
		init_special_inode(ino, t.mode, MKDEV(8, 1));
		EXPECT_EQ(ino->i_mode, t.mode);
		EXPECT_EQ(ino->i_fop, t.fops) << std::oct << t.mode;
		EXPECT_EQ(ino->i_rdev, t.device ? MKDEV(8, 1) : 0u) << std::oct << t.mode;
	}
	host_log_take();
	init_special_inode(ino, S_IFREG | 0644, 0);
	EXPECT_EQ(ino->i_fop, &bad_sock_fops) << "a bogus type keeps the operations";
	std::string want = "init_special_inode: bogus i_mode (100644) for inode " + std::string(m.sb->s_id) + ":" +
			   std::to_string(ino->i_ino);
	EXPECT_NE(host_log_take().find(want), std::string::npos) << want;

	struct {
		umode_t mode;
		unsigned long s_flags;
		unsigned i_flags;
		int sync;
	} syncs[] = {
		{S_IFREG, 0, 0, 0},
		{S_IFREG, MS_SYNCHRONOUS, 0, 1},
		{S_IFREG, 0, S_SYNC, 1},
		{S_IFREG, MS_DIRSYNC, S_DIRSYNC, 0},
		{S_IFDIR, MS_DIRSYNC, 0, 1},
		{S_IFDIR, 0, S_DIRSYNC, 1},
		{S_IFDIR, 0, 0, 0},
	};
	const unsigned long s_flags = m.sb->s_flags;
	for (const auto &c : syncs) {
		ino->i_mode = c.mode;
		m.sb->s_flags = s_flags | c.s_flags;
		ino->i_flags = c.i_flags;
		EXPECT_EQ(inode_needs_sync(ino), c.sync) << std::oct << c.mode << " " << c.s_flags << " " << c.i_flags;
	}
	m.sb->s_flags = s_flags;
	ino->i_flags = 0;
	ino->i_mode = S_IFREG | 0644;

	EXPECT_EQ(bmap(ino, 3), 0u) << "no block map";
	spin_lock(&inode_lock);
	ino->i_state |= I_WILL_FREE;
	spin_unlock(&inode_lock);
	EXPECT_EQ(igrab(ino), nullptr) << "no new reference to a dying inode";
	spin_lock(&inode_lock);
	ino->i_state &= ~I_WILL_FREE;
	spin_unlock(&inode_lock);
	EXPECT_EQ(igrab(ino), ino);
	iput(ino);
	iput(ino);
}

// Subtree questions and the name routine of pseudo files.
TEST_F(Vfs, DcacheSubtreesAndMadeUpNames)
{
	path a, c, mnt;
	ASSERT_EQ(kern_path("/t/a", 0, &a), 0);
	ASSERT_EQ(kern_path("/t/a/b/c", 0, &c), 0);
	ASSERT_EQ(kern_path("/t", 0, &mnt), 0);
	EXPECT_EQ(is_subdir(a.dentry, a.dentry), 1);
	EXPECT_EQ(is_subdir(c.dentry, a.dentry), 1);
	EXPECT_EQ(is_subdir(a.dentry, c.dentry), 0);
	EXPECT_EQ(have_submounts(mnt.dentry), 1) << "/t/mnt is mounted on";
	EXPECT_EQ(have_submounts(a.dentry), 0);
	path_put(&a);
	path_put(&c);
	path_put(&mnt);

	char buf[16];
	EXPECT_STREQ(dynamic_dname(nullptr, buf, sizeof(buf), "pipe:[%d]", 42), "pipe:[42]");
	EXPECT_EQ(dynamic_dname(nullptr, buf, sizeof(buf), "pipe:[%d]", 42), buf + sizeof(buf) - 10);
	EXPECT_EQ(PTR_ERR(dynamic_dname(nullptr, buf, 9, "pipe:[%d]", 42)), -ENAMETOOLONG);
	char big[128];
	EXPECT_EQ(PTR_ERR(dynamic_dname(nullptr, big, sizeof(big), "%065d", 1)), -ENAMETOOLONG);
}

// An insert meeting a holder still being filled waits for it; a holder
// dropped from the hash meanwhile lets the insert go ahead.
TEST_F(Vfs, InodeInsertWaitsForAHolderBeingFilled)
{
	cachefs_mount m("ins");
	inode *holder = iget_locked(m.sb, 7301);
	ASSERT_NE(holder, nullptr);
	inode *mine = new_inode(m.sb);
	ASSERT_NE(mine, nullptr);
	mine->i_ino = 7301;
	std::atomic<bool> started{false}, done{false};
	std::atomic<int> res{1};
	std::thread t([&] {
		started = true;
		res = insert_inode_locked(mine);
		done = true;
	});
	while (!started.load())
		std::this_thread::yield();
	for (int k = 0; k < 20000 && !done.load(); k++)
		std::this_thread::yield();
	EXPECT_FALSE(done.load()) << "it waits for the holder to be filled";
	remove_inode_hash(holder);
	holder->i_mode = S_IFREG;
	unlock_new_inode(holder);
	t.join();
	EXPECT_EQ(res.load(), 0);
	iput(holder);
	mine->i_mode = S_IFREG;
	unlock_new_inode(mine);
	inode *found = ilookup(m.sb, 7301);
	EXPECT_EQ(found, mine);
	iput(found);
	iput(mine);
}

// A sequential file read one byte at a time gives the same stream as one
// bulk read, also when a record needs a larger buffer.
struct seq_fixture {
	static void *start(seq_file *, loff_t *pos) { return *pos < 40 ? (void *)(long)(*pos + 1) : nullptr; }
	static void *next(seq_file *, void *, loff_t *pos)
	{
		++*pos;
		return *pos < 40 ? (void *)(long)(*pos + 1) : nullptr;
	}
	static void stop(seq_file *, void *) {}
	static int show(seq_file *m, void *v)
	{
		long i = (long)v;
		if (i == 7)
			return SEQ_SKIP;
		// Record 20 is larger than one page.
		int len = i == 20 ? 5000 : (int)i * 3;
		for (int k = 0; k < len; k++)
			seq_putc(m, (char)('a' + (i + k) % 26));
		seq_putc(m, '\n');
		return 0;
	}
};

std::string seq_read_all(const seq_operations *ops, size_t chunk)
{
	file f{};
	EXPECT_EQ(seq_open(&f, ops), 0);
	std::string out;
	std::vector<char> buf(chunk);
	for (;;) {
		ssize_t n = seq_read(&f, buf.data(), chunk, &f.f_pos);
		if (n <= 0) {
			EXPECT_EQ(n, 0);
			break;
		}
		out.append(buf.data(), n);
	}
	seq_release(nullptr, &f);
	return out;
}

TEST(SeqFile, SmallReadsMatchBulkRead)
{
	static const seq_operations ops = {seq_fixture::start, seq_fixture::stop, seq_fixture::next, seq_fixture::show};
	std::string bulk = seq_read_all(&ops, 1 << 16);
	size_t want = 0;
	for (int i = 1; i <= 40; i++)
		if (i != 7)
			want += (i == 20 ? 5000 : 3 * i) + 1;
	EXPECT_EQ(bulk.size(), want);
	for (size_t chunk : {1, 7, 4096})
		EXPECT_EQ(seq_read_all(&ops, chunk), bulk) << "chunk " << chunk;
}

// A positioned read moves the buffered state but not the file position; a
// seek to where that read ended still has to move the file position there.
TEST(SeqFile, SeekToBufferedPositionMovesFilePosition)
{
	static const seq_operations ops = {seq_fixture::start, seq_fixture::stop, seq_fixture::next, seq_fixture::show};
	std::string bulk = seq_read_all(&ops, 1 << 16);
	file f{};
	ASSERT_EQ(seq_open(&f, &ops), 0);
	char buf[16];
	ASSERT_EQ(seq_read(&f, buf, 10, &f.f_pos), 10);
	loff_t pos = 100;
	ASSERT_EQ(seq_read(&f, buf, 10, &pos), 10);
	EXPECT_EQ(std::string(buf, 10), bulk.substr(100, 10));
	EXPECT_EQ(f.f_pos, 10);
	EXPECT_EQ(seq_lseek(&f, 110, 0), 110);
	EXPECT_EQ(f.f_pos, 110);
	EXPECT_EQ(seq_lseek(&f, 0, 1), 110);
	ASSERT_EQ(seq_read(&f, buf, 10, &f.f_pos), 10);
	EXPECT_EQ(std::string(buf, 10), bulk.substr(110, 10));
	seq_release(nullptr, &f);
}

// A bad inode: every inode and file operation fails with -EIO, poll
// reports an error, and inode lookups no longer find it; iget_failed
// leaves nothing to find either.
TEST_F(Vfs, BadInodeFailsEverything)
{
	ASSERT_EQ(k_mkdir("/t/bad"), 0);
	ASSERT_EQ(k_mount("none", "/t/bad", "cachefs", 0), 0);
	path p;
	ASSERT_EQ(kern_path("/t/bad", 0, &p), 0);
	super_block *sb = p.dentry->d_inode->i_sb;
	path_put(&p);

	inode *ino = iget_locked(sb, 6001);
	ASSERT_TRUE(ino);
	ino->i_mode = S_IFDIR | 0755;
	unlock_new_inode(ino);
	EXPECT_FALSE(is_bad_inode(ino));
	make_bad_inode(ino);
	EXPECT_TRUE(is_bad_inode(ino));
	EXPECT_EQ(ino->i_mode, (umode_t)S_IFREG);
	EXPECT_EQ(ilookup(sb, 6001), nullptr);

	const inode_operations *iop = ino->i_op;
	const long inode_calls[] = {
		iop->create(ino, nullptr, 0, nullptr), PTR_ERR(iop->lookup(ino, nullptr, nullptr)),
		iop->link(nullptr, ino, nullptr), iop->unlink(ino, nullptr), iop->symlink(ino, nullptr, ""),
		iop->mkdir(ino, nullptr, 0), iop->rmdir(ino, nullptr), iop->mknod(ino, nullptr, 0, 0),
		iop->rename(ino, nullptr, ino, nullptr), iop->readlink(nullptr, nullptr, 0), iop->permission(ino, 0),
		iop->setattr(nullptr, nullptr), iop->getattr(nullptr, nullptr, nullptr),
		iop->setxattr(nullptr, "", nullptr, 0, 0), iop->getxattr(nullptr, "", nullptr, 0),
		iop->listxattr(nullptr, nullptr, 0), iop->removexattr(nullptr, ""),
	};
	for (size_t i = 0; i < sizeof(inode_calls) / sizeof(inode_calls[0]); i++)
		EXPECT_EQ(inode_calls[i], -EIO) << "inode operation " << i;

	const file_operations *fop = ino->i_fop;
	const long file_calls[] = {
		fop->llseek(nullptr, 0, 0), fop->read(nullptr, nullptr, 0, nullptr), fop->write(nullptr, nullptr, 0, nullptr),
		fop->aio_read(nullptr, nullptr, 0, 0), fop->aio_write(nullptr, nullptr, 0, 0),
		fop->readdir(nullptr, nullptr, nullptr), fop->ioctl(ino, nullptr, 0, 0), fop->unlocked_ioctl(nullptr, 0, 0),
		fop->compat_ioctl(nullptr, 0, 0), fop->mmap(nullptr, nullptr), fop->open(ino, nullptr),
		fop->flush(nullptr, nullptr), fop->release(ino, nullptr), fop->fsync(nullptr, nullptr, 0),
		fop->aio_fsync(nullptr, 0), fop->fasync(0, nullptr, 0), fop->lock(nullptr, 0, nullptr),
		fop->sendpage(nullptr, nullptr, 0, 0, nullptr, 0), (long)fop->get_unmapped_area(nullptr, 0, 0, 0, 0),
		fop->check_flags(0), fop->flock(nullptr, 0, nullptr), fop->splice_write(nullptr, nullptr, nullptr, 0, 0),
		fop->splice_read(nullptr, nullptr, nullptr, 0, 0),
	};
	for (size_t i = 0; i < sizeof(file_calls) / sizeof(file_calls[0]); i++)
		EXPECT_EQ(file_calls[i], -EIO) << "file operation " << i;
	EXPECT_EQ(fop->poll(nullptr, nullptr), 0x8u);
	iput(ino);

	inode *failed = iget_locked(sb, 6002);
	ASSERT_TRUE(failed);
	iget_failed(failed);
	EXPECT_EQ(ilookup(sb, 6002), nullptr);
	ASSERT_EQ(k_umount("/t/bad"), 0);
}

// The type registry: one type per name, a name with a dot only for a type
// with subtypes, whose mount takes the text after the dot as its subtype,
// and the listing that marks the types needing no device "nodev".
TEST_F(Vfs, FileSystemTypeRegistry)
{
	static auto mount_like_cachefs = [](fs_type *t, int flags, const char *dev, void *data, vfsmount *mnt) {
		return cachefs_type.get_sb(t, flags, dev, data, mnt);
	};
	static fs_type twin = {.name = "cachefs", .get_sb = mount_like_cachefs, .kill_sb = kill_anon_super};
	static fs_type subfs = {
		.name = "subfs", .fs_flags = FS_HAS_SUBTYPE, .get_sb = mount_like_cachefs, .kill_sb = kill_anon_super};
	static fs_type blkfs = {
		.name = "blkfs", .fs_flags = FS_REQUIRES_DEV, .get_sb = mount_like_cachefs, .kill_sb = kill_anon_super};
	EXPECT_EQ(register_filesystem(&twin), -EBUSY) << "a second type of a registered name";
	// Registered again with an instance mounted, the type keeps its list.
	ASSERT_EQ(k_mkdir("/t/reg"), 0);
	ASSERT_EQ(k_mount("none", "/t/reg", "cachefs", 0), 0);
	EXPECT_EQ(register_filesystem(&cachefs_type), -EBUSY) << "a type already registered";
	EXPECT_FALSE(list_empty(&cachefs_type.fs_supers));
	ASSERT_EQ(k_umount("/t/reg"), 0);
	EXPECT_EQ(unregister_filesystem(&twin), -EINVAL);
	ASSERT_EQ(register_filesystem(&subfs), 0);
	ASSERT_EQ(register_filesystem(&blkfs), 0);
	EXPECT_EQ(register_filesystem(&blkfs), -EBUSY) << "the last type registered again";

	struct lookup {
		const char *name;
		fs_type *want;
	};
	static const lookup lookups[] = {
		{"subfs", &subfs}, {"subfs.x", &subfs}, {"cachefs.x", nullptr}, {"subf", nullptr}, {"subfsx", nullptr},
	};
	for (const lookup &l : lookups) {
		fs_type *t = get_fs_type(l.name);
		EXPECT_EQ(t, l.want) << l.name;
		if (t)
			put_filesystem(t);
	}

	struct subtype {
		const char *type;
		long err;
		const char *sub;
	};
	static const subtype subtypes[] = {
		{"subfs.word", 0, "word"}, {"subfs.a.b", 0, "a.b"}, {"subfs", 0, ""}, {"subfs.", -EINVAL, nullptr},
		{"nosuchfs", -ENODEV, nullptr},
	};
	for (const subtype &c : subtypes) {
		vfsmount *m = do_kern_mount(c.type, 0, "none", nullptr);
		EXPECT_EQ(IS_ERR(m) ? PTR_ERR(m) : 0, c.err) << c.type;
		if (IS_ERR(m))
			continue;
		EXPECT_STREQ(m->mnt_sb->s_subtype, c.sub) << c.type;
		mntput(m);
	}

	file f{};
	ASSERT_EQ(single_open(&f, filesystems_proc_show, nullptr), 0);
	char buf[4096];
	ssize_t n = seq_read(&f, buf, sizeof(buf), &f.f_pos);
	ASSERT_GT(n, 0);
	std::string text(buf, n);
	EXPECT_EQ(seq_read(&f, buf, sizeof(buf), &f.f_pos), 0);
	single_release(nullptr, &f);
	const std::string tail = "nodev\tcachefs\nnodev\tnobdifs\nnodev\tsubfs\n\tblkfs\n";
	ASSERT_GE(text.size(), tail.size());
	EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
	char page[4096];
	EXPECT_EQ(std::string(page, get_filesystem_list(page)), text);
	EXPECT_EQ(sys_sysfs(3, 0, 0), (long)std::count(text.begin(), text.end(), '\n'));

	EXPECT_EQ(unregister_filesystem(&subfs), 0);
	EXPECT_EQ(unregister_filesystem(&subfs), -EINVAL);
	EXPECT_EQ(unregister_filesystem(&blkfs), 0);
	EXPECT_EQ(get_fs_type("blkfs"), nullptr);
}

// A remount changes only the read-only, synchronous, mandatory-locking and
// i_version bits, takes what remount_fs makes of the flags, and refuses a
// frozen instance, read-write on a read-only device and read-only under a
// file open for writing unless forced.
TEST_F(Vfs, RemountChecksAndFlags)
{
	ASSERT_EQ(k_mkdir("/t/rm"), 0);
	ASSERT_EQ(k_mount("none", "/t/rm", "cachefs", 0), 0);
	path p;
	ASSERT_EQ(kern_path("/t/rm", 0, &p), 0);
	super_block *sb = p.dentry->d_inode->i_sb;
	path_put(&p);

	static int remount_ret, remount_adds;
	static super_operations ops;
	ops = *sb->s_op;
	ops.remount_fs = [](super_block *, int *flags, char *) {
		*flags |= remount_adds;
		return remount_ret;
	};
	const super_operations *saved_ops = sb->s_op;
	const unsigned long base = MS_ACTIVE | MS_NOATIME;
	const unsigned long rmt = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION;
	struct remount {
		const char *what;
		unsigned long before;
		int flags, force, frozen, open_for_write, on_ro_device, fs_ret, fs_adds;
		int ret;
		unsigned long after;
		int marked;
	};
	static const remount cases[] = {
		{"other bits stay", base, (int)~MS_RDONLY, 0, 0, 0, 0, 0, 0, 0, base | (rmt & ~MS_RDONLY), 0},
		{"the four bits clear", base | rmt, 0, 0, 0, 0, 0, 0, 0, 0, base, 0},
		{"remount_fs adds a bit", base, 0, 0, 0, 0, 0, 0, MS_SYNCHRONOUS, 0, base | MS_SYNCHRONOUS, 0},
		{"remount_fs fails", base, MS_RDONLY, 0, 0, 0, 0, -ENOSPC, 0, -ENOSPC, base, 0},
		{"frozen", base, MS_RDONLY, 0, 1, 0, 0, 0, 0, -EBUSY, base, 0},
		{"open for writing", base, MS_RDONLY, 0, 0, 1, 0, 0, 0, -EBUSY, base, 0},
		{"open for writing, forced", base, MS_RDONLY, 1, 0, 1, 0, 0, 0, 0, base | MS_RDONLY, 1},
		{"already read-only, open for writing", base | MS_RDONLY, MS_RDONLY, 0, 0, 1, 0, 0, 0, 0,
		 base | MS_RDONLY, 0},
		{"read-write on a read-only device", base | MS_RDONLY, 0, 0, 0, 0, 1, 0, 0, -EACCES, base | MS_RDONLY, 0},
		{"read-only on a read-only device", base, MS_RDONLY, 0, 0, 0, 1, 0, 0, 0, base | MS_RDONLY, 0},
	};
	down_write(&sb->s_umount);
	sb->s_op = &ops;
	for (const remount &c : cases) {
		sb->s_flags = c.before;
		sb->s_frozen = c.frozen;
		sb->s_bdev = c.on_ro_device ? (bdev *)&ops : nullptr;	// never looked into
		vfs_env_bdev_ro = c.on_ro_device;
		vfs_env_open_for_write = c.open_for_write;
		vfs_env_marked_ro = 0;
		remount_ret = c.fs_ret;
		remount_adds = c.fs_adds;
		EXPECT_EQ(do_remount_sb(sb, c.flags, nullptr, c.force), c.ret) << c.what;
		EXPECT_EQ(sb->s_flags, c.after) << c.what;
		EXPECT_EQ(vfs_env_marked_ro, c.marked) << c.what;
	}
	sb->s_op = saved_ops;
	sb->s_flags = base;
	sb->s_frozen = 0;
	sb->s_bdev = nullptr;
	vfs_env_bdev_ro = vfs_env_open_for_write = 0;
	up_write(&sb->s_umount);
	ASSERT_EQ(k_umount("/t/rm"), 0);
}

// get_sb_single keeps one instance for the system, remounted with each new
// mount's flags; get_sb_ns keeps one per key, attached unchanged.
TEST_F(Vfs, SingleAndKeyedInstances)
{
	static auto fill = [](super_block *sb, void *, int) {
		static const tree_descr none[] = {{""}};
		return simple_fill_super(sb, 0x5eed, none);
	};
	static fs_type single = {
		.name = "singlefs",
		.get_sb = [](fs_type *t, int flags, const char *, void *data, vfsmount *mnt) {
			return get_sb_single(t, flags, data, fill, mnt);
		},
		.kill_sb = kill_anon_super,
	};
	static fs_type keyed = {
		.name = "keyedfs",
		.fs_flags = FS_BINARY_MOUNTDATA,
		.get_sb = [](fs_type *t, int flags, const char *, void *key, vfsmount *mnt) {
			return get_sb_ns(t, flags, key, fill, mnt);
		},
		.kill_sb = kill_anon_super,
	};
	ASSERT_EQ(register_filesystem(&single), 0);
	ASSERT_EQ(register_filesystem(&keyed), 0);

	vfsmount *a = vfs_kern_mount(&single, 0, "none", nullptr);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_FALSE(a->mnt_sb->s_flags & MS_RDONLY);
	vfsmount *b = vfs_kern_mount(&single, MS_RDONLY, "none", nullptr);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(b->mnt_sb, a->mnt_sb);
	EXPECT_TRUE(a->mnt_sb->s_flags & MS_RDONLY) << "remounted with the new flags";
	mntput(b);
	mntput(a);

	int key1, key2;
	vfsmount *x = vfs_kern_mount(&keyed, 0, "none", &key1);
	vfsmount *y = vfs_kern_mount(&keyed, MS_RDONLY, "none", &key1);
	vfsmount *z = vfs_kern_mount(&keyed, 0, "none", &key2);
	ASSERT_FALSE(IS_ERR(x) || IS_ERR(y) || IS_ERR(z));
	EXPECT_EQ(y->mnt_sb, x->mnt_sb);
	EXPECT_FALSE(x->mnt_sb->s_flags & MS_RDONLY) << "an existing keyed instance is not remounted";
	EXPECT_NE(z->mnt_sb, x->mnt_sb);
	EXPECT_EQ(z->mnt_sb->s_fs_info, &key2);
	for (vfsmount *m : {x, y, z})
		mntput(m);
	EXPECT_TRUE(list_empty(&keyed.fs_supers) && list_empty(&single.fs_supers)) << "the last mounts shut them down";
	EXPECT_EQ(unregister_filesystem(&single), 0);
	EXPECT_EQ(unregister_filesystem(&keyed), 0);
}

// Anonymous device numbers: major 0, the lowest free minor first, at most
// 2^20 held at once, then -EMFILE; a minor given back is handed out next.
TEST_F(Vfs, AnonymousDeviceNumbers)
{
	static super_block sb;
	auto take = []() -> long {
		int err = set_anon_super(&sb, nullptr);
		return err ? err : (long)sb.s_dev;
	};
	// kill_anon_super on a record that never got a root or a list.
	auto give_back = [](dev_t dev) {
		sb.s_dev = dev;
		INIT_LIST_HEAD(&sb.s_list);
		INIT_LIST_HEAD(&sb.s_instances);
		init_rwsem(&sb.s_umount);
		down_write(&sb.s_umount);
		kill_anon_super(&sb);
	};

	long a = take(), b = take();
	ASSERT_GE(a, 0);
	ASSERT_GT(b, a);
	EXPECT_EQ(sb.s_bdi, &noop_backing_dev_info);
	give_back((dev_t)a);
	EXPECT_EQ(take(), a) << "the lowest freed minor comes back";

	std::vector<dev_t> held = {(dev_t)a, (dev_t)b};
	long d;
	while ((d = take()) >= 0 && held.size() <= (1u << 20))
		held.push_back((dev_t)d);
	EXPECT_EQ(d, -EMFILE);
	// Neither twice nor one a mounted instance has.
	std::vector<char> seen(1u << 20);
	super_block *live;
	spin_lock(&sb_lock);
	list_for_each_entry(live, &super_blocks, s_list)
		if (!MAJOR(live->s_dev))
			seen[MINOR(live->s_dev)] = 1;
	spin_unlock(&sb_lock);
	for (dev_t dev : held) {
		ASSERT_EQ(MAJOR(dev), 0u);
		ASSERT_LT(MINOR(dev), 1u << 20);
		EXPECT_FALSE(seen[MINOR(dev)]++) << "minor " << MINOR(dev) << " handed out twice";
	}
	EXPECT_TRUE(seen[(1u << 20) - 1]) << "the last minor is used";
	dev_t mid = held[held.size() / 2];
	give_back(mid);
	EXPECT_EQ(take(), (long)mid);
	EXPECT_EQ(take(), -EMFILE);
	for (dev_t dev : held)
		give_back(dev);
}

// The iterator of one 5000-byte record, more than the first buffer holds.
struct big_record {
	static void *start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
	static void *next(seq_file *, void *, loff_t *pos)
	{
		++*pos;
		return nullptr;
	}
	static void stop(seq_file *, void *) {}
	static int show(seq_file *m, void *)
	{
		for (int k = 0; k < 5000; k++)
			seq_putc(m, 'x');
		return 0;
	}
};

// The larger buffer a record needs cannot be had: that read fails, and the
// next one produces the record, not the content of a fresh buffer.
TEST(SeqFile, FailedGrowthLeavesNothingBuffered)
{
	static const seq_operations ops = {big_record::start, big_record::stop, big_record::next, big_record::show};
	file f{};
	ASSERT_EQ(seq_open(&f, &ops), 0);
	char buf[6000];
	kmalloc_fail_in = 2;	// the first page succeeds, its doubling fails
	EXPECT_EQ(seq_read(&f, buf, sizeof(buf), &f.f_pos), -ENOMEM);
	kmalloc_fail_in = 0;
	EXPECT_EQ(f.f_pos, 0);
	std::string out;
	ssize_t n;
	while ((n = seq_read(&f, buf, sizeof(buf), &f.f_pos)) > 0)
		out.append(buf, n);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(out, std::string(5000, 'x'));
	EXPECT_EQ(((seq_file *)f.private_data)->size, 8192u);
	seq_release(nullptr, &f);
}

// A read whose copy out faults keeps the records it produced for the next
// read, which goes on after them: none is lost or handed out twice.
TEST(SeqFile, FaultedCopyKeepsTheStream)
{
	static const seq_operations ops = {seq_fixture::start, seq_fixture::stop, seq_fixture::next, seq_fixture::show};
	std::string bulk = seq_read_all(&ops, 1 << 16);
	// 1: the fault hits bytes left buffered by the last read; 2: records
	// this read produced.
	for (int fault_at : {1, 2}) {
		file f{};
		ASSERT_EQ(seq_open(&f, &ops), 0);
		std::string out;
		char buf[300];
		ASSERT_EQ(seq_read(&f, buf, 10, &f.f_pos), 10);
		out.append(buf, 10);
		copy_fail_in = fault_at;
		if (fault_at == 2) {
			ASSERT_EQ(seq_read(&f, buf, 1, &f.f_pos), 1);
			out.append(buf, 1);
		}
		EXPECT_EQ(seq_read(&f, buf, sizeof(buf), &f.f_pos), -EFAULT) << fault_at;
		copy_fail_in = 0;
		EXPECT_EQ(f.f_pos, (loff_t)out.size());
		ssize_t n;
		while ((n = seq_read(&f, buf, sizeof(buf), &f.f_pos)) > 0)
			out.append(buf, n);
		EXPECT_EQ(n, 0);
		EXPECT_EQ(out.size(), bulk.size()) << fault_at;
		EXPECT_TRUE(out == bulk) << fault_at;
		seq_release(nullptr, &f);
	}
}

// A positioned read at any offset, inside a record, at a record's end or
// past the end of the stream, sees the bytes one bulk read has there; the
// state is rebuilt across the skipped record and the one larger than a page.
TEST(SeqFile, PositionedReadsAtEveryOffset)
{
	static const seq_operations ops = {seq_fixture::start, seq_fixture::stop, seq_fixture::next, seq_fixture::show};
	std::string bulk = seq_read_all(&ops, 1 << 16);
	file f{};
	ASSERT_EQ(seq_open(&f, &ops), 0);
	char buf[16];
	for (size_t off = bulk.size() + 2; off-- > 0;) {
		loff_t pos = (loff_t)off;
		ssize_t n = seq_read(&f, buf, sizeof(buf), &pos);
		std::string want = off < bulk.size() ? bulk.substr(off, sizeof(buf)) : "";
		ASSERT_EQ(n, (ssize_t)want.size()) << "offset " << off;
		ASSERT_EQ(std::string(buf, n), want) << "offset " << off;
		ASSERT_EQ(pos, (loff_t)(off + n));
	}
	EXPECT_EQ(((seq_file *)f.private_data)->size, 8192u);
	seq_release(nullptr, &f);
}

// The list iterators over three elements: record numbers, a header record,
// and address order with a reader resuming after its element was removed.
TEST(SeqFile, ListIterators)
{
	list_head e[3], head;
	INIT_LIST_HEAD(&head);
	for (list_head &x : e)
		list_add_tail(&x, &head);
	EXPECT_EQ(seq_list_start(&head, 0), &e[0]);
	EXPECT_EQ(seq_list_start(&head, 2), &e[2]);
	EXPECT_EQ(seq_list_start(&head, 3), nullptr);
	EXPECT_EQ(seq_list_start_head(&head, 0), &head);
	EXPECT_EQ(seq_list_start_head(&head, 1), &e[0]);
	EXPECT_EQ(seq_list_start_head(&head, 4), nullptr);
	loff_t pos = 1;
	EXPECT_EQ(seq_list_next(&e[1], &head, &pos), &e[2]);
	EXPECT_EQ(pos, 2);
	EXPECT_EQ(seq_list_next(&e[2], &head, &pos), nullptr);
	EXPECT_EQ(pos, 3);
	EXPECT_EQ(seq_list_next(&head, &head, &pos), &e[0]);

	// The array's elements are in ascending address order.
	pos = 0;
	EXPECT_EQ(seq_sorted_list_start(&head, &pos), &e[0]);
	EXPECT_EQ(pos, (loff_t)(unsigned long)&e[0]);
	EXPECT_EQ(seq_sorted_list_next(&e[0], &head, &pos), &e[1]);
	EXPECT_EQ(pos, (loff_t)(unsigned long)&e[1]);
	list_del(&e[1]);
	EXPECT_EQ(seq_sorted_list_start(&head, &pos), &e[2]) << "resumes at the next address";
	EXPECT_EQ(pos, (loff_t)(unsigned long)&e[2]);
	EXPECT_EQ(seq_sorted_list_next(&e[2], &head, &pos), nullptr);
	EXPECT_EQ(pos, (loff_t)~0ULL);
	EXPECT_EQ(seq_sorted_list_start(&head, &pos), nullptr);

	pos = 0;
	EXPECT_EQ(seq_sorted_list_start_head(&head, &pos), &head);
	EXPECT_EQ(pos, (loff_t)(unsigned long)&head);
	pos = (loff_t)(unsigned long)&e[0];
	EXPECT_EQ(seq_sorted_list_start_head(&head, &pos), &head) << "the first element's predecessor";
	pos = (loff_t)(unsigned long)&e[1];
	EXPECT_EQ(seq_sorted_list_start_head(&head, &pos), &e[0]);
	EXPECT_EQ(pos, (loff_t)(unsigned long)&e[0]);
	pos = (loff_t)(unsigned long)&e[2] + 1;
	EXPECT_EQ(seq_sorted_list_start_head(&head, &pos), nullptr);
}

// A name built gap bytes into the buffer is escaped to its start; an escape
// needs the writer four bytes behind the reader.
TEST(SeqFile, MangledPathNeedsRoomForEscapes)
{
	struct step {
		size_t gap;
		const char *name, *after;	// null: no room
	};
	static const step steps[] = {
		{0, "/a/b", "/a/b"},
		{3, "a b", "a\\040b"},
		{2, "a b", nullptr},
		{6, "  ", "\\040\\040"},
		{5, "  ", nullptr},
	};
	for (const step &st : steps) {
		char buf[32];
		memset(buf, '.', sizeof(buf));
		strcpy(buf + st.gap, st.name);
		char *end = mangle_path(buf, buf + st.gap, " ");
		if (!st.after) {
			EXPECT_EQ(end, nullptr) << st.gap << " " << st.name;
			continue;
		}
		ASSERT_NE(end, nullptr) << st.gap << " " << st.name;
		EXPECT_EQ(std::string(buf, end - buf), st.after) << st.gap << " " << st.name;
	}
}

// Ten records of three bytes; showing the sixth fails while bad is set.
struct failing_record {
	static inline bool bad = true;
	static void *start(seq_file *, loff_t *pos) { return *pos < 10 ? (void *)(long)(*pos + 1) : nullptr; }
	static void *next(seq_file *m, void *, loff_t *pos)
	{
		++*pos;
		return start(m, pos);
	}
	static void stop(seq_file *, void *) {}
	static int show(seq_file *m, void *v)
	{
		if (bad && (long)v == 6)
			return -EIO;
		return seq_printf(m, "r%ld\n", (long)v - 1);
	}
};

// A failing record ends a read after the records before it, and the next
// read reports the error; a seek or positioned read that has to rebuild
// through it fails and leaves the file at its start.
TEST(SeqFile, FailingRecordStopsReadsAndSeeks)
{
	static const seq_operations ops = {failing_record::start, failing_record::stop, failing_record::next,
					   failing_record::show};
	file f{};
	ASSERT_EQ(seq_open(&f, &ops), 0);
	char buf[64];
	ASSERT_EQ(seq_read(&f, buf, sizeof(buf), &f.f_pos), 15);
	EXPECT_EQ(std::string(buf, 15), "r0\nr1\nr2\nr3\nr4\n");
	EXPECT_EQ(seq_read(&f, buf, sizeof(buf), &f.f_pos), -EIO);
	EXPECT_EQ(f.f_pos, 15);
	EXPECT_EQ(seq_lseek(&f, 3, 0), 3);
	EXPECT_EQ(seq_lseek(&f, 20, 0), -EIO);
	EXPECT_EQ(f.f_pos, 0);
	loff_t pos = 16;
	EXPECT_EQ(seq_read(&f, buf, sizeof(buf), &pos), -EIO);
	EXPECT_EQ(pos, 16);
	// Nothing of the failed rebuild is taken for the state at its offset.
	failing_record::bad = false;
	ASSERT_EQ(seq_read(&f, buf, 3, &pos), 3);
	EXPECT_EQ(std::string(buf, 3), "5\nr");
	failing_record::bad = true;
	ASSERT_EQ(seq_read(&f, buf, 6, &f.f_pos), 6);
	EXPECT_EQ(std::string(buf, 6), "r0\nr1\n");
	seq_release(nullptr, &f);
}

// Seeks from the end, or to before the start, are refused and move nothing.
TEST(SeqFile, SeekRefusesEndOriginAndNegativeOffsets)
{
	static const seq_operations ops = {seq_fixture::start, seq_fixture::stop, seq_fixture::next, seq_fixture::show};
	file f{};
	ASSERT_EQ(seq_open(&f, &ops), 0);
	ASSERT_EQ(seq_lseek(&f, 50, 0), 50);
	EXPECT_EQ(seq_lseek(&f, 0, 2), -EINVAL);
	EXPECT_EQ(seq_lseek(&f, -1, 0), -EINVAL);
	EXPECT_EQ(seq_lseek(&f, -51, 1), -EINVAL);
	EXPECT_EQ(f.f_pos, 50);
	seq_release(nullptr, &f);
}

static const unsigned long bits_a5 = 0xa5;

// What each writer accepts into an 8-byte buffer already holding some
// bytes, and that a refusal marks overflow (count = size) and answers -1.
TEST(SeqFile, WritersFillAndOverflow)
{
	struct step {
		const char *what, *held;
		int (*write)(seq_file *);
		const char *after;	// null: overflow
	};
	static const step steps[] = {
		{"escape writes a blank in octal", "", [](seq_file *m) { return seq_escape(m, "a b", " "); }, "a\\040b"},
		{"a byte may fill the last place", "abcdefg", [](seq_file *m) { return seq_putc(m, 'h'); }, "abcdefgh"},
		{"no byte fits a full buffer", "abcdefgh", [](seq_file *m) { return seq_putc(m, 'i'); }, nullptr},
		{"a string one short of the space fits", "a", [](seq_file *m) { return seq_puts(m, "bcdefg"); }, "abcdefg"},
		{"a string exactly filling the space", "a", [](seq_file *m) { return seq_puts(m, "bcdefgh"); }, nullptr},
		{"bytes exactly filling the space", "a", [](seq_file *m) { return seq_write(m, "bcdefgh", 7); }, nullptr},
		{"escape filling the buffer", "abcdefg", [](seq_file *m) { return seq_escape(m, "h", ""); }, nullptr},
		{"an escape without four bytes", "abcde", [](seq_file *m) { return seq_escape(m, " ", " "); }, nullptr},
		{"printf one short of the space fits", "", [](seq_file *m) { return seq_printf(m, "%d", 1234567); },
		 "1234567"},
		{"printf filling the space", "", [](seq_file *m) { return seq_printf(m, "%d", 12345678); }, nullptr},
		{"a bitmap that fits", "", [](seq_file *m) { return seq_bitmap(m, &bits_a5, 8); }, "a5"},
		{"a bitmap cut at the end", "abc", [](seq_file *m) { return seq_bitmap(m, &bits_a5, 64); }, nullptr},
		{"a bitmap list that fits", "", [](seq_file *m) { return seq_bitmap_list(m, &bits_a5, 6); }, "0,2,5"},
		{"a bitmap list cut at the end", "a", [](seq_file *m) { return seq_bitmap_list(m, &bits_a5, 8); },
		 nullptr},
	};
	for (const step &s : steps) {
		char buf[8];
		seq_file m{};
		m.buf = buf;
		m.size = sizeof(buf);
		m.count = strlen(s.held);
		memcpy(buf, s.held, m.count);
		EXPECT_EQ(s.write(&m), s.after ? 0 : -1) << s.what;
		if (s.after)
			EXPECT_EQ(std::string(buf, m.count), s.after) << s.what;
		else
			EXPECT_EQ(m.count, m.size) << s.what;
	}
}

std::string listing(const seq_operations *ops)
{
	proc_mounts p{};
	p.ns = current_mnt_ns();
	get_fs_root(current->fs, &p.root);
	p.event = p.ns->event;
	file f{};
	f.private_data = &p.m;
	EXPECT_EQ(seq_open(&f, ops), 0);
	p.m.private_ = &p;
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = seq_read(&f, buf, sizeof(buf), &f.f_pos)) > 0)
		out.append(buf, n);
	kfree(p.m.buf);
	path_put(&p.root);
	return out;
}

std::string line_with(const std::string &text, const std::string &needle)
{
	size_t at = text.find(needle);
	if (at == std::string::npos)
		return "";
	size_t from = text.rfind('\n', at);
	from = from == std::string::npos ? 0 : from + 1;
	return text.substr(from, text.find('\n', at) - from);
}

TEST_F(Vfs, MountListings)
{
	ASSERT_EQ(k_mkdir("/t/sp ace"), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/sp ace", "tfs", MS_RDONLY | MS_NOATIME), 0);
	std::string mounts = listing(&mounts_op);
	EXPECT_EQ(line_with(mounts, " /t/sp\\040ace "), "none /t/sp\\040ace tfs ro,noatime 0 0");
	EXPECT_EQ(line_with(mounts, "rootfs"), "rootfs / rootfs rw 0 0");
	std::string info = listing(&mountinfo_op);
	std::string l = line_with(info, " /t/sp\\040ace ");
	EXPECT_NE(l.find(" / /t/sp\\040ace ro,noatime - tfs none ro"), std::string::npos) << l;
	std::string stats = listing(&mountstats_op);
	EXPECT_EQ(line_with(stats, "/t/sp\\040ace"), "no device mounted on /t/sp\\040ace with fstype tfs");
	EXPECT_EQ(k_umount("/t/sp ace"), 0);
	EXPECT_EQ(line_with(listing(&mounts_op), "sp\\040ace"), "");
}

// A remount replaces the per-mount flags but not how the mount propagates:
// a shared mount stays in its peer group, an unbindable one unbindable.
TEST_F(Vfs, RemountKeepsPropagationType)
{
	for (const char *d : {"/t/ra", "/t/rb", "/t/ru", "/t/ru2"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/ra", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/ra/sub"), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/ra", nullptr, MS_SHARED), 0);
	ASSERT_EQ(k_mount("/t/ra", "/t/rb", nullptr, MS_BIND), 0);
	ASSERT_EQ(k_mount("none", "/t/ru", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/ru", nullptr, MS_UNBINDABLE), 0);
	for (unsigned long flags : {MS_REMOUNT | MS_BIND | MS_RDONLY, MS_REMOUNT}) {
		ASSERT_EQ(k_mount(nullptr, "/t/ra", nullptr, flags), 0) << flags;
		ASSERT_EQ(k_mount(nullptr, "/t/ru", nullptr, flags), 0) << flags;
		path a, b;
		ASSERT_EQ(kern_path("/t/ra", 0, &a), 0);
		ASSERT_EQ(kern_path("/t/rb", 0, &b), 0);
		EXPECT_TRUE(a.mnt->mnt_flags & MNT_SHARED) << flags;
		EXPECT_EQ(a.mnt->mnt_group_id, b.mnt->mnt_group_id) << flags;
		path_put(&a);
		path_put(&b);
		std::string l = line_with(listing(&mountinfo_op), " /t/ra ");
		EXPECT_NE(l.find(" shared:"), std::string::npos) << l;
		EXPECT_EQ(k_mount("/t/ru", "/t/ru2", nullptr, MS_BIND), -EINVAL) << flags;
	}
	// Still peers: a mount under one shows up under the other.
	ASSERT_EQ(k_mount("none", "/t/ra/sub", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/ra/sub/seen"), 0);
	EXPECT_EQ(walk("/t/rb/sub/seen", 0), "/t/rb/sub/seen");
	EXPECT_EQ(k_umount("/t/ra/sub"), 0);
}

} // namespace

// The refusals of a move, each on a tree that is otherwise movable.
TEST_F(Vfs, MoveMountRefusals)
{
	for (const char *d : {"/t/mr", "/t/mr/src", "/t/mr/dst", "/t/mr/gone", "/t/mr/sh"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_create("/t/mr/file"), 0);
	ASSERT_EQ(k_mount("none", "/t/mr/src", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/mr/src/in"), 0);
	ASSERT_EQ(k_mount("/t/a/f", "/t/mr/file", nullptr, MS_BIND), 0);
	ASSERT_EQ(k_mount("none", "/t/mr/sh", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/mr/sh/m"), 0);
	ASSERT_EQ(k_mount("none", "/t/mr/sh/m", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/mr/sh", nullptr, MS_SHARED), 0);
	struct {
		const char *src, *dst;
		int want;
	} cases[] = {
		{"/t/mr/src/in", "/t/mr/dst", -EINVAL},	// not a mount root
		{"/", "/t/mr/dst", -EINVAL},		// the namespace root
		{"/t/mr/file", "/t/mr/dst", -EINVAL},	// file onto a directory
		{"/t/mr/src", "/t/mr/file", -EINVAL},	// directory onto a file
		{"/t/mr/sh/m", "/t/mr/dst", -EINVAL},	// parent is shared
		{"/t/mr/src", "/t/mr/src/in", -ELOOP},	// under itself
		{"", "/t/mr/dst", -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(k_mount(c.src, c.dst, nullptr, MS_MOVE), c.want) << c.src << " -> " << c.dst;
	EXPECT_EQ(walk("/t/mr/src/in", 0), "/t/mr/src/in");
	EXPECT_EQ(k_umount("/t/mr/sh/m"), 0);
	EXPECT_EQ(k_umount("/t/mr/sh"), 0);
	EXPECT_EQ(k_umount("/t/mr/file"), 0);
	EXPECT_EQ(k_umount("/t/mr/src"), 0);
}

// An expiry request marks first and unmounts on the second call, unless
// the mount was used in between: any use clears the mark.
TEST_F(Vfs, ExpiryRequests)
{
	ASSERT_EQ(k_mkdir("/t/ex"), 0);
	ASSERT_EQ(k_mount("none", "/t/ex", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/ex/in"), 0);
	EXPECT_EQ(k_umount("/t/ex", MNT_EXPIRE | MNT_DETACH), -EINVAL);
	EXPECT_EQ(k_umount("/t/ex", MNT_EXPIRE | MNT_FORCE), -EINVAL);
	nameidata nd;
	ASSERT_EQ(path_lookup("/t/ex", 0, &nd), 0);
	EXPECT_EQ(k_umount("/t/ex", MNT_EXPIRE), -EBUSY);
	path_put(&nd.path);
	EXPECT_EQ(k_umount("/t/ex", MNT_EXPIRE), -EAGAIN);
	EXPECT_EQ(walk("/t/ex/in", 0), "/t/ex/in");
	EXPECT_EQ(k_umount("/t/ex", MNT_EXPIRE), -EAGAIN);
	EXPECT_EQ(k_umount("/t/ex", MNT_EXPIRE), 0);
	EXPECT_EQ(walk("/t/ex/in", 0), "E-2");
}

// pivot_root from a root that is a mount of its own: the refusals, then a
// put-old reached through a mount below the new root, then back again.
TEST_F(Vfs, PivotRootChecksAndRoundTrip)
{
	ASSERT_EQ(k_mkdir("/t/pv"), 0);
	ASSERT_EQ(k_mount("none", "/t/pv", "tfs", 0), 0);
	for (const char *d : {"/t/pv/new", "/t/pv/side"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/pv/new", "tfs", 0), 0);
	ASSERT_EQ(k_mount("none", "/t/pv/side", "tfs", 0), 0);
	for (const char *d : {"/t/pv/new/sub", "/t/pv/new/sh", "/t/pv/new/dir"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/pv/new/sub", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/pv/new/sub/po"), 0);
	ASSERT_EQ(k_mount("none", "/t/pv/new/sh", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/pv/new/sh/po"), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/pv/new/sh", nullptr, MS_SHARED), 0);

	path old_root, pv;
	ASSERT_EQ(kern_path("/t/pv", 0, &pv), 0);
	get_fs_root(current->fs, &old_root);
	set_fs_root(current->fs, &pv);
	auto pivot = [](const char *n, const char *o) { return (int)sys_pivot_root(n, o); };
	struct {
		const char *new_root, *put_old;
		int want;
	} cases[] = {
		{"/new/dir", "/new/dir", -EINVAL},	// not a mount root
		{"/new", "/side", -EINVAL},		// put-old on a mount outside the new root
		{"/new", "/new/sh/po", -EINVAL},	// put-old on a shared mount
		{"/", "/new/dir", -EBUSY},		// the new root is the root
		{"/new", "/", -EBUSY},			// put-old on the root's mount
		{"/new", "/nowhere", -ENOENT},
	};
	for (auto &c : cases)
		EXPECT_EQ(pivot(c.new_root, c.put_old), c.want) << c.new_root << " " << c.put_old;
	EXPECT_EQ(walk("/new/sub/po", 0), "/new/sub/po");

	ASSERT_EQ(k_umount("/new/sh"), 0);
	ASSERT_EQ(pivot("/new", "/new/sub/po"), 0);
	// Seen from outside: the new root took the old one's place, the old
	// root hangs below it and its mount point there is bare.
	set_fs_root(current->fs, &old_root);
	path_put(&pv);
	EXPECT_EQ(walk("/t/pv/dir", 0), "/t/pv/dir");
	EXPECT_EQ(walk("/t/pv/sub/po/side", 0), "/t/pv/sub/po/side");
	EXPECT_EQ(walk("/t/pv/sub/po/new/dir", 0), "E-2");
	// And back, from the new root: the old one returns, the new one under
	// its former name.
	ASSERT_EQ(kern_path("/t/pv", 0, &pv), 0);
	set_fs_root(current->fs, &pv);
	ASSERT_EQ(pivot("/sub/po", "/sub/po/new"), 0);
	set_fs_root(current->fs, &old_root);
	path_put(&old_root);
	path_put(&pv);
	EXPECT_EQ(walk("/t/pv/new/sub/po", 0), "/t/pv/new/sub/po");
	EXPECT_EQ(walk("/t/pv/new/dir", 0), "/t/pv/new/dir");
	EXPECT_EQ(k_umount("/t/pv/new/sub"), 0);
	EXPECT_EQ(k_umount("/t/pv/new"), 0);
	EXPECT_EQ(k_umount("/t/pv/side"), 0);
	EXPECT_EQ(k_umount("/t/pv"), 0);
}

namespace {
// A shrinkable (automounted) tfs on dir.
int automount_at(const char *dir)
{
	path p;
	if (kern_path(dir, LOOKUP_FOLLOW, &p))
		return -ENOENT;
	vfsmount *m = do_kern_mount("tfs", 0, "none", nullptr);
	int err = IS_ERR(m) ? (int)PTR_ERR(m) : do_add_mount(m, &p, MNT_SHRINKABLE, nullptr);
	path_put(&p);
	return err;
}
} // namespace

// Unmounting takes idle automounts below it first, nested ones leaf by
// leaf; one in use keeps the whole mount busy.
TEST_F(Vfs, UnmountShrinksIdleAutomounts)
{
	ASSERT_EQ(k_mkdir("/t/sk"), 0);
	for (int busy = 0; busy < 2; busy++) {
		SCOPED_TRACE(busy ? "an automount in use" : "idle automounts");
		ASSERT_EQ(k_mount("none", "/t/sk", "tfs", 0), 0);
		ASSERT_EQ(k_mkdir("/t/sk/a"), 0);
		ASSERT_EQ(automount_at("/t/sk/a"), 0);
		ASSERT_EQ(k_mkdir("/t/sk/a/b"), 0);
		ASSERT_EQ(automount_at("/t/sk/a/b"), 0);
		ASSERT_EQ(k_mkdir("/t/sk/a/b/in"), 0);
		path held;
		if (busy) {
			ASSERT_EQ(kern_path("/t/sk/a/b", 0, &held), 0);
		}
		EXPECT_EQ(k_umount("/t/sk"), busy ? -EBUSY : 0);
		if (busy) {
			// The busy leaf and so its parent stay.
			EXPECT_EQ(walk("/t/sk/a/b/in", 0), "/t/sk/a/b/in");
			path_put(&held);
			EXPECT_EQ(k_umount("/t/sk"), 0);
		}
		EXPECT_EQ(walk("/t/sk/a", 0), "E-2");
	}
}

// Mounts expiring in one pass are each taken out of their parent once: a
// second mount's tear-down must not count the first one's parent and
// mount point again.
TEST_F(Vfs, MountsExpiringTogetherLeaveTheirParentAsItWas)
{
	for (const char *d : {"/t/xt", "/t/xt/e1", "/t/xt/e2"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/xt", "tfs", 0), 0);
	for (const char *d : {"/t/xt/e1", "/t/xt/e2"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	LIST_HEAD(expiring);
	for (const char *d : {"/t/xt/e1", "/t/xt/e2"}) {
		path p;
		ASSERT_EQ(kern_path(d, 0, &p), 0);
		vfsmount *m = do_kern_mount("tfs", 0, "none", nullptr);
		ASSERT_FALSE(IS_ERR(m));
		EXPECT_EQ(do_add_mount(m, &p, 0, &expiring), 0) << d;
		path_put(&p);
	}
	mark_mounts_for_expiry(&expiring);	// marks
	mark_mounts_for_expiry(&expiring);	// unmounts both
	EXPECT_TRUE(list_empty(&expiring));
	path parent;
	ASSERT_EQ(kern_path("/t/xt", 0, &parent), 0);
	EXPECT_EQ(parent.mnt->mnt_ghosts, 0);
	for (const char *d : {"/t/xt/e1", "/t/xt/e2"}) {
		path p;
		ASSERT_EQ(kern_path(d, 0, &p), 0);
		EXPECT_EQ(p.mnt, parent.mnt) << d;
		EXPECT_EQ(p.dentry->d_mounted, 0) << d;
		path_put(&p);
		// Mounted again, the place leads into the new mount.
		ASSERT_EQ(k_mount("none", d, "tfs", 0), 0) << d;
		ASSERT_EQ(k_mkdir((std::string(d) + "/in").c_str()), 0) << d;
		ASSERT_EQ(kern_path((std::string(d) + "/in").c_str(), 0, &p), 0) << d;
		EXPECT_NE(p.mnt, parent.mnt) << d;
		path_put(&p);
		EXPECT_EQ(k_umount(d), 0) << d;
	}
	path_put(&parent);
	EXPECT_EQ(k_umount("/t/xt"), 0);
}

// A private copy of a shared tree (collect_mounts) belongs to no peer
// group; dropping it gives back no group id it never had, so the next
// group still gets a real one.
TEST_F(Vfs, CollectedCopyOfASharedTreeIsPrivate)
{
	for (const char *d : {"/t/cm", "/t/cg"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/cm", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/cm/sub"), 0);
	ASSERT_EQ(k_mount("none", "/t/cm/sub", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/cm", nullptr, MS_SHARED | MS_REC), 0);
	path p;
	ASSERT_EQ(kern_path("/t/cm", 0, &p), 0);
	vfsmount *copy = collect_mounts(&p);
	ASSERT_NE(copy, nullptr);
	int copies = 0;
	for (vfsmount *m = copy; m; m = next_mnt(m, copy), copies++) {
		EXPECT_FALSE(m->mnt_flags & MNT_SHARED);
		EXPECT_EQ(m->mnt_group_id, 0);
		EXPECT_EQ(m->mnt_master, nullptr);
		EXPECT_TRUE(list_empty(&m->mnt_share));
	}
	EXPECT_EQ(copies, 2);
	host_log_take();
	drop_collected_mounts(copy);
	EXPECT_EQ(host_log_take().find("ida_remove"), std::string::npos);
	EXPECT_TRUE(list_empty(&p.mnt->mnt_share)) << "the original's group is as it was";
	ASSERT_EQ(k_mount("none", "/t/cg", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/cg", nullptr, MS_SHARED), 0);
	path g;
	ASSERT_EQ(kern_path("/t/cg", 0, &g), 0);
	EXPECT_GT(g.mnt->mnt_group_id, 0);
	EXPECT_NE(g.mnt->mnt_group_id, p.mnt->mnt_group_id);
	path_put(&g);
	path_put(&p);
	EXPECT_EQ(k_umount("/t/cg"), 0);
	EXPECT_EQ(k_umount("/t/cm/sub"), 0);
	EXPECT_EQ(k_umount("/t/cm"), 0);
}

// A recursive bind into a shared mount with a peer and a slave copies the
// tree three times; whichever copy fails, the call answers -ENOMEM and
// leaves every tree, peer group, count and group id as it was.
TEST_F(Vfs, FailedCopyForReceiversLeavesTreesAsTheyWere)
{
	for (const char *d : {"/t/fs", "/t/fp", "/t/fv", "/t/ft", "/t/fg"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_NO_FATAL_FAILURE(shared_with_peer_and_slave("/t/fs", {"/t/fs/dir"}, "/t/fp", "/t/fv"));
	// The tree bound: a shared root with two submounts.
	ASSERT_EQ(k_mount("none", "/t/ft", "tfs", 0), 0);
	for (const char *d : {"/t/ft/m1", "/t/ft/m2"}) {
		ASSERT_EQ(k_mkdir(d), 0) << d;
		ASSERT_EQ(k_mount("none", d, "tfs", 0), 0) << d;
	}
	ASSERT_EQ(k_mount(nullptr, "/t/ft", nullptr, MS_SHARED), 0);
	ASSERT_EQ(k_mount("none", "/t/fg", "tfs", 0), 0);

	path rs, rt, dir;
	ASSERT_EQ(kern_path("/t/fs", 0, &rs), 0);
	ASSERT_EQ(kern_path("/t/ft", 0, &rt), 0);
	ASSERT_EQ(kern_path("/t/fs/dir", 0, &dir), 0);
	auto ring = [](vfsmount *m) {
		int n = 0;
		for (list_head *l = m->mnt_share.next; l != &m->mnt_share; l = l->next)
			n++;
		return n;
	};
	auto next_group_id = [] {
		EXPECT_EQ(k_mount(nullptr, "/t/fg", nullptr, MS_SHARED), 0);
		path g;
		EXPECT_EQ(kern_path("/t/fg", 0, &g), 0);
		int id = g.mnt->mnt_group_id;
		path_put(&g);
		EXPECT_EQ(k_mount(nullptr, "/t/fg", nullptr, MS_PRIVATE), 0);
		return id;
	};
	const int rs_count = atomic_read(&rs.mnt->mnt_count), rt_count = atomic_read(&rt.mnt->mnt_count);
	const int rs_ring = ring(rs.mnt), rt_ring = ring(rt.mnt), rs_slaves = !list_empty(&rs.mnt->mnt_slave_list);
	const int group_id = next_group_id();
	host_log_take();
	int fail_at = 1;
	for (;; fail_at++) {
		SCOPED_TRACE("copy " + std::to_string(fail_at) + " fails");
		kstrdup_fail_in = fail_at;
		int err = k_mount("/t/ft", "/t/fs/dir", nullptr, MS_BIND | MS_REC);
		const bool failed = kstrdup_fail_in == 0;
		kstrdup_fail_in = 0;
		if (!failed) {
			EXPECT_EQ(err, 0);
			break;
		}
		EXPECT_EQ(err, -ENOMEM);
		EXPECT_EQ(dir.dentry->d_mounted, 0);
		for (const char *d : {"/t/fs/dir/m1", "/t/fp/dir/m1", "/t/fv/dir/m1"})
			EXPECT_EQ(walk(d, 0), "E-2") << d;
		EXPECT_EQ(atomic_read(&rs.mnt->mnt_count), rs_count);
		EXPECT_EQ(atomic_read(&rt.mnt->mnt_count), rt_count);
		EXPECT_EQ(ring(rs.mnt), rs_ring);
		EXPECT_EQ(ring(rt.mnt), rt_ring);
		EXPECT_EQ(!list_empty(&rs.mnt->mnt_slave_list), rs_slaves);
		EXPECT_EQ(rs.mnt->mnt_ghosts, 0);
		EXPECT_EQ(next_group_id(), group_id) << "no group id kept by the failed copies";
		EXPECT_EQ(host_log_take(), "");
	}
	EXPECT_EQ(fail_at, 10) << "three copies of three mounts";
	for (const char *d : {"/t/fs/dir/m1", "/t/fp/dir/m2", "/t/fv/dir/m1"})
		EXPECT_NE(walk(d, 0), "E-2") << d;
	path_put(&dir);
	path_put(&rt);
	path_put(&rs);
	// The bound copy is a peer of /t/ft: its unmounts reach the originals.
	EXPECT_EQ(k_umount("/t/fs/dir/m1"), 0);
	EXPECT_EQ(k_umount("/t/fs/dir/m2"), 0);
	EXPECT_EQ(walk("/t/ft/m1/..", 0), "/t/ft");
	EXPECT_EQ(k_umount("/t/ft/m1"), -EINVAL);
	EXPECT_EQ(k_umount("/t/fs/dir"), 0);
	for (const char *d : {"/t/fv", "/t/fp", "/t/fs", "/t/ft", "/t/fg"})
		EXPECT_EQ(k_umount(d), 0) << d;
}

// A mount point must be held by its caller: one with no reference left is
// a fatal error, not a mount on memory that may be freed.
TEST_F(Vfs, MountPointWithoutReferenceIsFatal)
{
	ASSERT_EQ(k_mkdir("/t/zc"), 0);
	path p;
	ASSERT_EQ(kern_path("/t/zc", 0, &p), 0);
	vfsmount *child = do_kern_mount("tfs", 0, "none", nullptr);
	ASSERT_FALSE(IS_ERR(child));
	const int held = atomic_read(&p.dentry->d_count);
	atomic_set(&p.dentry->d_count, 0);
	EXPECT_DEATH(mnt_set_mountpoint(p.mnt, p.dentry, child), "");
	atomic_set(&p.dentry->d_count, held);
	mntput(child);
	path_put(&p);
}

// A namespace copy for a context whose root and working directory are on
// one mount moves both to the copy, each with its own reference, and the
// original loses both. Whichever mount's copy fails, the call answers
// -ENOMEM and every count, peer group and expiry list is as it was.
TEST_F(Vfs, NamespaceCopyMovesReferencesOrLeavesAll)
{
	for (const char *d : {"/t/nc", "/t/nc/s", "/t/nc/e"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/nc", "tfs", 0), 0);
	for (const char *d : {"/t/nc/s", "/t/nc/e", "/t/nc/w"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	// e is copied before s, so that a failure at s finds e's copy on the
	// expiry list.
	ASSERT_EQ(k_mount("none", "/t/nc/e", "tfs", 0), 0);
	ASSERT_EQ(k_mount("none", "/t/nc/s", "tfs", 0), 0);
	ASSERT_EQ(k_mount(nullptr, "/t/nc/s", nullptr, MS_SHARED), 0);
	path nc, s, e, w;
	ASSERT_EQ(kern_path("/t/nc/w", 0, &w), 0);
	ASSERT_EQ(kern_path("/t/nc/s", 0, &s), 0);
	ASSERT_EQ(kern_path("/t/nc/e", 0, &e), 0);
	LIST_HEAD(expiring);
	list_add(&e.mnt->mnt_expire, &expiring);
	nc = {w.mnt, w.mnt->mnt_root};

	fs_struct *fs = copy_fs_struct(current->fs);
	ASSERT_NE(fs, nullptr);
	set_fs_root(fs, &nc);
	set_fs_pwd(fs, &w);
	mnt_namespace *ns = current_mnt_ns();
	const int ns_count = atomic_read(&ns->count), nc_count = atomic_read(&nc.mnt->mnt_count);
	const int s_count = atomic_read(&s.mnt->mnt_count), e_count = atomic_read(&e.mnt->mnt_count);
	host_log_take();
	for (int fail_at = 1;; fail_at++) {
		SCOPED_TRACE("copy " + std::to_string(fail_at) + " fails");
		kstrdup_fail_in = fail_at;
		mnt_namespace *copy = copy_mnt_ns(CLONE_NEWNS, ns, fs);
		const bool failed = kstrdup_fail_in == 0;
		kstrdup_fail_in = 0;
		if (!failed) {
			ASSERT_FALSE(IS_ERR(copy));
			path r, p;
			get_fs_root(fs, &r);
			get_fs_pwd(fs, &p);
			EXPECT_EQ(r.mnt->mnt_ns, copy);
			EXPECT_EQ(p.mnt, r.mnt);
			EXPECT_EQ(p.dentry, w.dentry);
			EXPECT_EQ(atomic_read(&r.mnt->mnt_count), 1 + 2 + 2 + 2) << "tree, two children, context twice, ours twice";
			path_put(&p);
			path_put(&r);
			EXPECT_EQ(atomic_read(&nc.mnt->mnt_count), nc_count - 2);
			EXPECT_EQ(atomic_read(&ns->count), ns_count);
			free_fs_struct(fs);
			put_mnt_ns(copy);
			EXPECT_EQ(expiring.next, &e.mnt->mnt_expire);
			EXPECT_EQ(expiring.prev, &e.mnt->mnt_expire);
			break;
		}
		ASSERT_TRUE(IS_ERR(copy));
		EXPECT_EQ(PTR_ERR(copy), -ENOMEM);
		EXPECT_EQ(atomic_read(&ns->count), ns_count);
		path r;
		get_fs_root(fs, &r);
		EXPECT_EQ(r.mnt, nc.mnt);
		path_put(&r);
		EXPECT_EQ(atomic_read(&nc.mnt->mnt_count), nc_count);
		EXPECT_EQ(atomic_read(&s.mnt->mnt_count), s_count);
		EXPECT_EQ(atomic_read(&e.mnt->mnt_count), e_count);
		EXPECT_TRUE(list_empty(&s.mnt->mnt_share));
		EXPECT_EQ(e.mnt->mnt_expire.next, &expiring);
		EXPECT_EQ(expiring.next, &e.mnt->mnt_expire);
		EXPECT_EQ(host_log_take(), "");
	}
	list_del_init(&e.mnt->mnt_expire);
	path_put(&e);
	path_put(&s);
	path_put(&w);
	EXPECT_EQ(k_umount("/t/nc/e"), 0);
	EXPECT_EQ(k_umount("/t/nc/s"), 0);
	EXPECT_EQ(k_umount("/t/nc"), 0);
}

// An automount on a place inside a lazily unmounted tree, which belongs to
// no namespace any more, is refused.
TEST_F(Vfs, AutomountInALazilyUnmountedTreeIsRefused)
{
	ASSERT_EQ(k_mkdir("/t/lz"), 0);
	ASSERT_EQ(k_mount("none", "/t/lz", "tfs", 0), 0);
	ASSERT_EQ(k_mkdir("/t/lz/in"), 0);
	path p;
	ASSERT_EQ(kern_path("/t/lz/in", 0, &p), 0);
	ASSERT_EQ(k_umount("/t/lz", MNT_DETACH), 0);
	ASSERT_EQ(p.mnt->mnt_ns, nullptr);
	vfsmount *m = do_kern_mount("tfs", 0, "none", nullptr);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_EQ(do_add_mount(m, &p, MNT_SHRINKABLE, nullptr), -EINVAL);
	EXPECT_EQ(p.dentry->d_mounted, 0);
	path_put(&p);
}

// A namespace whose root is a directory of a file system: a rename can
// move a submount's place out of that directory, and the copy then leaves
// that submount out. The walk pairing originals with copies steps over it,
// so every copy joins the new namespace and the context's paths move to
// the right copies.
TEST_F(Vfs, NamespaceCopyStepsOverAMountMovedOutOfTheRoot)
{
	for (const char *d : {"/t/cw"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/cw", "tfs", 0), 0);
	for (const char *d : {"/t/cw/sub", "/t/cw/sub/a", "/t/cw/sub/a/b", "/t/cw/sub/c"})
		ASSERT_EQ(k_mkdir(d), 0) << d;
	ASSERT_EQ(k_mount("none", "/t/cw/sub/a/b", "tfs", 0), 0);
	ASSERT_EQ(k_mount("none", "/t/cw/sub/c", "tfs", 0), 0);
	path sub;
	ASSERT_EQ(kern_path("/t/cw/sub", 0, &sub), 0);
	vfsmount *tree = collect_mounts(&sub);
	ASSERT_NE(tree, nullptr);
	ASSERT_EQ(k_rename("/t/cw/sub/a", "/t/cw/a"), 0);
	mnt_namespace *ns = create_mnt_ns(tree);
	ASSERT_FALSE(IS_ERR(ns));
	vfsmount *moved = next_mnt(tree, tree), *kept = next_mnt(moved, tree);
	ASSERT_NE(kept, nullptr);
	ASSERT_EQ(next_mnt(kept, tree), nullptr);

	fs_struct *fs = copy_fs_struct(current->fs);
	ASSERT_NE(fs, nullptr);
	path root = {tree, tree->mnt_root}, pwd = {kept, kept->mnt_root};
	set_fs_root(fs, &root);
	set_fs_pwd(fs, &pwd);
	mnt_namespace *copy = copy_mnt_ns(CLONE_NEWNS, ns, fs);
	ASSERT_FALSE(IS_ERR(copy));
	int copies = 0;
	for (vfsmount *m = copy->root; m; m = next_mnt(m, copy->root), copies++)
		EXPECT_EQ(m->mnt_ns, copy);
	EXPECT_EQ(copies, 2) << "the moved-away submount is not copied";
	path p;
	get_fs_root(fs, &p);
	EXPECT_EQ(p.mnt, copy->root);
	path_put(&p);
	get_fs_pwd(fs, &p);
	EXPECT_EQ(p.mnt->mnt_root, kept->mnt_root);
	EXPECT_EQ(p.mnt->mnt_ns, copy);
	path_put(&p);
	free_fs_struct(fs);
	put_mnt_ns(copy);
	put_mnt_ns(ns);
	path_put(&sub);
	EXPECT_EQ(k_umount("/t/cw/a/b"), 0);
	EXPECT_EQ(k_umount("/t/cw/sub/c"), 0);
	EXPECT_EQ(k_umount("/t/cw"), 0);
}
