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
// The direct mapping keeps write-back under an uncached ioremap alias.
int _set_memory_uc(unsigned long, int) { return 0; }
int _set_memory_wc(unsigned long, int) { return 0; }
int _set_memory_wb(unsigned long, int) { return 0; }
}
