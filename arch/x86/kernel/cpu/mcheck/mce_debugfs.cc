// Debugging files of machine-check handling in the debugfs directory
// "mce": which grading rows have decided an event, and the switch that
// turns machine-check panics into a printed line.
#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/bug.h"
#include "vorix/seq_file.h"
#include "vorix/uaccess.h"

static dentry *mce_get_debugfs_dir(void)
{
	static dentry *dmce;
	if (!dmce)
		dmce = debugfs_create_dir("mce", nullptr);
	return dmce;
}

static int s_show(seq_file *f, void *)
{
	for (int i = 0; i < mce_severity_rows(); i++) {
		const char *msg;
		int covered = mce_severity_row(i, &msg);
		seq_printf(f, "%d\t%s\n", covered, msg);
	}
	return 0;
}

static int severities_coverage_open(inode *, file *file) { return single_open(file, s_show, nullptr); }

static ssize_t severities_coverage_write(file *, const char *, size_t count, loff_t *)
{
	mce_severity_clear_coverage();
	return (ssize_t)count;
}

static const file_operations severities_coverage_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = severities_coverage_write,
	.open = severities_coverage_open,
	.release = single_release,
};

static ssize_t fake_panic_read(file *, char *buf, size_t count, loff_t *ppos)
{
	char tmp[24];
	int n = snprintf(tmp, sizeof(tmp), "%llu\n", (unsigned long long)mce_fake_panic_get());
	return simple_read_from_buffer(buf, count, ppos, tmp, (size_t)n);
}

static ssize_t fake_panic_write(file *, const char *ubuf, size_t count, loff_t *)
{
	char tmp[24];
	size_t n = count < sizeof(tmp) - 1 ? count : sizeof(tmp) - 1;
	if (copy_from_user(tmp, ubuf, n))
		return -EFAULT;
	tmp[n] = '\0';
	char *end;
	unsigned long long v = simple_strtoull(tmp, &end, 10);
	if (end == tmp)
		return -EINVAL;
	mce_fake_panic_set(v);
	return (ssize_t)count;
}

static const file_operations fake_panic_fops = {
	.read = fake_panic_read,
	.write = fake_panic_write,
};

extern "C" int __init severities_debugfs_init(void)
{
	dentry *dmce = mce_get_debugfs_dir();
	if (!dmce || !debugfs_create_file("severities-coverage", 0444, dmce, nullptr, &severities_coverage_fops))
		return -ENOMEM;
	return 0;
}
late_initcall(severities_debugfs_init);

extern "C" int __init mce_debugfs_init(void)
{
	dentry *dmce = mce_get_debugfs_dir();
	if (!dmce || !debugfs_create_file("fake_panic", 0444, dmce, nullptr, &fake_panic_fops))
		return -ENOMEM;
	return 0;
}
late_initcall(mce_debugfs_init);
