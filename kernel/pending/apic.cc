// Stand-ins until the APIC drivers are built: the flat driver's package
// id, and the initial APIC ID from CPUID in place of the local APIC's
// own register, which is not mapped yet.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpuid.h"

extern "C" {
int apic_phys_pkg_id(int cpuid_apic, int index_msb) { return cpuid_apic >> index_msb; }
unsigned int read_apic_id(void) { return (cpuid_ebx(1) >> 24) & 0xff; }
}
