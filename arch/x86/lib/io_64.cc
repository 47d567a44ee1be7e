// Block moves between memory and device memory.
#include "asm/io.h"
#include "vorix/string.h"

extern "C" {
// Both copy directions drop the volatile qualifier and share __memcpy_io, which takes the
// destination first; memset_io passes straight to plain memset.
void __memcpy_io(void *to, const void *from, unsigned long n);

void __memcpy_toio(volatile void *to, const void *from, unsigned len)
{
	__memcpy_io((void *)to, from, len);
}

void __memcpy_fromio(void *to, const volatile void *from, unsigned len)
{
	__memcpy_io(to, (const void *)from, len);
}

void *memset_io(volatile void *a, int b, size_t c) { return memset((void *)a, b, c); }
}
