// Stand-in for the NTP discipline until it is built: the clock is not
// disciplined, so every 1 ms interval is exactly 1 ms long (32.32 ns).
#include "vorix/timekeeping.h"

#define NTP_INTERVAL_LENGTH (1000000ULL << 32)

extern "C" {
u64 tick_length = NTP_INTERVAL_LENGTH;
void ntp_clear(void) { tick_length = NTP_INTERVAL_LENGTH; }
void ntp_init(void) { ntp_clear(); }
void second_overflow(unsigned long) {}
// No synchronisation writes the CMOS clock yet.
void notify_cmos_timer(void) {}
}
