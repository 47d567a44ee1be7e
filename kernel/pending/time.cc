// Stand-in tick counter until the timer interrupt exists: it stays at 0,
// so every tick-based wait ends on its other condition.
#include "vorix/jiffies.h"

extern "C" {
volatile unsigned long jiffies;
}
