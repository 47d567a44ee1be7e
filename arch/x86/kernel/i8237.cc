// The legacy DMA controller pair as the system device "i8237": on resume
// every channel starts again from address and count 0, with the cascade
// channel open.
#include "asm/io.h"
#include "vorix/init.h"
#include "vorix/spinlock.h"
#include "vorix/sysdev.h"

extern "C" spinlock_t dma_spin_lock;

static void dma_outb(u8 v, u16 port) { outb(v, port); }

extern "C" int i8237A_resume(sys_device *)
{
	static constexpr u16 page_port[8] = {0x87, 0x83, 0x81, 0x82, 0, 0x8b, 0x89, 0x8a};
	unsigned long flags;
	spin_lock_irqsave(&dma_spin_lock, flags);
	dma_outb(0, 0x0d);	/* master clear of both controllers */
	dma_outb(0, 0xda);
	for (int i = 0; i < 8; i++) {
		u16 addr = i < 4 ? (u16)(2 * i) : (u16)(0xc0 + 4 * (i - 4));
		u16 count = i < 4 ? (u16)(2 * i + 1) : (u16)(0xc2 + 4 * (i - 4));
		// The cascade channel has no page register.
		if (i != 4)
			dma_outb(0, page_port[i]);
		dma_outb(0, addr);
		dma_outb(0, addr);
		dma_outb(0, count);
		dma_outb(0, count);
	}
	dma_outb(0, 0xd4);	/* unmask the cascade */
	spin_unlock_irqrestore(&dma_spin_lock, flags);
	return 0;
}

extern "C" int i8237A_suspend(sys_device *, int) { return 0; }

static sysdev_class i8237_sysdev_class = {
	.name = "i8237",
	.suspend = i8237A_suspend,
	.resume = i8237A_resume,
};

static sys_device device_i8237A = {
	.id = 0,
	.cls = &i8237_sysdev_class,
};

static int __init i8237A_init_sysfs(void)
{
	int error = sysdev_class_register(&i8237_sysdev_class);
	if (!error)
		error = sysdev_register(&device_i8237A);
	return error;
}
device_initcall(i8237A_init_sysfs);
