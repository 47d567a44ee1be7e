// The partition parser "cmdlinepart": partition tables given on the boot
// command line, for masters whose driver asks for it by name:
//   mtdparts=<mtd-id>:<part>[,<part>...][;<mtd-id>:...]
//   <part> := <size>[@<offset>][(<name>)][ro]
// The size takes k, m or g and may be "-" (the rest of the device, last
// only); without an offset a partition follows the one before it.
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mtd.h"
#include "vorix/mtd_map.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define CMDLINE_MAX 512
#define CMDLINE_MAX_PARTS 32

static char mtdparts_line[CMDLINE_MAX];

// The table for mtd_id in spec: the count, 0 when spec names no such
// device, -EINVAL (logged) when its table cannot be read. The array and
// its names are one allocation, kept by the caller with the partitions.
extern "C" int mtdpart_parse_cmdline(const char *spec, const char *mtd_id, mtd_partition **pparts)
{
	*pparts = nullptr;
	size_t idlen = strlen(mtd_id);
	for (const char *def = spec; def && *def;) {
		const char *colon = strchr(def, ':');
		const char *next = strchr(def, ';');
		if (!colon || (next && next < colon)) {
			printk(KERN_ERR "mtd: no mtd-id in \"mtdparts=%s\"\n", spec);
			return -EINVAL;
		}
		const char *end = next ? next : def + strlen(def);
		if ((size_t)(colon - def) != idlen || memcmp(def, mtd_id, idlen)) {
			def = next ? next + 1 : nullptr;
			continue;
		}
		mtd_partition parts[CMDLINE_MAX_PARTS];
		const char *names[CMDLINE_MAX_PARTS];
		size_t namelens[CMDLINE_MAX_PARTS];
		size_t namebytes = 0;
		int n = 0;
		const char *p = colon + 1;
		bool rest_taken = false;
		while (p < end) {
			if (n == CMDLINE_MAX_PARTS || rest_taken) {
				printk(KERN_ERR "mtd: %s in the partitions of %s\n",
				       rest_taken ? "a partition after the one that takes the rest" : "too many partitions",
				       mtd_id);
				return -EINVAL;
			}
			mtd_partition *part = &parts[n];
			memset(part, 0, sizeof(*part));
			if (*p == '-') {
				part->size = MTDPART_SIZ_FULL;
				rest_taken = true;
				p++;
			} else {
				char *after;
				part->size = memparse(p, &after);
				if (after == p || !part->size) {
					printk(KERN_ERR "mtd: partition size missing in the partitions of %s\n", mtd_id);
					return -EINVAL;
				}
				p = after;
			}
			part->offset = MTDPART_OFS_APPEND;
			if (*p == '@') {
				char *after;
				part->offset = memparse(p + 1, &after);
				if (after == p + 1) {
					printk(KERN_ERR "mtd: partition offset missing in the partitions of %s\n", mtd_id);
					return -EINVAL;
				}
				p = after;
			}
			names[n] = nullptr;
			namelens[n] = 0;
			if (*p == '(') {
				const char *close = (const char *)memchr(p, ')', end - p);
				if (!close) {
					printk(KERN_ERR "mtd: no closing ) in the partitions of %s\n", mtd_id);
					return -EINVAL;
				}
				names[n] = p + 1;
				namelens[n] = close - (p + 1);
				p = close + 1;
			}
			namebytes += (names[n] ? namelens[n] : sizeof("Partition_00")) + 1;
			if (end - p >= 2 && !memcmp(p, "ro", 2)) {
				part->mask_flags = MTD_WRITEABLE;
				p += 2;
			}
			n++;
			if (p < end && *p != ',') {
				printk(KERN_ERR "mtd: bad character '%c' in the partitions of %s\n", *p, mtd_id);
				return -EINVAL;
			}
			if (p < end)
				p++;
		}
		if (!n) {
			printk(KERN_ERR "mtd: no partitions given for %s\n", mtd_id);
			return -EINVAL;
		}
		mtd_partition *out = (mtd_partition *)kzalloc(n * sizeof(*out) + namebytes, GFP_KERNEL);
		if (!out)
			return -ENOMEM;
		char *name = (char *)(out + n);
		for (int i = 0; i < n; i++) {
			out[i] = parts[i];
			if (names[i]) {
				memcpy(name, names[i], namelens[i]);
				name[namelens[i]] = 0;
			} else {
				snprintf(name, sizeof("Partition_00"), "Partition_%02d", i);
			}
			out[i].name = name;
			name += strlen(name) + 1;
		}
		*pparts = out;
		return n;
	}
	return 0;
}

static int parse_cmdline_partitions(mtd_device *master, mtd_partition **pparts, unsigned long)
{
	if (!mtdparts_line[0] || !master->name)
		return 0;
	return mtdpart_parse_cmdline(mtdparts_line, master->name, pparts);
}

static int __init mtdpart_setup(char *s)
{
	strlcpy(mtdparts_line, s, sizeof(mtdparts_line));
	return 1;
}
__setup("mtdparts=", mtdpart_setup);

static mtd_part_parser cmdline_parser = {
	.owner = nullptr,
	.name = "cmdlinepart",
	.parse_fn = parse_cmdline_partitions,
};

extern "C" int cmdline_parser_init(void) { return register_mtd_parser(&cmdline_parser); }
module_init(cmdline_parser_init);
