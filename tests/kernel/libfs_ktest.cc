// The simple-file-system library: a super block from a file table (an
// allocation failure part-way through takes back every file made before
// it; an entry at index 1 is still created), and directories read from
// the dentry cache at positions past 32 bits.
#include "vorix/dirent_abi.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"
#include "vorix/vmalloc.h"
#include "ktest_log.h"

namespace {

int ktlibfs_get_sb(fs_type *, int, const char *, void *, vfsmount *) { return -ENODEV; }

fs_type ktlibfs_type = {
	.name = "ktest-libfs",
	.get_sb = ktlibfs_get_sb,
	.kill_sb = kill_litter_super,
};

constinit const file_operations ktlibfs_fops = {};

bool no_inodes(super_block *s)
{
	spin_guard g(&inode_lock);
	return list_empty(&s->s_inodes);
}

} // namespace

KTEST_THREADED(simple_fill_super_failure_takes_back_its_files)
{
	// A name longer than the largest block the page allocator hands out:
	// one page of 'a' mapped again and again, then one starting with the
	// terminator, so its dentry's name cannot be allocated.
	const unsigned n = (1u << (MAX_ORDER - 1)) + 1;
	page *fill = alloc_page(GFP_KERNEL), *end = alloc_page(GFP_KERNEL);
	page **pages = (page **)vmalloc(n * sizeof(page *));
	KEXPECT(fill && end && pages);
	if (!fill || !end || !pages)
		return;
	memset(page_address(fill), 'a', PAGE_SIZE);
	memset(page_address(end), 0, PAGE_SIZE);
	for (unsigned i = 0; i < n - 1; i++)
		pages[i] = fill;
	pages[n - 1] = end;
	const char *huge = (const char *)vmap(pages, n, VM_MAP, PAGE_KERNEL);
	KEXPECT(huge);
	KEXPECT(register_filesystem(&ktlibfs_type) == 0);

	if (huge) {
		const tree_descr files[] = {
			{nullptr}, {nullptr}, {"first", &ktlibfs_fops, 0644},
			{"second", &ktlibfs_fops, 0600}, {huge, &ktlibfs_fops, 0644}, {""},
		};
		super_block *s = sget(&ktlibfs_type, nullptr, set_anon_super, nullptr);
		KEXPECT(!IS_ERR(s));
		if (!IS_ERR(s)) {
			KEXPECT(simple_fill_super(s, 0x6b74, files) == -ENOMEM);
			KEXPECT(!s->s_root);
			// Files left behind would outlive the super block torn down
			// here; keep it for good then rather than free it under them.
			bool clean = no_inodes(s);
			KEXPECT(clean);
			if (clean)
				deactivate_locked_super(s);
		}
		vunmap(huge);
	}

	// An entry at index 1 shares the root's number and is still made.
	static const tree_descr one[] = {{nullptr}, {"one", &ktlibfs_fops, 0400}, {""}};
	super_block *s = sget(&ktlibfs_type, nullptr, set_anon_super, nullptr);
	KEXPECT(!IS_ERR(s));
	if (!IS_ERR(s)) {
		unsigned from = log_end;
		KEXPECT(simple_fill_super(s, 0x6b74, one) == 0);
		KEXPECT(logged_since(from, "simple_fill_super: ktest-libfs passed in a files arraywith an index of 1!\n"));
		dentry *root = s->s_root;
		KEXPECT(root && root->d_inode->i_ino == 1);
		qstr name = {0, 3, (const unsigned char *)"one"};
		dentry *d = root ? d_hash_and_lookup(root, &name) : nullptr;
		KEXPECT(d && d->d_inode && d->d_inode->i_ino == 1 && d->d_inode->i_mode == (S_IFREG | 0400));
		dput(d);
		deactivate_locked_super(s);
	}

	KEXPECT(unregister_filesystem(&ktlibfs_type) == 0);
	vfree(pages);
	__free_page(end);
	__free_page(fill);
}

namespace {

// The names getdents64 gives from the descriptor's position on, joined
// by spaces; -1 when the call fails.
long read_names(int fd, char *out, size_t outlen)
{
	static char buf[512];
	out[0] = 0;
	long n = sys_getdents64(fd, buf, sizeof(buf));
	if (n < 0)
		return n;
	for (long off = 0; off < n;) {
		user_dirent64 *d = (user_dirent64 *)(buf + off);
		if (out[0])
			strlcat(out, " ", outlen);
		strlcat(out, d->d_name, outlen);
		off += d->d_reclen;
	}
	return n;
}

} // namespace

KTEST_THREADED(dcache_readdir_positions_past_32_bits_list_no_dots)
{
	if (!current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	const char *dir = "/ktest-libfs-dir";
	KEXPECT(sys_mkdir(dir, 0755) == 0);
	KEXPECT(sys_mkdir("/ktest-libfs-dir/child", 0755) == 0);
	int fd = (int)sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(fd >= 0);
	if (fd >= 0) {
		char names[128];
		KEXPECT(read_names(fd, names, sizeof(names)) > 0 && strcmp(names, ". .. child") == 0);
		// Past the last entry, at any width of position, nothing is left.
		const long far[] = {3, 1L << 32, (1L << 32) + 1, (1L << 33) + 2};
		for (long pos : far) {
			KEXPECT(sys_lseek(fd, pos, 0) == pos);
			long n = read_names(fd, names, sizeof(names));
			KEXPECT(n == 0);
			if (n)
				printk("ktest: position %ld lists \"%s\"\n", pos, names);
		}
		KEXPECT(sys_lseek(fd, 2, 0) == 2);
		KEXPECT(read_names(fd, names, sizeof(names)) > 0 && strcmp(names, "child") == 0);
		KEXPECT(sys_close(fd) == 0);
	}
	KEXPECT(sys_rmdir("/ktest-libfs-dir/child") == 0);
	KEXPECT(sys_rmdir(dir) == 0);
}
