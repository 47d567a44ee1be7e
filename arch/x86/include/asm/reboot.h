#pragma once
// The machine's final operations, one slot each, and the settings the
// "reboot=" option chooses.
#include "vorix/compiler.h"

struct regs_frame;
struct die_args;

struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(regs_frame *regs);
	void (*emergency_restart)(void);
};

// Called on each processor the shoot-down stops, with its number.
typedef void (*nmi_shootdown_cb)(int cpu, die_args *args);

__BEGIN_C
extern machine_ops machine_ops;
// Reset method as the option's letter: 'k' keyboard controller, 't' triple
// fault, 'a' ACPI reset register, 'e' firmware (none here, as 'k'), 'p' the
// PCI reset register.
extern int reboot_type;
extern int reboot_mode;		/* stored at 0x472: 0 cold, 0x1234 warm */
extern int reboot_force;	/* restart and power-off skip the shutdown */
extern int reboot_emergency;

void machine_shutdown(void);
void machine_crash_shutdown(regs_frame *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
// Leaves VMX operation on this processor when it is on.
void cpu_emergency_vmxoff(void);
// Parses the "reboot=" value; exposed for the host tests.
int reboot_setup(char *str);
// The ACPI reset register; returns when the machine did not reset.
void acpi_reboot(void);
__END_C
