// Stand-in until direct-mapping attribute changes are built: mappings keep
// their page size; the caller is told nothing changed.
#include "arch/x86/kernel/cpu/cpu.h"
#include "vorix/errno.h"

extern "C" int set_memory_4k(unsigned long addr, int numpages) { return -ENOSYS; }

// Until page attributes can be changed, kernel mappings keep the
// protection they were created with; every change reports success.
#include "asm/cacheflush.h"

extern "C" {
int set_memory_ro(unsigned long, int) { return 0; }
int set_memory_rw(unsigned long, int) { return 0; }
int set_memory_nx(unsigned long, int) { return 0; }
int set_memory_x(unsigned long, int) { return 0; }
}
