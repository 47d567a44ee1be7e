// The USB HID quirk table: static rows, dynamic entries added from the
// "quirks" parameter, and the lookup the transport does at parse time.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hid.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/slab.h"
#include "drivers/hid/usbhid/usbhid.h"

#define dbg_hid(fmt, ...)                                                                            \
	do {                                                                                         \
		if (hid_debug)                                                                       \
			printk(KERN_DEBUG "%s: " fmt "\n", "drivers/hid/usbhid/hid-quirks", ##__VA_ARGS__); \
	} while (0)

static constexpr struct {
	u16 vendor, product;
	u32 quirks;
} hid_blacklist[] = {
	{0x06d6, 0x0025, 0x20}, {0x06d6, 0x0026, 0x20}, {0x0433, 0x1101, 0x20}, {0x05fe, 0x0014, 0x20},
	{0x078b, 0x0010, 0x60}, {0x078b, 0x0020, 0x60}, {0x078b, 0x0030, 0x60}, {0x08b7, 0x0001, 0x20},
	{0x073e, 0x0301, 0x20}, {0x1926, 0x0003, 0x40}, {0x06a3, 0xff17, 0x20}, {0x0663, 0x0103, 0x20},
	{0x15a4, 0x9016, 0x10000000}, {0x0810, 0x0001, 0x10040}, {0x0b43, 0x0003, 0x40},
	{0x0557, 0x2004, 0x8}, {0x0557, 0x2202, 0x8}, {0x0557, 0x2204, 0x8}, {0x0557, 0x2205, 0x8},
	{0x0557, 0x2208, 0x8}, {0x068e, 0x00f4, 0x8}, {0x068e, 0x00ff, 0x8}, {0x068e, 0x00f2, 0x8},
	{0x0c0b, 0x5fab, 0x8}, {0x04e7, 0x0020, 0x8}, {0x0430, 0xcdab, 0x8}, {0x062a, 0x0201, 0x8},
	{0x5543, 0x0042, 0x40}, {0x0925, 0x8866, 0x10048}, {0x0925, 0x8800, 0x48}, {0x6666, 0x8802, 0x48},
	{0x6677, 0x8802, 0x48}, {0x1c4f, 0x0002, 0x20000000},
};

namespace {
struct quirks_list_struct {
	u16 vendor, product;
	u32 quirks;
	list_head node;
};
}  // namespace

static LIST_HEAD(dquirks_list);	/* under dquirks_rwsem */
static DECLARE_RWSEM(dquirks_rwsem);

static int usbhid_modify_dquirk(u16 vendor, u16 product, u32 quirks)
{
	if (vendor == 0) {
		dbg_hid("Cannot add a quirk with idVendor = 0");
		return -EINVAL;
	}
	quirks_list_struct *q = (quirks_list_struct *)kzalloc(sizeof(*q), GFP_KERNEL);
	if (!q) {
		dbg_hid("Could not allocate quirks_list_struct");
		return -ENOMEM;
	}
	q->vendor = vendor;
	q->product = product;
	q->quirks = quirks;
	down_write(&dquirks_rwsem);
	quirks_list_struct *old;
	bool replaced = false;
	list_for_each_entry(old, &dquirks_list, node) {
		if (old->vendor == vendor && old->product == product) {
			list_replace(&old->node, &q->node);
			kfree(old);
			replaced = true;
			break;
		}
	}
	if (!replaced)
		list_add_tail(&q->node, &dquirks_list);
	up_write(&dquirks_rwsem);
	return 0;
}

// Parses one "0x%hx:0x%hx:0x%x" text; false when it is not of that form.
static bool parse_quirk(const char *s, u16 *vendor, u16 *product, u32 *quirks)
{
	unsigned short v, p;
	unsigned q;
	if (sscanf(s, "0x%hx:0x%hx:0x%x", &v, &p, &q) != 3)
		return false;
	*vendor = v;
	*product = p;
	*quirks = q;
	return true;
}

int usbhid_quirks_init(char **quirks_param, unsigned n)
{
	for (unsigned i = 0; i < n && quirks_param[i]; i++) {
		u16 v, p;
		u32 q;
		if (!parse_quirk(quirks_param[i], &v, &p, &q) || usbhid_modify_dquirk(v, p, q))
			printk(KERN_WARNING "Could not parse HID quirk module param %s\n", quirks_param[i]);
	}
	return 0;
}

void usbhid_quirks_exit(void)
{
	down_write(&dquirks_rwsem);
	quirks_list_struct *q, *n;
	list_for_each_entry_safe(q, n, &dquirks_list, node) {
		list_del(&q->node);
		kfree(q);
	}
	up_write(&dquirks_rwsem);
}

// Frames of 1 ms become microframes of 125 us: eight times as many, given
// as the 1-based position of the highest bit (2^(n-1) microframes).
int usbhid_fix_fullspeed_interval(int binterval)
{
	unsigned uframes = (unsigned)binterval * 8;
	return uframes ? 32 - __builtin_clz(uframes) : 0;
}

u32 usbhid_lookup_quirk(u16 vendor, u16 product)
{
	if (vendor == 0x0404 && product >= 0x0300 && product <= 0x03ff)
		return HID_QUIRK_SKIP_REPORT_INIT;
	down_read(&dquirks_rwsem);
	quirks_list_struct *q;
	list_for_each_entry(q, &dquirks_list, node) {
		if (q->vendor == vendor && q->product == product) {
			u32 bits = q->quirks;
			up_read(&dquirks_rwsem);
			dbg_hid("Found dynamic quirk 0x%x for USB HID vendor 0x%hx prod 0x%hx", bits, vendor, product);
			return bits;
		}
	}
	up_read(&dquirks_rwsem);
	u32 bits = 0;
	bool found = false;
	for (const auto &row : hid_blacklist)
		if (row.vendor == vendor && row.product == product) {
			bits = row.quirks;
			found = true;
		}
	if (found)
		dbg_hid("Found squirk 0x%x for USB HID vendor 0x%hx prod 0x%hx", bits, vendor, product);
	return bits;
}
EXPORT_SYMBOL(usbhid_lookup_quirk);
