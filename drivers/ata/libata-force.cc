// "libata.force": per-port and per-device overrides given at boot, parsed
// into a table that later entries override.
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Turns the libata.force string into a table of overrides and applies the matching entries to
// ports, links and devices. ata_parse_force_param cuts a writable copy at the commas,
// ata_parse_force_one looks each item up in force_tbl, and an ID carries over to later items that
// have none. The appliers walk the table backwards where the last match wins and forwards for
// horkage, where entries build on each other. No lock guards the table, so parsing has to be
// finished before ports are set up.
ata_force_ent *ata_force_tbl;
int ata_force_tbl_size;

namespace {
// An entry fills in just what it forces, and the appliers skip fields left at zero. In xfer_mask
// each mode has one bit: PIO from bit 0, MWDMA from bit 7 and UDMA from bit 12, so udma5 is bit
// 17.
constexpr ata_force_param force_tbl[] = {
	{.name = "40c", .cable = ATA_CBL_PATA40},
	{.name = "80c", .cable = ATA_CBL_PATA80},
	{.name = "short40c", .cable = ATA_CBL_PATA40_SHORT},
	{.name = "unk", .cable = ATA_CBL_PATA_UNK},
	{.name = "ign", .cable = ATA_CBL_PATA_IGN},
	{.name = "sata", .cable = ATA_CBL_SATA},
	{.name = "1.5Gbps", .spd_limit = 1},
	{.name = "3.0Gbps", .spd_limit = 2},
	{.name = "noncq", .horkage_on = ATA_HORKAGE_NONCQ},
	{.name = "ncq", .horkage_off = ATA_HORKAGE_NONCQ},
	{.name = "pio0", .xfer_mask = 1ull << 0},
	{.name = "pio1", .xfer_mask = 1ull << 1},
	{.name = "pio2", .xfer_mask = 1ull << 2},
	{.name = "pio3", .xfer_mask = 1ull << 3},
	{.name = "pio4", .xfer_mask = 1ull << 4},
	{.name = "pio5", .xfer_mask = 1ull << 5},
	{.name = "pio6", .xfer_mask = 1ull << 6},
	{.name = "mwdma0", .xfer_mask = 1ull << 7},
	{.name = "mwdma1", .xfer_mask = 1ull << 8},
	{.name = "mwdma2", .xfer_mask = 1ull << 9},
	{.name = "mwdma3", .xfer_mask = 1ull << 10},
	{.name = "mwdma4", .xfer_mask = 1ull << 11},
	{.name = "udma0", .xfer_mask = 1ull << 12},
	{.name = "udma16", .xfer_mask = 1ull << 12},
	{.name = "udma/16", .xfer_mask = 1ull << 12},
	{.name = "udma1", .xfer_mask = 1ull << 13},
	{.name = "udma25", .xfer_mask = 1ull << 13},
	{.name = "udma/25", .xfer_mask = 1ull << 13},
	{.name = "udma2", .xfer_mask = 1ull << 14},
	{.name = "udma33", .xfer_mask = 1ull << 14},
	{.name = "udma/33", .xfer_mask = 1ull << 14},
	{.name = "udma3", .xfer_mask = 1ull << 15},
	{.name = "udma44", .xfer_mask = 1ull << 15},
	{.name = "udma/44", .xfer_mask = 1ull << 15},
	{.name = "udma4", .xfer_mask = 1ull << 16},
	{.name = "udma66", .xfer_mask = 1ull << 16},
	{.name = "udma/66", .xfer_mask = 1ull << 16},
	{.name = "udma5", .xfer_mask = 1ull << 17},
	{.name = "udma100", .xfer_mask = 1ull << 17},
	{.name = "udma/100", .xfer_mask = 1ull << 17},
	{.name = "udma6", .xfer_mask = 1ull << 18},
	{.name = "udma133", .xfer_mask = 1ull << 18},
	{.name = "udma/133", .xfer_mask = 1ull << 18},
	{.name = "udma7", .xfer_mask = 1ull << 19},
	{.name = "nohrst", .lflags = ATA_LFLAG_NO_HRST},
	{.name = "nosrst", .lflags = ATA_LFLAG_NO_SRST},
	{.name = "norst", .lflags = ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST},
};

// Trims both ends and writes a terminator at the new end, so the character at end is overwritten
// when nothing is trimmed there. Blank text becomes an empty string.
char *strip(char *s, char *end)
{
	while (s < end && isspace((unsigned char)*s))
		s++;
	while (end > s && isspace((unsigned char)end[-1]))
		end--;
	*end = 0;
	return s;
}

// A whole decimal number, or false.
bool parse_dec(const char *s, int *out)
{
	if (!*s)
		return false;
	long v = 0;
	for (; *s; s++) {
		// The limit is tested before a digit is added, so v reaches at most 100000 * 10 + 9 =
		// 1000009, well within an int.
		if (*s < '0' || *s > '9' || v > 100000)
			return false;
		v = v * 10 + (*s - '0');
	}
	*out = (int)v;
	return true;
}
}

// Parses the item at *cur (up to the next comma, which it moves past).
// The entry's port and device are kept when the item has no ID.
extern "C" int ata_parse_force_one(char **cur, ata_force_ent *ent, const char **reason)
{
	char *start = *cur, *p = start;
	while (*p && *p != ',')
		p++;
	// At the last item this stays on the terminator, which ends the caller's loop.
	char *next = *p ? p + 1 : p;
	*p = 0;
	*cur = next;

	char *id = nullptr, *val = start;
	// Without a colon the whole item is the value, so the dot in "1.5Gbps" is not taken for a
	// device separator.
	if (char *colon = strchr(start, ':')) {
		id = strip(start, colon);
		val = colon + 1;
	}
	val = strip(val, val + strlen(val));
	if (id) {
		char *dot = strchr(id, '.');
		// An ID without a dot covers the whole port: "2:" gives port 2 and device -1, "2.01:"
		// gives device 1.
		int port, device = -1;
		if (dot) {
			*dot = 0;
			if (!parse_dec(dot + 1, &device)) {
				*reason = "invalid device";
				return -EINVAL;
			}
		}
		if (!parse_dec(id, &port)) {
			*reason = "invalid port/link";
			return -EINVAL;
		}
		ent->port = port;
		ent->device = device;
	}

	const ata_force_param *match = nullptr;
	int nr_matches = 0;
	size_t vlen = strlen(val);
	// A value may be a prefix: "short" finds one name, "udma" finds many and is refused. An exact
	// name beats longer ones: "udma1" first hits udma16, then its own entry sets the count back to
	// 1 and ends the search.
	for (const ata_force_param &fp : force_tbl) {
		if (strncasecmp(val, fp.name, vlen))
			continue;
		nr_matches++;
		match = &fp;
		if (strlen(fp.name) == vlen) {
			nr_matches = 1;
			break;
		}
	}
	// An empty value is a prefix of each name, so its length has to be tested as well.
	if (!nr_matches || !vlen) {
		*reason = "unknown value";
		return -EINVAL;
	}
	if (nr_matches > 1) {
		*reason = "ambigious value";
		return -EINVAL;
	}
	ent->param = *match;
	return 0;
}

extern "C" void ata_force_free(void)
{
	kfree(ata_force_tbl);
	ata_force_tbl = nullptr;
	ata_force_tbl_size = 0;
}

// The number of accepted items; a failed item is reported and skipped.
extern "C" int ata_parse_force_param(const char *param)
{
	ata_force_free();
	if (!param || !*param)
		return 0;
	size_t len = strlen(param);
	// Room for one entry per item: one comma means two items. Failed items leave slots unused at
	// the end.
	int size = 1;
	for (const char *p = param; *p; p++)
		if (*p == ',')
			size++;
	char *copy = (char *)kmalloc(len + 1, GFP_KERNEL);
	ata_force_tbl = (ata_force_ent *)kzalloc(size * sizeof(ata_force_ent), GFP_KERNEL);
	if (!copy || !ata_force_tbl) {
		kfree(copy);
		kfree(ata_force_tbl);
		ata_force_tbl = nullptr;
		printk(KERN_WARNING "ata: failed to extend force table, libata.force ignored\n");
		return 0;
	}
	memcpy(copy, param, len + 1);
	// The names point into the constant table, never into the copy.
	ata_force_ent te = {.port = -1, .device = -1, .param = {}};
	char *cur = copy;
	while (*cur) {
		char *item = cur;
		const char *reason = "";
		// Parsed into a trial copy, so a failed item cannot change the ID that later items
		// inherit. In "1:pio4,x:ncq,noncq" the third item still goes to port 1.
		ata_force_ent t = te;
		if (ata_parse_force_one(&cur, &t, &reason)) {
			printk(KERN_WARNING "ata: failed to parse force parameter \"%s\" (%s)\n", item, reason);
			continue;
		}
		te = t;
		ata_force_tbl[ata_force_tbl_size++] = te;
	}
	kfree(copy);
	return ata_force_tbl_size;
}

static bool port_matches(const ata_force_ent *fe, const ata_port *ap)
{
	return fe->port == -1 || fe->port == (int)ap->log_id;
}

extern "C" void ata_force_cbl(ata_port *ap)
{
	// Searches from the last entry down and stops at the first hit, so the later of two cable
	// settings wins.
	for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
		const ata_force_ent *fe = &ata_force_tbl[i];
		if (!port_matches(fe, ap) || fe->param.cable == ATA_CBL_NONE)
			continue;
		ap->cable = fe->param.cable;
		printk(KERN_NOTICE "ata%u: FORCE: cable set to %s\n", ap->log_id, fe->param.name);
		return;
	}
}

// The host link is number 0 and matches device 15.
extern "C" void ata_force_link_limits(ata_port *ap)
{
	// The speed comes from the last matching entry, while link flags add up over the matching
	// entries, so the walk goes on after a hit.
	bool did_spd = false;
	for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
		const ata_force_ent *fe = &ata_force_tbl[i];
		if (!port_matches(fe, ap) || (fe->device != -1 && fe->device != 15))
			continue;
		if (!did_spd && fe->param.spd_limit) {
			ap->spd_limit = (unsigned int)fe->param.spd_limit;
			printk(KERN_NOTICE "ata%u.15: FORCE: PHY spd limit set to %s\n", ap->log_id, fe->param.name);
			did_spd = true;
		}
		if (fe->param.lflags) {
			ap->link_flags |= fe->param.lflags;
			printk(KERN_NOTICE "ata%u.15: FORCE: link flag 0x%x forced -> 0x%x\n", ap->log_id,
			       fe->param.lflags, ap->link_flags);
		}
	}
}

static bool dev_matches(const ata_force_ent *fe, const ata_device *dev)
{
	// A host-link device also answers to its number + 15, as its link does.
	int devno = (int)dev->devno;
	return port_matches(fe, dev->ap) && (fe->device == -1 || fe->device == devno || fe->device == devno + 15);
}

extern "C" void ata_force_xfermask(ata_device *dev)
{
	for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
		const ata_force_ent *fe = &ata_force_tbl[i];
		if (!dev_matches(fe, dev) || !fe->param.xfer_mask)
			continue;
		unsigned long pio, mwdma, udma;
		ata_unpack_xfermask((unsigned long)fe->param.xfer_mask, &pio, &mwdma, &udma);
		// Forcing a mode closes the faster classes and leaves the slower ones as they were: mwdma2
		// clears the UDMA mask, pio4 clears both DMA masks.
		if (udma)
			dev->udma_mask = udma;
		else if (mwdma) {
			dev->udma_mask = 0;
			dev->mwdma_mask = mwdma;
		} else {
			dev->udma_mask = 0;
			dev->mwdma_mask = 0;
			dev->pio_mask = pio;
		}
		printk(KERN_NOTICE "ata%u.%02u: FORCE: xfer_mask set to %s\n", dev->ap->log_id, dev->devno,
		       fe->param.name);
		return;
	}
}

extern "C" void ata_force_horkage(ata_device *dev)
{
	// Runs forwards so that a later entry can undo an earlier one: noncq followed by ncq leaves
	// the flag clear.
	for (int i = 0; i < ata_force_tbl_size; i++) {
		const ata_force_ent *fe = &ata_force_tbl[i];
		if (!dev_matches(fe, dev))
			continue;
		// Skips entries that would change nothing, among them those without horkage bits, so the
		// log shows real changes.
		if (!(~dev->horkage & fe->param.horkage_on) && !(dev->horkage & fe->param.horkage_off))
			continue;
		dev->horkage |= fe->param.horkage_on;
		dev->horkage &= ~fe->param.horkage_off;
		printk(KERN_NOTICE "ata%u.%02u: FORCE: horkage modified (%s)\n", dev->ap->log_id, dev->devno,
		       fe->param.name);
	}
}
