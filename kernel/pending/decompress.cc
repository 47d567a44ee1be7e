// Stand-ins for the bzip2 and LZMA boot-time decompressors, which are not
// built yet: data in these formats is refused with a clear message.
#include "vorix/decompress.h"

extern "C" {
int bunzip2(unsigned char *, int, int (*)(void *, unsigned int), int (*)(void *, unsigned int),
	    unsigned char *, int *pos, void (*error)(const char *x))
{
	if (pos)
		*pos = 0;
	error("bzip2 decompression is not built");
	return -1;
}
int unlzma(unsigned char *, int, int (*)(void *, unsigned int), int (*)(void *, unsigned int),
	   unsigned char *, int *pos, void (*error)(const char *x))
{
	if (pos)
		*pos = 0;
	error("lzma decompression is not built");
	return -1;
}
}
