// Where the i8042 sits on this machine and which workarounds it needs:
// the firmware's PnP descriptions of the keyboard and auxiliary devices,
// then tables of machine identities, each switching one option on.
#include "drivers/input/serio/i8042.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/pnp.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {

// Decides where the keyboard controller's ports and interrupt lines are before the controller is
// used. Registering the two PnP drivers runs their probes, which leave ports, lines and names in
// static variables shared with i8042_pnp_init. That function checks them, falls back to the
// defaults where they are unusable and copies the outcome into the globals the header declares.
// i8042_platform_init does this first and then consults the machine tables, which can switch
// options on but not off.
bool i8042_bypass_aux_irq_test;

// Raised by the probes; if both are still zero after registration, the firmware described no
// controller.
static int i8042_pnp_kbd_devices;
static int i8042_pnp_aux_devices;
// Both probes write this pair, so a later device with a usable port replaces an earlier one's
// value. Zero means that no port was found.
static unsigned long i8042_pnp_data_reg;
static unsigned long i8042_pnp_command_reg;
static int i8042_pnp_kbd_irq;
static int i8042_pnp_aux_irq;
static char i8042_pnp_kbd_name[32];
static char i8042_pnp_aux_name[32];
static bool i8042_pnp_kbd_registered;
static bool i8042_pnp_aux_registered;

// A port resource counts only when it is exactly one port wide.
static bool i8042_pnp_single_port(pnp_dev *dev, unsigned n, unsigned long *reg)
{
	// On failure *reg keeps its old value, so a port taken from the keyboard device survives an
	// auxiliary device that lists none.
	resource *res = pnp_get_resource(dev, IORESOURCE_IO, n);
	if (!pnp_resource_enabled(res) || pnp_resource_len(res) != 1)
		return false;
	*reg = (unsigned long)res->start;
	return true;
}

// Shared by both probes: port resource 0 is taken as the data port and 1 as the command port,
// while the interrupt and the name go to the caller's own variables.
static void i8042_pnp_record(pnp_dev *dev, const pnp_device_id *did, int *irq, char *name, size_t size)
{
	(void)i8042_pnp_single_port(dev, 0, &i8042_pnp_data_reg);
	(void)i8042_pnp_single_port(dev, 1, &i8042_pnp_command_reg);
	// Without a valid interrupt *irq stays as it was, initially 0, which i8042_pnp_init reads as
	// "no line given".
	if (pnp_irq_valid(dev, 0))
		*irq = (int)pnp_irq(dev, 0);
	// Builds "id:name" for the log line, or the bare id when the device has no name. Each call
	// gets the full buffer size, so a long name is cut at 31 characters plus the NUL.
	strlcpy(name, did->id, size);
	if (dev->name[0]) {
		strlcat(name, ":", size);
		strlcat(name, dev->name, size);
	}
}

static int i8042_pnp_kbd_probe(pnp_dev *dev, const pnp_device_id *did)
{
	i8042_pnp_record(dev, did, &i8042_pnp_kbd_irq, i8042_pnp_kbd_name, sizeof(i8042_pnp_kbd_name));
	i8042_pnp_kbd_devices++;
	return 0;
}

static int i8042_pnp_aux_probe(pnp_dev *dev, const pnp_device_id *did)
{
	i8042_pnp_record(dev, did, &i8042_pnp_aux_irq, i8042_pnp_aux_name, sizeof(i8042_pnp_aux_name));
	i8042_pnp_aux_devices++;
	return 0;
}

static const pnp_device_id pnp_kbd_devids[] = {
	{"PNP0303", 0},
	{"PNP030b", 0},
	{"", 0},
};

static const pnp_device_id pnp_aux_devids[] = {
	{"FJC6000", 0}, {"FJC6001", 0}, {"PNP0f03", 0}, {"PNP0f0b", 0}, {"PNP0f0e", 0},
	{"PNP0f12", 0}, {"PNP0f13", 0}, {"PNP0f19", 0}, {"PNP0f1c", 0}, {"SYN0801", 0},
	{"", 0},
};

static pnp_driver i8042_pnp_kbd_driver = {
	.name = "i8042 kbd",
	.id_table = pnp_kbd_devids,
	.probe = i8042_pnp_kbd_probe,
};

static pnp_driver i8042_pnp_aux_driver = {
	.name = "i8042 aux",
	.id_table = pnp_aux_devids,
	.probe = i8042_pnp_aux_probe,
};

// A row carries match strings and nothing else; the effect of a hit lies wholly with the caller
// that checks the table and sets the option.
#define I8042_ROW(...) {nullptr, nullptr, {__VA_ARGS__}, nullptr}
#define M DMI_MATCH

// The header's extern declarations give these const tables external linkage; without them C++
// would keep each table local to this file.
const dmi_system_id i8042_dmi_nopnp_table[] = {
	I8042_ROW(M(DMI_BOARD_NAME, "D845PESV"), M(DMI_BOARD_VENDOR, "Intel Corporation")),
	I8042_ROW(M(DMI_BOARD_NAME, "U-100"), M(DMI_BOARD_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD")),
	{},
};

// Switches on no option by itself: a hit only lets i8042_pnp_init skip the auxiliary interrupt
// test, and only if the PnP data was sound.
const dmi_system_id i8042_dmi_laptop_table[] = {
	I8042_ROW(M(DMI_CHASSIS_TYPE, "8")),
	I8042_ROW(M(DMI_CHASSIS_TYPE, "9")),
	I8042_ROW(M(DMI_CHASSIS_TYPE, "10")),
	I8042_ROW(M(DMI_CHASSIS_TYPE, "14")),
	{},
};

#define SYS2(v, p) I8042_ROW(M(DMI_SYS_VENDOR, v), M(DMI_PRODUCT_NAME, p))
#define SYS3(v, p, r) I8042_ROW(M(DMI_SYS_VENDOR, v), M(DMI_PRODUCT_NAME, p), M(DMI_PRODUCT_VERSION, r))
#define BOARD2(v, n) I8042_ROW(M(DMI_BOARD_VENDOR, v), M(DMI_BOARD_NAME, n))
#define BOARD3(v, n, r) I8042_ROW(M(DMI_BOARD_VENDOR, v), M(DMI_BOARD_NAME, n), M(DMI_BOARD_VERSION, r))

// Tables are checked independently, so one machine can collect several options: the U-100 board is
// listed here and in the nopnp table.
const dmi_system_id i8042_dmi_reset_table[] = {
	BOARD2("MICRO-STAR INTERNATIONAL CO., LTD", "U-100"),
	BOARD2("LG Electronics Inc.", "X110"),
	SYS2("Acer", "AOA150"),
	SYS2("DIXONSXP", "Advent 4211"),
	SYS2("MEDION", "E1210"),
	SYS2("MEDION", "E122X"),
	SYS2("VIOOO", "N10"),
	SYS2("Dell Inc.", "Vostro 1320"),
	SYS2("Dell Inc.", "Vostro 1520"),
	SYS2("Dell Inc.", "Vostro 1720"),
	{},
};

const dmi_system_id i8042_dmi_noloop_table[] = {
	BOARD3("RIOWORKS", "HDAMB", "Rev E"),
	BOARD3("ASUSTeK Computer Inc.", "G1S", "1.0"),
	BOARD3("ASUSTeK Computer INC.", "P/I-P65UP5", "REV 2.X"),
	SYS3("Compaq", "ProLiant", "8500"),
	SYS3("Compaq", "ProLiant", "DL760"),
	SYS3("OQO", "ZEPTO", "00"),
	SYS3("ULI", "EV4873", "5a"),
	SYS3("Microsoft Corporation", "Virtual Machine", "VS2005R2"),
	SYS3("Notebook", "MAM 2070", "5a"),
	SYS3("blue", "FB5601", "M606"),
	SYS3("GIGABYTE", "M912", "01"),
	BOARD3("Gigabyte Technology Co.,Ltd.", "M1022E", "1.02"),
	SYS2("GIGABYTE", "Spring Peak"),
	SYS3("Hewlett-Packard", "HP Pavilion dv9700", "Rev 1"),
	{},
};

// The strings have to agree with what the firmware reports, so odd spellings and differences in
// case between rows are deliberate data, not to be tidied.
const dmi_system_id i8042_dmi_nomux_table[] = {
	SYS2("FUJITSU", "P7010"),
	SYS2("FUJITSU SIEMENS", "0000000000"),
	SYS2("FUJITSU", "LifeBook P Series"),
	SYS2("FUJITSU", "LifeBook S Series"),
	SYS2("FUJITSU", "LifeBook S6230"),
	SYS2("FUJITSU", "FMVLT70H"),
	SYS2("FUJITSU SIEMENS", "LIFEBOOK T3010"),
	SYS2("FUJITSU SIEMENS", "LIFEBOOK E4010"),
	SYS2("FUJITSU SIEMENS", "AMILO Pro V2010"),
	SYS2("FUJITSU SIEMENS", "AMILO PRO V2030"),
	SYS2("Matsushita", "CF-29"),
	SYS2("Hewlett-Packard", "Pavilion dv4000 (EA032EA#ABF)"),
	SYS3("Hewlett-Packard", "HP Pavilion Notebook PC", "HP Pavilion Notebook ZT1000"),
	SYS2("Hewlett-Packard", "Pavilion dv4000 (EH476UA#ABL)"),
	SYS2("TOSHIBA", "Satellite P10"),
	SYS2("TOSHIBA", "EQUIUM A110"),
	SYS2("ALIENWARE", "Sentia"),
	SYS2("SHARP", "PC-MM20 Series"),
	SYS2("Sony Corporation", "VPCZ122GX"),
	SYS2("Sony Corporation", "VGN-FS115B"),
	SYS2("Sony Corporation", "VGN-FZ240E"),
	SYS2("Amoi Electronics CO.,LTD.", "M636/A737 platform"),
	SYS2("LENOVO", "076804U"),
	SYS2("Acer", "Aspire 1360"),
	SYS2("Gericom", "N34AS6"),
	SYS2("IBM", "2656"),
	SYS2("Dell Inc.", "XPS M1530"),
	SYS2("COMPAL", "HEL80I"),
	SYS2("Dell Inc.", "Vostro1510"),
	SYS3("Acer", "Aspire 5536", "0100"),
	SYS2("Dell Inc.", "Vostro V13"),
	{},
};

const dmi_system_id i8042_dmi_notimeout_table[] = {
	SYS2("Dell Inc.", "Vostro V13"),
	{},
};

const dmi_system_id i8042_dmi_dritek_table[] = {
	SYS2("Acer", "Aspire 5610"),	 SYS2("Acer", "Aspire 5630"),	  SYS2("Acer", "Aspire 5650"),
	SYS2("Acer", "Aspire 5680"),	 SYS2("Acer", "Aspire 5720"),	  SYS2("Acer", "Aspire 9110"),
	SYS2("Acer", "TravelMate 660"), SYS2("Acer", "TravelMate 2490"), SYS2("Acer", "TravelMate 4280"),
	{},
};

#undef SYS2
#undef SYS3
#undef BOARD2
#undef BOARD3
#undef M
#undef I8042_ROW

// A port in the default's block of 16 that is not the default, or no
// port at all, is a firmware mistake.
static bool i8042_pnp_port_invalid(unsigned long reg, unsigned long dfl)
{
	// With default 0x64, a reported 0x66 differs only in the low four bits and is refused. 0x64
	// itself passes, and so does 0x260, which lies in another block and is taken as a real
	// relocation.
	return reg == 0 || (((reg ^ dfl) & ~0xfUL) == 0 && reg != dfl);
}

static void i8042_pnp_exit(void)
{
	// The flag is cleared along with the registration, so a second call does nothing. That matters
	// because i8042_pnp_init may already have called this before i8042_platform_exit does.
	if (i8042_pnp_kbd_registered) {
		i8042_pnp_kbd_registered = false;
		pnp_unregister_driver(&i8042_pnp_kbd_driver);
	}
	if (i8042_pnp_aux_registered) {
		i8042_pnp_aux_registered = false;
		pnp_unregister_driver(&i8042_pnp_aux_driver);
	}
}

static int i8042_pnp_init(void)
{
	// Room for three digits and the NUL. A side with no device keeps the empty string, so the log
	// line shows nothing for it.
	char kbd_irq_str[4] = "", aux_irq_str[4] = "";
	bool pnp_data_busted = false;

	if (dmi_check_system(i8042_dmi_nopnp_table))
		i8042_nopnp = true;
	// Leaving here keeps the ports and lines at the values they already had.
	if (i8042_nopnp) {
		printk(KERN_INFO "i8042: PNP detection disabled\n");
		return 0;
	}

	// The probes run inside these calls, which is why the device counts can be read straight
	// afterwards. A failed registration only leaves its flag unset.
	if (!pnp_register_driver(&i8042_pnp_kbd_driver))
		i8042_pnp_kbd_registered = true;
	if (!pnp_register_driver(&i8042_pnp_aux_driver))
		i8042_pnp_aux_registered = true;

	if (!i8042_pnp_kbd_devices && !i8042_pnp_aux_devices) {
		i8042_pnp_exit();
		printk(KERN_INFO "PNP: No PS/2 controller found. Probing ports directly.\n");
		return 0;
	}

	if (i8042_pnp_kbd_devices)
		snprintf(kbd_irq_str, sizeof(kbd_irq_str), "%d", i8042_pnp_kbd_irq);
	if (i8042_pnp_aux_devices)
		snprintf(aux_irq_str, sizeof(aux_irq_str), "%d", i8042_pnp_aux_irq);
	bool both = i8042_pnp_kbd_devices && i8042_pnp_aux_devices;
	printk(KERN_INFO "PNP: PS/2 Controller [%s%s%s] at %#x,%#x irq %s%s%s\n", i8042_pnp_kbd_name,
	       both ? "," : "", i8042_pnp_aux_name, (unsigned)i8042_pnp_data_reg, (unsigned)i8042_pnp_command_reg,
	       kbd_irq_str, both ? "," : "", aux_irq_str);

	// i8042_data_reg still holds the default at this point, so the check has to come before the
	// assignment further down.
	if (i8042_pnp_port_invalid(i8042_pnp_data_reg, i8042_data_reg)) {
		printk(KERN_WARNING "PNP: PS/2 controller has invalid data port %#x; using default %#x\n",
		       (unsigned)i8042_pnp_data_reg, (unsigned)i8042_data_reg);
		i8042_pnp_data_reg = i8042_data_reg;
		pnp_data_busted = true;
	}
	if (i8042_pnp_port_invalid(i8042_pnp_command_reg, i8042_command_reg)) {
		printk(KERN_WARNING "PNP: PS/2 controller has invalid command port %#x; using default %#x\n",
		       (unsigned)i8042_pnp_command_reg, (unsigned)i8042_command_reg);
		i8042_pnp_command_reg = i8042_command_reg;
		pnp_data_busted = true;
	}

	// A missing keyboard line matters only while the keyboard is in use. Filling it in also marks
	// the PnP data as unreliable, which changes how a missing auxiliary line is judged next.
	if (!i8042_nokbd && !i8042_pnp_kbd_irq) {
		printk(KERN_WARNING "PNP: PS/2 controller doesn't have KBD irq; using default %d\n", i8042_kbd_irq);
		i8042_pnp_kbd_irq = i8042_kbd_irq;
		pnp_data_busted = true;
	}

	if (!i8042_noaux && !i8042_pnp_aux_irq) {
		if (!pnp_data_busted && i8042_pnp_kbd_irq) {
			printk(KERN_WARNING "PNP: PS/2 appears to have AUX port disabled, "
					    "if this is incorrect please boot with i8042.nopnp\n");
			i8042_noaux = true;
		} else {
			printk(KERN_WARNING "PNP: PS/2 controller doesn't have AUX irq; using default %d\n",
			       i8042_aux_irq);
			i8042_pnp_aux_irq = i8042_aux_irq;
		}
	}

	// Both values are usable by now: either they passed the check or they were replaced by the
	// default.
	i8042_data_reg = i8042_pnp_data_reg;
	i8042_command_reg = i8042_pnp_command_reg;
	// A side left without a line (switched off) keeps the default, so no
	// later wait on its line names the timer's.
	if (i8042_pnp_kbd_irq)
		i8042_kbd_irq = i8042_pnp_kbd_irq;
	if (i8042_pnp_aux_irq)
		i8042_aux_irq = i8042_pnp_aux_irq;

	// One replaced port or keyboard line is enough to keep the test, even on a listed chassis.
	i8042_bypass_aux_irq_test = !pnp_data_busted && dmi_check_system(i8042_dmi_laptop_table);
	return 0;
}

int i8042_platform_init(void)
{
	int retval = i8042_pnp_init();
	if (retval)
		return retval;
	// Each option is set on a hit and otherwise left alone, so one that was already on stays on.
	if (dmi_check_system(i8042_dmi_reset_table))
		i8042_reset = true;
	if (dmi_check_system(i8042_dmi_noloop_table))
		i8042_noloop = true;
	if (dmi_check_system(i8042_dmi_nomux_table))
		i8042_nomux = true;
	if (dmi_check_system(i8042_dmi_notimeout_table))
		i8042_notimeout = true;
	if (dmi_check_system(i8042_dmi_dritek_table))
		i8042_dritek = true;
	return 0;
}

void i8042_platform_exit(void)
{
	i8042_pnp_exit();
}

} // extern "C"
