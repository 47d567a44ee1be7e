// MTD devices over a test-only RAM flash with NOR rules (erasing sets a
// block to 0xff, writing can only clear bits): the device table, lending
// by number and name, users, /proc/mtd and sysfs text, partitions with
// their offsets, clamping and read-only refusals.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/ktest.h"
#include "vorix/mtd.h"
#include "vorix/mtd_map.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/vmalloc.h"

namespace {

// The mtd_device is embedded, so a hook that is handed only that pointer gets back to its ramflash
// through container_of in to_rf. A null mem marks a flash that has geometry but no storage.
struct ramflash {
	mtd_device mtd;
	u8 *mem;
	int fail_erase;	/* erase fails at once with -EIO at the request's address */
	int get_error;	/* what the get_device hook answers */
	int gets, puts;
};

ramflash *to_rf(mtd_device *mtd) { return container_of(mtd, ramflash, mtd); }

int rf_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	*retlen = 0;
	// The start is compared with the size before the subtraction, so size - from cannot wrap. A
	// read of zero bytes exactly at the end passes; one byte there gives -EINVAL with *retlen at
	// 0.
	if (from < 0 || (u64)from > mtd->size || len > mtd->size - from)
		return -EINVAL;
	memcpy(buf, to_rf(mtd)->mem + from, len);
	*retlen = len;
	return 0;
}

int rf_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	*retlen = 0;
	if (to < 0 || (u64)to > mtd->size || len > mtd->size - to)
		return -EINVAL;
	// The AND is what makes this NOR: 0xf0 written over 0xff leaves 0xf0, and 0x0f written over
	// that leaves 0x00. Bits come back to 1 through rf_erase.
	u8 *p = to_rf(mtd)->mem + to;
	for (size_t i = 0; i < len; i++)
		p[i] &= buf[i];
	*retlen = len;
	return 0;
}

// Addresses here are the master's, so a partition's request must have its offset added before it
// arrives. The erase finishes before the call returns, which lets callers keep the erase_info on
// their stack.
int rf_erase(mtd_device *mtd, erase_info *instr)
{
	if (instr->addr >= mtd->size || instr->len > mtd->size - instr->addr || instr->addr % mtd->erasesize ||
	    instr->len % mtd->erasesize)
		return -EINVAL;
	// An injected failure returns without running the completion callback, so a partition has to
	// translate the addresses back on this path from the return value alone.
	if (to_rf(mtd)->fail_erase) {
		instr->fail_addr = instr->addr;
		instr->state = MTD_ERASE_FAILED;
		return -EIO;
	}
	memset(to_rf(mtd)->mem + instr->addr, 0xff, instr->len);
	instr->state = MTD_ERASE_DONE;
	// The callback tells the requester that the erase is done. The partition test relies on it to
	// see the request's address in the partition's terms again.
	mtd_erase_callback(instr);
	return 0;
}

int rf_get(mtd_device *mtd)
{
	ramflash *rf = to_rf(mtd);
	// A refusal comes before the count, so gets counts just the references that were really
	// granted.
	if (rf->get_error)
		return rf->get_error;
	rf->gets++;
	return 0;
}

void rf_put(mtd_device *mtd) { to_rf(mtd)->puts++; }

// A flash of `size` bytes; with `backed` false only the geometry exists.
ramflash *rf_new(const char *name, u64 size, u32 erasesize, bool backed = true)
{
	// Zeroed memory leaves each hook not set below null, among them lock, point, unpoint and
	// suspend. The partition tests check that such gaps show up as null hooks in the partitions
	// too.
	ramflash *rf = (ramflash *)kzalloc(sizeof(*rf), GFP_KERNEL);
	if (!rf)
		return nullptr;
	// Without backing, rf_read, rf_write and rf_erase have no memory to work on, so such a flash
	// suits tests that do no I/O or that replace the hooks they call.
	if (backed) {
		rf->mem = (u8 *)vmalloc(size);
		if (!rf->mem) {
			kfree(rf);
			return nullptr;
		}
		memset(rf->mem, 0xff, size);
	}
	rf->mtd.type = MTD_NORFLASH;
	// These two flags together are the 0xc00 that the sysfs test expects to read back.
	rf->mtd.flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
	rf->mtd.size = size;
	rf->mtd.erasesize = erasesize;
	rf->mtd.writesize = 1;
	// The pointer is stored, not a copy, so the name must live as long as the device. The callers
	// pass string literals.
	rf->mtd.name = name;
	rf->mtd.read = rf_read;
	rf->mtd.write = rf_write;
	rf->mtd.erase = rf_erase;
	rf->mtd.get_device = rf_get;
	rf->mtd.put_device = rf_put;
	return rf;
}

// The device must be out of mtd_table before this call, as the table holds a pointer into the
// freed structure.
void rf_free(ramflash *rf)
{
	if (!rf)
		return;
	if (rf->mem)
		vfree(rf->mem);
	kfree(rf);
}

// Runs one erase through the device's own hook. The optional copy in out shows the request as the
// layers below left it, including addresses and state, after the stack request is gone.
int erase(mtd_device *mtd, u64 addr, u64 len, erase_info *out = nullptr)
{
	erase_info ei = {};
	ei.mtd = mtd;
	ei.addr = addr;
	ei.len = len;
	// Starts as unknown so that a failure address seen afterwards must have been set by the
	// driver.
	ei.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	int r = mtd->erase(mtd, &ei);
	if (out)
		*out = ei;
	return r;
}

// Tests compare against a count taken at their start, not against zero, because other devices may
// already be registered.
int count_devices()
{
	int n = 0;
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		n += mtd_table[i] != nullptr;
	return n;
}

// The text of /proc/mtd as its reader gets it.
int proc_mtd_text(char *buf, int size)
{
	proc_dir_entry *de = nullptr;
	for (proc_dir_entry *p = proc_root.subdir; p; p = p->next)
		if (!strcmp(p->name, "mtd"))
			de = p;
	if (!de || !de->read_proc)
		return -ENOENT;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	int len = 0, eof = 0;
	while (!eof && len < size - 1) {
		char *start = nullptr;
		// Asks for 16 bytes at a time at a growing offset, so the reader must be able to resume in
		// the middle of a line. The 31-byte heading alone cannot fit in one request. It sets start
		// to where the bytes for this offset lie in the page.
		int n = de->read_proc(page, &start, len, 16, &eof, de->data);
		if (n <= 0)
			break;
		memcpy(buf + len, start, n);
		len += n;
	}
	// The loop stops at size - 1 so that this terminator has room.
	buf[len] = 0;
	kfree(page);
	return len;
}

// One sysfs attribute of a registered device, as a reader sees it.
bool attr_is(mtd_device *mtd, const char *name, const char *want)
{
	// Looks in the device type's first attribute group; a name that is not there ends in false and
	// so fails the caller's check.
	const attribute_group *grp = mtd->dev.type->groups[0];
	for (attribute **a = grp->attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		device_attribute *da = container_of(*a, device_attribute, attr);
		char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		da->show(&mtd->dev, da, page);
		// The text must match to the newline, and the file must be readable by everyone and
		// writable by no one.
		bool ok = !strcmp(page, want) && (*a)->mode == 0444;
		if (!ok)
			printk("mtd ktest: %s is \"%s\", not \"%s\"\n", name, page, want);
		kfree(page);
		return ok;
	}
	return false;
}

// Records the order in which a user hears of devices. The arrays keep the first 8 indexes while
// the counters go on, so a count above 8 is still right but has no index behind it.
struct user_log {
	mtd_user user;
	int adds[8], nadds;
	int removes[8], nremoves;
};
// The callbacks receive just the device, so they find their log here. It points at a stack object
// of the running test and is valid only while that test has its user registered.
user_log *the_log;

void log_add(mtd_device *mtd)
{
	if (the_log->nadds < 8)
		the_log->adds[the_log->nadds] = mtd->index;
	the_log->nadds++;
}
void log_remove(mtd_device *mtd)
{
	if (the_log->nremoves < 8)
		the_log->removes[the_log->nremoves] = mtd->index;
	the_log->nremoves++;
}

} // namespace

KTEST(mtd_table_lends_devices_by_number_and_name)
{
	// Device a has a power-of-two erase size and b does not, which decides whether shift and mask
	// can be used for block arithmetic.
	ramflash *a = rf_new("ktest-a", 0x100000, 0x20000, false);
	ramflash *b = rf_new("ktest-b", 0x90000, 0x30000, false);
	KEXPECT(a && b);
	if (!a || !b)
		return;
	KEXPECT(add_mtd_device(&a->mtd) == 0);
	KEXPECT(add_mtd_device(&b->mtd) == 0);
	KEXPECT(mtd_table[a->mtd.index] == &a->mtd && mtd_table[b->mtd.index] == &b->mtd);
	// 0x20000 is 1 << 17, so the shift is 17 and the mask is 0x20000 - 1 = 0x1ffff.
	KEXPECT(a->mtd.erasesize_shift == 17 && a->mtd.erasesize_mask == 0x1ffff);
	// 0x30000 is no power of two, so both stay 0. With a write size of 1, as on the next line,
	// zeros are the true values, since 1 is 1 << 0.
	KEXPECT(b->mtd.erasesize_shift == 0 && b->mtd.erasesize_mask == 0);
	KEXPECT(a->mtd.writesize_shift == 0 && a->mtd.writesize_mask == 0);
	// Each device takes two minor numbers, so index 3 would get minor 6.
	KEXPECT(a->mtd.dev.devt == (dev_t)MKDEV(90, 2 * a->mtd.index));

	// Lookups that find nothing.
	KEXPECT(PTR_ERR(get_mtd_device(nullptr, -1)) == -ENODEV);
	KEXPECT(PTR_ERR(get_mtd_device(nullptr, MAX_MTD_DEVICES)) == -ENODEV);
	// With no device given, -1 is an ordinary bad number like -2. Further down, -1 together with a
	// device means that device at whatever number it has.
	KEXPECT(PTR_ERR(get_mtd_device(nullptr, -2)) == -ENODEV);
	// When both a device and a number are given they must agree; b's slot does not hold a.
	KEXPECT(PTR_ERR(get_mtd_device(&a->mtd, b->mtd.index)) == -ENODEV);
	// A name must match in full: neither a prefix of a registered name nor a longer one is
	// accepted.
	KEXPECT(PTR_ERR(get_mtd_device_nm("ktest-")) == -ENODEV);
	KEXPECT(PTR_ERR(get_mtd_device_nm("ktest-ab")) == -ENODEV);
	// Failed lookups must neither take a reference nor reach the driver's get_device hook.
	KEXPECT(a->mtd.usecount == 0 && a->gets == 0);

	KEXPECT(get_mtd_device(nullptr, a->mtd.index) == &a->mtd);
	KEXPECT(get_mtd_device(&a->mtd, -1) == &a->mtd);
	KEXPECT(get_mtd_device_nm("ktest-b") == &b->mtd);
	KEXPECT(a->mtd.usecount == 2 && a->gets == 2 && b->mtd.usecount == 1);

	// The driver's hook can refuse; nothing is counted then.
	a->get_error = -EAGAIN;
	KEXPECT(PTR_ERR(get_mtd_device_nm("ktest-a")) == -EAGAIN);
	KEXPECT(a->mtd.usecount == 2);
	a->get_error = 0;

	// Two references were taken above, so deletion is refused until both are put back, and a
	// refused deletion leaves the slot filled.
	KEXPECT(del_mtd_device(&a->mtd) == -EBUSY);
	KEXPECT(mtd_table[a->mtd.index] == &a->mtd);
	put_mtd_device(&a->mtd);
	KEXPECT(del_mtd_device(&a->mtd) == -EBUSY);
	put_mtd_device(&a->mtd);
	put_mtd_device(&b->mtd);
	KEXPECT(a->puts == 2 && b->puts == 1 && a->mtd.usecount == 0);
	// The index is saved before deletion so that the slot can be checked without relying on what
	// deletion leaves in the structure.
	int ia = a->mtd.index;
	KEXPECT(del_mtd_device(&a->mtd) == 0);
	KEXPECT(mtd_table[ia] == nullptr);
	// A second deletion finds that the table no longer holds the device and changes nothing.
	KEXPECT(del_mtd_device(&a->mtd) == -ENODEV);
	KEXPECT(PTR_ERR(get_mtd_device(nullptr, ia)) == -ENODEV);
	KEXPECT(del_mtd_device(&b->mtd) == 0);
	rf_free(a);
	rf_free(b);
}

KTEST(mtd_table_refuses_a_33rd_device)
{
	// One pointer for each possible slot. Just the slots that were free at the start get filled,
	// so the test works with devices already present.
	ramflash *rf[MAX_MTD_DEVICES + 1] = {};
	int before = count_devices(), added = 0;
	for (int i = 0; i < MAX_MTD_DEVICES - before; i++) {
		rf[i] = rf_new("ktest-fill", 0x10000, 0x10000, false);
		if (rf[i] && add_mtd_device(&rf[i]->mtd) == 0)
			added++;
	}
	KEXPECT(added == MAX_MTD_DEVICES - before && count_devices() == MAX_MTD_DEVICES);
	ramflash *extra = rf_new("ktest-extra", 0x10000, 0x10000, false);
	// A full table is reported as 1, not as a negative errno, so callers must test for nonzero and
	// not for less than zero.
	KEXPECT(extra && add_mtd_device(&extra->mtd) == 1);
	KEXPECT(count_devices() == MAX_MTD_DEVICES);
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		KEXPECT(mtd_table[i] != &extra->mtd);
	for (int i = 0; i < added; i++) {
		KEXPECT(del_mtd_device(&rf[i]->mtd) == 0);
		rf_free(rf[i]);
	}
	rf_free(extra);
	KEXPECT(count_devices() == before);
}

KTEST(mtd_users_hear_of_devices_in_slot_order)
{
	ramflash *d[4];
	for (auto &x : d) {
		x = rf_new("ktest-u", 0x10000, 0x10000, false);
		KEXPECT(x && add_mtd_device(&x->mtd) == 0);
	}
	user_log log = {};
	log.user.add = log_add;
	log.user.remove = log_remove;
	the_log = &log;
	// Devices that were registered before this test's own four; the new user hears of those as
	// well.
	int before = count_devices() - 4;
	// Registering replays an add for each device already in the table, so a user need not scan it.
	// Ascending indexes in the log show that the replay follows the slots.
	register_mtd_user(&log.user);
	KEXPECT(log.nadds == before + 4);
	for (int i = 1; i < log.nadds && i < 8; i++)
		KEXPECT(log.adds[i - 1] < log.adds[i]);
	ramflash *late = rf_new("ktest-late", 0x10000, 0x10000, false);
	KEXPECT(add_mtd_device(&late->mtd) == 0);
	// The index can be checked only while entry before + 4 lies within the 8 recorded ones; beyond
	// that the count alone is tested.
	KEXPECT(log.nadds == before + 5 && (before + 4 >= 8 || log.adds[before + 4] == late->mtd.index));
	KEXPECT(del_mtd_device(&late->mtd) == 0);
	KEXPECT(log.nremoves == 1 && log.removes[0] == late->mtd.index);
	KEXPECT(unregister_mtd_user(&log.user) == 0);
	// Leaving works like joining in reverse: remove is called for the before + 4 devices still
	// present, on top of the one call for the late device.
	KEXPECT(log.nremoves == before + 5);
	for (auto &x : d) {
		KEXPECT(del_mtd_device(&x->mtd) == 0);
		rf_free(x);
	}
	rf_free(late);
	// After unregistering, the four deletions above must not have reached the log.
	KEXPECT(log.nremoves == before + 5);
}

KTEST(mtd_proc_and_sysfs_show_each_device)
{
	char *text = (char *)kzalloc(4096, GFP_KERNEL);
	char *want = (char *)kzalloc(4096, GFP_KERNEL);
	// With an empty table the text is the heading line alone. If other devices are present this
	// check is passed over.
	KEXPECT(count_devices() != 0 || (proc_mtd_text(text, 4096) > 0 &&
					 !strcmp(text, "dev:    size   erasesize  name\n")));
	ramflash *a = rf_new("ktest \"nor\"", 0x800000, 0x10000, false);
	ramflash *b = rf_new("ktest-ram", 0x12345, 0x1000, false);
	// The fields are changed before registration, so that whatever add_mtd_device derives from
	// them is derived from these values.
	b->mtd.type = MTD_RAM;
	b->mtd.writesize = 2048;
	b->mtd.subpage_sft = 2;
	b->mtd.oobsize = 64;
	KEXPECT(add_mtd_device(&a->mtd) == 0 && add_mtd_device(&b->mtd) == 0);
	int len = proc_mtd_text(text, 4096);
	// Size and erase size are eight hex digits, and the name goes between quotes as it is, with
	// its own quotes not escaped. Being one string, it also demands that the two lines follow each
	// other directly.
	snprintf(want, 4096, "mtd%d: 00800000 00010000 \"ktest \"nor\"\"\nmtd%d: 00012345 00001000 \"ktest-ram\"\n",
		 a->mtd.index, b->mtd.index);
	KEXPECT(len > 0 && !strncmp(text, "dev:    size   erasesize  name\n", 31));
	KEXPECT(strstr(text, want) != nullptr);

	KEXPECT(attr_is(&a->mtd, "type", "nor\n"));
	KEXPECT(attr_is(&b->mtd, "type", "ram\n"));
	KEXPECT(attr_is(&a->mtd, "flags", "0xc00\n"));
	KEXPECT(attr_is(&a->mtd, "size", "8388608\n"));
	KEXPECT(attr_is(&a->mtd, "erasesize", "65536\n"));
	KEXPECT(attr_is(&b->mtd, "writesize", "2048\n"));
	// The subpage size is the write size shifted down by subpage_sft: 2048 >> 2 = 512.
	KEXPECT(attr_is(&b->mtd, "subpagesize", "512\n"));
	KEXPECT(attr_is(&b->mtd, "oobsize", "64\n"));
	KEXPECT(attr_is(&a->mtd, "numeraseregions", "0\n"));
	KEXPECT(attr_is(&b->mtd, "name", "ktest-ram\n"));
	// The type is changed while the device is registered, so the attribute must read the field
	// each time it is shown. A value without a name reads as "unknown".
	b->mtd.type = 5;
	KEXPECT(attr_is(&b->mtd, "type", "unknown\n"));

	KEXPECT(del_mtd_device(&a->mtd) == 0 && del_mtd_device(&b->mtd) == 0);
	len = proc_mtd_text(text, 4096);
	KEXPECT(len > 0 && !strstr(text, "ktest-ram"));
	rf_free(a);
	rf_free(b);
	kfree(text);
	kfree(want);
}

KTEST(mtd_partitions_are_laid_out_from_their_table)
{
	ramflash *m = rf_new("ktest-master", 0x800000, 0x10000, false);
	KEXPECT(m && add_mtd_device(&m->mtd) == 0);
	// Each row gives a partition request as name, size, offset and flags to clear, then the
	// expected result. p-odd runs from 0x200000 for 0x10100 bytes, is no whole number of blocks
	// and so is read-only; p-next rounds its end, 0x210100, up to 0x220000. p-long would end at
	// 0x900000 and is cut to 0x100000 bytes. For p-huge, offset plus size would wrap past 64 bits,
	// so the clamp must not depend on that sum.
	struct {
		mtd_partition p;
		u64 offset, size;
		bool writeable;
	} cases[] = {
		{{"p-boot", 0x100000, 0, 0, nullptr}, 0, 0x100000, true},
		{{"p-append", 0x100000, MTDPART_OFS_APPEND, 0, nullptr}, 0x100000, 0x100000, true},
		{{"p-odd", 0x10100, MTDPART_OFS_APPEND, 0, nullptr}, 0x200000, 0x10100, false},
		{{"p-next", 0x10000, MTDPART_OFS_NXTBLK, 0, nullptr}, 0x220000, 0x10000, true},
		{{"p-unaligned", 0x10000, 0x1000, 0, nullptr}, 0x1000, 0x10000, false},
		{{"p-ro", 0x10000, 0x300000, MTD_WRITEABLE, nullptr}, 0x300000, 0x10000, false},
		{{"p-long", 0x200000, 0x700000, 0, nullptr}, 0x700000, 0x100000, true},
		{{"p-huge", ~0ULL - 5, 0x700000, 0, nullptr}, 0x700000, 0x100000, true},
		{{"p-gone", 0x10000, 0x800000, 0, nullptr}, 0, 0, true},
		// Appended after a partition beyond the end: beyond it too, not
		// laid over the start of the flash.
		{{"p-after-gone", 0x10000, MTDPART_OFS_APPEND, 0, nullptr}, 0, 0, true},
		{{"p-rest", 0, 0x400000, 0, nullptr}, 0x400000, 0x400000, true},
	};
	constexpr int n = sizeof(cases) / sizeof(cases[0]);
	mtd_partition parts[n];
	for (int i = 0; i < n; i++)
		parts[i] = cases[i].p;
	int before = count_devices();
	KEXPECT(add_mtd_partitions(&m->mtd, parts, n) == 0);
	// Partitions that lie beyond the end still get a device, with size 0, so later entries keep
	// their places and the count is exact.
	KEXPECT(count_devices() == before + n);
	for (int i = 0; i < n; i++) {
		mtd_device *p = get_mtd_device_nm(cases[i].p.name);
		KEXPECT(!IS_ERR(p));
		if (IS_ERR(p))
			continue;
		mtd_part *part = container_of(p, mtd_part, mtd);
		// Prints the actual layout on a mismatch, because the checks below do not say which row
		// they were run for.
		if (part->offset != cases[i].offset || p->size != cases[i].size ||
		    !!(p->flags & MTD_WRITEABLE) != cases[i].writeable)
			printk("mtd ktest: %s at %llx size %llx flags %x\n", p->name, (unsigned long long)part->offset,
			       (unsigned long long)p->size, p->flags);
		KEXPECT(part->master == &m->mtd);
		KEXPECT(part->offset == cases[i].offset);
		KEXPECT(p->size == cases[i].size);
		KEXPECT(!!(p->flags & MTD_WRITEABLE) == cases[i].writeable);
		// A partition of size 0 has no blocks, so its erase size is left unchecked.
		KEXPECT((p->erasesize == 0x10000 || !p->size) && p->writesize == 1 && p->type == MTD_NORFLASH);
		KEXPECT(p->lock == nullptr && p->point == nullptr && p->read && p->write && p->erase);
		// The reference from the lookup must go back, or the removal of the partitions below would
		// find this one busy.
		put_mtd_device(p);
	}
	// Removes the partitions but leaves the master registered, so the master is deleted on its own
	// afterwards.
	KEXPECT(del_mtd_partitions(&m->mtd) == 0);
	KEXPECT(count_devices() == before);
	KEXPECT(del_mtd_device(&m->mtd) == 0);
	rf_free(m);
}

namespace {
int nop_suspend(mtd_device *) { return 0; }
void nop_resume(mtd_device *) {}
int nop_point(mtd_device *, loff_t, size_t, size_t *, void **, u64 *) { return 0; }
} // namespace

// A master with two erase regions (8 KiB blocks, then 64 KiB ones): each
// partition takes the largest erase size among the regions it touches and
// is writeable only on that size's boundaries. Suspend and resume go to
// the first partition of a master that is no class device, and point only
// to partitions of a master that can also unpoint.
KTEST(mtd_partition_erase_size_follows_its_regions)
{
	ramflash *m = rf_new("ktest-regions", 0x100000, 0x10000, false);
	KEXPECT(m != nullptr);
	if (!m)
		return;
	// Eight blocks of 0x2000 fill the first 0x10000 bytes and fifteen of 0x10000 the rest, up to
	// 0x100000.
	erase_region regions[] = {{0, 0x2000, 8, nullptr}, {0x10000, 0x10000, 15, nullptr}};
	m->mtd.numeraseregions = 2;
	m->mtd.eraseregions = regions;
	m->mtd.suspend = nop_suspend;
	m->mtd.resume = nop_resume;
	m->mtd.point = nop_point;
	// r-first covers 0x6000 to 0x10000 and stops exactly where the large blocks begin, so it keeps
	// the small erase size. r-span covers 0x8000 to 0x28000, touches both regions and gets
	// 0x10000; its start is not a multiple of that, so it is read-only.
	struct {
		mtd_partition p;
		u32 erasesize;
		bool writeable;
	} cases[] = {
		{{"r-small", 0x6000, 0, 0, nullptr}, 0x2000, true},
		{{"r-first", 0xa000, MTDPART_OFS_APPEND, 0, nullptr}, 0x2000, true},
		{{"r-span", 0x20000, 0x8000, 0, nullptr}, 0x10000, false},
		{{"r-edge", 0x10000, 0x10000, 0, nullptr}, 0x10000, true},
		{{"r-last", 0, 0x20000, 0, nullptr}, 0x10000, true},
	};
	constexpr int n = sizeof(cases) / sizeof(cases[0]);
	mtd_partition parts[n];
	for (int i = 0; i < n; i++)
		parts[i] = cases[i].p;
	KEXPECT(add_mtd_partitions(&m->mtd, parts, n) == 0);
	for (int i = 0; i < n; i++) {
		mtd_device *p = get_mtd_device_nm(cases[i].p.name);
		KEXPECT(!IS_ERR(p));
		if (IS_ERR(p))
			continue;
		if (p->erasesize != cases[i].erasesize || !!(p->flags & MTD_WRITEABLE) != cases[i].writeable)
			printk("mtd ktest: %s erasesize %x flags %x\n", p->name, p->erasesize, p->flags);
		KEXPECT(p->erasesize == cases[i].erasesize);
		KEXPECT(!!(p->flags & MTD_WRITEABLE) == cases[i].writeable);
		// The master is not registered at this point, so something else has to carry its suspend
		// and resume. Having just the first partition do so means the chip is not suspended once
		// per partition.
		KEXPECT((p->suspend != nullptr) == (i == 0) && (p->resume != nullptr) == (i == 0));
		// The master offers point without unpoint. A mapping that cannot be given back is not
		// passed on, so both hooks stay null.
		KEXPECT(p->point == nullptr && p->unpoint == nullptr);
		put_mtd_device(p);
	}
	KEXPECT(del_mtd_partitions(&m->mtd) == 0);

	// A registered master suspends as a whole: no partition does.
	m->mtd.numeraseregions = 0;
	// The regions are dropped so that the master has uniform blocks for the second half of the
	// test.
	m->mtd.eraseregions = nullptr;
	KEXPECT(add_mtd_device(&m->mtd) == 0);
	// Offset 0 and size 0 ask for everything from the start to the end of the master.
	mtd_partition whole[] = {{"r-whole", 0, 0, 0, nullptr}};
	KEXPECT(add_mtd_partitions(&m->mtd, whole, 1) == 0);
	mtd_device *p = get_mtd_device_nm("r-whole");
	KEXPECT(!IS_ERR(p) && p->suspend == nullptr && p->resume == nullptr);
	if (!IS_ERR(p))
		put_mtd_device(p);
	KEXPECT(del_mtd_partitions(&m->mtd) == 0);
	KEXPECT(del_mtd_device(&m->mtd) == 0);
	rf_free(m);
}

KTEST(mtd_partition_io_is_shifted_clamped_and_guarded)
{
	// This master has memory but is never registered itself; its partitions are usable all the
	// same.
	ramflash *m = rf_new("ktest-flash", 0x100000, 0x10000);
	KEXPECT(m != nullptr);
	if (!m)
		return;
	// The boot partition takes 0 to 0x20000 and loses its writeable flag; data takes the remaining
	// 0xe0000 bytes.
	mtd_partition parts[] = {
		{"ktest-boot", 0x20000, 0, MTD_WRITEABLE, nullptr},
		{"ktest-data", 0, MTDPART_OFS_APPEND, 0, nullptr},
	};
	KEXPECT(add_mtd_partitions(&m->mtd, parts, 2) == 0);
	mtd_device *boot = get_mtd_device_nm("ktest-boot");
	mtd_device *data = get_mtd_device_nm("ktest-data");
	KEXPECT(!IS_ERR(boot) && !IS_ERR(data));
	if (IS_ERR(boot) || IS_ERR(data))
		return;
	u8 buf[256], back[256];
	size_t ret = 12345;

	// The read-only partition refuses every change and keeps its bytes.
	memset(buf, 0, sizeof(buf));
	// The buffer holds zeros, which would clear bits in the flash if the write got through, so the
	// 0xff check below would notice it.
	KEXPECT(boot->write(boot, 0, 16, &ret, buf) == -EROFS);
	KEXPECT(erase(boot, 0, 0x10000) == -EROFS);
	KEXPECT(m->mem[0] == 0xff);

	// Writes land at the partition's offset in the master.
	for (int i = 0; i < 256; i++)
		buf[i] = (u8)i;
	KEXPECT(data->write(data, 0x10, 256, &ret, buf) == 0 && ret == 256);
	// Partition offset 0x10 plus the partition's start 0x20000 is 0x20010 in the master.
	KEXPECT(!memcmp(m->mem + 0x20010, buf, 256));
	KEXPECT(data->read(data, 0x10, 256, &ret, back) == 0 && ret == 256 && !memcmp(back, buf, 256));

	// NOR rules: writing only clears bits, so new data over old is their AND.
	u8 f0 = 0xf0, zf = 0x0f, x;
	KEXPECT(data->write(data, 0x1000, 1, &ret, &f0) == 0);
	KEXPECT(data->write(data, 0x1000, 1, &ret, &zf) == 0);
	KEXPECT(data->read(data, 0x1000, 1, &ret, &x) == 0 && x == 0x00);

	// An erase sets the whole block back to 0xff, and only that block.
	m->mem[0x2ffff] = 0;
	// The last byte of the block was cleared directly in the master's memory, so an erase that
	// stops one byte short would be caught.
	KEXPECT(erase(data, 0, 0x10000) == 0);
	bool all_ff = true;
	for (u32 i = 0x20000; i < 0x30000; i++)
		all_ff &= m->mem[i] == 0xff;
	KEXPECT(all_ff && m->mem[0x30000] != 0 && m->mem[0x2ffff] == 0xff);

	// Reads and writes running past the end are clamped; starts past it do nothing.
	u64 end = data->size;
	// Only 50 bytes lie between the start and the end, so the request for 100 succeeds with ret =
	// 50. A short count is success here, which means callers must look at ret and not just at the
	// result.
	KEXPECT(data->read(data, end - 50, 100, &ret, back) == 0 && ret == 50);
	KEXPECT(data->write(data, end - 50, 100, &ret, buf) == 0 && ret == 50);
	KEXPECT(!memcmp(m->mem + m->mtd.size - 50, buf, 50));
	// A value other than 0, so that the zero seen next must have been written by the call.
	ret = 7;
	KEXPECT(data->read(data, end, 10, &ret, back) == 0 && ret == 0);
	// With a start this far past the end, size - from would wrap to a huge length, so the start
	// has to be tested first.
	KEXPECT(data->read(data, end + 0x100000, 10, &ret, back) == 0 && ret == 0);

	// Bad erase requests.
	KEXPECT(erase(data, end, 0x10000) == -EINVAL);
	KEXPECT(erase(data, ~0ULL, 0x10000) == -EINVAL);
	KEXPECT(erase(data, 0x100, 0x10000) == -EINVAL);
	KEXPECT(erase(data, 0, 0x1234) == -EINVAL);
	KEXPECT(erase(data, 0, end + 0x10000) == -EINVAL);

	// A failed erase reports its addresses in the partition's terms.
	m->fail_erase = 1;
	erase_info ei;
	// The ramflash sees 0x30000 and reports that as the failing address; the partition must take
	// its offset of 0x20000 off both fields again.
	KEXPECT(erase(data, 0x10000, 0x10000, &ei) == -EIO);
	KEXPECT(ei.addr == 0x10000 && ei.fail_addr == 0x10000);
	m->fail_erase = 0;
	// So does one that succeeded, once the driver's completion has run.
	KEXPECT(erase(data, 0x20000, 0x10000, &ei) == 0);
	KEXPECT(ei.addr == 0x20000 && ei.state == MTD_ERASE_DONE);

	// The partition is busy while held, and the master with it.
	KEXPECT(del_mtd_device(data) == -EBUSY);
	put_mtd_device(boot);
	put_mtd_device(data);
	// The references had to go back first. The boot and data pointers must not be used from here
	// on.
	KEXPECT(del_mtd_partitions(&m->mtd) == 0);
	KEXPECT(PTR_ERR(get_mtd_device_nm("ktest-data")) == -ENODEV);
	rf_free(m);
}

KTEST(mtd_parsers_and_chip_drivers_are_found_by_name)
{
	ramflash *m = rf_new("ktest-parsed", 0x40000, 0x10000, false);
	KEXPECT(m != nullptr);
	mtd_partition *out = nullptr;
	const char *none[] = {"ktest-noparser", ""};
	// An unknown parser name counts as having found no partitions, not as an error.
	KEXPECT(parse_mtd_partitions(&m->mtd, none, &out, 0) == 0);

	struct local {
		static int empty(mtd_device *, mtd_partition **, unsigned long) { return 0; }
		static int two(mtd_device *, mtd_partition **pp, unsigned long origin)
		{
			// The table is static because the caller uses the pointer after this function has
			// returned.
			static mtd_partition p[2] = {{"a", 0x10000, 0, 0, nullptr}, {"b", 0, MTDPART_OFS_APPEND, 0, nullptr}};
			*pp = p;
			// Success depends on the origin argument, so the test can tell that
			// parse_mtd_partitions hands it through unchanged.
			return origin == 7 ? 2 : -EIO;
		}
		static mtd_device *probe(mtd_map *map) { return (mtd_device *)map->fldrv_priv; }
	};
	mtd_part_parser p_empty = {{}, nullptr, "ktest-empty", local::empty};
	mtd_part_parser p_two = {{}, nullptr, "ktest-two", local::two};
	KEXPECT(register_mtd_parser(&p_empty) == 0 && register_mtd_parser(&p_two) == 0);
	const char *types[] = {"ktest-missing", "ktest-empty", "ktest-two", "ktest-empty", ""};
	// The names are tried in order: the missing one is passed over, the empty one finds 0, and the
	// third finds 2, which ends the search.
	KEXPECT(parse_mtd_partitions(&m->mtd, types, &out, 7) == 2 && out && !strcmp(out[0].name, "a"));
	// With origin 1 the third parser fails with -EIO, the search goes on to the last one, and the
	// result is 0 and not the error.
	KEXPECT(parse_mtd_partitions(&m->mtd, types, &out, 1) == 0);
	// The parsers live on this function's stack, so they must be off the list before it returns;
	// the same holds for the chip driver below.
	KEXPECT(deregister_mtd_parser(&p_empty) == 0 && deregister_mtd_parser(&p_two) == 0);
	const char *gone[] = {"ktest-two", ""};
	KEXPECT(parse_mtd_partitions(&m->mtd, gone, &out, 7) == 0);

	mtd_chip_driver drv = {local::probe, nullptr, nullptr, "ktest-chip", {}};
	register_mtd_chip_driver(&drv);
	mtd_map map = {};
	// The probe simply answers with this pointer, so a match shows that the driver of that name
	// was called with this map.
	map.fldrv_priv = &m->mtd;
	KEXPECT(do_map_probe("ktest-chip", &map) == &m->mtd);
	KEXPECT(do_map_probe("ktest-nochip", &map) == nullptr);
	KEXPECT(get_mtd_chip_driver("ktest-chip") == &drv);
	unregister_mtd_chip_driver(&drv);
	KEXPECT(get_mtd_chip_driver("ktest-chip") == nullptr);

	// A plainly mapped chip over ordinary memory, at each bus width.
	u8 *mem = (u8 *)kzalloc(64, GFP_KERNEL);
	static const int widths[] = {1, 2, 4};
	for (int w : widths) {
		mtd_map sm = {};
		sm.virt = mem;
		sm.bankwidth = w;
		simple_map_init(&sm);
		map_word word = {};
		word.x[0] = 0xa1b2c3d4;
		sm.write(&sm, word, 8);
		// Width 1 keeps 0xd4, width 2 keeps 0xc3d4 and width 4 the whole word. Width 4 is a case
		// of its own because shifting by 32 is undefined where unsigned long has 32 bits.
		unsigned long mask = w == 4 ? 0xffffffffUL : (1UL << (8 * w)) - 1;
		KEXPECT(sm.read(&sm, 8).x[0] == (0xa1b2c3d4 & mask));
		sm.copy_to(&sm, 20, "flash", 5);
		char got[6] = {};
		sm.copy_from(&sm, got, 20, 5);
		KEXPECT(!strcmp(got, "flash"));
		// Cleared so that the next width cannot pass on bytes left by this one.
		memset(mem, 0, 64);
	}
	kfree(mem);
	rf_free(m);
}

namespace {

// When nonzero, mtdfs_fill fails with this value, which lets the test break a mount after the
// device has been found and taken.
int mtdfs_fill_result;

int mtdfs_fill(super_block *sb, void *, int)
{
	if (mtdfs_fill_result)
		return mtdfs_fill_result;
	static const tree_descr none[] = {{"", nullptr, 0}};
	return simple_fill_super(sb, 0x6d746421, none);
}

int mtdfs_get_sb(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_mtd(type, flags, dev_name, data, mtdfs_fill, mnt);
}

// kill_mtd_super is the counterpart of get_sb_mtd: when the last mount goes, the super block's
// reference on the device must go too.
fs_type mtdfs_type = {
	.name = "ktest-mtdfs",
	.get_sb = mtdfs_get_sb,
	.kill_sb = kill_mtd_super,
};

long mount_err(vfsmount *m) { return IS_ERR(m) ? PTR_ERR(m) : 0; }

} // namespace

KTEST(mtd_super_blocks_are_found_by_device_name)
{
	// Two devices share the name ktest-root, so a lookup by name has a choice to make, while a
	// lookup by number can still reach the second.
	ramflash *d[3] = {rf_new("ktest-other", 0x10000, 0x10000, false), rf_new("ktest-root", 0x10000, 0x10000, false),
			  rf_new("ktest-root", 0x10000, 0x10000, false)};
	for (auto *x : d)
		KEXPECT(x && add_mtd_device(&x->mtd) == 0);
	KEXPECT(register_filesystem(&mtdfs_type) == 0);
	char name[16];

	// By name: the lowest-numbered device of exactly that name.
	vfsmount *m1 = vfs_kern_mount(&mtdfs_type, 0, "mtd:ktest-root", nullptr);
	KEXPECT(!IS_ERR(m1) && m1->mnt_sb->s_mtd == &d[1]->mtd);
	// The super block's device number is major 31 with the MTD index as its minor.
	KEXPECT(!IS_ERR(m1) && m1->mnt_sb->s_dev == (dev_t)MKDEV(31, d[1]->mtd.index));
	KEXPECT(d[1]->mtd.usecount == 1 && d[2]->mtd.usecount == 0 && d[0]->mtd.usecount == 0);

	// A second mount shares the super block and holds no second reference.
	vfsmount *m2 = vfs_kern_mount(&mtdfs_type, 0, "mtd:ktest-root", nullptr);
	KEXPECT(!IS_ERR(m1) && !IS_ERR(m2) && m2->mnt_sb == m1->mnt_sb && d[1]->mtd.usecount == 1);
	// ... but not in another mode.
	KEXPECT(mount_err(vfs_kern_mount(&mtdfs_type, MS_RDONLY, "mtd:ktest-root", nullptr)) == -EBUSY);
	KEXPECT(d[1]->mtd.usecount == 1);
	KEXPECT(del_mtd_device(&d[1]->mtd) == -EBUSY);

	// By number, decimal and hexadecimal.
	snprintf(name, sizeof(name), "mtd%d", d[2]->mtd.index);
	vfsmount *m3 = vfs_kern_mount(&mtdfs_type, 0, name, nullptr);
	KEXPECT(!IS_ERR(m3) && m3->mnt_sb->s_mtd == &d[2]->mtd);
	snprintf(name, sizeof(name), "mtd0x%x", d[2]->mtd.index);
	vfsmount *m4 = vfs_kern_mount(&mtdfs_type, 0, name, nullptr);
	KEXPECT(!IS_ERR(m4) && !IS_ERR(m3) && m4->mnt_sb == m3->mnt_sb && d[2]->mtd.usecount == 1);

	// Names that find no device.
	KEXPECT(mount_err(vfs_kern_mount(&mtdfs_type, 0, "mtd31", nullptr)) == -ENODEV ||
		mtd_table[31] != nullptr);
	// 4294967296 is 2 to the power 32; a parser that kept only 32 bits would take it for device 0.
	KEXPECT(mount_err(vfs_kern_mount(&mtdfs_type, 0, "mtd4294967296", nullptr)) == -ENODEV);
	KEXPECT(mount_err(vfs_kern_mount(&mtdfs_type, 0, "mtd:nosuch", nullptr)) < 0);
	// A valid number followed by a letter must not be taken for the number alone.
	snprintf(name, sizeof(name), "mtd%da", d[2]->mtd.index);
	KEXPECT(mount_err(vfs_kern_mount(&mtdfs_type, 0, name, nullptr)) < 0);
	KEXPECT(mtdfs_get_sb(&mtdfs_type, 0, nullptr, nullptr, nullptr) == -EINVAL);

	// A fill that fails leaves no reference behind.
	mtdfs_fill_result = -EIO;
	// This device has no super block yet, so the mount cannot share one and has to reach the
	// failing fill.
	snprintf(name, sizeof(name), "mtd%d", d[0]->mtd.index);
	KEXPECT(mount_err(vfs_kern_mount(&mtdfs_type, 0, name, nullptr)) == -EIO);
	mtdfs_fill_result = 0;
	KEXPECT(d[0]->mtd.usecount == 0);

	vfsmount *mounts[] = {m1, m2, m3, m4};
	for (vfsmount *m : mounts)
		if (!IS_ERR(m))
			mntput(m);
	// m1 and m2 share one super block, as do m3 and m4, so each device is released when the second
	// mount of its pair is put.
	KEXPECT(d[1]->mtd.usecount == 0 && d[2]->mtd.usecount == 0);
	KEXPECT(unregister_filesystem(&mtdfs_type) == 0);
	for (auto *x : d) {
		KEXPECT(del_mtd_device(&x->mtd) == 0);
		rf_free(x);
	}
}

namespace {

// A NAND-like master for the optional operations: every fourth block is
// bad, reads report corrected bit flips, and locks and out-of-band calls
// record where they landed in master terms.
u64 last_ofs;
u64 last_len;
// Reads at 0x18000 in the master meet an uncorrectable block; others
// correct bit flips.
int ecc_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	*retlen = len;
	// The hook counts errors in the master's statistics; the test expects the same amounts in the
	// partition that did the read and none in its neighbour.
	if (from == 0x18000) {
		mtd->ecc_stats.failed += 2;
		return -EBADMSG;
	}
	mtd->ecc_stats.corrected += 3;
	return -EUCLEAN;
}
int point_op(mtd_device *, loff_t from, size_t len, size_t *retlen, void **virt, u64 *)
{
	last_ofs = from;
	last_len = len;
	*retlen = len;
	*virt = nullptr;
	return 0;
}
void unpoint_op(mtd_device *, loff_t from, size_t len)
{
	last_ofs = from;
	last_len = len;
}
int oob_op(mtd_device *, loff_t at, mtd_oob_request *ops)
{
	last_ofs = at;
	// An ooblen of 1 is this hook's signal to report an uncorrectable error. It touches no
	// counters itself.
	return ops->ooblen == 1 ? -EBADMSG : 0;
}
int oob_wop(mtd_device *, loff_t at, mtd_oob_request *)
{
	last_ofs = at;
	return 0;
}
int lock_op(mtd_device *, loff_t ofs, u64)
{
	last_ofs = ofs;
	return 0;
}
// With 0x4000-byte blocks, numbers 3, 7, 11 and so on are bad, counted from the start of the
// master.
int isbad_op(mtd_device *mtd, loff_t ofs) { return (ofs / mtd->erasesize) % 4 == 3; }
int markbad_op(mtd_device *, loff_t ofs)
{
	last_ofs = ofs;
	return 0;
}

} // namespace

KTEST(mtd_partition_optional_operations_check_their_bounds)
{
	ramflash *m = rf_new("ktest-nand", 0x100000, 0x4000, false);
	KEXPECT(m != nullptr);
	if (!m)
		return;
	// The hooks are set before the partitions are made, because which optional hooks a partition
	// offers depends on what its master has.
	m->mtd.type = MTD_NANDFLASH;
	m->mtd.read = ecc_read;
	m->mtd.read_oob = oob_op;
	m->mtd.write_oob = oob_wop;
	m->mtd.lock = lock_op;
	m->mtd.unlock = lock_op;
	m->mtd.block_isbad = isbad_op;
	m->mtd.block_markbad = markbad_op;
	m->mtd.point = point_op;
	m->mtd.unpoint = unpoint_op;
	mtd_partition parts[] = {
		{"ktest-n-ro", 0x10000, 0, MTD_WRITEABLE, nullptr},
		{"ktest-n-rw", 0x40000, MTDPART_OFS_APPEND, 0, nullptr},
	};
	KEXPECT(add_mtd_partitions(&m->mtd, parts, 2) == 0);
	mtd_device *ro = get_mtd_device_nm("ktest-n-ro");
	mtd_device *rw = get_mtd_device_nm("ktest-n-rw");
	KEXPECT(!IS_ERR(ro) && !IS_ERR(rw));
	if (IS_ERR(ro) || IS_ERR(rw))
		return;
	// Bad blocks counted when the partition is made: 16 blocks, every fourth bad.
	KEXPECT(rw->ecc_stats.badblocks == 4 && ro->ecc_stats.badblocks == 1);

	u8 buf[16];
	size_t ret;
	KEXPECT(rw->read(rw, 0, 16, &ret, buf) == -EUCLEAN && rw->ecc_stats.corrected == 3);
	KEXPECT(ro->ecc_stats.corrected == 0);
	// Partition address 0x8000 is 0x18000 in the master, the address at which ecc_read fails and
	// counts 2.
	KEXPECT(rw->read(rw, 0x8000, 16, &ret, buf) == -EBADMSG && rw->ecc_stats.failed == 2);
	KEXPECT(rw->ecc_stats.corrected == 3 && ro->ecc_stats.failed == 0);
	// Reset so that the single failure of the out-of-band read further down can be checked as
	// exactly 1.
	rw->ecc_stats.failed = 0;

	// Point is shifted and clamped like a read; unpoint is only shifted.
	void *virt;
	// 0x3ff00 plus the start 0x10000 is 0x4ff00, and just 0x100 bytes remain before the
	// partition's end at 0x40000.
	KEXPECT(rw->point(rw, 0x3ff00, 0x1000, &ret, &virt, nullptr) == 0 && last_ofs == 0x4ff00 &&
		last_len == 0x100 && ret == 0x100);
	last_ofs = 0;
	// A start at the end succeeds with length 0, and last_ofs staying 0 shows that the master was
	// not called.
	KEXPECT(rw->point(rw, 0x40000, 0x10, &ret, &virt, nullptr) == 0 && ret == 0 && last_ofs == 0);
	rw->unpoint(rw, 0x3ff00, 0x100);
	KEXPECT(last_ofs == 0x4ff00 && last_len == 0x100);

	mtd_oob_request ops = {};
	ops.datbuf = buf;
	ops.len = 16;
	KEXPECT(rw->read_oob(rw, 0x100, &ops) == 0 && last_ofs == 0x10100);
	KEXPECT(rw->read_oob(rw, 0x40000, &ops) == -EINVAL);
	// Out-of-band requests are refused and not clamped: 16 data bytes starting 8 before the end
	// would run 8 over. Once datbuf is null, len no longer counts and the same position is
	// accepted.
	KEXPECT(rw->read_oob(rw, 0x40000 - 8, &ops) == -EINVAL);
	ops.datbuf = nullptr;
	KEXPECT(rw->read_oob(rw, 0x40000 - 8, &ops) == 0);
	ops.ooblen = 1;
	// The partition itself must count the failure when the master answers -EBADMSG, since oob_op
	// counts nothing.
	KEXPECT(rw->read_oob(rw, 0, &ops) == -EBADMSG && rw->ecc_stats.failed == 1);
	KEXPECT(ro->write_oob(ro, 0, &ops) == -EROFS);
	KEXPECT(rw->write_oob(rw, 0x40000, &ops) == -EINVAL);
	KEXPECT(rw->write_oob(rw, 0x4000, &ops) == 0 && last_ofs == 0x14000);

	// 0x3c000 + 0x4000 ends exactly at 0x40000 and is allowed; one byte more is refused.
	KEXPECT(rw->lock(rw, 0x3c000, 0x4000) == 0 && last_ofs == 0x4c000);
	KEXPECT(rw->lock(rw, 0x3c000, 0x4001) == -EINVAL);
	KEXPECT(rw->unlock(rw, 0x40000, 1) == -EINVAL);

	KEXPECT(rw->block_isbad(rw, 0x40000) == -EINVAL);
	// Partition address 0xc000 is 0x1c000 in the master, which is block 7 and bad; address 0 is
	// block 4 and good.
	KEXPECT(rw->block_isbad(rw, 0xc000) == 1 && rw->block_isbad(rw, 0) == 0);
	KEXPECT(ro->block_markbad(ro, 0) == -EROFS);
	KEXPECT(rw->block_markbad(rw, 0x40000) == -EINVAL);
	// A successful mark raises the partition's own count from 4 to 5.
	KEXPECT(rw->block_markbad(rw, 0x4000) == 0 && last_ofs == 0x14000 && rw->ecc_stats.badblocks == 5);
	KEXPECT(rw->sync == nullptr && rw->writev == nullptr && rw->panic_write == nullptr);

	put_mtd_device(ro);
	put_mtd_device(rw);
	KEXPECT(del_mtd_partitions(&m->mtd) == 0);
	rf_free(m);
}

// Leaves a flash with two partitions registered for the shell that follows,
// which reads /proc/mtd and the class's sysfs files (tests/user/mtd/).
KTEST(mtd_device_left_for_user_space)
{
	// Nothing here is deleted or freed, because the device table and the partitions go on pointing
	// into this flash after the test ends.
	ramflash *m = rf_new("shell-flash", 0x100000, 0x10000);
	KEXPECT(m && add_mtd_device(&m->mtd) == 0);
	static const mtd_partition parts[] = {
		{"shell-boot", 0x20000, 0, MTD_WRITEABLE, nullptr},
		{"shell-data", 0, MTDPART_OFS_APPEND, 0, nullptr},
	};
	KEXPECT(m && add_mtd_partitions(&m->mtd, parts, 2) == 0);
}

namespace {

int unlocks, unlock_result;
u64 unlock_len;
int count_unlock(mtd_device *, loff_t ofs, u64 len)
{
	unlocks++;
	// A start other than 0 is recorded as length 0, so one comparison checks both that the unlock
	// began at 0 and that it covered the whole device.
	unlock_len = ofs == 0 ? len : 0;
	return unlock_result;
}
size_t short_at;	/* a write across this offset stops there */
int short_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	int r = rf_write(mtd, to, len, retlen, buf);
	// The bytes are all stored, but the reported count stops at short_at. This applies only to a
	// write that begins below that offset and ends above it.
	if (!r && (size_t)to < short_at && (size_t)to + len > short_at)
		*retlen = short_at - to;
	return r;
}

} // namespace

KTEST(mtd_powerup_lock_and_default_writev)
{
	// Locked at power-up and writeable: unlocked whole when registered.
	struct {
		u32 flags;
		int result, want_unlocks;
	} cases[] = {
		{MTD_WRITEABLE | MTD_POWERUP_LOCK, 0, 1},
		{MTD_WRITEABLE | MTD_POWERUP_LOCK, -EIO, 1},
		{MTD_POWERUP_LOCK, 0, 0},
		{MTD_WRITEABLE, 0, 0},
	};
	// The second row makes the unlock fail, and registration must still succeed. The last two rows
	// lack one of the two flags, and no unlock may be tried.
	for (auto &c : cases) {
		ramflash *rf = rf_new("ktest-locked", 0x40000, 0x10000, false);
		rf->mtd.flags = c.flags;
		rf->mtd.unlock = count_unlock;
		unlocks = 0;
		unlock_result = c.result;
		KEXPECT(add_mtd_device(&rf->mtd) == 0);
		KEXPECT(unlocks == c.want_unlocks && (!unlocks || unlock_len == 0x40000));
		KEXPECT(del_mtd_device(&rf->mtd) == 0);
		rf_free(rf);
	}

	ramflash *rf = rf_new("ktest-writev", 0x1000, 0x1000);
	char a[] = "abc", b[] = "defgh";
	// The empty entry with a null base must be passed over without ending the write; the other
	// three add up to 11 bytes.
	kvec v[] = {{a, 3}, {nullptr, 0}, {b, 5}, {a, 3}};
	size_t ret = 99;
	// No write can reach past this offset, so the first run is not cut short.
	short_at = ~0UL;
	rf->mtd.write = short_write;
	KEXPECT(default_mtd_writev(&rf->mtd, v, 4, 0x10, &ret) == 0 && ret == 11);
	KEXPECT(!memcmp(rf->mem + 0x10, "abcdefghabc", 11));
	short_at = 0x105;
	// The first entry ends at 0x103. The second would end at 0x108 and reports only 2 bytes, so
	// the loop must stop there with 3 + 2 = 5 and still return 0.
	KEXPECT(default_mtd_writev(&rf->mtd, v, 4, 0x100, &ret) == 0 && ret == 5);
	// The first 3 bytes at 0xffe would end at 0x1001, beyond the 0x1000-byte flash, so nothing is
	// counted.
	KEXPECT(default_mtd_writev(&rf->mtd, v, 3, 0xffe, &ret) == -EINVAL && ret == 0);
	rf->mtd.write = nullptr;
	ret = 99;
	KEXPECT(default_mtd_writev(&rf->mtd, v, 3, 0, &ret) == -EROFS && ret == 0);
	rf_free(rf);
}

// The boot command line of this run carries
// mtdparts=ktest-cmdline:64k(ktest-boot)ro,1m@128k(ktest-root),-(ktest-data)
KTEST(mtd_cmdline_partitions_are_cut_as_given)
{
	// The result depends on the boot command line, so without the matching entry there is nothing
	// to compare and the test is skipped.
	if (!strstr(saved_command_line, "mtdparts=ktest-cmdline:"))
		KTEST_SKIP("needs its mtdparts= line: runs only when named");
	ramflash *m = rf_new("ktest-cmdline", 0x400000, 0x10000, false);
	KEXPECT(m != nullptr);
	if (!m)
		return;
	mtd_partition *parts = nullptr;
	const char *types[] = {"cmdlinepart", ""};
	int n = parse_mtd_partitions(&m->mtd, types, &parts, 0);
	KEXPECT(n == 3);
	if (n == 3 && add_mtd_partitions(&m->mtd, parts, n) == 0) {
		// 64k from 0 ends at 0x10000; the explicit 128k offset puts the next at 0x20000 and leaves
		// a gap; the last starts at its end, 0x120000, and takes the remaining 0x400000 - 0x120000
		// = 0x2e0000.
		struct {
			const char *name;
			u64 offset, size;
			bool writeable;
		} want[] = {
			{"ktest-boot", 0, 0x10000, false},
			{"ktest-root", 0x20000, 0x100000, true},
			{"ktest-data", 0x120000, 0x2e0000, true},
		};
		for (auto &w : want) {
			mtd_device *p = get_mtd_device_nm(w.name);
			KEXPECT(!IS_ERR(p));
			if (IS_ERR(p))
				continue;
			mtd_part *part = container_of(p, mtd_part, mtd);
			KEXPECT(part->master == &m->mtd && part->offset == w.offset && p->size == w.size);
			KEXPECT(!!(p->flags & MTD_WRITEABLE) == w.writeable);
			put_mtd_device(p);
		}
		KEXPECT(del_mtd_partitions(&m->mtd) == 0);
	}
	// The table comes from the parser and is the caller's to free, done here after the partitions
	// made from it are gone.
	kfree(parts);
	// A master the line does not name gets no table from it.
	ramflash *other = rf_new("ktest-unnamed", 0x100000, 0x10000, false);
	KEXPECT(other && parse_mtd_partitions(&other->mtd, types, &parts, 0) == 0);
	rf_free(other);
	rf_free(m);
}
