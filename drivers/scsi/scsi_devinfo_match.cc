// The device list's texts: how entries are stored, matched and parsed.
#include "vorix/errno.h"
#include "vorix/string.h"
#include "drivers/scsi/scsi_devinfo.h"

// Stores entry texts in fixed fields, compares them with a device's INQUIRY texts, and cuts a
// flags string into triples. The compatible flag used when storing must be the one used when
// matching: prefix entries end at a NUL, exact ones rely on blank padding. Parsing writes NULs
// into the text and hands out pointers into it.
extern "C" bool scsi_strcpy_devinfo(char *to, unsigned int len, const char *from, bool compatible)
{
	unsigned int from_len = (unsigned int)strlen(from);
	unsigned int n = from_len < len ? from_len : len;
	memcpy(to, from, n);
	if (n < len) {
		if (compatible)
			to[n] = '\0';
		else
			memset(to + n, ' ', len - n);
	}
	return from_len <= len;
}

// Length of an entry's text in a field of max bytes.
static unsigned int field_len(const char *s, unsigned int max)
{
	unsigned int n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

static bool prefix_matches(const char *dev, unsigned int width, const char *entry)
{
	unsigned int max = width;
	// Leading blanks of the device's text do not count.
	while (max > 0 && *dev == ' ') {
		dev++;
		max--;
	}
	// An entry "SONY" compares 4 bytes and so accepts "SONY    " and "SONYCD  "; an empty entry
	// accepts any text. The cut below keeps the compare inside the device's field after blanks
	// were skipped.
	unsigned int n = field_len(entry, width);
	if (n > max)
		n = max;
	return !memcmp(dev, entry, n);
}

extern "C" bool scsi_devinfo_matches(const scsi_devinfo_key *e, const char *vendor, const char *model)
{
	if (e->compatible)
		return prefix_matches(vendor, 8, e->vendor) && prefix_matches(model, 16, e->model);
	return !memcmp(e->vendor, vendor, 8) && !memcmp(e->model, model, 16);
}

extern "C" int scsi_devinfo_parse(char *text, int (*add)(const char *, const char *, const char *, void *), void *data,
				  const char **bad)
{
	const char *sep = ",";
	char *next = text;
	if (*next == '"') {
		next++;
		sep = ",\"";
	}
	for (;;) {
		char *vendor = next;
		char *colon = strchr(vendor, ':');
		// No further colon, as after a trailing comma, ends the parse with success.
		if (!colon || colon == vendor)
			return 0;
		*colon = '\0';
		char *model = colon + 1;
		colon = strchr(model, ':');
		char *flags = nullptr;
		char *end = nullptr;
		bool last = true;
		if (colon) {
			*colon = '\0';
			flags = colon + 1;
			end = flags + strcspn(flags, sep);
			// Must be read before the separator is overwritten, since both cases leave a NUL
			// there.
			last = *end == '\0';
			*end = '\0';
		}
		if (!flags || !*flags) {
			if (bad) {
				bad[0] = vendor;
				bad[1] = model;
				bad[2] = flags;
			}
			return -EINVAL;
		}
		int err = add(vendor, model, flags, data);
		if (err)
			return err;
		if (last)
			return 0;
		next = end + 1;
	}
}
