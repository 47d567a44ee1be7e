#pragma once
// What start-up shares with the boot-option handling (init/boot_options.cc).
#include "vorix/compiler.h"

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
#include "vorix/config.h"
#include "vorix/smp.h"

__BEGIN_C
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern const char *execute_command;
extern const char *ramdisk_execute_command;
extern const char *panic_later;
extern const char *panic_param;
extern unsigned int nr_cpu_ids;

int unknown_bootoption(char *param, char *val);
int do_early_param(char *param, char *val);
void arch_disable_smp_support(void);
__END_C
