// Debugfs's ready-made files: a default that reads nothing and takes
// everything, integers shown and set through the simple-attribute
// protocol, booleans and memory blobs.
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Connects debugfs files to kernel variables through the file's private pointer. Each
// debugfs_create function pairs the caller's address with a table of file operations, and opening
// the file makes that address available to the read and write handlers. Integers go through the
// simple-attribute calls with a getter, a setter and a format, while booleans and blobs use
// default_open and handlers of their own. The handlers work on the live variable without taking a
// lock, so it must exist for as long as the file can be used.
static ssize_t default_read_file(file *, char *, size_t, loff_t *) { return 0; }
// Claims the whole count, so a program that loops until everything is written finishes at once.
static ssize_t default_write_file(file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }
static int default_open(inode *inode, file *file)
{
	// private_data is overwritten only when the inode has a pointer. The boolean and blob handlers
	// dereference it unchecked, so those files must be created with a real address.
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

// The extern "C" gives this table external linkage, which a const object at namespace scope would
// otherwise lack in C++. constinit guarantees that it is filled in at build time, with no
// constructor to wait for.
extern "C" constinit const file_operations debugfs_file_operations = {
	.read = default_read_file,
	.write = default_write_file,
	.open = default_open,
};

// One variable type: getter, setter, and the three mode-based tables.
#define DEBUGFS_INT(name, type, fmt)                                                            \
	static int debugfs_##name##_set(void *data, u64 val)                                    \
	{                                                                                       \
		*(type *)data = (type)val;                                                      \
		return 0;                                                                       \
	}                                                                                       \
	static int debugfs_##name##_get(void *data, u64 *val)                                   \
	{                                                                                       \
		*val = *(type *)data;                                                           \
		return 0;                                                                       \
	}                                                                                       \
	static int fops_##name##_open(inode *inode, file *file)                                 \
	{                                                                                       \
		return simple_attr_open(inode, file, debugfs_##name##_get, debugfs_##name##_set, fmt); \
	}                                                                                       \
	static int fops_##name##_ro_open(inode *inode, file *file)                              \
	{                                                                                       \
		return simple_attr_open(inode, file, debugfs_##name##_get, nullptr, fmt);       \
	}                                                                                       \
	static int fops_##name##_wo_open(inode *inode, file *file)                              \
	{                                                                                       \
		return simple_attr_open(inode, file, nullptr, debugfs_##name##_set, fmt);       \
	}                                                                                       \
	static constinit const file_operations fops_##name = {                                  \
		.llseek = generic_file_llseek,                                                  \
		.read = simple_attr_read,                                                       \
		.write = simple_attr_write,                                                     \
		.open = fops_##name##_open,                                                     \
		.release = simple_attr_release,                                                 \
	};                                                                                      \
	static constinit const file_operations fops_##name##_ro = {                             \
		.llseek = generic_file_llseek,                                                  \
		.read = simple_attr_read,                                                       \
		.write = simple_attr_write,                                                     \
		.open = fops_##name##_ro_open,                                                  \
		.release = simple_attr_release,                                                 \
	};                                                                                      \
	static constinit const file_operations fops_##name##_wo = {                             \
		.llseek = generic_file_llseek,                                                  \
		.read = simple_attr_read,                                                       \
		.write = simple_attr_write,                                                     \
		.open = fops_##name##_wo_open,                                                  \
		.release = simple_attr_release,                                                 \
	};

// The u and x forms of one width differ only in the format: 10 in a byte reads as 10 through u8
// and as 0x0a through x8. The setter casts to the variable's type without a range check, so
// writing 300 to a byte stores 44. The read-only table passes a null setter and the write-only one
// a null getter.
DEBUGFS_INT(u8, u8, "%llu\n")
DEBUGFS_INT(u16, u16, "%llu\n")
DEBUGFS_INT(u32, u32, "%llu\n")
DEBUGFS_INT(u64, u64, "%llu\n")
DEBUGFS_INT(x8, u8, "0x%02llx\n")
DEBUGFS_INT(x16, u16, "0x%04llx\n")
DEBUGFS_INT(x32, u32, "0x%08llx\n")
DEBUGFS_INT(x64, u64, "0x%016llx\n")
DEBUGFS_INT(size_t, size_t, "%llu\n")

// Read-only without a write bit, write-only without a read bit.
static dentry *create_mode(const char *name, umode_t mode, dentry *parent, void *value, const file_operations *rw,
			   const file_operations *ro, const file_operations *wo)
{
	// Any of the owner, group or other bits counts: 0444 gets the read-only table, 0200 the
	// write-only one and 0644 the full one. A mode with neither kind of bit is caught here first
	// and becomes read-only.
	if (!(mode & S_IWUGO))
		return debugfs_create_file(name, mode, parent, value, ro);
	if (!(mode & S_IRUGO))
		return debugfs_create_file(name, mode, parent, value, wo);
	return debugfs_create_file(name, mode, parent, value, rw);
}

extern "C" {
// The typed pointer is the last place where the compiler checks the width. From create_mode on it
// is a void pointer that the table's getter and setter cast back, so a table of another width
// would read or overwrite neighbouring bytes.
dentry *debugfs_create_u8(const char *name, umode_t mode, dentry *parent, u8 *value)
{
	return create_mode(name, mode, parent, value, &fops_u8, &fops_u8_ro, &fops_u8_wo);
}
dentry *debugfs_create_u16(const char *name, umode_t mode, dentry *parent, u16 *value)
{
	return create_mode(name, mode, parent, value, &fops_u16, &fops_u16_ro, &fops_u16_wo);
}
dentry *debugfs_create_u32(const char *name, umode_t mode, dentry *parent, u32 *value)
{
	return create_mode(name, mode, parent, value, &fops_u32, &fops_u32_ro, &fops_u32_wo);
}
dentry *debugfs_create_u64(const char *name, umode_t mode, dentry *parent, u64 *value)
{
	return create_mode(name, mode, parent, value, &fops_u64, &fops_u64_ro, &fops_u64_wo);
}
// Shares the u8 storage type; only the table, and with it the printed format, is different.
dentry *debugfs_create_x8(const char *name, umode_t mode, dentry *parent, u8 *value)
{
	return create_mode(name, mode, parent, value, &fops_x8, &fops_x8_ro, &fops_x8_wo);
}
dentry *debugfs_create_x16(const char *name, umode_t mode, dentry *parent, u16 *value)
{
	return create_mode(name, mode, parent, value, &fops_x16, &fops_x16_ro, &fops_x16_wo);
}
dentry *debugfs_create_x32(const char *name, umode_t mode, dentry *parent, u32 *value)
{
	return create_mode(name, mode, parent, value, &fops_x32, &fops_x32_ro, &fops_x32_wo);
}
dentry *debugfs_create_x64(const char *name, umode_t mode, dentry *parent, u64 *value)
{
	(void)fops_x64_ro;
	(void)fops_x64_wo;
	// The mode does not choose the table here: it is passed on with the file, and the getter and
	// setter are both wired in.
	return debugfs_create_file(name, mode, parent, value, &fops_x64);
}
dentry *debugfs_create_size_t(const char *name, umode_t mode, dentry *parent, size_t *value)
{
	(void)fops_size_t_ro;
	(void)fops_size_t_wo;
	// Uses the one full table for every mode, like x64. The variable's width follows the
	// platform's size_t, while the value passes through the attribute calls as a u64.
	return debugfs_create_file(name, mode, parent, value, &fops_size_t);
}
}

static ssize_t read_file_bool(file *file, char *user_buf, size_t count, loff_t *ppos)
{
	char buf[3];
	u32 *val = (u32 *)file->private_data;
	// Any nonzero value reads as Y, not just the 1 that the write handler stores.
	buf[0] = *val ? 'Y' : 'N';
	buf[1] = '\n';
	buf[2] = 0;
	// Only the letter and the newline are handed out, not the terminator. The position advances
	// with each read, so the one after these two bytes returns 0 and ends the file.
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_file_bool(file *file, const char *user_buf, size_t count, loff_t *ppos)
{
	// Zeroed: a write of nothing must not act on stale stack bytes.
	char buf[32] = {};
	u32 *val = (u32 *)file->private_data;
	// At most 31 bytes are taken, which leaves the last byte of buf zero whatever was written.
	size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	// The first byte alone decides, so "yes" and "10" both set the variable. Anything else,
	// including an empty write, leaves it as it was and is not reported as an error.
	switch (buf[0]) {
	case 'y':
	case 'Y':
	case '1':
		*val = 1;
		// The store is a full 32 bits wide, so the variable behind the file has to be a u32 and
		// not a one-byte bool.
		break;
	case 'n':
	case 'N':
	case '0':
		*val = 0;
		break;
	}
	// Reports the full count even when only 31 bytes were looked at; a shorter count would make
	// the program send the rest as a new write, whose first byte would be judged again.
	return (ssize_t)count;
}

// No release handler is needed, since default_open allocates nothing.
static constinit const file_operations fops_bool = {
	.read = read_file_bool,
	.write = write_file_bool,
	.open = default_open,
};

static ssize_t read_file_blob(file *file, char *user_buf, size_t count, loff_t *ppos)
{
	auto *blob = (debugfs_blob_wrapper *)file->private_data;
	// Data and size are fetched from the wrapper at every read, so a change made by the owner
	// shows up in the next one. A reader partway through then continues at its old position in the
	// new contents.
	return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

// With no write handler the blob cannot be changed through the file, whatever mode it was created
// with.
static constinit const file_operations fops_blob = {
	.read = read_file_blob,
	.open = default_open,
};

extern "C" {
dentry *debugfs_create_bool(const char *name, umode_t mode, dentry *parent, u32 *value)
{
	return debugfs_create_file(name, mode, parent, value, &fops_bool);
}
// It is the wrapper's address that is kept, not the data's, so the wrapper itself must stay valid
// along with the memory it describes.
dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob_wrapper *blob)
{
	return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}
}

// Modules publish their debugging files through these.
EXPORT_SYMBOL_GPL(debugfs_create_u8);
EXPORT_SYMBOL_GPL(debugfs_create_u16);
EXPORT_SYMBOL_GPL(debugfs_create_u32);
EXPORT_SYMBOL_GPL(debugfs_create_u64);
EXPORT_SYMBOL_GPL(debugfs_create_x8);
EXPORT_SYMBOL_GPL(debugfs_create_x16);
EXPORT_SYMBOL_GPL(debugfs_create_x32);
EXPORT_SYMBOL_GPL(debugfs_create_x64);
EXPORT_SYMBOL_GPL(debugfs_create_size_t);
EXPORT_SYMBOL_GPL(debugfs_create_bool);
EXPORT_SYMBOL_GPL(debugfs_create_blob);
