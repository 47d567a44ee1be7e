// Stand-in user-memory access until user address spaces exist: there is
// no user memory yet, so a range is acceptable when it does not wrap and
// the copies are plain copies.
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {
int access_ok(int type, const void *addr, unsigned long size)
{
	return (unsigned long)addr + size >= (unsigned long)addr;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
}
