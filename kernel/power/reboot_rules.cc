// The reboot call's guard against a stray call with the right number:
// one first magic word and any of four second ones.
#include "vorix/reboot.h"

extern "C" int reboot_magic_valid(unsigned int magic1, unsigned int magic2)
{
	if (magic1 != REBOOT_MAGIC1)
		return 0;
	return magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
	       magic2 == REBOOT_MAGIC2C;
}
