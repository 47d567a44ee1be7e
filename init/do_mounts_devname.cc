// Turning a root= text into a device number.
#include "init/do_mounts.h"

#include "vorix/printk.h"
#include "vorix/string.h"

namespace {
// The 32-bit user encoding: minor bits 0-7, major bits 8-19, minor bits
// 8-19 in bits 20-31.
dev_t decode_user_dev(u32 dev)
{
	unsigned major = (dev & 0xfff00) >> 8;
	unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return root_mkdev(major, minor);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

extern "C" dev_t name_to_dev_t(const char *name)
{
	char s[32];
	char *p;

	if (strncmp(name, "/dev/", 5) != 0) {
		unsigned maj, min;
		char dummy;
		if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2) {
			if (maj >= (1U << 12) || min >= (1U << 20))
				return 0;
			return root_mkdev(maj, min);
		}
		if (!*name)
			return 0;
		unsigned long v = simple_strtoul(name, &p, 16);
		if (*p || v > 0xffffffffUL)
			return 0;
		return decode_user_dev((u32)v);
	}
	name += 5;
	if (strcmp(name, "nfs") == 0)
		return Root_NFS;
	if (strcmp(name, "ram") == 0)
		return Root_RAM0;

	if (strlen(name) > 31)
		return 0;
	strcpy(s, name);
	for (p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	dev_t res = blk_lookup_devt(s, 0);
	if (res)
		return res;

	// Partitions: trailing digits, not starting with '0', after a name.
	while (p > s && is_digit(p[-1]))
		p--;
	if (p == s || !*p || *p == '0')
		return 0;
	int part = (int)simple_strtoul(p, nullptr, 10);
	*p = '\0';
	res = blk_lookup_devt(s, part);
	if (res)
		return res;
	// md_d0p1: a name that ends in a digit and 'p' drops the 'p'.
	if (p < s + 2 || !is_digit(p[-2]) || p[-1] != 'p')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, part);
}
