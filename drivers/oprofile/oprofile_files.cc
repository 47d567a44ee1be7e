// The control files in the root of the profiler's file system.
#include "drivers/oprofile/cpu_buffer.h"
#include "drivers/oprofile/oprof.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"

// A write to the size or watershed file changes only these variables. alloc_event_buffer copies
// them when "buffer" is opened, so a running session keeps its old sizes.
unsigned long oprofile_buffer_size;
unsigned long oprofile_buffer_watershed;
unsigned long oprofile_time_slice;

namespace {

// What a numeric write asks for, or its error; the offset must be 0.
int parse_write(const char *buf, size_t count, loff_t *offset, unsigned long *val)
{
	// A number must arrive in one write from the start of the file; a continued write is refused.
	if (*offset)
		return -EINVAL;
	return oprofilefs_ulong_from_user(val, buf, count);
}

ssize_t depth_read(file *, char *buf, size_t count, loff_t *offset)
{
	return oprofilefs_ulong_to_user(oprofile_backtrace_depth, buf, count, offset);
}

ssize_t depth_write(file *, const char *buf, size_t count, loff_t *offset)
{
	// The 0 matters: an empty write parses without error and leaves val as it is.
	unsigned long val = 0;
	int err = parse_write(buf, count, offset, &val);
	if (err)
		return err;
	// The rules are kept there: -EBUSY while the profiler runs, -EINVAL when the source cannot
	// walk stacks. A depth of 0 turns backtraces off.
	err = oprofile_set_backtrace(val);
	if (err)
		return err;
	return (ssize_t)count;
}

const file_operations depth_fops = {.read = depth_read, .write = depth_write};

ssize_t pointer_size_read(file *, char *buf, size_t count, loff_t *offset)
{
	// Gives "8" and a newline on a 64-bit kernel, so that a reader can tell how wide the kernel's
	// pointers are.
	return oprofilefs_ulong_to_user(sizeof(void *), buf, count, offset);
}

const file_operations pointer_size_fops = {.read = pointer_size_read};

ssize_t cpu_type_read(file *, char *buf, size_t count, loff_t *offset)
{
	return oprofilefs_str_to_user(oprofile_ops.cpu_type, buf, count, offset);
}

const file_operations cpu_type_fops = {.read = cpu_type_read};

ssize_t enable_read(file *, char *buf, size_t count, loff_t *offset)
{
	// Unlike the numeric files, this one ends without a newline.
	return oprofilefs_str_to_user(oprofile_started ? "1" : "0", buf, count, offset);
}

ssize_t enable_write(file *, const char *buf, size_t count, loff_t *offset)
{
	unsigned long val = 0;
	int err = parse_write(buf, count, offset, &val);
	if (err)
		return err;
	// Any nonzero number starts the profiler, so 2 works like 1. Starting it twice or stopping it
	// when idle succeeds and does nothing.
	if (val) {
		err = oprofile_start();
		if (err)
			return err;
	} else {
		oprofile_stop();
	}
	return (ssize_t)count;
}

const file_operations enable_fops = {.read = enable_read, .write = enable_write};

// What is written does not matter, the write itself is the request. It marks the event buffer
// ready below its watershed, so a waiting reader gets the words already there; it does not itself
// move samples out of the per-CPU buffers.
ssize_t dump_write(file *, const char *, size_t count, loff_t *)
{
	wake_up_buffer_waiter();
	return (ssize_t)count;
}

const file_operations dump_fops = {.write = dump_write};

ssize_t enhanced_read(file *, char *buf, size_t count, loff_t *offset)
{
	return oprofilefs_ulong_to_user(oprofile_get_trace_thru_syscall(), buf, count, offset);
}

// Only bit 0 means anything; other numbers are taken and change nothing.
ssize_t enhanced_write(file *, const char *buf, size_t count, loff_t *offset)
{
	unsigned long val = 0;
	int err = parse_write(buf, count, offset, &val);
	if (err)
		return err;
	// 3 has bit 0 set and stores 1, while 2 is accepted without effect. The write can fail with
	// -EBUSY while the profiler runs, but only when bit 0 is set.
	if (val & 1) {
		err = oprofile_set_trace_thru_syscall(1);
		if (err)
			return err;
	}
	return (ssize_t)count;
}

const file_operations enhanced_fops = {.read = enhanced_read, .write = enhanced_write};

}  // namespace

// Called while the superblock is being filled. Results of the single creations are dropped, so a
// file that cannot be made is absent and the mount still succeeds.
extern "C" void oprofile_create_files(super_block *sb, dentry *root)
{
	// Every mount starts from the defaults.
	oprofile_buffer_size = OP_DEFAULT_BUFFER_SIZE;
	oprofile_cpu_buffer_size = OP_DEFAULT_CPU_BUFFER_SIZE;
	oprofile_buffer_watershed = OP_DEFAULT_BUFFER_WATERSHED;
	// Kept in jiffies, not in milliseconds.
	oprofile_time_slice = msecs_to_jiffies(1);

	(void)oprofilefs_create_file(sb, root, "enable", &enable_fops);
	(void)oprofilefs_create_file_perm(sb, root, "dump", &dump_fops, 0666);
	(void)oprofilefs_create_file(sb, root, "buffer", &event_buffer_fops);
	(void)oprofilefs_create_ulong(sb, root, "buffer_size", &oprofile_buffer_size);
	(void)oprofilefs_create_ulong(sb, root, "buffer_watershed", &oprofile_buffer_watershed);
	(void)oprofilefs_create_ulong(sb, root, "cpu_buffer_size", &oprofile_cpu_buffer_size);
	(void)oprofilefs_create_file(sb, root, "cpu_type", &cpu_type_fops);
	(void)oprofilefs_create_file(sb, root, "backtrace_depth", &depth_fops);
	(void)oprofilefs_create_file(sb, root, "pointer_size", &pointer_size_fops);
	(void)oprofilefs_create_file(sb, root, "enhanced_backtrace", &enhanced_fops);
	oprofile_create_stats_files(sb, root);
	// The back end adds its files last, when the defaults are set and the common files have been
	// created.
	if (oprofile_ops.create_files)
		(void)oprofile_ops.create_files(sb, root);
}
