// Per-CPU counters folding at their batch, and sysfs attribute files
// through the real VFS: a show that overruns its page is cut, a long
// write reaches store as one page-limited value, a file removed under
// an open descriptor answers -ENODEV while poll reports it changed, and
// links read back as paths relative to their directory; group file calls
// on a kobject without directory fail cleanly; a listing holds one
// reference on where it stopped; a released record gives its security
// label back.
#include "asm/thread_info.h"
#include "fs/sysfs/sysfs.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/firmware.h"
#include "vorix/module.h"
#include "vorix/pci.h"
#include "vorix/percpu.h"
#include "vorix/fcntl.h"
#include "vorix/kobject.h"
#include "vorix/ktest.h"
#include "vorix/percpu_counter.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

extern "C" long sys_umount(char *name, int flags);

namespace {

size_t stored_len;
char stored_head[8];

ssize_t big_show(kobject *, kobj_attribute *, char *buf)
{
	memset(buf, 'x', 4096);
	return 5000;
}
ssize_t big_store(kobject *, kobj_attribute *, const char *buf, size_t count)
{
	stored_len = count;
	memcpy(stored_head, buf, sizeof(stored_head));
	return (ssize_t)count;
}
kobj_attribute big_attr = __ATTR(big, 0644, big_show, big_store);

} // namespace

KTEST(percpu_counter_folds_at_its_batch)
{
	percpu_counter c;
	KEXPECT(percpu_counter_init(&c, 0) == 0);
	__percpu_counter_add(&c, 31, 32);
	KEXPECT(percpu_counter_read(&c) == 0);
	KEXPECT(percpu_counter_sum(&c) == 31);
	__percpu_counter_add(&c, 1, 32);
	KEXPECT(percpu_counter_read(&c) == 32);
	__percpu_counter_add(&c, -40, 32);
	KEXPECT(percpu_counter_read(&c) == -8);
	percpu_counter_set(&c, 5);
	KEXPECT(percpu_counter_sum(&c) == 5);
	percpu_counter_destroy(&c);
	percpu_counter_destroy(&c);	// a second destroy does nothing
	KEXPECT(percpu_counter_batch == 32);
}

KTEST(sysfs_attribute_page_rules)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kobject *k = kobject_create_and_add("ktest-attr", kernel_kobj);
	KEXPECT(k != nullptr);
	if (!k)
		return;
	KEXPECT(sysfs_create_file(k, &big_attr.attr) == 0);
	(void)sys_mkdir("/ktest-sys", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-sys", (char *)"sysfs", 0, nullptr) == 0);

	long fd = sys_open("/ktest-sys/kernel/ktest-attr/big", O_RDWR, 0);
	KEXPECT(fd >= 0);
	static char buf[8192];
	long total = 0, n;
	while ((n = sys_read((unsigned)fd, buf + total, 1000)) > 0)
		total += n;
	KEXPECT(total == 4095);

	// One store per write, of at most a page less one byte.
	memset(buf, 'y', 6000);
	KEXPECT(sys_write((unsigned)fd, buf, 6000) == 4095);
	KEXPECT(stored_len == 4095 && stored_head[0] == 'y');

	// Removed under the open descriptor: no owner call any more.
	sysfs_remove_file(k, &big_attr.attr);
	(void)sys_lseek((unsigned)fd, 0, 0);
	KEXPECT(sys_read((unsigned)fd, buf, 10) == -ENODEV);
	pollfd p = {.fd = (int)fd, .events = POLLIN | POLLPRI, .revents = 0};
	KEXPECT(sys_poll(&p, 1, 0) == 1);
	KEXPECT((p.revents & (POLLERR | POLLPRI)) == (POLLERR | POLLPRI));
	(void)sys_close((unsigned)fd);
	KEXPECT(sys_open("/ktest-sys/kernel/ktest-attr/big", O_RDONLY, 0) == -ENOENT);

	(void)sys_umount((char *)"/ktest-sys", 0);
	(void)sys_rmdir("/ktest-sys");
	kobject_put(k);
}

namespace {
char gen_char = 'a';
ssize_t gen_show(kobject *, kobj_attribute *, char *buf)
{
	memset(buf, gen_char, 4);
	buf[4] = '\n';
	return 5;
}
kobj_attribute gen_attr = __ATTR(gen, 0444, gen_show, nullptr);
} // namespace

// A reader part-way through a value, once poll has told it the attribute
// changed, reads on into the new value without seeking back; with no
// change poll says nothing.
KTEST(sysfs_poll_after_notify_refills_mid_read)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kobject *k = kobject_create_and_add("ktest-gen", kernel_kobj);
	KEXPECT(k != nullptr);
	if (!k)
		return;
	gen_char = 'a';
	KEXPECT(sysfs_create_file(k, &gen_attr.attr) == 0);
	(void)sys_mkdir("/ktest-sysn", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-sysn", (char *)"sysfs", 0, nullptr) == 0);

	long fd = sys_open("/ktest-sysn/kernel/ktest-gen/gen", O_RDONLY, 0);
	KEXPECT(fd >= 0);
	char buf[8] = {};
	KEXPECT(sys_read((unsigned)fd, buf, 2) == 2 && memcmp(buf, "aa", 2) == 0);
	pollfd p = {.fd = (int)fd, .events = POLLIN | POLLPRI, .revents = 0};
	KEXPECT(sys_poll(&p, 1, 0) == 1 && !(p.revents & POLLPRI));

	gen_char = 'b';
	sysfs_notify(k, nullptr, "gen");
	p.revents = 0;
	KEXPECT(sys_poll(&p, 1, 0) == 1);
	KEXPECT((p.revents & (POLLERR | POLLPRI)) == (POLLERR | POLLPRI));
	memset(buf, 0, sizeof(buf));
	KEXPECT(sys_read((unsigned)fd, buf, sizeof(buf)) == 3 && memcmp(buf, "bb\n", 3) == 0);
	(void)sys_close((unsigned)fd);

	(void)sys_umount((char *)"/ktest-sysn", 0);
	(void)sys_rmdir("/ktest-sysn");
	sysfs_remove_file(k, &gen_attr.attr);
	kobject_put(k);
}

// Links read back as relative paths, and one whose target is the root
// itself cannot be followed.
KTEST(sysfs_link_paths_relative_and_never_to_the_root)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kobject *k = kobject_create_and_add("ktest-link", kernel_kobj);
	KEXPECT(k != nullptr);
	if (!k)
		return;
	kobject root_kobj = {};
	root_kobj.sd = &sysfs_root;
	KEXPECT(sysfs_create_link(k, kernel_kobj, "up") == 0);
	KEXPECT(sysfs_create_link(k, &root_kobj, "top") == 0);
	(void)sys_mkdir("/ktest-sysl", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-sysl", (char *)"sysfs", 0, nullptr) == 0);
	char buf[64] = {};
	KEXPECT(sys_readlink("/ktest-sysl/kernel/ktest-link/up", buf, sizeof(buf) - 1) == 12 &&
		strcmp(buf, "../../kernel") == 0);
	KEXPECT(sys_readlink("/ktest-sysl/kernel/ktest-link/top", buf, sizeof(buf) - 1) == -EINVAL);
	(void)sys_umount((char *)"/ktest-sysl", 0);
	(void)sys_rmdir("/ktest-sysl");
	sysfs_remove_link(k, "top");
	sysfs_remove_link(k, "up");
	kobject_put(k);
}

// Group file calls on a kobject whose directory is gone answer -ENOENT
// or do nothing.
KTEST(sysfs_group_files_without_a_directory)
{
	if (!kernel_kobj)
		KTEST_SKIP("no kernel kobject");
	kobject *k = kobject_create_and_add("ktest-nodir", kernel_kobj);
	KEXPECT(k != nullptr);
	if (!k)
		return;
	KEXPECT(sysfs_add_file_to_group(k, &gen_attr.attr, "nogroup") == -ENOENT);
	kobject_del(k);
	KEXPECT(sysfs_add_file_to_group(k, &gen_attr.attr, "nogroup") == -ENOENT);
	KEXPECT(sysfs_add_file_to_group(k, &gen_attr.attr, nullptr) == -ENOENT);
	sysfs_remove_file_from_group(k, &gen_attr.attr, "nogroup");
	sysfs_remove_file_from_group(k, &gen_attr.attr, nullptr);
	kobject_put(k);
}

namespace {
kobj_attribute ls_attrs[] = {__ATTR(a, 0444, gen_show, nullptr), __ATTR(b, 0444, gen_show, nullptr),
			     __ATTR(c, 0444, gen_show, nullptr)};
} // namespace

// A listing keeps one reference on the entry it stopped at, and gives it
// back once, whether it resumes, starts over or is closed.
KTEST(sysfs_listing_cursor_held_once)
{
	if (!current->files || !current->fs || !kernel_kobj)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	kobject *k = kobject_create_and_add("ktest-ls", kernel_kobj);
	KEXPECT(k != nullptr);
	if (!k)
		return;
	sysfs_dirent *sd[3] = {};
	int before[3] = {};
	for (int i = 0; i < 3; i++) {
		KEXPECT(sysfs_create_file(k, &ls_attrs[i].attr) == 0);
		sd[i] = sysfs_get_dirent(k->sd, nullptr, (const unsigned char *)ls_attrs[i].attr.name);
		KEXPECT(sd[i] != nullptr);
		before[i] = sd[i] ? atomic_read(&sd[i]->count) : 0;
	}
	(void)sys_mkdir("/ktest-sysd", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-sysd", (char *)"sysfs", 0, nullptr) == 0);
	long fd = sys_open("/ktest-sysd/kernel/ktest-ls", O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(fd >= 0);
	char buf[128];
	// Records of 24 bytes: ".", ".." and "a" fit, "b" is where it stops.
	KEXPECT(sys_getdents64((unsigned)fd, buf, 72) == 72);
	(void)sys_lseek((unsigned)fd, 0, 0);
	// Only "." fits: the listing stops before reaching any entry.
	KEXPECT(sys_getdents64((unsigned)fd, buf, 24) == 24);
	(void)sys_close((unsigned)fd);
	for (int i = 0; i < 3; i++) {
		if (!sd[i])
			continue;
		const bool kept = atomic_read(&sd[i]->count) == before[i];
		KEXPECT(kept);
		// A reference lost to the listing was ours: leave it.
		if (kept)
			sysfs_put(sd[i]);
	}
	(void)sys_umount((char *)"/ktest-sysd", 0);
	(void)sys_rmdir("/ktest-sysd");
	for (auto &a : ls_attrs)
		sysfs_remove_file(k, &a.attr);
	kobject_put(k);
}

namespace {
void *kt_label;
int kt_label_releases;
void (*kt_saved_release_secctx)(char *, u32);
void kt_release_secctx(char *secdata, u32 seclen)
{
	if (secdata != kt_label)
		return kt_saved_release_secctx(secdata, seclen);
	kt_label_releases++;
	kfree(secdata);
}
} // namespace

// A record's security label goes back to the security layer that made it
// when the record is released.
KTEST(sysfs_record_gives_its_label_back)
{
	sysfs_dirent *sd = sysfs_new_dirent("ktest-label", S_IFREG | 0444, SYSFS_KOBJ_ATTR);
	KEXPECT(sd != nullptr);
	if (!sd)
		return;
	sd->iattr = (sysfs_inode_attrs *)kzalloc(sizeof(*sd->iattr), GFP_KERNEL);
	kt_label = kmalloc(16, GFP_KERNEL);
	KEXPECT(sd->iattr && kt_label);
	if (sd->iattr) {
		sd->iattr->ia_secdata = kt_label;
		sd->iattr->ia_secdata_len = 16;
	}
	static security_operations ops;
	security_operations *saved = security_ops;
	ops = *saved;
	kt_saved_release_secctx = saved->release_secctx;
	ops.release_secctx = kt_release_secctx;
	kt_label_releases = 0;
	security_ops = &ops;
	sysfs_put(sd);
	security_ops = saved;
	KEXPECT(kt_label_releases == (kt_label ? 1 : 0));
	kt_label = nullptr;
}

namespace {
int fw_cont_calls;
const firmware *fw_cont_image;
void fw_cont(const firmware *fw, void *context)
{
	fw_cont_image = fw;
	__atomic_fetch_add((int *)context, 1, __ATOMIC_RELEASE);
}
} // namespace

// An asynchronous request keeps its module until the callback has run,
// and a module on its way out gets -EFAULT and no callback.
KTEST_THREADED(firmware_nowait_pins_the_module)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	pci_dev *pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	if (!pdev)
		KTEST_SKIP("no PCI device to ask for");
	kernel_uaccess_scope ds;
	static module mod;
	mod.refptr = alloc_percpu(unsigned long);
	KEXPECT(mod.refptr);
	if (!mod.refptr) {
		pci_dev_put(pdev);
		return;
	}
	mod.state = MODULE_STATE_GOING;
	KEXPECT(request_firmware_nowait(&mod, 1, "ktest-none.bin", &pdev->dev, &fw_cont_calls, fw_cont) == -EFAULT);
	KEXPECT(fw_cont_calls == 0 && module_refcount(&mod) == 0);

	// No loader answers: a one-second time-out ends the request.
	(void)sys_mkdir("/ktest-fw", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-fw", (char *)"sysfs", 0, nullptr) == 0);
	long fd = sys_open("/ktest-fw/class/firmware/timeout", O_WRONLY, 0);
	KEXPECT(fd >= 0 && sys_write((unsigned)fd, "1\n", 2) == 2);
	mod.state = MODULE_STATE_LIVE;
	KEXPECT(request_firmware_nowait(&mod, 1, "ktest-none.bin", &pdev->dev, &fw_cont_calls, fw_cont) == 0);
	KEXPECT(module_refcount(&mod) == 1);
	for (int i = 0; i < 500 && module_refcount(&mod); i++)
		msleep(10);
	KEXPECT(__atomic_load_n(&fw_cont_calls, __ATOMIC_ACQUIRE) == 1 && !fw_cont_image);
	KEXPECT(module_refcount(&mod) == 0);
	if (fd >= 0) {
		(void)sys_write((unsigned)fd, "60\n", 3);
		(void)sys_close((unsigned)fd);
	}
	(void)sys_umount((char *)"/ktest-fw", 0);
	(void)sys_rmdir("/ktest-fw");
	free_percpu(mod.refptr);
	pci_dev_put(pdev);
}

// A deferred sysfs callback holds its module until the function has
// returned; a going module gets -ENODEV, and a second request for the same
// object while one is pending gets -EAGAIN without a reference left over.
namespace {
int sysfs_cb_calls;
completion sysfs_cb_gate;
void sysfs_cb(void *)
{
	wait_for_completion(&sysfs_cb_gate);
	__atomic_add_fetch(&sysfs_cb_calls, 1, __ATOMIC_RELEASE);
}
} // namespace

KTEST_THREADED(sysfs_callback_pins_the_module)
{
	static module mod;
	mod.refptr = alloc_percpu(unsigned long);
	kobject *kobj = kobject_create();
	KEXPECT(mod.refptr && kobj);
	if (!mod.refptr || !kobj)
		return;
	init_completion(&sysfs_cb_gate);
	mod.state = MODULE_STATE_GOING;
	KEXPECT(sysfs_schedule_callback(kobj, sysfs_cb, nullptr, &mod) == -ENODEV);
	KEXPECT(module_refcount(&mod) == 0);
	mod.state = MODULE_STATE_LIVE;
	KEXPECT(sysfs_schedule_callback(kobj, sysfs_cb, nullptr, &mod) == 0);
	KEXPECT(module_refcount(&mod) == 1);
	KEXPECT(sysfs_schedule_callback(kobj, sysfs_cb, nullptr, &mod) == -EAGAIN);
	KEXPECT(module_refcount(&mod) == 1);
	complete(&sysfs_cb_gate);
	for (int i = 0; i < 500 && module_refcount(&mod); i++)
		msleep(10);
	KEXPECT(__atomic_load_n(&sysfs_cb_calls, __ATOMIC_ACQUIRE) == 1 && module_refcount(&mod) == 0);
	// The request is gone once its function has returned.
	for (int i = 0; i < 500 && sysfs_schedule_callback(kobj, sysfs_cb, nullptr, nullptr) == -EAGAIN; i++)
		msleep(10);
	complete(&sysfs_cb_gate);
	for (int i = 0; i < 500 && __atomic_load_n(&sysfs_cb_calls, __ATOMIC_ACQUIRE) < 2; i++)
		msleep(10);
	kobject_put(kobj);
	free_percpu(mod.refptr);
}

// The loading protocol as a loader program sees it: 1 to "loading", the
// image to "data", 0 to finish or -1 to abort. Each row is one request;
// the callback keeps a copy of what the driver got.
namespace {
struct fw_copy {
	int calls;
	long size;	/* -1: no image */
	char head[4];
	char at10000[10];
} fw_got;

void fw_keep(const firmware *fw, void *)
{
	fw_got.size = fw ? (long)fw->size : -1;
	if (fw) {
		memcpy(fw_got.head, fw->data, fw->size < 4 ? fw->size : 4);
		if (fw->size >= 10010)
			memcpy(fw_got.at10000, fw->data + 10000, 10);
	}
	__atomic_fetch_add(&fw_got.calls, 1, __ATOMIC_RELEASE);
}

// One step written by the loader: to "loading" (offset -1), to "data" at
// an offset, or (offset -2) to "data" through a descriptor opened at the
// start, which must be refused.
struct fw_step {
	long offset;
	const char *text;
};

long fw_write(const char *dir, const fw_step &s)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/%s", dir, s.offset < 0 ? "loading" : "data");
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = sys_pwrite64((unsigned)fd, s.text, strlen(s.text), s.offset < 0 ? 0 : s.offset);
	(void)sys_close((unsigned)fd);
	return r;
}
} // namespace

KTEST_THREADED(firmware_loading_protocol)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	pci_dev *pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	if (!pdev)
		KTEST_SKIP("no PCI device to ask for");
	kernel_uaccess_scope ds;
	(void)sys_mkdir("/ktest-fwl", 0755);
	KEXPECT(sys_mount((char *)"sysfs", (char *)"/ktest-fwl", (char *)"sysfs", 0, nullptr) == 0);
	char dir[96];
	snprintf(dir, sizeof(dir), "/ktest-fwl/class/firmware/%s", dev_name(&pdev->dev));
	char loading[112];
	snprintf(loading, sizeof(loading), "%s/loading", dir);
	char data[112];
	snprintf(data, sizeof(data), "%s/data", dir);

	static const struct {
		fw_step steps[6];
		long size;	/* what the driver gets; -1: the request fails */
		const char *head;
	} rows[] = {
		// Starting again drops what was written before.
		// Once finished, "data" is closed even before the requester wakes.
		{{{-1, "1"}, {0, "AAAA"}, {-1, "1"}, {0, "BB"}, {-1, "0"}, {-2, "ZZZZ"}}, 2, "BB"},
		// 0 without a load in progress is an unexpected value: aborted.
		{{{-1, "0"}}, -1, ""},
		// A load that wrote nothing is empty: no image.
		{{{-1, "1"}, {-1, "0"}}, -1, ""},
		{{{-1, "1"}, {0, "CCCC"}, {-1, "-1"}}, -1, ""},
		{{{-1, "1"}, {0, "DD"}, {-1, "7"}}, -1, ""},
		// The size is the furthest end written, whatever the order.
		{{{-1, "1"}, {0, "wxyz"}, {4, "12"}, {0, "q"}, {-1, "0"}}, 6, "qxyz"},
		// Pages are added as far as the last byte written.
		{{{-1, "1"}, {10000, "0123456789"}, {-1, "0"}}, 10010, "\0\0\0\0"},
	};
	for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		const auto &row = rows[r];
		int before = __atomic_load_n(&fw_got.calls, __ATOMIC_ACQUIRE);
		fw_got.size = -2;
		KEXPECT(request_firmware_nowait(nullptr, 1, "ktest-load.bin", &pdev->dev, nullptr, fw_keep) == 0);
		int waited = 0;
		while (sys_access(loading, 0) != 0 && waited++ < 500)
			msleep(10);
		KEXPECT(sys_access(loading, 0) == 0);
		long early = sys_open(data, O_RDWR, 0);
		KEXPECT(early >= 0);
		for (const fw_step &s : row.steps) {
			if (!s.text)
				break;
			if (s.offset == -2) {
				char b[4];
				KEXPECT(early >= 0 && sys_pwrite64((unsigned)early, s.text, strlen(s.text), 0) == -ENODEV);
				KEXPECT(early >= 0 && sys_pread64((unsigned)early, b, sizeof(b), 0) == -ENODEV);
				continue;
			}
			KEXPECT(fw_write(dir, s) == (long)strlen(s.text));
			// Before the end the loader can read back what it wrote.
			if (s.offset == 10000) {
				long fd = sys_open(data, O_RDONLY, 0);
				char b[12] = {};
				KEXPECT(fd >= 0 && sys_pread64((unsigned)fd, b, 10, 10000) == 10 && !memcmp(b, s.text, 10));
				KEXPECT(fd >= 0 && sys_pread64((unsigned)fd, b, 4, 10010) == 0);
				if (fd >= 0)
					(void)sys_close((unsigned)fd);
			}
		}
		if (early >= 0)
			(void)sys_close((unsigned)early);
		for (int i = 0; i < 500 && __atomic_load_n(&fw_got.calls, __ATOMIC_ACQUIRE) == before; i++)
			msleep(10);
		KEXPECT(__atomic_load_n(&fw_got.calls, __ATOMIC_ACQUIRE) == before + 1);
		if (fw_got.size != row.size)
			printk(KERN_ERR "ktest: firmware row %u: size %ld, expected %ld\n", r, fw_got.size, row.size);
		KEXPECT(fw_got.size == row.size);
		if (row.size > 0)
			KEXPECT(!memcmp(fw_got.head, row.head, row.size < 4 ? (size_t)row.size : 4));
		if (row.size >= 10010)
			KEXPECT(!memcmp(fw_got.at10000, "0123456789", 10));
		// The request's directory is gone with it.
		for (int i = 0; i < 100 && sys_access(dir, 0) == 0; i++)
			msleep(10);
		KEXPECT(sys_access(dir, 0) != 0);
	}
	(void)sys_umount((char *)"/ktest-fwl", 0);
	(void)sys_rmdir("/ktest-fwl");
	pci_dev_put(pdev);
}

// Managed DMA buffers go with the device's resources; a device that does
// no DMA, or whose back end cannot hand out coherent memory, gets none
// and nothing is left on its list.
namespace {
const dma_map_ops no_coherent_ops = {};
} // namespace

KTEST(managed_dma_buffers_follow_the_device_and_its_table)
{
	static device dev;
	device_initialize(&dev);
	KEXPECT(dev_set_name(&dev, "ktest-dmam") == 0);
	static u64 mask;
	dev.dma_mask = &mask;
	static const struct {
		u64 mask;
		const dma_map_ops *ops;
		bool got;
	} rows[] = {
		{DMA_BIT_MASK(32), nullptr, true},
		{0, nullptr, false},
		{DMA_BIT_MASK(32), &no_coherent_ops, false},
	};
	for (const auto &row : rows) {
		mask = row.mask;
		dev.coherent_dma_mask = row.mask;
		dev.archdata.dma_ops = row.ops;
		dma_addr_t h1 = 0, h2 = 0;
		void *c = dmam_alloc_coherent(&dev, 100, &h1, GFP_KERNEL);
		void *n = dmam_alloc_noncoherent(&dev, 5000, &h2, GFP_KERNEL);
		KEXPECT(!!c == row.got && !!n == row.got);
		if (row.got)
			KEXPECT(h1 && h2 && h1 + 100 <= DMA_BIT_MASK(32) && h2 + 5000 <= DMA_BIT_MASK(32));
		KEXPECT(devres_release_all(&dev) == (row.got ? 2 : 0));
	}
	dev.archdata.dma_ops = nullptr;
	kfree(dev.kobj.name);
	dev.kobj.name = nullptr;
}
