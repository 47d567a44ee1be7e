/*
 * Lays out the HPET register block and declares the services built on it. Register offsets count
 * from the start of the block; HPET_CFG_ bits act on the whole device, HPET_TN_ bits on one
 * timer's configuration register. The calls cover the device itself, the CMOS clock emulation and
 * per-interrupt MSI handling.
 */
#pragma once
// The high-precision event timer block.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define HPET_MMAP_SIZE 1024

#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
// Timer blocks are 0x20 bytes apart: timer 2 has its configuration at 0x140 and its comparator at
// 0x148.
#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n) (0x108 + 0x20 * (n))
// A register offset; HPET_TN_ROUTE, different only in case, is a bit field within the
// configuration register.
#define HPET_Tn_ROUTE(n) (0x110 + 0x20 * (n))
#define HPET_T0_CFG HPET_Tn_CFG(0)
#define HPET_T0_CMP HPET_Tn_CMP(0)

// The field holds the index of the last timer, so a value of 2 means three timers.
#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_LEGSUP 0x00008000

#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002

#define HPET_TN_LEVEL 0x0002
#define HPET_TN_ENABLE 0x0004
#define HPET_TN_PERIODIC 0x0008
#define HPET_TN_PERIODIC_CAP 0x0010
#define HPET_TN_SETVAL 0x0040
#define HPET_TN_32BIT 0x0100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_FSB 0x4000
#define HPET_TN_FSB_CAP 0x8000

// Limits in femtoseconds per count: 0.1 ns to 100 ns, or 10 GHz down to 10 MHz.
#define HPET_MIN_PERIOD 100000UL
#define HPET_MAX_PERIOD 100000000UL

struct msi_msg;

__BEGIN_C
// Physical base from the firmware's table; 0 when there is none.
extern unsigned long hpet_address;
extern unsigned long force_hpet_address;
extern int boot_hpet_disable;
extern int hpet_force_user;
extern int hpet_verbose;
extern u8 hpet_msi_disable;
extern void *hpet_virt_address;

int hpet_enable(void);
int is_hpet_enabled(void);
void hpet_disable(void);
unsigned int hpet_readl(unsigned int a);
// The CMOS clock's interrupts emulated on timer 1 (for the RTC drivers);
// each returns 0 (-ENODEV) when HPET is not in legacy mode.
[[nodiscard]] int hpet_register_irq_handler(void (*handler)(int interrupt, void *cookie));
void hpet_unregister_irq_handler(void (*handler)(int interrupt, void *cookie));
int hpet_rtc_timer_init(void);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
int hpet_rtc_interrupt(int irq, void *dev_id);
void hpet_msi_read(unsigned int irq, msi_msg *msg);
void hpet_msi_write(unsigned int irq, msi_msg *msg);
void hpet_msi_mask(unsigned int irq);
void hpet_msi_unmask(unsigned int irq);
__END_C
