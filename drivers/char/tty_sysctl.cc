// The sysctls of the pty and random drivers: kernel.pty.{max,nr} and
// kernel.random.{poolsize,entropy_avail,read/write_wakeup_threshold,
// boot_id,uuid}.
#include "drivers/char/random_internal.h"
#include "drivers/char/tty_internal.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"

// Connects variables of the pty and random drivers to two sysctl tables, registered late in boot.
// Plain integers go through the stock handlers, some with bounds, while the entropy count and the
// UUIDs are produced at the moment of reading. Those handlers work on a private copy of the table
// entry, so concurrent readers do not share a buffer.
extern int pty_limit, pty_limit_min, pty_limit_max, pty_count;

namespace {
int pool_bits = 4096;
// The tables hold pointers to these bounds, so they must be variables that outlive registration,
// not constants in the code.
int min_read_thresh = 8, max_read_thresh = 4096;
int min_write_thresh = 0, max_write_thresh = 4096;

int proc_do_entropy(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int avail = random_input_entropy();
	// The copy can point at a local variable; writing that pointer into the shared entry would
	// leave it dangling after return.
	sysctl_table t = *table;
	t.data = &avail;
	t.maxlen = sizeof(avail);
	return proc_dointvec(&t, write, buffer, lenp, ppos);
}

// A fresh UUID for "uuid" on every read, the boot's one for "boot_id".
int proc_do_uuid(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned char u[16];
	char text[64];
	// A null data pointer selects a new UUID. The "uuid" entry has none, while "boot_id" points at
	// a marker.
	random_boot_id(u, table->data == nullptr);
	snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
		 u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
	sysctl_table t = *table;
	t.data = text;
	// The entry's own maxlen of 16 is the binary size; the text needs 36 characters and a
	// terminator.
	t.maxlen = sizeof(text);
	return proc_dostring(&t, write, buffer, lenp, ppos);
}

// The binary call gets the raw 16 bytes, the text's source.
int sysctl_uuid(sysctl_table *table, void *oldval, size_t *oldlenp, void *, size_t)
{
	if (!oldval || !oldlenp)
		return 1;
	size_t len;
	if (copy_from_user(&len, oldlenp, sizeof(len)))
		return -EFAULT;
	if (!len)
		return 1;
	unsigned char u[16];
	random_boot_id(u, table->data == nullptr);
	// The length is cut to 16 and reported back: a caller asking for 100 bytes gets 16, one asking
	// for 8 gets the first 8.
	if (len > sizeof(u))
		len = sizeof(u);
	if (copy_to_user(oldval, u, len) || copy_to_user(oldlenp, &len, sizeof(len)))
		return -EFAULT;
	return 1;
}

// Just its address matters, as a non-null data pointer; the handlers above do not read its value.
int boot_id_marker;

sysctl_table pty_table[] = {
	{.number = 1, .name = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
	{.number = 2, .name = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .handler = proc_dointvec},
	{},
};

sysctl_table random_table[] = {
	{.number = 1, .name = "poolsize", .data = &pool_bits, .maxlen = sizeof(int), .mode = 0444,
	 .handler = proc_dointvec},
	{.number = 2, .name = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .handler = proc_do_entropy},
	{.number = 3, .name = "read_wakeup_threshold", .data = &random_read_wakeup_thresh, .maxlen = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &min_read_thresh,
	 .extra2 = &max_read_thresh},
	{.number = 4, .name = "write_wakeup_threshold", .data = &random_write_wakeup_thresh, .maxlen = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &min_write_thresh,
	 .extra2 = &max_write_thresh},
	{.number = 5, .name = "boot_id", .data = &boot_id_marker, .maxlen = 16, .mode = 0444, .handler = proc_do_uuid,
	 .strategy = sysctl_uuid},
	{.number = 6, .name = "uuid", .maxlen = 16, .mode = 0444, .handler = proc_do_uuid, .strategy = sysctl_uuid},
	{},
};

const sysctl_path pty_path[] = {{"kernel", 1}, {"pty", 62}, {}};
const sysctl_path random_path[] = {{"kernel", 1}, {"random", 40}, {}};

int __init tty_sysctl_init(void)
{
	// A failed registration is logged and boot goes on, since the drivers do not depend on these
	// entries here.
	if (!register_sysctl_paths(pty_path, pty_table) || !register_sysctl_paths(random_path, random_table))
		printk(KERN_ERR "tty: cannot register the pty and random sysctls\n");
	return 0;
}
late_initcall(tty_sysctl_init);
} // namespace
