// The ACPI boot tables over a synthetic firmware image: the root pointer
// search, RSDT and XSDT, checksums, lookups by signature and instance, the
// MADT walk and what the boot code makes of the entries (processors,
// IO-APICs, overrides, the SCI rule), the FADT, HPET and BOOT tables, the
// blacklist and the DMI lists, and the boot options.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/mpspec.h"
#include "host_support.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/moduleparam.h"
#include "drivers/acpi/internal.h"

// ---- The machine the boot code sees ----

static std::vector<u8> phys(4 << 20);
// Successful early_ioremap calls and early_iounmap calls. Tests compare the two after an
// operation, so a temporary mapping the ACPI code forgets to release shows up as a difference.
static int maps, unmaps;
// Maps a DMI slot to the string the machine reports for it. It is empty after SetUp, so a row that
// uses any slot then matches nothing.
static std::map<int, std::string> dmi_strings;

struct processor {
	int apicid, version;
};
// Collects the calls of generic_processor_info in order, which lets a test see which MADT
// processor entries were accepted.
static std::vector<processor> processors;
static std::vector<std::string> oem_checks;

static struct apic fake_apic;

extern "C" {
// Boot options.
bool initcall_debug;
unsigned int reset_devices;
unsigned int setup_max_cpus = 8;
char boot_command_line[2048];
void arch_disable_smp_support(void) {}

x86_cpuinfo boot_cpu_data;
u32 cpu_caps_cleared[NCAPINTS];
struct apic *apic = &fake_apic;
int boot_cpu_physical_apicid = -1;
int apic_version[MAX_APICS];
unsigned int disabled_cpus;
unsigned long mp_lapic_addr;
int smp_found_config;
int sbf_port = -1;
int hpet_force_user;
unsigned long hpet_address;
u32 pmtmr_ioport;
resource iomem_resource;

mpc_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
mp_ioapic_gsi mp_gsi_routing[MAX_IO_APICS];
int skip_ioapic_setup;
mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];

// Hands out a pointer straight into phys. Two things in the tests depend on this: subtracting
// phys.data() from a table pointer gives its physical address, and a write by the boot code
// through a mapping changes the image itself.
void *early_ioremap(phys_addr_t pa, unsigned long size)
{
	// A range that ends beyond the 4 MiB image cannot be mapped, and it is not counted either, so
	// the balance with early_iounmap holds.
	if (pa + size > phys.size())
		return nullptr;
	maps++;
	return phys.data() + pa;
}
void early_iounmap(void *, unsigned long) { unmaps++; }
void native_set_fixmap(enum fixed_addresses, phys_addr_t, pgprot_t) {}

// The low byte of the version register, 0x14, is the version the processor test expects. Other
// registers read as 0, so fake_get_apic_id applied to such a value gives APIC ID 0.
u32 apic_read(u32 reg) { return reg == APIC_LVR ? 0x50014 : 0; }
void generic_processor_info(int apicid, int version) { processors.push_back({apicid, version}); }
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	// Both fields have a fixed width and no terminating zero, so the lengths 6 and 8 must be given
	// here. The result looks like "VORIXO/VXTABLE ", with the padding blank kept.
	oem_checks.push_back(std::string(oem_id, 6) + "/" + std::string(oem_table_id, 8));
	return 0;
}

// One IO-APIC with 24 pins per registration.
void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
	mp_ioapics[nr_ioapics] = {MP_IOAPIC, (u8)id, 0x20, MPC_APIC_USABLE, address};
	// The end is inclusive: a base of 0 covers GSIs 0 to 23, and a base of 24 would cover 24 to
	// 47.
	mp_gsi_routing[nr_ioapics] = {(int)gsi_base, (int)gsi_base + 23};
	nr_ioapics++;
}
int mp_find_ioapic(int gsi)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (gsi >= mp_gsi_routing[i].gsi_base && gsi <= mp_gsi_routing[i].gsi_end)
			return i;
	// No registered IO-APIC covers this GSI. With the usual single IO-APIC at base 0, that is the
	// answer for GSI 24 and above.
	return -1;
}
int mp_find_ioapic_pin(int ioapic, int gsi) { return gsi - mp_gsi_routing[ioapic].gsi_base; }
void save_mp_irq(const mpc_intsrc *m)
{
	// A record equal in every byte to a stored one is dropped, so mp_irq_entries counts distinct
	// records. The total of 15 in the QEMU-like test relies on this rule.
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	mp_irqs[mp_irq_entries++] = *m;
}

// Boot allocations are never freed; a small arena serves them.
void *__alloc_bootmem(unsigned long size, unsigned long, unsigned long)
{
	alignas(16) static u8 arena[16384];
	static size_t used;
	// Rounds up to a multiple of 16 so that the next block stays aligned as well; a request for 20
	// bytes takes 32.
	size = (size + 15) & ~15UL;
	// When the rest of the arena is too small, allocation starts again at its beginning and reuses
	// the oldest blocks. Memory handed out long ago, such as in an earlier test, may therefore be
	// overwritten.
	if (used + size > sizeof(arena))
		used = 0;
	void *p = arena + used;
	used += size;
	// Reused arena memory still holds old contents, so each block is cleared before it is handed
	// out.
	memset(p, 0, size);
	return p;
}
int insert_resource(resource *, resource *) { return 0; }

// What the _OSI options reach of the interpreter and the OS services.
u8 acpi_gbl_create_osi_method = 1;
u8 acpi_gbl_all_methods_serialized;
u8 acpi_gbl_leave_wake_gpes_disabled = 1;
int acpi_enforce_resources = ENFORCING_LAX;
char acpi_os_name[ACPI_MAX_OVERRIDE_LEN];
static std::vector<std::string> osi_list;
// Removes the first entry with this exact name from osi_list. A second removal of the same name
// gets AE_NOT_FOUND, which lets a test tell a real deletion from a repeated one.
acpi_status acpi_osi_invalidate(const char *interface)
{
	for (auto it = osi_list.begin(); it != osi_list.end(); ++it)
		if (*it == interface) {
			// The erase invalidates the iterator, so the function must return at once instead of
			// going on with the loop.
			osi_list.erase(it);
			return AE_OK;
		}
	return AE_NOT_FOUND;
}

// Walks the list up to the row that has neither a first slot nor an ident, runs the callback of
// each matching row and returns the number of matches. A row matches when all of its used slots
// do.
int dmi_check_system(const dmi_system_id *list)
{
	int count = 0;
	for (const dmi_system_id *d = list; d->matches[0].slot || d->ident; d++) {
		bool all = true;
		for (const dmi_strmatch &m : d->matches) {
			if (!m.slot)
				continue;
			auto it = dmi_strings.find(m.slot);
			// The comparison looks for a substring and respects case: a row asking for "ThinkPad
			// T61" would also match a machine reporting "ThinkPad T61p". A slot the machine does
			// not report fails the row.
			if (it == dmi_strings.end() || !strstr(it->second.c_str(), m.substr))
				all = false;
		}
		if (!all)
			continue;
		count++;
		// A callback that returns nonzero ends the walk after its own row has been counted. With a
		// return of 0 the later rows still run, so a machine listed twice is handled twice.
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}
}

// Takes the ID from bits 24 to 31 of the register value: 0x01000000 gives 1.
static unsigned int fake_get_apic_id(unsigned long x) { return (unsigned)(x >> 24) & 0xff; }

// ---- Building a firmware image ----

static u8 sum(const u8 *p, size_t n)
{
	// Adds the bytes modulo 256. A table counts as intact when the sum over its full length,
	// checksum byte included, is 0; the builders store the negated sum to get there.
	u8 s = 0;
	while (n--)
		s = (u8)(s + *p++);
	return s;
}

// A table at a physical address, with a good checksum unless asked.
static void put_table(u64 pa, const char *sig, u8 rev, const std::vector<u8> &body,
		      const char *oem_id = "VORIXO", const char *oem_table_id = "VXTABLE ",
		      u32 oem_rev = 1, bool good = true)
{
	acpi_table_header h = {};
	memcpy(h.signature, sig, 4);
	// The length covers the header as well as the body. An XSDT with three 8-byte entries is 36 +
	// 24 = 60 bytes, the 0003C that the XSDT test finds in the log.
	h.length = (u32)(sizeof(h) + body.size());
	h.revision = rev;
	// Exactly 6 and 8 bytes are read, so callers must pass strings padded with blanks to at least
	// those lengths, as in "IBM   " and "TP600E  ".
	memcpy(h.oem_id, oem_id, 6);
	memcpy(h.oem_table_id, oem_table_id, 8);
	h.oem_revision = oem_rev;
	memcpy(h.asl_compiler_id, "VXAS", 4);
	u8 *p = phys.data() + pa;
	// The header is copied with its checksum still 0. The sum taken afterwards over the header and
	// body is then exactly what the stored byte has to cancel.
	memcpy(p, &h, sizeof(h));
	memcpy(p + sizeof(h), body.data(), body.size());
	((acpi_table_header *)p)->checksum = (u8)(0 - sum(p, h.length));
	// An XOR with a nonzero value is certain to change the byte, so the table no longer sums to 0
	// while everything else in it stays readable.
	if (!good)
		((acpi_table_header *)p)->checksum ^= 0x5a;
}

// Writes a root pointer with both of its checksums. good and xgood spoil one each, so a test can
// choose which check fails.
static void put_rsdp(u64 pa, u8 rev, u32 rsdt, u64 xsdt, bool good = true, bool xgood = true)
{
	acpi_table_rsdp r = {};
	memcpy(r.signature, ACPI_SIG_RSDP, 8);
	memcpy(r.oem_id, "VORIXO", 6);
	r.revision = rev;
	r.rsdt_physical_address = rsdt;
	r.length = sizeof(r);
	r.xsdt_physical_address = xsdt;
	r.checksum = (u8)(0 - sum((u8 *)&r, ACPI_RSDP_CHECKSUM_LENGTH));
	// This sum runs over the whole structure, including the first checksum, so it has to be
	// computed second.
	r.extended_checksum = (u8)(0 - sum((u8 *)&r, ACPI_RSDP_XCHECKSUM_LENGTH));
	// Spoiling the first checksum also upsets the extended sum, which covers that byte.
	if (!good)
		r.checksum ^= 1;
	// The extended checksum lies outside the range of the first one, so this leaves a pointer that
	// passes the short check and fails just the long one.
	if (!xgood)
		r.extended_checksum ^= 1;
	memcpy(phys.data() + pa, &r, sizeof(r));
}

template <typename T> static void append(std::vector<u8> &v, const T &x)
{
	// The object's bytes go directly behind the existing ones with no alignment gap, as firmware
	// packs MADT entries. The size written is the size of T, so the argument's type matters: a
	// plain 1 and a (u32)1 need not be equally long.
	size_t at = v.size();
	v.resize(at + sizeof(x));
	memcpy(v.data() + at, &x, sizeof(x));
}

static std::vector<u8> root_body(const std::vector<u64> &tables, int entry_size)
{
	// Sized first and filled by memcpy: GCC 12 at -O3 misreads a range insert
	// of a variable length from a local as an overflow.
	std::vector<u8> b(tables.size() * entry_size);
	// With an entry size of 4, the low half of each u64 is copied, which works because the host is
	// little-endian and the table addresses lie below 4 GiB. FADT_AT, 0x102000, becomes the bytes
	// 00 20 10 00.
	for (size_t i = 0; i < tables.size(); i++)
		memcpy(b.data() + i * entry_size, &tables[i], entry_size);
	return b;
}

// Physical addresses within the 4 MiB image. The root pointer sits on a 16-byte boundary below 1
// MiB, where the search looks. The tables are 4 KiB apart, so one that grows past 4096 bytes would
// run into the next.
enum : u64 {
	RSDP_AT = 0xf5a00,
	RSDT_AT = 0x100000,
	XSDT_AT = 0x101000,
	FADT_AT = 0x102000,
	DSDT_AT = 0x103000,
	FACS_AT = 0x104000,
	MADT_AT = 0x105000,
	MADT2_AT = 0x106000,
	HPET_AT = 0x107000,
	BOOT_AT = 0x108000,
};

// Builds the FADT without its header, which put_table adds. xspace follows the ACPI address space
// numbering: 0 is memory, 1 is I/O ports. pm_timer is the old 32-bit port field, xaddr the
// extended one.
static std::vector<u8> fadt_body(u8 sci, u32 pm_timer, u8 xspace = 1, u64 xaddr = 0, u32 flags = 0)
{
	acpi_table_fadt f = {};
	// The DSDT and FACS are named here and in no root table, so lookups of either depend on the
	// code following these two fields.
	f.facs = FACS_AT;
	f.dsdt = DSDT_AT;
	f.sci_interrupt = sci;
	f.pm_timer_block = pm_timer;
	f.flags = flags;
	f.xpm_timer_block.space_id = xspace;
	f.xpm_timer_block.address = xaddr;
	// Cuts the header off the front; keeping it would put a second header into the table.
	std::vector<u8> b((u8 *)&f + sizeof(acpi_table_header), (u8 *)&f + sizeof(f));
	return b;
}

static std::vector<u8> madt_body(const std::vector<std::vector<u8>> &entries, u32 lapic = 0xfee00000)
{
	std::vector<u8> b;
	// The fixed part of the MADT is two 32-bit words, the local APIC address and the flags. The
	// entries therefore begin 36 + 8 = 44 bytes into the table.
	append(b, lapic);
	append(b, (u32)1);
	for (auto &e : entries)
		b.insert(b.end(), e.begin(), e.end());
	return b;
}

// The entry builders below share one pattern: fill the packed structure, with its own size as the
// length byte, and return its raw bytes. Tests then shorten or alter those bytes to produce
// malformed entries.
static std::vector<u8> lapic_entry(u8 acpi_id, u8 id, bool enabled)
{
	acpi_madt_local_apic e = {{ACPI_MADT_TYPE_LOCAL_APIC, sizeof(e)}, acpi_id, id, enabled ? 1u : 0u};
	std::vector<u8> v;
	append(v, e);
	return v;
}
static std::vector<u8> ioapic_entry(u8 id, u32 addr, u32 base)
{
	acpi_madt_io_apic e = {{ACPI_MADT_TYPE_IO_APIC, sizeof(e)}, id, 0, addr, base};
	std::vector<u8> v;
	append(v, e);
	return v;
}
// In flags, bits 0-1 are the polarity (1 high, 3 low) and bits 2-3 the trigger (1 edge, 3 level);
// 0 leaves both to the bus default. 0xd is thus high and level, 0xf low and level.
static std::vector<u8> override_entry(u8 irq, u32 gsi, u16 flags)
{
	acpi_madt_interrupt_override e = {{ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, sizeof(e)}, 0, irq, gsi, flags};
	std::vector<u8> v;
	append(v, e);
	return v;
}
static std::vector<u8> lapic_nmi_entry(u8 lint)
{
	// The ACPI processor ID 0xff addresses all processors, so one entry describes the NMI wiring
	// of the whole machine.
	acpi_madt_local_apic_nmi e = {{ACPI_MADT_TYPE_LOCAL_APIC_NMI, sizeof(e)}, 0xff, 0, lint};
	std::vector<u8> v;
	append(v, e);
	return v;
}
static std::vector<u8> lapic_addr_ovr_entry(u64 addr)
{
	acpi_madt_local_apic_override e = {{ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, sizeof(e)}, 0, addr};
	std::vector<u8> v;
	append(v, e);
	return v;
}

// space is 0 for memory and 1 for I/O ports. The header is cut off again, since put_table supplies
// it.
static std::vector<u8> hpet_body(u8 space, u64 addr)
{
	acpi_table_hpet t = {};
	t.id = 0x8086a201;
	t.address.space_id = space;
	t.address.address = addr;
	t.sequence = 0;
	return std::vector<u8>((u8 *)&t + sizeof(acpi_table_header), (u8 *)&t + sizeof(t));
}

// The machine under the emulator: two processors (one disabled), one
// IO-APIC, IRQ 0 on pin 2 and the SCI (9) level, active high.
static std::vector<std::vector<u8>> qemu_like_madt()
{
	// The disabled processor must be counted but not registered. The override for IRQ 0 occupies
	// pin 2, which leaves ISA IRQ 2 without a pin of its own.
	return {lapic_entry(0, 0, true), lapic_entry(1, 1, false), ioapic_entry(0, 0xfec00000, 0),
		override_entry(0, 2, 0), override_entry(9, 9, 0xd), lapic_nmi_entry(1)};
}

static void put_facs(u64 pa)
{
	// The FACS has a layout of its own, with no common table header and no checksum, so put_table
	// cannot write it.
	acpi_table_facs f = {};
	memcpy(f.signature, "FACS", 4);
	f.length = sizeof(f);
	memcpy(phys.data() + pa, &f, sizeof(f));
}

// RSDP in the BIOS area naming an RSDT (and, for revision 2, an XSDT).
static void standard_image(const std::vector<std::vector<u8>> &madt, u8 fadt_rev = 3,
			   std::vector<u8> fadt = fadt_body(9, 0xb008, 1, 0x608))
{
	// Wipes what earlier images left, such as an EBDA pointer or a second MADT. Tests that change
	// a table must do so after this call.
	std::fill(phys.begin(), phys.end(), 0);
	put_table(FADT_AT, "FACP", fadt_rev, fadt);
	put_table(DSDT_AT, "DSDT", 1, {0x10, 0x20});
	put_facs(FACS_AT);
	put_table(MADT_AT, "APIC", 1, madt_body(madt));
	put_table(HPET_AT, "HPET", 1, hpet_body(0, 0xfed00000));
	// The first byte of the body is the value the boot code is expected to leave in sbf_port.
	std::vector<u8> boot = {0x38, 0, 0, 0};
	put_table(BOOT_AT, "BOOT", 1, boot);
	// A test that wants another set of tables rewrites just this one; a table missing from the
	// list is not found even though its bytes are still in the image.
	put_table(RSDT_AT, "RSDT", 1, root_body({FADT_AT, MADT_AT, HPET_AT, BOOT_AT}, 4));
	// Revision 0 makes the code use the RSDT and pay no attention to the XSDT address or the
	// extended checksum.
	put_rsdp(RSDP_AT, 0, RSDT_AT, 0);
}

// Returns the first interrupt record routed to this pin, or null if the pin is unused. The IO-APIC
// is not compared, so this suits the images here, which have one IO-APIC with base 0 and hence pin
// numbers equal to GSIs.
static const mpc_intsrc *record_for_pin(int pin)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].dstirq == pin)
			return &mp_irqs[i];
	return nullptr;
}

class AcpiTables : public ::testing::Test {
protected:
	// Resets the globals that the options and the boot code leave behind. Table-driven tests call
	// it again for each case, so a new global written by the boot code belongs here too, or one
	// case leaks into the next. The image in phys is not touched; standard_image does that.
	void SetUp() override
	{
		acpi_disabled = acpi_pci_disabled = acpi_noirq = 0;
		acpi_ht = 1;
		acpi_force = acpi_strict = acpi_rsdt_forced = 0;
		acpi_lapic = acpi_ioapic = 0;
		acpi_irq_model = ACPI_IRQ_MODEL_PIC;
		acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
		acpi_sci_flags = 0;
		acpi_sci_override_gsi = 0;
		acpi_skip_timer_override = acpi_use_timer_override = acpi_fix_pin2_polarity = 0;
		acpi_apic_instance = 0;
		pmtmr_ioport = 0;
		hpet_address = 0;
		hpet_force_user = 0;
		sbf_port = -1;
		smp_found_config = 0;
		boot_cpu_physical_apicid = -1;
		disabled_cpus = 0;
		nr_ioapics = 0;
		mp_irq_entries = 0;
		skip_ioapic_setup = 0;
		memset(mp_bus_not_pci, 0, sizeof(mp_bus_not_pci));
		processors.clear();
		oem_checks.clear();
		dmi_strings.clear();
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		// This has to follow the memset, which clears the capability bits. Without the APIC
		// feature the boot code does no MADT work at all.
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		fake_apic.get_apic_id = fake_get_apic_id;
		maps = unmaps = 0;
		// Throws away messages still pending from before, so the next host_log_take returns just
		// what the test itself caused.
		host_log_take();
	}

	// Runs the early options as the boot would. Call it after SetUp, which would undo the
	// settings, and before boot(), which acts on them.
	void options(const char *cmdline)
	{
		// The parser gets a writable copy instead of the string literal. Being static, the buffer
		// outlives the call, but the next call overwrites it.
		static char buf[512];
		snprintf(buf, sizeof(buf), "%s", cmdline);
		parse_early_options(buf);
	}

	// The three steps of the architecture set-up.
	std::string boot()
	{
		// The order matters: the first step finds the tables, the second makes an early pass over
		// the MADT and the third does the full set-up. Return values are ignored here, so tests
		// judge a failed boot by the globals and the log.
		acpi_boot_table_init();
		early_acpi_boot_init();
		acpi_boot_init();
		return host_log_take();
	}
};

static bool has(const std::string &log, const char *line) { return log.find(line) != std::string::npos; }

// Runs acpi_find_root_pointer over images with a root pointer in the EBDA, in the BIOS area, or in
// both, some with a spoiled checksum. An expected address of 0 stands for "not found".
TEST_F(AcpiTables, RootPointerSearchSkipsBadCandidatesAndPrefersTheEbda)
{
	struct {
		const char *what;
		bool ebda, ebda_good, bios_good;
		u64 expect;
	} cases[] = {
		{"only in the BIOS area", false, false, true, RSDP_AT},
		{"EBDA first", true, true, true, 0x9fc10},
		{"bad EBDA candidate skipped", true, false, true, RSDP_AT},
		{"none valid", true, false, false, 0},
	};
	for (auto &c : cases) {
		std::fill(phys.begin(), phys.end(), 0);
		if (c.ebda) {
			// The word at 0x40e in the BIOS data area holds the EBDA's segment, low byte first.
			// Segment 0x9fc0 is address 0x9fc00, so the pointer written at 0x9fc10 lies 16 bytes
			// into the EBDA.
			phys[0x40e] = 0xc0;	/* segment 0x9fc0 */
			phys[0x40f] = 0x9f;
			put_rsdp(0x9fc10, 0, RSDT_AT, 0, c.ebda_good);
		}
		put_rsdp(RSDP_AT, 0, RSDT_AT, 0, c.bios_good);
		u64 pa = 0;
		acpi_status st = acpi_find_root_pointer(&pa);
		if (c.expect) {
			EXPECT_EQ(st, AE_OK) << c.what;
			EXPECT_EQ(pa, c.expect) << c.what;
		} else {
			EXPECT_EQ(st, AE_NOT_FOUND) << c.what;
		}
		// Checked for failed searches as well, since each area that was scanned has to be unmapped
		// whatever the outcome.
		EXPECT_EQ(maps, unmaps) << c.what;
	}
	// A revision-2 pointer must pass its extended checksum too.
	std::fill(phys.begin(), phys.end(), 0);
	// The first checksum is good here, so a search that checked just the short range would wrongly
	// accept this pointer.
	put_rsdp(RSDP_AT, 2, RSDT_AT, XSDT_AT, true, false);
	u64 pa = 0;
	EXPECT_EQ(acpi_find_root_pointer(&pa), AE_NOT_FOUND);
}

TEST_F(AcpiTables, XsdtIsUsedUnlessRsdtIsForcedOrTheRevisionIsOld)
{
	standard_image(qemu_like_madt());
	// The XSDT lists the HPET, the RSDT does not.
	put_table(RSDT_AT, "RSDT", 1, root_body({FADT_AT, MADT_AT}, 4));
	// The HPET tells the two root tables apart: it can be found exactly when the XSDT was read.
	put_table(XSDT_AT, "XSDT", 1, root_body({FADT_AT, MADT_AT, HPET_AT}, 8));
	acpi_table_header *t;

	put_rsdp(RSDP_AT, 2, RSDT_AT, XSDT_AT);
	ASSERT_EQ(acpi_table_init(), 0);
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "ACPI: XSDT 0000000000101000 0003C (v01 VORIXO VXTABLE  00000001 VXAS 00000000)"));
	EXPECT_TRUE(has(log, "ACPI: FACS 0000000000104000 00040\n"));
	EXPECT_EQ(acpi_get_table("HPET", 0, &t), AE_OK);

	acpi_rsdt_forced = 1;
	// Initialising again starts a new table list. If entries survived from the previous run, the
	// HPET lookup below would still succeed.
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_TRUE(has(host_log_take(), "ACPI: RSDT 0000000000100000"));
	EXPECT_EQ(acpi_get_table("HPET", 0, &t), AE_NOT_FOUND);

	acpi_rsdt_forced = 0;
	// The XSDT address is filled in but the revision is 0, so the field has to be ignored.
	put_rsdp(RSDP_AT, 0, RSDT_AT, XSDT_AT);
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(acpi_get_table("HPET", 0, &t), AE_NOT_FOUND);
	// The FADT named the DSDT and FACS; both can be looked up.
	EXPECT_EQ(acpi_get_table("DSDT", 0, &t), AE_OK);
	EXPECT_EQ(acpi_get_table("FACS", 0, &t), AE_OK);
	EXPECT_EQ(acpi_gbl_FADT.sci_interrupt, 9);
}

// The start-up array goes with the start-up memory: once reallocated, the
// list no longer reads it, and a second move is refused.
TEST_F(AcpiTables, RootListMovesOutOfTheStartUpArray)
{
	standard_image(qemu_like_madt());
	static acpi_table_desc start_up[ACPI_MAX_TABLES];
	ASSERT_EQ(acpi_initialize_tables(start_up, ACPI_MAX_TABLES, 0), AE_OK);
	ASSERT_EQ(acpi_reallocate_root_table(), AE_OK);
	// Fills the old array with junk. Any lookup that still read it would miss the signatures or
	// follow a wild address, so the lookups below prove the list was really moved.
	memset(start_up, 0xa5, sizeof(start_up));
	acpi_table_header *t;
	EXPECT_EQ(acpi_get_table("HPET", 0, &t), AE_OK);
	EXPECT_EQ(acpi_get_table("DSDT", 0, &t), AE_OK);
	EXPECT_EQ(acpi_reallocate_root_table(), AE_SUPPORT);
	// Clears the junk again, then shows that a normal start still works after the list has been
	// moved.
	memset(start_up, 0, sizeof(start_up));
	ASSERT_EQ(acpi_table_init(), 0);
}

TEST_F(AcpiTables, NoRootPointerLeavesAcpiOff)
{
	std::fill(phys.begin(), phys.end(), 0);
	EXPECT_NE(acpi_boot_table_init(), 0);
	EXPECT_EQ(acpi_disabled, 1);
	EXPECT_EQ(acpi_ht, 0);
	EXPECT_EQ(acpi_noirq, 1);
	EXPECT_EQ(early_acpi_boot_init(), 1);
	EXPECT_EQ(acpi_boot_init(), 1);
	// The handler returns 0, so -ENODEV can come just from acpi_table_parse itself, which refuses
	// to work once ACPI is off.
	EXPECT_EQ(acpi_table_parse("APIC", [](acpi_table_header *) { return 0; }), -ENODEV);
}

TEST_F(AcpiTables, BadTableChecksumWarnsButTheTableIsUsed)
{
	standard_image(qemu_like_madt());
	// Replaces the good HPET at the same address, so the RSDT entry still leads to it. The body
	// stays valid, and the address can be read despite the warning.
	put_table(HPET_AT, "HPET", 1, hpet_body(0, 0xfed00000), "VORIXO", "VXTABLE ", 1, false);
	std::string log = boot();
	EXPECT_TRUE(has(log, "Incorrect checksum in table [HPET]"));
	EXPECT_EQ(hpet_address, 0xfed00000UL);
	EXPECT_EQ(maps, unmaps);
}

TEST_F(AcpiTables, MadtInstancesAndTheMultipleMadtHint)
{
	standard_image(qemu_like_madt());
	// The second MADT holds a single processor with APIC ID 5, an ID the first one does not have,
	// so the handler further down can tell which table it was given.
	put_table(MADT2_AT, "APIC", 1, madt_body({lapic_entry(0, 5, true)}));
	put_table(RSDT_AT, "RSDT", 1, root_body({FADT_AT, MADT_AT, MADT2_AT}, 4));
	acpi_table_header *t;

	ASSERT_EQ(acpi_table_init(), 0);
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "ACPI: BIOS bug: multiple APIC/MADT found, using 0\n"));
	EXPECT_TRUE(has(log, "If \"acpi_apic_instance=2\" works better, notify"));
	// Instances count from 1, and 0 also means the first table. With two MADTs, 0 and 1 give the
	// first, 2 the second, and 3 finds nothing.
	for (u32 inst : {0u, 1u}) {
		ASSERT_EQ(acpi_get_table("APIC", inst, &t), AE_OK);
		EXPECT_EQ((u8 *)t - phys.data(), (long)MADT_AT);
	}
	ASSERT_EQ(acpi_get_table("APIC", 2, &t), AE_OK);
	EXPECT_EQ((u8 *)t - phys.data(), (long)MADT2_AT);
	EXPECT_EQ(acpi_get_table("APIC", 3, &t), AE_NOT_FOUND);

	// The chosen instance serves every "APIC" lookup.
	options("acpi_apic_instance=2");
	ASSERT_EQ(acpi_table_init(), 0);
	log = host_log_take();
	EXPECT_TRUE(has(log, "using 2\n"));
	EXPECT_TRUE(has(log, "If \"acpi_apic_instance=0\" works better"));
	int lapics = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC,
					   [](acpi_subtable_header *h, const unsigned long) {
						   EXPECT_EQ(((acpi_madt_local_apic *)h)->id, 5);
						   return 0;
					   }, 0);
	EXPECT_EQ(lapics, 1);

	// With one MADT the option is forced back to the first.
	put_table(RSDT_AT, "RSDT", 1, root_body({FADT_AT, MADT_AT}, 4));
	// acpi_apic_instance is still 2 from the option above, but now there is no second MADT to
	// choose.
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(acpi_apic_instance, 0);
}

TEST_F(AcpiTables, EntryWalkLimitsCountsAndStops)
{
	std::vector<std::vector<u8>> ten;
	for (int i = 0; i < 10; i++)
		ten.push_back(lapic_entry((u8)i, (u8)i, true));
	standard_image(ten);
	ASSERT_EQ(acpi_table_init(), 0);
	host_log_take();

	// Static, so that the lambdas can count without a capture; a lambda with captures would not
	// convert to the plain function pointer used as handler.
	static int calls;
	calls = 0;
	auto count = [](acpi_subtable_header *, const unsigned long) { calls++; return 0; };
	// The limit restrains the handler, not the count: all 10 entries are reported as found, 8 are
	// passed on, and the log names the other 2.
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count, 8), 10);
	EXPECT_EQ(calls, 8);
	EXPECT_TRUE(has(host_log_take(), "ACPI: [APIC:0x00] ignored 2 entries of 10 found\n"));

	calls = 0;
	auto fail = [](acpi_subtable_header *, const unsigned long) { calls++; return 1; };
	// A nonzero return from the handler ends the walk at the first entry and turns the result into
	// -EINVAL.
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, fail, 0), -EINVAL);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, nullptr, 0), -EINVAL);
	EXPECT_EQ(acpi_table_parse_entries("SRAT", 48, 0, count, 0), -ENODEV);
	EXPECT_TRUE(has(host_log_take(), "ACPI: SRAT not present\n"));
	EXPECT_EQ(maps, unmaps);

	// An entry of length 0 ends the walk instead of looping on it.
	std::vector<u8> zero = {ACPI_MADT_TYPE_LOCAL_APIC, 0, 0, 0, 0, 0, 0, 0};
	standard_image({lapic_entry(0, 0, true), zero, lapic_entry(1, 1, true)});
	ASSERT_EQ(acpi_table_init(), 0);
	calls = 0;
	// The 2 is the first entry plus the zero-length one, which has the wanted type and is counted
	// before the walk ends. The third entry is never reached.
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count, 0), 2);
}

TEST_F(AcpiTables, QemuLikeMadtBecomesProcessorsIoApicAndSources)
{
	standard_image(qemu_like_madt());
	std::string log = boot();

	EXPECT_TRUE(has(log, "ACPI: LAPIC (acpi_id[0x00] lapic_id[0x00] enabled)\n"));
	EXPECT_TRUE(has(log, "ACPI: LAPIC (acpi_id[0x01] lapic_id[0x01] disabled)\n"));
	EXPECT_TRUE(has(log, "ACPI: IOAPIC (id[0x00] address[0xfec00000] gsi_base[0])\n"));
	EXPECT_TRUE(has(log, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)\n"));
	EXPECT_TRUE(has(log, "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)\n"));
	EXPECT_TRUE(has(log, "ACPI: LAPIC_NMI (acpi_id[0xff] dfl dfl lint[0x1])\n"));
	EXPECT_TRUE(has(log, "ACPI: PM-Timer IO Port: 0x608\n"));
	EXPECT_TRUE(has(log, "Using ACPI (MADT) for SMP configuration information\n"));
	EXPECT_TRUE(has(log, "ACPI: HPET id: 0x8086a201 base: 0xfed00000\n"));
	// IRQ 2 gets no record of its own because the IRQ 0 override already took pin 2.
	EXPECT_TRUE(has(log, "ACPI: IRQ2 used by override.\n"));
	EXPECT_FALSE(has(log, "NMI not connected"));

	ASSERT_EQ(processors.size(), 1u);
	EXPECT_EQ(processors[0].apicid, 0);
	// The low byte of the version register value that apic_read supplies.
	EXPECT_EQ(processors[0].version, 0x14);
	EXPECT_EQ(disabled_cpus, 1u);
	EXPECT_EQ(boot_cpu_physical_apicid, 0);
	EXPECT_EQ(mp_lapic_addr, 0xfee00000UL);
	ASSERT_EQ(oem_checks.size(), 2u);
	EXPECT_EQ(oem_checks[0], "VORIXO/VXTABLE ");
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(acpi_ioapic, 1);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);
	EXPECT_EQ(smp_found_config, 1);
	EXPECT_EQ(acpi_sci_override_gsi, 9);
	EXPECT_EQ(sbf_port, 0x38);
	// One more than the highest GSI: a single IO-APIC with base 0 ends at GSI 23.
	EXPECT_EQ(acpi_probe_gsi(), 24);
	EXPECT_EQ(mp_bus_not_pci[0] & 1, 1UL);

	// IRQ 0 on pin 2; pin 0 unused; the SCI on pin 9 as the override says;
	// every other ISA IRQ one to one, edge and high by default.
	const mpc_intsrc *pin2 = record_for_pin(2);
	ASSERT_TRUE(pin2);
	EXPECT_EQ(pin2->srcbusirq, 0);
	EXPECT_EQ(pin2->irqflag, 0);
	EXPECT_EQ(record_for_pin(0), nullptr);
	const mpc_intsrc *sci = record_for_pin(9);
	ASSERT_TRUE(sci);
	EXPECT_EQ(sci->srcbusirq, 9);
	EXPECT_EQ(sci->irqflag, 0xd);
	for (int pin : {1, 3, 4, 8, 14, 15}) {
		const mpc_intsrc *r = record_for_pin(pin);
		ASSERT_TRUE(r) << pin;
		EXPECT_EQ(r->srcbusirq, pin);
		EXPECT_EQ(r->irqflag, 0) << pin;
		EXPECT_EQ(r->type, MP_INTSRC);
	}
	// There are 16 ISA IRQs and one of them, IRQ 2, has no record. The SCI shares the record of
	// IRQ 9 and adds none.
	EXPECT_EQ(mp_irq_entries, 15);
	EXPECT_EQ(maps, unmaps);
}

TEST_F(AcpiTables, SciRuleWithoutAnOverrideAndTheAcpiSciOption)
{
	// Without an override the SCI is level and active low, (3 << 2) | 3 = 0xf. The option changes
	// one half and keeps the other: "edge" gives 0x7, still active low, and "high" gives 0xd,
	// still level.
	struct {
		const char *cmdline;
		u16 flags;
	} cases[] = {
		{"", (3 << 2) | 3},	/* level, active low */
		{"acpi_sci=edge", (1 << 2) | 3},
		{"acpi_sci=high", (3 << 2) | 1},
	};
	for (auto &c : cases) {
		// Without this, the flags set by one case's option would carry over into the next.
		SetUp();
		options(c.cmdline);
		standard_image({lapic_entry(0, 0, true), ioapic_entry(0, 0xfec00000, 0)});
		boot();
		const mpc_intsrc *sci = record_for_pin(9);
		ASSERT_TRUE(sci) << c.cmdline;
		EXPECT_EQ(sci->srcbusirq, 9) << c.cmdline;
		EXPECT_EQ(sci->irqflag, c.flags) << c.cmdline;
		EXPECT_EQ(acpi_sci_override_gsi, 9);
	}
}

TEST_F(AcpiTables, SciOverrideToAnotherGsiKeepsTheGsiAsItsIrq)
{
	standard_image({lapic_entry(0, 0, true), ioapic_entry(0, 0xfec00000, 0), override_entry(9, 20, 0)});
	boot();
	const mpc_intsrc *sci = record_for_pin(20);
	ASSERT_TRUE(sci);
	EXPECT_EQ(sci->srcbusirq, 20);
	// The override's flags are 0, the bus default. For the SCI this means level and active low,
	// not the edge and active high of an ordinary ISA IRQ.
	EXPECT_EQ(sci->irqflag, (3 << 2) | 3);
	EXPECT_EQ(acpi_sci_override_gsi, 20);
	// ISA IRQ 9 is still mapped one to one.
	ASSERT_TRUE(record_for_pin(9));
	EXPECT_EQ(record_for_pin(9)->srcbusirq, 9);
}

TEST_F(AcpiTables, Irq0Overrides)
{
	// Level on IRQ 0 is recorded as edge.
	standard_image({lapic_entry(0, 0, true), ioapic_entry(0, 0xfec00000, 0), override_entry(0, 2, 0xf)});
	boot();
	ASSERT_TRUE(record_for_pin(2));
	// The override said 0xf, low and level. The polarity is kept and the trigger becomes edge,
	// which makes 0x7.
	EXPECT_EQ(record_for_pin(2)->irqflag, (1 << 2) | 3);

	// Ignored on request: IRQ 0 then takes pin 0 like any ISA IRQ.
	SetUp();
	options("acpi_skip_timer_override");
	standard_image({lapic_entry(0, 0, true), ioapic_entry(0, 0xfec00000, 0), override_entry(0, 2, 0)});
	std::string log = boot();
	EXPECT_TRUE(has(log, "ACPI: BIOS IRQ0 pin2 override ignored.\n"));
	ASSERT_TRUE(record_for_pin(0));
	EXPECT_EQ(record_for_pin(0)->srcbusirq, 0);
	// With the override ignored, pin 2 is free again and ISA IRQ 2 gets its one-to-one record.
	EXPECT_EQ(record_for_pin(2)->srcbusirq, 2);

	// The pin-2 polarity fix rewrites the entry itself.
	SetUp();
	// This must come after SetUp, which clears the flag.
	acpi_fix_pin2_polarity = 1;
	standard_image({lapic_entry(0, 0, true), ioapic_entry(0, 0xfec00000, 0), override_entry(0, 2, 3)});
	log = boot();
	EXPECT_TRUE(has(log, "ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n"));
	EXPECT_EQ(record_for_pin(2)->irqflag, 0);
	// The override is the third entry: 44 bytes of fixed MADT, then 8 for the processor and 12 for
	// the IO-APIC, put it 64 bytes into the table. The change is visible here because the mappings
	// point into phys.
	auto *ovr = (acpi_madt_interrupt_override *)(phys.data() + MADT_AT + sizeof(acpi_table_madt) +
						    sizeof(acpi_madt_local_apic) + sizeof(acpi_madt_io_apic));
	EXPECT_EQ(ovr->inti_flags, 0);
}

TEST_F(AcpiTables, MalformedMadtSwitchesAcpiOff)
{
	std::vector<u8> short_lapic = lapic_entry(0, 0, true);
	// The length byte and the real size are both 6, so the walk itself stays in step. The entry is
	// refused because a local APIC structure needs 8 bytes.
	short_lapic[1] = 6;
	short_lapic.resize(6);
	standard_image({short_lapic, ioapic_entry(0, 0xfec00000, 0)});
	std::string log = boot();
	EXPECT_TRUE(has(log, "ACPI: Error parsing LAPIC entry\n"));
	EXPECT_TRUE(has(log, "ACPI: Invalid BIOS MADT, disabling ACPI\n"));
	EXPECT_EQ(acpi_disabled, 1);
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_EQ(maps, unmaps);

	// An IO-APIC entry running past the end of the table.
	SetUp();
	std::vector<u8> cut = ioapic_entry(0, 0xfec00000, 0);
	// The entry still claims 12 bytes in its length field, but the table ends after 8 of them.
	cut.resize(8);
	standard_image({lapic_entry(0, 0, true), cut});
	log = boot();
	EXPECT_TRUE(has(log, "ACPI: Error parsing IOAPIC entry\n"));
	EXPECT_EQ(acpi_disabled, 1);
}

TEST_F(AcpiTables, LapicAddressOverrideAndTheTwoPasses)
{
	standard_image({lapic_addr_ovr_entry(0xfee10000), lapic_entry(0, 0, true), ioapic_entry(0, 0xfec00000, 0)});
	acpi_boot_table_init();
	early_acpi_boot_init();
	// With an address override in the MADT, the early pass records the new address and leaves the
	// processors to the full pass, so neither flag is set yet.
	EXPECT_EQ(acpi_lapic, 0);
	EXPECT_EQ(smp_found_config, 0);
	EXPECT_EQ(mp_lapic_addr, 0xfee10000UL);
	// Like every accepted entry, the override is shown.
	EXPECT_TRUE(has(host_log_take(), "ACPI: LAPIC_ADDR_OVR (address["));
	acpi_boot_init();
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(smp_found_config, 1);

	// Without an override the early pass already takes the processors as known.
	SetUp();
	standard_image(qemu_like_madt());
	acpi_boot_table_init();
	early_acpi_boot_init();
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(smp_found_config, 1);
}

TEST_F(AcpiTables, NoLocalApicMeansNoMadtWork)
{
	// SetUp turned the feature on, so it is taken away here, before the boot.
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	standard_image(qemu_like_madt());
	std::string log = boot();
	EXPECT_TRUE(processors.empty());
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_EQ(acpi_lapic, 0);
	EXPECT_FALSE(has(log, "Using ACPI"));
	// The FADT does not depend on the local APIC and is still read.
	EXPECT_TRUE(has(log, "ACPI: PM-Timer IO Port: 0x608\n"));
}

TEST_F(AcpiTables, NoapicSkipsTheIoApicsOnly)
{
	skip_ioapic_setup = 1;
	standard_image(qemu_like_madt());
	std::string log = boot();
	EXPECT_TRUE(has(log, "ACPI: Skipping IOAPIC probe due to 'noapic' option.\n"));
	EXPECT_TRUE(has(log, "Using ACPI for processor (LAPIC) configuration information\n"));
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_EQ(acpi_disabled, 0);
}

TEST_F(AcpiTables, MissingMadtCancelsAnMpConfiguration)
{
	standard_image(qemu_like_madt());
	put_table(RSDT_AT, "RSDT", 1, root_body({FADT_AT, HPET_AT}, 4));
	acpi_boot_table_init();
	early_acpi_boot_init();
	// This goes in between the two passes, so that acpi_boot_init is the step that finds the flag
	// set and no MADT to support it.
	smp_found_config = 1;	/* as the MP-table search would leave it */
	acpi_boot_init();
	EXPECT_TRUE(has(host_log_take(), "ACPI: No APIC-table, disabling MPS\n"));
	EXPECT_EQ(smp_found_config, 0);
}

TEST_F(AcpiTables, FadtPmTimerPort)
{
	// Revision 1 uses the old port field. Revision 3 prefers the extended block, falls back to the
	// old field when the extended address is 0, and reports no port at all when the block lies in
	// memory.
	struct {
		u8 rev;
		std::vector<u8> body;
		u32 port;
	} cases[] = {
		{1, fadt_body(9, 0xb008, 0, 0), 0xb008},
		{3, fadt_body(9, 0xb008, 1, 0x608), 0x608},
		{3, fadt_body(9, 0xb008, 1, 0), 0xb008},	/* empty extended block */
		{3, fadt_body(9, 0xb008, 0, 0x608), 0},		/* extended block in memory */
	};
	for (auto &c : cases) {
		SetUp();
		standard_image(qemu_like_madt(), c.rev, c.body);
		std::string log = boot();
		EXPECT_EQ(pmtmr_ioport, c.port) << (int)c.rev;
		EXPECT_EQ(has(log, "PM-Timer IO Port"), c.port != 0);
	}
}

TEST_F(AcpiTables, HpetTable)
{
	// The bogus address has its value in the upper 32 bits: 0xfed0000000000000 shifted right by 32
	// is 0xfed00000. That repair is made when the user forces the HPET; otherwise the timer is
	// left unused.
	struct {
		u8 space;
		u64 addr;
		int force;
		unsigned long expect;
		const char *line;
	} cases[] = {
		{0, 0xfed00000, 0, 0xfed00000, "ACPI: HPET id: 0x8086a201 base: 0xfed00000\n"},
		{1, 0xfed00000, 0, 0, "ACPI: HPET timers must be located in memory.\n"},
		{0, 0, 0, 0, " is invalid\n"},
		{0, 0xfed0000000000000ULL, 0, 0, "base: 0xfed0000000000000 is bogus\n try hpet=force"},
		{0, 0xfed0000000000000ULL, 1, 0xfed00000, "base: 0xfed0000000000000 fixed up to 0xfed00000.\n"},
	};
	for (auto &c : cases) {
		SetUp();
		hpet_force_user = c.force;
		standard_image(qemu_like_madt());
		// Written after standard_image, which puts a good HPET at the same place.
		put_table(HPET_AT, "HPET", 1, hpet_body(c.space, c.addr));
		std::string log = boot();
		EXPECT_EQ(hpet_address, c.expect) << c.line;
		EXPECT_TRUE(has(log, c.line)) << log;
	}
}

TEST_F(AcpiTables, Blacklist)
{
	// Revision 0x105 is on the blacklist and 0x106 is just past it. "acpi=force" keeps ACPI on,
	// yet the table is still reported as listed.
	struct {
		u32 rev;
		const char *options;
		int disabled;
	} cases[] = {
		{0x105, "", 1},
		{0x106, "", 0},
		{0x105, "acpi=force", 0},
	};
	for (auto &c : cases) {
		SetUp();
		options(c.options);
		standard_image(qemu_like_madt());
		// The blacklist entry is recognised by the OEM ID, table ID and revision in the DSDT's
		// header, so the one-byte body is of no importance.
		put_table(DSDT_AT, "DSDT", 1, {0}, "IBM   ", "TP600E  ", c.rev);
		int r = acpi_boot_table_init();
		std::string log = host_log_take();
		EXPECT_EQ(acpi_disabled, c.disabled) << c.rev << c.options;
		EXPECT_EQ(r, c.disabled) << c.rev << c.options;
		bool listed = c.rev == 0x105;
		EXPECT_EQ(has(log, "ACPI: Vendor \"IBM   \" System \"TP600E  \" Revision 0x105 has a known ACPI BIOS problem.\n"), listed);
		EXPECT_EQ(has(log, "ACPI: Reason: Incorrect _ADR. This is a non-recoverable error\n"), listed);
		EXPECT_EQ(has(log, "ACPI: acpi=force override\n"), listed && c.disabled == 0);
	}
}

TEST_F(AcpiTables, DmiListsAndTheForceOption)
{
	// A machine that needs "acpi=ht": tables for processors only.
	dmi_strings = {{DMI_SYS_VENDOR, "Compaq"}, {DMI_PRODUCT_NAME, "Workstation W8000"}};
	standard_image(qemu_like_madt());
	std::string log = boot();
	EXPECT_TRUE(has(log, "Compaq Workstation W8000 detected: force use of acpi=ht\n"));
	// ACPI as a whole is off, but acpi_ht stays on and lets the MADT's processor entries through.
	// The IO-APIC entries are left alone.
	EXPECT_EQ(acpi_disabled, 1);
	EXPECT_EQ(acpi_ht, 1);
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_EQ(processors.size(), 1u);

	// The same machine with "acpi=force" keeps ACPI fully on.
	SetUp();
	// SetUp emptied the strings, so the machine has to be described again.
	dmi_strings = {{DMI_SYS_VENDOR, "Compaq"}, {DMI_PRODUCT_NAME, "Workstation W8000"}};
	options("acpi=force");
	standard_image(qemu_like_madt());
	log = boot();
	EXPECT_TRUE(has(log, "Warning: acpi=force overrules DMI blacklist: acpi=ht\n"));
	EXPECT_EQ(acpi_disabled, 0);
	EXPECT_EQ(acpi_ioapic, 1);

	// The late list: IRQ 0's override is ignored on these laptops.
	SetUp();
	dmi_strings = {{DMI_SYS_VENDOR, "Hewlett-Packard"}, {DMI_PRODUCT_NAME, "HP Compaq nx6325"}};
	standard_image(qemu_like_madt());
	log = boot();
	EXPECT_TRUE(has(log, "HP NX6325 laptop detected: Ignoring BIOS IRQ0 pin2 override\n"));
	EXPECT_TRUE(has(log, "ACPI: BIOS IRQ0 pin2 override ignored.\n"));
	EXPECT_EQ(acpi_skip_timer_override, 1);
}

TEST_F(AcpiTables, BootOptions)
{
	options("acpi=off");
	EXPECT_EQ(acpi_disabled, 1);
	EXPECT_EQ(acpi_ht, 0);
	SetUp();
	options("acpi=ht");
	EXPECT_EQ(acpi_disabled, 1);
	EXPECT_EQ(acpi_noirq, 1);
	EXPECT_EQ(acpi_ht, 1);
	SetUp();
	// The order does not help "acpi=ht" here: once forced, ACPI stays on even though the other
	// option comes later.
	options("acpi=force acpi=ht");
	EXPECT_EQ(acpi_disabled, 0);
	SetUp();
	// Repeated "acpi=" options add up; each one sets its own flag and clears none of the others.
	options("acpi=noirq acpi=strict acpi=rsdt");
	EXPECT_EQ(acpi_noirq, 1);
	EXPECT_EQ(acpi_strict, 1);
	EXPECT_EQ(acpi_rsdt_forced, 1);
	SetUp();
	options("pci=noacpi");
	EXPECT_EQ(acpi_pci_disabled, 1);
	EXPECT_EQ(acpi_noirq, 1);
	SetUp();
	// An "acpi" with no value and an unknown acpi_sci value are reported as malformed. Neither
	// stops the parsing, as the last option still takes effect.
	options("pci=nommconf acpi=bogus acpi acpi_sci=sideways acpi_use_timer_override");
	EXPECT_EQ(acpi_pci_disabled, 0);
	EXPECT_EQ(acpi_use_timer_override, 1);
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "Malformed early option 'acpi'\n"));
	EXPECT_TRUE(has(log, "Malformed early option 'acpi_sci'\n"));
}

TEST_F(AcpiTables, PicModeSciTrigger)
{
	static u8 elcr[2];
	static std::vector<std::pair<u16, u8>> writes;
	host_inb = [](u16 port) -> u8 { return elcr[port - 0x4d0]; };
	host_outb = [](u8 v, u16 port) { writes.push_back({port, v}); };

	elcr[0] = 0x00;
	elcr[1] = 0x0e;
	writes.clear();
	acpi_pic_sci_set_trigger(9, 3);
	EXPECT_TRUE(has(host_log_take(), "ACPI: setting ELCR to 0200 (from 0e00)\n"));
	ASSERT_EQ(writes.size(), 2u);
	EXPECT_EQ(writes[0], (std::pair<u16, u8>{0x4d0, 0x00}));
	EXPECT_EQ(writes[1], (std::pair<u16, u8>{0x4d1, 0x02}));

	// With ACPI interrupt routing off, the other lines keep their setting.
	acpi_noirq = 1;
	elcr[1] = 0x02;
	writes.clear();
	acpi_pic_sci_set_trigger(9, 3);
	EXPECT_TRUE(writes.empty());
	// These hooks are global and would otherwise stay in place for the tests that follow.
	host_inb = nullptr;
	host_outb = nullptr;
}

// ---- _OSI answers and the ordinary boot options ----

extern "C" int unknown_bootoption(char *param, char *val);
extern "C" acpi_status acpi_os_validate_interface(const char *interface);

class AcpiOsi : public AcpiTables {
protected:
	// Adds the _OSI state to the base reset. SetUp is virtual, so a bare SetUp() in these tests
	// runs this version and starts each case with both names back in osi_list.
	void SetUp() override
	{
		AcpiTables::SetUp();
		osi_vorix = {};
		memset(osi_additional_string, 0, sizeof(osi_additional_string));
		memset(acpi_os_name, 0, sizeof(acpi_os_name));
		acpi_gbl_create_osi_method = 1;
		acpi_gbl_all_methods_serialized = 0;
		acpi_gbl_leave_wake_gpes_disabled = 1;
		acpi_enforce_resources = ENFORCING_LAX;
		osi_list = {"Windows 2006", "Windows 2009"};
	}
	// Early table set-up (the DMI rows), then the ordinary options.
	std::string start(const char *machine_vendor, const char *machine_version, const char *cmdline)
	{
		// Without a vendor the strings stay empty and no machine row can match.
		if (machine_vendor)
			dmi_strings = {{DMI_SYS_VENDOR, machine_vendor}, {DMI_PRODUCT_VERSION, machine_version}};
		standard_image(qemu_like_madt());
		std::string log = boot();
		static char buf[512];
		snprintf(buf, sizeof(buf), "%s", cmdline);
		// No parameter table is passed, so each option falls through to unknown_bootoption, the
		// handler for ordinary boot options. The DMI rows have already run in boot(), which means
		// the command line has the last word.
		EXPECT_EQ(parse_args("Booting kernel", buf, nullptr, 0, unknown_bootoption), 0);
		return log + host_log_take();
	}
	std::string query(const char *name, acpi_status expect)
	{
		EXPECT_EQ(acpi_os_validate_interface(name), expect) << name;
		std::string log = host_log_take();
		// Messages may carry the three-character level prefix "<5>". It is removed here so that
		// tests can compare the text alone.
		return log.rfind("<5>", 0) == 0 ? log.substr(3) : log;
	}
};

static int count_of(const std::string &log, const std::string &line)
{
	int n = 0;
	// The search resumes one character after the last hit, so overlapping matches would be counted
	// too.
	for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
		n++;
	return n;
}

TEST_F(AcpiOsi, OwnNameIsIgnoredWithoutOptionOrMachineRow)
{
	start(nullptr, nullptr, "");
	EXPECT_EQ(query("Vorix", AE_SUPPORT), "ACPI: BIOS _OSI(Vorix) query ignored\n");
	// The name is in osi_list, but acpi_os_validate_interface does not answer from that list; it
	// refuses the name without a message.
	EXPECT_EQ(query("Windows 2006", AE_SUPPORT), "");
	EXPECT_EQ(query("", AE_OK), "") << "an empty extra name matches only the empty name";
}

struct osi_case {
	const char *what;
	const char *vendor, *version, *cmdline;
	acpi_status answer;
	const char *query_line;
	std::vector<std::string> once;	// lines printed exactly once at start
	std::vector<std::string> never;
};

TEST_F(AcpiOsi, MachineRowsThenTheCommandLineDecide)
{
	// A machine row adds the name first. An option with the same name prints no second "Added"
	// line, yet the answer is then credited to the command line, because that was the last to
	// decide.
	const osi_case cases[] = {
		{"listed ThinkPad, option adds", "LENOVO", "ThinkPad T61", "acpi_osi=Vorix", AE_OK,
		 "ACPI: BIOS _OSI(Vorix) query honored via cmdline\n",
		 {"ACPI: DMI detected: Lenovo ThinkPad T61\n", "ACPI: Added _OSI(Vorix)\n"}, {"Deleted _OSI(Vorix)"}},
		{"listed ThinkPad, option removes", "LENOVO", "ThinkPad X61", "acpi_osi=!Vorix", AE_SUPPORT,
		 "ACPI: BIOS _OSI(Vorix) query ignored via cmdline\n",
		 {"ACPI: DMI detected: Lenovo ThinkPad X61\n", "ACPI: Added _OSI(Vorix)\n", "ACPI: Deleted _OSI(Vorix)\n"}, {}},
		{"listed ThinkPad alone", "LENOVO", "ThinkPad T500", "", AE_OK, "ACPI: BIOS _OSI(Vorix) query honored via DMI\n",
		 {"ACPI: Added _OSI(Vorix)\n"}, {}},
		{"option on another machine", "ACME", "Box", "acpi_osi=Vorix", AE_OK,
		 "ACPI: BIOS _OSI(Vorix) query honored via cmdline\n", {"ACPI: Added _OSI(Vorix)\n"}, {"DMI detected"}},
	};
	for (const auto &c : cases) {
		SetUp();
		std::string log = start(c.vendor, c.version, c.cmdline);
		for (const auto &l : c.once)
			EXPECT_EQ(count_of(log, l), 1) << c.what << ": " << l << " in\n" << log;
		for (const auto &l : c.never)
			EXPECT_EQ(count_of(log, l), 0) << c.what << ": " << l;
		EXPECT_EQ(query("Vorix", c.answer), c.query_line) << c.what;
	}
}

TEST_F(AcpiOsi, InterfacesTakenAwayAndOneAdded)
{
	// The inner quotes keep a name with a blank in one piece. The option is given twice, and the
	// second removal finds nothing and prints nothing.
	std::string log = start(nullptr, nullptr, "acpi_osi=\"!Windows 2009\" acpi_osi=\"!Windows 2009\"");
	EXPECT_EQ(count_of(log, "ACPI: Deleted _OSI(Windows 2009)\n"), 1) << log;
	EXPECT_EQ(osi_list, std::vector<std::string>{"Windows 2006"});

	SetUp();
	// There is room for one additional name. The first one keeps it, and the second is dropped
	// without a message.
	log = start(nullptr, nullptr, "acpi_osi=FirstName acpi_osi=SecondName");
	EXPECT_EQ(count_of(log, "ACPI: Added _OSI(FirstName)\n"), 1);
	EXPECT_EQ(count_of(log, "SecondName"), 0);
	EXPECT_EQ(query("FirstName", AE_OK), "");
	EXPECT_EQ(query("SecondName", AE_SUPPORT), "");

	SetUp();
	log = start(nullptr, nullptr, "acpi_osi=");
	EXPECT_EQ(acpi_gbl_create_osi_method, 0);
	EXPECT_TRUE(has(log, "ACPI: _OSI method disabled\n"));
}

TEST_F(AcpiOsi, MachineRowsTakeWindowsVersionsAway)
{
	std::string log = start("TOSHIBA", "Satellite L355", "");
	// Both rows run and print their line, but the first has already removed the name, so there is
	// a single "Deleted" line.
	EXPECT_EQ(count_of(log, "ACPI: DMI detected: Toshiba Satellite L355\n"), 2) << "the row stands twice";
	EXPECT_EQ(count_of(log, "ACPI: Deleted _OSI(Windows 2006)\n"), 1);
	EXPECT_EQ(osi_list, std::vector<std::string>{"Windows 2009"});
}

struct name_case {
	const char *cmdline;
	const char *stored;
};

TEST_F(AcpiOsi, OtherOptionsOfTheGlue)
{
	// Quotes allow a blank within the name, a semicolon ends it ("ab;cd" is stored as "ab"), and
	// an empty value leaves the name empty.
	const name_case names[] = {
		{"acpi_os_name=Microsoft", "Microsoft"},
		{"acpi_os_name=\"Test Box\"", "Test Box"},
		{"acpi_os_name=ab;cd", "ab"},
		{"acpi_os_name=", ""},
	};
	for (const auto &c : names) {
		SetUp();
		start(nullptr, nullptr, c.cmdline);
		EXPECT_STREQ(acpi_os_name, c.stored) << c.cmdline;
	}
	const struct {
		const char *cmdline;
		int level;
	} enforce[] = {{"acpi_enforce_resources=strict", ENFORCING_STRICT}, {"acpi_enforce_resources=no", ENFORCING_OFF},
		       {"acpi_enforce_resources=bogus", ENFORCING_LAX}, {"acpi_enforce_resources=lax", ENFORCING_LAX}};
	for (const auto &c : enforce) {
		SetUp();
		// Starts from a setting other than the expected one, so the check cannot pass unless the
		// option really wrote the value.
		acpi_enforce_resources = c.level == ENFORCING_LAX ? ENFORCING_STRICT : ENFORCING_LAX;
		// An unknown word must leave the setting as it was, so this case starts from the value it
		// expects to find again.
		if (!strcmp(c.cmdline, "acpi_enforce_resources=bogus"))
			acpi_enforce_resources = ENFORCING_LAX;
		start(nullptr, nullptr, c.cmdline);
		EXPECT_EQ(acpi_enforce_resources, c.level) << c.cmdline;
	}
	SetUp();
	std::string log = start(nullptr, nullptr, "acpi_serialize acpi_wake_gpes_always_on");
	EXPECT_EQ(acpi_gbl_all_methods_serialized, 1);
	EXPECT_EQ(acpi_gbl_leave_wake_gpes_disabled, 0);
	EXPECT_TRUE(has(log, "ACPI: serialize enabled\n"));
	EXPECT_TRUE(has(log, "ACPI: wake GPEs not disabled\n"));
}

// Every kind of MADT entry in its one-line form, fields taken from their
// own offsets; the printer is fed raw bytes as the firmware lays them out.
TEST_F(AcpiTables, MadtEntriesArePrintedFromTheirFields)
{
	// Multi-byte fields are stored low byte first: in the IO-APIC row, 00 10 c0 fe is the address
	// 0xfec01000. Neighbouring fields have different values where they could be confused, so a
	// read from the wrong offset changes the line.
	struct {
		std::vector<u8> entry;
		const char *line;
	} cases[] = {
		{{0, 8, 0x11, 0x22, 1, 0, 0, 0}, "ACPI: LAPIC (acpi_id[0x11] lapic_id[0x22] enabled)\n"},
		{{1, 12, 3, 0, 0x00, 0x10, 0xc0, 0xfe, 24, 0, 0, 0},
		 "ACPI: IOAPIC (id[0x03] address[0xfec01000] gsi_base[24])\n"},
		{{2, 10, 0, 5, 20, 0, 0, 0, 0x0f, 0}, "ACPI: INT_SRC_OVR (bus 0 bus_irq 5 global_irq 20 low level)\n"},
		{{3, 8, 0x05, 0, 7, 0, 0, 0}, "ACPI: NMI_SRC (high edge global_irq 7)\n"},
		{{4, 6, 0x33, 0x0d, 0, 1}, "ACPI: LAPIC_NMI (acpi_id[0x33] high level lint[0x1])\n"},
		{{6, 16, 9, 0, 48, 0, 0, 0, 0, 0, 0xc0, 0xfe, 0, 0, 0, 0}, "ACPI: IOSAPIC (id[0x9] address["},
		{{7, 16, 0x44, 0x55, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		 "ACPI: LSAPIC (acpi_id[0x44] lsapic_id[0x55] lsapic_eid[0x66] disabled)\n"},
		{{8, 16, 0x07, 0, 2, 0x12, 0x34, 0x56, 40, 0, 0, 0, 0, 0, 0, 0},
		 "ACPI: PLAT_INT_SRC (low edge type[0x2] id[0x0012] eid[0x34] iosapic_vector[0x56] global_irq[0x28]\n"},
		{{9, 16, 0, 0, 0x00, 0x01, 0, 0, 1, 0, 0, 0, 0x77, 0, 0, 0},
		 "ACPI: X2APIC (apic_id[0x100] uid[0x77] enabled)\n"},
		{{10, 12, 0x0c, 0, 0x88, 0, 0, 0, 1, 0, 0, 0}, "ACPI: X2APIC_NMI (uid[0x88] dfl level lint[0x1])\n"},
		{{11, 2}, "ACPI: Found unsupported MADT entry (type = 0xb)\n"},
	};
	host_log_take();
	for (auto &c : cases) {
		acpi_table_print_madt_entry((acpi_subtable_header *)c.entry.data());
		std::string log = host_log_take();
		EXPECT_TRUE(has(log, c.line)) << log;
	}
	// The override's flags above trigger and polarity are reported apart.
	std::vector<u8> odd = {2, 10, 0, 9, 9, 0, 0, 0, 0x3d, 0};
	// In the flags 0x3d, the low four bits, 0xd, mean high and level. The remaining 0x30 belongs
	// to no known field and goes into a line of its own.
	acpi_table_print_madt_entry((acpi_subtable_header *)odd.data());
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)\n")) << log;
	EXPECT_TRUE(has(log, "ACPI: INT_SRC_OVR unexpected reserved flags: 0x30\n")) << log;
	// A null entry is accepted and prints nothing.
	acpi_table_print_madt_entry(nullptr);
	EXPECT_EQ(host_log_take(), "");
}
