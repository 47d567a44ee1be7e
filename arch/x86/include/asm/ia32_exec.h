#pragma once
// Starting a 32-bit program (arch/x86/ia32): its personality, its first
// registers and the 32-bit vDSO the loader maps.
#include "vorix/compiler.h"

// The 32-bit vDSO (vdso32_setup.cc): its entry (AT_SYSINFO), the SYSEXIT
// return point and the signal-return stubs, as offsets into the image.
#define VDSO32_SIGRETURN_OFFSET 0x400
#define VDSO32_RT_SIGRETURN_OFFSET 0x410
#define VDSO32_ENTRY_OFFSET 0x420
#define VDSO32_SYSEXIT_OFFSET 0x430
struct binprm;
struct regs_frame;
extern "C" int sysctl_vsyscall32;
extern "C" [[nodiscard]] int syscall32_setup_pages(binprm *bprm, int uses_interp);
extern "C" void start_thread_ia32(regs_frame *regs, unsigned long new_ip, unsigned long new_sp);
extern "C" void set_personality_ia32(void);
