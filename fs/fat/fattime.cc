// DOS dates and times (local time unless "tz=UTC") and the system's.
#include "fs/fat/fat.h"
#include "vorix/export.h"
#include "vorix/time.h"

// Days before each month of a common year, with a 0 at each end.
static const int day_n[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0, 0};

static inline long tz_seconds(msdos_sb_info *sbi)
{
	return sbi->options.tz_utc ? 0 : (long)sys_tz.tz_minuteswest * 60;
}

// 1980-01-01 lies 3652 days after 1970-01-01 (two leap days between).
extern "C" void fat_time_fat2unix(msdos_sb_info *sbi, timespec *ts, u16 time, u16 date, u8 time_cs)
{
	long month = (date >> 5) & 15, day = date & 31, year = date >> 9;
	month = month ? month - 1 : 0;	/* index from 0; month 0 taken as 1 */
	if (month > 11)
		month = 11;
	if (day == 0)
		day = 1;
	long leap_day = (year + 3) / 4;
	if (year > 120)	/* 2100 is not a leap year */
		leap_day--;
	if (((year & 3) == 0) && year != 120 && month > 1)
		leap_day++;
	long second = (time & 0x1f) << 1;
	second += ((time >> 5) & 0x3f) * 60;
	second += (time >> 11) * 3600;
	second += (year * 365 + leap_day + day_n[month] + day - 1 + 3652) * 86400L;
	second += tz_seconds(sbi);
	if (time_cs) {
		ts->tv_sec = second + (time_cs / 100);
		ts->tv_nsec = (time_cs % 100) * 10000000;
	} else {
		ts->tv_sec = second;
		ts->tv_nsec = 0;
	}
}

extern "C" void fat_time_unix2fat(msdos_sb_info *sbi, timespec *ts, u16 *time, u16 *date, u8 *time_cs)
{
	long long second = ts->tv_sec - tz_seconds(sbi);
	// The DOS range: 1980-01-01 00:00:00 to 2107-12-31 23:59:58.
	if (second < 315532800LL) {
		*time = 0;
		*date = (1 << 5) | 1;
		if (time_cs)
			*time_cs = 0;
		return;
	}
	if (second >= 4354819200LL) {
		*time = (23 << 11) | (59 << 5) | 29;
		*date = (127 << 9) | (12 << 5) | 31;
		if (time_cs)
			*time_cs = 199;
		return;
	}
	long long days = second / 86400 - 3652;	/* days since 1980-01-01 */
	long rem = (long)(second % 86400);
	long year = 0;
	for (;;) {
		long ylen = ((year & 3) == 0 && year != 120) ? 366 : 365;
		if (days < ylen)
			break;
		days -= ylen;
		year++;
	}
	bool leap = (year & 3) == 0 && year != 120;
	int month;
	for (month = 1; month < 12; month++) {
		long start = day_n[month] + (leap && month >= 2 ? 1 : 0);
		if (days < start)
			break;
	}
	long mstart = day_n[month - 1] + (leap && month - 1 >= 2 ? 1 : 0);
	long day = (long)days - mstart + 1;
	*date = (u16)((year << 9) | (month << 5) | day);
	*time = (u16)(((rem / 3600) << 11) | (((rem / 60) % 60) << 5) | ((rem % 60) >> 1));
	if (time_cs)
		*time_cs = (u8)((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000);
}

// The helpers the two name spaces share, for either built as a module.
EXPORT_SYMBOL_GPL(fat_time_unix2fat);
