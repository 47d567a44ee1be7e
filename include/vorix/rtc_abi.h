#pragma once
// What /dev/rtc's ioctls take and give: the broken-down time record and
// the request numbers. Shared with the guest test programs, so this
// header is plain C.

struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

#define RTC_WRITE_ALARM 0x40247007U
#define RTC_READ_ALARM 0x80247008U
#define RTC_READ_TIME 0x80247009U
#define RTC_WRITE_TIME 0x4024700aU
#define RTC_READ_EPOCH 0x8008700dU
#define RTC_WRITE_EPOCH 0x4008700eU
#define RTC_MINOR 135

#ifdef __cplusplus
static_assert(sizeof(rtc_time) == 36);
#endif
