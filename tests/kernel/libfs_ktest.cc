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
#include "vorix/slab.h"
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

KTEST_THREADED(dcache_readdir_keeps_its_place_at_any_position)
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

	// One record per call: each name once, newest first, while names
	// come and go around the reader's place.
	KEXPECT(sys_mkdir("/ktest-libfs-dir/b", 0755) == 0);
	KEXPECT(sys_mkdir("/ktest-libfs-dir/c", 0755) == 0);
	fd = (int)sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(fd >= 0);
	if (fd >= 0) {
		char seen[128] = "";
		static char rec[32];
		for (int calls = 0; calls < 16; calls++) {
			long n = sys_getdents64(fd, rec, sizeof(rec));
			if (n <= 0) {
				KEXPECT(n == 0);
				break;
			}
			user_dirent64 *d = (user_dirent64 *)rec;
			KEXPECT(d->d_reclen == n);
			if (seen[0])
				strlcat(seen, " ", sizeof(seen));
			strlcat(seen, d->d_name, sizeof(seen));
			// A new name lands at the head, behind the reader, and is
			// not listed; the one just read going away loses nothing.
			if (!strcmp(d->d_name, "b")) {
				KEXPECT(sys_rmdir("/ktest-libfs-dir/b") == 0);
				KEXPECT(sys_mkdir("/ktest-libfs-dir/d", 0755) == 0);
			}
		}
		KEXPECT(strcmp(seen, ". .. c b child") == 0);
		if (strcmp(seen, ". .. c b child"))
			printk("ktest: one at a time lists \"%s\"\n", seen);
		KEXPECT(sys_close(fd) == 0);
	}
	KEXPECT(sys_rmdir("/ktest-libfs-dir/c") == 0);
	KEXPECT(sys_rmdir("/ktest-libfs-dir/d") == 0);
	KEXPECT(sys_rmdir("/ktest-libfs-dir/child") == 0);
	KEXPECT(sys_rmdir(dir) == 0);
}

namespace {

int attr_gets;
int attr_get(void *data, u64 *val)
{
	attr_gets++;
	*val = *(u64 *)data;
	return 0;
}
int attr_set(void *data, u64 val)
{
	*(u64 *)data = val;
	return 0;
}

} // namespace

KTEST(simple_attr_and_transaction_files)
{
	kernel_uaccess_scope ds;
	inode *ino = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
	file *f = (file *)kzalloc(sizeof(file), GFP_KERNEL);
	KEXPECT(ino && f);
	if (!ino || !f) {
		kfree(f);
		kfree(ino);
		return;
	}
	u64 value = 1234;
	ino->i_private = &value;
	char buf[32];
	loff_t pos = 0;

	// One get per read from the start; a read further on continues the
	// same text; a write parses any base.
	attr_gets = 0;
	KEXPECT(simple_attr_open(ino, f, attr_get, attr_set, "%llu\n") == 0);
	KEXPECT(simple_attr_read(f, buf, 2, &pos) == 2 && memcmp(buf, "12", 2) == 0 && pos == 2);
	value = 99;
	KEXPECT(simple_attr_read(f, buf, sizeof(buf), &pos) == 3 && memcmp(buf, "34\n", 3) == 0 && pos == 5);
	KEXPECT(simple_attr_read(f, buf, sizeof(buf), &pos) == 0 && attr_gets == 1);
	const struct {
		const char *text;
		u64 stored;
	} writes[] = {{"0x10", 16}, {"010", 8}, {"-1", ~0ULL}, {"77 trailing", 77}};
	for (const auto &w : writes)
		KEXPECT(simple_attr_write(f, w.text, strlen(w.text), &pos) == (ssize_t)strlen(w.text) &&
			value == w.stored);
	pos = 0;
	KEXPECT(simple_attr_read(f, buf, sizeof(buf), &pos) == 3 && memcmp(buf, "77\n", 3) == 0 && attr_gets == 2);
	KEXPECT(simple_attr_release(ino, f) == 0);
	KEXPECT(simple_attr_open(ino, f, nullptr, nullptr, "%llu\n") == 0);
	pos = 0;
	KEXPECT(simple_attr_read(f, buf, sizeof(buf), &pos) == -EACCES);
	KEXPECT(simple_attr_write(f, "1", 1, &pos) == -EACCES && value == 77);
	KEXPECT(simple_attr_release(ino, f) == 0);

	// Transaction files: one request per open, no answer before it is set.
	static char request[4096];
	memset(request, 'r', sizeof(request));
	f->private_data = nullptr;
	pos = 0;
	KEXPECT(simple_transaction_read(f, buf, sizeof(buf), &pos) == 0);
	KEXPECT(simple_transaction_get(f, request, 4088) == ERR_PTR(-EFBIG) && !f->private_data);
	char *data = simple_transaction_get(f, request, 4087);
	KEXPECT(!IS_ERR(data) && data[0] == 'r' && data[4086] == 'r' && data[4087] == 0);
	KEXPECT(simple_transaction_get(f, request, 1) == ERR_PTR(-EBUSY));
	KEXPECT(simple_transaction_read(f, buf, sizeof(buf), &pos) == 0);
	if (!IS_ERR(data)) {
		memcpy(data, "answer", 6);
		simple_transaction_set(f, 6);
		KEXPECT(simple_transaction_read(f, buf, 4, &pos) == 4 && memcmp(buf, "answ", 4) == 0);
		KEXPECT(simple_transaction_read(f, buf, sizeof(buf), &pos) == 2 && memcmp(buf, "er", 2) == 0);
		KEXPECT(simple_transaction_read(f, buf, sizeof(buf), &pos) == 0);
	}
	KEXPECT(simple_transaction_release(ino, f) == 0);

	// Reads from a buffer: a negative position is refused, a position
	// past the end reads nothing.
	pos = -1;
	KEXPECT(simple_read_from_buffer(buf, 4, &pos, "abc", 3) == -EINVAL && pos == -1);
	pos = 5;
	KEXPECT(simple_read_from_buffer(buf, 4, &pos, "abc", 3) == 0 && pos == 5);
	pos = -1;
	KEXPECT(memory_read_from_buffer(buf, 4, &pos, "abc", 3) == -EINVAL);
	pos = 1;
	KEXPECT(memory_read_from_buffer(buf, 4, &pos, "abc", 3) == 2 && memcmp(buf, "bc", 2) == 0 && pos == 3);
	kfree(f);
	kfree(ino);
}
