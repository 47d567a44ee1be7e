// /dev/rtc: the date, time and alarm registers of the battery-backed CMOS
// clock, and /proc/driver/rtc. This build takes no interrupt from the
// clock: reads fail and the hooks for borrowing its interrupt refuse.
#include "asm/io.h"
#include "asm/mc146818rtc.h"
#include "asm/processor.h"
#include "vorix/bcd.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/jiffies.h"
#include "vorix/miscdevice.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rtc_abi.h"
#include "vorix/seq_file.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"

// Moves time and alarm values between the chip's BCD registers and rtc_time, whose months count
// from 0 and years from 1900. The ioctl handler and the proc report share the same read helpers,
// and each register access is made under rtc_lock, because the chip is reached through an index
// port and a data port that must be used as a pair. The two-digit year register is interpreted
// through epoch, so reading and setting the time must apply matching rules. rtc_init claims the
// ports before it publishes the device, and rtc_exit gives them up last.
#define RTC_IO_EXTENT 0x8
#define RTC_IO_EXTENT_USED 0x2
#define RTC_SECONDS 0
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES 2
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS 4
#define RTC_HOURS_ALARM 5
#define RTC_DAY_OF_WEEK 6
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9
#define RTC_FREQ_SELECT 0x0a
#define RTC_UIP 0x80
#define RTC_DIV_RESET2 0x70
#define RTC_CONTROL 0x0b
#define RTC_SET 0x80
#define RTC_PIE 0x40
#define RTC_AIE 0x20
#define RTC_UIE 0x10
#define RTC_SQWE 0x08
#define RTC_DM_BINARY 0x04
#define RTC_24H 0x02
#define RTC_DST_EN 0x01
#define RTC_VALID 0x0d
#define RTC_VRT 0x80
// A flag in rtc_status, not a chip register bit like those above.
#define RTC_IS_OPEN 0x01

extern "C" int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);

static unsigned long rtc_status;
static unsigned long rtc_irq_data;
static fasync_struct *rtc_async_queue;
// The year that a year register of 0 stands for, before the century adjustment; RTC_WRITE_EPOCH
// changes it.
static unsigned long epoch = 1900;
static unsigned long rtc_size;
static int rtc_max_user_freq = 64;
static sysctl_table_header *sysctl_header;

// Indexed by month from 1 to 12, so entry 0 is filler. February's leap day is added by the caller.
static const unsigned char days_in_mo[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Takes the lock for a single poll, so that others can reach the chip while rtc_get_rtc_time
// waits.
static bool rtc_is_updating(void)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	bool uip = CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP;
	spin_unlock_irqrestore(&rtc_lock, flags);
	return uip;
}

static void rtc_get_rtc_time(rtc_time *t)
{
	unsigned long flags, start = jiffies;

	// A clock stuck in its update is read anyway after 20 ms.
	while (rtc_is_updating() && time_before(jiffies, start + 20))
		cpu_relax();
	// All fields are read under one hold of the lock, so that a concurrent rtc_set_time cannot
	// leave a mix of old and new values.
	spin_lock_irqsave(&rtc_lock, flags);
	t->tm_sec = CMOS_READ(RTC_SECONDS);
	t->tm_min = CMOS_READ(RTC_MINUTES);
	t->tm_hour = CMOS_READ(RTC_HOURS);
	t->tm_mday = CMOS_READ(RTC_DAY_OF_MONTH);
	t->tm_mon = CMOS_READ(RTC_MONTH);
	t->tm_year = CMOS_READ(RTC_YEAR);
	t->tm_wday = CMOS_READ(RTC_DAY_OF_WEEK);
	spin_unlock_irqrestore(&rtc_lock, flags);
	// The conversion from BCD (0x59 becomes 59) waits until the lock is released, which keeps the
	// time with interrupts off short.
	t->tm_sec = (int)bcd2bin((unsigned char)t->tm_sec);
	t->tm_min = (int)bcd2bin((unsigned char)t->tm_min);
	t->tm_hour = (int)bcd2bin((unsigned char)t->tm_hour);
	t->tm_mday = (int)bcd2bin((unsigned char)t->tm_mday);
	t->tm_mon = (int)bcd2bin((unsigned char)t->tm_mon);
	t->tm_year = (int)bcd2bin((unsigned char)t->tm_year);
	t->tm_wday = (int)bcd2bin((unsigned char)t->tm_wday);
	t->tm_year += (int)epoch - 1900;
	// Two-digit years up to 69 belong to the next century: with epoch 1900, a register value of 25
	// becomes 125, the year 2025, while 70 stays 1970.
	if (t->tm_year <= 69)
		t->tm_year += 100;
	t->tm_mon--;
}

// Fills in hour, minute and second only; the other fields keep what the caller put there. A field
// set to "any" reads as 0xff, which bcd2bin turns into 165.
static void get_rtc_alm_time(rtc_time *t)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	t->tm_sec = CMOS_READ(RTC_SECONDS_ALARM);
	t->tm_min = CMOS_READ(RTC_MINUTES_ALARM);
	t->tm_hour = CMOS_READ(RTC_HOURS_ALARM);
	spin_unlock_irqrestore(&rtc_lock, flags);
	t->tm_sec = (int)bcd2bin((unsigned char)t->tm_sec);
	t->tm_min = (int)bcd2bin((unsigned char)t->tm_min);
	t->tm_hour = (int)bcd2bin((unsigned char)t->tm_hour);
}

// An alarm field out of its range means "any".
static unsigned char alarm_field(int v, int limit) { return v < 0 || v >= limit ? 0xff : bin2bcd((unsigned)v); }

static int rtc_set_alarm(const rtc_time *t)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	(void)hpet_set_alarm_time((unsigned char)t->tm_hour, (unsigned char)t->tm_min, (unsigned char)t->tm_sec);
	// An alarm for 07:30 with second -1 writes 0x07, 0x30 and 0xff, so it matches at every second
	// of that minute.
	CMOS_WRITE(alarm_field(t->tm_hour, 24), RTC_HOURS_ALARM);
	CMOS_WRITE(alarm_field(t->tm_min, 60), RTC_MINUTES_ALARM);
	CMOS_WRITE(alarm_field(t->tm_sec, 60), RTC_SECONDS_ALARM);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

// 2024 and 2000 are leap years, 1900 is not.
static bool leap_year(unsigned yrs) { return (!(yrs % 4) && (yrs % 100)) || !(yrs % 400); }

// Checks the fields before it touches the chip, so a rejected time leaves the clock as it was. The
// weekday is neither checked nor written.
static int rtc_set_time(const rtc_time *t)
{
	unsigned long flags;

	// Fields are checked whole: a day of 257 is not day 1.
	if (t->tm_year < 70 || t->tm_mon < 0 || t->tm_mon > 11 || t->tm_mday < 1 || t->tm_hour < 0 ||
	    t->tm_hour > 23 || t->tm_min < 0 || t->tm_min > 59 || t->tm_sec < 0 || t->tm_sec > 59)
		return -EINVAL;
	unsigned yrs = (unsigned)t->tm_year + 1900;
	unsigned mon = (unsigned)t->tm_mon + 1;
	unsigned day = (unsigned)t->tm_mday;
	if (day > (unsigned)days_in_mo[mon] + (mon == 2 && leap_year(yrs)))
		return -EINVAL;
	// The subtraction is unsigned, so a year before epoch wraps to a huge value and is refused
	// here as well.
	if (yrs - epoch > 255)
		return -EINVAL;
	spin_lock_irqsave(&rtc_lock, flags);
	yrs -= (unsigned)epoch;
	// 169 is the last offset that rtc_get_rtc_time can map back with epoch 1900: 2069 is stored as
	// 69 and read as 169, but 2070 would be stored as 70 and read as 1970.
	if (yrs > 169) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		return -EINVAL;
	}
	if (yrs >= 100)
		yrs -= 100;
	unsigned char save_control = CMOS_READ(RTC_CONTROL);
	// RTC_SET halts the chip's own updates, so that it cannot advance the registers while they are
	// half written. The divider is held in reset as well, and both registers get their saved
	// values back once the new time is in place.
	CMOS_WRITE(save_control | RTC_SET, RTC_CONTROL);
	unsigned char save_freq_select = CMOS_READ(RTC_FREQ_SELECT);
	CMOS_WRITE(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);
	CMOS_WRITE(bin2bcd(yrs), RTC_YEAR);
	CMOS_WRITE(bin2bcd(mon), RTC_MONTH);
	CMOS_WRITE(bin2bcd(day), RTC_DAY_OF_MONTH);
	CMOS_WRITE(bin2bcd((unsigned)t->tm_hour), RTC_HOURS);
	CMOS_WRITE(bin2bcd((unsigned)t->tm_min), RTC_MINUTES);
	CMOS_WRITE(bin2bcd((unsigned)t->tm_sec), RTC_SECONDS);
	CMOS_WRITE(save_control, RTC_CONTROL);
	CMOS_WRITE(save_freq_select, RTC_FREQ_SELECT);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

// Commands that fill wtime break out to the shared copy at the end; the others return from their
// own case.
static int rtc_do_ioctl(unsigned int cmd, unsigned long arg)
{
	rtc_time wtime;

	switch (cmd) {
	case RTC_READ_ALARM:
		// The alarm read sets three fields, and the whole struct goes to the user, so the rest is
		// cleared to keep stack contents out of it.
		memset(&wtime, 0, sizeof(wtime));
		get_rtc_alm_time(&wtime);
		break;
	case RTC_WRITE_ALARM:
		if (copy_from_user(&wtime, (void *)arg, sizeof(wtime)))
			return -EFAULT;
		return rtc_set_alarm(&wtime);
	case RTC_READ_TIME:
		memset(&wtime, 0, sizeof(wtime));
		rtc_get_rtc_time(&wtime);
		break;
	case RTC_WRITE_TIME:
		if (!capable(CAP_SYS_TIME))
			return -EACCES;
		if (copy_from_user(&wtime, (void *)arg, sizeof(wtime)))
			return -EFAULT;
		return rtc_set_time(&wtime);
	case RTC_READ_EPOCH:
		return put_user(epoch, (unsigned long *)arg);
	case RTC_WRITE_EPOCH:
		// Here arg is the new epoch itself, not a pointer to it.
		if (arg < 1900)
			return -EINVAL;
		if (!capable(CAP_SYS_TIME))
			return -EACCES;
		// Leaves the chip alone, but changes which year its register stands for in later reads and
		// writes.
		epoch = arg;
		return 0;
	default:
		return -ENOTTY;
	}
	return copy_to_user((void *)arg, &wtime, sizeof(wtime)) ? -EFAULT : 0;
}

static long rtc_ioctl(file *, unsigned int cmd, unsigned long arg) { return rtc_do_ioctl(cmd, arg); }

static ssize_t rtc_read(file *, char *, size_t, loff_t *) { return -EIO; }

// One opener at a time: the flag is tested and set under the lock, so of two simultaneous opens
// one gets -EBUSY. rtc_release clears it.
static int rtc_open(inode *, file *)
{
	spin_lock_irq(&rtc_lock);
	if (rtc_status & RTC_IS_OPEN) {
		spin_unlock_irq(&rtc_lock);
		return -EBUSY;
	}
	rtc_status |= RTC_IS_OPEN;
	rtc_irq_data = 0;
	spin_unlock_irq(&rtc_lock);
	return 0;
}

static int rtc_fasync(int fd, file *filp, int on) { return fasync_helper(fd, filp, on, &rtc_async_queue); }

static int rtc_release(inode *, file *)
{
	spin_lock_irq(&rtc_lock);
	rtc_irq_data = 0;
	rtc_status &= ~RTC_IS_OPEN;
	spin_unlock_irq(&rtc_lock);
	return 0;
}

static const file_operations rtc_fops = {
	.llseek = no_llseek,
	.read = rtc_read,
	.unlocked_ioctl = rtc_ioctl,
	.open = rtc_open,
	.release = rtc_release,
	.fasync = rtc_fasync,
};

static misc_device rtc_dev = {
	.minor = RTC_MINOR,
	.name = "rtc",
	.fops = &rtc_fops,
};

static int rtc_proc_show(seq_file *seq, void *)
{
	rtc_time tm;
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	unsigned char batt = CMOS_READ(RTC_VALID) & RTC_VRT;
	unsigned char ctrl = CMOS_READ(RTC_CONTROL);
	spin_unlock_irqrestore(&rtc_lock, flags);

	memset(&tm, 0, sizeof(tm));
	rtc_get_rtc_time(&tm);
	seq_printf(seq, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\nrtc_epoch\t: %04lu\n", tm.tm_hour,
		   tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, epoch);
	// Reuses tm: the time of day has been printed already, and the alarm read overwrites just
	// those three fields.
	get_rtc_alm_time(&tm);
	seq_puts(seq, "alarm\t\t: ");
	// An "any" field arrives as 165, beyond each of these bounds, and prints as asterisks.
	if (tm.tm_hour <= 24)
		seq_printf(seq, "%02d:", tm.tm_hour);
	else
		seq_puts(seq, "**:");
	if (tm.tm_min <= 59)
		seq_printf(seq, "%02d:", tm.tm_min);
	else
		seq_puts(seq, "**:");
	if (tm.tm_sec <= 59)
		seq_printf(seq, "%02d\n", tm.tm_sec);
	else
		seq_puts(seq, "**\n");
	seq_printf(seq,
		   "DST_enable\t: %s\nBCD\t\t: %s\n24hr\t\t: %s\nsquare_wave\t: %s\nalarm_IRQ\t: %s\nupdate_IRQ\t: "
		   "%s\nperiodic_IRQ\t: %s\nperiodic_freq\t: %ld\nbatt_status\t: %s\n",
		   (ctrl & RTC_DST_EN) ? "yes" : "no", (ctrl & RTC_DM_BINARY) ? "no" : "yes",
		   (ctrl & RTC_24H) ? "yes" : "no", (ctrl & RTC_SQWE) ? "yes" : "no", (ctrl & RTC_AIE) ? "yes" : "no",
		   (ctrl & RTC_UIE) ? "yes" : "no", (ctrl & RTC_PIE) ? "yes" : "no", 0L, batt ? "okay" : "dead");
	return 0;
}

static int rtc_proc_open(inode *, file *file) { return single_open(file, rtc_proc_show, nullptr); }

static const file_operations rtc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rtc_proc_open,
	.release = single_release,
};

// The three tables nest through .child to form dev/rtc/max-user-freq; the empty entry ends each
// table.
static sysctl_table rtc_table[] = {
	{.number = 0, .name = "max-user-freq", .data = &rtc_max_user_freq, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};
static sysctl_table rtc_root[] = {
	{.number = 0, .name = "rtc", .mode = 0555, .child = rtc_table},
	{},
};
static sysctl_table dev_root[] = {
	{.number = 7, .name = "dev", .mode = 0555, .child = rtc_root},
	{},
};

extern "C" {
// Borrowing the clock's interrupt is not offered by this build.
int rtc_register(void *) { return -EIO; }
EXPORT_SYMBOL(rtc_register);
int rtc_unregister(void *) { return -EIO; }
EXPORT_SYMBOL(rtc_unregister);
int rtc_control(void *, unsigned int, unsigned long) { return -EIO; }
EXPORT_SYMBOL(rtc_control);

int __init rtc_init(void)
{
	// Tries for 8 ports and settles for 2 if the wider range is partly taken. rtc_size remembers
	// which was granted, since the release must name the same extent.
	if (request_region(RTC_PORT(0), RTC_IO_EXTENT, "rtc")) {
		rtc_size = RTC_IO_EXTENT;
	} else if (request_region(RTC_PORT(0), RTC_IO_EXTENT_USED, "rtc")) {
		rtc_size = RTC_IO_EXTENT_USED;
	} else {
		printk(KERN_ERR "rtc: I/O resource %lx is not free.\n", (unsigned long)RTC_PORT(0));
		return -EIO;
	}
	// Without the device node the driver is of no use, so the ports are given back and the load
	// fails. A missing proc entry below only brings a warning.
	if (misc_register(&rtc_dev)) {
		release_region(RTC_PORT(0), rtc_size);
		return -ENODEV;
	}
	if (!proc_create("driver/rtc", 0444, nullptr, &rtc_proc_fops))
		printk(KERN_WARNING "rtc: Failed to register with procfs.\n");
	sysctl_header = register_sysctl_table(dev_root);
	printk(KERN_INFO "Real Time Clock Driver v1.12b\n");
	return 0;
}

void __exit rtc_exit(void)
{
	// The header is null if the sysctl registration did not succeed, and then there is nothing to
	// unregister.
	if (sysctl_header)
		unregister_sysctl_table(sysctl_header);
	remove_proc_entry("driver/rtc", nullptr);
	(void)misc_deregister(&rtc_dev);
	// Comes after the proc entry and the device are removed, so that new users cannot reach the
	// chip once its ports are free for others.
	release_region(RTC_PORT(0), rtc_size);
}
}
device_initcall(rtc_init);
