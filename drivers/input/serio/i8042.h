#pragma once
// What the i8042 driver and its platform detection share: where the
// controller sits, its interrupt lines and the options the machine
// tables switch on.
#include "vorix/compiler.h"

#define I8042_DATA_REG_DEFAULT 0x60
#define I8042_COMMAND_REG_DEFAULT 0x64
#define I8042_KBD_IRQ_DEFAULT 1
#define I8042_AUX_IRQ_DEFAULT 12

__BEGIN_C
extern unsigned long i8042_data_reg;
extern unsigned long i8042_command_reg;
extern int i8042_kbd_irq;
extern int i8042_aux_irq;

extern bool i8042_nokbd;
extern bool i8042_noaux;
extern bool i8042_nomux;
extern bool i8042_nopnp;
extern bool i8042_reset;
extern bool i8042_noloop;
extern bool i8042_notimeout;
extern bool i8042_dritek;
// PnP data that needed no default and a laptop: its auxiliary interrupt
// need not be proven by a test.
extern bool i8042_bypass_aux_irq_test;

// Settles ports, lines and options before the controller is touched;
// never fails the start-up (problems fall back to the defaults).
int i8042_platform_init(void);
void i8042_platform_exit(void);
__END_C

struct dmi_system_id;
__BEGIN_C
extern const dmi_system_id i8042_dmi_nopnp_table[];
extern const dmi_system_id i8042_dmi_laptop_table[];
extern const dmi_system_id i8042_dmi_reset_table[];
extern const dmi_system_id i8042_dmi_noloop_table[];
extern const dmi_system_id i8042_dmi_nomux_table[];
extern const dmi_system_id i8042_dmi_notimeout_table[];
extern const dmi_system_id i8042_dmi_dritek_table[];
__END_C

__BEGIN_C
int i8042_init(void);
__END_C
