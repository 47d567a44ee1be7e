// The "quirks" parameter's items and the root-hub port of a device path:
// text the driver reads, kept apart so that it can be checked alone.
#include "drivers/usb/storage/usb.h"

extern "C" int usb_stor_path_port(const char *devpath)
{
	int port = 0;
	for (const char *p = devpath; *p >= '0' && *p <= '9'; p++)
		port = port * 10 + (*p - '0');
	return port;
}

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = (char)(c | 0x20);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// "VID:" or "PID:" at p equal to v: the position after the colon, else null.
static const char *match_hex4(const char *p, u16 v)
{
	unsigned int n = 0;
	int digits = 0;
	for (; hexval(*p) >= 0; p++, digits++)
		n = n * 16 + (unsigned int)hexval(*p);
	if (!digits || *p != ':' || n != v)
		return nullptr;
	return p + 1;
}

extern "C" long usb_stor_parse_quirks(const char *p, u16 vid, u16 pid)
{
	while (*p) {
		const char *q = match_hex4(p, vid);
		if (q)
			q = match_hex4(q, pid);
		if (q) {
			unsigned long f = 0;
			for (; *q && *q != ','; q++) {
				switch (*q | 0x20) {
				case 'a': f |= SANE_SENSE; break;
				case 'b': f |= BAD_SENSE; break;
				case 'c': f |= FIX_CAPACITY; break;
				case 'h': f |= CAPACITY_HEURISTICS; break;
				case 'i': f |= IGNORE_DEVICE; break;
				case 'l': f |= NOT_LOCKABLE; break;
				case 'm': f |= MAX_SECTORS_64; break;
				case 'o': f |= CAPACITY_OK; break;
				case 'r': f |= IGNORE_RESIDUE; break;
				case 's': f |= SINGLE_LUN; break;
				case 'w': f |= NO_WP_DETECT; break;
				default: break;
				}
			}
			return (long)f;
		}
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
	return -1;
}

