// The battery-backed CMOS clock: read at boot and resume to set the wall
// clock, written back by the NTP synchronisation.
#include "asm/io.h"
#include "asm/mc146818rtc.h"
#include "asm/processor.h"
#include "asm/x86_init.h"
#include "vorix/acpi.h"
#include "vorix/bcd.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"

#define RTC_SECONDS 0x00
#define RTC_MINUTES 0x02
#define RTC_HOURS 0x04
#define RTC_DAY_OF_MONTH 0x07
#define RTC_MONTH 0x08
#define RTC_YEAR 0x09
#define RTC_FREQ_SELECT 0x0a
#define RTC_UIP 0x80
#define RTC_DIV_RESET2 0x70
#define RTC_CONTROL 0x0b
#define RTC_SET 0x80
#define RTC_DM_BINARY 0x04

extern "C" {
DEFINE_SPINLOCK(rtc_lock);
EXPORT_SYMBOL(rtc_lock);
int vqx_full_rtc_update;

unsigned char rtc_cmos_read(unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	return inb(RTC_PORT(1));
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	outb(val, RTC_PORT(1));
}
}

// Changed during to_tm, so only used under rtc_lock.
static int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct rtc_tm {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year;
};

static inline bool leapyear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

extern "C" void to_tm(unsigned long tim, rtc_tm *tm)
{
	unsigned long day = tim / 86400;
	unsigned long rest = tim % 86400;
	tm->tm_hour = (int)(rest / 3600);
	tm->tm_min = (int)((rest % 3600) / 60);
	tm->tm_sec = (int)(rest % 60);

	int y;
	for (y = 1970; day >= (unsigned long)(leapyear(y) ? 366 : 365); y++)
		day -= leapyear(y) ? 366 : 365;
	tm->tm_year = y;

	if (leapyear(y))
		month_days[1] = 29;
	int m;
	for (m = 0; m < 11 && day >= (unsigned long)month_days[m]; m++)
		day -= (unsigned long)month_days[m];
	month_days[1] = 28;
	tm->tm_mon = m + 1;
	tm->tm_mday = (int)day + 1;
}

// Updates halted and the divider held in reset while writing; restoring
// B then A restarts the divider, so the chip updates 500 ms later.
static void cmos_begin_set(unsigned char *save_control, unsigned char *save_freq_select)
{
	*save_control = rtc_cmos_read(RTC_CONTROL);
	rtc_cmos_write((unsigned char)(*save_control | RTC_SET), RTC_CONTROL);
	*save_freq_select = rtc_cmos_read(RTC_FREQ_SELECT);
	rtc_cmos_write((unsigned char)(*save_freq_select | RTC_DIV_RESET2), RTC_FREQ_SELECT);
}

static void cmos_end_set(unsigned char save_control, unsigned char save_freq_select)
{
	rtc_cmos_write(save_control, RTC_CONTROL);
	rtc_cmos_write(save_freq_select, RTC_FREQ_SELECT);
}

static int set_rtc_full(void)
{
	timespec now;
	getnstimeofday(&now);
	rtc_tm tm;
	to_tm((unsigned long)now.tv_sec, &tm);

	vqx_full_rtc_update = 0;
	if (tm.tm_year - 1900 > 255)
		return 0;
	int year = tm.tm_year - 1900;
	if (year > 99)
		year = tm.tm_year - 2000;

	unsigned char save_control, save_freq_select;
	cmos_begin_set(&save_control, &save_freq_select);
	rtc_cmos_write(bin2bcd((unsigned)tm.tm_sec), RTC_SECONDS);
	rtc_cmos_write(bin2bcd((unsigned)tm.tm_min), RTC_MINUTES);
	rtc_cmos_write(bin2bcd((unsigned)tm.tm_hour), RTC_HOURS);
	rtc_cmos_write(bin2bcd((unsigned)tm.tm_mday), RTC_DAY_OF_MONTH);
	rtc_cmos_write(bin2bcd((unsigned)tm.tm_mon), RTC_MONTH);
	rtc_cmos_write(bin2bcd((unsigned)year), RTC_YEAR);
	cmos_end_set(save_control, save_freq_select);
	return 0;
}

extern "C" int mach_set_rtc_mmss(unsigned long nowtime)
{
	if (vqx_full_rtc_update)
		return set_rtc_full();

	int retval = 0;
	unsigned char save_control, save_freq_select;
	cmos_begin_set(&save_control, &save_freq_select);

	int cmos_minutes = (int)bcd2bin(rtc_cmos_read(RTC_MINUTES));
	int real_seconds = (int)(nowtime % 60);
	int real_minutes = (int)(nowtime / 60);
	// A time zone half an hour off keeps its half hour.
	int diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (((diff + 15) / 30) & 1)
		real_minutes += 30;
	real_minutes %= 60;

	diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (diff < 30) {
		rtc_cmos_write(bin2bcd((unsigned)real_seconds), RTC_SECONDS);
		rtc_cmos_write(bin2bcd((unsigned)real_minutes), RTC_MINUTES);
	} else {
		printk(KERN_DEBUG "set_rtc_mmss: can't update from %d to %d\n", cmos_minutes, real_minutes);
		retval = -1;
	}

	cmos_end_set(save_control, save_freq_select);
	return retval;
}

extern "C" unsigned long mach_get_cmos_time(void)
{
	// After the update-in-progress bit clears, 244 us remain before the
	// next update.
	while (rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP)
		cpu_relax();

	unsigned int sec = rtc_cmos_read(RTC_SECONDS);
	unsigned int min = rtc_cmos_read(RTC_MINUTES);
	unsigned int hour = rtc_cmos_read(RTC_HOURS);
	unsigned int day = rtc_cmos_read(RTC_DAY_OF_MONTH);
	unsigned int mon = rtc_cmos_read(RTC_MONTH);
	unsigned int year = rtc_cmos_read(RTC_YEAR);
	unsigned int century = 0;
	if (acpi_gbl_FADT.header.revision >= 3 && acpi_gbl_FADT.century)
		century = rtc_cmos_read(acpi_gbl_FADT.century);

	unsigned char status = rtc_cmos_read(RTC_CONTROL);
	WARN_ON_ONCE_AT(status & RTC_DM_BINARY, "arch/x86/kernel/rtc", 152);

	sec = bcd2bin((unsigned char)sec);
	min = bcd2bin((unsigned char)min);
	hour = bcd2bin((unsigned char)hour);
	day = bcd2bin((unsigned char)day);
	mon = bcd2bin((unsigned char)mon);
	year = bcd2bin((unsigned char)year);

	if (century) {
		century = bcd2bin((unsigned char)century);
		year += century * 100;
		printk(KERN_INFO "Extended CMOS year: %d\n", century * 100);
	} else {
		year += 2000;
	}
	return mktime(year, mon, day, hour, min, sec);
}

extern "C" {
void read_persistent_clock(timespec *ts)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	unsigned long retval = x86_platform.get_wallclock();
	spin_unlock_irqrestore(&rtc_lock, flags);
	ts->tv_sec = (long)retval;
	ts->tv_nsec = 0;
}

int update_persistent_clock(timespec now)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	int retval = x86_platform.set_wallclock((unsigned long)now.tv_sec);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return retval;
}
}
