// Host stand-ins (weak) for the APIC services that the processor set-up,
// panic and interrupt code call: package numbers from the initial APIC ID,
// the APIC ID read from CPUID's answer, a stop of the other processors
// that has nobody to stop, and a local APIC that is never there.
extern "C" {
__attribute__((weak)) int apic_phys_pkg_id(int cpuid_apic, int index_msb) { return cpuid_apic >> index_msb; }
__attribute__((weak)) unsigned int read_apic_id(void) { return 0; }
__attribute__((weak)) void smp_send_stop(void) {}
__attribute__((weak)) void ack_APIC_irq(void) {}
__attribute__((weak)) void init_bsp_APIC(void) {}
__attribute__((weak)) unsigned int apic_read(unsigned int) { return 0; }
__attribute__((weak)) int acpi_ioapic;
// Without the vector records the descriptors carry no chip data.
__attribute__((weak)) int arch_early_irq_init(void) { return 0; }
__attribute__((weak)) void irq_force_complete_move(unsigned int) {}
}
