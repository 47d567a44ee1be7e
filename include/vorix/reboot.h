#pragma once
// Restarting, halting and powering off the machine: the reboot call's
// magic numbers and commands (user-visible), the notifier chain, and the
// kernel's sequences (kernel/power/sys_reboot.cc) over the machine operations
// (arch/x86/kernel/reboot.cc).
#include "vorix/compiler.h"

#define REBOOT_MAGIC1 0xfee1deadU
#define REBOOT_MAGIC2 0x28121969U
#define REBOOT_MAGIC2A 0x05121996U
#define REBOOT_MAGIC2B 0x16041998U
#define REBOOT_MAGIC2C 0x20112000U

#define REBOOT_CMD_RESTART 0x01234567U
#define REBOOT_CMD_HALT 0xcdef0123U
#define REBOOT_CMD_CAD_ON 0x89abcdefU
#define REBOOT_CMD_CAD_OFF 0x00000000U
#define REBOOT_CMD_POWER_OFF 0x4321fedcU
#define REBOOT_CMD_RESTART2 0xa1b2c3d4U
#define REBOOT_CMD_KEXEC 0x45584543U

#ifndef __ASSEMBLY__
// Reboot notifier events.
#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

#define POWEROFF_CMD_PATH_LEN 256

struct notifier_block;
struct pid;

__BEGIN_C
extern int C_A_D;
extern pid *cad_pid;
extern char poweroff_cmd[POWEROFF_CMD_PATH_LEN];
// Set by the platform's power-off driver; power-off halts while null.
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

int register_reboot_notifier(notifier_block *nb);
[[nodiscard]] int unregister_reboot_notifier(notifier_block *nb);
// 1 for the one magic1 and any of the four magic2 values.
int reboot_magic_valid(unsigned int magic1, unsigned int magic2);

void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_shutdown_prepare(int state);
void kernel_halt(void);
void kernel_power_off(void);
void ctrl_alt_del(void);
[[nodiscard]] int orderly_poweroff(bool force);
[[nodiscard]] long kernel_kexec(void);
[[nodiscard]] long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);

// Restart at once, without shutting anything down (the panic path).
[[noreturn]] void emergency_restart(void);
[[noreturn]] void machine_emergency_restart(void);
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
__END_C
#endif
