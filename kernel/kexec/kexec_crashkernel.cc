// The "crashkernel=" option: "size[@base]", or a list of RAM ranges with
// the size to reserve in each, "start-[end]:size[,...][@base]".
#include "vorix/bug.h"
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/kexec.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram,
				 unsigned long long *crash_size, unsigned long long *crash_base)
{
	char *cur = cmdline, *tmp;

	do {
		unsigned long long start, end = (unsigned long long)-1, size;

		start = memparse(cur, &tmp);
		if (cur == tmp) {
			printk(KERN_WARNING "crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			printk(KERN_WARNING "crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;
		if (*cur != ':') {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				printk(KERN_WARNING "crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				printk(KERN_WARNING "crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			printk(KERN_WARNING "crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;
		size = memparse(cur, &tmp);
		if (cur == tmp) {
			printk(KERN_WARNING "Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (size >= system_ram) {
			printk(KERN_WARNING "crashkernel: invalid size\n");
			return -EINVAL;
		}
		if (system_ram >= start && system_ram < end) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	if (*crash_size > 0) {
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				printk(KERN_WARNING "Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	}
	return 0;
}

static int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size,
				    unsigned long long *crash_base)
{
	char *cur = cmdline;
	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		printk(KERN_WARNING "crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@')
		*crash_base = memparse(cur + 1, &cur);
	return 0;
}

extern "C" int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
				 unsigned long long *crash_base)
{
	BUG_ON(!crash_size || !crash_base);
	*crash_size = 0;
	*crash_base = 0;

	// The last "crashkernel=" counts.
	char *ck_cmdline = nullptr;
	for (char *p = strstr(cmdline, "crashkernel="); p; p = strstr(p + 1, "crashkernel="))
		ck_cmdline = p;
	if (!ck_cmdline)
		return -EINVAL;
	ck_cmdline += strlen("crashkernel=");

	char *first_colon = strchr(ck_cmdline, ':');
	char *first_space = strchr(ck_cmdline, ' ');
	if (first_colon && (!first_space || first_colon < first_space))
		return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}
