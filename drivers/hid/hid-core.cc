// The report-descriptor parser and report processing: descriptor bytes
// become the tree of reports, fields and usages, and incoming report bytes
// become usage events for the bound driver, the input layer, hiddev and
// hidraw.
#include "vorix/export.h"
#include "vorix/hid.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

#undef MODULE_PARAM_PREFIX
// Must be defined before module_param_named below, which puts it in front of the name: the setting
// is hid.debug whatever object this code is built into.
#define MODULE_PARAM_PREFIX "hid."

// Nonzero: the parser and the core print their debug lines.
int hid_debug;
module_param_named(debug, hid_debug, int, 0600);

// The arguments are evaluated only while hid_debug is nonzero, so they must have no side effects
// that other code needs. The do/while (0) makes the macro a single statement, fit for an unbraced
// if.
#define dbg_hid(fmt, ...)                                                                  \
	do {                                                                               \
		if (hid_debug)                                                             \
			printk(KERN_DEBUG "%s: " fmt "\n", "drivers/hid/hid-core", ##__VA_ARGS__); \
	} while (0)

namespace {

// Set by Global items and carried from one Main item to the next. A field copies whatever is
// current when its Main item arrives; Push and Pop save and restore the whole struct.
struct hid_global {
	unsigned usage_page;
	s32 logical_minimum;
	s32 logical_maximum;
	s32 physical_minimum;
	s32 physical_maximum;
	s32 unit_exponent;
	unsigned unit;
	unsigned report_id;
	unsigned report_size;
	unsigned report_count;
};

// Describes the next Main item only. Entries below usage_index are valid in both tables; older
// ones may remain above it, because only the counters are reset.
struct hid_local {
	u32 usage[HID_MAX_USAGES];
	unsigned collection_index[HID_MAX_USAGES];
	unsigned usage_index;
	unsigned usage_minimum;
	unsigned delimiter_depth;
	unsigned delimiter_branch;
};

// udata and sdata hold the same data bytes, zero-extended and sign-extended: a single byte 0xff
// gives 255 and -1. The handlers choose one by tag.
struct hid_item {
	unsigned format;
	unsigned size;
	unsigned type;
	unsigned tag;
	u32 udata;
	s32 sdata;
};

}  // namespace

// Allocated per parse from virtual memory: the usage tables are large.
struct hid_parser {
	hid_global global;
	hid_global global_stack[HID_GLOBAL_STACK_SIZE];
	unsigned global_stack_ptr;
	hid_local local;
	// Indices rather than pointers, because open_collection may move the device's collection array
	// while collections are open.
	unsigned collection_stack[HID_COLLECTION_STACK_SIZE];
	unsigned collection_stack_ptr;
	hid_device *device;
};

// Finds or creates the report, so Main items sharing a type and id add their fields to one report.
// A nonzero id marks the whole type as numbered, and find_report then takes the first byte of
// incoming data as the id.
static hid_report *hid_register_report(hid_device *hdev, unsigned type, unsigned id)
{
	hid_report_set *set = &hdev->report_sets[type];
	if (set->by_id[id])
		return set->by_id[id];
	hid_report *r = (hid_report *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return nullptr;
	if (id != 0)
		set->numbered = 1;
	r->id = id;
	r->type = type;
	r->device = hdev;
	set->by_id[id] = r;
	list_add_tail(&r->list, &set->report_list);
	return r;
}

static hid_field *hid_register_field(hid_report *report, unsigned usages, unsigned values)
{
	if (report->field_count == HID_MAX_FIELDS) {
		dbg_hid("too many fields in report");
		return nullptr;
	}
	// One block holds the field, then its usages, then its values, so a single kfree of the field
	// releases all three.
	size_t size = sizeof(hid_field) + usages * sizeof(hid_usage) + values * sizeof(s32);
	hid_field *f = (hid_field *)kzalloc(size, GFP_KERNEL);
	if (!f)
		return nullptr;
	f->index = report->field_count++;
	report->fields[f->index] = f;
	f->usages = (hid_usage *)(f + 1);
	f->values = (s32 *)(f->usages + usages);
	f->report = report;
	return f;
}

static int open_collection(hid_parser *p, unsigned type)
{
	hid_device *d = p->device;
	if (p->collection_stack_ptr == HID_COLLECTION_STACK_SIZE) {
		dbg_hid("collection stack overflow");
		return -1;
	}
	if (d->collection_count == d->collection_capacity) {
		unsigned cap = d->collection_capacity * 2;
		hid_collection *c = (hid_collection *)kcalloc(cap, sizeof(*c), GFP_KERNEL);
		if (!c) {
			dbg_hid("failed to reallocate collection array");
			return -1;
		}
		// The old array is released only after the copy, so a failed allocation above leaves the
		// device's collections as they were.
		memcpy(c, d->collection, d->collection_count * sizeof(*c));
		kfree(d->collection);
		d->collection = c;
		d->collection_capacity = cap;
	}
	unsigned idx = d->collection_count++;
	hid_collection *c = &d->collection[idx];
	c->type = type;
	// Usages given ahead of a Collection item name the collection, and the first one is taken. The
	// level is the depth before the push, so an outermost collection has level 0.
	c->usage = p->local.usage_index ? p->local.usage[0] : 0;
	c->level = p->collection_stack_ptr;
	p->collection_stack[p->collection_stack_ptr++] = idx;
	if (type == HID_COLLECTION_APPLICATION)
		d->application_count++;
	return 0;
}

static int close_collection(hid_parser *p)
{
	if (!p->collection_stack_ptr) {
		dbg_hid("collection stack underflow");
		return -1;
	}
	// Only the nesting is undone. The collection itself stays in the device's array, where usages
	// refer to it by index.
	p->collection_stack_ptr--;
	return 0;
}

// The usage of the innermost open collection of this type, else 0.
static unsigned lookup_collection(hid_parser *p, unsigned type)
{
	for (int n = (int)p->collection_stack_ptr - 1; n >= 0; n--) {
		hid_collection *c = &p->device->collection[p->collection_stack[n]];
		if (c->type == type)
			return c->usage;
	}
	return 0;
}

static int hid_add_usage(hid_parser *p, u32 usage)
{
	if (p->local.usage_index >= HID_MAX_USAGES) {
		dbg_hid("usage index exceeded");
		return -1;
	}
	p->local.usage[p->local.usage_index] = usage;
	// The innermost collection open at this moment is recorded. Outside any collection the index
	// is 0, the same as for the first collection.
	p->local.collection_index[p->local.usage_index] =
		p->collection_stack_ptr ? p->collection_stack[p->collection_stack_ptr - 1] : 0;
	p->local.usage_index++;
	return 0;
}

static int hid_add_field(hid_parser *p, unsigned type, unsigned flags)
{
	hid_report *report = hid_register_report(p->device, type, p->global.report_id);
	if (!report) {
		dbg_hid("hid_register_report failed");
		return -1;
	}
	if (p->global.logical_maximum < p->global.logical_minimum) {
		dbg_hid("logical range invalid %d %d", p->global.logical_minimum, p->global.logical_maximum);
		return -1;
	}
	unsigned offset = report->size_bits;
	// The bits are counted even if no field follows, since an item without usages is padding.
	// Three 1-bit buttons and then one 5-bit item without usages put the next field at offset 8.
	report->size_bits += p->global.report_size * p->global.report_count;
	if (!p->local.usage_index)
		return 0;
	// A variable field needs one usage for each value, while an array may list far more usages
	// than it has values, such as 102 keys for 6 slots. The larger count serves both.
	unsigned usages = p->local.usage_index > p->global.report_count ? p->local.usage_index
									  : p->global.report_count;
	hid_field *f = hid_register_field(report, usages, p->global.report_count);
	// The parse goes on without this field. Its bits are already counted, so the offsets of later
	// fields still hold.
	if (!f)
		return 0;
	f->physical = lookup_collection(p, HID_COLLECTION_PHYSICAL);
	f->logical = lookup_collection(p, HID_COLLECTION_LOGICAL);
	f->application = lookup_collection(p, HID_COLLECTION_APPLICATION);
	for (unsigned i = 0; i < usages; i++) {
		// When there are fewer usages than values the last one repeats: two usages and a count of
		// 4 pick entries 0, 1, 1, 1.
		unsigned j = i < p->local.usage_index ? i : p->local.usage_index - 1;
		f->usages[i].hid_code = p->local.usage[j];
		f->usages[i].collection_index = p->local.collection_index[j];
	}
	f->usage_count = usages;
	f->flags = flags;
	f->report_offset = offset;
	f->report_type = type;
	f->report_size = p->global.report_size;
	f->report_count = p->global.report_count;
	f->logical_minimum = p->global.logical_minimum;
	f->logical_maximum = p->global.logical_maximum;
	f->physical_minimum = p->global.physical_minimum;
	f->physical_maximum = p->global.physical_maximum;
	f->unit_exponent = p->global.unit_exponent;
	f->unit = p->global.unit;
	return 0;
}

static int hid_parser_global(hid_parser *p, const hid_item *item)
{
	hid_global *g = &p->global;
	switch (item->tag) {
	case 10:  // Push
		if (p->global_stack_ptr == HID_GLOBAL_STACK_SIZE) {
			dbg_hid("global enviroment stack overflow");
			return -1;
		}
		p->global_stack[p->global_stack_ptr++] = *g;
		return 0;
	case 11:  // Pop
		if (!p->global_stack_ptr) {
			dbg_hid("global enviroment stack underflow");
			return -1;
		}
		*g = p->global_stack[--p->global_stack_ptr];
		return 0;
	case 0:
		g->usage_page = item->udata;
		return 0;
	case 1:
		g->logical_minimum = item->sdata;
		return 0;
	case 2:
		// The maximum is signed only if the minimum now in force is negative, so the minimum has
		// to come first. With minimum 0 the byte 0xff means 255; with minimum -127 it means -1.
		g->logical_maximum = g->logical_minimum < 0 ? item->sdata : (s32)item->udata;
		return 0;
	case 3:
		g->physical_minimum = item->sdata;
		return 0;
	case 4:
		g->physical_maximum = g->physical_minimum < 0 ? item->sdata : (s32)item->udata;
		return 0;
	case 5:
		g->unit_exponent = item->sdata;
		return 0;
	case 6:
		g->unit = item->udata;
		return 0;
	case 7:
		g->report_size = item->udata;
		// The value is already stored when it is refused here, but the error ends the parse, so no
		// field is built from it.
		if (g->report_size > HID_MAX_REPORT_SIZE) {
			dbg_hid("invalid report_size %d", g->report_size);
			return -1;
		}
		return 0;
	case 8:
		g->report_id = item->udata;
		// Zero is refused because the parser uses it for reports that carry no id.
		if (g->report_id == 0 || g->report_id > 255) {
			// Ids live in one byte; a wider value cannot be told apart on the wire.
			dbg_hid("report_id %u is invalid", g->report_id);
			return -1;
		}
		return 0;
	case 9:
		g->report_count = item->udata;
		// Together with the limit in hid_add_usage, this bounds the tables that hid_register_field
		// allocates.
		if (g->report_count > HID_MAX_USAGES) {
			dbg_hid("invalid report_count %d", g->report_count);
			return -1;
		}
		return 0;
	default:
		dbg_hid("unknown global tag 0x%x", item->tag);
		return -1;
	}
}

static int hid_parser_local(hid_parser *p, const hid_item *item)
{
	hid_local *l = &p->local;
	if (item->size == 0) {
		dbg_hid("item data expected for local item");
		return -1;
	}
	u32 data = item->udata;
	switch (item->tag) {
	case 10:  // Delimiter
		if (data) {
			if (l->delimiter_depth) {
				dbg_hid("nested delimiters");
				return -1;
			}
			l->delimiter_depth = 1;
			l->delimiter_branch++;
		} else {
			if (!l->delimiter_depth) {
				dbg_hid("bogus close delimiter");
				return -1;
			}
			l->delimiter_depth--;
		}
		return 0;
	case 0:
	case 1:
	case 2:
		// Of several delimited alternatives only the first is used. The branch count goes back to
		// 0 at the next Main item, not at the closing delimiter.
		if (l->delimiter_branch > 1) {
			dbg_hid("alternative usage ignored");
			return 0;
		}
		// A short usage takes the page in force now, not the one at the Main item: page 0x0c and
		// usage 0xcd give 0x000c00cd. A four-byte usage already contains its page.
		if (item->size <= 2)
			data = (p->global.usage_page << 16) + data;
		if (item->tag == 0)
			return hid_add_usage(p, data);
		if (item->tag == 1) {
			l->usage_minimum = data;
			return 0;
		}
		// The 64-bit counter lets a range end at 0xffffffff, where a 32-bit one would wrap to 0
		// and go on. A minimum above the maximum adds nothing.
		for (u64 n = l->usage_minimum; n <= data; n++)
			if (hid_add_usage(p, (u32)n)) {
				dbg_hid("hid_add_usage failed");
				return -1;
			}
		return 0;
	default:
		dbg_hid("unknown local item tag 0x%x", item->tag);
		return 0;
	}
}

static int hid_parser_main(hid_parser *p, const hid_item *item)
{
	u32 data = item->udata;
	int ret;
	switch (item->tag) {
	case 10:
		ret = open_collection(p, data & 0xff);
		break;
	case 12:
		ret = close_collection(p);
		break;
	case 8:
		ret = hid_add_field(p, HID_INPUT_REPORT, data);
		break;
	case 9:
		ret = hid_add_field(p, HID_OUTPUT_REPORT, data);
		break;
	case 11:
		ret = hid_add_field(p, HID_FEATURE_REPORT, data);
		break;
	default:
		dbg_hid("unknown main item tag 0x%x", item->tag);
		ret = 0;
	}
	// Runs after each Main item, even an unknown or failed one, so that its usages do not reach
	// the next. The handlers above must have copied what they need by now.
	p->local.usage_index = 0;
	p->local.usage_minimum = 0;
	p->local.delimiter_depth = 0;
	p->local.delimiter_branch = 0;
	return ret;
}

static int hid_parser_reserved(hid_parser *, const hid_item *item)
{
	dbg_hid("reserved item type, tag 0x%x", item->tag);
	return 0;
}

// The next item at start, or null when it does not fit before end.
static const u8 *fetch_item(const u8 *start, const u8 *end, hid_item *item)
{
	if (end - start <= 0)
		return nullptr;
	u8 b = *start++;
	// The prefix byte packs size, type and tag from the low bits up: 0x75 is size 1, type 1, tag
	// 7, a report size with one data byte.
	item->type = (b >> 2) & 3;
	item->tag = (b >> 4) & 15;
	item->udata = 0;
	item->sdata = 0;
	// In a long item the next two bytes are the data length and the real tag. Its data is skipped,
	// not decoded, and hid_parse_report refuses the item.
	if (item->tag == 15) {
		item->format = 1;  // long
		if (end - start < 2)
			return nullptr;
		item->size = *start++;
		item->tag = *start++;
		if (end - start < (ptrdiff_t)item->size)
			return nullptr;
		return start + item->size;
	}
	item->format = 0;
	item->size = b & 3;
	switch (item->size) {
	case 0:
		return start;
	case 1:
		if (end - start < 1)
			return nullptr;
		item->udata = start[0];
		item->sdata = (s8)start[0];
		return start + 1;
	case 2:
		if (end - start < 2)
			return nullptr;
		item->udata = (u32)start[0] | (u32)start[1] << 8;
		item->sdata = (s16)item->udata;
		return start + 2;
	default:
		// Size code 3 stands for four data bytes; there is no three-byte form.
		item->size = 4;
		if (end - start < 4)
			return nullptr;
		item->udata = (u32)start[0] | (u32)start[1] << 8 | (u32)start[2] << 16 | (u32)start[3] << 24;
		item->sdata = (s32)item->udata;
		return start + 4;
	}
}

// Returns 0 only if the items end exactly at the last byte with collections and delimiters closed.
// A failed allocation of the copy or the parser gives -ENOMEM; other failures, an empty descriptor
// included, give -EINVAL. Reports built before a failure stay on the device until
// hid_free_reports.
int hid_parse_report(hid_device *hdev, const u8 *start, unsigned size)
{
	static int (*const dispatch[])(hid_parser *, const hid_item *) = {
		hid_parser_main, hid_parser_global, hid_parser_local, hid_parser_reserved};
	u8 *copy = (u8 *)kmalloc(size ? size : 1, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	if (size)
		memcpy(copy, start, size);
	// The fix-up edits the device's copy: the caller's buffer may be
	// read-only or shared.
	hid_driver *drv = hid_driver_snapshot(hdev);
	// The fix-up receives the length by value, so it can change bytes but not make the descriptor
	// longer or shorter.
	if (drv && drv->report_fixup)
		drv->report_fixup(hdev, copy, size);
	// From here the device owns the copy. It is kept even if the parse fails, so the paths below
	// must not free it.
	kfree(hdev->rdesc);
	hdev->rdesc = copy;
	hdev->rdesc_size = size;

	hid_parser *p = (hid_parser *)vzalloc(sizeof(*p));
	if (!p)
		return -ENOMEM;
	p->device = hdev;
	const u8 *cur = copy, *end = copy + size;
	int ret = -EINVAL;
	for (;;) {
		hid_item item;
		const u8 *next = fetch_item(cur, end, &item);
		if (!next) {
			dbg_hid("item fetching failed at offset %d", (int)(cur - copy));
			break;
		}
		if (item.format) {
			dbg_hid("unexpected long global item");
			break;
		}
		// The type is two bits wide, so it cannot index past the four handlers.
		if (dispatch[item.type](p, &item)) {
			dbg_hid("item %u %u %u %u parsing failed", item.format, item.size, item.type, item.tag);
			break;
		}
		cur = next;
		if (cur == end) {
			if (p->collection_stack_ptr) {
				dbg_hid("unbalanced collection at end of report description");
				break;
			}
			if (p->local.delimiter_depth) {
				dbg_hid("unbalanced delimiter at end of report description");
				break;
			}
			ret = 0;
			break;
		}
	}
	vfree(p);
	return ret;
}

// Works from the id table, which holds each registered report; the list is then simply reset, as
// its links pointed into freed memory. Without this, another parse would find the old reports and
// append its fields after theirs.
void hid_free_reports(hid_device *hdev)
{
	for (auto &set : hdev->report_sets) {
		for (unsigned id = 0; id < 256; id++) {
			hid_report *r = set.by_id[id];
			if (!r)
				continue;
			for (unsigned i = 0; i < r->field_count; i++)
				kfree(r->fields[i]);
			kfree(r);
			set.by_id[id] = nullptr;
		}
		INIT_LIST_HEAD(&set.report_list);
		set.numbered = 0;
	}
}

// ---- Report processing ----

static u32 extract(const u8 *report, unsigned offset, unsigned n)
{
	if (n == 0)
		return 0;
	if (n > 32) {
		printk(KERN_WARNING "HID: extract() called with n (%d) > 32! (%s)\n", n, current->comm);
		n = 32;
	}
	// Up to 32 bits at any bit offset can span five bytes, hence the 64-bit accumulator. For
	// offset 12 and n 10, bytes 2 and 1 are joined, shifted right by 4 and masked with 0x3ff.
	u64 x = 0;
	unsigned first = offset / 8, last = (offset + n - 1) / 8;
	for (unsigned b = last + 1; b-- > first;)
		x = (x << 8) | report[b];
	x >>= offset % 8;
	return (u32)(x & (n == 32 ? 0xffffffffull : ((1ull << n) - 1)));
}

static s32 snto32(u32 value, unsigned n)
{
	switch (n) {
	case 0:
		return 0;	// a field of zero-bit values, which the descriptor may declare
	case 8:
		return (s8)value;
	case 16:
		return (s16)value;
	case 32:
		return (s32)value;
	}
	// Bit n - 1 is the sign: with n 4, 0xe becomes -2 and 6 stays 6. Callers must keep n at 32 or
	// below.
	return value & (1u << (n - 1)) ? (s32)(value | (~0u << (n - 1))) : (s32)value;
}

static u32 s32ton(s32 value, unsigned n)
{
	if (n == 0)
		return 0;
	if (n >= 32)
		return (u32)value;
	// The shift leaves 0 or -1 for a value that fits; others are clamped to the nearer limit. With
	// n 4, 9 becomes 7, -9 becomes 0x8 (that is, -8), and -3 fits as 0xd.
	s32 a = value >> (n - 1);
	if (a && a != -1)
		return value < 0 ? 1u << (n - 1) : (1u << (n - 1)) - 1;
	return (u32)value & ((1u << n) - 1);
}

static void implement(u8 *report, unsigned offset, unsigned n, u32 value)
{
	if (n == 0)
		return;
	if (n > 32) {
		printk(KERN_WARNING "HID: implement() called with n (%d) > 32! (%s)\n", n, current->comm);
		n = 32;
	}
	if (n < 32 && (value >> n)) {
		printk(KERN_WARNING "HID: implement() called with too large value %d! (%s)\n", (int)value,
		       current->comm);
		WARN_ON_AT(1, "drivers/hid/hid-core", __LINE__);
	}
	// Value and mask move together, so neighbouring bits in shared bytes survive. Writing 0xab
	// with n 8 at offset 4 puts 0xb in the upper half of byte 0 and 0xa in the lower half of byte
	// 1.
	u64 mask = n == 32 ? 0xffffffffull : ((1ull << n) - 1);
	u64 v = ((u64)value & mask) << (offset % 8);
	mask <<= offset % 8;
	for (unsigned b = offset / 8; mask; b++, v >>= 8, mask >>= 8)
		report[b] = (u8)((report[b] & ~(u8)mask) | ((u8)v & (u8)mask));
}

static bool search(const s32 *array, s32 value, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (array[i] == value)
			return true;
	return false;
}

static bool match_usage(const hid_driver *d, const hid_usage *usage)
{
	// A driver without a table receives every usage. With one, a single entry has to match in all
	// three parts, and a table holding only the terminator matches nothing.
	const hid_usage_id *id = d->usage_table;
	if (!id)
		return true;
	for (; id->usage_type != HID_TERMINATOR; id++)
		if ((id->usage_hid == HID_ANY_ID || id->usage_hid == usage->hid_code) &&
		    (id->usage_type == HID_ANY_ID || id->usage_type == usage->type) &&
		    (id->usage_code == HID_ANY_ID || id->usage_code == usage->code))
			return true;
	return false;
}

static void hid_process_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value, int interrupt)
{
	hid_dump_input(hdev, usage, value);
	hid_driver *d = hid_driver_snapshot(hdev);
	if (d && d->event && match_usage(d, usage)) {
		int ret = d->event(hdev, field, usage, value);
		// Any nonzero result, positive or negative, keeps the event from the input layer and
		// hiddev.
		if (ret) {
			if (ret < 0)
				dbg_hid("%s's event failed with %d", d->name, ret);
			return;
		}
	}
	unsigned claimed = hid_claimed_report(hdev);
	if (claimed & HID_CLAIMED_INPUT)
		hidinput_hid_event(hdev, field, usage, value);
	if (interrupt && (claimed & HID_CLAIMED_HIDDEV) && hdev->hiddev_hid_event)
		hdev->hiddev_hid_event(hdev, field, usage, value);
}

static void hid_input_field(hid_device *hdev, hid_field *field, const u8 *data, int interrupt)
{
	unsigned count = field->report_count, size = field->report_size;
	s32 min = field->logical_minimum, max = field->logical_maximum;
	if (!count)
		return;
	// The new values stay apart from field->values until the end, because an array field is
	// handled by comparing both sets. If the allocation fails, this field's data is dropped.
	s32 *value = (s32 *)kmalloc(sizeof(s32) * count, GFP_ATOMIC);
	if (!value)
		return;
	// All values are decoded before any event is sent. An array containing keyboard usage 1, the
	// rollover error, then leaves without events and keeps the previous values, so held keys are
	// not reported as released.
	for (unsigned n = 0; n < count; n++) {
		u32 raw = extract(data, field->report_offset + n * size, size);
		value[n] = min < 0 ? snto32(raw, size > 32 ? 32 : size) : (s32)raw;
		// The usage index below must stay inside the field's usage table.
		if (!(field->flags & HID_MAIN_ITEM_VARIABLE) && value[n] >= min && value[n] <= max &&
		    (s64)value[n] - min < field->usage_count &&
		    field->usages[value[n] - min].hid_code == (HID_UP_KEYBOARD | 1))
			goto exit;
	}
	for (unsigned n = 0; n < count; n++) {
		if (field->flags & HID_MAIN_ITEM_VARIABLE) {
			if (n < field->usage_count)
				hid_process_event(hdev, field, &field->usages[n], value[n], interrupt);
			continue;
		}
		// Array values select the active usages, so changes come from comparing sets: going from
		// {4, 5} to {5, 6} sends 0 for 4 and 1 for 6, and nothing for 5. The 64-bit subtraction
		// cannot overflow when the minimum is negative.
		s32 old = field->values[n];
		if (old >= min && old <= max && (s64)old - min < field->usage_count &&
		    field->usages[old - min].hid_code && !search(value, old, count))
			hid_process_event(hdev, field, &field->usages[old - min], 0, interrupt);
		s32 v = value[n];
		if (v >= min && v <= max && (s64)v - min < field->usage_count && field->usages[v - min].hid_code &&
		    !search(field->values, v, count))
			hid_process_event(hdev, field, &field->usages[v - min], 1, interrupt);
	}
	memcpy(field->values, value, count * sizeof(s32));
exit:
	kfree(value);
}

static hid_report *find_report(hid_device *hdev, int type, const u8 *data, int size)
{
	hid_report_set *set = &hdev->report_sets[type];
	unsigned id = set->numbered && size > 0 ? data[0] : 0;
	return set->by_id[id];
}

void hid_report_raw_event(hid_device *hdev, int type, u8 *data, int size, int interrupt)
{
	hid_report_set *set = &hdev->report_sets[type];
	hid_report *report = find_report(hdev, type, data, size);
	if (!report) {
		dbg_hid("undefined report_id %u received", size > 0 ? data[0] : 0);
		return;
	}
	u8 *cdata = data;
	int csize = size;
	// Field offsets do not count the id byte, so it is skipped for the fields, while hidraw below
	// still gets the data with it.
	if (set->numbered) {
		cdata++;
		csize--;
	}
	int rsize = (int)hid_report_len(report);
	// Short reports are completed with zero bits in a buffer of our own:
	// the caller's may hold no more than what arrived.
	u8 *pad = nullptr;
	if (csize < rsize) {
		dbg_hid("report %d is too short, (%d < %d)", report->id, csize, rsize);
		pad = (u8 *)kzalloc(rsize, GFP_ATOMIC);
		if (!pad)
			return;
		if (csize > 0)
			memcpy(pad, cdata, csize);
		cdata = pad;
	}
	unsigned claimed = hid_claimed_report(hdev);
	if ((claimed & HID_CLAIMED_HIDDEV) && hdev->hiddev_report_event)
		hdev->hiddev_report_event(hdev, report);
	if (claimed & HID_CLAIMED_HIDRAW)
		hidraw_report_event(hdev, data, size);
	for (unsigned i = 0; i < report->field_count; i++)
		hid_input_field(hdev, report->fields[i], cdata, interrupt);
	if (claimed & HID_CLAIMED_INPUT)
		hidinput_report_event(hdev, report);
	kfree(pad);
}

static bool match_report(const hid_driver *d, const hid_report *report)
{
	const hid_report_id *id = d->report_table;
	if (!id)
		return true;
	for (; id->report_type != HID_TERMINATOR; id++)
		if (id->report_type == HID_ANY_ID || id->report_type == report->type)
			return true;
	return false;
}

int hid_input_report(hid_device *hdev, int type, u8 *data, int size, int interrupt)
{
	hid_driver *d = hdev ? hid_driver_snapshot(hdev) : nullptr;
	if (!d)
		return -ENODEV;
	// Past this point data[0] exists, which the id lookup and the messages below rely on.
	if (size <= 0) {
		dbg_hid("empty report");
		return -1;
	}
	if (type < 0 || type >= HID_REPORT_TYPES)
		return -1;
	hid_report *report = find_report(hdev, type, data, size);
	// The text is read together with the next usage line: no wake-up here.
	char *buf = hid_debug_listened(hdev) ? (char *)kzalloc(512, GFP_ATOMIC) : nullptr;
	if (buf) {
		snprintf(buf, 512, "\nreport (size %u) (%snumbered)\n", (unsigned)size,
			 hdev->report_sets[type].numbered ? "" : "un");
		hid_debug_event(hdev, buf);
		if (report) {
			snprintf(buf, 512, "report %d (size %u) = ", report->id, (unsigned)size);
			hid_debug_event(hdev, buf);
			for (int i = 0; i < size; i++) {
				snprintf(buf, 512, " %02x", data[i]);
				hid_debug_event(hdev, buf);
			}
			hid_debug_event(hdev, "\n");
		}
		kfree(buf);
	}
	if (!report) {
		dbg_hid("undefined report_id %u received", data[0]);
		return -1;
	}
	int ret = 0;
	hid_report_enter(hdev);
	// The driver sees the raw bytes first. Zero lets normal processing go on, a positive result
	// ends it with success, and a negative one goes back to the caller. Any path added here must
	// still reach hid_report_exit.
	if (d->raw_event && match_report(d, report))
		ret = d->raw_event(hdev, report, data, size);
	if (!ret)
		hid_report_raw_event(hdev, type, data, size, interrupt);
	hid_report_exit(hdev);
	return ret < 0 ? ret : 0;
}

void hid_output_report(hid_report *report, u8 *data)
{
	if (report->id > 0)
		*data++ = (u8)report->id;
	for (unsigned i = 0; i < report->field_count; i++) {
		hid_field *f = report->fields[i];
		unsigned count = f->report_count, size = f->report_size;
		if (count && size) {
			unsigned end = f->report_offset + count * size;
			// Clears what lies above the field's end in its last byte: with end 12, byte 1 keeps
			// its low four bits. Fields are stored by rising offset, so this hits only padding or
			// bits that a later field writes afterwards.
			if (end % 8)
				data[(end - 1) / 8] &= (u8)((1u << (end % 8)) - 1);
		}
		for (unsigned n = 0; n < count; n++) {
			u32 v = f->logical_minimum < 0 ? s32ton(f->values[n], size) : (u32)f->values[n];
			implement(data, f->report_offset + n * size, size, v);
		}
	}
}

int hid_set_field(hid_field *field, unsigned offset, s32 value)
{
	if (offset < field->usage_count)
		hid_dump_input(field->report->device, &field->usages[offset], value);
	if (offset >= field->report_count) {
		dbg_hid("offset (%d) exceeds report_count (%d)", offset, field->report_count);
		return -1;
	}
	unsigned size = field->report_size;
	// A signed value must survive the round trip through its field width: with size 4, 9 is
	// clamped to 7, differs, and is refused. The value is only stored here; hid_output_report
	// packs it into bytes.
	if (field->logical_minimum < 0 && size < 32 && value != snto32(s32ton(value, size), size)) {
		dbg_hid("value %d is out of range", value);
		return -1;
	}
	field->values[offset] = value;
	return 0;
}

// For HID drivers and transports loaded as modules.
EXPORT_SYMBOL(hid_debug);
EXPORT_SYMBOL(hid_parse_report);
