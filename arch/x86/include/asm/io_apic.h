#pragma once
// The IO-APICs as the firmware tables describe them.
#include "asm/fixmap.h"
#include "asm/mpspec.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

// The first and last (inclusive) GSI an IO-APIC serves.
struct mp_ioapic_gsi {
	int gsi_base;
	int gsi_end;
};

__BEGIN_C
extern mpc_ioapic mp_ioapics[MAX_IO_APICS];
extern int nr_ioapics;
extern mp_ioapic_gsi mp_gsi_routing[MAX_IO_APICS];
extern int skip_ioapic_setup;

// Records one IO-APIC of the MADT (ACPI ID, register page, first GSI).
void mp_register_ioapic(int id, u32 address, u32 gsi_base);
// The index of the IO-APIC that serves a GSI, or -1.
int mp_find_ioapic(int gsi);
// The pin of a GSI on that IO-APIC, or -1.
int mp_find_ioapic_pin(int ioapic, int gsi);
__END_C
