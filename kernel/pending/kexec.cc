// Stand-in until kexec is built: no crash kernel can be loaded.
#include "vorix/kexec.h"

extern "C" {
void crash_kexec(regs_frame *regs) {}
int kexec_should_crash(task_struct *p) { return 0; }
}
