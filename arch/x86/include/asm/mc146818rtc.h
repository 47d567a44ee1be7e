#pragma once
// The CMOS clock and memory behind ports 0x70/0x71.
#include "asm/io.h"
#include "vorix/spinlock.h"

#define RTC_PORT(x) (0x70 + (x))

__BEGIN_C
// Serialises every index/data pair of CMOS accesses.
extern spinlock_t rtc_lock;
__END_C

static inline u8 CMOS_READ(u8 addr)
{
	outb(addr, RTC_PORT(0));
	return inb(RTC_PORT(1));
}
static inline void CMOS_WRITE(u8 val, u8 addr)
{
	outb(addr, RTC_PORT(0));
	outb(val, RTC_PORT(1));
}
