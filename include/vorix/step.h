#pragma once
// Single-stepping and block-stepping of traced tasks and the system-call
// tracing hooks (arch/x86/kernel/step.cc).
#include "vorix/compiler.h"

#define MAX_INSN_SIZE 15
#define DEBUGCTLMSR_BTF 0x2

struct task_struct;
struct regs_frame;
struct siginfo;

// Portable: the prefix scan over up to 15 bytes at the ip (cs: the code
// segment the task runs in; REX prefixes count only in 64-bit code).
bool insn_sets_tf(const unsigned char *opcode, int len, unsigned long cs);

__BEGIN_C
unsigned long convert_ip_to_linear(task_struct *child, regs_frame *regs);
void user_enable_single_step(task_struct *child);
void user_enable_block_step(task_struct *child);
void user_disable_single_step(task_struct *child);
void user_single_step_siginfo(task_struct *tsk, regs_frame *regs, siginfo *info);
__END_C
