#pragma once
// The published layout of the PCI interrupt routing table ("$PIR").
#include "vorix/compiler.h"
#include "vorix/types.h"

#define PIRQ_SIGNATURE (('$' << 0) + ('P' << 8) + ('I' << 16) + ('R' << 24))
#define PIRQ_VERSION 0x0100

struct irq_info {
	u8 bus, devfn;
	struct {
		u8 link;
		u16 bitmap;
	} __attribute__((packed)) irq[4];
	u8 slot;
	u8 rfu;
} __attribute__((packed));
static_assert(sizeof(irq_info) == 16);

struct irq_routing_table {
	u32 signature;
	u16 version;
	u16 size;
	u8 rtr_bus, rtr_devfn;
	u16 exclusive_irqs;
	u16 rtr_vendor, rtr_device;
	u32 miniport_data;
	u8 rfu[11];
	u8 checksum;
	irq_info slots[];
} __attribute__((packed));
static_assert(sizeof(irq_routing_table) == 32);

__BEGIN_C
bool pirq_check_routing_table(const u8 *addr, unsigned long room);
// The first valid table on a 16-byte boundary of [base, base + len).
const irq_routing_table *pirq_find_in(const u8 *base, unsigned long len);
int pirq_table_slots(const irq_routing_table *rt);
__END_C
