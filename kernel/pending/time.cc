// Stand-in tick counter until the timer interrupt exists: it stays at 0,
// so every tick-based wait ends on its other condition.
#include "vorix/jiffies.h"

extern "C" {
volatile unsigned long jiffies;
}

// Until the time-stamp counter is calibrated the scheduler's raw clock
// has tick resolution; timekeeping is never suspended yet.
extern "C" {
int timekeeping_suspended;
unsigned long long sched_clock(void) { return (unsigned long long)jiffies * 999848ULL; }
}
