// Stand-ins for what the local APIC code calls outside the arithmetic
// under test; the extended-mode check's calls are recorded.
#include <cstring>
#include <string>
#include <vector>

#include "asm/apic.h"
#include "asm/io_apic.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/x86_init.h"
#include "vorix/clockchips.h"
#include "vorix/dmi.h"
#include "vorix/ioport.h"

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
int acpi_lapic;
u32 pmtmr_ioport;
u32 acpi_pm_read_verified(void) { return 0; }
struct apic *apic;
// The processor the code believes it runs on; a test changes it to act as another one.
int host_cpu;
int raw_smp_processor_id(void) { return host_cpu; }
void arch_disable_smp_support(void) {}
x86_cpuinfo boot_cpu_data;
DEFINE_PER_CPU(x86_cpuinfo, cpu_info);
u32 cpu_caps_cleared[NCAPINTS];
int check_nmi_watchdog(void) { return 0; }
// Returns the latch unchanged, so one tick counts as one nanosecond and expected values need no
// scaling.
unsigned long clockevent_delta2ns(unsigned long latch, clockevent *) { return latch; }
clockevent *host_registered_clockevent;
void clockevents_register_device(clockevent *dev) { host_registered_clockevent = dev; }
clockevent *global_clock_event;
void cmci_recheck(void) {}
unsigned int cpu_khz;
// The boot processor only, until a test registers others.
unsigned long host_cpu_possible_bits = 1, host_cpu_present_bits = 1;
// Sets or clears one processor's bit and leaves the rest: with bits 1, turning cpu 2 on gives 5
// and turning it off gives 1 again. The cpu must be below the bit width of unsigned long, as the
// shift is undefined beyond it.
static void change_bit(unsigned long *bits, unsigned cpu, bool on)
{
	*bits = on ? *bits | 1UL << cpu : *bits & ~(1UL << cpu);
}
// The range test comes first so that a number of NR_CPUS or more answers false without being used
// as a shift count.
bool cpu_possible(unsigned cpu) { return cpu < NR_CPUS && (host_cpu_possible_bits >> cpu & 1); }
bool cpu_present(unsigned cpu) { return cpu < NR_CPUS && (host_cpu_present_bits >> cpu & 1); }
void set_cpu_possible(unsigned cpu, bool on) { change_bit(&host_cpu_possible_bits, cpu, on); }
void set_cpu_present(unsigned cpu, bool on) { change_bit(&host_cpu_present_bits, cpu, on); }
// A separate value that set_cpu_possible does not update.
unsigned int nr_cpu_ids = 1;
int dmi_check_system(const dmi_system_id *) { return 0; }
int early_pci_allowed(void) { return 0; }
u32 read_pci_config(u8, u8, u8, u8) { return 0; }
void enable_IO_APIC(void) {}
// The routing-entry save arrays and the 8259A mask around the extended-mode
// check, as calls in order; the hypervisor signature of leaf 0x40000000.
std::vector<std::string> host_ioapic_calls;
bool host_ioapic_alloc_fails;
const char *host_hypervisor_sig = "";
// The call is recorded before the outcome is chosen, so a failed allocation still shows up as
// "alloc". On success the caller gets a static array, which is why free_ioapic_entries has nothing
// to release.
ioapic_route_entry **alloc_ioapic_entries(void)
{
	host_ioapic_calls.push_back("alloc");
	static ioapic_route_entry *rows[1];
	return host_ioapic_alloc_fails ? nullptr : rows;
}
void free_ioapic_entries(ioapic_route_entry **) { host_ioapic_calls.push_back("free"); }
int save_IO_APIC_setup(ioapic_route_entry **) { host_ioapic_calls.push_back("save"); return 0; }
void mask_IO_APIC_setup(ioapic_route_entry **) { host_ioapic_calls.push_back("mask"); }
int restore_IO_APIC_setup(ioapic_route_entry **) { host_ioapic_calls.push_back("restore"); return 0; }
void mask_8259A(void) { host_ioapic_calls.push_back("mask8259"); }
void unmask_8259A(void) { host_ioapic_calls.push_back("unmask8259"); }
// The leaf arrives in eax and must be tested before eax is overwritten. At most 12 signature bytes
// are copied, without a terminator, and a shorter string is padded with zeros. On little-endian
// x86 "ABCDEFGHIJKL" puts "ABCD" in ebx as 0x44434241, then "EFGH" in ecx and "IJKL" in edx. Any
// other leaf returns zeros.
void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	u32 sig[3] = {};
	if (*eax == 0x40000000)
		memcpy(sig, host_hypervisor_sig, strnlen(host_hypervisor_sig, sizeof(sig)));
	*eax = 0;
	*ebx = sig[0];
	*ecx = sig[1];
	*edx = sig[2];
}
void setup_IO_APIC(void) {}
int nr_ioapics;
int skip_ioapic_setup;
void exit_idle(void) {}
void irq_enter(void) {}
void irq_exit(void) {}
int irq_err_count;
int insert_resource(resource *, resource *) { return 0; }
resource iomem_resource;
void native_set_fixmap(enum fixed_addresses, phys_addr_t, pgprot_t) {}
int nmi_watchdog;
void perf_events_lapic_init(void) {}
void setup_apic_nmi_watchdog(void *) {}
physid_mask_t phys_cpu_present_map;
int tsc_disabled;
u16 *x86_bios_cpu_apicid_early_ptr;
u16 *x86_cpu_to_apicid_early_ptr;
x86_init_ops x86_init;
DEFINE_PER_CPU(regs_frame *, irq_regs);
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid);
DEFINE_PER_CPU(u16, x86_cpu_to_apicid);
}
