#pragma once
// Personalities and execution domains (kernel/task/exec_domain.cc). The
// personality number is the low byte of the value; the flag bits above
// change memory-layout choices elsewhere.
#include "vorix/compiler.h"
#include "vorix/personality_abi.h"

struct regs_frame;
struct seq_file;
struct module;

typedef void (*handler_t)(int segment, regs_frame *regs);

struct exec_domain {
	const char *name;
	handler_t handler;
	unsigned char pers_low, pers_high;
	unsigned long *signal_map, *signal_invmap;
	void *err_map, *socktype_map, *sockopt_map, *af_map;
	struct module *module;
	exec_domain *next;
};

__BEGIN_C
extern exec_domain default_exec_domain;
[[nodiscard]] int register_exec_domain(exec_domain *ep);
[[nodiscard]] int unregister_exec_domain(exec_domain *ep);
int __set_personality(unsigned int personality);
[[nodiscard]] long sys_personality(unsigned long personality);
void default_handler(int segment, regs_frame *regs);
int execdomains_proc_show(seq_file *m, void *v);
// The module of a task's domain: fork pins it for the child (0 when it is
// being unloaded), exit drops it.
int get_task_exec_domain_module(struct task_struct *t);
void put_task_exec_domain_module(struct task_struct *t);
__END_C
