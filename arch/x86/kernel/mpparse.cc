// The MP configuration table: found in low memory, checked, and turned into
// the processor list and the IO-APIC and interrupt-source tables when the
// MADT did not supply them (always so with "acpi=off"); a default
// configuration when the firmware names one; and, on request, the table
// rewritten at the end of boot with the PCI routing the kernel found.
#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/fixmap.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/mpspec.h"
#include "asm/page.h"
#include "asm/stacktrace.h"
#include "vorix/cmdline.h"
#include "asm/x86_init.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/hexdump.h"
#include "vorix/init.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
// Set by either boot option; without it update_mp_table does nothing.
int enable_update_mptable;
static int alloc_mptable;
// Physical address of the buffer for a relocated table; 0 means the table is rewritten where it
// is.
static unsigned long mpc_new_phys;
// Bytes reserved for the new table, which also limits its growth; alloc_mptable= replaces the
// default.
static unsigned long mpc_new_length = 4096;
// Set by smp_scan_config and used by the later readers, so the search must run before them.
static mpf_intel *mpf_found;
extern int pci_routeirq;
}

// The sum of the bytes modulo 256. A valid structure includes a checksum byte that makes this 0.
static int mpf_checksum(const u8 *mp, unsigned long len)
{
	int sum = 0;
	while (len--)
		sum += *mp++;
	return sum & 0xff;
}

// ---- Entries ----

extern "C" int default_mpc_apic_id(mpc_cpu *m) { return m->apicid; }
extern "C" void default_smp_read_mpc_oem(mpc_table *) {}
// str needs at least 7 bytes: the type field is 6 characters, padded with blanks and not
// terminated.
extern "C" void default_mpc_oem_bus_info(mpc_bus *m, char *str)
{
	memcpy(str, m->bustype, 6);
	str[6] = 0;
	apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->busid, str);
}

static void __init MP_processor_info(mpc_cpu *m)
{
	// A disabled processor is only counted; it gets no CPU number.
	if (!(m->cpuflag & CPU_ENABLED)) {
		disabled_cpus++;
		return;
	}
	int apicid = x86_init.mpparse.mpc_apic_id ? x86_init.mpparse.mpc_apic_id(m) : m->apicid;
	const char *bootup = "";
	if (m->cpuflag & CPU_BOOTPROCESSOR) {
		bootup = " (Bootup-CPU)";
		boot_cpu_physical_apicid = m->apicid;
	}
	printk(KERN_INFO "Processor #%d%s\n", m->apicid, bootup);
	generic_processor_info(apicid, m->apicver);
}

static void __init MP_bus_info(mpc_bus *m)
{
	char str[7];
	x86_init.mpparse.mpc_oem_bus_info(m, str);
	// The bus is marked as not PCI first, and the bit is cleared again for PCI. Bus 70 is word 1,
	// bit 6. Types other than ISA and PCI, EISA included, keep the mark and cause a warning.
	__atomic_fetch_or(&mp_bus_not_pci[m->busid / 64], 1UL << (m->busid % 64), __ATOMIC_SEQ_CST);
	if (!strncmp(str, "ISA", 3))
		return;
	if (!strncmp(str, "PCI", 3)) {
		if (x86_init.mpparse.mpc_oem_pci_bus)
			x86_init.mpparse.mpc_oem_pci_bus(m);
		__atomic_fetch_and(&mp_bus_not_pci[m->busid / 64], ~(1UL << (m->busid % 64)), __ATOMIC_SEQ_CST);
		return;
	}
	printk(KERN_WARNING "Unknown bustype %s - ignoring\n", str);
}

static void __init MP_ioapic_info(mpc_ioapic *m)
{
	if (!(m->flags & MPC_APIC_USABLE))
		return;
	printk(KERN_INFO "I/O APIC #%d Version %d at 0x%X.\n", m->apicid, m->apicver, m->apicaddr);
	// nr_ioapics is both the count and the next free index, so a full array must stop here before
	// the store below.
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_ERR "ERROR: Max # of I/O APICs (%d) exceeded (found %d)\n", MAX_IO_APICS, nr_ioapics);
		panic("Recompile kernel with bigger MAX_IO_APICS!\n");
	}
	if (!m->apicaddr) {
		printk(KERN_ERR "WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
		return;
	}
	mp_ioapics[nr_ioapics++] = *m;
}

static void print_mp_irq_info(const mpc_intsrc *m)
{
	// irqflag holds the polarity in bits 0-1 and the trigger mode in bits 2-3: 13 prints as pol 1,
	// trig 3.
	apic_printk(APIC_VERBOSE,
		    "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq, m->dstapic,
		    m->dstirq);
}

static void __init MP_intsrc_info(mpc_intsrc *m)
{
	print_mp_irq_info(m);
	save_mp_irq(m);
}

static void __init MP_lintsrc_info(mpc_lintsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid, m->srcbusirq, m->destapic,
		    m->destapiclint);
}

// ---- The table ----

static int __init smp_check_mpc(mpc_table *mpc, char *oem, char *str)
{
	// Returns 1 for a usable table and 0 otherwise. oem must hold 9 bytes and str 13, for the
	// terminators added to the fixed-width fields.
	if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
		printk(KERN_ERR "MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0], mpc->signature[1],
		       mpc->signature[2], mpc->signature[3]);
		return 0;
	}
	// Reads all mpc->length bytes, so the caller must have mapped the whole table, not only its
	// header.
	if (mpf_checksum((const u8 *)mpc, mpc->length)) {
		printk(KERN_ERR "MPTABLE: checksum error!\n");
		return 0;
	}
	if (mpc->spec != 0x01 && mpc->spec != 0x04) {
		printk(KERN_ERR "MPTABLE: bad table version (%d)!!\n", mpc->spec);
		return 0;
	}
	if (!mpc->lapic) {
		printk(KERN_ERR "MPTABLE: null local APIC address!\n");
		return 0;
	}
	memcpy(oem, mpc->oem, 8);
	oem[8] = 0;
	printk(KERN_INFO "MPTABLE: OEM ID: %s\n", oem);
	memcpy(str, mpc->productid, 12);
	str[12] = 0;
	printk(KERN_INFO "MPTABLE: Product ID: %s\n", str);
	printk(KERN_INFO "MPTABLE: APIC at: 0x%X\n", mpc->lapic);
	return 1;
}

static void __init smp_dump_mptable(mpc_table *mpc, const u8 *mpt)
{
	printk(KERN_ERR "Your mptable is wrong, contact your HW vendor!\ntype %x\n", *mpt);
	print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, 1);
}

// Bytes of an entry of this type; 0 for a type the walks do not know.
static unsigned long __init mpc_entry_size(u8 type)
{
	// 0 lets an unknown type pass mpc_entry_fits, so that the default case of each walk reports
	// it.
	switch (type) {
	case MP_PROCESSOR:
		return sizeof(mpc_cpu);
	case MP_BUS:
	case MP_IOAPIC:
	case MP_INTSRC:
	case MP_LINTSRC:
		return 8;
	default:
		return 0;
	}
}

// An entry that runs past the base table is as wrong as an unknown one:
// its fields would be read (or rewritten) beyond the table.
static bool __init mpc_entry_fits(mpc_table *mpc, const u8 *mpt, unsigned long count)
{
	// With a length of 100, an 8-byte entry at offset 96 would end at 104 and is refused.
	if (count + mpc_entry_size(*mpt) <= mpc->length)
		return true;
	smp_dump_mptable(mpc, mpt);
	return false;
}

static int __init smp_read_mpc(mpc_table *mpc, unsigned early)
{
	char str[16], oem[10];
	if (!smp_check_mpc(mpc, oem, str))
		return 0;
	// An address from the MADT takes precedence over this table's.
	if (!acpi_lapic)
		mp_lapic_addr = mpc->lapic;
	// The early pass wants only the local APIC address and registers nothing.
	if (early)
		return 1;
	if (mpc->oemptr && x86_init.mpparse.smp_read_mpc_oem)
		x86_init.mpparse.smp_read_mpc_oem(mpc);

	// count and mpt advance together: the offset decides when to stop, the pointer is what gets
	// read.
	unsigned long count = sizeof(*mpc);
	u8 *mpt = (u8 *)mpc + count;
	while (count < mpc->length) {
		// Leaves the loop; entries registered so far are kept.
		if (!mpc_entry_fits(mpc, mpt, count))
			break;
		switch (*mpt) {
		case MP_PROCESSOR:
			// Processors known from the MADT are not registered twice, but the entry still has to
			// be stepped over.
			if (!acpi_lapic)
				MP_processor_info((mpc_cpu *)mpt);
			mpt += sizeof(mpc_cpu);
			count += sizeof(mpc_cpu);
			break;
		case MP_BUS:
			MP_bus_info((mpc_bus *)mpt);
			mpt += sizeof(mpc_bus);
			count += sizeof(mpc_bus);
			break;
		case MP_IOAPIC:
			MP_ioapic_info((mpc_ioapic *)mpt);
			mpt += sizeof(mpc_ioapic);
			count += sizeof(mpc_ioapic);
			break;
		case MP_INTSRC:
			MP_intsrc_info((mpc_intsrc *)mpt);
			mpt += sizeof(mpc_intsrc);
			count += sizeof(mpc_intsrc);
			break;
		case MP_LINTSRC:
			MP_lintsrc_info((mpc_lintsrc *)mpt);
			mpt += sizeof(mpc_lintsrc);
			count += sizeof(mpc_lintsrc);
			break;
		default:
			smp_dump_mptable(mpc, mpt);
			// The break leaves only the switch; a count beyond the length is what ends the loop.
			count = mpc->length + 1;
			break;
		}
	}
	if (!num_processors)
		printk(KERN_ERR "MPTABLE: no processors registered!\n");
	// Doubles as the status: with no processors the caller sees 0 and treats the table as bad.
	return num_processors;
}

// ---- Default configurations ----

static int __init ELCR_trigger(unsigned int irq)
{
	// The edge/level register has one bit per IRQ over two ports. IRQ 11 is bit 3 of port 0x4d1; a
	// set bit means level-triggered.
	unsigned int port = 0x4d0 + (irq >> 3);
	return (inb((u16)port) >> (irq & 7)) & 1;
}

extern "C" void __init construct_default_ioirq_mptable(int mpc_default_type)
{
	mpc_intsrc intsrc = {};
	int ELCR_fallback = 0;
	intsrc.type = MP_INTSRC;
	intsrc.irqflag = 0;
	intsrc.srcbus = 0;
	// The first IO-APIC must already be registered, as its ID is the destination of each entry.
	intsrc.dstapic = mp_ioapics[0].apicid;
	intsrc.irqtype = mp_INT;

	if (mpc_default_type == 5) {
		printk(KERN_INFO "ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		// These ISA interrupts are always edge-triggered, so a level bit on one shows that the
		// register holds no real data.
		if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
			printk(KERN_ERR "ELCR contains invalid data... not using ELCR\n");
		} else {
			printk(KERN_INFO "Using ELCR to identify PCI interrupts\n");
			ELCR_fallback = 1;
		}
	}
	for (int i = 0; i < 16; i++) {
		switch (mpc_default_type) {
		case 2:
			if (i == 0 || i == 13)
				continue;	/* IRQ0 & IRQ13 not connected */
			// Type 2 also leaves out IRQ 2, through the default case.
			[[fallthrough]];
		default:
			if (i == 2)
				continue;	/* IRQ2 is never connected */
		}
		// 13 is binary 1101: polarity 01, active high, and trigger 11, level. 0 means the bus
		// default.
		intsrc.irqflag = (u16)(ELCR_fallback && ELCR_trigger((unsigned)i) ? 13 : 0);
		intsrc.srcbusirq = (u8)i;
		// IRQ 0 goes to pin 2, which is free because IRQ 2 is skipped; the others use the pin of
		// their own number.
		intsrc.dstirq = (u8)(i ? i : 2);
		MP_intsrc_info(&intsrc);
	}
	// A last entry passes the legacy interrupt controller's output through pin 0.
	intsrc.irqtype = mp_ExtINT;
	intsrc.srcbusirq = 0;
	intsrc.dstirq = 0;
	intsrc.irqflag = 0;
	MP_intsrc_info(&intsrc);
}

static void __init construct_default_ISA_mptable(int mpc_default_type)
{
	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

	mpc_cpu processor = {};
	processor.type = MP_PROCESSOR;
	// Types above 4 describe the later APIC generation and, further down, a second bus of type
	// PCI.
	processor.apicver = (u8)(mpc_default_type > 4 ? 0x10 : 0x01);
	processor.cpuflag = CPU_ENABLED;
	// Packed as in the CPUID signature: family 6, model 15, stepping 11 give 0x6fb.
	processor.cpufeature = ((u32)boot_cpu_data.family << 8) | ((u32)boot_cpu_data.model << 4) |
			       boot_cpu_data.stepping;
	processor.featureflag = boot_cpu_data.capability[0];
	// The default configurations have two processors, with APIC IDs 0 and 1.
	for (int i = 0; i < 2; i++) {
		processor.apicid = (u8)i;
		MP_processor_info(&processor);
	}

	mpc_bus bus = {};
	bus.type = MP_BUS;
	bus.busid = 0;
	switch (mpc_default_type) {
	default:
		printk(KERN_ERR "???\nUnknown standard configuration %d\n", mpc_default_type);
		// An unknown number is reported and then treated as ISA.
		[[fallthrough]];
	case 1:
	case 5:
		memcpy(bus.bustype, "ISA   ", 6);
		break;
	case 2:
	case 6:
	case 3:
		memcpy(bus.bustype, "EISA  ", 6);
		break;
	case 4:
	case 7:
		memcpy(bus.bustype, "MCA   ", 6);
		break;
	}
	MP_bus_info(&bus);
	if (mpc_default_type > 4) {
		bus.busid = 1;
		memcpy(bus.bustype, "PCI   ", 6);
		MP_bus_info(&bus);
	}

	mpc_ioapic ioapic = {};
	ioapic.type = MP_IOAPIC;
	// The first ID after those of the two processors.
	ioapic.apicid = 2;
	ioapic.apicver = (u8)(mpc_default_type > 4 ? 0x10 : 0x01);
	ioapic.flags = MPC_APIC_USABLE;
	ioapic.apicaddr = 0xfec00000;
	// Has to come before construct_default_ioirq_mptable, which reads the ID back from
	// mp_ioapics[0].
	MP_ioapic_info(&ioapic);

	construct_default_ioirq_mptable(mpc_default_type);

	mpc_lintsrc lintsrc = {};
	lintsrc.type = MP_LINTSRC;
	lintsrc.srcbusid = 0;
	lintsrc.srcbusirq = 0;
	lintsrc.destapic = 0xff;	/* all local APICs */
	// The index is also the pin: LINT0 gets ExtINT, LINT1 gets NMI.
	for (int linttypes[2] = {mp_ExtINT, mp_NMI}, i = 0; i < 2; i++) {
		lintsrc.irqtype = (u8)linttypes[i];
		lintsrc.destapiclint = (u8)i;
		MP_lintsrc_info(&lintsrc);
	}
}

// ---- Reading ----

extern "C" void __init default_get_smp_config(unsigned int early)
{
	mpf_intel *mpf = mpf_found;
	if (!mpf)
		return;
	// The early pass is only after the local APIC address, which the MADT has supplied.
	if (acpi_lapic && early)
		return;
	// The MADT already gave every processor and IO-APIC.
	if (acpi_lapic && acpi_ioapic)
		return;

	printk(KERN_INFO "Intel MultiProcessor Specification v1.%d\n", mpf->specification);
	if (mpf->feature1) {
		printk(KERN_INFO "Default MP configuration #%d\n", mpf->feature1);
		construct_default_ISA_mptable(mpf->feature1);
	} else if (mpf->physptr) {
		// The length is known only from the header, so one page is mapped to read it and then the
		// whole table. size is kept in a local because the first mapping is gone by then.
		auto *mpc = (mpc_table *)early_ioremap(mpf->physptr, PAGE_SIZE);
		unsigned long size = mpc->length;
		early_iounmap(mpc, PAGE_SIZE);
		mpc = (mpc_table *)early_ioremap(mpf->physptr, size);
		if (!smp_read_mpc(mpc, early)) {
			early_iounmap(mpc, size);
			smp_found_config = 0;
			printk(KERN_ERR "BIOS bug, MP table errors detected!...\n");
			printk(KERN_ERR "... disabling SMP support. (tell your hw vendor)\n");
			return;
		}
		early_iounmap(mpc, size);
		// The early pass has read no entries, so the test for missing interrupt entries below
		// would wrongly succeed.
		if (early)
			return;
		// Without interrupt entries, bus 0 is declared ISA and given the standard routing. Type 0
		// skips only IRQ 2 and does not consult the ELCR.
		if (!mp_irq_entries) {
			printk(KERN_ERR "BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
			mpc_bus bus = {};
			bus.type = MP_BUS;
			bus.busid = 0;
			memcpy(bus.bustype, "ISA   ", 6);
			MP_bus_info(&bus);
			construct_default_ioirq_mptable(0);
		}
	} else {
		// A floating pointer with neither a table nor a default number
		// describes nothing usable.
		printk(KERN_ERR "BIOS bug, MP table errors detected!...\n");
		printk(KERN_ERR "... disabling SMP support. (tell your hw vendor)\n");
		smp_found_config = 0;
		return;
	}
	if (!early)
		printk(KERN_INFO "Processors: %d\n", num_processors);
}

// ---- Search ----

static void __init smp_reserve_memory(mpf_intel *mpf)
{
	// Both the pointer structure and the table are read again later, so the memory must not be
	// handed out in between.
	reserve_early(__pa(mpf), __pa(mpf) + sizeof(*mpf), "MP-table mpf");
	if (!mpf->physptr)
		return;
	auto *mpc = (mpc_table *)early_ioremap(mpf->physptr, PAGE_SIZE);
	unsigned long size = mpc->length;
	early_iounmap(mpc, PAGE_SIZE);
	apic_printk(APIC_VERBOSE, "  mpc: %lx-%lx\n", (unsigned long)mpf->physptr,
		    (unsigned long)mpf->physptr + size);
	reserve_early(mpf->physptr, mpf->physptr + size, "MP-table mpc");
}

// length must be a multiple of 16: it is unsigned, and the subtraction below would otherwise wrap
// past 0 instead of ending the loop.
static int __init smp_scan_config(unsigned long base, unsigned long length, unsigned reserve)
{
	auto *bp = (u32 *)__va(base);
	apic_printk(APIC_VERBOSE, "Scan SMP from %p for %ld bytes.\n", (void *)bp, length);
	while (length > 0) {
		auto *mpf = (mpf_intel *)bp;
		// The signature alone could occur by chance, so the length (1, in units of 16 bytes), the
		// checksum and the version must agree too.
		if (!memcmp(mpf->signature, "_MP_", 4) && mpf->length == 1 && !mpf_checksum((u8 *)bp, 16) &&
		    (mpf->specification == 1 || mpf->specification == 4)) {
			smp_found_config = 1;
			mpf_found = mpf;
			printk(KERN_INFO "found SMP MP-table at [%p] %llx\n", (void *)mpf,
			       (unsigned long long)__pa(mpf));
			if (reserve)
				smp_reserve_memory(mpf);
			return 1;
		}
		// bp points to 4-byte words, so this is a step of 16 bytes, the alignment of the
		// structure.
		bp += 4;
		length -= 16;
	}
	return 0;
}

extern "C" void __init default_find_smp_config(unsigned int reserve)
{
	// The first KiB, the last KiB of 640 KiB base memory (0x9fc00) and the BIOS area from 0xF0000
	// are tried in turn; the first hit ends the search.
	if (smp_scan_config(0x0, 0x400, reserve) || smp_scan_config(639 * 0x400, 0x400, reserve) ||
	    smp_scan_config(0xF0000, 0x10000, reserve))
		return;
	// The BIOS keeps the real-mode segment of its extended data area here. Segment 0x9fc0 becomes
	// address 0x9fc00; 0 means there is none.
	unsigned long address = *(u16 *)__va(0x40E);
	address <<= 4;
	if (address)
		smp_scan_config(address, 0x400, reserve);
}

// ---- Rewriting the table ----

static int __init get_MP_intsrc_index(const mpc_intsrc *m, unsigned long *irq_used)
{
	// Only INT entries with flags 0x0f, active low and level-triggered as PCI uses them, are
	// matched. The result is a record index, 0 for an entry to leave alone, or -1 for one that has
	// no free match and can be reused.
	if (m->irqtype != mp_INT || m->irqflag != 0x0f)
		return 0;
	for (int i = 0; i < mp_irq_entries; i++) {
		if (mp_irqs[i].irqtype != mp_INT || mp_irqs[i].irqflag != 0x0f)
			continue;
		if (mp_irqs[i].srcbus != m->srcbus || mp_irqs[i].srcbusirq != m->srcbusirq)
			continue;
		// A second table entry for the same source is a duplicate, so its slot can be reused.
		if (test_bit((unsigned)i, irq_used))
			return -1;	/* already claimed */
		__set_bit((unsigned)i, irq_used);
		return i;
	}
	return -1;
}

#define SPARE_SLOT_NUM 20
// Table entries that matched no record, used as a stack of slots for records the table lacks.
static mpc_intsrc *m_spare[SPARE_SLOT_NUM];

// Works in two passes: the first updates entries that match a record and collects spare ones, the
// second places records no entry claimed. mpc_new_phys_ is 0 when the table is rewritten in place.
static int __init replace_intsrc_all(mpc_table *mpc, unsigned long mpc_new_phys_, unsigned long mpc_new_len)
{
	// One bit per record of mp_irqs, set once an entry has claimed it. Being static it starts out
	// zero, and nothing clears it afterwards.
	static unsigned long irq_used[MAX_IRQ_SOURCES / 64];
	int nr_m_spare = 0;
	unsigned long count = sizeof(*mpc);
	u8 *mpt = (u8 *)mpc + count;

	printk(KERN_INFO "mpc_length %x\n", mpc->length);
	while (count < mpc->length) {
		if (!mpc_entry_fits(mpc, mpt, count))
			goto out;
		switch (*mpt) {
		case MP_PROCESSOR:
			mpt += sizeof(mpc_cpu);
			count += sizeof(mpc_cpu);
			break;
		case MP_BUS:
		case MP_IOAPIC:
		case MP_LINTSRC:
			mpt += 8;
			count += 8;
			break;
		case MP_INTSRC: {
			auto *m = (mpc_intsrc *)mpt;
			apic_printk(APIC_VERBOSE, "OLD ");
			print_mp_irq_info(m);
			int i = get_MP_intsrc_index(m, irq_used);
			if (i > 0) {
				*m = mp_irqs[i];
				apic_printk(APIC_VERBOSE, "NEW ");
				print_mp_irq_info(m);
			} else if (!i) {
				/* claimed record 0 or another type: keep it */
			} else if (nr_m_spare < SPARE_SLOT_NUM) {
				// When the array is full, further unmatched entries simply stay as they are.
				m_spare[nr_m_spare++] = m;
			}
			mpt += sizeof(mpc_intsrc);
			count += sizeof(mpc_intsrc);
			break;
		}
		default:
			smp_dump_mptable(mpc, mpt);
			goto out;
		}
	}
	for (int i = 0; i < mp_irq_entries; i++) {
		// Already written by the first pass.
		if (test_bit((unsigned)i, irq_used))
			continue;
		if (mp_irqs[i].irqtype != mp_INT || mp_irqs[i].irqflag != 0x0f)
			continue;
		if (nr_m_spare > 0) {
			apic_printk(APIC_VERBOSE, "*NEW* found\n");
			// nr_m_spare is the count, so it is lowered first to index the last slot.
			nr_m_spare--;
			*m_spare[nr_m_spare] = mp_irqs[i];
			m_spare[nr_m_spare] = nullptr;
		} else {
			// Appending is possible only in the reserved buffer, since what follows a table in
			// place is not known to be free. At offset 4092 of 4096 an 8-byte entry no longer
			// fits.
			if (!mpc_new_phys_ || count + sizeof(mpc_intsrc) > mpc_new_len) {
				printk(KERN_WARNING "update_mptable: No spare slots (length: %x)\n", (unsigned)count);
				dump_stack();
				goto out;
			}
			auto *m = (mpc_intsrc *)mpt;
			*m = mp_irqs[i];
			m->irqtype = mp_INT;
			m->irqflag = 0x0f;
			// The length must grow with each entry, or the checksum and later readers would miss
			// it.
			mpc->length = (u16)(mpc->length + sizeof(mpc_intsrc));
			count += sizeof(mpc_intsrc);
			mpt += sizeof(mpc_intsrc);
		}
		print_mp_irq_info(&mp_irqs[i]);
	}
out:
	// Reached on errors too, since entries may have changed by then. The old byte is zeroed first
	// so that it does not count; a sum of 0x3a then stores 0xc6, making the total 0.
	mpc->checksum = 0;
	mpc->checksum = (char)-mpf_checksum((const u8 *)mpc, mpc->length);
	return 0;
}

static int __init update_mp_table(void)
{
	if (!enable_update_mptable)
		return 0;
	mpf_intel *mpf = mpf_found;
	// A default configuration has no table to rewrite.
	if (!mpf || mpf->feature1 || !mpf->physptr)
		return 0;
	auto *mpc = (mpc_table *)__va(mpf->physptr);
	char str[16], oem[10];
	if (!smp_check_mpc(mpc, oem, str))
		return 0;
	printk(KERN_INFO "mpf: %llx\n", (unsigned long long)__pa(mpf));
	printk(KERN_INFO "physptr: %x\n", mpf->physptr);

	// A reserved buffer too small for the existing table is given up in favour of rewriting in
	// place.
	if (mpc_new_phys && mpc->length > mpc_new_length) {
		mpc_new_phys = 0;
		printk(KERN_INFO "mpc_new_length is %ld, please use alloc_mptable=8k\n", mpc_new_length);
	}
	if (!mpc_new_phys) {
		// A table in ROM keeps its checksum byte whatever is written.
		char old = mpc->checksum;
		// Probes for write access: in writable memory the sums with 0xff and with 0 differ, while
		// equal sums mean the writes had no effect.
		mpc->checksum = (char)0xff;
		int a = mpf_checksum((const u8 *)mpc, mpc->length);
		mpc->checksum = 0;
		int b = mpf_checksum((const u8 *)mpc, mpc->length);
		if (a == b) {
			printk(KERN_INFO "mpc is readonly, please try alloc_mptable instead\n");
			mpc->checksum = old;
			return 0;
		}
		mpc->checksum = old;
		printk(KERN_INFO "use in-positon replacing\n");
	} else {
		// mpc was computed from the old address above, so the copy below still reads the old
		// table.
		mpf->physptr = (u32)mpc_new_phys;
		auto *mpc_new = (mpc_table *)__va(mpc_new_phys);
		memcpy(mpc_new, mpc, mpc->length);
		mpc = mpc_new;
		// Reading back another value means the pointer structure is in ROM. A copy then goes to
		// 0x3f0, the last 16-byte slot of the first KiB, the range default_find_smp_config scans
		// first.
		if (mpf->physptr != mpc_new_phys) {
			auto *mpf_new = (mpf_intel *)__va(0x3f0);
			memcpy(mpf_new, mpf, 16);
			mpf = mpf_new;
			mpf->physptr = (u32)mpc_new_phys;
			printk(KERN_INFO "mpf new: %x\n", 0x3f0);
		}
		// The address changed, so the structure's own 16-byte checksum must be renewed or a scan
		// would reject it.
		mpf->checksum = 0;
		mpf->checksum = (u8)-mpf_checksum((const u8 *)mpf, 16);
		printk(KERN_INFO "physptr new: %x\n", mpf->physptr);
	}
	replace_intsrc_all(mpc, mpc_new_phys, mpc_new_length);
	return 0;
}
// Runs late so that mp_irqs already holds the routing found during boot.
late_initcall(update_mp_table);

extern "C" void __init early_reserve_e820_mpc_new(void)
{
	// Needs the boot options parsed first, as they set both flags and the length.
	if (enable_update_mptable && alloc_mptable) {
		u64 start = find_e820_area(0x6000, 0x100000, mpc_new_length, 4);
		// ~0 means no room was found below 1 MiB; mpc_new_phys then stays 0 and the table is
		// rewritten in place.
		if (start != ~0ULL) {
			reserve_early(start, start + mpc_new_length, "MPC_NEW");
			mpc_new_phys = (unsigned long)start;
		}
	}
}

static int __init update_mptable_setup(char *)
{
	enable_update_mptable = 1;
	pci_routeirq = 1;
	return 0;
}
early_param("update_mptable", update_mptable_setup);

static int __init parse_alloc_mptable_opt(char *p)
{
	// Asking for a new buffer implies asking for the update.
	enable_update_mptable = 1;
	pci_routeirq = 1;
	alloc_mptable = 1;
	// The option without a value keeps the default 4096 bytes; alloc_mptable=8k gives 8192.
	if (!p)
		return 0;
	mpc_new_length = (unsigned long)memparse(p, &p);
	return 0;
}
early_param("alloc_mptable", parse_alloc_mptable_opt);
