// The board hook of start-up: pulse the eUSB reset line through the
// board's CPLD reset-control register, once.
#include "asm/io.h"
#include "vorix/delay.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/printk.h"

#define CPLD_PHYS 0xfed40000UL
#define CPLD_SIZE 0xc0
#define CPLD_RESET_CTRL 0x1c
#define CPLD_EUSB_RESET (1u << 1)

extern "C" int __init qev_eusb_init(void)
{
	static bool done;
	if (done)
		return 0;

	void *cpld = ioremap_nocache(CPLD_PHYS, CPLD_SIZE);
	if (!cpld) {
		printk("QEV: ioremap for cpld failed\n");
		return -1;
	}
	volatile char *reg = (volatile char *)cpld + CPLD_RESET_CTRL;
	u32 val = readl(reg);
	printk("QEV: kp4_RpDevRstCntrl initial %x p %p\n", val, cpld);
	// All ones: nothing decodes the address, so this is not the board.
	// Writing blindly could reach whatever else a chipset puts there.
	if (val == 0xffffffffu) {
		iounmap(cpld);
		done = true;
		return 0;
	}

	writel(val | CPLD_EUSB_RESET, reg);
	for (int i = 0; i < 100; i++)
		mdelay(1);
	writel(val & ~CPLD_EUSB_RESET, reg);
	for (int i = 0; i < 400; i++)
		mdelay(1);

	printk("QEV: cpld eusb reset done\n");
	iounmap(cpld);
	done = true;
	return 1;
}
