// A module that publishes typed debugging files: integers in decimal and
// hexadecimal, read-only and write-only ones, a boolean, a blob, and a
// directory that a plain removal must leave because it is not empty.
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/module.h"

static u8 value8, value8_ro = 7, value8_wo;
static u16 value16 = 0x2a;
static u32 flag = 1;
static char blob_text[] = "0123456789";
static debugfs_blob_wrapper blob = {blob_text, 10};
static dentry *dir;

static int modtest_debugfs_init(void)
{
	dir = debugfs_create_dir("modtest", nullptr);
	if (!dir)
		return -ENOMEM;
	dentry *sub = debugfs_create_dir("sub", dir);
	if (!debugfs_create_u8("u8", 0644, dir, &value8) || !debugfs_create_u8("u8ro", 0444, dir, &value8_ro) ||
	    !debugfs_create_u8("u8wo", 0200, dir, &value8_wo) || !debugfs_create_x16("x16", 0644, dir, &value16) ||
	    !debugfs_create_bool("bool", 0644, dir, &flag) || !debugfs_create_blob("blob", 0444, dir, &blob) || !sub ||
	    !debugfs_create_file("f", 0644, sub, nullptr, nullptr)) {
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	// A second file of the same name is refused; a directory with a child stays.
	if (debugfs_create_u8("u8", 0644, dir, &value8)) {
		debugfs_remove_recursive(dir);
		return -EINVAL;
	}
	debugfs_remove(sub);
	return 0;
}

static void modtest_debugfs_exit(void) { debugfs_remove_recursive(dir); }

module_init(modtest_debugfs_init);
module_exit(modtest_debugfs_exit);
