// The Simple Boot Flag: tell the firmware that this boot completed, so
// that it does not run its diagnostics next time.
#include "arch/x86/kernel/bootflag.h"
#include "asm/mc146818rtc.h"
#include "vorix/init.h"
#include "vorix/printk.h"

#define SBF_RESERVED 0x78
#define SBF_PNPOS 0x01
#define SBF_BOOTING 0x02
#define SBF_DIAG 0x04
#define SBF_PARITY 0x80

extern "C" {
// CMOS index of the flag byte; set from the firmware's BOOT table.
int sbf_port = -1;
}

static bool parity(u8 v)
{
	return __builtin_parity(v);
}

extern "C" bool sbf_value_valid(u8 v)
{
	return !(v & SBF_RESERVED) && parity(v);
}

extern "C" u8 sbf_new_value(u8 v)
{
	v &= SBF_PNPOS;
	if (!parity(v))
		v |= SBF_PARITY;
	return v;
}

static int __init sbf_init(void)
{
	if (sbf_port == -1)
		return 0;

	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	u8 v = CMOS_READ((u8)sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);

	if (!sbf_value_valid(v))
		printk(KERN_WARNING "Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);

	v = sbf_new_value(v);
	printk(KERN_INFO "Simple Boot Flag at 0x%x set to 0x%x\n", sbf_port, v);

	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(v, (u8)sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}
device_initcall(sbf_init);
