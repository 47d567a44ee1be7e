// The ACPI tables that describe the interrupt hardware, read at boot before
// the interpreter exists: the MADT (processors, IO-APICs, interrupt source
// overrides, NMI wiring), the FADT (SCI and PM timer), the simple boot flag
// and the HPET table. The MADT becomes the same IO-APIC and interrupt-source
// tables that the MP-table parser fills.
#include "arch/x86/kernel/bootflag.h"
#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/fixmap.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/mpspec.h"
#include "vorix/bitops.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/printk.h"
#include "vorix/string.h"

#define PREFIX "ACPI: "
#define NR_IRQS 768
// Limits on how many MADT entries of one type a table walk is asked to take: this one for
// processors, the next for IO-APICs.
#define MAX_IRQ_ENTRIES_LAPIC 255
#define MAX_IO_APIC_ENTRIES 128

extern "C" {
int acpi_disabled;
EXPORT_SYMBOL(acpi_disabled);
int acpi_pci_disabled;
EXPORT_SYMBOL(acpi_pci_disabled);
int acpi_noirq;
// Outlives acpi_disabled on purpose: the boot steps below give up only when acpi_disabled is set
// and this is clear, so the MADT can still list the processors while the rest of ACPI is off.
int acpi_ht = 1;
int acpi_force;
int acpi_strict;
int acpi_rsdt_forced;
int acpi_lapic;
int acpi_ioapic;
int acpi_irq_model = ACPI_IRQ_MODEL_PIC;
// Starts at the architectural default. The MADT header may replace it, then an address override
// entry may, and only after that is it mapped by acpi_register_lapic_address.
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
// Holds the "acpi_sci" option in MADT flag layout: polarity in the low bits, trigger two bits
// higher. A zero field means that the option did not set it.
u8 acpi_sci_flags;
// Zero also means that no SCI override was seen, which makes acpi_parse_madt_ioapic_entries set up
// the SCI from the FADT.
int acpi_sci_override_gsi;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;
// Stays null unless acpi_parse_hpet accepts the table; hpet_insert_resource depends on that.
resource *hpet_res;
}

// Early table mappings go through the boot-time remapping windows.
extern "C" void *__init __acpi_map_table(unsigned long phys, unsigned long size)
{
	// A zero address or size gives null instead of a mapping, and the unmap function ignores the
	// same cases, so callers may pair the two without a check.
	if (!phys || !size)
		return nullptr;
	return early_ioremap(phys, size);
}

extern "C" void __init __acpi_unmap_table(void *map, unsigned long size)
{
	if (!map || !size)
		return;
	early_iounmap(map, size);
}

// Clears acpi_ht too, so a caller that still wants the processor part must set acpi_ht after this
// call, as force_acpi_ht and the "ht" option do.
extern "C" void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_ht = 0;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

static void acpi_disable_pci(void)
{
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

static bool have_lapic(void) { return boot_cpu_has(X86_FEATURE_APIC); }

// ---- MADT ----

static int __init acpi_parse_madt(acpi_table_header *table)
{
	if (!have_lapic())
		return -EINVAL;
	auto *madt = (acpi_table_madt *)table;
	// A zero address in the header leaves the default in acpi_lapic_addr.
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		printk(KERN_DEBUG PREFIX "Local APIC address 0x%08x\n", madt->address);
	}
	default_acpi_madt_oem_check(madt->header.oem_id, madt->header.oem_table_id);
	return 0;
}

static void __init acpi_register_lapic_address(unsigned long address)
{
	mp_lapic_addr = address;
	// The mapping must exist before the APIC registers are read below. It is uncached because
	// these are device registers.
	set_fixmap_nocache(FIX_APIC_BASE, address);
	// Both the early and the full MADT pass come here. The ID is read only while it is still
	// unknown, so the second pass keeps the first result.
	if (boot_cpu_physical_apicid == -1) {
		boot_cpu_physical_apicid = (int)read_apic_id_reg();
		apic_version[boot_cpu_physical_apicid & 0xff] = (int)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
}

static void acpi_register_lapic(int id, u8 enabled)
{
	// Disabled processors are only counted and never passed to generic_processor_info.
	if (!enabled) {
		++disabled_cpus;
		return;
	}
	// The MADT entry has no version, so each processor is given the boot processor's, or 0 while
	// that one's ID is unknown. The mask keeps the index within 0-255.
	unsigned int ver = boot_cpu_physical_apicid != -1 ? apic_version[boot_cpu_physical_apicid & 0xff] : 0;
	generic_processor_info(id, (int)ver);
}

static int __init acpi_parse_x2apic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_local_x2apic *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// No processor is registered, but returning 0 lets the walk go on over the remaining entries.
	printk(KERN_WARNING PREFIX "x2apic entry ignored\n");
	return 0;
}

static int __init acpi_parse_lapic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_local_apic *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	acpi_register_lapic(p->id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_sapic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_local_sapic *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// The APIC ID is made of both parts, ID above EID: id 0x01 with eid 0x02 gives 0x0102.
	acpi_register_lapic((p->id << 8) | p->eid, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_local_apic_override *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// Only stores the address; it takes effect when the caller passes acpi_lapic_addr to
	// acpi_register_lapic_address after the walk.
	acpi_lapic_addr = p->address;
	return 0;
}

static int __init acpi_parse_x2apic_nmi(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_local_x2apic_nmi *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// The wiring is only checked and reported here; nothing is recorded, and an unexpected pin
	// does not fail the walk.
	if (p->lint != 1)
		printk(KERN_WARNING PREFIX "NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_lapic_nmi(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_local_apic_nmi *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	if (p->lint != 1)
		printk(KERN_WARNING PREFIX "NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_ioapic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_io_apic *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// The GSI base decides which interrupts belong to this IO-APIC; the lookups in
	// mp_override_legacy_irq depend on it being registered first.
	mp_register_ioapic(p->id, p->address, p->global_irq_base);
	return 0;
}

// Records an override of an ISA interrupt to a GSI: an interrupt-source
// record on the GSI's IO-APIC pin. IRQ 0 is always edge-triggered.
static void __init mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	// A GSI that lies on no registered IO-APIC, or has no pin there, is dropped without a message
	// and no record is made.
	int ioapic = mp_find_ioapic((int)gsi);
	if (ioapic < 0)
		return;
	int pin = mp_find_ioapic_pin(ioapic, (int)gsi);
	if (pin < 0)
		return;
	if (bus_irq == 0 && trigger == ACPI_MADT_TRIGGER_LEVEL)
		trigger = ACPI_MADT_TRIGGER_EDGE;

	mpc_intsrc m = {};
	m.type = MP_INTSRC;
	m.irqtype = mp_INT;
	// MP-table flag layout: polarity in bits 0-1, trigger in bits 2-3. Level (3) and active low
	// (3) give (3 << 2) | 3 = 0xf.
	m.irqflag = (u16)((trigger << 2) | polarity);
	m.srcbus = 0;	/* ISA */
	m.srcbusirq = bus_irq;
	m.dstapic = mp_ioapics[ioapic].apicid;
	m.dstirq = (u8)pin;
	save_mp_irq(&m);
}

// The SCI is level-triggered and active low unless the firmware or the
// "acpi_sci" option says otherwise. Its record uses the GSI itself as the
// ISA IRQ, so that the SCI keeps its GSI as its interrupt number.
static void __init acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	(void)bus_irq;
	// Zero means "as the bus does" in the MADT, which for an ISA source would be edge and active
	// high. The SCI needs the opposite, so both zeros are replaced before the boot option is
	// applied.
	if (!trigger)
		trigger = ACPI_MADT_TRIGGER_LEVEL;
	if (!polarity)
		polarity = ACPI_MADT_POLARITY_ACTIVE_LOW;
	// The boot option comes last and so wins over the firmware. Its trigger bits are shifted down
	// to the plain value: "edge" is stored as 1 << 2 = 4 and becomes 1 here.
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2);
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;

	// Passing the GSI as the source has a side effect on the identity records: if IRQ 9 is
	// overridden to GSI 20, the record says source 20, so mp_config_acpi_legacy_irqs may still
	// give IRQ 9 its own pin 9.
	mp_override_legacy_irq((u8)gsi, (u8)polarity, (u8)trigger, gsi);
	acpi_sci_override_gsi = (int)gsi;
}

static int __init acpi_parse_int_src_ovr(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_interrupt_override *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	// The SCI is handled first and returns, because it needs other defaults than an ordinary ISA
	// override and must set acpi_sci_override_gsi.
	if (p->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(p->source_irq, p->inti_flags & ACPI_MADT_POLARITY_MASK,
				      (p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2, p->global_irq);
		return 0;
	}
	if (p->source_irq == 0 && p->global_irq == 2) {
		// With the override dropped, IRQ 0 stays free and mp_config_acpi_legacy_irqs can map it to
		// pin 0.
		if (acpi_skip_timer_override) {
			printk(PREFIX "BIOS IRQ0 pin2 override ignored.\n");
			return 0;
		}
		if (acpi_fix_pin2_polarity && (p->inti_flags & ACPI_MADT_POLARITY_MASK)) {
			// Zero polarity means the bus default, which is active high for ISA. The entry is
			// changed in place, so the call below sees the new flags.
			p->inti_flags &= (u16)~ACPI_MADT_POLARITY_MASK;
			printk(PREFIX "BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}
	mp_override_legacy_irq(p->source_irq, p->inti_flags & ACPI_MADT_POLARITY_MASK,
			       (p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2, p->global_irq);
	return 0;
}

// NMI sources are checked and printed but not recorded.
static int __init acpi_parse_nmi_src(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = (acpi_madt_nmi_source *)header;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return 0;
}

// ISA IRQs 0-15 map one to one to the pins of the IO-APIC of GSI 0, except
// where an override already took the IRQ or the pin.
static void __init mp_config_acpi_legacy_irqs(void)
{
	// Marks bus 0 as not PCI; the records here and in mp_override_legacy_irq name it as their ISA
	// source bus.
	__atomic_fetch_or(&mp_bus_not_pci[0], 1UL, __ATOMIC_SEQ_CST);

	int ioapic = mp_find_ioapic(0);
	if (ioapic < 0)
		return;
	u8 dstapic = mp_ioapics[ioapic].apicid;

	for (int i = 0; i < 16; i++) {
		bool used = false;
		for (int idx = 0; idx < mp_irq_entries; idx++) {
			const mpc_intsrc *irq = &mp_irqs[idx];
			// Either half of a mapping blocks the identity record. With an override of IRQ 0 to
			// pin 2, IRQ 0 is skipped as a used source and IRQ 2 as a used pin, while IRQ 1 and
			// IRQs 3-15 remain candidates.
			if ((irq->srcbus == 0 && irq->srcbusirq == i) ||
			    (irq->dstapic == dstapic && irq->dstirq == i)) {
				used = true;
				break;
			}
		}
		if (used) {
			printk(KERN_DEBUG PREFIX "IRQ%d used by override.\n", i);
			continue;
		}
		mpc_intsrc m = {};
		m.type = MP_INTSRC;
		m.irqtype = mp_INT;
		// Zero flags leave polarity and trigger to the bus default, edge and active high for ISA.
		m.irqflag = 0;
		m.srcbus = 0;
		m.srcbusirq = (u8)i;
		m.dstapic = dstapic;
		m.dstirq = (u8)i;
		save_mp_irq(&m);
	}
}

// The pass that runs before the memory set-up: the local APIC address only.
static int __init early_acpi_parse_madt_lapic_addr_ovr(void)
{
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing LAPIC address override entry\n");
		return count;
	}
	// The MADT header's address is registered even if no override entry was found, in which case
	// the returned count is 0.
	acpi_register_lapic_address((unsigned long)acpi_lapic_addr);
	return count;
}

static int __init acpi_parse_madt_lapic_entries(void)
{
	// -ENODEV means "nothing to use here": acpi_process_madt then leaves ACPI on, unlike with
	// -EINVAL.
	if (!have_lapic())
		return -ENODEV;

	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing LAPIC address override entry\n");
		return count;
	}
	acpi_register_lapic_address((unsigned long)acpi_lapic_addr);

	int x2count = 0;
	// SAPIC entries take precedence: the x2APIC and local APIC types are read only if none exist,
	// so a processor listed in both forms is not registered twice.
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, MAX_IRQ_ENTRIES_LAPIC);
	if (!count) {
		x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic,
						MAX_IRQ_ENTRIES_LAPIC);
		count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic,
					      MAX_IRQ_ENTRIES_LAPIC);
	}
	if (!count && !x2count) {
		printk(KERN_ERR PREFIX "No LAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0 || x2count < 0) {
		printk(KERN_ERR PREFIX "Error parsing LAPIC entry\n");
		return count;
	}

	int x2nmi = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (count < 0 || x2nmi < 0) {
		printk(KERN_ERR PREFIX "Error parsing LAPIC NMI entry\n");
		return count;
	}
	return 0;
}

static int __init acpi_parse_madt_ioapic_entries(void)
{
	// No IO-APIC work without ACPI interrupt routing and a local APIC.
	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!have_lapic())
		return -ENODEV;
	// The user's "noapic" also ends in -ENODEV, so the processor information gathered before is
	// kept.
	if (skip_ioapic_setup) {
		printk(KERN_INFO PREFIX "Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}

	// IO-APICs come first because the override records below need them to turn a GSI into a pin.
	// Unlike the overrides, at least one is required.
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APIC_ENTRIES);
	if (!count) {
		printk(KERN_ERR PREFIX "No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing IOAPIC entry\n");
		return count;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr, NR_IRQS);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing interrupt source overrides entry\n");
		return count;
	}

	// Without an override for the SCI, the firmware's SCI number is its GSI.
	if (!acpi_sci_override_gsi)
		acpi_sci_ioapic_setup(acpi_gbl_FADT.sci_interrupt, 0, 0, acpi_gbl_FADT.sci_interrupt);

	// Must follow the overrides and the SCI set-up: it fills only the IRQs and pins they left
	// free, so running it earlier would claim pins that the firmware assigned elsewhere.
	mp_config_acpi_legacy_irqs();

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, NR_IRQS);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

static void __init early_acpi_process_madt(void)
{
	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) || !have_lapic())
		return;
	int error = early_acpi_parse_madt_lapic_addr_ovr();
	if (error < 0) {
		// Only -EINVAL, a malformed table, turns ACPI off. Any other error just ends the early
		// pass and leaves the flags for acpi_process_madt to decide.
		if (error == -EINVAL) {
			printk(KERN_ERR PREFIX "Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
		return;
	}
	// With no address override, the full pass has nothing to add to the
	// processors' mapping: the local APICs can be taken as known now.
	if (error == 0) {
		acpi_lapic = 1;
		smp_found_config = 1;
	}
}

static void __init acpi_process_madt(void)
{
	int error;
	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) != 0) {
		// Without a usable MADT, an SMP configuration found earlier is given up as well, so the
		// kernel does not go on with the MP tables alone.
		if (smp_found_config) {
			printk(KERN_WARNING PREFIX "No APIC-table, disabling MPS\n");
			smp_found_config = 0;
		}
		goto report;
	}

	error = acpi_parse_madt_lapic_entries();
	// -ENODEV skips the failure branch: missing hardware or entries are no reason to disable ACPI.
	if (error == -ENODEV)
		goto report;
	if (error)
		goto fail;
	// Set before the IO-APIC pass so that it survives a failure there. The report then says that
	// ACPI supplied only the processor configuration.
	acpi_lapic = 1;

	error = acpi_parse_madt_ioapic_entries();
	if (error == -ENODEV)
		goto report;
	if (error)
		goto fail;
	// Reached only when both passes succeeded; until then the interrupt model stays at PIC.
	acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
	acpi_ioapic = 1;
	smp_found_config = 1;
	goto report;

fail:
	// disable_acpi leaves acpi_lapic alone, so a bad IO-APIC entry does not undo the processors
	// already registered.
	if (error == -EINVAL) {
		printk(KERN_ERR PREFIX "Invalid BIOS MADT, disabling ACPI\n");
		disable_acpi();
	}
report:
	if (acpi_lapic) {
		if (acpi_ioapic)
			printk(KERN_INFO "Using ACPI (MADT) for SMP configuration information\n");
		else
			printk(KERN_INFO "Using ACPI for processor (LAPIC) configuration information\n");
	}
}

// ---- FADT, boot flag, HPET ----

static int __init acpi_parse_fadt(acpi_table_header *table)
{
	(void)table;
	// Newer FADTs carry an extended address that names its address space. A timer outside I/O
	// space cannot be used through a port, so pmtmr_ioport is left as it was.
	if (acpi_gbl_FADT.header.revision >= FADT2_REVISION_ID) {
		if (acpi_gbl_FADT.xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		pmtmr_ioport = (u32)acpi_gbl_FADT.xpm_timer_block.address;
	}
	// Covers older tables and also newer ones whose extended address is zero.
	if (!pmtmr_ioport)
		pmtmr_ioport = acpi_gbl_FADT.pm_timer_block;
	if (pmtmr_ioport)
		printk(KERN_INFO PREFIX "PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

static int __init acpi_parse_sbf(acpi_table_header *table)
{
	// A table too short to hold the index leaves sbf_port unchanged and is not an error.
	if (table->length < sizeof(acpi_table_boot))
		return 0;
	sbf_port = ((acpi_table_boot *)table)->cmos_index;
	return 0;
}

// Room for "HPET ", a sequence number of up to three digits and the terminator: "HPET 255" takes 8
// + 1 = 9 bytes.
#define HPET_RESOURCE_NAME_SIZE 9

static int __init acpi_parse_hpet(acpi_table_header *table)
{
	auto *hpet_tbl = (acpi_table_hpet *)table;
	if (table->length < sizeof(acpi_table_hpet))
		return -1;
	// The timer is used through memory-mapped registers, so an address in another space is refused
	// before hpet_address is touched.
	if (hpet_tbl->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		printk(KERN_WARNING PREFIX "HPET timers must be located in memory.\n");
		return -1;
	}

	hpet_address = (unsigned long)hpet_tbl->address.address;
	if (!hpet_address) {
		printk(KERN_WARNING PREFIX "HPET id: %#x base: %#lx is invalid\n", hpet_tbl->id,
		       hpet_address);
		return 0;
	}
	// Some firmware puts the base in the upper half of the field.
	if (hpet_address == 0xfed0000000000000UL) {
		if (!hpet_force_user) {
			printk(KERN_WARNING PREFIX "HPET id: %#x base: 0xfed0000000000000 is bogus\n "
						   "try hpet=force on the kernel command line to fix it up "
						   "to 0xfed00000.\n",
			       hpet_tbl->id);
			// Cleared again so that code testing hpet_address finds no HPET.
			hpet_address = 0;
			return 0;
		}
		printk(KERN_WARNING PREFIX "HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n",
		       hpet_tbl->id);
		// Moves the base into place: 0xfed0000000000000 >> 32 = 0xfed00000.
		hpet_address >>= 32;
	}
	printk(KERN_INFO PREFIX "HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);

	// The resource and its name come from one boot allocation.
	char *mem = (char *)alloc_bootmem(sizeof(resource) + HPET_RESOURCE_NAME_SIZE);
	// The name lies directly behind the structure, so the two share one lifetime and must not be
	// freed apart.
	hpet_res = (resource *)mem;
	hpet_res->name = mem + sizeof(resource);
	snprintf(mem + sizeof(resource), HPET_RESOURCE_NAME_SIZE, "HPET %u", hpet_tbl->sequence);
	hpet_res->flags = IORESOURCE_MEM;
	hpet_res->start = hpet_address;
	// The end is inclusive: a base of 0xfed00000 gives a 1 KiB range up to 0xfed003ff.
	hpet_res->end = hpet_address + (1 * 1024) - 1;
	return 0;
}

static int __init hpet_insert_resource(void)
{
	// Null means that acpi_parse_hpet found no usable table, so there is nothing to claim.
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

// ---- DMI lists of machines with known firmware faults ----

static int __init dmi_disable_acpi(const dmi_system_id *d)
{
	// "acpi=force" outranks the list. Returning 0 in either case lets dmi_check_system go on to
	// later entries, so several quirks can apply to one machine.
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: acpi off\n", d->ident);
		disable_acpi();
	} else {
		printk(KERN_NOTICE "Warning: DMI blacklist says broken, but acpi forced\n");
	}
	return 0;
}

static int __init force_acpi_ht(const dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of acpi=ht\n", d->ident);
		// The order matters: disable_acpi clears acpi_ht, so it has to be set again afterwards.
		disable_acpi();
		acpi_ht = 1;
	} else {
		printk(KERN_NOTICE "Warning: acpi=force overrules DMI blacklist: acpi=ht\n");
	}
	return 0;
}

static int __init disable_acpi_irq(const dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of acpi=noirq\n", d->ident);
		// Gives up only ACPI interrupt routing; acpi_parse_madt_ioapic_entries then returns
		// -ENODEV, while the processor entries are still read.
		acpi_noirq = 1;
	}
	return 0;
}

static int __init disable_acpi_pci(const dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of pci=noacpi\n", d->ident);
		acpi_disable_pci();
	}
	return 0;
}

static int __init dmi_ignore_irq0_timer_override(const dmi_system_id *d)
{
	// Nothing to do, and no warning, if the boot option or an earlier entry has already set the
	// flag.
	if (!acpi_skip_timer_override) {
		WARN_AT(1, "arch/x86/kernel/acpi/boot.cc", __LINE__, KERN_ERR "ati_ixp4x0 quirk not complete.\n");
		printk(KERN_NOTICE "%s detected: Ignoring BIOS IRQ0 pin2 override\n", d->ident);
		acpi_skip_timer_override = 1;
	}
	return 0;
}

// An entry applies only if all its matches hold, each a substring test on the firmware's string.
// The empty entry ends the list and must stay last.
static const dmi_system_id acpi_dmi_table[] __initconst = {
	{.callback = dmi_disable_acpi, .ident = "IBM Thinkpad",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2629H1G")}},
	{.callback = force_acpi_ht, .ident = "FSC Primergy T850",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "PRIMERGY T850")}},
	{.callback = force_acpi_ht, .ident = "HP VISUALIZE NT Workstation",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Hewlett-Packard"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "HP VISUALIZE NT Workstation")}},
	{.callback = force_acpi_ht, .ident = "Compaq Workstation W8000",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Compaq"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "Workstation W8000")}},
	{.callback = force_acpi_ht, .ident = "ASUS CUR-DLS",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."),
		     DMI_MATCH(DMI_BOARD_NAME, "CUR-DLS")}},
	{.callback = force_acpi_ht, .ident = "ABIT i440BX-W83977",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "ABIT <http://www.abit.com>"),
		     DMI_MATCH(DMI_BOARD_NAME, "i440BX-W83977 (BP6)")}},
	{.callback = force_acpi_ht, .ident = "IBM Bladecenter",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_BOARD_NAME, "IBM eServer BladeCenter HS20")}},
	{.callback = force_acpi_ht, .ident = "IBM eServer xSeries 360",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "eServer xSeries 360")}},
	{.callback = force_acpi_ht, .ident = "IBM eserver xSeries 330",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "eserver xSeries 330")}},
	{.callback = force_acpi_ht, .ident = "IBM eserver xSeries 440",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "eserver xSeries 440")}},
	{.callback = disable_acpi_irq, .ident = "ASUS A7V",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"), DMI_MATCH(DMI_BOARD_NAME, "<A7V>"),
		     DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007")}},
	{.callback = disable_acpi_irq, .ident = "IBM Thinkpad 600 Series 2645",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2645")}},
	{.callback = disable_acpi_irq, .ident = "IBM Thinkpad 600 Series 2646",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2646")}},
	{.callback = disable_acpi_pci, .ident = "ASUS PR-DLS",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
		     DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"),
		     DMI_MATCH(DMI_BIOS_DATE, "03/21/2003")}},
	{.callback = disable_acpi_pci, .ident = "Acer TravelMate 36x Laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360")}},
	{}
};

// Checked only in acpi_boot_init, just before the MADT pass that reads acpi_skip_timer_override.
static const dmi_system_id acpi_dmi_table_late[] __initconst = {
	{.callback = dmi_ignore_irq0_timer_override, .ident = "HP nx6115 laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6115")}},
	{.callback = dmi_ignore_irq0_timer_override, .ident = "HP NX6125 laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6125")}},
	{.callback = dmi_ignore_irq0_timer_override, .ident = "HP NX6325 laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6325")}},
	{.callback = dmi_ignore_irq0_timer_override, .ident = "HP 6715b laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq 6715b")}},
	{}
};

// ---- The three steps of the architecture set-up ----

extern "C" int __init acpi_boot_table_init(void)
{
	// Comes before the test below because a matching machine may switch ACPI off or down to
	// processor detection here.
	dmi_check_system(acpi_dmi_table);

	if (acpi_disabled && !acpi_ht)
		return 1;

	int error = acpi_table_init();
	if (error) {
		// Without tables nothing later can work, so even the acpi_ht part is given up.
		disable_acpi();
		return error;
	}

	(void)acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);

	error = acpi_blacklisted();
	if (error) {
		// "acpi=force" turns a blacklist hit into success and leaves ACPI enabled; otherwise the
		// error is returned with ACPI off.
		if (acpi_force) {
			printk(KERN_WARNING PREFIX "acpi=force override\n");
			return 0;
		}
		printk(KERN_WARNING PREFIX "Disabling ACPI support\n");
		disable_acpi();
		return error;
	}
	return 0;
}

extern "C" int __init early_acpi_boot_init(void)
{
	if (acpi_disabled && !acpi_ht)
		return 1;
	// Success is returned whatever the MADT held; the outcome shows only in acpi_lapic,
	// smp_found_config and acpi_disabled.
	early_acpi_process_madt();
	return 0;
}

extern "C" int __init acpi_boot_init(void)
{
	// Must run before acpi_process_madt, since the quirk decides whether the IRQ 0 override is
	// recorded or ignored.
	dmi_check_system(acpi_dmi_table_late);

	if (acpi_disabled && !acpi_ht)
		return 1;

	(void)acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	(void)acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);
	acpi_process_madt();
	(void)acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
	return 0;
}

// The local APIC stays on whatever the tables say.
extern "C" int __init acpi_mps_check(void) { return 0; }

// Gives the number of GSIs as one past the highest in use: IO-APICs ending at GSI 23 and 47 yield
// 48. Returns 0 when ACPI did not set up the IO-APICs.
extern "C" int acpi_probe_gsi(void)
{
	if (acpi_disabled || !acpi_ioapic)
		return 0;
	int max_gsi = 0;
	for (int i = 0; i < nr_ioapics; i++) {
		int gsi = mp_gsi_routing[i].gsi_end;
		if (gsi > max_gsi)
			max_gsi = gsi;
	}
	return max_gsi + 1;
}

// In PIC mode the SCI's line must be level-triggered in the chipset's
// edge/level control registers (one bit per ISA IRQ).
extern "C" void __init acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	unsigned int mask = 1u << irq;
	// Joins the two 8-bit registers into one 16-bit map: IRQ 9 has mask 0x200, which is bit 1 of
	// port 0x4d1.
	unsigned int old = inb(0x4d0) | (inb(0x4d1) << 8);
	// With ACPI routing the map starts empty, so every other line becomes edge-triggered; with
	// acpi_noirq the firmware's settings for the other lines are kept.
	unsigned int new_ = acpi_noirq ? old : 0;

	// Any other trigger value leaves the SCI's bit as it is in the starting map.
	switch (trigger) {
	case 1:	/* edge */
		new_ &= ~mask;
		break;
	case 3:	/* level */
		new_ |= mask;
		break;
	}
	if (old == new_)
		return;
	printk(PREFIX "setting ELCR to %04x (from %04x)\n", new_, old);
	outb((u8)new_, 0x4d0);
	outb((u8)(new_ >> 8), 0x4d1);
}

// ---- Boot options ----

static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "off") == 0) {
		disable_acpi();
	} else if (strcmp(arg, "force") == 0) {
		// Also stops the DMI lists and the firmware blacklist from turning ACPI off later, as they
		// test acpi_force.
		acpi_force = 1;
		acpi_ht = 1;
		acpi_disabled = 0;
	} else if (strcmp(arg, "strict") == 0) {
		acpi_strict = 1;
	} else if (strcmp(arg, "ht") == 0) {
		// After "acpi=force", "ht" does not switch ACPI off. Otherwise the flag below must be set
		// after disable_acpi, which clears it.
		if (!acpi_force)
			disable_acpi();
		acpi_ht = 1;
	} else if (strcmp(arg, "rsdt") == 0) {
		acpi_rsdt_forced = 1;
	} else if (strcmp(arg, "noirq") == 0) {
		acpi_noirq = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

static int __init parse_pci(char *arg)
{
	// Other "pci" values are passed over without an error, as is a missing one.
	if (arg && strcmp(arg, "noacpi") == 0)
		acpi_disable_pci();
	return 0;
}
early_param("pci", parse_pci);

static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	// Each word replaces only its own field, so the option can be given twice: "level" stores 3 <<
	// 2 = 12, and "low" then adds 3, giving 15.
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_MADT_TRIGGER_EDGE << 2));
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_MADT_TRIGGER_LEVEL << 2));
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_HIGH);
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_LOW);
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

static int __init parse_acpi_skip_timer_override(char *arg)
{
	// The argument is not looked at: naming the option is enough. The DMI quirk for the IRQ 0
	// override sets the same flag.
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *arg)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);
