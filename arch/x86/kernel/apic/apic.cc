// The local APIC: its register page, the probe, the set-up every processor
// runs before it takes interrupts, the error and spurious interrupts, the
// ways back to quiet or virtual-wire mode, suspend and resume, processor
// registration from the firmware tables. The timer is apic_timer.cc.
#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/fixmap.h"
#include "asm/hw_irq.h"
#include "asm/io_apic.h"
#include "asm/irqflags.h"
#include "asm/mpspec.h"
#include "asm/msr.h"
#include "asm/processor.h"
#include "asm/tsc.h"
#include "asm/x86_init.h"
#include "vorix/acpi_pmtmr.h"
#include "vorix/bug.h"
#include "vorix/clockchips.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/ioport.h"
#include "vorix/jiffies.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "asm/i8259.h"
#include "vorix/string.h"

#define APIC_FILE "arch/x86/kernel/apic/apic.cc"

extern "C" {
void exit_idle(void);
void arch_disable_smp_support(void);
void perf_events_lapic_init(void);
void cmci_recheck(void);
void setup_apic_nmi_watchdog(void *unused);
int check_nmi_watchdog(void);
void enable_IO_APIC(void);
void setup_IO_APIC(void);
extern int tsc_disabled;

int disable_apic;
int apic_verbosity;
int x2apic_mode;
unsigned long mp_lapic_addr;
unsigned long apic_phys;
int boot_cpu_physical_apicid = -1;
int apic_version[MAX_APICS];
int smp_found_config;
int pic_mode;
unsigned int num_processors;
unsigned int disabled_cpus;
unsigned int max_physical_apicid;
apic_pm_state_rec apic_pm_state;
int local_apic_timer_c2_ok;
EXPORT_SYMBOL(local_apic_timer_c2_ok);
int disable_apic_timer;
}

static int multi, multi_checked;
static int is_vsmp = -1;

static resource lapic_resource = {.name = "Local APIC", .flags = IORESOURCE_MEM | IORESOURCE_BUSY};

// ---- Register access ----

extern "C" u32 native_apic_mem_read(u32 reg) { return *(volatile u32 *)(APIC_BASE + reg); }
extern "C" void native_apic_mem_write(u32 reg, u32 v) { *(volatile u32 *)(APIC_BASE + reg) = v; }

// With no APIC the accesses go nowhere; a processor that claims to have
// one should never get here, which is worth one warning.
extern "C" u32 native_apic_read_dummy(u32 reg)
{
	WARN_ON_ONCE_AT(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic, APIC_FILE, __LINE__);
	return 0;
}
extern "C" void native_apic_write_dummy(u32 reg, u32 v)
{
	WARN_ON_ONCE_AT(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic, APIC_FILE, __LINE__);
}

extern "C" u64 native_apic_icr_read(void)
{
	u32 icr2 = apic_read(APIC_ICR2);
	u32 icr1 = apic_read(APIC_ICR);
	return icr1 | ((u64)icr2 << 32);
}

// An interrupt handler that sends between the two writes would leave its
// own destination for this message (an INIT to a running processor).
extern "C" void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;
	local_irq_save(flags);
	apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(id));
	apic_write(APIC_ICR, low);
	local_irq_restore(flags);
}

extern "C" void native_apic_wait_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

extern "C" u32 native_safe_apic_wait_icr_idle(void)
{
	u32 send_status;
	int timeout = 0;
	do {
		send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		udelay(100);
	} while (timeout++ < 1000);
	return send_status;
}

extern "C" u32 apic_read(u32 reg) { return apic->read(reg); }
extern "C" void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
extern "C" void ack_APIC_irq(void) { apic_write(APIC_EOI, APIC_EIO_ACK); }

extern "C" unsigned int lapic_get_maxlvt(void) { return GET_APIC_MAXLVT(apic_read(APIC_LVR)); }

extern "C" int hard_smp_processor_id(void) { return (int)read_apic_id_reg(); }

// The processors' code that identifies itself needs the APIC ID as the
// register shows it.
extern "C" unsigned int read_apic_id(void) { return read_apic_id_reg(); }

// ---- Mapping ----

extern "C" void __init init_apic_mappings(void)
{
	if (x2apic_mode) {
		boot_cpu_physical_apicid = (int)read_apic_id_reg();
		return;
	}

	if (!smp_found_config && !boot_cpu_has(X86_FEATURE_APIC)) {
		printk(KERN_INFO "No local APIC present\n");
		printk(KERN_INFO "APIC: disable apic facility\n");
		apic->read = native_apic_read_dummy;
		apic->write = native_apic_write_dummy;
	} else {
		if (!smp_found_config)
			mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
		apic_phys = mp_lapic_addr;
		// The ACPI path mapped the page when it read the MADT.
		if (!acpi_lapic)
			set_fixmap_nocache(FIX_APIC_BASE, apic_phys);
		apic_printk(APIC_VERBOSE, "mapped APIC to %08lx (%08lx)\n", APIC_BASE, apic_phys);
	}

	// Without an APIC the dummy reads make the boot processor ID 0.
	int id = (int)read_apic_id_reg();
	if (boot_cpu_physical_apicid != id) {
		boot_cpu_physical_apicid = id;
		apic_version[id & 0xff] = (int)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
}

extern "C" void __init early_init_lapic_mapping(void)
{
	if (!smp_found_config)
		return;
	set_fixmap_nocache(FIX_APIC_BASE, mp_lapic_addr);
	apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n", APIC_BASE, mp_lapic_addr);
	boot_cpu_physical_apicid = (int)read_apic_id_reg();
}

// ---- Probe ----

extern "C" int __init verify_local_APIC(void)
{
	// The version register is read-only on a real APIC.
	u32 reg0 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg0);
	apic_write(APIC_LVR, reg0 ^ APIC_LVR_MASK);
	u32 reg1 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg1);
	if (reg1 != reg0)
		return 0;

	reg1 = GET_APIC_VERSION(reg0);
	if (reg1 == 0x00 || reg1 == 0xff)
		return 0;
	reg1 = lapic_get_maxlvt();
	if (reg1 < 0x02 || reg1 == 0xff)
		return 0;

	// The ID register is writable.
	reg0 = apic_read(APIC_ID);
	apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg0);
	apic_write(APIC_ID, reg0 ^ (u32)apic->apic_id_mask);
	reg1 = apic_read(APIC_ID);
	apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg1);
	apic_write(APIC_ID, reg0);
	if (reg1 != (reg0 ^ (u32)apic->apic_id_mask))
		return 0;

	reg0 = apic_read(APIC_LVT0);
	apic_printk(APIC_DEBUG, "Getting LVT0: %x\n", reg0);
	reg1 = apic_read(APIC_LVT1);
	apic_printk(APIC_DEBUG, "Getting LVT1: %x\n", reg1);
	return 1;
}

// ---- Clearing and disabling ----

extern "C" void clear_local_APIC(void)
{
	if (!x2apic_mode && !apic_phys)
		return;

	unsigned int maxlvt = lapic_get_maxlvt();
	// Mask the error vector first, with a vector that raises no error.
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	u32 v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 5) {
		v = apic_read(APIC_LVTTHMR);
		apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 6) {
		v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}

	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);

	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
}

extern "C" void disable_local_APIC(void)
{
	if (!x2apic_mode && !apic_phys)
		return;
	clear_local_APIC();
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
}

extern "C" void lapic_shutdown(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC) && (!smp_found_config || disable_apic))
		return;
	unsigned long flags;
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

extern "C" void disconnect_bsp_APIC(int virt_wire_setup)
{
	// Spurious vector 0x0f, APIC on: an APIC that stays enabled in
	// virtual-wire mode.
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= 0xf;
	apic_write(APIC_SPIV, value);

	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~(APIC_MODE_MASK | APIC_DELIVERY_STATUS | APIC_INPUT_POLARITY |
			   APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
		value |= APIC_LVT_REMOTE_IRR | APIC_DELIVERY_STATUS;
		value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_EXTINT);
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}

	value = apic_read(APIC_LVT1);
	value &= ~(APIC_MODE_MASK | APIC_DELIVERY_STATUS | APIC_INPUT_POLARITY |
		   APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
	value |= APIC_LVT_REMOTE_IRR | APIC_DELIVERY_STATUS;
	value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_NMI);
	apic_write(APIC_LVT1, value);
}

// ---- Set-up ----

// Virtual wire on the boot processor when no MP configuration exists: the
// 8259A's output reaches the processor through LINT0.
extern "C" void __init init_bsp_APIC(void)
{
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;

	clear_local_APIC();

	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= APIC_SPIV_FOCUS_DISABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	apic_write(APIC_LVT1, APIC_DM_NMI);
}

extern "C" void connect_bsp_APIC(void)
{
	if (apic->enable_apic_mode)
		apic->enable_apic_mode();
}

extern "C" void __init sync_Arb_IDs(void)
{
	if (boot_cpu_data.vendor == X86_VENDOR_AMD || GET_APIC_VERSION(apic_read(APIC_LVR)) >= 0x14)
		return;
	apic_wait_icr_idle();
	apic_printk(APIC_DEBUG, "Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

// Ends every interrupt the APIC still holds in service from before this
// kernel took over (a crash kernel, or firmware that left vectors
// pending). The EOI count is kept across passes; past 256 the APIC is
// taken to be stuck.
static bool drain_in_service(unsigned int *acked)
{
	for (int i = APIC_ISR_NR - 1; i >= 0; i--) {
		u32 value = apic_read(APIC_ISR + i * 0x10);
		for (int j = 31; j >= 0; j--) {
			if (!(value & (1u << j)))
				continue;
			ack_APIC_irq();
			if (++*acked > 256) {
				printk(KERN_ERR "LAPIC pending interrupts after %d EOI\n", *acked);
				return false;
			}
		}
	}
	return true;
}

extern "C" void setup_local_APIC(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	// About a second to drain stale interrupts, measured by the TSC; with
	// its rate unknown (no reference timer), a bounded count instead.
	long long max_loops = cpu_khz ? cpu_khz : 1000;
	u64 tsc = 0;
	bool has_tsc = boot_cpu_has(X86_FEATURE_TSC) && cpu_khz;
	if (has_tsc)
		tsc = rdtsc();

	if (disable_apic) {
		arch_disable_smp_support();
		return;
	}

	perf_events_lapic_init();

	// The processor's APIC ID must be one the firmware listed.
	BUG_ON(!apic->apic_id_registered());

	apic->init_apic_ldr();

	// Accept every vector.
	u32 value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	apic_write(APIC_TASKPRI, value);

	unsigned int acked = 0;
	unsigned int queued;
	do {
		queued = 0;
		for (int i = APIC_ISR_NR - 1; i >= 0; i--)
			queued |= apic_read(APIC_IRR + i * 0x10);
		if (!drain_in_service(&acked))
			break;
		if (has_tsc)
			max_loops = (long long)(u32)(cpu_khz << 10) - (long long)(rdtsc() - tsc);
		else
			max_loops--;
	} while (queued && max_loops > 0);
	WARN_ON_AT(max_loops <= 0, APIC_FILE, __LINE__);

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	// Only the boot processor takes the 8259A through ExtINT, and only if
	// the firmware left LINT0 open or the MP table asks for PIC mode.
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	value = cpu ? APIC_DM_NMI | APIC_LVT_MASKED : APIC_DM_NMI;
	apic_write(APIC_LVT1, value);

	if (!cpu)
		cmci_recheck();
}

extern "C" void end_local_APIC_setup(void)
{
	if (apic->disable_esr) {
		printk(KERN_INFO "Leaving ESR disabled.\n");
	} else {
		unsigned int maxlvt = lapic_get_maxlvt();
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		u32 oldvalue = apic_read(APIC_ESR);
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		u32 value = apic_read(APIC_ESR);
		if (value != oldvalue)
			apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n",
				    oldvalue, value);
	}
	setup_apic_nmi_watchdog(nullptr);
	apic_pm_state.active = 1;
}

extern "C" void enable_NMI_through_LVT0(void) { apic_write(APIC_LVT0, APIC_DM_NMI); }

static u8 setup_APIC_eilvt(u8 lvt_off, u8 vector, u8 msg_type, u8 mask)
{
	u32 reg = APIC_EILVTn(lvt_off);
	u32 v = ((u32)mask << 16) | ((u32)msg_type << 8) | vector;
	apic_write(reg, v);
	return lvt_off;
}

extern "C" u8 setup_APIC_eilvt_mce(u8 vector, u8 msg_type, u8 mask)
{
	return setup_APIC_eilvt(APIC_EILVT_LVTOFF_MCE, vector, msg_type, mask);
}

extern "C" u8 setup_APIC_eilvt_ibs(u8 vector, u8 msg_type, u8 mask)
{
	return setup_APIC_eilvt(APIC_EILVT_LVTOFF_IBS, vector, msg_type, mask);
}
EXPORT_SYMBOL(setup_APIC_eilvt_ibs);

extern "C" int __init APIC_init_uniprocessor(void)
{
	if (disable_apic) {
		printk(KERN_INFO "Apic disabled\n");
		return -1;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		disable_apic = 1;
		printk(KERN_INFO "Apic disabled by BIOS\n");
		return -1;
	}

	(void)verify_local_APIC();
	connect_bsp_APIC();

	apic_write(APIC_ID, (u32)apic->set_apic_id((unsigned int)boot_cpu_physical_apicid));
	physid_set_mask_of_physid(boot_cpu_physical_apicid, &phys_cpu_present_map);

	setup_local_APIC();
	if (!skip_ioapic_setup && nr_ioapics)
		enable_IO_APIC();
	end_local_APIC_setup();

	if (smp_found_config && !skip_ioapic_setup && nr_ioapics) {
		setup_IO_APIC();
	} else {
		nr_ioapics = 0;
		if (nmi_watchdog == 1)
			nmi_watchdog = 2;
	}

	x86_init.timers.setup_percpu_clockev();
	check_nmi_watchdog();
	return 0;
}

// Under this hypervisor the extended mode needs no interrupt remapping
// while every APIC ID fits in 8 bits.
static bool __init x2apic_without_remapping(void)
{
	if (max_physical_apicid > 255)
		return false;
	u32 eax, sig[3];
	cpuid(0x40000000, &eax, &sig[0], &sig[1], &sig[2]);
	return memcmp(sig, "KVMKVMKVM\0\0\0", 12) == 0;
}

// The interrupt-remapping and extended-mode check. Remapping is not
// available, so the mode switch it brackets never happens: the routing
// entries are masked and put back as they were.
extern "C" void __init enable_IR_x2apic(void)
{
	bool x2apic_ok = false;
	ioapic_route_entry **rows = alloc_ioapic_entries();
	if (!rows) {
		printk(KERN_ERR "Allocate ioapic_entries failed\n");
	} else if (int ret = save_IO_APIC_setup(rows); ret) {
		printk(KERN_INFO "Saving IO-APIC state failed: %d\n", ret);
		free_ioapic_entries(rows);
	} else {
		unsigned long flags;
		local_irq_save(flags);
		mask_8259A();
		mask_IO_APIC_setup(rows);
		x2apic_ok = x2apic_without_remapping();
		(void)restore_IO_APIC_setup(rows);
		unmask_8259A();
		local_irq_restore(flags);
		free_ioapic_entries(rows);
	}
	if (!x2apic_ok && boot_cpu_has(X86_FEATURE_X2APIC))
		printk(KERN_INFO "Not enabling x2apic, Intr-remapping init failed.\n");
}

// ---- Interrupt handlers ----

extern "C" void smp_spurious_interrupt(regs_frame *regs)
{
	exit_idle();
	irq_enter();
	// A truly spurious vector is not in service and must not get an EOI.
	u32 v = apic_read(APIC_ISR + ((SPURIOUS_APIC_VECTOR & ~0x1f) >> 1));
	if (v & (1u << (SPURIOUS_APIC_VECTOR & 0x1f)))
		ack_APIC_irq();
	inc_irq_stat(irq_spurious_count);
	printk(KERN_INFO "spurious APIC interrupt on CPU#%d, should never happen.\n", smp_processor_id());
	irq_exit();
}

extern "C" void smp_error_interrupt(regs_frame *regs)
{
	exit_idle();
	irq_enter();
	(void)apic_read(APIC_ESR);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
	ack_APIC_irq();
	__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
	irq_exit();
}

// ---- Suspend and resume ----

extern "C" int lapic_suspend(sys_device *dev, int state)
{
	if (!apic_pm_state.active)
		return 0;
	unsigned int maxlvt = lapic_get_maxlvt();

	apic_pm_state.apic_id = apic_read(APIC_ID);
	apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
	apic_pm_state.apic_ldr = apic_read(APIC_LDR);
	apic_pm_state.apic_dfr = apic_read(APIC_DFR);
	apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
	apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
	apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
	apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
	apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
	apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
	apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);

	unsigned long flags;
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
	return 0;
}

extern "C" int lapic_resume(sys_device *dev)
{
	if (!apic_pm_state.active)
		return 0;
	unsigned long flags;
	local_irq_save(flags);

	if (!x2apic_mode) {
		u32 l, h;
		rdmsr(MSR_IA32_APICBASE, l, h);
		l &= ~(u32)MSR_IA32_APICBASE_BASE;
		l |= (u32)MSR_IA32_APICBASE_ENABLE | (u32)mp_lapic_addr;
		wrmsr(MSR_IA32_APICBASE, l, h);
	}
	// Only now is the version register there to read: the firmware may
	// have woken with the APIC globally off.
	unsigned int maxlvt = lapic_get_maxlvt();

	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, apic_pm_state.apic_id);
	apic_write(APIC_DFR, apic_pm_state.apic_dfr);
	apic_write(APIC_LDR, apic_pm_state.apic_ldr);
	apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
	apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
	apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
	apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
	apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
	apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
	apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);

	local_irq_restore(flags);
	return 0;
}

// ---- Processor registration from the firmware tables ----

extern "C" void generic_processor_info(int apicid, int version)
{
	if (version == 0x0) {
		printk(KERN_WARNING "BIOS bug, APIC version is 0 for CPU#%d! fixing up to 0x10. (tell your hw vendor)\n",
		       apicid);
		version = 0x10;
	}
	apic_version[apicid & 0xff] = version;

	if (num_processors >= nr_cpu_ids) {
		printk(KERN_WARNING "ACPI: NR_CPUS/possible_cpus limit of %i reached.  Processor %d/0x%x ignored.\n",
		       nr_cpu_ids, nr_cpu_ids + disabled_cpus, apicid);
		disabled_cpus++;
		return;
	}

	num_processors++;
	// The first number not yet present; the boot processor is always 0.
	unsigned int cpu = 0;
	while (cpu < NR_CPUS && cpu_present(cpu))
		cpu++;
	if (apicid == boot_cpu_physical_apicid)
		cpu = 0;
	if (cpu >= NR_CPUS)
		return;
	static bool warned;
	if (version != apic_version[boot_cpu_physical_apicid & 0xff] && !warned) {
		warned = true;
		printk(KERN_WARNING "ACPI: apic version mismatch, bootcpu: %x cpu %d: %x\n",
		       apic_version[boot_cpu_physical_apicid & 0xff], cpu, version);
	}

	physid_set(apicid, &phys_cpu_present_map);
	if ((unsigned)apicid > max_physical_apicid)
		max_physical_apicid = (unsigned)apicid;

	if (x86_cpu_to_apicid_early_ptr) {
		x86_cpu_to_apicid_early_ptr[cpu] = (u16)apicid;
		x86_bios_cpu_apicid_early_ptr[cpu] = (u16)apicid;
	} else {
		per_cpu(x86_cpu_to_apicid, cpu) = (u16)apicid;
		per_cpu(x86_bios_cpu_apicid, cpu) = (u16)apicid;
	}
	set_cpu_possible(cpu, true);
	set_cpu_present(cpu, true);
}

static int setup_possible_cpus = -1;

static int __init _setup_possible_cpus(char *str)
{
	if (!str)
		return -EINVAL;
	setup_possible_cpus = (int)simple_strtoul(str, nullptr, 0);
	return 0;
}
early_param("possible_cpus", _setup_possible_cpus);

extern "C" {
unsigned int total_cpus;
}

extern "C" void __init prefill_possible_map(void)
{
	if (!num_processors)
		num_processors = 1;

	int possible;
	if (setup_possible_cpus == -1)
		possible = (int)(num_processors + disabled_cpus);
	else
		possible = setup_possible_cpus;

	int listed = (int)(num_processors + disabled_cpus);
	total_cpus = (unsigned)(possible > listed ? possible : listed);

	if (possible > NR_CPUS) {
		printk(KERN_WARNING "%d Processors exceeds NR_CPUS limit of %d\n", possible, NR_CPUS);
		possible = NR_CPUS;
	}
	int hotplug = possible - (int)num_processors;
	printk(KERN_INFO "SMP: Allowing %d CPUs, %d hotplug CPUs\n", possible, hotplug > 0 ? hotplug : 0);

	for (int i = 0; i < possible; i++)
		set_cpu_possible((unsigned)i, true);
	nr_cpu_ids = (unsigned)possible;
}

// The option "nolapic": the local APIC is not used on any processor.
extern "C" void __init clear_boot_cpu_apic(void) { setup_clear_cpu_cap(X86_FEATURE_APIC); }

// ---- Clustered boxes and vSMP ----

static int __init set_multi(const dmi_system_id *d)
{
	if (multi)
		return 0;
	printk(KERN_INFO "APIC: %s detected, Multi Chassis\n", d->ident);
	multi = 1;
	return 0;
}

static const dmi_system_id multi_dmi_table[] = {
	{.callback = set_multi, .ident = "IBM System Summit2",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "Summit2")}},
	{}
};

extern "C" int is_vsmp_box(void)
{
	if (is_vsmp != -1)
		return is_vsmp;
	WARN_ON_ONCE_AT(1, APIC_FILE, __LINE__);
	return 0;
}

extern "C" u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
extern "C" int early_pci_allowed(void);

extern "C" void __init vsmp_init(void)
{
	is_vsmp = 0;
	if (!early_pci_allowed())
		return;
	// A ScaleMP vSMP Foundation box announces itself at bus 0 device 0x1f.
	if (read_pci_config(0, 0x1f, 0, 0) == 0x10108686)
		is_vsmp = 1;
}

// Clusters of APIC IDs (the high nibble), counting the gaps before each
// populated cluster as clusters too.
static int apic_cluster_num(void)
{
	static unsigned long clustermap[4096 / 64];
	memset(clustermap, 0, sizeof(clustermap));

	u16 *bios_cpu_apicid = x86_bios_cpu_apicid_early_ptr;
	for (unsigned i = 0; i < nr_cpu_ids; i++) {
		u16 id;
		if (bios_cpu_apicid)
			id = bios_cpu_apicid[i];
		else if (i < nr_cpu_ids && cpu_present(i))
			id = per_cpu(x86_bios_cpu_apicid, i);
		else
			continue;
		if (id == BAD_APICID)
			continue;
		unsigned bit = (id & 0xf0u) >> 4;
		clustermap[bit / 64] |= 1UL << (bit % 64);
	}

	int clusters = 0, zeros = 0;
	for (unsigned i = 0; i < 4096; i++) {
		if (clustermap[i / 64] & (1UL << (i % 64))) {
			clusters += 1 + zeros;
			zeros = 0;
		} else {
			++zeros;
		}
	}
	return clusters;
}

extern "C" int apic_is_clustered_box(void)
{
	if (!multi_checked) {
		dmi_check_system(multi_dmi_table);
		multi_checked = 1;
	}
	if (multi)
		return 1;
	if (!is_vsmp_box())
		return 0;
	return apic_cluster_num() > 1;
}

// ---- Resources ----

static int __init lapic_insert_resource(void)
{
	if (!apic_phys)
		return -1;
	lapic_resource.start = apic_phys;
	lapic_resource.end = lapic_resource.start + PAGE_SIZE - 1;
	(void)insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);

// ---- Boot options ----

static int __init parse_lapic(char *arg)
{
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("nolapic", parse_lapic);

__setup_param("disableapic", disableapic, parse_lapic, 1);

static int __init parse_disable_apic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("noapictimer", parse_disable_apic_timer);

__setup_param("nolapic_timer", nolapic_timer, parse_disable_apic_timer, 1);

static int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

static int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		skip_ioapic_setup = 0;
		return 0;
	}
	if (strcmp("debug", arg) == 0) {
		apic_verbosity = APIC_DEBUG;
	} else if (strcmp("verbose", arg) == 0) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		printk(KERN_WARNING "APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

// The same as "notsc": the PM timer takes over time-keeping.
static int __init setup_apicpmtimer(char *s)
{
	printk(KERN_WARNING "notsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely.\n");
	tsc_disabled = 1;
	return 1;
}
__setup("apicpmtimer", setup_apicpmtimer);
