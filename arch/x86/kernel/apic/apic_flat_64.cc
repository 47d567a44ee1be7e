// The two APIC drivers: "flat" (logical flat delivery, one bit of an 8-bit
// logical destination per processor) and "physical flat" (one message per
// processor, by APIC ID), and the choice between them.
#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/cpumask.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// ---- Shared operations ----

static const cpumask *online_cpus(void) { return cpu_online_mask; }

// Inverse of flat_get_apic_id: the ID sits in bits 24 to 31 of the register, so ID 5 becomes
// 0x05000000. An ID above 0xFF would spill out of the field that flat_get_apic_id reads back.
extern "C" unsigned long set_apic_id(unsigned int id) { return (unsigned long)id << 24; }

static unsigned int flat_get_apic_id(unsigned long x) { return (unsigned int)((x >> 24) & 0xFF); }

static int flat_apic_id_registered(void)
{
	// Looks up the ID that the running processor reads from its own local APIC, so the answer
	// concerns the caller and no other processor. Both drivers use this check.
	return physid_isset((int)read_apic_id_reg(), &phys_cpu_present_map);
}

// Every processor takes one bit of the flat logical destination.
static void flat_init_apic_ldr(void)
{
	// The logical ID comes from the processor number, not the APIC ID: processor 3 takes 1 << 3 =
	// 0x08. That is what lets the senders below use the low byte of a cpumask directly as a
	// destination.
	unsigned long num = (unsigned long)smp_processor_id();
	unsigned long id = 1UL << num;
	// Selects the flat model, in which the logical ID is compared bit by bit with a message's
	// destination.
	apic_write(APIC_DFR, (u32)APIC_DFR_FLAT);
	// The old logical ID is cleared before the new one is ORed in. A leftover bit would make this
	// processor accept messages meant for another one as well.
	unsigned long val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
	val |= SET_APIC_LOGICAL_ID(id);
	apic_write(APIC_LDR, (u32)val);
}

// Shifting drops the bits that number threads and cores inside a package: with index_msb 3, APIC
// IDs 8 to 15 all give package 1.
static int flat_phys_pkg_id(int initial_apic_id, int index_msb) { return initial_apic_id >> index_msb; }

// vSMP boxes number packages by the running processor's APIC ID.
extern "C" int apicid_phys_pkg_id(int initial_apic_id, int index_msb)
{
	// The passed ID is ignored, so the result describes the calling processor. A caller that wants
	// another processor's package has to run on that processor.
	return (int)(read_apic_id_reg() >> index_msb);
}

// The topology code asks the driver for package numbers.
extern "C" int apic_phys_pkg_id(int cpuid_apic, int index_msb) { return apic->phys_pkg_id(cpuid_apic, index_msb); }

// A vector is allocated on every processor at once in logical mode.
static void flat_vector_allocation_domain(int cpu, cpumask *retmask)
{
	cpumask_clear(retmask);
	// Sets one bit per configured processor in the first word and nothing above: with NR_CPUS at 8
	// the word is 0xFF. The cpu argument plays no part, since the domain is the same for each
	// processor.
	cpumask_bits(retmask)[0] = BITMAP_LAST_WORD_MASK(NR_CPUS);
}

// Needs no lookup, because flat_init_apic_ldr gave processor n the bit n: a mask of processors 0
// and 2 is already the destination 0x05. The field has room for processors 0 to 7.
static unsigned int default_cpu_mask_to_apicid(const cpumask *mask) { return (unsigned int)(cpumask_bits(mask)[0] & 0xFF); }

static unsigned int default_cpu_mask_to_apicid_and(const cpumask *m1, const cpumask *m2)
{
	// The online mask keeps a stopped processor out of the destination: 0x0F and 0x06 with 0x03
	// online leave 0x02. An empty intersection gives 0, which addresses no processor, where the
	// physical driver returns BAD_APICID.
	unsigned long bits = cpumask_bits(m1)[0] & cpumask_bits(m2)[0] & cpumask_bits(cpu_online_mask)[0];
	return (unsigned int)(bits & 0xFF);
}

extern "C" void default_inquire_remote_apic(int apicid);

// ---- Flat: logical delivery ----

static void flat_send_IPI_mask(const cpumask *mask, int vector)
{
	unsigned long flags;
	// The interrupt command register is written in two halves, destination and then command. An
	// interrupt handler that sent its own message in between would change the destination, so
	// interrupts stay off for the whole send.
	local_irq_save(flags);
	__default_send_IPI_dest_field((unsigned int)(cpumask_bits(mask)[0] & 0xFF), vector, APIC_DEST_LOGICAL);
	local_irq_restore(flags);
}

static void flat_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	// Clears the sender's bit: mask 0x0F sent from processor 2 becomes 0x0B. The result can be 0,
	// a case that flat_send_IPI_allbutself rules out before it calls here.
	unsigned long m = cpumask_bits(mask)[0] & ~(1UL << smp_processor_id());
	unsigned long flags;
	local_irq_save(flags);
	__default_send_IPI_dest_field((unsigned int)(m & 0xFF), vector, APIC_DEST_LOGICAL);
	local_irq_restore(flags);
}

// Not the all-but-self shorthand: it would reach processors that are
// offline too.
static void flat_send_IPI_allbutself(int vector)
{
	unsigned long online = cpumask_bits(cpu_online_mask)[0];
	unsigned long self = 1UL << smp_processor_id();
	// With this processor alone online, the destination would come out as 0, so nothing is sent.
	if (online & ~self)
		flat_send_IPI_mask_allbutself(cpu_online_mask, vector);
}

static void flat_send_IPI_all(int vector)
{
	// An NMI goes to the online processors by mask, because the all-including-self shorthand also
	// reaches those that are offline. Other vectors take the shorthand, which needs no
	// destination.
	if (vector == NMI_VECTOR)
		flat_send_IPI_mask(cpu_online_mask, vector);
	else
		__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector, apic->dest_logical);
}

// Accepts every system, but default_acpi_madt_oem_check doesn't ask it: apic_flat is the starting
// value of apic and is absent from apic_probe.
static int flat_acpi_madt_oem_check(char *oem_id, char *oem_table_id) { return 1; }

// Logical destinations with lowest-priority delivery let a device interrupt name several
// processors and leave the hardware to pick one. This depends on flat_vector_allocation_domain,
// which reserves the vector on all of them.
struct apic apic_flat = {
	.name = "flat",
	.probe = nullptr,
	.acpi_madt_oem_check = flat_acpi_madt_oem_check,
	.apic_id_registered = flat_apic_id_registered,
	.irq_delivery_mode = 1,	/* lowest priority */
	.irq_dest_mode = 1,	/* logical */
	.target_cpus = online_cpus,
	.disable_esr = 0,
	.dest_logical = APIC_DEST_LOGICAL,
	.check_apicid_used = nullptr,
	.check_apicid_present = nullptr,
	.vector_allocation_domain = flat_vector_allocation_domain,
	.init_apic_ldr = flat_init_apic_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.multi_timer_check = nullptr,
	.apicid_to_node = nullptr,
	.cpu_to_logical_apicid = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.setup_portio_remap = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.enable_apic_mode = nullptr,
	.phys_pkg_id = flat_phys_pkg_id,
	.mps_oem_check = nullptr,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = set_apic_id,
	.apic_id_mask = 0xFFUL << 24,
	.cpu_mask_to_apicid = default_cpu_mask_to_apicid,
	.cpu_mask_to_apicid_and = default_cpu_mask_to_apicid_and,
	.send_IPI_mask = flat_send_IPI_mask,
	.send_IPI_mask_allbutself = flat_send_IPI_mask_allbutself,
	.send_IPI_allbutself = flat_send_IPI_allbutself,
	.send_IPI_all = flat_send_IPI_all,
	.send_IPI_self = apic_send_IPI_self,
	.wakeup_secondary_cpu = nullptr,
	.trampoline_phys_low = 0x467,
	.trampoline_phys_high = 0x469,
	.wait_for_init_deassert = nullptr,
	.smp_callin_clear_local_apic = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,
	.read = native_apic_mem_read,
	.write = native_apic_mem_write,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
};

// ---- Physical flat: one message per processor ----

static unsigned int first_apicid_of(unsigned long bits)
{
	// The lowest-numbered processor in the set wins: bits 0x0C give the APIC ID of processor 2.
	// The ID is looked up because it need not equal the processor number.
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (bits & (1UL << cpu))
			return per_cpu(x86_cpu_to_apicid, cpu);
	// An empty set needs a value of its own, since 0 is a valid APIC ID.
	return BAD_APICID;
}

// A physical destination names a single processor, so a wider mask is narrowed to its first
// member.
static unsigned int physflat_cpu_mask_to_apicid(const cpumask *mask) { return first_apicid_of(cpumask_bits(mask)[0]); }

static unsigned int physflat_cpu_mask_to_apicid_and(const cpumask *m1, const cpumask *m2)
{
	return first_apicid_of(cpumask_bits(m1)[0] & cpumask_bits(m2)[0] & cpumask_bits(cpu_online_mask)[0]);
}

static void physflat_vector_allocation_domain(int cpu, cpumask *retmask)
{
	cpumask_clear(retmask);
	// One processor is enough, as a physical interrupt arrives at one place. The same vector
	// number stays free for other lines on the other processors.
	cpumask_set_cpu((unsigned)cpu, retmask);
}

static void physflat_send_mask(unsigned long bits, int vector)
{
	unsigned long flags;
	// One interrupts-off section spans the whole loop, so no handler on this processor can send
	// between two halves of a command. The time spent with interrupts off grows with the number of
	// bits set.
	local_irq_save(flags);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (bits & (1UL << cpu))
			__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

static void physflat_send_IPI_mask(const cpumask *mask, int vector) { physflat_send_mask(cpumask_bits(mask)[0], vector); }

static void physflat_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	// No check for an empty result is needed, unlike in the flat driver: physflat_send_mask simply
	// finds no bit and sends nothing.
	physflat_send_mask(cpumask_bits(mask)[0] & ~(1UL << smp_processor_id()), vector);
}

static void physflat_send_IPI_allbutself(int vector) { physflat_send_IPI_mask_allbutself(cpu_online_mask, vector); }

// Uses no shorthand, so NMIs and ordinary vectors take the same path, and the sender gets its own
// message through its bit in the online mask.
static void physflat_send_IPI_all(int vector) { physflat_send_IPI_mask(cpu_online_mask, vector); }

// Physical mode when the firmware asks for it, and on IBM Summit boxes.
static int physflat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	// The revision is tested first because older tables don't define this flag, and its bit would
	// mean nothing there.
	if (acpi_gbl_FADT.header.revision >= FADT2_REVISION_ID &&
	    (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL)) {
		printk(KERN_DEBUG "system APIC only can use physical flat");
		return 1;
	}
	// Compares three characters because the table's ID fields have a fixed width and need not end
	// in a null; whatever follows the prefix is ignored.
	if (!strncmp(oem_id, "IBM", 3) && !strncmp(oem_table_id, "EXA", 3)) {
		printk(KERN_DEBUG "IBM Summit detected, will use apic physical");
		return 1;
	}
	return 0;
}

// Fixed delivery to a physical destination, matching the one-processor vector domain. The register
// access, ID and package operations are those of apic_flat; what differs is how destinations are
// formed and messages sent.
struct apic apic_physflat = {
	.name = "physical flat",
	.probe = nullptr,
	.acpi_madt_oem_check = physflat_acpi_madt_oem_check,
	.apic_id_registered = flat_apic_id_registered,
	.irq_delivery_mode = 0,	/* fixed */
	.irq_dest_mode = 0,	/* physical */
	.target_cpus = online_cpus,
	.disable_esr = 0,
	.dest_logical = 0,
	.check_apicid_used = nullptr,
	.check_apicid_present = nullptr,
	.vector_allocation_domain = physflat_vector_allocation_domain,
	.init_apic_ldr = flat_init_apic_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.multi_timer_check = nullptr,
	.apicid_to_node = nullptr,
	.cpu_to_logical_apicid = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.setup_portio_remap = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.enable_apic_mode = nullptr,
	.phys_pkg_id = flat_phys_pkg_id,
	.mps_oem_check = nullptr,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = set_apic_id,
	.apic_id_mask = 0xFFUL << 24,
	.cpu_mask_to_apicid = physflat_cpu_mask_to_apicid,
	.cpu_mask_to_apicid_and = physflat_cpu_mask_to_apicid_and,
	.send_IPI_mask = physflat_send_IPI_mask,
	.send_IPI_mask_allbutself = physflat_send_IPI_mask_allbutself,
	.send_IPI_allbutself = physflat_send_IPI_allbutself,
	.send_IPI_all = physflat_send_IPI_all,
	.send_IPI_self = apic_send_IPI_self,
	.wakeup_secondary_cpu = nullptr,
	.trampoline_phys_low = 0x467,
	.trampoline_phys_high = 0x469,
	.wait_for_init_deassert = nullptr,
	.smp_callin_clear_local_apic = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,
	.read = native_apic_mem_read,
	.write = native_apic_mem_write,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
};

// ---- Selection ----

extern "C" {
// Points at a complete driver from the start, so calls through it work before any firmware table
// has been examined.
struct apic *apic = &apic_flat;
// The null entry ends the loop in default_acpi_madt_oem_check. Order matters when a driver is
// added, as the first one to accept the system wins.
struct apic *apic_probe[] = {&apic_physflat, nullptr};
}

// Returns 1 when a probed driver took over, and 0 when none claimed the system and apic keeps its
// earlier value.
extern "C" int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (int i = 0; apic_probe[i]; ++i) {
		if (apic_probe[i]->acpi_madt_oem_check(oem_id, oem_table_id)) {
			apic = apic_probe[i];
			printk(KERN_INFO "Setting APIC routing to %s.\n", apic->name);
			return 1;
		}
	}
	return 0;
}

extern "C" void default_setup_apic_routing(void)
{
	printk(KERN_INFO "Setting APIC routing to %s\n", apic->name);
	// Patches the selected driver's own structure, so it has to run after the selection: if apic
	// were switched later, the new driver would still have flat_phys_pkg_id.
	if (is_vsmp_box())
		apic->phys_pkg_id = apicid_phys_pkg_id;
}
