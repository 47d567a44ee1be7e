// The firmware's DMI table: found once at set-up in the BIOS area, its
// identification strings and on-board devices kept for the kernel's
// machine-matching tables and the sysfs id files.
#include "asm/fixmap.h"
#include "drivers/firmware/dmi_date.h"
#include "vorix/bug.h"
#include "vorix/dmi.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/types.h"

// Looks for the DMI entry point in the BIOS area, maps the table it names and walks the structures
// once, copying what is worth keeping into a fixed pool. The copies fill dmi_ident, indexed by
// field, and the dmi_devices list; the lookup functions below read just these and never touch the
// table. dmi_walk is the exception: it maps the table again from the saved base, length and count.
// dmi_scan_machine has to run before any lookup can give an answer.
static const char dmi_empty_string[] = "        ";
// A null slot means the field is not known yet, and the first structure to supply a value keeps
// it.
static const char *dmi_ident[DMI_STRING_MAX];
static LIST_HEAD(dmi_devices);
static u32 dmi_base;
static u16 dmi_len;
static u16 dmi_num;
int dmi_available;
// Set once the scan has run, whether or not it found a table; dmi_available tells that one was
// found.
static int dmi_initialized;

// Copies live for the life of the system, so a bump pool is enough. Its
// pieces are aligned for the device records with pointers in them.
#define DMI_POOL_SIZE 65536
#define DMI_POOL_ALIGN alignof(dmi_device)
static u8 dmi_pool[DMI_POOL_SIZE] __aligned(DMI_POOL_ALIGN);
static unsigned long dmi_pool_used;

// Hands out the next piece of the static pool, so it works before any allocator is up. Sizes are
// rounded up to the alignment: with 8-byte alignment a 37-byte text takes 40 bytes.
static void *dmi_alloc(unsigned long len)
{
	len = (len + DMI_POOL_ALIGN - 1) & ~(DMI_POOL_ALIGN - 1);
	// Comparing with the room left, not adding to the used count, cannot overflow, because
	// dmi_pool_used never exceeds the pool size.
	if (len > DMI_POOL_SIZE - dmi_pool_used)
		return nullptr;
	void *p = dmi_pool + dmi_pool_used;
	dmi_pool_used += len;
	return p;
}

// The string set starts behind the formatted area; the walk checked that
// it ends inside the table.
static const char *dmi_string_nosave(const dmi_header *dm, u8 s)
{
	// The result may point into the mapped table, so whoever keeps it past the walk must copy it
	// first.
	const u8 *bp = (const u8 *)dm + dm->length;

	if (s) {
		s--;
		// Strings are numbered from 1 and packed one after another. For number 3 in "A", "B", "C"
		// the loop skips two strings and stops at "C"; an empty string marks the end of the set,
		// so too high a number ends there and gives "".
		while (s > 0 && *bp) {
			bp += strlen((const char *)bp) + 1;
			s--;
		}
		if (*bp) {
			size_t len = strlen((const char *)bp) + 1;
			size_t cmp_len = len > 8 ? 8 : len;
			if (!memcmp(bp, dmi_empty_string, cmp_len))
				return dmi_empty_string;
			return (const char *)bp;
		}
	}
	return "";
}

// Pool copy of a string, null when the pool is full. The blank marker is returned uncopied because
// callers recognise it by its address, not by its contents.
static const char *dmi_string(const dmi_header *dm, u8 s)
{
	const char *bp = dmi_string_nosave(dm, s);
	if (bp == dmi_empty_string)
		return dmi_empty_string;
	size_t len = strlen(bp) + 1;
	char *str = (char *)dmi_alloc(len);
	if (str)
		memcpy(str, bp, len);
	else
		printk("<3>dmi_string: cannot allocate %zu bytes.\n", len);
	return str;
}

// Old firmware writes short structures: a byte past the formatted area
// reads as absent.
static u8 dmi_byte(const dmi_header *dm, int offset)
{
	return offset < dm->length ? ((const u8 *)dm)[offset] : 0;
}

// String number 0 is the firmware's empty text; a structure too short
// to hold the number leaves the field to a later one.
static void dmi_save_ident(const dmi_header *dm, int slot, int string)
{
	if (dmi_ident[slot] || string >= dm->length)
		return;
	dmi_ident[slot] = dmi_string(dm, ((const u8 *)dm)[string]);
}

static void dmi_save_uuid(const dmi_header *dm, int slot, int index)
{
	// With index 8 the structure must be at least 24 bytes long to hold the 16 bytes.
	if (dmi_ident[slot] || dm->length < index + 16)
		return;
	const u8 *d = (const u8 *)dm + index;
	// All zeros or all ones means that no UUID was set; the slot then stays empty for a later
	// structure. The loop stops as soon as both cases are ruled out.
	bool is_ff = true, is_00 = true;
	for (int i = 0; i < 16 && (is_ff || is_00); i++) {
		if (d[i] != 0x00)
			is_00 = false;
		if (d[i] != 0xff)
			is_ff = false;
	}
	if (is_ff || is_00)
		return;
	// 32 hex digits, 4 dashes and the terminator: 37 bytes. The bytes are printed in the order
	// they are stored.
	char *s = (char *)dmi_alloc(16 * 2 + 4 + 1);
	if (!s)
		return;
	sprintf(s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[0], d[1], d[2], d[3],
		d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
	dmi_ident[slot] = s;
}

static void dmi_save_type(const dmi_header *dm, int slot, int index)
{
	if (dmi_ident[slot] || dm->length <= index)
		return;
	// Bit 7 is masked off below, so the largest text is "127", which just fits with its
	// terminator. A byte of 0x83 gives "3".
	char *s = (char *)dmi_alloc(4);
	if (!s)
		return;
	sprintf(s, "%u", ((const u8 *)dm)[index] & 0x7f);
	dmi_ident[slot] = s;
}

static void dmi_save_one_device(int type, const char *name)
{
	// Firmware may list a device more than once; the same type and name is recorded a single time.
	if (dmi_find_device(type, name, nullptr))
		return;
	// One piece holds the record with its name right behind it. The name has to be copied, as it
	// may lie in the mapping that goes away after the scan.
	auto *dev = (dmi_device *)dmi_alloc(sizeof(dmi_device) + strlen(name) + 1);
	if (!dev) {
		printk("<3>dmi_save_one_device: out of memory.\n");
		return;
	}
	dev->type = type;
	strcpy((char *)(dev + 1), name);
	dev->name = (char *)(dev + 1);
	dev->device_data = nullptr;
	list_add(&dev->list, &dmi_devices);
}

static void dmi_save_devices(const dmi_header *dm)
{
	int count = (dm->length - sizeof(dmi_header)) / 2;
	for (int i = 0; i < count; i++) {
		const u8 *d = (const u8 *)dm + 4 + 2 * i;
		// Bit 7: the device is enabled.
		if (!(d[0] & 0x80))
			continue;
		dmi_save_one_device(d[0] & 0x7f, dmi_string_nosave(dm, d[1]));
	}
}

static void dmi_save_oem_strings_devices(const dmi_header *dm)
{
	int count = dmi_byte(dm, 4);
	// An int counter, since a u8 could never pass a count of 255 and the loop would not end.
	for (int i = 1; i <= count; i++) {
		const char *devname = dmi_string(dm, (u8)i);
		// A string that could not be copied was reported there; a
		// shorter one behind it may still fit.
		if (!devname || devname == dmi_empty_string)
			continue;
		auto *dev = (dmi_device *)dmi_alloc(sizeof(dmi_device));
		if (!dev) {
			printk("<3>dmi_save_oem_strings_devices: out of memory.\n");
			break;
		}
		dev->type = DMI_DEV_TYPE_OEM_STRING;
		dev->name = devname;
		dev->device_data = nullptr;
		list_add(&dev->list, &dmi_devices);
	}
}

static void dmi_save_ipmi_device(const dmi_header *dm)
{
	void *data = dmi_alloc(dm->length);
	if (!data) {
		printk("<3>dmi_save_ipmi_device: out of memory.\n");
		return;
	}
	// The formatted area is kept whole as device_data, so that users can read it after the table
	// is unmapped; the strings behind it are not copied.
	memcpy(data, dm, dm->length);
	auto *dev = (dmi_device *)dmi_alloc(sizeof(dmi_device));
	if (!dev) {
		printk("<3>dmi_save_ipmi_device: out of memory.\n");
		return;
	}
	dev->type = DMI_DEV_TYPE_IPMI;
	dev->name = "IPMI controller";
	dev->device_data = data;
	list_add_tail(&dev->list, &dmi_devices);
}

static void dmi_save_extended_devices(const dmi_header *dm)
{
	// A structure without this byte reads as 0, which counts as disabled, so it is skipped.
	u8 type = dmi_byte(dm, 5);
	// Bit 7: the device is enabled.
	if (!(type & 0x80))
		return;
	dmi_save_one_device(type & 0x7f, dmi_string_nosave(dm, dmi_byte(dm, 4)));
}

// The numbers passed on are offsets into the formatted area. As the save functions leave a filled
// slot alone, the first structure of a type wins; types not listed are ignored.
static void dmi_decode(const dmi_header *dm, void *)
{
	switch (dm->type) {
	case 0:
		dmi_save_ident(dm, DMI_BIOS_VENDOR, 4);
		dmi_save_ident(dm, DMI_BIOS_VERSION, 5);
		dmi_save_ident(dm, DMI_BIOS_DATE, 8);
		break;
	case 1:
		dmi_save_ident(dm, DMI_SYS_VENDOR, 4);
		dmi_save_ident(dm, DMI_PRODUCT_NAME, 5);
		dmi_save_ident(dm, DMI_PRODUCT_VERSION, 6);
		dmi_save_ident(dm, DMI_PRODUCT_SERIAL, 7);
		dmi_save_uuid(dm, DMI_PRODUCT_UUID, 8);
		break;
	case 2:
		dmi_save_ident(dm, DMI_BOARD_VENDOR, 4);
		dmi_save_ident(dm, DMI_BOARD_NAME, 5);
		dmi_save_ident(dm, DMI_BOARD_VERSION, 6);
		dmi_save_ident(dm, DMI_BOARD_SERIAL, 7);
		dmi_save_ident(dm, DMI_BOARD_ASSET_TAG, 8);
		break;
	case 3:
		dmi_save_ident(dm, DMI_CHASSIS_VENDOR, 4);
		dmi_save_type(dm, DMI_CHASSIS_TYPE, 5);
		dmi_save_ident(dm, DMI_CHASSIS_VERSION, 6);
		dmi_save_ident(dm, DMI_CHASSIS_SERIAL, 7);
		dmi_save_ident(dm, DMI_CHASSIS_ASSET_TAG, 8);
		break;
	case 10:
		dmi_save_devices(dm);
		break;
	case 11:
		dmi_save_oem_strings_devices(dm);
		break;
	case 38:
		dmi_save_ipmi_device(dm);
		break;
	case 41:
		dmi_save_extended_devices(dm);
		break;
	}
}

// Walks at most num structures within len bytes and calls decode for each one whose string set
// ends inside the table. The pointer given to decode is good only as long as the caller's mapping.
extern "C" void dmi_table(const u8 *buf, int len, int num, void (*decode)(const dmi_header *, void *),
			  void *private_data)
{
	const u8 *data = buf;
	int i = 0;

	while (i < num && data - buf + (int)sizeof(dmi_header) <= len) {
		const auto *dm = (const dmi_header *)data;
		data += dm->length;
		// Two zero bytes end the string set. With an 8-byte formatted area at offset 0 followed by
		// "AB", the scan moves from 8 to 10, finds both zeros there, and the next structure starts
		// at 12. The bound leaves room to read data[1].
		while (data - buf < len - 1 && (data[0] || data[1]))
			data++;
		if (data - buf < len - 1)
			decode(dm, private_data);
		data += 2;
		i++;
	}
}

extern "C" void __init dmi_scan_machine(void)
{
	u8 *p = (u8 *)early_ioremap(0xF0000, 0x10000);
	bool found = false;

	if (p) {
		// The entry point lies on a 16-byte boundary, which gives 4096 places to try in the 64 KiB
		// area.
		for (u8 *q = p; q < p + 0x10000; q += 16) {
			u8 buf[15];
			memcpy(buf, q, 15);
			if (memcmp(buf, "_DMI_", 5))
				continue;
			u8 sum = 0;
			// The 15 bytes must add up to 0 modulo 256; a chance match of the signature is passed
			// over and the search goes on.
			for (int i = 0; i < 15; i++)
				sum = (u8)(sum + buf[i]);
			if (sum)
				continue;
			dmi_len = (u16)(buf[6] | buf[7] << 8);
			// Little-endian bytes put together one by one. The top byte is widened to u32 first,
			// because shifting it as an int could reach the sign bit.
			dmi_base = (u32)(buf[8] | buf[9] << 8 | buf[10] << 16 | (u32)buf[11] << 24);
			dmi_num = (u16)(buf[12] | buf[13] << 8);
			if (buf[14])
				printk("<6>DMI %d.%d present.\n", buf[14] >> 4, buf[14] & 0xf);
			else
				printk("<6>DMI present.\n");
			// An empty table has nothing to map, and the mapping
			// service warns about a zero size.
			u8 *table = dmi_len ? (u8 *)early_ioremap(dmi_base, dmi_len) : nullptr;
			// A table that cannot be mapped does not end the search; a later entry point may still
			// serve.
			if (!table)
				continue;
			dmi_table(table, dmi_len, dmi_num, dmi_decode, nullptr);
			early_iounmap(table, dmi_len);
			dmi_available = 1;
			found = true;
			break;
		}
		early_iounmap(p, 0x10000);
	}
	if (!found)
		printk("<6>DMI not present or invalid.\n");
	// Set even when nothing was found, so that the warning in dmi_matches is kept for callers that
	// come too early.
	dmi_initialized = 1;
}

// Reads digits and moves *s past them; any tells a real 0 from no digits at all.
static unsigned long dmi_digits(const char **s, bool *any)
{
	unsigned long v = 0;
	*any = false;
	while (**s >= '0' && **s <= '9') {
		v = v * 10 + (unsigned long)(**s - '0');
		// The cap keeps a long run of digits from overflowing, and is still above any limit the
		// caller checks.
		if (v > 100000)
			v = 100000;
		(*s)++;
		*any = true;
	}
	return v;
}

// [mm[/dd]]/yy[yy]: a two-digit year below 96 is in the 2000s.
void dmi_parse_date(const char *s, int *yearp, int *monthp, int *dayp)
{
	*yearp = *monthp = *dayp = 0;
	// The year follows the last slash and is read first, so it survives a bad month or day. Text
	// without a slash gives all zeros.
	const char *last = strrchr(s, '/');
	if (!last)
		return;
	const char *y = last + 1;
	bool any;
	unsigned long v = dmi_digits(&y, &any);
	if (any && v < 100) {
		// "07" becomes 1907, which is below 1996, and so 2007; "99" becomes 1999 and stays. A
		// four-digit year skips this step.
		v += 1900;
		if (v < 1996)
			v += 100;
	}
	*yearp = v > 9999 ? 0 : (int)v;

	const char *p = s;
	v = dmi_digits(&p, &any);
	if (!any || *p != '/' || v < 1 || v > 12)
		return;
	*monthp = (int)v;
	// In "04/2010" the slash after the month is also the last one, so there is no day to read.
	if (p == last)
		return;
	p++;
	v = dmi_digits(&p, &any);
	if (any && v <= 31 && *p == '/')
		*dayp = (int)v;
}

// True when each condition up to the first DMI_NONE, four at most, finds its text somewhere in the
// field. A field the firmware did not give fails the match.
static bool dmi_matches(const dmi_system_id *dmi)
{
	if (!dmi_initialized)
		warn_slowpath_fmt("drivers/firmware/dmi_scan.cc", __LINE__, "<3>dmi check: not initialized yet.\n");
	for (int i = 0; i < 4; i++) {
		int s = dmi->matches[i].slot;
		if (s == DMI_NONE)
			break;
		if (s >= DMI_STRING_MAX || !dmi_ident[s] || !strstr(dmi_ident[s], dmi->matches[i].substr))
			return false;
	}
	return true;
}

static bool dmi_is_end_of_table(const dmi_system_id *dmi) { return dmi->matches[0].slot == DMI_NONE; }

extern "C" {

// Runs the callback of each matching entry and returns how many matched. A nonzero callback result
// stops the search, with that entry counted. The list must end with an entry whose first slot is
// DMI_NONE.
int dmi_check_system(const dmi_system_id *list)
{
	int count = 0;
	for (const dmi_system_id *d = list; !dmi_is_end_of_table(d); d++)
		if (dmi_matches(d)) {
			count++;
			if (d->callback && d->callback(d))
				break;
		}
	return count;
}
EXPORT_SYMBOL(dmi_check_system);

const dmi_system_id *dmi_first_match(const dmi_system_id *list)
{
	for (const dmi_system_id *d = list; !dmi_is_end_of_table(d); d++)
		if (dmi_matches(d))
			return d;
	return nullptr;
}
EXPORT_SYMBOL(dmi_first_match);

const char *dmi_get_system_info(int field)
{
	// Slot 0 is no real field, so it and anything out of range give null. A returned string stays
	// valid for good.
	return field > 0 && field < DMI_STRING_MAX ? dmi_ident[field] : nullptr;
}
EXPORT_SYMBOL(dmi_get_system_info);

// Compares the whole text, unlike the substring search of the machine tables. A null str asks
// whether the field is absent.
bool dmi_match(int field, const char *str)
{
	const char *info = dmi_get_system_info(field);
	if (!info || !str)
		return info == str;
	return !strcmp(info, str);
}
EXPORT_SYMBOL(dmi_match);

int dmi_name_in_vendors(const char *str)
{
	static const int fields[] = {DMI_BIOS_VENDOR, DMI_BIOS_VERSION, DMI_SYS_VENDOR, DMI_PRODUCT_NAME,
				     DMI_PRODUCT_VERSION, DMI_BOARD_VENDOR, DMI_BOARD_NAME, DMI_BOARD_VERSION};
	for (int f : fields)
		if (dmi_ident[f] && strstr(dmi_ident[f], str))
			return 1;
	return 0;
}
EXPORT_SYMBOL(dmi_name_in_vendors);

int dmi_name_in_serial(const char *str)
{
	const char *s = dmi_ident[DMI_PRODUCT_SERIAL];
	return s && strstr(s, str) ? 1 : 0;
}
EXPORT_SYMBOL(dmi_name_in_serial);

const dmi_device *dmi_find_device(int type, const char *name, const dmi_device *from)
{
	// Passing the previous result as from continues behind it, so a caller can step through all
	// matches; null starts at the head.
	const list_head *head = from ? &from->list : &dmi_devices;
	for (const list_head *d = head->next; d != &dmi_devices; d = d->next) {
		const dmi_device *dev = list_entry(d, dmi_device, list);
		if ((type == DMI_DEV_TYPE_ANY || dev->type == type) && (!name || !strcmp(dev->name, name)))
			return dev;
	}
	return nullptr;
}
EXPORT_SYMBOL(dmi_find_device);

bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
{
	const char *s = dmi_get_system_info(field);
	int year = 0, month = 0, day = 0;
	if (s)
		dmi_parse_date(s, &year, &month, &day);
	if (yearp)
		*yearp = year;
	if (monthp)
		*monthp = month;
	if (dayp)
		*dayp = day;
	// Tells that the field exists, not that it could be read as a date: unreadable text returns
	// true with zeros.
	return s != nullptr;
}
EXPORT_SYMBOL(dmi_get_date);

// Maps the table anew for the callback, which must copy whatever it wants to keep. Returns -1 when
// there is no table or the mapping fails.
int dmi_walk(void (*decode)(const dmi_header *, void *), void *private_data)
{
	if (!dmi_available)
		return -1;
	u8 *buf = (u8 *)ioremap_nocache(dmi_base, dmi_len);
	if (!buf)
		return -1;
	dmi_table(buf, dmi_len, dmi_num, decode, private_data);
	iounmap(buf);
	return 0;
}
EXPORT_SYMBOL(dmi_walk);
}
