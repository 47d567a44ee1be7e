#pragma once
// The 32-bit (i386) program interface: the call table's type. The records
// and helpers are vorix/compat.h, program start asm/ia32_exec.h.
#include "asm/ia32_exec.h"
#include "asm/thread_info.h"
#include "vorix/compat.h"
#include "vorix/compiler.h"
#include "vorix/types.h"
#include "vorix/uaccess_scope.h"
// The 32-bit call numbers are in asm/unistd_32.h, kept apart from the
// 64-bit ones of the same names.
#define IA32_NR_syscalls 342

typedef void (*ia32_sys_call_ptr_t)(void);
extern "C" const ia32_sys_call_ptr_t ia32_sys_call_table[IA32_NR_syscalls];
