// Where the i8042 is and what it needs, as machines describe themselves:
// PnP devices offered through the firmware protocol (matched by the real
// PnP core) and DMI identities decoded by the real scan. Each machine
// boots in a child process, since both the scan and the detection run
// once per boot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/input/keyboard/atkbd.h"
#include "drivers/input/serio/i8042.h"
#include "fake_sysfs.h"
#include "host_support.h"
#include "vorix/dmi.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/pnp.h"

extern "C" {
// Boots the PS/2 controller detection on described machines and compares the settings it leaves
// behind with expected text. The fixture registers the driver core and the PnP bus once in the
// parent; run_boot then forks, and the child writes a DMI table, offers its PnP devices and runs
// the detection and the keyboard quirk table. Results travel through globals shared with the code
// under test, which the child prints into a pipe for the parent to compare. The order matters: DMI
// data and PnP devices must be in place before i8042_platform_init runs. The definitions up front
// take the place of kernel services the linked code refers to.
int devices_init(void);
int buses_init(void);
int classes_init(void);
// From here to the PCI calls nothing touches hardware: interrupt and DMA requests succeed,
// coherent allocations yield null and no PCI device is ever found.
void async_synchronize_full(void) {}
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
int param_set_int(const char *, void *) { return 0; }
int param_get_int(char *, void *) { return 0; }
// The port range spans all 16-bit port numbers, so offers away from the usual place, such as
// 0x1060, still lie inside it.
resource ioport_resource = {.start = 0, .end = 0xffff};
resource iomem_resource = {.start = 0, .end = ~0ULL};
int __check_region(resource *, resource_size_t, resource_size_t) { return 0; }
int request_threaded_irq(unsigned int, irq_handler_t, irq_handler_t, unsigned long, const char *, void *) { return 0; }
void free_irq(unsigned int, void *) {}
int request_dma(unsigned int, const char *) { return 0; }
void free_dma(unsigned int) {}
void pcibios_penalize_isa_irq(int, int) {}
pci_dev *pci_get_device(unsigned int, unsigned int, pci_dev *) { return nullptr; }
void pci_dev_put(pci_dev *) {}
int pci_read_config_dword(pci_dev *, int, u32 *v) { *v = 0; return 0; }

// The driver's side of the shared state, at its defaults.
unsigned long i8042_data_reg = I8042_DATA_REG_DEFAULT;
unsigned long i8042_command_reg = I8042_COMMAND_REG_DEFAULT;
int i8042_kbd_irq = I8042_KBD_IRQ_DEFAULT;
int i8042_aux_irq = I8042_AUX_IRQ_DEFAULT;
// All of these start false and the parent never sets them, so a forked child begins from this
// state. A flag that reads true afterwards was set by run_boot or by the code under test.
bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_nopnp, i8042_reset, i8042_noloop, i8042_notimeout, i8042_dritek;

// The keyboard driver's fix-up installers: the test records the last one.
static const void *forced_release_list;
static bool scancode_fixup_installed;
// Keeps the matched row's key list by address, which run_boot later compares with the known lists.
// Returning 0 lets dmi_check_system carry on to later rows, so a later match overwrites an earlier
// one.
int atkbd_setup_forced_release(const dmi_system_id *id)
{
	forced_release_list = id->driver_data;
	return 0;
}
int atkbd_setup_scancode_fixup(const dmi_system_id *id)
{
	// Compares addresses, so the flag tells that this particular function was named by the row,
	// not merely that some fix-up was installed.
	scancode_fixup_installed = id->driver_data == (void *)atkbd_oqo_01plus_scancode_fixup;
	return 0;
}
// Defined for its address, which the installer above compares with the row's driver_data; the
// tests never call it.
unsigned atkbd_oqo_01plus_scancode_fixup(atkbd *, unsigned code) { return code; }
}

namespace {

// The firmware's identification area, rebuilt in each child.
unsigned char bios[0x10000];
// The raw DMI structures, back to back. early_ioremap hands out a pointer into this vector, so
// nothing may be appended once the scan has started: growth could move the bytes.
std::vector<unsigned char> table;
constexpr unsigned long TABLE_PHYS = 0x7000000;

// A null string stands for a field the firmware does not fill in, which differs from a text that
// matches nothing: rows that name a version fail to match when it is absent.
struct machine {
	const char *sys_vendor, *product, *version;
	const char *board_vendor, *board, *board_version;
	int chassis;	/* 0: no chassis structure */
};

// Appends one structure: the formatted bytes as given, then its strings, each with its terminating
// zero, then one more zero to close the set. The caller must make the length byte agree with the
// formatted part.
void add_structure(std::initializer_list<unsigned char> formatted, std::vector<const char *> strings)
{
	table.insert(table.end(), formatted);
	for (const char *s : strings)
		table.insert(table.end(), s, s + strlen(s) + 1);
	// A structure must end in two zero bytes. With strings, the last one's terminator is the first
	// of the two; without any, it has to be added here.
	if (strings.empty())
		table.push_back(0);
	table.push_back(0);
}

// Absent fields get string number 0, which the scan leaves unset.
int structures;
// Builds a structure whose fields, from offset 4 on, are one-byte string numbers counted from 1.
// For type 1 with "Acer", null, "0100" the formatted part is 1, 7, handle, 0, 1, 0, 2, followed by
// the two strings and the closing zero. The absent field takes no number, so "0100" is string 2.
void add_strings(unsigned char type, std::vector<const char *> fields)
{
	// The length byte covers the 4-byte header and one byte per field, but not the strings. The
	// running count serves as a unique handle.
	std::vector<unsigned char> f = {type, (unsigned char)(4 + fields.size()), (unsigned char)structures, 0};
	std::vector<const char *> present;
	for (const char *s : fields) {
		if (s) {
			present.push_back(s);
			f.push_back((unsigned char)present.size());
		} else {
			f.push_back(0);
		}
	}
	table.insert(table.end(), f.begin(), f.end());
	for (const char *s : present)
		table.insert(table.end(), s, s + strlen(s) + 1);
	if (present.empty())
		table.push_back(0);
	table.push_back(0);
	structures++;
}

// Writes the structures first, because the entry point records their total size and count, then
// the entry point with its checksum, and finally runs the scan. Meant to be called once per child.
void boot_firmware(const machine &m)
{
	table.clear();
	structures = 0;
	add_strings(1, {m.sys_vendor, m.product, m.version});
	add_strings(2, {m.board_vendor, m.board, m.board_version});
	if (m.chassis) {
		// Nine formatted bytes with the chassis type at offset 5, where the DMI layout puts it;
		// the string numbers stay 0. The detection's laptop test depends on this byte.
		add_structure({3, 9, (unsigned char)structures, 0, 0, (unsigned char)m.chassis, 0, 0, 0}, {});
		structures++;
	}
	// The entry point has to start on a 16-byte boundary, since the scan looks for its signature
	// in steps of 16.
	unsigned char *ep = bios + 0x100;
	memcpy(ep, "_DMI_", 5);
	// Multi-byte fields are little-endian: the table size is split by hand, while the address is
	// copied as the host stores it, which relies on a little-endian host.
	ep[6] = (unsigned char)table.size();
	ep[7] = (unsigned char)(table.size() >> 8);
	memcpy(ep + 8, &TABLE_PHYS, 4);
	ep[12] = (unsigned char)structures;
	ep[14] = 0x24;
	// The checksum byte at offset 5 is still zero here, as the child works on its own untouched
	// copy of the area, so it adds nothing to the sum.
	unsigned char sum = 0;
	for (int i = 0; i < 15; i++)
		sum = (unsigned char)(sum + ep[i]);
	// Makes the 15 bytes add up to 0 modulo 256, without which the scan rejects the entry point. A
	// sum of 0x3a gives 0xc6; a sum of 0 gives 0x100, which the cast turns into 0.
	ep[5] = (unsigned char)(0x100 - sum);
	dmi_scan_machine();
}

}  // namespace

// Serves the two physical addresses that exist on the made-up machine: the firmware area at
// 0xF0000 and the structure table. The requested size is ignored, and other addresses map to null.
extern "C" void *early_ioremap(unsigned long phys, unsigned long)
{
	if (phys == 0xF0000)
		return bios;
	return phys == TABLE_PHYS ? table.data() : nullptr;
}
// Nothing to undo, as both mappings are plain buffers that last as long as the process.
extern "C" void early_iounmap(void *, unsigned long) {}

namespace {

// One device as the firmware would announce it. The first port is the data port and the second the
// command port; a length is read only when its port is present.
struct pnp_offer {
	const char *id;
	const char *name;
	long port0, len0, port1, len1;	/* port < 0: no resource */
	int irq;			/* < 0: no resource */
};

// Chassis type 1 does not count as a laptop, and the strings match no quirk row, so whatever
// changes on this machine comes from the PnP devices or options.
constexpr machine desktop = {"QEMU", "Standard PC", "1.0", nullptr, nullptr, nullptr, 1};

struct boot {
	machine m = desktop;
	std::vector<pnp_offer> pnp;
	bool nokbd = false, noaux = false, nopnp = false;
};

// What the detection left behind, as one line of text so the child can
// hand it back through a pipe.
std::string run_boot(const boot &b)
{
	int fds[2];
	if (pipe(fds))
		return "pipe failed";
	// The child inherits the registered buses and the untouched globals. What it changes stays in
	// its own copy, so boots cannot influence one another.
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		boot_firmware(b.m);
		for (const pnp_offer &o : b.pnp) {
			// Resources are packed without gaps in the order data port, command port, interrupt,
			// since the position among the ports tells them apart. Ends are inclusive: port 0x60
			// with length 1 runs from 0x60 to 0x60.
			resource res[3] = {};
			unsigned n = 0;
			if (o.port0 >= 0)
				res[n++] = {.start = (resource_size_t)o.port0, .end = (resource_size_t)(o.port0 + o.len0 - 1),
					    .flags = IORESOURCE_IO};
			if (o.port1 >= 0)
				res[n++] = {.start = (resource_size_t)o.port1, .end = (resource_size_t)(o.port1 + o.len1 - 1),
					    .flags = IORESOURCE_IO};
			if (o.irq >= 0)
				res[n++] = {.start = (resource_size_t)o.irq, .end = (resource_size_t)o.irq,
					    .flags = IORESOURCE_IRQ};
			const char *ids[] = {o.id};
			// Exit code 3 marks a refused device; the parent then returns "child failed 768", the
			// raw wait status, instead of a result line.
			if (pnp_firmware_add_device(ids, 1, o.name, res, n))
				_exit(3);
		}
		// Options are set before detection, as boot parameters would be. The log is emptied next,
		// so that the captured text starts with the detection's own messages.
		i8042_nokbd = b.nokbd;
		i8042_noaux = b.noaux;
		i8042_nopnp = b.nopnp;
		(void)host_log_take();
		int err = i8042_platform_init();
		// The keyboard driver itself is not started, so its quirk table is applied by hand, after
		// the platform code has used its own tables.
		dmi_check_system(atkbd_dmi_quirk_table);
		char buf[8192];
		// Set flags print in this fixed order, and the expected strings must follow it: "nopnp
		// reset", never "reset nopnp". In the last field "-" means no key list was installed and
		// "?" one that is not among those known here. The log follows after the first newline.
		int len = snprintf(buf, sizeof(buf),
				   "err=%d at %#lx,%#lx irq %d,%d%s%s%s%s%s%s%s%s%s%s fr=%s\n%s", err, i8042_data_reg,
				   i8042_command_reg, i8042_kbd_irq, i8042_aux_irq, i8042_noaux ? " noaux" : "",
				   i8042_nopnp ? " nopnp" : "", i8042_bypass_aux_irq_test ? " bypass" : "",
				   i8042_reset ? " reset" : "", i8042_noloop ? " noloop" : "",
				   i8042_nomux ? " nomux" : "", i8042_notimeout ? " notimeout" : "",
				   i8042_dritek ? " dritek" : "", scancode_fixup_installed ? " oqo" : "",
				   "",
				   forced_release_list == atkbd_dell_laptop_forced_release_keys   ? "dell"
				   : forced_release_list == atkbd_hp_forced_release_keys	   ? "hp"
				   : forced_release_list == atkbd_volume_forced_release_keys	   ? "volume"
				   : forced_release_list == atkbd_samsung_forced_release_keys	   ? "samsung"
				   : forced_release_list == atkbd_amilo_pi3525_forced_release_keys ? "pi3525"
				   : forced_release_list == atkbd_amilo_xi3650_forced_release_keys ? "xi3650"
				   : forced_release_list == atkbd_soltech_ta12_forced_release_keys ? "soltech"
				   : forced_release_list					   ? "?"
												   : "-",
				   host_log_take().c_str());
		ssize_t w = write(fds[1], buf, (size_t)len);
		// Leaves without returning into the test runner, which would otherwise continue the
		// remaining tests in the child, and without flushing output buffers inherited from the
		// parent.
		_exit(w == len ? 0 : 4);
	}
	// The parent must drop its own write end, or the read loop below would never see end of file.
	close(fds[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	// Drains the pipe before waiting: a child with more output than the pipe holds would block in
	// write, and a parent already in waitpid would then wait forever.
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	// A crash or a nonzero exit becomes text too, so it shows up as a failed comparison in the
	// caller.
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		return "child failed " + std::to_string(status);
	return out;
}

// Without a newline find yields npos and the whole text comes back, so messages such as "pipe
// failed" pass through unchanged.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

class I8042Platform : public ::testing::Test {
protected:
	// Runs once in the parent before the first test of this fixture. The core's own setup has to
	// precede bus_register, which hangs the PnP bus below what buses_init created.
	static void SetUpTestSuite()
	{
		fake_sysfs_reset();
		uevent_helper[0] = '\0';
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(bus_register(&pnp_bus_type), 0);
	}
};

const pnp_offer kbd_ok = {"PNP0303", "", 0x60, 1, 0x64, 1, 1};
// Brings an interrupt but no ports, so in the rows that pair it with a keyboard the addresses come
// from the keyboard's device.
const pnp_offer aux_ok = {"PNP0F13", "", -1, 0, -1, 0, 12};

// Covers how offered values are taken, replaced by defaults or ignored. The "bypass" flag is
// expected for laptop chassis types 10 and 14 as long as no needed value had to be replaced. With
// nokbd a missing keyboard interrupt is not needed, so the AUX-only laptop still gets it.
TEST_F(I8042Platform, PnpDetection)
{
	static const struct {
		const char *what;
		std::vector<pnp_offer> pnp;
		machine m;
		// No row sets noaux, so where " noaux" appears in a result the detection switched it on: a
		// valid keyboard device with no AUX device beside it.
		bool nokbd, noaux;
		const char *want;	/* first line */
		const char *log;	/* a line the log must hold, or null */
	} cases[] = {
		{"nothing offered keeps the defaults", {}, desktop, false, false, "err=0 at 0x60,0x64 irq 1,12 fr=-",
		 "PNP: No PS/2 controller found. Probing ports directly.\n"},
		{"both devices, ids matched without regard to case", {kbd_ok, aux_ok}, desktop, false, false,
		 "err=0 at 0x60,0x64 irq 1,12 fr=-", "PNP: PS/2 Controller [PNP0303,PNP0f13] at 0x60,0x64 irq 1,12\n"},
		{"other lines and ports outside the default block are taken",
		 {{"PNP030b", "Keyboard", 0x1060, 1, 0x1064, 1, 9}, {"SYN0801", "Pad", -1, 0, -1, 0, 10}}, desktop, false,
		 false, "err=0 at 0x1060,0x1064 irq 9,10 fr=-",
		 "PNP: PS/2 Controller [PNP030b:Keyboard,SYN0801:Pad] at 0x1060,0x1064 irq 9,10\n"},
		{"a data port in the default block is wrong", {{"PNP0303", "", 0x62, 1, 0x64, 1, 1}, aux_ok}, desktop, false,
		 false, "err=0 at 0x60,0x64 irq 1,12 fr=-",
		 "PNP: PS/2 controller has invalid data port 0x62; using default 0x60\n"},
		{"a port two wide is not a port", {{"PNP0303", "", 0x60, 2, 0x64, 1, 1}, aux_ok}, desktop, false, false,
		 "err=0 at 0x60,0x64 irq 1,12 fr=-",
		 "PNP: PS/2 controller has invalid data port 0x0; using default 0x60\n"},
		{"no command port", {{"PNP0303", "", 0x60, 1, -1, 0, 1}, aux_ok}, desktop, false, false,
		 "err=0 at 0x60,0x64 irq 1,12 fr=-",
		 "PNP: PS/2 controller has invalid command port 0x0; using default 0x64\n"},
		{"keyboard alone with a line: the AUX port is off", {kbd_ok}, desktop, false, false,
		 "err=0 at 0x60,0x64 irq 1,12 noaux fr=-",
		 "PNP: PS/2 appears to have AUX port disabled, if this is incorrect please boot with i8042.nopnp\n"},
		{"keyboard alone with a busted port: AUX on the default line", {{"PNP0303", "", 0x61, 1, 0x64, 1, 1}},
		 desktop, false, false, "err=0 at 0x60,0x64 irq 1,12 fr=-",
		 "PNP: PS/2 controller doesn't have AUX irq; using default 12\n"},
		{"aux alone: keyboard on the default line", {{"PNP0f03", "", 0x60, 1, 0x64, 1, 5}}, desktop, false, false,
		 "err=0 at 0x60,0x64 irq 1,5 fr=-", "PNP: PS/2 controller doesn't have KBD irq; using default 1\n"},
		{"aux alone with nokbd keeps the PnP data reliable", {{"PNP0f03", "", 0x60, 1, 0x64, 1, 5}},
		 {"QEMU", "Standard PC", "1.0", nullptr, nullptr, nullptr, 10}, true, false,
		 "err=0 at 0x60,0x64 irq 1,5 bypass fr=-", "PNP: PS/2 Controller [PNP0f03] at 0x60,0x64 irq 5\n"},
		{"an unknown id is not taken", {{"PNP0f99", "", 0x60, 1, 0x64, 1, 7}}, desktop, false, false,
		 "err=0 at 0x60,0x64 irq 1,12 fr=-", "PNP: No PS/2 controller found. Probing ports directly.\n"},
		{"a laptop with reliable data skips the AUX irq test", {kbd_ok, aux_ok},
		 {"X", "Y", "Z", nullptr, nullptr, nullptr, 10}, false, false, "err=0 at 0x60,0x64 irq 1,12 bypass fr=-",
		 nullptr},
		{"chassis 14 is a laptop too", {kbd_ok, aux_ok}, {"X", "Y", "Z", nullptr, nullptr, nullptr, 14}, false,
		 false, "err=0 at 0x60,0x64 irq 1,12 bypass fr=-", nullptr},
		{"chassis 3 is not", {kbd_ok, aux_ok}, {"X", "Y", "Z", nullptr, nullptr, nullptr, 3}, false, false,
		 "err=0 at 0x60,0x64 irq 1,12 fr=-", nullptr},
		{"a laptop whose port was replaced runs the test",
		 {{"PNP0303", "", 0x63, 1, 0x64, 1, 1}, aux_ok}, {"X", "Y", "Z", nullptr, nullptr, nullptr, 10}, false,
		 false, "err=0 at 0x60,0x64 irq 1,12 fr=-", nullptr},
		{"a laptop whose keyboard line was replaced runs the test", {aux_ok},
		 {"X", "Y", "Z", nullptr, nullptr, nullptr, 10}, false, false, "err=0 at 0x60,0x64 irq 1,12 fr=-",
		 "PNP: PS/2 controller doesn't have KBD irq; using default 1\n"},
		{"a machine on the nopnp table", {kbd_ok, aux_ok},
		 {"X", "Y", "Z", "Intel Corporation", "D845PESV", nullptr, 0}, false, false,
		 "err=0 at 0x60,0x64 irq 1,12 nopnp fr=-", "i8042: PNP detection disabled\n"},
	};
	for (const auto &c : cases) {
		boot b;
		b.m = c.m;
		b.pnp = c.pnp;
		b.nokbd = c.nokbd;
		b.noaux = c.noaux;
		std::string out = run_boot(b);
		EXPECT_EQ(first_line(out), c.want) << c.what << "\n" << out;
		if (c.log) {
			// Searches the complete output, as log lines come after the first line that was
			// compared above.
			EXPECT_NE(out.find(c.log), std::string::npos) << c.what << "\n" << out;
		}
	}
}

// The offered device has ports and an interrupt unlike the defaults, so a result of 0x60,0x64 and
// irq 1 shows that it was not consulted.
TEST_F(I8042Platform, NopnpOptionSkipsTheFirmware)
{
	boot b;
	b.pnp = {{"PNP0303", "", 0x1060, 1, 0x1064, 1, 9}};
	b.nopnp = true;
	std::string out = run_boot(b);
	EXPECT_EQ(first_line(out), "err=0 at 0x60,0x64 irq 1,12 nopnp fr=-") << out;
}

// No PnP device is offered here, so ports and interrupts stay at their defaults and rows differ by
// flags and key list. Near misses come in pairs: "Aspire 5536" gets nomux with version 0100 but
// not 0200, and the Latitude gets its key list with chassis 8 but not 10.
TEST_F(I8042Platform, MachineTables)
{
	static const struct {
		machine m;
		const char *want;
	} cases[] = {
		{desktop, "err=0 at 0x60,0x64 irq 1,12 fr=-"},
		// Substring matches on every field a row names.
		{{"Dell Inc.", "Vostro 1520 Laptop", "A1", nullptr, nullptr, nullptr, 1}, "err=0 at 0x60,0x64 irq 1,12 reset fr=-"},
		{{"x", "x", "x", "MICRO-STAR INTERNATIONAL CO., LTD", "U-100", nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 nopnp reset fr=-"},
		{{"x", "x", "x", "LG Electronics Inc.", "X110", nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 reset fr=-"},
		// A row naming a version needs the firmware to have one.
		{{"OQO", "ZEPTO", "00", nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 noloop oqo fr=-"},
		{{"OQO", "ZEPTO", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 oqo fr=-"},
		{{"GIGABYTE", "Spring Peak", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 noloop fr=-"},
		{{"x", "x", "x", "RIOWORKS", "HDAMB", "Rev E", 0}, "err=0 at 0x60,0x64 irq 1,12 noloop fr=-"},
		{{"x", "x", "x", "RIOWORKS", "HDAMB", nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 fr=-"},
		{{"Microsoft Corporation", "Virtual Machine", "VS2005R2", nullptr, nullptr, nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 noloop fr=-"},
		{{"Acer", "Aspire 5536", "0100", nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 nomux fr=-"},
		{{"Acer", "Aspire 5536", "0200", nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 fr=-"},
		{{"FUJITSU SIEMENS", "LIFEBOOK E4010", nullptr, nullptr, nullptr, nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 nomux fr=-"},
		{{"Dell Inc.", "Vostro V13", nullptr, nullptr, nullptr, nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 nomux notimeout fr=-"},
		{{"Acer", "TravelMate 4280", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 dritek fr=-"},
		{{"Acer", "Aspire 1360", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 nomux fr=-"},
		// The firmware's text must hold the row's whole text.
		{{"Acer", "TravelMate 66", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 fr=-"},
		// The keyboard driver's table: a later row replaces an earlier one.
		{{"Dell Inc.", "Latitude", nullptr, nullptr, nullptr, nullptr, 8}, "err=0 at 0x60,0x64 irq 1,12 fr=dell"},
		{{"Dell Inc.", "Latitude", nullptr, nullptr, nullptr, nullptr, 10}, "err=0 at 0x60,0x64 irq 1,12 fr=-"},
		{{"Hewlett-Packard", "HP 2133", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 fr=hp"},
		{{"Hewlett-Packard", "Presario R4100", nullptr, nullptr, nullptr, nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 fr=volume"},
		{{"SAMSUNG ELECTRONICS CO., LTD.", "SQ45S70S", nullptr, nullptr, nullptr, nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 fr=samsung"},
		{{"FUJITSU SIEMENS", "AMILO Pi 3525", nullptr, nullptr, nullptr, nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 fr=pi3525"},
		{{"FUJITSU SIEMENS", "AMILO Xi 3650", nullptr, nullptr, nullptr, nullptr, 0},
		 "err=0 at 0x60,0x64 irq 1,12 fr=xi3650"},
		{{"Soltech Corporation", "TA12", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 fr=soltech"},
		{{"Soltech Corporation", "TA1", nullptr, nullptr, nullptr, nullptr, 0}, "err=0 at 0x60,0x64 irq 1,12 fr=-"},
		{{"Dell Inc.", "XPS M1530", nullptr, nullptr, nullptr, nullptr, 8}, "err=0 at 0x60,0x64 irq 1,12 nomux fr=dell"},
	};
	for (const auto &c : cases) {
		boot b;
		b.m = c.m;
		std::string out = run_boot(b);
		EXPECT_EQ(first_line(out), c.want) << (c.m.sys_vendor ? c.m.sys_vendor : "") << " "
						   << (c.m.product ? c.m.product : "") << "\n" << out;
	}
}

// Needs neither fixture nor child, because it reads the constant tables directly.
TEST(AtkbdKeyLists, EndAndHoldTheCodes)
{
	static const struct {
		const unsigned int *list;
		std::vector<unsigned> want;
	} cases[] = {
		{atkbd_dell_laptop_forced_release_keys, {0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93}},
		{atkbd_hp_forced_release_keys, {0x94}},
		{atkbd_volume_forced_release_keys, {0xae, 0xb0}},
		{atkbd_samsung_forced_release_keys, {0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9}},
		{atkbd_amilo_pi3525_forced_release_keys, {0x20, 0xa0, 0x2e, 0xae, 0x30, 0xb0}},
		{atkbd_amilo_xi3650_forced_release_keys, {0x67, 0xed, 0x90, 0xa2, 0x99, 0xa4, 0xae, 0xb0}},
		{atkbd_soltech_ta12_forced_release_keys, {0xa0, 0xae, 0xb0}},
	};
	for (const auto &c : cases) {
		std::vector<unsigned> got;
		// Lists end with -1U. The cap of 32 keeps the walk bounded if that marker is lost; the
		// longest expected list has 9 codes, so such a run would fail the comparison.
		for (const unsigned int *k = c.list; *k != -1U && got.size() < 32; k++)
			got.push_back(*k);
		EXPECT_EQ(got, c.want);
	}
	int rows = 0;
	// The table ends at the row whose first match slot is DMI_NONE.
	for (const dmi_system_id *d = atkbd_dmi_quirk_table; d->matches[0].slot != DMI_NONE; d++)
		rows++;
	// Adding or removing a quirk row means changing this number as well.
	EXPECT_EQ(rows, 16);
}

}  // namespace
