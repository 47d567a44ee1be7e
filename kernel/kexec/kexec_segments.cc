// The checks on the segments of a kexec load, before any page is taken.
#include "vorix/errno.h"
#include "vorix/kexec_image.h"

#define KEXEC_PAGE_MASK (~4095UL)

extern "C" int kexec_check_segments(const kexec_segment *segments, unsigned long nr_segments)
{
	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = segments[i].mem;
		unsigned long mend = mstart + segments[i].memsz;
		// An end that wraps is no address at all.
		if ((mstart & ~KEXEC_PAGE_MASK) || (mend & ~KEXEC_PAGE_MASK) || mend < mstart ||
		    mend >= KEXEC_DESTINATION_MEMORY_LIMIT)
			return -EADDRNOTAVAIL;
	}
	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = segments[i].mem, mend = mstart + segments[i].memsz;
		for (unsigned long j = 0; j < i; j++) {
			unsigned long pstart = segments[j].mem, pend = pstart + segments[j].memsz;
			if (mend > pstart && mstart < pend)
				return -EINVAL;
		}
	}
	for (unsigned long i = 0; i < nr_segments; i++) {
		if (segments[i].bufsz > segments[i].memsz)
			return -EINVAL;
	}
	return 0;
}
