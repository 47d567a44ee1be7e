// The i386 call numbers the 64-bit hostile program uses through int 0x80:
// the two number headers share their names, so they meet in no one unit.
#include "asm/unistd_32.h"

const long ia32_nr_getpid = __NR_getpid;
const long ia32_nr_first_bad = __NR_getvrf + 1;
