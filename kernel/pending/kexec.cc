// Stand-ins until the crash-dump notes are built: the oops path does not
// start the crash kernel (panics do), and the crash notes and the
// dump-information note exist but nothing fills them.
#include "vorix/kexec.h"
#include "vorix/kexec_image.h"
#include "vorix/printk.h"
#include "asm/page.h"
#include "vorix/config.h"

static u32 vmcoreinfo_note[(VMCOREINFO_BYTES + 64) / 4] __aligned(8);
static u32 crash_notes[NR_CPUS][64] __aligned(8);

extern "C" {
int kexec_should_crash(task_struct *p) { return 0; }
unsigned long paddr_vmcoreinfo_note(void) { return __pa(vmcoreinfo_note); }
phys_addr_t crash_notes_paddr(int cpu) { return __pa(crash_notes[cpu]); }
}
