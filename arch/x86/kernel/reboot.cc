// The emergency restart of the panic path: the keyboard controller's reset
// line, then a triple fault if the controller did not answer. (The reboot
// methods and their options come with the full reboot code.)
#include "asm/desc.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/delay.h"
#include "vorix/reboot.h"

#define KBC_STATUS_PORT 0x64
#define KBC_INPUT_FULL 0x02
#define KBC_PULSE_RESET 0xfe

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(KBC_STATUS_PORT) & KBC_INPUT_FULL))
			break;
		udelay(2);
	}
}

extern "C" void machine_emergency_restart(void)
{
	local_irq_disable();
	for (int i = 0; i < 10; i++) {
		kb_wait();
		udelay(50);
		outb(KBC_PULSE_RESET, KBC_STATUS_PORT);
		udelay(50);
	}

	// An empty IDT turns the next exception into a triple fault.
	desc_ptr no_idt = {0, 0};
	native_load_idt(&no_idt);
	__asm__ __volatile__("int3");
	halt_forever();
}
