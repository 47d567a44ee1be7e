// The dirty limits as an administrator sets them: the sysctls that keep
// one limit of each pair in force, and the devices' guaranteed shares.
#include "vorix/backing-dev.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/sysctl.h"
#include "vorix/writeback.h"
#include "ktest_files.h"

static backing_dev_info share_a = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-share-a"};
static backing_dev_info share_b = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-share-b"};

KTEST(bdi_min_ratio_leaves_with_its_device)
{
	KEXPECT(bdi_init(&share_a) == 0);
	KEXPECT(bdi_init(&share_b) == 0);
	KEXPECT(bdi_set_min_ratio(&share_a, 60) == 0);
	// The minimums together stay below 100, and a refusal changes nothing.
	KEXPECT(bdi_set_min_ratio(&share_b, 40) == -EINVAL);
	KEXPECT(bdi_min_ratio_hint(&share_b) == 0);
	KEXPECT(bdi_set_max_ratio(&share_b, 101) == -EINVAL);
	KEXPECT(bdi_set_max_ratio(&share_a, 59) == -EINVAL);
	KEXPECT(bdi_max_ratio_hint(&share_a) == 100);

	bdi_destroy(&share_a);
	// The gone device's 60 no longer counts.
	KEXPECT(bdi_set_min_ratio(&share_b, 60) == 0);
	KEXPECT(bdi_set_min_ratio(&share_b, 0) == 0);
	bdi_destroy(&share_b);
}

static long limit_pages()
{
	unsigned long bg, dirty;
	global_dirty_limits(&bg, &dirty);
	return (long)dirty;
}

static long read_long(const char *path)
{
	char buf[32];
	if (read_text(path, buf, sizeof(buf)) <= 0)
		return -1;
	long v = 0;
	for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

KTEST(dirty_sysctls_keep_one_limit_of_each_pair)
{
	kernel_uaccess_scope ds;
	KEXPECT(sys_mkdir("/ktdl", 0755) == 0);
	KEXPECT(do_mount((char *)"proc", (char *)"/ktdl", (char *)"proc", 0, nullptr) == 0);
	const char *ratio = "/ktdl/sys/vm/dirty_ratio", *bytes = "/ktdl/sys/vm/dirty_bytes";
	const char *bg_ratio = "/ktdl/sys/vm/dirty_background_ratio";
	const char *bg_bytes = "/ktdl/sys/vm/dirty_background_bytes";

	KEXPECT(write_text(bytes, "8192") == 4);
	KEXPECT(read_long(ratio) == 0);
	KEXPECT(limit_pages() == 2);
	// Below the minimum the value is kept and the ratio stays cleared.
	(void)write_text(bytes, "100");
	KEXPECT(read_long(bytes) == 8192);

	// The largest byte limit means no limit, not a limit of nothing.
	KEXPECT(write_text(bytes, "18446744073709551615") == 20);
	KEXPECT((unsigned long)limit_pages() == ~0UL / 4096 + 1);

	// So does a ratio set through the binary call.
	int name[2] = {2, 12};
	int v = 25;
	KEXPECT(do_sysctl(name, 2, nullptr, nullptr, &v, sizeof(v)) == 0);
	KEXPECT(read_long(ratio) == 25);
	KEXPECT(read_long(bytes) == 0);
	v = 101;
	KEXPECT(do_sysctl(name, 2, nullptr, nullptr, &v, sizeof(v)) == -EINVAL);
	KEXPECT(read_long(ratio) == 25);

	KEXPECT(write_text(ratio, "3") == 1);
	KEXPECT(read_long(bytes) == 0);
	// Ratios below 5 act as 5 (the dirtyable memory moves a little).
	long m = (long)determine_dirtyable_memory(), d = limit_pages();
	KEXPECT(d > 4 * m / 100 && d < 6 * m / 100);
	KEXPECT(write_text(ratio, "101") == -EINVAL);
	KEXPECT(read_long(ratio) == 3);

	// A refused background byte limit leaves the ratio in force.
	(void)write_text(bg_bytes, "0");
	KEXPECT(read_long(bg_ratio) == 10);
	KEXPECT(write_text(bg_bytes, "4096") == 4);
	KEXPECT(read_long(bg_ratio) == 0);
	KEXPECT(write_text(bg_ratio, "10") == 2);
	KEXPECT(read_long(bg_bytes) == 0);

	long r = write_text(ratio, "20");
	if (r != 2)
		printk(KERN_INFO "ktest: restoring dirty_ratio: %ld\n", r);
	KEXPECT(r == 2);
	KEXPECT(sys_umount((char *)"/ktdl", 0) == 0);
	KEXPECT(sys_rmdir("/ktdl") == 0);
}
