// The short pause legacy drivers put between port accesses, chosen by the
// "io_delay" option or by a table of machines that need port 0xed.
#include "asm/io.h"
#include "vorix/delay.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Produces the pause in native_io_delay, which reads io_delay_type afresh on each call. That
// variable starts at the 0x80 method and has two other writers here: the option parser, which also
// sets io_delay_override, and the DMI callback. io_delay_init consults the machine table only
// while the override is clear, so the option must be parsed first for the user's choice to win.
enum {
	CONFIG_IO_DELAY_TYPE_0X80 = 0,
	CONFIG_IO_DELAY_TYPE_0XED = 1,
	CONFIG_IO_DELAY_TYPE_UDELAY = 2,
	CONFIG_IO_DELAY_TYPE_NONE = 3,
};

extern "C" {
int io_delay_type = CONFIG_IO_DELAY_TYPE_0X80;
static int io_delay_override;

void native_io_delay(void)
{
	// An unlisted value falls into the 0x80 case, so it still gives a pause.
	switch (io_delay_type) {
	default:
	case CONFIG_IO_DELAY_TYPE_0X80:
		outb(0, 0x80);
		break;
	case CONFIG_IO_DELAY_TYPE_0XED:
		outb(0, 0xed);
		break;
	case CONFIG_IO_DELAY_TYPE_UDELAY:
		// 2 us is enough for any legacy device behind the ISA bus.
		udelay(2);
		break;
	case CONFIG_IO_DELAY_TYPE_NONE:
		break;
	}
}
}

static int __init dmi_io_delay_0xed_port(const dmi_system_id *id)
{
	// Only the 0x80 setting is replaced; a second matching entry would find 0xed in place and
	// print nothing.
	if (io_delay_type == CONFIG_IO_DELAY_TYPE_0X80) {
		printk(KERN_NOTICE "%s: using 0xed I/O delay port\n", id->ident);
		io_delay_type = CONFIG_IO_DELAY_TYPE_0XED;
	}
	return 0;
}

#define QUANTA_BOARD(name, who)                                                             \
	{                                                                                   \
		.callback = dmi_io_delay_0xed_port, .ident = who,                           \
		.matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, name)}, \
		.driver_data = nullptr,                                                     \
	}

// Machines whose port 0x80 is used by other hardware.
static const dmi_system_id io_delay_0xed_port_dmi_table[] __initconst = {
	QUANTA_BOARD("30B7", "Compaq Presario V6000"),
	QUANTA_BOARD("30B9", "HP Pavilion dv9000z"),
	QUANTA_BOARD("30B8", "HP Pavilion dv6000"),
	QUANTA_BOARD("30BF", "HP Pavilion tx1000"),
	QUANTA_BOARD("30D3", "Presario F700"),
	{},
};

extern "C" void __init io_delay_init(void)
{
	if (!io_delay_override)
		dmi_check_system(io_delay_0xed_port_dmi_table);
}

static int __init io_delay_param(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "0x80"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_0X80;
	else if (!strcmp(s, "0xed"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_0XED;
	else if (!strcmp(s, "udelay"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_UDELAY;
	else if (!strcmp(s, "none"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_NONE;
	else
		return -EINVAL;
	// Reached only for a known word. Even io_delay=0x80 sets it, which keeps port 0x80 on a listed
	// machine; an unknown word changes neither variable, and the table still applies.
	io_delay_override = 1;
	return 0;
}
early_param("io_delay", io_delay_param);
