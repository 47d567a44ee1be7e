// Stand-ins until the PCI core is built: early configuration reads use the
// type-1 ports directly; memory-mapped configuration is not used yet.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/io.h"

#define PCI_CONF1_ADDRESS 0xcf8
#define PCI_CONF1_DATA 0xcfc

extern "C" {
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | (offset & 0xfc),
	     PCI_CONF1_ADDRESS);
	return inl(PCI_CONF1_DATA);
}
int early_pci_allowed(void) { return 1; }
void check_enable_amd_mmconf_dmi(void) {}
void fam10h_check_enable_mmcfg(void) {}
}

// The PCI layer's flag to route every device's interrupt at start-up; set
// by the MP-table rewrite options, read once the PCI core exists.
extern "C" int pci_routeirq;
int pci_routeirq;
