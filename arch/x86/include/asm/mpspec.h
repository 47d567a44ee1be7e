#pragma once
// Entries of the firmware's multiprocessor configuration in the layout of
// the MP table, shared by its parser and the ACPI MADT parser.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define MP_PROCESSOR 0
#define MP_BUS 1
#define MP_IOAPIC 2
#define MP_INTSRC 3
#define MP_LINTSRC 4
#define CPU_ENABLED 1
#define CPU_BOOTPROCESSOR 2
#define MPC_SIGNATURE "PCMP"
#define MPC_APIC_USABLE 0x01

// Interrupt types of an interrupt-source record.
enum mp_irq_source_types { mp_INT = 0, mp_NMI = 1, mp_SMI = 2, mp_ExtINT = 3 };

// Buses of the MP table and the ACPI tables; bus 0 is the ISA bus.
#define MAX_MP_BUSSES 256
#define MAX_IRQ_SOURCES 1024

struct mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
} __packed;
static_assert(sizeof(mpc_ioapic) == 8);

struct mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
} __packed;
static_assert(sizeof(mpc_intsrc) == 8);

// The floating pointer that locates the configuration table.
struct mpf_intel {
	char signature[4];
	u32 physptr;
	u8 length;
	u8 specification;
	u8 checksum;
	u8 feature1;
	u8 feature2;
	u8 feature3;
	u8 feature4;
	u8 feature5;
} __packed;
static_assert(sizeof(mpf_intel) == 16);

struct mpc_table {
	char signature[4];
	u16 length;
	char spec;
	char checksum;
	char oem[8];
	char productid[12];
	u32 oemptr;
	u16 oemsize;
	u16 oemcount;
	u32 lapic;
	u32 reserved;
} __packed;
static_assert(sizeof(mpc_table) == 44);

struct mpc_cpu {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 cpuflag;
	u32 cpufeature;
	u32 featureflag;
	u32 reserved[2];
} __packed;
static_assert(sizeof(mpc_cpu) == 20);

struct mpc_bus {
	u8 type;
	u8 busid;
	u8 bustype[6];
} __packed;
static_assert(sizeof(mpc_bus) == 8);

struct mpc_lintsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbusid;
	u8 srcbusirq;
	u8 destapic;
	u8 destapiclint;
} __packed;
static_assert(sizeof(mpc_lintsrc) == 8);

__BEGIN_C
extern int smp_found_config;
extern int pic_mode;
extern unsigned long mp_lapic_addr;
extern mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];

// Adds an interrupt-source record unless an identical one exists.
void save_mp_irq(const mpc_intsrc *m);
__END_C
