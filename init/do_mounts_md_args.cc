// The "md=" option: one array per entry, by minor and partitioned flag,
// either with a level given on the command line or assembled from its
// members' superblocks.
#include "init/do_mounts_md.h"

#include "vorix/cmdline.h"
#include "vorix/init.h"
#include "vorix/printk.h"

extern "C" {
md_setup_arg md_setup_args[MD_SETUP_ENTRIES];
int md_setup_ents;

int __init md_setup(char *str)
{
	int minor, level, factor, fault;
	int partitioned = 0;

	if (*str == 'd') {
		partitioned = 1;
		str++;
	}
	if (get_option(&str, &minor) != 2) {
		printk(KERN_WARNING "md: Too few arguments supplied to md=.\n");
		return 0;
	}
	char *devices = str;
	int ent;
	for (ent = 0; ent < md_setup_ents; ent++) {
		if (md_setup_args[ent].minor == minor && md_setup_args[ent].partitioned == partitioned) {
			printk(KERN_WARNING
			       "md: md=%s%d, Specified more than once. Replacing previous definition.\n",
			       partitioned ? "d" : "", minor);
			break;
		}
	}
	if (ent >= MD_SETUP_ENTRIES) {
		printk(KERN_WARNING "md: md=%s%d - too many md initialisations\n", partitioned ? "d" : "",
		       minor);
		return 0;
	}

	const char *kind = "super-block";
	int chunk = 0;
	level = MD_LEVEL_NONE;
	int got = get_option(&str, &level);
	if (got == 2 && (level == 0 || level == MD_LEVEL_LINEAR)) {
		if (get_option(&str, &factor) != 2 || get_option(&str, &fault) != 2) {
			printk(KERN_WARNING "md: Too few arguments supplied to md=.\n");
			return 0;
		}
		chunk = 1 << (factor + 12);
		kind = level == MD_LEVEL_LINEAR ? "linear" : "raid0";
		devices = str;
	} else {
		// A number that is no level is the first member.
		level = MD_LEVEL_NONE;
	}

	// Counted only once complete, so a refused option leaves no entry.
	if (ent == md_setup_ents)
		md_setup_ents++;
	md_setup_args[ent] = { .minor = minor, .partitioned = partitioned, .level = level,
			       .chunk = chunk, .device_names = devices };
	printk(KERN_INFO "md: Will configure md%d (%s) from %s, below.\n", minor, kind, devices);
	return 1;
}
__setup("md=", md_setup);
}
