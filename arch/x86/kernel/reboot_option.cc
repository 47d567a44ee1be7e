// The reboot settings and the "reboot=" option that sets them: a
// comma-separated list of which only each item's first letter counts.
#include "asm/reboot.h"
#include "vorix/init.h"
#include "vorix/string.h"

extern "C" {
int reboot_type = 'k';
int reboot_mode;
int reboot_force;
int reboot_emergency;

int reboot_setup(char *str)
{
	for (;;) {
		switch (*str) {
		case 'w':
			reboot_mode = 0x1234;
			break;
		case 'c':
			reboot_mode = 0;
			break;
		case 'a':
		case 'e':
		case 'k':
		case 'p':
		case 't':
			reboot_type = *str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		default:
			break;
		}
		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
}
__setup("reboot=", reboot_setup);
