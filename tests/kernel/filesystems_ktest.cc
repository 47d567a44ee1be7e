// The file-system type registry: names are unique (a second type of a
// name, or a type twice, is refused), a name with a subtype finds only a
// type that takes one, and the listings (the "filesystems" text, the
// start-up list and sysfs(2)) agree on order and columns.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

extern "C" int filesystems_proc_show(seq_file *m, void *);

namespace {

int kt_get_sb(fs_type *, int, const char *, void *, vfsmount *) { return -ENODEV; }
void kt_kill_sb(super_block *) {}

fs_type kt_nodev = {.name = "ktreg", .get_sb = kt_get_sb, .kill_sb = kt_kill_sb};
fs_type kt_dev = {.name = "ktreg-dev", .fs_flags = FS_REQUIRES_DEV, .get_sb = kt_get_sb, .kill_sb = kt_kill_sb};
fs_type kt_sub = {.name = "ktreg-sub", .fs_flags = FS_HAS_SUBTYPE, .get_sb = kt_get_sb, .kill_sb = kt_kill_sb};
fs_type kt_twin = {.name = "ktreg", .get_sb = kt_get_sb, .kill_sb = kt_kill_sb};
fs_type kt_short = {.name = "ktre", .get_sb = kt_get_sb, .kill_sb = kt_kill_sb};

// The 0-based line of text in a listing, -1 when absent.
int line_of(const char *list, const char *line)
{
	int n = 0;
	size_t len = strlen(line);
	for (const char *p = list; *p; n++) {
		if (strncmp(p, line, len) == 0)
			return n;
		const char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	return -1;
}

} // namespace

KTEST(fs_type_registry_names_and_listings)
{
	kernel_uaccess_scope ds;
	KEXPECT(register_filesystem(&kt_nodev) == 0);
	KEXPECT(register_filesystem(&kt_dev) == 0);
	KEXPECT(register_filesystem(&kt_sub) == 0);
	// A second type of a taken name, and a registered type again, whether
	// last in the list or not.
	KEXPECT(register_filesystem(&kt_twin) == -EBUSY && !kt_twin.next);
	KEXPECT(register_filesystem(&kt_sub) == -EBUSY);
	KEXPECT(register_filesystem(&kt_nodev) == -EBUSY);
	KEXPECT(unregister_filesystem(&kt_twin) == -EINVAL);

	// Names match whole: a prefix of a taken name is a name of its own.
	KEXPECT(register_filesystem(&kt_short) == 0);
	KEXPECT(unregister_filesystem(&kt_short) == 0);
	fs_type *fs = get_fs_type("ktreg");
	KEXPECT(fs == &kt_nodev);
	if (fs)
		put_filesystem(fs);
	fs = get_fs_type("ktreg-sub.inner");
	KEXPECT(fs == &kt_sub);
	if (fs)
		put_filesystem(fs);
	fs = get_fs_type("ktreg.inner");
	KEXPECT(!fs);
	if (fs)
		put_filesystem(fs);

	// The start-up list and the procfs text: "nodev" or nothing, a tab,
	// the name, in registration order.
	char *list = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	char *text = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	KEXPECT(list && text);
	if (list && text) {
		int len = get_filesystem_list(list);
		KEXPECT(len > 0 && len == (int)strlen(list));
		seq_file m = {};
		m.buf = text;
		m.size = PAGE_SIZE - 1;
		KEXPECT(filesystems_proc_show(&m, nullptr) == 0 && m.count < m.size);
		text[m.count] = 0;
		KEXPECT(strcmp(list, text) == 0);
		int a = line_of(text, "nodev\tktreg\n");
		int b = line_of(text, "\tktreg-dev\n");
		int c = line_of(text, "nodev\tktreg-sub\n");
		KEXPECT(a >= 0 && b == a + 1 && c == b + 1);

		// sysfs(2): a name's index, an index's name, the count.
		long count = sys_sysfs(3, 0, 0);
		long lines = 0;
		for (const char *p = text; *p; p++)
			lines += *p == '\n';
		KEXPECT(count == lines && count > c);
		KEXPECT(sys_sysfs(1, (unsigned long)"ktreg-dev", 0) == b);
		KEXPECT(sys_sysfs(1, (unsigned long)"ktreg-d", 0) == -EINVAL);
		char name[32] = "";
		KEXPECT(sys_sysfs(2, (unsigned long)b, (unsigned long)name) == 0 && strcmp(name, "ktreg-dev") == 0);
		// The index is a 32-bit number: high bits are not part of it.
		memset(name, 0, sizeof(name));
		KEXPECT(sys_sysfs(2, (1UL << 32) | (unsigned long)c, (unsigned long)name) == 0 &&
			strcmp(name, "ktreg-sub") == 0);
		KEXPECT(sys_sysfs(2, (unsigned long)count, (unsigned long)name) == -EINVAL);
		KEXPECT(sys_sysfs(0, 0, 0) == -EINVAL && sys_sysfs(4, 0, 0) == -EINVAL);
	}
	kfree(text);
	kfree(list);

	KEXPECT(unregister_filesystem(&kt_sub) == 0 && !kt_sub.next);
	KEXPECT(unregister_filesystem(&kt_dev) == 0 && !kt_dev.next);
	KEXPECT(unregister_filesystem(&kt_nodev) == 0 && !kt_nodev.next);
	KEXPECT(unregister_filesystem(&kt_nodev) == -EINVAL);
	KEXPECT(sys_sysfs(1, (unsigned long)"ktreg", 0) == -EINVAL);
}
