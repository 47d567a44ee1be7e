// The firmware's interrupt routing table: finding and checking it. Kept
// apart from the routing itself so that it can be run over any image.
#include "vorix/string.h"
#include "arch/x86/pci/pirq_table.h"

// A table is trusted only whole: signature, version, a size that is a
// multiple of 16 and at least the header, and a zero byte sum.
extern "C" bool pirq_check_routing_table(const u8 *addr, unsigned long room)
{
	if (room < sizeof(irq_routing_table))
		return false;
	auto *rt = (const irq_routing_table *)addr;
	if (rt->signature != PIRQ_SIGNATURE || rt->version != PIRQ_VERSION || rt->size % 16 ||
	    rt->size < sizeof(irq_routing_table) || rt->size > room)
		return false;
	u8 sum = 0;
	for (unsigned int i = 0; i < rt->size; i++)
		sum = (u8)(sum + addr[i]);
	return sum == 0;
}

extern "C" const irq_routing_table *pirq_find_in(const u8 *base, unsigned long len)
{
	for (unsigned long off = 0; off + sizeof(irq_routing_table) <= len; off += 16)
		if (pirq_check_routing_table(base + off, len - off))
			return (const irq_routing_table *)(base + off);
	return nullptr;
}

extern "C" int pirq_table_slots(const irq_routing_table *rt)
{
	return (int)((rt->size - sizeof(irq_routing_table)) / sizeof(irq_info));
}
