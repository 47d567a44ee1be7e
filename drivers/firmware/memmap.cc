// The memory map as the firmware and boot loader gave it, before any
// command-line edit: the entries and their "start", "end" and "type"
// texts, which memmap_sysfs.cc publishes under /sys/firmware/memmap.
#include "vorix/firmware_map.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Keeps the firmware's memory ranges on one list and turns them into text on request. Entries are
// added early from boot memory or later from the slab allocator, both through
// firmware_map_add_entry, and are never removed, so an entry's position is a lasting index.
// firmware_map_show finds an entry by that index and picks the formatter by file name.
struct firmware_map_entry {
	u64 start;
	u64 end;	/* inclusive */
	const char *type;
	list_head list;
};

// In insertion order, which is the order of the directories.
static LIST_HEAD(map_entries);

static int firmware_map_add_entry(u64 start, u64 end, const char *type, firmware_map_entry *entry)
{
	// The end is inclusive, so a one-byte range has start equal to end.
	BUG_ON(start > end);
	entry->start = start;
	entry->end = end;
	// The pointer is kept, not the text; the caller's string must outlive the entry.
	entry->type = type;
	list_add_tail(&entry->list, &map_entries);
	return 0;
}

extern "C" int firmware_map_add(u64 start, u64 end, const char *type)
{
	// GFP_ATOMIC lets callers add an entry where sleeping is not allowed.
	auto *entry = (firmware_map_entry *)kzalloc(sizeof(firmware_map_entry), GFP_ATOMIC);
	if (!entry)
		return -ENOMEM;
	return firmware_map_add_entry(start, end, type, entry);
}

extern "C" int __init firmware_map_add_early(u64 start, u64 end, const char *type)
{
	auto *entry = (firmware_map_entry *)__alloc_bootmem_nopanic(sizeof(firmware_map_entry),
								     SMP_CACHE_BYTES, 0);
	if (WARN_ON_AT(!entry, "drivers/firmware/memmap", __LINE__))
		return -ENOMEM;
	return firmware_map_add_entry(start, end, type, entry);
}

static ssize_t start_show(const firmware_map_entry *entry, char *buf, size_t size)
{
	return scnprintf(buf, size, "0x%llx\n", (unsigned long long)entry->start);
}

static ssize_t end_show(const firmware_map_entry *entry, char *buf, size_t size)
{
	return scnprintf(buf, size, "0x%llx\n", (unsigned long long)entry->end);
}

static ssize_t type_show(const firmware_map_entry *entry, char *buf, size_t size)
{
	return scnprintf(buf, size, "%s\n", entry->type);
}

struct memmap_attribute {
	const char *name;
	ssize_t (*show)(const firmware_map_entry *entry, char *buf, size_t size);
};

// Read-only files of every entry directory.
static const memmap_attribute memmap_attrs[] = {
	{.name = "start", .show = start_show},
	{.name = "end", .show = end_show},
	{.name = "type", .show = type_show},
};

extern "C" ssize_t firmware_map_show(unsigned index, const char *file, char *buf, size_t size)
{
	firmware_map_entry *entry;
	unsigned i = 0;
	list_for_each_entry(entry, &map_entries, list)
		if (i++ == index)
			break;
	// When the index is past the end, the loop stops with entry standing for the list head itself,
	// which is not a real entry and must not be read.
	if (&entry->list == &map_entries)
		return -ENOENT;
	for (const memmap_attribute &attr : memmap_attrs)
		if (!strcmp(attr.name, file))
			return attr.show(entry, buf, size);
	return -ENOENT;
}

