#pragma once
// The 8253/8254 programmable interval timer.
#include "vorix/compiler.h"
#include "vorix/spinlock.h"

#define PIT_TICK_RATE 1193182UL
// Counts per tick at 1000 Hz.
#define LATCH ((PIT_TICK_RATE + 500) / 1000)

#define PIT_CH0 0x40
#define PIT_CH2 0x42
#define PIT_MODE 0x43

struct clockevent;

__BEGIN_C
// Serialises every PIT port sequence.
extern spinlock_t i8253_lock;
extern clockevent pit_ce;
void setup_pit_timer(void);
__END_C
